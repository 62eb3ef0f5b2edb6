// The progress indicator of a verbose run on a terminal: after about a
// second of work on one input it shows, behind the "  name: " the verbose
// line has begun, the share of the input done (or the bytes done where the
// input's size is unknown), and it takes that text away again before anything
// else is printed, so that the terminal ends up showing exactly what a run
// without it shows. Whatever goes to a pipe or a file never changes: the
// indicator only ever appears when standard error is a terminal.
#ifndef QVEK2_TOOL_PROGRESS_H
#define QVEK2_TOOL_PROGRESS_H

#include <cstddef>
#include <cstdio>

namespace qvek2::tool {

// Starts watching one operation that reads input and writes output (null
// for a test). Shows nothing unless the run is verbose at level 1 exactly
// (higher levels print the library's own lines, which would tear the
// indicator), standard error is a terminal, data is not being written to a
// terminal, and the verbose line has room for the indicator.
void progressBegin(std::FILE* input, std::FILE* output);

// Counts bytes done: input read while compressing, data restored while
// decompressing or testing. Redraws a few times a second once the operation
// has run for a second.
void progressAdvance(std::size_t bytes);

// Takes the indicator off the terminal, leaving the cursor where the
// verbose line left it, and stops watching. Async-signal-safe, so the
// failure routines and the catchers call it before their first message.
void progressErase();

// Ends the watch for the scope of one operation, on every way out.
class ProgressWatch {
public:
    ProgressWatch(std::FILE* input, std::FILE* output) { progressBegin(input, output); }
    ~ProgressWatch() { progressErase(); }
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;
};

}  // namespace qvek2::tool

#endif
