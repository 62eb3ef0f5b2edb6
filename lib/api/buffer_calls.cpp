// One-shot compression and decompression between two memory buffers.
//
// Each call drives its own stream record through a single qvCompress or
// qvDecompress call: the whole source is offered at once and the whole
// destination is the output room, so one call either completes the stream or
// proves that the room (or, decompressing, the input) is too short. The state
// is always given back before returning, and the destination length is
// written only on success.
#include "common/library_services.h"

namespace {

// workers 1 leaves the stream exactly as the single-threaded calls know it.
QvStatus compressBuffer(void* destination, uint32_t* destinationLength, const void* source,
                        uint32_t sourceLength, int32_t blockLevel, int32_t verbosity,
                        int32_t workFactor, int32_t workers) {
    if (destination == nullptr || destinationLength == nullptr || source == nullptr ||
        blockLevel < 1 || blockLevel > 9 || verbosity < 0 || verbosity > 4 || workFactor < 0 ||
        workFactor > 250 || workers < 1 || workers > QV_MAX_WORKERS) {
        return QvStatus::PARAM_ERROR;
    }
    if (workFactor == 0) workFactor = 30;

    QvStream stream{};
    const QvStatus init = qvCompressInit(&stream, blockLevel, verbosity, workFactor);
    if (init != QvStatus::OK) return init;
    if (workers > 1) {
        const QvStatus set = qvCompressSetWorkers(&stream, workers);
        if (set != QvStatus::OK) {
            (void)qvCompressEnd(&stream);
            return set;
        }
    }

    stream.nextInput = static_cast<const uint8_t*>(source);
    stream.inputAvailable = sourceLength;
    stream.nextOutput = static_cast<uint8_t*>(destination);
    stream.outputSpace = *destinationLength;

    QvStatus result = qvCompress(&stream, QvAction::FINISH);
    if (result == QvStatus::FINISH_OK) {
        result = QvStatus::OUTBUFF_FULL;
    } else if (result == QvStatus::STREAM_END) {
        *destinationLength -= stream.outputSpace;
        result = QvStatus::OK;
    }
    (void)qvCompressEnd(&stream);
    return result;
}

QvStatus decompressBuffer(void* destination, uint32_t* destinationLength, const void* source,
                          uint32_t sourceLength, int32_t small, int32_t verbosity,
                          int32_t workers) {
    if (destination == nullptr || destinationLength == nullptr || source == nullptr ||
        (small != 0 && small != 1) || verbosity < 0 || verbosity > 4 || workers < 1 ||
        workers > QV_MAX_WORKERS) {
        return QvStatus::PARAM_ERROR;
    }

    QvStream stream{};
    const QvStatus init = qvDecompressInit(&stream, verbosity, small);
    if (init != QvStatus::OK) return init;
    if (workers > 1) {
        const QvStatus set = qvDecompressSetWorkers(&stream, workers);
        if (set != QvStatus::OK) {
            (void)qvDecompressEnd(&stream);
            return set;
        }
    }

    stream.nextInput = static_cast<const uint8_t*>(source);
    stream.inputAvailable = sourceLength;
    stream.nextOutput = static_cast<uint8_t*>(destination);
    stream.outputSpace = *destinationLength;

    // Only the first stream of the source counts: the decompressor stops right
    // after its trailer and whatever follows is never looked at.
    QvStatus result = qvDecompress(&stream);
    // With workers, a call without input settles a stream that ends short
    // exactly as a single worker does.
    if (result == QvStatus::OK && workers > 1 && stream.outputSpace > 0) {
        result = qvDecompress(&stream);
    }
    if (result == QvStatus::OK) {
        // Room left means the input ran out first.
        result = stream.outputSpace > 0 ? QvStatus::UNEXPECTED_EOF : QvStatus::OUTBUFF_FULL;
    } else if (result == QvStatus::STREAM_END) {
        *destinationLength -= stream.outputSpace;
        result = QvStatus::OK;
    }
    (void)qvDecompressEnd(&stream);
    return result;
}

}  // namespace

extern "C" {

QV_API QvStatus qvBuffToBuffCompress(void* destination, uint32_t* destinationLength,
                                     const void* source, uint32_t sourceLength,
                                     int32_t blockLevel, int32_t verbosity, int32_t workFactor) {
    return compressBuffer(destination, destinationLength, source, sourceLength, blockLevel,
                          verbosity, workFactor, 1);
}

QV_API QvStatus qvBuffToBuffCompressWorkers(void* destination, uint32_t* destinationLength,
                                            const void* source, uint32_t sourceLength,
                                            int32_t blockLevel, int32_t verbosity,
                                            int32_t workFactor, int32_t workers) {
    return compressBuffer(destination, destinationLength, source, sourceLength, blockLevel,
                          verbosity, workFactor, workers);
}

QV_API QvStatus qvBuffToBuffDecompress(void* destination, uint32_t* destinationLength,
                                       const void* source, uint32_t sourceLength, int32_t small,
                                       int32_t verbosity) {
    return decompressBuffer(destination, destinationLength, source, sourceLength, small,
                            verbosity, 1);
}

QV_API QvStatus qvBuffToBuffDecompressWorkers(void* destination, uint32_t* destinationLength,
                                              const void* source, uint32_t sourceLength,
                                              int32_t small, int32_t verbosity, int32_t workers) {
    return decompressBuffer(destination, destinationLength, source, sourceLength, small,
                            verbosity, workers);
}

}  // extern "C"
