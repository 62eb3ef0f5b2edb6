// Reading blocks from a window of a file: any run of consecutive entries,
// decoded from exactly the bytes that hold their bits (each window its own
// allocation, so that a read of one byte more is a sanitizer's report), gives
// the bytes the whole file's range read gives; entries that are not the
// blocks' are refused as the data's fault, windows and entries that cannot
// hold as the caller's.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corpus_file.h"
#include "counting_allocator.h"
#include "file_test_helpers.h"
#include "qvek2.h"
#include "sanitizer_build.h"

namespace {

// Three streams of three levels, an empty one among them, and garbage after.
// Noise keeps level-1 blocks just under 100000 bytes, so the first stream
// has five, most of them starting inside a byte.
Bytes multiStream() {
    return concat(concat(concat(compressed(makeNoise(450000, 21), 1), compressed(Bytes{}, 4)),
                         concat(compressed(readCorpus("canterbury/alice29.txt"), 2),
                                compressed(makeNoise(190000, 4), 9))),
                  Bytes{'t', 'a', 'i', 'l'});
}

struct Indexed {
    Bytes data;
    std::vector<QvIndexEntry> entries;
    Bytes output;  // all of it, read through the index
};

Indexed indexed(Bytes data) {
    Indexed x;
    x.data = std::move(data);
    QvIndex* index = nullptr;
    EXPECT_EQ(qvIndexBuild(&index, x.data.data(), x.data.size(), 4, nullptr, nullptr, nullptr),
              QvStatus::OK);
    for (uint64_t i = 0; i < qvIndexEntryCount(index); ++i) {
        QvIndexEntry e{};
        EXPECT_EQ(qvIndexEntry(index, i, &e), QvStatus::OK);
        x.entries.push_back(e);
    }
    x.output.resize(qvIndexUncompressedSize(index));
    EXPECT_EQ(qvIndexRead(index, x.data.data(), x.data.size(), 0, x.output.data(), x.output.size(),
                          4),
              QvStatus::OK);
    qvIndexFree(index);
    return x;
}

// The file's bytes [first, end) in an allocation of exactly that size.
struct Window {
    std::shared_ptr<uint8_t[]> owner;
    const uint8_t* bytes;
    uint64_t length;
    uint64_t offset;
};

Window windowOf(const Bytes& data, uint64_t first, uint64_t end) {
    std::shared_ptr<uint8_t[]> owner(new uint8_t[end - first]);
    std::copy(data.begin() + static_cast<long>(first), data.begin() + static_cast<long>(end),
              owner.get());
    return {owner, owner.get(), end - first, first};
}

// The bytes entries [first, last] need: the byte of the first one's first
// bit to the byte of the last one's last bit.
Window exactWindow(const Indexed& x, size_t first, size_t last) {
    const QvIndexEntry& a = x.entries[first];
    const QvIndexEntry& b = x.entries[last];
    return windowOf(x.data, a.bitOffset / 8, (b.bitOffset + b.bitLength + 7) / 8);
}

QvStatus decode(const std::vector<QvIndexEntry>& entries, const Window& w, Bytes& out,
                int workers) {
    return qvIndexDecodeBlocks(entries.data(), entries.size(), w.bytes, w.length, w.offset,
                               out.data(), out.size(), workers, nullptr, nullptr, nullptr);
}

TEST(IndexWindow, EveryRunOfEntriesFromItsOwnBytes) {
    const Indexed x = indexed(multiStream());
    ASSERT_GE(x.entries.size(), 7u);
    size_t runs = 0;
    for (size_t first = 0; first < x.entries.size(); ++first) {
        for (size_t last = first; last < x.entries.size(); ++last) {
            // Under a sanitizer the runs of one or two blocks and those from
            // the first, each once; the Release run all of them, both ways.
            if (qvek2_test::kSanitizerBuild && last > first + 1 && first != 0) continue;
            if (qvek2_test::kThreadSanitizer && first != 0 && last != first) continue;
            const std::vector<QvIndexEntry> run(x.entries.begin() + static_cast<long>(first),
                                                x.entries.begin() + static_cast<long>(last) + 1);
            const Window w = exactWindow(x, first, last);
            const uint64_t from = run.front().uncompressedOffset;
            const uint64_t to = run.back().uncompressedOffset + run.back().uncompressedLength;
            for (int workers : {1, 3}) {
                if (qvek2_test::kThreadSanitizer && workers == 1) continue;
                if (qvek2_test::kSanitizerBuild && !qvek2_test::kThreadSanitizer &&
                    workers != (runs % 2 == 0 ? 1 : 3)) {
                    continue;
                }
                Bytes out(to - from);
                ASSERT_EQ(decode(run, w, out, workers), QvStatus::OK) << first << ".." << last;
                EXPECT_TRUE(std::equal(out.begin(), out.end(),
                                       x.output.begin() + static_cast<long>(from)))
                    << first << ".." << last << " with " << workers;
            }
            ++runs;
        }
    }
}

TEST(IndexWindow, RoomToSpareAndAWiderWindowAreFine) {
    const Indexed x = indexed(multiStream());
    const std::vector<QvIndexEntry> run(x.entries.begin() + 2, x.entries.begin() + 5);
    const Window w = windowOf(x.data, 0, x.data.size());
    const uint64_t from = run.front().uncompressedOffset;
    const uint64_t n = run.back().uncompressedOffset + run.back().uncompressedLength - from;
    Bytes out(n + 7, 0xEE);
    ASSERT_EQ(decode(run, w, out, 2), QvStatus::OK);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(n),
                           x.output.begin() + static_cast<long>(from)));
    EXPECT_EQ(out[n], 0xEE) << "wrote past the blocks' bytes";
    Bytes none;
    EXPECT_EQ(qvIndexDecodeBlocks(nullptr, 0, nullptr, 0, 0, nullptr, 0, 1, nullptr, nullptr,
                                  nullptr),
              QvStatus::OK);
    EXPECT_EQ(decode({}, w, none, 1), QvStatus::OK);
}

