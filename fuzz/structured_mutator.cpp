// The structure-aware target's mutator: two times in three it writes a new
// input from the current one's bytes (after its header) as the decisions,
// so that what the fuzzer learnt about those bytes carries over; otherwise
// libFuzzer's own byte mutations, which leave a stream its recipe no longer
// writes and so test the decoder on near-valid streams with the plain checks.
#include <cstring>

#include "structured_target.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    qvek2fuzz::Tape choice(nullptr, 0, seed);
    if (choice.oneIn(3)) return LLVMFuzzerMutate(data, size, maxSize);
    const size_t skip = std::min(size, qvek2fuzz::kStructuredHeader);
    qvek2fuzz::Tape tape(data + skip, size - skip, seed);
    const qvek2fuzz::Bytes input = qvek2fuzz::writeStructuredInput(tape, maxSize);
    std::memcpy(data, input.data(), input.size());
    return input.size();
}
