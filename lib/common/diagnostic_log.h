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

// The room for one block's lines. Up to verbosity 3 a block has a few dozen
// lines, each well under 100 bytes. Verbosity 4 adds one line per doubling
// pass of the fallback sort and one per small bucket the main sort sorts,
// of which there are at most 65536 (two bytes of key), each under 64 bytes.
[[nodiscard]] constexpr size_t blockLogCapacity(int verbosity) {
    return verbosity >= 4 ? 65536 * 64 + 64 * 1024 : 64 * 1024;
}

struct DiagnosticLog {
    char* text = nullptr;  // null: standard error
    size_t capacity = 0;
    size_t length = 0;

    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace qvek2

#endif
