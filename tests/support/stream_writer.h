// A small test-side stream writer, independent of the library's compressor:
// a bit writer, one writer per field of the compressed format, and a naive
// block builder (rotation sort, move-to-front, zero runs) for short blocks.
// Tests use it to build streams another writer could produce (randomised
// blocks, count bytes above 251, odd code-length steps, unused tables) and
// hostile streams written field by field; the structure-aware fuzz target
// uses it with the record of where each field lies, to damage chosen fields.
#ifndef QVEK2_TEST_STREAM_WRITER_H
#define QVEK2_TEST_STREAM_WRITER_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "decompress/block_decoder.h"

namespace streamwriter {

using Bytes = std::vector<uint8_t>;

// The parts of a stream, for callers that damage one field of a chosen kind.
enum class Section : uint8_t {
    StreamHeader,
    BlockMarker,
    BlockCrc,
    Randomised,
    PrimaryIndex,
    SymbolMap,
    TableCount,
    SelectorCount,
    Selectors,
    CodeLengths,
    Symbols,
    EndMarker,
    CombinedCrc,
};
inline constexpr int kSectionCount = static_cast<int>(Section::CombinedCrc) + 1;

// Where one field lies: each put() or bit() call is one field.
struct Field {
    size_t bit;  // offset of its first bit from the start of the stream
    int width;
    Section section;
};

class BitWriter {
public:
    // Appends the low `width` bits of value, most significant first.
    void put(uint64_t value, int width) {
        note(width);
        for (int i = width - 1; i >= 0; --i) append(static_cast<int>((value >> i) & 1u));
    }
    void bit(int b) {
        note(1);
        append(b);
    }
    // The section that the following fields belong to.
    void section(Section s) { section_ = s; }
    const std::vector<Field>& fields() const { return fields_; }
    size_t bitLength() const { return bytes_.size() * 8 + static_cast<size_t>(filled_); }
    // Pads the last byte with zero bits.
    Bytes finish() const {
        Bytes out = bytes_;
        if (filled_ > 0) out.push_back(static_cast<uint8_t>(current_ << (8 - filled_)));
        return out;
    }

private:
    void note(int width) { fields_.push_back({bitLength(), width, section_}); }
    void append(int b) {
        current_ = static_cast<uint8_t>((current_ << 1) | (b & 1));
        if (++filled_ == 8) {
            bytes_.push_back(current_);
            current_ = 0;
            filled_ = 0;
        }
    }

