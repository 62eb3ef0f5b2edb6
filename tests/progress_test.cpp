// The progress indicator, seen the way a user sees it: standard error on a
// pseudo-terminal, the tool made to take longer than a second by a test that
// holds back its standard input or leaves its standard output unread for a
// while. A small terminal model replays what the tool wrote, so the tests
// check both that the indicator was drawn and that the final screen holds
// exactly the text of a run without it. The same runs with standard error
// in a file must produce exactly that text, byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cli/tool_runner.h"
#include "qvek2.h"

namespace {

using namespace qvek2_cli;
using Clock = std::chrono::steady_clock;

// Long enough for the indicator's first draw, which waits about a second.
constexpr auto PAUSE = std::chrono::milliseconds(1500);

std::string randomBytes(std::size_t length) {
    std::string bytes(length, '\0');
    std::uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string qv(const std::string& data, int level) {
    std::string out(data.size() + data.size() / 50 + 1000, '\0');
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(qvBuffToBuffCompress(out.data(), &length, data.data(), static_cast<uint32_t>(data.size()),
                                   level, 0, 0),
              QvStatus::OK);
    out.resize(length);
    return out;
}

// What stands on an 80-column terminal after it has shown these bytes, one
// string per line with trailing blanks dropped (a blanked cell and an empty
// one look the same).
std::string finalScreen(const std::string& shown) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (const char c : shown) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == lines.size()) lines.emplace_back();
        } else if (c == '\b') {
            if (column > 0) --column;
        } else {
            std::string& line = lines[row];
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    std::string screen;
    for (std::size_t i = 0; i < lines.size(); i++) {
        std::string line = lines[i];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        screen += line;
        if (i + 1 < lines.size()) screen += '\n';
    }
    return screen;
}

// A text as a terminal shows it, which turns each newline into a return and
// a newline.
std::string onTerminal(const std::string& text) {
    std::string shown;
    for (const char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return shown;
}

// The same as text, trailing blanks of each line dropped.
std::string withoutTrailingBlanks(const std::string& text) { return finalScreen(onTerminal(text)); }

// The texts the indicator drew: what stands between one return to the line
// start with the verbose line's beginning and the next. What follows the last
// one is the tool's own output.
std::vector<std::string> drawnTexts(const std::string& shown, const std::string& linePrefix) {
    std::vector<std::string> texts;
    const std::string marker = "\r" + linePrefix;
    std::size_t at = shown.find(marker);
    while (at != std::string::npos) {
        const std::size_t from = at + marker.size();
        at = shown.find(marker, from);
        if (at == std::string::npos) break;
        std::string text = shown.substr(from, at - from);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        if (!text.empty()) texts.push_back(text);
    }
    return texts;
}

enum class Input { File, HeldPipe };

struct PacedRun {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;
    Input inputKind = Input::File;
    std::string input;
    bool holdOutput = false;  // leave standard output unread for PAUSE
};

struct Seen {
    int exitValue = -1;
    std::string err;  // the file's content, or everything the terminal received
    std::string out;
};

void setNonBlocking(int descriptor) { ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK); }

