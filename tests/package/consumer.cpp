// A C++ user of the installed library: the buffer calls, the stdio-like
// calls and the file handles, including two streams stored back to back.
// usage: consumer DIRECTORY (a writable directory for its files)
#include <qvek2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Packs generated text and unpacks it again through three interfaces, comparing the result with
// the original after each. The buffer calls work in memory; the file handles then put two streams
// into one file and read them back through a chain of leftover bytes; the stdio-like calls finally
// overwrite that file with a single stream. A failed check ends the process with status 1 and a
// message on stderr, so later steps can rely on the earlier ones.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "c++ consumer: %s\n", what);
    std::exit(1);
}

// The result depends only on length and seed, so runs are repeatable. Bits 28 to 30 of the seed
// pick one of eight characters: seed 1 becomes 1015568748, whose bits give 3, hence 'd'.
std::vector<unsigned char> makeSample(size_t length, unsigned seed) {
    std::vector<unsigned char> data(length);
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // A small alphabet with runs: compressible but not trivial.
        data[i] = static_cast<unsigned char>("abcde  \n"[(seed >> 28) & 7u]);
    }
    return data;
}

std::vector<unsigned char> compressBuffer(const std::vector<unsigned char>& data, int level) {
    // Leaves room for data that grows: 180000 bytes get 182400. The length goes in as this
    // capacity and comes back as the packed size.
    std::vector<unsigned char> packed(data.size() + data.size() / 100 + 600);
    auto length = static_cast<uint32_t>(packed.size());
    if (qvBuffToBuffCompress(packed.data(), &length, data.data(),
                             static_cast<uint32_t>(data.size()), level, 0, 30) != QvStatus::OK)
        fail("qvBuffToBuffCompress");
    packed.resize(length);
    return packed;
}

}  // namespace

int main(int argc, char** argv) {
    // The second argument, the configured version text, is checked by the C
    // consumer.
    if (argc != 3) fail("usage: consumer DIRECTORY VERSION_TEXT");
    const std::string path = std::string(argv[1]) + "/cxx_consumer.qv2";
    const auto first = makeSample(180000, 1);
    const auto second = makeSample(33333, 2);

    // Buffer calls.
    const auto packed = compressBuffer(first, 1);
    std::vector<unsigned char> restored(first.size());
    auto restoredLength = static_cast<uint32_t>(restored.size());
    // Comparing whole vectors also catches short output, since the sample holds no zero bytes like
    // those restored starts with.
    if (qvBuffToBuffDecompress(restored.data(), &restoredLength, packed.data(),
                               static_cast<uint32_t>(packed.size()), 1, 0) != QvStatus::OK ||
        restored != first)
        fail("buffer round trip");

    // File handles: two streams into one file, read back with the leftover
    // bytes of the first handing over to the second.
    FILE* file = std::fopen(path.c_str(), "w+b");
    if (file == nullptr) fail("creating the file");
    // Both writers share one FILE, so the second stream starts where the first ended.
    for (const auto* data : {&first, &second}) {
        QvStatus status;
        QvFile* writer = qvWriteOpen(&status, file, 3, 0, 0);
        if (writer == nullptr) fail("qvWriteOpen");
        qvWrite(&status, writer, data->data(), static_cast<int32_t>(data->size()));
        if (status != QvStatus::OK) fail("qvWrite");
        uint32_t in = 0, out = 0;
        qvWriteClose(&status, writer, 0, &in, &out);
        if (status != QvStatus::OK || in != data->size() || out == 0) fail("qvWriteClose");
    }
    // C requires repositioning between writing and reading on the same FILE.
    std::rewind(file);
    std::vector<unsigned char> joined;
    std::vector<unsigned char> leftover;
    for (int streamNumber = 0; streamNumber < 2; ++streamNumber) {
        QvStatus status;
        QvFile* reader = qvReadOpen(&status, file, 0, 0, leftover.data(),
                                    static_cast<int32_t>(leftover.size()));
        if (reader == nullptr) fail("qvReadOpen");
        unsigned char piece[5000];
        do {
            const int32_t got = qvRead(&status, reader, piece, static_cast<int32_t>(sizeof piece));
            if (status != QvStatus::OK && status != QvStatus::STREAM_END) fail("qvRead");
            // Appended before the loop tests for STREAM_END, because the call that reports the end
            // may also deliver the last bytes.
            joined.insert(joined.end(), piece, piece + got);
        } while (status != QvStatus::STREAM_END);
        void* unused = nullptr;
        int32_t unusedCount = 0;
        qvReadGetUnused(&status, reader, &unused, &unusedCount);
        if (status != QvStatus::OK) fail("qvReadGetUnused");
        const auto* bytes = static_cast<unsigned char*>(unused);
        // The reader may have taken bytes of the second stream from the file already; without them
        // the next reader would start in mid-stream.
        leftover.assign(bytes, bytes + unusedCount);  // copied before the close
        qvReadClose(&status, reader);
        if (status != QvStatus::OK) fail("qvReadClose");
    }
    std::fclose(file);
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    // Nothing follows the second stream, so no bytes may be left over.
    if (joined != expected || !leftover.empty()) fail("two streams back to back");

    // Stdio-like calls on the same path.
    QvFile* handle = qvOpen(path.c_str(), "wb9");
    if (handle == nullptr || qvWriteBytes(handle, second.data(),
                                          static_cast<int32_t>(second.size())) < 0)
        fail("qvOpen/qvWriteBytes");
    qvClose(handle);
    handle = qvOpen(path.c_str(), "rb");
    if (handle == nullptr) fail("qvOpen for reading");
    // Ten bytes more than the data, so the read must stop at the stream's end and return 33333,
    // not 33343.
    std::vector<unsigned char> back(second.size() + 10);
    const int32_t got = qvReadBytes(handle, back.data(), static_cast<int32_t>(back.size()));
    // Starts nonzero so that the check proves qvError stored 0.
    int32_t code = 1;
    if (got != static_cast<int32_t>(second.size()) || qvReadBytes(handle, back.data(), 1) != 0 ||
        std::strcmp(qvError(handle, &code), "OK") != 0 || code != 0)
        fail("qvReadBytes");
    qvClose(handle);
    back.resize(second.size());
    if (back != second) fail("stdio-like round trip");

    std::printf("c++ consumer: ok (library %s)\n", qvLibVersion());
    return 0;
}
