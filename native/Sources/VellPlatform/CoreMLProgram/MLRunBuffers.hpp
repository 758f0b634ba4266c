#pragma once

#include <cstddef>
#include <vector>

namespace vell {

// Float storage for the tensors of one model run. The memory of a tensor the run releases is
// kept for the next one of about its size: a fresh allocation of megabytes faults in every page
// again, and on a virtual machine those faults cost more than all the arithmetic of an encoder.
// A run installs one on its calling thread for its duration (nested runs install their own);
// operations take their output storage from it on that thread. Pool threads never use it.
class MLRunBuffers {
  public:
    MLRunBuffers();
    ~MLRunBuffers();
    MLRunBuffers(const MLRunBuffers&) = delete;
    MLRunBuffers& operator=(const MLRunBuffers&) = delete;

    // `count` floats with unspecified contents: kept memory of the calling thread's run when
    // some fits, else a fresh allocation (zero-filled by the library), for which at least as
    // much kept memory is freed first.
    static std::vector<float> take(size_t count);
    // Keeps `values`' memory for a later take() of the calling thread's run; frees it when no run
    // is installed or it is small.
    static void give(std::vector<float>&& values);

  private:
    std::vector<std::vector<float>> kept_;
    size_t keptBytes_ = 0;
    MLRunBuffers* previous_ = nullptr;
};

} // namespace vell
