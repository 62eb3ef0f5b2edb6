// The compression frame: moves the caller's bytes through the run-length
// stage into the current block, hands full blocks to emitBlock and copies the
// compressed bytes out, stopping whenever input or output room runs out and
// resuming exactly there on the next call.
#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compress/compress_state.h"
#include "crc32.h"
#include "library_services.h"
#include "parallel/compress_pipeline.h"

namespace qvek2 {
namespace {

constexpr uint32_t kNoRun = 256;

// A record is ours only if its state points back at this very record; a
// copied QvStream therefore fails every call instead of sharing the state.
[[nodiscard]] CompressState* ownedState(QvStream* stream) {
    if (stream == nullptr || stream->privateState == nullptr) return nullptr;
    auto* s = static_cast<CompressState*>(stream->privateState);
    return s->stream == stream ? s : nullptr;
}

void startNewBlock(CompressState& s) {
    s.blockLength = 0;
    s.outputLength = 0;
    s.outputPosition = 0;
    s.blockCRC = kCrcStart;
    std::memset(s.inUse, 0, sizeof s.inUse);
    s.blockNumber += 1;
}

void resetRun(CompressState& s) {
    s.runByte = kNoRun;
    s.runLength = 0;
}

[[nodiscard]] bool runIsEmpty(const CompressState& s) {
    return s.runByte >= kNoRun || s.runLength <= 0;
}

// The block CRC is not folded here but over whole pieces of input in
// takeInput, and over the pending run in flushRun.
void writeRunToBlock(CompressState& s) {
    const auto x = static_cast<uint8_t>(s.runByte);
    s.inUse[x] = true;
    uint16_t* out = s.block + s.blockLength;
    if (s.runLength <= 3) {
        for (int32_t i = 0; i < s.runLength; ++i) out[i] = x;
        s.blockLength += s.runLength;
    } else {
        const auto count = static_cast<uint8_t>(s.runLength - 4);
        out[0] = out[1] = out[2] = out[3] = x;
        out[4] = count;
        s.inUse[count] = true;
        s.blockLength += 5;
    }
}

void flushRun(CompressState& s) {
    if (!runIsEmpty(s)) {
        s.blockCRC = crcUpdateRepeated(s.blockCRC, static_cast<uint8_t>(s.runByte),
                                       static_cast<size_t>(s.runLength));
    }
    if (s.runByte < kNoRun) writeRunToBlock(s);
    resetRun(s);
}

[[nodiscard]] inline bool hasZeroByte(uint64_t word) {
    return ((word - 0x0101010101010101u) & ~word & 0x8080808080808080u) != 0;
}

// The eight bytes of word, lowest first, as eight 16-bit entries.
inline void storeWidened(uint64_t word, uint16_t* out) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(word));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
#else
    for (int k = 0; k < 8; ++k) out[k] = static_cast<uint16_t>((word >> (8 * k)) & 0xFFu);
#endif
}

// The run-length stage over the bytes from next to end, while the block has
// room, with the run and the block length in registers (stores into the
// block could alias the record's fields, which would then be reloaded for
// every byte); returns where it stopped. The capacity test comes before each
// byte because one byte may add up to five entries. The serial frame marks
// the bytes in use as it goes; the parallel one leaves that to the workers.
template <bool kMarkInUse>
const uint8_t* addBytesToRuns(CompressState& s, const uint8_t* next, const uint8_t* const end) {
    uint16_t* const block = s.block;
    bool* const inUse = s.inUse;
    const int32_t capacity = s.blockCapacity;
    uint32_t runByte = s.runByte;
    int32_t runLength = s.runLength;
    int32_t length = s.blockLength;
    while (next != end && length < capacity) {
        if constexpr (std::endian::native == std::endian::little) {
            // Most bytes of text and binary data differ from the byte before
            // them, and each such byte settles the run before it as a single
            // entry. Eight of them at a time: the pending byte and seven
            // more are the next eight entries, and the eighth is pending.
            if (runLength == 1 && end - next >= 8 && capacity - length >= 8) {
                uint64_t word;
                std::memcpy(&word, next, sizeof word);
                const uint64_t entries = word << 8 | runByte;
                if (!hasZeroByte(word ^ entries)) {
                    storeWidened(entries, block + length);
                    if constexpr (kMarkInUse) {
                        for (int k = 0; k < 8; ++k) inUse[(entries >> (8 * k)) & 0xFFu] = true;
                    }
                    runByte = static_cast<uint32_t>(word >> 56);
                    length += 8;
                    next += 8;
                    continue;
                }
            }
        }
        const uint32_t x = *next++;
        if (x == runByte && runLength < 255) {
            ++runLength;
            continue;
        }
        if (runLength == 1) {
            block[length++] = static_cast<uint16_t>(runByte);
            if constexpr (kMarkInUse) inUse[runByte] = true;
        } else if (runLength > 1) {
            const auto byte = static_cast<uint16_t>(runByte);
            if constexpr (kMarkInUse) inUse[runByte] = true;
            if (runLength <= 3) {
                for (int32_t i = 0; i < runLength; ++i) block[length + i] = byte;
                length += runLength;
            } else {
                block[length] = block[length + 1] = block[length + 2] = block[length + 3] = byte;
                block[length + 4] = static_cast<uint16_t>(runLength - 4);
                if constexpr (kMarkInUse) inUse[runLength - 4] = true;
                length += 5;
            }
        }
        runByte = x;
        runLength = 1;
    }
    s.runByte = runByte;
    s.runLength = runLength;
    s.blockLength = length;
    return next;
}

