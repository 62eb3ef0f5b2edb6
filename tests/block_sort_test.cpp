// The block sorts against a naive sort of rotations, the switch from the main
// sort to the fallback when the budget runs out, and the diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "compress/block_encoder.h"
#include "encoder_arrays.h"

namespace qvek2 {
namespace {

using Bytes = std::vector<uint8_t>;

// A BlockEncoder with work arrays of the sizes the compressor allocates for
// a level, reused for every block sorted through it.
class SortHarness {
public:
    explicit SortHarness(int level) : arrays_(level), state_(std::make_unique<BlockEncoder>()) {
        arrays_.attach(*state_, level);
    }

    // Loads the bytes as the run-length stage leaves them (low 8 bits) and sorts.
    void sort(const Bytes& bytes, int workFactor = 30, int verbosity = 0) {
        load(bytes, workFactor, verbosity);
        sortRotations(*state_);
    }

    void load(const Bytes& bytes, int workFactor = 30, int verbosity = 0) {
        BlockEncoder& s = *state_;
        // Leftovers from an earlier block must not matter.
        std::fill(arrays_.workArray2.begin(), arrays_.workArray2.end(), 0xA5A5A5A5u);
        std::fill(arrays_.workArray1.begin(), arrays_.workArray1.end(), 0x5A5A5A5Au);
        loadBlock(s, bytes.data(), bytes.size());
        s.workFactor = workFactor;
        s.verbosity = verbosity;
        s.primaryIndex = -1;
    }

    BlockEncoder& state() { return *state_; }

    std::vector<uint32_t> sortIndex() const {
        return {state_->sortIndex, state_->sortIndex + state_->blockLength};
    }

private:
    EncoderArrays arrays_;
    std::unique_ptr<BlockEncoder> state_;
};

int levelFor(size_t n) { return static_cast<int>((n + 14 + 99999) / 100000); }

// Rotations compared byte by byte over the block written out twice.
struct RotationOrder {
    const uint8_t* doubled;
    size_t n;
    int compare(uint32_t a, uint32_t b) const { return std::memcmp(doubled + a, doubled + b, n); }
};

std::vector<uint32_t> naiveSortedRotations(const Bytes& doubled, size_t n) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const RotationOrder rotations{doubled.data(), n};
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return rotations.compare(a, b) < 0; });
    return order;
}

Bytes doubledBlock(const Bytes& bytes) {
    Bytes doubled(bytes);
    doubled.insert(doubled.end(), bytes.begin(), bytes.end());
    return doubled;
}

// The transform's last column: where the induced sort left it, or the byte
// before each rotation of sortIndex, read from the block's high 8 bits.
Bytes lastColumnOf(const BlockEncoder& s) {
    const auto n = static_cast<size_t>(s.blockLength);
    if (s.lastColumn != nullptr) return {s.lastColumn, s.lastColumn + n};
    Bytes column(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = s.sortIndex[i];
        column[i] = static_cast<uint8_t>(s.block[p == 0 ? n - 1 : p - 1] >> 8);
    }
    return column;
}

// What a later stage relies on: a last column and primaryIndex from which the
// block comes back (walked backwards from the row of the unrotated block);
// and where the order itself is left, a sorted permutation with the bytes
// back in the high 8 bits and primaryIndex at rotation 0.
void expectSortedPermutation(SortHarness& harness, const Bytes& bytes) {
    const size_t n = bytes.size();
    const BlockEncoder& s = harness.state();
    ASSERT_GE(s.primaryIndex, 0);
    ASSERT_LT(static_cast<size_t>(s.primaryIndex), n);

    const Bytes column = lastColumnOf(s);
    std::vector<size_t> firstRow(257, 0);
    for (uint8_t b : column) ++firstRow[b + 1];
    for (size_t c = 1; c <= 256; ++c) firstRow[c] += firstRow[c - 1];
    std::vector<size_t> rank(n);
    std::vector<size_t> seenOf(256, 0);
    for (size_t i = 0; i < n; ++i) rank[i] = seenOf[column[i]]++;
    size_t row = static_cast<size_t>(s.primaryIndex);
    for (size_t i = n; i-- > 0;) {
        ASSERT_EQ(column[row], bytes[i]) << "block does not come back at " << i;
        row = firstRow[column[row]] + rank[row];
    }

    if (s.lastColumn != nullptr) return;
    const Bytes doubled = doubledBlock(bytes);
    const RotationOrder rotations{doubled.data(), n};
    const std::vector<uint32_t> sorted = harness.sortIndex();
    std::vector<bool> seen(n, false);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_LT(sorted[i], n) << "at index " << i;
        ASSERT_FALSE(seen[sorted[i]]) << "position " << sorted[i] << " twice";
        seen[sorted[i]] = true;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        ASSERT_LE(rotations.compare(sorted[i], sorted[i + 1]), 0) << "out of order at " << i;
    }
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(s.block[i] >> 8, bytes[i]) << "block byte lost at " << i;
    }
    EXPECT_EQ(sorted[s.primaryIndex], 0u);
}

