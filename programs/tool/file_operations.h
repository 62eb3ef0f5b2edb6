// One input each: standard input when the name is null, else a named file.
// A refusal prints its message, marks the run as one that refused a file
// and returns; failures end the run.
#ifndef QVEK2_TOOL_FILE_OPERATIONS_H
#define QVEK2_TOOL_FILE_OPERATIONS_H

namespace qvek2::tool {

void compress(const char* name);
void uncompress(const char* name);
void testf(const char* name);
void listf(const char* name);

// True for the names that decompression knows how to restore (.qv2 and the
// other compressed suffixes).
[[nodiscard]] bool hasCompressedSuffix(const char* name);

}  // namespace qvek2::tool

#endif
