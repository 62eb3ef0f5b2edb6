// One-shot compression and decompression between two memory buffers.
//
// Each call drives its own stream record through a single qvCompress or
// qvDecompress call: the whole source is offered at once and the whole
// destination is the output room, so one call either completes the stream or
// proves that the room (or, decompressing, the input) is too short. The state
// is always given back before returning, and the destination length is
// written only on success.
#include "library_services.h"

extern "C" {

QV_API QvStatus qvBuffToBuffCompress(void* destination, uint32_t* destinationLength,
                                     const void* source, uint32_t sourceLength,
                                     int32_t blockLevel, int32_t verbosity, int32_t workFactor) {
    if (destination == nullptr || destinationLength == nullptr || source == nullptr ||
        blockLevel < 1 || blockLevel > 9 || verbosity < 0 || verbosity > 4 || workFactor < 0 ||
        workFactor > 250) {
        return QvStatus::PARAM_ERROR;
    }
    if (workFactor == 0) workFactor = 30;

    QvStream stream{};
    const QvStatus init = qvCompressInit(&stream, blockLevel, verbosity, workFactor);
    if (init != QvStatus::OK) return init;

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

QV_API QvStatus qvBuffToBuffDecompress(void* destination, uint32_t* destinationLength,
                                       const void* source, uint32_t sourceLength, int32_t small,
                                       int32_t verbosity) {
    if (destination == nullptr || destinationLength == nullptr || source == nullptr ||
        (small != 0 && small != 1) || verbosity < 0 || verbosity > 4) {
        return QvStatus::PARAM_ERROR;
    }

    QvStream stream{};
    const QvStatus init = qvDecompressInit(&stream, verbosity, small);
    if (init != QvStatus::OK) return init;

    stream.nextInput = static_cast<const uint8_t*>(source);
    stream.inputAvailable = sourceLength;
    stream.nextOutput = static_cast<uint8_t*>(destination);
    stream.outputSpace = *destinationLength;

    // Only the first stream of the source counts: the decompressor stops right
    // after its trailer and whatever follows is never looked at.
    QvStatus result = qvDecompress(&stream);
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

}  // extern "C"
