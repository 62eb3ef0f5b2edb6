// compress, uncompress, testf and listf: naming, refusals, opening the streams and
// settling the files after the stream loop.
//
// The order that cannot lose data: check, also that the output is not the
// input itself; create the output exclusively; only then count it as ours (a
// failure deletes it); write and flush it, give it the input's attributes
// through its descriptor, put it and its directory entry on disk where the
// input is to go, close and check it (the loops); and only then delete the
// input.
#include "file_operations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "file_safety.h"
#include "listing.h"
#include "settings.h"
#include "stream_loops.h"

namespace qvek2::tool {
namespace {

constexpr const char* compressedSuffixes[4] = {".qv2", ".qv", ".tqv2", ".tqv"};
constexpr const char* restoredSuffixes[4] = {"", "", ".tar", ".tar"};

void padToLongest(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length >= static_cast<std::size_t>(longestNameLength)) return;
    for (std::size_t i = length; i < static_cast<std::size_t>(longestNameLength); i++)
        std::fputc(' ', stderr);
}

void showVerboseNameLine() {
    if (verbosity < 1) return;
    std::fprintf(stderr, "  %s: ", inputName);
    padToLongest(inputName);
    std::fflush(stderr);
}

// Opening without waiting: a FIFO with no writer would otherwise hold the
// run at this probe before any check could refuse it.
bool canOpen(const char* name) {
    const int descriptor = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    ::close(descriptor);
    return true;
}

bool notRegularFile(const char* name) {
    struct stat status {};
    if (::stat(name, &status) != 0) return true;
    return !S_ISREG(status.st_mode);
}

Int32 extraLinkCount(const char* name) {
    struct stat status {};
    if (::stat(name, &status) != 0) return 0;
    return static_cast<Int32>(status.st_nlink) - 1;
}

bool hasWildcard(const char* name) {
    return std::strchr(name, '?') != nullptr || std::strchr(name, '*') != nullptr;
}

bool endsWith(const char* name, const char* suffix) {
    const std::size_t nameLength = std::strlen(name);
    const std::size_t suffixLength = std::strlen(suffix);
    return nameLength >= suffixLength &&
           std::strcmp(name + nameLength - suffixLength, suffix) == 0;
}

// The buffer holds at most MAX_NAME_LENGTH characters and suffixes are at
// most four long, so the result always fits.
bool replaceSuffix(char* name, const char* oldSuffix, const char* newSuffix) {
    if (!endsWith(name, oldSuffix)) return false;
    name[std::strlen(name) - std::strlen(oldSuffix)] = '\0';
    std::strcat(name, newSuffix);
    return true;
}

void refuseTerminal(const char* what) {
    std::fprintf(stderr, "%s: I won't %s compressed data %s a terminal.\n", programName, what,
                 std::strcmp(what, "write") == 0 ? "to" : "from");
    std::fprintf(stderr, "%s: For help, type: `%s --help'.\n", programName, programName);
}

bool isTerminal(std::FILE* stream) { return ::isatty(fileno(stream)) != 0; }

// The checks shared by compress and uncompress before any stream is opened.
bool passesNameChecks() {
    if (hasWildcard(inputName)) {
        if (showWarnings)
            std::fprintf(stderr, "%s: There are no files matching `%s'.\n", programName, inputName);
        return false;
    }
    if (!canOpen(inputName)) {
        std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", programName, inputName,
                     std::strerror(errno));
        return false;
    }
    return true;
}

bool passesOutputChecks() {
    if (canOpen(outputName)) {
        std::fprintf(stderr, "%s: Output file %s already exists.\n", programName, outputName);
        return false;
    }
    const Int32 links = extraLinkCount(inputName);
    if (links > 0) {
        std::fprintf(stderr, "%s: Input file %s has %d other link%s.\n", programName, inputName,
                     links, links > 1 ? "s" : "");
        return false;
    }
    return true;
}

void sayNotRegular() {
    if (showWarnings)
        std::fprintf(stderr, "%s: Input file %s is not a normal file.\n", programName, inputName);
}

bool refuseNotRegular() {
    if (!notRegularFile(inputName)) return false;
    sayNotRegular();
    return true;
}

// Opens the input, then creates the output. On success the output is ours
// from here until the operation returns.
bool openFileToFile(std::FILE*& input, std::FILE*& output) {
    input = std::fopen(inputName, "rb");
    const int inputErrno = errno;
    // Before anything is removed or created under the output's name: if that
    // name reaches the input's own data, both are kept as they are.
    if (input != nullptr && programs::isInputItself(input, outputName)) {
        std::fprintf(stderr, "%s: Input file %s and output file %s are the same file.\n",
                     programName, inputName, outputName);
        std::fclose(input);
        return false;
    }
    const CatchersHeld held;
    output = programs::createOutputFile(outputName, force);
    if (output == nullptr) {
        std::fprintf(stderr, "%s: Can't create output file %s: %s.\n", programName, outputName,
                     std::strerror(errno));
        if (input != nullptr) std::fclose(input);
        return false;
    }
    if (input == nullptr) {
        // The new, empty output is left where it is.
        std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", programName, inputName,
                     std::strerror(inputErrno));
        std::fclose(output);
        return false;
    }
    outputIsOurs = 1;
    programs::restrictNewOutput(output);
    programs::noteInputAttributes(input, !keepInput);
    return true;
}

