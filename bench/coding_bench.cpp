// Times the coding stages that follow the sort (move-to-front coding, then
// table selection and emission) on one sorted block of each input at level
// 9, so that their share of a block's time can be set beside the sort's.
//
// Usage: coding_bench [repetitions]   (default 10; the best run is reported)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "encoder_arrays.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLevel = 9;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const char* inputs[] = {"large/bible.txt",      "large/E.coli",       "large/world192.txt",
                            "canterbury/kennedy.xls", "canterbury/ptt5", "misc/fireworks.jpeg"};

    qvek2::EncoderArrays arrays(kLevel);
    auto state = std::make_unique<qvek2::BlockEncoder>();
    qvek2::BlockEncoder& s = *state;

    std::printf("%-22s %8s %9s %9s %9s %9s\n", "input", "entries", "sort ms", "mtf ms", "coding ms",
                "coding MB/s");
    for (const char* name : inputs) {
        std::ifstream in(std::string(QVEK2_CORPUS_DIR) + "/" + name, std::ios::binary);
        if (!in) {
            std::printf("%-22s missing\n", name);
            continue;
        }
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        // The raw bytes stand in for the block; skipping the run-length
        // stage changes the figures little and keeps the block full.
        const size_t n = std::min<size_t>(bytes.size(), 100000 * kLevel - 19);

        arrays.attach(s, kLevel);
        qvek2::loadBlock(s, bytes.data(), n);
        Clock::time_point start = Clock::now();
        qvek2::sortRotations(s);
        const double sortTime = millisecondsSince(start);
        std::vector<uint32_t>& work1 = arrays.workArray1;
        const std::vector<uint32_t> sorted(work1.begin(), work1.begin() + static_cast<std::ptrdiff_t>(n));

        double bestMtf = 1e30, bestCoding = 1e30;
        for (int r = 0; r < repetitions; ++r) {
            std::copy(sorted.begin(), sorted.end(), work1.begin());
            start = Clock::now();
            qvek2::moveToFrontCode(s);
            bestMtf = std::min(bestMtf, millisecondsSince(start));

            s.outputBytes = reinterpret_cast<uint8_t*>(arrays.workArray2.data()) + 2 * n;
            s.outputLength = 0;
            qvek2::resetBits(s);
            start = Clock::now();
            qvek2::writeCodedSymbols(s);
            bestCoding = std::min(bestCoding, millisecondsSince(start));
        }
        std::printf("%-22s %8zu %9.1f %9.2f %9.2f %9.1f\n", name, n, sortTime, bestMtf, bestCoding,
                    static_cast<double>(n) / bestCoding / 1000.0);
    }
    return 0;
}
