// Each record becomes one TracePacket, encoded straight into the batch with protozero (no message
// objects: a run has millions of records) and framed as field 1 of the Trace message. Packets are
// gathered into batches that are deflated into one compressed_packets packet each (log lines and
// command texts repeat, and shrink several times over); every batch is framed as it is written, so
// the file is a Trace however far it was written.

#include "ProtoTraceOutput.h"

#include <cmath>
#include <limits>
#include <vector>

#include <libdeflate.h>

#include <protozero/pbf_writer.hpp>

namespace vel::timeline {

namespace {

using protozero::pbf_writer;

// Field numbers of Perfetto's schema (tools/timeline/proto/perfetto_trace.proto).
namespace trace {
constexpr uint32_t kPacket = 1;
}
namespace packet {
constexpr uint32_t kFtraceEvents = 1, kClockSnapshot = 6, kTimestamp = 8, kSequenceId = 10, kTrackEvent = 11,
                   kSequenceFlags = 13, kAndroidLog = 39, kPowerRails = 40, kCompressedPackets = 50,
                   kDefaults = 59, kTrackDescriptor = 60, kFirstOnSequence = 87;
constexpr uint32_t kIncrementalStateCleared = 1, kNeedsIncrementalState = 2;
}  // namespace packet
namespace clocks {
constexpr uint32_t kClocks = 1, kPrimary = 2;
constexpr uint32_t kId = 1, kTimestamp = 2, kUnitNs = 4;
constexpr uint32_t kRealtime = 1, kBoottime = 6;
}  // namespace clocks
namespace defaults {
constexpr uint32_t kClockId = 58;
}
namespace descriptor {
constexpr uint32_t kUuid = 1, kName = 2, kProcess = 3, kParent = 5, kCounter = 8, kChildOrdering = 11, kRank = 12;
constexpr uint32_t kPid = 1, kProcessName = 6;
constexpr int32_t kExplicit = 3;
}  // namespace descriptor
namespace event {
constexpr uint32_t kAnnotations = 4, kType = 9, kTrack = 11, kCategories = 22, kName = 23, kCounterValue = 30,
                   kDoubleCounterValue = 44;
constexpr int32_t kSliceBegin = 1, kSliceEnd = 2, kInstant = 3, kCounter = 4;
}  // namespace event
namespace annotation {
constexpr uint32_t kBool = 2, kInt = 4, kDouble = 5, kString = 6, kNested = 8, kName = 10;
constexpr uint32_t kNestedType = 1, kArrayValues = 4, kNestedInt = 5;
constexpr int32_t kArray = 2;
}  // namespace annotation
namespace log {
constexpr uint32_t kEvents = 1;
constexpr uint32_t kPid = 2, kTid = 3, kTimestamp = 5, kTag = 6, kPrio = 7, kMessage = 8;
}  // namespace log
namespace ftrace {
constexpr uint32_t kCpu = 1, kEvent = 2;
constexpr uint32_t kTimestamp = 1, kPid = 2, kCpuFrequency = 11;
constexpr uint32_t kState = 1, kCpuId = 2;
}  // namespace ftrace
namespace rails {
constexpr uint32_t kDescriptor = 1, kEnergyData = 2;
constexpr uint32_t kIndex = 1, kRailName = 2;
constexpr uint32_t kTimestampMs = 2, kEnergy = 3;
}  // namespace rails

constexpr int64_t kNsPerUs = 1000;
// Perfetto wants a compressed batch under 512 KiB; deflate never grows text this repetitive past
// its input by more than a few bytes a block, so a 256 KiB batch stays well inside.
constexpr size_t kBatchBytes = 256 * 1024;
// Fast rather than smallest: the trace is written while the run plays, and level 1 already takes
// the repeated texts away (docs/benchmarks.md gives what a higher level costs and saves).
constexpr int kDeflateLevel = 1;

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// The latest time the trace's clocks hold in nanoseconds (Perfetto keeps them as int64): a time
// past it, which only a hostile input gives, is written there.
constexpr int64_t kLastUs = std::numeric_limits<int64_t>::max() / kNsPerUs - ProtoTraceOutput::kZeroUs;

// A time on the run's clock as the sequence clock holds it: from kZeroUs, never below 0.
uint64_t Ticks(TimeUs at) {
    if (at > kLastUs) at = kLastUs;
    const int64_t ticks = at + ProtoTraceOutput::kZeroUs;
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

// A log line's wall-clock time: the origin plus the run's time, never below 0 nor past int64.
uint64_t WallNs(int64_t originNs, TimeUs at) {
    if (at > kLastUs) at = kLastUs;
    if (at < -kLastUs) at = -kLastUs;
    const int64_t offset = at * kNsPerUs;
    if (offset > 0 && originNs > std::numeric_limits<int64_t>::max() - offset) return std::numeric_limits<int64_t>::max();
    if (offset < 0 && originNs < std::numeric_limits<int64_t>::min() - offset) return 0;
    const int64_t wall = originNs + offset;
    return wall < 0 ? 0 : static_cast<uint64_t>(wall);
}

void Annotate(pbf_writer& event, const TraceArgs& args) {
    for (const TraceArg& arg : args.Items()) {
        if (arg.type == TraceArg::Type::Null) continue;
        pbf_writer item(event, event::kAnnotations);
        item.add_string(annotation::kName, arg.key);
        switch (arg.type) {
            case TraceArg::Type::Int: item.add_int64(annotation::kInt, arg.integer); break;
            case TraceArg::Type::Num: item.add_double(annotation::kDouble, arg.number); break;
            case TraceArg::Type::Str: item.add_string(annotation::kString, arg.text); break;
            case TraceArg::Type::Bool: item.add_bool(annotation::kBool, arg.integer != 0); break;
            case TraceArg::Type::Ints: {
                pbf_writer array(item, annotation::kNested);
                array.add_enum(annotation::kNestedType, annotation::kArray);
                for (const int64_t value : arg.ints) {
                    pbf_writer element(array, annotation::kArrayValues);
                    element.add_int64(annotation::kNestedInt, value);
                }
                break;
            }
            case TraceArg::Type::Null: break;
        }
    }
}

// Perfetto's AndroidLogPriority: the log's own numbers, 0 for any other.
int32_t Priority(int priority) { return priority >= 0 && priority <= 7 ? priority : 0; }

}  // namespace

// The batch being gathered, the device samples not yet bundled, and the stream they go to.
struct ProtoTraceOutput::Encoder {
    explicit Encoder(std::ostream& out)
        : stream(out), trace(batch), compressor(libdeflate_alloc_compressor(kDeflateLevel)) {}

