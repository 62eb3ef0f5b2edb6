// Marker scan by pair probes.
//
// A 48-bit marker starting at bit s (0..7) of byte p covers bytes p .. p+6;
// whatever s is, bytes p+1 .. p+5 lie wholly inside it, so their values are
// fixed by the marker and s alone. Those five bytes hold four adjacent pairs,
// starting at p+1 .. p+4, and exactly one of those starts falls on any grid of
// every fourth byte. Probing the 16-bit value at every fourth byte against the
// set of 64 pairs a marker can show there (2 markers x 8 shifts x 4 pair
// starts) therefore misses no marker, and on compressed data, which looks
// random, only one probe in about a thousand matches by chance. A matching
// probe at byte q settles every start bit in bytes q-4 .. q-1 (the only ones
// whose marker can put a pair there) with full 48-bit compares, so the probe
// windows tile the bits without gaps or overlap and hits come out in order.
//
// The probe set is one bit per 16-bit value: 8 KiB, which stays in the first
// level cache. Eight probes are tested per branch; a bit-by-bit loop handles
// the few start bits at either edge that the probe windows cannot reach
// without reading outside the data.
#include "scan/block_scanner.h"

#include <array>
#include <bit>
#include <cstring>

namespace qvek2 {
namespace {

constexpr uint64_t kMarkerMask = (uint64_t{1} << kMarkerBits) - 1;

// The bytes p+j, p+j+1 (j = 1..4) of a marker starting at bit `shift` of
// byte p, as the index a little-endian 16-bit load of them gives: first byte
// in the low half.
constexpr uint16_t pairIndex(uint64_t marker, unsigned shift, unsigned j) {
    const uint64_t placed = marker << (16 - shift);  // bytes p .. p+7, big-endian
    const auto first = static_cast<uint16_t>((placed >> (56 - 8 * j)) & 0xff);
    const auto second = static_cast<uint16_t>((placed >> (48 - 8 * j)) & 0xff);
    return static_cast<uint16_t>(first | (second << 8));
}

struct PairEntry {
    uint16_t index;  // the probe value, as pairIndex gives it
    uint8_t shift;   // start bit of the marker within its first byte
    uint8_t start;   // j: the pair begins j bytes after the marker's first byte
    MarkerKind kind;
};

constexpr unsigned kPairCount = 2 * 8 * 4;

constexpr std::array<PairEntry, kPairCount> buildPairs() {
    std::array<PairEntry, kPairCount> pairs{};
    unsigned n = 0;
    for (unsigned k = 0; k < 2; ++k) {
        const uint64_t marker = k == 0 ? kBlockMarkerValue : kEndMarkerValue;
        for (unsigned shift = 0; shift < 8; ++shift) {
            for (unsigned j = 1; j <= 4; ++j) {
                pairs[n++] = {pairIndex(marker, shift, j), static_cast<uint8_t>(shift),
                              static_cast<uint8_t>(j), static_cast<MarkerKind>(k)};
            }
        }
    }
    return pairs;
}

constexpr std::array<PairEntry, kPairCount> kPairs = buildPairs();

// Bit v of the set (word v / 64, bit v % 64) is 1 when v is one of the pairs.
constexpr std::array<uint64_t, 65536 / 64> buildProbeSet() {
    std::array<uint64_t, 65536 / 64> set{};
    for (const PairEntry& e : kPairs) set[e.index >> 6] |= uint64_t{1} << (e.index & 63);
    return set;
}

constexpr std::array<uint64_t, 65536 / 64> kProbeSet = buildProbeSet();

static_assert(pairIndex(kBlockMarkerValue, 0, 1) == 0x5941, "bytes 0x41 0x59 follow 0x31 at shift 0");
static_assert(pairIndex(kEndMarkerValue, 0, 4) == 0x9050, "bytes 0x50 0x90 end the end marker");

inline uint64_t loadLittle64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline uint64_t loadBig64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline uint64_t probeBit(uint64_t index) { return kProbeSet[index >> 6] >> (index & 63); }

// The 48 bits starting at bit b, read from at most the 7 bytes they touch.
inline uint64_t bitsAt(const uint8_t* data, size_t length, uint64_t b) {
    const size_t p = static_cast<size_t>(b >> 3);
    uint64_t word = 0;
    const size_t available = length - p < 8 ? length - p : 8;
    for (size_t i = 0; i < available; ++i) word |= uint64_t{data[p + i]} << (56 - 8 * i);
    return (word >> (16 - (b & 7))) & kMarkerMask;
}

struct Scan {
    const uint8_t* data;
    size_t length;
    MarkerHit* hits;
    size_t capacity;
    size_t count;

