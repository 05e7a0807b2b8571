// Scenario parser: a small lexer per line, then one parse function per statement. Every error is
// collected with its line, so a user sees all the bad lines at once and nothing is played.

#include "Scenario.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Escape.h"
#include "HostLog.h"

namespace vel::replay {

using cli::Printable;

namespace {

// Turns the text of a scenario into Command values, one line at a time. ParseLine reads tokens
// through a Cursor, deals with the time prefix and setup blocks itself, and hands the rest to
// ParseStatement, which picks a parse function by the first word. Helpers that meet bad text throw
// LineError, which ParseLine catches and records, so reading can go on with the next line. The
// current time, observer names, open setup block and controller line live in ScenarioParser
// between calls, so lines must come in file order, with Finish after the last. ItemsOf and Matches
// compare recorded service calls with the patterns parsed here.
constexpr int64_t kMaxTimeUs = 1000000000000000;  // about 31 years of virtual time
constexpr char kVariantPrefix[] = "libvelperf_client_";
// The variants that stand for a real library file. ParseStatement builds a path from them, and
// ParseLine lists that path in mClientVariants. The words missing, empty and none are handled on
// their own and stay out of this set, so they are not listed.
const std::set<std::string> kVariants = {"full", "no_lock_acq", "no_lock_rel", "no_hint", "unresolved"};

// For a String, text has the quotes removed and the escapes resolved, while begin and end count
// bytes of the raw line. So the five bytes "a\n" with their quotes give a text of two bytes, and
// text.size() cannot stand in for end - begin.
struct Token {
    enum class Type { Word, String, Punct };
    Type type;
    std::string text;
    size_t begin;  // where the token stands in its line, its quotes included
    size_t end;
};

// Thrown inside the parser of one line only; turned into a ParseError for that line.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

std::string Shown(const std::string& token) {
    if (token.size() <= kShownTokenBytes) return Printable(token);
    // token[cut] is the first byte left out. If it continues a UTF-8 character, the cut moves back
    // to where that character starts: a three-byte character at bytes 63 to 65 gives a cut of 63,
    // so it is dropped whole.
    size_t cut = kShownTokenBytes;
    while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xc0) == 0x80) --cut;  // not inside a character
    // The size given is that of the raw token, not of its printable form, which can be longer.
    return Printable(token.substr(0, cut)) + "...(" + std::to_string(token.size()) + " bytes)";
}

namespace {

// These characters are tokens of their own and also end a word, so f(1,2) needs no blanks. The
// arrow is missing here because it takes two characters: LexNext looks for it itself, which leaves
// a single '-' free to be part of a number.
bool IsPunct(char c) { return c == '(' || c == ')' || c == '[' || c == ']' || c == ',' || c == '='; }

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for a negative char, which
    // a byte of 0x80 and above can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Decimal or 0x-hexadecimal integer with an optional sign, within [low, high].
int64_t ParseInteger(const std::string& text, int64_t low, int64_t high, const char* what) {
    std::string digits = text;
    bool negative = false;
    // One sign is taken off here and applied at the end, so that what reaches strtoull is digits
    // alone. A second sign, as in +-5, stays in and fails the digit check.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    int base = 10;
    // More than two characters are required, so a bare 0x stays decimal and is refused for its x
    // instead of passing as an empty number.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
    }
    // strtoull would skip leading blanks, take a sign and stop quietly at the first bad character.
    // Checking all characters beforehand rules that out, which is why no end pointer is needed
    // below.
    if (digits.empty() || digits.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") !=
                                  std::string::npos)
        throw LineError(std::string("bad number '") + Shown(text) + "' for " + what);
    // strtoull sets errno on failure but does not clear it on success, so a value left from an
    // earlier call would look like an overflow.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
    // This has to come before the casts below: a magnitude up to the int64_t maximum can be both
    // converted and negated without overflow. The range check then works on the signed value, e.g.
    // -0x10 becomes -16.
    if (errno == ERANGE || magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        throw LineError(std::string("number '") + Shown(text) + "' out of range for " + what);
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < low || value > high)
        throw LineError(std::string("number '") + Shown(text) + "' out of range for " + what + " (" + std::to_string(low) +
                        " to " + std::to_string(high) + ")");
    return value;
}

// A negative number is out of range here, not wrapped; only ParseSessionId gives negative numbers
// a meaning.
uint32_t ParseU32(const std::string& text, const char* what) {
    return static_cast<uint32_t>(ParseInteger(text, 0, std::numeric_limits<uint32_t>::max(), what));
}

int32_t ParseI32(const std::string& text, const char* what) {
    return static_cast<int32_t>(
            ParseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), what));
}

// A session id: unsigned 32-bit, or negative as the library's log prints an id of 2^31 and above
// (-1 is 4294967295), so that an id copied from a log line names the same session.
uint32_t ParseSessionId(const std::string& text, const char* what) {
    // The conversion wraps modulo 2^32, so -2147483648 and 2147483648 give the same id.
    return static_cast<uint32_t>(ParseInteger(text, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<uint32_t>::max(), what));
}

