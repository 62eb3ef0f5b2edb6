// The terminal progress indicator. It redraws by returning the cursor to the
// start of the line and writing the verbose line's beginning again before its
// own text, instead of backing up over what it wrote: whatever the terminal
// echoed meanwhile (a ^C, keys typed ahead) then cannot shift it, and erasing
// leaves the cursor exactly where the verbose line put it. The price is
// rewriting a line of at most a terminal's width a few times a second.
#include "progress.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings.h"
#include "signal_safety.h"

namespace qvek2::tool {
namespace {

constexpr std::int64_t NANOSECONDS = 1'000'000'000;
// Shown once an input has taken this long; quicker ones never flicker.
constexpr std::int64_t FIRST_DRAW_AFTER = NANOSECONDS;
// Four updates a second: lively, and a negligible share of the run.
constexpr std::int64_t REDRAW_EVERY = NANOSECONDS / 4;
// The widest text drawn ("1234.5 TB"), plus the two cells of a ^C the
// terminal may echo behind it, all blanked when the indicator goes.
constexpr int MAX_TEXT = 9;
constexpr int ECHO_ROOM = 2;
constexpr int DEFAULT_COLUMNS = 80;

// "\r" and the verbose line's beginning ("  name: " and its padding). A line
// longer than this would not fit a terminal's width anyway.
constexpr std::size_t PREFIX_ROOM = 512;
char linePrefix[PREFIX_ROOM];
std::size_t prefixLength = 0;

// Read by the failure routines and the catchers; changed by the main flow
// with the catcher signals held.
volatile std::sig_atomic_t watching = 0;
volatile std::sig_atomic_t shownWidth = 0;

std::FILE* watchedInput = nullptr;
std::int64_t inputStart = 0;
std::int64_t inputSize = -1;  // bytes to read from inputStart; -1: unknown
std::uint64_t bytesDone = 0;
std::int64_t nextDraw = 0;
char shownText[MAX_TEXT + 1];

std::int64_t now() {
    timespec time {};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<std::int64_t>(time.tv_sec) * NANOSECONDS + time.tv_nsec;
}

// Writes all of a text to standard error; only async-signal-safe calls.
void writeAll(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

int terminalColumns() {
    winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return DEFAULT_COLUMNS;
    return size.ws_col;
}

// A control character in the name would move the cursor in ways the prefix
// cannot repeat; bytes from 0x80 up belong to multi-byte characters, which
// take at most one column per byte, so counting bytes never overruns.
bool nameHasControls(const char* name) {
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(name); *at != 0; ++at)
        if (*at < 0x20 || *at == 0x7f) return true;
    return false;
}

bool buildPrefix() {
    const std::size_t nameLength = std::strlen(inputName);
    const std::size_t padding = nameLength < static_cast<std::size_t>(longestNameLength)
                                    ? static_cast<std::size_t>(longestNameLength) - nameLength
                                    : 0;
    const std::size_t visible = 2 + nameLength + 2 + padding;
    if (visible + 1 > PREFIX_ROOM ||
        visible + MAX_TEXT + ECHO_ROOM >= static_cast<std::size_t>(terminalColumns()))
        return false;
    char* at = linePrefix;
    *at++ = '\r';
    *at++ = ' ';
    *at++ = ' ';
    std::memcpy(at, inputName, nameLength);
    at += nameLength;
    *at++ = ':';
    *at++ = ' ';
    std::memset(at, ' ', padding);
    prefixLength = visible + 1;
    return true;
}

void formatProgress(char* text) {
    if (inputSize > 0) {
        const std::int64_t position = ftello(watchedInput);
        std::int64_t done = position < inputStart ? 0 : position - inputStart;
        if (done > inputSize) done = inputSize;
        std::snprintf(text, MAX_TEXT + 1, "%3d%%", static_cast<int>(done * 100 / inputSize));
        return;
    }
    const double bytes = static_cast<double>(bytesDone);
    if (bytes < 1e6) std::snprintf(text, MAX_TEXT + 1, "%.1f kB", bytes / 1e3);
    else if (bytes < 1e9) std::snprintf(text, MAX_TEXT + 1, "%.1f MB", bytes / 1e6);
    else if (bytes < 1e12) std::snprintf(text, MAX_TEXT + 1, "%.1f GB", bytes / 1e9);
    else std::snprintf(text, MAX_TEXT + 1, "%.1f TB", bytes / 1e12);
}

// The catchers erase the indicator too, so they are held back while the
// indicator and its record of itself disagree.
using CatcherSignalsHeld = programs::CleanUpSignalsHeld;

void draw(const char* text) {
    const int width = static_cast<int>(std::strlen(text));
    char line[PREFIX_ROOM + MAX_TEXT + ECHO_ROOM];
    std::memcpy(line, linePrefix, prefixLength);
    std::size_t length = prefixLength;
    std::memcpy(line + length, text, static_cast<std::size_t>(width));
    length += static_cast<std::size_t>(width);
    // A shorter text blanks what the longer one left behind.
    for (int i = width; i < shownWidth; i++) line[length++] = ' ';

    // A catcher between the write and the record of it would leave the
    // text standing.
    const CatcherSignalsHeld held;
    writeAll(line, length);
    shownWidth = width;
}

}  // namespace

void progressBegin(std::FILE* input, std::FILE* output) {
    watching = 0;
    shownWidth = 0;
    if (verbosity != 1 || ::isatty(STDERR_FILENO) == 0) return;
    if (output == stdout && ::isatty(fileno(stdout)) != 0) return;
    if (nameHasControls(inputName) || !buildPrefix()) return;

    watchedInput = input;
    inputSize = -1;
    struct stat status {};
    if (::fstat(fileno(input), &status) == 0 && S_ISREG(status.st_mode)) {
        inputStart = ftello(input);
        if (inputStart >= 0 && status.st_size > inputStart) inputSize = status.st_size - inputStart;
    }
    bytesDone = 0;
    shownText[0] = '\0';
    nextDraw = now() + FIRST_DRAW_AFTER;
    watching = 1;
}

void progressAdvance(std::size_t bytes) {
    if (watching == 0) return;
    bytesDone += bytes;
    const std::int64_t time = now();
    if (time < nextDraw) return;
    nextDraw = time + REDRAW_EVERY;
    char text[MAX_TEXT + 1];
    formatProgress(text);
    if (std::strcmp(text, shownText) == 0) return;
    std::memcpy(shownText, text, sizeof text);
    draw(text);
}

void progressErase() {
    watching = 0;
    if (shownWidth == 0) return;
    // Called from a catcher, these signals are held already; called from the
    // main flow, a catcher must not find the record cleared before the text.
    const int savedErrno = errno;
    const CatcherSignalsHeld held;
    const int width = shownWidth;
    shownWidth = 0;
    char line[2 * PREFIX_ROOM + MAX_TEXT + ECHO_ROOM];
    std::size_t length = 0;
    for (std::size_t i = 0; i < prefixLength; i++) line[length++] = linePrefix[i];
    for (int i = 0; i < width + ECHO_ROOM; i++) line[length++] = ' ';
    for (std::size_t i = 0; i < prefixLength; i++) line[length++] = linePrefix[i];
    writeAll(line, length);
    errno = savedErrno;
}

}  // namespace qvek2::tool
