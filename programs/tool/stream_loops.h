// The loops that move one input through the library's file handles in
// STREAM_BUFFER_SIZE pieces. Each closes the streams it is given (never the
// standard output) and ends the run through the failure routines on any
// failure it cannot report by its result.
#ifndef QVEK2_TOOL_STREAM_LOOPS_H
#define QVEK2_TOOL_STREAM_LOOPS_H

#include <cstdint>
#include <cstdio>

#include "qvek2.h"
#include "settings.h"

namespace qvek2::tool {

void compressLoop(std::FILE* input, std::FILE* output);
// False if the input does not begin with a compressed stream.
[[nodiscard]] bool decompressLoop(std::FILE* input, std::FILE* output);
// False if the input is corrupt, truncated or not compressed at all.
[[nodiscard]] bool testLoop(std::FILE* input);

// The workers the stream loops would give a decoder of a compressed file
// of this many bytes (--threads, -s and the usable CPUs as for them).
[[nodiscard]] Int32 decodingWorkers(std::uint64_t compressedBytes);

// What testing says of an input it fails, after the input's name: a
// damaged block or CRC, a cut, no stream at the start. Null for any other
// status. The text is static.
[[nodiscard]] const char* testFailureReason(QvStatus status);

}  // namespace qvek2::tool

#endif
