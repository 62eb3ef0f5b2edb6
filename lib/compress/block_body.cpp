// The coded block between its marker and the next one, and the pieces of
// framing around it, the same bytes whether a block is framed straight into
// a stream or coded on its own and joined later.
#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "common/diagnostics.h"
#include "common/format.h"

namespace qvek2 {

void prepareEncoder(BlockEncoder& e, const CodingSettings& settings) {
    e.blockLevel = settings.blockLevel;
    e.verbosity = settings.verbosity;
    e.workFactor = settings.workFactor;
    e.sortIndex = e.workArray1;
    e.mtfSymbols = reinterpret_cast<uint16_t*>(e.workArray1);
    e.block = reinterpret_cast<uint16_t*>(e.workArray2);
    e.outputBytes = nullptr;
    e.entryBytes = nullptr;
    e.outputLength = 0;
    e.blockNumber = 0;
    e.log = DiagnosticLog{};
    resetBits(e);
}

void writeBlockBody(BlockEncoder& s) {
    for (uint8_t byte : kBlockMarker) writeByte(s, byte);
    writeWord32(s, s.blockCRC);
    writeBits(s, 1, 0);  // never randomised
    writeBits(s, 24, static_cast<uint32_t>(s.primaryIndex));
    moveToFrontCode(s);
    writeCodedSymbols(s);
}

// Right behind the block's entries, which move-to-front coding still reads;
// the sort's scratch space above them is free again.
uint8_t* outputAfterBlock(BlockEncoder& s, size_t gap) {
    return reinterpret_cast<uint8_t*>(s.workArray2) + 2 * static_cast<size_t>(s.blockLength) + gap;
}

DetachedBlockBits emitDetachedBlock(BlockEncoder& s, size_t gap) {
    s.blockCRC = ~s.blockCRC;
    sortRotations(s);
    s.outputBytes = outputAfterBlock(s, gap);
    s.outputLength = 0;
    resetBits(s);
    writeBlockBody(s);
    const DetachedBlockBits bits{
        8u * static_cast<uint64_t>(s.outputLength) + static_cast<uint64_t>(s.bitCount),
        bitsBeforeLastWrite(s)};
    // The pending bits go out as whole bytes, zeros below them, so that the
    // stitcher reads the block as bytes; the bit counts say where it ends.
    flushBits(s);
    return bits;
}

void streamHeaderBytes(int32_t blockLevel, uint8_t (&bytes)[kStreamHeaderBytes]) {
    for (int i = 0; i < 3; ++i) bytes[i] = kSignature[i];
    bytes[3] = levelDigit(blockLevel);
}

// A section's bytes are those the lazy writer drained while writing it: with
// every write draining first, that is the whole bytes of the bits written
// before the write that opened the next section, seen from startBit.
void printSectionSizes(DiagnosticLog& log, const SectionBits& bits, uint32_t startBit) {
    int32_t bytes[5];
    for (int i = 0; i < 5; ++i) bytes[i] = static_cast<int32_t>((startBit + bits.at[i]) / 8);
    diagnostics::mappingBytes(log, bytes[1] - bytes[0]);
    diagnostics::selectorBytes(log, bytes[2] - bytes[1]);
    diagnostics::codeLengthBytes(log, bytes[3] - bytes[2]);
    diagnostics::codeBytes(log, bytes[4] - bytes[3]);
}

void streamTrailerBytes(uint32_t combinedCRC, uint8_t (&bytes)[kStreamTrailerBytes]) {
    for (int i = 0; i < 6; ++i) bytes[i] = kEndMarker[i];
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<uint8_t>(combinedCRC >> (24 - 8 * i));
}

}  // namespace qvek2
