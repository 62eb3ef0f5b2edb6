// Placeholder until the file handle layer lands.
#include "library_services.h"
extern "C" {
// The status pointer may be null; the null handle returned then still tells the caller that the
// open failed.
QvFile* qvWriteOpen(QvStatus* s, FILE*, int32_t, int32_t, int32_t) { if (s) *s = QvStatus::PARAM_ERROR; return nullptr; }
void qvWrite(QvStatus* s, QvFile*, const void*, int32_t) { if (s) *s = QvStatus::PARAM_ERROR; }
// Neither uint32_t output is written, so their values mean nothing after this error.
void qvWriteClose(QvStatus* s, QvFile*, int32_t, uint32_t*, uint32_t*) { if (s) *s = QvStatus::PARAM_ERROR; }
QvFile* qvReadOpen(QvStatus* s, FILE*, int32_t, int32_t, const void*, int32_t) { if (s) *s = QvStatus::PARAM_ERROR; return nullptr; }
int32_t qvRead(QvStatus* s, QvFile*, void*, int32_t) { if (s) *s = QvStatus::PARAM_ERROR; return 0; }
// Both outputs keep what the caller put there; check the status before using them.
void qvReadGetUnused(QvStatus* s, QvFile*, void**, int32_t*) { if (s) *s = QvStatus::PARAM_ERROR; }
void qvReadClose(QvStatus* s, QvFile*) { if (s) *s = QvStatus::PARAM_ERROR; }
}
