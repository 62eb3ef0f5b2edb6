// Compression with workers against compression without: the same bytes,
// delivered at the same points of every FLUSH, the same totals and the same
// diagnostics, however input and output room are offered; and the error
// paths of a stream that owns threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corpus_file.h"
#include "counting_allocator.h"
#include "qvek2.h"
#include "sanitizer_build.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(random());
    return v;
}

// The block shapes that stress the sorts and the run-length stage.
std::vector<uint8_t> generated(const std::string& shape, size_t n) {
    std::vector<uint8_t> v(n);
    if (shape == "all-equal") {
        std::fill(v.begin(), v.end(), 'a');
    } else if (shape == "period-2") {
        for (size_t i = 0; i < n; ++i) v[i] = i % 2 ? 'b' : 'a';
    } else if (shape == "long-period") {
        const std::vector<uint8_t> piece = randomBytes(30000, 7);
        for (size_t i = 0; i < n; ++i) v[i] = piece[i % piece.size()];
    } else if (shape == "runs") {
        // Runs of every length around the stage's limits of 4 and 255.
        std::mt19937 random(11);
        size_t i = 0;
        while (i < n) {
            const size_t run = std::min<size_t>(n - i, 1 + random() % 300);
            std::fill(v.begin() + static_cast<long>(i), v.begin() + static_cast<long>(i + run),
                      static_cast<uint8_t>(random() % 4));
            i += run;
        }
    } else {
        v = randomBytes(n, 3);
    }
    return v;
}

struct Offering {
    const char* name;
    size_t inPiece;     // 0: everything at once
    size_t outPiece;    // 0: all the room the stream can need
    size_t flushEvery;  // 0: no FLUSH; else a FLUSH after about this many bytes
};

// Hooks that hand out blocks whose ends share their pages with guard bytes:
// each block starts kSkew bytes into a page, after kSkew guard bytes, and
// guard bytes follow it to the end of its last page. A worker that hands
// pages of its arrays back to the system (their contents then read as zeros
// or as whatever backs them) must keep to the whole pages inside what it no
// longer needs: one rounded outwards wipes the guard before an array.
struct GuardedAllocator {
    static constexpr size_t kPage = 4096;
    static constexpr size_t kSkew = 24;
    static constexpr uint8_t kGuard = 0xa5;
    std::map<void*, std::pair<uint8_t*, size_t>> live;  // block: its region, its length
    int wipedGuards = 0;

    static size_t regionBytes(size_t bytes) {
        return (kPage + bytes + kSkew + kPage - 1) / kPage * kPage;
    }
    static void* allocate(void* context, uint32_t count, uint32_t size) {
        auto* self = static_cast<GuardedAllocator*>(context);
        const size_t bytes = static_cast<size_t>(count) * size;
        const size_t whole = regionBytes(bytes);
        auto* region = static_cast<uint8_t*>(std::aligned_alloc(kPage, whole));
        if (region == nullptr) return nullptr;
        std::fill(region, region + whole, kGuard);
        uint8_t* block = region + kPage - kSkew;
        self->live[block] = {region, bytes};
        return block;
    }
    static void release(void* context, void* pointer) {
        auto* self = static_cast<GuardedAllocator*>(context);
        const auto it = self->live.find(pointer);
        ASSERT_NE(it, self->live.end());
        uint8_t* const region = it->second.first;
        const size_t bytes = it->second.second;
        const uint8_t* const start = region;
        const uint8_t* const block = static_cast<uint8_t*>(pointer);
        const uint8_t* end = region + regionBytes(bytes);
        if (std::any_of(start, block, [](uint8_t b) { return b != kGuard; }) ||
            std::any_of(block + bytes, end, [](uint8_t b) { return b != kGuard; })) {
            ++self->wipedGuards;
        }
        self->live.erase(it);
        std::free(region);
    }
    void install(QvStream& stream) {
        stream.allocate = &GuardedAllocator::allocate;
        stream.release = &GuardedAllocator::release;
        stream.hookContext = this;
    }
};

