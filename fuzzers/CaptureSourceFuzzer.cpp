// libFuzzer entry for the capture sources: every input is a capture's bytes, opened as a file and
// again as a pipe, told apart by its first bytes (text, UTF-16, gzip, xz, bzip2, zip) and read to
// its end, every part of it. Nothing may crash, memory stays bounded (libFuzzer's -rss_limit_mb),
// and the file and the pipe must give the same text and the same verdict: a zip on a pipe is
// chosen from the same central directory as on disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CaptureSource.h"

namespace {

// Enough to cross every block of the layers; an inflating input stops there.
constexpr uint64_t kMaxText = 1024 * 1024;
// A pipe holds this much without a reader, so that one thread can fill it and then read it.
constexpr size_t kPipeCapacity = 64 * 1024;

struct Outcome {
    bool opened = false;
    std::string text;
    std::string error;
    std::vector<std::string> entries;
};

Outcome ReadAll(int fd) {
    Outcome outcome;
    vel::logcat::CaptureOptions options;
    options.maxBytes = kMaxText;
    std::unique_ptr<vel::logcat::ByteSource> source = vel::logcat::OpenCaptureDescriptor(fd, outcome.error, options);
    if (!source) return outcome;
    outcome.opened = true;
    std::vector<char> block(65537);
    for (;;) {
        outcome.entries.push_back(source->Entry());
        ssize_t count;
        while ((count = source->Read(block.data(), block.size())) > 0) outcome.text.append(block.data(), count);
        if (count < 0) {
            outcome.error = source->Error();
            break;
        }
        if (source->MainPart() || !source->NextPart()) {
            if (!source->MainPart()) outcome.error = source->Error();
            break;
        }
    }
    return outcome;
}

void Fail(const char* why) {
    std::fprintf(stderr, "capture source: %s\n", why);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int file = memfd_create("capture", MFD_CLOEXEC);
    if (file < 0 || write(file, data, size) != static_cast<ssize_t>(size) || lseek(file, 0, SEEK_SET) != 0)
        Fail("cannot make the memory file");
    const Outcome fromFile = ReadAll(file);
    if (fromFile.opened && fromFile.error.empty() && fromFile.text.size() > kMaxText) Fail("read past the limit");
    if (!fromFile.opened && fromFile.error.empty()) Fail("a capture refused without a reason");
    if (size > kPipeCapacity) return 0;

    int ends[2];
    if (pipe(ends) != 0) Fail("cannot make the pipe");
    if (write(ends[1], data, size) != static_cast<ssize_t>(size)) Fail("cannot fill the pipe");
    close(ends[1]);
    const Outcome fromPipe = ReadAll(ends[0]);
    if (fromPipe.opened != fromFile.opened) Fail("a file and a pipe are opened differently");
    if (fromPipe.text != fromFile.text) Fail("a file and a pipe give different text");
    if (fromPipe.error != fromFile.error) Fail("a file and a pipe fail differently");
    if (fromPipe.entries != fromFile.entries) Fail("a file and a pipe read different entries");
    return 0;
}
