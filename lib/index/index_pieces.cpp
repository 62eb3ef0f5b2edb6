// Building a piece: every candidate marker that starts in the range, checked
// at the highest level on as many bytes as a check on the whole file would
// see, and the stream headers that can start in the range (at byte 0, and
// after each trailer found); its saved form.
//
// Why one check at the highest level does for every level. A stream's check
// of level L differs from it in two things only: the decoder refuses a block
// of more than 100000 x L entries, and the window it is given ends after the
// longest block of level L (plus a trailer). Both only make the check give
// up sooner, on the same bits, and giving up is DAMAGED; except that a check
// which runs out of file bytes rather than into a limit is CUT_SHORT. So
//   - DAMAGED at the highest level is DAMAGED at every level;
//   - a TRAILER is read alike at every level (ten bytes, no length limit);
//   - a BLOCK of n entries whose bytes are b long is the same BLOCK at every
//     level L with n <= 100000 x L and b within L's window, DAMAGED below;
//   - CUT_SHORT stays CUT_SHORT from some level up (a higher level only
//     reads further before it can fail), DAMAGED below: that level is found
//     by asking each lower level in turn. Checks run out of file bytes only
//     within one longest block of the file's end, so this is rare work.
//
// The window a check sees is the file's bytes from the candidate on, up to
// the end of the file or the longest block plus a trailer, whichever comes
// first; a piece's window reaches far enough past its range (the margin)
// that every check in it sees exactly that, so a piece's results depend on
// the file alone, never on where it was cut.
#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "index/block_checkers.h"
#include "index/block_index.h"
#include "index/index_pieces.h"
#include "index/saved_fields.h"
#include "scan/block_scanner.h"

namespace qvek2 {
namespace {

// Candidates per worker and batch, as the index build takes them.
constexpr int32_t kCandidatesPerWorker = 4;

// Bytes of the window a check at a candidate may read past the byte the
// candidate starts in, at level L.
uint64_t checkReach(int32_t level) {
    return maxCodedBlockBytes(level) + kStreamTrailerBytes + 1;
}

// The lowest level whose check takes the block the highest level's found:
// n entries, `bytes` long from the candidate's first byte.
uint8_t lowestLevelOfBlock(int32_t entries, uint64_t bytes) {
    for (int32_t level = kMinLevel; level < kMaxLevel; ++level) {
        if (entries <= kBlockUnit * level && bytes <= checkReach(level))
            return static_cast<uint8_t>(level);
    }
    return static_cast<uint8_t>(kMaxLevel);
}

struct Checked {
    bool recorded;
    PieceCandidate candidate;
};

class PieceBuilder {
  public:
    PieceBuilder(QvIndexPiece& piece, const uint8_t* window, uint64_t windowLength,
                 uint64_t windowOffset, int32_t workers)
        : piece_(piece), window_(window), windowLength_(windowLength),
          windowOffset_(windowOffset), workers_(workers), checkers_(piece.hooks) {}

    ~PieceBuilder() {
        releaseBytes(piece_.hooks, hits_);
        releaseBytes(piece_.hooks, starts_);
        releaseBytes(piece_.hooks, results_);
    }

    QvStatus run() {
        takeCrcs();
        capacity_ = workers_ == 1 ? 1 : kCandidatesPerWorker * workers_;
        const auto n = static_cast<uint32_t>(capacity_);
        hits_ = static_cast<MarkerHit*>(allocateBytes(piece_.hooks, n * sizeof(MarkerHit)));
        starts_ = static_cast<uint64_t*>(allocateBytes(piece_.hooks, n * sizeof(uint64_t)));
        results_ = static_cast<Checked*>(allocateBytes(piece_.hooks, n * sizeof(Checked)));
        if (hits_ == nullptr || starts_ == nullptr || results_ == nullptr) return QvStatus::MEM_ERROR;

        // The scanner examines a start bit only where all 48 bits of a
        // marker lie in what it is given: the range's bytes and the five
        // after it hold every marker that starts in the range.
        const uint64_t rangeEndBit = 8 * (piece_.pieceEnd - windowOffset_);
        const uint64_t scanLength =
            std::min(windowLength_, piece_.pieceEnd - windowOffset_ + kMarkerBits / 8);
        uint64_t nextBit = 8 * (piece_.pieceStart - windowOffset_);
        for (;;) {
            const size_t found = scanForMarkers(window_, static_cast<size_t>(scanLength), nextBit,
                                                hits_, static_cast<size_t>(capacity_));
            int32_t count = 0;
            for (size_t i = 0; i < found; ++i) {
                if (hits_[i].bitOffset < rangeEndBit) starts_[count++] = hits_[i].bitOffset;
            }
            if (count > 0) {
                const QvStatus status = checkBatch(count);
                if (status != QvStatus::OK) return status;
            }
            if (found < static_cast<size_t>(capacity_)) break;
        }
        // The last 47 start bits of the file hold no whole marker, so the
        // scanner passes them by, yet a stream cut there ends in one of
        // them: what begins as a marker and meets the end of the file is
        // CUT_SHORT, and only a check says which bits do.
        const uint64_t fileEndBit = 8 * (piece_.fileLength - windowOffset_);
        uint64_t tailBit = std::max(8 * (piece_.pieceStart - windowOffset_),
                                    fileEndBit >= kMarkerBits ? fileEndBit - kMarkerBits + 1 : 0);
        while (tailBit < rangeEndBit) {
            int32_t count = 0;
            while (count < capacity_ && tailBit < rangeEndBit) starts_[count++] = tailBit++;
            const QvStatus status = checkBatch(count);
            if (status != QvStatus::OK) return status;
        }
        return QvStatus::OK;
    }

