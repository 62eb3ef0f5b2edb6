// The run-length stage: the caller's bytes become a block's entries. A run of
// four to 255 equal bytes becomes four entries of the byte and one of the
// count of further copies; everything else stands for itself. So every entry
// value fits a byte, and one byte taken may add up to five entries.
//
// The stage decides where blocks end: it takes bytes while the block holds
// fewer entries than its capacity, and keeps the last run open, since the
// next byte may lengthen it. A run still open when a block is full moves on
// whole into the next block; a block cut by the caller closes it first.
//
// Two ways to take the bytes, one loop: straight into the encoder's 16-bit
// block, with the in-use marks and the block CRC kept as they go; or one
// byte each into a plain buffer with nothing else kept, for callers that
// code the block elsewhere and need this loop as cheap as it can be.
// takeEntries, run where the block is coded, derives the rest from the
// entries alone.
#ifndef QVEK2_COMPRESS_RUN_LENGTH_H
#define QVEK2_COMPRESS_RUN_LENGTH_H

#include <cstddef>
#include <cstdint>

#include "compress/block_encoder.h"

namespace qvek2 {

inline constexpr uint32_t kNoRun = 256;

// The run taken but not yet written as entries.
struct PendingRun {
    uint32_t byte = kNoRun;  // kNoRun: nothing pending
    int32_t length = 0;      // 0..255
    [[nodiscard]] bool empty() const { return byte >= kNoRun || length <= 0; }
};

// Why a block ends, which decides where the pending run goes.
enum class BlockEnd : int32_t {
    FULL,    // the run moves on into the next block
    CUT,     // by a FLUSH: the run is closed into this block
    LAST,    // by a FINISH: the same, and the stream ends with it
};

// Serially: takes from input[0..available) into e.block while it holds
// fewer than `capacity` entries, marking e.inUse and folding the bytes that
// are settled into e.blockCRC. Returns the bytes taken.
[[nodiscard]] size_t takeIntoBlock(BlockEncoder& e, PendingRun& run, int32_t capacity,
                                   const uint8_t* input, size_t available);
// Closes the pending run into the block, CRC and in-use marks included.
void closeRunIntoBlock(BlockEncoder& e, PendingRun& run);

// A block's entries one byte each, nothing else kept. The buffer has room for
// the block's capacity and sixteen more, which the loop may write beyond
// the entries.
struct EntryBytes {
    uint8_t* bytes;  // null while no block is open
    int32_t length;
};
[[nodiscard]] size_t takeIntoEntryBytes(EntryBytes& entries, PendingRun& run, int32_t capacity,
                                        const uint8_t* input, size_t available);
void closeRunIntoEntryBytes(EntryBytes& entries, PendingRun& run);

// The rest of the entry-byte way, where the block is coded: e.block, e.inUse and e.blockCRC of the e.blockLength
// entries given one byte each, as takeIntoBlock would have left them.
void takeEntries(BlockEncoder& e, const uint8_t* entries);

}  // namespace qvek2

#endif
