/*
 * libqvek2 -- block-sorting compression library, public interface.
 *
 * The calls are grouped by lifecycle:
 *   1. the stream record and its status codes,
 *   2. streaming compression   (qvCompressInit / qvCompress / qvCompressEnd),
 *   3. streaming decompression (qvDecompressInit / qvDecompress / qvDecompressEnd),
 *   4. file handles over stdio streams (qvWriteOpen ... qvReadClose),
 *   5. buffer-to-buffer and stdio-like conveniences (qvBuffToBuff*, qvOpen ...),
 *   6. version: compile-time macros and qvLibVersion, and the names of the
 *      status codes,
 *   7. the block index of a compressed buffer (qvIndexBuild ... qvIndexFree).
 *
 * Marked "Addition": calls and macros beyond the original interface (the
 * worker calls, the 64-bit totals, the status names, the version macros and
 * the block index).
 * Programs written for the original interface compile and behave the same
 * without them.
 *
 * Every call has C linkage so that C programs and other languages can use the
 * library. In C++ the status and action codes are scoped enumerations
 * (QvStatus::OK, QvAction::RUN) so that no bare name such as OK or RUN lands in
 * the caller's global namespace; in C the same values are plain constants with
 * a QV_ prefix (QV_OK, QV_RUN).
 *
 * Thread safety: the library keeps no mutable global state. One stream record
 * (or file handle) serves one caller at a time; different records may be used
 * from different threads concurrently.
 *
 * Memory: every allocation of the streaming calls goes through the record's
 * allocate/release hooks (defaults: malloc/free) and happens once per stream.
 * The one exception is a stream given workers: the threads it starts get
 * their stacks and bookkeeping from the C library (pthread_create), not
 * through the hooks.
 * The library never closes a FILE it was handed, never throws and never exits,
 * except that a failed internal consistency check prints an internal-error
 * report and ends the process with exit code 3.
 */
#ifndef QVEK2_H
#define QVEK2_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#  define QV_API __declspec(dllexport)
#elif defined(__GNUC__)
#  define QV_API __attribute__((visibility("default")))
#else
#  define QV_API
#endif

/* ------------------------------------------------------------------------ */
/* 1. Status codes and actions                                               */
/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
/* Positive values report progress, zero plain success, negative values failure. */
enum class QvStatus : int32_t {
    OK = 0,
    RUN_OK = 1,
    FLUSH_OK = 2,
    FINISH_OK = 3,
    STREAM_END = 4,
    SEQUENCE_ERROR = -1,
    PARAM_ERROR = -2,
    MEM_ERROR = -3,
    DATA_ERROR = -4,
    DATA_ERROR_MAGIC = -5,
    IO_ERROR = -6,
    UNEXPECTED_EOF = -7,
    OUTBUFF_FULL = -8,
};

enum class QvAction : int32_t {
    RUN = 0,
    FLUSH = 1,
    FINISH = 2,
};
#else
typedef int32_t QvStatus;
typedef int32_t QvAction;
enum {
    QV_OK = 0,
    QV_RUN_OK = 1,
    QV_FLUSH_OK = 2,
    QV_FINISH_OK = 3,
    QV_STREAM_END = 4,
    QV_SEQUENCE_ERROR = -1,
    QV_PARAM_ERROR = -2,
    QV_MEM_ERROR = -3,
    QV_DATA_ERROR = -4,
    QV_DATA_ERROR_MAGIC = -5,
    QV_IO_ERROR = -6,
    QV_UNEXPECTED_EOF = -7,
    QV_OUTBUFF_FULL = -8
};
enum { QV_RUN = 0, QV_FLUSH = 1, QV_FINISH = 2 };
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* The stream record                                                         */
/* ------------------------------------------------------------------------ */

/* Allocation hooks. The library always asks for (total bytes, 1) and releases
 * each block it obtained exactly once, never with a null pointer. */
typedef void* (*QvAllocateHook)(void* hookContext, uint32_t count, uint32_t size);
typedef void (*QvReleaseHook)(void* hookContext, void* pointer);

/* Owned by the caller. While it holds a state (between an init call and the
 * matching end call) it must not be copied or moved: every call checks that
 * the state's back pointer names this very record and returns PARAM_ERROR
 * otherwise. The two totals are 32-bit and wrap silently after 4 GiB. */
