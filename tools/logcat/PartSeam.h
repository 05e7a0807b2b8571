// Where two logs of one capture meet (a bugreport's persisted log and its own system log, which
// the device wrote from the same buffer), the lines at the end of the first come again at the start
// of the second. This filter hands each such line on once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LineScanner.h"

namespace vel::logcat {

// The most of the earlier logs' last lines kept to find the overlap: lines, and bytes of their keys.
constexpr size_t kSeamLinesMax = 65536;
constexpr size_t kSeamBytesMax = 8 * 1024 * 1024;

// Two lines are the same line when their keys are equal: for a threadtime line its time (to the
// millisecond, the coarsest a capture writes), pid, tid, priority, tag and message, so that the
// same line with and without the uid column, the year or microseconds is one; else its text.
std::string SeamKey(std::string_view line);

class SeamFilter : public LineConsumer {
  public:
    explicit SeamFilter(LineConsumer& next) : mNext(next) {}

    // The next log begins: its first lines are held while they repeat the earlier logs' last
    // lines, and dropped once they have repeated them to their end; at the first line that does not
    // repeat them, the held lines are handed on after all.
    void StartPart();
    // The current log ended; held lines that repeated the earlier ones so far are dropped.
    void EndPart();
    // Whether another log follows the current one: only then are its last lines kept (a capture
    // of one log keeps nothing).
    void SetLaterPart(bool later) { mKeep = later; }

    void OnLine(uint64_t number, std::string_view text) override;
    bool WantsEveryLine() const override { return mNext.WantsEveryLine(); }

    // Lines dropped as repeats of earlier ones.
    uint64_t Dropped() const { return mDropped; }

  private:
    void Pass(uint64_t number, std::string_view text);
    void Release();

    LineConsumer& mNext;
    std::deque<std::string> mTail;  // keys of the last lines handed on
    size_t mTailBytes = 0;
    bool mKeep = false;
    bool mAtSeam = false;
    std::vector<size_t> mStarts;  // where in mTail the held lines may begin
    std::vector<std::pair<uint64_t, std::string>> mHeld;
    uint64_t mDropped = 0;
};

}  // namespace vel::logcat
