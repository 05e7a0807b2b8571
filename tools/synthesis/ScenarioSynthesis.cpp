// The search behind vel_logcat --scenario: a concrete model of the controller played forward over
// the capture's lines, with depth-first backtracking over what the log leaves unknown, then the
// scenario played through the real library to confirm it. The bounds are in the header.
//
// Each step explains the next unexplained line by one operation (an observer event, a direct
// call, or the creation of the controller): the model plays it and the lines it writes under the
// scenario's log level must be exactly the capture's next lines. An operation may also write
// nothing (a removal, an update a hidden class keeps out of the log); at most kMaxSilentRun such
// in a row. Inside an operation every unknown is asked of Choose(n), which takes option 0 unless
// the alternative being tried says otherwise; the options not taken become alternatives to try on
// backtracking. Attributes are journaled so that backtracking undoes them without copying.

#include "ScenarioSynthesis.h"

#include <algorithm>
#include <cerrno>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

#include "CaptureReader.h"
#include "Formatted.h"
#include "PolicyRules.h"
#include "Scenario.h"
#include "ScenarioPlay.h"

namespace vel::logcat {

namespace {

constexpr int kDebug = rules::kPriorityDebug;
constexpr int kWarn = rules::kPriorityWarn;
constexpr int kError = rules::kPriorityError;
constexpr int32_t kHintLow = rules::kHintLowFps;
constexpr int32_t kHintUhd = rules::kHintUhdHighFps;
constexpr const auto& kOpcodeByKind = rules::kPerfLockOpcodeByKind;
constexpr uint32_t kSchedBoostLimit = rules::kSchedBoostLimit;

enum class Variant { Full, NoHint, NoLockRel, NoLockAcq, None, Missing, Unresolved, Empty, Property };
const char* VariantName(Variant v) {
    switch (v) {
        case Variant::Full: return "full";
        case Variant::NoHint: return "no_hint";
        case Variant::NoLockRel: return "no_lock_rel";
        case Variant::NoLockAcq: return "no_lock_acq";
        case Variant::None: return "none";
        case Variant::Missing: return "missing";
        case Variant::Unresolved: return "unresolved";
        case Variant::Empty: return "empty";
        case Variant::Property: return "property";
    }
    return "full";
}

enum class Tri : uint8_t { Open, Yes, No };

// A session id as the library's lines print it: with %d, so an id of 2^31 and above is negative.
int64_t Printed(uint32_t id) { return static_cast<int32_t>(id); }

// One enrolment: what the log never tells, fixed when an evaluation first depends on it.
struct Instance {
    uint32_t id = 0;
    Tri kindTwo = Tri::Open;  // Yes: kind 2
    Tri uhd = Tri::Open;      // Yes: 3840 x 2160
    bool boost = false;
    float fps = rules::kFpsUnknown;  // the rate last reported (journaled, so a table need not change for it)
};

enum class Need : uint8_t { Positive, Zero, Negative, NonNegative, Exact };
enum class Entry : uint8_t { LockAcq, LockRel, Hint };

// The answer one service call must get.
struct Answer {
    Entry entry = Entry::Hint;
    bool endHint = false;
    Need need = Need::Positive;
    int32_t value = 0;  // Exact
};

// A session in the table: its enrolment (whose rate is kept there) and its boost flag; fixed once
// inserted, so that a state's table changes only on an enrolment or a removal.
struct Session {
    size_t instance = 0;
    bool boost = false;
};

// The model's one table of sessions, visited the latest enrolled first (as the library's container
// visits a small table), whatever the search undid on its way: an undone removal puts the session
// back in its place. The library's container sums the rates in an order of its own;
// Model::Evaluate says where that can matter.
class Sessions {
    using Order = std::map<uint64_t, std::pair<uint32_t, Session>, std::greater<uint64_t>>;

  public:
    class const_iterator {
      public:
        explicit const_iterator(Order::const_iterator at) : mAt(at) {}
        const std::pair<uint32_t, Session>& operator*() const { return mAt->second; }
        const std::pair<uint32_t, Session>* operator->() const { return &mAt->second; }
        const_iterator& operator++() {
            ++mAt;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return mAt == other.mAt; }
        bool operator!=(const const_iterator& other) const { return mAt != other.mAt; }

      private:
        Order::const_iterator mAt;
    };

    const_iterator begin() const { return const_iterator(mOrder.begin()); }
    const_iterator end() const { return const_iterator(mOrder.end()); }
    size_t size() const { return mOrder.size(); }
    bool empty() const { return mOrder.empty(); }
    size_t count(uint32_t id) const { return mPlace.count(id); }
    const_iterator find(uint32_t id) const {
        const auto it = mPlace.find(id);
        return it == mPlace.end() ? end() : const_iterator(mOrder.find(it->second));
    }
    // Adds a session (at place, to put back one removed there); gives its place.
    uint64_t Insert(uint32_t id, const Session& session, std::optional<uint64_t> place = std::nullopt) {
        const uint64_t at = place ? *place : mNext++;
        mOrder.emplace(at, std::make_pair(id, session));
        mPlace.emplace(id, at);
        return at;
    }
    // Removes a session; gives the place it had.
    uint64_t Erase(uint32_t id) {
        const auto it = mPlace.find(id);
        const uint64_t at = it->second;
        mOrder.erase(at);
        mPlace.erase(it);
        return at;
    }

  private:
    Order mOrder;
    std::unordered_map<uint32_t, uint64_t> mPlace;
    uint64_t mNext = 0;
};

// mPerfLockHandle: a value, or (answer >= 0) the answer of the call that stored it, which a later
// line may print.
struct Handle {
    int32_t value = 0;
    int64_t answer = -1;
};

// A state is copied at every step of the search, and a choice point keeps one: a few words, since
// the table is the search's one table, whose changes are journaled like the enrolments' attributes.
struct State {
    bool created = false;
    bool acq = false, rel = false, hint = false;  // entry points bound
    int32_t current = -1;
    Handle handle;
    // Sessions in the table whose rate is not reported yet, and of kind 2: either vetoes every
    // hint, so that an evaluation over a crowd of sessions need not visit them.
    size_t unknownRates = 0, kindTwo = 0;
};

// Silent: the operations that write nothing before a line, not yet listed (see Candidates).
enum class Op : uint8_t {
    Create, Init, Enroll, Update, Remove, Acquire, Release, Boost, PowerHint, Evaluate, Prologue, Silent,
    RemoveStale  // every session the capture does not name again, removed one after another
};

struct Candidate {
    Op op = Op::Update;
    uint32_t id = 0;
    float fps = 0.0f;
    uint32_t kind = 1;
    int32_t hintId = 0;
    Variant variant = Variant::Full;
    bool enrollFirst = false;  // an unseen enrolment before the update (class 1 hidden)
    bool boostFirst = false;   // the boost option first
    bool silent = false;       // may write nothing (else it must write the next line)
    bool lastOfStale = false;  // RemoveStale: session id is removed last
};

struct Alternative {
    Candidate candidate;
    std::vector<int> choices;
};

// One operation of the history, kept until the scenario is written: 64 bytes, for a history may
// have a million (indexes are 32 bits; SynthesizeScenario refuses more lines than that).
struct Command {
    int64_t timeUs = 0;
    uint32_t id = 0;
    uint32_t instance = 0;  // the enrolment's record; kNoInstance for none
    uint32_t kind = 1;
    uint32_t firstAnswer = 0, answers = 0;
    uint32_t lineBegin = 0, lineEnd = 0;  // the capture lines it writes
    // The controller after the command, as the model has it: stated as expectations where it
    // changed, so that a play writing more than the capture's lines fails too.
    uint32_t sessionsAfter = 0;
    int32_t hintAfter = -1;
    float fps = 0.0f;
    int32_t hintId = 0;
    Op op = Op::Update;
    Variant variant = Variant::Full;
    bool boost = false;
    bool prologue = false;
    bool silent = false;  // writes nothing visible
    bool hiddenUpdate = false;
    bool stateKnown = false;
    // The library writes more than the lines the search was given (the last operation of a
    // contradiction's history, which goes on to write what the capture contradicts).
    bool overran = false;
};
constexpr uint32_t kNoInstance = UINT32_MAX;

// Where the scenario of a contradiction capture fails: the flagged line, stated as an expectation
// of the last operation of the history (which overran the lines explained, or wrote the lines just
// before the flagged one at its time), or of one more operation the line stands for.
struct Failing {
    size_t flagged = 0;
    bool onLast = false;
};

struct JournalEntry {
    enum class What : uint8_t { Instance, Answer, Inserted, Erased };
    What what = What::Instance;
    size_t index = 0;    // Instance, Answer
    uint32_t id = 0;     // Inserted, Erased
    uint64_t place = 0;  // Erased: where the session stood in the table
    Instance instance;
    Answer answer;
    Session session;     // Erased
};

// The lines that name a session by its id.
bool NamesSession(MessageId id) {
    return id == MessageId::Enrolling || id == MessageId::RateUpdated || id == MessageId::AlreadyRemoved ||
           id == MessageId::SessionNotFound;
}

class Model;

class Search {
  public:
    Search(const KeptLines& lines, const SynthesisOptions& options, size_t end)
        : mLines(lines), mOptions(options), mEnd(end) {
        for (size_t i = 0; i < end; ++i) {
            const int c = DebugClassOf(lines[i].id);
            if (c == 1) mLevel |= 1;
            if (c == 2) mLevel |= 2;
        }
        mFirstUs = lines.empty() ? 0 : lines[0].timeUs;
        for (size_t i = 0; i < end; ++i)
            switch (lines[i].id) {
                case MessageId::Enrolling:
                case MessageId::RateUpdated:
                case MessageId::AlreadyRemoved:
                case MessageId::SessionNotFound:
                    if (mNamed.size() < 4) mNamed.insert(static_cast<uint32_t>(lines[i].value));
                    break;
                default:
                    break;
            }
        while (mNamed.count(mUnnamed) != 0) ++mUnnamed;
        for (size_t i = 0; i < end; ++i)
            if (NamesSession(lines[i].id)) ++mMentions[static_cast<uint32_t>(lines[i].value)].second;
        uint32_t offset = 0;
        for (auto& [sid, span] : mMentions) {
            span.first = offset;
            offset += span.second;
            span.second = 0;
        }
        mMentionLines.resize(offset);
        for (size_t i = 0; i < end; ++i)
            if (NamesSession(lines[i].id)) {
                auto& span = mMentions[static_cast<uint32_t>(lines[i].value)];
                mMentionLines[span.first + span.second++] = static_cast<uint32_t>(i);
            }
    }

    // Runs the search; true when every line up to end is explained.
    bool Run(std::string& why);

    uint32_t Level() const { return mLevel; }
    // The scenario, after a successful Run; with failing, the flagged line is stated as what the
    // last operation writes.
    // Written into out as it is made, a command at a time (a scenario of a long capture is tens of
    // megabytes); lastCommandLine is the scenario line of its last command. False when out cannot
    // be written.
    bool Write(SynthesisChoices& choices, const std::optional<Failing>& failing, std::FILE* out,
               int64_t& lastCommandLine);
    // The last operation of the history, if any.
    const Command* Last() const { return mCommands.empty() ? nullptr : &mCommands.back(); }
    uint64_t Steps() const { return mSteps; }
    size_t Furthest() const { return mFurthest; }

  private:
    bool Class1() const { return (mLevel & 1) != 0; }
    bool Class2() const { return (mLevel & 2) != 0; }
    bool HeadCut() const;
    // The client a binding line shows (Full for any other line).
    Variant VariantOf(const SynthesisLine& binding) const;

