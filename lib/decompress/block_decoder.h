// The decoder stage's record, its resumable states and the entry points of
// the decoding stages.
//
// A BlockDecoder reads from a ByteSource and delivers into a ByteSink; it
// knows no stream record and no engine. The stream calls keep one inside
// their record, whose allocation carries every table a block needs inline,
// so the only other allocations are the link arrays, obtained once when the
// level digit has been read; a reader that checks blocks apart from their
// stream keeps one for each thread it checks them on. Memory per block byte: fast mode 4 (one 32-bit link), small mode
// 2.5 (a 16-bit low link plus a 4-bit high nibble), so a level-9 stream
// costs 3.6 MB or 2.25 MB.
//
// Link array layouts (n = decodedLength, B = 100000 x blockLevel, n <= B):
//
//   fastLinks (4B bytes)
//                      3B bytes of 3-byte entries, then B bytes of the block
//                      itself: while decoding, byte i of that area = L[i];
//                      after set-up entry i = the backward link of i; once
//                      walked, the area holds the block in text order
//                      (fast_walk.h has the details); a record whose
//                      entries are lent for each walk (entriesLent) holds
//                      neither: the byte area is the walked buffer of the
//                      span being checked (span_check.h)
//   smallLinksLow[B]   while decoding: entry i = byte L[i]; after set-up:
//                      bits 0..15 of link(i)
//   smallLinksHigh[(B + 1) / 2]
//                      bits 16..19 of link(i): low nibble of byte i / 2 for
//                      even i, high nibble for odd i (positions < 2^20)
//
// Every index into these arrays is below n: decoding refuses to store at or
// beyond B, and the set-up builds a permutation of 0..n-1, so both walks stay
// inside the block whatever the stream said.
#ifndef QVEK2_DECOMPRESS_BLOCK_DECODER_H
#define QVEK2_DECOMPRESS_BLOCK_DECODER_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/allocation_hooks.h"
#include "common/format.h"
#include "decompress/byte_streams.h"
#include "decompress/mtf_list.h"
#include "decompress/run_expansion.h"
#include "qvek2.h"

namespace qvek2 {

enum DecoderState : int32_t {
    DECODER_IDLE = 1,
    DECODER_OUTPUT = 2,
    READ_SIGNATURE_1 = 10,
    READ_SIGNATURE_2 = 11,
    READ_SIGNATURE_3 = 12,
    READ_LEVEL = 13,
    READ_MARKER_1 = 14,
    READ_BLOCK_MARKER_2 = 15,
    READ_BLOCK_MARKER_3 = 16,
    READ_BLOCK_MARKER_4 = 17,
    READ_BLOCK_MARKER_5 = 18,
    READ_BLOCK_MARKER_6 = 19,
    READ_BLOCK_CRC_1 = 20,
    READ_BLOCK_CRC_2 = 21,
    READ_BLOCK_CRC_3 = 22,
    READ_BLOCK_CRC_4 = 23,
    READ_RANDOMISED = 24,
    READ_PRIMARY_INDEX_1 = 25,
    READ_PRIMARY_INDEX_2 = 26,
    READ_PRIMARY_INDEX_3 = 27,
    READ_RANGE_FLAG = 28,
    READ_BYTE_FLAG = 29,
    READ_TABLE_COUNT = 30,
    READ_SELECTOR_COUNT = 31,
    READ_SELECTOR_BIT = 32,
    READ_START_LENGTH = 33,
    READ_LENGTH_FLAG = 34,
    READ_LENGTH_STEP = 35,
    READ_FIRST_CODE = 36,
    READ_FIRST_CODE_BIT = 37,
    READ_RUN_CODE = 38,
    READ_RUN_CODE_BIT = 39,
    READ_NEXT_CODE = 40,
    READ_NEXT_CODE_BIT = 41,
    READ_END_MARKER_2 = 42,
    READ_END_MARKER_3 = 43,
    READ_END_MARKER_4 = 44,
    READ_END_MARKER_5 = 45,
    READ_END_MARKER_6 = 46,
    READ_COMBINED_CRC_1 = 47,
    READ_COMBINED_CRC_2 = 48,
    READ_COMBINED_CRC_3 = 49,
    READ_COMBINED_CRC_4 = 50,
};

inline constexpr int kRandomisationTableSize = 512;
// Codes up to this length are matched by one look-up per symbol; 2^10 entries
// cover most symbols of typical tables yet keep six tables' look-ups within
// 12 KB of the record, near the rows the longer codes still search.
inline constexpr int kCodeLookupBits = 10;

struct BlockDecoder {
    // Move-to-front list of the ranks, front first, at the first 64-byte
    // boundary inside (alignedMtfList() in mtf_list.h). First in the record,
    // near the fields the symbol loop reads.
    uint8_t mtfStorage[kMtfListStorage];

