// Block framing and the fixed fields of whole compressed streams: header,
// block marker, CRCs, the randomised bit, primaryIndex, the offset of the
// symbol map, the unaligned joins between blocks, the trailer and padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "coded_block_parser.h"
#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/serial_engine.h"
#include "encoder_arrays.h"
#include "qvek2.h"
#include "stream_bit_reader.h"

namespace {

using qvek2::BlockEncoder;
using qvek2::EncoderArrays;
using qvek2::loadBlock;
using qvek2::SerialEngine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBlockMarker = 0x314159265359;
constexpr uint64_t kEndMarker = 0x177245385090;

// Bit by bit, so that it shares nothing with the library's table.
uint32_t referenceCrc(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint32_t{data[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

Bytes compress(const Bytes& input, int level, int verbosity = 0) {
    Bytes out(input.size() + input.size() / 50 + 1000);
    auto length = static_cast<uint32_t>(out.size());
    const uint8_t none = 0;  // a real pointer even for empty input
    const QvStatus status = qvBuffToBuffCompress(out.data(), &length, input.empty() ? &none : input.data(),
                                                 static_cast<uint32_t>(input.size()), level, verbosity, 0);
    EXPECT_EQ(status, QvStatus::OK);
    out.resize(length);
    return out;
}

uint64_t readField48(StreamBitReader& r) {
    const uint64_t high = r.bits(24);
    return (high << 24) | r.bits(24);
}

Bytes emptyStream(int level) {
    return {'Q', 'V', 'h', static_cast<uint8_t>('0' + level), 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
}

// emitBlock on its own, for blocks without entries (no sort is involved).
struct EmptyBlockWriter {
    std::unique_ptr<SerialEngine> engine = std::make_unique<SerialEngine>();
    BlockEncoder& state = engine->encoder;
    std::vector<uint32_t> work2 = std::vector<uint32_t>(64, 0xEEEEEEEEu);

    explicit EmptyBlockWriter(int level) {
        state.workArray2 = work2.data();
        state.blockLevel = level;
        engine->combinedCRC = 0;
        state.verbosity = 0;
    }
    Bytes emit(int blockNumber, bool isLastBlock) {
        state.blockNumber = blockNumber;
        state.blockLength = 0;
        state.outputLength = 0;
        engine->outputPosition = 0;
        qvek2::emitBlock(*engine, isLastBlock);
        return {state.outputBytes, state.outputBytes + state.outputLength};
    }
};

TEST(BlockFraming, EmptyStreamIsFourteenBytes) {
    for (int level : {1, 5, 9}) {
        EmptyBlockWriter w(level);
        EXPECT_EQ(w.emit(1, true), emptyStream(level)) << "level " << level;
        EXPECT_EQ(compress({}, level), emptyStream(level)) << "level " << level;
    }
}

// The header of an empty first block leaves lazily: its last byte waits in
// the writer and goes out with whatever the next call writes. Empty blocks
// in the middle write nothing at all.
TEST(BlockFraming, EmptyBlocksWriteOnlyHeaderAndTrailer) {
    EmptyBlockWriter w(7);
    EXPECT_EQ(w.emit(1, false), (Bytes{'Q', 'V', 'h'}));
    EXPECT_EQ(w.state.bitCount, 8);
    EXPECT_EQ(w.emit(2, false), Bytes{});
    EXPECT_EQ(w.state.bitCount, 8);
    Bytes rest = w.emit(3, true);
    EXPECT_EQ(rest.size(), 11u);
    Bytes whole = {'Q', 'V', 'h'};
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole, emptyStream(7));
}

// emitBlock driven by hand on a filled block, as the run-length stage
// leaves it: the
// bytes land right behind the block's 16-bit entries and equal what the
// whole frame produces for the same input.
TEST(BlockFraming, BlockBytesFollowTheBlockEntries) {
    const std::string text = "emitBlock writes behind the entries it still reads";
    const int level = 1;
    EncoderArrays arrays(level);
    auto engine = std::make_unique<SerialEngine>();
    BlockEncoder& s = engine->encoder;
    arrays.attach(s, level);
    s.blockNumber = 1;
    engine->combinedCRC = 0;
    s.outputLength = 0;
    engine->outputPosition = 0;
    const Bytes input(text.begin(), text.end());
    loadBlock(s, input.data(), input.size());
    s.blockCRC = ~referenceCrc(input.data(), input.size());  // running, not yet complemented

    qvek2::emitBlock(*engine, true);
    EXPECT_EQ(s.outputBytes,
              reinterpret_cast<uint8_t*>(arrays.workArray2.data()) + 2 * text.size());
    EXPECT_EQ(Bytes(s.outputBytes, s.outputBytes + s.outputLength), compress(input, level));
    EXPECT_EQ(engine->combinedCRC, referenceCrc(input.data(), input.size()));
}

// What a block of a small input must hold, worked out naively: the block is
// the input (no runs of four), rotations sorted by plain comparison, then
// move-to-front with bijective zero runs.
struct NaiveBlock {
    uint32_t primaryIndex = 0;
    std::vector<uint16_t> symbols;
};

NaiveBlock naiveCoding(const Bytes& block) {
    const size_t n = block.size();
    std::vector<size_t> rotations(n);
    std::iota(rotations.begin(), rotations.end(), size_t{0});
    std::sort(rotations.begin(), rotations.end(), [&](size_t a, size_t b) {
        for (size_t k = 0; k < n; ++k) {
            const uint8_t x = block[(a + k) % n], y = block[(b + k) % n];
            if (x != y) return x < y;
        }
        return false;
    });
    NaiveBlock result;
    std::vector<uint8_t> list;
    for (int v = 0; v < 256; ++v) {
        if (std::find(block.begin(), block.end(), v) != block.end()) list.push_back(static_cast<uint8_t>(v));
    }
    const auto endOfBlock = static_cast<uint16_t>(list.size() + 1);
    size_t zeros = 0;
    auto flushZeros = [&] {
        for (size_t m = zeros; m > 0; m = (m - 1) / 2) result.symbols.push_back(static_cast<uint16_t>((m - 1) % 2));
        zeros = 0;
    };
    for (size_t row = 0; row < n; ++row) {
        if (rotations[row] == 0) result.primaryIndex = static_cast<uint32_t>(row);
        const uint8_t byte = block[(rotations[row] + n - 1) % n];
        const auto at = static_cast<size_t>(std::find(list.begin(), list.end(), byte) - list.begin());
        if (at == 0) {
            zeros++;
            continue;
        }
        flushZeros();
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        list.insert(list.begin(), byte);
        result.symbols.push_back(static_cast<uint16_t>(at + 1));
    }
    flushZeros();
    result.symbols.push_back(endOfBlock);
    return result;
}

// Whole single-block streams, field by field.
TEST(BlockFraming, SingleBlockStreamFieldByField) {
    const std::vector<std::string> inputs = {
        "banana", "x", "ab", "the quick brown fox jumps over the lazy dog",
        "abracadabra alakazam abracadabra", std::string("\x00\xFF\x80\x7F\x01", 5)};
    for (const std::string& text : inputs) {
        const Bytes input(text.begin(), text.end());
        const Bytes stream = compress(input, 9);
        const NaiveBlock expected = naiveCoding(input);
        const uint32_t crc = referenceCrc(input.data(), input.size());

        StreamBitReader r(stream);
        EXPECT_EQ(r.bits(24), 0x515668u) << "signature QVh";
        EXPECT_EQ(r.bits(8), uint32_t{'9'}) << "level digit";
        EXPECT_EQ(readField48(r), kBlockMarker);
        EXPECT_EQ(r.bits(32), crc) << "block CRC";
        EXPECT_EQ(r.bit(), 0u) << "randomised";
        EXPECT_EQ(r.bits(24), expected.primaryIndex) << text;
        ASSERT_EQ(r.position, 137u) << "the symbol map starts 137 bits in";
        const CodedBlock block = parseCodedBlock(r);
        ASSERT_TRUE(block.ok) << text;
        EXPECT_EQ(block.symbols, expected.symbols) << text;
        for (int v = 0; v < 256; ++v) {
            EXPECT_EQ(block.inUse[static_cast<size_t>(v)], std::find(input.begin(), input.end(), v) != input.end());
        }
        // The trailer follows the last code directly, unaligned.
        EXPECT_EQ(readField48(r), kEndMarker) << text;
        EXPECT_EQ(r.bits(32), crc) << "combined CRC of one block is its CRC";
        EXPECT_LT(r.bitsLeft(), 8u) << "at most 7 padding bits";
        while (r.bitsLeft() > 0) EXPECT_EQ(r.bit(), 0u) << "padding";
    }
}

// Two blocks at level 1: the second block starts at the bit where the first
// ended, and the combined CRC folds both. No byte repeats its predecessor,
// so every byte is one block entry and the first block is exactly the first
// 99981 bytes (the block is full at that count; the pending byte moves on).
TEST(BlockFraming, TwoBlocksJoinUnalignedAndCombineTheirCrcs) {
    std::mt19937 random(99981);
    Bytes input(150000);
    uint8_t previous = 0;
    for (auto& byte : input) {
        do byte = static_cast<uint8_t>(random() % 64);
        while (byte == previous);
        previous = byte;
    }
    const size_t firstLength = 99981;
    const uint32_t first = referenceCrc(input.data(), firstLength);
    const uint32_t second = referenceCrc(input.data() + firstLength, input.size() - firstLength);

    const Bytes stream = compress(input, 1);
    StreamBitReader r(stream);
    EXPECT_EQ(r.bits(32), 0x51566831u);
    std::vector<uint32_t> crcs;
    std::vector<size_t> starts;
    for (int b = 0; b < 2; ++b) {
        starts.push_back(r.position);
        ASSERT_EQ(readField48(r), kBlockMarker) << "block " << b;
        crcs.push_back(r.bits(32));
        EXPECT_EQ(r.bit(), 0u);
        r.bits(24);
        const CodedBlock block = parseCodedBlock(r);
        ASSERT_TRUE(block.ok);
    }
    EXPECT_EQ(crcs, (std::vector<uint32_t>{first, second}));
    EXPECT_EQ(readField48(r), kEndMarker);
    EXPECT_EQ(r.bits(32), std::rotl(first, 1) ^ second);
    EXPECT_LT(r.bitsLeft(), 8u);
    EXPECT_EQ(starts[0], 32u);
    EXPECT_NE(starts[1] % 8, 0u) << "with this input the join happens to fall off a byte boundary";
}

TEST(BlockFraming, VerbosityTwoReportsEachBlockAndTheFinalCrc) {
    const std::string text = "abracadabra";
    const Bytes input(text.begin(), text.end());
    const uint32_t crc = referenceCrc(input.data(), input.size());
    testing::internal::CaptureStderr();
    const Bytes loud = compress(input, 9, 2);
    const std::string said = testing::internal::GetCapturedStderr();
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "    block 1: crc = 0x%8x, combined CRC = 0x%8x, size = 11\n"
                  "    final combined CRC = 0x%x\n   ",
                  crc, crc, crc);
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    EXPECT_EQ(loud, compress(input, 9, 0));
}

}  // namespace
