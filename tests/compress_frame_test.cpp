// The compression calls over the serial engine on their own: its block
// framing is replaced by a recording stand-in, so these tests see exactly
// the entries, CRCs and block boundaries the run-length stage and the
// protocol hand over, and can check the streaming protocol with
// output whose bytes depend on every entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/compress_stream.h"
#include "compress/serial_engine.h"
#include "counting_allocator.h"
#include "common/crc32.h"

namespace {

struct EmittedBlock {
    int blockNumber;
    bool isLast;
    uint32_t finalCrc;
    std::vector<uint16_t> entries;
};

std::vector<EmittedBlock> emitted;

uint32_t crcOf(const std::vector<uint8_t>& bytes) {
    uint32_t c = qvek2::kCrcStart;
    for (uint8_t b : bytes) c = qvek2::crcUpdate(c, b);
    return ~c;
}

// Undoes the run-length stage: four equal entries and a count.
std::vector<uint8_t> expandEntries(const std::vector<uint16_t>& entries) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < entries.size()) {
        size_t same = 1;
        while (same < 4 && i + same < entries.size() && entries[i + same] == entries[i]) ++same;
        out.insert(out.end(), same, static_cast<uint8_t>(entries[i]));
        i += same;
        if (same == 4) {
            EXPECT_LT(i, entries.size()) << "four equal entries without a count";
            if (i < entries.size()) out.insert(out.end(), entries[i++], out.back());
        }
    }
    return out;
}

}  // namespace

// Stand-in for the block framing; the linker takes it instead of the library's.
namespace qvek2 {
void emitBlock(SerialEngine& engine, bool isLastBlock) {
    BlockEncoder& s = engine.encoder;
    EXPECT_EQ(s.outputLength, 0);
    EXPECT_EQ(engine.outputPosition, 0);
    s.outputBytes = reinterpret_cast<uint8_t*>(s.workArray2) + 2 * s.blockLength;
    auto put = [&](uint8_t b) { s.outputBytes[s.outputLength++] = b; };
    auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<uint8_t>(v >> shift));
    };
    if (s.blockNumber == 1) {
        put('Q');
        put('V');
        put('h');
        put(static_cast<uint8_t>('0' + s.blockLevel));
    }
    if (s.blockLength > 0) {
        s.blockCRC = ~s.blockCRC;
        engine.combinedCRC = combineCrc(engine.combinedCRC, s.blockCRC);
        EmittedBlock b{s.blockNumber, isLastBlock, s.blockCRC,
                       std::vector<uint16_t>(s.block, s.block + s.blockLength)};
        for (uint16_t e : b.entries) {
            EXPECT_LT(e, 256);
            EXPECT_TRUE(s.inUse[e]) << "entry value " << e << " not marked in use";
        }
        emitted.push_back(std::move(b));
        put32(static_cast<uint32_t>(s.blockLength));
        for (int32_t i = 0; i < s.blockLength; ++i) put(static_cast<uint8_t>(s.block[i]));
    }
    if (isLastBlock) {
        put(0xEE);
        put32(engine.combinedCRC);
    }
}
}  // namespace qvek2

