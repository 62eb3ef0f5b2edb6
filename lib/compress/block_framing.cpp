// Per-block framing: CRCs, stream header, block header, trailer.
//
// Blocks are not byte-aligned: the writer's pending bits carry over from one
// block to the next, and only the trailer pads to a byte boundary. The
// writer is reset only for block 1, so the header goes out even when the
// first block is empty (an empty FLUSH at the start of a stream).
#include <cstdio>

#include "compress/bit_writer.h"
#include "compress/compress_state.h"
#include "crc32.h"

namespace qvek2 {

namespace {

constexpr uint8_t kSignature[3] = {'Q', 'V', 'h'};
constexpr uint8_t kBlockMarker[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr uint8_t kEndMarker[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

void writeMarker(CompressState& s, const uint8_t (&marker)[6]) {
    for (uint8_t byte : marker) writeByte(s, byte);
}

}  // namespace

namespace {

// Marker, block CRC, randomised flag, primaryIndex, then the coded block.
void writeBlockBody(CompressState& s) {
    writeMarker(s, kBlockMarker);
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

}  // namespace

void emitBlock(CompressState& s, bool isLastBlock) {
    if (s.blockLength > 0) {
        s.blockCRC = ~s.blockCRC;
        s.combinedCRC = combineCrc(s.combinedCRC, s.blockCRC);
        if (s.verbosity >= 2) {
            s.log.print("    block %d: crc = 0x%8x, combined CRC = 0x%8x, size = %d\n",
                        s.blockNumber, s.blockCRC, s.combinedCRC, s.blockLength);
        }
        sortRotations(s);
    }

    s.outputBytes = outputAfterBlock(s, 0);

    if (s.blockNumber == 1) {
        resetBits(s);
        for (uint8_t byte : kSignature) writeByte(s, byte);
        writeByte(s, static_cast<uint32_t>('0' + s.blockLevel));
    }

    if (s.blockLength > 0) writeBlockBody(s);

    if (isLastBlock) {
        writeMarker(s, kEndMarker);
        writeWord32(s, s.combinedCRC);
        if (s.verbosity >= 2) s.log.print("    final combined CRC = 0x%x\n   ", s.combinedCRC);
        flushBits(s);
    }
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
    bytes[3] = static_cast<uint8_t>('0' + blockLevel);
}

void streamTrailerBytes(uint32_t combinedCRC, uint8_t (&bytes)[kStreamTrailerBytes]) {
    for (int i = 0; i < 6; ++i) bytes[i] = kEndMarker[i];
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<uint8_t>(combinedCRC >> (24 - 8 * i));
}

}  // namespace qvek2
