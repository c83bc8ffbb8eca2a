// Worker threads that code the blocks of a frame in parallel. The stream fills one slot at a
// time with a block and the history before it (or points it at a block where the caller keeps
// it), submits it, and writes the coded slots out in order. A block's coding depends only on its
// bytes, its history and the parameters, never on which worker codes it or when, so the frame
// does not depend on the number of workers.
#pragma once
#include <quor.h>

#include "block_writer.h"

#include <cstddef>
#include <cstdint>

namespace quor {

struct ParallelEncoder;

// One block to code, in a slot that the stream owns from when it fills it until it submits it,
// and the workers from then until it is coded.
struct BlockJob {
    uint8_t* area = nullptr;  // [history: historyCap][block] (a stream that copies its input)
    size_t areaCapacity = 0;
    size_t historyCap = 0;
    uint8_t* out = nullptr;  // the coded payload
    size_t outCapacity = 0;

    BlockInput block;      // set before submitting: in `area`, or where the caller keeps it
    bool first = false;    // the frame header goes before this block
    WrittenBlock written;  // set by the worker

    uint8_t* areaBlock() const { return area + historyCap; }
};

// The methods whose blocks workers code (LZ4 and deflate); other frames are coded on the
// caller's thread.
inline bool codedInParallel(const QUOR_parameters& params) {
    return params.method == QUOR_METHOD_LZ4 || params.method == QUOR_METHOD_DEFLATE;
}

// Starts `workers` threads (1 or more) with their state allocated through `mem`; null when
// memory runs out (nothing is left behind). A thread that does not start costs speed only: the
// stream's thread codes blocks on its seat while it waits.
ParallelEncoder* createParallelEncoder(const QUOR_customMem& mem, unsigned workers);
// Lets the jobs being coded finish, drops those not begun, joins the threads and frees
// everything. Null accepted.
void destroyParallelEncoder(ParallelEncoder* pool);
unsigned workerCount(const ParallelEncoder* pool);

// Makes the slots and the workers' engines ready for a frame of these parameters (keeping what
// is large enough; the slots' areas only when the blocks are to be copied there). Only while
// no job is under way. False when memory runs out.
bool prepareParallelFrame(ParallelEncoder* pool, const QUOR_parameters& params, size_t historyCap, size_t blockCap,
                          bool copiesInput);

// Jobs are numbered in submission order; slot(n) is the slot of job n.
BlockJob& slot(ParallelEncoder* pool, unsigned long long job);
unsigned long long submittedJobs(const ParallelEncoder* pool);  // the next job to submit
unsigned long long retiredJobs(const ParallelEncoder* pool);    // the next job to write out
// True when the slot of the next job to submit is free to fill.
bool slotAvailable(const ParallelEncoder* pool);
// Hands the next job to the workers.
void submitJob(ParallelEncoder* pool);
// True when the oldest job not retired has been coded; waitOldest() waits for it.
bool oldestDone(ParallelEncoder* pool);
void waitOldest(ParallelEncoder* pool);
// The oldest job has been written out: its slot is free again.
void retireOldest(ParallelEncoder* pool);
// Waits for every job under way and drops them all (a frame abandoned by a reset).
void discardJobs(ParallelEncoder* pool);

}  // namespace quor