    DecoderState state;

    // Block output (pending run) and de-randomisation.
    uint8_t pendingByte;
    int32_t pendingCount;
    bool randomised;
    int32_t randomCountdown;
    int32_t randomIndex;

    // Bit reader: input bytes enter at the low end; bitCount bits unread.
    uint32_t bitBuffer;
    int32_t bitCount;

    int32_t blockLevel;
    bool small;
    int32_t blockNumber;
    int32_t verbosity;
    int32_t primaryIndex;

    // The inverse-transform walk.
    uint32_t walkPosition;
    int32_t walkByte;
    int32_t byteCounts[256];
    int32_t walkSteps;
    int32_t cumulativeCounts[257];
    int32_t runningCounts[257];

    uint32_t* fastLinks;
    // The block's byte area: inside fastLinks, after its entries, or apart
    // from them where entriesLent.
    uint8_t* fastBytes = nullptr;
    // Fast mode with no link arrays of its own: decoding stores the bytes
    // alone into a byte area it is given, and the entries, lent only for
    // the set-up and the walk, are built from them there (span_check.h).
    bool entriesLent = false;
    // The entries lent to this record last, asked for again: much of them
    // may still be in the cache of the core that walked them.
    uint8_t* lentBefore = nullptr;
    uint16_t* smallLinksLow;
    uint8_t* smallLinksHigh;

    uint32_t expectedBlockCRC;
    uint32_t expectedCombinedCRC;
    uint32_t computedBlockCRC;
    uint32_t computedCombinedCRC;

    // Symbol map.
    int32_t symbolsInUse;
    bool inUse[256];
    bool rangesInUse[16];
    uint8_t usedBytes[256];

    uint8_t selectors[kMaxSelectors];
    uint8_t selectorCodes[kMaxSelectors];
    uint8_t codeLengths[kMaxTables][kMaxAlphabetSize];
    int32_t maxCode[kMaxTables][kMaxAlphabetSize];
    int32_t codeOffset[kMaxTables][kMaxAlphabetSize];
    int32_t sortedSymbols[kMaxTables][kMaxAlphabetSize];
    int32_t shortestLength[kMaxTables];
    // Per table, indexed by the next kCodeLookupBits bits of the stream:
    // (symbol << 5) | length for a code those bits settle, 0 where only the
    // search over maxCode can (longer codes, or bits that end in a refusal).
    uint16_t codeLookup[kMaxTables][1 << kCodeLookupBits];
    // Per table, indexed the same way: the run digits those bits settle one
    // after the other from the first, up to the first code that is not a
    // digit or not settled. Bits 0..10 hold their run-length contribution
    // (digit i, 0 or 1, adds (digit + 1) << i), bits 11..14 the bits they
    // take; the contribution plus one lies in [2^m, 2^(m + 1)) for m digits,
    // so its bit width gives their number.
    uint16_t digitLookup[kMaxTables][1 << kCodeLookupBits];

