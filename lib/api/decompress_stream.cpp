// The decompression calls: create and free the stream's record, and per call
// make a source and a sink of the caller's buffers, run the serial engine or,
// for a stream with workers, the parallel one over them, and carry what they
// took and delivered back into the caller's record. This is the one place of
// the decompressor that knows the stream record. Memory comes from the hooks
// the record holds at each call, as the caller may have set them anew.
#include <new>

#include "api/decompress_record.h"
#include "common/allocation_hooks.h"
#include "api/stream_hooks.h"
#include "common/library_services.h"
#include "decompress/serial_engine.h"
#include "parallel/decompress_pipeline.h"

using qvek2::DecompressRecord;

using qvek2::hooksOf;

namespace {

[[nodiscard]] DecompressRecord* ownedRecord(QvStream* stream) {
    if (stream == nullptr || stream->privateState == nullptr) return nullptr;
    auto* r = static_cast<DecompressRecord*>(stream->privateState);
    return r->stream == stream ? r : nullptr;
}

}  // namespace

extern "C" {

QV_API QvStatus qvDecompressInit(QvStream* stream, int32_t verbosity, int32_t small) {
    if (stream == nullptr || (small != 0 && small != 1) || verbosity < 0 || verbosity > 4) {
        return QvStatus::PARAM_ERROR;
    }
    qvek2::installDefaultHooks(*stream);
    void* memory = qvek2::allocateBytes(hooksOf(*stream), sizeof(DecompressRecord));
    if (memory == nullptr) return QvStatus::MEM_ERROR;
    // Value-initialised: every table starts zeroed, the link arrays absent.
    auto* r = new (memory) DecompressRecord{};
    r->stream = stream;
    stream->privateState = r;
    qvek2::BlockDecoder& d = r->decoder;
    d.hooks = hooksOf(*stream);
    d.state = qvek2::READ_SIGNATURE_1;
    d.bitBuffer = 0;
    d.bitCount = 0;
    d.computedCombinedCRC = 0;
    stream->inputConsumed = 0;
    stream->outputProduced = 0;
    d.fastLinks = nullptr;
    d.smallLinksLow = nullptr;
    d.smallLinksHigh = nullptr;
    d.blockNumber = 0;
    d.verbosity = verbosity;
    d.small = small != 0;
    r->workerCount = 1;
    r->pipeline = nullptr;
    return QvStatus::OK;
}

QV_API QvStatus qvDecompressSetWorkers(QvStream* stream, int32_t workers) {
    DecompressRecord* r = ownedRecord(stream);
    if (r == nullptr || workers < 1 || workers > QV_MAX_WORKERS) return QvStatus::PARAM_ERROR;
    if (r->decoder.state != qvek2::READ_SIGNATURE_1 || stream->inputConsumed != 0) {
        return QvStatus::SEQUENCE_ERROR;
    }
    if (workers == r->workerCount) return QvStatus::OK;
    const qvek2::KeepErrno keep;
    qvek2::DecompressPipeline* pipeline = nullptr;
    if (workers > 1) {
        pipeline = qvek2::createDecompressPipeline(hooksOf(*stream), workers);
        if (pipeline == nullptr) return QvStatus::MEM_ERROR;
    }
    qvek2::destroyDecompressPipeline(r->pipeline, hooksOf(*stream));
    r->pipeline = pipeline;
    r->workerCount = workers;
    return QvStatus::OK;
}

QV_API QvStatus qvDecompress(QvStream* stream) {
    DecompressRecord* r = ownedRecord(stream);
    if (r == nullptr) return QvStatus::PARAM_ERROR;
    r->decoder.hooks = hooksOf(*stream);
    qvek2::ByteSource in{stream->nextInput, stream->inputAvailable, 0};
    qvek2::ByteSink out{stream->nextOutput, stream->outputSpace, 0};
    QvStatus status;
    if (r->pipeline != nullptr) {
        const qvek2::KeepErrno keep;
        status = qvek2::decompressInParallel(*r->pipeline, r->decoder, in, out);
    } else {
        status = qvek2::decompressSerially(r->decoder, in, out, qvek2::AtBoundary::GO_ON);
    }
    // The record's totals are 32 bits wide and wrap, as documented.
    stream->nextInput = in.next;
    stream->inputAvailable = in.available;
    stream->inputConsumed += static_cast<uint32_t>(in.taken);
    stream->nextOutput = out.next;
    stream->outputSpace = out.space;
    stream->outputProduced += static_cast<uint32_t>(out.produced);
    return status;
}

QV_API QvStatus qvDecompressEnd(QvStream* stream) {
    DecompressRecord* r = ownedRecord(stream);
    if (r == nullptr) return QvStatus::PARAM_ERROR;
    r->decoder.hooks = hooksOf(*stream);
    if (r->pipeline != nullptr) {
        const qvek2::KeepErrno keep;
        qvek2::destroyDecompressPipeline(r->pipeline, r->decoder.hooks);
    }
    qvek2::releaseLinks(r->decoder);
    r->~DecompressRecord();
    qvek2::releaseBytes(hooksOf(*stream), r);
    stream->privateState = nullptr;
    return QvStatus::OK;
}

}  // extern "C"
