// What both commands ask of the file system beyond their outputs: whether a name is a file they
// read (so that an output never overwrites an input, however each is named), and where the client
// stand-ins are that a scenario is played through.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vel::cli {

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

// The file an input names, "-" standing for standard input; empty when there is none.
std::optional<FileIdentity> InputIdentity(const std::string& path);
// The file at path itself, as an output names it ("-" is a file of that name); empty when there is
// none yet.
std::optional<FileIdentity> FileIdentityOf(const std::string& path);

// Whether path names a regular file (links followed).
bool IsFile(const std::string& path);

// Where the client stand-ins are when nobody says: beside an installed tool, in its prefix's
// library folder (fromBin, relative to the folder of the running program: the prefix may have
// moved) when it holds them, resolved; else buildFolder, where the tool was built.
std::string DefaultClientDir(const std::string& fromBin, const std::string& buildFolder);

}  // namespace vel::cli
