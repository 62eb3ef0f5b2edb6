// What each worker of the index calls needs to check a block on its own: a
// decoder record with the link arrays of the block's level and room for the
// walked block, obtained on the caller's thread (hooks need not be thread
// safe) before the workers start, and the plain fork-and-join that runs the
// checks.
//
// A fixed fork-and-join per batch rather than the worker crew: the jobs of a
// batch are known before it starts and the caller needs all of them before
// it can go on, so a queue that outlives the batch would buy nothing but a
// lock round per job. The threads of a batch cost tens of microseconds
// against the milliseconds each block takes.
#ifndef QVEK2_INDEX_BLOCK_CHECKERS_H
#define QVEK2_INDEX_BLOCK_CHECKERS_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "common/allocation_hooks.h"
#include "common/library_services.h"
#include "decompress/block_decoder.h"
#include "decompress/span_check.h"
#include "qvek2.h"

namespace qvek2 {

struct BlockChecker {
    BlockDecoder* decoder = nullptr;
    uint8_t* walked = nullptr;
    int32_t level = 0;  // what the links and walked hold room for; 0 none
};

class CheckerSet {
  public:
    explicit CheckerSet(const AllocationHooks& hooks) : hooks_(hooks) {}
    ~CheckerSet();
    CheckerSet(const CheckerSet&) = delete;
    CheckerSet& operator=(const CheckerSet&) = delete;

    // Makes the first `count` checkers (1..QV_MAX_WORKERS) ready for blocks
    // of `level`; those that were ready for another level are given back
    // first, so at most `count` levels' worth is held at once.
    [[nodiscard]] QvStatus prepare(int32_t level, int32_t count);
    [[nodiscard]] BlockChecker& operator[](int32_t i) { return checkers_[static_cast<size_t>(i)]; }

  private:
    void releaseChecker(BlockChecker& c);

    AllocationHooks hooks_;
    std::array<BlockChecker, QV_MAX_WORKERS> checkers_{};
};

// The span check of the block (or trailer) whose marker starts at bit
// `firstBit` of data[0..length), on a window no longer than the longest
// block of `level` and a trailer, so that a buffer of any size can be
// checked (the decoder counts its input in 32 bits). endBit comes back
// counted from data[0]. A window cut by that limit that still ends too soon
// is a block no stream can hold: DAMAGED.
[[nodiscard]] SpanResult checkBlockAt(BlockChecker& c, const uint8_t* data, uint64_t length,
                                      uint64_t firstBit);

// The check a checker made ready for `level` (at most c.level) would make:
// the decoder's block length limit and the window are that level's. A
// checker of a higher level holds room for any lower one, so a reader that
// does not yet know a stream's level checks at the highest and asks again at
// the lower ones where the answer can depend on it.
[[nodiscard]] SpanResult checkBlockAtLevel(BlockChecker& c, const uint8_t* data, uint64_t length,
                                           uint64_t firstBit, int32_t level);

// Runs job(worker, j) for j = 0 .. jobCount - 1 on up to `workers` threads,
// the caller's among them; worker < min(workers, jobCount) names the thread,
// so that each uses its own checker. A thread the system refuses leaves its
// share to the others: the same results, later.
template <class Job>
void runInParallel(int32_t workers, int32_t jobCount, Job&& job) {
    const int32_t threads = std::min(workers, jobCount);
    std::atomic<int32_t> next{0};
    auto work = [&](int32_t worker) {
        for (int32_t j = next.fetch_add(1); j < jobCount; j = next.fetch_add(1)) job(worker, j);
    };
    if (threads <= 1) {
        work(0);
        return;
    }
    const KeepErrno keep;
    std::array<std::thread, QV_MAX_WORKERS> started;
    int32_t count = 0;
    for (int32_t w = 1; w < threads; ++w) {
        try {
            started[static_cast<size_t>(count)] = std::thread(work, w);
            ++count;
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0);
    for (int32_t t = 0; t < count; ++t) started[static_cast<size_t>(t)].join();
}

}  // namespace qvek2

#endif