    std::vector<Candidate> Candidates(const State& state, size_t pos, int silentRun) const;
    std::vector<Candidate> SilentCandidates(size_t pos) const;
    void EvaluationCandidates(const State& state, size_t pos, std::vector<Candidate>& out) const;
    // Whether removing session sid before line pos can lead anywhere, and how likely: -1 never (its
    // next line is a rate update, which a removed session cannot write, and an enrolment in
    // between would show), 0 first (the capture never names it again, or next says it is gone),
    // 1 after those (it is enrolled again later).
    int RemovalRank(uint32_t sid, size_t pos) const;
    // The sessions in the table the capture does not name from line pos on.
    std::vector<uint32_t> Stale(size_t pos) const;
    // The removals of the sessions in the table that can lead anywhere, the likeliest first.
    std::vector<uint32_t> Removable(size_t pos, std::optional<uint32_t> except) const;
    bool Apply(const Alternative& alternative, State& state, size_t pos, size_t& consumed,
               std::vector<Alternative>& siblings);
    // The operations one step adds to the history: each opened before the model plays it and
    // closed after, with the lines it wrote and the state it left.
    struct StepCommands {
        Search& search;
        Model& model;
        State& state;
        size_t pos;
        uint32_t id;
        bool prologue;
        size_t Open(Op op);
        void Close(size_t index);
    };
    void PrologueClient(Model& model);
    void ApplyPrologue(StepCommands& step, Model& model, State& state);

    void Undo(size_t commands, size_t instances, size_t answers, size_t journal);
    std::string LinesComment(const Command& cmd, SynthesisChoices& choices) const;
    void WriteAnswers(const Command& cmd, int64_t at, int& nextHandle, replay::ScenarioPrinter& printer,
                      SynthesisChoices& choices) const;

    const KeptLines& mLines;
    const SynthesisOptions& mOptions;
    size_t mEnd;
    uint32_t mLevel = 0;
    int64_t mFirstUs = 0;
    std::deque<Instance> mInstances;
    std::deque<Answer> mAnswers;
    // The history's operations: those no choice point can take back go, in blocks, to a temporary
    // file (mSpilled of them, the first ones), which the writer reads again; the rest are here.
    std::deque<Command> mCommands;
    size_t mSpilled = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> mSpill{nullptr, std::fclose};
    bool mSpillFailed = false;
    bool mFirstIsPrologue = false;
    size_t CommandCount() const { return mSpilled + mCommands.size(); }
    // Moves the operations before limit (an index of the history) to the file, when enough are here.
    void Spill(size_t limit);
    // What the steps since the oldest choice point changed, to be undone on backtracking; what
    // came before it is committed and dropped (mJournalBase entries so far).
    std::deque<JournalEntry> mJournal;
    size_t mJournalBase = 0;
    size_t JournalEnd() const { return mJournalBase + mJournal.size(); }
    Sessions mTable;  // the sessions of the state the search stands on; journaled
    // The enrolments (true) and removals of the history so far, and the library's own container
    // after them, which the model keeps only to sum near an end of a range in the library's order:
    // brought up to date when needed, and built again from the start where the search undid some.
    std::vector<std::pair<uint32_t, bool>> mTableOps;
    std::unordered_map<uint32_t, char> mLibrary;
    size_t mLibraryOps = 0;
    bool mLibraryStale = false;
    const std::unordered_map<uint32_t, char>& LibraryTable() {
        if (mLibraryStale) {
            mLibrary = std::unordered_map<uint32_t, char>();
            mLibraryOps = 0;
            mLibraryStale = false;
        }
        for (; mLibraryOps < mTableOps.size(); ++mLibraryOps) {
            const auto& [id, inserted] = mTableOps[mLibraryOps];
            if (inserted) mLibrary.try_emplace(id, 0);
            else mLibrary.erase(id);
        }
        return mLibrary;
    }
    Variant mVariant = Variant::Full;
    std::string mPropertyPath;
    std::set<uint32_t> mNamed;  // a few session ids the capture names, for enrolments it hides
    // The lines that name each session, in order: a span of mMentionLines per session id.
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> mMentions;  // id -> first, count
    std::vector<uint32_t> mMentionLines;
    // The lines that name session sid, as [begin, end); empty for one never named.
    std::pair<const uint32_t*, const uint32_t*> MentionsOf(uint32_t sid) const {
        const auto it = mMentions.find(sid);
        if (it == mMentions.end()) return {nullptr, nullptr};
        const uint32_t* begin = mMentionLines.data() + it->second.first;
        return {begin, begin + it->second.second};
    }
    uint32_t mUnnamed = 1000;   // an id it never names
    uint64_t mSteps = 0;
    size_t mFurthest = 0;
    friend class Model;

  public:
    // How much later than an operation's first line its other lines may be stamped: 0 for a
    // capture the replay wrote; a device's clock moves while one operation writes.
    int64_t mSpreadUs = 0;
    // Whether a direct call of release(), powerHint() or schedBoost() may explain a line an
    // observer's event could write too: first not, as the check assumes.
    bool mDirect = false;
    // A prologue even where the first line could begin the controller's life.
    bool mForcePrologue = false;
    // A session the capture never names holds the prologue's low hint (see ApplyPrologue).
    bool mUnnamedHolder = false;
    bool TakesPrologue() const { return HeadCut(); }
    // The last operation may write more than the lines given (a contradiction's history, whose last
    // operation goes on to write what the capture contradicts).
    bool mOpenEnd = false;
};

// Plays one operation on a state, writing the lines the library would write, each compared at
// once with the capture's next lines.
class Model {
  public:
    Model(Search& search, State& state, const std::vector<int>& choices, size_t pos, bool prologue)
        : mSearch(search), mState(state), mChoices(choices), mPos(pos), mPrologue(prologue) {}

    int Choose(int options) {
        if (options <= 1) return 0;
        const int choice = mTaken.size() < mChoices.size() ? mChoices[mTaken.size()] : 0;
        mTaken.push_back(choice);
        mArity.push_back(options);
        return choice;
    }

    bool ok = true;
    bool overran = false;
    size_t consumed = 0;
    std::vector<int> mTaken, mArity;

    void Create(Variant variant) {
        mState.created = true;
        Emit(kDebug, MessageId::PerfHintInit, 0);
        Bind(variant);
    }

    // The binding, also by a direct init(): the same client fails in the same place again.
    void Bind(Variant variant) {
        mState.acq = mState.rel = mState.hint = false;
        switch (variant) {
            case Variant::Full:
                mState.acq = mState.rel = mState.hint = true;
                Emit(kDebug, MessageId::ControlEnabled, 0);
                break;
            case Variant::NoHint:
                mState.acq = mState.rel = true;
                Emit(kError, MessageId::NoHint, 0);
                break;
            case Variant::NoLockRel:
                mState.acq = true;
                Emit(kError, MessageId::NoLockRel, 0);
                break;
            case Variant::NoLockAcq: Emit(kError, MessageId::NoLockAcq, 0); break;
            case Variant::None:
            case Variant::Empty: Emit(kError, MessageId::PathMissing, 0); break;
            case Variant::Missing:
            case Variant::Unresolved:
            case Variant::Property: Emit(kError, MessageId::OpenFailed, 0); break;
        }
    }

    void Enroll(uint32_t id, bool boost, uint32_t& instance) {
        Emit(kDebug, MessageId::Enrolling, Printed(id));
        const auto it = mSearch.mTable.find(id);
        if (it == mSearch.mTable.end()) {
            Instance fresh;
            fresh.id = id;
            fresh.boost = boost;
            mSearch.mInstances.push_back(fresh);
            instance = static_cast<uint32_t>(mSearch.mInstances.size() - 1);
            Session session;
            session.instance = instance;
            session.boost = boost;
            Insert(id, session);
        } else {
            instance = static_cast<uint32_t>(it->second.instance);
        }
        if (boost) SchedBoost(kSchedBoostLimit);
        else Evaluate();
    }

    void Update(uint32_t id, float fps) {
        const auto it = mSearch.mTable.find(id);
        if (it == mSearch.mTable.end()) {
            Emit(kError, MessageId::SessionNotFound, Printed(id));
            return;
        }
        SetInstance(it->second.instance, [&](Instance& i) { i.fps = fps; });
        EmitRate(id, fps);
        Evaluate();
    }

    void Remove(uint32_t id) {
        const auto it = mSearch.mTable.find(id);
        if (it == mSearch.mTable.end()) {
            Emit(kWarn, MessageId::AlreadyRemoved, Printed(id));
            Evaluate();
            return;
        }
        const bool boost = it->second.boost;
        Erase(it);
        if (!boost) Evaluate();
    }

    void Acquire(uint32_t kind) {
        if (kind > 2) {
            Emit(kError, MessageId::LockInvalidKind, kind);
            return;
        }
        const int32_t opcode = kOpcodeByKind[kind];
        if (mState.handle.value >= 1) {
            Emit(kError, MessageId::LockAlreadyHeld, 0);
            return;
        }
        if (mState.acq) {
            const int choice = Choose(3);
            const Need need = choice == 0 ? Need::Positive : choice == 1 ? Need::Zero : Need::Negative;
            mState.handle = Stored(NewAnswer(Entry::LockAcq, false, need));
            if (choice == 2) {
                Emit(kError, MessageId::LockAcquireFailed, 0);
                return;
            }
        }
        mState.current = opcode;
        Emit(kDebug, MessageId::LockTaken, opcode, mState.acq ? message::kLockTakenAcquired : message::kLockTakenUnbound);
    }

    void SchedBoost(uint32_t) {
        if (mState.acq) {
            const int choice = Choose(2);
            NewAnswer(Entry::LockAcq, false, choice == 0 ? Need::NonNegative : Need::Negative);
            if (choice == 1) {
                Emit(kDebug, MessageId::BoostRefused, 0);
                return;
            }
        }
        Emit(kDebug, MessageId::BoostTaken, 0);
    }

    void PowerHint(int32_t hintId) {
        if (!mState.hint || mState.handle.value > 0) {
            EmitHandle(kError, MessageId::HintBlocked, mState.handle);
            return;
        }
        const int choice = Choose(3);
        const Need need = choice == 0 ? Need::Positive : choice == 1 ? Need::Zero : Need::Negative;
        mState.handle = Stored(NewAnswer(Entry::Hint, false, need));
        if (choice == 2) {
            Emit(kError, MessageId::HintFailed, 0);
            return;
        }
        Emit(kDebug, MessageId::HintSet, hintId);
        mState.current = hintId;
    }

    void Release() {
        if (mState.handle.value < 0) {
            Emit(kError, MessageId::LastAcquireFailed, 0);
            mState.handle = Handle{};
            return;
        }
        if (mState.handle.value == 0 || !mState.rel) return;
        const int choice = Choose(2);
        NewAnswer(Entry::LockRel, false, choice == 0 ? Need::Zero : Need::Negative);
        if (choice == 1) {
            EmitHandle(kError, MessageId::ReleaseFailed, mState.handle);
            return;
        }
        Emit(kDebug, MessageId::Released, mState.current);
        mState.handle = Handle{};
        mState.current = -1;
        if (mState.hint) {
            const int end = Choose(2);
            const size_t answer = NewAnswer(Entry::Hint, true, end == 0 ? Need::Negative : Need::NonNegative);
            if (end == 1) EmitHandle(kError, MessageId::EndHintAnswered, Handle{0, static_cast<int64_t>(answer)});
        }
    }

