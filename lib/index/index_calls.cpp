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

}  // namespace

extern "C" {

QV_API QvStatus qvIndexBuild(QvIndex** index, const void* data, uint64_t length, int32_t workers,
                             QvAllocateHook allocate, QvReleaseHook release, void* hookContext) {
    if (index == nullptr) return QvStatus::PARAM_ERROR;
    *index = nullptr;
    if ((data == nullptr && length > 0) || workers < 1 || workers > QV_MAX_WORKERS)
        return QvStatus::PARAM_ERROR;
    AllocationHooks hooks{allocate, release, hookContext};
    if (hooks.allocate == nullptr) hooks.allocate = qvek2::defaultAllocate;
    if (hooks.release == nullptr) hooks.release = qvek2::defaultRelease;
    void* memory = qvek2::allocateBytes(hooks, sizeof(QvIndex));
    if (memory == nullptr) return QvStatus::MEM_ERROR;
    auto* built = new (memory) QvIndex{};
    built->hooks = hooks;
    const QvStatus status =
        qvek2::buildIndex(*built, static_cast<const uint8_t*>(data), length, workers);
    if (status != QvStatus::OK) {
        freeIndex(built);
        return status;
    }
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

QV_API void qvIndexFree(QvIndex* index) { freeIndex(index); }

}  // extern "C"
