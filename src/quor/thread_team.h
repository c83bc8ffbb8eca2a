// The library's threads: every one is started by startWorkerThread(). runOnThreads() runs one
// task on several threads at once: the caller's and up to count - 1 POSIX threads started for the
// call and joined before it returns. The task shares out its own work (each thread takes pieces
// until none is left), so a thread that fails to start costs speed only.
#pragma once
#include <pthread.h>

namespace quor {

// Starts a POSIX thread running main(argument) that takes no signals (the program's handlers run
// on its own threads). False when it cannot start.
bool startWorkerThread(pthread_t& thread, void* (*main)(void*), void* argument);

// Calls task(context) on up to `count` threads, the caller's included; returns once every call
// has returned.
void runOnThreads(unsigned count, void (*task)(void* context), void* context);

}  // namespace quor