typedef struct QvStream {
    const uint8_t* nextInput;   /* next input byte; advanced by the library */
    uint32_t inputAvailable;    /* bytes at nextInput; decremented by the library */
    uint32_t inputConsumed;     /* total input taken since init */
    uint8_t* nextOutput;        /* where the next output byte goes */
    uint32_t outputSpace;       /* free room at nextOutput */
    uint32_t outputProduced;    /* total output produced since init */
    void* privateState;         /* library state; null when there is none */
    QvAllocateHook allocate;    /* null: malloc-based default stored by init */
    QvReleaseHook release;      /* null: free-based default stored by init */
    void* hookContext;          /* passed unchanged to both hooks */
} QvStream;

/* ------------------------------------------------------------------------ */
/* 2. Streaming compression                                                  */
/* ------------------------------------------------------------------------ */

/* blockLevel 1..9 (blocks of 100000 x level bytes), workFactor 0..250 (0 means
 * 30), verbosity is not range-tested here. Allocates about 8 x 100000 x level
 * bytes once. Returns OK, PARAM_ERROR (nothing allocated, hooks untouched) or
 * MEM_ERROR (everything obtained is given back). */
QV_API QvStatus qvCompressInit(QvStream* stream, int32_t blockLevel, int32_t verbosity,
                               int32_t workFactor);

/* Advances compression with RUN, FLUSH or FINISH. Returns RUN_OK, FLUSH_OK,
 * FINISH_OK, STREAM_END, SEQUENCE_ERROR or PARAM_ERROR. During a FLUSH or
 * FINISH the caller must offer exactly the input not yet taken. */
QV_API QvStatus qvCompress(QvStream* stream, QvAction action);

/* Releases the state in any mode. Returns OK or PARAM_ERROR. */
QV_API QvStatus qvCompressEnd(QvStream* stream);

/* Addition: workers (compression and decompression alike).
 *
 * A stream starts with 1 worker: the library then starts no thread and runs
 * exactly the single-threaded code. With more, the stream owns that many
 * threads, started as work arrives and joined by its end call; the output
 * bytes, the statuses, the totals and the verbosity 2-4 diagnostics are the
 * same for every count (where in a run of calls they appear is said with
 * each call below). The record is still used by one caller thread at a
 * time, and workers never touch the caller's buffers. */
#define QV_MAX_WORKERS 256

/* Addition. Gives a compression stream `workers` threads (1..QV_MAX_WORKERS). Only
 * between qvCompressInit and the first qvCompress call; later it is a
 * SEQUENCE_ERROR. OK; PARAM_ERROR (null or foreign record, count out of
 * range); MEM_ERROR (the stream keeps its previous count and stays usable;
 * nothing obtained by this call is kept).
 *
 * With workers the stream works ahead of the caller: a RUN takes input
 * while a job is free and returns without waiting for the blocks it handed
 * on, so a single RUN may take more input and deliver fewer bytes than with
 * 1 worker (and a RUN with neither input nor ready output is RUN_OK or
 * PARAM_ERROR as blocks finish). At every completed FLUSH and FINISH, and
 * over the whole stream, the bytes delivered, the totals and the
 * diagnostics are those of 1 worker; a FLUSH or FINISH call waits for the
 * blocks it needs, and with no output room it cannot make progress and says
 * so as with 1 worker.
 *
 * Each worker allocates, through the
 * stream's hooks and on top of what qvCompressInit took, 400000 x level +
 * 313876 bytes once (its sort arrays); the stream has workers + (workers +
 * 1) / 2 blocks in flight, of which those being sorted and two more have a
 * work array of 400000 x level + 136 bytes and the others (those that wait
 * for an older block) a buffer of 100000 x level bytes and a sixty-fourth
 * more, plus 8. That is at most 1000000 x level + 314080 bytes per worker,
 * 9.3 MB at level 9, as much up to four workers and less from five on
 * (125.4 MB for 15 workers at level 9, 8.4 MB each); for each block's
 * collected diagnostics another 128 kB at verbosity 2 and 3 and 8.5 MB at
 * verbosity 4. */
QV_API QvStatus qvCompressSetWorkers(QvStream* stream, int32_t workers);

/* ------------------------------------------------------------------------ */
/* 3. Streaming decompression                                                */
/* ------------------------------------------------------------------------ */

/* verbosity 0..4, small 0 (4 bytes per block byte) or 1 (2.5 bytes per block
 * byte, slower). Block memory is obtained when the stream's level digit is
 * read. Returns OK, PARAM_ERROR or MEM_ERROR. */
QV_API QvStatus qvDecompressInit(QvStream* stream, int32_t verbosity, int32_t small);

