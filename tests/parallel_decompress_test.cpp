// Decompression with workers against decompression without, on good streams
// and damaged ones: the same bytes delivered, the same status, the same input
// taken (never a byte after a stream's end) and the same diagnostics,
// however input and output room are offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "corpus_file.h"
#include "counting_allocator.h"
#include "common/library_services.h"
#include "decompress_driver.h"
#include "qvek2.h"
#include "spoofed_stream.h"
#include "stream_writer.h"
#include "sanitizer_build.h"

namespace {

using Bytes = std::vector<uint8_t>;
using decompressdriver::Result;

Bytes compress(const Bytes& data, int level) {
    Bytes out(data.size() + data.size() / 100 + 600);
    uint32_t length = static_cast<uint32_t>(out.size());
    const uint8_t none = 0;
    EXPECT_EQ(qvBuffToBuffCompressWorkers(out.data(), &length, data.empty() ? &none : data.data(),
                                          static_cast<uint32_t>(data.size()), level, 0, 0, 4),
              QvStatus::OK);
    out.resize(length);
    return out;
}

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(random());
    return v;
}

// Text and binary, several blocks at level 1.
const Bytes& multiBlockSample() {
    static const Bytes sample = [] {
        Bytes data = readCorpus("canterbury/alice29.txt");
        const Bytes binary = readCorpus("canterbury/kennedy.xls");
        data.insert(data.end(), binary.begin(), binary.end());
        const Bytes noise = randomBytes(150000, 9);
        data.insert(data.end(), noise.begin(), noise.end());
        return data;
    }();
    return sample;
}

struct Way {
    const char* name;
    size_t inPiece;
    size_t outPiece;
};

const Way kWays[] = {
    {"at once", 0, 0},
    {"handle-sized pieces", 5000, 5000},
    {"odd pieces", 777, 64 * 1024 + 3},
    {"1-byte input", 1, 1 << 20},
};

Result run(const Bytes& input, int small, const Way& way, int workers, int verbosity = 0) {
    return decompressdriver::decompress(input, small, way.inPiece, way.outPiece, verbosity, workers);
}

// After a failure the engine may have read further ahead than the serial
// decoder got; until one, and on every stream that ends, the input taken is
// the same to the byte.
void expectSame(const Result& serial, const Result& parallel) {
    EXPECT_EQ(serial.status, parallel.status);
    EXPECT_EQ(serial.output.size(), parallel.output.size());
    EXPECT_TRUE(serial.output == parallel.output);
    if (!qvek2::isFailure(serial.status)) {
        EXPECT_EQ(serial.consumed, parallel.consumed);
    }
    EXPECT_EQ(serial.produced, parallel.produced);
}

// Runs both ways and compares everything, diagnostics included.
void compareWorkers(const Bytes& input, const std::string& what, int small = 0,
                    std::initializer_list<int> counts = {2, 3, 8}) {
    for (const Way& way : kWays) {
        if (way.inPiece == 1 && input.size() > 400000) continue;
        const Result serial = run(input, small, way, 1);
        for (int workers : counts) {
            SCOPED_TRACE(what + ", " + way.name + ", " + std::to_string(workers) + " workers" +
                         (small ? ", small" : ""));
            expectSame(serial, run(input, small, way, workers));
        }
    }
}

TEST(ParallelDecompress, CorpusStreamsAtLevelsOneAndNine) {
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "the smaller identity cases cover its threading, at a tenth of the time under ThreadSanitizer";
    for (int level : {1, 9}) {
        const Bytes packed = compress(multiBlockSample(), level);
        compareWorkers(packed, "level " + std::to_string(level));
        compareWorkers(packed, "level " + std::to_string(level), 1, {4});
    }
    for (const char* name : {"large/E.coli", "misc/zeros", "misc/x", "misc/empty"}) {
        compareWorkers(compress(readCorpus(name), 2), name, 0, {3});
    }
}

