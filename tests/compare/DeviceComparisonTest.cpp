// Two sets of device traces compared on their counters: traces made here with the schema's own
// classes, of a 2160p decoder whose hints move a CPU and a rail by amounts the test sets. The
// figures of one trace against what was built into it, vel_logcat's own hint effect beside them,
// sets drawn alike that must claim no more than the level, and sets whose counters were shifted.
// Also the session kinds the lines tell, on small text captures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CaptureComparison.h"
#include "ToolRun.h"
#include "perfetto_trace.pb.h"

namespace {

namespace fs = std::filesystem;
namespace pb = perfetto::protos;
using vel::compare::CaptureComparisonRequest;
using vel::compare::CompareCaptures;
using vel::compare::ReadRunFigures;
using vel::compare::RunFigures;

constexpr uint64_t kMs = 1000 * 1000;                       // ns
constexpr uint64_t kRealtime = 1766620800ull * 1000 * kMs;  // 2025-12-25 00:00:00 UTC
constexpr uint64_t kBoottime = 5000ull * 1000 * kMs;        // CLOCK_BOOTTIME at the same instant
constexpr int kPid = 2345;

// What a run's counters do while hint 0x1505 is in force; the rest of the time cpu 0 is at
// 400 MHz, cpu 4 at 500 MHz and the rail at 200 mW. Each interval's latencies are drawn
// uniformly from [latencyMs, latencyMs + spreadMs], each 100 ms of the rail's power from
// [railMw - railSpreadMw, railMw + railSpreadMw].
struct Response {
    double latencyMs = 12;
    double spreadMs = 0;
    double railMw = 800;
    double railSpreadMw = 0;
};

// The controller's lines of one run: a decoder enrolled at 0.5 s whose rate is set once a second,
// for `rates.size()` seconds, then stopped (the release its removal writes). Each rate picks
// its hint: 240 fps 0x1505 (5381), 30 fps 0x1502 (5378); the same hint again changes nothing.
struct Line {
    uint64_t atMs;
    std::string text;
};

// The hint of each second of the run (a rate of 240 or 30 each second).
struct Interval {
    uint64_t beginMs, endMs;
    int hint;
};

std::vector<Line> ControllerLines(const std::vector<int>& rates, std::vector<Interval>& intervals) {
    std::vector<Line> lines = {{0, "Perf Hint Init"},
                               {0, "Perf Control is enabled"},
                               {500, "PerfController: Enrolling session - 7 for perfController analysis"}};
    int held = -1;
    uint64_t since = 0;
    for (size_t i = 0; i < rates.size(); ++i) {
        const uint64_t at = 1000 * (i + 1);
        lines.push_back({at, "PerfController: Updated session (7) fps info to " + std::to_string(rates[i]) + ".000000"});
        const int hint = rates[i] == 240 ? 5381 : 5378;
        if (hint == held) continue;
        if (held != -1) {
            lines.push_back({at, "Perf Lock is released for HintID - " + std::to_string(held)});
            intervals.push_back({since, at, held});
        }
        lines.push_back({at, "Power hint is set successfully with Hint ID - " + std::to_string(hint)});
        held = hint;
        since = at;
    }
    const uint64_t end = 1000 * (rates.size() + 1);
    lines.push_back({end, "Perf Lock is released for HintID - " + std::to_string(held)});
    intervals.push_back({since, end, held});
    return lines;
}

// The trace of one run: its log lines, cpu 0 and cpu 4 rising after each 0x1505 interval begins
// (by its latencies) and falling back at its end, the rail sampled every 100 ms.
std::string DeviceTrace(const std::vector<int>& rates, const Response& response, std::mt19937_64& random) {
    std::vector<Interval> intervals;
    const std::vector<Line> lines = ControllerLines(rates, intervals);
    const uint64_t endMs = 1000 * (rates.size() + 1);
    pb::Trace trace;
    for (const uint64_t at : {uint64_t{0}, endMs}) {
        pb::TracePacket* packet = trace.add_packet();
        packet->set_trusted_packet_sequence_id(1);
        for (const auto& [id, base] : {std::pair{pb::BUILTIN_CLOCK_BOOTTIME, kBoottime}, {pb::BUILTIN_CLOCK_REALTIME, kRealtime}}) {
            auto* clock = packet->mutable_clock_snapshot()->add_clocks();
            clock->set_clock_id(id);
            clock->set_timestamp(base + at * kMs);
        }
    }
    pb::TracePacket* log = trace.add_packet();
    log->set_trusted_packet_sequence_id(2);
    for (const Line& line : lines) {
        auto* event = log->mutable_android_log()->add_events();
        event->set_log_id(pb::LID_DEFAULT);
        event->set_pid(kPid);
        event->set_tid(kPid + 15);
        event->set_timestamp(kRealtime + line.atMs * kMs);
        event->set_tag("VelPerfCtrl");
        event->set_prio(pb::PRIO_DEBUG);
        event->set_message(line.text);
    }
    std::uniform_real_distribution<double> unit(0, 1);
    const auto latencyNs = [&] {
        return static_cast<uint64_t>((response.latencyMs + response.spreadMs * unit(random)) * 1e6);
    };
    for (const auto& [cpu, low, high] : {std::tuple{0u, 400000u, 1200000u}, std::tuple{4u, 500000u, 2000000u}}) {
        pb::TracePacket* bundle = trace.add_packet();
        bundle->set_trusted_packet_sequence_id(3);
        bundle->mutable_ftrace_events()->set_cpu(cpu);
        const auto sample = [&, cpu = cpu](uint64_t ns, uint32_t khz) {
            auto* event = bundle->mutable_ftrace_events()->add_event();
            event->set_timestamp(kBoottime + ns);
            event->set_pid(0);
            event->mutable_cpu_frequency()->set_cpu_id(cpu);
            event->mutable_cpu_frequency()->set_state(khz);
        };
        sample(0, low);
        for (const Interval& interval : intervals) {
            if (interval.hint != 5381) continue;
            sample(interval.beginMs * kMs + latencyNs(), high);
            sample(interval.endMs * kMs - kMs, low);  // down a millisecond before the release
        }
    }
    pb::TracePacket* rails = trace.add_packet();
    rails->set_trusted_packet_sequence_id(4);
    auto* descriptor = rails->mutable_power_rails()->add_rail_descriptor();
    descriptor->set_index(0);
    descriptor->set_rail_name("VDD_CPU_BIG");
    descriptor->set_subsys_name("cpu");
    descriptor->set_sampling_rate(10);
    uint64_t energy = 0;
    for (uint64_t ms = 0; ms <= endMs; ms += 100) {
        auto* data = rails->mutable_power_rails()->add_energy_data();
        data->set_index(0);
        data->set_timestamp_ms(kBoottime / kMs + ms);
        data->set_energy(energy);
        bool high = false;
        for (const Interval& interval : intervals) high = high || (interval.hint == 5381 && ms >= interval.beginMs && ms < interval.endMs);
        const double mw = high ? response.railMw + response.railSpreadMw * (2 * unit(random) - 1) : 200;
        energy += static_cast<uint64_t>(mw * 100 + 0.5);  // mW over 100 ms is uJ
    }
    return trace.SerializeAsString();
}

class DeviceSetsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(mScratch.Path().empty()); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const fs::path path = mScratch.Path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // A run of `seconds` rates, each 240 or 30 fps with a chance of one half.
    std::string Run(const std::string& name, const Response& response, std::mt19937_64& random, int seconds = 20) {
        std::bernoulli_distribution high(0.5);
        std::vector<int> rates;
        for (int i = 0; i < seconds; ++i) rates.push_back(high(random) ? 240 : 30);
        return Write(name + ".pftrace", DeviceTrace(rates, response, random));
    }