// Runs the tool with standard output a pipe and standard error either a
// pseudo-terminal (80 columns) or a file. During the first PAUSE (unless
// told not to pause), standard output is not read if so asked, and a piped
// standard input gets only its first half.
Seen runPaced(const PacedRun& run, bool errorOnTerminal, bool pause = true) {
    Sandbox box;
    for (const auto& [name, content] : run.files) writeFile(box.at(name), content);
    const fs::path inputPath = box.work().parent_path() / "stdin";
    const fs::path errorPath = box.work().parent_path() / "stderr";
    if (run.inputKind == Input::File) writeFile(inputPath, run.input);

    int terminal = -1;
    std::string slaveName;
    if (errorOnTerminal) {
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) std::abort();
        slaveName = ::ptsname(terminal);
        winsize size {};
        size.ws_row = 24;
        size.ws_col = 80;
        ::ioctl(terminal, TIOCSWINSZ, &size);
    }
    int inputPipe[2] = {-1, -1};
    int outputPipe[2];
    if (run.inputKind == Input::HeldPipe && ::pipe(inputPipe) != 0) std::abort();
    if (::pipe(outputPipe) != 0) std::abort();

    std::vector<std::string> arguments{"qvek2"};
    arguments.insert(arguments.end(), run.args.begin(), run.args.end());
    const std::string program = (toolDirectory() / "qvek2").string();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(box.work().c_str()) != 0) _exit(121);
        ::unsetenv("QVEK2");
        ::unsetenv("QVEK");
        const int in = run.inputKind == Input::File ? ::open(inputPath.c_str(), O_RDONLY) : inputPipe[0];
        int err = -1;
        if (errorOnTerminal) {
            ::setsid();
            err = ::open(slaveName.c_str(), O_RDWR);
        } else {
            err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (in < 0 || err < 0) _exit(122);
        ::dup2(in, 0);
        ::dup2(outputPipe[1], 1);
        ::dup2(err, 2);
        for (int descriptor = 3; descriptor < 64; descriptor++) ::close(descriptor);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        _exit(124);
    }
    ::close(outputPipe[1]);
    if (inputPipe[0] >= 0) ::close(inputPipe[0]);
    setNonBlocking(outputPipe[0]);
    if (inputPipe[1] >= 0) setNonBlocking(inputPipe[1]);
    if (terminal >= 0) setNonBlocking(terminal);

    Seen seen;
    const auto paused = Clock::now() + (pause ? PAUSE : std::chrono::milliseconds(0));
    // A safety net against a hanging tool, not a measurement.
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    std::size_t written = 0;
    int status = 0;
    bool exited = false;
    for (;;) {
        const bool pausing = Clock::now() < paused;
        char piece[65536];
        if (terminal >= 0) {
            ssize_t got;
            while ((got = ::read(terminal, piece, sizeof piece)) > 0) seen.err.append(piece, got);
        }
        if (!(pausing && run.holdOutput)) {
            ssize_t got;
            while ((got = ::read(outputPipe[0], piece, sizeof piece)) > 0) seen.out.append(piece, got);
            if (got == 0 && exited) break;
        }
        if (inputPipe[1] >= 0) {
            const std::size_t allowed = pausing ? run.input.size() / 2 : run.input.size();
            while (written < allowed) {
                const ssize_t put = ::write(inputPipe[1], run.input.data() + written, allowed - written);
                if (put <= 0) break;
                written += static_cast<std::size_t>(put);
            }
            if (written == run.input.size()) {
                ::close(inputPipe[1]);
                inputPipe[1] = -1;
            }
        }
        if (!exited && ::waitpid(child, &status, WNOHANG) == child) exited = true;
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            if (!exited) ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the tool did not finish";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (terminal >= 0) {
        ssize_t got;
        char piece[4096];
        while ((got = ::read(terminal, piece, sizeof piece)) > 0) seen.err.append(piece, got);
        ::close(terminal);
    } else {
        seen.err = readFile(errorPath);
    }
    if (inputPipe[1] >= 0) ::close(inputPipe[1]);
    ::close(outputPipe[0]);
    seen.exitValue = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return seen;
}

enum class Shows { Percentage, Bytes };

struct ProgressCase {
    std::string title;
    PacedRun run;
    int exitValue;
    std::string err;         // the exact standard error of the run (wildcards allowed)
    std::string linePrefix;  // the verbose line's beginning, as drawn before the indicator
    Shows shows;
};

bool isProgressText(const std::string& text, Shows shows) {
    if (shows == Shows::Percentage) {
        if (text.size() < 2 || text.back() != '%') return false;
        for (std::size_t i = 0; i + 1 < text.size(); i++)
            if (text[i] < '0' || text[i] > '9') return false;
        return std::stoi(text) <= 100;
    }
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) return false;
    const std::string unit = text.substr(space + 1);
    return unit == "kB" || unit == "MB" || unit == "GB" || unit == "TB";
}

