// A block cut out of a damaged file, wrapped as a complete stream of its own
// so that the ordinary decompressor reads it: the signature and a level
// digit, the block's bits moved to start right after them, the end marker and
// the stream CRC a one-block stream carries (its block's CRC), padded to a
// byte.
#ifndef QVEK2_RECOVER_BLOCK_STREAM_H
#define QVEK2_RECOVER_BLOCK_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/format.h"

namespace qvek2::recover {

// Where a stretch with no marker after it is cut: above the most bytes a
// coded block of any level can take (2.29 MB), with room to spare, and a
// round figure because the report names it. A longer stretch is not one
// block of any writer that spells its code lengths out directly, as ours does.
inline constexpr uint64_t MAX_BLOCK_BYTES = 2'500'000;
static_assert(MAX_BLOCK_BYTES >= maxCodedBlockBytes(kMaxLevel));

// The bytes a block's bits [firstBit, endBit) of the file need, counted from
// the byte that holds firstBit: what the caller reads into `source`.
inline uint64_t sourceBytesFor(uint64_t firstBit, uint64_t endBit) {
    return (endBit + 7) / 8 - firstBit / 8;
}

// Writes into `stream` the one-block stream of the bits [firstBit, endBit);
// `source` holds the file's bytes from byte firstBit / 8 on, at least
// sourceBytesFor(firstBit, endBit) of them. The block's stored CRC is its
// bits 48 to 79; a block shorter than that gets what is there, zero-filled.
void buildBlockStream(std::vector<uint8_t>& stream, const uint8_t* source, uint64_t firstBit,
                      uint64_t endBit, int level);

// The stored block CRC: bits 48 to 79 after the block's first bit (0 where
// the block is shorter).
uint32_t storedBlockCRC(const uint8_t* source, uint64_t firstBit, uint64_t endBit);

}  // namespace qvek2::recover

#endif
