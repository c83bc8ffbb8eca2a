// Thread handles live on the caller's stack (at most kMaxTeam of them): nothing to allocate.
#include "thread_team.h"

#include <quor.h>
#include <pthread.h>
#include <signal.h>

namespace quor {
namespace {

constexpr unsigned kMaxTeam = QUOR_WORKERS_MAX;

struct TeamTask {
    void (*task)(void*);
    void* context;
};

void* runTask(void* argument) {
    auto* t = static_cast<TeamTask*>(argument);
    t->task(t->context);
    return nullptr;
}

}  // namespace

bool startWorkerThread(pthread_t& thread, void* (*main)(void*), void* argument) {
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so signals are blocked before
    // pthread_create; blocking them in the thread itself would leave a gap.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool started = pthread_create(&thread, nullptr, main, argument) == 0;
    // Restored on failure too, or the caller would keep its signals blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void runOnThreads(unsigned count, void (*task)(void* context), void* context) {
    pthread_t threads[kMaxTeam];
    TeamTask shared{task, context};
    unsigned started = 0;
    // The caller is one of the count: 0 or 1 starts no thread, yet task still runs once.
    if (count > kMaxTeam) count = kMaxTeam;
    while (started + 1 < count && startWorkerThread(threads[started], runTask, &shared)) ++started;
    task(context);
    // The threads read shared from this stack frame, so it must outlive them.
    for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

}  // namespace quor
