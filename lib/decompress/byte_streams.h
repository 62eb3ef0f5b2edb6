// What the decompressor reads from and writes to: a run of bytes at hand and
// a run of room, each with a count of what has moved through it. The stream
// calls make them from the caller's record for one call, a reader that reads
// ahead makes a source of what it holds, and the span check one of a copy of
// a candidate block. The decoding stages never learn which.
#ifndef QVEK2_DECOMPRESS_BYTE_STREAMS_H
#define QVEK2_DECOMPRESS_BYTE_STREAMS_H

#include <cstdint>

namespace qvek2 {

// Invariant kept by every reader: next advances by exactly the bytes taken,
// available drops and taken grows by the same amount.
struct ByteSource {
    const uint8_t* next = nullptr;
    uint32_t available = 0;
    uint64_t taken = 0;
};

// The same for output: space drops and produced grows by each byte written.
struct ByteSink {
    uint8_t* next = nullptr;
    uint32_t space = 0;
    uint64_t produced = 0;
};

}  // namespace qvek2

#endif
