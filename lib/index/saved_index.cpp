// The saved form of an index, so that a reader need not decode a file again
// to find its blocks. All numbers little-endian:
//
//   offset  bytes  field
//        0      8  magic "QVEK2IDX"
//        8      4  version, 1
//       12      4  flags, 0 (any other value is a later version's)
//       16      8  entry count n
//       24      8  length of the compressed buffer the index was built from
//       32      8  compressed size (where its last stream ends)
//       40      8  uncompressed size
//       48      4  CRC of the buffer's first min(65536, length) bytes
//       52      4  CRC of its last min(65536, length) bytes
//       56   40 n  entries: bit offset, bit length, uncompressed length
//                  (8 bytes each), stream number, block number, block CRC,
//                  level (4 bytes each)
//   56+40n      4  CRC of every byte before it
//
// The uncompressed offsets are not saved: they are the prefix sums of the
// lengths, which the load recomputes, so a saved index cannot contradict
// itself there. The buffer's length and the CRCs of its two ends are the
// fingerprint: cheap to take from a buffer of any size, and a changed block
// anywhere else still fails its own CRC when it is read. CRCs are the
// format's block CRC over the bytes.
#include <algorithm>
#include <cstring>
#include <new>

#include "common/format.h"
#include "index/block_index.h"
#include "index/index_pieces.h"
#include "index/saved_fields.h"

