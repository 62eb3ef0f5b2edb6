// The structure-aware target. Its inputs are written by the custom mutator
// (structured_mutator.cpp) from the fuzz data: a valid stream from
// stream_generator.h, usually with a few fields damaged afterwards.
//
// Input layout:
//   bytes 0-7   seal: a hash of the stream, little-endian, when the stream is
//               exactly as written (no field damaged); anything else otherwise
//   bytes 8-9   the decoder targets' control bytes (fuzz_targets.h)
//   bytes 10-   the stream
//
// Every input gets the plain decoder target's checks. A sealed stream must
// also decode to its end, taking every byte: a valid stream the decoder
// refuses or misreads (its CRCs then fail) is a decoder fault, however deep
// in a large block it lies. Byte-level mutations of a sealed input break the
// seal, so they only ever get the plain checks. The seal is compared in a
// translation unit built without comparison tracing (fuzz/CMakeLists.txt):
// libFuzzer copies traced comparison operands into its inputs and would
// forge the seal.
#ifndef QVEK2_FUZZ_STRUCTURED_TARGET_H
#define QVEK2_FUZZ_STRUCTURED_TARGET_H

#include <cstring>

#include "field_damage.h"
#include "fuzz_targets.h"
#include "stream_generator.h"

namespace qvek2fuzz {

inline constexpr size_t kSealBytes = 8;
inline constexpr size_t kStructuredHeader = kSealBytes + kControlBytes;

// FNV-1a, 64 bits: only ever compared with itself, never stored in a stream.
inline uint64_t sealOf(const uint8_t* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

// An input for the target, at most maxSize bytes, from the decisions on the
// tape: control bytes, a valid stream and, two times in three, one to three
// damaged fields. A damaged or cut stream is never sealed.
inline Bytes writeStructuredInput(Tape& t, size_t maxSize) {
    if (maxSize < kStructuredHeader + 32) return Bytes(std::min<size_t>(maxSize, kStructuredHeader), 0);
    const uint8_t fastOnly = t.byte() & 0x80;
    const uint8_t inPiece = t.byte() & 0x7F;
    const uint8_t outPiece = t.byte() & 0x7F;  // the level cap stays off
    // Output limit less a little: a block of one byte still fits at the end.
    const GeneratedStream generated =
        generateStream(t, maxSize - kStructuredHeader, kOutputLimit - 300);
    const int damages = t.oneIn(3) ? 0 : 1 + static_cast<int>(t.below(3));
    Bytes stream = damages == 0 ? generated.bytes
                                : damageFields(generated.bytes, generated.fields, t, damages);
    bool sealed = damages == 0;
    if (stream.size() > maxSize - kStructuredHeader) {
        stream.resize(maxSize - kStructuredHeader);
        sealed = false;
    }
    uint64_t seal = sealOf(stream.data(), stream.size());
    if (!sealed) seal = ~seal;
    Bytes input(kStructuredHeader);
    for (size_t i = 0; i < kSealBytes; ++i) input[i] = static_cast<uint8_t>(seal >> (8 * i));
    input[kSealBytes] = static_cast<uint8_t>(fastOnly | inPiece);
    input[kSealBytes + 1] = outPiece;
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

inline int fuzzStructured(const uint8_t* data, size_t size) {
    if (size < kStructuredHeader) return 0;
    uint64_t seal = 0;
    for (size_t i = 0; i < kSealBytes; ++i) seal |= uint64_t{data[i]} << (8 * i);
    const uint8_t* body = data + kSealBytes;
    const Outcome& o = decompressBothModes(body, size - kSealBytes);
    const uint8_t* stream = body + kControlBytes;
    const size_t streamSize = size - kStructuredHeader;
    const bool levelCapped = (body[1] & 0x80) != 0 && streamSize > 3 && stream[3] > '1';
    if (seal == sealOf(stream, streamSize) && !levelCapped && !o.limited &&
        (o.status != QvStatus::STREAM_END || o.consumed != streamSize)) {
        fail("a valid stream, as written, did not decode to its end");
    }
    return 0;
}

}  // namespace qvek2fuzz

#endif
