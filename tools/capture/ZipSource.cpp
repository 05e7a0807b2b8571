// A bugreport zip: its parts chosen from the central directory, each entry read from its own bytes
// through libarchive's streaming zip reader, and decoded as a text of its own.

#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "ArchiveReader.h"
#include "CaptureSourceKinds.h"
#include "ZipDirectory.h"

namespace vel::logcat {

namespace {

constexpr char kMainEntryFile[] = "main_entry.txt";
// The logs a device persists (logcat, logcat.001, ...), which a bugreport zip carries.
constexpr char kPersistedLogPrefix[] = "FS/data/misc/logd/logcat";
constexpr size_t kPersistedDigitsMax = 9;
constexpr char kNoBugreport[] = "the zip holds no bugreport text (no main_entry.txt, no bugreport*.txt)";

// A zip entry name that looks like the bugreport's own text: at the top, "bugreport*.txt".
bool LooksLikeMainEntry(const std::string& name) {
    return name.find('/') == std::string::npos && name.rfind("bugreport", 0) == 0 && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".txt") == 0;
}

std::string Trimmed(std::string text) {
    const char* space = " \t\r\n";
    text.erase(0, text.find_first_not_of(space));
    const size_t end = text.find_last_not_of(space);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// The data of the zip entry a reader stands at; the reader belongs to the zip. Read a block at a
// time, so that the last block, which libarchive hands out together with a failed CRC check, is
// handed on before the error. The entry is checked against its local header (and descriptor), as
// unzip -t checks it: the size and CRC of the central directory are not compared again.
class EntryData : public ByteSource {
  public:
    explicit EntryData(archive* handle) : mHandle(handle) { mFormat = CaptureFormat::Zip; }
    ssize_t Read(char* buffer, size_t size) override {
        while (mAt == mBlockSize) {
            if (!mPendingError.empty() || mEnded) {
                if (mEnded) return 0;
                mError = std::move(mPendingError);
                return -1;
            }
            const void* block = nullptr;
            size_t blockSize = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(mHandle, &block, &blockSize, &offset);
            mBlock = static_cast<const char*>(block);
            mBlockSize = status >= ARCHIVE_WARN && mBlock != nullptr ? blockSize : 0;
            mAt = 0;
            if (status == ARCHIVE_EOF) {
                mEnded = true;
            } else if (status != ARCHIVE_OK) {
                mPendingError = Damaged(mFormat) + ArchiveError(mHandle);
            }
        }
        const size_t count = std::min(size, mBlockSize - mAt);
        std::memcpy(buffer, mBlock + mAt, count);
        mAt += count;
        return static_cast<ssize_t>(count);
    }

  private:
    archive* mHandle;
    const char* mBlock = nullptr;
    size_t mBlockSize = 0;
    size_t mAt = 0;
    bool mEnded = false;
    std::string mPendingError;
};

// The number of a persisted log's name ("logcat" 0, "logcat.001" 1, ...), or -1 for another name.
long PersistedLogNumber(const std::string& name) {
    const size_t prefixSize = sizeof(kPersistedLogPrefix) - 1;
    if (name.compare(0, prefixSize, kPersistedLogPrefix) != 0) return -1;
    if (name.size() == prefixSize) return 0;
    if (name[prefixSize] != '.' || name.size() == prefixSize + 1 || name.size() > prefixSize + 1 + kPersistedDigitsMax)
        return -1;
    long number = 0;
    for (size_t at = prefixSize + 1; at < name.size(); ++at) {
        if (name[at] < '0' || name[at] > '9') return -1;
        number = number * 10 + (name[at] - '0');
    }
    return number;
}

// What says an entry's first bytes are no text: another container's magic, or NUL bytes that are
// no UTF-16. Empty for text.
std::string NotText(const std::string& head) {
    if (head.compare(0, 4, "PK\x03\x04") == 0 || head.compare(0, 4, "PK\x05\x06") == 0) return "a zip";
    if (head.compare(0, 2, "\x1f\x8b") == 0) return "gzip data";
    if (head.compare(0, 6, std::string("\xfd" "7zXZ\0", 6)) == 0) return "xz data";
    if (head.compare(0, 3, "BZh") == 0 && head.size() >= 4 && head[3] >= '1' && head[3] <= '9') return "bzip2 data";
    size_t bom = 0;
    if (head.find('\0') != std::string::npos && Sniff(head, bom) == CaptureEncoding::Utf8) return "binary data";
    return {};
}

// A bugreport zip (always on a seekable input: a pipe's is kept in a temporary file first). Its
// parts, read in time order: the persisted logs from the oldest (the highest number) to "logcat",
// then the bugreport's own text, the entry main_entry.txt names, else the first bugreport*.txt.
// All are chosen from the central directory, so the order of the entries in the file is no matter;
// each part is read from its own bytes alone, so many persisted logs cost no more each than one.
class ZipSource : public ByteSource {
  public:
    ZipSource(std::unique_ptr<Input> input, std::string entry)
        : mInput(std::move(input)), mReader(*mInput), mWanted(std::move(entry)) {
        mFormat = CaptureFormat::Zip;
    }

    bool Start(std::string& error) {
        if (!ChooseEntries(error)) return false;
        return OpenPart(error);
    }

    ssize_t Read(char* buffer, size_t size) override {
        const ssize_t count = mCurrent->Read(buffer, size);
        if (count < 0) mError = mCurrent->Error();
        return count;
    }

    bool NextPart() override {
        if (mPart + 1 >= mParts.size()) return false;
        ++mPart;
        return OpenPart(mError);
    }

    bool MainPart() const override { return mPart + 1 >= mParts.size(); }

    bool OpenTrace(size_t index) override {
        if (!mWanted.empty() || index >= mTraceIndexes.size()) return false;
        if (mParts.size() == mTextParts) mParts.push_back(0);
        mParts.back() = mTraceIndexes[index];
        mPart = mParts.size() - 1;
        return OpenPart(mError);
    }

  private:
    bool ChooseEntries(std::string& error) {
        if (!ReadDirectory(mInput->Fd(), mEntries, error)) return false;
        std::map<std::string, size_t> byName;  // the first entry of each name
        for (size_t i = 0; i < mEntries.size(); ++i) byName.emplace(mEntries[i].name, i);
        if (!mWanted.empty()) {
            // One entry asked for by name: read alone, whatever it is.
            const auto it = byName.find(mWanted);
            if (it == byName.end()) {
                error = "the zip holds no entry " + mWanted;
                return false;
            }
            mParts.push_back(it->second);
            return true;
        }
        std::string firstReport;
        std::vector<std::pair<long, std::string>> persisted;
        for (size_t index = 0; index < mEntries.size(); ++index) {
            const std::string& name = mEntries[index].name;
            if (byName.at(name) != index) continue;  // a name written twice is its first entry
            if (firstReport.empty() && LooksLikeMainEntry(name)) firstReport = name;
            const long number = PersistedLogNumber(name);
            if (number >= 0) persisted.emplace_back(number, name);
            if (name.size() > sizeof(kPerfettoTraceFolder) - 1 && name.back() != '/' &&
                name.compare(0, sizeof(kPerfettoTraceFolder) - 1, kPerfettoTraceFolder) == 0)
                mTraceEntries.push_back(name);
        }
        std::string wanted;
        if (const auto it = byName.find(kMainEntryFile); it != byName.end()) {
            std::string mainName;
            if (!ReadSmallEntry(it->second, mainName, error)) return false;
            if (!mainName.empty() && byName.count(mainName) != 0) wanted = mainName;
        }
        if (wanted.empty()) wanted = firstReport;
        if (wanted.empty()) {
            error = kNoBugreport;
            return false;
        }
        // Oldest first; a name written twice (logcat.1 and logcat.001) is read once.
        std::sort(persisted.begin(), persisted.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (size_t i = 0; i < persisted.size(); ++i)
            if (i == 0 || persisted[i].first != persisted[i - 1].first) mParts.push_back(byName.at(persisted[i].second));
        mParts.push_back(byName.at(wanted));
        mTextParts = mParts.size();
        for (const std::string& name : mTraceEntries) mTraceIndexes.push_back(byName.at(name));
        mCheckText = true;
        return true;
    }

    // Stands a reader of its own at the current part's entry.
    bool Stand(ArchiveReader& reader, size_t index, std::string& error) {
        const ZipEntry& entry = mEntries[index];
        std::string why;
        archive_entry* header = nullptr;
        if (!reader.OpenWindow(entry.offset, entry.window, why) ||
            archive_read_next_header(reader.Handle(), &header) < ARCHIVE_WARN) {
            error = "corrupt zip entry: " + entry.name + ": " + (why.empty() ? ArchiveError(reader.Handle()) : why);
            return false;
        }
        return true;
    }

    bool OpenPart(std::string& error) {
        mCurrent.reset();
        const size_t index = mParts[mPart];
        mEntry = mEntries[index].name;
        if (mCheckText && mPart + 1 == mTextParts) {
            // The bugreport's text must be text: main_entry.txt may name any entry.
            ArchiveReader peek(*mInput);
            if (!Stand(peek, index, error)) return false;
            std::string head(kSniffBytes, '\0');
            const la_ssize_t count = archive_read_data(peek.Handle(), head.data(), head.size());
            head.resize(count > 0 ? static_cast<size_t>(count) : 0);
            if (const std::string what = NotText(head); !what.empty()) {
                error = "the bugreport entry " + mEntry + " is " + what + ", not text";
                return false;
            }
        }
        if (!Stand(mReader, index, error)) return false;
        mCurrent = Decoded(std::make_unique<EntryData>(mReader.Handle()), error);
        if (!mCurrent) return false;
        mEncoding = mCurrent->Encoding();
        return true;
    }

    // The text of a small entry (main_entry.txt: one entry name), trimmed; at most kMainEntryNameMax.
    bool ReadSmallEntry(size_t index, std::string& text, std::string& error) {
        ArchiveReader reader(*mInput);
        if (!Stand(reader, index, error)) return false;
        text.assign(kMainEntryNameMax, '\0');
        const la_ssize_t count = archive_read_data(reader.Handle(), text.data(), text.size());
        text.resize(count > 0 ? static_cast<size_t>(count) : 0);
        text = Trimmed(text);
        return true;
    }

    std::unique_ptr<Input> mInput;
    ArchiveReader mReader;
    std::string mWanted;  // the entry asked for; empty: the bugreport's logs
    std::vector<ZipEntry> mEntries;
    std::vector<size_t> mParts;  // indices into mEntries: the logs in reading order, then a trace read beside them
    size_t mTextParts = 0;       // of mParts, the logs
    std::vector<size_t> mTraceIndexes;  // into mEntries, of mTraceEntries
    size_t mPart = 0;
    bool mCheckText = false;  // the last part is the bugreport's text, which must be text
    std::unique_ptr<ByteSource> mCurrent;
};

}  // namespace

std::unique_ptr<ByteSource> OpenZip(std::unique_ptr<Input> input, std::string entry, std::string& error) {
    auto zip = std::make_unique<ZipSource>(std::move(input), std::move(entry));
    if (!zip->Start(error)) return nullptr;
    return zip;
}

}  // namespace vel::logcat
