// Nanoseconds per input byte of each compression stage over a whole file at
// one level, and of whole-file compression and decompression through the
// library (one worker, in memory), so that a stage's share can be set beside
// the total. bench/speed_bench.sh runs it next to the command-line figures.
//
//   stage_bench FILE [LEVEL [PASSES [decompression]]]
//                                         (default level 9, 3 passes; the
//                                         last word leaves out compression's
//                                         stages and runs it once, for the
//                                         stream that is decompressed)
//
// The stages run on level-sized cuts of the raw file (the run-length stage
// left out, which keeps every block full): sort, move-to-front, and coding
// (table selection, Huffman codes, emission). "input and framing" is the
// library's whole compression time less those three: the run-length stage,
// the CRC and the block framing. The run-length stage is also timed on its
// own over the whole file, both ways in: into the block with in-use marks
// and CRC (serial), and one byte per entry followed by the worker's half
// (feeding workers). Decompression in fast mode is also split into its
// stages, block by block through the decoder's own calls: symbol decoding
// with the links' set-up, the walk, and the expansion of the runs with the
// CRC. Each figure is the best of the passes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/run_length.h"
#include "common/crc32.h"
#include "common/format.h"
#include "decompress/block_decoder.h"
#include "decompress/run_expansion.h"
#include "encoder_arrays.h"
#include "qvek2.h"

namespace {

using Clock = std::chrono::steady_clock;
int passes = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct StageTimes {
    double sort = 1e30, mtf = 1e30, coding = 1e30;
};

StageTimes timeStages(const std::vector<uint8_t>& bytes, int level) {
    const size_t blockSize = 100000u * static_cast<size_t>(level) - 19;
    qvek2::EncoderArrays arrays(level);
    auto state = std::make_unique<qvek2::BlockEncoder>();
    qvek2::BlockEncoder& s = *state;
    StageTimes best;
    for (int pass = 0; pass < passes; ++pass) {
        StageTimes t{0, 0, 0};
        for (size_t start = 0; start < bytes.size(); start += blockSize) {
            const size_t n = std::min(blockSize, bytes.size() - start);
            arrays.attach(s, level);
            qvek2::loadBlock(s, bytes.data() + start, n);
            Clock::time_point begin = Clock::now();
            qvek2::sortRotations(s);
            t.sort += secondsSince(begin);
            begin = Clock::now();
            qvek2::moveToFrontCode(s);
            t.mtf += secondsSince(begin);
            s.outputBytes = reinterpret_cast<uint8_t*>(arrays.workArray2.data()) + 2 * n;
            s.outputLength = 0;
            qvek2::resetBits(s);
            begin = Clock::now();
            qvek2::writeCodedSymbols(s);
            t.coding += secondsSince(begin);
        }
        best.sort = std::min(best.sort, t.sort);
        best.mtf = std::min(best.mtf, t.mtf);
        best.coding = std::min(best.coding, t.coding);
    }
    return best;
}

struct RunLengthTimes {
    double serial = 1e30, feeder = 1e30, worker = 1e30;
};

// The file in pieces of 1 MB, as the tool hands it over, through blocks of
// the level's capacity.
RunLengthTimes timeRunLength(const std::vector<uint8_t>& bytes, int level) {
    constexpr size_t kPiece = 1 << 20;
    const int32_t capacity = qvek2::blockCapacity(level);
    std::vector<uint16_t> block(static_cast<size_t>(capacity) + 32);
    std::vector<uint8_t> entryBytes(static_cast<size_t>(capacity) + 32);
    auto state = std::make_unique<qvek2::BlockEncoder>();
    qvek2::BlockEncoder& e = *state;
    e.block = block.data();
    RunLengthTimes best;
    uint32_t sink = 0;  // keeps the worker's half from being dropped
    for (int pass = 0; pass < passes; ++pass) {
        qvek2::PendingRun run;
        e.blockLength = 0;
        e.blockCRC = qvek2::kCrcStart;
        Clock::time_point begin = Clock::now();
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min(kPiece, bytes.size() - at);
            at += qvek2::takeIntoBlock(e, run, capacity, bytes.data() + at, n);
            if (e.blockLength >= capacity) {
                sink += e.blockCRC;
                e.blockLength = 0;
                e.blockCRC = qvek2::kCrcStart;
                std::fill(std::begin(e.inUse), std::end(e.inUse), false);
            }
        }
        best.serial = std::min(best.serial, secondsSince(begin));

        run = qvek2::PendingRun{};
        qvek2::EntryBytes entries{entryBytes.data(), 0};
        double worker = 0;
        begin = Clock::now();
        const auto workerHalf = [&] {
            const Clock::time_point start = Clock::now();
            e.blockLength = entries.length;
            qvek2::takeEntries(e, entryBytes.data());
            sink += e.blockCRC;
            worker += secondsSince(start);
            entries.length = 0;
        };
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min(kPiece, bytes.size() - at);
            at += qvek2::takeIntoEntryBytes(entries, run, capacity, bytes.data() + at, n);
            if (entries.length >= capacity) workerHalf();
        }
        qvek2::closeRunIntoEntryBytes(entries, run);
        workerHalf();
        best.feeder = std::min(best.feeder, secondsSince(begin) - worker);
        best.worker = std::min(best.worker, worker);
    }
    if (sink == 1) std::fprintf(stderr, " ");
    return best;
}

