/*
 * Builds one set of three signals and uses it both as the mask while a catcher runs and as the set
 * blocked around critical steps. A signal that arrives while blocked stays pending and is
 * delivered after unblocking. The standard error writer works independently of that set.
 */
#include "signal_safety.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace qvek2::programs {

void writeToStandardError(const char* text) {
    const int savedErrno = errno;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (written == 0) break;
        // A write may take only part: if 4 of 10 bytes go out, text moves on by 4 and 6 remain.
        text += written;
        left -= static_cast<std::size_t>(written);
    }
    errno = savedErrno;
}

sigset_t cleanUpSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

void installCatcher(int signalNumber, void (*catcher)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = catcher;
    action.sa_flags = flags;
    action.sa_mask = cleanUpSignals();
    sigaction(signalNumber, &action, nullptr);
}

void installCleanUpCatcher(void (*catcher)(int)) {
    installCatcher(SIGINT, catcher, 0);
    installCatcher(SIGTERM, catcher, 0);
    struct sigaction hangUp {};
    // The null new action makes this call a pure query, so an ignored hang-up stays ignored.
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        installCatcher(SIGHUP, catcher, 0);
}

void blockCleanUpSignals() {
    const sigset_t signals = cleanUpSignals();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

CleanUpSignalsHeld::CleanUpSignalsHeld(OnRelease onRelease) : onRelease_(onRelease) {
    const sigset_t signals = cleanUpSignals();
    sigprocmask(SIG_BLOCK, &signals, &before_);
}

CleanUpSignalsHeld::~CleanUpSignalsHeld() {
    if (onRelease_ == OnRelease::RESTORE) {
        // Puts back the whole earlier mask, so a hold nested inside another leaves the signals
        // blocked until the outer one ends.
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    } else {
        const sigset_t signals = cleanUpSignals();
        sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

}  // namespace qvek2::programs
