// Packets are taken from the byte stream one at a time through the protobuf library's coded stream
// (a fresh one per packet, so that no limit of its own applies to the file's length) and decoded
// into the generated TracePacket; only what the capture needs is looked at.

#include "PerfettoReader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <queue>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <zlib.h>

#include "PerfettoCounters.h"
#include "perfetto_trace.pb.h"

namespace vel::logcat {

namespace pb = perfetto::protos;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

namespace {

constexpr uint32_t kPacketField = 1;  // Trace.packet
constexpr int kReadBlock = 1 << 20;
constexpr size_t kMinPacketPrefix = 4096;

// The field numbers tools/timeline/proto/perfetto_trace.proto gives TracePacket (the lite runtime
// keeps no descriptor to ask).
constexpr int kFtraceEventsField = 1;
constexpr int kClockSnapshotField = 6;
constexpr int kSysStatsField = 7;
constexpr int kAndroidLogField = 39;
constexpr int kPowerRailsField = 40;
constexpr int kCompressedPacketsField = 50;
constexpr int kPacketDefaultsField = 59;
constexpr int kLogEventsField = 1;  // AndroidLogPacket.events

// The fields of the project's schema subset: a field of one of these numbers but of another wire
// type than its own makes the packet corrupt.
bool IsPacketField(int field) {
    switch (field) {
        case 1: case 3: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 36: case 39: case 40:
        case 41: case 42: case 50: case 58: case 59: case 60: case 79: case 87:
            return true;
        default:
            return false;
    }
}

// The wire type Perfetto's public schema gives each TracePacket field (whatever this reader uses
// of it): varint for the numbers and flags, length-delimited for every message and bytes field;
// -1 for a number the schema does not give.
int PacketFieldWireType(int field) {
    switch (field) {
        case 3: case 8: case 10: case 13: case 41: case 42: case 58: case 79: case 87: case 98:
            return WireFormatLite::WIRETYPE_VARINT;  // uid, timestamp, sequence, flags, drops, clock, pid, first, machine
        default:
            break;
    }
    const bool data = (field >= 1 && field <= 12 && field != 3 && field != 8 && field != 10) ||
                      (field >= 33 && field <= 75 && field != 41 && field != 42 && field != 55 && field != 56 &&
                       field != 58 && field != 76) ||
                      field == 77 || field == 78 || (field >= 82 && field <= 84) || field == 86 ||
                      (field >= 89 && field <= 91) || field == 95 || (field >= 99 && field <= 103) || field == 107 ||
                      (field >= 109 && field <= 111) || field == 113 || field == 115 ||
                      (field >= 117 && field <= 120) || (field >= 122 && field <= 135) || field == 900;
    return data ? WireFormatLite::WIRETYPE_LENGTH_DELIMITED : -1;
}

// The capture's bytes as the protobuf library reads them.
class SourceStream : public google::protobuf::io::CopyingInputStream {
  public:
    explicit SourceStream(ByteSource& source) : mSource(source) {}
    int Read(void* buffer, int size) override {
        const ssize_t got = mSource.Read(static_cast<char*>(buffer), static_cast<size_t>(size));
        if (got < 0) {
            mFailed = true;
            return -1;
        }
        return static_cast<int>(got);
    }
    bool Failed() const { return mFailed; }

  private:
    ByteSource& mSource;
    bool mFailed = false;
};

// A line of the controller held until it is its turn in time order.
struct Held {
    uint64_t timestampNs = 0;
    uint64_t order = 0;    // position in the file, so that equal times keep the file's order
    uint64_t packet = 0;
    int64_t pid = 0;
    int64_t tid = 0;
    int priority = 0;
    std::string message;
};

struct Later {
    bool operator()(const Held& a, const Held& b) const {
        return a.timestampNs != b.timestampNs ? a.timestampNs > b.timestampNs : a.order > b.order;
    }
};

std::string FormatRealtime(uint64_t ns) {
    const time_t seconds = static_cast<time_t>(ns / 1000000000u);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06u UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>((ns / 1000u) % 1000000u));
    return text;
}

// Inflates a compressed_packets batch (zlib or gzip framing), refusing to grow past the bound.
bool Inflate(const std::string& in, std::string& out, std::string& why) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) {
        why = "cannot start inflating";
        return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    out.clear();
    char block[64 * 1024];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(block);
        z.avail_out = sizeof(block);
        status = inflate(&z, Z_NO_FLUSH);
        out.append(block, sizeof(block) - z.avail_out);
        if (out.size() > kMaxInflatedBatchBytes) {
            inflateEnd(&z);
            why = "a compressed batch inflates past " + std::to_string(kMaxInflatedBatchBytes >> 20) + " MiB";
            return false;
        }
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) {
        why = "a compressed batch is corrupt";
        return false;
    }
    return true;
}

