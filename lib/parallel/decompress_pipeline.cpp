#include "parallel/decompress_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/allocation_hooks.h"
#include "common/crc32.h"
#include "common/diagnostics.h"
#include "common/library_services.h"
#include "common/worker_crew.h"
#include "decompress/block_decoder.h"
#include "decompress/run_expansion.h"
#include "decompress/serial_engine.h"
#include "decompress/span_check.h"
#include "scan/block_scanner.h"

namespace qvek2 {

namespace {

constexpr int32_t kJobsPerWorker = 2;
constexpr int32_t kCandidateCapacity = 1024;
// An open-ended job (the oldest block, with no marker after it yet) is tried
// again only once this much more input has come, so that a caller handing
// over small pieces does not make it start over for every piece.
constexpr uint64_t kRetryGrowthBits = 8 * 256 * 1024;

enum class JobState : int32_t { FREE, QUEUED, RUNNING, DONE };
enum class Outcome : int32_t { CLEAN, FAILED, INCOMPLETE, TOO_BIG };

struct Job {
    uint8_t* input;   // a copy of the block's bytes: the window moves on
    uint8_t* walked;  // the block in walk order, run-length coded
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

}  // namespace

class DecompressPipeline final : public CrewOwner {
  public:
    AllocationHooks hooks;
    int32_t workerCount;
    bool prepared = false;   // the per-level memory is there
    bool serialOnly = false;  // the engine has stepped aside for good
    Mode mode = Mode::SERIAL;

    BlockDecoder** records = nullptr;  // a worker's own decoder
    CrewMember* members = nullptr;
    int32_t* queueSlots = nullptr;
    Job* jobs = nullptr;
    int32_t jobCount = 0;
    uint32_t inputCapacity = 0;

    // crew.lock also guards the job states.
    WorkerCrew crew;

    // Caller's thread only from here on.
    Ring<int32_t> active{};      // submitted jobs in stream order
    Ring<MarkerHit> candidates{};  // absolute bit offsets, in order
    uint8_t* window = nullptr;
    size_t windowCapacity = 0;
    size_t windowLength = 0;
    uint64_t windowOrigin = 0;  // stream offset of window[0]
    uint64_t takenBytes = 0;    // stream bytes taken from the caller
    uint64_t scanBit = 0;       // first start bit not yet scanned
    uint64_t boundaryBit = 0;   // where the next block must start
    uint64_t stopByte = UINT64_MAX;  // take nothing at or beyond this

    int32_t delivering = -1;
    MarkedRunExpansion expansion;

    // The window's bytes from the boundary on, which the serial engine reads
    // before the caller's.
    ByteSource held{};
    bool heldActive = false;
    // The block number when the frame last took over: it hands back only at
    // a boundary past a block it decoded itself.
    int32_t serialSince = -1;