    std::vector<std::string> Set(const std::string& name, int runs, const Response& response, std::mt19937_64& random) {
        std::vector<std::string> set;
        for (int i = 0; i < runs; ++i) set.push_back(Run(name + std::to_string(i), response, random));
        return set;
    }

    struct Comparison {
        int status = -1;
        std::map<std::string, nlohmann::json> figures;
        nlohmann::json verdict;
    };

    static Comparison Compare(const std::vector<std::string>& before, const std::vector<std::string>& after,
                              uint64_t seed) {
        CaptureComparisonRequest request;
        request.before = before;
        request.after = after;
        request.json = true;
        request.seed = seed;
        std::ostringstream out, err;
        Comparison result;
        result.status = CompareCaptures(request, out, err);
        EXPECT_EQ(err.str(), "");
        for (const std::string& line : vel::test::SplitLines(out.str())) {
            const auto record = nlohmann::json::parse(line);
            if (record.contains("figure")) result.figures[record.at("figure")] = record;
            else result.verdict = record;
        }
        return result;
    }

    vel::test::ScratchFolder mScratch{"device_sets_"};
};

// One run whose rates and counters are set exactly: every figure is what was built into it, and
// vel_logcat's own hint effect says the same of the latencies.
TEST_F(DeviceSetsTest, ATracesCounterFiguresAreWhatItsCountersDid) {
    // 0x1505 in force over [1, 3) s and [4, 5) s and [6, 8) s; 0x1502 over [3, 4), [5, 6), [8, 9).
    const std::vector<int> rates = {240, 240, 30, 240, 30, 240, 240, 30};
    std::mt19937_64 random(1);
    const std::string before = Write("before.pftrace", DeviceTrace(rates, {12.5, 0, 800, 0}, random));
    const std::string after = Write("after.pftrace", DeviceTrace(rates, {30, 0, 900, 0}, random));
    const Comparison result = Compare({before}, {after}, 1);
    EXPECT_EQ(result.status, 0);  // one run a side: no claim
    struct Row {
        const char* figure;
        double before, after;
    };
    // cpu 0 in force: 5 s at 1.2 GHz but for each interval's latency, and the millisecond before
    // each release, at 400 MHz.
    const auto cpu0 = [](double latencyMs) { return (1200000.0 * (5000 - 3 * latencyMs - 3) + 400000.0 * (3 * latencyMs + 3)) / 5000; };
    const auto cpu4 = [](double latencyMs) { return (2000000.0 * (5000 - 3 * latencyMs - 3) + 500000.0 * (3 * latencyMs + 3)) / 5000; };
    const std::vector<Row> rows = {
            {"hint 0x1505 actuation latency median (ms)", 12.5, 30},
            {"hint 0x1505 actuation latency 90th percentile (ms)", 12.5, 30},
            {"hint 0x1505 cpu 0 mean frequency in force (kHz)", cpu0(12.5), cpu0(30)},
            {"hint 0x1505 cpu 4 mean frequency in force (kHz)", cpu4(12.5), cpu4(30)},
            {"hint 0x1505 VDD_CPU_BIG energy per second in force (mW)", 800, 900},
            {"hint 0x1502 cpu 0 mean frequency in force (kHz)", 400000, 400000},
            {"hint 0x1502 VDD_CPU_BIG energy per second in force (mW)", 200, 200},
            {"hint 0x1505 applied", 3, 3},
            {"hint 0x1502 applied", 3, 3},
            {"sessions", 1, 1},
            {"sessions of kind 1", 1, 1},  // each of its updates set a hint
            {"mean rate", 240.0 * 5 / 8 + 30.0 * 3 / 8, 240.0 * 5 / 8 + 30.0 * 3 / 8},
            {"contradictions", 0, 0},  // the fixture's lines are the library's
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.figure);
        ASSERT_EQ(result.figures.count(row.figure), 1u);
        const auto& figure = result.figures.at(row.figure);
        EXPECT_NEAR(figure.at("before").get<double>(), row.before, 1e-6);
        EXPECT_NEAR(figure.at("after").get<double>(), row.after, 1e-6);
        EXPECT_NEAR(figure.at("difference").get<double>(), row.after - row.before, 1e-6);
        EXPECT_EQ(figure.at("verdict"), "no noise measured");
    }
    // 0x1502 never raises a frequency: it has no latency, in neither the comparison nor vel_logcat.
    EXPECT_EQ(result.figures.count("hint 0x1502 actuation latency median (ms)"), 0u);
    const fs::path text = mScratch.Path() / "effect.txt";
    ASSERT_EQ(vel::test::Shell("'" VEL_LOGCAT_TOOL "' --no-timeline '" + before + "' > '" + text.string() + "'"), 0);
    const std::string effect = vel::test::ReadFile(text);
    EXPECT_NE(effect.find("latency to the first frequency rise: min 12.500 ms, mean 12.500 ms, max 12.500 ms "
                          "(3 of 3 intervals)"),
              std::string::npos)
            << effect;
    EXPECT_NE(effect.find("latency: no frequency rise in any interval"), std::string::npos) << effect;
}

