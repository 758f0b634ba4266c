#include "MLRunBuffers.hpp"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>

namespace vell {

namespace {

thread_local MLRunBuffers* current = nullptr;

// Smaller buffers come from malloc's own free lists anyway.
constexpr size_t smallestKept = size_t{1} << 20;
// A run keeps at most this much released memory, the oldest freed first.
constexpr size_t mostKept = size_t{512} << 20;
constexpr size_t hugePage = size_t{2} << 20;

} // namespace

MLRunBuffers::MLRunBuffers() : previous_(current) {
    current = this;
}

MLRunBuffers::~MLRunBuffers() {
    current = previous_;
}

std::vector<float> MLRunBuffers::take(size_t count) {
    const size_t bytes = count * sizeof(float);
    if (current && bytes >= smallestKept) {
        auto& kept = current->kept_;
        // The smallest kept buffer that holds `count`, and not one more than twice as large.
        auto best = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->capacity() >= count && it->capacity() / 2 <= count &&
                (best == kept.end() || it->capacity() < best->capacity()))
                best = it;
        if (best != kept.end()) {
            std::vector<float> values = std::move(*best);
            kept.erase(best);
            current->keptBytes_ -= values.capacity() * sizeof(float);
            // Shrinking writes nothing; growing within the capacity zero-fills only the tail.
            values.resize(count);
            return values;
        }
        // A miss gives back at least as much kept memory as it allocates, oldest first: kept
        // buffers that no longer fit (a longer input, another layer's shape) would otherwise
        // sit on top of the run's peak.
        size_t freed = 0;
        while (!kept.empty() && freed < bytes) {
            freed += kept.front().capacity() * sizeof(float);
            kept.erase(kept.begin());
        }
        current->keptBytes_ -= std::min(current->keptBytes_, freed);
    }
    std::vector<float> values;
    if (bytes >= 4 * hugePage) {
        // Large pages for a fresh large buffer: one fault per 2 MiB instead of per 4 KiB.
        values.reserve(count);
        const auto start = reinterpret_cast<uintptr_t>(values.data());
        const uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
        const uintptr_t last = (start + bytes) & ~(hugePage - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    values.resize(count);
    return values;
}

void MLRunBuffers::give(std::vector<float>&& values) {
    const size_t bytes = values.capacity() * sizeof(float);
    if (!current || bytes < smallestKept || bytes > mostKept) {
        std::vector<float>().swap(values);
        return;
    }
    auto& kept = current->kept_;
    kept.push_back(std::move(values));
    current->keptBytes_ += bytes;
    while (current->keptBytes_ > mostKept) {
        current->keptBytes_ -= kept.front().capacity() * sizeof(float);
        kept.erase(kept.begin());
    }
}

} // namespace vell
