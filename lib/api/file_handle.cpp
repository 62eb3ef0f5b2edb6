// File handles: the streaming calls on top of an open stdio stream.
//
// Compressed data moves through the handle's buffer in pieces of at most
// QV_FILE_BUFFER_SIZE bytes: one fwrite per qvCompress call that produced
// output, one fread per refill. The caller's uncompressed bytes go straight
// between its own memory and the stream state, never through the buffer.
#include "api/file_handle.h"

#include <cstring>
#include <new>

#include "common/library_services.h"

namespace qvek2 {

namespace {

constexpr uint32_t kBufferSize = QV_FILE_BUFFER_SIZE;

bool fileFails(FILE* file) { return std::ferror(file) != 0; }

// The handle itself comes from the heap, not from the stream hooks: the
// hooks belong to the embedded record and serve only its state.
QvFile* newHandle(FILE* file, bool writing) {
    auto* handle = new (std::nothrow) QvFile;
    if (handle == nullptr) return nullptr;
    handle->file = file;
    handle->bufferCount = 0;
    handle->writing = writing;
    handle->stream = QvStream{};  // also nulls the three hook fields
    handle->lastStatus = QvStatus::OK;
    handle->streamReady = false;
    handle->workers = 1;
    handle->inputTotal = 0;
    handle->outputTotal = 0;
    return handle;
}

// Writes what the last qvCompress call left in the buffer.
[[nodiscard]] bool writeProduced(QvFile& handle) {
    const uint32_t produced = kBufferSize - handle.stream.outputSpace;
    if (produced == 0) return true;
    const size_t written = std::fwrite(handle.buffer, 1, produced, handle.file);
    return written == produced && !fileFails(handle.file);
}

void pointOutputAtBuffer(QvFile& handle) {
    handle.stream.nextOutput = handle.buffer;
    handle.stream.outputSpace = kBufferSize;
}

}  // namespace

bool fileAtEnd(FILE* file) {
    const int c = std::fgetc(file);
    if (c == EOF) return true;
    std::ungetc(c, file);
    return false;
}

void discardHandle(QvFile* handle) {
    if (handle == nullptr) return;
    if (handle->streamReady) {
        if (handle->writing) {
            (void)qvCompressEnd(&handle->stream);
        } else {
            (void)qvDecompressEnd(&handle->stream);
        }
    }
    delete handle;
}

}  // namespace qvek2

using qvek2::setStatus;

extern "C" {

QV_API QvFile* qvWriteOpen(QvStatus* status, FILE* file, int32_t blockLevel, int32_t verbosity,
                           int32_t workFactor) {
    setStatus(status, nullptr, QvStatus::OK);
    if (file == nullptr || blockLevel < 1 || blockLevel > 9 || workFactor < 0 ||
        workFactor > 250 || verbosity < 0 || verbosity > 4) {
        setStatus(status, nullptr, QvStatus::PARAM_ERROR);
        return nullptr;
    }
    if (qvek2::fileFails(file)) {
        setStatus(status, nullptr, QvStatus::IO_ERROR);
        return nullptr;
    }
    QvFile* handle = qvek2::newHandle(file, true);
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::MEM_ERROR);
        return nullptr;
    }
    if (workFactor == 0) workFactor = 30;

    const QvStatus init = qvCompressInit(&handle->stream, blockLevel, verbosity, workFactor);
    if (init != QvStatus::OK) {
        setStatus(status, nullptr, init);
        delete handle;
        return nullptr;
    }
    handle->stream.inputAvailable = 0;
    handle->streamReady = true;
    setStatus(status, handle, QvStatus::OK);
    return handle;
}

QV_API void qvWrite(QvStatus* status, QvFile* handle, const void* data, int32_t length) {
    setStatus(status, nullptr, QvStatus::OK);
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::PARAM_ERROR);
        return;
    }
    handle->lastStatus = QvStatus::OK;
    if (data == nullptr || length < 0) {
        setStatus(status, handle, QvStatus::PARAM_ERROR);
        return;
    }
    if (!handle->writing) {
        setStatus(status, handle, QvStatus::SEQUENCE_ERROR);
        return;
    }
    if (qvek2::fileFails(handle->file)) {
        setStatus(status, handle, QvStatus::IO_ERROR);
        return;
    }
    if (length == 0) {
        setStatus(status, handle, QvStatus::OK);
        return;
    }

    QvStream& stream = handle->stream;
    stream.nextInput = static_cast<const uint8_t*>(data);
    stream.inputAvailable = static_cast<uint32_t>(length);
    for (;;) {
        qvek2::pointOutputAtBuffer(*handle);
        const QvStatus result =
            qvek2::countedStep(*handle, [&] { return qvCompress(&stream, QvAction::RUN); });
        if (result != QvStatus::RUN_OK) {
            setStatus(status, handle, result);
            return;
        }
        if (!qvek2::writeProduced(*handle)) {
            setStatus(status, handle, QvStatus::IO_ERROR);
            return;
        }
        if (stream.inputAvailable == 0) {
            setStatus(status, handle, QvStatus::OK);
            return;
        }
    }
}

}  // extern "C"