float ParseFloat(const std::string& text, const char* what) {
    // The special values are matched in either case and before the character check further down,
    // which would refuse their letters.
    const std::string lower = Lower(text);
    if (lower == "nan") return std::numeric_limits<float>::quiet_NaN();
    if (lower == "inf" || lower == "+inf") return std::numeric_limits<float>::infinity();
    if (lower == "-inf") return -std::numeric_limits<float>::infinity();
    // A 0x number is an integer, as everywhere else in a scenario.
    const size_t digits = !lower.empty() && (lower[0] == '-' || lower[0] == '+') ? 1 : 0;
    // For an empty text or a lone sign, digits equals the length, which compare still accepts as a
    // position, so those cases fall through to the error below. A hexadecimal rate goes through a
    // 32-bit integer first and is then rounded to float: 0x1000001 gives 16777216.
    if (lower.compare(digits, 2, "0x") == 0)
        return static_cast<float>(ParseInteger(text, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max(), what));
    // This keeps out forms strtof would take by itself, such as leading blanks, hexadecimal floats
    // and nan(...). It does not check the order of the characters: 1-2 passes here and is refused
    // below, because strtof stops before the '-'.
    if (text.empty() || text.find_first_not_of("0123456789.-+eE") != std::string::npos)
        throw LineError(std::string("bad number '") + Shown(text) + "' for " + what);
    char* end = nullptr;
    // Cleared for the ERANGE test below, since a successful strtof leaves an old errno in place.
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size())
        throw LineError(std::string("bad number '") + Shown(text) + "' for " + what);
    // strtof reports a subnormal result as a range error too; only one that became 0 or infinite
    // has left the range of a rate.
    if (errno == ERANGE && (value == 0.0f || std::isinf(value)))
        throw LineError(std::string("number '") + Shown(text) + "' out of range for " + what);
    return value;
}

// Only these two lowercase spellings count; 1, 0 and True are errors.
bool ParseBool(const std::string& text, const char* what) {
    if (text == "true") return true;
    if (text == "false") return false;
    throw LineError(std::string("expected true or false for ") + what + ", got '" + Shown(text) + "'");
}

// Duration such as 1.5s, 250ms or 40us, in microseconds.
int64_t ParseDuration(const std::string& text) {
    size_t unitAt = text.size();  // the unit is the letters at the end
    while (unitAt > 0 && std::isalpha(static_cast<unsigned char>(text[unitAt - 1]))) --unitAt;
    // Zero means there is no number, as in "ms"; the full size means there is no unit, as in "15".
    // A time without a unit is refused rather than given a default one.
    if (unitAt == 0 || unitAt == text.size())
        throw LineError("bad time '" + Shown(text) + "' (write e.g. 1.5s, 250ms or 40us)");
    const std::string number = text.substr(0, unitAt);
    const std::string unit = text.substr(unitAt);
    double scale = 0;
    if (unit == "s") scale = 1e6;
    else if (unit == "ms") scale = 1e3;
    else if (unit == "us") scale = 1;
    else throw LineError("bad time unit in '" + Shown(text) + "' (s, ms or us)");
    // Allows at most one point and needs at least one digit: .5s and 1.s are fine, while 1.2.3s
    // and .s are not.
    if (number.find('.') != number.rfind('.') || number.find_first_of("0123456789") == std::string::npos)
        throw LineError("bad time '" + Shown(text) + "'");
    // Signs and exponents are refused, so a duration is never negative. ParseLine relies on this:
    // a "+" time cannot move the clock back.
    if (number.find_first_not_of("0123456789.") != std::string::npos)
        throw LineError("bad time '" + Shown(text) + "' (a decimal number of s, ms or us, e.g. 1.5s)");
    const double value = std::strtod(number.c_str(), nullptr) * scale;
    // Written as a negated <= so that a NaN would fail too; a number too big for a double becomes
    // infinity and fails as well. The bound also keeps the value within what llround can return.
    if (!(value <= static_cast<double>(kMaxTimeUs))) throw LineError("time '" + Shown(text) + "' out of range");
    // Rounds to the nearest microsecond: 1.5s is 1500000, 0.4us is 0 and 0.5us is 1.
    return static_cast<int64_t>(std::llround(value));
}

std::optional<host::PerfEntry> EntryNamed(const std::string& name) {
    // The names come from PerfEntryName, so the parser accepts the spelling used for printing. An
    // entry point left out of this list cannot be named in a scenario.
    for (host::PerfEntry entry : {host::PerfEntry::LockAcq, host::PerfEntry::LockRel, host::PerfEntry::Hint})
        if (name == host::PerfEntryName(entry)) return entry;
    return std::nullopt;
}

host::PerfEntry ParseEntry(const std::string& name) {
    const auto entry = EntryNamed(name);
    if (!entry) throw LineError("unknown entry point '" + Shown(name) + "' (perf_lock_acq, perf_lock_rel or perf_hint)");
    return *entry;
}

// The priority logcat shows as this letter (the log stand-in's own table, read backwards); 0 for none.
int PriorityOfLetter(const std::string& letter) {
    constexpr int kVerbose = 2, kFatal = 7;
    // Reading the table backwards keeps the letters in one place. The result 0 cannot be confused
    // with a priority because the search starts at 2, but an Expectation uses 0 for any priority,
    // so ParseExpect must turn it into an error.
    for (int priority = kVerbose; priority <= kFatal; ++priority)
        if (letter.size() == 1 && letter[0] == host::LogPriorityLetter(priority)) return priority;
    return 0;
}

// The rule leaves out '.', at which ParseStatement splits the observer from its method, so a name
// can be found again on later lines. The word controller passes here and is refused by the caller.
bool IsHandleName(const std::string& text) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// Reads the tokens of one statement, front to back, lexing each only when it is asked for: a
// line is never held as a list of tokens, so a long line of punctuation costs no more than itself.
class Cursor {
  public:
    explicit Cursor(const std::string& line) : mLine(line) {}

