// Pieces of the coding-table stage that have a meaning of their own and are
// reached by the tests on their own; writeCodedSymbols strings them together.
#ifndef QVEK2_COMPRESS_TABLE_SELECTION_H
#define QVEK2_COMPRESS_TABLE_SELECTION_H

#include <cstdint>

#include "compress/block_encoder.h"

namespace qvek2 {

// Number of coding tables for a symbol string of mtfCount symbols: more
// tables pay for their code lengths only on longer strings.
[[nodiscard]] constexpr int32_t tableCountFor(int32_t mtfCount) {
    if (mtfCount < 200) return 2;
    if (mtfCount < 600) return 3;
    if (mtfCount < 1200) return 4;
    if (mtfCount < 2400) return 5;
    return 6;
}

// Writes one table's code lengths (each 1..20) as a 5-bit start value (the
// length of symbol 0) followed, per symbol, by steps of +1 ("10") or -1
// ("11") and a 0 stop bit.
void writeCodeLengths(BlockEncoder& s, const uint8_t* lengths, int32_t alphabetSize);

}  // namespace qvek2

#endif
