// Nothing here may throw, and every allocation is made on the caller's thread through the
// user's QUOR_customMem. A thread woken from sleep waits a millisecond or more for a core on a
// busy machine, so neither side ever blocks the other on a lock, and each polls before it
// sleeps.
#include "worker_pool.h"

#include "memory.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <immintrin.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>

namespace quor {

namespace {

constexpr unsigned kNoSeat = UINT_MAX;

struct WorkerStart {
    WorkerPool* pool = nullptr;
    unsigned seat = 0;
};

}  // namespace

struct WorkerPool {
    PoolSetup setup;
    pthread_t* threads = nullptr;
    WorkerStart* starts = nullptr;
    std::atomic<uint32_t>* done = nullptr;  // a flag per slot: 0 or 1 (32 bits: a thread sleeps on it)
    unsigned started = 0;
    unsigned callerSeat = kNoSeat;  // where the caller's thread runs jobs while it waits
    std::atomic<unsigned> slotCount{0};  // (read by workers that finish a job while a user changes it)

    std::atomic<unsigned long long> published{0};  // jobs handed to the workers
    std::atomic<unsigned long long> taken{0};      // jobs a thread has begun
    std::atomic<uint32_t> workBell{0};             // rung when a job is published while a worker sleeps, or on stop
    std::atomic<unsigned> idle{0};                 // workers asleep on workBell
    std::atomic<unsigned> polling{0};              // workers polling for a job
    std::atomic<bool> callerWaiting{false};        // the caller's thread asleep on a job's flag
    std::atomic<bool> stopping{false};
};

namespace {

// A thread about to sleep polls for a while first: the other side's next step usually comes
// within a job's time (a fraction of a millisecond for a piece), and a thread woken from sleep
// may wait longer than that for a core.
template <typename Ready>
bool pollFor(Ready ready) {
    constexpr long kPollNanoseconds = 200000;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > kPollNanoseconds) return false;
    }
}

std::atomic<uint32_t>& doneFlag(const WorkerPool* pool, unsigned long long job) { return pool->done[slotOf(pool, job)]; }

// Wakes a sleeping worker unless one polls (it takes the job, or sees it on its way to sleep).
void wakeWorker(WorkerPool* pool) {
    if (pool->polling.load() > 0 || pool->idle.load() == 0) return;
    pool->workBell.fetch_add(1);
    pool->workBell.notify_one();
}

// Claims the next published job, if one waits. False when none does.
bool tryClaim(WorkerPool* pool, unsigned long long& job) {
    unsigned long long t = pool->taken.load(std::memory_order_acquire);
    while (t < pool->published.load(std::memory_order_acquire)) {
        if (pool->taken.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
            job = t;
            return true;
        }
    }
    return false;
}

// Claims the next published job: polls for one for a while, then sleeps until one comes. False
// once the pool stops (jobs not begun are dropped).
bool claimJob(WorkerPool* pool, unsigned long long& job) {
    auto nothingToDo = [&] { return !pool->stopping.load() && pool->taken.load() >= pool->published.load(); };
    for (;;) {
        if (pool->stopping.load(std::memory_order_acquire)) return false;
        if (tryClaim(pool, job)) {
            // Jobs left over with nobody polling: wake a sleeper here, not on the caller's thread.
            if (pool->taken.load() < pool->published.load()) wakeWorker(pool);
            return true;
        }
        pool->polling.fetch_add(1);
        const bool found = pollFor([&] { return !nothingToDo(); });
        pool->polling.fetch_sub(1);
        if (found) continue;
        // The bell is read, then the sleep announced, before the last look: a publisher either
        // sees this thread asleep and rings the bell (after the reading, so the wait returns at
        // once), or is seen by that look.
        const uint32_t bell = pool->workBell.load();
        pool->idle.fetch_add(1);
        if (nothingToDo()) pool->workBell.wait(bell);
        pool->idle.fetch_sub(1);
    }
}

void runJob(WorkerPool* pool, unsigned seat, unsigned long long job) {
    const PoolSetup& s = pool->setup;
    s.run(s.context, seat, job);
    std::atomic<uint32_t>& flag = doneFlag(pool, job);
    flag.store(1);  // (before the look: a caller that goes to sleep after it is seen by it)
    if (pool->callerWaiting.load()) flag.notify_one();
    if (s.finished != nullptr) s.finished(s.context);
}

