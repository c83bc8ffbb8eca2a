// Streaming compression, and the frame of every compressor: input gathers in a block buffer that
// follows the history it may refer to (or, when the input stays in place, is read where the
// caller keeps it); a full block is coded when more input arrives, the last one at the end of the
// frame. A frame whose content fits one block is written at the end as a single-block frame.
// With workers, full blocks go to them in slots of their own (each with the history before it)
// and the coded blocks are written out in order. block_writer writes every block.
#include "compress_stream.h"

#include "block_encoder.h"
#include "block_writer.h"
#include "checksum.h"
#include "errors.h"
#include "frame_format.h"
#include "levels.h"
#include "lzma2_coder.h"
#include "memory.h"
#include "parallel_encoder.h"
#include "recent_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using namespace quor;

enum class CStage { idle, buffering, ending, done, failed };

struct Segment {
    const uint8_t* data;
    size_t size;
};

// Output waiting for room: a prefix (headers), a payload, a trailer (end mark, checksum).
struct PendingOutput {
    Segment segments[3];
    unsigned count = 0;
    unsigned next = 0;

    void clear() { count = next = 0; }
    void add(const uint8_t* data, size_t size) {
        if (size > 0) segments[count++] = Segment{data, size};
    }
    size_t remaining() const {
        size_t total = 0;
        for (unsigned i = next; i < count; ++i) total += segments[i].size;
        return total;
    }
    // Copies as much as fits; returns the bytes still waiting.
    size_t drain(QUOR_outBuffer& output) {
        auto* dst = static_cast<uint8_t*>(output.dst);
        while (next < count && output.pos < output.size) {
            Segment& s = segments[next];
            size_t n = s.size < output.size - output.pos ? s.size : output.size - output.pos;
            std::memcpy(dst + output.pos, s.data, n);
            output.pos += n;
            s.data += n;
            s.size -= n;
            if (s.size == 0) ++next;
        }
        return remaining();
    }
};

}  // namespace

struct QUOR_CStream_s {
    XXH3_state_t checksum;  // first, so that the record's alignment serves it
    QUOR_customMem mem{};
    BlockEncoder encoder;
    QUOR_parameters params{};
    bool initialised = false;

    // The dictionary's last bytes (all that a block can refer to) and its identity.
    uint8_t* dict = nullptr;
    size_t dictCapacity = 0;
    size_t dictSize = 0;
    uint32_t dictId = 0;

    // window = [history: historyCap][block: blockCap]; out holds one compressed block.
    uint8_t* window = nullptr;
    size_t windowCapacity = 0;
    uint8_t* out = nullptr;
    size_t outCapacity = 0;
    size_t historyCap = 0;
    size_t blockCap = 0;

    CStage stage = CStage::idle;
    bool pledgedKnown = false;
    unsigned long long pledged = 0;
    unsigned long long consumed = 0;
    size_t historySize = 0;  // content bytes right before the block (copied, or in place)
    size_t filled = 0;       // bytes in the block
    bool headerWritten = false;
    bool frameHasDict = false;
    bool needHistory = false;  // next block should refer to its history (after a flush, a dictionary)
    bool engineStarted = false;  // LZMA2 begins its stream with the frame's first coded block
    FreshStarts fresh;
    unsigned dictLog = 0;        // the frame's LZMA2 dictionary

    // Input kept in place (compress_stream.h): asked for later frames, and in this frame, whose
    // content then begins at `content`.
    bool inPlaceWanted = false;
    bool inPlace = false;
    const uint8_t* content = nullptr;

    uint8_t prefix[QUOR_FRAMEHEADERSIZE_MAX + kMaxVarintSize + kBlockHeaderSize + kDecodedSizeFieldSize];
    uint8_t trailer[kBlockHeaderSize + kChecksumSize];
    PendingOutput pending;

    // Workers: the count asked for (0: none, blocks are coded on the caller's thread), the pool
    // (kept from frame to frame while the count stays), and whether this frame uses it.
    unsigned workersWanted = 0;
    ParallelEncoder* pool = nullptr;
    bool parallel = false;
    uint8_t* area = nullptr;            // the slot being filled (parallel frames), else null
    bool frameHasJobs = false;          // a block of this frame went to the workers
    bool writingJob = false;            // pending holds the oldest job's bytes
    bool endMarkDue = false;            // the frame ends after the jobs with an end mark

    // The last content taken (QUOR_getCStreamHistory), in a ring over recentBytes: the dictionary,
    // then the blocks coded. At LZMA2 levels it holds more, the preset dictionary of the engine
    // that a copy begins afresh (reseedLzma2) in both streams. sinceFullFlush: content (and
    // dictionary) since the frame began or the last full flush, beyond which nothing is reported.
    uint8_t* recentBytes = nullptr;
    size_t recentCapacity = 0;
    RecentRing recent;
    unsigned long long sinceFullFlush = 0;
    bool reseedLzma2 = false;
    // Coded output a copy took over (pending points into it).
    uint8_t* spill = nullptr;
    size_t spillCapacity = 0;

    // Where the input is copied (not in place).
    uint8_t* block() { return (area != nullptr ? area : window) + historyCap; }
    // The block being gathered.
    const uint8_t* blockData() { return inPlace ? content + (consumed - filled) : block(); }
};

