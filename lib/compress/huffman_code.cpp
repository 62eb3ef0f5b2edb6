// Length-limited Huffman code lengths and canonical code values.
//
// Node weights are (frequency << 8) | depth, the depth being that of the
// node's subtree. Comparing whole weights therefore breaks frequency ties in
// favour of the shallower subtree at no cost, which keeps codes short. The
// frequencies are below 2^20 (at most one block's symbol count), so sums of
// shifted frequencies stay far below 2^31.
//
// Layout of the local tables, indexed by node number: 0 is the sentinel
// (weight 0, parent -2), 1..alphabetSize the leaves (node i is symbol i - 1),
// then one node per merge. The heap holds node numbers from index 1, the
// children of entry z at 2z and 2z + 1; entry 0 is the sentinel, whose weight
// 0 is below every real weight, so moving up needs no bounds test.
#include <algorithm>
#include <cstdint>

#include "compress/block_encoder.h"
#include "common/library_services.h"

namespace qvek2 {

namespace {

// The alphabet holds at most 258 symbols; the checks below guard the table
// sizes should a caller ever pass more.
constexpr int32_t kHeapLimit = kMaxAlphabetSize + 2;  // 260: error 2001 at or above
constexpr int32_t kNodeLimit = 2 * kMaxAlphabetSize;  // 516: error 2002 at or above
// One more leaf than the heap check admits still fits every table, so both
// checks can be made after the fact, as the algorithm states them.
constexpr int32_t kMaxLeaves = kHeapLimit - 1;
constexpr int32_t kNodeRoom = 2 * kMaxLeaves;

struct Tree {
    int32_t heap[kHeapLimit];
    int32_t weight[kNodeRoom];
    int32_t parent[kNodeRoom];
    int32_t heapSize;

    void moveUp(int32_t z) {
        const int32_t node = heap[z];
        while (weight[node] < weight[heap[z >> 1]]) {
            heap[z] = heap[z >> 1];
            z >>= 1;
        }
        heap[z] = node;
    }

    void moveDown(int32_t z) {
        const int32_t node = heap[z];
        for (;;) {
            int32_t child = z << 1;
            if (child > heapSize) break;
            if (child < heapSize && weight[heap[child + 1]] < weight[heap[child]]) child++;
            if (weight[node] < weight[heap[child]]) break;
            heap[z] = heap[child];
            z = child;
        }
        heap[z] = node;
    }

    int32_t takeTop() {
        const int32_t top = heap[1];
        heap[1] = heap[heapSize];
        heapSize--;
        moveDown(1);
        return top;
    }

    void insert(int32_t node) {
        heapSize++;
        heap[heapSize] = node;
        moveUp(heapSize);
    }
};

constexpr int32_t mergedWeight(int32_t a, int32_t b) {
    const int32_t frequencies = (a & ~0xFF) + (b & ~0xFF);
    const int32_t depth = 1 + std::max(a & 0xFF, b & 0xFF);
    return frequencies | depth;
}

}  // namespace

void buildCodeLengths(uint8_t* lengths, const int32_t* frequencies, int32_t alphabetSize,
                      int32_t maxLength) {
    // Caught before the leaves go in, since they would not fit; nothing has
    // been written yet, so the outcome is the same as checking afterwards.
    if (alphabetSize > kMaxLeaves) reportInternalError(2001);

    Tree t;
    for (int32_t i = 0; i < alphabetSize; ++i) {
        t.weight[i + 1] = (frequencies[i] == 0 ? 1 : frequencies[i]) << 8;
    }

    for (;;) {
        int32_t nodeCount = alphabetSize;
        t.heapSize = 0;
        t.heap[0] = 0;
        t.weight[0] = 0;
        t.parent[0] = -2;
        for (int32_t i = 1; i <= alphabetSize; ++i) {
            t.parent[i] = -1;
            t.insert(i);
        }
        if (t.heapSize >= kHeapLimit) reportInternalError(2001);

        while (t.heapSize > 1) {
            const int32_t first = t.takeTop();
            const int32_t second = t.takeTop();
            nodeCount++;
            t.parent[first] = nodeCount;
            t.parent[second] = nodeCount;
            t.weight[nodeCount] = mergedWeight(t.weight[first], t.weight[second]);
            t.parent[nodeCount] = -1;
            t.insert(nodeCount);
        }
        if (nodeCount >= kNodeLimit) reportInternalError(2002);

        bool tooLong = false;
        for (int32_t i = 1; i <= alphabetSize; ++i) {
            int32_t depth = 0;
            for (int32_t k = i; t.parent[k] >= 0; k = t.parent[k]) depth++;
            lengths[i - 1] = static_cast<uint8_t>(depth);
            if (depth > maxLength) tooLong = true;
        }
        if (!tooLong) return;

        // Flattening f -> f/2 + 1 pulls the frequencies together, which
        // shortens the deepest path; repeat until the limit holds.
        for (int32_t i = 1; i <= alphabetSize; ++i) {
            const int32_t f = t.weight[i] >> 8;
            t.weight[i] = (1 + f / 2) << 8;
        }
    }
}

void assignCanonicalCodes(int32_t* codes, const uint8_t* lengths, int32_t minLength,
                          int32_t maxLength, int32_t alphabetSize) {
    int32_t code = 0;
    for (int32_t length = minLength; length <= maxLength; ++length) {
        for (int32_t i = 0; i < alphabetSize; ++i) {
            if (lengths[i] == length) codes[i] = code++;
        }
        code <<= 1;
    }
}

}  // namespace qvek2
