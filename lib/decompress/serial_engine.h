// The serial decompressor: alternates between the decoder, which reads until
// a block is set up, and the output stage, which delivers it. Between the two
// it checks each block's CRC once all of the block's bytes are out, and the
// combined CRC at the end of the stream.
//
// Whoever drives it gives it a source and a sink for one call and keeps
// whatever it leaves in them: the stream calls the caller's buffers, or a
// reader that decodes blocks out of order its own copy of the input, at the
// boundaries where it hands a stream over (the header and trailer, and every
// block it will not take on itself).
#ifndef QVEK2_DECOMPRESS_SERIAL_ENGINE_H
#define QVEK2_DECOMPRESS_SERIAL_ENGINE_H

#include "decompress/block_decoder.h"
#include "decompress/byte_streams.h"
#include "qvek2.h"

namespace qvek2 {

// What a call does at a block boundary: the end of the stream header and the
// end of every block whose CRC has checked.
enum class AtBoundary : int32_t {
    GO_ON,  // decode the next block at once
    STOP,   // return OK there, standing at READ_MARKER_1
};

// Decodes from `in` into `out` until the input runs out (OK), the room is
// full (OK), the stream ends (STREAM_END), it fails, or, with STOP, a block
// boundary is reached. Called again after STREAM_END: SEQUENCE_ERROR. The
// diagnostics of verbosity 2 to 4 are printed as the blocks pass.
[[nodiscard]] QvStatus decompressSerially(BlockDecoder& d, ByteSource& in, ByteSink& out,
                                          AtBoundary atBoundary);

}  // namespace qvek2

#endif
