#include "parallel/compress_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compress/compress_state.h"
#include "common/crc32.h"
#include "common/diagnostics.h"
#include "common/library_services.h"
#include "parallel/bit_stitcher.h"
#include "common/worker_crew.h"

namespace qvek2 {

namespace {

constexpr int32_t kJobsPerWorker = 2;

enum class JobState : int32_t { FREE, FILLING, QUEUED, RUNNING, DONE, DELIVERING };

struct Job {
    // workArray2 of the block: the feeder's entry bytes from
    // entryBytesOffset, the worker's 16-bit entries from the start; after
    // coding, the coded bytes from 2 x blockLength + kInPlaceGap on.
    uint32_t* buffer;
    char* logText;  // blockLogCapacity bytes at verbosity 2 and above, else null
    JobState state;
    int32_t blockLength;
    int32_t blockNumber;
    // Results.
    uint8_t* coded;
    DetachedBlockBits bits;
    uint32_t blockCRC;
    size_t logLength;
    uint64_t sectionBits[5];
};


enum class ItemKind : int32_t { HEADER, BLOCK, TRAILER };

struct Item {
    ItemKind kind;
    int32_t job;
};

}  // namespace

class CompressPipeline final : public CrewOwner {
  public:
    QvStream* stream;
    int32_t blockLevel;
    int32_t verbosity;
    int32_t workFactor;

    int32_t workerCount;
    int32_t jobCount;
    CompressState** records;  // a worker's own sort arrays; workArray2 is the job's
    CrewMember* members;
    int32_t* queueSlots;
    Job* jobs;
    bool ready = false;  // the tables exist; destroy walks them

    // crew.lock also guards the job states and the free list.
    WorkerCrew crew;
    Ring<int32_t> freeJobs;     // feeder side
    Ring<Item> items;           // the stream's pieces in order, writer side
    int32_t fillingJob = -1;

    // Writer state, caller's thread only.
    BitStitcher stitcher;
    uint32_t combinedCRC = 0;
    const uint8_t* segment = nullptr;
    uint32_t segmentLength = 0;
    uint32_t segmentPosition = 0;
    int32_t segmentJob = -1;  // the job whose buffer segment points into
    uint8_t frameBytes[32];

    void runJob(int32_t worker, int32_t job) override;
    void jobTaken(int32_t job) override { jobs[job].state = JobState::RUNNING; }
    void jobDone(int32_t job) override { jobs[job].state = JobState::DONE; }
    [[nodiscard]] bool headReady() const;
    void stitchHead();
};

namespace {

// Where the feeder leaves a job's entries, one byte each: above the 16-bit
// entries they become, and below the end of the buffer by more than a block.
[[nodiscard]] size_t entryBytesOffset(int32_t blockLevel) {
    return 200000u * static_cast<size_t>(blockLevel);
}

// The block's entries from the feeder's bytes, with the block's CRC and
// in-use flags. The entries spell the input exactly: every run of four
// equal values is followed by its count of further copies, everything else
// stands for itself, and a run pending at a block's end is not in the block
// at all but in the next one. So the CRC runs over the entry bytes
// themselves, stretch by stretch between the counts.
void takeEntries(CompressState& s, const uint8_t* const entries) {
    const int32_t n = s.blockLength;
    uint16_t* const block = s.block;
    bool* const inUse = s.inUse;
    std::memset(inUse, 0, sizeof s.inUse);
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + i));
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; i < n; ++i) block[i] = entries[i];
    for (i = 0; i < n; ++i) inUse[entries[i]] = true;

    uint32_t crc = kCrcStart;
    int32_t stretch = 0;  // the first entry not yet in the CRC
    uint32_t previous = 256;
    int32_t same = 0;
    i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Only an entry behind four equal ones can be a count: sixteen
        // entries at a time where none is.
        if (i >= 4 && n - i >= 16) {
            const auto load = [&](int32_t at) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + at));
            };
            const __m128i back1 = load(i - 1);
            const __m128i back2 = load(i - 2);
            const __m128i back3 = load(i - 3);
            const __m128i behindFour = _mm_and_si128(
                _mm_cmpeq_epi8(back1, back2),
                _mm_and_si128(_mm_cmpeq_epi8(back2, back3), _mm_cmpeq_epi8(back3, load(i - 4))));
            if (_mm_movemask_epi8(behindFour) == 0) {
                i += 16;
                // The run open at the end lies within the sixteen, so it
                // holds no count and is as long as its equal entries.
                previous = entries[i - 1];
                same = 1;
                while (same < 4 && entries[i - 1 - same] == previous) ++same;
                continue;
            }
        }
