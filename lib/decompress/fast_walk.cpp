// The fast walk. Following the links one position after the other costs one
// dependent load per byte from an array of 2.7 MB, so a single chain waits
// on the cache for most of its time. Several chains walked at once overlap
// those waits, but a chain started at an arbitrary position does not know
// where in the block its bytes belong. So the walk runs in two passes:
//
// 1. Many chains (kChains), the first from the primary position, visit every
//    position. Each visit marks its entry with the chain's current segment and
//    the step within it. A chain ends its segment when it steps onto a visited
//    position, which can only be the first position of another segment (the
//    links are a permutation, so two chains never merge mid-way); it then
//    starts afresh at a position nobody has visited. A segment also ends after
//    2^13 steps, and the chain carries on in a new one, so that steps fit their
//    field.
// 2. Following the segments from the primary's gives each one its offset in
//    the block; one pass in sorted order, where each position's byte is that
//    of its bucket, then stores every byte at its offset.
//
// The links of a valid block form one cycle through all n positions. Where a
// damaged block's do not (pass 2's offsets would not tile the block), the
// links are built again from the decoded string, which pass 1 leaves
// untouched, and the block is walked the plain way: the cycle through the
// primary position, repeated, as small mode delivers it.
#include "decompress/fast_walk.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qvek2 {

namespace {

constexpr uint32_t kLinkMask = (1u << 20) - 1u;
constexpr uint32_t kVisited = 1u << 23;
constexpr int kStepBits = 13;
constexpr uint32_t kSegmentSteps = 1u << kStepBits;
constexpr int kSegmentBits = 10;
constexpr int32_t kMaxSegments = 1 << kSegmentBits;
// The loads in flight. On a quiet machine sixteen chains were the best of
// 8 to 32 for one worker; with the shared cache under pressure (15 workers,
// or other work beside one) a miss lasts longer and more of them must
// overlap: 48 chains took some 12% less CPU time than 16 with 15 workers
// and no more with one (docs/parallel.md). With 64 the segment numbers run
// short on real blocks and chains retire early.
constexpr int kChains = 48;
static_assert(kStepBits + kSegmentBits + 1 == 24);
static_assert(kBlockUnit * 9 <= (1 << 20));
// Every step-limit split closes a segment of kSegmentSteps visits, so a block
// has at most n / kSegmentSteps of them; fresh starts stop while that many
// segment numbers, and one per chain, remain.
constexpr int32_t kReservedSegments = kBlockUnit * 9 / static_cast<int32_t>(kSegmentSteps) + kChains + 1;
static_assert(kReservedSegments < kMaxSegments / 2);

struct Segment {
    int32_t next;     // the segment whose first position this one reached
    uint32_t length;  // positions visited
    uint32_t offset;  // block offset of its first byte, counted from n down
};

struct Chain {
    uint32_t position;  // next position to visit
    uint32_t mark;      // kVisited | segment << kStepBits
    uint32_t step;
    int32_t segment;
};

// Unvisited positions for fresh starts, taken from kChains stretches of the
// sorted order in turn so that a block of long repeats does not hand out
// neighbours one after the other. Everything below a stretch's cursor has
// been visited, so all the searching together reads each entry once.
// Entry j of eight has its visited mark at bit 24j + 23 of the 24 bytes,
// counted from the low end of the first word.
[[nodiscard]] inline bool allEightVisited(const uint8_t* eight) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kMarks0 = (uint64_t{1} << 23) | (uint64_t{1} << 47);
        constexpr uint64_t kMarks1 = (uint64_t{1} << 7) | (uint64_t{1} << 31) | (uint64_t{1} << 55);
        constexpr uint64_t kMarks2 = (uint64_t{1} << 15) | (uint64_t{1} << 39) | (uint64_t{1} << 63);
        uint64_t word[3];
        std::memcpy(word, eight, 24);
        return (word[0] & kMarks0) == kMarks0 && (word[1] & kMarks1) == kMarks1 &&
               (word[2] & kMarks2) == kMarks2;
    } else {
        for (uint32_t j = 0; j < 8; ++j) {
            if ((eight[kFastEntryBytes * j + 2] & 0x80u) == 0) return false;
        }
        return true;
    }
}

