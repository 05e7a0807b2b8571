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

std::vector<std::filesystem::path> KeptInputs(const char* folder) {
    std::vector<std::filesystem::path> inputs;
    const std::filesystem::path dir = std::filesystem::path(VEL_FUZZ_SOURCE_DIR) / folder;
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

using SequenceReplayTest = StandInTest;

// The seeds must be there; fuzzers/regressions/ holds inputs that once broke the controller, when
// there are any.
TEST_F(SequenceReplayTest, ControllerMatchesTheModelOnEveryKeptInput) {
    const std::vector<std::filesystem::path> seeds = KeptInputs("corpus");
    ASSERT_FALSE(seeds.empty()) << "the seed corpus is missing";
    std::vector<std::filesystem::path> inputs = KeptInputs("regressions");
    inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    for (const auto& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(fuzz::RunSessionSequence(data.data(), data.size(), kPaths), "") << path.filename();
    }
}

}  // namespace
}  // namespace vel::test