// The controller's lines of a trace, held until it is their turn in time order (sequences write
// their buffers seconds apart), then recognised and handed on; the capture's origin is told
// before the first.
class TimeOrderedLines {
  public:
    TimeOrderedLines(LibraryLineConsumer& consumer, CaptureCounts& counts, TraceCounts& trace)
        : mConsumer(consumer), mCounts(counts), mTrace(trace) {}

    // Whether a log event of any tag came yet: the first gives the capture's first time.
    bool HaveEarliest() const { return mHaveEarliest; }

    // One log line of any tag: kept for its turn if it is the controller's.
    void LogEvent(const pb::AndroidLogPacket::LogEvent& event, uint64_t index) {
        if (!mHaveEarliest) {
            mEarliestNs = event.timestamp();  // the capture's first time, as a text capture's first line
            mHaveEarliest = true;
        }
        if (event.tag() != kLibraryTag) return;
        if (event.timestamp() < mLatestNs) ++mTrace.reordered;
        mLatestNs = std::max(mLatestNs, static_cast<uint64_t>(event.timestamp()));
        mHeld.push(Held{event.timestamp(), mOrder++, index, event.pid(), event.tid(), event.prio(), event.message()});
        // A line is handed on once a line a window later came, or too many wait: sequences write
        // their buffers seconds apart, not minutes.
        while (!mHeld.empty() && (mHeld.size() > kReorderWindow || mHeld.top().timestampNs + kReorderWindowNs < mLatestNs))
            Emit();
    }

    // Hands on every line still held, in time order.
    void Drain() {
        while (!mHeld.empty()) Emit();
    }

  private:
    void Emit() {
        const Held held = mHeld.top();
        mHeld.pop();
        if (!mCounts.haveOrigin) {
            const uint64_t origin = std::min(mEarliestNs, held.timestampNs);
            mCounts.haveOrigin = true;
            mCounts.originUs = static_cast<int64_t>(origin / 1000u);
            mCounts.origin = FormatRealtime(origin);
            mConsumer.OnOrigin(mCounts);
        }
        const std::optional<Message> message = Recognize(held.priority, held.message);
        if (!message) {
            ++mCounts.unrecognised;
            return;
        }
        LibraryLine line;
        line.number = held.packet;
        line.timeUs = static_cast<int64_t>(held.timestampNs / 1000u);
        line.pid = held.pid;
        line.tid = held.tid;
        line.text = held.message;
        line.message = *message;
        ++mCounts.library;
        mConsumer.OnLibraryLine(line);
    }

    LibraryLineConsumer& mConsumer;
    CaptureCounts& mCounts;
    TraceCounts& mTrace;
    std::priority_queue<Held, std::vector<Held>, Later> mHeld;
    uint64_t mOrder = 0;
    uint64_t mLatestNs = 0;
    uint64_t mEarliestNs = 0;
    bool mHaveEarliest = false;
};

// A trace's packets, one at a time (an inflated batch's in its place): its log lines go to the time
// order, its device counters to PerfettoCounters, and every other kind is counted.
class Reader {
  public:
    Reader(LibraryLineConsumer& consumer, CaptureCounts& counts, TraceCounts& trace)
        : mCounts(counts), mTrace(trace), mLines(consumer, counts, trace), mCounters(trace) {}

