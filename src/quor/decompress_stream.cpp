// Streaming decompression: a state machine whose stages accept input split at any byte. A
// block that fits the caller's output is decoded straight into it, from the caller's input or
// from the pieces of its payload gathered over earlier calls, and the blocks after it in the
// same call refer to it there; its history is copied into the window once, when the call
// returns. A block that does not fit is decoded into the window (after the history it may
// refer to) and delivered from there. The next
// stage, and with it the frame's last bytes, is only read once every decoded byte is out.
// The stream is the only reader of a frame's bytes: with workers, it hands each block of a
// frame that marks fresh starts, read and checked, to the pieces' scheduler
// (parallel_decoder.h) and takes the content back from it in order.
#include "dstream.h"
#include "errors.h"
#include "memory.h"
#include "parallel_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using namespace quor;

// Bytes of a frame taken before a missing dictionary is reported (the magic number, the
// descriptor and one more byte; every header that records a dictionary is longer).
constexpr size_t kRestartableBytes = 6;

}  // namespace

namespace quor {

size_t failDStream(QUOR_DStream* zds, QUOR_ErrorCode code) {
    abandonPieces(zds->pool);
    zds->inPieces = false;
    zds->stage = DStage::failed;
    return errorResult(code);
}

size_t inOrderMemory(const QUOR_DStream* zds, size_t historyCap) {
    const FrameHeader& f = zds->frame;
    size_t gatherSize = f.method == QUOR_METHOD_STORED ? 0 : f.payloadSizeMax();
    return sizeof(QUOR_DStream_s) + zds->dictCapacity + historyCap + f.blockSizeMax() + gatherSize +
           decoderStateMemory(f);
}

}  // namespace quor

