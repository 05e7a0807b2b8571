// Random runs of the observers as scenarios, shared by the suites that play them: both kinds,
// sizes around 2160p in both orientations, boost flags, rates at the ends of both ranges, -1, nan
// and inf, removals of every kind, duplicate ids, double removals, refusals and handle-0 answers,
// every client variant and log level, now and then a crowd of sessions; with direct calls, the
// controller's exported operations called directly among the events, with any arguments.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vel::test {

// Writes one random scenario as text: a client line, a log-level line, then timed steps that each
// name an observer event, a service answer or, if asked for, a direct controller call. One
// generator makes all the choices, so the seed decides the text, and adding, dropping or
// reordering a draw changes what follows it. The writer also tracks which observer names exist, so
// that events go to created ones. EnvNumber lets a number such as a seed come from the
// environment: base 0 reads "0x10" as 16 and "010" as 8, unset or empty text gives the fallback,
// and text without a number gives 0.
inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

class ScenarioWriter {
  public:
    // With the same seed the two modes part at the first step, since Direct spends an extra draw
    // there on whether to call the controller.
    enum class Calls { ObserversOnly, Direct };
    explicit ScenarioWriter(uint64_t seed, Calls calls = Calls::ObserversOnly)
        : mRandom(seed), mDirect(calls == Calls::Direct) {}

    std::string Write() {
        std::ostringstream out;
        // Repeats are weights: Pick takes each entry with equal chance, so "full" comes up 9 times
        // in 16 and each other client once.
        static const char* const kClients[] = {"full", "full", "full", "full", "full", "full", "full", "full",
                                               "full", "no_lock_acq", "no_lock_rel",
                                               "no_hint", "unresolved", "missing", "empty", "none"};
        static const char* const kLevels[] = {"0x3", "0x3", "0x3", "0x3", "0x1", "0x2", "0", "0x01000003"};
        out << "client " << Pick(kClients) << "\n";
        out << "loglevel " << Pick(kLevels) << "\n";
        // Now and then a crowd, past the number of sessions one kept table holds one by one.
        const bool crowd = Below(8) == 0;
        // Ids are drawn apart from observer names, so a small range makes two observers share an
        // id often: 0 to 3 normally, 0 to 39 in a crowd of 36 names.
        mIds = crowd ? 40 : 4;
        const int observers = crowd ? 36 : Below(3) == 0 ? 1 + Below(4) : 1;
        const int steps = crowd ? 120 + Below(60) : 8 + Below(40);
        for (int step = 0; step < steps; ++step) {
            // This opens a line that every branch below must finish with a line end, also when
            // Ensure spends the step on creating the observer.
            out << "+" << Below(200) << "ms ";
            const std::string observer = "o" + std::to_string(Below(observers));
            if (mDirect && Below(3) == 0) {
                Direct(out);
                continue;
            }
            // Of the 14 outcomes 8 are rate changes (4 to 7 and the default), 2 are starts, and
            // answers, creations, removals and destructions have one each.
            switch (Below(14)) {
                case 0:
                    Answer(out);
                    break;
                case 1:
                    // No onStarted follows here, unlike in Ensure, so later events can reach an
                    // observer that was never started.
                    out << observer << " = Create(\"c2.vel.codec\", " << Kind() << ", " << Below(mIds) << ", "
                        << (Below(8) == 0 ? "false" : "true") << ")\n";
                    // Without this a recreated name would be listed twice, and a later destroy,
                    // which drops one entry, would leave it looking alive.
                    Forget(observer);  // again on the same name replaces it
                    mCreated.push_back(observer);
                    break;
                case 2:
                case 3:
                    if (Ensure(out, observer, observers)) Started(out, observer);
                    break;
                case 4:
                case 5:
                case 6:
                case 7:
                    if (Ensure(out, observer, observers)) out << observer << ".onFPSChange(" << RateText() << ")\n";
                    break;
                case 8:
                    if (Ensure(out, observer, observers)) {
                        // The name stays in mCreated after a removal, so a second removal or a
                        // rate change can follow on the same observer.
                        static const char* const kRemovals[] = {"onStopped()", "onReleased()", "onError()",
                                                                "onTripped()"};
                        out << observer << "." << Pick(kRemovals) << "\n";
                    }
                    break;
                case 9:
                    // The comma keeps Forget under the if: when Ensure has only just created the
                    // observer, nothing is destroyed and the name stays listed.
                    if (Ensure(out, observer, observers)) out << "destroy " << observer << "\n", Forget(observer);
                    break;
                default:
                    if (Ensure(out, observer, observers)) out << observer << ".onFPSChange(" << RateText() << ")\n";
                    break;
            }
        }
        return out.str();
    }

    // Draws a caller makes here advance the same generator and so change what Write produces
    // afterwards.
    std::mt19937_64& Random() { return mRandom; }

  private:
    // Gives 0 to n - 1; n must be positive, as the remainder by zero is undefined.
    int Below(int n) { return static_cast<int>(mRandom() % static_cast<uint64_t>(n)); }
    template <size_t N>
    const char* Pick(const char* const (&items)[N]) {
        return items[Below(static_cast<int>(N))];
    }

