// The byte patterns that frame a compressed stream.
#ifndef QVEK2_COMPRESS_STREAM_MARKERS_H
#define QVEK2_COMPRESS_STREAM_MARKERS_H

#include <cstdint>

namespace qvek2 {

inline constexpr uint8_t kSignature[3] = {'Q', 'V', 'h'};
inline constexpr uint8_t kBlockMarker[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
inline constexpr uint8_t kEndMarker[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

}  // namespace qvek2

#endif