    // Stores a hit; true when the store filled the capacity.
    bool store(uint64_t bitOffset, MarkerKind kind) {
        hits[count++] = {bitOffset, kind};
        return count == capacity;
    }

    // Bit-by-bit over [from, to); returns the bit to resume at when the
    // capacity filled, else `to`.
    uint64_t slowRange(uint64_t from, uint64_t to) {
        for (uint64_t b = from; b < to; ++b) {
            const uint64_t v = bitsAt(data, length, b);
            if (v == kBlockMarkerValue || v == kEndMarkerValue) {
                if (store(b, v == kBlockMarkerValue ? MarkerKind::BLOCK : MarkerKind::END)) return b + 1;
            }
        }
        return to;
    }

    // Settles the window of the probe at byte q (4 <= q, q + 8 <= length):
    // the start bits of bytes q-4 .. q-1. Returns 0, or the bit to resume at
    // when the capacity filled.
    uint64_t window(size_t q) {
        const uint64_t index = loadLittle64(data + q) & 0xffff;
        uint32_t found = 0;
        uint32_t isEnd = 0;
        for (const PairEntry& e : kPairs) {
            if (e.index != index) continue;
            const size_t p = q - e.start;
            const uint64_t v = (loadBig64(data + p) >> (16 - e.shift)) & kMarkerMask;
            const uint64_t marker = e.kind == MarkerKind::BLOCK ? kBlockMarkerValue : kEndMarkerValue;
            if (v != marker) continue;
            const unsigned bit = 8 * (4 - e.start) + e.shift;
            found |= uint32_t{1} << bit;
            if (e.kind == MarkerKind::END) isEnd |= uint32_t{1} << bit;
        }
        const uint64_t base = 8 * static_cast<uint64_t>(q - 4);
        while (found != 0) {
            const unsigned bit = static_cast<unsigned>(std::countr_zero(found));
            found &= found - 1;
            const MarkerKind kind = (isEnd >> bit) & 1 ? MarkerKind::END : MarkerKind::BLOCK;
            if (store(base + bit, kind)) return base + bit + 1;
        }
        return 0;
    }
};

}  // namespace

size_t scanForMarkers(const uint8_t* data, size_t length, uint64_t& nextBit, MarkerHit* hits,
                      size_t capacity) {
    if (length < kMarkerBits / 8 || capacity == 0) return 0;
    const uint64_t end = 8 * static_cast<uint64_t>(length) - kMarkerBits + 1;
    const uint64_t from = nextBit;
    if (from >= end) return 0;

    Scan scan{data, length, hits, capacity, 0};
    // First probe whose window starts at or after `from`; the probe windows
    // run while a probe's compares can load 8 bytes from its window's start.
    const uint64_t firstProbe = (from + 7) / 8 + 4;
    const uint64_t probeLimit = length >= 8 ? length - 8 + 1 : 0;  // q < probeLimit
    if (firstProbe >= probeLimit) {
        nextBit = scan.slowRange(from, end);
        return scan.count;
    }

    uint64_t resume = scan.slowRange(from, 8 * (firstProbe - 4));
    if (scan.count == capacity) {
        nextBit = resume;
        return scan.count;
    }

    size_t q = static_cast<size_t>(firstProbe);
    const size_t limit = static_cast<size_t>(probeLimit);
    // Eight probes per branch, at q .. q+28; each must itself be a probe.
    while (q + 28 < limit) {
        const uint64_t w0 = loadLittle64(data + q);
        const uint64_t w1 = loadLittle64(data + q + 8);
        const uint64_t w2 = loadLittle64(data + q + 16);
        const uint64_t w3 = loadLittle64(data + q + 24);
        const uint64_t any = probeBit(w0 & 0xffff) | probeBit((w0 >> 32) & 0xffff) |
                             probeBit(w1 & 0xffff) | probeBit((w1 >> 32) & 0xffff) |
                             probeBit(w2 & 0xffff) | probeBit((w2 >> 32) & 0xffff) |
                             probeBit(w3 & 0xffff) | probeBit((w3 >> 32) & 0xffff);
        if (any & 1) [[unlikely]] {
            for (size_t k = 0; k < 32; k += 4) {
                if (probeBit(loadLittle64(data + q + k) & 0xffff) & 1) {
                    resume = scan.window(q + k);
                    if (resume != 0) {
                        nextBit = resume;
                        return scan.count;
                    }
                }
            }
        }
        q += 32;
    }
    for (; q < limit; q += 4) {
        if (probeBit(loadLittle64(data + q) & 0xffff) & 1) {
            resume = scan.window(q);
            if (resume != 0) {
                nextBit = resume;
                return scan.count;
            }
        }
    }

    nextBit = scan.slowRange(8 * static_cast<uint64_t>(q - 4), end);
    return scan.count;
}

}  // namespace qvek2
