// File handles over stdio streams: argument and sequence checks, the status
// convention, round trips, leftover bytes after a stream, truncated and
// corrupt input, and failing files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/file_handle.h"
#include "file_test_helpers.h"

namespace {

// Stored in a status before a call, so that a call which forgets to set it shows up as a mismatch
// instead of passing on a value left by an earlier call.
constexpr QvStatus kUnset = static_cast<QvStatus>(99);

// A stream opened for reading only: writing to it fails and sets its error
// indicator, the one portable way to make a FILE fail on demand.
FILE* readOnlyFileWith(const Bytes& contents) {
    // mkstemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a string literal.
    char path[] = "/tmp/qvek2_file_handle_XXXXXX";
    const int descriptor = mkstemp(path);
    if (descriptor < 0) return nullptr;
    // Just the unique name is wanted from mkstemp. The file is filled and reopened by path below,
    // so this descriptor would otherwise leak.
    close(descriptor);
    // A failed write gives null just as a failed fopen does, and the tests assert on the result
    // before they use it.
    FILE* file = writeFile(path, contents) ? std::fopen(path, "rb") : nullptr;
    // Unlinking after the open is fine on POSIX: the data lives on until the stream is closed. The
    // caller's fclose therefore removes the last trace, and no file stays behind in /tmp even when
    // a test stops early.
    unlink(path);
    return file;
}

// Writes `data` through a write handle in pieces of `piece` bytes and
// returns the file's bytes; checks the totals reported by the close.
Bytes writeThroughHandle(const Bytes& data, int level, size_t piece) {
    FILE* file = std::tmpfile();
    QvStatus status = kUnset;
    QvFile* handle = qvWriteOpen(&status, file, level, 0, 0);
    EXPECT_EQ(status, QvStatus::OK);
    if (handle == nullptr) {
        std::fclose(file);
        return {};
    }
    // Empty data makes no write call at all, so the close alone has to produce the complete stream
    // for it. The last piece is cut to what remains, so it is never empty.
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t length = std::min(piece, data.size() - at);
        qvWrite(&status, handle, data.data() + at, static_cast<int32_t>(length));
        EXPECT_EQ(status, QvStatus::OK);
    }
    // The totals start at 1, not 0, so that the empty input also proves that the close stores its
    // results.
    uint32_t in = 1, out = 1;
    qvWriteClose(&status, handle, 0, &in, &out);
    EXPECT_EQ(status, QvStatus::OK);
    // The contents are taken after the close, which writes whatever the compressor still holds,
    // and before fclose, which deletes a temporary file.
    Bytes written = contentsOf(file);
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(out, written.size());
    std::fclose(file);
    return written;
}

// What one run of reads delivered. `last` keeps kUnset if the loop gives up without seeing a final
// status, so a comparison with an expected status then fails.
struct ReadOutcome {
    Bytes data;
    QvStatus last = kUnset;
};

