// libquor's worker pool on its own: every published job runs once, on a seat that belongs to the
// thread running it, and its results are read in order by a caller that waits for each; threads
// that fail to start cost speed only (the caller runs their jobs); stopping drops the jobs not
// begun; every block goes back to the pool's allocator.
#include <gtest/gtest.h>

#include "quor/worker_pool.h"
#include "support/quor_counting_allocator.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using testing_support::CountingAllocator;

// Jobs that record who ran them: job n writes n * 3 into its slot's record.
struct Recorder {
    unsigned seats = 0;
    std::vector<unsigned long long> slotResult;
    std::vector<std::atomic<int>> runs;      // per job
    std::vector<std::atomic<int>> seatBusy;  // per seat: two threads on one seat would show here
    std::atomic<bool> seatShared{false};
    std::atomic<unsigned long long> finished{0};
    quor::WorkerPool* pool = nullptr;

    Recorder(unsigned seatCount, unsigned slots, unsigned jobs)
        : seats(seatCount), slotResult(slots), runs(jobs), seatBusy(seatCount) {}

    static void run(void* context, unsigned seat, unsigned long long job) {
        auto* r = static_cast<Recorder*>(context);
        if (seat >= r->seats || r->seatBusy[seat].fetch_add(1) != 0) r->seatShared = true;
        r->slotResult[quor::slotOf(r->pool, job)] = job * 3;
        r->runs[job].fetch_add(1);
        if (seat < r->seats) r->seatBusy[seat].fetch_sub(1);
    }
    static void finish(void* context) { static_cast<Recorder*>(context)->finished.fetch_add(1); }
};

// Starts the first `allowed` threads asked for and refuses the rest.
std::atomic<int> g_startsAllowed{0};
bool startSome(pthread_t& thread, void* (*main)(void*), void* argument) {
    if (g_startsAllowed.fetch_sub(1) <= 0) return false;
    return quor::startWorkerThread(thread, main, argument);
}

struct PoolCase {
    unsigned workers;
    int threadsThatStart;  // -1: all
    bool callerSeat;
};

// (GoogleTest would print the record's bytes, padding included.)
void PrintTo(const PoolCase& c, std::ostream* os) {
    *os << c.workers << " asked, " << c.threadsThatStart << " start" << (c.callerSeat ? ", caller's seat" : "");
}

class WorkerPoolJobs : public ::testing::TestWithParam<PoolCase> {};

// The caller publishes jobs as slots free up, like the pool's users, and reads each result in
// order once its job is done.
TEST_P(WorkerPoolJobs, EveryJobRunsOnceAndResultsComeInOrder) {
    const PoolCase c = GetParam();
    constexpr unsigned kSlots = 6;
    constexpr unsigned kJobs = 2000;
    CountingAllocator allocator;
    {
        Recorder recorder(c.workers + 1, kSlots, kJobs);
        quor::PoolSetup setup;
        setup.mem = allocator.mem();
        setup.workers = c.workers;
        setup.slots = kSlots;
        setup.callerSeat = c.callerSeat;
        setup.run = Recorder::run;
        setup.finished = Recorder::finish;
        setup.context = &recorder;
        if (c.threadsThatStart >= 0) {
            g_startsAllowed = c.threadsThatStart;
            setup.startThread = startSome;
        }
        quor::WorkerPool* pool = quor::createWorkerPool(setup);
        ASSERT_NE(pool, nullptr);
        recorder.pool = pool;
        const unsigned started = c.threadsThatStart < 0 ? c.workers : static_cast<unsigned>(c.threadsThatStart);
        EXPECT_EQ(quor::startedWorkers(pool), started);
        EXPECT_EQ(quor::workerCount(pool), c.workers);

        unsigned long long next = 0;
        for (unsigned long long oldest = 0; oldest < kJobs; ++oldest) {
            while (next < kJobs && next - oldest < kSlots) {
                quor::publishJobs(pool, 1);
                ++next;
            }
            quor::waitDone(pool, oldest);
            ASSERT_TRUE(quor::isDone(pool, oldest));
            ASSERT_EQ(recorder.slotResult[quor::slotOf(pool, oldest)], oldest * 3) << "job " << oldest;
        }
        EXPECT_EQ(quor::publishedJobs(pool), kJobs);
        quor::destroyWorkerPool(pool);
        for (unsigned j = 0; j < kJobs; ++j) ASSERT_EQ(recorder.runs[j].load(), 1) << "job " << j;
        EXPECT_EQ(recorder.finished.load(), kJobs);
        EXPECT_FALSE(recorder.seatShared.load());
    }
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pools, WorkerPoolJobs,
                         ::testing::Values(PoolCase{1, -1, false}, PoolCase{4, -1, false}, PoolCase{4, -1, true},
                                           PoolCase{0, -1, true}, PoolCase{4, 0, false}, PoolCase{4, 1, false},
                                           PoolCase{4, 3, true}, PoolCase{4, 0, true}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) {
                             const PoolCase& c = info.param;
                             return std::to_string(c.workers) + "Asked" +
                                    (c.threadsThatStart < 0 ? std::string("AllStart")
                                                            : std::to_string(c.threadsThatStart) + "Start") +
                                    (c.callerSeat ? "CallerSeat" : "");
                         });

