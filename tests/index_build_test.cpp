// The block index against decompression of the same buffer: the same
// uncompressed bytes block by block, the same status for what decompression
// refuses, the same entries for any worker count, and range reads that give
// exactly the bytes full decompression gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "corpus_file.h"
#include "counting_allocator.h"
#include "file_test_helpers.h"
#include "index_reference.h"
#include "qvek2.h"
#include "sanitizer_build.h"
#include "spoofed_stream.h"

namespace {

using indexreference::Decoded;
using indexreference::decompressAll;

// Holds plain copies of what an index reports, so two builds can be compared after their indexes
// are freed. The defaults are what a failed build leaves: no entries and both sizes 0.
struct Built {
    QvStatus status = QvStatus::OK;
    std::vector<QvIndexEntry> entries;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
};

// Builds with null allocation hooks, copies the results out and frees the index before returning,
// so callers own nothing. A build that fails must leave the pointer null, which is why the early
// return has nothing to free. The checks here are EXPECT_ ones because the fatal ASSERT_ macros
// need a function returning void.
Built build(const Bytes& data, int workers) {
    Built b;
    QvIndex* index = nullptr;
    b.status = qvIndexBuild(&index, data.data(), data.size(), workers, nullptr, nullptr, nullptr);
    if (b.status != QvStatus::OK) {
        EXPECT_EQ(index, nullptr);
        return b;
    }
    for (uint64_t i = 0; i < qvIndexEntryCount(index); ++i) {
        QvIndexEntry e{};
        EXPECT_EQ(qvIndexEntry(index, i, &e), QvStatus::OK);
        b.entries.push_back(e);
    }
    b.uncompressedSize = qvIndexUncompressedSize(index);
    b.compressedSize = qvIndexCompressedSize(index);
    qvIndexFree(index);
    return b;
}

// The sizes are compared first because std::equal with three iterators reads b for as long as a
// lasts and would run off the end of a shorter b. Fields are compared one by one, so the answer
// does not depend on padding bytes.
bool sameEntries(const std::vector<QvIndexEntry>& a, const std::vector<QvIndexEntry>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const QvIndexEntry& x, const QvIndexEntry& y) {
               return x.bitOffset == y.bitOffset && x.bitLength == y.bitLength &&
                      x.uncompressedOffset == y.uncompressedOffset &&
                      x.uncompressedLength == y.uncompressedLength &&
                      x.streamNumber == y.streamNumber && x.blockNumber == y.blockNumber &&
                      x.blockCRC == y.blockCRC && x.blockLevel == y.blockLevel;
           });
}

// Every entry's bytes, read through the index, are the stretch of the full
// output it claims; the entries tile the output with no gap.
void expectBlocksMatch(const Bytes& data, const Decoded& reference, int workers) {
    QvIndex* index = nullptr;
    ASSERT_EQ(qvIndexBuild(&index, data.data(), data.size(), workers, nullptr, nullptr, nullptr),
              QvStatus::OK);
    // Fatal on a mismatch, since the comparisons below use the index's offsets to reach into
    // reference.output.
    ASSERT_EQ(qvIndexUncompressedSize(index), reference.output.size());
    // Running sum of the lengths so far. With lengths 100 and 50 the entries must claim offsets 0
    // and 100, and the sum must finish at 150.
    uint64_t expectedOffset = 0;
    for (uint64_t i = 0; i < qvIndexEntryCount(index); ++i) {
        QvIndexEntry e{};
        ASSERT_EQ(qvIndexEntry(index, i, &e), QvStatus::OK);
        EXPECT_EQ(e.uncompressedOffset, expectedOffset);
        expectedOffset += e.uncompressedLength;
        // Sized to the entry, so this read asks for exactly one block from its first byte to its
        // last.
        Bytes block(e.uncompressedLength);
        ASSERT_EQ(qvIndexRead(index, data.data(), data.size(), e.uncompressedOffset, block.data(),
                              block.size(), workers),
                  QvStatus::OK);
        EXPECT_TRUE(std::equal(block.begin(), block.end(),
                               reference.output.begin() + static_cast<long>(e.uncompressedOffset)))
            << "block " << i;
    }
    // The loop alone cannot notice output that lies after the last entry. This check catches a
    // missing final block, and also an index with no entries for output that is not empty.
    EXPECT_EQ(expectedOffset, reference.output.size());
    qvIndexFree(index);
}

