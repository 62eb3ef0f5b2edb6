// The loops that move one input through the library's file handles in
// STREAM_BUFFER_SIZE pieces. Each closes the streams it is given (never the
// standard output) and ends the run through the failure routines on any
// failure it cannot report by its result.
#ifndef QVEK2_TOOL_STREAM_LOOPS_H
#define QVEK2_TOOL_STREAM_LOOPS_H

#include <cstdio>

namespace qvek2::tool {

void compressLoop(std::FILE* input, std::FILE* output);
// False if the input does not begin with a compressed stream.
[[nodiscard]] bool decompressLoop(std::FILE* input, std::FILE* output);
// False if the input is corrupt, truncated or not compressed at all.
[[nodiscard]] bool testLoop(std::FILE* input);

}  // namespace qvek2::tool

#endif
