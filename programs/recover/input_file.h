// The damaged file, read by position: it may be far larger than memory, and
// the blocks are visited in order but each is read on its own.
#ifndef QVEK2_RECOVER_INPUT_FILE_H
#define QVEK2_RECOVER_INPUT_FILE_H

#include <cstddef>
#include <cstdint>

namespace qvek2::recover {

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False with errno set when the file cannot be opened or is a
    // directory; false with errno 0 when it is not a regular file.
    [[nodiscard]] bool open(const char* name);
    uint64_t size() const { return size_; }
    // Reads `length` bytes at `offset` (the caller keeps within size());
    // false with errno set on a read error or a file that shrank.
    [[nodiscard]] bool readAt(uint64_t offset, void* destination, size_t length) const;

private:
    int descriptor_ = -1;
    uint64_t size_ = 0;
};

}  // namespace qvek2::recover

#endif
