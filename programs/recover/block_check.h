// Whether a stretch cut out of a damaged file is intact: checked where it
// lies, with the library's span check, as the one-block stream that is
// written of it (block_stream.h) would decode.
#ifndef QVEK2_RECOVER_BLOCK_CHECK_H
#define QVEK2_RECOVER_BLOCK_CHECK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decompress/block_decoder.h"
#include "qvek2.h"

namespace qvek2::recover {

struct CheckResult {
    QvStatus status;            // STREAM_END when the block and stream CRCs matched
    uint64_t decodedBytes;      // bytes delivered before the end or the failure
    bool intact() const { return status == QvStatus::STREAM_END; }
};

// One checker serves every block of a run: its decoder keeps the memory of
// one level between blocks and obtains it again only for another level.
class BlockChecker {
public:
    BlockChecker();
    ~BlockChecker();
    BlockChecker(const BlockChecker&) = delete;
    BlockChecker& operator=(const BlockChecker&) = delete;

    // The bits [firstBit, endBit) of the file, source holding the file's
    // bytes from byte firstBit / 8 on, at least sourceBytesFor(firstBit,
    // endBit) of them: the status and the bytes that decompressing the
    // one-block stream buildBlockStream makes of them at `level` gives.
    CheckResult check(const uint8_t* source, uint64_t firstBit, uint64_t endBit, int level);

private:
    [[nodiscard]] bool prepare(int level);

    std::unique_ptr<BlockDecoder> decoder_;
    int level_ = 0;  // whose link arrays the decoder holds; 0: none
    std::vector<uint8_t> span_;
    std::vector<uint8_t> walked_;
};

}  // namespace qvek2::recover

#endif
