// The tool with workers: --threads and its refusals, the same bytes and
// texts as with one worker on good and damaged files, and the clean-up of an
// interrupt that arrives while workers are busy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "cli/tool_runner.h"
#include "sanitizer_build.h"

namespace qvek2_cli {
namespace {

std::string corpus(const std::string& name) {
    return readFile(fs::path(QVEK2_CORPUS_DIR) / name);
}

std::string noise(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random() % 64 + ' ');
    return s;
}

// Several blocks at level 1: text, binary and near-random data.
const std::string& sample() {
    static const std::string s =
        corpus("canterbury/alice29.txt") + corpus("canterbury/kennedy.xls") + noise(200000, 1);
    return s;
}

Outcome runTool(const std::vector<std::string>& arguments, const std::string& input) {
    Sandbox box;
    return box.run(withInput(args(arguments), input));
}

// Runs the tool with `arguments` and --threads=1, then with --threads=N:
// the same output, messages and exit value. Returns the one-worker run.
Outcome expectAsWithOneWorker(std::vector<std::string> arguments, const std::string& input,
                              int workers) {
    arguments.push_back("--threads=1");
    const Outcome one = runTool(arguments, input);
    arguments.back() = "--threads=" + std::to_string(workers);
    const Outcome many = runTool(arguments, input);
    EXPECT_EQ(one.exitValue, many.exitValue);
    EXPECT_EQ(one.err, many.err);
    EXPECT_TRUE(one.out == many.out) << one.out.size() << " against " << many.out.size();
    return one;
}

TEST(ToolThreads, ThreadsFlagAndItsRefusals) {
    const std::string usageStart = "qvek2, a block-sorting file compressor.  Version 2.7.1b, 12-May-03.\n";
    for (const char* bad : {"--threads=", "--threads=x", "--threads=-1", "--threads=257",
                            "--threads=4x", "--threads", "--threads=99999999999999999999"}) {
        SCOPED_TRACE(bad);
        const Outcome o = runTool({bad}, "data");
        EXPECT_EQ(o.exitValue, 1);
        EXPECT_EQ(o.err.rfind(std::string("qvek2: Bad flag `") + bad + "'\n" + usageStart, 0), 0u)
            << visible(o.err);
        EXPECT_TRUE(o.out.empty());
    }
    // From the environment like every flag.
    Sandbox box;
    const Outcome fromEnvironment =
        box.run(withEnvironment(withInput(args({}), "data"), {{"QVEK2", "--threads=abc"}}));
    EXPECT_EQ(fromEnvironment.exitValue, 1);
    EXPECT_EQ(fromEnvironment.err.rfind("qvek2: Bad flag `--threads=abc'\n", 0), 0u);

    const Outcome one = runTool({"-1", "--threads=1"}, sample());
    ASSERT_EQ(one.exitValue, 0);
    for (const char* good : {"--threads=0", "--threads=3", "--threads=256", "--threads=007"}) {
        const Outcome o = runTool({"-1", good}, sample());
        EXPECT_EQ(o.exitValue, 0) << good;
        EXPECT_TRUE(o.out == one.out) << good;
        EXPECT_TRUE(o.err.empty()) << good;
    }
    Sandbox env;
    const Outcome viaEnvironment =
        env.run(withEnvironment(withInput(args({"-1"}), sample()), {{"QVEK2", "--threads=5"}}));
    EXPECT_TRUE(viaEnvironment.out == one.out);
}

// Compression, decompression and testing: the default (every CPU) and a
// fixed count against one worker, bytes and standard error alike.
TEST(ToolThreads, SameOutputAndTextsAsOneWorker) {
    // Under ThreadSanitizer the workers' orderings are what is watched, and
    // one file of many blocks and the empty one show them all; the other
    // files' contents reach the same threaded code.
    std::vector<const char*> names = {"large/E.coli", "canterbury/kennedy.xls", "misc/zeros", "misc/empty"};
    std::vector<const char*> workerCounts = {"--threads=0", "--threads=4"};
    if (qvek2_test::kThreadSanitizer) {
        names = {"large/E.coli", "misc/empty"};
        workerCounts = {"--threads=4"};
    }
    for (const char* name : names) {
        // A few blocks at both levels are enough to keep several workers busy.
        const std::string data = corpus(name).substr(0, 1000000);
        for (const char* level : {"-1", "-9"}) {
            SCOPED_TRACE(std::string(name) + " " + level);
            const Outcome serial = runTool({level, "--threads=1"}, data);
            ASSERT_EQ(serial.exitValue, 0);
            for (const char* threads : workerCounts) {
                const Outcome parallel = runTool({level, threads}, data);
                EXPECT_EQ(parallel.exitValue, 0);
                EXPECT_TRUE(parallel.out == serial.out) << threads;
            }
            const Outcome byDefault = runTool({level}, data);
            EXPECT_TRUE(byDefault.out == serial.out);
            for (const char* mode : {"-d", "-t"}) {
                const Outcome one = runTool({mode, "--threads=1"}, serial.out);
                const Outcome many = runTool({mode}, serial.out);
                EXPECT_EQ(one.exitValue, 0);
                EXPECT_EQ(many.exitValue, one.exitValue);
                EXPECT_TRUE(many.out == one.out);
                EXPECT_EQ(many.err, one.err);
                if (std::string(mode) == "-d") {
                    EXPECT_TRUE(one.out == data);
                }
            }
        }
    }
    const Outcome packed = runTool({"-1"}, sample());
    for (const std::vector<std::string>& verbose :
         {std::vector<std::string>{"-1", "-vvv"}, {"-d", "-vvv"}, {"-t", "-vvvv"}, {"-1", "-vvvv"}}) {
        const std::string& input = verbose[0] == "-1" ? sample() : packed.out;
        SCOPED_TRACE(verbose[0] + " " + verbose[1]);
        EXPECT_GT(expectAsWithOneWorker(verbose, input, 3).err.size(), 200u);
    }
    // -s keeps the small mode's memory per block with workers too.
    const Outcome smallOne = runTool({"-ds"}, packed.out);
    const Outcome smallMany = runTool({"-ds", "--threads=4"}, packed.out);
    EXPECT_TRUE(smallOne.out == sample());
    EXPECT_TRUE(smallMany.out == sample());
}

// The whole corpus through the tool: the default count against one worker,
// compressed bytes and the round trip.
TEST(ToolThreads, SameBytesAsOneWorkerForEveryCorpusFile) {
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "the smaller identity cases cover its threading, at a tenth of the time under ThreadSanitizer";
    for (const char* dir : {"canterbury", "large", "misc"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(QVEK2_CORPUS_DIR) / dir)) {
            if (!entry.is_regular_file()) continue;
            const std::string data = readFile(entry.path());
            SCOPED_TRACE(entry.path().string());
            const Outcome one = runTool({"-9", "--threads=1"}, data);
            const Outcome many = runTool({"-9"}, data);
            EXPECT_EQ(one.exitValue, 0);
            EXPECT_TRUE(many.out == one.out);
            const Outcome back = runTool({"-d"}, many.out);
            EXPECT_TRUE(back.out == data);
        }
    }
}

