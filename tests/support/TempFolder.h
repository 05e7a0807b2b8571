// A fixture with a folder of its own under the temporary directory (TMPDIR) for the files a test
// writes, removed after the test.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ToolRun.h"

namespace vel::logcat {

class TempFolder : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_FALSE(mScratch.Path().empty()) << "no folder under the temporary directory";
        mDir = mScratch.Path().string();
    }

    std::string Path(const std::string& name) const { return mDir + "/" + name; }

    // Writes data as the file name in the folder; its path.
    std::string Write(const std::string& name, const std::string& data) const {
        std::ofstream(Path(name), std::ios::binary) << data;
        return Path(name);
    }

    // An archive written by libarchive: format "zip" or "raw" (then one gzip stream).
    std::string Archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                        bool gzip) const {
        const std::string path = Path(name);
        archive* out = archive_write_new();
        if (gzip) {
            archive_write_add_filter_gzip(out);
            archive_write_set_format_raw(out);
        } else {
            archive_write_set_format_zip(out);
        }
        EXPECT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
        for (const auto& [entryName, data] : entries) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, entryName.c_str());
            archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_write_header(out, entry);
            archive_write_data(out, data.data(), data.size());
            archive_entry_free(entry);
        }
        archive_write_close(out);
        archive_write_free(out);
        return path;
    }

    vel::test::ScratchFolder mScratch{"vel_logcat_test_"};
    std::string mDir;
};

}  // namespace vel::logcat