// The text's table: every row's columns begin where the header's do, however long the figures'
// names (the counters' are); and noise is measured only with two runs on both sides.
TEST_F(DeviceSetsTest, TheTablesColumnsLineUpAndOneRunASideMeasuresNoNoise) {
    std::mt19937_64 random(4);
    const std::string a = Run("a", {}, random), b = Run("b", {}, random), c = Run("c", {}, random);
    for (const auto& [before, after, measured, counted] :
         {std::tuple{std::vector{a, b}, std::vector{c, a}, true, "before: 2 runs; after: 2 runs"},
          {std::vector{a}, std::vector{b, c}, false, "before: 1 run; after: 2 runs"},
          {std::vector{a, b}, std::vector{c}, false, "before: 2 runs; after: 1 run"}}) {
        SCOPED_TRACE(std::to_string(before.size()) + " and " + std::to_string(after.size()) + " runs");
        CaptureComparisonRequest request;
        request.before = before;
        request.after = after;
        std::ostringstream out, err;
        ASSERT_EQ(CompareCaptures(request, out, err), 0);
        const std::vector<std::string> lines = vel::test::SplitLines(out.str());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], counted);
        const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("figure ", 0) == 0; });
        ASSERT_NE(header, lines.end()) << out.str();
        std::vector<size_t> starts;
        for (const char* column : {"before", "after", "difference", "interval", "verdict"}) starts.push_back(header->find(column));
        size_t rows = 0;
        for (auto row = std::next(header); row != lines.end() && !row->empty(); ++row, ++rows)
            for (const size_t start : starts) {
                ASSERT_LT(start, row->size()) << *row;
                EXPECT_EQ((*row)[start - 1], ' ') << *row;
                EXPECT_NE((*row)[start], ' ') << *row;
            }
        EXPECT_GE(rows, 16u);
        EXPECT_GT(header->find("before"), std::string("hint 0x1505 VDD_CPU_BIG energy per second in force (mW)").size());
        EXPECT_EQ(out.str().find("no noise is measured") != std::string::npos, !measured) << out.str();
        const Comparison json = Compare(before, after, 1);
        EXPECT_EQ(json.verdict.at("smallest_p").is_null(), !measured);
        for (const auto& [name, figure] : json.figures) EXPECT_EQ(figure.at("interval").is_null(), !measured) << name;
    }
}