    // Resume variables: everything a read may be suspended in the middle of.
    int32_t loopIndex;
    int32_t innerIndex;
    int32_t tableIndex;
    int32_t alphabetSize;
    int32_t tableCount;
    int32_t selectorCount;
    int32_t eobSymbol;
    int32_t groupIndex;
    int32_t groupRemaining;
    int32_t symbol;
    int32_t maxBlockLength;
    int32_t decodedLength;
    int32_t runTotal;
    int32_t runWeight;
    int32_t lengthValue;
    int32_t codeBits;
    int32_t codeValue;
    int32_t activeTable;
    int32_t activeShortest;
    const int32_t* activeMaxCode;
    const int32_t* activeOffset;
    const int32_t* activeSymbols;

    // Set by the output stage when a block's walk ends inside a run of four
    // equal bytes, where its count byte should be: the block is complete but
    // damaged, and the frame reports it even if the stored CRC happens to
    // match what was delivered.
    bool walkOverrun;
    // Fast mode walks a whole block into its byte area at the first output
    // call, then expands the runs from there as the caller's room allows.
    bool blockWalked;
    RunExpansion fastExpansion;

    // Where the link arrays come from. Last, so that the fields the hot
    // loops read keep the offsets they had when the record began with a
    // pointer: the stream calls' record puts exactly one before it.
    AllocationHooks hooks;
};

// Bit reader over a byte source, held in locals for the length of one call.
// Bytes are taken one at a time and only while fewer bits than a read needs
// are buffered, so at the end of a stream fewer than 8 bits are held and no
// byte of whatever follows has been taken. commit() must run before every
// return from the decoder.
struct BitReader {
    ByteSource& source;
    uint32_t buffer;
    int32_t count;
    const uint8_t* next;
    uint32_t available;

    BitReader(const BlockDecoder& d, ByteSource& in)
        : source(in), buffer(d.bitBuffer), count(d.bitCount), next(in.next),
          available(in.available) {}

    // What was taken is where next now stands: the reads keep no count of
    // their own.
    void commit(BlockDecoder& d) const {
        d.bitBuffer = buffer;
        d.bitCount = count;
        source.taken += static_cast<uint64_t>(next - source.next);
        source.next = next;
        source.available = available;
    }

    // Widest read is 20 bits; 19 pending bits plus one more byte stay below
    // the 32 the accumulator holds, so no buffered bit is ever shifted out.
    static_assert(kMaxCodeLength - 1 + 8 <= 32);

    // The next 20 bits, from the buffer and, where it holds fewer, from the
    // input without taking it; false when the input ends first. Lets a whole
    // code be matched at once while bytes are still taken only as the
    // matched code needs them.
    [[nodiscard]] bool window(uint32_t& bits) const {
        constexpr int32_t kWidth = kMaxCodeLength;
        constexpr uint32_t kMask = (1u << kWidth) - 1u;
        // While the input holds the three bytes a window can need at most,
        // one word serves whatever the buffer holds, without a branch on
        // count that the code lengths make unpredictable; bits of the
        // buffer above count were consumed and drop out at the mask.
        static_assert(32 + 24 <= 64);
        if (available >= 3) [[likely]] {
            const uint64_t wide = (static_cast<uint64_t>(buffer) << 24) |
                                  (static_cast<uint32_t>(next[0]) << 16) |
                                  (static_cast<uint32_t>(next[1]) << 8) | next[2];
            bits = static_cast<uint32_t>(wide >> (count + 24 - kWidth)) & kMask;
            return true;
        }
        if (count >= kWidth) {
            bits = (buffer >> (count - kWidth)) & kMask;
            return true;
        }
        const int32_t bytes = (kWidth - count + 7) / 8;
        if (available < static_cast<uint32_t>(bytes)) return false;
        uint64_t wide = buffer & ((1u << count) - 1u);
        for (int32_t j = 0; j < bytes; ++j) wide = (wide << 8) | next[j];
        bits = static_cast<uint32_t>(wide >> (count + 8 * bytes - kWidth)) & kMask;
        return true;
    }
    // Consumes width bits (1..20) that window() has shown to be there.
    void skip(int32_t width) {
        // With three bytes at hand, the bytes the width needs beyond the
        // buffer (none to three) are taken at once rather than in a loop
        // whose count the code lengths make unpredictable.
        if (available >= 3) [[likely]] {
            const int32_t need = std::max(0, (width - count + 7) >> 3);
            const uint64_t wide = (static_cast<uint64_t>(buffer) << 24) |
                                  (static_cast<uint32_t>(next[0]) << 16) |
                                  (static_cast<uint32_t>(next[1]) << 8) | next[2];
            buffer = static_cast<uint32_t>(wide >> (24 - 8 * need));
            next += need;
            available -= static_cast<uint32_t>(need);
            count += 8 * need - width;
            return;
        }
        while (count < width) {
            buffer = (buffer << 8) | *next;
            ++next;
            --available;
            count += 8;
        }
        count -= width;
    }

