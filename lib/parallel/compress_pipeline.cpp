#include "parallel/compress_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "compress/block_encoder.h"
#include "compress/run_length.h"
#include "common/crc32.h"
#include "common/diagnostics.h"
#include "common/library_services.h"
#include "parallel/bit_stitcher.h"
#include "common/worker_crew.h"

namespace qvek2 {

namespace {

enum class JobState : int32_t { FREE, FILLING, QUEUED, RUNNING, DONE, DELIVERING };

struct Job {
    // The work array the block is sorted in, from the moment the feeder
    // takes it until the block is either delivered or parked: the feeder's
    // entry bytes from entryBytesOffset, sorted there by the induced sort
    // with its scratch below them, or for the other sorts the 16-bit entries
    // from the start; after coding, the coded bytes from 2 x blockLength +
    // kInPlaceGap on.
    uint32_t* buffer;
    // Null, or where the coded bytes wait for their turn, from kInPlaceGap
    // on, once buffer went back to the pool.
    uint8_t* parked;
    char* logText;  // blockLogCapacity bytes at verbosity 2 and above, else null
    JobState state;
    int32_t blockLength;
    int32_t blockNumber;
    // Results.
    uint8_t* coded;
    DetachedBlockBits bits;
    uint32_t blockCRC;
    size_t logLength;
    SectionBits sectionBits;
};


enum class ItemKind : int32_t { HEADER, BLOCK, TRAILER };

struct Item {
    ItemKind kind;
    int32_t job;
};

}  // namespace

class CompressPipeline final : public CrewOwner {
  public:
    int32_t blockLevel;
    int32_t verbosity;

    int32_t workerCount;
    int32_t jobCount;
    BlockEncoder** encoders;  // a worker's own sort arrays; workArray2 is the job's
    CrewMember* members;
    int32_t* queueSlots;
    Job* jobs;
    // Every work array and every parking buffer, for the end; the free ones
    // in the two rings below.
    uint32_t** workArrays;
    uint8_t** parkingBuffers;
    int32_t workArrayCount;
    int32_t parkingCount;
    uint32_t parkingBytes;

    // crew.lock also guards the job states and the free list.
    WorkerCrew crew;
    Ring<int32_t> freeJobs;     // feeder side
    Ring<uint32_t*> freeWorkArrays;
    Ring<uint8_t*> freeParking;
    // The feeder found no job or no work array free: waitForOutput also
    // returns as soon as it could have both.
    bool feederWaiting = false;
    Ring<Item> items;           // the stream's pieces in order, writer side
    int32_t fillingJob = -1;

    // Feeder state, caller's thread only: the open block's entries (in the
    // filling job's buffer), the run still pending, and the block's number.
    int32_t blockCapacity;
    EntryBytes entries{nullptr, 0};
    PendingRun run;
    int32_t blockNumber = 1;

    // Writer state, caller's thread only.
    uint32_t combinedCRC = 0;
    BitStitcher stitcher;
    const uint8_t* segment = nullptr;
    uint32_t segmentLength = 0;
    uint32_t segmentPosition = 0;
    int32_t segmentJob = -1;  // the job whose buffer segment points into
    uint8_t frameBytes[32];

    bool ready = false;  // the tables exist; destroy walks them

