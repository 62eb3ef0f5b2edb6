// Move-to-front coding of the sorted block, with runs of the front symbol
// written as bijective base-2 numbers (digits RUN1 = 1 and RUN2 = 2, least
// significant first).
//
// The symbols are written over sortIndex as it is read: after reading entry
// i (bytes 4i..4i+3) at most i + 1 symbols (bytes 0..2i+1) exist, so the
// writer never overtakes the reader. That relies on the library being built
// without strict aliasing, since both views share workArray1.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compress/block_encoder.h"

namespace qvek2 {

namespace {

constexpr uint16_t kRun1 = 0;
constexpr uint16_t kRun2 = 1;
// The block entries are read in sorted order, which is random order in the
// block, and a level-9 block outgrows the second-level cache: each read
// fetched this far ahead is in cache by the time the loop gets there.
constexpr int32_t kPrefetchDistance = 24;
// Columns from this length on are coded as two halves at once.
constexpr int32_t kTwoHalvesFrom = 4096;

// Moves symbol (not the front one) to the front of list and returns the
// position it came from. list[0] is stale: front stands for it.
//
// The first sixteen positions, nearly all moves in text, are searched and
// shifted as two 64-bit words: the first byte equal to the symbol is the
// lowest byte that the usual zero-byte test flags in word ^ symbol x 0x01..,
// so the search has no branch per position, whose exit a predictor cannot
// guess. Far ones, common in data that barely compresses, are found with
// memchr and moved with memmove (bench/coding_bench: a JPEG block 5.9 ->
// 3.5 ms, spreadsheet 10.5 -> 4.4 ms; memchr alone made 4-symbol DNA 40%
// slower).
inline int32_t moveToFront(uint8_t* list, uint8_t front, uint8_t symbol) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101u;
        constexpr uint64_t kHighs = 0x8080808080808080u;
        uint64_t low = 0;
        uint64_t high = 0;
        std::memcpy(&low, list, 8);
        std::memcpy(&high, list + 8, 8);
        low = (low & ~uint64_t{0xFF}) | front;
        const uint64_t pattern = kOnes * symbol;
        const uint64_t lowDiff = low ^ pattern;
        const uint64_t lowHits = (lowDiff - kOnes) & ~lowDiff & kHighs;
        if (lowHits != 0) {
            const int k = std::countr_zero(lowHits) >> 3;  // 1..7
            const uint64_t moved = ~uint64_t{0} >> (56 - 8 * k);
            low = (((low << 8) | symbol) & moved) | (low & ~moved);
            std::memcpy(list, &low, 8);
            return k;
        }
        const uint64_t highDiff = high ^ pattern;
        const uint64_t highHits = (highDiff - kOnes) & ~highDiff & kHighs;
        if (highHits != 0) {
            const int k = std::countr_zero(highHits) >> 3;  // 0..7
            const uint64_t moved = ~uint64_t{0} >> (56 - 8 * k);
            high = (((high << 8) | (low >> 56)) & moved) | (high & ~moved);
            low = (low << 8) | symbol;
            std::memcpy(list, &low, 8);
            std::memcpy(list + 8, &high, 8);
            return 8 + k;
        }
        list[0] = front;
    } else {
        list[0] = front;
        for (int32_t k = 1; k < 16; ++k) {
            if (list[k] == symbol) {
                std::memmove(list + 1, list, static_cast<size_t>(k));
                list[0] = symbol;
                return k;
            }
        }
    }
    // The list is a permutation of 0..255, so the symbol is there.
    const auto* at = static_cast<const uint8_t*>(std::memchr(list + 16, symbol, 240));
    const auto far = static_cast<int32_t>(at - list);
    std::memmove(list + 1, list, static_cast<size_t>(far));
    list[0] = symbol;
    return far;
}

// A run of z >= 1 front symbols.
inline void writeZeroRun(uint16_t* out, int32_t& written, int32_t* frequencies, int32_t z) {
    int32_t m = z - 1;
    for (;;) {
        const uint16_t digit = (m & 1) ? kRun2 : kRun1;
        out[written++] = digit;
        frequencies[digit]++;
        if (m < 2) break;
        m = (m - 2) / 2;
    }
}

#if defined(__SSE2__)
// Bit k set where column[k] differs from column[k - 1], for k in 0..63.
inline uint64_t changesAt(const uint8_t* column) {
    uint64_t same = 0;
    for (int quarter = 0; quarter < 4; ++quarter) {
        const __m128i here =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 16 * quarter));
        const __m128i before =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 16 * quarter - 1));
        same |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before)))}
                << (16 * quarter);
    }
    return ~same;
}

