// Move-to-front and zero-run coding of a sorted block, run in place over the
// same work array as the real compressor (symbols written over sortIndex).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "compress/block_encoder.h"

namespace {

using qvek2::BlockEncoder;

constexpr uint16_t RUN1 = 0;
constexpr uint16_t RUN2 = 1;

// A block laid out as the compressor holds it after sorting: bytes in the
// high 8 bits of each entry, sortIndex and mtfSymbols sharing workArray1.
struct SortedBlock {
    std::unique_ptr<BlockEncoder> state = std::make_unique<BlockEncoder>();
    std::vector<uint32_t> work1;
    std::vector<uint32_t> work2;
    std::vector<uint8_t> lastColumn;  // the byte preceding each sorted rotation

    // order[i] is the rotation start placed at row i.
    SortedBlock(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& order)
        : work1(bytes.size() + 1), work2(bytes.size() + 1) {
        BlockEncoder& s = *state;
        const auto n = static_cast<int32_t>(bytes.size());
        s.blockLength = n;
        s.sortIndex = work1.data();
        s.mtfSymbols = reinterpret_cast<uint16_t*>(work1.data());
        s.block = reinterpret_cast<uint16_t*>(work2.data());
        std::fill(std::begin(s.inUse), std::end(s.inUse), false);
        std::fill(std::begin(s.mtfFrequencies), std::end(s.mtfFrequencies), -7);
        for (int32_t i = 0; i < n; ++i) {
            s.block[i] = static_cast<uint16_t>(bytes[static_cast<size_t>(i)] << 8);
            s.inUse[bytes[static_cast<size_t>(i)]] = true;
            s.sortIndex[i] = order[static_cast<size_t>(i)];
            lastColumn.push_back(bytes[(order[static_cast<size_t>(i)] + bytes.size() - 1) % bytes.size()]);
        }
    }

    // Rows in rotation order 1, 2, .., n - 1, 0: the last column is then the
    // bytes themselves, which makes hand-written cases readable.
    static std::vector<uint32_t> identityColumn(size_t n) {
        std::vector<uint32_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>((i + 1) % n);
        return order;
    }

