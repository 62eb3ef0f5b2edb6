// Chooses the sort for a block and finds the row of the unrotated block.
//
// The main sort is fast on ordinary data but its full comparisons grow with
// the length of repeats; the prefix-doubling fallback costs about the same on
// any contents. Small blocks go straight to the fallback; larger ones try the
// main sort under a budget proportional to the block length and start again
// with the fallback once it is spent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "compress/block_encoder.h"
#include "common/library_services.h"

namespace qvek2 {
namespace {

// Below this length bucketing on two bytes does not pay for its 65536-entry
// table, and the main sort's overshoot assumes at least 34 entries.
constexpr int32_t kMainSortMinLength = 10000;
static_assert(kMainSortMinLength > kSortOvershoot);

// Hands the whole pages inside bytes [begin, begin + length) back to the
// system, their contents spent (the next touch finds zeros, or whatever
// backs the caller's memory). Pages shared with anything else, at either
// end, stay. A refusal (locked or huge pages) only leaves them resident.
void releasePages(void* begin, size_t length) {
#if defined(__linux__)
    static const uintptr_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<uintptr_t>(size) : uintptr_t{4096};
    }();
    const auto first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(begin) + length) & ~(page - 1);
    if (end > first) {
        (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    }
#else
    (void)begin;
    (void)length;
#endif
}

}  // namespace

void sortRotations(BlockEncoder& s) {
    const int32_t n = s.blockLength;

    // The verbose diagnostics describe the two sorts below, so verbose runs
    // keep to them; so do blocks with equal rotations, whose order among
    // those rotations is the one thing the sorts could disagree on.
    s.lastColumn = nullptr;
    if (s.verbosity < 2) {
        if (s.entryBytes != nullptr) {
            // A worker's block is sorted where its bytes lie, with the
            // scratch below them, the suffix array and the last column in
            // workArray1: of workArray2 it touches only what it needs, and
            // the pages a block never needs stay out of memory.
            const auto below = static_cast<size_t>(
                s.entryBytes - reinterpret_cast<uint8_t*>(s.workArray2));
            // A byte below the entries is left for their copy of the first.
            const auto scratchWords = static_cast<int32_t>((below - 1) / 4);
            if (sortDistinctRotationBytes(s.sortIndex, s.entryBytes, n, s.workArray2,
                                          scratchWords, &s.lastColumn, &s.primaryIndex)) {
                // A pooled array would otherwise keep resident the most
                // scratch any of its blocks took (0.5n to 1.8n bytes on
                // mixed data) while it waits with its coded bytes or for a
                // block: given back, only the blocks being sorted hold
                // scratch, each as much as it takes. The pages come back as
                // a block's sort touches them: some 230 faults a level-9
                // block on mixed data, 150 on text.
                releasePages(s.workArray2, 4 * static_cast<size_t>(scratchWords));
                return;
            }
        } else {
            const int32_t workWords = kBlockUnit * s.blockLevel + kSortOvershoot;
            if (sortDistinctRotations(s.sortIndex, s.workArray2, workWords, n, &s.lastColumn,
                                      &s.primaryIndex)) {
                return;
            }
        }
    }
    // The other sorts take the 16-bit entries at the start of workArray2,
    // where the sort index cannot overlap them.
    if (s.block != reinterpret_cast<uint16_t*>(s.workArray2)) {
        std::memcpy(s.workArray2, s.block, 2 * static_cast<size_t>(n));
        s.block = reinterpret_cast<uint16_t*>(s.workArray2);
    }
    uint16_t* const block = s.block;
    if (n < kMainSortMinLength) {
        for (int32_t i = 0; i < n; ++i) block[i] = static_cast<uint16_t>(block[i] << 8);
        prefixDoublingSort(s.sortIndex, s.workArray2, s.bucketCounts, n, s.verbosity, s.log);
    } else {
        int32_t workFactor = s.workFactor;
        if (workFactor < 1) workFactor = 1;
        if (workFactor > 100) workFactor = 100;
        const int32_t startingBudget = n * ((workFactor - 1) / 3);
        int32_t workBudget = startingBudget;

        // The rank cache follows the block and its 34-entry overshoot.
        uint16_t* const rankCache = block + n + kSortOvershoot;
        sortByBuckets(s.sortIndex, block, rankCache, s.bucketCounts, n, s.verbosity, s.log,
                      workBudget);

        if (s.verbosity >= 3) {
            const int32_t spent = startingBudget - workBudget;
            s.log.print("      %d work, %d block, ratio %5.2f\n", spent, n,
                         static_cast<double>(static_cast<float>(spent) / static_cast<float>(n)));
        }
        if (workBudget < 0) {
            if (s.verbosity >= 2) {
                s.log.print("    too repetitive; using fallback sorting algorithm\n");
            }
            prefixDoublingSort(s.sortIndex, s.workArray2, s.bucketCounts, n, s.verbosity, s.log);
        }
    }

    for (int32_t k = 0; k < n; ++k) {
        if (s.sortIndex[k] == 0) {
            s.primaryIndex = k;
            return;
        }
    }
    reportInternalError(1003);
}

}  // namespace qvek2
