// qvek2recover: the command line. Flags in the main tool's manner (short ones
// combine, "--" ends them); one damaged file per run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output_files.h"
#include "qvek2.h"
#include "recovery.h"

namespace {

using qvek2::recover::EXIT_TROUBLE;

// Usage goes to standard error even when it was asked for, so standard output carries nothing but
// the report.
void showUsage(const char* name) {
    std::fprintf(stderr,
                 "qvek2recover, recovers the undamaged blocks of a damaged qvek2 file.  Version %s.\n"
                 "\n"
                 "   usage: %s [flags] FILE\n"
                 "\n"
                 "   Each block found in FILE is checked and written beside it as a file\n"
                 "   of its own: recNNNNNFILE.qv2 when intact, recNNNNNFILE.qv2.damaged\n"
                 "   when not.  `qvek2 -dc rec*FILE.qv2 > FILE' joins the intact ones.\n"
                 "\n"
                 "   -h --help           print this message\n"
                 "   --list              write nothing; print the map of FILE: its streams\n"
                 "                       and blocks, with their levels and sizes\n"
                 "   -q --quiet          print no report, only errors\n"
                 "   -v --verbose        also report streams, stray bytes and markers\n"
                 "   -V --version        display the version\n"
                 "\n"
                 "   Exit value: 0 every block found is intact, 2 damage found (or no\n"
                 "   block at all), 1 a usage, input or output problem.\n",
                 qvLibVersion(), name);
}

// Ends the run with exit value 1 and does not return, so its callers need no break or return after
// it.
[[noreturn]] void badFlag(const char* programName, const char* flag) {
    std::fprintf(stderr, "%s: Bad flag `%s'\n", programName, flag);
    showUsage(programName);
    std::exit(EXIT_TROUBLE);
}

}  // namespace

int main(int argc, char** argv) {
    const char* programName = "qvek2recover";
    // argv[0] may be missing or empty, and the fixed name stands in then. Otherwise the part after
    // the last slash is used: ./bin/foo reports itself as foo.
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        programName = slash != nullptr ? slash + 1 : argv[0];
    }
    qvek2::recover::Options options;
    options.programName = programName;
    std::vector<const char*> names;
    bool flagsAllowed = true;
    for (int a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        // Only the first -- ends the flags. A second one no longer matches here and is taken as a
        // file name.
        if (flagsAllowed && std::strcmp(arg, "--") == 0) {
            flagsAllowed = false;
        } else if (!flagsAllowed || arg[0] != '-' || arg[1] == '\0') {
            names.push_back(arg);
        } else if (arg[1] == '-') {
            if (std::strcmp(arg, "--list") == 0) {
                options.list = true;
            } else if (std::strcmp(arg, "--quiet") == 0) {
                options.verbosity = 0;
            } else if (std::strcmp(arg, "--verbose") == 0) {
                // The first -v lifts quiet or the default to 2 and each later one adds one. Flags
                // act in the order given: -q -v gives 2, -v -v gives 3, -v -q gives 0.
                options.verbosity = options.verbosity < 2 ? 2 : options.verbosity + 1;
            } else if (std::strcmp(arg, "--help") == 0) {
                // Help and version end the run at once, before later arguments are looked at and
                // before the number of file names is checked.
                showUsage(programName);
                return 0;
            } else if (std::strcmp(arg, "--version") == 0) {
                std::fprintf(stderr, "qvek2recover, version %s.\n", qvLibVersion());
                return 0;
            } else {
                badFlag(programName, arg);
            }
        } else {
            for (const char* f = arg + 1; *f != '\0'; ++f) {
                switch (*f) {
                    case 'q': options.verbosity = 0; break;
                    case 'v': options.verbosity = options.verbosity < 2 ? 2 : options.verbosity + 1; break;
                    case 'h': showUsage(programName); return 0;
                    case 'V': std::fprintf(stderr, "qvek2recover, version %s.\n", qvLibVersion()); return 0;
                    default: badFlag(programName, arg);
                }
            }
        }
    }
    if (names.size() != 1) {
        std::fprintf(stderr, "%s: %s. For help, type: `%s --help'.\n", programName,
                     names.empty() ? "No file name given: name the damaged file to recover"
                                   : "One file at a time, please: name only the damaged file to recover",
                     programName);
        return EXIT_TROUBLE;
    }
    options.inputName = names[0];
    // With --list no output file is created, so there is nothing to delete on an interrupt.
    // Otherwise the catcher must stand before recoverFile creates its first file.
    if (!options.list) qvek2::recover::installInterruptCatcher(programName);
    return qvek2::recover::recoverFile(options);
}
