// Placeholder until this stage lands.
#include "compress/compress_state.h"
#include "library_services.h"
namespace qvek2 {
void buildCodeLengths(uint8_t*, const int32_t*, int32_t, int32_t) { reportInternalError(9006); }
void assignCanonicalCodes(int32_t*, const uint8_t*, int32_t, int32_t, int32_t) { reportInternalError(9006); }
}
