// The facts of the compressed stream format, each written once: what a
// stream begins and ends with, what marks a block, how big a block may be
// and the limits of its coding. The compressor writes them, the decompressor,
// the scanner and the recovery tool read them.
//
//   stream  = signature "QVh", level digit '1'..'9', blocks, end marker,
//             combined CRC (32 bits), zero bits to the next byte
//   block   = block marker, block CRC (32 bits), randomised flag (1 bit),
//             origin pointer (24 bits), symbol map, table count (3 bits),
//             selector count (15 bits), selectors, code lengths, symbols
//
// Blocks and the end marker start at any bit: only the stream is byte-aligned.
#ifndef QVEK2_COMMON_FORMAT_H
#define QVEK2_COMMON_FORMAT_H

#include <array>
#include <cstdint>

namespace qvek2 {

inline constexpr uint8_t kSignature[3] = {'Q', 'V', 'h'};
inline constexpr int32_t kMinLevel = 1;
inline constexpr int32_t kMaxLevel = 9;
[[nodiscard]] constexpr uint8_t levelDigit(int32_t level) {
    return static_cast<uint8_t>('0' + level);
}
inline constexpr int kStreamHeaderBytes = 4;  // the signature and the level digit

// The markers are 48-bit values, stored most significant bit first.
inline constexpr unsigned kMarkerBits = 48;
inline constexpr uint64_t kBlockMarkerValue = 0x314159265359;
inline constexpr uint64_t kEndMarkerValue = 0x177245385090;

[[nodiscard]] constexpr std::array<uint8_t, kMarkerBits / 8> markerBytes(uint64_t value) {
    std::array<uint8_t, kMarkerBits / 8> bytes{};
    for (unsigned i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(value >> (kMarkerBits - 8 * (i + 1)));
    return bytes;
}
inline constexpr std::array<uint8_t, 6> kBlockMarker = markerBytes(kBlockMarkerValue);
inline constexpr std::array<uint8_t, 6> kEndMarker = markerBytes(kEndMarkerValue);

// Every CRC the stream stores (a block's after its marker, the combined one
// after the end marker) is this wide.
inline constexpr unsigned kCRCBits = 32;

// The end marker and the combined CRC; the stream ends in the byte holding
// the last of these bits.
inline constexpr unsigned kTrailerBits = kMarkerBits + kCRCBits;
inline constexpr int kStreamTrailerBytes = kTrailerBits / 8;

// A block of level L holds the run-length code of at most kBlockUnit x L
// bytes, less the room the compressor keeps for the last run it adds.
inline constexpr int32_t kBlockUnit = 100000;
inline constexpr int32_t kBlockRunRoom = 19;
[[nodiscard]] constexpr int32_t blockCapacity(int32_t level) {
    return kBlockUnit * level - kBlockRunRoom;
}

// The coding of a block.
inline constexpr int kMinTables = 2;
inline constexpr int kMaxTables = 6;
inline constexpr int kMaxAlphabetSize = 258;  // two run symbols, 255 values, end of block
inline constexpr int kGroupSize = 50;         // symbols per selector
inline constexpr int kMaxSelectors = 18002;   // what a valid block can need
inline constexpr int kMaxCodeLength = 20;
inline constexpr int kSelectorCountBits = 15;

// The most bits a coded block of level L can take, from its marker to the
// next marker, for any writer whose blocks the decoder accepts (up to
// kBlockUnit x L entries, a little more than our compressor puts in one):
// at most one symbol per entry plus the end-of-block code, each
// of kMaxCodeLength bits; the fixed header fields and the full symbol map;
// every selector the count field can announce, each at most kMaxTables bits;
// and kMaxTables code-length tables whose every length is reached from the
// one before in single steps (2 bits each) from 1 to kMaxCodeLength.
[[nodiscard]] constexpr uint64_t maxCodedBlockBits(int32_t level) {
    constexpr uint64_t header =
        kMarkerBits + kCRCBits + 1 + 24 + 16 + 16 * 16 + 3 + kSelectorCountBits;
    constexpr uint64_t selectors = ((uint64_t{1} << kSelectorCountBits) - 1) * kMaxTables;
    constexpr uint64_t lengths =
        kMaxTables * (5 + uint64_t{kMaxAlphabetSize} * (2 * (kMaxCodeLength - 1) + 1));
    const uint64_t symbols = uint64_t{kMaxCodeLength} * (uint64_t{kBlockUnit} * static_cast<uint64_t>(level) + 1);
    return header + selectors + lengths + symbols;
}
[[nodiscard]] constexpr uint64_t maxCodedBlockBytes(int32_t level) {
    return (maxCodedBlockBits(level) + 7) / 8 + 1;
}

}  // namespace qvek2

#endif
