// The candidate-block check that the parallel decompressor's workers and the
// recovery tool share: a block found at any bit offset decodes to where it
// ends and no further, the bytes it expands to and its CRC; a block whose
// bytes end early is cut short, whatever the bytes after the cut; a damaged
// one says where the decoder gave up; an end marker reads as the trailer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decompress/fast_walk.h"
#include "decompress/run_expansion.h"
#include "decompress/span_check.h"
#include "file_test_helpers.h"
#include "scan/block_scanner.h"
#include "stream_writer.h"

namespace {

using streamwriter::Bytes;

void* allocate(void*, uint32_t count, uint32_t size) { return std::malloc(size_t{count} * size); }
void release(void*, void* pointer) { std::free(pointer); }

// One entry array, lent to one walk at a time. Each lend fills it with
// visited marks and links out of range first, so that a walk that read an
// entry it had not built would go astray or fall back.
struct OneArrayLender final : qvek2::EntryLender {
    Bytes entries;
    int out = 0;    // lent and not yet back
    int lends = 0;

    explicit OneArrayLender(int level) : entries(qvek2::lentEntryBytes(level)) {}
    uint8_t* lendEntries(uint8_t* before) override {
        // The one array, and it is what was lent before, if anything.
        EXPECT_TRUE(before == nullptr || before == entries.data());
        EXPECT_EQ(out, 0);
        ++out;
        ++lends;
        std::fill(entries.begin(), entries.end(), uint8_t{0xFF});
        return entries.data();
    }
    void takeBackEntries(uint8_t* given) override {
        EXPECT_EQ(given, entries.data());
        --out;
    }
};

enum class Links { OWN, LENT, SMALL };

// A decoder ready for spans of one level, as a worker's or the recovery
// tool's is, with room for a walked block and its count marks: with its own
// fast links, with entries lent for each walk (as the parallel decoder's
// workers have them), or in small mode.
struct Checker {
    qvek2::BlockDecoder* decoder = new qvek2::BlockDecoder{};
    Bytes walked;
    std::vector<uint64_t> marks;
    OneArrayLender lender;