struct CompressRun {
    std::vector<uint8_t> output;
    std::vector<size_t> flushedAt;  // output length at each completed FLUSH
    uint32_t inputTotal = 0;
    uint32_t outputTotal = 0;
};

CompressRun compressWith(const std::vector<uint8_t>& input, int level, int workers, const Offering& way,
                 int verbosity = 0, GuardedAllocator* hooks = nullptr) {
    CompressRun run;
    QvStream strm{};
    if (hooks != nullptr) hooks->install(strm);
    EXPECT_EQ(qvCompressInit(&strm, level, verbosity, 0), QvStatus::OK);
    if (workers > 1) {
        EXPECT_EQ(qvCompressSetWorkers(&strm, workers), QvStatus::OK);
    }
    const size_t whole = input.size() + input.size() / 100 + 600;
    std::vector<uint8_t> room(way.outPiece == 0 ? whole : way.outPiece);
    std::mt19937 random(5);
    auto call = [&](QvAction action) {
        strm.nextOutput = room.data();
        strm.outputSpace = static_cast<uint32_t>(room.size());
        const QvStatus status = qvCompress(&strm, action);
        run.output.insert(run.output.end(), room.data(), strm.nextOutput);
        return status;
    };
    size_t fed = 0;
    size_t sinceFlush = 0;
    while (fed < input.size()) {
        const size_t n = way.inPiece == 0 ? input.size() - fed
                                          : std::min(input.size() - fed, 1 + random() % way.inPiece);
        strm.nextInput = input.data() + fed;
        strm.inputAvailable = static_cast<uint32_t>(n);
        while (strm.inputAvailable > 0) {
            const QvStatus status = call(QvAction::RUN);
            EXPECT_EQ(status, QvStatus::RUN_OK);
            if (status != QvStatus::RUN_OK) return run;
        }
        fed += n;
        sinceFlush += n;
        if (way.flushEvery != 0 && sinceFlush >= way.flushEvery) {
            sinceFlush = 0;
            QvStatus status;
            while ((status = call(QvAction::FLUSH)) == QvStatus::FLUSH_OK) {
            }
            EXPECT_EQ(status, QvStatus::RUN_OK);
            run.flushedAt.push_back(run.output.size());
        }
    }
    QvStatus status;
    while ((status = call(QvAction::FINISH)) == QvStatus::FINISH_OK) {
    }
    EXPECT_EQ(status, QvStatus::STREAM_END);
    EXPECT_EQ(call(QvAction::FINISH), QvStatus::SEQUENCE_ERROR);
    run.inputTotal = strm.inputConsumed;
    run.outputTotal = strm.outputProduced;
    EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    return run;
}

void expectSameRuns(const CompressRun& serial, const CompressRun& parallel) {
    EXPECT_EQ(serial.output.size(), parallel.output.size());
    EXPECT_TRUE(serial.output == parallel.output);
    EXPECT_EQ(serial.flushedAt, parallel.flushedAt);
    EXPECT_EQ(serial.inputTotal, parallel.inputTotal);
    EXPECT_EQ(serial.outputTotal, parallel.outputTotal);
}

const Offering kOfferings[] = {
    {"at once", 0, 0, 0},
    {"1-byte output", 0, 1, 0},
    {"small pieces", 7000, 977, 0},
    {"flush points", 50000, 4096, 120000},
    {"tiny pieces with flushes", 300, 13, 40000},
};

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Input> corpusInputs() {
    std::vector<Input> inputs;
    for (const char* name : {"canterbury/alice29.txt", "canterbury/kennedy.xls", "large/E.coli",
                             "misc/fireworks.jpeg", "misc/zerosukkanooa"}) {
        std::vector<uint8_t> bytes = readCorpus(name);
        // Enough for several level-1 blocks and two of level 9.
        if (bytes.size() > 1200000) bytes.resize(1200000);
        inputs.push_back({name, bytes});
    }
    return inputs;
}

