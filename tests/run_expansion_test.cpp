// Run expansion of walked blocks, which the serial fast mode and the parallel
// ordered writer share: the bytes, their CRC and length, and where a block
// ends inside a run, whatever room each call is given. The coded blocks mix
// literal stretches long enough for the eight-byte steps with runs of every
// length, three-byte near-runs and counts equal to their neighbours, so that
// each boundary of those steps is met.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decompress/run_expansion.h"
#include "stream_writer.h"

namespace {

using streamwriter::Bytes;

struct Block {
    const char* what;
    Bytes coded;
    bool endsInsideRun = false;
};

std::vector<Block> blocks() {
    std::vector<Block> out;
    uint32_t seed = 99;
    auto random = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // Original bytes: literal stretches of random length, then a run.
    for (uint32_t alphabet : {3u, 40u, 256u}) {
        Bytes data;
        while (data.size() < 20000) {
            const uint32_t literals = random() % 40;
            for (uint32_t i = 0; i < literals; ++i) data.push_back(static_cast<uint8_t>(random() % alphabet));
            const uint32_t run = random() % 7 == 0 ? random() % 600 : random() % 6;
            data.insert(data.end(), run, static_cast<uint8_t>(random() % alphabet));
        }
        out.push_back({"runs and literals", streamwriter::runLengthEncode(data)});
    }
    // Counts that equal the bytes around them, and three equal bytes on
    // either side of a count.
    out.push_back({"counts like neighbours",
                   Bytes{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 3,   3,   3,   3,
                         0,   'b', 'b', 'b', 'c', 'c', 'c', 'c', 2,   'c', 'c', 'c', 'd',
                         'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}});
    Bytes endsInRun = streamwriter::runLengthEncode(Bytes(300, 'q'));
    endsInRun.insert(endsInRun.end(), {'x', 'y', 'z', 'w', 'v', 'u', 't', 's', 'r', 'r', 'r', 'r'});
    out.push_back({"ends inside a run", endsInRun, true});
    return out;
}

// What the reader delivers: runs of four and a count, the last four standing
// for themselves when no count follows.
TEST(RunExpansion, PiecesOfAnyRoomGiveTheDecodedBytes) {
    for (const Block& b : blocks()) {
        SCOPED_TRACE(b.what);
        const Bytes expected = streamwriter::runLengthDecode(b.coded);
        const auto count = static_cast<int32_t>(b.coded.size());
        const qvek2::RunSummary summary = qvek2::summariseRuns(b.coded.data(), count);
        EXPECT_EQ(summary.length, expected.size());
        EXPECT_EQ(summary.crc, streamwriter::crcOf(expected));
        EXPECT_EQ(summary.endsInsideRun, b.endsInsideRun);
        for (uint32_t room : {1u, 7u, 8u, 9u, 64u, 1u << 20}) {
            qvek2::RunExpansion e;
            Bytes got;
            std::vector<uint8_t> piece(room);
            for (int call = 0; call < 1000000; ++call) {
                const uint32_t n = qvek2::expandRuns(e, b.coded.data(), count, piece.data(), room);
                got.insert(got.end(), piece.begin(), piece.begin() + n);
                if (e.position == count && e.pendingCopies == 0) break;
            }
            EXPECT_EQ(got, expected) << "room " << room;
            EXPECT_EQ(e.same == 4, summary.endsInsideRun) << "room " << room;
        }
    }
}

// The parallel writer's expansion from count marks: the same bytes for every
// room, rooms ending just before, at and after a count among them (the
// search for the next count stops at the room's end), and a block whose one
// count lies far beyond many small pieces.
TEST(RunExpansion, MarkedPiecesOfAnyRoomGiveTheDecodedBytes) {
    std::vector<Block> cases = blocks();
    Bytes sparse(200000, 0);
    for (size_t i = 0; i < sparse.size(); ++i) sparse[i] = static_cast<uint8_t>(i % 251);
    sparse.insert(sparse.end(), 40, 'k');
    sparse.insert(sparse.end(), {'a', 'b', 'c'});
    cases.push_back({"one count after a long literal stretch", streamwriter::runLengthEncode(sparse)});
    for (const Block& b : cases) {
        if (b.endsInsideRun) continue;  // the marked expansion is never given one
        SCOPED_TRACE(b.what);
        const Bytes expected = streamwriter::runLengthDecode(b.coded);
        const auto count = static_cast<int32_t>(b.coded.size());
        std::vector<uint64_t> marks(qvek2::countMarkWords(count), ~uint64_t{0});
        (void)qvek2::summariseRuns(b.coded.data(), count, marks.data());
        for (uint32_t room : {1u, 3u, 4u, 5u, 63u, 64u, 65u, 5000u, 1u << 20}) {
            qvek2::MarkedRunExpansion e;
            Bytes got;
            std::vector<uint8_t> piece(room);
            for (int call = 0; call < 1000000; ++call) {
                const uint32_t n =
                    qvek2::expandMarkedRuns(e, b.coded.data(), count, marks.data(), piece.data(), room);
                got.insert(got.end(), piece.begin(), piece.begin() + n);
                if (e.position == count && e.pendingCopies == 0) break;
                ASSERT_EQ(n, room) << "a piece short of its room before the end";
            }
            EXPECT_EQ(got, expected) << "room " << room;
        }
    }
}

}  // namespace
