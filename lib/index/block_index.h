// The index record behind the public QvIndex and the two jobs done over it.
//
// The entries are kept in one array obtained through the caller's hooks and
// grown by doubling while the index is built; the record never points into
// the compressed buffer, which stays the caller's.
#ifndef QVEK2_INDEX_BLOCK_INDEX_H
#define QVEK2_INDEX_BLOCK_INDEX_H

#include <cstdint>
#include <cstring>

#include "common/allocation_hooks.h"
#include "qvek2.h"

struct QvIndex {
    qvek2::AllocationHooks hooks;
    QvIndexEntry* entries = nullptr;
    uint64_t entryCount = 0;
    uint64_t entryCapacity = 0;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    // The fingerprint of the buffer the index describes (saved_index.cpp).
    uint64_t bufferLength = 0;
    uint32_t headCrc = 0;
    uint32_t tailCrc = 0;
};

namespace qvek2 {

// Fills an empty index (its hooks set) from data[0..length) with `workers`
// threads. On failure the index may hold entries; the caller frees it.
[[nodiscard]] QvStatus buildIndex(QvIndex& index, const uint8_t* data, uint64_t length,
                                  int32_t workers);

// Decodes [offset, offset + count) of what the index describes into
// destination; the range lies within the index's uncompressed size.
[[nodiscard]] QvStatus readRange(const QvIndex& index, const uint8_t* data, uint64_t length,
                                 uint64_t offset, uint8_t* destination, uint64_t count,
                                 int32_t workers);

// The saved form: its length, and the index written into that many bytes.
[[nodiscard]] uint64_t savedIndexLength(const QvIndex& index);
void saveIndex(const QvIndex& index, uint8_t* destination);

// Records the fingerprint of the buffer an index was built from.
void takeFingerprint(QvIndex& index, const uint8_t* data, uint64_t length);

// Fills an empty index (its hooks set) from its saved form, checked and
// compared with data[0..length): DATA_ERROR_MAGIC (not a saved index of this
// version), DATA_ERROR (damaged), PARAM_ERROR (the index of other data),
// MEM_ERROR. On failure the index may hold entries; the caller frees it.
[[nodiscard]] QvStatus loadIndex(QvIndex& index, const uint8_t* saved, uint64_t savedLength,
                                 const uint8_t* data, uint64_t length);

enum class HeaderOutcome { STREAM, NOT_A_STREAM, CUT_SHORT };

// The stream header at byte `at` of data[0..length), as the decoder reads
// one: byte by byte, refusing at the first byte that cannot belong to one,
// waiting for more at the end of the data. level is set for a STREAM.
[[nodiscard]] HeaderOutcome readHeader(const uint8_t* data, uint64_t length, uint64_t at,
                                       int32_t& level);

// Appends to an array obtained through the hooks, doubling its room (from
// `firstCapacity`) when it is full; MEM_ERROR leaves the array as it was.
template <class T>
[[nodiscard]] QvStatus appendGrowing(const AllocationHooks& hooks, T*& items, uint64_t& count,
                                     uint64_t& capacity, uint64_t firstCapacity, const T& item) {
    if (count == capacity) {
        const uint64_t grownCapacity = capacity == 0 ? firstCapacity : 2 * capacity;
        const uint64_t bytes = grownCapacity * sizeof(T);
        if (bytes > UINT32_MAX) return QvStatus::MEM_ERROR;
        auto* grown = static_cast<T*>(allocateBytes(hooks, static_cast<uint32_t>(bytes)));
        if (grown == nullptr) return QvStatus::MEM_ERROR;
        if (count > 0) std::memcpy(grown, items, count * sizeof(T));
        releaseBytes(hooks, items);
        items = grown;
        capacity = grownCapacity;
    }
    items[count++] = item;
    return QvStatus::OK;
}

// Appends the entry of the block at bits [firstBit, endBit) of a stream, the
// next of its blocks, and counts its bytes into the index's size.
[[nodiscard]] QvStatus appendBlock(QvIndex& index, uint32_t stream, uint32_t blockNumber,
                                   int32_t level, uint64_t firstBit, uint64_t endBit,
                                   uint64_t uncompressedLength, uint32_t crc);

// Releases the entries (not the record).
void releaseEntries(QvIndex& index);

}  // namespace qvek2

#endif