    void Evaluate() {
        const Sessions& sessions = mSearch.mTable;
        // A rate not reported yet or a session of kind 2 vetoes every hint, whatever the others say.
        if (sessions.empty() || mState.unknownRates > 0 || mState.kindTwo > 0) {
            ReleasePath();
            return;
        }
        float total = rules::kFpsUnknown;
        double magnitude = 1.0, grain = 1.0;
        for (const auto& entry : sessions) {
            const float fps = mSearch.mInstances[entry.second.instance].fps;
            total += fps;
            magnitude += std::fabs(static_cast<double>(fps));
            grain = std::min(grain, Grain(fps));
        }
        // Every partial sum is a multiple of the finest grain; below 2^24 grains each is exact, in
        // any order (whole rates, say).
        if (magnitude >= std::ldexp(grain, 24)) total = LibraryOrder(total, magnitude, sessions.size());
        int32_t candidate = -1;
        if (rules::kLowFrameRate.Contains(total)) {
            candidate = kHintLow;
        } else if (rules::kUhdFrameRate.Contains(total) && sessions.size() == 1) {
            const size_t index = sessions.begin()->second.instance;
            Tri uhd = mSearch.mInstances[index].uhd;
            if (uhd == Tri::Open) {
                uhd = Choose(2) == 0 ? Tri::No : Tri::Yes;
                SetInstance(index, [&](Instance& i) { i.uhd = uhd; });
            }
            if (uhd == Tri::Yes) candidate = kHintUhd;
        }
        if (candidate == -1) {
            ReleasePath();
            return;
        }
        std::vector<size_t> open;
        for (const auto& entry : sessions)
            if (mSearch.mInstances[entry.second.instance].kindTwo == Tri::Open) open.push_back(entry.second.instance);
        if (!open.empty()) {
            const int choice = Choose(static_cast<int>(open.size()) + 1);
            if (choice == 0) {
                for (const size_t index : open) SetInstance(index, [](Instance& i) { i.kindTwo = Tri::No; });
            } else {
                SetInstance(open[static_cast<size_t>(choice - 1)], [](Instance& i) { i.kindTwo = Tri::Yes; });
                ReleasePath();
                return;
            }
        }
        if (candidate == mState.current) return;
        if (mState.handle.value >= 1) Release();
        PowerHint(candidate);
    }

  private:
    void ReleasePath() {
        if (mState.handle.value >= 1) Release();
    }

    // The value of the lowest bit set in a rate (infinite for 0, which adds nothing).
    static double Grain(float fps) {
        if (fps == 0.0f || !std::isfinite(fps)) return INFINITY;
        int exponent = 0;
        const float mantissa = std::frexp(std::fabs(fps), &exponent);  // fps = mantissa * 2^exponent
        const uint32_t bits = static_cast<uint32_t>(std::ldexp(mantissa, 24));
        return std::ldexp(1.0, exponent - 24 + __builtin_ctz(bits));
    }

    // The total as the library's evaluation sums it, in the order of its own container: summed in
    // another order, a total of three or more rates can differ from the library's by a unit in the
    // last place, which matters only near an end of a range.
    float LibraryOrder(float total, double magnitude, size_t sessions) {
        if (sessions < 3 || !std::isfinite(total)) return total;
        const double slack = magnitude * static_cast<double>(sessions) * std::ldexp(1.0, -23);
        bool nearEnd = false;
        for (const float end : {rules::kLowFrameRate.min, rules::kLowFrameRate.max, rules::kUhdFrameRate.min,
                                 rules::kUhdFrameRate.max})
            nearEnd = nearEnd || std::fabs(static_cast<double>(total) - end) <= slack;
        if (!nearEnd) return total;
        float library = rules::kFpsUnknown;
        for (const auto& entry : mSearch.LibraryTable())
            library += mSearch.mInstances[mSearch.mTable.find(entry.first)->second.instance].fps;
        return library;
    }

    template <typename Change>
    void SetInstance(size_t index, Change change) {
        JournalEntry entry;
        entry.what = JournalEntry::What::Instance;
        entry.index = index;
        entry.instance = mSearch.mInstances[index];
        mSearch.mJournal.push_back(entry);
        Instance& instance = mSearch.mInstances[index];
        const bool inTable = InTable(index);
        if (inTable) Count(instance, -1);
        change(instance);
        if (inTable) Count(instance, +1);
    }

    // Whether an enrolment's record is the one in the table under its id.
    bool InTable(size_t index) const {
        const auto it = mSearch.mTable.find(mSearch.mInstances[index].id);
        return it != mSearch.mTable.end() && it->second.instance == index;
    }

    void Count(const Instance& instance, int delta) {
        if (instance.fps == rules::kFpsUnknown) mState.unknownRates = static_cast<size_t>(static_cast<long>(mState.unknownRates) + delta);
        if (instance.kindTwo == Tri::Yes) mState.kindTwo = static_cast<size_t>(static_cast<long>(mState.kindTwo) + delta);
    }

    void Insert(uint32_t id, const Session& session) {
        JournalEntry entry;
        entry.what = JournalEntry::What::Inserted;
        entry.id = id;
        mSearch.mJournal.push_back(entry);
        mSearch.mTable.Insert(id, session);
        mSearch.mTableOps.emplace_back(id, true);
        Count(mSearch.mInstances[session.instance], +1);
    }

    void Erase(Sessions::const_iterator it) {
        JournalEntry entry;
        entry.what = JournalEntry::What::Erased;
        entry.id = it->first;
        entry.session = it->second;
        mSearch.mJournal.push_back(entry);
        Count(mSearch.mInstances[it->second.instance], -1);
        mSearch.mJournal.back().place = mSearch.mTable.Erase(entry.id);
        mSearch.mTableOps.emplace_back(entry.id, false);
    }

    size_t NewAnswer(Entry entry, bool endHint, Need need) {
        Answer answer;
        answer.entry = entry;
        answer.endHint = endHint;
        answer.need = need;
        mSearch.mAnswers.push_back(answer);
        return mSearch.mAnswers.size() - 1;
    }

    Handle Stored(size_t answer) {
        const Need need = mSearch.mAnswers[answer].need;
        Handle handle;
        handle.value = need == Need::Positive ? 1 : need == Need::Zero ? 0 : -1;
        handle.answer = static_cast<int64_t>(answer);
        return handle;
    }

    // The next capture line, or null when the operation wrote more than the capture shows.
    const SynthesisLine* Next(int priority, MessageId id) {
        if (!ok) return nullptr;
        if (mPrologue) return nullptr;
        const int c = DebugClassOf(id);
        if (c != 0 && (mSearch.mLevel & static_cast<uint32_t>(c)) == 0) return nullptr;
        const size_t at = mPos + consumed;
        if (at >= mSearch.mEnd) {
            if (mSearch.mOpenEnd && consumed > 0) overran = true;
            else ok = false;
            return nullptr;
        }
        const SynthesisLine& line = mSearch.mLines[at];
        if (consumed == 0) mFirstUs = line.timeUs;
        const int64_t spread = line.timeUs - mFirstUs;
        if (line.id != id || line.priority != priority || spread < 0 || spread > mSearch.mSpreadUs) {
            ok = false;
            return nullptr;
        }
        ++consumed;
        return &line;
    }

    void Emit(int priority, MessageId id, int64_t number, const char* word = nullptr) {
        const SynthesisLine* line = Next(priority, id);
        if (line == nullptr) return;
        switch (id) {
            case MessageId::Enrolling:
            case MessageId::AlreadyRemoved:
            case MessageId::SessionNotFound:
            case MessageId::HintSet:
            case MessageId::Released:
            case MessageId::LockInvalidKind:
                if (line->value != number) ok = false;
                break;
            case MessageId::LockTaken:
                if (line->value != number || mSearch.mLines.Text2(*line) != word) ok = false;
                break;
            default:
                break;
        }
    }

    void EmitRate(uint32_t id, float fps) {
        const SynthesisLine* line = Next(kDebug, MessageId::RateUpdated);
        if (line == nullptr) return;
        if (mSearch.mLines.Text(*line) != cli::Formatted(message::kRateUpdated, static_cast<int>(id),
                                 static_cast<double>(fps)))
            ok = false;
    }

    // A line that prints a handle: an answer not fixed yet takes the printed value if its need allows.
    void EmitHandle(int priority, MessageId id, const Handle& handle) {
        const SynthesisLine* line = Next(priority, id);
        if (line == nullptr) return;
        const int64_t printed = line->value;
        if (handle.answer < 0) {
            if (printed != handle.value) ok = false;
            return;
        }
        Answer& answer = mSearch.mAnswers[static_cast<size_t>(handle.answer)];
        const bool fits = (answer.need == Need::Exact && answer.value == printed) ||
                          (answer.need == Need::Positive && printed > 0) || (answer.need == Need::Zero && printed == 0) ||
                          (answer.need == Need::Negative && printed < 0) ||
                          (answer.need == Need::NonNegative && printed >= 0);
        if (!fits || printed < INT32_MIN || printed > INT32_MAX) {
            ok = false;
            return;
        }
        if (answer.need != Need::Exact) {
            JournalEntry entry;
            entry.what = JournalEntry::What::Answer;
            entry.index = static_cast<size_t>(handle.answer);
            entry.answer = answer;
            mSearch.mJournal.push_back(entry);
            answer.need = Need::Exact;
            answer.value = static_cast<int32_t>(printed);
        }
        if (mState.handle.answer == handle.answer) mState.handle.value = static_cast<int32_t>(printed);
    }

