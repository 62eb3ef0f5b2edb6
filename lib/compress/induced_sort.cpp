// Linear-time rotation sort for blocks whose rotations are all distinct.
//
// The order of a block's rotations is unique unless two rotations are equal,
// and two are equal exactly when the block is a repetition of a shorter
// piece. For every other block any correct sort gives the same transform, so
// this one may replace the bucket and prefix-doubling sorts there. It turns
// the block to its least rotation, which then has no shorter period and is
// smaller than each of its proper suffixes; for such a string the order of
// the suffixes (a suffix that is a prefix of another sorting first) is the
// order of the rotations, and suffixes sort in linear time by induction:
//
//   1. Classify each suffix as S (smaller than the suffix after it) or L,
//      and call an S suffix preceded by an L suffix leftmost-S (LMS).
//   2. Drop the LMS suffixes at the ends of their first-byte buckets, induce
//      the L suffixes in one left-to-right pass and the S suffixes in one
//      right-to-left pass. That sorts the LMS substrings (from one LMS
//      position to the next, inclusive).
//   3. Name the LMS substrings by rank; if two share a name, sort the string
//      of names (at most half as long) the same way, recursively.
//   4. Drop the LMS suffixes, now in their true order, at the bucket ends
//      and induce once more: every suffix lands in place.
//
// No suffix type array is kept. An L suffix is placed only from a suffix
// after it, so its predecessor's type follows from one byte comparison at the
// moment it is placed, and it is recorded in the sign of the entry: a
// complemented entry is one whose predecessor the current pass must not
// induce. That keeps each pass to one sequential scan with scattered writes.
//
// Memory: the suffix array is sortIndex itself; the block's bytes are packed
// to one per byte at the start of workArray2 (from its second byte on) and
// the rest of workArray2 (at least three quarters of its words) holds the
// LMS list and the bucket tables of every level; a worker's block is sorted
// where its entry bytes lie instead, with the scratch below them (half the
// block's length in words at least). A level's string of names (16-bit
// where the names fit) and its own suffix array share the upper and lower
// halves of the level above's suffix array, and the words between them keep
// the level above's LMS positions. The compressor takes the last column,
// written over the suffix array's top quarter behind the final pass, and
// the row of the unrotated block; only on request (tests, benchmarks) is
// the order turned back into rotation starts and the block rebuilt, which
// costs two passes more.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compress/block_encoder.h"