// The cases, one run each way; each runs as a test of its own, so that the
// pauses of different cases overlap when the tests run in parallel.
std::vector<ProgressCase> progressCases() {
    const std::string data = randomBytes(3u << 20);
    const std::string packed = qv(data, 1);
    const std::string damaged = packed.substr(0, packed.size() * 3 / 4);
    const std::string endsUnexpectedly =
        "\nqvek2: Compressed file ends unexpectedly;\n\tperhaps it is corrupted?  *Possible* reason "
        "follows.\nqvek2: " + anyLine + "\n\tInput file = (stdin), output file = (stdout)\n"
        "\nIt is possible that the compressed file(s) have become corrupted.\n"
        "You can use the -tvv option to test integrity of such files.\n\n"
        "You can use the `qvek2recover' program to *attempt* to recover\n"
        "data from undamaged sections of corrupted files.\n\n";
    const auto held = [](std::vector<std::string> args, Input kind, std::string input, bool holdOutput,
                         std::vector<std::pair<std::string, std::string>> files = {}) {
        PacedRun run;
        run.args = std::move(args);
        run.inputKind = kind;
        run.input = std::move(input);
        run.holdOutput = holdOutput;
        run.files = std::move(files);
        return run;
    };
    return {
        // Two workers: the input must outlast the held output, and every
        // worker lets the tool read two blocks further ahead.
        {"compressing a file on standard input shows its share done",
         held({"-1v", "--threads=2"}, Input::File, data, true), 0, "  (stdin): " + anyLine + " out.\n", "  (stdin): ",
         Shows::Percentage},
        {"compressing a pipe shows the bytes read", held({"-1v"}, Input::HeldPipe, data, false), 0,
         "  (stdin): " + anyLine + " out.\n", "  (stdin): ", Shows::Bytes},
        {"decompressing named files to standard output, names padded",
         held({"-dcv", "a.qv2", "longer-name.qv2"}, Input::File, "", true,
              {{"a.qv2", packed}, {"longer-name.qv2", qv("x", 9)}}),
         0, "  a.qv2:           done\n  longer-name.qv2: done\n", "  a.qv2:           ",
         Shows::Percentage},
        {"testing a pipe shows the bytes restored", held({"-tv"}, Input::HeldPipe, packed, false), 0,
         "  (stdin): ok\n", "  (stdin): ", Shows::Bytes},
        {"a test that fails prints its reason where the indicator stood",
         held({"-tv"}, Input::HeldPipe, damaged, false), 2,
         "  (stdin): file ends unexpectedly\n\nYou can use the `qvek2recover' program to attempt to "
         "recover\ndata from undamaged sections of corrupted files.\n\n",
         "  (stdin): ", Shows::Bytes},
        {"a failed decompression's message takes the indicator away first",
         held({"-dv"}, Input::HeldPipe, damaged, false), 2, "  (stdin): " + endsUnexpectedly,
         "  (stdin): ", Shows::Bytes},
    };
}

constexpr int PROGRESS_CASE_COUNT = 6;

class ProgressOnATerminal : public ::testing::TestWithParam<int> {};

TEST_P(ProgressOnATerminal, DrawnAndGoneFromTheFinalText) {
    if (!terminalsAvailable()) GTEST_SKIP() << "no pseudo-terminals here";
    const std::vector<ProgressCase> cases = progressCases();
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(PROGRESS_CASE_COUNT));
    const ProgressCase& c = cases[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.title);
    const Seen plain = runPaced(c.run, false);
    EXPECT_EQ(plain.exitValue, c.exitValue);
    EXPECT_TRUE(matches(c.err.c_str(), plain.err.c_str()))
        << "expected:\n" << visible(c.err) << "\nactual:\n" << visible(plain.err);
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << "no indicator without a terminal";

    const Seen shown = runPaced(c.run, true);
    EXPECT_EQ(shown.exitValue, c.exitValue);
    EXPECT_EQ(shown.out, plain.out) << "standard output is the same either way";
    const std::vector<std::string> texts = drawnTexts(shown.err, c.linePrefix);
    EXPECT_FALSE(texts.empty()) << "no indicator drawn:\n" << visible(shown.err);
    for (const std::string& text : texts) EXPECT_TRUE(isProgressText(text, c.shows)) << text;
    EXPECT_EQ(finalScreen(shown.err), withoutTrailingBlanks(plain.err))
        << "what the terminal received:\n" << visible(shown.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressOnATerminal,
                         ::testing::Range(0, PROGRESS_CASE_COUNT));

