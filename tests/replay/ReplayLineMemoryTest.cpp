// The parser's memory on one long line, counted exactly: this binary replaces the global
// allocation functions and keeps the bytes live and their peak. A line is parsed in memory of a
// small multiple of its length, whatever it is made of; a list of tokens per character would
// take a hundred times the line.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "Scenario.h"

namespace {

// Each block carries its size in front of it, so a delete knows what it gives back.
constexpr size_t kHeader = alignof(std::max_align_t);
size_t gLive = 0;  // the parser runs on one thread; gtest's own threads do not allocate meanwhile
size_t gPeak = 0;

void* Allocate(size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(block) = size;
    gLive += size;
    if (gLive > gPeak) gPeak = gLive;
    return static_cast<char*>(block) + kHeader;
}

void Release(void* pointer) noexcept {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer) - kHeader;
    gLive -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }

namespace vel::replay {
namespace {

std::string Repeat(const std::string& piece, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
}

TEST(ReplayLineMemoryTest, ALongLineIsParsedInASmallMultipleOfItsLength) {
    constexpr size_t kBytes = 4u << 20;
    constexpr size_t kTimes = 4;
    struct Row {
        const char* name;
        std::string line;
        bool parses;
    };
    const Row rows[] = {
            {"a line of [", std::string(kBytes, '['), false},
            {"a line of 1,", Repeat("1,", kBytes), false},
            {"a note of one long string", "note \"" + std::string(kBytes, 'x') + "\"", true},
            {"a long queue of answers", "answer perf_hint next" + Repeat(" 1", kBytes), true},
            {"a long list in a call pattern", "expect call perf_lock_acq(0, 0, [" + Repeat("1,", kBytes) + "1])", true},
            {"a call with a million arguments", "controller.init(" + Repeat("1,", kBytes) + "1)", false},
    };
    for (const Row& row : rows) {
        ScenarioParser parser("/clients");
        const size_t before = gLive;
        gPeak = gLive;
        const bool parsed = parser.ParseLine(row.line, 1).has_value();
        EXPECT_EQ(parsed, row.parses) << row.name << ": " << (parser.errors().empty() ? "" : parser.errors()[0].message);
        EXPECT_LE(gPeak - before, kTimes * row.line.size())
                << row.name << ": " << gPeak - before << " bytes at the peak for a line of " << row.line.size();
    }
}

}  // namespace
}  // namespace vel::replay