    Checker(int level, bool small) : Checker(level, small ? Links::SMALL : Links::OWN) {}
    Checker(int level, Links links) : lender(level) {
        decoder->hooks = {&allocate, &release, nullptr};
        decoder->blockLevel = level;
        decoder->small = links == Links::SMALL;
        decoder->entriesLent = links == Links::LENT;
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
        return qvek2::checkSpan(*decoder, bytes.data(), length, firstBit, walked.data(), marks.data(),
                                &lender);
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
    for (const Links links : {Links::OWN, Links::LENT, Links::SMALL}) {
        Checker checker(1, links);
        for (unsigned shift = 0; shift < 8; ++shift) {
            SCOPED_TRACE(testing::Message() << "links " << static_cast<int>(links) << ", shift " << shift);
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
        // One lend per walked block, each given back.
        EXPECT_EQ(checker.lender.lends, links == Links::LENT ? 24 : 0);
        EXPECT_EQ(checker.lender.out, 0);
    }
}

// Entries lent for the walk alone give what a decoder's own links give, on
// sound blocks, damaged ones and columns whose links are several cycles
// (the walk's fallback, which builds the links again in the lent array):
// the same outcome, end, CRC and walked bytes, with the array back each time.
TEST(SpanCheck, LentEntriesWalkAsOwnLinks) {
    struct Case {
        std::string what;
        Bytes stream;
        uint64_t firstBit;
    };
    std::vector<Case> cases;
    const Sample sample;
    for (unsigned shift : {0u, 5u}) {
        const Bytes stream = shifted(sample.stream, shift);
        for (const qvek2::MarkerHit& hit : markersOf(stream)) {
            cases.push_back({"block at " + std::to_string(hit.bitOffset), stream, hit.bitOffset});
        }
    }
    std::mt19937 random(17);
    const uint64_t first = markersOf(sample.stream)[0].bitOffset;
    for (int flip = 0; flip < 30; ++flip) {
        Bytes damaged = sample.stream;
        const uint64_t bit = first + random() % (8 * damaged.size() - first);
        damaged[bit / 8] = static_cast<uint8_t>(damaged[bit / 8] ^ (0x80u >> (bit % 8)));
        cases.push_back({"bit " + std::to_string(bit) + " flipped", damaged, first});
    }
    // Columns of no block, up to a whole level-1 block: their stored CRC is
    // wrong, so they are walked and then refused.
    for (uint32_t n : {2u, 50u, 4096u, 100000u}) {
        for (uint32_t alphabet : {2u, 200u}) {
            Bytes last(n);
            for (auto& b : last) b = static_cast<uint8_t>('a' + random() % alphabet);
            streamwriter::BlockFields f;
            for (uint8_t b : last) f.inUse[b] = true;
            f.symbols = streamwriter::moveToFrontSymbols(last, f.inUse);
            f.primaryIndex = static_cast<uint32_t>(random() % n);
            f.randomised = alphabet == 2u;
            streamwriter::BitWriter w;
            streamwriter::writeStreamHeader(w, '1');
            streamwriter::writeBlock(w, f);
            streamwriter::writeTrailer(w, 0);
            Case c{"column of " + std::to_string(n), w.finish(), 0};
            c.firstBit = markersOf(c.stream)[0].bitOffset;
            // The walk the fallback must give, so that a column that happens
            // to be one cycle does not pass for the fallback.
            const Bytes expected = streamwriter::walkOfColumn(last, f.primaryIndex);
            Checker own(1, Links::OWN);
            const qvek2::SpanResult r = own.check(c.stream, c.firstBit);
            ASSERT_EQ(r.codedLength, static_cast<int32_t>(n)) << c.what;
            if (!f.randomised) {
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), own.walked.begin())) << c.what;
            }
            cases.push_back(std::move(c));
        }
    }
    Checker own(1, Links::OWN);
    Checker lent(1, Links::LENT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int lendsBefore = lent.lender.lends;
        const qvek2::SpanResult a = own.check(c.stream, c.firstBit);
        const qvek2::SpanResult b = lent.check(c.stream, c.firstBit);
        EXPECT_EQ(static_cast<int>(a.outcome), static_cast<int>(b.outcome));
        EXPECT_EQ(a.endBit, b.endBit);
        EXPECT_EQ(a.crc, b.crc);
        EXPECT_EQ(a.codedLength, b.codedLength);
        EXPECT_EQ(a.expandedLength, b.expandedLength);
        const auto length = static_cast<size_t>(a.codedLength);
        EXPECT_TRUE(std::equal(own.walked.begin(), own.walked.begin() + static_cast<long>(length),
                               lent.walked.begin()));
        // Lent only to a block that reached its walk, and always given back.
        EXPECT_EQ(lent.lender.lends - lendsBefore, a.codedLength > 0 ? 1 : 0);
        EXPECT_EQ(lent.lender.out, 0);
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
// serial engine refuses it in a stream of that level, whichever links the
// decoder has: with lent entries its bytes go straight into walked, which
// holds no more than the level's block, and no array is lent for it.
TEST(SpanCheck, ABlockAboveTheLevelIsDamaged) {
    const Bytes data = makeNoise(150'000, 3);
    const Bytes stream = compressed(data, 2);
    const std::vector<qvek2::MarkerHit> markers = markersOf(stream);
    ASSERT_EQ(markers.size(), 2u);
    for (const Links links : {Links::OWN, Links::LENT, Links::SMALL}) {
        SCOPED_TRACE(testing::Message() << "links " << static_cast<int>(links));
        Checker one(1, links);
        EXPECT_EQ(one.check(stream, markers[0].bitOffset).outcome, qvek2::SpanOutcome::DAMAGED);
        EXPECT_EQ(one.lender.lends, 0);
        Checker two(2, links);
        const qvek2::SpanResult r = two.check(stream, markers[0].bitOffset);
        EXPECT_EQ(r.outcome, qvek2::SpanOutcome::BLOCK);
        EXPECT_EQ(r.expandedLength, data.size());
        EXPECT_EQ(two.lender.lends, links == Links::LENT ? 1 : 0);
        EXPECT_EQ(two.lender.out, 0);
    }
}

}  // namespace