namespace qvek2 {
namespace {

// Both close calls, one width each: the 32-bit totals are the low halves of
// the 64-bit ones, which equal the stream record's own.
template <typename Total>
void closeWriteHandle(QvStatus* status, QvFile* handle, int32_t abandon, Total* inputTotal,
                      Total* outputTotal) {
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::OK);
        return;
    }
    if (!handle->writing) {
        setStatus(status, handle, QvStatus::SEQUENCE_ERROR);
        return;
    }
    if (qvek2::fileFails(handle->file)) {
        setStatus(status, handle, QvStatus::IO_ERROR);
        return;
    }
    if (inputTotal != nullptr) *inputTotal = 0;
    if (outputTotal != nullptr) *outputTotal = 0;

    // lastStatus is deliberately not reset on entry: after a failed qvWrite
    // the stream state cannot be trusted to finish, so the close only lets go.
    if (abandon == 0 && handle->lastStatus == QvStatus::OK) {
        QvStatus result;
        do {
            qvek2::pointOutputAtBuffer(*handle);
            result = qvek2::countedStep(
                *handle, [&] { return qvCompress(&handle->stream, QvAction::FINISH); });
            if (result != QvStatus::FINISH_OK && result != QvStatus::STREAM_END) {
                setStatus(status, handle, result);
                return;
            }
            if (!qvek2::writeProduced(*handle)) {
                setStatus(status, handle, QvStatus::IO_ERROR);
                return;
            }
        } while (result != QvStatus::STREAM_END);
    }

    if (abandon == 0 && !qvek2::fileFails(handle->file)) {
        const int flushed = std::fflush(handle->file);
        if (flushed != 0 || qvek2::fileFails(handle->file)) {
            setStatus(status, handle, QvStatus::IO_ERROR);
            return;
        }
    }

    if (inputTotal != nullptr) *inputTotal = static_cast<Total>(handle->inputTotal);
    if (outputTotal != nullptr) *outputTotal = static_cast<Total>(handle->outputTotal);
    setStatus(status, nullptr, QvStatus::OK);
    qvek2::discardHandle(handle);
}

}  // namespace
}  // namespace qvek2

extern "C" {

QV_API void qvWriteClose(QvStatus* status, QvFile* handle, int32_t abandon, uint32_t* inputTotal,
                         uint32_t* outputTotal) {
    qvek2::closeWriteHandle(status, handle, abandon, inputTotal, outputTotal);
}

QV_API void qvWriteClose64(QvStatus* status, QvFile* handle, int32_t abandon,
                           uint64_t* inputTotal, uint64_t* outputTotal) {
    qvek2::closeWriteHandle(status, handle, abandon, inputTotal, outputTotal);
}

QV_API QvFile* qvReadOpen(QvStatus* status, FILE* file, int32_t verbosity, int32_t small,
                          const void* leftover, int32_t leftoverCount) {
    setStatus(status, nullptr, QvStatus::OK);
    const bool badLeftover =
        leftover == nullptr ? leftoverCount != 0
                            : leftoverCount < 0 || leftoverCount > QV_FILE_BUFFER_SIZE;
    if (file == nullptr || (small != 0 && small != 1) || verbosity < 0 || verbosity > 4 ||
        badLeftover) {
        setStatus(status, nullptr, QvStatus::PARAM_ERROR);
        return nullptr;
    }
    if (qvek2::fileFails(file)) {
        setStatus(status, nullptr, QvStatus::IO_ERROR);
        return nullptr;
    }
    QvFile* handle = qvek2::newHandle(file, false);
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::MEM_ERROR);
        return nullptr;
    }

    // The leftover bytes were read from this very file already, so they are
    // the first compressed bytes of this stream.
    if (leftoverCount > 0) {
        std::memcpy(handle->buffer, leftover, static_cast<size_t>(leftoverCount));
        handle->bufferCount = leftoverCount;
    }

    const QvStatus init = qvDecompressInit(&handle->stream, verbosity, small);
    if (init != QvStatus::OK) {
        setStatus(status, nullptr, init);
        delete handle;
        return nullptr;
    }
    handle->stream.nextInput = handle->buffer;
    handle->stream.inputAvailable = static_cast<uint32_t>(handle->bufferCount);
    handle->streamReady = true;
    setStatus(status, handle, QvStatus::OK);
    return handle;
}

