#include "MLThreads.hpp"

#include <algorithm>
#include <cblas.h>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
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

// Workers wait for a job's generation to change, then claim ranges until none are left. The
// caller claims ranges too, so a job finishes even while every worker is still waking.
class Pool {
  public:
    Pool() : count_(initialCount()) { openblas_set_num_threads(1); }

    void setCount(size_t count) {
        count = std::max<size_t>(1, count);
        std::lock_guard run(runMutex_);
        std::lock_guard lock(mutex_);
        count_ = count;
    }

    size_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    void run(size_t total, size_t grain, const std::function<void(size_t, size_t)>& body) {
        grain = std::max<size_t>(1, grain);
        std::unique_lock run(runMutex_, std::try_to_lock);
        size_t ranges = 0;
        if (run.owns_lock()) {
            std::lock_guard lock(mutex_);
            // Up to four ranges per thread, claimed as threads come free: on a busy machine a
            // thread that loses its core holds up a small share, not a whole one.
            ranges = std::min(count_ == 1 ? 1 : count_ * rangesPerThread, (total + grain - 1) / grain);
        }
        if (ranges <= 1) {
            if (total > 0) body(0, total);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            while (workers_.size() + 1 < std::min(ranges, count_))
                workers_.emplace_back([this] { serve(); });
            body_ = &body;
            total_ = total;
            ranges_ = ranges;
            claimed_ = 0;
            finished_ = 0;
            failure_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        work();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return finished_ == ranges_; });
        body_ = nullptr;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

  private:
    // Claims and runs ranges of the current job until none are left.
    void work() {
        for (;;) {
            size_t index = 0, ranges = 0, total = 0;
            const std::function<void(size_t, size_t)>* body = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (!body_ || claimed_ == ranges_) return;
                index = claimed_++;
                ranges = ranges_;
                total = total_;
                body = body_;
            }
            std::exception_ptr failure;
            try {
                (*body)(total * index / ranges, total * (index + 1) / ranges);
            } catch (...) {
                failure = std::current_exception();
            }
            bool last = false;
            {
                std::lock_guard lock(mutex_);
                if (failure && !failure_) failure_ = failure;
                last = ++finished_ == ranges_;
            }
            if (last) done_.notify_all();
        }
    }

    void serve() {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
            }
            work();
        }
    }

    std::mutex runMutex_; // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    size_t count_;
    const std::function<void(size_t, size_t)>* body_ = nullptr;
    size_t total_ = 0, ranges_ = 0, claimed_ = 0, finished_ = 0;
    uint64_t generation_ = 0;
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
