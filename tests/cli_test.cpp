// End-to-end tests of the qvek2 tool: the built binary and its qunvek2 and
// qvcat links run in fresh temporary directories, and each case checks the
// exit value, the exact standard error text, standard output and the files
// left behind. Cases are rows of tables, one table per behaviour; the runner
// and the wildcards of the expected texts are in cli/tool_runner.h.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/tool_runner.h"
#include "qvek2.h"
#include "sanitizer_build.h"

namespace {

using namespace qvek2_cli;
namespace fs = std::filesystem;

// A compressed stream of the given bytes, straight from the library.
std::string qv(const std::string& data, int level = 9) {
    // The buffer is sized before the call from the input: its length, plus a fiftieth of it, plus
    // 1000 bytes. The 44 bytes of text get 44 + 0 + 1000 = 1044, well above the 80 bytes they
    // become. The fixed part matters for tiny inputs, whose streams are longer than their data.
    std::string out(data.size() + data.size() / 50 + 1000, '\0');
    // The same variable carries the buffer's capacity into the call and the stream's length out of
    // it, so it has to be set before the call and read after it. Being 32 bits wide, it limits
    // this helper to data below 4 GiB.
    uint32_t length = static_cast<uint32_t>(out.size());
    const QvStatus status = qvBuffToBuffCompress(out.data(), &length, data.data(),
                                                 static_cast<uint32_t>(data.size()), level, 0, 0);
    // A function that returns a value cannot use ASSERT_EQ, so a failed compression is recorded
    // here and the caller goes on with whatever the buffer holds.
    EXPECT_EQ(status, QvStatus::OK);
    // Cuts the buffer to the bytes the library reported. Without it the stream would end in zero
    // bytes, and the comparisons with the tool's output files would fail.
    out.resize(length);
    return out;
}

// A stream whose first block CRC (bytes 10 to 13, after the signature, the
// level digit and the block marker) no longer matches its data.
std::string corrupt(const std::string& stream) {
    std::string damaged = stream;
    // An exclusive or with a value other than zero changes the byte whatever it held, so the
    // stored checksum cannot stay right by chance. The stream needs at least 11 bytes, which even
    // an empty one has with its 14. The length stays the same, so this damage differs from that of
    // truncated().
    damaged[10] = static_cast<char>(damaged[10] ^ 0x55);
    return damaged;
}

// Keeps the first half, rounded down. The 80-byte stream of the fox text is cut at byte 40, inside
// its only block, which runs from bit 32 for 525 bits, to about byte 70. The signature is thus
// intact and the tool meets the end of the file within the data.
std::string truncated(const std::string& stream) { return stream.substr(0, stream.size() / 2); }

// Builds the line that -v prints for one compressed file. For 44 bytes in and 80 out it reads "
// 0.550:1, 14.545 bits/byte, -81.82% saved, 44 in, 80 out.", so a stream longer than its data
// shows a negative saving. Both counts are divisors and must not be zero; for an empty input the
// caller passes 1, as the tool counts it.
std::string statistics(uint64_t in, uint64_t out) {
    char line[200];
    std::snprintf(line, sizeof line, "%6.3f:1, %6.3f bits/byte, %5.2f%% saved, %llu in, %llu out.\n",
                  static_cast<double>(in) / static_cast<double>(out),
                  8.0 * static_cast<double>(out) / static_cast<double>(in),
                  100.0 * (1.0 - static_cast<double>(out) / static_cast<double>(in)),
                  static_cast<unsigned long long>(in), static_cast<unsigned long long>(out));
    return line;
}

// The invoked name appears in the usage line alone; the rest of the text is the same for each
// link. The version and date come from the library's macros, so a new release needs no edit here.
// The tool prints this on standard error, even for -h with exit value 0.
std::string usage(const std::string& name) {
    return "qvek2, a block-sorting file compressor.  Version " QVEK2_VERSION_TEXT ", " QVEK2_VERSION_DATE ".\n"
           "\n"
           "   usage: " + name + " [flags and input files in any order]\n"
           "\n"
           "   -h --help           print this message\n"
           "   -d --decompress     force decompression\n"
           "   -z --compress       force compression\n"
           "   -k --keep           keep (don't delete) input files\n"
           "   -f --force          overwrite existing output files\n"
           "   -t --test           test compressed file integrity\n"
           "   -c --stdout         output to standard out\n"
           "   -q --quiet          suppress noncritical error messages\n"
           "   -v --verbose        be verbose (a 2nd -v gives more)\n"
           "   -L --license        display software version & license\n"
           "   -V --version        display software version & license\n"
           "   -s --small          use less memory (at most 2500k)\n"
           "   -1 .. -9            set block size to 100k .. 900k\n"
           "\n"
           "   If invoked as `qvek2', default action is to compress.\n"
           "              as `qunvek2',  default action is to decompress.\n"
           "              as `qvcat', default action is to decompress to stdout.\n"
           "\n"
           "   If no file names are given, qvek2 compresses or decompresses\n"
           "   from standard input to standard output.  You can combine\n"
           "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n";
}

// The message quotes the whole token and not just the offending letter: for -k- it shows `-k-',
// although k itself is a known flag. The usage that follows carries the same name as the message.
std::string badFlag(const std::string& flag, const std::string& name = "qvek2") {
    return name + ": Bad flag `" + flag + "'\n" + usage(name);
}

// Printed after the names line when decompressing stops on damaged data or on a memory fault. The
// quiet rows expect the error message without it, and a fault while compressing does not bring it
// either.
const std::string advice =
    "\nIt is possible that the compressed file(s) have become corrupted.\n"
    "You can use the -tvv option to test integrity of such files.\n\n"
    "You can use the `qvek2recover' program to *attempt* to recover\n"
    "data from undamaged sections of corrupted files.\n\n";

// The counterpart of the advice above for -t and --list. It comes once, after the reasons for the
// files that failed and after the lines of good files, and -q leaves it out.
const std::string recoveryHint =
    "\nYou can use the `qvek2recover' program to attempt to recover\n"
    "data from undamaged sections of corrupted files.\n\n";

// Where no file name applies, the callers pass what the tool prints instead: (stdin) or (stdout)
// for a stream and (none) for the output of a test.
std::string names(const std::string& input, const std::string& output) {
    return "\tInput file = " + input + ", output file = " + output + "\n";
}

// Expected only where the run had created an output file of its own. Failures that write to
// standard output or only test have no such line, and in quiet runs it is missing although the
// file is still removed.
std::string deleting(const std::string& output, const std::string& name = "qvek2") {
    return name + ": Deleting output file " + output + ", if it exists.\n";
}

// The leading newline is part of the tool's message, which can thus follow an unfinished line. The
// names, advice and deletion lines are added by the callers, as they depend on -q and on where the
// output goes.
std::string corruptData(const std::string& name = "qvek2") {
    return "\n" + name + ": Data integrity error when decompressing.\n";
}

// The last line holds the system's description of the error, which is not fixed here, so the text
// ends with the ANY_LINE wildcard. It has to be compared with matches(); a plain comparison would
// fail on that character.
std::string endsUnexpectedly(const std::string& name = "qvek2") {
    return "\n" + name + ": Compressed file ends unexpectedly;\n\tperhaps it is corrupted?  "
           "*Possible* reason follows.\n" + name + ": " + anyLine + "\n";
}

// The first number counts the names given, the second those after the file that stopped the run.
// With a.qv2, c.qv2 and b.qv2 and the damage in c.qv2 it is (3, 1): the failing file is not among
// those left. With a single name the tool prints no such warning.
std::string unprocessed(int specified, int notYet) {
    return "qvek2: WARNING: some files have not been processed:\n\t" + std::to_string(specified) +
           " specified on command line, " + std::to_string(notYet) + " not processed yet.\n\n";
}

// The listing tests depend on these exact 44 bytes: their size, their 80-byte stream and their
// checksum are written out in foxLine and foxBlock. Changing the sentence means changing those
// lines too.
const std::string text = "the quick brown fox jumps over the lazy dog\n";

// ---------------------------------------------------------------------------

TEST(CommandLine, UsageBadFlagsAndPassOrder) {
    // Each row gives title, files, call, exit value, standard error, standard output, files
    // afterwards and preparation. An empty text for an output demands that nothing was printed,
    // while {} or std::nullopt for standard output leaves it unchecked. The rows also fix the
    // order of parsing: short flags are handled from left to right over the whole line before the
    // long ones, so -x is reported although --help stands before it, yet -h before -x wins.
    runCases({
        {"-h prints the usage", {}, args({"-h"}), 0, usage("qvek2"), "", {}, {}},
        {"--help names the invoked link", {}, args({"--help"}, "qunvek2"), 0, usage("qunvek2"), "", {}, {}},
        {"unknown letter", {}, args({"-x"}), 1, badFlag("-x"), "", {}, {}},
        {"the digit 0", {}, args({"-0"}), 1, badFlag("-0"), "", {}, {}},
        {"a dash inside a group", {}, args({"-k-"}), 1, badFlag("-k-"), "", {}, {}},
        {"unknown long flag", {}, args({"--nope"}), 1, badFlag("--nope"), "", {}, {}},
        {"bad flag before -h", {}, args({"-x", "-h"}), 1, badFlag("-x"), "", {}, {}},
        {"-h before a bad flag", {}, args({"-h", "-x"}), 0, usage("qvek2"), "", {}, {}},
        {"short pass runs before --help", {}, args({"--help", "-x"}), 1, badFlag("-x"), "", {}, {}},
        {"bad flag in a variable", {}, withEnvironment(args({}), {{"QVEK", "-y"}}), 1, badFlag("-y"), "", {}, {}},
        {"redundant long flags", {}, withInput(args({"--repetitive-fast", "--repetitive-best"}), text), 0,
         "qvek2: --repetitive-fast is redundant in versions 2.7.1 and above\n"
         "qvek2: --repetitive-best is redundant in versions 2.7.1 and above\n",
         qv(text), {}, {}},
        {"--exponential is accepted", {}, withInput(args({"--exponential"}), text), 0, "", qv(text), {}, {}},
    });
}

// The version is the whole answer, on standard output, with nothing read:
// each case offers input that a run going on would compress.
TEST(CommandLine, VersionOnStandardOutputAndNothingElse) {
    const std::string licence = "qvek2, a block-sorting file compressor.  Version " QVEK2_VERSION_TEXT ".\n"
                                "   \n"
                                "   Copyright (C) the qvek2 authors.\n";
    // The last two are groups in which the version letter follows another flag. They show that -k
    // or -d in front neither hides the version nor starts an operation.
    for (const std::string flag : {"-L", "-V", "--license", "--version", "-kV", "-dL"}) {
        SCOPED_TRACE(flag);
        Sandbox box;
        writeFile(box.at("a"), text);
        const Outcome outcome = box.run(withInput(args({flag, "a"}), text));
        EXPECT_EQ(outcome.exitValue, 0);
        EXPECT_EQ(outcome.err, "");
        // Searching backwards from position 0 can match at position 0 only, so this tests that the
        // output begins with the licence. On a mismatch the whole output is shown.
        EXPECT_EQ(outcome.out.rfind(licence, 0), 0u) << outcome.out;
        // Compressed data after the licence would mean that the run had gone on with the file or
        // with standard input, both of which held text to compress.
        EXPECT_EQ(outcome.out.find("QVh"), std::string::npos);
        EXPECT_TRUE(fs::exists(box.at("a")));
        // Together with the line before, this shows that the named file was neither compressed nor
        // removed.
        EXPECT_FALSE(fs::exists(box.at("a.qv2")));
    }
    // A bad flag seen before the version still ends the run as a bad flag.
    runCases({{"bad flag first", {}, args({"-x", "-V"}), 1, badFlag("-x"), "", {}, {}}});
}

TEST(CommandLine, LevelAliases) {
    // The level digit in the stream's header makes these comparisons work: a text of 44 bytes fits
    // one block at each level, but the streams still differ in that byte. Long flags are applied
    // after the short ones, so --fast -9 gives level 1. With -s the level stays 1, since -s lowers
    // a level above 2 and raises none.
    runCases({
        {"--fast is -1", {}, withInput(args({"--fast"}), text), 0, "", qv(text, 1), {}, {}},
        {"--best is -9", {}, withInput(args({"-1", "--best"}), text), 0, "", qv(text, 9), {}, {}},
        {"long flags come after the short ones", {}, withInput(args({"--fast", "-9"}), text), 0, "",
         qv(text, 1), {}, {}},
        {"--fast with -s", {}, withInput(args({"--fast", "-s"}), text), 0, "", qv(text, 1), {}, {}},
    });
}

TEST(CommandLine, ModesFromNamesAndFlags) {
    // The text starts after the program's name because that differs between the rows: qvek2,
    // qvcat, or what remains of argument 0 after its last slash.
    const std::string testRefused = ": -c and -t cannot be used together.\n";
    // The default mode comes from argument 0, searched after its last slash for parts such as
    // unvek and vcat in either case; withArgument0 changes that name while the same binary runs.
    // Then come the tokens of QVEK2, those of QVEK and the command line, in that order: -1 in the
    // first and -9 in the second give level 9. A row that compresses compares with qv() at the
    // level expected to win, so -s -9 must equal qv(text, 2).
    runCases({
        {"no names: stdin to stdout", {}, withInput(args({}), text), 0, "", qv(text), {}, {}},
        {"-c with no names", {}, withInput(args({"-c"}), text), 0, "", qv(text), {}, {}},
        {"a lone - is ignored", {}, withInput(args({"-"}), text), 0, "", qv(text), {}, {}},
        {"-c with -t", {}, args({"-c", "-t"}), 1, "qvek2" + testRefused, "", {}, {}},
        {"qvcat -t with names", {{"a.qv2", qv(text)}}, args({"-t", "a.qv2"}, "qvcat"), 1,
         "qvcat" + testRefused, "", {{"a.qv2", qv(text)}}, {}},
        {"qvcat -t tests stdin", {}, withInput(args({"-t"}, "qvcat"), qv(text)), 0, "", "", {}, {}},
        {"qunvek2 decompresses stdin", {}, withInput(args({}, "qunvek2"), qv(text)), 0, "", text, {}, {}},
        {"qvcat joins its files on stdout", {{"a.qv2", qv("first ")}, {"b.qv2", qv("second")}},
         args({"a.qv2", "b.qv2"}, "qvcat"), 0, "", "first second",
         {{"a.qv2", qv("first ")}, {"b.qv2", qv("second")}}, {}},
        {"a name holding v2cat, after its directory", {{"a.qv2", qv(text)}},
         withArgument0(args({"a.qv2"}), "/opt/bin/qv2cat"), 0, "", text, {{"a.qv2", qv(text)}}, {}},
        {"a name holding UNVEK", {{"a.qv2", qv(text)}}, withArgument0(args({"a.qv2"}), "QUNVEK2"), 0, "", "",
         {{"a", text}, absent("a.qv2")}, {}},
        {"a name holding VCAT", {{"a.qv2", qv(text)}}, withArgument0(args({"a.qv2"}), "VCAT"), 0, "", text,
         {{"a.qv2", qv(text)}}, {}},
        {"only the slash separates directories", {}, withArgument0(args({"-c", "-t"}), "/x/dir\\qvek2"), 1,
         "dir\\qvek2" + testRefused, "", {}, {}},
        {"--decompress wins over -z", {{"a.qv2", qv(text)}}, args({"--decompress", "-z", "a.qv2"}), 0, "",
         "", {{"a", text}, absent("a.qv2")}, {}},
        {"--compress wins over -d", {{"a", text}}, args({"-d", "--compress", "a"}), 0, "", "",
         {{"a.qv2", qv(text)}, absent("a")}, {}},
        {"-s caps the level at 2", {}, withInput(args({"-s", "-9"}), text), 0, "", qv(text, 2), {}, {}},
        {"-v4 sets verbosity and level", {}, withInput(args({"-v4"}), text), 0,
         "  (stdin): " + statistics(text.size(), qv(text, 4).size()), qv(text, 4), {}, {}},
        {"six v's are capped at the highest verbosity", {}, withInput(args({"-vvvvvv"}), text), 0,
         "  (stdin): \n" + anyText + statistics(text.size(), qv(text).size()), qv(text), {}, {}},
        {"-4v is the same", {}, withInput(args({"-4v"}), text), 0,
         "  (stdin): " + statistics(text.size(), qv(text, 4).size()), qv(text, 4), {}, {}},
        {"variables come before the command line",
         {}, withInput(withEnvironment(args({}), {{"QVEK2", " -1\t-v "}, {"QVEK", "-9"}}), text), 0,
         "  (stdin): " + statistics(text.size(), qv(text).size()), qv(text), {}, {}},
        {"a byte above 0x7f does not separate tokens", {}, withEnvironment(args({}), {{"QVEK", "-k\xa0-v"}}), 1,
         badFlag("-k\xa0-v"), "", {}, {}},
        {"a variable token can be a file name", {{"a", text}}, withEnvironment(args({}), {{"QVEK2", "a"}}),
         0, "", "", {{"a.qv2", qv(text)}, absent("a")}, {}},
        {"after -- a flag is a file name", {{"-k", text}}, args({"--", "-k"}), 0, "", "",
         {{"-k.qv2", qv(text)}, absent("-k")}, {}},
        {"a second -- is no file name", {{"a", text}}, args({"--", "--", "a"}), 0, "", "",
         {{"a.qv2", qv(text)}, absent("a")}, {}},
        {"-- in a variable ends flags for the command line", {{"-k", text}},
         withEnvironment(args({"-k"}), {{"QVEK", "--"}}), 0, "", "", {{"-k.qv2", qv(text)}, absent("-k")},
         {}},
    });
}

TEST(CommandLine, OverlongNames) {
    // Longer than the limit of 1024 characters that the message names, and also longer than a file
    // name can be on common file systems, which the last row of the table relies on.
    const std::string longName(1100, 'n');
    const std::string message = "qvek2: file name\n`" + longName +
                                "'\nis suspiciously (more than 1024 chars) long.\n"
                                "Try using a reasonable file name instead.  Sorry! :-)\n";
    // Only argument 0 is replaced; the runner still starts the real binary. The check must come
    // before -h is acted on, since the row expects the message and not the usage.
    Invocation longArgument0 = args({"-h"});
    longArgument0.argument0 = longName;
    // A long name is checked when its turn comes and not in advance: in the third row a.qv2 is
    // already complete when the run stops. A token from a variable is shortened first, so it
    // passes the tool's own check, and it is the system that then refuses the name of 1024
    // characters.
    runCases({
        {"argument 0", {}, longArgument0, 1, message, "", {}, {}},
        {"a file name", {}, args({longName}), 1, message, "", {}, {}},
        {"a file name after a processed one", {{"a", text}}, args({"-k", "a", longName}), 1, message, "",
         {{"a", text}, {"a.qv2", qv(text)}}, {}},
        {"a token in a variable is cut to 1024 characters without a message", {},
         withEnvironment(args({}), {{"QVEK2", " " + longName + " "}}), 1,
         "qvek2: Can't open input file " + longName.substr(0, 1024) + ": File name too long.\n", "", {},
         {}},
    });
}

TEST(FileNames, CompressionNamingAndSuffixRefusals) {
    // Kept in a vector so that the loops below can add their rows before one call runs them all.
    // The first rows cover the ordinary naming, in which the input disappears only after a
    // successful run without -k or -c. A missing file does not stop the run: a is still
    // compressed, but the exit value is 1.
    std::vector<Case> cases = {
        {"a becomes a.qv2", {{"a", text}}, args({"a"}), 0, "", "", {{"a.qv2", qv(text)}, absent("a")}, {}},
        {"-k keeps the input", {{"a", text}}, args({"-k", "a"}), 0, "", "",
         {{"a", text}, {"a.qv2", qv(text)}}, {}},
        {"-c writes stdout and keeps the input", {{"a", text}}, args({"-c", "a"}), 0, "", qv(text),
         {{"a", text}, absent("a.qv2")}, {}},
        {"an empty file", {{"e", ""}}, args({"e"}), 0, "", "", {{"e.qv2", qv("")}, absent("e")}, {}},
        {"a missing input is skipped", {{"a", text}}, args({"nofile", "a"}), 1,
         "qvek2: Can't open input file nofile: No such file or directory.\n", "",
         {{"a.qv2", qv(text)}, absent("nofile.qv2")}, {}},
        {"an empty name", {}, args({""}), 1, "qvek2: Can't open input file : No such file or directory.\n",
         "", {}, {}},
        {"a wildcard that matched nothing", {}, args({"a*"}), 1,
         "qvek2: There are no files matching `a*'.\n", "", {}, {}},
        {"quiet wildcard", {}, args({"-q", "a?"}), 1, "", "", {}, {}},
    };
    // Four suffixes with three flags give 12 rows. None of the flags lifts the refusal, not even
    // -f, and in each case the input stays and no second suffix is added.
    for (const std::string suffix : {".qv2", ".qv", ".tqv2", ".tqv"}) {
        for (const std::string flag : {"-k", "-f", "-c"}) {
            const std::string name = "a" + suffix;
            // The message names the suffix that was found, so a.tqv2 must be reported with .tqv2
            // and not with the shorter .tqv that is also on the list.
            cases.push_back({name + " with " + flag, {{name, text}}, args({flag, name}), 1,
                             "qvek2: Input file " + name + " already has " + suffix + " suffix.\n", "",
                             {{name, text}, absent(name + ".qv2")}, {}});
        }
        // With -q the message goes but the refusal stays: the exit value is still 1 and the file
        // still has its content. These four rows bring the table to 24.
        cases.push_back({"quiet a" + suffix, {{"a" + suffix, text}}, args({"-q", "a" + suffix}), 1, "",
                         "", {{"a" + suffix, text}}, {}});
    }
    runCases(cases);
}

TEST(FileNames, DecompressionNaming) {
    // The suffix decides the output name: .qv2 and .qv are dropped, .tqv2 and .tqv become .tar,
    // and an unknown ending gets .out added with a notice that does not affect the exit value. For
    // a file named just .qv2 nothing is left, so creating the output fails with an empty name in
    // the message and the input is kept.
    runCases({
        {".qv2", {{"a.qv2", qv(text)}}, args({"-d", "a.qv2"}), 0, "", "", {{"a", text}, absent("a.qv2")}, {}},
        {".qv", {{"a.qv", qv(text)}}, args({"-d", "a.qv"}), 0, "", "", {{"a", text}, absent("a.qv")}, {}},
        {".tqv2", {{"a.tqv2", qv(text)}}, args({"-d", "a.tqv2"}), 0, "", "",
         {{"a.tar", text}, absent("a.tqv2")}, {}},
        {".tqv", {{"a.tqv", qv(text)}}, args({"a.tqv"}, "qunvek2"), 0, "", "",
         {{"a.tar", text}, absent("a.tqv")}, {}},
        {"an unknown suffix", {{"a.gz", qv(text)}}, args({"-d", "a.gz"}), 0,
         "qvek2: Can't guess original name for a.gz -- using a.gz.out\n", "",
         {{"a.gz.out", text}, absent("a.gz")}, {}},
        {"quietly an unknown suffix", {{"a.gz", qv(text)}}, args({"-dq", "a.gz"}), 0, "", "",
         {{"a.gz.out", text}}, {}},
        {"a name that is only the suffix", {{".qv2", qv(text)}}, args({"-d", ".qv2"}), 1,
         "qvek2: Can't create output file : No such file or directory.\n", "", {{".qv2", qv(text)}}, {}},
        {"-k keeps the compressed file", {{"a.qv2", qv(text)}}, args({"-dk", "a.qv2"}), 0, "", "",
         {{"a", text}, {"a.qv2", qv(text)}}, {}},
        {"-c keeps everything", {{"a.qv2", qv(text)}}, args({"-dc", "a.qv2"}), 0, "", text,
         {{"a.qv2", qv(text)}, absent("a")}, {}},
        {"a missing input to stdout", {}, args({"-dc", "nofile.qv2"}), 1,
         "qvek2: Can't open input file nofile.qv2: No such file or directory.\n", "", {}, {}},
    });
}

TEST(FileNames, ExistingOutputsAndForce) {
    // Returns a preparation step that runCases calls later, after the files of the row are
    // written. The names are captured by value because the inner function outlives this call. The
    // target is stored as given, so a relative one is looked up in the link's own directory, and
    // it need not exist.
    const auto symlinkTo = [](std::string link, std::string target) {
        return [link, target](Sandbox& box) { fs::create_symlink(target, box.at(link)); };
    };
    // The two messages show two separate steps. A look for an existing output follows links, so it
    // finds nothing behind a dangling one; the creation that follows insists on a new file and
    // fails with "File exists", leaving the target uncreated. With -f the old name is removed
    // first, which works for a link without touching its target but not for a directory.
    runCases({
        {"an existing output is kept", {{"a", text}, {"a.qv2", "old"}}, args({"a"}), 1,
         "qvek2: Output file a.qv2 already exists.\n", "", {{"a", text}, {"a.qv2", "old"}}, {}},
        {"even when quiet", {{"a", text}, {"a.qv2", "old"}}, args({"-q", "a"}), 1,
         "qvek2: Output file a.qv2 already exists.\n", "", {{"a", text}, {"a.qv2", "old"}}, {}},
        {"-f overwrites", {{"a", text}, {"a.qv2", "old"}}, args({"-f", "a"}), 0, "", "",
         {{"a.qv2", qv(text)}, absent("a")}, {}},
        {"decompression output exists", {{"a.qv2", qv(text)}, {"a", "old"}}, args({"-d", "a.qv2"}), 1,
         "qvek2: Output file a already exists.\n", "", {{"a", "old"}, {"a.qv2", qv(text)}}, {}},
        {"-f replaces a symbolic link, not its target", {{"a", text}, {"target", "keep me"}},
         args({"-f", "a"}), 0, "", "", {{"a.qv2", qv(text)}, {"target", "keep me"}},
         symlinkTo("a.qv2", "target")},
        {"a dangling link is never written through", {{"a", text}}, args({"a"}), 1,
         "qvek2: Can't create output file a.qv2: File exists.\n", "", {{"a", text}, absent("target")},
         symlinkTo("a.qv2", "target")},
        {"-f cannot replace a directory, and says why", {{"a", text}}, args({"-f", "a"}), 1,
         "qvek2: Can't create output file a.qv2: Is a directory.\n", "", {{"a", text}},
         [](Sandbox& box) { fs::create_directory(box.at("a.qv2")); }},
    });
    // The table reads a.qv2 through any link, so it cannot tell a regular file from a link to one.
    // This separate run starts with a dangling link and then looks at the name itself.
    Sandbox box;
    writeFile(box.at("a"), text);
    fs::create_symlink("target", box.at("a.qv2"));
    ASSERT_EQ(box.run(args({"-f", "a"})).exitValue, 0);
    EXPECT_FALSE(fs::is_symlink(box.at("a.qv2")));
}

TEST(FileNames, LinksFifosAndDirectories) {
    // Makes the given number of extra names for a, called link0, link1 and so on. The tool reports
    // the names other than the input's own, so links(2) leads to "2 other links" and links(1) to
    // the singular.
    const auto links = [](int extra) {
        return [extra](Sandbox& box) {
            for (int i = 0; i < extra; i++) fs::create_hard_link(box.at("a"), box.at("link" + std::to_string(i)));
        };
    };
    // The assertion leaves only this inner function when mkfifo fails; the run of the case still
    // follows and then reports its own mismatches.
    const auto fifo = [](std::string name) {
        return [name](Sandbox& box) { ASSERT_EQ(::mkfifo(box.at(name).c_str(), 0600), 0); };
    };
    const auto directory = [](Sandbox& box) { fs::create_directory(box.at("dir")); };
    // Quiet runs differ by reason: the refusal of a linked file is still printed, that of a FIFO
    // is not, and both end with 1. With -f the linked file is compressed and its name removed, but
    // link0 keeps the data. When decompressing, the guess of the output name is reported before
    // the links are.
    runCases({
        {"one other link", {{"a", text}}, args({"a"}), 1, "qvek2: Input file a has 1 other link.\n", "",
         {{"a", text}, absent("a.qv2")}, links(1)},
        {"two other links, quiet", {{"a", text}}, args({"-q", "a"}), 1,
         "qvek2: Input file a has 2 other links.\n", "", {{"a", text}, absent("a.qv2")}, links(2)},
        {"decompressing a linked file", {{"a", qv(text)}}, args({"-d", "a"}), 1,
         "qvek2: Can't guess original name for a -- using a.out\nqvek2: Input file a has 1 other link.\n",
         "", {{"a", qv(text)}, absent("a.out")}, links(1)},
        {"-f compresses a linked file", {{"a", text}}, args({"-f", "a"}), 0, "", "",
         {{"a.qv2", qv(text)}, absent("a"), {"link0", text}}, links(1)},
        {"a FIFO", {}, args({"p"}), 1, "qvek2: Input file p is not a normal file.\n", "", {absent("p.qv2")},
         fifo("p")},
        {"a FIFO, quiet", {}, args({"-q", "p"}), 1, "", "", {absent("p.qv2")}, fifo("p")},
        {"a FIFO to decompress", {}, args({"-d", "p.qv2"}), 1,
         "qvek2: Input file p.qv2 is not a normal file.\n", "", {absent("p")}, fifo("p.qv2")},
        {"a directory", {}, args({"dir"}), 1, "qvek2: Input file dir is not a normal file.\n", "",
         {absent("dir.qv2")}, directory},
    });
}

// Every pair of names that reaches one file, in both directions, through a
// symbolic link or a hard link. With -f the output would be removed and the
// input's data with it; without -f the existing output is refused first.
TEST(FileNames, InputAndOutputThatAreOneFile) {
    const auto symlinkTo = [](std::string link, std::string target) {
        return [link, target](Sandbox& box) { fs::create_symlink(target, box.at(link)); };
    };
    // A hard link needs an existing target, unlike a symbolic one. That holds here because
    // runCases writes the row's files before it calls this step.
    const auto hardLink = [](std::string link, std::string target) {
        return [link, target](Sandbox& box) { fs::create_hard_link(box.at(target), box.at(link)); };
    };
    // The wording for both directions and both kinds of link. It is expected with -q as well, as
    // in the row with the chain of links.
    const auto same = [](const std::string& input, const std::string& output) {
        return "qvek2: Input file " + input + " and output file " + output + " are the same file.\n";
    };
    const std::string compressed = qv(text);
    // The lists of files afterwards read both names, so a row passes only if each still reaches
    // the old data; losing the shared file would empty both. The refusal does not depend on -k,
    // which would have spared the input's name but not the output's. The last two rows mark the
    // limits: other files in the run are still processed, and a link to an unrelated file, even
    // one of equal content, is replaced.
    runCases({
        {"decompressing a link to the output, -f", {{"f", text}}, args({"-df", "f.qv2"}), 1,
         same("f.qv2", "f"), "", {{"f", text}, {"f.qv2", text}}, symlinkTo("f.qv2", "f")},
        {"decompressing a link to the output", {{"f", text}}, args({"-d", "f.qv2"}), 1,
         "qvek2: Output file f already exists.\n", "", {{"f", text}, {"f.qv2", text}},
         symlinkTo("f.qv2", "f")},
        {"decompressing when the output is a link to the input, -f", {{"f.qv2", compressed}},
         args({"-df", "f.qv2"}), 1, same("f.qv2", "f"), "", {{"f.qv2", compressed}, {"f", compressed}},
         symlinkTo("f", "f.qv2")},
        {"decompressing a hard link of the output, -f", {{"f", compressed}}, args({"-df", "f.qv2"}), 1,
         same("f.qv2", "f"), "", {{"f", compressed}, {"f.qv2", compressed}}, hardLink("f.qv2", "f")},
        {"decompressing a hard link of the output, -fk", {{"f", compressed}}, args({"-dfk", "f.qv2"}), 1,
         same("f.qv2", "f"), "", {{"f", compressed}, {"f.qv2", compressed}}, hardLink("f.qv2", "f")},
        {"decompressing a hard link of the output", {{"f", compressed}}, args({"-d", "f.qv2"}), 1,
         "qvek2: Output file f already exists.\n", "", {{"f", compressed}, {"f.qv2", compressed}},
         hardLink("f.qv2", "f")},
        {"compressing when the output is a link to the input, -f", {{"a", text}}, args({"-f", "a"}), 1,
         same("a", "a.qv2"), "", {{"a", text}, {"a.qv2", text}}, symlinkTo("a.qv2", "a")},
        {"compressing a link to the output, -f", {{"a.qv2", text}}, args({"-f", "a"}), 1,
         same("a", "a.qv2"), "", {{"a", text}, {"a.qv2", text}}, symlinkTo("a", "a.qv2")},
        {"compressing a hard link of the output, -f", {{"a", text}}, args({"-f", "a"}), 1,
         same("a", "a.qv2"), "", {{"a", text}, {"a.qv2", text}}, hardLink("a.qv2", "a")},
        {"compressing when the output is a link to the input", {{"a", text}}, args({"a"}), 1,
         "qvek2: Output file a.qv2 already exists.\n", "", {{"a", text}, {"a.qv2", text}},
         symlinkTo("a.qv2", "a")},
        {"a chain of links, quiet", {{"a", text}}, args({"-qf", "a"}), 1, same("a", "a.qv2"), "",
         {{"a", text}, {"a.qv2", text}, {"b", text}},
         [](Sandbox& box) {
             // The output name reaches the input in two steps, a.qv2 to b to a, so comparing the
             // link's direct target with the input's name would not notice it. The content must be
             // readable through each of the three names afterwards.
             fs::create_symlink("a", box.at("b"));
             fs::create_symlink("b", box.at("a.qv2"));
         }},
        {"the run goes on with the next file", {{"f", text}, {"g.qv2", compressed}},
         args({"-df", "f.qv2", "g.qv2"}), 1, same("f.qv2", "f"), "",
         {{"f", text}, {"f.qv2", text}, {"g", text}, absent("g.qv2")}, symlinkTo("f.qv2", "f")},
        {"a link to another file is replaced as before, -f", {{"a", text}, {"other", text}},
         args({"-f", "a"}), 0, "", "", {{"a.qv2", compressed}, absent("a"), {"other", text}},
         symlinkTo("a.qv2", "other")},
    });
}

TEST(Verbose, NameLinesAndStatistics) {
    // Lengths 1, 4 and 10 on purpose: they are used as file names' contents in the padding rows,
    // and the differing sizes give each file its own statistics line, so that mixed-up figures
    // show.
    const std::string a = "x", b = "abcd", c = "0123456789";
    // Uses the default level 9 of qv(), which is also what the tool uses in these rows, as none of
    // them sets a level.
    const auto stats = [](const std::string& data) { return statistics(data.size(), qv(data).size()); };
    // The column is as wide as the longest name, but at least 7, which is the length of (stdin).
    // The name and its colon are padded to that width and one space follows: a gets 7 spaces after
    // its colon, abcd gets 4, and beside a name of 10 characters they get 10 and 7.
    runCases({
        {"names shorter than 7 are padded to 7", {{"a", a}, {"abcd", b}}, args({"-vk", "a", "abcd"}), 0,
         "  a:       " + stats(a) + "  abcd:    " + stats(b), "", {}, {}},
        {"a 10-character name raises the width", {{"a", a}, {"abcd", b}, {"0123456789", c}},
         args({"-vk", "a", "abcd", "0123456789"}), 0,
         "  a:          " + stats(a) + "  abcd:       " + stats(b) + "  0123456789: " + stats(c), "", {}, {}},
        {"an empty input counts as one byte", {}, withInput(args({"-v"}), ""), 0,
         "  (stdin): " + statistics(1, qv("").size()), qv(""), {}, {}},
        {"an output device without positions still gets the compressed count", {{"a", b}},
         [] {
             // /dev/null cannot tell how much was written to it, so the compressed size in the
             // statistics has to come from the tool's own count. Standard output is not captured
             // when a path is given, hence the std::nullopt in this row.
             Invocation call = args({"-vc", "a"});
             call.outputPath = "/dev/null";
             return call;
         }(),
         0, "  a:       " + stats(b), std::nullopt, {}, {}},
        {"decompression says done", {{"a.qv2", qv(a)}}, args({"-dv", "a.qv2"}), 0, "  a.qv2:   done\n", "",
         {{"a", a}}, {}},
        {"testing says ok", {{"a.qv2", qv(a)}, {"b.qv2", qv(b)}}, args({"-tv", "a.qv2", "b.qv2"}), 0,
         "  a.qv2:   ok\n  b.qv2:   ok\n", "", {}, {}},
        {"-vv frames the library's lines", {{"a.qv2", qv(a)}}, args({"-tvv", "a.qv2"}), 0,
         "  a.qv2:   " + anyText + "\n    ok\n", "", {}, {}},
        {"-vv decompression ends its lines before done", {{"a.qv2", qv(a)}}, args({"-dvv", "a.qv2"}), 0,
         "  a.qv2:   " + anyText + "\n    done\n", "", {{"a", a}}, {}},
        {"-vv puts a newline before the block lines", {{"a", a}}, args({"-vvk", "a"}), 0,
         "  a:       \n" + anyText + stats(a), "", {}, {}},
    });
}

TEST(DamagedInput, NotCompressedEmptyTruncatedCorrupt) {
    const std::string good = qv(text);
    // Data without the signature is a notice with exit value 0, while an empty, cut or damaged
    // file is an error with 2 that ends the whole run: after c.qv2 fails, b.qv2 is not touched.
    // The output is removed even when an earlier stream in the same file was good. Where the data
    // goes to standard output, some may already be written, so that text is left unchecked.
    runCases({
        {"not compressed, file to file", {{"x.qv2", "plain"}}, args({"-d", "x.qv2"}), 0,
         "qvek2: x.qv2 is not a qvek2 file.\n", "", {{"x.qv2", "plain"}, absent("x")}, {}},
        {"not compressed, verbose", {{"x.qv2", "plain"}}, args({"-dv", "x.qv2"}), 0,
         "  x.qv2:   not a qvek2 file.\n", "", {{"x.qv2", "plain"}, absent("x")}, {}},
        {"not compressed, quiet still says so", {{"x.qv2", "plain"}}, args({"-dq", "x.qv2"}), 0,
         "qvek2: x.qv2 is not a qvek2 file.\n", "", {{"x.qv2", "plain"}, absent("x")}, {}},
        {"not compressed, to stdout", {{"x.qv2", "plain"}}, args({"x.qv2"}, "qvcat"), 0,
         "qvcat: x.qv2 is not a qvek2 file.\n", "", {{"x.qv2", "plain"}}, {}},
        {"an empty file", {{"e.qv2", ""}}, args({"-d", "e.qv2"}), 2,
         endsUnexpectedly() + names("e.qv2", "e") + advice + deleting("e"), "", {{"e.qv2", ""}, absent("e")},
         {}},
        {"truncated, to stdout", {{"t.qv2", truncated(good)}}, args({"t.qv2"}, "qvcat"), 2,
         endsUnexpectedly("qvcat") + names("t.qv2", "(stdout)") + advice, std::nullopt,
         {{"t.qv2", truncated(good)}}, {}},
        {"corrupt, file to file", {{"c.qv2", corrupt(good)}}, args({"-d", "c.qv2"}), 2,
         corruptData() + names("c.qv2", "c") + advice + deleting("c"), "",
         {{"c.qv2", corrupt(good)}, absent("c")}, {}},
        {"corrupt, quiet", {{"c.qv2", corrupt(good)}}, args({"-dq", "c.qv2"}), 2, corruptData(), "",
         {{"c.qv2", corrupt(good)}, absent("c")}, {}},
        {"corrupt second of three", {{"a.qv2", good}, {"c.qv2", corrupt(good)}, {"b.qv2", good}},
         args({"-d", "a.qv2", "c.qv2", "b.qv2"}), 2,
         corruptData() + names("c.qv2", "c") + advice + deleting("c") + unprocessed(3, 1), "",
         {{"a", text}, absent("a.qv2"), absent("c"), {"b.qv2", good}, absent("b")}, {}},
        {"a good stream then a corrupt one", {{"j.qv2", good + corrupt(qv("more"))}}, args({"-d", "j.qv2"}),
         2, corruptData() + names("j.qv2", "j") + advice + deleting("j"), "", {absent("j")}, {}},
        {"corrupt from stdin", {}, withInput(args({"-d"}), corrupt(good)), 2,
         corruptData() + names("(stdin)", "(stdout)") + advice, std::nullopt, {}, {}},
    });
}

TEST(DamagedInput, ConcatenatedStreamsAndTrailingBytes) {
    // The two streams have different levels, 9 and 1, so the second must be read by its own header
    // and not with the first one's settings.
    const std::string joined = qv("first ") + qv("second", 1);
    // The extra bytes do not begin like a stream, which separates this case from the joined one.
    // Bytes that do begin a stream and are damaged lead to an error instead, as the row with a
    // good and then a corrupt stream shows.
    const std::string trailing = qv(text) + "garbage";
    // The same warning has three forms: with a newline before it when decompressing, without one
    // in a test, and on the name line in a verbose test, where "ok" then follows on a line of its
    // own. In each form the exit value is 0 and the good data is delivered.
    runCases({
        {"two streams back to back", {{"j.qv2", joined}}, args({"-d", "j.qv2"}), 0, "", "",
         {{"j", "first second"}, absent("j.qv2")}, {}},
        {"two streams pass the test", {{"j.qv2", joined}}, args({"-t", "j.qv2"}), 0, "", "", {}, {}},
        {"trailing garbage is ignored", {{"g.qv2", trailing}}, args({"-d", "g.qv2"}), 0,
         "\nqvek2: g.qv2: trailing garbage after EOF ignored\n", "", {{"g", text}, absent("g.qv2")}, {}},
        {"trailing garbage, quiet", {{"g.qv2", trailing}}, args({"-dq", "g.qv2"}), 0, "", "",
         {{"g", text}}, {}},
        {"trailing garbage on stdin", {}, withInput(args({"-d"}), trailing), 0,
         "\nqvek2: (stdin): trailing garbage after EOF ignored\n", text, {}, {}},
        {"trailing garbage passes the test", {{"g.qv2", trailing}}, args({"-t", "g.qv2"}), 0,
         "qvek2: g.qv2: trailing garbage after EOF ignored\n", "", {{"g.qv2", trailing}}, {}},
        {"trailing garbage passes the quiet test silently", {{"g.qv2", trailing}}, args({"-tq", "g.qv2"}), 0,
         "", "", {}, {}},
        {"trailing garbage, verbose test", {{"g.qv2", trailing}}, args({"-tv", "g.qv2"}), 0,
         "  g.qv2:   trailing garbage after EOF ignored\nok\n", "", {}, {}},
    });
}

TEST(TestMode, ReasonsAndRecoveryHint) {
    const std::string good = qv(text);
    // Unlike decompression, a test goes on after a damaged file, so the second file is tried too
    // and there is no warning about unprocessed files. A file without the signature counts as
    // failed here, with 2, where -d gives 0. A name that cannot be opened gives 1, and its message
    // says "input" where compression says "input file".
    runCases({
        {"corrupt then good", {{"c.qv2", corrupt(good)}, {"g.qv2", good}}, args({"-t", "c.qv2", "g.qv2"}), 2,
         "qvek2: c.qv2: data integrity (CRC) error in data\n" + recoveryHint, "",
         {{"c.qv2", corrupt(good)}, {"g.qv2", good}}, {}},
        {"corrupt, quiet", {{"c.qv2", corrupt(good)}}, args({"-tq", "c.qv2"}), 2,
         "qvek2: c.qv2: data integrity (CRC) error in data\n", "", {}, {}},
        {"truncated", {{"t.qv2", truncated(good)}}, args({"-t", "t.qv2"}), 2,
         "qvek2: t.qv2: file ends unexpectedly\n" + recoveryHint, "", {}, {}},
        {"empty", {{"e.qv2", ""}}, args({"-t", "e.qv2"}), 2,
         "qvek2: e.qv2: file ends unexpectedly\n" + recoveryHint, "", {{"e.qv2", ""}}, {}},
        {"not compressed", {{"x", "plain"}}, args({"-t", "x"}), 2,
         "qvek2: x: bad magic number (file not created by qvek2)\n" + recoveryHint, "", {{"x", "plain"}}, {}},
        {"verbose reasons complete the name line", {{"g.qv2", good}, {"c.qv2", corrupt(good)}},
         args({"-tv", "g.qv2", "c.qv2"}), 2,
         "  g.qv2:   ok\n  c.qv2:   data integrity (CRC) error in data\n" + recoveryHint, "", {}, {}},
        {"stdin", {}, withInput(args({"-t"}), truncated(good)), 2,
         "qvek2: (stdin): file ends unexpectedly\n" + recoveryHint, "", {}, {}},
        {"a missing file", {}, args({"-t", "nofile"}), 1,
         "qvek2: Can't open input nofile: No such file or directory.\n", "", {}, {}},
        {"a wildcard", {}, args({"-t", "x*"}), 1, "qvek2: There are no files matching `x*'.\n", "", {}, {}},
    });
}

// ---------------------------------------------------------------------------
// --list: the summary of each file from its block index, every block with
// -v, and -t's reasons and exit values for what it cannot list.

const std::string listHeader = "Strms  Blocks   Compressed  Uncompressed   Ratio  Check  Filename\n";
// The 65 dashes are the width of the header from its first letter to the end of "Filename", so the
// two must be changed together.
const std::string listRule = std::string(65, '-') + "\n";
const std::string blockHeader =
    "  Stream   Block        BitOffset   BitLength     UncompOffset  UncompSize       CRC\n";

// The small fixtures' lines, byte for byte: the encoder is fixed, so these
// catch a change of the columns as well as of the figures.
const std::string foxLine = "    1       1         80 B          44 B   1.818  ok     fox.qv2\n";
// The ratio in a listing is compressed size over uncompressed: 39 / 2 = 19.500 here and 80 / 44 =
// 1.818 above. It is the reverse of the "x:1" figure that statistics() builds for -v, which would
// be 0.550 for the second.
const std::string ayLine = "    1       1         39 B           2 B  19.500  ok     ay.qv2\n";
// The block starts at bit 32, after the four bytes of signature and level. The figures agree with
// the file size: 32 bits, 525 for the block and 80 for the stream's end make 637, which fill 80
// bytes. The checksum is in hexadecimal.
const std::string foxBlock = "       1       1               32         525                0          44  3157e994\n";
// The same sum for the smaller stream: 32 + 196 + 80 = 308 bits, rounded up to 39 bytes.
const std::string ayBlock = "       1       1               32         196                0           2  8ec9eddc\n";

TEST(ListMode, SummariesBlocksAndTotals) {
    const std::string fox = qv(text);
    const std::string ay = qv("ay");
    // A stream without data takes 14 bytes and has no block. It counts in the Strms and Compressed
    // columns and in no other.
    const std::string emptyStream = qv("");
    // In the row with four streams, ay is the third: it starts after 80 + 14 = 94 bytes, so its
    // block is at bit 94 * 8 + 32 = 784, and its data begins at offset 44. The total is 80 + 14 +
    // 39 + 14 = 147 bytes. Without data there is no ratio, shown as dashes. The unit is chosen
    // with the rounding in mind: 1048575 bytes would round to 1024.0 KiB and appear as 1.0 MiB.
    runCases({
        {"one file", {{"fox.qv2", fox}}, args({"--list", "fox.qv2"}), 0, "", listHeader + foxLine,
         {{"fox.qv2", fox}}, {}},
        {"several files and their totals", {{"fox.qv2", fox}, {"ay.qv2", ay}},
         args({"--list", "fox.qv2", "ay.qv2"}), 0, "",
         listHeader + foxLine + ayLine + listRule +
             "    2       2        119 B          46 B   2.587  ok     2 files\n",
         {{"fox.qv2", fox}, {"ay.qv2", ay}}, {}},
        {"-v: each file's blocks and exact sizes, then the totals", {{"fox.qv2", fox}, {"ay.qv2", ay}},
         args({"--list", "-v", "fox.qv2", "ay.qv2"}), 0, "",
         listHeader + foxLine + blockHeader + foxBlock +
             "  Bytes: compressed 80, uncompressed 44, ignored after the streams 0\n"
             "\n" + listHeader + ayLine + blockHeader + ayBlock +
             "  Bytes: compressed 39, uncompressed 2, ignored after the streams 0\n"
             "\n" + listRule +
             "    2       2        119 B          46 B   2.587  ok     2 files\n"
             "  Bytes: compressed 119, uncompressed 46, ignored after the streams 0\n",
         {}, {}},
        // Empty streams have no blocks, so only the bytes they take show them.
        {"concatenated streams, empty ones among them and last", {{"j.qv2", fox + emptyStream + ay + emptyStream}},
         args({"--list", "-v", "j.qv2"}), 0, "",
         listHeader + "    4       2        147 B          46 B   3.196  ok     j.qv2\n" + blockHeader + foxBlock +
             "       3       1              784         196               44           2  8ec9eddc\n"
             "  Bytes: compressed 147, uncompressed 46, ignored after the streams 0\n",
         {}, {}},
        {"empty streams only", {{"e.qv2", emptyStream + emptyStream}}, args({"--list", "e.qv2"}), 0, "",
         listHeader + "    2       0         28 B           0 B     ---  ok     e.qv2\n", {}, {}},
        {"trailing garbage: -t's warning, and its bytes in -v", {{"fox.qv2", fox + "junk"}},
         args({"--list", "-v", "fox.qv2"}), 0, "qvek2: fox.qv2: trailing garbage after EOF ignored\n",
         listHeader + foxLine + blockHeader + foxBlock +
             "  Bytes: compressed 80, uncompressed 44, ignored after the streams 4\n",
         {{"fox.qv2", fox + "junk"}}, {}},
        {"trailing garbage, quiet", {{"fox.qv2", fox + "junk"}}, args({"--list", "-q", "fox.qv2"}), 0, "",
         listHeader + foxLine, {}, {}},
        {"sizes at the units' edges",
         {{"a.qv2", qv(std::string(1023, 'a'))}, {"b.qv2", qv(std::string(1024, 'a'))},
          {"c.qv2", qv(std::string(1048575, 'a'))}},
         args({"--list", "a.qv2", "b.qv2", "c.qv2"}), 0, "",
         listHeader +
             "    1       1         42 B        1023 B   0.041  ok     a.qv2\n"
             "    1       1         45 B       1.0 KiB   0.044  ok     b.qv2\n"
             "    1       1         48 B       1.0 MiB   0.000  ok     c.qv2\n" +
             listRule + "    3       3        135 B       1.0 MiB   0.000  ok     3 files\n",
         {}, {}},
    });
}

TEST(ListMode, DamagedMissingAndRefusedFiles) {
    const std::string fox = qv(text);
    // Nobody writes to this FIFO, so opening it for reading would block. A tool that did so would
    // hang until the runner's deadline ends it; the refusal must come from looking at the file's
    // type first.
    const auto fifo = [](Sandbox& box) { ASSERT_EQ(::mkfifo(box.at("p.qv2").c_str(), 0600), 0); };
    const auto directory = [](Sandbox& box) { fs::create_directory(box.at("dir")); };
    // The totals cover the files that could be listed: 80 + 80 = 160 and 44 + 44 = 88, under "2
    // files", though the call that uses this names three. A damaged or missing file between them
    // leaves no line and adds nothing.
    const std::string twoFoxes = listHeader + foxLine +
                                 "    1       1         80 B          44 B   1.818  ok     b.qv2\n" +
                                 listRule + "    2       2        160 B          88 B   1.818  ok     2 files\n";
    const std::string missing = "qvek2: Can't open input nofile: No such file or directory.\n";
    // The header appears with the first file that can be listed, so a run with nothing to list
    // prints nothing on standard output. Reasons go to standard error and the worst one sets the
    // exit value: 2 for damage outranks 1 for a missing file, whichever comes first. In the
    // directory row b.qv2 is written before a.qv2, so the order of the lines is the tool's
    // sorting, and the uncompressed notes file is passed over silently.
    runCases({
        {"a damaged file between good ones", {{"fox.qv2", fox}, {"c.qv2", corrupt(fox)}, {"b.qv2", fox}},
         args({"--list", "fox.qv2", "c.qv2", "b.qv2"}), 2,
         "qvek2: c.qv2: data integrity (CRC) error in data\n" + recoveryHint, twoFoxes,
         {{"c.qv2", corrupt(fox)}}, {}},
        {"damaged, quiet", {{"c.qv2", corrupt(fox)}}, args({"--list", "-q", "c.qv2"}), 2,
         "qvek2: c.qv2: data integrity (CRC) error in data\n", "", {}, {}},
        {"a good stream then a damaged one", {{"j.qv2", fox + corrupt(qv("more"))}}, args({"--list", "j.qv2"}), 2,
         "qvek2: j.qv2: data integrity (CRC) error in data\n" + recoveryHint, "", {}, {}},
        {"truncated", {{"t.qv2", truncated(fox)}}, args({"--list", "t.qv2"}), 2,
         "qvek2: t.qv2: file ends unexpectedly\n" + recoveryHint, "", {}, {}},
        {"an empty file", {{"e.qv2", ""}}, args({"--list", "e.qv2"}), 2,
         "qvek2: e.qv2: file ends unexpectedly\n" + recoveryHint, "", {{"e.qv2", ""}}, {}},
        {"not compressed", {{"x", "plain"}}, args({"--list", "x"}), 2,
         "qvek2: x: bad magic number (file not created by qvek2)\n" + recoveryHint, "", {{"x", "plain"}}, {}},
        {"a missing file among good ones", {{"fox.qv2", fox}, {"b.qv2", fox}},
         args({"--list", "fox.qv2", "nofile", "b.qv2"}), 1, missing, twoFoxes, {}, {}},
        {"a missing file and a damaged one: the damage decides", {{"c.qv2", corrupt(fox)}},
         args({"--list", "-q", "nofile", "c.qv2"}), 2,
         missing + "qvek2: c.qv2: data integrity (CRC) error in data\n", "", {}, {}},
        {"a wildcard", {}, args({"--list", "x*"}), 1, "qvek2: There are no files matching `x*'.\n", "", {}, {}},
        {"a FIFO is refused before it is opened", {}, args({"--list", "p.qv2"}), 1,
         "qvek2: Input file p.qv2 is not a normal file.\n", "", {}, fifo},
        {"a FIFO, quiet", {}, args({"--list", "-q", "p.qv2"}), 1, "", "", {}, fifo},
        {"a directory without --recursive", {}, args({"--list", "dir"}), 1,
         "qvek2: Input file dir is not a normal file.\n", "", {}, directory},
        {"--recursive takes the compressed names in order", {{"d/b.qv2", fox}, {"d/a.qv2", qv("ay")}, {"d/notes", "x"}},
         args({"--list", "--recursive", "d"}), 0, "",
         listHeader + "    1       1         39 B           2 B  19.500  ok     d/a.qv2\n"
                      "    1       1         80 B          44 B   1.818  ok     d/b.qv2\n" +
             listRule + "    2       2        119 B          46 B   2.587  ok     2 files\n",
         {}, {}},
        {"standard input is refused", {}, withInput(args({"--list"}), fox), 1,
         "qvek2: --list reads named files only, not standard input.\n", "", {}, {}},
        {"so is `-'", {}, withInput(args({"--list", "-"}), fox), 1,
         "qvek2: --list reads named files only, not standard input.\n", "", {}, {}},
    });
}

// --list is an operation mode like -d, -z and -t: the long flags come after
// the short ones, and of those the last one counts. Nothing is written or
// deleted in it, so -k and -f change nothing; -c is refused as with -t.
TEST(ListMode, AmongTheOtherModes) {
    const std::string fox = qv(text);
    const std::string cAndList = "qvek2: -c and --list cannot be used together.\n";
    // --list before -t still lists, because -t is a short flag and is applied earlier; --list
    // before --decompress does not, because both are long and the last one counts. The name qvcat
    // implies -c, so it meets the same refusal as an explicit -c, with its own name in the
    // message. The rows that check files show that the input stays and that no fox file is
    // written.
    runCases({
        {"after -d", {{"fox.qv2", fox}}, args({"-d", "--list", "fox.qv2"}), 0, "", listHeader + foxLine,
         {{"fox.qv2", fox}, absent("fox")}, {}},
        {"before -t, still after it", {{"fox.qv2", fox}}, args({"--list", "-t", "fox.qv2"}), 0, "",
         listHeader + foxLine, {}, {}},
        {"before --decompress", {{"fox.qv2", fox}}, args({"--list", "--decompress", "fox.qv2"}), 0, "", "",
         {{"fox", text}, absent("fox.qv2")}, {}},
        {"with -k and -f", {{"fox.qv2", fox}}, args({"--list", "-kf", "fox.qv2"}), 0, "", listHeader + foxLine,
         {{"fox.qv2", fox}, absent("fox")}, {}},
        {"with -c", {{"fox.qv2", fox}}, args({"--list", "-c", "fox.qv2"}), 1, cAndList, "", {}, {}},
        {"with -c and no names", {}, args({"-c", "--list"}), 1, cAndList, "", {}, {}},
        {"invoked as qvcat", {{"fox.qv2", fox}}, args({"--list", "fox.qv2"}, "qvcat"), 1,
         "qvcat: -c and --list cannot be used together.\n", "", {}, {}},
        {"invoked as qunvek2", {{"fox.qv2", fox}}, args({"--list", "fox.qv2"}, "qunvek2"), 0, "",
         listHeader + foxLine, {}, {}},
        {"from the environment", {{"fox.qv2", fox}},
         withEnvironment(args({"fox.qv2"}), {{"QVEK2", "--list"}}), 0, "", listHeader + foxLine, {}, {}},
    });
}

// Each block line against the library's own index of the same bytes: a
// file of several blocks in two streams of different levels.
TEST(ListMode, BlockLinesAreTheLibraryIndex) {
    // The cut gives a fixed amount of data, small enough to compress quickly and large enough for
    // several blocks at a low level.
    const std::string data = readFile(fs::path(QVEK2_CORPUS_DIR) / "large/E.coli").substr(0, 700000);
    // At 100k a block the first stream takes about 7 blocks, and at 200k the second takes about 2
    // for its 250000 bytes. The check below for more than 8 relies on that, so shortening either
    // part can break it.
    const std::string file = qv(data, 1) + qv(data.substr(0, 250000), 2);
    QvIndex* index = nullptr;
    // Built from the same bytes that the tool will read from its file, so the two must agree entry
    // by entry. The test owns the index and releases it at the end.
    ASSERT_EQ(qvIndexBuild(&index, file.data(), file.size(), 1, nullptr, nullptr, nullptr), QvStatus::OK);
    const uint64_t count = qvIndexEntryCount(index);
    ASSERT_GT(count, 8u);

    Sandbox box;
    writeFile(box.at("f.qv2"), file);
    const Outcome o = box.run(args({"--list", "-v", "f.qv2"}));
    EXPECT_EQ(o.exitValue, 0);
    EXPECT_EQ(o.err, "");
    // The output is taken line by line in the order the tool prints it: header, summary, block
    // header, one line for each block, then the byte counts. Each getline call below depends on
    // the one before it.
    std::istringstream lines(o.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line + "\n", listHeader);
    std::getline(lines, line);
    // Only the first two columns are read. The sizes after them are rounded and carry units, and
    // the exact ones are checked in the last line.
    std::istringstream summary(line);
    uint64_t streams = 0, blocks = 0;
    summary >> streams >> blocks;
    EXPECT_EQ(streams, 2u);
    EXPECT_EQ(blocks, count);
    std::getline(lines, line);
    EXPECT_EQ(line + "\n", blockHeader);
    for (uint64_t i = 0; i < count; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        QvIndexEntry entry{};
        // Fatal on purpose: without an entry to compare with, or without a line, the checks below
        // would only repeat values from the round before.
        ASSERT_EQ(qvIndexEntry(index, i, &entry), QvStatus::OK);
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream fields(line);
        uint64_t stream = 0, block = 0, bitOffset = 0, bitLength = 0, offset = 0, length = 0;
        uint32_t crc = 0;
        // The switch to hexadecimal stands just before the checksum, since it stays in force for
        // what is read after it; the six numbers before it are decimal.
        fields >> stream >> block >> bitOffset >> bitLength >> offset >> length >> std::hex >> crc;
        EXPECT_FALSE(fields.fail()) << line;
        // The index counts streams and blocks from 0 and the listing from 1. The second stream of
        // the file is number 1 in the entry and 2 on the line.
        EXPECT_EQ(stream, entry.streamNumber + 1u);
        EXPECT_EQ(block, entry.blockNumber + 1u);
        EXPECT_EQ(bitOffset, entry.bitOffset);
        EXPECT_EQ(bitLength, entry.bitLength);
        EXPECT_EQ(offset, entry.uncompressedOffset);
        EXPECT_EQ(length, entry.uncompressedLength);
        EXPECT_EQ(crc, entry.blockCRC);
    }
    // With the full 700000 bytes of input the uncompressed total is 950000. The compressed size
    // comes from the index, and nothing may follow the second stream.
    std::getline(lines, line);
    EXPECT_EQ(line, "  Bytes: compressed " + std::to_string(qvIndexCompressedSize(index)) + ", uncompressed " +
                        std::to_string(data.size() + 250000) + ", ignored after the streams 0");
    // A listing of one file ends here: the rule and the line of totals belong to runs with several
    // files.
    EXPECT_FALSE(std::getline(lines, line)) << line;
    qvIndexFree(index);
}

// The file is mapped, not read: listing a file with gigabytes after its
// stream takes no memory for them. The limit is on the data the tool may
// allocate, which a read-only mapping does not count against.
TEST(ListMode, ALargeFileIsMappedNotRead) {
    // The memory a sanitizer reserves for itself would reach the limit set below before the tool's
    // own use mattered, so the result would say nothing.
    if (qvek2_test::kSanitizerBuild) GTEST_SKIP() << "a sanitizer's shadow memory counts against the data limit";
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit here";
    Sandbox box;
    writeFile(box.at("big.qv2"), qv(text));
    // The 64-bit type comes before the shift, as a shift of a 32-bit 4 by 30 would lose the value.
    // The result is 4294967296 bytes.
    constexpr uint64_t size = uint64_t{4} << 30;
    std::error_code grown;
    // Extends the 80-byte stream with a hole that reads as zeros. The form with an error code is
    // used so that a file system without room or support for such a file leads to a skip and not
    // to an exception.
    fs::resize_file(box.at("big.qv2"), size, grown);
    if (grown) GTEST_SKIP() << "no file of 4 GiB here: " << grown.message();
    struct stat status {};
    ASSERT_EQ(::stat(box.at("big.qv2").c_str(), &status), 0);
    // st_blocks counts units of 512 bytes. More than 1 MiB of them means that the zeros were
    // really stored, and the test would then be using gigabytes of disk.
    if (static_cast<uint64_t>(status.st_blocks) * 512 > (uint64_t{1} << 20))
        GTEST_SKIP() << "this file system stores the hole";
    // Two workers, so that their stacks and work areas fit under the limit
    // whatever the machine's CPU count.
    Invocation call = args({"--list", "-v", "--threads=2", "big.qv2"});
    // The limit is 256 << 20 = 268435456 bytes, a sixteenth of the file's size, so reading the
    // file into memory would fail. prlimit sets it and then becomes the tool, which inherits it.
    call.launcher = {"/usr/bin/prlimit", "--data=" + std::to_string(256 << 20)};
    const Outcome o = box.run(call);
    EXPECT_EQ(o.exitValue, 0);
    EXPECT_EQ(o.err, "qvek2: big.qv2: trailing garbage after EOF ignored\n");
    // The zeros are not a stream, so they are counted as ignored bytes: 4294967296 - 80 =
    // 4294967216. That is above the range of 32 bits, so a narrower counter would show here.
    EXPECT_EQ(o.out, listHeader + "    1       1         80 B          44 B   1.818  ok     big.qv2\n" + blockHeader +
                         foxBlock + "  Bytes: compressed 80, uncompressed 44, ignored after the streams " +
                         std::to_string(size - 80) + "\n");
}

// A refused file is skipped and the run goes on, but the run ends with 1;
// a higher value due for another file wins, and a run with nothing refused
// keeps the value it had.
TEST(ExitValues, RefusalsAmongOtherOutcomes) {
    const std::string good = qv(text);
    const std::string missing = "qvek2: Can't open input file nofile: No such file or directory.\n";
    // The rows put the refused name first, in the middle and last, so the value cannot depend on
    // the position. A later file that ends well does not reset the 1, and damage found after a
    // refusal raises it to 2. The last row differs: a bad flag is found before the first file is
    // opened, so a stays uncompressed although it stands before the flag.
    runCases({
        {"all done", {{"a", text}, {"b", text}}, args({"a", "b"}), 0, "", "",
         {{"a.qv2", good}, {"b.qv2", good}}, {}},
        {"a refusal between two done files", {{"a", text}, {"b", text}}, args({"a", "nofile", "b"}), 1,
         missing, "", {{"a.qv2", good}, {"b.qv2", good}}, {}},
        {"a refusal, then corrupt data", {{"c.qv2", corrupt(good)}}, args({"-d", "nofile", "c.qv2"}), 2,
         "qvek2: Can't open input file nofile: No such file or directory.\n" + corruptData() +
             names("c.qv2", "c") + advice + deleting("c"),
         "", {{"c.qv2", corrupt(good)}, absent("c")}, {}},
        {"a refusal and a failed test", {{"c.qv2", corrupt(good)}}, args({"-tq", "nofile", "c.qv2"}), 2,
         "qvek2: Can't open input nofile: No such file or directory.\n"
         "qvek2: c.qv2: data integrity (CRC) error in data\n",
         "", {}, {}},
        {"a refusal, then a test that passes", {{"g.qv2", good}}, args({"-t", "g.qv2", "nofile"}), 1,
         "qvek2: Can't open input nofile: No such file or directory.\n", "", {}, {}},
        {"a refusal, then a file that is not compressed", {{"x.qv2", "plain"}},
         args({"-d", "nofile.qv2", "x.qv2"}), 1,
         "qvek2: Can't open input file nofile.qv2: No such file or directory.\n"
         "qvek2: x.qv2 is not a qvek2 file.\n",
         "", {{"x.qv2", "plain"}}, {}},
        {"a file that is not compressed alone", {{"x.qv2", "plain"}}, args({"-d", "x.qv2"}), 0,
         "qvek2: x.qv2 is not a qvek2 file.\n", "", {{"x.qv2", "plain"}}, {}},
        {"trailing garbage is a warning", {{"g.qv2", good + "junk"}}, args({"-t", "g.qv2"}), 0,
         "qvek2: g.qv2: trailing garbage after EOF ignored\n", "", {}, {}},
        {"a bad flag ends the run before any file", {{"a", text}}, args({"a", "-x"}), 1, badFlag("-x"), "",
         {{"a", text}, absent("a.qv2")}, {}},
    });
}

// `qvek2 -c f >> f` would read back what it writes. Standard output is
// opened here without truncation, as `>>` or `1<>` leave it.
TEST(FileNames, StandardOutputThatIsTheInput) {
    const std::string good = qv(text);
    // The output is named (stdout) whatever file stands behind it; the tool has only the
    // descriptor and recognises the file by that.
    const auto same = [](const std::string& input) {
        return "qvek2: Input file " + input + " and output file (stdout) are the same file.\n";
    };
    struct OutputCase {
        std::string title;
        std::vector<std::string> arguments;
        std::string outputFile;  // in the work directory; "<stdin>": the standard input's file
        int exitValue;
        std::string err;
    };
    // The row with the link opens a through another name, so the comparison must be of files and
    // not of names. The last row guards the other side: redirecting to an unrelated file must go
    // on working.
    const std::vector<OutputCase> cases = {
        {"compressing a file to itself", {"-c", "a"}, "a", 1, same("a")},
        {"decompressing a file to itself", {"-dc", "g.qv2"}, "g.qv2", 1, same("g.qv2")},
        {"standard input to itself", {}, "<stdin>", 1, same("(stdin)")},
        {"decompressing standard input to itself", {"-d"}, "<stdin>", 1, same("(stdin)")},
        {"a link to the input", {"-c", "a"}, "link", 1, same("a")},
        {"another file is fine", {"-c", "a"}, "other", 0, ""},
    };
    // Each case gets the same four files, of which it uses one or two. This lets the checks at the
    // end run for all of them and show that neither a nor g.qv2 was changed.
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.title);
        Sandbox box;
        writeFile(box.at("a"), text);
        writeFile(box.at("g.qv2"), good);
        // It has to exist beforehand, because the runner opens an output path without creating it.
        // Being empty, it holds just the new stream afterwards, although nothing truncates it.
        writeFile(box.at("other"), "");
        fs::create_symlink("a", box.at("link"));
        Invocation call = args(c.arguments);
        // The row without arguments compresses and gets plain text; the others get a valid stream,
        // which matters for the row that decompresses standard input and is unused where a file is
        // named.
        call.input = c.arguments.empty() ? text : good;
        // The runner keeps the standard input's file beside the work directory, under this name.
        // The path must follow it if the runner changes, or the two descriptors would no longer
        // share a file.
        const fs::path stdinFile = box.work().parent_path() / "stdin";
        call.outputPath = c.outputFile == "<stdin>" ? stdinFile.string() : box.at(c.outputFile).string();
        // Puts the content in place for the output side; start() writes the same content to the
        // same file again before the child opens it, once for reading and once for writing.
        if (c.outputFile == "<stdin>") writeFile(stdinFile, *call.input);
        const Outcome outcome = box.run(call);
        EXPECT_EQ(outcome.exitValue, c.exitValue);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(readFile(box.at("a")), text);
        EXPECT_EQ(readFile(box.at("g.qv2")), good);
        // The refusal has to come before the first byte is written, so the file must still hold
        // exactly what was offered as input.
        if (c.outputFile == "<stdin>") {
            EXPECT_EQ(readFile(stdinFile), *call.input);
        }
        if (c.outputFile == "other") {
            EXPECT_EQ(readFile(box.at("other")), good);
        }
    }
}

