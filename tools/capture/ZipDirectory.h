// A zip's central directory, read and checked before any entry is: where each entry's bytes lie.
// For the zip source only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::logcat {

// One entry of a zip's central directory, where its bytes lie in the file.
struct ZipEntry {
    std::string name;
    uint64_t offset = 0;   // its local header
    uint64_t dataEnd = 0;  // the end of its compressed data
    uint64_t end = 0;      // where the next entry (or the central directory) begins
    uint64_t window = 0;   // the end of the bytes its reader is given: its descriptor and a little more
};

// The central directory of the zip in fd, checked as unzip -t checks it: the end record found, the
// directory where it says and wholly before it, every entry's local header where the directory
// says, and no two entries' bytes (or an entry's and the directory's) overlapping. Entries in the
// order of their offsets. One pass over the directory and one read of each local header.
bool ReadDirectory(int fd, std::vector<ZipEntry>& entries, std::string& error);

}  // namespace vel::logcat