    // A packet of the sequence that needs its incremental state (the clock defaults).
    pbf_writer Packet() {
        pbf_writer written(trace, trace::kPacket);
        written.add_uint32(packet::kSequenceId, kSequence);
        written.add_uint32(packet::kSequenceFlags, packet::kNeedsIncrementalState);
        return written;
    }
    // After each packet: a full batch is written.
    void Done() {
        if (batch.size() >= kBatchBytes) Flush();
    }
    // Writes a Trace holding packets as they are, outside any batch.
    void WritePlain(const std::string& packets) {
        if (!stream.write(packets.data(), static_cast<std::streamsize>(packets.size()))) failed = true;
    }
    // Deflates the batch into one compressed_packets packet: a zlib stream, as Perfetto inflates it
    // (libdeflate writes the same format as zlib in about half the time).
    void Flush() {
        const size_t used = batch.size();
        if (used == 0) return;
        size_t size = 0;
        if (compressor) {
            deflated.resize(libdeflate_zlib_compress_bound(compressor.get(), used));
            size = libdeflate_zlib_compress(compressor.get(), batch.data(), used, deflated.data(), deflated.size());
        }
        if (size == 0) {
            failed = true;
        } else {
            plain.clear();
            pbf_writer outer(plain);
            {
                pbf_writer compressed(outer, trace::kPacket);
                compressed.add_bytes(packet::kCompressedPackets, deflated.data(), size);
            }
            WritePlain(plain);
        }
        batch.clear();
    }
    // The ftrace bundle of a CPU's gathered frequency events.
    void FlushFrequencies(uint32_t cpu) {
        std::string& events = frequencies[cpu];
        if (events.empty()) return;
        {
            pbf_writer written = Packet();
            pbf_writer bundle(written, packet::kFtraceEvents);
            bundle.add_uint32(ftrace::kCpu, cpu);
            batch.append(events);  // each one framed already as the bundle's field "event"
        }
        events.clear();
        frequencyCounts[cpu] = 0;
        Done();
    }
    // One power_rails packet of the gathered energy samples.
    void FlushEnergies() {
        if (energies.empty()) return;
        {
            pbf_writer written = Packet();
            pbf_writer rails(written, packet::kPowerRails);
            batch.append(energies);  // each one framed already as the field "energy_data"
        }
        energies.clear();
        energyCount = 0;
        Done();
    }