// The name becomes the suffix of a test name, so it must be unique and made of letters, digits and
// underscores. The maker is a plain function pointer: a lambda used for it cannot capture, and the
// data is made only when a test calls it.
struct Sample {
    const char* name;
    Bytes (*make)();
};

// A row added here has to decompress with status OK, because each of the IndexSamples tests
// asserts that before it looks at the entries.
const Sample kSamples[] = {
    {"alice_level1", [] { return compressed(readCorpus("canterbury/alice29.txt"), 1); }},
    {"kennedy_level9", [] { return compressed(readCorpus("canterbury/kennedy.xls"), 9); }},
    {"bible_level1", [] { return compressed(readCorpus("large/bible.txt"), 1); }},
    {"e_coli_level9", [] { return compressed(readCorpus("large/E.coli"), 9); }},
    {"generated_level1", [] { return compressed(makeSample(750000, 3), 1); }},
    {"noise_level9", [] { return compressed(makeNoise(1000000, 5), 9); }},
    {"empty_input", [] { return compressed(Bytes{}, 9); }},
    {"one_byte", [] { return compressed(readCorpus("misc/a.txt"), 1); }},
    {"runs", [] { return compressed(readCorpus("misc/zeros"), 1); }},
    {"streams_of_two_levels",
     [] {
         // The middle stream adds no output, so the entries on either side of it must still meet
         // in uncompressed offset although their bit positions lie apart.
         return concat(concat(compressed(makeSample(260000, 4), 1), compressed(Bytes{}, 5)),
                       compressed(makeNoise(300000, 8), 9));
     }},
    {"streams_and_garbage",
     [] {
         return concat(concat(compressed(makeSample(220000, 6), 2), compressed(makeSample(10, 7), 2)),
                       Bytes{'j', 'u', 'n', 'k', 0, 1, 2});
     }},
    {"spoofed_marker",
     [] {
         const std::string s = spoofedstream::spoofedStream().bytes;
         return Bytes(s.begin(), s.end());
     }},
};

class IndexSamples : public ::testing::TestWithParam<Sample> {};

// Full decompression supplies the expected bytes. Its status is asserted first, so a sample that
// does not decode stops here instead of being compared with partial output.
TEST_P(IndexSamples, BlocksHoldWhatDecompressionDelivers) {
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "one worker: no thread to watch";
    const Bytes data = GetParam().make();
    ASSERT_FALSE(data.empty());
    const Decoded reference = decompressAll(data);
    ASSERT_EQ(reference.status, QvStatus::OK);
    expectBlocksMatch(data, reference, 1);
}

// The build with one worker is the baseline. Since each larger count must equal it, the larger
// counts also equal one another.
TEST_P(IndexSamples, EntriesAreTheSameForAnyWorkerCount) {
    const Bytes data = GetParam().make();
    const Built one = build(data, 1);
    ASSERT_EQ(one.status, QvStatus::OK);
    // Under a sanitizer one count of workers that splits every batch stands
    // for the others, at a third of the time.
    const std::vector<int> counts =
        qvek2_test::kSanitizerBuild ? std::vector<int>{4} : std::vector<int>{2, 4, 7};
    for (int workers : counts) {
        const Built many = build(data, workers);
        ASSERT_EQ(many.status, QvStatus::OK);
        EXPECT_TRUE(sameEntries(one.entries, many.entries)) << workers << " workers";
        EXPECT_EQ(many.uncompressedSize, one.uncompressedSize);
        EXPECT_EQ(many.compressedSize, one.compressedSize);
    }
}

