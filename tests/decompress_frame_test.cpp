// The decompression frame's contract: argument tests, ownership of the record,
// memory through the hooks, suspension with any input, the end of the stream
// and the diagnostics on the standard error stream.
#include <gtest/gtest.h>

#include "counting_allocator.h"
#include "decompress_driver.h"
#include "stream_writer.h"

using decompressdriver::decompress;
using streamwriter::BlockPlan;
using streamwriter::Bytes;
using streamwriter::bytesOf;

namespace {

// A whole stream without blocks, 14 bytes long: the signature and level digit (4), the end marker
// (6) and the stored combined CRC (4), which is zero because no block contributed to it.
const Bytes kEmptyStream = {'Q', 'V', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};

// The level is passed as a character, '3' and not 3. The two contents differ, so blocks delivered
// twice or in the wrong order would show in the output.
streamwriter::Stream twoBlocks(int levelDigit = '3') {
    BlockPlan a;
    a.content = bytesOf("the first block's bytes");
    BlockPlan b;
    b.content = bytesOf("and then the second");
    return streamwriter::buildStream({a, b}, levelDigit);
}

TEST(DecompressInit, RejectsBadArgumentsWithoutTouchingTheHooks) {
    struct Args {
        int32_t verbosity, small;
    };
    // Each pair has one value just outside its range and the other valid, so each argument's test
    // is exercised alone: verbosity runs from 0 to 4, small is 0 or 1.
    for (Args a : {Args{5, 0}, Args{-1, 0}, Args{0, 2}, Args{0, -1}}) {
        QvStream stream{};
        EXPECT_EQ(qvDecompressInit(&stream, a.verbosity, a.small), QvStatus::PARAM_ERROR);
        // The stream started zeroed, so null hooks here show that the arguments are tested before
        // any default is installed.
        EXPECT_EQ(stream.allocate, nullptr);
        EXPECT_EQ(stream.release, nullptr);
        EXPECT_EQ(stream.privateState, nullptr);
    }
    EXPECT_EQ(qvDecompressInit(nullptr, 0, 0), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvDecompress(nullptr), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvDecompressEnd(nullptr), QvStatus::PARAM_ERROR);
}

TEST(DecompressInit, InstallsDefaultHooksAndZeroesTotals) {
    QvStream stream{};
    // Stale totals from an earlier use of the structure; nonzero, so that the zeroing can be seen.
    stream.inputConsumed = 77;
    stream.outputProduced = 88;
    // The highest accepted value of both arguments, next to the 5 and 2 refused above.
    ASSERT_EQ(qvDecompressInit(&stream, 4, 1), QvStatus::OK);
    EXPECT_NE(stream.allocate, nullptr);
    EXPECT_NE(stream.release, nullptr);
    EXPECT_NE(stream.privateState, nullptr);
    EXPECT_EQ(stream.inputConsumed, 0u);
    EXPECT_EQ(stream.outputProduced, 0u);
    EXPECT_EQ(qvDecompressEnd(&stream), QvStatus::OK);
    // The end call clears the pointer, which is how a second end call comes to be refused instead
    // of releasing the record twice.
    EXPECT_EQ(stream.privateState, nullptr);
    EXPECT_EQ(qvDecompressEnd(&stream), QvStatus::PARAM_ERROR);
}

TEST(DecompressInit, FailedRecordAllocationIsMemError) {
    CountingAllocator counter;
    // Requests are counted from 0, and the first one is the record itself.
    counter.failAt = 0;
    QvStream stream{};
    // The hooks must be in place before the init call, which already allocates through them.
    counter.install(stream);
    EXPECT_EQ(qvDecompressInit(&stream, 0, 0), QvStatus::MEM_ERROR);
    EXPECT_EQ(stream.privateState, nullptr);
    EXPECT_EQ(counter.live.size(), 0u);
}

TEST(DecompressFrame, ACopiedRecordIsNotTheOwner) {
    QvStream stream{};
    ASSERT_EQ(qvDecompressInit(&stream, 0, 0), QvStatus::OK);
    // The copy carries the same privateState pointer, so a non-null pointer alone cannot make a
    // caller the owner.
    QvStream copy = stream;
    EXPECT_EQ(qvDecompress(&copy), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvDecompressEnd(&copy), QvStatus::PARAM_ERROR);
    // The original is ended last: its OK shows that the refused calls on the copy left the record
    // alive and usable.
    EXPECT_EQ(qvDecompressEnd(&stream), QvStatus::OK);
}

// Exact sizes through the hooks, once per stream whatever the block count: the
// record, then 4 bytes per block byte (fast) or 2 + 1/2 (small).
TEST(DecompressMemory, LinkArraysHaveExactSizesAndComeOncePerStream) {
    // Levels 1, 5 and 9. At level 5 there are 500000 entries: 2000000 bytes in fast mode, or
    // 1000000 and 250000 in small mode.
    for (int level = 1; level <= 9; level += 4) {
        auto stream = twoBlocks('0' + level);
        for (int small : {0, 1}) {
            CountingAllocator counter;
            QvStream s{};
            counter.install(s);
            ASSERT_EQ(qvDecompressInit(&s, 0, small), QvStatus::OK);
            // Larger than the 42 bytes of both blocks, so a single call can reach the end of the
            // stream.
            Bytes out(1000);
            s.nextInput = stream.bytes.data();
            s.inputAvailable = static_cast<uint32_t>(stream.bytes.size());
            s.nextOutput = out.data();
            s.outputSpace = static_cast<uint32_t>(out.size());
            EXPECT_EQ(qvDecompress(&s), QvStatus::STREAM_END);
            const uint32_t entries = 100000u * static_cast<uint32_t>(level);
            // The stream has two blocks, yet the count covers the record and one set of arrays; a
            // second set for the second block would raise it.
            ASSERT_EQ(counter.requests.size(), small ? 3u : 2u);
            EXPECT_EQ(counter.requests[0].count, sizeof(qvek2::DecompressRecord));
            if (small) {
                EXPECT_EQ(counter.requests[1].count, 2 * entries);
                EXPECT_EQ(counter.requests[2].count, (entries + 1) / 2);
            } else {
                EXPECT_EQ(counter.requests[1].count, 4 * entries);
            }
            // The hooks receive the whole byte total as the count with an item size of 1, which is
            // why the counts above can be compared as bytes.
            for (const auto& r : counter.requests) EXPECT_EQ(r.size, 1u);
            EXPECT_EQ(qvDecompressEnd(&s), QvStatus::OK);
            EXPECT_EQ(counter.live.size(), 0u);
            EXPECT_EQ(counter.badReleases, 0);
        }
    }
}

// A link array that cannot be had is MEM_ERROR; in small mode both are asked
// for first; whatever was obtained is given back by the end call.
TEST(DecompressMemory, FailedLinkArraysAreMemError) {
    struct Case {
        int small, failAt;
        size_t requests;
    };
    // Request 0 is the record, so failAt 1 hits the first link array and failAt 2 the second.
    // Small mode shows three requests even when the first array fails, because the second is asked
    // for before either result is acted on.
    for (Case c : {Case{0, 1, 2}, Case{1, 1, 3}, Case{1, 2, 3}}) {
        CountingAllocator counter;
        counter.failAt = c.failAt;
        QvStream s{};
        counter.install(s);
        ASSERT_EQ(qvDecompressInit(&s, 0, c.small), QvStatus::OK);
        // A stream without blocks is enough, since the arrays are requested on the strength of the
        // header, before any block is seen.
        s.nextInput = kEmptyStream.data();
        s.inputAvailable = static_cast<uint32_t>(kEmptyStream.size());
        EXPECT_EQ(qvDecompress(&s), QvStatus::MEM_ERROR);
        EXPECT_EQ(counter.requests.size(), c.requests);
        // Ending after the failure still succeeds, and must release the record and, in small mode,
        // the array that was obtained.
        EXPECT_EQ(qvDecompressEnd(&s), QvStatus::OK);
        EXPECT_EQ(counter.live.size(), 0u);
        EXPECT_EQ(counter.badReleases, 0);
    }
}

TEST(DecompressMemory, BadLevelDigitsAllocateNothing) {
    // The characters directly before '1' and directly after '9' in ASCII, so both ends of the
    // accepted range are tested.
    for (uint8_t digit : {uint8_t{'0'}, uint8_t{':'}}) {
        Bytes bytes = kEmptyStream;
        // The level digit is the fourth byte, behind the three signature bytes.
        bytes[3] = digit;
        CountingAllocator counter;
        QvStream s{};
        counter.install(s);
        ASSERT_EQ(qvDecompressInit(&s, 0, 0), QvStatus::OK);
        s.nextInput = bytes.data();
        s.inputAvailable = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(qvDecompress(&s), QvStatus::DATA_ERROR_MAGIC);
        EXPECT_EQ(counter.requests.size(), 1u);  // the record only
        EXPECT_EQ(qvDecompressEnd(&s), QvStatus::OK);
    }
}

TEST(DecompressFrame, EmptyStreamEndsWithNoOutputAndThenRefusesMore) {
    for (int small : {0, 1}) {
        QvStream s{};
        ASSERT_EQ(qvDecompressInit(&s, 0, small), QvStatus::OK);
        Bytes out(16);
        // No input at all: progress is impossible, nothing changes.
        s.nextOutput = out.data();
        s.outputSpace = 16;
        EXPECT_EQ(qvDecompress(&s), QvStatus::OK);
        EXPECT_EQ(s.inputConsumed, 0u);
        s.nextInput = kEmptyStream.data();
        s.inputAvailable = static_cast<uint32_t>(kEmptyStream.size());
        EXPECT_EQ(qvDecompress(&s), QvStatus::STREAM_END);
        EXPECT_EQ(s.outputProduced, 0u);
        // All 14 bytes are taken, including the stored CRC, although no output came of them.
        EXPECT_EQ(s.inputConsumed, 14u);
        // The end has been reported once, so a further call is out of sequence; the record still
        // exists and has to be ended.
        EXPECT_EQ(qvDecompress(&s), QvStatus::SEQUENCE_ERROR);
        EXPECT_EQ(qvDecompressEnd(&s), QvStatus::OK);
    }
}

TEST(DecompressFrame, WaitsForTheFirstMarkerAfterTheLevelDigit) {
    QvStream s{};
    ASSERT_EQ(qvDecompressInit(&s, 0, 0), QvStatus::OK);
    s.nextInput = kEmptyStream.data();
    // Only the signature and the level digit are offered, so the decoder has to suspend just
    // before the first marker byte.
    s.inputAvailable = 4;
    EXPECT_EQ(qvDecompress(&s), QvStatus::OK);
    EXPECT_EQ(static_cast<qvek2::DecompressRecord*>(s.privateState)->decoder.state, qvek2::READ_MARKER_1);
    // The remaining 10 of the 14 bytes. nextInput is not set again because the first call has
    // already moved it past the four it took.
    s.inputAvailable = 10;
    EXPECT_EQ(qvDecompress(&s), QvStatus::STREAM_END);
    EXPECT_EQ(qvDecompressEnd(&s), QvStatus::OK);
}

// The reader never takes a byte it does not need: a second stream right
// behind the first is left untouched, and decodes from exactly there, also
// when the first arrives a byte at a time.
TEST(DecompressFrame, TakesNoByteBeyondTheStream) {
    auto first = twoBlocks();
    BlockPlan p;
    p.content = bytesOf("second stream");
    // A different level from the first stream's, so the second decodes only if its own header is
    // read.
    auto second = streamwriter::buildStream({p}, '1');
    Bytes joined = first.bytes;
    joined.insert(joined.end(), second.bytes.begin(), second.bytes.end());
    // Size 0 hands the data over whole, size 1 one byte at a time, for input and output alike.
    for (size_t piece : {size_t{0}, size_t{1}}) {
        auto r = decompress(joined, 0, piece, piece);
        EXPECT_EQ(r.status, QvStatus::STREAM_END);
        EXPECT_EQ(r.consumed, first.bytes.size());
        EXPECT_EQ(r.output, first.expected);
        // The rest starts at the reported consumption, so a count wrong by even one byte would
        // break the second stream's signature.
        Bytes rest(joined.begin() + r.consumed, joined.end());
        auto r2 = decompress(rest, 1, piece, piece);
        EXPECT_EQ(r2.status, QvStatus::STREAM_END);
        EXPECT_EQ(r2.output, second.expected);
    }
}

// An output buffer with room left when a block ends: the call goes on to the
// next block, and the bytes past what was produced stay untouched.
TEST(DecompressFrame, LeavesUnusedOutputRoomUntouched) {
    auto stream = twoBlocks();
    QvStream s{};
    ASSERT_EQ(qvDecompressInit(&s, 0, 0), QvStatus::OK);
    // The fill value occurs in neither block's text, which is plain ASCII, so a stray write of
    // decoded bytes into the 158 unused ones shows.
    Bytes out(200, 0xEE);
    s.nextInput = stream.bytes.data();
    s.inputAvailable = static_cast<uint32_t>(stream.bytes.size());
    s.nextOutput = out.data();
    s.outputSpace = static_cast<uint32_t>(out.size());
    EXPECT_EQ(qvDecompress(&s), QvStatus::STREAM_END);
    // A fatal check, because the comparisons below take the expected size as the border between
    // output and filler.
    ASSERT_EQ(s.outputProduced, stream.expected.size());
    EXPECT_TRUE(std::equal(stream.expected.begin(), stream.expected.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(stream.expected.size()), out.end(),
                            [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(qvDecompressEnd(&s), QvStatus::OK);
}

// Runs one decompression and returns what it wrote to standard error. The capture is closed before
// the status is checked, and has to be, since only one can be open at a time.
std::string stderrOf(const Bytes& bytes, int verbosity, QvStatus expected, size_t piece = 0) {
    ::testing::internal::CaptureStderr();
    auto r = decompress(bytes, 0, piece, piece, verbosity);
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, expected);
    return text;
}

TEST(DecompressVerbose, TextsComeInOrderPerBlock) {
    auto stream = twoBlocks();
    uint32_t crc1 = streamwriter::crcOf(bytesOf("the first block's bytes"));
    uint32_t crc2 = streamwriter::crcOf(bytesOf("and then the second"));
    // Folded in block order from 0, the value a stream without blocks stores.
    uint32_t combined = qvek2::combineCrc(qvek2::combineCrc(0, crc1), crc2);
    char level3[512];
    // In an intact stream the stored and the computed value agree, so each block's CRC appears
    // twice.
    std::snprintf(level3, sizeof level3,
                  "\n    [1: huff+mtf rt+rld {0x%x, 0x%x}]"
                  "\n    [2: huff+mtf rt+rld {0x%x, 0x%x}]"
                  "\n    combined CRCs: stored = 0x%x, computed = 0x%x",
                  crc1, crc1, crc2, crc2, combined, combined);
    // The texts must be the same byte by byte: a message repeated on resuming after a suspension
    // would show here.
    for (size_t piece : {size_t{0}, size_t{1}}) {
        EXPECT_EQ(stderrOf(stream.bytes, 1, QvStatus::STREAM_END, piece), "");
        EXPECT_EQ(stderrOf(stream.bytes, 2, QvStatus::STREAM_END, piece),
                  "\n    [1: huff+mtf rt+rld]\n    [2: huff+mtf rt+rld]");
        EXPECT_EQ(stderrOf(stream.bytes, 3, QvStatus::STREAM_END, piece), level3);
    }
}

TEST(DecompressVerbose, WrongBlockCrcShowsBothValues) {
    Bytes content = bytesOf("check me");
    auto bs = streamwriter::symbolsForBlock(content);
    streamwriter::BlockFields f;
    f.inUse = bs.inUse;
    f.symbols = bs.symbols;
    f.primaryIndex = bs.primaryIndex;
    uint32_t actual = streamwriter::crcOf(content);
    // Any value other than the content's real CRC will do. Being a fixed number, it can be told
    // from the computed one in the printed text.
    f.blockCrc = 0x1234;
    streamwriter::BitWriter w;
    streamwriter::writeStreamHeader(w, '1');
    streamwriter::writeBlock(w, f);
    // The trailer repeats the wrong value, so it agrees with the stored block CRC and only the
    // block's own check can fail.
    streamwriter::writeTrailer(w, 0x1234);
    char text[128];
    // The stored value comes first, then the computed one. No line about combined CRCs follows,
    // because decoding stops at the damaged block.
    std::snprintf(text, sizeof text, "\n    [1: huff+mtf rt+rld {0x1234, 0x%x}]", actual);
    EXPECT_EQ(stderrOf(w.finish(), 3, QvStatus::DATA_ERROR), text);
}

TEST(DecoderDeathTest, AStateOutsideTheReadingStatesIsAnInternalError) {
    QvStream s{};
    ASSERT_EQ(qvDecompressInit(&s, 0, 0), QvStatus::OK);
    auto& decoder = static_cast<qvek2::DecompressRecord*>(s.privateState)->decoder;
    // Set directly in the record, because this is a state for delivering output, not one in which
    // the decoder reads input.
    decoder.state = qvek2::DECODER_OUTPUT;
    qvek2::ByteSource source{};
    // The statement runs in a child process, which exits with code 3 after printing the message.
    // The record in this process is unaffected, so it can still be ended below.
    EXPECT_EXIT((void)qvek2::runDecoder(decoder, source), ::testing::ExitedWithCode(3),
                "internal error number 4001");
    EXPECT_EQ(qvDecompressEnd(&s), QvStatus::OK);
}

}  // namespace