    std::vector<uint16_t> symbols() const {
        return {state->mtfSymbols, state->mtfSymbols + state->mtfCount};
    }
};

SortedBlock codeBytes(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    SortedBlock b(bytes, SortedBlock::identityColumn(bytes.size()));
    qvek2::moveToFrontCode(*b.state);
    return b;
}

// Independent decoder of the symbol string back to the last column.
std::vector<uint8_t> decodeSymbols(const BlockEncoder& s) {
    std::vector<uint8_t> list;
    for (int v = 0; v < 256; ++v) {
        if (s.inUse[v]) list.push_back(static_cast<uint8_t>(v));
    }
    const auto endOfBlock = static_cast<uint16_t>(list.size() + 1);
    std::vector<uint8_t> out;
    int64_t run = 0;
    int64_t weight = 1;
    for (int32_t i = 0; i < s.mtfCount; ++i) {
        const uint16_t symbol = s.mtfSymbols[i];
        if (symbol == RUN1 || symbol == RUN2) {
            run += weight * (symbol + 1);
            weight *= 2;
            continue;
        }
        out.insert(out.end(), static_cast<size_t>(run), list.at(0));
        run = 0;
        weight = 1;
        if (symbol == endOfBlock) {
            EXPECT_EQ(i, s.mtfCount - 1) << "EOB before the end";
            break;
        }
        const size_t position = symbol - 1u;
        const uint8_t value = list.at(position);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
        list.insert(list.begin(), value);
        out.push_back(value);
    }
    return out;
}

TEST(MoveToFront, RunsOfTheFrontSymbolAreBijectiveBaseTwoDigits) {
    struct Case {
        int run;
        std::vector<uint16_t> digits;
    };
    const Case cases[] = {
        {1, {RUN1}},       {2, {RUN2}},       {3, {RUN1, RUN1}},       {4, {RUN2, RUN1}},
        {5, {RUN1, RUN2}}, {6, {RUN2, RUN2}}, {7, {RUN1, RUN1, RUN1}}, {8, {RUN2, RUN1, RUN1}},
    };
    for (const Case& c : cases) {
        // One byte value only: the whole block is one run, then EOB = 2.
        SortedBlock b = codeBytes(std::string(static_cast<size_t>(c.run), 'x'));
        std::vector<uint16_t> expected = c.digits;
        expected.push_back(2);
        EXPECT_EQ(b.symbols(), expected) << "run of " << c.run;
        EXPECT_EQ(b.state->symbolsInUse, 1);
        const auto count = [&](uint16_t v) { return static_cast<int32_t>(std::count(expected.begin(), expected.end(), v)); };
        EXPECT_EQ(b.state->mtfFrequencies[RUN1], count(RUN1));
        EXPECT_EQ(b.state->mtfFrequencies[RUN2], count(RUN2));
        EXPECT_EQ(b.state->mtfFrequencies[2], 1);
    }
}

TEST(MoveToFront, HandWorkedBlocks) {
    struct Case {
        const char* lastColumn;
        std::vector<uint16_t> symbols;
    };
    const Case cases[] = {
        // a b c in use; list a b c. b: position 1 -> 2; a: 1 -> 2; a: run;
        // c: 2 -> 3 after the pending run RUN1; b: 2 -> 3; EOB 4.
        {"baacb", {2, 2, RUN1, 3, 3, 4}},
        // The first byte is the front value: it opens a run.
        {"aab", {RUN2, 2, 3}},
        // A run that ends the block goes out before EOB.
        {"baaa", {2, 2, RUN2, 3}},
        {"abababab", {RUN1, 2, 2, 2, 2, 2, 2, 2, 3}},
        {"b", {RUN1, 2}},
    };
    for (const Case& c : cases) {
        SortedBlock b = codeBytes(c.lastColumn);
        EXPECT_EQ(b.symbols(), c.symbols) << c.lastColumn;
    }
}

// Any sort order, any mix of runs and alphabet sizes: the string decodes back
// to the last column, EOB closes it, the counts match, and the string is
// never longer than the block plus one.
TEST(MoveToFront, RandomBlocksDecodeBackInPlace) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const size_t n = 1 + random() % (round < 150 ? 300 : 20000);
        const auto alphabet = static_cast<unsigned>(1 + random() % (round % 3 == 0 ? 256 : 6));
        const auto runChance = static_cast<unsigned>(random() % 100);
        std::vector<uint8_t> bytes(n);
        uint8_t current = 0;
        for (auto& byte : bytes) {
            if (random() % 100 >= runChance) current = static_cast<uint8_t>(random() % alphabet * (256 / alphabet));
            byte = current;
        }
        std::vector<uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), random);

        SortedBlock b(bytes, order);
        qvek2::moveToFrontCode(*b.state);
        const BlockEncoder& s = *b.state;
        ASSERT_EQ(decodeSymbols(s), b.lastColumn) << "round " << round;
        ASSERT_LE(s.mtfCount, static_cast<int32_t>(n) + 1);
        const int32_t endOfBlock = s.symbolsInUse + 1;
        ASSERT_EQ(s.mtfSymbols[s.mtfCount - 1], endOfBlock);
        std::vector<int32_t> counts(static_cast<size_t>(endOfBlock + 1), 0);
        for (int32_t i = 0; i < s.mtfCount; ++i) {
            ASSERT_LE(s.mtfSymbols[i], endOfBlock);
            counts[s.mtfSymbols[i]]++;
        }
        ASSERT_EQ(counts, std::vector<int32_t>(s.mtfFrequencies, s.mtfFrequencies + endOfBlock + 1));
    }
}

