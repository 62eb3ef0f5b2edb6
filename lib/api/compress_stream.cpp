// The compression calls: the caller's protocol (RUN, FLUSH, FINISH) over
// whichever engine codes the blocks. Input goes to the engine while it has
// a block collecting, output comes back whenever it has bytes ready, and a
// call stops whenever input or output room runs out, resuming exactly there
// on the next one.
#include "api/compress_stream.h"

#include <algorithm>
#include <new>

#include "common/allocation_hooks.h"
#include "api/stream_hooks.h"
#include "common/library_services.h"
#include "compress/serial_engine.h"
#include "parallel/compress_pipeline.h"

namespace qvek2 {
namespace {

// Read at every call, as the caller may have set them on the record.
template <class Engine>
constexpr CompressEngineCalls kCallsOf = {
    [](void* e, uint8_t* destination, uint32_t room) {
        return deliverOutput(*static_cast<Engine*>(e), destination, room);
    },
    [](void* e) { return openBlock(*static_cast<Engine*>(e)); },
    [](void* e, const uint8_t* input, size_t available) {
        return takeInput(*static_cast<Engine*>(e), input, available);
    },
    [](const void* e) { return blockFull(*static_cast<const Engine*>(e)); },
    [](void* e, BlockEnd end) { closeBlock(*static_cast<Engine*>(e), end); },
    [](const void* e) { return outputPending(*static_cast<const Engine*>(e)); },
    [](void* e) { waitForOutput(*static_cast<Engine*>(e)); },
    [](const void* e) { return untouched(*static_cast<const Engine*>(e)); },
};

[[nodiscard]] CompressStream* ownedState(QvStream* stream) {
    if (stream == nullptr || stream->privateState == nullptr) return nullptr;
    auto* s = static_cast<CompressStream*>(stream->privateState);
    return s->stream == stream ? s : nullptr;
}

bool takeInput(CompressStream& s) {
    QvStream& strm = *s.stream;
    const bool limited = s.mode != MODE_RUNNING;
    uint32_t available = strm.inputAvailable;
    if (limited) available = std::min(available, s.inputToFlush);
    const auto taken =
        static_cast<uint32_t>(s.calls->takeInput(s.engine, strm.nextInput, available));
    strm.nextInput += taken;
    strm.inputAvailable -= taken;
    strm.inputConsumed += taken;
    if (limited) s.inputToFlush -= taken;
    return taken > 0;
}

bool giveOutput(CompressStream& s) {
    QvStream& strm = *s.stream;
    const uint32_t n = s.calls->deliverOutput(s.engine, strm.nextOutput, strm.outputSpace);
    strm.nextOutput += n;
    strm.outputSpace -= n;
    strm.outputProduced += n;
    return n > 0;
}

// Reports whether any input byte was taken or any output byte delivered.
//
// Input is taken whenever the engine has a block collecting, output
// delivered whenever it has bytes ready. Once a FLUSH or FINISH has handed
// its last block on, only output is left. The call waits only when it can
// do neither yet could once the oldest block is done (every job of the
// parallel engine taken, or a FLUSH or FINISH draining), and never with no
// output room, where waiting could not help; the serial engine never gets
// there, since its output is ready as soon as a block is closed.
bool advance(CompressStream& s) {
    const CompressEngineCalls& engine = *s.calls;
    QvStream& strm = *s.stream;
    bool progress = false;
    for (;;) {
        progress |= giveOutput(s);
        if (!s.actionBlockClosed && engine.openBlock(s.engine)) {
            progress |= takeInput(s);
            if (s.mode != MODE_RUNNING && s.inputToFlush == 0) {
                engine.closeBlock(s.engine,
                                  s.mode == MODE_FINISHING ? BlockEnd::LAST : BlockEnd::CUT);
                s.actionBlockClosed = true;
            } else if (engine.blockFull(s.engine)) {
                // The pending run is not cut: it goes into the next block.
                engine.closeBlock(s.engine, BlockEnd::FULL);
            } else if (strm.inputAvailable == 0) {
                break;
            }
            continue;
        }
        if (!engine.outputPending(s.engine) || strm.outputSpace == 0) break;
        engine.waitForOutput(s.engine);
    }
    return progress;
}

[[nodiscard]] bool workIsLeft(const CompressStream& s) {
    return !s.actionBlockClosed || s.calls->outputPending(s.engine);
}

[[nodiscard]] CompressPipeline* pipelineOf(const CompressStream& s) {
    return s.workerCount > 1 ? static_cast<CompressPipeline*>(s.engine) : nullptr;
}

}  // namespace
}  // namespace qvek2

using namespace qvek2;

