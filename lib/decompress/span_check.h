// Checking a candidate block apart from any stream: the block whose marker
// starts at a given bit of a run of bytes is decoded, walked into a buffer
// (still run-length coded) and its CRC compared with the stored one. A
// reader that decodes blocks out of order checks every candidate it has
// found with it, and the recovery tool every stretch it cuts out of a
// damaged file.
//
// It sits among the decoding stages rather than beside the block scanner in
// scan/: checking a candidate means decoding it, and the scanner stays a
// library of its own over common/ alone, so that what only looks for
// markers links no decoder. Like every stage it depends on common/ only.
#ifndef QVEK2_DECOMPRESS_SPAN_CHECK_H
#define QVEK2_DECOMPRESS_SPAN_CHECK_H

#include <cstddef>
#include <cstdint>

#include "decompress/block_decoder.h"

namespace qvek2 {

enum class SpanOutcome : int32_t {
    BLOCK,      // a block whose walk and CRC are sound
    TRAILER,    // the end-of-stream marker and the stream CRC after it
    DAMAGED,    // refused by the decoder, or walked with a bad CRC or a
                // run of four that has no count
    CUT_SHORT,  // the bytes end before the block or the trailer does
};

struct SpanResult {
    SpanOutcome outcome;
    // The bit after the last one read, counted as firstBit is: where a BLOCK
    // or TRAILER ends, where the decoder gave up on a DAMAGED one.
    uint64_t endBit;
    // BLOCK: its CRC (the stored one, which the walk matched); TRAILER: the
    // stream CRC it stores; DAMAGED after a walk: the CRC the walk gave.
    uint32_t crc;
    // Walked (run-length coded) and expanded bytes of a BLOCK and of a
    // DAMAGED block that was walked; 0 otherwise. The expanded count is
    // what the serial engine delivers of such a block before it reports it.
    int32_t codedLength;
    uint64_t expandedLength;
};

// The entry arrays of a reader whose records decode with entriesLent: fewer
// of them than records, each lent for one block's set-up and walk (a
// bounded amount of work with no waiting in it) and given back before the
// run summary. lend may wait for one to come back; both are called from
// the thread that checks the span.
class EntryLender {
  public:
    // An array of lentEntryBytes(blockLevel) bytes (fast_walk.h): the one
    // lent to this record before (null for none) where it is free.
    [[nodiscard]] virtual uint8_t* lendEntries(uint8_t* before) = 0;
    virtual void takeBackEntries(uint8_t* entries) = 0;

  protected:
    ~EntryLender() = default;
};

// Decodes from bit firstBit of bytes[0..length), bits most significant first
// as the stream stores them, reading nothing outside that range. d must hold
// the link arrays of its blockLevel and small flag (allocateLinks) and
// should have verbosity 0; whatever state it had is overwritten. walked has
// room for 100000 x blockLevel bytes and may be bytes itself (the walk
// starts after the decoder's last read); countMarks, where not null,
// countMarkWords(100000 x blockLevel) words, marked as summariseRuns marks
// them. length is below 2^32. A record with entriesLent decodes the block
// straight into walked, which must then be apart from bytes, and takes the
// entries for the walk from lender, which no other record uses. Thread
// safety: none needed beyond owning d and the buffers.
[[nodiscard]] SpanResult checkSpan(BlockDecoder& d, const uint8_t* bytes, size_t length,
                                   uint64_t firstBit, uint8_t* walked, uint64_t* countMarks,
                                   EntryLender* lender = nullptr);

}  // namespace qvek2

#endif