    std::ostream& stream;
    std::string batch;
    pbf_writer trace;
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;
    std::string deflated, plain;
    std::map<uint32_t, std::string> frequencies;  // cpu: its FtraceEvent fields not yet bundled
    std::map<uint32_t, size_t> frequencyCounts;
    std::string energies;                         // EnergyData fields not yet in a packet
    size_t energyCount = 0;
    bool failed = false;
};

ProtoTraceOutput::ProtoTraceOutput(std::ostream& out, std::optional<int64_t> originRealtimeNs)
    : mOut(out), mEncoder(std::make_unique<Encoder>(out)), mOriginRealtimeNs(originRealtimeNs.value_or(0)) {
    std::string first;
    pbf_writer outer(first);
    {
        pbf_writer written(outer, trace::kPacket);
        {
            pbf_writer snapshot(written, packet::kClockSnapshot);
            {
                pbf_writer run(snapshot, clocks::kClocks);
                run.add_uint32(clocks::kId, kRunClock);
                run.add_uint64(clocks::kTimestamp, static_cast<uint64_t>(kZeroUs));
                run.add_uint64(clocks::kUnitNs, kNsPerUs);
            }
            {
                pbf_writer boot(snapshot, clocks::kClocks);
                boot.add_uint32(clocks::kId, clocks::kBoottime);
                boot.add_uint64(clocks::kTimestamp, static_cast<uint64_t>(kZeroUs * kNsPerUs));
            }
            {
                pbf_writer wall(snapshot, clocks::kClocks);
                wall.add_uint32(clocks::kId, clocks::kRealtime);
                wall.add_uint64(clocks::kTimestamp, static_cast<uint64_t>(mOriginRealtimeNs < 0 ? 0 : mOriginRealtimeNs));
            }
            snapshot.add_enum(clocks::kPrimary, static_cast<int32_t>(clocks::kBoottime));
        }
        written.add_uint32(packet::kSequenceId, kSequence);
        written.add_uint32(packet::kSequenceFlags, packet::kIncrementalStateCleared);
        {
            pbf_writer packetDefaults(written, packet::kDefaults);
            packetDefaults.add_uint32(defaults::kClockId, kRunClock);
        }
        written.add_bool(packet::kFirstOnSequence, true);
    }
    mEncoder->WritePlain(first);
}

ProtoTraceOutput::~ProtoTraceOutput() = default;

bool ProtoTraceOutput::Failed() const { return mFlushFailed || (mEncoder && mEncoder->failed) || !mOut; }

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
    {
        pbf_writer written = mEncoder->Packet();
        pbf_writer track(written, packet::kTrackDescriptor);
        track.add_uint64(descriptor::kUuid, ProcessUuid(pid));
        {
            pbf_writer process(track, descriptor::kProcess);
            process.add_int32(descriptor::kPid, static_cast<int32_t>(pid));
            process.add_string(descriptor::kProcessName, name);
        }
        // Its tracks in the order of their ranks, as the JSON trace's sort indexes order them.
        track.add_enum(descriptor::kChildOrdering, descriptor::kExplicit);
    }
    mEncoder->Done();
}

void ProtoTraceOutput::Track(uint32_t pid, int tid, const std::string& name, int sortIndex) {
    const uint64_t process = ProcessUuid(pid);
    const uint64_t uuid = mNextUuid++;
    mTracks[{pid, tid}] = uuid;
    {
        pbf_writer written = mEncoder->Packet();
        pbf_writer track(written, packet::kTrackDescriptor);
        track.add_uint64(descriptor::kUuid, uuid);
        track.add_string(descriptor::kName, name);
        track.add_uint64(descriptor::kParent, process);
        track.add_int32(descriptor::kRank, sortIndex);
    }
    mEncoder->Done();
}

void ProtoTraceOutput::Slice(uint32_t pid, int tid, TimeUs start, TimeUs end, const std::string& name,
                             const char* category, const TraceArgs& args) {
    const uint64_t track = TrackUuid(pid, tid);
    {
        pbf_writer written = mEncoder->Packet();
        written.add_uint64(packet::kTimestamp, Ticks(start));
        pbf_writer opened(written, packet::kTrackEvent);
        opened.add_enum(event::kType, event::kSliceBegin);
        opened.add_uint64(event::kTrack, track);
        opened.add_string(event::kName, name);
        opened.add_string(event::kCategories, category);
        Annotate(opened, args);
    }
    {
        pbf_writer written = mEncoder->Packet();
        written.add_uint64(packet::kTimestamp, Ticks(end));
        pbf_writer closed(written, packet::kTrackEvent);
        closed.add_enum(event::kType, event::kSliceEnd);
        closed.add_uint64(event::kTrack, track);
    }
    mEncoder->Done();
}

void ProtoTraceOutput::Instant(uint32_t pid, int tid, TimeUs at, const std::string& name, const char* category,
                               const TraceArgs& args) {
    {
        pbf_writer written = mEncoder->Packet();
        written.add_uint64(packet::kTimestamp, Ticks(at));
        pbf_writer instant(written, packet::kTrackEvent);
        instant.add_enum(event::kType, event::kInstant);
        instant.add_uint64(event::kTrack, TrackUuid(pid, tid));
        instant.add_string(event::kName, name);
        instant.add_string(event::kCategories, category);
        Annotate(instant, args);
    }
    mEncoder->Done();
}

uint64_t ProtoTraceOutput::CounterUuid(uint32_t pid, const std::string& name) {
    const auto key = std::make_pair(pid, name);
    const auto it = mCounters.find(key);
    if (it != mCounters.end()) return it->second;
    const uint64_t uuid = mNextUuid++;
    mCounters.emplace(key, uuid);
    // Counters come before the tracks (whose ranks start at 0), in the order of their first sample.
    const int rank = -1000 + mCounterRanks[pid]++;
    {
        pbf_writer written = mEncoder->Packet();
        pbf_writer track(written, packet::kTrackDescriptor);
        track.add_uint64(descriptor::kUuid, uuid);
        track.add_string(descriptor::kName, name);
        track.add_uint64(descriptor::kParent, ProcessUuid(pid));
        track.add_message(descriptor::kCounter, "", 0);  // present, empty: a counter of no declared unit
        track.add_int32(descriptor::kRank, rank);
    }
    mEncoder->Done();
    return uuid;
}

void ProtoTraceOutput::Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series, double value,
                               CounterKind kind) {
    (void)series;  // a counter track holds one series: its name says what it counts
    const uint64_t track = CounterUuid(pid, name);
    {
        pbf_writer written = mEncoder->Packet();
        written.add_uint64(packet::kTimestamp, Ticks(at));
        pbf_writer counter(written, packet::kTrackEvent);
        counter.add_enum(event::kType, event::kCounter);
        counter.add_uint64(event::kTrack, track);
        // Ids, handles and counts are integers and encode shorter as such; rates and totals are not.
        if (kind == CounterKind::Whole && std::isfinite(value) && std::fabs(value) < 9.0e15)
            counter.add_int64(event::kCounterValue, static_cast<int64_t>(value));
        else
            counter.add_double(event::kDoubleCounterValue, value);
    }
    mEncoder->Done();
}

