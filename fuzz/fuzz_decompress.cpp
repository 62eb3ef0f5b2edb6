// libFuzzer entry: arbitrary bytes into the decompressor, both modes.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qvek2fuzz::fuzzDecompress(data, size);
}
