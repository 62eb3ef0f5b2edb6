// Reading a range through the index: the blocks that hold it, in batches of
// one block per worker and of one level (the checkers are made ready for a
// level on the caller's thread), each decoded from its bit offset, its CRC
// checked, and its share of the range expanded straight into the caller's
// buffer; blocks never overlap there, so the workers share nothing.
#include <algorithm>
#include <array>

#include "decompress/run_expansion.h"
#include "index/block_checkers.h"
#include "index/block_index.h"

namespace qvek2 {
namespace {

// The first entry whose bytes reach beyond offset.
uint64_t firstEntryHolding(const QvIndex& index, uint64_t offset) {
    const QvIndexEntry* begin = index.entries;
    const QvIndexEntry* end = index.entries + index.entryCount;
    const QvIndexEntry* found = std::upper_bound(
        begin, end, offset, [](uint64_t value, const QvIndexEntry& e) {
            return value < e.uncompressedOffset + e.uncompressedLength;
        });
    return static_cast<uint64_t>(found - begin);
}

// Expands the block's bytes from `skip` on into out, `take` of them. The
// bytes before skip are expanded into a scratch area and dropped: a run can
// straddle skip, so there is no way to the middle of a block but through it.
bool expandShare(const uint8_t* walked, int32_t codedLength, uint64_t skip, uint8_t* out,
                 uint64_t take) {
    RunExpansion e;
    std::array<uint8_t, 4096> scratch{};
    while (skip > 0) {
        const auto room = static_cast<uint32_t>(std::min<uint64_t>(skip, scratch.size()));
        const uint32_t written = expandRuns(e, walked, codedLength, scratch.data(), room);
        if (written == 0) return false;
        skip -= written;
    }
    while (take > 0) {
        const auto room = static_cast<uint32_t>(std::min<uint64_t>(take, uint64_t{1} << 30));
        const uint32_t written = expandRuns(e, walked, codedLength, out, room);
        if (written == 0) return false;
        out += written;
        take -= written;
    }
    return true;
}

}  // namespace

QvStatus readRange(const QvIndex& index, const uint8_t* data, uint64_t length, uint64_t offset,
                   uint8_t* destination, uint64_t count, int32_t workers) {
    if (count == 0) return QvStatus::OK;
    const uint64_t rangeEnd = offset + count;
    CheckerSet checkers(index.hooks);
    std::array<QvStatus, QV_MAX_WORKERS> outcomes{};
    uint64_t next = firstEntryHolding(index, offset);
    while (next < index.entryCount && index.entries[next].uncompressedOffset < rangeEnd) {
        // A batch: consecutive blocks of one level, one per worker.
        const int32_t level = index.entries[next].blockLevel;
        int32_t batchSize = 0;
        while (batchSize < workers && next + static_cast<uint64_t>(batchSize) < index.entryCount) {
            const QvIndexEntry& e = index.entries[next + static_cast<uint64_t>(batchSize)];
            if (e.uncompressedOffset >= rangeEnd || e.blockLevel != level) break;
            ++batchSize;
        }
        if (checkers.prepare(level, std::min(workers, batchSize)) != QvStatus::OK)
            return QvStatus::MEM_ERROR;
        const uint64_t first = next;
        runInParallel(workers, batchSize, [&](int32_t worker, int32_t j) {
            const QvIndexEntry& e = index.entries[first + static_cast<uint64_t>(j)];
            BlockChecker& c = checkers[worker];
            const SpanResult r = checkBlockAt(c, data, length, e.bitOffset);
            // Data other than what the index was built from shows here: a
            // block that does not decode, or not as the index has it.
            if (r.outcome != SpanOutcome::BLOCK || r.endBit != e.bitOffset + e.bitLength ||
                r.crc != e.blockCRC || r.expandedLength != e.uncompressedLength) {
                outcomes[static_cast<size_t>(j)] = QvStatus::DATA_ERROR;
                return;
            }
            const uint64_t from = std::max(offset, e.uncompressedOffset);
            const uint64_t to = std::min(rangeEnd, e.uncompressedOffset + e.uncompressedLength);
            const bool expanded = expandShare(c.walked, r.codedLength, from - e.uncompressedOffset,
                                              destination + (from - offset), to - from);
            outcomes[static_cast<size_t>(j)] = expanded ? QvStatus::OK : QvStatus::DATA_ERROR;
        });
        for (int32_t j = 0; j < batchSize; ++j) {
            if (outcomes[static_cast<size_t>(j)] != QvStatus::OK) return outcomes[static_cast<size_t>(j)];
        }
        next += static_cast<uint64_t>(batchSize);
    }
    return QvStatus::OK;
}

}  // namespace qvek2
