/*
 * Runs one block encoder through two alternating states, with the emitting flag as the switch.
 * Input passes through the run-length stage into the block; closeBlock codes it, and deliverOutput
 * copies the bytes out and opens the next block after the last of them. takeInput does not check
 * the state, so callers must drain the output first.
 */
#include "compress/serial_engine.h"

#include <algorithm>
#include <cstring>

#include "common/crc32.h"

namespace qvek2 {
namespace {

// The pending run is left alone, since after a full block it belongs to the next one.
void startNewBlock(SerialEngine& engine) {
    BlockEncoder& e = engine.encoder;
    e.blockLength = 0;
    e.outputLength = 0;
    e.blockCRC = kCrcStart;
    std::memset(e.inUse, 0, sizeof e.inUse);
    e.blockNumber += 1;
    engine.outputPosition = 0;
    engine.emitting = false;
}

}  // namespace

bool prepareSerialEngine(SerialEngine& engine, const AllocationHooks& hooks,
                         const CodingSettings& settings) {
    BlockEncoder& e = engine.encoder;
    e.workArray1 = static_cast<uint32_t*>(allocateBytes(hooks, workArray1Bytes(settings.blockLevel)));
    e.workArray2 = static_cast<uint32_t*>(allocateBytes(hooks, workArray2Bytes(settings.blockLevel)));
    e.bucketCounts = static_cast<uint32_t*>(allocateBytes(hooks, kBucketCountBytes));
    if (e.workArray1 == nullptr || e.workArray2 == nullptr || e.bucketCounts == nullptr) {
        releaseSerialEngine(engine, hooks);
        return false;
    }
    prepareEncoder(e, settings);
    engine.blockCapacity = blockCapacity(settings.blockLevel);
    startNewBlock(engine);
    return true;
}

void releaseSerialEngine(SerialEngine& engine, const AllocationHooks& hooks) {
    BlockEncoder& e = engine.encoder;
    releaseBytes(hooks, e.workArray1);
    releaseBytes(hooks, e.workArray2);
    releaseBytes(hooks, e.bucketCounts);
    e.workArray1 = nullptr;
    e.workArray2 = nullptr;
    e.bucketCounts = nullptr;
}

uint32_t deliverOutput(SerialEngine& engine, uint8_t* destination, uint32_t room) {
    if (!engine.emitting) return 0;
    const BlockEncoder& e = engine.encoder;
    const auto pending = static_cast<uint32_t>(e.outputLength - engine.outputPosition);
    const uint32_t n = std::min(room, pending);
    if (n > 0) std::memcpy(destination, e.outputBytes + engine.outputPosition, n);
    engine.outputPosition += static_cast<int32_t>(n);
    // After the last block emitting stays set, so openBlock keeps answering false and further
    // calls copy nothing.
    if (engine.outputPosition == e.outputLength && !engine.ended) startNewBlock(engine);
    return n;
}

bool openBlock(SerialEngine& engine) { return !engine.emitting; }

size_t takeInput(SerialEngine& engine, const uint8_t* input, size_t available) {
    return takeIntoBlock(engine.encoder, engine.run, engine.blockCapacity, input, available);
}

// The length can pass the capacity: a byte taken at capacity - 1 may settle a run as five entries,
// leaving capacity + 4.
bool blockFull(const SerialEngine& engine) {
    return engine.encoder.blockLength >= engine.blockCapacity;
}

void closeBlock(SerialEngine& engine, BlockEnd end) {
    // This must precede emitBlock, which finalises the CRC that the run's bytes still have to
    // enter.
    if (end != BlockEnd::FULL) closeRunIntoBlock(engine.encoder, engine.run);
    emitBlock(engine, end == BlockEnd::LAST);
    engine.emitting = true;
    engine.ended = end == BlockEnd::LAST;
}

bool outputPending(const SerialEngine& engine) {
    return engine.emitting && engine.outputPosition < engine.encoder.outputLength;
}

// The run is tested too, because the first byte taken waits there while blockLength is still 0.
bool untouched(const SerialEngine& engine) {
    return !engine.emitting && engine.encoder.blockNumber == 1 &&
           engine.encoder.blockLength == 0 && engine.run.empty();
}

}  // namespace qvek2
