// The induced sort against the bucket and prefix-doubling sorts, called
// directly on the same blocks: wherever it accepts a block, the last column
// and the row of the unrotated block (or, asked for them, sortIndex and the
// rebuilt block entries) must be identical to theirs, and it must decline
// exactly the blocks with equal rotations. Both ways in: the 16-bit entries
// of the single-threaded layout, and the entry bytes sorted in place as a
// worker lays them out, with garbage all round them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compress/block_encoder.h"

namespace qvek2 {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kMainSortMinLength = 10000;
constexpr int32_t kWorkFactor = 30;

// The work arrays of one level, as the compressor allocates them.
struct Arrays {
    explicit Arrays(int blockLevel)
        : level(blockLevel), workArray1(100000u * blockLevel),
          workArray2(100000u * blockLevel + kSortOvershoot),
          bucketCounts(kBucketCountEntries) {}

    uint16_t* block() { return reinterpret_cast<uint16_t*>(workArray2.data()); }

    // Leftovers of an earlier block must not matter: the part of the arrays
    // a block of this length can reach is overwritten first.
    void load(const uint8_t* bytes, int32_t n, uint32_t garbage) {
        const size_t reach = std::min(workArray1.size(), 2 * static_cast<size_t>(n) + 1024);
        std::fill(workArray1.begin(), workArray1.begin() + reach, garbage);
        std::fill(workArray2.begin(), workArray2.begin() + reach, ~garbage);
        for (int32_t i = 0; i < n; ++i) block()[i] = bytes[i];
    }

    int level;
    std::vector<uint32_t> workArray1;
    std::vector<uint32_t> workArray2;
    std::vector<uint32_t> bucketCounts;
};

// The order the compressor produced before the induced sort existed.
void existingSorts(Arrays& a, int32_t n) {
    uint16_t* const block = a.block();
    DiagnosticLog log;
    if (n < kMainSortMinLength) {
        for (int32_t i = 0; i < n; ++i) block[i] = static_cast<uint16_t>(block[i] << 8);
        prefixDoublingSort(a.workArray1.data(), a.workArray2.data(), a.bucketCounts.data(), n, 0, log);
        return;
    }
    int32_t budget = n * ((kWorkFactor - 1) / 3);
    sortByBuckets(a.workArray1.data(), block, block + n + kSortOvershoot, a.bucketCounts.data(), n,
                  0, log, budget);
    if (budget < 0) {
        prefixDoublingSort(a.workArray1.data(), a.workArray2.data(), a.bucketCounts.data(), n, 0, log);
    }
}

bool hasEqualRotations(const uint8_t* bytes, int32_t n) {
    for (int32_t p = 1; p < n; ++p) {
        if (n % p == 0 && std::equal(bytes, bytes + n - p, bytes + p)) return true;
    }
    return false;
}

// Sorts bytes[0..n) both ways in arrays of the given level and compares.
class Comparison {
public:
    explicit Comparison(int level) : fast_(level), existing_(level), inPlace_(level) {}

