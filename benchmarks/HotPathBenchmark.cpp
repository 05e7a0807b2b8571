// The controller's hot paths beside their floors: the least work each path must do, written inline
// here with the same containers and the same arithmetic. benchmarks/ratios.py divides the two.
//
// All benchmarks share the one process-wide controller, bound to the full client stand-in with
// call recording off; each benchmark sets the session table it needs before its timed loop.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "HostBase.h"
#include "HostLog.h"
#include "PerfClient.h"
#include "PerfServiceRecorder.h"
#include "RemoteCopy.h"
#include "vel/VelPerfController.h"

namespace {

using vel::VelPerfController;
using Stats = VelPerfController::SessionStats;

// The policy's constants, repeated so the floor does exactly the same arithmetic.
constexpr float kFpsUnknown = -1.0f;
constexpr int32_t kHintLowFps = 0x1502;
constexpr int32_t kHintUhdHighFps = 0x1505;
constexpr uint64_t kUhdPixelCount = 3840ull * 2160ull;
constexpr int32_t kNoHint = -1;

// A table of n sessions totalling 32 fps (-1 + 32 = 31, the low range): the low hint stays in force.
constexpr float kSteadyTotal = 32.0f;
// Added to one session's rate it moves the total out of every range, so the hint is released.
constexpr float kFlipStep = 100.0f;
// A rate that keeps every table size out of both ranges: no hint is held, nothing is released.
constexpr float kNoHintFps = 60.0f;
constexpr unsigned int kWidth = 1920;
constexpr unsigned int kHeight = 1080;
constexpr uint32_t kFirstId = 1;
constexpr uint32_t kExtraId = 100000;  // never part of a prepared table
constexpr int kMaxThreads = 8;

VelPerfController& Controller() {
    static const std::shared_ptr<VelPerfController> instance = VelPerfController::GetPerfControllerInstance();
    return *instance;
}

// Leaves the controller with sessions kFirstId .. kFirstId+n-1, each at fps, and the hint that calls for.
void PrepareTable(VelPerfController& controller, int n, float fps) {
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> guard(controller.mLock);
        for (const auto& entry : controller.mSessionInfo) ids.push_back(entry.first);
    }
    for (const uint32_t id : ids) controller.RemoveSession(id);
    for (int i = 0; i < n; ++i)
        controller.AddSession(kFirstId + i, false, false, vel::COMPONENT_KIND_DECODER, kWidth, kHeight);
    for (int i = 0; i < n; ++i) controller.updateSessionStats(kFirstId + i, fps);
}

// The floor's own table: a copy of the controller's, which keeps its bucket count and node order,
// so that both passes visit the records alike.
struct FloorTable {
    std::mutex lock;
    std::unordered_map<uint32_t, Stats> sessions;
    int32_t currentHint = kNoHint;
};

void PrepareFloor(FloorTable& table, int n, float fps) {
    VelPerfController& controller = Controller();
    PrepareTable(controller, n, fps);
    std::lock_guard<std::mutex> controllerGuard(controller.mLock);
    std::lock_guard<std::mutex> guard(table.lock);
    table.sessions = controller.mSessionInfo;
    table.currentHint = controller.mCurrentHintId;
}

// The evaluation's single pass and choice; returns the candidate (kNoHint when vetoed or none).
int32_t FloorPass(const std::unordered_map<uint32_t, Stats>& sessions) {
    if (sessions.empty()) return kNoHint;
    float total = kFpsUnknown;
    bool uhd = false;
    for (const auto& entry : sessions) {
        const Stats& s = entry.second;
        if (s.kind == vel::COMPONENT_KIND_ENCODER || s.fps == kFpsUnknown) return kNoHint;
        if (static_cast<uint64_t>(s.width) * s.height == kUhdPixelCount) uhd = true;
        total += s.fps;
    }
    if (total >= 0.0f && total <= 45.0f) return kHintLowFps;
    if (total >= 216.0f && total <= 264.0f && uhd && sessions.size() == 1) return kHintUhdHighFps;
    return kNoHint;
}

