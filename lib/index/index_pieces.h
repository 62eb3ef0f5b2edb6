// The index in pieces: what a piece holds, its saved form, and the join.
//
// A piece is built from bytes the caller holds of one range of the file and
// must give the join everything qvIndexBuild would have learnt there, for
// any stream level, since the level of the stream a range lies in is not
// known inside it. So every candidate marker of the range is checked at the
// highest level, and what the check found is recorded with the lowest level
// at which a stream's own check would find the same; at lower levels that
// check refuses the block (index_pieces.cpp gives the reasoning). Where a
// check finds the candidate damaged at the highest level it does so at every
// level, and such candidates are not recorded at all: the join takes a
// boundary with no record as a damaged one.
#ifndef QVEK2_INDEX_INDEX_PIECES_H
#define QVEK2_INDEX_INDEX_PIECES_H

#include <cstdint>

#include "common/allocation_hooks.h"
#include "qvek2.h"

namespace qvek2 {

// What stands at a byte where a stream may begin.
enum class HeaderKind : uint8_t {
    END_OF_DATA = 0,  // the file ends there
    STREAM = 1,       // a stream header, of the recorded level
    NOT_A_STREAM = 2,
    CUT_SHORT = 3,    // the file ends inside what begins as a header
};

enum class CandidateOutcome : uint8_t {
    BLOCK = 0,
    TRAILER = 1,
    CUT_SHORT = 2,  // the file ends before the block or trailer does
};

struct PieceCandidate {
    uint64_t bitOffset;
    uint64_t endBit;              // BLOCK, TRAILER: the bit after it
    uint64_t uncompressedLength;  // BLOCK
    uint32_t crc;                 // BLOCK: its CRC; TRAILER: the stored combined CRC
    CandidateOutcome outcome;
    // BLOCK, CUT_SHORT: the lowest stream level whose check finds the same
    // (below it the block is damaged). TRAILER: the level of the stream
    // header that follows, when `next` is STREAM; else 0.
    uint8_t level;
    HeaderKind next;  // TRAILER: what follows it; else END_OF_DATA (0)
};

// The bytes at either edge of a piece's range whose CRCs tie neighbouring
// pieces to one file: piece k's bytes past its end are piece k+1's first.
inline constexpr uint64_t kJointBytes = 256;
// The fingerprint's span at either end of the file (as the saved index's).
inline constexpr uint64_t kFingerprintBytes = 65536;

}  // namespace qvek2

struct QvIndexPiece {
    qvek2::AllocationHooks hooks;
    uint64_t fileLength = 0;
    uint64_t pieceStart = 0;
    uint64_t pieceEnd = 0;
    uint32_t headJointCrc = 0;  // of [pieceStart, min(fileLength, pieceStart + kJointBytes))
    uint32_t tailJointCrc = 0;  // of [pieceEnd, min(fileLength, pieceEnd + kJointBytes))
    uint32_t headCrc = 0;       // the fingerprint's, in the piece at 0
    uint32_t tailCrc = 0;       // the fingerprint's, in the piece that ends the file
    qvek2::HeaderKind firstHeader = qvek2::HeaderKind::END_OF_DATA;  // at byte 0, piece at 0
    uint8_t firstLevel = 0;
    qvek2::PieceCandidate* candidates = nullptr;
    uint64_t candidateCount = 0;
    uint64_t candidateCapacity = 0;
};

namespace qvek2 {

// The bytes past pieceEnd a piece's window must hold.
[[nodiscard]] uint64_t pieceMargin();

// Fills an empty piece (hooks and range set) from the window; the caller
// has checked that the window holds what the range needs. OK, MEM_ERROR.
[[nodiscard]] QvStatus buildPiece(QvIndexPiece& piece, const uint8_t* window,
                                  uint64_t windowLength, uint64_t windowOffset, int32_t workers);

[[nodiscard]] uint64_t savedPieceLength(const QvIndexPiece& piece);
void savePiece(const QvIndexPiece& piece, uint8_t* destination);

// Fills an empty index (its hooks set) from saved pieces: DATA_ERROR for a
// damaged saved piece, PARAM_ERROR for pieces that do not tile one file,
// then the status qvIndexBuild gives the file. On failure the index may
// hold entries; the caller frees it.
[[nodiscard]] QvStatus joinPieces(QvIndex& index, const void* const* saved,
                                  const uint64_t* savedLengths, uint64_t count);

void releaseCandidates(QvIndexPiece& piece);

}  // namespace qvek2

#endif
