// Everything the compressor writes comes back: the corpus at several levels
// and generated edge cases, in fast and small mode, fed whole or a byte at a
// time, with both modes walking identical blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "decompress_driver.h"

using decompressdriver::Bytes;
using decompressdriver::decompress;
using decompressdriver::traceBlocks;

namespace {

// Runs the whole input through the compressor and gathers the stream in 64 KiB pieces. The input
// is handed over once, before the loop, and its size must fit in 32 bits. Checks here are EXPECT
// or ADD_FAILURE because GoogleTest's ASSERT macros need a function returning void.
Bytes compress(const Bytes& input, int level) {
    QvStream s{};
    EXPECT_EQ(qvCompressInit(&s, level, 0, 0), QvStatus::OK);
    Bytes out;
    Bytes room(1 << 16);
    s.nextInput = input.data();
    s.inputAvailable = static_cast<uint32_t>(input.size());
    for (;;) {
        s.nextOutput = room.data();
        s.outputSpace = static_cast<uint32_t>(room.size());
        QvStatus status = qvCompress(&s, QvAction::FINISH);
        // outputSpace is what the call left unused, so the difference is what it wrote. This runs
        // before the status is looked at, since the call that returns STREAM_END may also have
        // written bytes.
        out.insert(out.end(), room.begin(),
                   room.begin() + static_cast<long>(room.size() - s.outputSpace));
        if (status == QvStatus::STREAM_END) break;
        // FINISH_OK means more output is to come. Any other status leaves the loop, which could
        // otherwise spin forever, and still reaches qvCompressEnd.
        if (status != QvStatus::FINISH_OK) {
            ADD_FAILURE() << "qvCompress returned " << static_cast<int>(status);
            break;
        }
    }
    EXPECT_EQ(qvCompressEnd(&s), QvStatus::OK);
    return out;
}

// Binary mode and stream buffer iterators keep newlines and whitespace exactly as stored.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void expectRoundTrip(const Bytes& input, int level) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    Bytes stream = compress(input, level);
    for (int small : {0, 1}) {
        auto r = decompress(stream, small);
        EXPECT_EQ(r.status, QvStatus::STREAM_END) << "small " << small;
        // The decoder must take the stream to its last byte, not just produce the right output.
        EXPECT_EQ(r.consumed, stream.size());
        // A mismatch reports both sizes, which tells a short output from one of the right length
        // with wrong bytes.
        EXPECT_TRUE(r.output == input) << "small " << small << ": " << r.output.size() << " of "
                                       << input.size() << " bytes";
    }
}

// ---- The corpus ----------------------------------------------------------

std::vector<std::string> corpusFiles() {
    std::vector<std::string> names;
    for (const char* set : {"canterbury", "large", "misc"}) {
        std::filesystem::path dir = std::filesystem::path(QVEK2_CORPUS_DIR) / set;
        // An absent set is skipped, so a missing corpus shortens the list instead of throwing
        // while the tests are being registered.
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().extension() != ".sh" &&
                entry.path().filename() != "README.md" && entry.path().filename() != "MANIFEST.tsv") {
                // The set's name keeps equal file names in two sets apart and makes the entry a
                // path relative to QVEK2_CORPUS_DIR, which the test appends it to.
                names.push_back(std::string(set) + "/" + entry.path().filename().string());
            }
        }
    }
    // Directory iteration has no specified order; sorting keeps the order of the tests the same
    // from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

class CorpusRoundTrip : public ::testing::TestWithParam<std::string> {};

// Every level for small files, a spread for middling ones, the extremes for
// the megabyte files, to keep the suite's run time in proportion.
TEST_P(CorpusRoundTrip, AtSeveralLevelsInBothModes) {
    Bytes input = readFile(std::filesystem::path(QVEK2_CORPUS_DIR) / GetParam());
    std::vector<int> levels;
    // With two modes per level, a file of 150000 bytes is decoded 18 times, one of 1000000 bytes
    // six times and a larger one than 1100000 four times.
    if (input.size() <= 200000) {
        levels = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    } else if (input.size() <= 1100000) {
        levels = {1, 4, 9};
    } else {
        levels = {1, 9};
    }
    for (int level : levels) expectRoundTrip(input, level);
}

