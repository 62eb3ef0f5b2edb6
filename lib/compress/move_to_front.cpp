// Placeholder until this stage lands.
#include "compress/compress_state.h"
#include "library_services.h"
namespace qvek2 {
void buildSymbolIndex(CompressState&) { reportInternalError(9005); }
void moveToFrontCode(CompressState&) { reportInternalError(9005); }
}
