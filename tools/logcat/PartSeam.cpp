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
    // The log ended inside the overlap: every line held repeated an earlier one.
    if (!mHeld.empty() || mAtSeam) Decide(mHeld.size(), true);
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
    const std::string key = SeamKey(text);
    const size_t at = mCompared;  // where this line stands after each candidate start
    if (at == 0) {
        // Every place the line stands in the tail may be where the overlap begins (a line written
        // twice in one millisecond stands in two).
        mStarts.clear();
        for (size_t start = 0; start < mTail.size(); ++start)
            if (mTail[start] == key) mStarts.push_back(start);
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
