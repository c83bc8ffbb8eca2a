// The decoder's use of the worker pool (worker_pool.h): a job is a piece in a slot, decoded on a
// worker's seat or, while it waits, on the stream's thread's own; the stream delivers the pieces
// in order, and the checksum takes them in order as they are decoded. The stream's thread makes
// every allocation, all through the stream's QUOR_customMem; workers only decode pieces and add
// them to the checksum.
#include "parallel_decoder.h"

#include "errors.h"
#include "memory.h"
#include "parallel_encoder.h"  // kFreshStartInterval
#include "piece_decoder.h"
#include "worker_pool.h"

#include <sched.h>

#include <cstdint>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace quor {

namespace {

// One piece: its block headers and payloads, and its content once decoded.
struct PieceJob {
    uint8_t* in = nullptr;  // room for the frame's pieceInputMax
    size_t inSize = 0;
    uint8_t* out = nullptr;  // room for the frame's pieceContentMax
    uint8_t* target = nullptr;  // where the content goes: `out`, or its place in the caller's window
    size_t content = 0;
    bool addToChecksum = false;  // the frame has a checksum
    bool handover = false;  // decoded with the stream's decoder; the frame goes on in order after it
    size_t error = 0;       // what decoding returned
};

}  // namespace

struct DecoderSeat {
    BlockDecoder decoder;
    // Where this seat decodes its pieces. Reused piece after piece and read by no other thread,
    // its lines stay in this core's cache, where the decoder's scattered writes are cheap.
    uint8_t* scratch = nullptr;  // room for the frame's pieceContentMax
};

struct ParallelDecoder {
    QUOR_customMem mem{};
    unsigned workers = 0;
    unsigned slotsHeld = 0;   // slots allocated
    unsigned slotCount = 0;   // slots this frame uses (the memory limit may leave fewer; the pool's count too)
    DecoderSeat* seats = nullptr;  // one for each worker, then the stream's thread's (seatCount())
    PieceJob* slots = nullptr;
    WorkerPool* pool = nullptr;
    BlockDecoder* streamDecoder = nullptr;  // for the handover piece
    FrameHeader frame;                      // of the frame under way (set while no job is)
    size_t pieceContentMax = 0;
    size_t pieceInputMax = 0;
    // The slots' inputs and outputs and the seats' scratch buffers, in one block: each block is
    // mapped and unmapped on its own, which is slow on these machines.
    uint8_t* buffers = nullptr;
    size_t buffersSize = 0;

    // Jobs are numbered from the pool's start and the counts never go back, so that a count
    // read during one frame cannot pass for one of the next.
    unsigned long long submitted = 0;  // (the stream's thread only; workers read the pool's count)
    unsigned long long retired = 0;    // (the stream's thread only)

    // The content checksum takes the pieces in order as they are decoded, on whichever thread
    // holds the turn (usually the worker that has just decoded one): the stream's thread, the
    // bound at many workers, never runs it, and never reads a piece bound for the caller's
    // window.
    XXH3_state_t* checksum = nullptr;              // the stream's
    std::atomic<unsigned long long> summed{0};     // jobs in the checksum (a failed one is passed over)
    std::atomic<bool> summing{false};              // a thread holds the turn

    // The stream's thread alone uses these.
    bool open = false;         // slot(submitted) is being filled
    bool ended = false;        // the frame's blocks are all taken (acceptEnd)
    bool handedOver = false;   // a piece too long for a slot is out: the frame goes on in order
    size_t delivered = 0;      // of the oldest job's content
    unsigned long long contentRead = 0;       // content of the blocks taken
    unsigned long long contentDelivered = 0;  // content delivered
    size_t pendingError = 0;   // reported once every piece before it is delivered
    bool stableOutput = false;
    uint8_t* historyEnd = nullptr;  // where the handover piece leaves its last bytes (PieceFrame)
    size_t historyCap = 0;
    size_t* historySize = nullptr;

