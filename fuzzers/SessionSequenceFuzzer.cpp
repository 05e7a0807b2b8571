// libFuzzer entry: every input is a session sequence run against a controller of its own.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SessionSequence.h"
#include "StandInPaths.h"

namespace {

const vel::fuzz::ClientPaths kPaths = {VEL_CLIENT_FULL_PATH, VEL_CLIENT_NO_LOCK_ACQ_PATH, VEL_CLIENT_NO_LOCK_REL_PATH,
                                       VEL_CLIENT_NO_HINT_PATH, VEL_CLIENT_UNRESOLVED_PATH};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vel::fuzz::PinClients(kPaths);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = vel::fuzz::RunSessionSequence(data, size, kPaths);
    if (!failure.empty()) {
        std::fprintf(stderr, "controller and model differ: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
