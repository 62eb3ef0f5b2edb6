// libFuzzer entry: compress arbitrary data, decompress it, compare.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qvek2fuzz::fuzzRoundTrip(data, size);
}
