/*
 * Turns a play's events into tab-separated lines, and such lines back into one CommandRecord at a
 * time. Field escapes what goes into a line and Fields undoes it, so the two must change together,
 * as must the line kinds in OnEvent with Start and Take. ReadLine cuts lines out of a buffer
 * refilled from the descriptor, and Next groups them by command. The command line that ends one
 * record waits in mPending for the next call.
 */
#include "BehaviourRecord.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "TimelinePrinter.h"

namespace vel::compare {

namespace {

// The record's fields are separated by tabs and its lines by line ends; a text from the scenario or
// the library may hold either, so both (and the escape itself) are escaped.
std::string Field(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// Begins with one empty field, so fields[0] exists even for an empty line. Tabs split before
// escapes are undone: an escaped tab stays inside its field, and a lone backslash at the end of
// the line is kept.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

bool ToNumber(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good number.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

}  // namespace

void BehaviourWriter::OnEvent(const timeline::Event& event) {
    switch (event.type) {
        case timeline::EventType::Command:
            mOut << "C\t" << event.at << '\t' << event.line << '\t' << Field(event.text) << '\n';
            break;
        case timeline::EventType::ServiceCall:
            mOut << "S\t" << Field(event.text) << '\n';
            break;
        case timeline::EventType::Log:
            // Priority, tag and text become one field, so a change in any of them makes the whole
            // line differ.
            mOut << "L\t" << timeline::PriorityLetter(event.priority) << ' ' << Field(event.tag) << ": "
                 << Field(event.text) << '\n';
            break;
        case timeline::EventType::Expectation:
            mOut << "E\t" << event.line << '\t' << (event.passed ? 1 : 0) << '\t' << Field(event.text) << '\t'
                 << Field(event.detail) << '\n';
            break;
        default:
            return;
    }
    // Each line reaches the reader as it is written: a command's events come after it ran, so a
    // play that dies in a command leaves the record whole up to the one before.
    mOut.flush();
}

bool BehaviourReader::ReadLine(std::string& line) {
    for (;;) {
        const size_t end = mBuffer.find('\n', mStart);
        if (end != std::string::npos) {
            line.assign(mBuffer, mStart, end - mStart);
            mStart = end + 1;
            return true;
        }
        if (mEnd) {
            if (mStart < mBuffer.size()) mProblem = "the record ends inside a line";
            return false;
        }
        // Consumed lines are dropped only when more input is needed, which leaves just the
        // unfinished line in front of the next block.
        mBuffer.erase(0, mStart);
        mStart = 0;
        char block[1 << 16];
        const ssize_t got = read(mFd, block, sizeof(block));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            mProblem = std::string("cannot read the record: ") + std::strerror(errno);
            return false;
        }
        // The end is only noted here; the next turn of the loop finds out whether bytes without a
        // line end are left over.
        if (got == 0) mEnd = true;
        else mBuffer.append(block, static_cast<size_t>(got));
    }
}

bool BehaviourReader::Start(const std::vector<std::string>& fields, CommandRecord& record) {
    int64_t at = 0, line = 0;
    if (fields.size() != 4 || !ToNumber(fields[1], at) || !ToNumber(fields[2], line)) {
        mProblem = "a malformed record line";
        return false;
    }
    record.at = at;
    record.line = static_cast<uint32_t>(line);
    record.command = fields[3];
    return true;
}

bool BehaviourReader::Take(const std::vector<std::string>& fields, CommandRecord& record) {
    const std::string& kind = fields[0];
    int64_t line = 0;
    if (kind == "S" && fields.size() == 2) {
        record.calls.push_back(fields[1]);
    } else if (kind == "L" && fields.size() == 2) {
        record.logs.push_back(fields[1]);
    } else if (kind == "E" && fields.size() == 5 && ToNumber(fields[1], line)) {
        // Expectations go to the reader, not to the record, so they do not count as something the
        // record holds.
        mExpectations.push_back({static_cast<uint32_t>(line), fields[2] == "1", fields[3], fields[4]});
    } else {
        mProblem = "a malformed record line";
        return false;
    }
    return true;
}

bool BehaviourReader::Next(CommandRecord& record) {
    record = {};
    // A record holds a command, or the calls and lines that came before the first one.
    bool holds = false;
    if (!mPending.empty()) {
        if (!Start(mPending, record)) return false;
        mPending.clear();
        holds = true;
    }
    std::string text;
    while (ReadLine(text)) {
        std::vector<std::string> fields = Fields(text);
        if (fields[0] == "C") {
            if (holds || !record.calls.empty() || !record.logs.empty()) {
                mPending = std::move(fields);
                return true;
            }
            if (!Start(fields, record)) return false;
            holds = true;
        } else if (!Take(fields, record)) {
            return false;
        }
    }
    // After a failed read or a broken last line the command in hand is dropped, since it may lack
    // some of its calls.
    return mProblem.empty() && (holds || !record.calls.empty() || !record.logs.empty());
}

}  // namespace vel::compare