TEST_P(IndexSamples, BlocksChainFromHeaderToTrailer) {
    const Bytes data = GetParam().make();
    const Built b = build(data, 4);
    ASSERT_EQ(b.status, QvStatus::OK);
    // Looks at neighbouring pairs, so it starts at 1; with no entries or a single one there is
    // nothing to compare.
    for (size_t i = 1; i < b.entries.size(); ++i) {
        const QvIndexEntry& previous = b.entries[i - 1];
        const QvIndexEntry& e = b.entries[i];
        if (e.streamNumber == previous.streamNumber) {
            // Inside a stream the bit ranges touch: a block at bit 32 with length 1000 puts the
            // next one at bit 1032, which need not be a byte boundary.
            EXPECT_EQ(e.bitOffset, previous.bitOffset + previous.bitLength);
            EXPECT_EQ(e.blockNumber, previous.blockNumber + 1);
        } else {
            // Block numbers restart with each stream. The gap in bits must be strictly positive
            // because the trailer of one stream and the header of the next lie between the two
            // blocks.
            EXPECT_EQ(e.blockNumber, 0u);
            EXPECT_GT(e.bitOffset, previous.bitOffset + previous.bitLength);
        }
    }
    // A sample without output may have no entries. Otherwise the first block follows the four
    // header bytes, 4 * 8 = 32 bits; this holds only while no sample begins with an empty stream
    // that is followed by a full one.
    if (!b.entries.empty()) {
        EXPECT_EQ(b.entries.front().bitOffset, 32u);
    }
}

