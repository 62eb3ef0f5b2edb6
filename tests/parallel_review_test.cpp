// Corners of the parallel engines found in review: blocks whose coded data
// spells markers by the thousand, cuts next to every block boundary, and
// the protocol seen call by call rather than only at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "decompress_driver.h"
#include "common/library_services.h"
#include "qvek2.h"
#include "spoofed_stream.h"
#include "stream_writer.h"
#include "sanitizer_build.h"

namespace {

using Bytes = std::vector<uint8_t>;
using decompressdriver::Result;

constexpr int kBlockMarker[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr int kEndMarker[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// A block whose symbols code to themselves as bytes (8-bit codes for every
// symbol below 254), with `blockMarkers` block markers and `endMarkers`
// end-of-stream markers spelt among `plain` other symbols.
streamwriter::BlockFields markerStuffedBlock(int plain, int blockMarkers, int endMarkers) {
    streamwriter::BlockFields f = spoofedstream::selfCodingBlock();
    uint32_t seed = 77;
    const int spelt = blockMarkers + endMarkers;
    const int every = spelt == 0 ? plain + 1 : std::max(1, plain / spelt);
    int blocks = 0;
    int ends = 0;
    for (int k = 0; k < plain; ++k) {
        seed = seed * 1664525u + 1013904223u;
        f.symbols.push_back(2 + static_cast<int>((seed >> 16) % 250));
        if (k % every == 0 && blocks + ends < spelt) {
            const bool end = ends * blockMarkers < blocks * endMarkers || blocks == blockMarkers;
            const int* marker = end ? kEndMarker : kBlockMarker;
            f.symbols.insert(f.symbols.end(), marker, marker + 6);
            (end ? ends : blocks) += 1;
        }
    }
    f.symbols.push_back(257);  // end of block
    return f;
}

// A plain block, `stuffed` (with the CRC of whatever its symbols decode
// to), a plain block, then `trailing` bytes.
spoofedstream::FramedStream stuffedStream(const streamwriter::BlockFields& stuffed,
                                          const std::string& trailing) {
    spoofedstream::FramedStream out =
        spoofedstream::threeBlocksAround(stuffed, "a plain block before", "a plain block after");
    out.bytes.insert(out.bytes.end(), trailing.begin(), trailing.end());
    return out;
}

void expectSame(const Result& serial, const Result& parallel) {
    EXPECT_EQ(serial.status, parallel.status);
    EXPECT_TRUE(serial.output == parallel.output);
    EXPECT_EQ(serial.produced, parallel.produced);
    if (!qvek2::isFailure(serial.status)) {
        EXPECT_EQ(serial.consumed, parallel.consumed);
    }
}

struct Way {
    const char* name;
    size_t inPiece;
    size_t outPiece;
};

const Way kWays[] = {
    {"at once", 0, 0},
    {"handle-sized pieces", 5000, 5000},
    {"odd pieces", 333, 1000},
};

// More markers inside one good block than the candidate list holds (1024),
// block and end markers mixed, with trailing bytes after the stream: the
// same bytes, status and input taken as with one worker.
TEST(ParallelReview, MoreSpoofedMarkersThanTheCandidateListHolds) {
    struct Case {
        const char* name;
        int plain;
        int blockMarkers;
        int endMarkers;
    };
    const Case cases[] = {
        {"1500 block markers", 3000, 1500, 0},
        {"1100 block markers, 40 end markers", 4000, 1100, 40},
        {"2048 block markers back to back", 10, 2048, 0},
    };
    for (const Case& c : cases) {
        const spoofedstream::FramedStream built = stuffedStream(markerStuffedBlock(c.plain, c.blockMarkers, c.endMarkers),
                                          "trailing");
        for (const Way& way : kWays) {
            const Result serial = decompressdriver::decompress(built.bytes, 0, way.inPiece, way.outPiece);
            ASSERT_EQ(serial.status, QvStatus::STREAM_END) << c.name;
            ASSERT_TRUE(serial.output == built.expected) << c.name;
            for (int workers : {2, 4}) {
                SCOPED_TRACE(std::string(c.name) + ", " + way.name + ", " + std::to_string(workers) +
                             " workers");
                expectSame(serial, decompressdriver::decompress(built.bytes, 0, way.inPiece,
                                                                way.outPiece, 0, workers));
            }
        }
    }
}

// A multi-block stream cut at every byte near each block boundary and near
// its end: the bytes delivered before the failure and the status agree.
TEST(ParallelReview, CutsAtEveryByteNearTheBoundaries) {
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "the smaller identity cases cover its threading, at a tenth of the time under ThreadSanitizer";
    std::mt19937 random(3);
    Bytes data;
    for (int i = 0; i < 330000; ++i) data.push_back(static_cast<uint8_t>(random() % 7 == 0 ? random() : 'a' + i % 5));
    Bytes compressed(data.size() + 10000);
    uint32_t length = static_cast<uint32_t>(compressed.size());
    ASSERT_EQ(qvBuffToBuffCompress(compressed.data(), &length, data.data(),
                                   static_cast<uint32_t>(data.size()), 1, 0, 0),
              QvStatus::OK);
    compressed.resize(length);
    // Boundaries: where markers appear in the bytes at some bit offset.
    std::vector<size_t> near;
    const uint64_t markers[2] = {0x314159265359ull, 0x177245385090ull};
    for (size_t bit = 0; bit + 48 <= 8 * compressed.size(); ++bit) {
        uint64_t v = 0;
        for (size_t k = 0; k < 48; ++k) {
            const size_t b = bit + k;
            v = (v << 1) | ((compressed[b / 8] >> (7 - b % 8)) & 1u);
        }
        if (v == markers[0] || v == markers[1]) near.push_back(bit / 8);
    }
    ASSERT_GE(near.size(), 4u);
    near.push_back(compressed.size());
    for (size_t at : near) {
        for (size_t cut = at > 12 ? at - 12 : 0; cut <= at + 12 && cut < compressed.size(); ++cut) {
            const Bytes prefix(compressed.begin(), compressed.begin() + static_cast<long>(cut));
            for (const Way& way : {kWays[0], kWays[2]}) {
                const Result serial = decompressdriver::decompress(prefix, 0, way.inPiece, way.outPiece);
                SCOPED_TRACE("cut at " + std::to_string(cut) + ", " + way.name);
                expectSame(serial, decompressdriver::decompress(prefix, 0, way.inPiece, way.outPiece, 0, 3));
            }
        }
    }
}

// A good block whose coded data spells the end-of-stream marker thousands
// of times. The engine takes no input past an end candidate until the
// candidate proves to lie inside a block, so every such marker used to cost
// a new decode of the block from its start: 20000 of them in a 140 kB block
// took 18 s with 4 workers against 5 ms with one, and a 900 kB block full of
// them takes many minutes. With the block left to the serial decoder once
// the held-back input is what stops it, this runs as fast as one worker.
TEST(ParallelReview, EndMarkersSpeltThroughoutABlockCostOneDecode) {
    const spoofedstream::FramedStream built = stuffedStream(markerStuffedBlock(20000, 0, 20000), "and more");
    for (const Way& way : kWays) {
        const Result serial = decompressdriver::decompress(built.bytes, 0, way.inPiece, way.outPiece);
        ASSERT_EQ(serial.status, QvStatus::STREAM_END);
        ASSERT_TRUE(serial.output == built.expected);
        SCOPED_TRACE(way.name);
        expectSame(serial, decompressdriver::decompress(built.bytes, 0, way.inPiece, way.outPiece, 0, 4));
    }
}

}  // namespace

namespace {

struct Call {
    QvAction action;
    size_t input;  // bytes newly offered before the call
    uint32_t room;
};

struct Trace {
    std::vector<QvStatus> statuses;
    std::vector<uint32_t> consumed;
    std::vector<uint32_t> produced;
    Bytes output;
};

// Plays the calls, repeating each FLUSH or FINISH while it answers *_OK.
Trace play(const Bytes& input, int workers, const std::vector<Call>& calls, bool repeatActions,
           bool pauseAfterCalls = false) {
    Trace t;
    QvStream strm{};
    EXPECT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
    if (workers > 1) {
        EXPECT_EQ(qvCompressSetWorkers(&strm, workers), QvStatus::OK);
    }
    size_t offered = 0;
    Bytes room(1 << 20);
    strm.nextInput = input.data();
    for (const Call& c : calls) {
        strm.inputAvailable += static_cast<uint32_t>(c.input);
        offered += c.input;
        QvStatus status;
        int repeats = 0;  // an action with no room at all answers *_OK for ever
        do {
            strm.nextOutput = room.data();
            strm.outputSpace = c.room;
            status = qvCompress(&strm, c.action);
            t.output.insert(t.output.end(), room.data(), strm.nextOutput);
            t.statuses.push_back(status);
            t.consumed.push_back(strm.inputConsumed);
            t.produced.push_back(strm.outputProduced);
            if (pauseAfterCalls) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (repeatActions && (status == QvStatus::FLUSH_OK || status == QvStatus::FINISH_OK) &&
                 (c.room > 0 || ++repeats < 3));
    }
    EXPECT_LE(offered, input.size());
    EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    return t;
}

// FLUSH before any input, FLUSH after FLUSH, FLUSH and FINISH with no room
// at first: the completion points of every action agree.
TEST(ParallelReview, FlushAndFinishCornersAgreeAtEveryCompletedAction) {
    const Bytes input = [] {
        std::mt19937 random(8);
        Bytes v(700000);
        for (auto& b : v) b = static_cast<uint8_t>(random() % 3 ? 'x' : random());
        return v;
    }();
    const uint32_t wide = 1 << 20;
    const std::vector<std::vector<Call>> scripts = {
        {{QvAction::FLUSH, 0, wide}, {QvAction::FLUSH, 0, wide}, {QvAction::FINISH, 0, wide}},
        {{QvAction::FLUSH, 0, 0}, {QvAction::FLUSH, 0, wide}, {QvAction::RUN, 100, wide},
         {QvAction::FLUSH, 0, wide}, {QvAction::FINISH, 99900, 7}},
        {{QvAction::RUN, 300000, wide}, {QvAction::FLUSH, 0, 1}, {QvAction::FLUSH, 0, wide},
         {QvAction::FINISH, 400000, 0}, {QvAction::FINISH, 0, 3}, {QvAction::FINISH, 0, wide}},
        {{QvAction::FINISH, 99981, wide}},
        {{QvAction::FINISH, 99982, 1}, {QvAction::FINISH, 0, wide}},
    };
    for (size_t k = 0; k < scripts.size(); ++k) {
        const Trace serial = play(input, 1, scripts[k], true);
        for (int workers : {2, 5}) {
            SCOPED_TRACE("script " + std::to_string(k) + ", " + std::to_string(workers) + " workers");
            const Trace parallel = play(input, workers, scripts[k], true);
            EXPECT_TRUE(serial.output == parallel.output);
            ASSERT_FALSE(serial.statuses.empty());
            EXPECT_EQ(serial.statuses.back(), parallel.statuses.back());
            EXPECT_EQ(serial.consumed.back(), parallel.consumed.back());
            EXPECT_EQ(serial.produced.back(), parallel.produced.back());
        }
    }
}

// Call by call a worker stream's RUN differs from one worker's: it takes
// input while jobs are free and returns without waiting for blocks still
// being coded (one worker delivers three level-1 blocks of random bytes in
// the first RUN here, two workers a few bytes), so a RUN with no new input
// answers RUN_OK or PARAM_ERROR depending on whether a block has been coded
// meanwhile. qvek2.h promises exactly that much for RUN, and identity at
// the completed FINISH; both hold whatever the timing.
TEST(ParallelReview, RunCallsKeepTheWorkerContract) {
    Bytes input(300000);
    std::mt19937 random(4);
    for (auto& b : input) b = static_cast<uint8_t>(random());
    const uint32_t wide = 1 << 20;
    const std::vector<Call> script = {{QvAction::RUN, 300000, wide},
                                      {QvAction::RUN, 0, wide},
                                      {QvAction::RUN, 0, wide},
                                      {QvAction::FINISH, 0, wide}};
    const Trace serial = play(input, 1, script, true);
    for (int workers : {2, 5}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const Trace parallel = play(input, workers, script, true);
        for (size_t call = 0; call < 3; ++call) {
            EXPECT_TRUE(parallel.statuses[call] == QvStatus::RUN_OK ||
                        parallel.statuses[call] == QvStatus::PARAM_ERROR)
                << "call " << call << ": " << qvStatusName(parallel.statuses[call]);
            EXPECT_LE(parallel.consumed[call], input.size());
            if (call > 0) {
                EXPECT_GE(parallel.consumed[call], parallel.consumed[call - 1]);
            }
        }
        EXPECT_TRUE(serial.output == parallel.output);
        EXPECT_EQ(parallel.statuses.back(), QvStatus::STREAM_END);
        EXPECT_EQ(serial.consumed.back(), parallel.consumed.back());
        EXPECT_EQ(serial.produced.back(), parallel.produced.back());
    }
}

}  // namespace

namespace {

// A small good block, then a large one whose primary index lies outside it: the
// serial decoder fails on that block before it has a byte to deliver.
Bytes firstGoodThenUndecodable(Bytes& firstBlockBytes) {
    using namespace streamwriter;
    firstBlockBytes.clear();
    std::mt19937 random(12);
    for (int i = 0; i < 2000; ++i) firstBlockBytes.push_back(static_cast<uint8_t>('a' + random() % 20));
    // The second block large, so that decoding it takes a while.
    Bytes second;
    for (int i = 0; i < 99000; ++i) second.push_back(static_cast<uint8_t>(random()));
    BitWriter w;
    writeStreamHeader(w, '1');
    uint32_t combined = 0;
    for (int b = 0; b < 2; ++b) {
        const Bytes& data = b == 0 ? firstBlockBytes : second;
        const BlockSymbols bs = symbolsForBlock(data);
        BlockFields f;
        f.blockCrc = crcOf(runLengthDecode(data));
        f.primaryIndex = b == 0 ? bs.primaryIndex : 5000000;
        f.inUse = bs.inUse;
        f.symbols = bs.symbols;
        writeBlock(w, f);
        combined = qvek2::combineCrc(combined, f.blockCrc);
    }
    writeTrailer(w, combined);
    return w.finish();
}

struct BufferRun {
    QvStatus status;
    std::string diagnostics;
};

BufferRun bufferDecompress(const Bytes& stream, uint32_t room, int workers, int verbosity) {
    Bytes out(room + 1);
    uint32_t length = room;
    testing::internal::CaptureStderr();
    const QvStatus status = qvBuffToBuffDecompressWorkers(
        out.data(), &length, stream.data(), static_cast<uint32_t>(stream.size()), 0, verbosity, workers);
    return {status, testing::internal::GetCapturedStderr()};
}

// The room ends exactly where the first block ends. One worker goes on
// decoding the next block with no room left, so it reports that block's
// damage (DATA_ERROR) and, at verbosity 2, its opening diagnostic; with
// workers the engine returns as soon as the room is full unless the next
// block's job happens to be done, so the call answers OUTBUFF_FULL, or
// DATA_ERROR, depending on timing (19 runs in 20 before the fix).
TEST(ParallelReview, RoomFullAtABoundaryStillDecodesTheNextBlock) {
    Bytes first;
    const Bytes stream = firstGoodThenUndecodable(first);
    const auto room = static_cast<uint32_t>(streamwriter::runLengthDecode(first).size());
    const BufferRun serial = bufferDecompress(stream, room, 1, 2);
    EXPECT_EQ(serial.status, QvStatus::DATA_ERROR);
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const BufferRun parallel = bufferDecompress(stream, room, 4, 2);
        EXPECT_EQ(serial.status, parallel.status);
        EXPECT_EQ(serial.diagnostics, parallel.diagnostics);
    }
}

}  // namespace

namespace {

// Thousands of tiny blocks (a FLUSH every few bytes): the candidate list
// fills with real boundaries far ahead of the jobs, and every block is
// shorter than a scan piece.
TEST(ParallelReview, ThousandsOfTinyBlocksFillTheCandidateList) {
    std::mt19937 random(21);
    Bytes data(30000);
    for (auto& b : data) b = static_cast<uint8_t>('a' + random() % 26);
    Bytes stream;
    QvStream strm{};
    ASSERT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
    Bytes room(1 << 16);
    for (size_t at = 0; at < data.size(); at += 7) {
        strm.nextInput = data.data() + at;
        strm.inputAvailable = static_cast<uint32_t>(std::min<size_t>(7, data.size() - at));
        const QvAction action = at + 7 >= data.size() ? QvAction::FINISH : QvAction::FLUSH;
        QvStatus status;
        do {
            strm.nextOutput = room.data();
            strm.outputSpace = static_cast<uint32_t>(room.size());
            status = qvCompress(&strm, action);
            stream.insert(stream.end(), room.data(), strm.nextOutput);
        } while (status == QvStatus::FLUSH_OK || status == QvStatus::FINISH_OK);
        ASSERT_TRUE(status == QvStatus::RUN_OK || status == QvStatus::STREAM_END);
    }
    ASSERT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    const std::string tail = "trailing bytes";
    stream.insert(stream.end(), tail.begin(), tail.end());
    for (const Way& way : {kWays[0], kWays[1], kWays[2], Way{"1-byte input", 1, 3}}) {
        const Result serial = decompressdriver::decompress(stream, 0, way.inPiece, way.outPiece);
        ASSERT_EQ(serial.status, QvStatus::STREAM_END);
        ASSERT_TRUE(serial.output == data);
        for (int workers : {2, 7}) {
            SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(workers) + " workers");
            expectSame(serial, decompressdriver::decompress(stream, 0, way.inPiece, way.outPiece, 0, workers));
        }
    }
}

}  // namespace

namespace {

// The system refusing every thread: the stream's own thread codes and
// decodes the blocks, with the same bytes. Threads are refused by an
// address-space limit too tight for a thread's stack but loose enough for
// the streams' arrays, which are all obtained before the first thread.
// Not under the sanitizers, whose shadow memory such a limit breaks.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The child's half: compresses with every thread refused; its exit value
// says how far it got.
[[noreturn]] void compressWithThreadsRefused(const Bytes& data, const Bytes& expected) {
    Bytes out(expected.size() + 100);
    // Every array first, so that only the threads meet the limit.
    QvStream c{};
    if (qvCompressInit(&c, 1, 0, 0) != QvStatus::OK || qvCompressSetWorkers(&c, 3) != QvStatus::OK) {
        std::_Exit(10);
    }
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlimit limit{static_cast<rlim_t>(pages) * 4096 + (4u << 20),
                       static_cast<rlim_t>(pages) * 4096 + (4u << 20)};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(11);
    std::thread probe;
    try {
        probe = std::thread([] {});
        probe.join();
        std::_Exit(12);  // the limit did not refuse a thread
    } catch (...) {
    }
    c.nextInput = data.data();
    c.inputAvailable = static_cast<uint32_t>(data.size());
    c.nextOutput = out.data();
    c.outputSpace = static_cast<uint32_t>(out.size());
    QvStatus status;
    while ((status = qvCompress(&c, QvAction::FINISH)) == QvStatus::FINISH_OK) {
    }
    if (status != QvStatus::STREAM_END) std::_Exit(13);
    const uint32_t length = c.outputProduced;
    (void)qvCompressEnd(&c);
    if (length != expected.size() || std::memcmp(out.data(), expected.data(), length) != 0) {
        std::_Exit(14);
    }
    std::_Exit(0);
}

TEST(ParallelReview, RefusedThreadsStillGiveTheSameBytes) {
    std::mt19937 random(5);
    Bytes data(350000);
    for (auto& b : data) b = static_cast<uint8_t>('a' + random() % 9);
    Bytes expected(data.size() + 5000);
    uint32_t expectedLength = static_cast<uint32_t>(expected.size());
    ASSERT_EQ(qvBuffToBuffCompress(expected.data(), &expectedLength, data.data(),
                                   static_cast<uint32_t>(data.size()), 1, 0, 0),
              QvStatus::OK);
    expected.resize(expectedLength);
    // A fresh process: one forked from this one keeps the stacks of the
    // threads earlier tests ended, and would be given one of those.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(compressWithThreadsRefused(data, expected), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
