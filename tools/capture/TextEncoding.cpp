// The text's encoding told from its first bytes, and UTF-16 converted to UTF-8 through iconv.

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CaptureSourceKinds.h"

namespace vel::logcat {

namespace {

constexpr size_t kConvertBlock = 64 * 1024;

struct IconvCloser {
    void operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }
};

// UTF-16 text converted to UTF-8 a block at a time. A unit that cannot be converted (a lone
// surrogate, an odd byte at the end) becomes U+FFFD, as a text viewer shows it, and the rest is read.
class Utf16Source : public ByteSource {
  public:
    Utf16Source(std::unique_ptr<ByteSource> inner, std::string head, CaptureEncoding encoding)
        : mInner(std::move(inner)), mIn(std::move(head)) {
        mFormat = mInner->Format();
        mEntry = mInner->Entry();
        mEncoding = encoding;
        const iconv_t handle = iconv_open("UTF-8", encoding == CaptureEncoding::Utf16Le ? "UTF-16LE" : "UTF-16BE");
        if (handle != reinterpret_cast<iconv_t>(-1)) mConverter.reset(handle);
    }

    ssize_t Read(char* buffer, size_t size) override {
        if (!mConverter) {
            mError = "cannot convert UTF-16 text: " + Errno(errno);
            return -1;
        }
        while (mOutAt == mOut.size()) {
            mOut.clear();
            mOutAt = 0;
            if (mInAt == mIn.size() || mNeedMore) {
                if (mInnerEnded) {
                    if (mInAt == mIn.size()) return 0;
                    mOut = kReplacement;  // half a unit, or half a surrogate pair, at the end
                    mInAt = mIn.size();
                    break;
                }
                mIn.erase(0, mInAt);
                mInAt = 0;
                const size_t have = mIn.size();
                mIn.resize(have + kConvertBlock);
                const ssize_t count = mInner->Read(mIn.data() + have, kConvertBlock);
                if (count < 0) {
                    mError = mInner->Error();
                    mIn.resize(have);
                    return -1;
                }
                mIn.resize(have + static_cast<size_t>(count));
                mInnerEnded = count == 0;
                mNeedMore = false;
                continue;
            }
            Convert();
        }
        const size_t count = std::min(size, mOut.size() - mOutAt);
        std::memcpy(buffer, mOut.data() + mOutAt, count);
        mOutAt += count;
        return static_cast<ssize_t>(count);
    }

  private:
    static constexpr char kReplacement[] = "\xef\xbf\xbd";

    void Convert() {
        mOut.resize(kConvertBlock * 2);
        char* in = mIn.data() + mInAt;
        size_t inLeft = mIn.size() - mInAt;
        char* out = mOut.data();
        size_t outLeft = mOut.size();
        const size_t result = iconv(static_cast<iconv_t>(mConverter.get()), &in, &inLeft, &out, &outLeft);
        const int why = errno;
        mInAt = mIn.size() - inLeft;
        mOut.resize(mOut.size() - outLeft);
        if (result != static_cast<size_t>(-1)) return;
        if (why == EILSEQ) {
            mOut += kReplacement;
            mInAt = std::min(mIn.size(), mInAt + 2);
        } else if (why == EINVAL) {
            mNeedMore = true;  // a unit or a surrogate pair continues in the next block
        }
    }

    std::unique_ptr<ByteSource> mInner;
    std::unique_ptr<void, IconvCloser> mConverter;
    std::string mIn;
    size_t mInAt = 0;
    std::string mOut;
    size_t mOutAt = 0;
    bool mInnerEnded = false;
    bool mNeedMore = false;
};

}  // namespace

// The encoding of a text from its first bytes: a byte-order mark, or (PowerShell and other Windows
// tools write UTF-16 without one too) ASCII in UTF-16, every other byte NUL and the rest not.
CaptureEncoding Sniff(const std::string& head, size_t& bomSize) {
    bomSize = 0;
    if (head.compare(0, 2, "\xff\xfe") == 0) {
        bomSize = 2;
        return CaptureEncoding::Utf16Le;
    }
    if (head.compare(0, 2, "\xfe\xff") == 0) {
        bomSize = 2;
        return CaptureEncoding::Utf16Be;
    }
    if (head.compare(0, 3, "\xef\xbb\xbf") == 0) {
        bomSize = 3;  // a UTF-8 mark would otherwise hide the first line's time
        return CaptureEncoding::Utf8;
    }
    if (head.size() < 4) return CaptureEncoding::Utf8;
    // Up to the first line end: the text after it may be beyond ASCII.
    const auto asciiUnits = [&head](size_t nulAt) {
        for (size_t at = 0; at + 1 < head.size(); at += 2) {
            const char unit = head[at + 1 - nulAt];
            if (head[at + nulAt] != '\0' || unit == '\0') return false;
            if (unit == '\n') return true;
        }
        return true;
    };
    if (asciiUnits(1)) return CaptureEncoding::Utf16Le;
    if (asciiUnits(0)) return CaptureEncoding::Utf16Be;
    return CaptureEncoding::Utf8;
}

std::unique_ptr<ByteSource> Decoded(std::unique_ptr<ByteSource> inner, std::string& error) {
    // Up to the first line end is enough, so that a live pipe is not held back waiting for more.
    std::string head(kSniffBytes, '\0');
    size_t have = 0;
    while (have < head.size() && !(have >= 4 && std::memchr(head.data(), '\n', have) != nullptr)) {
        const ssize_t count = inner->Read(head.data() + have, head.size() - have);
        if (count < 0) {
            // Nothing read yet is lost: the error is the capture's, as its first read would give it.
            if (have == 0) {
                error = (inner->Format() == CaptureFormat::Text ? "cannot read the capture: " : "") + inner->Error();
                return nullptr;
            }
            break;
        }
        if (count == 0) break;
        have += static_cast<size_t>(count);
    }
    head.resize(have);
    size_t bomSize = 0;
    const CaptureEncoding encoding = Sniff(head, bomSize);
    head.erase(0, bomSize);
    if (encoding == CaptureEncoding::Utf8) return std::make_unique<PrefixedSource>(std::move(head), std::move(inner));
    return std::make_unique<Utf16Source>(std::move(inner), std::move(head), encoding);
}

}  // namespace vel::logcat
