#include "decompress/span_check.h"

#include "common/library_services.h"
#include "decompress/fast_walk.h"
#include "decompress/run_expansion.h"

namespace qvek2 {

SpanResult checkSpan(BlockDecoder& d, const uint8_t* bytes, size_t length, uint64_t firstBit,
                     uint8_t* walked, uint64_t* countMarks, EntryLender* lender) {
    SpanResult result{SpanOutcome::CUT_SHORT, firstBit, 0, 0, 0};
    const uint64_t firstByte = firstBit / 8;
    if (firstByte >= length) return result;
    // The bits of the first byte before firstBit are left in the reader's
    // buffer above its count, where no read reaches them.
    const auto shift = static_cast<int32_t>(firstBit & 7u);
    uint64_t sourceByte = firstByte;
    d.bitBuffer = 0;
    d.bitCount = 0;
    if (shift != 0) {
        d.bitBuffer = bytes[firstByte];
        d.bitCount = 8 - shift;
        ++sourceByte;
    }
    ByteSource in{bytes + sourceByte, static_cast<uint32_t>(length - sourceByte), 0};
    d.state = READ_MARKER_1;
    const bool lent = d.entriesLent && !d.small;
    if (lent) d.fastBytes = walked;
    const QvStatus status = runDecoder(d, in);
    result.endBit = 8 * (sourceByte + in.taken) - static_cast<uint64_t>(d.bitCount);
    if (status == QvStatus::STREAM_END) {
        result.outcome = SpanOutcome::TRAILER;
        result.crc = d.expectedCombinedCRC;
        return result;
    }
    if (isFailure(status)) {
        result.outcome = SpanOutcome::DAMAGED;
        return result;
    }
    if (d.state != DECODER_OUTPUT) return result;
    if (lent) {
        // Decoding stored the bytes alone, into walked; the links are built
        // from them, the walk goes over them in place, and the entries go
        // back as soon as the walk has left them.
        uint8_t* entries = lender->lendEntries(d.lentBefore);
        d.lentBefore = entries;
        d.fastLinks = reinterpret_cast<uint32_t*>(entries);
        buildFastLinks(entries, walked, static_cast<uint32_t>(d.decodedLength), d.cumulativeCounts);
        walkBlock(d, walked);
        d.fastLinks = nullptr;
        lender->takeBackEntries(entries);
    } else {
        walkBlock(d, walked);
    }
    const RunSummary summary = summariseRuns(walked, d.decodedLength, countMarks);
    result.crc = summary.crc;
    result.codedLength = d.decodedLength;
    result.expandedLength = summary.length;
    // The serial engine rejects both, and so reports them even where the
    // stored CRC happens to match what a run without its count delivers.
    const bool sound = !summary.endsInsideRun && summary.crc == d.expectedBlockCRC;
    result.outcome = sound ? SpanOutcome::BLOCK : SpanOutcome::DAMAGED;
    return result;
}

}  // namespace qvek2