    // The caller's output window, when it is kept (QUOR_setDStreamStableOutput): a piece that
    // falls wholly inside it is written straight into its place there. Content offset c (in the
    // frame) lies at windowAt + (c - windowFrom), for c below windowContentEnd.
    uint8_t* windowAt = nullptr;
    unsigned long long windowFrom = 0;
    unsigned long long windowContentEnd = 0;  // 0: no window
    const uint8_t* windowEnd = nullptr;       // dst + size of the window
    unsigned windowPending = 0;               // jobs bound for the window, not yet delivered
};

namespace {

PieceJob& slot(ParallelDecoder* p, unsigned long long job) { return p->slots[slotOf(p->pool, job)]; }

bool isDecoded(const ParallelDecoder* p, unsigned long long job) { return isDone(p->pool, job); }

// Bound for its place in the caller's window, rather than for the slot.
bool inWindow(const PieceJob& job) { return job.target != job.out; }

bool nextToSumIsDecoded(ParallelDecoder* p, unsigned long long next) {
    return next < publishedJobs(p->pool) && isDecoded(p, next);
}

// Adds the decoded jobs next in content order to the checksum, unless another thread holds the
// turn. A job decoded while the turn is held is seen by the holder's look after it gives the
// turn back (the flag's and the counters' operations are sequentially consistent), so no job
// waits for a turn nobody takes.
void sumDecodedPieces(ParallelDecoder* p) {
    for (;;) {
        if (p->summing.exchange(true)) return;
        unsigned long long next = p->summed.load();
        for (; nextToSumIsDecoded(p, next); p->summed.store(++next)) {
            const PieceJob& job = slot(p, next);
            if (job.addToChecksum && !isError(job.error)) checksumUpdate(*p->checksum, job.target, job.content);
        }
        p->summing.store(false);
        if (!nextToSumIsDecoded(p, next)) return;
    }
}

// Waits until the checksum has taken every job before `end`, all of them decoded, taking the
// turn when nobody holds it.
void waitSummed(ParallelDecoder* p, unsigned long long end) {
    for (unsigned spins = 0; p->summed.load() < end; ++spins) {
        sumDecodedPieces(p);
        if (spins < 64) {
            _mm_pause();
        } else {
            sched_yield();  // the holder may be waiting for a core
        }
    }
}

// The stream's thread decodes pieces too while it would otherwise wait, on a seat of its own.
unsigned seatCount(unsigned workers) { return workers + 1; }

// Copies with stores that go past the caches, for bytes that are read next on another core:
// ordinary stores would first fetch each line from the core that last read it (more than half
// the cost of the copy), and would leave the lines in this core's cache for the reader to fetch.
void copyPastCaches(uint8_t* dst, const uint8_t* src, size_t n) {
    constexpr size_t kLine = 64;
    if (n == 0) return;
    const size_t head = std::min(n, (kLine - reinterpret_cast<uintptr_t>(dst) % kLine) % kLine);
    std::memcpy(dst, src, head);
    size_t done = head;
    for (; n - done >= kLine; done += kLine) {
        const auto* from = reinterpret_cast<const __m128i*>(src + done);
        auto* to = reinterpret_cast<__m128i*>(dst + done);
        const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
        const __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
        _mm_stream_si128(to, a);
        _mm_stream_si128(to + 1, b);
        _mm_stream_si128(to + 2, c);
        _mm_stream_si128(to + 3, d);
    }
    _mm_sfence();  // (the stores are seen before the piece is handed over)
    std::memcpy(dst + done, src + done, n - done);
}

// Decodes a claimed job on `seat` (the handover piece on the stream's decoder).
void decodeJob(ParallelDecoder* p, DecoderSeat& seat, unsigned long long number) {
    PieceJob& job = slot(p, number);
    BlockDecoder& decoder = job.handover ? *p->streamDecoder : seat.decoder;
    // The piece's place (a slot, which the stream's thread copies out of, or the caller's
    // window) was last written or read on other cores, where each of the decoder's scattered
    // writes would first fetch its line. Decoded in this seat's own buffer and streamed to its
    // place past the caches, the piece leaves no line in a cache for the next piece decoded
    // there to fetch.
    job.error = decodePiece(decoder, p->frame, job.in, job.inSize, seat.scratch);
    if (!isError(job.error)) copyPastCaches(job.target, seat.scratch, job.content);
}

void runJob(void* context, unsigned seat, unsigned long long number) {
    auto* p = static_cast<ParallelDecoder*>(context);
    decodeJob(p, p->seats[seat], number);
}

void jobFinished(void* context) { sumDecodedPieces(static_cast<ParallelDecoder*>(context)); }

// Room for a piece being gathered, one being decoded by each worker, and one decoded piece
// being delivered.
unsigned slotsFor(unsigned workers) { return 2 * workers + 2; }

ParallelDecoder* createPool(const QUOR_customMem& mem, unsigned workers, BlockDecoder* streamDecoder,
                            XXH3_state_t* checksum) {
    void* memory = allocateAligned(mem, sizeof(ParallelDecoder), alignof(ParallelDecoder));
    if (memory == nullptr) return nullptr;
    auto* p = new (memory) ParallelDecoder;
    p->mem = mem;
    p->workers = workers;
    p->streamDecoder = streamDecoder;
    p->checksum = checksum;
    p->slotsHeld = slotsFor(workers);
    p->seats = allocateArray<DecoderSeat>(mem, seatCount(workers));
    p->slots = allocateArray<PieceJob>(mem, p->slotsHeld);
    if (p->seats == nullptr || p->slots == nullptr) {
        destroyParallelDecoder(p);
        return nullptr;
    }
    for (unsigned i = 0; i < seatCount(workers); ++i) p->seats[i].decoder.mem = mem;
    PoolSetup setup;
    setup.mem = mem;
    setup.workers = workers;
    setup.slots = p->slotsHeld;
    setup.callerSeat = true;  // seat `workers`, seatCount()'s last
    setup.run = runJob;
    setup.finished = jobFinished;
    setup.context = p;
    p->pool = createWorkerPool(setup);
    // With no thread started the frame is decoded in order, which costs less than on one seat.
    if (p->pool == nullptr || startedWorkers(p->pool) == 0) {
        destroyParallelDecoder(p);
        return nullptr;
    }
    return p;
}

// A slot is free once its last job is delivered and in the checksum (which takes a delivered
// job at once: every job before it is decoded too).
bool slotFree(ParallelDecoder* p) {
    const unsigned slots = p->slotCount;
    if (p->submitted - p->retired >= slots) return false;
    if (p->submitted >= slots) waitSummed(p, p->submitted - slots + 1);
    return true;
}

// A piece in the caller's window is out of reach once delivered (the caller may write there),
// so it is delivered only once in the checksum; one in a slot, once decoded.
bool isDeliverable(ParallelDecoder* p, unsigned long long number) {
    const PieceJob& job = slot(p, number);
    return inWindow(job) ? p->summed.load() > number : isDecoded(p, number);
}

// Waits for the oldest piece to be decoded (decoding pieces no worker has begun meanwhile, the
// oldest first) and, when it is bound for the caller's window, taken by the checksum.
void waitOldest(ParallelDecoder* p) {
    waitDone(p->pool, p->retired);
    if (!isDeliverable(p, p->retired)) waitSummed(p, p->retired + 1);
}

// The place in the caller's window of the content [start, start + size), when it lies wholly
// inside; else null.
uint8_t* placeInWindow(const ParallelDecoder* p, unsigned long long start, size_t size) {
    if (start < p->windowFrom || start >= p->windowContentEnd || size > p->windowContentEnd - start) return nullptr;
    return p->windowAt + (start - p->windowFrom);
}

// Hands the piece being gathered to the workers, with where it goes: its place in the caller's
// window, or the slot's own buffer.
void submitOpenPiece(ParallelDecoder* p) {
    PieceJob& job = slot(p, p->submitted);
    p->open = false;
    uint8_t* place = job.handover ? nullptr : placeInWindow(p, p->contentRead - job.content, job.content);
    if (place != nullptr) {
        job.target = place;
        ++p->windowPending;
    } else {
        job.target = job.out;
    }
    job.addToChecksum = p->frame.hasChecksum;
    ++p->submitted;
    publishJobs(p->pool, 1);
}

// Takes the call's output as the caller's window when the stream keeps its windows. While pieces
// are bound for the window, the call must bring the rest of it (false otherwise).
bool openWindow(ParallelDecoder* p, const QUOR_outBuffer& output) {
    auto* next = static_cast<uint8_t*>(output.dst) + output.pos;
    const uint8_t* end = static_cast<const uint8_t*>(output.dst) + output.size;
    if (p->windowPending > 0 &&
        (next != p->windowAt + (p->contentDelivered - p->windowFrom) || end != p->windowEnd)) {
        return false;
    }
    p->windowContentEnd = 0;
    if (!p->stableOutput || output.pos == output.size) return true;
    p->windowAt = next;
    p->windowFrom = p->contentDelivered;
    p->windowContentEnd = p->contentDelivered + (output.size - output.pos);
    p->windowEnd = end;
    return true;
}

// After the handover piece: its last bytes become the history of the in-order decoder, which
// goes on with the checksum once every piece is in it.
void handOver(ParallelDecoder* p, const PieceJob& job) {
    waitSummed(p, p->retired);
    const size_t keep = std::min(p->historyCap, job.content);
    if (keep > 0) std::memcpy(p->historyEnd - keep, job.target + job.content - keep, keep);
    *p->historySize = keep;
    p->handedOver = true;
}

// Largest piece a slot holds: writers cut their frames about every kFreshStartInterval of
// content, at a block boundary; no piece holds more than a recorded content size (a floor of
// 64 KiB leaves room for the block headers of a small frame of many short blocks). A header
// alone thus sizes the slots only as far as its content goes.
size_t pieceContentLimit(const FrameHeader& f) {
    const size_t limit = kFreshStartInterval + 2 * f.blockSizeMax();
    constexpr size_t kSmallestSlot = 64 << 10;
    if (!f.hasContentSize || f.contentSize >= limit) return limit;
    return std::max(static_cast<size_t>(f.contentSize), kSmallestSlot);
}

}  // namespace