namespace {

void dropPool(QUOR_CStream* zcs) {
    destroyParallelEncoder(zcs->pool);
    zcs->pool = nullptr;
    zcs->parallel = false;
    zcs->area = nullptr;
    zcs->writingJob = false;
}

// An error ends the frame, and with it the workers: none is left running.
size_t fail(QUOR_CStream* zcs, QUOR_ErrorCode code) {
    zcs->stage = CStage::failed;
    zcs->pending.clear();
    dropPool(zcs);
    return errorResult(code);
}

// At LZMA2 levels the recent content kept for a copy's fresh engine: about a block, small
// beside what LZMA2 spends on it.
constexpr size_t kLzma2ReseedHistory = 256 * 1024;

// Adds content to the recent ring.
void keepRecent(QUOR_CStream* zcs, const uint8_t* data, size_t size) {
    zcs->sinceFullFlush += size;
    zcs->recent.keep(data, size);
}

// Begins the LZMA2 engine again at the next block, from the recent content as its preset
// dictionary: the state of a stream and its copy is then the same by construction. The first
// chunk resets the state and sets properties but not the dictionary, which the frame's one
// LZMA2 decoder already holds. False when memory runs out.
bool reseedLzma2(QUOR_CStream* zcs) {
    zcs->reseedLzma2 = false;
    zcs->recent.straighten();
    return beginLzma2Encoding(zcs->encoder.lzma2, zcs->params.engineLevel, zcs->dictLog,
                              zcs->recent.bytes + zcs->recent.size, zcs->recent.size);
}

bool validBuffer(const QUOR_outBuffer* output) {
    return output != nullptr && output->pos <= output->size && (output->dst != nullptr || output->size == 0);
}
bool validBuffer(const QUOR_inBuffer* input) {
    return input != nullptr && input->pos <= input->size && (input->src != nullptr || input->size == 0);
}

FrameHeader frameHeaderOf(const QUOR_CStream* zcs) {
    FrameHeader h;
    h.method = zcs->params.method;
    h.dictLog = zcs->dictLog;
    h.hasChecksum = zcs->params.checksumFlag != 0;
    h.hasDictId = zcs->frameHasDict;
    h.dictId = zcs->dictId;
    h.marksFreshStarts = zcs->fresh.marked;
    return h;
}

size_t checksumSizeOf(const QUOR_CStream* zcs) { return zcs->params.checksumFlag ? kChecksumSize : 0; }

// Queues the end of the frame: an end mark of endMarkSize bytes already in `trailer`, then the
// content checksum (`digest`) if the frame has one.
void addTrailer(QUOR_CStream* zcs, size_t endMarkSize, uint32_t digest) {
    if (zcs->params.checksumFlag) writeLE32(zcs->trailer + endMarkSize, digest);
    zcs->pending.add(zcs->trailer, endMarkSize + checksumSizeOf(zcs));
}
// The same, with the digest of the blocks written.
void addTrailer(QUOR_CStream* zcs, size_t endMarkSize) {
    addTrailer(zcs, endMarkSize, zcs->params.checksumFlag ? checksumDigest(zcs->checksum) : 0);
}

// LZMA2 begins its stream when the first block is coded, not at init: a frame whose whole content
// fits one block then gets a dictionary no larger than that content (and the dictionary given),
// which spares most of the memory, and the time to clear it, of small frames at strong levels.
// False when memory runs out.
bool startEngine(QUOR_CStream* zcs, bool wholeContent) {
    if (zcs->engineStarted) return true;
    zcs->engineStarted = true;
    QUOR_parameters p = zcs->params;
    const size_t presetSize = zcs->frameHasDict ? zcs->dictSize : 0;
    if (wholeContent) p.dictLog = std::min(p.dictLog, lzma2DictLogFor(p.engineLevel, zcs->filled + presetSize));
    zcs->dictLog = p.dictLog;
    return beginEncoderFrame(zcs->encoder, p, zcs->dict + zcs->dictSize, presetSize);
}

// The header of a frame of several blocks; returns its size.
size_t writeBlocksFrameHeader(const QUOR_CStream* zcs, uint8_t* dst) {
    FrameHeader h = frameHeaderOf(zcs);
    h.blockLog = blockLogFor(zcs->blockCap);
    h.hasContentSize = zcs->pledgedKnown;
    h.contentSize = zcs->pledged;
    return writeFrameHeader(dst, h);
}

// The first block of a frame of several blocks is under way: the checksum of its blocks begins
// (a single-block frame takes the checksum of its content at once).
void beginBlocks(QUOR_CStream* zcs) {
    zcs->headerWritten = true;
    checksumReset(zcs->checksum);
}

// Writes the frame header into the prefix if no block has gone out yet; returns its size.
size_t prefixFrameHeader(QUOR_CStream* zcs) {
    if (zcs->headerWritten) return 0;
    beginBlocks(zcs);
    return writeBlocksFrameHeader(zcs, zcs->prefix);
}

// Codes the buffered block, preceded by the frame header if it is the first one. An LZ4 or
// deflate block goes straight into the caller's output when that has room for any payload worth
// writing (in place: every block, into the room there is); otherwise it waits in `out` (and a
// raw block where its content is) to be written. Returns 0 or an error (which ends the frame).
size_t emitBlock(QUOR_CStream* zcs, bool last, QUOR_outBuffer& output) {
    if (!startEngine(zcs, false)) return fail(zcs, QUOR_error_memory_allocation);
    size_t prefixSize = prefixFrameHeader(zcs);
    zcs->pending.clear();
    const size_t size = zcs->filled;
    const uint8_t* src = zcs->blockData();
    if (size == 0) {  // only at the end, after a full block went out: an end mark
        zcs->pending.add(zcs->prefix, prefixSize);
        addTrailer(zcs, writeBlockHeader(zcs->trailer, true, kRawBlock, 0, 0));
        return 0;
    }
    if (zcs->reseedLzma2 && !reseedLzma2(zcs)) return fail(zcs, QUOR_error_memory_allocation);
    const bool fresh = zcs->fresh.next(zcs->params, zcs->historySize, zcs->needHistory, size);
    const BlockInput block{src, size, fresh ? 0 : zcs->historySize, zcs->needHistory, last, fresh, false};
    auto* at = static_cast<uint8_t*>(output.dst) + output.pos;
    const size_t fields = prefixSize + kBlockHeaderSize + kDecodedSizeFieldSize;
    const size_t room = output.size - output.pos;
    uint8_t* dst = zcs->out;
    size_t capacity = zcs->outCapacity;
    bool direct = true;
    if (zcs->inPlace) {
        // The payload goes where the frame will hold it, leaving room for the checksum: one that
        // does not fit there is stored raw.
        const size_t reserved = fields + checksumSizeOf(zcs);
        dst = room > reserved ? at + fields : at;
        capacity = room > reserved ? room - reserved : 0;
    } else {
        // When the output has room for every payload worth writing: a block that does not fit
        // there is stored raw, as it would be after coding it into `out`. Every LZMA2 block goes
        // into the LZMA2 stream, which `out` always has room for.
        direct = zcs->params.method != QUOR_METHOD_LZMA2 && zcs->params.method != QUOR_METHOD_STORED &&
                 room >= fields + blockPayloadLimit(size);
        if (direct) {
            dst = at + fields;
            capacity = std::min(capacity, room - fields);
        }
    }
    WrittenBlock written;
    // (LZMA2: a payload the decoder would refuse is an engine failure, never a frame we cannot
    // read back.)
    if (!writeBlock(zcs->encoder, zcs->params, block, dst, capacity, written)) {
        return fail(zcs, zcs->inPlace ? QUOR_error_dst_too_small : QUOR_error_engine_failure);
    }
    checksumUpdate(zcs->checksum, src, size);
    keepRecent(zcs, src, size);
    std::memcpy(zcs->prefix + prefixSize, written.header, written.headerSize);
    prefixSize += written.headerSize;
    if (written.compressed && direct) {
        std::memcpy(at, zcs->prefix, prefixSize);
        output.pos += prefixSize + written.payloadSize;
    } else {
        zcs->pending.add(zcs->prefix, prefixSize);
        zcs->pending.add(written.payload, written.payloadSize);  // (raw: the content, untouched until written)
    }
    if (last) {
        addTrailer(zcs, 0);
    } else if (zcs->historyCap > 0) {  // (after a fresh start, the history begins with its block)
        const size_t keep = std::min(block.historySize + size, zcs->historyCap);
        zcs->historySize =
            zcs->inPlace ? keep : relocateHistory(zcs->encoder, zcs->params, src + size, zcs->block(), keep);
    }
    zcs->filled = 0;
    zcs->needHistory = false;
    return 0;
}

// In place, an input must go on where the content taken so far ends.
bool continuesContent(QUOR_CStream* zcs, const QUOR_inBuffer& input) {
    if (input.pos == input.size) return true;
    const auto* at = static_cast<const uint8_t*>(input.src) + input.pos;
    if (zcs->consumed == 0) zcs->content = at;
    return at == zcs->content + zcs->consumed;
}

// Smallest raw block that a stored frame writes straight from the input: its 3-byte header
// stays far below what QUOR_compressBound allows for its bytes.
constexpr size_t kMinDirectStoredBlock = 32 * 1024;

// Stored frames: a raw block of the buffered bytes and as much input as the output has room for
// goes straight to the output, sparing every byte a pass through the block buffer. Only once
// the content is known to need more than one block (it is not written as a single-block frame),
// with nothing waiting to be written, and for blocks of at least kMinDirectStoredBlock bytes
// (input kept in place passes through no buffer anyway). Returns false when it wrote nothing.
bool storeDirect(QUOR_CStream* zcs, QUOR_outBuffer& output, QUOR_inBuffer& input) {
    const size_t avail = input.size - input.pos;
    if (zcs->params.method != QUOR_METHOD_STORED || zcs->inPlace || zcs->pending.remaining() > 0 ||
        (!zcs->headerWritten && zcs->consumed + avail <= zcs->blockCap)) {
        return false;
    }
    const size_t headerSize = zcs->headerWritten ? 0 : QUOR_FRAMEHEADERSIZE_MAX;  // at most
    const size_t room = output.size - output.pos;
    if (room < headerSize + kBlockHeaderSize + kMinDirectStoredBlock) return false;
    const size_t space = room - headerSize - kBlockHeaderSize;  // for the block's bytes
    if (zcs->filled >= space) return false;
    const size_t take = std::min({avail, zcs->blockCap - zcs->filled, space - zcs->filled});
    if (zcs->filled + take < kMinDirectStoredBlock) return false;
    const size_t size = zcs->filled + take;
    const auto* src = static_cast<const uint8_t*>(input.src) + input.pos;
    auto* dst = static_cast<uint8_t*>(output.dst) + output.pos;
    size_t prefixSize = prefixFrameHeader(zcs);
    prefixSize += writeBlockHeader(zcs->prefix + prefixSize, false, kRawBlock, size, size);
    std::memcpy(dst, zcs->prefix, prefixSize);
    if (zcs->filled > 0) std::memcpy(dst + prefixSize, zcs->block(), zcs->filled);
    std::memcpy(dst + prefixSize + zcs->filled, src, take);
    checksumUpdate(zcs->checksum, zcs->block(), zcs->filled);
    checksumUpdate(zcs->checksum, src, take);
    keepRecent(zcs, zcs->block(), zcs->filled);
    keepRecent(zcs, src, take);
    output.pos += prefixSize + size;
    input.pos += take;
    zcs->consumed += take;
    zcs->filled = 0;
    return true;
}

// The whole content is in the block: write it as a single-block frame, compressed when that is
// smaller than storing it (a stored frame needs no dictionary, so it records none). In place the
// payload goes straight into the output after room for the largest compressed-size field (moved
// back if smaller), leaving room for the checksum. Returns 0 or an error.
size_t emitSingleBlockFrame(QUOR_CStream* zcs, QUOR_outBuffer& output) {
    const size_t size = zcs->filled;
    const uint8_t* src = zcs->blockData();
    FrameHeader h = singleBlockFrame(frameHeaderOf(zcs), size);
    auto* at = static_cast<uint8_t*>(output.dst) + output.pos;
    const size_t room = output.size - output.pos;
    const size_t payloadAt = zcs->inPlace ? singleBlockPrefixSize(h, size) : 0;
    const size_t reserved = payloadAt + checksumSizeOf(zcs);
    const size_t capacity = !zcs->inPlace ? zcs->outCapacity : room > reserved ? room - reserved : 0;
    size_t compressed = 0;
    const size_t limit = zcs->params.method != QUOR_METHOD_STORED ? singleBlockPayloadLimit(h) : 0;
    if (limit > 0 && capacity > 0) {
        if (!startEngine(zcs, true)) return fail(zcs, QUOR_error_memory_allocation);
        h.dictLog = zcs->dictLog;  // the dictionary fitted to the content
        compressed = writeSingleBlockPayload(zcs->encoder, zcs->params, h, limit, src, size, zcs->historySize,
                                             zcs->needHistory, zcs->inPlace ? at + payloadAt : zcs->out, capacity);
    }
    zcs->pending.clear();
    zcs->headerWritten = true;
    zcs->filled = 0;
    // (The frame's only block: the checksum of the whole content at once.)
    const uint32_t digest = zcs->params.checksumFlag ? checksumOf(src, size) : 0;
    keepRecent(zcs, src, size);
    if (compressed > 0 && zcs->inPlace) {
        const size_t prefixSize = singleBlockPrefixSize(h, compressed);
        if (prefixSize != payloadAt) std::memmove(at + prefixSize, at + payloadAt, compressed);
        writeSingleBlockPrefix(at, h, compressed);
        output.pos += prefixSize + compressed;
        if (zcs->params.checksumFlag) writeLE32(at + prefixSize + compressed, digest);  // (room reserved)
        output.pos += checksumSizeOf(zcs);
        return 0;
    }
    if (compressed == 0) h = storedFrameFor(h);
    zcs->pending.add(zcs->prefix, writeSingleBlockPrefix(zcs->prefix, h, compressed));
    zcs->pending.add(compressed > 0 ? zcs->out : src, compressed > 0 ? compressed : size);
    addTrailer(zcs, 0, digest);
    return 0;
}

// ---- parallel frames --------------------------------------------------------------------------

// Opens the next slot to fill, with the history its block may refer to: the content since the
// last fresh start, at most historyCap bytes, copied from the end of the block before it (whose
// slot is not reused before this one is submitted).
void openSlot(QUOR_CStream* zcs) {
    ParallelEncoder* pool = zcs->pool;
    const unsigned long long job = submittedJobs(pool);
    BlockJob& j = slot(pool, job);
    const size_t keep = std::min(zcs->historyCap, zcs->fresh.since);
    if (keep > 0 && zcs->frameHasJobs) {
        const BlockJob& previous = slot(pool, job - 1);
        std::memcpy(j.areaBlock() - keep, previous.areaBlock() + previous.block.size - keep, keep);
    }
    zcs->area = j.area;
    zcs->historySize = keep;
}

// Hands the block to the workers in the slot filled (in place: the next slot, which must be
// free), with no history when it begins afresh.
void submitSlot(QUOR_CStream* zcs, bool last) {
    ParallelEncoder* pool = zcs->pool;
    const unsigned long long job = submittedJobs(pool);
    BlockJob& j = slot(pool, job);
    if (zcs->inPlace) zcs->historySize = std::min(zcs->historyCap, zcs->fresh.since);  // (all of it in the input)
    const bool fresh = zcs->fresh.next(zcs->params, zcs->historySize, zcs->needHistory, zcs->filled);
    j.block = BlockInput{zcs->blockData(), zcs->filled, fresh ? 0 : zcs->historySize, zcs->needHistory, last, fresh,
                         true};
    j.first = !zcs->frameHasJobs;
    zcs->frameHasJobs = true;
    if (j.first) beginBlocks(zcs);
    checksumUpdate(zcs->checksum, j.block.src, j.block.size);
    keepRecent(zcs, j.block.src, j.block.size);
    zcs->needHistory = false;
    zcs->filled = 0;
    zcs->area = nullptr;
    submitJob(pool);
}

// Writes the coded blocks out in order as room allows (the frame header before the first, the
// trailer after the last); with `wait`, waits for every block submitted. Returns the bytes
// still waiting: 0 when all is out (with `wait`), or when the oldest block is still being coded.
size_t writeJobs(QUOR_CStream* zcs, QUOR_outBuffer& output, bool wait) {
    ParallelEncoder* pool = zcs->pool;
    for (;;) {
        const size_t left = zcs->pending.drain(output);
        if (left > 0) return left;
        if (zcs->writingJob) {
            retireOldest(pool);
            zcs->writingJob = false;
        }
        zcs->pending.clear();
        if (retiredJobs(pool) == submittedJobs(pool)) {
            if (!zcs->endMarkDue) return 0;
            zcs->endMarkDue = false;
            addTrailer(zcs, writeBlockHeader(zcs->trailer, true, kRawBlock, 0, 0));
            continue;
        }
        if (!oldestDone(pool)) {
            if (!wait) return 0;
            waitOldest(pool);
        }
        const BlockJob& j = slot(pool, retiredJobs(pool));
        const size_t headerSize = j.first ? writeBlocksFrameHeader(zcs, zcs->prefix) : 0;
        std::memcpy(zcs->prefix + headerSize, j.written.header, j.written.headerSize);
        zcs->pending.add(zcs->prefix, headerSize + j.written.headerSize);
        zcs->pending.add(j.written.payload, j.written.payloadSize);
        if (j.block.last) addTrailer(zcs, 0);
        zcs->writingJob = true;
    }
}

// In place a block takes its slot only when it is submitted: frees the next one, writing the
// oldest blocks out as room allows. False when the output is full first.
bool freeSlot(QUOR_CStream* zcs, QUOR_outBuffer& output) {
    while (!slotAvailable(zcs->pool)) {
        if (writeJobs(zcs, output, false) > 0) return false;
        if (!slotAvailable(zcs->pool)) waitOldest(zcs->pool);
    }
    return true;
}

size_t compressParallel(QUOR_CStream* zcs, QUOR_outBuffer& output, QUOR_inBuffer& input) {
    const auto* src = static_cast<const uint8_t*>(input.src);
    for (;;) {
        if (writeJobs(zcs, output, false) > 0) break;  // output is full
        if (input.pos == input.size) break;
        if (zcs->filled == zcs->blockCap) {  // more input follows a full block: code it
            if (zcs->inPlace && !freeSlot(zcs, output)) break;
            submitSlot(zcs, false);
            continue;
        }
        if (zcs->area == nullptr && !zcs->inPlace) {
            if (!slotAvailable(zcs->pool)) {  // every slot waits to be coded or written
                waitOldest(zcs->pool);
                continue;
            }
            openSlot(zcs);
        }
        size_t n = std::min(input.size - input.pos, zcs->blockCap - zcs->filled);
        if (!zcs->inPlace) std::memcpy(zcs->block() + zcs->filled, src + input.pos, n);
        zcs->filled += n;
        zcs->consumed += n;
        input.pos += n;
    }
    size_t room = zcs->blockCap - zcs->filled;
    return room > 0 ? room : zcs->blockCap;
}

// Sets up the workers for a frame: a pool of the count asked for (kept from the last frame
// when it has that count), idle, with slots and engines for these parameters.
bool beginParallelFrame(QUOR_CStream* zcs) {
    if (zcs->pool != nullptr && workerCount(zcs->pool) != zcs->workersWanted) dropPool(zcs);
    if (zcs->pool != nullptr) discardJobs(zcs->pool);
    zcs->writingJob = false;
    zcs->endMarkDue = false;
    zcs->area = nullptr;
    zcs->frameHasJobs = false;
    zcs->parallel = zcs->workersWanted > 0 && codedInParallel(zcs->params);
    if (!zcs->parallel) return true;
    if (zcs->pool == nullptr) zcs->pool = createParallelEncoder(zcs->mem, zcs->workersWanted);
    if (zcs->pool == nullptr ||
        !prepareParallelFrame(zcs->pool, zcs->params, zcs->historyCap, zcs->blockCap, !zcs->inPlace)) {
        return false;
    }
    if (!zcs->inPlace) openSlot(zcs);
    return true;
}

// ---- copies -----------------------------------------------------------------------------------

// With workers, every block handed to them is waited for and written, with what was already
// waiting, into a spill buffer that the stream writes out from then on: a copy then takes plain
// bytes, and no slot is in use. False when memory runs out (nothing changed).
bool spillJobs(QUOR_CStream* zcs) {
    if (!zcs->parallel) return true;
    const unsigned long long jobs = submittedJobs(zcs->pool) - retiredJobs(zcs->pool);
    if (jobs == 0 && !zcs->endMarkDue) return true;
    const size_t perJob = sizeof zcs->prefix + std::max(encodeCapacity(zcs->params, zcs->blockCap), zcs->blockCap);
    const size_t need = zcs->pending.remaining() + jobs * perJob + sizeof zcs->trailer;
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    if (!ensureCapacity(zcs->mem, buffer, capacity, need)) return false;
    QUOR_outBuffer out{buffer, capacity, 0};
    writeJobs(zcs, out, true);  // (all of it fits)
    releaseBuffer(zcs->mem, zcs->spill, zcs->spillCapacity);  // what was waiting there is copied
    zcs->spill = buffer;
    zcs->spillCapacity = capacity;
    zcs->pending.clear();
    zcs->pending.add(buffer, out.pos);
    return true;
}

// Copies a buffer's live part [from, to) into the same place of another of `capacity` bytes.
bool copyBuffer(const QUOR_customMem& mem, uint8_t*& buffer, size_t& held, size_t capacity, const uint8_t* source,
                size_t from, size_t to) {
    if (!ensureCapacity(mem, buffer, held, capacity)) return false;
    if (to > from) std::memcpy(buffer + from, source + from, to - from);
    return true;
}

size_t copyStream(QUOR_CStream* dst, QUOR_CStream* src) {
    if (src->inPlace || src->stage == CStage::failed) return errorResult(QUOR_error_stage_wrong);
    if (!spillJobs(src)) return errorResult(QUOR_error_memory_allocation);
    if (src->parallel && src->stage == CStage::buffering && src->area == nullptr) openSlot(src);
    const QUOR_customMem& mem = dst->mem;
    const size_t live = src->historyCap + src->filled;  // window and slot: history, block
    const size_t from = src->historyCap - src->historySize;
    const size_t waiting = src->pending.remaining();
    if ((!src->parallel && src->window != nullptr &&
         !copyBuffer(mem, dst->window, dst->windowCapacity, src->windowCapacity, src->window, from, live)) ||
        (src->out != nullptr && !ensureCapacity(mem, dst->out, dst->outCapacity, src->outCapacity)) ||
        (src->dict != nullptr &&
         !copyBuffer(mem, dst->dict, dst->dictCapacity, src->dictCapacity, src->dict, 0, src->dictSize)) ||
        (src->recentBytes != nullptr && !copyBuffer(mem, dst->recentBytes, dst->recentCapacity, src->recentCapacity,
                                                    src->recentBytes, 0, src->recent.capacity)) ||
        (waiting > 0 && !ensureCapacity(mem, dst->spill, dst->spillCapacity, waiting)) ||
        (src->initialised && !prepareEncoder(dst->encoder, src->params, src->blockCap))) {
        return errorResult(QUOR_error_memory_allocation);
    }
    if (src->parallel) {
        dst->pool = createParallelEncoder(mem, workerCount(src->pool));
        if (dst->pool == nullptr ||
            !prepareParallelFrame(dst->pool, src->params, src->historyCap, src->blockCap, true)) {
            return errorResult(QUOR_error_memory_allocation);
        }
        if (src->area != nullptr) {
            dst->area = slot(dst->pool, submittedJobs(dst->pool)).area;
            std::memcpy(dst->area + from, src->area + from, live - from);
        }
    }
    PendingOutput bytes = src->pending;
    QUOR_outBuffer spill{dst->spill, waiting, 0};
    bytes.drain(spill);
    dst->pending.clear();
    dst->pending.add(dst->spill, waiting);
    XXH3_copyState(&dst->checksum, &src->checksum);

    dst->params = src->params;
    dst->initialised = src->initialised;
    dst->dictSize = src->dictSize;
    dst->dictId = src->dictId;
    dst->historyCap = src->historyCap;
    dst->blockCap = src->blockCap;
    dst->stage = src->stage;
    dst->pledgedKnown = src->pledgedKnown;
    dst->pledged = src->pledged;
    dst->consumed = src->consumed;
    dst->historySize = src->historySize;
    dst->filled = src->filled;
    dst->headerWritten = src->headerWritten;
    dst->frameHasDict = src->frameHasDict;
    dst->needHistory = src->needHistory;
    dst->engineStarted = src->engineStarted;
    dst->fresh = src->fresh;
    dst->dictLog = src->dictLog;
    dst->inPlaceWanted = src->inPlaceWanted;
    std::memcpy(dst->prefix, src->prefix, sizeof dst->prefix);
    std::memcpy(dst->trailer, src->trailer, sizeof dst->trailer);
    dst->workersWanted = src->workersWanted;
    dst->parallel = src->parallel;
    dst->frameHasJobs = src->frameHasJobs;
    dst->endMarkDue = src->endMarkDue;
    dst->recent = src->recent.over(dst->recentBytes);
    dst->sinceFullFlush = src->sinceFullFlush;
    dst->reseedLzma2 = src->reseedLzma2;

    // Both go on from states equal by construction (the engines' own states cannot be copied).
    if (src->stage == CStage::buffering) {
        restartEncoderStream(src->encoder, src->params, src->block(), src->historySize);
        restartEncoderStream(dst->encoder, dst->params, dst->block(), dst->historySize);
        if (src->params.method == QUOR_METHOD_LZMA2 && src->engineStarted) src->reseedLzma2 = dst->reseedLzma2 = true;
    }
    return 0;
}

// ---- frames -----------------------------------------------------------------------------------

size_t beginFrame(QUOR_CStream* zcs, unsigned long long pledgedSrcSize) {
    const QUOR_parameters& p = zcs->params;
    zcs->pledgedKnown = pledgedSrcSize != QUOR_CONTENTSIZE_UNKNOWN;
    zcs->pledged = zcs->pledgedKnown ? pledgedSrcSize : 0;
    zcs->frameHasDict = zcs->dictSize > 0 && p.method != QUOR_METHOD_STORED;
    zcs->inPlace = zcs->inPlaceWanted && !zcs->frameHasDict;
    zcs->content = nullptr;

    // Buffers no larger than the pledged content (and the dictionary's history) needs.
    size_t blockCap = size_t{1} << p.blockLog;
    size_t historyCap = historyOf(p.method);
    if (zcs->pledgedKnown) {
        if (zcs->pledged < blockCap) blockCap = zcs->pledged > 0 ? static_cast<size_t>(zcs->pledged) : 1;
        unsigned long long reach = zcs->pledged + (zcs->frameHasDict ? zcs->dictSize : 0);
        if (reach < historyCap) historyCap = static_cast<size_t>(reach);
    }
    zcs->blockCap = blockCap;
    zcs->historyCap = historyCap;
    zcs->fresh.since = 0;
    if (!beginParallelFrame(zcs)) return fail(zcs, QUOR_error_memory_allocation);
    zcs->fresh.marked = zcs->parallel || marksFreshStartsWithoutWorkers(p);
    // (In place, blocks are read where they lie and coded straight into the output.)
    const bool copies = !zcs->inPlace;
    if ((copies && !zcs->parallel &&
         !ensureCapacity(zcs->mem, zcs->window, zcs->windowCapacity, historyCap + blockCap)) ||
        (copies && p.method != QUOR_METHOD_STORED &&
         !ensureCapacity(zcs->mem, zcs->out, zcs->outCapacity, encodeCapacity(p, blockCap))) ||
        !prepareEncoder(zcs->encoder, p, blockCap)) {
        return fail(zcs, QUOR_error_memory_allocation);
    }
    // (In place serves the one-shot calls, whose streams nobody asks about.)
    const size_t recentCap = zcs->inPlace ? 0 : p.method == QUOR_METHOD_LZMA2 ? kLzma2ReseedHistory : kDeflateHistory;
    if (!ensureCapacity(zcs->mem, zcs->recentBytes, zcs->recentCapacity, recentCap)) {
        return fail(zcs, QUOR_error_memory_allocation);
    }
    zcs->recent = RecentRing{zcs->recentBytes, recentCap};
    zcs->sinceFullFlush = 0;
    zcs->reseedLzma2 = false;
    keepRecent(zcs, zcs->dict, zcs->dictSize);

    zcs->consumed = 0;
    zcs->filled = 0;
    zcs->historySize = 0;
    zcs->headerWritten = false;
    zcs->needHistory = false;
    zcs->pending.clear();
    zcs->dictLog = p.dictLog;
    zcs->engineStarted = p.method != QUOR_METHOD_LZMA2;  // (LZMA2: see startEngine)
    if (zcs->frameHasDict && p.method != QUOR_METHOD_LZMA2) {
        size_t use = zcs->dictSize < historyCap ? zcs->dictSize : historyCap;
        std::memcpy(zcs->block() - use, zcs->dict + zcs->dictSize - use, use);
        zcs->historySize = use;
        zcs->fresh.since = use;
        zcs->needHistory = true;
    }
    const uint8_t* historyEnd = zcs->historySize > 0 ? zcs->block() : nullptr;
    if (zcs->engineStarted && !beginEncoderFrame(zcs->encoder, p, historyEnd, zcs->historySize)) {
        return fail(zcs, QUOR_error_memory_allocation);
    }
    zcs->stage = CStage::buffering;
    return 0;
}

}  // namespace

