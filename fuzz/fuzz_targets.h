// The bodies of the fuzz targets, shared by the libFuzzer entry points and
// the replay drivers that run the committed seeds as ordinary tests. A target
// returns normally for every input it is given; a broken invariant aborts.
#ifndef QVEK2_FUZZ_TARGETS_H
#define QVEK2_FUZZ_TARGETS_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qvek2.h"

namespace qvek2fuzz {

using Bytes = std::vector<uint8_t>;

// A tiny hostile stream can describe blocks of 900000 entries whose runs
// expand to far more bytes; output beyond this much is counted, not kept.
inline constexpr size_t kKeptOutput = size_t{1} << 23;
// ...and decompression stops after this much, so one input cannot take
// minutes.
inline constexpr uint64_t kOutputLimit = uint64_t{1} << 23;

struct Outcome {
    QvStatus status = QvStatus::OK;
    Bytes output;
    uint64_t produced = 0;
    uint32_t consumed = 0;
    bool limited = false;
};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// Decompresses with the input offered inPiece bytes and the output room
// outPiece bytes per call, until a failure, the stream's end or no progress.
inline Outcome decompressInPieces(const uint8_t* data, size_t size, int small, size_t inPiece,
                                  size_t outPiece) {
    Outcome o;
    QvStream stream{};
    if (qvDecompressInit(&stream, 0, small) != QvStatus::OK) fail("init");
    Bytes room(outPiece);
    size_t offered = 0;
    for (;;) {
        if (stream.inputAvailable == 0 && offered < size) {
            size_t piece = std::min(inPiece, size - offered);
            stream.nextInput = data + offered;
            stream.inputAvailable = static_cast<uint32_t>(piece);
            offered += piece;
        }
        stream.nextOutput = room.data();
        stream.outputSpace = static_cast<uint32_t>(outPiece);
        const uint32_t consumedBefore = stream.inputConsumed;
        o.status = qvDecompress(&stream);
        const size_t got = outPiece - stream.outputSpace;
        if (o.output.size() < kKeptOutput) {
            size_t keep = std::min(got, kKeptOutput - o.output.size());
            o.output.insert(o.output.end(), room.begin(), room.begin() + static_cast<long>(keep));
        }
        o.produced += got;
        if (o.status != QvStatus::OK) break;
        if (o.produced >= kOutputLimit) {
            o.limited = true;
            break;
        }
        const bool progress = got > 0 || stream.inputConsumed != consumedBefore;
        if (!progress && offered == size && stream.inputAvailable == 0) break;
        if (!progress && got == 0 && stream.outputSpace == outPiece && stream.inputAvailable > 0) {
            fail("decompress made no progress with input and room at hand");
        }
    }
    o.consumed = stream.inputConsumed;
    if (o.consumed > size) fail("consumed more than was offered");
    if (o.status == QvStatus::STREAM_END && qvDecompress(&stream) != QvStatus::SEQUENCE_ERROR) {
        fail("a call after the end was not refused");
    }
    if (qvDecompressEnd(&stream) != QvStatus::OK) fail("end");
    return o;
}

inline size_t pieceSize(uint8_t code, size_t whole) {
    // 0 offers everything at once; otherwise 1..127 bytes, the byte-at-a-time
    // and odd sizes that resumption must survive.
    return code == 0 ? std::max<size_t>(whole, 1) : code;
}

// Arbitrary bytes, decompressed in both modes with piece sizes from the
// first two bytes: the modes must agree on every byte and the status, and the
// piece sizes must not matter.
inline int fuzzDecompress(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t inPiece = pieceSize(data[0] & 0x7F, size);
    const size_t outPiece = pieceSize(data[1] & 0x7F, 1 << 16);
    data += 2;
    size -= 2;
    Outcome fast = decompressInPieces(data, size, 0, inPiece, outPiece);
    Outcome small = decompressInPieces(data, size, 1, size == 0 ? 1 : size, 1 << 16);
    if (fast.limited || small.limited) {
        size_t common = std::min(fast.output.size(), small.output.size());
        if (!std::equal(fast.output.begin(), fast.output.begin() + static_cast<long>(common),
                        small.output.begin())) {
            fail("fast and small mode delivered different bytes");
        }
        return 0;
    }
    if (fast.status != small.status) fail("fast and small mode ended differently");
    if (fast.output != small.output || fast.produced != small.produced) {
        fail("fast and small mode delivered different bytes");
    }
    if (fast.consumed != small.consumed) fail("the piece sizes changed what was consumed");
    return 0;
}

inline Bytes compressAll(const uint8_t* data, size_t size, int level, size_t inPiece) {
    QvStream stream{};
    if (qvCompressInit(&stream, level, 0, 0) != QvStatus::OK) fail("compress init");
    Bytes out;
    Bytes room(1 << 16);
    size_t offered = 0;
    for (;;) {
        if (stream.inputAvailable == 0 && offered < size) {
            size_t piece = std::min(inPiece, size - offered);
            stream.nextInput = data + offered;
            stream.inputAvailable = static_cast<uint32_t>(piece);
            offered += piece;
        }
        stream.nextOutput = room.data();
        stream.outputSpace = static_cast<uint32_t>(room.size());
        const bool last = offered == size;
        QvStatus status = qvCompress(&stream, last ? QvAction::FINISH : QvAction::RUN);
        out.insert(out.end(), room.begin(),
                   room.begin() + static_cast<long>(room.size() - stream.outputSpace));
        if (status == QvStatus::STREAM_END) break;
        if (status != QvStatus::RUN_OK && status != QvStatus::FINISH_OK) fail("compress");
    }
    if (qvCompressEnd(&stream) != QvStatus::OK) fail("compress end");
    return out;
}

// Arbitrary data compressed at a level from the first byte, in input pieces
// from the second, and decompressed in the mode the first byte's high bit
// picks: the data must come back exactly.
inline int fuzzRoundTrip(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int level = data[0] % 9 + 1;
    const int small = data[0] >> 7;
    const size_t inPiece = pieceSize(data[1] & 0x7F, size);
    data += 2;
    size -= 2;
    Bytes stream = compressAll(data, size, level, inPiece);
    Outcome o = decompressInPieces(stream.data(), stream.size(), small, inPiece, 1 << 16);
    if (o.status != QvStatus::STREAM_END) fail("a compressed stream did not decompress");
    if (o.consumed != stream.size()) fail("the stream was not consumed exactly");
    if (o.produced != size || !std::equal(o.output.begin(), o.output.end(), data)) {
        fail("the round trip changed the data");
    }
    return 0;
}

}  // namespace qvek2fuzz

#endif