    void runJob(int32_t worker, int32_t job) override;
    void jobTaken(int32_t job) override { jobs[job].state = JobState::RUNNING; }
    void jobDone(int32_t job) override { jobs[job].state = JobState::DONE; }
};

namespace {

// Decodes, walks and checks one candidate block; any thread. The job's copy
// starts at the byte that holds its first bit.
void decodeJob(BlockDecoder& record, Job& job) {
    const SpanResult r =
        checkSpan(record, job.input, job.inputLength, job.startBit & 7u, job.walked, job.countMarks);
    job.length = 0;
    switch (r.outcome) {
        case SpanOutcome::BLOCK:
            job.outcome = Outcome::CLEAN;
            job.endBit = (job.startBit & ~uint64_t{7}) + r.endBit;
            job.length = r.codedLength;
            job.blockCRC = r.crc;
            return;
        case SpanOutcome::CUT_SHORT:
            job.outcome = Outcome::INCOMPLETE;
            return;
        case SpanOutcome::TRAILER:
        case SpanOutcome::DAMAGED:
            // Left to the serial engine: it delivers what it delivers and
            // reports the failure itself.
            job.outcome = Outcome::FAILED;
            return;
    }
}

}  // namespace

void DecompressPipeline::runJob(int32_t worker, int32_t job) {
    decodeJob(*records[worker], jobs[job]);
}

namespace {

using Pipeline = DecompressPipeline;

[[nodiscard]] JobState stateOf(Pipeline& p, int32_t j) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    return p.jobs[j].state;
}

// The per-level memory, once the stream header has named the level. All of
// it through the caller's hooks, on the caller's thread.
[[nodiscard]] bool prepare(Pipeline& p, const BlockDecoder& s) {
    const AllocationHooks& hooks = p.hooks;
    const uint32_t blockBytes = static_cast<uint32_t>(kBlockUnit) * static_cast<uint32_t>(s.blockLevel);
    // Real blocks code to at most a little over their length; a larger one
    // is left to the serial frame.
    p.inputCapacity = blockBytes + blockBytes / 8 + 4096;
    p.jobCount = kJobsPerWorker * p.workerCount;
    p.windowCapacity = static_cast<size_t>(p.workerCount + 2) * p.inputCapacity;

    const auto count = static_cast<uint32_t>(p.workerCount);
    const auto slots = static_cast<uint32_t>(p.jobCount);
    p.records = static_cast<BlockDecoder**>(allocateBytes(hooks, sizeof(BlockDecoder*) * count));
    p.members = static_cast<CrewMember*>(allocateBytes(hooks, sizeof(CrewMember) * count));
    p.queueSlots = static_cast<int32_t*>(allocateBytes(hooks, 4u * slots));
    p.jobs = static_cast<Job*>(allocateBytes(hooks, sizeof(Job) * slots));
    p.active.slots = static_cast<int32_t*>(allocateBytes(hooks, 4u * slots));
    p.candidates.slots = static_cast<MarkerHit*>(allocateBytes(hooks, sizeof(MarkerHit) * kCandidateCapacity));
    p.window = static_cast<uint8_t*>(allocateBytes(hooks, static_cast<uint32_t>(p.windowCapacity)));
    const bool complete = p.records != nullptr && p.members != nullptr && p.queueSlots != nullptr &&
                          p.jobs != nullptr && p.active.slots != nullptr &&
                          p.candidates.slots != nullptr && p.window != nullptr;
    p.active.capacity = p.jobCount;
    p.candidates.capacity = kCandidateCapacity;
    if (p.records != nullptr) {
        for (int32_t w = 0; w < p.workerCount; ++w) p.records[w] = nullptr;
    }
    if (p.members != nullptr) {
        for (int32_t w = 0; w < p.workerCount; ++w) new (&p.members[w]) CrewMember{};
    }
    if (p.jobs != nullptr) {
        for (int32_t j = 0; j < p.jobCount; ++j) p.jobs[j] = Job{};
    }
    if (complete) p.crew.attach(&p, p.members, p.workerCount, p.queueSlots, p.jobCount);
    p.prepared = true;  // from here destroy knows what to give back
    if (!complete) return false;
    for (int32_t w = 0; w < p.workerCount; ++w) {
        void* memory = allocateBytes(hooks, sizeof(BlockDecoder));
        if (memory == nullptr) return false;
        auto* record = new (memory) BlockDecoder{};
        p.records[w] = record;
        record->hooks = hooks;
        record->blockLevel = s.blockLevel;
        record->small = s.small;
        record->verbosity = 0;
        if (allocateLinks(*record) != QvStatus::OK) return false;
    }
    for (int32_t j = 0; j < p.jobCount; ++j) {
        Job& job = p.jobs[j];
        job.input = static_cast<uint8_t*>(allocateBytes(hooks, p.inputCapacity));
        job.walked = static_cast<uint8_t*>(allocateBytes(hooks, blockBytes));
        job.countMarks = static_cast<uint64_t*>(allocateBytes(
            hooks, static_cast<uint32_t>(8 * countMarkWords(static_cast<int32_t>(blockBytes)))));
        if (job.input == nullptr || job.walked == nullptr || job.countMarks == nullptr) return false;
        job.state = JobState::FREE;
    }
    return true;
}

void releasePrepared(Pipeline& p) {
    const AllocationHooks& hooks = p.hooks;
    if (p.members != nullptr) p.crew.stop();
    for (int32_t w = 0; p.records != nullptr && w < p.workerCount; ++w) {
        BlockDecoder* record = p.records[w];
        if (record != nullptr) {
            releaseLinks(*record);
            record->~BlockDecoder();
            releaseBytes(hooks, record);
        }
    }
    for (int32_t w = 0; p.members != nullptr && w < p.workerCount; ++w) p.members[w].~CrewMember();
    for (int32_t j = 0; p.jobs != nullptr && j < p.jobCount; ++j) {
        releaseBytes(hooks, p.jobs[j].input);
        releaseBytes(hooks, p.jobs[j].walked);
        releaseBytes(hooks, p.jobs[j].countMarks);
    }
    releaseBytes(hooks, p.records);
    releaseBytes(hooks, p.members);
    releaseBytes(hooks, p.queueSlots);
    releaseBytes(hooks, p.jobs);
    releaseBytes(hooks, p.active.slots);
    releaseBytes(hooks, p.candidates.slots);
    releaseBytes(hooks, p.window);
    p.records = nullptr;
    p.members = nullptr;
    p.queueSlots = nullptr;
    p.jobs = nullptr;
    p.active.slots = nullptr;
    p.candidates.slots = nullptr;
    p.window = nullptr;
    p.prepared = false;
}

void freeJob(Pipeline& p, int32_t j) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    p.jobs[j].state = JobState::FREE;
}

// Drops every job: those still queued or running are freed once done.
void discardAllJobs(Pipeline& p) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    while (!p.active.empty()) {
        const int32_t j = p.active.pop();
        if (p.jobs[j].state == JobState::DONE) {
            p.jobs[j].state = JobState::FREE;
        } else {
            p.jobs[j].discarded = true;
        }
    }
}

