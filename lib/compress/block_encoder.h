// The record that codes one block at a time, and the entry points of the
// stages that take it: run-length entries in, sorted, move-to-front coded,
// Huffman coded and written as bits out.
//
// It knows nothing of streams or of who drives it: its owner either frames
// its blocks straight into a stream or has each coded on its own from bit 0
// and joins them later. Each is allocated once and reused for every block;
// nothing below allocates. Memory map of the two
// work arrays (n = blockLength, B = 100000 x blockLevel):
//
//   workArray1: B 32-bit words
//     sortIndex   uint32[n]   rotation starts in sorted order (sorts; the
//                             induced sort's suffix array and the strings
//                             of names of its recursion on the way)
//     mtfSymbols  uint16[..]  written over sortIndex by move-to-front coding;
//                             symbol k sits in bytes 2k..2k+1, never ahead of
//                             the sortIndex entry still to be read
//     lastColumn  uint8[n]    induced sort: from byte 3n + 4 on, over the
//                             suffix array's top quarter, the byte before
//                             each rotation in sorted order, which
//                             move-to-front coding reads ahead of its stores
//     block       uint16[n]   a worker's 16-bit entries until the sort (the
//                             induced sort reads the entry bytes; the other
//                             sorts take a copy in workArray2)
//
//   workArray2: B + 34 32-bit words = 2 x (B + 34) 16-bit entries
//     block       uint16[n]      one value per entry (low 8 bits on entry to
//                                the sort, high 8 bits after it)
//     overshoot   uint16[34]     main sort: copies of the first 34 keys
//     rankCache   uint16[n + 34] main sort: ranks within finished big buckets
//     classOf     uint32[n]      fallback sort: overwrites everything above
//                                and rebuilds block when done
//     text        uint8[n]       induced sort: the block packed one byte per
//                                entry from byte 0, turned to its least
//                                rotation (staged at byte 2n on the way)
//     scratch     int32[..]      induced sort: every word from (n + 3) / 4
//                                on (at least 3/4 of the array), the LMS
//                                list and bucket tables of each level of its
//                                recursion
//     outputBytes uint8[..]      from byte 2n on, after sorting: the block's
//                                compressed bytes
//
//   A worker's workArray2 (the job's) holds the feeder's entry bytes from
//   byte 2B on instead; the induced sort turns them in place there and keeps
//   its scratch in the words below them, so a block touches only the part of
//   the array its sort needs, and the scratch's whole pages go back to the
//   system once the block is sorted (sortRotations), so that a pooled array
//   waiting with coded bytes, or for a block, holds none.
//
// The block never holds more than B - 14 entries, so block + overshoot +
// rankCache (2n + 68 entries) always fit.
#ifndef QVEK2_COMPRESS_BLOCK_ENCODER_H
#define QVEK2_COMPRESS_BLOCK_ENCODER_H

#include <cstddef>
#include <cstdint>

#include "common/diagnostic_log.h"
#include "common/format.h"

namespace qvek2 {

inline constexpr int kBucketCountEntries = 65537;
inline constexpr int kSortOvershoot = 34;

// The sizes of the three arrays an encoder works in, as allocated.
[[nodiscard]] constexpr uint32_t workArray1Bytes(int32_t blockLevel) {
    return 4u * static_cast<uint32_t>(kBlockUnit) * static_cast<uint32_t>(blockLevel);
}
[[nodiscard]] constexpr uint32_t workArray2Bytes(int32_t blockLevel) {
    return workArray1Bytes(blockLevel) + 4u * kSortOvershoot;
}
inline constexpr uint32_t kBucketCountBytes = 4u * kBucketCountEntries;

// What a stream fixes for every block it codes.
struct CodingSettings {
    int32_t blockLevel;
    int32_t verbosity;
    int32_t workFactor;  // 1..250 (0 already turned into the default)
};

// Where the four sections after the block header begin and end, each as
// bitsBeforeLastWrite (bit_writer.h) at the moment one is done: the bits
// written before the writer's most recent write, counted from outputBytes,
// so including any bits the block carried in. At verbosity 3 a section's
// byte count is what the lazy writer drained while writing it, and that
// depends on the bit the block starts at: whoever knows that bit turns these
// into bytes (printSectionSizes). Entry 0 is where the symbol map starts,
// entry 4 where the coded symbols end. Recorded for every block: five
// subtractions, cheaper than asking whether anyone will print them.
struct SectionBits {
    uint64_t at[5];
};

struct BlockEncoder {
    uint32_t* workArray1;
    uint32_t* workArray2;
    uint32_t* bucketCounts;

    int32_t primaryIndex;

    // Views on the work arrays (see the memory map above).
    uint32_t* sortIndex;
    uint16_t* block;
    uint16_t* mtfSymbols;
    uint8_t* outputBytes;
    // The byte before each rotation, in sorted order, where the sort left it
    // (the induced sort does); nullptr: move-to-front reads it from block.
    const uint8_t* lastColumn;
    // Null, or the block's entries one byte each inside workArray2, where a
    // worker took them; every byte of workArray2 below them is free, and
    // block is then a 16-bit copy in workArray1 (see sortRotations).
    uint8_t* entryBytes;

    int32_t workFactor;
    int32_t blockLength;
    int32_t outputLength;

    int32_t symbolsInUse;
    bool inUse[256];
    uint8_t symbolIndex[256];

    // The bit writer (bit_writer.h). bitBuffer is left-aligned: the next bit
    // to leave is bit 31. lastWriteBits is the width of the most recent
    // write, which fixes how many bytes a writer that started at any other
    // bit within a byte would have drained by now.
    uint32_t bitBuffer;
    int32_t bitCount;
    int32_t lastWriteBits;

