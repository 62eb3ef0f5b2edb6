// The parallel compressor: a stream's workers, its jobs (one block each)
// and the ordered writer that turns finished blocks back into one stream.
//
// The frame stays in charge of the caller's protocol and of the run-length
// stage, which decides where blocks end; it fills the entries of a job's
// buffer and submits them. A worker finishes the block (CRC, in-use flags,
// sort, move-to-front, Huffman coding, bit packing) from bit 0 of its own
// buffer. The ordered writer, on the caller's thread, takes results strictly
// in block order: it folds the block CRCs into the combined CRC, prints the
// block's collected diagnostics and stitches its bits onto the stream. A
// job's result depends only on its entries, never on timing, so any worker
// count gives the same bytes and the same lines.
//
// Memory is fixed when the workers are set: per worker one sort state
// (workArray1, bucketCounts, a CompressState) and two job buffers the size
// of workArray2, so at most two blocks per worker are in flight and the
// feeder waits for the oldest when all are taken. Every allocation goes
// through the stream's hooks on the caller's thread; workers never allocate.
#ifndef QVEK2_PARALLEL_COMPRESS_PIPELINE_H
#define QVEK2_PARALLEL_COMPRESS_PIPELINE_H

#include <cstdint>

#include "qvek2.h"

namespace qvek2 {

struct CompressState;
class CompressPipeline;

// For the stream of `s` (level, verbosity and work factor are taken from
// it). Null when an allocation fails; everything obtained is given back.
[[nodiscard]] CompressPipeline* createCompressPipeline(const CompressState& s, int32_t workers);
// Stops and joins every worker and gives back all memory; any moment.
void destroyCompressPipeline(QvStream& stream, CompressPipeline* pipeline);

// Feeder side. Where a free job takes the block's entries, one byte each
// (room for the block's capacity and sixteen more), or null when every job
// is taken.
[[nodiscard]] uint8_t* acquireBlock(CompressPipeline& pipeline);
// Hands the acquired job to the workers.
void submitBlock(CompressPipeline& pipeline, int32_t blockLength, int32_t blockNumber);
// The stream's header and trailer, in their places among the blocks.
void submitStreamHeader(CompressPipeline& pipeline);
void submitStreamTrailer(CompressPipeline& pipeline);

// Writer side. Copies out what is ready, in order, without waiting.
[[nodiscard]] uint32_t deliverOutput(CompressPipeline& pipeline, uint8_t* destination,
                                     uint32_t room);
// Whether anything submitted still has bytes to deliver.
[[nodiscard]] bool outputPending(const CompressPipeline& pipeline);
// Waits until the oldest submitted piece can deliver; false if none is left.
bool waitForOutput(CompressPipeline& pipeline);

}  // namespace qvek2

#endif
