// An output file on its own: what lands where, with which mode, and what is left when it does not.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OutputFile.h"
#include "ToolRun.h"

namespace vel::cli {
namespace {

// A file that is missing or cannot be opened reads as an empty string, just as an empty file does,
// so a match with non-empty text also proves that the file is there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so each has a scratch folder of its own and may
// compare the whole of Names() with an exact list: a leftover temporary file then fails the test.
class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running; with an empty mDir,
        // Path("t.json") would be "/t.json", in the root folder.
        ASSERT_FALSE(mScratch.Path().empty()) << "no folder under the temporary directory";
        mDir = mScratch.Path().string();
    }
    std::string Path(const std::string& name) const { return mDir + "/" + name; }
    // Hidden names are kept, since the temporary files start with a dot. The list is sorted
    // because readdir promises no order, and it is not recursive: what lies in a subfolder does
    // not show.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        DIR* d = opendir(mDir.c_str());
        while (dirent* entry = d != nullptr ? readdir(d) : nullptr)
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
        if (d != nullptr) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    vel::test::ScratchFolder mScratch{"vel_output_file_test_"};
    std::string mDir;
};

TEST_F(OutputFileTest, NothingIsInPlaceBeforeTheCommitAndTheWholeFileAfter) {
    // The unnamed stream is destroyed at the end of this statement, so "old" is on disk before
    // Open looks at the path.
    std::ofstream(Path("t.json")) << "old";
    OutputFile file;
    ASSERT_EQ(file.Open(Path("t.json"), "trace", false), "");
    file.Stream() << std::string(200000, 'x');  // several blocks written already
    EXPECT_EQ(ReadFile(Path("t.json")), "old");
    // The old file and the temporary one. A dot sorts before a letter, so the temporary file is
    // Names()[0].
    ASSERT_EQ(Names().size(), 2u);
    // rfind with position 0 can match only at the start: it gives 0 for a name with this prefix
    // and npos for any other.
    EXPECT_EQ(Names()[0].rfind(".t.json.", 0), 0u) << "the temporary file is hidden beside the output";
    EXPECT_EQ(file.Commit(), "");
    EXPECT_EQ(ReadFile(Path("t.json")), std::string(200000, 'x'));
    EXPECT_EQ(Names(), std::vector<std::string>{"t.json"});
}

TEST_F(OutputFileTest, AnAbandonedOrDestroyedOutputLeavesTheOldFileAndNothingElse) {
    std::ofstream(Path("t.json")) << "old";
    {
        OutputFile file;
        ASSERT_EQ(file.Open(Path("t.json"), "trace", false), "");
        file.Stream() << "new";
        file.Abandon();
        // An empty answer means that nothing failed, not that a file was put in place: the old
        // text is still expected below.
        EXPECT_EQ(file.Commit(), "") << "nothing left to commit";
    }
    {
        OutputFile file;
        ASSERT_EQ(file.Open(Path("t.json"), "trace", false), "");
        file.Stream() << "new";
    }
    EXPECT_EQ(ReadFile(Path("t.json")), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"t.json"});
}

// The descriptors of this process, counted in /proc/self/fd.
size_t OpenDescriptors() {
    size_t count = 0;
    // The folder being read has a descriptor too, and it is counted. Each call adds the same one,
    // so it cancels out when two counts are compared.
    DIR* d = opendir("/proc/self/fd");
    while (dirent* entry = d != nullptr ? readdir(d) : nullptr) count += entry->d_name[0] != '.';
    if (d != nullptr) closedir(d);
    return count;
}

