#include "directory_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_operations.h"
#include "settings.h"

namespace qvek2::tool {
namespace {

// The whole listing is read before any file is handled: compressing adds
// entries to the directory (f.qv2) that must not come round again.
bool listDirectory(const std::string& directory, std::vector<std::string>& names) {
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) return false;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int readErrno = errno;
    ::closedir(stream);
    errno = readErrno;
    // Byte order, not the locale's, so that every run takes files in one order.
    std::sort(names.begin(), names.end());
    return readErrno == 0;
}

void walk(const std::string& directory, bool compressedOnly, void (*operation)(const char*)) {
    std::vector<std::string> names;
    if (!listDirectory(directory, names)) {
        std::fprintf(stderr, "%s: Can't read directory %s: %s.\n", programName, directory.c_str(),
                     std::strerror(errno));
        anyFileRefused = true;
        if (names.empty()) return;
    }
    const bool endsInSlash = !directory.empty() && directory.back() == '/';
    for (const std::string& name : names) {
        const std::string path = endsInSlash ? directory + name : directory + "/" + name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            // Gone since the listing: the operation says so in its own words.
            operation(path.c_str());
        } else if (S_ISDIR(status.st_mode)) {
            walk(path, compressedOnly, operation);
        } else if (S_ISREG(status.st_mode) && (!compressedOnly || hasCompressedSuffix(path.c_str()))) {
            operation(path.c_str());
        }
        // Symbolic links, devices, FIFOs and sockets are not files to compress.
    }
}

}  // namespace

bool isDirectory(const char* name) {
    struct stat status {};
    return ::stat(name, &status) == 0 && S_ISDIR(status.st_mode);
}

void forEachFileUnder(const char* directory, bool compressedOnly, void (*operation)(const char*)) {
    walk(directory, compressedOnly, operation);
}

}  // namespace qvek2::tool