    // True at a comment as well as at the end of the text. Like Peek it may have to lex, so it
    // throws LineError when the next token is malformed.
    bool AtEnd() { return Peek() == nullptr; }
    // Lexes one token ahead and keeps it until Take uses it up, so repeated calls cost nothing.
    // The pointer leads into mNext: use it before the next Take, which moves the text out.
    const Token* Peek() {
        if (!mLexed) {
            mNext = LexNext();
            mLexed = true;
        }
        return mNext ? &*mNext : nullptr;
    }
    // A quoted string never matches, so "at" or "contains" in quotes stays text and is not read as
    // a keyword.
    bool PeekIs(const char* text) {
        const Token* next = Peek();
        return next != nullptr && next->text == text && next->type != Token::Type::String;
    }
    // Where the tokens taken so far end in the line.
    size_t TakenEnd() const { return mTakenEnd; }
    // At most how many values (each at least a digit and a separator) the rest of the line holds:
    // room for a long list of them at once, so that its growth never holds two copies.
    size_t MostValuesLeft() const { return (mLine.size() - mAt) / 2 + 1; }

    // The argument what serves the message only. Strings, words and punctuation all pass; Word,
    // String and Expect add the check of the type.
    Token Take(const char* what) {
        if (AtEnd()) throw LineError(std::string("missing ") + what);
        // Marks the lookahead as used. mNext still holds the token for the two lines below and is
        // replaced at the next Peek.
        mLexed = false;
        mTakenEnd = mNext->end;
        return std::move(*mNext);
    }
    std::string Word(const char* what) {
        Token token = Take(what);
        if (token.type != Token::Type::Word) throw LineError(std::string("expected ") + what + ", got '" + Shown(token.text) + "'");
        return std::move(token.text);
    }
    std::string String(const char* what) {
        Token token = Take(what);
        if (token.type != Token::Type::String)
            throw LineError(std::string("expected ") + what + " in double quotes, got '" + Shown(token.text) + "'");
        return std::move(token.text);
    }
    void Expect(const char* punct) {
        const Token token = Take((std::string("'") + Shown(punct) + "'").c_str());
        if (token.type != Token::Type::Punct || token.text != punct)
            throw LineError(std::string("expected '") + Shown(punct) + "', got '" + Shown(token.text) + "'");
    }
    // Takes the token only if it matches, and otherwise leaves it for the next call; that is how
    // optional parts such as "no", "->" and a closing bracket are read.
    bool TakeIf(const char* text) {
        if (!PeekIs(text)) return false;
        Take(text);
        return true;
    }
    // Refuses leftovers, so that an extra argument or word is reported rather than ignored. A
    // comment does not count as a leftover.
    void End() {
        if (const Token* next = Peek()) throw LineError("unexpected '" + Shown(next->text) + "' at the end of the line");
    }

  private:
    std::optional<Token> LexNext() {
        const std::string& line = mLine;
        size_t& i = mAt;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        // A '#' starts a comment here and also ends a word, so a#b is the word a and a comment.
        // Inside quotes it is plain text, because the loop below reads past it.
        if (i >= line.size() || line[i] == '#') return std::nullopt;
        const char c = line[i];
        if (c == '"') {
            const size_t begin = i;
            std::string text;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    // A backslash as the last character has nothing to escape; leaving the loop
                    // with closed still false reports the string as unterminated.
                    if (i >= line.size()) break;
                    d = line[i++];
                    if (d == 'n') d = '\n';
                    else if (d == 't') d = '\t';
                    else if (d == 'r') d = '\r';
                    else if (d != '"' && d != '\\') throw LineError("unknown escape \\" + Shown(std::string(1, d)));
                }
                text += d;
            }
            if (!closed) throw LineError("unterminated string");
            return Token{Token::Type::String, std::move(text), begin, i};
        }
        // Tested before words, because a '-' without '>' after it begins a word such as -1.
        if (c == '-' && i + 1 < line.size() && line[i + 1] == '>') {
            i += 2;
            return Token{Token::Type::Punct, "->", i - 2, i};
        }
        if (IsPunct(c)) {
            ++i;
            return Token{Token::Type::Punct, std::string(1, c), i - 1, i};
        }
        const size_t begin = i;
        // A word also stops in front of "->", so perf_hint->5 gives three tokens, while the '-' in
        // 1e-5 stays inside. The tests above have ruled out all the characters that stop this loop
        // at once, so a word has at least one character and the lexer always moves on.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '"' &&
               line[i] != '#' && !IsPunct(line[i]) && !(line[i] == '-' && i + 1 < line.size() && line[i + 1] == '>'))
            ++i;
        return Token{Token::Type::Word, line.substr(begin, i - begin), begin, i};
    }

    // Held by reference, so the string passed to the constructor must outlive the cursor.
    const std::string& mLine;
    // Where lexing goes on. After a Peek this is already past the token looked at, which is why
    // MostValuesLeft adds one for it.
    size_t mAt = 0;
    std::optional<Token> mNext;
    bool mLexed = false;
    // Moves only in Take, unlike mAt, so a token that was merely looked at is not counted as part
    // of the statement.
    size_t mTakenEnd = 0;
};

// The arguments of a call as written: the first kKept tokens (no call takes more), and how many
// there were, for the message; a line of a million arguments keeps no more than a few.
struct Arguments {
    // Must not be smaller than the longest argument list accepted, the six of AddSession, because
    // the parse functions read kept by index once the count is right.
    static constexpr size_t kKept = 8;
    std::vector<Token> kept;
    size_t count = 0;
    size_t size() const { return count; }
    // Has no bounds check: call it only after RequireArity has confirmed the count. Beyond kKept,
    // size() is larger than what is stored.
    const Token& operator[](size_t index) const { return kept[index]; }
};