bool decodesInParallel(const FrameHeader& f, unsigned workers) {
    return workers >= 2 && f.marksFreshStarts && !f.singleBlock && !f.hasDictId &&
           (f.method == QUOR_METHOD_LZ4 || f.method == QUOR_METHOD_DEFLATE);
}

size_t beginPieces(ParallelDecoder*& pool, const PieceFrame& setup, bool* scheduled) {
    *scheduled = false;
    const FrameHeader& f = *setup.frame;
    const size_t contentMax = pieceContentLimit(f);
    const size_t inputMax = contentMax + contentMax / 16;  // the payloads and the block headers
    const size_t inputRoom = (inputMax + 63) / 64 * 64;   // (so that the output starts a line)
    const unsigned workers = setup.workers;
    const size_t fixed = setup.inOrderMemory + sizeof(ParallelDecoder) + workerPoolMemory(workers, slotsFor(workers)) +
                         seatCount(workers) * (sizeof(DecoderSeat) + decoderStateMemory(f) + contentMax) +
                         slotsFor(workers) * sizeof(PieceJob);
    if (fixed >= setup.memoryLimit) return 0;
    const unsigned slots = static_cast<unsigned>(
        std::min<size_t>(slotsFor(workers), (setup.memoryLimit - fixed) / (contentMax + inputRoom)));
    if (slots < 2) return 0;  // decoded in order, within the limit

    if (pool != nullptr && pool->workers != workers) {
        destroyParallelDecoder(pool);
        pool = nullptr;
    }
    if (pool == nullptr) pool = createPool(setup.mem, workers, setup.streamDecoder, setup.checksum);
    ParallelDecoder* p = pool;
    if (p == nullptr) return 0;  // no pool (memory or threads ran out): decoded in order
    p->frame = f;
    p->slotCount = slots;
    setSlotCount(p->pool, slots);
    p->pieceContentMax = contentMax;
    p->pieceInputMax = inputMax;
    // Every buffer and decoder the frame's pieces need is allocated here, at its full size, on
    // the stream's thread: the caller's allocator (a z_stream's zalloc) is never called from a
    // worker, and an allocation while the workers decode waits for their page faults
    // (docs/benchmarks.md, "Workers"). Pages are touched only as pieces reach them.
    // A block an earlier frame sized for other limits is sized anew.
    const size_t buffersSize = slots * (inputRoom + contentMax) + seatCount(workers) * contentMax;
    if (p->buffersSize != buffersSize) releaseBuffer(p->mem, p->buffers, p->buffersSize);
    if (!ensureCapacity(p->mem, p->buffers, p->buffersSize, buffersSize)) return errorResult(QUOR_error_memory_allocation);
    uint8_t* next = p->buffers;
    for (unsigned i = 0; i < slots; ++i, next += inputRoom + contentMax) {
        p->slots[i].in = next;
        p->slots[i].out = next + inputRoom;
    }
    const bool deflate = f.method == QUOR_METHOD_DEFLATE;
    for (unsigned i = 0; i < seatCount(workers); ++i, next += contentMax) {
        DecoderSeat& seat = p->seats[i];
        seat.scratch = next;
        if (!prepareDecoder(seat.decoder, f, nullptr, 0) || (deflate && !prepareInflateState(seat.decoder))) {
            return errorResult(QUOR_error_memory_allocation);
        }
    }
    if (deflate && !prepareInflateState(*setup.streamDecoder)) return errorResult(QUOR_error_memory_allocation);
    p->open = p->ended = p->handedOver = false;
    p->delivered = 0;
    p->contentRead = p->contentDelivered = 0;
    p->pendingError = 0;
    p->windowPending = 0;
    p->windowContentEnd = 0;
    p->stableOutput = setup.stableOutput;
    p->historyEnd = setup.historyEnd;
    p->historyCap = setup.historyCap;
    p->historySize = setup.historySize;
    *scheduled = true;
    return 0;
}

