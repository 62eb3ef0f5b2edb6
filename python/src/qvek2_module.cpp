// qvek2._qvek2: the extension module under the qvek2 Python package.
//
// Every byte is compressed and decompressed by libqvek2 through its stream
// calls; this file only moves buffers between Python objects and the stream
// record. The global interpreter lock is released around each library call,
// and each object carries its own lock so that two threads sharing one object
// take turns instead of corrupting its stream record.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <qvek2.h>

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The record's counters are 32-bit; keep every offered piece well below that
// so that no count the library keeps can wrap within one call.
constexpr Py_ssize_t kMaxPiece = Py_ssize_t{1} << 30;
// The smallest buffer start() makes unless a limit is lower: a hint of 0, as flush() gives, still
// yields 65536 bytes of room.
constexpr Py_ssize_t kInitialOutput = Py_ssize_t{64} << 10;
// First guesses at an output size never reserve more than this; beyond it
// the buffer doubles as the data proves larger.
constexpr Py_ssize_t kLargestGuess = Py_ssize_t{256} << 20;

// Kept per module object rather than in static variables, so each module made from module_def has
// its own exceptions and types. The fields are strong references that module_exec fills in,
// module_traverse shows to the garbage collector and module_clear drops. A field added here has to
// be added to all three.
struct ModuleState {
    PyObject* qvekError;
    PyObject* notStreamError;
    PyObject* corruptError;
    PyObject* truncatedError;
    PyObject* compressorType;
    PyObject* decompressorType;
    PyObject* fileDecoderType;
    PyObject* blockIndexType;
    // Derives from ValueError, while the exceptions above descend from qvekError and so from
    // OSError; a handler for QvekError does not catch this one.
    PyObject* indexMismatchError;
};

// The state lives as long as the module object does, which is why the objects of the four types
// below each hold a reference to the module.
ModuleState* stateOf(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The module that defined one of our types, found through its bases as well,
// since the package subclasses them in Python. Borrowed reference.
PyObject* moduleOfType(PyTypeObject* type) {
    // The walk starts at the most derived type. A class written in Python has no module attached
    // in this sense, so its lookup fails and the base is tried next, until one of the types made
    // in module_exec is reached.
    for (PyTypeObject* t = type; t != nullptr; t = t->tp_base) {
        // Only heap types can carry a module; reaching a static type such as object means the
        // search has gone past ours.
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) break;
        PyObject* module = PyType_GetModule(t);
        if (module != nullptr) return module;
        // The failed lookup has left a TypeError set. It has to go before the next round, or a
        // later success would return a module with an exception still pending.
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError, "qvek2: type without its defining module");
    return nullptr;
}

// Raises the Python exception for a failed library status and returns null.
PyObject* raiseStatus(ModuleState* st, QvStatus status) {
    // The three kinds of bad data get a class each so that callers can tell them apart. Any status
    // without a case, OK included, ends in the default and is reported by number; the save
    // routines rely on that when the library says OK but wrote an unexpected length.
    switch (status) {
        case QvStatus::DATA_ERROR_MAGIC:
            PyErr_SetString(st->notStreamError,
                            "Not a qvek2 stream: the data does not begin with the "
                            "stream signature (wrong magic bytes)");
            break;
        case QvStatus::DATA_ERROR:
            PyErr_SetString(st->corruptError,
                            "Damaged qvek2 stream: the compressed data is invalid or "
                            "fails its integrity (CRC) check");
            break;
        case QvStatus::UNEXPECTED_EOF:
            PyErr_SetString(st->truncatedError,
                            "Truncated qvek2 stream: the compressed data ended before "
                            "the end-of-stream marker was reached");
            break;
        case QvStatus::MEM_ERROR:
            PyErr_NoMemory();
            break;
        default:
            PyErr_Format(st->qvekError, "libqvek2 failed unexpectedly (status %d)",
                         static_cast<int>(status));
            break;
    }
    return nullptr;
}

// An owned lock acquired without holding the GIL while it waits, so that a
// thread blocked on a busy object never stalls the rest of the interpreter.
void acquireLock(PyThread_type_lock lock) {
    // The first try does not wait, so the uncontended case costs no release of the GIL. Waiting
    // with the GIL held could deadlock: the thread that owns the lock needs the GIL back after its
    // library call before it can get to releasing the lock.
    if (!PyThread_acquire_lock(lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
}

// Holds one object's lock for a scope and lets it go on every return path. The lock is not
// recursive, so code running under a guard must not enter another guarded method of the same
// object on the same thread.
class LockGuard {
public:
    explicit LockGuard(PyThread_type_lock lock) : lock_(lock) { acquireLock(lock_); }
    ~LockGuard() { PyThread_release_lock(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    // Borrowed from the object, which frees it in its dealloc; the object has to outlive the
    // guard.
    PyThread_type_lock lock_;
};

// A bytes object that grows as the library fills it. Doubling keeps the
// number of resizes logarithmic in the output size.
class OutputBuffer {
public:
    // bytes_ is null when start() has not run or has failed, when a resize has failed, and after
    // finish() has handed the object on.
    ~OutputBuffer() { Py_XDECREF(bytes_); }

    // limit < 0: unbounded.
    bool start(Py_ssize_t sizeHint, Py_ssize_t limit) {
        // The hint is a guess, first brought between 64 kB and 256 MB and then cut to the limit. A
        // hint of 1000 with a limit of 10 gives 10 bytes; a limit of 0 gives an empty buffer that
        // is full() from the start.
        limit_ = limit;
        Py_ssize_t size = sizeHint < kInitialOutput ? kInitialOutput
                          : sizeHint > kLargestGuess ? kLargestGuess
                                                     : sizeHint;
        if (limit_ >= 0 && size > limit_) size = limit_;
        // Given a null source, Python leaves the contents unset. That is acceptable because
        // finish() cuts the object down to the bytes written before any Python code sees it.
        bytes_ = PyBytes_FromStringAndSize(nullptr, size);
        return bytes_ != nullptr;
    }
    bool full() const { return limit_ >= 0 && used_ >= limit_; }
    // Room at the end, made larger when none is left (unless at the limit).
    bool makeRoom() {
        // Returning true does not promise free space: at the limit the buffer stays as it is and
        // room() is 0, so a caller with a limit asks full() first. Growth doubles below 1 GB and
        // adds 1 GB from there on: 64 kB becomes 128 kB, 3 GB becomes 4 GB.
        const Py_ssize_t size = PyBytes_GET_SIZE(bytes_);
        if (used_ < size) return true;
        Py_ssize_t grown = size < kMaxPiece ? size * 2 : size + kMaxPiece;
        if (limit_ >= 0 && grown > limit_) grown = limit_;
        if (grown <= size) return true;
        // Resizing requires that nobody else refers to the object, which holds until finish(). On
        // failure Python frees the object, sets bytes_ to null and raises MemoryError, so next()
        // and room() must not be used after a false return.
        return _PyBytes_Resize(&bytes_, grown) == 0;
    }
    // Valid only until the next makeRoom() or finish(), since a resize may move the bytes. The
    // loops fetch the pointer anew in each round for that reason.
    uint8_t* next() { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes_)) + used_; }
    uint32_t room() const {
        Py_ssize_t r = PyBytes_GET_SIZE(bytes_) - used_;
        // The stream record counts output space in 32 bits, so a gap of 3 GB is offered as 1 GB
        // and the caller's loop comes back for the rest.
        return static_cast<uint32_t>(r < kMaxPiece ? r : kMaxPiece);
    }
    void advance(Py_ssize_t n) { used_ += n; }
    Py_ssize_t used() const { return used_; }
    PyObject* finish() {
        // Trims the guessed size to the bytes written, and skips the resize when the guess was
        // exact. The reference then passes to the caller; clearing bytes_ keeps the destructor
        // from dropping it as well. The buffer is spent afterwards.
        if (used_ != PyBytes_GET_SIZE(bytes_) && _PyBytes_Resize(&bytes_, used_) != 0) {
            return nullptr;
        }
        PyObject* result = bytes_;
        bytes_ = nullptr;
        return result;
    }

private:
    PyObject* bytes_ = nullptr;
    // Stays between 0 and the size of bytes_, because advance() is given only what the library
    // produced out of room().
    Py_ssize_t used_ = 0;
    Py_ssize_t limit_ = -1;
};

// The range is tested before the library sees the level, as raiseStatus would turn a refused
// argument into a QvekError about an unexpected failure rather than a ValueError that names the
// value.
bool checkLevel(int level) {
    if (level < 1 || level > 9) {
        PyErr_Format(PyExc_ValueError, "level must be between 1 and 9, not %d", level);
        return false;
    }
    return true;
}

// threads=0 asks for one worker per processor the process may use.
bool checkThreads(int& threads) {
    // The argument is changed in place. After a true return it lies between 1 and QV_MAX_WORKERS,
    // so callers need only ask whether it is above 1; a 0 has become the processor count, cut to
    // that maximum.
    if (threads < 0 || threads > QV_MAX_WORKERS) {
        PyErr_Format(PyExc_ValueError,
                     "threads must be between 0 (one per processor) and %d, not %d",
                     QV_MAX_WORKERS, threads);
        return false;
    }
    if (threads == 0) {
        // The processors this process may run on (a container's or taskset's
        // share), where the system says; else every online one.
        long usable = 0;
        // The call fails where the kernel's processor mask is larger than a cpu_set_t; usable then
        // stays 0 and the count of online processors is asked for instead.
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) usable = CPU_COUNT(&set);
        // sysconf answers -1 when it cannot tell, which the next statement turns into one worker.
        if (usable < 1) usable = sysconf(_SC_NPROCESSORS_ONLN);
        threads = usable < 1 ? 1 : usable > QV_MAX_WORKERS ? QV_MAX_WORKERS
                                                           : static_cast<int>(usable);
    }
    return true;
}

// Offered as the input pointer when there is none: the library refuses null.
const uint8_t kNoInput[1] = {0};

// A call that neither takes input nor produces output while both could move
// is allowed a few times (a stage may end inside a call); more means the
// stream would spin forever, which is reported instead.
constexpr int kIdleCallLimit = 4;

// Runs qvCompress with `action` until the input is taken (RUN) or the stream
// has ended (FINISH), growing `out` as needed. Returns false with an exception
// set on failure.
bool driveCompressor(ModuleState* st, QvStream& stream, QvAction action, const uint8_t* input,
                     Py_ssize_t inputLength, OutputBuffer& out) {
    // Each round offers a piece of input and the free part of the buffer, lets go of the GIL for
    // the library call, and reads from the changed counters how much moved. Other threads run
    // during that call, so the caller must hold the object's lock or own the stream alone.
    int idleCalls = 0;
    for (;;) {
        // A RUN with nothing to take is refused by the library; output it
        // still holds comes with the next call that has input, or the FINISH.
        if (action == QvAction::RUN && inputLength == 0) return true;
        if (!out.makeRoom()) return false;
        // With 2.5 GB to finish, the rounds offer 1 GB at a time under RUN until at most 1 GB is
        // left. Only then does FINISH go to the library, and it is repeated with the shrinking
        // remainder, down to 0 bytes, until the stream ends.
        const Py_ssize_t piece = inputLength < kMaxPiece ? inputLength : kMaxPiece;
        // While finishing, the library wants exactly the input not yet taken,
        // so a FINISH is only begun once every byte fits in one offer.
        const QvAction now =
            (action == QvAction::FINISH && piece < inputLength) ? QvAction::RUN : action;
        stream.nextInput = piece > 0 ? input : kNoInput;
        stream.inputAvailable = static_cast<uint32_t>(piece);
        stream.nextOutput = out.next();
        stream.outputSpace = out.room();
        // The library counts the space down, so the original figure is needed to find what was
        // produced: 65536 before and 60000 after means 5536 bytes written.
        const uint32_t roomBefore = stream.outputSpace;
        QvStatus status;
        Py_BEGIN_ALLOW_THREADS
        status = qvCompress(&stream, now);
        Py_END_ALLOW_THREADS
        const Py_ssize_t taken = piece - stream.inputAvailable;
        const Py_ssize_t produced = roomBefore - stream.outputSpace;
        // The movement is booked before the status is examined, because the call that reports
        // STREAM_END may also have written the last bytes; returning first would lose them from
        // the result.
        input += taken;
        inputLength -= taken;
        out.advance(produced);
        // Negative statuses are failures and the others report progress. The cast is needed
        // because a scoped enum does not compare with 0.
        if (static_cast<int32_t>(status) < 0) {
            raiseStatus(st, status);
            return false;
        }
        if (status == QvStatus::STREAM_END) return true;
        // A single byte moved in either direction resets the count, so it takes five idle calls in
        // a row to give up: the fifth makes it 5, which exceeds the limit of 4.
        idleCalls = (taken == 0 && produced == 0) ? idleCalls + 1 : 0;
        if (idleCalls > kIdleCallLimit) {
            raiseStatus(st, QvStatus::SEQUENCE_ERROR);
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// Compressor
// ---------------------------------------------------------------------------

struct CompressorObject {
    // Has to come first, since the object is used through both PyObject and CompressorObject
    // pointers. The type's allocator zeroes everything behind it, so a new object is inactive and
    // not flushed.
    PyObject_HEAD
    QvStream stream;
    bool initialised;  // __init__ has run once: the object is never re-used
    bool active;       // the stream holds a state
    // Kept apart from active so that the error can tell a finished compressor from one whose
    // __init__ has not run or has failed; active is false in both cases.
    bool flushed;
    // Protects the stream and the flags while a library call runs without the GIL.
    PyThread_type_lock lock;
    PyObject* module;
};

// The arguments are checked before initialised is set, so a call refused for a bad level may be
// repeated. Past that point a second __init__ is refused even if the library call failed, since
// starting over would overwrite the record of a live stream and lose its state.
int Compressor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* c = reinterpret_cast<CompressorObject*>(self);
    static const char* keywords[] = {"level", "threads", nullptr};
    int level = 9;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i$i:Compressor",
                                     const_cast<char**>(keywords), &level, &threads)) {
        return -1;
    }
    if (!checkLevel(level) || !checkThreads(threads)) return -1;
    if (c->initialised) {
        PyErr_SetString(PyExc_RuntimeError, "Compressor is already initialised");
        return -1;
    }
    c->initialised = true;
    ModuleState* st = stateOf(c->module);
    std::memset(&c->stream, 0, sizeof c->stream);
    QvStatus status = qvCompressInit(&c->stream, level, 0, 0);
    if (status != QvStatus::OK) {
        raiseStatus(st, status);
        return -1;
    }
    // Set before the workers are requested, so that if the request fails the dealloc still ends
    // the stream.
    c->active = true;
    if (threads > 1) {
        status = qvCompressSetWorkers(&c->stream, threads);
        if (status != QvStatus::OK) {
            raiseStatus(st, status);
            return -1;
        }
    }
    return 0;
}

// The lock and the module are set up here rather than in __init__, because a Python subclass may
// forget to call the latter. Its methods then still find a lock to take and can raise the
// ValueError about initialisation.
PyObject* Compressor_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* c = reinterpret_cast<CompressorObject*>(type->tp_alloc(type, 0));
    if (c == nullptr) return nullptr;
    c->lock = PyThread_allocate_lock();
    if (c->lock == nullptr) {
        // The dealloc copes with a half-made object: the allocator zeroed it, so active is false
        // and the missing lock or module is null.
        Py_DECREF(c);
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return nullptr;
    }
    c->module = moduleOfType(type);
    if (c->module == nullptr) {
        Py_DECREF(c);
        return nullptr;
    }
    // moduleOfType only lends its reference; the object needs one of its own, which the dealloc
    // drops.
    Py_INCREF(c->module);
    return reinterpret_cast<PyObject*>(c);
}