// "(a, b, c)": the argument words of a call; strings keep their quotes off and are marked.
Arguments ParseArguments(Cursor& in) {
    Arguments args;
    in.Expect("(");
    // Only an empty pair of parentheses may close here. After a comma an argument is required, so
    // (a,) fails on the ')'.
    if (in.TakeIf(")")) return args;
    while (true) {
        Token token = in.Take("argument");
        if (token.type == Token::Type::Punct) throw LineError("expected an argument, got '" + Shown(token.text) + "'");
        // Arguments past the limit are dropped but still counted below, so the message of
        // RequireArity gives the true number.
        if (args.kept.size() < Arguments::kKept) args.kept.push_back(std::move(token));
        ++args.count;
        if (in.TakeIf(")")) return args;
        // Without this test the Expect below would report a missing ',' for a list that was never
        // closed.
        if (in.AtEnd()) throw LineError("missing ')'");
        in.Expect(",");
    }
}

void RequireArity(const std::string& call, const Arguments& args, size_t count, const char* form) {
    if (args.size() != count)
        throw LineError(call + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") + " " + form +
                        ", got " + std::to_string(args.size()));
}

// A quoted argument is refused, so "1" does not pass for the number 1. The reference points into
// args and lasts no longer than it does.
const std::string& Arg(const Arguments& args, size_t index, const char* what) {
    if (args[index].type == Token::Type::String) throw LineError(std::string("expected a value for ") + what + ", got a string");
    return args[index].text;
}

// Fills in the event and its arguments only; ParseStatement has already checked the observer's
// name and stored it in the command's handle.
void ParseEvent(Command& command, const std::string& method, const Arguments& args) {
    static const std::map<std::string, EventKind> kEvents = {
            {"onStarted", EventKind::Started},   {"onStopped", EventKind::Stopped},
            {"onReleased", EventKind::Released}, {"onTripped", EventKind::Tripped},
            {"onFPSChange", EventKind::FpsChange}, {"onError", EventKind::Error}};
    const auto it = kEvents.find(method);
    if (it == kEvents.end())
        throw LineError("unknown observer event '" + Shown(method) +
                        "' (onStarted, onStopped, onReleased, onTripped, onFPSChange, onError)");
    command.type = Command::Type::Event;
    command.event = it->second;
    switch (command.event) {
        case EventKind::Started:
            RequireArity(method, args, 4, "(width, height, auxFlag, boostOnStart)");
            command.width = ParseU32(Arg(args, 0, "width"), "width");
            command.height = ParseU32(Arg(args, 1, "height"), "height");
            command.auxFlag = ParseBool(Arg(args, 2, "auxFlag"), "auxFlag");
            command.boostOnStart = ParseBool(Arg(args, 3, "boostOnStart"), "boostOnStart");
            break;
        case EventKind::FpsChange:
            RequireArity(method, args, 1, "(fps)");
            command.fps = ParseFloat(Arg(args, 0, "fps"), "fps");
            break;
        // onStopped, onReleased, onTripped and onError carry nothing, but still need their empty
        // parentheses.
        default:
            RequireArity(method, args, 0, "()");
            break;
    }
}

void ParseControllerCall(Command& command, const std::string& method, const Arguments& args) {
    command.type = Command::Type::Controller;
    // The method is whatever followed the first '.', of any length, so it is shortened before it
    // goes into messages.
    const std::string call = "controller." + Shown(method);
    if (method == "init") {
        command.method = ControllerMethod::Init;
        RequireArity(call, args, 0, "()");
    } else if (method == "acquire") {
        command.method = ControllerMethod::Acquire;
        RequireArity(call, args, 2, "(unused, kind)");
        // The value shares the limit field with schedBoost. It is named unused in the form, yet
        // must still be a valid unsigned 32-bit number.
        command.limit = ParseU32(Arg(args, 0, "the first argument"), "the first argument");
        command.kind = ParseU32(Arg(args, 1, "kind"), "kind");
    } else if (method == "release") {
        command.method = ControllerMethod::Release;
        RequireArity(call, args, 0, "()");
    } else if (method == "schedBoost") {
        command.method = ControllerMethod::SchedBoost;
        RequireArity(call, args, 1, "(limit)");
        command.limit = ParseU32(Arg(args, 0, "limit"), "limit");
    } else if (method == "powerHint") {
        command.method = ControllerMethod::PowerHint;
        RequireArity(call, args, 1, "(hintId)");
        command.hintId = ParseI32(Arg(args, 0, "hintId"), "hintId");
    } else if (method == "AddSession") {
        command.method = ControllerMethod::AddSession;
        RequireArity(call, args, 6, "(id, auxFlag, boostOnStart, kind, width, height)");
        command.id = ParseSessionId(Arg(args, 0, "id"), "id");
        command.auxFlag = ParseBool(Arg(args, 1, "auxFlag"), "auxFlag");
        command.boostOnStart = ParseBool(Arg(args, 2, "boostOnStart"), "boostOnStart");
        command.kind = ParseU32(Arg(args, 3, "kind"), "kind");
        command.width = ParseU32(Arg(args, 4, "width"), "width");
        command.height = ParseU32(Arg(args, 5, "height"), "height");
    } else if (method == "RemoveSession") {
        command.method = ControllerMethod::RemoveSession;
        RequireArity(call, args, 1, "(id)");
        command.id = ParseSessionId(Arg(args, 0, "id"), "id");
    } else if (method == "updateSessionStats") {
        command.method = ControllerMethod::UpdateSessionStats;
        RequireArity(call, args, 2, "(id, fps)");
        command.id = ParseSessionId(Arg(args, 0, "id"), "id");
        command.fps = ParseFloat(Arg(args, 1, "fps"), "fps");
    } else if (method == "PowerHintEvaluator") {
        command.method = ControllerMethod::Evaluate;
        RequireArity(call, args, 0, "()");
    } else {
        throw LineError("unknown controller operation '" + Shown(method) +
                        "' (init, acquire, release, schedBoost, powerHint, AddSession, RemoveSession, "
                        "updateSessionStats, PowerHintEvaluator)");
    }
}