// GoogleTest takes only letters, digits and underscores in these names, and they must be unique:
// "canterbury/fields.c" becomes "canterbury_fields_c", so files differing only in punctuation
// would clash.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, ::testing::ValuesIn(corpusFiles()),
                         [](const auto& testInfo) {
                             std::string name;
                             for (char c : testInfo.param) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Since absent sets are skipped quietly, this count is what exposes a partly missing corpus: at
// least 21 files must be found.
TEST(CorpusRoundTrip, CorpusIsThere) { EXPECT_GT(corpusFiles().size(), 20u); }

// ---- Generated cases -----------------------------------------------------

Bytes randomBytes(size_t n, uint32_t seed, uint32_t distinct = 256) {
    // The standard fixes the output of mt19937 for a given seed, so the same arguments give the
    // same bytes on every platform. The remainder below keeps values under distinct, which must
    // not be zero.
    std::mt19937 generator(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(generator() % distinct);
    return out;
}

// Bytes with no two neighbours equal, so the input run-length stage leaves
// them as they are and n of them fill exactly n block entries.
Bytes runFree(size_t n, uint32_t seed) {
    Bytes out = randomBytes(n, seed);
    // Going left to right, out[i - 1] is already final, so a raised byte differs from it, even
    // when 255 wraps to 0. If the raise creates a new match, the next step mends it: 5 5 6 becomes
    // 5 6 6, then 5 6 7.
    for (size_t i = 1; i < n; ++i) {
        if (out[i] == out[i - 1]) out[i] = static_cast<uint8_t>(out[i] + 1);
    }
    return out;
}

// The name becomes the test's name with punctuation replaced by underscores, so it must stay
// unique after that.
struct Generated {
    std::string name;
    Bytes input;
};

std::vector<Generated> generatedCases() {
    std::vector<Generated> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one byte", {0x5A}});
    {
        Bytes all(256);
        for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        cases.push_back({"every byte value", all});
        Bytes twice = all;
        // The two halves meet in a pair of 255s, the only equal neighbours in these 512 bytes.
        twice.insert(twice.end(), all.rbegin(), all.rend());
        cases.push_back({"every byte value up and down", twice});
    }
    // Four equal bytes are followed by a count of further ones, so 3 needs no count, 4 has count
    // 0, 5 has count 1, and 259 is the most one count byte can describe (4 + 255).
    for (size_t run : {3u, 4u, 5u, 255u, 256u, 259u, 260u, 5000u, 123456u}) {
        cases.push_back({"run of " + std::to_string(run), Bytes(run, 'r')});
        // Here a different byte closes the run, where in the bare case the end of input does.
        Bytes framed = {'<'};
        framed.insert(framed.end(), run, 0);
        framed.push_back('>');
        cases.push_back({"framed run of " + std::to_string(run), framed});
    }
    {
        Bytes mixed;
        // Lengths go 1, 8, 15 and so on to 295, and each run's byte is its length modulo 256 (260
        // gives 4). Neighbouring values differ by 7, so runs never merge.
        for (size_t run = 1; run < 300; run += 7) mixed.insert(mixed.end(), run, static_cast<uint8_t>(run));
        cases.push_back({"runs of growing lengths", mixed});
    }
    // The compressor hands a level-1 block over once it holds 99981 entries;
    // a byte closing a run can push it a little further.
    cases.push_back({"level 1 block at its capacity", runFree(99981, 1)});
    cases.push_back({"level 1 block at its capacity and beyond", runFree(99990, 2)});
    {
        Bytes fullest = runFree(99980, 8);
        fullest.insert(fullest.end(), 10, static_cast<uint8_t>(fullest.back() + 1));
        cases.push_back({"level 1 block filled by a closing run", fullest});
    }
    // At level 1 both of these outgrow a single block. With only four symbols, short runs also
    // turn up by chance.
    cases.push_back({"random data", randomBytes(300000, 3)});
    cases.push_back({"four symbols", randomBytes(250000, 4, 4)});
    return cases;
}

class GeneratedRoundTrip : public ::testing::TestWithParam<Generated> {};

TEST_P(GeneratedRoundTrip, AtLevelsOneFiveAndNine) {
    for (int level : {1, 5, 9}) expectRoundTrip(GetParam().input, level);
}

// Both modes: the same bytes, CRCs and walk lengths for every block.
TEST_P(GeneratedRoundTrip, FastAndSmallWalkAlike) {
    Bytes stream = compress(GetParam().input, 1);
    auto fast = traceBlocks(stream, 0, 4096);
    // The differing output room makes the two modes pause at different places, so equal traces
    // also show that pausing changes nothing.
    auto small = traceBlocks(stream, 1, 777);
    // Must stop the test on a mismatch, as the loop indexes both traces by the size of one.
    ASSERT_EQ(fast.size(), small.size());
    Bytes joined;
    for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].bytes, small[i].bytes) << "block " << i;
        EXPECT_EQ(fast[i].walkSteps, small[i].walkSteps);
        // decodedLength counts block entries before runs are expanded, so it can differ from
        // bytes.size().
        EXPECT_EQ(fast[i].walkSteps, fast[i].decodedLength + 1);
        EXPECT_EQ(fast[i].computedCrc, small[i].computedCrc);
        EXPECT_EQ(fast[i].computedCrc, fast[i].expectedCrc);
        joined.insert(joined.end(), fast[i].bytes.begin(), fast[i].bytes.end());
    }
    EXPECT_TRUE(joined == GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(Generated, GeneratedRoundTrip, ::testing::ValuesIn(generatedCases()),
                         [](const auto& testInfo) {
                             std::string name;
                             for (char c : testInfo.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(RoundTripBlocks, CapacityDecidesTheBlockCount) {
    auto full = traceBlocks(compress(runFree(99981, 1), 1), 0);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].decodedLength, 99981);
    Bytes fullest = runFree(99980, 8);
    fullest.insert(fullest.end(), 10, static_cast<uint8_t>(fullest.back() + 1));
    auto closing = traceBlocks(compress(fullest, 1), 1);
    ASSERT_EQ(closing.size(), 1u);
    // The ten closing bytes take five entries, four copies and a count, giving 99980 + 5.
    EXPECT_EQ(closing[0].decodedLength, 99985);
    auto beyond = traceBlocks(compress(runFree(200000, 2), 1), 0);
    // Two full blocks hold 199962 entries, leaving 38 for the third.
    ASSERT_EQ(beyond.size(), 3u);
    EXPECT_EQ(beyond[0].decodedLength, 99981);
    // Three full blocks take 299943 entries and about 50000 remain for a fourth, a margin that
    // chance runs in the random bytes do not upset.
    EXPECT_EQ(traceBlocks(compress(randomBytes(350000, 5), 1), 1).size(), 4u);
}

// A byte per call in, a byte of room per call out, or both, give the same
// bytes and the same final status as one call with everything.
TEST(RoundTripPieces, OneBytePerCallMatchesOneCall) {
    Bytes input = readFile(std::filesystem::path(QVEK2_CORPUS_DIR) / "canterbury/fields.c");
    // These bytes push the input past one level 1 block, so the pieces also cross a block
    // boundary.
    Bytes more = randomBytes(150000, 6, 3);
    input.insert(input.end(), more.begin(), more.end());
    Bytes stream = compress(input, 1);
    for (int small : {0, 1}) {
        auto whole = decompress(stream, small);
        ASSERT_EQ(whole.status, QvStatus::STREAM_END);
        ASSERT_TRUE(whole.output == input);
        struct Pieces {
            size_t in, out;
        };
        // Zero means no limit on that side; the last pair uses uneven sizes for both.
        for (Pieces p : {Pieces{1, 0}, Pieces{0, 1}, Pieces{1, 1}, Pieces{3, 4097}}) {
            auto r = decompress(stream, small, p.in, p.out);
            EXPECT_EQ(r.status, whole.status) << "in " << p.in << " out " << p.out;
            EXPECT_TRUE(r.output == whole.output) << "in " << p.in << " out " << p.out;
            EXPECT_EQ(r.consumed, stream.size());
        }
    }
}

// A stream cut anywhere waits for more (OK), never fails or ends early.
TEST(RoundTripPieces, ACutStreamWaits) {
    Bytes input = randomBytes(5000, 7, 16);
    Bytes stream = compress(input, 2);
    // The step grows with the position: every cut from 0 to 8 is tried, then 10, 12, 14, 16, 19
    // and on. The full length is left out, as that stream would end properly.
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 8) {
        Bytes head(stream.begin(), stream.begin() + static_cast<long>(cut));
        for (int small : {0, 1}) {
            auto r = decompress(head, small);
            EXPECT_EQ(r.status, QvStatus::OK) << "cut " << cut;
            // Whatever has come out must be a prefix of the input; no output at all, as for cut 0,
            // passes too.
            EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), input.begin()));
        }
    }
}

}  // namespace
