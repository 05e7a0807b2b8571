// Perfetto traces as a capture: traces made here with the schema's own classes, whole and broken.
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "HintEffect.h"
#include "PerfettoReader.h"
#include "StringSource.h"
#include "perfetto_trace.pb.h"

namespace vel::logcat {
namespace {

namespace pb = perfetto::protos;

struct Line {
    uint64_t number;
    int64_t timeUs;
    int64_t pid;
    std::string text;
    bool operator==(const Line& o) const {
        return number == o.number && timeUs == o.timeUs && pid == o.pid && text == o.text;
    }
};

class Collect : public LibraryLineConsumer {
  public:
    void OnOrigin(const CaptureCounts& counts) override { originUs = counts.originUs; }
    void OnLibraryLine(const LibraryLine& line) override {
        lines.push_back({line.number, line.timeUs, line.pid, std::string(line.text)});
    }
    std::vector<Line> lines;
    int64_t originUs = -1;
};

// A trace, built packet by packet and framed as Trace.packet fields.
class TraceBuilder {
  public:
    TraceBuilder& Log(uint32_t sequence, int pid, uint64_t ns, const std::string& tag, const std::string& text,
                      pb::AndroidLogPriority prio = pb::PRIO_DEBUG) {
        pb::TracePacket packet;
        packet.set_trusted_packet_sequence_id(sequence);
        auto* event = packet.mutable_android_log()->add_events();
        event->set_pid(pid);
        event->set_tid(pid + 1);
        event->set_timestamp(ns);
        event->set_tag(tag);
        event->set_prio(prio);
        event->set_message(text);
        return Add(packet);
    }
    TraceBuilder& Add(const pb::TracePacket& packet) { return Raw(Frame(packet.SerializeAsString())); }
    TraceBuilder& Raw(const std::string& bytes) {
        mBytes += bytes;
        return *this;
    }
    // The packets added since `from` become one deflated batch.
    TraceBuilder& Compress(size_t from) {
        const std::string inner = mBytes.substr(from);
        mBytes.resize(from);
        pb::TracePacket batch;
        batch.set_compressed_packets(Deflate(inner));
        return Add(batch);
    }
    size_t Size() const { return mBytes.size(); }
    const std::string& Bytes() const { return mBytes; }

    static std::string Frame(const std::string& packet) {
        std::string out(1, '\x0a');
        uint64_t length = packet.size();
        do {
            uint8_t byte = length & 0x7f;
            length >>= 7;
            if (length != 0) byte |= 0x80;
            out += static_cast<char>(byte);
        } while (length != 0);
        return out + packet;
    }
    static std::string Deflate(const std::string& in) {
        uLongf size = compressBound(static_cast<uLong>(in.size()));
        std::string out(size, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), 6);
        out.resize(size);
        return out;
    }

  private:
    std::string mBytes;
};

constexpr const char* kTag = "VelPerfCtrl";
constexpr uint64_t kSecond = 1000000000;
constexpr uint64_t kBase = 1766620800 * kSecond;  // 2025-12-25 00:00:00 UTC

ReadResult Read(const std::string& bytes, Collect& collect, TraceCounts& trace, std::string& error,
                size_t piece = 4096, CaptureCounts* capture = nullptr) {
    StringSource source(bytes, piece);
    CaptureCounts counts;
    const ReadResult result = ReadPerfettoTrace(source, collect, counts, trace, error);
    if (capture != nullptr) *capture = counts;
    return result;
}

TEST(PerfettoReaderTest, ReadsTheControllersLogLinesInTimeOrderAcrossSequences) {
    TraceBuilder trace;
    trace.Log(1, 100, kBase + 2 * kSecond, kTag, "Perf Hint Init")             // packet 1
            .Log(2, 200, kBase + 1 * kSecond, "OtherTag", "not ours")          // 2
            .Log(2, 100, kBase + 1 * kSecond, kTag, "Perf Control is enabled")  // 3: earlier, other sequence
            .Log(1, 100, kBase + 3 * kSecond, kTag, "PerfController: Enrolling session - 7 for perfController analysis")
            .Log(1, 100, kBase + 4 * kSecond, kTag, "a message of another version")  // 5 and 6: ours, not known
            .Log(2, 100, kBase + 4 * kSecond, kTag, "Perf Lock is released");
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        Collect collect;
        TraceCounts counts;
        CaptureCounts capture;
        std::string error;
        ASSERT_EQ(Read(trace.Bytes(), collect, counts, error, piece, &capture), ReadResult::Read) << error;
        EXPECT_EQ(capture.unrecognised, 2u);
        const std::vector<Line> expected = {
                {3, static_cast<int64_t>((kBase + kSecond) / 1000), 100, "Perf Control is enabled"},
                {1, static_cast<int64_t>((kBase + 2 * kSecond) / 1000), 100, "Perf Hint Init"},
                {4, static_cast<int64_t>((kBase + 3 * kSecond) / 1000), 100,
                 "PerfController: Enrolling session - 7 for perfController analysis"},
        };
        EXPECT_EQ(collect.lines, expected);
        EXPECT_EQ(collect.originUs, static_cast<int64_t>((kBase + kSecond) / 1000));
        EXPECT_EQ(counts.packets, 6u);
        EXPECT_EQ(counts.logEvents, 6u);
        EXPECT_EQ(counts.reordered, 1u);
    }
}

TEST(PerfettoReaderTest, ReadsCompressedBatchesAndSkipsWhatItDoesNotUse) {
    TraceBuilder trace;
    pb::TracePacket clocks;
    clocks.mutable_clock_snapshot()->add_clocks()->set_clock_id(6);
    trace.Add(clocks);  // packet 1: no log, a clock it keeps
    const size_t from = trace.Size();
    trace.Log(1, 5, kBase, kTag, "Perf Hint Init").Log(1, 5, kBase + 1, kTag, "Perf Control is enabled");
    trace.Compress(from);  // packets 2 and 3
    // Packet 4: a field the schema does not know (a newer writer's), then a Trace field that is no packet.
    trace.Raw(TraceBuilder::Frame(std::string("\xa2\x06\x03" "abc", 6)));
    trace.Raw(std::string("\x10\x05", 2));
    trace.Log(1, 5, kBase + 2, kTag, "Perf Hint Init");  // packet 5
    Collect collect;
    TraceCounts counts;
    std::string error;
    ASSERT_EQ(Read(trace.Bytes(), collect, counts, error), ReadResult::Read) << error;
    ASSERT_EQ(collect.lines.size(), 3u);
    EXPECT_EQ(collect.lines[0].number, 2u);  // the batch's packets count in its place
    EXPECT_EQ(collect.lines[1].number, 3u);
    EXPECT_EQ(collect.lines[2].number, 5u);
    EXPECT_EQ(counts.packets, 5u);
    EXPECT_EQ(counts.batches, 1u);
    EXPECT_EQ(counts.unknownPackets, 2u);  // the unknown packet, the Trace field that is no packet
}

