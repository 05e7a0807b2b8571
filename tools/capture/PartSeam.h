// Where two logs of one capture meet (a bugreport's persisted log and its own system log, which
// the device wrote from the same buffer), the lines at the end of the first come again at the start
// of the second. This filter hands each such line on once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "LineScanner.h"

namespace vel::logcat {

// The most of the earlier logs' last lines kept to find the overlap: lines, and bytes of their keys.
constexpr size_t kSeamLinesMax = 65536;
constexpr size_t kSeamBytesMax = 8 * 1024 * 1024;
// Past this many places in the tail where the next log's first line stands (a log that repeats
// itself, such as one without times), its first lines are held up to the tail's length and
// compared with the tail all at once, in time linear in both.
constexpr size_t kSeamPlacesMax = 256;

// Two lines are the same line when their keys are equal: for a threadtime line its time (to the
// millisecond, the coarsest a capture writes), pid, tid, priority, tag and message, so that the
// same line with and without the uid column, the year or microseconds is one; else its text.
std::string SeamKey(std::string_view line);

// Whether a line is one of logcat's buffer dividers ("--------- beginning of main", "--------- switch
// to system"; colour escapes aside). A divider is no log line: a log dumped again writes it where
// that dump first reaches the buffer, so it takes no part in telling an overlap.
bool IsDivider(std::string_view line);

// The next consumer of the lines, told also where a later log begins a connection of its own.
class SeamConsumer : public LineConsumer {
  public:
    // A later log whose first line is a divider (a dump of its own: a restarted persisting, the
    // system log) begins a connection: the buffers it names begin afresh. `continuous`: its first
    // lines repeat the earlier logs' last ones, or nothing was read before it, so nothing between
    // them was lost; otherwise the log was reconnected before line `number`. Called before the
    // divider itself is handed on.
    virtual void OnConnection(uint64_t number, bool continuous) = 0;
};

class SeamFilter : public LineConsumer {
  public:
    explicit SeamFilter(SeamConsumer& next, size_t placesMax = kSeamPlacesMax) : mNext(next), mPlacesMax(placesMax) {}

    // The next log begins: its first lines (dividers aside) are held while they repeat the earlier
    // logs' last lines in order (past placesMax places to follow, up to the tail's length). The
    // longest such repeat that reaches the earlier logs' end is the overlap: once no longer one can
    // follow, its lines are dropped and the held lines after it, and every held divider, handed on.
    void StartPart();
    // The current log ended; held lines that repeated the earlier ones so far are dropped (a log
    // that lies inside the earlier ones adds nothing).
    void EndPart();
    // Whether another log follows the current one: only then are its last lines kept (a capture
    // of one log keeps nothing).
    void SetLaterPart(bool later) { mKeep = later; }

    void OnLine(uint64_t number, std::string_view text) override;
    bool WantsEveryLine() const override { return mNext.WantsEveryLine(); }

    // Lines dropped as repeats of earlier ones (dividers are never counted).
    uint64_t Dropped() const { return mDropped; }

  private:
    struct Held {
        uint64_t number;
        std::string text;
        bool divider;
    };

    void Pass(uint64_t number, std::string_view text, bool divider);
    // Ends the seam: the lines held before `overlapEnd` were the overlap.
    void Decide(size_t overlapEnd, bool continuous);
    // Ends a seam whose lines were held all at once: finds the overlap by comparing them with the
    // tail in one pass. At the log's end, held lines that lie whole inside the tail are the overlap.
    void DecideAtOnce(bool logEnded);

    SeamConsumer& mNext;
    size_t mPlacesMax;
    std::deque<std::string> mTail;  // keys of the last lines handed on, dividers left out
    size_t mTailBytes = 0;
    bool mKeep = false;
    bool mFirstOfPart = false;
    bool mAtSeam = false;
    bool mOpened = false;          // the log's first line is a divider
    uint64_t mOpenedAt = 0;
    std::vector<size_t> mStarts;   // where in mTail the held lines may begin, a longer overlap ahead
    std::vector<Held> mHeld;
    size_t mCompared = 0;          // held lines that are no divider
    size_t mOverlapEnd = 0;        // mHeld's size when the longest overlap so far was complete
    bool mAtOnce = false;          // holding the lines to compare them all at once
    std::vector<std::string> mHeldKeys;  // then: the keys of the held lines that are no divider
    size_t mHeldKeyBytes = 0;
    uint64_t mDropped = 0;
};

}  // namespace vel::logcat
