// Recognition walks the library's own format strings (its rules, which the replay uses too) against
// the text; a conversion matches only what printf writes for it.

#include "Messages.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

namespace vel::logcat {

namespace {

// Turns a log text back into the message it was printed from, and answers lookups of a message's
// format and debug class. A compile-time table pairs each id with one format and takes priority
// and class from that format's rule; a static assertion holds the table to the rule list.
// Recognize goes through the table in order, tries just the entries of the given priority, and
// lets a Matcher walk format and text side by side, writing the values it reads into a Message.
// The lookups by id go through an index built on first use.
struct Entry {
    MessageId id;
    int priority;
    int debugClass;
    const char* format;
};

// The format, priority and class of each are the controller's own, from its rules.
constexpr Entry Of(MessageId id, const char* format) {
    const message::Rule rule = message::RuleOf(format);
    return {id, rule.priority, static_cast<int>(rule.debugClass), format};
}

constexpr Entry kMessages[] = {
        Of(MessageId::PerfHintInit, message::kInit),
        Of(MessageId::ControlEnabled, message::kBound),
        Of(MessageId::PathMissing, message::kNoPath),
        Of(MessageId::OpenFailed, message::kOpenFailed),
        Of(MessageId::NoLockAcq, message::kNoLockAcq),
        Of(MessageId::NoLockRel, message::kNoLockRel),
        Of(MessageId::NoHint, message::kNoHint),
        Of(MessageId::AllocFailed, message::kAllocationFailed),
        Of(MessageId::LockAlreadyHeld, message::kLockHeld),
        Of(MessageId::LockAcquireFailed, message::kLockFailed),
        Of(MessageId::LockInvalidKind, message::kLockInvalidKind),
        Of(MessageId::LockTaken, message::kLockTaken),
        Of(MessageId::BoostRefused, message::kBoostRefused),
        Of(MessageId::BoostTaken, message::kBoostTaken),
        Of(MessageId::HintBlocked, message::kHintUnbound),
        Of(MessageId::HintFailed, message::kHintFailed),
        Of(MessageId::HintSet, message::kHintApplied),
        Of(MessageId::LastAcquireFailed, message::kFailedHandleCleared),
        Of(MessageId::ReleaseFailed, message::kReleaseFailed),
        Of(MessageId::Released, message::kReleased),
        Of(MessageId::EndHintAnswered, message::kEndHintAnswered),
        Of(MessageId::Enrolling, message::kEnrolling),
        Of(MessageId::AlreadyRemoved, message::kAlreadyRemoved),
        Of(MessageId::SessionNotFound, message::kNoSessionEntry),
        Of(MessageId::RateUpdated, message::kRateUpdated),
};

// Each rule recognised once: every entry's format is a rule's, no two entries share one, and there
// are as many entries as rules.
constexpr bool EachRuleOnce() {
    // Equal sizes are what turn "no two entries alike" into "no rule left out", so a rule added
    // without an entry here stops the build.
    if (std::size(kMessages) != std::size(message::kEvery)) return false;
    for (size_t i = 0; i < std::size(kMessages); ++i) {
        if (kMessages[i].priority == 0) return false;
        for (size_t j = 0; j < i; ++j)
            if (message::SameText(kMessages[j].format, kMessages[i].format)) return false;
    }
    return true;
}
static_assert(EachRuleOnce(), "each of the controller's messages is recognised once, by its own rule");

// By id, looked up once: the check asks for a message's class at every step it explores.
const Entry* EntryOf(MessageId id) {
    // RateUpdated has to stay the last enumerator: an id placed after it would fall outside the
    // index, and filling the index would write past its end.
    constexpr size_t kIds = static_cast<size_t>(MessageId::RateUpdated) + 1;
    static const std::array<const Entry*, kIds> byId = [] {
        // The braces null every slot, so an id without an entry reads as nullptr, which the
        // callers turn into 0 or an empty format.
        std::array<const Entry*, kIds> table{};
        for (const Entry& entry : kMessages) table[static_cast<size_t>(entry.id)] = &entry;
        return table;
    }();
    const size_t index = static_cast<size_t>(id);
    return index < kIds ? byId[index] : nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

// Matches text against format; fills the values of the conversions in order.
class Matcher {
  public:
    Matcher(std::string_view format, std::string_view text, Message& out) : mFormat(format), mText(text), mOut(out) {}

    // f and t advance together through format and text. The conversion readers take t by reference
    // and move it past what they read; values already stored stay in mOut even when a later part
    // fails.
    bool Run() {
        size_t f = 0, t = 0;
        while (f < mFormat.size()) {
            if (mFormat[f] != '%') {
                if (t >= mText.size() || mText[t] != mFormat[f]) return false;
                ++f;
                ++t;
                continue;
            }
            const std::string_view spec = mFormat.substr(f);
            if (spec.rfind("%#X", 0) == 0) {
                f += 3;
                if (!Hex(t)) return false;
            } else if (spec.rfind("%d", 0) == 0 || spec.rfind("%u", 0) == 0) {
                f += 2;
                if (!Integer(t, spec[1] == 'd')) return false;
            } else if (spec.rfind("%f", 0) == 0) {
                f += 2;
                if (!Float(t)) return false;
            } else if (spec.rfind("%s", 0) == 0) {
                f += 2;
                if (!String(f, t)) return false;
            } else {
                return false;
            }
        }
        // The text must be used up too, so a line with anything after the format's end is refused.
        return t == mText.size();
    }

  private:
    bool Integer(size_t& t, bool sign) {
        const size_t from = t;
        if (sign && t < mText.size() && mText[t] == '-') ++t;
        const size_t digits = t;
        // The controller prints 32-bit values: at most ten digits, and within range.
        while (t < mText.size() && IsDigit(mText[t]) && t - digits < 11) ++t;
        // The loop above takes an eleventh digit just so that it can be refused here; with ten at
        // most, strtoll cannot overflow. A lone minus sign has no digits and fails as well.
        if (t == digits || t - digits > 10) return false;
        const long long value = std::strtoll(std::string(mText.substr(from, t - from)).c_str(), nullptr, 10);
        // For %u, 4294967295 passes and 4294967296 does not; for %d the upper limit is 2147483647.
        if (sign ? value < INT32_MIN || value > INT32_MAX : value > static_cast<long long>(UINT32_MAX)) return false;
        mOut.number = value;
        return true;
    }

    // %#X: "0" for zero, else "0X" and upper-case digits.
    bool Hex(size_t& t) {
        if (mText.substr(t, 2) == "0X") {
            const size_t digits = t + 2;
            size_t end = digits;
            while (end < mText.size() && IsUpperHex(mText[end]) && end - digits < 8) ++end;
            if (end == digits) return false;
            mOut.number = std::strtoll(std::string(mText.substr(digits, end - digits)).c_str(), nullptr, 16);
            t = end;
            return true;
        }
        // A bare zero takes one character. Whatever follows it is left for the format's next
        // literal to accept or refuse.
        if (t < mText.size() && mText[t] == '0') {
            mOut.number = 0;
            ++t;
            return true;
        }
        return false;
    }

    // %f: [-]digits.dddddd, or nan, -nan, inf, -inf.
    bool Float(size_t& t) {
        const size_t from = t;
        if (t < mText.size() && mText[t] == '-') ++t;
        for (const char* word : {"nan", "inf"}) {
            if (mText.substr(t, 3) == word) {
                t += 3;
                // The slice starts at from, so a minus sign before the word reaches strtod too.
                mOut.fps = std::strtod(std::string(mText.substr(from, t - from)).c_str(), nullptr);
                return true;
            }
        }
        const size_t digits = t;
        while (t < mText.size() && IsDigit(mText[t]) && t - digits < 60) ++t;
        if (t == digits || t >= mText.size() || mText[t] != '.') return false;
        ++t;
        // Exactly six decimals, as plain %f prints: "59.940000" gives 59.94, while "59.94" is
        // refused.
        for (int i = 0; i < 6; ++i, ++t)
            if (t >= mText.size() || !IsDigit(mText[t])) return false;
        mOut.fps = std::strtod(std::string(mText.substr(from, t - from)).c_str(), nullptr);
        return true;
    }

    // %s: up to the literal that follows it; when that literal ends the format, the text's end.
    bool String(size_t f, size_t& t) {
        // f already stands past the %s, so the literal runs from there to the next conversion.
        // With "Perf Lock %s(%#X) %s." and the text "Perf Lock cpu(0X1F) acquired.", the first
        // string ends at "(" and gives "cpu"; the second is followed by "." alone and gives
        // "acquired".
        const size_t next = mFormat.find('%', f);
        const std::string_view literal = mFormat.substr(f, next == std::string_view::npos ? next : next - f);
        size_t end;
        if (next == std::string_view::npos) {
            // The length test comes first: it keeps the subtraction from wrapping and the closing
            // literal from overlapping text already matched.
            if (mText.size() < t + literal.size() || mText.substr(mText.size() - literal.size()) != literal)
                return false;
            end = mText.size() - literal.size();
        } else {
            // The first occurrence of the literal ends the string, with no second try further on
            // if the rest then fails to match.
            end = literal.empty() ? mText.size() : mText.find(literal, t);
            if (end == std::string_view::npos) return false;
        }
        (mStrings++ == 0 ? mOut.text1 : mOut.text2) = mText.substr(t, end - t);
        t = end;
        return true;
    }

    std::string_view mFormat;
    std::string_view mText;
    Message& mOut;
    // Counts the strings read so far and is not reset, so a Matcher serves one Run.
    int mStrings = 0;
};

}  // namespace

int DebugClassOf(MessageId id) {
    const Entry* entry = EntryOf(id);
    return entry != nullptr ? entry->debugClass : 0;
}

const char* FormatOf(MessageId id) {
    const Entry* entry = EntryOf(id);
    return entry != nullptr ? entry->format : "";
}

std::optional<Message> Recognize(int priority, std::string_view text) {
    for (const Entry& entry : kMessages) {
        if (entry.priority != priority) continue;
        // A fresh Message for each entry keeps values from a failed attempt out of the result. Its
        // text1 and text2 are views into the caller's text, which must outlive them.
        Message message;
        message.id = entry.id;
        message.priority = priority;
        if (Matcher(entry.format, text, message).Run()) return message;
    }
    return std::nullopt;
}

}  // namespace vel::logcat
