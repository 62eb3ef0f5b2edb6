// Stitching independently coded pieces into one bit string, in place, as
// the parallel compressor does: against a plain bit-by-bit concatenation,
// for pieces of every length and start phase, and for the bytes due after
// each piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "parallel/bit_stitcher.h"

namespace {

using qvek2::BitStitcher;

struct Piece {
    std::vector<bool> bits;
    uint64_t drainedBits;
};

// The piece's bits most significant first, zero-padded to whole bytes, with
// the stitcher's gap in front so that it can write over its own source.
std::vector<uint8_t> packedWithGap(const std::vector<bool>& bits) {
    std::vector<uint8_t> bytes(BitStitcher::kInPlaceGap + (bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) {
            bytes[BitStitcher::kInPlaceGap + i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        }
    }
    return bytes;
}

std::vector<uint8_t> bytesOf(const std::vector<bool>& bits, size_t count) {
    std::vector<uint8_t> bytes(count, 0);
    for (size_t i = 0; i < bits.size() && i / 8 < count; ++i) {
        if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    }
    return bytes;
}

TEST(BitStitcher, InPlaceStitchingIsTheConcatenationAndDeliversWhatIsDue) {
    std::mt19937 rng(5);
    // Lengths around the eight-byte steps, tiny pieces, and long ones (the
    // stream's pieces are never empty).
    const uint64_t lengths[] = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 4099};
    for (int round = 0; round < 40; ++round) {
        BitStitcher stitcher;
        std::vector<bool> all;
        std::vector<uint8_t> delivered;
        for (int p = 0; p < 30; ++p) {
            Piece piece;
            const uint64_t length =
                round % 2 == 0 ? lengths[rng() % std::size(lengths)] : 1 + rng() % 3000;
            for (uint64_t i = 0; i < length; ++i) piece.bits.push_back(rng() % 2 == 1);
            // A piece's last write is at most 32 bits wide.
            const uint64_t lastWrite = std::min<uint64_t>(length, rng() % 33);
            piece.drainedBits = length - lastWrite;

            std::vector<uint8_t> buffer = packedWithGap(piece.bits);
            const size_t due = (all.size() + piece.drainedBits) / 8 - delivered.size();
            const size_t n = stitcher.append(buffer.data() + BitStitcher::kInPlaceGap, length,
                                             piece.drainedBits, buffer.data());
            ASSERT_EQ(n, due) << "round " << round << ", piece " << p;
            delivered.insert(delivered.end(), buffer.begin(),
                             buffer.begin() + static_cast<long>(n));
            all.insert(all.end(), piece.bits.begin(), piece.bits.end());
            ASSERT_EQ(stitcher.bitPhase(), static_cast<int>(all.size() % 8));
            ASSERT_EQ(delivered, bytesOf(all, delivered.size()))
                << "round " << round << ", piece " << p;
        }
        uint8_t tail[16];
        const size_t n = stitcher.finish(tail);
        delivered.insert(delivered.end(), tail, tail + n);
        EXPECT_EQ(delivered, bytesOf(all, (all.size() + 7) / 8)) << "round " << round;
    }
}

}  // namespace