// One lock/unlock, one find, one pass. Not inlined: the operation it stands beside is a call too.
__attribute__((noinline)) bool FloorUpdate(FloorTable& table, uint32_t id, float fps) {
    std::lock_guard<std::mutex> guard(table.lock);
    const auto it = table.sessions.find(id);
    if (it == table.sessions.end()) return false;
    it->second.fps = fps;
    return FloorPass(table.sessions) == table.currentHint;
}

__attribute__((noinline)) void FloorAddRemove(FloorTable& table, uint32_t id) {
    {
        std::lock_guard<std::mutex> guard(table.lock);
        table.sessions.try_emplace(id, Stats{kFpsUnknown, false, false, vel::COMPONENT_KIND_DECODER, kWidth, kHeight});
        benchmark::DoNotOptimize(FloorPass(table.sessions));
    }
    {
        std::lock_guard<std::mutex> guard(table.lock);
        const auto it = table.sessions.find(id);
        if (it != table.sessions.end()) table.sessions.erase(it);
        benchmark::DoNotOptimize(FloorPass(table.sessions));
    }
}

std::shared_ptr<VelPerfController> gSharedSource;

__attribute__((noinline)) std::shared_ptr<VelPerfController> FloorCopy() { return gSharedSource; }

// Ids visited in turn so the lookup does not always hit one bucket.
uint32_t IdAt(int64_t iteration, int n) { return kFirstId + static_cast<uint32_t>(iteration % n); }

void CheckHint(benchmark::State& state, int32_t expected) {
    if (Controller().mCurrentHintId != expected) state.SkipWithError("the hint in force is not the expected one");
}

void BM_UpdateSteady(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const float fps = kSteadyTotal / static_cast<float>(n);
    VelPerfController& controller = Controller();
    PrepareTable(controller, n, fps);
    int64_t i = 0;
    for (auto _ : state) controller.updateSessionStats(IdAt(i++, n), fps);
    CheckHint(state, kHintLowFps);
}

void BM_UpdateFlip(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const float fps = kSteadyTotal / static_cast<float>(n);
    VelPerfController& controller = Controller();
    PrepareTable(controller, n, fps);
    int64_t i = 0;
    // Even iterations release the low hint, odd ones apply it again.
    for (auto _ : state) controller.updateSessionStats(kFirstId, (i++ & 1) == 0 ? fps + kFlipStep : fps);
    // The last update released the hint after an odd count and applied it again after an even one.
    CheckHint(state, (i & 1) != 0 ? kNoHint : kHintLowFps);
}

void BM_UpdateFloor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const float fps = kSteadyTotal / static_cast<float>(n);
    FloorTable table;
    PrepareFloor(table, n, fps);
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(FloorUpdate(table, IdAt(i++, n), fps));
}

void BM_Instance(benchmark::State& state) {
    Controller();
    for (auto _ : state) {
        std::shared_ptr<VelPerfController> instance = VelPerfController::GetPerfControllerInstance();
        benchmark::DoNotOptimize(instance);
    }
}

void BM_SharedPtrCopy(benchmark::State& state) {
    gSharedSource = VelPerfController::GetPerfControllerInstance();
    for (auto _ : state) {
        std::shared_ptr<VelPerfController> copy = FloorCopy();
        benchmark::DoNotOptimize(copy);
    }
    gSharedSource.reset();
}

void BM_SharedPtrCopyRemote(benchmark::State& state) {
    vel::bench::SetRemoteSource(VelPerfController::GetPerfControllerInstance());
    for (auto _ : state) {
        std::shared_ptr<void> copy = vel::bench::RemoteCopy();
        benchmark::DoNotOptimize(copy);
    }
    vel::bench::SetRemoteSource(nullptr);
}

// Each thread updates a session of its own in a table of kMaxThreads sessions.
void BM_UpdateThreads(benchmark::State& state) {
    const float fps = kSteadyTotal / kMaxThreads;
    VelPerfController& controller = Controller();
    if (state.thread_index() == 0) PrepareTable(controller, kMaxThreads, fps);
    const uint32_t id = kFirstId + static_cast<uint32_t>(state.thread_index());
    for (auto _ : state) controller.updateSessionStats(id, fps);
}

FloorTable gThreadFloor;