namespace qvek2 {
namespace {

// Bucket tables of one level, taken from the shared scratch area. With room
// for two tables the counts are kept and each pass derives its bucket
// pointers from them; with room for one the counts are taken again from the
// string before each pass.
struct Buckets {
    int32_t* counts;  // nullptr: recount before each pass
    int32_t* bounds;
};

// The induction passes read the symbols before the suffixes they scan in
// array order, which is random order in the string: fetching them a few
// dozen entries ahead hides most of that latency once the string outgrows
// the second-level cache.
constexpr int32_t kPrefetchDistance = 32;

template <typename Char>
inline void prefetchPredecessor(const Char* text, const int32_t* sa, int32_t i, int32_t n) {
    if (static_cast<uint32_t>(i) < static_cast<uint32_t>(n)) {
        const int32_t p = sa[i];
        // Address arithmetic only: empty and complemented entries fetch a
        // harmless address and are never read through.
        __builtin_prefetch(reinterpret_cast<const char*>(text) +
                           (static_cast<intptr_t>(p) - 1) * static_cast<intptr_t>(sizeof(Char)));
    }
}

// Calls visit(p) for every LMS position p, right to left. The types come
// from one comparison each, combined without branches: on varied data the
// next type is a coin toss for a predictor.
template <typename Char, typename Visit>
inline void forEachLmsPosition(const Char* text, int32_t n, Visit visit) {
    uint32_t nextIsS = 0;  // the last suffix is L: the empty one is smaller
    Char next = text[n - 1];
    for (int32_t i = n - 2; i >= 0; --i) {
        const Char here = text[i];
        const uint32_t isS =
            static_cast<uint32_t>(here < next) | (static_cast<uint32_t>(here == next) & nextIsS);
        if (nextIsS > isS) visit(i + 1);
        nextIsS = isS;
        next = here;
    }
}

#if defined(__SSE2__)
// Bit k of a byte moved to bit 7 - k.
constexpr std::array<uint8_t, 256> kReversedBits = [] {
    std::array<uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        int reversed = 0;
        for (int k = 0; k < 8; ++k) reversed |= ((v >> k) & 1) << (7 - k);
        table[v] = static_cast<uint8_t>(reversed);
    }
    return table;
}();
static_assert(kReversedBits[0x01] == 0x80 && kReversedBits[0x06] == 0x60);

inline uint32_t reversed16(uint32_t mask) {
    return static_cast<uint32_t>(kReversedBits[mask & 0xff] << 8) | kReversedBits[mask >> 8];
}

// Masks of the sixteen symbols from text[base] on (bit k: text[base + k])
// that are smaller than and equal to the symbol after each.
template <typename Char>
inline void compareWithNext(const Char* text, int32_t base, uint32_t* smaller, uint32_t* same) {
    auto load = [text](int32_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    };
    __m128i less, equal;
    if constexpr (sizeof(Char) == 1) {
        const __m128i here = load(base), next = load(base + 1);
        equal = _mm_cmpeq_epi8(here, next);
        less = _mm_andnot_si128(equal, _mm_cmpeq_epi8(_mm_min_epu8(here, next), here));
    } else {
        // Unsigned 16-bit order is the signed order with the top bits
        // flipped; the two halves' lane masks are narrowed to bytes.
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i here0 = _mm_xor_si128(load(base), flip);
        const __m128i here1 = _mm_xor_si128(load(base + 8), flip);
        const __m128i next0 = _mm_xor_si128(load(base + 1), flip);
        const __m128i next1 = _mm_xor_si128(load(base + 9), flip);
        less = _mm_packs_epi16(_mm_cmplt_epi16(here0, next0), _mm_cmplt_epi16(here1, next1));
        equal = _mm_packs_epi16(_mm_cmpeq_epi16(here0, next0), _mm_cmpeq_epi16(here1, next1));
    }
    *smaller = static_cast<uint32_t>(_mm_movemask_epi8(less));
    *same = static_cast<uint32_t>(_mm_movemask_epi8(equal));
}
#endif

// The LMS positions, right to left, into list (room for m + 1 entries; at
// most (n + 1) / 2 are needed). Written without a branch: each position is
// stored, and the count moves on only past an LMS one.
//
// Bytes and 16-bit names go sixteen a step first (SSE2, so every x86-64):
// the types follow from the comparisons with the next symbol as carries do
// from an addition. With the bits in right-to-left order, a smaller symbol
// generates an S, an equal one propagates the type from its right and a
// greater one stops it, so adding the "smaller" mask to the "smaller or
// equal" one (the type from the right as the carry in) leaves each
// position's type in the carry into the bit after it. The comparisons one
// at a time chained through the previous type, three dependent instructions
// a symbol.
template <typename Char>
int32_t listLmsPositions(const Char* text, int32_t n, int32_t* list) {
    uint32_t nextIsS = 0;  // the last suffix is L: the empty one is smaller
    int32_t top = n - 1;   // positions from top on are classified, top's type in nextIsS
    int32_t m = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(Char) <= 2) {
        // One step classifies top - 16 .. top - 1 and decides whether top
        // is an LMS position.
        for (; top >= 16; top -= 16) {
            uint32_t smaller, same;
            compareWithNext(text, top - 16, &smaller, &same);
            // Bit j is position top - 1 - j.
            smaller = reversed16(smaller);
            same = reversed16(same);
            const uint32_t sum = (smaller | same) + smaller + nextIsS;
            const uint32_t isS = ((sum ^ same) >> 1) & 0xffff;
            // Bit j is position top - j, for j = 0 .. 16.
            const uint32_t types = (isS << 1) | nextIsS;
            uint32_t lms = types & ~(types >> 1) & 0xffff;
            while (lms != 0) {
                list[m++] = top - std::countr_zero(lms);
                lms &= lms - 1;
            }
            nextIsS = isS >> 15;
        }
    }
#endif
    Char next = text[top];
    for (int32_t i = top - 1; i >= 0; --i) {
        const Char here = text[i];
        const uint32_t isS =
            static_cast<uint32_t>(here < next) | (static_cast<uint32_t>(here == next) & nextIsS);
        list[m] = i + 1;
        m += static_cast<int32_t>(nextIsS > isS);
        nextIsS = isS;
        next = here;
    }
    return m;
}

// Whether text[p, p + length) and text[q, q + length) agree. Bytes compare
// eight a step, the last step masked: the packed block lies at the start of
// a work array at least four times its length, so the up to seven bytes read
// past its end are inside the array and never compared. On text the LMS
// substrings average four or five bytes, so this is mostly one step, where
// the byte loop's exit was a branch no predictor guesses.
template <typename Char>
inline bool sameSymbols(const Char* text, int32_t p, int32_t q, int32_t length) {
    if constexpr (sizeof(Char) == 1) {
        int32_t d = 0;
        for (;; d += 8) {
            uint64_t a, b;
            std::memcpy(&a, text + p + d, sizeof a);
            std::memcpy(&b, text + q + d, sizeof b);
            const int32_t left = length - d;
            if (left <= 8) {
                // left >= 1: the lengths count both LMS positions.
                const uint64_t differ = a ^ b;
                const int shift = 8 * (8 - left);
                return (std::endian::native == std::endian::little ? differ << shift
                                                                   : differ >> shift) == 0;
            }
            if (a != b) return false;
        }
    } else {
        for (int32_t d = 0; d < length; ++d) {
            if (text[p + d] != text[q + d]) return false;
        }
        return true;
    }
}

