// End-to-end tests of qvek2recover: the built program runs in fresh
// temporary directories (the runner of cli/tool_runner.h), on damaged files
// made here from the library's own streams and from a test-side writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "common/crc32.h"
#include "common/format.h"
#include "qvek2.h"
#include "scan/block_scanner.h"
#include "spoofed_stream.h"
#include "stream_writer.h"

namespace {

using namespace qvek2_cli;
namespace fs = std::filesystem;

// The buffer starts at the input's size plus a fiftieth plus 1000 bytes, so 28 bytes of text get
// room for 1028. A failed compression is recorded by EXPECT and the caller goes on with whatever
// length came back.
std::string qv(const std::string& data, int level) {
    std::string out(data.size() + data.size() / 50 + 1000, '\0');
    // Goes in as the buffer's capacity and comes back as the compressed size, to which the string
    // is then cut.
    auto length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(qvBuffToBuffCompress(out.data(), &length, data.data(), static_cast<uint32_t>(data.size()),
                                   level, 0, 0),
              QvStatus::OK);
    out.resize(length);
    return out;
}

// Everything a stream decodes to, and how decoding ended.
struct Decoded {
    std::string bytes;
    // STREAM_END after a whole stream, an error from the decoder, or UNEXPECTED_EOF set by
    // decodeStream itself when the input runs dry.
    QvStatus status;
};

// Feeds the whole input at once and drains the output in 64 KiB pieces until the status is
// something other than OK. Decoding stops at the first stream's end, so bytes after it are
// ignored, and what was decoded before a failure is still returned.
Decoded decodeStream(const std::string& stream) {
    QvStream s{};
    EXPECT_EQ(qvDecompressInit(&s, 0, 0), QvStatus::OK);
    s.nextInput = reinterpret_cast<const uint8_t*>(stream.data());
    s.inputAvailable = static_cast<uint32_t>(stream.size());
    Decoded out{"", QvStatus::OK};
    std::vector<uint8_t> piece(1 << 16);
    for (;;) {
        s.nextOutput = piece.data();
        s.outputSpace = static_cast<uint32_t>(piece.size());
        out.status = qvDecompress(&s);
        // outputSpace now tells how much of the piece is still unfilled: with 65036 of 65536 left,
        // just the first 500 bytes are appended. This comes before the status check because the
        // call that ends the stream may deliver bytes too.
        out.bytes.append(piece.begin(), piece.end() - s.outputSpace);
        if (out.status != QvStatus::OK) break;
        // OK with no input left and an untouched piece means no further progress is possible, and
        // without this check a truncated stream would loop forever. Input that has run out while
        // output was still produced is not enough to stop, as the decoder may hold more.
        if (s.inputAvailable == 0 && s.outputSpace == piece.size()) {
            out.status = QvStatus::UNEXPECTED_EOF;
            break;
        }
    }
    qvDecompressEnd(&s);
    return out;
}

// Finds block markers and end markers alike, in stream order, so an undamaged stream of n blocks
// without chance matches gives n + 1 hits, the last being the end marker. Offsets are in bits,
// because markers need not start on a byte. At most 4096 hits are returned.
std::vector<qvek2::MarkerHit> markersOf(const std::string& stream) {
    std::vector<qvek2::MarkerHit> hits(4096);
    uint64_t next = 0;
    const size_t n = qvek2::scanForMarkers(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), next,
                                           hits.data(), hits.size());
    hits.resize(n);
    return hits;
}

std::string corpus(const char* name) { return readFile(fs::path(QVEK2_CORPUS_DIR) / name); }

// The names in the sandbox matching rec*<tail>, sorted as the shell sorts them.
std::vector<std::string> recoveredFiles(const Sandbox& box, const std::string& tail) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box.work())) {
        // The size test comes before compare, since subtracting a longer tail from a shorter name
        // would wrap around. The 3 keeps "rec" and the tail from sharing characters. A tail of
        // bible.qv2 leaves out rec00020bible.qv2.damaged, which ends differently.
        const std::string name = entry.path().filename().string();
        if (name.rfind("rec", 0) == 0 && name.size() >= tail.size() + 3 &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            names.push_back(name);
    }
    // A directory is listed in no particular order. The block numbers have leading zeros, so
    // sorting by name puts the files in block order, which the tests that join them depend on.
    std::sort(names.begin(), names.end());
    return names;
}

