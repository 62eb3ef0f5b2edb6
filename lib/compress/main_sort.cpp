// Placeholder until this stage lands.
#include "compress/compress_state.h"
#include "library_services.h"
namespace qvek2 {
void sortByBuckets(uint32_t*, uint16_t*, uint16_t*, uint32_t*, int32_t, int32_t, int32_t&) { reportInternalError(9003); }
}
