// Each record becomes one TracePacket, encoded by the protobuf library and framed as field 1 of the
// Trace message. Packets are gathered into batches that are deflated into one compressed_packets
// packet each (log lines and command texts repeat, and shrink several times over); every batch is
// framed as it is written, so the file is a Trace however far it was written.

#include "ProtoTraceOutput.h"

#include <cmath>
#include <cstring>

#include <zlib.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "perfetto_trace.pb.h"

namespace vel::timeline {

namespace pb = perfetto::protos;

namespace {

constexpr uint32_t kTracePacketTag = (1 << 3) | 2;  // Trace.packet, length-delimited
constexpr int64_t kNsPerUs = 1000;
// Perfetto wants a compressed batch under 512 KiB; deflate never grows text this repetitive past
// its input by more than a few bytes a block, so a 256 KiB batch stays well inside.
constexpr size_t kBatchBytes = 256 * 1024;
// Fast rather than smallest: the trace is written while the run plays, and level 1 already takes
// the repeated texts away.
constexpr int kDeflateLevel = 1;

uint64_t Micros(TimeUs at) { return at < 0 ? 0 : static_cast<uint64_t>(at); }

void Annotate(pb::TrackEvent& event, const TraceArgs& args) {
    for (const TraceArg& arg : args.Items()) {
        if (arg.type == TraceArg::Type::Null) continue;
        pb::DebugAnnotation& annotation = *event.add_debug_annotations();
        annotation.set_name(arg.key);
        switch (arg.type) {
            case TraceArg::Type::Int: annotation.set_int_value(arg.integer); break;
            case TraceArg::Type::Num: annotation.set_double_value(arg.number); break;
            case TraceArg::Type::Str: annotation.set_string_value(arg.text); break;
            case TraceArg::Type::Bool: annotation.set_bool_value(arg.integer != 0); break;
            case TraceArg::Type::Ints: {
                pb::DebugAnnotation::NestedValue& array = *annotation.mutable_nested_value();
                array.set_nested_type(pb::DebugAnnotation::NestedValue::ARRAY);
                for (const int64_t value : arg.ints) array.add_array_values()->set_int_value(value);
                break;
            }
            case TraceArg::Type::Null: break;
        }
    }
}

pb::AndroidLogPriority Priority(int priority) {
    return pb::AndroidLogPriority_IsValid(priority) ? static_cast<pb::AndroidLogPriority>(priority)
                                                    : pb::PRIO_UNSPECIFIED;
}

}  // namespace

// The stream the batches are framed into, the batch being gathered, and one packet reused so that a
// record allocates only what its strings need.
struct ProtoTraceOutput::Encoder {
    explicit Encoder(std::ostream& out) : raw(&out), coded(&raw) {}
    // A packet of the sequence, cleared; the caller fills it and calls Write.
    pb::TracePacket& Next() {
        packet.Clear();
        packet.set_trusted_packet_sequence_id(kSequence);
        packet.set_sequence_flags(pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE);
        return packet;
    }
    // Adds the packet to the batch, framed as in a Trace; a full batch is written.
    void Write() {
        using google::protobuf::io::CodedOutputStream;
        const size_t size = packet.ByteSizeLong();
        uint8_t frame[16];
        uint8_t* end = CodedOutputStream::WriteTagToArray(kTracePacketTag, frame);
        end = CodedOutputStream::WriteVarint64ToArray(size, end);
        batch.append(reinterpret_cast<const char*>(frame), static_cast<size_t>(end - frame));
        const size_t at = batch.size();
        batch.resize(at + size);
        packet.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&batch[at]));
        if (batch.size() >= kBatchBytes) Flush();
    }
    // Writes the packet as it is, outside any batch (the first one, so that its clocks show to a
    // reader that does not inflate).
    void WritePlain() {
        coded.WriteTag(kTracePacketTag);
        coded.WriteVarint64(packet.ByteSizeLong());
        packet.SerializeWithCachedSizes(&coded);
    }
    // Deflates the batch into one compressed_packets packet.
    void Flush() {
        const size_t used = batch.size();
        if (used == 0) return;
        uLongf size = compressBound(static_cast<uLong>(used));
        deflated.resize(size);
        if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(batch.data()),
                      static_cast<uLong>(used), kDeflateLevel) != Z_OK) {
            failed = true;
        } else {
            deflated.resize(size);
            packet.Clear();
            packet.set_compressed_packets(deflated);
            WritePlain();
        }
        batch.clear();
    }

    google::protobuf::io::OstreamOutputStream raw;
    google::protobuf::io::CodedOutputStream coded;
    std::string batch;
    std::string deflated;
    pb::TracePacket packet;
    bool failed = false;
};

