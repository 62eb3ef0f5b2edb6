// Placeholder until the stdio-like calls land.
#include "library_services.h"
extern "C" {
QvFile* qvOpen(const char*, const char*) { return nullptr; }
QvFile* qvDOpen(int32_t, const char*) { return nullptr; }
// Returns -1 rather than 0, so a caller can tell the refusal from a transfer of zero bytes,
// whatever length it asked for.
int32_t qvReadBytes(QvFile*, void*, int32_t) { return -1; }
int32_t qvWriteBytes(QvFile*, const void*, int32_t) { return -1; }
int32_t qvFlush(QvFile*) { return 0; }
void qvClose(QvFile*) {}
const char* qvError(QvFile*, int32_t*) { return "OK"; }
}