// The above, and the transform's last column as the naive sort gives it.
// Where all rotations differ the order is unique and must match exactly.
void expectSortedLikeReference(SortHarness& harness, const Bytes& bytes) {
    expectSortedPermutation(harness, bytes);
    if (testing::Test::HasFatalFailure()) return;
    const size_t n = bytes.size();
    const Bytes doubled = doubledBlock(bytes);
    const std::vector<uint32_t> reference = naiveSortedRotations(doubled, n);
    const RotationOrder rotations{doubled.data(), n};
    const BlockEncoder& s = harness.state();
    const Bytes column = lastColumnOf(s);
    for (size_t i = 0; i < n; ++i) {
        const size_t referenceBefore = (reference[i] + n - 1) % n;
        ASSERT_EQ(column[i], bytes[referenceBefore]) << "last column differs at " << i;
    }

    bool allDistinct = true;
    for (size_t i = 0; i + 1 < n && allDistinct; ++i) {
        allDistinct = rotations.compare(reference[i], reference[i + 1]) != 0;
    }
    if (allDistinct) {
        const auto referencePrimary = std::find(reference.begin(), reference.end(), 0u) - reference.begin();
        EXPECT_EQ(s.primaryIndex, referencePrimary);
        if (s.lastColumn == nullptr) {
            EXPECT_EQ(harness.sortIndex(), reference);
        }
    }
}

// ---- generated blocks -------------------------------------------------------

Bytes randomBytes(size_t n, uint32_t seed, int alphabet = 256) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(pick(random));
    return bytes;
}

// Words of a small vocabulary, frequent ones far more often, with spaces,
// punctuation and line breaks: many shared contexts of moderate length.
Bytes textLike(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::string> words;
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> wordLength(1, 9);
    for (int w = 0; w < 300; ++w) {
        std::string word;
        for (int k = wordLength(random); k > 0; --k) word += static_cast<char>(letter(random));
        words.push_back(word);
    }
    std::geometric_distribution<int> rank(0.04);
    std::uniform_int_distribution<int> punctuation(0, 19);
    Bytes bytes;
    while (bytes.size() < n) {
        const std::string& word = words[std::min<size_t>(rank(random), words.size() - 1)];
        bytes.insert(bytes.end(), word.begin(), word.end());
        const int p = punctuation(random);
        bytes.push_back(p == 0 ? '\n' : p == 1 ? ',' : p == 2 ? '.' : ' ');
    }
    bytes.resize(n);
    return bytes;
}

Bytes periodic(size_t n, const Bytes& pattern) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = pattern[i % pattern.size()];
    return bytes;
}

// One random piece repeated, a few bytes changed per copy: long near-repeats
// that make full comparisons long without making the block periodic.
Bytes repeatedPiece(size_t n, size_t pieceLength, uint32_t seed, int changesPerCopy) {
    const Bytes piece = randomBytes(pieceLength, seed);
    Bytes bytes = periodic(n, piece);
    std::mt19937 random(seed + 1);
    std::uniform_int_distribution<size_t> where(0, n - 1);
    const size_t changes = changesPerCopy * (n / pieceLength);
    for (size_t c = 0; c < changes; ++c) bytes[where(random)] ^= 0x20;
    return bytes;
}

