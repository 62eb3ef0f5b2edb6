// The decompression frame: creates and frees the decompressor's record and,
// per call, alternates between the decoder, which reads until a block is set
// up, and the output stage, which delivers it. Between the two it checks each
// block's CRC once all of the block's bytes are out, and the combined CRC at
// the end of the stream.
#include <cstdio>
#include <new>

#include "common/crc32.h"
#include "common/diagnostics.h"
#include "decompress/decompress_state.h"
#include "common/library_services.h"
#include "parallel/decompress_pipeline.h"

using qvek2::DecompressState;

namespace {

[[nodiscard]] DecompressState* ownedState(QvStream* stream) {
    if (stream == nullptr || stream->privateState == nullptr) return nullptr;
    auto* s = static_cast<DecompressState*>(stream->privateState);
    return s->stream == stream ? s : nullptr;
}

[[nodiscard]] bool blockComplete(const DecompressState& s) {
    return s.walkSteps == s.decodedLength + 1 && s.pendingCount == 0;
}

}  // namespace

namespace qvek2 {

QvStatus runDecompressionFrame(DecompressState& state) {
    DecompressState* s = &state;
    for (;;) {
        if (s->state == qvek2::DECODER_IDLE) return QvStatus::SEQUENCE_ERROR;
        if (s->state == qvek2::DECODER_OUTPUT) {
            if (s->small) {
                qvek2::outputSmall(*s);
            } else {
                qvek2::outputFast(*s);
            }
            if (!blockComplete(*s)) return QvStatus::OK;
            s->computedBlockCRC = ~s->computedBlockCRC;
            if (s->verbosity >= 3) {
                qvek2::diagnostics::blockCRCs(s->expectedBlockCRC, s->computedBlockCRC);
            }
            if (s->verbosity >= 2) qvek2::diagnostics::blockEnds();
            // A walk that ran out inside a run is damaged whatever the CRC says.
            if (s->walkOverrun || s->computedBlockCRC != s->expectedBlockCRC) {
                return QvStatus::DATA_ERROR;
            }
            s->computedCombinedCRC = qvek2::combineCrc(s->computedCombinedCRC, s->computedBlockCRC);
            s->state = qvek2::READ_MARKER_1;
            // The parallel engine takes over at every block boundary.
            if (s->pauseAtBoundary) return QvStatus::OK;
        }
        if (s->state >= qvek2::READ_SIGNATURE_1) {
            QvStatus status = qvek2::runDecoder(*s);
            if (status == QvStatus::STREAM_END) {
                if (s->verbosity >= 3) {
                    qvek2::diagnostics::combinedCRCs(s->expectedCombinedCRC, s->computedCombinedCRC);
                }
                return s->expectedCombinedCRC == s->computedCombinedCRC ? QvStatus::STREAM_END
                                                                        : QvStatus::DATA_ERROR;
            }
            if (s->state != qvek2::DECODER_OUTPUT) return status;
        }
    }
}

}  // namespace qvek2

extern "C" {

QV_API QvStatus qvDecompressInit(QvStream* stream, int32_t verbosity, int32_t small) {
    if (stream == nullptr || (small != 0 && small != 1) || verbosity < 0 || verbosity > 4) {
        return QvStatus::PARAM_ERROR;
    }
    qvek2::installDefaultHooks(*stream);
    void* memory = qvek2::allocateBytes(*stream, sizeof(DecompressState));
    if (memory == nullptr) return QvStatus::MEM_ERROR;
    // Value-initialised: every table starts zeroed, the link arrays absent.
    auto* s = new (memory) DecompressState{};
    s->stream = stream;
    stream->privateState = s;
    s->state = qvek2::READ_SIGNATURE_1;
    s->bitBuffer = 0;
    s->bitCount = 0;
    s->computedCombinedCRC = 0;
    stream->inputConsumed = 0;
    stream->outputProduced = 0;
    s->fastLinks = nullptr;
    s->smallLinksLow = nullptr;
    s->smallLinksHigh = nullptr;
    s->blockNumber = 0;
    s->verbosity = verbosity;
    s->small = small != 0;
    s->workerCount = 1;
    s->pauseAtBoundary = false;
    s->pipeline = nullptr;
    return QvStatus::OK;
}

QV_API QvStatus qvDecompressSetWorkers(QvStream* stream, int32_t workers) {
    DecompressState* s = ownedState(stream);
    if (s == nullptr || workers < 1 || workers > QV_MAX_WORKERS) return QvStatus::PARAM_ERROR;
    if (s->state != qvek2::READ_SIGNATURE_1 || stream->inputConsumed != 0) {
        return QvStatus::SEQUENCE_ERROR;
    }
    if (workers == s->workerCount) return QvStatus::OK;
    const qvek2::KeepErrno keep;
    qvek2::DecompressPipeline* pipeline = nullptr;
    if (workers > 1) {
        pipeline = qvek2::createDecompressPipeline(*s, workers);
        if (pipeline == nullptr) return QvStatus::MEM_ERROR;
    }
    qvek2::destroyDecompressPipeline(*stream, s->pipeline);
    s->pipeline = pipeline;
    s->pauseAtBoundary = pipeline != nullptr;
    s->workerCount = workers;
    return QvStatus::OK;
}

QV_API QvStatus qvDecompress(QvStream* stream) {
    DecompressState* s = ownedState(stream);
    if (s == nullptr) return QvStatus::PARAM_ERROR;
    if (s->pipeline != nullptr) {
        const qvek2::KeepErrno keep;
        return qvek2::decompressInParallel(*s);
    }
    return qvek2::runDecompressionFrame(*s);
}

QV_API QvStatus qvDecompressEnd(QvStream* stream) {
    DecompressState* s = ownedState(stream);
    if (s == nullptr) return QvStatus::PARAM_ERROR;
    if (s->pipeline != nullptr) {
        const qvek2::KeepErrno keep;
        qvek2::destroyDecompressPipeline(*stream, s->pipeline);
    }
    qvek2::releaseBytes(*stream, s->fastLinks);
    qvek2::releaseBytes(*stream, s->smallLinksLow);
    qvek2::releaseBytes(*stream, s->smallLinksHigh);
    s->~DecompressState();
    qvek2::releaseBytes(*stream, s);
    stream->privateState = nullptr;
    return QvStatus::OK;
}

}  // extern "C"
