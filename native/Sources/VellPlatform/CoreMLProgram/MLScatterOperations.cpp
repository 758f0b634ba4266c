// Operations that write into a copy of a tensor (scatter, scatter_along_axis, scatter_nd) and
// topk. Indices out of range fail the run instead of writing outside a tensor; where several
// updates meet one element they apply in order.
#include "MLOperation.hpp"

#include <algorithm>
#include <numeric>
#include <type_traits>

namespace vell {

namespace {

// Registers three scatter operations and a top-k selection in the operation table. Each scatter
// copies the data, checks the shape of its updates, and turns every update into a pair of flat
// offsets, one into the copy and one into the updates. Those pairs go to one shared element step,
// which combines the old and new value by the chosen mode and stores the result in the data's
// type. The selection instead sorts positions along an axis and copies the first k.
enum class ScatterMode { update, add, sub, mul, div, max, min };

// Ends without a return after the last line, so it relies on fail() not coming back.
ScatterMode scatterMode(MLOpContext& context) {
    // The operation reference's default is "add".
    const std::string mode = context.text("mode", "add");
    if (mode == "update") return ScatterMode::update;
    if (mode == "add") return ScatterMode::add;
    if (mode == "sub") return ScatterMode::sub;
    if (mode == "mul") return ScatterMode::mul;
    if (mode == "div") return ScatterMode::div;
    if (mode == "max") return ScatterMode::max;
    if (mode == "min") return ScatterMode::min;
    context.fail("the mode '" + mode + "' is unknown");
}

template <typename T> T combined(ScatterMode mode, T current, T update) {
    switch (mode) {
    case ScatterMode::update:
        return update;
    case ScatterMode::add:
        return current + update;
    case ScatterMode::sub:
        return current - update;
    case ScatterMode::mul:
        return current * update;
    case ScatterMode::div:
        // Integer division by zero is undefined in C++, so it is skipped and 0 comes back; apply()
        // then fails the run before that 0 is stored. Floats divide as usual and give infinity or
        // NaN.
        if constexpr (std::is_integral_v<T>) {
            if (update == 0) return 0;
        }
        return current / update;
    case ScatterMode::max:
        return std::max(current, update);
    case ScatterMode::min:
        return std::min(current, update);
    }
    return update;
}

// Copies `data` and checks that `updates` is of its type.
MLTensor scatterTarget(MLOpContext& context, const MLTensor& data, const MLTensor& updates) {
    // Bools and strings are refused here, so apply() needs only a float and an integer branch.
    if (data.dtype == MLDataType::string || data.holdsBools()) context.fail("it takes numbers only");
    if (updates.dtype != data.dtype) context.fail("the updates are not of the data's type");
    return data;
}

// Offsets are flat and not checked here, so callers must have validated indices and shapes. Calls
// with the same `to` accumulate, because the current value is read from `out`: with add, a 1 hit
// by updates 2 and 3 becomes 3, then 6.
void apply(MLOpContext& context, ScatterMode mode, MLTensor& out, size_t to, const MLTensor& updates,
           size_t from) {
    if (out.holdsFloats()) {
        out.floats[to] = roundToFloatType(combined(mode, out.floats[to], updates.floats[from]), out.dtype);
    } else {
        const int64_t value = combined<int64_t>(mode, out.ints[to], updates.ints[from]);
        if (mode == ScatterMode::div && updates.ints[from] == 0) context.fail("an update divides by zero");
        out.setInteger(to, value);
    }
}

const MLTensor& integerIndices(MLOpContext& context) {
    const MLTensor& indices = context.tensor("indices");
    if (!isIntegerType(indices.dtype) || indices.holdsBools()) context.fail("indices must be integers");
    return indices;
}

// Negative indices count from the end: with n = 5, -1 becomes 4, while -6 becomes -1 and fails.
// With n = 0 every index fails.
int64_t checkedIndex(MLOpContext& context, int64_t index, int64_t n) {
    const int64_t at = index < 0 ? index + n : index;
    if (at < 0 || at >= n) context.fail("the index " + std::to_string(index) + " is out of range");
    return at;
}

} // namespace

void registerScatterOperations(MLOpTable& table) {
    table["scatter"] = [](MLOpContext& context) {
        const MLTensor& data = context.tensor("data");
        const MLTensor& indices = integerIndices(context);
        const MLTensor& updates = context.tensor("updates");
        MLTensor out = scatterTarget(context, data, updates);
        const ScatterMode mode = scatterMode(context);
        const size_t axis = normalizedAxis(context, context.integer("axis", 0), data.rank());
        if (indices.rank() != 1) context.fail("indices must be a vector");
        // Data [2, 3] with axis 1 and two indices needs updates [2, 2]. apply() reads the updates
        // by flat offset, so a smaller tensor must be stopped here.
        std::vector<int64_t> expected = data.shape;
        expected[axis] = indices.shape[0];
        if (updates.shape != expected) context.fail("the updates are not shaped " + shapeText(expected));
        const auto strides = stridesOf(data.shape);
        // Elements split into outer blocks before the axis and inner runs after it. Empty data
        // gets outer = 0, since an empty axis would make the divisor zero.
        const size_t outer =
            data.count() == 0 ? 0 : data.count() / (static_cast<size_t>(data.shape[axis]) * strides[axis]);
        const size_t inner = strides[axis];
        const auto count = static_cast<size_t>(indices.shape[0]);
        // Indices form the outermost loop, so a later duplicate is applied after the earlier one.
        // For data [2, 3], axis 1 and indices [2, 0], j = 0 in block o = 1 writes element (1 * 3 +
        // 2) * 1 + 0 = 5 from update (1 * 2 + 0) * 1 + 0 = 2.
        for (size_t j = 0; j < count; ++j) {
            const auto at =
                static_cast<size_t>(checkedIndex(context, indices.integerAt(j), data.shape[axis]));
            for (size_t o = 0; o < outer; ++o)
                for (size_t i = 0; i < inner; ++i)
                    apply(context, mode, out, (o * static_cast<size_t>(data.shape[axis]) + at) * inner + i,
                          updates, (o * count + j) * inner + i);
        }
        return mlResults(std::move(out));
    };
    table["scatter_along_axis"] = [](MLOpContext& context) {
        const MLTensor& data = context.tensor("data");
        const MLTensor& indices = integerIndices(context);
        const MLTensor& updates = context.tensor("updates");
        MLTensor out = scatterTarget(context, data, updates);
        const ScatterMode mode = scatterMode(context);
        const size_t axis = normalizedAxis(context, context.integer("axis", 0), data.rank());
        // The rank is settled before the loop below reads indices.shape[d]. Along the axis itself
        // the lengths may differ.
        if (indices.shape != updates.shape || indices.rank() != data.rank())
            context.fail("indices and updates need one shape, of the data's rank");
        for (size_t d = 0; d < data.rank(); ++d)
            if (d != axis && indices.shape[d] != data.shape[d])
                context.fail("indices differ from the data off the axis");
        const auto strides = stridesOf(data.shape);
        const auto updateStrides = stridesOf(updates.shape);
        for (size_t k = 0; k < updates.count(); ++k) {
            // Peels the coordinates off flat update k, outermost first, and rebuilds the offset
            // with the data's strides. With data [2, 3], updates [2, 2] and axis 1, k = 3 is (1,
            // 1); an index of 0 there makes it (1, 0), so to = 1 * 3 + 0 = 3.
            size_t rest = k, to = 0;
            for (size_t d = 0; d < data.rank(); ++d) {
                auto coordinate = static_cast<int64_t>(rest / updateStrides[d]);
                rest %= updateStrides[d];
                if (d == axis) coordinate = checkedIndex(context, indices.integerAt(k), data.shape[axis]);
                to += static_cast<size_t>(coordinate) * strides[d];
            }
            apply(context, mode, out, to, updates, k);
        }
        return mlResults(std::move(out));
    };
    table["scatter_nd"] = [](MLOpContext& context) {
        const MLTensor& data = context.tensor("data");
        const MLTensor& indices = integerIndices(context);
        const MLTensor& updates = context.tensor("updates");
        MLTensor out = scatterTarget(context, data, updates);
        const ScatterMode mode = scatterMode(context);
        if (indices.rank() == 0) context.fail("indices need a last axis of coordinates");
        const auto depth = static_cast<size_t>(indices.shape.back());
        if (depth > data.rank()) context.fail("indices name more axes than the data has");
        // Updates are shaped like the indices without their last axis, followed by the data axes
        // that the coordinates leave open. Data [2, 3, 4] and indices [5, 2] need updates [5, 4].
        std::vector<int64_t> expected(indices.shape.begin(), indices.shape.end() - 1);
        expected.insert(expected.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(depth),
                        data.shape.end());
        if (updates.shape != expected) context.fail("the updates are not shaped " + shapeText(expected));
        const auto strides = stridesOf(data.shape);
        const size_t slice = depth == 0 ? data.count() : strides[depth - 1];
        const size_t points = depth == 0 ? indices.count() : indices.count() / depth;
        for (size_t p = 0; p < points; ++p) {
            // Adds one stride per coordinate to reach the first element of the slice. For data [2,
            // 3, 4] with strides 12, 4 and 1, the coordinates (1, 2) give 1 * 12 + 2 * 4 = 20, and
            // the slice covers elements 20 to 23.
            size_t base = 0;
            for (size_t d = 0; d < depth; ++d)
                base += static_cast<size_t>(
                            checkedIndex(context, indices.integerAt(p * depth + d), data.shape[d])) *
                        strides[d];
            for (size_t i = 0; i < slice; ++i)
                apply(context, mode, out, base + i, updates, p * slice + i);
        }
        return mlResults(std::move(out));
    };
    table["topk"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        if (x.dtype == MLDataType::string || x.holdsBools()) context.fail("it takes numbers only");
        const size_t axis = normalizedAxis(context, context.integer("axis", -1), x.rank());
        const int64_t n = x.shape[axis];
        const int64_t k = context.integer("k", 1);
        if (k < 0 || k > n)
            context.fail("k = " + std::to_string(k) + " is beyond the axis of " + std::to_string(n));
        const bool ascending = context.boolean("ascending", false);
        // Unsorted results may come in any order; sorted ones are one of them.
        (void)context.boolean("sort", true);
        const bool withIndices = context.boolean("return_indices", true);
        if (!withIndices && context.has("output_indices_dtype"))
            context.fail("an index type is given but no indices are returned");
        const std::string indexTypeName = context.text("output_indices_dtype", "int32");
        const auto indexType = mlDataTypeNamed(indexTypeName);
        if (!indexType || (*indexType != MLDataType::int32 && *indexType != MLDataType::uint16))
            context.fail("the index type '" + indexTypeName + "' is not int32 or uint16");
        // An axis of exactly 65536 still fits, as its last index is 65535.
        if (*indexType == MLDataType::uint16 && n > 65536)
            context.fail("an axis of " + std::to_string(n) + " has indices beyond uint16");
        std::vector<int64_t> shape = x.shape;
        shape[axis] = k;
        MLTensor values = MLTensor::zeros(x.dtype, shape);
        MLTensor indices = MLTensor::zeros(*indexType, shape);
        const size_t inner = stridesOf(x.shape)[axis];
        const size_t outer = x.count() == 0 ? 0 : x.count() / (static_cast<size_t>(n) * inner);
        // One scratch permutation serves every line along the axis, so iota has to reset it before
        // each sort.
        std::vector<size_t> order(static_cast<size_t>(n));
        for (size_t o = 0; o < outer; ++o) {
            for (size_t i = 0; i < inner; ++i) {
                const auto at = [&](size_t j) { return (o * static_cast<size_t>(n) + j) * inner + i; };
                std::iota(order.begin(), order.end(), size_t{0});
                // Equal values keep their order along the axis. Sorted whether or not asked:
                // any order is allowed when unsorted.
                std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                    const double va = x.valueAt(at(a)), vb = x.valueAt(at(b));
                    return ascending ? va < vb : va > vb;
                });
                // For the line [3, 7, 7] with k = 2 the descending order is [1, 2, 0], so the
                // values are 7 and 7 and the indices 1 and 2. The results have their own offset
                // formula, with k in place of n, because their axis is shorter.
                for (size_t j = 0; j < static_cast<size_t>(k); ++j) {
                    const size_t to = (o * static_cast<size_t>(k) + j) * inner + i;
                    if (x.holdsFloats())
                        values.floats[to] = x.floats[at(order[j])];
                    else
                        values.ints[to] = x.ints[at(order[j])];
                    indices.ints[to] = static_cast<int32_t>(order[j]);
                }
            }
        }
        if (!withIndices) return mlResults(std::move(values));
        return mlResults(std::move(values), std::move(indices));
    };
}

} // namespace vell
