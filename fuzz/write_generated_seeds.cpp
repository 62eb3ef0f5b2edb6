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
    // Recipes whose streams have three or four blocks at levels 1 to 5; the
    // structure-aware target's copies carry the recipe, so that it holds
    // them to decoding to their end.
    for (const uint32_t tapeSeed : {1u, 2u, 4u, 7u, 19u}) {
        const qvek2fuzz::Recipe recipe{tapeSeed, 30000};
        const qvek2fuzz::Bytes stream = qvek2fuzz::writeRecipe(recipe, 4000).bytes;
        const std::string name = "generated_multi_block_" + std::to_string(tapeSeed);
        for (const bool structured : {false, true}) {
            const std::string path = seeds + (structured ? "/structured/" : "/decompress/") + name;
            std::FILE* out = std::fopen(path.c_str(), "wb");
            if (out == nullptr) return 1;
            if (structured) {
                uint8_t header[qvek2fuzz::kSealBytes + qvek2fuzz::kRecipeBytes];
                qvek2fuzz::putRecipe(recipe, stream, header);
                std::fwrite(header, 1, sizeof header, out);
            }
            std::fputc(0, out);
            std::fputc(0, out);
            std::fwrite(stream.data(), 1, stream.size(), out);
            if (std::fclose(out) != 0) return 1;
        }
    }
    return 0;
}