void ProtoTraceOutput::Device(const DeviceSample& sample) {
    const uint64_t bootNs = Ticks(sample.at) * static_cast<uint64_t>(kNsPerUs);
    if (sample.kind == DeviceSample::Kind::CpuFrequency) {
        {
            pbf_writer events(mEncoder->frequencies[sample.cpu]);
            pbf_writer written(events, ftrace::kEvent);
            written.add_uint64(ftrace::kTimestamp, bootNs);
            written.add_uint32(ftrace::kPid, 0);  // the kernel's own work writes it
            pbf_writer frequency(written, ftrace::kCpuFrequency);
            frequency.add_uint32(ftrace::kState, static_cast<uint32_t>(sample.value));
            frequency.add_uint32(ftrace::kCpuId, sample.cpu);
        }
        if (++mEncoder->frequencyCounts[sample.cpu] >= kDeviceBundle) mEncoder->FlushFrequencies(sample.cpu);
        return;
    }
    if (!sample.energy) return;  // a rail's power without its energy: nothing a device would write
    auto rail = mRails.find(sample.rail);
    if (rail == mRails.end()) {
        rail = mRails.emplace(sample.rail, static_cast<uint32_t>(mRails.size())).first;
        // Described in the packet of its first energy sample (Perfetto counts a packet of rails
        // without energy as an error).
        pbf_writer descriptors(mEncoder->energies);
        pbf_writer described(descriptors, rails::kDescriptor);
        described.add_uint32(rails::kIndex, rail->second);
        described.add_string(rails::kRailName, sample.rail);
    }
    {
        pbf_writer energies(mEncoder->energies);
        pbf_writer data(energies, rails::kEnergyData);
        data.add_uint32(rails::kIndex, rail->second);
        data.add_uint64(rails::kTimestampMs, bootNs / 1000000);
        data.add_uint64(rails::kEnergy, *sample.energy);
    }
    if (++mEncoder->energyCount >= kDeviceBundle) mEncoder->FlushEnergies();
}

