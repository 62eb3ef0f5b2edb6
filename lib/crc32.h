// CRC-32 shared by the compressor and the decompressor: most significant bit
// first, polynomial 0x04C11DB7, start 0xFFFFFFFF, result complemented.
#ifndef QVEK2_CRC32_H
#define QVEK2_CRC32_H

#include <array>
#include <bit>
#include <cstdint>

namespace qvek2 {

inline constexpr uint32_t kCrcPolynomial = 0x04C11DB7u;
inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : (c << 1);
        }
        table[i] = c;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

static_assert(kCrcTable[0] == 0x00000000u);
static_assert(kCrcTable[1] == 0x04C11DB7u);
static_assert(kCrcTable[255] == 0xB1F740B4u);

[[nodiscard]] constexpr uint32_t crcUpdate(uint32_t crc, uint8_t byte) {
    return (crc << 8) ^ kCrcTable[(crc >> 24) ^ byte];
}

// One block's final CRC folded into the stream's running combined CRC.
[[nodiscard]] constexpr uint32_t combineCrc(uint32_t combined, uint32_t blockCrc) {
    return std::rotl(combined, 1) ^ blockCrc;
}

}  // namespace qvek2

#endif