// --recursive hands each regular file under a named directory to the same
// per-file operation, in byte order of names, never through a symbolic link;
// decompressing and testing take only the compressed names.
TEST(FileNames, RecursiveDirectories) {
    const std::string good = qv(text);
    // Runs after the files of the row are written, so d may exist already; creating a directory
    // that is there is not an error. It adds what the walk must pass over: an empty directory, a
    // FIFO, and links to a directory and to a file outside the tree.
    const auto tree = [](Sandbox& box) {
        fs::create_directories(box.at("d/sub/deep"));
        fs::create_directory(box.at("d/empty"));
        fs::create_directory(box.at("elsewhere"));
        writeFile(box.at("elsewhere/far"), "far");
        // The target is relative to the link's own directory d, so it leads to elsewhere beside d.
        // Following either link would compress elsewhere/far, which the untouched list would
        // notice.
        fs::create_symlink("../elsewhere", box.at("d/dirlink"));
        fs::create_symlink("../elsewhere/far", box.at("d/filelink"));
        ASSERT_EQ(::mkfifo(box.at("d/fifo").c_str(), 0600), 0);
    };
    // b is listed, and so created, before a. The expected output has them the other way round, so
    // an order taken from the directory as it stands could fail the test.
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"d/b", "bee"}, {"d/a", "ay"}, {"d/sub/deep/c", text}};
    // Belongs to the rows that use the tree step, as the files are made there. The original
    // content and the missing .qv2 together show that the walk did not reach them.
    const std::vector<FileState> untouched = {{"elsewhere/far", "far"}, absent("elsewhere/far.qv2"),
                                              absent("d/fifo.qv2")};
    // Takes the first list by value and extends that copy, so the shared list of untouched files
    // stays as it is for the next row.
    auto with = [](std::vector<FileState> states, const std::vector<FileState>& more) {
        states.insert(states.end(), more.begin(), more.end());
        return states;
    };
    // A slash after the directory does not double in the names. Compressing takes each regular
    // file, so old.qv2 is refused as it would be by name, while decompressing and testing pass
    // over notes without a message and with no effect on the exit value. The FIFO is skipped
    // silently as well: the tree rows expect an empty standard error and 0.
    runCases({
        {"compressing a tree", plain, args({"--recursive", "d"}), 0, "", "",
         with({{"d/a.qv2", qv("ay")}, {"d/b.qv2", qv("bee")}, {"d/sub/deep/c.qv2", good}, absent("d/a"),
               absent("d/sub/deep/c")},
              untouched),
         tree},
        {"files in byte order, to standard output", plain, args({"-c", "--recursive", "d"}), 0, "",
         qv("ay") + qv("bee") + good, with({{"d/a", "ay"}, absent("d/a.qv2")}, untouched), tree},
        {"a trailing slash and a named file beside it", {{"d/a", "ay"}, {"top", text}},
         args({"-k", "--recursive", "d/", "top"}), 0, "", "",
         {{"d/a", "ay"}, {"d/a.qv2", qv("ay")}, {"top.qv2", good}}, {}},
        {"the same refusals per file", {{"d/a", "ay"}, {"d/old.qv2", good}}, args({"--recursive", "d"}), 1,
         "qvek2: Input file d/old.qv2 already has .qv2 suffix.\n", "",
         {{"d/a.qv2", qv("ay")}, {"d/old.qv2", good}, absent("d/old.qv2.qv2")}, {}},
        {"decompressing takes only compressed names",
         {{"d/a.qv2", qv("ay")}, {"d/notes", "plain"}, {"d/sub/deep/c.tqv", good}},
         args({"-d", "--recursive", "d"}), 0, "", "",
         with({{"d/a", "ay"}, absent("d/a.qv2"), {"d/notes", "plain"}, absent("d/notes.out"),
               {"d/sub/deep/c.tar", text}},
              untouched),
         tree},
        {"testing a tree", {{"d/a.qv2", qv("ay")}, {"d/sub/c.qv2", corrupt(good)}, {"d/notes", "plain"}},
         args({"-t", "--recursive", "d"}), 2,
         "qvek2: d/sub/c.qv2: data integrity (CRC) error in data\n" + recoveryHint, "",
         {{"d/a.qv2", qv("ay")}}, {}},
        {"a directory without --recursive is still refused", {{"d/a", "ay"}}, args({"d"}), 1,
         "qvek2: Input file d is not a normal file.\n", "", {{"d/a", "ay"}, absent("d/a.qv2")}, {}},
    });
}