namespace {

size_t fail(QUOR_DStream* zds, QUOR_ErrorCode code) { return failDStream(zds, code); }

// The frame's recent content begins with its dictionary (as zlib's window does).
void recentFromDictionary(QUOR_DStream* zds) {
    zds->recent.clear();
    zds->recentInWindow = 0;
    zds->recent.keep(zds->dict, zds->dictSize);
}

// The recent content the window holds goes to the ring (the window is about to change).
void keepRecentFromWindow(QUOR_DStream* zds) {
    if (zds->recentInWindow == 0) return;
    const uint8_t* end = zds->blockArea() + zds->recentInBlock;
    zds->recent.keep(end - zds->recentInWindow, zds->recentInWindow);
    zds->recentInWindow = 0;
}

bool frameStarted(DStage stage);

// After a call that delivered `delivered` bytes (at out). Between calls of a frame decoded in
// order, the window ends with the content's last bytes: the history, then the part of a block
// waiting there that is delivered. The recent content is left there when they cover it (the
// window's history changes only in appendHistory, keepWindowHistory and dropHistory, which hand
// it to the ring first); otherwise it is copied to the ring.
void keepRecent(QUOR_DStream* zds, const uint8_t* out, size_t delivered) {
    const size_t capacity = zds->recent.capacity;
    const size_t before = std::min(capacity, zds->recent.size + zds->recentInWindow);
    const size_t want = std::min(capacity, before + std::min(delivered, capacity));
    if (frameStarted(zds->stage) && !zds->inPieces && zds->window != nullptr) {
        const bool waiting = zds->stage == DStage::deliver && zds->pendingSize > 0;
        const size_t inBlock = waiting ? static_cast<size_t>(zds->pendingData - zds->blockArea()) : 0;
        if (zds->historySize + inBlock >= want) {
            zds->recent.clear();
            zds->recentInWindow = want;
            zds->recentInBlock = inBlock;
            return;
        }
    }
    keepRecentFromWindow(zds);
    zds->recent.keep(out, delivered);
}

// Adds a whole decoded block to the content checksum.
void sumBlock(QUOR_DStream* zds, const uint8_t* data, size_t size) {
    if (zds->frame.singleBlock) {
        zds->singleChecksum = checksumOf(data, size);
        zds->singleSummed = true;
    } else {
        checksumUpdate(zds->checksum, data, size);
    }
}

size_t beginFrame(QUOR_DStream* zds) {
    abandonPieces(zds->pool);  // a frame reset while its pieces were being decoded
    zds->inPieces = false;
    zds->stage = DStage::header;
    zds->headerFill = 0;
    zds->gathered = 0;
    zds->owesInputByte = false;
    zds->pendingSize = 0;
    zds->singleSummed = false;
    zds->trailerFill = 0;
    zds->recent.clear();
    zds->recentInWindow = 0;
    return 0;
}

// Copies up to `want` input bytes into a field being assembled.
void takeInto(uint8_t* field, size_t& fill, size_t want, QUOR_inBuffer& input) {
    size_t n = input.size - input.pos < want ? input.size - input.pos : want;
    std::memcpy(field + fill, static_cast<const uint8_t*>(input.src) + input.pos, n);
    fill += n;
    input.pos += n;
}

// The frame stops for its dictionary, which QUOR_resumeDStream_usingDict() gives it; the
// header bytes taken so far are kept. Returns the error.
size_t waitForDictionary(QUOR_DStream* zds, QUOR_ErrorCode code, uint32_t wantedId) {
    zds->stage = DStage::needDict;
    zds->dictError = code;
    zds->wantedDictId = wantedId;
    return errorResult(code);
}

// The dictionary id a frame records, read from the header bytes taken and those ahead in the
// input (not taken); 0 when they do not hold the whole header.
uint32_t dictIdInSight(const QUOR_DStream* zds, const QUOR_inBuffer& input) {
    uint8_t header[QUOR_FRAMEHEADERSIZE_MAX];
    std::memcpy(header, zds->header, zds->headerFill);
    const size_t ahead = std::min(input.size - input.pos, sizeof header - zds->headerFill);
    std::memcpy(header + zds->headerFill, static_cast<const uint8_t*>(input.src) + input.pos, ahead);
    FrameHeader frame;
    size_t needed = 0;
    const size_t r = parseFrameHeader(header, zds->headerFill + ahead, frame, &needed);
    return r == 0 || isError(r) ? 0 : frame.dictId;
}

// A complete header: check the dictionary and the memory, then set up the frame.
size_t startFrame(QUOR_DStream* zds) {
    const FrameHeader& f = zds->frame;
    if (f.hasDictId) {
        if (!zds->dictLoaded) return waitForDictionary(zds, QUOR_error_dictionary_missing, f.dictId);
        if (zds->dictId != f.dictId) return waitForDictionary(zds, QUOR_error_dictionary_wrong, f.dictId);
    }
    const size_t blockMax = f.blockSizeMax();
    size_t historyCap = historyOf(f.method);
    if (f.singleBlock) {
        size_t reach = f.hasDictId ? zds->dictSize : 0;  // only a dictionary precedes the one block
        if (reach < historyCap) historyCap = reach;
    }
    size_t gatherSize = f.method == QUOR_METHOD_STORED ? 0 : f.payloadSizeMax();
    const size_t need = inOrderMemory(zds, historyCap);
    if (need > zds->memoryLimit) return fail(zds, QUOR_error_memory_limit);
    // Buffers an earlier frame left larger than this one needs count against the limit too:
    // release them when keeping them would pass it (they come back at this frame's size).
    auto excess = [](size_t held, size_t needed) { return held > needed ? held - needed : 0; };
    if (need + excess(zds->windowCapacity, historyCap + blockMax) + excess(zds->gatherCapacity, gatherSize) >
        zds->memoryLimit) {
        releaseBuffer(zds->mem, zds->window, zds->windowCapacity);
        releaseBuffer(zds->mem, zds->gather, zds->gatherCapacity);
    }
    const size_t presetSize = f.hasDictId ? zds->dictSize : 0;  // LZMA2's preset dictionary
    if (!ensureCapacity(zds->mem, zds->window, zds->windowCapacity, historyCap + blockMax) ||
        !prepareDecoder(zds->decoder, f, zds->dict + zds->dictSize, presetSize)) {
        return fail(zds, QUOR_error_memory_allocation);
    }
    zds->historyCap = historyCap;
    zds->historySize = 0;
    if (f.hasDictId) {
        size_t use = zds->dictSize < historyCap ? zds->dictSize : historyCap;
        std::memcpy(zds->blockArea() - use, zds->dict + zds->dictSize - use, use);
        zds->historySize = use;
    }
    checksumReset(zds->checksum);
    breakDecoderStream(zds->decoder);
    if (f.hasDictId) recentFromDictionary(zds);
    zds->blocks.begin(zds->frame);
    zds->stage = DStage::blockHeader;
    if (decodesInParallel(f, zds->nbWorkers)) {
        const PieceFrame setup{&zds->frame,         zds->nbWorkers,  zds->mem,      zds->memoryLimit,
                               need,                zds->stableOutput, &zds->decoder, &zds->checksum,
                               zds->blockArea(),    historyCap,      &zds->historySize};
        if (size_t r = beginPieces(zds->pool, setup, &zds->inPieces); isError(r)) {
            return fail(zds, QUOR_getErrorCode(r));
        }
    }
    if (!zds->inPieces) settlePoolForInOrderFrame(zds->pool, zds->nbWorkers);
    return 0;
}

// History after a block decoded outside the window (in the caller's output).
void appendHistory(QUOR_DStream* zds, const uint8_t* data, size_t size) {
    const size_t cap = zds->historyCap;
    if (cap == 0) return;
    keepRecentFromWindow(zds);
    uint8_t* end = zds->blockArea();
    if (size >= cap) {
        std::memcpy(end - cap, data + size - cap, cap);
        zds->historySize = cap;
        return;
    }
    size_t keep = zds->historySize < cap - size ? zds->historySize : cap - size;
    std::memmove(end - size - keep, end - keep, keep);
    std::memcpy(end - size, data, size);
    zds->historySize = keep + size;
}

// History after a block decoded in the window, once it has been delivered.
void keepWindowHistory(QUOR_DStream* zds, size_t size) {
    const size_t cap = zds->historyCap;
    keepRecentFromWindow(zds);
    if (cap == 0) return;
    size_t keep = zds->historySize + size < cap ? zds->historySize + size : cap;
    uint8_t* end = zds->blockArea();
    std::memmove(end - keep, end + size - keep, keep);
    zds->historySize = keep;
}

// Copies the content decoded into the caller's output during this call into the window's
// history: before the window is used, and before the call returns.
void settleHistory(QUOR_DStream* zds) {
    if (zds->runEnd != zds->runStart) appendHistory(zds, zds->runStart, static_cast<size_t>(zds->runEnd - zds->runStart));
    zds->runStart = zds->runEnd = nullptr;
}

// A fresh start: neither it nor any block after it may refer to the content before it (nor to
// the dictionary), so the history begins again here. Decoding in order then refuses what the
// split decoders refuse, whatever the worker count.
void dropHistory(QUOR_DStream* zds) {
    keepRecentFromWindow(zds);
    zds->runStart = zds->runEnd = nullptr;
    zds->historySize = 0;
}

void finishBlock(QUOR_DStream* zds) {
    zds->gathered = 0;
    zds->stage = zds->blocks.block().last ? DStage::trailer : DStage::blockHeader;
}

// Decodes (or copies) the current block from its complete payload at src straight into the
// caller's output, which has room for all of it.
size_t decodeIntoOutput(QUOR_DStream* zds, const uint8_t* src, QUOR_outBuffer& output) {
    const BlockHeader& b = zds->blocks.block();
    uint8_t* dst = static_cast<uint8_t*>(output.dst) + output.pos;
    if (b.freshStart) dropHistory(zds);
    // The history lies in the output when this call's direct run ends at dst and holds all of
    // it; otherwise it is the window's, with the run appended first.
    const size_t run = static_cast<size_t>(zds->runEnd - zds->runStart);
    const bool historyInOutput = run > 0 && zds->runEnd == dst && (run >= zds->historyCap || zds->historySize == 0);
    if (!historyInOutput) settleHistory(zds);
    if (b.type == kRawBlock) {
        if (b.payloadSize > 0) std::memcpy(dst, src, b.payloadSize);
        breakDecoderStream(zds->decoder);
    } else {
        const uint8_t* historyEnd = historyInOutput ? dst : zds->blockArea();
        size_t historySize = historyInOutput ? std::min(run, zds->historyCap) : zds->historySize;
        size_t r = decodeBlock(zds->decoder, zds->frame.method, src, b.payloadSize, dst, b.decodedSize, historyEnd,
                               historySize, b.continuesStream);
        if (isError(r)) return fail(zds, QUOR_getErrorCode(r));
    }
    output.pos += b.decodedSize;
    sumBlock(zds, dst, b.decodedSize);
    if (zds->historyCap > 0) {
        if (zds->runStart == nullptr) zds->runStart = dst;
        zds->runEnd = dst + b.decodedSize;
    }
    finishBlock(zds);
    return 0;
}

// Makes the gather buffer hold a payload of `size` bytes. It grows to the payloads that need it
// (doubling, in whole pages), never past the frame's largest, which the memory limit counts.
bool growGather(QUOR_DStream* zds, size_t size) {
    if (zds->gather != nullptr && zds->gatherCapacity >= size) return true;
    constexpr size_t kPage = 4096;
    size_t grown = std::max((size + kPage - 1) / kPage * kPage, 2 * zds->gatherCapacity);
    grown = std::max(std::min(grown, zds->frame.payloadSizeMax()), size);
    return ensureCapacity(zds->mem, zds->gather, zds->gatherCapacity, grown);
}

// Gathers the payload of the current block, and decodes or copies it: into the caller's output
// when it has room for the whole block, else into the window to be delivered from there.
size_t runBlockBody(QUOR_DStream* zds, QUOR_outBuffer& output, QUOR_inBuffer& input) {
    const BlockHeader& b = zds->blocks.block();
    const size_t payload = b.payloadSize;
    const auto* in = static_cast<const uint8_t*>(input.src);
    auto* out = static_cast<uint8_t*>(output.dst);
    const size_t room = output.size - output.pos;
    const bool directIn = zds->gathered == 0 && input.size - input.pos >= payload;
    const bool directOut = room >= b.decodedSize;

    if (directIn && directOut) {  // whole block from input to output, nothing held back
        size_t r = decodeIntoOutput(zds, in + input.pos, output);
        if (!isError(r)) input.pos += payload;
        return r;
    }

    if (b.type == kRawBlock) {
        breakDecoderStream(zds->decoder);
        // Raw blocks of frames without history pass straight from input to output.
        if (zds->historyCap == 0) {
            size_t n = std::min({payload - zds->gathered, input.size - input.pos, room});
            if (n > 0) {
                std::memcpy(out + output.pos, in + input.pos, n);
                checksumUpdate(zds->checksum, out + output.pos, n);
                output.pos += n;
                input.pos += n;
                zds->gathered += n;
            }
            if (zds->gathered < payload) return payload - zds->gathered;
            finishBlock(zds);
            return 0;
        }
        // Otherwise they gather in the window, where they serve as history once delivered.
        settleHistory(zds);
        size_t n = std::min(payload - zds->gathered, input.size - input.pos);
        if (n > 0) std::memcpy(zds->blockArea() + zds->gathered, in + input.pos, n);
        zds->gathered += n;
        input.pos += n;
        if (zds->gathered < payload) return payload - zds->gathered;
    } else {
        const uint8_t* src;
        if (directIn) {
            src = in + input.pos;
            input.pos += payload;
        } else {
            // With the output full, a payload that has not begun to arrive is left to the next
            // call, whose input may hold it whole: gathering it now would copy it for nothing.
            if (room == 0 && zds->gathered == 0) return payload;
            if (!growGather(zds, payload)) return fail(zds, QUOR_error_memory_allocation);
            size_t n = std::min(payload - zds->gathered, input.size - input.pos);
            if (n > 0) std::memcpy(zds->gather + zds->gathered, in + input.pos, n);
            zds->gathered += n;
            input.pos += n;
            if (zds->gathered < payload) return payload - zds->gathered;
            src = zds->gather;
        }
        if (directOut) return decodeIntoOutput(zds, src, output);
        if (b.freshStart) dropHistory(zds);
        settleHistory(zds);  // the window is used from here on
        size_t r = decodeBlock(zds->decoder, zds->frame.method, src, payload, zds->blockArea(), b.decodedSize,
                               zds->blockArea(), zds->historySize, b.continuesStream);
        if (isError(r)) return fail(zds, QUOR_getErrorCode(r));
    }

    uint8_t* dst = zds->blockArea();
    sumBlock(zds, dst, b.decodedSize);
    zds->pendingData = dst;
    zds->pendingSize = b.decodedSize;
    zds->stage = DStage::deliver;
    return 0;
}

size_t runTrailer(QUOR_DStream* zds, QUOR_inBuffer& input) {
    const FrameHeader& f = zds->frame;
    if (size_t r = zds->blocks.finish(); isError(r)) return fail(zds, QUOR_getErrorCode(r));
    if (f.hasChecksum) {
        takeInto(zds->trailer, zds->trailerFill, kChecksumSize - zds->trailerFill, input);
        if (zds->trailerFill < kChecksumSize) return kChecksumSize - zds->trailerFill;
        const uint32_t sum = zds->singleSummed ? zds->singleChecksum : checksumDigest(zds->checksum);
        if (readLE32(zds->trailer) != sum) return fail(zds, QUOR_error_content_checksum);
    }
    zds->stage = DStage::done;
    return 0;
}

// Keeps the dictionary's last bytes (all a block can refer to) and its identity; false when
// memory runs out (no dictionary is loaded then).
bool loadDictionary(QUOR_DStream* zds, const void* dict, size_t dictSize) {
    const size_t keep = dictSize < kLz4History ? dictSize : kLz4History;
    if (!ensureCapacity(zds->mem, zds->dict, zds->dictCapacity, keep)) {
        zds->dictLoaded = false;
        return false;
    }
    std::memcpy(zds->dict, static_cast<const uint8_t*>(dict) + dictSize - keep, keep);
    zds->dictSize = keep;
    zds->dictId = QUOR_getDictIDFromDict(dict, dictSize);
    zds->dictLoaded = true;
    return true;
}

// A frame header that lies whole in the input is read from there in one pass (rather than
// gathered: the magic, the descriptor, the rest). Not one that records a dictionary, which the
// gathering path checks for before it takes a seventh byte; nor a damaged one, which that path
// reports as it always has. True when it took the header.
bool takeWholeHeader(QUOR_DStream* zds, QUOR_inBuffer& input) {
    const auto* src = static_cast<const uint8_t*>(input.src) + input.pos;
    const size_t available = std::min(input.size - input.pos, sizeof zds->header);
    size_t needed = 0;
    FrameHeader header;
    const size_t size = parseFrameHeader(src, available, header, &needed);
    if (size == 0 || isError(size) || header.hasDictId) return false;
    std::memcpy(zds->header, src, size);
    zds->headerFill = size;
    zds->frame = header;
    input.pos += size;
    return true;
}

bool validBuffers(const QUOR_outBuffer* output, const QUOR_inBuffer* input) {
    return output != nullptr && input != nullptr && output->pos <= output->size && input->pos <= input->size &&
           (output->dst != nullptr || output->size == 0) && (input->src != nullptr || input->size == 0);
}

// Delivers the scheduler's pieces, waiting for them, while the output has room: 0 once more
// may be done, 1 when the output is full, or an error.
size_t awaitPieces(QUOR_DStream* zds, QUOR_outBuffer& output) {
    if (output.pos == output.size) return 1;
    const size_t r = deliver(zds->pool, output, true);
    return isError(r) ? fail(zds, QUOR_getErrorCode(r)) : 0;
}

// One call's work on valid buffers.
size_t decompressStep(QUOR_DStream* zds, QUOR_outBuffer* output, QUOR_inBuffer* input) {
    const size_t firstPos = input->pos;
    for (;;) {
        if (zds->owesInputByte && zds->pendingSize == 0) {
            if (zds->inPieces && input->size - input->pos <= 1 && pending(zds->pool)) {
                // The caller brings nothing after the byte held back: it has no more input for
                // now. The call delivers what is decoded, waiting for a piece when nothing is,
                // and holds the byte on until every piece is out; a call given no input at all
                // waits for every piece while the output has room (it ends a kept window's
                // promise).
                if (output->pos == output->size) return 1;
                const size_t before = output->pos;
                size_t r = deliver(zds->pool, *output, false);
                if (!isError(r) && output->pos == before) r = deliver(zds->pool, *output, true);
                if (isError(r)) return fail(zds, QUOR_getErrorCode(r));
                if (pending(zds->pool) && input->pos < input->size) return 1;
                continue;
            }
            // Delivered, or the caller came back with more: now take the byte held back.
            if (input->pos == input->size) return 1;
            ++input->pos;
            zds->owesInputByte = false;
        }
        if (zds->inPieces) {
            if (size_t r = deliver(zds->pool, *output, false); isError(r)) return fail(zds, QUOR_getErrorCode(r));
        }
        switch (zds->stage) {
        case DStage::header: {
            size_t needed = 0;
            if (zds->headerFill == 0 && takeWholeHeader(zds, *input)) {
                size_t r = startFrame(zds);
                if (isError(r)) return r;
                continue;
            }
            size_t r = parseFrameHeader(zds->header, zds->headerFill, zds->frame, &needed);
            if (isError(r)) return fail(zds, QUOR_getErrorCode(r));
            if (r == 0) {
                // A caller may feed the first six bytes alone and restart the frame with a
                // dictionary if it fails: report a missing one before taking a seventh byte.
                if (input->pos == input->size) return needed;
                if (zds->headerFill >= kRestartableBytes && descriptorRecordsDict(zds->header[4]) &&
                    !zds->dictLoaded) {
                    return waitForDictionary(zds, QUOR_error_dictionary_missing, dictIdInSight(zds, *input));
                }
                size_t want = needed;
                if (zds->headerFill < kRestartableBytes && want > kRestartableBytes - zds->headerFill) {
                    want = kRestartableBytes - zds->headerFill;
                }
                takeInto(zds->header, zds->headerFill, want, *input);
                continue;
            }
            r = startFrame(zds);
            if (isError(r)) return r;
            continue;
        }
        case DStage::blockHeader: {
            const bool betweenBlocks = !zds->inPieces && zds->blocks.headerBytesTaken() == 0;
            if (betweenBlocks && zds->blockStops > 0 && !zds->startedAtBoundary) {
                zds->stoppedAtBoundary = true;
                return kBlockHeaderSize;
            }
            size_t r = zds->blocks.take(*input);
            if (isError(r) && zds->inPieces) {  // reported once the pieces before are out
                acceptEnd(zds->pool, r);
                zds->stage = DStage::pieceEnd;
                continue;
            }
            if (isError(r)) return fail(zds, QUOR_getErrorCode(r));
            if (r > 0) return r;
            zds->gathered = 0;
            zds->startedAtBoundary = false;
            zds->stage = zds->inPieces ? DStage::pieceBlock : DStage::blockBody;
            if (!zds->inPieces && zds->blockStops > 1) {
                zds->stoppedAtHeader = true;
                return std::max<size_t>(zds->blocks.block().payloadSize, 1);
            }
            continue;
        }
        case DStage::pieceBlock:
            switch (acceptBlock(zds->pool, zds->blocks)) {
            case Accepted::taken:
                zds->payloadLeft = zds->blocks.block().payloadSize;
                zds->stage = DStage::piecePayload;
                continue;
            case Accepted::noSlot:
                if (size_t r = awaitPieces(zds, *output); r != 0) return r;
                continue;
            case Accepted::tooLong:
                zds->stage = DStage::pieceHandover;
                continue;
            }
            continue;
        case DStage::piecePayload: {
            const size_t n = std::min(zds->payloadLeft, input->size - input->pos);
            acceptPayload(zds->pool, static_cast<const uint8_t*>(input->src) + input->pos, n);
            input->pos += n;
            zds->payloadLeft -= n;
            if (zds->payloadLeft > 0) return zds->payloadLeft;
            if (!zds->blocks.block().last) {
                zds->stage = DStage::blockHeader;
                continue;
            }
            const size_t r = zds->blocks.finish();
            acceptEnd(zds->pool, r);
            zds->stage = isError(r) ? DStage::pieceEnd : DStage::trailer;
            continue;
        }
        case DStage::pieceHandover:
            if (pending(zds->pool)) {
                if (size_t r = awaitPieces(zds, *output); r != 0) return r;
                continue;
            }
            // Every piece is out, the last one's end is the window's history: the frame goes on
            // in order from the block that did not fit.
            zds->inPieces = false;
            zds->stage = DStage::blockBody;
            continue;
        case DStage::pieceEnd:
            if (pending(zds->pool)) {
                if (size_t r = awaitPieces(zds, *output); r != 0) return r;
                continue;
            }
            if (zds->frame.hasChecksum && readLE32(zds->trailer) != checksumDigest(zds->checksum)) {
                return fail(zds, QUOR_error_content_checksum);
            }
            zds->inPieces = false;
            zds->stage = DStage::done;
            continue;
        case DStage::blockBody: {
            size_t r = runBlockBody(zds, *output, *input);
            if (isError(r)) return r;
            if (r > 0) return r;
            continue;
        }
        case DStage::deliver: {
            size_t room = output->size - output->pos;
            size_t n = zds->pendingSize < room ? zds->pendingSize : room;
            if (n > 0) std::memcpy(static_cast<uint8_t*>(output->dst) + output->pos, zds->pendingData, n);
            output->pos += n;
            zds->pendingData += n;
            zds->pendingSize -= n;
            if (zds->pendingSize > 0) {
                if (!zds->owesInputByte && input->pos == input->size && input->pos > firstPos) {
                    --input->pos;
                    zds->owesInputByte = true;
                }
                return zds->pendingSize;
            }
            keepWindowHistory(zds, zds->blocks.block().decodedSize);
            finishBlock(zds);
            continue;
        }
        case DStage::trailer: {
            if (zds->inPieces) {  // the blocks' content is checked as the scheduler delivers it
                if (zds->frame.hasChecksum) {
                    takeInto(zds->trailer, zds->trailerFill, kChecksumSize - zds->trailerFill, *input);
                    if (zds->trailerFill < kChecksumSize) return kChecksumSize - zds->trailerFill;
                }
                zds->stage = DStage::pieceEnd;
                continue;
            }
            size_t r = runTrailer(zds, *input);
            if (isError(r) || r > 0) return r;
            continue;
        }
        case DStage::needDict:
            return errorResult(zds->dictError);
        case DStage::done:
            return 0;
        default:
            return errorResult(QUOR_error_stage_wrong);
        }
    }
}

size_t decompressCall(QUOR_DStream* zds, QUOR_outBuffer* output, QUOR_inBuffer* input);

// Whether an LZMA2 frame has begun to decode: liblzma's decoder state cannot be copied.
bool lzma2Decoding(const QUOR_DStream* zds) {
    if (zds->frame.method != QUOR_METHOD_LZMA2) return false;
    switch (zds->stage) {
    case DStage::blockHeader:
        return zds->blocks.contentRead() > 0;
    case DStage::blockBody:
        return zds->blocks.contentRead() > zds->blocks.block().decodedSize;
    case DStage::deliver:
    case DStage::trailer:
        return true;
    default:
        return false;
    }
}

// The frame is set up (startFrame) and its blocks under way.
bool frameStarted(DStage stage) {
    return stage == DStage::blockHeader || stage == DStage::blockBody || stage == DStage::deliver ||
           stage == DStage::trailer;
}

size_t copyStream(QUOR_DStream* dst, const QUOR_DStream* src) {
    if (src->inPieces || src->stage == DStage::failed || lzma2Decoding(src)) return errorResult(QUOR_error_stage_wrong);
    const QUOR_customMem& mem = dst->mem;
    if ((src->dict != nullptr && !ensureCapacity(mem, dst->dict, dst->dictCapacity, src->dictCapacity)) ||
        (src->window != nullptr && !ensureCapacity(mem, dst->window, dst->windowCapacity, src->windowCapacity)) ||
        (src->gather != nullptr && !ensureCapacity(mem, dst->gather, dst->gatherCapacity, src->gatherCapacity))) {
        return errorResult(QUOR_error_memory_allocation);
    }
    if (src->dictSize > 0) std::memcpy(dst->dict, src->dict, src->dictSize);
    if (frameStarted(src->stage)) {
        const size_t presetSize = src->frame.hasDictId ? src->dictSize : 0;
        if (!prepareDecoder(dst->decoder, src->frame, dst->dict + src->dictSize, presetSize) ||
            !copyDecoderState(dst->decoder, src->decoder)) {
            return errorResult(QUOR_error_memory_allocation);
        }
    }
    if (src->window != nullptr) {
        const size_t from = src->historyCap - src->historySize;
        std::memcpy(dst->window + from, src->window + from, src->windowCapacity - from);
    }
    // (A raw block gathers in the window instead, and counts its bytes the same way.)
    if (src->gather != nullptr) std::memcpy(dst->gather, src->gather, std::min(src->gathered, src->gatherCapacity));
    XXH3_copyState(&dst->checksum, &src->checksum);
    dst->memoryLimit = src->memoryLimit;
    dst->dictSize = src->dictSize;
    dst->dictId = src->dictId;
    dst->dictLoaded = src->dictLoaded;
    dst->dictError = src->dictError;
    dst->wantedDictId = src->wantedDictId;
    dst->nbWorkers = src->nbWorkers;
    dst->stableOutput = src->stableOutput;
    dst->stage = src->stage;
    dst->frame = src->frame;
    std::memcpy(dst->header, src->header, sizeof dst->header);
    dst->headerFill = src->headerFill;
    dst->blocks = src->blocks;
    dst->blocks.rebase(dst->frame);
    dst->historyCap = src->historyCap;
    dst->historySize = src->historySize;
    dst->gathered = src->gathered;
    dst->owesInputByte = src->owesInputByte;
    dst->pendingData = src->pendingSize > 0 ? dst->window + (src->pendingData - src->window) : nullptr;
    dst->pendingSize = src->pendingSize;
    dst->singleSummed = src->singleSummed;
    dst->singleChecksum = src->singleChecksum;
    std::memcpy(dst->trailer, src->trailer, sizeof dst->trailer);
    dst->trailerFill = src->trailerFill;
    std::memcpy(dst->recentBytes, src->recentBytes, sizeof dst->recentBytes);
    dst->recent = src->recent.over(dst->recentBytes);
    dst->recentInWindow = src->recentInWindow;
    dst->recentInBlock = src->recentInBlock;
    dst->blockStops = src->blockStops;
    dst->stoppedAtBoundary = src->stoppedAtBoundary;
    dst->stoppedAtHeader = src->stoppedAtHeader;
    return 0;
}

}  // namespace

