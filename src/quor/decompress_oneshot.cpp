// One-shot decompression of frames back to back: every block is decoded straight into dst,
// where its history (the frame's content before it) already lies. With workers, a frame that
// marks fresh starts is cut there into pieces that threads decode at once, each into its own
// part of dst.
#include "block_decoder.h"
#include "block_reader.h"
#include "checksum.h"
#include "errors.h"
#include "frame_format.h"
#include "memory.h"
#include "oneshot_cache.h"
#include "piece_decoder.h"
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using namespace quor;

// A run of blocks from a fresh start (or the frame's first block) to the next one.
struct Piece {
    size_t srcPos, srcEnd;  // its block headers and payloads in src
    size_t dstPos, dstEnd;  // its content in dst
    size_t error;           // what decoding it returned
};

// Where a scan of the block headers stands: after `end` in src, reader.contentRead() bytes into
// the frame.
struct BlockScan {
    size_t pieces = 0;   // cut by the last call
    size_t end = 0;      // src offset after the last block read
    BlockReader reader;  // the blocks read so far
    size_t error = 0;    // why the scan stopped before the last block, or 0
    bool last = false;   // the frame's last block is read
    size_t content() const { return static_cast<size_t>(reader.contentRead()); }
};

// Pieces decoded at once: the split decoder holds this many records (40 bytes each) whatever
// the frame's piece count, which a hostile frame of tiny pieces would otherwise take into the
// hundreds of MiB. Real pieces hold about a MiB each, so a frame needs one batch.
constexpr size_t kPieceBatch = 16384;

// Reads the block headers from `from` on, with every check the in-order decoder makes before it
// decodes a block, and cuts the blocks into pieces at the fresh starts, recording them in
// pieces[0..room) when given (else only counting them); stops before a fresh start once room
// pieces are cut (at the frame's last block or an error otherwise).
BlockScan scanBlocks(const uint8_t* src, size_t size, BlockScan from, size_t capacity,
                     Piece* pieces, size_t room) {
    BlockScan scan = from;
    scan.pieces = 0;
    size_t pos = from.end;
    while (!scan.last) {
        // A block stopped before (the room was full at its fresh start) is read again.
        BlockReader reader = scan.reader;
        const size_t before = scan.content();
        size_t r = reader.readAt(src + pos, size - pos);
        const BlockHeader& b = reader.block();
        if (!isError(r) && b.decodedSize > capacity - before) r = errorResult(QUOR_error_dst_too_small);
        if (isError(r)) {
            scan.error = r;
            break;
        }
        if (scan.pieces == 0 || b.freshStart) {
            if (scan.pieces == room) break;
            if (pieces != nullptr) pieces[scan.pieces] = Piece{pos, pos, before, before, 0};
            ++scan.pieces;
        }
        scan.reader = reader;
        pos += r + b.payloadSize;
        scan.last = b.last;
        if (pieces != nullptr) {
            pieces[scan.pieces - 1].srcEnd = pos;
            pieces[scan.pieces - 1].dstEnd = scan.content();
        }
    }
    scan.end = pos;
    return scan;
}

// A seat's decoder, prepared by its thread when it takes its first piece.
struct PieceSeat {
    BlockDecoder decoder;
    bool prepared = false;
};

// The frame's pieces on the worker pool: job `first + i` decodes pieces[i] of the batch.
struct SplitFrame {
    const FrameHeader* frame;
    const uint8_t* src;
    uint8_t* dst;
    PieceSeat* seats;
    Piece* pieces = nullptr;
    unsigned long long first = 0;
    std::atomic<size_t> firstFailure{SIZE_MAX};  // no piece after a failed one needs decoding
};

void decodeOnePiece(void* context, unsigned seat, unsigned long long job) {
    auto* split = static_cast<SplitFrame*>(context);
    const size_t i = static_cast<size_t>(job - split->first);
    if (i > split->firstFailure.load()) return;
    Piece& p = split->pieces[i];
    PieceSeat& s = split->seats[seat];
    if (!s.prepared) s.prepared = prepareDecoder(s.decoder, *split->frame, nullptr, 0);
    p.error = s.prepared ? decodePiece(s.decoder, *split->frame, split->src + p.srcPos, p.srcEnd - p.srcPos,
                                       split->dst + p.dstPos)
                         : errorResult(QUOR_error_memory_allocation);
    if (isError(p.error)) {
        size_t seen = split->firstFailure.load();
        while (i < seen && !split->firstFailure.compare_exchange_weak(seen, i)) {
        }
    }
}

