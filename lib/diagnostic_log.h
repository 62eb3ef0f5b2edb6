// Where the compressor's verbosity lines go.
//
// Run on the caller's thread, a block's lines go straight to standard error
// as they arise. A worker of the parallel compressor must not print: its
// block's lines would interleave with other blocks' and land out of order. So
// each job carries a buffer of its own, the worker's log writes there, and
// the ordered writer prints the buffer when the block's turn comes.
#ifndef QVEK2_DIAGNOSTIC_LOG_H
#define QVEK2_DIAGNOSTIC_LOG_H

#include <cstddef>

namespace qvek2 {

// The lines one block can produce at the highest verbosity: a few dozen
// fixed lines, one per doubling pass of the fallback sort and at most one per
// big bucket of the main sort (256), each well under 100 bytes.
inline constexpr size_t kBlockLogCapacity = 64 * 1024;

struct DiagnosticLog {
    char* text = nullptr;  // null: standard error
    size_t capacity = 0;
    size_t length = 0;

    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace qvek2

#endif
