// The library's one worker pool, used by the compression stream's workers, the decompression
// stream's and the one-shot decoder's. The caller's thread publishes numbered jobs; the pool's
// threads claim them in number order and run each on a seat of their own (what a job is, and
// the order its results are used in, is the user's). Jobs pass through atomic counters and
// flags, with no lock: a thread with nothing to do polls for a while, then sleeps on an atomic
// (a futex), and is woken only when it sleeps. Every thread starts through startWorkerThread().
// A thread that fails to start costs speed only: the caller's thread runs jobs while it waits,
// on a seat of its own or on the seat of a thread that did not start.
#pragma once
#include <quor.h>

#include <pthread.h>

#include <cstddef>

namespace quor {

// Starts a POSIX thread running main(argument) that takes no signals (the program's handlers run
// on its own threads). False when it cannot start.
bool startWorkerThread(pthread_t& thread, void* (*main)(void*), void* argument);

struct WorkerPool;

struct PoolSetup {
    QUOR_customMem mem{};
    unsigned workers = 0;   // threads to start
    unsigned slots = 0;     // the most jobs published and not yet waited for
    bool callerSeat = false;  // the caller's thread has a seat of its own (seat `workers`)
    // Runs job `job` on seat `seat`; then the job is done, and finished(), when given, is called
    // on the same thread (for work that follows the jobs in order, such as a checksum).
    void (*run)(void* context, unsigned seat, unsigned long long job) = nullptr;
    void (*finished)(void* context) = nullptr;
    void* context = nullptr;
    // How each thread starts (a test may make some fail).
    bool (*startThread)(pthread_t& thread, void* (*main)(void*), void* argument) = startWorkerThread;
};

// The pool's allocation for this many workers and slots (for memory limits).
size_t workerPoolMemory(unsigned workers, unsigned slots);
// Allocates through setup.mem and starts the threads (as many as will start); null when memory
// runs out.
WorkerPool* createWorkerPool(const PoolSetup& setup);
// Lets the jobs being run finish, drops those not begun, joins the threads and frees the pool.
// Null accepted.
void destroyWorkerPool(WorkerPool* pool);

unsigned workerCount(const WorkerPool* pool);    // the threads asked for
unsigned startedWorkers(const WorkerPool* pool);  // the threads that started

// Jobs are numbered from the pool's creation and the count never goes back. A job's slot is
// job % slotCount; the user keeps its own records of a job in that slot.
unsigned slotOf(const WorkerPool* pool, unsigned long long job);
// Uses `slots` (at most the count at creation) from here on: only while every job is done.
void setSlotCount(WorkerPool* pool, unsigned slots);

// The caller's thread alone publishes. The job's records must be written before.
void publishJobs(WorkerPool* pool, unsigned count);
unsigned long long publishedJobs(const WorkerPool* pool);  // (any thread)

// True once a published job has been run (any thread; what the job wrote is then visible).
bool isDone(const WorkerPool* pool, unsigned long long job);
// Waits until the job is done: the caller's thread runs jobs no worker has begun meanwhile when
// it has a seat, then polls, then sleeps.
void waitDone(WorkerPool* pool, unsigned long long job);

}  // namespace quor
