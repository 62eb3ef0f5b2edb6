// The public calls of the block index: argument checks, the index record
// through the caller's hooks, and nothing left behind on failure.
#include <algorithm>
#include <new>

#include "common/library_services.h"
#include "common/format.h"
#include "index/block_index.h"
#include "index/block_reading.h"
#include "index/index_pieces.h"

using qvek2::AllocationHooks;

namespace {

// Also takes an index whose build, load or join failed halfway: entries gathered so far are
// released before the record.
void freeIndex(QvIndex* index) {
    if (index == nullptr) return;
    qvek2::releaseEntries(*index);
    // Copied out first, because the hooks live in the record they are about to release.
    const AllocationHooks hooks = index->hooks;
    index->~QvIndex();
    qvek2::releaseBytes(hooks, index);
}

AllocationHooks hooksOrDefaults(QvAllocateHook allocate, QvReleaseHook release, void* hookContext) {
    AllocationHooks hooks{allocate, release, hookContext};
    // Each hook falls back on its own; hookContext is passed on unchanged even when both are
    // defaults.
    if (hooks.allocate == nullptr) hooks.allocate = qvek2::defaultAllocate;
    if (hooks.release == nullptr) hooks.release = qvek2::defaultRelease;
    return hooks;
}

// Entries a window decode can take: in file order without overlap, each of
// a level the format has, each wholly inside the window, and their lengths
// summing to no more than `room`. Anything else is the caller's mistake,
// found before a block is decoded; a block that is not what its entry says
// is the data's, found by decoding it.
bool entriesFitWindow(const QvIndexEntry* entries, uint64_t count, uint64_t windowLength,
                      uint64_t windowOffset, uint64_t room) {
    // Bit offsets of a window that no machine can hold would not fit 64 bits.
    constexpr uint64_t kLimit = UINT64_MAX / 32;
    // Each value is at most 2^59 - 1, so windowEnd stays below 2^60 and 8 * windowEnd below 2^63.
    // The bit arithmetic below, with its + 7 for rounding up, therefore cannot wrap.
    if (windowOffset > kLimit || windowLength > kLimit) return false;
    const uint64_t windowEnd = windowOffset + windowLength;
    uint64_t previousEnd = 0;
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const QvIndexEntry& e = entries[i];
        if (e.blockLevel < qvek2::kMinLevel || e.blockLevel > qvek2::kMaxLevel) return false;
        // A block may start at the very bit where the previous one ended, and gaps are allowed, as
        // between two streams. The window test is by byte: with windowOffset 100, bit 803 lies in
        // byte 100 and passes, while bit 799 lies in byte 99 and is refused.
        if (e.bitOffset < previousEnd || e.bitOffset / 8 < windowOffset) return false;
        // The offset is tested first so that the subtraction cannot wrap. With windowEnd 10 and
        // bitOffset 75, a bitLength of 5 just fits and 6 is refused.
        if (e.bitOffset > 8 * windowEnd || e.bitLength > 8 * windowEnd - e.bitOffset ||
            (e.bitOffset + e.bitLength + 7) / 8 > windowEnd) {
            return false;
        }
        previousEnd = e.bitOffset + e.bitLength;
        // total never exceeds room, so the difference cannot wrap, and a huge length is refused
        // before it is added. With room 100 and total 60, a length of 40 passes and 41 does not.
        if (e.uncompressedLength > room - total) return false;
        total += e.uncompressedLength;
    }
    return true;
}

// An empty index whose hooks are the caller's, or the defaults for null ones.
QvIndex* newIndex(QvAllocateHook allocate, QvReleaseHook release, void* hookContext) {
    const AllocationHooks hooks = hooksOrDefaults(allocate, release, hookContext);
    void* memory = qvek2::allocateBytes(hooks, sizeof(QvIndex));
    if (memory == nullptr) return nullptr;
    auto* index = new (memory) QvIndex{};
    // Kept in the record so that growing the entries and freeing the index go through the same
    // hooks that obtained it.
    index->hooks = hooks;
    return index;
}

}  // namespace