    Search& mSearch;
    State& mState;
    const std::vector<int>& mChoices;
    size_t mPos;
    bool mPrologue;
    int64_t mFirstUs = 0;
};

bool IsEvaluationLine(MessageId id) {
    switch (id) {
        case MessageId::Released:
        case MessageId::ReleaseFailed:
        case MessageId::HintSet:
        case MessageId::HintFailed:
        case MessageId::HintBlocked:
        case MessageId::EndHintAnswered:
            return true;
        default:
            return false;
    }
}

Variant Search::VariantOf(const SynthesisLine& binding) const {
    auto variantFile = [&](const char* name) { return mOptions.clientDir + "/libvelperf_client_" + name + ".so"; };
    switch (binding.id) {
        case MessageId::PathMissing: return Variant::None;
        case MessageId::OpenFailed:
            return mLines.Text1(binding) == variantFile("missing")      ? Variant::Missing
                   : mLines.Text1(binding) == variantFile("unresolved") ? Variant::Unresolved
                                                                : Variant::Property;
        case MessageId::NoLockAcq: return Variant::NoLockAcq;
        case MessageId::NoLockRel: return Variant::NoLockRel;
        case MessageId::NoHint: return Variant::NoHint;
        default: return Variant::Full;
    }
}

int Search::RemovalRank(uint32_t sid, size_t pos) const {
    const auto [begin, end] = MentionsOf(sid);
    const uint32_t* next = std::lower_bound(begin, end, pos);
    if (next == end) return 0;
    const MessageId id = mLines[*next].id;
    const int enrolment = DebugClassOf(MessageId::Enrolling);
    const bool enrolmentsShow = enrolment == 0 || (mLevel & static_cast<uint32_t>(enrolment)) != 0;
    if (id == MessageId::RateUpdated && enrolmentsShow) return -1;
    return id == MessageId::Enrolling || id == MessageId::RateUpdated ? 1 : 0;
}

std::vector<uint32_t> Search::Stale(size_t pos) const {
    std::vector<uint32_t> stale;
    for (const auto& [sid, session] : mTable) {
        const auto [begin, end] = MentionsOf(sid);
        if (begin == end || end[-1] < pos) stale.push_back(sid);
    }
    return stale;
}

std::vector<uint32_t> Search::Removable(size_t pos, std::optional<uint32_t> except) const {
    std::vector<uint32_t> first, later;
    for (const auto& [sid, session] : mTable) {
        if (except && sid == *except) continue;
        const int rank = RemovalRank(sid, pos);
        if (rank == 0) first.push_back(sid);
        else if (rank == 1) later.push_back(sid);
    }
    first.insert(first.end(), later.begin(), later.end());
    return first;
}

bool Search::HeadCut() const {
    if (mEnd == 0) return false;
    if (mForcePrologue) return true;
    const MessageId first = mLines[0].id;
    if (first == MessageId::PerfHintInit) return false;
    if (Class2()) return true;
    // Class 2 hidden: the creation writes only its binding errors, so a capture that begins with
    // an enrolment, a binding error or a session's own message may begin at the creation.
    switch (first) {
        case MessageId::PathMissing:
        case MessageId::OpenFailed:
        case MessageId::NoLockAcq:
        case MessageId::NoLockRel:
        case MessageId::NoHint:
        case MessageId::Enrolling:
            return false;
        default:
            break;
    }
    return !Class1() ? false : true;
}

std::vector<Candidate> Search::Candidates(const State& state, size_t pos, int silentRun) const {
    std::vector<Candidate> out;
    const SynthesisLine& line = mLines[pos];
    const uint32_t id = static_cast<uint32_t>(line.value);
    auto add = [&](Op op) {
        Candidate c;
        c.op = op;
        c.id = id;
        out.push_back(c);
        return &out.back();
    };
    if (!state.created) {
        Candidate c;
        c.op = Op::Create;
        const SynthesisLine& binding = line.id == MessageId::PerfHintInit && pos + 1 < mEnd ? mLines[pos + 1] : line;
        c.variant = VariantOf(binding);
        out.push_back(c);
        return out;  // nothing else happens before the controller exists
    }
    switch (line.id) {
        case MessageId::Enrolling: {
            const bool boostNext = pos + 1 < mEnd && (mLines[pos + 1].id == MessageId::BoostTaken ||
                                                     mLines[pos + 1].id == MessageId::BoostRefused);
            add(Op::Enroll)->boostFirst = boostNext;
            break;
        }
        case MessageId::RateUpdated: {
            Candidate* c = add(Op::Update);
            c->fps = static_cast<float>(line.fps);
            if (std::isnan(line.fps)) c->fps = NAN;
            c->enrollFirst = mTable.count(id) == 0 && !Class1();
            break;
        }
        case MessageId::SessionNotFound:
            if (mTable.count(id) == 0) add(Op::Update)->fps = 30.0f;
            break;
        case MessageId::AlreadyRemoved:
            if (mTable.count(id) == 0) add(Op::Remove);
            break;
        case MessageId::LockTaken: {
            Candidate* c = add(Op::Acquire);
            c->kind = line.value == kOpcodeByKind[2] ? 2 : line.value == kOpcodeByKind[1] ? 1 : 0;
            break;
        }
        case MessageId::LockInvalidKind: add(Op::Acquire)->kind = id; break;
        case MessageId::LockAlreadyHeld:
        case MessageId::LockAcquireFailed: add(Op::Acquire)->kind = 1; break;
        case MessageId::LastAcquireFailed: add(Op::Release); break;
        case MessageId::ControlEnabled:
        case MessageId::PathMissing:
        case MessageId::OpenFailed:
        case MessageId::NoLockAcq:
        case MessageId::NoLockRel:
        case MessageId::NoHint: add(Op::Init); break;
        case MessageId::BoostTaken:
        case MessageId::BoostRefused:
            if (mDirect) add(Op::Boost);
            break;
        default:
            break;
    }
    if (IsEvaluationLine(line.id)) EvaluationCandidates(state, pos, out);
    // Operations that write nothing, before the line: one placeholder, expanded only when the
    // search comes to it, so that a choice point over a crowd of sessions keeps one alternative
    // for them rather than three per session.
    if (silentRun < kMaxSilentRun) {
        Candidate c;
        c.op = Op::Silent;
        c.silent = true;
        out.push_back(c);
    }
    return out;
}

// What writes an evaluation's lines: an update a hidden class 2 kept out of the log, a session
// enrolled unseen, a removal, the stale sessions gone at once, and last a direct call.
void Search::EvaluationCandidates(const State& state, size_t pos, std::vector<Candidate>& out) const {
    const SynthesisLine& line = mLines[pos];
    auto add = [&](Op op) {
        Candidate c;
        c.op = op;
        c.id = static_cast<uint32_t>(line.value);
        out.push_back(c);
        return &out.back();
    };
    // What writes an evaluation's lines: an update a hidden class 2 kept out of the log, a
    // removal, and last a direct call.
    if (!Class2()) {
        for (const auto& [sid, session] : mTable) {
            float others = 0.0f;
            for (const auto& [oid, other] : mTable)
                if (oid != sid) others += mInstances[other.instance].fps;
            // The total the line calls for first: a release from between the ranges, a hint from its range.
            const float first = line.id == MessageId::HintSet && line.value == kHintUhd ? 240.0f
                                : line.id == MessageId::HintSet || line.id == MessageId::HintFailed ||
                                          line.id == MessageId::HintBlocked
                                    ? 23.0f
                                    : 100.0f;
            for (const float target : {first, first == 100.0f ? 23.0f : 100.0f, first == 240.0f ? 23.0f : 240.0f}) {
                Candidate c;
                c.op = Op::Update;
                c.id = sid;
                c.fps = target + 1.0f - others;
                out.push_back(c);
            }
        }
    }
    // With class 1 hidden too, a session enrolled unseen, then its rate: an id the capture names
    // that is not enrolled now, else one it never names.
    if (!Class1() && !Class2()) {
        std::vector<uint32_t> ids;
        for (const uint32_t named : mNamed)
            if (mTable.count(named) == 0) ids.push_back(named);
        ids.push_back(mUnnamed);
        for (const uint32_t sid : ids) {
            float others = 0.0f;
            for (const auto& [oid, other] : mTable) others += mInstances[other.instance].fps;
            for (const float target : {line.id == MessageId::HintSet && line.value == kHintUhd ? 240.0f : 23.0f,
                                       100.0f}) {
                Candidate c;
                c.op = Op::Update;
                c.id = sid;
                c.fps = target + 1.0f - others;
                c.enrollFirst = true;
                out.push_back(c);
            }
        }
    }
    for (const uint32_t sid : Removable(pos + 1, std::nullopt)) {
        Candidate c;
        c.op = Op::Remove;
        c.id = sid;
        out.push_back(c);
    }
    // Sessions the capture no longer names, all gone but one without a line, whose removal
    // then writes this one.
    const std::vector<uint32_t> stale = Stale(pos);
    if (stale.size() >= 2)
        for (const uint32_t sid : stale) {
            Candidate c;
            c.op = Op::RemoveStale;
            c.id = sid;
            c.lastOfStale = true;
            out.push_back(c);
        }
    // A lock is only ever taken by a direct call, so its release may be one too.
    const bool lockHeld = state.current == kOpcodeByKind[0] || state.current == kOpcodeByKind[1] ||
                          state.current == kOpcodeByKind[2];
    if ((mDirect || lockHeld || state.handle.value < 0) &&
        (line.id == MessageId::Released || line.id == MessageId::ReleaseFailed ||
         line.id == MessageId::EndHintAnswered))
        add(Op::Release);
    if (mDirect &&
        (line.id == MessageId::HintSet || line.id == MessageId::HintFailed || line.id == MessageId::HintBlocked)) {
        Candidate* c = add(Op::PowerHint);
        c->hintId = line.id == MessageId::HintSet ? static_cast<int32_t>(line.value) : kHintLow;
    }
}

std::vector<Candidate> Search::SilentCandidates(size_t pos) const {
    std::vector<Candidate> out;
    const SynthesisLine& line = mLines[pos];
    const uint32_t id = static_cast<uint32_t>(line.value);
    // Sessions the capture never names again pile up in the table while their removals write
    // nothing; all of them at once first, since a line may need more of them gone than a run of
    // single removals allows.
    if (Stale(pos).size() >= 2) {
        Candidate c;
        c.op = Op::RemoveStale;
        c.silent = true;
        out.push_back(c);
    }
    {
        // A per-kind lock taken while class 2 hides its line, given back on the line.
        if (!Class2() && line.id == MessageId::Released)
            for (uint32_t kind = 0; kind < 3; ++kind)
                if (line.value == kOpcodeByKind[kind]) {
                    Candidate c;
                    c.op = Op::Acquire;
                    c.kind = kind;
                    c.silent = true;
                    out.push_back(c);
                }
        // A hint applied by a direct call while class 1 hides its line, whose handle a refused
        // one then prints.
        if (mDirect && !Class1() && line.id == MessageId::HintBlocked && line.value > 0) {
            Candidate c;
            c.op = Op::PowerHint;
            c.hintId = kHintLow;
            c.silent = true;
            out.push_back(c);
        }
        const bool names = line.id == MessageId::AlreadyRemoved || line.id == MessageId::SessionNotFound;
        if (names && mTable.count(id) != 0) {
            Candidate c;
            c.op = Op::Remove;
            c.id = id;
            c.silent = true;
            out.push_back(c);
        }
        for (const uint32_t sid : Removable(pos, names ? std::optional<uint32_t>(id) : std::nullopt)) {
            Candidate c;
            c.op = Op::Remove;
            c.id = sid;
            c.silent = true;
            out.push_back(c);
        }
        // Both classes hidden: a session enrolled unseen that applies a hint unseen.
        if (!Class1() && !Class2()) {
            float others = 0.0f;
            for (const auto& [oid, other] : mTable) others += mInstances[other.instance].fps;
            std::vector<uint32_t> ids;
            for (const uint32_t named : mNamed)
                if (mTable.count(named) == 0) ids.push_back(named);
            ids.push_back(mUnnamed);
            for (const uint32_t sid : ids) {
                Candidate c;
                c.op = Op::Update;
                c.id = sid;
                c.fps = 24.0f - others;
                c.enrollFirst = true;
                c.silent = true;
                out.push_back(c);
            }
        }
        if (!Class2())
            for (const auto& [sid, session] : mTable)
                for (const float fps : {-1.0f, 0.0f}) {
                    Candidate c;
                    c.op = Op::Update;
                    c.id = sid;
                    c.fps = fps;
                    c.silent = true;
                    out.push_back(c);
                }
    }
    return out;
}

size_t Search::StepCommands::Open(Op op) {
    Command cmd;
    cmd.op = op;
    cmd.id = id;
    cmd.prologue = prologue;
    cmd.timeUs = pos < search.mEnd ? std::max<int64_t>(0, search.mLines[pos].timeUs - search.mFirstUs) : 0;
    cmd.firstAnswer = static_cast<uint32_t>(search.mAnswers.size());
    cmd.lineBegin = static_cast<uint32_t>(pos + model.consumed);
    if (search.CommandCount() == 0) search.mFirstIsPrologue = prologue;
    search.mCommands.push_back(cmd);
    return search.mCommands.size() - 1;  // here, not in the file: nothing is spilled inside a step
}

void Search::StepCommands::Close(size_t index) {
    Command& cmd = search.mCommands[index];
    cmd.answers = static_cast<uint32_t>(search.mAnswers.size() - cmd.firstAnswer);
    cmd.lineEnd = static_cast<uint32_t>(pos + model.consumed);
    cmd.silent = cmd.lineEnd == cmd.lineBegin;
    cmd.hintAfter = state.current;
    cmd.sessionsAfter = static_cast<uint32_t>(search.mTable.size());
    cmd.stateKnown = state.created;
    cmd.overran = model.overran;
}

// The client of a capture begun mid-run: the one a binding line before the next creation names;
// else each variant the lines allow (which entry points they show bound), as a choice.
void Search::PrologueClient(Model& model) {
    std::optional<Variant> shown;
    for (size_t i = 0; i < mEnd && mLines[i].id != MessageId::PerfHintInit && !shown; ++i)
        if (VariantOf(mLines[i]) != Variant::Full || mLines[i].id == MessageId::ControlEnabled)
            shown = VariantOf(mLines[i]);
    // Else the lines tell which entry points are bound: only those variants are tried.
    bool hintBound = false, hintUnbound = false, relBound = false, acqBound = false, acqUnbound = false;
    for (size_t i = 0; i < mEnd && mLines[i].id != MessageId::PerfHintInit; ++i) {
        const SynthesisLine& line = mLines[i];
        switch (line.id) {
            case MessageId::HintSet:
            case MessageId::HintFailed:
            case MessageId::EndHintAnswered: hintBound = true; break;
            case MessageId::HintBlocked: hintUnbound = hintUnbound || line.value <= 0; break;
            case MessageId::Released:
            case MessageId::ReleaseFailed: relBound = true; break;
            case MessageId::LockTaken:
                (mLines.Text2(line) == message::kLockTakenAcquired ? acqBound : acqUnbound) = true;
                break;
            case MessageId::BoostRefused:
            case MessageId::LockAcquireFailed: acqBound = true; break;
            default: break;
        }
    }
    std::vector<Variant> variants;
    for (const Variant v : {Variant::Full, Variant::NoHint, Variant::NoLockRel, Variant::NoLockAcq, Variant::None}) {
        const bool hint = v == Variant::Full, rel = hint || v == Variant::NoHint,
                   acq = rel || v == Variant::NoLockRel;
        if ((hintBound && !hint) || (hintUnbound && hint) || (relBound && !rel) || (acqBound && !acq) ||
            (acqUnbound && acq))
            continue;
        variants.push_back(v);
    }
    if (variants.empty()) variants.push_back(Variant::Full);
    const Variant variant =
            shown ? *shown : variants[static_cast<size_t>(model.Choose(static_cast<int>(variants.size())))];
    mVariant = variant;
    if (variant == Variant::Property)
        for (size_t i = 0; i < mEnd; ++i)
            if (mLines[i].id == MessageId::OpenFailed) {
                mPropertyPath = std::string(mLines.Text1(mLines[i]));
                break;
            }
}

// A capture begun mid-run: the controller, the sessions named before their enrolment (each at a
// rate tried in turn), and the hint in force, as the first lines need them.
void Search::ApplyPrologue(StepCommands& step, Model& model, State& state) {
    auto command = [&](Op op) { return step.Open(op); };
    auto close = [&](size_t index) { step.Close(index); };
    PrologueClient(model);
    const Variant variant = mVariant;
    size_t index = command(Op::Create);
    mCommands[index].variant = variant;
    model.Create(variant);
    close(index);
    std::set<uint32_t> enrolled, named;
    std::vector<uint32_t> before, again;
    bool released = false, applied = false;
    int32_t firstReleased = -1;
    for (size_t i = 0; i < mEnd; ++i) {
        const SynthesisLine& line = mLines[i];
        const uint32_t sid = static_cast<uint32_t>(line.value);
        if (line.id == MessageId::PerfHintInit) break;
        // A session enrolled again in the capture may have been enrolled before it too (its
        // old record stays): the first few such are asked about, after the others.
        if (line.id == MessageId::Enrolling && enrolled.insert(sid).second && named.count(sid) == 0 &&
            again.size() < 2)
            again.push_back(sid);
        if (line.id == MessageId::Enrolling) named.insert(sid);
        if ((line.id == MessageId::RateUpdated) && Class1() && enrolled.count(sid) == 0 &&
            named.insert(sid).second)
            before.push_back(sid);
        if (line.id == MessageId::SessionNotFound || line.id == MessageId::AlreadyRemoved) named.insert(sid);
        if (line.id == MessageId::HintSet) applied = true;
        if (line.id == MessageId::Released && !applied && !released) {
            released = true;
            firstReleased = static_cast<int32_t>(line.value);
        }
    }
    for (const uint32_t sid : again)
        if (model.Choose(2) == 1) before.push_back(sid);
    for (const uint32_t sid : before) {
        size_t enrol = command(Op::Enroll);
        mCommands[enrol].id = sid;
        model.Enroll(sid, false, mCommands[enrol].instance);
        close(enrol);
        static const float kRates[] = {0.0f, 30.0f, -1.0f, 100.0f};
        const float fps = kRates[model.Choose(4)];
        if (fps != -1.0f) {
            size_t update = command(Op::Update);
            mCommands[update].id = sid;
            mCommands[update].fps = fps;
            model.Update(sid, fps);
            close(update);
        }
    }
    int32_t held = -1;
    if (released) {
        held = firstReleased;
    } else {
        static const int32_t kHeld[] = {-1, kHintLow, kHintUhd};
        held = kHeld[model.Choose(3)];
    }
    // The low hint may be held by sessions the capture never names (enrolled before it began,
    // their observers let go): in the last attempts, one such at a rate that keeps it, the total
    // at the low end first (it leaves the most room to the rates the capture shows).
    if (held == kHintLow && mUnnamedHolder) {
        const int unnamed = 1 + model.Choose(2);
        float others = 0.0f;
        for (const auto& entry : mTable) others += mInstances[entry.second.instance].fps;
        const float fps = (unnamed == 1 ? 1.0f : 24.0f) - others;  // a total of 0 or 23
        size_t enrol = command(Op::Enroll);
        mCommands[enrol].id = mUnnamed;
        model.Enroll(mUnnamed, false, mCommands[enrol].instance);
        close(enrol);
        size_t update = command(Op::Update);
        mCommands[update].id = mUnnamed;
        mCommands[update].fps = fps;
        model.Update(mUnnamed, fps);
        close(update);
        if (state.current != held) model.ok = false;
        return;  // its update applied the hint
    }
    // A release line names what was held, -1 included (a direct powerHint(-1) holds a handle
    // with no hint in force).
    if (held != -1 || released) {
        const bool lock = held == kOpcodeByKind[0] || held == kOpcodeByKind[1] || held == kOpcodeByKind[2];
        size_t index2 = command(lock ? Op::Acquire : Op::PowerHint);
        mCommands[index2].hintId = held;
        mCommands[index2].kind = held == kOpcodeByKind[2] ? 2 : held == kOpcodeByKind[1] ? 1 : 0;
        if (lock) model.Acquire(mCommands[index2].kind);
        else model.PowerHint(held);
        close(index2);
        if (state.current != held) model.ok = false;
    }
}

bool Search::Apply(const Alternative& alternative, State& state, size_t pos, size_t& consumed,
                   std::vector<Alternative>& siblings) {
    ++mSteps;
    const Candidate& c = alternative.candidate;
    const bool prologue = c.op == Op::Prologue;
    Model model(*this, state, alternative.choices, pos, prologue);
    StepCommands step{*this, model, state, pos, c.id, prologue};
    auto command = [&](Op op) { return step.Open(op); };
    auto close = [&](size_t index) { step.Close(index); };
    switch (c.op) {
        case Op::Prologue: ApplyPrologue(step, model, state); break;
        case Op::Create: {
            mVariant = c.variant;
            if (c.variant == Variant::Property) mPropertyPath = mLines[pos].id == MessageId::PerfHintInit && pos + 1 < mEnd
                                                                     ? std::string(mLines.Text1(mLines[pos + 1])) : std::string(mLines.Text1(mLines[pos]));
            size_t index = command(Op::Create);
            mCommands[index].variant = c.variant;
            model.Create(c.variant);
            close(index);
            break;
        }
        case Op::Init: {
            size_t index = command(Op::Init);
            model.Bind(mVariant);
            close(index);
            break;
        }
        case Op::Enroll: {
            size_t index = command(Op::Enroll);
            const int boostChoice = model.Choose(2);
            const bool boost = c.boostFirst ? boostChoice == 0 : boostChoice == 1;
            mCommands[index].boost = boost;
            model.Enroll(c.id, boost, mCommands[index].instance);
            close(index);
            break;
        }
        case Op::Update: {
            if (c.enrollFirst) {
                size_t enrol = command(Op::Enroll);
                model.Enroll(c.id, false, mCommands[enrol].instance);
                close(enrol);
            }
            size_t index = command(Op::Update);
            mCommands[index].fps = c.fps;
            mCommands[index].hiddenUpdate = !Class2();
            model.Update(c.id, c.fps);
            close(index);
            break;
        }
        case Op::Remove: {
            size_t index = command(Op::Remove);
            model.Remove(c.id);
            close(index);
            break;
        }
        case Op::RemoveStale: {
            std::vector<uint32_t> stale = Stale(pos);
            if (c.lastOfStale) {
                stale.erase(std::remove(stale.begin(), stale.end(), c.id), stale.end());
                stale.push_back(c.id);
            }
            for (const uint32_t sid : stale) {
                size_t index = command(Op::Remove);
                mCommands[index].id = sid;
                model.Remove(sid);
                close(index);
            }
            break;
        }
        case Op::Acquire: {
            size_t index = command(Op::Acquire);
            mCommands[index].kind = c.kind;
            model.Acquire(c.kind);
            close(index);
            break;
        }
        case Op::Release: {
            size_t index = command(Op::Release);
            model.Release();
            close(index);
            break;
        }
        case Op::Boost: {
            size_t index = command(Op::Boost);
            model.SchedBoost(kSchedBoostLimit);
            close(index);
            break;
        }
        case Op::Silent: return false;  // expanded by Run, never applied
        case Op::Evaluate: {
            size_t index = command(Op::Evaluate);
            model.Evaluate();
            close(index);
            break;
        }
        case Op::PowerHint: {
            size_t index = command(Op::PowerHint);
            mCommands[index].hintId = c.hintId;
            model.PowerHint(c.hintId);
            close(index);
            break;
        }
    }
    // The options not taken, deepest first.
    for (size_t d = model.mArity.size(); d-- > alternative.choices.size();) {
        for (int j = model.mArity[d] - 1; j >= 1; --j) {
            Alternative sibling;
            sibling.candidate = c;
            sibling.choices.assign(model.mTaken.begin(), model.mTaken.begin() + static_cast<long>(d));
            sibling.choices.push_back(j);
            siblings.push_back(std::move(sibling));
        }
    }
    consumed = model.consumed;
    return model.ok;
}

void Search::Undo(size_t commands, size_t instances, size_t answers, size_t journal) {
    while (JournalEnd() > journal) {
        const JournalEntry& entry = mJournal.back();
        switch (entry.what) {
            case JournalEntry::What::Instance:
                if (entry.index < mInstances.size()) mInstances[entry.index] = entry.instance;
                break;
            case JournalEntry::What::Answer:
                if (entry.index < mAnswers.size()) mAnswers[entry.index] = entry.answer;
                break;
            case JournalEntry::What::Inserted:
            case JournalEntry::What::Erased:
                if (entry.what == JournalEntry::What::Inserted) mTable.Erase(entry.id);
                else mTable.Insert(entry.id, entry.session, entry.place);
                mTableOps.pop_back();
                if (mLibraryOps > mTableOps.size()) mLibraryStale = true;
                break;
        }
        mJournal.pop_back();
    }
    mCommands.resize(commands - mSpilled);
    mInstances.resize(instances);
    mAnswers.resize(answers);
}

void Search::Spill(size_t limit) {
    constexpr size_t kBlock = 32768;
    // At least the last operation stays: a contradiction's scenario asks for it.
    limit = std::min(limit, CommandCount() == 0 ? 0 : CommandCount() - 1);
    if (limit < mSpilled + kBlock || mSpillFailed) return;
    if (!mSpill) {
        mSpill.reset(std::tmpfile());
        // Without a file they stay here: more memory, the same scenario.
        if (!mSpill) {
            mSpillFailed = true;
            return;
        }
    }
    const size_t move = limit - mSpilled;
    for (size_t i = 0; i < move; ++i)
        if (std::fwrite(&mCommands[i], sizeof(Command), 1, mSpill.get()) != 1) {
            // Whatever went before stays in the file; the rest stays here.
            std::fflush(mSpill.get());
            mCommands.erase(mCommands.begin(), mCommands.begin() + static_cast<long>(i));
            mSpilled += i;
            mSpillFailed = true;
            return;
        }
    mCommands.erase(mCommands.begin(), mCommands.begin() + static_cast<long>(move));
    mSpilled += move;
}

bool Search::Run(std::string& why) {
    struct ChoicePoint {
        State state;
        size_t commands, instances, answers, journal, pos;
        int silentRun;
        Variant variant;
        std::deque<Alternative> alternatives;
    };
    std::deque<ChoicePoint> stack;
    const uint64_t budget = kBaseSteps + kStepsPerLine * mEnd;
    State state;
    size_t pos = 0;
    int silentRun = 0;
    std::deque<Alternative> alternatives;
    bool root = HeadCut();
    if (root) {
        Alternative prologue;
        prologue.candidate.op = Op::Prologue;
        alternatives.push_back(prologue);
    }
    bool fresh = !root;
    for (;;) {
        if (!root && pos >= mEnd) return true;
        if (fresh) {
            alternatives.clear();
            for (const Candidate& c : Candidates(state, pos, silentRun)) alternatives.push_back(Alternative{c, {}});
            // An event whose evaluation's lines follow it at the same time is first tried after what
            // writes nothing when it alone cannot write them (a session must leave first).
            size_t together = 1;
            while (pos + together < mEnd && mLines[pos + together].timeUs == mLines[pos].timeUs &&
                   IsEvaluationLine(mLines[pos + together].id))
                ++together;
            if (together > 1 && !alternatives.empty() && !alternatives.front().candidate.silent) {
                const size_t commands = CommandCount(), instances = mInstances.size(), answers = mAnswers.size(),
                             journal = JournalEnd();
                State probe = state;
                size_t consumed = 0;
                std::vector<Alternative> ignored;
                const bool ok = Apply(alternatives.front(), probe, pos, consumed, ignored);
                Undo(commands, instances, answers, journal);
                if (!ok || consumed < together)
                    std::stable_partition(alternatives.begin(), alternatives.end(),
                                          [](const Alternative& a) { return a.candidate.silent; });
            }
        }
        fresh = false;
        bool advanced = false;
        while (!alternatives.empty()) {
            if (mSteps >= budget) {
                why = "no history found within the search's bound (" + std::to_string(budget) + " model steps); the furthest line explained is " +
                      std::to_string(mFurthest < mEnd ? mLines[mFurthest].number : 0);
                return false;
            }
            Alternative alternative = std::move(alternatives.front());
            alternatives.pop_front();
            if (alternative.candidate.op == Op::Silent) {
                const std::vector<Candidate> silent = SilentCandidates(pos);
                for (auto it = silent.rbegin(); it != silent.rend(); ++it) alternatives.push_front(Alternative{*it, {}});
                continue;
            }
            const size_t commands = CommandCount(), instances = mInstances.size(), answers = mAnswers.size(),
                         journal = JournalEnd();
            const Variant variant = mVariant;
            State next = state;
            size_t consumed = 0;
            std::vector<Alternative> siblings;
            const bool ok = Apply(alternative, next, pos, consumed, siblings);
            for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) alternatives.push_front(std::move(*it));
            const bool isRoot = alternative.candidate.op == Op::Prologue;
            const bool mayBeSilent = alternative.candidate.silent || alternative.candidate.op == Op::Create;
            if (ok && (consumed > 0 || isRoot || (mayBeSilent && silentRun < kMaxSilentRun))) {
                if (!alternatives.empty()) {
                    // The state before the step moves into the choice point: it is replaced below.
                    stack.push_back(ChoicePoint{std::move(state), commands, instances, answers, journal, pos, silentRun,
                                                variant, std::move(alternatives)});
                    // The oldest choice points are committed past a number of them, so that memory
                    // stays bounded: a choice point holds a few words and the journal back to it.
                    while (stack.size() > kMaxChoicePoints) stack.pop_front();
                    while (mJournalBase < stack.front().journal) {
                        mJournal.pop_front();
                        ++mJournalBase;
                    }
                }
                Spill(stack.empty() ? CommandCount() : stack.front().commands);
                state = std::move(next);
                pos += consumed;
                silentRun = consumed > 0 || isRoot ? 0 : silentRun + 1;
                mFurthest = std::max(mFurthest, pos);
                root = false;
                advanced = true;
                fresh = true;
                break;
            }
            Undo(commands, instances, answers, journal);
            mVariant = variant;
        }
        if (advanced) continue;
        if (stack.empty()) {
            why = "no history of the controller writes line " +
                  std::to_string(mFurthest < mEnd ? mLines[mFurthest].number : 0) + " after the lines before it";
            return false;
        }
        ChoicePoint point = std::move(stack.back());
        stack.pop_back();
        Undo(point.commands, point.instances, point.answers, point.journal);
        mVariant = point.variant;
        state = std::move(point.state);
        pos = point.pos;
        silentRun = point.silentRun;
        alternatives = std::move(point.alternatives);
        root = false;
    }
}

// The answer a call gets without a scripted one, and whether a need takes it.
bool Takes(const Answer& answer, int64_t value) {
    switch (answer.need) {
        case Need::Positive: return value > 0;
        case Need::Zero: return value == 0;
        case Need::Negative: return value < 0;
        case Need::NonNegative: return value >= 0;
        case Need::Exact: return value == answer.value;
    }
    return false;
}

replay::Command At(replay::Command::Type type, int64_t timeUs, bool setup) {
    replay::Command command;
    command.type = type;
    command.timeUs = timeUs;
    command.setup = setup;
    return command;
}

replay::Command Expect(replay::Expectation::What what, int64_t timeUs, int64_t value = 0) {
    replay::Command command = At(replay::Command::Type::Expect, timeUs, false);
    command.expect.what = what;
    command.expect.value = value;
    return command;
}

replay::Command ExpectLog(int64_t timeUs, int priority, std::optional<std::string> text, bool negated = false) {
    replay::Command command = Expect(replay::Expectation::What::Log, timeUs);
    command.expect.priority = priority;
    command.expect.text = std::move(text);
    command.expect.negated = negated;
    return command;
}

host::PerfEntry HostEntry(Entry entry) {
    return entry == Entry::LockAcq ? host::PerfEntry::LockAcq
           : entry == Entry::LockRel ? host::PerfEntry::LockRel
                                     : host::PerfEntry::Hint;
}

// The scenario command that plays one operation of the history (its observer named name).
replay::Command OperationCommand(const Command& cmd, const std::string& name, bool uhd, int64_t timeUs) {
    using Type = replay::Command::Type;
    replay::Command out = At(Type::Event, timeUs, cmd.prologue);
    out.handle = name;
    auto controller = [&](replay::ControllerMethod method) {
        out.type = Type::Controller;
        out.handle.clear();
        out.method = method;
    };
    switch (cmd.op) {
        case Op::Create:
            out.type = Type::Create;
            out.handle = "ctl";
            out.name = "c2.vel.codec";
            out.kind = 1;
            out.id = 0;
            out.perfControl = true;
            break;
        case Op::Enroll:
            out.event = replay::EventKind::Started;
            out.width = uhd ? rules::kUhdWidth : 1920;
            out.height = uhd ? rules::kUhdHeight : 1080;
            out.boostOnStart = cmd.boost;
            break;
        case Op::Update:
            out.event = replay::EventKind::FpsChange;
            out.fps = cmd.fps;
            break;
        case Op::Remove: out.event = replay::EventKind::Stopped; break;
        case Op::Acquire:
            controller(replay::ControllerMethod::Acquire);
            out.kind = cmd.kind;
            break;
        case Op::Release: controller(replay::ControllerMethod::Release); break;
        case Op::Init: controller(replay::ControllerMethod::Init); break;
        case Op::Boost:
            controller(replay::ControllerMethod::SchedBoost);
            out.limit = kSchedBoostLimit;
            break;
        case Op::PowerHint:
            controller(replay::ControllerMethod::PowerHint);
            out.hintId = cmd.hintId;
            break;
        case Op::Evaluate: controller(replay::ControllerMethod::Evaluate); break;
        case Op::Prologue:
        case Op::Silent:
        case Op::RemoveStale: break;
    }
    return out;
}

std::string Search::LinesComment(const Command& cmd, SynthesisChoices& choices) const {
    const uint64_t nextLine = cmd.lineBegin < mEnd ? mLines[cmd.lineBegin].number : 0;
    if (cmd.prologue) return "prologue";
    if (cmd.lineEnd > cmd.lineBegin) {
        const uint64_t first = mLines[cmd.lineBegin].number, last = mLines[cmd.lineEnd - 1].number;
        std::string comment = first == last ? "capture line " + std::to_string(first)
                                            : "capture lines " + std::to_string(first) + "-" + std::to_string(last);
        if (cmd.op == Op::Update && cmd.hiddenUpdate) {
            comment += "; a rate the log level hides, chosen to fit";
            ++choices.hidden;
        }
        return comment;
    }
    const std::string before = ", before line " + std::to_string(nextLine);
    if (cmd.op == Op::Remove) {
        ++choices.removals;
        return "a removal that writes nothing" + before;
    }
    if (cmd.hiddenUpdate) {
        ++choices.hidden;
        return "a rate update the log level hides" + before;
    }
    return "writes nothing the log level shows" + before;
}

// Answers: automatic where they fit, else an "answer ... next" line for each entry that needs one.
void Search::WriteAnswers(const Command& cmd, int64_t at, int& nextHandle, replay::ScenarioPrinter& printer,
                          SynthesisChoices& choices) const {
    std::vector<const Answer*> calls;
    for (size_t a = cmd.firstAnswer; a < cmd.firstAnswer + cmd.answers; ++a) calls.push_back(&mAnswers[a]);
    std::set<Entry> scripted;
    for (int round = 0; round < 3; ++round) {
        int handle = nextHandle;
        bool changed = false;
        for (const Answer* answer : calls) {
            if (scripted.count(answer->entry) != 0) continue;
            const bool acquiring = answer->entry == Entry::LockAcq || (answer->entry == Entry::Hint && !answer->endHint);
            const int64_t automatic = answer->entry == Entry::LockRel ? 0 : answer->endHint ? -1 : handle;
            if (acquiring) ++handle;
            if (!Takes(*answer, automatic)) {
                scripted.insert(answer->entry);
                changed = true;
            }
        }
        if (!changed) {
            nextHandle = handle;
            break;
        }
    }
    for (const Entry entry : {Entry::LockAcq, Entry::LockRel, Entry::Hint}) {
        if (scripted.count(entry) == 0) continue;
        replay::Command answer = At(replay::Command::Type::Answer, at, cmd.prologue);
        answer.entry = HostEntry(entry);
        answer.answerMode = replay::Command::AnswerMode::Next;
        for (const Answer* call : calls) {
            if (call->entry != entry) continue;
            int64_t value = 0;
            switch (call->need) {
                case Need::Positive: value = nextHandle; break;
                case Need::Zero: value = 0; break;
                case Need::Negative: value = -1; break;
                case Need::NonNegative: value = 0; break;
                case Need::Exact: value = call->value; break;
            }
            answer.answers.push_back(static_cast<int>(value));
        }
        const uint64_t line =
                cmd.lineBegin < mEnd ? mLines[std::min<size_t>(cmd.lineEnd, mEnd) - (cmd.lineEnd > cmd.lineBegin ? 1 : 0)].number : 0;
        printer.Add(answer, std::string("the service's answer") + (answer.answers.size() == 1 ? "" : "s") +
                                    " that line " + std::to_string(line) + " needs");
        ++choices.answers;
    }
}

bool Search::Write(SynthesisChoices& choices, const std::optional<Failing>& failing, std::FILE* out,
                   int64_t& lastCommandLine) {
    replay::ScenarioPrinter printer;
    int64_t lines = 0;
    bool written = true;
    // What the printer holds so far goes to out.
    auto pass = [&]() {
        const std::string text = printer.Drain();
        lines += std::count(text.begin(), text.end(), '\n');
        written = written && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    };
    printer.Comment("A host reproduction of " + mOptions.capture + ", pid " + std::to_string(mOptions.pid) +
                    ", written by vel_logcat --scenario.");
    printer.Comment("Each command names the capture lines it writes; `vel_replay THIS.scn` exits 0 when the library");
    printer.Comment("writes them again, and `vel_replay THIS.scn --logcat X` writes them as a capture.");
    if (mOptions.skippedHead > 0)
        printer.Comment("Not reproduced: the first " + std::to_string(mOptions.skippedHead) +
                        " controller line(s), the end of an operation whose first line the capture's head cut off.");
    if (failing) {
        printer.Comment("The capture contradicts the policy at line " +
                        std::to_string(mOptions.contradictionLine.value_or(0)) + " (" + mOptions.contradictionWhy + "):");
        printer.Comment("the last command states what the capture shows there, so playing this fails at that line.");
    }
    const bool prologue = CommandCount() != 0 && mFirstIsPrologue;
    choices.prologue = prologue;
    choices.logLevel = mLevel;
    replay::Command client = At(replay::Command::Type::Property, 0, false);
    if (mVariant == Variant::Property) {
        client.property = mPropertyPath;
        choices.client = mPropertyPath;
    } else {
        client.name = VariantName(mVariant);
        choices.client = VariantName(mVariant);
    }
    printer.Add(client);
    replay::Command level = At(replay::Command::Type::LogLevel, 0, false);
    level.logLevel = mLevel;
    printer.Add(level, mLevel == 3 ? "" : "the debug classes the capture shows");
    if (prologue)
        printer.Comment("prologue: the capture begins mid-run; this sets up what its first lines need, and what it "
                        "writes is no part of the capture");
    std::map<uint32_t, uint32_t> observerKind;  // session id -> kind of its observer
    int64_t reached = 0;
    int64_t hintStated = -1;
    size_t sessionsStated = 0;
    int nextHandle = 1;
    // The history's commands, and for a contradiction perhaps one more (not copied: a history may
    // have a million).
    std::optional<Command> extra;
    size_t failingIndex = SIZE_MAX;  // the command whose expectations the capture contradicts
    if (failing) {
        if (failing->onLast && CommandCount() != 0) {
            failingIndex = CommandCount() - 1;
        } else {
            // The operation the flagged line stands for, played as the model would (its outcome is
            // what the capture contradicts).
            Command cmd;
            const SynthesisLine& line = mLines[failing->flagged];
            // An evaluation's line stands for an evaluation, called directly: the library writes
            // what its policy makes of the table there.
            cmd.op = line.id == MessageId::Enrolling ? Op::Enroll
                     : line.id == MessageId::RateUpdated || line.id == MessageId::SessionNotFound ? Op::Update
                     : line.id == MessageId::AlreadyRemoved                                       ? Op::Remove
                                                                                                  : Op::Evaluate;
            cmd.id = static_cast<uint32_t>(line.value);
            cmd.fps = static_cast<float>(line.fps);
            cmd.timeUs = line.timeUs - mFirstUs;
            cmd.lineBegin = failing->flagged;
            cmd.instance = kNoInstance;
            cmd.firstAnswer = mAnswers.size();
            extra = cmd;
            failingIndex = CommandCount();
        }
    }
    const size_t count = CommandCount() + (extra ? 1 : 0);
    if (mSpill) std::rewind(mSpill.get());
    Command spilled;
    for (size_t ci = 0; ci < count; ++ci) {
        if (ci < mSpilled && std::fread(&spilled, sizeof spilled, 1, mSpill.get()) != 1) return false;
        const Command& cmd = ci < mSpilled ? spilled : ci < CommandCount() ? mCommands[ci - mSpilled] : *extra;
        const bool isFailing = ci == failingIndex;
        // A scenario's time never goes back; a capture's may, by a little, where logcat merged its
        // buffers: such a line is played at the time reached (and the confirmation says so).
        reached = std::max(reached, cmd.timeUs);
        WriteAnswers(cmd, reached, nextHandle, printer, choices);
        // Observers: one per session id, created again when the kind must change.
        uint32_t kind = 1;
        const Instance* instance = cmd.instance < mInstances.size() ? &mInstances[cmd.instance] : nullptr;
        if (cmd.op == Op::Enroll && instance != nullptr) kind = instance->kindTwo == Tri::Yes ? 2 : 1;
        const std::string name = "s" + std::to_string(cmd.id);
        if (cmd.op == Op::Enroll || cmd.op == Op::Update || cmd.op == Op::Remove) {
            const auto it = observerKind.find(cmd.id);
            if (it == observerKind.end() || (cmd.op == Op::Enroll && it->second != kind)) {
                replay::Command create = At(replay::Command::Type::Create, reached, cmd.prologue);
                create.handle = name;
                create.name = "c2.vel.codec";
                create.kind = kind;
                create.id = cmd.id;
                create.perfControl = true;
                printer.Add(create);
                observerKind[cmd.id] = kind;
            }
        }
        const bool uhd = instance != nullptr && instance->uhd == Tri::Yes;
        std::string comment = LinesComment(cmd, choices);
        if (isFailing) {
            comment = "capture line" + (failing->flagged > cmd.lineBegin
                                                ? "s " + std::to_string(mLines[cmd.lineBegin].number) + "-"
                                                : std::string(" ")) +
                      std::to_string(mLines[failing->flagged].number) +
                      ": the last is what the capture shows here, which the controller does not write (the "
                      "contradiction)";
        }
        printer.Add(OperationCommand(cmd, name, uhd, reached), comment);
        pass();
        lastCommandLine = lines;
        ++choices.commands;
        const bool stated = cmd.stateKnown && !isFailing;
        if (cmd.prologue) {
            if (stated) hintStated = cmd.hintAfter, sessionsStated = cmd.sessionsAfter;
            continue;
        }
        const size_t linesEnd = isFailing ? failing->flagged + 1 : cmd.lineEnd;
        if (linesEnd == cmd.lineBegin) printer.Add(ExpectLog(reached, 0, std::nullopt, true));
        for (size_t l = cmd.lineBegin; l < linesEnd; ++l)
            printer.Add(ExpectLog(reached, mLines[l].priority, mLines.Text(mLines[l])));
        if (stated && cmd.hintAfter != hintStated) {
            printer.Add(Expect(replay::Expectation::What::Hint, reached, cmd.hintAfter));
            hintStated = cmd.hintAfter;
        }
        if (stated && cmd.sessionsAfter != sessionsStated) {
            printer.Add(Expect(replay::Expectation::What::Sessions, reached, static_cast<int64_t>(cmd.sessionsAfter)));
            sessionsStated = cmd.sessionsAfter;
        }
    }
    const std::string rest = printer.Finish();
    written = written && std::fwrite(rest.data(), 1, rest.size(), out) == rest.size();
    return std::fflush(out) == 0 && written;
}

}  // namespace