extern "C" {

QUOR_DStream* QUOR_createDStream(void) noexcept { return QUOR_createDStream_advanced(QUOR_customMem{}); }

QUOR_DStream* QUOR_createDStream_advanced(QUOR_customMem customMem) noexcept {
    if (!isValidCustomMem(customMem)) return nullptr;
    void* memory = allocateAligned(customMem, sizeof(QUOR_DStream_s), alignof(QUOR_DStream_s));
    if (memory == nullptr) return nullptr;
    auto* zds = new (memory) QUOR_DStream_s;
    zds->mem = customMem;
    zds->decoder.mem = customMem;
    return zds;
}

size_t QUOR_freeDStream(QUOR_DStream* zds) noexcept {
    if (zds == nullptr) return 0;
    QUOR_customMem mem = zds->mem;
    destroyParallelDecoder(zds->pool);  // first: its workers may use the stream's decoder
    releaseDecoder(zds->decoder);
    releaseBuffer(mem, zds->window, zds->windowCapacity);
    releaseBuffer(mem, zds->gather, zds->gatherCapacity);
    releaseBuffer(mem, zds->dict, zds->dictCapacity);
    zds->~QUOR_DStream_s();
    releaseAligned(mem, zds);
    return 0;
}

size_t QUOR_initDStream(QUOR_DStream* zds) noexcept {
    if (zds == nullptr) return errorResult(QUOR_error_parameter_invalid);
    zds->dictLoaded = false;
    zds->dictSize = 0;
    return beginFrame(zds);
}

size_t QUOR_initDStream_usingDict(QUOR_DStream* zds, const void* dict, size_t dictSize) noexcept {
    if (zds == nullptr || (dict == nullptr && dictSize > 0)) return errorResult(QUOR_error_parameter_invalid);
    if (dictSize == 0) return QUOR_initDStream(zds);
    if (!loadDictionary(zds, dict, dictSize)) return fail(zds, QUOR_error_memory_allocation);
    return beginFrame(zds);
}

size_t QUOR_resumeDStream_usingDict(QUOR_DStream* zds, const void* dict, size_t dictSize) noexcept {
    if (zds == nullptr || (dict == nullptr && dictSize > 0)) return errorResult(QUOR_error_parameter_invalid);
    if (zds->stage != DStage::needDict) return errorResult(QUOR_error_stage_wrong);
    // A frame records the id of a dictionary of some bytes: no dictionary, or another id, is
    // another dictionary, and the frame waits still.
    if (dictSize == 0 || (zds->wantedDictId != 0 && QUOR_getDictIDFromDict(dict, dictSize) != zds->wantedDictId)) {
        return errorResult(QUOR_error_dictionary_wrong);
    }
    if (!loadDictionary(zds, dict, dictSize)) return fail(zds, QUOR_error_memory_allocation);
    recentFromDictionary(zds);
    zds->stage = DStage::header;  // with the header bytes taken so far
    return 0;
}

size_t QUOR_resetDStream(QUOR_DStream* zds) noexcept {
    if (zds == nullptr) return errorResult(QUOR_error_parameter_invalid);
    return beginFrame(zds);
}

size_t QUOR_setDStreamMemoryLimit(QUOR_DStream* zds, size_t maxBytes) noexcept {
    if (zds == nullptr) return errorResult(QUOR_error_parameter_invalid);
    zds->memoryLimit = maxBytes == 0 ? QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT : maxBytes;
    return 0;
}

size_t QUOR_setDStreamNbWorkers(QUOR_DStream* zds, unsigned nbWorkers) noexcept {
    if (zds == nullptr || nbWorkers > QUOR_WORKERS_MAX) return errorResult(QUOR_error_parameter_invalid);
    zds->nbWorkers = nbWorkers;
    return 0;
}

size_t QUOR_setDStreamStableOutput(QUOR_DStream* zds, unsigned stable) noexcept {
    if (zds == nullptr || stable > 1) return errorResult(QUOR_error_parameter_invalid);
    zds->stableOutput = stable == 1;
    return 0;
}

size_t QUOR_decompressStream(QUOR_DStream* zds, QUOR_outBuffer* output, QUOR_inBuffer* input) noexcept {
    if (zds == nullptr || !validBuffers(output, input)) return errorResult(QUOR_error_parameter_invalid);
    const size_t firstOut = output->pos;
    const bool ended = zds->stage == DStage::done;
    const size_t r = decompressCall(zds, output, input);
    // As zlib's window, the recent content leaves out what the call that ends the frame delivers.
    if (r != 0 || ended) keepRecent(zds, static_cast<const uint8_t*>(output->dst) + firstOut, output->pos - firstOut);
    return r;
}

size_t QUOR_getDStreamHistory(const QUOR_DStream* zds, void* dst, size_t maxSize) noexcept {
    if (zds == nullptr) return 0;
    const size_t inWindow = zds->recentInWindow;
    const size_t size = std::min({maxSize, zds->recent.capacity, zds->recent.size + inWindow});
    if (dst != nullptr) {
        // The last bytes come from the window, those before them from the ring.
        const size_t fromWindow = std::min(size, inWindow);
        auto* out = static_cast<uint8_t*>(dst);
        zds->recent.read(out, size - fromWindow);
        if (fromWindow > 0) {
            const uint8_t* end = zds->window + zds->historyCap + zds->recentInBlock;
            std::memcpy(out + size - fromWindow, end - fromWindow, fromWindow);
        }
    }
    return size;
}

size_t QUOR_findFrameStart(const void* src, size_t srcSize) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(src);
    if (bytes == nullptr) return 0;
    uint8_t magic[4];
    writeLE32(magic, QUOR_MAGICNUMBER);
    for (size_t at = 0; at < srcSize; ++at) {
        const auto* found = static_cast<const uint8_t*>(std::memchr(bytes + at, magic[0], srcSize - at));
        if (found == nullptr) return srcSize;
        at = static_cast<size_t>(found - bytes);
        const size_t left = srcSize - at;
        if (std::memcmp(found, magic, std::min(left, sizeof magic)) != 0) continue;
        if (left <= sizeof magic) return at;  // (the magic, or its first bytes, at the end)
        // The header behind it must be valid as far as src holds it (its checksum once whole).
        FrameHeader header;
        size_t needed = 0;
        const size_t headerSize = parseFrameHeader(found, std::min(left, size_t{QUOR_FRAMEHEADERSIZE_MAX}), header, &needed);
        if (!isError(headerSize)) return at;
    }
    return srcSize;
}