// Set bits of each byte value, for the RUN2 digits of a zero run.
constexpr std::array<uint8_t, 256> makeBitCounts() {
    std::array<uint8_t, 256> counts{};
    for (int v = 0; v < 256; ++v) {
        counts[v] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(v)));
    }
    return counts;
}
inline constexpr std::array<uint8_t, 256> kBitCounts = makeBitCounts();

// Bit j of each byte value as entry j of eight 16-bit entries: the digits of
// a zero run of z < 255 are those of z + 1 below its top bit. One load and
// one store where two multiplications spread them in some fifteen
// operations: the same time with one coder, 10% less move-to-front time with
// the two halves below, which give the processor more to do at once.
struct alignas(16) EightDigits {
    uint16_t digit[8];
};
constexpr std::array<EightDigits, 256> makeRunDigits() {
    std::array<EightDigits, 256> digits{};
    for (int v = 0; v < 256; ++v) {
        for (int j = 0; j < 8; ++j) digits[v].digit[j] = static_cast<uint16_t>((v >> j) & 1);
    }
    return digits;
}
inline constexpr std::array<EightDigits, 256> kRunDigits = makeRunDigits();
static_assert(kRunDigits[6].digit[0] == kRun1 && kRunDigits[6].digit[1] == kRun2);

// 0xFF in bytes 0..k of the sixteen loaded from kThroughByte + 15 - k.
alignas(32) constexpr uint8_t kThroughByte[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// The list's sixteen bytes from `at` with the one at place k (0..15) moved to
// their front and the byte `entering` written in its place, for the move of
// `entering` from further back.
inline __m128i moveWithin(__m128i sixteen, int32_t k, uint8_t entering) {
    const __m128i shifted =
        _mm_or_si128(_mm_slli_si128(sixteen, 1), _mm_cvtsi32_si128(static_cast<int>(entering)));
    const __m128i moved = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kThroughByte + 15 - k));
    return _mm_or_si128(_mm_and_si128(moved, shifted), _mm_andnot_si128(moved, sixteen));
}

inline uint8_t lastOf(__m128i sixteen) {
    return static_cast<uint8_t>(_mm_extract_epi16(sixteen, 7) >> 8);
}

// moveToFront with the list's first sixteen places held in a register
// (head, byte 0 the front symbol) and the rest in list[16..255], searched
// and shifted sixteen at a time: a move from within the head is a compare, a
// mask and a blend, with no branch on the place and no store that the next
// move must load back. In the word search a move from places 8 to 15 took a
// second branch that the predictor missed, and every move stored the list
// for the next to load; memchr and memmove for the far ones branched on
// their lengths.
inline int32_t moveToFrontInHead(__m128i& head, uint8_t* list, uint8_t symbol) {
    const __m128i wanted =
        _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(symbol * 0x01010101u)), 0);
    const auto hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, wanted)));
    if (hits != 0) [[likely]] {
        const int32_t k = std::countr_zero(hits);
        head = moveWithin(head, k, symbol);
        return k;
    }
    uint8_t carried = lastOf(head);
    head = _mm_or_si128(_mm_slli_si128(head, 1), _mm_cvtsi32_si128(static_cast<int>(symbol)));
    // The list is a permutation of 0..255, so the symbol is there.
    for (int32_t at = 16;; at += 16) {
        auto* place = reinterpret_cast<__m128i*>(list + at);
        const __m128i sixteen = _mm_loadu_si128(place);
        const auto found =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, wanted)));
        if (found != 0) {
            const int32_t k = std::countr_zero(found);
            _mm_storeu_si128(place, moveWithin(sixteen, k, carried));
            return at + k;
        }
        _mm_storeu_si128(place, _mm_or_si128(_mm_slli_si128(sixteen, 1),
                                             _mm_cvtsi32_si128(static_cast<int>(carried))));
        carried = lastOf(sixteen);
    }
}

// Move-to-front over a stretch of the column, run start by run start, with
// its own list, symbols and counts; locals of one function, so that the
// compiler keeps them in registers.
struct ColumnCoder {
    __m128i head;   // the list's first sixteen places (byte values), byte 0 the front
    uint8_t* list;  // the whole list; places 16..255 current while head holds 0..15
    uint16_t* out;
    int32_t at;    // symbols written to out
    int32_t from;  // where the zero run still pending began
    int32_t digits = 0;
    int32_t twos = 0;
    int32_t* frequencies;