template <typename Char>
void countSymbols(const Char* text, int32_t n, int32_t* counts, int32_t alphabet) {
    if constexpr (sizeof(Char) == 1) {
        // Bytes come in runs, and one table would make each count wait for
        // the store of the one before; four tables keep four chains apart.
        int32_t partial[4][256] = {};
        int32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++partial[0][text[i]];
            ++partial[1][text[i + 1]];
            ++partial[2][text[i + 2]];
            ++partial[3][text[i + 3]];
        }
        for (; i < n; ++i) ++partial[0][text[i]];
        for (int32_t c = 0; c < alphabet; ++c) {
            counts[c] = partial[0][c] + partial[1][c] + partial[2][c] + partial[3][c];
        }
    } else {
        std::fill(counts, counts + alphabet, 0);
        for (int32_t i = 0; i < n; ++i) ++counts[text[i]];
    }
}

// Fills b.bounds with bucket starts (ends == false) or ends (ends == true).
template <typename Char>
void loadBounds(const Char* text, int32_t n, const Buckets& b, int32_t alphabet, bool ends) {
    const int32_t* counts = b.counts;
    if (counts == nullptr) {
        countSymbols(text, n, b.bounds, alphabet);
        counts = b.bounds;
    }
    int32_t sum = 0;
    for (int32_t c = 0; c < alphabet; ++c) {
        const int32_t count = counts[c];
        sum += count;
        b.bounds[c] = ends ? sum : sum - count;
    }
}

// The symbol before suffix j, or for suffix 0 its own first symbol, which
// marks nothing. A string of bytes has a copy of its first byte before it,
// read without a test.
template <typename Char>
inline Char predecessorSymbol(const Char* text, int32_t j) {
    if constexpr (sizeof(Char) == 1) {
        return text[j - 1];
    } else {
        return text[j > 0 ? j - 1 : 0];
    }
}

// Left-to-right pass: every L suffix is placed from the suffix after it,
// which sits earlier in the array. Positive entries induce their
// predecessor; complemented ones (predecessor S) do not. With keepAll false
// (the LMS-substring sort) inducing entries are cleared, as the pass after
// needs only L suffixes preceded by S ones; otherwise every entry flips its
// sign, so that those and only those are positive afterwards.
//
// Given lmsStarts (where each bucket's LMS suffixes begin; the counts are
// then b.counts), the pass reads only the entries it can find filled: each
// bucket's L part, which grows while it is read (an L suffix is placed only
// from a smaller suffix, never one behind the scan), and then its LMS
// suffixes. The S slots between are never read here and the S pass fills
// each before it reads it, so they need not be cleared. Otherwise every
// entry is read and the empty ones must hold 0.
template <typename Char, bool keepAll>
void induceL(const Char* text, int32_t* sa, int32_t n, const Buckets& b, int32_t alphabet,
             const int32_t* lmsStarts = nullptr) {
    loadBounds(text, n, b, alphabet, false);
    int32_t* const bounds = b.bounds;
    // The suffix of the last symbol comes right after the empty suffix.
    {
        const int32_t j = n - 1;
        const Char c = text[j];
        sa[bounds[c]++] = (j > 0 && text[j - 1] < c) ? ~j : j;
    }
    auto visit = [&](int32_t i) {
        prefetchPredecessor(text, sa, i + kPrefetchDistance, n);
        int32_t j = sa[i];
        if constexpr (keepAll) {
            sa[i] = ~j;
        } else if (j <= 0) {
            sa[i] = j < 0 ? ~j : 0;
            return;
        } else {
            sa[i] = 0;
        }
        if (j > 0) {
            --j;
            const Char c = text[j];
            // Suffix 0 compares its own first symbol: never marked.
            const Char before = predecessorSymbol(text, j);
            sa[bounds[c]++] = j ^ -static_cast<int32_t>(before < c);
        }
    };
    if (lmsStarts == nullptr) {
        for (int32_t i = 0; i < n; ++i) visit(i);
        return;
    }
    int32_t start = 0;
    for (int32_t c = 0; c < alphabet; ++c) {
        const int32_t end = start + b.counts[c];
        // bounds[c] is read afresh: the entries of the bucket may place
        // more of its own L suffixes behind the one being read.
        for (int32_t i = start; i < bounds[c]; ++i) visit(i);
        for (int32_t i = lmsStarts[c]; i < end; ++i) visit(i);
        start = end;
    }
}