/* Decompresses as far as input and output room allow. Returns OK (more input
 * or more room needed), STREAM_END, SEQUENCE_ERROR, PARAM_ERROR, DATA_ERROR,
 * DATA_ERROR_MAGIC or MEM_ERROR. A block's bytes are delivered before its CRC
 * is checked. No byte after the end of the stream is taken from the input. */
QV_API QvStatus qvDecompress(QvStream* stream);

/* Releases the state in any state. Returns OK or PARAM_ERROR. */
QV_API QvStatus qvDecompressEnd(QvStream* stream);

/* Addition. Gives a decompression stream `workers` threads (1..QV_MAX_WORKERS). Only
 * between qvDecompressInit and the first qvDecompress call; later it is a
 * SEQUENCE_ERROR. OK, PARAM_ERROR or MEM_ERROR (the stream keeps its
 * previous count and stays usable).
 *
 * With workers the stream reads ahead: a call takes the input offered and
 * returns OK to ask for more while blocks are still being decoded, so OK
 * with output room left no longer proves the input short. A caller whose
 * input has ended calls qvDecompress without input (inputAvailable 0) until
 * it returns STREAM_END or a failure, or OK with no byte delivered: only
 * then is the stream truncated. That closing call settles everything
 * exactly as 1 worker would: the bytes delivered, every status and every
 * diagnostic are those of 1 worker, and no byte after the end of the stream
 * is ever taken. After a failure, more input may have been taken than 1
 * worker takes. The file handle and buffer calls do all this themselves.
 *
 * Memory, once the stream's level L is known (through the hooks, on the
 * caller's thread), in bytes per block byte (100000 x L block bytes): per
 * worker its array of 3 for the walks in fast mode (from nine workers on
 * the walks share max(8, workers / 2 + 1) of them) or its own link array
 * of 2.5 in small mode, one and a quarter blocks in flight (workers +
 * (workers + 3) / 4 of them) at 2.25 each in fast mode and 1.25 in small
 * mode (as read, as walked, and where its runs are: small mode walks over
 * the block as read) and 1.125 of read-ahead window, so at most 7.0 (fast)
 * or 5.2 (small), about 6.3 or 4.7 MB at level 9 (5.6 and 5.0 MB in fast
 * mode with 15 workers); plus 2.25 per stream and about 90 kB per worker
 * of tables and input pads. The blocks as read and the window are written,
 * and so become resident, only as far as the compressed blocks need.
 * Should that memory not be had, the stream
 * decodes with 1 worker. */
QV_API QvStatus qvDecompressSetWorkers(QvStream* stream, int32_t workers);

/* ------------------------------------------------------------------------ */
/* 4. File handles over stdio streams                                        */
/* ------------------------------------------------------------------------ */

/* Size of a handle's buffer: compressed data moves in pieces of at most this. */
#define QV_FILE_BUFFER_SIZE 5000

/* Opaque handle. Every call takes a status out-pointer first (may be null);
 * on a non-null handle the same status is also kept in the handle. The FILE
 * belongs to the caller and is never closed by these calls.
 *
 * A handle is allocated from the heap by an open call (not through any stream
 * hooks; its stream state uses the library's malloc-based defaults) and
 * released by a close call that succeeds. A failing call on a handle leaves
 * it open with the status kept in it. "The file fails" below means that the
 * FILE's error indicator (ferror) is set. One handle serves one thread at a
 * time. */
typedef struct QvFile QvFile;

/* Opens a write handle compressing onto file. blockLevel 1..9, verbosity
 * 0..4, workFactor 0..250 (0 means 30). Returns null with PARAM_ERROR,
 * IO_ERROR (the file fails) or MEM_ERROR; nothing is left allocated then. */
QV_API QvFile* qvWriteOpen(QvStatus* status, FILE* file, int32_t blockLevel,
                           int32_t verbosity, int32_t workFactor);
/* Takes all length bytes (compressed output reaches the file in pieces as
 * blocks complete). OK; PARAM_ERROR (null handle or data, negative length),
 * SEQUENCE_ERROR (read handle), IO_ERROR (the file fails or a write is
 * short). After a failure the handle can only be closed. */
QV_API void qvWrite(QvStatus* status, QvFile* handle, const void* data, int32_t length);
/* Ends the stream: writes what is pending and the trailer, flushes the file
 * and releases the handle; the totals receive the uncompressed bytes taken
 * and the compressed bytes written. abandon != 0 writes no trailer and does
 * not flush. After a failed qvWrite the trailer is skipped as if abandoned,
 * but the file is flushed and the result is OK. A null handle is OK.
 * SEQUENCE_ERROR (read handle) and IO_ERROR (the file fails, a write is
 * short, the flush fails) keep the handle: close it again with abandon set,
 * which still fails while the file's error indicator stays set. Totals may
 * be null. */
