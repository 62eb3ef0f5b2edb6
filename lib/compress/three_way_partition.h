// The three-way partition shared by the main sort's radix quicksort and the
// fallback sort's class quicksort. Both must leave the entries in exactly the
// same order (the order of equal rotations, and with it primaryIndex, depends
// on it), so there is one copy of the swaps.
//
// Equal keys are first gathered at both ends of the range, then swapped into
// the middle, giving three parts: below, equal to and above the pivot.
#ifndef QVEK2_COMPRESS_THREE_WAY_PARTITION_H
#define QVEK2_COMPRESS_THREE_WAY_PARTITION_H

#include <algorithm>
#include <cstdint>

namespace qvek2 {

inline void swapEntries(uint32_t* sortIndex, int32_t a, int32_t b) {
    const uint32_t t = sortIndex[a];
    sortIndex[a] = sortIndex[b];
    sortIndex[b] = t;
}

// Swaps count entries from a upward with count entries from b upward, pairwise.
inline void swapRuns(uint32_t* sortIndex, int32_t a, int32_t b, int32_t count) {
    for (int32_t t = 0; t < count; ++t) swapEntries(sortIndex, a + t, b + t);
}

struct PartitionResult {
    bool allEqual;     // every key equalled the pivot; nothing was moved
    int32_t lowerEnd;  // last index of the part below the pivot
    int32_t upperStart;  // first index of the part above it
};

// key(x) gives the key of sortIndex[x]; Key is an unsigned integer type.
template <class Key, class KeyOf>
inline PartitionResult partitionThreeWays(uint32_t* sortIndex, int32_t lo, int32_t hi, Key pivot,
                                          KeyOf key) {
    int32_t scanLow = lo;
    int32_t eqLow = lo;
    int32_t scanHigh = hi;
    int32_t eqHigh = hi;
    for (;;) {
        while (scanLow <= scanHigh) {
            const Key k = key(scanLow);
            if (k == pivot) {
                swapEntries(sortIndex, scanLow, eqLow);
                ++eqLow;
                ++scanLow;
                continue;
            }
            if (k > pivot) break;
            ++scanLow;
        }
        while (scanLow <= scanHigh) {
            const Key k = key(scanHigh);
            if (k == pivot) {
                swapEntries(sortIndex, scanHigh, eqHigh);
                --eqHigh;
                --scanHigh;
                continue;
            }
            if (k < pivot) break;
            --scanHigh;
        }
        if (scanLow > scanHigh) break;
        swapEntries(sortIndex, scanLow, scanHigh);
        ++scanLow;
        --scanHigh;
    }

    if (eqHigh < eqLow) return {true, 0, 0};

    int32_t count = std::min(eqLow - lo, scanLow - eqLow);
    swapRuns(sortIndex, lo, scanLow - count, count);
    count = std::min(hi - eqHigh, eqHigh - scanHigh);
    swapRuns(sortIndex, scanLow, hi - count + 1, count);

    return {false, lo + scanLow - eqLow - 1, hi - (eqHigh - scanHigh) + 1};
}

}  // namespace qvek2

#endif
