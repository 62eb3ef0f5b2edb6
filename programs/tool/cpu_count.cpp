#include "cpu_count.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>

#include "qvek2.h"

namespace qvek2::tool {
namespace {

// A quota of q microseconds per period of p allows q / p CPUs' worth of
// time; more threads than that only take turns. Rounded up, since a
// fraction of a CPU still runs a worker.
std::int32_t cpusForQuota(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<std::int32_t>((quota + period - 1) / period);
}

bool readLine(const std::string& path, char* line, int size) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    const bool got = std::fgets(line, size, file) != nullptr;
    std::fclose(file);
    return got;
}

// cgroup v2: "max 100000" or "200000 100000" in cpu.max of the process's
// group and of every group above it; the tightest one holds.
std::int32_t unifiedQuotaCpus() {
    // The unified line comes last where v1 hierarchies are mounted too.
    std::FILE* file = std::fopen("/proc/self/cgroup", "r");
    if (file == nullptr) return 0;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        found = std::strncmp(line, "0::", 3) == 0;
    }
    std::fclose(file);
    if (!found) return 0;
    std::string group(line + 3);
    while (!group.empty() && (group.back() == '\n' || group.back() == '/')) group.pop_back();
    std::int32_t tightest = 0;
    for (;;) {
        char limit[128];
        if (readLine("/sys/fs/cgroup" + group + "/cpu.max", limit, sizeof limit)) {
            long long quota = 0, period = 0;
            if (std::sscanf(limit, "%lld %lld", &quota, &period) == 2) {
                const std::int32_t cpus = cpusForQuota(quota, period);
                if (cpus > 0 && (tightest == 0 || cpus < tightest)) tightest = cpus;
            }
        }
        if (group.empty()) return tightest;
        group.erase(group.rfind('/'));
    }
}

// cgroup v1: the cpu controller's quota and period, where it is mounted.
std::int32_t legacyQuotaCpus() {
    char quota[64], period[64];
    for (const char* base : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        if (readLine(std::string(base) + "/cpu.cfs_quota_us", quota, sizeof quota) &&
            readLine(std::string(base) + "/cpu.cfs_period_us", period, sizeof period)) {
            return cpusForQuota(std::atoll(quota), std::atoll(period));
        }
    }
    return 0;
}

// A byte count as memory.max, memory.high and memory.limit_in_bytes hold
// it; 0 for "max", for anything unreadable, and for cgroup v1's way of
// saying no limit (the largest page count in bytes, near 2^63).
std::uint64_t limitBytes(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || (*end != '\n' && *end != '\0')) return 0;
    if (value >= (1ull << 62)) return 0;
    return static_cast<std::uint64_t>(value);
}

void tighten(std::uint64_t& tightest, std::uint64_t limit) {
    if (limit > 0 && (tightest == 0 || limit < tightest)) tightest = limit;
}

}  // namespace

std::uint64_t cgroupMemoryLimit(const std::string& root, const std::string& selfCgroup) {
    std::FILE* file = std::fopen(selfCgroup.c_str(), "r");
    if (file == nullptr) return 0;
    // "0::/path" for cgroup v2; "N:controllers:/path" per v1 hierarchy.
    std::string unified, legacy;
    bool haveUnified = false, haveLegacy = false;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const char* controllers = std::strchr(line, ':');
        const char* path = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
        if (path == nullptr) continue;
        std::string group(path + 1);
        while (!group.empty() && (group.back() == '\n' || group.back() == '/')) group.pop_back();
        const std::string names(controllers + 1, path);
        if (std::strncmp(line, "0::", 3) == 0) {
            unified = group;
            haveUnified = true;
        } else if (("," + names + ",").find(",memory,") != std::string::npos) {
            legacy = group;
            haveLegacy = true;
        }
    }
    std::fclose(file);

    std::uint64_t tightest = 0;
    char limit[128];
    if (haveUnified) {
        for (std::string group = unified;;) {
            for (const char* name : {"/memory.max", "/memory.high"}) {
                if (readLine(root + group + name, limit, sizeof limit)) tighten(tightest, limitBytes(limit));
            }
            if (group.empty()) break;
            group.erase(group.rfind('/'));
        }
    }
    if (haveLegacy) {
        // The group's own directory where the hierarchy shows it, else the
        // top, which a container shows as its own group.
        for (const std::string& group : {legacy, std::string()}) {
            if (readLine(root + "/memory" + group + "/memory.limit_in_bytes", limit, sizeof limit)) {
                tighten(tightest, limitBytes(limit));
                break;
            }
        }
    }
    return tightest;
}

// The figures of qvek2.h, B = 100000 x level block bytes. Compressing: the
// sort arrays and 1.5 jobs' work arrays, 10 B + 314080. Decompressing: the
// link arrays (a 3 B array a worker, fewer and shared beyond eight
// workers, or 2.5 B of its own in small mode), 1.25 blocks in flight at
// 2.25 B (1.25 B in small mode) and 1.125 B of window, 7.0 B or 5.2 B
// (rounded up, the most any worker count takes), and about 90 kB of
// tables and input pads (the decoder's record with its look-ups is 84928
// bytes, each input buffer has a 4096-byte pad). What a stream takes once
// comes out of the half of the limit left to the rest.
std::uint64_t memoryPerWorker(bool compressing, std::int32_t level, bool small) {
    const std::uint64_t b = 100000u * static_cast<std::uint64_t>(level < 1 ? 1 : level);
    if (compressing) return 10 * b + 314080;
    return (small ? 52 * b : 70 * b) / 10 + 88 * 1024;
}

std::int32_t workersWithinMemory(std::int32_t cpus, std::uint64_t limit, std::uint64_t perWorker) {
    if (limit == 0 || perWorker == 0) return cpus;
    const std::uint64_t fit = limit / 2 / perWorker;
    if (fit < static_cast<std::uint64_t>(cpus)) cpus = static_cast<std::int32_t>(fit);
    return cpus < 1 ? 1 : cpus;
}

std::int32_t usableCpuCount() {
    std::int32_t cpus = 1;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = CPU_COUNT(&mask);
    for (std::int32_t quota : {unifiedQuotaCpus(), legacyQuotaCpus()}) {
        if (quota > 0 && quota < cpus) cpus = quota;
    }
    if (cpus < 1) cpus = 1;
    if (cpus > QV_MAX_WORKERS) cpus = QV_MAX_WORKERS;
    return cpus;
}

}  // namespace qvek2::tool
