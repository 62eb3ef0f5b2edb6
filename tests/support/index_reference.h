// What the block index is measured against, and the small steps around its
// saved forms, shared by the index tests, the index fuzz target and the
// index benchmark: none of them links GoogleTest here, so every helper
// hands its status back and leaves the checking to the caller.
#ifndef QVEK2_TEST_INDEX_REFERENCE_H
#define QVEK2_TEST_INDEX_REFERENCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qvek2.h"

namespace indexreference {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    QvStatus status = QvStatus::OK;
    Bytes output;
    bool limited = false;  // output passed the limit: status and output are partial
};

// The whole buffer as the tool reads it: stream after stream through the
// stream calls; after a stream, the end of the data or bytes that are not a
// stream's beginning end it, and before the first such bytes are refused.
// Output beyond `limit` stops the decoding (a tiny hostile input can
// describe megabytes of runs). A stream record that cannot be set up is
// reported as MEM_ERROR, as the decompress driver reports it.
inline Decoded decompressAll(const uint8_t* data, size_t size, size_t limit = SIZE_MAX) {
    Decoded d;
    size_t at = 0;
    for (int stream = 0;; ++stream) {
        if (stream > 0 && at == size) return d;
        QvStream s{};
        if (qvDecompressInit(&s, 0, 0) != QvStatus::OK) {
            d.status = QvStatus::MEM_ERROR;
            return d;
        }
        s.nextInput = data + at;
        s.inputAvailable = static_cast<uint32_t>(size - at);
        QvStatus status = QvStatus::OK;
        uint8_t piece[65536];
        do {
            s.nextOutput = piece;
            s.outputSpace = sizeof piece;
            status = qvDecompress(&s);
            d.output.insert(d.output.end(), piece, piece + (sizeof piece - s.outputSpace));
            if (d.output.size() > limit) {
                d.limited = true;
                (void)qvDecompressEnd(&s);
                return d;
            }
        } while (status == QvStatus::OK && s.outputSpace == 0);
        const uint32_t consumed = s.inputConsumed;
        (void)qvDecompressEnd(&s);
        if (status == QvStatus::STREAM_END) {
            at += consumed;
            continue;
        }
        if (status == QvStatus::DATA_ERROR_MAGIC && stream > 0) return d;
        d.status = status == QvStatus::OK ? QvStatus::UNEXPECTED_EOF : status;
        return d;
    }
}

inline Decoded decompressAll(const Bytes& data, size_t limit = SIZE_MAX) {
    return decompressAll(data.data(), data.size(), limit);
}

// The bytes [first, last) a piece's window must hold, as qvIndexPieceBuild
// states them: the piece and the margin after it, and at either end of the
// file at least the first or last 64 KiB.
inline std::pair<uint64_t, uint64_t> windowFor(uint64_t fileLength, uint64_t start, uint64_t end) {
    const uint64_t span = std::min<uint64_t>(fileLength, 65536);
    uint64_t first = start;
    uint64_t last = std::min(fileLength, end + qvIndexPieceMargin());
    if (start == 0) last = std::max(last, span);
    if (end == fileLength) first = std::min(first, fileLength - span);
    return {first, last};
}

// The saved form of an index, in room of the length it asks for.
inline QvStatus saveIndex(const QvIndex* index, Bytes& saved) {
    saved.assign(qvIndexSavedLength(index), 0);
    uint64_t length = saved.size();
    return qvIndexSave(index, saved.data(), &length);
}

// The join of saved pieces held one per vector, in file order.
inline QvStatus joinSaved(QvIndex** index, const std::vector<Bytes>& pieces,
                          QvAllocateHook allocate = nullptr, QvReleaseHook release = nullptr,
                          void* hookContext = nullptr) {
    std::vector<const void*> pointers;
    std::vector<uint64_t> lengths;
    for (const Bytes& p : pieces) {
        pointers.push_back(p.data());
        lengths.push_back(p.size());
    }
    return qvIndexJoin(index, pointers.data(), lengths.data(), pieces.size(), allocate, release,
                       hookContext);
}

}  // namespace indexreference

#endif  // QVEK2_TEST_INDEX_REFERENCE_H
