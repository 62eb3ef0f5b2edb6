// Services shared by every part of the library: the default allocation hooks,
// the status names, hook-based allocation helpers and the internal-error
// report that stops the process when a consistency check fails.
#ifndef QVEK2_LIBRARY_SERVICES_H
#define QVEK2_LIBRARY_SERVICES_H

#include <cerrno>
#include <cstdint>

#include "qvek2.h"

namespace qvek2 {

void* defaultAllocate(void* context, uint32_t count, uint32_t size);
void defaultRelease(void* context, void* pointer);

// The status's name as the enumeration spells it; "???" for other values.
[[nodiscard]] const char* statusName(int32_t status);

// Prints the internal-error report for errorNumber and exits with code 3.
[[noreturn]] void reportInternalError(int errorNumber);

// Keeps errno as a call found it. The single-threaded coders leave errno
// alone, and callers (the tool's failure messages among them) print it as
// it stands; what the parallel engines do underneath (allocating, starting
// threads, waiting) must not show through.
class KeepErrno {
  public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

  private:
    int saved_;
};

// Status helpers: the public codes are a scoped enumeration.
[[nodiscard]] constexpr bool isFailure(QvStatus status) { return static_cast<int32_t>(status) < 0; }

}  // namespace qvek2

#endif