namespace {

class CompressFrame : public ::testing::Test {
protected:
    void SetUp() override { emitted.clear(); }
};

// Compresses input in pieces of inPiece bytes with outPiece bytes of room per
// call, then finishes; returns all output.
std::vector<uint8_t> compressInPieces(const std::vector<uint8_t>& input, int level,
                                      size_t inPiece, size_t outPiece) {
    QvStream strm{};
    EXPECT_EQ(qvCompressInit(&strm, level, 0, 0), QvStatus::OK);
    std::vector<uint8_t> out;
    std::vector<uint8_t> room(outPiece);
    size_t fed = 0;
    auto drain = [&](QvAction action) {
        strm.nextOutput = room.data();
        strm.outputSpace = static_cast<uint32_t>(room.size());
        QvStatus st = qvCompress(&strm, action);
        out.insert(out.end(), room.data(), strm.nextOutput);
        return st;
    };
    while (fed < input.size()) {
        size_t n = std::min(inPiece, input.size() - fed);
        strm.nextInput = input.data() + fed;
        strm.inputAvailable = static_cast<uint32_t>(n);
        while (strm.inputAvailable > 0) EXPECT_EQ(drain(QvAction::RUN), QvStatus::RUN_OK);
        fed += n;
    }
    QvStatus st;
    do {
        st = drain(QvAction::FINISH);
        EXPECT_TRUE(st == QvStatus::FINISH_OK || st == QvStatus::STREAM_END);
    } while (st == QvStatus::FINISH_OK);
    EXPECT_EQ(strm.inputConsumed, input.size());
    EXPECT_EQ(strm.outputProduced, out.size());
    EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(CompressFrame, RunLengthStageEntries) {
    struct Case {
        std::string input;
        std::vector<uint16_t> entries;
    } cases[] = {
        {"x", {'x'}},
        {"xxx", {'x', 'x', 'x'}},
        {"xxxx", {'x', 'x', 'x', 'x', 0}},
        {"xxxxx", {'x', 'x', 'x', 'x', 1}},
        {std::string(255, 'x'), {'x', 'x', 'x', 'x', 251}},
        {std::string(256, 'x'), {'x', 'x', 'x', 'x', 251, 'x'}},
        {std::string(259, 'x'), {'x', 'x', 'x', 'x', 251, 'x', 'x', 'x', 'x', 0}},
        {"ab" + std::string(6, 'c') + "d", {'a', 'b', 'c', 'c', 'c', 'c', 2, 'd'}},
        {"aabb", {'a', 'a', 'b', 'b'}},
    };
    for (const Case& c : cases) {
        emitted.clear();
        compressInPieces(bytesOf(c.input), 1, 1 << 20, 1 << 20);
        ASSERT_EQ(emitted.size(), 1u) << c.input.size();
        EXPECT_EQ(emitted[0].entries, c.entries) << "input of " << c.input.size() << " bytes";
        EXPECT_TRUE(emitted[0].isLast);
        EXPECT_EQ(emitted[0].finalCrc, crcOf(bytesOf(c.input)));
    }
}

// The run-length code of a whole input, byte by byte: what the blocks'
// entries must add up to, since a run pending at a full block moves on whole.
std::vector<uint16_t> referenceEntries(const std::vector<uint8_t>& input) {
    std::vector<uint16_t> entries;
    size_t i = 0;
    while (i < input.size()) {
        size_t run = 1;
        while (run < 255 && i + run < input.size() && input[i + run] == input[i]) ++run;
        entries.insert(entries.end(), std::min<size_t>(run, 4), input[i]);
        if (run >= 4) entries.push_back(static_cast<uint16_t>(run - 4));
        i += run;
    }
    return entries;
}

// Stretches that take every shortcut of the stage and every way out of one:
// bytes unlike their neighbours, doubled bytes, and runs around 4, 16, 255
// and 510, starting anywhere within sixteen bytes and in any piece size.
TEST_F(CompressFrame, EntriesAreTheRunLengthCodeOfTheInput) {
    std::mt19937 rng(17);
    std::vector<uint8_t> input;
    const size_t runLengths[] = {1,   2,   3,   4,   5,   15,  16,  17, 31,
                                 33, 254, 255, 256, 259, 509, 510, 511};
    while (input.size() < 400000) {
        switch (rng() % 4) {
            case 0:
                for (size_t k = rng() % 100; k > 0; --k) {
                    input.push_back(static_cast<uint8_t>(rng()));
                }
                break;
            case 1:
                for (size_t k = rng() % 40; k > 0; --k) {
                    input.insert(input.end(), 1 + rng() % 2, static_cast<uint8_t>('a' + rng() % 3));
                }
                break;
            default:
                input.insert(input.end(), runLengths[rng() % std::size(runLengths)],
                             static_cast<uint8_t>(rng() % 3));
                break;
        }
    }
    const std::vector<uint16_t> expected = referenceEntries(input);
    for (const size_t piece :
         {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4999}, input.size()}) {
        emitted.clear();
        compressInPieces(input, 1, piece, 1 << 20);
        std::vector<uint16_t> joined;
        for (const EmittedBlock& b : emitted) {
            EXPECT_LE(b.entries.size(), 99986u);
            EXPECT_EQ(b.finalCrc, crcOf(expandEntries(b.entries)));
            joined.insert(joined.end(), b.entries.begin(), b.entries.end());
        }
        EXPECT_EQ(joined, expected) << "pieces of " << piece << " bytes";
    }
}

// Level 1 hands a block over once it holds 99981 entries and never holds
// more than 99986; runs pending at a full block move on whole, with their
// bytes in the next block's CRC.
TEST_F(CompressFrame, BlockBoundariesKeepEveryByte) {
    std::mt19937 rng(7);
    std::vector<uint8_t> input;
    while (input.size() < 2600000) {
        uint8_t b = static_cast<uint8_t>(rng() % 4);
        size_t run = (rng() % 32 == 0) ? rng() % 300 : 1;
        input.insert(input.end(), run, b);
    }
    compressInPieces(input, 1, 3001, 977);
    ASSERT_GE(emitted.size(), 5u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < emitted.size(); ++i) {
        const EmittedBlock& b = emitted[i];
        EXPECT_EQ(b.blockNumber, static_cast<int>(i) + 1);
        EXPECT_LE(b.entries.size(), 99986u);
        if (i + 1 < emitted.size()) {
            EXPECT_GE(b.entries.size(), 99981u);
        }
        EXPECT_EQ(b.isLast, i + 1 == emitted.size());
        std::vector<uint8_t> bytes = expandEntries(b.entries);
        EXPECT_EQ(b.finalCrc, crcOf(bytes));
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(joined, input);
}

// The largest block: 99980 entries, then a run closed by one more byte (five
// entries) reaches 99985 with that byte pending, and a FINISH that was given
// all of this input adds it. Taken by RUN instead, the same bytes fill the
// block at 99985 and the pending byte starts the next one.
TEST_F(CompressFrame, LargestBlockAtLevelOne) {
    std::vector<uint8_t> input;
    for (int i = 0; i < 99980; ++i) input.push_back(static_cast<uint8_t>(i & 1));
    input.insert(input.end(), 7, 'c');
    input.push_back('d');

    QvStream strm{};
    ASSERT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
    std::vector<uint8_t> out(300000);
    strm.nextInput = input.data();
    strm.inputAvailable = static_cast<uint32_t>(input.size());
    strm.nextOutput = out.data();
    strm.outputSpace = static_cast<uint32_t>(out.size());
    EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::STREAM_END);
    EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].entries.size(), 99986u);
    EXPECT_EQ(expandEntries(emitted[0].entries), input);

    emitted.clear();
    compressInPieces(input, 1, 1 << 20, 1 << 20);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].entries.size(), 99985u);
    EXPECT_EQ(emitted[1].entries, std::vector<uint16_t>{'d'});
}

