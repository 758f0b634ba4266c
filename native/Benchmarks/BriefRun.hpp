#pragma once

#include <cstdlib>
#include <cstring>

namespace vell::bench {

// VELL_BENCH_BRIEF=1 (scripts/test-benchmarks, in CI) asks for a check that the benchmark still
// runs, not for its figures: the benchmarks with large inputs then take small ones.
inline bool brief() {
    const char* value = std::getenv("VELL_BENCH_BRIEF");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// `full`, or `small` in a brief run.
template <class T> T sized(T full, T small) {
    return brief() ? small : full;
}

} // namespace vell::bench
