// The compressor's private record and the entry points of its stages.
//
// One CompressState is allocated per stream by qvCompressInit and reused for
// every block; nothing below allocates. Memory map of the two work arrays
// (n = blockLength, B = 100000 x blockLevel):
//
//   workArray1: B 32-bit words
//     sortIndex   uint32[n]   rotation starts in sorted order (sorts; the
//                             induced sort's suffix array and the strings
//                             of names of its recursion on the way)
//     mtfSymbols  uint16[..]  written over sortIndex by move-to-front coding;
//                             symbol k sits in bytes 2k..2k+1, never ahead of
//                             the sortIndex entry still to be read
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
//                                on (at least 3/4 of the array), bucket
//                                tables of each level of its recursion
//     outputBytes uint8[..]      from byte 2n on, after sorting: the block's
//                                compressed bytes
//     lastColumn  uint8[n]       induced sort: the last n bytes of the array,
//                                the byte before each rotation in sorted
//                                order, read by move-to-front coding before
//                                any coded byte beyond the block header is
//                                written
//
// The block never holds more than B - 14 entries, so block + overshoot +
// rankCache (2n + 68 entries) always fit.
#ifndef QVEK2_COMPRESS_STATE_H
#define QVEK2_COMPRESS_STATE_H

#include <cstddef>
#include <cstdint>

#include "common/diagnostic_log.h"
#include "common/format.h"
#include "qvek2.h"

namespace qvek2 {

class CompressPipeline;

enum CompressMode : int32_t {
    MODE_IDLE = 1,
    MODE_RUNNING = 2,
    MODE_FLUSHING = 3,
    MODE_FINISHING = 4,
};

enum CompressPhase : int32_t {
    PHASE_EMITTING = 1,
    PHASE_COLLECTING = 2,
};

inline constexpr int kBucketCountEntries = 65537;
inline constexpr int kSortOvershoot = 34;

struct CompressState {
    QvStream* stream;
    CompressMode mode;
    CompressPhase phase;
    uint32_t inputToFlush;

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

    int32_t workFactor;

    uint32_t runByte;   // 256: no run pending
    int32_t runLength;  // 0..255
    int32_t blockLength;
    int32_t blockCapacity;

    int32_t outputLength;
    int32_t outputPosition;

    int32_t symbolsInUse;
    bool inUse[256];
    uint8_t symbolIndex[256];

    uint32_t bitBuffer;  // left-aligned: the next bit to leave is bit 31
    int32_t bitCount;

    uint32_t blockCRC;
    uint32_t combinedCRC;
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

    // Beyond the single-threaded record: the worker count the caller set
    // (1 unless qvCompressSetWorkers said otherwise).
    int32_t workerCount;
    // Where this record's verbosity lines go (see diagnostic_log.h).
    DiagnosticLog log;
    // Width of the bit writer's most recent write: with it the parallel
    // compressor knows how many of a block's bytes the serial writer would
    // already have drained at any point (see bit_writer.h).
    int32_t lastWriteBits;
    // Set in a worker's record: the byte counts of the verbosity-3 section
    // line depend on where the block starts within a byte, which only the
    // ordered writer knows, so the worker records bit counts instead.
    bool deferSectionSizes;
    uint64_t sectionBits[5];
    // With more than one worker: the pipeline the blocks go through (null
    // otherwise), whether a job's buffer taken from it is open, and whether
    // the pending FLUSH or FINISH has handed its last block on.
    CompressPipeline* pipeline;
    // Feeding workers: where the open job takes the block's entries, one
    // byte each (null while no job is open; `block` then stays unused).
    uint8_t* entryBytes;
    bool blockOpen;
    bool actionBlockClosed;
};

// ---- block framing (block_framing.cpp) ------------------------------------
// Finalises the CRCs, sorts, writes header, block and (if last) trailer into
// outputBytes. Expects outputLength == 0 and outputPosition == 0.
void emitBlock(CompressState& s, bool isLastBlock);

// The parallel compressor's pieces of the same framing. A worker codes a
// block on its own, from bit 0, after `gap` free bytes behind the entries;
// the ordered writer supplies the stream header and trailer and stitches the
// blocks' bits together.
struct DetachedBlockBits {
    uint64_t bitLength;            // bits of the coded block
    uint64_t bitsBeforeLastWrite;  // of those, written before the last write
};
// Finalises blockCRC (not combinedCRC), sorts and codes the block into
// outputBytes, padding its last byte with zeros.
[[nodiscard]] DetachedBlockBits emitDetachedBlock(CompressState& s, size_t gap);
// Shared by both framings (block_body.cpp): the block from its marker on,
// and where its coded bytes go in workArray2.
void writeBlockBody(CompressState& s);
[[nodiscard]] uint8_t* outputAfterBlock(CompressState& s, size_t gap);
void streamHeaderBytes(int32_t blockLevel, uint8_t (&bytes)[kStreamHeaderBytes]);
void streamTrailerBytes(uint32_t combinedCRC, uint8_t (&bytes)[kStreamTrailerBytes]);

// ---- sorting (sort_driver.cpp, main_sort.cpp, fallback_sort.cpp) -----------
// Sorts the rotations of block[0..blockLength) and sets primaryIndex. Either
// lastColumn is set, and move-to-front coding reads the last column from it
// (sortIndex and the block entries are then spent), or it is null, sortIndex
// holds the sorted rotation starts and every block entry holds its byte in
// its high 8 bits.
void sortRotations(CompressState& s);

// Linear-time sort by induction over the block's least rotation
// (induced_sort.cpp). Returns false, leaving the block's entries as they
// were, when two rotations are equal. Uses all of workArray2 (workWords
// 32-bit words) as scratch space beyond the block's packed bytes. Given
// lastColumn and primaryIndex, leaves the block's last column in the last n
// bytes of workArray2, points *lastColumn at it and sets *primaryIndex, and
// leaves sortIndex and the entries spent; otherwise leaves sortIndex and the
// entries as sortRotations promises.
[[nodiscard]] bool sortDistinctRotations(uint32_t* sortIndex, uint32_t* workArray2,
                                         int32_t workWords, int32_t n,
                                         const uint8_t** lastColumn = nullptr,
                                         int32_t* primaryIndex = nullptr);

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
void buildSymbolIndex(CompressState& s);
void moveToFrontCode(CompressState& s);

// ---- Huffman codes (huffman_code.cpp) --------------------------------------
void buildCodeLengths(uint8_t* lengths, const int32_t* frequencies, int32_t alphabetSize,
                      int32_t maxLength);
void assignCanonicalCodes(int32_t* codes, const uint8_t* lengths, int32_t minLength,
                          int32_t maxLength, int32_t alphabetSize);

// ---- table selection and emission (table_selection.cpp) --------------------
void writeCodedSymbols(CompressState& s);

}  // namespace qvek2

#endif