// A bugreport zip's counters come from the trace beside its text: the comparison has them as
// vel_logcat's hint effect prints them for the bundled one (docs/perfetto.md shows that output).
TEST(BundledCapturesTest, ABugreportsTraceBesideItsTextGivesTheCountersFigures) {
    RunFigures figures;
    ASSERT_EQ(ReadRunFigures(VEL_CAPTURES "/bugreport.zip", figures), "");
    EXPECT_NEAR(figures.measures.at("hint 0x1502 cpu 0 mean frequency in force (kHz)"), 899888, 0.5);
    EXPECT_NEAR(figures.measures.at("hint 0x1502 VDD_CPU_LITTLE energy per second in force (mW)"), 298.955, 5e-4);
    EXPECT_EQ(figures.measures.at("hint 0x1502 actuation latency median (ms)"), 15.0);
    EXPECT_EQ(figures.counts.at("sessions of kind 1"), 1);
}

// A bugreport zip whose text has no line of the controller is read through the trace beside it,
// on the trace's own clock: the figures are those of the trace read alone.
TEST_F(DeviceSetsTest, AZipsTraceReadInPlaceOfItsTextKeepsTheTracesClock) {
    std::mt19937_64 random(3);
    const std::string trace = DeviceTrace({240, 30, 240, 30, 240}, {10, 40, 800, 0}, random);
    const std::string alone = Write("alone.pftrace", trace);
    const fs::path folder = fs::path(alone).parent_path() / "zip";
    fs::create_directories(folder / "FS/data/misc/perfetto-traces");
    std::ofstream(folder / "main_entry.txt") << "bugreport-x.txt";
    std::ofstream(folder / "bugreport-x.txt")
            << "== dumpstate: 2026-12-22 22:40:00\n"
               "------ SYSTEM LOG (logcat -v threadtime -v printable -v uid -d *:v) ------\n"
               "12-22 22:40:00.000  1000  1000  1 I Other: no line of the controller\n";
    std::ofstream(folder / "FS/data/misc/perfetto-traces/run.pftrace", std::ios::binary) << trace;
    const std::string zip = (fs::path(alone).parent_path() / "bugreport.zip").string();
    ASSERT_EQ(vel::test::Shell("cd '" + folder.string() + "' && python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"w\"); "
                               "[z.write(n) for n in sys.argv[2:]]' '" + zip + "' main_entry.txt bugreport-x.txt "
                               "FS/data/misc/perfetto-traces/run.pftrace"),
              0);
    RunFigures fromTrace, fromZip;
    ASSERT_EQ(ReadRunFigures(alone, fromTrace), "");
    ASSERT_EQ(ReadRunFigures(zip, fromZip), "");
    ASSERT_EQ(fromTrace.measures.count("hint 0x1505 actuation latency median (ms)"), 1u);
    EXPECT_EQ(fromZip.measures, fromTrace.measures);
    EXPECT_EQ(fromZip.counts, fromTrace.counts);
}

