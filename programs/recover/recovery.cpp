// Cutting the file into blocks. A block runs from its marker to the next
// marker found, block or end. Coded data can hold a marker's 48 bits by
// chance, which splits a real block in two; neither part decodes then, so a
// stretch that fails is tried again up to the second and third marker after
// it before it is called damaged. A real block is never merged with its
// neighbour this way: a stretch of two blocks carries a stream CRC that the
// two do not have.
#include "recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "block_check.h"
#include "common/crc32.h"
#include "common/format.h"
#include "block_stream.h"
#include "file_map.h"
#include "input_file.h"
#include "output_files.h"

namespace qvek2::recover {
namespace {

using ULL = unsigned long long;

// How many markers after a failing stretch are tried as its end.
constexpr size_t kEndsTried = 3;
// Stands in when no stream header comes before a block. It is the top of the range 1..9 and so the
// level with the largest block size.
constexpr int kAssumedLevel = 9;

// DAMAGED is a failing stretch between two markers, TRUNCATED one that runs to the end of the
// file, OVERLONG one cut at the size limit. The summary counts OVERLONG with the damaged blocks.
enum class Verdict { INTACT, DAMAGED, TRUNCATED, OVERLONG };

const char* verdictText(Verdict v) {
    switch (v) {
        case Verdict::INTACT: return "intact";
        case Verdict::DAMAGED: return "damaged";
        case Verdict::TRUNCATED: return "truncated (the file ends inside it)";
        case Verdict::OVERLONG: return "damaged (no marker follows within 2500000 bytes; cut there)";
    }
    return "";
}

// The state of one run. Markers are visited in file order, and the stream fields carry what
// earlier headers and blocks established to the end marker that closes the stream. The options are
// held by reference and must outlive the object.
class Recovery {
public:
    explicit Recovery(const Options& options) : o_(options) {}
    int run();

private:
    // --list wins over the verbosity in both tests, so --list -q still prints the full map.
    bool describing() const { return o_.list || o_.verbosity >= 2; }
    bool reporting() const { return o_.list || o_.verbosity >= 1; }
    uint64_t fileBits() const { return 8 * input_.size(); }

    // Fills source_ with the whole bytes that cover the bits from firstBit up to, not including,
    // endBit. The buffer starts at the byte holding firstBit, so the stretch may begin up to 7
    // bits into it.
    [[nodiscard]] bool readRegion(uint64_t firstBit, uint64_t endBit);
    [[nodiscard]] bool readAndCheck(uint64_t firstBit, uint64_t endBit, int level, CheckResult& result);
    void noteHeadersUpTo(uint64_t bit);
    void noteStrayBytes(uint64_t from, uint64_t to);
    [[nodiscard]] bool endOfStream(uint64_t bit);
    // Handles the block whose marker is markers[i]; returns the index of the
    // next marker to visit, or 0 after a failure that ends the run.
    size_t block(size_t i);
    int failRead();
    int summary();

    const Options& o_;
    InputFile input_;
    FileMap map_;
    BlockChecker checker_;
    OutputNaming naming_;
    std::vector<uint8_t> source_;
    std::vector<uint8_t> stream_;

    // Both the number of headers already noted and the index of the next one in map_.headers.
    size_t headersNoted_ = 0;
    uint64_t streamNumber_ = 0;
    // Restarts at 0 with each stream header and takes in the stored CRC of each intact block, in
    // file order.
    uint32_t combinedCRC_ = 0;
    // True from a stream header until a block fails or an end marker is passed; only then does
    // combinedCRC_ stand for the whole stream.
    bool streamCheckable_ = false;
    uint64_t strayFrom_ = 0;  // first byte after the last stream end noted

