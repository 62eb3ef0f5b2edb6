// The serial engine on its own: stopping at block boundaries changes where a
// call returns, never the bytes or the status; a call that runs dry right
// after the header returns instead of spinning; and a source of any piece
// size gives the same bytes and counts what it took exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decompress/serial_engine.h"
#include "file_test_helpers.h"
#include "scan/block_scanner.h"

namespace {

void* allocate(void*, uint32_t count, uint32_t size) { return std::malloc(size_t{count} * size); }
void release(void*, void* pointer) { std::free(pointer); }

struct Decoder {
    qvek2::BlockDecoder* d = new qvek2::BlockDecoder{};
    explicit Decoder(bool small) {
        d->hooks = {&allocate, &release, nullptr};
        d->state = qvek2::READ_SIGNATURE_1;
        d->small = small;
    }
    ~Decoder() {
        qvek2::releaseLinks(*d);
        delete d;
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

struct Outcome {
    Bytes output;
    QvStatus status = QvStatus::OK;
    std::vector<int32_t> stops;  // block numbers where a call returned at a boundary
    uint64_t taken = 0;
};

// Feeds `piece` bytes at a time (0: all) into 4096 bytes of room per call.
Outcome decode(const Bytes& stream, bool small, qvek2::AtBoundary atBoundary, size_t piece) {
    Decoder decoder(small);
    Outcome run;
    Bytes room(4096);
    size_t offered = 0;
    qvek2::ByteSource in{};
    for (int calls = 0; calls < 1'000'000; ++calls) {
        if (in.available == 0 && offered < stream.size()) {
            const size_t n = piece == 0 ? stream.size() - offered : std::min(piece, stream.size() - offered);
            in.next = stream.data() + offered;
            in.available = static_cast<uint32_t>(n);
            offered += n;
        }
        qvek2::ByteSink out{room.data(), static_cast<uint32_t>(room.size()), 0};
        const uint64_t takenBefore = in.taken;
        run.status = qvek2::decompressSerially(*decoder.d, in, out, atBoundary);
        run.output.insert(run.output.end(), room.begin(), room.begin() + static_cast<long>(out.produced));
        EXPECT_EQ(out.produced, room.size() - out.space);
        if (run.status != QvStatus::OK) break;
        if (decoder.d->state == qvek2::READ_MARKER_1 && in.available > 0) {
            run.stops.push_back(decoder.d->blockNumber);
        }
        if (out.produced == 0 && in.taken == takenBefore && in.available == 0 && offered == stream.size()) break;
    }
    run.taken = in.taken;
    return run;
}

TEST(SerialEngine, StoppingAtBoundariesChangesOnlyWhereCallsReturn) {
    const Bytes data = makeNoise(250'000, 4);
    const Bytes stream = compressed(data, 1);
    qvek2::MarkerHit hits[8];
    uint64_t nextBit = 0;
    ASSERT_EQ(qvek2::scanForMarkers(stream.data(), stream.size(), nextBit, hits, 8), 4u);
    for (const bool small : {false, true}) {
        for (const size_t piece : {size_t{0}, size_t{777}}) {
            SCOPED_TRACE(testing::Message() << "small " << small << ", piece " << piece);
            const Outcome through = decode(stream, small, qvek2::AtBoundary::GO_ON, piece);
            const Outcome stopping = decode(stream, small, qvek2::AtBoundary::STOP, piece);
            EXPECT_EQ(through.status, QvStatus::STREAM_END);
            EXPECT_EQ(stopping.status, QvStatus::STREAM_END);
            EXPECT_TRUE(through.output == data);
            EXPECT_TRUE(stopping.output == data);
            EXPECT_EQ(through.taken, stream.size());
            EXPECT_EQ(stopping.taken, stream.size());
            if (piece == 0) {
                // With all input at hand, only the stops return at a
                // boundary: after the header, then after each of the three
                // blocks.
                EXPECT_TRUE(through.stops.empty());
                const std::vector<int32_t> expected{0, 1, 2, 3};
                EXPECT_EQ(stopping.stops, expected);
            }
        }
    }
}

// The header ends exactly where the input does: the call returns OK,
// standing at the first boundary, and the rest of the stream goes on from
// there.
TEST(SerialEngine, InputEndingWithTheHeaderReturns) {
    const Bytes stream = compressed(makeSample(1000, 2), 9);
    for (const auto atBoundary : {qvek2::AtBoundary::GO_ON, qvek2::AtBoundary::STOP}) {
        Decoder decoder(false);
        Bytes room(2000);
        qvek2::ByteSource in{stream.data(), 4, 0};
        qvek2::ByteSink out{room.data(), static_cast<uint32_t>(room.size()), 0};
        EXPECT_EQ(qvek2::decompressSerially(*decoder.d, in, out, atBoundary), QvStatus::OK);
        EXPECT_EQ(decoder.d->state, qvek2::READ_MARKER_1);
        EXPECT_EQ(in.taken, 4u);
        in.available = static_cast<uint32_t>(stream.size() - 4);
        QvStatus status = qvek2::decompressSerially(*decoder.d, in, out, atBoundary);
        if (atBoundary == qvek2::AtBoundary::STOP) {
            EXPECT_EQ(status, QvStatus::OK);  // after the block
            status = qvek2::decompressSerially(*decoder.d, in, out, atBoundary);
        }
        EXPECT_EQ(status, QvStatus::STREAM_END);
        EXPECT_EQ(in.taken, stream.size());
        EXPECT_EQ(out.produced, 1000u);
        EXPECT_EQ(qvek2::decompressSerially(*decoder.d, in, out, atBoundary), QvStatus::SEQUENCE_ERROR);
    }
}

}  // namespace
