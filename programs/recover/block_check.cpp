#include "block_check.h"

#include <cstdlib>

namespace qvek2::recover {

BlockChecker::BlockChecker() : output_(1 << 20) { kept_.reserve(8); }

BlockChecker::~BlockChecker() {
    for (const Kept& k : kept_) std::free(k.pointer);
}

// The decompressor asks for the same few sizes for every stream of one
// level; a block of that size not in use is handed out again.
void* BlockChecker::allocate(void* context, uint32_t count, uint32_t size) {
    auto* self = static_cast<BlockChecker*>(context);
    const uint64_t total = uint64_t{count} * size;
    if (total == 0 || total > UINT32_MAX) return nullptr;
    for (Kept& k : self->kept_) {
        if (!k.inUse && k.size == total) {
            k.inUse = true;
            return k.pointer;
        }
    }
    void* pointer = std::malloc(static_cast<size_t>(total));
    if (pointer == nullptr) return nullptr;
    self->kept_.push_back({pointer, static_cast<uint32_t>(total), true});
    return pointer;
}

void BlockChecker::release(void* context, void* pointer) {
    auto* self = static_cast<BlockChecker*>(context);
    for (Kept& k : self->kept_) {
        if (k.pointer == pointer) {
            k.inUse = false;
            return;
        }
    }
}

CheckResult BlockChecker::check(const std::vector<uint8_t>& stream) {
    QvStream s{};
    s.allocate = &BlockChecker::allocate;
    s.release = &BlockChecker::release;
    s.hookContext = this;
    QvStatus status = qvDecompressInit(&s, 0, 0);
    if (status != QvStatus::OK) return {status, 0};
    s.nextInput = stream.data();
    s.inputAvailable = static_cast<uint32_t>(stream.size());
    uint64_t decoded = 0;
    for (;;) {
        s.nextOutput = output_.data();
        s.outputSpace = static_cast<uint32_t>(output_.size());
        status = qvDecompress(&s);
        decoded += output_.size() - s.outputSpace;
        if (status != QvStatus::OK) break;
        // No progress with all input taken: the stream ends early.
        if (s.inputAvailable == 0 && s.outputSpace == output_.size()) {
            status = QvStatus::UNEXPECTED_EOF;
            break;
        }
    }
    (void)qvDecompressEnd(&s);
    return {status, decoded};
}

}  // namespace qvek2::recover
