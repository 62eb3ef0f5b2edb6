// The serial engine's framing of a block: CRCs, stream header, block,
// trailer.
//
// Blocks are not byte-aligned: the writer's pending bits carry over from one
// block to the next, and only the trailer pads to a byte boundary. The
// writer is reset only for block 1, so the header goes out even when the
// first block is empty (an empty FLUSH at the start of a stream).
//
// Kept apart from the rest of the serial engine so that a program can
// replace emitBlock (the frame's tests do) and still link everything else.
#include "compress/bit_writer.h"
#include "compress/block_encoder.h"
#include "compress/serial_engine.h"
#include "common/format.h"
#include "common/crc32.h"
#include "common/diagnostics.h"

namespace qvek2 {

void emitBlock(SerialEngine& engine, bool isLastBlock) {
    BlockEncoder& e = engine.encoder;
    if (e.blockLength > 0) {
        e.blockCRC = ~e.blockCRC;
        engine.combinedCRC = combineCrc(engine.combinedCRC, e.blockCRC);
        if (e.verbosity >= 2) {
            diagnostics::blockSummary(e.log, e.blockNumber, e.blockCRC, engine.combinedCRC,
                                      e.blockLength);
        }
        sortRotations(e);
    }

    e.outputBytes = outputAfterBlock(e, 0);

    if (e.blockNumber == 1) {
        resetBits(e);
        for (uint8_t byte : kSignature) writeByte(e, byte);
        writeByte(e, levelDigit(e.blockLevel));
    }

    if (e.blockLength > 0) {
        writeBlockBody(e);
        // The block's bits start where outputBytes does, the bits it carried
        // in included, so the drained bytes are counted from bit 0.
        if (e.verbosity >= 3) printSectionSizes(e.log, e.sectionBits, 0);
    }

    if (isLastBlock) {
        for (uint8_t byte : kEndMarker) writeByte(e, byte);
        writeWord32(e, engine.combinedCRC);
        if (e.verbosity >= 2) diagnostics::finalCombinedCRC(e.log, engine.combinedCRC);
        flushBits(e);
    }
}

}  // namespace qvek2