ProtoTraceOutput::ProtoTraceOutput(std::ostream& out, std::optional<int64_t> originRealtimeNs)
    : mOut(out), mEncoder(std::make_unique<Encoder>(out)), mOriginRealtimeNs(originRealtimeNs.value_or(0)) {
    pb::TracePacket& first = mEncoder->Next();
    first.set_sequence_flags(pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED);
    first.set_first_packet_on_sequence(true);
    first.mutable_trace_packet_defaults()->set_timestamp_clock_id(kRunClock);
    pb::ClockSnapshot& clocks = *first.mutable_clock_snapshot();
    pb::ClockSnapshot::Clock& run = *clocks.add_clocks();
    run.set_clock_id(kRunClock);
    run.set_timestamp(0);
    run.set_unit_multiplier_ns(kNsPerUs);
    pb::ClockSnapshot::Clock& boot = *clocks.add_clocks();
    boot.set_clock_id(pb::BUILTIN_CLOCK_BOOTTIME);
    boot.set_timestamp(0);
    pb::ClockSnapshot::Clock& wall = *clocks.add_clocks();
    wall.set_clock_id(pb::BUILTIN_CLOCK_REALTIME);
    wall.set_timestamp(static_cast<uint64_t>(mOriginRealtimeNs < 0 ? 0 : mOriginRealtimeNs));
    clocks.set_primary_trace_clock(pb::BUILTIN_CLOCK_BOOTTIME);
    mEncoder->WritePlain();
}

ProtoTraceOutput::~ProtoTraceOutput() = default;

bool ProtoTraceOutput::Failed() const { return mFlushFailed || (mEncoder && mEncoder->coded.HadError()) || !mOut; }

uint64_t ProtoTraceOutput::ProcessUuid(uint32_t pid) {
    const auto it = mProcesses.find(pid);
    if (it != mProcesses.end()) return it->second;
    const uint64_t uuid = mNextUuid++;
    mProcesses.emplace(pid, uuid);
    return uuid;
}

uint64_t ProtoTraceOutput::TrackUuid(uint32_t pid, int tid) {
    const auto it = mTracks.find({pid, tid});
    return it != mTracks.end() ? it->second : 0;
}

void ProtoTraceOutput::Process(uint32_t pid, const std::string& name) {
    pb::TracePacket& packet = mEncoder->Next();
    pb::TrackDescriptor& track = *packet.mutable_track_descriptor();
    track.set_uuid(ProcessUuid(pid));
    track.mutable_process()->set_pid(static_cast<int32_t>(pid));
    track.mutable_process()->set_process_name(name);
    mEncoder->Write();
}

void ProtoTraceOutput::Track(uint32_t pid, int tid, const std::string& name, int sortIndex) {
    pb::TracePacket& packet = mEncoder->Next();
    pb::TrackDescriptor& track = *packet.mutable_track_descriptor();
    const uint64_t process = ProcessUuid(pid);
    const uint64_t uuid = mNextUuid++;
    mTracks[{pid, tid}] = uuid;
    track.set_uuid(uuid);
    track.set_parent_uuid(process);
    track.set_name(name);
    track.set_sibling_order_rank(sortIndex);
    mEncoder->Write();
}