    // Reads width bits (1..20) into value; false when the input ran out, in
    // which case nothing is consumed beyond what was buffered.
    [[nodiscard]] bool read(int32_t width, uint32_t& value) {
        while (count < width) {
            if (available == 0) return false;
            buffer = (buffer << 8) | *next;
            ++next;
            --available;
            count += 8;
        }
        count -= width;
        value = (buffer >> count) & ((1u << width) - 1u);
        return true;
    }
};

// The symbol loop's reader while at least kWideMargin bytes are at hand: a
// 64-bit word refilled eight bytes at a time without a branch, where the
// BitReader spends a few byte loads and shifts on every code. It loads
// bytes it has not consumed yet, so it keeps no count of taken bytes of its
// own: handBack() works out from the bits consumed what the BitReader would
// hold after the same reads (it takes only the bytes a read needs, so its
// state follows from that count alone) and leaves the BitReader exactly so.
struct WideBitReader {
    // A refill loads eight bytes from where the word stands; twice that
    // keeps a call from taking the reader over for a code or two only to
    // hand it straight back.
    static constexpr uint32_t kWideMargin = 16;

    uint64_t word = 0;         // unconsumed bits, the next one at the top
    int32_t valid = 0;         // bits of word that belong to the stream
    const uint8_t* next;       // first byte not yet in word
    const uint8_t* const start;  // the BitReader's next when taken over
    const uint8_t* const limit;  // refills stay below it
    const uint32_t heldBits;     // the BitReader's count when taken over
    const uint32_t heldBuffer;

    // Takes over where r stands; an unused one (used false) is never read
    // and gives nothing back.
    WideBitReader(const BitReader& r, bool used)
        : next(r.next), start(r.next), limit(used ? r.next + r.available - 8 : r.next),
          heldBits(static_cast<uint32_t>(r.count)), heldBuffer(r.buffer) {
        if (used && heldBits > 0) word = static_cast<uint64_t>(r.buffer) << (64 - heldBits);
        valid = r.count;
    }

    [[nodiscard]] static bool usable(const BitReader& r) { return r.available >= kWideMargin; }
    // Room for another refill; handBack() once it is false.
    [[nodiscard]] bool roomy() const { return next <= limit; }

    // Leaves at least 56 bits in word. The bits below valid that the load
    // puts in are the stream's own, so loading them again ORs in the same.
    void refill() {
        uint64_t loaded;
        std::memcpy(&loaded, next, 8);
        if constexpr (std::endian::native == std::endian::little) loaded = byteSwap(loaded);
        word |= loaded >> valid;
        next += (63 - valid) >> 3;
        valid |= 56;
    }
    [[nodiscard]] uint32_t peek() const {
        return static_cast<uint32_t>(word >> (64 - kMaxCodeLength));
    }
    // width (1..20) bits that peek() showed.
    void skip(int32_t width) {
        word <<= width;
        valid -= width;
    }

    void handBack(BitReader& r) const {
        const uint64_t consumed =
            heldBits + 8 * static_cast<uint64_t>(next - start) - static_cast<uint64_t>(valid);
        if (consumed <= heldBits) {
            r.count = static_cast<int32_t>(heldBits - consumed);
            return;
        }
        const auto taken = static_cast<uint32_t>((consumed - heldBits + 7) >> 3);
        uint32_t buffer = heldBuffer;
        for (uint32_t j = taken > 4 ? taken - 4 : 0; j < taken; ++j) buffer = (buffer << 8) | start[j];
        r.buffer = buffer;
        r.count = static_cast<int32_t>(8 * static_cast<uint64_t>(taken) + heldBits - consumed);
        r.next = start + taken;
        r.available -= taken;
    }

