// A capture's bytes from memory, handed out in pieces of a set size, as a pipe would.
#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "CaptureSource.h"

namespace vel::logcat {

class StringSource : public ByteSource {
  public:
    StringSource(std::string bytes, size_t piece) : mBytes(std::move(bytes)), mPiece(piece) {}
    ssize_t Read(char* buffer, size_t size) override {
        const size_t count = std::min({size, mPiece, mBytes.size() - mAt});
        std::copy_n(mBytes.data() + mAt, count, buffer);
        mAt += count;
        return static_cast<ssize_t>(count);
    }

  private:
    std::string mBytes;
    size_t mPiece;
    size_t mAt = 0;
};

}  // namespace vel::logcat
