// The saved form of a piece, and the join of saved pieces into the index of
// the whole file. All numbers little-endian:
//
//   offset  bytes  field
//        0      8  magic "QVEK2PCE"
//        8      4  version, 1
//       12      4  flags, 0
//       16      8  length of the file
//       24      8  start of the piece's range (its first byte)
//       32      8  end of the range (the byte after its last)
//       40      4  CRC of the file's bytes [start, min(length, start + 256))
//       44      4  CRC of the file's bytes [end, min(length, end + 256))
//       48      4  CRC of the file's first min(65536, length) bytes, in the
//                  piece that starts at 0; else 0
//       52      4  CRC of its last min(65536, length) bytes, in the piece
//                  that ends the file; else 0
//       56      1  in the piece that starts at 0, what begins the file:
//                  1 a stream header, 2 bytes that are not one, 3 a header
//                  cut short by the end of the file; else 0
//       57      1  the level of that header (1..9), else 0
//       58      6  zero
//       64      8  candidate count n
//       72   32 n  candidates in increasing bit order: bit offset, end bit,
//                  uncompressed length (8 bytes each), CRC (4 bytes),
//                  outcome (1 byte: 0 block, 1 trailer, 2 cut short by the
//                  end of the file), level (1 byte), next (1 byte), zero
//                  (1 byte)
//   72+32n      4  CRC of every byte before it
//
// A block candidate holds its end bit, its uncompressed length, its CRC and
// the lowest stream level that takes it; a trailer its end bit (its bit
// offset + 80), the stored combined CRC, and in `next` what follows it (0
// the end of the file, then 1..3 as at offset 56) with the level of a
// header that follows in `level`; a cut-short candidate the lowest level at
// which it is cut short rather than damaged. Unused fields are 0. The CRCs
// are the format's block CRC; the two at offsets 40 and 44 tie neighbours
// together (piece k's second is piece k+1's first), so that pieces of
// different files are not joined.
#include <cstring>

#include "common/format.h"
#include "index/block_index.h"
#include "index/index_pieces.h"
#include "index/saved_fields.h"