// Takes no lock: once the reference count is zero, no other thread can be inside a method of this
// object. An unfinished stream is ended here, and its unflushed data is lost.
void Compressor_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CompressorObject*>(self);
    if (c->active) (void)qvCompressEnd(&c->stream);
    if (c->lock != nullptr) PyThread_free_lock(c->lock);
    Py_XDECREF(c->module);
    // An instance of a heap type owns a reference to its type. The type is read before the memory
    // goes, used for tp_free, and released last, as that may free the type itself.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* Compressor_compress(PyObject* self, PyObject* arg) {
    auto* c = reinterpret_cast<CompressorObject*>(self);
    Py_buffer data;
    // The exported buffer keeps the data in place while the library reads it without the GIL; a
    // bytearray, for one, refuses to be resized meanwhile. Each path below falls through to the
    // release at the end.
    if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
    PyObject* result = nullptr;
    {
        LockGuard guard(c->lock);
        // Tested before active, because a flush clears active too and the caller would otherwise
        // be told that the compressor is not initialised.
        if (c->flushed) {
            PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
        } else if (!c->active) {
            PyErr_SetString(PyExc_ValueError, "Compressor is not initialised");
        } else {
            OutputBuffer out;
            // Output appears a whole block at a time; most calls return little.
            if (out.start(data.len / 4, -1) &&
                driveCompressor(stateOf(c->module), c->stream, QvAction::RUN,
                                static_cast<const uint8_t*>(data.buf), data.len, out)) {
                result = out.finish();
            }
        }
    }
    PyBuffer_Release(&data);
    return result;
}

// Drives FINISH with no input until STREAM_END, which brings out the data still held and closes
// the stream. On success the library state is ended at once instead of waiting for the dealloc,
// and active is cleared so that it is not ended twice.
PyObject* Compressor_flush(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<CompressorObject*>(self);
    LockGuard guard(c->lock);
    if (c->flushed) {
        PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
        return nullptr;
    }
    if (!c->active) {
        PyErr_SetString(PyExc_ValueError, "Compressor is not initialised");
        return nullptr;
    }
    OutputBuffer out;
    if (!out.start(0, -1) ||
        !driveCompressor(stateOf(c->module), c->stream, QvAction::FINISH, kNoInput, 0, out)) {
        return nullptr;
    }
    c->flushed = true;
    (void)qvCompressEnd(&c->stream);
    c->active = false;
    return out.finish();
}

// In each doc string the part before the line of two dashes is the signature that Python lifts
// into __text_signature__. The layout has to stay exact, or help() shows it as ordinary text and
// inspect finds no signature.
PyMethodDef Compressor_methods[] = {
    {"compress", Compressor_compress, METH_O,
     "compress($self, data, /)\n--\n\n"
     "Feed bytes-like data to the compressor.\n\n"
     "Returns the compressed bytes that are ready, often b'' since output\n"
     "appears one block at a time. Join the results of every call and of\n"
     "flush() to form the stream."},
    {"flush", Compressor_flush, METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Finish the stream and return the compressed bytes still held.\n\n"
     "The compressor cannot be used afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

// Python reads the table up to the zero slot, so new entries go before it.
PyType_Slot Compressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Compressor_new)},
    {Py_tp_init, reinterpret_cast<void*>(Compressor_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Compressor_dealloc)},
    {Py_tp_methods, Compressor_methods},
    {Py_tp_doc, const_cast<char*>(
                    "Compressor(level=9, *, threads=1)\n--\n\n"
                    "Incremental compressor producing one qvek2 stream, like\n"
                    "lzma.LZMACompressor.\n\n"
                    "level (1-9) sets the block size to 100 kB x level: larger blocks\n"
                    "compress better and need more memory (about 8 bytes per block\n"
                    "byte). threads is the number of library workers (1 to\n"
                    "MAX_THREADS; 0 means one per processor).\n\n"
                    "compress(data) returns the compressed bytes ready so far (often\n"
                    "b'', as output appears a block at a time); flush() ends the stream\n"
                    "and returns the rest. The concatenation of all results is the\n"
                    "stream.")},
    {0, nullptr},
};

