// The parallel decompressor's record and the calls its files make of one
// another. decompress_pipeline.h says what the engine does; its code is cut
// by concern:
//   decompress_pipeline.cpp  orchestration: the engine's turns, the oldest
//                            block's fate, its memory
//   decompress_jobs.cpp      the jobs: slots, submission, what a worker runs
//   decompress_window.cpp    the read window with its candidates: input
//                            taken, scanned for markers, given up, and the
//                            retry policy for a block that outgrows its span
//   decompress_delivery.cpp  ordered delivery of accepted blocks, and the
//                            hand-over to the serial engine and back
// Everything here runs on the caller's thread except a job's decoding,
// whose data the crew's lock hands over (worker_crew.h).
#ifndef QVEK2_PARALLEL_DECOMPRESS_ENGINE_RECORD_H
#define QVEK2_PARALLEL_DECOMPRESS_ENGINE_RECORD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/allocation_hooks.h"
#include "common/worker_crew.h"
#include "decompress/block_decoder.h"
#include "decompress/byte_streams.h"
#include "decompress/run_expansion.h"
#include "decompress/span_check.h"
#include "parallel/decompress_pipeline.h"
#include "scan/block_scanner.h"

namespace qvek2 {

namespace parallel_decoding {

constexpr int32_t kCandidateCapacity = 1024;
// An open-ended job (the oldest block, with no marker after it yet) is tried
// again only once this much more input has come, so that a caller handing
// over small pieces does not make it start over for every piece.
constexpr uint64_t kRetryGrowthBits = 8 * 256 * 1024;
// See wantsInput.
constexpr int32_t kCandidatesPastJobs = 2;
// The window is compacted once the bytes behind the boundary are half as
// many as those still in use, but never for less than this: a smaller move
// costs little, but comes as often as blocks are accepted.
constexpr size_t kLeastCompaction = 256 * 1024;

enum class JobState : int32_t { FREE, QUEUED, RUNNING, DONE };
enum class Outcome : int32_t { CLEAN, FAILED, INCOMPLETE, TOO_BIG };

struct Job {
    // A copy of the block's bytes (the window moves on).
    uint8_t* input;
    // Once decoded, the block in walk order, run-length coded. In fast mode
    // a buffer of its own, which the decoder fills with the block's bytes
    // while it reads input, and the walk then rewrites in place; in small
    // mode input itself: the walk begins only after the decoder has read
    // its last byte, and inputCapacity is more than a block's length.
    uint8_t* walked;
    uint64_t* countMarks;  // where in walked the counts are
    JobState state;
    bool discarded;   // its candidate proved false; free it when done
    bool openEnded;   // copied up to the window's end, not to a marker
    uint64_t startBit;
    uint64_t spanEndBit;
    uint32_t inputLength;
    // Results.
    Outcome outcome;
    uint64_t endBit;
    int32_t length;
    uint32_t blockCRC;
};

enum class Mode : int32_t { SERIAL, PARALLEL };

}  // namespace parallel_decoding

class DecompressPipeline final : public CrewOwner, public EntryLender {
  public:
    int32_t workerCount;
    bool prepared = false;   // the per-level memory is there
    bool serialOnly = false;  // the engine has stepped aside for good
    parallel_decoding::Mode mode = parallel_decoding::Mode::SERIAL;

    // The jobs (decompress_jobs.cpp).
    BlockDecoder** records = nullptr;  // a worker's own decoder
    CrewMember* members = nullptr;
    int32_t* queueSlots = nullptr;
    parallel_decoding::Job* jobs = nullptr;
    int32_t jobCount = 0;
    uint32_t inputCapacity = 0;
    // crew.lock also guards the job states.
    WorkerCrew crew;
    // Fast mode's walk entries, fewer than the workers (decompress_jobs.cpp);
    // the first freeEntries of them are free. Guarded by entryLock.
    uint8_t** entryArrays = nullptr;
    int32_t entryArrayCount = 0;
    int32_t freeEntries = 0;
    std::mutex entryLock;
    std::condition_variable entriesReturned;

