// A fixture with a folder of its own for the files a test writes, removed after the test.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vel::logcat {

class TempFolder : public ::testing::Test {
  public:
    void SetUp() override {
        char dir[] = "/tmp/vel_logcat_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDir = dir;
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + mDir + "'").c_str()), 0); }

    std::string Path(const std::string& name) const { return mDir + "/" + name; }

    // Writes data as the file name in the folder; its path.
    std::string Write(const std::string& name, const std::string& data) const {
        std::ofstream(Path(name), std::ios::binary) << data;
        return Path(name);
    }

    std::string mDir;
};

}  // namespace vel::logcat