#endif
        const uint32_t value = entries[i];
        if (same == 4) {
            crc = crcUpdateBytes(crc, entries + stretch, static_cast<size_t>(i - stretch));
            crc = crcUpdateRepeated(crc, static_cast<uint8_t>(previous), value);
            stretch = i + 1;
            previous = 256;
            same = 0;
        } else {
            same = value == previous ? same + 1 : 1;
            previous = value;
        }
        ++i;
    }
    s.blockCRC = crcUpdateBytes(crc, entries + stretch, static_cast<size_t>(n - stretch));
}

void printSectionSizes(const uint64_t (&bits)[5], int phase) {
    int32_t bytes[5];
    for (int i = 0; i < 5; ++i) bytes[i] = static_cast<int32_t>((static_cast<uint64_t>(phase) + bits[i]) / 8);
    DiagnosticLog standardError;
    diagnostics::mappingBytes(standardError, bytes[1] - bytes[0]);
    diagnostics::selectorBytes(standardError, bytes[2] - bytes[1]);
    diagnostics::codeLengthBytes(standardError, bytes[3] - bytes[2]);
    diagnostics::codeBytes(standardError, bytes[4] - bytes[3]);
}

}  // namespace

void CompressPipeline::runJob(int32_t worker, int32_t j) {
    CompressState& record = *records[worker];
    Job& job = jobs[j];
    record.workArray2 = job.buffer;
    record.block = reinterpret_cast<uint16_t*>(job.buffer);
    record.blockLength = job.blockLength;
    record.blockNumber = job.blockNumber;
    record.log = DiagnosticLog{};
    if (job.logText != nullptr) {
        record.log.text = job.logText;
        record.log.capacity = blockLogCapacity(verbosity);
    }
    takeEntries(record,
                reinterpret_cast<const uint8_t*>(job.buffer) + entryBytesOffset(blockLevel));
    job.bits = emitDetachedBlock(record, BitStitcher::kInPlaceGap);
    job.coded = record.outputBytes;
    job.blockCRC = record.blockCRC;
    job.logLength = record.log.length;
    std::memcpy(job.sectionBits, record.sectionBits, sizeof job.sectionBits);
    // The coded block must fit where the single-threaded layout puts it.
    const size_t end = static_cast<size_t>(job.coded - reinterpret_cast<uint8_t*>(job.buffer)) +
                       static_cast<size_t>((job.bits.bitLength + 7) / 8);
    if (end > 400000u * static_cast<size_t>(blockLevel) + 4u * kSortOvershoot) {
        reportInternalError(5003);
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
        if (verbosity >= 3) printSectionSizes(job.sectionBits, stitcher.bitPhase());
    }
    uint8_t* destination = job.coded - BitStitcher::kInPlaceGap;
    segmentLength = static_cast<uint32_t>(
        stitcher.append(job.coded, job.bits.bitLength, job.bits.bitsBeforeLastWrite, destination));
    segment = destination;
    segmentJob = item.job;
    job.state = JobState::DELIVERING;
}