    void runJob(int32_t worker, int32_t job) override;
    void jobTaken(int32_t job) override { jobs[job].state = JobState::RUNNING; }
    void jobDone(int32_t job) override;
    [[nodiscard]] bool headReady() const;
    [[nodiscard]] bool blockCanOpen() const {
        return fillingJob < 0 && !freeJobs.empty() && !freeWorkArrays.empty();
    }
    void stitchHead();
};

namespace {

// Where the feeder leaves a job's entries, one byte each: above the 16-bit
// entries the other sorts take and the induced sort's scratch (half a
// block's length in words, its LMS list at most), and below the end of the
// buffer by more than a block.
[[nodiscard]] size_t entryBytesOffset(int32_t blockLevel) {
    return 2u * static_cast<size_t>(kBlockUnit) * static_cast<size_t>(blockLevel);
}

}  // namespace

void CompressPipeline::runJob(int32_t worker, int32_t j) {
    BlockEncoder& encoder = *encoders[worker];
    Job& job = jobs[j];
    encoder.workArray2 = job.buffer;
    // The 16-bit entries wait in the worker's own array, which the sort
    // takes over: the induced sort reads the bytes, and only a block that
    // goes to the other sorts has them copied into the job's array.
    encoder.block = reinterpret_cast<uint16_t*>(encoder.workArray1);
    encoder.entryBytes = reinterpret_cast<uint8_t*>(job.buffer) + entryBytesOffset(blockLevel);
    encoder.blockLength = job.blockLength;
    encoder.blockNumber = job.blockNumber;
    encoder.log = DiagnosticLog{};
    if (job.logText != nullptr) {
        encoder.log.text = job.logText;
        encoder.log.capacity = blockLogCapacity(verbosity);
    }
    takeEntries(encoder, encoder.entryBytes);
    job.bits = emitDetachedBlock(encoder, BitStitcher::kInPlaceGap);
    job.coded = encoder.outputBytes;
    job.blockCRC = encoder.blockCRC;
    job.logLength = encoder.log.length;
    job.sectionBits = encoder.sectionBits;
    // The coded block must fit where the single-threaded layout puts it.
    const size_t end = static_cast<size_t>(job.coded - reinterpret_cast<uint8_t*>(job.buffer)) +
                       static_cast<size_t>((job.bits.bitLength + 7) / 8);
    if (end > workArray2Bytes(blockLevel)) {
        reportInternalError(5003);
    }

    // A block that must wait for older ones would hold its whole work array
    // for bytes that are mostly a quarter of it: moved to a parking buffer
    // where one is free and large enough, the array goes back (jobDone) to
    // the next block. Never waited for, so no block depends on another's
    // memory; one that finds none keeps its array, as every block did.
    const size_t codedBytes = static_cast<size_t>((job.bits.bitLength + 7) / 8);
    if (parkingCount == 0 || codedBytes + BitStitcher::kInPlaceGap > parkingBytes) return;
    uint8_t* parking = nullptr;
    {
        std::lock_guard<std::mutex> guard(crew.lock);
        if (!freeParking.empty()) parking = freeParking.pop();
    }
    if (parking == nullptr) return;
    std::memcpy(parking + BitStitcher::kInPlaceGap, job.coded, codedBytes);
    job.parked = parking;
    job.coded = parking + BitStitcher::kInPlaceGap;
}

void CompressPipeline::jobDone(int32_t j) {
    Job& job = jobs[j];
    job.state = JobState::DONE;
    if (job.parked != nullptr) {
        freeWorkArrays.push(job.buffer);
        job.buffer = nullptr;
    }
}

bool CompressPipeline::headReady() const {
    if (items.empty()) return false;
    const Item& item = items.front();
    return item.kind != ItemKind::BLOCK || jobs[item.job].state == JobState::DONE;
}

// The oldest piece goes onto the stream; caller's thread, head ready.
void CompressPipeline::stitchHead() {
    const Item item = items.pop();
    segmentPosition = 0;
    segmentJob = -1;
    if (item.kind == ItemKind::HEADER) {
        uint8_t header[kStreamHeaderBytes];
        streamHeaderBytes(blockLevel, header);
        // Written as four bytes: the last is still held when they are done.
        segmentLength = static_cast<uint32_t>(
            stitcher.append(header, 8 * kStreamHeaderBytes, 8 * (kStreamHeaderBytes - 1), frameBytes));
        segment = frameBytes;
        return;
    }
    if (item.kind == ItemKind::TRAILER) {
        if (verbosity >= 2) {
            DiagnosticLog standardError;
            diagnostics::finalCombinedCRC(standardError, combinedCRC);
        }
        uint8_t trailer[kStreamTrailerBytes];
        streamTrailerBytes(combinedCRC, trailer);
        size_t length = stitcher.append(trailer, 8 * kStreamTrailerBytes, 8 * kStreamTrailerBytes,
                                        frameBytes);
        length += stitcher.finish(frameBytes + length);
        segmentLength = static_cast<uint32_t>(length);
        segment = frameBytes;
        return;
    }
    Job& job = jobs[item.job];
    combinedCRC = combineCrc(combinedCRC, job.blockCRC);
    if (verbosity >= 2) {
        DiagnosticLog standardError;
        diagnostics::blockSummary(standardError, job.blockNumber, job.blockCRC, combinedCRC,
                                  job.blockLength);
        std::fwrite(job.logText, 1, job.logLength, stderr);
        if (verbosity >= 3) {
            printSectionSizes(standardError, job.sectionBits,
                              static_cast<uint32_t>(stitcher.bitPhase()));
        }
    }
    uint8_t* destination = job.coded - BitStitcher::kInPlaceGap;
    segmentLength = static_cast<uint32_t>(
        stitcher.append(job.coded, job.bits.bitLength, job.bits.bitsBeforeLastWrite, destination));
    segment = destination;
    segmentJob = item.job;
    job.state = JobState::DELIVERING;
}

namespace {

// Work arrays for the blocks being sorted and two more, so that a block is
// ready for each of the next two workers to finish while the feeder fills
// another; the other jobs in flight are blocks that wait for older ones,
// parked in buffers of a coded block's usual size. With four workers or
// fewer that leaves nothing to park.
[[nodiscard]] int32_t workArraysFor(int32_t workers, int32_t jobCount) {
    return std::min(jobCount, workers + 2);
}

// A block coded to more than its entries and a sixty-fourth (incompressible
// data codes to about its entries and 0.5%) keeps its work array instead.
[[nodiscard]] uint32_t parkingBytesFor(int32_t blockLevel) {
    const auto entries = static_cast<uint32_t>(kBlockUnit) * static_cast<uint32_t>(blockLevel);
    return static_cast<uint32_t>(BitStitcher::kInPlaceGap) + entries + entries / 64;
}

}  // namespace

CompressPipeline* createCompressPipeline(const AllocationHooks& hooks, const CodingSettings& settings,
                                         int32_t workers, uint32_t encoderRecordBytes) {
    const int32_t jobCount = jobsInFlight(workers);
    const int32_t workArrayCount = workArraysFor(workers, jobCount);
    const int32_t parkingCount = jobCount - workArrayCount;

    void* memory = allocateBytes(hooks, sizeof(CompressPipeline));
    if (memory == nullptr) return nullptr;
    auto* p = new (memory) CompressPipeline{};
    p->blockLevel = settings.blockLevel;
    p->verbosity = settings.verbosity;
    p->workerCount = workers;
    p->jobCount = jobCount;
    p->workArrayCount = workArrayCount;
    p->parkingCount = parkingCount;
    p->parkingBytes = parkingBytesFor(settings.blockLevel);
    p->blockCapacity = blockCapacity(settings.blockLevel);

    // Every table first, so that a failure part-way leaves only null
    // entries for destroyCompressPipeline to skip.
    const auto count = static_cast<uint32_t>(workers);
    const auto slots = static_cast<uint32_t>(jobCount);
    p->encoders = static_cast<BlockEncoder**>(allocateBytes(hooks, sizeof(BlockEncoder*) * count));
    p->members = static_cast<CrewMember*>(allocateBytes(hooks, sizeof(CrewMember) * count));
    p->queueSlots = static_cast<int32_t*>(allocateBytes(hooks, 4u * slots));
    p->jobs = static_cast<Job*>(allocateBytes(hooks, sizeof(Job) * slots));
    p->freeJobs.slots = static_cast<int32_t*>(allocateBytes(hooks, 4u * slots));
    p->items.slots = static_cast<Item*>(allocateBytes(hooks, sizeof(Item) * (slots + 4)));
    const auto arrays = static_cast<uint32_t>(workArrayCount);
    const auto parkings = static_cast<uint32_t>(std::max(parkingCount, 1));
    p->workArrays = static_cast<uint32_t**>(allocateBytes(hooks, sizeof(uint32_t*) * arrays));
    p->freeWorkArrays.slots =
        static_cast<uint32_t**>(allocateBytes(hooks, sizeof(uint32_t*) * arrays));
    p->parkingBuffers = static_cast<uint8_t**>(allocateBytes(hooks, sizeof(uint8_t*) * parkings));
    p->freeParking.slots = static_cast<uint8_t**>(allocateBytes(hooks, sizeof(uint8_t*) * parkings));
    bool complete = p->encoders != nullptr && p->members != nullptr && p->queueSlots != nullptr &&
                    p->jobs != nullptr && p->freeJobs.slots != nullptr && p->items.slots != nullptr &&
                    p->workArrays != nullptr && p->freeWorkArrays.slots != nullptr &&
                    p->parkingBuffers != nullptr && p->freeParking.slots != nullptr;
    if (!complete) {
        destroyCompressPipeline(p, hooks);
        return nullptr;
    }
    for (int32_t w = 0; w < workers; ++w) {
        p->encoders[w] = nullptr;
        new (&p->members[w]) CrewMember{};
    }
    for (int32_t j = 0; j < jobCount; ++j) p->jobs[j] = Job{};
    for (int32_t a = 0; a < workArrayCount; ++a) p->workArrays[a] = nullptr;
    for (int32_t b = 0; b < parkingCount; ++b) p->parkingBuffers[b] = nullptr;
    p->freeJobs.capacity = jobCount;
    p->freeWorkArrays.capacity = workArrayCount;
    p->freeParking.capacity = parkingCount;
    p->items.capacity = jobCount + 4;
    p->crew.attach(p, p->members, workers, p->queueSlots, jobCount);
    p->ready = true;

    for (int32_t w = 0; complete && w < workers; ++w) {
        void* record = allocateBytes(
            hooks, std::max(encoderRecordBytes, static_cast<uint32_t>(sizeof(BlockEncoder))));
        if (record == nullptr) {
            complete = false;
            break;
        }
        BlockEncoder& e = *new (record) BlockEncoder{};
        p->encoders[w] = &e;
        e.workArray1 = static_cast<uint32_t*>(allocateBytes(hooks, workArray1Bytes(settings.blockLevel)));
        e.bucketCounts = static_cast<uint32_t*>(allocateBytes(hooks, kBucketCountBytes));
        if (e.workArray1 == nullptr || e.bucketCounts == nullptr) complete = false;
        prepareEncoder(e, settings);
    }
    for (int32_t a = 0; complete && a < workArrayCount; ++a) {
        auto* array = static_cast<uint32_t*>(allocateBytes(hooks, workArray2Bytes(settings.blockLevel)));
        p->workArrays[a] = array;
        if (array == nullptr) complete = false;
        else p->freeWorkArrays.push(array);
    }
    for (int32_t b = 0; complete && b < parkingCount; ++b) {
        auto* buffer = static_cast<uint8_t*>(allocateBytes(hooks, p->parkingBytes));
        p->parkingBuffers[b] = buffer;
        if (buffer == nullptr) complete = false;
        else p->freeParking.push(buffer);
    }
    for (int32_t j = 0; complete && j < jobCount; ++j) {
        Job& job = p->jobs[j];
        if (settings.verbosity >= 2) {
            job.logText = static_cast<char*>(
                allocateBytes(hooks, static_cast<uint32_t>(blockLogCapacity(settings.verbosity))));
            if (job.logText == nullptr) complete = false;
        }
        job.state = JobState::FREE;
        p->freeJobs.push(j);
    }
    if (!complete) {
        destroyCompressPipeline(p, hooks);
        return nullptr;
    }
    return p;
}

void destroyCompressPipeline(CompressPipeline* p, const AllocationHooks& hooks) {
    if (p == nullptr) return;
    if (p->ready) {
        p->crew.stop();
        for (int32_t w = 0; w < p->workerCount; ++w) {
            BlockEncoder* e = p->encoders[w];
            if (e != nullptr) {
                releaseBytes(hooks, e->workArray1);
                releaseBytes(hooks, e->bucketCounts);
                e->~BlockEncoder();
                releaseBytes(hooks, e);
            }
            p->members[w].~CrewMember();
        }
        for (int32_t a = 0; a < p->workArrayCount; ++a) releaseBytes(hooks, p->workArrays[a]);
        for (int32_t b = 0; b < p->parkingCount; ++b) releaseBytes(hooks, p->parkingBuffers[b]);
        for (int32_t j = 0; j < p->jobCount; ++j) releaseBytes(hooks, p->jobs[j].logText);
    }
    releaseBytes(hooks, p->encoders);
    releaseBytes(hooks, p->members);
    releaseBytes(hooks, p->queueSlots);
    releaseBytes(hooks, p->jobs);
    releaseBytes(hooks, p->freeJobs.slots);
    releaseBytes(hooks, p->items.slots);
    releaseBytes(hooks, p->workArrays);
    releaseBytes(hooks, p->freeWorkArrays.slots);
    releaseBytes(hooks, p->parkingBuffers);
    releaseBytes(hooks, p->freeParking.slots);
    p->~CompressPipeline();
    releaseBytes(hooks, p);
}

namespace {

// Where a free job takes the block's entries, in a free work array, or null
// when every job or every array is taken.
[[nodiscard]] uint8_t* acquireBlock(CompressPipeline& p) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    if (p.fillingJob >= 0) reportInternalError(5004);
    p.feederWaiting = !p.blockCanOpen();
    if (p.feederWaiting) return nullptr;
    const int32_t j = p.freeJobs.pop();
    Job& job = p.jobs[j];
    job.buffer = p.freeWorkArrays.pop();
    job.parked = nullptr;
    job.state = JobState::FILLING;
    p.fillingJob = j;
    return reinterpret_cast<uint8_t*>(job.buffer) + entryBytesOffset(p.blockLevel);
}

void submitBlock(CompressPipeline& p, int32_t blockLength, int32_t blockNumber) {
    const int32_t j = p.fillingJob;
    if (j < 0) reportInternalError(5005);
    p.fillingJob = -1;
    Job& job = p.jobs[j];
    job.blockLength = blockLength;
    job.blockNumber = blockNumber;
    p.items.push(Item{ItemKind::BLOCK, j});
    p.crew.submit(j, [&] { job.state = JobState::QUEUED; });
}

}  // namespace

