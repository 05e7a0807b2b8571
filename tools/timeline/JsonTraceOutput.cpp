// Objects are written as text directly (a run has millions of them); strings that are not plain
// printable ASCII are escaped by the JSON library.

#include "JsonTraceOutput.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace vel::timeline {

namespace {

// Appends text as a quoted JSON string. Text made only of printable ASCII without a quote or
// backslash is copied as it stands, and the rest goes through the JSON library, which is slower
// but escapes it.
void AppendString(std::string& out, const std::string& text) {
    bool plain = true;
    // Bytes from 0x80 up fail this test whether char is signed or not: signed they are negative
    // and so below 0x20, unsigned they are above 0x7e.
    for (const char c : text)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Text need not be UTF-8 (a scenario's, a capture's); such bytes become U+FFFD.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Seventeen significant digits give back every double exactly, nine every float (a reported rate).
void AppendNumber(std::string& out, double value, int digits = 17) {
    // JSON has no spelling for NaN or the infinities, and %g would print text that makes the
    // document unreadable.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The longest result with 17 digits, a sign, a point and a three-digit exponent takes 24
    // characters, so 32 leaves room for the terminator.
    char text[32];
    std::snprintf(text, sizeof(text), "%.*g", digits, value);
    out += text;
}

// The members of one JSON object, written in the order they are added.
class Object {
  public:
    // Key() returns the text being built, so the value lands straight after its key.
    Object& Str(const char* key, const std::string& value) {
        AppendString(Key(key), value);
        return *this;
    }
    Object& Int(const char* key, int64_t value) {
        Key(key) += std::to_string(value);
        return *this;
    }
    // The text goes in unescaped and must already be valid JSON.
    Object& Raw(const char* key, const std::string& text) {
        Key(key) += text;
        return *this;
    }
    Object& Args(const TraceArgs& args) {
        std::string& out = Key("args");
        out += '{';
        bool first = true;
        for (const TraceArg& arg : args.Items()) {
            if (!first) out += ',';
            first = false;
            AppendString(out, arg.key);
            out += ':';
            switch (arg.type) {
                case TraceArg::Type::Int: out += std::to_string(arg.integer); break;
                case TraceArg::Type::Num: AppendNumber(out, arg.number); break;
                case TraceArg::Type::Str: AppendString(out, arg.text); break;
                // A Bool argument carries its value in the integer field.
                case TraceArg::Type::Bool: out += arg.integer != 0 ? "true" : "false"; break;
                case TraceArg::Type::Null: out += "null"; break;
                case TraceArg::Type::Ints:
                    out += '[';
                    for (size_t i = 0; i < arg.ints.size(); ++i) {
                        if (i > 0) out += ',';
                        out += std::to_string(arg.ints[i]);
                    }
                    out += ']';
                    break;
            }
        }
        out += '}';
        return *this;
    }
    std::string Text() const { return "{" + mText + "}"; }

  private:
    // Starts a member and returns mText for the value to be appended; each call must be followed
    // by exactly one value. The comma depends on mText being non-empty, so Str("ph",
    // "M").Int("pid", 7) gives "ph":"M","pid":7. Keys are not escaped, so they must be plain text.
    std::string& Key(const char* key) {
        if (!mText.empty()) mText += ',';
        mText += '"';
        mText += key;
        mText += "\":";
        return mText;
    }
    std::string mText;
};

// Perfetto's importer drops an event before time 0 (trace_sorter_negative_timestamp_dropped).
TimeUs NotBeforeZero(TimeUs at) { return at < 0 ? 0 : at; }

const char* Unit(const DeviceSample& sample) {
    return sample.kind == DeviceSample::Kind::CpuFrequency ? "kHz" : "uW";
}

// Also the key of mBefore and mDeviceLast, so two counters must never share a name; CPU 4 gives
// "cpu 4 frequency".
std::string DeviceName(const DeviceSample& sample) {
    return sample.kind == DeviceSample::Kind::CpuFrequency ? "cpu " + std::to_string(sample.cpu) + " frequency"
                                                           : sample.rail + " power";
}

}  // namespace

JsonTraceOutput::JsonTraceOutput(std::ostream& out) : mOut(out) { mOut << "{\"traceEvents\": [\n"; }

// The separator goes before each event except the first, because JSON allows no comma after the
// last one and the writer cannot know which event that will be.
void JsonTraceOutput::Write(const std::string& event) {
    if (!mFirst) mOut << ",\n";
    mFirst = false;
    mOut << event;
}

void JsonTraceOutput::Process(uint32_t pid, const std::string& name) {
    Write(Object()
                  .Str("ph", "M")
                  .Str("name", "process_name")
                  .Int("pid", pid)
                  .Args(TraceArgs().Str("name", name))
                  .Text());
}

void JsonTraceOutput::Track(uint32_t pid, int tid, const std::string& name, int sortIndex) {
    Write(Object()
                  .Str("ph", "M")
                  .Str("name", "thread_name")
                  .Int("pid", pid)
                  .Int("tid", tid)
                  .Args(TraceArgs().Str("name", name))
                  .Text());
    // A second metadata event, since the name and the position of a track are separate records.
    Write(Object()
                  .Str("ph", "M")
                  .Str("name", "thread_sort_index")
                  .Int("pid", pid)
                  .Int("tid", tid)
                  .Args(TraceArgs().Int("sort_index", sortIndex))
                  .Text());
}

void JsonTraceOutput::Slice(uint32_t pid, int tid, TimeUs start, TimeUs end, const std::string& name,
                            const char* category, const TraceArgs& args) {
    // Both ends are clamped before the duration is taken, so the end stays in place: -300 to 200
    // becomes ts 0, dur 200. A slice wholly before 0 becomes one of length 0 at 0.
    Write(Object()
                  .Str("ph", "X")
                  .Str("name", name)
                  .Str("cat", category)
                  .Int("ts", NotBeforeZero(start))
                  .Int("dur", NotBeforeZero(end) - NotBeforeZero(start))
                  .Int("pid", pid)
                  .Int("tid", tid)
                  .Args(args)
                  .Text());
}

void JsonTraceOutput::Instant(uint32_t pid, int tid, TimeUs at, const std::string& name, const char* category,
                              const TraceArgs& args) {
    Write(Object()
                  .Str("ph", "i")
                  .Str("s", "t")
                  .Str("name", name)
                  .Str("cat", category)
                  .Int("ts", NotBeforeZero(at))
                  .Int("pid", pid)
                  .Int("tid", tid)
                  .Args(args)
                  .Text());
}

// The arguments are built by hand because TraceArgs numbers are printed with 17 digits. A rate
// that was the float 59.94 is written as 59.9399986 with 9 digits, not 59.939998626708984.
void JsonTraceOutput::Counter(uint32_t pid, TimeUs at, const std::string& name, const char* series, double value,
                              CounterKind kind) {
    std::string shown;
    AppendNumber(shown, value, kind == CounterKind::Rate ? 9 : 17);
    std::string args = "{";
    AppendString(args, series);
    args += ':';
    args += shown;
    args += '}';
    Write(Object().Str("ph", "C").Str("name", name).Int("ts", NotBeforeZero(at)).Int("pid", pid).Raw("args", args).Text());
}

void JsonTraceOutput::Device(const DeviceSample& sample) {
    const std::string name = DeviceName(sample);
    if (sample.at < 0) {  // held: only the value at time 0 is written, once the next sample or the end comes
        // Overwrites the earlier held sample. With 1800000 at -50, 1200000 at -10 and 1500000 at
        // 40, the trace gets 1200000 at 0 and 1500000 at 40.
        mBefore.insert_or_assign(name, sample);
        return;
    }
    const auto before = mBefore.find(name);
    if (before != mBefore.end()) {
        // A sample exactly at 0 gives the value there itself, so the held one is dropped.
        if (sample.at > 0) DeviceCounter(0, name, Unit(before->second), before->second.value);
        mBefore.erase(before);
    }
    DeviceCounter(sample.at, name, Unit(sample), sample.value);
}

void JsonTraceOutput::DeviceCounter(TimeUs at, const std::string& name, const char* unit, int64_t value) {
    const auto last = mDeviceLast.find(name);
    // A counter keeps its value until its next event, so a repeated value adds nothing but size.
    if (last != mDeviceLast.end() && last->second == value) return;
    mDeviceLast[name] = value;
    constexpr uint32_t kDevicePid = 0;
    // The process is named at its first counter, so a trace without device samples shows no empty
    // device process.
    if (!mDeviceNamed) {
        Process(kDevicePid, "device");
        mDeviceNamed = true;
    }
    Counter(kDevicePid, at, name, unit, static_cast<double>(value), CounterKind::Whole);
}

void JsonTraceOutput::Finish(const TraceOptions& options) {
    // Counters with no sample from time 0 on are still held here; they must be written before the
    // event array is closed below.
    for (const auto& [name, sample] : mBefore) DeviceCounter(0, name, Unit(sample), sample.value);
    mBefore.clear();
    Object other;
    other.Str("tool", options.tool).Str("source", options.source).Str("clock", options.clock);
    if (options.origin) other.Str("origin", *options.origin);
    mOut << "\n], \"displayTimeUnit\": \"ms\", \"otherData\": " << other.Text() << "}\n";
    // Pushes out buffered text so that a late write error shows in Failed().
    mOut.flush();
}

}  // namespace vel::timeline