CompressPipeline* createCompressPipeline(const CompressState& s, int32_t workers) {
    QvStream& stream = *s.stream;
    const auto level = static_cast<uint32_t>(s.blockLevel);
    const int32_t jobCount = kJobsPerWorker * workers;

    void* memory = allocateBytes(stream, sizeof(CompressPipeline));
    if (memory == nullptr) return nullptr;
    auto* p = new (memory) CompressPipeline{};
    p->stream = &stream;
    p->blockLevel = s.blockLevel;
    p->verbosity = s.verbosity;
    p->workFactor = s.workFactor;
    p->workerCount = workers;
    p->jobCount = jobCount;

    // Every table first, so that a failure part-way leaves only null
    // entries for destroyCompressPipeline to skip.
    const auto count = static_cast<uint32_t>(workers);
    const auto slots = static_cast<uint32_t>(jobCount);
    p->records = static_cast<CompressState**>(allocateBytes(stream, sizeof(CompressState*) * count));
    p->members = static_cast<CrewMember*>(allocateBytes(stream, sizeof(CrewMember) * count));
    p->queueSlots = static_cast<int32_t*>(allocateBytes(stream, 4u * slots));
    p->jobs = static_cast<Job*>(allocateBytes(stream, sizeof(Job) * slots));
    p->freeJobs.slots = static_cast<int32_t*>(allocateBytes(stream, 4u * slots));
    p->items.slots = static_cast<Item*>(allocateBytes(stream, sizeof(Item) * (slots + 4)));
    bool complete = p->records != nullptr && p->members != nullptr && p->queueSlots != nullptr &&
                    p->jobs != nullptr && p->freeJobs.slots != nullptr && p->items.slots != nullptr;
    if (!complete) {
        destroyCompressPipeline(stream, p);
        return nullptr;
    }
    for (int32_t w = 0; w < workers; ++w) {
        p->records[w] = nullptr;
        new (&p->members[w]) CrewMember{};
    }
    for (int32_t j = 0; j < jobCount; ++j) p->jobs[j] = Job{};
    p->freeJobs.capacity = jobCount;
    p->items.capacity = jobCount + 4;
    p->crew.attach(p, p->members, workers, p->queueSlots, jobCount);
    p->ready = true;

    for (int32_t w = 0; complete && w < workers; ++w) {
        auto* record = static_cast<CompressState*>(allocateBytes(stream, sizeof(CompressState)));
        p->records[w] = record;
        if (record == nullptr) {
            complete = false;
            break;
        }
        new (record) CompressState{};
        record->workArray1 = static_cast<uint32_t*>(allocateBytes(stream, 400000u * level));
        record->bucketCounts = static_cast<uint32_t*>(allocateBytes(stream, 4u * kBucketCountEntries));
        if (record->workArray1 == nullptr || record->bucketCounts == nullptr) complete = false;
        record->sortIndex = record->workArray1;
        record->mtfSymbols = reinterpret_cast<uint16_t*>(record->workArray1);
        record->blockLevel = s.blockLevel;
        record->verbosity = s.verbosity;
        record->workFactor = s.workFactor;
        record->workerCount = 1;
        record->deferSectionSizes = true;
    }
    for (int32_t j = 0; complete && j < jobCount; ++j) {
        Job& job = p->jobs[j];
        job.buffer = static_cast<uint32_t*>(allocateBytes(stream, 400000u * level + 4u * kSortOvershoot));
        if (job.buffer == nullptr) complete = false;
        if (s.verbosity >= 2) {
            job.logText = static_cast<char*>(
                allocateBytes(stream, static_cast<uint32_t>(blockLogCapacity(s.verbosity))));
            if (job.logText == nullptr) complete = false;
        }
        job.state = JobState::FREE;
        p->freeJobs.push(j);
    }
    if (!complete) {
        destroyCompressPipeline(stream, p);
        return nullptr;
    }
    return p;
}

void destroyCompressPipeline(QvStream& stream, CompressPipeline* p) {
    if (p == nullptr) return;
    if (p->ready) {
        p->crew.stop();
        for (int32_t w = 0; w < p->workerCount; ++w) {
            CompressState* record = p->records[w];
            if (record != nullptr) {
                releaseBytes(stream, record->workArray1);
                releaseBytes(stream, record->bucketCounts);
                record->~CompressState();
                releaseBytes(stream, record);
            }
            p->members[w].~CrewMember();
        }
        for (int32_t j = 0; j < p->jobCount; ++j) {
            releaseBytes(stream, p->jobs[j].buffer);
            releaseBytes(stream, p->jobs[j].logText);
        }
    }
    releaseBytes(stream, p->records);
    releaseBytes(stream, p->members);
    releaseBytes(stream, p->queueSlots);
    releaseBytes(stream, p->jobs);
    releaseBytes(stream, p->freeJobs.slots);
    releaseBytes(stream, p->items.slots);
    p->~CompressPipeline();
    releaseBytes(stream, p);
}

uint8_t* acquireBlock(CompressPipeline& p) {
    std::lock_guard<std::mutex> guard(p.crew.lock);
    if (p.fillingJob >= 0) reportInternalError(5004);
    if (p.freeJobs.empty()) return nullptr;
    const int32_t j = p.freeJobs.pop();
    p.jobs[j].state = JobState::FILLING;
    p.fillingJob = j;
    return reinterpret_cast<uint8_t*>(p.jobs[j].buffer) + entryBytesOffset(p.blockLevel);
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

void submitStreamHeader(CompressPipeline& p) { p.items.push(Item{ItemKind::HEADER, -1}); }

void submitStreamTrailer(CompressPipeline& p) { p.items.push(Item{ItemKind::TRAILER, -1}); }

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
            p.jobs[p.segmentJob].state = JobState::FREE;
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

bool waitForOutput(CompressPipeline& p) {
    std::unique_lock<std::mutex> guard(p.crew.lock);
    if (p.items.empty()) return false;
    p.crew.jobFinished.wait(guard, [&] { return p.headReady(); });
    return true;
}

}  // namespace qvek2
