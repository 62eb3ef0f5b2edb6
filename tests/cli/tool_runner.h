// The end-to-end tests' runner: starts the built tool (or one of its links)
// in a fresh temporary directory with a chosen standard input, output,
// environment and terminal, and checks the outcome of a table of cases.
//
// In expected standard-error texts, ANY_LINE stands for any text without a
// newline (the system's error descriptions) and ANY_TEXT for any text at all
// (the library's own verbose lines, the licence wording).
#ifndef QVEK2_TESTS_CLI_TOOL_RUNNER_H
#define QVEK2_TESTS_CLI_TOOL_RUNNER_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvek2_cli {

namespace fs = std::filesystem;

inline constexpr char ANY_LINE = '\x01';
inline constexpr char ANY_TEXT = '\x02';
inline const std::string anyLine(1, ANY_LINE);
inline const std::string anyText(1, ANY_TEXT);

inline bool matches(const char* expected, const char* actual) {
    for (;; ++expected, ++actual) {
        if (*expected == ANY_LINE || *expected == ANY_TEXT) {
            const bool crossesLines = *expected == ANY_TEXT;
            for (const char* at = actual;; ++at) {
                if (matches(expected + 1, at)) return true;
                if (*at == '\0' || (*at == '\n' && !crossesLines)) return false;
            }
        }
        if (*expected != *actual) return false;
        if (*expected == '\0') return true;
    }
}

// Shows the control characters of a text, so that a mismatch is readable.
inline std::string visible(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        if (c == ANY_LINE) shown += "<ANY_LINE>";
        else if (c == ANY_TEXT) shown += "<ANY_TEXT>";
        else if (c == '\t') shown += "\\t";
        else shown += c;
    }
    return shown;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// ---------------------------------------------------------------------------
// Running the tool

struct Invocation {
    std::string program = "qvek2";  // qvek2, or one of its links
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<std::string> input;     // standard input; none: /dev/null
    std::string outputPath;               // empty: standard output is captured
    bool inputTerminal = false;
    bool outputTerminal = false;
    std::optional<std::string> argument0;  // instead of the program's name
    // Runs the tool as the unprivileged user and group 65534 (a test started
    // as root only): the work directory is opened to everyone for it.
    bool unprivileged = false;
    // A program and its arguments that start the tool (its path and
    // arguments follow them), such as a system call tracer.
    std::vector<std::string> launcher;
    // Signals blocked when the tool starts, as a parent may leave them.
    std::vector<int> blockedSignals;
};

inline constexpr uid_t unprivilegedUser = 65534;
inline constexpr gid_t unprivilegedGroup = 65534;

struct Outcome {
    int exitValue = -1;
    std::string out;
    std::string err;
};

// Pseudo-terminals may be missing in a container without /dev/pts.
inline bool terminalsAvailable() {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0) return false;
    const bool usable = ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0 &&
                        ::ptsname(terminal) != nullptr;
    ::close(terminal);
    return usable;
}

inline fs::path toolDirectory() { return fs::path(QVEK2_TOOL_PATH).parent_path(); }

class Sandbox {
public:
    Sandbox() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/qvek2-cli-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        fs::create_directory(work());
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    fs::path work() const { return root_ / "work"; }
    fs::path at(const std::string& name) const { return work() / name; }

    // Starts the tool; the caller waits for it with finish().
    pid_t start(const Invocation& call) {
        const fs::path inputPath = root_ / "stdin";
        if (call.input) writeFile(inputPath, *call.input);
        terminal_ = -1;
        std::string slaveName;
        if (call.inputTerminal || call.outputTerminal) {
            terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) std::abort();
            slaveName = ::ptsname(terminal_);
        }
        std::string program = (toolDirectory() / call.program).string();
        std::vector<std::string> arguments;
        if (!call.launcher.empty()) {
            arguments = call.launcher;
            arguments.push_back(program);
            program = call.launcher.front();
        } else {
            arguments.push_back(call.argument0 ? *call.argument0 : call.program);
        }
        arguments.insert(arguments.end(), call.args.begin(), call.args.end());
        if (call.unprivileged) {
            fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            fs::permissions(work(), fs::perms::all);
        }

        const pid_t child = ::fork();
        if (child != 0) return child;

