#pragma once

#include <cstddef>
#include <functional>

namespace vell {

// The one thread count every numeric kernel of the runtime shares: OpenBLAS's threads inside
// sgemm and a small pool of ours for the loops around it (one-row products, softmax rows). The
// two never run at once (a kernel either calls sgemm or splits its own loop), so one count bounds
// the cores a model run takes. The count starts at OpenBLAS's own (its environment variable or
// the core count); a runtime sets it once it knows how many cores it may use.
//
// Any thread may call any function. parallelFor() runs one split loop at a time: a call made
// while another runs (a nested call, or a second model run on another thread) runs inline on
// its caller, so it never waits for the pool.
class MLThreads {
  public:
    // Sets the count (at least 1) for OpenBLAS and the pool. Waits for a running split loop.
    static void setCount(size_t count);
    static size_t count();

    // Runs body(begin, end) over contiguous ranges covering [0, total) exactly once, each at
    // least `grain` long (but the last), on up to count() threads including the caller, and
    // returns when every range is done. An exception from a range is rethrown here after the
    // others finish.
    static void parallelFor(size_t total, size_t grain, const std::function<void(size_t, size_t)>& body);
};

} // namespace vell
