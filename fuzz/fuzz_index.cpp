// libFuzzer entry: arbitrary bytes as a compressed buffer for the block
// index. One worker and several must give the same status and the same
// entries; where the index is built and small, a range read of everything
// must give what decompression gives, with the same status; its saved form
// must load again, and the bytes themselves, taken as a saved index, must
// be refused or loaded without harm. The same bytes cut into pieces (of a
// size the bytes choose) and joined must give the very index, or the very
// status, and the bytes taken as a saved piece must be refused or joined
// without harm.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "index_reference.h"
#include "qvek2.h"

namespace {

using indexreference::Bytes;
using indexreference::Decoded;
using indexreference::decompressAll;
using indexreference::joinSaved;
using indexreference::saveIndex;
using indexreference::windowFor;

// Decompression output beyond this is not compared: one tiny hostile input
// can describe megabytes of runs.
constexpr size_t kCompareLimit = size_t{1} << 20;

void require(bool condition) {
    if (!condition) std::abort();
}

Bytes savedForm(const QvIndex* index) {
    Bytes saved;
    require(saveIndex(index, saved) == QvStatus::OK);
    return saved;
}

// The join of the pieces of data[0..size) cut every `step` bytes, each built
// from the window the call asks for and no more; its saved form, if any.
QvStatus joinedPieces(const uint8_t* data, size_t size, uint64_t step, Bytes& saved) {
    std::vector<Bytes> pieces;
    const uint64_t n = size;
    for (uint64_t start = 0; start < n || pieces.empty(); start += step) {
        const uint64_t end = std::min(n, start + step);
        const auto [first, last] = windowFor(n, start, end);
        QvIndexPiece* piece = nullptr;
        require(qvIndexPieceBuild(&piece, data + first, last - first, first, n, start, end,
                                  1 + static_cast<int32_t>(start % 3), nullptr, nullptr,
                                  nullptr) == QvStatus::OK);
        Bytes form(qvIndexPieceSavedLength(piece));
        uint64_t length = form.size();
        require(qvIndexPieceSave(piece, form.data(), &length) == QvStatus::OK);
        qvIndexPieceFree(piece);
        pieces.push_back(std::move(form));
        if (n == 0) break;
    }
    QvIndex* joined = nullptr;
    const QvStatus status = joinSaved(&joined, pieces);
    require((status == QvStatus::OK) == (joined != nullptr));
    if (joined != nullptr) saved = savedForm(joined);
    qvIndexFree(joined);
    return status;
}

bool sameEntries(const QvIndex* a, const QvIndex* b) {
    if (qvIndexEntryCount(a) != qvIndexEntryCount(b)) return false;
    for (uint64_t i = 0; i < qvIndexEntryCount(a); ++i) {
        QvIndexEntry x{}, y{};
        require(qvIndexEntry(a, i, &x) == QvStatus::OK && qvIndexEntry(b, i, &y) == QvStatus::OK);
        if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QvIndex* one = nullptr;
    QvIndex* several = nullptr;
    const QvStatus status = qvIndexBuild(&one, data, size, 1, nullptr, nullptr, nullptr);
    require(qvIndexBuild(&several, data, size, 3, nullptr, nullptr, nullptr) == status);
    require((status == QvStatus::OK) == (one != nullptr) && (several != nullptr) == (one != nullptr));

    const Decoded reference = decompressAll(data, size, kCompareLimit);
    if (!reference.limited) require(reference.status == status);

    // Pieces of a size the last byte picks: from one byte (every marker
    // split across a boundary somewhere) to more than the input; at most
    // 512 of them, since each that holds a candidate makes a checker of the
    // highest level ready, and a run must stay well inside its time limit.
    const uint64_t picked = size == 0 ? 1 : 1 + (uint64_t{data[size - 1]} * 131) % (size + 64);
    const uint64_t step = std::max<uint64_t>(picked, (size + 511) / 512);
    Bytes joined;
    require(joinedPieces(data, size, step, joined) == status);
    if (status == QvStatus::OK) require(joined == savedForm(one));

    if (status == QvStatus::OK) {
        require(sameEntries(one, several));
        const uint64_t total = qvIndexUncompressedSize(one);
        if (!reference.limited) {
            require(total == reference.output.size());
            Bytes all(total);
            require(qvIndexRead(several, data, size, 0, all.data(), total, 2) == QvStatus::OK);
            require(all == reference.output);
        }
        const Bytes saved = savedForm(one);
        QvIndex* loaded = nullptr;
        require(qvIndexLoad(&loaded, saved.data(), saved.size(), data, size, nullptr, nullptr,
                            nullptr) == QvStatus::OK);
        require(sameEntries(one, loaded));
        qvIndexFree(loaded);
    }
    qvIndexFree(one);
    qvIndexFree(several);

    QvIndex* fromBytes = nullptr;
    if (qvIndexLoad(&fromBytes, data, size, data, size, nullptr, nullptr, nullptr) == QvStatus::OK) {
        // Whatever it says must not lead a read outside the buffer.
        uint8_t first[64];
        const uint64_t n = std::min<uint64_t>(sizeof first, qvIndexUncompressedSize(fromBytes));
        (void)qvIndexRead(fromBytes, data, size, 0, first, n, 2);
        qvIndexFree(fromBytes);
    }
    const void* asPiece = data;
    const uint64_t pieceLength = size;
    QvIndex* fromPiece = nullptr;
    if (size > 0 && qvIndexJoin(&fromPiece, &asPiece, &pieceLength, 1, nullptr, nullptr, nullptr) ==
                        QvStatus::OK) {
        require(qvIndexEntryCount(fromPiece) < size);
        qvIndexFree(fromPiece);
    }
    return 0;
}
