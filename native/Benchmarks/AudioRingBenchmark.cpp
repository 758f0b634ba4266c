// Pushes of 2,048 stereo frames through both push functions. The pushes run on the audio thread
// and must never allocate: a malloc-counting interposer in this binary makes any allocation
// during the timed loop an error of the run.

#include "BriefRun.hpp"
#include "VellAudioRing/VellAudioRing.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstddef>
#include <vector>

#if defined(VELL_ADDRESS_SANITIZER) || defined(VELL_THREAD_SANITIZER)
#define VELL_COUNT_ALLOCATIONS 0 // the sanitizers own malloc
#else
#define VELL_COUNT_ALLOCATIONS 1
#endif

namespace {
// Grows with each malloc, calloc and realloc call of the whole process, whichever thread makes it.
// The total itself means little, since start-up allocates too: measure() uses only the difference
// between two readings. It stays 0 where VELL_COUNT_ALLOCATIONS is 0.
std::atomic<std::uint64_t> allocations{0};
} // namespace

#if VELL_COUNT_ALLOCATIONS
extern "C" {
// glibc's own entry points. The replacements below have to forward to these, because calling
// malloc from inside malloc would recurse without end. free needs no replacement, as the memory
// still comes from glibc's heap.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}
#endif

namespace {

constexpr std::uint64_t kFrames = 2048;
const std::uint64_t kPushes = vell::bench::sized<std::uint64_t>(1'000'000, 10'000);

// Runs `push` kPushes times, popping in between so every push fits; reports ns per frame.
template <typename Push> void measure(benchmark::State& state, Push push) {
    // The ring and the sink are allocated before the first reading of the counter, so they do not
    // count against the pushes.
    VellRing* ring = vell_ring_create(kFrames * 4);
    std::vector<float> sink(kFrames);
    for (auto _ : state) {
        const std::uint64_t before = allocations.load();
        for (std::uint64_t i = 0; i < kPushes; ++i) {
            if (!push(ring)) {
                state.SkipWithError("a push was refused");
                break;
            }
            // The pop lies inside the timed and counted stretch: its time is part of the result,
            // and an allocation in it would fail the run as well.
            vell_ring_pop(ring, sink.data(), kFrames);
        }
        benchmark::DoNotOptimize(sink.data());
        const std::uint64_t allocated = allocations.load() - before;
        state.counters["allocations"] = static_cast<double>(allocated);
        if (VELL_COUNT_ALLOCATIONS && allocated != 0) state.SkipWithError("the pushes allocated");
    }
    // The rate is frames per second, and kInvert turns it into seconds per frame: 2,048,000,000
    // frames in 2.048 s give 1e-9, one nanosecond.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(kPushes * kFrames * state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    vell_ring_destroy(ring);
}

void BM_PushChannelArrays(benchmark::State& state) {
    std::vector<float> left(kFrames, 0.25f), right(kFrames, -0.5f);
    const float* channels[] = {left.data(), right.data()};
    measure(state, [&](VellRing* ring) { return vell_ring_push(ring, channels, 2, kFrames); });
}

void BM_PushInterleavedBuffer(benchmark::State& state) {
    std::vector<float> interleaved(kFrames * 2, 0.125f);
    VellAudioBufferList list{};
    list.count = 1;
    // One buffer holding both channels: 4,096 floats of 4 bytes, so 16,384 bytes for 2,048 frames.
    list.buffers[0] = {2, static_cast<std::uint32_t>(interleaved.size() * sizeof(float)), interleaved.data()};
    measure(state, [&](VellRing* ring) { return vell_ring_push_buffers(ring, &list, kFrames); });
}

} // namespace

// One iteration is enough, since measure() itself loops kPushes times within it.
BENCHMARK(BM_PushChannelArrays)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushInterleavedBuffer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