double timeCompression(const std::vector<uint8_t>& in, int level, std::vector<uint8_t>& out) {
    double best = 1e30;
    for (int pass = 0; pass < passes; ++pass) {
        out.resize(in.size() + in.size() / 50 + 1024);
        auto length = static_cast<uint32_t>(out.size());
        const Clock::time_point begin = Clock::now();
        const QvStatus status = qvBuffToBuffCompress(out.data(), &length,
                                                     in.data(),
                                                     static_cast<uint32_t>(in.size()), level, 0, 0);
        best = std::min(best, secondsSince(begin));
        if (status != QvStatus::OK) {
            std::fprintf(stderr, "stage_bench: compression failed\n");
            std::exit(1);
        }
        out.resize(length);
    }
    return best;
}

double timeDecompression(const std::vector<uint8_t>& packed, const std::vector<uint8_t>& original,
                         int small) {
    std::vector<uint8_t> out(original.size() + 1);
    double best = 1e30;
    for (int pass = 0; pass < passes; ++pass) {
        auto length = static_cast<uint32_t>(out.size());
        const Clock::time_point begin = Clock::now();
        const QvStatus status = qvBuffToBuffDecompress(
            out.data(), &length,
            packed.data(), static_cast<uint32_t>(packed.size()),
            small, 0);
        best = std::min(best, secondsSince(begin));
        if (status != QvStatus::OK || length != original.size() ||
            !std::equal(original.begin(), original.end(), out.begin())) {
            std::fprintf(stderr, "stage_bench: decompression did not restore the input\n");
            std::exit(1);
        }
    }
    return best;
}

struct DecodeStageTimes {
    double symbols = 1e30, walk = 1e30, expansion = 1e30;
};

void* allocateForBench(void*, uint32_t count, uint32_t size) {
    return std::malloc(static_cast<size_t>(count) * size);
}
void releaseForBench(void*, void* pointer) { std::free(pointer); }