    // Counts damaged blocks as well, and numbers the output files from 1. Once a block is counted,
    // blocks_ equals intact_ + damaged_ + truncated_.
    uint64_t blocks_ = 0;
    uint64_t intact_ = 0;
    uint64_t damaged_ = 0;
    uint64_t truncated_ = 0;
    uint64_t written_ = 0;
    int failure_ = 0;
};

bool Recovery::readRegion(uint64_t firstBit, uint64_t endBit) {
    source_.resize(static_cast<size_t>(sourceBytesFor(firstBit, endBit)));
    return input_.readAt(firstBit / 8, source_.data(), source_.size());
}

// On success source_ and result describe the same stretch, which block() relies on when it takes
// the CRC and writes the file.
bool Recovery::readAndCheck(uint64_t firstBit, uint64_t endBit, int level, CheckResult& result) {
    if (!readRegion(firstBit, endBit)) return false;
    result = checker_.check(source_.data(), firstBit, endBit, level);
    return true;
}

// The range excludes `to`, but the message names the last byte itself. The test from < to skips
// empty ranges and keeps to - 1 from wrapping at 0.
void Recovery::noteStrayBytes(uint64_t from, uint64_t to) {
    if (describing() && from < to)
        std::printf("bytes %llu to %llu: not part of any stream\n", ULL(from), ULL(to - 1));
}

// Streams begin at the headers met on the way, in file order.
void Recovery::noteHeadersUpTo(uint64_t bit) {
    // Signature and level digit take 32 bits, so a header counts once it ends at or before the
    // given bit: one at byte 100 ends at bit 832 and is noted for a marker at 832.
    while (headersNoted_ < map_.headers.size() && 8 * map_.headers[headersNoted_].byte + 32 <= bit) {
        const StreamHeader& h = map_.headers[headersNoted_++];
        noteStrayBytes(strayFrom_, h.byte);
        strayFrom_ = h.byte;
        ++streamNumber_;
        combinedCRC_ = 0;
        streamCheckable_ = true;
        if (describing())
            std::printf("stream %llu: header at byte %llu, level %d\n", ULL(streamNumber_), ULL(h.byte), h.level);
    }
}

bool Recovery::endOfStream(uint64_t bit) {
    // The header of an empty stream stands right before its end marker and no block() call notes
    // it, so it must be noted here, before the CRC is compared.
    noteHeadersUpTo(bit);
    const uint64_t crcEnd = bit + kMarkerBits + kCRCBits;
    if (crcEnd > fileBits()) {
        if (describing())
            std::printf("end marker at bit %llu: the file ends inside the stream CRC after it\n", ULL(bit));
        // The rest of the file belongs to the cut-off stream CRC, so it is not reported as stray.
        strayFrom_ = input_.size();
        return true;
    }
    // A 32-bit CRC that starts inside a byte spans 5 bytes, an aligned one just 4; the fifth then
    // stays 0 and is shifted out.
    uint8_t bytes[5] = {};
    const uint64_t from = (bit + kMarkerBits) / 8;
    const size_t count = static_cast<size_t>((crcEnd + 7) / 8 - from);
    if (!input_.readAt(from, bytes, count)) return false;
    uint64_t word = 0;
    for (size_t k = 0; k < 5; ++k) word = (word << 8) | bytes[k];
    // Drops the bits after the CRC by the shift and those before it by the cast. Starting 3 bits
    // into a byte, the 40-bit word holds 3 + 32 + 5 bits and the shift is 5; when aligned it is 8.
    const auto stored = static_cast<uint32_t>(word >> (8 - (bit + kMarkerBits) % 8));
    const uint64_t endByte = (crcEnd + 7) / 8;
    if (describing()) {
        const char* verdict = !streamCheckable_ ? "not checked (a block or the stream header is damaged or missing)"
                              : stored == combinedCRC_ ? "matches its blocks"
                                                       : "does not match its blocks";
        std::printf("end marker at bit %llu: stream CRC 0x%08x %s; the stream ends at byte %llu\n",
                    ULL(bit), stored, verdict, ULL(endByte));
    }
    // Blocks after this point belong to no known stream until the next header sets the flag again.
    streamCheckable_ = false;
    strayFrom_ = endByte;
    return true;
}

size_t Recovery::block(size_t i) {
    const std::vector<MarkerHit>& markers = map_.markers;
    const uint64_t first = markers[i].bitOffset;
    // Must come before this block's CRC is combined, since a new header resets combinedCRC_.
    noteHeadersUpTo(first);
    // Finds the first header that ends after the marker; the one before it is the latest header
    // that governs this block. With headers at bytes 0 and 1000, a marker at bit 8032 gets the
    // second, because 8000 + 32 is not beyond it.
    const auto header = std::upper_bound(
        map_.headers.begin(), map_.headers.end(), first,
        [](uint64_t bit, const StreamHeader& h) { return bit < 8 * h.byte + 32; });
    const bool levelKnown = header != map_.headers.begin();
    const int level = levelKnown ? std::prev(header)->level : kAssumedLevel;

    CheckResult result{QvStatus::DATA_ERROR, 0};
    Verdict verdict = Verdict::DAMAGED;
    uint64_t end = 0;
    size_t next = i + 1;
    // For marker 4 the ends tried are markers 5, 6 and 7, nearest first. The end of the file takes
    // the place of the first marker that does not exist.
    for (size_t j = i + 1; j <= i + kEndsTried; ++j) {
        const bool last = j >= markers.size();
        const uint64_t candidate = last ? fileBits() : markers[j].bitOffset;
        // Markers are in increasing order, so the later ends would be too far away as well.
        if (candidate - first > 8 * MAX_BLOCK_BYTES) break;
        if (!readAndCheck(first, candidate, level, result)) {
            failRead();
            return 0;
        }
        if (result.intact()) {
            verdict = Verdict::INTACT;
            end = candidate;
            // Markers between i and j lie inside the block and are skipped by the caller. When the
            // block runs to the end of the file, j equals the marker count and the main loop
            // stops.
            next = j;
            break;
        }
        if (last) break;
    }
    if (verdict != Verdict::INTACT) {
        // The stretch up to the next marker is what is kept of it, read
        // again (the source holds the last, longest attempt) and checked
        // again, so the verdict is that of exactly what is written.
        const bool last = next >= markers.size();
        end = last ? fileBits() : markers[next].bitOffset;
        verdict = last ? Verdict::TRUNCATED : Verdict::DAMAGED;
        if (end - first > 8 * MAX_BLOCK_BYTES) {
            end = first + 8 * MAX_BLOCK_BYTES;
            verdict = Verdict::OVERLONG;
        }
        if (!readAndCheck(first, end, level, result)) {
            failRead();
            return 0;
        }
        // A stretch cut at the size limit was not tried in the loop above, so this is its first
        // check and it may still pass.
        if (result.intact()) verdict = Verdict::INTACT;
    }

    // Damaged blocks take a number too, so a gap in the intact files shows where data is missing,
    // and --list gives the same numbers as a writing run.
    ++blocks_;
    const uint32_t storedCRC = storedBlockCRC(source_.data(), first, end);
    if (verdict == Verdict::INTACT) {
        ++intact_;
        combinedCRC_ = combineCrc(combinedCRC_, storedCRC);
    } else {
        // Without this block's CRC the combined value is incomplete, so the end marker reports the
        // stream as not checked instead of as a mismatch.
        streamCheckable_ = false;
        (verdict == Verdict::TRUNCATED ? truncated_ : damaged_)++;
    }
    const bool intact = verdict == Verdict::INTACT;
    // Rounds up to the first byte wholly after the block: an end at bit 8035 gives byte 1005. The
    // maximum keeps the position from moving back if an end marker already carried it further.
    strayFrom_ = std::max(strayFrom_, (end + 7) / 8);
    const uint64_t bytes = (end - first + 7) / 8;

    std::string name;
    if (!o_.list) {
        // The source holds the stretch that was checked last: this one.
        buildBlockStream(stream_, source_.data(), first, end, level);
        name = naming_.nameFor(blocks_, intact);
        if (!writeNewFile(name, stream_, o_.inputName)) {
            // Saved first, because the calls that print the message may change errno.
            const int savedErrno = errno;
            if (savedErrno == EEXIST) {
                std::fprintf(stderr,
                             "%s: Output file %s already exists; an earlier run may have left it. "
                             "Move it away or remove it, then run again.\n",
                             o_.programName, name.c_str());
            } else {
                std::fprintf(stderr,
                             "%s: Can't write output file %s: %s. Run where you can write (with a "
                             "copy of the file), or use --list to map it without writing.\n",
                             o_.programName, name.c_str(), std::strerror(savedErrno));
            }
            if (written_ > 0)
                std::fprintf(stderr, "%s: The %llu file%s written before it %s complete.\n", o_.programName,
                             ULL(written_), written_ == 1 ? "" : "s", written_ == 1 ? "is" : "are");
            failure_ = EXIT_TROUBLE;
            return 0;
        }
        ++written_;
    }

    if (o_.list) {
        // The longest text is a 20-digit number and 19 more characters, which fits.
        char uncompressed[64];
        if (intact) {
            std::snprintf(uncompressed, sizeof uncompressed, "%llu bytes uncompressed", ULL(result.decodedBytes));
        } else {
            std::snprintf(uncompressed, sizeof uncompressed, "uncompressed size unknown");
        }
        // The second bit number is the end of the stretch, one past its last bit.
        std::printf("block %llu: bits %llu to %llu, level %d%s, %llu bytes compressed, %s, %s\n",
                    ULL(blocks_), ULL(first), ULL(end), level,
                    levelKnown ? "" : " (no stream header before it; assumed)", ULL(bytes), uncompressed,
                    verdictText(verdict));
    } else if (reporting()) {
        std::printf("block %llu: bits %llu to %llu (%llu bytes), %s: %s\n", ULL(blocks_), ULL(first),
                    ULL(end), ULL(bytes), verdictText(verdict), name.c_str());
    }
    if (describing()) {
        // Empty unless a later end was needed to make the block intact: with i = 4 and next = 7,
        // markers 5 and 6 are named.
        for (size_t k = i + 1; k < next; ++k) {
            std::printf("%s marker at bit %llu lies inside block %llu: coded data that looks like a marker\n",
                        markers[k].kind == MarkerKind::BLOCK ? "block" : "end", ULL(markers[k].bitOffset),
                        ULL(blocks_));
        }
    }
    return next;
}

// Prints errno, so it must be called straight after the failing read.
int Recovery::failRead() {
    std::fprintf(stderr, "%s: Can't read %s: %s. Nothing after this point was recovered.\n", o_.programName,
                 o_.inputName, std::strerror(errno));
    failure_ = EXIT_TROUBLE;
    return 0;
}

int Recovery::summary() {
    // Told even under --quiet, since a run that found nothing has failed to do its work.
    if (blocks_ == 0) {
        std::fprintf(stderr,
                     "%s: No block found in %s: it holds no qvek2 compressed data that can be recovered%s.\n",
                     o_.programName, o_.inputName,
                     map_.headers.empty() ? "" : " (only stream headers without blocks)");
        return EXIT_DAMAGE;
    }
    if (reporting()) {
        std::printf("%llu block%s found in %s: %llu intact, %llu damaged, %llu truncated.\n", ULL(blocks_),
                    blocks_ == 1 ? "" : "s", o_.inputName, ULL(intact_), ULL(damaged_), ULL(truncated_));
    }
    if (!o_.list && reporting()) {
        if (intact_ > 0) {
            std::printf("To join the intact data: qvek2 -dc %s > %s\n", naming_.joinPattern().c_str(),
                        naming_.joinTarget().c_str());
        } else {
            std::printf("No block is intact, so there is no data to join.\n");
        }
        if (intact_ < blocks_) {
            std::printf("The damaged blocks are kept as %s for inspection; the join leaves them out, "
                        "so their data is missing from it.\n",
                        naming_.damagedPattern().c_str());
        }
    }
    // Only the blocks decide the exit value; stray bytes and a stream CRC that does not match are
    // reported without changing it.
    return intact_ == blocks_ ? EXIT_ALL_INTACT : EXIT_DAMAGE;
}

int Recovery::run() {
    if (!input_.open(o_.inputName)) {
        // open() leaves errno at 0 for something that exists but is not a regular file, which
        // needs its own advice instead of a system message.
        if (errno == 0) {
            std::fprintf(stderr,
                         "%s: Input file %s is not a normal file; it is read by position, so copy it into "
                         "a file first.\n",
                         o_.programName, o_.inputName);
        } else {
            std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", o_.programName, o_.inputName,
                         std::strerror(errno));
        }
        return EXIT_TROUBLE;
    }
    if (!mapFile(input_, map_)) {
        failRead();
        return failure_;
    }
    uint64_t blockMarkers = 0;
    for (const MarkerHit& m : map_.markers) blockMarkers += m.kind == MarkerKind::BLOCK;
    if (describing()) {
        std::printf("%s: %llu bytes, %llu block marker%s, %llu end marker%s, %zu stream header%s\n",
                    o_.inputName, ULL(input_.size()), ULL(blockMarkers), blockMarkers == 1 ? "" : "s",
                    ULL(map_.markers.size() - blockMarkers), map_.markers.size() - blockMarkers == 1 ? "" : "s",
                    map_.headers.size(), map_.headers.size() == 1 ? "" : "s");
    }
    // Must be set before the first block() call, which builds file names from it. Markers that are
    // there by chance only raise the count, so the number width still suffices.
    naming_ = namingFor(o_.inputName, blockMarkers);

    size_t i = 0;
    while (i < map_.markers.size()) {
        if (map_.markers[i].kind == MarkerKind::END) {
            if (!endOfStream(map_.markers[i].bitOffset)) return failRead();
            ++i;
            continue;
        }
        i = block(i);
        // Tested before i is used again: after a failure i is 0, which would start over at the
        // first marker.
        if (failure_ != 0) return failure_;
    }
    noteHeadersUpTo(fileBits());
    // Covers what follows the last block or stream end. In a file without markers or headers
    // strayFrom_ is still 0, so the whole file is named.
    noteStrayBytes(strayFrom_, input_.size());
    return summary();
}

}  // namespace

int recoverFile(const Options& options) {
    Recovery recovery(options);
    const int exitValue = recovery.run();
    std::fflush(stdout);
    return exitValue;
}

}  // namespace qvek2::recover