TEST(Terminals, RefusedAndAllowedDirections) {
    if (!terminalsAvailable()) GTEST_SKIP() << "no pseudo-terminals here";
    // Puts the tool's standard input, output or both on one pseudo-terminal. With either of them
    // the runner returns what the terminal showed as the output, in place of the captured file.
    const auto onTerminal = [](Invocation call, bool input, bool output) {
        call.inputTerminal = input;
        call.outputTerminal = output;
        return call;
    };
    // Builds both lines of the message from one verb: "write" goes with "to" and any other with
    // "from". The help line repeats the name the tool was started with.
    const auto refusal = [](const std::string& name, const std::string& what) {
        return name + ": I won't " + what + " compressed data " + (what == "write" ? "to" : "from") +
               " a terminal.\n" + name + ": For help, type: `" + name + " --help'.\n";
    };
    // What counts is the side that would carry compressed data: the output when compressing, the
    // input when decompressing or testing. Standard error goes to a file even here, so the message
    // can be compared exactly.
    runCases({
        {"compressing to a terminal", {}, onTerminal(args({}), false, true), 1, refusal("qvek2", "write"),
         std::nullopt, {}, {}},
        {"compressing a file to a terminal", {{"a", text}}, onTerminal(args({"-c", "a"}), false, true), 1,
         refusal("qvek2", "write"), std::nullopt, {{"a", text}}, {}},
        {"decompressing from a terminal", {}, onTerminal(args({}, "qunvek2"), true, false), 1,
         refusal("qunvek2", "read"), "", {}, {}},
        {"testing from a terminal", {}, onTerminal(args({"-t"}), true, false), 1, refusal("qvek2", "read"),
         "", {}, {}},
    });
    // The allowed direction, plain text to a terminal. It is checked by searching for the phrase,
    // since a terminal may alter what passes through it, for example at line ends.
    Sandbox box;
    writeFile(box.at("a.qv2"), qv("to the terminal"));
    const Outcome shown = box.run(onTerminal(args({"a.qv2"}, "qvcat"), false, true));
    EXPECT_EQ(shown.exitValue, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_NE(shown.out.find("to the terminal"), std::string::npos);
}

TEST(Failures, InputAndOutputErrors) {
    // Writing to /dev/full fails with "No space left on device", which gives a write error on
    // demand without filling a disk.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const auto toFull = [](Invocation call) {
        call.outputPath = "/dev/full";
        return call;
    };
    const std::string big(100000, 'q');
    // The system's text is spelled out instead of a wildcard, because the cause is known in these
    // rows and the test should see that the right one is reported.
    const std::string ioFailure =
        "\nqvek2: I/O or other error, bailing out.  Possible reason follows.\nqvek2: No space left on device\n";
    // A write error ends the run with 1 at the first file, so b is reported as not processed. The
    // inputs must remain, as nothing complete was written. In the last row -f admits the directory
    // as an input, the output is created, and only the read fails, so the partial dir.qv2 has to
    // be removed again.
    runCases({
        {"compressing to stdout", {{"a", text}}, toFull(args({"-c", "a"})), 1,
         ioFailure + names("a", "(stdout)"), std::nullopt, {{"a", text}}, {}},
        {"compressing the first of two", {{"a", text}, {"b", text}}, toFull(args({"-c", "a", "b"})), 1,
         ioFailure + names("a", "(stdout)") + unprocessed(2, 1), std::nullopt, {{"a", text}, {"b", text}}, {}},
        {"decompressing to stdout", {{"a.qv2", qv(big)}}, toFull(args({"-dc", "a.qv2"})), 1,
         ioFailure + names("a.qv2", "(stdout)"), std::nullopt, {{"a.qv2", qv(big)}}, {}},
        {"quiet", {{"a", text}}, toFull(args({"-cq", "a"})), 1, ioFailure, std::nullopt, {}, {}},
        {"an unreadable input deletes the partial output", {}, args({"-f", "dir"}), 1,
         "\nqvek2: I/O or other error, bailing out.  Possible reason follows.\nqvek2: Is a directory\n" +
             names("dir", "dir.qv2") + deleting("dir.qv2"),
         "", {absent("dir.qv2")}, [](Sandbox& box) { fs::create_directory(box.at("dir")); }},
    });
}

