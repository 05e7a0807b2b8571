// Which format a trace file gets: by its name, unless --trace-format says.
#include <gtest/gtest.h>

#include "TraceFormat.h"

namespace vel::timeline {
namespace {

// An empty option means that none was given and the path decides. In a refused case the format
// column is not compared.
struct Case {
    const char* name;
    const char* path;
    const char* option;
    bool accepted;
    TraceFormat format;
};

// The suffix must be the very end of the path: "run.pftrace.json" contains ".pftrace" but is JSON.
// An option outranks the name in both directions, and "protobuf" shows that it must match in full.
const Case kCases[] = {
    {"a .pftrace name is Perfetto's protobuf", "run.pftrace", "", true, TraceFormat::Proto},
    {"so is a .perfetto-trace name", "dir/run.perfetto-trace", "", true, TraceFormat::Proto},
    {"a .json name is JSON", "run.json", "", true, TraceFormat::Json},
    {"any other name is JSON", "run.trace", "", true, TraceFormat::Json},
    {"only the end of the name counts", "run.pftrace.json", "", true, TraceFormat::Json},
    {"the option names proto whatever the name", "run.json", "proto", true, TraceFormat::Proto},
    {"the option names json whatever the name", "run.pftrace", "json", true, TraceFormat::Json},
    {"an unknown format is refused", "run.pftrace", "protobuf", false, TraceFormat::Json},
};

TEST(TraceFormatTest, ChoosesByNameUnlessTold) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Format and error are made anew for each case, so a result of the previous case cannot
        // satisfy this one.
        TraceFormat format = TraceFormat::Json;
        std::string error;
        EXPECT_EQ(ChooseTraceFormat(c.path, c.option, format, error), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(format, c.format);
            EXPECT_EQ(error, "");
        } else {
            // The message names the option and both accepted values but not the value that was
            // given.
            EXPECT_EQ(error, "option '--trace-format' must be json or proto");
        }
    }
}

}  // namespace
}  // namespace vel::timeline
