// Building the index: the streams of the buffer one after another, and in
// each the chain of blocks from the end of its header to its trailer.
//
// Only a marker where the previous block ended (or where the header did) is
// a block: coded data can hold a marker's 48 bits by chance, so the scanner's
// hits are only candidates. With workers, a batch of candidates from the
// current boundary is checked at once and the chain is then followed
// through the results; a candidate off the chain costs its check and is
// dropped. The boundary itself is always checked, hit or not, so that what
// stands there is judged exactly as the serial decoder judges it, and the
// first failure along the chain is the status decompression would give.
#include <algorithm>
#include <cstring>

#include "common/crc32.h"
#include "common/format.h"
#include "index/block_checkers.h"
#include "index/block_index.h"
#include "scan/block_scanner.h"

namespace qvek2 {
namespace {

// Candidates per worker and batch: enough that a worker rarely waits for
// the slowest block of the batch, few enough that a batch's scan stays short.
constexpr int32_t kCandidatesPerWorker = 4;

// The candidates of a batch and their results, through the hooks, sized for
// the worker count once.
struct Batch {
    AllocationHooks hooks;
    MarkerHit* hits = nullptr;
    uint64_t* starts = nullptr;
    SpanResult* results = nullptr;
    int32_t capacity = 0;

    ~Batch() {
        releaseBytes(hooks, hits);
        releaseBytes(hooks, starts);
        releaseBytes(hooks, results);
    }
    [[nodiscard]] bool allocate(int32_t workers) {
        capacity = workers == 1 ? 1 : kCandidatesPerWorker * workers + 1;
        const auto n = static_cast<uint32_t>(capacity);
        hits = static_cast<MarkerHit*>(allocateBytes(hooks, n * sizeof(MarkerHit)));
        starts = static_cast<uint64_t*>(allocateBytes(hooks, n * sizeof(uint64_t)));
        results = static_cast<SpanResult*>(allocateBytes(hooks, n * sizeof(SpanResult)));
        return hits != nullptr && starts != nullptr && results != nullptr;
    }
};

class StreamWalker {
  public:
    StreamWalker(QvIndex& index, const uint8_t* data, uint64_t length, int32_t workers)
        : index_(index), data_(data), length_(length), workers_(workers),
          checkers_(index.hooks) {
        batch_.hooks = index.hooks;
    }

    QvStatus run() {
        if (!batch_.allocate(workers_)) return QvStatus::MEM_ERROR;
        uint64_t at = 0;
        for (uint32_t stream = 0;; ++stream) {
            // The tool's rule: after a stream, an end of data or bytes that
            // are not a stream's beginning end the file; before the first,
            // they are no compressed file at all.
            if (stream > 0 && at == length_) break;
            int32_t level = 0;
            const HeaderOutcome header = readHeader(data_, length_, at, level);
            if (header == HeaderOutcome::CUT_SHORT) return QvStatus::UNEXPECTED_EOF;
            if (header == HeaderOutcome::NOT_A_STREAM) {
                if (stream == 0) return QvStatus::DATA_ERROR_MAGIC;
                break;
            }
            const int32_t checkerCount = workers_;
            if (checkers_.prepare(level, checkerCount) != QvStatus::OK) return QvStatus::MEM_ERROR;
            uint64_t endBit = 0;
            const QvStatus status =
                walkStream(stream, level, 8 * (at + kStreamHeaderBytes), endBit);
            if (status != QvStatus::OK) return status;
            at = (endBit + 7) / 8;
            index_.compressedSize = at;
        }
        return QvStatus::OK;
    }

  private:
    // Fills batch_.starts with the boundary and the candidates after it;
    // returns how many.
    // The scan stops where a batch's blocks can end at the most, so that
    // bytes without markers after a stream (garbage, however long) are
    // scanned by one batch at most rather than by every batch near its end.
    int32_t gatherCandidates(uint64_t boundary, int32_t level) {
        batch_.starts[0] = boundary;
        int32_t count = 1;
        if (batch_.capacity == 1) return count;
        uint64_t nextBit = boundary;
        const uint64_t reach = static_cast<uint64_t>(batch_.capacity) * maxCodedBlockBytes(level);
        const uint64_t scanEnd = std::min(length_, boundary / 8 + reach);
        const size_t found = scanForMarkers(data_, static_cast<size_t>(scanEnd), nextBit,
                                            batch_.hits, static_cast<size_t>(batch_.capacity));
        for (size_t i = 0; i < found; ++i) {
            if (batch_.hits[i].bitOffset == boundary) continue;
            if (count == batch_.capacity) break;
            batch_.starts[count++] = batch_.hits[i].bitOffset;
        }
        return count;
    }

