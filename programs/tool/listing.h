// --list: what a compressed file holds, from its block index. The summary
// and block lines go to standard output, reasons and warnings to standard
// error.
#ifndef QVEK2_TOOL_LISTING_H
#define QVEK2_TOOL_LISTING_H

#include <cstdio>

namespace qvek2::tool {

enum class ListOutcome {
    LISTED,       // its lines printed
    FAILED,       // damaged or not compressed: the reason printed, no lines
    NOT_REGULAR,  // not a regular file after all (replaced since its name was checked)
};

// Lists the opened input, inputName, and closes it. Ends the run through
// the failure routines where testing would (memory, mapping or reading).
[[nodiscard]] ListOutcome listLoop(std::FILE* input);

// After the last file: the totals line when more than one file was listed,
// and standard output flushed (an error there ends the run).
void finishListing();

}  // namespace qvek2::tool

#endif