// The output is complete, on disk and closed by now; once the input is gone
// it is the only copy, so it stops being ours to delete in the same step.
void deleteInputUnlessKept() {
    const CatchersHeld held;
    if (!keepInput && ::unlink(inputName) != 0) failIO();
    outputIsOurs = 0;
}

enum class Handling { Done, Refused };

// Standard output that is the input's own file (`-c f >> f`) would be read
// back as it is written: the run would never end, or end with garbage.
Handling refuseIfStandardOutputIsInput(std::FILE* input) {
    if (!programs::isStandardOutputInput(input)) return Handling::Done;
    std::fprintf(stderr, "%s: Input file %s and output file %s are the same file.\n",
                 programName, inputName, outputName);
    return Handling::Refused;
}

Handling compressOne(const char* name) {
    if (name == nullptr && srcMode != SourceMode::StdinToStdout)
        reportPanic("compress: bad modes\n");

    switch (srcMode) {
        case SourceMode::StdinToStdout:
            copyName(inputName, "(stdin)");
            copyName(outputName, "(stdout)");
            break;
        case SourceMode::FileToStdout:
            copyName(inputName, name);
            copyName(outputName, "(stdout)");
            break;
        case SourceMode::FileToFile:
            copyName(inputName, name);
            copyName(outputName, name);
            std::strcat(outputName, ".qv2");
            break;
    }

    if (srcMode != SourceMode::StdinToStdout && !passesNameChecks()) return Handling::Refused;

    for (const char* suffix : compressedSuffixes) {
        if (endsWith(inputName, suffix)) {
            if (showWarnings)
                std::fprintf(stderr, "%s: Input file %s already has %s suffix.\n", programName,
                             inputName, suffix);
            return Handling::Refused;
        }
    }

    if (srcMode == SourceMode::FileToFile && !force) {
        if (refuseNotRegular()) return Handling::Refused;
        if (!passesOutputChecks()) return Handling::Refused;
    }

    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    switch (srcMode) {
        case SourceMode::StdinToStdout:
            if (isTerminal(stdout)) {
                refuseTerminal("write");
                return Handling::Refused;
            }
            if (refuseIfStandardOutputIsInput(stdin) == Handling::Refused) return Handling::Refused;
            input = stdin;
            output = stdout;
            break;
        case SourceMode::FileToStdout: {
            input = std::fopen(inputName, "rb");
            const int inputErrno = errno;
            if (isTerminal(stdout)) {
                refuseTerminal("write");
                if (input != nullptr) std::fclose(input);
                return Handling::Refused;
            }
            if (input == nullptr) {
                std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", programName,
                             inputName, std::strerror(inputErrno));
                return Handling::Refused;
            }
            if (refuseIfStandardOutputIsInput(input) == Handling::Refused) {
                std::fclose(input);
                return Handling::Refused;
            }
            output = stdout;
            break;
        }
        case SourceMode::FileToFile:
            if (!openFileToFile(input, output)) return Handling::Refused;
            break;
        default:
            reportPanic("compress: bad srcMode");
    }

    showVerboseNameLine();
    setOpenOutput(output);
    compressLoop(input, output);
    clearOpenOutput();

    if (srcMode == SourceMode::FileToFile) {
        deleteInputUnlessKept();
    }
    outputIsOurs = 0;
    return Handling::Done;
}