    Bytes bytes_;
    uint8_t current_ = 0;
    int filled_ = 0;
    Section section_ = Section::StreamHeader;
    std::vector<Field> fields_;
};

// ---- Field writers, in stream order ---------------------------------------

// Signature "QVh" and the level digit (any byte, so bad digits can be written).
inline void writeStreamHeader(BitWriter& w, int levelDigit = '9') {
    w.section(Section::StreamHeader);
    w.put('Q', 8);
    w.put('V', 8);
    w.put('h', 8);
    w.put(static_cast<uint64_t>(levelDigit), 8);
}
// 48-bit block marker.
inline void writeBlockMarker(BitWriter& w) {
    w.section(Section::BlockMarker);
    w.put(0x314159265359ull, 48);
}
// 48-bit end marker and the 32-bit combined CRC.
inline void writeTrailer(BitWriter& w, uint32_t combinedCrc) {
    w.section(Section::EndMarker);
    w.put(0x177245385090ull, 48);
    w.section(Section::CombinedCrc);
    w.put(combinedCrc, 32);
}
// Range flags for the byte values in use, plus any extra range flags whose
// 16 byte flags are then all zero; then the byte flags of every set range.
inline void writeSymbolMap(BitWriter& w, const std::array<bool, 256>& inUse,
                           uint16_t extraRanges = 0) {
    w.section(Section::SymbolMap);
    std::array<bool, 16> ranges{};
    for (int i = 0; i < 16; ++i) {
        ranges[i] = ((extraRanges >> i) & 1u) != 0;
        for (int j = 0; j < 16; ++j) ranges[i] = ranges[i] || inUse[16 * i + j];
        w.bit(ranges[i] ? 1 : 0);
    }
    for (int i = 0; i < 16; ++i) {
        if (!ranges[i]) continue;
        for (int j = 0; j < 16; ++j) w.bit(inUse[16 * i + j] ? 1 : 0);
    }
}
// A selector: its move-to-front position as that many one-bits and a zero.
inline void writeSelector(BitWriter& w, int position) {
    for (int i = 0; i < position; ++i) w.bit(1);
    w.bit(0);
}

// How a table's code lengths are spelt out.
enum class LengthSteps {
    Direct,   // start at symbol 0's length, steps in one direction (our writer)
    Wander,   // start at 20, and before each symbol one step up (where room)
              // and one down, then straight to the length
};

// 5-bit start value, then per symbol "10" (+1) / "11" (-1) steps and a 0.
inline void writeCodeLengths(BitWriter& w, const std::vector<int>& lengths,
                             LengthSteps steps = LengthSteps::Direct) {
    int current = steps == LengthSteps::Direct ? lengths.at(0) : 20;
    w.put(static_cast<uint64_t>(current), 5);
    for (int target : lengths) {
        if (steps == LengthSteps::Wander && current < 20 && current > 1) {
            w.put(0b10, 2);
            w.put(0b11, 2);
        }
        while (current < target) {
            w.put(0b10, 2);
            ++current;
        }
        while (current > target) {
            w.put(0b11, 2);
            --current;
        }
        w.bit(0);
    }
}

// Canonical codes: by length, then by symbol value.
inline std::vector<uint32_t> canonicalCodes(const std::vector<int>& lengths) {
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (int length = 1; length <= 20; ++length) {
        for (size_t y = 0; y < lengths.size(); ++y) {
            if (lengths[y] == length) codes[y] = code++;
        }
        code <<= 1;
    }
    return codes;
}

// A complete prefix code for `alphabet` symbols with lengths k - 1 and k;
// `shift` rotates which symbols get the short codes, so tables differ.
inline std::vector<int> balancedLengths(int alphabet, int shift = 0) {
    int k = 1;
    while ((1 << k) < alphabet) ++k;
    int shortCount = (1 << k) - alphabet;
    std::vector<int> lengths(static_cast<size_t>(alphabet));
    for (int y = 0; y < alphabet; ++y) {
        int slot = (y + shift) % alphabet;
        lengths[static_cast<size_t>(y)] = slot < shortCount ? k - 1 : k;
    }
    return lengths;
}

// ---- The layers of a block's content --------------------------------------

// Undoes the input run-length stage as the reader does (counts up to 255).
inline Bytes runLengthDecode(const Bytes& block) {
    Bytes out;
    size_t i = 0;
    while (i < block.size()) {
        uint8_t b = block[i];
        size_t run = 1;
        while (run < 4 && i + run < block.size() && block[i + run] == b) ++run;
        out.insert(out.end(), run, b);
        i += run;
        if (run == 4 && i < block.size()) {
            out.insert(out.end(), block[i], b);
            ++i;
        }
    }
    return out;
}

// The input run-length stage: runs of 4..255 become 4 copies and a count.
inline Bytes runLengthEncode(const Bytes& data) {
    Bytes out;
    size_t i = 0;
    while (i < data.size()) {
        uint8_t b = data[i];
        size_t run = 1;
        while (run < 255 && i + run < data.size() && data[i + run] == b) ++run;
        if (run >= 4) {
            out.insert(out.end(), 4, b);
            out.push_back(static_cast<uint8_t>(run - 4));
        } else {
            out.insert(out.end(), run, b);
        }
        i += run;
    }
    return out;
}

inline uint32_t crcOf(const Bytes& data) {
    uint32_t crc = qvek2::kCrcStart;
    for (uint8_t b : data) crc = qvek2::crcUpdate(crc, b);
    return ~crc;
}

// Inverts bit 0 of the bytes a randomised block's reader will invert.
inline Bytes randomise(Bytes block) {
    int32_t countdown = 0;
    int32_t index = 0;
    for (uint8_t& b : block) b = static_cast<uint8_t>(qvek2::derandomise(b, countdown, index));
    return block;
}

struct BlockSymbols {
    std::array<bool, 256> inUse{};
    std::vector<int> symbols;  // RUN1 0, RUN2 1, positions k + 1, EOB last
    uint32_t primaryIndex = 0;
};

// Zero-run digits of a run of n >= 1 (bijective base 2, least significant first).
inline void appendRun(std::vector<int>& symbols, uint64_t n) {
    while (n > 0) {
        if (n & 1u) {
            symbols.push_back(0);
            n = (n - 1) / 2;
        } else {
            symbols.push_back(1);
            n = (n - 2) / 2;
        }
    }
}

// Move-to-front with zero runs over a last column, against `inUse`.
inline std::vector<int> moveToFrontSymbols(const Bytes& lastColumn,
                                           const std::array<bool, 256>& inUse) {
    std::vector<uint8_t> list;
    for (int v = 0; v < 256; ++v) {
        if (inUse[v]) list.push_back(static_cast<uint8_t>(v));
    }
    std::vector<int> symbols;
    uint64_t run = 0;
    for (uint8_t b : lastColumn) {
        auto it = std::find(list.begin(), list.end(), b);
        auto k = static_cast<int>(it - list.begin());
        if (k == 0) {
            ++run;
            continue;
        }
        appendRun(symbols, run);
        run = 0;
        list.erase(it);
        list.insert(list.begin(), b);
        symbols.push_back(k + 1);
    }
    appendRun(symbols, run);
    symbols.push_back(static_cast<int>(list.size()) + 1);
    return symbols;
}

// The forward walk over a last column that need not come from any block:
// from the primary position round its cycle, as often as it takes to give n
// bytes. Columns that are not a block's make links in several cycles.
inline Bytes walkOfColumn(const Bytes& last, uint32_t primary) {
    const size_t n = last.size();
    std::array<uint32_t, 257> next{};
    for (uint8_t b : last) ++next[b + 1u];
    for (int b = 0; b < 256; ++b) next[b + 1u] += next[b];
    std::vector<uint32_t> forward(n);  // inverse of the backward links
    Bytes first(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t target = next[last[i]]++;
        forward[target] = static_cast<uint32_t>(i);
        first[target] = last[i];
    }
    Bytes walked(n);
    for (size_t j = 0, x = primary; j < n; ++j, x = forward[x]) walked[j] = first[x];
    return walked;
}

// Sorts the rotations naively (fine for the few thousand bytes tests use).
inline BlockSymbols symbolsForBlock(const Bytes& block) {
    BlockSymbols out;
    const size_t n = block.size();
    for (uint8_t b : block) out.inUse[b] = true;
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0u);
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t x = block[(a + i) % n];
            uint8_t y = block[(b + i) % n];
            if (x != y) return x < y;
        }
        return false;
    });
    Bytes last(n);
    for (size_t r = 0; r < n; ++r) {
        last[r] = block[(rows[r] + n - 1) % n];
        if (rows[r] == 0) out.primaryIndex = static_cast<uint32_t>(r);
    }
    out.symbols = moveToFrontSymbols(last, out.inUse);
    return out;
}