// A job slot whose job is over, including discarded ones that finished.
[[nodiscard]] int32_t freeSlot(Pipeline& p) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    for (int32_t j = 0; j < p.jobCount; ++j) {
        Job& job = p.jobs[j];
        if (job.discarded && job.state == JobState::DONE) {
            job.discarded = false;
            job.state = JobState::FREE;
        }
    }
    for (int32_t j = 0; j < p.jobCount; ++j) {
        if (p.jobs[j].state == JobState::FREE && !p.jobs[j].discarded) return j;
    }
    return -1;
}

[[nodiscard]] uint64_t windowEndBit(const Pipeline& p) { return 8 * (p.windowOrigin + p.windowLength); }

// The stream may end at the first end-of-stream candidate ahead.
void recomputeStop(Pipeline& p) {
    p.stopByte = UINT64_MAX;
    for (int32_t i = 0; i < p.candidates.count; ++i) {
        const MarkerHit& hit = p.candidates.at(i);
        if (hit.kind == MarkerKind::END) {
            p.stopByte = (hit.bitOffset + kTrailerBits + 7) / 8;
            return;
        }
    }
}

// Copies the bits from startBit to spanEndBit (whole bytes around them)
// into the job and queues it; a span too long for a job is marked so, for
// the serial frame to take should it become the oldest.
void submitJob(Pipeline& p, int32_t j, uint64_t startBit, uint64_t spanEndBit, bool openEnded) {
    Job& job = p.jobs[j];
    job.startBit = startBit;
    job.spanEndBit = spanEndBit;
    job.openEnded = openEnded;
    job.discarded = false;
    const uint64_t firstByte = startBit / 8;
    const uint64_t endByte = (spanEndBit + 7) / 8;
    if (endByte - firstByte > p.inputCapacity) {
        std::lock_guard<std::mutex> guard(p.crew.lock);
        job.outcome = Outcome::TOO_BIG;
        job.state = JobState::DONE;
        return;
    }
    job.inputLength = static_cast<uint32_t>(endByte - firstByte);
    std::memcpy(job.input, p.window + (firstByte - p.windowOrigin), job.inputLength);
    p.crew.submit(j, [&] { job.state = JobState::QUEUED; });
}

// Jobs for the block candidates beyond the last submitted one that have a
// marker after them (a block ends where the next marker starts), as slots
// allow; the candidate at the boundary also when nothing follows it yet.
void submitJobs(Pipeline& p) {
    int32_t next = 0;
    if (!p.active.empty()) {
        const uint64_t last = p.jobs[p.active.at(p.active.count - 1)].startBit;
        while (next < p.candidates.count && p.candidates.at(next).bitOffset <= last) ++next;
    }
    for (; next < p.candidates.count; ++next) {
        const MarkerHit& hit = p.candidates.at(next);
        if (hit.kind != MarkerKind::BLOCK) continue;
        const bool followed = next + 1 < p.candidates.count;
        if (!followed && hit.bitOffset != p.boundaryBit) return;
        const int32_t j = freeSlot(p);
        if (j < 0) return;
        const uint64_t spanEnd = followed ? p.candidates.at(next + 1).bitOffset : windowEndBit(p);
        submitJob(p, j, hit.bitOffset, spanEnd, !followed);
        p.active.push(j);
    }
}

