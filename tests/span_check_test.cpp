// The candidate-block check that the parallel decompressor's workers and the
// recovery tool share: a block found at any bit offset decodes to where it
// ends and no further, the bytes it expands to and its CRC; a block whose
// bytes end early is cut short, whatever the bytes after the cut; a damaged
// one says where the decoder gave up; an end marker reads as the trailer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decompress/run_expansion.h"
#include "decompress/span_check.h"
#include "file_test_helpers.h"
#include "scan/block_scanner.h"
#include "stream_writer.h"

namespace {

using streamwriter::Bytes;

void* allocate(void*, uint32_t count, uint32_t size) { return std::malloc(size_t{count} * size); }
void release(void*, void* pointer) { std::free(pointer); }

// A decoder ready for spans of one level, as a worker's or the recovery
// tool's is, with room for a walked block and its count marks.
struct Checker {
    qvek2::BlockDecoder* decoder = new qvek2::BlockDecoder{};
    Bytes walked;
    std::vector<uint64_t> marks;

    Checker(int level, bool small) {
        decoder->hooks = {&allocate, &release, nullptr};
        decoder->blockLevel = level;
        decoder->small = small;
        EXPECT_EQ(qvek2::allocateLinks(*decoder), QvStatus::OK);
        const int32_t blockBytes = 100000 * level;
        walked.resize(static_cast<size_t>(blockBytes));
        marks.resize(qvek2::countMarkWords(blockBytes));
    }
    ~Checker() {
        qvek2::releaseLinks(*decoder);
        delete decoder;
    }
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    qvek2::SpanResult check(const Bytes& bytes, uint64_t firstBit, size_t length) {
        return qvek2::checkSpan(*decoder, bytes.data(), length, firstBit, walked.data(), marks.data());
    }
    qvek2::SpanResult check(const Bytes& bytes, uint64_t firstBit) {
        return check(bytes, firstBit, bytes.size());
    }
};

// The stream with `shift` zero bits put before it, so that every field lies
// `shift` bits further on.
Bytes shifted(const Bytes& stream, unsigned shift) {
    if (shift == 0) return stream;
    Bytes out(stream.size() + 1, 0);
    for (size_t i = 0; i < stream.size(); ++i) {
        out[i] = static_cast<uint8_t>(out[i] | (stream[i] >> shift));
        out[i + 1] = static_cast<uint8_t>(stream[i] << (8 - shift));
    }
    return out;
}

std::vector<qvek2::MarkerHit> markersOf(const Bytes& stream) {
    std::vector<qvek2::MarkerHit> hits(64);
    uint64_t next = 0;
    hits.resize(qvek2::scanForMarkers(stream.data(), stream.size(), next, hits.data(), hits.size()));
    return hits;
}

uint32_t bitsAt(const Bytes& bytes, uint64_t bit, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i, ++bit) value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    return value;
}

// Three blocks of level 1 from the library's compressor (noise, which the
// run-length stage cannot shorten), and what they hold.
struct Sample {
    Bytes data = makeNoise(230'000, 5);
    Bytes stream = compressed(data, 1);
};

TEST(SpanCheck, EveryBlockAtEveryBitOffsetEndsAtTheNextMarker) {
    const Sample sample;
    for (const bool small : {false, true}) {
        Checker checker(1, small);
        for (unsigned shift = 0; shift < 8; ++shift) {
            SCOPED_TRACE(testing::Message() << "small " << small << ", shift " << shift);
            const Bytes stream = shifted(sample.stream, shift);
            const std::vector<qvek2::MarkerHit> markers = markersOf(stream);
            ASSERT_EQ(markers.size(), 4u);  // three blocks and the end
            uint64_t expanded = 0;
            uint32_t combined = 0;
            for (size_t i = 0; i + 1 < markers.size(); ++i) {
                const uint64_t first = markers[i].bitOffset;
                const qvek2::SpanResult r = checker.check(stream, first);
                ASSERT_EQ(r.outcome, qvek2::SpanOutcome::BLOCK) << "block " << i;
                EXPECT_EQ(r.endBit, markers[i + 1].bitOffset);
                EXPECT_EQ(r.crc, bitsAt(stream, first + 48, 32));
                const qvek2::RunSummary summary =
                    qvek2::summariseRuns(checker.walked.data(), r.codedLength);
                EXPECT_EQ(summary.length, r.expandedLength);
                expanded += r.expandedLength;
                combined = qvek2::combineCrc(combined, r.crc);
            }
            EXPECT_EQ(expanded, sample.data.size());
            const qvek2::SpanResult end = checker.check(stream, markers.back().bitOffset);
            EXPECT_EQ(end.outcome, qvek2::SpanOutcome::TRAILER);
            EXPECT_EQ(end.crc, combined);
            EXPECT_EQ(end.endBit, markers.back().bitOffset + 80);
        }
    }
}

// Bytes that end before the block does leave it cut short, however little
// is missing and whatever the bytes before the cut could be read as.
TEST(SpanCheck, BytesEndingInsideTheBlockCutItShort) {
    const Sample sample;
    Checker checker(1, false);
    for (unsigned shift : {0u, 3u, 7u}) {
        const Bytes stream = shifted(sample.stream, shift);
        const std::vector<qvek2::MarkerHit> markers = markersOf(stream);
        const uint64_t first = markers[1].bitOffset;
        const uint64_t end = markers[2].bitOffset;
        // The byte that holds the block's last bit, and every shorter count
        // down to the marker's own bytes and none at all.
        const size_t lastByte = static_cast<size_t>((end - 1) / 8);
        for (size_t length : {lastByte, lastByte - 1, lastByte - 600, static_cast<size_t>(first / 8 + 7),
                              static_cast<size_t>(first / 8 + 1), static_cast<size_t>(first / 8)}) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << ", bytes " << length);
            const qvek2::SpanResult r = checker.check(stream, first, length);
            EXPECT_EQ(r.outcome, qvek2::SpanOutcome::CUT_SHORT);
            // Nothing is read beyond the bytes: with none of them at hand
            // the check stands where it started.
            EXPECT_LE(r.endBit, std::max<uint64_t>(8 * length, first));
            EXPECT_EQ(r.codedLength, 0);
        }
        // The byte with the last bit is enough.
        EXPECT_EQ(checker.check(stream, first, lastByte + 1).outcome, qvek2::SpanOutcome::BLOCK);
    }
}