QV_API void qvWriteClose(QvStatus* status, QvFile* handle, int32_t abandon,
                         uint32_t* inputTotal, uint32_t* outputTotal);
/* Addition. As qvWriteClose in every respect (statuses, what stays open, when the
 * totals are written), with totals 64 bits wide: exact at any size, where
 * qvWriteClose's wrap after 4 GiB. Their low 32 bits are the totals that
 * qvWriteClose would have given. */
QV_API void qvWriteClose64(QvStatus* status, QvFile* handle, int32_t abandon,
                           uint64_t* inputTotal, uint64_t* outputTotal);

/* Opens a read handle decompressing one stream from file. verbosity 0..4,
 * small 0 or 1. leftover: compressed bytes already read from the file that
 * belong to this stream (at most QV_FILE_BUFFER_SIZE, copied into the
 * handle), typically from qvReadGetUnused; null with a count of 0 for none.
 * Returns null with PARAM_ERROR, IO_ERROR or MEM_ERROR. */
QV_API QvFile* qvReadOpen(QvStatus* status, FILE* file, int32_t verbosity, int32_t small,
                          const void* leftover, int32_t leftoverCount);
/* Delivers up to length decompressed bytes. OK when the request is filled;
 * STREAM_END when the stream ended, with the bytes of this call; any failure
 * returns 0, even if bytes were stored: PARAM_ERROR, SEQUENCE_ERROR (write
 * handle, or reading on after STREAM_END), IO_ERROR, DATA_ERROR,
 * DATA_ERROR_MAGIC, MEM_ERROR, UNEXPECTED_EOF (the file ended inside the
 * stream). */
QV_API int32_t qvRead(QvStatus* status, QvFile* handle, void* destination, int32_t length);
/* After STREAM_END, once: the bytes read from the file beyond the stream
 * (0..QV_FILE_BUFFER_SIZE of them; the file position is after them). They
 * live in the handle and stay valid until qvReadClose, so copy them before
 * closing, e.g. as the leftover of a read handle for the next stream.
 * SEQUENCE_ERROR before the end or on a second call; PARAM_ERROR for a null
 * handle or result pointer. */
QV_API void qvReadGetUnused(QvStatus* status, QvFile* handle, void** unused, int32_t* count);
/* Releases a read handle in any state; a null handle is OK. SEQUENCE_ERROR
 * on a write handle, which stays open. */
QV_API void qvReadClose(QvStatus* status, QvFile* handle);
/* Addition. As qvReadClose, and when it releases the handle the totals receive the
 * compressed bytes the stream took (the leftover given to qvReadOpen
 * included, the bytes beyond the stream's end not) and the decompressed
 * bytes it delivered, 64 bits wide and exact at any size. They are left
 * untouched for a null handle and on SEQUENCE_ERROR. Totals may be null. */
QV_API void qvReadClose64(QvStatus* status, QvFile* handle, uint64_t* inputTotal,
                          uint64_t* outputTotal);

/* Addition. Gives a handle's stream `workers` threads, as qvCompressSetWorkers and
 * qvDecompressSetWorkers: right after the open call, before the first
 * qvWrite or qvRead. OK; PARAM_ERROR (null handle, count out of range);
 * SEQUENCE_ERROR (data has already moved, or the wrong kind of handle);
 * MEM_ERROR (the handle keeps its previous count). The status kept in the
 * handle (qvError, and whether qvWriteClose writes the trailer) is left as
 * it was: a refused count harms no stream. */
QV_API void qvWriteSetWorkers(QvStatus* status, QvFile* handle, int32_t workers);
QV_API void qvReadSetWorkers(QvStatus* status, QvFile* handle, int32_t workers);

/* ------------------------------------------------------------------------ */
/* 5. Buffer-to-buffer and stdio-like calls                                  */
/* ------------------------------------------------------------------------ */

/* Compresses source into destination in one step. *destinationLength is the
 * room on entry and the compressed size on success. OK; OUTBUFF_FULL (the
 * stream does not fit); SEQUENCE_ERROR for an empty source with no room at
 * all; PARAM_ERROR (null pointers, even with sourceLength 0, or a parameter
 * out of range); MEM_ERROR. On failure *destinationLength is unchanged, the
 * destination may be partly written, and nothing stays allocated. */
