#include "common/diagnostic_log.h"

#include <cstdarg>
#include <cstdio>

#include "common/library_services.h"

namespace qvek2 {

void DiagnosticLog::print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (text == nullptr) {
        std::vfprintf(stderr, format, arguments);
    } else {
        const size_t room = capacity - length;
        const int written = std::vsnprintf(text + length, room, format, arguments);
        // A cut line would make the parallel run's diagnostics differ from
        // the serial run's; the capacity is sized so that it cannot happen.
        if (written < 0 || static_cast<size_t>(written) >= room) reportInternalError(5001);
        length += static_cast<size_t>(written);
    }
    va_end(arguments);
}

}  // namespace qvek2
