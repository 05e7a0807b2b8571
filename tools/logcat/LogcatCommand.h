// vel_logcat's command line: the options, the outputs, --each over the machine's cores, and the
// signals that end a live read.
#pragma once

namespace vel::logcat {

// The whole program; returns its exit status. Standard output must be the stream given to
// std::cout (an EscapedOutput, see LogcatMain.cpp).
int LogcatCommand(int argc, char** argv);

}  // namespace vel::logcat