struct FreshPositions {
    uint32_t cursor[kChains];
    uint32_t limit[kChains];
    int turn = 0;

    explicit FreshPositions(uint32_t n) {
        for (int k = 0; k < kChains; ++k) {
            cursor[k] = static_cast<uint32_t>(static_cast<uint64_t>(n) * k / kChains);
            limit[k] = static_cast<uint32_t>(static_cast<uint64_t>(n) * (k + 1) / kChains);
        }
    }

    [[nodiscard]] bool take(const uint8_t* entries, uint32_t& found) {
        for (int tried = 0; tried < kChains; ++tried) {
            const int k = turn;
            turn = (turn + 1) % kChains;
            uint32_t x = cursor[k];
            // Most of what a search passes is visited: eight entries are
            // three words, tested at once while all eight carry the mark.
            while (x + 8 <= limit[k] && allEightVisited(entries + kFastEntryBytes * x)) x += 8;
            while (x < limit[k] && (loadEntry(entries, x) & kVisited) != 0) ++x;
            cursor[k] = x;
            if (x < limit[k]) {
                found = x;
                return true;
            }
        }
        return false;
    }
};

// Pass 1. False when the segment numbers run out, which the reserve makes
// impossible, or a chain enters a segment other than at its start, which a
// permutation makes impossible; either way the caller falls back.
[[nodiscard]] bool markSegments(uint8_t* entries, uint32_t n, uint32_t primary,
                                Segment* segments, int32_t& segmentCount) {
    int32_t count = 0;
    // Visits position at (unvisited) as step 0 of a new segment.
    auto begin = [&](Chain& c, uint32_t at) {
        const int32_t id = count++;
        segments[id] = {-1, 0, 0};
        const uint32_t entry = loadEntry(entries, at);
        c.segment = id;
        c.mark = kVisited | (static_cast<uint32_t>(id) << kStepBits);
        storeEntry(entries, at, c.mark);
        c.step = 1;
        c.position = entry & kLinkMask;
    };

    FreshPositions fresh(n);
    Chain chains[kChains];
    int active = 0;
    begin(chains[active++], primary);
    uint32_t at = 0;
    while (active < kChains && fresh.take(entries, at)) begin(chains[active++], at);

    while (active > 0) {
        for (int k = 0; k < active; ++k) {
            Chain& c = chains[k];
            const uint32_t entry = loadEntry(entries, c.position);
            if ((entry & kVisited) == 0 && c.step != kSegmentSteps) [[likely]] {
                storeEntry(entries, c.position, c.mark | c.step);
                ++c.step;
                c.position = entry & kLinkMask;
                // Fetched now, the entry is on its way while the other
                // chains take their steps, and the load that waits for it
                // next round holds no place in the processor's window
                // meanwhile.
                __builtin_prefetch(entries + kFastEntryBytes * c.position);
                continue;
            }
            segments[c.segment].length = c.step;
            if ((entry & kVisited) == 0) {
                // The step limit: the same chain goes on as a new segment.
                if (count >= kMaxSegments) return false;
                segments[c.segment].next = count;
                begin(c, c.position);
                continue;
            }
            if ((entry & (kSegmentSteps - 1u)) != 0) return false;
            segments[c.segment].next = static_cast<int32_t>((entry >> kStepBits) & (kMaxSegments - 1));
            if (count < kMaxSegments - kReservedSegments && fresh.take(entries, at)) {
                begin(c, at);
            } else {
                chains[k] = chains[--active];
                --k;
            }
        }
    }
    segmentCount = count;
    return true;
}

