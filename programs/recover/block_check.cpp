// The one-block stream written of a stretch is its signature and level digit,
// the stretch's bits, then the end marker, the stored block CRC as the
// stream CRC, and zero bits to the last byte. Decompressing it reads the
// stretch's bits as a stream does from a block boundary: a block, and then,
// if that block ends before the stretch does, whatever its remaining bits
// spell (another block, a trailer, or nothing), up to the trailer that was
// appended. So the check goes the same way over the file's bits with that
// trailer written after them, one span check per block, and takes a stream
// as intact exactly when it reaches a trailer whose CRC matches: for a
// stretch that is one whole block, the appended trailer right after it.
//
// The copy here keeps the file's bit alignment, so it may end in up to 7
// zero bits beyond the written stream's last one. A read that would need
// them finds the written stream exhausted: the status is then
// UNEXPECTED_EOF, as decompressing the written stream gives.
#include "block_check.h"

#include <algorithm>
#include <cstdlib>

#include "block_stream.h"
#include "common/crc32.h"
#include "common/format.h"
#include "decompress/span_check.h"

namespace qvek2::recover {
namespace {

void* allocate(void*, uint32_t count, uint32_t size) {
    const uint64_t total = uint64_t{count} * size;
    if (total == 0 || total > UINT32_MAX) return nullptr;
    return std::malloc(static_cast<size_t>(total));
}

void release(void*, void* pointer) { std::free(pointer); }

// Writes the low `count` bits of value at bit `at` of bytes, most
// significant first, over bits that are zero.
void putBits(std::vector<uint8_t>& bytes, uint64_t at, unsigned count, uint64_t value) {
    for (unsigned i = 0; i < count; ++i, ++at) {
        const auto bit = static_cast<unsigned>((value >> (count - 1 - i)) & 1u);
        bytes[at / 8] = static_cast<uint8_t>(bytes[at / 8] | (bit << (7 - at % 8)));
    }
}

}  // namespace

BlockChecker::BlockChecker() : decoder_(std::make_unique<BlockDecoder>()) {
    decoder_->hooks = {&allocate, &release, nullptr};
}

BlockChecker::~BlockChecker() { releaseLinks(*decoder_); }

bool BlockChecker::prepare(int level) {
    if (level == level_) return true;
    decoder_->blockLevel = level;
    decoder_->small = false;
    decoder_->verbosity = 0;
    level_ = 0;
    if (allocateLinks(*decoder_) != QvStatus::OK) return false;
    walked_.resize(static_cast<size_t>(kBlockUnit) * static_cast<size_t>(level));
    level_ = level;
    return true;
}

CheckResult BlockChecker::check(const uint8_t* source, uint64_t firstBit, uint64_t endBit, int level) {
    if (!prepare(level)) return {QvStatus::MEM_ERROR, 0};
    // Bit offsets from here on count from source[0].
    const uint64_t first = firstBit % 8;
    const uint64_t end = first + (endBit - firstBit);
    const uint64_t padding = (8 - (endBit - firstBit) % 8) % 8;
    const uint64_t streamEnd = end + kTrailerBits + padding;
    span_.assign(source, source + sourceBytesFor(firstBit, endBit));
    span_.resize(static_cast<size_t>((streamEnd + 7) / 8), 0);
    if (end % 8 != 0) span_[end / 8] = static_cast<uint8_t>(span_[end / 8] & (0xFF00u >> (end % 8)));
    putBits(span_, end, kMarkerBits, kEndMarkerValue);
    putBits(span_, end + kMarkerBits, 32, storedBlockCRC(source, firstBit, endBit));

    uint64_t at = first;
    uint64_t decoded = 0;
    uint32_t combined = 0;
    for (;;) {
        const SpanResult r = checkSpan(*decoder_, span_.data(), span_.size(), at, walked_.data(), nullptr);
        if (r.outcome == SpanOutcome::CUT_SHORT || r.endBit > streamEnd) {
            return {QvStatus::UNEXPECTED_EOF, decoded};
        }
        switch (r.outcome) {
            case SpanOutcome::TRAILER:
                return {r.crc == combined ? QvStatus::STREAM_END : QvStatus::DATA_ERROR, decoded};
            case SpanOutcome::DAMAGED:
                // A walked block was delivered before its CRC was compared.
                return {QvStatus::DATA_ERROR, decoded + r.expandedLength};
            case SpanOutcome::BLOCK:
            case SpanOutcome::CUT_SHORT:
                break;
        }
        decoded += r.expandedLength;
        combined = combineCrc(combined, r.crc);
        at = r.endBit;
    }
}

}  // namespace qvek2::recover