// Leaves the handle untouched: it stays empty for a bare Create and is set by ParseStatement for
// "name = Create(...)".
void ParseCreate(Command& command, Cursor& in) {
    const Arguments args = ParseArguments(in);
    RequireArity("Create", args, 4, "(\"name\", kind, id, perfControl)");
    if (args[0].type != Token::Type::String) throw LineError("expected the component name in double quotes");
    command.type = Command::Type::Create;
    command.name = args[0].text;
    command.kind = ParseU32(Arg(args, 1, "kind"), "kind");
    command.id = ParseSessionId(Arg(args, 2, "id"), "id");
    command.perfControl = ParseBool(Arg(args, 3, "perfControl"), "perfControl");
}

CallItem ParseCallItem(Cursor& in) {
    CallItem item;
    const Token token = in.Take("argument");
    if (token.type == Token::Type::String) {
        item.type = CallItem::Type::Text;
        item.text = token.text;
    } else if (token.type == Token::Type::Punct && token.text == "[") {
        item.type = CallItem::Type::List;
        // An empty list is a real value to compare with, so [] matches only a call whose list is
        // empty; use _ to accept whatever list was passed.
        if (in.TakeIf("]")) return item;
        // The first value has been looked at already. For a line ending in [1,2,3] there are five
        // bytes after the 1, and 5 / 2 + 1 gives room for exactly three values.
        item.list.reserve(in.MostValuesLeft());
        while (true) {
            item.list.push_back(ParseI32(in.Word("list value"), "a list value"));
            if (in.TakeIf("]")) break;
            in.Expect(",");
        }
    } else if (token.type == Token::Type::Word && token.text == "_") {
        // Only the bare words _ and null are special; in quotes they are ordinary text and were
        // taken by the String case above.
        item.type = CallItem::Type::Any;
    } else if (token.type == Token::Type::Word && token.text == "null") {
        item.type = CallItem::Type::Null;
    } else if (token.type == Token::Type::Word) {
        item.type = CallItem::Type::Int;
        item.value = ParseI32(token.text, "a call argument");
    } else {
        throw LineError("expected a call argument, got '" + Shown(token.text) + "'");
    }
    return item;
}

CallPattern ParseCallPattern(Cursor& in) {
    CallPattern pattern;
    // With nothing after "call" the pattern stays empty and matches all calls. ParseExpect allows
    // that only in the form "expect no call".
    if (in.AtEnd()) return pattern;
    pattern.entry = ParseEntry(in.Word("entry point"));
    // Without parentheses items stays unset and the arguments are not compared at all.
    if (in.PeekIs("(")) {
        in.Expect("(");
        std::vector<CallItem> items;
        if (!in.TakeIf(")")) {
            while (true) {
                items.push_back(ParseCallItem(in));
                if (in.TakeIf(")")) break;
                in.Expect(",");
            }
        }
        // A blank call of the same entry point is passed through ItemsOf just to count its
        // positions, so the number of arguments has one source: four for LockAcq and Hint, one for
        // LockRel.
        host::PerfCall shape;
        shape.entry = *pattern.entry;
        const size_t arity = ItemsOf(shape).size();
        if (items.size() > arity)
            throw LineError(std::string(host::PerfEntryName(*pattern.entry)) + " has " + std::to_string(arity) +
                            " arguments, the pattern gives " + std::to_string(items.size()));
        // perf_hint(5) becomes 5 followed by three Any items. The full length matters, since
        // Matches compares whole vectors and lists of different length are never equal.
        items.resize(arity);  // the arguments left out match anything
        pattern.items = std::move(items);
    }
    if (in.TakeIf("->")) pattern.answer = ParseI32(in.Word("answer"), "the answer");
    return pattern;
}

