// Whether a one-block stream is intact: decoded in memory by the library's
// streaming calls, its bytes counted and dropped.
#ifndef QVEK2_RECOVER_BLOCK_CHECK_H
#define QVEK2_RECOVER_BLOCK_CHECK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvek2.h"

namespace qvek2::recover {

struct CheckResult {
    QvStatus status;            // STREAM_END when the block and stream CRCs matched
    uint64_t decodedBytes;      // bytes delivered before the end or the failure
    bool intact() const { return status == QvStatus::STREAM_END; }
};

// One checker serves every block of a run: the decompressor's memory is kept
// between blocks by the allocation hooks instead of being obtained anew for
// each (a stream cannot be reset, only ended and begun again).
class BlockChecker {
public:
    BlockChecker();
    ~BlockChecker();
    BlockChecker(const BlockChecker&) = delete;
    BlockChecker& operator=(const BlockChecker&) = delete;

    CheckResult check(const std::vector<uint8_t>& stream);

private:
    struct Kept {
        void* pointer;
        uint32_t size;
        bool inUse;
    };
    static void* allocate(void* context, uint32_t count, uint32_t size);
    static void release(void* context, void* pointer);

    std::vector<Kept> kept_;
    std::vector<uint8_t> output_;
};

}  // namespace qvek2::recover

#endif
