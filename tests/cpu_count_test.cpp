// The tool's default worker count under a control group's memory limit: the
// limit read from a cgroup tree the test builds in a temporary directory
// (cgroup v2 with its hierarchy, cgroup v1, none at all), and the workers
// that fit in half of it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cpu_count.h"

namespace {

namespace fs = std::filesystem;
using qvek2::tool::cgroupMemoryLimit;
using qvek2::tool::memoryPerWorker;
using qvek2::tool::workersWithinMemory;

constexpr std::uint64_t MiB = 1024 * 1024;

// A directory of its own, removed with everything in it.
class FakeTree {
  public:
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a mutable string. If
    // it fails, root_ stays empty, and a test must check that before it uses the tree.
    FakeTree() {
        std::string pattern = (fs::temp_directory_path() / "qvek2-cgroup-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    }
    // The empty check keeps a failed construction from handing an empty path to remove_all. The
    // error_code overload reports a failed removal there, where the plain one would throw out of a
    // destructor.
    ~FakeTree() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    // A copy would hold the same path, and whichever object died first would delete the directory
    // under the other.
    FakeTree(const FakeTree&) = delete;
    FakeTree& operator=(const FakeTree&) = delete;

    [[nodiscard]] const std::string& root() const { return root_; }
    // A file under the root (its directories made), holding text.
    void put(const std::string& path, const std::string& text) const {
        // The path must be relative, since joining an absolute one would discard root_ and write
        // outside the tree.
        const fs::path full = fs::path(root_) / path;
        // Directories that already exist are accepted, so several files of one case can share a
        // group's directory.
        fs::create_directories(full.parent_path());
        std::FILE* file = std::fopen(full.c_str(), "w");
        // A fatal assertion returns from this function only. The calling test is marked as failed
        // but carries on with its next statement.
        ASSERT_NE(file, nullptr) << full;
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }

  private:
    std::string root_;
};

// One made-up machine: what the process file says, which limit files exist, and the limit in bytes
// that must come out. An expected value of 0 stands for no limit.
struct LimitCase {
    const char* name;
    const char* selfCgroup;  // the process's /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> files;  // under sys/fs/cgroup
    std::uint64_t expected;
};

TEST(CgroupMemoryLimit, TheTightestLimitOfTheGroupsAboveTheProcess) {
    // The expected values are the file texts in bytes: with 536870912 in the group and 67108864 in
    // its parent, the smaller one wins, giving 64 MiB. The v1 value for no limit is 2^63 - 4096,
    // the largest multiple of a 4096-byte page in a signed 64-bit number, and must come out as 0.
    const std::vector<LimitCase> cases = {
        {"v2 limit on the process's group", "0::/app/job\n",
         {{"app/job/memory.max", "268435456\n"}}, 256 * MiB},
        {"v2 without any limit", "0::/app/job\n",
         {{"app/job/memory.max", "max\n"}, {"app/job/memory.high", "max\n"}, {"app/memory.max", "max\n"}},
         0},
        {"v2 memory.high below memory.max", "0::/app/job\n",
         {{"app/job/memory.max", "536870912\n"}, {"app/job/memory.high", "134217728\n"}}, 128 * MiB},
        {"v2 a parent tighter than the group", "0::/app/job\n",
         {{"app/job/memory.max", "536870912\n"}, {"app/memory.max", "67108864\n"}}, 64 * MiB},
        {"v2 the top of a container's namespace", "0::/\n", {{"memory.max", "1073741824\n"}},
         1024 * MiB},
        {"v2 unreadable values are no limit", "0::/app\n",
         {{"app/memory.max", "lots\n"}, {"app/memory.high", "\n"}, {"memory.max", "-5\n"}}, 0},
        {"v2 after v1 lines (a hybrid mount)", "4:cpu,cpuacct:/x\n0::/app\n",
         {{"app/memory.max", "100000000\n"}}, 100000000},
        {"v1 limit on the process's group", "5:memory:/box\n3:cpu:/box\n",
         {{"memory/box/memory.limit_in_bytes", "209715200\n"}}, 200 * MiB},
        {"v1 limit at the top (a container)", "5:memory:/docker/abc\n",
         {{"memory/memory.limit_in_bytes", "104857600\n"}}, 100 * MiB},
        {"v1 no limit: the largest page count", "5:memory:/\n",
         {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, 0},
        {"v1 controller named among others", "7:blkio,memory:/g\n",
         {{"memory/g/memory.limit_in_bytes", "52428800\n"}}, 50 * MiB},
        {"no memory controller listed", "3:cpu:/g\n", {{"memory/g/memory.limit_in_bytes", "52428800\n"}},
         0},
        {"v2 group without any files", "0::/gone\n", {}, 0},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh tree, because a limit file left by an earlier case could be
        // tighter than the expected one.
        FakeTree tree;
        ASSERT_FALSE(tree.root().empty());
        tree.put("proc/self/cgroup", c.selfCgroup);
        for (const auto& [path, text] : c.files) tree.put(std::string("sys/fs/cgroup/") + path, text);
        // Both locations are passed in, so the result depends on the tree and not on the control
        // group the test itself runs in.
        EXPECT_EQ(cgroupMemoryLimit(tree.root() + "/sys/fs/cgroup", tree.root() + "/proc/self/cgroup"),
                  c.expected);
    }
}

TEST(CgroupMemoryLimit, NoProcessFileIsNoLimit) {
    FakeTree tree;
    ASSERT_FALSE(tree.root().empty());
    // A limit of 1 MiB does exist at the top of the hierarchy, so a result of 0 shows that it is
    // not used when the process's group cannot be read.
    tree.put("sys/fs/cgroup/memory.max", "1048576\n");
    EXPECT_EQ(cgroupMemoryLimit(tree.root() + "/sys/fs/cgroup", tree.root() + "/proc/self/cgroup"), 0u);
}

// The expected count is half the limit divided by the memory per worker, rounded down, then kept
// between one and the CPU count. A limit of 0 skips the division and gives the CPU count.
TEST(WorkersWithinMemory, HalfTheLimitHoldsTheWorkers) {
    // The sizes come from the tool's own function, but the counts 3, 5 and 7 below are fixed.
    // Three workers in 32 MiB, for example, needs a size above 8388608 and at most 11184810 bytes,
    // so a change in memory use can require new counts here.
    const std::uint64_t compress9 = memoryPerWorker(true, 9, false);
    const std::uint64_t decompress9 = memoryPerWorker(false, 9, false);
    const std::uint64_t small9 = memoryPerWorker(false, 9, true);
    struct Case {
        std::int32_t cpus;
        std::uint64_t limit;
        std::uint64_t perWorker;
        std::int32_t expected;
    };
    // The last two rows pin the rounding: half of 2 * 15 * compress9 holds exactly 15 workers,
    // while one byte less halves to 15 * compress9 - 1 and holds only 14.
    const Case cases[] = {
        {15, 0, compress9, 15},                   // no limit
        {15, 64 * MiB, compress9, 3},             // 32 MiB hold three 9.3 MB workers
        {15, 64 * MiB, decompress9, 5},           // and five 6.4 MB ones
        {15, 64 * MiB, small9, 7},                // small mode: 4.8 MB each
        {15, 4 * MiB, compress9, 1},              // never fewer than one
        {4, 1024 * MiB, compress9, 4},            // a generous limit leaves the CPUs
        {15, 2 * 15 * compress9, compress9, 15},  // exactly enough
        {15, 2 * 15 * compress9 - 1, compress9, 14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(workersWithinMemory(c.cpus, c.limit, c.perWorker), c.expected)
            << c.cpus << " CPUs, limit " << c.limit << ", " << c.perWorker << " per worker";
    }
}

}  // namespace
