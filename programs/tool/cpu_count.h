// How many workers the tool uses when the user does not say.
#ifndef QVEK2_TOOL_CPU_COUNT_H
#define QVEK2_TOOL_CPU_COUNT_H

#include <cstdint>
#include <string>

namespace qvek2::tool {

// The CPUs this process may run on: its affinity mask, lowered to a
// container's CPU quota where one is set; at least 1, at most the library's
// worker limit.
[[nodiscard]] std::int32_t usableCpuCount();

// The memory this process's control group may use, in bytes: the tightest
// of memory.max and memory.high of its cgroup v2 group and every group
// above it, or the cgroup v1 memory controller's memory.limit_in_bytes; 0
// where none is set. root is where the cgroup file system is mounted and
// selfCgroup the file naming the process's groups (parameters so that a
// test can point them at a tree of its own).
[[nodiscard]] std::uint64_t cgroupMemoryLimit(const std::string& root = "/sys/fs/cgroup",
                                              const std::string& selfCgroup = "/proc/self/cgroup");

// What the library takes per worker for a stream of the given level, in
// bytes, as its header documents for qvCompressSetWorkers and
// qvDecompressSetWorkers (decompression: at the level of the stream, which
// the tool learns only once it reads it, so callers pass 9).
[[nodiscard]] std::uint64_t memoryPerWorker(bool compressing, std::int32_t level, bool small);

// cpus lowered so that the workers' memory stays within half of limit (the
// other half for the rest of the process and whatever shares the group); at
// least 1. A limit of 0 sets no bound.
[[nodiscard]] std::int32_t workersWithinMemory(std::int32_t cpus, std::uint64_t limit,
                                               std::uint64_t perWorker);

}  // namespace qvek2::tool

#endif