    void check(const uint8_t* bytes, int32_t n, const std::string& what) {
        SCOPED_TRACE(what + ", " + std::to_string(n) + " bytes");
        const int32_t workWords = 100000 * fast_.level + kSortOvershoot;
        fast_.load(bytes, n, 0x5A5A5A5Au);
        const std::vector<uint16_t> before(fast_.block(), fast_.block() + n);
        const uint8_t* column = nullptr;
        int32_t primaryIndex = -1;
        const bool accepted = sortDistinctRotations(fast_.workArray1.data(), fast_.workArray2.data(),
                                                    workWords, n, &column, &primaryIndex);
        ASSERT_EQ(accepted, !hasEqualRotations(bytes, n));

        // A worker's layout: the bytes halfway up the job's array, the
        // scratch below them, less a few words that, like everything above
        // the bytes and the suffix array's words past the column, it must
        // leave alone (the pages a block never needs stay out of memory).
        const size_t entriesAt = 2u * 100000u * static_cast<size_t>(inPlace_.level);
        const auto scratchWords = static_cast<int32_t>((entriesAt - 1) / 4) - 4;
        inPlace_.load(bytes, n, 0xC3C3C3C3u);
        auto* const buffer = reinterpret_cast<uint8_t*>(inPlace_.workArray2.data());
        const size_t bufferBytes = 4 * inPlace_.workArray2.size();
        std::fill(buffer + 4 * static_cast<size_t>(scratchWords), buffer + bufferBytes, 0x77);
        std::copy(bytes, bytes + n, buffer + entriesAt);
        auto* const order = reinterpret_cast<uint8_t*>(inPlace_.workArray1.data());
        const size_t columnEnd = 4 * static_cast<size_t>(n) + 4;
        const size_t guardEnd = std::min(columnEnd + 256, 4 * inPlace_.workArray1.size());
        std::fill(order + columnEnd, order + guardEnd, 0x77);
        const uint8_t* inPlaceColumn = nullptr;
        int32_t inPlaceRow = -1;
        const bool inPlaceAccepted =
            sortDistinctRotationBytes(inPlace_.workArray1.data(), buffer + entriesAt, n,
                                      inPlace_.workArray2.data(), scratchWords, &inPlaceColumn,
                                      &inPlaceRow);
        ASSERT_EQ(inPlaceAccepted, accepted);
        auto untouched = [](const uint8_t* from, const uint8_t* to) {
            return std::all_of(from, to, [](uint8_t b) { return b == 0x77; });
        };
        ASSERT_TRUE(untouched(buffer + 4 * static_cast<size_t>(scratchWords), buffer + entriesAt - 1))
            << "between the scratch and the bytes";
        ASSERT_TRUE(untouched(buffer + entriesAt + n, buffer + bufferBytes)) << "above the bytes";
        ASSERT_TRUE(untouched(order + columnEnd, order + guardEnd)) << "past the column";
        if (!accepted) {
            // Declined blocks go to the existing sorts as they were.
            ASSERT_TRUE(std::equal(before.begin(), before.end(), fast_.block()));
            ASSERT_TRUE(std::equal(bytes, bytes + n, buffer + entriesAt));
            return;
        }
        existing_.load(bytes, n, 0xA5A5A5A5u);
        existingSorts(existing_, n);
        // What the compressor codes: the byte before each rotation in sorted
        // order, and the row of the unrotated block.
        ASSERT_NE(column, nullptr);
        ASSERT_NE(inPlaceColumn, nullptr);
        for (int32_t k = 0; k < n; ++k) {
            const uint32_t p = existing_.workArray1[k];
            ASSERT_EQ(column[k], bytes[p == 0 ? n - 1 : p - 1]) << "lastColumn[" << k << "]";
            ASSERT_EQ(inPlaceColumn[k], column[k]) << "in place, lastColumn[" << k << "]";
            if (p == 0) {
                ASSERT_EQ(primaryIndex, k);
                ASSERT_EQ(inPlaceRow, k);
            }
        }

        // Asked for the order itself, the same rotation starts, and the
        // block rebuilt as the other sorts leave it.
        fast_.load(bytes, n, 0x3C3C3C3Cu);
        ASSERT_TRUE(sortDistinctRotations(fast_.workArray1.data(), fast_.workArray2.data(),
                                          workWords, n));
        for (int32_t k = 0; k < n; ++k) {
            ASSERT_EQ(fast_.workArray1[k], existing_.workArray1[k]) << "sortIndex[" << k << "]";
        }
        // Only the high 8 bits are promised; the bucket sort leaves other
        // bits in the low ones.
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(fast_.block()[i] >> 8, bytes[i]) << "block[" << i << "]";
        }
    }

    // Every block of a level-sized cut, as the compressor would meet them.
    void checkInBlocks(const Bytes& bytes, const std::string& what) {
        const size_t blockSize = 100000u * fast_.level - 19;
        for (size_t start = 0; start < bytes.size(); start += blockSize) {
            const auto n = static_cast<int32_t>(std::min(blockSize, bytes.size() - start));
            check(bytes.data() + start, n, what + " at " + std::to_string(start));
            if (testing::Test::HasFatalFailure()) return;
        }
    }

private:
    Arrays fast_;
    Arrays existing_;
    Arrays inPlace_;
};

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes randomBytes(size_t n, uint32_t seed, int alphabet) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>('a' + pick(random) % 256);
    return bytes;
}

Bytes periodic(size_t n, const Bytes& piece) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = piece[i % piece.size()];
    return bytes;
}

Bytes changedAt(Bytes bytes, size_t where) {
    bytes[where] ^= 0x01;
    return bytes;
}

// Fibonacci words: the most repetitive blocks without equal rotations, deep
// in the recursion of the induced sort.
Bytes fibonacciWord(size_t n) {
    Bytes a{'a'}, b{'a', 'b'};
    while (b.size() < n) {
        Bytes next = b;
        next.insert(next.end(), a.begin(), a.end());
        a = std::move(b);
        b = std::move(next);
    }
    b.resize(n);
    return b;
}

TEST(InducedSort, SameAsExistingSortsOnTheCorpus) {
    Comparison comparison(9);
    for (const char* set : {"canterbury", "large", "misc"}) {
        const std::filesystem::path dir = std::filesystem::path(QVEK2_CORPUS_DIR) / set;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        ASSERT_FALSE(files.empty()) << dir;
        for (const auto& file : files) {
            comparison.checkInBlocks(readFile(file), file.filename().string());
            if (HasFatalFailure()) return;
        }
    }
}