TEST_F(CompressFrame, PiecesOfAnySizeGiveTheSameOutput) {
    std::mt19937 rng(3);
    std::vector<uint8_t> input(230000);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = (i / 1000) % 3 == 0 ? 'z' : static_cast<uint8_t>(rng() % 16);
    }
    const std::vector<uint8_t> whole = compressInPieces(input, 1, input.size(), 1 << 20);
    const size_t pieces[][2] = {{1, 1}, {1, 5000}, {5000, 1}, {7, 13}, {5000, 5000}};
    for (const auto& p : pieces) {
        if (p[0] == 1 && p[1] == 1) {
            // One byte in and out per call over a shorter prefix keeps this quick.
            std::vector<uint8_t> prefix(input.begin(), input.begin() + 120000);
            EXPECT_EQ(compressInPieces(prefix, 1, 1, 1),
                      compressInPieces(prefix, 1, prefix.size(), 1 << 20));
            continue;
        }
        EXPECT_EQ(compressInPieces(input, 1, p[0], p[1]), whole) << p[0] << "/" << p[1];
    }
}

TEST_F(CompressFrame, InitRejectsParametersAndLeavesHooksAlone) {
    struct Case {
        int level, verbosity, workFactor;
        QvStatus expected;
    } cases[] = {
        {0, 0, 0, QvStatus::PARAM_ERROR},  {10, 0, 0, QvStatus::PARAM_ERROR},
        {1, 0, -1, QvStatus::PARAM_ERROR}, {1, 0, 251, QvStatus::PARAM_ERROR},
        {1, 7, 0, QvStatus::OK},           {9, 0, 250, QvStatus::OK},
    };
    for (const Case& c : cases) {
        QvStream strm{};
        EXPECT_EQ(qvCompressInit(&strm, c.level, c.verbosity, c.workFactor), c.expected);
        if (c.expected == QvStatus::OK) {
            EXPECT_NE(strm.allocate, nullptr);
            EXPECT_NE(strm.release, nullptr);
            EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
            EXPECT_EQ(strm.privateState, nullptr);
        } else {
            EXPECT_EQ(strm.allocate, nullptr);
            EXPECT_EQ(strm.release, nullptr);
            EXPECT_EQ(strm.privateState, nullptr);
        }
    }
    EXPECT_EQ(qvCompressInit(nullptr, 9, 0, 0), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvCompress(nullptr, QvAction::RUN), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvCompressEnd(nullptr), QvStatus::PARAM_ERROR);
}

