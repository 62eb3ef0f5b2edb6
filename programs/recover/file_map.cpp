#include "file_map.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qvek2::recover {

bool mapFile(const InputFile& input, FileMap& map) {
    map.markers.clear();
    map.headers.clear();
    // The file goes through one buffer in pieces; the few bytes the scanner
    // has not finished with move to the front before the next piece.
    constexpr size_t kPiece = size_t{1} << 22;
    std::vector<uint8_t> buffer(kPiece + 8);
    MarkerHit hits[1024];
    uint64_t base = 0;      // file offset of buffer[0]
    size_t held = 0;        // bytes in the buffer
    uint64_t nextBit = 0;   // relative to buffer[0]
    uint64_t readTo = 0;    // file offset read up to
    while (readTo < input.size()) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(buffer.size() - held, input.size() - readTo));
        if (!input.readAt(readTo, buffer.data() + held, want)) return false;
        held += want;
        readTo += want;
        for (;;) {
            const size_t n = scanForMarkers(buffer.data(), held, nextBit, hits, std::size(hits));
            for (size_t i = 0; i < n; ++i) map.markers.push_back({8 * base + hits[i].bitOffset, hits[i].kind});
            if (n < std::size(hits)) break;
        }
        const size_t done = static_cast<size_t>(std::min<uint64_t>(nextBit / 8, held));
        std::memmove(buffer.data(), buffer.data() + done, held - done);
        held -= done;
        base += done;
        nextBit -= 8 * static_cast<uint64_t>(done);
    }

    for (const MarkerHit& hit : map.markers) {
        if (hit.bitOffset % 8 != 0 || hit.bitOffset < 32) continue;
        const uint64_t at = hit.bitOffset / 8 - 4;
        if (!map.headers.empty() && map.headers.back().byte == at) continue;
        uint8_t header[4];
        if (!input.readAt(at, header, 4)) return false;
        if (std::equal(std::begin(kSignature), std::end(kSignature), header) &&
            header[3] >= levelDigit(kMinLevel) && header[3] <= levelDigit(kMaxLevel)) {
            map.headers.push_back({at, header[3] - levelDigit(0)});
        }
    }
    return true;
}

}  // namespace qvek2::recover
