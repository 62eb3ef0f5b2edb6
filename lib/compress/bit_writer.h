// The compressor's bit writer: one 32-bit accumulator, filled from the top.
//
// Bytes leave lazily: a write first drains the whole bytes that earlier
// writes left behind and only then places its own bits directly below the
// pending ones. After draining at most 7 bits are pending, so a write of up
// to 24 bits always fits; between writes up to 31 bits may wait. Every bit
// below the pending ones is 0, which is what lets a write simply OR its bits
// in and lets flushBits pad the last byte with zeros for free.
//
// The functions are templates over the sink so that a hot loop can copy the
// four writer fields of BlockEncoder into a local record, write through it
// and store it back once (see writeCodedSymbols); both sinks run the same
// code and so produce the same bits. The gain is small, 1-2% of the coding
// time of a level-9 block (bench/coding_bench), because the stores to the
// output bytes dominate either way.
#ifndef QVEK2_COMPRESS_BIT_WRITER_H
#define QVEK2_COMPRESS_BIT_WRITER_H

#include <cassert>
#include <cstdint>

#include "compress/block_encoder.h"

namespace qvek2 {

inline constexpr int kMaxWriteBits = 24;
inline constexpr int kBitBufferBits = 32;
// The widest write lands on at most 7 undrained bits.
static_assert(7 + kMaxWriteBits <= kBitBufferBits);
// The widest Huffman code is written in one piece.
static_assert(kMaxCodeLength <= kMaxWriteBits);

// The writer's fields of BlockEncoder, held in locals by a hot loop.
struct LocalBitWriter {
    uint32_t bitBuffer;
    int32_t bitCount;
    uint8_t* outputBytes;
    int32_t outputLength;
    int32_t lastWriteBits;

    explicit LocalBitWriter(const BlockEncoder& s)
        : bitBuffer(s.bitBuffer), bitCount(s.bitCount), outputBytes(s.outputBytes),
          outputLength(s.outputLength), lastWriteBits(s.lastWriteBits) {}
    void storeTo(BlockEncoder& s) const {
        s.bitBuffer = bitBuffer;
        s.bitCount = bitCount;
        s.outputLength = outputLength;
        s.lastWriteBits = lastWriteBits;
    }
};

template <class Sink>
inline void resetBits(Sink& s) {
    s.bitBuffer = 0;
    s.bitCount = 0;
    s.lastWriteBits = 0;
}

// Appends the low `count` bits of value, most significant first. The value
// must already fit: masking here would hide a caller's mistake.
template <class Sink>
inline void writeBits(Sink& s, int count, uint32_t value) {
    assert(count >= 1 && count <= kMaxWriteBits);
    assert((value >> count) == 0);
    while (s.bitCount >= 8) {
        s.outputBytes[s.outputLength] = static_cast<uint8_t>(s.bitBuffer >> 24);
        s.outputLength++;
        s.bitBuffer <<= 8;
        s.bitCount -= 8;
    }
    assert(s.bitCount >= 0 && s.bitCount + count <= kBitBufferBits);
    s.bitBuffer |= value << (kBitBufferBits - s.bitCount - count);
    s.bitCount += count;
    s.lastWriteBits = count;
}

// Bits written before the most recent write, counted from where outputBytes
// starts. The lazy drain leaves exactly the whole bytes of these in
// outputBytes, so this number fixes how many bytes a writer that started at
// any other bit position within a byte would have drained by now.
template <class Sink>
[[nodiscard]] inline uint64_t bitsBeforeLastWrite(const Sink& s) {
    return 8u * static_cast<uint64_t>(s.outputLength) + static_cast<uint64_t>(s.bitCount) -
           static_cast<uint64_t>(s.lastWriteBits);
}

template <class Sink>
inline void writeByte(Sink& s, uint32_t value) {
    writeBits(s, 8, value);
}

template <class Sink>
inline void writeWord32(Sink& s, uint32_t value) {
    writeBits(s, 8, value >> 24);
    writeBits(s, 8, (value >> 16) & 0xFFu);
    writeBits(s, 8, (value >> 8) & 0xFFu);
    writeBits(s, 8, value & 0xFFu);
}

// Writes out every pending bit; the zeros below them pad the last byte.
// bitCount may end below 0; nothing is written after a flush.
template <class Sink>
inline void flushBits(Sink& s) {
    while (s.bitCount > 0) {
        s.outputBytes[s.outputLength] = static_cast<uint8_t>(s.bitBuffer >> 24);
        s.outputLength++;
        s.bitBuffer <<= 8;
        s.bitCount -= 8;
    }
}

}  // namespace qvek2

#endif
