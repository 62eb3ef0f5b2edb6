// Test-side reader of a block's coded part (symbol map, table count,
// selectors, code lengths, symbols), written plainly from the stream layout
// so that it shares no code with the compressor. Malformed data fails the
// current test instead of looping or indexing out of range.
#ifndef QVEK2_TEST_CODED_BLOCK_PARSER_H
#define QVEK2_TEST_CODED_BLOCK_PARSER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "stream_bit_reader.h"

struct CodedBlock {
    std::vector<bool> inUse = std::vector<bool>(256, false);
    int symbolsInUse = 0;
    int tableCount = 0;
    int selectorCount = 0;
    size_t selectorsStartBit = 0;         // first bit of the unary selectors
    std::vector<int> selectorPositions;   // as written (move-to-front positions)
    std::vector<int> selectors;           // table numbers
    std::vector<std::vector<int>> lengths;
    std::vector<uint16_t> symbols;
    bool ok = false;
};

// Reads symbolCount symbols (or, when symbolCount is negative, up to and
// including EOB).
inline CodedBlock parseCodedBlock(StreamBitReader& r, long symbolCount = -1) {
    CodedBlock b;
    bool ranges[16];
    for (bool& range : ranges) range = r.bit() != 0;
    for (int i = 0; i < 16; ++i) {
        if (!ranges[i]) continue;
        int inRange = 0;
        for (int j = 0; j < 16; ++j) {
            if (r.bit()) {
                b.inUse[static_cast<size_t>(16 * i + j)] = true;
                inRange++;
            }
        }
        // Readers accept an empty range; the compressor never writes one.
        if (inRange == 0) ADD_FAILURE() << "range " << i << " flagged but empty";
        b.symbolsInUse += inRange;
    }
    const int alphabetSize = b.symbolsInUse + 2;
    b.tableCount = static_cast<int>(r.bits(3));
    b.selectorCount = static_cast<int>(r.bits(15));
    if (b.tableCount < 2 || b.tableCount > 6 || b.selectorCount < 1) {
        ADD_FAILURE() << "table count " << b.tableCount << ", selector count " << b.selectorCount;
        return b;
    }
    b.selectorsStartBit = r.position;
    std::vector<int> list;
    for (int t = 0; t < b.tableCount; ++t) list.push_back(t);
    for (int i = 0; i < b.selectorCount; ++i) {
        int position = 0;
        while (r.bit()) {
            if (++position >= b.tableCount) {
                ADD_FAILURE() << "selector " << i << " beyond the tables";
                return b;
            }
        }
        b.selectorPositions.push_back(position);
        const int table = list[static_cast<size_t>(position)];
        list.erase(list.begin() + position);
        list.insert(list.begin(), table);
        b.selectors.push_back(table);
    }

    // Canonical decoding tables: (length, code) -> symbol.
    std::vector<std::map<std::pair<int, uint32_t>, int>> decode(static_cast<size_t>(b.tableCount));
    for (int t = 0; t < b.tableCount; ++t) {
        std::vector<int> lengths;
        int current = static_cast<int>(r.bits(5));
        for (int v = 0; v < alphabetSize; ++v) {
            while (r.bit()) {
                current += r.bit() ? -1 : 1;
                if (current < 1 || current > 20 || r.bitsLeft() == 0) {
                    ADD_FAILURE() << "code length out of range in table " << t;
                    return b;
                }
            }
            lengths.push_back(current);
        }
        uint32_t code = 0;
        for (int length = 1; length <= 20; ++length) {
            for (int v = 0; v < alphabetSize; ++v) {
                if (lengths[static_cast<size_t>(v)] == length) decode[static_cast<size_t>(t)][{length, code++}] = v;
            }
            code <<= 1;
        }
        b.lengths.push_back(lengths);
    }

    const int endOfBlock = b.symbolsInUse + 1;
    for (long i = 0; symbolCount < 0 || i < symbolCount; ++i) {
        const size_t group = static_cast<size_t>(i / 50);
        if (group >= b.selectors.size()) {
            ADD_FAILURE() << "symbols run past the selectors";
            return b;
        }
        const auto& table = decode[static_cast<size_t>(b.selectors[group])];
        uint32_t code = 0;
        int symbol = -1;
        for (int length = 1; length <= 20 && symbol < 0; ++length) {
            code = (code << 1) | r.bit();
            const auto found = table.find({length, code});
            if (found != table.end()) symbol = found->second;
        }
        if (symbol < 0) {
            ADD_FAILURE() << "no code matches at symbol " << i;
            return b;
        }
        b.symbols.push_back(static_cast<uint16_t>(symbol));
        if (symbolCount < 0 && symbol == endOfBlock) break;
    }
    b.ok = true;
    return b;
}

#endif
