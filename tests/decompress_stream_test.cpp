// Streams another writer may produce, built field by field by the test-side
// writer, must decode to their content in both memory modes and whatever the
// input and output piece sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "decompress_driver.h"
#include "stream_writer.h"

using decompressdriver::decompress;
using decompressdriver::traceBlocks;
using streamwriter::BlockPlan;
using streamwriter::Bytes;
using streamwriter::bytesOf;
using streamwriter::LengthSteps;

namespace {

Bytes randomBytes(size_t n, int distinct, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(generator() % static_cast<uint32_t>(distinct));
    return out;
}

Bytes textLike(size_t n) {
    const std::string words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ",
                                 "lazy ", "dog. ", "And ", "then\n"};
    std::mt19937 generator(7);
    Bytes out;
    while (out.size() < n) {
        const std::string& w = words[generator() % 11];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

// Words repeated from one to 40 times in a row: zero runs of many lengths,
// so strings of run digits of every length start at every place of a group.
Bytes repeatedWords(size_t n, uint32_t seed) {
    const std::string words[] = {"ab", "cde", "f", "ghij", "kl", "mnopq"};
    std::mt19937 generator(seed);
    Bytes out;
    while (out.size() < n) {
        const std::string& w = words[generator() % 6];
        for (auto k = 1 + generator() % 40; k > 0; --k) out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

BlockPlan plan(Bytes content, void (*adjust)(BlockPlan&) = nullptr) {
    BlockPlan p;
    p.content = std::move(content);
    if (adjust != nullptr) adjust(p);
    return p;
}

struct WriterCase {
    const char* name;
    std::vector<BlockPlan> blocks;
};

std::vector<WriterCase> writerCases() {
    std::vector<WriterCase> cases;
    cases.push_back({"one byte", {plan(bytesOf("x"))}});
    cases.push_back({"short text", {plan(bytesOf("abracadabra, abracadabra!"))}});
    cases.push_back({"first symbol is a run", {plan(bytesOf("aaabaaab"))}});
    {
        Bytes all(256);
        for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
        cases.push_back({"every byte value", {plan(all)}});
    }
    // Count bytes above 251 describe runs of 256 to 259 bytes.
    cases.push_back({"count bytes 252 to 255",
                     {plan(concat({bytesOf("aaaa"), {252}, bytesOf("xbbbb"), {253},
                                   bytesOf("ycccc"), {254}, bytesOf("zdddd"), {255},
                                   bytesOf("e")}))}});
    cases.push_back({"count bytes 0 and 251",
                     {plan(concat({bytesOf("qqqq"), {0}, bytesOf("rrrr"), {251}}))}});
    cases.push_back({"ends in a run of three", {plan(bytesOf("abczzz"))}});
    cases.push_back({"randomised block",
                     {plan(textLike(3000), [](BlockPlan& p) { p.randomised = true; })}});
    cases.push_back({"randomised short block, no inversion reached",
                     {plan(bytesOf("hello, hello"), [](BlockPlan& p) { p.randomised = true; })}});
    // Six tables visited in order 0..5 give a selector of five one-bits.
    cases.push_back({"lengths stepping up and down, six tables",
                     {plan(randomBytes(1500, 40, 1), [](BlockPlan& p) {
                         p.tableCount = 6;
                         p.steps = LengthSteps::Wander;
                     })}});
    cases.push_back({"unused tables",
                     {plan(randomBytes(600, 20, 2), [](BlockPlan& p) {
                         p.tableCount = 5;
                         p.groupTables = {0};
                     })}});
    cases.push_back({"range flags without byte flags",
                     {plan(bytesOf("ABCabc"), [](BlockPlan& p) { p.extraRanges = 0x8003; })}});
    // Far more than 3840 moves from list positions 16 and beyond.
    cases.push_back({"move-to-front list packed",
                     {plan(randomBytes(20000, 256, 3))}});
    cases.push_back({"zero runs of many lengths", {plan(repeatedWords(12000, 5))}});
    cases.push_back({"zero runs of many lengths, six tables",
                     {plan(repeatedWords(12000, 6), [](BlockPlan& p) {
                         p.tableCount = 6;
                         p.steps = LengthSteps::Wander;
                     })}});
    cases.push_back({"three blocks",
                     {plan(bytesOf("first block")),
                      plan(randomBytes(700, 5, 4), [](BlockPlan& p) { p.tableCount = 3; }),
                      plan(concat({bytesOf("wwww"), {200}}))}});
    return cases;
}

class OtherWriterStreams : public ::testing::TestWithParam<WriterCase> {};

TEST_P(OtherWriterStreams, DecodeInBothModesAndAnyPieceSizes) {
    const auto stream = streamwriter::buildStream(GetParam().blocks);
    struct Pieces {
        size_t in, out;
    };
    for (int small : {0, 1}) {
        for (Pieces p : {Pieces{0, 0}, Pieces{1, 0}, Pieces{0, 1}, Pieces{7, 3}}) {
            SCOPED_TRACE(::testing::Message() << "small " << small << " in " << p.in << " out "
                                              << p.out);
            auto r = decompress(stream.bytes, small, p.in, p.out);
            EXPECT_EQ(r.status, QvStatus::STREAM_END);
            EXPECT_EQ(r.output, stream.expected);
            EXPECT_EQ(r.consumed, stream.bytes.size());
            EXPECT_EQ(r.produced, stream.expected.size());
        }
    }
}

// The two modes walk the same path: same bytes, same walk length, same CRC,
// whatever the output room per call.
TEST_P(OtherWriterStreams, FastAndSmallWalkAlike) {
    const auto stream = streamwriter::buildStream(GetParam().blocks);
    auto fast = traceBlocks(stream.bytes, 0);
    auto small = traceBlocks(stream.bytes, 1, 1);
    ASSERT_EQ(fast.size(), GetParam().blocks.size());
    ASSERT_EQ(small.size(), fast.size());
    for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].bytes, small[i].bytes);
        EXPECT_EQ(fast[i].walkSteps, fast[i].decodedLength + 1);
        EXPECT_EQ(small[i].walkSteps, fast[i].walkSteps);
        EXPECT_EQ(fast[i].decodedLength, static_cast<int32_t>(GetParam().blocks[i].content.size()));
        EXPECT_EQ(fast[i].computedCrc, fast[i].expectedCrc);
        EXPECT_EQ(small[i].computedCrc, fast[i].computedCrc);
        EXPECT_FALSE(fast[i].overrun);
        EXPECT_FALSE(small[i].overrun);
    }
}

INSTANTIATE_TEST_SUITE_P(Writer, OtherWriterStreams, ::testing::ValuesIn(writerCases()),
                         [](const auto& testInfo) {
                             std::string name;
                             for (char c : std::string(testInfo.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// A block of the decoder's greatest length, 100000 x level, holds more than
// the compressor ever puts in one (it keeps room for a last run), and the
// decoder stores runs with word stores that reach a few bytes and entries
// past the run wherever the block's bound leaves room for them. Blocks of
// that length and a little shorter end in runs of several lengths: every
// byte before 'z' is 'b', so the last column ends in as many 'b's as there
// are 'z's. A store past the bound would leave its allocation or overwrite
// the start of the decoded string.
TEST(LongestBlocks, EndingInRunsDecodeInBothModes) {
    struct Shape {
        int shortBy;  // bytes below the greatest length
        int zeds;     // 'z's, so the closing run's length is one less
    };
    constexpr int kGreatest = 100000;  // level 1
    std::vector<BlockPlan> blocks;
    uint32_t seed = 11;
    for (Shape shape : {Shape{0, 1}, Shape{0, 10}, Shape{1, 41}, Shape{7, 4}, Shape{8, 3},
                        Shape{8, 18}, Shape{9, 6}, Shape{40, 10}}) {
        const int length = kGreatest - shape.shortBy;
        std::mt19937 generator(seed++);
        Bytes content;
        uint8_t previous = 0;
        const int spacing = length / (shape.zeds + 1);
        while (static_cast<int>(content.size()) < length) {
            const int at = static_cast<int>(content.size());
            if (at % spacing == spacing - 2 && at / spacing < shape.zeds && length - at >= 2) {
                content.push_back('b');
                content.push_back('z');
                previous = 'z';
                continue;
            }
            // Letters a to y, never twice in a row, so that no run of four
            // needs a count byte.
            uint8_t next = previous;
            while (next == previous) next = static_cast<uint8_t>('a' + generator() % 25);
            content.push_back(next);
            previous = next;
        }
        ASSERT_EQ(std::count(content.begin(), content.end(), 'z'), shape.zeds);
        blocks.push_back(plan(std::move(content)));
    }
    const auto stream = streamwriter::buildStream(blocks, '1');
    for (int small : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "small " << small);
        auto r = decompress(stream.bytes, small);
        EXPECT_EQ(r.status, QvStatus::STREAM_END);
        EXPECT_TRUE(r.output == stream.expected);
    }
}

// While 16 bytes of input are at hand the codes are read eight bytes at a
// time, ahead of what the reads take, and the position is given back where
// the input runs low, at every failure and at each block's end. Whatever the
// pieces the input comes in (pieces of 16 to 40 bytes go wide and back
// within each call, some calls ending in the middle of a code), the status,
// the input taken and the output are those of the input taken a byte at a
// time. Damaged copies fail at many bit positions: flipped bits in the
// symbol data, and a wrong first block CRC behind blocks of a dozen lengths,
// whose codes end at every bit of a byte, so that the input taken at the
// failure is the position given back at the block's end.
TEST(InputPieces, WideAndBytewiseCodeReadsTakeTheSameInput) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    const auto stream = streamwriter::buildStream(
        {plan(textLike(20000)),
         plan(randomBytes(20000, 256, 5), [](BlockPlan& p) { p.tableCount = 6; }),
         plan(randomBytes(3000, 3, 6))});
    inputs.emplace_back("intact", stream.bytes);
    for (int flip = 1; flip < 16; ++flip) {
        Bytes damaged = stream.bytes;
        const size_t bit =
            damaged.size() * 8 * static_cast<size_t>(flip) / 16 + static_cast<size_t>(flip % 8);
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        inputs.emplace_back("bit " + std::to_string(bit) + " flipped", damaged);
    }
    // The stream header (4 bytes) and the block marker (6) come before it.
    constexpr size_t kFirstBlockCrcByte = 10;
    for (size_t extra = 0; extra < 12; ++extra) {
        Bytes damaged =
            streamwriter::buildStream({plan(textLike(3000 + extra)), plan(bytesOf("x"))}).bytes;
        damaged[kFirstBlockCrcByte] ^= 1;
        inputs.emplace_back("wrong CRC after " + std::to_string(3000 + extra) + " bytes", damaged);
    }
    for (const auto& [name, input] : inputs) {
        for (int small : {0, 1}) {
            const auto bytewise = decompress(input, small, 1, 0);
            if (name == "intact") {
                EXPECT_EQ(bytewise.status, QvStatus::STREAM_END);
                EXPECT_EQ(bytewise.output, stream.expected);
            }
            for (size_t piece : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, size_t{23},
                                 size_t{40}, size_t{333}}) {
                SCOPED_TRACE(::testing::Message() << name << ", small " << small << ", pieces of "
                                                  << piece);
                const auto r = decompress(input, small, piece, 0);
                EXPECT_EQ(r.status, bytewise.status);
                EXPECT_EQ(r.consumed, bytewise.consumed);
                EXPECT_EQ(r.output, bytewise.output);
            }
        }
    }
}

// Randomisation inverts bit 0 of walk byte t0 - 1 (1-based) and of no earlier
// byte: a block whose content is left unrandomised by its writer but flagged
// comes out with exactly those bits inverted.
TEST(RandomisedBlocks, InvertExactlyTheTableDrivenBytes) {
    Bytes content = textLike(2500);
    streamwriter::BitWriter w;
    streamwriter::writeStreamHeader(w, '1');
    auto bs = streamwriter::symbolsForBlock(content);
    Bytes expected = content;
    size_t position = 0;
    // Byte t0 - 1 counted from 1 is index t0 - 2.
    for (size_t i = 0; position + qvek2::randomisationTable[i] - 2 < expected.size(); ++i) {
        position += qvek2::randomisationTable[i];
        expected[position - 2] ^= 1;
    }
    ASSERT_NE(expected, content);
    streamwriter::BlockFields f;
    f.blockCrc = streamwriter::crcOf(streamwriter::runLengthDecode(expected));
    f.randomised = true;
    f.primaryIndex = bs.primaryIndex;
    f.inUse = bs.inUse;
    f.symbols = bs.symbols;
    streamwriter::writeBlock(w, f);
    streamwriter::writeTrailer(w, f.blockCrc);
    for (int small : {0, 1}) {
        auto r = decompress(w.finish(), small, 0, 5);
        EXPECT_EQ(r.status, QvStatus::STREAM_END);
        EXPECT_EQ(r.output, streamwriter::runLengthDecode(expected));
    }
}

// Code lengths need not form a complete prefix code: an incomplete table in
// use and an over-subscribed table nobody uses are both read without fault.
TEST(CodeLengths, IncompleteAndOverSubscribedTablesAreAccepted) {
    Bytes content = bytesOf("mississippi river");
    auto bs = streamwriter::symbolsForBlock(content);
    const int alphabet = streamwriter::symbolsInUse(bs.inUse) + 2;
    streamwriter::BitWriter w;
    streamwriter::writeStreamHeader(w, '2');
    streamwriter::BlockFields f;
    f.blockCrc = streamwriter::crcOf(content);
    f.primaryIndex = bs.primaryIndex;
    f.inUse = bs.inUse;
    f.symbols = bs.symbols;
    f.tableCount = 3;
    std::vector<int> incomplete(static_cast<size_t>(alphabet), 5);  // 32 codes, fewer symbols
    std::vector<int> oversubscribed(static_cast<size_t>(alphabet), 1);
    std::vector<int> longest(static_cast<size_t>(alphabet), 20);
    f.lengths = {incomplete, oversubscribed, longest};
    f.groupTables = {0};
    streamwriter::writeBlock(w, f);
    streamwriter::writeTrailer(w, f.blockCrc);
    for (int small : {0, 1}) {
        auto r = decompress(w.finish(), small);
        EXPECT_EQ(r.status, QvStatus::STREAM_END);
        EXPECT_EQ(r.output, content);
    }
}

// Codes of the full 20 bits decode, and a block of exactly 50 symbols needs
// one selector while 51 symbols switch table at symbol 50.
TEST(CodeLengths, TwentyBitCodesAndGroupBoundaries) {
    for (size_t extra : {0u, 1u}) {
        // Grow a block until its symbols, EOB included, number 50 + extra.
        Bytes content;
        streamwriter::BlockSymbols bs;
        for (int len = 1; len < 200; ++len) {
            content.push_back(static_cast<uint8_t>('a' + (len * 7) % 13));
            bs = streamwriter::symbolsForBlock(content);
            if (bs.symbols.size() == 50 + extra) break;
        }
        ASSERT_EQ(bs.symbols.size(), 50 + extra);
        const int alphabet = streamwriter::symbolsInUse(bs.inUse) + 2;
        // Table 0: all lengths 20 except a few, an incomplete code of long codes.
        std::vector<int> table0(static_cast<size_t>(alphabet), 20);
        table0[0] = 1;
        streamwriter::BlockFields f;
        f.blockCrc = streamwriter::crcOf(streamwriter::runLengthDecode(content));
        f.primaryIndex = bs.primaryIndex;
        f.inUse = bs.inUse;
        f.symbols = bs.symbols;
        f.lengths = {table0, streamwriter::balancedLengths(alphabet, 3)};
        f.groupTables = {0, 1};
        f.selectorCount = extra == 0 ? 1 : 2;
        streamwriter::BitWriter w;
        streamwriter::writeStreamHeader(w, '1');
        streamwriter::writeBlock(w, f);
        streamwriter::writeTrailer(w, f.blockCrc);
        for (int small : {0, 1}) {
            for (size_t piece : {size_t{0}, size_t{1}}) {
                auto r = decompress(w.finish(), small, piece, 0);
                EXPECT_EQ(r.status, QvStatus::STREAM_END) << "extra " << extra;
                EXPECT_EQ(r.output, streamwriter::runLengthDecode(content));
            }
        }
    }
}

// The zero-run digits RUN2 RUN2 RUN1 make a run of 10 of the front value.
TEST(ZeroRuns, DigitsAreBijectiveBaseTwo) {
    std::array<bool, 256> inUse{};
    inUse['k'] = true;
    streamwriter::BlockFields f;
    f.inUse = inUse;
    f.symbols = {1, 1, 0, 2};  // RUN2 RUN2 RUN1 EOB
    // Ten k's of block content, which the input run-length stage reads as
    // two runs of 4 + 'k' copies.
    Bytes content(10, 'k');
    Bytes expected = streamwriter::runLengthDecode(content);
    f.blockCrc = streamwriter::crcOf(expected);
    streamwriter::BitWriter w;
    streamwriter::writeStreamHeader(w, '1');
    streamwriter::writeBlock(w, f);
    streamwriter::writeTrailer(w, f.blockCrc);
    auto traces = traceBlocks(w.finish(), 0);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].decodedLength, 10);
    EXPECT_EQ(traces[0].bytes, expected);
}

}  // namespace
