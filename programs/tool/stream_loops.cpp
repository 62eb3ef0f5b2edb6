// compressLoop, decompressLoop and testLoop: one input through the library's
// file handles, several compressed streams back to back, trailing bytes, the
// statistics line, and the failure routine for every library status.
#include "stream_loops.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>


#include "cpu_count.h"
#include "failure.h"
#include "file_safety.h"
#include "progress.h"
#include "qvek2.h"
#include "settings.h"

namespace qvek2::tool {
namespace {

// Workers for a stream: every usable CPU unless --threads says otherwise,
// but no more than half the memory a control group allows can hold (a
// stream to decompress counted at level 9, since its level is not known
// yet); the low-memory mode keeps to one unless --threads asks for more.
// Counted once per run, as the CPUs and the limit do not change between
// files.
Int32 workersForStream(bool compressing) {
    static const Int32 usable = usableCpuCount();
    static const std::uint64_t memory = cgroupMemoryLimit();
    if (threadsGiven > 0) return threadsGiven;
    if (threadsGiven < 0 && small) return 1;
    const Int32 level = compressing ? blockLevel : 9;
    return workersWithinMemory(usable, memory, memoryPerWorker(compressing, level, small));
}

// Bytes still to be read from a regular file, or -1 where that cannot be
// known (a pipe, a terminal, a device).
std::int64_t bytesLeft(std::FILE* input) {
    struct stat status {};
    if (::fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    const off_t at = ::ftello(input);
    return at < 0 || at > status.st_size ? -1 : static_cast<std::int64_t>(status.st_size - at);
}

// Workers only pay where there is work for them: a file of a few blocks
// gets no more workers than blocks, since setting up every CPU's worth for
// a small file costs more than coding it. Compressed blocks vary too much in
// size to count them, so decoding allows one worker per 20 kB.
Int32 workersForBytes(std::int64_t left, bool compressing) {
    Int32 workers = workersForStream(compressing);
    if (left >= 0) {
        const std::int64_t unit = compressing ? std::int64_t{100000} * blockLevel : 20000;
        const std::int64_t useful = 1 + left / unit;
        if (useful < workers) workers = static_cast<Int32>(useful);
    }
    return workers;
}

Int32 workersFor(std::FILE* input, bool compressing) {
    return workersForBytes(bytesLeft(input), compressing);
}

// A handle that cannot get its workers (no memory for them) still works
// with one and gives the same bytes, so that is what it does. Returns the
// count asked for.
Int32 giveWorkers(QvFile* handle, bool writing, std::FILE* input) {
    // The failure messages print errno as it stands: probing the CPUs and
    // the input's size must leave it as it was.
    const int savedErrno = errno;
    const Int32 workers = workersFor(input, writing);
    errno = savedErrno;
    if (workers <= 1) return 1;
    QvStatus ignored;
    if (writing) {
        qvWriteSetWorkers(&ignored, handle, workers);
    } else {
        qvReadSetWorkers(&ignored, handle, workers);
    }
    return workers;
}

bool atEndOfInput(std::FILE* stream) {
    const int c = std::getc(stream);
    if (c == EOF) return true;
    std::ungetc(c, stream);
    return false;
}

void showStatistics(std::uint64_t bytesIn, std::uint64_t bytesOut) {
    if (bytesIn == 0) bytesIn = 1;
    const double in = static_cast<double>(bytesIn);
    const double out = static_cast<double>(bytesOut);
    std::fprintf(stderr,
                 "%6.3f:1, %6.3f bits/byte, %5.2f%% saved, %" PRIu64 " in, %" PRIu64 " out.\n",
                 in / out, 8.0 * out / in, 100.0 * (1.0 - out / in), bytesIn, bytesOut);
}

[[noreturn]] void compressFailed(QvStatus failed, QvFile* handle) {
    QvStatus ignored;
    qvWriteClose(&ignored, handle, 1, nullptr, nullptr);
    switch (failed) {
        case QvStatus::IO_ERROR: failIO();
        case QvStatus::MEM_ERROR: failNoMemory();
        default: reportPanic("compress:unexpected error");
    }
}

// Closes a complete output the loop owns, settled first (attributes, and on
// disk where the input is to be deleted). The failure routines must not see
// it any more once the close has started, or they would close it twice.
[[nodiscard]] bool closeOutput(std::FILE* output) {
    if (output == stdout) return true;
    if (!programs::settleOutput(output, outputName)) failIO();
    clearOpenOutput();
    return std::fclose(output) == 0;
}

// Lets go of an output that is about to be deleted, without settling it.
void discardOutput(std::FILE* output) {
    if (output == stdout) return;
    clearOpenOutput();
    std::fclose(output);
}

struct ReadOutcome {
    QvStatus status;  // OK once every stream has ended and the input is used up
    Int32 streamCount;
};

// Reads every compressed stream of one input, each with its own handle; the
// bytes a handle read beyond its stream become the next handle's first input,
// so no byte is read twice or lost. With no output the data is only checked.
ReadOutcome readStreams(std::FILE* input, std::FILE* output, const char* unusedPanicText) {
    std::uint8_t buffer[STREAM_BUFFER_SIZE];
    std::uint8_t unusedBytes[STREAM_BUFFER_SIZE];
    Int32 unusedCount = 0;
    Int32 streamCount = 0;
    const ProgressWatch progress(input, output);
    for (;;) {
        QvStatus status;
        QvFile* handle = qvReadOpen(&status, input, verbosity, small ? 1 : 0, unusedBytes, unusedCount);
        if (handle == nullptr || status != QvStatus::OK) {
            QvStatus ignored;
            qvReadClose(&ignored, handle);
            return {status, streamCount};
        }
        (void)giveWorkers(handle, false, input);
        streamCount++;
        do {
            const Int32 count = qvRead(&status, handle, buffer, STREAM_BUFFER_SIZE);
            if (status == QvStatus::DATA_ERROR_MAGIC) break;
            if (count > 0) progressAdvance(static_cast<std::size_t>(count));
            if (output != nullptr) {
                if ((status == QvStatus::OK || status == QvStatus::STREAM_END) && count > 0)
                    std::fwrite(buffer, 1, static_cast<std::size_t>(count), output);
                if (std::ferror(output)) failIO();
            }
        } while (status == QvStatus::OK);
        if (status != QvStatus::STREAM_END) {
            QvStatus ignored;
            qvReadClose(&ignored, handle);
            return {status, streamCount};
        }
        void* unused = nullptr;
        qvReadGetUnused(&status, handle, &unused, &unusedCount);
        if (status != QvStatus::OK || unusedCount < 0 || unusedCount > STREAM_BUFFER_SIZE)
            reportPanic(unusedPanicText);
        if (unusedCount > 0) std::memcpy(unusedBytes, unused, static_cast<std::size_t>(unusedCount));
        qvReadClose(&status, handle);
        if (status != QvStatus::OK) reportPanic(unusedPanicText);
        if (unusedCount == 0 && atEndOfInput(input)) return {QvStatus::OK, streamCount};
    }
}

void finishDecompression(std::FILE* input, std::FILE* output) {
    if (std::ferror(input)) failIO();
    if (std::fclose(input) != 0) failIO();
    if (std::ferror(output)) failIO();
    if (std::fflush(output) != 0) failIO();
    if (!closeOutput(output)) failIO();
}

void finishTest(std::FILE* input) {
    if (std::ferror(input)) failIO();
    if (std::fclose(input) != 0) failIO();
}

// Data leaves in pieces of at most 5000 bytes; stdio's default buffer is
// smaller, so every piece would be a system call of its own, which at
// hundreds of MB/s from the workers is part of the serial share. A
// larger buffer changes no byte written, only how many calls write them; a
// terminal keeps its line-sized writes. A stream is given its buffer before
// its first byte (standard output once, for the first file it receives).
// The buffer is ours: given none, the C library ignores the size asked for.
// Outputs other than standard output are closed before the next is opened,
// so they can all use the same one in turn; either outlives its stream.
void bufferGenerously(std::FILE* output) {
    constexpr std::size_t kSize = std::size_t{1} << 18;
    static char standardOutputBuffer[kSize];
    static char fileOutputBuffer[kSize];
    static bool standardOutputDone = false;
    char* buffer = fileOutputBuffer;
    if (output == stdout) {
        if (standardOutputDone) return;
        standardOutputDone = true;
        buffer = standardOutputBuffer;
    }
    if (!::isatty(fileno(output))) std::setvbuf(output, buffer, _IOFBF, kSize);
}

// Feeding workers, the compression loop is part of the serial share, and
// stdio's default buffer would cost it a system call for every 4 kB read.
// The input is read to its end either way, so reading further ahead takes
// nothing from anyone; the buffer is set before the first byte is read
// (the end-of-input test comes later) and outlives the stream.
void readGenerously(std::FILE* input) {
    static char inputBuffer[std::size_t{1} << 20];
    const int savedErrno = errno;
    std::setvbuf(input, inputBuffer, _IOFBF, sizeof inputBuffer);
    errno = savedErrno;
}

// Decoding with workers, the calling thread's reads are part of the serial
// share too: 4 kB a system call was some 10500 of them for the 43 MB stream
// of the mixed input. A quarter of the compressing side's buffer makes them
// few enough (330) while adding less to the peak memory, which decoding
// keeps lower. Decoding also reads its input to the end (for the streams
// that follow it and for trailing bytes), unless a failure ends the run
// first. With one worker nothing changes.
void readGenerouslyIfParallel(std::FILE* input) {
    static char inputBuffer[std::size_t{1} << 17];
    const int savedErrno = errno;
    if (workersFor(input, false) > 1) std::setvbuf(input, inputBuffer, _IOFBF, sizeof inputBuffer);
    errno = savedErrno;
}

// With workers only, and errno left as it was (the failure messages print
// it): with one worker every call the tool makes stays as it was.
void bufferIfParallel(std::FILE* output, bool compressing) {
    const int savedErrno = errno;
    if (workersForStream(compressing) > 1) bufferGenerously(output);
    errno = savedErrno;
}

}  // namespace

Int32 decodingWorkers(std::uint64_t compressedBytes) {
    const std::int64_t bytes = compressedBytes > INT64_MAX
                                   ? INT64_MAX
                                   : static_cast<std::int64_t>(compressedBytes);
    return workersForBytes(bytes, false);
}

const char* testFailureReason(QvStatus status) {
    switch (status) {
        case QvStatus::DATA_ERROR: return "data integrity (CRC) error in data";
        case QvStatus::UNEXPECTED_EOF: return "file ends unexpectedly";
        case QvStatus::DATA_ERROR_MAGIC: return "bad magic number (file not created by qvek2)";
        default: return nullptr;
    }
}

void compressLoop(std::FILE* input, std::FILE* output) {
    // Streams have no text mode here, so there is nothing to switch.
    if (std::ferror(input) || std::ferror(output)) failIO();

    bufferIfParallel(output, true);
    QvStatus status;
    QvFile* handle = qvWriteOpen(&status, output, blockLevel, verbosity, workFactor);
    if (status != QvStatus::OK) compressFailed(status, handle);
    if (giveWorkers(handle, true, input) > 1) readGenerously(input);
    if (verbosity >= 2) std::fprintf(stderr, "\n");

    std::uint8_t buffer[STREAM_BUFFER_SIZE];
    std::uint64_t bytesIn = 0;
    progressBegin(input, output);
    for (;;) {
        if (atEndOfInput(input)) break;
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, input);
        if (std::ferror(input)) failIO();
        if (count > 0) {
            bytesIn += count;
            progressAdvance(count);
            qvWrite(&status, handle, buffer, static_cast<Int32>(count));
            if (status != QvStatus::OK) compressFailed(status, handle);
        }
    }

