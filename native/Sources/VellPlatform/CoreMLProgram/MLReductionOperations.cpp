// Reductions over any set of axes, and layer normalization. Sums accumulate in double.
#include "MLOperation.hpp"
#include "MLThreads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vell {

namespace {

// Takes the tensor by value and moves it on, so a caller that passes std::move(out) hands over its
// buffers without a copy.
std::vector<MLTensor> one(MLTensor tensor) {
    return mlResults(std::move(tensor));
}

// argmax and argmin take their own path in reduce(), since they yield positions; the other kinds
// share one accumulator per output element.
enum class Reduction { sum, mean, max, min, prod, l1, l2, sumSquare, logSumExp, argmax, argmin };

struct Plan {
    std::vector<int64_t> kept;     // output shape with keep_dims
    std::vector<int64_t> output;   // declared output shape
    std::vector<size_t> outStride; // per input dimension: stride into the output, 0 when reduced
    // Input elements that fall into each output element: the product of the reduced lengths, 1
    // when no axis is reduced. It is the divisor for the mean.
    size_t reducedCount = 1;
};

// Works out where each input element lands. For x of shape [2, 3, 4] reduced over axis 1, kept is
// [2, 1, 4] with strides [4, 4, 1], outStride becomes [4, 0, 1] and reducedCount is 3; output is
// [2, 4], or [2, 1, 4] with keepDims. The axes must already be in range and free of duplicates.
Plan plan(MLOpContext& context, const MLTensor& x, const std::vector<size_t>& axes, bool keepDims) {
    Plan p;
    p.kept = x.shape;
    for (size_t a : axes) {
        p.reducedCount *= static_cast<size_t>(x.shape[a]);
        p.kept[a] = 1;
    }
    const auto strides = stridesOf(p.kept);
    p.outStride.assign(x.rank(), 0);
    for (size_t d = 0; d < x.rank(); ++d)
        if (std::find(axes.begin(), axes.end(), d) == axes.end()) p.outStride[d] = strides[d];
    for (size_t d = 0; d < x.rank(); ++d)
        if (keepDims || std::find(axes.begin(), axes.end(), d) == axes.end()) p.output.push_back(p.kept[d]);
    // Shape [2, 0] over axis 1 would leave two results with no input to make them from, so it
    // fails. Shape [0, 0] over axis 1 passes, because the result is empty too.
    if (p.reducedCount == 0 && x.count() == 0 && elementCount(p.kept) > 0)
        context.fail("it reduces over an empty axis");
    return p;
}

// Calls f(inputOffset, outputOffset) for every input element in row-major order.
template <typename F> void walk(const MLTensor& x, const Plan& p, F&& f) {
    const size_t total = x.count();
    std::vector<int64_t> index(x.rank(), 0);
    size_t out = 0;
    for (size_t k = 0; k < total; ++k) {
        f(k, out);
        // Advances the index like an odometer, last dimension first, and keeps the output offset
        // in step without multiplying out the full index. For shape [2, 3] reduced over axis 0,
        // outStride is [0, 1]: the offset runs 0, 1, 2, reaches 3, drops back by 1 * 3 to 0 and
        // repeats for the second row. The test comes before the decrement, so the unsigned d can
        // reach 0 and still end the loop.
        for (size_t d = x.rank(); d-- > 0;) {
            out += p.outStride[d];
            if (++index[d] < x.shape[d]) break;
            out -= p.outStride[d] * static_cast<size_t>(x.shape[d]);
            index[d] = 0;
        }
    }
}

// Settles the axes, lets plan() map input to output, then walks x once (twice for logSumExp),
// folding each value into its output slot. The slots are doubles whatever the input type, and are
// converted only at the end.
std::vector<MLTensor> reduce(MLOpContext& context, Reduction kind) {
    const MLTensor& x = context.tensor("x");
    if (x.dtype == MLDataType::string || x.dtype == MLDataType::boolean) context.fail("it needs numbers");
    const bool keepDims = context.boolean("keep_dims", false);
    std::vector<size_t> axes;
    const bool arg = kind == Reduction::argmax || kind == Reduction::argmin;
    if (arg) {
        // Checked first because a scalar has no axis for the default of -1 to refer to.
        if (x.rank() == 0) context.fail("it needs a tensor of rank 1 or more");
        axes.push_back(normalizedAxis(context, context.integer("axis", -1), x.rank()));
    } else if (context.has("axes")) {
        // An empty list differs from a missing one: it reduces nothing and each element is its own
        // group, while a missing list reduces every axis.
        for (int64_t a : context.integers("axes")) {
            const size_t axis = normalizedAxis(context, a, x.rank());
            // Compared after normalizing, so that 1 and -1 on a rank 2 tensor count as the same
            // axis. A repeat would multiply reducedCount twice and give a wrong mean.
            if (std::find(axes.begin(), axes.end(), axis) != axes.end())
                context.fail("an axis is named twice");
            axes.push_back(axis);
        }
    } else {
        for (size_t d = 0; d < x.rank(); ++d)
            axes.push_back(d);
    }
    const Plan p = plan(context, x, axes, keepDims);
    const size_t outCount = elementCount(p.kept);
    if (p.reducedCount == 0 && outCount > 0) context.fail("it reduces over an empty axis");

    if (arg) {
        const size_t axis = axes[0];
        // Distance between neighbours along the axis, used below to recover a position from a flat
        // offset. For shape [2, 3, 4] and axis 1 it is 4, and offset 17 gives 17 / 4 = 4, then 4 %
        // 3 = position 1.
        const size_t inner = stridesOf(x.shape)[axis];
        const auto length = static_cast<size_t>(x.shape[axis]);
        const std::string typeName = context.text("output_dtype", "int32");
        const auto type = mlDataTypeNamed(typeName);
        if (!type || (*type != MLDataType::int32 && *type != MLDataType::uint16))
            context.fail("the index type '" + typeName + "' is not int32 or uint16");
        // A length of exactly 65536 is still allowed, since its highest index is 65535.
        if (*type == MLDataType::uint16 && length > 65536)
            context.fail("an axis of " + std::to_string(length) + " has indices beyond uint16");
        MLTensor out = MLTensor::zeros(*type, p.output);
        std::vector<double> best(outCount, 0.0);
        // Marks outputs that have taken a first value. Without it the initial 0.0 in best would
        // compete as if it were data, and argmax over negative numbers would never pick one.
        std::vector<bool> seen(outCount, false);
        walk(x, p, [&](size_t in, size_t o) {
            const double v = x.valueAt(in);
            // The comparison is strict, so among equal values the earliest position wins.
            const bool better = kind == Reduction::argmax ? v > best[o] : v < best[o];
            if (!seen[o] || better) {
                seen[o] = true;
                best[o] = v;
                out.ints[o] = static_cast<int32_t>((in / inner) % length);
            }
        });
        return one(std::move(out));
    }

    // Each accumulator starts at the neutral value of its reduction: 0 for sums, 1 for products,
    // and the infinity that any finite value replaces for max and min.
    std::vector<double> acc(outCount, 0.0);
    if (kind == Reduction::max || kind == Reduction::logSumExp)
        std::fill(acc.begin(), acc.end(), -std::numeric_limits<double>::infinity());
    if (kind == Reduction::min) std::fill(acc.begin(), acc.end(), std::numeric_limits<double>::infinity());
    if (kind == Reduction::prod) std::fill(acc.begin(), acc.end(), 1.0);
    std::vector<double> largest;
    // A first pass finds the largest value of each group, so that the main pass sums exp(v -
    // largest), whose terms are at most 1 for finite input. For the values 1000 and 1000,
    // exp(1000) would overflow a double; here the sum is 1 + 1 = 2 and the result 1000 + log(2),
    // about 1000.693. The accumulators must return to 0 before that pass.
    if (kind == Reduction::logSumExp) {
        walk(x, p, [&](size_t in, size_t o) { acc[o] = std::max(acc[o], x.valueAt(in)); });
        largest = acc;
        std::fill(acc.begin(), acc.end(), 0.0);
    }
    walk(x, p, [&](size_t in, size_t o) {
        const double v = x.valueAt(in);
        switch (kind) {
        case Reduction::sum:
        case Reduction::mean:
            acc[o] += v;
            break;
        case Reduction::max:
            acc[o] = std::max(acc[o], v);
            break;
        case Reduction::min:
            acc[o] = std::min(acc[o], v);
            break;
        case Reduction::prod:
            acc[o] *= v;
            break;
        case Reduction::l1:
            acc[o] += std::fabs(v);
            break;
        case Reduction::l2:
        case Reduction::sumSquare:
            acc[o] += v * v;
            break;
        case Reduction::logSumExp:
            acc[o] += std::exp(v - largest[o]);
            break;
        default:
            break;
        }
    });
    MLTensor out = MLTensor::zeros(x.dtype, p.output);
    for (size_t o = 0; o < outCount; ++o) {
        double v = acc[o];
        // reducedCount cannot be 0 here: plan() has refused that case unless there are no outputs,
        // and then this loop does not run.
        if (kind == Reduction::mean) v /= static_cast<double>(p.reducedCount);
        if (kind == Reduction::l2) v = std::sqrt(v);
        if (kind == Reduction::logSumExp) v = largest[o] + std::log(v);
        if (out.holdsFloats())
            out.floats[o] = roundToFloatType(static_cast<float>(v), out.dtype);
        else
            out.ints[o] = wrapToIntegerType(static_cast<int64_t>(v), out.dtype);
    }
    return one(std::move(out));
}

// Normalizes over trailing axes: (x - mean) / sqrt(variance + epsilon) * gamma + beta.
std::vector<MLTensor> layerNorm(MLOpContext& context) {
    const MLTensor& x = context.tensor("x");
    if (!x.holdsFloats()) context.fail("it needs a floating input");
    std::vector<size_t> axes;
    if (context.has("axes")) {
        for (int64_t a : context.integers("axes"))
            axes.push_back(normalizedAxis(context, a, x.rank()));
    } else {
        for (size_t d = 0; d < x.rank(); ++d)
            axes.push_back(d);
    }
    // Sorted axes put duplicates next to each other, give the first and last axis at the ends, and
    // make normalizedShape follow the order of x, so axes [2, 1] and [1, 2] mean the same.
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) context.fail("an axis is named twice");
    std::vector<int64_t> normalizedShape;
    for (size_t a : axes)
        normalizedShape.push_back(x.shape[a]);
    const size_t group = elementCount(normalizedShape);
    const MLTensor* gamma = context.optionalTensor("gamma");
    const MLTensor* beta = context.optionalTensor("beta");
    // The shapes must match exactly, with no broadcasting, because the loops below read gamma and
    // beta with the same flat index k that counts through a group.
    for (const MLTensor* parameter : {gamma, beta})
        if (parameter && (!parameter->holdsFloats() || parameter->shape != normalizedShape))
            context.fail("gamma and beta need the shape " + shapeText(normalizedShape));
    // Keeps the scale finite for a group of equal values: its variance is 0, each difference from
    // the mean is 0, and the result is beta, or 0 without one.
    const double epsilon = context.number("epsilon", 1e-5f);