// Damaged and cut files: what is written before the failure, the messages
// and the exit value are the single worker's.
TEST(ToolThreads, DamagedFilesFailAsWithOneWorker) {
    const std::string packed = runTool({"-1"}, sample()).out;
    std::vector<std::pair<std::string, std::string>> damaged;
    damaged.push_back({"cut in the middle", packed.substr(0, packed.size() / 2)});
    damaged.push_back({"cut before the trailer", packed.substr(0, packed.size() - 8)});
    std::string flipped = packed;
    flipped[packed.size() * 2 / 3] ^= 0x08;
    damaged.push_back({"a flipped bit", flipped});
    damaged.push_back({"trailing garbage", packed + "trailing garbage"});
    damaged.push_back({"a second stream cut short", packed + packed.substr(0, 5000)});
    // -t and -dcq take the paths of -tvv and -dc with fewer texts: a
    // ThreadSanitizer run leaves them out.
    std::vector<std::vector<std::string>> modes = {{"-dc"}, {"-t"}, {"-tvv"}, {"-dcq"}};
    if (qvek2_test::kThreadSanitizer) modes = {{"-dc"}, {"-tvv"}};
    for (const auto& [what, bytes] : damaged) {
        for (const std::vector<std::string>& mode : modes) {
            SCOPED_TRACE(what + " " + mode[0]);
            expectAsWithOneWorker(mode, bytes, 6);
        }
    }
}

// Decoding with workers, the tool gathers its pieces and writes them itself:
// a device that takes nothing fails the run with one worker's message and
// exit value, on the first write and after whole streams have gone out.
TEST(ToolThreads, FullOutputFailsAsWithOneWorker) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string packed = runTool({"-1"}, sample()).out;
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"one stream", packed}, {"two streams", packed + packed}};
    for (const auto& [what, input] : inputs) {
        SCOPED_TRACE(what);
        const auto toFull = [&input](const std::string& threads) {
            Invocation call = withInput(args({"-dc", threads}), input);
            call.outputPath = "/dev/full";
            return call;
        };
        Sandbox oneBox;
        const Outcome one = oneBox.run(toFull("--threads=1"));
        Sandbox manyBox;
        const Outcome many = manyBox.run(toFull("--threads=6"));
        EXPECT_EQ(one.exitValue, 1);
        EXPECT_NE(one.err.find("No space left on device"), std::string::npos) << one.err;
        EXPECT_EQ(one.exitValue, many.exitValue);
        EXPECT_EQ(one.err, many.err);
    }
}