// Entries changed one field at a time: what the blocks are not is the
// data's fault (DATA_ERROR), what cannot be read as asked is the caller's
// (PARAM_ERROR).
TEST(IndexWindow, EntriesThatDoNotHold) {
    const Indexed x = indexed(multiStream());
    // Two blocks in the middle of the first stream, not byte-aligned.
    const size_t first = 1;
    ASSERT_NE(x.entries[first].bitOffset % 8, 0u);
    struct Case {
        const char* name;
        void (*change)(std::vector<QvIndexEntry>&, Window&, Bytes&);
        QvStatus status;
    };
    const Case cases[] = {
        {"as_built", [](auto&, auto&, auto&) {}, QvStatus::OK},
        {"crc", [](auto& e, auto&, auto&) { e[1].blockCRC ^= 1; }, QvStatus::DATA_ERROR},
        {"uncompressed_length_short",
         [](auto& e, auto&, auto&) { e[0].uncompressedLength -= 1; }, QvStatus::DATA_ERROR},
        {"uncompressed_length_long",
         [](auto& e, auto&, auto& out) {
             e[1].uncompressedLength += 1;
             out.push_back(0);
         },
         QvStatus::DATA_ERROR},
        {"bit_length_short", [](auto& e, auto&, auto&) { e[0].bitLength -= 1; },
         QvStatus::DATA_ERROR},
        {"bit_length_long",
         [](auto& e, auto&, auto&) {
             e[0].bitLength += 1;
             e[1].bitOffset += 1;
             e[1].bitLength -= 1;
         },
         QvStatus::DATA_ERROR},
        {"bit_length_into_the_next", [](auto& e, auto&, auto&) { e[0].bitLength += 1; },
         QvStatus::PARAM_ERROR},
        {"bit_offset_moved",
         [](auto& e, auto&, auto&) {
             e[1].bitOffset += 1;
             e[1].bitLength -= 1;
         },
         QvStatus::DATA_ERROR},
        {"level_zero", [](auto& e, auto&, auto&) { e[0].blockLevel = 0; },
         QvStatus::PARAM_ERROR},
        {"level_ten", [](auto& e, auto&, auto&) { e[1].blockLevel = 10; }, QvStatus::PARAM_ERROR},
        {"overlap", [](auto& e, auto&, auto&) { e[1].bitOffset -= 1; }, QvStatus::PARAM_ERROR},
        {"out_of_order", [](auto& e, auto&, auto&) { std::swap(e[0], e[1]); },
         QvStatus::PARAM_ERROR},
        {"window_starts_a_byte_late",
         [](auto&, auto& w, auto&) {
             w.bytes += 1;
             w.length -= 1;
             w.offset += 1;
         },
         QvStatus::PARAM_ERROR},
        {"window_ends_a_byte_early", [](auto&, auto& w, auto&) { w.length -= 1; },
         QvStatus::PARAM_ERROR},
        {"window_offset_wrong", [](auto&, auto& w, auto&) { w.offset += 1; },
         QvStatus::PARAM_ERROR},
        {"window_offset_huge", [](auto&, auto& w, auto&) { w.offset = UINT64_MAX - 2; },
         QvStatus::PARAM_ERROR},
        {"bit_length_huge", [](auto& e, auto&, auto&) { e[1].bitLength = UINT64_MAX - 5; },
         QvStatus::PARAM_ERROR},
        {"too_little_room", [](auto&, auto&, auto& out) { out.pop_back(); },
         QvStatus::PARAM_ERROR},
        {"length_sum_wraps",
         [](auto& e, auto&, auto&) { e[1].uncompressedLength = UINT64_MAX - 3; },
         QvStatus::PARAM_ERROR},
    };
    for (const Case& c : cases) {
        std::vector<QvIndexEntry> run(x.entries.begin() + first, x.entries.begin() + first + 2);
        Window w = exactWindow(x, first, first + 1);
        Bytes out(run[0].uncompressedLength + run[1].uncompressedLength);
        c.change(run, w, out);
        for (int workers : {1, 2}) {
            if (qvek2_test::kThreadSanitizer && workers == 1) continue;
            EXPECT_EQ(decode(run, w, out, workers), c.status) << c.name << " with " << workers;
        }
    }
}

