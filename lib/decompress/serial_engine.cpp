/*
 * Drives one block at a time through output and decoding, with d.state choosing the step. Pending
 * output goes first, so a call that ran out of room resumes there before any more input is read.
 * Progress is kept in the BlockDecoder, which lets the loop return at any point and be entered
 * again.
 */
#include "decompress/serial_engine.h"

#include "common/crc32.h"
#include "common/diagnostics.h"

namespace qvek2 {

namespace {

// Both tests are needed: the walk may have taken its last step while copies of a run still wait
// for room.
[[nodiscard]] bool blockComplete(const BlockDecoder& d) {
    return d.walkSteps == d.decodedLength + 1 && d.pendingCount == 0;
}

}  // namespace

QvStatus decompressSerially(BlockDecoder& d, ByteSource& in, ByteSink& out, AtBoundary atBoundary) {
    for (;;) {
        if (d.state == DECODER_IDLE) return QvStatus::SEQUENCE_ERROR;
        if (d.state == DECODER_OUTPUT) {
            if (d.small) {
                outputSmall(d, out);
            } else {
                outputFast(d, out);
            }
            // The state stays DECODER_OUTPUT, so the next call carries on with this block.
            if (!blockComplete(d)) return QvStatus::OK;
            d.computedBlockCRC = ~d.computedBlockCRC;
            if (d.verbosity >= 3) diagnostics::blockCRCs(d.expectedBlockCRC, d.computedBlockCRC);
            if (d.verbosity >= 2) diagnostics::blockEnds();
            // A walk that ran out inside a run is damaged whatever the CRC says.
            if (d.walkOverrun || d.computedBlockCRC != d.expectedBlockCRC) return QvStatus::DATA_ERROR;
            // Only a block whose own CRC matched is folded in.
            d.computedCombinedCRC = combineCrc(d.computedCombinedCRC, d.computedBlockCRC);
            d.state = READ_MARKER_1;
            if (atBoundary == AtBoundary::STOP) return QvStatus::OK;
        }
        if (d.state >= READ_SIGNATURE_1) {
            // Taken before runDecoder, which moves d.state on.
            const bool inHeader = d.state < READ_MARKER_1;
            const QvStatus status = runDecoder(d, in);
            if (status == QvStatus::STREAM_END) {
                if (d.verbosity >= 3) {
                    diagnostics::combinedCRCs(d.expectedCombinedCRC, d.computedCombinedCRC);
                }
                return d.expectedCombinedCRC == d.computedCombinedCRC ? QvStatus::STREAM_END
                                                                      : QvStatus::DATA_ERROR;
            }
            // The decoder returns at the end of the header, the first
            // boundary; anywhere else without a block it has run dry or
            // failed.
            const bool headerEnded = inHeader && status == QvStatus::OK && d.state == READ_MARKER_1;
            // Without this the next line would return OK with the first block still unread.
            if (headerEnded && atBoundary == AtBoundary::GO_ON) continue;
            if (d.state != DECODER_OUTPUT) return status;
        }
    }
}

}  // namespace qvek2
