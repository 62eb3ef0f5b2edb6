// Block output: walks the inverse transform, undoes randomisation, expands the
// runs of four equal bytes plus a count, and folds every delivered byte into
// the block CRC, for as long as the caller's output room lasts.
//
// Fast mode walks the whole block at once into the byte area beside its
// links (fast_walk.cpp) and expands the runs from there. Small mode has no
// such area and walks step by step as room allows: one routine with the walk
// step as a policy and de-randomisation as a compile-time switch, so the
// common non-randomised loop carries no test for it. All of the walk's state
// sits in locals for the call and goes back to the record on return.
//
// The step-by-step walk yields n + 1 bytes: the block's n bytes and one more
// (the walk has come round to the start) whose only use is to end the last
// run. The loop never takes a byte once walkSteps is n + 1; a block whose
// last four bytes are equal has no byte left for their count, and is
// delivered as those four bytes and flagged as damaged instead of stepping
// past the end. Fast mode's expansion does the same from the walked bytes.
#include <algorithm>

#include "common/crc32.h"
#include "decompress/block_decoder.h"
#include "decompress/fast_walk.h"
#include "decompress/run_expansion.h"

namespace qvek2 {

namespace {

struct SmallWalk {
    const uint16_t* low;
    const uint8_t* high;
    const int32_t* counts;
    explicit SmallWalk(const BlockDecoder& s)
        : low(s.smallLinksLow), high(s.smallLinksHigh), counts(s.cumulativeCounts) {}
    [[nodiscard]] int32_t step(uint32_t& position) const {
        int32_t byte = byteAtSortedPosition(position, counts);
        position = smallLink(low, high, position);
        return byte;
    }
};

template <typename Walk, bool kRandomised>
void deliverBlock(BlockDecoder& s, ByteSink& sink) {
    const Walk walk(s);
    uint8_t* out = sink.next;
    uint8_t* const outAtEntry = out;
    uint32_t space = sink.space;
    const uint32_t spaceAtEntry = space;
    uint32_t crc = s.computedBlockCRC;
    uint32_t position = s.walkPosition;
    int32_t walkByte = s.walkByte;
    int32_t steps = s.walkSteps;
    int32_t pendingCount = s.pendingCount;
    uint8_t pendingByte = s.pendingByte;
    int32_t countdown = s.randomCountdown;
    int32_t randomIndex = s.randomIndex;
    bool overrun = s.walkOverrun;
    const int32_t end = s.decodedLength + 1;

    auto take = [&]() {
        int32_t byte = walk.step(position);
        if constexpr (kRandomised) byte = derandomise(byte, countdown, randomIndex);
        ++steps;
        return byte;
    };

    for (;;) {
        if (pendingCount > 0) {
            const auto copies = static_cast<uint32_t>(std::min<uint64_t>(
                static_cast<uint32_t>(pendingCount), space));
            for (uint32_t i = 0; i < copies; ++i) out[i] = pendingByte;
            out += copies;
            space -= copies;
            pendingCount -= static_cast<int32_t>(copies);
            if (pendingCount > 0) break;
        }
        if (steps == end || space == 0) break;

        // A run starts with walkByte, a byte of the block (steps <= n). Most
        // runs are single bytes: those go straight out, as there is room.
        int32_t k = take();
        if (steps == end || k != walkByte) {
            *out++ = static_cast<uint8_t>(walkByte);
            --space;
            walkByte = k;
            continue;
        }
        pendingByte = static_cast<uint8_t>(walkByte);
        int32_t run = 2;
        for (;;) {
            k = take();
            if (steps == end || k != pendingByte) {
                walkByte = k;
                break;
            }
            if (++run == 4) break;
        }
        if (run < 4) {
            pendingCount = run;
            continue;
        }
        // Four equal bytes: the next byte is their count, then the byte that
        // starts the following run. When the fourth was the block's last
        // byte there is no count: the walk is declared finished where it
        // stands rather than taking the extra byte as a count and running
        // past the end.
        if (steps + 1 == end) {
            overrun = true;
            pendingCount = 4;
            steps = end;
            continue;
        }
        pendingCount = take() + 4;
        walkByte = take();
    }

    // Folded over everything delivered in one pass: eight bytes a step,
    // off the walk's chain of dependent loads.
    crc = crcUpdateBytes(crc, outAtEntry, static_cast<size_t>(out - outAtEntry));
    const uint32_t delivered = spaceAtEntry - space;
    sink.next = out;
    sink.space = space;
    sink.produced += delivered;
    s.computedBlockCRC = crc;
    s.walkPosition = position;
    s.walkByte = walkByte;
    s.walkSteps = steps;
    s.pendingCount = pendingCount;
    s.pendingByte = pendingByte;
    s.randomCountdown = countdown;
    s.randomIndex = randomIndex;
    s.walkOverrun = overrun;
}

template <typename Walk, bool kRandomised>
void walkWhole(BlockDecoder& s, uint8_t* out) {
    const Walk walk(s);
    uint32_t position = s.walkPosition;
    int32_t countdown = s.randomCountdown;
    int32_t randomIndex = s.randomIndex;
    const int32_t n = s.decodedLength;
    out[0] = static_cast<uint8_t>(s.walkByte);
    for (int32_t i = 1; i < n; ++i) {
        int32_t byte = walk.step(position);
        if constexpr (kRandomised) byte = derandomise(byte, countdown, randomIndex);
        out[i] = static_cast<uint8_t>(byte);
    }
}

}  // namespace

namespace {

// Undoes the randomisation over a walked block, in text order from its first
// byte, as the step-by-step walk does.
void derandomiseBlock(uint8_t* bytes, int32_t n) {
    int32_t countdown = 0;
    int32_t index = 0;
    for (int32_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(derandomise(bytes[i], countdown, index));
    }
}

}  // namespace

void walkBlock(BlockDecoder& s, uint8_t* out) {
    if (s.small) {
        if (s.randomised) {
            walkWhole<SmallWalk, true>(s, out);
        } else {
            walkWhole<SmallWalk, false>(s, out);
        }
        return;
    }
    walkFastBlock(s, out);
    if (s.randomised) derandomiseBlock(out, s.decodedLength);
}

// The whole block is walked into its byte area first (fast_walk.cpp), and
// the runs are expanded from there, piece by piece: the state between calls
// is the expansion's.
void outputFast(BlockDecoder& s, ByteSink& sink) {
    uint8_t* bytes = fastBlockBytes(s);
    const int32_t n = s.decodedLength;
    if (!s.blockWalked) {
        walkBlock(s, bytes);
        s.blockWalked = true;
        s.fastExpansion = RunExpansion{};
    }
    RunExpansion& e = s.fastExpansion;
    const uint32_t written = expandRuns(e, bytes, n, sink.next, sink.space);
    s.computedBlockCRC = crcUpdateBytes(s.computedBlockCRC, sink.next, written);
    sink.next += written;
    sink.space -= written;
    sink.produced += written;
    if (e.position == n && e.pendingCopies == 0) {
        // A block whose last four bytes are equal has no count for them:
        // they are delivered, and the block is flagged as damaged.
        s.walkOverrun = e.same == 4;
        s.walkSteps = n + 1;
        s.pendingCount = 0;
    }
}

void outputSmall(BlockDecoder& s, ByteSink& sink) {
    if (s.randomised) {
        deliverBlock<SmallWalk, true>(s, sink);
    } else {
        deliverBlock<SmallWalk, false>(s, sink);
    }
}

}  // namespace qvek2