// Right-to-left pass: every S suffix is placed from the suffix after it,
// which sits later in the array. An S suffix preceded by an L one is an LMS
// suffix and is placed complemented, so it induces nothing. With keepAll
// false inducing entries are cleared and the LMS suffixes (complemented),
// which this pass meets in their final order, are gathered at the top of the
// array as they are met: the first one met goes to sa[n - 1], and the slot
// taken is always one this pass has left behind (at most one is taken per
// entry read). Otherwise complemented entries are restored and every entry
// ends as its suffix.
template <typename Char, bool keepAll>
void induceS(const Char* text, int32_t* sa, int32_t n, const Buckets& b, int32_t alphabet) {
    loadBounds(text, n, b, alphabet, true);
    int32_t* const bounds = b.bounds;
    int32_t gathered = n;  // the LMS suffixes met so far are in sa[gathered, n)
    for (int32_t i = n - 1; i >= 0; --i) {
        prefetchPredecessor(text, sa, i - kPrefetchDistance, n);
        int32_t j = sa[i];
        if (j > 0) {
            if constexpr (!keepAll) sa[i] = 0;
            --j;
            const Char c = text[j];
            // Suffix 0 has no predecessor and compares its own first symbol:
            // kept complemented in the final pass, so that the restore below
            // yields it, and as 0 (nothing to induce, not an LMS suffix) in
            // the substring pass.
            const Char before = predecessorSymbol(text, j);
            int32_t marked = before > c;
            if constexpr (keepAll) marked |= j == 0;
            sa[--bounds[c]] = j ^ -marked;
        } else if constexpr (!keepAll) {
            // Without a branch: an empty slot stores its zero below the
            // gathered ones, over an entry already read.
            sa[gathered - 1] = j;
            gathered -= static_cast<int32_t>(j < 0);
        } else {
            sa[i] = ~j;
        }
    }
}

// Step 4 over the block's bytes, its two passes without marks: each entry
// is a suffix, and whether the one before it is L or S follows from
// comparing the byte before with the bucket's byte (equal ones share the
// type of the part of the bucket being read, the L part first in each
// bucket). That spares the read of a second byte for every suffix placed,
// the L pass's sign flip of every entry it reads and the S pass's restores.
// The string is its own least rotation: suffix 0 is the smallest suffix,
// sa[0], and no L suffix starts with the lowest byte (it would have to end
// the string with it, and a suffix that short would be smaller than the
// whole). The S pass also leaves the byte before each suffix in column, if
// given, for every entry it reads, and the row of suffix `first` in *row:
// the column may lie over the array's top words, which the pass has read
// for the last time before it writes their bytes, so the order is not there
// to search afterwards.
void induceBytes(const uint8_t* text, int32_t* sa, int32_t n, const int32_t* counts,
                 int32_t* bounds, const int32_t* lmsStarts, uint8_t* column, int32_t first,
                 int32_t* row) {
    int32_t lEnds[256];  // where each bucket's L part ends
    {
        int32_t sum = 0;
        for (int32_t c = 0; c < 256; ++c) {
            bounds[c] = sum;
            sum += counts[c];
        }
        // The suffix of the last byte comes right after the empty suffix.
        sa[bounds[text[n - 1]]++] = n - 1;
        int32_t start = 0;
        for (int32_t c = 0; c < 256; ++c) {
            const int32_t end = start + counts[c];
            // No L part holds suffix 0, and bounds[c] is read afresh as
            // above.
            for (int32_t i = start; i < bounds[c]; ++i) {
                prefetchPredecessor(text, sa, i + kPrefetchDistance, n);
                const int32_t p = sa[i] - 1;
                const uint8_t before = text[p];
                if (before >= c) sa[bounds[before]++] = p;
            }
            lEnds[c] = bounds[c];
            // An LMS suffix is preceded by an L one.
            for (int32_t i = lmsStarts[c]; i < end; ++i) {
                prefetchPredecessor(text, sa, i + kPrefetchDistance, n);
                const int32_t p = sa[i] - 1;
                sa[bounds[text[p]]++] = p;
            }
            start = end;
        }
    }
    int32_t end = n;
    for (int32_t c = 255; c >= 0; --c) {
        bounds[c] = end;
        end -= counts[c];
    }
    end = n;
    // Suffix 0 is sa[0], which the loops do not read. Only the bucket of
    // suffix first's byte can hold its row, so only there do the loops look
    // for it.
    int32_t found = 0;
    const int32_t firstBucket = column != nullptr ? text[first] : -1;
    // The entries from high down to low; the S part of a bucket induces
    // suffixes of its own byte too, the L part only smaller ones.
    auto scan = [&]<bool kSPart, bool kLookForRow>(int32_t c, int32_t high, int32_t low) {
        for (int32_t i = high; i >= low; --i) {
            prefetchPredecessor(text, sa, i - kPrefetchDistance, n);
            const int32_t p = sa[i] - 1;
            const uint8_t before = text[p];
            if (column != nullptr) column[i] = before;
            if constexpr (kLookForRow) found = p + 1 == first ? i : found;
            if (kSPart ? before <= c : before < c) sa[--bounds[before]] = p;
        }
    };
    for (int32_t c = 255; c >= 0; --c) {
        const int32_t start = end - counts[c];
        // The S part, filled by this pass before it is read, down to sa[1]:
        // suffix 0 induces nothing.
        const int32_t sLow = std::max(lEnds[c], 1);
        if (c == firstBucket) {
            scan.template operator()<true, true>(c, end - 1, sLow);
            scan.template operator()<false, true>(c, lEnds[c] - 1, start);
        } else {
            scan.template operator()<true, false>(c, end - 1, sLow);
            scan.template operator()<false, false>(c, lEnds[c] - 1, start);
        }
        end = start;
    }
    // The byte before suffix 0 is the last one, the string being a rotation.
    if (column != nullptr) {
        column[0] = text[n - 1];
        *row = found;
    }
}