// Scans the window from scanBit on into the candidate list. Stops at an end
// candidate (the taking must stop behind it) and when the list is full.
// Returns false in those two cases.
bool scanWindow(Pipeline& p) {
    for (;;) {
        const size_t room = std::min<size_t>(64, static_cast<size_t>(p.candidates.capacity - p.candidates.count));
        if (room == 0) return false;
        MarkerHit hits[64];
        uint64_t relative = p.scanBit - 8 * p.windowOrigin;
        const size_t found = scanForMarkers(p.window, p.windowLength, relative, hits, room);
        p.scanBit = relative + 8 * p.windowOrigin;
        for (size_t i = 0; i < found; ++i) {
            MarkerHit hit = hits[i];
            hit.bitOffset += 8 * p.windowOrigin;
            p.candidates.push(hit);
            if (hit.kind == MarkerKind::END) {
                // What follows is found again once this candidate is settled.
                p.scanBit = hit.bitOffset + 1;
                recomputeStop(p);
                return false;
            }
        }
        if (found < room) return true;
    }
}

// Drops the window's bytes before the boundary's byte.
void compactWindow(Pipeline& p) {
    const auto drop = static_cast<size_t>(p.boundaryBit / 8 - p.windowOrigin);
    if (drop == 0) return;
    std::memmove(p.window, p.window + drop, p.windowLength - drop);
    p.windowLength -= drop;
    p.windowOrigin += drop;
}

// Takes input from the caller into the window, in pieces, scanning each
// before the next is taken. A piece is kept only up to the end of an end
// candidate found in it (the rest is handed back, untaken), and, should the
// candidate list fill up, only as far as what was scanned can vouch for.
bool takeInput(Pipeline& p, ByteSource& caller) {
    bool took = false;
    for (;;) {
        if (!scanWindow(p)) return took;
        if (caller.available == 0) return took;
        const uint64_t windowEnd = p.windowOrigin + p.windowLength;
        if (windowEnd >= p.stopByte) return took;
        // Room: drop what lies before the boundary's byte, but only once that
        // is a good share of the window, so that the move costs little per
        // byte taken (the oldest block waiting for input forces it sooner).
        if (p.windowLength + 64 * 1024 > p.windowCapacity &&
            p.boundaryBit / 8 - p.windowOrigin >= p.windowCapacity / 4) {
            compactWindow(p);
        }
        size_t n = std::min<size_t>(caller.available, p.windowCapacity - p.windowLength);
        n = std::min<size_t>(n, 64 * 1024);
        if (n == 0) return took;
        const size_t oldLength = p.windowLength;
        std::memcpy(p.window + oldLength, caller.next, n);
        p.windowLength += n;
        const bool complete = scanWindow(p);
        uint64_t keepEnd = p.windowOrigin + p.windowLength;
        if (p.stopByte < keepEnd) keepEnd = p.stopByte;
        if (!complete && p.stopByte == UINT64_MAX) {
            // The list is full: an end candidate not yet looked for starts at
            // scanBit or later and so ends beyond these bytes.
            keepEnd = std::min<uint64_t>(keepEnd, (p.scanBit + kMarkerBits - 1 + 7) / 8);
        }
        const uint64_t oldEnd = p.windowOrigin + oldLength;
        const auto keep = static_cast<size_t>(keepEnd > oldEnd ? keepEnd - oldEnd : 0);
        p.windowLength = oldLength + keep;
        caller.next += keep;
        caller.available -= static_cast<uint32_t>(keep);
        caller.taken += keep;
        p.takenBytes += keep;
        if (keep > 0) took = true;
        if (!complete || keep < n) return took;
    }
}

// Candidates and jobs behind the boundary can never be accepted.
void dropPassed(Pipeline& p) {
    bool dropped = false;
    while (!p.candidates.empty() && p.candidates.at(0).bitOffset < p.boundaryBit) {
        p.candidates.pop();
        dropped = true;
    }
    if (dropped) recomputeStop(p);
    while (!p.active.empty() && p.jobs[p.active.at(0)].startBit < p.boundaryBit) {
        const int32_t j = p.active.pop();
        std::lock_guard<std::mutex> guard(p.crew.lock);
        if (p.jobs[j].state == JobState::DONE) {
            p.jobs[j].state = JobState::FREE;
        } else {
            p.jobs[j].discarded = true;
        }
    }
}

