// Reading a range through the index: the blocks that hold it, found by
// their uncompressed offsets and decoded as any run of blocks is
// (block_reading.cpp), from the whole buffer taken as the window.
#include <algorithm>

#include "index/block_index.h"
#include "index/block_reading.h"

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

}  // namespace

QvStatus readRange(const QvIndex& index, const uint8_t* data, uint64_t length, uint64_t offset,
                   uint8_t* destination, uint64_t count, int32_t workers) {
    if (count == 0) return QvStatus::OK;
    const uint64_t first = firstEntryHolding(index, offset);
    uint64_t last = first;
    while (last < index.entryCount && index.entries[last].uncompressedOffset < offset + count)
        ++last;
    const FileWindow whole{data, length, 0};
    return decodeBlockRun(index.hooks, index.entries + first, last - first, whole,
                          offset - index.entries[first].uncompressedOffset, count, destination,
                          workers);
}

}  // namespace qvek2