TEST_F(OutputFileTest, EveryWayOfEndingClosesTheFile) {
    const size_t before = OpenDescriptors();
    for (int way = 0; way < 3; ++way) {
        OutputFile file;
        ASSERT_EQ(file.Open(Path("t.json"), "trace", false), "");
        EXPECT_EQ(OpenDescriptors(), before + 1) << "one descriptor for the temporary file";
        file.Stream() << "x";
        if (way == 0) {
            EXPECT_EQ(file.Commit(), "");
        } else if (way == 1) {
            file.Abandon();
        }
        // way 2: destroyed while open
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(OutputFileTest, AnOldFileKeepsItsModeAndANewOneTakesTheUmask) {
    std::ofstream(Path("old")) << "old";
    ASSERT_EQ(chmod(Path("old").c_str(), 0640), 0);
    // The umask belongs to the whole process, so the previous one is kept and put back after both
    // commits.
    const mode_t mask = umask(027);
    for (const char* name : {"old", "new"}) {
        OutputFile file;
        ASSERT_EQ(file.Open(Path(name), "trace", false), "");
        file.Stream() << "x";
        ASSERT_EQ(file.Commit(), "");
    }
    umask(mask);
    struct stat info{};
    ASSERT_EQ(stat(Path("old").c_str(), &info), 0);
    // The mask 07777 drops the file type bits of st_mode and leaves the permission bits to
    // compare.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "0666 less the umask 027";
}

TEST_F(OutputFileTest, ALinkStaysALinkAndItsTargetIsReplaced) {
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    std::ofstream(Path("sub/real.json")) << "old";
    // A relative link is resolved from the folder that holds it, so this leads to sub/real.json in
    // the scratch folder whatever the working directory is.
    ASSERT_EQ(symlink("sub/real.json", Path("link.json").c_str()), 0);
    OutputFile file;
    ASSERT_EQ(file.Open(Path("link.json"), "trace", false), "");
    EXPECT_EQ(file.Target(), ResolvedPath(Path("sub/real.json")));
    file.Stream() << "new";
    ASSERT_EQ(file.Commit(), "");
    struct stat info{};
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were intact.
    ASSERT_EQ(lstat(Path("link.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadFile(Path("sub/real.json")), "new");
    // The same file by another name is the same target.
    EXPECT_EQ(ResolvedPath(Path("sub/../link.json")), ResolvedPath(Path("sub/real.json")));
    // A last name that does not exist is no error: its folder is resolved and the name is appended
    // as it stands.
    EXPECT_EQ(ResolvedPath(Path("sub/../sub/missing")), ResolvedPath(Path("sub")) + "/missing");
}

TEST_F(OutputFileTest, WhatCannotBeAnOutputIsRefusedWithItsReason) {
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("missing", Path("dangling").c_str()), 0);
    struct Row {
        const char* name;
        std::string path;
        bool special;
        std::string why;  // empty: opened
    };
    // Each reason is compared as a prefix, so a row may stop early, as the one for /dev/zero does
    // after "which may wait".
    const Row rows[] = {
            {"a folder", Path("dir"), false, "cannot write the trace: Is a directory"},
            {"a folder, even when special outputs are wanted", Path("dir"), true,
             "cannot write the trace: Is a directory"},
            {"a FIFO", Path("fifo"), false,
             "cannot write the trace: it is a FIFO, which may wait for a reader for ever (--special-output writes "
             "to it anyway)"},
            {"a device", "/dev/zero", false, "cannot write the trace: it is a device, which may wait"},
            {"a device when wanted", "/dev/zero", true, ""},
            {"/dev/null, always", "/dev/null", false, ""},
            {"a missing folder", Path("none/t.json"), false,
             "cannot write the trace: No such file or directory"},
            {"a link to a missing file", Path("dangling"), false, "cannot write the trace: it is a link to a missing file"},
    };
    for (const Row& row : rows) {
        OutputFile file;
        const std::string why = file.Open(row.path, "trace", row.special);
        if (row.why.empty()) {
            EXPECT_EQ(why, "") << row.name;
        } else {
            EXPECT_EQ(why.rfind(row.why, 0), 0u) << row.name << ": " << why;
        }
        // The message and the state must agree: a refused output stays closed, and an empty
        // message means an open one.
        EXPECT_EQ(file.IsOpen(), row.why.empty()) << row.name;
        if (file.IsOpen()) {
            EXPECT_EQ(file.Commit(), "") << row.name;
        }
    }
    EXPECT_EQ(OutputProblem(Path("fifo"), "scenario", false).rfind("cannot write the scenario: it is a FIFO", 0), 0u);
    // The dangling link above points to this same name, so this also relies on its refused Open
    // not having created the target.
    EXPECT_EQ(OutputProblem(Path("missing"), "scenario", false), "") << "a file not there yet can be written";
}

TEST_F(OutputFileTest, AFailedWriteIsToldAtTheCommitAndNothingIsPutInPlace) {
    OutputFile full;
    ASSERT_EQ(full.Open("/dev/full", "trace", true), "");
    // The text is long so that some of it is written before the commit; a short one could stay in
    // the stream's buffer, and the check of good() would see no failure yet.
    full.Stream() << std::string(100000, 'x');
    EXPECT_FALSE(full.Stream().good()) << "the stream fails with the write";
    EXPECT_EQ(full.Commit(), "cannot write the trace: No space left on device");

    // A folder removed under the run: the rename fails, the temporary file is gone with it.
    ASSERT_EQ(mkdir(Path("gone").c_str(), 0755), 0);
    OutputFile file;
    ASSERT_EQ(file.Open(Path("gone/t.json"), "trace", false), "");
    file.Stream() << "x";
    ASSERT_EQ(std::system(("rm -rf '" + Path("gone") + "'").c_str()), 0);
    EXPECT_EQ(file.Commit().rfind("cannot write the trace: cannot put it in place: No such file or directory", 0), 0u);
}

// A file its user may not write is not replaced by a rename, nor written in a folder they may not
// write: both are told as a write of the file is.
TEST_F(OutputFileTest, WhatTheUserMayNotWriteIsLeftAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    // With the folder open to all, a rename over locked.json would succeed, as it needs write
    // permission on the folder and not on the file. The refusal must therefore come from the
    // file's own mode.
    ASSERT_EQ(chmod(mDir.c_str(), 0777), 0);
    std::ofstream(Path("locked.json")) << "old";
    ASSERT_EQ(chown(Path("locked.json").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(Path("locked.json").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(Path("closed").c_str(), 0555), 0);
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    // The change of user cannot be undone, so a child makes it and the parent stays root for the
    // checks and the cleanup.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid to another group is not
        // permitted.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
        std::string told;
        for (const char* name : {"locked.json", "closed/new.json"}) {
            OutputFile file;
            told += file.Open(Path(name), "trace", false) + "\n";
        }
        // _exit runs no destructors or exit handlers, so the child neither removes the scratch
        // folder it shares with the parent nor reports test results of its own.
        _exit(write(answers[1], told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 1);
    }
    // Without this close, the read below would wait for ever if the child ended without writing,
    // because the parent itself would still hold a writing end.
    close(answers[1]);
    char buffer[1024];
    // One read is enough: the child sends both lines in a single write, far shorter than the
    // buffer.
    const ssize_t count = read(answers[0], buffer, sizeof buffer);
    close(answers[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0),
              "cannot write the trace: Permission denied\n"
              "cannot write the trace: a temporary file cannot be made in its folder: Permission denied\n");
    EXPECT_EQ(ReadFile(Path("locked.json")), "old");
    EXPECT_EQ(Names(), (std::vector<std::string>{"closed", "locked.json"}));
}

}  // namespace
}  // namespace vel::cli