// The oldest block, decoded through the end of its copy without reaching its
// end: every candidate up to there lies inside it. Those go, with their jobs,
// and the block is tried again on a longer span, at least twice as long so
// that a block full of false markers costs a few tries, not one per marker.
// False when the window has nothing more to offer it yet.
bool retryIncomplete(Pipeline& p, int32_t j, bool callBroughtInput) {
    Job& job = p.jobs[j];
    const uint64_t copiedEnd = 8 * ((job.spanEndBit + 7) / 8);
    // The boundary's own candidate stays at the front.
    int32_t keepIndex = 1;
    bool removed = false;
    while (keepIndex < p.candidates.count && p.candidates.at(keepIndex).bitOffset <= copiedEnd) {
        // Shift the head candidate forward over the false one.
        p.candidates.at(keepIndex) = p.candidates.at(0);
        p.candidates.pop();
        removed = true;
    }
    if (removed) recomputeStop(p);
    // Jobs of removed candidates follow the head in the active ring.
    while (p.active.count > 1 && p.jobs[p.active.at(1)].startBit <= copiedEnd) {
        const int32_t other = p.active.at(1);
        p.active.at(1) = p.active.at(0);
        p.active.pop();
        std::lock_guard<std::mutex> guard(p.crew.lock);
        if (p.jobs[other].state == JobState::DONE) {
            p.jobs[other].state = JobState::FREE;
        } else {
            p.jobs[other].discarded = true;
        }
    }
    const uint64_t windowEnd = windowEndBit(p);
    const uint64_t doubled = job.startBit + 2 * (job.spanEndBit - job.startBit);
    const bool followed = p.candidates.count > 1;
    uint64_t spanEnd = std::max(followed ? p.candidates.at(1).bitOffset : 0, doubled);
    bool openEnded = false;
    if (spanEnd >= windowEnd) {
        spanEnd = windowEnd;
        openEnded = true;
        // With more input still to come, wait until there is a worthwhile
        // amount more of it.
        const bool grown = windowEnd >= job.spanEndBit + kRetryGrowthBits;
        const bool inputDry = !callBroughtInput || p.windowOrigin + p.windowLength >= p.stopByte;
        if (windowEnd <= job.spanEndBit || !(grown || inputDry || followed)) return false;
    }
    submitJob(p, j, job.startBit, spanEnd, openEnded);
    return true;
}

void printBlockStart(const BlockDecoder& s) {
    if (s.verbosity >= 2) {
        diagnostics::blockDecodingStarts(s.blockNumber);
        diagnostics::blockWalkStarts();
    }
}

void printBlockEnd(const BlockDecoder& s, uint32_t crc) {
    if (s.verbosity >= 3) diagnostics::blockCRCs(crc, crc);
    if (s.verbosity >= 2) diagnostics::blockEnds();
}

// Hands the stream to the serial engine at the boundary: the window's bytes
// from there on are its input first, the caller's after them.
void switchToSerial(Pipeline& p, BlockDecoder& s) {
    discardAllJobs(p);
    p.candidates.clear();
    p.delivering = -1;
    const uint64_t byteIndex = p.boundaryBit / 8 - p.windowOrigin;
    const auto shift = static_cast<int32_t>(p.boundaryBit & 7u);
    size_t start = static_cast<size_t>(byteIndex);
    s.bitBuffer = 0;
    s.bitCount = 0;
    if (shift != 0) {
        s.bitBuffer = p.window[start];
        s.bitCount = 8 - shift;
        ++start;
    }
    s.state = READ_MARKER_1;
    p.held = ByteSource{p.window + start, static_cast<uint32_t>(p.windowLength - start), 0};
    p.heldActive = p.held.available > 0;
    p.serialSince = s.blockNumber;
    p.mode = Mode::SERIAL;
}