// Offsets along the successor order from the primary's segment (offset n,
// the primary's byte being the block's first). True only when the segments
// tile the block exactly: one cycle through all of them, of total length n.
[[nodiscard]] bool placeSegments(Segment* segments, int32_t count, uint32_t n) {
    uint32_t offset = n;
    int32_t at = 0;
    for (int32_t placed = 1; placed <= count; ++placed) {
        Segment& g = segments[at];
        if (g.length > offset) return false;
        g.offset = offset;
        offset -= g.length;
        at = g.next;
        if (at < 0 || at >= count) return false;
        if (at == 0) return placed == count && offset == 0;
    }
    return false;
}

// Pass 2: positions in sorted order, so each one's byte is its bucket's.
void scatterBytes(const uint8_t* entries, const int32_t* cumulativeCounts, const Segment* segments,
                  int32_t count, uint32_t n, uint8_t* out) {
    uint32_t offsets[kMaxSegments];
    for (int32_t g = 0; g < count; ++g) offsets[g] = segments[g].offset;
    for (int b = 0; b < 256; ++b) {
        const auto end = static_cast<uint32_t>(cumulativeCounts[b + 1]);
        const auto byte = static_cast<uint8_t>(b);
        for (auto x = static_cast<uint32_t>(cumulativeCounts[b]); x < end; ++x) {
            const uint32_t entry = loadEntry(entries, x);
            uint32_t t = offsets[(entry >> kStepBits) & (kMaxSegments - 1)] - (entry & (kSegmentSteps - 1u));
            // The primary's segment starts at offset n, which is offset 0.
            t = t == n ? 0 : t;
            out[t] = byte;
        }
    }
}

// The plain walk, for links that are not one cycle: the forward walk from
// the primary position goes round its cycle, of length c, again and again.
// The backward links meet the cycle's positions in the reverse order.
void walkPrimaryCycle(const uint8_t* entries, const int32_t* cumulativeCounts, uint32_t n,
                      uint32_t primary, uint8_t* out) {
    uint32_t cycle = 0;
    uint32_t x = primary;
    do {
        x = loadEntry(entries, x) & kLinkMask;
        ++cycle;
    } while (x != primary && cycle < n);
    x = primary;
    for (uint32_t k = 1; k <= cycle; ++k) {
        x = loadEntry(entries, x) & kLinkMask;
        out[cycle - k] = static_cast<uint8_t>(byteAtSortedPosition(x, cumulativeCounts));
    }
    for (uint32_t j = cycle; j < n; ++j) out[j] = out[j - cycle];
}

}  // namespace

void buildFastLinks(uint8_t* entries, const uint8_t* bytes, uint32_t n,
                    const int32_t* cumulativeCounts) {
    // Every link is its byte's next free slot, a count that the entry before
    // of the same byte left in memory: along a run of equal bytes each step
    // waits for the store of the one before, and a loop over the runs
    // mispredicts its exit once a run. Four quarters of the string are
    // linked side by side, each from slots counted past the quarters before
    // it, so that four such waits overlap (16 to 9 instructions a byte, and
    // no branch on the bytes).
    constexpr uint32_t kLanes = 4;
    uint32_t next[kLanes][256];
    uint32_t start[kLanes + 1];
    for (uint32_t q = 0; q <= kLanes; ++q) start[q] = static_cast<uint32_t>(static_cast<uint64_t>(n) * q / kLanes);
    uint32_t seen[kLanes - 1][256] = {};
    const uint32_t shortest = start[1] - start[0];
    for (uint32_t k = 0; k < shortest; ++k) {
        for (uint32_t q = 0; q + 1 < kLanes; ++q) ++seen[q][bytes[start[q] + k]];
    }
    for (uint32_t q = 0; q + 1 < kLanes; ++q) {
        for (uint32_t x = start[q] + shortest; x < start[q + 1]; ++x) ++seen[q][bytes[x]];
    }
    for (int b = 0; b < 256; ++b) {
        auto slot = static_cast<uint32_t>(cumulativeCounts[b]);
        for (uint32_t q = 0; q < kLanes; ++q) {
            next[q][b] = slot;
            if (q + 1 < kLanes) slot += seen[q][b];
        }
    }
    // Four-byte stores in order along a quarter, the top byte landing on the
    // quarter's next entry before that is written; each quarter's last
    // entries take exact stores, so nothing lands on the next quarter (whose
    // first entry is already written) or past the last entry.
    uint32_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k + 1 < shortest; ++k) {
            for (uint32_t q = 0; q < kLanes; ++q) {
                const uint32_t x = start[q] + k;
                const uint32_t link = next[q][bytes[x]]++;
                std::memcpy(entries + kFastEntryBytes * x, &link, 4);
            }
        }
    }
    for (uint32_t q = 0; q < kLanes; ++q) {
        for (uint32_t x = start[q] + k; x < start[q + 1]; ++x) storeEntry(entries, x, next[q][bytes[x]]++);
    }
}