// BASETYPE permits subclasses in Python, and those are what the walk over base types in
// moduleOfType is for. The 0 after the size is the item size: instances have a fixed length.
PyType_Spec Compressor_spec = {
    "qvek2.Compressor", sizeof(CompressorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, Compressor_slots,
};

// ---------------------------------------------------------------------------
// Decompressor
// ---------------------------------------------------------------------------

struct DecompressorObject {
    PyObject_HEAD
    QvStream stream;
    bool initialised;
    bool active;
    // Set when the library reports STREAM_END. The library state is ended in the same call, so an
    // object with eof set is no longer active.
    bool eof;
    // False while a call without new data might still return something: input is pending, or the
    // last call stopped at max_length. Starts true.
    bool needsInput;
    QvStatus failure;      // a failed status, repeated by every later call
    // A malloc block owned by the object. Only the bytes from pendingStart up to pendingEnd count,
    // and equal indices mean that nothing is pending.
    uint8_t* pending;      // input offered but not yet taken, from pendingStart
    Py_ssize_t pendingStart;
    Py_ssize_t pendingEnd;
    // The size of the block, not of the data in it. It grows when needed and the block is kept for
    // reuse until the dealloc.
    Py_ssize_t pendingCapacity;
    // An empty bytes object until the stream ends, and not null once the constructor has
    // succeeded, so the getter needs no test.
    PyObject* unusedData;
    PyThread_type_lock lock;
    PyObject* module;
};

PyObject* Decompressor_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* d = reinterpret_cast<DecompressorObject*>(type->tp_alloc(type, 0));
    if (d == nullptr) return nullptr;
    // Assigned by name, so that the zeroed memory is not relied on to mean OK.
    d->failure = QvStatus::OK;
    d->needsInput = true;
    d->lock = PyThread_allocate_lock();
    d->unusedData = PyBytes_FromStringAndSize(nullptr, 0);
    d->module = moduleOfType(type);
    Py_XINCREF(d->module);
    // The allocations are attempted first and judged together, as the dealloc accepts any of them
    // being null.
    if (d->lock == nullptr || d->unusedData == nullptr || d->module == nullptr) {
        Py_DECREF(d);
        // A failed lock allocation sets no exception, while the other two calls set their own;
        // only the missing one is supplied here.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(d);
}

int Decompressor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    static const char* keywords[] = {"threads", "small", nullptr};
    int threads = 1;
    int small = 0;
    // Both options follow the $ and so are keyword-only. The p format stores the truth value of
    // any object, so small=[] counts as false.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$ip:Decompressor",
                                     const_cast<char**>(keywords), &threads, &small)) {
        return -1;
    }
    if (!checkThreads(threads)) return -1;
    if (d->initialised) {
        PyErr_SetString(PyExc_RuntimeError, "Decompressor is already initialised");
        return -1;
    }
    // As in Compressor_init, set after the argument checks and before the library call: a bad
    // thread count may be corrected by another call, but a record that was once started is not
    // started again.
    d->initialised = true;
    ModuleState* st = stateOf(d->module);
    std::memset(&d->stream, 0, sizeof d->stream);
    QvStatus status = qvDecompressInit(&d->stream, 0, small ? 1 : 0);
    if (status != QvStatus::OK) {
        raiseStatus(st, status);
        return -1;
    }
    d->active = true;
    if (threads > 1) {
        status = qvDecompressSetWorkers(&d->stream, threads);
        if (status != QvStatus::OK) {
            raiseStatus(st, status);
            return -1;
        }
    }
    return 0;
}

void Decompressor_dealloc(PyObject* self) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    if (d->active) (void)qvDecompressEnd(&d->stream);
    // Freeing null does nothing, so an object that never had pending input needs no test.
    std::free(d->pending);
    Py_XDECREF(d->unusedData);
    if (d->lock != nullptr) PyThread_free_lock(d->lock);
    Py_XDECREF(d->module);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Keeps input[0, length) as the pending input (the previous pending bytes are
// already part of it or gone).
bool keepPending(DecompressorObject* d, const uint8_t* input, Py_ssize_t length) {
    // decompressLocked comes here with the tail of the caller's own buffer, which is released when
    // the call returns; what was not taken has to be copied to survive until the next call.
    if (length > d->pendingCapacity) {
        auto* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        // Copied before the old block is freed, since input is allowed to lie inside that block.
        std::memcpy(grown, input, static_cast<size_t>(length));
        std::free(d->pending);
        d->pending = grown;
        d->pendingCapacity = length;
    } else if (input != d->pending) {
        // A move rather than a copy, for input that overlaps the start of the block.
        std::memmove(d->pending, input, static_cast<size_t>(length));
    }
    d->pendingStart = 0;
    d->pendingEnd = length;
    return true;
}

// Appends data after the pending bytes, compacting them to the front first.
bool appendPending(DecompressorObject* d, const uint8_t* data, Py_ssize_t length) {
    // With a capacity of 1000 and 300 bytes held, 800 more need 1100, so a block of 2000 is made.
    // With 600 more the 900 bytes fit, once the held ones have been moved to the front.
    const Py_ssize_t held = d->pendingEnd - d->pendingStart;
    // Written as a subtraction because the sum could overflow before it was compared.
    if (held > PY_SSIZE_T_MAX - length) {
        PyErr_NoMemory();
        return false;
    }
    const Py_ssize_t needed = held + length;
    if (needed > d->pendingCapacity) {
        // Doubling keeps a stream fed in many small pieces from being copied on each append. Where
        // twice the old size is not enough, as with the first block, whose old capacity is 0, the
        // exact need is used.
        Py_ssize_t capacity = d->pendingCapacity * 2;
        if (capacity < needed) capacity = needed;
        auto* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(grown, d->pending + d->pendingStart, static_cast<size_t>(held));
        std::free(d->pending);
        d->pending = grown;
        d->pendingCapacity = capacity;
    } else if (d->pendingStart > 0) {
        std::memmove(d->pending, d->pending + d->pendingStart, static_cast<size_t>(held));
    }
    // All routes lead here with the held bytes at offset 0, including the one where they were
    // there already and nothing had to move.
    std::memcpy(d->pending + held, data, static_cast<size_t>(length));
    d->pendingStart = 0;
    d->pendingEnd = needed;
    return true;
}

// The decompression loop proper; the caller holds the object's lock.
PyObject* decompressLocked(DecompressorObject* d, const uint8_t* data, Py_ssize_t dataLength,
                           Py_ssize_t maxLength) {
    // Works in three stages: choose the input, call the library until the output is full, the
    // stream ends, it fails or the input runs dry, then record what is left over for the next
    // call. It returns new bytes, or null with an exception set.
    ModuleState* st = stateOf(d->module);
    if (d->failure != QvStatus::OK) return raiseStatus(st, d->failure);
    // Has to precede the test of active, which is false after the end of the stream as well; in
    // the other order a call after the end would raise ValueError instead of EOFError.
    if (d->eof) {
        PyErr_SetString(PyExc_EOFError, "End of stream already reached");
        return nullptr;
    }
    if (!d->active) {
        PyErr_SetString(PyExc_ValueError, "Decompressor is not initialised");
        return nullptr;
    }

    // Decode straight from the caller's buffer when nothing is pending, so a
    // large one-shot input is never copied.
    const uint8_t* input;
    Py_ssize_t inputLength;
    const bool fromPending = d->pendingEnd > d->pendingStart;
    if (fromPending) {
        // The new data goes behind the old so that the stream sees its bytes in order. The append
        // may replace or compact the block, so the input pointer is taken from it only afterwards.
        if (dataLength > 0 && !appendPending(d, data, dataLength)) return nullptr;
        input = d->pending + d->pendingStart;
        inputLength = d->pendingEnd - d->pendingStart;
    } else {
        input = data;
        inputLength = dataLength;
    }

    OutputBuffer out;
    // Capping before the multiplication keeps it from overflowing; start() clamps the product once
    // more. An input of 1 MB gives a first buffer of 4 MB, or of maxLength if that is less.
    const Py_ssize_t hint = inputLength > kLargestGuess ? kLargestGuess : inputLength * 4;
    if (!out.start(hint, maxLength)) return nullptr;
    QvStatus status = QvStatus::OK;
    int idleCalls = 0;
    for (;;) {
        // Tested before the library is called, so a max_length of 0 returns empty bytes without
        // decoding anything, and the data passed in is kept for later.
        if (out.full()) break;
        if (!out.makeRoom()) return nullptr;
        const Py_ssize_t piece = inputLength < kMaxPiece ? inputLength : kMaxPiece;
        d->stream.nextInput = piece > 0 ? input : kNoInput;
        d->stream.inputAvailable = static_cast<uint32_t>(piece);
        d->stream.nextOutput = out.next();
        d->stream.outputSpace = out.room();
        const uint32_t roomBefore = d->stream.outputSpace;
        Py_BEGIN_ALLOW_THREADS
        status = qvDecompress(&d->stream);
        Py_END_ALLOW_THREADS
        const Py_ssize_t taken = piece - d->stream.inputAvailable;
        const Py_ssize_t produced = roomBefore - d->stream.outputSpace;
        input += taken;
        inputLength -= taken;
        out.advance(produced);
        if (static_cast<int32_t>(status) < 0) {
            d->failure = status;
            // Nothing can resume a failed stream, so its leftover input is dropped; the stored
            // failure answers later calls before any input is looked at.
            d->pendingStart = d->pendingEnd = 0;
            return raiseStatus(st, status);
        }
        if (status == QvStatus::STREAM_END) {
            d->eof = true;
            break;
        }
        // Once the input is used up the loop still calls again, to draw out data the decoder
        // holds, and stops at the first call that moves nothing. That is a normal pause for more
        // data; moving nothing while input is on offer is tolerated four times in a row and is an
        // error at the fifth.
        if (taken != 0 || produced != 0) {
            idleCalls = 0;
        } else if (inputLength == 0) {
            break;  // waiting for input it has not got
        } else if (++idleCalls > kIdleCallLimit) {
            d->failure = QvStatus::SEQUENCE_ERROR;
            return raiseStatus(st, d->failure);
        }
    }

    if (d->eof) {
        d->needsInput = false;
        // What remains of the input lies behind the end of the stream: of 100 bytes given to a
        // stream that ends after 80, the last 20 go to unused_data. They are copied because the
        // pointer leads into the caller's buffer or the pending block.
        PyObject* unused =
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(input), inputLength);
        if (unused == nullptr) return nullptr;
        Py_SETREF(d->unusedData, unused);
        d->pendingStart = d->pendingEnd = 0;
        (void)qvDecompressEnd(&d->stream);
        // Keeps the dealloc from ending the same stream a second time.
        d->active = false;
    } else if (inputLength == 0) {
        d->pendingStart = d->pendingEnd = 0;
        // At the cap the decoder may still hold output of input already taken.
        d->needsInput = !out.full();
    } else {
        d->needsInput = false;
        if (fromPending) {
            // The rest already sits in the block, so nothing is copied and only the start moves:
            // if 400 of 1000 pending bytes were taken, it advances by 400 while pendingEnd stays.
            d->pendingStart = input - d->pending;
        } else if (!keepPending(d, input, inputLength)) {
            return nullptr;
        }
    }
    return out.finish();
}

PyObject* Decompressor_decompress(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    static const char* keywords[] = {"data", "max_length", nullptr};
    Py_buffer data;
    Py_ssize_t maxLength = -1;
    // After a successful parse the view has to be released on each path; when parsing fails,
    // Python has already done so. Any negative max_length is passed on as -1, meaning no limit.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress",
                                     const_cast<char**>(keywords), &data, &maxLength)) {
        return nullptr;
    }
    PyObject* result;
    {
        LockGuard guard(d->lock);
        result = decompressLocked(d, static_cast<const uint8_t*>(data.buf), data.len,
                                  maxLength < 0 ? -1 : maxLength);
    }
    PyBuffer_Release(&data);
    return result;
}

PyObject* Decompressor_get_eof(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self)->eof);
}
PyObject* Decompressor_get_needs_input(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<DecompressorObject*>(self)->needsInput);
}
PyObject* Decompressor_get_unused_data(PyObject* self, void*) {
    auto* d = reinterpret_cast<DecompressorObject*>(self);
    // Waits for a decompress() on another thread to finish, since that call may replace the
    // object, and then hands out a reference of the caller's own.
    LockGuard guard(d->lock);
    return Py_NewRef(d->unusedData);
}