// Decoding with workers, the decoded bytes leave as from stdio's buffer of
// 262144 bytes: a first stream of fewer bytes still waits when what follows
// it is found, so on a full device that is reported first, as it always was
// with workers: the trailing bytes' warning before the failed write, and an
// input that ends early, not the write that exit() then attempts.
TEST(ToolThreads, FullOutputAfterAShortFirstStreamReportsWhatFollowsIt) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string first = runTool({"-1"}, noise(258000, 4)).out;
    const std::string second = runTool({"-1"}, noise(50000, 5)).out;
    struct Case {
        const char* what;
        std::string input;
        int exitValue;
        std::vector<std::string> messages;  // in this order
    };
    const Case cases[] = {
        {"trailing bytes", first + "not a stream", 1,
         {"trailing garbage after EOF ignored", "No space left on device"}},
        {"a second stream cut short", first + second.substr(0, 40), 2,
         {"Compressed file ends unexpectedly"}},
        {"whole streams", first + second, 1, {"No space left on device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Invocation call = withInput(args({"-dc", "--threads=4"}), c.input);
        call.outputPath = "/dev/full";
        Sandbox box;
        const Outcome o = box.run(call);
        EXPECT_EQ(o.exitValue, c.exitValue) << o.err;
        size_t from = 0;
        for (const std::string& message : c.messages) {
            const size_t at = o.err.find(message, from);
            EXPECT_NE(at, std::string::npos) << message << " in:\n" << o.err;
            if (at == std::string::npos) break;
            from = at + message.size();
        }
    }
}

// --list builds its index on the workers: the same lines, messages and exit
// value as with one, for good files, damaged ones and a run of both.
TEST(ToolThreads, ListingAsWithOneWorker) {
    const std::string packed = runTool({"-1"}, sample()).out;
    std::string flipped = packed;
    flipped[packed.size() * 2 / 3] ^= 0x08;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"good.qv2", packed},
        {"two.qv2", packed + packed},
        {"cut.qv2", packed.substr(0, packed.size() / 2)},
        {"flipped.qv2", flipped},
        {"trailing.qv2", packed + "trailing garbage"},
    };
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    // Repeated, since an ordering fault between the workers shows only now
    // and then; once under ThreadSanitizer, which watches every ordering.
    const int rounds = qvek2_test::kThreadSanitizer ? 1 : 3;
    for (int round = 0; round < rounds; ++round) {
        for (const char* verbose : {"-q", "-v"}) {
            SCOPED_TRACE(std::string(verbose) + " round " + std::to_string(round));
            std::vector<Outcome> outcomes;
            for (const char* threads : {"--threads=1", "--threads=5"}) {
                Sandbox box;
                for (const auto& [name, bytes] : files) writeFile(box.at(name), bytes);
                std::vector<std::string> arguments = {"--list", verbose, threads};
                arguments.insert(arguments.end(), names.begin(), names.end());
                outcomes.push_back(box.run(args(arguments)));
            }
            EXPECT_EQ(outcomes[0].exitValue, 2);
            EXPECT_EQ(outcomes[1].exitValue, outcomes[0].exitValue);
            EXPECT_EQ(outcomes[1].err, outcomes[0].err);
            EXPECT_EQ(outcomes[1].out, outcomes[0].out);
            EXPECT_NE(outcomes[0].out.find("3 files"), std::string::npos) << outcomes[0].out;
        }
    }
}

// An interrupt while workers are busy: the tool reads a FIFO that the test
// has filled with several blocks' worth and then holds open, so the
// workers have blocks in hand when the signal comes.
TEST(ToolThreads, InterruptWithWorkersBusyDeletesOnlyThePartialOutput) {
    struct SignalCase {
        std::string title;
        std::vector<std::string> arguments;
        std::string fifo;
        std::string output;
        std::string feed;
        int signal;
    };
    const std::string packed = runTool({"-1"}, sample() + sample()).out;
    const std::vector<SignalCase> cases = {
        {"interrupt while compressing", {"-1f", "--threads=4", "p"}, "p", "p.qv2", sample() + sample(), SIGINT},
        {"termination while decompressing", {"-df", "--threads=4", "p.qv2"}, "p.qv2", "p",
         packed.substr(0, packed.size() - 100), SIGTERM},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.title);
        Sandbox box;
        ASSERT_EQ(::mkfifo(box.at(c.fifo).c_str(), 0600), 0);
        const pid_t child = box.start(args(c.arguments));
        const int writer = ::open(box.at(c.fifo).c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        // The tool's first open only probes the FIFO and closes it again, so
        // a write can meet no reader for a moment (EPIPE) before the real
        // open; the data already in the pipe waits for that reader.
        std::signal(SIGPIPE, SIG_IGN);
        size_t written = 0;
        const auto writeDeadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (written < c.feed.size() && std::chrono::steady_clock::now() < writeDeadline) {
            const ssize_t n = ::write(writer, c.feed.data() + written, c.feed.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_EQ(written, c.feed.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(box.at(c.output)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::kill(child, c.signal), 0);
        const Outcome o = box.finish(child);
        ::close(writer);
        EXPECT_EQ(o.exitValue, 1);
        EXPECT_EQ(o.err, "\nqvek2: Control-C or similar caught, quitting.\n"
                         "qvek2: Deleting output file " + c.output + ", if it exists.\n")
            << visible(o.err);
        EXPECT_FALSE(fs::exists(box.at(c.output)));
        EXPECT_TRUE(fs::exists(box.at(c.fifo)));
    }
}

}  // namespace
}  // namespace qvek2_cli
