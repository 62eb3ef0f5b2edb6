// Decoding a run of consecutive blocks, each from its own bytes alone: the
// work behind range reads through an index and behind reading blocks from a
// window of a file that the caller holds only in part.
#ifndef QVEK2_INDEX_BLOCK_READING_H
#define QVEK2_INDEX_BLOCK_READING_H

#include <cstdint>

#include "common/allocation_hooks.h"
#include "qvek2.h"

namespace qvek2 {

// The file's bytes from byte `offset` on: bytes[0..length).
struct FileWindow {
    const uint8_t* bytes;
    uint64_t length;
    uint64_t offset;
};

// Decodes every block of entries[0..count); their uncompressed lengths laid
// end to end from position 0 make the span they describe, and the bytes
// [skip, skip + take) of that span go to out[0..take), which the blocks
// hold (the sum of the lengths is at least skip + take). Each block is
// decoded from the bytes that hold its bits and no others, and must be what
// its entry says: its bit length, CRC and uncompressed length (else
// DATA_ERROR). The caller has checked that every entry's bytes lie inside
// the window and that its level is 1..9. OK, MEM_ERROR, DATA_ERROR; out may
// be partly written on failure.
[[nodiscard]] QvStatus decodeBlockRun(const AllocationHooks& hooks, const QvIndexEntry* entries,
                                      uint64_t count, const FileWindow& window, uint64_t skip,
                                      uint64_t take, uint8_t* out, int32_t workers);

}  // namespace qvek2

#endif
