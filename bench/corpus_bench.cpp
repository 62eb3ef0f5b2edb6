// Compresses and decompresses every corpus file with the library, and with
// gzip and xz on the same files in the same run, and prints throughput,
// compressed sizes and our speed relative to theirs.
//
//   corpus_bench [--dir DIR]... [--file FILE]... [--min-seconds S] [--no-external]
//
// Without --dir/--file it reads the canterbury, large and misc sets of the
// shared corpus. Each measurement repeats until it has run for at least
// --min-seconds (default 0.3) and reports the best repetition.
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "qvek2.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// bestSeconds compares this with the summed time of its runs, so main must set it before the first
// measurement. At 0, which atof also returns for text that is not a number, each measurement runs
// once.
double minSeconds = 0.3;

// A file that cannot be opened comes back as an empty vector, the same as an empty file, and main
// skips both.
std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Best time of repeated runs of fn, repeated until minSeconds have passed.
double bestSeconds(const std::function<void()>& fn) {
    double best = 1e30, total = 0;
    int runs = 0;
    // The body runs at least once, so best is always a real time. With a 0.3 s minimum, a 0.12 s
    // call runs three times (0.12, 0.24, 0.36); a 10 microsecond call stops at the cap of 1000
    // runs, after about 10 ms.
    do {
        auto t0 = Clock::now();
        fn();
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, t);
        total += t;
        ++runs;
    } while (total < minSeconds && runs < 1000);
    return best;
}

// Hands the stream the whole input and an output buffer with about 2% and 1024 bytes to spare:
// 1,000,000 bytes of input get 1,021,024. Allocating and zeroing that buffer falls inside the time
// main measures.
std::vector<uint8_t> compress(const std::vector<uint8_t>& in, int level) {
    std::vector<uint8_t> out(in.size() + in.size() / 50 + 1024);
    QvStream s{};
    if (qvCompressInit(&s, level, 0, 0) != QvStatus::OK) std::abort();
    s.nextInput = in.data();
    s.inputAvailable = static_cast<uint32_t>(in.size());
    s.nextOutput = out.data();
    s.outputSpace = static_cast<uint32_t>(out.size());
    QvStatus st;
    // FINISH_OK means the stream has more to do, so the same action is repeated until another
    // status comes back; only STREAM_END counts as success.
    while ((st = qvCompress(&s, QvAction::FINISH)) == QvStatus::FINISH_OK) {
    }
    if (st != QvStatus::STREAM_END) {
        std::fprintf(stderr, "compression failed: %d\n", static_cast<int>(st));
        std::exit(1);
    }
    out.resize(s.outputProduced);
    qvCompressEnd(&s);
    return out;
}

// The buffer is one byte larger than expected, so a stream that decodes to too much shows up as a
// size difference in main's comparison. One call has to reach STREAM_END, since all input and
// output space is there from the start.
std::vector<uint8_t> decompress(const std::vector<uint8_t>& in, size_t expected, int small) {
    std::vector<uint8_t> out(expected + 1);
    QvStream s{};
    if (qvDecompressInit(&s, 0, small) != QvStatus::OK) std::abort();
    s.nextInput = in.data();
    s.inputAvailable = static_cast<uint32_t>(in.size());
    s.nextOutput = out.data();
    s.outputSpace = static_cast<uint32_t>(out.size());
    QvStatus st = qvDecompress(&s);
    if (st != QvStatus::STREAM_END) {
        std::fprintf(stderr, "decompression failed: %d\n", static_cast<int>(st));
        std::exit(1);
    }
    out.resize(s.outputProduced);
    qvDecompressEnd(&s);
    return out;
}

