#include "block_stream.h"

#include <iterator>

#include "scan/block_scanner.h"

namespace qvek2::recover {
namespace {

// Appends bits most significant first, as the stream stores them.
class BitAppender {
public:
    explicit BitAppender(std::vector<uint8_t>& out) : out_(out) {}

    void bits(unsigned count, uint64_t value) {  // count <= 56
        pending_ = (pending_ << count) | (value & ((uint64_t{1} << count) - 1));
        pendingCount_ += count;
        while (pendingCount_ >= 8) {
            pendingCount_ -= 8;
            out_.push_back(static_cast<uint8_t>(pending_ >> pendingCount_));
        }
    }

    // Pads the last byte with zero bits.
    void finish() {
        if (pendingCount_ > 0) bits(8 - pendingCount_, 0);
    }

    unsigned pendingCount() const { return pendingCount_; }

private:
    std::vector<uint8_t>& out_;
    uint64_t pending_ = 0;
    unsigned pendingCount_ = 0;
};

inline unsigned bitAt(const uint8_t* source, uint64_t relativeBit) {
    return (source[relativeBit / 8] >> (7 - relativeBit % 8)) & 1;
}

}  // namespace

uint32_t storedBlockCRC(const uint8_t* source, uint64_t firstBit, uint64_t endBit) {
    uint32_t crc = 0;
    const uint64_t shift = firstBit % 8;
    const uint64_t length = endBit - firstBit;
    for (uint64_t i = kMarkerBits; i < kMarkerBits + kCRCBits; ++i)
        crc = (crc << 1) | (i < length ? bitAt(source, shift + i) : 0u);
    return crc;
}

void buildBlockStream(std::vector<uint8_t>& stream, const uint8_t* source, uint64_t firstBit,
                      uint64_t endBit, int level) {
    stream.clear();
    stream.reserve(static_cast<size_t>((endBit - firstBit) / 8 + 20));
    stream.insert(stream.end(), std::begin(kSignature), std::end(kSignature));
    stream.push_back(levelDigit(level));
    // The header ends on a byte boundary, so every whole byte of block bits
    // is one shifted source byte pair; only the last few bits go one by one.
    const unsigned shift = static_cast<unsigned>(firstBit % 8);
    const uint64_t length = endBit - firstBit;
    const uint64_t wholeBytes = length / 8;
    if (shift == 0) {
        stream.insert(stream.end(), source, source + wholeBytes);
    } else {
        for (uint64_t k = 0; k < wholeBytes; ++k) {
            stream.push_back(static_cast<uint8_t>((source[k] << shift) | (source[k + 1] >> (8 - shift))));
        }
    }
    BitAppender out(stream);
    for (uint64_t i = 8 * wholeBytes; i < length; ++i) out.bits(1, bitAt(source, shift + i));
    out.bits(kMarkerBits, kEndMarkerValue);
    out.bits(32, storedBlockCRC(source, firstBit, endBit));
    out.finish();
}

}  // namespace qvek2::recover
