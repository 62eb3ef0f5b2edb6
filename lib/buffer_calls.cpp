// Placeholder until the buffer calls land.
#include "library_services.h"
extern "C" {
QvStatus qvBuffToBuffCompress(void*, uint32_t*, const void*, uint32_t, int32_t, int32_t, int32_t) { return QvStatus::PARAM_ERROR; }
QvStatus qvBuffToBuffDecompress(void*, uint32_t*, const void*, uint32_t, int32_t, int32_t) { return QvStatus::PARAM_ERROR; }
}