// The serial frame's turn is over at a boundary past a block it decoded
// itself (or the first one, after the header): the engine takes over there.
// False when the engine's memory cannot be had; the stream stays serial.
bool enterParallel(Pipeline& p, BlockDecoder& s) {
    if (!p.prepared) {
        if (!prepare(p, s)) {
            releasePrepared(p);
            p.serialOnly = true;
            return false;
        }
    }
    const uint64_t next = p.heldActive ? p.windowOrigin + static_cast<uint64_t>(p.held.next - p.window)
                                       : p.takenBytes;
    p.boundaryBit = 8 * next - static_cast<uint64_t>(s.bitCount);
    const size_t remaining = p.heldActive ? p.held.available : 0;
    const size_t from = p.heldActive ? static_cast<size_t>(p.held.next - p.window) : 0;
    const size_t lead = s.bitCount > 0 ? 1 : 0;
    std::memmove(p.window + lead, p.window + from, remaining);
    if (lead != 0) p.window[0] = static_cast<uint8_t>(s.bitBuffer & 0xFFu);
    p.windowLength = lead + remaining;
    p.windowOrigin = p.boundaryBit / 8;
    p.heldActive = false;
    p.scanBit = p.boundaryBit;
    p.candidates.clear();
    p.stopByte = UINT64_MAX;
    p.delivering = -1;
    p.mode = Mode::PARALLEL;
    return true;
}

// The serial engine on the window's bytes, then on the caller's. It stops at
// every block boundary for the engine to take over, unless the engine has
// stepped aside for good.
QvStatus runSerially(Pipeline& p, BlockDecoder& s, ByteSource& in, ByteSink& out) {
    const AtBoundary atBoundary = p.serialOnly ? AtBoundary::GO_ON : AtBoundary::STOP;
    for (;;) {
        if (!p.heldActive) {
            const uint64_t before = in.taken;
            const QvStatus status = decompressSerially(s, in, out, atBoundary);
            p.takenBytes += in.taken - before;
            return status;
        }
        const QvStatus status = decompressSerially(s, p.held, out, atBoundary);
        if (p.held.available == 0) p.heldActive = false;
        const bool atBoundaryNow = s.state == READ_MARKER_1 && s.blockNumber > p.serialSince;
        // Input ran out with room left: the caller's bytes come next.
        if (status == QvStatus::OK && !p.heldActive && !atBoundaryNow && out.space > 0) continue;
        return status;
    }
}

enum class Turn : int32_t { RETURN_OK, SERIAL };

