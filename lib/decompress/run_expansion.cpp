#include "decompress/run_expansion.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"

namespace qvek2 {

RunSummary summariseRuns(const uint8_t* bytes, int32_t count) {
    uint32_t crc = kCrcStart;
    uint64_t length = 0;
    int32_t previous = -1;
    int32_t same = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        if (same == 4) {
            const auto value = static_cast<uint8_t>(previous);
            for (uint32_t k = 0; k < byte; ++k) crc = crcUpdate(crc, value);
            length += byte;
            previous = -1;
            same = 0;
            continue;
        }
        crc = crcUpdate(crc, byte);
        ++length;
        if (byte == previous) {
            ++same;
        } else {
            previous = byte;
            same = 1;
        }
    }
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

}  // namespace qvek2