// Two byte values make up ~90% of the block, so at level 2 two big buckets
// exceed 65534 entries and ranks are recorded shifted.
Bytes twoHeavyBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, 19);
    std::uniform_int_distribution<int> other(0, 255);
    Bytes bytes(n);
    for (auto& b : bytes) {
        const int p = pick(random);
        b = static_cast<uint8_t>(p < 9 ? 'a' : p < 18 ? 'b' : other(random));
    }
    return bytes;
}

// Runs of 4 or more coded as four bytes and a count, as the run-length stage leaves them.
Bytes runLengthCoded(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 7);
    std::geometric_distribution<int> runLength(0.1);
    Bytes bytes;
    while (bytes.size() < n) {
        const auto x = static_cast<uint8_t>(value(random) * 31);
        const int length = 1 + std::min(runLength(random), 254);
        if (length < 4) {
            bytes.insert(bytes.end(), static_cast<size_t>(length), x);
        } else {
            bytes.insert(bytes.end(), 4, x);
            bytes.push_back(static_cast<uint8_t>(length - 4));
        }
    }
    bytes.resize(n);
    return bytes;
}

// Every pair of consecutive symbols (cyclically) occurs exactly once: with
// alphabet 100 that is 10000 entries, each alone in its two-byte bucket.
Bytes deBruijnOrderTwo(int alphabet) {
    Bytes bytes;
    std::vector<int> a(3, 0);
    std::function<void(int, int)> generate = [&](int t, int p) {
        if (t > 2) {
            if (2 % p == 0) {
                for (int j = 1; j <= p; ++j) bytes.push_back(static_cast<uint8_t>(a[j]));
            }
            return;
        }
        a[t] = a[t - p];
        generate(t + 1, p);
        for (int j = a[t - p] + 1; j < alphabet; ++j) {
            a[t] = j;
            generate(t + 1, t);
        }
    };
    generate(1, 1);
    return bytes;
}

Bytes corpusPrefix(const char* relativePath, size_t n) {
    std::ifstream in(std::string(QVEK2_CORPUS_DIR) + "/" + relativePath, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > n) bytes.resize(n);
    return bytes;
}

struct BlockCase {
    const char* name;
    std::function<Bytes()> make;
    int workFactor;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockSortTest : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockSortTest, SortsLikeNaiveReference) {
    const BlockCase& c = GetParam();
    const Bytes bytes = c.make();
    ASSERT_FALSE(bytes.empty());
    SortHarness harness(levelFor(bytes.size()));
    harness.sort(bytes, c.workFactor);
    expectSortedLikeReference(harness, bytes);
}