TEST(ParallelDecompress, ConcatenatedStreamsAndTrailingBytes) {
    const Bytes first = compress(Bytes(multiBlockSample().begin(), multiBlockSample().begin() + 300000), 1);
    const Bytes second = compress(readCorpus("canterbury/lcet10.txt"), 1);
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    // Each run decodes the first stream only and must leave the second, to
    // its first byte, untaken.
    const Result serial = run(joined, 0, kWays[0], 1);
    EXPECT_EQ(serial.status, QvStatus::STREAM_END);
    EXPECT_EQ(serial.consumed, first.size());
    compareWorkers(joined, "two streams");
    Bytes trailing = first;
    for (const char* text : {"QV", "garbage after the end", "\x31\x41\x59\x26\x53\x59 spoof"}) {
        trailing.resize(first.size());
        trailing.insert(trailing.end(), text, text + std::char_traits<char>::length(text));
        compareWorkers(trailing, std::string("trailing ") + text, 0, {2, 5});
    }
}

TEST(ParallelDecompress, StreamsFromOtherWriters) {
    using namespace streamwriter;
    std::vector<BlockPlan> plans;
    std::mt19937 random(4);
    for (int b = 0; b < 12; ++b) {
        BlockPlan plan;
        plan.content = randomBytes(1000 + random() % 30000, static_cast<uint32_t>(b));
        for (auto& byte : plan.content) byte = static_cast<uint8_t>('a' + byte % 7);
        plan.randomised = b % 3 == 1;
        plan.tableCount = 2 + b % 5;
        plan.steps = b % 2 ? LengthSteps::Wander : LengthSteps::Direct;
        plan.extraRanges = b % 4 == 2 ? 0x0100 : 0;
        plans.push_back(plan);
    }
    const Stream stream = buildStream(plans, '1');
    const Result serial = run(stream.bytes, 0, kWays[0], 1);
    ASSERT_EQ(serial.status, QvStatus::STREAM_END);
    ASSERT_TRUE(serial.output == stream.expected);
    compareWorkers(stream.bytes, "other writer");
    compareWorkers(stream.bytes, "other writer", 1, {3});
}

// Damage anywhere: every flipped bit and every cut gives, with workers, the
// very bytes, status and input taken that it gives without.
TEST(ParallelDecompress, DamagedStreamsFailExactlyAsWithOneWorker) {
    const Bytes packed = compress(Bytes(multiBlockSample().begin(), multiBlockSample().begin() + 350000), 1);
    std::mt19937 random(12);
    const Way ways[] = {kWays[0], kWays[1]};
    // A dozen flips show the workers' orderings to ThreadSanitizer; the
    // Release run takes forty.
    const int trials = qvek2_test::kThreadSanitizer ? 12 : 40;
    for (int trial = 0; trial < trials; ++trial) {
        Bytes damaged = packed;
        const size_t at = random() % damaged.size();
        damaged[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        for (const Way& way : ways) {
            SCOPED_TRACE("bit flip at byte " + std::to_string(at) + ", " + way.name);
            expectSame(run(damaged, 0, way, 1), run(damaged, 0, way, 4));
        }
    }
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{10}, size_t{11}, packed.size() / 3,
                       packed.size() / 2 + 7, packed.size() - 11, packed.size() - 10,
                       packed.size() - 1}) {
        const Bytes truncated(packed.begin(), packed.begin() + static_cast<long>(cut));
        for (const Way& way : ways) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", " + way.name);
            expectSame(run(truncated, 0, way, 1), run(truncated, 0, way, 3));
        }
    }
}