size_t QUOR_setDStreamBlockStops(QUOR_DStream* zds, unsigned stops) noexcept {
    if (zds == nullptr || stops > QUOR_BLOCKSTOPS_HEADERS) return errorResult(QUOR_error_parameter_invalid);
    zds->blockStops = stops;
    return 0;
}

unsigned QUOR_getDStreamBlockState(const QUOR_DStream* zds) noexcept {
    if (zds == nullptr) return 0;
    bool last = false;
    switch (zds->stage) {
    case DStage::blockBody:
    case DStage::deliver:
    case DStage::pieceBlock:
    case DStage::piecePayload:
    case DStage::pieceHandover:
        last = zds->blocks.block().last;
        break;
    case DStage::trailer:
    case DStage::pieceEnd:
    case DStage::done:
        last = true;
        break;
    default:
        break;
    }
    return (last ? QUOR_BLOCKSTATE_LAST : 0u) | (zds->stoppedAtBoundary ? QUOR_BLOCKSTATE_BOUNDARY : 0u) |
           (zds->stoppedAtHeader ? QUOR_BLOCKSTATE_HEADER : 0u);
}

size_t QUOR_copyDStream(QUOR_DStream* copy, const QUOR_DStream* zds) noexcept {
    if (copy == nullptr || zds == nullptr || copy == zds || copy->stage != DStage::idle || copy->window != nullptr) {
        return errorResult(QUOR_error_parameter_invalid);
    }
    return copyStream(copy, zds);
}

}  // extern "C"

