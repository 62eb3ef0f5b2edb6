#include "file_safety.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvek2::tool {

namespace {
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;

struct stat inputAttributes {};
bool haveInputAttributes = false;
}  // namespace

std::FILE* createOutputFile(const char* name, bool force) {
    // Removing and then creating exclusively (rather than truncating) means
    // that even with force a symbolic link planted under the output's name
    // is replaced, never written through.
    int removalErrno = 0;
    if (force && ::unlink(name) != 0 && errno != ENOENT) removalErrno = errno;
    const int descriptor =
        ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnly);
    if (descriptor < 0) {
        // What is still in the way (a directory, say) is better told by why
        // it could not be removed than by the bare fact that it exists.
        if (errno == EEXIST && removalErrno != 0) errno = removalErrno;
        return nullptr;
    }
    std::FILE* stream = ::fdopen(descriptor, "wb");
    if (stream == nullptr) {
        const int savedErrno = errno;
        ::close(descriptor);
        ::unlink(name);  // empty and ours: nothing is lost
        errno = savedErrno;
    }
    return stream;
}

void restrictNewOutput(std::FILE* output) {
    (void)::fchmod(fileno(output), ownerOnly);
}

void noteInputAttributes(std::FILE* input) {
    haveInputAttributes = ::fstat(fileno(input), &inputAttributes) == 0;
}

void copyFileAttributes(const char* inputName, const char* outputName) {
    struct stat input = inputAttributes;
    if (!haveInputAttributes && ::stat(inputName, &input) != 0) return;
    haveInputAttributes = false;
    // Work on a descriptor of the output we wrote, so that nothing swapped in
    // under its name since then receives the attributes.
    const int output = ::open(outputName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (output < 0) return;
    struct stat written {};
    if (::fstat(output, &written) == 0 && S_ISREG(written.st_mode)) {
        // Owner first: a change of owner clears the set-user and set-group
        // bits, which the mode below puts back. Unprivileged users can only
        // give the group, and only one they belong to.
        if (::fchown(output, input.st_uid, input.st_gid) != 0) {
            (void)::fchown(output, static_cast<uid_t>(-1), input.st_gid);
        }
        mode_t mode = input.st_mode & 07777;
        struct stat owned {};
        if (::fstat(output, &owned) != 0 || owned.st_gid != input.st_gid) {
            // The input's group rights must not pass to a group that never
            // had access to the data.
            mode &= static_cast<mode_t>(~(S_IRWXG | S_ISGID));
        }
        (void)::fchmod(output, mode);
        const struct timespec times[2] = {input.st_atim, input.st_mtim};
        (void)::futimens(output, times);
    }
    ::close(output);
}

}  // namespace qvek2::tool