TEST_F(CompressFrame, AllocatesExactSizesAndGivesEverythingBackOnFailure) {
    for (int level : {1, 9}) {
        const uint32_t l = static_cast<uint32_t>(level);
        const std::vector<uint32_t> sizes = {static_cast<uint32_t>(sizeof(qvek2::CompressStream)),
                                             400000 * l, 400000 * l + 136, 262148};
        CountingAllocator ok;
        QvStream strm{};
        ok.install(strm);
        ASSERT_EQ(qvCompressInit(&strm, level, 0, 30), QvStatus::OK);
        ASSERT_EQ(ok.requests.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(ok.requests[i].count, sizes[i]);
            EXPECT_EQ(ok.requests[i].size, 1u);
        }
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
        EXPECT_TRUE(ok.live.empty());
        EXPECT_EQ(ok.releases, 4);

        for (int failAt = 0; failAt < 4; ++failAt) {
            CountingAllocator failing;
            failing.failAt = failAt;
            QvStream s2{};
            failing.install(s2);
            EXPECT_EQ(qvCompressInit(&s2, level, 0, 30), QvStatus::MEM_ERROR);
            EXPECT_EQ(failing.requests.size(), failAt == 0 ? 1u : 4u);
            EXPECT_TRUE(failing.live.empty()) << "leak when request " << failAt << " fails";
            EXPECT_EQ(failing.badReleases, 0);
            EXPECT_EQ(s2.privateState, nullptr);
        }
    }
}

TEST_F(CompressFrame, ProtocolTable) {
    uint8_t input[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    uint8_t out[64];

    // RUN with nothing to take and nothing to deliver changes nothing.
    {
        QvStream strm{};
        ASSERT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
        strm.nextOutput = out;
        strm.outputSpace = sizeof out;
        EXPECT_EQ(qvCompress(&strm, QvAction::RUN), QvStatus::PARAM_ERROR);
        EXPECT_EQ(qvCompress(&strm, static_cast<QvAction>(7)), QvStatus::PARAM_ERROR);
        EXPECT_EQ(strm.outputProduced, 0u);
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    }
    // A FLUSH that cannot complete: other actions and changed input are
    // sequence errors; it then completes with RUN_OK.
    {
        QvStream strm{};
        ASSERT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
        strm.nextInput = input;
        strm.inputAvailable = sizeof input;
        strm.nextOutput = out;
        strm.outputSpace = 2;
        EXPECT_EQ(qvCompress(&strm, QvAction::FLUSH), QvStatus::FLUSH_OK);
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::SEQUENCE_ERROR);
        EXPECT_EQ(qvCompress(&strm, QvAction::RUN), QvStatus::SEQUENCE_ERROR);
        strm.inputAvailable += 1;
        EXPECT_EQ(qvCompress(&strm, QvAction::FLUSH), QvStatus::SEQUENCE_ERROR);
        strm.inputAvailable -= 1;
        strm.outputSpace = sizeof out - 2;
        EXPECT_EQ(qvCompress(&strm, QvAction::FLUSH), QvStatus::RUN_OK);
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_FALSE(emitted[0].isLast);
        // An empty FLUSH makes no block but still moves to the next number.
        EXPECT_EQ(qvCompress(&strm, QvAction::FLUSH), QvStatus::RUN_OK);
        const auto* s = static_cast<const qvek2::CompressStream*>(strm.privateState);
        EXPECT_EQ(static_cast<const qvek2::SerialEngine*>(s->engine)->encoder.blockNumber, 3);
        EXPECT_EQ(emitted.size(), 1u);
        // A FINISH without output room makes no progress.
        strm.outputSpace = 0;
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::SEQUENCE_ERROR);
        strm.outputSpace = sizeof out;
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::STREAM_END);
        EXPECT_EQ(qvCompress(&strm, QvAction::FINISH), QvStatus::SEQUENCE_ERROR);
        EXPECT_EQ(qvCompress(&strm, QvAction::RUN), QvStatus::SEQUENCE_ERROR);
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    }
    // A copy of the record does not own the state.
    {
        QvStream strm{};
        ASSERT_EQ(qvCompressInit(&strm, 1, 0, 0), QvStatus::OK);
        QvStream copy = strm;
        copy.nextInput = input;
        copy.inputAvailable = 1;
        EXPECT_EQ(qvCompress(&copy, QvAction::RUN), QvStatus::PARAM_ERROR);
        EXPECT_EQ(qvCompressEnd(&copy), QvStatus::PARAM_ERROR);
        EXPECT_EQ(qvCompressEnd(&strm), QvStatus::OK);
    }
}

}  // namespace
