#include "MLThreads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cblas.h>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vell {

namespace {

size_t initialCount() {
    if (const char* text = std::getenv("OPENBLAS_NUM_THREADS")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value > 0) return static_cast<size_t>(value);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

constexpr size_t rangesPerThread = 4;

// How long a worker keeps polling for the next loop before it sleeps, and the caller for the
// last ranges before it sleeps. A decoder step runs hundreds of small loops back to back; waking
// sleeping threads through the kernel for each one cost more than the products themselves.
constexpr auto spinTime = std::chrono::microseconds(200);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Polls until ready() or spinTime has passed; whether ready() held.
template <typename Ready> bool spinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

// A job is published as one word: its generation, its range count and the next range to claim.
// Claiming is a compare-and-swap on that word, so a late thread can never take a range of a
// newer job with an older job's body. Threads poll the word for a while after each job and only
// then sleep on the condition variable, so back-to-back loops cost no system calls.
class Pool {
  public:
    Pool() : count_(initialCount()) { openblas_set_num_threads(1); }

    void setCount(size_t count) {
        count = std::max<size_t>(1, count);
        std::lock_guard run(runMutex_);
        count_ = count;
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }

    size_t count() const { return count_.load(); }

    void run(size_t total, size_t grain, const std::function<void(size_t, size_t)>& body) {
        grain = std::max<size_t>(1, grain);
        std::unique_lock run(runMutex_, std::try_to_lock);
        size_t ranges = 0, threads = 1;
        if (run.owns_lock()) {
            threads = count_.load();
            // Up to four ranges per thread, claimed as threads come free: on a busy machine a
            // thread that loses its core holds up a small share, not a whole one.
            ranges = std::min({threads == 1 ? 1 : threads * rangesPerThread, (total + grain - 1) / grain,
                               maximumRanges});
        }
        if (ranges <= 1) {
            if (total > 0) body(0, total);
            return;
        }
        threads = std::min(ranges, threads);
        while (workers_.size() + 1 < threads) {
            const size_t index = workers_.size() + 1;
            workers_.emplace_back([this, index] { serve(index); });
        }
        body_ = &body;
        total_ = total;
        finished_.store(0, std::memory_order_relaxed);
        failure_ = nullptr;
        generation_ = generation_ % generationMask + 1; // never 0, a new worker's "seen"
        state_.store(generation_ << 32 | ranges << 16);
        if (sleepers_.load() > 0) {
            std::lock_guard lock(mutex_);
            wake_.notify_all();
        }
        work(generation_);
        const auto done = [&] { return finished_.load() == ranges; };
        if (!spinUntil(done)) {
            std::unique_lock lock(mutex_);
            callerWaiting_.store(true);
            done_.wait(lock, done);
            callerWaiting_.store(false);
        }
        body_ = nullptr;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

  private:
    static constexpr uint64_t generationMask = 0xffffffffu;
    static constexpr size_t maximumRanges = 0xffff;

    static uint64_t generationOf(uint64_t state) { return state >> 32; }

    // Claims and runs ranges of job `generation` until none are left.
    void work(uint64_t generation) {
        for (;;) {
            uint64_t state = state_.load(std::memory_order_acquire);
            size_t index = 0, ranges = 0;
            for (;;) {
                if (generationOf(state) != generation) return;
                ranges = (state >> 16) & 0xffff;
                index = state & 0xffff;
                if (index >= ranges) return;
                if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
                    break;
            }
            // The claimed range keeps the job unfinished, so its body and size stay in place.
            const size_t total = total_;
            std::exception_ptr failure;
            try {
                (*body_)(total * index / ranges, total * (index + 1) / ranges);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                std::lock_guard lock(mutex_);
                if (!failure_) failure_ = failure;
            }
            if (finished_.fetch_add(1) + 1 == ranges && callerWaiting_.load()) {
                std::lock_guard lock(mutex_);
                done_.notify_all();
            }
        }
    }

    // Worker `index` (the caller counts as 0) serves while the count is above its index, and
    // otherwise sleeps apart, so that jobs neither wake nor wait for it.
    void serve(size_t index) {
        uint64_t seen = 0;
        bool spin = false;
        for (;;) {
            if (index >= count_.load()) {
                std::unique_lock lock(mutex_);
                idle_.wait(lock, [&] { return index < count_.load(); });
                seen = generationOf(state_.load());
                spin = false;
                continue;
            }
            const auto fresh = [&] { return generationOf(state_.load()) != seen; };
            if (!(spin && spinUntil(fresh))) {
                std::unique_lock lock(mutex_);
                sleepers_.fetch_add(1);
                wake_.wait(lock, fresh);
                sleepers_.fetch_sub(1);
            }
            seen = generationOf(state_.load());
            spin = true;
            if (index < count_.load()) work(seen);
        }
    }

    std::mutex runMutex_; // one job at a time
    std::mutex mutex_;    // sleeping and failures only
    std::condition_variable wake_, done_, idle_;
    std::vector<std::thread> workers_; // touched by the running job's caller only
    std::atomic<size_t> count_;
    const std::function<void(size_t, size_t)>* body_ = nullptr;
    size_t total_ = 0;
    uint64_t generation_ = 0; // the caller's copy
    std::atomic<uint64_t> state_{0};
    std::atomic<size_t> finished_{0}, sleepers_{0};
    std::atomic<bool> callerWaiting_{false};
    std::exception_ptr failure_;
};

// Never destroyed: its workers wait for jobs until the process ends.
Pool& pool() {
    static Pool* const instance = new Pool();
    return *instance;
}

} // namespace

void MLThreads::setCount(size_t count) {
    pool().setCount(count);
}

size_t MLThreads::count() {
    return pool().count();
}

void MLThreads::parallelFor(size_t total, size_t grain, const std::function<void(size_t, size_t)>& body) {
    pool().run(total, grain, body);
}

void MLThreads::sgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, float alpha,
                      const float* a, size_t lda, const float* b, size_t ldb, float beta, float* c,
                      size_t ldc) {
    const auto call = [&](size_t rows, size_t columns, const float* aBlock, const float* bBlock,
                          float* cBlock) {
        cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans,
                    transposeB ? CblasTrans : CblasNoTrans, static_cast<int>(rows), static_cast<int>(columns),
                    static_cast<int>(k), alpha, aBlock, static_cast<int>(lda), bBlock, static_cast<int>(ldb),
                    beta, cBlock, static_cast<int>(ldc));
    };
    if (m == 0 || n == 0) return;
    // Blocks of at least about 4 M multiply-adds, in multiples of 16 rows or columns: smaller
    // ones spend their time in OpenBLAS's packing.
    constexpr size_t minimumWork = size_t{4} << 20;
    const size_t work = m * n * std::max<size_t>(k, 1);
    if (m == 1 && k > 0) {
        // One row (a decoder step's attention): a matrix-vector product reads B once, where
        // sgemm would first copy it into packed panels. beta 0 must not read C, which may hold
        // anything, so C is cleared instead of scaled.
        const auto columns = [&](size_t begin, size_t end) {
            const auto count = static_cast<int>(end - begin);
            float* out = c + begin;
            if (beta == 0.0f) std::fill(out, out + count, 0.0f);
            const float scale = beta == 0.0f ? 1.0f : beta;
            const int incx = transposeA ? static_cast<int>(lda) : 1;
            if (transposeB)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, count, static_cast<int>(k), alpha, b + begin * ldb,
                            static_cast<int>(ldb), a, incx, scale, out, 1);
            else
                cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(k), count, alpha, b + begin,
                            static_cast<int>(ldb), a, incx, scale, out, 1);
        };
        if (work < 2 * minimumWork || count() == 1)
            columns(0, n);
        else
            parallelFor(n, std::max<size_t>(16, (minimumWork / k + 15) / 16 * 16), columns);
        return;
    }
    if (work < 2 * minimumWork || count() == 1) {
        call(m, n, a, b, c);
        return;
    }
    if (m >= n) {
        const size_t grain =
            std::max<size_t>(16, (minimumWork / (n * std::max<size_t>(k, 1)) + 15) / 16 * 16);
        parallelFor(m, grain, [&](size_t begin, size_t end) {
            call(end - begin, n, transposeA ? a + begin : a + begin * lda, b, c + begin * ldc);
        });
    } else {
        const size_t grain =
            std::max<size_t>(16, (minimumWork / (m * std::max<size_t>(k, 1)) + 15) / 16 * 16);
        parallelFor(n, grain, [&](size_t begin, size_t end) {
            call(m, end - begin, a, transposeB ? b + begin * ldb : b + begin, c + begin);
        });
    }
}

} // namespace vell
