// Allocation hooks that keep what a stream gave back for the next stream of
// the same process. A fuzz target runs thousands of short streams a second,
// each asking for the same few sizes (its record, link arrays of its level,
// the compressor's sort arrays); under AddressSanitizer a fresh multi-megabyte
// allocation per input costs more than decoding the input. Blocks are handed
// out at their exact size, so reads or writes past their end still meet the
// sanitizer's red zone; only a use after the stream's end call goes unseen,
// which the ordinary sanitizer tests cover.
#ifndef QVEK2_FUZZ_REUSED_MEMORY_H
#define QVEK2_FUZZ_REUSED_MEMORY_H

#include <array>
#include <cstdint>
#include <cstdlib>

#include "qvek2.h"

namespace qvek2fuzz {

class ReusedMemory {
public:
    // Installs the hooks into a record before its init call.
    static void attach(QvStream& stream) {
        stream.allocate = &allocate;
        stream.release = &release;
        stream.hookContext = &instance();
    }

private:
    struct Slot {
        void* block = nullptr;
        uint32_t size = 0;
        bool lent = false;
    };
    // Enough for every block that two streams (a round trip's compressor and
    // decompressor) hold at once, with sizes for two levels kept, and for
    // the thirty-odd blocks of a decompressor with a few workers.
    static constexpr size_t kSlots = 64;

    static ReusedMemory& instance() {
        static ReusedMemory memory;
        return memory;
    }

    static void* allocate(void* context, uint32_t count, uint32_t size) {
        auto& self = *static_cast<ReusedMemory*>(context);
        const uint64_t bytes = uint64_t{count} * size;
        if (bytes == 0 || bytes > UINT32_MAX) return nullptr;
        for (Slot& slot : self.slots_) {
            if (!slot.lent && slot.block != nullptr && slot.size == bytes) {
                slot.lent = true;
                return slot.block;
            }
        }
        void* block = std::malloc(bytes);
        if (block == nullptr) return nullptr;
        for (Slot& slot : self.slots_) {
            if (slot.block == nullptr) {
                slot = {block, static_cast<uint32_t>(bytes), true};
                return block;
            }
        }
        // Every slot holds another size: an idle one gives way.
        for (Slot& slot : self.slots_) {
            if (!slot.lent) {
                std::free(slot.block);
                slot = {block, static_cast<uint32_t>(bytes), true};
                return block;
            }
        }
        std::free(block);
        return nullptr;
    }

    static void release(void* context, void* pointer) {
        auto& self = *static_cast<ReusedMemory*>(context);
        for (Slot& slot : self.slots_) {
            if (slot.block == pointer && slot.lent) {
                slot.lent = false;
                return;
            }
        }
        std::abort();  // released twice, or never obtained here
    }

    std::array<Slot, kSlots> slots_{};
};

}  // namespace qvek2fuzz

#endif
