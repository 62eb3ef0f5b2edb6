// The fuzz seeds and regression inputs, replayed through the fuzz targets'
// bodies in the ordinary test build: each must run without breaking an
// invariant (a broken one aborts the test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/fuzz_targets.h"
#include "../fuzz/structured_target.h"

namespace {

const std::filesystem::path kFuzzDir = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz";

std::vector<std::filesystem::path> inputsOf(const char* name) {
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"seeds", "regressions"}) {
        auto dir = kFuzzDir / kind / name;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    return files;
}

qvek2fuzz::Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return qvek2fuzz::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzSeeds, DecompressTargetRunsThrough) {
    auto files = inputsOf("decompress");
    ASSERT_GE(files.size(), 5u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        auto bytes = readAll(path);
        EXPECT_EQ(qvek2fuzz::fuzzDecompress(bytes.data(), bytes.size()), 0);
    }
}

// The seeds of valid streams must decode to the end, not merely survive.
TEST(FuzzSeeds, ValidStreamSeedsDecodeToTheirEnd) {
    for (const auto& path : inputsOf("decompress")) {
        if (path.parent_path().filename() != "decompress" ||
            path.parent_path().parent_path().filename() != "seeds") {
            continue;
        }
        SCOPED_TRACE(path.string());
        auto bytes = readAll(path);
        ASSERT_GT(bytes.size(), 2u);
        for (int small : {0, 1}) {
            qvek2fuzz::DecodeOptions options;
            options.small = small;
            options.inPiece = 1;
            options.outPiece = 3;
            qvek2fuzz::Outcome o;
            qvek2fuzz::decompressInPieces(bytes.data() + 2, bytes.size() - 2, options, o);
            EXPECT_EQ(o.status, QvStatus::STREAM_END);
        }
    }
}

TEST(FuzzSeeds, ParallelTargetRunsThrough) {
    const auto files = inputsOf("parallel");
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        const auto bytes = readAll(path);
        EXPECT_EQ(qvek2fuzz::fuzzParallelDecompress(bytes.data(), bytes.size()), 0);
    }
}

TEST(FuzzSeeds, RoundTripTargetRunsThrough) {
    auto files = inputsOf("round_trip");
    ASSERT_GE(files.size(), 5u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        auto bytes = readAll(path);
        EXPECT_EQ(qvek2fuzz::fuzzRoundTrip(bytes.data(), bytes.size()), 0);
    }
}

// The sealed seeds (valid streams, several of them multi-block or a full
// 900000-entry block) must also decode to their end: the target checks that.
TEST(FuzzSeeds, StructuredTargetRunsThrough) {
    auto files = inputsOf("structured");
    ASSERT_GE(files.size(), 5u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        auto bytes = readAll(path);
        EXPECT_EQ(qvek2fuzz::fuzzStructured(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
