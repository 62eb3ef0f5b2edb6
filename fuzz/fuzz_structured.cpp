// libFuzzer entry: streams written and damaged field by field (the mutator
// is in structured_mutator.cpp, linked into the libFuzzer build only).
#include "structured_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qvek2fuzz::fuzzStructured(data, size);
}