        // The child: only calls that are safe after fork in a test process.
        if (::chdir(work().c_str()) != 0) _exit(121);
        ::unsetenv("QVEK2");
        ::unsetenv("QVEK");
        for (const auto& [name, value] : call.environment) ::setenv(name.c_str(), value.c_str(), 1);
        int slave = -1;
        if (!slaveName.empty()) {
            ::setsid();
            slave = ::open(slaveName.c_str(), O_RDWR);
            if (slave < 0) _exit(122);
        }
        const int in = call.inputTerminal ? slave
                       : call.input       ? ::open(inputPath.c_str(), O_RDONLY)
                                          : ::open("/dev/null", O_RDONLY);
        const int out = call.outputTerminal     ? slave
                        : call.outputPath.empty() ? ::open((root_ / "stdout").c_str(),
                                                           O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                                  : ::open(call.outputPath.c_str(), O_WRONLY);
        const int err = ::open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(123);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (call.unprivileged &&
            (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedGroup) != 0 ||
             ::setuid(unprivilegedUser) != 0))
            _exit(125);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : call.blockedSignals) sigaddset(&blocked, signal);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (call.launcher.empty()) ::execv(program.c_str(), argv.data());
        else ::execvp(program.c_str(), argv.data());
        _exit(124);
    }

    Outcome finish(pid_t child) {
        Outcome outcome;
        int status = 0;
        // A safety net against a hanging tool, not a measurement.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        std::string fromTerminal;
        for (;;) {
            drainTerminal(fromTerminal);
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "the tool did not finish";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        drainTerminal(fromTerminal);
        if (terminal_ >= 0) ::close(terminal_);
        outcome.exitValue = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.out = terminal_ >= 0 ? fromTerminal : readFile(root_ / "stdout");
        outcome.err = readFile(root_ / "stderr");
        terminal_ = -1;
        return outcome;
    }

    Outcome run(const Invocation& call) { return finish(start(call)); }

private:
    void drainTerminal(std::string& into) {
        if (terminal_ < 0) return;
        pollfd ready{terminal_, POLLIN, 0};
        while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
            char piece[4096];
            const ssize_t got = ::read(terminal_, piece, sizeof piece);
            if (got <= 0) return;
            into.append(piece, static_cast<std::size_t>(got));
        }
    }

    fs::path root_;
    int terminal_ = -1;
};

// ---------------------------------------------------------------------------
// Cases as data

struct FileState {
    std::string name;
    std::optional<std::string> content;  // none: the file must not exist
};

inline FileState absent(const std::string& name) { return {name, std::nullopt}; }

struct Case {
    std::string title;
    std::vector<std::pair<std::string, std::string>> files;  // made before the run
    Invocation call;
    int exitValue = 0;
    std::string err;
    std::optional<std::string> out;
    std::vector<FileState> after;
    std::function<void(Sandbox&)> prepare;  // special files, made before the run
};

inline void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Sandbox box;
        for (const auto& [name, content] : c.files) {
            fs::create_directories(box.at(name).parent_path());
            writeFile(box.at(name), content);
        }
        if (c.prepare) c.prepare(box);
        const Outcome outcome = box.run(c.call);
        EXPECT_EQ(outcome.exitValue, c.exitValue);
        EXPECT_TRUE(matches(c.err.c_str(), outcome.err.c_str()))
            << "expected standard error:\n" << visible(c.err) << "\nactual:\n" << visible(outcome.err);
        if (c.out) {
            EXPECT_EQ(outcome.out, *c.out);
        }
        for (const FileState& file : c.after) {
            const fs::path path = box.at(file.name);
            if (!file.content) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << file.name << " should be gone";
            } else {
                EXPECT_TRUE(fs::exists(path)) << file.name << " should exist";
                EXPECT_EQ(readFile(path), *file.content) << "content of " << file.name;
            }
        }
    }
}

inline Invocation args(std::vector<std::string> arguments, std::string program = "qvek2") {
    Invocation call;
    call.program = std::move(program);
    call.args = std::move(arguments);
    return call;
}

inline Invocation withInput(Invocation call, std::string input) {
    call.input = std::move(input);
    return call;
}

inline Invocation withEnvironment(Invocation call, std::vector<std::pair<std::string, std::string>> env) {
    call.environment = std::move(env);
    return call;
}

inline Invocation withArgument0(Invocation call, std::string name) {
    call.argument0 = std::move(name);
    return call;
}

}  // namespace qvek2_cli

#endif