INSTANTIATE_TEST_SUITE_P(Index, IndexSamples, ::testing::ValuesIn(kSamples),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(IndexStreams, NumbersStreamsAndStopsAtTheGarbage) {
    // Noise has no runs, so a level-1 block holds just under 100000 bytes.
    const Bytes first = compressed(makeNoise(250000, 1), 1);
    const Bytes second = compressed(makeNoise(120000, 2), 3);
    // The last five bytes start like a header, but '0' is not a valid level. They must count as
    // garbage after the streams and not turn the build into an error.
    const Bytes data = concat(concat(first, second), Bytes{'Q', 'V', 'h', '0', 'x'});
    const Built b = build(data, 3);
    ASSERT_EQ(b.status, QvStatus::OK);
    // The five trailing bytes are left out of the compressed size.
    EXPECT_EQ(b.compressedSize, first.size() + second.size());
    EXPECT_EQ(b.uncompressedSize, 370000u);
    // At level 1 the 250000 bytes need three blocks, two nearly full and one with the rest. The
    // 120000 bytes fit into one block at level 3, which makes 3 + 1 = 4 entries, with entry 2 the
    // last of stream 0 and entry 3 the first of stream 1.
    ASSERT_EQ(b.entries.size(), 4u);
    EXPECT_EQ(b.entries[2].streamNumber, 0u);
    EXPECT_EQ(b.entries[3].streamNumber, 1u);
    EXPECT_EQ(b.entries[3].blockLevel, 3);
    // The second stream starts on the byte after the first, and its block follows a header of four
    // bytes. If the first stream had 1000 bytes, the block would start at bit 8 * 1004 = 8032.
    EXPECT_EQ(b.entries[3].bitOffset, 8 * (first.size() + 4));
}

// A marker pattern inside a block's data must not start an entry of its own, whether one worker or
// four build the index. The entry count and the uncompressed size together show that no block was
// split or lost.
TEST(IndexSpoofed, TheLookAlikeMarkerIsNoBlock) {
    const spoofedstream::SpoofedStream spoofed = spoofedstream::spoofedStream();
    const Bytes data(spoofed.bytes.begin(), spoofed.bytes.end());
    for (int workers : {1, 4}) {
        const Built b = build(data, workers);
        ASSERT_EQ(b.status, QvStatus::OK);
        EXPECT_EQ(b.entries.size(), 3u);
        EXPECT_EQ(b.uncompressedSize, spoofed.expected.size());
    }
}

// Changes to good data and the status decompression gives them; the index
// must give the same, for any worker count, and no index.
struct Damage {
    const char* name;
    Bytes (*make)();
};

// The damage rows index into this result without a bounds check, at byte 60000 and at 3000 bytes
// from the end. The sample sizes must therefore stay large enough for those positions.
Bytes twoStreams() {
    return concat(compressed(makeSample(230000, 11), 1), compressed(makeSample(150000, 12), 1));
}

// The first bytes of data, all but `dropped` of them.
Bytes cut(Bytes data, size_t dropped) {
    // The clamp keeps the iterator in range: dropping 8 of 5 bytes gives an empty result. A caller
    // that wants to keep the first 2000 bytes passes the size less 2000.
    data.erase(data.end() - static_cast<long>(std::min(dropped, data.size())), data.end());
    return data;
}

// Works on its own copy, so the caller's good data can be damaged again from scratch. The byte
// must lie inside the data. The mask inverts the bits it has set: 0x31 with mask 0x04 becomes
// 0x35.
Bytes flipped(Bytes data, size_t byte, uint8_t mask) {
    data[byte] ^= mask;
    return data;
}

// The rows carry no expected status, because the test takes it from decompression. A row may
// therefore also be input that decompresses well, such as a complete stream followed by garbage.
const Damage kDamages[] = {
    {"empty", [] { return Bytes{}; }},
    {"not_compressed", [] { return Bytes{'h', 'e', 'l', 'l', 'o'}; }},
    {"signature_cut", [] { return Bytes{'Q', 'V'}; }},
    {"header_only", [] { return Bytes{'Q', 'V', 'h', '9'}; }},
    {"level_zero", [] { return Bytes{'Q', 'V', 'h', '0', 0x31, 0x41}; }},
    {"cut_in_first_block", [] { const Bytes d = twoStreams(); return cut(d, d.size() - 2000); }},
    {"cut_in_trailer", [] { return cut(compressed(makeSample(1000, 1), 1), 2); }},
    {"cut_in_second_stream", [] { return cut(twoStreams(), 500); }},
    {"second_header_cut", [] { return concat(compressed(makeSample(5000, 1), 1), Bytes{'Q', 'V', 'h'}); }},
    {"stored_crc_wrong", [] { return flipped(twoStreams(), 7, 0x10); }},
    {"combined_crc_wrong", [] { Bytes d = compressed(makeSample(5000, 1), 1); d[d.size() - 2] ^= 1; return d; }},
    {"first_block_data", [] { return flipped(twoStreams(), 500, 0x04); }},
    {"second_block_data", [] { return flipped(twoStreams(), 60000, 0x80); }},
    {"second_stream_data", [] { Bytes d = twoStreams(); return flipped(d, d.size() - 3000, 0x01); }},
    {"damage_in_garbage_is_fine", [] { return concat(compressed(makeSample(5000, 1), 1), Bytes{'Q', 'X', 'h', '9'}); }},
    {"spoofed_middle_block",
     [] {
         const std::string s = spoofedstream::spoofedStream().bytes;
         return flipped(Bytes(s.begin(), s.end()), s.size() / 2, 0x02);
     }},
};

class IndexDamage : public ::testing::TestWithParam<Damage> {};

// Only agreement is checked, not a particular error. For a status other than OK, build() also
// checks that no index was handed out.
TEST_P(IndexDamage, StatusIsWhatDecompressionGives) {
    const Bytes data = GetParam().make();
    const Decoded reference = decompressAll(data);
    for (int workers : {1, 4}) {
        const Built b = build(data, workers);
        EXPECT_EQ(b.status, reference.status) << qvStatusName(b.status) << " with " << workers;
    }
}

INSTANTIATE_TEST_SUITE_P(Index, IndexDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& param) { return std::string(param.param.name); });