    ColumnCoder(uint8_t* wholeList, uint16_t* symbols, int32_t written, int32_t zerosFrom,
                int32_t* counts)
        : head(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wholeList))), list(wholeList),
          out(symbols), at(written), from(zerosFrom), frequencies(counts) {}

    // The byte at p, which starts a run.
    void code(const uint8_t* column, int32_t p) {
        const uint8_t symbol = column[p];
        const int32_t position = moveToFrontInHead(head, list, symbol);
        const int32_t z = p - from;
        from = p + 1;
        const auto x = static_cast<uint32_t>(z + 1);
        if (x < 256) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(&kRunDigits[x])));
            const int32_t d = std::bit_width(x) - 1;
            at += d;
            digits += d;
            twos += kBitCounts[x] - 1;
        } else {
            writeZeroRun(out, at, frequencies, z);
        }
        const auto code = static_cast<uint16_t>(position + 1);
        out[at++] = code;
        frequencies[code]++;
    }

    // Leaves the whole list in list[] and the digits in the counts.
    void finish() {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(list), head);
        frequencies[kRun1] += digits - twos;
        frequencies[kRun2] += twos;
        digits = twos = 0;
    }
};

// The run starts among the 64 bytes from `start` that lie before `end`.
inline uint64_t changesBefore(const uint8_t* column, int32_t start, int32_t end) {
    const uint64_t changes = changesAt(column + start);
    return end - start >= 64 ? changes : changes & ((uint64_t{1} << (end - start)) - 1);
}

// The list, as byte values, that coding column[0..mid) from the initial one
// (valueOf) leaves: the values met, the most recent first, then the others
// in their initial order.
void listAt(const uint8_t* column, int32_t mid, const uint8_t* valueOf, uint8_t* list) {
    int32_t last[256];
    std::fill(std::begin(last), std::end(last), -1);
    last[column[0]] = 0;
    for (int32_t start = 1; start < mid; start += 64) {
        for (uint64_t changes = changesBefore(column, start, mid); changes != 0;
             changes &= changes - 1) {
            const int32_t p = start + std::countr_zero(changes);
            last[column[p]] = p;
        }
    }
    uint64_t met[256];
    int32_t count = 0;
    for (int v = 0; v < 256; ++v) {
        if (last[v] >= 0) met[count++] = uint64_t{static_cast<uint32_t>(last[v])} << 8 | v;
    }
    std::sort(met, met + count, [](uint64_t a, uint64_t b) { return a > b; });
    for (int32_t k = 0; k < count; ++k) list[k] = static_cast<uint8_t>(met[k]);
    for (int v = 0; v < 256; ++v) {
        if (last[valueOf[v]] < 0) list[count++] = valueOf[v];
    }
}

