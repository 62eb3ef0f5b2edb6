/* A plain C user of the installed library: the buffer calls and the
 * stdio-like calls, checked against each other.
 * usage: consumer DIRECTORY VERSION_TEXT (a writable directory for its files,
 * the version text the build was configured with) */
#include <qvek2.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void fail(const char* what) {
    fprintf(stderr, "c consumer: %s\n", what);
    exit(1);
}

/* Text-like bytes with long repeats, so that every stage has work to do. */
static void fillSample(unsigned char* data, size_t length) {
    static const char* const words[] = {"block ", "sorting ", "qvek2 ", "stream ", "\n",
                                        "aaaaaaaaaaaaaaaaaaaa", "compressor ", "0123456789"};
    uint32_t seed = 12345u;
    size_t at = 0;
    while (at < length) {
        const char* word;
        size_t wordLength;
        seed = seed * 1103515245u + 12345u;
        word = words[(seed >> 16) % 8u];
        wordLength = strlen(word);
        if (wordLength > length - at) wordLength = length - at;
        memcpy(data + at, word, wordLength);
        at += wordLength;
    }
}

int main(int argc, char** argv) {
    enum { kSampleLength = 250000, kLevel = 2 };
    unsigned char* sample;
    unsigned char* packed;
    unsigned char* restored;
    unsigned char* fromFile;
    uint32_t packedRoom = kSampleLength + kSampleLength / 100 + 600;
    uint32_t packedLength = packedRoom;
    uint32_t restoredLength = kSampleLength;
    char path[4096];
    QvFile* handle;
    FILE* raw;
    long fileLength;
    int32_t code = 1;
    int32_t got;
    size_t total = 0;
    size_t at;

    if (argc != 3) fail("usage: consumer DIRECTORY VERSION_TEXT");
    if (strcmp(qvLibVersion(), argv[2]) != 0) fail("unexpected library version");
#if !defined(QVEK2_VERSION_NUMBER) || QVEK2_VERSION_NUMBER < 20000
#error "the installed header carries no version macros"
#endif
    if (strcmp(qvLibVersion(), QVEK2_VERSION_TEXT) != 0) fail("header and library versions differ");
    if (strcmp(qvStatusName(QV_DATA_ERROR_MAGIC), "DATA_ERROR_MAGIC") != 0) fail("qvStatusName");

    sample = malloc(kSampleLength);
    packed = malloc(packedRoom);
    restored = malloc(kSampleLength);
    fromFile = malloc(packedRoom);
    if (!sample || !packed || !restored || !fromFile) fail("out of memory");
    fillSample(sample, kSampleLength);

    /* Buffer to buffer and back. */
    if (qvBuffToBuffCompress(packed, &packedLength, sample, kSampleLength, kLevel, 0, 0) != QV_OK)
        fail("qvBuffToBuffCompress");
    if (packedLength >= kSampleLength / 4) fail("sample hardly compressed");
    if (qvBuffToBuffDecompress(restored, &restoredLength, packed, packedLength, 0, 0) != QV_OK)
        fail("qvBuffToBuffDecompress");
    if (restoredLength != kSampleLength || memcmp(restored, sample, kSampleLength) != 0)
        fail("buffer round trip differs");

    /* The same data through a file written with the stdio-like calls, in
     * pieces that do not line up with anything. */
    snprintf(path, sizeof path, "%s/c_consumer.qv2", argv[1]);
    handle = qvOpen(path, "w2");
    if (handle == NULL) fail("qvOpen for writing");
    for (at = 0; at < kSampleLength; at += 7001) {
        int32_t piece = (int32_t)(kSampleLength - at < 7001 ? kSampleLength - at : 7001);
        if (qvWriteBytes(handle, sample + at, piece) != piece) fail("qvWriteBytes");
    }
    if (qvFlush(handle) != 0) fail("qvFlush");
    qvClose(handle);

    /* Both interfaces write the same stream for the same level. */
    raw = fopen(path, "rb");
    if (raw == NULL) fail("reopening the written file");
    fileLength = (long)fread(fromFile, 1, packedRoom, raw);
    fclose(raw);
    if ((uint32_t)fileLength != packedLength || memcmp(fromFile, packed, packedLength) != 0)
        fail("file differs from the buffer result");

    memset(restored, 0, kSampleLength);
    handle = qvOpen(path, "rs");
    if (handle == NULL) fail("qvOpen for reading");
    while ((got = qvReadBytes(handle, restored + total, 4096)) > 0) {
        total += (size_t)got;
        if (total > kSampleLength) fail("more bytes than written");
    }
    if (got < 0) fail("qvReadBytes");
    if (strcmp(qvError(handle, &code), "OK") != 0 || code != 0) fail("qvError after the end");
    qvClose(handle);
    if (total != kSampleLength || memcmp(restored, sample, kSampleLength) != 0)
        fail("file round trip differs");

    free(sample);
    free(packed);
    free(restored);
    free(fromFile);
    printf("c consumer: ok\n");
    return 0;
}
