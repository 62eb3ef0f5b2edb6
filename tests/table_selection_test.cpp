// Coding-table selection and emission: table counts, initial slices, the
// first refinement pass, code-length writing, the section sizes, and what a
// reader gets back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coded_block_parser.h"
#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/table_selection.h"
#include "stream_bit_reader.h"

namespace {

using qvek2::BlockEncoder;

// A symbol string handed to writeCodedSymbols as move-to-front coding would
// leave it. The values in use are spread over the byte range so that the
// symbol map has several ranges.
struct CodingRun {
    std::unique_ptr<BlockEncoder> state = std::make_unique<BlockEncoder>();
    std::vector<uint16_t> symbols;
    std::vector<uint8_t> out;
    size_t bitsWritten = 0;
    int32_t bytesLeftWriter = 0;  // complete bytes drained during the call
    std::string diagnostics;

    // carriedBits >= 0: that many zero bits, as a serial block starts behind
    // the bits the one before it left pending, and a 24-bit write standing
    // for the block header come before the call; -1: the call starts at bit
    // 0 of out, where readBack expects it.
    CodingRun(std::vector<uint16_t> string, int symbolsInUse, int verbosity = 0,
              int carriedBits = -1)
        : symbols(std::move(string)), out(symbols.size() * 3 + 4096) {
        BlockEncoder& s = *state;
        s.verbosity = verbosity;
        s.symbolsInUse = symbolsInUse;
        std::fill(std::begin(s.inUse), std::end(s.inUse), false);
        for (int i = 0; i < symbolsInUse; ++i) s.inUse[(i * 37 + 5) % 256] = true;
        s.mtfSymbols = symbols.data();
        s.mtfCount = static_cast<int32_t>(symbols.size());
        s.blockLength = s.mtfCount;
        std::fill(std::begin(s.mtfFrequencies), std::end(s.mtfFrequencies), 0);
        for (uint16_t v : symbols) s.mtfFrequencies[v]++;
        s.outputBytes = out.data();
        s.outputLength = 0;
        qvek2::resetBits(s);
        if (carriedBits >= 0) {
            for (int left = carriedBits; left > 0; left -= 8) {
                qvek2::writeBits(s, std::min(left, 8), 0);
            }
            qvek2::writeBits(s, 24, 0x314159);
        }
        const int32_t drainedBefore = s.outputLength;

        testing::internal::CaptureStderr();
        qvek2::writeCodedSymbols(s);
        // The section line as the serial framing prints it, right after.
        if (verbosity >= 3) qvek2::printSectionSizes(s.log, s.sectionBits, 0);
        diagnostics = testing::internal::GetCapturedStderr();
        bytesLeftWriter = s.outputLength - drainedBefore;
        bitsWritten = static_cast<size_t>(s.outputLength) * 8 + static_cast<size_t>(s.bitCount);
        qvek2::flushBits(s);
        out.resize(static_cast<size_t>(s.outputLength));
    }

    std::vector<std::string> diagnosticLines(const std::string& prefix) const {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < diagnostics.size()) {
            size_t end = diagnostics.find('\n', start);
            end = (end == std::string::npos) ? diagnostics.size() : end + 1;
            const std::string line = diagnostics.substr(start, end - start);
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
            start = end;
        }
        return lines;
    }

    // Parses the output back and checks it against what the stage decided.
    CodedBlock readBack() const {
        StreamBitReader reader(out);
        CodedBlock b = parseCodedBlock(reader, static_cast<long>(symbols.size()));
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(reader.position, bitsWritten) << "the reader must end where the writer did";
        EXPECT_EQ(b.symbols, symbols);
        EXPECT_EQ(b.symbolsInUse, state->symbolsInUse);
        for (int v = 0; v < 256; ++v) EXPECT_EQ(b.inUse[static_cast<size_t>(v)], state->inUse[v]) << v;
        const int alphabetSize = state->symbolsInUse + 2;
        for (int t = 0; t < b.tableCount && b.ok; ++t) {
            const std::vector<int> lengths(state->codeLengths[t], state->codeLengths[t] + alphabetSize);
            EXPECT_EQ(b.lengths[static_cast<size_t>(t)], lengths) << "table " << t;
        }
        EXPECT_EQ(b.selectors, std::vector<int>(state->selectors, state->selectors + b.selectorCount));
        EXPECT_EQ(b.selectorCount, (state->mtfCount + 49) / 50);
        return b;
    }
};