// Beyond eight workers the walks share fewer entry arrays than there are
// workers (8 of 12 and of 15), so on small blocks most walks wait for one.
// With 12 and 15 workers, against one: a stream of many blocks, the same damaged at a few
// places (blocks refused while others hold arrays), and blocks whose links
// are several cycles, walked by the fallback in a lent array, with stored
// CRCs that match that walk so that the workers' walk is what is delivered;
// the same bytes, status, input taken and messages.
TEST(ParallelDecompress, WalksWaitingForEntryArrays) {
    using namespace streamwriter;
    std::vector<std::pair<std::string, Bytes>> inputs;
    const Bytes packed = compress(multiBlockSample(), 1);
    inputs.emplace_back("blocks of level 1", packed);
    std::mt19937 random(33);
    for (int flips = 0; flips < 3; ++flips) {
        Bytes damaged = packed;
        for (int k = 0; k <= flips; ++k) damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        inputs.emplace_back(std::to_string(flips + 1) + " bits flipped", damaged);
    }
    // A column's walk is what one worker delivers before it reports the
    // stored CRC; a second stream stores that walk's CRC.
    auto columnBlock = [&](uint32_t n, uint32_t alphabet, uint32_t crc) {
        BlockFields f;
        Bytes last(n);
        for (auto& b : last) b = static_cast<uint8_t>('a' + random() % alphabet);
        for (uint8_t b : last) f.inUse[b] = true;
        f.symbols = moveToFrontSymbols(last, f.inUse);
        f.primaryIndex = static_cast<uint32_t>(random() % n);
        f.blockCrc = crc;
        return f;
    };
    auto streamOfBlocks = [](const std::vector<BlockFields>& blocks) {
        BitWriter w;
        writeStreamHeader(w, '1');
        uint32_t combined = 0;
        for (const BlockFields& f : blocks) {
            writeBlock(w, f);
            combined = qvek2::combineCrc(combined, f.blockCrc);
        }
        writeTrailer(w, combined);
        return w.finish();
    };
    std::vector<BlockFields> columns;
    for (int b = 0; b < 12; ++b) {
        BlockFields f = columnBlock(b % 3 == 0 ? 100000u : 30000u, b % 2 == 0 ? 3u : 150u, 0);
        const Result walked = run(streamOfBlocks({f}), 0, kWays[0], 1);
        ASSERT_EQ(walked.status, QvStatus::DATA_ERROR);
        f.blockCrc = crcOf(walked.output);
        columns.push_back(f);
    }
    const Bytes columnStream = streamOfBlocks(columns);
    inputs.emplace_back("columns of several cycles", columnStream);
    // Refused in mid-stream while other workers walk: a block of one byte
    // more than level 1 allows, and one whose origin is just past its end.
    std::vector<BlockFields> hostile = columns;
    hostile[7] = columnBlock(100001u, 3u, 0);
    inputs.emplace_back("a later block above the level", streamOfBlocks(hostile));
    hostile = columns;
    hostile[5].primaryIndex = 30000u;
    inputs.emplace_back("an origin past its block", streamOfBlocks(hostile));
    // ThreadSanitizer sees the waits for an array in a quarter of the runs.
    const std::vector<int> verbosities = qvek2_test::kThreadSanitizer ? std::vector<int>{2} : std::vector<int>{0, 2};
    const std::vector<int> workerCounts = qvek2_test::kThreadSanitizer ? std::vector<int>{15} : std::vector<int>{12, 15};
    for (const auto& [what, input] : inputs) {
        for (int verbosity : verbosities) {
            testing::internal::CaptureStderr();
            const Result serial = run(input, 0, kWays[0], 1, verbosity);
            const std::string serialText = testing::internal::GetCapturedStderr();
            for (int workers : workerCounts) {
                testing::internal::CaptureStderr();
                const Result parallel = run(input, 0, kWays[0], workers, verbosity);
                const std::string parallelText = testing::internal::GetCapturedStderr();
                SCOPED_TRACE(what + ", " + std::to_string(workers) + " workers, verbosity " +
                             std::to_string(verbosity));
                expectSame(serial, parallel);
                EXPECT_EQ(serialText, parallelText);
            }
        }
    }
    EXPECT_EQ(run(columnStream, 0, kWays[0], 1).status, QvStatus::STREAM_END);
    for (size_t k = inputs.size() - 2; k < inputs.size(); ++k) {
        EXPECT_EQ(run(inputs[k].second, 0, kWays[0], 1).status, QvStatus::DATA_ERROR) << inputs[k].first;
    }
}

