// The sample files of the data folder beside the project, read whole; an
// unreadable name gives no bytes, which each test reports as it sees fit.
#ifndef QVEK2_TEST_CORPUS_FILE_H
#define QVEK2_TEST_CORPUS_FILE_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<uint8_t> readCorpus(const std::string& name) {
    std::ifstream in(std::string(QVEK2_CORPUS_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#endif