// A string shaped like real move-to-front output: mostly small symbols,
// zero-run digits commonest, EOB last.
std::vector<uint16_t> typicalString(size_t length, int symbolsInUse, std::mt19937& random) {
    std::geometric_distribution<int> shape(0.3);
    std::vector<uint16_t> string;
    const int endOfBlock = symbolsInUse + 1;
    while (string.size() + 1 < length) {
        string.push_back(static_cast<uint16_t>(std::min(shape(random), endOfBlock - 1)));
    }
    string.push_back(static_cast<uint16_t>(endOfBlock));
    return string;
}

TEST(TableSelection, TableCountFollowsTheSymbolCount) {
    struct Case {
        size_t mtfCount;
        int tableCount;
    };
    const Case cases[] = {{1, 2},    {50, 2},   {51, 2},   {199, 2},  {200, 3},   {599, 3},
                          {600, 4},  {1199, 4}, {1200, 5}, {2399, 5}, {2400, 6}, {40000, 6}};
    std::mt19937 random(3);
    for (const Case& c : cases) {
        const int symbolsInUse = c.mtfCount == 1 ? 1 : 20;
        CodingRun run(typicalString(c.mtfCount, symbolsInUse, random), symbolsInUse);
        const CodedBlock b = run.readBack();
        EXPECT_EQ(b.tableCount, c.tableCount) << c.mtfCount << " symbols";
        EXPECT_EQ(qvek2::tableCountFor(static_cast<int32_t>(c.mtfCount)), c.tableCount);
    }
}

// The initial slices and the choices of the first pass, where the lengths
// are still the 0-or-15 slices: a group picks the table whose slice covers
// most of its symbols, and a group split evenly between two slices picks the
// lower-numbered table.
TEST(TableSelection, InitialSlicesAndFirstPass) {
    struct Case {
        const char* why;
        std::vector<int> frequencies;  // the string is each symbol this often, in order
        std::vector<std::string> slices;
        std::string firstPass;
    };
    const Case cases[] = {
        {"four tables: the second slice gives its last symbol back",
         std::vector<int>(10, 80),
         {"      initial group 4, [0 .. 2], has 240 syms (30.0%)\n",
          "      initial group 3, [3 .. 4], has 160 syms (20.0%)\n",
          "      initial group 2, [5 .. 7], has 240 syms (30.0%)\n",
          "      initial group 1, [8 .. 9], has 160 syms (20.0%)\n"},
         "      pass 1: size is 37, grp uses are 3 5 3 5 \n"},
        {"six tables: the second and fourth slices give one back; even splits go low",
         std::vector<int>(20, 125),
         {"      initial group 6, [0 .. 3], has 500 syms (20.0%)\n",
          "      initial group 5, [4 .. 6], has 375 syms (15.0%)\n",
          "      initial group 4, [7 .. 10], has 500 syms (20.0%)\n",
          "      initial group 3, [11 .. 12], has 250 syms (10.0%)\n",
          "      initial group 2, [13 .. 16], has 500 syms (20.0%)\n",
          "      initial group 1, [17 .. 19], has 375 syms (15.0%)\n"},
         "      pass 1: size is 187, grp uses are 8 10 5 10 7 10 \n"},
        {"a one-symbol slice keeps its symbol",
         {100, 150, 25, 25},
         {"      initial group 3, [0 .. 0], has 100 syms (33.3%)\n",
          "      initial group 2, [1 .. 1], has 150 syms (50.0%)\n",
          "      initial group 1, [2 .. 3], has 50 syms (16.7%)\n"},
         "      pass 1: size is 0, grp uses are 1 3 2 \n"},
        {"the first slice takes the whole alphabet, the others are empty",
         {10, 10, 280},
         {"      initial group 3, [0 .. 2], has 300 syms (100.0%)\n",
          "      initial group 2, [3 .. 2], has 0 syms ( 0.0%)\n",
          "      initial group 1, [3 .. 2], has 0 syms ( 0.0%)\n"},
         "      pass 1: size is 0, grp uses are 0 0 6 \n"},
        {"two tables tie on the only group",
         {2, 0, 0, 2},
         {"      initial group 2, [0 .. 0], has 2 syms (50.0%)\n",
          "      initial group 1, [1 .. 3], has 2 syms (50.0%)\n"},
         "      pass 1: size is 3, grp uses are 1 0 \n"},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> string;
        for (size_t v = 0; v < c.frequencies.size(); ++v) string.insert(string.end(), static_cast<size_t>(c.frequencies[v]), static_cast<uint16_t>(v));
        CodingRun run(string, static_cast<int>(c.frequencies.size()) - 2, 3);
        EXPECT_EQ(run.diagnosticLines("      initial group"), c.slices) << c.why;
        const std::vector<std::string> passes = run.diagnosticLines("      pass ");
        ASSERT_EQ(passes.size(), 4u) << c.why;
        EXPECT_EQ(passes[0], c.firstPass) << c.why;
        run.readBack();
    }
}

