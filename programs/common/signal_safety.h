// What the tool's and the recovery tool's signal catchers share: a writer
// for standard error that a catcher may call, the set of signals whose
// catcher removes a partial output, installing that catcher, and holding
// those signals back while a file changes hands.
#ifndef QVEK2_PROGRAMS_SIGNAL_SAFETY_H
#define QVEK2_PROGRAMS_SIGNAL_SAFETY_H

#include <signal.h>

namespace qvek2::programs {

// Writes a whole text to the standard error descriptor with write(2) only,
// retrying short and interrupted writes, so a catcher may call it. Keeps
// errno: callers print the system error afterwards.
void writeToStandardError(const char* text);

// Interrupt, termination and hang-up: the signals after which a partial
// output must not stay under its final name.
[[nodiscard]] sigset_t cleanUpSignals();

// Installs `catcher` for one signal; while any catcher runs, none of the
// clean-up signals can start a second clean-up.
void installCatcher(int signalNumber, void (*catcher)(int), int flags);

// Installs `catcher` for every clean-up signal, except a hang-up that was
// ignored when the program started: under nohup it is ignored on purpose.
void installCleanUpCatcher(void (*catcher)(int));

// Blocks the clean-up signals for good: a routine that has begun ending the
// run must not be interrupted by a catcher doing the same.
void blockCleanUpSignals();

// Holds the clean-up signals back for its lifetime, so that a catcher never
// sees a file half handed over: it would leave a stray file behind, or
// delete the only copy of the data. On release it either restores the mask
// as it was, or unblocks the clean-up signals whatever the mask was before:
// the programs' file hand-overs have always done the latter, which makes a
// signal blocked by the parent deliverable from the first hand-over on, and
// a caller may rely on that.
enum class OnRelease { RESTORE, UNBLOCK };

class CleanUpSignalsHeld {
public:
    explicit CleanUpSignalsHeld(OnRelease onRelease = OnRelease::RESTORE);
    ~CleanUpSignalsHeld();
    CleanUpSignalsHeld(const CleanUpSignalsHeld&) = delete;
    CleanUpSignalsHeld& operator=(const CleanUpSignalsHeld&) = delete;

private:
    sigset_t before_;
    OnRelease onRelease_;
};

}  // namespace qvek2::programs

#endif
