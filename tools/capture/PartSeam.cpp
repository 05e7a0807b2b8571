#include "PartSeam.h"

#include <algorithm>
#include <utility>

#include "LogLine.h"

namespace vel::logcat {

namespace {

constexpr std::string_view kDividerStart = "--------- ";

}  // namespace

std::string SeamKey(std::string_view line) {
    LogLine parsed;
    if (!ParseThreadtime(line, parsed)) return "t" + std::string(line);
    std::string key = "p";
    if (parsed.calendar) {
        for (const int field : {parsed.month, parsed.day, parsed.hour, parsed.minute})
            key += std::to_string(field) + ":";
    }
    key += std::to_string(parsed.seconds) + "." + std::to_string(parsed.micros / 1000) + " " +
           std::to_string(parsed.pid) + " " + std::to_string(parsed.tid) + " " + parsed.priority + " ";
    key += parsed.tag;
    key += ": ";
    key += parsed.message;
    return key;
}

bool IsDivider(std::string_view line) {
    return WithoutColor(line).substr(0, kDividerStart.size()) == kDividerStart;
}

void SeamFilter::StartPart() {
    EndPart();
    mAtSeam = !mTail.empty();
    mFirstOfPart = true;
}

void SeamFilter::EndPart() {
    if (mAtOnce) {
        DecideAtOnce(true);
    } else if (!mHeld.empty() || mAtSeam) {
        // The log ended inside the overlap: every line held repeated an earlier one.
        Decide(mHeld.size(), true);
    }
    mFirstOfPart = false;
}

void SeamFilter::OnLine(uint64_t number, std::string_view text) {
    const bool divider = IsDivider(text);
    if (mFirstOfPart) {
        mFirstOfPart = false;
        mOpened = divider;
        mOpenedAt = number;
        // Nothing read before: the new connection follows nothing that could be lost.
        if (mOpened && !mAtSeam) mNext.OnConnection(number, true);
    }
    if (!mAtSeam) {
        if (!mKeep && !mTail.empty()) {
            std::deque<std::string>().swap(mTail);  // the last seam is behind: nothing more to compare
            mTailBytes = 0;
        }
        Pass(number, text, divider);
        return;
    }
    if (divider) {
        mHeld.push_back({number, std::string(text), true});
        return;
    }
    std::string key = SeamKey(text);
    if (mAtOnce) {
        mHeld.push_back({number, std::string(text), false});
        ++mCompared;
        mHeldKeyBytes += key.size();
        mHeldKeys.push_back(std::move(key));
        // No overlap is longer than the tail, in lines or in bytes.
        if (mCompared >= mTail.size() || mHeldKeyBytes > mTailBytes) DecideAtOnce(false);
        return;
    }
    const size_t at = mCompared;  // where this line stands after each candidate start
    if (at == 0) {
        // Every place the line stands in the tail may be where the overlap begins (a line written
        // twice in one millisecond stands in two).
        mStarts.clear();
        for (size_t start = 0; start < mTail.size(); ++start)
            if (mTail[start] == key) mStarts.push_back(start);
        if (mStarts.size() > mPlacesMax) {
            // Following each place would cost the tail's length per line: hold and compare at once.
            mStarts.clear();
            mAtOnce = true;
            OnLine(number, text);
            return;
        }
    } else {
        mStarts.erase(std::remove_if(mStarts.begin(), mStarts.end(),
                                     [&](size_t start) { return mTail[start + at] != key; }),
                      mStarts.end());
    }
    if (mStarts.empty()) {
        // No longer overlap: the longest found (if any) was it, and this line is read after all.
        Decide(mOverlapEnd, mOverlapEnd > 0);
        Pass(number, text, false);
        return;
    }
    mHeld.push_back({number, std::string(text), false});
    ++mCompared;
    // At most one start ends the held lines at the tail's end: an overlap, longer than any before.
    const auto complete = std::find(mStarts.begin(), mStarts.end(), mTail.size() - mCompared);
    if (complete != mStarts.end()) {
        mOverlapEnd = mHeld.size();
        mStarts.erase(complete);
    }
    if (mStarts.empty()) Decide(mOverlapEnd, true);
}

void SeamFilter::DecideAtOnce(bool logEnded) {
    // The Z-function of the held keys, a separator, then the tail: at each place of the tail, how
    // many of the held keys it repeats from their first. Each key is compared O(1) times.
    const size_t held = mHeldKeys.size(), tail = mTail.size(), size = held + 1 + tail;
    auto key = [&](size_t i) -> const std::string* {
        return i < held ? &mHeldKeys[i] : i == held ? nullptr : &mTail[i - held - 1];
    };
    auto same = [&](size_t a, size_t b) {
        const std::string* x = key(a);
        const std::string* y = key(b);
        return x != nullptr && y != nullptr && *x == *y;
    };
    std::vector<size_t> z(size, 0);
    for (size_t i = 1, left = 0, right = 0; i < size; ++i) {
        if (i < right) z[i] = std::min(right - i, z[i - left]);
        while (i + z[i] < size && same(z[i], i + z[i])) ++z[i];
        if (i + z[i] > right) {
            left = i;
            right = i + z[i];
        }
    }
    size_t overlap = 0;
    bool inside = false;
    for (size_t place = 0; place < tail; ++place) {
        const size_t repeats = z[held + 1 + place];
        if (logEnded && held > 0 && repeats >= held) inside = true;
        // The earliest place whose repeat reaches the tail's end is the longest overlap.
        if (overlap == 0 && repeats > 0 && repeats == tail - place) overlap = repeats;
    }
    if (inside) overlap = held;
    // Where the overlap ends among the held lines, dividers included.
    size_t end = 0;
    for (size_t compared = 0; compared < overlap; ++end) compared += mHeld[end].divider ? 0 : 1;
    mAtOnce = false;
    mHeldKeys.clear();
    mHeldKeyBytes = 0;
    Decide(end, overlap > 0 || (logEnded && held == 0));
}

void SeamFilter::Decide(size_t overlapEnd, bool continuous) {
    mAtSeam = false;
    if (mOpened) mNext.OnConnection(mOpenedAt, continuous);
    mOpened = false;
    std::vector<Held> held;
    held.swap(mHeld);
    for (size_t i = 0; i < held.size(); ++i) {
        if (i < overlapEnd && !held[i].divider) {
            ++mDropped;
            continue;
        }
        Pass(held[i].number, held[i].text, held[i].divider);
    }
    mStarts.clear();
    mCompared = 0;
    mOverlapEnd = 0;
}

void SeamFilter::Pass(uint64_t number, std::string_view text, bool divider) {
    if (mKeep && !divider) {
        std::string key = SeamKey(text);
        mTailBytes += key.size();
        mTail.push_back(std::move(key));
        while (mTail.size() > kSeamLinesMax || mTailBytes > kSeamBytesMax) {
            mTailBytes -= mTail.front().size();
            mTail.pop_front();
        }
    }
    mNext.OnLine(number, text);
}

}  // namespace vel::logcat
