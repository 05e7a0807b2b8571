/*
 * Builds argument lists by chaining: each call appends one typed item and returns the list itself.
 */
#include "TraceOutput.h"

namespace vel::timeline {

// Sets only key and type; the caller then fills the value through mItems.back(), so nothing may be
// appended in between.
TraceArgs& TraceArgs::Add(const char* key, TraceArg::Type type) {
    TraceArg& arg = mItems.emplace_back();
    arg.key = key;
    arg.type = type;
    return *this;
}

TraceArgs& TraceArgs::Num(const char* key, double value) {
    Add(key, TraceArg::Type::Num);
    mItems.back().number = value;
    return *this;
}

TraceArgs& TraceArgs::Str(const char* key, const std::string& value) {
    Add(key, TraceArg::Type::Str);
    mItems.back().text = value;
    return *this;
}

TraceArgs& TraceArgs::Ints(const char* key, const std::vector<int64_t>& values) {
    Add(key, TraceArg::Type::Ints);
    mItems.back().ints = values;
    return *this;
}

}  // namespace vel::timeline
