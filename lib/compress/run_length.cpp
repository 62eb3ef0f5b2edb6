#include "compress/run_length.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/crc32.h"

namespace qvek2 {
namespace {

#if defined(__SSE2__)
// Sixteen entries, the values of the sixteen bytes of `values` in order.
template <typename Entry>
inline void storeEntries(__m128i values, Entry* out) {
    if constexpr (sizeof(Entry) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), values);
    } else {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(values, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(values, zero));
    }
}

// Four entries of the value `byte`.
template <typename Entry>
inline void storeFourOf(uint32_t byte, Entry* out) {
    if constexpr (sizeof(Entry) == 1) {
        const uint32_t four = byte * 0x01010101u;
        std::memcpy(out, &four, sizeof four);
    } else {
        const uint64_t four = byte * 0x0001000100010001u;
        std::memcpy(out, &four, sizeof four);
    }
}
#endif

#if defined(__SSE2__)
// Carries on where sixteen bytes have just been taken without meeting four
// equal ones: from here the three bytes before each sixteen are in memory,
// and nothing that one step computes is needed by the next but its start.
// The bytes from next - runLength on are the entries from block + length on,
// as long as no four equal bytes meet; returns where that stops (or the
// input, or the block's room for sixteen more, ends) with the run open there.
template <typename Entry>
const uint8_t* continueStretch(Entry* const block, const uint8_t* next, const uint8_t* const end,
                               int32_t capacity, int32_t& length, uint32_t& runByte,
                               int32_t& runLength) {
    const uint8_t* const from = next;
    Entry* const out = block + length + runLength;
    const ptrdiff_t room = std::min<ptrdiff_t>(end - from, capacity - length - runLength);
    while (next - from + 16 <= room) {
        const auto load = [](const uint8_t* at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        };
        const __m128i bytes = load(next);
        const __m128i back1 = load(next - 1);
        const __m128i back2 = load(next - 2);
        const __m128i back3 = load(next - 3);
        const __m128i fourth = _mm_and_si128(
            _mm_cmpeq_epi8(bytes, back1),
            _mm_and_si128(_mm_cmpeq_epi8(back1, back2), _mm_cmpeq_epi8(back2, back3)));
        const auto fourths = static_cast<uint32_t>(_mm_movemask_epi8(fourth));
        const int32_t taken = fourths == 0 ? 16 : std::countr_zero(fourths) - 3;
        if (taken > 0) {
            storeEntries(bytes, out + (next - from));
            next += taken;
        }
        if (taken < 16) break;
    }
    if (next == from) return next;
    const int32_t open =
        1 + (next[-1] == next[-2]) + (next[-1] == next[-2] && next[-2] == next[-3]);
    length += runLength + static_cast<int32_t>(next - from) - open;
    runByte = next[-1];
    runLength = open;
    return next;
}
#endif

// The stage over the bytes from next to end, while the block has room, with
// the run and the block length in registers (stores into the block could
// alias the caller's records, which would then be reloaded for every byte);
// returns where it stopped. The capacity test comes before each byte because
// one byte may add up to five entries. Into the 16-bit block the bytes in
// use are marked as they go; into entry bytes that is left to takeEntries.
template <typename Entry, bool kMarkInUse>
const uint8_t* addBytesToRuns(Entry* const block, bool* const inUse, const int32_t capacity,
                              PendingRun& run, int32_t& blockLength, const uint8_t* next,
                              const uint8_t* const end) {
    uint32_t runByte = run.byte;
    int32_t runLength = run.length;
    int32_t length = blockLength;
    while (next != end && length < capacity) {
#if defined(__SSE2__)
        // Sixteen bytes at a time where the data allows, which is nearly
        // everywhere. Until four equal bytes meet, every byte is an entry
        // of its own, the pending ones included, except those of the run
        // still open at the end; and a byte equal to a pending run of four
        // or more only lengthens it.
        if (runLength >= 1 && end - next >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
            if (runLength <= 3 && capacity - length >= 19) {
                // The three bytes before the sixteen: the pending ones, and
                // a byte unlike them in front (a run cut at 255 may follow
                // an equal byte, but that one is settled and counts no more).
                const uint32_t other = runByte ^ 1u;
                const uint32_t context = (runLength >= 3 ? runByte : other) |
                                         (runLength >= 2 ? runByte : other) << 8 | runByte << 16;
                const auto lanes = [](uint32_t value) {
                    return _mm_cvtsi32_si128(static_cast<int>(value));
                };
                const __m128i back1 = _mm_or_si128(_mm_slli_si128(bytes, 1), lanes(context >> 16));
                const __m128i back2 = _mm_or_si128(_mm_slli_si128(bytes, 2), lanes(context >> 8));
                const __m128i back3 = _mm_or_si128(_mm_slli_si128(bytes, 3), lanes(context));
                const __m128i same1 = _mm_cmpeq_epi8(bytes, back1);
                const __m128i fourth =
                    _mm_and_si128(same1, _mm_and_si128(_mm_cmpeq_epi8(back1, back2),
                                                       _mm_cmpeq_epi8(back2, back3)));
                const auto fourths = static_cast<uint32_t>(_mm_movemask_epi8(fourth));
                // Bytes taken: all sixteen, or those before the first run
                // of four (the single-byte step settles the run before it,
                // then the run-lengthening step takes it).
                const int32_t taken = fourths == 0 ? 16 : std::countr_zero(fourths) - 3;
                if (taken > 0) {
                    // Bit 3 + i: byte i equals the one before it; bits 2
                    // and 1 the same for the pending bytes, bit 0 clear.
                    const uint32_t repeats =
                        static_cast<uint32_t>(_mm_movemask_epi8(same1)) << 3 |
                        (runLength >= 2 ? 4u : 0u) | (runLength >= 3 ? 2u : 0u);
                    const int32_t last = taken + 2;  // the bit of the last byte taken
                    const uint32_t below = ~repeats & ((2u << last) - 1);
                    const int32_t open = last - (31 - std::countl_zero(below)) + 1;
                    const int32_t settled = runLength + taken - open;
                    storeFourOf<Entry>(runByte, block + length);
                    storeEntries(bytes, block + length + runLength);
                    const int32_t first = length;
                    length += settled;
                    runByte = next[taken - 1];
                    runLength = open;
                    next += taken;
                    if (taken == 16) {
                        next = continueStretch(block, next, end, capacity, length, runByte,
                                               runLength);
                    }
                    if constexpr (kMarkInUse) {
                        for (int32_t k = first; k < length; ++k) inUse[block[k]] = true;
                    }
                    continue;
                }
            }
            if (*next == runByte) {
                const __m128i copies = _mm_set1_epi8(static_cast<char>(runByte));
                const auto equal =
                    static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, copies)));
                const int32_t taken = std::min(std::countr_one(equal), 255 - runLength);
                if (taken > 0) {
                    runLength += taken;
                    next += taken;
                    continue;
                }
            }
        }
#endif
        const uint32_t x = *next++;
        if (x == runByte && runLength < 255) {
            ++runLength;
            continue;
        }
        if (runLength == 1) {
            block[length++] = static_cast<Entry>(runByte);
            if constexpr (kMarkInUse) inUse[runByte] = true;
        } else if (runLength > 1) {
            const auto byte = static_cast<Entry>(runByte);
            if constexpr (kMarkInUse) inUse[runByte] = true;
            if (runLength <= 3) {
                for (int32_t i = 0; i < runLength; ++i) block[length + i] = byte;
                length += runLength;
            } else {
                block[length] = block[length + 1] = block[length + 2] = block[length + 3] = byte;
                block[length + 4] = static_cast<Entry>(runLength - 4);
                if constexpr (kMarkInUse) inUse[runLength - 4] = true;
                length += 5;
            }
        }
        runByte = x;
        runLength = 1;
    }
    run.byte = runByte;
    run.length = runLength;
    blockLength = length;
    return next;
}

// The pending run as entries; the block CRC is not folded here.
template <typename Entry, bool kMarkInUse>
void writeRun(Entry* const block, bool* const inUse, int32_t& blockLength, const PendingRun& run) {
    const auto x = static_cast<uint8_t>(run.byte);
    if constexpr (kMarkInUse) inUse[x] = true;
    Entry* out = block + blockLength;
    if (run.length <= 3) {
        for (int32_t i = 0; i < run.length; ++i) out[i] = x;
        blockLength += run.length;
    } else {
        const auto count = static_cast<uint8_t>(run.length - 4);
        out[0] = out[1] = out[2] = out[3] = x;
        out[4] = count;
        if constexpr (kMarkInUse) inUse[count] = true;
        blockLength += 5;
    }
}

}  // namespace

// The block CRC covers the bytes in the block, which are the input bytes up
// to the run still pending (that one may yet go to the next block). So the
// piece taken here is folded in one pass afterwards: the run pending before
// it, then its own bytes, less the run pending after it.
size_t takeIntoBlock(BlockEncoder& e, PendingRun& run, int32_t capacity, const uint8_t* input,
                     size_t available) {
    const auto pendingBefore = static_cast<size_t>(run.empty() ? 0 : run.length);
    const auto runByteBefore = static_cast<uint8_t>(run.byte);
    const uint8_t* const next =
        addBytesToRuns<uint16_t, true>(e.block, e.inUse, capacity, run, e.blockLength, input,
                                       input + available);
    const auto taken = static_cast<size_t>(next - input);
    const auto pendingAfter = static_cast<size_t>(run.empty() ? 0 : run.length);
    const size_t settled = pendingBefore + taken - pendingAfter;
    e.blockCRC = crcUpdateRepeated(e.blockCRC, runByteBefore, std::min(settled, pendingBefore));
    if (settled > pendingBefore) {
        e.blockCRC = crcUpdateBytes(e.blockCRC, input, settled - pendingBefore);
    }
    return taken;
}

void closeRunIntoBlock(BlockEncoder& e, PendingRun& run) {
    if (!run.empty()) {
        e.blockCRC = crcUpdateRepeated(e.blockCRC, static_cast<uint8_t>(run.byte),
                                       static_cast<size_t>(run.length));
    }
    if (run.byte < kNoRun) writeRun<uint16_t, true>(e.block, e.inUse, e.blockLength, run);
    run = PendingRun{};
}

size_t takeIntoEntryBytes(EntryBytes& entries, PendingRun& run, int32_t capacity,
                          const uint8_t* input, size_t available) {
    const uint8_t* const next = addBytesToRuns<uint8_t, false>(
        entries.bytes, nullptr, capacity, run, entries.length, input, input + available);
    return static_cast<size_t>(next - input);
}

void closeRunIntoEntryBytes(EntryBytes& entries, PendingRun& run) {
    if (run.byte < kNoRun) writeRun<uint8_t, false>(entries.bytes, nullptr, entries.length, run);
    run = PendingRun{};
}

// The block's entries from the feeder's bytes, with the block's CRC and
// in-use flags. The entries spell the input exactly: every run of four
// equal values is followed by its count of further copies, everything else
// stands for itself, and a run pending at a block's end is not in the block
// at all but in the next one. So the CRC runs over the entry bytes
// themselves, stretch by stretch between the counts.
void takeEntries(BlockEncoder& e, const uint8_t* const entries) {
    const int32_t n = e.blockLength;
    uint16_t* const block = e.block;
    bool* const inUse = e.inUse;
    std::memset(inUse, 0, sizeof e.inUse);
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + i));
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; i < n; ++i) block[i] = entries[i];
    for (i = 0; i < n; ++i) inUse[entries[i]] = true;

    uint32_t crc = kCrcStart;
    int32_t stretch = 0;  // the first entry not yet in the CRC
    uint32_t previous = 256;
    int32_t same = 0;
    i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Only an entry behind four equal ones can be a count: sixteen
        // entries at a time where none is.
        if (i >= 4 && n - i >= 16) {
            const auto load = [&](int32_t at) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + at));
            };
            const __m128i back1 = load(i - 1);
            const __m128i back2 = load(i - 2);
            const __m128i back3 = load(i - 3);
            const __m128i behindFour = _mm_and_si128(
                _mm_cmpeq_epi8(back1, back2),
                _mm_and_si128(_mm_cmpeq_epi8(back2, back3), _mm_cmpeq_epi8(back3, load(i - 4))));
            if (_mm_movemask_epi8(behindFour) == 0) {
                i += 16;
                // The run open at the end lies within the sixteen, so it
                // holds no count and is as long as its equal entries.
                previous = entries[i - 1];
                same = 1;
                while (same < 4 && entries[i - 1 - same] == previous) ++same;
                continue;
            }
        }
#endif
        const uint32_t value = entries[i];
        if (same == 4) {
            crc = crcUpdateBytes(crc, entries + stretch, static_cast<size_t>(i - stretch));
            crc = crcUpdateRepeated(crc, static_cast<uint8_t>(previous), value);
            stretch = i + 1;
            previous = 256;
            same = 0;
        } else {
            same = value == previous ? same + 1 : 1;
            previous = value;
        }
        ++i;
    }
    e.blockCRC = crcUpdateBytes(crc, entries + stretch, static_cast<size_t>(n - stretch));
}

}  // namespace qvek2
