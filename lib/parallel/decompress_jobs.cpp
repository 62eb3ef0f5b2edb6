// The jobs of the parallel decompressor: one candidate block each, copied
// out of the window, decoded by a worker with the span check and handed
// back under the crew's lock; their slots, their memory, their submission.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "common/library_services.h"
#include "decompress/fast_walk.h"
#include "decompress/span_check.h"
#include "parallel/decompress_engine_record.h"

namespace qvek2 {

namespace parallel_decoding {

namespace {

// A quarter of a job per worker to spare, not the half the compressor keeps
// (jobsInFlight): every decoded block waiting for an older one holds its
// walked bytes (the block's length) until it is delivered, and with 15
// workers more spare jobs idle the workers less without running faster. On
// the 178 MB mixed input, ten interleaved runs: 0.345 s (median) with 19
// jobs against 0.355 s with 23, peak RSS 84.4 MiB against 89.6; 45 jobs,
// which left the workers almost no idle time, ran no faster either. A
// replay of measured block times puts 19 jobs 3.5% to 10% behind 23
// (docs/parallel.md). Two workers keep their one spare job.
[[nodiscard]] constexpr int32_t decodingJobsInFlight(int32_t workers) {
    return workers + (workers + 3) / 4;
}

// Entry arrays for the walks: one a worker up to eight workers, beyond that
// half the workers and one, never fewer than eight. A worker holds one only
// for a block's set-up and walk, about half of its time with 15 workers,
// and fifteen walks at once contend for the memory system anyway: on the
// 178 MB mixed input at 15 workers, 8 arrays ran 4.5% behind as many as
// workers in the fastest runs and 9% in the medians, at 61.7 MiB peak RSS
// against 79.7. With 8 workers, 5 arrays lost 12% to 20%, and an array
// lent to another core costs that core's cache misses, so mid counts keep
// theirs (docs/parallel.md has the curve).
[[nodiscard]] constexpr int32_t lentEntryArrays(int32_t workers) {
    return std::min(workers, std::max(8, workers / 2 + 1));
}

// Decodes, walks and checks one candidate block; any thread. The job's copy
// starts at the byte that holds its first bit.
void decodeJob(BlockDecoder& record, Job& job, EntryLender& lender) {
    const SpanResult r = checkSpan(record, job.input, job.inputLength, job.startBit & 7u, job.walked,
                                   job.countMarks, &lender);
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

JobState stateOf(Pipeline& p, int32_t j) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    return p.jobs[j].state;
}

// All of it through the stream decoder's hooks, on the caller's thread.
bool prepare(Pipeline& p, const BlockDecoder& s) {
    const AllocationHooks& hooks = s.hooks;
    const uint32_t blockBytes = static_cast<uint32_t>(kBlockUnit) * static_cast<uint32_t>(s.blockLevel);
    // Real blocks code to at most a little over their length; a larger one
    // is left to the serial engine.
    p.inputCapacity = blockBytes + blockBytes / 8 + 4096;
    p.jobCount = decodingJobsInFlight(p.workerCount);
    p.entryArrayCount = s.small ? 0 : lentEntryArrays(p.workerCount);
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
    p.entryArrays = static_cast<uint8_t**>(
        allocateBytes(hooks, static_cast<uint32_t>(sizeof(uint8_t*)) * static_cast<uint32_t>(p.entryArrayCount + 1)));
    const bool complete = p.records != nullptr && p.members != nullptr && p.queueSlots != nullptr &&
                          p.jobs != nullptr && p.active.slots != nullptr &&
                          p.candidates.slots != nullptr && p.window != nullptr && p.entryArrays != nullptr;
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
    if (p.entryArrays != nullptr) {
        for (int32_t e = 0; e < p.entryArrayCount; ++e) p.entryArrays[e] = nullptr;
    }
    p.freeEntries = 0;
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
        // In fast mode a block is decoded into its job's walked bytes, and
        // the entries, three quarters of the links, are lent for the walk.
        record->entriesLent = !s.small;
        record->verbosity = 0;
        if (allocateLinks(*record) != QvStatus::OK) return false;
    }
    for (int32_t e = 0; e < p.entryArrayCount; ++e) {
        p.entryArrays[e] = static_cast<uint8_t*>(allocateBytes(hooks, lentEntryBytes(s.blockLevel)));
        if (p.entryArrays[e] == nullptr) return false;
        p.freeEntries = e + 1;
    }
    for (int32_t j = 0; j < p.jobCount; ++j) {
        Job& job = p.jobs[j];
        job.input = static_cast<uint8_t*>(allocateBytes(hooks, p.inputCapacity));
        // Fast mode decodes into walked while it reads input.
        job.walked = s.small ? job.input : static_cast<uint8_t*>(allocateBytes(hooks, blockBytes));
        job.countMarks = static_cast<uint64_t*>(allocateBytes(
            hooks, static_cast<uint32_t>(8 * countMarkWords(static_cast<int32_t>(blockBytes)))));
        if (job.input == nullptr || job.walked == nullptr || job.countMarks == nullptr) return false;
        job.state = JobState::FREE;
    }
    return true;
}

void releasePrepared(Pipeline& p, const AllocationHooks& hooks) {
    if (p.members != nullptr) p.crew.stop();
    for (int32_t w = 0; p.records != nullptr && w < p.workerCount; ++w) {
        BlockDecoder* record = p.records[w];
        if (record != nullptr) {
            record->hooks = hooks;
            releaseLinks(*record);
            record->~BlockDecoder();
            releaseBytes(hooks, record);
        }
    }
    for (int32_t w = 0; p.members != nullptr && w < p.workerCount; ++w) p.members[w].~CrewMember();
    // With the crew stopped every array is back among the free ones.
    for (int32_t e = 0; p.entryArrays != nullptr && e < p.freeEntries; ++e) {
        releaseBytes(hooks, p.entryArrays[e]);
    }
    for (int32_t j = 0; p.jobs != nullptr && j < p.jobCount; ++j) {
        if (p.jobs[j].walked != p.jobs[j].input) releaseBytes(hooks, p.jobs[j].walked);
        releaseBytes(hooks, p.jobs[j].input);
        releaseBytes(hooks, p.jobs[j].countMarks);
    }
    releaseBytes(hooks, p.records);
    releaseBytes(hooks, p.members);
    releaseBytes(hooks, p.queueSlots);
    releaseBytes(hooks, p.jobs);
    releaseBytes(hooks, p.active.slots);
    releaseBytes(hooks, p.candidates.slots);
    releaseBytes(hooks, p.window);
    releaseBytes(hooks, p.entryArrays);
    p.entryArrays = nullptr;
    p.entryArrayCount = 0;
    p.freeEntries = 0;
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

void letGo(Pipeline& p, int32_t j) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    if (p.jobs[j].state == JobState::DONE) {
        p.jobs[j].state = JobState::FREE;
    } else {
        p.jobs[j].discarded = true;
    }
}

// Drops every job: those still queued or running are freed once done.
void discardAllJobs(Pipeline& p) {
    while (!p.active.empty()) letGo(p, p.active.pop());
}

// A job slot whose job is over, including discarded ones that finished.
int32_t freeSlot(Pipeline& p) {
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

// Copies the bits from startBit to spanEndBit (whole bytes around them)
// into the job and queues it; a span too long for a job is marked so, for
// the serial engine to take should it become the oldest.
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

}  // namespace parallel_decoding

void DecompressPipeline::runJob(int32_t worker, int32_t job) {
    parallel_decoding::decodeJob(*records[worker], jobs[job], *this);
}

// A worker waits here only for another that is setting up or walking a
// block, which gives its array back without waiting for anything, so every
// wait ends; which array a block gets changes no byte of its walk. The
// worker's previous array where it is free: an array that moves between
// cores finds its lines in another core's cache, and with as many arrays as
// workers that cost 5% more CPU time than arrays of their own (15 workers,
// 178 MB mixed, eight interleaved runs: 2.67 s against 2.55; main 2.54).
uint8_t* DecompressPipeline::lendEntries(uint8_t* before) {
    std::unique_lock<std::mutex> guard(entryLock);
    entriesReturned.wait(guard, [&] { return freeEntries > 0; });
    for (int32_t e = 0; e < freeEntries; ++e) {
        if (entryArrays[e] == before) {
            entryArrays[e] = entryArrays[freeEntries - 1];
            --freeEntries;
            return before;
        }
    }
    return entryArrays[--freeEntries];
}

void DecompressPipeline::takeBackEntries(uint8_t* entries) {
    {
        std::lock_guard<std::mutex> guard(entryLock);
        entryArrays[freeEntries++] = entries;
    }
    entriesReturned.notify_one();
}

}  // namespace qvek2
