// The tool's settings and global state. They are written during start-up
// only (apart from the per-file names and the open output) and read by the
// per-file operations, the stream loops and the failure routines, including
// the signal catchers: whatever a catcher reads is either fixed before the
// catchers are installed or published through a volatile sig_atomic_t.
#ifndef QVEK2_TOOL_SETTINGS_H
#define QVEK2_TOOL_SETTINGS_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qvek2::tool {

using Int32 = std::int32_t;
using Int16 = std::int16_t;
using Char = char;
// A build in which these widths differ would misread the stream format's
// fields; refuse to build rather than run wrongly.
static_assert(sizeof(Int32) == 4 && sizeof(Int16) == 2 && sizeof(Char) == 1,
              "qvek2: I'm not configured correctly for this platform!\n"
              "\tI require Int32, Int16 and Char to have sizes\n"
              "\tof 4, 2 and 1 bytes to run properly, and they don't.\n"
              "\tProbably you can fix this by defining them correctly,\n"
              "\tand recompiling.  Bye!\n");

// List (--list) reads like Test but prints what the input holds.
enum class OperationMode : Int32 { Compress = 1, Decompress = 2, Test = 3, List = 4 };
enum class SourceMode : Int32 { StdinToStdout = 1, FileToStdout = 2, FileToFile = 3 };

// A stored name is at most MAX_NAME_LENGTH characters, so a suffix of up to
// four characters and the terminating zero always fit behind it.
inline constexpr std::size_t MAX_NAME_LENGTH = 1024;
inline constexpr std::size_t NAME_BUFFER_SIZE = 1034;
using NameBuffer = char[NAME_BUFFER_SIZE];

// The stream loops move data in pieces of this size through fixed buffers.
inline constexpr Int32 STREAM_BUFFER_SIZE = 5000;

struct NameCell {
    char* text;
    NameCell* next;
};

extern OperationMode operationMode;
extern SourceMode srcMode;
extern Int32 blockLevel;
extern Int32 workFactor;
extern Int32 verbosity;
// --threads=N: -1 when not given, 0 for the automatic count.
extern Int32 threadsGiven;
extern bool small;
extern bool keepInput;
extern bool force;
extern bool showWarnings;
extern Int32 fileNameCount;
extern volatile std::sig_atomic_t filesStarted;
extern Int32 longestNameLength;
extern bool testFailed;
// Set when any input was refused: the run goes on, but ends with exit value 1.
extern bool anyFileRefused;
// --recursive: named directories stand for the regular files under them.
extern bool recursive;

extern NameBuffer invokedName;
extern const char* programName;
extern NameBuffer inputName;
extern NameBuffer outputName;

// The output stream a stream loop is writing, for the failure routines to
// close before they delete it. The catchers cannot use the stream itself, so
// its descriptor is published beside it (-1 when there is none).
extern std::FILE* openOutput;
extern volatile std::sig_atomic_t openOutputDescriptor;

// Set from the moment a file-to-file operation has created its output until
// that operation returns: only then is outputName ours to delete.
extern volatile std::sig_atomic_t outputIsOurs;

// Copies a name into a name buffer; a name longer than MAX_NAME_LENGTH ends
// the run at once with exit value 1.
void copyName(char* buffer, const char* name);

void setOpenOutput(std::FILE* stream);
// Forgets the open output before the caller closes it, so that no failure
// routine closes it a second time.
void clearOpenOutput();

}  // namespace qvek2::tool

#endif
