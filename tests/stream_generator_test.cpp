// The structure-aware fuzz target's stream generator and damage, in the
// ordinary test build: every stream it writes must be one the decoder reads
// to its end with exactly the bytes it was written from (else the target
// would report decoder faults that are generator faults, or miss real
// ones), and damaged streams must keep the decoder targets' invariants.
#include <gtest/gtest.h>

#include "../fuzz/structured_target.h"

namespace {

using namespace qvek2fuzz;

TEST(StreamGenerator, StreamsDecodeToWhatTheyWereWrittenFrom) {
    int largeBlocks = 0;
    int multiBlock = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        Tape tape(nullptr, 0, seed);
        const GeneratedStream generated = generateStream(tape, 1 << 16, kOutputLimit - 300);
        ASSERT_LE(generated.expected.size(), kOutputLimit);
        int blocks = 0;
        for (const streamwriter::Field& field : generated.fields)
            blocks += field.section == streamwriter::Section::BlockMarker;
        multiBlock += blocks > 1;
        largeBlocks += generated.bytes.size() > 0 && generated.expected.size() > 100000;
        for (const int small : {0, 1}) {
            DecodeOptions options;
            options.small = small;
            options.inPiece = 1 + seed % 97;
            options.outPiece = 1 + seed % 31;
            Outcome outcome;
            decompressInPieces(generated.bytes.data(), generated.bytes.size(), options, outcome);
            EXPECT_EQ(outcome.status, QvStatus::STREAM_END) << "small " << small;
            EXPECT_EQ(outcome.consumed, generated.bytes.size());
            EXPECT_TRUE(outcome.output == generated.expected) << "small " << small;
        }
    }
    // The generator reaches what it is for.
    EXPECT_GT(multiBlock, 50);
    EXPECT_GT(largeBlocks, 5);
}

// Inputs as the mutator writes them, damaged or not, from tapes of fuzz
// data: the target's checks (both modes alike, a sealed stream decodes to
// its end) must hold for every one; a broken check aborts.
TEST(StreamGenerator, WrittenInputsKeepTheTargetsInvariants) {
    int sealed = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        const uint8_t data[4] = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 3), 7, 1};
        Tape tape(data, seed % 5, seed);
        const Bytes input = writeStructuredInput(tape, 16384);
        ASSERT_LE(input.size(), 16384u);
        uint64_t seal = 0;
        for (size_t i = 0; i < kSealBytes; ++i) seal |= uint64_t{input[i]} << (8 * i);
        sealed += seal == sealOf(input.data() + kStructuredHeader, input.size() - kStructuredHeader);
        EXPECT_EQ(fuzzStructured(input.data(), input.size()), 0);
    }
    EXPECT_GT(sealed, 50);
    EXPECT_LT(sealed, 250);
}

}  // namespace