namespace qvek2 {
namespace {

constexpr uint8_t kSavedMagic[8] = {'Q', 'V', 'E', 'K', '2', 'I', 'D', 'X'};
constexpr uint32_t kSavedVersion = 1;
constexpr uint64_t kSavedHeaderBytes = 56;
constexpr uint64_t kSavedEntryBytes = 40;
constexpr uint64_t kSavedCheckBytes = 4;

struct Fingerprint {
    uint64_t length;
    uint32_t headCrc;
    uint32_t tailCrc;
};

Fingerprint fingerprintOf(const uint8_t* data, uint64_t length) {
    const uint64_t span = std::min(length, kFingerprintBytes);
    return {length, crcOfBytes(data, span), crcOfBytes(data + (length - span), span)};
}

// What the index walk guarantees of its entries, checked again on a saved
// index: a damaged one that passed its checksum by chance, or one made by
// other means, must not lead a range read outside the buffer or its arrays.
bool entriesAreSound(const QvIndex& index, uint64_t bufferLength) {
    if (index.compressedSize > bufferLength || index.compressedSize > UINT64_MAX / 8) return false;
    uint64_t total = 0;
    for (uint64_t i = 0; i < index.entryCount; ++i) {
        const QvIndexEntry& e = index.entries[i];
        if (e.blockLevel < kMinLevel || e.blockLevel > kMaxLevel) return false;
        if (e.bitLength < kMarkerBits || e.bitLength > maxCodedBlockBits(e.blockLevel)) return false;
        if (e.bitOffset < 8 * kStreamHeaderBytes) return false;
        if (e.bitOffset > 8 * index.compressedSize ||
            e.bitLength > 8 * index.compressedSize - e.bitOffset) {
            return false;
        }
        // A stream's first block follows its byte-aligned header.
        if (e.blockNumber == 0 && e.bitOffset % 8 != 0) return false;
        if (i == 0) {
            if (e.streamNumber != 0 || e.blockNumber != 0) return false;
        } else {
            const QvIndexEntry& p = index.entries[i - 1];
            const uint64_t previousEnd = p.bitOffset + p.bitLength;
            if (e.streamNumber == p.streamNumber) {
                if (e.blockNumber != p.blockNumber + 1 || e.bitOffset != previousEnd ||
                    e.blockLevel != p.blockLevel) {
                    return false;
                }
            } else if (e.streamNumber < p.streamNumber || e.blockNumber != 0 ||
                       e.bitOffset <= previousEnd) {
                return false;
            }
        }
        if (e.uncompressedLength > UINT64_MAX - total) return false;
        total += e.uncompressedLength;
    }
    return total == index.uncompressedSize;
}

}  // namespace

uint64_t savedIndexLength(const QvIndex& index) {
    return kSavedHeaderBytes + kSavedEntryBytes * index.entryCount + kSavedCheckBytes;
}

void saveIndex(const QvIndex& index, uint8_t* destination) {
    uint8_t* at = destination;
    std::memcpy(at, kSavedMagic, sizeof kSavedMagic);
    at += sizeof kSavedMagic;
    putField(at, kSavedVersion, 4);
    putField(at, 0, 4);
    putField(at, index.entryCount, 8);
    putField(at, index.bufferLength, 8);
    putField(at, index.compressedSize, 8);
    putField(at, index.uncompressedSize, 8);
    putField(at, index.headCrc, 4);
    putField(at, index.tailCrc, 4);
    for (uint64_t i = 0; i < index.entryCount; ++i) {
        const QvIndexEntry& e = index.entries[i];
        putField(at, e.bitOffset, 8);
        putField(at, e.bitLength, 8);
        putField(at, e.uncompressedLength, 8);
        putField(at, e.streamNumber, 4);
        putField(at, e.blockNumber, 4);
        putField(at, e.blockCRC, 4);
        putField(at, static_cast<uint32_t>(e.blockLevel), 4);
    }
    const uint64_t body = savedIndexLength(index) - kSavedCheckBytes;
    putField(at, crcOfBytes(destination, body), 4);
}

void takeFingerprint(QvIndex& index, const uint8_t* data, uint64_t length) {
    const Fingerprint f = fingerprintOf(data, length);
    index.bufferLength = f.length;
    index.headCrc = f.headCrc;
    index.tailCrc = f.tailCrc;
}

QvStatus loadIndex(QvIndex& index, const uint8_t* saved, uint64_t savedLength,
                   const uint8_t* data, uint64_t length) {
    if (savedLength < kSavedHeaderBytes + kSavedCheckBytes) {
        // Too short even for the header: a cut-off saved index if what is
        // there begins as one, else something else altogether.
        const size_t shown = static_cast<size_t>(std::min<uint64_t>(savedLength, sizeof kSavedMagic));
        return shown > 0 && std::memcmp(saved, kSavedMagic, shown) == 0
                   ? QvStatus::DATA_ERROR
                   : QvStatus::DATA_ERROR_MAGIC;
    }
    const uint8_t* header = saved + sizeof kSavedMagic;
    if (std::memcmp(saved, kSavedMagic, sizeof kSavedMagic) != 0) return QvStatus::DATA_ERROR_MAGIC;
    const uint64_t version = takeField(header, 4);
    const uint64_t flags = takeField(header, 4);
    if (version != kSavedVersion || flags != 0) return QvStatus::DATA_ERROR_MAGIC;
    const uint64_t count = takeField(header, 8);
    if (count > (savedLength - kSavedHeaderBytes - kSavedCheckBytes) / kSavedEntryBytes ||
        savedLength != kSavedHeaderBytes + kSavedEntryBytes * count + kSavedCheckBytes) {
        return QvStatus::DATA_ERROR;
    }
    if (fieldAt(saved + savedLength - kSavedCheckBytes, 4) !=
        crcOfBytes(saved, savedLength - kSavedCheckBytes)) {
        return QvStatus::DATA_ERROR;
    }

    index.bufferLength = takeField(header, 8);
    index.compressedSize = takeField(header, 8);
    index.uncompressedSize = takeField(header, 8);
    index.headCrc = static_cast<uint32_t>(takeField(header, 4));
    index.tailCrc = static_cast<uint32_t>(takeField(header, 4));
    if (count > 0) {
        const uint64_t bytes = count * sizeof(QvIndexEntry);
        if (bytes > UINT32_MAX) return QvStatus::MEM_ERROR;
        index.entries = static_cast<QvIndexEntry*>(
            allocateBytes(index.hooks, static_cast<uint32_t>(bytes)));
        if (index.entries == nullptr) return QvStatus::MEM_ERROR;
        index.entryCapacity = count;
    }
    const uint8_t* entries = saved + kSavedHeaderBytes;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        QvIndexEntry& e = index.entries[i];
        e.bitOffset = takeField(entries, 8);
        e.bitLength = takeField(entries, 8);
        e.uncompressedLength = takeField(entries, 8);
        e.streamNumber = static_cast<uint32_t>(takeField(entries, 4));
        e.blockNumber = static_cast<uint32_t>(takeField(entries, 4));
        e.blockCRC = static_cast<uint32_t>(takeField(entries, 4));
        e.blockLevel = static_cast<int32_t>(takeField(entries, 4));
        e.uncompressedOffset = offset;
        offset += e.uncompressedLength;  // wrapping is caught by the sum below
        index.entryCount = i + 1;
    }
    if (!entriesAreSound(index, index.bufferLength)) return QvStatus::DATA_ERROR;

    const Fingerprint f = fingerprintOf(data, length);
    if (f.length != index.bufferLength || f.headCrc != index.headCrc || f.tailCrc != index.tailCrc)
        return QvStatus::PARAM_ERROR;
    return QvStatus::OK;
}

}  // namespace qvek2
