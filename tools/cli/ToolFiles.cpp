/*
 * Turns a name into the device and inode it leads to, so that links and different spellings of one
 * file compare equal, and finds the client library folder from where the running program lies.
 */
#include "ToolFiles.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::cli {

namespace {

std::optional<FileIdentity> Identity(int status, const struct stat& info) {
    if (status != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

std::optional<FileIdentity> InputIdentity(const std::string& path) {
    struct stat info{};
    // info goes in by reference, so Identity sees it filled whichever argument is evaluated first.
    return Identity(path == "-" ? fstat(STDIN_FILENO, &info) : stat(path.c_str(), &info), info);
}

std::optional<FileIdentity> FileIdentityOf(const std::string& path) {
    struct stat info{};
    return Identity(stat(path.c_str(), &info), info);
}

bool IsFile(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string DefaultClientDir(const std::string& fromBin, const std::string& buildFolder) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        const std::string exe(self, static_cast<size_t>(length));
        // /opt/v/bin/tool with fromBin "../lib" gives /opt/v/bin/../lib, which realpath turns into
        // /opt/v/lib.
        const std::string installed = exe.substr(0, exe.rfind('/') + 1) + fromBin;
        char resolved[PATH_MAX];
        if (IsFile(installed + "/libvelperf_client_full.so") && realpath(installed.c_str(), resolved) != nullptr)
            return resolved;
    }
    return buildFolder;
}

}  // namespace vel::cli
