// Every verbosity text that more than one engine prints, one function each,
// so that the serial and the parallel engines print exactly the same lines.
// The callers decide at which verbosity a text appears.
#ifndef QVEK2_COMMON_DIAGNOSTICS_H
#define QVEK2_COMMON_DIAGNOSTICS_H

#include <cstdint>

#include "common/diagnostic_log.h"

namespace qvek2::diagnostics {

// Compression, verbosity 2: a block's CRCs and size, then the stream's end.
void blockSummary(DiagnosticLog& log, int32_t blockNumber, uint32_t blockCRC,
                  uint32_t combinedCRC, int32_t size);
void finalCombinedCRC(DiagnosticLog& log, uint32_t combinedCRC);

// Compression, verbosity 3: the bytes each section of a coded block took,
// printed as each section is done, the last one ending the line.
void mappingBytes(DiagnosticLog& log, int32_t bytes);
void selectorBytes(DiagnosticLog& log, int32_t bytes);
void codeLengthBytes(DiagnosticLog& log, int32_t bytes);
void codeBytes(DiagnosticLog& log, int32_t bytes);

// Decompression, on standard error: a block's number as its decoding starts
// (verbosity 2), the start of its walk (2), its stored and computed CRCs (3),
// its end (2), and the stream's combined CRCs (3).
void blockDecodingStarts(int32_t blockNumber);
void blockWalkStarts();
void blockCRCs(uint32_t stored, uint32_t computed);
void blockEnds();
void combinedCRCs(uint32_t stored, uint32_t computed);

}  // namespace qvek2::diagnostics

#endif
