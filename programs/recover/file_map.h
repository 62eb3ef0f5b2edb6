// The first pass over a damaged file: every block and end marker the scanner
// finds, and the stream headers (signature and level digit) standing right
// before a byte-aligned marker, where a stream's first block or its end
// marker begins.
#ifndef QVEK2_RECOVER_FILE_MAP_H
#define QVEK2_RECOVER_FILE_MAP_H

#include <cstdint>
#include <vector>

#include "input_file.h"
#include "scan/block_scanner.h"

namespace qvek2::recover {

struct StreamHeader {
    uint64_t byte;  // where the signature starts
    int level;      // 1..9
};

struct FileMap {
    std::vector<MarkerHit> markers;      // in increasing bit order
    std::vector<StreamHeader> headers;   // in increasing byte order
};

// False with errno set on a read error.
[[nodiscard]] bool mapFile(const InputFile& input, FileMap& map);

}  // namespace qvek2::recover

#endif