// Takes input while the block has room; the capacity test comes before each
// byte because one byte may add up to five entries. Reports progress.
//
// Serially (kTally) the block CRC is kept here too. It covers the bytes in
// the block, which are the input bytes up to the run still pending (that one
// may yet go to the next block). So the piece taken here is folded in one
// pass afterwards: the run pending before it, then its own bytes, less the
// run pending after it. Feeding workers, the loop only writes entries, with
// the run and the block length in registers: the worker derives the CRC and
// the in-use flags from them, and this loop is then the whole of the serial
// part, which must keep up with every worker.
template <bool kTally>
bool takeInput(CompressState& s) {
    const auto pendingBefore = static_cast<size_t>(runIsEmpty(s) ? 0 : s.runLength);
    const auto runByteBefore = static_cast<uint8_t>(s.runByte);
    QvStream& strm = *s.stream;
    const bool limited = s.mode != MODE_RUNNING;
    uint32_t available = strm.inputAvailable;
    if (limited) available = std::min(available, s.inputToFlush);
    const uint8_t* next = strm.nextInput;
    const uint8_t* const start = next;
    const uint8_t* const end = next + available;
    next = addBytesToRuns<kTally>(s, next, end);
    const auto taken = static_cast<uint32_t>(next - start);
    if constexpr (kTally) {
        const auto pendingAfter = static_cast<size_t>(runIsEmpty(s) ? 0 : s.runLength);
        const size_t settled = pendingBefore + taken - pendingAfter;
        s.blockCRC = crcUpdateRepeated(s.blockCRC, runByteBefore, std::min(settled, pendingBefore));
        if (settled > pendingBefore) {
            s.blockCRC = crcUpdateBytes(s.blockCRC, start, settled - pendingBefore);
        }
    }
    strm.nextInput = next;
    strm.inputAvailable -= taken;
    strm.inputConsumed += taken;
    if (limited) s.inputToFlush -= taken;
    return taken > 0;
}

bool giveOutput(CompressState& s) {
    QvStream& strm = *s.stream;
    const auto pending = static_cast<uint32_t>(s.outputLength - s.outputPosition);
    const uint32_t n = std::min(strm.outputSpace, pending);
    if (n == 0) return false;
    std::memcpy(strm.nextOutput, s.outputBytes + s.outputPosition, n);
    s.outputPosition += static_cast<int32_t>(n);
    strm.outputSpace -= n;
    strm.nextOutput += n;
    strm.outputProduced += n;
    return true;
}

// Reports whether any input byte was taken or any output byte delivered.
bool advanceSerially(CompressState& s) {
    bool progress = false;
    for (;;) {
        if (s.phase == PHASE_EMITTING) {
            progress |= giveOutput(s);
            if (s.outputPosition < s.outputLength) break;
            if (s.mode == MODE_FINISHING && s.inputToFlush == 0 && runIsEmpty(s)) break;
            startNewBlock(s);
            s.phase = PHASE_COLLECTING;
            if (s.mode == MODE_FLUSHING && s.inputToFlush == 0 && runIsEmpty(s)) break;
        }
        if (s.phase == PHASE_COLLECTING) {
            progress |= takeInput<true>(s);
            if (s.mode != MODE_RUNNING && s.inputToFlush == 0) {
                flushRun(s);
                emitBlock(s, s.mode == MODE_FINISHING);
                s.phase = PHASE_EMITTING;
            } else if (s.blockLength >= s.blockCapacity) {
                // The pending run is not cut: it goes into the next block.
                emitBlock(s, false);
                s.phase = PHASE_EMITTING;
            } else if (s.stream->inputAvailable == 0) {
                break;
            }
        }
    }
    return progress;
}

