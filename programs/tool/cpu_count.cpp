#include "cpu_count.h"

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
    char line[4096];
    if (!readLine("/proc/self/cgroup", line, sizeof line)) return 0;
    if (std::strncmp(line, "0::", 3) != 0) return 0;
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

}  // namespace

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
