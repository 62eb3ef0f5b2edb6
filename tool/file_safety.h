// Creating output files so that they can never clobber or follow anything,
// and giving a finished output the input's attributes.
#ifndef QVEK2_TOOL_FILE_SAFETY_H
#define QVEK2_TOOL_FILE_SAFETY_H

#include <cstdio>

namespace qvek2::tool {

// Creates a new output file for writing, exclusively and never through a
// symbolic link, readable and writable by the owner only. With `force` an
// existing entry of that name is removed first and the file is then created
// the same way. Returns null with errno set if the file could not be made.
[[nodiscard]] std::FILE* createOutputFile(const char* name, bool force);

// Called right after a new output file has been created: keeps it
// owner-only while it is written, whatever the creation mask allowed.
void restrictNewOutput(std::FILE* output);

// Records the input's status as it is when opened, before reading it moves
// its access time; copyFileAttributes passes on what was recorded here.
void noteInputAttributes(std::FILE* input);

// After a successful file-to-file run, before the input is deleted: the
// output gets the input's owner and group (where the system allows it), its
// permission bits and its access and modification times. Best effort: the
// output's data is complete by now, and an attribute the system refuses to
// set leaves the output owner-only, never more open than the input.
void copyFileAttributes(const char* inputName, const char* outputName);

}  // namespace qvek2::tool

#endif
