// The compression stream's own record: the caller's protocol (RUN, FLUSH,
// FINISH) and the engine that codes the blocks, serial or parallel.
//
// The protocol is written once, in compress_stream.cpp, over a table of
// calls that either engine provides; the engine holds everything about
// blocks (the pending run, block numbers, coded bytes not yet delivered),
// this record only what a FLUSH or FINISH has promised the caller.
//
// The serial engine sits inside this record and its arrays are taken by
// init, so the caller's hooks see one record and three arrays; workers come
// on top of that, and going back to one worker only gives them back.
#ifndef QVEK2_API_COMPRESS_STREAM_H
#define QVEK2_API_COMPRESS_STREAM_H

#include <cstddef>
#include <cstdint>

#include "compress/block_encoder.h"
#include "compress/run_length.h"
#include "compress/serial_engine.h"
#include "qvek2.h"

namespace qvek2 {

enum CompressMode : int32_t {
    MODE_IDLE = 1,
    MODE_RUNNING = 2,
    MODE_FLUSHING = 3,
    MODE_FINISHING = 4,
};

// One engine's calls, each over its own record; per call, never per byte.
struct CompressEngineCalls {
    uint32_t (*deliverOutput)(void* engine, uint8_t* destination, uint32_t room);
    bool (*openBlock)(void* engine);
    size_t (*takeInput)(void* engine, const uint8_t* input, size_t available);
    bool (*blockFull)(const void* engine);
    void (*closeBlock)(void* engine, BlockEnd end);
    bool (*outputPending)(const void* engine);
    void (*waitForOutput)(void* engine);
    bool (*untouched)(const void* engine);
};

struct CompressStream {
    // A record is ours only if this points back at the QvStream whose
    // privateState it is; a copied QvStream therefore fails every call.
    QvStream* stream;
    CompressMode mode;
    // Of the input a FLUSH or FINISH was given, what is still to be taken.
    uint32_t inputToFlush;
    // The pending FLUSH or FINISH has handed its last block to the engine.
    bool actionBlockClosed;
    CodingSettings settings;
    int32_t workerCount;
    const CompressEngineCalls* calls;
    void* engine;  // &serial with one worker, else a CompressPipeline
    // Kept while workers exist, untouched, for going back to one worker.
    SerialEngine serial;
};

}  // namespace qvek2

#endif