// The cast through a function type without arguments is needed because decompress takes three
// arguments while the table's type takes two. The flags tell Python the real signature, so
// function and flags must be changed together.
PyMethodDef Decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                       Decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, /, data, max_length=-1)\n--\n\n"
     "Decompress bytes-like data, returning the uncompressed bytes.\n\n"
     "With max_length >= 0 at most that many bytes are returned; input not\n"
     "yet used is kept, and a later call (with b'' or more data) resumes.\n"
     "After the end of the stream, eof is True and any bytes that followed\n"
     "it are in unused_data. Raises NotStreamError, CorruptStreamError or\n"
     "TruncatedStreamError (all QvekError, an OSError) for bad data and\n"
     "EOFError when called again after the end of the stream."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, which makes the attributes read-only.
PyGetSetDef Decompressor_getset[] = {
    {"eof", Decompressor_get_eof, nullptr,
     const_cast<char*>("True once the end-of-stream marker has been reached."), nullptr},
    {"needs_input", Decompressor_get_needs_input, nullptr,
     const_cast<char*>("False if decompress() can return more output without new input."),
     nullptr},
    {"unused_data", Decompressor_get_unused_data, nullptr,
     const_cast<char*>("Bytes found after the end of the stream."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot Decompressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Decompressor_new)},
    {Py_tp_init, reinterpret_cast<void*>(Decompressor_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Decompressor_dealloc)},
    {Py_tp_methods, Decompressor_methods},
    {Py_tp_getset, Decompressor_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Decompressor(*, threads=1, small=False)\n--\n\n"
                    "Incremental decompressor for one qvek2 stream, like\n"
                    "lzma.LZMADecompressor.\n\n"
                    "decompress(data, max_length=-1) returns uncompressed bytes; with\n"
                    "max_length >= 0 it returns at most that many and keeps the input it\n"
                    "has not used, so a later call (with b'' or more data) resumes where\n"
                    "it stopped. eof tells that the end of the stream was reached,\n"
                    "unused_data holds the bytes that followed it, and needs_input is\n"
                    "False when decompress() can return more without new input.\n\n"
                    "threads is the number of library workers (1 to MAX_THREADS; 0 means\n"
                    "one per processor); small selects the slower decoder that needs 2.5\n"
                    "instead of 4 bytes per block byte. For data holding several\n"
                    "streams, start a new Decompressor on unused_data after each one\n"
                    "(qvek2.decompress does this).")},
    {0, nullptr},
};

PyType_Spec Decompressor_spec = {
    "qvek2.Decompressor", sizeof(DecompressorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, Decompressor_slots,
};

// ---------------------------------------------------------------------------
// FileDecoder: every stream of a compressed file object in turn, decoded
// straight into the reader's buffers
// ---------------------------------------------------------------------------

// Compressed bytes asked of the source at a time. With workers the library
// keeps them busy only while whole blocks (up to about 1 MB coded) arrive
// between calls; with one worker the size hardly matters past 64 kB.
constexpr Py_ssize_t kSourcePiece = Py_ssize_t{1} << 20;

// Pulls its input from a Python file object, where Decompressor is handed it. reset() installs the
// source, startStream() and endStream() open and close the library state for each stream in the
// data, and decodeInto() drives them. It takes part in garbage collection because the source can
// be any Python object, including one that refers back to the decoder.
struct FileDecoderObject {
    PyObject_HEAD
    QvStream stream;
    // __init__ stores only the options; the library state is made later, when the first data of a
    // stream is at hand.
    bool initialised;
    bool active;       // the stream holds a state
    bool sourceEnded;  // the source has given its last byte
    bool finished;     // the data has ended; reads give nothing from now on
    bool useReadinto;  // the source has readinto(); else read() is used
    // Already resolved by checkThreads, so at least 1, and applied anew to each stream.
    int threads;
    int small;
    QvStatus failure;  // a failed status, repeated by every later call
    // Streams decoded to their end since reset(). Once it is above zero, the end of the source or
    // bytes without a signature end the data normally; at zero both are errors.
    unsigned long long streamsDone;
    unsigned long long position;  // decoded bytes delivered since reset()
    PyObject* source;
    PyObject* input;  // a bytearray of kSourcePiece; inputStart to inputEnd unused
    // With inputEnd it bounds the unread window, 0 <= inputStart <= inputEnd <= kSourcePiece. When
    // the two are equal the piece is used up and the source is asked for another.
    Py_ssize_t inputStart;
    Py_ssize_t inputEnd;
    PyThread_type_lock lock;
    PyObject* module;
};

PyObject* FileDecoder_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The collector may visit the object from the moment it is allocated. Source and input are
    // null then, which the visiting macros accept.
    auto* d = reinterpret_cast<FileDecoderObject*>(type->tp_alloc(type, 0));
    if (d == nullptr) return nullptr;
    d->failure = QvStatus::OK;
    d->lock = PyThread_allocate_lock();
    d->module = moduleOfType(type);
    Py_XINCREF(d->module);
    if (d->lock == nullptr || d->module == nullptr) {
        Py_DECREF(d);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(d);
}

int FileDecoder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* d = reinterpret_cast<FileDecoderObject*>(self);
    static const char* keywords[] = {"threads", "small", nullptr};
    int threads = 1;
    int small = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$ip:FileDecoder",
                                     const_cast<char**>(keywords), &threads, &small)) {
        return -1;
    }
    if (!checkThreads(threads)) return -1;
    if (d->initialised) {
        PyErr_SetString(PyExc_RuntimeError, "FileDecoder is already initialised");
        return -1;
    }
    d->initialised = true;
    d->threads = threads;
    d->small = small ? 1 : 0;
    return 0;
}

// Joining the workers may wait for blocks still being decoded, so the
// interpreter lock is let go meanwhile.
void endStream(FileDecoderObject* d) {
    // Does nothing without a live stream, so reset() and the failure paths can call it without
    // asking. The caller must hold the object's lock: active still says true while the GIL is
    // released, and the lock is what keeps another thread from ending the stream too.
    if (!d->active) return;
    Py_BEGIN_ALLOW_THREADS
    (void)qvDecompressEnd(&d->stream);
    Py_END_ALLOW_THREADS
    d->active = false;
}

// Called with the first bytes of a stream already read, once for each stream in the data. A false
// return leaves no live library state and an exception set.
bool startStream(FileDecoderObject* d) {
    ModuleState* st = stateOf(d->module);
    std::memset(&d->stream, 0, sizeof d->stream);
    QvStatus status = qvDecompressInit(&d->stream, 0, d->small);
    if (status != QvStatus::OK) {
        raiseStatus(st, status);
        return false;
    }
    d->active = true;
    if (d->threads > 1) {
        status = qvDecompressSetWorkers(&d->stream, d->threads);
        if (status != QvStatus::OK) {
            // The stream is ended before the exception is raised, so the GIL is not let go with an
            // exception pending. The failure paths of decodeInto keep the same order.
            endStream(d);
            raiseStatus(st, status);
            return false;
        }
    }
    return true;
}

// The type is visited as well because each instance of a heap type owns a reference to it; without
// that the collector could not account for all references to the type.
int FileDecoder_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* d = reinterpret_cast<FileDecoderObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(d->source);
    Py_VISIT(d->input);
    return 0;
}

// Dropping the source is what breaks a cycle. The object stays usable in form: decodeInto answers
// a null source with a ValueError, and readSource makes a new input when it finds none.
int FileDecoder_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FileDecoderObject*>(self)->source);
    Py_CLEAR(reinterpret_cast<FileDecoderObject*>(self)->input);
    return 0;
}

void FileDecoder_dealloc(PyObject* self) {
    auto* d = reinterpret_cast<FileDecoderObject*>(self);
    // Comes first because the clearing below can run Python code and start a collection, which
    // must not visit an object that is being taken apart.
    PyObject_GC_UnTrack(self);
    if (d->active) (void)qvDecompressEnd(&d->stream);
    Py_CLEAR(d->input);
    Py_CLEAR(d->source);
    if (d->lock != nullptr) PyThread_free_lock(d->lock);
    Py_XDECREF(d->module);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Refills the (empty) input from the source; a source that has ended leaves
// it empty and says so in sourceEnded. The caller holds the object's lock,
// and the source runs with the interpreter lock held, as Python code must;
// a file's own readinto lets go of it while the system reads.
//
// The input is a bytearray that only this object refers to between calls,
// so that nobody can resize it or write into it while the library reads it
// without the interpreter lock. A source that kept any reference to it (a
// view of it, say) gets to keep the old one and a new one is made.
bool readSource(FileDecoderObject* d) {
    // The window is emptied before the source is asked, so that after any failure no bytes of the
    // previous piece can be taken for new ones.
    d->inputStart = d->inputEnd = 0;
    if (d->input == nullptr) {
        d->input = PyByteArray_FromStringAndSize(nullptr, kSourcePiece);
        if (d->input == nullptr) return false;
    }
    Py_ssize_t got;
    if (d->useReadinto) {
        // Gives the source the whole bytearray to write into, up to 1 MB, without a copy in
        // between. The view also blocks a resize while the source fills it.
        PyObject* view = PyMemoryView_FromObject(d->input);
        if (view == nullptr) return false;
        PyObject* result = PyObject_CallMethod(d->source, "readinto", "O", view);
        // The source's own exception, if any, waits while release() runs.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        // Ends the view even if the source has kept the view object. Release fails when something
        // else still exports from it; that error is dropped, as the reference count test below
        // catches the case.
        PyObject* released = PyObject_CallMethod(view, "release", nullptr);
        if (released == nullptr) PyErr_Clear();
        Py_XDECREF(released);
        Py_DECREF(view);
        PyErr_Restore(type, value, traceback);
        if (result == nullptr) return false;
        // None means that a non-blocking source has nothing ready. It is mapped to -2, apart from
        // the -1 that a failed conversion returns, so the result can be released before the error
        // is raised.
        got = result == Py_None ? -2 : PyLong_AsSsize_t(result);
        Py_DECREF(result);
        if (got == -2) {
            PyErr_SetString(PyExc_BlockingIOError,
                            "the compressed source has no data ready (non-blocking file)");
            return false;
        }
        if (got == -1 && PyErr_Occurred()) return false;
        // The count comes from the source's code and becomes the end of the window; one larger
        // than the buffer would have the library read past it.
        if (got < 0 || got > kSourcePiece) {
            PyErr_Format(PyExc_OSError,
                         "readinto() of the compressed source returned %zd for a buffer of "
                         "%zd bytes", got, kSourcePiece);
            return false;
        }
        // A count of 1 is this object's own reference. Otherwise the bytes just read are copied
        // and the copy is stretched to a full piece for later refills: after a read of 5000 bytes,
        // 5000 are copied and the bytearray is then resized to 1 MB.
        if (Py_REFCNT(d->input) > 1) {
            PyObject* fresh = PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(d->input), got);
            if (fresh == nullptr || PyByteArray_Resize(fresh, kSourcePiece) != 0) {
                Py_XDECREF(fresh);
                return false;
            }
            Py_SETREF(d->input, fresh);
        }
    } else {
        // read() returns an object of its own, which costs one copy, but the source does not get
        // to see the bytearray, so the reference count needs no test on this branch.
        PyObject* result = PyObject_CallMethod(d->source, "read", "n", kSourcePiece);
        if (result == nullptr) return false;
        if (result == Py_None) {
            Py_DECREF(result);
            PyErr_SetString(PyExc_BlockingIOError,
                            "the compressed source has no data ready (non-blocking file)");
            return false;
        }
        Py_buffer data;
        if (PyObject_GetBuffer(result, &data, PyBUF_SIMPLE) != 0) {
            Py_DECREF(result);
            return false;
        }
        got = data.len;
        // More bytes than asked for would overrun the bytearray, so none are copied. The false
        // return waits until the view and the result have been released.
        if (got > kSourcePiece) {
            PyErr_Format(PyExc_OSError, "read(%zd) of the compressed source returned %zd bytes",
                         kSourcePiece, got);
        } else {
            std::memcpy(PyByteArray_AS_STRING(d->input), data.buf, static_cast<size_t>(got));
        }
        PyBuffer_Release(&data);
        Py_DECREF(result);
        if (got > kSourcePiece) return false;
    }
    d->inputEnd = got;
    // An empty read is how a Python file tells its end. The flag keeps decodeInto from asking the
    // source again.
    if (got == 0) d->sourceEnded = true;
    return true;
}