namespace {

// Compares what the play writes with the capture's lines [0, end), a line at a time as the play
// gives them: texts, priorities, order and times relative to the first line. The first difference
// is kept; Finish gives it, empty when they agree.
class Comparison {
  public:
    Comparison(const KeptLines& lines, size_t end, int64_t spreadUs)
        : mLines(lines), mEnd(end), mSpreadUs(spreadUs), mFirst(lines.empty() ? 0 : lines[0].timeUs) {}

    void Add(const PlayedLine& line) {
        if (!mDiffers.empty()) return;
        if (mAt >= mEnd) {
            mDiffers = "the library writes more than the capture shows: " + line.text;
            return;
        }
        const SynthesisLine& want = mLines[mAt];
        if (line.priority != want.priority || line.text != mLines.Text(want)) {
            mDiffers = Differs(line, want);
            return;
        }
        // A command's lines come together: its first line's capture time is the one they follow.
        const bool firstOfCommand = line.scenarioLine != mCommandLine;
        if (firstOfCommand) mCommandLine = line.scenarioLine, mCommandUs = want.timeUs;
        const int64_t late = want.timeUs - mCommandUs;
        if ((firstOfCommand && line.timeUs != want.timeUs - mFirst) || late < 0 || late > mSpreadUs) {
            mDiffers = "at capture line " + std::to_string(want.number) +
                       " the time differs (the library writes all of an operation's lines at once, and a "
                       "scenario's time never goes back)";
            return;
        }
        ++mAt;
    }

