// CRC-32 shared by the compressor and the decompressor: most significant bit
// first, polynomial 0x04C11DB7, start 0xFFFFFFFF, result complemented.
#ifndef QVEK2_CRC32_H
#define QVEK2_CRC32_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// The same value as crcUpdate over bytes[0..count), one by one, eight bytes
// per step through the tables; the path for processors without carry-less
// multiplication and for short pieces.
[[nodiscard]] inline uint32_t crcUpdateBytesByTable(uint32_t crc, const uint8_t* bytes,
                                                    size_t count) {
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

// x^k mod the polynomial, bit i standing for x^i.
constexpr uint32_t crcPowerOfX(int k) {
    uint32_t r = 1;
    for (int i = 0; i < k; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kCrcPolynomial : (r << 1);
    return r;
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QVEK2_CRC_FOLDING 1

// The lengths from which folding pays for its set-up and its final 16 bytes.
inline constexpr size_t kCrcFoldingMinimum = 64;

// Folding with carry-less multiplication: sixteen input bytes, turned so
// that the first byte's top bit is bit 127, are a polynomial of degree below
// 128. What has been read so far is kept as such a 128-bit value congruent
// (modulo the polynomial) to the bits read, shifted by the distance to the
// sixteen bytes it is to meet: its high and low halves times x^(d + 64) and
// x^d mod the polynomial (32-bit constants) give two products below 2^95
// whose sum is congruent to it moved d bits on. Four such values run side by
// side 64 bytes apart, so that the multiplications (several cycles each)
// overlap; they are folded into one at the end. The register's 32 bits go
// into the first four bytes, as the table steps take them; the last value,
// times x^32 mod the polynomial, is the table path's register after its
// sixteen bytes from a register of 0, and the bytes short of sixteen follow
// by table. 0.13 ns a byte against the tables' 0.52 over 40 MB on the
// development machine.
#define QVEK2_CRC_FOLDING_TARGET __attribute__((target("pclmul,ssse3")))

QVEK2_CRC_FOLDING_TARGET inline __m128i crcLoadTurned(const uint8_t* at) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

// The multipliers that move a value d bits on: the low 64 bits go with its
// high half, the high 64 bits with its low half.
template <int kDistance>
inline __m128i crcFoldingConstants() {
    constexpr uint32_t kLow = crcPowerOfX(kDistance);
    constexpr uint32_t kHigh = crcPowerOfX(kDistance + 64);
    return _mm_set_epi64x(static_cast<long long>(kLow), static_cast<long long>(kHigh));
}

QVEK2_CRC_FOLDING_TARGET inline __m128i crcFold(__m128i value, __m128i by) {
    return _mm_xor_si128(_mm_clmulepi64_si128(value, by, 0x01),
                         _mm_clmulepi64_si128(value, by, 0x10));
}

QVEK2_CRC_FOLDING_TARGET inline uint32_t crcUpdateBytesByFolding(uint32_t crc,
                                                                 const uint8_t* bytes,
                                                                 size_t count) {
    // count >= kCrcFoldingMinimum
    const __m128i by128 = crcFoldingConstants<128>();
    __m128i a0 =
        _mm_xor_si128(crcLoadTurned(bytes), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    size_t at = 16;
    if (count >= 128) {
        const __m128i by512 = crcFoldingConstants<512>();
        __m128i a1 = crcLoadTurned(bytes + 16);
        __m128i a2 = crcLoadTurned(bytes + 32);
        __m128i a3 = crcLoadTurned(bytes + 48);
        for (at = 64; at + 64 <= count; at += 64) {
            a0 = _mm_xor_si128(crcFold(a0, by512), crcLoadTurned(bytes + at));
            a1 = _mm_xor_si128(crcFold(a1, by512), crcLoadTurned(bytes + at + 16));
            a2 = _mm_xor_si128(crcFold(a2, by512), crcLoadTurned(bytes + at + 32));
            a3 = _mm_xor_si128(crcFold(a3, by512), crcLoadTurned(bytes + at + 48));
        }
        a0 = _mm_xor_si128(crcFold(a0, by128), a1);
        a0 = _mm_xor_si128(crcFold(a0, by128), a2);
        a0 = _mm_xor_si128(crcFold(a0, by128), a3);
    }
    for (; at + 16 <= count; at += 16) {
        a0 = _mm_xor_si128(crcFold(a0, by128), crcLoadTurned(bytes + at));
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last),
                    _mm_shuffle_epi8(a0, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                      13, 14, 15)));
    crc = crcUpdateBytesByTable(0, last, 16);
    return crcUpdateBytesByTable(crc, bytes + at, count - at);
}

// Asked once per process: the processor's answer does not change.
[[nodiscard]] inline bool crcFoldingAvailable() {
    static const bool available =
        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return available;
}
#endif

// The same value as crcUpdate over bytes[0..count), one by one.
[[nodiscard]] inline uint32_t crcUpdateBytes(uint32_t crc, const uint8_t* bytes, size_t count) {
#if defined(QVEK2_CRC_FOLDING)
    if (count >= kCrcFoldingMinimum && crcFoldingAvailable()) {
        return crcUpdateBytesByFolding(crc, bytes, count);
    }
#endif
    return crcUpdateBytesByTable(crc, bytes, count);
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
