// The parallel decompressor of one stream.
//
// The stream has no index, but every block starts with a 48-bit marker and
// blocks are independent once found. The engine copies compressed bytes from
// the caller into a window, scans them for markers at every bit offset, and
// hands each candidate block to a worker, which decodes it with the very
// state machine of the serial decoder, walks its inverse transform into a
// buffer (still run-length coded, at most one byte per block byte) and checks
// its CRC. On the caller's thread the ordered writer accepts a candidate only
// where the previous accepted block ended, so a marker that coded data
// spells by chance costs wasted work, never a changed byte; it expands the
// accepted block into the caller's output as room allows.
//
// Everything that is not a clean block (the stream header and trailer, a
// block that fails to decode or check, a boundary without a marker, input
// that ends inside a block, a block too large for the window) goes to the
// serial engine, resumed at the last accepted boundary on the bytes the
// window holds and then on the caller's input. Every status, every byte
// delivered before a failure and every diagnostic is therefore the serial
// decoder's own. At the next boundary the engine takes over again.
//
// No byte after the end of the stream is taken: the engine takes input only
// up to the end of the first end-of-stream candidate ahead of it, and goes
// on only once that candidate has proved to lie inside a block.
#ifndef QVEK2_PARALLEL_DECOMPRESS_PIPELINE_H
#define QVEK2_PARALLEL_DECOMPRESS_PIPELINE_H

#include <cstdint>

#include "common/allocation_hooks.h"
#include "decompress/block_decoder.h"
#include "decompress/byte_streams.h"
#include "qvek2.h"

namespace qvek2 {

class DecompressPipeline;

// Null when the memory for the engine's own record cannot be had; the
// per-level memory is obtained when the stream's level is known, and a
// stream that cannot have it decodes serially. Memory comes from the hooks
// the stream record holds at the time: those given here, those of the
// decoder at each call, and goes back to those given at the end.
[[nodiscard]] DecompressPipeline* createDecompressPipeline(const AllocationHooks& hooks,
                                                           int32_t workers);
void destroyDecompressPipeline(DecompressPipeline* pipeline, const AllocationHooks& hooks);

// One call's worth of decompression of the stream that d decodes, from in
// into out, with the statuses, bytes and diagnostics of the serial engine.
[[nodiscard]] QvStatus decompressInParallel(DecompressPipeline& pipeline, BlockDecoder& d,
                                            ByteSource& in, ByteSink& out);

}  // namespace qvek2

#endif
