// The handle shared by the file handle calls and the stdio-like calls.
//
// A QvFile owns exactly one stream state (compressor or decompressor) and the
// one 5000-byte buffer through which every compressed byte passes on its way
// to or from the caller's FILE. Nothing else is allocated per handle, and
// nothing per call. The FILE is the caller's: the handle never closes it.
#ifndef QVEK2_FILE_HANDLE_H
#define QVEK2_FILE_HANDLE_H

#include <cstdint>
#include <cstdio>

#include "qvek2.h"

// Global on purpose: the public header forward-declares `struct QvFile`.
struct QvFile {
    FILE* file;
    uint8_t buffer[QV_FILE_BUFFER_SIZE];
    int32_t bufferCount;  // bytes placed in buffer by the last fill
    bool writing;
    QvStream stream;      // hooks null: the library defaults serve it
    QvStatus lastStatus;  // status of the most recent call on the handle
    bool streamReady;     // the compressor or decompressor state exists
    int32_t workers;      // as qvReadSetWorkers / qvWriteSetWorkers left it
    // The stream's totals without its 32-bit wrap: advanced by what each
    // qvCompress or qvDecompress call adds to the record's own totals, which
    // is always less than 4 GiB, so the low 32 bits stay equal to them.
    uint64_t inputTotal;
    uint64_t outputTotal;
};

namespace qvek2 {

// Every file-level call reports through an out-pointer that may be null and,
// when there is a handle, also through lastStatus.
inline void setStatus(QvStatus* status, QvFile* handle, QvStatus value) {
    if (status != nullptr) *status = value;
    if (handle != nullptr) handle->lastStatus = value;
}

// Calls the stream step and adds what it moved to the handle's 64-bit totals.
template <typename Step>
QvStatus countedStep(QvFile& handle, Step step) {
    const uint32_t consumedBefore = handle.stream.inputConsumed;
    const uint32_t producedBefore = handle.stream.outputProduced;
    const QvStatus result = step();
    handle.inputTotal += static_cast<uint32_t>(handle.stream.inputConsumed - consumedBefore);
    handle.outputTotal += static_cast<uint32_t>(handle.stream.outputProduced - producedBefore);
    return result;
}

// Probes for end of file by reading one character and pushing it back; a read
// failure counts as the end (the caller's next error test catches it).
[[nodiscard]] bool fileAtEnd(FILE* file);

// Ends the handle's stream state, whatever its kind or condition, and frees
// the handle. For callers that must not leave a handle behind even when the
// orderly close refused to release it.
void discardHandle(QvFile* handle);

}  // namespace qvek2

#endif