// Decodes up to length bytes into out: fewer only once the data has ended.
// Input is taken from the source whenever the decoder has used up what it
// was given, so no call goes without input before the source has ended:
// with workers such a call tells the library that the input is over, and it
// would decode the block under way by itself instead of leaving it to them.
// Returns the count, or -1 with an exception set. The caller holds the lock.
Py_ssize_t decodeInto(FileDecoderObject* d, uint8_t* out, Py_ssize_t length) {
    // Each round refills an empty window, opens a stream if none is live, decodes straight into
    // the target and then sorts out the status. Streams follow each other within one call: a
    // request for 1000 bytes over streams of 300 and 500 decodes both, finds the source empty and
    // returns 800.
    ModuleState* st = stateOf(d->module);
    if (d->failure != QvStatus::OK) {
        raiseStatus(st, d->failure);
        return -1;
    }
    if (d->source == nullptr) {
        PyErr_SetString(PyExc_ValueError, "FileDecoder has no source: call reset(source)");
        return -1;
    }
    Py_ssize_t done = 0;
    int idleCalls = 0;
    while (done < length && !d->finished) {
        if (d->inputStart == d->inputEnd && !d->sourceEnded && !readSource(d)) return -1;
        const Py_ssize_t available = d->inputEnd - d->inputStart;
        // No stream is live at the start and after each stream's end. Opening one only when bytes
        // are at hand is what tells a following stream from the end of the data.
        if (!d->active) {
            if (available == 0) {
                // No stream at all is a stream cut off before its first byte,
                // as the qvek2 tool has it; after a stream, the data's end.
                if (d->streamsDone == 0) {
                    d->failure = QvStatus::UNEXPECTED_EOF;
                    raiseStatus(st, d->failure);
                    return -1;
                }
                d->finished = true;
                break;
            }
            if (!startStream(d)) return -1;
        }
        const Py_ssize_t wanted = length - done;
        const Py_ssize_t room = wanted < kMaxPiece ? wanted : kMaxPiece;
        // The address is worked out anew in each round, since readSource may have replaced the
        // bytearray.
        d->stream.nextInput =
            available > 0
                ? reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(d->input)) + d->inputStart
                : kNoInput;
        d->stream.inputAvailable = static_cast<uint32_t>(available);
        d->stream.nextOutput = out + done;
        d->stream.outputSpace = static_cast<uint32_t>(room);
        QvStatus status;
        Py_BEGIN_ALLOW_THREADS
        status = qvDecompress(&d->stream);
        Py_END_ALLOW_THREADS
        const Py_ssize_t taken = available - d->stream.inputAvailable;
        const Py_ssize_t produced = room - d->stream.outputSpace;
        // Booked before the status is judged, because the call that ends a stream can also deliver
        // its last bytes.
        d->inputStart += taken;
        done += produced;
        d->position += static_cast<unsigned long long>(produced);
        if (static_cast<int32_t>(status) < 0) {
            // Done on each failing path: the stored failure stops later reads before they reach
            // the stream, so its memory and workers would otherwise stay until reset() or the
            // dealloc.
            endStream(d);
            if (status == QvStatus::DATA_ERROR_MAGIC && d->streamsDone > 0) {
                d->finished = true;  // trailing bytes that are not a stream
                break;
            }
            d->failure = status;
            raiseStatus(st, status);
            return -1;
        }
        if (status == QvStatus::STREAM_END) {
            // The window is left alone, as it may already hold the beginning of the next stream;
            // the next round opens a new decoder on exactly those bytes.
            endStream(d);
            d->streamsDone += 1;
            idleCalls = 0;
        } else if (taken != 0 || produced != 0) {
            idleCalls = 0;
        } else if (available == 0) {
            // The source has ended and the stream still wants input.
            endStream(d);
            d->failure = QvStatus::UNEXPECTED_EOF;
            raiseStatus(st, d->failure);
            return -1;
        } else if (++idleCalls > kIdleCallLimit) {
            // Input is on offer but has been ignored five times in a row, so the decoder is given
            // up as stuck.
            endStream(d);
            d->failure = QvStatus::SEQUENCE_ERROR;
            raiseStatus(st, d->failure);
            return -1;
        }
    }
    return done;
}

PyObject* FileDecoder_reset(PyObject* self, PyObject* source) {
    auto* d = reinterpret_cast<FileDecoderObject*>(self);
    if (!d->initialised) {
        PyErr_SetString(PyExc_ValueError, "FileDecoder is not initialised");
        return nullptr;
    }
    // The source is examined before anything changes, so an unsuitable one leaves the decoding
    // under way as it was. readinto() is preferred where both exist, since it saves a copy.
    const int hasReadinto = PyObject_HasAttrString(source, "readinto");
    if (!hasReadinto && !PyObject_HasAttrString(source, "read")) {
        PyErr_Format(PyExc_TypeError, "the compressed source must have readinto() or read(), "
                     "not be %.100s", Py_TYPE(source)->tp_name);
        return nullptr;
    }
    LockGuard guard(d->lock);
    // The old stream's workers are joined before its source is let go.
    endStream(d);
    Py_INCREF(source);
    // The new source was counted before the old one is dropped, so resetting to the same object
    // cannot free it in between.
    Py_XSETREF(d->source, source);
    d->useReadinto = hasReadinto != 0;
    // Only the window is emptied; the bytearray itself is kept for the next source.
    d->inputStart = d->inputEnd = 0;
    d->sourceEnded = false;
    d->finished = false;
    d->failure = QvStatus::OK;
    d->streamsDone = 0;
    d->position = 0;
    Py_RETURN_NONE;
}

PyObject* FileDecoder_readinto(PyObject* self, PyObject* arg) {
    auto* d = reinterpret_cast<FileDecoderObject*>(self);
    Py_buffer target;
    // Asking for a writable buffer refuses bytes and other read-only objects. The view also holds
    // the target in place while the library writes into it without the GIL.
    if (PyObject_GetBuffer(arg, &target, PyBUF_WRITABLE) != 0) return nullptr;
    Py_ssize_t count;
    {
        LockGuard guard(d->lock);
        count = decodeInto(d, static_cast<uint8_t*>(target.buf), target.len);
    }
    PyBuffer_Release(&target);
    // A negative count means that decodeInto has already set the exception.
    return count < 0 ? nullptr : PyLong_FromSsize_t(count);
}

PyObject* FileDecoder_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* d = reinterpret_cast<FileDecoderObject*>(self);
    Py_ssize_t size = -1;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "read() takes at most 1 argument (%zd given)", nargs);
        return nullptr;
    }
    if (nargs == 1 && args[0] != Py_None) {
        // The conversion returns -1 both for an error and for a genuine -1, and only the pending
        // exception tells them apart. Any negative size reads to the end of the data.
        size = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
        if (size == -1 && PyErr_Occurred()) return nullptr;
    }
    LockGuard guard(d->lock);
    OutputBuffer out;
    // A given size is both hint and limit, so read(10) allocates 10 bytes and read(0) is full at
    // once. Reading everything starts with 4 MB and grows from there.
    if (!out.start(size < 0 ? kSourcePiece * 4 : size, size < 0 ? -1 : size)) return nullptr;
    for (;;) {
        // A full buffer and a failed enlargement leave the loop by the same way; the test for a
        // pending exception after the loop separates them.
        if (out.full() || !out.makeRoom()) break;
        const Py_ssize_t n = decodeInto(d, out.next(), out.room());
        if (n < 0) return nullptr;
        out.advance(n);
        // decodeInto returns short only when the data has ended, so without this test reading
        // everything would not stop.
        if (d->finished) break;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.finish();
}

PyObject* FileDecoder_get_position(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<FileDecoderObject*>(self)->position);
}
// Still false after a read that stops exactly at the last decoded byte: the end is noticed only by
// a call that asks for more.
PyObject* FileDecoder_get_finished(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<FileDecoderObject*>(self)->finished);
}