std::vector<Input> shapeInputs() {
    std::vector<Input> inputs;
    for (const char* shape : {"all-equal", "period-2", "long-period", "runs", "random"}) {
        inputs.push_back({shape, generated(shape, 450000)});
    }
    return inputs;
}

std::vector<Input> tinyInputs() {
    std::vector<Input> inputs;
    for (size_t n : {0, 1, 2, 4, 5, 255, 256, 100000}) {
        inputs.push_back({"tiny " + std::to_string(n), generated("runs", n)});
    }
    return inputs;
}

void expectSameForEveryOffering(const std::vector<Input>& inputs) {
    for (const Input& input : inputs) {
        for (int level : {1, 9}) {
            for (const Offering& way : kOfferings) {
                // Byte-at-a-time output over megabytes says nothing new.
                if (way.outPiece == 1 && input.bytes.size() > 200000) continue;
                const CompressRun serial = compressWith(input.bytes, level, 1, way);
                for (int workers : {2, 3, 8}) {
                    SCOPED_TRACE(input.name + ", level " + std::to_string(level) + ", " + way.name +
                                 ", " + std::to_string(workers) + " workers");
                    expectSameRuns(serial, compressWith(input.bytes, level, workers, way));
                }
            }
        }
    }
}

TEST(ParallelCompress, SameBytesAsOneWorkerForEveryCorpusFile) {
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "the smaller identity cases cover its threading, at a tenth of the time under ThreadSanitizer";
    expectSameForEveryOffering(corpusInputs());
}

TEST(ParallelCompress, SameBytesAsOneWorkerForTheGeneratedShapes) {
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "the smaller identity cases cover its threading, at a tenth of the time under ThreadSanitizer";
    expectSameForEveryOffering(shapeInputs());
}

TEST(ParallelCompress, SameBytesAsOneWorkerForTinyInputs) {
    expectSameForEveryOffering(tinyInputs());
}

// Blocks that finish before an older one move their coded bytes out of their
// work array to wait; with more waiting than there are parking buffers, the
// rest keep their arrays. Level-1 blocks that alternate between slow and
// large (random), quick and tiny (one byte repeated) and text make many of
// both, at counts with a few parking buffers and with many, also through
// flushes, where a block's bits go out while younger ones wait parked.
TEST(ParallelCompress, BlocksThatWaitForOlderOnesKeepTheirBytes) {
    const std::vector<uint8_t> text = readCorpus("canterbury/alice29.txt");
    std::vector<uint8_t> input;
    for (int block = 0; block < 24; ++block) {
        std::vector<uint8_t> piece;
        if (block % 3 == 0) {
            piece = randomBytes(100000, static_cast<uint32_t>(block));
        } else if (block % 3 == 1) {
            piece.assign(100000, static_cast<uint8_t>(block));
        } else {
            piece.assign(text.begin(), text.begin() + std::min<size_t>(text.size(), 100000));
        }
        input.insert(input.end(), piece.begin(), piece.end());
    }
    const Offering ways[] = {kOfferings[0], kOfferings[3]};
    for (const Offering& way : ways) {
        const CompressRun serial = compressWith(input, 1, 1, way);
        // Parking starts at five workers; one count shows ThreadSanitizer
        // its orderings.
        const std::vector<int> counts = qvek2_test::kThreadSanitizer ? std::vector<int>{8} : std::vector<int>{5, 8, 15};
        for (int workers : counts) {
            SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(workers) + " workers");
            expectSameRuns(serial, compressWith(input, 1, workers, way));
        }
    }
}

