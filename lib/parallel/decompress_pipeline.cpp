// The parallel decompressor's orchestration (decompress_pipeline.h says what
// the engine does): its record's life, and its turns. The serial engine
// decodes until a block boundary; the engine then accepts clean blocks in
// order while the room lasts, and hands the stream back to the serial engine
// wherever the oldest block is something only that engine may judge.
#include <mutex>
#include <new>

#include "common/library_services.h"
#include "parallel/decompress_engine_record.h"

namespace qvek2 {

namespace parallel_decoding {

namespace {

enum class Turn : int32_t { RETURN_OK, SERIAL };

// Clean blocks, delivered in order, until the caller's room is full or
// something only the serial engine may handle comes up.
Turn runInParallel(Pipeline& p, BlockDecoder& s, ByteSource& caller, ByteSink& out) {
    // A call that brings no input says that none is coming for now: that is
    // when the serial engine must stand exactly where it would stand.
    const bool callBroughtInput = caller.available > 0;
    for (;;) {
        bool progress = false;
        if (p.delivering >= 0) {
            if (!deliverAccepted(p, s, out)) {
                // The room is full; still take what input is offered, so that
                // a caller who hands over input in small pieces with every
                // call keeps the window, and the workers, ahead.
                (void)takeInput(p, caller);
                submitJobs(p);
                return Turn::RETURN_OK;
            }
            progress = true;
        }
        progress |= takeInput(p, caller);
        dropPassed(p);
        submitJobs(p);

        // The oldest block: where the previous one ended.
        bool needInput = false;
        int32_t waitFor = -1;
        if (p.candidates.empty() || p.candidates.at(0).bitOffset > p.boundaryBit) {
            // No marker there (damage, or what the serial engine must
            // judge), unless the bits there have not all come in yet.
            if (p.scanBit > p.boundaryBit || p.windowOrigin + p.windowLength >= p.stopByte) {
                switchToSerial(p, s);
                return Turn::SERIAL;
            }
            needInput = true;
        } else if (p.candidates.at(0).kind == MarkerKind::END) {
            switchToSerial(p, s);
            return Turn::SERIAL;
        } else if (p.active.empty() || p.jobs[p.active.at(0)].startBit != p.boundaryBit) {
            waitFor = -2;  // no slot free for it yet
        } else {
            const int32_t j = p.active.at(0);
            if (stateOf(p, j) != JobState::DONE) {
                waitFor = j;
            } else {
                Job& job = p.jobs[j];
                if (job.outcome == Outcome::CLEAN) {
                    acceptBlock(p, s, j);
                    continue;
                }
                // Decoded through every byte the window holds, and the window
                // ends where an end candidate holds the input back: that
                // candidate lies inside this block, and so may the next
                // one. Retrying would decode the block again for every end
                // marker its data spells; the serial engine streams it once.
                const uint64_t windowEnd = p.windowOrigin + p.windowLength;
                const bool heldAtStop = windowEnd >= p.stopByte && (job.spanEndBit + 7) / 8 >= windowEnd;
                if (job.outcome != Outcome::INCOMPLETE || heldAtStop) {
                    switchToSerial(p, s);
                    return Turn::SERIAL;
                }
                if (retryIncomplete(p, j, callBroughtInput)) {
                    waitFor = j;
                } else if (p.windowLength == p.windowCapacity && p.boundaryBit / 8 == p.windowOrigin) {
                    // Longer than the whole window: the serial engine
                    // streams it.
                    switchToSerial(p, s);
                    return Turn::SERIAL;
                } else {
                    needInput = true;
                }
            }
        }
        if (needInput && p.windowLength + 64 * 1024 > p.windowCapacity &&
            p.boundaryBit / 8 > p.windowOrigin) {
            // The oldest block waits for input that a full window cannot take.
            compactWindow(p);
            continue;
        }
        if (progress) continue;
        if (needInput) {
            // More input will settle the oldest block. Without any on offer,
            // the serial engine decodes what the window holds and waits
            // exactly as it would have: the same messages, and a failure
            // inside the partial block reported as the failure it is.
            if (callBroughtInput) return Turn::RETURN_OK;
            switchToSerial(p, s);
            return Turn::SERIAL;
        }
        // With the room full at a boundary the call still settles the
        // oldest block, as the serial engine decodes the next block with no
        // room: a failure there is this call's status (the buffer call's
        // DATA_ERROR rather than OUTBUFF_FULL), and a good block's opening
        // diagnostic is printed now.
        // Rather than wait with room in the window, ask for more input: the
        // caller's next piece keeps the workers fed. A caller whose input has
        // ended says so by calling without any, and that call waits.
        const bool windowHasRoom = p.windowLength < p.windowCapacity && wantsInput(p);
        if (out.space > 0 && callBroughtInput && caller.available == 0 && windowHasRoom) {
            return Turn::RETURN_OK;
        }
        std::unique_lock<std::mutex> guard(p.crew.lock);
        if (waitFor >= 0) {
            p.crew.jobFinished.wait(guard, [&] { return p.jobs[waitFor].state == JobState::DONE; });
        } else {
            // Some job, discarded or not, must finish to free a slot.
            p.crew.jobFinished.wait(guard, [&] {
                for (int32_t k = 0; k < p.jobCount; ++k) {
                    if (p.jobs[k].state == JobState::DONE || p.jobs[k].state == JobState::FREE) return true;
                }
                return false;
            });
        }
    }
}

}  // namespace

}  // namespace parallel_decoding

DecompressPipeline* createDecompressPipeline(const AllocationHooks& hooks, int32_t workers) {
    void* memory = allocateBytes(hooks, sizeof(DecompressPipeline));
    if (memory == nullptr) return nullptr;
    auto* p = new (memory) DecompressPipeline{};
    p->workerCount = workers;
    return p;
}

void destroyDecompressPipeline(DecompressPipeline* p, const AllocationHooks& hooks) {
    if (p == nullptr) return;
    if (p->prepared) parallel_decoding::releasePrepared(*p, hooks);
    p->~DecompressPipeline();
    releaseBytes(hooks, p);
}

QvStatus decompressInParallel(DecompressPipeline& p, BlockDecoder& s, ByteSource& in, ByteSink& out) {
    using namespace parallel_decoding;
    for (;;) {
        if (p.mode == Mode::SERIAL) {
            const QvStatus status = runSerially(p, s, in, out);
            const bool atBoundary = s.state == READ_MARKER_1 && s.blockNumber > p.serialSince;
            if (status != QvStatus::OK || !atBoundary || p.serialOnly) return status;
            // Without the engine's memory the serial engine simply goes on.
            if (!enterParallel(p, s)) continue;
        }
        if (runInParallel(p, s, in, out) == Turn::RETURN_OK) return QvStatus::OK;
    }
}

}  // namespace qvek2
