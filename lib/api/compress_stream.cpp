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
#include "common/crc32.h"
#include "common/library_services.h"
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

// Feeding workers, the entries go one byte each into the open job's buffer
// (every entry value fits a byte); the worker widens them. Serially they go
// straight into the block.
template <typename Entry>
[[nodiscard]] Entry* entriesOf(CompressState& s) {
    if constexpr (sizeof(Entry) == 1) {
        return s.entryBytes;
    } else {
        return s.block;
    }
}

// The block CRC is not folded here but over whole pieces of input in
// takeInput, and over the pending run in flushRun.
template <typename Entry>
void writeRunToBlock(CompressState& s) {
    const auto x = static_cast<uint8_t>(s.runByte);
    s.inUse[x] = true;
    Entry* out = entriesOf<Entry>(s) + s.blockLength;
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
    if (s.runByte < kNoRun) {
        if (s.pipeline != nullptr) {
            writeRunToBlock<uint8_t>(s);
        } else {
            writeRunToBlock<uint16_t>(s);
        }
    }
    resetRun(s);
}

#if defined(__SSE2__)
// Sixteen entries, the values of the sixteen bytes of `values` in order.
template <typename Entry>
inline void storeEntries(__m128i values, Entry* out) {
    if constexpr (sizeof(Entry) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), values);
    } else {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(values, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(values, zero));
    }
}

// Four entries of the value `byte`.
template <typename Entry>
inline void storeFourOf(uint32_t byte, Entry* out) {
    if constexpr (sizeof(Entry) == 1) {
        const uint32_t four = byte * 0x01010101u;
        std::memcpy(out, &four, sizeof four);
    } else {
        const uint64_t four = byte * 0x0001000100010001u;
        std::memcpy(out, &four, sizeof four);
    }
}
#endif

#if defined(__SSE2__)
// Carries on where sixteen bytes have just been taken without meeting four
// equal ones: from here the three bytes before each sixteen are in memory,
// and nothing that one step computes is needed by the next but its start.
// The bytes from next - runLength on are the entries from block + length on,
// as long as no four equal bytes meet; returns where that stops (or the
// input, or the block's room for sixteen more, ends) with the run open there.
template <typename Entry>
const uint8_t* continueStretch(Entry* const block, const uint8_t* next, const uint8_t* const end,
                               int32_t capacity, int32_t& length, uint32_t& runByte,
                               int32_t& runLength) {
    const uint8_t* const from = next;
    Entry* const out = block + length + runLength;
    const ptrdiff_t room = std::min<ptrdiff_t>(end - from, capacity - length - runLength);
    while (next - from + 16 <= room) {
        const auto load = [](const uint8_t* at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        };
        const __m128i bytes = load(next);
        const __m128i back1 = load(next - 1);
        const __m128i back2 = load(next - 2);
        const __m128i back3 = load(next - 3);
        const __m128i fourth = _mm_and_si128(
            _mm_cmpeq_epi8(bytes, back1),
            _mm_and_si128(_mm_cmpeq_epi8(back1, back2), _mm_cmpeq_epi8(back2, back3)));
        const auto fourths = static_cast<uint32_t>(_mm_movemask_epi8(fourth));
        const int32_t taken = fourths == 0 ? 16 : std::countr_zero(fourths) - 3;
        if (taken > 0) {
            storeEntries(bytes, out + (next - from));
            next += taken;
        }
        if (taken < 16) break;
    }
    if (next == from) return next;
    const int32_t open =
        1 + (next[-1] == next[-2]) + (next[-1] == next[-2] && next[-2] == next[-3]);
    length += runLength + static_cast<int32_t>(next - from) - open;
    runByte = next[-1];
    runLength = open;
    return next;
}
#endif

