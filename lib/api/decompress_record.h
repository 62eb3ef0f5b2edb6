// The record qvDecompressInit allocates for a stream: the decoder and, once
// the caller has asked for workers, the parallel engine that drives it. The
// decoder's tables live inline, so this one allocation and the link arrays
// are all a stream with one worker takes.
#ifndef QVEK2_API_DECOMPRESS_RECORD_H
#define QVEK2_API_DECOMPRESS_RECORD_H

#include <cstdint>

#include "decompress/block_decoder.h"
#include "qvek2.h"

namespace qvek2 {

class DecompressPipeline;

struct DecompressRecord {
    // The caller's record this one belongs to: a copied or moved QvStream
    // no longer matches and is refused.
    QvStream* stream;
    BlockDecoder decoder;
    // 1 unless qvDecompressSetWorkers said otherwise.
    int32_t workerCount;
    // Set exactly when workerCount is above 1.
    DecompressPipeline* pipeline;
};

}  // namespace qvek2

#endif