// Bit flips across a whole file, each compared with decompression.
TEST(IndexDamageSweep, EveryFlipGetsDecompressionsStatus) {
    const Bytes good = twoStreams();
    // The fixed seed gives the same sequence of draws on each run, so a failing trial can be
    // repeated.
    std::mt19937 random(17);
    for (int trial = 0; trial < 60; ++trial) {
        const size_t byte = random() % good.size();
        // Shifting 1 by 0 to 7 sets exactly one bit of the mask, for example 0x08 for a draw of 3.
        const Bytes data = flipped(good, byte, static_cast<uint8_t>(1u << (random() % 8)));
        const Decoded reference = decompressAll(data);
        // Even trials use one worker and odd trials four, which covers both without building twice
        // for each flip.
        const Built b = build(data, trial % 2 == 0 ? 1 : 4);
        EXPECT_EQ(b.status, reference.status) << "byte " << byte;
    }
}

// Range reads against the full output: every block boundary and one byte
// either side of it, and random ranges.
TEST(IndexRead, RangesAroundEveryBoundaryAndAtRandom) {
    // Three streams of different levels, so the boundaries tested include those between streams as
    // well as those between blocks.
    const Bytes data = concat(concat(compressed(makeSample(420000, 21), 1),
                                     compressed(readCorpus("canterbury/kennedy.xls"), 2)),
                              compressed(makeNoise(90000, 4), 9));
    const Decoded reference = decompressAll(data);
    ASSERT_EQ(reference.status, QvStatus::OK);
    const Bytes& all = reference.output;
    QvIndex* index = nullptr;
    ASSERT_EQ(qvIndexBuild(&index, data.data(), data.size(), 4, nullptr, nullptr, nullptr),
              QvStatus::OK);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint64_t i = 0; i < qvIndexEntryCount(index); ++i) {
        QvIndexEntry e{};
        ASSERT_EQ(qvIndexEntry(index, i, &e), QvStatus::OK);
        // At offset 0 there is no byte before the boundary, so the third start falls back to 0 and
        // merely repeats the first; subtracting would wrap around.
        for (uint64_t start : {e.uncompressedOffset, e.uncompressedOffset + 1,
                               e.uncompressedOffset > 0 ? e.uncompressedOffset - 1 : 0}) {
            // Two bytes starting one before a boundary take one byte from each side: for a
            // boundary at 5000, start 4999 reads bytes 4999 and 5000. The longest count gives
            // ranges that can run through a whole block into the next.
            for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{100001}}) {
                // A range beyond the output is dropped, because a read of it would be refused and
                // this test expects OK throughout.
                if (start + n <= all.size()) ranges.emplace_back(start, n);
            }
        }
    }
    std::mt19937_64 random(5);
    const int randomRanges = qvek2_test::kSanitizerBuild ? 10 : 40;
    for (int k = 0; k < randomRanges; ++k) {
        const uint64_t start = random() % all.size();
        // The + 1 lets the count be anything from 0 up to all that remains. With 10 bytes and
        // start 7 it is 0 to 3, so the range never passes the end.
        ranges.emplace_back(start, random() % (all.size() - start + 1));
    }
    // The two extremes: the whole output in one read, and an empty range that starts exactly at
    // the end, which is still valid.
    ranges.emplace_back(0, all.size());
    ranges.emplace_back(all.size(), 0);
    // Under a sanitizer every range once, with one worker or with four by
    // turns; the Release run reads each with both.
    for (size_t r = 0; r < ranges.size(); ++r) {
        const auto& [start, n] = ranges[r];
        for (int workers : {1, 4}) {
            if (qvek2_test::kSanitizerBuild && workers != (r % 2 == 0 ? 1 : 4)) continue;
            // One byte more than requested, filled with a known value, shows whether the read
            // writes beyond its range. It also keeps the buffer from being empty when n is 0.
            Bytes out(n + 1, 0xEE);
            ASSERT_EQ(qvIndexRead(index, data.data(), data.size(), start, out.data(), n, workers),
                      QvStatus::OK);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(n),
                                   all.begin() + static_cast<long>(start)))
                << start << "+" << n;
            EXPECT_EQ(out[n], 0xEE) << "wrote past the range";
        }
    }
    qvIndexFree(index);
}

