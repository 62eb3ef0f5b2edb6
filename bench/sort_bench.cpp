// Times sortRotations per byte on inputs of different shape, at block levels
// 1 and 9, and compares each with text. Blocks whose rotations all differ go
// to the induced sort, the others to the main sort, whose budget and
// fallback keep repetitive inputs within a small factor of text; this table
// is where that claim is checked for both paths.
//
// Usage: sort_bench [repetitions]   (default 3; the best run is reported)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compress/block_encoder.h"
#include "encoder_arrays.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kDefaultWorkFactor = 30;
constexpr size_t kMaxInputBytes = 4u << 20;

Bytes readCorpus(const char* relativePath) {
    const std::string path = std::string(QVEK2_CORPUS_DIR) + "/" + relativePath;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "sort_bench: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > kMaxInputBytes) bytes.resize(kMaxInputBytes);
    return bytes;
}

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(random() >> 24);
    return bytes;
}

Bytes repeated(const Bytes& piece, size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = piece[i % piece.size()];
    return bytes;
}

struct Input {
    const char* name;
    Bytes bytes;
};

// Work arrays of the sizes the compressor allocates for the largest level.
struct SortArrays {
    qvek2::EncoderArrays arrays{9};
    qvek2::BlockEncoder state{};

    SortArrays() {
        arrays.attach(state, 9);
        state.workFactor = kDefaultWorkFactor;
    }

    void load(const uint8_t* bytes, int32_t n) {
        qvek2::loadBlock(state, bytes, static_cast<size_t>(n));
    }
};

struct Measurement {
    double seconds;
    int blocks;
    int fallbackBlocks;
    int equalRotationBlocks;  // declined by the induced sort: the existing sorts ran
};

// Loading a block is outside the timed region; the sort is the whole of it.
Measurement measure(SortArrays& arrays, const Bytes& input, int level, int repetitions) {
    const size_t blockSize = 100000u * static_cast<size_t>(level) - 19;
    Measurement best{1e300, 0, 0, 0};
    for (int r = 0; r < repetitions; ++r) {
        double total = 0;
        int blocks = 0;
        for (size_t start = 0; start < input.size(); start += blockSize) {
            const auto n = static_cast<int32_t>(std::min(blockSize, input.size() - start));
            arrays.load(input.data() + start, n);
            const auto begin = std::chrono::steady_clock::now();
            qvek2::sortRotations(arrays.state);
            const auto end = std::chrono::steady_clock::now();
            total += std::chrono::duration<double>(end - begin).count();
            ++blocks;
        }
        best.seconds = std::min(best.seconds, total);
        best.blocks = blocks;
    }
    // Which blocks had equal rotations and which of those ran out of the
    // main sort's budget, found once outside the timing.
    for (size_t start = 0; start < input.size(); start += blockSize) {
        const auto n = static_cast<int32_t>(std::min(blockSize, input.size() - start));
        arrays.load(input.data() + start, n);
        if (qvek2::sortDistinctRotations(arrays.state.sortIndex, arrays.state.workArray2,
                                         900034, n)) {
            continue;
        }
        ++best.equalRotationBlocks;
        if (n < 10000) continue;
        arrays.load(input.data() + start, n);
        int32_t budget = n * ((kDefaultWorkFactor - 1) / 3);
        qvek2::sortByBuckets(arrays.state.sortIndex, arrays.state.block,
                             arrays.state.block + n + qvek2::kSortOvershoot,
                             arrays.state.bucketCounts, n, 0, arrays.state.log, budget);
        if (budget < 0) ++best.fallbackBlocks;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    std::vector<Input> inputs;
    inputs.push_back({"text (bible.txt)", readCorpus("large/bible.txt")});
    inputs.push_back({"binary (kennedy.xls)", readCorpus("canterbury/kennedy.xls")});
    inputs.push_back({"binary (E.coli)", readCorpus("large/E.coli")});
    inputs.push_back({"random bytes", randomBytes(kMaxInputBytes, 1)});
    inputs.push_back({"all-equal bytes", Bytes(kMaxInputBytes, 'x')});
    inputs.push_back({"period 2", repeated({'a', 'b'}, kMaxInputBytes)});
    // Blocks of 100000 x level - 19 bytes are multiples of 3 at level 1 only.
    inputs.push_back({"period 3", repeated({'a', 'b', 'c'}, kMaxInputBytes)});
    inputs.push_back({"30 kB random x 1 MB", repeated(randomBytes(30000, 2), 1u << 20)});

    SortArrays arrays;
    std::printf("sortRotations, work factor %d, best of %d\n\n", kDefaultWorkFactor, repetitions);
    std::printf("equal rot.: blocks with equal rotations, sorted by the bucket sort (or the\n"
                "fallback when its budget runs out: fallback); all others by induction\n\n");
    std::printf("| %-22s | %5s | %9s | %6s | %10s | %8s | %8s | %8s | %8s |\n", "input", "level",
                "bytes", "blocks", "equal rot.", "fallback", "ns/byte", "MB/s", "vs text");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "------------------------", "-------",
                "-----------", "--------", "------------", "----------", "----------", "----------",
                "----------");
    for (int level : {1, 9}) {
        double textNsPerByte = 0;
        for (const Input& input : inputs) {
            const Measurement m = measure(arrays, input.bytes, level, repetitions);
            const double bytes = static_cast<double>(input.bytes.size());
            const double nsPerByte = m.seconds * 1e9 / bytes;
            if (textNsPerByte == 0) textNsPerByte = nsPerByte;
            std::printf("| %-22s | %5d | %9zu | %6d | %10d | %8d | %8.1f | %8.2f | %8.2f |\n",
                        input.name, level, input.bytes.size(), m.blocks, m.equalRotationBlocks,
                        m.fallbackBlocks, nsPerByte,
                        bytes / m.seconds / 1e6, nsPerByte / textNsPerByte);
            std::fflush(stdout);
        }
    }
    return 0;
}
