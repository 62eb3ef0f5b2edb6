// Failure reporting and clean-up, shared by the main flow and the signal
// catchers.
//
// A catcher may interrupt the main flow anywhere, even inside the standard
// I/O library while it writes the output, so everything on the path that a
// catcher also takes uses only async-signal-safe calls: write(2) for the
// messages, close(2) on the published descriptor, unlink(2) and _exit(2). No
// stdio, no heap, no strerror there. The main flow takes the same path but
// may close the output stream properly and exits through exit(), which
// flushes the other streams as a normal end does.
#include "failure.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "progress.h"
#include "settings.h"
#include "signal_safety.h"

#ifndef QVEK2_CONTACT_ADDRESS
#define QVEK2_CONTACT_ADDRESS "(no contact address configured)"
#endif

namespace qvek2::tool {
namespace {

constexpr const char* contactAddress = QVEK2_CONTACT_ADDRESS;

// Every message first clears the progress indicator off its line.
void say(const char* text) {
    progressErase();
    programs::writeToStandardError(text);
}

void sayNumber(long value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    *--at = '\0';
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value)
                                       : static_cast<unsigned long>(value);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--at = '-';
    say(at);
}

// "\n<programName>: " opens most failure messages.
void sayHeading() {
    say("\n");
    say(programName);
    say(": ");
}

void saySystemError(int savedErrno) {
    say(programName);
    say(": ");
    say(std::strerror(savedErrno));
    say("\n");
}

void showNames() {
    if (!showWarnings) return;
    say("\tInput file = ");
    say(inputName);
    say(", output file = ");
    say(outputName);
    say("\n");
}

void adviseOnCorruption() {
    if (!showWarnings) return;
    say("\nIt is possible that the compressed file(s) have become corrupted.\n"
        "You can use the -tvv option to test integrity of such files.\n\n"
        "You can use the `qvek2recover' program to *attempt* to recover\n"
        "data from undamaged sections of corrupted files.\n\n");
}

// Keeps a catcher from starting a second clean-up while one runs.
void blockCatcherSignals() { programs::blockCleanUpSignals(); }

[[noreturn]] void cleanUpAndExit(int exitValue, bool fromCatcher) {
    if (srcMode == SourceMode::FileToFile && operationMode != OperationMode::Test &&
        outputIsOurs != 0) {
        if (showWarnings) {
            say(programName);
            say(": Deleting output file ");
            say(outputName);
            say(", if it exists.\n");
        }
        if (fromCatcher) {
            const int descriptor = static_cast<int>(openOutputDescriptor);
            if (descriptor >= 0) ::close(descriptor);
        } else if (openOutput != nullptr) {
            std::FILE* stream = openOutput;
            clearOpenOutput();
            std::fclose(stream);
        }
        if (::unlink(outputName) != 0) {
            say(programName);
            say(": WARNING: deletion of output file (apparently) failed.\n");
        }
    }
    const long started = filesStarted;
    if (showWarnings && fileNameCount > 0 && started < fileNameCount) {
        say(programName);
        say(": WARNING: some files have not been processed:\n\t");
        sayNumber(fileNameCount);
        say(" specified on command line, ");
        sayNumber(fileNameCount - started);
        say(" not processed yet.\n\n");
    }
    if (fromCatcher) _exit(exitValue);
    std::exit(exitValue);
}

extern "C" void onInterrupt(int) {
    sayHeading();
    say("Control-C or similar caught, quitting.\n");
    cleanUpAndExit(1, true);
}

extern "C" void onMemoryFault(int) {
    sayHeading();
    if (operationMode == OperationMode::Compress) {
        say("Caught a SIGSEGV or SIGBUS whilst compressing,\n"
            "\twhich probably indicates a bug in qvek2.  Please\n"
            "\treport it to me at: ");
        say(contactAddress);
        say("\n");
        showNames();
        cleanUpAndExit(3, true);
    }
    say("Caught a SIGSEGV or SIGBUS whilst decompressing,\n"
        "\twhich probably indicates that the compressed data\n"
        "\tis corrupted.\n");
    showNames();
    adviseOnCorruption();
    cleanUpAndExit(2, true);
}

// A fault caused by running out of stack needs a stack of its own to be
// reported at all. Not under AddressSanitizer: it reports stack overflows
// itself, and the hook it runs before every no-return call looks up the
// thread's stack with malloc when it finds itself on another stack, which
// hangs a catcher that interrupted malloc.
#if defined(__SANITIZE_ADDRESS__)
#define QVEK2_FAULT_STACK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVEK2_FAULT_STACK 0
#endif
#endif
#ifndef QVEK2_FAULT_STACK
#define QVEK2_FAULT_STACK 1
#endif

#if QVEK2_FAULT_STACK
alignas(16) char faultStack[64 * 1024];
#endif

}  // namespace

void failAndExit(int exitValue) {
    blockCatcherSignals();
    cleanUpAndExit(exitValue, false);
}

void reportPanic(const char* text) {
    blockCatcherSignals();
    sayHeading();
    say("PANIC -- internal consistency error:\n\t");
    say(text);
    say("\n\tThis is a BUG.  Please report it to me at:\n\t");
    say(contactAddress);
    say("\n");
    showNames();
    cleanUpAndExit(3, false);
}

void failCorruptData() {
    blockCatcherSignals();
    sayHeading();
    say("Data integrity error when decompressing.\n");
    showNames();
    adviseOnCorruption();
    cleanUpAndExit(2, false);
}

void failTruncatedInput() {
    const int savedErrno = errno;
    blockCatcherSignals();
    sayHeading();
    say("Compressed file ends unexpectedly;\n\tperhaps it is corrupted?  *Possible* reason follows.\n");
    saySystemError(savedErrno);
    showNames();
    adviseOnCorruption();
    cleanUpAndExit(2, false);
}

void failIO() {
    const int savedErrno = errno;
    blockCatcherSignals();
    sayHeading();
    say("I/O or other error, bailing out.  Possible reason follows.\n");
    saySystemError(savedErrno);
    showNames();
    cleanUpAndExit(1, false);
}

void failNoMemory() {
    blockCatcherSignals();
    sayHeading();
    say("couldn't allocate enough memory\n");
    showNames();
    cleanUpAndExit(1, false);
}

void installMemoryFaultCatcher() {
#if QVEK2_FAULT_STACK
    stack_t alternate {};
    alternate.ss_sp = faultStack;
    alternate.ss_size = sizeof faultStack;
    const bool haveStack = sigaltstack(&alternate, nullptr) == 0;
#else
    const bool haveStack = false;
#endif
    // A fault inside the catcher itself must end the process, not loop.
    const int flags = SA_RESETHAND | (haveStack ? SA_ONSTACK : 0);
    programs::installCatcher(SIGSEGV, onMemoryFault, flags);
    programs::installCatcher(SIGBUS, onMemoryFault, flags);
}

void installInterruptCatcher() { programs::installCleanUpCatcher(onInterrupt); }

}  // namespace qvek2::tool