// Where the sort left the last column, move-to-front reads it run by run, 64
// bytes at a time; from the block it goes byte by byte. Both must give the
// same symbols and counts: lengths about the 64-byte steps, zero runs across
// them and of 255 and more (those take the digit loop), moves from beyond
// the first sixteen places and from either side of each sixteen, and a
// column laid in the symbols' own array where the byte-by-byte pass stays
// behind its reads but the run-by-run one, which stores ahead of the symbols
// written, would overrun them.
TEST(MoveToFront, ColumnAndBlockGiveTheSameSymbols) {
    struct Case {
        size_t n;
        unsigned alphabet;
        unsigned runChance;  // percent of bytes that repeat the one before
        size_t oneRunFrom = SIZE_MAX;  // every byte from here repeats the one before
        size_t cutRun = 0;  // if not 0, a run this long ends just before byte n / 2
    };
    const Case cases[] = {
        {65, 6, 50},    {66, 2, 0},      {127, 256, 10}, {128, 6, 90},   {129, 1, 0},
        {193, 3, 70},   {1000, 256, 0},  {1000, 4, 99},  {5000, 2, 100}, {20000, 256, 60},
        {20000, 6, 95}, {40000, 40, 80}, {333, 2, 99},   {64 * 9 + 1, 8, 97},
        {64 * 2 + 1, 256, 0}, {64 * 5 + 1, 256, 5},
        // Moves from the sixteenth place and the seventeenth, the last one
        // searched in the run-by-run pass's register and the first beyond it.
        {3000, 16, 20}, {3000, 17, 20}, {3000, 33, 20},
        // Long enough to be coded as two halves: a cut with long zero runs
        // on both sides, symbols that only one half holds, a column whose
        // second half is a single run (no cut, one pass), and cuts after
        // zero runs of 0, 1, 2, 254 and 255 front symbols.
        {8192, 2, 99}, {4096, 256, 0}, {30000, 256, 97}, {4096 + 200, 5, 50, 2100},
        {4096, 8, 50, SIZE_MAX, 1}, {4096, 8, 50, SIZE_MAX, 2}, {4097, 8, 50, SIZE_MAX, 3},
        {5000, 8, 50, SIZE_MAX, 255}, {5001, 8, 50, SIZE_MAX, 256},
    };
    std::mt19937 random(13);
    for (const Case& c : cases) {
        for (bool inWorkArray : {false, true}) {
            std::vector<uint8_t> bytes(c.n);
            uint8_t current = 0;
            for (size_t k = 0; k < c.n; ++k) {
                if (k < c.oneRunFrom && random() % 100 >= c.runChance) {
                    current = static_cast<uint8_t>(random() % c.alphabet * (256 / c.alphabet));
                }
                bytes[k] = current;
            }
            if (c.cutRun > 0) {
                const size_t cut = c.n / 2;
                const auto run = static_cast<uint8_t>(bytes[cut - c.cutRun - 1] ^ 1);
                std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(cut - c.cutRun),
                          bytes.begin() + static_cast<std::ptrdiff_t>(cut), run);
                bytes[cut] = static_cast<uint8_t>(run ^ 2);
            }
            // Rows in rotation order, so that the column keeps the runs.
            const std::vector<uint32_t> order = SortedBlock::identityColumn(c.n);
            SortedBlock byBlock(bytes, order);
            qvek2::moveToFrontCode(*byBlock.state);

            SortedBlock byColumn(bytes, order);
            std::vector<uint32_t> roomy(c.n + 1 + c.n / 2 + 8);
            const uint8_t* column = byColumn.lastColumn.data();
            if (inWorkArray) {
                // n + 1 bytes in: byte by byte, the symbols written before
                // column byte i is read end by byte 2i, still behind it.
                byColumn.state->sortIndex = roomy.data();
                byColumn.state->mtfSymbols = reinterpret_cast<uint16_t*>(roomy.data());
                uint8_t* placed = reinterpret_cast<uint8_t*>(roomy.data()) + c.n + 1;
                std::copy(byColumn.lastColumn.begin(), byColumn.lastColumn.end(), placed);
                column = placed;
            }
            byColumn.state->lastColumn = column;
            qvek2::moveToFrontCode(*byColumn.state);

            const std::string where = "n " + std::to_string(c.n) + ", alphabet " +
                                      std::to_string(c.alphabet) + ", runs " +
                                      std::to_string(c.runChance) +
                                      (inWorkArray ? "%, column in the work array" : "%");
            ASSERT_EQ(byColumn.symbols(), byBlock.symbols()) << where;
            const int32_t endOfBlock = byBlock.state->symbolsInUse + 1;
            ASSERT_EQ(std::vector<int32_t>(byColumn.state->mtfFrequencies,
                                           byColumn.state->mtfFrequencies + endOfBlock + 1),
                      std::vector<int32_t>(byBlock.state->mtfFrequencies,
                                           byBlock.state->mtfFrequencies + endOfBlock + 1))
                << where;
        }
    }
}

TEST(MoveToFront, SymbolIndexRanksTheValuesInUseAndLeavesTheRest) {
    BlockEncoder s{};
    std::fill(std::begin(s.symbolIndex), std::end(s.symbolIndex), uint8_t{0xAA});
    std::fill(std::begin(s.inUse), std::end(s.inUse), false);
    for (int v : {3, 0, 255, 128, 4}) s.inUse[v] = true;
    qvek2::buildSymbolIndex(s);
    EXPECT_EQ(s.symbolsInUse, 5);
    EXPECT_EQ(s.symbolIndex[0], 0);
    EXPECT_EQ(s.symbolIndex[3], 1);
    EXPECT_EQ(s.symbolIndex[4], 2);
    EXPECT_EQ(s.symbolIndex[128], 3);
    EXPECT_EQ(s.symbolIndex[255], 4);
    EXPECT_EQ(s.symbolIndex[1], 0xAA);
    EXPECT_EQ(s.symbolIndex[254], 0xAA);
}

}  // namespace