// Counters that no clock snapshot puts on the log's clock are not measured against its hints.
TEST_F(DeviceSetsTest, CountersOnAClockNothingRelatesGiveNoFigures) {
    std::mt19937_64 random(1);
    pb::Trace trace;
    ASSERT_TRUE(trace.ParseFromString(DeviceTrace({240, 30}, {}, random)));
    pb::Trace unrelated;
    for (const pb::TracePacket& packet : trace.packet())
        if (!packet.has_clock_snapshot()) *unrelated.add_packet() = packet;
    ASSERT_LT(unrelated.packet_size(), trace.packet_size());
    RunFigures figures;
    ASSERT_EQ(ReadRunFigures(Write("unrelated.pftrace", unrelated.SerializeAsString()), figures), "");
    EXPECT_EQ(figures.counts.at("hint 0x1505 applied"), 1);
    for (const auto& [name, value] : figures.measures) EXPECT_EQ(name.rfind("mean rate", 0), 0u) << name;
    ASSERT_EQ(ReadRunFigures(Write("related.pftrace", trace.SerializeAsString()), figures), "");
    EXPECT_EQ(figures.measures.count("hint 0x1505 actuation latency median (ms)"), 1u);
}

// The latency's median and 90th percentile over a run's intervals, interpolated between ranks;
// an interval's latency is that of the first CPU to rise.
TEST_F(DeviceSetsTest, TheLatencyPercentilesAreOfTheFirstRiseInEachInterval) {
    const std::vector<int> rates = {240, 30, 240, 30, 240, 30, 240, 30};  // four 0x1505 intervals
    std::mt19937_64 random(5), replayed(5);
    const std::string run = Write("run.pftrace", DeviceTrace(rates, {10, 40, 800, 0}, random));
    // The trace drew cpu 0's four latencies, then cpu 4's: draw them again, to the microsecond
    // the reader keeps.
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> cpu0, first;
    for (int i = 0; i < 4; ++i) cpu0.push_back(std::floor((10 + 40 * unit(replayed)) * 1e3) / 1e3);
    for (int i = 0; i < 4; ++i) first.push_back(std::min(cpu0[i], std::floor((10 + 40 * unit(replayed)) * 1e3) / 1e3));
    std::sort(first.begin(), first.end());
    ASSERT_LT(first[0], first[3]);  // the draws differ, so the ranks matter
    RunFigures figures;
    ASSERT_EQ(ReadRunFigures(run, figures), "");
    EXPECT_NEAR(figures.measures.at("hint 0x1505 actuation latency median (ms)"), (first[1] + first[2]) / 2, 1e-9);
    EXPECT_NEAR(figures.measures.at("hint 0x1505 actuation latency 90th percentile (ms)"),
                first[2] + 0.7 * (first[3] - first[2]), 1e-9);
}

