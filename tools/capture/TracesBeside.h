// A bugreport zip's Perfetto traces, read after its text (see kMaxLinesBeside): the text's lines
// of the controller are kept as they are handed on, so that a trace's may be found among them, and
// a text with none leaves its place to the first trace that has some.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "CaptureReader.h"

namespace vel::logcat {

// The controller's lines of a bugreport's text, kept to find a trace's lines among them; and, until
// the first of them, what the text told the consumer, held so that a text with no line of the
// controller leaves its clock to the trace read in its place.
class TextBesideTraces : public LibraryLineConsumer {
  public:
    explicit TextBesideTraces(LibraryLineConsumer& next) : mNext(next) {}

    void OnOrigin(const CaptureCounts& counts) override {
        if (mPassing) return mNext.OnOrigin(counts);
        mOrigin = counts;
        Hold({Held::Kind::Origin, 0, {}});
    }
    void OnLibraryLine(const LibraryLine& line) override {
        if (!mPassing) Release();
        if (mLines.size() < kMaxLinesBeside)
            mLines.emplace(std::make_tuple(line.pid, line.tid, std::string(line.text)), line.timeUs);
        mNext.OnLibraryLine(line);
    }
    void OnRestart(uint64_t number, std::string_view why) override {
        if (mPassing) return mNext.OnRestart(number, why);
        Hold({Held::Kind::Restart, number, std::string(why)});
    }
    void OnPart(const std::string& entry) override {
        if (mPassing) return mNext.OnPart(entry);
        Hold({Held::Kind::Part, 0, entry});
    }

    // Whether the text gave a line of the controller (and so told the consumer all it held).
    bool Passing() const { return mPassing; }
    // Tells the consumer what is held: no trace is read in the text's place.
    void Release() {
        mPassing = true;
        for (const Held& held : mHeld) {
            if (held.kind == Held::Kind::Origin) mNext.OnOrigin(mOrigin);
            if (held.kind == Held::Kind::Restart) mNext.OnRestart(held.number, held.text);
            if (held.kind == Held::Kind::Part) mNext.OnPart(held.text);
        }
        mHeld.clear();
    }
    // The times of the text's lines with this pid, tid and message.
    auto Times(int64_t pid, int64_t tid, const std::string& text) const {
        return mLines.equal_range(std::make_tuple(pid, tid, text));
    }

  private:
    struct Held {
        enum class Kind { Origin, Restart, Part } kind;
        uint64_t number;
        std::string text;
    };
    void Hold(Held held) {
        mHeld.push_back(std::move(held));
        // A text of restarts and parts without a line of the controller is told as it comes.
        if (mHeld.size() > kMostHeld) Release();
    }
    static constexpr size_t kMostHeld = 4096;

    LibraryLineConsumer& mNext;
    bool mPassing = false;
    CaptureCounts mOrigin;
    std::vector<Held> mHeld;
    std::multimap<std::tuple<int64_t, int64_t, std::string>, int64_t> mLines;
};

// Reads each Perfetto trace of a bugreport zip after its text, which text has handed on.
void ReadTracesBeside(ByteSource& source, const TextBesideTraces& text, LibraryLineConsumer& consumer,
                      CaptureCounts& counts);

}  // namespace vel::logcat
