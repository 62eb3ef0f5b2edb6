// The routines that end a run: each prints its own message, then usually the
// current names, and ends in failAndExit, which deletes the partial output of
// the operation under way and reports unprocessed files. None returns.
#ifndef QVEK2_TOOL_FAILURE_H
#define QVEK2_TOOL_FAILURE_H

#include "signal_safety.h"

namespace qvek2::tool {

[[noreturn]] void failAndExit(int exitValue);
[[noreturn]] void reportPanic(const char* text);
[[noreturn]] void failCorruptData();
[[noreturn]] void failTruncatedInput();
[[noreturn]] void failIO();
[[noreturn]] void failNoMemory();

// Signal catchers. The memory-fault catcher is installed first thing and
// stays for the whole run; the interrupt catcher (interrupt, termination and
// hang-up) only for file-to-file runs, where there is a partial output file
// to remove.
void installMemoryFaultCatcher();
void installInterruptCatcher();

// Held while a file changes hands (output created and counted as ours; input
// deleted and the output no longer ours).
class CatchersHeld : public programs::CleanUpSignalsHeld {
public:
    CatchersHeld() : CleanUpSignalsHeld(programs::OnRelease::UNBLOCK) {}
};

}  // namespace qvek2::tool

#endif