TEST(PerfettoReaderTest, RefusesBrokenTracesWithWhereAndKeepsWhatCameBefore) {
    const std::string good = TraceBuilder().Log(1, 5, kBase, kTag, "Perf Hint Init").Bytes();
    const std::string second = TraceBuilder().Log(1, 5, kBase + 1, kTag, "Perf Control is enabled").Bytes();
    std::string nested;  // unknown groups nested far deeper than any message
    for (int i = 0; i < 5000; ++i) nested += '\x0b';  // start group, field 1
    std::string zeros(kMaxInflatedBatchBytes + 1024, '\0');
    pb::TracePacket bomb;
    bomb.set_compressed_packets(TraceBuilder::Deflate(zeros));
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
        size_t linesBefore;
    };
    const Case cases[] = {
            {"a trace cut inside its second packet", good + second.substr(0, second.size() - 3),
             "packet 2: cut: the trace ends inside it", 1},
            {"a trace cut inside a packet's length", good + std::string("\x0a\xff", 2),
             "packet 2: cut inside the packet's length", 1},
            {"a packet claiming 1 GiB", good + std::string("\x0a\x80\x80\x80\x80\x04", 6),
             "packet 2: claims 1073741824 bytes, more than a packet may hold (64 MiB)", 1},
            {"bytes that are no field", good + std::string("\x00\x00", 2),
             "packet 2: no trace packet field where one should start", 1},
            {"deeply nested unknown groups", good + TraceBuilder::Frame(nested),
             "packet 2: not a trace packet (a field of a wrong wire type, or nested too deep)", 1},
            {"a batch that inflates past the bound", good + TraceBuilder::Frame(bomb.SerializeAsString()),
             "packet 2: a compressed batch inflates past 64 MiB", 1},
            {"a known field of a wrong wire type (android_log as a number)",
             good + TraceBuilder::Frame(std::string("\xb8\x02\x05", 3)),
             "packet 2: field 39 has wire type 0, not that of its kind", 1},
            {"a batch that is no deflate stream", good + TraceBuilder().Add([] {
                 pb::TracePacket p;
                 p.set_compressed_packets("not deflated");
                 return p;
             }()).Bytes(),
             "packet 2: a compressed batch is corrupt", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collect collect;
        TraceCounts counts;
        std::string error;
        EXPECT_EQ(Read(c.bytes, collect, counts, error), ReadResult::Unreadable);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(collect.lines.size(), c.linesBefore);
    }
}

TEST(PerfettoReaderTest, TellsATraceFromTextByItsFirstBytes) {
    const std::string trace = TraceBuilder().Log(1, 5, kBase, kTag, "Perf Hint Init").Bytes();
    const std::string longFirst = TraceBuilder().Log(1, 5, kBase, kTag, std::string(8192, 'x')).Bytes();
    // A first packet of ftrace events (the packet's field 1) longer than any head the reader takes.
    pb::TracePacket bundle;
    bundle.mutable_ftrace_events()->set_cpu(0);
    for (int i = 0; i < 8000; ++i) {
        auto* event = bundle.mutable_ftrace_events()->add_event();
        event->set_timestamp(101 * kSecond + i);
        event->mutable_cpu_frequency()->set_cpu_id(0);
        event->mutable_cpu_frequency()->set_state(900000);
    }
    const std::string ftraceFirst = TraceBuilder().Add(bundle).Bytes();
    struct Case {
        const char* name;
        std::string head;
        bool trace;
    };
    const Case cases[] = {
            {"a trace", trace, true},
            {"the first block of a trace whose first packet is longer", longFirst.substr(0, 5000), true},
            {"a trace cut inside its first packet", trace.substr(0, trace.size() - 4), true},
            {"the first block of a trace whose first packet is a long bundle of ftrace events",
             ftraceFirst.substr(0, 5000), true},
            {"one field of a packet, then the cut", trace.substr(0, 4), false},
            {"threadtime text", "12-22 21:40:00.000  1834  1834 D VelPerfCtrl: Perf Hint Init\n", false},
            {"text after a blank line", "\n--------- beginning of main\n12-22 21:40:00.000  1 1 D T: x\n", false},
            {"a blank line, then a short line", "\n\n\n", false},
            {"nothing", "", false},
            {"a gzip header", "\x1f\x8b\x08\x00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LooksLikePerfettoTrace(c.head), c.trace);
    }
}

}  // namespace
}  // namespace vel::logcat