extern "C" {

QUOR_CStream* QUOR_createCStream(void) noexcept { return QUOR_createCStream_advanced(QUOR_customMem{}); }

QUOR_CStream* QUOR_createCStream_advanced(QUOR_customMem customMem) noexcept {
    if (!isValidCustomMem(customMem)) return nullptr;
    void* memory = allocateAligned(customMem, sizeof(QUOR_CStream_s), alignof(QUOR_CStream_s));
    if (memory == nullptr) return nullptr;
    auto* zcs = new (memory) QUOR_CStream_s;
    zcs->mem = customMem;
    zcs->encoder.mem = customMem;
    return zcs;
}

size_t QUOR_freeCStream(QUOR_CStream* zcs) noexcept {
    if (zcs == nullptr) return 0;
    QUOR_customMem mem = zcs->mem;
    dropPool(zcs);
    releaseEncoder(zcs->encoder);
    releaseBuffer(mem, zcs->window, zcs->windowCapacity);
    releaseBuffer(mem, zcs->out, zcs->outCapacity);
    releaseBuffer(mem, zcs->dict, zcs->dictCapacity);
    releaseBuffer(mem, zcs->recentBytes, zcs->recentCapacity);
    releaseBuffer(mem, zcs->spill, zcs->spillCapacity);
    zcs->~QUOR_CStream_s();
    releaseAligned(mem, zcs);
    return 0;
}

size_t QUOR_initCStream(QUOR_CStream* zcs, int compressionLevel) noexcept {
    return QUOR_initCStream_advanced(zcs, nullptr, 0, QUOR_getParams(compressionLevel, QUOR_CONTENTSIZE_UNKNOWN, 0),
                                     QUOR_CONTENTSIZE_UNKNOWN);
}

size_t QUOR_initCStream_advanced(QUOR_CStream* zcs, const void* dict, size_t dictSize, QUOR_parameters params,
                                 unsigned long long pledgedSrcSize) noexcept {
    if (zcs == nullptr) return errorResult(QUOR_error_parameter_invalid);
    if (!validParameters(params) || (dict == nullptr && dictSize > 0)) {
        zcs->initialised = false;
        return fail(zcs, QUOR_error_parameter_invalid);
    }
    zcs->params = params;
    zcs->initialised = true;
    zcs->dictSize = 0;
    zcs->dictId = 0;
    if (dictSize > 0) {
        size_t keep = dictSize < kLz4History ? dictSize : kLz4History;
        if (!ensureCapacity(zcs->mem, zcs->dict, zcs->dictCapacity, keep)) {
            return fail(zcs, QUOR_error_memory_allocation);
        }
        std::memcpy(zcs->dict, static_cast<const uint8_t*>(dict) + dictSize - keep, keep);
        zcs->dictSize = keep;
        zcs->dictId = QUOR_getDictIDFromDict(dict, dictSize);
    }
    return beginFrame(zcs, pledgedSrcSize);
}

size_t QUOR_resetCStream(QUOR_CStream* zcs, unsigned long long pledgedSrcSize) noexcept {
    if (zcs == nullptr) return errorResult(QUOR_error_parameter_invalid);
    if (!zcs->initialised) return fail(zcs, QUOR_error_stage_wrong);
    return beginFrame(zcs, pledgedSrcSize == 0 ? QUOR_CONTENTSIZE_UNKNOWN : pledgedSrcSize);
}

size_t QUOR_compressStream(QUOR_CStream* zcs, QUOR_outBuffer* output, QUOR_inBuffer* input) noexcept {
    if (zcs == nullptr || !validBuffer(output) || !validBuffer(input)) return errorResult(QUOR_error_parameter_invalid);
    if (zcs->stage != CStage::buffering) return fail(zcs, QUOR_error_stage_wrong);
    const auto* src = static_cast<const uint8_t*>(input->src);
    if (zcs->pledgedKnown && input->size - input->pos > zcs->pledged - zcs->consumed) {
        return fail(zcs, QUOR_error_pledged_exceeded);
    }
    if (zcs->inPlace && !continuesContent(zcs, *input)) return fail(zcs, QUOR_error_parameter_invalid);
    if (zcs->parallel) return compressParallel(zcs, *output, *input);
    for (;;) {
        if (zcs->pending.drain(*output) > 0) break;  // output is full
        if (input->pos == input->size) break;
        if (zcs->filled == zcs->blockCap) {  // more input follows a full block: code it
            size_t r = emitBlock(zcs, false, *output);
            if (isError(r)) return r;
            continue;
        }
        if (storeDirect(zcs, *output, *input)) continue;
        size_t n = input->size - input->pos;
        if (n > zcs->blockCap - zcs->filled) n = zcs->blockCap - zcs->filled;
        if (!zcs->inPlace) std::memcpy(zcs->block() + zcs->filled, src + input->pos, n);
        zcs->filled += n;
        zcs->consumed += n;
        input->pos += n;
    }
    size_t room = zcs->blockCap - zcs->filled;
    return room > 0 ? room : zcs->blockCap;
}

size_t QUOR_flushStream(QUOR_CStream* zcs, QUOR_outBuffer* output) noexcept {
    if (zcs == nullptr || !validBuffer(output)) return errorResult(QUOR_error_parameter_invalid);
    switch (zcs->stage) {
    case CStage::buffering:
        if (zcs->parallel) {
            if (zcs->filled > 0) {
                if (zcs->inPlace && !freeSlot(zcs, *output)) return zcs->pending.remaining() + zcs->filled;
                submitSlot(zcs, false);
                zcs->needHistory = true;  // what follows still refers to what came before
            }
            return writeJobs(zcs, *output, true);
        }
        if (zcs->pending.drain(*output) > 0) return zcs->pending.remaining();
        if (zcs->filled > 0) {
            size_t r = emitBlock(zcs, false, *output);
            if (isError(r)) return r;
            zcs->needHistory = true;  // what follows still refers to what came before
        }
        return zcs->pending.drain(*output);
    case CStage::ending:
        return QUOR_endStream(zcs, output);
    case CStage::done:
        return 0;
    default:
        return fail(zcs, QUOR_error_stage_wrong);
    }
}

size_t QUOR_getCStreamPending(const QUOR_CStream* zcs) noexcept {
    return zcs == nullptr ? 0 : zcs->pending.remaining();
}

size_t QUOR_fullFlushStream(QUOR_CStream* zcs, QUOR_outBuffer* output) noexcept {
    const size_t left = QUOR_flushStream(zcs, output);
    if (isError(left) || left != 0 || zcs->stage != CStage::buffering) return left;
    zcs->sinceFullFlush = 0;
    // Everything so far is out: the next block refers to nothing before it, and begins a deflate
    // stream of its own. LZMA2 frames are one LZMA2 stream: their history goes on.
    if (zcs->params.method == QUOR_METHOD_LZMA2) return 0;
    zcs->historySize = 0;
    zcs->fresh.since = 0;
    zcs->needHistory = false;
    dropEncodedBlock(zcs->encoder);
    return 0;
}

size_t QUOR_endStream(QUOR_CStream* zcs, QUOR_outBuffer* output) noexcept {
    if (zcs == nullptr || !validBuffer(output)) return errorResult(QUOR_error_parameter_invalid);
    if (zcs->stage == CStage::done) return 0;
    if (zcs->stage == CStage::buffering && zcs->parallel) {
        if (zcs->pledgedKnown && zcs->consumed != zcs->pledged) return fail(zcs, QUOR_error_pledged_short);
        if (!zcs->frameHasJobs) {
            size_t r = emitSingleBlockFrame(zcs, *output);
            if (isError(r)) return r;
        } else if (zcs->filled > 0) {
            if (zcs->inPlace && !freeSlot(zcs, *output)) {
                return zcs->pending.remaining() + zcs->filled + kBlockHeaderSize + kChecksumSize;
            }
            submitSlot(zcs, true);
        } else {
            zcs->endMarkDue = true;
        }
        zcs->stage = CStage::ending;
    }
    if (zcs->stage == CStage::buffering) {
        size_t waiting = zcs->pending.drain(*output);
        if (waiting > 0) return waiting + zcs->filled + kBlockHeaderSize + kChecksumSize;
        if (zcs->pledgedKnown && zcs->consumed != zcs->pledged) return fail(zcs, QUOR_error_pledged_short);
        if (zcs->headerWritten) {
            size_t r = emitBlock(zcs, true, *output);
            if (isError(r)) return r;
        } else {
            size_t r = emitSingleBlockFrame(zcs, *output);
            if (isError(r)) return r;
        }
        zcs->stage = CStage::ending;
    }
    if (zcs->stage != CStage::ending) return fail(zcs, QUOR_error_stage_wrong);
    size_t waiting = zcs->parallel ? writeJobs(zcs, *output, true) : zcs->pending.drain(*output);
    if (waiting == 0) zcs->stage = CStage::done;
    return waiting;
}

size_t QUOR_setCStreamLevel(QUOR_CStream* zcs, int compressionLevel) noexcept {
    if (zcs == nullptr) return errorResult(QUOR_error_parameter_invalid);
    if (!zcs->initialised || zcs->stage == CStage::failed) return errorResult(QUOR_error_stage_wrong);
    const unsigned long long pledged = zcs->pledgedKnown ? zcs->pledged : QUOR_CONTENTSIZE_UNKNOWN;
    if (zcs->stage == CStage::done) {  // for the frames later resets begin
        zcs->params = QUOR_getParams(compressionLevel, QUOR_CONTENTSIZE_UNKNOWN, zcs->dictSize);
        return 0;
    }
    if (zcs->stage == CStage::buffering && zcs->consumed == 0 && !zcs->headerWritten) {
        zcs->params = QUOR_getParams(compressionLevel, pledged, zcs->dictSize);
        return beginFrame(zcs, pledged);
    }
    const bool betweenBlocks = zcs->stage == CStage::buffering && zcs->filled == 0 && zcs->pending.remaining() == 0 &&
                               (!zcs->parallel || retiredJobs(zcs->pool) == submittedJobs(zcs->pool));
    if (!betweenBlocks) return errorResult(QUOR_error_stage_wrong);
    // The frame header fixed the method: LZMA2 frames are one LZMA2 stream, stored frames hold
    // no coded block; LZ4 and deflate frames change the engine's setting from the next block.
    const unsigned method = zcs->params.method;
    if (method != QUOR_METHOD_LZ4 && method != QUOR_METHOD_DEFLATE) return 0;
    const int level = method == QUOR_METHOD_LZ4 ? std::min(compressionLevel, -1) : std::clamp(compressionLevel, 1, 9);
    const QUOR_parameters next = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
    zcs->params.compressionLevel = next.compressionLevel;
    zcs->params.engine = next.engine;
    zcs->params.engineLevel = next.engineLevel;
    if (!prepareEncoder(zcs->encoder, zcs->params, zcs->blockCap)) return fail(zcs, QUOR_error_memory_allocation);
    dropEncodedBlock(zcs->encoder);  // the next block begins a deflate stream of its own
    if (zcs->parallel &&
        !prepareParallelFrame(zcs->pool, zcs->params, zcs->historyCap, zcs->blockCap, !zcs->inPlace)) {
        return fail(zcs, QUOR_error_memory_allocation);
    }
    return 0;
}

size_t QUOR_copyCStream(QUOR_CStream* copy, QUOR_CStream* zcs) noexcept {
    if (copy == nullptr || zcs == nullptr || copy == zcs || copy->initialised || copy->stage != CStage::idle) {
        return errorResult(QUOR_error_parameter_invalid);
    }
    return copyStream(copy, zcs);
}

size_t QUOR_getCStreamHistory(const QUOR_CStream* zcs, void* dst, size_t maxSize) noexcept {
    if (zcs == nullptr || !zcs->initialised || zcs->stage == CStage::failed) return 0;
    auto* stream = const_cast<QUOR_CStream*>(zcs);  // (blockData() reads)
    const size_t filled = zcs->filled;
    const size_t size = static_cast<size_t>(std::min<unsigned long long>(
        {maxSize, kDeflateHistory, zcs->sinceFullFlush + filled, zcs->recent.size + filled}));
    const size_t fromBlock = std::min(size, filled);
    if (dst != nullptr) {
        auto* out = static_cast<uint8_t*>(dst);
        zcs->recent.read(out, size - fromBlock);
        if (fromBlock > 0) std::memcpy(out + size - fromBlock, stream->blockData() + filled - fromBlock, fromBlock);
    }
    return size;
}

size_t QUOR_setNbWorkers(QUOR_CStream* zcs, unsigned nbWorkers) noexcept {
    if (zcs == nullptr || nbWorkers > QUOR_WORKERS_MAX) return errorResult(QUOR_error_parameter_invalid);
    zcs->workersWanted = nbWorkers;
    return 0;
}

}  // extern "C"

namespace quor {

void keepInputInPlace(QUOR_CStream* zcs, bool inPlace) { zcs->inPlaceWanted = inPlace; }

void releaseLargeEngineState(QUOR_CStream* zcs) { releaseLzma2State(zcs->encoder); }

}  // namespace quor
