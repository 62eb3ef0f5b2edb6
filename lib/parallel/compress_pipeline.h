// The parallel compressor: a stream's workers, its jobs (one block each)
// and the ordered writer that turns finished blocks back into one stream.
//
// The stream calls stay in charge of the caller's protocol and drive this
// engine through the same calls as the serial one. On the caller's thread
// the feeder runs the run-length stage, which decides where blocks end, into
// the entries of a job's buffer, one byte each, and submits them. A worker
// finishes the block (widened entries, CRC, in-use flags, sort,
// move-to-front, Huffman coding, bit packing) from bit 0 of its own buffer.
// The ordered writer, on the caller's thread, takes results strictly in
// block order: it folds the block CRCs into the combined CRC, prints the
// block's collected diagnostics and stitches its bits onto the stream. A
// job's result depends only on its entries, never on timing, so any worker
// count gives the same bytes and the same lines.
//
// Memory is fixed when the workers are set: per worker one encoder (a
// BlockEncoder, workArray1, bucketCounts), one and a half jobs
// (jobsInFlight), so at most that many blocks are in flight, and work
// arrays (the size of workArray2) for the blocks being sorted and two more.
// A finished block that must wait for older ones moves its coded bytes to a
// parking buffer, one for each job beyond the work arrays, and its work
// array goes to the next block; the feeder waits when no job or no work
// array is free. Every allocation goes through the caller's hooks on the
// caller's thread; workers never allocate.
#ifndef QVEK2_PARALLEL_COMPRESS_PIPELINE_H
#define QVEK2_PARALLEL_COMPRESS_PIPELINE_H

#include <cstddef>
#include <cstdint>

#include "compress/block_encoder.h"
#include "common/allocation_hooks.h"
#include "compress/run_length.h"

namespace qvek2 {

class CompressPipeline;

// For a stream with these settings, on top of whatever its owner already
// holds. Each worker's encoder gets a block of encoderRecordBytes (at least
// the encoder's own size): a stream passes the size of its own record, the
// size callers' hooks have always seen for a worker's record. Null when an
// allocation fails; everything obtained is given back.
[[nodiscard]] CompressPipeline* createCompressPipeline(const AllocationHooks& hooks,
                                                       const CodingSettings& settings,
                                                       int32_t workers,
                                                       uint32_t encoderRecordBytes);
// Stops and joins every worker and gives back all memory; any moment. The
// hooks are those it was created with.
void destroyCompressPipeline(CompressPipeline* pipeline, const AllocationHooks& hooks);

// The calls the stream protocol drives an engine through (the serial
// engine's are the same). Block numbers advance exactly as serially, empty
// blocks included, since the header and the diagnostics depend on them.
//
// Copies out what is ready, in order, without waiting.
[[nodiscard]] uint32_t deliverOutput(CompressPipeline& pipeline, uint8_t* destination,
                                     uint32_t room);
// Whether a block is collecting: takes a free job for it if none is open;
// false while every job is taken.
[[nodiscard]] bool openBlock(CompressPipeline& pipeline);
[[nodiscard]] size_t takeInput(CompressPipeline& pipeline, const uint8_t* input,
                               size_t available);
[[nodiscard]] bool blockFull(const CompressPipeline& pipeline);
// Hands the block (if it has entries) to the workers, with the stream header
// before block 1 and the trailer after the last block.
void closeBlock(CompressPipeline& pipeline, BlockEnd end);
// Whether anything submitted still has bytes to deliver.
[[nodiscard]] bool outputPending(const CompressPipeline& pipeline);
// Waits until the oldest submitted piece can deliver (at once if none is
// left), or until a block can open again after openBlock found none.
void waitForOutput(CompressPipeline& pipeline);
// No byte taken, no block closed.
[[nodiscard]] bool untouched(const CompressPipeline& pipeline);

}  // namespace qvek2

#endif