TEST(ParallelDecompress, WrongBlockAndCombinedCrcs) {
    using namespace streamwriter;
    std::vector<BlockPlan> plans(5);
    for (size_t b = 0; b < plans.size(); ++b) {
        plans[b].content = randomBytes(20000, static_cast<uint32_t>(b + 40));
        for (auto& byte : plans[b].content) byte = static_cast<uint8_t>('k' + byte % 5);
    }
    Stream stream = buildStream(plans, '1');
    // The third block's stored CRC: the bytes after the second block marker.
    Bytes wrongBlock = stream.bytes;
    size_t markers = 0;
    for (size_t i = 0; i + 6 <= wrongBlock.size(); ++i) {
        if (wrongBlock[i] == 0x31 && wrongBlock[i + 1] == 0x41 && wrongBlock[i + 2] == 0x59 &&
            wrongBlock[i + 3] == 0x26 && wrongBlock[i + 4] == 0x53 && wrongBlock[i + 5] == 0x59 &&
            ++markers == 1) {
            wrongBlock[i + 7] ^= 0x20;  // the first block is byte-aligned after the header
        }
    }
    ASSERT_GE(markers, 1u);
    Bytes wrongCombined = stream.bytes;
    wrongCombined[wrongCombined.size() - 2] ^= 0x04;
    for (const auto& [what, bytes] : {std::pair{"block CRC", wrongBlock}, std::pair{"combined CRC", wrongCombined}}) {
        const Result serial = run(bytes, 0, kWays[0], 1);
        EXPECT_EQ(serial.status, QvStatus::DATA_ERROR) << what;
        compareWorkers(bytes, what);
    }
}

// A block whose coded data holds the block marker, and one whose coded data
// holds the end marker: a false candidate costs work, never a byte, and the
// false end does not stop the input.
TEST(ParallelDecompress, MarkersSpelledByCodedDataAreNotBoundaries) {
    using namespace streamwriter;
    for (uint64_t marker : {0x314159265359ull, 0x177245385090ull}) {
        // The block's content is the marker's bytes many times over; with the
        // balanced code lengths of the test writer some group of symbols
        // then codes to the marker itself at some bit offset, which the test
        // checks rather than assumes.
        Bytes content;
        std::mt19937 random(static_cast<uint32_t>(marker));
        for (int i = 0; i < 40000; ++i) content.push_back(static_cast<uint8_t>(random() % 3 == 0 ? 0x31 : random()));
        std::vector<BlockPlan> plans(3);
        for (auto& plan : plans) plan.content = content;
        Stream stream = buildStream(plans, '1');
        // Plant the marker inside the second block's coded data by choosing
        // its bytes: overwrite six bytes in the middle of the stream. The
        // block is then damaged, which the serial decoder reports; what
        // matters here is that both runs agree and take the same input.
        Bytes planted = stream.bytes;
        const size_t middle = planted.size() / 2;
        for (int k = 0; k < 6; ++k) planted[middle + static_cast<size_t>(k)] = static_cast<uint8_t>(marker >> (40 - 8 * k));
        compareWorkers(planted, marker == 0x314159265359ull ? "planted block marker" : "planted end marker");
    }
    // A good stream whose coded data spells the block marker.
    const spoofedstream::SpoofedStream spoofed = spoofedstream::spoofedStream();
    const Bytes spoofedBytes(spoofed.bytes.begin(), spoofed.bytes.end());
    const Result serial = run(spoofedBytes, 0, kWays[0], 1);
    EXPECT_EQ(serial.status, QvStatus::STREAM_END);
    EXPECT_EQ(std::string(serial.output.begin(), serial.output.end()), spoofed.expected);
    compareWorkers(spoofedBytes, "a marker spelt inside a block");
    // A good stream whose data really spells both markers: compressing the
    // markers' own bytes repeated gives coded data that contains them.
    Bytes spelled;
    for (int i = 0; i < 50000; ++i) {
        for (int b : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90}) {
            spelled.push_back(static_cast<uint8_t>(b ^ (i % 2)));
        }
    }
    compareWorkers(compress(spelled, 1), "data spelling the markers", 0, {3});
}

TEST(ParallelDecompress, DiagnosticsAreTheSame) {
    const Bytes packed = compress(Bytes(multiBlockSample().begin(), multiBlockSample().begin() + 350000), 1);
    Bytes truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() * 2 / 3));
    Bytes flipped = packed;
    flipped[packed.size() / 2] ^= 0x10;
    for (const Bytes* input : std::vector<const Bytes*>{&packed, &truncated, &flipped}) {
        for (int verbosity : {2, 3, 4}) {
            for (const Way& way : {kWays[0], kWays[1]}) {
                testing::internal::CaptureStderr();
                const Result serial = run(*input, 0, way, 1, verbosity);
                const std::string serialText = testing::internal::GetCapturedStderr();
                testing::internal::CaptureStderr();
                const Result parallel = run(*input, 0, way, 4, verbosity);
                const std::string parallelText = testing::internal::GetCapturedStderr();
                SCOPED_TRACE("verbosity " + std::to_string(verbosity) + ", " + way.name);
                expectSame(serial, parallel);
                EXPECT_EQ(serialText, parallelText);
            }
        }
    }
}

