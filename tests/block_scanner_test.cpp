// The marker scan against a bit-by-bit reference: planted markers at every
// shift and at both edges, markers that touch or overlap, data handed over in
// pieces, and a hit capacity that stops the scan. Every call gets a buffer of
// exactly the length it is told, so a read past the end shows under ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "file_test_helpers.h"
#include "scan/block_scanner.h"

using qvek2::kBlockMarkerValue;
using qvek2::kEndMarkerValue;
using qvek2::MarkerHit;
using qvek2::MarkerKind;
using qvek2::scanForMarkers;

namespace {

struct Hit {
    uint64_t bit;
    MarkerKind kind;
    bool operator==(const Hit&) const = default;
};

void PrintTo(const Hit& h, std::ostream* os) {
    *os << (h.kind == MarkerKind::BLOCK ? "block@" : "end@") << h.bit;
}

// Every start bit, one at a time, straight from the definition.
std::vector<Hit> referenceScan(const Bytes& data) {
    std::vector<Hit> hits;
    const uint64_t bits = 8 * static_cast<uint64_t>(data.size());
    for (uint64_t b = 0; b + 48 <= bits; ++b) {
        uint64_t v = 0;
        for (uint64_t i = b; i < b + 48; ++i) v = (v << 1) | ((data[i / 8] >> (7 - i % 8)) & 1);
        if (v == kBlockMarkerValue) hits.push_back({b, MarkerKind::BLOCK});
        if (v == kEndMarkerValue) hits.push_back({b, MarkerKind::END});
    }
    return hits;
}

void plant(Bytes& data, uint64_t bit, uint64_t marker) {
    for (unsigned i = 0; i < 48; ++i) {
        const uint64_t at = bit + i;
        const auto mask = static_cast<uint8_t>(0x80 >> (at % 8));
        if ((marker >> (47 - i)) & 1) {
            data[at / 8] |= mask;
        } else {
            data[at / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}

// One call on an exact-size copy of data[0..length).
size_t scanExact(const Bytes& data, size_t length, uint64_t& nextBit, MarkerHit* hits,
                 size_t capacity) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length == 0 ? 1 : length]);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length), exact.get());
    const uint8_t* p = length == 0 ? nullptr : exact.get();
    return scanForMarkers(p, length, nextBit, hits, capacity);
}

// The whole of `data` in calls that each take at most `capacity` hits.
std::vector<Hit> scanAll(const Bytes& data, size_t capacity = 64) {
    std::vector<Hit> found;
    std::vector<MarkerHit> hits(capacity);
    uint64_t nextBit = 0;
    for (;;) {
        const size_t n = scanExact(data, data.size(), nextBit, hits.data(), capacity);
        for (size_t i = 0; i < n; ++i) found.push_back({hits[i].bitOffset, hits[i].kind});
        if (n < capacity) break;
    }
    const uint64_t bits = 8 * static_cast<uint64_t>(data.size());
    if (bits >= 48) {
        EXPECT_EQ(nextBit, bits - 47);
    }
    return found;
}

TEST(BlockScanner, FindsMarkersPlantedAtEveryShiftAndBothEdges) {
    for (size_t length : {6u, 7u, 8u, 11u, 13u, 40u, 41u, 42u, 43u, 100u, 1001u, 4099u}) {
        for (unsigned shift = 0; shift < 8; ++shift) {
            const uint64_t bits = 8 * static_cast<uint64_t>(length);
            // The first and the last start bit of this shift, and some between.
            std::vector<uint64_t> starts = {shift, bits - 48 >= 8 ? bits - 48 - (8 - shift) % 8 : 0};
            for (uint64_t b = 64 + shift; b + 48 + 64 <= bits; b += 8 * 37 + 3) starts.push_back(b);
            Bytes data = makeNoise(length, static_cast<uint32_t>(length * 8 + shift + 1));
            std::vector<Hit> planted;
            uint64_t last = 0;
            bool first = true;
            std::sort(starts.begin(), starts.end());
            for (uint64_t b : starts) {
                if (!first && b < last + 48) continue;  // keep these apart; overlaps have their own test
                const uint64_t marker = (b / 8) % 2 ? kEndMarkerValue : kBlockMarkerValue;
                plant(data, b, marker);
                last = b;
                first = false;
            }
            const std::vector<Hit> expected = referenceScan(data);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(scanAll(data), expected) << "length " << length << " shift " << shift;
        }
    }
}

TEST(BlockScanner, FindsAdjacentAndOverlappingMarkers) {
    for (uint64_t gap = 0; gap <= 130; ++gap) {
        for (uint64_t first : {0u, 3u, 29u, 32u, 37u}) {
            Bytes data = makeNoise(64, static_cast<uint32_t>(gap * 64 + first + 5));
            plant(data, first, kBlockMarkerValue);
            plant(data, first + gap, gap % 2 ? kEndMarkerValue : kBlockMarkerValue);
            plant(data, first + gap + 48 + gap % 9, kEndMarkerValue);
            EXPECT_EQ(scanAll(data), referenceScan(data)) << "gap " << gap << " first " << first;
        }
    }
}

