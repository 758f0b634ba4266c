#pragma once

#include "MLOperation.hpp"
#include "MLThreads.hpp"

#include <algorithm>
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

// Like broadcastWalk, but in runs along the innermost dimension left once adjacent dimensions
// that read contiguously for every input are merged: f(outIndex, offsets, length, steps), where
// input n's elements are offsets[n] + i * steps[n] for i < length. Each run is a plain loop.
// Adjacent dimensions merged where they read contiguously for every input, innermost first;
// false when the shape holds no element.
template <size_t N>
bool mergedRuns(const std::vector<int64_t>& outShape, const std::array<std::vector<size_t>, N>& strides,
                std::vector<size_t>& sizes, std::vector<std::array<size_t, N>>& steps) {
    for (size_t d = outShape.size(); d-- > 0;) {
        const auto size = static_cast<size_t>(outShape[d]);
        if (size == 0) return false;
        if (size == 1) continue;
        std::array<size_t, N> step{};
        for (size_t n = 0; n < N; ++n)
            step[n] = strides[n][d];
        if (!sizes.empty()) {
            bool merges = true;
            for (size_t n = 0; n < N; ++n)
                merges = merges && step[n] == steps.back()[n] * sizes.back();
            if (merges) {
                sizes.back() *= size;
                continue;
            }
        }
        sizes.push_back(size);
        steps.push_back(step);
    }
    if (sizes.empty()) {
        sizes.push_back(1);
        steps.push_back({});
    }
    return true;
}

// broadcastRuns with the output split over the pool in ranges of whole or partial runs; f must
// be safe to call from several threads for disjoint outputs.
template <size_t N, typename F>
void broadcastRunsParallel(const std::vector<int64_t>& outShape,
                           const std::array<std::vector<size_t>, N>& strides, F&& f) {
    std::vector<size_t> sizes;
    std::vector<std::array<size_t, N>> steps;
    if (!mergedRuns<N>(outShape, strides, sizes, steps)) return;
    size_t total = 1;
    for (size_t size : sizes)
        total *= size;
    MLThreads::parallelFor(total, size_t{16} << 10, [&](size_t begin, size_t end) {
        std::vector<size_t> index(sizes.size(), 0);
        std::array<size_t, N> offsets{};
        for (size_t d = 0, rest = begin; d < sizes.size(); ++d) {
            index[d] = rest % sizes[d];
            rest /= sizes[d];
            for (size_t n = 0; n < N; ++n)
                offsets[n] += index[d] * steps[d][n];
        }
        for (size_t k = begin; k < end;) {
            const size_t length = std::min(sizes[0] - index[0], end - k);
            f(k, offsets, length, steps[0]);
            k += length;
            for (size_t n = 0; n < N; ++n)
                offsets[n] += length * steps[0][n];
            index[0] += length;
            for (size_t d = 0; d < sizes.size() && index[d] == sizes[d]; ++d) {
                for (size_t n = 0; n < N; ++n)
                    offsets[n] -= steps[d][n] * sizes[d];
                index[d] = 0;
                if (d + 1 == sizes.size()) break;
                for (size_t n = 0; n < N; ++n)
                    offsets[n] += steps[d + 1][n];
                ++index[d + 1];
            }
        }
    });
}

template <size_t N, typename F>
void broadcastRuns(const std::vector<int64_t>& outShape, const std::array<std::vector<size_t>, N>& strides,
                   F&& f) {
    // Merged dimensions, innermost first.
    std::vector<size_t> sizes;
    std::vector<std::array<size_t, N>> steps;
    for (size_t d = outShape.size(); d-- > 0;) {
        const auto size = static_cast<size_t>(outShape[d]);
        if (size == 0) return;
        if (size == 1) continue;
        std::array<size_t, N> step{};
        for (size_t n = 0; n < N; ++n)
            step[n] = strides[n][d];
        if (!sizes.empty()) {
            bool merges = true;
            for (size_t n = 0; n < N; ++n)
                merges = merges && step[n] == steps.back()[n] * sizes.back();
            if (merges) {
                sizes.back() *= size;
                continue;
            }
        }
        sizes.push_back(size);
        steps.push_back(step);
    }
    if (sizes.empty()) {
        sizes.push_back(1);
        steps.push_back({});
    }
    const size_t length = sizes[0];
    const size_t outer = sizes.size();
    std::vector<size_t> index(outer, 0);
    std::array<size_t, N> offsets{};
    for (size_t k = 0;; k += length) {
        f(k, offsets, length, steps[0]);
        size_t d = 1;
        for (; d < outer; ++d) {
            for (size_t n = 0; n < N; ++n)
                offsets[n] += steps[d][n];
            if (++index[d] < sizes[d]) break;
            for (size_t n = 0; n < N; ++n)
                offsets[n] -= steps[d][n] * sizes[d];
            index[d] = 0;
        }
        if (d == outer) return;
    }
}

} // namespace vell