// The scratch pages a worker's sort is done with go back to the system after
// each sort, in arrays that the hooks place at no page boundary: the bytes
// are those of one worker and every guard byte is kept. Text, random bytes
// and a long period take the induced sort with scratch of different depths;
// the equal rotations of the repeated byte take the others, which release
// nothing.
TEST(ParallelCompress, SpentScratchPagesGoBackAndNothingBesideThem) {
    const std::vector<uint8_t> text = readCorpus("canterbury/alice29.txt");
    std::vector<uint8_t> input;
    for (const char* shape : {"random", "long-period", "all-equal", "runs"}) {
        const std::vector<uint8_t> piece = generated(shape, 150000);
        input.insert(input.end(), piece.begin(), piece.end());
        input.insert(input.end(), text.begin(), text.begin() + std::min<size_t>(text.size(), 150000));
    }
    // One level and one count show ThreadSanitizer the orderings.
    const std::vector<int> levels = qvek2_test::kThreadSanitizer ? std::vector<int>{1} : std::vector<int>{1, 2};
    const std::vector<int> counts = qvek2_test::kThreadSanitizer ? std::vector<int>{6} : std::vector<int>{2, 6};
    for (int level : levels) {
        const CompressRun serial = compressWith(input, level, 1, kOfferings[0]);
        for (int workers : counts) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(workers) +
                         " workers");
            GuardedAllocator hooks;
            expectSameRuns(serial, compressWith(input, level, workers, kOfferings[0], 0, &hooks));
            EXPECT_EQ(hooks.wipedGuards, 0);
            EXPECT_TRUE(hooks.live.empty());
        }
    }
}

TEST(ParallelCompress, OneByteInputPiecesAcrossBlocks) {
    const std::vector<uint8_t> input = generated("runs", 250000);
    const Offering way{"1-byte input", 1, 333, 0};
    const CompressRun serial = compressWith(input, 1, 1, way);
    expectSameRuns(serial, compressWith(input, 1, 3, way));
}

TEST(ParallelCompress, WorkFactorsGiveTheSameBytes) {
    const std::vector<uint8_t> input = generated("long-period", 300000);
    for (int workFactor : {1, 30, 250}) {
        std::vector<uint8_t> a(400000), b(400000);
        uint32_t lengthA = 400000, lengthB = 400000;
        ASSERT_EQ(qvBuffToBuffCompress(a.data(), &lengthA, input.data(),
                                       static_cast<uint32_t>(input.size()), 2, 0, workFactor),
                  QvStatus::OK);
        ASSERT_EQ(qvBuffToBuffCompressWorkers(b.data(), &lengthB, input.data(),
                                              static_cast<uint32_t>(input.size()), 2, 0,
                                              workFactor, 4),
                  QvStatus::OK);
        ASSERT_EQ(lengthA, lengthB);
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + lengthA, b.begin())) << workFactor;
    }
}

// The diagnostics of levels 2 to 4: every block's lines, in block order,
// including the byte counts of the section line, which depend on where in a
// byte each block begins.
TEST(ParallelCompress, DiagnosticsAreTheSameLinesInTheSameOrder) {
    std::vector<uint8_t> input = readCorpus("canterbury/alice29.txt");
    const std::vector<uint8_t> repetitive = generated("period-2", 120000);
    input.insert(input.end(), repetitive.begin(), repetitive.end());
    const std::vector<uint8_t> tail = readCorpus("canterbury/kennedy.xls");
    input.insert(input.end(), tail.begin(), tail.begin() + 150000);
    const Offering way{"flush points", 30000, 2048, 70000};
    for (int verbosity : {2, 3, 4}) {
        testing::internal::CaptureStderr();
        const CompressRun serial = compressWith(input, 1, 1, way, verbosity);
        const std::string serialLines = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        const CompressRun parallel = compressWith(input, 1, 4, way, verbosity);
        const std::string parallelLines = testing::internal::GetCapturedStderr();
        SCOPED_TRACE("verbosity " + std::to_string(verbosity));
        expectSameRuns(serial, parallel);
        EXPECT_GT(serialLines.size(), 100u);
        EXPECT_EQ(serialLines, parallelLines);
    }
}

