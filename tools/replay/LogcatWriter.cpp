// The capture writer: one threadtime line per line of each message the library wrote.

#include "LogcatWriter.h"

#include <cstdio>
#include <ctime>

#include "TimelinePrinter.h"

namespace vel::replay {

// Splits the time into whole seconds, which give the date and clock, and a remainder cut down to
// milliseconds, not rounded: 1234567 us becomes "01-01 00:00:01.234".
std::string LogcatWriter::Timestamp(timeline::TimeUs us) {
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm date{};
    gmtime_r(&seconds, &date);  // from 1970-01-01, a year without a leap day
    char text[48];
    std::snprintf(text, sizeof(text), "%02d-%02d %02d:%02d:%02d.%03d", date.tm_mon + 1, date.tm_mday, date.tm_hour,
                  date.tm_min, date.tm_sec, static_cast<int>(us % 1000000 / 1000));
    return text;
}

void LogcatWriter::OnEvent(const timeline::Event& event) {
    // A setup command's lines set the run up; the capture is of the run itself.
    if (event.type != timeline::EventType::Log || event.setup) return;
    char header[96];
    std::snprintf(header, sizeof(header), "%s %5d %5d %c %-8s: ", Timestamp(event.at).c_str(), kLogcatPid, kLogcatPid,
                  timeline::PriorityLetter(event.priority), event.tag.c_str());
    size_t begin = 0;
    while (true) {
        const size_t end = event.text.find('\n', begin);
        mOut << header;
        mOut.write(event.text.data() + begin,
                   static_cast<std::streamsize>((end == std::string::npos ? event.text.size() : end) - begin));
        mOut << '\n';
        if (end == std::string::npos) break;
        begin = end + 1;
    }
}

// Only flushes: the stream belongs to the caller, which must keep it alive as long as this writer.
void LogcatWriter::Finish(timeline::TimeUs) { mOut.flush(); }

}  // namespace vel::replay