Accepted acceptBlock(ParallelDecoder* p, const BlockReader& blocks) {
    const BlockHeader& b = blocks.block();
    const size_t headerSize = blocks.headerSize();
    if (p->open) {
        PieceJob& job = slot(p, p->submitted);
        const bool fits = b.decodedSize <= p->pieceContentMax - job.content &&
                          headerSize + b.payloadSize <= p->pieceInputMax - job.inSize;
        if (b.freshStart && (job.content > 0 || !fits)) {  // each fresh start begins a job of its own
            submitOpenPiece(p);
        } else if (!fits) {
            // This part of the piece is decoded with the stream's decoder, which then goes on in
            // order from this block.
            job.handover = true;
            submitOpenPiece(p);
            p->ended = true;
            return Accepted::tooLong;
        }
    }
    if (!p->open) {
        if (!slotFree(p)) return Accepted::noSlot;
        PieceJob& job = slot(p, p->submitted);
        job.inSize = 0;
        job.content = 0;
        job.handover = false;
        job.error = 0;
        p->open = true;
    }
    // (The slot's buffers hold a piece at its limits: its first block is one block, within them,
    // and each later block joins it only if it fits.)
    PieceJob& job = slot(p, p->submitted);
    std::memcpy(job.in + job.inSize, blocks.headerBytes(), headerSize);
    job.inSize += headerSize;
    job.content += b.decodedSize;
    p->contentRead += b.decodedSize;
    return Accepted::taken;
}

