#include "PartSeam.h"

#include <algorithm>

#include "LogLine.h"

namespace vel::logcat {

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

void SeamFilter::StartPart() {
    EndPart();
    mAtSeam = !mTail.empty();
}

void SeamFilter::EndPart() {
    // Every held line repeated an earlier one: the log ended inside the overlap.
    mDropped += mHeld.size();
    mHeld.clear();
    mAtSeam = false;
}

void SeamFilter::OnLine(uint64_t number, std::string_view text) {
    if (!mAtSeam) {
        if (!mKeep && !mTail.empty()) {
            std::deque<std::string>().swap(mTail);  // the last seam is behind: nothing more to compare
            mTailBytes = 0;
        }
        Pass(number, text);
        return;
    }
    const std::string key = SeamKey(text);
    const size_t at = mHeld.size();  // where this line stands after each candidate start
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
        Release();  // the logs do not overlap: what was held is read after all
        Pass(number, text);
        return;
    }
    mHeld.emplace_back(number, std::string(text));
    for (const size_t start : mStarts) {
        if (start + mHeld.size() != mTail.size()) continue;
        // The earlier logs' last lines all came again: the overlap is over, and was read once.
        mDropped += mHeld.size();
        mHeld.clear();
        mAtSeam = false;
        return;
    }
}

void SeamFilter::Release() {
    mAtSeam = false;
    std::vector<std::pair<uint64_t, std::string>> held;
    held.swap(mHeld);
    for (auto& [number, text] : held) Pass(number, text);
}

void SeamFilter::Pass(uint64_t number, std::string_view text) {
    if (mKeep) {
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
