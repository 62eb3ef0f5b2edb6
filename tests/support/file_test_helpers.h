// Sample data and stdio helpers shared by the file handle, buffer and
// stdio-like call tests.
#ifndef QVEK2_TEST_FILE_TEST_HELPERS_H
#define QVEK2_TEST_FILE_TEST_HELPERS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvek2.h"

using Bytes = std::vector<uint8_t>;

// Text-like bytes: a small alphabet, runs of every length up to a few
// hundred, and a slowly drifting distribution, so blocks are neither trivial
// nor incompressible.
inline Bytes makeSample(size_t length, uint32_t seed = 1) {
    Bytes data(length);
    size_t i = 0;
    while (i < length) {
        seed = seed * 1664525u + 1013904223u;
        const uint8_t value = static_cast<uint8_t>("etaoin shrdlu\n"[(seed >> 24) % 14u]);
        size_t run = (seed & 0xFFu) < 8u ? (seed >> 8) % 300u : 1u;
        for (; run > 0 && i < length; --run) data[i++] = value;
    }
    return data;
}

// Bytes with no structure at all: each block codes to about its own size.
inline Bytes makeNoise(size_t length, uint32_t seed = 7) {
    Bytes data(length);
    for (auto& byte : data) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<uint8_t>(seed >> 11);
    }
    return data;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The reference compressed form of `data`, made by the buffer call.
inline Bytes compressed(const Bytes& data, int level = 9) {
    Bytes out(data.size() + data.size() / 100 + 700);
    auto length = static_cast<uint32_t>(out.size());
    static const uint8_t nothing = 0;  // the call wants a source even when it is empty
    const QvStatus status = qvBuffToBuffCompress(out.data(), &length,
                                                 data.empty() ? &nothing : data.data(),
                                                 static_cast<uint32_t>(data.size()), level, 0, 0);
    if (status != QvStatus::OK) return {};
    out.resize(length);
    return out;
}

// A temporary file holding `contents`, positioned at its start.
inline FILE* fileWith(const Bytes& contents) {
    FILE* file = std::tmpfile();
    if (file == nullptr) return nullptr;
    if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), file);
    std::rewind(file);
    return file;
}

// Everything in the file from its start; leaves the position at the end.
inline Bytes contentsOf(FILE* file) {
    std::fflush(file);
    std::rewind(file);
    Bytes data;
    uint8_t piece[4096];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) data.insert(data.end(), piece, piece + got);
    return data;
}

inline Bytes contentsOf(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    Bytes data = contentsOf(file);
    std::fclose(file);
    return data;
}

inline bool writeFile(const std::string& path, const Bytes& contents) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return std::fclose(file) == 0 && ok;
}

#endif
