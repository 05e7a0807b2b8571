// The command-line checks both commands make before their parser runs, so that every mistake is
// told in the commands' own words: an unknown option, an option without its value or given
// twice, a flag given a value, a number that is not one or out of its range, one argument too
// many. The parser then only fills in what is known to be well formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vel::cli {

// A numeric option: a decimal whole number from low to high, both included.
struct NumberRule {
    std::string name;  // "--max-bytes"
    uint64_t low = 1;
    uint64_t high = UINT64_MAX;
};

struct UsageRules {
    std::vector<NumberRule> numbers;
    // The most arguments that are no option; 0: any number.
    size_t positionals = 0;
    // Said after a refused extra argument: "(one scenario is played)".
    std::string positionalsNote;
};

// The first mistake on the command line as a sentence for "PROG: error: ...", or empty when there
// is none. The options are the app's own. "--" ends the options; after it every argument is no
// option. The value of an option is the rest of "--name=VALUE" or the next argument, which may be
// "-" or look like a negative number but is no other option. Names and values are escaped.
std::string UsageMistake(const CLI::App& app, int argc, const char* const* argv, const UsageRules& rules);

// The arguments that are neither an option nor an option's value, in order, as UsageMistake reads
// the command line (call it first): what a wrapper script asks of a command (--operands) to find
// its inputs without knowing which options take a value.
std::vector<std::string> Operands(const CLI::App& app, int argc, const char* const* argv);

// Whether option is given before "--" ends the options, on a command line UsageMistake accepted
// (no option's value can be an option then).
bool Given(int argc, const char* const* argv, const std::string& option);

// Writes the operands to standard output, each ended by a NUL byte (a name may hold any other
// byte), as they are: the answer to --operands. 0, or the errno of a failed write.
int PrintOperands(const std::vector<std::string>& operands);

// The value of a number the checks above accepted, or why not ("--jobs: -1 is not a positive
// number"): never a silent default for 0, a sign, a fraction, an exponent or an overflow.
std::optional<uint64_t> ParseNumber(const std::string& text, const NumberRule& rule, std::string& why);

// Called once at the start of a command that waits for children of its own (the plays of a
// scenario): a parent may have started it with SIGCHLD ignored, a disposition exec keeps, and the
// system then reaps the children itself, so that their exit statuses (a crash, bad input) are
// lost. The default disposition is put back.
void ReapOwnChildren();

}  // namespace vel::cli
