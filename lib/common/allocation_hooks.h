// The caller's allocation hooks, apart from the stream record that carries
// them, for the code of the library that allocates but never sees a stream
// record: the decoder stage and the engines take them as a value.
#ifndef QVEK2_COMMON_ALLOCATION_HOOKS_H
#define QVEK2_COMMON_ALLOCATION_HOOKS_H

#include <cstdint>

#include "qvek2.h"

namespace qvek2 {

struct AllocationHooks {
    QvAllocateHook allocate = nullptr;
    QvReleaseHook release = nullptr;
    void* context = nullptr;
};

// As for a stream record: the whole size as the count and 1 as the size, so
// a caller's hook sees exact byte counts.
[[nodiscard]] inline void* allocateBytes(const AllocationHooks& hooks, uint32_t bytes) {
    return hooks.allocate(hooks.context, bytes, 1);
}
inline void releaseBytes(const AllocationHooks& hooks, void* pointer) {
    if (pointer != nullptr) hooks.release(hooks.context, pointer);
}

}  // namespace qvek2

#endif