// A block is over: full, or the end of a FLUSH or FINISH. Block numbers
// advance exactly as serially, empty blocks included, since the header and
// the diagnostics depend on them.
void closeParallelBlock(CompressState& s, bool isLastBlock) {
    CompressPipeline& pipeline = *s.pipeline;
    if (s.blockNumber == 1) submitStreamHeader(pipeline);
    if (s.blockLength > 0) {
        submitBlock(pipeline, s.blockLength, s.blockNumber);
        s.blockOpen = false;
    }
    if (isLastBlock) {
        submitStreamTrailer(pipeline);
        return;
    }
    startNewBlock(s);
}

// The same protocol as advanceSerially with the block coding handed to the
// workers. Input is taken whenever a job is free, output delivered whenever
// the oldest block is done; the call waits only when it can do neither yet
// could after the oldest block is done (all jobs taken, or a FLUSH or FINISH
// draining), and never with no output room, where waiting could not help.
bool advanceInParallel(CompressState& s) {
    CompressPipeline& pipeline = *s.pipeline;
    QvStream& strm = *s.stream;
    bool progress = false;
    for (;;) {
        const uint32_t delivered = deliverOutput(pipeline, strm.nextOutput, strm.outputSpace);
        if (delivered > 0) {
            strm.nextOutput += delivered;
            strm.outputSpace -= delivered;
            strm.outputProduced += delivered;
            progress = true;
        }
        const bool mustDrain = s.actionBlockClosed;
        if (!mustDrain && !s.blockOpen) {
            uint16_t* entries = acquireBlock(pipeline);
            if (entries != nullptr) {
                s.block = entries;
                s.blockOpen = true;
            }
        }
        if (mustDrain || !s.blockOpen) {
            if (!outputPending(pipeline) || strm.outputSpace == 0) break;
            (void)waitForOutput(pipeline);
            continue;
        }
        progress |= takeInput<false>(s);
        if (s.mode != MODE_RUNNING && s.inputToFlush == 0) {
            flushRun(s);
            closeParallelBlock(s, s.mode == MODE_FINISHING);
            s.actionBlockClosed = true;
        } else if (s.blockLength >= s.blockCapacity) {
            // The pending run is not cut: it goes into the next block.
            closeParallelBlock(s, false);
        } else if (strm.inputAvailable == 0) {
            break;
        }
    }
    return progress;
}

bool advanceCompression(CompressState& s) {
    if (s.pipeline == nullptr) return advanceSerially(s);
    const KeepErrno keep;
    return advanceInParallel(s);
}

[[nodiscard]] bool workIsLeft(const CompressState& s) {
    if (s.pipeline != nullptr) {
        return s.inputToFlush > 0 || !runIsEmpty(s) || !s.actionBlockClosed ||
               outputPending(*s.pipeline);
    }
    return s.inputToFlush > 0 || !runIsEmpty(s) || s.outputPosition < s.outputLength;
}

