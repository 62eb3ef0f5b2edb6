// Placeholder until this stage lands.
#include "compress/compress_state.h"
#include "library_services.h"
namespace qvek2 {
void writeCodedSymbols(CompressState&) { reportInternalError(9007); }
}
