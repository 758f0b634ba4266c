/*
 * Averages the channels of each pushed frame into one float and hands it to the popping thread
 * through two counters instead of a lock. A push checks the room left, fills the slots and then
 * stores the new write counter; a pop copies samples out and then stores the new read counter.
 * Each of these release stores pairs with an acquire load on the other side, so samples are in
 * place before they count as available, and slots are copied out before they count as free.
 */
#include "VellAudioRing/VellAudioRing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

// The counters only grow; the float at absolute position p lives in slot p mod capacity.
struct VellRing {
    float* data;
    std::uint64_t capacity;
    std::atomic<std::uint64_t> write; // only the producer stores
    std::atomic<std::uint64_t> read;  // only the consumer stores
    std::atomic<std::uint32_t> overflow;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the ring's counters must be lock-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the ring's flag must be lock-free");

namespace {

// Bad arguments end here as well as a full ring, before a slot or the write counter has changed,
// so the flag means that some push was lost.
int refuse(VellRing* ring) {
    ring->overflow.store(1, std::memory_order_release);
    return 0;
}

// Free space as seen by the producer.
std::uint64_t freeSpace(const VellRing* ring, std::uint64_t write) {
    // Unwrapped counters keep full and empty apart: capacity 8, write 13 and read 10 leave 8 - 3 =
    // 5 free. An outdated read counter can only make the result too small.
    return ring->capacity - (write - ring->read.load(std::memory_order_acquire));
}

} // namespace

extern "C" {

VellRing* vell_ring_create(std::uint64_t capacity) {
    // The upper bound keeps capacity * sizeof(float) from wrapping, here and in the memset of
    // clear.
    if (capacity == 0 || capacity > SIZE_MAX / sizeof(float)) return nullptr;
    auto* ring = new (std::nothrow) VellRing{nullptr, capacity, {0}, {0}, {0}};
    if (!ring) return nullptr;
    ring->data = new (std::nothrow) float[capacity]();
    if (!ring->data) {
        delete ring;
        return nullptr;
    }
    return ring;
}

void vell_ring_destroy(VellRing* ring) {
    if (!ring) return;
    delete[] ring->data;
    delete ring;
}

int vell_ring_push(VellRing* ring, const float* const* channels, std::uint32_t channelCount,
                   std::uint64_t frames) {
    const std::uint64_t write = ring->write.load(std::memory_order_relaxed);
    if (channelCount == 0 || !channels || frames > freeSpace(ring, write)) return refuse(ring);
    const float divisor = static_cast<float>(channelCount);
    for (std::uint64_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channelCount; ++c)
            sum += channels[c][i];
        // With capacity 8 and write 6, four frames go to slots 6, 7, 0 and 1.
        ring->data[(write + i) % ring->capacity] = sum / divisor;
    }
    ring->write.store(write + frames, std::memory_order_release);
    return 1;
}

int vell_ring_push_buffers(VellRing* ring, const VellAudioBufferList* list, std::uint64_t frames) {
    const std::uint64_t write = ring->write.load(std::memory_order_relaxed);
    if (!list || list->count < 1 || list->count > VELL_AUDIO_BUFFERS_MAX || frames > freeSpace(ring, write))
        return refuse(ring);
    std::uint32_t total = 0;
    for (std::uint32_t b = 0; b < list->count; ++b) {
        const VellAudioBuffer& buffer = list->buffers[b];
        if (!buffer.data || buffer.channels < 1 || buffer.channels > 32) return refuse(ring);
        // Rounds down to whole frames: 2 channels and 4100 bytes hold 512 frames.
        if (buffer.byteSize / (static_cast<std::uint64_t>(buffer.channels) * 4) < frames) return refuse(ring);
        total += buffer.channels;
    }
    if (total < 1 || total > 32) return refuse(ring);
    const float divisor = static_cast<float>(total);
    for (std::uint64_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::uint32_t b = 0; b < list->count; ++b) {
            const VellAudioBuffer& buffer = list->buffers[b];
            const float* frame = buffer.data + i * buffer.channels;
            for (std::uint32_t k = 0; k < buffer.channels; ++k)
                sum += frame[k];
        }
        ring->data[(write + i) % ring->capacity] = sum / divisor;
    }
    ring->write.store(write + frames, std::memory_order_release);
    return 1;
}

std::uint64_t vell_ring_pop(VellRing* ring, float* destination, std::uint64_t maximum) {
    const std::uint64_t read = ring->read.load(std::memory_order_relaxed);
    const std::uint64_t available = ring->write.load(std::memory_order_acquire) - read;
    const std::uint64_t n = std::min(available, maximum);
    const std::uint64_t start = read % ring->capacity;
    // The part up to the end of the storage; the rest starts at slot 0. Capacity 8, start 6 and n
    // 4 split into 2 and 2.
    const std::uint64_t first = std::min(n, ring->capacity - start);
    if (first > 0) std::memcpy(destination, ring->data + start, first * sizeof(float));
    if (n > first) std::memcpy(destination + first, ring->data, (n - first) * sizeof(float));
    ring->read.store(read + n, std::memory_order_release);
    return n;
}

int vell_ring_overflowed(const VellRing* ring) {
    return static_cast<int>(ring->overflow.load(std::memory_order_acquire));
}

// The memset and the stores are not one atomic step, so no pop may run during it either.
void vell_ring_clear(VellRing* ring) {
    std::memset(ring->data, 0, ring->capacity * sizeof(float));
    ring->write.store(0, std::memory_order_release);
    ring->read.store(0, std::memory_order_release);
    ring->overflow.store(0, std::memory_order_release);
}

} // extern "C"