void finishFastLinks(uint8_t* entries, const uint8_t* bytes, uint32_t n,
                     const int32_t* cumulativeCounts) {
    uint32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight entries are three words. Every sum stays below 2^20, so no
        // entry carries into the next, and the carries between the words
        // are the ones of entries 2 and 5, which straddle them: the three
        // words added as one 192-bit number add every entry at once, for
        // half the instructions of an entry at a time.
        for (; i + 8 <= n; i += 8) {
            uint64_t c[8];
            for (uint32_t j = 0; j < 8; ++j) c[j] = static_cast<uint32_t>(cumulativeCounts[bytes[i + j]]);
            // Three separate words: one 24-byte copy went through the stack,
            // where a 16-byte load of two 8-byte stores cannot be forwarded.
            uint8_t* at = entries + kFastEntryBytes * i;
            uint64_t word0 = 0;
            uint64_t word1 = 0;
            uint64_t word2 = 0;
            std::memcpy(&word0, at, 8);
            std::memcpy(&word1, at + 8, 8);
            std::memcpy(&word2, at + 16, 8);
            const uint64_t add0 = c[0] | (c[1] << 24) | (c[2] << 48);
            const uint64_t add1 = (c[2] >> 16) | (c[3] << 8) | (c[4] << 32) | (c[5] << 56);
            const uint64_t add2 = (c[5] >> 8) | (c[6] << 16) | (c[7] << 40);
            unsigned __int128 low = (static_cast<unsigned __int128>(word1) << 64) | word0;
            const unsigned __int128 lowAdd = (static_cast<unsigned __int128>(add1) << 64) | add0;
            const bool carry = __builtin_add_overflow(low, lowAdd, &low);
            word0 = static_cast<uint64_t>(low);
            word1 = static_cast<uint64_t>(low >> 64);
            word2 += add2 + (carry ? 1u : 0u);
            std::memcpy(at, &word0, 8);
            std::memcpy(at + 8, &word1, 8);
            std::memcpy(at + 16, &word2, 8);
        }
    }
    for (; i < n; ++i) {
        storeEntry(entries, i, loadEntry(entries, i) + static_cast<uint32_t>(cumulativeCounts[bytes[i]]));
    }
}

void walkFastBlock(const BlockDecoder& s, uint8_t* out) {
    uint8_t* entries = fastEntries(s);
    const auto n = static_cast<uint32_t>(s.decodedLength);
    const auto primary = static_cast<uint32_t>(s.primaryIndex);
    Segment segments[kMaxSegments];
    int32_t count = 0;
    if (markSegments(entries, n, primary, segments, count) && placeSegments(segments, count, n)) {
        scatterBytes(entries, s.cumulativeCounts, segments, count, n, out);
        return;
    }
    buildFastLinks(entries, fastBlockBytes(s), n, s.cumulativeCounts);
    walkPrimaryCycle(entries, s.cumulativeCounts, n, primary, out);
}

}  // namespace qvek2
