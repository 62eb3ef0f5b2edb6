// Fast mode's inverse transform. The link area of 4 bytes per block byte is
// split in two: 3-byte entries, one per sorted position, and 1 byte per
// position for the block itself. While the block is decoded and set up that
// byte area holds the decoded string (the last column of the sorted
// rotations); the set-up turns it into backward links (each sorted position
// to the position of the rotation that starts one byte earlier), and the
// walk then writes the block's bytes in text order over that same area or
// into a buffer of the caller's.
//
// Entry layout (little-endian 24 bits at 3 x position):
//   after set-up   bits 0..19 = backward link, bits 20..23 zero
//   while walking  bit 23 set once the position has been visited, bits
//                  13..22 = segment number, bits 0..12 = step within it
// Positions and links are below 900000 < 2^20.
#ifndef QVEK2_DECOMPRESS_FAST_WALK_H
#define QVEK2_DECOMPRESS_FAST_WALK_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "decompress/block_decoder.h"

namespace qvek2 {

inline constexpr uint32_t kFastEntryBytes = 3;

[[nodiscard]] inline uint8_t* fastEntries(const BlockDecoder& s) {
    return reinterpret_cast<uint8_t*>(s.fastLinks);
}
// The block's byte area: after the entries of a whole-level block, or apart
// from them where the entries are lent.
[[nodiscard]] inline uint8_t* fastBlockBytes(const BlockDecoder& s) { return s.fastBytes; }
// An entry array apart from its byte area: the entries of a whole-level
// block and the byte that loadEntry reads past the last one.
[[nodiscard]] constexpr uint32_t lentEntryBytes(int32_t blockLevel) {
    return kFastEntryBytes * static_cast<uint32_t>(kBlockUnit) * static_cast<uint32_t>(blockLevel) + 1u;
}

// Reads four bytes, the last one belonging to the next entry or, for the
// last entry of a full block, to the byte area that follows (or the byte
// that a lent array has for it): always inside the allocation, and one load
// on the walk's chain instead of three.
[[nodiscard]] inline uint32_t loadEntry(const uint8_t* entries, uint32_t x) {
    const uint8_t* e = entries + kFastEntryBytes * x;
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, e, 4);
        return word & 0xFFFFFFu;
    } else {
        return e[0] | (static_cast<uint32_t>(e[1]) << 8) | (static_cast<uint32_t>(e[2]) << 16);
    }
}

// Writes exactly the entry's three bytes: the byte after them may still be
// a byte of the decoded string that a fallback needs.
inline void storeEntry(uint8_t* entries, uint32_t x, uint32_t value) {
    uint8_t* e = entries + kFastEntryBytes * x;
    e[0] = static_cast<uint8_t>(value);
    e[1] = static_cast<uint8_t>(value >> 8);
    e[2] = static_cast<uint8_t>(value >> 16);
}

// Entry i holds the rank of byte i among the equal bytes before it, as the
// decoder stores them; adding the count of smaller bytes makes it the link.
void finishFastLinks(uint8_t* entries, const uint8_t* bytes, uint32_t n,
                     const int32_t* cumulativeCounts);
// The backward links from the decoded string (bytes[0..n-1]) and the
// cumulative counts; bytes is left as it is.
void buildFastLinks(uint8_t* entries, const uint8_t* bytes, uint32_t n,
                    const int32_t* cumulativeCounts);

// The block's n bytes in text order into out, not yet de-randomised, with the
// links left spent. out may be the block's byte area.
void walkFastBlock(const BlockDecoder& s, uint8_t* out);

}  // namespace qvek2

#endif
