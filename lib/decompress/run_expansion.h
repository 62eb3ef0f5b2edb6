// The last stage of a block kept apart from the walk: the block's bytes in
// walk order are still run-length coded (four equal bytes, then a count of
// further copies), and expanding them is what makes a 900 kB block up to
// about 45 MB. A block checked apart from its stream is walked into a
// buffer and summarised here; whoever then delivers it in stream order, the
// one serial part of decompression, expands it into the caller's output in
// pieces of whatever room there is.
#ifndef QVEK2_DECOMPRESS_RUN_EXPANSION_H
#define QVEK2_DECOMPRESS_RUN_EXPANSION_H

#include <cstddef>
#include <cstdint>

namespace qvek2 {

struct RunSummary {
    uint32_t crc;        // final (complemented) CRC of the expanded bytes
    uint64_t length;     // expanded bytes
    bool endsInsideRun;  // the last byte is the fourth of a run: no count
};

// 64-bit words of count marks for a block of `count` bytes.
[[nodiscard]] constexpr size_t countMarkWords(int32_t count) {
    return static_cast<size_t>(count) / 64 + 1;
}

// The block's expanded CRC and length, without storing the bytes. Where
// countMarks is not null (countMarkWords(count) words), sets bit i where
// bytes[i] is a count, so that an expansion can copy everything between
// counts in one piece.
[[nodiscard]] RunSummary summariseRuns(const uint8_t* bytes, int32_t count,
                                       uint64_t* countMarks = nullptr);

// Where an expansion stands between calls.
struct RunExpansion {
    int32_t position = 0;   // next byte of the coded block
    int32_t previous = -1;  // last byte read, -1 after a count
    int32_t same = 0;       // how many equal bytes end at previous
    uint32_t pendingCopies = 0;  // copies of previous still to write
};

// Writes expanded bytes to out (room of them at most) and returns how many,
// finding the runs as it goes (the serial decoder, which has no room for
// marks). Done when position == count and pendingCopies == 0; a block whose
// last four bytes are equal then ends with same == 4 and no copies.
[[nodiscard]] uint32_t expandRuns(RunExpansion& e, const uint8_t* bytes, int32_t count,
                                  uint8_t* out, uint32_t room);

// The same from a block whose counts summariseRuns marked, for a writer that
// delivers blocks checked apart from their stream, where this is the one
// serial part: the bytes between counts go out with one copy each. Expects a block whose summary
// does not end inside a run.
struct MarkedRunExpansion {
    int32_t position = 0;        // next byte of the coded block
    uint32_t pendingCopies = 0;  // copies of runByte still to write
    uint8_t runByte = 0;
};
[[nodiscard]] uint32_t expandMarkedRuns(MarkedRunExpansion& e, const uint8_t* bytes, int32_t count,
                                        const uint64_t* countMarks, uint8_t* out, uint32_t room);

}  // namespace qvek2

#endif
