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

void runOnThreads(unsigned count, void (*task)(void* context), void* context) {
    pthread_t threads[kMaxTeam];
    TeamTask shared{task, context};
    unsigned started = 0;
    if (count > kMaxTeam) count = kMaxTeam;
    // The threads take no signals: the program's handlers run on its own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    while (started + 1 < count && pthread_create(&threads[started], nullptr, runTask, &shared) == 0) ++started;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    task(context);
    for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

}  // namespace quor
