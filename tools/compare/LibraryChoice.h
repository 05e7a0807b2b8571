// Playing through another build of the library: a build at a path is checked against the one the
// tools were linked with (the same SONAME, machine and exports, so that every call the player makes
// finds the same function), then this program runs again with that build preloaded, so that the
// loader takes it for the linked SONAME and never loads the linked one.
#pragma once

#include <string>
#include <vector>

namespace vel::compare {

// The SONAME the tools link and a build must carry to be loaded in its place.
inline constexpr char kLibrarySoname[] = "libvelcodec2_hooks.so";

// Where the library of that SONAME loaded in this process is (its real path), or empty when the
// loader cannot tell.
std::string LoadedLibraryPath();

// Whether the library at path can stand in for the one loaded now. Empty when it can, and
// resolved is its real path; else why not, a sentence for "PATH: why".
std::string CheckLibrary(const std::string& path, std::string& resolved);

// This process's environment with what makes a new program run through the build at resolved (a
// path CheckLibrary accepted): "NAME=VALUE" each.
std::vector<std::string> EnvironmentFor(const std::string& resolved);

// Runs this program again with argv, through the build at resolved; returns only when that cannot
// be done, with why.
std::string RunAgainWith(const std::string& resolved, char** argv);

// Called first in a program that may have been started by the two above. Empty when it was not,
// or when the build it was started with is the one loaded; else why not (the loader took another).
std::string ConfirmChosenLibrary();

// The real path of the build this process was started through (ConfirmChosenLibrary accepted it),
// or empty when it was started as linked.
std::string ChosenLibrary();

// The real path of path, or empty when it has none.
std::string RealPath(const std::string& path);

}  // namespace vel::compare
