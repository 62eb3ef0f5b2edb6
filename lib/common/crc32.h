// CRC-32 shared by the compressor and the decompressor: most significant bit
// first, polynomial 0x04C11DB7, start 0xFFFFFFFF, result complemented.
#ifndef QVEK2_CRC32_H
#define QVEK2_CRC32_H

#include <array>
#include <bit>
#include <cstddef>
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

// Eight tables for eight bytes per step: entry i of table k is the CRC
// register after byte i followed by k zero bytes, so the register's four
// bytes and four further input bytes each look up their contribution
// independently and the eight loads overlap instead of forming a chain of
// eight dependent steps. 8 KiB, built at compile time.
constexpr std::array<std::array<uint32_t, 256>, 8> makeCrcSlices() {
    std::array<std::array<uint32_t, 256>, 8> slices{};
    slices[0] = makeCrcTable();
    for (int k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t c = slices[k - 1][i];
            slices[k][i] = (c << 8) ^ slices[0][c >> 24];
        }
    }
    return slices;
}

inline constexpr std::array<std::array<uint32_t, 256>, 8> kCrcSlices = makeCrcSlices();

static_assert(kCrcSlices[0][1] == kCrcTable[1]);
static_assert(kCrcSlices[1][1] == crcUpdate(0x04C11DB7u, 0));

// The same value as crcUpdate over bytes[0..count), one by one.
[[nodiscard]] inline uint32_t crcUpdateBytes(uint32_t crc, const uint8_t* bytes, size_t count) {
    const auto& t = kCrcSlices;
    for (; count >= 8; count -= 8, bytes += 8) {
        const uint32_t head = crc ^ (static_cast<uint32_t>(bytes[0]) << 24 |
                                     static_cast<uint32_t>(bytes[1]) << 16 |
                                     static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]);
        crc = t[7][head >> 24] ^ t[6][(head >> 16) & 0xFFu] ^ t[5][(head >> 8) & 0xFFu] ^
              t[4][head & 0xFFu] ^ t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^
              t[0][bytes[7]];
    }
    for (; count > 0; --count) crc = crcUpdate(crc, *bytes++);
    return crc;
}

// The same value as crcUpdate over count copies of one byte.
[[nodiscard]] inline uint32_t crcUpdateRepeated(uint32_t crc, uint8_t byte, size_t count) {
    const auto& t = kCrcSlices;
    const uint32_t word = 0x01010101u * byte;
    for (; count >= 8; count -= 8) {
        const uint32_t head = crc ^ word;
        crc = t[7][head >> 24] ^ t[6][(head >> 16) & 0xFFu] ^ t[5][(head >> 8) & 0xFFu] ^
              t[4][head & 0xFFu] ^ t[3][byte] ^ t[2][byte] ^ t[1][byte] ^ t[0][byte];
    }
    for (; count > 0; --count) crc = crcUpdate(crc, byte);
    return crc;
}

// One block's final CRC folded into the stream's running combined CRC.
[[nodiscard]] constexpr uint32_t combineCrc(uint32_t combined, uint32_t blockCrc) {
    return std::rotl(combined, 1) ^ blockCrc;
}

}  // namespace qvek2

#endif