// A batch published at once, as the one-shot decoder does, waited for job by job.
TEST(WorkerPool, ABatchPublishedAtOnceRunsWhole) {
    constexpr unsigned kJobs = 500;
    Recorder recorder(9, kJobs, kJobs);
    quor::PoolSetup setup;
    setup.workers = 8;
    setup.slots = kJobs;
    setup.callerSeat = true;
    setup.run = Recorder::run;
    setup.context = &recorder;
    quor::WorkerPool* pool = quor::createWorkerPool(setup);
    ASSERT_NE(pool, nullptr);
    recorder.pool = pool;
    quor::publishJobs(pool, kJobs);
    for (unsigned j = 0; j < kJobs; ++j) quor::waitDone(pool, j);
    for (unsigned j = 0; j < kJobs; ++j) EXPECT_EQ(recorder.slotResult[j], j * 3ull);
    quor::destroyWorkerPool(pool);
    for (unsigned j = 0; j < kJobs; ++j) ASSERT_EQ(recorder.runs[j].load(), 1);
    EXPECT_FALSE(recorder.seatShared.load());
}

// The job being run finishes; the others are dropped.
TEST(WorkerPool, StoppingDropsTheJobsNotBegun) {
    struct Blocked {
        std::atomic<bool> release{false};
        std::atomic<int> runs{0};
        static void run(void* context, unsigned, unsigned long long) {
            auto* b = static_cast<Blocked*>(context);
            b->runs.fetch_add(1);
            while (!b->release.load()) std::this_thread::yield();
        }
    } blocked;
    quor::PoolSetup setup;
    setup.workers = 1;
    setup.slots = 10;
    setup.run = Blocked::run;
    setup.context = &blocked;
    quor::WorkerPool* pool = quor::createWorkerPool(setup);
    ASSERT_NE(pool, nullptr);
    quor::publishJobs(pool, 10);
    while (blocked.runs.load() == 0) std::this_thread::yield();  // the worker is in job 0
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        blocked.release = true;
    });
    quor::destroyWorkerPool(pool);
    releaser.join();
    EXPECT_EQ(blocked.runs.load(), 1);
}

TEST(WorkerPool, RefusedAllocationsLeaveNothing) {
    for (long at = 0;; ++at) {
        CountingAllocator allocator;
        allocator.failAt = at;
        Recorder recorder(4, 8, 1);
        quor::PoolSetup setup;
        setup.mem = allocator.mem();
        setup.workers = 3;
        setup.slots = 8;
        setup.run = Recorder::run;
        setup.context = &recorder;
        quor::WorkerPool* pool = quor::createWorkerPool(setup);
        if (!allocator.failureInjected) {
            ASSERT_NE(pool, nullptr);
            quor::destroyWorkerPool(pool);
            EXPECT_EQ(allocator.liveBlocks(), 0u);
            break;
        }
        EXPECT_EQ(pool, nullptr) << "refusal " << at;
        EXPECT_EQ(allocator.liveBlocks(), 0u) << "refusal " << at;
    }
}

}  // namespace
