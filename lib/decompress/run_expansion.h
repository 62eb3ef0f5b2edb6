// The last stage of a block kept apart from the walk: the block's bytes in
// walk order are still run-length coded (four equal bytes, then a count of
// further copies), and expanding them is what makes a 900 kB block up to
// about 45 MB. The parallel decompressor's workers walk a block into a
// buffer and check it here; the ordered writer expands it into the caller's
// output in pieces of whatever room there is.
#ifndef QVEK2_DECOMPRESS_RUN_EXPANSION_H
#define QVEK2_DECOMPRESS_RUN_EXPANSION_H

#include <cstdint>

namespace qvek2 {

struct RunSummary {
    uint32_t crc;        // final (complemented) CRC of the expanded bytes
    uint64_t length;     // expanded bytes
    bool endsInsideRun;  // the last byte is the fourth of a run: no count
};

// The block's expanded CRC and length without storing them.
[[nodiscard]] RunSummary summariseRuns(const uint8_t* bytes, int32_t count);

// Where an expansion stands between calls.
struct RunExpansion {
    int32_t position = 0;   // next byte of the coded block
    int32_t previous = -1;  // last byte read, -1 after a count
    int32_t same = 0;       // how many equal bytes end at previous
    uint32_t pendingCopies = 0;  // copies of previous still to write
};

// Writes expanded bytes to out (room of them at most) and returns how many.
// Done when position == count and pendingCopies == 0. Expects a block whose
// summary does not end inside a run.
[[nodiscard]] uint32_t expandRuns(RunExpansion& e, const uint8_t* bytes, int32_t count,
                                  uint8_t* out, uint32_t room);

}  // namespace qvek2

#endif