// The last column from byte 1 up to a multiple of 64 bytes, run by run: a
// byte equal to the one before it is the front symbol, so the zero runs are
// the runs of equal bytes, and the bytes that start a run, found 64 at a
// time by comparing the column with itself one byte on, are the only ones
// moved. Byte by byte, whether a byte was the front one was a branch that
// callgrind's predictor missed at four bytes in ten of text (a 2.7 MB cut:
// 1.12M mispredictions, 0.41M run by run, for 33% more instructions; 5.6 ->
// 3.9 ns/byte on a 9 MB cut at level 9). A zero run of z < 255
// is written without a branch: its digits are the bits of z + 1 below the
// top one, least significant first (RUN1 = 0, RUN2 = 1), eight of them
// stored at once as eight 16-bit entries (kRunDigits), the code of the byte
// after it then written over the entry of the top bit; the entries beyond
// are overwritten later or lie past the symbols' end.
//
// Each move waits on the one before it, through the list; the moves
// themselves leave most of the processor idle. So a long column is coded as
// two halves at once, a move of each in turn: the second half starts at a
// run start near the middle, from the list the first half leaves there
// (found in a pass that only notes where each symbol last started a run),
// and writes its symbols behind the first half's room, where they are moved
// down to follow the first half's when both are done. The zero runs cannot
// span the cut, since a run starts there.
//
// Returns where it stopped; zerosFrom is where the zero run still pending
// there began. With `twoHalves`, out has room for 2n + 64 bytes.
int32_t codeColumnByRuns(const uint8_t* column, int32_t n, const uint8_t* valueOf,
                         uint8_t* list, uint8_t& front, uint16_t* out, int32_t& written,
                         int32_t* frequencies, int32_t& zerosFrom, bool twoHalves) {
    list[0] = front;
    ColumnCoder first(list, out, written, zerosFrom, frequencies);
    int32_t start = 1;
    // Where the second half begins: the first run start from the middle on.
    int32_t mid = n;
    if (twoHalves) {
        for (int32_t at = n / 2; at + 64 <= n; at += 64) {
            const uint64_t changes = changesAt(column + at);
            if (changes != 0) {
                mid = at + std::countr_zero(changes);
                break;
            }
        }
    }
    if (mid + 128 > n || mid < 65) {
        for (; start + 64 <= n; start += 64) {
            for (uint64_t changes = changesAt(column + start); changes != 0;
                 changes &= changes - 1) {
                first.code(column, start + std::countr_zero(changes));
            }
        }
        first.finish();
        front = list[0];
        written = first.at;
        zerosFrom = first.from;
        return start;
    }

    uint8_t secondList[256];
    listAt(column, mid, valueOf, secondList);
    int32_t secondFrequencies[kMaxAlphabetSize] = {};
    // The first half writes at most mid symbols and stores up to eight
    // entries beyond them.
    const int32_t secondOut = mid + 16;
    ColumnCoder second(secondList, out + secondOut, 0, mid, secondFrequencies);

    int32_t other = mid;
    uint64_t firstChanges = changesBefore(column, start, mid);
    uint64_t otherChanges = changesAt(column + other);
    for (;;) {
        if (firstChanges == 0) {
            start += 64;
            if (start >= mid) break;
            firstChanges = changesBefore(column, start, mid);
            continue;
        }
        if (otherChanges == 0) {
            if (other + 128 > n) break;
            other += 64;
            otherChanges = changesAt(column + other);
            continue;
        }
        first.code(column, start + std::countr_zero(firstChanges));
        firstChanges &= firstChanges - 1;
        second.code(column, other + std::countr_zero(otherChanges));
        otherChanges &= otherChanges - 1;
    }
    while (start < mid) {
        for (; firstChanges != 0; firstChanges &= firstChanges - 1) {
            first.code(column, start + std::countr_zero(firstChanges));
        }
        start += 64;
        if (start < mid) firstChanges = changesBefore(column, start, mid);
    }
    for (;;) {
        for (; otherChanges != 0; otherChanges &= otherChanges - 1) {
            second.code(column, other + std::countr_zero(otherChanges));
        }
        if (other + 128 > n) break;
        other += 64;
        otherChanges = changesAt(column + other);
    }
    // The first half's last zero run ends at the cut.
    if (mid > first.from) writeZeroRun(first.out, first.at, frequencies, mid - first.from);
    first.finish();
    second.finish();
    std::memmove(out + first.at, out + secondOut, 2 * static_cast<size_t>(second.at));
    for (int32_t v = 0; v < kMaxAlphabetSize; ++v) frequencies[v] += secondFrequencies[v];
    std::memcpy(list, secondList, sizeof secondList);
    front = list[0];
    written = first.at + second.at;
    zerosFrom = second.from;
    return other + 64;
}
#endif

}  // namespace

void buildSymbolIndex(BlockEncoder& s) {
    s.symbolsInUse = 0;
    for (int b = 0; b < 256; ++b) {
        if (s.inUse[b]) {
            s.symbolIndex[b] = static_cast<uint8_t>(s.symbolsInUse);
            s.symbolsInUse++;
        }
    }
}

