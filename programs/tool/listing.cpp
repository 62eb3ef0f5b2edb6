// listLoop and finishListing: one file's block index, built over the file
// mapped into memory on the decoding workers, printed as a summary line
// (and with -v a line per block and the exact byte counts), and the totals
// of a run that listed several files.
//
// The index is built only if every block and every stream CRC checks, so a
// file that is listed is one that -t passes, and a file that -t fails gets
// -t's reason and no lines at all.
#include "listing.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <sys/mman.h>
#include <sys/stat.h>

#include "failure.h"
#include "qvek2.h"
#include "settings.h"
#include "stream_loops.h"

namespace qvek2::tool {
namespace {

struct Totals {
    std::uint64_t files = 0;
    std::uint64_t streams = 0;
    std::uint64_t blocks = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t ignored = 0;
};
Totals totals;

// Room for the longest size and ratio texts ("1023.9 KiB", "18446744073709551615 B").
using Field = char[32];

// Binary multiples with one decimal, the unit chosen so that the rounded
// figure stays below 1024 ("1024.0 KiB" would be a wider way of writing
// "1.0 MiB"); below 1 KiB the exact count of bytes.
void formatSize(Field& text, std::uint64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
        return;
    }
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
}

// Compressed over uncompressed bytes, as other tools' listings give it, so
// that smaller is better; nothing to divide by for a file without data.
void formatRatio(Field& text, std::uint64_t compressed, std::uint64_t uncompressed) {
    if (uncompressed == 0) {
        std::snprintf(text, sizeof text, "---");
        return;
    }
    std::snprintf(text, sizeof text, "%.3f",
                  static_cast<double>(compressed) / static_cast<double>(uncompressed));
}

// Every line of a file's summary and of the totals has these columns, so
// that they line up under one header; the name is last, as it can hold
// anything.
constexpr const char* summaryFormat = "%5s  %6s  %11s  %12s  %6s  %-5s  %s\n";

void printSummaryHeader() {
    std::printf(summaryFormat, "Strms", "Blocks", "Compressed", "Uncompressed", "Ratio", "Check",
                "Filename");
}

void printSummary(std::uint64_t streams, std::uint64_t blocks, std::uint64_t compressed,
                  std::uint64_t uncompressed, const char* name) {
    Field streamText, blockText, compressedText, uncompressedText, ratioText;
    std::snprintf(streamText, sizeof streamText, "%" PRIu64, streams);
    std::snprintf(blockText, sizeof blockText, "%" PRIu64, blocks);
    formatSize(compressedText, compressed);
    formatSize(uncompressedText, uncompressed);
    formatRatio(ratioText, compressed, uncompressed);
    std::printf(summaryFormat, streamText, blockText, compressedText, uncompressedText, ratioText,
                "ok", name);
}

void printExactSizes(std::uint64_t compressed, std::uint64_t uncompressed, std::uint64_t ignored) {
    std::printf("  Bytes: compressed %" PRIu64 ", uncompressed %" PRIu64
                ", ignored after the streams %" PRIu64 "\n",
                compressed, uncompressed, ignored);
}

// Numbers counted from 1, as the Strms and Blocks columns count them;
// offsets from 0. A block's bits run from its marker to the next marker.
void printBlocks(const QvIndex* index, std::uint64_t count) {
    std::printf("  %6s  %6s  %15s  %10s  %15s  %10s  %8s\n", "Stream", "Block", "BitOffset",
                "BitLength", "UncompOffset", "UncompSize", "CRC");
    for (std::uint64_t i = 0; i < count; ++i) {
        QvIndexEntry entry{};
        if (qvIndexEntry(index, i, &entry) != QvStatus::OK) reportPanic("list:qvIndexEntry");
        std::printf("  %6" PRIu64 "  %6" PRIu64 "  %15" PRIu64 "  %10" PRIu64 "  %15" PRIu64
                    "  %10" PRIu64 "  %08" PRIx32 "\n",
                    std::uint64_t{entry.streamNumber} + 1, std::uint64_t{entry.blockNumber} + 1,
                    entry.bitOffset, entry.bitLength, entry.uncompressedOffset,
                    entry.uncompressedLength, entry.blockCRC);
    }
}

// A stream without blocks leaves no entry, and the entries' stream numbers
// show one only when a stream with blocks follows it. An empty stream is
// its header (signature and level digit, 4 bytes) and its trailer (end
// marker and combined CRC, 80 bits), 14 bytes since it starts on a byte:
// the empty streams after the last block are the bytes between the end of
// that block's stream and the end of the streams, counted in those.
std::uint64_t streamCount(const QvIndex* index, std::uint64_t entryCount) {
    constexpr std::uint64_t kEmptyStreamBytes = 14;
    constexpr std::uint64_t kTrailerBits = 80;
    const std::uint64_t end = qvIndexCompressedSize(index);
    if (entryCount == 0) return end / kEmptyStreamBytes;
    QvIndexEntry last{};
    if (qvIndexEntry(index, entryCount - 1, &last) != QvStatus::OK)
        reportPanic("list:qvIndexEntry");
    const std::uint64_t lastStreamEnd = (last.bitOffset + last.bitLength + kTrailerBits + 7) / 8;
    return std::uint64_t{last.streamNumber} + 1 + (end - lastStreamEnd) / kEmptyStreamBytes;
}

// The file's bytes, read-only and private: nothing is read until the
// index build touches it, the system pages it in and out as it goes, so a
// file far larger than memory is listed as well as a small one.
class MappedFile {
public:
    MappedFile(int descriptor, std::uint64_t length) : length_(length) {
        if (length == 0) return;  // a mapping cannot be empty
        void* address = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE,
                               descriptor, 0);
        if (address == MAP_FAILED) failIO();
        address_ = address;
    }
    ~MappedFile() {
        if (address_ != nullptr) ::munmap(address_, static_cast<std::size_t>(length_));
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    [[nodiscard]] const void* data() const { return address_ != nullptr ? address_ : &empty_; }
    [[nodiscard]] std::uint64_t length() const { return length_; }

private:
    void* address_ = nullptr;
    std::uint64_t length_;
    // What an empty file's data points at: the build wants a pointer.
    static constexpr unsigned char empty_ = 0;
};

}  // namespace