    // Reads the framed packets of one stream (the file, or an inflated batch). False with why on a
    // corrupt or cut stream.
    bool ReadPackets(google::protobuf::io::ZeroCopyInputStream& input, bool topLevel, std::string& why) {
        std::string bytes;
        while (true) {
            const void* data = nullptr;
            int size = 0;
            if (!input.Next(&data, &size)) return true;  // the end (or a read error, told by the caller)
            input.BackUp(size);
            CodedInputStream in(&input);
            const uint32_t tag = in.ReadTag();
            const uint64_t index = mIndex + 1;
            if (tag == 0) {
                why = Where(index) + "no trace packet field where one should start";
                return false;
            }
            if (WireFormatLite::GetTagFieldNumber(tag) != kPacketField ||
                WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                // A field of the Trace message that is no packet: skipped, as a newer writer may add one.
                if (!WireFormatLite::SkipField(&in, tag)) {
                    why = Where(index) + "cut or corrupt inside an unknown field";
                    return false;
                }
                ++mTrace.unknownPackets;
                continue;
            }
            uint64_t length = 0;
            if (!in.ReadVarint64(&length)) {
                why = Where(index) + "cut inside the packet's length";
                return false;
            }
            if (length > kMaxPacketBytes) {
                why = Where(index) + "claims " + std::to_string(length) + " bytes, more than a packet may hold (" +
                      std::to_string(kMaxPacketBytes >> 20) + " MiB)";
                return false;
            }
            if (!in.ReadString(&bytes, static_cast<int>(length))) {
                why = Where(index) + "cut: the trace ends inside it";
                return false;
            }
            ++mTrace.packets;
            ++mIndex;
            if (!Packet(bytes, index, topLevel, why)) return false;
        }
    }

    // Hands on every line still held, in time order.
    void Drain() { mLines.Drain(); }

    // The device's counters on the log's clock, into the counts.
    void AlignCounters() {
        if (auto device = mCounters.Align()) mCounts.device = std::move(device);
    }

  private:
    static std::string Where(uint64_t index) { return "packet " + std::to_string(index) + ": "; }

    // The decoder keeps a field of a known number but of another wire type among the unknown ones,
    // where it would be skipped unseen: such a packet is corrupt, not newer.
    static bool KnownFieldsFit(const std::string& unknown, uint64_t index, std::string& why) {
        google::protobuf::io::ArrayInputStream input(unknown.data(), static_cast<int>(unknown.size()));
        CodedInputStream in(&input);
        while (const uint32_t tag = in.ReadTag()) {
            const int field = WireFormatLite::GetTagFieldNumber(tag);
            if (IsPacketField(field)) {
                why = Where(index) + "field " + std::to_string(field) + " has wire type " +
                      std::to_string(WireFormatLite::GetTagWireType(tag)) + ", not that of its kind";
                return false;
            }
            if (!WireFormatLite::SkipField(&in, tag)) return true;
        }
        return true;
    }