// read takes its arguments as a plain C array with a count, which is what METH_FASTCALL stands
// for, so no tuple is built for each call; the cast hides that signature from the table's type.
PyMethodDef FileDecoder_methods[] = {
    {"reset", FileDecoder_reset, METH_O,
     "reset($self, source, /)\n--\n\n"
     "Start decoding anew from source (a binary file object with readinto()\n"
     "or read()) at its current position."},
    {"readinto", FileDecoder_readinto, METH_O,
     "readinto($self, buffer, /)\n--\n\n"
     "Decode into a writable bytes-like object; return the count, which is\n"
     "short of its length only once the data has ended (0 from then on)."},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FileDecoder_read)),
     METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\n"
     "Decode up to size bytes (all that remain if size < 0 or None)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef FileDecoder_getset[] = {
    {"position", FileDecoder_get_position, nullptr,
     const_cast<char*>("Decoded bytes delivered since reset()."), nullptr},
    {"finished", FileDecoder_get_finished, nullptr,
     const_cast<char*>("True once the data has ended."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot FileDecoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(FileDecoder_new)},
    {Py_tp_init, reinterpret_cast<void*>(FileDecoder_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(FileDecoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(FileDecoder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(FileDecoder_clear)},
    {Py_tp_methods, FileDecoder_methods},
    {Py_tp_getset, FileDecoder_getset},
    {Py_tp_doc, const_cast<char*>(
                    "FileDecoder(*, threads=1, small=False)\n--\n\n"
                    "Decodes every stream of a compressed file object in turn, as\n"
                    "QvekFile reads them: reset(source) names the file, readinto()\n"
                    "and read() decode into the caller's buffer with the interpreter\n"
                    "lock released, reading the source in 1 MB pieces. Bytes after a\n"
                    "complete stream that do not begin with the stream signature end\n"
                    "the data; empty data is a truncated stream.")},
    {0, nullptr},
};

// HAVE_GC goes together with the traverse slot and the untracking in the dealloc. BASETYPE is left
// out, so Python code cannot derive from this type.
PyType_Spec FileDecoder_spec = {
    "qvek2._qvek2.FileDecoder", sizeof(FileDecoderObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, FileDecoder_slots,
};

// ---------------------------------------------------------------------------
// BlockIndex: where every block of a compressed file lies, so that a byte
// range is decoded from the blocks that hold it alone
// ---------------------------------------------------------------------------

struct BlockIndexObject {
    // The index behind the head is owned by the object: newBlockIndex stores it once, no method
    // here replaces it, and the dealloc frees it.
    PyObject_HEAD
    QvIndex* index;
    PyObject* module;
};

// An entry travels to Python as a plain tuple in this order (the package
// names the fields): tuples pickle small and cheap, which matters when a
// dask graph carries thousands of them.
PyObject* entryTuple(const QvIndexEntry& e) {
    // Each format letter must match the width of its cast (k unsigned long, K unsigned long long,
    // l long), since variable arguments are not converted. The order is the one entryFromObject
    // parses, so the two change together.
    return Py_BuildValue("(kkKKKKkl)", static_cast<unsigned long>(e.streamNumber),
                         static_cast<unsigned long>(e.blockNumber),
                         static_cast<unsigned long long>(e.bitOffset),
                         static_cast<unsigned long long>(e.bitLength),
                         static_cast<unsigned long long>(e.uncompressedOffset),
                         static_cast<unsigned long long>(e.uncompressedLength),
                         static_cast<unsigned long>(e.blockCRC), static_cast<long>(e.blockLevel));
}

// Accepts any iterable of eight values, not just the tuples entryTuple makes, by turning it into a
// tuple first. The entry is written only after all checks have passed, so a failure leaves it
// untouched.
bool entryFromObject(PyObject* object, QvIndexEntry& e) {
    unsigned long stream, block, crc;
    unsigned long long bitOffset, bitLength, offset, length;
    long level;
    PyObject* tuple = PySequence_Tuple(object);
    if (tuple == nullptr) return false;
    const int ok = PyArg_ParseTuple(tuple, "kkKKKKkl;an index entry is (stream, block, "
                                    "bit_offset, bit_length, uncompressed_offset, "
                                    "uncompressed_length, crc, level)",
                                    &stream, &block, &bitOffset, &bitLength, &offset, &length,
                                    &crc, &level);
    Py_DECREF(tuple);
    if (!ok) return false;
    // Where long has 64 bits the parsed values can exceed the 32-bit fields, and the k format does
    // not check. Without this test a stream number of 4294967296 would be stored as 0.
    if (stream > UINT32_MAX || block > UINT32_MAX || crc > UINT32_MAX || level < INT32_MIN ||
        level > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "an index entry field is out of range");
        return false;
    }
    e.streamNumber = static_cast<uint32_t>(stream);
    e.blockNumber = static_cast<uint32_t>(block);
    e.bitOffset = bitOffset;
    e.bitLength = bitLength;
    e.uncompressedOffset = offset;
    e.uncompressedLength = length;
    e.blockCRC = static_cast<uint32_t>(crc);
    e.blockLevel = static_cast<int32_t>(level);
    return true;
}

// The statuses of the index calls: the data ones as decompression raises
// them, a refused argument as a ValueError saying what was refused.
PyObject* raiseIndexStatus(ModuleState* st, QvStatus status, const char* refused) {
    // Handled apart because raiseStatus would call it an unexpected library failure, while here it
    // tells the caller that an argument did not fit.
    if (status == QvStatus::PARAM_ERROR) {
        PyErr_SetString(PyExc_ValueError, refused);
        return nullptr;
    }
    return raiseStatus(st, status);
}

// Takes over the index in either case: it is freed here if no object can be made, and by the
// dealloc otherwise, so callers can return the result directly. The type comes from the module
// state, so build() called on a subclass still gives a plain BlockIndex.
PyObject* newBlockIndex(PyObject* module, QvIndex* index) {
    auto* type = reinterpret_cast<PyTypeObject*>(stateOf(module)->blockIndexType);
    auto* self = reinterpret_cast<BlockIndexObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        qvIndexFree(index);
        return nullptr;
    }
    self->index = index;
    self->module = Py_NewRef(module);
    return reinterpret_cast<PyObject*>(self);
}

PyObject* BlockIndex_new(PyTypeObject*, PyObject*, PyObject*) {
    // Without a constructor of its own the type would inherit the one of object, and Python code
    // could make an instance whose index is null.
    PyErr_SetString(PyExc_TypeError,
                    "BlockIndex objects come from BlockIndex.build(), load() or join()");
    return nullptr;
}

void BlockIndex_dealloc(PyObject* self) {
    auto* b = reinterpret_cast<BlockIndexObject*>(self);
    qvIndexFree(b->index);
    Py_XDECREF(b->module);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* BlockIndex_build(PyObject* cls, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "threads", nullptr};
    Py_buffer data;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$i:build", const_cast<char**>(keywords),
                                     &data, &threads)) {
        return nullptr;
    }
    PyObject* module = moduleOfType(reinterpret_cast<PyTypeObject*>(cls));
    // Either failure has already set its exception; what remains is to release the view, which the
    // parsing acquired.
    if (module == nullptr || !checkThreads(threads)) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    // The view stays held while the library reads without the GIL and is released before the
    // status is judged, so no error path has to remember it. An empty buffer is passed as
    // kNoInput, as its own pointer may be null.
    QvIndex* index = nullptr;
    QvStatus status;
    Py_BEGIN_ALLOW_THREADS
    status = qvIndexBuild(&index, data.len > 0 ? data.buf : kNoInput,
                          static_cast<uint64_t>(data.len), threads, nullptr, nullptr, nullptr);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    if (status != QvStatus::OK) {
        return raiseIndexStatus(stateOf(module), status, "BlockIndex.build: argument refused");
    }
    return newBlockIndex(module, index);
}

PyObject* BlockIndex_load(PyObject* cls, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"saved", "data", nullptr};
    Py_buffer saved, data;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*y*:load", const_cast<char**>(keywords),
                                     &saved, &data)) {
        return nullptr;
    }
    PyObject* module = moduleOfType(reinterpret_cast<PyTypeObject*>(cls));
    QvIndex* index = nullptr;
    QvStatus status = QvStatus::OK;
    // Without the module no library call is made, but both views still have to be released, so the
    // return waits until after that.
    if (module != nullptr) {
        Py_BEGIN_ALLOW_THREADS
        status = qvIndexLoad(&index, saved.len > 0 ? saved.buf : kNoInput,
                             static_cast<uint64_t>(saved.len), data.len > 0 ? data.buf : kNoInput,
                             static_cast<uint64_t>(data.len), nullptr, nullptr, nullptr);
        Py_END_ALLOW_THREADS
    }
    PyBuffer_Release(&saved);
    PyBuffer_Release(&data);
    if (module == nullptr) return nullptr;
    ModuleState* st = stateOf(module);
    // The statuses are spelled out here because they mean something else than in decoding:
    // PARAM_ERROR is a mismatch between index and file, and the magic error concerns the saved
    // index, not the compressed data.
    switch (status) {
        case QvStatus::OK:
            return newBlockIndex(module, index);
        case QvStatus::PARAM_ERROR:
            PyErr_SetString(st->indexMismatchError,
                            "The saved block index belongs to another file: its fingerprint "
                            "(length and the CRCs of the first and last 64 kB) does not match");
            return nullptr;
        case QvStatus::DATA_ERROR_MAGIC:
            PyErr_SetString(PyExc_ValueError,
                            "Not a saved qvek2 block index (wrong magic bytes or version)");
            return nullptr;
        case QvStatus::DATA_ERROR:
            PyErr_SetString(st->corruptError,
                            "Damaged saved block index: its checksum, length or entries do "
                            "not hold");
            return nullptr;
        default:
            return raiseStatus(st, status);
    }
}

PyObject* BlockIndex_save(PyObject* self, PyObject*) {
    auto* b = reinterpret_cast<BlockIndexObject*>(self);
    const uint64_t length = qvIndexSavedLength(b->index);
    if (length > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (out == nullptr) return nullptr;
    // Goes in as the room available and comes back as the bytes written. A difference would leave
    // unset bytes in the result, so it counts as a failure even if the status is OK. By the
    // documented 60 + 40 per block, three blocks take 180 bytes.
    uint64_t written = length;
    const QvStatus status = qvIndexSave(b->index, PyBytes_AS_STRING(out), &written);
    if (status != QvStatus::OK || written != length) {
        Py_DECREF(out);
        return raiseStatus(stateOf(b->module), status);
    }
    return out;
}

PyObject* BlockIndex_entry_tuples(PyObject* self, PyObject*) {
    auto* b = reinterpret_cast<BlockIndexObject*>(self);
    const uint64_t count = qvIndexEntryCount(b->index);
    if (count > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    // The new list has null slots, which its dealloc skips, so it can be dropped half filled.
    // PyList_SET_ITEM takes over the tuple's reference, which is why the tuple is not released
    // after it.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        QvIndexEntry e;
        if (qvIndexEntry(b->index, i, &e) != QvStatus::OK) {
            Py_DECREF(list);
            // A refusal of a number below the count is not the caller's doing, so it is raised as
            // a library failure and not as a ValueError.
            return raiseStatus(stateOf(b->module), QvStatus::PARAM_ERROR);
        }
        PyObject* tuple = entryTuple(e);
        if (tuple == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), tuple);
    }
    return list;
}

