// A plain test-side bit reader over a byte vector, most significant bit of
// each byte first, for checking the fields of compressed output. Reading
// past the end fails the current test instead of returning garbage.
#ifndef QVEK2_TEST_STREAM_BIT_READER_H
#define QVEK2_TEST_STREAM_BIT_READER_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct StreamBitReader {
    const std::vector<uint8_t>& bytes;
    size_t position = 0;  // in bits from the start of bytes

    explicit StreamBitReader(const std::vector<uint8_t>& data, size_t startBit = 0)
        : bytes(data), position(startBit) {}

    size_t bitsLeft() const { return bytes.size() * 8 - position; }

    uint32_t bit() {
        if (position >= bytes.size() * 8) {
            ADD_FAILURE() << "read past the end of " << bytes.size() << " bytes";
            return 0;
        }
        const uint32_t b = (bytes[position / 8] >> (7 - position % 8)) & 1u;
        position++;
        return b;
    }

    uint32_t bits(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
};

#endif