TEST(ParallelCompress, WorkerCountIsSetOnlyBeforeTheFirstByte) {
    QvStream strm{};
    ASSERT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
    EXPECT_EQ(qvCompressSetWorkers(&strm, 0), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvCompressSetWorkers(&strm, QV_MAX_WORKERS + 1), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvCompressSetWorkers(nullptr, 2), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvCompressSetWorkers(&strm, 4), QvStatus::OK);
    EXPECT_EQ(qvCompressSetWorkers(&strm, 2), QvStatus::OK);  // changed again, still untouched
    QvStream copy = strm;
    EXPECT_EQ(qvCompressSetWorkers(&copy, 2), QvStatus::PARAM_ERROR);
    // A RUN without input changes nothing, so the count may still change.
    strm.inputAvailable = 0;
    EXPECT_EQ(qvCompress(&strm, QvAction::RUN), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvCompressSetWorkers(&strm, 3), QvStatus::OK);
    const uint8_t byte = 'x';
    uint8_t out[64];
    strm.nextInput = &byte;
    strm.inputAvailable = 1;
    strm.nextOutput = out;
    strm.outputSpace = sizeof out;
    EXPECT_EQ(qvCompress(&strm, QvAction::RUN), QvStatus::RUN_OK);
    EXPECT_EQ(qvCompressSetWorkers(&strm, 2), QvStatus::SEQUENCE_ERROR);
    EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);

    // An empty FLUSH writes the header: the stream has begun.
    QvStream flushed{};
    ASSERT_EQ(qvCompressInit(&flushed, 1, 0, 0), QvStatus::OK);
    flushed.inputAvailable = 0;
    flushed.nextOutput = out;
    flushed.outputSpace = sizeof out;
    EXPECT_EQ(qvCompress(&flushed, QvAction::FLUSH), QvStatus::RUN_OK);
    EXPECT_EQ(qvCompressSetWorkers(&flushed, 2), QvStatus::SEQUENCE_ERROR);
    EXPECT_EQ(qvCompressEnd(&flushed), QvStatus::OK);
}

// Every allocation the workers need, failed in turn: MEM_ERROR with nothing
// kept, and the stream goes on with its previous count.
TEST(ParallelCompress, EveryWorkerAllocationFailureIsACleanMemError) {
    const std::vector<uint8_t> input = generated("runs", 150000);
    const CompressRun expected = compressWith(input, 1, 1, kOfferings[0]);
    CountingAllocator probe;
    {
        QvStream strm{};
        probe.install(strm);
        ASSERT_EQ(qvCompressInit(&strm, 1, 2, 0), QvStatus::OK);
        const size_t before = probe.requests.size();
        ASSERT_EQ(qvCompressSetWorkers(&strm, 3), QvStatus::OK);
        probe.failAt = static_cast<int>(probe.requests.size() - before);  // count only
        qvCompressEnd(&strm);
    }
    const int workerRequests = probe.failAt;
    ASSERT_GT(workerRequests, 6);
    for (int k = 0; k < workerRequests; ++k) {
        CountingAllocator allocator;
        QvStream strm{};
        allocator.install(strm);
        ASSERT_EQ(qvCompressInit(&strm, 1, 2, 0), QvStatus::OK);
        const size_t liveAfterInit = allocator.live.size();
        allocator.failAt = static_cast<int>(allocator.requests.size()) + k;
        EXPECT_EQ(qvCompressSetWorkers(&strm, 3), QvStatus::MEM_ERROR) << k;
        EXPECT_EQ(allocator.live.size(), liveAfterInit) << k;
        EXPECT_EQ(allocator.badReleases, 0);
        // Still a working single-worker stream.
        std::vector<uint8_t> out(200000);
        strm.nextInput = input.data();
        strm.inputAvailable = static_cast<uint32_t>(input.size());
        strm.nextOutput = out.data();
        strm.outputSpace = static_cast<uint32_t>(out.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::STREAM_END);
        testing::internal::GetCapturedStderr();
        out.resize(strm.outputProduced);
        EXPECT_TRUE(out == expected.output) << k;
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
        EXPECT_TRUE(allocator.live.empty()) << k;
    }
}

