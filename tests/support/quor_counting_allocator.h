// A QUOR_customMem for the libquor tests that counts blocks and bytes and refuses one
// allocation on request.
#pragma once

#include <quor.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>

namespace testing_support {

// A QUOR_customMem that counts what passes through it and can fail one allocation on purpose.
// It takes a lock, so that a stream calling another stream's allocator from its own thread
// shows up as a leak or a foreign free rather than as a data race.
class CountingAllocator {
public:
    QUOR_customMem mem() { return {&CountingAllocator::allocate, &CountingAllocator::release, this}; }

    long failAt = -1;           // index of the allocation to refuse (-1: none)
    bool failureInjected = false;
    std::size_t allocations = 0;  // attempts, the refused one included
    std::size_t liveBytes = 0;
    std::size_t peakBytes = 0;
    std::size_t unknownFrees = 0;

    std::size_t liveBlocks() const { return blocks_.size(); }

private:
    static void* allocate(void* opaque, std::size_t size) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (static_cast<long>(self->allocations++) == self->failAt) {
            self->failureInjected = true;
            return nullptr;
        }
        void* p = std::malloc(size == 0 ? 1 : size);
        if (p == nullptr) return nullptr;
        self->blocks_[p] = size;
        self->liveBytes += size;
        self->peakBytes = std::max(self->peakBytes, self->liveBytes);
        return p;
    }
    static void release(void* opaque, void* address) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        if (address == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = self->blocks_.find(address);
        if (it == self->blocks_.end()) {
            ++self->unknownFrees;
            return;
        }
        self->liveBytes -= it->second;
        self->blocks_.erase(it);
        std::free(address);
    }

    std::mutex mutex_;
    std::map<void*, std::size_t> blocks_;
};

}  // namespace testing_support