QV_API QvStatus qvBuffToBuffCompress(void* destination, uint32_t* destinationLength,
                                     const void* source, uint32_t sourceLength,
                                     int32_t blockLevel, int32_t verbosity,
                                     int32_t workFactor);
/* Decompresses the first stream in source; bytes after its end are ignored.
 * OK; OUTBUFF_FULL (the output does not fit); UNEXPECTED_EOF (the source
 * ends inside the stream); DATA_ERROR, DATA_ERROR_MAGIC, PARAM_ERROR,
 * MEM_ERROR. On failure as qvBuffToBuffCompress. */
QV_API QvStatus qvBuffToBuffDecompress(void* destination, uint32_t* destinationLength,
                                       const void* source, uint32_t sourceLength,
                                       int32_t small, int32_t verbosity);

/* Addition. As qvBuffToBuffCompress and qvBuffToBuffDecompress, with `workers`
 * threads (1..QV_MAX_WORKERS, else PARAM_ERROR); the results are those of
 * the single-worker calls. */
QV_API QvStatus qvBuffToBuffCompressWorkers(void* destination, uint32_t* destinationLength,
                                            const void* source, uint32_t sourceLength,
                                            int32_t blockLevel, int32_t verbosity,
                                            int32_t workFactor, int32_t workers);
QV_API QvStatus qvBuffToBuffDecompressWorkers(void* destination, uint32_t* destinationLength,
                                              const void* source, uint32_t sourceLength,
                                              int32_t small, int32_t verbosity, int32_t workers);

/* Opens a compressed file by name in the manner of fopen. mode: 'r' read,
 * 'w' write (a later one wins; default read), 's' small decompression, a
 * digit the block level (default 9, 0 means 1); other characters such as 'b'
 * are ignored. A null or empty name means standard output for writing and
 * standard input for reading. Returns null for a null mode, a file that
 * cannot be opened or a handle that cannot be made (the status is not
 * reported; a FILE opened here is closed again). */
QV_API QvFile* qvOpen(const char* name, const char* mode);
/* As qvOpen on a FILE made with fdopen from descriptor; qvClose closes the
 * descriptor with it. */
QV_API QvFile* qvDOpen(int32_t descriptor, const char* mode);
/* Bytes delivered, 0 once the (first and only) stream has ended, on every
 * later call too, or -1 on failure (the status is left for qvError). */
QV_API int32_t qvReadBytes(QvFile* handle, void* destination, int32_t length);
/* length, or -1 on failure (the status is left for qvError). */
QV_API int32_t qvWriteBytes(QvFile* handle, const void* source, int32_t length);
/* Does nothing and returns 0: compressed data is not forced out before
 * qvClose, since a flush would end the current block early. */
QV_API int32_t qvFlush(QvFile* handle);
/* Finishes (writing) or abandons (reading) the stream, releases the handle
 * and closes the FILE unless it is stdin or stdout. Failures while finishing
 * are not reported; the handle is released in every case. Null: nothing. */
QV_API void qvClose(QvFile* handle);
/* The name of the handle's last status ("OK", "IO_ERROR", ...), its value
 * stored through code; positive statuses read as 0 and "OK". A null handle
 * reads as OK (0, "OK"); a null code pointer stores nothing. The text is
 * static. */
QV_API const char* qvError(QvFile* handle, int32_t* code);

/* ------------------------------------------------------------------------ */
/* 6. Version                                                                */
/* ------------------------------------------------------------------------ */

/* Addition: the version of this header, the one place the version is set
 * (the build reads it from here). The text begins with the three numbers;
 * QVEK2_VERSION_NUMBER compares as an integer, e.g.
 * #if QVEK2_VERSION_NUMBER >= 20701. */
#define QVEK2_VERSION_MAJOR 2
#define QVEK2_VERSION_MINOR 7
#define QVEK2_VERSION_PATCH 1
#define QVEK2_VERSION_TEXT "2.7.1b"
#define QVEK2_VERSION_DATE "12-May-03"
#define QVEK2_VERSION_NUMBER \
    (QVEK2_VERSION_MAJOR * 10000 + QVEK2_VERSION_MINOR * 100 + QVEK2_VERSION_PATCH)

/* The static version text the library was built with (QVEK2_VERSION_TEXT of
 * the header it was built from, which a program compiled against another
 * header may compare); the caller does not free it. */
QV_API const char* qvLibVersion(void);

