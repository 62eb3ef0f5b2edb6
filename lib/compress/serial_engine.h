// The serial compression engine: one encoder on the caller's thread, whose
// blocks are framed straight into one stream.
//
// A block goes through two states. While collecting, the run-length stage
// fills it; once it ends (full, or cut by the caller) it is sorted and coded
// at once, and its bytes wait in the encoder's workArray2 until all are
// delivered; only then does the next block begin, in the same arrays. The
// writer's pending bits carry over from block to block, so blocks are not
// byte-aligned: only the trailer pads to a byte.
//
// The stream protocol (RUN, FLUSH, FINISH) is not here but in the stream
// calls, which drive every engine through the same calls.
//
// The engine lives inside its owner's record, not in a block of its own: a
// stream's caller sees its hooks asked for the record and then the three
// arrays, nothing more.
#ifndef QVEK2_COMPRESS_SERIAL_ENGINE_H
#define QVEK2_COMPRESS_SERIAL_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "compress/block_encoder.h"
#include "common/allocation_hooks.h"
#include "compress/run_length.h"

namespace qvek2 {

struct SerialEngine {
    BlockEncoder encoder;
    PendingRun run;
    int32_t blockCapacity;
    // Of the coded block's encoder.outputLength bytes, those delivered.
    int32_t outputPosition;
    uint32_t combinedCRC;
    // The block is coded and its bytes are being delivered.
    bool emitting;
    // The last block is coded: none follows it.
    bool ended;
};

// Makes a value-initialised engine ready for block 1, asking the hooks for
// workArray1, workArray2 and bucketCounts, in this order, all three even
// when one fails. False when one failed; everything obtained is then given
// back.
[[nodiscard]] bool prepareSerialEngine(SerialEngine& engine, const AllocationHooks& hooks,
                                       const CodingSettings& settings);
// Gives back the three arrays, in the order they were obtained.
void releaseSerialEngine(SerialEngine& engine, const AllocationHooks& hooks);

// The calls the stream protocol drives an engine through.
// Copies out up to `room` bytes of the coded block; once all are out the
// next block begins.
[[nodiscard]] uint32_t deliverOutput(SerialEngine& engine, uint8_t* destination, uint32_t room);
// Whether a block is collecting, which serially means: the last one's bytes
// are all delivered.
[[nodiscard]] bool openBlock(SerialEngine& engine);
[[nodiscard]] size_t takeInput(SerialEngine& engine, const uint8_t* input, size_t available);
[[nodiscard]] bool blockFull(const SerialEngine& engine);
// Codes the block at once.
void closeBlock(SerialEngine& engine, BlockEnd end);
[[nodiscard]] bool outputPending(const SerialEngine& engine);
// Output is ready as soon as a block is closed: nothing to wait for.
inline void waitForOutput(SerialEngine&) {}
// No byte taken, no block closed.
[[nodiscard]] bool untouched(const SerialEngine& engine);

// The serial framing of one closed block (block_framing.cpp): finalises its
// CRC into combinedCRC, sorts, and writes the stream header (before block 1),
// the block and, if last, the trailer into encoder.outputBytes. Expects
// encoder.outputLength == 0 and outputPosition == 0.
void emitBlock(SerialEngine& engine, bool isLastBlock);

}  // namespace qvek2

#endif
