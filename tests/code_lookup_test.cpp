// The per-table look-up of short codes must settle every bit pattern exactly
// as the length-by-length search over maxCode does, for any lengths a stream
// may give: complete, incomplete or over-subscribed tables, and patterns that
// the search refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decompress/block_decoder.h"

namespace {

struct Tables {
    int32_t maxCode[qvek2::kMaxAlphabetSize] = {};
    int32_t codeOffset[qvek2::kMaxAlphabetSize] = {};
    int32_t sortedSymbols[qvek2::kMaxAlphabetSize] = {};
    uint16_t lookup[1 << qvek2::kCodeLookupBits] = {};
    int32_t shortest = 0;
};

Tables build(const std::vector<uint8_t>& lengths) {
    Tables t;
    t.shortest = 32;
    int32_t longest = 0;
    for (uint8_t l : lengths) {
        t.shortest = std::min<int32_t>(t.shortest, l);
        longest = std::max<int32_t>(longest, l);
    }
    const auto alphabet = static_cast<int32_t>(lengths.size());
    qvek2::buildDecodeTables(t.maxCode, t.codeOffset, t.sortedSymbols, lengths.data(), t.shortest,
                             longest, alphabet);
    qvek2::buildCodeLookup(t.lookup, t.maxCode, t.codeOffset, t.sortedSymbols, t.shortest,
                           alphabet);
    return t;
}

// The search of the decoder, over the top bits of a 20-bit window: the
// length it stops at and the symbol index there.
struct Settled {
    int32_t length;
    int32_t index;
};
Settled search(const Tables& t, uint32_t window) {
    int32_t bits = t.shortest;
    auto value = static_cast<int32_t>(window >> (qvek2::kMaxCodeLength - bits));
    while (value > t.maxCode[bits] && bits < qvek2::kMaxCodeLength) {
        ++bits;
        value = static_cast<int32_t>(window >> (qvek2::kMaxCodeLength - bits));
    }
    return {bits, value - t.codeOffset[bits]};
}

void expectAgrees(const std::vector<uint8_t>& lengths, const std::string& label) {
    const Tables t = build(lengths);
    const auto alphabet = static_cast<int32_t>(lengths.size());
    constexpr int kSpread = qvek2::kMaxCodeLength - qvek2::kCodeLookupBits;
    int hits = 0;
    for (uint32_t w = 0; w < (1u << qvek2::kCodeLookupBits); ++w) {
        // The low bits decide only lengths beyond the look-up; both extremes
        // are tried so that a hit cannot depend on them.
        for (uint32_t tail : {0u, (1u << kSpread) - 1u}) {
            const Settled s = search(t, (w << kSpread) | tail);
            const bool valid =
                s.length <= qvek2::kCodeLookupBits && s.index >= 0 && s.index < alphabet;
            const uint16_t entry = t.lookup[w];
            if (valid) {
                ASSERT_EQ(entry & 31, s.length) << label << " pattern " << w;
                ASSERT_EQ(entry >> 5, t.sortedSymbols[s.index]) << label << " pattern " << w;
                ++hits;
            } else {
                ASSERT_EQ(entry, 0) << label << " pattern " << w;
            }
        }
    }
    if (t.shortest <= qvek2::kCodeLookupBits) {
        EXPECT_GT(hits, 0) << label;
    }
}

TEST(CodeLookup, AgreesWithTheSearchForShapedTables) {
    struct Case {
        const char* label;
        std::vector<uint8_t> lengths;
    };
    std::vector<uint8_t> flat8(258, 8);
    std::vector<uint8_t> long20(258, 20);
    std::vector<uint8_t> skewed(258);
    for (size_t i = 0; i < skewed.size(); ++i) {
        skewed[i] = static_cast<uint8_t>(std::min<size_t>(i + 1, 20));
    }
    std::vector<uint8_t> straddle(40);
    for (size_t i = 0; i < straddle.size(); ++i) straddle[i] = static_cast<uint8_t>(8 + i % 6);
    const Case cases[] = {
        {"complete 1,2,2", {1, 2, 2}},
        {"over-subscribed all 1", {1, 1, 1}},
        {"incomplete 2,3,5", {2, 3, 5}},
        {"gap in lengths 1,3,3,6,6", {1, 3, 3, 6, 6, 6, 6}},
        {"flat 8 over 258", flat8},
        {"all 20", long20},
        {"one per length", skewed},
        {"lengths either side of the look-up", straddle},
        {"exactly the look-up width", std::vector<uint8_t>(4, 10)},
        {"one beyond the look-up width", std::vector<uint8_t>(4, 11)},
    };
    for (const Case& c : cases) expectAgrees(c.lengths, c.label);
}

TEST(CodeLookup, AgreesWithTheSearchForArbitraryLengths) {
    std::mt19937 random(20261222);
    for (int round = 0; round < 400; ++round) {
        const auto alphabet = static_cast<size_t>(3 + random() % 256);
        // Narrow length ranges give realistic tables, wide ones broken ones.
        const auto low = static_cast<uint8_t>(1 + random() % 12);
        const auto high = static_cast<uint8_t>(low + random() % (21 - low));
        std::vector<uint8_t> lengths(alphabet);
        for (auto& l : lengths) l = static_cast<uint8_t>(low + random() % (high - low + 1));
        expectAgrees(lengths, "round " + std::to_string(round));
    }
}

}  // namespace
