#include "decompress/run_expansion.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/crc32.h"

namespace qvek2 {

RunSummary summariseRuns(const uint8_t* bytes, int32_t count, uint64_t* countMarks) {
    if (countMarks != nullptr) std::memset(countMarks, 0, 8 * countMarkWords(count));
    uint32_t crc = kCrcStart;
    uint64_t length = 0;
    int32_t previous = -1;
    int32_t same = 0;
    int32_t spanStart = 0;  // literal bytes not yet folded into the CRC
    for (int32_t i = 0; i < count; ++i) {
        // Eight at a time where no four equal bytes end among them, as in
        // expandRuns: then none of the eight is a count either.
        while (same < 4 && i >= 3 && count - i >= 8) {
            uint64_t w0, w1, w2, w3;
            std::memcpy(&w0, bytes + i - 3, 8);
            std::memcpy(&w1, bytes + i - 2, 8);
            std::memcpy(&w2, bytes + i - 1, 8);
            std::memcpy(&w3, bytes + i, 8);
            const uint64_t differ = (w0 ^ w1) | (w1 ^ w2) | (w2 ^ w3);
            constexpr uint64_t kOnes = 0x0101010101010101u;
            constexpr uint64_t kHighs = 0x8080808080808080u;
            if (((differ - kOnes) & ~differ & kHighs) != 0) break;
            i += 8;
            length += 8;
            previous = bytes[i - 1];
            same = 1 + (bytes[i - 2] == bytes[i - 1] ? 1 : 0) +
                   (bytes[i - 2] == bytes[i - 1] && bytes[i - 3] == bytes[i - 2] ? 1 : 0);
        }
        if (i >= count) break;
        const uint8_t byte = bytes[i];
        if (same == 4) {
            crc = crcUpdateBytes(crc, bytes + spanStart, static_cast<size_t>(i - spanStart));
            crc = crcUpdateRepeated(crc, static_cast<uint8_t>(previous), byte);
            length += byte;
            if (countMarks != nullptr) countMarks[i / 64] |= uint64_t{1} << (i % 64);
            spanStart = i + 1;
            previous = -1;
            same = 0;
            continue;
        }
        ++length;
        if (byte == previous) {
            ++same;
        } else {
            previous = byte;
            same = 1;
        }
    }
    crc = crcUpdateBytes(crc, bytes + spanStart, static_cast<size_t>(count - spanStart));
    return {~crc, length, same == 4};
}

uint32_t expandRuns(RunExpansion& e, const uint8_t* bytes, int32_t count, uint8_t* out,
                    uint32_t room) {
    uint32_t written = 0;
    int32_t position = e.position;
    int32_t previous = e.previous;
    int32_t same = e.same;
    uint32_t copies = e.pendingCopies;
    for (;;) {
        if (copies > 0) {
            const uint32_t n = std::min(copies, room - written);
            std::memset(out + written, previous, n);
            written += n;
            copies -= n;
            if (copies > 0) break;
            previous = -1;
            same = 0;
        }
        // Literal bytes while no run of four can complete: a stretch that
        // ends where room or input does, or at the fourth equal byte.
        while (written < room && position < count) {
            // Eight at a time where no four equal bytes end among them:
            // bytes k..k+3 are equal exactly where the OR of the three
            // neighbour differences has a zero byte, tested for every k
            // from position - 3 on (those before position may be a count
            // or a run's start; a false alarm only takes the slow step).
            while (same < 4 && position >= 3 && count - position >= 8 && room - written >= 8) {
                const uint8_t* at = bytes + position;
                uint64_t w0, w1, w2, w3;
                std::memcpy(&w0, at - 3, 8);
                std::memcpy(&w1, at - 2, 8);
                std::memcpy(&w2, at - 1, 8);
                std::memcpy(&w3, at, 8);
                const uint64_t differ = (w0 ^ w1) | (w1 ^ w2) | (w2 ^ w3);
                constexpr uint64_t kOnes = 0x0101010101010101u;
                constexpr uint64_t kHighs = 0x8080808080808080u;
                if (((differ - kOnes) & ~differ & kHighs) != 0) break;
                // No run ends among the eight, so none of them is a count
                // either; the run that ends the stretch has at most three.
                std::memcpy(out + written, at, 8);
                written += 8;
                position += 8;
                previous = at[7];
                same = 1 + (at[6] == at[7] ? 1 : 0) + (at[6] == at[7] && at[5] == at[6] ? 1 : 0);
            }
            if (written >= room || position >= count) break;
            const uint8_t byte = bytes[position++];
            out[written++] = byte;
            if (byte == previous) {
                if (++same == 4) break;
            } else {
                previous = byte;
                same = 1;
            }
        }
        if (same == 4 && position < count) {
            copies = bytes[position++];
            if (copies == 0) {
                previous = -1;
                same = 0;
            }
            if (written < room) continue;
            break;
        }
        break;
    }
    e.position = position;
    e.previous = previous;
    e.same = same;
    e.pendingCopies = copies;
    return written;
}

namespace {

// The first count mark in [from, limit), or `limit` if there is none. The
// writer bounds the search by the room it has: a block with few runs would
// otherwise be searched to its end for every piece the caller asks for, and
// the caller's pieces are small (the tool's are 5000 bytes, so a 900 kB
// block without a count cost 180 searches of up to 14000 words each).
int32_t nextCount(const uint64_t* marks, int32_t from, int32_t limit) {
    if (from >= limit) return limit;
    size_t word = static_cast<size_t>(from) / 64;
    uint64_t bits = marks[word] & (~uint64_t{0} << (from % 64));
    const size_t last = static_cast<size_t>(limit - 1) / 64;
    while (bits == 0) {
        if (++word > last) return limit;
        bits = marks[word];
    }
    const auto found = static_cast<int32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
    return std::min(found, limit);
}

bool isCount(const uint64_t* marks, int32_t at) {
    return ((marks[static_cast<size_t>(at) / 64] >> (at % 64)) & 1u) != 0;
}

// The walked block was written on another core and has mostly left the
// caches by the time it is delivered; the copies stall on it a line at a
// time. The caller asks for pieces of much the same size one after the
// other, so the one after next is fetched now: at least a piece's worth of
// coded bytes lies ahead of the one being copied (a piece that expands runs
// reads fewer), enough for the fetches to land. At most 16 kB is asked for,
// so a caller with a large room does not flood the memory system with
// fetches the hardware's own would have made.
void prefetchAhead(const uint8_t* bytes, int32_t count, int32_t position, uint32_t room) {
    constexpr uint32_t kMostAhead = 16 * 1024;
    const int64_t from = int64_t{position} + 2 * int64_t{room};
    const int64_t to = std::min<int64_t>(count, from + std::min(room, kMostAhead));
    for (int64_t at = from; at < to; at += 64) __builtin_prefetch(bytes + at);
}

}  // namespace

uint32_t expandMarkedRuns(MarkedRunExpansion& e, const uint8_t* bytes, int32_t count,
                          const uint64_t* countMarks, uint8_t* out, uint32_t room) {
    // The state in locals for the loop, written back once: a text's counts
    // lie some 100 bytes apart, so the loop turns once for every 100 bytes.
    uint32_t written = 0;
    int32_t position = e.position;
    uint32_t pending = e.pendingCopies;
    uint8_t runByte = e.runByte;
    prefetchAhead(bytes, count, position, room);
    while (written < room) {
        if (pending > 0) {
            const uint32_t n = std::min(pending, room - written);
            std::memset(out + written, runByte, n);
            written += n;
            pending -= n;
            continue;
        }
        if (position >= count) break;
        // Everything up to the next count goes out as it stands, the four
        // equal bytes before the count included. A count no nearer than the
        // room's end is not looked for: the piece ends before it, or at it.
        const int64_t roomEnd = int64_t{position} + (room - written);
        const auto reach = static_cast<int32_t>(std::min<int64_t>(count, roomEnd));
        const int32_t next = nextCount(countMarks, position, reach);
        const auto n = static_cast<uint32_t>(next - position);
        std::memcpy(out + written, bytes + position, n);
        written += n;
        position = next;
        if (next < count && isCount(countMarks, next)) {
            runByte = bytes[next - 1];
            pending = bytes[next];
            position = next + 1;
        }
    }
    e.position = position;
    e.pendingCopies = pending;
    e.runByte = runByte;
    return written;
}

}  // namespace qvek2