void ProtoTraceOutput::Slice(uint32_t pid, int tid, TimeUs start, TimeUs end, const std::string& name,
                             const char* category, const TraceArgs& args) {
    const uint64_t track = TrackUuid(pid, tid);
    pb::TracePacket& begin = mEncoder->Next();
    begin.set_timestamp(Micros(start));
    pb::TrackEvent& opened = *begin.mutable_track_event();
    opened.set_type(pb::TrackEvent::TYPE_SLICE_BEGIN);
    opened.set_track_uuid(track);
    opened.set_name(name);
    opened.add_categories(category);
    Annotate(opened, args);
    mEncoder->Write();
    pb::TracePacket& finish = mEncoder->Next();
    finish.set_timestamp(Micros(end));
    pb::TrackEvent& closed = *finish.mutable_track_event();
    closed.set_type(pb::TrackEvent::TYPE_SLICE_END);
    closed.set_track_uuid(track);
    mEncoder->Write();
}

void ProtoTraceOutput::Instant(uint32_t pid, int tid, TimeUs at, const std::string& name, const char* category,
                               const TraceArgs& args) {
    pb::TracePacket& packet = mEncoder->Next();
    packet.set_timestamp(Micros(at));
    pb::TrackEvent& event = *packet.mutable_track_event();
    event.set_type(pb::TrackEvent::TYPE_INSTANT);
    event.set_track_uuid(TrackUuid(pid, tid));
    event.set_name(name);
    event.add_categories(category);
    Annotate(event, args);
    mEncoder->Write();
}

uint64_t ProtoTraceOutput::CounterUuid(uint32_t pid, const std::string& name) {
    const auto key = std::make_pair(pid, name);
    const auto it = mCounters.find(key);
    if (it != mCounters.end()) return it->second;
    const uint64_t uuid = mNextUuid++;
    mCounters.emplace(key, uuid);
    pb::TracePacket& packet = mEncoder->Next();
    pb::TrackDescriptor& track = *packet.mutable_track_descriptor();
    track.set_uuid(uuid);
    track.set_parent_uuid(ProcessUuid(pid));
    track.set_name(name);
    track.mutable_counter();
    mEncoder->Write();
    return uuid;
}

void ProtoTraceOutput::Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series, double value,
                               bool rate) {
    (void)series;  // a counter track holds one series: its name says what it counts
    if (std::isnan(value)) return;
    const uint64_t track = CounterUuid(pid, name);
    pb::TracePacket& packet = mEncoder->Next();
    packet.set_timestamp(Micros(at));
    pb::TrackEvent& event = *packet.mutable_track_event();
    event.set_type(pb::TrackEvent::TYPE_COUNTER);
    event.set_track_uuid(track);
    // Ids, handles and counts are integers and encode shorter as such; rates and totals are not.
    if (!rate && std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15)
        event.set_counter_value(static_cast<int64_t>(value));
    else
        event.set_double_counter_value(value);
    mEncoder->Write();
}

void ProtoTraceOutput::LogLine(uint32_t pid, std::optional<uint32_t> tid, TimeUs at, int priority,
                               const std::string& tag, const std::string& text, uint32_t line) {
    (void)line;
    pb::TracePacket& packet = mEncoder->Next();
    packet.set_timestamp(Micros(at));
    pb::AndroidLogPacket::LogEvent& event = *packet.mutable_android_log()->add_events();
    event.set_log_id(pb::LID_DEFAULT);
    event.set_pid(static_cast<int32_t>(pid));
    if (tid) event.set_tid(static_cast<int32_t>(*tid));
    event.set_timestamp(static_cast<uint64_t>(mOriginRealtimeNs) + Micros(at) * kNsPerUs);
    event.set_tag(tag);
    event.set_prio(Priority(priority));
    event.set_message(text);
    mEncoder->Write();
}

void ProtoTraceOutput::Finish(const TraceOptions& options) {
    (void)options;  // the file names its tool and source nowhere: Perfetto has no field for them
    if (mFinished) return;
    mFinished = true;
    mEncoder->Flush();
    // The coded stream hands its bytes to the raw one as it goes away, and that one to the stream.
    mFlushFailed = mEncoder->failed || mEncoder->coded.HadError();
    mEncoder.reset();
    mOut.flush();
}

}  // namespace vel::timeline
