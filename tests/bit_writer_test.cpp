// The compressor's bit writer: bit order, lazy draining, padding.
#include "compress/bit_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "stream_bit_reader.h"

namespace {

using qvek2::BlockEncoder;

// Points a heap-allocated encoder at a 64 KiB buffer owned by the same object. A copied Writer
// would keep writing into the first one's buffer, so each test builds its own. The 0xEE fill makes
// a byte that was never written differ from zero padding.
struct Writer {
    std::unique_ptr<BlockEncoder> state = std::make_unique<BlockEncoder>();
    std::vector<uint8_t> out = std::vector<uint8_t>(1 << 16, 0xEE);
    Writer() {
        state->outputBytes = out.data();
        state->outputLength = 0;
        qvek2::resetBits(*state);
    }
    // Holds only the drained bytes; bits still pending in the encoder are missing until flushBits
    // has run.
    std::vector<uint8_t> bytes() const {
        return {out.begin(), out.begin() + state->outputLength};
    }
};

// Each write drains only the whole bytes already pending, then places its
// bits; the counts after each write pin that laziness.
TEST(BitWriter, DrainsWholeBytesOnlyBeforeTheNextWrite) {
    struct Step {
        int count;
        uint32_t value;
        int32_t lengthAfter;
        int32_t bitCountAfter;
    };
    // In the last step 11 bits are pending, so one byte leaves, 3 bits stay, and the 8 new ones
    // bring the count back to 11.
    const Step steps[] = {
        {3, 0x5, 0, 3},          // 101
        {24, 0xABCDEF, 0, 27},   // nothing drained: 3 pending bits are no byte
        {1, 0x1, 3, 4},          // three bytes leave, then the bit goes in
        {7, 0x00, 3, 11},
        {8, 0xFF, 4, 11},
    };
    Writer w;
    for (const Step& step : steps) {
        qvek2::writeBits(*w.state, step.count, step.value);
        EXPECT_EQ(w.state->outputLength, step.lengthAfter) << "after " << step.count;
        EXPECT_EQ(w.state->bitCount, step.bitCountAfter) << "after " << step.count;
    }
    qvek2::flushBits(*w.state);
    // 101 | 1010 1011 1100 1101 1110 1111 | 1 | 0000000 | 11111111 | pad 00000
    const std::vector<uint8_t> expected = {0xB5, 0x79, 0xBD, 0xF0, 0x1F, 0xE0};
    EXPECT_EQ(w.bytes(), expected);
}

TEST(BitWriter, HoldsUpToThirtyOneBitsBetweenWrites) {
    Writer w;
    qvek2::writeBits(*w.state, 7, 0x7F);
    // The 7 pending bits are no whole byte, so nothing drains and 7 + 24 = 31 bits share the
    // buffer, packed from its top bit down.
    qvek2::writeBits(*w.state, 24, 0xFFFFFF);
    EXPECT_EQ(w.state->outputLength, 0);
    EXPECT_EQ(w.state->bitCount, 31);
    EXPECT_EQ(w.state->bitBuffer, 0xFFFFFFFEu);  // the bit below stays 0
    // Three of the pending bytes leave and 7 bits stay; the new bit completes a byte, which still
    // waits for the next write.
    qvek2::writeBits(*w.state, 1, 0);
    EXPECT_EQ(w.state->outputLength, 3);
    EXPECT_EQ(w.state->bitCount, 8);
}

TEST(BitWriter, WordsAndBytesGoMostSignificantFirst) {
    Writer w;
    qvek2::writeBits(*w.state, 4, 0xA);  // off a byte boundary on purpose
    qvek2::writeWord32(*w.state, 0x12345678u);
    qvek2::writeByte(*w.state, 0x9C);
    qvek2::flushBits(*w.state);
    const std::vector<uint8_t> expected = {0xA1, 0x23, 0x45, 0x67, 0x89, 0xC0};
    EXPECT_EQ(w.bytes(), expected);
}

TEST(BitWriter, FlushPadsToWholeBytesAndWritesNothingWhenEmpty) {
    struct Case {
        int pendingBits;
        int32_t bytesAfterFlush;
    };
    // Single-bit writes drain on the way: with 31 bits, three bytes are already out and the flush
    // adds only the last 7 bits.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{31, 4}}) {
        Writer w;
        for (int i = 0; i < c.pendingBits; ++i) qvek2::writeBits(*w.state, 1, 1);
        qvek2::flushBits(*w.state);
        EXPECT_EQ(w.state->outputLength, c.bytesAfterFlush) << c.pendingBits << " bits";
        // Multiples of 8 have no padding to check, and for 0 bits the index below would be -1.
        if (c.pendingBits % 8 != 0) {
            const uint8_t last = w.out[static_cast<size_t>(c.bytesAfterFlush - 1)];
            // For 9 bits, 0xFF00 >> 1 is 0x7F80, whose low byte 0x80 is one data bit and seven
            // zeros.
            EXPECT_EQ(last, static_cast<uint8_t>(0xFF00u >> (c.pendingBits % 8)));
        }
    }
}

// Random widths and values read back bit for bit, for every width the
// compressor uses and the ones in between.
TEST(BitWriter, RandomWritesReadBackExactly) {
    std::mt19937 random(20261222);
    for (int round = 0; round < 20; ++round) {
        Writer w;
        std::vector<std::pair<int, uint32_t>> written;
        size_t totalBits = 0;
        for (int i = 0; i < 2000; ++i) {
            // Widths stop at 24 because up to 7 bits can remain after draining, and 7 + 24 is the
            // limit of 31 asserted below.
            const int count = 1 + static_cast<int>(random() % 24);
            const auto value = static_cast<uint32_t>(random() & ((1u << count) - 1));
            qvek2::writeBits(*w.state, count, value);
            written.emplace_back(count, value);
            totalBits += static_cast<size_t>(count);
            ASSERT_LE(w.state->bitCount, 31);
            // No bit may be lost or doubled: drained plus pending bits equal everything written so
            // far.
            ASSERT_EQ(static_cast<size_t>(w.state->outputLength) * 8 + static_cast<size_t>(w.state->bitCount),
                      totalBits);
        }
        qvek2::flushBits(*w.state);
        const std::vector<uint8_t> bytes = w.bytes();
        ASSERT_EQ(bytes.size(), (totalBits + 7) / 8);
        StreamBitReader reader(bytes);
        for (const auto& [count, value] : written) ASSERT_EQ(reader.bits(count), value);
        while (reader.bitsLeft() > 0) ASSERT_EQ(reader.bit(), 0u) << "padding";
    }
}

}  // namespace