namespace qvek2 {
namespace {

constexpr uint8_t kPieceMagic[8] = {'Q', 'V', 'E', 'K', '2', 'P', 'C', 'E'};
constexpr uint32_t kPieceVersion = 1;
constexpr uint64_t kPieceHeaderBytes = 72;
constexpr uint64_t kCandidateBytes = 32;
constexpr uint64_t kPieceCheckBytes = 4;

// A saved piece, checked, read in place: its candidates stay in the saved
// bytes and are decoded one at a time as the walk reaches them.
struct PieceView {
    const uint8_t* candidates;
    uint64_t count;
    uint64_t fileLength;
    uint64_t start;
    uint64_t end;
    uint32_t headJoint;
    uint32_t tailJoint;
    uint32_t headCrc;
    uint32_t tailCrc;
    HeaderKind firstHeader;
    int32_t firstLevel;
};

PieceCandidate candidateAt(const PieceView& view, uint64_t i) {
    const uint8_t* at = view.candidates + kCandidateBytes * i;
    PieceCandidate k{};
    k.bitOffset = fieldAt(at, 8);
    k.endBit = fieldAt(at + 8, 8);
    k.uncompressedLength = fieldAt(at + 16, 8);
    k.crc = static_cast<uint32_t>(fieldAt(at + 24, 4));
    k.outcome = static_cast<CandidateOutcome>(at[28]);
    k.level = at[29];
    k.next = static_cast<HeaderKind>(at[30]);
    return k;
}

bool levelIsSound(uint8_t level) { return level >= kMinLevel && level <= kMaxLevel; }

// A header kind and level as a piece can hold them; END_OF_DATA only where
// the file may end (after a trailer).
bool headerIsSound(uint8_t kind, uint8_t level, bool mayEnd) {
    switch (kind) {
        case static_cast<uint8_t>(HeaderKind::END_OF_DATA): return mayEnd && level == 0;
        case static_cast<uint8_t>(HeaderKind::STREAM): return levelIsSound(level);
        case static_cast<uint8_t>(HeaderKind::NOT_A_STREAM):
        case static_cast<uint8_t>(HeaderKind::CUT_SHORT): return level == 0;
        default: return false;
    }
}

// Checks a saved piece field by field, as the build makes them: a damaged
// one that passed its checksum by chance, or one made by other means, must
// not lead the walk backwards, outside the file or to a level the format
// does not have. false: DATA_ERROR.
bool readPiece(const uint8_t* saved, uint64_t length, PieceView& view) {
    if (length < kPieceHeaderBytes + kPieceCheckBytes) return false;
    if (std::memcmp(saved, kPieceMagic, sizeof kPieceMagic) != 0) return false;
    if (fieldAt(saved + 8, 4) != kPieceVersion || fieldAt(saved + 12, 4) != 0) return false;
    const uint64_t count = fieldAt(saved + 64, 8);
    if (count > (length - kPieceHeaderBytes - kPieceCheckBytes) / kCandidateBytes ||
        length != kPieceHeaderBytes + kCandidateBytes * count + kPieceCheckBytes) {
        return false;
    }
    if (fieldAt(saved + length - kPieceCheckBytes, 4) !=
        crcOfBytes(saved, length - kPieceCheckBytes)) {
        return false;
    }
    view.candidates = saved + kPieceHeaderBytes;
    view.count = count;
    view.fileLength = fieldAt(saved + 16, 8);
    view.start = fieldAt(saved + 24, 8);
    view.end = fieldAt(saved + 32, 8);
    view.headJoint = static_cast<uint32_t>(fieldAt(saved + 40, 4));
    view.tailJoint = static_cast<uint32_t>(fieldAt(saved + 44, 4));
    view.headCrc = static_cast<uint32_t>(fieldAt(saved + 48, 4));
    view.tailCrc = static_cast<uint32_t>(fieldAt(saved + 52, 4));
    view.firstHeader = static_cast<HeaderKind>(saved[56]);
    view.firstLevel = saved[57];
    // Bit offsets of the file must fit 64 bits with room for a trailer.
    if (view.fileLength > UINT64_MAX / 16) return false;
    const bool empty = view.start == 0 && view.end == 0 && view.fileLength == 0;
    if (!empty && !(view.start < view.end && view.end <= view.fileLength)) return false;
    if (view.start == 0) {
        if (!headerIsSound(saved[56], saved[57], false)) return false;
    } else if (saved[56] != 0 || saved[57] != 0 || view.headCrc != 0) {
        return false;
    }
    if (view.end != view.fileLength && view.tailCrc != 0) return false;
    for (int i = 58; i < 64; ++i) {
        if (saved[i] != 0) return false;
    }
    const uint64_t fileBits = 8 * view.fileLength;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* at = view.candidates + kCandidateBytes * i;
        const PieceCandidate k = candidateAt(view, i);
        if (k.bitOffset < 8 * view.start || k.bitOffset >= 8 * view.end) return false;
        if (i > 0 && k.bitOffset <= previous) return false;
        previous = k.bitOffset;
        if (at[31] != 0) return false;
        switch (at[28]) {
            case static_cast<uint8_t>(CandidateOutcome::BLOCK):
                if (k.endBit <= k.bitOffset + kMarkerBits || k.endBit > fileBits ||
                    !levelIsSound(k.level) || at[30] != 0) {
                    return false;
                }
                break;
            case static_cast<uint8_t>(CandidateOutcome::TRAILER):
                if (k.endBit != k.bitOffset + kTrailerBits || k.endBit > fileBits ||
                    k.uncompressedLength != 0 || !headerIsSound(at[30], at[29], true)) {
                    return false;
                }
                break;
            case static_cast<uint8_t>(CandidateOutcome::CUT_SHORT):
                if (k.endBit != 0 || k.uncompressedLength != 0 || k.crc != 0 ||
                    !levelIsSound(k.level) || at[30] != 0) {
                    return false;
                }
                break;
            default: return false;
        }
    }
    return true;
}

// Pieces that tile [0, fileLength) of one file, as far as their own fields
// and the CRCs of the bytes at their edges tell.
bool piecesTile(const PieceView* views, uint64_t count) {
    if (count == 0 || views[0].start != 0 || views[count - 1].end != views[0].fileLength)
        return false;
    // An empty file is one empty piece; every other piece is at least a byte.
    if (views[0].fileLength == 0 && count > 1) return false;
    for (uint64_t i = 1; i < count; ++i) {
        const PieceView& a = views[i - 1];
        const PieceView& b = views[i];
        if (b.fileLength != a.fileLength || b.start != a.end || b.headJoint != a.tailJoint)
            return false;
    }
    return true;
}

// The walk of qvIndexBuild (index_build.cpp), taking each check's result
// from the pieces instead of making it: stream after stream, each one's
// chain of blocks from its header to its trailer, the first failure along
// the way its status.
class PieceWalker {
  public:
    PieceWalker(QvIndex& index, const PieceView* views, uint64_t count)
        : index_(index), views_(views), count_(count), fileLength_(views[0].fileLength) {}