    // Caller's thread only from here on.
    Ring<int32_t> active{};      // submitted jobs in stream order

    // The read window and its candidates (decompress_window.cpp).
    Ring<MarkerHit> candidates{};  // absolute bit offsets, in order
    uint8_t* window = nullptr;
    size_t windowCapacity = 0;
    size_t windowLength = 0;
    uint64_t windowOrigin = 0;  // stream offset of window[0]
    uint64_t takenBytes = 0;    // stream bytes taken from the caller
    uint64_t scanBit = 0;       // first start bit not yet scanned
    uint64_t boundaryBit = 0;   // where the next block must start
    uint64_t stopByte = UINT64_MAX;  // take nothing at or beyond this

    // Ordered delivery and the hand-over (decompress_delivery.cpp).
    int32_t delivering = -1;
    MarkedRunExpansion expansion;
    // The window's bytes from the boundary on, which the serial engine reads
    // before the caller's.
    ByteSource held{};
    bool heldActive = false;
    // The block number when the serial engine last took over: it hands back
    // only at a boundary past a block it decoded itself.
    int32_t serialSince = -1;

    void runJob(int32_t worker, int32_t job) override;
    void jobTaken(int32_t job) override { jobs[job].state = parallel_decoding::JobState::RUNNING; }
    void jobDone(int32_t job) override { jobs[job].state = parallel_decoding::JobState::DONE; }
    uint8_t* lendEntries(uint8_t* before) override;
    void takeBackEntries(uint8_t* entries) override;
};

namespace parallel_decoding {

using Pipeline = DecompressPipeline;

// decompress_jobs.cpp
// The per-level memory, once the stream header has named the level; false
// when some of it cannot be had (releasePrepared gives back what was).
// Whatever the stream record's hooks are at the time serves: those of the
// decoder s at the start, the ones given at the end.
[[nodiscard]] bool prepare(Pipeline& p, const BlockDecoder& s);
void releasePrepared(Pipeline& p, const AllocationHooks& hooks);
[[nodiscard]] JobState stateOf(Pipeline& p, int32_t j);
void freeJob(Pipeline& p, int32_t j);
// A job that can no longer be accepted: freed now if done, else once it is.
void letGo(Pipeline& p, int32_t j);
void discardAllJobs(Pipeline& p);
[[nodiscard]] int32_t freeSlot(Pipeline& p);
void submitJob(Pipeline& p, int32_t j, uint64_t startBit, uint64_t spanEndBit, bool openEnded);
void submitJobs(Pipeline& p);

// decompress_window.cpp
[[nodiscard]] inline uint64_t windowEndBit(const Pipeline& p) { return 8 * (p.windowOrigin + p.windowLength); }
void recomputeStop(Pipeline& p);
// Whether more input would be of use: the stream may go on, and the
// candidates ahead do not yet fill every job slot, with a marker after the
// last (a block ends where the next marker starts) and one to spare. Input
// beyond that would only wait in the window, resident, until a slot frees.
[[nodiscard]] bool wantsInput(const Pipeline& p);
void compactWindow(Pipeline& p);
// True when any input was taken.
bool takeInput(Pipeline& p, ByteSource& caller);
void dropPassed(Pipeline& p);
bool retryIncomplete(Pipeline& p, int32_t j, bool callBroughtInput);

// decompress_delivery.cpp
// Makes job j, clean and at the boundary, the block being delivered.
void acceptBlock(Pipeline& p, BlockDecoder& s, int32_t j);
// Expands the accepted block into out as room allows; true once all of it
// is out and the boundary stands past it.
[[nodiscard]] bool deliverAccepted(Pipeline& p, BlockDecoder& s, ByteSink& out);
void switchToSerial(Pipeline& p, BlockDecoder& s);
[[nodiscard]] bool enterParallel(Pipeline& p, BlockDecoder& s);
[[nodiscard]] QvStatus runSerially(Pipeline& p, BlockDecoder& s, ByteSource& in, ByteSink& out);

}  // namespace parallel_decoding

}  // namespace qvek2

#endif