// Clean blocks, delivered in order, until the caller's room is full or
// something only the serial frame may handle comes up.
Turn runInParallel(Pipeline& p, BlockDecoder& s, ByteSource& caller, ByteSink& out) {
    // A call that brings no input says that none is coming for now: that is
    // when the serial engine must stand exactly where it would stand.
    const bool callBroughtInput = caller.available > 0;
    for (;;) {
        bool progress = false;
        if (p.delivering >= 0) {
            Job& job = p.jobs[p.delivering];
            const uint32_t n = expandMarkedRuns(p.expansion, job.walked, job.length,
                                                job.countMarks, out.next, out.space);
            out.next += n;
            out.space -= n;
            out.produced += n;
            if (p.expansion.position < job.length || p.expansion.pendingCopies > 0) {
                // The room is full; still take what input is offered, so that
                // a caller who hands over input in small pieces with every
                // call keeps the window, and the workers, ahead.
                (void)takeInput(p, caller);
                submitJobs(p);
                return Turn::RETURN_OK;
            }
            printBlockEnd(s, job.blockCRC);
            s.computedCombinedCRC = combineCrc(s.computedCombinedCRC, job.blockCRC);
            p.boundaryBit = job.endBit;
            p.active.pop();
            freeJob(p, p.delivering);
            p.delivering = -1;
            progress = true;
        }
        progress |= takeInput(p, caller);
        dropPassed(p);
        submitJobs(p);

        // The oldest block: where the previous one ended.
        bool needInput = false;
        int32_t waitFor = -1;
        if (p.candidates.empty() || p.candidates.at(0).bitOffset > p.boundaryBit) {
            // No marker there (damage, or what the frame must judge), unless
            // the bits there have not all come in yet.
            if (p.scanBit > p.boundaryBit || p.windowOrigin + p.windowLength >= p.stopByte) {
                switchToSerial(p, s);
                return Turn::SERIAL;
            }
            needInput = true;
        } else if (p.candidates.at(0).kind == MarkerKind::END) {
            switchToSerial(p, s);
            return Turn::SERIAL;
        } else if (p.active.empty() || p.jobs[p.active.at(0)].startBit != p.boundaryBit) {
            waitFor = -2;  // no slot free for it yet
        } else {
            const int32_t j = p.active.at(0);
            if (stateOf(p, j) != JobState::DONE) {
                waitFor = j;
            } else {
                Job& job = p.jobs[j];
                if (job.outcome == Outcome::CLEAN) {
                    s.blockNumber += 1;
                    printBlockStart(s);
                    p.delivering = j;
                    p.expansion = MarkedRunExpansion{};
                    continue;
                }
                // Decoded through every byte the window holds, and the window
                // ends where an end candidate holds the input back: that
                // candidate lies inside this block, and so may the next
                // one. Retrying would decode the block again for every end
                // marker its data spells; the frame streams it once.
                const uint64_t windowEnd = p.windowOrigin + p.windowLength;
                const bool heldAtStop = windowEnd >= p.stopByte && (job.spanEndBit + 7) / 8 >= windowEnd;
                if (job.outcome != Outcome::INCOMPLETE || heldAtStop) {
                    switchToSerial(p, s);
                    return Turn::SERIAL;
                }
                if (retryIncomplete(p, j, callBroughtInput)) {
                    waitFor = j;
                } else if (p.windowLength == p.windowCapacity && p.boundaryBit / 8 == p.windowOrigin) {
                    // Longer than the whole window: the frame streams it.
                    switchToSerial(p, s);
                    return Turn::SERIAL;
                } else {
                    needInput = true;
                }
            }
        }
        if (needInput && p.windowLength + 64 * 1024 > p.windowCapacity &&
            p.boundaryBit / 8 > p.windowOrigin) {
            // The oldest block waits for input that a full window cannot take.
            compactWindow(p);
            continue;
        }
        if (progress) continue;
        if (needInput) {
            // More input will settle the oldest block. Without any on offer,
            // the frame decodes what the window holds and waits exactly as
            // it would have: the same messages, and a failure inside the
            // partial block reported as the failure it is.
            if (callBroughtInput) return Turn::RETURN_OK;
            switchToSerial(p, s);
            return Turn::SERIAL;
        }
        // With the room full at a boundary the call still settles the
        // oldest block, as the serial frame decodes the next block with no
        // room: a failure there is this call's status (the buffer call's
        // DATA_ERROR rather than OUTBUFF_FULL), and a good block's opening
        // diagnostic is printed now.
        // Rather than wait with room in the window, ask for more input: the
        // caller's next piece keeps the workers fed. A caller whose input has
        // ended says so by calling without any, and that call waits.
        const bool windowHasRoom = p.windowLength < p.windowCapacity &&
                                   p.windowOrigin + p.windowLength < p.stopByte;
        if (out.space > 0 && callBroughtInput && caller.available == 0 && windowHasRoom) {
            return Turn::RETURN_OK;
        }
        std::unique_lock<std::mutex> guard(p.crew.lock);
        if (waitFor >= 0) {
            p.crew.jobFinished.wait(guard, [&] { return p.jobs[waitFor].state == JobState::DONE; });
        } else {
            // Some job, discarded or not, must finish to free a slot.
            p.crew.jobFinished.wait(guard, [&] {
                for (int32_t k = 0; k < p.jobCount; ++k) {
                    if (p.jobs[k].state == JobState::DONE || p.jobs[k].state == JobState::FREE) return true;
                }
                return false;
            });
        }
    }
}

}  // namespace

DecompressPipeline* createDecompressPipeline(const AllocationHooks& hooks, int32_t workers) {
    void* memory = allocateBytes(hooks, sizeof(DecompressPipeline));
    if (memory == nullptr) return nullptr;
    auto* p = new (memory) DecompressPipeline{};
    p->hooks = hooks;
    p->workerCount = workers;
    return p;
}

void destroyDecompressPipeline(DecompressPipeline* p) {
    if (p == nullptr) return;
    const AllocationHooks hooks = p->hooks;
    if (p->prepared) releasePrepared(*p);
    p->~DecompressPipeline();
    releaseBytes(hooks, p);
}

QvStatus decompressInParallel(DecompressPipeline& p, BlockDecoder& s, ByteSource& in, ByteSink& out) {
    for (;;) {
        if (p.mode == Mode::SERIAL) {
            const QvStatus status = runSerially(p, s, in, out);
            const bool atBoundary = s.state == READ_MARKER_1 && s.blockNumber > p.serialSince;
            if (status != QvStatus::OK || !atBoundary || p.serialOnly) return status;
            // Without the engine's memory the frame simply goes on.
            if (!enterParallel(p, s)) continue;
        }
        if (runInParallel(p, s, in, out) == Turn::RETURN_OK) return QvStatus::OK;
    }
}

}  // namespace qvek2
