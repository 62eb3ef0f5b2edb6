// Allocation hooks that count what the library asks for and can be told to
// fail the k-th request, for testing exact sizes and out-of-memory paths.
#ifndef QVEK2_TEST_COUNTING_ALLOCATOR_H
#define QVEK2_TEST_COUNTING_ALLOCATOR_H

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "qvek2.h"

struct CountingAllocator {
    struct Request {
        uint32_t count;
        uint32_t size;
    };
    std::vector<Request> requests;     // every allocate call, in order
    std::map<void*, size_t> live;      // outstanding blocks and their sizes
    int releases = 0;
    int badReleases = 0;               // null or unknown pointers given back
    int failAt = -1;                   // index of the request that fails; -1 none

    static void* allocate(void* context, uint32_t count, uint32_t size) {
        auto* self = static_cast<CountingAllocator*>(context);
        int index = static_cast<int>(self->requests.size());
        self->requests.push_back({count, size});
        if (index == self->failAt) return nullptr;
        size_t bytes = static_cast<size_t>(count) * size;
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p != nullptr) self->live[p] = bytes;
        return p;
    }
    static void release(void* context, void* pointer) {
        auto* self = static_cast<CountingAllocator*>(context);
        ++self->releases;
        auto it = self->live.find(pointer);
        if (it == self->live.end()) {
            ++self->badReleases;
            return;
        }
        self->live.erase(it);
        std::free(pointer);
    }
    void install(QvStream& stream) {
        stream.allocate = &CountingAllocator::allocate;
        stream.release = &CountingAllocator::release;
        stream.hookContext = this;
    }
    size_t liveBytes() const {
        size_t total = 0;
        for (const auto& [p, n] : live) total += n;
        return total;
    }
};

#endif