void BM_UpdateThreadsFloor(benchmark::State& state) {
    const float fps = kSteadyTotal / kMaxThreads;
    if (state.thread_index() == 0) PrepareFloor(gThreadFloor, kMaxThreads, fps);
    const uint32_t id = kFirstId + static_cast<uint32_t>(state.thread_index());
    for (auto _ : state) benchmark::DoNotOptimize(FloorUpdate(gThreadFloor, id, fps));
}

void BM_AddRemove(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    VelPerfController& controller = Controller();
    PrepareTable(controller, n, kNoHintFps);
    for (auto _ : state) {
        controller.AddSession(kExtraId, false, false, vel::COMPONENT_KIND_DECODER, kWidth, kHeight);
        controller.RemoveSession(kExtraId);
    }
    CheckHint(state, kNoHint);
}

void BM_AddRemoveFloor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FloorTable table;
    PrepareFloor(table, n, kNoHintFps);
    for (auto _ : state) FloorAddRemove(table, kExtraId);
}

void TableSizes(benchmark::internal::Benchmark* b) {
    b->ArgName("sessions");
    for (const int n : {1, 4, 16, 64}) b->Arg(n);
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
    for (const int n : {1, 2, 4, kMaxThreads}) b->Threads(n);
    b->UseRealTime();
}

// iterations > 0 fixes every benchmark's iteration count: two runs that differ only in it, under an
// instruction counter, give the instructions of one iteration.
void RegisterAll(int64_t iterations) {
    using Shape = void (*)(benchmark::internal::Benchmark*);
    struct Entry {
        const char* name;
        void (*function)(benchmark::State&);
        Shape shape;
    };
    const Entry entries[] = {
        {"update_steady", BM_UpdateSteady, TableSizes},
        {"update_flip", BM_UpdateFlip, TableSizes},
        {"update_floor", BM_UpdateFloor, TableSizes},
        {"instance", BM_Instance, nullptr},
        {"shared_ptr_copy", BM_SharedPtrCopy, nullptr},
        {"shared_ptr_copy_remote", BM_SharedPtrCopyRemote, nullptr},
        {"update_threads", BM_UpdateThreads, ThreadCounts},
        {"update_threads_floor", BM_UpdateThreadsFloor, ThreadCounts},
        {"add_remove", BM_AddRemove, TableSizes},
        {"add_remove_floor", BM_AddRemoveFloor, TableSizes},
    };
    for (const Entry& entry : entries) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(entry.name, entry.function);
        if (entry.shape != nullptr) b->Apply(entry.shape);
        if (iterations > 0) b->Iterations(iterations);
    }
}

// Takes "--iterations=N" out of the arguments; 0 when absent. Exits with a message when malformed.
int64_t TakeIterations(int& argc, char** argv) {
    constexpr char kFlag[] = "--iterations=";
    int64_t iterations = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        char* end = nullptr;
        const long long value = std::strtoll(argv[i] + sizeof(kFlag) - 1, &end, 10);
        if (end == argv[i] + sizeof(kFlag) - 1 || *end != '\0' || value <= 0) {
            std::fprintf(stderr, "vel_benchmarks: %s: expected a positive iteration count\n", argv[i]);
            std::exit(2);
        }
        iterations = value;
    }
    argc = kept;
    return iterations;
}

}  // namespace

int main(int argc, char** argv) {
    vel::host::SetProperty(vel::kPerfLibProperty, VEL_CLIENT_FULL_PATH);
    vel::host::SetLogLevel(0);  // every debug message gated off
    vel::host::SetLogEcho(false);
    vel::host::SetPerfCallRecording(false);
    const VelPerfController& controller = Controller();
    if (controller.mPerfHint == nullptr || controller.mPerfLockRel == nullptr) {
        std::fprintf(stderr, "vel_benchmarks: the client stand-in %s did not bind\n", VEL_CLIENT_FULL_PATH);
        return 1;
    }
    // The media process has many threads; once a second thread has existed, reference counts are
    // updated atomically for the rest of the process's life. Start from there, not from the cheaper
    // single-threaded counts that only the first benchmarks would otherwise see.
    std::thread([] {}).join();
    const int64_t iterations = TakeIterations(argc, argv);
    benchmark::Initialize(&argc, argv);
    RegisterAll(iterations);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