    uint32_t blockCRC;
    int32_t verbosity;
    int32_t blockNumber;
    int32_t blockLevel;

    int32_t mtfCount;
    int32_t mtfFrequencies[kMaxAlphabetSize];

    uint8_t selectors[kMaxSelectors];
    uint8_t selectorCodes[kMaxSelectors];
    uint8_t codeLengths[kMaxTables][kMaxAlphabetSize];
    int32_t codes[kMaxTables][kMaxAlphabetSize];
    int32_t tableFrequencies[kMaxTables][kMaxAlphabetSize];

    // Where this encoder's verbosity lines go (see diagnostic_log.h).
    DiagnosticLog log;
    // Of the block most recently coded.
    SectionBits sectionBits;
};

// Sets the settings and the views that stay fixed over the encoder's life;
// workArray1 and bucketCounts must be in place, workArray2 may follow later
// and may change between blocks, as long as each is workArray2Bytes long.
void prepareEncoder(BlockEncoder& e, const CodingSettings& settings);

// ---- block coding (block_body.cpp) ------------------------------------------
// A block coded on its own, from bit 0, after `gap` free bytes behind the
// entries, for owners that join blocks into a stream elsewhere: the result
// depends on the block's entries and settings alone.
struct DetachedBlockBits {
    uint64_t bitLength;            // bits of the coded block
    uint64_t bitsBeforeLastWrite;  // of those, written before the last write
};
// Finalises blockCRC, sorts and codes the block into outputBytes, padding its
// last byte with zeros.
[[nodiscard]] DetachedBlockBits emitDetachedBlock(BlockEncoder& e, size_t gap);
// Shared by every framing: the block from its marker on, and where its coded
// bytes go in workArray2.
void writeBlockBody(BlockEncoder& e);
[[nodiscard]] uint8_t* outputAfterBlock(BlockEncoder& e, size_t gap);
void streamHeaderBytes(int32_t blockLevel, uint8_t (&bytes)[kStreamHeaderBytes]);
void streamTrailerBytes(uint32_t combinedCRC, uint8_t (&bytes)[kStreamTrailerBytes]);
// The verbosity-3 section line of a block whose first bit sat at bit
// `startBit` (0..7) of a byte, the same bytes whichever engine prints it.
void printSectionSizes(DiagnosticLog& log, const SectionBits& bits, uint32_t startBit);

// ---- sorting (sort_driver.cpp, main_sort.cpp, fallback_sort.cpp) -----------
// Sorts the rotations of block[0..blockLength) and sets primaryIndex. Either
// lastColumn is set, and move-to-front coding reads the last column from it
// (sortIndex and the block entries are then spent), or it is null, sortIndex
// holds the sorted rotation starts and every block entry holds its byte in
// its high 8 bits.
void sortRotations(BlockEncoder& e);

// Linear-time sort by induction over the block's least rotation
// (induced_sort.cpp). Returns false, leaving the block's entries as they
// were, when two rotations are equal. Uses all of workArray2 (workWords
// 32-bit words) as scratch space beyond the block's packed bytes. Given
// lastColumn and primaryIndex, leaves the block's last column in sortIndex's
// own bytes, from byte 3n + 4 on (sortIndex must have more than n words),
// points *lastColumn at it and sets *primaryIndex, and leaves sortIndex and
// the entries spent; otherwise leaves sortIndex and the entries as
// sortRotations promises.
[[nodiscard]] bool sortDistinctRotations(uint32_t* sortIndex, uint32_t* workArray2,
                                         int32_t workWords, int32_t n,
                                         const uint8_t** lastColumn = nullptr,
                                         int32_t* primaryIndex = nullptr);
// The same sort over the block given one byte per entry, bytes[0..n), which
// it turns in place: bytes[-1] must be writable and the eight bytes after
// bytes[n - 1] readable. Its scratch is scratch[0..scratchWords), at least
// n / 2 + 1 words apart from the bytes; it always leaves the last column as
// above and sets *primaryIndex. Declined blocks keep their bytes.
[[nodiscard]] bool sortDistinctRotationBytes(uint32_t* sortIndex, uint8_t* bytes, int32_t n,
                                             uint32_t* scratch, int32_t scratchWords,
                                             const uint8_t** lastColumn, int32_t* primaryIndex);

// Main sort for blocks of at least 10000 entries. On return either sortIndex
// is sorted or workBudget < 0 (sortIndex is garbage, bytes still in the high
// 8 bits of block).
void sortByBuckets(uint32_t* sortIndex, uint16_t* block, uint16_t* rankCache,
                   uint32_t* bucketCounts, int32_t blockLength, int32_t verbosity,
                   DiagnosticLog& log, int32_t& workBudget);

// Fallback prefix-doubling sort. Reads the bytes from the high 8 bits of the
// block entries (workArray2 viewed as uint16); rebuilds them as byte x 256.
void prefixDoublingSort(uint32_t* sortIndex, uint32_t* workArray2, uint32_t* bucketCounts,
                        int32_t n, int32_t verbosity, DiagnosticLog& log);

// ---- move-to-front (move_to_front.cpp) -------------------------------------
void buildSymbolIndex(BlockEncoder& e);
void moveToFrontCode(BlockEncoder& e);

// ---- Huffman codes (huffman_code.cpp) --------------------------------------
void buildCodeLengths(uint8_t* lengths, const int32_t* frequencies, int32_t alphabetSize,
                      int32_t maxLength);
void assignCanonicalCodes(int32_t* codes, const uint8_t* lengths, int32_t minLength,
                          int32_t maxLength, int32_t alphabetSize);

// ---- table selection and emission (table_selection.cpp) --------------------
// Everything after the block header; records where each section ends in
// sectionBits.
void writeCodedSymbols(BlockEncoder& e);

}  // namespace qvek2

#endif
