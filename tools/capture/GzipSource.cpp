// Gzip through zlib, which checks each member's CRC and length.

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "CaptureSourceKinds.h"

namespace vel::logcat {

namespace {

// Gzip through zlib, member after member as gzip -d does; zlib checks each member's CRC and length,
// which a damaged or cut file fails.
class GzipSource : public ByteSource {
  public:
    explicit GzipSource(std::unique_ptr<Input> input) : mInput(std::move(input)) {
        mFormat = CaptureFormat::Gzip;
        mReady = inflateInit2(&mStream, kGzipWindow) == Z_OK;
    }
    ~GzipSource() override {
        if (mReady) inflateEnd(&mStream);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    ssize_t Read(char* buffer, size_t size) override {
        if (!mReady) return Fail("corrupt gzip data: cannot start the decompressor");
        if (!mPendingError.empty()) return Fail(std::move(mPendingError));
        if (size == 0 || mEnded) return 0;
        const uInt room = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
        mStream.next_out = reinterpret_cast<Bytef*>(buffer);
        mStream.avail_out = room;
        while (mStream.avail_out == room) {
            if (mStream.avail_in == 0 && !mInputEnded) {
                const ssize_t count = mInput->Read(mBlock.data(), mBlock.size());
                if (count < 0) return Fail(Errno(errno));
                mInputEnded = count == 0;
                mStream.next_in = reinterpret_cast<Bytef*>(mBlock.data());
                mStream.avail_in = static_cast<uInt>(count);
            }
            if (mBetweenMembers) {
                // Zero bytes after the last member (a padded block) are ignored, as gzip -t does.
                while (mStream.avail_in > 0 && mStream.next_in[0] == 0) {
                    ++mStream.next_in;
                    --mStream.avail_in;
                    mPadded = true;
                }
                if (mStream.avail_in == 0) {
                    if (!mInputEnded) continue;
                    mEnded = true;
                    break;
                }
                // gzip -d reads every member of a concatenation; anything else after one is damage.
                if (mPadded) return Fail("corrupt gzip data: bytes after the zero padding of its last member");
                if (mStream.next_in[0] != kGzipMagic0) return Fail("corrupt gzip data: bytes after its last member");
                if (inflateReset(&mStream) != Z_OK) return Fail("corrupt gzip data: cannot restart the decompressor");
                mBetweenMembers = false;
            }
            if (mStream.avail_in == 0 && mInputEnded)
                return Fail("truncated gzip data: the file ends inside a member (cut or incomplete)");
            const int status = inflate(&mStream, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                mBetweenMembers = true;
            } else if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR) {
                std::string why = std::string("corrupt gzip data: ") +
                                  (mStream.msg != nullptr ? mStream.msg : "the stream cannot be decompressed");
                // The text inflated before a bad trailer is handed on first; the error comes next.
                if (mStream.avail_out == room) return Fail(std::move(why));
                mPendingError = std::move(why);
                break;
            }
        }
        return static_cast<ssize_t>(room - mStream.avail_out);
    }

  private:
    static constexpr int kGzipWindow = 15 + 16;  // the largest window, gzip framing only
    static constexpr unsigned char kGzipMagic0 = 0x1f;

    ssize_t Fail(std::string why) {
        mError = std::move(why);
        return -1;
    }

    std::unique_ptr<Input> mInput;
    std::vector<char> mBlock = std::vector<char>(kArchiveBlock);
    z_stream mStream{};
    bool mReady = false;
    bool mInputEnded = false;
    bool mBetweenMembers = false;
    bool mPadded = false;
    bool mEnded = false;
    std::string mPendingError;
};

}  // namespace

std::unique_ptr<ByteSource> OpenGzip(std::unique_ptr<Input> input) {
    return std::make_unique<GzipSource>(std::move(input));
}

}  // namespace vel::logcat