TEST(BlockScanner, ResumesAcrossAppendedPiecesOfEverySmallSize) {
    Bytes data = makeNoise(700, 99);
    for (uint64_t b = 5; b + 48 <= 8 * data.size(); b += 8 * 13 + 1) plant(data, b, b % 3 ? kBlockMarkerValue : kEndMarkerValue);
    plant(data, 8 * data.size() - 48, kEndMarkerValue);
    const std::vector<Hit> expected = referenceScan(data);
    ASSERT_GT(expected.size(), 40u);
    for (size_t piece = 1; piece <= 48; ++piece) {
        std::vector<Hit> found;
        MarkerHit hits[64];
        uint64_t nextBit = 0;
        for (size_t length = std::min(piece, data.size());; length = std::min(length + piece, data.size())) {
            const size_t n = scanExact(data, length, nextBit, hits, 64);
            ASSERT_LT(n, 64u);
            for (size_t i = 0; i < n; ++i) found.push_back({hits[i].bitOffset, hits[i].kind});
            if (length == data.size()) break;
        }
        EXPECT_EQ(found, expected) << "pieces of " << piece;
        EXPECT_EQ(nextBit, 8 * data.size() - 47);
    }
}

TEST(BlockScanner, StopsAtCapacityAndResumesWhereItStopped) {
    Bytes data = makeNoise(3000, 3);
    // Dense in places: runs of touching markers, so stops fall inside one
    // probe window as well as between windows.
    for (uint64_t b = 11; b + 48 <= 8 * data.size(); b += 8 * 97 + 5) plant(data, b, kBlockMarkerValue);
    for (uint64_t b = 8000; b < 8000 + 6 * 48; b += 48) plant(data, b, kEndMarkerValue);
    for (uint64_t b = 16003; b < 16003 + 4 * 48; b += 48) plant(data, b, kBlockMarkerValue);
    const std::vector<Hit> expected = referenceScan(data);
    ASSERT_GT(expected.size(), 30u);
    for (size_t capacity : {1u, 2u, 3u, 5u, 7u}) EXPECT_EQ(scanAll(data, capacity), expected);

    // A stop leaves nextBit just past the last hit stored.
    MarkerHit hit;
    uint64_t nextBit = 0;
    ASSERT_EQ(scanExact(data, data.size(), nextBit, &hit, 1), 1u);
    EXPECT_EQ(nextBit, hit.bitOffset + 1);
    EXPECT_EQ(hit.bitOffset, expected[0].bit);
    // No room: nothing examined.
    nextBit = 0;
    EXPECT_EQ(scanExact(data, data.size(), nextBit, &hit, 0), 0u);
    EXPECT_EQ(nextBit, 0u);
}

TEST(BlockScanner, ShortInputsAndAStartPastTheLastBit) {
    MarkerHit hits[4];
    for (size_t length = 0; length < 6; ++length) {
        uint64_t nextBit = 0;
        Bytes data(length, 0x31);
        EXPECT_EQ(scanExact(data, length, nextBit, hits, 4), 0u);
        EXPECT_EQ(nextBit, 0u) << "nothing to examine in " << length << " bytes";
    }
    Bytes data(6);
    plant(data, 0, kEndMarkerValue);
    uint64_t nextBit = 0;
    ASSERT_EQ(scanExact(data, 6, nextBit, hits, 4), 1u);
    EXPECT_EQ(hits[0].kind, MarkerKind::END);
    EXPECT_EQ(nextBit, 1u);
    nextBit = 5;
    EXPECT_EQ(scanExact(data, 6, nextBit, hits, 4), 0u);
    EXPECT_EQ(nextBit, 5u);
}

TEST(BlockScanner, RandomDataAtManyLengthsMatchesTheReference) {
    for (size_t length = 0; length < 300; ++length) {
        Bytes data = makeNoise(length, static_cast<uint32_t>(length + 17));
        uint32_t seed = static_cast<uint32_t>(length * 2654435761u);
        for (int k = 0; k < 4 && length >= 6; ++k) {
            seed = seed * 1664525u + 1013904223u;
            plant(data, seed % (8 * length - 47), k % 2 ? kEndMarkerValue : kBlockMarkerValue);
        }
        EXPECT_EQ(scanAll(data, 3), referenceScan(data)) << "length " << length;
    }
}

TEST(BlockScanner, FindsEveryBlockOfACompressedStream) {
    const Bytes original = concat(makeSample(100000, 4), makeNoise(450000, 4));
    const Bytes stream = compressed(original, 1);
    ASSERT_FALSE(stream.empty());
    const std::vector<Hit> found = scanAll(stream);
    ASSERT_GE(found.size(), 5u);
    EXPECT_EQ(found.front(), (Hit{32, MarkerKind::BLOCK}));  // right after signature and level
    // The end marker is followed by the 32-bit CRC and at most 7 padding bits.
    const Hit& end = found.back();
    EXPECT_EQ(end.kind, MarkerKind::END);
    EXPECT_EQ((end.bit + 48 + 32 + 7) / 8, stream.size());
    EXPECT_EQ(found, referenceScan(stream));
}

}  // namespace