    std::string Finish() const {
        if (!mDiffers.empty()) return mDiffers;
        if (mAt < mEnd) return "the library stops before capture line " + std::to_string(mLines[mAt].number);
        return {};
    }
    uint64_t Matched() const { return mAt; }

  private:
    std::string Differs(const PlayedLine& line, const SynthesisLine& want) const {
        // The client's binding is reported in the host's loader's words and with the host's
        // client folder: another machine's text there is nothing a host run writes.
        switch (want.id) {
            case MessageId::OpenFailed:
            case MessageId::NoLockAcq:
            case MessageId::NoLockRel:
            case MessageId::NoHint:
                return "capture line " + std::to_string(want.number) +
                       " reports the client library's binding in another machine's words or paths (\"" + mLines.Text(want) +
                       "\"), which no host run writes: the host's loader and client folder write \"" + line.text +
                       "\"";
            default:
                return "at capture line " + std::to_string(want.number) + " the library writes \"" + line.text +
                       "\" where the capture shows \"" + mLines.Text(want) + "\"";
        }
    }

    const KeptLines& mLines;
    size_t mEnd;
    int64_t mSpreadUs;
    int64_t mFirst;
    size_t mAt = 0;
    int64_t mCommandLine = -1, mCommandUs = 0;
    std::string mDiffers;
};

}  // namespace