    QvStatus run() {
        uint64_t at = 0;
        HeaderKind header = views_[0].firstHeader;
        int32_t level = views_[0].firstLevel;
        for (uint32_t stream = 0;; ++stream) {
            if (stream > 0 && at == fileLength_) break;
            if (header == HeaderKind::CUT_SHORT) return QvStatus::UNEXPECTED_EOF;
            if (header != HeaderKind::STREAM) {
                if (stream == 0) return QvStatus::DATA_ERROR_MAGIC;
                break;
            }
            PieceCandidate trailer{};
            const QvStatus status =
                walkStream(stream, level, 8 * (at + kStreamHeaderBytes), trailer);
            if (status != QvStatus::OK) return status;
            at = (trailer.endBit + 7) / 8;
            index_.compressedSize = at;
            header = trailer.next;
            level = trailer.level;
        }
        return QvStatus::OK;
    }

  private:
    // The recorded candidate at `bit`, if any. Bits asked for only grow, so
    // one cursor passes over the pieces and their candidates once.
    bool find(uint64_t bit, PieceCandidate& found) {
        while (piece_ < count_ && bit / 8 >= views_[piece_].end) {
            ++piece_;
            next_ = 0;
        }
        if (piece_ == count_) return false;
        const PieceView& view = views_[piece_];
        while (next_ < view.count) {
            const PieceCandidate k = candidateAt(view, next_);
            if (k.bitOffset >= bit) {
                if (k.bitOffset != bit) return false;
                found = k;
                return true;
            }
            ++next_;
        }
        return false;
    }

    QvStatus walkStream(uint32_t stream, int32_t level, uint64_t boundary, PieceCandidate& trailer) {
        uint32_t combined = 0;
        uint32_t blockNumber = 0;
        for (;;) {
            // What a check of the stream's level finds at the boundary: past
            // the file's end it is cut short; where no candidate was kept it
            // is damaged (no marker, or damaged at every level).
            if (boundary / 8 >= fileLength_) return QvStatus::UNEXPECTED_EOF;
            PieceCandidate k{};
            if (!find(boundary, k)) return QvStatus::DATA_ERROR;
            switch (k.outcome) {
                case CandidateOutcome::CUT_SHORT:
                    return level >= k.level ? QvStatus::UNEXPECTED_EOF : QvStatus::DATA_ERROR;
                case CandidateOutcome::TRAILER:
                    if (k.crc != combined) return QvStatus::DATA_ERROR;
                    trailer = k;
                    return QvStatus::OK;
                case CandidateOutcome::BLOCK: break;
            }
            if (level < k.level) return QvStatus::DATA_ERROR;
            if (k.uncompressedLength > UINT64_MAX - index_.uncompressedSize)
                return QvStatus::DATA_ERROR;
            if (appendBlock(index_, stream, blockNumber++, level, boundary, k.endBit,
                            k.uncompressedLength, k.crc) != QvStatus::OK)
                return QvStatus::MEM_ERROR;
            combined = combineCrc(combined, k.crc);
            boundary = k.endBit;
        }
    }

