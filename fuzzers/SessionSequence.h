// One fuzz input read as a sequence of observer events, direct controller calls and scripted
// service answers, run against a fresh controller beside a small model of the policy and the
// actuators; after every step the service calls made must equal the model's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vel::fuzz {

// Client stand-ins the first byte chooses between (an empty path leaves the property unset).
struct ClientPaths {
    const char* full;
    const char* noLockAcq;
    const char* noLockRel;
    const char* noHint;
    const char* unresolved;
};

// Keeps every client stand-in loaded so that a controller's close does not unload it each time.
void PinClients(const ClientPaths& paths);

// Empty when the controller and the model agreed on every step; otherwise what differed.
std::string RunSessionSequence(const uint8_t* data, size_t size, const ClientPaths& paths);

}  // namespace vel::fuzz
