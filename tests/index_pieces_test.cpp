// The index in pieces against the index of the whole file: for every file
// and every way of cutting it, pieces built from no more than their windows
// (each window its own allocation where there are few, so that a read past
// one is a sanitizer's report) join into the index qvIndexBuild gives, byte
// for byte in its saved form, or into the status it gives. Saved pieces that
// are damaged, forged, out of order or of another file are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corpus_file.h"
#include "counting_allocator.h"
#include "file_test_helpers.h"
#include "index_reference.h"
#include "qvek2.h"
#include "sanitizer_build.h"
#include "spoofed_stream.h"

namespace {

struct Outcome {
    QvStatus status = QvStatus::OK;
    Bytes saved;  // the saved index, when there is one
};

Bytes savedForm(const QvIndex* index) {
    Bytes saved(qvIndexSavedLength(index));
    uint64_t length = saved.size();
    EXPECT_EQ(qvIndexSave(index, saved.data(), &length), QvStatus::OK);
    return saved;
}

Outcome wholeIndex(const Bytes& data) {
    Outcome o;
    QvIndex* index = nullptr;
    o.status = qvIndexBuild(&index, data.data(), data.size(), 2, nullptr, nullptr, nullptr);
    if (index != nullptr) o.saved = savedForm(index);
    qvIndexFree(index);
    return o;
}

using indexreference::joinSaved;
using indexreference::windowFor;

// Saved pieces of data cut every `size` bytes. With `exact`, each piece
// sees a copy of just its window.
std::vector<Bytes> savedPieces(const Bytes& data, uint64_t size, int workers, bool exact) {
    std::vector<Bytes> pieces;
    const uint64_t n = data.size();
    for (uint64_t start = 0; start < n || (n == 0 && pieces.empty()); start += size) {
        const uint64_t end = std::min(n, start + size);
        const auto [first, last] = windowFor(n, start, end);
        std::unique_ptr<uint8_t[]> copy;
        const uint8_t* window = data.data() + first;
        if (exact && last > first) {
            copy.reset(new uint8_t[last - first]);
            std::copy(data.begin() + static_cast<long>(first), data.begin() + static_cast<long>(last),
                      copy.get());
            window = copy.get();
        }
        QvIndexPiece* piece = nullptr;
        EXPECT_EQ(qvIndexPieceBuild(&piece, window, last - first, first, n, start, end, workers,
                                    nullptr, nullptr, nullptr),
                  QvStatus::OK)
            << start;
        Bytes saved(qvIndexPieceSavedLength(piece));
        uint64_t length = saved.size();
        EXPECT_EQ(qvIndexPieceSave(piece, saved.data(), &length), QvStatus::OK);
        EXPECT_EQ(length, saved.size());
        qvIndexPieceFree(piece);
        pieces.push_back(std::move(saved));
        if (n == 0) break;
    }
    return pieces;
}

Outcome join(const std::vector<Bytes>& pieces) {
    Outcome o;
    QvIndex* index = nullptr;
    o.status = joinSaved(&index, pieces);
    if (o.status != QvStatus::OK) {
        EXPECT_EQ(index, nullptr);
    }
    if (index != nullptr) o.saved = savedForm(index);
    qvIndexFree(index);
    return o;
}

struct Sample {
    const char* name;
    Bytes (*make)();
};

Bytes twoStreams() {
    return concat(compressed(makeSample(230000, 11), 1), compressed(makeSample(150000, 12), 1));
}

Bytes smallStreams() {
    return concat(concat(compressed(makeNoise(3000, 3), 1), compressed(makeSample(2000, 4), 9)),
                  compressed(Bytes{}, 5));
}

Bytes cut(Bytes data, size_t dropped) {
    data.erase(data.end() - static_cast<long>(std::min(dropped, data.size())), data.end());
    return data;
}

Bytes flipped(Bytes data, size_t byte, uint8_t mask) {
    data[byte] ^= mask;
    return data;
}

Bytes spoofed() {
    const std::string s = spoofedstream::spoofedStream().bytes;
    return Bytes(s.begin(), s.end());
}

// Sound files, and files qvIndexBuild refuses: the join must agree on each.
const Sample kSamples[] = {
    {"streams_of_three_levels",
     [] {
         return concat(concat(concat(compressed(makeNoise(450000, 21), 1), compressed(Bytes{}, 4)),
                              concat(compressed(readCorpus("canterbury/kennedy.xls"), 2),
                                     compressed(makeNoise(190000, 4), 9))),
                       Bytes{'t', 'a', 'i', 'l'});
     }},
    {"alice_level9", [] { return compressed(readCorpus("canterbury/alice29.txt"), 9); }},
    // Longer than a piece's margin, so that windows end before the file
    // does, and a check there must still judge as one on the whole file.
    {"longer_than_the_margin", [] { return compressed(makeNoise(3000000, 8), 9); }},
    {"longer_than_the_margin_cut",
     [] { const Bytes d = compressed(makeNoise(3000000, 8), 9); return cut(d, 300000); }},
    {"small_streams", smallStreams},
    {"small_streams_and_garbage", [] { return concat(smallStreams(), Bytes{'Q', 'V', 'h', '0', 7}); }},
    {"garbage_that_looks_like_a_marker",
     [] { return concat(compressed(makeSample(900, 2), 1), Bytes{0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 1}); }},
    // The last bit where a whole marker fits, the scanner's last and the
    // first the check of the file's tail must leave to it.
    {"ends_in_a_marker",
     [] { return concat(compressed(makeSample(900, 2), 1), Bytes{0, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}); }},
    {"ends_in_a_marker_in_a_stream",
     [] {
         Bytes d = cut(compressed(makeSample(900, 2), 1), 10);
         return concat(d, Bytes{0x17, 0x72, 0x45, 0x38, 0x50, 0x90});
     }},
    // Whole blocks after the end of the data: the pieces keep them as sound
    // candidates, and the join must leave them off every chain.
    {"blocks_behind_garbage",
     [] {
         return concat(concat(compressed(makeSample(5000, 2), 1), Bytes{'x'}),
                       compressed(makeNoise(150000, 3), 1));
     }},
    {"one_byte", [] { return compressed(Bytes{'a'}, 1); }},
    {"empty_stream", [] { return compressed(Bytes{}, 9); }},
    {"spoofed_marker", spoofed},
    {"spoofed_marker_damaged", [] { const Bytes s = spoofed(); return flipped(s, s.size() / 2, 0x02); }},
    {"empty_file", [] { return Bytes{}; }},
    {"not_compressed", [] { return Bytes{'h', 'e', 'l', 'l', 'o'}; }},
    {"signature_cut", [] { return Bytes{'Q', 'V'}; }},
    {"header_only", [] { return Bytes{'Q', 'V', 'h', '9'}; }},
    {"marker_cut", [] { return Bytes{'Q', 'V', 'h', '9', 0x31, 0x41, 0x59}; }},
    {"level_zero", [] { return Bytes{'Q', 'V', 'h', '0', 0x31, 0x41}; }},
    {"cut_in_first_block", [] { const Bytes d = twoStreams(); return cut(d, d.size() - 2000); }},
    {"cut_in_trailer", [] { return cut(compressed(makeSample(1000, 1), 1), 2); }},
    {"cut_in_second_stream", [] { return cut(twoStreams(), 500); }},
    {"cut_in_a_marker", [] { return cut(compressed(makeSample(1000, 1), 1), 8); }},
    {"second_header_cut", [] { return concat(compressed(makeSample(5000, 1), 1), Bytes{'Q', 'V', 'h'}); }},
    {"stored_crc_wrong", [] { return flipped(twoStreams(), 7, 0x10); }},
    {"combined_crc_wrong", [] { Bytes d = compressed(makeSample(5000, 1), 1); d[d.size() - 2] ^= 1; return d; }},
    {"second_block_data", [] { return flipped(twoStreams(), 60000, 0x80); }},
    {"second_stream_data", [] { Bytes d = twoStreams(); return flipped(d, d.size() - 3000, 0x01); }},
    // A level-9 block in a stream that says level 1: a check at the highest
    // level takes it, the stream's own must not.
    {"block_above_its_level",
     [] { Bytes d = compressed(makeNoise(150000, 9), 9); d[3] = '1'; return d; }},
};

class PieceSamples : public ::testing::TestWithParam<Sample> {};

TEST_P(PieceSamples, JoinGivesWhatTheWholeFileGives) {
    const Bytes data = GetParam().make();
    if (qvek2_test::kSanitizerBuild && data.size() > 2000000)
        GTEST_SKIP() << "megabytes of level-9 blocks: the Release run's";
    const Outcome whole = wholeIndex(data);
    const uint64_t n = data.size();
    std::vector<uint64_t> sizes;
    if (n <= 20000) {
        sizes = {1, 2, 7, 100};
    } else {
        sizes = {997, 4099, 65536, 300001};
    }
    sizes.push_back(n == 0 ? 1 : n);
    // Under ThreadSanitizer the two largest sizes, with workers: the small
    // ones start the same threads for far more pieces.
    if (qvek2_test::kThreadSanitizer) sizes.erase(sizes.begin(), sizes.end() - 2);
    int run = 0;
    for (uint64_t size : sizes) {
        const uint64_t count = n == 0 ? 1 : (n + size - 1) / size;
        if (qvek2_test::kSanitizerBuild && count > 5000) continue;
        for (int workers : {1, 3}) {
            if (qvek2_test::kThreadSanitizer && workers == 1) continue;
            if (qvek2_test::kSanitizerBuild && workers != (run % 2 == 0 ? 1 : 3)) continue;
            ++run;
            const Outcome joined = join(savedPieces(data, size, workers, n <= 20000 || count <= 64));
            EXPECT_EQ(joined.status, whole.status)
                << "pieces of " << size << ": " << qvStatusName(joined.status) << " for "
                << qvStatusName(whole.status);
            EXPECT_TRUE(joined.saved == whole.saved) << "pieces of " << size;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, PieceSamples, ::testing::ValuesIn(kSamples),
                         [](const auto& param) { return std::string(param.param.name); });

// Bit flips anywhere in a file, each cut at odd places: the join agrees
// with the whole file's index on every one.
TEST(PieceDamageSweep, EveryFlipGetsTheWholeFilesStatus) {
    const Bytes good = concat(compressed(makeSample(120000, 5), 1), compressed(makeNoise(20000, 6), 2));
    std::mt19937 random(23);
    const int trials = qvek2_test::kSanitizerBuild ? 6 : 40;
    for (int trial = 0; trial < trials; ++trial) {
        const size_t byte = random() % good.size();
        const Bytes data = flipped(good, byte, static_cast<uint8_t>(1u << (random() % 8)));
        const Outcome whole = wholeIndex(data);
        const uint64_t size = 1000 + random() % 30000;
        const Outcome joined = join(savedPieces(data, size, trial % 2 == 0 ? 1 : 4, false));
        EXPECT_EQ(joined.status, whole.status) << "byte " << byte << ", pieces of " << size;
        EXPECT_TRUE(joined.saved == whole.saved) << "byte " << byte;
    }
}

// The same in a file longer than a piece's margin, where most windows end
// before the file does; the Release run's only (megabytes of level-9 blocks).
TEST(PieceDamageSweep, FlipsInAFileLongerThanTheMargin) {
    if (qvek2_test::kSanitizerBuild) GTEST_SKIP() << "megabytes of level-9 blocks: the Release run's";
    const Bytes good = compressed(makeNoise(2700000, 12), 9);
    std::mt19937 random(29);
    for (int trial = 0; trial < 6; ++trial) {
        const size_t byte = random() % good.size();
        const Bytes data = flipped(good, byte, static_cast<uint8_t>(1u << (random() % 8)));
        const Outcome whole = wholeIndex(data);
        const uint64_t size = 100000 + random() % 400000;
        const Outcome joined = join(savedPieces(data, size, 4, true));
        EXPECT_EQ(joined.status, whole.status) << "byte " << byte << ", pieces of " << size;
        EXPECT_TRUE(joined.saved == whole.saved) << "byte " << byte;
    }
}

// A saved piece rewritten with its checksum made right again, as a forger
// would: the join refuses what the build never writes. The CRC as the
// README gives it: most significant bit first, polynomial 0x04C11DB7,
// start 0xFFFFFFFF, complemented.
void resealed(Bytes& saved) {
    const size_t body = saved.size() - 4;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < body; ++i) {
        crc ^= static_cast<uint32_t>(saved[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) saved[body + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

void putNumber(Bytes& saved, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) saved[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

class HostilePieces : public ::testing::Test {
  protected:
    void SetUp() override {
        // The join starts no threads, and the pieces these build are built
        // with workers in the sample cases already.
        if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "the join is single-threaded";
        // Noise: five blocks of about 100000 bytes, so that a piece of
        // 110000 bytes around the end of the first stream holds a block, a
        // trailer and the next stream's first block.
        data_ = concat(compressed(makeNoise(400000, 1), 1), compressed(makeNoise(150000, 2), 2));
        pieces_ = savedPieces(data_, kPieceSize, 2, false);
        ASSERT_GT(pieces_.size(), 4u);
        whole_ = wholeIndex(data_);
        ASSERT_EQ(whole_.status, QvStatus::OK);
        ASSERT_TRUE(join(pieces_).saved == whole_.saved);
        // A middle piece with at least two candidates (the first a block),
        // for the forged ones.
        for (size_t i = pieces_.size() - 1; i > 0; --i) {
            if (pieces_[i].size() >= 76 + 2 * 32 && pieces_[i][72 + 28] == 0) rich_ = i;
        }
        ASSERT_NE(rich_, 0u);
    }
    static constexpr uint64_t kPieceSize = 110000;
    Bytes data_;
    std::vector<Bytes> pieces_;
    Outcome whole_;
    size_t rich_ = 0;
};

TEST_F(HostilePieces, FlipsAndCutsAreDamage) {
    std::mt19937 random(3);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<Bytes> pieces = pieces_;
        Bytes& p = pieces[random() % pieces.size()];
        if (trial % 3 == 0) {
            p.resize(random() % p.size());
        } else {
            p[random() % p.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        }
        EXPECT_EQ(join(pieces).status, QvStatus::DATA_ERROR) << trial;
    }
    std::vector<Bytes> pieces = pieces_;
    pieces[1].push_back(0);
    EXPECT_EQ(join(pieces).status, QvStatus::DATA_ERROR);
    pieces[1] = Bytes(3);
    EXPECT_EQ(join(pieces).status, QvStatus::DATA_ERROR);
}

// Fields changed with the checksum resealed. Offsets as the README gives
// the saved form: the header is 72 bytes, each candidate 32.
TEST_F(HostilePieces, ForgedFieldsAreDamage) {
    struct Case {
        const char* name;
        size_t at;      // from the piece's start; candidates from 72
        uint64_t value;
        int width;
    };
    const size_t c0 = 72;
    const size_t c1 = 72 + 32;
    const Case cases[] = {
        {"version", 8, 2, 4},
        {"flags", 12, 1, 4},
        {"file_length_huge", 16, UINT64_MAX, 8},
        {"start_after_end", 24, UINT64_MAX - 1, 8},
        {"fingerprint_in_a_middle_piece", 48, 5, 4},
        {"header_kind_in_a_middle_piece", 56, 1, 1},
        {"reserved_header_byte", 60, 1, 1},
        {"count_too_high", 64, 1000, 8},
        {"count_huge", 64, UINT64_MAX / 16, 8},
        {"candidate_before_the_range", c0, 0, 8},
        {"candidate_after_the_range", c0, UINT64_MAX, 8},
        {"candidates_out_of_order", c1, 0, 8},
        {"end_bit_before_the_candidate", c0 + 8, 0, 8},
        {"end_bit_past_the_file", c0 + 8, UINT64_MAX - 100, 8},
        {"outcome_unknown", c0 + 28, 7, 1},
        {"outcome_damaged_is_never_saved", c0 + 28, 3, 1},
        {"level_zero", c0 + 29, 0, 1},
        {"level_ten", c0 + 29, 10, 1},
        {"next_on_a_block", c0 + 30, 1, 1},
        {"reserved_candidate_byte", c0 + 31, 1, 1},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> pieces = pieces_;
        Bytes& p = pieces[rich_];
        putNumber(p, c.at, c.value, c.width);
        resealed(p);
        EXPECT_EQ(join(pieces).status, QvStatus::DATA_ERROR) << c.name;
    }
    // The piece at 0 with a header it never read there: sound as a piece,
    // so the join walks it and gives the status of such a file.
    std::vector<Bytes> pieces = pieces_;
    putNumber(pieces[0], 56, 2, 1);
    putNumber(pieces[0], 57, 0, 1);
    resealed(pieces[0]);
    EXPECT_EQ(join(pieces).status, QvStatus::DATA_ERROR_MAGIC);
    pieces = pieces_;
    putNumber(pieces[0], 57, 10, 1);
    resealed(pieces[0]);
    EXPECT_EQ(join(pieces).status, QvStatus::DATA_ERROR);
}

TEST_F(HostilePieces, PiecesThatDoNotTileOneFile) {
    const auto without = [&](size_t i) {
        std::vector<Bytes> p = pieces_;
        p.erase(p.begin() + static_cast<long>(i));
        return p;
    };
    std::vector<Bytes> swapped = pieces_;
    std::swap(swapped[1], swapped[2]);
    std::vector<Bytes> repeated;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        repeated.push_back(pieces_[i]);
        if (i == 2) repeated.push_back(pieces_[i]);
    }
    // The same file cut elsewhere: pieces that overlap.
    std::vector<Bytes> overlapping = pieces_;
    overlapping[1] = savedPieces(data_, kPieceSize + 1, 1, false)[1];
    // Another file of the same length: its middle piece does not fit.
    Bytes other = data_;
    for (uint8_t& b : other) b ^= 0x55;
    std::vector<Bytes> mixed = pieces_;
    mixed[2] = savedPieces(other, kPieceSize, 1, false)[2];
    std::vector<Bytes> longer = pieces_;
    longer.back() = savedPieces(concat(data_, Bytes{0}), kPieceSize, 1, false).back();
    const std::vector<std::pair<const char*, std::vector<Bytes>>> cases = {
        {"first_missing", without(0)},
        {"middle_missing", without(3)},
        {"last_missing", without(pieces_.size() - 1)},
        {"out_of_order", swapped},
        {"repeated", repeated},
        {"overlapping", overlapping},
        {"another_file", mixed},
        {"another_length", longer},
    };
    for (const auto& [name, pieces] : cases) EXPECT_EQ(join(pieces).status, QvStatus::PARAM_ERROR) << name;
    // Two empty pieces are not one empty file.
    const std::vector<Bytes> empty = savedPieces(Bytes{}, 1, 1, true);
    EXPECT_EQ(join(empty).status, QvStatus::UNEXPECTED_EOF);
    EXPECT_EQ(join({empty[0], empty[0]}).status, QvStatus::PARAM_ERROR);
}

TEST(PieceCalls, RefuseBadArguments) {
    const Bytes data = compressed(makeSample(3000, 2), 1);
    const uint64_t n = data.size();
    QvIndexPiece* piece = reinterpret_cast<QvIndexPiece*>(&piece);
    struct Case {
        const char* name;
        uint64_t windowOffset, windowLength, fileLength, start, end;
        int workers;
        QvStatus status;
    };
    const Case cases[] = {
        {"whole", 0, n, n, 0, n, 1, QvStatus::OK},
        {"middle", 0, n, n, 10, 20, 1, QvStatus::OK},
        {"start_is_end", 0, n, n, 10, 10, 1, QvStatus::PARAM_ERROR},
        {"end_past_the_file", 0, n, n, 10, n + 1, 1, QvStatus::PARAM_ERROR},
        {"window_past_the_file", 0, n, n - 1, 0, 10, 1, QvStatus::PARAM_ERROR},
        {"window_starts_late", 1, n - 1, n, 10, 20, 1, QvStatus::OK},
        {"window_after_the_start", 11, n - 11, n, 10, 20, 1, QvStatus::PARAM_ERROR},
        {"window_ends_early", 0, n - 1, n, 10, 20, 1, QvStatus::PARAM_ERROR},
        {"no_fingerprint_head", 1, n - 1, n, 0, 20, 1, QvStatus::PARAM_ERROR},
        {"no_workers", 0, n, n, 0, n, 0, QvStatus::PARAM_ERROR},
        {"too_many_workers", 0, n, n, 0, n, QV_MAX_WORKERS + 1, QvStatus::PARAM_ERROR},
    };
    for (const Case& c : cases) {
        const QvStatus status = qvIndexPieceBuild(&piece, data.data() + c.windowOffset, c.windowLength,
                                                  c.windowOffset, c.fileLength, c.start, c.end,
                                                  c.workers, nullptr, nullptr, nullptr);
        EXPECT_EQ(status, c.status) << c.name;
        if (status != QvStatus::OK) {
            EXPECT_EQ(piece, nullptr) << c.name;
        }
        qvIndexPieceFree(piece);
    }
    EXPECT_EQ(qvIndexPieceBuild(nullptr, data.data(), n, 0, n, 0, n, 1, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexPieceBuild(&piece, nullptr, n, 0, n, 0, n, 1, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    // A window at the end of a large file needs its last 64 KiB.
    const Bytes large = compressed(makeNoise(200000, 1), 1);
    const uint64_t m = large.size();
    EXPECT_EQ(qvIndexPieceBuild(&piece, large.data() + m - 100, 100, m - 100, m, m - 50, m, 1,
                                nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    ASSERT_EQ(qvIndexPieceBuild(&piece, large.data() + m - 65536, 65536, m - 65536, m, m - 50, m, 1,
                                nullptr, nullptr, nullptr),
              QvStatus::OK);
    uint64_t room = qvIndexPieceSavedLength(piece) - 1;
    Bytes out(room + 1);
    EXPECT_EQ(qvIndexPieceSave(piece, out.data(), &room), QvStatus::OUTBUFF_FULL);
    EXPECT_EQ(qvIndexPieceSave(piece, nullptr, &room), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexPieceSave(nullptr, out.data(), &room), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexPieceSavedLength(nullptr), 0u);
    qvIndexPieceFree(piece);
    qvIndexPieceFree(nullptr);

    QvIndex* index = reinterpret_cast<QvIndex*>(&index);
    const void* pointer = out.data();
    uint64_t length = out.size();
    EXPECT_EQ(qvIndexJoin(nullptr, &pointer, &length, 1, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexJoin(&index, nullptr, &length, 1, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(index, nullptr);
    EXPECT_EQ(qvIndexJoin(&index, &pointer, nullptr, 1, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexJoin(&index, &pointer, &length, 0, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    const void* null = nullptr;
    EXPECT_EQ(qvIndexJoin(&index, &null, &length, 1, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
}

// Every allocation refused in turn, building pieces and joining them:
// MEM_ERROR, nothing left behind.
TEST(PieceAllocation, EveryRefusalLeavesNothingAllocated) {
    const Bytes data = concat(compressed(makeNoise(150000, 9), 1), compressed(makeSample(1000, 3), 2));
    const uint64_t n = data.size();
    for (int workers : {1, 3}) {
        for (int failAt = 0;; ++failAt) {
            CountingAllocator counter;
            counter.failAt = failAt;
            QvIndexPiece* piece = nullptr;
            const QvStatus status =
                qvIndexPieceBuild(&piece, data.data(), n, 0, n, 0, n, workers,
                                  &CountingAllocator::allocate, &CountingAllocator::release, &counter);
            if (status == QvStatus::OK) {
                qvIndexPieceFree(piece);
                EXPECT_TRUE(counter.live.empty());
                EXPECT_GT(failAt, 3);
                break;
            }
            EXPECT_EQ(status, QvStatus::MEM_ERROR) << failAt;
            EXPECT_EQ(piece, nullptr);
            EXPECT_TRUE(counter.live.empty()) << failAt;
            EXPECT_EQ(counter.badReleases, 0);
        }
    }
    const std::vector<Bytes> pieces = savedPieces(data, 10000, 2, false);
    for (int failAt = 0;; ++failAt) {
        CountingAllocator counter;
        counter.failAt = failAt;
        QvIndex* index = nullptr;
        const QvStatus status = joinSaved(&index, pieces, &CountingAllocator::allocate,
                                          &CountingAllocator::release, &counter);
        if (status == QvStatus::OK) {
            EXPECT_TRUE(savedForm(index) == wholeIndex(data).saved);
            qvIndexFree(index);
            EXPECT_TRUE(counter.live.empty());
            break;
        }
        EXPECT_EQ(status, QvStatus::MEM_ERROR) << failAt;
        EXPECT_TRUE(counter.live.empty()) << failAt;
    }
}

}  // namespace