  private:
    void takeCrcs() {
        const uint64_t file = piece_.fileLength;
        const uint64_t start = piece_.pieceStart;
        const uint64_t end = piece_.pieceEnd;
        piece_.headJointCrc = crcOfBytes(at(start), std::min(file, start + kJointBytes) - start);
        piece_.tailJointCrc = crcOfBytes(at(end), std::min(file, end + kJointBytes) - end);
        const uint64_t span = std::min(file, kFingerprintBytes);
        if (start == 0) {
            piece_.headCrc = crcOfBytes(at(0), span);
            int32_t level = 0;
            piece_.firstHeader = headerKind(readHeader(window_, windowLength_, 0, level));
            piece_.firstLevel = static_cast<uint8_t>(level);
        }
        if (end == file) piece_.tailCrc = crcOfBytes(at(file - span), span);
    }

    // The window's byte at file offset `offset` (which the window holds, or
    // is its end).
    const uint8_t* at(uint64_t offset) const { return window_ + (offset - windowOffset_); }

    static HeaderKind headerKind(HeaderOutcome outcome) {
        switch (outcome) {
            case HeaderOutcome::STREAM: return HeaderKind::STREAM;
            case HeaderOutcome::NOT_A_STREAM: return HeaderKind::NOT_A_STREAM;
            case HeaderOutcome::CUT_SHORT: break;
        }
        return HeaderKind::CUT_SHORT;
    }

    QvStatus checkBatch(int32_t count) {
        if (checkers_.prepare(kMaxLevel, std::min(workers_, count)) != QvStatus::OK)
            return QvStatus::MEM_ERROR;
        runInParallel(workers_, count, [&](int32_t worker, int32_t j) {
            results_[j] = check(checkers_[worker], starts_[j]);
        });
        for (int32_t j = 0; j < count; ++j) {
            if (!results_[j].recorded) continue;
            if (append(results_[j].candidate) != QvStatus::OK) return QvStatus::MEM_ERROR;
        }
        return QvStatus::OK;
    }

    // The check at window bit `bit`, and what the join needs of it.
    Checked check(BlockChecker& c, uint64_t bit) const {
        Checked out{};
        PieceCandidate& k = out.candidate;
        const SpanResult r = checkBlockAt(c, window_, windowLength_, bit);
        k.bitOffset = bit + 8 * windowOffset_;
        switch (r.outcome) {
            case SpanOutcome::DAMAGED: return out;
            case SpanOutcome::BLOCK:
                k.outcome = CandidateOutcome::BLOCK;
                k.endBit = r.endBit + 8 * windowOffset_;
                k.uncompressedLength = r.expandedLength;
                k.crc = r.crc;
                k.level = lowestLevelOfBlock(r.codedLength, (r.endBit + 7) / 8 - bit / 8);
                break;
            case SpanOutcome::TRAILER: {
                k.outcome = CandidateOutcome::TRAILER;
                k.endBit = r.endBit + 8 * windowOffset_;
                k.crc = r.crc;
                const uint64_t next = (r.endBit + 7) / 8;
                if (next + windowOffset_ == piece_.fileLength) {
                    k.next = HeaderKind::END_OF_DATA;
                } else {
                    int32_t level = 0;
                    k.next = headerKind(readHeader(window_, windowLength_, next, level));
                    k.level = static_cast<uint8_t>(level);
                }
                break;
            }
            case SpanOutcome::CUT_SHORT: {
                k.outcome = CandidateOutcome::CUT_SHORT;
                k.level = static_cast<uint8_t>(kMaxLevel);
                for (int32_t level = kMinLevel; level < kMaxLevel; ++level) {
                    const SpanResult lower = checkBlockAtLevel(c, window_, windowLength_, bit, level);
                    if (lower.outcome == SpanOutcome::CUT_SHORT) {
                        k.level = static_cast<uint8_t>(level);
                        break;
                    }
                }
                break;
            }
        }
        out.recorded = true;
        return out;
    }

    [[nodiscard]] QvStatus append(const PieceCandidate& candidate) {
        return appendGrowing(piece_.hooks, piece_.candidates, piece_.candidateCount,
                             piece_.candidateCapacity, 16, candidate);
    }

    QvIndexPiece& piece_;
    const uint8_t* window_;
    uint64_t windowLength_;
    uint64_t windowOffset_;
    int32_t workers_;
    CheckerSet checkers_;
    int32_t capacity_ = 0;
    MarkerHit* hits_ = nullptr;
    uint64_t* starts_ = nullptr;
    Checked* results_ = nullptr;
};

}  // namespace

uint64_t pieceMargin() {
    // The longest check of a candidate in the range's last byte, and one
    // byte more, so that a window cut there is told from the file's end;
    // the next stream's header after a trailer lies well within it.
    return checkReach(kMaxLevel) + 1 + kStreamHeaderBytes;
}

QvStatus buildPiece(QvIndexPiece& piece, const uint8_t* window, uint64_t windowLength,
                    uint64_t windowOffset, int32_t workers) {
    PieceBuilder builder(piece, window, windowLength, windowOffset, workers);
    return builder.run();
}

void releaseCandidates(QvIndexPiece& piece) {
    releaseBytes(piece.hooks, piece.candidates);
    piece.candidates = nullptr;
    piece.candidateCount = 0;
    piece.candidateCapacity = 0;
}

}  // namespace qvek2
