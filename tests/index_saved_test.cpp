// Saved indexes: what is saved comes back entry for entry and reads the same
// bytes; a saved index is taken only with the buffer it was made from, and
// any damage to it is refused, never read past or trusted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "file_test_helpers.h"
#include "qvek2.h"

namespace {

// Builds an index of compressed data made in memory, saves it to bytes, and loads it back with
// either the same buffer or one that differs. Sound bytes must give an equal index; damaged bytes,
// another buffer, bad arguments or a refused allocation must give the matching status. The helpers
// save, load and change the bytes, and the one that recomputes the checksum lets a forged field
// reach the checks behind it. An index held in the owning struct is freed even when an ASSERT
// leaves the test early.
struct Owned {
    QvIndex* index = nullptr;
    ~Owned() { qvIndexFree(index); }
};

// Two streams of different levels with four stray bytes behind them, so that the tests using it
// cover a change of stream and a tail that belongs to no block.
Bytes sampleFile() {
    return concat(concat(compressed(makeSample(330000, 3), 1), compressed(makeNoise(120000, 4), 2)),
                  Bytes{'t', 'a', 'i', 'l'});
}

Bytes saveOf(const QvIndex* index) {
    Bytes saved(qvIndexSavedLength(index));
    uint64_t length = saved.size();
    EXPECT_EQ(qvIndexSave(index, saved.data(), &length), QvStatus::OK);
    EXPECT_EQ(length, saved.size());
    return saved;
}

QvStatus load(const Bytes& saved, const Bytes& data) {
    // Starts as its own address, which is not null, so that the null check after a refusal shows
    // that the call itself cleared the pointer.
    QvIndex* index = reinterpret_cast<QvIndex*>(&index);
    const QvStatus status = qvIndexLoad(&index, saved.data(), saved.size(), data.data(),
                                        data.size(), nullptr, nullptr, nullptr);
    if (status != QvStatus::OK) {
        EXPECT_EQ(index, nullptr);
    }
    qvIndexFree(index);
    return status;
}

// Lowest byte first: 250001 is 0x3D091 and goes in as 91 D0 03 followed by zeros up to the width.
// The width may be at most 8, since a shift by 64 bits is undefined.
void putLittle(Bytes& b, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// The saved index with its checksum made right again after a change, so
// that what is behind the checksum is tested too.
Bytes resealed(Bytes saved) {
    // The last four bytes hold the checksum and are not part of what it covers. The subtraction
    // needs at least four bytes, or it would wrap.
    const size_t body = saved.size() - 4;
    // The checksum is the format's CRC: taken here from a one-block view.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < body; ++i) {
        // The CRC takes the most significant bit first, so each byte enters at the top and the
        // bits leave by a left shift.
        crc ^= static_cast<uint32_t>(saved[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    // The complement is stored lowest byte first, like the other numbers, although the CRC itself
    // runs from the highest bit.
    putLittle(saved, body, ~crc, 4);
    return saved;
}

TEST(SavedIndex, ComesBackEntryForEntryAndReadsTheSame) {
    const Bytes data = sampleFile();
    Owned built;
    ASSERT_EQ(qvIndexBuild(&built.index, data.data(), data.size(), 2, nullptr, nullptr, nullptr),
              QvStatus::OK);
    const Bytes saved = saveOf(built.index);
    // 56 bytes of header, 40 for each entry and 4 of checksum: three entries make 180 bytes.
    EXPECT_EQ(saved.size(), 60 + 40 * qvIndexEntryCount(built.index));
    Owned loaded;
    ASSERT_EQ(qvIndexLoad(&loaded.index, saved.data(), saved.size(), data.data(), data.size(),
                          nullptr, nullptr, nullptr),
              QvStatus::OK);
    ASSERT_EQ(qvIndexEntryCount(loaded.index), qvIndexEntryCount(built.index));
    EXPECT_EQ(qvIndexUncompressedSize(loaded.index), qvIndexUncompressedSize(built.index));
    EXPECT_EQ(qvIndexCompressedSize(loaded.index), qvIndexCompressedSize(built.index));
    for (uint64_t i = 0; i < qvIndexEntryCount(built.index); ++i) {
        QvIndexEntry a{}, b{};
        ASSERT_EQ(qvIndexEntry(built.index, i, &a), QvStatus::OK);
        ASSERT_EQ(qvIndexEntry(loaded.index, i, &b), QvStatus::OK);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "entry " << i;
    }
    // Saving the loaded index again must give the same bytes, which also covers the saved fields
    // that the comparisons above don't reach.
    EXPECT_EQ(saveOf(loaded.index), saved);
    const uint64_t size = qvIndexUncompressedSize(built.index);
    Bytes viaBuilt(size), viaLoaded(size);
    ASSERT_EQ(qvIndexRead(built.index, data.data(), data.size(), 0, viaBuilt.data(), size, 3),
              QvStatus::OK);
    ASSERT_EQ(qvIndexRead(loaded.index, data.data(), data.size(), 0, viaLoaded.data(), size, 3),
              QvStatus::OK);
    EXPECT_EQ(viaBuilt, viaLoaded);
}

TEST(SavedIndex, IsRefusedWithAnyOtherBuffer) {
    const Bytes data = sampleFile();
    Owned built;
    ASSERT_EQ(qvIndexBuild(&built.index, data.data(), data.size(), 1, nullptr, nullptr, nullptr),
              QvStatus::OK);
    const Bytes saved = saveOf(built.index);
    ASSERT_GT(data.size(), 100u);
    // Both altered copies keep the length, so a comparison of lengths alone could not refuse them.
    // The last byte lies behind both streams: 'l' becomes 'm', no block changes, and the buffer is
    // still another one.
    Bytes sameSizeOtherEnd = data;
    sameSizeOtherEnd[data.size() - 1] ^= 1;
    Bytes sameSizeOtherStart = data;
    sameSizeOtherStart[100] ^= 1;
    struct Case {
        const char* name;
        Bytes buffer;
    };
    const Case cases[] = {
        {"another_file", compressed(makeSample(330000, 4), 1)},
        {"one_byte_more", concat(data, Bytes{0})},
        {"one_byte_less", Bytes(data.begin(), data.end() - 1)},
        {"other_last_byte", sameSizeOtherEnd},
        {"other_early_byte", sameSizeOtherStart},
        {"empty", Bytes{}},
    };
    // The saved bytes are sound here and only the buffer is wrong, hence PARAM_ERROR and not
    // DATA_ERROR.
    for (const Case& c : cases) EXPECT_EQ(load(saved, c.buffer), QvStatus::PARAM_ERROR) << c.name;
    EXPECT_EQ(load(saved, data), QvStatus::OK);
}

TEST(SavedIndex, EveryDamageIsRefused) {
    const Bytes data = compressed(makeNoise(150000, 8), 1);
    Owned built;
    ASSERT_EQ(qvIndexBuild(&built.index, data.data(), data.size(), 1, nullptr, nullptr, nullptr),
              QvStatus::OK);
    const Bytes saved = saveOf(built.index);
    // Every bit of it flipped in turn, and every length it could be cut to.
    for (size_t byte = 0; byte < saved.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = saved;
            damaged[byte] ^= static_cast<uint8_t>(1u << bit);
            const QvStatus status = load(damaged, data);
            // A flip in the first 16 bytes breaks the checksum as well, so the status expected
            // here requires those bytes to be judged before it.
            const QvStatus expected = byte < 16 ? QvStatus::DATA_ERROR_MAGIC : QvStatus::DATA_ERROR;
            ASSERT_EQ(status, expected) << "byte " << byte << " bit " << bit;
        }
    }
    for (size_t n = 0; n < saved.size(); ++n) {
        const QvStatus status = load(Bytes(saved.begin(), saved.begin() + static_cast<long>(n)), data);
        // A cut that leaves at least one byte counts as damage, while an empty buffer counts as no
        // saved index at all. The four foreign bytes further down get that same status, since they
        // don't begin as a saved index does.
        EXPECT_EQ(status, n == 0 ? QvStatus::DATA_ERROR_MAGIC : QvStatus::DATA_ERROR) << n;
    }
    EXPECT_EQ(load(concat(saved, Bytes{0}), data), QvStatus::DATA_ERROR);
    EXPECT_EQ(load(Bytes{'Q', 'V', 'h', '9'}, data), QvStatus::DATA_ERROR_MAGIC);
}

// A saved index whose checksum holds but whose entries do not: made by
// other means, or damaged and resealed. None may lead a read astray.
TEST(SavedIndex, EntriesThatCannotHoldAreRefusedEvenWithTheChecksumRight) {
    const Bytes data = compressed(makeNoise(250000, 9), 1);  // three blocks
    Owned built;
    ASSERT_EQ(qvIndexBuild(&built.index, data.data(), data.size(), 1, nullptr, nullptr, nullptr),
              QvStatus::OK);
    const Bytes saved = saveOf(built.index);
    ASSERT_EQ(qvIndexEntryCount(built.index), 3u);
    // The second entry has one before it in the same stream, so the rules that tie an entry to its
    // predecessor can be broken here.
    const size_t second = 56 + 40;  // the second entry
    struct Case {
        const char* name;
        size_t at;
        uint64_t value;
        int width;
    };
    // Some values by example. A count of 4 calls for 220 bytes where 180 are there. UINT64_MAX / 4
    // wraps when multiplied by 8. Bit 33 lies inside the first block, which starts at bit 32
    // behind the four-byte stream header. Level 2 is valid alone but contradicts the level 1 of
    // its stream. A length of UINT64_MAX after a first block of 100000 would wrap the sum to
    // 99999.
    const Case cases[] = {
        {"count_one_more", 16, 4, 8},
        {"compressed_size_beyond_the_buffer", 32, data.size() + 1, 8},
        {"compressed_size_overflowing_in_bits", 32, UINT64_MAX / 4, 8},
        {"uncompressed_size_other_than_the_sum", 40, 250001, 8},
        {"block_not_where_the_last_ended", second, 8 * 4 + 1, 8},
        {"block_beyond_the_data", second, 8 * data.size(), 8},
        {"bit_length_below_a_marker", second + 8, 47, 8},
        {"bit_length_past_any_block", second + 8, uint64_t{1} << 40, 8},
        {"stream_number_going_back", second + 24, UINT32_MAX, 4},
        {"block_number_skipping", second + 28, 5, 4},
        {"level_zero", second + 36, 0, 4},
        {"level_ten", second + 36, 10, 4},
        {"level_of_another_stream", second + 36, 2, 4},
        {"length_wrapping_the_sum", second + 16, UINT64_MAX, 8},
    };
    for (const Case& c : cases) {
        Bytes changed = saved;
        putLittle(changed, c.at, c.value, c.width);
        EXPECT_EQ(load(resealed(changed), data), QvStatus::DATA_ERROR) << c.name;
    }
    // The unchanged index, resealed, must still load. Otherwise the helper's checksum would be
    // wrong, and each case above could be refused for that alone.
    EXPECT_EQ(load(resealed(saved), data), QvStatus::OK);
}

TEST(SavedIndex, RefusesBadArguments) {
    const Bytes data = compressed(makeSample(5000, 1), 1);
    Owned built;
    ASSERT_EQ(qvIndexBuild(&built.index, data.data(), data.size(), 1, nullptr, nullptr, nullptr),
              QvStatus::OK);
    Bytes room(qvIndexSavedLength(built.index));
    uint64_t length = room.size() - 1;
    EXPECT_EQ(qvIndexSave(built.index, room.data(), &length), QvStatus::OUTBUFF_FULL);
    // A refused save leaves the caller's length as it was and does not report the size needed.
    EXPECT_EQ(length, room.size() - 1);
    EXPECT_EQ(qvIndexSave(nullptr, room.data(), &length), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexSave(built.index, nullptr, &length), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexSave(built.index, room.data(), nullptr), QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexSavedLength(nullptr), 0u);
    QvIndex* index = nullptr;
    // No save into this buffer has succeeded, so PARAM_ERROR also shows that the arguments are
    // judged before the contents.
    EXPECT_EQ(qvIndexLoad(nullptr, room.data(), room.size(), data.data(), data.size(), nullptr,
                          nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexLoad(&index, nullptr, 10, data.data(), data.size(), nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
    EXPECT_EQ(qvIndexLoad(&index, room.data(), room.size(), nullptr, 10, nullptr, nullptr, nullptr),
              QvStatus::PARAM_ERROR);
}

TEST(SavedIndex, AllocationRefusalsLeaveNothingAllocated) {
    const Bytes data = sampleFile();
    Owned built;
    ASSERT_EQ(qvIndexBuild(&built.index, data.data(), data.size(), 1, nullptr, nullptr, nullptr),
              QvStatus::OK);
    const Bytes saved = saveOf(built.index);
    // The loop has no bound of its own: the refused allocation moves on by one each round, until a
    // load makes fewer allocations than that and succeeds.
    for (int failAt = 0;; ++failAt) {
        CountingAllocator counter;
        counter.failAt = failAt;
        QvIndex* index = nullptr;
        const QvStatus status =
            qvIndexLoad(&index, saved.data(), saved.size(), data.data(), data.size(),
                        &CountingAllocator::allocate, &CountingAllocator::release, &counter);
        if (status == QvStatus::OK) {
            // Freed before the check, as a loaded index still holds its memory, and while the
            // counter that its release function is given still exists.
            qvIndexFree(index);
            EXPECT_TRUE(counter.live.empty());
            // Success at 2 or later means that refusals 0 and 1 each made the load fail.
            EXPECT_GE(failAt, 2);  // the record and its entries
            break;
        }
        EXPECT_EQ(status, QvStatus::MEM_ERROR);
        EXPECT_TRUE(counter.live.empty());
        EXPECT_EQ(counter.badReleases, 0);
    }
}

}  // namespace
