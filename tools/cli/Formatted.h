// A printf format written into a string: the scenario printer's numbers and the synthesis's model
// of the library's lines both need it, and neither may cut what it writes.
#pragma once

#include <string>

namespace vel::cli {

// The whole text the format writes, however long; an encoding error gives an empty text.
std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vel::cli