TEST(TableSelection, DiagnosticLinesAtVerbosityThree) {
    std::mt19937 random(11);
    const std::vector<uint16_t> string = typicalString(700, 30, random);
    CodingRun quiet(string, 30, 2);
    EXPECT_EQ(quiet.diagnostics, "");
    CodingRun loud(string, 30, 3);
    const std::string header = "      700 in block, 700 after MTF & 1-2 coding, 30+2 syms in use\n";
    EXPECT_EQ(loud.diagnostics.substr(0, header.size()), header);
    const std::vector<std::string> bytes = loud.diagnosticLines("      bytes: mapping ");
    ASSERT_EQ(bytes.size(), 1u);
    // The four figures count the bytes that left the writer during each
    // step; together they are every byte that left during the call.
    int mapping = -1, selectors = -1, lengths = -1, codes = -1;
    ASSERT_EQ(std::sscanf(bytes[0].c_str(), "      bytes: mapping %d, selectors %d, code lengths %d, codes %d\n",
                          &mapping, &selectors, &lengths, &codes),
              4);
    EXPECT_EQ(mapping + selectors + lengths + codes, loud.bytesLeftWriter);
    EXPECT_GT(mapping, 0);
    EXPECT_GT(codes, 0);
    EXPECT_EQ(loud.out, quiet.out) << "diagnostics must not change the output";
}

// The section line counts the bytes that left the writer during each
// section, which depends on the bit the block starts at. A serial block
// starts behind the bits it carried in, and its counts are taken from bit 0
// of its output; a worker's block starts at bit 0 and the ordered writer
// gives the bit where it lands in the stream. Both must print the same line.
TEST(TableSelection, SectionSizesAreTheSameFromEveryStartBit) {
    std::mt19937 random(5);
    const std::vector<uint16_t> string = typicalString(3000, 60, random);
    const CodingRun detached(string, 60, 0, 0);
    for (int carried : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 29}) {
        const CodingRun serial(string, 60, 3, carried);
        const std::vector<std::string> line = serial.diagnosticLines("      bytes: mapping ");
        ASSERT_EQ(line.size(), 1u) << carried;
        char text[256];
        qvek2::DiagnosticLog log{text, sizeof text, 0};
        qvek2::printSectionSizes(log, detached.state->sectionBits,
                                 static_cast<uint32_t>(carried % 8));
        EXPECT_EQ(std::string(text, log.length), line[0]) << carried << " bits carried in";
        int mapping = -1, selectors = -1, lengths = -1, codes = -1;
        ASSERT_EQ(std::sscanf(line[0].c_str(),
                              "      bytes: mapping %d, selectors %d, code lengths %d, codes %d\n",
                              &mapping, &selectors, &lengths, &codes),
                  4);
        EXPECT_EQ(mapping + selectors + lengths + codes, serial.bytesLeftWriter) << carried;
    }
}