// Everything a block's fields carry once its symbols are known. Empty
// vectors take defaults: balanced lengths (shifted per table), table
// g % tableCount for group g, one selector per group.
struct BlockFields {
    uint32_t blockCrc = 0;
    bool randomised = false;
    uint32_t primaryIndex = 0;
    std::array<bool, 256> inUse{};
    uint16_t extraRanges = 0;
    int tableCount = 2;
    std::vector<std::vector<int>> lengths;
    LengthSteps steps = LengthSteps::Direct;
    std::vector<int> groupTables;  // repeats when shorter than the groups
    int selectorCount = -1;        // -1: one per group
    std::vector<int> symbols;
};

inline int symbolsInUse(const std::array<bool, 256>& inUse) {
    return static_cast<int>(std::count(inUse.begin(), inUse.end(), true));
}

inline void writeBlock(BitWriter& w, BlockFields f) {
    const int alphabet = symbolsInUse(f.inUse) + 2;
    const int groups = static_cast<int>((f.symbols.size() + 49) / 50);
    if (f.lengths.empty()) {
        for (int t = 0; t < f.tableCount; ++t) f.lengths.push_back(balancedLengths(alphabet, t));
    }
    if (f.groupTables.empty()) {
        for (int g = 0; g < groups; ++g) f.groupTables.push_back(g % f.tableCount);
    }
    if (f.selectorCount < 0) f.selectorCount = groups;

    writeBlockMarker(w);
    w.section(Section::BlockCrc);
    w.put(f.blockCrc, 32);                        // blockCRC
    w.section(Section::Randomised);
    w.bit(f.randomised ? 1 : 0);                  // randomised
    w.section(Section::PrimaryIndex);
    w.put(f.primaryIndex, 24);                    // primaryIndex
    writeSymbolMap(w, f.inUse, f.extraRanges);    // range flags, byte flags
    w.section(Section::TableCount);
    w.put(static_cast<uint64_t>(f.tableCount), 3);      // table count
    w.section(Section::SelectorCount);
    w.put(static_cast<uint64_t>(f.selectorCount), 15);  // selector count
    w.section(Section::Selectors);
    std::vector<int> order;                       // selectors, move-to-front coded
    for (int t = 0; t < std::max(f.tableCount, 6); ++t) order.push_back(t);
    for (int g = 0; g < f.selectorCount; ++g) {
        int table = f.groupTables.at(static_cast<size_t>(g) % f.groupTables.size());
        auto it = std::find(order.begin(), order.end(), table);
        writeSelector(w, static_cast<int>(it - order.begin()));
        order.erase(it);
        order.insert(order.begin(), table);
    }
    w.section(Section::CodeLengths);
    for (const auto& table : f.lengths) writeCodeLengths(w, table, f.steps);  // code lengths
    std::vector<std::vector<uint32_t>> codes;
    for (const auto& table : f.lengths) codes.push_back(canonicalCodes(table));
    w.section(Section::Symbols);
    for (size_t k = 0; k < f.symbols.size(); ++k) {  // symbol data
        auto g = k / 50;
        auto table = static_cast<size_t>(f.groupTables.at(g % f.groupTables.size()));
        if (table >= f.lengths.size()) table = 0;  // a hostile selector: any table will do
        auto y = static_cast<size_t>(f.symbols[k]);
        w.put(codes.at(table).at(y), f.lengths[table].at(y));
    }
}

