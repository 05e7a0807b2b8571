// The observers' model's words for what it found: how a line, a rate and a table read, and why no
// kept state can write a line, in the terms of the lines themselves.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Messages.h"
#include "ObserverDomain.h"

namespace vel::logcat::check {

// A hint id or handle as the explanations print it: negative in decimal, else in hexadecimal.
std::string HexText(int64_t value);
// "no rate yet or 30.000000 fps", "any rate", "a rate that is not finite".
std::string RateText(const Rate& rate);
// What a line shows, for the explanation of a later line it contradicts: "hint 0x1502 applied".
std::string Describe(const Message& line);
// The sessions the states' tables may hold: "the table can hold session 7 (60.000000 fps, ...)".
std::string TableText(const StateSet& states);

// What a process's lines told beside its states, for the explanation of a contradiction.
struct ProcessFacts {
    uint64_t createdAt = 0;    // its "Perf Hint Init", or 0
    uint64_t bindingLine = 0;  // its last failed binding, or 0
    std::string bindingText;   // that binding's message
    // per session, the line that showed it gone and what that line showed
    std::map<uint32_t, std::pair<uint64_t, std::string>> dropped;
};

// Why no state of the closure writes the line.
std::string Explain(const Message& line, const StateSet& closure, const ProcessFacts& facts);

}  // namespace vel::logcat::check