void* workerMain(void* argument) {
    const auto* start = static_cast<const WorkerStart*>(argument);
    WorkerPool* pool = start->pool;
    for (unsigned long long job; claimJob(pool, job);) runJob(pool, start->seat, job);
    return nullptr;
}

}  // namespace

bool startWorkerThread(pthread_t& thread, void* (*main)(void*), void* argument) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool started = pthread_create(&thread, nullptr, main, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

size_t workerPoolMemory(unsigned workers, unsigned slots) {
    return sizeof(WorkerPool) + workers * (sizeof(pthread_t) + sizeof(WorkerStart)) +
           slots * sizeof(std::atomic<uint32_t>);
}

WorkerPool* createWorkerPool(const PoolSetup& setup) {
    void* memory = allocateAligned(setup.mem, sizeof(WorkerPool), alignof(WorkerPool));
    if (memory == nullptr) return nullptr;
    auto* pool = new (memory) WorkerPool;
    pool->setup = setup;
    pool->slotCount.store(setup.slots, std::memory_order_relaxed);
    pool->threads = allocateArray<pthread_t>(setup.mem, setup.workers);
    pool->starts = allocateArray<WorkerStart>(setup.mem, setup.workers);
    pool->done = allocateArray<std::atomic<uint32_t>>(setup.mem, setup.slots);
    if (pool->threads == nullptr || pool->starts == nullptr || pool->done == nullptr) {
        destroyWorkerPool(pool);
        return nullptr;
    }
    for (unsigned i = 0; i < setup.workers; ++i) pool->starts[i] = WorkerStart{pool, i};
    while (pool->started < setup.workers &&
           setup.startThread(pool->threads[pool->started], workerMain, &pool->starts[pool->started])) {
        ++pool->started;
    }
    if (setup.callerSeat) {
        pool->callerSeat = setup.workers;
    } else if (pool->started < setup.workers) {
        pool->callerSeat = pool->started;  // the first seat whose thread did not start
    }
    return pool;
}

void destroyWorkerPool(WorkerPool* pool) {
    if (pool == nullptr) return;
    const QUOR_customMem mem = pool->setup.mem;
    pool->stopping.store(true);
    pool->workBell.fetch_add(1);
    pool->workBell.notify_all();
    for (unsigned i = 0; i < pool->started; ++i) pthread_join(pool->threads[i], nullptr);
    releaseArray(mem, pool->threads, pool->setup.workers);
    releaseArray(mem, pool->starts, pool->setup.workers);
    releaseArray(mem, pool->done, pool->setup.slots);
    pool->~WorkerPool();
    releaseAligned(mem, pool);
}

unsigned workerCount(const WorkerPool* pool) { return pool->setup.workers; }
unsigned startedWorkers(const WorkerPool* pool) { return pool->started; }

unsigned slotOf(const WorkerPool* pool, unsigned long long job) {
    return static_cast<unsigned>(job % pool->slotCount.load(std::memory_order_relaxed));
}

void setSlotCount(WorkerPool* pool, unsigned slots) { pool->slotCount.store(slots, std::memory_order_relaxed); }

void publishJobs(WorkerPool* pool, unsigned count) {
    const unsigned long long first = pool->published.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) doneFlag(pool, first + i).store(0, std::memory_order_relaxed);
    pool->published.store(first + count);  // (then the looks at `polling` and `idle`: see claimJob)
    wakeWorker(pool);
}

unsigned long long publishedJobs(const WorkerPool* pool) { return pool->published.load(); }

bool isDone(const WorkerPool* pool, unsigned long long job) {
    return doneFlag(pool, job).load(std::memory_order_acquire) != 0;
}

void waitDone(WorkerPool* pool, unsigned long long job) {
    std::atomic<uint32_t>& flag = doneFlag(pool, job);
    if (pool->callerSeat != kNoSeat) {
        // A worker woken from sleep may be slow to come, and this thread would only sleep instead.
        for (unsigned long long next; flag.load(std::memory_order_acquire) == 0 && tryClaim(pool, next);) {
            runJob(pool, pool->callerSeat, next);
        }
    }
    if (pollFor([&] { return flag.load(std::memory_order_acquire) != 0; })) return;
    pool->callerWaiting.store(true);  // (before the last look: a worker that finishes after it wakes this thread)
    while (flag.load() == 0) flag.wait(0);
    pool->callerWaiting.store(false);
}

}  // namespace quor