namespace {

size_t decompressCall(QUOR_DStream* zds, QUOR_outBuffer* output, QUOR_inBuffer* input) {
    const size_t firstPos = input->pos, firstOut = output->pos;
    // A call that begins between blocks goes on into the next block, as zlib's after a stop.
    zds->startedAtBoundary = zds->stage == DStage::blockHeader && zds->blocks.headerBytesTaken() == 0;
    zds->stoppedAtBoundary = zds->stoppedAtHeader = false;
    for (;;) {
        const size_t r = decompressStep(zds, output, input);
        settleHistory(zds);  // the caller's output is the caller's again once the call returns
        // Content the scheduler took is not all out: a call that has taken all of its input
        // holds its last byte back, so that a caller which stops once its input is used up calls
        // again. A call that would then show neither input taken nor output given, with room,
        // waits for a piece first: such a call tells its caller that nothing could be done.
        if (isError(r) || r == 0 || !zds->inPieces || !pending(zds->pool) || zds->owesInputByte ||
            input->pos < input->size || input->pos == firstPos) {
            return r;
        }
        if (input->pos - 1 == firstPos && output->pos == firstOut && output->pos < output->size) {
            if (size_t d = deliver(zds->pool, *output, true); isError(d)) return failDStream(zds, QUOR_getErrorCode(d));
            continue;
        }
        --input->pos;
        zds->owesInputByte = true;
        return r;
    }
}

}  // namespace