namespace vel::logcat {
namespace {

// A source hands out its first bytes in pieces as small as it likes (a pipe, a decoder's first
// block): the format is still told from enough of them, and a text is not held up for more.
TEST(PerfettoReaderTest, ATraceIsToldHoweverShortTheFirstReadsAre) {
    // A first packet longer than the reader's first look (as a device's log packets are).
    pb::TracePacket first;
    for (int i = 0; i < 200; ++i) {
        auto* event = first.mutable_android_log()->add_events();
        event->set_timestamp(kBase + static_cast<uint64_t>(i));
        event->set_tag("OtherTag");
        event->set_message(std::string(400, 'x'));
    }
    TraceBuilder trace;
    trace.Add(first).Log(1, 5, kBase + 1000, kTag, "Perf Hint Init");
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        StringSource source(trace.Bytes(), piece);
        Collect collect;
        CaptureCounts counts;
        std::string error;
        ASSERT_EQ(ReadFrom(source, collect, counts, error), ReadResult::Read) << error;
        EXPECT_TRUE(counts.perfetto);
        ASSERT_EQ(collect.lines.size(), 1u);
        EXPECT_EQ(collect.lines[0].text, "Perf Hint Init");
    }
    struct Case {
        const char* name;
        std::string head;
        size_t wanted;
    };
    const std::string packet = TraceBuilder::Frame(std::string(10000, 'x'));
    const Case cases[] = {
            {"a threadtime line: no more", "12-22 21:40:00.000  1834", 24},
            {"nothing yet: a byte", "", 1},
            {"a packet's tag alone: its length", "\x0a", 2},
            {"a tag and part of a long length", "\x0a\x90", 3},
            {"a long packet: its first 4 KiB", packet.substr(0, 10), 3 + 4096},
            {"a short packet: all of it", TraceBuilder::Frame("ab"), 4},
            {"a length-delimited field that is no packet: no more", "\x12\x40", 2},
            {"the packet's field number with another wire type: no more", "\x08\x40", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PerfettoHeadWanted(c.head), c.wanted);
    }
}

// A rail's power between two of its samples: the energy it took over the time between them, at
// the first sample's time on the log's clock, with the rail's energy there; a sample that does not
// go forward (in time or energy: a counter reset) gives no power. A rail's last sample closes it
// with the power before it and its own energy, so that a trace can keep every energy read.
TEST(HintEffectTest, GivesARailsPowerBetweenTwoSamples) {
    class Powers : public timeline::EventSink {
      public:
        void OnEvent(const timeline::Event& event) override {
            if (event.detail == "uW")
                seen.push_back(event.text + " " + std::to_string(event.at) + " " + std::to_string(event.value) + " " +
                               (event.handle ? std::to_string(*event.handle) : "-"));
        }
        void Finish(timeline::TimeUs) override {}
        std::vector<std::string> seen;
    };
    DeviceCounters counters;
    counters.aligned = true;
    counters.rails = {{0, "big"}};
    // rail, time (us), energy (uJ)
    const std::vector<std::tuple<uint32_t, int64_t, uint64_t>> samples = {
        {0, 11000000, 1000},   {1, 11000000, 50},       // rail 1 has no name
        {0, 13000000, 5000},                            // 4000 uJ over 2 s: 2000 uW
        {1, 11500000, 550},                             // 500 uJ over 0.5 s: 1000 uW
        {0, 13000000, 6000},                            // no time between: no power
        {0, 14000000, 2000},                            // the counter went back: none
        {0, 14000250, 2001},                            // 1 uJ over 250 us: 4000 uW
    };
    for (const auto& [rail, at, uj] : samples) counters.energies.push_back({at, rail, uj});
    Powers powers;
    EmitDeviceCounters(counters, 10000000, powers);
    EXPECT_EQ(powers.seen, (std::vector<std::string>{"big power 1000000 2000 1000", "rail 1 power 1000000 1000 50",
                                                     "rail 1 power 1500000 1000 550", "big power 4000000 4000 2000",
                                                     "big power 4000250 4000 2001"}));
    counters.aligned = false;  // no snapshot put the counters on the log's clock
    Powers none;
    EmitDeviceCounters(counters, 10000000, none);
    EXPECT_TRUE(none.seen.empty());
}

// Process 7's hint 0x1502, in force from begin to end.
void OneInterval(HintIntervals& hints, timeline::TimeUs begin, timeline::TimeUs end) {
    timeline::Event event;
    event.type = timeline::EventType::InForce;
    event.source = timeline::Holder::Hint;
    event.process = 7;
    event.value = 0x1502;
    event.at = begin;
    hints.OnEvent(event);
    hints.Finish(end);
}

// A rail's energy in and out of a hint needs two samples of it, and two are enough.
TEST(HintEffectTest, TellsARailsEnergyFromTwoSamples) {
    HintIntervals hints;
    OneInterval(hints, 1000000, 3000000);
    DeviceCounters counters;
    counters.aligned = true;
    counters.clockSnapshots = 1;
    counters.rails = {{0, "big"}, {1, "little"}};
    counters.energies = {{0, 0, 0}, {0, 1, 100}, {4000000, 0, 4000}};  // (us, rail, uJ): "little" once
    std::ostringstream out;
    PrintHintEffects(hints, counters, 0, out);
    EXPECT_NE(out.str().find("\n    big: 2.000 mJ in force, mean 1.000 mW (outside 1.000 mW)\n"), std::string::npos)
            << out.str();
    EXPECT_EQ(out.str().find("little"), std::string::npos) << out.str();
}

// A rail's name is the trace's text: printed in what each hint did, a line end or a control byte
// in it is escaped, so that a trace can write no line of its own into the summary.
TEST(HintEffectTest, PrintsARailsNameEscaped) {
    DeviceCounters counters;
    counters.aligned = true;
    counters.rails = {{0, "VDD\x1b[2J\nforged: 0 mJ"}};
    for (const auto& [at, uj] : std::vector<std::pair<int64_t, uint64_t>>{{0, 0}, {1000000, 1000}, {2000000, 3000}})
        counters.energies.push_back({at, 0, uj});
    HintIntervals hints;
    OneInterval(hints, 500000, 1500000);
    std::ostringstream out;
    PrintHintEffects(hints, counters, 0, out);
    EXPECT_NE(out.str().find("    VDD\\x1b[2J\\x0aforged: 0 mJ: "), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("\nforged"), std::string::npos) << out.str();
}

// The hints' intervals are kept only while a device trace is read: a text capture has no counters
// to set them against, and keeping one per hint would grow with the capture.
TEST(HintEffectTest, KeepsIntervalsOnlyWhileAskedToAndClosesEachOnce) {
    HintIntervals hints;
    auto inForce = [&hints](timeline::TimeUs at, int64_t hint) {
        timeline::Event event;
        event.type = timeline::EventType::InForce;
        event.source = timeline::Holder::Hint;
        event.process = 7;
        event.at = at;
        event.value = hint;
        hints.OnEvent(event);
    };
    hints.SetKeeping(false);
    inForce(100, 0x1502);
    inForce(200, -1);
    EXPECT_TRUE(hints.Intervals().empty());
    hints.SetKeeping(true);
    auto ends = [&hints](timeline::TimeUs at, timeline::EventType type) {
        timeline::Event event;
        event.type = type;
        event.process = 7;
        event.at = at;
        hints.OnEvent(event);
    };
    inForce(300, 0x1505);
    inForce(450, 0x1502);
    // A controller created again, or the process's end, ends the hint in force there.
    ends(470, timeline::EventType::ControllerCreated);
    inForce(480, 0x1505);
    ends(490, timeline::EventType::ProcessEnded);
    inForce(495, 0x1502);
    hints.Finish(500);
    const std::vector<std::pair<timeline::TimeUs, timeline::TimeUs>> uhd = {{300, 450}, {480, 490}},
                                                                      low = {{450, 470}, {495, 500}};
    ASSERT_EQ(hints.Intervals().size(), 2u);
    for (const auto& [key, expected] : {std::pair{std::pair<uint32_t, int64_t>{7, 0x1505}, uhd},
                                        std::pair{std::pair<uint32_t, int64_t>{7, 0x1502}, low}}) {
        std::vector<std::pair<timeline::TimeUs, timeline::TimeUs>> got;
        for (const auto& interval : hints.Intervals().at(key)) got.emplace_back(interval.begin, interval.end);
        EXPECT_EQ(got, expected) << std::hex << key.second;
    }
}

// What a CPU's frequency steps make of one interval in force, [1000, 2000) us, and of the same
// length of time before it: the time-weighted mean over the part with a known frequency, the peak
// of the steps that last some time in it, the first rise (on any CPU) and whether it changed at all.
TEST(HintEffectTest, MeasuresAnIntervalByTheFrequencyStepsThatLastInIt) {
    struct Row {
        const char* name;
        std::vector<FrequencySample> samples;  // (us, cpu, kHz)
        double mean;
        timeline::TimeUs known;
        uint32_t peak;
        std::optional<double> before;
        std::optional<timeline::TimeUs> latency;
        bool changed;
    };
    const Row rows[] = {
        {"a step that lasts no time is no peak", {{0, 0, 500}, {1500, 0, 3000}, {1500, 0, 800}},
         650, 1000, 800, 500, 500, true},
        {"a step begun at the interval's end is not in it", {{0, 0, 500}, {2000, 0, 3000}},
         500, 1000, 500, 500, std::nullopt, false},
        {"a frequency first known inside the interval", {{1500, 0, 1000}}, 1000, 500, 1000, std::nullopt,
         std::nullopt, false},
        {"a fall is no rise, the rise after it is", {{0, 0, 2000}, {1200, 0, 1000}, {1700, 0, 1500}},
         1350, 1000, 2000, 2000, 700, true},
        {"a step to the same frequency is no change", {{0, 0, 500}, {500, 0, 800}, {1000, 0, 800}, {1500, 0, 800}},
         800, 1000, 800, 650, std::nullopt, false},
        {"the first rise of any CPU", {{0, 0, 500}, {0, 1, 500}, {1300, 1, 700}, {1800, 0, 900}},
         580, 1000, 900, 500, 300, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceCounters counters;
        counters.aligned = true;
        counters.frequencies = row.samples;
        const DeviceTimeline device(counters, 0);
        const HintEffect effect = device.Measure({{1000, 2000}});
        ASSERT_FALSE(effect.cpus.empty());
        const CpuEffect& cpu = effect.cpus.front();
        EXPECT_EQ(cpu.cpu, 0u);
        EXPECT_DOUBLE_EQ(cpu.MeanKhz().value_or(-1), row.mean);
        EXPECT_EQ(cpu.us, row.known);
        EXPECT_EQ(cpu.peak, row.peak);
        EXPECT_EQ(cpu.MeanBeforeKhz(), row.before);
        EXPECT_EQ(effect.latencies, row.latency ? std::vector<timeline::TimeUs>{*row.latency}
                                                : std::vector<timeline::TimeUs>{});
        EXPECT_EQ(effect.frequencyChanged, row.changed);
        EXPECT_EQ(effect.inForce, 1000);
    }
}

// What each hint did, as the summary prints it: two processes' hints, one seeing the frequency
// rise and a rail's energy over part of its time in force (between two samples, the energy read
// off the line between them), the other no change at all and no rail sample around it.
TEST(HintEffectTest, PrintsWhatEachHintDidWithItsLatencyAndTheRailsShareOfIt) {
    HintIntervals hints;
    auto inForce = [&hints](uint32_t pid, timeline::TimeUs at, int64_t hint) {
        timeline::Event event;
        event.type = timeline::EventType::InForce;
        event.source = timeline::Holder::Hint;
        event.process = pid;
        event.at = at;
        event.value = hint;
        hints.OnEvent(event);
    };
    inForce(8, 100000, 0x1505);
    inForce(8, 400000, -1);
    inForce(7, 500000, 0x1502);
    inForce(7, 1000000, -1);
    inForce(7, 2000000, 0x1502);
    hints.Finish(2500000);
    DeviceCounters counters;
    counters.aligned = true;
    counters.clockSnapshots = 1;
    counters.frequencies = {{0, 0, 500}, {2200000, 0, 900}};
    counters.rails = {{3, "big"}};
    counters.energies = {{1000000, 3, 1000}, {3000000, 3, 5000}};  // 2 mW from 1 s to 3 s
    std::ostringstream out;
    PrintHintEffects(hints, counters, 0, out);
    EXPECT_EQ(out.str(),
              "\nwhat each hint did (CPU frequencies and rail energies on CLOCK_BOOTTIME, aligned to the log's "
              "CLOCK_REALTIME by 1 clock snapshot)\n"
              // 0.5 s at 500 kHz, then 0.2 s at 500 and 0.3 s at 900 kHz: 620 kHz; the rise 200 ms in.
              "  pid 7 0x1502 low frame rate: in force 1.000000s in 2 intervals\n"
              "    cpu 0: mean 620 kHz in force, peak 900 kHz; before: mean 500 kHz\n"
              "    latency to the first frequency rise: min 200.000 ms, mean 200.000 ms, max 200.000 ms (1 of 2 "
              "intervals)\n"
              // From 2 s to 2.5 s only: 3000 to 4000 uJ.
              "    big: 1.000 mJ in force, mean 2.000 mW (outside 2.000 mW); 0.500000s of it outside the samples\n"
              "  pid 8 0x1505 2160p high frame rate: in force 0.300000s in 1 interval\n"
              "    cpu 0: mean 500 kHz in force, peak 500 kHz; before: mean 500 kHz\n"
              "    latency: no frequency rise in any interval\n"
              "    note: hint 0x1505 in force 0.300000s, no CPU frequency change observed\n"
              "    big: 0.000 mJ in force, mean n/a (outside 2.000 mW); 0.300000s of it outside the samples\n");
}

// A rail's figures for the comparison of captures: its number, the energy between two samples
// read off the straight line between them wherever the samples lie, and the power in force in mW.
TEST(HintEffectTest, GivesEachRailItsNumberAndItsEnergyBetweenSamples) {
    DeviceCounters counters;
    counters.aligned = true;
    counters.rails = {{5, "little"}};
    // (us, rail, uJ): rail 5 at 3 mW from 2 s to 4 s; rail 9, named by no trace, at 1 mW.
    counters.energies = {{2000000, 5, 10000}, {3000000, 9, 700}, {4000000, 5, 16000}, {5000000, 9, 2700}};
    const DeviceTimeline device(counters, 0);
    const HintEffect effect = device.Measure({{2500000, 3500000}});
    ASSERT_EQ(effect.rails.size(), 2u);
    const RailEffect& little = effect.rails[0];
    EXPECT_EQ(little.index, 5u);
    EXPECT_EQ(little.name, "little");
    EXPECT_DOUBLE_EQ(little.insideUj, 3000);  // 11500 to 14500 uJ
    EXPECT_EQ(little.insideUs, 1000000);
    EXPECT_DOUBLE_EQ(little.MilliwattsInForce().value_or(-1), 3.0);
    EXPECT_DOUBLE_EQ(little.allUj, 6000);
    EXPECT_EQ(little.allUs, 2000000);
    const RailEffect& other = effect.rails[1];
    EXPECT_EQ(other.index, 9u);
    EXPECT_EQ(other.name, "rail 9");
    EXPECT_EQ(other.insideUs, 0);  // 2.5 s lies before its first sample
    EXPECT_EQ(other.MilliwattsInForce(), std::nullopt);
}

// The counters are the device's, not a process's: every one goes to process 0, frequencies and
// powers together in time order (equal times as read), a CPU's number as the event's kind.
TEST(HintEffectTest, PutsTheDevicesCountersOnTheDeviceInTimeOrder) {
    class All : public timeline::EventSink {
      public:
        void OnEvent(const timeline::Event& event) override {
            seen.push_back(std::to_string(event.process) + " " + std::to_string(event.at) + " " + event.text + " " +
                           std::to_string(event.value) + " " + event.detail + " " +
                           (event.kind ? std::to_string(*event.kind) : "-"));
        }
        void Finish(timeline::TimeUs) override {}
        std::vector<std::string> seen;
    };
    DeviceCounters counters;
    counters.aligned = true;
    counters.rails = {{2, "gpu"}};
    counters.frequencies = {{1000, 4, 300000}, {3000, 4, 1200000}, {3000, 7, 500000}};
    counters.energies = {{2000, 2, 10}, {4000, 2, 30}};  // 20 uJ over 2 ms: 10000 uW
    All all;
    EmitDeviceCounters(counters, 1000, all);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"0 0 cpu 4 frequency 300000 kHz 4", "0 1000 gpu power 10000 uW -",
                                                  "0 2000 cpu 4 frequency 1200000 kHz 4",
                                                  "0 2000 cpu 7 frequency 500000 kHz 7", "0 3000 gpu power 10000 uW -"}));
}

}  // namespace
}  // namespace vel::logcat

