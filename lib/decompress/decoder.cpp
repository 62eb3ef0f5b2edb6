// The resumable decoder: stream header, block headers, symbol map, selectors,
// code lengths and trailer, read from whatever input the source has at hand.
//
// Each reading state is one case of the switch below. A case stores nothing
// until its read has succeeded, so when the input runs out the decoder simply
// returns with the state unchanged and repeats the same read on the next call;
// a field is never half consumed. The checks of a state sit at its top, before
// its read, so that a caller who calls again after a failure meets the same
// failure instead of running on with half-checked values.
#include <cstdio>

#include "decompress/block_decoder.h"
#include "common/diagnostics.h"
#include "common/library_services.h"
#include "decompress/fast_walk.h"

namespace qvek2 {

namespace {


void clearResumeVariables(BlockDecoder& s) {
    s.loopIndex = 0;
    s.innerIndex = 0;
    s.tableIndex = 0;
    s.alphabetSize = 0;
    s.tableCount = 0;
    s.selectorCount = 0;
    s.eobSymbol = 0;
    s.groupIndex = 0;
    s.groupRemaining = 0;
    s.symbol = 0;
    s.maxBlockLength = 0;
    s.decodedLength = 0;
    s.runTotal = -1;
    s.runWeight = 1;
    s.lengthValue = 0;
    s.codeBits = 0;
    s.codeValue = 0;
    s.activeTable = 0;
    s.activeShortest = 0;
    s.activeMaxCode = nullptr;
    s.activeOffset = nullptr;
    s.activeSymbols = nullptr;
}

// Undoes the move-to-front coding of the selectors. A position at or beyond
// the table count would name a table that does not exist. The whole order is
// set up, used part or not: a loop bounded by the array, where the compiler
// cannot see that the count read from the stream was checked, does not make
// it warn of a write past the end.
[[nodiscard]] bool resolveSelectors(BlockDecoder& s) {
    uint8_t order[kMaxTables];
    for (int t = 0; t < kMaxTables; ++t) order[t] = static_cast<uint8_t>(t);
    for (int i = 0; i < s.selectorCount; ++i) {
        int position = s.selectorCodes[i];
        if (position >= s.tableCount) return false;
        uint8_t table = order[position];
        for (; position > 0; --position) order[position] = order[position - 1];
        order[0] = table;
        s.selectors[i] = table;
    }
    return true;
}

void buildAllDecodeTables(BlockDecoder& s) {
    for (int t = 0; t < s.tableCount; ++t) {
        int32_t shortest = 32;
        int32_t longest = 0;
        for (int y = 0; y < s.alphabetSize; ++y) {
            int32_t length = s.codeLengths[t][y];
            if (length > longest) longest = length;
            if (length < shortest) shortest = length;
        }
        buildDecodeTables(s.maxCode[t], s.codeOffset[t], s.sortedSymbols[t], s.codeLengths[t],
                          shortest, longest, s.alphabetSize);
        buildCodeLookup(s.codeLookup[t], s.maxCode[t], s.codeOffset[t], s.sortedSymbols[t],
                        shortest, s.alphabetSize);
        buildDigitLookup(s.digitLookup[t], s.codeLookup[t]);
        s.shortestLength[t] = shortest;
    }
}

}  // namespace

// The link arrays for the stream's level, with their exact sizes. A record
// that already holds arrays (a caller retrying after MEM_ERROR) gives them
// back first, so the sizes always match the level just read.
QvStatus allocateLinks(BlockDecoder& s) {
    releaseLinks(s);
    const AllocationHooks& hooks = s.hooks;
    uint32_t entries = static_cast<uint32_t>(kBlockUnit) * static_cast<uint32_t>(s.blockLevel);
    if (s.small) {
        s.smallLinksLow = static_cast<uint16_t*>(allocateBytes(hooks, entries * 2u));
        s.smallLinksHigh = static_cast<uint8_t*>(allocateBytes(hooks, (entries + 1u) / 2u));
        if (s.smallLinksLow == nullptr || s.smallLinksHigh == nullptr) return QvStatus::MEM_ERROR;
    } else if (!s.entriesLent) {
        s.fastLinks = static_cast<uint32_t*>(allocateBytes(hooks, entries * 4u));
        if (s.fastLinks == nullptr) return QvStatus::MEM_ERROR;
        s.fastBytes = reinterpret_cast<uint8_t*>(s.fastLinks) + kFastEntryBytes * entries;
    }
    return QvStatus::OK;
}

void releaseLinks(BlockDecoder& s) {
    // Lent arrays are their lender's to give back.
    if (!s.entriesLent) releaseBytes(s.hooks, s.fastLinks);
    releaseBytes(s.hooks, s.smallLinksLow);
    releaseBytes(s.hooks, s.smallLinksHigh);
    s.fastLinks = nullptr;
    s.fastBytes = nullptr;
    s.smallLinksLow = nullptr;
    s.smallLinksHigh = nullptr;
}

void buildUsedBytes(BlockDecoder& s) {
    s.symbolsInUse = 0;
    for (int v = 0; v < 256; ++v) {
        if (s.inUse[v]) {
            s.usedBytes[s.symbolsInUse] = static_cast<uint8_t>(v);
            ++s.symbolsInUse;
        }
    }
}

QvStatus runDecoder(BlockDecoder& s, ByteSource& in) {
    if (s.state < READ_SIGNATURE_1 || s.state > READ_COMBINED_CRC_4) reportInternalError(4001);
    if (s.state == READ_SIGNATURE_1) clearResumeVariables(s);

    BitReader reader(s, in);
    auto suspend = [&]() {
        reader.commit(s);
        return QvStatus::OK;
    };
    auto fail = [&](QvStatus status) {
        reader.commit(s);
        return status;
    };
    uint32_t value = 0;

    for (;;) {
        switch (s.state) {
            case READ_SIGNATURE_1:
            case READ_SIGNATURE_2:
            case READ_SIGNATURE_3:
                if (!reader.read(8, value)) return suspend();
                if (value != kSignature[s.state - READ_SIGNATURE_1]) {
                    return fail(QvStatus::DATA_ERROR_MAGIC);
                }
                s.state = static_cast<DecoderState>(s.state + 1);
                break;

            case READ_LEVEL:
                if (!reader.read(8, value)) return suspend();
                if (value < levelDigit(kMinLevel) || value > levelDigit(kMaxLevel))
                    return fail(QvStatus::DATA_ERROR_MAGIC);
                s.blockLevel = static_cast<int32_t>(value - levelDigit(0));
                if (QvStatus status = allocateLinks(s); status != QvStatus::OK) return fail(status);
                // The first block boundary, returned to the caller, which
                // goes on at once or stops there.
                s.state = READ_MARKER_1;
                return suspend();

            case READ_MARKER_1:
                if (!reader.read(8, value)) return suspend();
                if (value == kBlockMarker[0]) {
                    s.state = READ_BLOCK_MARKER_2;
                } else if (value == kEndMarker[0]) {
                    s.state = READ_END_MARKER_2;
                } else {
                    return fail(QvStatus::DATA_ERROR);
                }
                break;

            case READ_BLOCK_MARKER_2:
            case READ_BLOCK_MARKER_3:
            case READ_BLOCK_MARKER_4:
            case READ_BLOCK_MARKER_5:
            case READ_BLOCK_MARKER_6:
                if (!reader.read(8, value)) return suspend();
                if (value != kBlockMarker[s.state - READ_BLOCK_MARKER_2 + 1]) {
                    return fail(QvStatus::DATA_ERROR);
                }
                if (s.state == READ_BLOCK_MARKER_6) {
                    ++s.blockNumber;
                    if (s.verbosity >= 2) diagnostics::blockDecodingStarts(s.blockNumber);
                    s.expectedBlockCRC = 0;
                }
                s.state = static_cast<DecoderState>(s.state + 1);
                break;

            case READ_BLOCK_CRC_1:
            case READ_BLOCK_CRC_2:
            case READ_BLOCK_CRC_3:
            case READ_BLOCK_CRC_4:
                if (!reader.read(8, value)) return suspend();
                s.expectedBlockCRC = (s.expectedBlockCRC << 8) | value;
                s.state = static_cast<DecoderState>(s.state + 1);
                break;

            case READ_RANDOMISED:
                if (!reader.read(1, value)) return suspend();
                s.randomised = value != 0;
                s.primaryIndex = 0;
                s.state = READ_PRIMARY_INDEX_1;
                break;

            case READ_PRIMARY_INDEX_1:
            case READ_PRIMARY_INDEX_2:
            case READ_PRIMARY_INDEX_3:
                if (!reader.read(8, value)) return suspend();
                s.primaryIndex = static_cast<int32_t>((static_cast<uint32_t>(s.primaryIndex) << 8) | value);
                if (s.state == READ_PRIMARY_INDEX_3) {
                    s.loopIndex = 0;
                    s.state = READ_RANGE_FLAG;
                } else {
                    s.state = static_cast<DecoderState>(s.state + 1);
                }
                break;

            case READ_RANGE_FLAG:
                if (!reader.read(1, value)) return suspend();
                s.rangesInUse[s.loopIndex] = value != 0;
                if (++s.loopIndex < 16) break;
                for (bool& flag : s.inUse) flag = false;
                s.loopIndex = 0;
                s.innerIndex = 0;
                s.state = READ_BYTE_FLAG;
                break;

            case READ_BYTE_FLAG:
                // Skips the ranges whose flag is clear; only the set ones
                // carry 16 byte flags.
                while (s.loopIndex < 16 && !s.rangesInUse[s.loopIndex]) ++s.loopIndex;
                if (s.loopIndex < 16) {
                    if (!reader.read(1, value)) return suspend();
                    if (value != 0) s.inUse[s.loopIndex * 16 + s.innerIndex] = true;
                    if (++s.innerIndex < 16) break;
                    s.innerIndex = 0;
                    ++s.loopIndex;
                    break;
                }
                buildUsedBytes(s);
                s.alphabetSize = s.symbolsInUse + 2;
                s.state = READ_TABLE_COUNT;
                break;

            case READ_TABLE_COUNT:
                // A block without bytes in use has no symbol to code; its
                // tables and symbols could only be garbage.
                if (s.symbolsInUse == 0) return fail(QvStatus::DATA_ERROR);
                if (!reader.read(3, value)) return suspend();
                s.tableCount = static_cast<int32_t>(value);
                if (s.tableCount < kMinTables || s.tableCount > kMaxTables) {
                    return fail(QvStatus::DATA_ERROR);
                }
                s.state = READ_SELECTOR_COUNT;
                break;

            case READ_SELECTOR_COUNT:
                if (!reader.read(15, value)) return suspend();
                s.selectorCount = static_cast<int32_t>(value);
                // Every block has at least its EOB symbol, so at least one
                // group; the selector arrays hold 18002.
                if (s.selectorCount < 1 || s.selectorCount > kMaxSelectors) {
                    return fail(QvStatus::DATA_ERROR);
                }
                s.loopIndex = 0;
                s.innerIndex = 0;
                s.state = READ_SELECTOR_BIT;
                break;

            case READ_SELECTOR_BIT:
                if (s.innerIndex > 5) return fail(QvStatus::DATA_ERROR);
                if (!reader.read(1, value)) return suspend();
                if (value != 0) {
                    if (++s.innerIndex > 5) return fail(QvStatus::DATA_ERROR);
                    break;
                }
                s.selectorCodes[s.loopIndex] = static_cast<uint8_t>(s.innerIndex);
                s.innerIndex = 0;
                if (++s.loopIndex < s.selectorCount) break;
                if (!resolveSelectors(s)) return fail(QvStatus::DATA_ERROR);
                s.tableIndex = 0;
                s.state = READ_START_LENGTH;
                break;

            case READ_START_LENGTH:
                if (!reader.read(5, value)) return suspend();
                s.lengthValue = static_cast<int32_t>(value);
                s.loopIndex = 0;
                s.state = READ_LENGTH_FLAG;
                break;

            case READ_LENGTH_FLAG:
                if (s.lengthValue < 1 || s.lengthValue > kMaxCodeLength) {
                    return fail(QvStatus::DATA_ERROR);
                }
                if (!reader.read(1, value)) return suspend();
                if (value != 0) {
                    s.state = READ_LENGTH_STEP;
                    break;
                }
                s.codeLengths[s.tableIndex][s.loopIndex] = static_cast<uint8_t>(s.lengthValue);
                if (++s.loopIndex < s.alphabetSize) break;
                if (++s.tableIndex < s.tableCount) {
                    s.state = READ_START_LENGTH;
                    break;
                }
                buildAllDecodeTables(s);
                startSymbolData(s);
                s.state = READ_FIRST_CODE;
                break;

            case READ_LENGTH_STEP:
                if (!reader.read(1, value)) return suspend();
                s.lengthValue += value == 0 ? 1 : -1;
                s.state = READ_LENGTH_FLAG;
                break;

            case READ_FIRST_CODE:
            case READ_FIRST_CODE_BIT:
            case READ_RUN_CODE:
            case READ_RUN_CODE_BIT:
            case READ_NEXT_CODE:
            case READ_NEXT_CODE_BIT: {
                QvStatus status = decodeSymbolData(s, reader);
                reader.commit(s);
                return status;
            }

            case READ_END_MARKER_2:
            case READ_END_MARKER_3:
            case READ_END_MARKER_4:
            case READ_END_MARKER_5:
            case READ_END_MARKER_6:
                if (!reader.read(8, value)) return suspend();
                if (value != kEndMarker[s.state - READ_END_MARKER_2 + 1]) {
                    return fail(QvStatus::DATA_ERROR);
                }
                if (s.state == READ_END_MARKER_6) s.expectedCombinedCRC = 0;
                s.state = static_cast<DecoderState>(s.state + 1);
                break;

            case READ_COMBINED_CRC_1:
            case READ_COMBINED_CRC_2:
            case READ_COMBINED_CRC_3:
            case READ_COMBINED_CRC_4:
                if (!reader.read(8, value)) return suspend();
                s.expectedCombinedCRC = (s.expectedCombinedCRC << 8) | value;
                if (s.state == READ_COMBINED_CRC_4) {
                    s.state = DECODER_IDLE;
                    reader.commit(s);
                    return QvStatus::STREAM_END;
                }
                s.state = static_cast<DecoderState>(s.state + 1);
                break;

            default:
                reportInternalError(4001);
        }
    }
}

}  // namespace qvek2
