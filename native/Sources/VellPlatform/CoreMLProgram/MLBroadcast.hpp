#pragma once

#include "MLOperation.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace vell {

// The numpy broadcast of several shapes (aligned at the last dimension), or a failure naming
// the operation.
std::vector<int64_t> broadcastShapes(MLOpContext& context,
                                     const std::vector<const std::vector<int64_t>*>& shapes);

// Strides of `shape` when read as `outShape` under broadcasting: 0 along repeated dimensions.
std::vector<size_t> broadcastStrides(const std::vector<int64_t>& shape, const std::vector<int64_t>& outShape);

// Calls f(outIndex, offsets) for every element of `outShape` in row-major order, with each
// input's element offset.
template <size_t N, typename F>
void broadcastWalk(const std::vector<int64_t>& outShape, const std::array<std::vector<size_t>, N>& strides,
                   F&& f) {
    const size_t rank = outShape.size();
    size_t total = 1;
    for (int64_t dim : outShape)
        total *= static_cast<size_t>(dim);
    std::vector<int64_t> index(rank, 0);
    std::array<size_t, N> offsets{};
    for (size_t k = 0; k < total; ++k) {
        f(k, offsets);
        for (size_t d = rank; d-- > 0;) {
            ++index[d];
            for (size_t n = 0; n < N; ++n)
                offsets[n] += strides[n][d];
            if (index[d] < outShape[d]) break;
            for (size_t n = 0; n < N; ++n)
                offsets[n] -= strides[n][d] * static_cast<size_t>(outShape[d]);
            index[d] = 0;
        }
    }
}

} // namespace vell
