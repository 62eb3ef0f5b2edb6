// The CRC's several-bytes-per-step forms against the one-byte step they
// replace, over every length and alignment a step boundary can fall on.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/crc32.h"

namespace qvek2 {
namespace {

uint32_t byteByByte(uint32_t crc, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) crc = crcUpdate(crc, bytes[i]);
    return crc;
}

TEST(Crc32, BytesAtATimeMatchesOneByteSteps) {
    std::mt19937 random(7);
    std::vector<uint8_t> bytes(300);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t count = 0; count + offset <= bytes.size(); ++count) {
            for (uint32_t start : {kCrcStart, 0u, 0x12345678u}) {
                ASSERT_EQ(crcUpdateBytes(start, bytes.data() + offset, count),
                          byteByByte(start, bytes.data() + offset, count))
                    << "offset " << offset << ", " << count << " bytes";
            }
        }
    }
}

TEST(Crc32, RepeatedByteMatchesOneByteSteps) {
    for (int byte : {0x00, 0x01, 0x5A, 0x80, 0xFF}) {
        for (size_t count = 0; count <= 300; ++count) {
            const std::vector<uint8_t> run(count, static_cast<uint8_t>(byte));
            ASSERT_EQ(crcUpdateRepeated(kCrcStart, static_cast<uint8_t>(byte), count),
                      byteByByte(kCrcStart, run.data(), count))
                << "byte " << byte << " x " << count;
        }
    }
}

#if defined(QVEK2_CRC_FOLDING)
// The folding path against the tables on every length from its minimum
// through several 64-byte rounds, each with every 16-byte leftover and tail,
// at every alignment of a 16-byte load, from several registers. A wrong
// constant, a lane folded in the wrong order or a tail lost shows at once.
TEST(Crc32, FoldingMatchesTables) {
    if (!crcFoldingAvailable()) GTEST_SKIP() << "no carry-less multiplication on this processor";
    std::mt19937 random(11);
    std::vector<uint8_t> bytes(1100);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t count = kCrcFoldingMinimum; count + offset <= bytes.size(); ++count) {
            for (uint32_t start : {kCrcStart, 0u, 0x80000001u}) {
                ASSERT_EQ(crcUpdateBytesByFolding(start, bytes.data() + offset, count),
                          crcUpdateBytesByTable(start, bytes.data() + offset, count))
                    << "offset " << offset << ", " << count << " bytes";
            }
        }
    }
    // Bytes whose polynomial products carry the most: all ones, and the
    // register's bits meeting equal input bits.
    const std::vector<uint8_t> ones(1000, 0xFF);
    for (size_t count = kCrcFoldingMinimum; count <= ones.size(); ++count) {
        ASSERT_EQ(crcUpdateBytesByFolding(kCrcStart, ones.data(), count),
                  crcUpdateBytesByTable(kCrcStart, ones.data(), count))
            << count << " bytes of 0xFF";
    }
}

// Through the dispatching call, a long piece as the tool hands the stream:
// what both paths give must also be what single steps give.
TEST(Crc32, LongPieceMatchesOneByteSteps) {
    std::mt19937 random(5);
    std::vector<uint8_t> bytes((1 << 20) + 37);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    EXPECT_EQ(crcUpdateBytes(kCrcStart, bytes.data() + 3, bytes.size() - 3),
              byteByByte(kCrcStart, bytes.data() + 3, bytes.size() - 3));
}
#endif

// The check value of this CRC over the nine digits.
TEST(Crc32, CheckValue) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~crcUpdateBytes(kCrcStart, digits, sizeof digits), 0xFC891918u);
}

}  // namespace
}  // namespace qvek2
