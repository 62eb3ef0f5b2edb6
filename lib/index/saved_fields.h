// The numbers of the two saved forms (the saved index and the saved piece):
// little-endian fields of 1 to 8 bytes, written and read a byte at a time so
// that neither form depends on the host's byte order or alignment, and the
// format's block CRC over bytes, which closes each saved form and takes the
// fingerprints of the buffer it belongs to.
#ifndef QVEK2_INDEX_SAVED_FIELDS_H
#define QVEK2_INDEX_SAVED_FIELDS_H

#include <cstddef>
#include <cstdint>

#include "common/crc32.h"

namespace qvek2 {

// Writes the low `width` bytes of value at `at` and moves past them.
inline void putField(uint8_t*& at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) *at++ = static_cast<uint8_t>(value >> (8 * i));
}

// The field of `width` bytes at `at`; the caller has checked they are there.
[[nodiscard]] inline uint64_t fieldAt(const uint8_t* at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

// The field at `at`, moving past it: for fields read in the order they lie.
[[nodiscard]] inline uint64_t takeField(const uint8_t*& at, int width) {
    const uint64_t value = fieldAt(at, width);
    at += width;
    return value;
}

[[nodiscard]] inline uint32_t crcOfBytes(const uint8_t* bytes, uint64_t count) {
    return ~crcUpdateBytes(kCrcStart, bytes, static_cast<size_t>(count));
}

}  // namespace qvek2

#endif  // QVEK2_INDEX_SAVED_FIELDS_H