// Runs argv with stdin from inPath and stdout to outPath; returns seconds.
double runTool(const std::vector<std::string>& argv, const std::string& inPath,
               const std::string& outPath) {
    // The time covers fork, exec, the tool's own file reads and writes, and the wait for its exit,
    // whereas the library is timed on data already in memory.
    return bestSeconds([&] {
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(inPath.c_str(), O_RDONLY);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child leaves through _exit, not exit, so that it does not flush a copy of the
            // table text still buffered in the parent's stdout.
            if (in < 0 || out < 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            // execvp needs a null-terminated array of char pointers. These point into argv's
            // strings, which stay alive until the new program replaces the process.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when execvp fails, for instance because the tool is not installed; the
            // parent then sees exit code 127.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal counts as failure too, and either kind ends the whole benchmark, so a
        // missing gzip or xz calls for --no-external.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s failed\n", argv[0].c_str());
            std::exit(1);
        }
    });
}

// MB here means 1,000,000 bytes: 4,000,000 bytes in 0.5 s give 8. A time of zero gives 0 instead
// of a division by zero.
double mbps(size_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

// The zeros remain when the external tools are switched off, and the size columns and totals then
// print 0.
struct External {
    double compressSeconds = 0, decompressSeconds = 0;
    size_t size = 0;
};

// Compression must come first, because its output file is the input of the decompression run.
// Every run truncates its output file, so the size is that of the last repetition, and the next
// tool can reuse both names.
External measureExternal(const std::vector<std::string>& compressArgs,
                         const std::vector<std::string>& decompressArgs,
                         const fs::path& file, const fs::path& work) {
    External e;
    std::string packed = (work / "packed").string(), unpacked = (work / "unpacked").string();
    e.compressSeconds = runTool(compressArgs, file.string(), packed);
    e.size = fs::file_size(packed);
    e.decompressSeconds = runTool(decompressArgs, packed, unpacked);
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    bool external = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that lacks its value fails the i + 1 test, falls through to the last branch
        // and prints the usage text.
        if (a == "--dir" && i + 1 < argc) {
            for (const auto& e : fs::directory_iterator(argv[++i]))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (a == "--file" && i + 1 < argc) {
            files.emplace_back(argv[++i]);
        } else if (a == "--min-seconds" && i + 1 < argc) {
            minSeconds = std::atof(argv[++i]);
        } else if (a == "--no-external") {
            external = false;
        } else {
            std::fprintf(stderr, "usage: %s [--dir DIR]... [--file FILE]... [--min-seconds S] "
                                 "[--no-external]\n", argv[0]);
            return 1;
        }
    }
    // Also reached when the given directories held no regular files. Directory iteration has no
    // fixed order, so each set is sorted by itself, which keeps the rows in the same order from
    // run to run.
    if (files.empty()) {
        for (const char* set : {"canterbury", "large", "misc"}) {
            fs::path dir = fs::path(QVEK2_CORPUS_DIR) / set;
            if (!fs::is_directory(dir)) continue;
            std::vector<fs::path> inSet;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.is_regular_file()) inSet.push_back(e.path());
            std::sort(inSet.begin(), inSet.end());
            files.insert(files.end(), inSet.begin(), inSet.end());
        }
    }
    // The process id in the name keeps two benchmarks running at once from overwriting each
    // other's packed files.
    fs::path work = fs::temp_directory_path() / ("qvek2-bench-" + std::to_string(getpid()));
    fs::create_directories(work);

    std::printf("Compression (MB/s of input; sizes in bytes)\n");
    std::printf("%-18s %9s | %8s %9s | %8s %9s | %8s %9s | %8s %9s | %6s %6s\n", "file",
                "bytes", "L1 MB/s", "L1 size", "L9 MB/s", "L9 size", "gz9 MB/s", "gz9 size",
                "xz6 MB/s", "xz6 size", "L9/gz", "L9/xz");
    // Holds throughputs in MB/s, not seconds. Decompression is measured in the same loop as
    // compression, so its rows are kept here until the first table is complete.
    struct DecompressRow {
        std::string name;
        size_t bytes;
        double fast, small, gzip, xz;
    };
    std::vector<DecompressRow> rows;
    uint64_t totalIn = 0, totalL1 = 0, totalL9 = 0, totalGz = 0, totalXz = 0;
    for (const auto& file : files) {
        std::vector<uint8_t> data = readFile(file);
        if (data.empty()) continue;
        std::vector<uint8_t> packed1, packed9;
        // Each repetition overwrites packed1, so the last run's output is left for the size
        // column; packed9 also feeds both decompression modes below.
        double t1 = bestSeconds([&] { packed1 = compress(data, 1); });
        double t9 = bestSeconds([&] { packed9 = compress(data, 9); });
        std::vector<uint8_t> check;
        double tFast = bestSeconds([&] { check = decompress(packed9, data.size(), 0); });
        // The comparison sits outside the timed call and checks the last repetition. A mismatch
        // stops the benchmark, so no speed is printed for a stream that does not restore its
        // input.
        if (check != data) {
            std::fprintf(stderr, "%s: round trip differs (fast)\n", file.c_str());
            return 1;
        }
        double tSmall = bestSeconds([&] { check = decompress(packed9, data.size(), 1); });
        if (check != data) {
            std::fprintf(stderr, "%s: round trip differs (small)\n", file.c_str());
            return 1;
        }
        External gz, xz;
        if (external) {
            gz = measureExternal({"gzip", "-9", "-c"}, {"gzip", "-d", "-c"}, file, work);
            // -T1 holds xz to a single thread.
            xz = measureExternal({"xz", "-6", "-T1", "-c"}, {"xz", "-d", "-c"}, file, work);
        }
        double l9 = mbps(data.size(), t9);
        // Above 1 means level 9 is faster than the tool: 20 MB/s against 16 gives 1.25.
        double gzr = external ? l9 / mbps(data.size(), gz.compressSeconds) : 0;
        double xzr = external ? l9 / mbps(data.size(), xz.compressSeconds) : 0;
        std::printf("%-18s %9zu | %8.2f %9zu | %8.2f %9zu | %8.2f %9zu | %8.2f %9zu | %6.2f %6.2f\n",
                    file.filename().c_str(), data.size(), mbps(data.size(), t1), packed1.size(), l9,
                    packed9.size(), external ? mbps(data.size(), gz.compressSeconds) : 0.0, gz.size,
                    external ? mbps(data.size(), xz.compressSeconds) : 0.0, xz.size, gzr, xzr);
        // Shows each row as soon as it is measured, and leaves nothing buffered when the next
        // file's tools are forked.
        std::fflush(stdout);
        rows.push_back({file.filename().string(), data.size(), mbps(data.size(), tFast),
                        mbps(data.size(), tSmall),
                        external ? mbps(data.size(), gz.decompressSeconds) : 0.0,
                        external ? mbps(data.size(), xz.decompressSeconds) : 0.0});
        totalIn += data.size();
        totalL1 += packed1.size();
        totalL9 += packed9.size();
        totalGz += gz.size;
        totalXz += xz.size;
    }
    std::printf("%-18s %9llu | %8s %9llu | %8s %9llu | %8s %9llu | %8s %9llu |\n", "total",
                static_cast<unsigned long long>(totalIn), "", static_cast<unsigned long long>(totalL1),
                "", static_cast<unsigned long long>(totalL9), "",
                static_cast<unsigned long long>(totalGz), "",
                static_cast<unsigned long long>(totalXz));

    std::printf("\nDecompression of the level 9 stream (MB/s of output)\n");
    std::printf("%-18s %9s | %9s %9s | %9s %9s | %7s %7s\n", "file", "bytes", "fast", "small",
                "gzip -d", "xz -d", "fast/gz", "fast/xz");
    // Without the external tools their throughputs are 0, and the ratios print as 0 instead of
    // dividing by it.
    for (const auto& r : rows) {
        std::printf("%-18s %9zu | %9.2f %9.2f | %9.2f %9.2f | %7.2f %7.2f\n", r.name.c_str(), r.bytes,
                    r.fast, r.small, r.gzip, r.xz, r.gzip > 0 ? r.fast / r.gzip : 0.0,
                    r.xz > 0 ? r.fast / r.xz : 0.0);
    }
    fs::remove_all(work);
    return 0;
}
