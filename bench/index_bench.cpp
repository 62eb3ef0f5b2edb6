// The block index of a compressed file held in memory, built three ways in
// the same run: whole (qvIndexBuild on all workers), in pieces built one
// after another on all workers (one machine), and in pieces built side by
// side with one worker each (a cluster of single-core machines, here
// threads), each followed by the join; with the tool's test (`qvek2 -t` on
// all workers) beside them when the tool's path is given. Also the range
// read of 1 MB at random offsets, against decoding one block.
//
// Usage: index_bench FILE.qv2 [PIECE_MB] [TOOL] [repetitions]
//        (default 8 MB pieces, no tool, 3 repetitions; the best run is reported)
// The figures of record are on the 178 MB mixed input compressed at level 9.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index_reference.h"
#include "qvek2.h"

namespace {

using Clock = std::chrono::steady_clock;
using indexreference::Bytes;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char* what, QvStatus status) {
    std::fprintf(stderr, "index_bench: %s: %s\n", what, qvStatusName(status));
    std::exit(1);
}

// The saved piece of [start, end) from the window its call asks for.
Bytes savedPiece(const Bytes& data, uint64_t start, uint64_t end, int workers) {
    const uint64_t n = data.size();
    const auto [first, last] = indexreference::windowFor(n, start, end);
    QvIndexPiece* piece = nullptr;
    const QvStatus status = qvIndexPieceBuild(&piece, data.data() + first, last - first, first, n,
                                              start, end, workers, nullptr, nullptr, nullptr);
    if (status != QvStatus::OK) fail("piece", status);
    Bytes saved(qvIndexPieceSavedLength(piece));
    uint64_t length = saved.size();
    if (qvIndexPieceSave(piece, saved.data(), &length) != QvStatus::OK) fail("save", status);
    qvIndexPieceFree(piece);
    return saved;
}

QvIndex* joined(const std::vector<Bytes>& pieces) {
    QvIndex* index = nullptr;
    const QvStatus status = indexreference::joinSaved(&index, pieces);
    if (status != QvStatus::OK) fail("join", status);
    return index;
}