    QvStatus walkStream(uint32_t stream, int32_t level, uint64_t boundary, uint64_t& endBit) {
        uint32_t combined = 0;
        uint32_t blockNumber = 0;
        for (;;) {
            const int32_t count = gatherCandidates(boundary, level);
            runInParallel(workers_, count, [&](int32_t worker, int32_t j) {
                batch_.results[j] = checkBlockAt(checkers_[worker], data_, length_, batch_.starts[j]);
            });
            // The candidates are in increasing order after the boundary, and
            // the chain only moves forward, so one pass follows it.
            int32_t j = 0;
            while (j < count && batch_.starts[j] == boundary) {
                const SpanResult& r = batch_.results[j];
                switch (r.outcome) {
                    case SpanOutcome::DAMAGED: return QvStatus::DATA_ERROR;
                    case SpanOutcome::CUT_SHORT: return QvStatus::UNEXPECTED_EOF;
                    case SpanOutcome::TRAILER:
                        if (r.crc != combined) return QvStatus::DATA_ERROR;
                        endBit = r.endBit;
                        return QvStatus::OK;
                    case SpanOutcome::BLOCK: break;
                }
                if (appendBlock(index_, stream, blockNumber++, level, boundary, r.endBit,
                                r.expandedLength, r.crc) != QvStatus::OK)
                    return QvStatus::MEM_ERROR;
                combined = combineCrc(combined, r.crc);
                boundary = r.endBit;
                while (j < count && batch_.starts[j] < boundary) ++j;
            }
        }
    }

    QvIndex& index_;
    const uint8_t* data_;
    uint64_t length_;
    int32_t workers_;
    CheckerSet checkers_;
    Batch batch_;
};

}  // namespace

HeaderOutcome readHeader(const uint8_t* data, uint64_t length, uint64_t at, int32_t& level) {
    for (int i = 0; i < kStreamHeaderBytes; ++i) {
        if (at + static_cast<uint64_t>(i) >= length) return HeaderOutcome::CUT_SHORT;
        const uint8_t byte = data[at + static_cast<uint64_t>(i)];
        if (i < 3 && byte != kSignature[i]) return HeaderOutcome::NOT_A_STREAM;
        if (i == 3 && (byte < levelDigit(kMinLevel) || byte > levelDigit(kMaxLevel)))
            return HeaderOutcome::NOT_A_STREAM;
        if (i == 3) level = byte - levelDigit(0);
    }
    return HeaderOutcome::STREAM;
}

QvStatus appendBlock(QvIndex& index, uint32_t stream, uint32_t blockNumber, int32_t level,
                     uint64_t firstBit, uint64_t endBit, uint64_t uncompressedLength,
                     uint32_t crc) {
    QvIndexEntry entry{};
    entry.bitOffset = firstBit;
    entry.bitLength = endBit - firstBit;
    entry.uncompressedOffset = index.uncompressedSize;
    entry.uncompressedLength = uncompressedLength;
    entry.streamNumber = stream;
    entry.blockNumber = blockNumber;
    entry.blockCRC = crc;
    entry.blockLevel = level;
    const QvStatus status = appendGrowing(index.hooks, index.entries, index.entryCount,
                                          index.entryCapacity, 64, entry);
    if (status == QvStatus::OK) index.uncompressedSize += uncompressedLength;
    return status;
}

QvStatus buildIndex(QvIndex& index, const uint8_t* data, uint64_t length, int32_t workers) {
    StreamWalker walker(index, data, length, workers);
    return walker.run();
}

void releaseEntries(QvIndex& index) {
    releaseBytes(index.hooks, index.entries);
    index.entries = nullptr;
    index.entryCount = 0;
    index.entryCapacity = 0;
}

}  // namespace qvek2
