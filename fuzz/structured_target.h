// The structure-aware target. Its inputs are written by the custom mutator
// (structured_mutator.cpp) from the fuzz data: a valid stream from
// stream_generator.h, usually with a few fields damaged afterwards.
//
// Input layout:
//   bytes 0-7    seal: a hash of the stream, little-endian, for a stream
//                written from a recipe; 0 otherwise
//   bytes 8-11   recipe: the seed of the generator's tape, little-endian
//   bytes 12-15  recipe: the generator's output bound, little-endian; 0 (no
//                recipe) for a stream damaged or cut after it was written
//   bytes 16-17  the decoder targets' control bytes (fuzz_targets.h)
//   bytes 18-    the stream
//
// Every input gets the plain decoder target's checks. A stream that its
// recipe writes, byte for byte, must also decode to its end, taking every
// byte: a valid stream the decoder refuses or misreads (its CRCs then fail)
// is a decoder fault, however deep in a large block it lies.
//
// Why the target writes the stream again instead of trusting a mark: it
// used to take the seal alone for proof, and libFuzzer kept forging seals
// for short damaged streams. Its integer mutations turn a value into a
// simple relative (the mark of a damaged stream, the hash inverted, became
// the hash itself by an add of 1 and a negation), and where comparisons are
// traced (compiler flags, and memcmp hooked at run time whatever the flags)
// it copies the expected operand into the input. Any mark that the target
// merely checks can be forged one way or another. A recipe cannot: whatever
// the fuzzer copies or computes, an input passes only if its stream is
// exactly what the generator writes from the seed and bound, and so is
// really valid. The seal is only a quick test that spares writing the
// stream again where it has plainly changed (as most byte mutations change
// it); it proves nothing.
#ifndef QVEK2_FUZZ_STRUCTURED_TARGET_H
#define QVEK2_FUZZ_STRUCTURED_TARGET_H

#include <algorithm>

#include "field_damage.h"
#include "fuzz_targets.h"
#include "stream_generator.h"

namespace qvek2fuzz {

inline constexpr size_t kSealBytes = 8;
inline constexpr size_t kRecipeBytes = 8;
inline constexpr size_t kStructuredHeader = kSealBytes + kRecipeBytes + kControlBytes;

// The mutator's output bound: a block of one byte still fits below the
// decoding limit at the end, so every CRC of a recipe's stream is checked. A
// larger bound is no recipe (its streams could take long to write and would
// outrun what the target decodes).
inline constexpr uint32_t kRecipeOutputBound = static_cast<uint32_t>(kOutputLimit - 300);

struct Recipe {
    uint32_t seed = 0;
    uint32_t outputBound = 0;  // 0: none
};

// FNV-1a, 64 bits: only ever compared with itself, never stored in a stream.
inline uint64_t sealOf(const uint8_t* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

// The stream of a recipe, at most `budget` bytes. A recipe's tape is the
// generator alone (no fuzz data bytes), so that the seed is all it takes to
// write the same stream again.
inline GeneratedStream writeRecipe(const Recipe& recipe, size_t budget) {
    Tape tape(nullptr, 0, recipe.seed);
    return generateStream(tape, budget, recipe.outputBound);
}

// The header of a recipe's stream: its seal and the recipe.
inline void putRecipe(const Recipe& recipe, const Bytes& stream, uint8_t* header) {
    const uint64_t seal = sealOf(stream.data(), stream.size());
    for (size_t i = 0; i < kSealBytes; ++i) header[i] = static_cast<uint8_t>(seal >> (8 * i));
    for (size_t i = 0; i < 4; ++i) {
        header[kSealBytes + i] = static_cast<uint8_t>(recipe.seed >> (8 * i));
        header[kSealBytes + 4 + i] = static_cast<uint8_t>(recipe.outputBound >> (8 * i));
    }
}

// True if the stream is exactly what the recipe in the header writes. The
// generator takes the first of its attempts that fits the budget, so the
// stream's own size as the budget gives the same attempt again: every
// attempt before it was larger than the budget it was written for and so
// larger than the stream too. (Where no budget would do, a stream merely
// goes unchecked; only a stream the recipe does write is ever trusted.)
inline bool writtenByItsRecipe(const uint8_t* header, const uint8_t* stream, size_t size) {
    uint64_t seal = 0;
    for (size_t i = 0; i < kSealBytes; ++i) seal |= uint64_t{header[i]} << (8 * i);
    Recipe recipe;
    for (size_t i = 0; i < 4; ++i) {
        recipe.seed |= uint32_t{header[kSealBytes + i]} << (8 * i);
        recipe.outputBound |= uint32_t{header[kSealBytes + 4 + i]} << (8 * i);
    }
    if (recipe.outputBound == 0 || recipe.outputBound > kRecipeOutputBound) return false;
    if (seal != sealOf(stream, size)) return false;
    const Bytes written = writeRecipe(recipe, size).bytes;
    return written.size() == size && std::equal(written.begin(), written.end(), stream);
}

// An input for the target, at most maxSize bytes, from the decisions on the
// tape: control bytes, a stream written from the tape (so that a change to
// the fuzz data changes the stream from that decision on) and, two times in
// three, one to three damaged fields in it, with neither seal nor recipe.
// Otherwise the stream is that of a recipe whose seed the tape chooses. The
// choice follows the tape's stream, which is written all the same: the
// tape's first bytes are those of the current input's stream, whose
// signature is nearly the same for every input, and taken first they would
// all but fix the choice.
inline Bytes writeStructuredInput(Tape& t, size_t maxSize) {
    if (maxSize < kStructuredHeader + 32) return Bytes(std::min<size_t>(maxSize, kStructuredHeader), 0);
    const uint8_t fastOnly = t.byte() & 0x80;
    const uint8_t inPiece = t.byte() & 0x7F;
    const uint8_t outPiece = t.byte() & 0x7F;  // the level cap stays off
    const size_t budget = maxSize - kStructuredHeader;
    const GeneratedStream generated = generateStream(t, budget, kRecipeOutputBound);
    const int damages = t.oneIn(3) ? 0 : 1 + static_cast<int>(t.below(3));
    Bytes input(kStructuredHeader, 0);
    Bytes stream;
    if (damages == 0) {
        const Recipe recipe{t.word(), kRecipeOutputBound};
        stream = writeRecipe(recipe, budget).bytes;
        putRecipe(recipe, stream, input.data());
    } else {
        stream = damageFields(generated.bytes, generated.fields, t, damages);
        if (stream.size() > budget) stream.resize(budget);  // repeated bits
    }
    input[kSealBytes + kRecipeBytes] = static_cast<uint8_t>(fastOnly | inPiece);
    input[kSealBytes + kRecipeBytes + 1] = outPiece;
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

inline int fuzzStructured(const uint8_t* data, size_t size) {
    if (size < kStructuredHeader) return 0;
    const uint8_t* body = data + kSealBytes + kRecipeBytes;
    const Outcome& o = decompressBothModes(body, size - kSealBytes - kRecipeBytes);
    const uint8_t* stream = data + kStructuredHeader;
    const size_t streamSize = size - kStructuredHeader;
    const bool levelCapped = (body[1] & 0x80) != 0 && streamSize > 3 && stream[3] > '1';
    // The recipe is followed last: most inputs decode to their end or are
    // excused before the stream would have to be written again.
    if (!levelCapped && !o.limited && (o.status != QvStatus::STREAM_END || o.consumed != streamSize) &&
        writtenByItsRecipe(data, stream, streamSize)) {
        fail("a valid stream, as written, did not decode to its end");
    }
    return 0;
}

}  // namespace qvek2fuzz

#endif
