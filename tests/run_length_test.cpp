// The run-length stage's two ways in: straight into a block, and one byte
// per entry with the worker's half after it. Fed the same bytes in the same
// pieces, they must stop at the same bytes and leave the same entries, in-use
// marks and block CRC, or the workers' blocks would differ from the serial
// ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/crc32.h"
#include "common/format.h"
#include "compress/block_encoder.h"
#include "compress/run_length.h"

namespace {

using qvek2::BlockEncoder;
using qvek2::PendingRun;

// A finished block reduced to what the two ways must agree on. The vectors are copies, so a block
// outlives the encoder or byte buffer it came from.
struct Block {
    std::vector<uint16_t> entries;
    std::vector<bool> inUse;
    uint32_t crc = 0;
    size_t taken = 0;  // input bytes the block's entries and pending run hold
};

// A BlockEncoder with its own entry storage, set to the start of a block. The 32 spare entries
// leave room past capacity, because closing a run can carry the length beyond it.
struct Encoder {
    std::unique_ptr<BlockEncoder> e = std::make_unique<BlockEncoder>();
    std::vector<uint16_t> block;

    explicit Encoder(int32_t capacity) : block(static_cast<size_t>(capacity) + 32) {
        e->block = block.data();
        e->blockLength = 0;
        e->blockCRC = qvek2::kCrcStart;
        std::fill(std::begin(e->inUse), std::end(e->inUse), false);
    }
    // Copies only the first blockLength entries, so the spare room never enters a comparison.
    Block result(size_t taken) const {
        return {std::vector<uint16_t>(block.begin(), block.begin() + e->blockLength),
                std::vector<bool>(std::begin(e->inUse), std::end(e->inUse)), e->blockCRC, taken};
    }
};

// Blocks as each way cuts the input, fed in pieces of `piece` bytes; the
// last block is cut, as a FINISH would.
std::vector<Block> serialBlocks(const std::vector<uint8_t>& input, int32_t capacity, size_t piece) {
    std::vector<Block> blocks;
    // The run outlives the encoders: one cut off by the end of a piece or a block carries on in
    // the next call.
    PendingRun run;
    auto encoder = std::make_unique<Encoder>(capacity);
    size_t at = 0, blockStart = 0;
    while (at < input.size()) {
        const size_t n = std::min(piece, input.size() - at);
        // The call may take fewer than n bytes when the block fills, so only its return value
        // moves the position and the rest is offered again.
        at += qvek2::takeIntoBlock(*encoder->e, run, capacity, input.data() + at, n);
        if (encoder->e->blockLength >= capacity) {
            // Bytes of the pending run have been taken from the input but are in no entry yet, so
            // they count towards the next block. With at 1010, blockStart 0 and 3 bytes pending,
            // this block took 1007 and the next starts at 1007.
            const size_t pending = run.empty() ? 0 : static_cast<size_t>(run.length);
            blocks.push_back(encoder->result(at - pending - blockStart));
            blockStart = at - pending;
            encoder = std::make_unique<Encoder>(capacity);
        }
    }
    // Here the pending run does belong to the block, so the count below leaves nothing out. If the
    // input ended just as a block filled, this last block holds only that run, or nothing.
    qvek2::closeRunIntoBlock(*encoder->e, run);
    blocks.push_back(encoder->result(at - blockStart));
    return blocks;
}

std::vector<Block> feederBlocks(const std::vector<uint8_t>& input, int32_t capacity, size_t piece) {
    std::vector<Block> blocks;
    PendingRun run;
    std::vector<uint8_t> bytes(static_cast<size_t>(capacity) + 32);
    qvek2::EntryBytes entries{bytes.data(), 0};
    size_t at = 0, blockStart = 0;
    const auto workerHalf = [&](size_t taken) {
        Encoder worker(capacity);
        // takeEntries is given no count, so the length has to be set before the call. The in-use
        // marks and CRC start fresh in each worker.
        worker.e->blockLength = entries.length;
        qvek2::takeEntries(*worker.e, bytes.data());
        blocks.push_back(worker.result(taken));
        // The byte buffer is reused, so it is emptied only after the worker has read it.
        entries.length = 0;
    };
    while (at < input.size()) {
        const size_t n = std::min(piece, input.size() - at);
        at += qvek2::takeIntoEntryBytes(entries, run, capacity, input.data() + at, n);
        if (entries.length >= capacity) {
            const size_t pending = run.empty() ? 0 : static_cast<size_t>(run.length);
            workerHalf(at - pending - blockStart);
            blockStart = at - pending;
        }
    }
    qvek2::closeRunIntoEntryBytes(entries, run);
    workerHalf(at - blockStart);
    return blocks;
}

// Runs around the limits of 4 and 255 and the sixteen-byte steps, between
// stretches of unlike and doubled bytes.
std::vector<uint8_t> mixedInput(size_t n, uint32_t seed) {
    // The result can pass n by up to 510 bytes, when a run of 511 is added at n - 1.
    std::mt19937 random(seed);
    const size_t runs[] = {1, 2, 3, 4, 5, 15, 16, 17, 19, 20, 254, 255, 256, 259, 510, 511};
    std::vector<uint8_t> input;
    while (input.size() < n) {
        switch (random() % 3) {
            case 0:
                for (size_t k = random() % 60; k > 0; --k) input.push_back(static_cast<uint8_t>(random()));
                break;
            case 1:
                for (size_t k = random() % 30; k > 0; --k) {
                    // With only three letters, neighbouring draws often match, so short runs
                    // longer than two also arise.
                    input.insert(input.end(), 1 + random() % 2, static_cast<uint8_t>('a' + random() % 3));
                }
                break;
            default:
                input.insert(input.end(), runs[random() % std::size(runs)],
                             static_cast<uint8_t>(random() % 3));
                break;
        }
    }
    return input;
}

// Neighbours differ by 7, or by 8 where i reaches a multiple of 256, so no two are equal even
// after wrapping: index 255 gives 249 and index 256 gives 1.
std::vector<uint8_t> unlikeNeighbours(size_t n) {
    std::vector<uint8_t> input(n);
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return input;
}

TEST(RunLength, BothWaysInGiveTheSameBlocks) {
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        int32_t capacity;
    };
    const Case cases[] = {
        {"mixed, level-1 blocks", mixedInput(400000, 1), qvek2::blockCapacity(1)},
        {"mixed, small blocks", mixedInput(60000, 2), 997},
        {"one byte value", std::vector<uint8_t>(70000, 'q'), 1000},
        {"unlike neighbours", unlikeNeighbours(50000), 1000},
        {"a run ending the input", std::vector<uint8_t>(300, 0), 1000},
    };
    for (const Case& c : cases) {
        // One-byte pieces make every run span calls, while the whole input at once leaves capacity
        // as the only reason to stop.
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{4096}, c.input.size()}) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            const std::vector<Block> serial = serialBlocks(c.input, c.capacity, piece);
            const std::vector<Block> fed = feederBlocks(c.input, c.capacity, piece);
            // The loop indexes both lists by the same number, so a differing count must end the
            // test here.
            ASSERT_EQ(serial.size(), fed.size());
            size_t covered = 0;
            for (size_t b = 0; b < serial.size(); ++b) {
                EXPECT_EQ(serial[b].entries, fed[b].entries) << "block " << b;
                EXPECT_EQ(serial[b].inUse, fed[b].inUse) << "block " << b;
                EXPECT_EQ(serial[b].taken, fed[b].taken) << "block " << b;
                // A run closed with one entry left can still add four bytes and a count: capacity
                // - 1 + 5 is capacity + 4.
                EXPECT_LE(serial[b].entries.size(), static_cast<size_t>(c.capacity) + 4);
                // The CRC is worked out again from the raw input, so an error shared by both ways
                // would still show.
                const uint32_t expected = qvek2::crcUpdateBytes(
                    qvek2::kCrcStart, c.input.data() + covered, serial[b].taken);
                EXPECT_EQ(serial[b].crc, expected) << "block " << b;
                EXPECT_EQ(fed[b].crc, expected) << "block " << b;
                covered += serial[b].taken;
            }
            // Together the blocks account for each input byte once, with none lost or counted
            // twice at a cut.
            EXPECT_EQ(covered, c.input.size());
        }
    }
}

}  // namespace