    // Consecutive axes (the usual case, the channels of a [batch, channels, 1, sequence] layout
    // included) are normalized where they lie: the tensor is [outer, group, inner], and each task
    // normalizes a run of inner positions of one outer entry, split over the pool.
    const bool consecutive = axes.empty() || axes.back() - axes.front() + 1 == axes.size();
    // With sorted, distinct axes the span equals the count only when there are no gaps: [1, 2]
    // spans 2 and qualifies, [0, 2] spans 3 and does not. For shape [2, 8, 1, 5] and axis 1, outer
    // is 2, group 8 and inner 5.
    if (consecutive) {
        const size_t first = axes.empty() ? x.rank() : axes.front();
        const size_t last = axes.empty() ? x.rank() : axes.back() + 1;
        size_t outer = 1, inner = 1;
        for (size_t d = 0; d < first; ++d)
            outer *= static_cast<size_t>(x.shape[d]);
        for (size_t d = last; d < x.rank(); ++d)
            inner *= static_cast<size_t>(x.shape[d]);
        MLTensor out = MLTensor::uninitialized(x.dtype, x.shape);
        // Must precede the divisions below: an empty tensor can have a group or inner of 0, and
        // both go into a divisor.
        if (out.floats.empty()) return one(std::move(out));
        if (inner == 1) {
            // The last axes normalized: each group is one contiguous row. Sums in four lanes,
            // which the compiler vectorizes, where a single running sum could not be.
            MLThreads::parallelFor(outer, std::max<size_t>(1, (size_t{16} << 10) / group), [&](size_t begin, size_t end) {
                for (size_t o = begin; o < end; ++o) {
                    const float* in = x.floats.data() + o * group;
                    float* to = out.floats.data() + o * group;
                    double lanes[4] = {};
                    for (size_t k = 0; k < group; ++k)
                        lanes[k % 4] += in[k];
                    const double mean = (lanes[0] + lanes[1] + lanes[2] + lanes[3]) / static_cast<double>(group);
                    // The lanes are reused for the squared differences, so the sums behind the
                    // mean have to be cleared first.
                    std::fill(lanes, lanes + 4, 0.0);
                    for (size_t k = 0; k < group; ++k) {
                        const double d = in[k] - mean;
                        lanes[k % 4] += d * d;
                    }
                    // Divides by the full count, not by one less. The row [1, 3] has mean 2 and
                    // variance 1, so it becomes very nearly [-1, 1].
                    const double variance = (lanes[0] + lanes[1] + lanes[2] + lanes[3]) / static_cast<double>(group);
                    const double scale = 1.0 / std::sqrt(variance + epsilon);
                    for (size_t k = 0; k < group; ++k) {
                        double v = (in[k] - mean) * scale;
                        if (gamma) v *= gamma->floats[k];
                        if (beta) v += beta->floats[k];
                        to[k] = static_cast<float>(v);
                    }
                    roundToFloatType(to, group, x.dtype);
                }
            });
            return one(std::move(out));
        }
        // Inner positions handled by one task. The fixed size lets each thread keep its means and
        // scales in small arrays on the stack.
        constexpr size_t run = 256;
        const size_t runs = (inner + run - 1) / run;
        // The second argument shrinks as tasks grow, so that this many tasks cover about 16384
        // values, and is never below 1: a group of 8 with full runs of 256 gives 8.
        MLThreads::parallelFor(
            outer * runs, std::max<size_t>(1, (size_t{16} << 10) / (group * std::min(inner, run))),
            [&](size_t begin, size_t end) {
                double mean[run], scale[run];
                for (size_t task = begin; task < end; ++task) {
                    // Splits the task number into an outer entry and a starting position. With
                    // inner 600 there are 3 runs, so task 5 is outer entry 1 from position 512,
                    // with the remaining n = 88 positions.
                    const size_t o = task / runs;
                    const size_t i0 = task % runs * run;
                    const size_t n = std::min(run, inner - i0);
                    const float* in = x.floats.data() + o * group * inner + i0;
                    float* to = out.floats.data() + o * group * inner + i0;
                    std::fill(mean, mean + n, 0.0);
                    std::fill(scale, scale + n, 0.0);
                    // Goes through the group outside and the positions inside, so memory is read
                    // in consecutive stretches instead of jumping by inner for each value of one
                    // group.
                    for (size_t k = 0; k < group; ++k)
                        for (size_t i = 0; i < n; ++i)
                            mean[i] += in[k * inner + i];
                    for (size_t i = 0; i < n; ++i)
                        mean[i] /= static_cast<double>(group);
                    for (size_t k = 0; k < group; ++k)
                        for (size_t i = 0; i < n; ++i) {
                            const double d = in[k * inner + i] - mean[i];
                            scale[i] += d * d;
                        }
                    // Until here scale held the sum of squared differences; now it becomes the
                    // factor that the last loop multiplies by.
                    for (size_t i = 0; i < n; ++i)
                        scale[i] = 1.0 / std::sqrt(scale[i] / static_cast<double>(group) + epsilon);
                    for (size_t k = 0; k < group; ++k) {
                        for (size_t i = 0; i < n; ++i) {
                            double v = (in[k * inner + i] - mean[i]) * scale[i];
                            // Indexed by k alone: all inner positions share the same gamma and
                            // beta entry.
                            if (gamma) v *= gamma->floats[k];
                            if (beta) v += beta->floats[k];
                            to[k * inner + i] = static_cast<float>(v);
                        }
                        // Rounds only the n values this task wrote. The rest of the row belongs to
                        // other runs, which other threads may be writing.
                        roundToFloatType(to + k * inner, n, x.dtype);
                    }
                }
            });
        return one(std::move(out));
    }

