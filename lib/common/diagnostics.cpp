/*
 * Formats the verbosity lines in fragments that join into whole lines only when called in order.
 * Compression texts go through the given log, while decompression texts go straight to standard
 * error.
 */
#include "common/diagnostics.h"

#include <cstdio>

namespace qvek2::diagnostics {

void blockSummary(DiagnosticLog& log, int32_t blockNumber, uint32_t blockCRC,
                  uint32_t combinedCRC, int32_t size) {
    // Width 8 pads with spaces, not zeros: a CRC of 0x1a2b prints as "0x    1a2b".
    log.print("    block %d: crc = 0x%8x, combined CRC = 0x%8x, size = %d\n", blockNumber, blockCRC,
              combinedCRC, size);
}

void finalCombinedCRC(DiagnosticLog& log, uint32_t combinedCRC) {
    log.print("    final combined CRC = 0x%x\n   ", combinedCRC);
}

void mappingBytes(DiagnosticLog& log, int32_t bytes) { log.print("      bytes: mapping %d, ", bytes); }
void selectorBytes(DiagnosticLog& log, int32_t bytes) { log.print("selectors %d, ", bytes); }
void codeLengthBytes(DiagnosticLog& log, int32_t bytes) { log.print("code lengths %d, ", bytes); }
void codeBytes(DiagnosticLog& log, int32_t bytes) { log.print("codes %d\n", bytes); }

// Leaves its line open for the calls below; block 1 without CRCs reads "[1: huff+mtf rt+rld]".
void blockDecodingStarts(int32_t blockNumber) {
    std::fprintf(stderr, "\n    [%d: huff+mtf ", blockNumber);
}
void blockWalkStarts() { std::fputs("rt+rld", stderr); }
void blockCRCs(uint32_t stored, uint32_t computed) {
    std::fprintf(stderr, " {0x%x, 0x%x}", stored, computed);
}
void blockEnds() { std::fputs("]", stderr); }
// Starts with a newline because blockEnds writes none.
void combinedCRCs(uint32_t stored, uint32_t computed) {
    std::fprintf(stderr, "\n    combined CRCs: stored = 0x%x, computed = 0x%x", stored, computed);
}

}  // namespace qvek2::diagnostics
