// 1-D and 2-D convolution (groups, depthwise, strides, dilations, pad types valid, same,
// same_lower and custom) as an im2col matrix times the weight through OpenBLAS, and the
// per-channel normalizations. A compact weight is expanded a block of output channels at a time.
#include "MLOperation.hpp"
#include "MLRunBuffers.hpp"
#include "MLThreads.hpp"

#include <algorithm>
#include <cblas.h>
#include <cmath>

namespace vell {

namespace {

// Fp32 bytes of a compact weight expanded per sgemm call: each call is then large enough to keep
// every thread busy, and the tile stays small against a model's weights.
constexpr size_t tileBytes = size_t{4} << 20;

std::vector<MLTensor> one(MLTensor tensor) {
    return mlResults(std::move(tensor));
}

struct Axis {
    int64_t size = 1, kernel = 1, stride = 1, dilation = 1, before = 0, after = 0, output = 1;
};

std::vector<MLTensor> conv(MLOpContext& context) {
    const MLTensor& x = context.tensor("x");
    if (!x.holdsFloats() || (x.rank() != 3 && x.rank() != 4))
        context.fail("it needs a floating x of rank 3 or 4");
    // A plain fp16 weight held expanded is multiplied as it is: converting it again costs a pass
    // over it on every run (a detector's spectrum basis on every 32 ms window).
    const auto compact = context.compactOnly("weight");
    const MLTensor* dense = compact ? nullptr : &context.tensor("weight");
    const std::vector<int64_t>& w = compact ? compact->shape() : dense->shape;
    if (w.size() != x.rank() || !isFloatType(compact ? compact->dtype() : dense->dtype))
        context.fail("it needs a floating weight of x's rank");
    const size_t spatial = x.rank() - 2;
    const int64_t batch = x.shape[0], channels = x.shape[1], outChannels = w[0];
    const int64_t groups = context.integer("groups", 1);
    if (groups <= 0 || channels % groups != 0 || outChannels % groups != 0 || w[1] != channels / groups)
        context.fail("the weight " + shapeText(w) + " does not fit " + std::to_string(channels) +
                     " channels in " + std::to_string(groups) + " groups");
    const std::string padType = context.text("pad_type", "valid");
    std::vector<int64_t> strides(spatial, 1), dilations(spatial, 1), pad(2 * spatial, 0);
    if (context.has("strides")) strides = context.integers("strides");
    if (context.has("dilations")) dilations = context.integers("dilations");
    if (padType == "custom" && context.has("pad")) pad = context.integers("pad");
    if (strides.size() != spatial || dilations.size() != spatial || pad.size() != 2 * spatial)
        context.fail("strides, dilations and pad need one entry per spatial axis");
    // Both spatial forms run as 2-D: a 1-D convolution is one of height 1.
    Axis axes[2];
    for (size_t d = 0; d < spatial; ++d) {
        Axis& a = axes[2 - spatial + d];
        a.size = x.shape[2 + d];
        a.kernel = w[2 + d];
        a.stride = strides[d];
        a.dilation = dilations[d];
        if (a.stride <= 0 || a.dilation <= 0 || a.kernel <= 0)
            context.fail("strides, dilations and kernel must be positive");
        const int64_t span = a.dilation * (a.kernel - 1) + 1;
        if (padType == "valid") {
        } else if (padType == "custom") {
            a.before = pad[2 * d];
            a.after = pad[2 * d + 1];
            if (a.before < 0 || a.after < 0) context.fail("a pad is negative");
        } else if (padType == "same" || padType == "same_lower") {
            const int64_t out = (a.size + a.stride - 1) / a.stride;
            const int64_t total = std::max<int64_t>(0, (out - 1) * a.stride + span - a.size);
            a.before = padType == "same" ? total / 2 : total - total / 2;
            a.after = total - a.before;
        } else {
            context.fail("the pad type '" + padType + "' is unknown");
        }
        const int64_t padded = a.size + a.before + a.after;
        if (padded < span) context.fail("the kernel is larger than the padded input");
        a.output = (padded - span) / a.stride + 1;
    }
    const MLTensor* bias = context.optionalTensor("bias");
    if (bias && (!bias->holdsFloats() || bias->count() != static_cast<size_t>(outChannels)))
        context.fail("the bias needs one value per output channel");

    std::vector<int64_t> shape{batch, outChannels};
    for (size_t d = 0; d < spatial; ++d)
        shape.push_back(axes[2 - spatial + d].output);
    const auto groupChannels = static_cast<size_t>(channels / groups);
    // Every value is written below unless there are no input channels to sum.
    MLTensor out =
        groupChannels > 0 ? MLTensor::uninitialized(x.dtype, shape) : MLTensor::zeros(x.dtype, shape);
    const auto groupOutputs = static_cast<size_t>(outChannels / groups);
    const auto kernelArea = static_cast<size_t>(axes[0].kernel * axes[1].kernel);
    const auto columns = static_cast<size_t>(axes[0].output * axes[1].output);
    const size_t depth = groupChannels * kernelArea;
    const auto inputArea = static_cast<size_t>(axes[0].size * axes[1].size);
    if (columns == 0 || depth == 0) return one(std::move(out));

    // A pointwise convolution (kernel 1, stride 1, no padding) multiplies the input itself.
    bool pointwise = kernelArea == 1;
    for (const Axis& a : axes)
        pointwise = pointwise && a.stride == 1 && a.before == 0 && a.output == a.size;
    // A depthwise convolution (one input channel per group) runs as direct loops, output
    // channels split over the pool: an im2col and a product for each of an encoder's 1,024
    // groups took seconds over minutes of frames. One input channel in one group is a plain
    // product (a spectrum's basis of hundreds of filters), which the general path does far faster.
    const bool depthwise = groupChannels == 1 && groups > 1 && !pointwise;
    if (depthwise) {
        std::vector<float> expanded;
        const float* weights = dense ? dense->floats.data() : nullptr;
        if (!dense) {
            expanded.resize(static_cast<size_t>(outChannels) * kernelArea);
            compact->expandInParallel(0, expanded.size(), expanded.data());
            weights = expanded.data();
        }
        const Axis& ay = axes[0];
        const Axis& ax = axes[1];
        MLThreads::parallelFor(
            static_cast<size_t>(batch * outChannels), std::max<size_t>(1, (size_t{16} << 10) / (columns * kernelArea)),
            [&](size_t begin, size_t end) {
                for (size_t r = begin; r < end; ++r) {
                    const size_t n = r / static_cast<size_t>(outChannels), oc = r % static_cast<size_t>(outChannels);
                    const float* plane =
                        x.floats.data() + (n * static_cast<size_t>(channels) + oc / groupOutputs) * inputArea;
                    const float* kernel = weights + oc * kernelArea;
                    float* target = out.floats.data() + r * columns;
                    std::fill(target, target + columns, 0.0f);
                    for (int64_t oy = 0; oy < ay.output; ++oy) {
                        float* line = target + oy * ax.output;
                        for (int64_t ky = 0; ky < ay.kernel; ++ky) {
                            const int64_t iy = oy * ay.stride + ky * ay.dilation - ay.before;
                            if (iy < 0 || iy >= ay.size) continue;
                            const float* source = plane + iy * ax.size;
                            for (int64_t kx = 0; kx < ax.kernel; ++kx) {
                                const float weight = kernel[ky * ax.kernel + kx];
                                // Outputs ox whose input ox * stride + offset lies inside the row.
                                const int64_t offset = kx * ax.dilation - ax.before;
                                const int64_t lo = offset >= 0 ? 0 : (-offset + ax.stride - 1) / ax.stride;
                                const int64_t hi =
                                    ax.size - 1 - offset < 0
                                        ? 0
                                        : std::min(ax.output, (ax.size - 1 - offset) / ax.stride + 1);
                                if (ax.stride == 1)
                                    for (int64_t ox = lo; ox < hi; ++ox)
                                        line[ox] += weight * source[ox + offset];
                                else
                                    for (int64_t ox = lo; ox < hi; ++ox)
                                        line[ox] += weight * source[ox * ax.stride + offset];
                            }
                        }
                    }
                }
            });
    }
    // Every row of the patches is written for each group before it is read.
    std::vector<float> patches = MLRunBuffers::take(pointwise || depthwise ? 0 : depth * columns);
    const size_t block = std::max<size_t>(1, tileBytes / (depth * sizeof(float)));
    for (int64_t n = 0; n < (depthwise ? 0 : batch); ++n) {
        for (int64_t g = 0; g < groups; ++g) {
            const float* matrix = patches.data();
            if (pointwise)
                matrix =
                    x.floats.data() +
                    (static_cast<size_t>(n * channels) + static_cast<size_t>(g) * groupChannels) * inputArea;
            // im2col: row (channel, ky, kx), column (oy, ox); outside the input reads zero.
            // Channels split over the pool.
            MLThreads::parallelFor(
                pointwise ? 0 : groupChannels,
                std::max<size_t>(1, (size_t{16} << 10) / (kernelArea * columns)),
                [&](size_t firstChannel, size_t endChannel) {
                    for (size_t c = firstChannel; c < endChannel; ++c) {
                        const float* plane = x.floats.data() + (static_cast<size_t>(n * channels) +
                                                                static_cast<size_t>(g) * groupChannels + c) *
                                                                   inputArea;
                        for (int64_t ky = 0; ky < axes[0].kernel; ++ky) {
                            for (int64_t kx = 0; kx < axes[1].kernel; ++kx) {
                                float* row =
                                    patches.data() +
                                    ((c * static_cast<size_t>(axes[0].kernel) + static_cast<size_t>(ky)) *
                                         static_cast<size_t>(axes[1].kernel) +
                                     static_cast<size_t>(kx)) *
                                        columns;
                                for (int64_t oy = 0; oy < axes[0].output; ++oy) {
                                    const int64_t iy =
                                        oy * axes[0].stride + ky * axes[0].dilation - axes[0].before;
                                    for (int64_t ox = 0; ox < axes[1].output; ++ox) {
                                        const int64_t ix =
                                            ox * axes[1].stride + kx * axes[1].dilation - axes[1].before;
                                        const bool inside =
                                            iy >= 0 && iy < axes[0].size && ix >= 0 && ix < axes[1].size;
                                        row[static_cast<size_t>(oy * axes[1].output + ox)] =
                                            inside ? plane[static_cast<size_t>(iy * axes[1].size + ix)]
                                                   : 0.0f;
                                    }
                                }
                            }
                        }
                    }
                });
            float* target =
                out.floats.data() +
                (static_cast<size_t>(n * outChannels) + static_cast<size_t>(g) * groupOutputs) * columns;
            const size_t firstRow = static_cast<size_t>(g) * groupOutputs;
            if (dense) {
                MLThreads::sgemm(false, false, groupOutputs, columns, depth, 1.0f,
                                 dense->floats.data() + firstRow * depth, depth, matrix, columns, 0.0f,
                                 target, columns);
            } else if (columns >= sharedTileActivations) {
                forEachSharedWeightTile(*compact, firstRow, groupOutputs, depth, block * depth,
                                        [&](size_t first, size_t count, const float* tile) {
                                            MLThreads::sgemm(false, false, count, columns, depth, 1.0f, tile, depth,
                                                             matrix, columns, 0.0f, target + first * columns,
                                                             columns);
                                        });
            } else {
                forEachWeightTile(*compact, firstRow, groupOutputs, depth, block * depth,
                                  [&](size_t first, size_t count, const float* tile) {
                                      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans,
                                                  static_cast<int>(count), static_cast<int>(columns),
                                                  static_cast<int>(depth), 1.0f, tile,
                                                  static_cast<int>(depth), matrix, static_cast<int>(columns),
                                                  0.0f, target + first * columns, static_cast<int>(columns));
                                  });
            }
        }
    }
    // Bias and rounding one output row (batch entry, channel) at a time, rows split over the pool.
    MLThreads::parallelFor(static_cast<size_t>(batch * outChannels),
                           std::max<size_t>(1, (size_t{16} << 10) / columns), [&](size_t begin, size_t end) {
                               for (size_t r = begin; r < end; ++r) {
                                   float* row = out.floats.data() + r * columns;
                                   if (bias) {
                                       const float b = bias->floats[r % static_cast<size_t>(outChannels)];
                                       for (size_t k = 0; k < columns; ++k)
                                           row[k] += b;
                                   }
                                   roundToFloatType(row, columns, out.dtype);
                               }
                           });
    MLRunBuffers::give(std::move(patches));
    return one(std::move(out));
}

const MLTensor* channelParameter(MLOpContext& context, const char* name, size_t channels) {
    const MLTensor* parameter = context.optionalTensor(name);
    if (parameter && (!parameter->holdsFloats() || parameter->count() != channels))
        context.fail(std::string(name) + " needs one value per channel");
    return parameter;
}

// (x - mean) / sqrt(variance + epsilon) * gamma + beta per channel (dimension 1), with the
// statistics given (batch_norm) or taken over each instance's spatial values (instance_norm).
std::vector<MLTensor> normalize(MLOpContext& context, bool givenStatistics) {
    const MLTensor& x = context.tensor("x");
    if (!x.holdsFloats() || x.rank() < 2) context.fail("it needs a floating x of rank 2 or more");
    const auto channels = static_cast<size_t>(x.shape[1]);
    const size_t inner = stridesOf(x.shape)[1];
    const MLTensor* mean = givenStatistics ? &context.tensor("mean") : nullptr;
    const MLTensor* variance = givenStatistics ? &context.tensor("variance") : nullptr;
    if (givenStatistics)
        for (const MLTensor* parameter : {mean, variance})
            if (!parameter->holdsFloats() || parameter->count() != channels)
                context.fail("mean and variance need one value per channel");
    const MLTensor* gamma = channelParameter(context, "gamma", channels);
    const MLTensor* beta = channelParameter(context, "beta", channels);
    const double epsilon = context.number("epsilon", 1e-5f);
    // Every value is written below. Instances (batch entry, channel) split over the pool: an
    // encoder's batch norm over minutes of frames took seconds on one thread.
    MLTensor out = MLTensor::uninitialized(x.dtype, x.shape);
    const size_t instances = inner == 0 ? 0 : x.floats.size() / inner;
    MLThreads::parallelFor(instances, std::max<size_t>(1, (size_t{16} << 10) / std::max<size_t>(inner, 1)),
                           [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const size_t c = i % channels;
            const float* in = x.floats.data() + i * inner;
            float* to = out.floats.data() + i * inner;
            double m = 0, v = 0;
            if (givenStatistics) {
                m = mean->floats[c];
                v = variance->floats[c];
            } else {
                for (size_t k = 0; k < inner; ++k)
                    m += in[k];
                m /= static_cast<double>(inner);
                for (size_t k = 0; k < inner; ++k)
                    v += (in[k] - m) * (in[k] - m);
                v /= static_cast<double>(inner);
            }
            const double scale = 1.0 / std::sqrt(v + epsilon);
            const double g = gamma ? gamma->floats[c] : 1.0;
            if (beta)
                for (size_t k = 0; k < inner; ++k)
                    to[k] = static_cast<float>((in[k] - m) * scale * g + beta->floats[c]);
            else
                for (size_t k = 0; k < inner; ++k)
                    to[k] = static_cast<float>((in[k] - m) * scale * g);
            roundToFloatType(to, inner, x.dtype);
        }
    });
    return one(std::move(out));
}

} // namespace

void registerConvolutionOperations(MLOpTable& table) {
    table["conv"] = conv;
    table["batch_norm"] = [](MLOpContext& context) { return normalize(context, true); };
    table["instance_norm"] = [](MLOpContext& context) { return normalize(context, false); };
}

} // namespace vell