bool openBlock(CompressPipeline& p) {
    if (p.entries.bytes == nullptr) p.entries.bytes = acquireBlock(p);
    return p.entries.bytes != nullptr;
}

size_t takeInput(CompressPipeline& p, const uint8_t* input, size_t available) {
    return takeIntoEntryBytes(p.entries, p.run, p.blockCapacity, input, available);
}

bool blockFull(const CompressPipeline& p) { return p.entries.length >= p.blockCapacity; }

// An empty block keeps its job, which the next block fills.
void closeBlock(CompressPipeline& p, BlockEnd end) {
    if (end != BlockEnd::FULL) closeRunIntoEntryBytes(p.entries, p.run);
    if (p.blockNumber == 1) p.items.push(Item{ItemKind::HEADER, -1});
    if (p.entries.length > 0) {
        submitBlock(p, p.entries.length, p.blockNumber);
        p.entries.bytes = nullptr;
    }
    if (end == BlockEnd::LAST) {
        p.items.push(Item{ItemKind::TRAILER, -1});
        return;
    }
    p.entries.length = 0;
    p.blockNumber += 1;
}

bool untouched(const CompressPipeline& p) {
    return p.blockNumber == 1 && p.entries.length == 0 && p.run.empty();
}

uint32_t deliverOutput(CompressPipeline& p, uint8_t* destination, uint32_t room) {
    uint32_t delivered = 0;
    for (;;) {
        if (p.segmentPosition < p.segmentLength) {
            const uint32_t n = std::min(room - delivered, p.segmentLength - p.segmentPosition);
            std::memcpy(destination + delivered, p.segment + p.segmentPosition, n);
            p.segmentPosition += n;
            delivered += n;
            if (p.segmentPosition < p.segmentLength) return delivered;
        }
        if (p.segmentJob >= 0) {
            std::lock_guard<std::mutex> guard(p.crew.lock);
            Job& job = p.jobs[p.segmentJob];
            if (job.parked != nullptr) {
                p.freeParking.push(job.parked);
                job.parked = nullptr;
            } else {
                p.freeWorkArrays.push(job.buffer);
                job.buffer = nullptr;
            }
            job.state = JobState::FREE;
            p.freeJobs.push(p.segmentJob);
            p.segmentJob = -1;
        }
        {
            std::lock_guard<std::mutex> guard(p.crew.lock);
            if (!p.headReady()) return delivered;
        }
        p.stitchHead();
    }
}

bool outputPending(const CompressPipeline& p) {
    return p.segmentPosition < p.segmentLength || p.segmentJob >= 0 || !p.items.empty();
}

void waitForOutput(CompressPipeline& p) {
    std::unique_lock<std::mutex> guard(p.crew.lock);
    if (p.items.empty()) return;
    p.crew.jobFinished.wait(
        guard, [&] { return p.headReady() || (p.feederWaiting && p.blockCanOpen()); });
}

}  // namespace qvek2