// Sizes straddle the 10000-entry switch between the sorts; 99986 and 199986
// are the largest blocks of levels 1 and 2. Periodic and near-repeating
// blocks stay small because the reference compares them at full length.
const BlockCase kBlockCases[] = {
    {"random_9999", [] { return randomBytes(9999, 1); }, 30},
    {"random_10000", [] { return randomBytes(10000, 2); }, 30},
    {"random_10001", [] { return randomBytes(10001, 3); }, 30},
    {"random_99986", [] { return randomBytes(99986, 4); }, 30},
    {"random_small_alphabet_60000", [] { return randomBytes(60000, 5, 3); }, 30},
    {"binary_alphabet_20000", [] { return randomBytes(20000, 6, 2); }, 30},
    {"text_9999", [] { return textLike(9999, 7); }, 30},
    {"text_10000", [] { return textLike(10000, 8); }, 30},
    {"text_99986", [] { return textLike(99986, 9); }, 30},
    {"text_199986", [] { return textLike(199986, 10); }, 30},
    {"text_work_factor_1", [] { return textLike(50000, 11); }, 1},
    {"text_work_factor_100", [] { return textLike(50000, 12); }, 100},
    {"two_heavy_bytes_199986", [] { return twoHeavyBytes(199986, 13); }, 30},
    {"run_length_coded_80000", [] { return runLengthCoded(80000, 14); }, 30},
    {"all_equal_9999", [] { return Bytes(9999, 'x'); }, 30},
    {"all_equal_10000", [] { return Bytes(10000, 0); }, 30},
    {"all_equal_20000", [] { return Bytes(20000, 0xFF); }, 30},
    {"period_2_9998", [] { return periodic(9998, {'a', 'b'}); }, 30},
    {"period_2_10000", [] { return periodic(10000, {'a', 'b'}); }, 30},
    {"period_2_odd_length_10001", [] { return periodic(10001, {'a', 'b'}); }, 30},
    {"period_3_15000", [] { return periodic(15000, {7, 7, 9}); }, 30},
    {"period_7_14000", [] { return periodic(14000, randomBytes(7, 15)); }, 30},
    {"period_1000_20000", [] { return periodic(20000, randomBytes(1000, 16)); }, 30},
    {"period_1000_cut_20500", [] { return periodic(20500, randomBytes(1000, 17)); }, 30},
    {"repeated_piece_3000_20000", [] { return repeatedPiece(20000, 3000, 18, 0); }, 30},
    {"near_repeats_30000", [] { return repeatedPiece(30000, 2500, 19, 2); }, 30},
    {"near_repeats_work_factor_100", [] { return repeatedPiece(30000, 2500, 20, 1); }, 100},
    {"de_bruijn_10000", [] { return deBruijnOrderTwo(100); }, 30},
    {"alice_prefix", [] { return corpusPrefix("canterbury/alice29.txt", 99986); }, 30},
    {"kennedy_prefix", [] { return corpusPrefix("canterbury/kennedy.xls", 99986); }, 30},
    {"e_coli_prefix", [] { return corpusPrefix("large/E.coli", 99986); }, 30},
};

INSTANTIATE_TEST_SUITE_P(Blocks, BlockSortTest, testing::ValuesIn(kBlockCases),
                         [](const testing::TestParamInfo<BlockCase>& test) {
                             return std::string(test.param.name);
                         });

