// Start-up: settings from the invoked name, the QVEK2 and QVEK variables and
// the command line; the flag passes; dispatch to the per-file operations;
// usage and licence texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "directory_walk.h"
#include "failure.h"
#include "file_operations.h"
#include "listing.h"
#include "qvek2.h"
#include "settings.h"


namespace qvek2::tool {
namespace {

void* allocOrDie(std::size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) failNoMemory();
    return block;
}

NameCell* newNameCell() {
    auto* cell = static_cast<NameCell*>(allocOrDie(sizeof(NameCell)));
    cell->text = nullptr;
    cell->next = nullptr;
    return cell;
}

// Walking to the tail on every append is quadratic, but the list holds one
// cell per argument and is built once.
NameCell* appendName(NameCell* list, const char* text) {
    NameCell* cell = newNameCell();
    const std::size_t length = std::strlen(text);
    cell->text = static_cast<char*>(allocOrDie(length + 5));
    std::memcpy(cell->text, text, length + 1);
    if (list == nullptr) return cell;
    NameCell* last = list;
    while (last->next != nullptr) last = last->next;
    last->next = cell;
    return list;
}

void freeNames(NameCell* list) {
    while (list != nullptr) {
        NameCell* next = list->next;
        std::free(list->text);
        std::free(list);
        list = next;
    }
}

// The C locale's white space; bytes of 0x80 and above never count, whatever
// the locale says.
bool isWhiteSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

NameCell* addEnvironmentFlags(NameCell* list, const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return list;
    NameBuffer token;
    const char* at = value;
    for (;;) {
        while (isWhiteSpace(static_cast<unsigned char>(*at))) ++at;
        if (*at == '\0') return list;
        std::size_t length = 0;
        // Over-long tokens are cut without a message; the rest is skipped.
        while (at[length] != '\0' && !isWhiteSpace(static_cast<unsigned char>(at[length]))) {
            if (length < MAX_NAME_LENGTH) token[length] = at[length];
            ++length;
        }
        token[length < MAX_NAME_LENGTH ? length : MAX_NAME_LENGTH] = '\0';
        list = appendName(list, token);
        at += length;
    }
}

void showUsage(const char* name) {
    std::fprintf(stderr,
                 "qvek2, a block-sorting file compressor.  Version " QVEK2_VERSION_TEXT
                 ", " QVEK2_VERSION_DATE ".\n"
                 "\n"
                 "   usage: %s [flags and input files in any order]\n"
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
                 "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n",
                 name);
}

// Asked for, the version is the run's whole answer: it goes to standard
// output, where `qvek2 --version | head -1` finds it, and nothing is read.
[[noreturn]] void showLicenceAndExit() {
    std::fprintf(stdout,
                 "qvek2, a block-sorting file compressor.  Version %s.\n"
                 "   \n"
                 "   Copyright (C) the qvek2 authors.\n"
                 "   \n"
                 "   Permission is granted to use, copy, modify and distribute this\n"
                 "   program, with or without changes, provided that this notice\n"
                 "   is kept with every copy.\n"
                 "   \n"
                 "   This program is provided as is, without warranty of any kind.\n"
                 "   \n",
                 qvLibVersion());
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

// "2.7.1" here is the release since which these flags do nothing, a fact of
// history that stays when the version moves on; it is not the version text.
void noteRedundant(const char* flag) {
    std::fprintf(stderr, "%s: %s is redundant in versions 2.7.1 and above\n", programName, flag);
}

[[noreturn]] void badFlag(const char* argument) {
    std::fprintf(stderr, "%s: Bad flag `%s'\n", programName, argument);
    showUsage(programName);
    std::exit(1);
}

// "--threads=N" with N a plain decimal from 0 to the library's limit; any
// other text after the '=' makes the flag bad like any unknown flag.
bool parseThreads(const char* text) {
    constexpr std::size_t kPrefix = sizeof "--threads=" - 1;
    if (std::strncmp(text, "--threads=", kPrefix) != 0) return false;
    const char* digits = text + kPrefix;
    if (*digits == '\0') badFlag(text);
    Int32 value = 0;
    for (const char* at = digits; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') badFlag(text);
        value = value * 10 + (*at - '0');
        if (value > QV_MAX_WORKERS) badFlag(text);
    }
    threadsGiven = value;
    return true;
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Every "--" is skipped; after the first one, every other argument is a file
// name. Before it, an argument is a file name unless it begins with '-'.
template <typename Visit>
void forEachFileName(NameCell* list, Visit visit) {
    bool flagsAllowed = true;
    for (NameCell* cell = list; cell != nullptr; cell = cell->next) {
        if (std::strcmp(cell->text, "--") == 0) {
            flagsAllowed = false;
            continue;
        }
        if (cell->text[0] != '-' || !flagsAllowed) visit(cell->text);
    }
}

void applyShortFlags(NameCell* list) {
    for (NameCell* cell = list; cell != nullptr; cell = cell->next) {
        const char* text = cell->text;
        if (std::strcmp(text, "--") == 0) return;
        if (text[0] != '-' || text[1] == '-' || text[1] == '\0') continue;
        for (const char* flag = text + 1; *flag != '\0'; ++flag) {
            switch (*flag) {
                case '1': case '2': case '3': case '4': case '5':
                case '6': case '7': case '8': case '9':
                    blockLevel = *flag - '0';
                    break;
                case 'c': srcMode = SourceMode::FileToStdout; break;
                case 'd': operationMode = OperationMode::Decompress; break;
                case 'z': operationMode = OperationMode::Compress; break;
                case 't': operationMode = OperationMode::Test; break;
                case 'f': force = true; break;
                case 'k': keepInput = true; break;
                case 's': small = true; break;
                case 'q': showWarnings = false; break;
                case 'v': verbosity++; break;
                case 'L': case 'V': showLicenceAndExit();
                case 'h': showUsage(programName); std::exit(0);
                default: badFlag(text);
            }
        }
    }
}

void applyLongFlags(NameCell* list) {
    for (NameCell* cell = list; cell != nullptr; cell = cell->next) {
        const char* text = cell->text;
        if (std::strcmp(text, "--") == 0) return;
        if (std::strncmp(text, "--", 2) != 0) continue;
        auto is = [text](const char* flag) { return std::strcmp(text, flag) == 0; };
        if (is("--stdout")) srcMode = SourceMode::FileToStdout;
        else if (is("--decompress")) operationMode = OperationMode::Decompress;
        else if (is("--compress")) operationMode = OperationMode::Compress;
        else if (is("--force")) force = true;
        else if (is("--test")) operationMode = OperationMode::Test;
        else if (is("--keep")) keepInput = true;
        else if (is("--small")) small = true;
        else if (is("--quiet")) showWarnings = false;
        else if (is("--version") || is("--license")) showLicenceAndExit();
        else if (is("--fast")) blockLevel = 1;
        else if (is("--best")) blockLevel = 9;
        else if (is("--recursive")) recursive = true;
        else if (is("--list")) operationMode = OperationMode::List;
        else if (is("--exponential")) workFactor = 1;
        else if (is("--repetitive-best") || is("--repetitive-fast")) noteRedundant(text);
        else if (is("--verbose")) verbosity++;
        else if (is("--help")) { showUsage(programName); std::exit(0); }
        else if (parseThreads(text)) {}
        else badFlag(text);
    }
}

void reconcile() {
    if (verbosity > 4) verbosity = 4;
    if (operationMode == OperationMode::Compress) {
        if (small && blockLevel > 2) blockLevel = 2;
        if (srcMode == SourceMode::FileToStdout && fileNameCount == 0)
            srcMode = SourceMode::StdinToStdout;
    }
    // Checked before the downgrade below, so -c -t is refused even without
    // file names.
    if (operationMode == OperationMode::Test && srcMode == SourceMode::FileToStdout) {
        std::fprintf(stderr, "%s: -c and -t cannot be used together.\n", programName);
        std::exit(1);
    }
    // Listing writes to standard output already; -c asks for data there.
    if (operationMode == OperationMode::List && srcMode == SourceMode::FileToStdout) {
        std::fprintf(stderr, "%s: -c and --list cannot be used together.\n", programName);
        std::exit(1);
    }
    if (operationMode == OperationMode::Decompress && srcMode == SourceMode::FileToStdout &&
        fileNameCount == 0)
        srcMode = SourceMode::StdinToStdout;
    if (operationMode != OperationMode::Compress) blockLevel = 0;
}

void dispatch(NameCell* list, void (*operation)(const char*)) {
    if (srcMode == SourceMode::StdinToStdout) {
        operation(nullptr);
        return;
    }
    // A directory counts as one name started, however many files it holds,
    // so that the unprocessed-files warning counts what the user named.
    const bool compressedOnly = operationMode != OperationMode::Compress;
    forEachFileName(list, [operation, compressedOnly](const char* name) {
        filesStarted = filesStarted + 1;
        if (recursive && isDirectory(name)) forEachFileUnder(name, compressedOnly, operation);
        else operation(name);
    });
}

// Listing fails a file exactly where testing would, and ends the same way.
void endIfTestFailed() {
    if (!testFailed) return;
    if (showWarnings)
        std::fprintf(stderr,
                     "\nYou can use the `qvek2recover' program to attempt to recover\n"
                     "data from undamaged sections of corrupted files.\n\n");
    std::exit(2);
}

}  // namespace

int run(int argc, char** argv) {
    // The settings already hold their start values (static initialisation).
    installMemoryFaultCatcher();
    copyName(inputName, "(none)");
    copyName(outputName, "(none)");

    copyName(invokedName, argc > 0 && argv[0] != nullptr ? argv[0] : "");
    const char* lastSlash = std::strrchr(invokedName, '/');
    programName = lastSlash != nullptr ? lastSlash + 1 : invokedName;

    NameCell* list = nullptr;
    list = addEnvironmentFlags(list, "QVEK2");
    list = addEnvironmentFlags(list, "QVEK");
    for (int i = 1; i < argc; i++) list = appendName(list, argv[i]);

    forEachFileName(list, [](const char* name) {
        fileNameCount++;
        const std::size_t length = std::strlen(name);
        if (length > static_cast<std::size_t>(longestNameLength))
            longestNameLength = length > INT32_MAX ? INT32_MAX : static_cast<Int32>(length);
    });
    srcMode = fileNameCount > 0 ? SourceMode::FileToFile : SourceMode::StdinToStdout;

    operationMode = OperationMode::Compress;
    if (contains(programName, "unvek") || contains(programName, "UNVEK"))
        operationMode = OperationMode::Decompress;
    if (contains(programName, "v2cat") || contains(programName, "V2CAT") ||
        contains(programName, "vcat") || contains(programName, "VCAT")) {
        operationMode = OperationMode::Decompress;
        srcMode = fileNameCount > 0 ? SourceMode::FileToStdout : SourceMode::StdinToStdout;
    }

    applyShortFlags(list);
    applyLongFlags(list);
    reconcile();

    if (srcMode == SourceMode::FileToFile) installInterruptCatcher();

    switch (operationMode) {
        case OperationMode::Compress: dispatch(list, compress); break;
        case OperationMode::Decompress: dispatch(list, uncompress); break;
        case OperationMode::Test:
            testFailed = false;
            dispatch(list, testf);
            endIfTestFailed();
            break;
        case OperationMode::List:
            testFailed = false;
            dispatch(list, listf);
            finishListing();
            endIfTestFailed();
            break;
    }

    freeNames(list);
    return anyFileRefused ? 1 : 0;
}

}  // namespace qvek2::tool

int main(int argc, char** argv) { return qvek2::tool::run(argc, argv); }
