// Damaged and hostile streams: each must end in its status, in both modes and
// whether it arrives whole or a byte at a time, without touching memory
// outside the decoder's arrays (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "decompress_driver.h"
#include "stream_writer.h"

using decompressdriver::decompress;
using streamwriter::BitWriter;
using streamwriter::BlockFields;
using streamwriter::Bytes;
using streamwriter::bytesOf;

namespace {

// The block for the content "a": one byte value in use (alphabet RUN1, RUN2,
// EOB), the symbols RUN1 EOB, row 0.
BlockFields tinyBlock() {
    BlockFields f;
    f.inUse['a'] = true;
    f.symbols = {0, 2};
    f.primaryIndex = 0;
    f.blockCrc = streamwriter::crcOf(bytesOf("a"));
    return f;
}

BlockFields blockFor(const Bytes& content) {
    auto bs = streamwriter::symbolsForBlock(content);
    BlockFields f;
    f.inUse = bs.inUse;
    f.symbols = bs.symbols;
    f.primaryIndex = bs.primaryIndex;
    f.blockCrc = streamwriter::crcOf(streamwriter::runLengthDecode(content));
    return f;
}

Bytes streamOf(const BlockFields& f, int levelDigit = '1') {
    BitWriter w;
    streamwriter::writeStreamHeader(w, levelDigit);
    streamwriter::writeBlock(w, f);
    streamwriter::writeTrailer(w, f.blockCrc);
    return w.finish();
}

Bytes withFields(const std::function<void(BlockFields&)>& change) {
    BlockFields f = tinyBlock();
    change(f);
    return streamOf(f);
}

Bytes patched(Bytes bytes, size_t offset, uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

const Bytes kEmptyStream = {'Q', 'V', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};

// A block whose header is written field by field up to its code lengths,
// which the caller writes; it ends where the caller stops writing.
BitWriter blockUpToLengths(int tableCount, const std::vector<int>& selectorPositions) {
    BitWriter w;
    streamwriter::writeStreamHeader(w, '1');
    streamwriter::writeBlockMarker(w);
    w.put(0, 32);                                         // blockCRC
    w.bit(0);                                             // randomised
    w.put(0, 24);                                         // primaryIndex
    std::array<bool, 256> inUse{};
    inUse['a'] = true;
    streamwriter::writeSymbolMap(w, inUse);               // one byte value: alphabet of 3
    w.put(static_cast<uint64_t>(tableCount), 3);          // table count
    w.put(selectorPositions.size(), 15);                  // selector count
    for (int p : selectorPositions) streamwriter::writeSelector(w, p);
    return w;
}

struct RejectionCase {
    std::string name;
    Bytes stream;
    QvStatus status;
};

std::vector<RejectionCase> rejectionCases() {
    std::vector<RejectionCase> cases;
    const Bytes valid = streamOf(tinyBlock());
    const auto magic = QvStatus::DATA_ERROR_MAGIC;
    const auto data = QvStatus::DATA_ERROR;

    for (size_t i = 0; i < 3; ++i) {
        cases.push_back({"signature byte " + std::to_string(i), patched(valid, i, 'q'), magic});
    }
    for (uint8_t digit : {uint8_t{'0'}, uint8_t{':'}, uint8_t{0}}) {
        cases.push_back({"level digit " + std::to_string(digit), patched(valid, 3, digit), magic});
    }
    cases.push_back({"first marker byte", patched(valid, 4, 0x32), data});
    for (size_t i = 5; i < 10; ++i) {
        cases.push_back({"block marker byte " + std::to_string(i - 3),
                         patched(valid, i, static_cast<uint8_t>(valid[i] ^ 0x10)), data});
        cases.push_back({"end marker byte " + std::to_string(i - 3),
                         patched(kEmptyStream, i, static_cast<uint8_t>(kEmptyStream[i] ^ 1)), data});
    }
    for (int count : {0, 1, 7}) {
        cases.push_back({"table count " + std::to_string(count),
                         withFields([&](BlockFields& f) {
                             f.tableCount = count;
                             f.lengths = {{1, 2, 2}};
                             f.groupTables = {0};
                         }),
                         data});
    }
    for (int count : {0, 18003}) {
        cases.push_back({"selector count " + std::to_string(count),
                         withFields([&](BlockFields& f) { f.selectorCount = count; }), data});
    }
    {
        // A selector count of 0 is refused before anything after it is read.
        BitWriter w = blockUpToLengths(2, {});
        cases.push_back({"selector count 0, refused at once", w.finish(), data});
    }
    cases.push_back({"selector naming a third of two tables",
                     withFields([](BlockFields& f) { f.groupTables = {2}; }), data});
    cases.push_back({"selector position 5 of five tables",
                     withFields([](BlockFields& f) {
                         f.tableCount = 5;
                         f.groupTables = {5};
                     }),
                     data});
    {
        // Six one-bits, and nothing after them: rejected without waiting.
        BitWriter x;
        streamwriter::writeStreamHeader(x, '1');
        streamwriter::writeBlockMarker(x);
        x.put(0, 32);                                     // blockCRC
        x.bit(0);                                         // randomised
        x.put(0, 24);                                     // primaryIndex
        std::array<bool, 256> inUse{};
        inUse['a'] = true;
        streamwriter::writeSymbolMap(x, inUse);           // one byte value
        x.put(6, 3);                                      // six tables
        x.put(1, 15);                                     // one selector
        x.put(0b111111, 6);                               // a sixth one-bit
        cases.push_back({"sixth selector one-bit", x.finish(), data});
    }
    for (int start : {0, 21, 31}) {
        // The start length alone is enough to reject the table.
        BitWriter w = blockUpToLengths(2, {0});
        w.put(static_cast<uint64_t>(start), 5);           // start length
        cases.push_back({"start length " + std::to_string(start), w.finish(), data});
    }
    {
        BitWriter w = blockUpToLengths(2, {0});
        w.put(20, 5);                                     // start length 20
        w.put(0b10, 2);                                   // step up to 21
        w.put(0b11, 2);                                   // and back: too late
        w.bit(0);
        cases.push_back({"length stepping to 21 and back", w.finish(), data});
    }
    {
        BitWriter w = blockUpToLengths(2, {0});
        w.put(1, 5);                                      // start length 1
        w.put(0b11, 2);                                   // step down to 0
        w.put(0b10, 2);                                   // and back: too late
        w.bit(0);
        cases.push_back({"length stepping to 0 and back", w.finish(), data});
    }
    {
        BitWriter w = blockUpToLengths(2, {0});
        w.put(20, 5);                                     // start length 20
        w.put(0b10, 2);                                   // step up to 21
        w.bit(0);                                         // and assign it
        cases.push_back({"length 21 assigned", w.finish(), data});
    }
    cases.push_back({"no byte in use", withFields([](BlockFields& f) {
                         f.inUse = {};
                         f.lengths = {{1, 1}, {1, 1}};
                         f.symbols = {1};
                     }),
                     data});
    cases.push_back({"no byte in use despite a range flag", withFields([](BlockFields& f) {
                         f.inUse = {};
                         f.extraRanges = 0x0100;
                         f.lengths = {{1, 1}, {1, 1}};
                         f.symbols = {1};
                     }),
                     data});
    {
        // No byte in use is refused before anything after the map is read:
        // this stream stops inside the selector count.
        BitWriter w;
        streamwriter::writeStreamHeader(w, '1');
        streamwriter::writeBlockMarker(w);
        w.put(0, 32);                                     // blockCRC
        w.bit(0);                                         // randomised
        w.put(0, 24);                                     // primaryIndex
        w.put(0, 16);                                     // no range flags
        w.put(2, 3);                                      // two tables, then the end
        cases.push_back({"no byte in use, refused at once", w.finish(), data});
    }
    {
        // Lengths 5, 5, 5 leave codes 00011..11111 unassigned; twenty one-bits
        // never reach a symbol.
        BlockFields f = tinyBlock();
        f.lengths = {{5, 5, 5}, {5, 5, 5}};
        f.symbols = {};
        f.selectorCount = 1;
        f.groupTables = {0};
        BitWriter w;
        streamwriter::writeStreamHeader(w, '1');
        streamwriter::writeBlock(w, f);
        w.put(0xFFFFF, 20);                               // symbol data: no code
        streamwriter::writeTrailer(w, 0);
        cases.push_back({"code matching no symbol", w.finish(), data});
    }
    cases.push_back({"symbols running past the selectors", [] {
                         BlockFields f = blockFor(bytesOf("abcdefghijklmnopqrstuvwxyz0123456789"
                                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
                         f.selectorCount = 1;
                         return streamOf(f);
                     }(),
                     data});
    cases.push_back({"primaryIndex at the block length",
                     withFields([](BlockFields& f) { f.primaryIndex = 1; }), data});
    cases.push_back({"primaryIndex far beyond the block",
                     withFields([](BlockFields& f) { f.primaryIndex = 0xFFFFFF; }), data});
    cases.push_back({"block with no bytes", withFields([](BlockFields& f) { f.symbols = {2}; }),
                     data});
    cases.push_back({"run whose digits overflow", withFields([](BlockFields& f) {
                         f.symbols.assign(64, 1);
                         f.symbols.push_back(2);
                     }),
                     data});
    cases.push_back({"wrong block CRC",
                     withFields([](BlockFields& f) { f.blockCrc ^= 0x100; }), data});
    {
        // Only the block's own check can tell: the trailer is right.
        BlockFields f = tinyBlock();
        const uint32_t actual = f.blockCrc;
        f.blockCrc ^= 0x100;
        BitWriter w;
        streamwriter::writeStreamHeader(w, '1');
        streamwriter::writeBlock(w, f);
        streamwriter::writeTrailer(w, actual);
        cases.push_back({"wrong block CRC under a right combined CRC", w.finish(), data});
    }
    {
        BitWriter w;
        streamwriter::writeStreamHeader(w, '1');
        streamwriter::writeBlock(w, tinyBlock());
        streamwriter::writeTrailer(w, tinyBlock().blockCrc ^ 1);
        cases.push_back({"wrong combined CRC", w.finish(), data});
    }
    cases.push_back({"wrong combined CRC of an empty stream", patched(kEmptyStream, 13, 1), data});
    return cases;
}

class Rejections : public ::testing::TestWithParam<RejectionCase> {};

// Also: the decoder takes no byte it does not need even on the way to a
// failure, so what it has taken when it fails is the same whether the
// stream came whole or a byte at a time.
TEST_P(Rejections, EndInTheirStatus) {
    for (int small : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "small " << small);
        auto whole = decompress(GetParam().stream, small);
        auto pieces = decompress(GetParam().stream, small, 1, 1);
        EXPECT_EQ(whole.status, GetParam().status);
        EXPECT_EQ(pieces.status, GetParam().status);
        EXPECT_EQ(pieces.consumed, whole.consumed);
        EXPECT_EQ(pieces.output, whole.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, Rejections, ::testing::ValuesIn(rejectionCases()),
                         [](const auto& testInfo) {
                             std::string name;
                             for (char c : testInfo.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// A block of exactly 100000 x level bytes is accepted; one byte more, by a run
// or by a position symbol, is rejected. The last columns used: a^k (the
// content a^k), and c a^k b, the last column of the content a^k b c, whose
// final symbol is a position symbol.
TEST(BlockCapacity, ExactlyFullIsAcceptedOneMoreIsNot) {
    struct Case {
        const char* name;
        size_t runOfA;
        bool framed;  // c a^k b rather than a^k
        QvStatus status;
    };
    const Case cases[] = {
        {"run to the capacity", 100000, false, QvStatus::STREAM_END},
        {"position symbol at the capacity", 99998, true, QvStatus::STREAM_END},
        {"run one past the capacity", 100001, false, QvStatus::DATA_ERROR},
        {"position symbol one past the capacity", 99999, true, QvStatus::DATA_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes last(c.runOfA, 'a');
        Bytes content = last;
        if (c.framed) {
            last.insert(last.begin(), 'c');
            last.push_back('b');
            content.push_back('b');
            content.push_back('c');
        }
        BlockFields f;
        for (uint8_t v : last) f.inUse[v] = true;
        f.symbols = streamwriter::moveToFrontSymbols(last, f.inUse);
        f.primaryIndex = 0;
        Bytes expected = streamwriter::runLengthDecode(content);
        f.blockCrc = streamwriter::crcOf(expected);
        Bytes stream = streamOf(f, '1');
        for (int small : {0, 1}) {
            auto r = decompress(stream, small);
            EXPECT_EQ(r.status, c.status);
            if (c.status == QvStatus::STREAM_END) {
                EXPECT_EQ(r.output, expected);
            }
        }
    }
}

// A block whose walk ends in four equal bytes has no count for them: the
// bytes the walk gave are delivered, and the block is damaged even though its
// stored CRC matches them.
TEST(DamagedBlocks, FourEqualBytesWithoutCountAreRejectedAfterDelivery) {
    for (const char* text : {"xaaaa", "aaaa", "xeeee\x03" "ffff"}) {
        Bytes content = bytesOf(text);
        // What the walk gives, the final four standing for themselves.
        Bytes delivered = streamwriter::runLengthDecode(content);
        BlockFields f = blockFor(content);
        f.blockCrc = streamwriter::crcOf(delivered);
        Bytes stream = streamOf(f);
        for (int small : {0, 1}) {
            for (size_t piece : {size_t{0}, size_t{1}}) {
                SCOPED_TRACE(::testing::Message() << text << " small " << small << " piece " << piece);
                auto r = decompress(stream, small, 0, piece);
                EXPECT_EQ(r.status, QvStatus::DATA_ERROR);
                EXPECT_EQ(r.output, delivered);
                auto traces = decompressdriver::traceBlocks(stream, small, 1);
                ASSERT_EQ(traces.size(), 1u);
                EXPECT_TRUE(traces[0].overrun);
                EXPECT_EQ(traces[0].walkSteps, traces[0].decodedLength + 1);
            }
        }
    }
}

// Whatever the last column, both modes deliver the bytes of that walk, run
// expanded; the stored CRC is made to match them, so a wrong byte shows.
TEST(DamagedBlocks, LastColumnsOfNoBlockWalkAlikeInBothModes) {
    struct Column {
        Bytes last;
        uint32_t primary;
        bool randomised;
    };
    std::vector<Column> columns = {
        {bytesOf("ab"), 0, false},      // two cycles of one position
        {bytesOf("ab"), 1, false},
        {bytesOf("aabbab"), 4, false},
        {bytesOf("cabcab"), 2, true},
    };
    uint32_t seed = 12345;
    auto random = [&]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // Short columns over a few values, then long ones (many cycles, and long
    // enough for the walk's segments); the last fills a level-1 block.
    for (uint32_t n : {3u, 7u, 50u, 333u, 4096u, 70000u, 100000u}) {
        for (uint32_t alphabet : {2u, 5u, 200u}) {
            Bytes last(n);
            for (auto& b : last) b = static_cast<uint8_t>('a' + random() % alphabet);
            columns.push_back({last, random() % n, alphabet == 5u});
        }
    }
    for (const Column& c : columns) {
        SCOPED_TRACE(::testing::Message() << "n " << c.last.size() << " primary " << c.primary);
        Bytes walked = streamwriter::walkOfColumn(c.last, c.primary);
        if (c.randomised) walked = streamwriter::randomise(walked);
        const Bytes delivered = streamwriter::runLengthDecode(walked);
        BlockFields f;
        for (uint8_t b : c.last) f.inUse[b] = true;
        f.symbols = streamwriter::moveToFrontSymbols(c.last, f.inUse);
        f.primaryIndex = c.primary;
        f.randomised = c.randomised;
        f.blockCrc = streamwriter::crcOf(delivered);
        const Bytes stream = streamOf(f);
        for (int small : {0, 1}) {
            for (size_t piece : {size_t{0}, size_t{777}}) {
                auto r = decompress(stream, small, 0, piece);
                EXPECT_EQ(r.output, delivered) << "small " << small << " piece " << piece;
            }
        }
    }
}

// A wrong stored block CRC is reported only once every byte of the block has
// been delivered; a wrong combined CRC once every block has.
TEST(DamagedBlocks, CrcMismatchesComeAfterTheBytes) {
    Bytes content = bytesOf("some bytes to deliver");
    BlockFields f = blockFor(content);
    f.blockCrc ^= 1;
    for (size_t piece : {size_t{0}, size_t{1}}) {
        auto r = decompress(streamOf(f), 0, piece, piece);
        EXPECT_EQ(r.status, QvStatus::DATA_ERROR);
        EXPECT_EQ(r.output, content);
    }
    BlockFields good = blockFor(content);
    BitWriter w;
    streamwriter::writeStreamHeader(w, '1');
    streamwriter::writeBlock(w, good);
    streamwriter::writeBlock(w, good);
    streamwriter::writeTrailer(w, 12345);
    auto r = decompress(w.finish(), 1, 1, 1);
    EXPECT_EQ(r.status, QvStatus::DATA_ERROR);
    Bytes both = content;
    both.insert(both.end(), content.begin(), content.end());
    EXPECT_EQ(r.output, both);
}

// Calling again after a failure must stay inside the arrays whatever state
// the record was left in; what status such a call gives is not promised,
// only that it is safe.
TEST(DamagedBlocks, CallsAfterAFailureStaySafe) {
    for (const auto& c : rejectionCases()) {
        for (int small : {0, 1}) {
            QvStream stream{};
            ASSERT_EQ(qvDecompressInit(&stream, 0, small), QvStatus::OK);
            Bytes out(64);
            stream.nextInput = c.stream.data();
            stream.inputAvailable = static_cast<uint32_t>(c.stream.size());
            for (int call = 0; call < 20; ++call) {
                stream.nextOutput = out.data();
                stream.outputSpace = static_cast<uint32_t>(out.size());
                QvStatus status = qvDecompress(&stream);
                if (status == QvStatus::SEQUENCE_ERROR) break;
                if (status == QvStatus::OK && stream.inputAvailable == 0 &&
                    stream.outputSpace == out.size()) {
                    break;
                }
            }
            EXPECT_EQ(qvDecompressEnd(&stream), QvStatus::OK);
        }
    }
}

}  // namespace