namespace {

// The byte before each rotation in sorted order: from the sort's last column
// where it left one (sequential reads), else from the block.
template <bool kFromColumn>
void codeSymbols(BlockEncoder& s) {
    const int32_t endOfBlock = s.symbolsInUse + 1;
    const int32_t n = s.blockLength;

    // Locals, so that stores into the symbol string (which may alias
    // anything under the library's aliasing rules) do not force reloads.
    uint8_t symbolIndex[256];
    std::memcpy(symbolIndex, s.symbolIndex, sizeof symbolIndex);
    int32_t frequencies[kMaxAlphabetSize] = {};

    // The whole list is a permutation of 0..255 (not only of the symbols in
    // use), so the search below ends inside the list whatever it looks for.
    uint8_t list[256];
    for (int i = 0; i < 256; ++i) list[i] = static_cast<uint8_t>(i);
    uint8_t front = list[0];  // list[0] itself is stale; front is the truth

    const uint32_t* sortIndex = s.sortIndex;
    const uint16_t* block = s.block;
    const uint8_t* column = s.lastColumn;
    uint16_t* out = s.mtfSymbols;
    int32_t written = 0;
    int32_t pendingZeros = 0;

    int32_t i = 0;
#if defined(__SSE2__)
    if constexpr (kFromColumn && std::endian::native == std::endian::little) {
        // The run-by-run pass stores up to sixteen bytes beyond the symbols
        // written, so it runs only where the column lies clear of them.
        const auto columnAt = reinterpret_cast<uintptr_t>(column);
        const auto outAt = reinterpret_cast<uintptr_t>(out);
        const uintptr_t outEnd = outAt + 2 * (static_cast<uintptr_t>(n) + 1) + 16;
        const uintptr_t twoHalvesEnd = outAt + 2 * static_cast<uintptr_t>(n) + 64;
        const bool below = columnAt + static_cast<uintptr_t>(n) <= outAt;
        if (n > 64 && (columnAt >= outEnd || below)) {
            const uint8_t symbol = symbolIndex[column[0]];
            int32_t zerosFrom = 0;
            if (symbol != front) {
                const int32_t position = moveToFront(list, front, symbol);
                front = symbol;
                const auto code = static_cast<uint16_t>(position + 1);
                out[written++] = code;
                frequencies[code]++;
                zerosFrom = 1;
            }
            // The halves pay for their set-up only in long columns.
            const bool twoHalves =
                n >= kTwoHalvesFrom && (columnAt >= twoHalvesEnd || below);
            // The pass moves byte values, not their indices, so that a
            // move does not look its symbol up: a bijection of 0..255 that
            // agrees with symbolIndex on the values in use turns the list
            // into values and back.
            uint8_t indexOf[256];
            uint8_t valueOf[256];
            int32_t unused = s.symbolsInUse;
            for (int b = 0; b < 256; ++b) {
                indexOf[b] = s.inUse[b] ? symbolIndex[b] : static_cast<uint8_t>(unused++);
                valueOf[indexOf[b]] = static_cast<uint8_t>(b);
            }
            front = valueOf[front];
            for (uint8_t& entry : list) entry = valueOf[entry];
            i = codeColumnByRuns(column, n, valueOf, list, front, out, written, frequencies,
                                 zerosFrom, twoHalves);
            front = indexOf[front];
            for (uint8_t& entry : list) entry = indexOf[entry];
            pendingZeros = i - zerosFrom;
        }
    }
#endif
    for (; i < n; ++i) {
        if (!kFromColumn && i + kPrefetchDistance < n) {
            // Rotation 0's predecessor wraps round; its entry -1 is fetched
            // instead, as an address only.
            __builtin_prefetch(reinterpret_cast<const char*>(block) +
                               2 * (static_cast<intptr_t>(sortIndex[i + kPrefetchDistance]) - 1));
        }
        uint8_t symbol;
        if constexpr (kFromColumn) {
            symbol = symbolIndex[column[i]];
        } else {
            int32_t j = static_cast<int32_t>(sortIndex[i]) - 1;
            if (j < 0) j += n;
            symbol = symbolIndex[block[j] >> 8];
        }
        if (symbol == front) {
            pendingZeros++;
            continue;
        }
        const int32_t position = moveToFront(list, front, symbol);
        front = symbol;
        assert(position < s.symbolsInUse);

        if (pendingZeros > 0) {
            writeZeroRun(out, written, frequencies, pendingZeros);
            pendingZeros = 0;
        }
        const auto code = static_cast<uint16_t>(position + 1);
        out[written++] = code;
        frequencies[code]++;
    }
    if (pendingZeros > 0) writeZeroRun(out, written, frequencies, pendingZeros);

    out[written++] = static_cast<uint16_t>(endOfBlock);
    frequencies[endOfBlock]++;
    s.mtfCount = written;
    // Entries above endOfBlock are left as they were, like those of
    // symbolIndex for values not in use.
    std::memcpy(s.mtfFrequencies, frequencies, sizeof(int32_t) * static_cast<size_t>(endOfBlock + 1));
}

}  // namespace

void moveToFrontCode(BlockEncoder& s) {
    buildSymbolIndex(s);
    if (s.lastColumn != nullptr) {
        codeSymbols<true>(s);
    } else {
        codeSymbols<false>(s);
    }
}

}  // namespace qvek2