TEST(IndexWindow, RefusesBadArguments) {
    const Indexed x = indexed(compressed(makeSample(1000, 2), 1));
    const Window w = exactWindow(x, 0, 0);
    Bytes out(1000);
    const QvIndexEntry* e = x.entries.data();
    const auto call = [&](const QvIndexEntry* entries, const void* window, void* destination,
                          int workers) {
        return qvIndexDecodeBlocks(entries, 1, window, w.length, w.offset, destination,
                                   out.size(), workers, nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(call(e, w.bytes, out.data(), 1), QvStatus::OK);
    EXPECT_EQ(call(nullptr, w.bytes, out.data(), 1), QvStatus::PARAM_ERROR);
    EXPECT_EQ(call(e, nullptr, out.data(), 1), QvStatus::PARAM_ERROR);
    EXPECT_EQ(call(e, w.bytes, nullptr, 1), QvStatus::PARAM_ERROR);
    EXPECT_EQ(call(e, w.bytes, out.data(), 0), QvStatus::PARAM_ERROR);
    EXPECT_EQ(call(e, w.bytes, out.data(), QV_MAX_WORKERS + 1), QvStatus::PARAM_ERROR);
}

// Every allocation refused in turn: MEM_ERROR, nothing left behind, and the
// hooks see every byte.
TEST(IndexWindow, EveryRefusalLeavesNothingAllocated) {
    const Indexed x = indexed(multiStream());
    const Window w = windowOf(x.data, 0, x.data.size());
    // The last block of each stream: three levels, so checkers are made
    // ready three times over.
    std::vector<QvIndexEntry> run;
    Bytes expected;
    for (size_t i = 0; i < x.entries.size(); ++i) {
        const QvIndexEntry& e = x.entries[i];
        if (i + 1 < x.entries.size() && x.entries[i + 1].streamNumber == e.streamNumber) continue;
        run.push_back(e);
        expected.insert(expected.end(), x.output.begin() + static_cast<long>(e.uncompressedOffset),
                        x.output.begin() + static_cast<long>(e.uncompressedOffset + e.uncompressedLength));
    }
    ASSERT_EQ(run.size(), 3u);
    Bytes out(expected.size());
    for (int workers : {1, 3}) {
        if (qvek2_test::kThreadSanitizer && workers == 1) continue;
        for (int failAt = 0;; ++failAt) {
            CountingAllocator counter;
            counter.failAt = failAt;
            const QvStatus status = qvIndexDecodeBlocks(
                run.data(), run.size(), w.bytes, w.length, w.offset, out.data(), out.size(),
                workers, &CountingAllocator::allocate, &CountingAllocator::release, &counter);
            EXPECT_TRUE(counter.live.empty()) << failAt;
            EXPECT_EQ(counter.badReleases, 0);
            if (status == QvStatus::OK) {
                EXPECT_EQ(out, expected);
                EXPECT_GT(failAt, 3);
                break;
            }
            ASSERT_EQ(status, QvStatus::MEM_ERROR) << failAt;
        }
    }
}

}  // namespace
