// The fuzz seeds and regression inputs, replayed through the fuzz targets'
// bodies in the ordinary test build: each must run without breaking an
// invariant (a broken one aborts the test).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "../fuzz/fuzz_targets.h"
#include "../fuzz/structured_target.h"

namespace {

const std::filesystem::path kFuzzDir = std::filesystem::path(QVEK2_SOURCE_DIR) / "fuzz";

// A target's seeds, then its regression inputs (`regressions` of them),
// counted in the test's output so that a run shows they were all read.
std::vector<std::filesystem::path> inputsOf(const char* name, size_t* regressions = nullptr) {
    std::vector<std::filesystem::path> files;
    size_t seeds = 0;
    for (const char* kind : {"seeds", "regressions"}) {
        auto dir = kFuzzDir / kind / name;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        if (kind == std::string_view("seeds")) seeds = files.size();
    }
    std::printf("fuzz target %s: %zu seeds, %zu regression inputs\n", name, seeds,
                files.size() - seeds);
    if (regressions != nullptr) *regressions = files.size() - seeds;
    return files;
}

qvek2fuzz::Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return qvek2fuzz::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzSeeds, DecompressTargetRunsThrough) {
    size_t regressions = 0;
    auto files = inputsOf("decompress", &regressions);
    ASSERT_GE(files.size(), 5u);
    EXPECT_GE(regressions, 1u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        auto bytes = readAll(path);
        EXPECT_EQ(qvek2fuzz::fuzzDecompress(bytes.data(), bytes.size()), 0);
    }
}

// The seeds of valid streams must decode to the end, not merely survive:
// the decoder target's behind its control bytes, the structure-aware
// target's behind its recipe and control bytes (the target itself holds only
// the streams it can write again to that, not the real compressor's).
TEST(FuzzSeeds, ValidStreamSeedsDecodeToTheirEnd) {
    const struct {
        const char* target;
        size_t header;
    } kTargets[] = {{"decompress", 2}, {"structured", qvek2fuzz::kStructuredHeader}};
    for (const auto& target : kTargets) {
        for (const auto& path : inputsOf(target.target)) {
            if (path.parent_path().filename() != target.target ||
                path.parent_path().parent_path().filename() != "seeds") {
                continue;
            }
            SCOPED_TRACE(path.string());
            auto bytes = readAll(path);
            ASSERT_GT(bytes.size(), target.header);
            for (int small : {0, 1}) {
                qvek2fuzz::DecodeOptions options;
                options.small = small;
                options.inPiece = 1;
                options.outPiece = 3;
                qvek2fuzz::Outcome o;
                qvek2fuzz::decompressInPieces(bytes.data() + target.header, bytes.size() - target.header,
                                              options, o);
                EXPECT_EQ(o.status, QvStatus::STREAM_END);
            }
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

// The seeds written from recipes (multi-block streams) must also decode to
// their end, which the target checks. The regression inputs are streams the
// target must not take for valid: with hash marks libFuzzer forged, or with
// a recipe that writes another stream than the one they carry.
TEST(FuzzSeeds, StructuredTargetRunsThrough) {
    size_t regressions = 0;
    auto files = inputsOf("structured", &regressions);
    ASSERT_GE(files.size(), 5u);
    EXPECT_GE(regressions, 1u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        auto bytes = readAll(path);
        EXPECT_EQ(qvek2fuzz::fuzzStructured(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace
