// The move-to-front list of symbol decoding: 256 ranks, front first, and the
// two ways a rank is taken out of it and moved to the front.
//
// Both give the same list after every move; which one runs is chosen once
// per call of the symbol loop from what the processor offers
// (wideListUsable()), so the decoded bytes never depend on it.
#ifndef QVEK2_DECOMPRESS_MTF_LIST_H
#define QVEK2_DECOMPRESS_MTF_LIST_H

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvek2 {

// Room for the list and for moving it onto a 64-byte boundary, so that each
// of the four 64-byte registers of the wide move reads and writes one cache
// line: the decoder's record starts wherever its allocation put it.
inline constexpr int kMtfListStorage = 256 + 64;

[[nodiscard]] inline uint8_t* alignedMtfList(uint8_t* storage) {
    const auto address = reinterpret_cast<uintptr_t>(storage);
    return storage + ((0 - address) & 63u);
}

// Per position j of a 16-entry chunk, the bytes 0..j that a move ending in
// that chunk rewrites.
struct ChunkMasks {
    uint8_t bytes[16][16];
};
inline constexpr ChunkMasks chunkMasks = [] {
    ChunkMasks m{};
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i <= j; ++i) m.bytes[j][i] = 0xFF;
    }
    return m;
}();
static_assert(chunkMasks.bytes[0][0] == 0xFF && chunkMasks.bytes[0][1] == 0 &&
              chunkMasks.bytes[15][15] == 0xFF);

// Takes the rank at list position k (0..255) and moves it to the front, the
// entries before it moving up one. The list is shifted as 16-byte chunks,
// each taking the last entry of the one below from a register, so a move
// costs k / 16 + 1 chunk rewrites and no memory indirection. Moves from
// beyond position 16 are four in ten on mixed data, thinning out up to 255:
// a two-level list of segments (one segment shift, then a byte passed on per
// segment through a table of segment starts) ran 5% more instructions for
// the whole decompression and branched once more per move. Every chunk is
// loaded and stored whole, also for a move within the first one: rewriting
// that chunk as two 8-byte words instead ran fewer instructions but measured
// slower, as a 16-byte load of two 8-byte stores is not forwarded.
inline uint8_t moveToFrontChunks(uint8_t* list, int32_t k) {
    const uint8_t e = list[k];
#if defined(__SSE2__)
    const int32_t last = k >> 4;
    __m128i carry = _mm_cvtsi32_si128(e);
    auto* chunk = reinterpret_cast<__m128i*>(list);
    for (int32_t c = 0; c < last; ++c) {
        const __m128i v = _mm_loadu_si128(chunk + c);
        _mm_storeu_si128(chunk + c, _mm_or_si128(_mm_slli_si128(v, 1), carry));
        carry = _mm_srli_si128(v, 15);
    }
    const __m128i v = _mm_loadu_si128(chunk + last);
    const __m128i shifted = _mm_or_si128(_mm_slli_si128(v, 1), carry);
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunkMasks.bytes[k & 15]));
    _mm_storeu_si128(chunk + last, _mm_xor_si128(v, _mm_and_si128(_mm_xor_si128(shifted, v), mask)));
#else
    std::memmove(list + 1, list, static_cast<size_t>(k));
    list[0] = e;
#endif
    return e;
}

#if defined(__x86_64__) && defined(__GNUC__)
inline constexpr bool kWideListBuilt = true;
#else
inline constexpr bool kWideListBuilt = false;
#endif

// 256 bytes of 0xFF, then 256 of 0: from byte 255 - k on, position p of the
// list reads 0xFF exactly where p <= k, the positions a move from k rewrites.
struct MoveRamp {
    uint8_t bytes[512];
};
inline constexpr MoveRamp moveRamp = [] {
    MoveRamp r{};
    for (int i = 0; i < 256; ++i) r.bytes[i] = 0xFF;
    return r;
}();
static_assert(moveRamp.bytes[255] == 0xFF && moveRamp.bytes[256] == 0);

#if defined(__x86_64__) && defined(__GNUC__)
// A build for SSE only runs legacy-encoded vector code after the move, which
// on some processors pays a transition while upper halves are dirty: they
// are cleared. A build that targets AVX itself may keep values in the upper
// halves of registers the move does not name, which vzeroupper would wipe,
// and its VEX-encoded code pays no such transition, so it is left out there.
#if defined(__AVX__)
#define QVEK2_WIDE_LIST_LEAVE ""
#else
#define QVEK2_WIDE_LIST_LEAVE "vzeroupper"
#endif
#endif

// The same move with 64-byte registers (AVX-512 F and BW), for a list on a
// 64-byte boundary: a move from the first 64 positions rewrites the first
// register, any other move all four, without a loop. The chunk loop's exit
// depends on the position, which on mixed data the branch predictor cannot
// know: callgrind put half of the whole decompression's mispredicted
// branches there. Each register takes its entries shifted up one byte
// (valignq brings the register below, or the moved rank for the first,
// under its lowest lane; vpalignr takes the byte below each entry from
// there) and keeps, under the ramp's mask, the shifted bytes up to k.
// Written as assembly, so that the rest of the library keeps the build's
// target and only a processor that has these instructions runs them.
inline uint8_t moveToFrontWide(uint8_t* list, int32_t k) {
#if defined(__x86_64__) && defined(__GNUC__)
    using Line = uint8_t[256];
    const uint8_t e = list[k];
    const uint8_t* masks = moveRamp.bytes + 255 - k;
    const auto rank = static_cast<uint32_t>(e);
    // The memory operands only tell the compiler what is read and written;
    // the instructions address through the two pointers.
    if (k < 64) {
        asm volatile(
            "vpbroadcastb %k[rank], %%zmm4\n\t"
            "vmovdqa64 (%[p]), %%zmm0\n\t"
            "valignq $6, %%zmm4, %%zmm0, %%zmm5\n\t"
            "vpalignr $15, %%zmm5, %%zmm0, %%zmm5\n\t"
            "vmovdqu64 (%[m]), %%zmm6\n\t"
            "vpternlogd $0xCA, %%zmm0, %%zmm5, %%zmm6\n\t"
            "vmovdqa64 %%zmm6, (%[p])\n\t" QVEK2_WIDE_LIST_LEAVE
            : "+m"(*reinterpret_cast<uint8_t(*)[64]>(list))
            : [p] "r"(list), [m] "r"(masks), [rank] "r"(rank),
              "m"(*reinterpret_cast<const uint8_t(*)[64]>(masks))
            : "xmm0", "xmm4", "xmm5", "xmm6");
        return e;
    }
    asm volatile(
        "vpbroadcastb %k[rank], %%zmm4\n\t"
        "vmovdqa64 (%[p]), %%zmm0\n\t"
        "vmovdqa64 64(%[p]), %%zmm1\n\t"
        "vmovdqa64 128(%[p]), %%zmm2\n\t"
        "vmovdqa64 192(%[p]), %%zmm3\n\t"
        "valignq $6, %%zmm4, %%zmm0, %%zmm5\n\t"
        "vpalignr $15, %%zmm5, %%zmm0, %%zmm5\n\t"
        "vmovdqu64 (%[m]), %%zmm6\n\t"
        "vpternlogd $0xCA, %%zmm0, %%zmm5, %%zmm6\n\t"
        "vmovdqa64 %%zmm6, (%[p])\n\t"
        "valignq $6, %%zmm0, %%zmm1, %%zmm5\n\t"
        "vpalignr $15, %%zmm5, %%zmm1, %%zmm5\n\t"
        "vmovdqu64 64(%[m]), %%zmm6\n\t"
        "vpternlogd $0xCA, %%zmm1, %%zmm5, %%zmm6\n\t"
        "vmovdqa64 %%zmm6, 64(%[p])\n\t"
        "valignq $6, %%zmm1, %%zmm2, %%zmm5\n\t"
        "vpalignr $15, %%zmm5, %%zmm2, %%zmm5\n\t"
        "vmovdqu64 128(%[m]), %%zmm6\n\t"
        "vpternlogd $0xCA, %%zmm2, %%zmm5, %%zmm6\n\t"
        "vmovdqa64 %%zmm6, 128(%[p])\n\t"
        "valignq $6, %%zmm2, %%zmm3, %%zmm5\n\t"
        "vpalignr $15, %%zmm5, %%zmm3, %%zmm5\n\t"
        "vmovdqu64 192(%[m]), %%zmm6\n\t"
        "vpternlogd $0xCA, %%zmm3, %%zmm5, %%zmm6\n\t"
        "vmovdqa64 %%zmm6, 192(%[p])\n\t" QVEK2_WIDE_LIST_LEAVE
        : "+m"(*reinterpret_cast<Line*>(list))
        : [p] "r"(list), [m] "r"(masks), [rank] "r"(rank),
          "m"(*reinterpret_cast<const Line*>(masks))
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6");
    return e;
#else
    return moveToFrontChunks(list, k);
#endif
}
#undef QVEK2_WIDE_LIST_LEAVE

// Whether moveToFrontWide may run here: the processor has the instructions
// and the system saves the 64-byte registers.
[[nodiscard]] bool wideListUsable();

}  // namespace qvek2

#endif
