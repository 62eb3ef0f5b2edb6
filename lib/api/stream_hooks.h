// The caller's stream record as a source of allocation hooks. Only the
// stream calls see the record; everything under them gets its hooks as a
// value (common/allocation_hooks.h).
#ifndef QVEK2_API_STREAM_HOOKS_H
#define QVEK2_API_STREAM_HOOKS_H

#include "common/allocation_hooks.h"
#include "common/library_services.h"
#include "qvek2.h"

namespace qvek2 {

// Stores the malloc-based defaults into null hooks of the caller's record.
inline void installDefaultHooks(QvStream& stream) {
    if (stream.allocate == nullptr) stream.allocate = defaultAllocate;
    if (stream.release == nullptr) stream.release = defaultRelease;
}

// Taken afresh at every call: the caller may change the hooks between
// calls, and memory must come from the ones the record holds then.
[[nodiscard]] inline AllocationHooks hooksOf(const QvStream& stream) {
    return AllocationHooks{stream.allocate, stream.release, stream.hookContext};
}

}  // namespace qvek2

#endif