TEST(IndexRead, RefusesWhatTheIndexDoesNotHold) {
    const Bytes data = compressed(makeSample(300000, 2), 1);
    QvIndex* index = nullptr;
    ASSERT_EQ(qvIndexBuild(&index, data.data(), data.size(), 1, nullptr, nullptr, nullptr),
              QvStatus::OK);
    // Ten bytes are enough because the reads that succeed here ask for one byte. The others must
    // be refused before anything is written for their count.
    Bytes out(10);
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t count;
        uint64_t length;
        int workers;
        QvStatus status;
    };
    // The rows depend on the output being 300000 bytes, which makes 299999 the last valid offset.
    // An offset past the end is refused even for a count of 0. For the huge count, 5 + UINT64_MAX
    // wraps to 4 and would look like a valid end, so a plain sum cannot be the test.
    const Case cases[] = {
        {"last_byte", 299999, 1, data.size(), 1, QvStatus::OK},
        {"past_the_end", 299999, 2, data.size(), 1, QvStatus::PARAM_ERROR},
        {"offset_past_the_end", 300001, 0, data.size(), 1, QvStatus::PARAM_ERROR},
        {"huge_count", 5, UINT64_MAX, data.size(), 1, QvStatus::PARAM_ERROR},
        {"data_cut_short", 0, 1, data.size() - 1, 1, QvStatus::PARAM_ERROR},
        {"no_workers", 0, 1, data.size(), 0, QvStatus::PARAM_ERROR},
        {"too_many_workers", 0, 1, data.size(), QV_MAX_WORKERS + 1, QvStatus::PARAM_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvIndexRead(index, data.data(), c.length, c.offset, out.data(), c.count, c.workers),
                  c.status)
            << c.name;
    }
    EXPECT_EQ(qvIndexRead(nullptr, data.data(), data.size(), 0, out.data(), 1, 1),
              QvStatus::PARAM_ERROR);
    // Other data of the same size: its blocks do not decode as the index says.
    const Bytes other = flipped(data, data.size() / 2, 0x08);
    // The size matches, so the arguments pass and the error has to come from decoding. The changed
    // byte and the requested range both lie near the middle, so that the range needs the damaged
    // block.
    EXPECT_EQ(qvIndexRead(index, other.data(), other.size(), 150000, out.data(), 10, 1),
              QvStatus::DATA_ERROR);
    QvIndexEntry e{};
    // The entry count itself is the first number that is out of range, since entries are numbered
    // from 0.
    EXPECT_EQ(qvIndexEntry(index, qvIndexEntryCount(index), &e), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexEntry(index, 0, nullptr), QvStatus::PARAM_ERROR);
    qvIndexFree(index);
    qvIndexFree(nullptr);
}

