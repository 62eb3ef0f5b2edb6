// The stdio-like calls: a compressed file opened by name or descriptor and
// used in the manner of fopen/fread/fwrite/fclose, on top of the file
// handles. They answer with byte counts or -1; the status of the underlying
// call stays in the handle for qvError.
#include <cstdio>

#include "api/file_handle.h"
#include "common/library_services.h"

namespace qvek2 {

namespace {

struct OpenMode {
    bool writing = false;
    bool small = false;
    int32_t blockLevel = 9;
};

// Every character counts, later ones over earlier ones; anything that is not
// r, w, s or a digit (such as the b of fopen modes) is ignored.
OpenMode parseMode(const char* mode) {
    OpenMode parsed;
    for (const char* c = mode; *c != '\0'; ++c) {
        if (*c == 'r') {
            parsed.writing = false;
        } else if (*c == 'w') {
            parsed.writing = true;
        } else if (*c == 's') {
            parsed.small = true;
        } else if (*c >= '0' && *c <= '9') {
            parsed.blockLevel = *c - '0';
        }
    }
    return parsed;
}

bool isStandardStream(FILE* file) { return file == stdin || file == stdout; }

// byName: open `name` (or a standard stream for a null or empty name);
// otherwise open a stream on `descriptor`.
QvFile* openCompressedFile(const char* name, int32_t descriptor, bool byName, const char* mode) {
    if (mode == nullptr) return nullptr;
    const OpenMode parsed = parseMode(mode);
    const char* stdioMode = parsed.writing ? "wb" : "rb";

    FILE* file = nullptr;
    if (!byName) {
        file = fdopen(descriptor, stdioMode);
    } else if (name == nullptr || name[0] == '\0') {
        // POSIX streams never translate line ends, so the standard streams
        // are binary already.
        file = parsed.writing ? stdout : stdin;
    } else {
        file = std::fopen(name, stdioMode);
    }
    if (file == nullptr) return nullptr;

    QvFile* handle = nullptr;
    if (parsed.writing) {
        const int32_t level = parsed.blockLevel == 0 ? 1 : parsed.blockLevel;
        handle = qvWriteOpen(nullptr, file, level, 0, 30);
    } else {
        handle = qvReadOpen(nullptr, file, 0, parsed.small ? 1 : 0, nullptr, 0);
    }
    if (handle == nullptr && !isStandardStream(file)) std::fclose(file);
    return handle;
}

}  // namespace

}  // namespace qvek2

extern "C" {

QV_API QvFile* qvOpen(const char* name, const char* mode) {
    return qvek2::openCompressedFile(name, -1, true, mode);
}

QV_API QvFile* qvDOpen(int32_t descriptor, const char* mode) {
    return qvek2::openCompressedFile(nullptr, descriptor, false, mode);
}

QV_API int32_t qvReadBytes(QvFile* handle, void* destination, int32_t length) {
    if (handle == nullptr) return -1;
    if (handle->lastStatus == QvStatus::STREAM_END) return 0;
    QvStatus status;
    const int32_t delivered = qvRead(&status, handle, destination, length);
    return status == QvStatus::OK || status == QvStatus::STREAM_END ? delivered : -1;
}

QV_API int32_t qvWriteBytes(QvFile* handle, const void* source, int32_t length) {
    QvStatus status;
    qvWrite(&status, handle, source, length);
    return status == QvStatus::OK ? length : -1;
}

QV_API int32_t qvFlush(QvFile* /*handle*/) { return 0; }

QV_API void qvClose(QvFile* handle) {
    if (handle == nullptr) return;
    FILE* file = handle->file;
    if (handle->writing) {
        QvStatus status;
        qvWriteClose(&status, handle, 0, nullptr, nullptr);
        if (status != QvStatus::OK) {
            qvWriteClose(&status, handle, 1, nullptr, nullptr);
            // An abandoning close still keeps the handle when the file's
            // error indicator is set; qvClose hands back no handle to retry
            // with, so let it go here rather than leak it.
            if (status != QvStatus::OK) qvek2::discardHandle(handle);
        }
    } else {
        qvReadClose(nullptr, handle);
    }
    if (!qvek2::isStandardStream(file)) std::fclose(file);
}

QV_API const char* qvError(QvFile* handle, int32_t* code) {
    int32_t value = handle == nullptr ? 0 : static_cast<int32_t>(handle->lastStatus);
    if (value > 0) value = 0;
    if (code != nullptr) *code = value;
    return qvek2::statusName(value);
}

}  // extern "C"
