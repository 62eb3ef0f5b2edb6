// Valid compressed streams written from a tape of decisions, for the
// structure-aware fuzz target: any number of blocks at any level, last
// columns of any alphabet and run structure (up to the level's full block
// size, since a block is written from its last column and the inverse walk
// takes linear time, with no rotation sort), randomised blocks, two to six
// tables with balanced or Huffman code lengths spelt directly or wandering,
// any selector pattern, spare range flags. The writer records where each
// field lies, so that field_damage.h can then damage chosen fields.
#ifndef QVEK2_FUZZ_STREAM_GENERATOR_H
#define QVEK2_FUZZ_STREAM_GENERATOR_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "stream_writer.h"

namespace qvek2fuzz {

using streamwriter::Bytes;

// The decisions: the fuzz data's bytes while they last, then a xorshift
// generator seeded by the mutator's seed, so that the same data and seed
// always write the same stream.
class Tape {
public:
    Tape(const uint8_t* data, size_t size, uint32_t seed)
        : data_(data), size_(size), state_(seed * 2654435761u + 0x9E3779B9u) {
        if (state_ == 0) state_ = 1;
    }
    uint8_t byte() {
        if (at_ < size_) return data_[at_++];
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<uint8_t>(state_ >> 24);
    }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
        return value;
    }
    // 0 .. n-1 (0 when n is 0).
    uint32_t below(uint32_t n) { return n == 0 ? 0 : word() % n; }
    // True one time in n.
    bool oneIn(uint32_t n) { return below(n) == 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    uint32_t state_;
};

// What the decoder's inverse walk delivers for a last column and a primary
// index: T maps each sorted position to the row its byte came from; the
// walk starts at T[primary] and delivers L[pos] at each step. Any column and
// any index below its length give some block, so every column is valid.
inline Bytes walkLastColumn(const Bytes& last, uint32_t primary) {
    const size_t n = last.size();
    std::array<uint32_t, 256> next{};
    for (uint8_t b : last) ++next[b];
    uint32_t sum = 0;
    for (uint32_t& count : next) {
        const uint32_t c = count;
        count = sum;
        sum += c;
    }
    std::vector<uint32_t> from(n);
    for (size_t i = 0; i < n; ++i) from[next[last[i]]++] = static_cast<uint32_t>(i);
    Bytes walked(n);
    uint32_t position = n == 0 ? 0 : from[primary];
    for (size_t k = 0; k < n; ++k) {
        walked[k] = last[position];
        position = from[position];
    }
    return walked;
}

// True if the block's last four bytes are a run of four that has no count
// byte after it: the reader takes that for a walk that ran out inside a run,
// a damaged block whatever its CRC says.
inline bool endsInsideARun(const Bytes& content) {
    size_t i = 0;
    while (i < content.size()) {
        const uint8_t b = content[i];
        size_t run = 1;
        while (run < 4 && i + run < content.size() && content[i + run] == b) ++run;
        i += run;
        if (run == 4) {
            if (i == content.size()) return true;
            ++i;  // the count
        }
    }
    return false;
}

// A last column of n bytes: runs of bytes from a small or a full alphabet,
// mostly short runs or, for the large blocks, long ones.
inline Bytes makeLastColumn(Tape& t, size_t n, bool longRuns) {
    std::vector<uint8_t> alphabet(1 + t.below(t.oneIn(4) ? 256 : 6));
    for (uint8_t& value : alphabet) value = t.byte();
    Bytes last;
    last.reserve(n);
    const uint32_t longest = longRuns ? static_cast<uint32_t>(n / 4 + 1) : (t.oneIn(4) ? 300 : 4);
    while (last.size() < n) {
        const uint8_t value = alphabet[t.below(static_cast<uint32_t>(alphabet.size()))];
        const size_t run = std::min<size_t>(1 + t.below(longest), n - last.size());
        last.insert(last.end(), run, value);
    }
    return last;
}

// Huffman code lengths for random weights of 1..64: with at most 258
// symbols the weights sum to under the 22nd Fibonacci number, which bounds
// the depth at 20, the longest length the format allows.
inline std::vector<int> huffmanLengths(Tape& t, int alphabet) {
    using Node = std::pair<uint32_t, int>;  // weight, node
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
    std::vector<int> parent(static_cast<size_t>(2 * alphabet), -1);
    for (int y = 0; y < alphabet; ++y) queue.push({1 + t.below(64), y});
    int nextNode = alphabet;
    while (queue.size() > 1) {
        const Node a = queue.top();
        queue.pop();
        const Node b = queue.top();
        queue.pop();
        parent[static_cast<size_t>(a.second)] = nextNode;
        parent[static_cast<size_t>(b.second)] = nextNode;
        queue.push({a.first + b.first, nextNode++});
    }
    std::vector<int> lengths(static_cast<size_t>(alphabet));
    for (int y = 0; y < alphabet; ++y) {
        int depth = 0;
        for (int node = y; parent[static_cast<size_t>(node)] >= 0; node = parent[static_cast<size_t>(node)]) ++depth;
        lengths[static_cast<size_t>(y)] = depth;
    }
    return lengths;
}

struct GeneratedStream {
    Bytes bytes;
    std::vector<streamwriter::Field> fields;
    Bytes expected;  // what the stream decompresses to
};

// One attempt at a stream whose blocks have at most maxEntries entries and
// which decompresses to at most about maxOutput bytes.
inline GeneratedStream writeGeneratedStream(Tape& t, uint32_t maxEntries, size_t maxOutput) {
    using namespace streamwriter;
    GeneratedStream out;
    BitWriter w;
    const int level = t.oneIn(4) ? 1 + static_cast<int>(t.below(9)) : 1;
    writeStreamHeader(w, '0' + level);
    const uint32_t blocks = t.oneIn(16) ? 0 : 1 + t.below(4);
    const uint32_t levelEntries = 100000u * static_cast<uint32_t>(level);
    uint32_t combined = 0;
    for (uint32_t block = 0; block < blocks; ++block) {
        // Mostly small blocks; one in eight of the level's full size, with
        // long runs so that it still codes to a few bytes.
        const bool large = t.oneIn(8);
        const uint32_t cap = std::min(large ? levelEntries : std::min(levelEntries, 4000u), maxEntries);
        uint32_t n = 1 + t.below(t.oneIn(4) ? std::min(cap, 64u) : cap);
        BlockFields f;
        f.randomised = t.oneIn(8);
        Bytes last;
        Bytes data;
        for (;; n = n / 4 + 1) {
            last = makeLastColumn(t, n, large);
            // Other primary indexes walk other rotations of the block's
            // cycles, and another column another block: one ends properly.
            Bytes content;
            for (int attempt = 0;; ++attempt) {
                if (attempt % 4 == 3) last.back() = static_cast<uint8_t>(last.back() + 1);
                if (attempt == 64) last.assign(1, last.back());
                f.primaryIndex = t.below(static_cast<uint32_t>(last.size()));
                const Bytes walked = walkLastColumn(last, f.primaryIndex);
                content = f.randomised ? randomise(walked) : walked;
                if (!endsInsideARun(content)) break;
            }
            data = runLengthDecode(content);
            // The whole stream's output stays within what the target
            // decodes, so that every block's CRC is checked.
            if (out.expected.size() + data.size() <= maxOutput || n == 1) break;
        }
        out.expected.insert(out.expected.end(), data.begin(), data.end());
        for (uint8_t b : last) f.inUse[b] = true;
        f.blockCrc = crcOf(data);
        f.symbols = moveToFrontSymbols(last, f.inUse);
        f.extraRanges = t.oneIn(8) ? static_cast<uint16_t>(t.word()) : 0;
        f.tableCount = 2 + static_cast<int>(t.below(5));
        f.steps = t.oneIn(4) ? LengthSteps::Wander : LengthSteps::Direct;
        const int alphabet = symbolsInUse(f.inUse) + 2;
        for (int table = 0; table < f.tableCount; ++table) {
            f.lengths.push_back(t.oneIn(2) ? huffmanLengths(t, alphabet)
                                           : balancedLengths(alphabet, static_cast<int>(t.below(8))));
        }
        const size_t groups = (f.symbols.size() + 49) / 50;
        if (t.oneIn(2)) {
            const size_t pattern = 1 + t.below(static_cast<uint32_t>(std::min<size_t>(groups, 64)));
            for (size_t g = 0; g < pattern; ++g)
                f.groupTables.push_back(static_cast<int>(t.below(static_cast<uint32_t>(f.tableCount))));
        }
        writeBlock(w, f);
        combined = qvek2::combineCrc(combined, f.blockCrc);
    }
    writeTrailer(w, combined);
    out.bytes = w.finish();
    out.fields = w.fields();
    return out;
}

// A valid stream of at most `budget` bytes that decompresses to at most
// about maxOutput bytes (smaller blocks are tried until one fits; a last
// resort is the stream of no blocks).
inline GeneratedStream generateStream(Tape& t, size_t budget, size_t maxOutput) {
    uint32_t maxEntries = 900000;
    for (int attempt = 0; attempt < 4; ++attempt, maxEntries /= 8) {
        GeneratedStream stream = writeGeneratedStream(t, std::max<uint32_t>(maxEntries, 1), maxOutput);
        if (stream.bytes.size() <= budget) return stream;
    }
    streamwriter::BitWriter w;
    streamwriter::writeStreamHeader(w, '1');
    streamwriter::writeTrailer(w, 0);
    return {w.finish(), w.fields(), {}};
}

}  // namespace qvek2fuzz

#endif