void ProtoTraceOutput::LogLine(uint32_t pid, std::optional<uint32_t> tid, TimeUs at, int priority,
                               const std::string& tag, const std::string& text, uint32_t line) {
    (void)line;
    {
        pbf_writer written = mEncoder->Packet();
        written.add_uint64(packet::kTimestamp, Ticks(at));
        pbf_writer log(written, packet::kAndroidLog);
        pbf_writer event(log, log::kEvents);
        event.add_int32(log::kPid, static_cast<int32_t>(pid));
        if (tid) event.add_int32(log::kTid, static_cast<int32_t>(*tid));
        event.add_uint64(log::kTimestamp, WallNs(mOriginRealtimeNs, at));
        event.add_string(log::kTag, tag);
        event.add_enum(log::kPrio, Priority(priority));
        event.add_string(log::kMessage, text);
    }
    mEncoder->Done();
}

void ProtoTraceOutput::Finish(const TraceOptions& options) {
    (void)options;  // the file names its tool and source nowhere: Perfetto has no field for them
    if (mFinished) return;
    mFinished = true;
    std::vector<uint32_t> cpus;
    for (const auto& [cpu, events] : mEncoder->frequencies) cpus.push_back(cpu);
    for (const uint32_t cpu : cpus) mEncoder->FlushFrequencies(cpu);
    mEncoder->FlushEnergies();
    mEncoder->Flush();
    mFlushFailed = mEncoder->failed;
    mEncoder.reset();
    mOut.flush();
}

}  // namespace vel::timeline