namespace {

// A device's clock shows in times finer than the millisecond the replay's captures have, or in the
// two lines only one operation writes, one after the other, stamped apart: a release and the end
// hint's answer. (An enrolment and a boost, or the creation and a binding line, may be two
// operations: a direct schedBoost() or init() writes the second line alone.)
bool DeviceClock(const KeptLines& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].timeUs % 1000 != 0) return true;
        if (i + 1 < lines.size() && lines[i + 1].timeUs != lines[i].timeUs && lines[i].id == MessageId::Released &&
            lines[i + 1].id == MessageId::EndHintAnswered)
            return true;
    }
    return false;
}

// Runs the attempts in order until one explains lines [0, end): an operation's lines at one time
// before a device's spread (the other way round for a device's clock), so that two operations a
// few milliseconds apart are never merged while an exact history exists; without a prologue before
// with one; observers alone before direct calls.
std::unique_ptr<Search> FindHistory(const KeptLines& lines, const SynthesisOptions& options,
                                    size_t end, bool openEnd, bool directCalls, uint64_t& steps, std::string& why) {
    const bool deviceClock = DeviceClock(lines);
    const bool startsLife = !lines.empty() && lines[0].id != MessageId::PerfHintInit;
    for (const bool spread : {deviceClock, !deviceClock})
        for (const bool prologue : {false, true}) {
            if (prologue && !startsLife) continue;
            for (const bool direct : {false, true}) {
                if (direct && !directCalls) continue;
                auto search = std::make_unique<Search>(lines, options, end);
                search->mSpreadUs = spread ? kOperationSpreadUs : 0;
                search->mDirect = direct;
                search->mForcePrologue = prologue;
                search->mOpenEnd = openEnd;
                const bool ok = search->Run(why);
                steps += search->Steps();
                if (ok) return search;
            }
        }
    // Last, for a capture begun mid-run, a hint held by a session it never names: tried only when
    // nothing else explains the lines, so that a history found before stays the one written; a
    // refusal still says what the attempts before found.
    std::string unnamedWhy;
    for (const bool spread : {deviceClock, !deviceClock})
        for (const bool prologue : {false, true}) {
            if (prologue && !startsLife) continue;
            for (const bool direct : {false, true}) {
                if (direct && !directCalls) continue;
                auto search = std::make_unique<Search>(lines, options, end);
                search->mSpreadUs = spread ? kOperationSpreadUs : 0;
                search->mDirect = direct;
                search->mForcePrologue = prologue;
                search->mOpenEnd = openEnd;
                search->mUnnamedHolder = true;
                if (!search->TakesPrologue()) continue;
                const bool ok = search->Run(unnamedWhy);
                steps += search->Steps();
                if (ok) return search;
            }
        }
    return nullptr;
}

