// The encoder's use of the worker pool (worker_pool.h): a job is a block in a slot, coded on a
// worker's seat; the stream writes the jobs out in submission order. Every allocation, the
// workers' engines included, is made on the caller's thread through the stream's
// QUOR_customMem; workers only code blocks.
#include "parallel_encoder.h"

#include "block_encoder.h"
#include "memory.h"
#include "worker_pool.h"

#include <lz4.h>

#include <new>

namespace quor {

struct ParallelEncoder {
    QUOR_customMem mem{};
    unsigned workers = 0;
    unsigned slotCount = 0;
    BlockEncoder* seats = nullptr;  // one for each worker
    BlockJob* slots = nullptr;
    QUOR_parameters params{};  // of the frame under way (set while no job is)
    WorkerPool* pool = nullptr;
    unsigned long long retired = 0;  // (the stream's thread only)
};

namespace {

// Codes one block as a function of its bytes, its history and the parameters alone. Each block
// is its own deflate stream (ended, so that no stream runs on into another worker's block) and
// an LZ4 block starts from a cleared stream that has seen exactly its history.
void codeJob(BlockEncoder& e, const QUOR_parameters& p, BlockJob& j) {
    const BlockInput& b = j.block;
    if (p.engine == QUOR_ENGINE_LZ4 && b.historySize == 0) {
        LZ4_initStream(e.lz4, sizeof(LZ4_stream_t));
    } else {
        beginEncoderFrame(e, p, b.src, b.historySize);  // (LZ4: loads the history into a cleared stream)
    }
    writeBlock(e, p, b, j.out, j.outCapacity, j.written);
}

void runJob(void* context, unsigned seat, unsigned long long job) {
    auto* e = static_cast<ParallelEncoder*>(context);
    codeJob(e->seats[seat], e->params, slot(e, job));
}

}  // namespace

ParallelEncoder* createParallelEncoder(const QUOR_customMem& mem, unsigned workers) {
    void* memory = allocateAligned(mem, sizeof(ParallelEncoder), alignof(ParallelEncoder));
    if (memory == nullptr) return nullptr;
    auto* e = new (memory) ParallelEncoder;
    e->mem = mem;
    e->workers = workers;
    // Room for a block being filled, one being coded by each worker, and as many coded ones
    // waiting to be written, so that workers rarely wait for the writer.
    e->slotCount = 2 * workers + 2;
    e->seats = allocateArray<BlockEncoder>(mem, workers);
    e->slots = allocateArray<BlockJob>(mem, e->slotCount);
    if (e->seats == nullptr || e->slots == nullptr) {
        destroyParallelEncoder(e);
        return nullptr;
    }
    for (unsigned i = 0; i < workers; ++i) e->seats[i].mem = mem;
    PoolSetup setup;
    setup.mem = mem;
    setup.workers = workers;
    setup.slots = e->slotCount;
    setup.run = runJob;
    setup.context = e;
    e->pool = createWorkerPool(setup);
    if (e->pool == nullptr) {
        destroyParallelEncoder(e);
        return nullptr;
    }
    return e;
}

void destroyParallelEncoder(ParallelEncoder* e) {
    if (e == nullptr) return;
    const QUOR_customMem mem = e->mem;
    destroyWorkerPool(e->pool);
    if (e->seats != nullptr) {
        for (unsigned i = 0; i < e->workers; ++i) releaseEncoder(e->seats[i]);
    }
    if (e->slots != nullptr) {
        for (unsigned i = 0; i < e->slotCount; ++i) {
            releaseBuffer(mem, e->slots[i].area, e->slots[i].areaCapacity);
            releaseBuffer(mem, e->slots[i].out, e->slots[i].outCapacity);
        }
    }
    releaseArray(mem, e->seats, e->workers);
    releaseArray(mem, e->slots, e->slotCount);
    e->~ParallelEncoder();
    releaseAligned(mem, e);
}

unsigned workerCount(const ParallelEncoder* e) { return e->workers; }

bool prepareParallelFrame(ParallelEncoder* e, const QUOR_parameters& params, size_t historyCap, size_t blockCap,
                          bool copiesInput) {
    e->params = params;
    for (unsigned i = 0; i < e->slotCount; ++i) {
        BlockJob& job = e->slots[i];
        if ((copiesInput && !ensureCapacity(e->mem, job.area, job.areaCapacity, historyCap + blockCap)) ||
            !ensureCapacity(e->mem, job.out, job.outCapacity, encodeCapacity(params, blockCap))) {
            return false;
        }
        job.historyCap = historyCap;
    }
    for (unsigned i = 0; i < e->workers; ++i) {
        if (!prepareEncoder(e->seats[i], params, blockCap)) return false;
    }
    return true;
}

BlockJob& slot(ParallelEncoder* e, unsigned long long job) { return e->slots[job % e->slotCount]; }

unsigned long long submittedJobs(const ParallelEncoder* e) { return publishedJobs(e->pool); }
unsigned long long retiredJobs(const ParallelEncoder* e) { return e->retired; }
bool slotAvailable(const ParallelEncoder* e) { return submittedJobs(e) - e->retired < e->slotCount; }

void submitJob(ParallelEncoder* e) { publishJobs(e->pool, 1); }

bool oldestDone(ParallelEncoder* e) { return isDone(e->pool, e->retired); }
void waitOldest(ParallelEncoder* e) { waitDone(e->pool, e->retired); }
void retireOldest(ParallelEncoder* e) { ++e->retired; }

void discardJobs(ParallelEncoder* e) {
    for (; e->retired < submittedJobs(e); ++e->retired) waitDone(e->pool, e->retired);
}

}  // namespace quor