// Fast mode, one block after the other as the serial engine runs them, with
// the walk into a buffer of its own and the expansion into the whole output.
DecodeStageTimes timeDecodeStages(const std::vector<uint8_t>& packed,
                                  const std::vector<uint8_t>& original) {
    auto record = std::make_unique<qvek2::BlockDecoder>();
    std::vector<uint8_t> walked(100000u * 9u);
    std::vector<uint8_t> out(original.size() + 1);
    DecodeStageTimes best;
    for (int pass = 0; pass < passes; ++pass) {
        qvek2::BlockDecoder& d = *record;
        d = qvek2::BlockDecoder{};
        d.hooks = {allocateForBench, releaseForBench, nullptr};
        d.state = qvek2::READ_SIGNATURE_1;
        qvek2::ByteSource in{packed.data(), static_cast<uint32_t>(packed.size()), 0};
        size_t produced = 0;
        DecodeStageTimes t{0, 0, 0};
        bool ended = false;
        while (!ended) {
            Clock::time_point begin = Clock::now();
            const QvStatus status = qvek2::runDecoder(d, in);
            t.symbols += secondsSince(begin);
            if (status == QvStatus::STREAM_END) {
                ended = true;
            } else if (status != QvStatus::OK) {
                break;
            } else if (d.state == qvek2::DECODER_OUTPUT) {
                begin = Clock::now();
                qvek2::walkBlock(d, walked.data());
                t.walk += secondsSince(begin);
                begin = Clock::now();
                qvek2::RunExpansion e;
                const uint32_t written =
                    qvek2::expandRuns(e, walked.data(), d.decodedLength, out.data() + produced,
                                      static_cast<uint32_t>(out.size() - produced));
                d.computedBlockCRC =
                    ~qvek2::crcUpdateBytes(qvek2::kCrcStart, out.data() + produced, written);
                t.expansion += secondsSince(begin);
                produced += written;
                if (d.computedBlockCRC != d.expectedBlockCRC) break;
                d.state = qvek2::READ_MARKER_1;
            }
        }
        qvek2::releaseLinks(d);
        if (!ended || produced != original.size() ||
            !std::equal(original.begin(), original.end(), out.begin())) {
            std::fprintf(stderr, "stage_bench: the decoding stages did not restore the input\n");
            std::exit(1);
        }
        best.symbols = std::min(best.symbols, t.symbols);
        best.walk = std::min(best.walk, t.walk);
        best.expansion = std::min(best.expansion, t.expansion);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: stage_bench FILE [LEVEL [PASSES [decompression]]]\n");
        return 2;
    }
    const int level = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 9) : 9;
    if (argc > 3) passes = std::max(1, std::atoi(argv[3]));
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "stage_bench: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.empty()) {
        std::fprintf(stderr, "stage_bench: %s is empty\n", argv[1]);
        return 1;
    }
    const auto size = static_cast<double>(bytes.size());
    const auto perByte = [size](double seconds) { return seconds * 1e9 / size; };

    std::vector<uint8_t> packed;
    const bool decompressionOnly = argc > 4 && std::string_view(argv[4]) == "decompression";
    if (decompressionOnly) {
        const int kept = passes;
        passes = 1;
        timeCompression(bytes, level, packed);
        passes = kept;
    }
    const StageTimes stages = decompressionOnly ? StageTimes{} : timeStages(bytes, level);
    const RunLengthTimes runLength = decompressionOnly ? RunLengthTimes{} : timeRunLength(bytes, level);
    const double compression = decompressionOnly ? 0 : timeCompression(bytes, level, packed);
    const double fast = timeDecompression(packed, bytes, 0);
    const double small = timeDecompression(packed, bytes, 1);
    const DecodeStageTimes decoding = timeDecodeStages(packed, bytes);

    std::printf("stage ns/byte, level %d, %zu bytes\n", level, bytes.size());
    if (!decompressionOnly) {
        std::printf("  %-28s %7.2f\n", "run-length, serial", perByte(runLength.serial));
        std::printf("  %-28s %7.2f\n", "run-length, feeding workers", perByte(runLength.feeder));
        std::printf("  %-28s %7.2f\n", "worker intake (takeEntries)", perByte(runLength.worker));
        std::printf("  %-28s %7.2f\n", "sort", perByte(stages.sort));
        std::printf("  %-28s %7.2f\n", "move-to-front", perByte(stages.mtf));
        std::printf("  %-28s %7.2f\n", "coding (tables, Huffman)", perByte(stages.coding));
        // Where the run-length stage shrinks the blocks a good deal the whole
        // compression sorts less than the raw cuts did, and the difference says
        // nothing about the input stage.
        const double rest = compression - stages.sort - stages.mtf - stages.coding;
        if (rest >= 0) {
            std::printf("  %-28s %7.2f\n", "input and framing (rest)", perByte(rest));
        } else {
            std::printf("  %-28s %7s (runs shrink the blocks)\n", "input and framing (rest)", "-");
    }
    std::printf("  %-28s %7.2f\n", "compression, whole", perByte(compression));
    }
    std::printf("  %-28s %7.2f\n", "decompression, fast mode", perByte(fast));
    std::printf("  %-28s %7.2f\n", "decompression, small mode", perByte(small));
    std::printf("  %-28s %7.2f\n", "fast: symbols and set-up", perByte(decoding.symbols));
    std::printf("  %-28s %7.2f\n", "fast: walk", perByte(decoding.walk));
    std::printf("  %-28s %7.2f\n", "fast: runs and CRC", perByte(decoding.expansion));
    return 0;
}
