// Where a test finds the stand-ins it loads by path (the client variants). The CMake build passes
// each one's place in the build folder (VEL_CLIENT_*_PATH); a vendor tree installs them beside the
// test binary and passes none, so the path is taken from the binary's own folder instead.
#pragma once

#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <string>

// The folder beside the binary that holds the stand-ins: "" for the binary's own folder (a test's
// data_libs), "data/" for a fuzz target's data files.
#ifndef VEL_STANDIN_FOLDER
#define VEL_STANDIN_FOLDER ""
#endif

namespace vel::test {

// The folder of the running binary, with a trailing slash; "" when /proc/self/exe cannot be read,
// which leaves a relative name for the loader's error to show.
inline std::string BinaryFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return "";
    }
    const std::string binary(path, static_cast<size_t>(length));
    const size_t slash = binary.rfind('/');
    return slash == std::string::npos ? "" : binary.substr(0, slash + 1);
}

// The path of file in the stand-ins' folder beside the binary. The text lives as long as the
// process, so tables of test cases can keep the pointer.
inline const char* BesideBinary(const char* file) {
    static std::mutex mutex;
    static std::map<std::string, std::string> paths;
    const std::lock_guard<std::mutex> guard(mutex);
    auto [entry, added] = paths.try_emplace(file);
    if (added) {
        entry->second = BinaryFolder() + VEL_STANDIN_FOLDER + file;
    }
    return entry->second.c_str();
}

}  // namespace vel::test

#ifndef VEL_CLIENT_FULL_PATH
#define VEL_CLIENT_FULL_PATH ::vel::test::BesideBinary("libvelperf_client_full.so")
#endif
#ifndef VEL_CLIENT_NO_LOCK_ACQ_PATH
#define VEL_CLIENT_NO_LOCK_ACQ_PATH ::vel::test::BesideBinary("libvelperf_client_no_lock_acq.so")
#endif
#ifndef VEL_CLIENT_NO_LOCK_REL_PATH
#define VEL_CLIENT_NO_LOCK_REL_PATH ::vel::test::BesideBinary("libvelperf_client_no_lock_rel.so")
#endif
#ifndef VEL_CLIENT_NO_HINT_PATH
#define VEL_CLIENT_NO_HINT_PATH ::vel::test::BesideBinary("libvelperf_client_no_hint.so")
#endif
#ifndef VEL_CLIENT_UNRESOLVED_PATH
#define VEL_CLIENT_UNRESOLVED_PATH ::vel::test::BesideBinary("libvelperf_client_unresolved.so")
#endif
#ifndef VEL_CLIENT_LOCKPROBE_PATH
#define VEL_CLIENT_LOCKPROBE_PATH ::vel::test::BesideBinary("libvelperf_client_lockprobe.so")
#endif