void ParseExpect(Command& command, Cursor& in) {
    command.type = Command::Type::Expect;
    Expectation& expect = command.expect;
    expect.negated = in.TakeIf("no");
    const std::string what = in.Word("what to expect (hint, lock, sessions, controller, result, log or call)");
    // The other expectations state a current value and have no negated form.
    if (expect.negated && what != "log" && what != "call")
        throw LineError("'expect no' takes log or call, got '" + Shown(what) + "'");
    if (what == "hint") {
        expect.what = Expectation::What::Hint;
        const std::string value = in.Word("hint id or none");
        // none is stored as -1, so "expect hint none" and "expect hint -1" are the same
        // expectation.
        expect.value = value == "none" ? -1 : ParseI32(value, "the hint");
    } else if (what == "lock") {
        expect.what = Expectation::What::Lock;
        expect.value = ParseI32(in.Word("lock handle"), "the lock handle");
    } else if (what == "sessions") {
        expect.what = Expectation::What::Sessions;
        expect.value = ParseU32(in.Word("number of sessions"), "the number of sessions");
    } else if (what == "controller") {
        expect.what = Expectation::What::Controller;
        const std::string value = in.Word("present or absent");
        if (value != "present" && value != "absent") throw LineError("expected present or absent, got '" + Shown(value) + "'");
        expect.value = value == "present" ? 1 : 0;
    } else if (what == "result") {
        expect.what = Expectation::What::Result;
        const std::string value = in.Word("result");
        // true and false become 1 and 0, so "expect result true" equals "expect result 1".
        expect.value = value == "true" ? 1 : value == "false" ? 0 : ParseI32(value, "the result");
    } else if (what == "log") {
        expect.what = Expectation::What::Log;
        const Token* next = in.Peek();
        // A bare word here is a priority letter, unless it is contains. A string is left alone for
        // the text below, so the priority may be left out.
        if (next != nullptr && next->type == Token::Type::Word && next->text != "contains") {
            expect.priority = PriorityOfLetter(next->text);
            if (expect.priority == 0)
                throw LineError("unknown log priority '" + Shown(next->text) + "' (V, D, I, W, E or F)");
            // Taken only now because next points into the cursor, and the message above still
            // needed its text.
            in.Take("priority");
        }
        expect.contains = in.TakeIf("contains");
        // After contains a text is required. Otherwise it is optional, but whatever is left must
        // be a quoted string: "expect log E" checks the priority alone.
        if (expect.contains || !in.AtEnd()) expect.text = in.String("log text");
        // The negated form may be bare: "expect no log" means no log line at all.
        if (!expect.negated && !expect.text && expect.priority == 0)
            throw LineError("expect log needs a priority, a text or both");
    } else if (what == "call") {
        expect.what = Expectation::What::Call;
        expect.call = ParseCallPattern(in);
        if (!expect.negated && !expect.call.entry) throw LineError("expect call needs an entry point");
    } else {
        throw LineError("unknown expectation '" + Shown(what) + "' (hint, lock, sessions, controller, result, log or call)");
    }
    in.End();
}

// The library opens the client path as it stands; a FIFO would keep that open waiting for a writer
// (with the creation lock held, so every other caller would wait too), a character device (a
// terminal, /dev/ptmx) keeps its read waiting the same way, and a socket or a block device is no
// library either. The library's own behaviour stays: the tool refuses the line. Anything else the
// path names (nothing, a directory, a file that is no library) the library's open reports itself.
void RefuseBlockingFile(const std::string& path) {
    struct stat info{};
    // A path that cannot be looked up, the empty one included, is let through for the library to
    // deal with. stat follows symbolic links, so a link to a FIFO is refused like the FIFO itself.
    if (stat(path.c_str(), &info) != 0) return;
    const std::string shown = "(\"" + Shown(path) + "\")";
    if (S_ISFIFO(info.st_mode))
        throw LineError("the property names a FIFO " + shown + ", which the client library's open would wait on for ever");
    if (S_ISCHR(info.st_mode))
        throw LineError("the property names a character device " + shown +
                        ", which the client library's read could wait on for ever");
    if (S_ISSOCK(info.st_mode))
        throw LineError("the property names a socket " + shown + ", which is no library the client could load");
    if (S_ISBLK(info.st_mode))
        throw LineError("the property names a block device " + shown + ", which is no library the client could load");
}