// Writes the search's scenario into a temporary file of the result and plays it, each line the play
// writes given to each; when it cannot be written or played, the result says why and holds no
// scenario. The search is let go once the scenario is written: the play runs in a child, which
// starts with the memory its parent holds.
bool Played(std::unique_ptr<Search> search, const std::optional<Failing>& failing, SynthesisResult& result,
            const SynthesisOptions& options, const std::function<void(PlayedLine&&)>& each, int& failed,
            int64_t& lastCommandLine) {
    errno = 0;
    std::FILE* file = std::tmpfile();
    if (file != nullptr) result.scenario.reset(file, std::fclose);
    if (file == nullptr || !search->Write(result.choices, failing, file, lastCommandLine)) {
        result.writeError = std::strerror(errno != 0 ? errno : EIO);
        result.why = "cannot write the scenario to a temporary file: " + result.writeError;
        result.scenario.reset();
        return false;
    }
    search.reset();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    ScenarioSource source;
    source.file = result.scenario.get();
    std::string why;
    if (PlayScenario(source, options.clientDir, each, failed, why)) return true;
    result.why = why;
    result.scenario.reset();
    return false;
}

// Plays the history found for the whole capture and compares; the result says whether it holds.
SynthesisResult Confirm(std::unique_ptr<Search> search, const KeptLines& lines, const SynthesisOptions& options,
                        SynthesisResult result) {
    Comparison comparison(lines, lines.size(), search->mSpreadUs);
    int failed = 0;
    int64_t lastCommandLine = 0;
    if (!Played(std::move(search), std::nullopt, result, options, [&](PlayedLine&& line) { comparison.Add(line); }, failed,
                lastCommandLine))
        return result;
    const std::string differs = comparison.Finish();
    if (!differs.empty() || failed != 0) {
        // A line no host run writes says so itself; any other difference is the search's miss.
        result.why = differs.rfind("capture line ", 0) == 0
                             ? differs
                             : "the history the search found does not reproduce the capture when played: " +
                                       (differs.empty() ? std::to_string(failed) + " expectations failed" : differs);
        result.scenario.reset();
        return result;
    }
    result.status = SynthesisResult::Status::Reproduced;
    result.replayedLines = comparison.Matched();
    return result;
}

// The scenario of a contradiction: the history of the lines before the flagged one, then the
// flagged line as an expectation that fails; confirmed by playing it.
SynthesisResult FailAtFlagged(std::unique_ptr<Search> search, const KeptLines& lines, size_t flagged,
                              const SynthesisOptions& options, SynthesisResult result) {
    // The flagged line is the last operation's when the operation goes on writing past the lines
    // explained, or when it is an evaluation's line at the time of that operation's lines.
    const Command* last = search->Last();
    const bool onLast = last != nullptr && !last->prologue &&
                        (last->overran || (IsEvaluationLine(lines[flagged].id) && last->lineEnd == flagged &&
                                           last->lineEnd > last->lineBegin &&
                                           lines[flagged].timeUs - lines[last->lineBegin].timeUs <= search->mSpreadUs));
    const size_t begin = onLast ? last->lineBegin : flagged;  // the first line of the failing command
    // Up to the failing command the lines must agree; the last command's expectations fail. Its
    // scenario line is known once the scenario is written, before the play gives any line.
    Comparison comparison(lines, begin, search->mSpreadUs);
    int failed = 0;
    int64_t lastCommandLine = 0;
    if (!Played(std::move(search), Failing{flagged, onLast}, result, options,
                [&](PlayedLine&& line) {
                    if (line.scenarioLine < lastCommandLine) comparison.Add(line);
                },
                failed, lastCommandLine))
        return result;
    const std::string differs = comparison.Finish();
    if (!differs.empty() || failed == 0) {
        result.why = differs.empty() ? "the scenario for the contradiction plays without failing" : differs;
        result.scenario.reset();
        return result;
    }
    result.status = SynthesisResult::Status::Contradiction;
    result.replayedLines = comparison.Matched();
    result.why = "the capture contradicts the policy (" + options.contradictionWhy +
                 "); the scenario reproduces its lines before line " +
                 std::to_string(begin < lines.size() ? lines[begin].number : 0) +
                 " and then expects what the capture shows, so playing it fails at the expectation of line " +
                 std::to_string(*options.contradictionLine);
    return result;
}

}  // namespace

std::string SynthesisResult::ScenarioText() const {
    std::string text;
    if (!scenario) return text;
    std::rewind(scenario.get());
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, scenario.get())) > 0;) text.append(buffer, got);
    return text;
}

bool SynthesisResult::CopyScenario(std::ostream& out) const {
    if (!scenario) return false;
    std::rewind(scenario.get());
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, scenario.get())) > 0;)
        out.write(buffer, static_cast<std::streamsize>(got));
    return std::ferror(scenario.get()) == 0 && static_cast<bool>(out);
}

namespace {

// The text the library writes for a line's message and values.
std::string Rendered(MessageId id, int64_t value, double fps, std::string_view text1, std::string_view text2) {
    const char* format = FormatOf(id);
    const int session = static_cast<int32_t>(static_cast<uint32_t>(value));
    switch (id) {
        case MessageId::OpenFailed: return cli::Formatted(format, std::string(text1).c_str(), std::string(text2).c_str());
        case MessageId::NoLockAcq:
        case MessageId::NoLockRel:
        case MessageId::NoHint: return cli::Formatted(format, std::string(text1).c_str());
        case MessageId::LockInvalidKind: return cli::Formatted(format, static_cast<unsigned>(value));
        case MessageId::LockTaken:
            return cli::Formatted(format, std::string(text1).c_str(), static_cast<unsigned>(value), std::string(text2).c_str());
        case MessageId::HintBlocked:
        case MessageId::HintSet:
        case MessageId::ReleaseFailed:
        case MessageId::Released:
        case MessageId::EndHintAnswered: return cli::Formatted(format, static_cast<int>(value));
        case MessageId::Enrolling:
        case MessageId::AlreadyRemoved:
        case MessageId::SessionNotFound: return cli::Formatted(format, session);
        case MessageId::RateUpdated: return cli::Formatted(format, session, fps);
        default: return format;
    }
}

}  // namespace

void KeptLines::Add(const LibraryLine& line) {
    SynthesisLine kept;
    kept.number = line.number;
    kept.timeUs = line.timeUs;
    kept.priority = static_cast<uint8_t>(line.message.priority);
    kept.id = line.message.id;
    kept.value = line.message.number;
    kept.fps = static_cast<float>(line.message.fps);
    const std::string_view text1 = line.message.text1, text2 = line.message.text2;
    const bool rendered = Rendered(kept.id, kept.value, kept.fps, text1, text2) == line.text;
    if (!rendered || !text1.empty() || !text2.empty()) {
        Texts texts;
        if (!rendered) texts.text = std::string(line.text);
        texts.text1 = std::string(text1);
        texts.text2 = std::string(text2);
        mTexts->push_back(std::move(texts));
        kept.texts = static_cast<uint32_t>(mTexts->size());
    }
    mLines.push_back(kept);
}

KeptLines KeptLines::Tail(size_t start) const {
    KeptLines tail;
    tail.mLines.assign(mLines.begin() + static_cast<long>(std::min(start, mLines.size())), mLines.end());
    tail.mTexts = mTexts;
    return tail;
}

std::string KeptLines::Text(const SynthesisLine& line) const {
    if (line.texts != 0 && !(*mTexts)[line.texts - 1].text.empty()) return (*mTexts)[line.texts - 1].text;
    return Rendered(line.id, line.value, line.fps, Text1(line), Text2(line));
}

std::string_view KeptLines::Text1(const SynthesisLine& line) const {
    return line.texts != 0 ? std::string_view((*mTexts)[line.texts - 1].text1) : std::string_view();
}

std::string_view KeptLines::Text2(const SynthesisLine& line) const {
    return line.texts != 0 ? std::string_view((*mTexts)[line.texts - 1].text2) : std::string_view();
}

SynthesisResult SynthesizeScenario(const KeptLines& all, const SynthesisOptions& given) {
    // A head cut inside an operation can leave lines no operation begins with: the unexpected
    // answer to the end hint, whose release line (class 1) was cut. They are not reproduced.
    bool class1 = false;
    for (const SynthesisLine& line : all) class1 = class1 || DebugClassOf(line.id) == 1;
    size_t start = 0;
    while (class1 && start < all.size() && all[start].id == MessageId::EndHintAnswered) ++start;
    SynthesisOptions options = given;
    options.skippedHead = start;
    // A copy only of a tail: the lines are most of what the synthesis keeps.
    const KeptLines tail = all.Tail(start == 0 ? all.size() : start);
    const KeptLines& lines = start == 0 ? all : tail;
    SynthesisResult result;
    result.skippedHead = start;
    if (lines.empty()) {
        result.why = "no line of the controller in the capture";
        return result;
    }
    if (lines.size() >= kNoInstance) {
        result.why = "the process has " + std::to_string(lines.size()) +
                     " controller lines, more than one scenario holds: cut the capture";
        return result;
    }
    // One scenario plays one load of the library: a second creation is another instance.
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].id == MessageId::PerfHintInit) {
            result.why = "line " + std::to_string(lines[i].number) +
                         " begins a second instance of the controller in this process (\"Perf Hint Init\" again: "
                         "the pid reused by a new process, or the library loaded again), and one scenario plays one "
                         "instance: cut the capture before line " + std::to_string(lines[i].number) +
                         " or from it";
            return result;
        }
    std::string why;
    uint64_t steps = 0;
    // A history that writes every line, confirmed by the library, is the answer even where the
    // check flags a line: the library itself wrote the capture then, and the scenario shows how.
    // Where the check flags one, only through the observers, as the check assumes: a line that a
    // direct call alone explains is the check's to judge (it names the call), and its scenario
    // still fails there.
    const bool directCalls = !options.observersOnly && !options.contradictionLine;
    std::unique_ptr<Search> found = FindHistory(lines, options, lines.size(), false, directCalls, steps, why);
    if (found) {
        SynthesisOptions whole = options;
        whole.contradictionLine.reset();
        result.choices.steps = steps;
        SynthesisResult reproduced = Confirm(std::move(found), lines, whole, result);
        if (reproduced.status == SynthesisResult::Status::Reproduced || !options.contradictionLine) {
            if (options.contradictionLine) reproduced.checkOverruled = true;
            return reproduced;
        }
        why = reproduced.why;
    }
    if (!options.contradictionLine) {
        result.choices.steps = steps;
        result.why = why;
        return result;
    }
    // With a contradiction the search explains the lines before the flagged one; its last operation
    // may go on to write more, which is where the capture contradicts it.
    size_t at = 0;
    while (at < lines.size() && lines[at].number < *options.contradictionLine) ++at;
    const size_t flagged = std::min(at, lines.size() - 1);
    found = FindHistory(lines, options, flagged, true, !options.observersOnly, steps, why);
    result.choices.steps = steps;
    if (!found) {
        result.why = why;
        return result;
    }
    return FailAtFlagged(std::move(found), lines, flagged, options, result);
}

}  // namespace vel::logcat
