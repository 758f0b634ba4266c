#pragma once

#include <cstddef>
#include <functional>

namespace vell {

// The one set of threads every numeric kernel of the runtime uses: a small pool of ours. OpenBLAS
// runs on one thread, inside the pool's ranges: its own threads spin for a while after every
// call, and against a pool of the same size they fought over the cores (on a busy machine eight
// threads ran slower than two). A large product is split into blocks of its result instead, one
// single-threaded sgemm per range, so expanding a compact tile and multiplying it happen on the
// same thread. The count starts at the core count (or OPENBLAS_NUM_THREADS when set); a runtime
// sets it once it knows how many cores it may use.
//
class MLThreads {
  public:
    // Sets the pool's count (at least 1). Waits for a running split loop.
    static void setCount(size_t count);
    static size_t count();

    // Runs body(begin, end) over contiguous ranges covering [0, total) exactly once, each at
    // least `grain` long (but the last) and at most four per thread, on up to count() threads
    // including the caller, and
    // returns when every range is done. An exception from a range is rethrown here after the
    // others finish.
    static void parallelFor(size_t total, size_t grain, const std::function<void(size_t, size_t)>& body);

    // C = alpha * op(A) * op(B) + beta * C in row-major order, as cblas_sgemm takes it (op
    // transposes when asked; A is m x k and B k x n after op). Products large enough to share are
    // split into blocks of C's rows or columns over the pool.
    static void sgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, float alpha,
                      const float* a, size_t lda, const float* b, size_t ldb, float beta, float* c,
                      size_t ldc);
};

} // namespace vell