Handling uncompressOne(const char* name) {
    if (name == nullptr && srcMode != SourceMode::StdinToStdout)
        reportPanic("uncompress: bad modes\n");

    bool cantGuess = false;
    switch (srcMode) {
        case SourceMode::StdinToStdout:
            copyName(inputName, "(stdin)");
            copyName(outputName, "(stdout)");
            break;
        case SourceMode::FileToStdout:
            copyName(inputName, name);
            copyName(outputName, "(stdout)");
            break;
        case SourceMode::FileToFile: {
            copyName(inputName, name);
            copyName(outputName, name);
            bool replaced = false;
            for (int i = 0; i < 4 && !replaced; i++)
                replaced = replaceSuffix(outputName, compressedSuffixes[i], restoredSuffixes[i]);
            if (!replaced) {
                std::strcat(outputName, ".out");
                cantGuess = true;
            }
            break;
        }
    }

    if (srcMode != SourceMode::StdinToStdout && !passesNameChecks()) return Handling::Refused;
    if (srcMode == SourceMode::FileToFile && !force && refuseNotRegular()) return Handling::Refused;
    if (cantGuess && showWarnings)
        std::fprintf(stderr, "%s: Can't guess original name for %s -- using %s\n", programName,
                     inputName, outputName);
    if (srcMode == SourceMode::FileToFile && !force && !passesOutputChecks()) return Handling::Refused;

    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    switch (srcMode) {
        case SourceMode::StdinToStdout:
            if (isTerminal(stdin)) {
                refuseTerminal("read");
                return Handling::Refused;
            }
            if (refuseIfStandardOutputIsInput(stdin) == Handling::Refused) return Handling::Refused;
            input = stdin;
            output = stdout;
            break;
        case SourceMode::FileToStdout:
            input = std::fopen(inputName, "rb");
            if (input == nullptr) {
                std::fprintf(stderr, "%s: Can't open input file %s:%s.\n", programName, inputName,
                             std::strerror(errno));
                return Handling::Refused;
            }
            if (refuseIfStandardOutputIsInput(input) == Handling::Refused) {
                std::fclose(input);
                return Handling::Refused;
            }
            output = stdout;
            break;
        case SourceMode::FileToFile:
            if (!openFileToFile(input, output)) return Handling::Refused;
            break;
        default:
            reportPanic("uncompress: bad srcMode");
    }

    showVerboseNameLine();
    setOpenOutput(output);
    const bool decompressed = decompressLoop(input, output);
    clearOpenOutput();

    if (decompressed) {
        if (srcMode == SourceMode::FileToFile) {
            deleteInputUnlessKept();
        }
        outputIsOurs = 0;
        if (verbosity >= 1) std::fprintf(stderr, "done\n");
        return Handling::Done;
    }

    if (srcMode == SourceMode::FileToFile) {
        const CatchersHeld held;
        if (::unlink(outputName) != 0) failIO();
        outputIsOurs = 0;
    }
    if (verbosity >= 1)
        std::fprintf(stderr, "not a qvek2 file.\n");
    else
        std::fprintf(stderr, "%s: %s is not a qvek2 file.\n", programName, inputName);
    return Handling::Done;
}

// Testing and listing check a named input alike, before it is opened.
bool passesReadingChecks() {
    if (hasWildcard(inputName)) {
        if (showWarnings)
            std::fprintf(stderr, "%s: There are no files matching `%s'.\n", programName, inputName);
        return false;
    }
    if (!canOpen(inputName)) {
        std::fprintf(stderr, "%s: Can't open input %s: %s.\n", programName, inputName,
                     std::strerror(errno));
        return false;
    }
    return true;
}

std::FILE* openNamedInput() {
    std::FILE* input = std::fopen(inputName, "rb");
    if (input == nullptr)
        std::fprintf(stderr, "%s: Can't open input file %s:%s.\n", programName, inputName,
                     std::strerror(errno));
    return input;
}

Handling testOne(const char* name) {
    if (name == nullptr && srcMode != SourceMode::StdinToStdout)
        reportPanic("testf: bad modes\n");

    copyName(outputName, "(none)");
    copyName(inputName, srcMode == SourceMode::StdinToStdout ? "(stdin)" : name);

    if (srcMode != SourceMode::StdinToStdout && !passesReadingChecks()) return Handling::Refused;

    std::FILE* input = nullptr;
    switch (srcMode) {
        case SourceMode::StdinToStdout:
            if (isTerminal(stdin)) {
                refuseTerminal("read");
                return Handling::Refused;
            }
            input = stdin;
            break;
        case SourceMode::FileToStdout:
        case SourceMode::FileToFile:
            input = openNamedInput();
            if (input == nullptr) return Handling::Refused;
            break;
        default:
            reportPanic("testf: bad srcMode");
    }

    showVerboseNameLine();
    if (testLoop(input)) {
        if (verbosity >= 1) std::fprintf(stderr, "ok\n");
    } else {
        testFailed = true;
    }
    return Handling::Done;
}

// The index is built over the whole compressed file at once, which for a
// regular file costs only a mapping. Standard input (and a FIFO or device
// named) would have to be read into memory first, all of it, however
// large: it is refused, as it is by other tools' listings, rather than
// risk that. A FIFO is refused before it is opened, which would wait for
// a writer.
Handling listOne(const char* name) {
    if (name == nullptr) {
        std::fprintf(stderr, "%s: --list reads named files only, not standard input.\n",
                     programName);
        return Handling::Refused;
    }
    copyName(outputName, "(none)");
    copyName(inputName, name);
    if (!passesReadingChecks() || refuseNotRegular()) return Handling::Refused;
    std::FILE* input = openNamedInput();
    if (input == nullptr) return Handling::Refused;
    switch (listLoop(input)) {
        case ListOutcome::LISTED: break;
        case ListOutcome::FAILED: testFailed = true; break;
        case ListOutcome::NOT_REGULAR: sayNotRegular(); return Handling::Refused;
    }
    return Handling::Done;
}

// A refused file is skipped, but the run must not end as if all went well.
void noteHandling(Handling handling) {
    if (handling == Handling::Refused) anyFileRefused = true;
}

}  // namespace

bool hasCompressedSuffix(const char* name) {
    for (const char* suffix : compressedSuffixes)
        if (endsWith(name, suffix)) return true;
    return false;
}

void compress(const char* name) { noteHandling(compressOne(name)); }
void uncompress(const char* name) { noteHandling(uncompressOne(name)); }
void testf(const char* name) { noteHandling(testOne(name)); }
void listf(const char* name) { noteHandling(listOne(name)); }

}  // namespace qvek2::tool