/* Addition. The name of a status code of the stream interface, as spelt in
 * the enumeration: "OK", "RUN_OK", "STREAM_END", "DATA_ERROR", ...; "???" for
 * a value that is none of them. The text is static. */
QV_API const char* qvStatusName(QvStatus status);

/* ------------------------------------------------------------------------ */
/* 7. Block index                                                            */
/* ------------------------------------------------------------------------ */

/* Addition: the block index. Every block of a compressed file starts at a
 * bit of its own and holds a known run of the uncompressed bytes, so a
 * reader that knows where each block lies can decode any byte range from
 * the blocks that hold it alone.
 *
 * The index describes a memory buffer holding a compressed file as the
 * tool reads one: streams back to back, and bytes after the last stream
 * ignored when they do not begin with the stream signature and level digit.
 * The buffer stays the caller's; the index keeps no pointer into it, so the
 * calls that read blocks are given it again. An index is used by one thread
 * at a time for qvIndexFree and by any number at once for the others
 * (concurrent qvIndexRead calls then use its hooks concurrently). Its
 * memory and every work area of its calls come from the hooks given to
 * qvIndexBuild (null hooks: malloc and free); the threads the workers run
 * on get their stacks from the C library, as a stream's do. */
typedef struct QvIndex QvIndex;

/* One block. Numbers count from 0; bit offsets count from the first bit of
 * the buffer, most significant bit of each byte first, as the format stores
 * them. The block runs from its block marker to the bit before the next
 * marker (of a block or of the stream's end). */
typedef struct QvIndexEntry {
    uint64_t bitOffset;          /* where its block marker starts */
    uint64_t bitLength;          /* from its marker to the next marker */
    uint64_t uncompressedOffset; /* of its first byte in the whole output */
    uint64_t uncompressedLength; /* bytes it holds */
    uint32_t streamNumber;       /* which stream of the buffer */
    uint32_t blockNumber;        /* which block of its stream */
    uint32_t blockCRC;           /* as stored, and as the bytes gave it */
    int32_t blockLevel;          /* its stream's level digit, 1..9 */
} QvIndexEntry;

/* Addition. Builds the index of data[0..length): decodes every block of
 * every stream, with `workers` threads (1..QV_MAX_WORKERS; 1 starts none),
 * checking each block CRC and each stream's combined CRC; the index is the
 * same for every count. OK with *index set; otherwise *index is null and
 * nothing stays allocated: PARAM_ERROR (null index pointer, null data with
 * a length, a count out of range), MEM_ERROR, and for data that
 * decompression refuses the status that decompressing all of it stream
 * after stream gives: DATA_ERROR_MAGIC (no stream at the start), DATA_ERROR
 * (a damaged block, a wrong CRC), UNEXPECTED_EOF (the data ends inside a
 * stream, or is empty). Memory, given back before the call returns: per
 * worker 5 bytes per block byte (100000 x level of them, 4.5 MB at level 9),
 * 75 kB of tables and about 230 bytes for the candidate blocks it checks;
 * kept in the index: the record and 48 bytes per block (an array that grows
 * by doubling). The hooks are kept in the index for its calls. */
QV_API QvStatus qvIndexBuild(QvIndex** index, const void* data, uint64_t length, int32_t workers, QvAllocateHook allocate, QvReleaseHook release, void* hookContext);

/* Addition. The number of blocks of an index (0 for a null index). */
QV_API uint64_t qvIndexEntryCount(const QvIndex* index);

/* Addition. Copies entry `number` (0 .. count - 1) to *entry. OK; PARAM_ERROR
 * for a null pointer or a number out of range (*entry untouched). */
QV_API QvStatus qvIndexEntry(const QvIndex* index, uint64_t number, QvIndexEntry* entry);

/* Addition. Uncompressed bytes of the whole buffer, all streams (0 for a
 * null index). */
QV_API uint64_t qvIndexUncompressedSize(const QvIndex* index);

/* Addition. Compressed bytes the streams take, up to the end of the last
 * one: what follows it in the buffer is the ignored remainder (0 for a null
 * index). */
QV_API uint64_t qvIndexCompressedSize(const QvIndex* index);

/* Addition. Delivers the uncompressed bytes [offset, offset + count) into
 * destination, decoding only the blocks that hold them, with `workers`
 * threads (1..QV_MAX_WORKERS), each of those blocks CRC-checked. data and
 * length are the buffer the index was built from. OK; PARAM_ERROR (null
 * pointers, a count out of range, a range beyond qvIndexUncompressedSize,
 * a buffer shorter than the index's streams); MEM_ERROR; DATA_ERROR (a
 * block does not decode as the index says: other data, or data changed).
 * On failure the destination may be partly written. Memory: per worker
 * that decodes (at most one per block of the range) as qvIndexBuild's,
 * through the index's hooks, all given back before the call returns. */
