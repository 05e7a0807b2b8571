// The directory is read as unzip -t reads it, from the end record back, by pread alone.

#include "ZipDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "CaptureInput.h"

namespace vel::logcat {

namespace {

// Reads size bytes at `at` as a little-endian number, so the bytes 2c 01 give 44 + 256 = 300. Size
// may be at most 8, and the caller must already hold at + size bytes, since no bound is checked
// here.
uint64_t Little(const std::string& bytes, size_t at, size_t size) {
    uint64_t value = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits, and the widening comes before the shift so that shifts past 31 bits are valid.
    for (size_t i = 0; i < size; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return value;
}

// Reads size bytes at offset; false when the file holds fewer.
bool ReadAt(int fd, uint64_t offset, size_t size, std::string& out) {
    out.resize(size);
    size_t have = 0;
    while (have < size) {
        // pread may return fewer bytes than asked, so the loop continues from what it has. It
        // leaves the descriptor's own position alone.
        const ssize_t count = pread(fd, out.data() + have, size - have, static_cast<off_t>(offset + have));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        have += static_cast<size_t>(count);
    }
    return true;
}

constexpr size_t kEndRecordSize = 22;
constexpr size_t kEndCommentMax = 65535;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kZip64ExtraId = 1;
// The stream reader looks ahead for the longest data descriptor (24 bytes, zip64) after an entry's
// data, though the next entry may begin after a shorter one: it is given a little of what follows.
constexpr uint64_t kWindowSlack = 64;

}  // namespace

// On false, error is set and entries is not to be used: a failure before the clear leaves the
// caller's old contents, a later one a partial or unsorted list.
bool ReadDirectory(int fd, std::vector<ZipEntry>& entries, std::string& error) {
    struct stat info{};
    if (fstat(fd, &info) != 0) {
        error = "cannot read the zip: " + Errno(errno);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const uint64_t tailSize = std::min<uint64_t>(size, kEndRecordSize + kEndCommentMax);
    std::string tail;
    // The size test comes first: with at least 22 bytes in the tail, the start of the search below
    // cannot wrap.
    if (size < kEndRecordSize || !ReadAt(fd, size - tailSize, static_cast<size_t>(tailSize), tail)) {
        error = "corrupt zip: no end of central directory record";
        return false;
    }
    size_t found = std::string::npos;
    // Searches backwards from the last place a whole record fits, so the signature nearest the
    // file's end wins. The decrement inside the test lets position 0 be tried too: a 22-byte tail
    // starts at 1 and tests only 0.
    for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;)
        if (tail.compare(at, 4, "PK\x05\x06") == 0) {
            found = at;
            break;
        }
    if (found == std::string::npos) {
        error = "corrupt zip: no end of central directory record";
        return false;
    }
    // From a position in the tail to one in the file: with 100000 bytes the tail starts at 34443,
    // so found = 65535 gives 99978.
    const uint64_t endRecord = size - tailSize + found;
    uint64_t count = Little(tail, found + 10, 2);
    uint64_t directorySize = Little(tail, found + 12, 4);
    uint64_t directoryOffset = Little(tail, found + 16, 4);
    uint64_t directoryLimit = endRecord;  // where the directory must end
    // A field filled with ones means the real value did not fit and stands in the zip64 record,
    // reached through the locator directly before the end record. One such field is enough, and
    // all three values are then taken from there.
    if (count == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff) {
        std::string locator, record;
        if (endRecord < kZip64LocatorSize || !ReadAt(fd, endRecord - kZip64LocatorSize, kZip64LocatorSize, locator) ||
            locator.compare(0, 4, "PK\x06\x07") != 0) {
            error = "corrupt zip: its zip64 end record is missing";
            return false;
        }
        const uint64_t recordAt = Little(locator, 8, 8);
        if (recordAt > endRecord - kZip64LocatorSize || !ReadAt(fd, recordAt, kZip64EndSize, record) ||
            record.compare(0, 4, "PK\x06\x06") != 0) {
            error = "corrupt zip: its zip64 end record is missing";
            return false;
        }
        count = Little(record, 32, 8);
        directorySize = Little(record, 40, 8);
        directoryOffset = Little(record, 48, 8);
        // The zip64 record now follows the directory, so the directory must end there and not at
        // the ordinary end record.
        directoryLimit = recordAt;
    }
    // Compared by subtraction, because a sum of two 64-bit values from the file could wrap and
    // pass. The checks and sums after this rely on it.
    if (directoryOffset > directoryLimit || directorySize > directoryLimit - directoryOffset) {
        error = "corrupt zip: its central directory lies past the end of the file";
        return false;
    }
    if (directoryOffset + directorySize != directoryLimit) {
        error = "corrupt zip: " + std::to_string(directoryLimit - directoryOffset - directorySize) +
                " bytes between its central directory and its end record";
        return false;
    }
    // Each entry at least its fixed part: a count the directory cannot hold is refused before
    // anything is kept for it.
    if (count > directorySize / kDirectoryEntrySize) {
        error = "corrupt zip: its central directory is too small for its " + std::to_string(count) + " entries";
        return false;
    }
    entries.clear();
    entries.reserve(static_cast<size_t>(count));
    // The directory is read a block at a time; an entry never spans more than two.
    std::string block;
    uint64_t blockAt = directoryOffset;
    auto take = [&](uint64_t at, size_t length, std::string& out) {
        // Past this test the bytes left in the directory are at least length, so the clamped read
        // below still covers the whole request.
        if (at + length > directoryOffset + directorySize) return false;
        // The block starts empty, so the first call reads. A request that is only partly in the
        // block reads a new one from `at`, not from the old block's end.
        if (at < blockAt || at + length > blockAt + block.size()) {
            blockAt = at;
            const size_t want = static_cast<size_t>(
                    std::min<uint64_t>(std::max<size_t>(length, kArchiveBlock), directoryOffset + directorySize - at));
            if (!ReadAt(fd, at, want, block)) return false;
        }
        out.assign(block, static_cast<size_t>(at - blockAt), length);
        return true;
    };
    uint64_t at = directoryOffset;
    std::string fixed, variable, local;
    for (uint64_t i = 0; i < count; ++i) {
        if (!take(at, kDirectoryEntrySize, fixed) || fixed.compare(0, 4, "PK\x01\x02") != 0) {
            error = "corrupt zip: its central directory is damaged at entry " + std::to_string(i + 1);
            return false;
        }
        const size_t nameSize = static_cast<size_t>(Little(fixed, 28, 2));
        const size_t extraSize = static_cast<size_t>(Little(fixed, 30, 2));
        const size_t commentSize = static_cast<size_t>(Little(fixed, 32, 2));
        if (!take(at + kDirectoryEntrySize, nameSize + extraSize, variable)) {
            error = "corrupt zip: its central directory is damaged at entry " + std::to_string(i + 1);
            return false;
        }
        ZipEntry entry;
        entry.name = variable.substr(0, nameSize);
        uint64_t compressed = Little(fixed, 20, 4);
        const uint64_t uncompressed = Little(fixed, 24, 4);
        entry.offset = Little(fixed, 42, 4);
        // The zip64 extra field holds, in this order, each value the fixed part marks as too large.
        for (size_t x = nameSize; x + 4 <= variable.size();) {
            const uint64_t id = Little(variable, x, 2), length = Little(variable, x + 2, 2);
            if (id == kZip64ExtraId) {
                size_t v = x + 4;
                const size_t fieldEnd = std::min(variable.size(), x + 4 + static_cast<size_t>(length));
                // The uncompressed size is not kept, but its 8 bytes must be stepped over: when
                // both sizes are marked, the compressed one stands at x + 12, not x + 4.
                if (uncompressed == 0xffffffff && v + 8 <= fieldEnd) v += 8;
                if (compressed == 0xffffffff && v + 8 <= fieldEnd) compressed = Little(variable, v, 8), v += 8;
                if (entry.offset == 0xffffffff && v + 8 <= fieldEnd) entry.offset = Little(variable, v, 8);
            }
            x += 4 + static_cast<size_t>(length);
        }
        // An offset still at its marker value, for want of a zip64 field, is held to the same
        // bound as any other.
        if (entry.offset >= directoryOffset || !ReadAt(fd, entry.offset, kLocalHeaderSize, local) ||
            local.compare(0, 4, "PK\x03\x04") != 0) {
            error = "corrupt zip: the entry " + entry.name + " has no local header where the directory says";
            return false;
        }
        // The name and extra lengths come from the local header, whose extra field may differ in
        // length from the directory's. An entry at 100 with an 8-byte name and no extra has its
        // data at 138.
        const uint64_t dataStart = entry.offset + kLocalHeaderSize + Little(local, 26, 2) + Little(local, 28, 2);
        if (dataStart > directoryOffset || compressed > directoryOffset - dataStart) {
            error = "corrupt zip: the entry " + entry.name + " runs into the central directory";
            return false;
        }
        entry.dataEnd = dataStart + compressed;
        entries.push_back(std::move(entry));
        // The comment is stepped over without being read, so the next entry is found from the
        // lengths alone.
        at += kDirectoryEntrySize + nameSize + extraSize + commentSize;
    }
    // The directory may list entries in any order, while the ends below are taken from the next
    // neighbour in the file.
    std::sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) { return a.offset < b.offset; });
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].end = i + 1 < entries.size() ? entries[i + 1].offset : directoryOffset;
        entries[i].window = std::min(size, entries[i].end + kWindowSlack);
        // Space between dataEnd and end is allowed, as a data descriptor may lie there. Two
        // entries with one offset are refused, since the first then ends where it begins. The last
        // entry cannot get here, having been checked against directoryOffset above, so i + 1 is a
        // valid index.
        if (entries[i].dataEnd > entries[i].end) {
            error = "corrupt zip: the entries " + entries[i].name + " and " + entries[i + 1].name +
                    " overlap (a zip bomb's shape)";
            return false;
        }
    }
    return true;
}

}  // namespace vel::logcat
