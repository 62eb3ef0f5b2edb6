// The fallback sort: prefix doubling over rank classes. After the pass with
// prefix length H the rotations are sorted on their first 2H bytes, so at
// most about log2(blockLength) + 1 passes run whatever the contents; this is
// what rescues the blocks on which the main sort runs out of budget.
//
// It needs no memory of its own: the rank classes overwrite the block (whose
// bytes are kept as 256 counts and rebuilt from the sorted order), and the
// group boundaries live as bits in the bucket-count table.
#include <cstdint>
#include <cstdio>

#include "compress/block_encoder.h"
#include "compress/three_way_partition.h"
#include "common/library_services.h"

namespace qvek2 {
namespace {

// Each pop is followed by at most two pushes, so the stack never exceeds the
// limit by more than one; 100 pending ranges mean the partition is broken.
constexpr int32_t kClassStackLimit = 100;
constexpr int32_t kClassStackRoom = kClassStackLimit + 2;
constexpr int32_t kInsertionSortMaxWidth = 10;

// A sentinel of alternating bits after the last position stops both boundary
// searches by bit n + 1, and no word holding any of it is all ones or all
// zeros, so the word-at-a-time skipping stops there too.
constexpr int32_t kSentinelBits = 64;

inline bool bitIsSet(const uint32_t* bits, int32_t i) {
    return (bits[i >> 5] >> (i & 31)) & 1u;
}
inline void setBit(uint32_t* bits, int32_t i) { bits[i >> 5] |= 1u << (i & 31); }
inline void clearBit(uint32_t* bits, int32_t i) { bits[i >> 5] &= ~(1u << (i & 31)); }
inline bool atWordBoundary(int32_t i) { return (i & 31) == 0; }

struct ClassSortContext {
    uint32_t* sortIndex;
    const uint32_t* classOf;
};

void insertionSortRange(ClassSortContext& c, int32_t lo, int32_t hi) {
    uint32_t* const sortIndex = c.sortIndex;
    const uint32_t* const classOf = c.classOf;
    if (lo == hi) return;

    if (hi - lo > 3) {
        for (int32_t i = hi - 4; i >= lo; --i) {
            const uint32_t t = sortIndex[i];
            const uint32_t key = classOf[t];
            int32_t j = i + 4;
            for (; j <= hi && key > classOf[sortIndex[j]]; j += 4) sortIndex[j - 4] = sortIndex[j];
            sortIndex[j - 4] = t;
        }
    }
    for (int32_t i = hi - 1; i >= lo; --i) {
        const uint32_t t = sortIndex[i];
        const uint32_t key = classOf[t];
        int32_t j = i + 1;
        for (; j <= hi && key > classOf[sortIndex[j]]; ++j) sortIndex[j - 1] = sortIndex[j];
        sortIndex[j - 1] = t;
    }
}

void sortClassRange(ClassSortContext& c, int32_t lo0, int32_t hi0) {
    uint32_t* const sortIndex = c.sortIndex;
    const uint32_t* const classOf = c.classOf;
    const auto key = [&](int32_t x) { return classOf[sortIndex[x]]; };

    int32_t stackLo[kClassStackRoom];
    int32_t stackHi[kClassStackRoom];
    int32_t stackSize = 0;
    // A fixed pseudo-random sequence per call: the pivot choice, and with it
    // the order of equal rotations, must not depend on earlier blocks.
    int32_t pivotRandom = 0;
    stackLo[stackSize] = lo0;
    stackHi[stackSize] = hi0;
    ++stackSize;

    while (stackSize > 0) {
        if (stackSize >= kClassStackLimit) reportInternalError(1004);
        --stackSize;
        const int32_t lo = stackLo[stackSize];
        const int32_t hi = stackHi[stackSize];

        if (hi - lo < kInsertionSortMaxWidth) {
            insertionSortRange(c, lo, hi);
            continue;
        }

        pivotRandom = (pivotRandom * 7621 + 1) % 32768;
        uint32_t pivot;
        switch (pivotRandom % 3) {
            case 0: pivot = key(lo); break;
            case 1: pivot = key((lo + hi) / 2); break;
            default: pivot = key(hi); break;
        }

        const PartitionResult parts = partitionThreeWays(sortIndex, lo, hi, pivot, key);
        if (parts.allEqual) continue;
        const int32_t lowerEnd = parts.lowerEnd;
        const int32_t upperStart = parts.upperStart;

        // Larger part first, so the smaller one is taken next.
        if (lowerEnd - lo > hi - upperStart) {
            stackLo[stackSize] = lo;
            stackHi[stackSize] = lowerEnd;
            ++stackSize;
            stackLo[stackSize] = upperStart;
            stackHi[stackSize] = hi;
            ++stackSize;
        } else {
            stackLo[stackSize] = upperStart;
            stackHi[stackSize] = hi;
            ++stackSize;
            stackLo[stackSize] = lo;
            stackHi[stackSize] = lowerEnd;
            ++stackSize;
        }
    }
}

}  // namespace

void prefixDoublingSort(uint32_t* sortIndex, uint32_t* workArray2, uint32_t* bucketCounts,
                        int32_t n, int32_t verbosity, DiagnosticLog& log) {
    uint16_t* const block = reinterpret_cast<uint16_t*>(workArray2);
    uint32_t* const classOf = workArray2;
    uint32_t* const boundaryBits = bucketCounts;
    // The bucket-count table holds 65537 words, far more than the
    // n + kSentinelBits bits any block needs.
    static_assert(kBucketCountEntries * 32 > kBlockUnit * kMaxLevel + kSentinelBits);

    if (verbosity >= 4) log.print("        bucket sorting ...\n");

    int32_t groupStart[257] = {};
    int32_t firstByteCounts[256];
    for (int32_t i = 0; i < n; ++i) ++groupStart[block[i] >> 8];
    for (int x = 0; x < 256; ++x) firstByteCounts[x] = groupStart[x];
    for (int x = 1; x < 257; ++x) groupStart[x] += groupStart[x - 1];
    for (int32_t i = 0; i < n; ++i) {
        const int byte = block[i] >> 8;
        sortIndex[--groupStart[byte]] = static_cast<uint32_t>(i);
    }

    for (int32_t w = 0; w <= n / 32 + 1; ++w) boundaryBits[w] = 0;
    for (int x = 0; x < 256; ++x) setBit(boundaryBits, groupStart[x]);
    for (int32_t k = 0; k < kSentinelBits / 2; ++k) {
        setBit(boundaryBits, n + 2 * k);
        clearBit(boundaryBits, n + 2 * k + 1);
    }

    ClassSortContext context{sortIndex, classOf};
    int32_t prefixLength = 1;
    for (;;) {
        if (verbosity >= 4) log.print("        depth %6d has ", prefixLength);

        // classOf[k] names the group of rotation k + prefixLength, so sorting
        // a group by classOf orders it on twice as many bytes.
        int32_t j = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (bitIsSet(boundaryBits, i)) j = i;
            int32_t k = static_cast<int32_t>(sortIndex[i]) - prefixLength;
            if (k < 0) k += n;
            classOf[k] = static_cast<uint32_t>(j);
        }

        int32_t unresolvedCount = 0;
        int32_t groupLast = -1;
        for (;;) {
            int32_t k = groupLast + 1;
            while (bitIsSet(boundaryBits, k) && !atWordBoundary(k)) ++k;
            if (bitIsSet(boundaryBits, k)) {
                while (boundaryBits[k >> 5] == 0xFFFFFFFFu) k += 32;
                while (bitIsSet(boundaryBits, k)) ++k;
            }
            const int32_t groupFirst = k - 1;
            if (groupFirst >= n) break;

            while (!bitIsSet(boundaryBits, k) && !atWordBoundary(k)) ++k;
            if (!bitIsSet(boundaryBits, k)) {
                while (boundaryBits[k >> 5] == 0u) k += 32;
                while (!bitIsSet(boundaryBits, k)) ++k;
            }
            groupLast = k - 1;
            if (groupLast >= n) break;

            if (groupLast > groupFirst) {
                unresolvedCount += groupLast - groupFirst + 1;
                sortClassRange(context, groupFirst, groupLast);
                int64_t previousClass = -1;
                for (int32_t i = groupFirst; i <= groupLast; ++i) {
                    const uint32_t cls = classOf[sortIndex[i]];
                    if (previousClass != cls) {
                        setBit(boundaryBits, i);
                        previousClass = cls;
                    }
                }
            }
        }

        if (verbosity >= 4) log.print("%6d unresolved strings\n", unresolvedCount);
        prefixLength *= 2;
        if (prefixLength > n || unresolvedCount == 0) break;
    }

    if (verbosity >= 4) log.print("        reconstructing block ...\n");
    // The i-th smallest rotation starts with the i-th smallest byte.
    int32_t byte = 0;
    for (int32_t i = 0; i < n; ++i) {
        while (byte < 256 && firstByteCounts[byte] == 0) ++byte;
        if (byte >= 256) break;
        --firstByteCounts[byte];
        block[sortIndex[i]] = static_cast<uint16_t>(byte << 8);
    }
    if (n > 0 && byte >= 256) reportInternalError(1005);
}

}  // namespace qvek2