    // The 64-bit totals are exact at any size, through pipes as through files.
    std::uint64_t bytesOut = 0;
    qvWriteClose64(&status, handle, 0, nullptr, &bytesOut);
    if (status != QvStatus::OK) compressFailed(status, handle);

    if (std::ferror(output)) failIO();
    if (std::fflush(output) != 0) failIO();
    if (!closeOutput(output)) failIO();
    if (std::ferror(input)) failIO();
    if (std::fclose(input) != 0) failIO();

    progressErase();
    if (verbosity >= 1) showStatistics(bytesIn, bytesOut);
}

bool decompressLoop(std::FILE* input, std::FILE* output) {
    if (std::ferror(output) || std::ferror(input)) failIO();
    bufferIfParallel(output, false);
    readGenerouslyIfParallel(input);

    const ReadOutcome outcome = readStreams(input, output, "decompress:qvReadGetUnused");
    switch (outcome.status) {
        case QvStatus::OK:
            finishDecompression(input, output);
            if (verbosity >= 2) std::fprintf(stderr, "\n    ");
            return true;
        case QvStatus::DATA_ERROR: failCorruptData();
        case QvStatus::MEM_ERROR: failNoMemory();
        case QvStatus::UNEXPECTED_EOF: failTruncatedInput();
        case QvStatus::DATA_ERROR_MAGIC:
            if (outcome.streamCount <= 1) {
                // Not compressed at all: nothing has been written, so the
                // streams are let go without further checks.
                std::fclose(input);
                discardOutput(output);
                return false;
            }
            if (showWarnings)
                std::fprintf(stderr, "\n%s: %s: trailing garbage after EOF ignored\n", programName,
                             inputName);
            finishDecompression(input, output);
            return true;
        case QvStatus::IO_ERROR: failIO();
        default: reportPanic("decompress:unexpected error");
    }
}

bool testLoop(std::FILE* input) {
    if (std::ferror(input)) failIO();
    readGenerouslyIfParallel(input);

    const ReadOutcome outcome = readStreams(input, nullptr, "test:qvReadGetUnused");
    if (outcome.status == QvStatus::OK) {
        finishTest(input);
        if (verbosity >= 2) std::fprintf(stderr, "\n    ");
        return true;
    }

    const bool trailingBytes =
        outcome.status == QvStatus::DATA_ERROR_MAGIC && outcome.streamCount > 1;
    // With a verbose name line already printed, the reason completes it.
    if (verbosity == 0 && !(trailingBytes && !showWarnings))
        std::fprintf(stderr, "%s: %s: ", programName, inputName);
    switch (outcome.status) {
        case QvStatus::DATA_ERROR:
        case QvStatus::UNEXPECTED_EOF:
            std::fprintf(stderr, "%s\n", testFailureReason(outcome.status));
            std::fclose(input);
            return false;
        case QvStatus::MEM_ERROR: failNoMemory();
        case QvStatus::DATA_ERROR_MAGIC:
            if (!trailingBytes) {
                std::fprintf(stderr, "%s\n", testFailureReason(outcome.status));
                std::fclose(input);
                return false;
            }
            if (showWarnings) std::fprintf(stderr, "trailing garbage after EOF ignored\n");
            finishTest(input);
            return true;
        case QvStatus::IO_ERROR: failIO();
        default: reportPanic("test:unexpected error");
    }
}

}  // namespace qvek2::tool