extern "C" {

// Once index itself is known to be non-null, *index is cleared before anything else can fail, so
// the caller finds null there after any later error.
QV_API QvStatus qvIndexBuild(QvIndex** index, const void* data, uint64_t length, int32_t workers,
                             QvAllocateHook allocate, QvReleaseHook release, void* hookContext) {
    if (index == nullptr) return QvStatus::PARAM_ERROR;
    *index = nullptr;
    if ((data == nullptr && length > 0) || workers < 1 || workers > QV_MAX_WORKERS)
        return QvStatus::PARAM_ERROR;
    QvIndex* built = newIndex(allocate, release, hookContext);
    if (built == nullptr) return QvStatus::MEM_ERROR;
    // Gives an empty buffer a valid address. With length 0 the byte is not read: readHeader stops
    // at once, and the build ends in UNEXPECTED_EOF unless memory runs out first.
    static const uint8_t nothing = 0;
    if (data == nullptr) data = &nothing;
    const QvStatus status =
        qvek2::buildIndex(*built, static_cast<const uint8_t*>(data), length, workers);
    if (status != QvStatus::OK) {
        freeIndex(built);
        return status;
    }
    // Done only for a finished index, and given the whole length rather than compressedSize;
    // loadIndex compares a saved index with its data.
    qvek2::takeFingerprint(*built, static_cast<const uint8_t*>(data), length);
    *index = built;
    return QvStatus::OK;
}

QV_API uint64_t qvIndexEntryCount(const QvIndex* index) {
    return index == nullptr ? 0 : index->entryCount;
}

// Numbers count from 0 across all streams. The entry is copied out, so it stays usable after the
// index is freed.
QV_API QvStatus qvIndexEntry(const QvIndex* index, uint64_t number, QvIndexEntry* entry) {
    if (index == nullptr || entry == nullptr || number >= index->entryCount)
        return QvStatus::PARAM_ERROR;
    *entry = index->entries[number];
    return QvStatus::OK;
}

QV_API uint64_t qvIndexUncompressedSize(const QvIndex* index) {
    return index == nullptr ? 0 : index->uncompressedSize;
}

QV_API uint64_t qvIndexCompressedSize(const QvIndex* index) {
    return index == nullptr ? 0 : index->compressedSize;
}

QV_API QvStatus qvIndexRead(const QvIndex* index, const void* data, uint64_t length,
                            uint64_t offset, void* destination, uint64_t count, int32_t workers) {
    // offset is checked before it is subtracted. For an uncompressed size of 1000, offset 990
    // allows a count of up to 10, and offset 1000 is valid with count 0. data may be shorter than
    // the buffer the index was built from, as long as it reaches the end of the last indexed
    // stream.
    if (index == nullptr || (data == nullptr && length > 0) ||
        (destination == nullptr && count > 0) || workers < 1 || workers > QV_MAX_WORKERS ||
        offset > index->uncompressedSize || count > index->uncompressedSize - offset ||
        length < index->compressedSize) {
        return QvStatus::PARAM_ERROR;
    }
    return qvek2::readRange(*index, static_cast<const uint8_t*>(data), length, offset,
                            static_cast<uint8_t*>(destination), count, workers);
}

QV_API uint64_t qvIndexSavedLength(const QvIndex* index) {
    return index == nullptr ? 0 : qvek2::savedIndexLength(*index);
}

QV_API QvStatus qvIndexSave(const QvIndex* index, void* destination, uint64_t* destinationLength) {
    if (index == nullptr || destination == nullptr || destinationLength == nullptr)
        return QvStatus::PARAM_ERROR;
    // *destinationLength is the room on entry and the bytes written on success. When the room is
    // too small it is left as it was, and qvIndexSavedLength gives the size needed.
    const uint64_t needed = qvek2::savedIndexLength(*index);
    if (*destinationLength < needed) return QvStatus::OUTBUFF_FULL;
    qvek2::saveIndex(*index, static_cast<uint8_t*>(destination));
    *destinationLength = needed;
    return QvStatus::OK;
}

QV_API QvStatus qvIndexLoad(QvIndex** index, const void* saved, uint64_t savedLength,
                            const void* data, uint64_t length, QvAllocateHook allocate,
                            QvReleaseHook release, void* hookContext) {
    if (index == nullptr) return QvStatus::PARAM_ERROR;
    *index = nullptr;
    if ((saved == nullptr && savedLength > 0) || (data == nullptr && length > 0))
        return QvStatus::PARAM_ERROR;
    QvIndex* loaded = newIndex(allocate, release, hookContext);
    if (loaded == nullptr) return QvStatus::MEM_ERROR;
    static const uint8_t nothing = 0;
    // Either buffer may be null if its length is 0, and is then passed as the address of one
    // static byte along with that zero length.
    const QvStatus status = qvek2::loadIndex(
        *loaded, saved == nullptr ? &nothing : static_cast<const uint8_t*>(saved), savedLength,
        data == nullptr ? &nothing : static_cast<const uint8_t*>(data), length);
    if (status != QvStatus::OK) {
        // loadIndex can fail with entries already in place, so the whole index is freed and not
        // just the record.
        freeIndex(loaded);
        return status;
    }
    *index = loaded;
    return QvStatus::OK;
}

QV_API void qvIndexFree(QvIndex* index) { freeIndex(index); }

QV_API QvStatus qvIndexDecodeBlocks(const QvIndexEntry* entries, uint64_t count,
                                    const void* window, uint64_t windowLength,
                                    uint64_t windowOffset, void* destination,
                                    uint64_t destinationLength, int32_t workers,
                                    QvAllocateHook allocate, QvReleaseHook release,
                                    void* hookContext) {
    // entriesFitWindow comes last because it reads the entries, which the first test has shown to
    // be non-null when count is above 0.
    if ((entries == nullptr && count > 0) || (window == nullptr && windowLength > 0) ||
        (destination == nullptr && destinationLength > 0) || workers < 1 ||
        workers > QV_MAX_WORKERS ||
        !entriesFitWindow(entries, count, windowLength, windowOffset, destinationLength)) {
        return QvStatus::PARAM_ERROR;
    }
    // Nothing to decode is a success, but only after the other arguments have passed their checks.
    if (count == 0) return QvStatus::OK;
    uint64_t total = 0;
    // Cannot overflow: entriesFitWindow has already held this sum to destinationLength.
    for (uint64_t i = 0; i < count; ++i) total += entries[i].uncompressedLength;
    const qvek2::FileWindow held{static_cast<const uint8_t*>(window), windowLength, windowOffset};
    // Skip 0 and take total ask for every block in full, laid end to end from the start of
    // destination; bytes beyond total are not part of the request.
    return qvek2::decodeBlockRun(hooksOrDefaults(allocate, release, hookContext), entries, count,
                                 held, 0, total, static_cast<uint8_t*>(destination), workers);
}

QV_API uint64_t qvIndexPieceMargin(void) { return qvek2::pieceMargin(); }

QV_API QvStatus qvIndexPieceBuild(QvIndexPiece** piece, const void* window, uint64_t windowLength,
                                  uint64_t windowOffset, uint64_t fileLength, uint64_t pieceStart,
                                  uint64_t pieceEnd, int32_t workers, QvAllocateHook allocate,
                                  QvReleaseHook release, void* hookContext) {
    if (piece == nullptr) return QvStatus::PARAM_ERROR;
    *piece = nullptr;
    // The fileLength limit keeps bit offsets in the file well inside 64 bits, and windowOffset is
    // tested before it is subtracted.
    if ((window == nullptr && windowLength > 0) || workers < 1 || workers > QV_MAX_WORKERS ||
        fileLength > UINT64_MAX / 16 || windowOffset > fileLength ||
        windowLength > fileLength - windowOffset) {
        return QvStatus::PARAM_ERROR;
    }
    // An empty file has no range with start below end, so 0 to 0 is accepted for it alone.
    const bool empty = fileLength == 0 && pieceStart == 0 && pieceEnd == 0;
    if (!empty && !(pieceStart < pieceEnd && pieceEnd <= fileLength)) return QvStatus::PARAM_ERROR;
    // What the window must hold: the range and the margin after it, and
    // the file's ends for the fingerprint where the range touches them.
    const uint64_t span = std::min(fileLength, qvek2::kFingerprintBytes);
    uint64_t first = pieceStart;
    // Near the end of the file the margin is cut off at fileLength, so the last piece needs no
    // bytes that do not exist.
    uint64_t end = std::min(fileLength, pieceEnd + qvek2::pieceMargin());
    // The first piece needs the file's first span bytes even if its range and margin end sooner.
    if (pieceStart == 0) end = std::max(end, span);
    // The last piece may need bytes from before its own start. span is at most fileLength, so this
    // cannot go below 0; in a file shorter than kFingerprintBytes it gives 0, the whole file.
    if (pieceEnd == fileLength) first = std::min(first, fileLength - span);
    // A window larger than needed is accepted; one that lacks a single needed byte at either side
    // is refused.
    if (windowOffset > first || windowOffset + windowLength < end) return QvStatus::PARAM_ERROR;

    const AllocationHooks hooks = hooksOrDefaults(allocate, release, hookContext);
    void* memory = qvek2::allocateBytes(hooks, sizeof(QvIndexPiece));
    if (memory == nullptr) return QvStatus::MEM_ERROR;
    auto* built = new (memory) QvIndexPiece{};
    built->hooks = hooks;
    // buildPiece is given only the window as arguments, so the file length and the range have to
    // be in the record before the call.
    built->fileLength = fileLength;
    built->pieceStart = pieceStart;
    built->pieceEnd = pieceEnd;
    static const uint8_t nothing = 0;
    const QvStatus status = qvek2::buildPiece(
        *built, window == nullptr ? &nothing : static_cast<const uint8_t*>(window), windowLength,
        windowOffset, workers);
    if (status != QvStatus::OK) {
        // Releases whatever candidates were gathered before the failure, then the record.
        qvIndexPieceFree(built);
        return status;
    }
    *piece = built;
    return QvStatus::OK;
}

QV_API uint64_t qvIndexPieceSavedLength(const QvIndexPiece* piece) {
    return piece == nullptr ? 0 : qvek2::savedPieceLength(*piece);
}

QV_API QvStatus qvIndexPieceSave(const QvIndexPiece* piece, void* destination,
                                 uint64_t* destinationLength) {
    if (piece == nullptr || destination == nullptr || destinationLength == nullptr)
        return QvStatus::PARAM_ERROR;
    // Same contract as qvIndexSave: room in, bytes written out, and the length untouched on
    // OUTBUFF_FULL.
    const uint64_t needed = qvek2::savedPieceLength(*piece);
    if (*destinationLength < needed) return QvStatus::OUTBUFF_FULL;
    qvek2::savePiece(*piece, static_cast<uint8_t*>(destination));
    *destinationLength = needed;
    return QvStatus::OK;
}

QV_API void qvIndexPieceFree(QvIndexPiece* piece) {
    if (piece == nullptr) return;
    qvek2::releaseCandidates(*piece);
    // As in freeIndex, the hooks must outlive the record that holds them.
    const AllocationHooks hooks = piece->hooks;
    piece->~QvIndexPiece();
    qvek2::releaseBytes(hooks, piece);
}

QV_API QvStatus qvIndexJoin(QvIndex** index, const void* const* savedPieces,
                            const uint64_t* savedLengths, uint64_t count, QvAllocateHook allocate,
                            QvReleaseHook release, void* hookContext) {
    if (index == nullptr) return QvStatus::PARAM_ERROR;
    *index = nullptr;
    // Joining nothing is an error here, unlike decoding zero blocks, which succeeds.
    if (savedPieces == nullptr || savedLengths == nullptr || count == 0)
        return QvStatus::PARAM_ERROR;
    QvIndex* joined = newIndex(allocate, release, hookContext);
    if (joined == nullptr) return QvStatus::MEM_ERROR;
    // The pieces come in as saved bytes, so the hooks given here serve the joined index and need
    // not be those the pieces were built with. The result is an ordinary QvIndex, freed with
    // qvIndexFree.
    const QvStatus status = qvek2::joinPieces(*joined, savedPieces, savedLengths, count);
    if (status != QvStatus::OK) {
        freeIndex(joined);
        return status;
    }
    *index = joined;
    return QvStatus::OK;
}

}  // extern "C"
