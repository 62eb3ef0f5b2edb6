// Creating output files so that they can never clobber or follow anything,
// refusing an output that is the input itself, and settling a finished
// output: the input's attributes, and on disk before the input goes.
#ifndef QVEK2_PROGRAMS_FILE_SAFETY_H
#define QVEK2_PROGRAMS_FILE_SAFETY_H

#include <cstdio>

namespace qvek2::programs {

// True if the file the name leads to (through any symbolic links) is the open
// input itself: the same device and inode, whichever names, links or hard
// links reach it. Removing or creating that output would destroy the data
// being read. False when the name leads nowhere.
[[nodiscard]] bool isInputItself(std::FILE* input, const char* name);

// True if standard output is a regular file and the open input's own data
// (same device and inode), as after `qvek2 -c f >> f`.
[[nodiscard]] bool isStandardOutputInput(std::FILE* input);

// Creates a new output file for writing, exclusively and never through a
// symbolic link, readable and writable by the owner only. With `replace` an
// existing entry of that name is removed first and the file is then created
// the same way. Returns null with errno set if the file could not be made.
[[nodiscard]] std::FILE* createOutputFile(const char* name, bool replace);

// Called right after a new output file has been created: keeps it
// owner-only while it is written, whatever the creation mask allowed.
void restrictNewOutput(std::FILE* output);

// Records the input's status as it is when opened, before reading it moves
// its access time; settleOutput passes on what was recorded here. With
// `inputWillBeDeleted` settleOutput also puts the output on disk.
void noteInputAttributes(std::FILE* input, bool inputWillBeDeleted);

// Called with a complete, flushed output file just before it is closed.
// Through the open descriptor, so that nothing swapped in under the name
// receives them, the output gets the input's owner and group (where the
// system allows it), its permission bits and its access and modification
// times. These are best effort: an attribute the system refuses leaves the
// output owner-only, never more open than the input, and the set-user-ID and
// set-group-ID bits pass on only with both owner and group. Where the input
// is to be deleted, the output's data and its directory entry are then forced
// to disk, so that a system crash cannot lose both copies. False, with errno
// set, only if that could not be done; the input must then stay.
[[nodiscard]] bool settleOutput(std::FILE* output, const char* name);

}  // namespace qvek2::programs

#endif
