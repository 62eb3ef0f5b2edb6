// A stream whose coded data spells the block marker: three blocks, the
// middle one's symbols coding, at a byte boundary, to the marker's six bytes.
// A reader that cuts streams at markers must not take it for a boundary.
#ifndef QVEK2_TEST_SPOOFED_STREAM_H
#define QVEK2_TEST_SPOOFED_STREAM_H

#include <string>
#include <vector>

#include "decompress_driver.h"
#include "stream_writer.h"

namespace spoofedstream {

using streamwriter::Bytes;

// A block whose coded symbols are the bytes themselves: with every byte
// value in use and 8-bit codes for symbols 0..253, symbol y codes as the
// byte y. Symbols and CRC are the caller's.
inline streamwriter::BlockFields selfCodingBlock() {
    streamwriter::BlockFields f;
    f.inUse.fill(true);
    std::vector<int> lengths(258, 8);
    for (int y = 254; y < 258; ++y) lengths[static_cast<size_t>(y)] = 9;
    f.lengths = {lengths, lengths};
    f.tableCount = 2;
    return f;
}

// A self-coding block whose coded symbols spell the block marker once.
inline streamwriter::BlockFields spoofingBlock() {
    streamwriter::BlockFields f = selfCodingBlock();
    uint32_t seed = 5;
    for (int k = 0; k < 300; ++k) {
        seed = seed * 1664525u + 1013904223u;
        f.symbols.push_back(2 + static_cast<int>((seed >> 16) % 250));
        if (k == 120) f.symbols.insert(f.symbols.end(), {0x31, 0x41, 0x59, 0x26, 0x53, 0x59});
    }
    f.symbols.push_back(257);  // EOB
    return f;
}

// A stream of three blocks: plain ones holding `before` and `after` around
// `middle`, whose CRC is set to that of whatever its symbols decode to (the
// decoder delivers that before it finds the, here unknown, CRC wrong).
struct FramedStream {
    Bytes bytes;
    Bytes expected;  // what the stream decodes to
};

inline FramedStream threeBlocksAround(streamwriter::BlockFields middle, const std::string& before,
                                      const std::string& after) {
    using namespace streamwriter;
    BitWriter probe;
    writeStreamHeader(probe);
    writeBlock(probe, middle);
    writeTrailer(probe, 0);
    const Bytes probeBytes = probe.finish();
    const decompressdriver::Result content = decompressdriver::decompress(probeBytes, 0);
    EXPECT_EQ(content.status, QvStatus::DATA_ERROR);
    middle.blockCrc = crcOf(content.output);

    FramedStream out;
    BitWriter w;
    writeStreamHeader(w);
    uint32_t combined = 0;
    for (int b = 0; b < 3; ++b) {
        BlockFields f;
        Bytes data;
        if (b == 1) {
            f = middle;
            data = content.output;
        } else {
            data = bytesOf(b == 0 ? before : after);
            const BlockSymbols bs = symbolsForBlock(data);
            f.blockCrc = crcOf(data);
            f.primaryIndex = bs.primaryIndex;
            f.inUse = bs.inUse;
            f.symbols = bs.symbols;
        }
        writeBlock(w, f);
        combined = qvek2::combineCrc(combined, f.blockCrc);
        out.expected.insert(out.expected.end(), data.begin(), data.end());
    }
    writeTrailer(w, combined);
    out.bytes = w.finish();
    return out;
}

// Three blocks, the middle one holding a marker in its coded data.
struct SpoofedStream {
    std::string bytes;
    std::string expected;
};

inline SpoofedStream spoofedStream() {
    const FramedStream framed = threeBlocksAround(spoofingBlock(), "the first block, plain words",
                                                  "and the third block after it");
    return {std::string(framed.bytes.begin(), framed.bytes.end()),
            std::string(framed.expected.begin(), framed.expected.end())};
}

}  // namespace spoofedstream

#endif
