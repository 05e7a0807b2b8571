// Replays every kept fuzz input (the seed corpus and the inputs that once broke the controller)
// through the same runner and model as the fuzzer, so that each stays a regular test.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SessionSequence.h"
#include "StandIns.h"

namespace vel::test {
namespace {

const fuzz::ClientPaths kPaths = {VEL_CLIENT_FULL_PATH, VEL_CLIENT_NO_LOCK_ACQ_PATH, VEL_CLIENT_NO_LOCK_REL_PATH,
                                  VEL_CLIENT_NO_HINT_PATH, VEL_CLIENT_UNRESOLVED_PATH};

// The kept inputs: the source tree's fuzzers/ in a CMake build; in a vendor tree the test's data,
// installed beside the binary under the same folder names.
#ifndef VEL_FUZZ_SOURCE_DIR
#define VEL_FUZZ_SOURCE_DIR BesideBinary("fuzzers")
#endif

const char* const kFolderNote = "README.md";  // says what a folder holds; not an input

// Every input kept in one folder of fuzzers/, in name order.
std::vector<std::filesystem::path> KeptInputs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name[0] != '.' && name != kFolderNote) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

using SequenceReplayTest = StandInTest;

// Both folders must be there, kept in git even while regressions/ holds no input yet; the seed
// corpus must hold inputs.
TEST_F(SequenceReplayTest, ControllerMatchesTheModelOnEveryKeptInput) {
    for (const char* folder : {"regressions", "corpus"}) {
        SCOPED_TRACE(folder);
        const std::filesystem::path dir = std::filesystem::path(VEL_FUZZ_SOURCE_DIR) / folder;
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing";
        const std::vector<std::filesystem::path> inputs = KeptInputs(dir);
        if (std::string(folder) == "corpus") {
            ASSERT_FALSE(inputs.empty()) << "the seed corpus is empty";
        }
        for (const auto& path : inputs) {
            std::ifstream file(path, std::ios::binary);
            ASSERT_TRUE(file) << path;
            const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(fuzz::RunSessionSequence(data.data(), data.size(), kPaths), "") << path.filename();
        }
        RecordProperty(std::string(folder) + "Inputs", static_cast<int>(inputs.size()));
    }
}

}  // namespace
}  // namespace vel::test