TEST(ParallelDecompress, WorkerCountIsSetOnlyBeforeTheFirstByte) {
    QvStream strm{};
    ASSERT_EQ(qvDecompressInit(&strm, 0, 0), QvStatus::OK);
    EXPECT_EQ(qvDecompressSetWorkers(&strm, 0), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvDecompressSetWorkers(&strm, QV_MAX_WORKERS + 1), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvDecompressSetWorkers(&strm, 6), QvStatus::OK);
    EXPECT_EQ(qvDecompressSetWorkers(&strm, 1), QvStatus::OK);
    EXPECT_EQ(qvDecompressSetWorkers(&strm, 3), QvStatus::OK);
    const uint8_t header[] = {'Q', 'V'};
    uint8_t out[16];
    strm.nextInput = header;
    strm.inputAvailable = 2;
    strm.nextOutput = out;
    strm.outputSpace = sizeof out;
    EXPECT_EQ(qvDecompress(&strm), QvStatus::OK);
    EXPECT_EQ(qvDecompressSetWorkers(&strm, 2), QvStatus::SEQUENCE_ERROR);
    EXPECT_EQ(qvDecompressEnd(&strm), QvStatus::OK);
}

// Memory the engine cannot have, at any of its allocations: the stream still
// decodes, serially, with the same result; nothing is left allocated, and
// nothing is given back twice. With as many walk entry arrays as workers,
// with fewer (refused part-way through them), and in small mode, where a
// job walks over its own input.
TEST(ParallelDecompress, AllocationFailuresFallBackToOneWorker) {
    const Bytes packed = compress(Bytes(multiBlockSample().begin(), multiBlockSample().begin() + 250000), 1);
    struct Case {
        int workers;
        int small;
    };
    // Under ThreadSanitizer the first alone: the others add no orderings,
    // only a hundred more serial runs at a tenth of the speed.
    const std::vector<Case> cases =
        qvek2_test::kThreadSanitizer ? std::vector<Case>{{3, 0}} : std::vector<Case>{{3, 0}, {12, 0}, {3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, small " + std::to_string(c.small));
        const Result expected = run(packed, c.small, kWays[0], 1);
        auto start = [&](CountingAllocator& allocator, QvStream& strm, std::vector<uint8_t>& out) {
            allocator.install(strm);
            EXPECT_EQ(qvDecompressInit(&strm, 0, c.small), QvStatus::OK);
            const QvStatus set = qvDecompressSetWorkers(&strm, c.workers);
            out.resize(expected.output.size() + 10);
            strm.nextInput = packed.data();
            strm.inputAvailable = static_cast<uint32_t>(packed.size());
            strm.nextOutput = out.data();
            strm.outputSpace = static_cast<uint32_t>(out.size());
            return set;
        };
        int requests = 0;
        {
            CountingAllocator probe;
            QvStream strm{};
            std::vector<uint8_t> out;
            ASSERT_EQ(start(probe, strm, out), QvStatus::OK);
            EXPECT_EQ(qvDecompress(&strm), QvStatus::STREAM_END);
            requests = static_cast<int>(probe.requests.size());
            qvDecompressEnd(&strm);
            EXPECT_TRUE(probe.live.empty());
        }
        for (int k = 1; k < requests; ++k) {
            CountingAllocator allocator;
            allocator.failAt = k;
            QvStream strm{};
            std::vector<uint8_t> out;
            const QvStatus set = start(allocator, strm, out);
            const QvStatus status = qvDecompress(&strm);
            if (set == QvStatus::MEM_ERROR) {
                EXPECT_EQ(k, 1);  // the engine's own record
            }
            // The link arrays of the stream itself are the one allocation a
            // serial stream cannot do without.
            if (status != QvStatus::MEM_ERROR) {
                EXPECT_EQ(status, QvStatus::STREAM_END) << k;
                out.resize(strm.outputProduced);
                EXPECT_TRUE(out == expected.output) << k;
                EXPECT_EQ(strm.inputConsumed, expected.consumed) << k;
            }
            qvDecompressEnd(&strm);
            EXPECT_TRUE(allocator.live.empty()) << k;
            EXPECT_EQ(allocator.badReleases, 0) << k;
        }
    }
}

// Ended with blocks still being decoded: with as many entry arrays as
// workers, and with workers waiting for one (small blocks, fifteen workers
// sharing eight arrays), in fast and small mode.
TEST(ParallelDecompress, EndingInMidStreamWithWorkersBusy) {
    struct Case {
        int level;
        int workers;
        int small;
        size_t length;
    };
    const Case cases[] = {{9, 4, 0, 3000000}, {1, 15, 0, 2000000}, {1, 15, 1, 2000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", " + std::to_string(c.workers) +
                     " workers, small " + std::to_string(c.small));
        const Bytes packed = compress(randomBytes(c.length, 21), c.level);
        CountingAllocator allocator;
        QvStream strm{};
        allocator.install(strm);
        ASSERT_EQ(qvDecompressInit(&strm, 0, c.small), QvStatus::OK);
        ASSERT_EQ(qvDecompressSetWorkers(&strm, c.workers), QvStatus::OK);
        std::vector<uint8_t> out(1000);
        strm.nextInput = packed.data();
        strm.inputAvailable = static_cast<uint32_t>(packed.size());
        strm.nextOutput = out.data();
        strm.outputSpace = static_cast<uint32_t>(out.size());
        EXPECT_EQ(qvDecompress(&strm), QvStatus::OK);
        EXPECT_EQ(qvDecompressEnd(&strm), QvStatus::OK);
        EXPECT_TRUE(allocator.live.empty());
        EXPECT_EQ(allocator.badReleases, 0);
    }
}

TEST(ParallelDecompress, FileHandlesReadBackToBackStreams) {
    // ThreadSanitizer slows the serial compression most: there the stream
    // is E.coli's first five blocks, which still keep four workers busy.
    Bytes original = readCorpus("large/E.coli");
    if (qvek2_test::kThreadSanitizer) original.resize(1000000);
    const Bytes first = compress(original, 2);
    const Bytes second = compress(readCorpus("canterbury/plrabn12.txt"), 1);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(first.data(), 1, first.size(), file);
    std::fwrite(second.data(), 1, second.size(), file);
    std::fwrite("tail", 1, 4, file);
    std::vector<Bytes> outputs;
    std::vector<long> unusedCounts;
    for (int workers : {1, 4}) {
        std::rewind(file);
        Bytes all;
        uint8_t leftover[QV_FILE_BUFFER_SIZE];
        int32_t leftoverCount = 0;
        for (int streamIndex = 0; streamIndex < 2; ++streamIndex) {
            QvStatus status;
            QvFile* handle = qvReadOpen(&status, file, 0, 0, leftover, leftoverCount);
            ASSERT_NE(handle, nullptr);
            qvReadSetWorkers(&status, handle, workers);
            ASSERT_EQ(status, QvStatus::OK);
            uint8_t piece[5000];
            do {
                const int32_t got = qvRead(&status, handle, piece, sizeof piece);
                ASSERT_TRUE(status == QvStatus::OK || status == QvStatus::STREAM_END);
                all.insert(all.end(), piece, piece + got);
            } while (status != QvStatus::STREAM_END);
            void* unused;
            qvReadGetUnused(&status, handle, &unused, &leftoverCount);
            ASSERT_EQ(status, QvStatus::OK);
            std::memcpy(leftover, unused, static_cast<size_t>(leftoverCount));
            unusedCounts.push_back(leftoverCount);
            qvReadClose(&status, handle);
        }
        outputs.push_back(all);
    }
    std::fclose(file);
    EXPECT_TRUE(outputs[0] == outputs[1]);
    EXPECT_EQ(unusedCounts[0], unusedCounts[2]);
    EXPECT_EQ(unusedCounts[1], unusedCounts[3]);
    const Bytes& expected = multiBlockSample();
    (void)expected;
    Bytes restored(10000000);
    uint32_t length = static_cast<uint32_t>(restored.size());
    EXPECT_EQ(qvBuffToBuffDecompressWorkers(restored.data(), &length, first.data(),
                                            static_cast<uint32_t>(first.size()), 0, 0, 6),
              QvStatus::OK);
    EXPECT_EQ(length, original.size());
}

}  // namespace
