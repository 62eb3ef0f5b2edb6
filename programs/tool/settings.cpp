/*
 * Defines the tool's global settings with the values they hold before any option is read, and the
 * helpers that store a name or publish the open output as a stream and descriptor pair.
 */
#include "settings.h"

#include <cstdlib>
#include <cstring>

namespace qvek2::tool {

OperationMode operationMode = OperationMode::Compress;
SourceMode srcMode = SourceMode::StdinToStdout;
Int32 blockLevel = 9;
Int32 workFactor = 30;
Int32 verbosity = 0;
Int32 threadsGiven = -1;
bool small = false;
bool keepInput = false;
bool force = false;
bool showWarnings = true;
Int32 fileNameCount = 0;
volatile std::sig_atomic_t filesStarted = 0;
Int32 longestNameLength = 7;  // the length of "(stdin)"
bool testFailed = false;
bool anyFileRefused = false;
bool recursive = false;

NameBuffer invokedName = {};
const char* programName = invokedName;
NameBuffer inputName = {};
NameBuffer outputName = {};

std::FILE* openOutput = nullptr;
volatile std::sig_atomic_t openOutputDescriptor = -1;
volatile std::sig_atomic_t outputIsOurs = 0;

void copyName(char* buffer, const char* name) {
    const std::size_t length = std::strlen(name);
    // A name of exactly 1024 characters still passes; with its zero it takes 1025 of the buffer's
    // 1034 bytes.
    if (length > MAX_NAME_LENGTH) {
        // Fixed word, not programName: this can happen while argument 0 itself
        // is being stored. Nothing is ours to clean up yet when it does.
        std::fprintf(stderr,
                     "qvek2: file name\n`%s'\nis suspiciously (more than %d chars) long.\n"
                     "Try using a reasonable file name instead.  Sorry! :-)\n",
                     name, static_cast<int>(MAX_NAME_LENGTH));
        std::exit(1);
    }
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
}

void setOpenOutput(std::FILE* stream) {
    openOutput = stream;
    // A null stream publishes -1, as fileno needs a real one.
    openOutputDescriptor = stream != nullptr ? fileno(stream) : -1;
}

void clearOpenOutput() {
    // The descriptor goes first, so a signal between the two lines already finds -1.
    openOutputDescriptor = -1;
    openOutput = nullptr;
}

}  // namespace qvek2::tool
