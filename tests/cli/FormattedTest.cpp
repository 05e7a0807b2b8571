// A format's text comes back whole on both sides of the stack buffer: the synthesis compares its
// model of a line with the capture's, and a cut model line could never match a long real one.
#include <gtest/gtest.h>

#include <string>

#include "Formatted.h"

namespace {

TEST(FormattedTest, GivesTheWholeTextWhateverItsLength) {
    for (const size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 1023u, 1024u, 5000u}) {
        const std::string word(length, 'x');
        const std::string text = vel::cli::Formatted("<%s|%d>", word.c_str(), 42);
        EXPECT_EQ(text, "<" + word + "|42>") << length;
    }
}

TEST(FormattedTest, WritesNumbersAsPrintfDoes) {
    EXPECT_EQ(vel::cli::Formatted("%.9g", 29.97), "29.97");
    EXPECT_EQ(vel::cli::Formatted("%s0x%llx", "-", 1ULL), "-0x1");
    EXPECT_EQ(vel::cli::Formatted("%lld.%06llds", 3LL, 5LL), "3.000005s");
}

}  // namespace
