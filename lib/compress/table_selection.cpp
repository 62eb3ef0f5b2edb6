// Choosing the block's coding tables and writing everything after the block
// header: symbol map, table count, selectors, code lengths, coded symbols.
//
// The symbol string is cut into groups of 50; every group is coded with one
// of 2..6 tables. The tables start as slices of the alphabet of about equal
// total frequency and are refined in four passes: each group picks its
// cheapest table under the previous lengths, each table is rebuilt from the
// groups that picked it.
//
// The number of passes is not a tuning knob but part of the exact output:
// the tables after the last pass are the ones written, so any other count
// codes the same block into other bytes. Those still decode, but they are no
// longer the bytes this compressor has always written for that input, on
// which every version and both engines agree. Four, whatever the block.
#include "compress/table_selection.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "common/library_services.h"

namespace qvek2 {

namespace {

// Part of the exact output, like every choice below (see above).
constexpr int kRefinementPasses = 4;
constexpr uint8_t kUnfavoured = 15;  // length outside a table's initial slice
constexpr uint8_t kFavoured = 0;     // length inside it

// Splits the alphabet into tableCount slices of about equal frequency. The
// first slice (the lowest symbols, where the zero runs lie) goes to the
// highest-numbered table. Every second middle slice gives its last symbol
// back, so that the slices do not all overshoot their target in the same
// direction.
void setInitialTables(BlockEncoder& s, int32_t tableCount, int32_t alphabetSize) {
    int32_t remaining = s.mtfCount;
    int32_t startSymbol = 0;
    for (int32_t part = tableCount, k = 0; part > 0; --part, ++k) {
        const int32_t target = remaining / part;
        int32_t endSymbol = startSymbol - 1;
        int32_t sum = 0;
        while (sum < target && endSymbol < alphabetSize - 1) {
            endSymbol++;
            sum += s.mtfFrequencies[endSymbol];
        }
        if (endSymbol > startSymbol && part != tableCount && part != 1 && k % 2 == 1) {
            sum -= s.mtfFrequencies[endSymbol];
            endSymbol--;
        }
        if (s.verbosity >= 3) {
            s.log.print("      initial group %d, [%d .. %d], has %d syms (%4.1f%%)\n", part,
                         startSymbol, endSymbol, sum, 100.0 * sum / s.mtfCount);
        }
        uint8_t* lengths = s.codeLengths[part - 1];
        for (int32_t v = 0; v < alphabetSize; ++v) {
            lengths[v] = (v >= startSymbol && v <= endSymbol) ? kFavoured : kUnfavoured;
        }
        startSymbol = endSymbol + 1;
        remaining -= sum;
    }
}

// Every table's length of a symbol in one 64-bit word, ten bits a table
// (table t in bits 10t..10t+9), so one add per symbol sums a group's cost
// under all six tables at once. A group costs at most 50 x 20 = 1000 bits,
// below 2^10, so no field ever carries into the next. Three 32-bit words of
// two 16-bit fields each took three loads and adds per symbol.
constexpr int kCostFieldBits = 10;
constexpr uint64_t kCostFieldMask = (uint64_t{1} << kCostFieldBits) - 1;
static_assert(kGroupSize * kMaxCodeLength <= static_cast<int>(kCostFieldMask));
static_assert(kCostFieldBits * kMaxTables <= 64);
// The initial lengths are a table's costs too.
static_assert(kUnfavoured <= kMaxCodeLength);

using PackedLengths = uint64_t[kMaxAlphabetSize];

// Tables from tableCount on stay 0 and so cost nothing; the choice below
// looks only at the first tableCount.
void packLengths(const BlockEncoder& s, int32_t tableCount, int32_t alphabetSize,
                 PackedLengths& packed) {
    for (int32_t v = 0; v < alphabetSize; ++v) {
        uint64_t word = 0;
        for (int32_t t = 0; t < tableCount; ++t) {
            word |= uint64_t{s.codeLengths[t][v]} << (kCostFieldBits * t);
        }
        packed[v] = word;
    }
}

// A group's cheapest table and its cost in one word, the cost above three
// bits of table number: the least word is the cheapest table, the
// lowest-numbered among equals, found by a chain of minimums where the
// comparisons, as branches, missed at most groups.
constexpr int kTableFieldBits = 3;
static_assert(kMaxTables <= (1 << kTableFieldBits));

uint32_t cheapestTable(const PackedLengths& packed, const uint16_t* symbols, int32_t count,
                       int32_t tableCount) {
    // Two sums, so that each add waits on the one two symbols back.
    uint64_t sum = 0;
    uint64_t other = 0;
    int32_t i = 0;
    for (; i + 1 < count; i += 2) {
        sum += packed[symbols[i]];
        other += packed[symbols[i + 1]];
    }
    if (i < count) sum += packed[symbols[i]];
    sum += other;
    uint32_t best = UINT32_MAX;
    for (int32_t t = 0; t < tableCount; ++t) {
        const auto cost = static_cast<uint32_t>((sum >> (kCostFieldBits * t)) & kCostFieldMask);
        best = std::min(best, cost << kTableFieldBits | static_cast<uint32_t>(t));
    }
    return best;
}

// A group's symbols added to (kDelta 1) or taken out of (-1) a table's
// counts, neighbours into the two arrays by turns.
template <int kDelta>
inline void countGroup(int32_t* even, int32_t* odd, const uint16_t* symbols, int32_t count) {
    int32_t i = 0;
    for (; i + 1 < count; i += 2) {
        even[symbols[i]] += kDelta;
        odd[symbols[i + 1]] += kDelta;
    }
    if (i < count) even[symbols[i]] += kDelta;
}

// One refinement pass; returns the number of selectors it set.
//
// The first pass counts every group into the table it picks. The later ones
// start from the counts of the pass before and move only the groups whose
// choice changed, out of the table they had and into the new one: the same
// sums, and after the first pass or two few groups change their table, where
// counting them all again was a third of the coding stage.
int32_t refine(BlockEncoder& s, int32_t pass, int32_t tableCount, int32_t alphabetSize,
               PackedLengths& packed) {
    const bool countAll = pass == 1;
    int32_t tableUses[kMaxTables] = {};
    int32_t oddFrequencies[kMaxTables][kMaxAlphabetSize];
    for (int32_t t = 0; t < tableCount; ++t) {
        for (int32_t v = 0; v < alphabetSize; ++v) {
            if (countAll) s.tableFrequencies[t][v] = 0;
            oddFrequencies[t][v] = 0;
        }
    }
    packLengths(s, tableCount, alphabetSize, packed);

    int32_t selectorCount = 0;
    int32_t totalCost = 0;
    const uint16_t* mtf = s.mtfSymbols;
    for (int32_t groupStart = 0; groupStart < s.mtfCount; groupStart += kGroupSize) {
        const int32_t count = std::min(kGroupSize, s.mtfCount - groupStart);
        const uint16_t* symbols = mtf + groupStart;
        // A tie goes to the lowest-numbered table.
        const uint32_t cheapest = cheapestTable(packed, symbols, count, tableCount);
        const auto best = static_cast<int32_t>(cheapest & ((1u << kTableFieldBits) - 1));
        totalCost += static_cast<int32_t>(cheapest >> kTableFieldBits);
        tableUses[best]++;
        // Checked before the store, not after the loop, so that the array
        // can never be overrun.
        if (selectorCount >= kMaxSelectors) reportInternalError(3003);
        const int32_t before = countAll ? best : s.selectors[selectorCount];
        s.selectors[selectorCount++] = static_cast<uint8_t>(best);
        // Neighbours are counted in two arrays: in runs of one symbol, the
        // run digits above all, each count would otherwise wait on the store
        // of the one before.
        if (countAll) {
            countGroup<1>(s.tableFrequencies[best], oddFrequencies[best], symbols, count);
        } else if (best != before) {
            countGroup<1>(s.tableFrequencies[best], oddFrequencies[best], symbols, count);
            countGroup<-1>(s.tableFrequencies[before], oddFrequencies[before], symbols, count);
        }
    }
    for (int32_t t = 0; t < tableCount; ++t) {
        for (int32_t v = 0; v < alphabetSize; ++v) s.tableFrequencies[t][v] += oddFrequencies[t][v];
    }

    if (s.verbosity >= 3) {
        s.log.print("      pass %d: size is %d, grp uses are ", pass, totalCost / 8);
        for (int32_t t = 0; t < tableCount; ++t) s.log.print("%d ", tableUses[t]);
        s.log.print("\n");
    }
    for (int32_t t = 0; t < tableCount; ++t) {
        buildCodeLengths(s.codeLengths[t], s.tableFrequencies[t], alphabetSize, kMaxCodeLength);
    }
    return selectorCount;
}

void codeSelectors(BlockEncoder& s, int32_t tableCount, int32_t selectorCount) {
    uint8_t list[kMaxTables];
    for (int32_t i = 0; i < tableCount; ++i) list[i] = static_cast<uint8_t>(i);
    for (int32_t i = 0; i < selectorCount; ++i) {
        const uint8_t wanted = s.selectors[i];
        int32_t position = 0;
        uint8_t carried = list[0];
        while (carried != wanted) {
            position++;
            const uint8_t next = list[position];
            list[position] = carried;
            carried = next;
        }
        list[0] = carried;
        s.selectorCodes[i] = static_cast<uint8_t>(position);
    }
}

void assignTableCodes(BlockEncoder& s, int32_t tableCount, int32_t alphabetSize) {
    for (int32_t t = 0; t < tableCount; ++t) {
        int32_t minLength = 32;
        int32_t maxLength = 0;
        for (int32_t v = 0; v < alphabetSize; ++v) {
            minLength = std::min<int32_t>(minLength, s.codeLengths[t][v]);
            maxLength = std::max<int32_t>(maxLength, s.codeLengths[t][v]);
        }
        if (maxLength > kMaxCodeLength) reportInternalError(3004);
        if (minLength < 1) reportInternalError(3005);
        assignCanonicalCodes(s.codes[t], s.codeLengths[t], minLength, maxLength, alphabetSize);
    }
}

void writeSymbolMap(BlockEncoder& s) {
    bool rangesInUse[16];
    for (int r = 0; r < 16; ++r) {
        rangesInUse[r] = false;
        for (int j = 0; j < 16; ++j) rangesInUse[r] = rangesInUse[r] || s.inUse[16 * r + j];
    }
    for (int r = 0; r < 16; ++r) writeBits(s, 1, rangesInUse[r] ? 1u : 0u);
    for (int r = 0; r < 16; ++r) {
        if (!rangesInUse[r]) continue;
        for (int j = 0; j < 16; ++j) writeBits(s, 1, s.inUse[16 * r + j] ? 1u : 0u);
    }
}

void writeSelectors(BlockEncoder& s, int32_t tableCount, int32_t selectorCount) {
    writeBits(s, 3, static_cast<uint32_t>(tableCount));
    writeBits(s, 15, static_cast<uint32_t>(selectorCount));
    for (int32_t i = 0; i < selectorCount; ++i) {
        for (int32_t j = 0; j < s.selectorCodes[i]; ++j) writeBits(s, 1, 1);
        writeBits(s, 1, 0);
    }
}

// The coded symbols, most of a block's bits, go through a 64-bit
// accumulator that leaves four bytes at a time, where the shared writer
// tests for and moves out one byte per loop turn before every code. Like
// that writer it drains only bits of earlier writes, and at the end it
// leaves the writer exactly as the shared one would have: the whole bytes
// written before the last code out, the rest pending.
//
// Each symbol's code sits in one word of its table, left-aligned from bit 63
// with its length in the low bits, so that a code goes in with one load, a
// shift and a mask; the length bits never reach the pending ones, since at
// most 31 + kMaxCodeLength bits are pending when a code goes in.
constexpr int kLengthFieldBits = 5;
constexpr uint64_t kLengthFieldMask = (uint64_t{1} << kLengthFieldBits) - 1;
static_assert(kMaxCodeLength <= static_cast<int>(kLengthFieldMask));
static_assert(31 + kMaxCodeLength <= 64 - kLengthFieldBits);

void writeSymbols(BlockEncoder& s, int32_t tableCount, int32_t selectorCount) {
    assert(s.bitCount >= 0 && s.bitCount < kBitBufferBits);
    const int32_t alphabetSize = s.symbolsInUse + 2;
    uint64_t placed[kMaxTables][kMaxAlphabetSize];
    for (int32_t t = 0; t < tableCount; ++t) {
        for (int32_t v = 0; v < alphabetSize; ++v) {
            const uint32_t length = s.codeLengths[t][v];
            const auto code = static_cast<uint64_t>(static_cast<uint32_t>(s.codes[t][v]));
            assert(length >= 1 && (code >> length) == 0);
            placed[t][v] = code << (64 - length) | length;
        }
    }
    uint64_t buffer = uint64_t{s.bitBuffer} << 32;
    int32_t pending = s.bitCount;
    int32_t lastLength = s.lastWriteBits;
    uint8_t* out = s.outputBytes + s.outputLength;
    const uint16_t* mtf = s.mtfSymbols;
    const int32_t mtfCount = s.mtfCount;
    int32_t groupsWritten = 0;
    for (int32_t groupStart = 0; groupStart < mtfCount; groupStart += kGroupSize) {
        const int32_t groupEnd = std::min(groupStart + kGroupSize, mtfCount);
        // Bounded by the groups the passes counted, so selectors is never
        // read beyond what they stored.
        if (groupsWritten >= selectorCount) reportInternalError(3007);
        const int32_t t = s.selectors[groupsWritten];
        if (t >= tableCount) reportInternalError(3006);
        const uint64_t* codes = placed[t];
        for (int32_t i = groupStart; i < groupEnd; ++i) {
            // Below 32 pending bits a code of at most 20 still fits.
            if (pending >= 32) {
                auto word = static_cast<uint32_t>(buffer >> 32);
                if constexpr (std::endian::native == std::endian::little) {
                    word = __builtin_bswap32(word);
                    std::memcpy(out, &word, sizeof word);
                } else {
                    std::memcpy(out, &word, sizeof word);
                }
                out += 4;
                buffer <<= 32;
                pending -= 32;
            }
            const uint64_t code = codes[mtf[i]];
            const auto length = static_cast<int32_t>(code & kLengthFieldMask);
            buffer |= (code >> pending) & ~kLengthFieldMask;
            pending += length;
            lastLength = length;
        }
        groupsWritten++;
    }
    for (int32_t before = pending - lastLength; before >= 8; before -= 8) {
        *out++ = static_cast<uint8_t>(buffer >> 56);
        buffer <<= 8;
        pending -= 8;
    }
    assert(pending <= kBitBufferBits);
    s.bitBuffer = static_cast<uint32_t>(buffer >> 32);
    s.bitCount = pending;
    s.outputLength = static_cast<int32_t>(out - s.outputBytes);
    s.lastWriteBits = lastLength;
    if (groupsWritten != selectorCount) reportInternalError(3007);
}

}  // namespace

void writeCodeLengths(BlockEncoder& s, const uint8_t* lengths, int32_t alphabetSize) {
    int32_t current = lengths[0];
    writeBits(s, 5, static_cast<uint32_t>(current));
    for (int32_t v = 0; v < alphabetSize; ++v) {
        while (current < lengths[v]) {
            writeBits(s, 2, 2);
            current++;
        }
        while (current > lengths[v]) {
            writeBits(s, 2, 3);
            current--;
        }
        writeBits(s, 1, 0);
    }
}

void writeCodedSymbols(BlockEncoder& s) {
    const int32_t alphabetSize = s.symbolsInUse + 2;
    if (s.verbosity >= 3) {
        s.log.print("      %d in block, %d after MTF & 1-2 coding, %d+2 syms in use\n",
                     s.blockLength, s.mtfCount, s.symbolsInUse);
    }
    for (int t = 0; t < kMaxTables; ++t) {
        for (int32_t v = 0; v < alphabetSize; ++v) s.codeLengths[t][v] = kUnfavoured;
    }
    if (s.mtfCount < 1) reportInternalError(3001);

    const int32_t tableCount = tableCountFor(s.mtfCount);
    setInitialTables(s, tableCount, alphabetSize);

    PackedLengths packed;
    int32_t selectorCount = 0;
    for (int pass = 1; pass <= kRefinementPasses; ++pass) {
        selectorCount = refine(s, pass, tableCount, alphabetSize, packed);
    }
    if (tableCount >= 8) reportInternalError(3002);
    if (selectorCount > kMaxSelectors) reportInternalError(3003);

    codeSelectors(s, tableCount, selectorCount);
    assignTableCodes(s, tableCount, alphabetSize);

    s.sectionBits.at[0] = bitsBeforeLastWrite(s);
    writeSymbolMap(s);
    s.sectionBits.at[1] = bitsBeforeLastWrite(s);
    writeSelectors(s, tableCount, selectorCount);
    s.sectionBits.at[2] = bitsBeforeLastWrite(s);
    for (int32_t t = 0; t < tableCount; ++t) writeCodeLengths(s, s.codeLengths[t], alphabetSize);
    s.sectionBits.at[3] = bitsBeforeLastWrite(s);
    writeSymbols(s, tableCount, selectorCount);
    s.sectionBits.at[4] = bitsBeforeLastWrite(s);
}

}  // namespace qvek2