TEST(Progress, NotShownWhereItCouldNotBeErasedCleanly) {
    if (!terminalsAvailable()) GTEST_SKIP() << "no pseudo-terminals here";
    const std::string data = randomBytes(3u << 20);
    const std::string longName(90, 'n');
    struct Quiet {
        std::string title;
        PacedRun run;
    };
    PacedRun tooWide;
    tooWide.args = {"-1cv", longName};
    tooWide.files = {{longName, data}};
    tooWide.holdOutput = true;
    PacedRun moreVerbose;
    moreVerbose.args = {"-1vv"};
    moreVerbose.input = data;
    moreVerbose.holdOutput = true;
    PacedRun controlInName;
    controlInName.args = {"-1cv", "tab\there"};
    controlInName.files = {{"tab\there", data}};
    controlInName.holdOutput = true;
    for (const Quiet& c : std::vector<Quiet>{{"a verbose line wider than the terminal", tooWide},
                                             {"the library's own lines at -vv", moreVerbose},
                                             {"a control character in the name", controlInName}}) {
        SCOPED_TRACE(c.title);
        const Seen plain = runPaced(c.run, false, false);
        const Seen shown = runPaced(c.run, true);
        EXPECT_EQ(shown.exitValue, 0);
        EXPECT_EQ(shown.err, onTerminal(plain.err));
    }
}

// An interrupt while the indicator stands: the catcher takes it away before
// its message, using only what a catcher may use.
TEST(Progress, ErasedByTheInterruptCatcher) {
    if (!terminalsAvailable()) GTEST_SKIP() << "no pseudo-terminals here";
    Sandbox box;
    ASSERT_EQ(::mkfifo(box.at("fifo").c_str(), 0600), 0);
    // Held open for writing, so the tool's open does not wait for a writer.
    const int feed = ::open(box.at("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(feed, 0);
    int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string slaveName = ::ptsname(terminal);
    const std::string program = (toolDirectory() / "qvek2").string();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(box.work().c_str()) != 0) _exit(121);
        ::unsetenv("QVEK2");
        ::unsetenv("QVEK");
        ::setsid();
        const int err = ::open(slaveName.c_str(), O_RDWR);
        const int null = ::open("/dev/null", O_RDWR);
        if (err < 0 || null < 0) _exit(122);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::close(feed);
        ::execl(program.c_str(), "qvek2", "-vf", "fifo", static_cast<char*>(nullptr));
        _exit(124);
    }
    setNonBlocking(terminal);
    std::string shown;
    const std::string chunk = randomBytes(16384);
    const auto collect = [&] {
        char piece[4096];
        ssize_t got;
        while ((got = ::read(terminal, piece, sizeof piece)) > 0) shown.append(piece, got);
    };
    ASSERT_EQ(::write(feed, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    std::this_thread::sleep_for(PAUSE);
    // Feed until the indicator appears; the bound is against a hang.
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (drawnTexts(shown, "  fifo:    ").empty() && Clock::now() < deadline) {
        (void)::write(feed, chunk.data(), chunk.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        collect();
    }
    EXPECT_FALSE(drawnTexts(shown, "  fifo:    ").empty()) << visible(shown);
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    collect();
    ::close(terminal);
    ::close(feed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(finalScreen(shown),
              withoutTrailingBlanks("  fifo:    \nqvek2: Control-C or similar caught, quitting.\n"
                                    "qvek2: Deleting output file fifo.qv2, if it exists.\n"))
        << visible(shown);
    EXPECT_FALSE(fs::exists(box.at("fifo.qv2")));
}

}  // namespace