template <typename Char>
void suffixSort(const Char* text, int32_t* sa, int32_t n, int32_t alphabet, int32_t* scratch,
                int32_t scratchWords, uint8_t* column = nullptr, int32_t first = 0,
                int32_t* row = nullptr);

// Steps 1-3: sorts the LMS substrings, names them, and leaves the LMS
// suffixes in sorted order in sa[0..m). Returns m.
template <typename Char>
int32_t sortLmsSuffixes(const Char* text, int32_t* sa, int32_t n, int32_t alphabet,
                        const Buckets& b, int32_t* scratch, int32_t scratchWords,
                        bool* countsKept, int32_t* lmsStarts) {

    // Where the scratch area has room beyond the bucket tables, the LMS
    // positions are listed once for steps 1 and 3: finding them is a
    // comparison per position whose outcome no predictor guesses, and
    // skipping the others costs a mispredicted branch for about every third.
    // (A small alphabet, the one given lmsStarts, keeps its tables on the
    // stack.)
    const int32_t tableWords =
        lmsStarts != nullptr ? 0 : static_cast<int32_t>(b.bounds - scratch) + alphabet;
    int32_t* const lms =
        scratchWords - tableWords >= n / 2 + 2 ? scratch + tableWords : nullptr;

    // Step 1: LMS positions at their bucket ends, found right to left.
    if (lmsStarts == nullptr) std::fill(sa, sa + n, 0);
    loadBounds(text, n, b, alphabet, true);
    int32_t m = 0;
    if (lms != nullptr) {
        m = listLmsPositions(text, n, lms);
        for (int32_t k = 0; k < m; ++k) {
            const int32_t p = lms[k];
            sa[--b.bounds[text[p]]] = p;
        }
    } else {
        forEachLmsPosition(text, n, [&](int32_t p) {
            sa[--b.bounds[text[p]]] = p;
            ++m;
        });
    }
    if (m == 0) return 0;  // a non-increasing string: induction alone sorts it

    // Step 2.
    if (lmsStarts != nullptr) std::copy_n(b.bounds, std::min(alphabet, 256), lmsStarts);
    induceL<Char, false>(text, sa, n, b, alphabet, lmsStarts);
    induceS<Char, false>(text, sa, n, b, alphabet);

    // The S pass has gathered the LMS suffixes, complemented and in
    // substring order, into sa[n - m, n); they move down to sa[0, m), each
    // read above the store (m <= n / 2).
    for (int32_t k = 0; k < m; ++k) sa[k] = ~sa[n - m + k];

    // Step 3: each LMS position p records its substring's length at
    // sa[m + p/2] (LMS positions are at least two apart, so these differ and
    // stay below n); the last one reaches the empty suffix and is unique.
    // Only the slots below slotsEnd can be taken, so only they are cleared
    // and read back.
    const int32_t slotsEnd = m + (n + 1) / 2;
    std::fill(sa + m, sa + slotsEnd, 0);
    {
        int32_t next = n + 1;  // one past the next LMS position to the right
        auto record = [&](int32_t p) {
            sa[m + (p >> 1)] = next - p;  // length of [p, next] inclusive
            next = p + 1;
        };
        if (lms != nullptr) {
            for (int32_t x = 0; x < m; ++x) record(lms[x]);
        } else {
            forEachLmsPosition(text, n, record);
        }
    }
    int32_t names = 0;
    {
        int32_t previous = -1;
        int32_t previousLength = 0;
        for (int32_t i = 0; i < m; ++i) {
            if (i + kPrefetchDistance < m) {
                const int32_t ahead = sa[i + kPrefetchDistance];
                __builtin_prefetch(sa + m + (ahead >> 1));
                __builtin_prefetch(text + ahead);
            }
            const int32_t p = sa[i];
            const int32_t length = sa[m + (p >> 1)];
            bool same = length == previousLength && p + length <= n && previous + length <= n;
            if (same) same = sameSymbols(text, p, previous, length);
            if (!same) ++names;
            previous = p;
            previousLength = length;
            sa[m + (p >> 1)] = names;  // 1-based: zero marks a free slot
        }
    }

    // The string of names, in text order, packed into sa[n - m, n).
    int32_t* const reduced = sa + n - m;
    // Also without a branch: the last store of a free slot may land on
    // sa[n - m - 1], which is at or above sa[m] and unused from here on. The
    // store never passes the read (j >= i throughout).
    for (int32_t i = slotsEnd - 1, j = n - 1; i >= m; --i) {
        const int32_t entry = sa[i];
        sa[j] = entry - 1;
        j -= static_cast<int32_t>(entry != 0);
    }

    // The way back from ranks to positions reads the LMS list where it
    // outlives the recursion, which reuses the scratch area but leaves the
    // words between its suffix array and the names alone: a copy goes
    // there, when it fits, instead of finding the positions again with a
    // type comparison at every position of the string.
    const int32_t* kept = nullptr;
    if (lms != nullptr) {
        if (names == m) {
            kept = lms;
        } else if (m <= n - 2 * m) {
            std::copy(lms, lms + m, sa + m);
            kept = sa + m;
        }
    }

    // Counts at the start of the scratch area stay out of the recursion's
    // way where the room after them still holds all the recursion takes
    // (its two tables and its LMS list), so step 4 need not count again.
    int32_t* below = scratch;
    int32_t belowWords = scratchWords;
    *countsKept = names == m;
    if (names < m && b.counts == scratch &&
        scratchWords - alphabet >= std::max(2 * names, 256) + m / 2 + 2) {
        below = scratch + alphabet;
        belowWords = scratchWords - alphabet;
        *countsKept = true;
    }
    if (names < m && names <= 65536) {
        // Names that fit in 16 bits are narrowed in place (each store lands
        // below the word it came from): the recursion's random reads of the
        // string then touch half as many cache lines.
        auto* const narrow = reinterpret_cast<uint16_t*>(reduced);
        for (int32_t i = 0; i < m; ++i) narrow[i] = static_cast<uint16_t>(reduced[i]);
        suffixSort(narrow, sa, m, names, below, belowWords);
    } else if (names < m) {
        suffixSort(reduced, sa, m, names, below, belowWords);
    } else {
        for (int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
    }

    if (kept != nullptr) {
        // The list runs right to left, the ranks count names left to right.
        // The ranks are in suffix order, so the reads of the list are at
        // random: fetched ahead as the induction passes fetch theirs.
        for (int32_t i = 0; i < m; ++i) {
            if (i + kPrefetchDistance < m) {
                __builtin_prefetch(kept + (m - 1 - sa[i + kPrefetchDistance]));
            }
            sa[i] = kept[m - 1 - sa[i]];
        }
        return m;
    }

    // Back from ranks of names to LMS positions, listed without a branch
    // over the names, which are spent: every position is stored at the slot
    // below the last LMS one. Once all are in, the stores go to the word
    // below the list, sa[n - m - 1], which is at or above sa[m] (there are
    // at most (n - 1) / 2 LMS positions) and so clear of the ranks.
    {
        uint32_t nextIsS = 0;
        Char next = text[n - 1];
        int32_t j = m;
        for (int32_t i = n - 2; i >= 0; --i) {
            const Char here = text[i];
            const uint32_t isS = static_cast<uint32_t>(here < next) |
                                 (static_cast<uint32_t>(here == next) & nextIsS);
            reduced[j - 1] = i + 1;
            j -= static_cast<int32_t>(nextIsS > isS);
            nextIsS = isS;
            next = here;
        }
    }
    for (int32_t i = 0; i < m; ++i) sa[i] = reduced[sa[i]];
    return m;
}

// With column, also the byte before each suffix in sorted order (the string
// being its own least rotation, the byte before suffix 0 is the last one)
// and the row of suffix `first` in *row.
template <typename Char>
void suffixSort(const Char* text, int32_t* sa, int32_t n, int32_t alphabet, int32_t* scratch,
                int32_t scratchWords, uint8_t* column, int32_t first, int32_t* row) {
    if (n == 1) {
        sa[0] = 0;
        if (column != nullptr) {
            column[0] = static_cast<uint8_t>(text[0]);
            *row = 0;
        }
        return;
    }
    // A small alphabet's tables stay on the stack, out of the scratch area
    // that the recursion reuses, so its counts are taken once per level; and
    // the whole scratch area is left for the LMS list, which at the top level
    // takes up to half the block's length in words.
    int32_t smallCounts[256];
    int32_t smallBounds[256];
    const bool countsOnStack = alphabet <= 256;
    const Buckets b = countsOnStack ? Buckets{smallCounts, smallBounds}
                      : scratchWords >= 2 * alphabet ? Buckets{scratch, scratch + alphabet}
                                                     : Buckets{nullptr, scratch};
    if (b.counts != nullptr) countSymbols(text, n, b.counts, alphabet);
    bool countsKept = false;
    // Buckets of a small alphabet are few enough to be read one by one in
    // the L passes, which then skip (and need not clear) the empty S slots.
    int32_t smallLmsStarts[256];
    int32_t* const lmsStarts = countsOnStack ? smallLmsStarts : nullptr;
    const int32_t m = sortLmsSuffixes(text, sa, n, alphabet, b, scratch, scratchWords, &countsKept,
                                      lmsStarts);

    // Step 4: the sorted LMS suffixes to their bucket ends, the last first,
    // so that each moves up (or stays) and never over one still to move.
    if (b.counts != nullptr && !countsOnStack && !countsKept) {
        countSymbols(text, n, b.counts, alphabet);
    }
    loadBounds(text, n, b, alphabet, true);
    if (lmsStarts == nullptr) std::fill(sa + m, sa + n, 0);
    // The sorted suffixes' first symbols are at random in the string:
    // fetched ahead, as in the induction passes.
    for (int32_t i = m - 1; i >= 0; --i) {
        if (i >= kPrefetchDistance) __builtin_prefetch(text + sa[i - kPrefetchDistance]);
        const int32_t p = sa[i];
        sa[i] = 0;
        sa[--b.bounds[text[p]]] = p;
    }
    // (Given lmsStarts, the alphabet has at most 256 symbols.)
    if (lmsStarts != nullptr) std::copy_n(b.bounds, std::min(alphabet, 256), lmsStarts);
    if constexpr (sizeof(Char) == 1) {
        // Bytes: the block itself, 256 symbols, its counts on the stack.
        induceBytes(text, sa, n, b.counts, b.bounds, lmsStarts, column, first, row);
    } else {
        induceL<Char, true>(text, sa, n, b, alphabet, lmsStarts);
        induceS<Char, true>(text, sa, n, b, alphabet);
    }
}

// The block's bytes, one per entry, into bytes; returns the lowest.
uint8_t packBytes(const uint16_t* __restrict entries, int32_t n, uint8_t* __restrict bytes) {
    uint8_t lowest = 255;
    for (int32_t i = 0; i < n; ++i) {
        const auto byte = static_cast<uint8_t>(entries[i]);
        bytes[i] = byte;
        lowest = std::min(lowest, byte);
    }
    return lowest;
}

// The bytes back into the entries' high bits, where the other sorts leave
// them.
void widenBytes(const uint8_t* __restrict bytes, int32_t n, uint16_t* __restrict entries) {
    for (int32_t i = 0; i < n; ++i) entries[i] = static_cast<uint16_t>(bytes[i] << 8);
}

// Start of the least rotation, or -1 when two rotations are equal. Two
// candidate starts i < j (or j < i) are compared over k symbols; a
// mismatch rules out the k + 1 starts from the greater candidate on, since
// each of them is beaten by the start at the same offset from the other
// one. Neither candidate ever skips a start of a least rotation, so when
// the block is a repetition both end up on two such starts and compare
// equal over the whole length; otherwise a candidate runs past the end.
//
// Only starts on the lowest byte can begin the least rotation, so the
// candidates move from one of those to the next (on text a few in a
// hundred), and they compare eight bytes at a time away from the wrap: the
// comparisons of all other starts, each a branch no predictor guesses, were
// most of this search's time. At most about 3n byte comparisons.
int32_t leastRotation(const uint8_t* bytes, int32_t n, uint8_t lowest) {
    auto candidateFrom = [bytes, n, lowest](int32_t from) {
        if (from >= n) return n;
        const void* found = std::memchr(bytes + from, lowest, static_cast<size_t>(n - from));
        return found == nullptr ? n
                                : static_cast<int32_t>(static_cast<const uint8_t*>(found) - bytes);
    };
    int32_t i = candidateFrom(0);
    int32_t j = candidateFrom(i + 1);
    int32_t k = 0;
    while (i < n && j < n && k < n) {
        int32_t a = i + k, b = j + k;
        if (a >= n) a -= n;
        if (b >= n) b -= n;
        uint8_t x, y;
        if (k <= n - 8 && a <= n - 8 && b <= n - 8) {
            uint64_t wordA, wordB;
            std::memcpy(&wordA, bytes + a, sizeof wordA);
            std::memcpy(&wordB, bytes + b, sizeof wordB);
            if (wordA == wordB) {
                k += 8;
                continue;
            }
            const uint64_t differ = wordA ^ wordB;
            const int first = std::endian::native == std::endian::little
                                  ? std::countr_zero(differ) / 8
                                  : std::countl_zero(differ) / 8;
            k += first;
            x = bytes[a + first];
            y = bytes[b + first];
        } else {
            x = bytes[a];
            y = bytes[b];
            if (x == y) {
                ++k;
                continue;
            }
        }
        if (x > y) {
            i = candidateFrom(i + k + 1);
        } else {
            j = candidateFrom(j + k + 1);
        }
        if (i == j) j = candidateFrom(j + 1);
        k = 0;
    }
    if (k >= n) return -1;
    return std::min(i, j);
}

// Where the last column goes: in the suffix array's own words, from byte
// 3n + 4 on. The final S pass writes the byte of entry i into word
// (3n + 4 + i) / 4, above word i, which it has read for the last time and
// never writes again (it places suffixes only below the entry it reads);
// move-to-front coding, storing its k-th symbol in bytes 2k and 2k + 1 with
// k at most one past the column bytes it has read, stays below those still
// to read. The column ends at byte 4n + 4: every suffix array here has more
// words than its block has entries.
uint8_t* columnInOrder(uint32_t* sortIndex, int32_t n) {
    return reinterpret_cast<uint8_t*>(sortIndex) + 3 * static_cast<size_t>(n) + 4;
}

// The rotation of block start `start` turned to the front of the block, in
// place, through the scratch area, which holds the shorter of the two pieces.
void turnInPlace(uint8_t* bytes, int32_t n, int32_t start, uint8_t* spare) {
    const auto head = static_cast<size_t>(start);
    const auto rest = static_cast<size_t>(n - start);
    if (head <= rest) {
        std::memcpy(spare, bytes, head);
        std::memmove(bytes, bytes + head, rest);
        std::memcpy(bytes + rest, spare, head);
    } else {
        std::memcpy(spare, bytes + head, rest);
        std::memmove(bytes + rest, bytes, head);
        std::memcpy(bytes, spare, rest);
    }
}

}  // namespace

