/*
 * Gets decoder records ready for the workers and checks single blocks with them. prepare has to
 * succeed for a checker before either check function is given it, because both go straight through
 * its decoder pointer. A checker's level says how much room it holds and also how many bytes a
 * check may look at.
 */
#include "index/block_checkers.h"

#include <new>

#include "common/format.h"

namespace qvek2 {

CheckerSet::~CheckerSet() {
    for (BlockChecker& c : checkers_) releaseChecker(c);
}

void CheckerSet::releaseChecker(BlockChecker& c) {
    if (c.decoder != nullptr) {
        releaseLinks(*c.decoder);
        // The record was built by placement new in hook memory, so its destructor is called by
        // hand before the bytes go back.
        c.decoder->~BlockDecoder();
        releaseBytes(hooks_, c.decoder);
    }
    releaseBytes(hooks_, c.walked);
    c = BlockChecker{};
}

QvStatus CheckerSet::prepare(int32_t level, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        BlockChecker& c = checkers_[static_cast<size_t>(i)];
        if (c.level == level) continue;
        releaseChecker(c);
        void* memory = allocateBytes(hooks_, sizeof(BlockDecoder));
        if (memory == nullptr) return QvStatus::MEM_ERROR;
        c.decoder = new (memory) BlockDecoder{};
        c.decoder->hooks = hooks_;
        c.decoder->blockLevel = level;
        c.decoder->small = false;
        c.decoder->verbosity = 0;
        if (allocateLinks(*c.decoder) != QvStatus::OK) return QvStatus::MEM_ERROR;
        c.walked = static_cast<uint8_t*>(
            allocateBytes(hooks_, static_cast<uint32_t>(kBlockUnit) * static_cast<uint32_t>(level)));
        if (c.walked == nullptr) return QvStatus::MEM_ERROR;
        // Set last: if an allocation above fails, level stays 0 and a later prepare releases the
        // partial checker and starts over.
        c.level = level;
    }
    return QvStatus::OK;
}

SpanResult checkBlockAt(BlockChecker& c, const uint8_t* data, uint64_t length, uint64_t firstBit) {
    const uint64_t firstByte = firstBit / 8;
    if (firstByte >= length) return SpanResult{SpanOutcome::CUT_SHORT, firstBit, 0, 0, 0};
    // The trailer after a block is not read by a check of the block, but a
    // check at a trailer reads it; a byte more for the bits before firstBit.
    const uint64_t limit = maxCodedBlockBytes(c.level) + kStreamTrailerBytes + 1;
    const uint64_t window = std::min(length - firstByte, limit);
    SpanResult r = checkSpan(*c.decoder, data + firstByte, static_cast<size_t>(window),
                             firstBit & 7u, c.walked, nullptr);
    // checkSpan counts from the window's first byte. For firstBit 83 the window starts at byte 10
    // and the check at bit 3, so 80 is added back.
    r.endBit += 8 * firstByte;
    if (r.outcome == SpanOutcome::CUT_SHORT && window < length - firstByte)
        r.outcome = SpanOutcome::DAMAGED;
    return r;
}

SpanResult checkBlockAtLevel(BlockChecker& c, const uint8_t* data, uint64_t length,
                             uint64_t firstBit, int32_t level) {
    // The ready level is put back after the check, since prepare compares it to decide whether the
    // buffers still fit.
    const int32_t ready = c.level;
    c.level = level;
    c.decoder->blockLevel = level;
    const SpanResult r = checkBlockAt(c, data, length, firstBit);
    c.level = ready;
    c.decoder->blockLevel = ready;
    return r;
}

}  // namespace qvek2
