// Huffman code lengths (with their tie rules and the length limit) and
// canonical code values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "compress/block_encoder.h"

namespace {

std::vector<uint8_t> lengthsFor(const std::vector<int32_t>& frequencies, int32_t maxLength = 20) {
    std::vector<uint8_t> lengths(frequencies.size(), 0xEE);
    qvek2::buildCodeLengths(lengths.data(), frequencies.data(), static_cast<int32_t>(frequencies.size()),
                            maxLength);
    return lengths;
}

// Kraft sum scaled by 2^maxLength; a complete prefix code gives exactly 2^maxLength.
uint64_t kraftSum(const std::vector<uint8_t>& lengths, int maxLength) {
    uint64_t sum = 0;
    for (uint8_t length : lengths) sum += uint64_t{1} << (maxLength - length);
    return sum;
}

// Cost of an optimal prefix code, by the textbook merge of the two smallest.
int64_t optimalCost(const std::vector<int32_t>& frequencies) {
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> queue;
    for (int32_t f : frequencies) queue.push(f == 0 ? 1 : f);
    int64_t cost = 0;
    while (queue.size() > 1) {
        const int64_t a = queue.top();
        queue.pop();
        const int64_t b = queue.top();
        queue.pop();
        cost += a + b;
        queue.push(a + b);
    }
    return cost;
}

TEST(CanonicalCodes, FollowLengthThenSymbolOrder) {
    struct Case {
        std::vector<uint8_t> lengths;
        std::vector<int32_t> codes;
    };
    const Case cases[] = {
        {{2, 1, 3, 3}, {0b10, 0b0, 0b110, 0b111}},
        {{2, 2, 2, 2}, {0b00, 0b01, 0b10, 0b11}},
        // No code of length 2: the value still shifts once for that length.
        {{1, 3, 3, 3, 3}, {0b0, 0b100, 0b101, 0b110, 0b111}},
        {{3, 3, 2, 2, 2}, {0b110, 0b111, 0b00, 0b01, 0b10}},
    };
    for (const Case& c : cases) {
        const auto [minIt, maxIt] = std::minmax_element(c.lengths.begin(), c.lengths.end());
        std::vector<int32_t> codes(c.lengths.size(), -1);
        qvek2::assignCanonicalCodes(codes.data(), c.lengths.data(), *minIt, *maxIt,
                                    static_cast<int32_t>(c.lengths.size()));
        EXPECT_EQ(codes, c.codes);
    }
}

// Exact lengths where the tie rules decide the shape of the tree.
TEST(CodeLengths, TieRulesGiveTheseExactLengths) {
    struct Case {
        const char* why;
        std::vector<int32_t> frequencies;
        std::vector<uint8_t> lengths;
    };
    const Case cases[] = {
        {"equal weights, power of two", {7, 7, 7, 7}, {2, 2, 2, 2}},
        {"zero frequencies count as one", {0, 0, 0, 0}, {2, 2, 2, 2}},
        // Symbols 0 and 1 merge first; a heap that moved equal entries down
        // differently would merge 0 with 2.
        {"heap order among equals", {1, 1, 1}, {2, 2, 1}},
        // After 1+1 -> 2, three weights of 2 remain; the two leaves (depth 0)
        // merge before the depth-1 node.
        {"shallower subtree wins a tie", {2, 2, 1, 1}, {2, 2, 2, 2}},
        // Taken as 0 the zeros would merge into a chain of lengths 4 4 3 2 1.
        {"zero as one changes the tree", {0, 0, 0, 2, 2}, {3, 3, 2, 2, 2}},
        {"single dominant symbol", {100, 1, 1, 1}, {1, 3, 2, 3}},
        // Without the depth in the weight the node of the two zeros would tie
        // with symbol 2 and merge into a deeper tree, 4 4 2 3 1.
        {"depth breaks a tie between a leaf and a merged node", {0, 0, 2, 0, 4}, {3, 3, 3, 3, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(lengthsFor(c.frequencies), c.lengths) << c.why;
}

// Without the limit in play every result is a complete, optimal prefix code
// that never gives a rarer symbol a shorter code.
TEST(CodeLengths, RandomFrequenciesGiveCompleteOptimalCodes) {
    std::mt19937 random(258);
    for (int round = 0; round < 300; ++round) {
        const size_t alphabet = 2 + random() % 257;
        std::vector<int32_t> frequencies(alphabet);
        for (auto& f : frequencies) {
            f = (random() % 4 == 0) ? 0 : static_cast<int32_t>(random() % (round % 2 ? 50 : 5000));
        }
        const std::vector<uint8_t> lengths = lengthsFor(frequencies);
        const uint8_t longest = *std::max_element(lengths.begin(), lengths.end());
        if (longest >= 20) continue;  // the limit may have flattened this one
        ASSERT_EQ(kraftSum(lengths, 20), uint64_t{1} << 20) << "round " << round;
        int64_t cost = 0;
        for (size_t i = 0; i < alphabet; ++i) cost += int64_t{std::max(frequencies[i], 1)} * lengths[i];
        ASSERT_EQ(cost, optimalCost(frequencies)) << "round " << round;
        for (size_t a = 0; a < alphabet; ++a) {
            for (size_t b = 0; b < alphabet; ++b) {
                if (std::max(frequencies[a], 1) < std::max(frequencies[b], 1)) {
                    ASSERT_GE(lengths[a], lengths[b]);
                }
            }
        }
    }
}

// Fibonacci frequencies build a chain deeper than 20. The limited build must
// equal an unlimited build from frequencies flattened f -> f/2 + 1 as often as
// it takes for the longest code to fit. The tripled sequence has odd and even
// frequencies where rounding the halves differently gives other lengths.
TEST(CodeLengths, FibonacciFrequenciesAreFlattenedToTheLimit) {
    struct Case {
        size_t symbols;
        int32_t scale;
    };
    for (const Case c : {Case{22, 1}, Case{25, 1}, Case{30, 1}, Case{26, 3}}) {
        std::vector<int32_t> fibonacci = {c.scale, c.scale};
        while (fibonacci.size() < c.symbols) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
        ASSERT_LT(fibonacci.back(), 1 << 20);

        const std::vector<uint8_t> unlimited = lengthsFor(fibonacci, 255);
        EXPECT_GT(*std::max_element(unlimited.begin(), unlimited.end()), 20) << c.symbols;

        std::vector<int32_t> flattened = fibonacci;
        std::vector<uint8_t> expected;
        int rounds = 0;
        do {
            for (auto& f : flattened) f = f / 2 + 1;
            rounds++;
            expected = lengthsFor(flattened, 255);
        } while (*std::max_element(expected.begin(), expected.end()) > 20);

        const std::vector<uint8_t> limited = lengthsFor(fibonacci, 20);
        EXPECT_EQ(limited, expected) << c.symbols << " symbols x " << c.scale << ", " << rounds << " flattenings";
        EXPECT_EQ(kraftSum(limited, 20), uint64_t{1} << 20);
    }
}

// The guards on the fixed-size tables: one symbol past what the heap check
// admits, and the largest alphabet that still fits the heap but not the nodes.
TEST(CodeLengthsDeathTest, OversizedAlphabetsAreInternalErrors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<int32_t> frequencies(300, 1);
    std::vector<uint8_t> lengths(300);
    EXPECT_EXIT(qvek2::buildCodeLengths(lengths.data(), frequencies.data(), 260, 20),
                testing::ExitedWithCode(3), "internal error number 2001");
    EXPECT_EXIT(qvek2::buildCodeLengths(lengths.data(), frequencies.data(), 259, 20),
                testing::ExitedWithCode(3), "internal error number 2002");
}

}  // namespace
