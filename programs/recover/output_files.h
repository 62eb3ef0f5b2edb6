// Writing the recovered blocks: names beside the input, creation as safe as
// the main tool's, and removal of a half-written file when the run is
// interrupted or a write fails.
#ifndef QVEK2_RECOVER_OUTPUT_FILES_H
#define QVEK2_RECOVER_OUTPUT_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvek2::recover {

struct OutputNaming {
    std::string directory;   // the input's directory with its final '/', or empty
    std::string baseName;    // the input's name without the directory
    unsigned digits;         // of the block number, at least 5

    // dir + "rec" + number + base name (+ ".qv2" unless it already ends so),
    // and ".damaged" after that for a block that is not intact: so the join
    // pattern rec*NAME.qv2 never takes a damaged block in.
    std::string nameFor(uint64_t blockNumber, bool intact) const;
    // The pattern that names every intact block of the run, as a shell word.
    std::string joinPattern() const;
    std::string damagedPattern() const;
    // What the joined data is called: the base name without ".qv2", or with
    // ".out" added where it has no such suffix; ".recovered" is added where a
    // file of that name is already in the current directory, so the shell's
    // redirection clobbers nothing.
    std::string joinTarget() const;
};

OutputNaming namingFor(const std::string& inputName, uint64_t blockMarkers);

// Puts a word in single quotes where the shell would otherwise read it
// differently.
std::string shellWord(const std::string& word);

// Catches interrupt and termination signals: a file being written is removed
// before the run ends with exit value 1.
void installInterruptCatcher(const char* programName);

// Creates `name` exclusively (no link followed, never over an existing
// entry, owner-only while written), writes the bytes, closes it and gives it
// the input's attributes. False with errno set on failure; a file this call
// created is removed again then.
[[nodiscard]] bool writeNewFile(const std::string& name, const std::vector<uint8_t>& bytes,
                                const char* inputName);

}  // namespace qvek2::recover

#endif