ListOutcome listLoop(std::FILE* input) {
    if (std::ferror(input)) failIO();
    struct stat status {};
    if (::fstat(fileno(input), &status) != 0) failIO();
    if (!S_ISREG(status.st_mode)) {
        std::fclose(input);
        return ListOutcome::NOT_REGULAR;
    }
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (length > SIZE_MAX) {
        errno = EFBIG;
        failIO();
    }

    QvIndex* index = nullptr;
    QvStatus built;
    {
        const MappedFile file(fileno(input), length);
        built = qvIndexBuild(&index, file.data(), file.length(), decodingWorkers(length), nullptr,
                             nullptr, nullptr);
    }
    if (std::fclose(input) != 0) failIO();

    if (built != QvStatus::OK) {
        if (built == QvStatus::MEM_ERROR) failNoMemory();
        const char* reason = testFailureReason(built);
        if (reason == nullptr) reportPanic("list:unexpected error");
        std::fprintf(stderr, "%s: %s: %s\n", programName, inputName, reason);
        return ListOutcome::FAILED;
    }

    const std::uint64_t blocks = qvIndexEntryCount(index);
    const std::uint64_t streams = streamCount(index, blocks);
    const std::uint64_t compressed = qvIndexCompressedSize(index);
    const std::uint64_t uncompressed = qvIndexUncompressedSize(index);
    const std::uint64_t ignored = length - compressed;
    if (ignored > 0 && showWarnings)
        std::fprintf(stderr, "%s: %s: trailing garbage after EOF ignored\n", programName,
                     inputName);

    // With -v each file's lines stand under a header of their own, apart
    // from the file before; without, one header covers the whole run.
    if (verbosity >= 1) {
        if (totals.files > 0) std::printf("\n");
        printSummaryHeader();
    } else if (totals.files == 0) {
        printSummaryHeader();
    }
    printSummary(streams, blocks, compressed, uncompressed, inputName);
    if (verbosity >= 1) {
        printBlocks(index, blocks);
        printExactSizes(compressed, uncompressed, ignored);
    }
    qvIndexFree(index);
    // A reason or warning for the next file then follows these lines when
    // both outputs go to one place, as the files were named.
    if (std::fflush(stdout) != 0) failIO();

    totals.files++;
    totals.streams += streams;
    totals.blocks += blocks;
    totals.compressed += compressed;
    totals.uncompressed += uncompressed;
    totals.ignored += ignored;
    return ListOutcome::LISTED;
}

void finishListing() {
    if (totals.files > 1) {
        if (verbosity >= 1) std::printf("\n");
        char rule[80];
        const int width = std::snprintf(rule, sizeof rule, summaryFormat, "Strms", "Blocks",
                                        "Compressed", "Uncompressed", "Ratio", "Check", "Filename");
        std::memset(rule, '-', static_cast<std::size_t>(width - 1));
        std::printf("%s", rule);
        char files[40];
        std::snprintf(files, sizeof files, "%" PRIu64 " files", totals.files);
        printSummary(totals.streams, totals.blocks, totals.compressed, totals.uncompressed, files);
        if (verbosity >= 1) printExactSizes(totals.compressed, totals.uncompressed, totals.ignored);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) failIO();
}

}  // namespace qvek2::tool
