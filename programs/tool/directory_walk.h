// --recursive: the regular files under a named directory, handed one by one
// to a per-file operation.
#ifndef QVEK2_TOOL_DIRECTORY_WALK_H
#define QVEK2_TOOL_DIRECTORY_WALK_H

namespace qvek2::tool {

// True if the name leads (through symbolic links, as a name given by the
// user does) to a directory.
[[nodiscard]] bool isDirectory(const char* name);

// Calls `operation` with the path of every regular file under `directory`,
// in byte order of the names at each level, descending into subdirectories
// but never through a symbolic link. With `compressedOnly` only names with a
// compressed suffix are taken (decompressing and testing leave the other
// files alone). A directory that cannot be read is refused with a message.
void forEachFileUnder(const char* directory, bool compressedOnly, void (*operation)(const char*));

}  // namespace qvek2::tool

#endif
