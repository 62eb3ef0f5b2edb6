#include "input_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvek2::recover {

InputFile::~InputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool InputFile::open(const char* name) {
    descriptor_ = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor_ < 0) return false;
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) return false;
    // Reading by position needs a file of known size; a FIFO or a terminal
    // would also hold the run waiting.
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = 0;
        return false;
    }
    size_ = static_cast<uint64_t>(status.st_size);
    return true;
}

bool InputFile::readAt(uint64_t offset, void* destination, size_t length) const {
    auto* at = static_cast<char*>(destination);
    while (length > 0) {
        const ssize_t got = ::pread(descriptor_, at, length, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {
            errno = EIO;  // the file shrank while we read it
            return false;
        }
        at += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace qvek2::recover