std::string repeat(const std::string& piece, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += piece;
    return all;
}

TEST(TableSelection, CodeLengthsAreWrittenAsSteps) {
    struct Case {
        std::vector<uint8_t> lengths;
        std::string bits;
    };
    const Case cases[] = {
        {{5, 5, 6, 4}, "00101" "0" "0" "10" "0" "11" "11" "0"},
        {{3, 1, 2}, "00011" "0" "11" "11" "0" "10" "0"},
        {{1, 20}, "00001" "0" + repeat("10", 19) + "0"},
        {{20, 20, 20}, "10100" "0" "0" "0"},
    };
    for (const Case& c : cases) {
        auto state = std::make_unique<BlockEncoder>();
        std::vector<uint8_t> out(64);
        state->outputBytes = out.data();
        state->outputLength = 0;
        qvek2::resetBits(*state);
        qvek2::writeCodeLengths(*state, c.lengths.data(), static_cast<int32_t>(c.lengths.size()));
        const size_t bits = static_cast<size_t>(state->outputLength) * 8 + static_cast<size_t>(state->bitCount);
        qvek2::flushBits(*state);
        StreamBitReader reader(out);
        std::string got;
        for (size_t i = 0; i < bits; ++i) got += reader.bit() ? '1' : '0';
        EXPECT_EQ(got, c.bits);
    }
}

// A short string makes one group and one selector. The first slice holds
// the zero runs and more than half of the symbols, so the group picks the
// highest table, 1, and keeps it: its selector is position 1, the bits 1 0.
// Table 0, which no group chose, is still written, built as if every symbol
// occurred once.
TEST(TableSelection, LoneGroupOfAShortBlockSelectsTableOne) {
    const std::vector<uint16_t> string = {0, 0, 0, 2, 4};
    CodingRun run(string, 3);
    const CodedBlock b = run.readBack();
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.tableCount, 2);
    EXPECT_EQ(b.selectorCount, 1);
    EXPECT_EQ(b.selectors, std::vector<int>{1});
    StreamBitReader reader(run.out, b.selectorsStartBit);
    EXPECT_EQ(reader.bits(2), 0b10u);

    const std::vector<int32_t> none(5, 0);
    uint8_t uniform[5];
    qvek2::buildCodeLengths(uniform, none.data(), 5, 20);
    EXPECT_EQ(b.lengths[0], std::vector<int>(uniform, uniform + 5));
}

// Long strings with all six tables and the largest selector count a block
// can produce.
TEST(TableSelection, LargeStringsReadBack) {
    std::mt19937 random(900000);
    for (const auto& [length, symbolsInUse] : {std::pair<size_t, int>{5000, 256}, {60000, 40}, {900000, 200}}) {
        CodingRun run(typicalString(length, symbolsInUse, random), symbolsInUse);
        const CodedBlock b = run.readBack();
        EXPECT_EQ(b.tableCount, 6);
        EXPECT_EQ(b.selectorCount, static_cast<int>((length + 49) / 50));
        // The best table for a group never costs more than a flat code.
        EXPECT_LT(run.bitsWritten, length * 9);
    }
}

TEST(TableSelectionDeathTest, EmptyStringIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto state = std::make_unique<BlockEncoder>();
    std::vector<uint8_t> out(64);
    state->symbolsInUse = 1;
    state->mtfCount = 0;
    state->outputBytes = out.data();
    state->outputLength = 0;
    qvek2::resetBits(*state);
    EXPECT_EXIT(qvek2::writeCodedSymbols(*state), testing::ExitedWithCode(3), "internal error number 3001");
}

}  // namespace