// Parses one statement (the time prefix already taken). Observer handles are checked against the
// ones created on earlier lines.
void ParseStatement(Command& command, Cursor& in, const Token& first, std::set<std::string>& handles,
                    const std::string& clientDir) {
    if (first.type != Token::Type::Word) throw LineError("expected a command, got '" + Shown(first.text) + "'");
    const std::string word = first.text;

    if (word == "client") {
        const std::string variant = in.Word("client variant");
        command.type = Command::Type::Property;
        // The variant's name is kept, so that a printer writes the line back as it was.
        command.name = variant;
        if (variant == "none") {
            // none leaves the property unset, while empty below sets it to an empty string; the
            // optional keeps the two apart.
            command.property.reset();
        } else if (variant == "empty") {
            command.property = "";
        } else if (variant == "missing") {
            // Builds a path like a real variant's, but since the name is not in kVariants
            // ParseLine does not list the file for the check before playing.
            command.property = clientDir + "/" + kVariantPrefix + "missing.so";
        } else if (kVariants.count(variant) != 0) {
            // For example, full gives libvelperf_client_full.so in clientDir.
            command.property = clientDir + "/" + kVariantPrefix + variant + ".so";
        } else {
            throw LineError("unknown client '" + Shown(variant) +
                            "' (full, no_lock_acq, no_lock_rel, no_hint, unresolved, missing, empty or none)");
        }
    } else if (word == "property") {
        command.type = Command::Type::Property;
        command.property = in.String("property value");
        // The check applies to paths written out in a scenario; client lines build theirs from
        // clientDir and skip it. The command's name stays empty here, which is how ParseLine tells
        // the two kinds of line apart.
        RefuseBlockingFile(*command.property);
    } else if (word == "loglevel") {
        command.type = Command::Type::LogLevel;
        command.logLevel = ParseU32(in.Word("log-level word"), "the log-level word");
    } else if (word == "answer") {
        command.type = Command::Type::Answer;
        command.entry = ParseEntry(in.Word("entry point"));
        const std::string mode = in.Word("next, default or auto");
        if (mode == "next") {
            command.answerMode = Command::AnswerMode::Next;
            // Each answer is a digit and a blank at least. After "next" in "answer perf_hint next
            // 1 2 3" six bytes are left, so room for four is reserved and three are used.
            command.answers.reserve(in.MostValuesLeft());
            while (!in.AtEnd()) command.answers.push_back(ParseI32(in.Word("answer"), "an answer"));
            if (command.answers.empty()) throw LineError("missing answers after 'next'");
        } else if (mode == "default") {
            command.answerMode = Command::AnswerMode::Default;
            // A single value is kept as the one element of answers; a second one is refused by the
            // End below.
            command.answers.push_back(ParseI32(in.Word("answer"), "the answer"));
        } else if (mode == "auto") {
            command.answerMode = Command::AnswerMode::Auto;
        } else {
            throw LineError("expected next, default or auto, got '" + Shown(mode) + "'");
        }
    } else if (word == "Create") {
        ParseCreate(command, in);
    } else if (word == "destroy") {
        command.type = Command::Type::Destroy;
        command.handle = in.Word("observer name");
        if (handles.count(command.handle) == 0) throw LineError("unknown observer '" + Shown(command.handle) + "'");
        // Checked before the erase, so a line with leftovers is reported and the observer stays
        // known to later lines.
        in.End();
        handles.erase(command.handle);
        return;
    } else if (word == "note") {
        command.type = Command::Type::Note;
        command.name = in.String("note text");
    } else if (word == "expect") {
        ParseExpect(command, in);
        return;
    } else if (in.TakeIf("=")) {
        // The statement words are tested before this branch, so they cannot name an observer
        // either. controller is refused because "controller.method" always means the controller
        // itself.
        if (!IsHandleName(word) || word == "controller")
            throw LineError("'" + Shown(word) + "' cannot name an observer (letters, digits and _; not 'controller')");
        const std::string create = in.Word("Create");
        if (create != "Create") throw LineError("expected Create after '" + Shown(word) + " =', got '" + Shown(create) + "'");
        ParseCreate(command, in);
        // Only the command is changed here. ParseLine adds the name to the known ones once the
        // whole statement has parsed, so a bad Create line leaves no name behind.
        command.handle = word;
    } else if (word.find('.') != std::string::npos) {
        // The split is at the first '.', so controller.a.b asks for an operation named a.b, which
        // is then reported as unknown.
        const std::string target = word.substr(0, word.find('.'));
        const std::string method = word.substr(word.find('.') + 1);
        const Arguments args = ParseArguments(in);
        if (target == "controller") {
            ParseControllerCall(command, method, args);
        } else {
            if (handles.count(target) == 0) throw LineError("unknown observer '" + Shown(target) + "'");
            command.handle = target;
            ParseEvent(command, method, args);
        }
    } else {
        throw LineError("unknown command '" + Shown(word) + "'");
    }
    in.End();
}

}  // namespace

bool CallItem::operator==(const CallItem& other) const {
    // Any on either side makes the two equal, so this is not an equivalence: 1 equals Any and Any
    // equals 2, but 1 does not equal 2. Do not use it to sort, group or find duplicate items.
    if (type == Type::Any || other.type == Type::Any) return true;
    if (type != other.type) return false;
    switch (type) {
        case Type::Int:
            return value == other.value;
        case Type::Text:
            return text == other.text;
        case Type::List:
            return list == other.list;
        // Two Null items have nothing further to compare; Any was dealt with above.
        default:
            return true;
    }
}

std::vector<CallItem> ItemsOf(const host::PerfCall& call) {
    auto integer = [](int value) {
        CallItem item;
        item.type = CallItem::Type::Int;
        item.value = value;
        return item;
    };
    // An argument that was not recorded reads as 0, which also lets ParseCallPattern pass in a
    // call without arguments just to count the positions.
    auto arg = [&](size_t index) { return integer(index < call.args.size() ? call.args[index] : 0); };
    std::vector<CallItem> items;
    switch (call.entry) {
        case host::PerfEntry::LockAcq: {
            CallItem list;
            list.type = CallItem::Type::List;
            list.list.assign(call.list.begin(), call.list.end());
            // The list is recorded apart from the integers but stands third in a pattern, so the
            // last integer, args[2], becomes the fourth item.
            items = {arg(0), arg(1), list, arg(2)};
            break;
        }
        case host::PerfEntry::LockRel:
            items = {arg(0)};
            break;
        case host::PerfEntry::Hint: {
            CallItem text;
            // A null text and an empty one are different items: null in a pattern does not match
            // "".
            text.type = call.textIsNull ? CallItem::Type::Null : CallItem::Type::Text;
            text.text = call.text;
            items = {arg(0), text, arg(1), arg(2)};
            break;
        }
    }
    return items;
}

// Each part left unset is skipped, so an empty pattern matches whatever call it is given.
bool Matches(const CallPattern& pattern, const host::PerfCall& call) {
    if (pattern.entry && *pattern.entry != call.entry) return false;
    if (pattern.items && *pattern.items != ItemsOf(call)) return false;
    if (pattern.answer && *pattern.answer != call.answer) return false;
    return true;
}

ScenarioParser::ScenarioParser(std::string clientDir) : mClientDir(std::move(clientDir)) {}

