#include "compress/serial_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/crc32.h"
#include "common/library_services.h"

namespace qvek2 {
namespace {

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

SerialEngine* createSerialEngine(QvStream& stream, const CodingSettings& settings) {
    void* memory = allocateBytes(stream, sizeof(SerialEngine));
    if (memory == nullptr) return nullptr;
    auto* engine = new (memory) SerialEngine{};
    BlockEncoder& e = engine->encoder;
    e.workArray1 = static_cast<uint32_t*>(allocateBytes(stream, workArray1Bytes(settings.blockLevel)));
    e.workArray2 = static_cast<uint32_t*>(allocateBytes(stream, workArray2Bytes(settings.blockLevel)));
    e.bucketCounts = static_cast<uint32_t*>(allocateBytes(stream, kBucketCountBytes));
    if (e.workArray1 == nullptr || e.workArray2 == nullptr || e.bucketCounts == nullptr) {
        destroySerialEngine(stream, engine);
        return nullptr;
    }
    prepareEncoder(e, settings);
    engine->blockCapacity = blockCapacity(settings.blockLevel);
    startNewBlock(*engine);
    return engine;
}

void destroySerialEngine(QvStream& stream, SerialEngine* engine) {
    if (engine == nullptr) return;
    releaseBytes(stream, engine->encoder.workArray1);
    releaseBytes(stream, engine->encoder.workArray2);
    releaseBytes(stream, engine->encoder.bucketCounts);
    engine->~SerialEngine();
    releaseBytes(stream, engine);
}

uint32_t deliverOutput(SerialEngine& engine, uint8_t* destination, uint32_t room) {
    if (!engine.emitting) return 0;
    const BlockEncoder& e = engine.encoder;
    const auto pending = static_cast<uint32_t>(e.outputLength - engine.outputPosition);
    const uint32_t n = std::min(room, pending);
    if (n > 0) std::memcpy(destination, e.outputBytes + engine.outputPosition, n);
    engine.outputPosition += static_cast<int32_t>(n);
    if (engine.outputPosition == e.outputLength && !engine.ended) startNewBlock(engine);
    return n;
}

bool openBlock(SerialEngine& engine) { return !engine.emitting; }

size_t takeInput(SerialEngine& engine, const uint8_t* input, size_t available) {
    return takeIntoBlock(engine.encoder, engine.run, engine.blockCapacity, input, available);
}

bool blockFull(const SerialEngine& engine) {
    return engine.encoder.blockLength >= engine.blockCapacity;
}

void closeBlock(SerialEngine& engine, BlockEnd end) {
    if (end != BlockEnd::FULL) closeRunIntoBlock(engine.encoder, engine.run);
    emitBlock(engine, end == BlockEnd::LAST);
    engine.emitting = true;
    engine.ended = end == BlockEnd::LAST;
}

bool outputPending(const SerialEngine& engine) {
    return engine.emitting && engine.outputPosition < engine.encoder.outputLength;
}

bool untouched(const SerialEngine& engine) {
    return !engine.emitting && engine.encoder.blockNumber == 1 &&
           engine.encoder.blockLength == 0 && engine.run.empty();
}

}  // namespace qvek2
