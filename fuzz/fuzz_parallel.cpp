// libFuzzer entry: arbitrary bytes decompressed with one worker and with
// several, which must agree (see fuzzParallelDecompress).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qvek2fuzz::fuzzParallelDecompress(data, size);
}