// Reads one stream with requests of `request` bytes until a call reports
// anything but OK.
ReadOutcome readThroughHandle(QvFile* handle, size_t request) {
    ReadOutcome outcome;
    Bytes piece(request);
    // The bound turns a handle that reports OK forever into a failed check instead of a hang. With
    // requests of 1 byte it still leaves room for 10 million bytes of output.
    for (int guard = 0; guard < 10'000'000; ++guard) {
        QvStatus status = kUnset;
        const int32_t got = qvRead(&status, handle, piece.data(), static_cast<int32_t>(request));
        // The handle must keep the same outcome that it hands to the caller, on successful calls
        // too.
        EXPECT_EQ(status, handle->lastStatus);
        // The bytes are appended before the status is looked at, because the call that reports
        // STREAM_END can also deliver the tail. For 250'001 bytes in requests of 4096, 61 full
        // reads give 249'856 bytes and the final call brings the other 145. A failing call returns
        // 0 and so adds nothing.
        outcome.data.insert(outcome.data.end(), piece.begin(), piece.begin() + got);
        if (status != QvStatus::OK) {
            outcome.last = status;
            break;
        }
        EXPECT_EQ(got, static_cast<int32_t>(request)) << "an OK read fills its request";
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// Arguments, handle kinds, the status convention
// ---------------------------------------------------------------------------

TEST(FileHandleArguments, WriteOpenRejectsOutOfRangeParameters) {
    FILE* file = std::tmpfile();
    // Each row breaks a single argument, the numbers by one step past their limit: level 0 and 10
    // around 1 to 9, verbosity -1 and 5 around 0 to 4, workFactor -1 and 251 around 0 to 250. A
    // refusal can then be blamed on one check.
    struct Case {
        FILE* file;
        int32_t level, verbosity, workFactor;
    } cases[] = {
        {nullptr, 9, 0, 0}, {file, 0, 0, 0}, {file, 10, 0, 0},  {file, 9, -1, 0},
        {file, 9, 5, 0},    {file, 9, 0, -1}, {file, 9, 0, 251},
    };
    for (const Case& c : cases) {
        QvStatus status = kUnset;
        EXPECT_EQ(qvWriteOpen(&status, c.file, c.level, c.verbosity, c.workFactor), nullptr);
        EXPECT_EQ(status, QvStatus::PARAM_ERROR)
            << c.level << " " << c.verbosity << " " << c.workFactor;
        // Without a status pointer the null handle is the caller's one sign of refusal, and the
        // missing pointer must not be written through.
        EXPECT_EQ(qvWriteOpen(nullptr, c.file, c.level, c.verbosity, c.workFactor), nullptr);
    }
    // The extremes of every range are accepted; 0 stands for workFactor 30.
    for (const Case& c : {Case{file, 1, 4, 0}, Case{file, 9, 0, 250}, Case{file, 5, 2, 1}}) {
        QvStatus status = kUnset;
        QvFile* handle = qvWriteOpen(&status, c.file, c.level, c.verbosity, c.workFactor);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(status, QvStatus::OK);
        EXPECT_TRUE(handle->writing);
        EXPECT_TRUE(handle->streamReady);
        EXPECT_EQ(handle->lastStatus, QvStatus::OK);
        // Abandoning ends each handle without finishing a stream, so the three handles can share
        // one file. Null total pointers are accepted.
        qvWriteClose(&status, handle, 1, nullptr, nullptr);
        EXPECT_EQ(status, QvStatus::OK);
    }
    std::fclose(file);
}

TEST(FileHandleArguments, ReadOpenChecksParametersAndLeftoverBytes) {
    FILE* file = std::tmpfile();
    // One byte larger than the handle's buffer, so that the row with a count of
    // QV_FILE_BUFFER_SIZE + 1 still describes real memory and is refused for its size alone.
    uint8_t leftover[QV_FILE_BUFFER_SIZE + 1] = {};
    // The rows pin down how pointer and count go together: null is refused with count 3 but
    // accepted with count 0, a valid pointer is accepted with count 0, and a count may equal the
    // buffer size but not exceed it.
    struct Case {
        FILE* file;
        int32_t verbosity, small;
        const void* leftover;
        int32_t count;
        QvStatus expected;
    } cases[] = {
        {nullptr, 0, 0, nullptr, 0, QvStatus::PARAM_ERROR},
        {file, -1, 0, nullptr, 0, QvStatus::PARAM_ERROR},
        {file, 5, 0, nullptr, 0, QvStatus::PARAM_ERROR},
        {file, 0, 2, nullptr, 0, QvStatus::PARAM_ERROR},
        {file, 0, -1, nullptr, 0, QvStatus::PARAM_ERROR},
        {file, 0, 0, nullptr, 3, QvStatus::PARAM_ERROR},
        {file, 0, 0, leftover, -1, QvStatus::PARAM_ERROR},
        {file, 0, 0, leftover, QV_FILE_BUFFER_SIZE + 1, QvStatus::PARAM_ERROR},
        {file, 0, 0, nullptr, 0, QvStatus::OK},
        {file, 0, 0, leftover, 0, QvStatus::OK},
        {file, 4, 1, leftover, QV_FILE_BUFFER_SIZE, QvStatus::OK},
    };
    for (const Case& c : cases) {
        QvStatus status = kUnset;
        QvFile* handle = qvReadOpen(&status, c.file, c.verbosity, c.small, c.leftover, c.count);
        EXPECT_EQ(status, c.expected) << c.verbosity << " " << c.small << " " << c.count;
        EXPECT_EQ(handle != nullptr, c.expected == QvStatus::OK);
        if (handle != nullptr) {
            EXPECT_FALSE(handle->writing);
            // The leftover bytes sit in the handle's buffer and are already offered to the
            // decompressor as input, so reading starts with them and turns to the file afterwards.
            EXPECT_EQ(handle->bufferCount, c.count);
            EXPECT_EQ(handle->stream.inputAvailable, static_cast<uint32_t>(c.count));
            qvReadClose(&status, handle);
            EXPECT_EQ(status, QvStatus::OK);
        }
    }
    std::fclose(file);
}

TEST(FileHandleArguments, OpenRefusesAFileWhoseErrorIndicatorIsSet) {
    // Writing to a stream opened for reading fails and sets its indicator.
    FILE* readOnly = readOnlyFileWith({1, 2, 3});
    ASSERT_NE(readOnly, nullptr);
    ASSERT_EQ(std::fputc('x', readOnly), EOF);
    ASSERT_NE(std::ferror(readOnly), 0);
    QvStatus status = kUnset;
    // All arguments are in range here, so the error indicator is the one reason left for the
    // refusal. It stays set on the stream, which is why the read open below meets the same
    // condition.
    EXPECT_EQ(qvWriteOpen(&status, readOnly, 9, 0, 0), nullptr);
    EXPECT_EQ(status, QvStatus::IO_ERROR);
    status = kUnset;
    EXPECT_EQ(qvReadOpen(&status, readOnly, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(status, QvStatus::IO_ERROR);
    std::fclose(readOnly);
}

TEST(FileHandleArguments, NullHandles) {
    uint8_t byte = 0;
    void* unused = nullptr;
    int32_t count = 0;
    QvStatus status = kUnset;
    // Calls that need a handle to do their work report PARAM_ERROR for null. The two closes
    // further down report OK instead, so cleanup code may close a handle that was never opened.
    qvWrite(&status, nullptr, &byte, 1);
    EXPECT_EQ(status, QvStatus::PARAM_ERROR);
    status = kUnset;
    EXPECT_EQ(qvRead(&status, nullptr, &byte, 1), 0);
    EXPECT_EQ(status, QvStatus::PARAM_ERROR);
    status = kUnset;
    qvReadGetUnused(&status, nullptr, &unused, &count);
    EXPECT_EQ(status, QvStatus::PARAM_ERROR);
    status = kUnset;
    qvWriteClose(&status, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(status, QvStatus::OK);
    status = kUnset;
    qvReadClose(&status, nullptr);
    EXPECT_EQ(status, QvStatus::OK);
    // A null status pointer is allowed everywhere.
    qvWrite(nullptr, nullptr, &byte, 1);
    EXPECT_EQ(qvRead(nullptr, nullptr, &byte, 1), 0);
    qvReadGetUnused(nullptr, nullptr, &unused, &count);
    qvWriteClose(nullptr, nullptr, 0, nullptr, nullptr);
    qvReadClose(nullptr, nullptr);
}

TEST(FileHandleArguments, CallsOfTheWrongKindLeaveTheHandleOpen) {
    FILE* file = std::tmpfile();
    uint8_t byte = 'a';
    QvStatus status = kUnset;

    // An empty file is enough, because opening for reading does not look at the contents. A
    // missing stream would be noticed by the first read.
    QvFile* reader = qvReadOpen(&status, file, 0, 0, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    qvWrite(&status, reader, &byte, 1);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
    // A close of the wrong kind must not release the handle. The check of lastStatus below and the
    // proper close after it both depend on the handle being alive.
    qvWriteClose(&status, reader, 0, nullptr, nullptr);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
    EXPECT_EQ(reader->lastStatus, QvStatus::SEQUENCE_ERROR);
    qvReadClose(&status, reader);  // still alive: this releases it
    EXPECT_EQ(status, QvStatus::OK);

    // The reader took nothing from the file, so this handle can use it from the start and the
    // whole contents can be compared at the end.
    QvFile* writer = qvWriteOpen(&status, file, 1, 0, 0);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(qvRead(&status, writer, &byte, 1), 0);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
    void* unused = nullptr;
    int32_t count = 0;
    qvReadGetUnused(&status, writer, &unused, &count);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
    // The refused calls on this handle must leave the compressor untouched. The comparison at the
    // end would show a stray byte or an early end of the stream.
    qvReadClose(&status, writer);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
    EXPECT_EQ(writer->lastStatus, QvStatus::SEQUENCE_ERROR);
    // The write handle still works and still makes a whole stream.
    qvWrite(&status, writer, &byte, 1);
    EXPECT_EQ(status, QvStatus::OK);
    qvWriteClose(&status, writer, 0, nullptr, nullptr);
    EXPECT_EQ(status, QvStatus::OK);
    EXPECT_EQ(contentsOf(file), compressed({'a'}, 1));
    std::fclose(file);
}

TEST(FileHandleArguments, BadBuffersAreRefusedAndKeptInTheHandle) {
    FILE* file = std::tmpfile();
    uint8_t byte = 0;
    QvStatus status = kUnset;
    QvFile* writer = qvWriteOpen(&status, file, 1, 0, 0);
    ASSERT_NE(writer, nullptr);
    // Each pair has one fault: a null pointer with a positive length, then a valid pointer with a
    // negative length.
    for (auto [data, length] : {std::pair<const void*, int32_t>{nullptr, 1}, {&byte, -1}}) {
        status = kUnset;
        qvWrite(&status, writer, data, length);
        EXPECT_EQ(status, QvStatus::PARAM_ERROR);
        EXPECT_EQ(writer->lastStatus, QvStatus::PARAM_ERROR);
        // Without a status pointer the handle still keeps the outcome.
        writer->lastStatus = QvStatus::OK;
        qvWrite(nullptr, writer, data, length);
        EXPECT_EQ(writer->lastStatus, QvStatus::PARAM_ERROR);
    }
    // Length 0 is accepted and takes nothing; an OK call clears the old status.
    qvWrite(&status, writer, &byte, 0);
    EXPECT_EQ(status, QvStatus::OK);
    EXPECT_EQ(writer->lastStatus, QvStatus::OK);
    EXPECT_EQ(writer->stream.inputConsumed, 0u);
    // The abandoned close leaves the file empty and its position at 0. A finished stream would
    // have moved the position and spoiled the ftell check on the reader below.
    qvWriteClose(&status, writer, 1, nullptr, nullptr);

    QvFile* reader = qvReadOpen(&status, file, 0, 0, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    for (auto [destination, length] : {std::pair<void*, int32_t>{nullptr, 1}, {&byte, -1}}) {
        status = kUnset;
        EXPECT_EQ(qvRead(&status, reader, destination, length), 0);
        EXPECT_EQ(status, QvStatus::PARAM_ERROR);
        EXPECT_EQ(reader->lastStatus, QvStatus::PARAM_ERROR);
    }
    EXPECT_EQ(qvRead(&status, reader, &byte, 0), 0);
    EXPECT_EQ(status, QvStatus::OK);
    EXPECT_EQ(std::ftell(file), 0) << "a zero-length read touches nothing";
    qvReadClose(&status, reader);
    std::fclose(file);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TEST(FileHandleWrite, StreamEqualsTheBufferCallsWhateverThePieces) {
    // The pieces are mostly uneven on purpose: 4999 bytes by 7 leave 1 byte after 714 pieces,
    // 250'001 by 5000 leave 1 after 50, and 250'001 by 65536 leave 53'393 after 3. The last row
    // passes all its data in a single call.
    struct Case {
        size_t length;
        int level;
        size_t piece;
    } cases[] = {
        {0, 9, 1},          {1, 9, 1},           {4999, 1, 7},
        {250'001, 1, 5000}, {250'001, 2, 65536}, {130'000, 1, 130'000},
    };
    for (const Case& c : cases) {
        const Bytes data = makeSample(c.length, static_cast<uint32_t>(c.length));
        const Bytes expected = compressed(data, c.level);
        // Empty data has a non-empty stream too. Without this check an empty reference would match
        // the empty result that writeThroughHandle returns when the open fails.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(writeThroughHandle(data, c.level, c.piece), expected)
            << c.length << " bytes at level " << c.level << " in pieces of " << c.piece;
    }
}

TEST(FileHandleWrite, AbandonedCloseWritesNothingMoreAndDoesNotFlush) {
    FILE* file = std::tmpfile();
    // A large stdio buffer: anything the close wrote would sit there unless
    // flushed, so the descriptor shows whether the close flushed.
    static char stdioBuffer[1 << 20];
    // setvbuf has to come before any other operation on the stream, and the buffer has to outlive
    // the stream. Being static, it does, and it keeps 1 MiB off the stack.
    ASSERT_EQ(std::setvbuf(file, stdioBuffer, _IOFBF, sizeof stdioBuffer), 0);
    const Bytes data = makeNoise(150'000);
    QvStatus status = kUnset;
    QvFile* handle = qvWriteOpen(&status, file, 1, 0, 0);
    ASSERT_NE(handle, nullptr);
    qvWrite(&status, handle, data.data(), static_cast<int32_t>(data.size()));
    ASSERT_EQ(status, QvStatus::OK);
    // Taken before the close, which releases the handle. Part of the input is still held by the
    // compressor at this point, and an abandoned close drops it.
    const uint32_t producedSoFar = handle->stream.outputProduced;
    EXPECT_GT(producedSoFar, 0u) << "the first block is full and was emitted";
    uint32_t in = 0, out = 0;
    qvWriteClose(&status, handle, 1, &in, &out);
    EXPECT_EQ(status, QvStatus::OK);
    // The input total counts what the handle accepted, all 150'000 bytes, even though the part
    // still in the compressor never became output.
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(out, producedSoFar);
    struct stat info {};
    // fstat reports the size known to the kernel, which does not include bytes waiting in the
    // stdio buffer. It has to run before contentsOf, since fetching the contents may flush them.
    ASSERT_EQ(fstat(fileno(file), &info), 0);
    EXPECT_EQ(info.st_size, 0) << "nothing reached the descriptor";
    EXPECT_EQ(contentsOf(file).size(), producedSoFar);
    std::fclose(file);
}

TEST(FileHandleWrite, CloseAfterAFailedWriteSkipsTheTrailerButReleases) {
    FILE* file = std::tmpfile();
    const Bytes data = makeSample(1000);
    QvStatus status = kUnset;
    QvFile* handle = qvWriteOpen(&status, file, 9, 0, 0);
    ASSERT_NE(handle, nullptr);
    qvWrite(&status, handle, data.data(), static_cast<int32_t>(data.size()));
    // A null pointer with length 5 fails the argument check, and this becomes the handle's last
    // outcome just before the close.
    qvWrite(&status, handle, nullptr, 5);
    ASSERT_EQ(status, QvStatus::PARAM_ERROR);
    uint32_t in = 7, out = 7;
    // The close is asked to finish (abandon is 0) but gives up the stream because of the failed
    // write before it. Its OK speaks for the close itself, so a caller who ignores the status of a
    // write is not told here that the file is incomplete.
    qvWriteClose(&status, handle, 0, &in, &out);
    EXPECT_EQ(status, QvStatus::OK);
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(out, 0u) << "the only block never left the compressor";
    EXPECT_TRUE(contentsOf(file).empty());
    std::fclose(file);
}

TEST(FileHandleWrite, AFullDeviceIsAnIoErrorAndKeepsTheHandle) {
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    // Without buffering, the device's refusal reaches the write call that caused it. With a buffer
    // it could stay hidden until a flush, which is the case of the next test.
    ASSERT_EQ(std::setvbuf(full, nullptr, _IONBF, 0), 0);
    const Bytes data = makeNoise(300'000);
    QvStatus status = kUnset;
    QvFile* handle = qvWriteOpen(&status, full, 1, 0, 0);
    ASSERT_NE(handle, nullptr);
    qvWrite(&status, handle, data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(status, QvStatus::IO_ERROR) << "the first emitted block cannot be written";
    // One byte would not fill a block and so would need no output, yet it is refused, because the
    // file's error indicator is still set from the call before.
    qvWrite(&status, handle, data.data(), 1);
    EXPECT_EQ(status, QvStatus::IO_ERROR) << "a failing file refuses further writes";
    // Both kinds of close fail on a file in error and leave the handle alive, which is what allows
    // the second round to use it again.
    for (int32_t abandon : {0, 1}) {
        status = kUnset;
        qvWriteClose(&status, handle, abandon, nullptr, nullptr);
        EXPECT_EQ(status, QvStatus::IO_ERROR);
        EXPECT_EQ(handle->lastStatus, QvStatus::IO_ERROR);
    }
    // No close can succeed while the file is in error, so the handle is released directly to avoid
    // a leak.
    qvek2::discardHandle(handle);
    std::fclose(full);
}

TEST(FileHandleWrite, AFailedFlushAtTheCloseIsAnIoError) {
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    static char stdioBuffer[1 << 16];
    // A buffer of 64 KiB takes the whole compressed stream of 2000 bytes. Every write into it
    // succeeds, and the device is not asked for space until the flush.
    ASSERT_EQ(std::setvbuf(full, stdioBuffer, _IOFBF, sizeof stdioBuffer), 0);
    const Bytes data = makeSample(2000);
    QvStatus status = kUnset;
    QvFile* handle = qvWriteOpen(&status, full, 9, 0, 0);
    ASSERT_NE(handle, nullptr);
    qvWrite(&status, handle, data.data(), static_cast<int32_t>(data.size()));
    ASSERT_EQ(status, QvStatus::OK);
    uint32_t in = 7;
    // The close must not be abandoned here, since an abandoned close does not flush and would
    // never learn that the device is full.
    qvWriteClose(&status, handle, 0, &in, nullptr);
    EXPECT_EQ(status, QvStatus::IO_ERROR) << "the whole stream fits the stdio buffer";
    EXPECT_EQ(in, 0u) << "totals are cleared before finishing";
    EXPECT_EQ(handle->lastStatus, QvStatus::IO_ERROR);
    qvek2::discardHandle(handle);
    std::fclose(full);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

TEST(FileHandleRead, RoundTripsWhateverTheRequestSize) {
    // The requests cover a single byte, an uneven size (77'777 goes into 250'001 three times and
    // leaves 16'670), exactly the data's length, and three times that length. Both settings of
    // `small` are used.
    struct Case {
        size_t length;
        int level;
        int small;
        size_t request;
    } cases[] = {
        {0, 9, 0, 100},           {1, 9, 1, 1},            {3000, 9, 0, 1},
        {250'001, 1, 0, 4096},    {250'001, 1, 1, 77'777}, {100'000, 2, 0, 100'000},
        {100'000, 2, 0, 300'000},
    };
    for (const Case& c : cases) {
        const Bytes data = makeSample(c.length, 3);
        FILE* file = fileWith(compressed(data, c.level));
        QvStatus status = kUnset;
        QvFile* handle = qvReadOpen(&status, file, 0, c.small, nullptr, 0);
        ASSERT_NE(handle, nullptr);
        const ReadOutcome outcome = readThroughHandle(handle, c.request);
        EXPECT_EQ(outcome.last, QvStatus::STREAM_END) << c.length << " / " << c.request;
        EXPECT_TRUE(outcome.data == data) << c.length << " / " << c.request;
        // The decompressor has ended its stream: reading on is a sequence error.
        uint8_t byte;
        EXPECT_EQ(qvRead(&status, handle, &byte, 1), 0);
        EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
        qvReadClose(&status, handle);
        // On the reading side an earlier error does not affect the close: it releases the handle
        // and reports OK.
        EXPECT_EQ(status, QvStatus::OK);
        std::fclose(file);
    }
}

TEST(FileHandleRead, ARequestFilledByTheLastBytesEndsNowOrOnTheNextCall) {
    const Bytes data = makeSample(12'345);
    FILE* file = fileWith(compressed(data));
    QvStatus status = kUnset;
    QvFile* handle = qvReadOpen(&status, file, 0, 0, nullptr, 0);
    Bytes out(data.size());
    // The request equals the data's length, so it can be full before the decompressor has seen the
    // end of the stream. Both OK and STREAM_END are therefore right for this call.
    EXPECT_EQ(qvRead(&status, handle, out.data(), static_cast<int32_t>(out.size())),
              static_cast<int32_t>(data.size()));
    EXPECT_TRUE(out == data);
    // After OK the end must follow at once: the next call returns no bytes and STREAM_END. A
    // caller that loops until STREAM_END has to expect such an empty last read.
    if (status == QvStatus::OK) {
        uint8_t byte;
        EXPECT_EQ(qvRead(&status, handle, &byte, 1), 0);
    }
    EXPECT_EQ(status, QvStatus::STREAM_END);
    qvReadClose(&status, handle);
    std::fclose(file);
}

TEST(FileHandleRead, BytesAfterTheStreamAreHandedBackOnce) {
    const Bytes data = makeSample(700);
    const Bytes stream = compressed(data);
    // The stream and its 3 trailing bytes have to fit in one buffer. Otherwise some of the
    // trailing bytes could still be in the file, and the count below would be less than 3.
    ASSERT_LT(stream.size() + 3, size_t{QV_FILE_BUFFER_SIZE});
    FILE* file = fileWith(concat(stream, {'x', 'y', 'z'}));
    QvStatus status = kUnset;
    QvFile* handle = qvReadOpen(&status, file, 0, 0, nullptr, 0);
    void* unused = nullptr;
    int32_t count = -1;
    qvReadGetUnused(&status, handle, &unused, &count);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR) << "the stream has not ended yet";

    const ReadOutcome outcome = readThroughHandle(handle, 100'000);
    ASSERT_EQ(outcome.last, QvStatus::STREAM_END);
    EXPECT_TRUE(outcome.data == data);
    qvReadGetUnused(&status, handle, &unused, &count);
    EXPECT_EQ(status, QvStatus::OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::memcmp(unused, "xyz", 3), 0);
    // The returned pointer leads into the handle's own buffer and not to a copy, so the bytes have
    // to be used or copied before the handle is closed.
    EXPECT_GE(static_cast<uint8_t*>(unused), handle->buffer);
    EXPECT_LE(static_cast<uint8_t*>(unused) + count, handle->buffer + QV_FILE_BUFFER_SIZE);
    qvReadGetUnused(&status, handle, &unused, &count);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR) << "only once";
    qvReadClose(&status, handle);
    EXPECT_EQ(status, QvStatus::OK);
    std::fclose(file);
}

TEST(FileHandleRead, GetUnusedNeedsBothResultPointers) {
    const Bytes stream = compressed(makeSample(10));
    for (int nullArgument : {0, 1}) {
        FILE* file = fileWith(stream);
        QvStatus status = kUnset;
        QvFile* handle = qvReadOpen(&status, file, 0, 0, nullptr, 0);
        // The stream is read to its end first, so that an unfinished stream, itself a
        // SEQUENCE_ERROR, cannot be the reason for the refusal below.
        ASSERT_EQ(readThroughHandle(handle, 100).last, QvStatus::STREAM_END);
        void* unused = nullptr;
        int32_t count = 0;
        qvReadGetUnused(&status, handle, nullArgument == 0 ? nullptr : &unused,
                        nullArgument == 1 ? nullptr : &count);
        EXPECT_EQ(status, QvStatus::PARAM_ERROR);
        EXPECT_EQ(handle->lastStatus, QvStatus::PARAM_ERROR);
        qvReadClose(&status, handle);
        std::fclose(file);
    }
}

// Streams back to back, the way the tool reads them: each new handle starts
// with the previous handle's leftover bytes, and the file position is after
// them. Streams longer than the buffer make the hand-over land anywhere in it.
TEST(FileHandleRead, ConsecutiveStreamsThroughLeftoverBytes) {
    // The empty part still has a stream of its own. It must be read and ended like the others,
    // though it adds nothing to the joined data.
    const Bytes parts[] = {makeSample(90'000, 1), makeNoise(20'000), {}, makeSample(1, 4),
                           makeSample(123'456, 5)};
    Bytes streams;
    Bytes expected;
    for (const Bytes& part : parts) {
        streams = concat(streams, compressed(part, 1));
        expected = concat(expected, part);
    }
    const Bytes garbage = {'t', 'r', 'a', 'i', 'l'};
    FILE* file = fileWith(concat(streams, garbage));
    Bytes joined;
    Bytes leftover;
    for (size_t stream = 0; stream < std::size(parts); ++stream) {
        QvStatus status = kUnset;
        // The file is not rewound between streams: its position lies after the leftover bytes, and
        // the two together are the remaining input. In the first round the leftover is empty, and
        // its pointer may be null because the count is 0.
        QvFile* handle = qvReadOpen(&status, file, 0, stream % 2 == 0 ? 0 : 1, leftover.data(),
                                    static_cast<int32_t>(leftover.size()));
        ASSERT_NE(handle, nullptr);
        const ReadOutcome outcome = readThroughHandle(handle, 5000);
        ASSERT_EQ(outcome.last, QvStatus::STREAM_END) << "stream " << stream;
        joined = concat(joined, outcome.data);
        void* unused = nullptr;
        int32_t count = 0;
        qvReadGetUnused(&status, handle, &unused, &count);
        ASSERT_EQ(status, QvStatus::OK);
        // The bytes must be copied before the close, because they lie in the buffer of the handle
        // that is about to be released. The next round passes the copy to its open.
        leftover.assign(static_cast<uint8_t*>(unused), static_cast<uint8_t*>(unused) + count);
        qvReadClose(&status, handle);
    }
    EXPECT_TRUE(joined == expected);
    // What follows the last stream is the garbage, partly in the leftover
    // bytes and partly still in the file.
    Bytes rest = leftover;
    // An int, because EOF must stay distinct from every byte value, 0xFF included.
    int c;
    while ((c = std::fgetc(file)) != EOF) rest.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(rest, garbage);
    std::fclose(file);
}

TEST(FileHandleRead, AStreamCanComeEntirelyFromTheLeftoverBytes) {
    const Bytes data = makeSample(4000);
    const Bytes stream = compressed(data);
    ASSERT_LE(stream.size(), size_t{QV_FILE_BUFFER_SIZE});
    // The file holds nothing, so a handle that needed even one byte beyond the leftover would end
    // in UNEXPECTED_EOF instead of STREAM_END.
    FILE* empty = std::tmpfile();
    QvStatus status = kUnset;
    QvFile* handle =
        qvReadOpen(&status, empty, 0, 0, stream.data(), static_cast<int32_t>(stream.size()));
    const ReadOutcome outcome = readThroughHandle(handle, 1 << 20);
    EXPECT_EQ(outcome.last, QvStatus::STREAM_END);
    EXPECT_TRUE(outcome.data == data);
    qvReadClose(&status, handle);
    std::fclose(empty);
}

TEST(FileHandleRead, ACutFileIsAnUnexpectedEndWithNoBytesReported) {
    const Bytes data = makeSample(200'000);
    const Bytes stream = compressed(data, 1);
    // The cuts fall before the first byte, inside the four leading bytes, right after them, early
    // in the data, in the middle, and 5 bytes and 1 byte short of the end. A file with no bytes at
    // all counts as cut too, not as an empty stream.
    for (size_t keep : {size_t{0}, size_t{2}, size_t{4}, size_t{50}, stream.size() / 2,
                        stream.size() - 5, stream.size() - 1}) {
        FILE* file = fileWith(Bytes(stream.begin(), stream.begin() + static_cast<long>(keep)));
        QvStatus status = kUnset;
        QvFile* handle = qvReadOpen(&status, file, 0, 0, nullptr, 0);
        // One byte more than the data, so the request can never be filled and the read has to go
        // on looking for the end. With an exact size, a cut in the last byte could pass unnoticed
        // behind an OK.
        Bytes out(data.size() + 1);
        const int32_t got = qvRead(&status, handle, out.data(), static_cast<int32_t>(out.size()));
        EXPECT_EQ(status, QvStatus::UNEXPECTED_EOF) << "kept " << keep;
        // Decoded bytes may already have been placed in `out` when the end is missed. The count of
        // 0 tells the caller to disregard them.
        EXPECT_EQ(got, 0);
        EXPECT_EQ(handle->lastStatus, QvStatus::UNEXPECTED_EOF);
        qvReadClose(&status, handle);
        std::fclose(file);
    }
}

TEST(FileHandleRead, CorruptDataIsReportedAndKeepsTheHandle) {
    const Bytes good = compressed(makeSample(5000));
    Bytes badCrc = good;
    badCrc[12] ^= 0x01;  // inside the first block's stored CRC
    Bytes badLevel = good;
    // The fourth byte holds the level as a digit, and '0' lies outside 1 to 9, so it is reported
    // as a bad start of the stream and not as damaged data.
    badLevel[3] = '0';
    struct Case {
        Bytes contents;
        QvStatus expected;
    } cases[] = {
        {Bytes{'n', 'o', 't', ' ', 'q', 'v', 'e', 'k'}, QvStatus::DATA_ERROR_MAGIC},
        {badLevel, QvStatus::DATA_ERROR_MAGIC},
        {badCrc, QvStatus::DATA_ERROR},
    };
    for (const Case& c : cases) {
        FILE* file = fileWith(c.contents);
        QvStatus status = kUnset;
        QvFile* handle = qvReadOpen(&status, file, 0, 0, nullptr, 0);
        // The request of 65'536 bytes exceeds the 5000 in the stream, so the first call meets the
        // error and no data is returned. With small requests, earlier calls could have delivered
        // bytes before the damage was noticed.
        const ReadOutcome outcome = readThroughHandle(handle, 1 << 16);
        EXPECT_EQ(outcome.last, c.expected);
        EXPECT_TRUE(outcome.data.empty()) << "a failing read reports no bytes";
        qvReadClose(&status, handle);
        EXPECT_EQ(status, QvStatus::OK);
        std::fclose(file);
    }
}

TEST(FileHandleRead, AFailingFileIsAnIoError) {
    FILE* file = readOnlyFileWith(compressed(makeSample(100)));
    ASSERT_NE(file, nullptr);
    QvStatus status = kUnset;
    QvFile* handle = qvReadOpen(&status, file, 0, 0, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    // The error is raised after the open, because the open itself refuses a file in error. This
    // way it is the read that has to notice it.
    ASSERT_EQ(std::fputc('x', file), EOF);  // a read stream refuses writes
    uint8_t out[200];
    EXPECT_EQ(qvRead(&status, handle, out, sizeof out), 0);
    EXPECT_EQ(status, QvStatus::IO_ERROR);
    EXPECT_EQ(handle->lastStatus, QvStatus::IO_ERROR);
    // Unlike the write close, the read close succeeds on a failing file, so discardHandle is not
    // needed here.
    qvReadClose(&status, handle);
    EXPECT_EQ(status, QvStatus::OK);
    std::fclose(file);
}

TEST(FileHandleRead, FileAtEndPutsTheProbedCharacterBack) {
    FILE* file = fileWith({'a', 'b'});
    // The end of a file shows only when a character is read, so the probe takes one and has to
    // return it. The fgetc calls after each probe prove that nothing was lost.
    EXPECT_FALSE(qvek2::fileAtEnd(file));
    EXPECT_EQ(std::fgetc(file), 'a');
    EXPECT_FALSE(qvek2::fileAtEnd(file));
    EXPECT_EQ(std::fgetc(file), 'b');
    EXPECT_TRUE(qvek2::fileAtEnd(file));
    std::fclose(file);
}

}  // namespace

// ---------------------------------------------------------------------------
// 64-bit totals

// The 32-bit and 64-bit close calls agree wherever the 32-bit totals have
// not wrapped, on both sides and with leftover bytes and trailing bytes.
TEST(FileHandleTotals, SixtyFourBitClosesAgreeWithTheRecordBelowTheWrap) {
    const Bytes data = makeSample(250'001, 5);
    for (const bool wide : {false, true}) {
        FILE* file = std::tmpfile();
        QvStatus status = kUnset;
        QvFile* handle = qvWriteOpen(&status, file, 1, 0, 0);
        ASSERT_NE(handle, nullptr);
        // 250'001 bytes go in as three pieces of 70'000 and one of 40'001, so the totals have to
        // add up over several calls.
        for (size_t at = 0; at < data.size(); at += 70'000) {
            qvWrite(&status, handle, data.data() + at,
                    static_cast<int32_t>(std::min<size_t>(70'000, data.size() - at)));
        }
        // Both kinds of close end in the same 64-bit variables, so one set of checks serves both
        // rounds. Starting from 1 shows that the totals are really stored.
        uint64_t in = 1, out = 1;
        if (wide) {
            qvWriteClose64(&status, handle, 0, &in, &out);
        } else {
            uint32_t in32 = 1, out32 = 1;
            qvWriteClose(&status, handle, 0, &in32, &out32);
            in = in32;
            out = out32;
        }
        EXPECT_EQ(status, QvStatus::OK);
        EXPECT_EQ(in, data.size());
        EXPECT_EQ(out, contentsOf(file).size());
        std::fclose(file);
    }

    // Read side: the stream starts in the leftover bytes, and bytes after it
    // are not counted.
    const Bytes stream = compressed(data, 1);
    // The first 100 bytes of the stream are passed as leftover and the file continues from byte
    // 100. The input total must count both parts but not the 'x' and 'y' behind the stream.
    FILE* file = fileWith(concat(Bytes(stream.begin() + 100, stream.end()), Bytes{'x', 'y'}));
    QvStatus status = kUnset;
    QvFile* handle = qvReadOpen(&status, file, 0, 0, stream.data(), 100);
    ASSERT_NE(handle, nullptr);
    const ReadOutcome outcome = readThroughHandle(handle, 4096);
    EXPECT_EQ(outcome.last, QvStatus::STREAM_END);
    uint64_t in = 1, out = 1;
    qvReadClose64(&status, handle, &in, &out);
    EXPECT_EQ(status, QvStatus::OK);
    EXPECT_EQ(in, stream.size());
    EXPECT_EQ(out, data.size());
    std::fclose(file);
}

// The record's totals are set just short of their wrap once data moves, so
// that the streams below cross it: the 32-bit totals then wrap, the 64-bit
// ones must not. (Really moving 4 GiB takes a minute; scripts/check-large-
// totals.sh does that through the tool.)
TEST(FileHandleTotals, SixtyFourBitTotalsAreExactAcrossTheRecordsWrap) {
    const Bytes data = makeNoise(300'000, 9);
    // This is 256 below 2^32, the value at which an unsigned 32-bit total starts again from 0.
    constexpr uint32_t nearWrap = 0xFFFF'FF00u;

    FILE* file = std::tmpfile();
    QvStatus status = kUnset;
    QvFile* writer = qvWriteOpen(&status, file, 1, 0, 0);
    ASSERT_NE(writer, nullptr);
    qvWrite(&status, writer, data.data(), 150'000);
    ASSERT_EQ(status, QvStatus::OK);
    const uint32_t inSoFar = writer->stream.inputConsumed;
    const uint32_t outSoFar = writer->stream.outputProduced;
    writer->stream.inputConsumed = nearWrap + inSoFar;
    writer->stream.outputProduced = nearWrap + outSoFar;
    qvWrite(&status, writer, data.data() + 150'000, 150'000);
    ASSERT_EQ(status, QvStatus::OK);
    // Read before the close, which releases the handle and its record.
    const uint32_t wrappedIn = writer->stream.inputConsumed;
    uint64_t in = 0, out = 0;
    qvWriteClose64(&status, writer, 0, &in, &out);
    ASSERT_EQ(status, QvStatus::OK);
    const Bytes written = contentsOf(file);
    std::fclose(file);
    EXPECT_LT(wrappedIn, nearWrap) << "the record's total should have wrapped";
    // The amount added to the record by hand is not data that passed through the handle, so the
    // expected total stays at 300'000. The 64-bit total therefore cannot be a plain copy of the
    // record's field.
    EXPECT_EQ(in, data.size());
    EXPECT_EQ(out, written.size());

    file = fileWith(written);
    QvFile* reader = qvReadOpen(&status, file, 0, 0, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    Bytes restored(100'000);
    ASSERT_EQ(qvRead(&status, reader, restored.data(), 100'000), 100'000);
    // The totals are changed in the middle of the stream, with 200'000 bytes still to come, so
    // that the later reads have to keep count on top of the changed values.
    reader->stream.inputConsumed += nearWrap;
    reader->stream.outputProduced += nearWrap;
    const ReadOutcome rest = readThroughHandle(reader, 4096);
    EXPECT_EQ(rest.last, QvStatus::STREAM_END);
    // This check has to come before the close, after which the reader no longer exists.
    EXPECT_LT(reader->stream.outputProduced, nearWrap) << "the record's total should have wrapped";
    qvReadClose64(&status, reader, &in, &out);
    EXPECT_EQ(status, QvStatus::OK);
    EXPECT_EQ(in, written.size());
    EXPECT_EQ(out, data.size());
    EXPECT_TRUE(concat(restored, rest.data) == data);
    std::fclose(file);
}

// The 64-bit close calls keep the 32-bit ones' contracts: a null handle is
// OK and leaves the totals alone, the wrong kind of handle stays open.
TEST(FileHandleTotals, SixtyFourBitClosesRefuseAsTheOthersDo) {
    QvStatus status = kUnset;
    // The value 7 is no result that these calls could produce here, so finding it later proves
    // that the totals were left alone.
    uint64_t in = 7, out = 7;
    qvWriteClose64(&status, nullptr, 0, &in, &out);
    EXPECT_EQ(status, QvStatus::OK);
    status = kUnset;
    qvReadClose64(&status, nullptr, &in, &out);
    EXPECT_EQ(status, QvStatus::OK);
    EXPECT_EQ(in, 7u);
    EXPECT_EQ(out, 7u);

    FILE* file = std::tmpfile();
    QvFile* reader = qvReadOpen(&status, file, 0, 0, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    // A refused close must leave the totals alone as well. The check for 7 further down covers
    // this call and the refused read close, since both are given the same variables.
    qvWriteClose64(&status, reader, 0, &in, &out);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
    qvReadClose64(&status, reader, nullptr, nullptr);
    EXPECT_EQ(status, QvStatus::OK);

    QvFile* writer = qvWriteOpen(&status, file, 9, 0, 0);
    ASSERT_NE(writer, nullptr);
    qvReadClose64(&status, writer, &in, &out);
    EXPECT_EQ(status, QvStatus::SEQUENCE_ERROR);
    EXPECT_EQ(in, 7u);
    // The handle survived the refusal and still has to be released. Abandoning does that without
    // writing a stream.
    qvWriteClose64(&status, writer, 1, nullptr, nullptr);
    EXPECT_EQ(status, QvStatus::OK);
    std::fclose(file);
}