TEST(SpanCheck, DamageSaysWhereTheDecoderStopped) {
    const Sample sample;
    const std::vector<qvek2::MarkerHit> markers = markersOf(sample.stream);
    const uint64_t first = markers[0].bitOffset;
    Checker checker(1, false);
    const qvek2::SpanResult intact = checker.check(sample.stream, first);
    ASSERT_EQ(intact.outcome, qvek2::SpanOutcome::BLOCK);
    auto flipped = [&](uint64_t bit) {
        Bytes damaged = sample.stream;
        damaged[bit / 8] = static_cast<uint8_t>(damaged[bit / 8] ^ (0x80u >> (bit % 8)));
        return damaged;
    };
    struct Case {
        const char* what;
        uint64_t bit;
        bool walked;       // decoded through, then refused for its CRC
        bool sameBytes;    // walked to the intact block's bytes
        uint64_t endBit;   // where the decoder stopped
    } cases[] = {
        // The marker is read a byte at a time: the first wrong byte stops it.
        {"first marker byte", first + 3, false, false, first + 8},
        {"last marker byte", first + 44, false, false, first + 48},
        {"stored CRC", first + 60, true, true, intact.endBit},
        // Walked as randomised, so the bytes differ from the stored CRC's.
        {"randomised flag", first + 80, true, false, intact.endBit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qvek2::SpanResult r = checker.check(flipped(c.bit), first);
        EXPECT_EQ(r.outcome, qvek2::SpanOutcome::DAMAGED);
        EXPECT_EQ(r.endBit, c.endBit);
        if (c.walked) {
            EXPECT_EQ(r.codedLength, intact.codedLength);
            EXPECT_EQ(r.expandedLength == intact.expandedLength && r.crc == intact.crc, c.sameBytes);
        } else {
            EXPECT_EQ(r.codedLength, 0);
        }
    }
    // Coded data that is no marker at all.
    EXPECT_EQ(checker.check(sample.stream, first + 1000).outcome, qvek2::SpanOutcome::DAMAGED);
    // A first bit past the bytes.
    const qvek2::SpanResult past = checker.check(sample.stream, 8 * sample.stream.size());
    EXPECT_EQ(past.outcome, qvek2::SpanOutcome::CUT_SHORT);
}

// A block whose last four bytes are equal has no count for them: the serial
// engine delivers the four and reports the block, so the check does too,
// although the stored CRC is that of what was delivered.
TEST(SpanCheck, ABlockEndingInsideARunIsDamaged) {
    Bytes content = streamwriter::runLengthEncode(Bytes(300, 'q'));
    content.insert(content.end(), {'x', 'y', 'r', 'r', 'r', 'r'});
    streamwriter::BlockPlan plan;
    plan.content = content;
    const streamwriter::Stream s = streamwriter::buildStream({plan}, '1');
    const std::vector<qvek2::MarkerHit> markers = markersOf(s.bytes);
    ASSERT_EQ(markers.size(), 2u);
    for (const bool small : {false, true}) {
        Checker checker(1, small);
        const qvek2::SpanResult r = checker.check(s.bytes, markers[0].bitOffset);
        EXPECT_EQ(r.outcome, qvek2::SpanOutcome::DAMAGED);
        EXPECT_EQ(r.endBit, markers[1].bitOffset);
        EXPECT_EQ(r.expandedLength, s.expected.size());
        EXPECT_EQ(r.crc, bitsAt(s.bytes, markers[0].bitOffset + 48, 32));
    }
}

// A block larger than the decoder's level allows is refused there, as the
// serial engine refuses it in a stream of that level.
TEST(SpanCheck, ABlockAboveTheLevelIsDamaged) {
    const Bytes data = makeNoise(150'000, 3);
    const Bytes stream = compressed(data, 2);
    const std::vector<qvek2::MarkerHit> markers = markersOf(stream);
    ASSERT_EQ(markers.size(), 2u);
    Checker one(1, false);
    EXPECT_EQ(one.check(stream, markers[0].bitOffset).outcome, qvek2::SpanOutcome::DAMAGED);
    Checker two(2, false);
    const qvek2::SpanResult r = two.check(stream, markers[0].bitOffset);
    EXPECT_EQ(r.outcome, qvek2::SpanOutcome::BLOCK);
    EXPECT_EQ(r.expandedLength, data.size());
}

}  // namespace
