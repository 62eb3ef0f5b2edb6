// Both moves of the decoder's move-to-front list must leave the list exactly
// as moving one byte to the front does, for every position, across the
// boundaries of their 16-byte chunks and 64-byte registers, and without
// touching a byte outside the list's 256. The round trips run only the move
// the machine they run on chooses; these run both wherever they can.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "decompress/mtf_list.h"

namespace {

struct Move {
    const char* name;
    uint8_t (*move)(uint8_t*, int32_t);
    bool usable;
};

std::vector<Move> moves() {
    return {{"chunks", qvek2::moveToFrontChunks, true},
            {"wide", qvek2::moveToFrontWide, qvek2::kWideListBuilt && qvek2::wideListUsable()}};
}

// The list on a 64-byte boundary, as the decoder keeps it, with a guard of
// 64 bytes on each side that no move may change.
struct GuardedList {
    alignas(64) uint8_t bytes[64 + 256 + 64];
    static constexpr uint8_t kGuard = 0xA5;

    GuardedList() {
        std::memset(bytes, kGuard, sizeof bytes);
        for (int i = 0; i < 256; ++i) list()[i] = static_cast<uint8_t>(i);
    }
    uint8_t* list() { return bytes + 64; }
    [[nodiscard]] bool guardsIntact() const {
        return std::all_of(bytes, bytes + 64, [](uint8_t b) { return b == kGuard; }) &&
               std::all_of(bytes + 320, bytes + sizeof bytes, [](uint8_t b) { return b == kGuard; });
    }
};

// Runs positions through a move and through the byte-wise model, comparing
// the rank taken and the whole list after every move.
void expectSameAsModel(const Move& m, const std::vector<int32_t>& positions, const char* label) {
    GuardedList g;
    std::array<uint8_t, 256> model{};
    for (int i = 0; i < 256; ++i) model[i] = static_cast<uint8_t>(i);
    for (size_t step = 0; step < positions.size(); ++step) {
        const int32_t k = positions[step];
        const uint8_t expected = model[k];
        std::rotate(model.begin(), model.begin() + k, model.begin() + k + 1);
        ASSERT_EQ(m.move(g.list(), k), expected) << m.name << ", " << label << ", move " << step << " from " << k;
        ASSERT_TRUE(std::equal(model.begin(), model.end(), g.list()))
            << m.name << ", " << label << ", move " << step << " from " << k;
        ASSERT_TRUE(g.guardsIntact()) << m.name << ", " << label << ", move " << step << " from " << k;
    }
}

TEST(MtfList, EveryPositionFromAShuffledList) {
    // The list first shuffled by moves from all over it, so that every
    // entry differs from its neighbours in a way a wrong carry would show;
    // then each position in turn, both directions.
    std::vector<int32_t> positions;
    std::mt19937 random(11);
    for (int i = 0; i < 600; ++i) positions.push_back(static_cast<int32_t>(random() % 256));
    for (int32_t k = 0; k < 256; ++k) positions.push_back(k);
    for (int32_t k = 255; k >= 0; --k) positions.push_back(k);
    for (const Move& m : moves()) {
        if (!m.usable) continue;
        expectSameAsModel(m, positions, "every position");
    }
}

TEST(MtfList, MovesAroundTheChunkAndRegisterBoundaries) {
    struct Case {
        const char* label;
        std::vector<int32_t> positions;
    };
    const std::vector<Case> cases = {
        {"the front again and again", {0, 0, 1, 0, 1, 1}},
        {"first chunk's ends", {15, 16, 15, 16, 17, 14}},
        {"first register's ends", {63, 64, 63, 64, 65, 62, 0}},
        {"second and third register's ends", {127, 128, 191, 192, 129, 190, 193}},
        {"the back", {255, 255, 254, 255, 1, 255}},
    };
    for (const Move& m : moves()) {
        if (!m.usable) continue;
        for (const Case& c : cases) expectSameAsModel(m, c.positions, c.label);
    }
}

TEST(MtfList, LongRunsOfSkewedAndUniformMoves) {
    // Text-like moves, mostly near the front, and the uniform ones of data
    // that does not compress.
    std::mt19937 random(5);
    std::geometric_distribution<int32_t> nearFront(0.3);
    std::vector<int32_t> skewed;
    std::vector<int32_t> uniform;
    for (int i = 0; i < 20000; ++i) {
        skewed.push_back(std::min(nearFront(random), 255));
        uniform.push_back(static_cast<int32_t>(random() % 256));
    }
    for (const Move& m : moves()) {
        if (!m.usable) continue;
        expectSameAsModel(m, skewed, "skewed");
        expectSameAsModel(m, uniform, "uniform");
    }
}

// Says so where the wide move cannot be tried, so that a run on such a
// machine shows what it left out.
TEST(MtfList, WideMoveIsTriedHere) {
    if (!qvek2::kWideListBuilt || !qvek2::wideListUsable()) {
        GTEST_SKIP() << "this processor or build has no 64-byte registers: only the chunk move is tried";
    }
}

TEST(MtfList, AlignedListLiesInsideItsStorage) {
    for (int offset = 0; offset < 64; ++offset) {
        alignas(64) uint8_t storage[qvek2::kMtfListStorage + 64];
        uint8_t* const begin = storage + offset;
        uint8_t* const list = qvek2::alignedMtfList(begin);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 64, 0u) << offset;
        EXPECT_GE(list, begin) << offset;
        EXPECT_LE(list + 256, begin + qvek2::kMtfListStorage) << offset;
    }
}

}  // namespace