void releasePipeline(CompressState& s) {
    destroyCompressPipeline(*s.stream, s.pipeline);
    s.pipeline = nullptr;
    s.blockOpen = false;
    s.block = reinterpret_cast<uint16_t*>(s.workArray2);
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

    auto* s = static_cast<CompressState*>(allocateBytes(*stream, sizeof(CompressState)));
    if (s == nullptr) return QvStatus::MEM_ERROR;

    const auto level = static_cast<uint32_t>(blockLevel);
    s->workArray1 = static_cast<uint32_t*>(allocateBytes(*stream, 400000u * level));
    s->workArray2 = static_cast<uint32_t*>(
        allocateBytes(*stream, 400000u * level + 4u * kSortOvershoot));
    s->bucketCounts =
        static_cast<uint32_t*>(allocateBytes(*stream, 4u * kBucketCountEntries));
    if (s->workArray1 == nullptr || s->workArray2 == nullptr || s->bucketCounts == nullptr) {
        releaseBytes(*stream, s->workArray1);
        releaseBytes(*stream, s->workArray2);
        releaseBytes(*stream, s->bucketCounts);
        releaseBytes(*stream, s);
        return QvStatus::MEM_ERROR;
    }

    s->stream = stream;
    s->phase = PHASE_COLLECTING;
    s->mode = MODE_RUNNING;
    s->inputToFlush = 0;
    s->blockNumber = 0;
    s->blockLevel = blockLevel;
    s->verbosity = verbosity;
    s->combinedCRC = 0;
    s->blockCapacity = 100000 * blockLevel - 19;
    s->workFactor = workFactor;
    s->block = reinterpret_cast<uint16_t*>(s->workArray2);
    s->sortIndex = s->workArray1;
    s->mtfSymbols = reinterpret_cast<uint16_t*>(s->workArray1);
    s->outputBytes = nullptr;
    s->workerCount = 1;
    s->log = DiagnosticLog{};
    s->lastWriteBits = 0;
    s->deferSectionSizes = false;
    s->pipeline = nullptr;
    s->blockOpen = false;
    s->actionBlockClosed = false;

    stream->privateState = s;
    stream->inputConsumed = 0;
    stream->outputProduced = 0;

    resetRun(*s);
    startNewBlock(*s);
    return QvStatus::OK;
}

extern "C" QV_API QvStatus qvCompress(QvStream* stream, QvAction action) {
    CompressState* s = ownedState(stream);
    if (s == nullptr) return QvStatus::PARAM_ERROR;

    switch (s->mode) {
        case MODE_IDLE:
            return QvStatus::SEQUENCE_ERROR;
        case MODE_RUNNING:
            if (action == QvAction::RUN) {
                return advanceCompression(*s) ? QvStatus::RUN_OK : QvStatus::PARAM_ERROR;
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
        (void)advanceCompression(*s);
        if (workIsLeft(*s)) return QvStatus::FLUSH_OK;
        s->mode = MODE_RUNNING;
        s->actionBlockClosed = false;
        return QvStatus::RUN_OK;
    }

    // MODE_FINISHING
    if (action != QvAction::FINISH || s->inputToFlush != stream->inputAvailable) {
        return QvStatus::SEQUENCE_ERROR;
    }
    if (!advanceCompression(*s)) return QvStatus::SEQUENCE_ERROR;
    if (workIsLeft(*s)) return QvStatus::FINISH_OK;
    s->mode = MODE_IDLE;
    return QvStatus::STREAM_END;
}

extern "C" QV_API QvStatus qvCompressSetWorkers(QvStream* stream, int32_t workers) {
    CompressState* s = ownedState(stream);
    if (s == nullptr || workers < 1 || workers > QV_MAX_WORKERS) return QvStatus::PARAM_ERROR;
    // Untouched means: no byte taken, no block handed over, no action begun.
    const bool untouched = s->mode == MODE_RUNNING && s->phase == PHASE_COLLECTING &&
                           s->blockNumber == 1 && s->blockLength == 0 && runIsEmpty(*s) &&
                           stream->inputConsumed == 0 && stream->outputProduced == 0;
    if (!untouched) return QvStatus::SEQUENCE_ERROR;
    if (workers == s->workerCount) return QvStatus::OK;
    const KeepErrno keep;
    CompressPipeline* pipeline = nullptr;
    if (workers > 1) {
        pipeline = createCompressPipeline(*s, workers);
        if (pipeline == nullptr) return QvStatus::MEM_ERROR;
    }
    if (s->pipeline != nullptr) releasePipeline(*s);
    s->pipeline = pipeline;
    s->workerCount = workers;
    return QvStatus::OK;
}

extern "C" QV_API QvStatus qvCompressEnd(QvStream* stream) {
    CompressState* s = ownedState(stream);
    if (s == nullptr) return QvStatus::PARAM_ERROR;
    if (s->pipeline != nullptr) {
        const KeepErrno keep;
        releasePipeline(*s);
    }
    releaseBytes(*stream, s->workArray1);
    releaseBytes(*stream, s->workArray2);
    releaseBytes(*stream, s->bucketCounts);
    releaseBytes(*stream, s);
    stream->privateState = nullptr;
    return QvStatus::OK;
}