    QvIndex& index_;
    const PieceView* views_;
    uint64_t count_;
    uint64_t fileLength_;
    uint64_t piece_ = 0;
    uint64_t next_ = 0;
};

}  // namespace

uint64_t savedPieceLength(const QvIndexPiece& piece) {
    return kPieceHeaderBytes + kCandidateBytes * piece.candidateCount + kPieceCheckBytes;
}

void savePiece(const QvIndexPiece& piece, uint8_t* destination) {
    uint8_t* at = destination;
    std::memcpy(at, kPieceMagic, sizeof kPieceMagic);
    at += sizeof kPieceMagic;
    putField(at, kPieceVersion, 4);
    putField(at, 0, 4);
    putField(at, piece.fileLength, 8);
    putField(at, piece.pieceStart, 8);
    putField(at, piece.pieceEnd, 8);
    putField(at, piece.headJointCrc, 4);
    putField(at, piece.tailJointCrc, 4);
    putField(at, piece.headCrc, 4);
    putField(at, piece.tailCrc, 4);
    putField(at, static_cast<uint8_t>(piece.firstHeader), 1);
    putField(at, piece.firstLevel, 1);
    putField(at, 0, 6);
    putField(at, piece.candidateCount, 8);
    for (uint64_t i = 0; i < piece.candidateCount; ++i) {
        const PieceCandidate& k = piece.candidates[i];
        putField(at, k.bitOffset, 8);
        putField(at, k.endBit, 8);
        putField(at, k.uncompressedLength, 8);
        putField(at, k.crc, 4);
        putField(at, static_cast<uint8_t>(k.outcome), 1);
        putField(at, k.level, 1);
        putField(at, static_cast<uint8_t>(k.next), 1);
        putField(at, 0, 1);
    }
    const uint64_t body = savedPieceLength(piece) - kPieceCheckBytes;
    putField(at, crcOfBytes(destination, body), 4);
}

QvStatus joinPieces(QvIndex& index, const void* const* saved, const uint64_t* savedLengths,
                    uint64_t count) {
    if (count == 0) return QvStatus::PARAM_ERROR;
    if (count > UINT32_MAX / sizeof(PieceView)) return QvStatus::MEM_ERROR;
    auto* views = static_cast<PieceView*>(
        allocateBytes(index.hooks, static_cast<uint32_t>(count * sizeof(PieceView))));
    if (views == nullptr) return QvStatus::MEM_ERROR;
    QvStatus status = QvStatus::OK;
    for (uint64_t i = 0; i < count && status == QvStatus::OK; ++i) {
        if (saved[i] == nullptr ||
            !readPiece(static_cast<const uint8_t*>(saved[i]), savedLengths[i], views[i])) {
            status = saved[i] == nullptr ? QvStatus::PARAM_ERROR : QvStatus::DATA_ERROR;
        }
    }
    if (status == QvStatus::OK && !piecesTile(views, count)) status = QvStatus::PARAM_ERROR;
    if (status == QvStatus::OK) {
        PieceWalker walker(index, views, count);
        status = walker.run();
    }
    if (status == QvStatus::OK) {
        index.bufferLength = views[0].fileLength;
        index.headCrc = views[0].headCrc;
        index.tailCrc = views[count - 1].tailCrc;
    }
    releaseBytes(index.hooks, views);
    return status;
}

}  // namespace qvek2
