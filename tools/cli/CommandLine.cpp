/*
 * Reads argv by the parser's own option list and reports the first mistake as a sentence.
 * UsageMistake and Operands both sort arguments with IsOperand and ValueFollows, so they agree on
 * which word is a value and which an operand. Operands and Given report no mistakes themselves and
 * count on UsageMistake having accepted the line. ParseNumber does the number checks for
 * UsageMistake and also gives the value back.
 */
#include "CommandLine.h"

#include <unistd.h>

#include <csignal>
#include <map>
#include <set>

#include <CLI/CLI.hpp>

#include "DescriptorOutput.h"
#include "Escape.h"

namespace vel::cli {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "-5": the value of a numeric option, refused by its rule rather than taken for an option.
bool LooksNegative(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-' && IsDigit(arg[1]); }

// The names of the app's options ("--trace", "-h"): those that take a value, and the flags.
void OptionNames(const CLI::App& app, std::set<std::string>& valueOptions, std::set<std::string>& flags) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional()) continue;
        // Zero as the most items expected marks a flag; an option that may take even one item
        // counts as a value option.
        std::set<std::string>& names = option->get_items_expected_max() != 0 ? valueOptions : flags;
        for (const std::string& name : option->get_lnames()) names.insert("--" + name);
        for (const std::string& name : option->get_snames()) names.insert("-" + name);
    }
}

// Whether argv[i] is no option: "-", a word that does not start with '-', or anything after "--".
bool IsOperand(const std::string& arg, bool optionsEnd) { return optionsEnd || arg.size() < 2 || arg[0] != '-'; }

// Whether the value option at argv[i], written without "=VALUE", has its value in the next argument.
bool ValueFollows(int argc, const char* const* argv, int i) {
    // A lone "-" and "-5" count as values, "--" and "-x" do not. An empty next argument counts
    // too, and UsageMistake then refuses it as an empty value.
    return i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != '\0' && !LooksNegative(argv[i + 1]));
}

}  // namespace

std::optional<uint64_t> ParseNumber(const std::string& text, const NumberRule& rule, std::string& why) {
    const std::string shown = rule.name + ": " + Printable(text);
    // A sign is skipped only when something follows it, so a lone "-" fails the digit test below.
    size_t at = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const size_t digitsFrom = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    if (text.empty() || at != text.size() || at == digitsFrom) {
        why = shown + " is not a whole number (decimal digits only)";
        return std::nullopt;
    }
    bool zero = true;
    // Judged on the digits, so "-0" and "000" are both zero: with low 1 they are refused as not
    // positive, with low 0 they give 0.
    for (size_t i = digitsFrom; i < text.size(); ++i) zero = zero && text[i] == '0';
    if ((text[0] == '-' || zero) && rule.low > 0) {
        why = shown + " is not a positive number";
        return std::nullopt;
    }
    uint64_t value = 0;
    // A negative number gets this far only when low is 0; starting as an overflow, it is told as
    // out of range and its sign is never dropped.
    bool overflow = text[0] == '-' && !zero;
    for (size_t i = digitsFrom; i < text.size() && !overflow; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, as the product could wrap. UINT64_MAX ends in 1615: after
        // 1844674407370955161 a digit 5 still fits, since (UINT64_MAX - 5) / 10 is that same
        // value, while a 6 lowers the bound by one and overflows.
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (overflow || value < rule.low || value > rule.high) {
        why = shown + " is out of range (" + std::to_string(rule.low) + " to " + std::to_string(rule.high) + ")";
        return std::nullopt;
    }
    return value;
}

std::string UsageMistake(const CLI::App& app, int argc, const char* const* argv, const UsageRules& rules) {
    // The options as the parser knows them, so that one added to it is known here too.
    std::set<std::string> valueOptions, flags;
    OptionNames(app, valueOptions, flags);
    std::map<std::string, const NumberRule*> numbers;
    for (const NumberRule& rule : rules.numbers) numbers[rule.name] = &rule;
    std::set<std::string> given;
    size_t positionals = 0;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--" && !optionsEnd) {
            optionsEnd = true;
            continue;
        }
        if (IsOperand(arg, optionsEnd)) {
            // With no limit set, the first test ends the condition and nothing is counted.
            if (rules.positionals != 0 && ++positionals > rules.positionals)
                return "unexpected argument '" + Printable(arg) + "'" +
                       (rules.positionalsNote.empty() ? "" : " " + rules.positionalsNote);
            continue;
        }
        // Splits at the first '=', so "--trace=a=b" is the name "--trace" with the value "a=b". A
        // value glued to a short name, as in "-n5", is looked up whole and not split.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (valueOptions.count(name) != 0) {
            const bool joined = equals != std::string::npos;  // --trace=FILE
            const bool missing = !joined && !ValueFollows(argc, argv, i);
            if (missing) return "option '" + name + "' needs a non-empty value";
            // Moving i past a separate value keeps the loop from reading that value as an operand
            // or an option.
            const std::string value = joined ? arg.substr(equals + 1) : argv[++i];
            if (value.empty()) return "option '" + name + "' needs a non-empty value";
            // Only value options are recorded here, so a repeated flag is accepted.
            if (!given.insert(name).second) return "option '" + name + "' is given more than once";
            if (const auto rule = numbers.find(name); rule != numbers.end()) {
                std::string why;
                if (!ParseNumber(value, *rule->second, why)) return why;
            }
        } else if (flags.count(name) != 0) {
            if (equals != std::string::npos) return "option '" + name + "' takes no value";
        } else {
            return "unknown option '" + Printable(name) + "'";
        }
    }
    return {};
}

// For "--trace f a" the last branch steps over f and only a is returned; "--trace=f" carries its
// value along, so nothing after it is skipped.
std::vector<std::string> Operands(const CLI::App& app, int argc, const char* const* argv) {
    std::set<std::string> valueOptions, flags;
    OptionNames(app, valueOptions, flags);
    std::vector<std::string> operands;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--" && !optionsEnd) optionsEnd = true;
        else if (IsOperand(arg, optionsEnd)) operands.push_back(arg);
        else if (arg.find('=') == std::string::npos && valueOptions.count(arg) != 0 && ValueFollows(argc, argv, i)) ++i;
    }
    return operands;
}

// Compares whole arguments, so an option joined to its value with '=' is not found.
bool Given(int argc, const char* const* argv, const std::string& option) {
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
        if (argv[i] == option) return true;
    return false;
}

int PrintOperands(const std::vector<std::string>& operands) {
    DescriptorOutput out(STDOUT_FILENO);
    for (const std::string& operand : operands) {
        out.sputn(operand.data(), static_cast<std::streamsize>(operand.size()));
        out.sputc('\0');
    }
    // Flushing here brings out the errno; the flush in the destructor has no way to return it.
    return out.Flush();
}

void ReapOwnChildren() {
    // This replaces the disposition for the whole process, a handler included, so it has to come
    // before any SIGCHLD handler is installed.
    std::signal(SIGCHLD, SIG_DFL);
}

}  // namespace vel::cli
