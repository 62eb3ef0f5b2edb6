// The per-table look-up of short codes must settle every bit pattern exactly
// as the length-by-length search over maxCode does, for any lengths a stream
// may give: complete, incomplete or over-subscribed tables, and patterns that
// the search refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// The digit look-up must take exactly the run digits that code-by-code
// searches would settle within the look-up's bits, stopping at the first
// code that is not a digit or needs bits beyond them; the decoder reads
// their number back from the contribution's bit width.
void expectDigitsAgree(const std::vector<uint8_t>& lengths, const std::string& label) {
    const Tables t = build(lengths);
    uint16_t digits[1 << qvek2::kCodeLookupBits] = {};
    qvek2::buildDigitLookup(digits, t.lookup);
    const auto alphabet = static_cast<int32_t>(lengths.size());
    constexpr int kBits = qvek2::kCodeLookupBits;
    constexpr int kSpread = qvek2::kMaxCodeLength - kBits;
    for (uint32_t w = 0; w < (1u << kBits); ++w) {
        int32_t taken = 0;
        uint32_t contribution = 0;
        int32_t count = 0;
        for (;;) {
            const uint32_t rest = (w << taken) & ((1u << kBits) - 1u);
            bool settled = true;
            int32_t length = 0;
            int32_t symbol = -1;
            // Both extremes of the bits beyond the look-up: a code taken
            // must not depend on them.
            for (uint32_t tail : {0u, (1u << kSpread) - 1u}) {
                const Settled s = search(t, (rest << kSpread) | tail);
                const bool valid = s.length <= kBits - taken && s.index >= 0 && s.index < alphabet;
                if (!valid || (symbol >= 0 && t.sortedSymbols[s.index] != symbol)) settled = false;
                if (valid) {
                    length = s.length;
                    symbol = t.sortedSymbols[s.index];
                }
            }
            if (!settled || symbol > 1) break;
            contribution += static_cast<uint32_t>(symbol + 1) << count;
            taken += length;
            ++count;
        }
        const uint16_t entry = digits[w];
        ASSERT_EQ(entry & 0x7FF, contribution) << label << " pattern " << w;
        ASSERT_EQ(entry >> 11, taken) << label << " pattern " << w;
        ASSERT_EQ(std::bit_width((entry & 0x7FFu) + 1) - 1, count) << label << " pattern " << w;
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
    for (const Case& c : cases) expectDigitsAgree(c.lengths, c.label);
}

// Run digits with codes of one bit (ten digits fill the look-up's bits and
// the contribution's eleven bits), of mixed short lengths, and with a digit
// code longer than the look-up.
TEST(CodeLookup, DigitStringsAgreeWithTheSearch) {
    std::vector<uint8_t> oneBitDigit(30, 6);
    oneBitDigit[0] = 1;
    std::vector<uint8_t> twoShortDigits(40, 7);
    twoShortDigits[0] = 2;
    twoShortDigits[1] = 2;
    std::vector<uint8_t> longSecondDigit(20, 5);
    longSecondDigit[0] = 1;
    longSecondDigit[1] = 12;
    const struct {
        const char* label;
        std::vector<uint8_t> lengths;
    } cases[] = {
        {"both digits of one bit (over-subscribed)", {1, 1, 2, 2}},
        {"one-bit digit", oneBitDigit},
        {"two-bit digits", twoShortDigits},
        {"second digit beyond the look-up", longSecondDigit},
        {"digits longest", {10, 10, 1, 2, 3}},
    };
    for (const auto& c : cases) expectDigitsAgree(c.lengths, c.label);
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
        expectDigitsAgree(lengths, "round " + std::to_string(round));
    }
}

}  // namespace