Invocation recover(std::vector<std::string> arguments) { return args(std::move(arguments), "qvek2recover"); }

// Damages one block out of many and checks the report, the recovered bytes on both sides of the
// gap, and that qvek2 itself accepts the recovered files.
TEST(Recover, MultiBlockFileDamagedInOneBlock) {
    const std::string original = corpus("large/bible.txt");
    const std::string good = qv(original, 1);
    const auto markers = markersOf(good);
    // Guarantees that markers 19 and 20 exist and that block 20 has further blocks after it, so
    // there is data to recover on both sides of the damage.
    ASSERT_GT(markers.size(), 30u);
    // A byte in the middle of the coded data of block 20.
    std::string damaged = good;
    // Blocks count from 1 and the hits from 0, so block 20 runs from markers[19] to markers[20].
    // Dividing the sum by 16 takes the mean and turns bits into bytes: offsets 8000 and 8800 give
    // byte 1050, halfway between bytes 1000 and 1100.
    const uint64_t middle = (markers[19].bitOffset + markers[20].bitOffset) / 16;
    // XOR with a value other than zero changes the byte whatever it was, where storing a fixed
    // value could leave it as it stood.
    damaged[middle] = static_cast<char>(damaged[middle] ^ 0x24);

    Sandbox box;
    writeFile(box.at("bible.qv2"), damaged);
    const Outcome outcome = box.run(recover({"bible.qv2"}));
    EXPECT_EQ(outcome.exitValue, 2);
    EXPECT_EQ(outcome.err, "");
    // The last hit is the end marker, which starts no block.
    const size_t blocks = markers.size() - 1;
    EXPECT_NE(outcome.out.find("block 20: bits " + std::to_string(markers[19].bitOffset) + " to " +
                               std::to_string(markers[20].bitOffset) + " ("),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find(", damaged: rec00020bible.qv2.damaged\n"), std::string::npos);
    EXPECT_NE(outcome.out.find(std::to_string(blocks) + " blocks found in bible.qv2: " +
                               std::to_string(blocks - 1) + " intact, 1 damaged, 0 truncated.\n"
                               "To join the intact data: qvek2 -dc rec*bible.qv2 > bible\n"),
              std::string::npos)
        << outcome.out;

    // Each intact block holds exactly the original's bytes at its place.
    std::vector<std::string> intact = recoveredFiles(box, "bible.qv2");
    // The file of block 20 ends in .damaged and so is not among these names.
    ASSERT_EQ(intact.size(), blocks - 1);
    std::string before;
    std::string after;
    // Names of blocks 1 to 19 sort before "rec00020" and those from 21 on after it, so the pieces
    // gather in file order on the proper side of the gap.
    for (const std::string& name : intact) {
        const Decoded d = decodeStream(readFile(box.at(name)));
        ASSERT_EQ(d.status, QvStatus::STREAM_END) << name;
        (name < "rec00020" ? before : after) += d.bytes;
    }
    // The gap is what neither side accounts for. If too much had been recovered, the unsigned
    // subtraction would wrap to a huge number and the upper bound would catch it.
    const size_t lost = original.size() - before.size() - after.size();
    EXPECT_GT(lost, 0u);
    EXPECT_LE(lost, 100000u);
    // (Compared as truth values: a mismatch would print megabytes.)
    EXPECT_TRUE(before == original.substr(0, before.size()));
    // before.size() + lost equals original.size() - after.size(), so this compares the second part
    // with the original's very end.
    EXPECT_TRUE(after == original.substr(before.size() + lost));
    ASSERT_TRUE(fs::exists(box.at("rec00020bible.qv2.damaged")));

    // The tool agrees: every intact file passes its test, the damaged one
    // fails it, and the join the summary names gives the intact data.
    std::vector<std::string> testArgs = {"-t"};
    testArgs.insert(testArgs.end(), intact.begin(), intact.end());
    EXPECT_EQ(box.run(args(testArgs)).exitValue, 0);
    EXPECT_EQ(box.run(args({"-t", "rec00020bible.qv2.damaged"})).exitValue, 2);
    // One block on its own, as any compressed file; the join of the others
    // then starts after its bytes.
    const Outcome alone = box.run(args({"-d", intact[0]}));
    EXPECT_EQ(alone.exitValue, 0) << alone.err;
    const std::string first = readFile(box.at("rec00001bible"));
    EXPECT_GT(first.size(), 0u);
    EXPECT_TRUE(first == original.substr(0, first.size()));
    intact.erase(intact.begin());
    // The expected text loses block 1's bytes just as the argument list lost its file, leaving
    // blocks 2 to 19 on this side of the gap.
    before.erase(0, first.size());
    std::vector<std::string> joinArgs = {"-dc"};
    joinArgs.insert(joinArgs.end(), intact.begin(), intact.end());
    const Outcome joined = box.run(args(joinArgs));
    EXPECT_EQ(joined.exitValue, 0);
    EXPECT_TRUE(joined.out == before + after);
}

