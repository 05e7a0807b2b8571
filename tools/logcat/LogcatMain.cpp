// vel_logcat: reads device captures (logcat threadtime text, a bugreport, its zip, gzip), rebuilds
// what the controller of each process did, and can check the capture against the policy.

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CaptureReader.h"
#include "PolicyCheck.h"

namespace {

constexpr int kExitContradiction = 1;
constexpr int kExitUnreadable = 2;

class CheckFeed : public vel::logcat::LibraryLineConsumer {
  public:
    explicit CheckFeed(vel::logcat::PolicyCheck& check) : mCheck(check) {}
    void OnLibraryLine(const vel::logcat::LibraryLine& line) override {
        mCheck.OnMessage(line.number, line.pid, line.message);
    }

  private:
    vel::logcat::PolicyCheck& mCheck;
};

int Main(int argc, char** argv) {
    CLI::App app{"Reads device captures of libvelcodec2_hooks.so's log (logcat -v threadtime, a bugreport,\n"
                 "its zip, gzip; - for standard input) and shows what the controller of each process did.\n"
                 "Exit status: 0 read (and, with --check, nothing contradicts the policy), 1 a contradiction,\n"
                 "2 a capture could not be read."};
    std::vector<std::string> captures;
    bool check = false;
    app.add_option("capture", captures, "Capture files to read in order (- for standard input)")
            ->required()
            ->type_name("CAPTURE");
    app.add_flag("--check", check, "Check the capture against the power-hint policy");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitUnreadable;
    }
    vel::logcat::PolicyCheck policy;
    bool unreadable = false;
    for (const std::string& capture : captures) {
        policy.StartCapture(capture);
        CheckFeed feed(policy);
        vel::logcat::CaptureCounts counts;
        std::string error;
        if (vel::logcat::ReadCapture(capture, feed, counts, error) == vel::logcat::ReadResult::Unreadable) {
            std::cerr << capture << ":0: " << error << "\n";
            unreadable = true;
        }
    }
    if (check) policy.Print(std::cout);
    if (unreadable) return kExitUnreadable;
    return check && !policy.Contradictions().empty() ? kExitContradiction : 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
