#include "PartSeam.h"

#include <algorithm>

#include "ThreadtimeLine.h"

namespace vel::logcat {

std::string SeamKey(std::string_view line) {
    ThreadtimeLine parsed;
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
    if (mHeld.empty()) {
        const auto found = std::find(mTail.begin(), mTail.end(), key);
        if (found == mTail.end()) {
            mAtSeam = false;  // the logs do not overlap
            Pass(number, text);
            return;
        }
        mFrom = static_cast<size_t>(found - mTail.begin());
    } else if (mFrom + mHeld.size() >= mTail.size() || mTail[mFrom + mHeld.size()] != key) {
        Release();
        Pass(number, text);
        return;
    }
    mHeld.emplace_back(number, std::string(text));
    if (mFrom + mHeld.size() == mTail.size()) {
        // The earlier logs' last lines all came again: the overlap is over, and was read once.
        mDropped += mHeld.size();
        mHeld.clear();
        mAtSeam = false;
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
