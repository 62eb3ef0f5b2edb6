// Speed of the marker scan over a compressed file held in memory, beside a
// plain pass that only sums the bytes (the memory's own pace on this
// machine), so the scan's figure can be read against what the bus allows.
//
// Usage: scan_bench FILE.qv2 [repetitions]   (default 5; the best run is reported)
// The figure of record is on the 178 MB mixed input compressed at level 9.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "scan/block_scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scan_bench FILE.qv2 [repetitions]\n");
        return 1;
    }
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "scan_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    const double gigabytes = static_cast<double>(data.size()) / 1e9;

    double bestSum = 1e30;
    uint64_t sum = 0;
    for (int r = 0; r < repetitions; ++r) {
        const Clock::time_point start = Clock::now();
        uint64_t s = 0;
        for (uint8_t b : data) s += b;
        bestSum = std::min(bestSum, secondsSince(start));
        sum += s;
    }

    double bestScan = 1e30;
    size_t blocks = 0;
    size_t ends = 0;
    std::vector<qvek2::MarkerHit> hits(4096);
    for (int r = 0; r < repetitions; ++r) {
        blocks = ends = 0;
        const Clock::time_point start = Clock::now();
        uint64_t nextBit = 0;
        for (;;) {
            const size_t n =
                qvek2::scanForMarkers(data.data(), data.size(), nextBit, hits.data(), hits.size());
            for (size_t i = 0; i < n; ++i) (hits[i].kind == qvek2::MarkerKind::BLOCK ? blocks : ends)++;
            if (n < hits.size()) break;
        }
        bestScan = std::min(bestScan, secondsSince(start));
    }

    std::printf("input %s: %zu bytes, markers found: %zu block, %zu end\n", argv[1], data.size(), blocks,
                ends);
    std::printf("cores (nproc): %u, one thread\n", std::thread::hardware_concurrency());
    std::printf("%-22s %10s %8s\n", "pass", "ms", "GB/s");
    std::printf("%-22s %10.1f %8.2f   (checksum %llu)\n", "byte sum", bestSum * 1e3,
                gigabytes / bestSum, static_cast<unsigned long long>(sum % 1000));
    std::printf("%-22s %10.1f %8.2f\n", "marker scan", bestScan * 1e3, gigabytes / bestScan);
    return 0;
}
