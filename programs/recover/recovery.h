// One run over one damaged file: map it, cut it into blocks, check each block
// and write it (or, with --list, only describe it), report, and give the exit
// value.
#ifndef QVEK2_RECOVER_RECOVERY_H
#define QVEK2_RECOVER_RECOVERY_H

namespace qvek2::recover {

struct Options {
    const char* programName = "qvek2recover";
    const char* inputName = nullptr;
    bool list = false;    // --list: describe, write nothing
    int verbosity = 1;    // 0 quiet, 1 the report, 2 and more: also streams and stray markers
};

inline constexpr int EXIT_ALL_INTACT = 0;
inline constexpr int EXIT_TROUBLE = 1;  // usage, input or output problems
inline constexpr int EXIT_DAMAGE = 2;   // damage found, or no block at all

int recoverFile(const Options& options);

}  // namespace qvek2::recover

#endif