QV_API QvStatus qvIndexRead(const QvIndex* index, const void* data, uint64_t length, uint64_t offset, void* destination, uint64_t count, int32_t workers);

/* Addition: saved indexes. The saved form (all numbers little-endian):
 * magic "QVEK2IDX" (8 bytes); version 1 and flags 0 (4 bytes each); entry
 * count n, the length of the buffer the index describes, its compressed
 * and uncompressed sizes (8 bytes each); the CRCs of the buffer's first and
 * last min(65536, length) bytes (4 bytes each); n entries of 40 bytes (bit
 * offset, bit length, uncompressed length: 8 bytes each; stream number,
 * block number, block CRC, level: 4 bytes each; uncompressed offsets are
 * the sums of the lengths before); and the CRC of all the bytes before it
 * (4 bytes). The CRCs are the format's block CRC over those bytes. Its
 * length is 60 + 40 n bytes. The buffer's length and the CRCs of its two
 * ends are its fingerprint: a saved index is taken only with the buffer it
 * was made from, and qvIndexRead still checks the CRC of every block it
 * decodes. */

/* Addition. The length of the saved form of an index (0 for a null one). */
QV_API uint64_t qvIndexSavedLength(const QvIndex* index);

/* Addition. Writes the saved form of an index into destination;
 * *destinationLength is the room on entry and the length written on
 * success. OK; OUTBUFF_FULL (less room than qvIndexSavedLength; nothing
 * written); PARAM_ERROR (a null pointer). Thread safety: as any call that
 * only reads the index. */
QV_API QvStatus qvIndexSave(const QvIndex* index, void* destination, uint64_t* destinationLength);

/* Addition. Makes an index from its saved form saved[0..savedLength), for
 * the buffer data[0..length), which must be the one it was made from; the
 * hooks as for qvIndexBuild. OK with *index set; otherwise *index is null
 * and nothing stays allocated: DATA_ERROR_MAGIC (not a saved index, or one
 * of another version), DATA_ERROR (a damaged saved index: its checksum,
 * its length or its entries do not hold), PARAM_ERROR (null pointers with
 * lengths, or a sound saved index of another buffer: its fingerprint does
 * not match data), MEM_ERROR. No block is decoded; memory as the index
 * qvIndexBuild would keep, and no more. */
QV_API QvStatus qvIndexLoad(QvIndex** index, const void* saved, uint64_t savedLength, const void* data, uint64_t length, QvAllocateHook allocate, QvReleaseHook release, void* hookContext);

/* Addition. Releases an index through the hooks it was built with. Null:
 * nothing. */
QV_API void qvIndexFree(QvIndex* index);

/* Addition: reading blocks from a window. A caller that holds only part of
 * a compressed file (a byte range fetched from remote storage, say) decodes
 * the blocks it needs from those bytes alone, given their entries. */

/* Addition. Decodes the `count` consecutive blocks entries[0..count) (as an
 * index gives them: one stream's blocks or several streams' in order) into
 * destination, which has room for the sum of their uncompressed lengths,
 * with `workers` threads (1..QV_MAX_WORKERS). window[0..windowLength) holds
 * the file's bytes from byte windowOffset on, at least from byte
 * entries[0].bitOffset / 8 to byte (bitOffset + bitLength + 7) / 8 of the
 * last entry; no bit outside the blocks' own is read. Each block is checked
 * against its entry: its bit length, its uncompressed length and its CRC;
 * the entries' uncompressed offsets are not used. OK (0 entries: OK, and
 * nothing written); PARAM_ERROR (null pointers with counts, a window that
 * does not hold the blocks, entries out of file order or whose blocks
 * overlap or whose level is out of range, a worker count out of range, too
 * little room); MEM_ERROR; DATA_ERROR (a block does not decode as its entry
 * says). On failure the destination may be partly written.
 * Memory, through the hooks (null: malloc and free) and given back before
 * the call returns: as qvIndexRead's. */
QV_API QvStatus qvIndexDecodeBlocks(const QvIndexEntry* entries, uint64_t count, const void* window, uint64_t windowLength, uint64_t windowOffset, void* destination, uint64_t destinationLength, int32_t workers, QvAllocateHook allocate, QvReleaseHook release, void* hookContext);

