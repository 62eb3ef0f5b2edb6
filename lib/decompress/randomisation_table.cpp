// The counts that undo a randomised block: entry i is the distance, in walk
// bytes, between two inverted low bits. Our compressor never randomises, so
// only blocks from other writers depend on these values; what matters is that
// they are fixed forever and lie in 50..999.
//
// Where the values come from: the 32-bit linear congruential generator
//   x(0) = 20261222, x(k + 1) = (1664525 x(k) + 1013904223) mod 2^32
// and entry i = 50 + (x(i + 1) >> 16) mod 950. The high half is used because
// the low bits of a power-of-two-modulus generator have short periods.
#include <array>

#include "decompress/block_decoder.h"

namespace qvek2 {

namespace {

constexpr uint32_t kSeed = 20261222u;
constexpr uint32_t kMultiplier = 1664525u;
constexpr uint32_t kIncrement = 1013904223u;
constexpr uint32_t kLowest = 50;
constexpr uint32_t kHighest = 999;

constexpr std::array<uint32_t, kRandomisationTableSize> makeRandomisationTable() {
    std::array<uint32_t, kRandomisationTableSize> table{};
    uint32_t x = kSeed;
    for (auto& entry : table) {
        x = kMultiplier * x + kIncrement;
        entry = kLowest + (x >> 16) % (kHighest - kLowest + 1);
    }
    return table;
}

constexpr std::array<uint32_t, kRandomisationTableSize> kTable = makeRandomisationTable();

constexpr bool allInRange() {
    for (uint32_t entry : kTable) {
        if (entry < kLowest || entry > kHighest) return false;
    }
    return true;
}
static_assert(allInRange());
// Pinned so that a change of the rule cannot pass unnoticed: streams written
// with these values must keep decoding.
static_assert(kTable[0] == 998 && kTable[1] == 665 && kTable[2] == 62 && kTable[3] == 792);
static_assert(kTable[511] == 160);

}  // namespace

const std::array<uint32_t, kRandomisationTableSize> randomisationTable = kTable;

}  // namespace qvek2
