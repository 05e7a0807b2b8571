// Two builds of the library, one corpus: each scenario is played through both, each play a process
// of its own (the controller is one per process), and their records are compared a command at a
// time: the service calls and the log lines each command caused, and the expectations' outcomes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vel::compare {

// Exit statuses, as diff has them: the highest that applies wins.
inline constexpr int kExitSame = 0;
inline constexpr int kExitDiffers = 1;
inline constexpr int kExitBadInput = 2;

struct BuildComparisonRequest {
    std::string oldBuild;             // the library files as given
    std::string newBuild;
    std::vector<std::string> inputs;  // scenario files, and folders whose *.scn files are played
    std::string clientDir;            // passed on to every play
    bool json = false;                // one JSON record per scenario instead of the text
};

// Checks both builds, plays every scenario through each and writes one report per scenario to out,
// in the order given (a folder's scenarios by name); what stops a scenario or the whole comparison
// goes to err. Returns kExitSame, kExitDiffers or kExitBadInput (a build refused, a scenario that
// cannot be played).
int CompareBuilds(const BuildComparisonRequest& request, std::ostream& out, std::ostream& err);

}  // namespace vel::compare