struct Shape {
    const char* name;
    int level;
    std::function<Bytes()> make;
};

const Shape kShapes[] = {
    // Equal rotations: declined.
    {"all equal", 1, [] { return Bytes(99981, 'x'); }},
    {"period 2, even length", 1, [] { return periodic(99980, {'a', 'b'}); }},
    {"period 7 of 10000", 1, [] { return periodic(10003 - 10003 % 7, randomBytes(7, 1, 3)); }},
    {"30000-byte piece twice", 1, [] { return periodic(60000, randomBytes(30000, 2, 256)); }},
    {"piece of 2 x 5 bytes", 1, [] { return periodic(9990, {'a', 'b', 'a', 'b', 'c'}); }},
    // Near repetitions: accepted, and long equal contexts for both sorts.
    {"all equal but one", 1, [] { return changedAt(Bytes(99981, 'x'), 50000); }},
    {"all equal but the last", 1, [] { return changedAt(Bytes(20000, 'x'), 19999); }},
    {"period 2, odd length", 1, [] { return periodic(99981, {'a', 'b'}); }},
    {"30000-byte piece, one change", 2,
     [] { return changedAt(periodic(180000, randomBytes(30000, 3, 256)), 12345); }},
    {"Fibonacci word", 2, [] { return fibonacciWord(199981); }},
    {"two-letter random", 1, [] { return randomBytes(99981, 4, 2); }},
    // More than one LMS position in every three bytes (each "a" after a
    // "b"): the positions cannot be kept beside the recursion and are found
    // again from the types.
    {"units ba and bba at random", 1,
     [] {
         std::mt19937 random(12);
         Bytes b;
         while (b.size() < 99981) {
             b.push_back('b');
             if (random() & 1) b.push_back('b');
             b.push_back('a');
         }
         b.resize(99981);
         return b;
     }},
    {"descending run", 1,
     [] {
         Bytes b(65792);
         for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(255 - i / 257);
         return b;
     }},
    // Around the main sort's 10000-entry threshold.
    {"random, 9999", 1, [] { return randomBytes(9999, 5, 256); }},
    {"random, 10000", 1, [] { return randomBytes(10000, 6, 256); }},
    {"random, 10001", 1, [] { return randomBytes(10001, 7, 256); }},
    {"four-letter, 9999", 1, [] { return randomBytes(9999, 8, 4); }},
    {"four-letter, 10000", 1, [] { return randomBytes(10000, 9, 4); }},
    {"four-letter, 10001", 1, [] { return randomBytes(10001, 10, 4); }},
    {"period 3 but one, 10000", 1, [] { return changedAt(periodic(10000, {'a', 'b', 'c'}), 0); }},
    // The largest block.
    {"random, largest block", 9, [] { return randomBytes(899981, 11, 256); }},
};

TEST(InducedSort, SameAsExistingSortsOnGeneratedShapes) {
    for (const Shape& shape : kShapes) {
        Comparison comparison(shape.level);
        const Bytes bytes = shape.make();
        comparison.check(bytes.data(), static_cast<int32_t>(bytes.size()), shape.name);
        if (HasFatalFailure()) return;
    }
}

// Every length up to a few thousand, over alphabets from two symbols (many
// equal-rotation blocks and deep recursion) to all 256.
TEST(InducedSort, SameAsExistingSortsOnEveryShortLength) {
    Comparison comparison(1);
    uint32_t seed = 100;
    for (int alphabet : {2, 3, 256}) {
        for (int32_t n = 1; n <= 3000; ++n) {
            const Bytes bytes = randomBytes(static_cast<size_t>(n), seed++, alphabet);
            comparison.check(bytes.data(), n, "alphabet " + std::to_string(alphabet));
            if (HasFatalFailure()) return;
        }
    }
    // Short blocks with equal rotations: every piece of up to 4 two-letter
    // symbols repeated up to 12 times.
    for (int32_t length = 1; length <= 4; ++length) {
        for (int32_t bits = 0; bits < (1 << length); ++bits) {
            Bytes piece(static_cast<size_t>(length));
            for (int32_t i = 0; i < length; ++i) piece[i] = (bits >> i) & 1 ? 'b' : 'a';
            for (int32_t copies = 1; copies <= 12; ++copies) {
                const Bytes bytes = periodic(static_cast<size_t>(length * copies), piece);
                comparison.check(bytes.data(), static_cast<int32_t>(bytes.size()), "repeated piece");
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace qvek2
