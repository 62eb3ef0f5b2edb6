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

#include "common/library_services.h"
#include "qvek2.h"
#include "reused_memory.h"

namespace qvek2fuzz {

using Bytes = std::vector<uint8_t>;

// A tiny hostile stream can describe blocks of 900000 entries whose runs
// expand to far more bytes; decompression stops after this much, so one
// input cannot take seconds. Two mebibytes still hold any block of up to
// 2097152 run-expanded bytes whole, its CRC check included.
inline constexpr uint64_t kOutputLimit = uint64_t{1} << 20;

// Output room per call: the piece size the input chose on one call in
// kRoomCycle, this much on the others. Every call with a small piece
// suspends the decoder at another point of the output, while long outputs
// need few calls instead of one per byte.
inline constexpr size_t kWideRoom = size_t{1} << 16;
inline constexpr unsigned kRoomCycle = 8;

struct DecodeOptions {
    int small = 0;
    size_t inPiece = 1;   // bytes offered per refill
    size_t outPiece = 1;  // output room on the cycle's narrow calls
    // Room for a multi-worker mode compared against one worker; every count
    // must give the same outcome.
    int32_t workers = 1;
};

struct Outcome {
    QvStatus status = QvStatus::OK;
    Bytes output;  // at most kOutputLimit bytes
    uint64_t produced = 0;
    uint32_t consumed = 0;
    bool limited = false;
};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// Decompresses with the input offered options.inPiece bytes per refill and
// the output room of the schedule above, until a failure, the stream's end,
// the output limit or no progress. The outcome is reused from input to input
// (its buffer keeps its capacity); the record's memory comes from
// ReusedMemory.
inline void decompressInPieces(const uint8_t* data, size_t size, const DecodeOptions& options,
                               Outcome& o) {
    o.status = QvStatus::OK;
    o.output.clear();
    o.produced = 0;
    o.consumed = 0;
    o.limited = false;
    QvStream stream{};
    ReusedMemory::attach(stream);
    if (qvDecompressInit(&stream, 0, options.small) != QvStatus::OK) fail("init");
    if (options.workers != 1 && qvDecompressSetWorkers(&stream, options.workers) != QvStatus::OK) {
        fail("set workers");
    }
    size_t offered = 0;
    for (unsigned call = 0;; ++call) {
        if (stream.inputAvailable == 0 && offered < size) {
            const size_t piece = std::min(options.inPiece, size - offered);
            stream.nextInput = data + offered;
            stream.inputAvailable = static_cast<uint32_t>(piece);
            offered += piece;
        }
        const size_t room = std::min<size_t>(call % kRoomCycle == 0 ? options.outPiece : kWideRoom,
                                             kOutputLimit - o.produced);
        const size_t before = o.output.size();
        o.output.resize(before + room);
        stream.nextOutput = o.output.data() + before;
        stream.outputSpace = static_cast<uint32_t>(room);
        const uint32_t consumedBefore = stream.inputConsumed;
        o.status = qvDecompress(&stream);
        const size_t got = room - stream.outputSpace;
        o.output.resize(before + got);
        o.produced += got;
        if (o.status != QvStatus::OK) break;
        if (o.produced >= kOutputLimit) {
            o.limited = true;
            break;
        }
        const bool progress = got > 0 || stream.inputConsumed != consumedBefore;
        if (!progress && offered == size && stream.inputAvailable == 0) break;
        if (!progress && stream.inputAvailable > 0) {
            fail("decompress made no progress with input and room at hand");
        }
    }
    o.consumed = stream.inputConsumed;
    if (o.consumed > size) fail("consumed more than was offered");
    if (o.status == QvStatus::STREAM_END && qvDecompress(&stream) != QvStatus::SEQUENCE_ERROR) {
        fail("a call after the end was not refused");
    }
    if (qvDecompressEnd(&stream) != QvStatus::OK) fail("end");
}

// Two decodings of the same input that must not differ: the same status,
// the same bytes, the same input taken. Where either stopped at the output
// limit, only the bytes both delivered are compared.
inline void expectSameOutcome(const Outcome& a, const Outcome& b, const char* difference) {
    if (a.limited || b.limited) {
        const size_t common = std::min(a.output.size(), b.output.size());
        if (!std::equal(a.output.begin(), a.output.begin() + static_cast<long>(common),
                        b.output.begin())) {
            fail(difference);
        }
        return;
    }
    if (a.status != b.status || a.output != b.output || a.produced != b.produced ||
        a.consumed != b.consumed) {
        fail(difference);
    }
}

inline size_t pieceSize(uint8_t code, size_t whole) {
    // 0 offers everything at once; otherwise 1..127 bytes, the byte-at-a-time
    // and odd sizes that resumption must survive.
    return code == 0 ? std::max<size_t>(whole, 1) : code;
}

// The control bytes in front of a decoder target's stream:
//   byte 0, bits 0-6: input piece size (pieceSize); bit 7: fast mode only,
//           without the small-mode comparison (which costs more than the
//           fast decoding itself)
//   byte 1, bits 0-6: narrow output room (pieceSize); bit 7: a level digit
//           above 1 is read as 1, so that blocks stay at most 100000
//           entries and the link arrays small
inline constexpr size_t kControlBytes = 2;

// The control bytes read: the piece sizes, bit 7 of byte 0 (which each
// target reads its own way) and the stream after them, its level digit read
// as 1 where bit 7 of byte 1 asks (in `capped`). False when too short.
struct Controls {
    DecodeOptions pieces;
    bool firstFlag = false;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

inline bool readControls(const uint8_t* data, size_t size, Bytes& capped, Controls& c) {
    if (size < kControlBytes) return false;
    c.pieces.inPiece = pieceSize(data[0] & 0x7F, size);
    c.pieces.outPiece = pieceSize(data[1] & 0x7F, kWideRoom);
    c.firstFlag = (data[0] & 0x80) != 0;
    const bool capLevel = (data[1] & 0x80) != 0;
    c.data = data + kControlBytes;
    c.size = size - kControlBytes;
    if (capLevel && c.size > 3 && c.data[3] > '1' && c.data[3] <= '9') {
        capped.assign(c.data, c.data + c.size);
        capped[3] = '1';
        c.data = capped.data();
    }
    return true;
}

// Decompresses the stream after the control bytes in fast mode with the
// chosen pieces and, unless the controls say otherwise, in small mode in one
// piece: the modes must agree on every byte and the status, and the piece
// sizes must not matter. Returns the fast mode's outcome.
inline const Outcome& decompressBothModes(const uint8_t* data, size_t size) {
    static Outcome fast;
    static Outcome small;
    static Bytes capped;
    Controls c;
    if (!readControls(data, size, capped, c)) {
        fast = Outcome{};
        return fast;
    }
    const DecodeOptions pieces = c.pieces;
    const bool compareModes = !c.firstFlag;
    data = c.data;
    size = c.size;
    decompressInPieces(data, size, pieces, fast);
    if (compareModes) {
        DecodeOptions whole;
        whole.small = 1;
        whole.inPiece = std::max<size_t>(size, 1);
        whole.outPiece = kWideRoom;
        decompressInPieces(data, size, whole, small);
        expectSameOutcome(fast, small, "fast and small mode, or the piece sizes, made a difference");
    }
    return fast;
}

// The decoder target's control bytes read a little differently: bit 7 of
// byte 0 chooses small mode, and the two bytes' low bits the number of
// workers, 2 to 5. The stream is decompressed with one worker and with that
// many, in the same pieces; they must agree on the status and every byte,
// and, short of a failure (after which workers may have read further
// ahead), on the input taken.
inline int fuzzParallelDecompress(const uint8_t* data, size_t size) {
    static Outcome one;
    static Outcome many;
    static Bytes capped;
    Controls c;
    if (!readControls(data, size, capped, c)) return 0;
    DecodeOptions options = c.pieces;
    options.small = c.firstFlag ? 1 : 0;
    const int32_t workers = 2 + ((data[0] ^ data[1]) & 3);
    data = c.data;
    size = c.size;
    decompressInPieces(data, size, options, one);
    options.workers = workers;
    decompressInPieces(data, size, options, many);
    if (one.limited || many.limited) {
        expectSameOutcome(one, many, "workers changed the bytes delivered");
        return 0;
    }
    if (one.status != many.status || one.output != many.output || one.produced != many.produced) {
        fail("workers changed the status or the bytes delivered");
    }
    if (!qvek2::isFailure(one.status) && one.consumed != many.consumed) {
        fail("workers changed the input taken");
    }
    return 0;
}

inline int fuzzDecompress(const uint8_t* data, size_t size) {
    (void)decompressBothModes(data, size);
    return 0;
}

inline const Bytes& compressAll(const uint8_t* data, size_t size, int level, size_t inPiece) {
    static Bytes out;
    out.clear();
    QvStream stream{};
    ReusedMemory::attach(stream);
    if (qvCompressInit(&stream, level, 0, 0) != QvStatus::OK) fail("compress init");
    size_t offered = 0;
    for (;;) {
        if (stream.inputAvailable == 0 && offered < size) {
            size_t piece = std::min(inPiece, size - offered);
            stream.nextInput = data + offered;
            stream.inputAvailable = static_cast<uint32_t>(piece);
            offered += piece;
        }
        static uint8_t room[kWideRoom];
        stream.nextOutput = room;
        stream.outputSpace = static_cast<uint32_t>(kWideRoom);
        const bool last = offered == size;
        QvStatus status = qvCompress(&stream, last ? QvAction::FINISH : QvAction::RUN);
        out.insert(out.end(), room, room + (kWideRoom - stream.outputSpace));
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
    const Bytes& stream = compressAll(data, size, level, inPiece);
    static Outcome o;
    DecodeOptions options;
    options.small = small;
    options.inPiece = inPiece;
    options.outPiece = kWideRoom;
    decompressInPieces(stream.data(), stream.size(), options, o);
    if (o.status != QvStatus::STREAM_END) fail("a compressed stream did not decompress");
    if (o.consumed != stream.size()) fail("the stream was not consumed exactly");
    if (o.produced != size || !std::equal(o.output.begin(), o.output.end(), data)) {
        fail("the round trip changed the data");
    }
    return 0;
}

}  // namespace qvek2fuzz

#endif
