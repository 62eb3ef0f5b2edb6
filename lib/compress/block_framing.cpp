// Per-block framing: CRCs, stream header, block header, trailer.
//
// Blocks are not byte-aligned: the writer's pending bits carry over from one
// block to the next, and only the trailer pads to a byte boundary. The
// writer is reset only for block 1, so the header goes out even when the
// first block is empty (an empty FLUSH at the start of a stream).
#include "compress/bit_writer.h"
#include "compress/compress_state.h"
#include "common/format.h"
#include "common/crc32.h"
#include "common/diagnostics.h"

namespace qvek2 {

void emitBlock(CompressState& s, bool isLastBlock) {
    if (s.blockLength > 0) {
        s.blockCRC = ~s.blockCRC;
        s.combinedCRC = combineCrc(s.combinedCRC, s.blockCRC);
        if (s.verbosity >= 2) {
            diagnostics::blockSummary(s.log, s.blockNumber, s.blockCRC, s.combinedCRC, s.blockLength);
        }
        sortRotations(s);
    }

    s.outputBytes = outputAfterBlock(s, 0);

    if (s.blockNumber == 1) {
        resetBits(s);
        for (uint8_t byte : kSignature) writeByte(s, byte);
        writeByte(s, levelDigit(s.blockLevel));
    }

    if (s.blockLength > 0) writeBlockBody(s);

    if (isLastBlock) {
        for (uint8_t byte : kEndMarker) writeByte(s, byte);
        writeWord32(s, s.combinedCRC);
        if (s.verbosity >= 2) diagnostics::finalCombinedCRC(s.log, s.combinedCRC);
        flushBits(s);
    }
}

}  // namespace qvek2
