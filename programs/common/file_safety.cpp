#include "file_safety.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace qvek2::programs {

namespace {
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;

struct stat inputAttributes {};
bool haveInputAttributes = false;
bool outputMustBeDurable = false;

// EINVAL is how a file system says it has nothing to synchronise (some
// network and pseudo file systems); the data is then as safe as it gets.
bool synchronised(int result) { return result == 0 || errno == EINVAL; }

void giveInputAttributes(int output, const struct stat& input) {
    // Owner first: a change of owner clears the set-user and set-group bits,
    // which the mode below decides about. Unprivileged users can only give
    // the group, and only one they belong to.
    if (::fchown(output, input.st_uid, input.st_gid) != 0 &&
        ::fchown(output, static_cast<uid_t>(-1), input.st_gid) != 0) {
        // Not even the group: the fstat below finds that out and withholds
        // the group rights.
    }
    mode_t mode = input.st_mode & 07777;
    struct stat owned {};
    const bool known = ::fstat(output, &owned) == 0;
    if (!known || owned.st_gid != input.st_gid) {
        // The input's group rights must not pass to a group that never had
        // access to the data.
        mode &= static_cast<mode_t>(~(S_IRWXG | S_ISGID));
    }
    if (!known || owned.st_uid != input.st_uid || owned.st_gid != input.st_gid) {
        // A program that runs as the input's owner or group must not come to
        // run as whoever wrote the output.
        mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
    }
    (void)::fchmod(output, mode);
    const struct timespec times[2] = {input.st_atim, input.st_mtim};
    (void)::futimens(output, times);
}

// The directory entry that names the output must reach the disk as well as
// its data, or after a crash the data could be there under no name. Where the
// directory cannot be opened for reading (write and search rights only),
// synchronising the whole file system is the one way left.
bool synchroniseDirectoryOf(int output, const char* name) {
    char directory[PATH_MAX];
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
        std::strcpy(directory, ".");
    } else {
        const std::size_t length = slash == name ? 1 : static_cast<std::size_t>(slash - name);
        // A directory name no buffer holds cannot be opened by name either.
        if (length >= sizeof directory) return synchronised(::syncfs(output));
        std::memcpy(directory, name, length);
        directory[length] = '\0';
    }
    const int descriptor = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return synchronised(::syncfs(output));
    const bool done = synchronised(::fsync(descriptor));
    const int savedErrno = errno;
    ::close(descriptor);
    errno = savedErrno;
    return done;
}
}  // namespace

bool isInputItself(std::FILE* input, const char* name) {
    struct stat reading {};
    struct stat named {};
    if (::fstat(fileno(input), &reading) != 0 || ::stat(name, &named) != 0) return false;
    return reading.st_dev == named.st_dev && reading.st_ino == named.st_ino;
}

bool isStandardOutputInput(std::FILE* input) {
    struct stat reading {};
    struct stat writing {};
    if (::fstat(fileno(input), &reading) != 0 || ::fstat(STDOUT_FILENO, &writing) != 0)
        return false;
    // Only a regular file can feed its own output back: /dev/null or a
    // terminal on both sides is one inode too, and harmless.
    return S_ISREG(writing.st_mode) && reading.st_dev == writing.st_dev &&
           reading.st_ino == writing.st_ino;
}

std::FILE* createOutputFile(const char* name, bool replace) {
    // Removing and then creating exclusively (rather than truncating) means
    // that even when replacing, a symbolic link planted under the output's name
    // is replaced, never written through.
    int removalErrno = 0;
    if (replace && ::unlink(name) != 0 && errno != ENOENT) removalErrno = errno;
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

void noteInputAttributes(std::FILE* input, bool inputWillBeDeleted) {
    haveInputAttributes = ::fstat(fileno(input), &inputAttributes) == 0;
    outputMustBeDurable = inputWillBeDeleted;
}

bool settleOutput(std::FILE* output, const char* name) {
    const int descriptor = fileno(output);
    if (haveInputAttributes) giveInputAttributes(descriptor, inputAttributes);
    haveInputAttributes = false;
    if (!outputMustBeDurable) return true;
    outputMustBeDurable = false;
    return synchronised(::fsync(descriptor)) && synchroniseDirectoryOf(descriptor, name);
}

}  // namespace qvek2::programs