void acceptPayload(ParallelDecoder* p, const uint8_t* src, size_t size) {
    PieceJob& job = slot(p, p->submitted);
    copyPastCaches(job.in + job.inSize, src, size);
    job.inSize += size;
}

void acceptEnd(ParallelDecoder* p, size_t error) {
    if (p->open) submitOpenPiece(p);
    p->ended = true;
    if (p->pendingError == 0) p->pendingError = error;
}

size_t deliver(ParallelDecoder* p, QUOR_outBuffer& output, bool wait) {
    if (!openWindow(p, output)) return errorResult(QUOR_error_output_moved);
    auto* out = static_cast<uint8_t*>(output.dst);
    while (p->retired < p->submitted) {
        PieceJob& job = slot(p, p->retired);
        if (p->delivered == 0 && !isDeliverable(p, p->retired)) {
            if (!wait || output.pos == output.size) return 0;
            waitOldest(p);
            wait = false;
        }
        if (isError(job.error)) return job.error;
        if (inWindow(job)) {
            // Written in its place in the window, which the call began by checking: it is out.
            if (job.target != out + output.pos) return errorResult(QUOR_error_output_moved);
            output.pos += job.content;
            p->contentDelivered += job.content;
            --p->windowPending;
        } else if (const size_t n = std::min(job.content - p->delivered, output.size - output.pos); n > 0) {
            std::memcpy(out + output.pos, job.out + p->delivered, n);
            output.pos += n;
            p->delivered += n;
            p->contentDelivered += n;
            if (p->delivered < job.content) return 0;
        } else if (p->delivered < job.content) {
            return 0;
        }
        p->delivered = 0;
        ++p->retired;  // (workers never read it)
        if (job.handover) {
            handOver(p, job);
            return 0;
        }
    }
    if (p->ended && !p->handedOver) {
        waitSummed(p, p->submitted);  // the frame's checksum is complete
        if (p->pendingError != 0) return p->pendingError;
    }
    return 0;
}