// Decodes pieces[0..count) on the pool; 0 or the first error in content order.
size_t decodeBatch(WorkerPool* pool, SplitFrame& split, Piece* pieces, size_t count) {
    split.pieces = pieces;
    split.first = publishedJobs(pool);
    split.firstFailure.store(SIZE_MAX);
    publishJobs(pool, static_cast<unsigned>(count));
    for (size_t i = 0; i < count; ++i) waitDone(pool, split.first + i);
    for (size_t i = 0; i < count; ++i) {
        if (i <= split.firstFailure.load() && isError(pieces[i].error)) return pieces[i].error;
    }
    return 0;
}

// The blocks and checksum of a frame that marks fresh starts, from pos on, decoded by the
// caller's thread and up to `workers` threads started for the call, kPieceBatch pieces at a
// time; answers as decodeFrame() does, the first error in content order first.
size_t decodeSplitFrame(const FrameHeader& f, uint8_t* dst, size_t capacity, const uint8_t* src, size_t size,
                        size_t pos, unsigned workers, const QUOR_customMem& mem, size_t* produced) {
    BlockScan scan;
    scan.end = pos;
    scan.reader.begin(f);
    const BlockScan counted = scanBlocks(src, size, scan, capacity, nullptr, kPieceBatch);
    if (counted.pieces == 0) return counted.error;  // the first block is wrong
    const size_t room = counted.pieces;
    // No more threads than pieces besides the caller's.
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(workers, room - 1));
    Piece* pieces = static_cast<Piece*>(allocate(mem, room * sizeof(Piece)));
    PieceSeat* seats = allocateArray<PieceSeat>(mem, threads + 1);
    SplitFrame split{&f, src, dst, seats};
    WorkerPool* pool = nullptr;
    if (pieces != nullptr && seats != nullptr) {
        for (unsigned i = 0; i <= threads; ++i) seats[i].decoder.mem = mem;
        PoolSetup setup;
        setup.mem = mem;
        setup.workers = threads;
        setup.slots = static_cast<unsigned>(room);
        setup.callerSeat = true;
        setup.run = decodeOnePiece;
        setup.context = &split;
        pool = createWorkerPool(setup);
    }
    size_t result = pool == nullptr ? errorResult(QUOR_error_memory_allocation) : 0;
    while (result == 0) {
        scan = scanBlocks(src, size, scan, capacity, pieces, room);
        if (scan.pieces > 0) result = decodeBatch(pool, split, pieces, scan.pieces);
        if (result == 0) result = scan.error;
        if (scan.last) break;
    }
    destroyWorkerPool(pool);
    if (seats != nullptr) {
        for (unsigned i = 0; i <= threads; ++i) releaseDecoder(seats[i].decoder);
    }
    releaseArray(mem, seats, threads + 1);
    release(mem, pieces);
    if (result != 0) return result;
    pos = scan.end;
    if (size_t r = scan.reader.finish(); isError(r)) return r;
    if (f.hasChecksum) {
        if (size - pos < kChecksumSize) return errorResult(QUOR_error_truncated);
        if (readLE32(src + pos) != checksumOf(dst, scan.content())) return errorResult(QUOR_error_content_checksum);
        pos += kChecksumSize;
    }
    *produced = scan.content();
    return pos;
}

// Decodes the frame at src[0..size) into dst[0..capacity); returns the bytes of src it took
// and sets *produced, or returns an error. `parsed`, when given, is the frame's header, already
// read from src.
size_t decodeFrame(BlockDecoder& decoder, uint8_t* dst, size_t capacity, const uint8_t* src, size_t size,
                   unsigned workers, size_t* produced, const FrameHeader* parsed) {
    FrameHeader f;
    size_t needed = 0;
    size_t pos;
    if (parsed != nullptr) {
        f = *parsed;
        pos = f.headerSize;
    } else {
        pos = parseFrameHeader(src, size, f, &needed);
        if (isError(pos)) return pos;
        if (pos == 0) return errorResult(QUOR_error_truncated);
    }
    if (f.hasDictId) return errorResult(QUOR_error_dictionary_missing);
    if (decoderStateMemory(f) > QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT) return errorResult(QUOR_error_memory_limit);
    if (workers >= 2 && f.marksFreshStarts) {
        return decodeSplitFrame(f, dst, capacity, src, size, pos, workers, decoder.mem, produced);
    }
    if (!prepareDecoder(decoder, f, nullptr, 0)) return errorResult(QUOR_error_memory_allocation);
    breakDecoderStream(decoder);
    const size_t history = historyOf(f.method);
    // A frame of several blocks updates its checksum block by block, while each block is in
    // cache; a single block (a small message's) is summed in one go, which costs less.
    XXH3_state_t checksum;
    if (!f.singleBlock) checksumReset(checksum);
    size_t out = 0;
    size_t historyFrom = 0;  // the last fresh start: no block refers before it
    BlockReader reader;
    reader.begin(f);
    for (bool last = false; !last;) {
        const size_t r = reader.readAt(src + pos, size - pos);
        if (isError(r)) return r;
        pos += r;
        const BlockHeader& b = reader.block();
        if (b.decodedSize > capacity - out) return errorResult(QUOR_error_dst_too_small);
        if (b.type == kRawBlock) {
            if (b.payloadSize > 0) std::memcpy(dst + out, src + pos, b.payloadSize);
            breakDecoderStream(decoder);
        } else {
            // A fresh start refers to nothing before it (decoded in one call), and the blocks
            // after it to nothing before it either, as the split decoder has them.
            if (b.freshStart) historyFrom = out;
            size_t r = decodeBlock(decoder, f.method, src + pos, b.payloadSize, dst + out, b.decodedSize, dst + out,
                                   std::min(out - historyFrom, history), b.continuesStream);
            if (isError(r)) return r;
        }
        if (!f.singleBlock) checksumUpdate(checksum, dst + out, b.decodedSize);
        pos += b.payloadSize;
        out += b.decodedSize;
        last = b.last;
    }
    if (size_t r = reader.finish(); isError(r)) return r;
    if (f.hasChecksum) {
        if (size - pos < kChecksumSize) return errorResult(QUOR_error_truncated);
        const uint32_t sum = f.singleBlock ? checksumOf(dst, out) : checksumDigest(checksum);
        if (readLE32(src + pos) != sum) return errorResult(QUOR_error_content_checksum);
        pos += kChecksumSize;
    }
    *produced = out;
    return pos;
}

