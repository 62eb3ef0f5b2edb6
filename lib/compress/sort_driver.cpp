// Placeholder until this stage lands.
#include "compress/compress_state.h"
#include "library_services.h"
namespace qvek2 {
void sortRotations(CompressState&) { reportInternalError(9002); }
}