// Pairs of sets of six runs drawn alike, the counters noisy (latencies over 20 ms, the rail's
// power by 50 mW), each pair with seeds of its own: a claim of any figure is a false difference.
TEST_F(DeviceSetsTest, SetsDrawnAlikeClaimADifferenceNoMoreOftenThanTheLevel) {
    const char* pairsText = std::getenv("VEL_COMPARE_DEVICE_NULL_PAIRS");
    const int pairs = pairsText != nullptr ? std::atoi(pairsText) : 40;
    const Response noisy{5, 20, 800, 50};
    int claimed = 0;
    size_t figures = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        std::mt19937_64 random(2000 + static_cast<uint64_t>(pair));
        const auto before = Set("b", 6, noisy, random), after = Set("a", 6, noisy, random);
        const Comparison result = Compare(before, after, static_cast<uint64_t>(pair) + 1);
        ASSERT_LE(result.status, 1);
        claimed += result.status;
        figures = std::max(figures, result.figures.size());
        // The counters' figures are in the family the level holds for.
        ASSERT_EQ(result.figures.count("hint 0x1505 actuation latency median (ms)"), 1u);
        ASSERT_EQ(result.figures.count("hint 0x1505 VDD_CPU_BIG energy per second in force (mW)"), 1u);
    }
    std::cout << "false differences: " << claimed << " of " << pairs << " pairs of 6 device runs a side, up to "
              << figures << " figures each; level 0.05\n";
    // As for the text captures: more than twice the level in 40 pairs has a chance under 5% when
    // the true rate is at the level; the seeds are fixed.
    EXPECT_LE(claimed, pairs / 10);
    EXPECT_GE(figures, 16u);
}