std::optional<Command> ScenarioParser::ParseLine(const std::string& line, LineNumber number) {
    try {
        Cursor in(line);
        // Blank lines and lines with only a comment leave the time and all other state as they
        // were.
        if (in.AtEnd()) return std::nullopt;
        Command command;
        command.line = number;
        // Worked out before the time tokens are taken, because the setup check below needs to know
        // whether there were any. A lone '+' is too short to be a time and is read as a command
        // word.
        const bool timed = in.PeekIs("at") || (in.Peek()->type == Token::Type::Word && in.Peek()->text.size() > 1 &&
                                               in.Peek()->text[0] == '+');
        if (in.PeekIs("at")) {
            in.Take("at");
            const Token* time = in.Peek();
            if (time == nullptr || time->type != Token::Type::Word) throw LineError("missing time after 'at'");
            const std::string text = in.Word("time");
            const int64_t at = ParseDuration(text);
            // An equal time is allowed, so several lines may state the same moment.
            if (at < mNow) throw LineError("time " + Shown(text) + " is earlier than the time before it");
            // The clock moves before the statement is parsed, so a line with a good time and a bad
            // command still sets the time later lines are checked against.
            mNow = at;
        } else if (const Token* first = in.Peek();
                   first->type == Token::Type::Word && first->text.size() > 1 && first->text[0] == '+') {
            const std::string text = in.Word("time");
            // With the clock at 1500000, +250ms gives 1750000. Both summands are at most
            // kMaxTimeUs, so the sum cannot overflow before the check below.
            const int64_t after = mNow + ParseDuration(text.substr(1));
            if (after > kMaxTimeUs) throw LineError("time " + Shown(text) + " goes beyond the last time a scenario can have");
            mNow = after;
        }
        // A line without a time runs at the time of the line before it, or at 0 if none has set
        // one.
        command.timeUs = mNow;
        // The text as written, for the timeline: the line without its time and comment.
        const size_t begin = in.AtEnd() ? line.size() : in.Peek()->begin;
        const Token first = in.Take("command");
        // "setup begin" and "setup end" bound a setup block; "setup = Create(...)" names an observer.
        if (first.type == Token::Type::Word && first.text == "setup" && !in.PeekIs("=")) {
            if (timed) throw LineError("'setup' takes no time: a block runs no command of its own");
            const std::string what = in.Word("begin or end after 'setup'");
            // Leftovers are refused before the block is opened or closed, so a bad setup line does
            // not change whether later commands count as setup.
            in.End();
            if (what == "begin") {
                if (mSetupLine != 0)
                    throw LineError("a setup block is open already (line " + std::to_string(mSetupLine) +
                                    "); close it with 'setup end' first");
                mSetupLine = number;
            } else if (what == "end") {
                if (mSetupLine == 0) throw LineError("'setup end' without a 'setup begin' before it");
                mSetupLine = 0;
            } else {
                throw LineError("expected begin or end after 'setup', got '" + Shown(what) + "'");
            }
            return std::nullopt;
        }
        command.setup = mSetupLine != 0;

        ParseStatement(command, in, first, mHandles, mClientDir);
        // Cut from the raw line, so quotes and escapes stay as typed: +1s note "x" # hi gives note
        // "x".
        if (in.TakenEnd() > begin) command.text = line.substr(begin, in.TakenEnd() - begin);
        // Naming an observer again is accepted; the set then simply stays as it is.
        if (command.type == Command::Type::Create && !command.handle.empty()) mHandles.insert(command.handle);

        // Create into a null out constructs nothing, so only a named one can create the controller.
        const bool createsController =
                command.type == Command::Type::Controller ||
                (command.type == Command::Type::Create && !command.handle.empty() &&
                 (command.kind == 1 || command.kind == 2) && command.perfControl);
        // mControllerLine still describes earlier lines here. Each controller call counts as
        // creating the controller, even release, so a client or property line is refused after any
        // of them.
        if (command.type == Command::Type::Property && mControllerLine != 0)
            throw LineError("the client is chosen once, when the controller is created (line " +
                            std::to_string(mControllerLine) + "); set it before that line");
        // Keeps the first such line, which is the one the message above points to.
        if (createsController && mControllerLine == 0) mControllerLine = number;
        // Only client lines give a Property command a name, so a path written with property is not
        // listed even if it leads to a variant's file.
        if (command.type == Command::Type::Property && kVariants.count(command.name) != 0)
            mClientVariants.emplace_back(number, *command.property);
        return command;
    } catch (const LineError& error) {
        std::string message = error.what();
        if (message.size() > kMaxMessageBytes) message.resize(kMaxMessageBytes);
        // Only LineError ends up here; other exceptions, such as running out of memory, go on to
        // the caller. What earlier lines set up stays, so the next line is checked against it.
        mErrors.push_back({number, std::move(message)});
        return std::nullopt;
    }
}

void ScenarioParser::Finish() {
    if (mSetupLine != 0)
        mErrors.push_back({mSetupLine, "this setup block is never closed ('setup end' is missing)"});
    // Cleared so that a second call does not report the same block again.
    mSetupLine = 0;
}

Scenario ParseScenario(const std::string& file, const std::string& content, const std::string& clientDir) {
    Scenario scenario;
    scenario.file = file;
    ScenarioParser parser(clientDir);
    LineNumber number = 1;
    // A line end as the last character does not start another line, so "a\n" is one line and empty
    // content is none.
    for (size_t at = 0; at < content.size(); ++number) {
        // A last line without a line end gives npos, which min turns into the end of the content.
        const size_t end = std::min(content.find_first_of("\r\n", at), content.size());
        if (auto command = parser.ParseLine(content.substr(at, end - at), number))
            scenario.commands.push_back(std::move(*command));
        // In "a\r\nb" the first line ends at 1 and the next starts at 3. At the end of the content
        // compare sees an empty rest, so at moves one past the end and the loop stops.
        at = end + (content.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    // Must come before the errors are copied, or an unclosed setup block would be lost.
    parser.Finish();
    scenario.errors = parser.errors();
    scenario.clientVariants = parser.clientVariants();
    return scenario;
}

}  // namespace vel::replay