    // Most of a device's log is not the controller's: in a packet of log lines only the events
    // holding the tag's bytes are decoded (the text reader likewise skips a line without it); the
    // others are only counted. False when the packet holds more than log lines, for the long way.
    bool ReadLogPacket(const std::string& bytes, uint64_t index) {
        google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
        CodedInputStream in(&input);
        int logBegin = -1, logEnd = -1;
        while (const uint32_t tag = in.ReadTag()) {
            const int field = WireFormatLite::GetTagFieldNumber(tag);
            if (field == kAndroidLogField && logBegin < 0 &&
                WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                uint32_t length = 0;
                if (!in.ReadVarint32(&length)) return false;
                logBegin = in.CurrentPosition();
                logEnd = logBegin + static_cast<int>(length);
                if (!in.Skip(static_cast<int>(length))) return false;
            } else if (field == kAndroidLogField || field == kFtraceEventsField || field == kClockSnapshotField ||
                       field == kSysStatsField || field == kPowerRailsField || field == kCompressedPacketsField ||
                       field == kPacketDefaultsField) {
                return false;  // data the reader keeps, or a second log: decoded whole
            } else if (const int wire = PacketFieldWireType(field);
                       wire >= 0 && wire != static_cast<int>(WireFormatLite::GetTagWireType(tag))) {
                return false;  // the long way tells the corrupt field
            } else {
                // What the tracing service adds to every packet (uid, pid, timestamp, sequence and its
                // flags, interned data) and fields of newer writers: nothing the log's lines need.
                if (!WireFormatLite::SkipField(&in, tag)) return false;
            }
        }
        if (logBegin < 0 || !in.ConsumedEntireMessage()) return false;

        google::protobuf::io::ArrayInputStream events(bytes.data() + logBegin, logEnd - logBegin);
        CodedInputStream log(&events);
        const char* base = bytes.data() + logBegin;
        const size_t size = static_cast<size_t>(logEnd - logBegin);
        auto nextHit = [&](size_t from) -> size_t {
            if (from >= size) return size;
            const void* hit = memmem(base + from, size - from, kLibraryTag.data(), kLibraryTag.size());
            return hit == nullptr ? size : static_cast<size_t>(static_cast<const char*>(hit) - base);
        };
        size_t hit = nextHit(0);
        while (const uint32_t tag = log.ReadTag()) {
            uint32_t length = 0;
            if (WireFormatLite::GetTagFieldNumber(tag) != kLogEventsField ||
                WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                if (!WireFormatLite::SkipField(&log, tag)) return false;
                continue;
            }
            if (!log.ReadVarint32(&length)) return false;
            const size_t begin = static_cast<size_t>(log.CurrentPosition());
            const size_t end = begin + length;
            if (end > size) return false;
            ++mTrace.logEvents;
            if (hit < end || !mLines.HaveEarliest()) {
                pb::AndroidLogPacket::LogEvent& event = mEvent;
                event.Clear();
                if (!event.ParseFromArray(base + begin, static_cast<int>(length))) return false;
                mLines.LogEvent(event, index);
                if (hit < end) hit = nextHit(end);
            }
            if (!log.Skip(static_cast<int>(length))) return false;
        }
        return log.ConsumedEntireMessage();
    }

    bool Packet(const std::string& bytes, uint64_t index, bool topLevel, std::string& why) {
        if (ReadLogPacket(bytes, index)) return true;
        ++mTrace.decodedWhole;
        mPacket.Clear();
        if (!mPacket.ParseFromString(bytes)) {
            why = Where(index) + "not a trace packet (a field of a wrong wire type, or nested too deep)";
            return false;
        }
        if (!mPacket.unknown_fields().empty() && !KnownFieldsFit(mPacket.unknown_fields(), index, why)) return false;
        if (mPacket.has_compressed_packets()) {
            if (!topLevel) {
                ++mTrace.unknownPackets;  // a batch inside a batch: no writer makes one
                return true;
            }
            ++mTrace.batches;
            std::string inflated;
            if (!Inflate(mPacket.compressed_packets(), inflated, why)) {
                why = Where(index) + why;
                return false;
            }
            // The batch's packets take its place in the count, as a reader that inflates sees them.
            --mIndex;
            --mTrace.packets;
            google::protobuf::io::ArrayInputStream inner(inflated.data(), static_cast<int>(inflated.size()));
            return ReadPackets(inner, false, why);
        }
        if (mPacket.has_clock_snapshot()) {
            mCounters.Snapshot(mPacket.clock_snapshot());
            return true;
        }
        if (mPacket.has_trace_packet_defaults() && mPacket.trace_packet_defaults().has_timestamp_clock_id())
            mCounters.SequenceClock(mPacket.trusted_packet_sequence_id(),
                                    mPacket.trace_packet_defaults().timestamp_clock_id());
        if (mPacket.has_ftrace_events()) {
            mCounters.Bundle(mPacket.ftrace_events(), mPacket.trusted_packet_sequence_id());
            return true;
        }
        if (mPacket.has_sys_stats()) {
            mCounters.Polled(mPacket);
            return true;
        }
        if (mPacket.has_power_rails()) {
            mCounters.Rails(mPacket.power_rails());
            return true;
        }
        if (!mPacket.has_android_log()) {
            ++mTrace.unknownPackets;
            return true;
        }
        for (const pb::AndroidLogPacket::LogEvent& event : mPacket.android_log().events()) {
            ++mTrace.logEvents;
            mLines.LogEvent(event, index);
        }
        return true;
    }