TEST(IndexBuild, RefusesBadArguments) {
    const Bytes data = compressed(makeSample(1000, 2), 1);
    // Starts as a non-null value that is never dereferenced, so the null check further down proves
    // that the failed build cleared the pointer and did not just leave it alone.
    QvIndex* index = reinterpret_cast<QvIndex*>(&index);
    EXPECT_EQ(qvIndexBuild(nullptr, data.data(), data.size(), 1, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexBuild(&index, nullptr, 5, 1, nullptr, nullptr, nullptr), QvStatus::PARAM_ERROR);
    EXPECT_EQ(index, nullptr);
    EXPECT_EQ(qvIndexBuild(&index, data.data(), data.size(), 0, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexBuild(&index, data.data(), data.size(), QV_MAX_WORKERS + 1, nullptr, nullptr,
                           nullptr),
              QvStatus::PARAM_ERROR);
    // The getters take a null index and report 0, so code that asks after a failed build gets an
    // empty answer.
    EXPECT_EQ(qvIndexEntryCount(nullptr), 0u);
    EXPECT_EQ(qvIndexUncompressedSize(nullptr), 0u);
}

// Every allocation refused in turn, building and reading: the failure is
// MEM_ERROR and leaves nothing behind; the hooks see every byte.
TEST(IndexAllocation, EveryRefusalLeavesNothingAllocated) {
    const Bytes data = concat(compressed(makeSample(250000, 9), 1), compressed(makeSample(1000, 3), 2));
    for (int workers : {1, 3}) {
        int failAt = 0;
        // Each round refuses one request further on, and the loop ends with the first build that
        // completes without meeting its refusal. It has no other limit.
        for (;; ++failAt) {
            CountingAllocator counter;
            counter.failAt = failAt;
            QvIndex* index = nullptr;
            const QvStatus status = qvIndexBuild(&index, data.data(), data.size(), workers,
                                                 &CountingAllocator::allocate,
                                                 &CountingAllocator::release, &counter);
            if (status == QvStatus::OK) {
                // Switches refusals off before reading. The read allocates through the same hooks,
                // and failAt may be the number of its very first request.
                counter.failAt = -1;
                Bytes out(qvIndexUncompressedSize(index));
                EXPECT_EQ(qvIndexRead(index, data.data(), data.size(), 0, out.data(), out.size(),
                                      workers),
                          QvStatus::OK);
                qvIndexFree(index);
                // Checked only after the index is freed, because until then the index still holds
                // memory from this counter. The counter must outlive the index for the same
                // reason.
                EXPECT_TRUE(counter.live.empty());
                EXPECT_EQ(counter.badReleases, 0);
                break;
            }
            EXPECT_EQ(status, QvStatus::MEM_ERROR) << failAt;
            EXPECT_EQ(index, nullptr);
            EXPECT_TRUE(counter.live.empty()) << "refusal " << failAt;
            EXPECT_EQ(counter.badReleases, 0);
        }
        // Guards against an empty pass: if the build ignored the hooks, it would succeed at failAt
        // 0 and no refusal would ever be tested.
        EXPECT_GT(failAt, 3);

        // Reading: each of the read's own requests refused in turn.
        CountingAllocator counter;
        QvIndex* index = nullptr;
        ASSERT_EQ(qvIndexBuild(&index, data.data(), data.size(), workers,
                               &CountingAllocator::allocate, &CountingAllocator::release, &counter),
                  QvStatus::OK);
        // What the finished index itself holds. A read, whether it succeeds or fails, must bring
        // the count back to this number.
        const size_t kept = counter.live.size();
        Bytes out(qvIndexUncompressedSize(index));
        for (int k = 0;; ++k) {
            // Requests are counted from the allocator's first one, so the refusal is placed
            // relative to those already made: after 12 requests, k = 0 refuses the read's first
            // and k = 1 its second. The size is taken anew each round because earlier reads added
            // to it.
            counter.failAt = static_cast<int>(counter.requests.size()) + k;
            const QvStatus status =
                qvIndexRead(index, data.data(), data.size(), 0, out.data(), out.size(), workers);
            // Stands before the break so that the final, successful read is checked for leftovers
            // too.
            EXPECT_EQ(counter.live.size(), kept);
            if (status == QvStatus::OK) break;
            EXPECT_EQ(status, QvStatus::MEM_ERROR);
        }
        qvIndexFree(index);
        EXPECT_TRUE(counter.live.empty());
    }
}

}  // namespace
