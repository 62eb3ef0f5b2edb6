// Starting the threads a stream owns.
//
// A worker must never be the thread that takes an interrupt or a
// termination signal: the caller's handlers (the tool's clean-up deletes a
// partial output) expect to run on a thread of the caller's, between library
// calls or inside one, never on a thread the caller does not know of. So a
// worker starts with every asynchronous signal blocked. The synchronous ones
// (a memory fault, an arithmetic fault) stay open: they belong to the thread
// that caused them, and the caller's catchers must still see them.
#ifndef QVEK2_PARALLEL_WORKER_THREADS_H
#define QVEK2_PARALLEL_WORKER_THREADS_H

#include <csignal>
#include <thread>
#include <utility>

#include <pthread.h>

namespace qvek2 {

// Starts `thread` running `body`; false when the system refuses a thread.
template <class Body>
[[nodiscard]] bool startWorkerThread(std::thread& thread, Body&& body) {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&blocked, synchronous);
    }
    sigset_t previous;
    // New threads inherit the creating thread's mask, so the mask is set
    // around the creation instead of inside the thread, where a signal could
    // still arrive before the thread got to block it.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool started = true;
    try {
        thread = std::thread(std::forward<Body>(body));
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace qvek2

#endif