namespace vel::logcat {
namespace {

// A packet as the tracing service writes it: what it stamps on every packet (the writer's uid and
// pid, the sequence, a timestamp, the sequence's flags, and on a sequence's first packet interned
// data) around the data.
pb::TracePacket DeviceShaped(uint32_t sequence, bool first) {
    pb::TracePacket packet;
    packet.set_trusted_uid(9999);
    packet.set_trusted_pid(612);
    packet.set_trusted_packet_sequence_id(sequence);
    packet.set_timestamp(5000 * kSecond);
    packet.set_previous_packet_dropped(0);
    if (first) {
        packet.set_first_packet_on_sequence(true);
        packet.set_sequence_flags(pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED);
        auto* name = packet.mutable_interned_data()->add_event_names();
        name->set_iid(1);
        name->set_name("logcat");
    } else {
        packet.set_sequence_flags(pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE);
    }
    return packet;
}

void AddLog(pb::TracePacket& packet, int pid, uint64_t ns, const std::string& tag, const std::string& text) {
    auto* event = packet.mutable_android_log()->add_events();
    event->set_pid(pid);
    event->set_tid(pid);
    event->set_uid(1046);
    event->set_timestamp(ns);
    event->set_tag(tag);
    event->set_prio(pb::PRIO_DEBUG);
    event->set_message(text);
}

// What the service adds to every packet is read past on the log lines' short way: a device's
// trace gives the same lines as the bare packets, and no log packet is decoded whole.
TEST(PerfettoReaderTest, ReadsDeviceStampedLogPacketsOnTheShortWay) {
    TraceBuilder bare, stamped;
    uint64_t at = kBase;
    const char* texts[] = {"Perf Hint Init", "Perf Control is enabled",
                           "PerfController: Enrolling session - 7 for perfController analysis"};
    for (int p = 0; p < 3; ++p) {
        pb::TracePacket plain;
        pb::TracePacket device = DeviceShaped(3, p == 0);
        for (int i = 0; i < 50; ++i, at += 1000) {
            const bool ours = i == 25;
            AddLog(plain, 100, at, ours ? kTag : "OtherTag", ours ? texts[p] : "not ours");
            AddLog(device, 100, at, ours ? kTag : "OtherTag", ours ? texts[p] : "not ours");
        }
        bare.Add(plain);
        stamped.Add(device);
    }
    Collect fromBare, fromStamped;
    TraceCounts bareCounts, stampedCounts;
    std::string error;
    ASSERT_EQ(Read(bare.Bytes(), fromBare, bareCounts, error), ReadResult::Read) << error;
    ASSERT_EQ(Read(stamped.Bytes(), fromStamped, stampedCounts, error), ReadResult::Read) << error;
    ASSERT_EQ(fromStamped.lines.size(), 3u);
    EXPECT_EQ(fromStamped.lines, fromBare.lines);
    EXPECT_EQ(stampedCounts.logEvents, 150u);
    EXPECT_EQ(stampedCounts.decodedWhole, 0u);
    EXPECT_EQ(stampedCounts.unknownPackets, 0u);

    // The service's stamp of a wrong wire type is still a corrupt packet, not a newer one.
    pb::TracePacket log;
    AddLog(log, 100, kBase, kTag, "Perf Hint Init");
    const std::string badUid = std::string("\x1a\x01x", 3) + log.SerializeAsString();  // uid as bytes
    Collect collect;
    TraceCounts counts;
    EXPECT_EQ(Read(TraceBuilder().Raw(TraceBuilder::Frame(badUid)).Bytes(), collect, counts, error),
              ReadResult::Unreadable);
    EXPECT_EQ(error, "packet 1: field 3 has wire type 2, not that of its kind");
}

// The counters on the log's clock: a snapshot at boot 5000 s = the log's kBase.
struct Counters {
    std::vector<std::tuple<int64_t, uint32_t, uint32_t>> frequencies;  // (us after kBase, cpu, kHz)
    uint64_t polled = 0;
    TraceCounts trace;
};

Counters ReadCounters(const std::string& bytes) {
    Collect collect;
    CaptureCounts capture;
    Counters out;
    std::string error;
    EXPECT_EQ(Read(bytes, collect, out.trace, error, 4096, &capture), ReadResult::Read) << error;
    if (capture.device) {
        EXPECT_TRUE(capture.device->aligned);
        for (const FrequencySample& s : capture.device->frequencies)
            out.frequencies.emplace_back(s.atUs - static_cast<int64_t>(kBase / 1000), s.cpu, s.khz);
        out.polled = capture.device->polledFrequencies;
    }
    return out;
}

pb::TracePacket Snapshot(std::initializer_list<std::pair<pb::BuiltinClock, uint64_t>> clocks) {
    pb::TracePacket packet;
    packet.set_trusted_packet_sequence_id(1);
    for (const auto& [id, ns] : clocks) {
        auto* clock = packet.mutable_clock_snapshot()->add_clocks();
        clock->set_clock_id(id);
        clock->set_timestamp(ns);
    }
    return packet;
}

constexpr uint64_t kBoot = 5000 * kSecond;  // CLOCK_BOOTTIME at kBase

// CPU frequencies polled by sys_stats go into the hint effect like ftrace's: each CPU's value at
// the packet's time, on the packet's clock; an offline CPU's 0 is no frequency.
TEST(PerfettoReaderTest, ReadsCpuFrequenciesPolledBySysStats) {
    TraceBuilder trace;
    trace.Add(Snapshot({{pb::BUILTIN_CLOCK_BOOTTIME, kBoot}, {pb::BUILTIN_CLOCK_REALTIME, kBase}}));
    auto poll = [](uint64_t ns, std::vector<uint32_t> khz) {
        pb::TracePacket packet = DeviceShaped(2, false);
        packet.set_timestamp(ns);
        for (const uint32_t k : khz) packet.mutable_sys_stats()->add_cpufreq_khz(k);
        return packet;
    };
    trace.Add(poll(kBoot + kSecond, {300000, 0, 1800000}));  // cpu 1 offline
    trace.Add(poll(kBoot + 2 * kSecond, {600000, 700000, 1800000}));
    pb::TracePacket onRealtime = poll(kBase + 3 * kSecond, {900000});
    onRealtime.set_timestamp_clock_id(pb::BUILTIN_CLOCK_REALTIME);
    trace.Add(onRealtime);
    pb::TracePacket onMonotonic = poll(kBoot + 4 * kSecond, {111});
    onMonotonic.set_timestamp_clock_id(pb::BUILTIN_CLOCK_MONOTONIC);
    trace.Add(onMonotonic);
    trace.Add(DeviceShaped(2, false));  // a poll of other figures only: nothing
    trace.Log(1, 100, kBase, kTag, "Perf Hint Init");
    const Counters counters = ReadCounters(trace.Bytes());
    const std::vector<std::tuple<int64_t, uint32_t, uint32_t>> expected = {
            {1000000, 0, 300000}, {1000000, 2, 1800000}, {2000000, 0, 600000},
            {2000000, 1, 700000}, {2000000, 2, 1800000}, {3000000, 0, 900000}};
    EXPECT_EQ(counters.frequencies, expected);
    EXPECT_EQ(counters.polled, 6u);
    EXPECT_EQ(counters.trace.unplacedSamples, 1u);  // nothing relates CLOCK_MONOTONIC here
}

// Each ftrace clock a bundle may name: boot as it is; global and local through the bundle's own
// pair of timestamps, or the last pair of its sequence; raw monotonic through the pair or else the
// clock snapshots; an unknown clock, or one with nothing to relate it, dropped and counted. A
// bundle without its cpu is dropped whole, as Perfetto's own reader drops it.
TEST(PerfettoReaderTest, PutsFtraceOnCLOCK_BOOTTIMEByTheBundlesClock) {
    constexpr int64_t kSkew = 777 * 1000;  // ns the ftrace clock runs behind CLOCK_BOOTTIME
    struct Bundle {
        std::optional<uint32_t> cpu;
        pb::FtraceClock clock;
        bool pair;          // the bundle's own (ftrace, boot) timestamps
        uint64_t eventNs;   // on the bundle's clock
        uint32_t sequence;
    };
    struct Case {
        const char* name;
        std::vector<Bundle> bundles;
        bool rawSnapshot;   // a clock snapshot with CLOCK_MONOTONIC_RAW (at kSkew behind boot)
        std::vector<int64_t> expectedUs;  // after kBase
        uint64_t unplaced, withoutCpu;
    };
    const uint64_t t = kBoot + kSecond;  // an event 1 s after kBase, on CLOCK_BOOTTIME
    const Case cases[] = {
            {"boot: the default", {{0, pb::FTRACE_CLOCK_UNSPECIFIED, false, t, 3}}, false, {1000000}, 0, 0},
            {"global with its pair", {{0, pb::FTRACE_CLOCK_GLOBAL, true, t - kSkew, 3}}, false, {1000000}, 0, 0},
            {"local: the pair of the sequence's earlier bundle",
             {{0, pb::FTRACE_CLOCK_LOCAL, true, t - kSkew, 3}, {1, pb::FTRACE_CLOCK_LOCAL, false, t + kSecond - kSkew, 3}},
             false, {1000000, 2000000}, 0, 0},
            {"local without any pair", {{0, pb::FTRACE_CLOCK_LOCAL, false, t, 3}}, false, {}, 1, 0},
            {"a pair of another sequence does not carry over",
             {{0, pb::FTRACE_CLOCK_LOCAL, true, t - kSkew, 3}, {1, pb::FTRACE_CLOCK_LOCAL, false, t - kSkew, 4}},
             false, {1000000}, 1, 0},
            {"raw monotonic with its pair", {{0, pb::FTRACE_CLOCK_MONO_RAW, true, t - kSkew, 3}}, false, {1000000}, 0, 0},
            {"raw monotonic by the snapshots", {{0, pb::FTRACE_CLOCK_MONO_RAW, false, t - kSkew, 3}}, true, {1000000}, 0, 0},
            {"raw monotonic with nothing to relate it", {{0, pb::FTRACE_CLOCK_MONO_RAW, false, t, 3}}, false, {}, 1, 0},
            {"an unknown clock", {{0, pb::FTRACE_CLOCK_UNKNOWN, true, t, 3}}, false, {}, 1, 0},
            {"a bundle without its cpu", {{std::nullopt, pb::FTRACE_CLOCK_UNSPECIFIED, false, t, 3},
                                          {2, pb::FTRACE_CLOCK_UNSPECIFIED, false, t + kSecond, 3}},
             false, {2000000}, 0, 1},
            {"a cpu past any device's", {{1024, pb::FTRACE_CLOCK_UNSPECIFIED, false, t, 3}}, false, {}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceBuilder trace;
        if (c.rawSnapshot)
            trace.Add(Snapshot({{pb::BUILTIN_CLOCK_BOOTTIME, kBoot},
                                {pb::BUILTIN_CLOCK_MONOTONIC_RAW, kBoot - static_cast<uint64_t>(kSkew)}}));
        trace.Add(Snapshot({{pb::BUILTIN_CLOCK_BOOTTIME, kBoot}, {pb::BUILTIN_CLOCK_REALTIME, kBase}}));
        for (const Bundle& b : c.bundles) {
            pb::TracePacket packet = DeviceShaped(b.sequence, false);
            auto& bundle = *packet.mutable_ftrace_events();
            if (b.cpu) bundle.set_cpu(*b.cpu);
            if (b.clock != pb::FTRACE_CLOCK_UNSPECIFIED) bundle.set_ftrace_clock(b.clock);
            if (b.pair) {
                // Taken at read time, later than the events, as a device takes it.
                bundle.set_ftrace_timestamp(static_cast<int64_t>(t + 5 * kSecond) - kSkew);
                bundle.set_boot_timestamp(static_cast<int64_t>(t + 5 * kSecond));
            }
            auto* event = bundle.add_event();
            event->set_timestamp(b.eventNs);
            event->mutable_cpu_frequency()->set_cpu_id(b.cpu.value_or(0));
            event->mutable_cpu_frequency()->set_state(1200000);
            trace.Add(packet);
        }
        trace.Log(1, 100, kBase, kTag, "Perf Hint Init");
        const Counters counters = ReadCounters(trace.Bytes());
        std::vector<int64_t> got;
        for (const auto& [us, cpu, khz] : counters.frequencies) got.push_back(us);
        EXPECT_EQ(got, c.expectedUs);
        EXPECT_EQ(counters.trace.unplacedSamples, c.unplaced);
        EXPECT_EQ(counters.trace.bundlesWithoutCpu, c.withoutCpu);
    }
}

// A trace cut inside its first packet (a recording stopped early, a copy cut short) is still a
// trace: refused as a cut trace, never as a text in no known format.
TEST(PerfettoReaderTest, RefusesATraceCutInsideItsFirstPacketAsACutTrace) {
    pb::TracePacket first = DeviceShaped(1, true);
    for (int i = 0; i < 20; ++i) AddLog(first, 100, kBase + static_cast<uint64_t>(i), "OtherTag", "a device's line");
    const std::string whole = TraceBuilder().Add(first).Bytes();
    ASSERT_LT(whole.size(), 4096u);
    // From the packet's third field on, every cut is told (its first two, uid and pid, take 6 bytes).
    for (size_t cut = 10; cut < whole.size(); cut += 37) {
        SCOPED_TRACE(cut);
        for (const size_t piece : {size_t{1}, size_t{4096}}) {
            StringSource source(whole.substr(0, cut), piece);
            Collect collect;
            CaptureCounts counts;
            std::string error;
            EXPECT_EQ(ReadFrom(source, collect, counts, error), ReadResult::Unreadable);
            EXPECT_TRUE(counts.perfetto);
            EXPECT_EQ(error, "packet 1: cut: the trace ends inside it");
        }
    }
}

}  // namespace
}  // namespace vel::logcat

#include "TempFolder.h"

namespace vel::logcat {
namespace {

// A bugreport zip's traces read beside its text: the lines in both once, from the text; the
// counters on the text's clock, which is the device's local time (here two hours east of UTC).
class TracesBeside : public TempFolder {
  public:
    struct Read {
        ReadResult result;
        std::string error;
        std::vector<Line> lines;
        int64_t originUs;
        CaptureCounts counts;
    };
    Read ReadZip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& entry = "") {
        const std::string path = Archive("br.zip", entries, false);
        Read read;
        Collect collect;
        CaptureOptions options;
        options.entry = entry;
        read.result = ReadCapture(path, collect, read.counts, read.error, options);
        read.lines = collect.lines;
        read.originUs = collect.originUs;
        return read;
    }
};

constexpr int64_t kZoneUs = int64_t{2} * 3600 * 1000 * 1000;  // local time less UTC
constexpr const char* kTrace = "FS/data/misc/perfetto-traces/t.pftrace";

// The log of one decoder, in local time; 2026-12-22 21:00:00 local is kLocal.
const std::string kText = "== dumpstate: 2026-12-22 21:10:00\n"
                          "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n"
                          "12-22 21:00:00.000  5  6 D VelPerfCtrl: Perf Hint Init\n"
                          "12-22 21:00:00.001  5  7 I Other: noise\n"
                          "12-22 21:00:00.002  5  6 D VelPerfCtrl: Perf Control is enabled\n"
                          "------ 0.1s was the duration of 'SYSTEM LOG' ------\n";
constexpr uint64_t kUtc = uint64_t{1797966000} * kSecond;  // 2026-12-22 19:00:00 UTC = 21:00 local

// The same lines on the wall clock (TraceBuilder's tid is the pid's next), with a frequency at 1 s
// (boot 100 s at kUtc), and with `extra` a line of the controller the text does not hold.
std::string TraceOfTheText(bool extra, uint64_t shiftNs = 0) {
    TraceBuilder trace;
    trace.Add(Snapshot({{pb::BUILTIN_CLOCK_BOOTTIME, 100 * kSecond}, {pb::BUILTIN_CLOCK_REALTIME, kUtc + shiftNs}}));
    trace.Log(1, 5, kUtc + shiftNs, kTag, "Perf Hint Init").Log(1, 5, kUtc + shiftNs + 2000000, kTag,
                                                                "Perf Control is enabled");
    if (extra) trace.Log(1, 5, kUtc + shiftNs + 3 * kSecond, kTag, "Perf Hint Init");
    pb::TracePacket bundle = DeviceShaped(3, false);
    bundle.mutable_ftrace_events()->set_cpu(0);
    auto* event = bundle.mutable_ftrace_events()->add_event();
    event->set_timestamp(101 * kSecond);
    event->mutable_cpu_frequency()->set_cpu_id(0);
    event->mutable_cpu_frequency()->set_state(900000);
    return trace.Add(bundle).Bytes();
}

TEST_F(TracesBeside, ReadsTheLinesInBothOnceAndPutsTheCountersOnTheTextsClock) {
    const Read read = ReadZip({{"main_entry.txt", "bugreport-d-2026-12-22-21-10-00.txt"},
                               {"bugreport-d-2026-12-22-21-10-00.txt", kText}, {kTrace, TraceOfTheText(true)}});
    ASSERT_EQ(read.result, ReadResult::Read) << read.error;
    ASSERT_EQ(read.lines.size(), 2u);  // the text's, once; the trace's own line is counted, not read
    EXPECT_EQ(read.lines[0].number, 3u);  // named by the text's line
    ASSERT_EQ(read.counts.tracesBeside.size(), 1u);
    const TraceBeside& beside = read.counts.tracesBeside[0];
    EXPECT_EQ(beside.entry, kTrace);
    EXPECT_EQ(beside.lines, 3u);
    EXPECT_EQ(beside.inText, 2u);
    ASSERT_TRUE(beside.offsetUs);
    EXPECT_EQ(*beside.offsetUs, -kZoneUs);
    EXPECT_TRUE(beside.counters);
    EXPECT_FALSE(beside.asCapture);
    ASSERT_TRUE(read.counts.device);
    ASSERT_EQ(read.counts.device->frequencies.size(), 1u);
    // At 1 s after the log's first line, on the text's clock.
    EXPECT_EQ(read.counts.device->frequencies[0].atUs - read.originUs, 1000000);
}

TEST_F(TracesBeside, TellsWhatATraceGivesOrWhyNothing) {
    struct Case {
        const char* name;
        std::string text;
        std::string trace;
        std::string entry;  // --entry
        ReadResult result;
        size_t lines;       // handed on
        bool asCapture, counters, offset;
        const char* error;  // of the trace beside
    };
    const std::string noController = "== dumpstate: 2026-12-22 21:10:00\n"
                                     "------ SYSTEM LOG (logcat -v threadtime -d *:v) ------\n"
                                     "12-22 21:00:00.001  5  6 I Other: noise\n";
    const std::string cut = TraceOfTheText(false);
    const Case cases[] = {
            {"a text with no line of the controller: read from the trace", noController, TraceOfTheText(false), "",
             ReadResult::Read, 2, true, true, false, ""},
            {"an empty text log: read from the trace", "== dumpstate: 2026-12-22 21:10:00\n", TraceOfTheText(false),
             "", ReadResult::Read, 2, true, true, false, ""},
            {"a trace of another day: nothing relates its clock", kText, TraceOfTheText(true, 86400 * kSecond), "",
             ReadResult::Read, 2, false, false, false, ""},
            {"a trace cut inside its counters: its lines before the cut", kText, cut.substr(0, cut.size() - 5), "",
             ReadResult::Read, 2, false, false, true, "packet 4: cut: the trace ends inside it"},
            {"a shift of more than a time zone is no time zone", kText, TraceOfTheText(false, 15 * 3600 * kSecond),
             "", ReadResult::Read, 2, false, false, false, ""},
            {"no trace with --entry", kText, TraceOfTheText(false), "bugreport-d-2026-12-22-21-10-00.txt",
             ReadResult::Read, 2, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = ReadZip({{"main_entry.txt", "bugreport-d-2026-12-22-21-10-00.txt"},
                                   {"bugreport-d-2026-12-22-21-10-00.txt", c.text}, {kTrace, c.trace}},
                                  c.entry);
        ASSERT_EQ(read.result, c.result) << read.error;
        EXPECT_EQ(read.lines.size(), c.lines);
        if (!c.entry.empty()) {
            EXPECT_TRUE(read.counts.tracesBeside.empty());
            continue;
        }
        ASSERT_EQ(read.counts.tracesBeside.size(), 1u);
        const TraceBeside& beside = read.counts.tracesBeside[0];
        EXPECT_EQ(beside.asCapture, c.asCapture);
        EXPECT_EQ(beside.counters, c.counters);
        EXPECT_EQ(beside.offsetUs.has_value(), c.offset);
        EXPECT_EQ(beside.error, c.error);
        if (c.asCapture) {
            // On the trace's own clock, named by its packets.
            EXPECT_EQ(read.originUs, static_cast<int64_t>(kUtc / 1000));
            EXPECT_EQ(read.lines[0].number, 2u);
        }
    }
}

}  // namespace
}  // namespace vel::logcat