QV_API int32_t qvRead(QvStatus* status, QvFile* handle, void* destination, int32_t length) {
    setStatus(status, nullptr, QvStatus::OK);
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::PARAM_ERROR);
        return 0;
    }
    handle->lastStatus = QvStatus::OK;
    if (destination == nullptr || length < 0) {
        setStatus(status, handle, QvStatus::PARAM_ERROR);
        return 0;
    }
    if (handle->writing) {
        setStatus(status, handle, QvStatus::SEQUENCE_ERROR);
        return 0;
    }
    if (length == 0) {
        setStatus(status, handle, QvStatus::OK);
        return 0;
    }

    QvStream& stream = handle->stream;
    stream.nextOutput = static_cast<uint8_t*>(destination);
    stream.outputSpace = static_cast<uint32_t>(length);
    bool settled = false;
    for (;;) {
        if (qvek2::fileFails(handle->file)) {
            setStatus(status, handle, QvStatus::IO_ERROR);
            return 0;
        }
        // Refill only when the decompressor has taken every buffered byte:
        // whatever it has not taken may be the start of a following stream.
        if (stream.inputAvailable == 0 && !qvek2::fileAtEnd(handle->file)) {
            const size_t got = std::fread(handle->buffer, 1, qvek2::kBufferSize, handle->file);
            if (qvek2::fileFails(handle->file)) {
                setStatus(status, handle, QvStatus::IO_ERROR);
                return 0;
            }
            handle->bufferCount = static_cast<int32_t>(got);
            stream.inputAvailable = static_cast<uint32_t>(got);
            stream.nextInput = handle->buffer;
        }

        const QvStatus result = qvek2::countedStep(*handle, [&] { return qvDecompress(&stream); });
        if (result != QvStatus::OK && result != QvStatus::STREAM_END) {
            setStatus(status, handle, result);
            return 0;
        }
        if (result == QvStatus::STREAM_END) {
            setStatus(status, handle, QvStatus::STREAM_END);
            return length - static_cast<int32_t>(stream.outputSpace);
        }
        if (qvek2::fileAtEnd(handle->file) && stream.inputAvailable == 0 &&
            stream.outputSpace > 0) {
            // With workers, one call without input lets the decompressor
            // settle the end of the file exactly as a single worker would
            // (a damaged partial block is a data error, not a short file).
            if (handle->workers > 1 && !settled) {
                settled = true;
                continue;
            }
            setStatus(status, handle, QvStatus::UNEXPECTED_EOF);
            return 0;
        }
        if (stream.outputSpace == 0) {
            setStatus(status, handle, QvStatus::OK);
            return length;
        }
    }
}

QV_API void qvWriteSetWorkers(QvStatus* status, QvFile* handle, int32_t workers) {
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::PARAM_ERROR);
        return;
    }
    // Only the out-pointer: the status kept in the handle says how the last
    // write went, which decides whether the close writes the trailer, and a
    // refused worker count harms no stream.
    setStatus(status, nullptr,
              handle->writing ? qvCompressSetWorkers(&handle->stream, workers)
                              : QvStatus::SEQUENCE_ERROR);
}

QV_API void qvReadSetWorkers(QvStatus* status, QvFile* handle, int32_t workers) {
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::PARAM_ERROR);
        return;
    }
    const QvStatus result =
        handle->writing ? QvStatus::SEQUENCE_ERROR : qvDecompressSetWorkers(&handle->stream, workers);
    if (result == QvStatus::OK) handle->workers = workers;
    setStatus(status, nullptr, result);
}

QV_API void qvReadGetUnused(QvStatus* status, QvFile* handle, void** unused, int32_t* count) {
    if (handle == nullptr) {
        setStatus(status, nullptr, QvStatus::PARAM_ERROR);
        return;
    }
    if (handle->lastStatus != QvStatus::STREAM_END) {
        setStatus(status, handle, QvStatus::SEQUENCE_ERROR);
        return;
    }
    if (unused == nullptr || count == nullptr) {
        setStatus(status, handle, QvStatus::PARAM_ERROR);
        return;
    }
    setStatus(status, handle, QvStatus::OK);
    *count = static_cast<int32_t>(handle->stream.inputAvailable);
    // nextInput points into the handle's own (writable) buffer.
    *unused = const_cast<uint8_t*>(handle->stream.nextInput);
}

QV_API void qvReadClose(QvStatus* status, QvFile* handle) {
    qvReadClose64(status, handle, nullptr, nullptr);
}

QV_API void qvReadClose64(QvStatus* status, QvFile* handle, uint64_t* inputTotal,
                          uint64_t* outputTotal) {
    setStatus(status, nullptr, QvStatus::OK);
    if (handle == nullptr) return;
    handle->lastStatus = QvStatus::OK;
    if (handle->writing) {
        setStatus(status, handle, QvStatus::SEQUENCE_ERROR);
        return;
    }
    if (inputTotal != nullptr) *inputTotal = handle->inputTotal;
    if (outputTotal != nullptr) *outputTotal = handle->outputTotal;
    qvek2::discardHandle(handle);
}

}  // extern "C"
