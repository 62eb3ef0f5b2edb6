// Symbol data of a block: canonical Huffman decoding, zero runs, the
// move-to-front list, and at EOB the set-up of the links the output walk
// follows, in fast and small mode.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "decompress/block_decoder.h"
#include "decompress/fast_walk.h"
#include "decompress/mtf_list.h"
#include "common/diagnostics.h"
#include "common/library_services.h"

namespace qvek2 {

// Layout of one table's rows (lengths 1..20, so only entries 0..22 of the
// first two rows are used):
//   maxCodeRow[L]      largest code value of length L; a value read so far
//                      of L bits that is above it needs another bit
//   codeOffsetRow[L]   subtracted from a code value of length L to give its
//                      index into sortedSymbolsRow
//   sortedSymbolsRow   the symbols by code length, then by symbol value
// For any lengths 1..20, complete, incomplete or over-subscribed, a value w of
// length L with maxCodeRow[L - 1] < w / 2 and w <= maxCodeRow[L] indexes the
// symbols of length L: the decoder can only ever land inside the filled part
// of sortedSymbolsRow. A code that reaches 20 bits without landing is
// rejected by the caller.
void buildDecodeTables(int32_t* maxCodeRow, int32_t* codeOffsetRow, int32_t* sortedSymbolsRow,
                       const uint8_t* codeLengthsRow, int32_t shortest, int32_t longest,
                       int32_t alphabetSize) {
    int32_t filled = 0;
    for (int32_t length = shortest; length <= longest; ++length) {
        for (int32_t y = 0; y < alphabetSize; ++y) {
            if (codeLengthsRow[y] == length) sortedSymbolsRow[filled++] = y;
        }
    }

    int32_t* base = codeOffsetRow;
    for (int i = 0; i <= kMaxCodeLength + 2; ++i) base[i] = 0;
    for (int32_t y = 0; y < alphabetSize; ++y) ++base[codeLengthsRow[y] + 1];
    for (int i = 1; i <= kMaxCodeLength + 2; ++i) base[i] += base[i - 1];

    for (int i = 0; i <= kMaxCodeLength + 2; ++i) maxCodeRow[i] = 0;
    int32_t value = 0;
    for (int32_t length = shortest; length <= longest; ++length) {
        value += base[length + 1] - base[length];
        maxCodeRow[length] = value - 1;
        value *= 2;
    }
    for (int32_t length = shortest + 1; length <= longest; ++length) {
        base[length] = 2 * (maxCodeRow[length - 1] + 1) - base[length];
    }
}

// The search over maxCodeRow settles a w-bit value at the first length L from
// shortest on where its L-bit prefix is at most maxCodeRow[L]; the values that
// pass at L form a range from 0, so the look-up fills each length's new part
// of that range in turn and every entry is written once. An entry whose
// symbol index would fall outside the table is left to the search, which
// refuses it, as is everything no length up to kCodeLookupBits settles.
void buildCodeLookup(uint16_t* lookupRow, const int32_t* maxCodeRow, const int32_t* codeOffsetRow,
                     const int32_t* sortedSymbolsRow, int32_t shortest, int32_t alphabetSize) {
    static_assert(kMaxAlphabetSize <= (1 << 11) && kCodeLookupBits < (1 << 5));
    constexpr uint32_t kEntries = 1u << kCodeLookupBits;
    uint32_t covered = 0;
    for (int32_t length = shortest; length <= kCodeLookupBits; ++length) {
        const int32_t largest = std::min(maxCodeRow[length], (1 << length) - 1);
        if (largest < 0) continue;
        const int32_t spread = kCodeLookupBits - length;
        const auto upto = static_cast<uint32_t>(largest + 1) << spread;
        for (; covered < upto; ++covered) {
            const auto value = static_cast<int32_t>(covered >> spread);
            const int32_t index = value - codeOffsetRow[length];
            lookupRow[covered] =
                index < 0 || index >= alphabetSize
                    ? 0
                    : static_cast<uint16_t>((sortedSymbolsRow[index] << 5) | length);
        }
    }
    for (; covered < kEntries; ++covered) lookupRow[covered] = 0;
}

// A string of run digits goes by in one look-up where its codes are short,
// without the branch on digit or not at each of them, which mispredicts at
// every change between digits and other codes. Every entry takes only codes
// the look-up settles within the bits left, so it says what the code-by-code
// reads would have found.
void buildDigitLookup(uint16_t* digitRow, const uint16_t* lookupRow) {
    constexpr uint32_t kEntries = 1u << kCodeLookupBits;
    static_assert(kCodeLookupBits <= 10, "the contribution needs 11 bits, the bits taken 4");
    for (uint32_t window = 0; window < kEntries; ++window) {
        uint32_t taken = 0;
        uint32_t contribution = 0;
        for (uint32_t digits = 0;; ++digits) {
            const uint32_t hit = lookupRow[(window << taken) & (kEntries - 1)];
            const uint32_t length = hit & 31u;
            if (hit == 0 || length > kCodeLookupBits - taken || (hit >> 5) > 1) break;
            contribution += ((hit >> 5) + 1) << digits;
            taken += length;
        }
        digitRow[window] = static_cast<uint16_t>(contribution | (taken << 11));
    }
}

// The range halves from 256, so each probe is low + a power of two and the
// search is eight steps of the same shape; written as a conditional add they
// compile without branches, which matters because the walk's bytes make the
// comparison outcomes unpredictable.
int32_t byteAtSortedPosition(uint32_t position, const int32_t* cumulativeCounts) {
    const auto p = static_cast<int32_t>(position);
    int32_t low = 0;
    for (int32_t step = 128; step > 0; step >>= 1) {
        low += p >= cumulativeCounts[low + step] ? step : 0;
    }
    return low;
}

namespace {

// The value, with what the compiler knows of it forgotten, so that a choice
// made with it stays a mask instead of becoming a branch.
inline int32_t opaque(int32_t value) {
#if defined(__GNUC__)
    asm("" : "+r"(value));
#endif
    return value;
}

void countsToCumulative(BlockDecoder& s) {
    int32_t* k = s.cumulativeCounts;
    k[0] = 0;
    for (int b = 0; b < 256; ++b) k[b + 1] = s.byteCounts[b];
    for (int b = 1; b <= 256; ++b) k[b] += k[b - 1];
}

// The block's n decoded bytes become the links of the inverse transform and
// the walk takes its first byte. n >= 1 and primaryIndex < n are checked by
// the caller, so every position below is inside the block.
template <bool kSmall, bool kRanks>
void setUpBlock(BlockDecoder& s) {
    const auto n = static_cast<uint32_t>(s.decodedLength);
    countsToCumulative(s);
    s.pendingCount = 0;
    s.pendingByte = 0;
    s.walkOverrun = false;
    s.computedBlockCRC = 0xFFFFFFFFu;
    if constexpr (!kSmall) {
        // The walk itself waits for the first output call (or walkBlock);
        // the byte it starts with is the primary position's.
        // With lent entries the links are built where the entries are.
        if constexpr (kRanks) finishFastLinks(fastEntries(s), fastBlockBytes(s), n, s.cumulativeCounts);
        s.walkPosition = static_cast<uint32_t>(s.primaryIndex);
        s.walkByte = byteAtSortedPosition(s.walkPosition, s.cumulativeCounts);
        s.blockWalked = false;
    } else {
        uint16_t* low = s.smallLinksLow;
        uint8_t* high = s.smallLinksHigh;
        std::copy(s.cumulativeCounts, s.cumulativeCounts + 257, s.runningCounts);
        for (uint32_t i = 0; i < n;) {
            const uint32_t b = low[i] & 0xFFu;
            auto target = static_cast<uint32_t>(s.runningCounts[b]);
            do {
                setSmallLink(low, high, i, target++);
                ++i;
            } while (i < n && (low[i] & 0xFFu) == b);
            s.runningCounts[b] = static_cast<int32_t>(target);
        }
        // The links form a permutation of 0..n-1, so the cycle through
        // primaryIndex closes within n steps; the step bound only makes that
        // independent of the argument.
        const auto primary = static_cast<uint32_t>(s.primaryIndex);
        uint32_t i = primary;
        uint32_t j = smallLink(low, high, i);
        for (uint32_t steps = 0; steps <= n; ++steps) {
            uint32_t following = smallLink(low, high, j);
            setSmallLink(low, high, j, i);
            i = j;
            j = following;
            if (i == primary) break;
        }
        s.walkPosition = primary;
        s.walkByte = byteAtSortedPosition(s.walkPosition, s.cumulativeCounts);
        s.walkPosition = smallLink(low, high, s.walkPosition);
    }
    s.walkSteps = 1;
    if (s.randomised) {
        s.randomCountdown = 0;
        s.randomIndex = 0;
        s.walkByte = derandomise(s.walkByte, s.randomCountdown, s.randomIndex);
    }
    s.state = DECODER_OUTPUT;
}

// Digits past this weight already describe a run longer than any block; the
// weight and the total stop growing there so that neither overflows, and the
// capacity check at the run's end rejects it.
constexpr int32_t kRunWeightCeiling = 1 << 22;
constexpr int32_t kRunTotalCeiling = 1 << 23;
static_assert(kRunWeightCeiling > kBlockUnit * 9);

[[nodiscard]] bool atFirstBits(DecoderState state) {
    return state == READ_FIRST_CODE || state == READ_RUN_CODE || state == READ_NEXT_CODE;
}

// One loop for both readers. With kWide the codes come from a WideBitReader
// taken over from the BitReader at a first-bits state, and the loop hands
// over (handOver set, the position given back) when the margin is used up;
// without it, the loop hands over where a first-bits state meets that
// margin, so a call that resumed in the middle of a code, or one whose
// input ran low, goes wide again as soon as it can. kWideList moves the
// list with moveToFrontWide. kRanks: fast mode's entries take the ranks as
// the bytes come (not where the entries are lent only for the walk).
template <bool kSmall, bool kWide, bool kWideList, bool kRanks>
QvStatus decodeSymbols(BlockDecoder& s, BitReader& reader, bool& handOver) {
    // The hot variables live in locals for the call and go back on every
    // return, so a suspension anywhere resumes at the same bit.
    DecoderState state = s.state;
    int32_t n = s.decodedLength;
    int32_t codeBits = s.codeBits;
    int32_t codeValue = s.codeValue;
    int32_t groupIndex = s.groupIndex;
    int32_t groupRemaining = s.groupRemaining;
    int32_t runTotal = s.runTotal;
    int32_t runWeight = s.runWeight;
    int32_t symbol = s.symbol;
    int32_t activeTable = s.activeTable;
    int32_t shortest = s.activeShortest;
    const int32_t* maxCode = s.activeMaxCode;
    const int32_t* offset = s.activeOffset;
    const int32_t* symbols = s.activeSymbols;
    const uint16_t* lookup = s.codeLookup[activeTable];
    const uint16_t* digitLookup = s.digitLookup[activeTable];
    // Stores through the link arrays may alias any field for the compiler,
    // so the fields read per symbol are held here rather than reloaded.
    uint8_t* const fastBytes = kSmall ? nullptr : fastBlockBytes(s);
    uint8_t* const fastEntries = kSmall ? nullptr : qvek2::fastEntries(s);
    uint16_t* const smallLinksLow = s.smallLinksLow;
    int32_t* const byteCounts = s.byteCounts;
    const int32_t selectorCount = s.selectorCount;
    const int32_t maxBlockLength = s.maxBlockLength;
    const int32_t eobSymbol = s.eobSymbol;
    const int32_t alphabetSize = s.alphabetSize;
    uint8_t* const mtfList = alignedMtfList(s.mtfStorage);

    WideBitReader wide(reader, kWide);
    // Inlined at every return: called, it takes the address of every local
    // it captures, and as the byte stores through the link arrays may alias
    // them, the bit word, the length and the rest went through memory at
    // every symbol (969M against 976M instructions on the text's cut).
    auto writeBack = [&](QvStatus status) __attribute__((always_inline)) {
        if constexpr (kWide) wide.handBack(reader);
        s.state = state;
        s.decodedLength = n;
        s.codeBits = codeBits;
        s.codeValue = codeValue;
        s.groupIndex = groupIndex;
        s.groupRemaining = groupRemaining;
        s.runTotal = runTotal;
        s.runWeight = runWeight;
        s.symbol = symbol;
        s.activeTable = activeTable;
        s.activeShortest = shortest;
        s.activeMaxCode = maxCode;
        s.activeOffset = offset;
        s.activeSymbols = symbols;
        return status;
    };
    // Before every symbol but the first. Symbols beyond the last selector's
    // group would need a table number the stream never gave.
    auto groupStep = [&]() {
        if (groupRemaining == 0) {
            if (groupIndex + 1 >= selectorCount) return false;
            ++groupIndex;
            groupRemaining = kGroupSize;
            activeTable = s.selectors[groupIndex];
            shortest = s.shortestLength[activeTable];
            maxCode = s.maxCode[activeTable];
            offset = s.codeOffset[activeTable];
            symbols = s.sortedSymbols[activeTable];
            lookup = s.codeLookup[activeTable];
            digitLookup = s.digitLookup[activeTable];
        }
        --groupRemaining;
        return true;
    };
    auto store = [&](uint32_t byte, int32_t count) {
        if constexpr (kSmall) {
            std::fill_n(smallLinksLow + n, count, static_cast<uint16_t>(byte));
        } else {
            // Each position also gets its rank among the equal bytes before
            // it, which the set-up turns into its link in one ordered pass.
            std::memset(fastBytes + n, static_cast<int>(byte), static_cast<size_t>(count));
            const auto rank = static_cast<uint32_t>(byteCounts[byte]);
            for (int32_t k = 0; kRanks && k < count; ++k) {
                storeEntry(fastEntries, static_cast<uint32_t>(n + k), rank + static_cast<uint32_t>(k));
            }
        }
        byteCounts[byte] += count;
        n += count;
    };
    // A run, most often of one to a few bytes: the bytes eight and the
    // entries two to a word store, past the run's end by up to seven bytes
    // and not quite four entries (a run of one). Positions are stored in order and each
    // once, so whatever lands beyond the run is written again before
    // anything reads it, and the bound keeps it inside the byte area and
    // the entries before it. A memset call and a loop of three-byte stores
    // cost a call, its size branches and a mispredicted exit per run.
    auto storeRun = [&](uint32_t byte, int32_t count) {
        if constexpr (!kSmall && std::endian::native == std::endian::little) {
            if (count + 8 <= maxBlockLength - n) [[likely]] {
                const uint64_t pattern = 0x0101010101010101ull * byte;
                uint8_t* bytes = fastBytes + n;
                std::memcpy(bytes, &pattern, 8);
                for (int32_t k = 8; k < count; k += 8) std::memcpy(bytes + k, &pattern, 8);
                if constexpr (!kRanks) {
                    byteCounts[byte] += count;
                    n += count;
                    return;
                }
                const auto rank = static_cast<uint64_t>(byteCounts[byte]);
                constexpr uint64_t kNextPair = 2u | (2u << 24);
                const uint64_t pair = rank | ((rank + 1) << 24);
                uint8_t* entry = fastEntries + kFastEntryBytes * static_cast<uint32_t>(n);
                // Four entries whatever the length, so that only runs longer
                // than most take the loop and its exit branch.
                std::memcpy(entry, &pair, 8);
                const uint64_t second = pair + kNextPair;
                std::memcpy(entry + 2 * kFastEntryBytes, &second, 8);
                uint64_t later = second + kNextPair;
                for (int32_t k = 4; k < count; k += 2) {
                    std::memcpy(entry + kFastEntryBytes * static_cast<uint32_t>(k), &later, 8);
                    later += kNextPair;
                }
                byteCounts[byte] += count;
                n += count;
                return;
            }
        }
        store(byte, count);
    };

    // The longest code's worth of bits is at hand: find the length without
    // bit-by-bit reads (the reader then takes just that many bits, as the
    // bit-by-bit reads would have). The look-up gives the search's answer
    // for the short codes at once. False leaves a code that only the
    // extension loop settles or refuses; from a whole window that loop
    // reads nothing more.
    auto match = [&](uint32_t window) {
        const auto ahead = static_cast<int32_t>(window);
        const uint32_t hit = lookup[window >> (kMaxCodeLength - kCodeLookupBits)];
        if (hit != 0) [[likely]] {
            codeBits = static_cast<int32_t>(hit & 31u);
            codeValue = ahead >> (kMaxCodeLength - codeBits);
            symbol = static_cast<int32_t>(hit >> 5);
            return true;
        }
        codeBits = shortest;
        codeValue = ahead >> (kMaxCodeLength - codeBits);
        while (codeValue > maxCode[codeBits] && codeBits < kMaxCodeLength) {
            ++codeBits;
            codeValue = ahead >> (kMaxCodeLength - codeBits);
        }
        return false;
    };

    for (;;) {
        // Decode one symbol. Each context has a state for its first bits and
        // one for each further bit; both end in the same extension loop.
        uint32_t bits = 0;
        bool settled = false;
        if constexpr (kWide) {
            // Every symbol below ends in a first-bits state or returns.
            if (!wide.roomy()) {
                handOver = true;
                return writeBack(QvStatus::OK);
            }
            wide.refill();
            // The run digits ahead, if they stay within the group: runTotal
            // and runWeight are -1 and 1 outside a run, so they need no reset
            // here. Past the weight's ceiling (22 digits) the total is at its
            // own ceiling whichever weight the rest take, as code by code.
            const uint32_t digits = digitLookup[wide.peek() >> (kMaxCodeLength - kCodeLookupBits)];
            const uint32_t contribution = digits & 0x7FFu;
            const auto count = static_cast<int32_t>(std::bit_width(contribution + 1)) - 1;
            if (count <= groupRemaining) [[likely]] {
                wide.skip(static_cast<int32_t>(digits >> 11));
                groupRemaining -= count;
                runTotal = static_cast<int32_t>(
                    std::min<int64_t>(runTotal + static_cast<int64_t>(contribution) * runWeight, kRunTotalCeiling));
                runWeight = static_cast<int32_t>(
                    std::min<int64_t>(static_cast<int64_t>(runWeight) << count, kRunWeightCeiling));
                // As a mask the compiler cannot see through: written as a
                // conditional, or as a plain mask, it compiled to the very
                // branch this look-up is there to avoid.
                const int32_t before = state;
                const int32_t inRun = opaque(-static_cast<int32_t>(count > 0));
                state = static_cast<DecoderState>(before + ((READ_RUN_CODE - before) & inRun));
            }
            settled = match(wide.peek());
            wide.skip(codeBits);
            state = static_cast<DecoderState>(state + 1);
        } else if (atFirstBits(state)) {
            if (WideBitReader::usable(reader)) {
                handOver = true;
                return writeBack(QvStatus::OK);
            }
            uint32_t window = 0;
            if (reader.window(window)) {
                settled = match(window);
                reader.skip(codeBits);
            } else {
                codeBits = shortest;
                if (!reader.read(codeBits, bits)) return writeBack(QvStatus::OK);
                codeValue = static_cast<int32_t>(bits);
            }
            state = static_cast<DecoderState>(state + 1);
        }
        if (!settled) {
            while (codeValue > maxCode[codeBits]) {
                if (codeBits >= kMaxCodeLength) return writeBack(QvStatus::DATA_ERROR);
                if (!reader.read(1, bits)) return writeBack(QvStatus::OK);
                ++codeBits;
                codeValue = 2 * codeValue + static_cast<int32_t>(bits);
            }
            const int32_t index = codeValue - offset[codeBits];
            if (index < 0 || index >= alphabetSize) return writeBack(QvStatus::DATA_ERROR);
            symbol = symbols[index];
        }

        // state is now the extension state of its context; on a failure below
        // it stays there, so a repeated call derives the same symbol again.
        if (symbol <= 1) {
            if (state != READ_RUN_CODE_BIT) {
                runTotal = -1;
                runWeight = 1;
            }
            runTotal += (symbol + 1) * runWeight;
            runTotal = std::min(runTotal, kRunTotalCeiling);
            if (runWeight < kRunWeightCeiling) runWeight *= 2;
            if (!groupStep()) return writeBack(QvStatus::DATA_ERROR);
            state = READ_RUN_CODE;
            continue;
        }
        // The symbol ends the run: the front value, repeated. The wide path
        // stores without asking: outside a run runTotal is -1, so the store
        // is of no bytes, and the branch it saves is a coin toss.
        if (kWide || state == READ_RUN_CODE_BIT) {
            const int32_t length = runTotal + 1;
            if (length > maxBlockLength - n) return writeBack(QvStatus::DATA_ERROR);
            storeRun(s.usedBytes[mtfList[0]], length);
            runTotal = -1;
            runWeight = 1;
            state = READ_NEXT_CODE_BIT;
        }
        if (symbol == eobSymbol) {
            // A block needs a byte, and its start among the sorted rotations
            // must be one of them.
            if (s.primaryIndex >= n) return writeBack(QvStatus::DATA_ERROR);
            writeBack(QvStatus::OK);
            if (s.verbosity >= 2) diagnostics::blockWalkStarts();
            setUpBlock<kSmall, kRanks>(s);
            return QvStatus::OK;
        }
        if (n >= maxBlockLength) return writeBack(QvStatus::DATA_ERROR);
        const uint8_t rank = kWideList ? moveToFrontWide(mtfList, symbol - 1)
                                       : moveToFrontChunks(mtfList, symbol - 1);
        store(s.usedBytes[rank], 1);
        if (!groupStep()) return writeBack(QvStatus::DATA_ERROR);
        state = READ_NEXT_CODE;
    }
}

}  // namespace

void startSymbolData(BlockDecoder& s) {
    s.eobSymbol = s.symbolsInUse + 1;
    s.maxBlockLength = kBlockUnit * s.blockLevel;
    std::fill(std::begin(s.byteCounts), std::end(s.byteCounts), 0);
    s.decodedLength = 0;
    uint8_t* const mtfList = alignedMtfList(s.mtfStorage);
    for (int k = 0; k < 256; ++k) mtfList[k] = static_cast<uint8_t>(k);
    s.groupIndex = 0;
    s.groupRemaining = kGroupSize - 1;
    s.activeTable = s.selectors[0];
    s.activeShortest = s.shortestLength[s.activeTable];
    s.activeMaxCode = s.maxCode[s.activeTable];
    s.activeOffset = s.codeOffset[s.activeTable];
    s.activeSymbols = s.sortedSymbols[s.activeTable];
    s.runTotal = -1;
    s.runWeight = 1;
}

namespace {

template <bool kSmall, bool kWideList, bool kRanks>
QvStatus decodeSymbolsInTurns(BlockDecoder& s, BitReader& reader) {
    for (;;) {
        bool handOver = false;
        const QvStatus status = atFirstBits(s.state) && WideBitReader::usable(reader)
                                    ? decodeSymbols<kSmall, true, kWideList, kRanks>(s, reader, handOver)
                                    : decodeSymbols<kSmall, false, kWideList, kRanks>(s, reader, handOver);
        if (!handOver) return status;
    }
}

}  // namespace

bool wideListUsable() {
#if defined(__x86_64__) && defined(__GNUC__)
    // The compiler's processor check also asks the system whether it saves
    // the 64-byte registers. Asked once; a program under valgrind, which
    // hides these instructions, gets the chunk loop.
    static const bool usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return usable;
#else
    return false;
#endif
}

QvStatus decodeSymbolData(BlockDecoder& s, BitReader& reader) {
    // Small mode has no ranks to store; fast mode stores them unless its
    // entries are lent for the walk only.
    if (wideListUsable()) {
        if (s.small) return decodeSymbolsInTurns<true, true, false>(s, reader);
        return s.entriesLent ? decodeSymbolsInTurns<false, true, false>(s, reader)
                             : decodeSymbolsInTurns<false, true, true>(s, reader);
    }
    if (s.small) return decodeSymbolsInTurns<true, false, false>(s, reader);
    return s.entriesLent ? decodeSymbolsInTurns<false, false, false>(s, reader)
                         : decodeSymbolsInTurns<false, false, true>(s, reader);
}

}  // namespace qvek2
