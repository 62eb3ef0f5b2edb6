// A BlockEncoder set up by hand for the tests and benchmarks that drive the
// compression stages one at a time: work arrays of the sizes the
// compressor allocates for a level, and a block loaded as the run-length
// stage leaves it (one byte per entry, in the low 8 bits, with its in-use
// marks), without the run-length coding itself.
#ifndef QVEK2_TEST_ENCODER_ARRAYS_H
#define QVEK2_TEST_ENCODER_ARRAYS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "compress/block_encoder.h"

namespace qvek2 {

struct EncoderArrays {
    std::vector<uint32_t> workArray1;
    std::vector<uint32_t> workArray2;
    std::vector<uint32_t> bucketCounts;

    explicit EncoderArrays(int level)
        : workArray1(workArray1Bytes(level) / 4), workArray2(workArray2Bytes(level) / 4),
          bucketCounts(kBucketCountEntries) {}

    // Points the encoder's arrays into these, as the stream set-up lays them
    // out, at the given level, with the default work factor and no
    // diagnostics.
    void attach(BlockEncoder& s, int level) {
        s.workArray1 = workArray1.data();
        s.workArray2 = workArray2.data();
        s.bucketCounts = bucketCounts.data();
        s.sortIndex = workArray1.data();
        s.mtfSymbols = reinterpret_cast<uint16_t*>(workArray1.data());
        s.block = reinterpret_cast<uint16_t*>(workArray2.data());
        s.workFactor = 30;
        s.blockLevel = level;
        s.verbosity = 0;
    }
};

// n bytes as the block's entries, with the in-use marks of exactly those.
inline void loadBlock(BlockEncoder& s, const uint8_t* bytes, size_t n) {
    s.blockLength = static_cast<int32_t>(n);
    std::fill(std::begin(s.inUse), std::end(s.inUse), false);
    for (size_t i = 0; i < n; ++i) {
        s.block[i] = bytes[i];
        s.inUse[bytes[i]] = true;
    }
}

}  // namespace qvek2

#endif  // QVEK2_TEST_ENCODER_ARRAYS_H