// Decodes the frames back to back in src into dst; the total content size or an error.
// `first`, when given, is the first frame's header, already read.
size_t decodeFrames(BlockDecoder& decoder, uint8_t* out, size_t dstCapacity, const uint8_t* in, size_t srcSize,
                    unsigned nbWorkers, const FrameHeader* first) {
    size_t pos = 0;
    size_t total = 0;
    size_t result = 0;
    while (pos < srcSize) {
        size_t produced = 0;
        size_t r = decodeFrame(decoder, out + total, dstCapacity - total, in + pos, srcSize - pos, nbWorkers, &produced,
                               pos == 0 ? first : nullptr);
        if (isError(r)) {
            bool stranger = QUOR_getErrorCode(r) == QUOR_error_not_a_frame ||
                            (QUOR_getErrorCode(r) == QUOR_error_truncated && srcSize - pos < 4);
            result = pos > 0 && stranger ? errorResult(QUOR_error_trailing_data) : r;
            break;
        }
        pos += r;
        total += produced;
        result = total;
    }
    return result;
}

// The thread's decoder for QUOR_decompress() when the first frame records a small content size
// (oneshot_cache.h), which saves setting up libdeflate's tables among the rest. It keeps the
// deflate state only (an LZMA2 dictionary goes after each call) and is freed when the thread
// ends. `busy` keeps a nested call off the one in use.
struct CachedDecoder {
    BlockDecoder decoder;
    bool busy = false;
    ~CachedDecoder() { releaseDecoder(decoder); }
};
thread_local CachedDecoder t_decoder;

}  // namespace

extern "C" {

size_t QUOR_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize) noexcept {
    return QUOR_decompress_advanced(dst, dstCapacity, src, srcSize, 0, QUOR_customMem{});
}

size_t QUOR_decompress_advanced(void* dst, size_t dstCapacity, const void* src, size_t srcSize, unsigned nbWorkers,
                                QUOR_customMem customMem) noexcept {
    if ((dst == nullptr && dstCapacity > 0) || (src == nullptr && srcSize > 0) || !isValidCustomMem(customMem) ||
        nbWorkers > QUOR_WORKERS_MAX) {
        return errorResult(QUOR_error_parameter_invalid);
    }
    if (srcSize == 0) return errorResult(QUOR_error_truncated);
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    // The first frame's header, read once: it tells whether the message is small.
    FrameHeader header;
    size_t needed = 0;
    const size_t headerEnd = parseFrameHeader(in, srcSize, header, &needed);
    const FrameHeader* first = isError(headerEnd) || headerEnd == 0 ? nullptr : &header;
    const bool small = first != nullptr && first->hasContentSize && usesThreadCache(customMem, first->contentSize);
    if (small && !t_decoder.busy) {
        t_decoder.busy = true;
        const size_t result = decodeFrames(t_decoder.decoder, out, dstCapacity, in, srcSize, nbWorkers, first);
        // After a failure nothing is kept: the next call starts from fresh state.
        if (isError(result)) {
            releaseDecoder(t_decoder.decoder);
        } else {
            releaseLzma2State(t_decoder.decoder);
        }
        t_decoder.busy = false;
        return result;
    }
    BlockDecoder decoder;
    decoder.mem = customMem;
    const size_t result = decodeFrames(decoder, out, dstCapacity, in, srcSize, nbWorkers, first);
    releaseDecoder(decoder);
    return result;
}

}  // extern "C"