bool pending(const ParallelDecoder* p) {
    return p->retired < p->submitted || (p->ended && p->pendingError != 0);
}

void settlePoolForInOrderFrame(ParallelDecoder*& pool, unsigned workers) {
    ParallelDecoder* p = pool;
    if (p == nullptr) return;
    if (p->workers != workers) {
        destroyParallelDecoder(p);
        pool = nullptr;
        return;
    }
    releaseBuffer(p->mem, p->buffers, p->buffersSize);
}

void abandonPieces(ParallelDecoder* p) {
    if (p == nullptr) return;
    // The jobs handed over are few pieces: they are let finish (the handover piece uses the
    // stream's decoder, which the next frame needs).
    for (; p->retired < p->submitted; ++p->retired) waitDone(p->pool, p->retired);
    waitSummed(p, p->submitted);  // (no thread reads the caller's window after this)
    p->open = false;
    p->ended = true;
    p->pendingError = 0;
    p->delivered = 0;
    p->windowPending = 0;
    p->windowContentEnd = 0;
}

void destroyParallelDecoder(ParallelDecoder* p) {
    if (p == nullptr) return;
    const QUOR_customMem mem = p->mem;
    destroyWorkerPool(p->pool);
    if (p->seats != nullptr) {
        for (unsigned i = 0; i < seatCount(p->workers); ++i) releaseDecoder(p->seats[i].decoder);
    }
    releaseBuffer(mem, p->buffers, p->buffersSize);
    releaseArray(mem, p->seats, seatCount(p->workers));
    releaseArray(mem, p->slots, p->slotsHeld);
    p->~ParallelDecoder();
    releaseAligned(mem, p);
}

}  // namespace quor
