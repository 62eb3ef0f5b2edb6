// How many workers the tool uses when the user does not say.
#ifndef QVEK2_TOOL_CPU_COUNT_H
#define QVEK2_TOOL_CPU_COUNT_H

#include <cstdint>

namespace qvek2::tool {

// The CPUs this process may run on: its affinity mask, lowered to a
// container's CPU quota where one is set; at least 1, at most the library's
// worker limit.
[[nodiscard]] std::int32_t usableCpuCount();

}  // namespace qvek2::tool

#endif
