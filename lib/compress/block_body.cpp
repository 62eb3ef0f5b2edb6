// The coded block between its marker and the next one, and the pieces of
// framing around it, as the serial framing and the parallel compressor's
// workers and ordered writer share them.
//
// Kept apart from emitBlock so that a program can replace emitBlock (the
// frame's tests do) and still link everything else.
#include "compress/bit_writer.h"
#include "compress/compress_state.h"
#include "common/format.h"

namespace qvek2 {

void writeBlockBody(CompressState& s) {
    for (uint8_t byte : kBlockMarker) writeByte(s, byte);
    writeWord32(s, s.blockCRC);
    writeBits(s, 1, 0);  // never randomised
    writeBits(s, 24, static_cast<uint32_t>(s.primaryIndex));
    moveToFrontCode(s);
    writeCodedSymbols(s);
}

// Right behind the block's entries, which move-to-front coding still reads;
// the sort's scratch space above them is free again.
uint8_t* outputAfterBlock(CompressState& s, size_t gap) {
    return reinterpret_cast<uint8_t*>(s.workArray2) + 2 * static_cast<size_t>(s.blockLength) + gap;
}

DetachedBlockBits emitDetachedBlock(CompressState& s, size_t gap) {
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

void streamTrailerBytes(uint32_t combinedCRC, uint8_t (&bytes)[kStreamTrailerBytes]) {
    for (int i = 0; i < 6; ++i) bytes[i] = kEndMarker[i];
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<uint8_t>(combinedCRC >> (24 - 8 * i));
}

}  // namespace qvek2
