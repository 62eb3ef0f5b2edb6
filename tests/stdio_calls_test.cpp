// The stdio-like calls: mode texts, files by name and by descriptor, the
// standard streams for an empty name, end-of-stream behaviour, and qvError.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/decompress_record.h"
#include "api/file_handle.h"
#include "file_test_helpers.h"

namespace {

// Checks the stdio-like calls against real files in a fresh temporary directory, which is made
// before each test and removed with its contents after it. Compressed files are made either by
// writing through a handle or with the helper compressor, then read back and compared byte for
// byte, so the reader, the writer and the helpers check one another. Handles must be closed before
// their file is read, because the end of the stream is only written at the close. Some tests also
// look into the handle's own fields where the calls alone would not show the state. The status
// names and version macros are checked last, without the directory.
class StdioCalls : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvek2_stdio_calls_XXXXXX";
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array and
        // not a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    std::string path(const char* name) const { return directory + "/" + name; }

    // Writes `data` to `name` through qvOpen with `mode`; returns the file.
    Bytes writeWithMode(const char* name, const char* mode, const Bytes& data) {
        QvFile* handle = qvOpen(path(name).c_str(), mode);
        EXPECT_NE(handle, nullptr) << mode;
        if (handle == nullptr) return {};
        EXPECT_TRUE(handle->writing) << mode;
        EXPECT_EQ(qvWriteBytes(handle, data.data(), static_cast<int32_t>(data.size())),
                  static_cast<int32_t>(data.size()));
        // The close comes before the file is read back: a short input may still sit wholly in the
        // compressor until then.
        qvClose(handle);
        return contentsOf(path(name));
    }

    // Reads every byte qvReadBytes delivers in pieces of `piece`.
    static Bytes readAll(QvFile* handle, int32_t piece, int32_t* last) {
        Bytes data;
        Bytes buffer(static_cast<size_t>(piece));
        int32_t got;
        // Zero and negative results both end the loop, so the final result goes out through `last`
        // for the caller to tell a clean end from a failure.
        while ((got = qvReadBytes(handle, buffer.data(), piece)) > 0)
            data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        *last = got;
        return data;
    }

    std::string directory;
};

TEST_F(StdioCalls, ModeTextsChooseDirectionAndLevel) {
    const Bytes data = makeSample(5000);
    const Bytes stream = compressed(data, 9);
    // The texts are read letter by letter and later ones win: "rw" writes and "wr" reads, and
    // "w37" ends at level 7. Level 0 is raised to 1, a missing digit means 9, and unknown letters
    // such as 'x' and '+' are passed over. A digit does not matter for reading, nor 's' for
    // writing, and 's' counts even before the 'r'.
    struct Case {
        const char* mode;
        bool writing;
        int level;  // for writing
        int small;  // for reading
    } cases[] = {
        {"w9", true, 9, 0}, {"w0", true, 1, 0}, {"w", true, 9, 0},   {"ws", true, 9, 0},
        {"w3", true, 3, 0}, {"w37", true, 7, 0}, {"rw", true, 9, 0}, {"wbx+4", true, 4, 0},
        {"", false, 0, 0},  {"wr", false, 0, 0}, {"rb", false, 0, 0}, {"r5s", false, 0, 1},
        {"sr", false, 0, 1},
    };
    for (const Case& c : cases) {
        if (c.writing) {
            const Bytes written = writeWithMode("out.qv2", c.mode, data);
            // The level is judged by the output alone: the file must equal what the helper makes
            // at the expected level.
            EXPECT_EQ(written, compressed(data, c.level)) << c.mode;
            continue;
        }
        ASSERT_TRUE(writeFile(path("in.qv2"), stream));
        QvFile* handle = qvOpen(path("in.qv2").c_str(), c.mode);
        ASSERT_NE(handle, nullptr) << c.mode;
        EXPECT_FALSE(handle->writing) << c.mode;
        // Small mode gives the same bytes as the ordinary one, so only the decoder's own record
        // shows whether the 's' was taken.
        const auto* record = static_cast<const qvek2::DecompressRecord*>(handle->stream.privateState);
        EXPECT_EQ(record->decoder.small, c.small == 1) << c.mode;
        // Starts at -2, which is neither the end (0) nor a failure (-1), so the check below needs
        // a value that readAll stored. For 5000 bytes in pieces of 1000 that takes at least six
        // calls, the last giving 0.
        int32_t last = -2;
        EXPECT_TRUE(readAll(handle, 1000, &last) == data) << c.mode;
        EXPECT_EQ(last, 0);
        qvClose(handle);
        EXPECT_EQ(contentsOf(path("in.qv2")), stream) << "reading leaves the file alone";
    }
}

