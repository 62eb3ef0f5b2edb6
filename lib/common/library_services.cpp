#include "common/library_services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#ifndef QVEK2_CONTACT_ADDRESS
#define QVEK2_CONTACT_ADDRESS "qvek2-bugs@example.invalid"
#endif
#ifndef QVEK2_SIGNATURE
#define QVEK2_SIGNATURE "The qvek2 maintainers, 22 December 2026"
#endif

namespace qvek2 {

const char* statusName(int32_t status) {
    static const char* const progress[] = {"OK", "RUN_OK", "FLUSH_OK", "FINISH_OK", "STREAM_END"};
    static const char* const failures[] = {"SEQUENCE_ERROR", "PARAM_ERROR", "MEM_ERROR",
                                           "DATA_ERROR",     "DATA_ERROR_MAGIC", "IO_ERROR",
                                           "UNEXPECTED_EOF", "OUTBUFF_FULL"};
    if (status >= 0 && status < 5) return progress[status];
    if (status < 0 && status >= -8) return failures[-status - 1];
    return "???";
}

void* defaultAllocate(void* /*context*/, uint32_t count, uint32_t size) {
    return std::malloc(static_cast<size_t>(count) * size);
}

void defaultRelease(void* /*context*/, void* pointer) {
    if (pointer != nullptr) std::free(pointer);
}


void reportInternalError(int errorNumber) {
    // Several workers of a stream can fail their checks at once; the first
    // prints the one report and ends the process, the others wait for that.
    // The flag is the library's only process-wide datum, and it is set only
    // on the way out.
    static std::atomic_flag reported = ATOMIC_FLAG_INIT;
    if (reported.test_and_set()) {
        for (;;) ::pause();
    }
    std::fprintf(stderr,
                 "\n\nqvek2/libqvek2, v" QVEK2_VERSION_TEXT ": internal error number %d.\n"
                 "This is a bug in qvek2/libqvek2, v" QVEK2_VERSION_TEXT ".  Please report\n"
                 "it to me at: %s.  If this happened when\n"
                 "you were using some program which uses libqvek2 as a\n"
                 "component, you should also report this bug to the author(s)\n"
                 "of that program.  Please make an effort to report this bug;\n"
                 "timely and accurate bug reports eventually lead to higher\n"
                 "quality software.  Thanks.  %s.\n\n",
                 errorNumber, QVEK2_CONTACT_ADDRESS, QVEK2_SIGNATURE);
    std::exit(3);
}

}  // namespace qvek2

extern "C" QV_API const char* qvLibVersion(void) { return QVEK2_VERSION_TEXT; }

extern "C" QV_API const char* qvStatusName(QvStatus status) {
    return qvek2::statusName(static_cast<int32_t>(status));
}
