// Whole compressed streams through the public streaming calls: the exact
// empty stream, and identical output however input and output are offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "corpus_file.h"
#include "qvek2.h"

namespace {

// RUN in pieces of inPiece bytes, optionally a FLUSH after every flushEvery
// pieces, then FINISH; outPiece bytes of output room per call.
std::vector<uint8_t> compressStream(const std::vector<uint8_t>& input, int level, size_t inPiece,
                                    size_t outPiece, size_t flushEvery = 0) {
    QvStream strm{};
    EXPECT_EQ(qvCompressInit(&strm, level, 0, 0), QvStatus::OK);
    std::vector<uint8_t> out, room(outPiece);
    auto call = [&](QvAction action) {
        strm.nextOutput = room.data();
        strm.outputSpace = static_cast<uint32_t>(room.size());
        QvStatus st = qvCompress(&strm, action);
        out.insert(out.end(), room.data(), strm.nextOutput);
        return st;
    };
    size_t fed = 0, pieces = 0;
    while (fed < input.size()) {
        size_t n = std::min(inPiece, input.size() - fed);
        strm.nextInput = input.data() + fed;
        strm.inputAvailable = static_cast<uint32_t>(n);
        while (strm.inputAvailable > 0) EXPECT_EQ(call(QvAction::RUN), QvStatus::RUN_OK);
        fed += n;
        if (flushEvery != 0 && ++pieces % flushEvery == 0) {
            QvStatus st;
            while ((st = call(QvAction::FLUSH)) == QvStatus::FLUSH_OK) {
            }
            EXPECT_EQ(st, QvStatus::RUN_OK);
        }
    }
    QvStatus st;
    while ((st = call(QvAction::FINISH)) == QvStatus::FINISH_OK) {
    }
    EXPECT_EQ(st, QvStatus::STREAM_END);
    EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    return out;
}

TEST(CompressStream, EmptyInputIsTheFourteenByteStream) {
    for (int level = 1; level <= 9; ++level) {
        QvStream strm{};
        ASSERT_EQ(qvCompressInit(&strm, level, 0, 0), QvStatus::OK);
        uint8_t out[14];
        strm.nextOutput = out;
        strm.outputSpace = sizeof out;
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::STREAM_END);
        EXPECT_EQ(strm.outputSpace, 0u);
        const uint8_t expected[14] = {'Q',  'V',  'h',  static_cast<uint8_t>('0' + level),
                                      0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(out, expected, sizeof out)) << "level " << level;
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::SEQUENCE_ERROR);
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    }
}

// The bytes this compressor has always written for a few corpus files, as
// length and 64-bit FNV-1a of the stream, taken before the stages after the
// sort were rewritten for speed. A change that still round-trips but codes a
// block otherwise (a table count off by one symbol in a refinement pass, a
// zero run's digits in another order) shows here and nowhere else.
TEST(CompressStream, CorpusStreamsKeepTheirBytes) {
    struct Case {
        const char* file;
        int level;
        size_t length;
        uint64_t fingerprint;
    };
    const Case cases[] = {
        {"canterbury/alice29.txt", 9, 43202, 0x1276bd821e393548u},
        {"canterbury/alice29.txt", 1, 45995, 0x6707365bbc2fa7b9u},
        {"canterbury/kennedy.xls", 9, 130280, 0xca0724901d756442u},
        {"canterbury/ptt5", 9, 49759, 0xb8c8d35c9f315efdu},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> input = readCorpus(c.file);
        const std::vector<uint8_t> stream = compressStream(input, c.level, 1 << 20, 1 << 20);
        uint64_t fingerprint = 0xcbf29ce484222325u;
        for (const uint8_t byte : stream) fingerprint = (fingerprint ^ byte) * 0x100000001b3u;
        EXPECT_EQ(stream.size(), c.length) << c.file << " at level " << c.level;
        EXPECT_EQ(fingerprint, c.fingerprint) << c.file << " at level " << c.level;
    }
}

TEST(CompressStream, PiecesOfAnySizeGiveIdenticalStreams) {
    std::vector<uint8_t> text = readCorpus("canterbury/alice29.txt");
    ASSERT_FALSE(text.empty());
    std::vector<uint8_t> input(text.begin(), text.begin() + 60000);
    std::mt19937 rng(11);
    for (int i = 0; i < 30000; ++i) input.push_back(static_cast<uint8_t>(rng()));
    input.insert(input.end(), 20000, 'q');
    input.insert(input.end(), text.begin(), text.begin() + 150000);  // crosses a level-1 block

    const std::vector<uint8_t> whole = compressStream(input, 1, input.size(), 1 << 22);
    EXPECT_EQ(compressStream(input, 1, 1, 1 << 22), whole);
    EXPECT_EQ(compressStream(input, 1, input.size(), 1), whole);
    EXPECT_EQ(compressStream(input, 1, 4999, 37), whole);
}

// A FLUSH closes the block early but leaves a valid stream: the same input
// flushed at different points gives different, longer streams whose
// framing still holds.
TEST(CompressStream, FlushClosesBlocksEarly) {
    std::vector<uint8_t> input = readCorpus("canterbury/fields.c");
    ASSERT_FALSE(input.empty());
    const std::vector<uint8_t> plain = compressStream(input, 9, 1000, 1 << 20);
    const std::vector<uint8_t> flushed = compressStream(input, 9, 1000, 1 << 20, 3);
    EXPECT_GT(flushed.size(), plain.size());
    EXPECT_EQ(compressStream(input, 9, 1000, 7, 3), flushed);
    for (const auto* stream : {&plain, &flushed}) {
        ASSERT_GE(stream->size(), 14u);
        EXPECT_EQ(0, std::memcmp(stream->data(), "QVh9", 4));
    }
}

}  // namespace
