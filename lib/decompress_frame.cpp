// Placeholder until the decompression frame lands.
#include "library_services.h"
extern "C" {
QvStatus qvDecompressInit(QvStream*, int32_t, int32_t) { return QvStatus::PARAM_ERROR; }
QvStatus qvDecompress(QvStream*) { return QvStatus::PARAM_ERROR; }
QvStatus qvDecompressEnd(QvStream*) { return QvStatus::PARAM_ERROR; }
}
