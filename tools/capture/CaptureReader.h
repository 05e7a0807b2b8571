// Reads one capture from its first byte to its last and hands each line of the controller, parsed
// and recognised, to a consumer. Everything else is counted, never an error; a capture in which
// no line has a layout the reader knows is refused.
//
// The layout is told per capture from its lines (LogLine.h). Layouts without a time (brief,
// process, thread, tag) give lines in their order only: timeUs is 0 and timeText empty, and no
// origin is told. The tag layout has no pid: its lines are one process, pid 0. The thread
// layout has no tag: the controller's lines are told by their text alone.
//
// A message holding a newline is written by logcat as several lines with the same header; when a
// line under the tag is no message of the controller, the lines after it with its header are
// joined to it (with the newline) while that makes no message yet, up to kMaxJoinedLines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <memory>

#include "CaptureSource.h"
#include "DeviceCounters.h"
#include "LineScanner.h"
#include "Messages.h"
#include "LogLine.h"

namespace vel::logcat {

// What a Perfetto trace held besides the controller's lines (see PerfettoReader.h).
struct TraceCounts {
    uint64_t packets = 0;         // packets read, those of a compressed batch in its place
    uint64_t batches = 0;         // compressed_packets batches inflated
    uint64_t logEvents = 0;       // android_log events, of any tag
    uint64_t unknownPackets = 0;  // packets of a kind the reader does not use
    uint64_t reordered = 0;       // controller lines that came before a later-stamped one
    uint64_t bundlesWithoutCpu = 0;  // ftrace bundles dropped whole: no cpu (or past 1024), as Perfetto drops them
    uint64_t unplacedSamples = 0;    // CPU frequencies on a clock nothing in the trace relates to CLOCK_BOOTTIME
    uint64_t decodedWhole = 0;       // packets decoded whole: those not of log lines alone (the reader's long way)
};

// One recognised line of the controller.
struct LibraryLine {
    uint64_t number = 0;     // line in the capture, from 1 (the first of a message written on several)
    int64_t timeUs = 0;      // on the capture's clock (see CaptureClock); 0 when the layout has no time
    std::string_view timeText;
    int64_t pid = 0;
    int64_t tid = 0;
    std::string_view text;   // the message as written
    Message message;
};

// A Perfetto trace a bugreport zip carries, read beside its text (see ReadFrom).
struct TraceBeside {
    std::string entry;
    TraceCounts trace;
    uint64_t lines = 0;    // of the controller, in the trace
    uint64_t inText = 0;   // of them, also in the text (read once, from the text)
    // Its CLOCK_REALTIME less the text's clock, found from the lines in both (a device's time zone:
    // the text is in local time); none when no line is in both.
    std::optional<int64_t> offsetUs;
    bool asCapture = false;  // the text has no line of the controller: the trace's were read instead
    bool counters = false;   // its CPU frequencies or rails went into the hint effect
    std::string error;       // why it could not be read (the text was)
};

struct CaptureCounts {
    ScanCounts scan;
    uint64_t library = 0;       // recognised lines of the controller
    uint64_t unrecognised = 0;  // lines under the tag that are no message of this controller
    uint64_t outOfOrder = 0;    // lines whose time is before an earlier line's, within kReorderUs
    uint64_t joined = 0;        // messages read from more than one line
    uint64_t restarts = 0;      // new boots seen (the time went back; reconnections aside)
    uint64_t reconnections = 0; // reconnections seen (OnReconnect calls)
    uint64_t wideIds = 0;       // controller lines refused for a pid or tid no pid_t holds
    // The layout of the first line in a known one: without a pid (tag) every line is pid 0, one
    // process; without a time (brief, process, thread, tag) only the order of the lines is known.
    LogLayout layout = LogLayout::Unknown;
    CaptureFormat format = CaptureFormat::Text;
    CaptureEncoding encoding = CaptureEncoding::Utf8;
    std::string entry;          // the zip entry read
    uint64_t persistedLogs = 0; // persisted logs of a bugreport zip read before its own text
    uint64_t repeated = 0;      // lines where two logs meet that repeat the earlier one, read once
    std::string origin;         // the first timestamp as the capture wrote it
    // The year the capture was placed in when neither its first timed line nor a bugreport header
    // names one (CaptureClock::GuessedYear()); 0 when it names its year.
    int assumedYear = 0;
    int64_t originUs = 0;
    bool haveOrigin = false;
    bool perfetto = false;      // the capture is a Perfetto trace: line numbers are packet numbers
    TraceCounts trace;          // what a Perfetto trace held
    // CPU frequencies and rail energies where a Perfetto trace holds them; null otherwise.
    std::shared_ptr<DeviceCounters> device;
    std::vector<std::string> traceEntries;  // the Perfetto traces a bugreport zip carries
    std::vector<TraceBeside> tracesBeside;   // of them, those read beside its text
};

class LibraryLineConsumer {
  public:
    virtual ~LibraryLineConsumer() = default;
    // The first timestamp of the capture is known (called once, before the first OnLibraryLine;
    // never for a capture whose layout has no time).
    virtual void OnOrigin(const CaptureCounts& counts) { (void)counts; }
    virtual void OnLibraryLine(const LibraryLine& line) = 0;
    // A new boot began before line `number` (the clock went back by more than kReorderUs):
    // every process's controller instance ends there, and no time in force runs across it. `why`
    // says what showed it.
    virtual void OnRestart(uint64_t number, std::string_view why) {
        (void)number;
        (void)why;
    }
    // The log was reconnected at line `number`, whatever the time does there: a buffer's divider
    // came again in one connection, or a later log of a bugreport zip begins with a divider and
    // repeats none of the last lines before it. Lines may be lost there, or the device rebooted,
    // so nothing in force runs across it; by default it is taken as a new boot.
    virtual void OnReconnect(uint64_t number, std::string_view why) { OnRestart(number, why); }
    // A capture of several logs begins the next: a persisted log (its zip entry), or the capture's
    // own text (entry empty). Line numbers from here on are that log's.
    virtual void OnPart(const std::string& entry) { (void)entry; }
};

// Lines of a capture that logcat merges from several buffers may be this much out of time order;
// a time further back than this shows a new boot (or the clock set back).
constexpr int64_t kReorderUs = 2 * 1000 * 1000;
// The most lines one message split over lines is joined from.
constexpr int kMaxJoinedLines = 8;

// Why a capture with no line in a known layout is refused.
constexpr std::string_view kNoKnownLayout =
        "no line in a format vel_logcat reads (threadtime, long, time, brief, process, thread, tag with any "
        "modifiers); capture with adb logcat -v threadtime";

enum class ReadResult { Read, Unreadable };

// A bugreport zip's Perfetto traces are read after its text, one after another (not when one entry
// is asked for): each trace's lines of the controller that the text also holds (the same pid, tid
// and message at the same time, once the trace's wall clock is put on the text's local time by the
// lines in both) are read once, from the text, and its CPU frequencies and rails, on the text's
// clock, give the hint effect; its lines the text lacks are counted, not read (the text's lines
// have been handed on by then). A text with no line of the controller leaves its place to the first
// trace with some: their lines are read as the capture's, on the trace's clock, as with --entry.
// The most lines of the controller kept to find them again (some 40 MB at most; a bugreport's text
// holds thousands): a text or trace with more is compared on its first ones.
constexpr size_t kMaxLinesBeside = 1 << 18;

// Reads path ("-": standard input). Unreadable when it cannot be opened, a read fails, or no line
// is in a layout the reader knows (kNoKnownLayout; an empty capture too); error then says why
// (the lines read before a failing read have been handed on).
ReadResult ReadCapture(const std::string& path, LibraryLineConsumer& consumer, CaptureCounts& counts,
                       std::string& error, const CaptureOptions& options = {});

// The same from a source already open (a fuzzer's bytes, a test's text).
ReadResult ReadFrom(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts, std::string& error,
                    const ScanSizes& sizes = ScanSizes{});

}  // namespace vel::logcat
