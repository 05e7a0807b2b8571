// The kinds of source OpenCapture puts behind ByteSource, each in a file of its own: gzip
// (GzipSource.cpp), a raw xz or bzip2 stream (FilterSource.cpp), a bugreport zip (ZipSource.cpp)
// and the text's encoding, UTF-8 or UTF-16 (TextEncoding.cpp). Plain text and the byte limit are
// OpenCapture's own (CaptureSource.cpp). For the sources only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "CaptureInput.h"
#include "CaptureSource.h"

namespace vel::logcat {

// The text's first bytes looked at to tell UTF-16 without a byte-order mark.
constexpr size_t kSniffBytes = 64;

// Gzip, every member of a concatenation; its errors come with the reads.
std::unique_ptr<ByteSource> OpenGzip(std::unique_ptr<Input> input);
// A raw xz or bzip2 stream (format), every stream of a concatenation; null with error set when
// its header is not one.
std::unique_ptr<ByteSource> OpenFilter(std::unique_ptr<Input> input, CaptureFormat format, std::string& error);
// A bugreport zip on a seekable input: its persisted logs and its text, or the one entry named
// (not empty); null with error set when its directory or the part to read first is unreadable.
std::unique_ptr<ByteSource> OpenZip(std::unique_ptr<Input> input, std::string entry, std::string& error);

// The encoding of a text from its first bytes; bomSize is set to the byte-order mark's length.
CaptureEncoding Sniff(const std::string& head, size_t& bomSize);
// inner as UTF-8: as it is (its byte-order mark dropped), or converted from UTF-16. Reads the first
// bytes to tell; null with error set when even the first read fails.
std::unique_ptr<ByteSource> Decoded(std::unique_ptr<ByteSource> inner, std::string& error);

}  // namespace vel::logcat
