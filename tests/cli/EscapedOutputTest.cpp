// The escaping standard output: what reaches the descriptor, when, and what a failed write leaves.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "Escape.h"

namespace vel::cli {
namespace {

// What a pipe holds so far, without waiting.
std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(count));
    return text;
}

class EscapedOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(mPipe), 0);
        fcntl(mPipe[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        close(mPipe[0]);
        close(mPipe[1]);
    }
    int mPipe[2];
};

TEST_F(EscapedOutputTest, EachLineIsEscapedWholeAndAFlushWritesCompleteLinesOnly) {
    EscapedOutput buffer(mPipe[1], false);
    std::ostream out(&buffer);
    out << "one \x1b[2J\a line\n" << "half of \xc3";
    out.flush();
    // The character cut by the flush is not escaped as two bytes: the line waits for its end.
    EXPECT_EQ(Drain(mPipe[0]), "one \\x1b[2J\\x07 line\n");
    out << "\xa9 and \r\n";
    EXPECT_EQ(Drain(mPipe[0]), "") << "without a flush, lines wait for a block";
    out << "a last line without its end \x7f";
    buffer.Close();
    EXPECT_EQ(Drain(mPipe[0]), "half of \xc3\xa9 and \\x0d\na last line without its end \\x7f");
    EXPECT_EQ(buffer.Error(), 0);
}

TEST_F(EscapedOutputTest, AFailedWriteIsKeptAndNothingMoreIsTried) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EscapedOutput buffer(full, true);
    std::ostream out(&buffer);
    out << "first\n" << "second\n";
    buffer.Close();
    EXPECT_EQ(buffer.Error(), ENOSPC);
    close(full);

    EscapedOutput closed(-1, true);
    std::ostream lost(&closed);
    lost << "nowhere\n";
    EXPECT_EQ(closed.Error(), EBADF);
}

}  // namespace
}  // namespace vel::cli
