// Writes light multi-block seeds for the decoder targets with the structure-
// aware target's generator: streams of three or four small blocks (a few
// kilobytes of output each), so that the plain decoder target starts from
// later blocks and the combined CRC without paying for large outputs.
//
//   fuzz_write_generated_seeds SEEDS_DIR     (fuzz/make_seeds.py runs it)
#include <cstdio>
#include <string>

#include "structured_target.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEEDS_DIR\n", argv[0]);
        return 2;
    }
    const std::string seeds = argv[1];
    // Tapes whose streams have three or four blocks at levels 1 to 5.
    for (const uint32_t tapeSeed : {1u, 2u, 4u, 7u, 19u}) {
        qvek2fuzz::Tape tape(nullptr, 0, tapeSeed);
        const qvek2fuzz::GeneratedStream generated = qvek2fuzz::generateStream(tape, 4000, 30000);
        const qvek2fuzz::Bytes& stream = generated.bytes;
        const std::string name = "generated_multi_block_" + std::to_string(tapeSeed);
        const uint64_t seal = qvek2fuzz::sealOf(stream.data(), stream.size());
        for (const bool sealed : {false, true}) {
            const std::string path = seeds + (sealed ? "/structured/" : "/decompress/") + name;
            std::FILE* out = std::fopen(path.c_str(), "wb");
            if (out == nullptr) return 1;
            if (sealed) {
                for (int i = 0; i < 8; ++i) std::fputc(static_cast<int>((seal >> (8 * i)) & 0xFF), out);
            }
            std::fputc(0, out);
            std::fputc(0, out);
            std::fwrite(stream.data(), 1, stream.size(), out);
            if (std::fclose(out) != 0) return 1;
        }
    }
    return 0;
}