// ---------------------------------------------------------------------------
// Behaviours that need more than one run or a signal

// Text that the block sort cannot take shortcuts on, so that compressing it
// takes long enough to be interrupted.
std::string largeText(std::size_t size) {
    std::string data;
    data.reserve(size);
    // A fixed start value gives the same text in each run, so a failure can be repeated.
    uint32_t state = 12345;
    static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ",
                                        "eta ", "theta ", "iota ", "kappa ", "lambda ", "mu\n"};
    while (data.size() < size) {
        // The product wraps modulo 2^32, which is defined for this unsigned type. The choices
        // below use bits from 16 upwards, because the low bits of such a generator repeat after a
        // short period. The first step gives 3554416254; shifted by 16 that is 54236, which leaves
        // 2 when divided by 3 and 8 when divided by 12, so the text begins with "iota ".
        state = state * 1103515245u + 12345u;
        if ((state >> 16) % 3 == 0) data += static_cast<char>('a' + (state >> 20) % 26);
        else data += words[(state >> 16) % 12];
    }
    // The last word can pass the wanted size by a few bytes; the cut makes the length exact.
    data.resize(size);
    return data;
}

TEST(Failures, InterruptDeletesThePartialOutputOnly) {
    Sandbox box;
    // 60 << 20 is 62914560 bytes, about 70 blocks at the default level. The file has to keep the
    // tool busy from the creation of its output until the signal arrives; a much smaller one could
    // be finished before that.
    const std::string large = largeText(60u << 20);
    writeFile(box.at("a"), text);
    writeFile(box.at("b"), large);
    writeFile(box.at("c"), text);
    // Only start() is called, so that the test can act while the tool runs. finish() has to
    // follow, as it is what collects the child and its output.
    const pid_t child = box.start(args({"a", "b", "c"}));

    // Wait for the second output to be created, then interrupt. The interval
    // is a bound on a hang, not a measurement.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    struct stat partial {};
    // The output's appearance shows that a is done and b is under way. The successful call also
    // leaves the file's attributes in partial for the check below.
    while (::stat(box.at("b.qv2").c_str(), &partial) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(box.at("b.qv2")));
    // The mask selects the rights of the group and of others. While the data is incomplete,
    // neither may have any, whatever the input's mode is.
    EXPECT_EQ(partial.st_mode & 077, 0u) << "an output being written is owner-only";
    ::kill(child, SIGINT);
    const Outcome outcome = box.finish(child);

    // The tool catches the signal and ends by itself with 1. Dying from it would give 128 + 2 =
    // 130 in the runner's count.
    EXPECT_EQ(outcome.exitValue, 1);
    // One file is left of three: a is complete, b was interrupted and is not counted, c was not
    // begun.
    EXPECT_EQ(outcome.err, "\nqvek2: Control-C or similar caught, quitting.\n" + deleting("b.qv2") +
                               unprocessed(3, 1));
    // The finished pair must stay as it was left: its output complete and its input gone. Only the
    // output in progress is removed, and the inputs b and c are unchanged.
    EXPECT_EQ(readFile(box.at("a.qv2")), qv(text));
    EXPECT_FALSE(fs::exists(box.at("a")));
    EXPECT_FALSE(fs::exists(box.at("b.qv2")));
    EXPECT_EQ(readFile(box.at("b")), large);
    EXPECT_EQ(readFile(box.at("c")), text);
    EXPECT_FALSE(fs::exists(box.at("c.qv2")));
}