bool sortDistinctRotations(uint32_t* sortIndex, uint32_t* workArray2, int32_t workWords,
                           int32_t n, const uint8_t** lastColumn, int32_t* primaryIndex) {
    // The bucket tables of the string of names take up to half the block's
    // length in words (one per name); the compressor's arrays always leave
    // that much, so this only guards against smaller ones.
    if (n < 1) return false;
    // The bytes start one in, after a copy of the first (predecessorSymbol).
    const int32_t textWords = (n + 4) / 4;
    const int32_t scratchWords = workWords - textWords;
    if (scratchWords < 2 * 256 || scratchWords < n / 2 + 1) return false;

    // The bytes are staged past the block's entries (byte 2n on: that much
    // room follows from the test above), where the search cannot disturb a
    // block it declines, and copied back turned to the least rotation.
    uint16_t* const block = reinterpret_cast<uint16_t*>(workArray2);
    uint8_t* const bytes = reinterpret_cast<uint8_t*>(workArray2);
    uint8_t* const text = bytes + 1;
    uint8_t* const staged = bytes + 2 * static_cast<size_t>(n);
    const int32_t start = leastRotation(staged, n, packBytes(block, n, staged));
    if (start < 0) return false;
    std::memcpy(text, staged + start, static_cast<size_t>(n - start));
    std::memcpy(text + (n - start), staged, static_cast<size_t>(start));
    bytes[0] = text[0];

    int32_t* const scratch = reinterpret_cast<int32_t*>(workArray2) + textWords;
    int32_t* const sa = reinterpret_cast<int32_t*>(sortIndex);
    if (lastColumn != nullptr) {
        // Move-to-front coding reads the column, not the order or the block,
        // so only the row of the unrotated block is wanted from them: the
        // suffix that starts at the block's first byte.
        uint8_t* const column = columnInOrder(sortIndex, n);
        suffixSort(text, sa, n, 256, scratch, scratchWords, column, start == 0 ? 0 : n - start,
                   primaryIndex);
        *lastColumn = column;
        return true;
    }
    suffixSort(text, sa, n, 256, scratch, scratchWords);

    // Suffix starts of the turned block back to rotation starts.
    for (int32_t k = 0; k < n; ++k) {
        int32_t p = sa[k] + start;
        if (p >= n) p -= n;
        sortIndex[k] = static_cast<uint32_t>(p);
    }
    // Unturned through the staging area, the bytes back into the entries'
    // high bits.
    std::memcpy(staged + start, text, static_cast<size_t>(n - start));
    std::memcpy(staged, text + (n - start), static_cast<size_t>(start));
    widenBytes(staged, n, block);
    return true;
}

bool sortDistinctRotationBytes(uint32_t* sortIndex, uint8_t* bytes, int32_t n, uint32_t* scratch,
                               int32_t scratchWords, const uint8_t** lastColumn,
                               int32_t* primaryIndex) {
    if (n < 1) return false;
    if (scratchWords < 2 * 256 || scratchWords < n / 2 + 1) return false;
    uint8_t lowest = 255;
    for (int32_t i = 0; i < n; ++i) lowest = std::min(lowest, bytes[i]);
    const int32_t start = leastRotation(bytes, n, lowest);
    if (start < 0) return false;
    turnInPlace(bytes, n, start, reinterpret_cast<uint8_t*>(scratch));
    bytes[-1] = bytes[0];

    uint8_t* const column = columnInOrder(sortIndex, n);
    suffixSort(static_cast<const uint8_t*>(bytes), reinterpret_cast<int32_t*>(sortIndex), n, 256,
               reinterpret_cast<int32_t*>(scratch), scratchWords, column,
               start == 0 ? 0 : n - start, primaryIndex);
    *lastColumn = column;
    return true;
}

}  // namespace qvek2