TEST_F(StdioCalls, SmallModeDecompressesTheSame) {
    const Bytes data = makeSample(230'000, 9);
    ASSERT_TRUE(writeFile(path("multi.qv2"), compressed(data, 1)));
    for (const char* mode : {"r", "rs"}) {
        QvFile* handle = qvOpen(path("multi.qv2").c_str(), mode);
        ASSERT_NE(handle, nullptr);
        int32_t last = -2;
        EXPECT_TRUE(readAll(handle, 4096, &last) == data) << mode;
        qvClose(handle);
    }
}

TEST_F(StdioCalls, OpenFailuresGiveNull) {
    ASSERT_TRUE(writeFile(path("plain"), {'a'}));
    // The file exists here, so only the null mode can be the reason for the failure.
    EXPECT_EQ(qvOpen(path("plain").c_str(), nullptr), nullptr);
    EXPECT_EQ(qvOpen(path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(qvOpen(path("no/such/dir").c_str(), "w"), nullptr);
    EXPECT_EQ(qvDOpen(-1, "r"), nullptr);
    EXPECT_EQ(qvDOpen(12345, "w"), nullptr);
    EXPECT_EQ(qvDOpen(0, nullptr), nullptr);
    // A failed open for writing must not create the directories missing from its path.
    EXPECT_FALSE(std::filesystem::exists(path("no")));
}

TEST_F(StdioCalls, EndOfStreamReadsAsZeroForever) {
    const Bytes first = makeSample(3000, 1);
    // Two streams back to back. The buffer below has room for all 3002 bytes, so a result of 3000
    // shows that reading stops at the end of the first stream and does not go on into the second.
    ASSERT_TRUE(writeFile(path("two.qv2"), concat(compressed(first), compressed({'x', 'y'}))));
    QvFile* handle = qvOpen(path("two.qv2").c_str(), "r");
    ASSERT_NE(handle, nullptr);
    Bytes out(10'000);
    EXPECT_EQ(qvReadBytes(handle, out.data(), static_cast<int32_t>(out.size())),
              static_cast<int32_t>(first.size()));
    out.resize(first.size());
    EXPECT_TRUE(out == first);
    uint8_t byte;
    for (int call = 0; call < 3; ++call) EXPECT_EQ(qvReadBytes(handle, &byte, 1), 0);
    // Starts at a value that is no status, so the zero below must have been stored by qvError.
    int32_t code = 99;
    EXPECT_STREQ(qvError(handle, &code), "OK");
    EXPECT_EQ(code, 0) << "STREAM_END reads as OK";
    qvClose(handle);
}

TEST_F(StdioCalls, FailuresAreMinusOneWithTheStatusInQvError) {
    const Bytes stream = compressed(makeSample(20'000));
    // The trailer is 80 bits, so dropping 10 bytes leaves the block whole and takes nearly all of
    // the trailer.
    ASSERT_TRUE(writeFile(path("cut.qv2"), Bytes(stream.begin(), stream.end() - 10)));
    ASSERT_TRUE(writeFile(path("plain"), Bytes(100, 'p')));
    struct Case {
        const char* name;
        int32_t code;
        const char* text;
    } cases[] = {
        {"cut.qv2", -7, "UNEXPECTED_EOF"},
        {"plain", -5, "DATA_ERROR_MAGIC"},
    };
    for (const Case& c : cases) {
        QvFile* handle = qvOpen(path(c.name).c_str(), "r");
        ASSERT_NE(handle, nullptr);
        Bytes out(100'000);
        // The buffer is larger than the 20000 bytes of content, so one call has to run on into the
        // damage. It then returns -1 and not the count of bytes decoded before it.
        EXPECT_EQ(qvReadBytes(handle, out.data(), static_cast<int32_t>(out.size())), -1);
        int32_t code = 0;
        EXPECT_STREQ(qvError(handle, &code), c.text);
        EXPECT_EQ(code, c.code);
        qvClose(handle);
    }

    // Calls of the wrong direction.
    QvFile* reader = qvOpen(path("plain").c_str(), "r");
    uint8_t byte = 0;
    EXPECT_EQ(qvWriteBytes(reader, &byte, 1), -1);
    int32_t code = 0;
    EXPECT_STREQ(qvError(reader, &code), "SEQUENCE_ERROR");
    EXPECT_EQ(code, -1);
    qvClose(reader);
    QvFile* writer = qvOpen(path("new.qv2").c_str(), "w");
    EXPECT_EQ(qvReadBytes(writer, &byte, 1), -1);
    // The newer failure replaces the status left by the read above, so qvError tells of the latest
    // call.
    EXPECT_EQ(qvWriteBytes(writer, nullptr, 1), -1);
    EXPECT_STREQ(qvError(writer, &code), "PARAM_ERROR");
    EXPECT_EQ(qvWriteBytes(writer, &byte, 0), 0);
    qvClose(writer);
    // Without a handle there is nowhere to keep a status, so -1 is all the caller gets.
    EXPECT_EQ(qvReadBytes(nullptr, &byte, 1), -1);
    EXPECT_EQ(qvWriteBytes(nullptr, &byte, 1), -1);
}

TEST_F(StdioCalls, AFullDeviceIsAnIoErrorAndTheCloseStillLetsGo) {
    // This Linux device opens normally but refuses written data for lack of space.
    QvFile* handle = qvOpen("/dev/full", "w1");
    if (handle == nullptr) GTEST_SKIP() << "no /dev/full";
    const Bytes data = makeNoise(50'000);
    int32_t result = 0;
    // One write may succeed because its bytes still wait in the compressor or the stdio buffer. Up
    // to 40 pieces of noise, 2000000 bytes that hardly shrink, force output to the device, and the
    // loop stops at the first failure.
    for (int piece = 0; piece < 40 && result >= 0; ++piece)
        result = qvWriteBytes(handle, data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(result, -1);
    int32_t code = 0;
    EXPECT_STREQ(qvError(handle, &code), "IO_ERROR");
    EXPECT_EQ(code, -6);
    qvClose(handle);  // the leak checker of the sanitizer build watches this one
}

TEST_F(StdioCalls, FlushDoesNothingAndReturnsZero) {
    QvFile* writer = qvOpen(path("f.qv2").c_str(), "w");
    ASSERT_NE(writer, nullptr);
    const Bytes data = makeSample(1000);
    ASSERT_EQ(qvWriteBytes(writer, data.data(), 1000), 1000);
    EXPECT_EQ(qvFlush(writer), 0);
    EXPECT_EQ(qvFlush(nullptr), 0);
    EXPECT_TRUE(contentsOf(path("f.qv2")).empty()) << "nothing is forced out before the close";
    qvClose(writer);
    // The flush leaves no trace in the stream either: it equals one made in a single go.
    EXPECT_EQ(contentsOf(path("f.qv2")), compressed(data));
    QvFile* reader = qvOpen(path("f.qv2").c_str(), "r");
    EXPECT_EQ(qvFlush(reader), 0);
    qvClose(reader);
}

TEST_F(StdioCalls, ErrorWithoutAHandleOrACodePointer) {
    int32_t code = 99;
    EXPECT_STREQ(qvError(nullptr, &code), "OK");
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(qvError(nullptr, nullptr), "OK");
    QvFile* writer = qvOpen(path("e.qv2").c_str(), "w");
    ASSERT_NE(writer, nullptr);
    // The status is set by hand, since qvError only reads it and these values are hard to bring
    // about through the calls.
    writer->lastStatus = QvStatus::OUTBUFF_FULL;
    EXPECT_STREQ(qvError(writer, nullptr), "OUTBUFF_FULL");
    writer->lastStatus = QvStatus::FINISH_OK;
    EXPECT_STREQ(qvError(writer, &code), "OK");
    EXPECT_EQ(code, 0) << "positive statuses read as OK";
    // Put back so that the close meets the handle in an ordinary state.
    writer->lastStatus = QvStatus::OK;
    qvClose(writer);
}

TEST_F(StdioCalls, DescriptorsAreWrappedAndClosedWithTheHandle) {
    const Bytes data = makeSample(7777);
    const int out = open(path("d.qv2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    QvFile* writer = qvDOpen(out, "w2");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(qvWriteBytes(writer, data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    qvClose(writer);
    // Cleared first, so that EBADF below can only come from the fcntl call, which fails that way
    // on a closed descriptor. The check comes before another open could reuse the number.
    errno = 0;
    EXPECT_EQ(fcntl(out, F_GETFD), -1) << "the descriptor went with the handle";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(contentsOf(path("d.qv2")), compressed(data, 2));

    const int in = open(path("d.qv2").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    QvFile* reader = qvDOpen(in, "r");
    ASSERT_NE(reader, nullptr);
    int32_t last = -2;
    EXPECT_TRUE(readAll(reader, 100, &last) == data);
    EXPECT_EQ(last, 0);
    qvClose(reader);
    EXPECT_EQ(fcntl(in, F_GETFD), -1);
}

// A null or empty name means the standard streams, which qvClose must leave
// open. Run in a child process whose standard streams are files of ours.
TEST_F(StdioCalls, AnEmptyNameUsesTheStandardStreamsAndLeavesThemOpen) {
    const Bytes data = makeSample(6000);
    ASSERT_TRUE(writeFile(path("stdin.qv2"), compressed(data)));
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        // Empties the stdio buffers before the fork; otherwise the child would inherit pending
        // output and could write it a second time, into its own standard output.
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reports by exit code, a different one for each step from 10 to 16, because a
        // failed expectation in it would not reach the parent. It leaves with _exit, so the test
        // program's exit handlers do not run twice.
        if (child == 0) {
            const int in = open(path("stdin.qv2").c_str(), O_RDONLY);
            const int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(10);
            QvFile* reader = qvOpen(name, "r");
            if (reader == nullptr || reader->file != stdin) _exit(11);
            // One byte more than the data, so that the read has room to pass the end: a result of
            // exactly 6000 shows the stream ended there.
            Bytes back(data.size() + 1);
            if (qvReadBytes(reader, back.data(), static_cast<int32_t>(back.size())) !=
                static_cast<int32_t>(data.size()))
                _exit(12);
            qvClose(reader);
            if (fcntl(0, F_GETFD) < 0 || std::ferror(stdin)) _exit(13);

            QvFile* writer = qvOpen(name, "w1");
            if (writer == nullptr || writer->file != stdout) _exit(14);
            // Drops the spare byte. What was read is now compressed again, so the parent's
            // comparison of the output also proves the content read.
            back.resize(data.size());
            if (qvWriteBytes(writer, back.data(), static_cast<int32_t>(back.size())) < 0)
                _exit(15);
            qvClose(writer);
            // Standard output is still usable after the close.
            if (std::fputs("after", stdout) < 0 || std::fflush(stdout) != 0) _exit(16);
            _exit(0);
        }
        int waitStatus = 0;
        ASSERT_EQ(waitpid(child, &waitStatus, 0), child);
        ASSERT_TRUE(WIFEXITED(waitStatus));
        EXPECT_EQ(WEXITSTATUS(waitStatus), 0) << (name == nullptr ? "null name" : "empty name");
        // The text must follow the stream directly, which shows that the close had already handed
        // over the whole stream.
        const Bytes expected = concat(compressed(data, 1), {'a', 'f', 't', 'e', 'r'});
        EXPECT_EQ(contentsOf(path("stdout")), expected);
    }
}

}  // namespace

// qvStatusName spells every code as the enumeration does, and qvError's
// names are the same texts; the version macros agree with the library.
TEST(StatusNames, EveryCodeAndTheVersion) {
    // The last three values belong to no status and must give the placeholder text. INT32_MIN is
    // among them because negating it overflows, which would break a lookup that turns the code
    // into an index that way.
    const struct {
        QvStatus status;
        const char* name;
    } cases[] = {
        {QvStatus::OK, "OK"},
        {QvStatus::RUN_OK, "RUN_OK"},
        {QvStatus::FLUSH_OK, "FLUSH_OK"},
        {QvStatus::FINISH_OK, "FINISH_OK"},
        {QvStatus::STREAM_END, "STREAM_END"},
        {QvStatus::SEQUENCE_ERROR, "SEQUENCE_ERROR"},
        {QvStatus::PARAM_ERROR, "PARAM_ERROR"},
        {QvStatus::MEM_ERROR, "MEM_ERROR"},
        {QvStatus::DATA_ERROR, "DATA_ERROR"},
        {QvStatus::DATA_ERROR_MAGIC, "DATA_ERROR_MAGIC"},
        {QvStatus::IO_ERROR, "IO_ERROR"},
        {QvStatus::UNEXPECTED_EOF, "UNEXPECTED_EOF"},
        {QvStatus::OUTBUFF_FULL, "OUTBUFF_FULL"},
        {static_cast<QvStatus>(5), "???"},
        {static_cast<QvStatus>(-9), "???"},
        {static_cast<QvStatus>(INT32_MIN), "???"},
    };
    for (const auto& c : cases) EXPECT_STREQ(qvStatusName(c.status), c.name) << static_cast<int>(c.status);

    EXPECT_STREQ(qvLibVersion(), QVEK2_VERSION_TEXT);
    const std::string numbers = std::to_string(QVEK2_VERSION_MAJOR) + "." +
                                std::to_string(QVEK2_VERSION_MINOR) + "." +
                                std::to_string(QVEK2_VERSION_PATCH);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // the text may carry a suffix after the three numbers.
    EXPECT_EQ(std::string(QVEK2_VERSION_TEXT).rfind(numbers, 0), 0u);
    // Two decimal digits each for minor and patch: 1.2.3 would give 10203.
    EXPECT_EQ(QVEK2_VERSION_NUMBER,
              QVEK2_VERSION_MAJOR * 10000 + QVEK2_VERSION_MINOR * 100 + QVEK2_VERSION_PATCH);
}
