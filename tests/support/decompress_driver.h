// Test drivers for the decompressor: the public calls fed in pieces of chosen
// sizes, and a block-by-block walk through the internal stages that records
// what each block ended with (length, walk steps, CRC).
#ifndef QVEK2_TEST_DECOMPRESS_DRIVER_H
#define QVEK2_TEST_DECOMPRESS_DRIVER_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "api/decompress_record.h"
#include "decompress/block_decoder.h"
#include "qvek2.h"

namespace decompressdriver {

using Bytes = std::vector<uint8_t>;

struct Result {
    QvStatus status = QvStatus::OK;
    Bytes output;
    uint32_t consumed = 0;  // inputConsumed at the end
    uint32_t produced = 0;  // outputProduced at the end
};

// Offers the input `inPiece` bytes and the output room `outPiece` bytes at a
// time (0 = all of it), until a call fails, reaches STREAM_END, or can make
// no more progress with everything offered.
// With workers above 1 the stream is given that many.
inline Result decompress(const Bytes& input, int small, size_t inPiece = 0, size_t outPiece = 0,
                         int verbosity = 0, int workers = 1) {
    Result r;
    QvStream stream{};
    if (qvDecompressInit(&stream, verbosity, small) != QvStatus::OK) {
        r.status = QvStatus::MEM_ERROR;
        return r;
    }
    if (workers > 1 && qvDecompressSetWorkers(&stream, workers) != QvStatus::OK) {
        r.status = QvStatus::MEM_ERROR;
        (void)qvDecompressEnd(&stream);
        return r;
    }
    const size_t outRoom = outPiece == 0 ? 1u << 16 : outPiece;
    Bytes room(outRoom);
    size_t offered = 0;  // input bytes made available so far
    for (;;) {
        if (stream.inputAvailable == 0 && offered < input.size()) {
            size_t piece = inPiece == 0 ? input.size() - offered
                                        : std::min(inPiece, input.size() - offered);
            stream.nextInput = input.data() + offered;
            stream.inputAvailable = static_cast<uint32_t>(piece);
            offered += piece;
        }
        stream.nextOutput = room.data();
        stream.outputSpace = static_cast<uint32_t>(outRoom);
        uint32_t consumedBefore = stream.inputConsumed;
        r.status = qvDecompress(&stream);
        size_t got = outRoom - stream.outputSpace;
        r.output.insert(r.output.end(), room.begin(), room.begin() + static_cast<long>(got));
        if (r.status != QvStatus::OK) break;
        bool progress = got > 0 || stream.inputConsumed != consumedBefore;
        if (!progress && stream.inputAvailable == 0 && offered == input.size()) break;
        // OK without progress while input and room are at hand would spin
        // for ever; stop and let the caller's expectations fail.
        if (!progress && stream.inputAvailable > 0) break;
    }
    r.consumed = stream.inputConsumed;
    r.produced = stream.outputProduced;
    (void)qvDecompressEnd(&stream);
    return r;
}

struct BlockTrace {
    int32_t decodedLength;
    int32_t walkSteps;
    int32_t pendingCount;
    uint32_t computedCrc;  // complemented, as the frame compares it
    uint32_t expectedCrc;
    bool overrun;
    Bytes bytes;
};

// Runs the decoder and the output stage of the given mode directly, block by
// block, with `outPiece` bytes of room per output call.
inline std::vector<BlockTrace> traceBlocks(const Bytes& input, int small, size_t outPiece = 4096) {
    std::vector<BlockTrace> traces;
    QvStream stream{};
    if (qvDecompressInit(&stream, 0, small) != QvStatus::OK) return traces;
    qvek2::BlockDecoder* s = &static_cast<qvek2::DecompressRecord*>(stream.privateState)->decoder;
    qvek2::ByteSource source{input.data(), static_cast<uint32_t>(input.size()), 0};
    Bytes room(outPiece);
    for (;;) {
        QvStatus status = qvek2::runDecoder(*s, source);
        // The decoder stops once at the end of the stream header.
        if (status == QvStatus::OK && s->state == qvek2::READ_MARKER_1 && source.available > 0) {
            status = qvek2::runDecoder(*s, source);
        }
        if (status != QvStatus::OK || s->state != qvek2::DECODER_OUTPUT) break;
        BlockTrace t{};
        for (;;) {
            qvek2::ByteSink sink{room.data(), static_cast<uint32_t>(outPiece), 0};
            if (small) {
                qvek2::outputSmall(*s, sink);
            } else {
                qvek2::outputFast(*s, sink);
            }
            t.bytes.insert(t.bytes.end(), room.begin(),
                           room.begin() + static_cast<long>(outPiece - sink.space));
            if (s->walkSteps == s->decodedLength + 1 && s->pendingCount == 0) break;
            if (s->walkSteps > s->decodedLength + 1) break;  // never expected
        }
        t.decodedLength = s->decodedLength;
        t.walkSteps = s->walkSteps;
        t.pendingCount = s->pendingCount;
        t.computedCrc = ~s->computedBlockCRC;
        t.expectedCrc = s->expectedBlockCRC;
        t.overrun = s->walkOverrun;
        traces.push_back(std::move(t));
        s->state = qvek2::READ_MARKER_1;
    }
    (void)qvDecompressEnd(&stream);
    return traces;
}

}  // namespace decompressdriver

#endif
