// The parallel decompressor's read window: the compressed bytes taken from
// the caller, scanned for markers at every bit as they come in, with the
// candidate blocks they hold; what stops the taking (the first end-of-stream
// candidate ahead, a full candidate list); and the retry policy for the
// oldest block when it outgrows the span its job was given.
#include <algorithm>
#include <cstring>

#include "parallel/decompress_engine_record.h"

namespace qvek2 {

namespace parallel_decoding {

namespace {

// Scans the window from scanBit on into the candidate list. Stops at an end
// candidate (the taking must stop behind it) and when the list is full.
// Returns false in those two cases.
bool scanWindow(Pipeline& p) {
    for (;;) {
        const size_t room = std::min<size_t>(64, static_cast<size_t>(p.candidates.capacity - p.candidates.count));
        if (room == 0) return false;
        MarkerHit hits[64];
        uint64_t relative = p.scanBit - 8 * p.windowOrigin;
        const size_t found = scanForMarkers(p.window, p.windowLength, relative, hits, room);
        p.scanBit = relative + 8 * p.windowOrigin;
        for (size_t i = 0; i < found; ++i) {
            MarkerHit hit = hits[i];
            hit.bitOffset += 8 * p.windowOrigin;
            p.candidates.push(hit);
            if (hit.kind == MarkerKind::END) {
                // What follows is found again once this candidate is settled.
                p.scanBit = hit.bitOffset + 1;
                recomputeStop(p);
                return false;
            }
        }
        if (found < room) return true;
    }
}

}  // namespace

// The stream may end at the first end-of-stream candidate ahead.
void recomputeStop(Pipeline& p) {
    p.stopByte = UINT64_MAX;
    for (int32_t i = 0; i < p.candidates.count; ++i) {
        const MarkerHit& hit = p.candidates.at(i);
        if (hit.kind == MarkerKind::END) {
            p.stopByte = (hit.bitOffset + kTrailerBits + 7) / 8;
            return;
        }
    }
}

bool wantsInput(const Pipeline& p) {
    return p.windowOrigin + p.windowLength < p.stopByte &&
           p.candidates.count < p.jobCount + kCandidatesPastJobs;
}

// Drops the window's bytes before the boundary's byte.
void compactWindow(Pipeline& p) {
    const auto drop = static_cast<size_t>(p.boundaryBit / 8 - p.windowOrigin);
    if (drop == 0) return;
    std::memmove(p.window, p.window + drop, p.windowLength - drop);
    p.windowLength -= drop;
    p.windowOrigin += drop;
}

// Takes input from the caller into the window, in pieces, scanning each
// before the next is taken. A piece is kept only up to the end of an end
// candidate found in it (the rest is handed back, untaken), and, should the
// candidate list fill up, only as far as what was scanned can vouch for.
bool takeInput(Pipeline& p, ByteSource& caller) {
    bool took = false;
    for (;;) {
        if (!scanWindow(p)) return took;
        if (caller.available == 0) return took;
        if (!wantsInput(p)) return took;
        // Room: drop what lies before the boundary's byte, but only once that
        // is a good share of the window, or half as much as the bytes still
        // in use, so that the move costs little per byte taken (at most two
        // bytes moved; the oldest block waiting for input forces it sooner).
        // The second keeps the part of the window ever written, and so
        // resident, within about one and a half times what the blocks in
        // flight need.
        const size_t passed = static_cast<size_t>(p.boundaryBit / 8 - p.windowOrigin);
        const size_t inUse = p.windowLength > passed ? p.windowLength - passed : 0;
        if ((p.windowLength + 64 * 1024 > p.windowCapacity && passed >= p.windowCapacity / 4) ||
            (2 * passed >= inUse && passed >= kLeastCompaction)) {
            compactWindow(p);
        }
        size_t n = std::min<size_t>(caller.available, p.windowCapacity - p.windowLength);
        n = std::min<size_t>(n, 64 * 1024);
        if (n == 0) return took;
        const size_t oldLength = p.windowLength;
        std::memcpy(p.window + oldLength, caller.next, n);
        p.windowLength += n;
        const bool complete = scanWindow(p);
        uint64_t keepEnd = p.windowOrigin + p.windowLength;
        if (p.stopByte < keepEnd) keepEnd = p.stopByte;
        if (!complete && p.stopByte == UINT64_MAX) {
            // The list is full: an end candidate not yet looked for starts at
            // scanBit or later and so ends beyond these bytes.
            keepEnd = std::min<uint64_t>(keepEnd, (p.scanBit + kMarkerBits - 1 + 7) / 8);
        }
        const uint64_t oldEnd = p.windowOrigin + oldLength;
        const auto keep = static_cast<size_t>(keepEnd > oldEnd ? keepEnd - oldEnd : 0);
        p.windowLength = oldLength + keep;
        caller.next += keep;
        caller.available -= static_cast<uint32_t>(keep);
        caller.taken += keep;
        p.takenBytes += keep;
        if (keep > 0) took = true;
        if (!complete || keep < n) return took;
    }
}

// Candidates and jobs behind the boundary can never be accepted.
void dropPassed(Pipeline& p) {
    bool dropped = false;
    while (!p.candidates.empty() && p.candidates.at(0).bitOffset < p.boundaryBit) {
        p.candidates.pop();
        dropped = true;
    }
    if (dropped) recomputeStop(p);
    while (!p.active.empty() && p.jobs[p.active.at(0)].startBit < p.boundaryBit) {
        letGo(p, p.active.pop());
    }
}

// The oldest block, decoded through the end of its copy without reaching its
// end: every candidate up to there lies inside it. Those go, with their jobs,
// and the block is tried again on a longer span, at least twice as long so
// that a block full of false markers costs a few tries, not one per marker.
// False when the window has nothing more to offer it yet.
bool retryIncomplete(Pipeline& p, int32_t j, bool callBroughtInput) {
    Job& job = p.jobs[j];
    const uint64_t copiedEnd = 8 * ((job.spanEndBit + 7) / 8);
    // The boundary's own candidate stays at the front.
    int32_t keepIndex = 1;
    bool removed = false;
    while (keepIndex < p.candidates.count && p.candidates.at(keepIndex).bitOffset <= copiedEnd) {
        // Shift the head candidate forward over the false one.
        p.candidates.at(keepIndex) = p.candidates.at(0);
        p.candidates.pop();
        removed = true;
    }
    if (removed) recomputeStop(p);
    // Jobs of removed candidates follow the head in the active ring.
    while (p.active.count > 1 && p.jobs[p.active.at(1)].startBit <= copiedEnd) {
        const int32_t other = p.active.at(1);
        p.active.at(1) = p.active.at(0);
        p.active.pop();
        letGo(p, other);
    }
    const uint64_t windowEnd = windowEndBit(p);
    const uint64_t doubled = job.startBit + 2 * (job.spanEndBit - job.startBit);
    const bool followed = p.candidates.count > 1;
    uint64_t spanEnd = std::max(followed ? p.candidates.at(1).bitOffset : 0, doubled);
    bool openEnded = false;
    if (spanEnd >= windowEnd) {
        spanEnd = windowEnd;
        openEnded = true;
        // With more input still to come, wait until there is a worthwhile
        // amount more of it.
        const bool grown = windowEnd >= job.spanEndBit + kRetryGrowthBits;
        const bool inputDry = !callBroughtInput || p.windowOrigin + p.windowLength >= p.stopByte;
        if (windowEnd <= job.spanEndBit || !(grown || inputDry || followed)) return false;
    }
    submitJob(p, j, job.startBit, spanEnd, openEnded);
    return true;
}

}  // namespace parallel_decoding

}  // namespace qvek2
