// Buffer-to-buffer compression and decompression: arguments, round trips,
// exact room, too little room, cut and corrupt input, and bytes after the
// stream.
#include <gtest/gtest.h>

#include <cstring>

#include "file_test_helpers.h"

namespace {

// Keeps the reported length apart from the bytes, so a test can check that a failing call left the
// length at the capacity it was given.
struct Result {
    QvStatus status;
    uint32_t length;  // the destination length after the call
    Bytes out;        // the destination's first `length` bytes
};

// `length` goes in as the capacity and comes back as the byte count on success. On failure it
// stays at `room`, so `out` then holds the whole buffer, with 0xEE wherever nothing was written.
Result compressInto(const Bytes& source, uint32_t room, int level = 9) {
    static const uint8_t nothing = 0;
    // An empty vector may return a null data pointer, and a null destination is a PARAM_ERROR. At
    // least one byte is therefore allocated, while `length` still tells the call the real room,
    // even when that is 0. `nothing` does the same job for an empty source.
    Bytes out(std::max<uint32_t>(room, 1), 0xEE);
    uint32_t length = room;
    const QvStatus status =
        qvBuffToBuffCompress(out.data(), &length, source.empty() ? &nothing : source.data(),
                             static_cast<uint32_t>(source.size()), level, 0, 0);
    // The minimum stops a reported length above `room` from growing the vector with bytes the call
    // never wrote. For room 0 it also drops the placeholder byte.
    out.resize(std::min(length, room));
    return {status, length, out};
}

// Mirrors compressInto, including the non-null placeholders, so zero room and empty input reach
// the decompressor instead of failing the argument checks.
Result decompressInto(const Bytes& source, uint32_t room, int small = 0) {
    static const uint8_t nothing = 0;
    Bytes out(std::max<uint32_t>(room, 1), 0xEE);
    uint32_t length = room;
    const QvStatus status =
        qvBuffToBuffDecompress(out.data(), &length, source.empty() ? &nothing : source.data(),
                               static_cast<uint32_t>(source.size()), small, 0);
    out.resize(std::min(length, room));
    return {status, length, out};
}

TEST(BufferCallsArguments, OutOfRangeOrNullArgumentsAreParamErrors) {
    uint8_t destination[64];
    const uint8_t source[4] = {1, 2, 3, 4};
    uint32_t length = sizeof destination;
    // Each row spoils one argument and keeps the others valid, so a PARAM_ERROR can only come from
    // that one. The numeric rows sit just outside the range: levels 0 and 10, verbosity -1 and 5,
    // work factor -1 and 251.
    struct Compress {
        void* destination;
        uint32_t* length;
        const void* source;
        int32_t level, verbosity, workFactor;
    } compressCases[] = {
        {nullptr, &length, source, 9, 0, 0}, {destination, nullptr, source, 9, 0, 0},
        {destination, &length, nullptr, 9, 0, 0}, {destination, &length, source, 0, 0, 0},
        {destination, &length, source, 10, 0, 0}, {destination, &length, source, 9, -1, 0},
        {destination, &length, source, 9, 5, 0},  {destination, &length, source, 9, 0, -1},
        {destination, &length, source, 9, 0, 251},
    };
    for (const Compress& c : compressCases) {
        EXPECT_EQ(qvBuffToBuffCompress(c.destination, c.length, c.source, 4, c.level,
                                       c.verbosity, c.workFactor),
                  QvStatus::PARAM_ERROR)
            << c.level << " " << c.verbosity << " " << c.workFactor;
        // A rejected call must not touch the caller's length, which stays at 64 from row to row
        // because all rows share the variable.
        EXPECT_EQ(length, sizeof destination);
    }
    // `small` is a strict 0 or 1 switch: 2 and -1 are both refused instead of counting as true.
    struct Decompress {
        void* destination;
        uint32_t* length;
        const void* source;
        int32_t small, verbosity;
    } decompressCases[] = {
        {nullptr, &length, source, 0, 0},     {destination, nullptr, source, 0, 0},
        {destination, &length, nullptr, 0, 0}, {destination, &length, source, 2, 0},
        {destination, &length, source, -1, 0}, {destination, &length, source, 0, -1},
        {destination, &length, source, 0, 5},
    };
    for (const Decompress& c : decompressCases) {
        EXPECT_EQ(qvBuffToBuffDecompress(c.destination, c.length, c.source, 4, c.small,
                                         c.verbosity),
                  QvStatus::PARAM_ERROR)
            << c.small << " " << c.verbosity;
        EXPECT_EQ(length, sizeof destination);
    }
}

TEST(BufferCalls, RoundTripsAtEveryLevelAndMode) {
    struct Case {
        Bytes data;
        int level;
    } cases[] = {
        {{}, 9},
        {{'x'}, 1},
        {Bytes(1000, 'a'), 9},
        {makeSample(50'000), 5},
        {makeNoise(30'000), 9},
        {makeSample(250'001, 2), 1},  // three blocks
        {concat(makeNoise(99'990), Bytes(300, 'z')), 1},  // a run across a block boundary
    };
    for (const Case& c : cases) {
        // Capacity is the input plus a fiftieth plus 600 bytes, enough for input that does not
        // shrink: 30,000 bytes of noise get 31,200, and empty input still gets 600.
        const Result packed = compressInto(
            c.data, static_cast<uint32_t>(c.data.size() + c.data.size() / 50 + 600), c.level);
        ASSERT_EQ(packed.status, QvStatus::OK) << c.data.size();
        // An empty stream already takes 14 bytes. Asserting this first keeps the header reads
        // below inside the vector.
        ASSERT_GE(packed.out.size(), 14u);
        EXPECT_EQ(std::memcmp(packed.out.data(), "QVh", 3), 0);
        EXPECT_EQ(packed.out[3], '0' + c.level);
        for (int small : {0, 1}) {
            // The ten spare bytes make the comparison check the length too: `out` equals the data
            // only if the call lowered `length` from the capacity to the true size.
            const Result restored =
                decompressInto(packed.out, static_cast<uint32_t>(c.data.size() + 10), small);
            EXPECT_EQ(restored.status, QvStatus::OK) << c.data.size() << " small " << small;
            EXPECT_TRUE(restored.out == c.data) << c.data.size() << " small " << small;
        }
    }
}

TEST(BufferCalls, CompressionNeedsRoomForTheWholeStream) {
    const Bytes data = makeSample(40'000);
    const Bytes whole = compressed(data);
    const auto size = static_cast<uint32_t>(whole.size());
    // An exact fit must succeed with no slack byte. Comparing with `whole` relies on compressed()
    // producing the same bytes as level 9, the default here.
    const Result exact = compressInto(data, size);
    EXPECT_EQ(exact.status, QvStatus::OK);
    EXPECT_EQ(exact.length, size);
    EXPECT_EQ(exact.out, whole);
    // Zero room gives OUTBUFF_FULL here because there is input to take in. With empty input the
    // same room gives SEQUENCE_ERROR, as the EmptyInput test shows.
    for (uint32_t room : {size - 1, size / 2, 1u, 0u}) {
        const Result tooSmall = compressInto(data, room);
        EXPECT_EQ(tooSmall.status, QvStatus::OUTBUFF_FULL) << room;
        EXPECT_EQ(tooSmall.length, room) << "the destination length is left alone";
    }
}

TEST(BufferCalls, EmptyInput) {
    // Header and trailer only: the signature and level, the end marker and a
    // combined CRC of 0.
    const Result empty = compressInto({}, 100, 9);
    ASSERT_EQ(empty.status, QvStatus::OK);
    const Bytes expected = {'Q', 'V', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
    EXPECT_EQ(empty.out, expected);
    // The boundary is exact: 4 header bytes, 6 marker bytes and 4 CRC bytes fit in 14, and 13 is
    // one short.
    EXPECT_EQ(compressInto({}, 14).status, QvStatus::OK);
    EXPECT_EQ(compressInto({}, 13).status, QvStatus::OUTBUFF_FULL);
    // A single FINISH that can neither take input nor give output.
    const Result nothing = compressInto({}, 0);
    EXPECT_EQ(nothing.status, QvStatus::SEQUENCE_ERROR);
    EXPECT_EQ(nothing.length, 0u);

    const Result restored = decompressInto(expected, 0);
    EXPECT_EQ(restored.status, QvStatus::OK) << "the end is reached without any room";
    EXPECT_EQ(restored.length, 0u);
}

TEST(BufferCalls, DecompressionNeedsRoomForTheWholeOutput) {
    const Bytes data = makeSample(150'000);
    const Bytes stream = compressed(data, 1);
    const auto size = static_cast<uint32_t>(data.size());
    const Result exact = decompressInto(stream, size);
    EXPECT_EQ(exact.status, QvStatus::OK);
    EXPECT_EQ(exact.length, size);
    EXPECT_TRUE(exact.out == data);
    // One byte short, stopped partway, a single byte and none at all. Zero room fails here because
    // this stream has output to deliver, unlike the empty stream.
    for (uint32_t room : {size - 1, 100'000u, 1u, 0u}) {
        const Result tooSmall = decompressInto(stream, room);
        EXPECT_EQ(tooSmall.status, QvStatus::OUTBUFF_FULL) << room;
        EXPECT_EQ(tooSmall.length, room);
    }
}

TEST(BufferCalls, EveryCutOfAStreamIsAnUnexpectedEnd) {
    const Bytes data = makeSample(3000);
    const Bytes stream = compressed(data);
    // Starts at 0, a source with no bytes at all, and stops one byte before the complete stream,
    // so cuts fall inside the header, the block and the trailer.
    for (size_t keep = 0; keep < stream.size(); ++keep) {
        const Bytes cut(stream.begin(), stream.begin() + static_cast<long>(keep));
        // The spare byte decides the status. With room for 3001 and at most 3000 bytes to write,
        // the destination never fills, so running out of input is the only explanation left.
        const Result result = decompressInto(cut, static_cast<uint32_t>(data.size() + 1));
        EXPECT_EQ(result.status, QvStatus::UNEXPECTED_EOF) << "kept " << keep;
        EXPECT_EQ(result.length, data.size() + 1) << "kept " << keep;
    }
    // With no room to spare the same cut cannot be told from a full buffer.
    const Bytes cut(stream.begin(), stream.end() - 1);
    // Only the last CRC byte is gone, so all 3000 bytes come out and fill the destination exactly.
    // A full buffer takes precedence over the missing end.
    EXPECT_EQ(decompressInto(cut, static_cast<uint32_t>(data.size())).status,
              QvStatus::OUTBUFF_FULL);
}

TEST(BufferCalls, OnlyTheFirstStreamIsDecompressed) {
    const Bytes first = makeSample(20'000, 1);
    const Bytes second = makeSample(20'000, 2);
    const Bytes trailers[] = {{'j', 'u', 'n', 'k'}, compressed(second), Bytes(10'000, 0)};
    for (const Bytes& trailer : trailers) {
        // Room for 100,000 bytes would hold both 20,000-byte samples, so decompression stops
        // because the first stream ended, not because space ran out.
        const Result result =
            decompressInto(concat(compressed(first), trailer), 100'000);
        EXPECT_EQ(result.status, QvStatus::OK);
        EXPECT_TRUE(result.out == first);
    }
}

TEST(BufferCalls, CorruptStreamsAreReported) {
    const Bytes data = makeSample(10'000);
    const Bytes good = compressed(data);
    // `flip` is XORed into the byte at `offset`. The header fills offsets 0 to 3, the block marker
    // 4 to 9 and the block CRC 10 to 13; the combined CRC is the last four bytes.
    struct Case {
        size_t offset;
        uint8_t flip;
        QvStatus expected;
    } cases[] = {
        {0, 0x01, QvStatus::DATA_ERROR_MAGIC},  // signature
        {3, 0x09, QvStatus::DATA_ERROR_MAGIC},  // level digit '9' becomes '0'
        {4, 0x80, QvStatus::DATA_ERROR},        // block marker
        {11, 0x10, QvStatus::DATA_ERROR},       // stored block CRC
        {good.size() - 2, 0x01, QvStatus::DATA_ERROR},  // stored combined CRC
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        bad[c.offset] ^= c.flip;
        // Twice the original size leaves ample room, so OUTBUFF_FULL cannot hide the data error.
        const Result result = decompressInto(bad, static_cast<uint32_t>(data.size() * 2));
        EXPECT_EQ(result.status, c.expected) << "offset " << c.offset;
        EXPECT_EQ(result.length, data.size() * 2) << "the destination length is left alone";
    }
}

// Every failing path must end its stream state; in the sanitizer build the
// leak checker turns a forgotten end call into a failure.
TEST(BufferCalls, FailuresReleaseTheirState) {
    const Bytes data = makeSample(5000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(compressInto(data, 10).status, QvStatus::OUTBUFF_FULL);
        EXPECT_EQ(decompressInto(compressed(data), 10).status, QvStatus::OUTBUFF_FULL);
        // Three bytes end before the level digit, so this failure comes while the header is still
        // being read, unlike the two full-buffer failures above.
        EXPECT_EQ(decompressInto({'Q', 'V', 'h'}, 10).status, QvStatus::UNEXPECTED_EOF);
    }
}

}  // namespace
