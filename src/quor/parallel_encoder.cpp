// The worker pool: POSIX threads (nothing here may throw, and a thread that fails to start is
// an ordinary error), one lock and two conditions. Every allocation, the workers' engines
// included, is made on the caller's thread through the stream's QUOR_customMem; workers only
// code blocks.
#include "parallel_encoder.h"

#include "block_encoder.h"
#include "memory.h"
#include "thread_team.h"

#include <lz4.h>
#include <pthread.h>

#include <new>

namespace quor {

struct WorkerSeat {
    ParallelEncoder* pool = nullptr;
    BlockEncoder encoder;
};

struct ParallelEncoder {
    QUOR_customMem mem{};
    unsigned workers = 0;
    unsigned slotCount = 0;
    WorkerSeat* seats = nullptr;
    pthread_t* threads = nullptr;
    unsigned started = 0;
    BlockJob* slots = nullptr;
    QUOR_parameters params{};  // of the frame under way (set while no job is)

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t workReady = PTHREAD_COND_INITIALIZER;  // a job was submitted, or stop
    pthread_cond_t jobCoded = PTHREAD_COND_INITIALIZER;
    unsigned long long submitted = 0;
    unsigned long long taken = 0;
    unsigned long long retired = 0;
    bool stopping = false;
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

void* workerMain(void* argument) {
    auto* seat = static_cast<WorkerSeat*>(argument);
    ParallelEncoder* pool = seat->pool;
    pthread_mutex_lock(&pool->lock);
    for (;;) {
        while (!pool->stopping && pool->taken == pool->submitted) pthread_cond_wait(&pool->workReady, &pool->lock);
        if (pool->stopping) break;  // jobs not begun are dropped
        BlockJob& job = slot(pool, pool->taken++);
        const QUOR_parameters params = pool->params;
        pthread_mutex_unlock(&pool->lock);
        codeJob(seat->encoder, params, job);
        pthread_mutex_lock(&pool->lock);
        job.coded = true;
        pthread_cond_broadcast(&pool->jobCoded);
    }
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

}  // namespace

ParallelEncoder* createParallelEncoder(const QUOR_customMem& mem, unsigned workers) {
    void* memory = allocateAligned(mem, sizeof(ParallelEncoder), alignof(ParallelEncoder));
    if (memory == nullptr) return nullptr;
    auto* pool = new (memory) ParallelEncoder;
    pool->mem = mem;
    pool->workers = workers;
    // Room for a block being filled, one being coded by each worker, and as many coded ones
    // waiting to be written, so that workers rarely wait for the writer.
    pool->slotCount = 2 * workers + 2;
    pool->seats = allocateArray<WorkerSeat>(mem, workers);
    pool->threads = allocateArray<pthread_t>(mem, workers);
    pool->slots = allocateArray<BlockJob>(mem, pool->slotCount);
    if (pool->seats == nullptr || pool->threads == nullptr || pool->slots == nullptr) {
        destroyParallelEncoder(pool);
        return nullptr;
    }
    for (unsigned i = 0; i < workers; ++i) {
        pool->seats[i].pool = pool;
        pool->seats[i].encoder.mem = mem;
    }
    while (pool->started < workers &&
           startWorkerThread(pool->threads[pool->started], workerMain, &pool->seats[pool->started])) {
        ++pool->started;
    }
    if (pool->started < workers) {
        destroyParallelEncoder(pool);
        return nullptr;
    }
    return pool;
}

void destroyParallelEncoder(ParallelEncoder* pool) {
    if (pool == nullptr) return;
    const QUOR_customMem mem = pool->mem;
    pthread_mutex_lock(&pool->lock);
    pool->stopping = true;
    pthread_cond_broadcast(&pool->workReady);
    pthread_mutex_unlock(&pool->lock);
    for (unsigned i = 0; i < pool->started; ++i) pthread_join(pool->threads[i], nullptr);
    if (pool->seats != nullptr) {
        for (unsigned i = 0; i < pool->workers; ++i) releaseEncoder(pool->seats[i].encoder);
    }
    if (pool->slots != nullptr) {
        for (unsigned i = 0; i < pool->slotCount; ++i) {
            releaseBuffer(mem, pool->slots[i].area, pool->slots[i].areaCapacity);
            releaseBuffer(mem, pool->slots[i].out, pool->slots[i].outCapacity);
        }
    }
    releaseArray(mem, pool->seats, pool->workers);
    releaseArray(mem, pool->threads, pool->workers);
    releaseArray(mem, pool->slots, pool->slotCount);
    pthread_cond_destroy(&pool->jobCoded);
    pthread_cond_destroy(&pool->workReady);
    pthread_mutex_destroy(&pool->lock);
    pool->~ParallelEncoder();
    releaseAligned(mem, pool);
}

unsigned workerCount(const ParallelEncoder* pool) { return pool->workers; }

bool prepareParallelFrame(ParallelEncoder* pool, const QUOR_parameters& params, size_t historyCap, size_t blockCap,
                          bool copiesInput) {
    pool->params = params;
    for (unsigned i = 0; i < pool->slotCount; ++i) {
        BlockJob& job = pool->slots[i];
        if ((copiesInput && !ensureCapacity(pool->mem, job.area, job.areaCapacity, historyCap + blockCap)) ||
            !ensureCapacity(pool->mem, job.out, job.outCapacity, encodeCapacity(params, blockCap))) {
            return false;
        }
        job.historyCap = historyCap;
    }
    for (unsigned i = 0; i < pool->workers; ++i) {
        if (!prepareEncoder(pool->seats[i].encoder, params, blockCap)) return false;
    }
    return true;
}

BlockJob& slot(ParallelEncoder* pool, unsigned long long job) { return pool->slots[job % pool->slotCount]; }

// The stream's thread alone changes `submitted` and `retired`, so it reads them without the lock.
unsigned long long submittedJobs(const ParallelEncoder* pool) { return pool->submitted; }
unsigned long long retiredJobs(const ParallelEncoder* pool) { return pool->retired; }
bool slotAvailable(const ParallelEncoder* pool) { return pool->submitted - pool->retired < pool->slotCount; }

void submitJob(ParallelEncoder* pool) {
    pthread_mutex_lock(&pool->lock);
    slot(pool, pool->submitted).coded = false;
    ++pool->submitted;
    pthread_cond_signal(&pool->workReady);
    pthread_mutex_unlock(&pool->lock);
}

bool oldestDone(ParallelEncoder* pool) {
    pthread_mutex_lock(&pool->lock);
    bool done = slot(pool, pool->retired).coded;
    pthread_mutex_unlock(&pool->lock);
    return done;
}

void waitOldest(ParallelEncoder* pool) {
    pthread_mutex_lock(&pool->lock);
    while (!slot(pool, pool->retired).coded) pthread_cond_wait(&pool->jobCoded, &pool->lock);
    pthread_mutex_unlock(&pool->lock);
}

void retireOldest(ParallelEncoder* pool) {
    pthread_mutex_lock(&pool->lock);
    ++pool->retired;
    pthread_mutex_unlock(&pool->lock);
}

void discardJobs(ParallelEncoder* pool) {
    pthread_mutex_lock(&pool->lock);
    while (pool->retired < pool->submitted) {
        while (!slot(pool, pool->retired).coded) pthread_cond_wait(&pool->jobCoded, &pool->lock);
        ++pool->retired;
    }
    pthread_mutex_unlock(&pool->lock);
}

}  // namespace quor
