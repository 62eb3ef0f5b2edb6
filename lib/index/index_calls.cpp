// The public calls of the block index: argument checks, the index record
// through the caller's hooks, and nothing left behind on failure.
#include <new>

#include "common/library_services.h"
#include "index/block_index.h"

using qvek2::AllocationHooks;

namespace {

void freeIndex(QvIndex* index) {
    if (index == nullptr) return;
    qvek2::releaseEntries(*index);
    const AllocationHooks hooks = index->hooks;
    index->~QvIndex();
    qvek2::releaseBytes(hooks, index);
}

// An empty index whose hooks are the caller's, or the defaults for null ones.
QvIndex* newIndex(QvAllocateHook allocate, QvReleaseHook release, void* hookContext) {
    AllocationHooks hooks{allocate, release, hookContext};
    if (hooks.allocate == nullptr) hooks.allocate = qvek2::defaultAllocate;
    if (hooks.release == nullptr) hooks.release = qvek2::defaultRelease;
    void* memory = qvek2::allocateBytes(hooks, sizeof(QvIndex));
    if (memory == nullptr) return nullptr;
    auto* index = new (memory) QvIndex{};
    index->hooks = hooks;
    return index;
}

}  // namespace

extern "C" {

QV_API QvStatus qvIndexBuild(QvIndex** index, const void* data, uint64_t length, int32_t workers,
                             QvAllocateHook allocate, QvReleaseHook release, void* hookContext) {
    if (index == nullptr) return QvStatus::PARAM_ERROR;
    *index = nullptr;
    if ((data == nullptr && length > 0) || workers < 1 || workers > QV_MAX_WORKERS)
        return QvStatus::PARAM_ERROR;
    QvIndex* built = newIndex(allocate, release, hookContext);
    if (built == nullptr) return QvStatus::MEM_ERROR;
    static const uint8_t nothing = 0;
    if (data == nullptr) data = &nothing;
    const QvStatus status =
        qvek2::buildIndex(*built, static_cast<const uint8_t*>(data), length, workers);
    if (status != QvStatus::OK) {
        freeIndex(built);
        return status;
    }
    qvek2::takeFingerprint(*built, static_cast<const uint8_t*>(data), length);
    *index = built;
    return QvStatus::OK;
}

QV_API uint64_t qvIndexEntryCount(const QvIndex* index) {
    return index == nullptr ? 0 : index->entryCount;
}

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
    const QvStatus status = qvek2::loadIndex(
        *loaded, saved == nullptr ? &nothing : static_cast<const uint8_t*>(saved), savedLength,
        data == nullptr ? &nothing : static_cast<const uint8_t*>(data), length);
    if (status != QvStatus::OK) {
        freeIndex(loaded);
        return status;
    }
    *index = loaded;
    return QvStatus::OK;
}

QV_API void qvIndexFree(QvIndex* index) { freeIndex(index); }

}  // extern "C"
