// The parallel decompressor's ordered delivery: accepted blocks, each one
// starting where the previous one ended, expanded into the caller's output in
// stream order with the diagnostics and the combined CRC the serial engine
// would have; and the hand-over to the serial engine at a boundary (on the
// window's bytes first, then on the caller's) and back.
#include <cstring>

#include "common/crc32.h"
#include "common/diagnostics.h"
#include "decompress/serial_engine.h"
#include "parallel/decompress_engine_record.h"

namespace qvek2 {

namespace parallel_decoding {

namespace {

// The diagnostics of a block the serial engine did not decode, as it would
// have printed them: its CRC matched, or it would not have been accepted.
void printBlockStart(const BlockDecoder& s) {
    if (s.verbosity >= 2) {
        diagnostics::blockDecodingStarts(s.blockNumber);
        diagnostics::blockWalkStarts();
    }
}

void printBlockEnd(const BlockDecoder& s, uint32_t crc) {
    if (s.verbosity >= 3) diagnostics::blockCRCs(crc, crc);
    if (s.verbosity >= 2) diagnostics::blockEnds();
}

}  // namespace

void acceptBlock(Pipeline& p, BlockDecoder& s, int32_t j) {
    s.blockNumber += 1;
    printBlockStart(s);
    p.delivering = j;
    p.expansion = MarkedRunExpansion{};
}

bool deliverAccepted(Pipeline& p, BlockDecoder& s, ByteSink& out) {
    Job& job = p.jobs[p.delivering];
    const uint32_t n =
        expandMarkedRuns(p.expansion, job.walked, job.length, job.countMarks, out.next, out.space);
    out.next += n;
    out.space -= n;
    out.produced += n;
    if (p.expansion.position < job.length || p.expansion.pendingCopies > 0) return false;
    printBlockEnd(s, job.blockCRC);
    s.computedCombinedCRC = combineCrc(s.computedCombinedCRC, job.blockCRC);
    p.boundaryBit = job.endBit;
    p.active.pop();
    freeJob(p, p.delivering);
    p.delivering = -1;
    return true;
}

// Hands the stream to the serial engine at the boundary: the window's bytes
// from there on are its input first, the caller's after them.
void switchToSerial(Pipeline& p, BlockDecoder& s) {
    discardAllJobs(p);
    p.candidates.clear();
    p.delivering = -1;
    const uint64_t byteIndex = p.boundaryBit / 8 - p.windowOrigin;
    const auto shift = static_cast<int32_t>(p.boundaryBit & 7u);
    size_t start = static_cast<size_t>(byteIndex);
    s.bitBuffer = 0;
    s.bitCount = 0;
    if (shift != 0) {
        s.bitBuffer = p.window[start];
        s.bitCount = 8 - shift;
        ++start;
    }
    s.state = READ_MARKER_1;
    p.held = ByteSource{p.window + start, static_cast<uint32_t>(p.windowLength - start), 0};
    p.heldActive = p.held.available > 0;
    p.serialSince = s.blockNumber;
    p.mode = Mode::SERIAL;
}

// The serial engine's turn is over at a boundary past a block it decoded
// itself (or the first one, after the header): the engine takes over there.
// False when the engine's memory cannot be had; the stream stays serial.
bool enterParallel(Pipeline& p, BlockDecoder& s) {
    if (!p.prepared) {
        if (!prepare(p, s)) {
            releasePrepared(p, s.hooks);
            p.serialOnly = true;
            return false;
        }
    }
    const uint64_t next = p.heldActive ? p.windowOrigin + static_cast<uint64_t>(p.held.next - p.window)
                                       : p.takenBytes;
    p.boundaryBit = 8 * next - static_cast<uint64_t>(s.bitCount);
    const size_t remaining = p.heldActive ? p.held.available : 0;
    const size_t from = p.heldActive ? static_cast<size_t>(p.held.next - p.window) : 0;
    const size_t lead = s.bitCount > 0 ? 1 : 0;
    std::memmove(p.window + lead, p.window + from, remaining);
    if (lead != 0) p.window[0] = static_cast<uint8_t>(s.bitBuffer & 0xFFu);
    p.windowLength = lead + remaining;
    p.windowOrigin = p.boundaryBit / 8;
    p.heldActive = false;
    p.scanBit = p.boundaryBit;
    p.candidates.clear();
    p.stopByte = UINT64_MAX;
    p.delivering = -1;
    p.mode = Mode::PARALLEL;
    return true;
}

// The serial engine on the window's bytes, then on the caller's. It stops at
// every block boundary for the engine to take over, unless the engine has
// stepped aside for good.
QvStatus runSerially(Pipeline& p, BlockDecoder& s, ByteSource& in, ByteSink& out) {
    const AtBoundary atBoundary = p.serialOnly ? AtBoundary::GO_ON : AtBoundary::STOP;
    for (;;) {
        if (!p.heldActive) {
            const uint64_t before = in.taken;
            const QvStatus status = decompressSerially(s, in, out, atBoundary);
            p.takenBytes += in.taken - before;
            return status;
        }
        const QvStatus status = decompressSerially(s, p.held, out, atBoundary);
        if (p.held.available == 0) p.heldActive = false;
        const bool atBoundaryNow = s.state == READ_MARKER_1 && s.blockNumber > p.serialSince;
        // Input ran out with room left: the caller's bytes come next.
        if (status == QvStatus::OK && !p.heldActive && !atBoundaryNow && out.space > 0) continue;
        return status;
    }
}

}  // namespace parallel_decoding

}  // namespace qvek2
