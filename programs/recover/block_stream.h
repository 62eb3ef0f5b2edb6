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

namespace qvek2::recover {

// The most compressed bytes a block can take, with room to spare: at level 9
// a block holds under 900000 entries, its symbols are at most one per entry
// plus the end-of-block code, each of at most 20 bits (18,000,020 bits), and
// its header, selectors (at most 32767 of at most 6 bits) and six code-length
// tables (each at most 5 + 258 x 39 bits when its steps go straight to each
// length) add under 270,000 bits. 2.5 MB is above the 2.29 MB these give. A
// stretch between markers longer than this is not one block of any writer
// that spells its code lengths out directly, as ours does.
inline constexpr uint64_t MAX_BLOCK_BYTES = 2'500'000;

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
