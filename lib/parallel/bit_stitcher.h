// Joins independently coded pieces of a stream into one bit string.
//
// Blocks are not byte-aligned in the stream, so each block coded on its own
// from bit 0 must be shifted by wherever the previous one ended. The
// stitcher also reproduces when the serial bit writer hands bytes out: that
// writer drains whole bytes lazily, just before each write, so after a piece
// it has delivered exactly the whole bytes of the bits written before the
// piece's last write, and holds the rest (up to 31 bits). Holding back the
// same bits makes every completed flush deliver the very bytes a serial
// stream delivers at that point, not merely the same stream in the end.
#ifndef QVEK2_PARALLEL_BIT_STITCHER_H
#define QVEK2_PARALLEL_BIT_STITCHER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvek2 {

class BitStitcher {
  public:
    // Bytes that a destination must have in front of the source when the
    // two share a buffer: the held bits come out first, at most 4 bytes of
    // them, so the writes stay behind the reads.
    static constexpr size_t kInPlaceGap = 8;

    // Appends `bitLength` bits read most significant first from source (the
    // bits below the last one are zero); the first `drainedBits` of them
    // precede the piece's last write. Writes the bytes that become due to
    // destination, which may be source - kInPlaceGap, and returns how many.
    size_t append(const uint8_t* source, uint64_t bitLength, uint64_t drainedBits,
                  uint8_t* destination) {
        const uint64_t dueBytes = (totalBits_ + drainedBits) / 8;
        size_t emit = static_cast<size_t>(dueBytes - deliveredBytes_);
        const size_t sourceBytes = static_cast<size_t>((bitLength + 7) / 8);
        uint64_t held = held_;
        int heldBits = heldBits_;
        size_t emitted = 0;
        for (size_t i = 0; i < sourceBytes; ++i) {
            // Eight bytes a step while fewer than eight bits are held: they
            // go out behind the held bits, and the last few bits stay held.
            // The writes stay behind the reads: at most four bytes were held.
            while (heldBits < 8 && sourceBytes - i >= 8 && emit - emitted >= 8) {
                const uint64_t word = loadBigEndian(source + i);
                storeBigEndian(held | word >> heldBits, destination + emitted);
                held = heldBits == 0 ? 0 : word << (64 - heldBits);
                i += 8;
                emitted += 8;
            }
            if (i == sourceBytes) break;
            held |= static_cast<uint64_t>(source[i]) << (56 - heldBits);
            heldBits += 8;
            while (heldBits >= 8 && emitted < emit) {
                destination[emitted++] = static_cast<uint8_t>(held >> 56);
                held <<= 8;
                heldBits -= 8;
            }
        }
        // The zeros that padded the source's last byte are not stream bits.
        heldBits -= static_cast<int>(8 * sourceBytes - bitLength);
        held_ = held;
        heldBits_ = heldBits;
        totalBits_ += bitLength;
        deliveredBytes_ += emitted;
        return emitted;
    }

    // Pads the held bits with zeros to whole bytes and hands them all out
    // (the end of the stream); at most 8 bytes.
    size_t finish(uint8_t* destination) {
        size_t emitted = 0;
        while (heldBits_ > 0) {
            destination[emitted++] = static_cast<uint8_t>(held_ >> 56);
            held_ <<= 8;
            heldBits_ -= 8;
        }
        heldBits_ = 0;
        totalBits_ = 8 * (deliveredBytes_ + emitted);
        deliveredBytes_ += emitted;
        return emitted;
    }

    // Where the next piece starts within its byte.
    [[nodiscard]] int bitPhase() const { return static_cast<int>(totalBits_ & 7u); }

  private:
    static uint64_t loadBigEndian(const uint8_t* at) {
        uint64_t word;
        std::memcpy(&word, at, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word;
    }
    static void storeBigEndian(uint64_t word, uint8_t* at) {
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        std::memcpy(at, &word, sizeof word);
    }

    uint64_t held_ = 0;  // bits not yet handed out, most significant first
    int heldBits_ = 0;
    uint64_t totalBits_ = 0;
    uint64_t deliveredBytes_ = 0;
};

}  // namespace qvek2

#endif