    // Other axes are moved last, normalized in place, and moved back.
    std::vector<size_t> order;
    // The untouched axes come first and the normalized ones last, still ascending, so each group
    // is contiguous and in the order of gamma and beta. For rank 4 and axes [0, 2] the order is
    // [1, 3, 0, 2]. The binary search relies on the sort above.
    for (size_t d = 0; d < x.rank(); ++d)
        if (!std::binary_search(axes.begin(), axes.end(), d)) order.push_back(d);
    order.insert(order.end(), axes.begin(), axes.end());
    bool trailing = true;
    for (size_t d = 0; d < order.size(); ++d)
        trailing = trailing && order[d] == d;
    std::vector<int64_t> movedShape;
    for (size_t d : order)
        movedShape.push_back(x.shape[d]);
    std::vector<float> values = trailing ? x.floats : permutedValues(x.floats, x.shape, order);

    // A group of 0 values would divide by zero; there is nothing to normalize then.
    const size_t groups = group == 0 ? 0 : values.size() / group;
    for (size_t g = 0; g < groups; ++g) {
        float* in = values.data() + g * group;
        double mean = 0;
        for (size_t k = 0; k < group; ++k)
            mean += in[k];
        mean /= static_cast<double>(group);
        double variance = 0;
        for (size_t k = 0; k < group; ++k)
            variance += (in[k] - mean) * (in[k] - mean);
        variance /= static_cast<double>(group);
        // Mean and scale are both final before the next loop overwrites the group they were
        // computed from.
        const double scale = 1.0 / std::sqrt(variance + epsilon);
        for (size_t k = 0; k < group; ++k) {
            double v = (in[k] - mean) * scale;
            if (gamma) v *= gamma->floats[k];
            if (beta) v += beta->floats[k];
            in[k] = roundToFloatType(static_cast<float>(v), x.dtype);
        }
    }
    if (!trailing) {
        // The inverse permutation: order [1, 3, 0, 2] gives back [2, 0, 3, 1], which takes a moved
        // shape [3, 5, 2, 4] to the original [2, 3, 4, 5].
        std::vector<size_t> back(order.size());
        for (size_t d = 0; d < order.size(); ++d)
            back[order[d]] = d;
        values = permutedValues(values, movedShape, back);
    }
    MLTensor out = MLTensor::floatTensor(x.dtype, x.shape, std::move(values));
    return one(std::move(out));
}

} // namespace

void registerReductionOperations(MLOpTable& table) {
    const std::pair<const char*, Reduction> reductions[] = {
        {"reduce_sum", Reduction::sum},
        {"reduce_mean", Reduction::mean},
        {"reduce_max", Reduction::max},
        {"reduce_min", Reduction::min},
        {"reduce_prod", Reduction::prod},
        {"reduce_l1_norm", Reduction::l1},
        {"reduce_l2_norm", Reduction::l2},
        {"reduce_sum_square", Reduction::sumSquare},
        {"reduce_log_sum_exp", Reduction::logSumExp},
        {"reduce_argmax", Reduction::argmax},
        {"reduce_argmin", Reduction::argmin},
    };
    // The capture copies kind into each function, since the array it comes from is gone once
    // registration returns. The names must match the keys in mlOperationParameters().
    for (const auto& [name, kind] : reductions)
        table[name] = [kind = kind](MLOpContext& context) { return reduce(context, kind); };
    table["layer_norm"] = layerNorm;
}

} // namespace vell