// Workers come on top of what init took: setting them gives nothing of it
// back, and going back to one worker gives back exactly what they took,
// asks for nothing and so cannot fail, even with every request failing.
TEST(ParallelCompress, WorkersAllocateOnTopOfInitAndOneWorkerAgainAllocatesNothing) {
    const std::vector<uint8_t> input = generated("runs", 150000);
    const CompressRun expected = compressWith(input, 1, 1, kOfferings[0]);
    for (int verbosity : {0, 2}) {
        CountingAllocator allocator;
        QvStream strm{};
        allocator.install(strm);
        ASSERT_EQ(qvCompressInit(&strm, 1, verbosity, 0), QvStatus::OK);
        const std::map<void*, size_t> initBlocks = allocator.live;
        ASSERT_EQ(initBlocks.size(), 4u);
        ASSERT_EQ(qvCompressSetWorkers(&strm, 4), QvStatus::OK);
        EXPECT_EQ(allocator.releases, 0);
        for (const auto& [block, bytes] : initBlocks) EXPECT_EQ(allocator.live.count(block), 1u);
        const size_t requestsWithWorkers = allocator.requests.size();
        allocator.failAt = static_cast<int>(requestsWithWorkers);
        EXPECT_EQ(qvCompressSetWorkers(&strm, 1), QvStatus::OK);
        EXPECT_EQ(allocator.requests.size(), requestsWithWorkers);
        EXPECT_EQ(static_cast<size_t>(allocator.releases), requestsWithWorkers - initBlocks.size());
        EXPECT_TRUE(allocator.live == initBlocks);
        EXPECT_EQ(allocator.badReleases, 0);
        std::vector<uint8_t> out(200000);
        strm.nextInput = input.data();
        strm.inputAvailable = static_cast<uint32_t>(input.size());
        strm.nextOutput = out.data();
        strm.outputSpace = static_cast<uint32_t>(out.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::STREAM_END);
        testing::internal::GetCapturedStderr();
        out.resize(strm.outputProduced);
        EXPECT_TRUE(out == expected.output);
        EXPECT_EQ(allocator.requests.size(), requestsWithWorkers);
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
        EXPECT_TRUE(allocator.live.empty());
        EXPECT_EQ(allocator.badReleases, 0);
    }
}

// Abandoned in mid-stream with every worker busy: the end call stops and
// joins them and gives everything back.
TEST(ParallelCompress, EndingInMidStreamWithWorkersBusyReleasesEverything) {
    const std::vector<uint8_t> input = generated("random", 3000000);
    for (int level : {1, 9}) {
        CountingAllocator allocator;
        QvStream strm{};
        allocator.install(strm);
        ASSERT_EQ(qvCompressInit(&strm, level, 0, 0), QvStatus::OK);
        ASSERT_EQ(qvCompressSetWorkers(&strm, 4), QvStatus::OK);
        std::vector<uint8_t> out(1000);
        strm.nextInput = input.data();
        strm.inputAvailable = static_cast<uint32_t>(input.size());
        strm.nextOutput = out.data();
        strm.outputSpace = static_cast<uint32_t>(out.size());
        EXPECT_EQ(qvCompress(&strm, QvAction::RUN), QvStatus::RUN_OK);
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
        EXPECT_TRUE(allocator.live.empty());
        EXPECT_EQ(allocator.badReleases, 0);
    }
}