Bytes savedIndex(const QvIndex* index) {
    Bytes saved;
    const QvStatus status = indexreference::saveIndex(index, saved);
    if (status != QvStatus::OK) fail("save", status);
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: index_bench FILE.qv2 [PIECE_MB] [TOOL] [repetitions]\n");
        return 1;
    }
    const uint64_t pieceBytes =
        static_cast<uint64_t>(argc > 2 ? std::max(1, std::atoi(argv[2])) : 8) << 20;
    const std::string tool = argc > 3 ? argv[3] : "";
    const int repetitions = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "index_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    const Bytes data((std::istreambuf_iterator<char>(in)), {});
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int workers = std::min(cores, QV_MAX_WORKERS);
    const uint64_t n = data.size();
    const uint64_t pieceCount = (n + pieceBytes - 1) / pieceBytes;

    double whole = 1e9, serialPieces = 1e9, sidePieces = 1e9, join = 1e9, test = 1e9;
    Bytes reference;
    for (int r = 0; r < repetitions; ++r) {
        Clock::time_point t = Clock::now();
        QvIndex* index = nullptr;
        const QvStatus status =
            qvIndexBuild(&index, data.data(), n, workers, nullptr, nullptr, nullptr);
        if (status != QvStatus::OK) fail("build", status);
        whole = std::min(whole, secondsSince(t));
        reference = savedIndex(index);
        qvIndexFree(index);

        // One machine: the pieces one after another, each on all workers.
        t = Clock::now();
        std::vector<Bytes> pieces;
        for (uint64_t start = 0; start < n; start += pieceBytes)
            pieces.push_back(savedPiece(data, start, std::min(n, start + pieceBytes), workers));
        serialPieces = std::min(serialPieces, secondsSince(t));

        // A cluster: one single-worker builder per core, taking pieces in turn.
        t = Clock::now();
        std::vector<Bytes> side(pieceCount);
        std::vector<std::thread> builders;
        for (int b = 0; b < workers; ++b) {
            builders.emplace_back([&, b] {
                for (uint64_t k = static_cast<uint64_t>(b); k < pieceCount;
                     k += static_cast<uint64_t>(workers)) {
                    side[k] = savedPiece(data, k * pieceBytes, std::min(n, (k + 1) * pieceBytes), 1);
                }
            });
        }
        for (std::thread& b : builders) b.join();
        sidePieces = std::min(sidePieces, secondsSince(t));

        t = Clock::now();
        QvIndex* fromPieces = joined(side);
        join = std::min(join, secondsSince(t));
        if (savedIndex(fromPieces) != reference || side != pieces) {
            std::fprintf(stderr, "index_bench: the pieces' index differs from the whole file's\n");
            return 1;
        }
        qvIndexFree(fromPieces);

        if (!tool.empty()) {
            const std::string command = "'" + tool + "' -t --threads=" + std::to_string(workers) +
                                        " '" + argv[1] + "'";
            t = Clock::now();
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "index_bench: %s failed\n", command.c_str());
                return 1;
            }
            test = std::min(test, secondsSince(t));
        }
    }

    // Range reads: 1 MB at random offsets, and one whole block, both with
    // all workers, the median of 21.
    QvIndex* index = nullptr;
    (void)qvIndexBuild(&index, data.data(), n, workers, nullptr, nullptr, nullptr);
    const uint64_t total = qvIndexUncompressedSize(index);
    std::mt19937_64 random(1);
    Bytes out(uint64_t{1} << 20);
    std::vector<double> reads, blocks;
    for (int k = 0; k < 21; ++k) {
        const uint64_t offset = random() % (total - out.size());
        Clock::time_point t = Clock::now();
        if (qvIndexRead(index, data.data(), n, offset, out.data(), out.size(), workers) != QvStatus::OK)
            fail("read", QvStatus::DATA_ERROR);
        reads.push_back(secondsSince(t));
        QvIndexEntry e{};
        (void)qvIndexEntry(index, random() % qvIndexEntryCount(index), &e);
        Bytes block(e.uncompressedLength);
        t = Clock::now();
        if (qvIndexRead(index, data.data(), n, e.uncompressedOffset, block.data(), block.size(), 1) !=
            QvStatus::OK)
            fail("block", QvStatus::DATA_ERROR);
        blocks.push_back(secondsSince(t));
    }
    std::sort(reads.begin(), reads.end());
    std::sort(blocks.begin(), blocks.end());
    const uint64_t blockCount = qvIndexEntryCount(index);
    qvIndexFree(index);

    std::printf("file %s: %.1f MB, %llu blocks; %d cores, %d workers; best of %d\n", argv[1],
                static_cast<double>(n) / 1e6, static_cast<unsigned long long>(blockCount), cores,
                workers, repetitions);
    std::printf("%-48s %8.3f s\n", "qvIndexBuild, whole file", whole);
    std::printf("%-48s %8.3f s\n",
                ("pieces of " + std::to_string(pieceBytes >> 20) + " MB (" +
                 std::to_string(pieceCount) + "), in turn, all workers each").c_str(),
                serialPieces);
    std::printf("%-48s %8.3f s\n",
                "the same pieces side by side, 1 worker each", sidePieces);
    std::printf("%-48s %8.3f s\n", "qvIndexJoin of those pieces", join);
    if (!tool.empty()) std::printf("%-48s %8.3f s\n", "qvek2 -t, all workers", test);
    std::printf("%-48s %8.1f ms (median)\n", "1 MB range read, random offset", 1e3 * reads[10]);
    std::printf("%-48s %8.1f ms (median)\n", "one whole block, one worker", 1e3 * blocks[10]);
    return 0;
}
