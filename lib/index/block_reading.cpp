// Blocks are decoded in batches of one block per worker and of one level
// (the checkers are made ready for a level on the caller's thread), each
// from its bit offset, its CRC checked, and its share of the span expanded
// straight into the caller's buffer; blocks never overlap there, so the
// workers share nothing. Memory is therefore one checker per worker, as
// for the index build, whatever the number of blocks.
#include "index/block_reading.h"

#include <algorithm>
#include <array>

#include "decompress/run_expansion.h"
#include "index/block_checkers.h"

namespace qvek2 {
namespace {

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

// Decodes one block from exactly the bytes that hold its bits: the byte of
// its first bit to the byte of its last. The decoder takes bytes only as a
// read needs them and looks ahead only within what it is given, so the
// bytes on either side (another block's, or none at all at the window's
// edge) are never touched; a block that wants more than its entry's bits
// ends cut short and is refused like any other mismatch.
bool decodeOne(BlockChecker& c, const QvIndexEntry& e, const FileWindow& window, uint64_t skip,
               uint8_t* out, uint64_t take) {
    const uint64_t firstByte = e.bitOffset / 8;
    const uint64_t endByte = (e.bitOffset + e.bitLength + 7) / 8;
    const uint64_t firstBit = e.bitOffset & 7u;
    const SpanResult r =
        checkBlockAt(c, window.bytes + (firstByte - window.offset), endByte - firstByte, firstBit);
    if (r.outcome != SpanOutcome::BLOCK || r.endBit != firstBit + e.bitLength ||
        r.crc != e.blockCRC || r.expandedLength != e.uncompressedLength) {
        return false;
    }
    return take == 0 || expandShare(c.walked, r.codedLength, skip, out, take);
}

}  // namespace

QvStatus decodeBlockRun(const AllocationHooks& hooks, const QvIndexEntry* entries, uint64_t count,
                        const FileWindow& window, uint64_t skip, uint64_t take, uint8_t* out,
                        int32_t workers) {
    const uint64_t from = skip;
    const uint64_t to = skip + take;
    CheckerSet checkers(hooks);
    std::array<bool, QV_MAX_WORKERS> decoded{};
    std::array<uint64_t, QV_MAX_WORKERS> starts{};
    uint64_t next = 0;
    uint64_t position = 0;  // of entries[next]'s first byte in the span
    while (next < count) {
        // A batch: consecutive blocks of one level, one per worker.
        const int32_t level = entries[next].blockLevel;
        int32_t batchSize = 0;
        uint64_t end = position;
        while (batchSize < workers && next + static_cast<uint64_t>(batchSize) < count) {
            const QvIndexEntry& e = entries[next + static_cast<uint64_t>(batchSize)];
            if (e.blockLevel != level) break;
            starts[static_cast<size_t>(batchSize)] = end;
            end += e.uncompressedLength;
            ++batchSize;
        }
        if (checkers.prepare(level, std::min(workers, batchSize)) != QvStatus::OK)
            return QvStatus::MEM_ERROR;
        const uint64_t first = next;
        runInParallel(workers, batchSize, [&](int32_t worker, int32_t j) {
            const QvIndexEntry& e = entries[first + static_cast<uint64_t>(j)];
            const uint64_t start = starts[static_cast<size_t>(j)];
            // The share of [from, to) the block holds; an empty one at the
            // span's edge when the block holds none of it.
            const uint64_t shareFrom = std::clamp(from, start, start + e.uncompressedLength);
            const uint64_t shareTo = std::clamp(to, shareFrom, start + e.uncompressedLength);
            decoded[static_cast<size_t>(j)] =
                decodeOne(checkers[worker], e, window, shareFrom - start,
                          out + (std::max(shareFrom, from) - from), shareTo - shareFrom);
        });
        for (int32_t j = 0; j < batchSize; ++j) {
            if (!decoded[static_cast<size_t>(j)]) return QvStatus::DATA_ERROR;
        }
        next += static_cast<uint64_t>(batchSize);
        position = end;
    }
    return QvStatus::OK;
}

}  // namespace qvek2