PyObject* BlockIndex_read(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* b = reinterpret_cast<BlockIndexObject*>(self);
    static const char* keywords[] = {"data", "offset", "length", "threads", nullptr};
    Py_buffer data;
    unsigned long long offset, length;
    int threads = 1;
    // The K format does not check its range: an offset of -1 arrives as 18446744073709551615,
    // which the comparison with the size then refuses.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*KK|$i:read", const_cast<char**>(keywords),
                                     &data, &offset, &length, &threads)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    const uint64_t size = qvIndexUncompressedSize(b->index);
    // The empty branch leaves result null, with the exception checkThreads has set. The range test
    // subtracts because offset + length could wrap: with 100 bytes, offset 90 and length 20, it
    // finds 20 > 10 and refuses.
    if (!checkThreads(threads)) {
    } else if (offset > size || length > size - offset) {
        PyErr_Format(PyExc_ValueError,
                     "range [%llu, %llu + %llu) lies beyond the %llu uncompressed bytes", offset,
                     offset, length, static_cast<unsigned long long>(size));
    } else if (length > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
    } else if ((result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)))) {
        QvStatus status = QvStatus::OK;
        // An empty range, also one that starts exactly at the end of the data, gives empty bytes
        // without a library call.
        if (length > 0) {
            Py_BEGIN_ALLOW_THREADS
            status = qvIndexRead(b->index, data.len > 0 ? data.buf : kNoInput,
                                 static_cast<uint64_t>(data.len), offset,
                                 PyBytes_AS_STRING(result), length, threads);
            Py_END_ALLOW_THREADS
        }
        if (status != QvStatus::OK) {
            // The bytes object may be filled only in part, so it is dropped and null is returned.
            Py_CLEAR(result);
            raiseIndexStatus(stateOf(b->module), status,
                             "BlockIndex.read: the data is shorter than the indexed streams");
        }
    }
    PyBuffer_Release(&data);
    return result;
}

PyObject* BlockIndex_get_uncompressed_size(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(
        qvIndexUncompressedSize(reinterpret_cast<BlockIndexObject*>(self)->index));
}
PyObject* BlockIndex_get_compressed_size(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(
        qvIndexCompressedSize(reinterpret_cast<BlockIndexObject*>(self)->index));
}
// Gives len() its value, the number of entries, which is also the length of the entry_tuples()
// list.
Py_ssize_t BlockIndex_length(PyObject* self) {
    return static_cast<Py_ssize_t>(
        qvIndexEntryCount(reinterpret_cast<BlockIndexObject*>(self)->index));
}

PyObject* BlockIndex_join(PyObject* cls, PyObject* arg) {
    PyObject* module = moduleOfType(reinterpret_cast<PyTypeObject*>(cls));
    if (module == nullptr) return nullptr;
    PyObject* pieces = PySequence_Fast(arg, "BlockIndex.join takes a sequence of saved pieces");
    if (pieces == nullptr) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(pieces);
    // One element more than needed, so that an empty sequence does not ask for zero bytes; calloc
    // may answer that with null, which would pass for a lack of memory.
    auto* views = static_cast<Py_buffer*>(std::calloc(static_cast<size_t>(count) + 1, sizeof(Py_buffer)));
    auto* pointers = static_cast<const void**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(void*)));
    auto* lengths = static_cast<uint64_t*>(std::calloc(static_cast<size_t>(count) + 1, sizeof(uint64_t)));
    // How many views have been acquired. If the third of five pieces is refused it stays at 2, and
    // the clean-up releases exactly those two.
    Py_ssize_t held = 0;
    PyObject* result = nullptr;
    if (views == nullptr || pointers == nullptr || lengths == nullptr) {
        PyErr_NoMemory();
    } else {
        bool ok = true;
        for (; held < count; ++held) {
            PyObject* item = PySequence_Fast_GET_ITEM(pieces, held);
            if (PyObject_GetBuffer(item, &views[held], PyBUF_SIMPLE) != 0) {
                ok = false;
                break;
            }
            // Each view holds a reference to its piece, so the pointers stay good even if another
            // thread changes the list while the GIL is released.
            pointers[held] = views[held].len > 0 ? views[held].buf : kNoInput;
            lengths[held] = static_cast<uint64_t>(views[held].len);
        }
        if (ok) {
            QvIndex* index = nullptr;
            QvStatus status;
            Py_BEGIN_ALLOW_THREADS
            status = qvIndexJoin(&index, pointers, lengths, static_cast<uint64_t>(count), nullptr,
                                 nullptr, nullptr);
            Py_END_ALLOW_THREADS
            if (status == QvStatus::OK) {
                result = newBlockIndex(module, index);
            } else {
                raiseIndexStatus(stateOf(module), status,
                                 "BlockIndex.join: the pieces do not tile one file, in order");
            }
        }
    }
    // Success and failure both end here. The views are released before their array is freed, and
    // freeing an array that was not allocated does nothing.
    for (Py_ssize_t i = 0; i < held; ++i) PyBuffer_Release(&views[i]);
    std::free(views);
    std::free(pointers);
    std::free(lengths);
    Py_DECREF(pieces);
    return result;
}

// Returns the piece in its saved form, as bytes, rather than as an object: pieces can then be
// built in separate processes and brought together by BlockIndex.join().
PyObject* module_index_piece(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"window", "window_offset", "file_length", "start", "end",
                                     "threads", nullptr};
    Py_buffer window;
    unsigned long long windowOffset, fileLength, start, end;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*KKKK|$i:index_piece",
                                     const_cast<char**>(keywords), &window, &windowOffset,
                                     &fileLength, &start, &end, &threads)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    if (checkThreads(threads)) {
        QvIndexPiece* piece = nullptr;
        QvStatus status;
        Py_BEGIN_ALLOW_THREADS
        status = qvIndexPieceBuild(&piece, window.len > 0 ? window.buf : kNoInput,
                                   static_cast<uint64_t>(window.len), windowOffset, fileLength,
                                   start, end, threads, nullptr, nullptr, nullptr);
        Py_END_ALLOW_THREADS
        if (status != QvStatus::OK) {
            raiseIndexStatus(stateOf(module), status,
                             "index_piece: the range or the window does not hold as required");
        } else {
            // The library's piece exists from here on and is freed at the end of this branch
            // whatever becomes of the bytes made from it.
            const uint64_t length = qvIndexPieceSavedLength(piece);
            if (length > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
                PyErr_NoMemory();
            } else if ((result = PyBytes_FromStringAndSize(nullptr,
                                                            static_cast<Py_ssize_t>(length)))) {
                uint64_t written = length;
                status = qvIndexPieceSave(piece, PyBytes_AS_STRING(result), &written);
                // As in BlockIndex_save, a short or long write is a failure too, because the bytes
                // object was allocated for exactly the announced length.
                if (status != QvStatus::OK || written != length) {
                    Py_CLEAR(result);
                    raiseStatus(stateOf(module), status);
                }
            }
            qvIndexPieceFree(piece);
        }
    }
    PyBuffer_Release(&window);
    return result;
}

PyObject* module_index_piece_margin(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(qvIndexPieceMargin());
}

PyObject* module_decode_blocks(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"entries", "window", "window_offset", "threads", nullptr};
    PyObject* entriesObject;
    Py_buffer window;
    unsigned long long windowOffset;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oy*K|$i:decode_blocks",
                                     const_cast<char**>(keywords), &entriesObject, &window,
                                     &windowOffset, &threads)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    PyObject* entries = nullptr;
    QvIndexEntry* list = nullptr;
    Py_ssize_t count = 0;
    uint64_t total = 0;
    // While ok holds, each step may run; once it is false an exception is set and the later steps
    // are passed over, so there is one clean-up at the end for all paths.
    bool ok = checkThreads(threads);
    if (ok) {
        entries = PySequence_Fast(entriesObject, "decode_blocks takes a sequence of entries");
        ok = entries != nullptr;
    }
    if (ok) {
        count = PySequence_Fast_GET_SIZE(entries);
        // The extra element keeps an empty sequence from asking malloc for zero bytes and taking a
        // null answer for a lack of memory.
        list = static_cast<QvIndexEntry*>(
            std::malloc(sizeof(QvIndexEntry) * (static_cast<size_t>(count) + 1)));
        if (list == nullptr) {
            PyErr_NoMemory();
            ok = false;
        }
    }
    for (Py_ssize_t i = 0; ok && i < count; ++i) {
        ok = entryFromObject(PySequence_Fast_GET_ITEM(entries, i), list[i]);
        // The comparison is turned round so that it cannot wrap itself. The sum sizes the result:
        // blocks of 900000 and 350000 bytes give an output of 1250000.
        if (ok && list[i].uncompressedLength > UINT64_MAX - total) {
            PyErr_SetString(PyExc_ValueError, "decode_blocks: the blocks' lengths overflow");
            ok = false;
        }
        if (ok) total += list[i].uncompressedLength;
    }
    if (ok && total > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        ok = false;
    }
    // If this allocation fails, result stays null with MemoryError set, which the common exit
    // returns as it is.
    if (ok && (result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)))) {
        QvStatus status;
        Py_BEGIN_ALLOW_THREADS
        status = qvIndexDecodeBlocks(list, static_cast<uint64_t>(count),
                                     window.len > 0 ? window.buf : kNoInput,
                                     static_cast<uint64_t>(window.len), windowOffset,
                                     PyBytes_AS_STRING(result), total, threads, nullptr, nullptr,
                                     nullptr);
        Py_END_ALLOW_THREADS
        if (status != QvStatus::OK) {
            Py_CLEAR(result);
            raiseIndexStatus(stateOf(module), status,
                             "decode_blocks: the window does not hold the blocks, or the "
                             "entries are not consecutive blocks of one file");
        }
    }
    // list and entries are null if their step was not reached, which both calls accept.
    std::free(list);
    Py_XDECREF(entries);
    PyBuffer_Release(&window);
    return result;
}