    CaptureCounts& mCounts;
    TraceCounts& mTrace;
    pb::TracePacket mPacket;
    pb::AndroidLogPacket::LogEvent mEvent;
    TimeOrderedLines mLines;
    PerfettoCounters mCounters;
    uint64_t mIndex = 0;  // packets so far, a batch counted as the packets it holds
};

}  // namespace

size_t PerfettoHeadWanted(std::string_view head) {
    if (head.empty()) return 1;
    google::protobuf::io::ArrayInputStream input(head.data(), static_cast<int>(head.size()));
    CodedInputStream in(&input);
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return head.size() + 1;  // the tag is not whole yet, or no field: one more byte tells
    if (WireFormatLite::GetTagFieldNumber(tag) != kPacketField ||
        WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED)
        return head.size();
    uint64_t length = 0;
    if (!in.ReadVarint64(&length)) return head.size() + 1;  // the length is not whole yet
    return static_cast<size_t>(in.CurrentPosition()) + static_cast<size_t>(std::min<uint64_t>(length, kMinPacketPrefix));
}

bool LooksLikePerfettoTrace(std::string_view head) {
    google::protobuf::io::ArrayInputStream input(head.data(), static_cast<int>(head.size()));
    CodedInputStream in(&input);
    const uint32_t tag = in.ReadTag();
    uint32_t length = 0;
    if (WireFormatLite::GetTagFieldNumber(tag) != kPacketField ||
        WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED || !in.ReadVarint32(&length) ||
        length == 0)
        return false;
    // The first packet need not fit in the head: what of it does is decoded, and must hold a field
    // the reader knows. A text capture's first bytes (a newline, then text) decode, if at all, as
    // unknown fields only.
    const int take = std::min(static_cast<int>(length), static_cast<int>(head.size()) - in.CurrentPosition());
    std::string bytes;
    if (take <= 0 || !in.ReadString(&bytes, take)) return false;
    if (bytes.size() == length) {
        pb::TracePacket packet;
        return packet.ParseFromString(bytes) && packet.ByteSizeLong() > packet.unknown_fields().size();
    }
    // Only the packet's start is here: a first packet longer than a read block, or a trace cut
    // inside its first packet. The fields up to the cut must each be a TracePacket field of its own
    // wire type; two of them (the second may be cut), or one whole field of a packet's data, tell a
    // trace (a text's bytes read as fields soon give a number or a wire type no packet has). A start
    // of a block or more needs only its first field right: a packet's data that long has room for
    // nothing else.
    google::protobuf::io::ArrayInputStream prefix(bytes.data(), static_cast<int>(bytes.size()));
    CodedInputStream first(&prefix);
    int whole = 0;
    bool data = false;
    int fields = 0;
    while (first.CurrentPosition() < static_cast<int>(bytes.size())) {
        const uint32_t inner = first.ReadTag();
        if (inner == 0) break;  // cut inside the tag
        const int wire = static_cast<int>(WireFormatLite::GetTagWireType(inner));
        if (PacketFieldWireType(WireFormatLite::GetTagFieldNumber(inner)) != wire) return false;
        ++fields;
        if (wire == WireFormatLite::WIRETYPE_VARINT) {
            uint64_t value = 0;
            if (!first.ReadVarint64(&value)) break;
            ++whole;
            continue;
        }
        uint32_t size = 0;
        if (!first.ReadVarint32(&size) || !first.Skip(static_cast<int>(size))) break;
        ++whole;
        data = true;
    }
    if (bytes.size() >= kMinPacketPrefix) return fields > 0;
    return fields >= 2 || (whole == 1 && data);
}

ReadResult ReadPerfettoTrace(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts,
                             TraceCounts& trace, std::string& error) {
    SourceStream stream(source);
    google::protobuf::io::CopyingInputStreamAdaptor input(&stream, kReadBlock);
    Reader reader(consumer, counts, trace);
    std::string why;
    const bool whole = reader.ReadPackets(input, true, why);
    reader.Drain();  // what was read before a fault is handed on, as from a cut gzip
    reader.AlignCounters();
    if (stream.Failed()) {
        error = "read failed after packet " + std::to_string(trace.packets) + ": " + source.Error();
        return ReadResult::Unreadable;
    }
    if (!whole) {
        error = why;
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

}  // namespace vel::logcat
