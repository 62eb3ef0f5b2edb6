// The main block sort: rotations are bucketed by their first two bytes, the
// buckets of one first byte at a time are sorted by a three-way radix
// quicksort on two-byte keys, and most other buckets are derived from sorted
// ones instead of being sorted at all.
//
// The order of equal rotations (periodic blocks) is whatever these exact
// insertions and partitions leave, and primaryIndex follows it. Every encoder
// of the format must produce the same bytes, so the pivot choice, the
// partition, the push order, the shell sort's increments and the budget
// checks are part of the output, not tuning knobs.
#include <cstdint>
#include <cstdio>

#include "compress/block_encoder.h"
#include "compress/three_way_partition.h"
#include "common/library_services.h"

namespace qvek2 {
namespace {

// Bucket starts are below 2^21 (blocks hold fewer than 900000 entries), which
// leaves bit 21 free to mark a bucket whose entries are already in order.
constexpr uint32_t kBucketSortedFlag = 1u << 21;
constexpr uint32_t kBucketStartMask = ~kBucketSortedFlag;

// Ranges at most this wide, or whose rotations agree on more than
// kQuicksortMaxDepth bytes, are cheaper to finish by shell sort.
constexpr int32_t kQuicksortMinWidth = 20;
constexpr int32_t kQuicksortMaxDepth = 14;

// Always continuing with the smallest part keeps the stack near log3 of the
// range; 100 pending ranges mean the partition logic is broken.
constexpr int32_t kQuicksortStackLimit = 100;
// One pop followed by three pushes can leave two above the limit.
constexpr int32_t kQuicksortStackRoom = kQuicksortStackLimit + 2;

// h = 3h + 1 from 1; the last entry exceeds every block length.
constexpr int32_t kShellIncrements[14] = {1,     4,     13,     40,     121,    364,     1093,
                                          3280,  9841,  29524,  88573,  265720, 797161,  2391484};

// The 34 keys repeated past the end of block and rankCache cover the deepest
// read of a comparison: start depth 16 plus 12 bytes plus one 8-position step
// of 2-byte keys ends at entry blockLength + 33.
static_assert(kSortOvershoot == 34);

struct MainSortContext {
    uint32_t* sortIndex;
    const uint16_t* block;
    const uint16_t* rankCache;
    uint32_t blockLength;
    int32_t workBudget;
};

inline uint32_t bucketStart(const uint32_t* bucketCounts, int32_t key) {
    return bucketCounts[key] & kBucketStartMask;
}

// Full comparison of two rotations whose start positions already include the
// depth both are known to agree on. The first 12 bytes and every 8-position
// step read past the end into the overshoot instead of testing for the wrap;
// the wrap is folded back once per step. Each step costs one unit of budget.
inline bool rotationGreater(uint32_t posA, uint32_t posB, const uint16_t* block,
                            const uint16_t* rankCache, uint32_t blockLength, int32_t& workBudget) {
    for (uint32_t k = 0; k < 12; k += 2) {
        const uint16_t a = block[posA + k];
        const uint16_t b = block[posB + k];
        if (a != b) return a > b;
    }
    uint32_t atA = posA + 12;
    uint32_t atB = posB + 12;
    int32_t remaining = static_cast<int32_t>(blockLength) + 8;
    do {
        for (uint32_t k = 0; k < 8; k += 2) {
            const uint16_t a = block[atA + k];
            const uint16_t b = block[atB + k];
            if (a != b) return a > b;
            const uint16_t rankA = rankCache[atA + k];
            const uint16_t rankB = rankCache[atB + k];
            if (rankA != rankB) return rankA > rankB;
        }
        atA += 8;
        atB += 8;
        if (atA >= blockLength) atA -= blockLength;
        if (atB >= blockLength) atB -= blockLength;
        remaining -= 8;
        --workBudget;
    } while (remaining >= 0);
    return false;
}

inline uint16_t medianOfThree(uint16_t x, uint16_t y, uint16_t z) {
    if (x > y) {
        const uint16_t t = x;
        x = y;
        y = t;
    }
    if (y > z) {
        y = z;
        if (x > y) y = x;
    }
    return y;
}

void shellSortRange(MainSortContext& c, int32_t lo, int32_t hi, int32_t depth) {
    const int32_t size = hi - lo + 1;
    if (size < 2) return;

    int32_t incrementIndex = 0;
    while (kShellIncrements[incrementIndex] < size) ++incrementIndex;
    --incrementIndex;

    uint32_t* const sortIndex = c.sortIndex;
    const uint16_t* const block = c.block;
    const uint16_t* const rankCache = c.rankCache;
    const uint32_t blockLength = c.blockLength;
    const uint32_t offset = static_cast<uint32_t>(depth);
    int32_t workBudget = c.workBudget;

    for (; incrementIndex >= 0; --incrementIndex) {
        const int32_t h = kShellIncrements[incrementIndex];
        const int32_t stop = lo + h - 1;
        int32_t i = lo + h;
        bool rangeDone = false;
        while (!rangeDone) {
            // The budget is looked at only after whole groups of three
            // insertions; a group cut short by the end of the range is not
            // followed by a check.
            for (int group = 0; group < 3; ++group) {
                if (i > hi) {
                    rangeDone = true;
                    break;
                }
                const uint32_t v = sortIndex[i];
                int32_t j = i;
                while (rotationGreater(sortIndex[j - h] + offset, v + offset, block, rankCache,
                                       blockLength, workBudget)) {
                    sortIndex[j] = sortIndex[j - h];
                    j -= h;
                    if (j <= stop) break;
                }
                sortIndex[j] = v;
                ++i;
            }
            if (!rangeDone && workBudget < 0) {
                c.workBudget = workBudget;
                return;
            }
        }
    }
    c.workBudget = workBudget;
}

struct KeyRange {
    int32_t lo;
    int32_t hi;
    int32_t depth;
};

void multiKeyQuicksort(MainSortContext& c, int32_t lo0, int32_t hi0, int32_t depth0) {
    uint32_t* const sortIndex = c.sortIndex;
    const uint16_t* const block = c.block;
    KeyRange stack[kQuicksortStackRoom];
    int32_t stackSize = 0;
    stack[stackSize++] = {lo0, hi0, depth0};

    while (stackSize > 0) {
        if (stackSize >= kQuicksortStackLimit) reportInternalError(1001);
        const KeyRange range = stack[--stackSize];
        const int32_t lo = range.lo;
        const int32_t hi = range.hi;
        const int32_t depth = range.depth;

        if (hi - lo < kQuicksortMinWidth || depth > kQuicksortMaxDepth) {
            shellSortRange(c, lo, hi, depth);
            if (c.workBudget < 0) return;
            continue;
        }

        const uint16_t* const keys = block + depth;
        const auto key = [&](int32_t x) { return keys[sortIndex[x]]; };
        const uint16_t pivot = medianOfThree(key(lo), key(hi), key((lo + hi) / 2));

        const PartitionResult parts = partitionThreeWays(sortIndex, lo, hi, pivot, key);
        if (parts.allEqual) {
            stack[stackSize++] = {lo, hi, depth + 2};
            continue;
        }
        const int32_t lowerEnd = parts.lowerEnd;
        const int32_t upperStart = parts.upperStart;

        KeyRange first{lo, lowerEnd, depth};
        KeyRange second{upperStart, hi, depth};
        KeyRange third{lowerEnd + 1, upperStart - 1, depth + 2};
        const auto width = [](const KeyRange& r) { return r.hi - r.lo; };
        const auto swapRanges = [](KeyRange& a, KeyRange& b) {
            const KeyRange t = a;
            a = b;
            b = t;
        };
        if (width(first) < width(second)) swapRanges(first, second);
        if (width(second) < width(third)) swapRanges(second, third);
        if (width(first) < width(second)) swapRanges(first, second);
        stack[stackSize++] = first;
        stack[stackSize++] = second;
        stack[stackSize++] = third;
    }
}

}  // namespace

void sortByBuckets(uint32_t* sortIndex, uint16_t* block, uint16_t* rankCache,
                   uint32_t* bucketCounts, int32_t blockLength, int32_t verbosity,
                   DiagnosticLog& log, int32_t& workBudget) {
    const int32_t n = blockLength;

    if (verbosity >= 4) log.print("        main sort initialise ...\n");
    for (int32_t x = 0; x < kBucketCountEntries; ++x) bucketCounts[x] = 0;

    // Each entry becomes its two-byte key in place; the byte stays in the
    // high 8 bits, where every later stage reads it.
    for (int32_t i = 0; i < n - 1; ++i) {
        block[i] = static_cast<uint16_t>((block[i] << 8) | (block[i + 1] & 0xFF));
        ++bucketCounts[block[i]];
        rankCache[i] = 0;
    }
    block[n - 1] = static_cast<uint16_t>((block[n - 1] << 8) | (block[0] >> 8));
    ++bucketCounts[block[n - 1]];
    rankCache[n - 1] = 0;

    for (int32_t k = 0; k < kSortOvershoot; ++k) {
        block[n + k] = block[k];
        rankCache[n + k] = 0;
    }

    if (verbosity >= 4) log.print("        bucket sorting ...\n");
    for (int32_t x = 1; x < kBucketCountEntries; ++x) bucketCounts[x] += bucketCounts[x - 1];
    for (int32_t i = 0; i < n; ++i) {
        const uint16_t key = block[i];
        sortIndex[--bucketCounts[key]] = static_cast<uint32_t>(i);
    }

    bool firstByteDone[256] = {};
    uint8_t bucketOrder[256];
    for (int y = 0; y < 256; ++y) bucketOrder[y] = static_cast<uint8_t>(y);

    const auto bigBucketSize = [bucketCounts](int y) {
        return bucketStart(bucketCounts, (y + 1) * 256) - bucketStart(bucketCounts, y * 256);
    };
    {
        int32_t h = 1;
        do h = 3 * h + 1;
        while (h <= 256);
        do {
            h /= 3;
            for (int32_t i = h; i < 256; ++i) {
                const uint8_t v = bucketOrder[i];
                const uint32_t vSize = bigBucketSize(v);
                int32_t j = i;
                while (bigBucketSize(bucketOrder[j - h]) > vSize) {
                    bucketOrder[j] = bucketOrder[j - h];
                    j -= h;
                    if (j <= h - 1) break;
                }
                bucketOrder[j] = v;
            }
        } while (h != 1);
    }

    MainSortContext context{sortIndex, block, rankCache, static_cast<uint32_t>(n), workBudget};
    int32_t quickSortedCount = 0;
    uint32_t fillPosition[256];

    for (int i = 0; i < 256; ++i) {
        const int lead = bucketOrder[i];

        // Small buckets lead:j still unsorted; the earlier big buckets have
        // already derived every lead:y with y done.
        for (int j = 0; j < 256; ++j) {
            if (j == lead) continue;
            const int32_t x = lead * 256 + j;
            if ((bucketCounts[x] & kBucketSortedFlag) == 0) {
                const int32_t lo = static_cast<int32_t>(bucketStart(bucketCounts, x));
                const int32_t hi = static_cast<int32_t>(bucketStart(bucketCounts, x + 1)) - 1;
                if (hi > lo) {
                    if (verbosity >= 4) {
                        log.print("        qsort [0x%x, 0x%x]   done %d   this %d\n", lead,
                                     j, quickSortedCount, hi - lo + 1);
                    }
                    multiKeyQuicksort(context, lo, hi, 2);
                    quickSortedCount += hi - lo + 1;
                    if (context.workBudget < 0) {
                        workBudget = context.workBudget;
                        return;
                    }
                }
            }
            bucketCounts[x] |= kBucketSortedFlag;
        }

        // lead:lead follows from the rest of big bucket lead: walking the
        // sorted part below it forward and the part above it backward, a
        // rotation one position earlier that also starts with lead lands in
        // its final place at either end of lead:lead, and is itself walked.
        const int32_t bigStart = static_cast<int32_t>(bucketStart(bucketCounts, lead * 256));
        const int32_t bigEnd = static_cast<int32_t>(bucketStart(bucketCounts, (lead + 1) * 256)) - 1;
        {
            int32_t nextFront = static_cast<int32_t>(bucketStart(bucketCounts, lead * 256 + lead));
            int32_t nextBack =
                static_cast<int32_t>(bucketStart(bucketCounts, lead * 256 + lead + 1)) - 1;
            for (int32_t j = bigStart; j < nextFront; ++j) {
                int32_t k = static_cast<int32_t>(sortIndex[j]) - 1;
                if (k < 0) k += n;
                if ((block[k] >> 8) == lead) sortIndex[nextFront++] = static_cast<uint32_t>(k);
            }
            for (int32_t j = bigEnd; j > nextBack; --j) {
                int32_t k = static_cast<int32_t>(sortIndex[j]) - 1;
                if (k < 0) k += n;
                if ((block[k] >> 8) == lead) sortIndex[nextBack--] = static_cast<uint32_t>(k);
            }
        }
        bucketCounts[lead * 256 + lead] |= kBucketSortedFlag;
        firstByteDone[lead] = true;

        // Ranks let later comparisons stop at the first position inside a
        // finished big bucket. Nothing is compared after the last one.
        if (i < 255) {
            const int32_t bigSize = bigEnd - bigStart + 1;
            int shift = 0;
            while ((bigSize >> shift) > 65534) ++shift;
            for (int32_t j = 0; j < bigSize; ++j) {
                const uint32_t a = sortIndex[bigStart + j];
                const uint16_t rank = static_cast<uint16_t>(j >> shift);
                rankCache[a] = rank;
                if (a < static_cast<uint32_t>(kSortOvershoot)) rankCache[a + static_cast<uint32_t>(n)] = rank;
            }
            if (((bigSize - 1) >> shift) > 65535) reportInternalError(1002);
        }

        // Every y:lead of an unfinished big bucket y is now known: scanning
        // big bucket lead in order, the rotations one position earlier that
        // start with y appear in sorted order.
        for (int y = 0; y < 256; ++y) fillPosition[y] = bucketStart(bucketCounts, y * 256 + lead);
        for (int32_t j = bigStart; j <= bigEnd; ++j) {
            int32_t k = static_cast<int32_t>(sortIndex[j]) - 1;
            if (k < 0) k += n;
            const int y = block[k] >> 8;
            if (!firstByteDone[y]) sortIndex[fillPosition[y]++] = static_cast<uint32_t>(k);
        }
        for (int y = 0; y < 256; ++y) bucketCounts[y * 256 + lead] |= kBucketSortedFlag;
    }

    workBudget = context.workBudget;
    if (verbosity >= 4) {
        log.print("        %d pointers, %d sorted, %d scanned\n", n, quickSortedCount,
                     n - quickSortedCount);
    }
}

}  // namespace qvek2