// The system call a process's main thread is in, as the kernel reports it;
// empty where /proc does not say.
std::string systemCallOf(const std::string& process) {
    // The file's first word is the number of the system call, or a word such as "running" when the
    // process is not waiting. If it cannot be opened or read, the extraction fails and the empty
    // string is returned, which SignalCatchers uses to decide whether it can run.
    std::ifstream call("/proc/" + process + "/syscall");
    std::string number;
    call >> number;
    return number;
}

// Waits until the process's main thread is in read(2).
void waitUntilReading(pid_t process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        // Both sides are compared as text, so "running" and an empty answer simply do not match. A
        // process waiting for an empty FIFO stays in this call, so polling each millisecond will
        // find it.
        if (systemCallOf(std::to_string(process)) == std::to_string(SYS_read)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Records the failure and returns, so the caller still sends its signal and collects the
    // child.
    ADD_FAILURE() << "the tool never came to read its input";
}

// The tool reads a FIFO that the test holds open without writing, so it is
// known to wait inside its stream loop, with its output (if any) created,
// when the signal arrives.
TEST(Failures, SignalCatchers) {
    // Asks about the test's own process, which should be readable if the child's is. Without the
    // answer, waitUntilReading would time out in each case that has an output.
    if (systemCallOf("self").empty()) GTEST_SKIP() << "no /proc/PID/syscall here to tell when the tool reads";
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer defers asynchronous signals to its own points and cannot deliver the memory faults this test sends";
    struct SignalCase {
        std::string title;
        std::vector<std::string> arguments;  // the FIFO is always named p or p.qv2
        std::string fifo;
        std::string output;  // the file the tool creates; empty: none
        int signal;
        int exitValue;
        std::string err;
        // The two members with defaults come last, so that most rows can end before them.
        bool removeOutputFirst = false;  // someone else deletes it meanwhile
        std::vector<int> blockedByParent = {};
    };
    const std::string compressing =
        "\nqvek2: Caught a SIGSEGV or SIGBUS whilst compressing,\n\twhich probably indicates a bug in "
        "qvek2.  Please\n\treport it to me at: " + anyLine + "\n";
    const std::string decompressing =
        "\nqvek2: Caught a SIGSEGV or SIGBUS whilst decompressing,\n\twhich probably indicates that "
        "the compressed data\n\tis corrupted.\n";
    const std::string interrupted = "\nqvek2: Control-C or similar caught, quitting.\n";
    // The fault's exit value depends on the mode, 3 when compressing and 2 when decompressing or
    // testing. A signal that is not caught ends the process, which the runner reports as 128 plus
    // its number: 130 for SIGINT and 129 for SIGHUP. Rows that write a file pass -f, since the
    // FIFO would otherwise be refused as not a normal file. Quiet drops the deletion line but not
    // the first message.
    const std::vector<SignalCase> cases = {
        {"interrupt while compressing", {"-f", "p"}, "p", "p.qv2", SIGINT, 1,
         interrupted + deleting("p.qv2")},
        {"termination while decompressing", {"-df", "p.qv2"}, "p.qv2", "p", SIGTERM, 1,
         interrupted + deleting("p")},
        {"hang-up while compressing", {"-f", "p"}, "p", "p.qv2", SIGHUP, 1, interrupted + deleting("p.qv2")},
        {"hang-up while decompressing", {"-df", "p.qv2"}, "p.qv2", "p", SIGHUP, 1, interrupted + deleting("p")},
        {"quiet interrupt", {"-qf", "p"}, "p", "p.qv2", SIGINT, 1, interrupted},
        // Making the output its own unblocks the clean-up signals, blocked by
        // the parent or not, so that a partial output never outlives a run.
        {"interrupt that the parent had blocked", {"-f", "p"}, "p", "p.qv2", SIGINT, 1,
         interrupted + deleting("p.qv2"), false, {SIGINT, SIGTERM, SIGHUP}},
        {"a failed deletion is reported even when quiet", {"-qf", "p"}, "p", "p.qv2", SIGINT, 1,
         interrupted + "qvek2: WARNING: deletion of output file (apparently) failed.\n", true},
        {"memory fault while compressing", {"-f", "p"}, "p", "p.qv2", SIGSEGV, 3,
         compressing + names("p", "p.qv2") + deleting("p.qv2")},
        {"bus error while decompressing", {"-df", "p.qv2"}, "p.qv2", "p", SIGBUS, 2,
         decompressing + names("p.qv2", "p") + advice + deleting("p")},
        {"memory fault while testing deletes nothing", {"-t", "p.qv2"}, "p.qv2", "", SIGSEGV, 2,
         decompressing + names("p.qv2", "(none)") + advice},
        {"interrupt while testing deletes nothing", {"-t", "p.qv2"}, "p.qv2", "", SIGINT, 1, interrupted},
        {"memory fault while compressing to stdout", {"-c", "p"}, "p", "", SIGSEGV, 3,
         compressing + names("p", "(stdout)")},
        // Interrupts are caught only where there is a partial file to remove.
        {"interrupt while writing stdout is not caught", {"-c", "p"}, "p", "", SIGINT, 128 + SIGINT, ""},
        {"hang-up while writing stdout is not caught", {"-c", "p"}, "p", "", SIGHUP, 128 + SIGHUP, ""},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.title);
        Sandbox box;
        // The FIFO holds the tool at a known place: with a writer that sends nothing, its read
        // neither returns data nor sees the end of the input.
        ASSERT_EQ(::mkfifo(box.at(c.fifo).c_str(), 0600), 0);
        Invocation call = args(c.arguments);
        // The runner blocks these in the child before it starts the tool, and a blocked set
        // survives that step, so the tool begins as under such a parent.
        call.blockedSignals = c.blockedByParent;
        const pid_t child = box.start(call);
        // Opening the writing end returns once the tool has opened the FIFO.
        const int writer = ::open(box.at(c.fifo).c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        if (!c.output.empty()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            // The loop ends at the deadline too, so the assertion after it tells whether the
            // output really came.
            while (!fs::exists(box.at(c.output)) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(fs::exists(box.at(c.output)));
            // The output exists a moment before the tool counts it as its
            // own. The interrupt signals are held back over that moment, the
            // memory-fault ones cannot be, so the signal waits until the tool
            // reads its input, which it does only with the output its own.
            waitUntilReading(child);
            // Done after the tool is known to read and before the signal, so the file is missing
            // exactly when the tool tries to delete it and has to report that.
            if (c.removeOutputFirst) fs::remove(box.at(c.output));
        }
        // Without an output to wait for, any moment after the open will do:
        // the names are set and the catchers installed before it.
        ::kill(child, c.signal);
        // The writing end is closed only after this. Closing it earlier would end the input, and
        // the tool could finish normally instead of ending by the signal.
        const Outcome outcome = box.finish(child);
        ::close(writer);
        EXPECT_EQ(outcome.exitValue, c.exitValue);
        EXPECT_TRUE(matches(c.err.c_str(), outcome.err.c_str()))
            << "expected standard error:\n" << visible(c.err) << "\nactual:\n" << visible(outcome.err);
        if (!c.output.empty()) {
            // Holds for each row with an output, including the one in which the test removed the
            // file itself.
            EXPECT_FALSE(fs::exists(box.at(c.output)));
        }
        // The input must survive each kind of ending. The file's status is asked for without
        // opening it, as opening a FIFO could block.
        EXPECT_TRUE(fs::exists(fs::symlink_status(box.at(c.fifo))));
    }
}

// Under nohup a hang-up is meant to pass unnoticed: the run goes on to a
// complete output instead of stopping.
TEST(Failures, HangUpIgnoredUnderNohup) {
    if (::access("/usr/bin/nohup", X_OK) != 0) GTEST_SKIP() << "no nohup";
    Sandbox box;
    ASSERT_EQ(::mkfifo(box.at("p").c_str(), 0600), 0);
    Invocation call = args({"-f", "p"});
    // nohup sets hang-up to be ignored and then becomes the tool in the same process, so the
    // process number from start() is still the right one for the signal. It prints nothing here
    // because no stream is a terminal.
    call.launcher = {"/usr/bin/nohup"};
    const pid_t child = box.start(call);
    // Returns when the tool has opened its side. No data is sent yet, so the run cannot finish
    // before the signal.
    const int writer = ::open(box.at("p").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(box.at("p.qv2")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An output in place means that the tool has passed its set-up, so a catcher for hang-ups, if
    // it installed one in spite of nohup, would act on the signal below.
    ASSERT_TRUE(fs::exists(box.at("p.qv2")));
    ::kill(child, SIGHUP);
    // The data is sent after the signal on purpose: a complete output can only come from a tool
    // that survived it. The 44 bytes fit the pipe's buffer, so this does not wait for the reader,
    // and closing the FIFO then ends the input.
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);
    const Outcome outcome = box.finish(child);
    EXPECT_EQ(outcome.exitValue, 0);
    EXPECT_EQ(outcome.err, "");
    // The output must be complete and unchanged by the signal, the same stream as from an
    // undisturbed run.
    EXPECT_EQ(readFile(box.at("p.qv2")), qv(text));
}

TEST(Attributes, ModeAndTimesFollowTheFile) {
    Sandbox box;
    writeFile(box.at("a"), text);
    // 0640 differs from the owner-only mode of an output in progress and from the usual mode of a
    // new file, so finding it later shows that it was copied.
    ASSERT_EQ(::chmod(box.at("a").c_str(), 0640), 0);
    // The first entry is the access time and the second the modification time, as utimensat
    // expects them. The two differ, so a swap would show, and the nanoseconds show whether the
    // copy keeps more than whole seconds.
    const timespec times[2] = {{1000000000, 250}, {1100000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, box.at("a").c_str(), times, 0), 0);

    // A failed stat leaves this inner function only, and the test goes on. The mask drops the file
    // type and keeps the rights with the set-ID and sticky bits.
    const auto expectAttributes = [&](const std::string& name) {
        struct stat status {};
        ASSERT_EQ(::stat(box.at(name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(status.st_mtim.tv_sec, times[1].tv_sec) << name;
        EXPECT_EQ(status.st_mtim.tv_nsec, times[1].tv_nsec) << name;
        EXPECT_EQ(status.st_atim.tv_sec, times[0].tv_sec) << name;
    };
    // The attributes make two journeys, from a to a.qv2 and from there to a new a. Each run
    // removes its input, so the second check cannot be looking at the original file.
    ASSERT_EQ(box.run(args({"a"})).exitValue, 0);
    expectAttributes("a.qv2");
    ASSERT_EQ(box.run(args({"-d", "a.qv2"})).exitValue, 0);
    expectAttributes("a");
    // Read last, because reading the file earlier could move the access time that the check above
    // compares.
    EXPECT_EQ(readFile(box.at("a")), text);
}

// Set-user-ID and set-group-ID bits pass on only when the output got both
// the input's owner and its group; group rights only with the group. Files
// of other owners need root, and an unprivileged run needs a user to drop to.
TEST(Attributes, SetIdBitsOnlyWithOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other owners needs root";
    {
        // Runs the tool once with only its version to print. If the user cannot be changed, or
        // that user cannot reach the binary, the exit value is not 0 and the test is skipped, not
        // failed.
        Sandbox probe;
        Invocation call = args({"-V"});
        call.unprivileged = true;
        if (probe.run(call).exitValue != 0) GTEST_SKIP() << "the tool cannot run as user 65534 here";
    }
    constexpr uid_t root = 0;
    constexpr uid_t other = unprivilegedUser;
    constexpr gid_t otherGroup = unprivilegedGroup;
    struct AttributeCase {
        std::string title;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool unprivileged;  // the tool runs as `other`
        mode_t expectedMode;
        uid_t expectedOwner;
        gid_t expectedGroup;
    };
    // An unprivileged output belongs to 65534 for both user and group. In the third row the input
    // has that group already, so 06755 loses only its set-ID bits and becomes 0755. Where the
    // group differs too, its rights go as well: 0755 becomes 0705 and 0664 becomes 0604. The
    // rights of others stay, and they are what lets that user read root's files here.
    const std::vector<AttributeCase> cases = {
        {"root keeps owner, group and set-ID bits", root, 0, 06755, false, 06755, root, 0},
        {"root gives another owner and group with set-ID bits", other, otherGroup, 06755, false, 06755,
         other, otherGroup},
        {"group kept, owner not: no set-ID bits", root, otherGroup, 06755, true, 0755, other, otherGroup},
        {"neither kept: no set-ID bits and no group rights", root, 0, 06755, true, 0705, other, otherGroup},
        {"neither kept, plain mode: no group rights", root, 0, 0664, true, 0604, other, otherGroup},
    };
    const std::string compressed = qv(text);
    for (const AttributeCase& c : cases) {
        // Both directions are tried, as each could set the attributes in its own way.
        for (const bool decompressing : {false, true}) {
            SCOPED_TRACE(c.title + (decompressing ? ", decompressing" : ", compressing"));
            Sandbox box;
            const std::string input = decompressing ? "a.qv2" : "a";
            const std::string output = decompressing ? "a" : "a.qv2";
            writeFile(box.at(input), decompressing ? compressed : text);
            // The owner is set before the mode because changing the owner can clear the set-ID
            // bits; the other order could leave an input without the bits under test.
            ASSERT_EQ(::chown(box.at(input).c_str(), c.owner, c.group), 0);
            ASSERT_EQ(::chmod(box.at(input).c_str(), c.mode), 0);
            Invocation call = args({decompressing ? "-d" : "-z", input});
            call.unprivileged = c.unprivileged;
            const Outcome outcome = box.run(call);
            ASSERT_EQ(outcome.exitValue, 0) << outcome.err;
            struct stat status {};
            ASSERT_EQ(::stat(box.at(output).c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, c.expectedMode);
            EXPECT_EQ(status.st_uid, c.expectedOwner);
            EXPECT_EQ(status.st_gid, c.expectedGroup);
            EXPECT_EQ(readFile(box.at(output)), decompressing ? text : compressed);
            // The input is gone even where another user owned it. Removing a name takes rights to
            // the directory, which the runner opens to everyone for such a call.
            EXPECT_FALSE(fs::exists(box.at(input)));
        }
    }
}

// The order that keeps one copy on disk at every moment, read from the
// system calls the tool makes: the output's attributes are set through its
// descriptor, then its data and its directory are synchronised, and only
// after its close is the input removed. Runs without a deletion make no
// synchronisation at all.
TEST(Durability, OutputOnDiskBeforeTheInputIsDeleted) {
    if (qvek2_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's runtime makes system calls of its own, which the trace would count";
    // Traces a trivial command first. This finds a missing strace and also a system where it is
    // installed but may not trace.
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no working strace here";
    struct TraceCase {
        std::string title;
        std::vector<std::string> arguments;
        std::string input, output;  // output empty: standard output
        bool deletes;
    };
    const std::vector<TraceCase> cases = {
        {"compressing", {"a"}, "a", "a.qv2", true},
        {"decompressing", {"-d", "a.qv2"}, "a.qv2", "a", true},
        {"keeping the input", {"-k", "a"}, "a", "a.qv2", false},
        {"to standard output", {"-c", "a"}, "a", "", false},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.title);
        Sandbox box;
        // The name decides the content: a holds the plain text, and the other input, a.qv2, a
        // valid stream.
        writeFile(box.at(c.input), c.input == "a" ? text : qv(text));
        // Fixes the mode that the trace must show in the fchmod call, independent of the umask
        // under which the test runs.
        ASSERT_EQ(::chmod(box.at(c.input).c_str(), 0644), 0);
        // Kept beside the work directory and not in it, so the trace is no neighbour of the files
        // under test. The path is absolute because the child changes its directory before strace
        // starts.
        const std::string trace = (box.work() / ".." / "trace").lexically_normal().string();
        Invocation call = args(c.arguments);
        // strace records just the listed calls. It is not told to follow children or threads, so
        // each line begins with the call's name and no process number, which the search by prefix
        // below depends on.
        call.launcher = {"strace", "-o", trace, "-e",
                         "trace=openat,fchmod,fchown,utimensat,fsync,fdatasync,syncfs,close,unlink"};
        // The leak checker of a sanitizer build refuses to run under a tracer.
        call.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
        ASSERT_EQ(box.run(call).exitValue, 0);
        std::vector<std::string> lines;
        std::istringstream in(readFile(trace));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Gives the index of the first line from a position on that starts with the text, or the
        // number of lines if there is none. A missing call thus counts as later than all the
        // others, which the comparisons below use.
        const auto find = [&](const std::string& start, std::size_t from = 0) {
            for (std::size_t i = from; i < lines.size(); i++)
                if (lines[i].rfind(start, 0) == 0) return i;
            return lines.size();
        };
        const std::size_t synced = find("fsync(");
        // The runs that keep their input are checked for the absence of both calls and then leave
        // the loop's round, as there is no order to verify.
        if (!c.deletes) {
            EXPECT_EQ(synced, lines.size()) << "a run that deletes nothing synchronises nothing";
            EXPECT_EQ(find("unlink("), lines.size());
            continue;
        }
        // The output must be created as a new file, which the exclusive flag ensures. The searches
        // that follow start here, so calls made earlier on other files with the same descriptor
        // number are not taken for the output's.
        const std::size_t created = find("openat(AT_FDCWD, \"" + c.output + "\", O_WRONLY|O_CREAT|O_EXCL");
        ASSERT_LT(created, lines.size());
        // Takes what stands after the last "= ", the call's result: a line ending in ") = 4" gives
        // "4". The later calls are recognised by this number.
        const std::string descriptor = lines[created].substr(lines[created].rfind("= ") + 2);
        const std::size_t times = find("utimensat(" + descriptor + ", NULL", created);
        const std::size_t dataSynced = find("fsync(" + descriptor + ")", created);
        // The output is in the current directory, so that directory is opened as ".".
        // Synchronising it is what puts the new file's name on disk, as distinct from its data.
        const std::size_t directory = find("openat(AT_FDCWD, \".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY", created);
        ASSERT_LT(directory, lines.size());
        const std::string directoryDescriptor = lines[directory].substr(lines[directory].rfind("= ") + 2);
        const std::size_t directorySynced = find("fsync(" + directoryDescriptor + ")", directory);
        const std::size_t closed = find("close(" + descriptor + ")", created);
        const std::size_t removed = find("unlink(\"" + c.input + "\")");
        // The comparisons form a chain: mode, times, data, directory, close, removal. The last one
        // requires the removal to be found, and since a missing call has the number of lines as
        // its index, it would not be less than the next step. So a single missing call breaks the
        // chain as surely as a wrong order.
        EXPECT_LT(find("fchmod(" + descriptor + ", 0644)", created), times);
        EXPECT_LT(times, dataSynced);
        EXPECT_LT(dataSynced, directorySynced);
        EXPECT_LT(directorySynced, closed);
        EXPECT_LT(closed, removed);
        EXPECT_LT(removed, lines.size());
        // Setting attributes by name could reach another file if the name were replaced meanwhile;
        // through the descriptor they reach the file that was written.
        EXPECT_EQ(readFile(trace).find("utimensat(AT_FDCWD"), std::string::npos)
            << "no attribute is set by name";
    }
}

// The whole path a user takes: compress keeping the input, test, and
// decompress to stdout, at every level and in both decompression modes.
TEST(RoundTrips, CorpusThroughTheTool) {
    const fs::path corpus = QVEK2_CORPUS_DIR;
    struct Input {
        std::string file;
        std::vector<int> levels;
    };
    // One text goes through all nine levels; the other files have fewer, to limit the time. The
    // empty file is the edge case of a stream without blocks.
    std::vector<Input> inputs = {
        {"canterbury/alice29.txt", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"canterbury/kennedy.xls", {1, 9}},
        {"misc/zeros", {9}},
        {"misc/empty", {9}},
        {"large/E.coli", {1}},
    };
    // ThreadSanitizer watches the workers, which a file of ten blocks keeps
    // busy; the levels and the larger file are the Release run's.
    if (qvek2_test::kThreadSanitizer) {
        inputs = {{"canterbury/alice29.txt", {1, 9}},
                  {"canterbury/kennedy.xls", {1}},
                  {"misc/zeros", {9}},
                  {"misc/empty", {9}}};
    }
    for (const Input& input : inputs) {
        const std::string original = readFile(corpus / input.file);
        for (const int level : input.levels) {
            SCOPED_TRACE(input.file + " at level " + std::to_string(level));
            Sandbox box;
            writeFile(box.at("f"), original);
            // Level and -k are one group of flags, such as -k9. The compressed file is needed for
            // the three runs that follow, so a failure here ends the test.
            ASSERT_EQ(box.run(args({"-k" + std::to_string(level), "f"})).exitValue, 0);
            // A test that passes without -v is silent, so any text here is a complaint about the
            // stream.
            EXPECT_EQ(box.run(args({"-t", "f.qv2"})).err, "");
            // The second mode adds -s, the decompression with less memory; both must restore the
            // same bytes from the same file.
            for (const std::string mode : {"-dc", "-dcs"}) {
                const Outcome restored = box.run(args({mode, "f.qv2"}));
                EXPECT_EQ(restored.exitValue, 0) << mode;
                // Compares with a plain condition so that a mismatch does not print two files of
                // binary data into the log.
                EXPECT_TRUE(restored.out == original) << mode << ": restored bytes differ";
            }
        }
    }
}

}  // namespace