extern "C" QV_API QvStatus qvCompressInit(QvStream* stream, int32_t blockLevel,
                                          int32_t verbosity, int32_t workFactor) {
    if (stream == nullptr || blockLevel < 1 || blockLevel > 9 || workFactor < 0 ||
        workFactor > 250) {
        return QvStatus::PARAM_ERROR;
    }
    if (workFactor == 0) workFactor = 30;
    installDefaultHooks(*stream);
    const AllocationHooks hooks = hooksOf(*stream);

    void* memory = allocateBytes(hooks, sizeof(CompressStream));
    if (memory == nullptr) return QvStatus::MEM_ERROR;
    auto* s = new (memory) CompressStream{};
    s->settings = CodingSettings{blockLevel, verbosity, workFactor};
    if (!prepareSerialEngine(s->serial, hooks, s->settings)) {
        s->~CompressStream();
        releaseBytes(hooks, s);
        return QvStatus::MEM_ERROR;
    }
    s->stream = stream;
    s->mode = MODE_RUNNING;
    s->inputToFlush = 0;
    s->actionBlockClosed = false;
    s->workerCount = 1;
    s->calls = &kCallsOf<SerialEngine>;
    s->engine = &s->serial;

    stream->privateState = s;
    stream->inputConsumed = 0;
    stream->outputProduced = 0;
    return QvStatus::OK;
}

extern "C" QV_API QvStatus qvCompress(QvStream* stream, QvAction action) {
    CompressStream* s = ownedState(stream);
    if (s == nullptr) return QvStatus::PARAM_ERROR;
    // The serial engine leaves errno alone anyway; what the parallel one
    // does underneath (waiting, waking workers) must not show through.
    const KeepErrno keep;

    switch (s->mode) {
        case MODE_IDLE:
            return QvStatus::SEQUENCE_ERROR;
        case MODE_RUNNING:
            if (action == QvAction::RUN) {
                return advance(*s) ? QvStatus::RUN_OK : QvStatus::PARAM_ERROR;
            }
            if (action == QvAction::FLUSH) {
                s->inputToFlush = stream->inputAvailable;
                s->mode = MODE_FLUSHING;
                break;
            }
            if (action == QvAction::FINISH) {
                s->inputToFlush = stream->inputAvailable;
                s->mode = MODE_FINISHING;
                break;
            }
            return QvStatus::PARAM_ERROR;
        case MODE_FLUSHING:
        case MODE_FINISHING:
            break;
    }

    if (s->mode == MODE_FLUSHING) {
        if (action != QvAction::FLUSH || s->inputToFlush != stream->inputAvailable) {
            return QvStatus::SEQUENCE_ERROR;
        }
        (void)advance(*s);
        if (workIsLeft(*s)) return QvStatus::FLUSH_OK;
        s->mode = MODE_RUNNING;
        s->actionBlockClosed = false;
        return QvStatus::RUN_OK;
    }

    // MODE_FINISHING
    if (action != QvAction::FINISH || s->inputToFlush != stream->inputAvailable) {
        return QvStatus::SEQUENCE_ERROR;
    }
    if (!advance(*s)) return QvStatus::SEQUENCE_ERROR;
    if (workIsLeft(*s)) return QvStatus::FINISH_OK;
    s->mode = MODE_IDLE;
    return QvStatus::STREAM_END;
}

// Workers are made on top of the serial engine, which stays: new ones
// first, so that a failure leaves the stream as it was, and only then the
// old ones given back; one worker again needs nothing new and cannot fail.
extern "C" QV_API QvStatus qvCompressSetWorkers(QvStream* stream, int32_t workers) {
    CompressStream* s = ownedState(stream);
    if (s == nullptr || workers < 1 || workers > QV_MAX_WORKERS) return QvStatus::PARAM_ERROR;
    // Untouched means: no byte taken, no block handed over, no action begun.
    const bool untouched = s->mode == MODE_RUNNING && s->calls->untouched(s->engine) &&
                           stream->inputConsumed == 0 && stream->outputProduced == 0;
    if (!untouched) return QvStatus::SEQUENCE_ERROR;
    if (workers == s->workerCount) return QvStatus::OK;
    const KeepErrno keep;
    const AllocationHooks hooks = hooksOf(*stream);
    CompressPipeline* pipeline = nullptr;
    if (workers > 1) {
        pipeline = createCompressPipeline(hooks, s->settings, workers, sizeof(CompressStream));
        if (pipeline == nullptr) return QvStatus::MEM_ERROR;
    }
    destroyCompressPipeline(pipelineOf(*s), hooks);
    if (pipeline != nullptr) {
        s->calls = &kCallsOf<CompressPipeline>;
        s->engine = pipeline;
    } else {
        s->calls = &kCallsOf<SerialEngine>;
        s->engine = &s->serial;
    }
    s->workerCount = workers;
    return QvStatus::OK;
}

extern "C" QV_API QvStatus qvCompressEnd(QvStream* stream) {
    CompressStream* s = ownedState(stream);
    if (s == nullptr) return QvStatus::PARAM_ERROR;
    const AllocationHooks hooks = hooksOf(*stream);
    if (CompressPipeline* pipeline = pipelineOf(*s); pipeline != nullptr) {
        const KeepErrno keep;
        destroyCompressPipeline(pipeline, hooks);
    }
    releaseSerialEngine(s->serial, hooks);
    s->~CompressStream();
    releaseBytes(hooks, s);
    stream->privateState = nullptr;
    return QvStatus::OK;
}
