// Damage to chosen fields of a stream whose field positions are known: a
// section is picked first (so that the few header fields are hit as often as
// the many symbol codes), then a field in it, then one of the changes below.
// Changes that delete or repeat bits shift everything after them, so they are
// applied from the last chosen field back to the first.
#ifndef QVEK2_FUZZ_FIELD_DAMAGE_H
#define QVEK2_FUZZ_FIELD_DAMAGE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "stream_generator.h"

namespace qvek2fuzz {

enum class Damage : uint8_t {
    FlipBit,     // one bit of the field inverted
    Zero,        // every bit of the field 0
    Ones,        // every bit of the field 1
    Nudge,       // the field's value one higher or lower
    Random,      // any value of the field's width
    Remove,      // the field's bits taken out
    Repeat,      // the field's bits written twice
    CutHere,     // the stream ends somewhere inside the field
};
inline constexpr uint32_t kDamageKinds = 8;

inline Bytes damageFields(const Bytes& stream, const std::vector<streamwriter::Field>& fields,
                          Tape& t, int count) {
    std::vector<uint8_t> bits(stream.size() * 8);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (stream[i / 8] >> (7 - i % 8)) & 1u;

    std::array<std::vector<size_t>, streamwriter::kSectionCount> bySection;
    for (size_t i = 0; i < fields.size(); ++i)
        bySection[static_cast<size_t>(fields[i].section)].push_back(i);
    std::vector<size_t> present;
    for (size_t s = 0; s < bySection.size(); ++s)
        if (!bySection[s].empty()) present.push_back(s);
    if (present.empty()) return stream;

    std::vector<size_t> chosen;
    for (int k = 0; k < count; ++k) {
        const auto& candidates = bySection[present[t.below(static_cast<uint32_t>(present.size()))]];
        chosen.push_back(candidates[t.below(static_cast<uint32_t>(candidates.size()))]);
    }
    std::sort(chosen.begin(), chosen.end(), [](size_t a, size_t b) { return a > b; });

    for (const size_t index : chosen) {
        const streamwriter::Field& field = fields[index];
        const size_t start = field.bit;
        const size_t width = static_cast<size_t>(field.width);
        if (start + width > bits.size()) continue;  // cut off by a later change
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value = (value << 1) | bits[start + i];
        const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
        switch (static_cast<Damage>(t.below(kDamageKinds))) {
            case Damage::FlipBit: value ^= uint64_t{1} << t.below(static_cast<uint32_t>(width)); break;
            case Damage::Zero: value = 0; break;
            case Damage::Ones: value = mask; break;
            case Damage::Nudge: value = t.oneIn(2) ? value + 1 : value - 1; break;
            case Damage::Random:
                value = uint64_t{t.word()} << 32;
                value |= t.word();
                break;
            case Damage::Remove:
                bits.erase(bits.begin() + static_cast<long>(start),
                           bits.begin() + static_cast<long>(start + width));
                continue;
            case Damage::Repeat: {
                const std::vector<uint8_t> copy(bits.begin() + static_cast<long>(start),
                                                bits.begin() + static_cast<long>(start + width));
                bits.insert(bits.begin() + static_cast<long>(start), copy.begin(), copy.end());
                continue;
            }
            case Damage::CutHere: bits.resize(start + t.below(static_cast<uint32_t>(width + 1))); continue;
        }
        value &= mask;
        for (size_t i = 0; i < width; ++i) bits[start + i] = (value >> (width - 1 - i)) & 1u;
    }

    Bytes damaged((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        damaged[i / 8] = static_cast<uint8_t>(damaged[i / 8] | bits[i] << (7 - i % 8));
    return damaged;
}

}  // namespace qvek2fuzz

#endif