using spoofedstream::SpoofedStream;
using spoofedstream::spoofedStream;

// A recovery that cut at each marker would break block 2 in two and make both halves undecodable.
// The tool has to see that the block decodes across the false marker, report that marker under -v,
// and still count three blocks.
TEST(Recover, SpoofedMarkerInCodedDataDoesNotSplitTheBlock) {
    const SpoofedStream spoofed = spoofedStream();
    // Checks the fixture first: the stream must decode whole, or the recovery results below would
    // prove nothing.
    ASSERT_EQ(decodeStream(spoofed.bytes).bytes, spoofed.expected);
    const auto markers = markersOf(spoofed.bytes);
    // In order the hits are block 1, block 2, the false marker, block 3 and the end marker, which
    // is why markers[2] is the one the report must name.
    ASSERT_EQ(markers.size(), 5u) << "three blocks, the spoof and the end";
    Sandbox box;
    writeFile(box.at("s.qv2"), spoofed.bytes);
    const Outcome outcome = box.run(recover({"-v", "s.qv2"}));
    EXPECT_EQ(outcome.exitValue, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("block marker at bit " + std::to_string(markers[2].bitOffset) +
                               " lies inside block 2: coded data that looks like a marker\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("3 blocks found in s.qv2: 3 intact, 0 damaged, 0 truncated.\n"), std::string::npos);
    std::string joined;
    for (const std::string& name : recoveredFiles(box, "s.qv2")) joined += decodeStream(readFile(box.at(name))).bytes;
    EXPECT_EQ(joined, spoofed.expected);
}

// The written stream of a stretch is the stretch's bits, then an end marker
// and the block's CRC. The end marker's last three bits equal its first
// three, so a file cut 45 to 47 bits into its real end marker gives a
// written stream that reads a whole end marker there, and then, as the
// stream CRC, 32 bits of the appended marker. Where the block's CRC is
// those 32 bits, that written stream decodes without fault: the block is
// intact although its stretch runs past its end. Its data here ends in four
// bytes chosen to give that CRC.
uint32_t blockCrcOf(const std::string& data) {
    // Starts from kCrcStart, takes in the data byte by byte and inverts the result at the end. The
    // cast keeps bytes from 0x80 up from turning negative where char is signed.
    uint32_t crc = qvek2::kCrcStart;
    for (char c : data) crc = qvek2::crcUpdate(crc, static_cast<uint8_t>(c));
    return ~crc;
}

// data with four bytes after it that make its CRC `target`: the CRC is
// affine in those 32 bits, and their map onto it invertible.
std::string withCrc(const std::string& data, uint32_t target) {
    // The CRC with four zero bytes is the constant part of the affine map. XORing it out of the
    // other CRCs leaves the purely linear effect of the tail's bits.
    const uint32_t base = blockCrcOf(data + std::string(4, '\0'));
    uint32_t columns[32];
    for (int bit = 0; bit < 32; ++bit) {
        std::string tail(4, '\0');
        // Tail bits are numbered from the lowest bit of the first byte: bit 10 is the value 4 in
        // tail[1]. The solution is read back with the same numbering, and the two must stay alike.
        tail[static_cast<size_t>(bit / 8)] = static_cast<char>(1 << (bit % 8));
        columns[bit] = blockCrcOf(data + tail) ^ base;
    }
    // Gaussian elimination over GF(2): rows are the CRC's bits.
    uint64_t rows[32];
    for (int r = 0; r < 32; ++r) {
        // Each row is one equation in 33 bits, hence the 64-bit type: bit 0 holds the wanted CRC
        // bit, and bits 1 to 32 tell which tail bits 0 to 31 influence it.
        uint64_t row = ((target ^ base) >> r) & 1u;
        for (int bit = 0; bit < 32; ++bit) row |= uint64_t{(columns[bit] >> r) & 1u} << (bit + 1);
        rows[r] = row;
    }
    for (int bit = 0, r = 0; bit < 32; ++bit, ++r) {
        // The search starts at row r because the rows above already serve as pivots for earlier
        // columns. As r and bit advance together, row n ends up as the equation for tail bit n.
        int pivot = r;
        while (pivot < 32 && ((rows[pivot] >> (bit + 1)) & 1u) == 0) ++pivot;
        EXPECT_LT(pivot, 32);
        // With no pivot the system has no unique solution. The data goes back without a tail, and
        // the caller's check of the CRC stops the test.
        if (pivot == 32) return data;
        std::swap(rows[r], rows[pivot]);
        for (int other = 0; other < 32; ++other) {
            // Clears the column above the pivot as well as below it, so no back substitution is
            // needed: at the end each row holds a single unknown, and its bit 0 is that unknown's
            // value.
            if (other != r && ((rows[other] >> (bit + 1)) & 1u) != 0) rows[other] ^= rows[r];
        }
    }
    std::string tail(4, '\0');
    for (int bit = 0; bit < 32; ++bit) {
        if ((rows[bit] & 1u) != 0) tail[static_cast<size_t>(bit / 8)] |= static_cast<char>(1 << (bit % 8));
    }
    return data + tail;
}

// Builds a one-block stream with a chosen CRC, cuts it inside its end marker, and expects both the
// map and the written file to treat the block as intact.
TEST(Recover, AStretchPastItsBlockIsIntactWhereItsWrittenStreamDecodes) {
    const uint64_t endMarker = qvek2::kEndMarkerValue;
    bool tried = false;
    // Files can be cut just between bytes, while the end marker may start at any bit. Varying the
    // filler changes the compressed data, and with it the marker's place, until one of the three
    // cuts falls on a byte boundary.
    for (int filler = 0; filler < 64 && !tried; ++filler) {
        // With 45 bits kept, the reader takes the appended marker's first 3 bits to complete the
        // end marker and the next 32 as the CRC. In the 48-bit value, the shift by 13 drops the
        // bits after those 32 and the cast drops the 3 before them.
        for (unsigned kept = 45; kept <= 47 && !tried; ++kept) {
            // The 32 bits read as the stream CRC: the appended marker's, from
            // its bit 48 - kept on.
            const auto target = static_cast<uint32_t>(endMarker >> (kept - 32));
            const std::string data = withCrc("a block whose CRC is chosen" + std::string(filler, '.'), target);
            ASSERT_EQ(blockCrcOf(data), target);
            const std::string stream = qv(data, 1);
            const auto markers = markersOf(stream);
            // One block and its end marker. A further hit by chance would make markers[1]
            // something other than the end marker and the cut meaningless.
            ASSERT_EQ(markers.size(), 2u);
            const uint64_t cutBit = markers[1].bitOffset + kept;
            // An end marker at bit 403 with 45 bits kept gives 448, a cut after exactly 56 bytes.
            // An offset such as 404 does not fit 45 and is tried with the other lengths.
            if (cutBit % 8 != 0) continue;
            // Ends both loops after this pass, so one fitting stream is tested.
            tried = true;
            SCOPED_TRACE(testing::Message() << kept << " bits of the end marker kept");
            const std::string cut = stream.substr(0, cutBit / 8);
            Sandbox box;
            writeFile(box.at("f.qv2"), cut);
            const Outcome listed = box.run(recover({"--list", "f.qv2"}));
            EXPECT_EQ(listed.exitValue, 0);
            // The stream header takes 4 bytes, so the block starts at bit 32 and its compressed
            // size is the file's less 4: a cut after 56 bytes is listed as 52. The kept part of
            // the end marker counts as part of the stretch.
            EXPECT_NE(listed.out.find("block 1: bits 32 to " + std::to_string(cutBit) + ", level 1, " +
                                      std::to_string(cut.size() - 4) + " bytes compressed, " +
                                      std::to_string(data.size()) + " bytes uncompressed, intact\n"),
                      std::string::npos)
                << listed.out;
            const Outcome written = box.run(recover({"f.qv2"}));
            EXPECT_EQ(written.exitValue, 0);
            const Decoded decoded = decodeStream(readFile(box.at("rec00001f.qv2")));
            EXPECT_EQ(decoded.status, QvStatus::STREAM_END);
            EXPECT_EQ(decoded.bytes, data);
        }
    }
    // Without this the test would pass having checked nothing if no combination fitted.
    EXPECT_TRUE(tried) << "no filler put the end marker where the cut falls on a byte";
}

// One run of a tool in a fresh sandbox: what is there beforehand, how it is called, and what must
// be true afterwards.
struct RecoverCase {
    std::string title;
    std::vector<std::pair<std::string, std::string>> files;
    Invocation call;
    int exitValue;
    std::string err;  // pattern: ANY_LINE, ANY_TEXT
    std::string out;  // pattern
    // An entry without content must not exist, the content "*" asks just for existence, and other
    // content must match byte for byte.
    std::vector<FileState> after;
    // Runs after the files are written and before the tool, for setups that a list of names and
    // contents cannot express, such as links.
    std::function<void(Sandbox&)> prepare = {};
};

// Each case has a sandbox of its own, so cases may reuse file names. The checks are EXPECTs, so
// one failing case does not keep the rest from running.
void runRecoverCases(const std::vector<RecoverCase>& cases) {
    for (const RecoverCase& c : cases) {
        SCOPED_TRACE(c.title);
        Sandbox box;
        for (const auto& [name, content] : c.files) writeFile(box.at(name), content);
        // Calling an empty std::function throws, and most cases leave this one empty.
        if (c.prepare) c.prepare(box);
        const Outcome outcome = box.run(c.call);
        EXPECT_EQ(outcome.exitValue, c.exitValue);
        EXPECT_TRUE(matches(c.err.c_str(), outcome.err.c_str()))
            << "expected standard error:\n" << visible(c.err) << "\nactual:\n" << visible(outcome.err);
        EXPECT_TRUE(matches(c.out.c_str(), outcome.out.c_str()))
            << "expected standard output:\n" << visible(c.out) << "\nactual:\n" << visible(outcome.out);
        for (const FileState& file : c.after) {
            const fs::path path = box.at(file.name);
            // symlink_status looks at the entry itself without following it, so a dangling link
            // counts as existing instead of passing for an absent file.
            if (!file.content) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << file.name << " should not exist";
            } else {
                EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << file.name << " should exist";
                if (*file.content != "*") {
                    EXPECT_EQ(readFile(path), *file.content) << "content of " << file.name;
                }
            }
        }
    }
}

FileState present(const std::string& name) { return {name, "*"}; }

// The exit values follow one pattern: 0 when the blocks found are all intact, 2 when one is
// damaged or truncated or none is found, and 1 when the call is wrong or a file cannot be read or
// written.
TEST(Recover, TableOfCases) {
    const std::string three = qv(corpus("large/E.coli").substr(0, 250000), 1);  // three blocks
    const auto markers = markersOf(three);
    ASSERT_EQ(markers.size(), 4u);
    // Block 3 runs from markers[2] to markers[3], and this keeps the bytes up to its middle. The
    // end marker is cut off too, which is why the map of this file lists 0 end markers.
    const std::string cut = three.substr(0, (markers[2].bitOffset + markers[3].bitOffset) / 16);
    const std::string small = qv("a small stream of one block\n", 9);
    // The map case computes its offsets from this layout. If the first stream took 60 bytes, the 8
    // garbage bytes would be 60 to 67 and the second header would stand at byte 68. The 4 bytes of
    // the tail begin at the total size less 4.
    const std::string concatenated = small + "GARBAGE!" + qv("the second stream\n", 3) + "tail";
    // The name has 250 characters, within the 255 that common file systems allow, but the prefix
    // rec00001 brings the output name to 258. Mapping with --list creates no file and so still
    // works.
    const std::string longName = std::string(246, 'n') + ".qv2";
    // Leaves the offsets and the size open. The lines of intact and of truncated blocks both use
    // it, with the state and the file name following.
    const std::string damagedMarkerLine = "bits " + anyLine + " (" + anyLine + " bytes), ";
    // Shared by the run that writes files and the one that maps them, so both must arrive at the
    // same counts.
    const std::string summaryTwo = "2 blocks found in c.qv2: 2 intact, 0 damaged, 0 truncated.\n";

    runRecoverCases({
        {"truncated file: the last block is reported, not written as a valid stream",
         {{"t.qv2", cut}}, recover({"t.qv2"}), 2, "",
         "block 1: " + damagedMarkerLine + "intact: rec00001t.qv2\n"
         "block 2: " + damagedMarkerLine + "intact: rec00002t.qv2\n"
         "block 3: " + damagedMarkerLine + "truncated (the file ends inside it): rec00003t.qv2.damaged\n"
         "3 blocks found in t.qv2: 2 intact, 0 damaged, 1 truncated.\n"
         "To join the intact data: qvek2 -dc rec*t.qv2 > t\n"
         "The damaged blocks are kept as rec*t.qv2.damaged for inspection; the join leaves them out, "
         "so their data is missing from it.\n",
         {present("rec00001t.qv2"), present("rec00002t.qv2"), absent("rec00003t.qv2"),
          present("rec00003t.qv2.damaged"), {"t.qv2", cut}}},
        {"two streams with garbage between and after them",
         {{"c.qv2", concatenated}}, recover({"c.qv2"}), 0, "",
         "block 1: " + damagedMarkerLine + "intact: rec00001c.qv2\n"
         "block 2: " + damagedMarkerLine + "intact: rec00002c.qv2\n" + summaryTwo +
         "To join the intact data: qvek2 -dc rec*c.qv2 > c\n",
         {present("rec00001c.qv2"), present("rec00002c.qv2")}},
        {"the map of two streams with garbage",
         {{"c.qv2", concatenated}}, recover({"--list", "c.qv2"}), 0, "",
         "c.qv2: " + std::to_string(concatenated.size()) + " bytes, 2 block markers, 2 end markers, 2 stream headers\n"
         "stream 1: header at byte 0, level 9\n"
         "block 1: bits 32 to " + anyLine + ", level 9, " + anyLine + " bytes compressed, 28 bytes uncompressed, intact\n"
         "end marker at bit " + anyLine + ": stream CRC 0x" + anyLine + " matches its blocks; the stream ends at byte " +
             std::to_string(small.size()) + "\n"
         "bytes " + std::to_string(small.size()) + " to " + std::to_string(small.size() + 7) +
             ": not part of any stream\n"
         "stream 2: header at byte " + std::to_string(small.size() + 8) + ", level 3\n"
         "block 2: bits " + anyLine + ", level 3, " + anyLine + " bytes compressed, 18 bytes uncompressed, intact\n"
         "end marker at bit " + anyLine + "; the stream ends at byte " + std::to_string(concatenated.size() - 4) + "\n"
         "bytes " + std::to_string(concatenated.size() - 4) + " to " + std::to_string(concatenated.size() - 1) +
             ": not part of any stream\n" + summaryTwo,
         {absent("rec00001c.qv2")}},
        // A level-1 block decodes in a stream that declares level 9.
        {"a damaged stream header: its blocks are read at level 9", {{"h.qv2", "QVx" + qv("a small stream of one block\n", 1).substr(3)}},
         recover({"--list", "h.qv2"}), 0, "",
         "h.qv2: " + anyLine + ", 0 stream headers\n"
         "block 1: bits 32 to " + anyLine + ", level 9 (no stream header before it; assumed), " + anyLine +
             " bytes compressed, 28 bytes uncompressed, intact\n"
         "end marker at bit " + anyLine + ": stream CRC 0x" + anyLine +
             " not checked (a block or the stream header is damaged or missing); the stream ends at byte " +
             anyLine + "\n1 block found in h.qv2: 1 intact, 0 damaged, 0 truncated.\n",
         {}},
        {"an empty file", {{"e.qv2", ""}}, recover({"e.qv2"}), 2,
         "qvek2recover: No block found in e.qv2: it holds no qvek2 compressed data that can be recovered.\n", "",
         {absent("rec00001e.qv2")}},
        {"a stream without blocks", {{"n.qv2", qv("", 9)}}, recover({"n.qv2"}), 2,
         "qvek2recover: No block found in n.qv2: it holds no qvek2 compressed data that can be recovered "
         "(only stream headers without blocks).\n",
         "", {}},
        {"a file of plain text", {{"p", "no compressed data here\n"}}, recover({"p"}), 2,
         "qvek2recover: No block found in p: it holds no qvek2 compressed data that can be recovered.\n", "", {}},
        {"a missing file", {}, recover({"m.qv2"}), 1,
         "qvek2recover: Can't open input file m.qv2: No such file or directory.\n", "", {}},
        {"a directory", {}, recover({"."}), 1, "qvek2recover: Can't open input file .: Is a directory.\n", "", {}},
        {"a device", {}, recover({"/dev/null"}), 1,
         "qvek2recover: Input file /dev/null is not a normal file; it is read by position, so copy it into a "
         "file first.\n",
         "", {}},
        // A directory no one may create files in, not even the superuser;
        // the input reached through it is the standard input.
        {"an unwritable directory",
         {}, withInput(recover({"/proc/self/fd/0"}), small), 1,
         "qvek2recover: Can't write output file /proc/self/fd/rec000010.qv2: " + anyLine +
             ". Run where you can write (with a copy of the file), or use --list to map it without writing.\n",
         "", {}},
        {"an existing output file is left alone",
         {{"x.qv2", three}, {"rec00001x.qv2", "mine"}}, recover({"x.qv2"}), 1,
         "qvek2recover: Output file rec00001x.qv2 already exists; an earlier run may have left it. "
         "Move it away or remove it, then run again.\n",
         "", {{"rec00001x.qv2", "mine"}, absent("rec00002x.qv2")}},
        {"a link in the way is not followed",
         {{"x.qv2", three}, {"target", "keep"}}, recover({"x.qv2"}), 1,
         "qvek2recover: Output file rec00002x.qv2 already exists; an earlier run may have left it. "
         "Move it away or remove it, then run again.\n"
         "qvek2recover: The 1 file written before it is complete.\n",
         "block 1: " + anyText, {{"target", "keep"}, present("rec00001x.qv2")},
         [](Sandbox& box) { fs::create_symlink("target", box.at("rec00002x.qv2")); }},
        {"a very long input name", {{longName, small}}, recover({longName}), 1,
         "qvek2recover: Can't write output file rec00001" + longName +
             ": File name too long. Run where you can write (with a copy of the file), or use --list to map it "
             "without writing.\n",
         "", {}},
        {"a very long name can still be mapped", {{longName, small}}, recover({"--list", longName}), 0, "",
         anyText + "1 block found in " + longName + ": 1 intact, 0 damaged, 0 truncated.\n", {}},
        {"a name without the suffix gets it, the join target gets .out",
         {{"raw", small}}, recover({"raw"}), 0, "",
         "block 1: " + damagedMarkerLine + "intact: rec00001raw.qv2\n"
         "1 block found in raw: 1 intact, 0 damaged, 0 truncated.\n"
         "To join the intact data: qvek2 -dc rec*raw.qv2 > raw.out\n",
         {present("rec00001raw.qv2")}},
        {"a name the shell must be told about is quoted in the join command",
         {{"my file's.qv2", small}}, recover({"my file's.qv2"}), 0, "",
         anyText + "To join the intact data: qvek2 -dc rec*'my file'\\''s.qv2' > 'my file'\\''s'\n",
         {present("rec00001my file's.qv2")}},
        {"outputs go beside the input",
         {}, recover({"sub/d.qv2"}), 0, "",
         anyText + "intact: sub/rec00001d.qv2\n" + anyText + "qvek2 -dc sub/rec*d.qv2 > d\n",
         {present("sub/rec00001d.qv2")},
         [small](Sandbox& box) {
             // The directory has to exist before the file in it is written. The stream is captured
             // by value, so the callback holds its own copy.
             fs::create_directory(box.at("sub"));
             writeFile(box.at("sub/d.qv2"), small);
         }},
        {"quiet: no report, the exit value tells", {{"t.qv2", cut}}, recover({"-q", "t.qv2"}), 2, "", "",
         {present("rec00003t.qv2.damaged")}},
        {"--list writes nothing, and prints its map even when quiet", {{"t.qv2", cut}},
         recover({"--list", "-q", "t.qv2"}), 2, "",
         "t.qv2: " + std::to_string(cut.size()) + " bytes, 3 block markers, 0 end markers, 1 stream header\n"
         "stream 1: header at byte 0, level 1\n" + anyText +
             "block 3: " + anyLine + " bytes compressed, uncompressed size unknown, truncated (the file ends inside it)\n"
             "3 blocks found in t.qv2: 2 intact, 0 damaged, 1 truncated.\n",
         {absent("rec00001t.qv2"), absent("rec00003t.qv2.damaged")}},
        {"no file name", {}, recover({}), 1,
         "qvek2recover: No file name given: name the damaged file to recover. For help, type: "
         "`qvek2recover --help'.\n",
         "", {}},
        {"two file names", {}, recover({"a", "b"}), 1,
         "qvek2recover: One file at a time, please: name only the damaged file to recover. For help, type: "
         "`qvek2recover --help'.\n",
         "", {}},
        {"a bad flag", {}, recover({"--lost", "x"}), 1, "qvek2recover: Bad flag `--lost'\nqvek2recover, " + anyText,
         "", {}},
        {"help", {}, recover({"--help"}), 0,
         "qvek2recover, recovers the undamaged blocks of a damaged qvek2 file.  Version 2.7.1b.\n" + anyText, "",
         {}},
        {"version", {}, recover({"-V"}), 0, "qvek2recover, version 2.7.1b.\n", "", {}},
        {"a name after -- may begin with a dash", {{"-x.qv2", small}}, recover({"--", "-x.qv2"}), 0, "",
         anyText + "intact: rec00001-x.qv2\n" + anyText, {present("rec00001-x.qv2")}},
    });
}

// Offsets past 4 GiB: a hole of zeros (sparse, so it costs no disk) and a
// stream after it. The scan still reads the whole hole, a few seconds.
TEST(Recover, BlocksBeyondFourGibibytes) {
    const std::string data = corpus("large/E.coli").substr(0, 150000);
    const std::string stream = qv(data, 1);
    // Just above 2^32, so an offset cut to 32 bits would come out as 12345 and miss the stream.
    constexpr uint64_t hole = (uint64_t{1} << 32) + 12345;
    Sandbox box;
    writeFile(box.at("big.qv2"), "");
    // Growing the file this way makes the added bytes read as zeros without writing them.
    fs::resize_file(box.at("big.qv2"), hole);
    {
        // Append mode puts the stream exactly at byte `hole`; opening without it would empty the
        // file first. The inner scope closes the stream, so its buffer is flushed before the tool
        // reads.
        std::ofstream out(box.at("big.qv2"), std::ios::binary | std::ios::app);
        out << stream;
    }
    const Outcome outcome = box.run(recover({"big.qv2"}));
    EXPECT_EQ(outcome.exitValue, 0);
    // rfind with position 0 tests for a prefix. The first block starts after the hole and the
    // 4-byte header, at bit 8 * 4294979641 + 32 = 34359837160, which needs more than 32 bits as
    // well.
    EXPECT_EQ(outcome.out.rfind("block 1: bits " + std::to_string(8 * hole + 32) + " to ", 0), 0u) << outcome.out;
    std::string joined;
    for (const std::string& name : recoveredFiles(box, "big.qv2")) joined += decodeStream(readFile(box.at(name))).bytes;
    EXPECT_TRUE(joined == data);
}

TEST(Recover, UnwritableDirectoryForAnOrdinaryUser) {
    // Permission bits do not hold back the superuser, so the refusal this test expects would not
    // occur.
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes anywhere";
    Sandbox box;
    fs::create_directory(box.at("ro"));
    writeFile(box.at("ro/x.qv2"), qv("data", 9));
    ::chmod(box.at("ro").c_str(), 0555);
    // The input is written before the directory becomes read-only, and mode 0555 still lets the
    // tool enter it and read. Write permission returns right after the run, ahead of the checks,
    // because an ordinary user could not delete the directory's contents without it.
    const Outcome outcome = box.run(recover({"ro/x.qv2"}));
    ::chmod(box.at("ro").c_str(), 0755);
    EXPECT_EQ(outcome.exitValue, 1);
    EXPECT_EQ(outcome.err,
              "qvek2recover: Can't write output file ro/rec00001x.qv2: Permission denied. Run where you can write "
              "(with a copy of the file), or use --list to map it without writing.\n");
}

// The recovered file holds the same data as the input, so it must not be readable by more users.
// Created with mode 0666 under the common umask 022, it would come out as 0644 and fail here.
TEST(Recover, RecoveredFilesKeepOwnerOnlyRightsOfAnOwnerOnlyInput) {
    Sandbox box;
    writeFile(box.at("p.qv2"), qv("private data", 9));
    ::chmod(box.at("p.qv2").c_str(), 0600);
    ASSERT_EQ(box.run(recover({"p.qv2"})).exitValue, 0);
    struct stat status {};
    ASSERT_EQ(::stat(box.at("rec00001p.qv2").c_str(), &status), 0);
    // st_mode also carries the file type, which the mask removes before the comparison.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