// How a whole block is to be written, starting from its content (the bytes
// after the input run-length stage).
struct BlockPlan {
    Bytes content;
    bool randomised = false;
    int tableCount = 2;
    LengthSteps steps = LengthSteps::Direct;
    std::vector<int> groupTables;
    uint16_t extraRanges = 0;
};

struct Stream {
    Bytes bytes;     // the compressed stream
    Bytes expected;  // what it decompresses to
};

// A stream of blocks with correct CRCs.
inline Stream buildStream(const std::vector<BlockPlan>& plans, int levelDigit = '9') {
    Stream out;
    BitWriter w;
    writeStreamHeader(w, levelDigit);
    uint32_t combined = 0;
    for (const auto& plan : plans) {
        Bytes walked = plan.randomised ? randomise(plan.content) : plan.content;
        BlockSymbols bs = symbolsForBlock(walked);
        Bytes data = runLengthDecode(plan.content);
        out.expected.insert(out.expected.end(), data.begin(), data.end());
        BlockFields f;
        f.blockCrc = crcOf(data);
        f.randomised = plan.randomised;
        f.primaryIndex = bs.primaryIndex;
        f.inUse = bs.inUse;
        f.extraRanges = plan.extraRanges;
        f.tableCount = plan.tableCount;
        f.steps = plan.steps;
        f.groupTables = plan.groupTables;
        f.symbols = bs.symbols;
        writeBlock(w, f);
        combined = qvek2::combineCrc(combined, f.blockCrc);
    }
    writeTrailer(w, combined);
    out.bytes = w.finish();
    return out;
}

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace streamwriter

#endif