// METH_CLASS passes the class instead of an instance, so build, load and join serve as
// constructors; the remaining methods get an existing index.
PyMethodDef BlockIndex_methods[] = {
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(BlockIndex_build)),
     METH_CLASS | METH_VARARGS | METH_KEYWORDS,
     "build($cls, data, /, *, threads=1)\n--\n\n"
     "Index a compressed buffer (bytes, mmap, any bytes-like object):\n"
     "every block of every stream decoded by `threads` workers and checked."},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(BlockIndex_load)),
     METH_CLASS | METH_VARARGS | METH_KEYWORDS,
     "load($cls, saved, data)\n--\n\n"
     "An index from its saved form, for the compressed buffer it was made\n"
     "from (IndexMismatchError for another one)."},
    {"save", BlockIndex_save, METH_NOARGS,
     "save($self, /)\n--\n\nThe saved form of the index (60 + 40 bytes per block)."},
    {"entry_tuples", BlockIndex_entry_tuples, METH_NOARGS,
     "entry_tuples($self, /)\n--\n\n"
     "Every entry as a tuple (stream, block, bit_offset, bit_length,\n"
     "uncompressed_offset, uncompressed_length, crc, level)."},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(BlockIndex_read)),
     METH_VARARGS | METH_KEYWORDS,
     "read($self, data, offset, length, *, threads=1)\n--\n\n"
     "The uncompressed bytes [offset, offset + length) of the buffer the\n"
     "index describes, decoded from the blocks that hold them."},
    {"join", BlockIndex_join, METH_CLASS | METH_O,
     "join($cls, pieces, /)\n--\n\n"
     "The index of a whole file from the saved pieces of index_piece(), in\n"
     "file order, their ranges tiling the file."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef BlockIndex_getset[] = {
    {"uncompressed_size", BlockIndex_get_uncompressed_size, nullptr,
     const_cast<char*>("Uncompressed bytes of all the streams."), nullptr},
    {"compressed_size", BlockIndex_get_compressed_size, nullptr,
     const_cast<char*>("Compressed bytes up to the end of the last stream."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no init slot because instances leave newBlockIndex complete. The length slot is what
// makes len() work on an index.
PyType_Slot BlockIndex_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(BlockIndex_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(BlockIndex_dealloc)},
    {Py_tp_methods, BlockIndex_methods},
    {Py_tp_getset, BlockIndex_getset},
    {Py_sq_length, reinterpret_cast<void*>(BlockIndex_length)},
    {Py_tp_doc, const_cast<char*>(
                    "The block index of a compressed buffer (libqvek2's QvIndex).\n\n"
                    "Made by build(), load() or join(); the package's qvek2.BlockIndex\n"
                    "wraps it with named entries and file-object reads. The index keeps\n"
                    "no reference to the buffer: read() is handed it again.")},
    {0, nullptr},
};

PyType_Spec BlockIndex_spec = {
    "qvek2._qvek2.BlockIndex", sizeof(BlockIndexObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, BlockIndex_slots,
};

// ---------------------------------------------------------------------------
// One-shot compression
// ---------------------------------------------------------------------------

PyObject* module_compress(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "level", "threads", nullptr};
    Py_buffer data;
    int level = 9;
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|i$i:compress",
                                     const_cast<char**>(keywords), &data, &level, &threads)) {
        return nullptr;
    }
    // Stays null until finish() succeeds, so each failure falls through to the release of the view
    // and returns null with its exception set.
    PyObject* result = nullptr;
    ModuleState* st = stateOf(module);
    if (checkLevel(level) && checkThreads(threads)) {
        QvStream stream;
        // The record lives on this call's stack, so its contents are undefined until zeroed. No
        // other thread can reach it, which is why there is no lock here.
        std::memset(&stream, 0, sizeof stream);
        QvStatus status = qvCompressInit(&stream, level, 0, 0);
        if (status != QvStatus::OK) {
            raiseStatus(st, status);
        } else {
            // The stream is live from here on, so a refused worker count is reported further down
            // and not by an early return, which would skip qvCompressEnd.
            status = threads > 1 ? qvCompressSetWorkers(&stream, threads) : QvStatus::OK;
            // For 3000000 bytes the first guess comes to 1001024; short inputs get the 64 kB
            // minimum of start().
            OutputBuffer out;
            // Text shrinks to a third or less; incompressible data grows by
            // well under 1%, and the buffer doubles if that guess is wrong.
            if (status != QvStatus::OK) {
                raiseStatus(st, status);
            } else if (out.start(data.len / 3 + 1024, -1)) {
                if (driveCompressor(st, stream, QvAction::FINISH,
                                    static_cast<const uint8_t*>(data.buf), data.len, out)) {
                    result = out.finish();
                }
            }
            (void)qvCompressEnd(&stream);
        }
    }
    PyBuffer_Release(&data);
    return result;
}

PyObject* module_library_version(PyObject*, PyObject*) {
    return PyUnicode_FromString(qvLibVersion());
}

PyMethodDef module_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress($module, /, data, level=9, *, threads=1)\n--\n\n"
     "Compress bytes-like data into one qvek2 stream.\n\n"
     "level 1-9 sets the block size to 100 kB x level; threads is the number\n"
     "of library workers (0: one per processor). The bytes are the same for\n"
     "every thread count and equal to those of the qvek2 tool at that level."},
    {"decode_blocks",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_decode_blocks)),
     METH_VARARGS | METH_KEYWORDS,
     "decode_blocks($module, /, entries, window, window_offset, *, threads=1)\n--\n\n"
     "The uncompressed bytes of consecutive blocks (entries as entry_tuples()\n"
     "gives them), decoded from window, the file's bytes from window_offset on."},
    {"index_piece",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_index_piece)),
     METH_VARARGS | METH_KEYWORDS,
     "index_piece($module, /, window, window_offset, file_length, start, end, *, threads=1)\n"
     "--\n\n"
     "The saved index piece of the compressed byte range [start, end), built\n"
     "from window, the file's bytes from window_offset on."},
    {"index_piece_margin", module_index_piece_margin, METH_NOARGS,
     "index_piece_margin($module, /)\n--\n\n"
     "The bytes a piece's window must hold past the end of its range."},
    {"library_version", module_library_version, METH_NOARGS,
     "library_version($module, /)\n--\n\n"
     "The version text of the libqvek2 the module is built on."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each new module object, whose state Python has zeroed. On failure it returns -1
// and leaves what it has made in the state, where module_clear finds it when the module is freed.
int module_exec(PyObject* module) {
    ModuleState* st = stateOf(module);
    // The text before the last dot becomes the class's __module__, so the exceptions appear as
    // members of the qvek2 package rather than of this module, and pickle looks for them there.
    st->qvekError = PyErr_NewExceptionWithDoc(
        "qvek2.QvekError",
        "A qvek2 stream could not be decompressed (an OSError).", PyExc_OSError, nullptr);
    if (st->qvekError == nullptr) return -1;
    st->notStreamError = PyErr_NewExceptionWithDoc(
        "qvek2.NotStreamError", "The data does not begin with the qvek2 stream signature.",
        st->qvekError, nullptr);
    if (st->notStreamError == nullptr) return -1;
    st->corruptError = PyErr_NewExceptionWithDoc(
        "qvek2.CorruptStreamError",
        "The stream is damaged: invalid compressed data or a CRC mismatch.", st->qvekError,
        nullptr);
    if (st->corruptError == nullptr) return -1;
    // Also an EOFError, so code written for the standard modules' "ended
    // before the end-of-stream marker" error catches it unchanged.
    PyObject* bases = PyTuple_Pack(2, st->qvekError, PyExc_EOFError);
    if (bases == nullptr) return -1;
    st->truncatedError = PyErr_NewExceptionWithDoc(
        "qvek2.TruncatedStreamError",
        "The compressed data ended inside a stream (also an EOFError).", bases, nullptr);
    // The new class keeps its own reference to the bases. Ours is dropped before the result is
    // tested, so both outcomes release it.
    Py_DECREF(bases);
    if (st->truncatedError == nullptr) return -1;

    // Creating the types from the module is what ties them to it; moduleOfType depends on that
    // link.
    st->compressorType = PyType_FromModuleAndSpec(module, &Compressor_spec, nullptr);
    if (st->compressorType == nullptr) return -1;
    st->decompressorType = PyType_FromModuleAndSpec(module, &Decompressor_spec, nullptr);
    if (st->decompressorType == nullptr) return -1;
    st->fileDecoderType = PyType_FromModuleAndSpec(module, &FileDecoder_spec, nullptr);
    if (st->fileDecoderType == nullptr) return -1;
    st->blockIndexType = PyType_FromModuleAndSpec(module, &BlockIndex_spec, nullptr);
    if (st->blockIndexType == nullptr) return -1;
    st->indexMismatchError = PyErr_NewExceptionWithDoc(
        "qvek2.IndexMismatchError",
        "A saved block index was given with a file other than the one it describes\n"
        "(a ValueError).", PyExc_ValueError, nullptr);
    if (st->indexMismatchError == nullptr) return -1;

    // AddObjectRef takes a reference of its own for the module's dictionary, so the state keeps
    // the one module_clear drops later. The first failure stops the chain with its exception set.
    if (PyModule_AddObjectRef(module, "QvekError", st->qvekError) < 0 ||
        PyModule_AddObjectRef(module, "NotStreamError", st->notStreamError) < 0 ||
        PyModule_AddObjectRef(module, "CorruptStreamError", st->corruptError) < 0 ||
        PyModule_AddObjectRef(module, "TruncatedStreamError", st->truncatedError) < 0 ||
        PyModule_AddObjectRef(module, "Compressor", st->compressorType) < 0 ||
        PyModule_AddObjectRef(module, "Decompressor", st->decompressorType) < 0 ||
        PyModule_AddObjectRef(module, "FileDecoder", st->fileDecoderType) < 0 ||
        PyModule_AddObjectRef(module, "BlockIndex", st->blockIndexType) < 0 ||
        PyModule_AddObjectRef(module, "IndexMismatchError", st->indexMismatchError) < 0 ||
        PyModule_AddIntConstant(module, "MAX_THREADS", QV_MAX_WORKERS) < 0) {
        return -1;
    }
    return 0;
}

// The types refer to the module and its state refers to the types, a cycle that only the collector
// can free. A reference left out here would keep the whole group alive.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = stateOf(module);
    Py_VISIT(st->qvekError);
    Py_VISIT(st->notStreamError);
    Py_VISIT(st->corruptError);
    Py_VISIT(st->truncatedError);
    Py_VISIT(st->compressorType);
    Py_VISIT(st->decompressorType);
    Py_VISIT(st->fileDecoderType);
    Py_VISIT(st->blockIndexType);
    Py_VISIT(st->indexMismatchError);
    return 0;
}

// May run twice, from the collector and again from module_free; Py_CLEAR sets each field to null,
// so the second round finds nothing to drop.
int module_clear(PyObject* module) {
    ModuleState* st = stateOf(module);
    Py_CLEAR(st->qvekError);
    Py_CLEAR(st->notStreamError);
    Py_CLEAR(st->corruptError);
    Py_CLEAR(st->truncatedError);
    Py_CLEAR(st->compressorType);
    Py_CLEAR(st->decompressorType);
    Py_CLEAR(st->fileDecoderType);
    Py_CLEAR(st->blockIndexType);
    Py_CLEAR(st->indexMismatchError);
    return 0;
}

// Also reached after a failed module_exec, when some fields are still null.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// The exec slot selects initialisation in two steps: the import machinery creates the module from
// its definition and then calls module_exec on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The fields are positional, so their order is fixed. The size makes Python allocate a ModuleState
// for each module object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qvek2._qvek2",
    "Low-level binding of libqvek2; use the qvek2 package instead.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

// Python finds this function by name: PyInit_ followed by the last part of the module's name. It
// returns the definition, not a finished module.
PyMODINIT_FUNC PyInit__qvek2(void) { return PyModuleDef_Init(&module_def); }
