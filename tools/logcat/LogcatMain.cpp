// vel_logcat: reads device captures (logcat threadtime text, a bugreport, its zip, gzip), rebuilds
// what the controller of each process did, and can check the capture against the policy.

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>

#include "CommandLine.h"
#include "Escape.h"
#include "LogcatCommand.h"
#include "LogcatRun.h"
#include "OutputFile.h"
#include "TimelinePrinter.h"

int main(int argc, char** argv) {
    // A closed pipe ends the program silently, as it ends grep (| head -1).
    std::signal(SIGPIPE, SIG_DFL);
    // A file-size limit makes a write fail (and be told) instead of killing the tool; a signal
    // removes the outputs' temporary files (a live read catches SIGINT and SIGTERM later, to end
    // in a summary and whole outputs).
    vel::cli::GuardOutputs({SIGINT, SIGTERM, SIGHUP});
    vel::cli::ReapOwnChildren();
    vel::cli::EscapedOutput out(STDOUT_FILENO, false);
    std::streambuf* const original = std::cout.rdbuf(&out);
    int status = vel::logcat::kExitTrouble;
    try {
        status = vel::logcat::LogcatCommand(argc, argv);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "vel_logcat: error: " << vel::cli::Printable(error.what()) << "\n";
    }
    std::cout.flush();
    out.Close();
    std::cout.rdbuf(original);
    if (out.Error() != 0) {
        std::cerr << "vel_logcat: error: cannot write standard output: " << std::strerror(out.Error()) << "\n";
        return vel::logcat::kExitTrouble;
    }
    return status;
}