// The run-length stage over the bytes from next to end, while the block has
// room, with the run and the block length in registers (stores into the
// block could alias the record's fields, which would then be reloaded for
// every byte); returns where it stopped. The capacity test comes before each
// byte because one byte may add up to five entries. The serial frame marks
// the bytes in use as it goes; the parallel one leaves that to the workers.
template <typename Entry, bool kMarkInUse>
const uint8_t* addBytesToRuns(CompressState& s, const uint8_t* next, const uint8_t* const end) {
    Entry* const block = entriesOf<Entry>(s);
    bool* const inUse = s.inUse;
    const int32_t capacity = s.blockCapacity;
    uint32_t runByte = s.runByte;
    int32_t runLength = s.runLength;
    int32_t length = s.blockLength;
    while (next != end && length < capacity) {
#if defined(__SSE2__)
        // Sixteen bytes at a time where the data allows, which is nearly
        // everywhere. Until four equal bytes meet, every byte is an entry
        // of its own, the pending ones included, except those of the run
        // still open at the end; and a byte equal to a pending run of four
        // or more only lengthens it.
        if (runLength >= 1 && end - next >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
            if (runLength <= 3 && capacity - length >= 19) {
                // The three bytes before the sixteen: the pending ones, and
                // a byte unlike them in front (a run cut at 255 may follow
                // an equal byte, but that one is settled and counts no more).
                const uint32_t other = runByte ^ 1u;
                const uint32_t context = (runLength >= 3 ? runByte : other) |
                                         (runLength >= 2 ? runByte : other) << 8 | runByte << 16;
                const auto lanes = [](uint32_t value) {
                    return _mm_cvtsi32_si128(static_cast<int>(value));
                };
                const __m128i back1 = _mm_or_si128(_mm_slli_si128(bytes, 1), lanes(context >> 16));
                const __m128i back2 = _mm_or_si128(_mm_slli_si128(bytes, 2), lanes(context >> 8));
                const __m128i back3 = _mm_or_si128(_mm_slli_si128(bytes, 3), lanes(context));
                const __m128i same1 = _mm_cmpeq_epi8(bytes, back1);
                const __m128i fourth =
                    _mm_and_si128(same1, _mm_and_si128(_mm_cmpeq_epi8(back1, back2),
                                                       _mm_cmpeq_epi8(back2, back3)));
                const auto fourths = static_cast<uint32_t>(_mm_movemask_epi8(fourth));
                // Bytes taken: all sixteen, or those before the first run
                // of four (the single-byte step settles the run before it,
                // then the run-lengthening step takes it).
                const int32_t taken = fourths == 0 ? 16 : std::countr_zero(fourths) - 3;
                if (taken > 0) {
                    // Bit 3 + i: byte i equals the one before it; bits 2
                    // and 1 the same for the pending bytes, bit 0 clear.
                    const uint32_t repeats =
                        static_cast<uint32_t>(_mm_movemask_epi8(same1)) << 3 |
                        (runLength >= 2 ? 4u : 0u) | (runLength >= 3 ? 2u : 0u);
                    const int32_t last = taken + 2;  // the bit of the last byte taken
                    const uint32_t below = ~repeats & ((2u << last) - 1);
                    const int32_t open = last - (31 - std::countl_zero(below)) + 1;
                    const int32_t settled = runLength + taken - open;
                    storeFourOf<Entry>(runByte, block + length);
                    storeEntries(bytes, block + length + runLength);
                    const int32_t first = length;
                    length += settled;
                    runByte = next[taken - 1];
                    runLength = open;
                    next += taken;
                    if (taken == 16) {
                        next = continueStretch(block, next, end, capacity, length, runByte,
                                               runLength);
                    }
                    if constexpr (kMarkInUse) {
                        for (int32_t k = first; k < length; ++k) inUse[block[k]] = true;
                    }
                    continue;
                }
            }
            if (*next == runByte) {
                const __m128i run = _mm_set1_epi8(static_cast<char>(runByte));
                const auto equal =
                    static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, run)));
                const int32_t taken = std::min(std::countr_one(equal), 255 - runLength);
                if (taken > 0) {
                    runLength += taken;
                    next += taken;
                    continue;
                }
            }
        }
#endif
        const uint32_t x = *next++;
        if (x == runByte && runLength < 255) {
            ++runLength;
            continue;
        }
        if (runLength == 1) {
            block[length++] = static_cast<Entry>(runByte);
            if constexpr (kMarkInUse) inUse[runByte] = true;
        } else if (runLength > 1) {
            const auto byte = static_cast<Entry>(runByte);
            if constexpr (kMarkInUse) inUse[runByte] = true;
            if (runLength <= 3) {
                for (int32_t i = 0; i < runLength; ++i) block[length + i] = byte;
                length += runLength;
            } else {
                block[length] = block[length + 1] = block[length + 2] = block[length + 3] = byte;
                block[length + 4] = static_cast<Entry>(runLength - 4);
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
    if constexpr (kTally) {
        next = addBytesToRuns<uint16_t, true>(s, next, end);
    } else {
        next = addBytesToRuns<uint8_t, false>(s, next, end);
    }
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
        s.entryBytes = nullptr;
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
            uint8_t* entries = acquireBlock(pipeline);
            if (entries != nullptr) {
                s.entryBytes = entries;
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
    s.entryBytes = nullptr;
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
    s->blockCapacity = blockCapacity(blockLevel);
    s->workFactor = workFactor;
    s->block = reinterpret_cast<uint16_t*>(s->workArray2);
    s->entryBytes = nullptr;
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
