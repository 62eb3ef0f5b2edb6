// Finding blocks without decoding them: the block marker and the end-of-stream
// marker are 48-bit patterns that may start at any bit, so a reader that wants
// to cut a stream into blocks (to decode them in parallel, or to rescue the
// intact ones from a damaged file) scans for them at every bit offset.
//
// Library-internal: the library's readers use it, and the recovery tool
// links it from the static library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format.h"

namespace qvek2 {


enum class MarkerKind : uint8_t { BLOCK = 0, END = 1 };

struct MarkerHit {
    uint64_t bitOffset;
    MarkerKind kind;
};

// Examines every start bit b with nextBit <= b and b + 48 <= 8 * length, in
// increasing order, and stores a hit for each marker found, stopping early once
// `capacity` hits are stored. On return nextBit is the first start bit not yet
// examined (so a caller that appends data and calls again with the same nextBit
// continues seamlessly and never sees a hit twice). Returns the hit count.
// bitOffset is relative to data[0]. Never reads outside data[0..length).
//
// Bits are taken most significant first within each byte, as the stream
// stores them. A marker found is only a candidate: coded data can hold the
// same 48 bits by chance, and only decoding from it tells which it is.
// Thread safety: none needed; the call keeps no state outside its arguments.
size_t scanForMarkers(const uint8_t* data, size_t length, uint64_t& nextBit, MarkerHit* hits,
                      size_t capacity);

}  // namespace qvek2
