// A zalloc/zfree pair for z_stream that logs every block it hands out, can refuse one of them,
// and checks at the end that every block came back, once, and nothing else did.
#pragma once

#include <gtest/gtest.h>
#include <klex.h>

#include <cstdlib>
#include <map>

namespace testing_support {

struct ZallocLog {
    std::map<void*, size_t> live;
    size_t allocations = 0;
    size_t releases = 0;
    size_t strayReleases = 0;  // addresses it never handed out
    long failAt = -1;          // index of the allocation to refuse; -1: none

    static voidpf alloc(voidpf opaque, uInt items, uInt size) {
        auto* log = static_cast<ZallocLog*>(opaque);
        if (static_cast<long>(log->allocations++) == log->failAt) return nullptr;
        void* block = std::malloc(static_cast<size_t>(items) * size);
        if (block != nullptr) log->live[block] = static_cast<size_t>(items) * size;
        return block;
    }
    static void release(voidpf opaque, voidpf address) {
        auto* log = static_cast<ZallocLog*>(opaque);
        ++log->releases;
        if (log->live.erase(address) == 0) ++log->strayReleases;
        std::free(address);
    }
    void attachTo(z_stream& strm) {
        strm.zalloc = alloc;
        strm.zfree = release;
        strm.opaque = this;
    }
    void expectAllReturned() const {
        EXPECT_TRUE(live.empty()) << live.size() << " blocks still allocated";
        EXPECT_EQ(strayReleases, 0u);
        EXPECT_EQ(allocations - (failAt >= 0 && static_cast<size_t>(failAt) < allocations ? 1 : 0), releases);
    }
};

}  // namespace testing_support