// With no output room at all a RUN takes input while jobs are free and then
// reports that it can do nothing, as a serial stream does once its block is
// full; it never waits for a block it could not deliver anyway.
TEST(ParallelCompress, NoOutputRoomNeverBlocks) {
    const std::vector<uint8_t> input = generated("random", 2000000);
    QvStream strm{};
    ASSERT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
    ASSERT_EQ(qvCompressSetWorkers(&strm, 2), QvStatus::OK);
    strm.nextInput = input.data();
    strm.inputAvailable = static_cast<uint32_t>(input.size());
    strm.outputSpace = 0;
    uint8_t unused = 0;
    strm.nextOutput = &unused;
    QvStatus status;
    int calls = 0;
    while ((status = qvCompress(&strm, QvAction::RUN)) == QvStatus::RUN_OK) ASSERT_LT(++calls, 1000);
    EXPECT_EQ(status, QvStatus::PARAM_ERROR);
    EXPECT_LT(strm.inputConsumed, input.size());
    EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
}

TEST(ParallelCompress, FileHandleThatFailsWithWorkersBusy) {
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    std::setvbuf(full, nullptr, _IONBF, 0);
    const std::vector<uint8_t> input = generated("random", 2500000);
    QvStatus status;
    QvFile* handle = qvWriteOpen(&status, full, 1, 0, 0);
    ASSERT_NE(handle, nullptr);
    qvWriteSetWorkers(&status, handle, 4);
    ASSERT_EQ(status, QvStatus::OK);
    qvWrite(&status, handle, input.data(), static_cast<int32_t>(input.size()));
    EXPECT_EQ(status, QvStatus::IO_ERROR);
    qvWriteClose(&status, handle, 1, nullptr, nullptr);
    EXPECT_EQ(status, QvStatus::IO_ERROR);  // the file's error indicator stays set
    std::clearerr(full);
    qvWriteClose(&status, handle, 1, nullptr, nullptr);
    EXPECT_EQ(status, QvStatus::OK);
    std::fclose(full);
}

TEST(ParallelCompress, FileHandlesAndBufferCallsAgreeWithOneWorker) {
    const std::vector<uint8_t> input = readCorpus("large/E.coli");
    std::vector<std::vector<uint8_t>> outputs;
    for (int workers : {1, 5}) {
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        QvStatus status;
        QvFile* handle = qvWriteOpen(&status, file, 3, 0, 0);
        ASSERT_NE(handle, nullptr);
        qvWriteSetWorkers(&status, handle, workers);
        ASSERT_EQ(status, QvStatus::OK);
        for (size_t at = 0; at < input.size(); at += 100000) {
            const size_t n = std::min<size_t>(100000, input.size() - at);
            qvWrite(&status, handle, input.data() + at, static_cast<int32_t>(n));
            ASSERT_EQ(status, QvStatus::OK);
        }
        qvWriteSetWorkers(&status, handle, 2);
        EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
        uint32_t in = 0, out = 0;
        qvWriteClose(&status, handle, 0, &in, &out);
        ASSERT_EQ(status, QvStatus::OK);
        EXPECT_EQ(in, input.size());
        std::vector<uint8_t> bytes(out);
        std::rewind(file);
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
        outputs.push_back(bytes);
    }
    EXPECT_TRUE(outputs[0] == outputs[1]);
    std::vector<uint8_t> buffer(input.size() + input.size() / 100 + 600);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(qvBuffToBuffCompressWorkers(buffer.data(), &length, input.data(),
                                          static_cast<uint32_t>(input.size()), 3, 0, 0, 7),
              QvStatus::OK);
    buffer.resize(length);
    EXPECT_TRUE(buffer == outputs[0]);
    uint32_t unused = 10;
    EXPECT_EQ(qvBuffToBuffCompressWorkers(buffer.data(), &unused, input.data(), 1, 3, 0, 0, 0),
              QvStatus::PARAM_ERROR);
}

}  // namespace