// Counters shifted in the after set, the rates drawn alike: the shifted figures are found, and
// what the rates alone decide is not claimed. Eight runs a side: with some twenty figures, six
// runs' smallest p-value (2 of 924 splits) is about Holm's first step (0.05 / 20), and 2000 random
// permutations measure it only to a few thousandths.
TEST_F(DeviceSetsTest, ShiftedCountersAreFoundAndNothingTheRatesDecide) {
    struct Case {
        const char* name;
        Response after;
        std::vector<std::string> found;
    };
    const Response noisy{5, 20, 800, 50};
    const std::vector<Case> cases = {
            {"the latency 15 ms longer", {20, 20, 800, 50},
             {"hint 0x1505 actuation latency median (ms)", "hint 0x1505 actuation latency 90th percentile (ms)"}},
            {"the rail 100 mW higher", {5, 20, 900, 50}, {"hint 0x1505 VDD_CPU_BIG energy per second in force (mW)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(11);
        const auto before = Set("b", 8, noisy, random), after = Set("a", 8, c.after, random);
        const Comparison result = Compare(before, after, 1);
        EXPECT_EQ(result.status, 1);
        for (const std::string& name : c.found) {
            SCOPED_TRACE(name);
            ASSERT_EQ(result.figures.count(name), 1u);
            EXPECT_EQ(result.figures.at(name).at("verdict"), "beyond noise");
            EXPECT_GT(result.figures.at(name).at("interval")[0].get<double>(), 0.0);
        }
        for (const char* name : {"hint 0x1505 applied", "hint 0x1502 applied", "sessions", "mean rate",
                                 "hint 0x1502 VDD_CPU_BIG energy per second in force (mW)", "contradictions"}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(result.figures.count(name), 1u);
            EXPECT_EQ(result.figures.at(name).at("verdict"), "within noise");
        }
    }
}

// A run without counters (a text capture) lacks the counters' figures; beside runs with them, the
// figure is of the runs that have it, and it is left out when one side has none.
TEST_F(DeviceSetsTest, ARunWithoutCountersLacksTheirFigures) {
    const std::string text = Write("text.txt",
                                   "12-25 00:00:01.000  2345  2360 D VelPerfCtrl: PerfController: Enrolling session - 7 for perfController analysis\n"
                                   "12-25 00:00:02.000  2345  2360 D VelPerfCtrl: PerfController: Updated session (7) fps info to 240.000000\n"
                                   "12-25 00:00:02.000  2345  2360 D VelPerfCtrl: Power hint is set successfully with Hint ID - 5381\n"
                                   "12-25 00:00:05.000  2345  2360 D VelPerfCtrl: Perf Lock is released for HintID - 5381\n");
    RunFigures figures;
    ASSERT_EQ(ReadRunFigures(text, figures), "");
    EXPECT_EQ(figures.counts.at("hint 0x1505 applied"), 1);
    for (const auto& [name, value] : figures.measures) EXPECT_EQ(name.rfind("mean rate", 0), 0u) << name;
    std::mt19937_64 random(3);
    const std::string a = Run("a", {}, random), b = Run("b", {}, random);
    const Comparison mixed = Compare({a, text}, {b, text}, 1);
    ASSERT_EQ(mixed.figures.count("hint 0x1505 VDD_CPU_BIG energy per second in force (mW)"), 1u);
    EXPECT_EQ(mixed.figures.at("hint 0x1505 VDD_CPU_BIG energy per second in force (mW)").at("verdict"),
              "no noise measured");  // one run a side has it
    const Comparison lacking = Compare({a, b}, {text, text}, 1);
    EXPECT_EQ(lacking.figures.count("hint 0x1505 VDD_CPU_BIG energy per second in force (mW)"), 0u);
    EXPECT_EQ(lacking.figures.count("hint 0x1505 applied"), 1u);
}

// Which sessions the lines tell to be decoders: those whose rate update is followed, in the same
// evaluation of their process, by a hint set. Each case one text capture; the figures counted.
TEST(SessionKindTest, ASessionIsToldADecoderOnlyByAHintItsUpdateSet) {
    const auto line = [](int pid, const std::string& text, char priority = 'D') {
        return "12-25 00:00:01.000  " + std::to_string(pid) + "  " + std::to_string(pid + 1) + " " + priority +
               " VelPerfCtrl: " + text + "\n";
    };
    const std::string enrol7 = line(100, "PerfController: Enrolling session - 7 for perfController analysis");
    const std::string enrol8 = line(100, "PerfController: Enrolling session - 8 for perfController analysis");
    const std::string update7 = line(100, "PerfController: Updated session (7) fps info to 30.000000");
    const std::string update8 = line(100, "PerfController: Updated session (8) fps info to 60.000000");
    const std::string set = line(100, "Power hint is set successfully with Hint ID - 5378");
    const std::string release = line(100, "Perf Lock is released for HintID - 5378");
    const std::string other = line(200, "PerfController: Enrolling session - 9 for perfController analysis");
    const std::string warning = line(100, "PerfController: Session (8) has already been removed from PerfController", 'W');
    const std::string zero7 = line(100, "PerfController: Updated session (7) fps info to 0.000000");
    const std::string unknown7 = line(100, "PerfController: Updated session (7) fps info to -1.000000");
    struct Case {
        const char* name;
        std::string capture;
        double sessions, decoders;
        std::optional<double> rate, decoderRate;  // the mean rates, of all sessions and of decoders
    };
    const std::vector<Case> cases = {
            {"an update that sets a hint", enrol7 + update7 + set, 1, 1, 30, 30},
            {"an update that releases one hint and sets another", enrol7 + set + update7 + release + set, 1, 1, 30, 30},
            {"another process's line between", enrol7 + update7 + other + set, 2, 1, 30, 30},
            {"an update that sets nothing", enrol7 + update7, 1, 0, 30, std::nullopt},
            {"an update that only releases", enrol7 + set + update7 + release, 1, 0, 30, std::nullopt},
            {"the hint set after another line of the process", enrol7 + update7 + enrol8 + set, 2, 0, 30, std::nullopt},
            {"the hint set after a removal's warning", enrol7 + update7 + warning + set, 1, 0, 30, std::nullopt},
            {"of two sessions, the one whose update set it", enrol7 + enrol8 + update8 + update7 + set, 2, 1, 45, 30},
            {"an enrolment alone: no rate at all", enrol7, 1, 0, std::nullopt, std::nullopt},
            {"a rate of 0 or -1 is no rate", enrol7 + zero7 + unknown7 + update7 + set, 1, 1, 30, 30},
    };
    vel::test::ScratchFolder scratch("session_kind_");
    ASSERT_FALSE(scratch.Path().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = scratch.Path() / "capture.txt";
        std::ofstream(path) << c.capture;
        RunFigures figures;
        ASSERT_EQ(ReadRunFigures(path.string(), figures), "");
        EXPECT_EQ(figures.counts["sessions"], c.sessions);
        EXPECT_EQ(figures.counts["sessions of kind 1"], c.decoders);
        for (const auto& [name, rate] : {std::pair{"mean rate", c.rate}, {"mean rate of kind 1", c.decoderRate}}) {
            SCOPED_TRACE(name);
            if (rate) EXPECT_EQ(figures.measures[name], *rate);
            else EXPECT_EQ(figures.measures.count(name), 0u);
        }
    }
}

}  // namespace