/* Addition: the index in pieces. The index of a file too large for one
 * machine is built a byte range at a time, anywhere and in any order, and
 * the pieces are joined. A piece holds what starts in its range [pieceStart,
 * pieceEnd) of the file: every bit position where a block or a stream's end
 * marker starts and checks as one (decoded, CRC-checked), with what the
 * check found there, and the stream headers that start in the range. Coded
 * data can hold a marker by chance, so a piece may hold candidates that are
 * not on the chain of any stream; the join follows each stream's chain from
 * its header and takes only what lies on it. */
typedef struct QvIndexPiece QvIndexPiece;

/* Addition. The bytes a piece's window must hold past pieceEnd (or up to
 * the end of the file, if that comes first): enough for the longest block
 * that can start just before pieceEnd, its following marker, a trailer and
 * the next stream's header. */
QV_API uint64_t qvIndexPieceMargin(void);

/* Addition. Builds the piece of the byte range [pieceStart, pieceEnd) of a
 * file of fileLength bytes (pieceStart < pieceEnd <= fileLength, or 0 = 0 =
 * fileLength for an empty file) from window[0..windowLength), the file's
 * bytes from byte windowOffset on. The window holds at least [pieceStart,
 * min(fileLength, pieceEnd + qvIndexPieceMargin())); for the fingerprint,
 * the piece that starts at 0 also holds the file's first min(65536,
 * fileLength) bytes, and the piece that ends at fileLength holds its last
 * min(65536, fileLength) bytes. `workers` as for qvIndexBuild. OK with
 * *piece set; otherwise *piece is null and nothing stays allocated:
 * PARAM_ERROR (null pointers, a range or window that does not hold as
 * said, a window reaching past fileLength, a worker count out of range),
 * MEM_ERROR. Damage is not judged here: a piece of a damaged file builds,
 * and the join reports it. Memory, through the hooks (null: malloc and
 * free): per worker as qvIndexBuild's for level 9 (4.5 MB), given back
 * before the call returns, only in a range that holds a candidate; kept in
 * the piece: the record and 32 bytes per candidate kept (an array that
 * grows by doubling). Thread safety: a piece is used by one thread at a
 * time for qvIndexPieceFree and by any number at once for the others. */
QV_API QvStatus qvIndexPieceBuild(QvIndexPiece** piece, const void* window, uint64_t windowLength, uint64_t windowOffset, uint64_t fileLength, uint64_t pieceStart, uint64_t pieceEnd, int32_t workers, QvAllocateHook allocate, QvReleaseHook release, void* hookContext);

/* Addition. The saved form of a piece, so that it can travel between
 * processes and machines: its length (0 for a null piece), and the form
 * written into destination (*destinationLength the room on entry and the
 * length written on success; OK, OUTBUFF_FULL with nothing written,
 * PARAM_ERROR for a null pointer). The form is documented in the README;
 * it has a checksum of its own. */
QV_API uint64_t qvIndexPieceSavedLength(const QvIndexPiece* piece);
QV_API QvStatus qvIndexPieceSave(const QvIndexPiece* piece, void* destination, uint64_t* destinationLength);

/* Addition. Releases a piece. Null: nothing. */
QV_API void qvIndexPieceFree(QvIndexPiece* piece);

/* Addition. Joins the saved forms of pieces into the index of the whole
 * file: savedPieces[i][0..savedLengths[i]) for i = 0 .. count - 1, in file
 * order, whose ranges tile [0, fileLength) of one file. The index is the
 * one qvIndexBuild gives for the file (its entries, sizes and fingerprint),
 * and where qvIndexBuild refuses the file the join gives the same status:
 * DATA_ERROR_MAGIC, DATA_ERROR, UNEXPECTED_EOF. Also PARAM_ERROR (null
 * pointers, pieces that do not tile one file's range), DATA_ERROR (a
 * damaged saved piece: its checksum or its contents do not hold),
 * MEM_ERROR. OK with *index set; otherwise *index is null and nothing stays
 * allocated. No block is decoded; the hooks as for qvIndexBuild. Memory:
 * the index as qvIndexBuild keeps it, and while the call runs 64 bytes per
 * piece; the saved pieces are read where they lie. */
QV_API QvStatus qvIndexJoin(QvIndex** index, const void* const* savedPieces, const uint64_t* savedLengths, uint64_t count, QvAllocateHook allocate, QvReleaseHook release, void* hookContext);

#ifdef __cplusplus
}
#endif

#endif /* QVEK2_H */