// Every block over two symbols up to 12 entries, and short random blocks over
// three: the fallback's group searches, insertion sort and partition on all
// the shapes short blocks can take.
TEST(BlockSort, ShortBlocksExhaustively) {
    SortHarness harness(1);
    for (size_t n = 1; n <= 12; ++n) {
        for (uint32_t bits = 0; bits < (1u << n); ++bits) {
            Bytes bytes;
            for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>('a' + ((bits >> i) & 1)));
            harness.sort(bytes);
            SCOPED_TRACE(testing::Message() << "length " << n << " pattern " << bits);
            expectSortedLikeReference(harness, bytes);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
    std::mt19937 random(21);
    std::uniform_int_distribution<size_t> length(13, 400);
    for (int round = 0; round < 400; ++round) {
        const Bytes bytes = randomBytes(length(random), 100 + round, 3);
        harness.sort(bytes);
        SCOPED_TRACE(testing::Message() << "round " << round);
        expectSortedLikeReference(harness, bytes);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// The largest block of level 9 fills workArray2 with block, overshoot and
// rank cache up to 32 entries from its end.
TEST(BlockSort, LargestLevelNineBlock) {
    const Bytes bytes = textLike(899986, 24);
    SortHarness harness(9);
    harness.sort(bytes);
    expectSortedPermutation(harness, bytes);
}

TEST(BlockSort, OneEntryBlock) {
    SortHarness harness(1);
    harness.sort({0x42});
    EXPECT_EQ(harness.state().primaryIndex, 0);
    EXPECT_EQ(lastColumnOf(harness.state()), Bytes{0x42});
}

// Where rotations are equal their order is the sorts' own and decides
// primaryIndex, which other encoders must reproduce. Blocks made of a pattern
// of distinct bytes have groups of equal rotations that no partition or
// insertion ever moves, so they keep the order the bucket placement gives:
// by byte, and within a byte by descending position. All-equal blocks of
// 10000 entries and more stay in the main sort (their one bucket is derived,
// never compared); the others exhaust its budget and end in the fallback.
struct EqualRotationsCase {
    const char* name;
    Bytes pattern;
    size_t length;
};

void PrintTo(const EqualRotationsCase& c, std::ostream* os) { *os << c.name; }

class EqualRotationsTest : public testing::TestWithParam<EqualRotationsCase> {};

TEST_P(EqualRotationsTest, KeepPlacementOrder) {
    const EqualRotationsCase& c = GetParam();
    const Bytes bytes = periodic(c.length, c.pattern);
    std::vector<uint32_t> expected(c.length);
    std::iota(expected.begin(), expected.end(), 0u);
    std::sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
        return bytes[a] != bytes[b] ? bytes[a] < bytes[b] : a > b;
    });
    const auto expectedPrimary = std::find(expected.begin(), expected.end(), 0u) - expected.begin();

    SortHarness harness(levelFor(c.length));
    harness.sort(bytes);
    EXPECT_EQ(harness.state().primaryIndex, expectedPrimary);
    // A block of one byte has no two rotations to be equal: the induced sort
    // takes it and leaves the last column only.
    if (harness.state().lastColumn != nullptr) {
        EXPECT_EQ(c.length, 1u);
        EXPECT_EQ(lastColumnOf(harness.state()), bytes);
        return;
    }
    EXPECT_EQ(harness.sortIndex(), expected);
    for (size_t i = 0; i < c.length; ++i) {
        ASSERT_EQ(harness.state().block[i] >> 8, bytes[i]) << "at " << i;
    }
}

const EqualRotationsCase kEqualRotationsCases[] = {
    {"all_equal_1", {'z'}, 1},
    {"all_equal_5", {'z'}, 5},
    {"all_equal_9999", {0}, 9999},
    {"all_equal_10000", {0}, 10000},
    {"all_equal_30000", {0xFF}, 30000},
    {"period_2_9998", {'a', 'b'}, 9998},
    {"period_2_10000", {'a', 'b'}, 10000},
    {"period_3_descending_6", {'c', 'b', 'a'}, 6},
    {"period_3_30000", {'a', 'b', 'c'}, 30000},
    {"period_2_level_9_largest", {'a', 'b'}, 899986},
    {"period_17_17000", {9, 3, 200, 17, 0, 255, 4, 88, 61, 5, 7, 100, 101, 1, 2, 50, 40}, 17000},
};

INSTANTIATE_TEST_SUITE_P(Periodic, EqualRotationsTest, testing::ValuesIn(kEqualRotationsCases),
                         [](const testing::TestParamInfo<EqualRotationsCase>& test) {
                             return std::string(test.param.name);
                         });

// Blocks that need full comparisons sort the same whether the main sort
// finishes or the fallback takes over; for blocks with distinct rotations
// the order is unique, so the two runs must agree entry for entry.
TEST(BlockSort, ExhaustedBudgetGivesSameOrder) {
    const Bytes bytes = repeatedPiece(40000, 4000, 22, 1);
    SortHarness harness(1);
    // Verbose, so that the induced sort stays out of it.
    testing::internal::CaptureStderr();
    harness.sort(bytes, 100, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(harness.state().lastColumn, nullptr);
    const std::vector<uint32_t> mainOrder = harness.sortIndex();
    const int32_t mainPrimary = harness.state().primaryIndex;

    testing::internal::CaptureStderr();
    harness.sort(bytes, 1, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "    too repetitive; using fallback sorting algorithm\n");
    EXPECT_EQ(harness.sortIndex(), mainOrder);
    EXPECT_EQ(harness.state().primaryIndex, mainPrimary);
}

// ---- diagnostics ------------------------------------------------------------

std::string fallbackTrace(const std::vector<int>& unresolvedPerPass) {
    std::string trace = "        bucket sorting ...\n";
    int prefixLength = 1;
    char line[64];
    for (int unresolved : unresolvedPerPass) {
        std::snprintf(line, sizeof line, "        depth %6d has %6d unresolved strings\n",
                      prefixLength, unresolved);
        trace += line;
        prefixLength *= 2;
    }
    return trace + "        reconstructing block ...\n";
}

struct TraceCase {
    const char* name;
    std::function<Bytes()> make;
    int workFactor;
    int verbosity;
    std::function<std::string()> expected;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class SortTraceTest : public testing::TestWithParam<TraceCase> {};

TEST_P(SortTraceTest, PrintsExactLines) {
    const TraceCase& c = GetParam();
    const Bytes bytes = c.make();
    SortHarness harness(levelFor(bytes.size()));
    testing::internal::CaptureStderr();
    harness.sort(bytes, c.workFactor, c.verbosity);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected());
    expectSortedLikeReference(harness, bytes);
}

// In "abab..." of 10000 entries all 5000 rotations of bucket a:b are equal.
// With budget 0 the first shell-sort group of three insertions makes three
// full comparisons of (10000 + 8) / 8 + 1 = 1252 steps each before the budget
// is looked at: 3756 work. The fallback never resolves a group, so it runs
// all 14 passes up to prefix length 8192.
const std::string kPeriodTwoMainTrace =
    "        main sort initialise ...\n"
    "        bucket sorting ...\n"
    "        qsort [0x61, 0x62]   done 0   this 5000\n";
const std::string kPeriodTwoWorkLine = "      3756 work, 10000 block, ratio  0.38\n";
const std::string kFallbackLine = "    too repetitive; using fallback sorting algorithm\n";

const TraceCase kTraceCases[] = {
    {"de_bruijn_buckets_only", [] { return deBruijnOrderTwo(100); }, 30, 4,
     [] {
         return std::string("        main sort initialise ...\n"
                            "        bucket sorting ...\n"
                            "        10000 pointers, 0 sorted, 10000 scanned\n"
                            "      0 work, 10000 block, ratio  0.00\n");
     }},
    {"de_bruijn_zero_budget_suffices", [] { return deBruijnOrderTwo(100); }, 1, 3,
     [] { return std::string("      0 work, 10000 block, ratio  0.00\n"); }},
    {"period_two_verbosity_2", [] { return periodic(10000, {'a', 'b'}); }, 1, 2,
     [] { return kFallbackLine; }},
    {"period_two_verbosity_3", [] { return periodic(10000, {'a', 'b'}); }, 1, 3,
     [] { return kPeriodTwoWorkLine + kFallbackLine; }},
    {"period_two_verbosity_4", [] { return periodic(10000, {'a', 'b'}); }, 1, 4,
     [] {
         return kPeriodTwoMainTrace + kPeriodTwoWorkLine + kFallbackLine +
                fallbackTrace(std::vector<int>(14, 10000));
     }},
    {"period_two_quiet", [] { return periodic(10000, {'a', 'b'}); }, 1, 1,
     [] { return std::string(); }},
    {"one_entry", [] { return Bytes{'q'}; }, 30, 4, [] { return fallbackTrace({0}); }},
    {"four_equal", [] { return Bytes(4, 'a'); }, 30, 4,
     [] { return fallbackTrace({4, 4, 4}); }},
    // "banana": groups a(3) b(1) n(2) on one byte, then "an"(2) and "na"(2)
    // on two, all single on four.
    {"banana", [] { return Bytes{'b', 'a', 'n', 'a', 'n', 'a'}; }, 30, 4,
     [] { return fallbackTrace({5, 4, 0}); }},
    {"all_equal_main_sort_no_work", [] { return Bytes(30000, 'z'); }, 30, 3,
     [] { return std::string("      0 work, 30000 block, ratio  0.00\n"); }},
    {"short_block_verbosity_3", [] { return textLike(9999, 23); }, 30, 3,
     [] { return std::string(); }},
};

INSTANTIATE_TEST_SUITE_P(Diagnostics, SortTraceTest, testing::ValuesIn(kTraceCases),
                         [](const testing::TestParamInfo<TraceCase>& test) {
                             return std::string(test.param.name);
                         });

// An empty block never reaches the sorts from the compressor; here it leaves
// no rotation 0 to find, which is the driver's consistency check.
TEST(BlockSortDeathTest, MissingRotationZeroIsInternalError) {
    SortHarness harness(1);
    harness.load({});
    EXPECT_EXIT(sortRotations(harness.state()), testing::ExitedWithCode(3),
                "internal error number 1003");
}

}  // namespace
}  // namespace qvek2