    // Creates and starts the observer first when it does not exist yet; false when the line was
    // spent on that.
    bool Ensure(std::ostringstream& out, const std::string& observer, int) {
        for (const std::string& name : mCreated)
            if (name == observer) return true;
        // One step becomes two lines here, such as "+12ms o0 = Create(...)" and "+7ms
        // o0.onStarted(...)"; the second delay is written now because Started only adds the event.
        out << observer << " = Create(\"c2.vel.codec\", " << Kind() << ", " << Below(mIds) << ", true)\n+"
            << Below(50) << "ms ";
        Started(out, observer);
        mCreated.push_back(observer);
        return false;
    }
    // Mostly decoders: only they let a hint be applied.
    int Kind() { return Below(4) == 0 ? 2 : 1; }
    void Forget(const std::string& observer) {
        for (auto it = mCreated.begin(); it != mCreated.end(); ++it)
            if (*it == observer) {
                mCreated.erase(it);
                return;
            }
    }

    void Started(std::ostringstream& out, const std::string& observer) {
        // The last size tests 32-bit overflow: 1024 * 4202404 is 4303261696, which modulo 2^32 is
        // 8294400, the same as 3840 * 2160. 3840 by 2161 lies just one row above that area.
        static const char* const kSizes[] = {"3840, 2160", "2160, 3840", "3840, 2160", "1920, 1080", "4096, 2160",
                                             "1280, 720",  "3840, 2161", "1024, 4202404"};
        out << observer << ".onStarted(" << Pick(kSizes) << ", " << (Below(2) ? "true" : "false") << ", "
            << (Below(4) == 0 ? "true" : "false") << ")\n";
    }

    // One of the controller's exported operations, called directly with any of its arguments.
    void Direct(std::ostringstream& out) {
        static const char* const kHints[] = {"-1", "0x1502", "0x1505", "0x1503", "0x41c00000", "0", "7"};
        static const char* const kLimits[] = {"2500", "0", "100"};
        static const char* const kSizes[] = {"3840, 2160", "1920, 1080", "2160, 3840"};
        out << "controller.";
        switch (Below(9)) {
            case 0:
                out << "init()\n";
                break;
            case 1:
                out << "acquire(" << Below(3) << ", " << Below(4) << ")\n";  // kind 3: no such kind
                break;
            case 2:
                out << "release()\n";
                break;
            case 3:
                out << "schedBoost(" << Pick(kLimits) << ")\n";
                break;
            case 4:
                out << "powerHint(" << Pick(kHints) << ")\n";
                break;
            case 5:
                out << "AddSession(" << Below(mIds) << ", " << (Below(2) ? "true" : "false") << ", "
                    << (Below(4) == 0 ? "true" : "false") << ", " << Below(3) << ", " << Pick(kSizes) << ")\n";
                break;
            case 6:
                out << "RemoveSession(" << Below(mIds) << ")\n";
                break;
            case 7:
                out << "updateSessionStats(" << Below(mIds) << ", " << RateText() << ")\n";
                break;
            default:
                out << "PowerHintEvaluator()\n";
                break;
        }
    }

    void Answer(std::ostringstream& out) {
        static const char* const kPoints[] = {"perf_hint", "perf_hint", "perf_lock_acq", "perf_lock_rel"};
        const char* point = Pick(kPoints);
        switch (Below(4)) {
            case 0:
                out << "answer " << point << " auto\n";
                break;
            case 1:
                // The default answer is -1, 0 or 1, so refusals and handle 0 both occur.
                out << "answer " << point << " default " << Below(3) - 1 << "\n";
                break;
            default: {
                out << "answer " << point << " next";
                const int count = 1 + Below(3);
                // One to three answers in a row, each from -1 to 3.
                for (int i = 0; i < count; ++i) out << " " << Below(5) - 1;
                out << "\n";
                break;
            }
        }
    }

    std::string RateText() {
        static const char* const kRates[] = {"0",   "1",    "30",  "45",    "46",    "47",        "44.999",
                                             "46.0001", "-1", "nan", "inf", "-inf", "216",     "217",
                                             "264", "265",  "266", "240",   "120",   "217.0001",  "264.9999",
                                             "15",  "23",   "0.5", "-0.5",  "-2",    "132.5",     "1e-40"};
        static const char* const kInRange[] = {"30", "15", "45", "46", "240", "217", "265", "10", "1"};
        // Half the rates come from this list, a tenth are random reals, and the remaining four
        // tenths come from kRates with its edge values.
        if (Below(2) == 0) return Pick(kInRange);
        if (Below(5) == 0) {
            std::ostringstream text;
            // The stream keeps six significant digits, so 132.456789 is written as 132.457.
            text << std::uniform_real_distribution<double>(-2.0, 300.0)(mRandom);
            return text.str();
        }
        return Pick(kRates);
    }

    std::mt19937_64 mRandom;
    bool mDirect;
    // Names created and not yet destroyed, each at most once; Write does not clear it.
    std::vector<std::string> mCreated;
    int mIds = 4;
};

}  // namespace vel::test
