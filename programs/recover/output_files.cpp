#include "output_files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_safety.h"
#include "signal_safety.h"

namespace qvek2::recover {
namespace {

constexpr const char* kSuffix = ".qv2";

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool exists(const std::string& name) {
    struct stat status {};
    return ::lstat(name.c_str(), &status) == 0;
}

// What the catcher reads: the name of the file being written, complete
// before `writing` is set, and the program name for its message.
char currentName[4096];
volatile std::sig_atomic_t writing = 0;
const char* catcherProgramName = "qvek2recover";

void sayRaw(const char* text) { programs::writeToStandardError(text); }

extern "C" void onInterrupt(int) {
    sayRaw("\n");
    sayRaw(catcherProgramName);
    sayRaw(": Control-C or similar caught, quitting.\n");
    if (writing != 0) {
        sayRaw(catcherProgramName);
        sayRaw(": Deleting the unfinished output file ");
        sayRaw(currentName);
        sayRaw("; the files written before it are complete.\n");
        ::unlink(currentName);
    }
    _exit(1);
}

// Held while a file changes from not ours to ours and back, so that the
// catcher never deletes a file we did not make or misses one we did.
class SignalsHeld : public programs::CleanUpSignalsHeld {
public:
    SignalsHeld() : CleanUpSignalsHeld(programs::OnRelease::UNBLOCK) {}
};

}  // namespace

std::string OutputNaming::nameFor(uint64_t blockNumber, bool intact) const {
    char number[32];
    std::snprintf(number, sizeof number, "%0*llu", static_cast<int>(digits),
                  static_cast<unsigned long long>(blockNumber));
    std::string name = directory + "rec" + number + baseName;
    if (!endsWith(baseName, kSuffix)) name += kSuffix;
    if (!intact) name += ".damaged";
    return name;
}

std::string OutputNaming::joinPattern() const {
    const std::string tail = endsWith(baseName, kSuffix) ? baseName : baseName + kSuffix;
    return shellWord(directory + "rec") + "*" + shellWord(tail);
}

std::string OutputNaming::damagedPattern() const {
    const std::string tail = endsWith(baseName, kSuffix) ? baseName : baseName + kSuffix;
    return shellWord(directory + "rec") + "*" + shellWord(tail + ".damaged");
}

std::string OutputNaming::joinTarget() const {
    std::string target = baseName;
    if (endsWith(target, kSuffix) && target.size() > std::strlen(kSuffix)) {
        target.resize(target.size() - std::strlen(kSuffix));
    } else {
        target += ".out";
    }
    if (exists(target)) target += ".recovered";
    return shellWord(target);
}

OutputNaming namingFor(const std::string& inputName, uint64_t blockMarkers) {
    OutputNaming naming;
    const size_t slash = inputName.rfind('/');
    naming.directory = slash == std::string::npos ? "" : inputName.substr(0, slash + 1);
    naming.baseName = slash == std::string::npos ? inputName : inputName.substr(slash + 1);
    // Every name of a run has the same width, so the shell's sorted pattern
    // gives the blocks in file order. A block marker count bounds the block
    // count from above.
    unsigned digits = 1;
    for (uint64_t n = blockMarkers; n >= 10; n /= 10) ++digits;
    naming.digits = digits < 5 ? 5 : digits;
    return naming;
}

std::string shellWord(const std::string& word) {
    bool plain = !word.empty();
    for (const char c : word) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("._/+-,:=@%", c) != nullptr;
        if (!safe) plain = false;
    }
    if (plain) return word;
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void installInterruptCatcher(const char* programName) {
    catcherProgramName = programName;
    programs::installCleanUpCatcher(onInterrupt);
}

bool writeNewFile(const std::string& name, const std::vector<uint8_t>& bytes, const char* inputName) {
    if (name.size() >= sizeof currentName) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::FILE* output = nullptr;
    {
        const SignalsHeld held;
        output = programs::createOutputFile(name.c_str(), false);
        if (output == nullptr) return false;
        std::memcpy(currentName, name.c_str(), name.size() + 1);
        writing = 1;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size() &&
                   std::fflush(output) == 0;
    int savedErrno = errno;
    // The input's attributes, through the open descriptor before the close
    // as the main tool gives them; nothing is deleted, so nothing is synced.
    if (written) {
        if (std::FILE* input = std::fopen(inputName, "rb"); input != nullptr) {
            programs::noteInputAttributes(input, false);
            std::fclose(input);
            (void)programs::settleOutput(output, name.c_str());
        }
    }
    const bool closed = std::fclose(output) == 0;
    if (written && !closed) savedErrno = errno;
    const SignalsHeld held;
    writing = 0;
    if (!written || !closed) {
        ::unlink(name.c_str());
        errno = savedErrno;
        return false;
    }
    return true;
}

}  // namespace qvek2::recover
