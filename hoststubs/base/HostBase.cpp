// Host stand-in for libvelcodec2_base.so: an in-process property store, the log-level word and
// printable component kinds.

#include "HostBase.h"

#include <map>
#include <mutex>
#include <string>

namespace vel {

// Property reads and writes meet in one map behind one mutex, so a value set through the host
// functions is what a later Get returns on whichever thread. The log level is a plain global
// beside it, and the lock does not cover it.
uint32_t gC2LogLevel = 0;

const char* Str(ComponentKind kind) {
    switch (kind) {
        case COMPONENT_KIND_OTHER:
            return "Other";
        case COMPONENT_KIND_DECODER:
            return "Decoder";
        case COMPONENT_KIND_ENCODER:
            return "Encoder";
    }
    return "Unknown";
}

namespace {

std::mutex& PropertyLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, std::string>& Properties() {
    static std::map<std::string, std::string> properties;
    return properties;
}

}  // namespace

// A null key is treated as not found, and a null default becomes an empty string. A key stored
// with a null value holds an empty string and still counts as present, so the default is not used
// for it.
std::string OS::SystemProperty::Get(const char* key, const char* defaultValue) {
    std::lock_guard<std::mutex> guard(PropertyLock());
    const auto it = key != nullptr ? Properties().find(key) : Properties().end();
    if (it != Properties().end()) return it->second;
    return defaultValue != nullptr ? defaultValue : "";
}

namespace host {

void SetProperty(const char* key, const char* value) {
    if (key == nullptr) return;
    std::lock_guard<std::mutex> guard(PropertyLock());
    Properties()[key] = value != nullptr ? value : "";
}

void ClearProperty(const char* key) {
    if (key == nullptr) return;
    std::lock_guard<std::mutex> guard(PropertyLock());
    Properties().erase(key);
}

void ClearAllProperties() {
    std::lock_guard<std::mutex> guard(PropertyLock());
    Properties().clear();
}

void SetLogLevel(uint32_t level) { gC2LogLevel = level; }

void ClearLogLevel() { gC2LogLevel = 0; }

}  // namespace host
}  // namespace vel