    [[nodiscard]] static uint64_t byteSwap(uint64_t x) {
        x = ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
        x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
        return (x << 32) | (x >> 32);
    }
};

// Decoder states 10..50: reads the stream up to a decoded and set-up block
// (OK with DECODER_OUTPUT), the end of the stream header (OK with
// READ_MARKER_1: the first block boundary, where a caller may stop), the end
// of the stream (STREAM_END with DECODER_IDLE), the end of the input (OK,
// suspended) or a failure.
[[nodiscard]] QvStatus runDecoder(BlockDecoder& d, ByteSource& in);
// The link arrays for blockLevel and the small flag (none in fast mode with
// entriesLent), through d.hooks; MEM_ERROR when they cannot be had.
[[nodiscard]] QvStatus allocateLinks(BlockDecoder& d);
// Gives the link arrays back; the decoder holds none afterwards.
void releaseLinks(BlockDecoder& d);
void buildUsedBytes(BlockDecoder& d);

// Symbol decoding and block set-up, states 36..41.
void buildDecodeTables(int32_t* maxCodeRow, int32_t* codeOffsetRow, int32_t* sortedSymbolsRow,
                       const uint8_t* codeLengthsRow, int32_t shortest, int32_t longest,
                       int32_t alphabetSize);
// Fills a table's lookupRow from its finished decoding rows.
void buildCodeLookup(uint16_t* lookupRow, const int32_t* maxCodeRow, const int32_t* codeOffsetRow,
                     const int32_t* sortedSymbolsRow, int32_t shortest, int32_t alphabetSize);
// Fills a table's digitLookup from its finished codeLookup.
void buildDigitLookup(uint16_t* digitRow, const uint16_t* lookupRow);
// Prepares the move-to-front list, the counts and the first group.
void startSymbolData(BlockDecoder& s);
[[nodiscard]] QvStatus decodeSymbolData(BlockDecoder& s, BitReader& reader);
[[nodiscard]] int32_t byteAtSortedPosition(uint32_t position, const int32_t* cumulativeCounts);

// Block output: deliver while the sink's room lasts.
void outputFast(BlockDecoder& d, ByteSink& out);
void outputSmall(BlockDecoder& d, ByteSink& out);
// For a block checked apart from its stream: the block's n bytes in order,
// still run-length coded (runs of four equal bytes and a count), the first
// one being the walkByte that the set-up took. Nothing is delivered.
void walkBlock(BlockDecoder& s, uint8_t* out);

extern const std::array<uint32_t, kRandomisationTableSize> randomisationTable;

// One de-randomisation step applied to a byte the walk has just yielded.
[[nodiscard]] inline int32_t derandomise(int32_t byte, int32_t& countdown, int32_t& index) {
    if (countdown == 0) {
        countdown = static_cast<int32_t>(randomisationTable[index]);
        index = (index + 1) & (kRandomisationTableSize - 1);
    }
    --countdown;
    return countdown == 1 ? byte ^ 1 : byte;
}

// The 20-bit small-mode link of position x.
[[nodiscard]] inline uint32_t smallLink(const uint16_t* low, const uint8_t* high, uint32_t x) {
    uint32_t nibble = (high[x >> 1] >> ((x & 1u) << 2)) & 0xFu;
    return low[x] | (nibble << 16);
}

inline void setSmallLink(uint16_t* low, uint8_t* high, uint32_t x, uint32_t link) {
    low[x] = static_cast<uint16_t>(link & 0xFFFFu);
    uint32_t shift = (x & 1u) << 2;
    uint32_t kept = high[x >> 1] & ~(0xFu << shift);
    high[x >> 1] = static_cast<uint8_t>(kept | (((link >> 16) & 0xFu) << shift));
}

}  // namespace qvek2

#endif
