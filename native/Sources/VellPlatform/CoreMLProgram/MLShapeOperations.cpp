// Shape and indexing operations: they move or pick elements and never change their values
// (fill, range_1d, cumsum and shape make new ones). Indices out of range fail the run instead of
// reading outside a tensor.
#include "MLBroadcast.hpp"
#include "MLOperation.hpp"
#include "MLThreads.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

namespace vell {

namespace {

std::vector<MLTensor> one(MLTensor tensor) {
    return mlResults(std::move(tensor));
}

void copyElement(MLTensor& out, size_t to, const MLTensor& x, size_t from) {
    if (x.holdsFloats())
        out.floats[to] = x.floats[from];
    else if (x.holdsBools())
        out.bools[to] = x.bools[from];
    else
        out.ints[to] = x.ints[from];
}

MLTensor like(MLOpContext& context, const MLTensor& x, std::vector<int64_t> shape) {
    if (x.dtype == MLDataType::string) context.fail("it does not take strings");
    return MLTensor::zeros(x.dtype, std::move(shape));
}

// Visits every output element with its multi-index.
template <typename F> void forEachIndex(const std::vector<int64_t>& shape, F&& f) {
    const size_t total = elementCount(shape);
    std::vector<int64_t> index(shape.size(), 0);
    for (size_t k = 0; k < total; ++k) {
        f(k, index);
        for (size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
}

size_t offsetOf(const std::vector<int64_t>& index, const std::vector<size_t>& strides) {
    size_t offset = 0;
    for (size_t d = 0; d < index.size(); ++d)
        offset += static_cast<size_t>(index[d]) * strides[d];
    return offset;
}

MLTensor reshaped(MLOpContext& context, const MLTensor& x, const std::vector<int64_t>& requested) {
    std::vector<int64_t> shape = requested;
    std::optional<size_t> inferred;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 0) {
            // A zero takes the input's dimension counted from the right, or 1 beyond its rank.
            const size_t fromRight = shape.size() - d;
            shape[d] = fromRight <= x.rank() ? x.shape[x.rank() - fromRight] : 1;
        } else if (shape[d] == -1) {
            if (inferred) context.fail("the shape " + shapeText(requested) + " has more than one -1");
            inferred = d;
        } else if (shape[d] < 0) {
            context.fail("the shape " + shapeText(requested) + " is invalid");
        }
    }
    const size_t total = x.count();
    if (inferred) {
        shape[*inferred] = 1;
        const size_t known = elementCount(shape);
        if (known == 0 || total % known != 0)
            context.fail("the shape " + shapeText(requested) + " does not fit " + std::to_string(total) +
                         " elements");
        shape[*inferred] = static_cast<int64_t>(total / known);
    }
    if (elementCount(shape) != total)
        context.fail("the shape " + shapeText(requested) + " does not fit " + std::to_string(total) +
                     " elements");
    if (!x.holdsFloats()) {
        MLTensor out = x;
        out.shape = std::move(shape);
        return out;
    }
    // A value the run gives up is handed on without a copy.
    if (MLTensor* consumed = context.consumable("x"); consumed == &x) {
        MLTensor out = std::move(*consumed);
        out.shape = std::move(shape);
        return out;
    }
    // The copy goes into the run's kept storage rather than a fresh allocation.
    MLTensor out = MLTensor::uninitialized(x.dtype, std::move(shape));
    std::copy(x.floats.begin(), x.floats.end(), out.floats.begin());
    return out;
}

std::vector<size_t> axesOf(MLOpContext& context, const std::vector<int64_t>& axes, size_t rank) {
    std::vector<size_t> result;
    for (int64_t axis : axes) {
        const size_t a = normalizedAxis(context, axis, rank);
        if (std::find(result.begin(), result.end(), a) != result.end())
            context.fail("an axis is named twice");
        result.push_back(a);
    }
    return result;
}

MLTensor concatenate(MLOpContext& context, const std::vector<const MLTensor*>& values, int64_t axisValue,
                     bool interleave) {
    if (values.empty()) context.fail("it needs at least one value");
    const MLTensor& first = *values[0];
    const size_t axis = normalizedAxis(context, axisValue, first.rank());
    std::vector<int64_t> shape = first.shape;
    shape[axis] = 0;
    for (const MLTensor* value : values) {
        if (value->dtype != first.dtype || value->rank() != first.rank())
            context.fail("it needs values of one type and rank");
        for (size_t d = 0; d < first.rank(); ++d)
            if (d != axis && value->shape[d] != first.shape[d])
                context.fail("the values' shapes differ off the axis");
        if (interleave && value->shape[axis] != first.shape[axis])
            context.fail("interleaving needs equal sizes along the axis");
        shape[axis] += value->shape[axis];
    }
    // Every value is written below; a decoder step's caches are megabytes not worth clearing.
    MLTensor out =
        first.holdsFloats() ? MLTensor::uninitialized(first.dtype, shape) : like(context, first, shape);
    const size_t outer =
        std::accumulate(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis), size_t{1},
                        [](size_t a, int64_t b) { return a * static_cast<size_t>(b); });
    const size_t inner = stridesOf(first.shape)[axis];
    if (!interleave && first.holdsFloats()) {
        // Whole blocks, split over the pool: a decoder step appends one position to each head
        // of caches of megabytes.
        const size_t span = static_cast<size_t>(shape[axis]) * inner;
        MLThreads::parallelFor(outer, std::max<size_t>(1, (size_t{16} << 10) / std::max<size_t>(span, 1)),
                               [&](size_t begin, size_t end) {
                                   for (size_t o = begin; o < end; ++o) {
                                       float* to = out.floats.data() + o * span;
                                       for (const MLTensor* value : values) {
                                           const size_t block =
                                               static_cast<size_t>(value->shape[axis]) * inner;
                                           const float* from = value->floats.data() + o * block;
                                           to = std::copy(from, from + block, to);
                                       }
                                   }
                               });
        return out;
    }
    size_t to = 0;
    for (size_t o = 0; o < outer; ++o) {
        if (interleave) {
            const auto length = static_cast<size_t>(first.shape[axis]);
            for (size_t a = 0; a < length; ++a)
                for (const MLTensor* value : values)
                    for (size_t i = 0; i < inner; ++i)
                        copyElement(out, to++, *value, (o * length + a) * inner + i);
        } else {
            for (const MLTensor* value : values) {
                const size_t block = static_cast<size_t>(value->shape[axis]) * inner;
                if (first.holdsBools())
                    std::copy_n(value->bools.data() + o * block, block, out.bools.data() + to);
                else
                    std::copy_n(value->ints.data() + o * block, block, out.ints.data() + to);
                to += block;
            }
        }
    }
    return out;
}

// The elements slice_by_index and slice_update address: per axis a start, a count and a step,
// and which axes the result drops.
struct SliceBounds {
    std::vector<int64_t> starts, counts, stride;
    std::vector<bool> squeezeMask;
};

SliceBounds sliceBounds(MLOpContext& context, const MLTensor& x) {
    const size_t rank = x.rank();
    auto begin = context.integers("begin");
    auto end = context.integers("end");
    std::vector<int64_t> stride(rank, 1);
    if (context.has("stride")) stride = context.integers("stride");
    auto mask = [&](const char* name) {
        std::vector<bool> result(rank, false);
        if (!context.has(name)) return result;
        const MLTensor& m = context.tensor(name);
        if (m.dtype != MLDataType::boolean || m.count() != rank)
            context.fail(std::string(name) + " needs one bool per axis");
        for (size_t d = 0; d < rank; ++d)
            result[d] = m.bools[d] != 0;
        return result;
    };
    const auto beginMask = mask("begin_mask");
    const auto endMask = mask("end_mask");
    const auto squeezeMask = mask("squeeze_mask");
    if (begin.size() != rank || end.size() != rank || stride.size() != rank)
        context.fail("begin, end and stride need one value per axis");
    std::vector<int64_t> starts(rank), counts(rank);
    for (size_t d = 0; d < rank; ++d) {
        const int64_t n = x.shape[d];
        const int64_t step = stride[d];
        if (step == 0) context.fail("a stride is zero");
        if (squeezeMask[d]) {
            int64_t b = begin[d] < 0 ? begin[d] + n : begin[d];
            if (b < 0 || b >= n) context.fail("a squeezed index is out of range");
            starts[d] = b;
            counts[d] = 1;
            stride[d] = 1;
            continue;
        }
        // Python slice bounds: negative counts from the end, then clamped to the axis.
        auto clampIndex = [&](int64_t v) {
            if (v < 0) v += n;
            if (step > 0) return std::clamp<int64_t>(v, 0, n);
            return std::clamp<int64_t>(v, -1, n - 1);
        };
        const int64_t b = beginMask[d] ? (step > 0 ? 0 : n - 1) : clampIndex(begin[d]);
        const int64_t e = endMask[d] ? (step > 0 ? n : -1) : clampIndex(end[d]);
        starts[d] = b;
        counts[d] = step > 0 ? std::max<int64_t>(0, (e - b + step - 1) / step)
                             : std::max<int64_t>(0, (b - e + (-step) - 1) / (-step));
    }
    return SliceBounds{std::move(starts), std::move(counts), std::move(stride), squeezeMask};
}

} // namespace

void registerShapeOperations(MLOpTable& table) {
    table["reshape"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        return one(reshaped(context, x, context.integers("shape")));
    };
    table["transpose"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const auto perm = axesOf(context, context.integers("perm"), x.rank());
        if (perm.size() != x.rank()) context.fail("perm must name every axis once");
        std::vector<int64_t> shape(x.rank());
        for (size_t d = 0; d < perm.size(); ++d)
            shape[d] = x.shape[perm[d]];
        if (x.holdsFloats()) {
            MLTensor out = MLTensor::uninitialized(x.dtype, shape);
            if (!x.floats.empty()) permuteValuesInto(x.floats.data(), x.shape, perm, out.floats.data());
            return one(std::move(out));
        }
        MLTensor out = like(context, x, shape);
        const auto strides = stridesOf(x.shape);
        std::vector<size_t> permuted(perm.size());
        for (size_t d = 0; d < perm.size(); ++d)
            permuted[d] = strides[perm[d]];
        forEachIndex(shape, [&](size_t k, const std::vector<int64_t>& index) {
            copyElement(out, k, x, offsetOf(index, permuted));
        });
        return one(std::move(out));
    };
    table["expand_dims"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const auto requested = context.integers("axes");
        const size_t rank = x.rank() + requested.size();
        auto axes = axesOf(context, requested, rank);
        std::sort(axes.begin(), axes.end());
        std::vector<int64_t> shape;
        size_t from = 0;
        for (size_t d = 0; d < rank; ++d)
            shape.push_back(std::binary_search(axes.begin(), axes.end(), d) ? 1 : x.shape[from++]);
        MLTensor out = x;
        out.shape = std::move(shape);
        return one(std::move(out));
    };
    table["squeeze"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        std::vector<size_t> axes;
        if (context.has("axes")) {
            axes = axesOf(context, context.integers("axes"), x.rank());
            for (size_t a : axes)
                if (x.shape[a] != 1) context.fail("the axis " + std::to_string(a) + " is not of size 1");
        } else {
            for (size_t d = 0; d < x.rank(); ++d)
                if (x.shape[d] == 1) axes.push_back(d);
        }
        std::vector<int64_t> shape;
        for (size_t d = 0; d < x.rank(); ++d)
            if (std::find(axes.begin(), axes.end(), d) == axes.end()) shape.push_back(x.shape[d]);
        MLTensor out = x;
        out.shape = std::move(shape);
        return one(std::move(out));
    };
    table["concat"] = [](MLOpContext& context) {
        return one(concatenate(context, context.tuple("values"), context.integer("axis"),
                               context.boolean("interleave", false)));
    };
    table["stack"] = [](MLOpContext& context) {
        const auto values = context.tuple("values");
        if (values.empty()) context.fail("it needs at least one value");
        const size_t axis = normalizedAxis(context, context.integer("axis"), values[0]->rank() + 1);
        std::vector<MLTensor> expanded;
        for (const MLTensor* value : values) {
            if (value->shape != values[0]->shape) context.fail("it needs values of one shape");
            MLTensor e = *value;
            e.shape.insert(e.shape.begin() + static_cast<std::ptrdiff_t>(axis), 1);
            expanded.push_back(std::move(e));
        }
        std::vector<const MLTensor*> pointers;
        for (const auto& e : expanded)
            pointers.push_back(&e);
        return one(concatenate(context, pointers, static_cast<int64_t>(axis), false));
    };
    table["split"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const size_t axis = normalizedAxis(context, context.integer("axis"), x.rank());
        const int64_t length = x.shape[axis];
        std::vector<int64_t> sizes;
        if (context.has("split_sizes")) {
            sizes = context.integers("split_sizes");
            int64_t sum = 0;
            for (int64_t s : sizes) {
                if (s < 0) context.fail("a split size is negative");
                sum += s;
            }
            if (sum != length) context.fail("the split sizes do not add up to the axis");
        } else {
            const int64_t parts = context.integer("num_splits");
            if (parts <= 0) context.fail("num_splits must be positive");
            const int64_t each = (length + parts - 1) / parts;
            for (int64_t start = 0; start < length || static_cast<int64_t>(sizes.size()) < parts;
                 start += each) {
                if (static_cast<int64_t>(sizes.size()) == parts) break;
                sizes.push_back(std::max<int64_t>(0, std::min(each, length - start)));
            }
        }
        const size_t outer = elementCount(
            std::vector<int64_t>(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(axis)));
        const size_t inner = stridesOf(x.shape)[axis];
        std::vector<MLTensor> outputs;
        int64_t start = 0;
        for (int64_t size : sizes) {
            std::vector<int64_t> shape = x.shape;
            shape[axis] = size;
            const size_t block = static_cast<size_t>(size) * inner;
            if (x.holdsFloats()) {
                // Whole blocks over the pool: a gated linear unit splits an encoder's
                // activations of tens of megabytes in two.
                MLTensor out = MLTensor::uninitialized(x.dtype, shape);
                MLThreads::parallelFor(
                    outer, std::max<size_t>(1, (size_t{16} << 10) / std::max<size_t>(block, 1)),
                    [&](size_t begin, size_t end) {
                        for (size_t o = begin; o < end; ++o) {
                            const float* from =
                                x.floats.data() +
                                (o * static_cast<size_t>(length) + static_cast<size_t>(start)) * inner;
                            std::copy(from, from + block, out.floats.data() + o * block);
                        }
                    });
                outputs.push_back(std::move(out));
                start += size;
                continue;
            }
            MLTensor out = like(context, x, shape);
            size_t to = 0;
            for (size_t o = 0; o < outer; ++o)
                for (int64_t a = start; a < start + size; ++a)
                    for (size_t i = 0; i < inner; ++i)
                        copyElement(out, to++, x,
                                    (o * static_cast<size_t>(length) + static_cast<size_t>(a)) * inner + i);
            outputs.push_back(std::move(out));
            start += size;
        }
        return outputs;
    };
    table["slice_by_index"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const size_t rank = x.rank();
        const SliceBounds bounds = sliceBounds(context, x);
        const auto& starts = bounds.starts;
        const auto& counts = bounds.counts;
        const auto& stride = bounds.stride;
        const auto& squeezeMask = bounds.squeezeMask;
        const auto strides = stridesOf(x.shape);
        MLTensor out = like(context, x, counts);
        // Copies whole runs: the innermost axis read forward, widened over trailing axes that
        // are taken whole (a cache's rows for one layer are one run).
        size_t inner = rank;
        size_t run = 1;
        while (inner > 0 && stride[inner - 1] == 1) {
            --inner;
            run *= static_cast<size_t>(counts[inner]);
            if (starts[inner] != 0 || counts[inner] != x.shape[inner]) break;
        }
        if (rank > 0 && inner < rank && run > 0) {
            const std::vector<int64_t> outer(counts.begin(),
                                             counts.begin() + static_cast<std::ptrdiff_t>(inner));
            size_t base = 0;
            for (size_t d = inner; d < rank; ++d)
                base += static_cast<size_t>(starts[d]) * strides[d];
            size_t to = 0;
            forEachIndex(outer, [&](size_t, const std::vector<int64_t>& index) {
                size_t offset = base;
                for (size_t d = 0; d < inner; ++d)
                    offset += static_cast<size_t>(starts[d] + index[d] * stride[d]) * strides[d];
                if (x.holdsFloats())
                    std::copy_n(x.floats.data() + offset, run, out.floats.data() + to);
                else if (x.holdsBools())
                    std::copy_n(x.bools.data() + offset, run, out.bools.data() + to);
                else
                    std::copy_n(x.ints.data() + offset, run, out.ints.data() + to);
                to += run;
            });
        } else {
            forEachIndex(counts, [&](size_t k, const std::vector<int64_t>& index) {
                size_t offset = 0;
                for (size_t d = 0; d < rank; ++d)
                    offset += static_cast<size_t>(starts[d] + index[d] * stride[d]) * strides[d];
                copyElement(out, k, x, offset);
            });
        }
        std::vector<int64_t> shape;
        for (size_t d = 0; d < rank; ++d)
            if (!squeezeMask[d]) shape.push_back(counts[d]);
        out.shape = std::move(shape);
        return one(std::move(out));
    };
    table["slice_update"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const MLTensor& update = context.tensor("update");
        if (update.dtype != x.dtype) context.fail("the update is not of x's type");
        const SliceBounds bounds = sliceBounds(context, x);
        const auto& starts = bounds.starts;
        const auto& counts = bounds.counts;
        const auto& stride = bounds.stride;
        const auto& squeezeMask = bounds.squeezeMask;
        std::vector<int64_t> shape;
        for (size_t d = 0; d < x.rank(); ++d)
            if (!squeezeMask[d]) shape.push_back(counts[d]);
        if (update.shape != shape)
            context.fail("the update is not shaped like the slice " + shapeText(shape));
        MLTensor out = x;
        const auto strides = stridesOf(x.shape);
        forEachIndex(counts, [&](size_t k, const std::vector<int64_t>& index) {
            size_t offset = 0;
            for (size_t d = 0; d < x.rank(); ++d)
                offset += static_cast<size_t>(starts[d] + index[d] * stride[d]) * strides[d];
            copyElement(out, offset, update, k);
        });
        return one(std::move(out));
    };
    table["slice_by_size"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const auto begin = context.integers("begin");
        const auto size = context.integers("size");
        if (begin.size() != x.rank() || size.size() != x.rank())
            context.fail("begin and size need one value per axis");
        std::vector<int64_t> starts(x.rank()), counts(x.rank());
        for (size_t d = 0; d < x.rank(); ++d) {
            const int64_t n = x.shape[d];
            starts[d] = begin[d] < 0 ? begin[d] + n : begin[d];
            counts[d] = size[d] == -1 ? n - starts[d] : size[d];
            if (starts[d] < 0 || counts[d] < 0 || starts[d] + counts[d] > n)
                context.fail("the slice leaves the tensor along axis " + std::to_string(d));
        }
        const auto strides = stridesOf(x.shape);
        MLTensor out = like(context, x, counts);
        forEachIndex(counts, [&](size_t k, const std::vector<int64_t>& index) {
            size_t offset = 0;
            for (size_t d = 0; d < x.rank(); ++d)
                offset += static_cast<size_t>(starts[d] + index[d]) * strides[d];
            copyElement(out, k, x, offset);
        });
        return one(std::move(out));
    };
    table["gather"] = [](MLOpContext& context) {
        // Rows of a stored table (a decoder's token embeddings) are expanded one by one: the
        // whole table in fp32 would cost more than the step that reads one row of it.
        if (const auto table = context.weight("x");
            table && table->shape().size() >= 1 && isFloatType(table->dtype()) &&
            context.integer("axis", 0) == 0 && context.integer("batch_dims", 0) == 0) {
            const MLTensor& indices = context.tensor("indices");
            if (!isIntegerType(indices.dtype) || indices.dtype == MLDataType::boolean)
                context.fail("indices must be integers");
            const int64_t n = table->shape()[0];
            const size_t row = n == 0 ? 0 : table->count() / static_cast<size_t>(n);
            std::vector<int64_t> shape = indices.shape;
            shape.insert(shape.end(), table->shape().begin() + 1, table->shape().end());
            MLTensor out = MLTensor::zeros(table->dtype(), shape);
            for (size_t j = 0; j < indices.count(); ++j) {
                int64_t index = indices.ints[j];
                if (index < 0) index += n;
                if (index < 0 || index >= n)
                    context.fail("the index " + std::to_string(indices.ints[j]) + " is out of range");
                table->expand(static_cast<size_t>(index) * row, row, out.floats.data() + j * row);
            }
            return one(std::move(out));
        }
        const MLTensor& x = context.tensor("x");
        const MLTensor& indices = context.tensor("indices");
        if (!isIntegerType(indices.dtype) || indices.dtype == MLDataType::boolean)
            context.fail("indices must be integers");
        const size_t axis = normalizedAxis(context, context.integer("axis", 0), x.rank());
        // The first batch_dims axes of x and the indices are one: each batch entry picks from
        // its own part of x.
        const int64_t batchDims = context.integer("batch_dims", 0);
        if (batchDims < 0 || static_cast<size_t>(batchDims) > axis ||
            static_cast<size_t>(batchDims) > indices.rank())
            context.fail("batch_dims " + std::to_string(batchDims) +
                         " must lie between 0 and the axis and the indices' rank");
        const auto batch = static_cast<size_t>(batchDims);
        for (size_t d = 0; d < batch; ++d)
            if (indices.shape[d] != x.shape[d]) context.fail("the indices' batch axes differ from x's");
        const int64_t n = x.shape[axis];
        std::vector<int64_t> shape(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(axis));
        shape.insert(shape.end(), indices.shape.begin() + static_cast<std::ptrdiff_t>(batch),
                     indices.shape.end());
        shape.insert(shape.end(), x.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, x.shape.end());
        MLTensor out = like(context, x, shape);
        const auto product = [](auto first, auto last) {
            return std::accumulate(first, last, size_t{1},
                                   [](size_t a, int64_t b) { return a * static_cast<size_t>(b); });
        };
        const size_t batches = product(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(batch));
        const size_t outer = product(x.shape.begin() + static_cast<std::ptrdiff_t>(batch),
                                     x.shape.begin() + static_cast<std::ptrdiff_t>(axis));
        const size_t inner = stridesOf(x.shape)[axis];
        const size_t count =
            product(indices.shape.begin() + static_cast<std::ptrdiff_t>(batch), indices.shape.end());
        size_t to = 0;
        for (size_t b = 0; b < batches; ++b) {
            for (size_t o = 0; o < outer; ++o) {
                for (size_t j = 0; j < count; ++j) {
                    const int64_t given = indices.integerAt(b * count + j);
                    const int64_t index = given < 0 ? given + n : given;
                    if (index < 0 || index >= n)
                        context.fail("the index " + std::to_string(given) + " is out of range");
                    const size_t from =
                        ((b * outer + o) * static_cast<size_t>(n) + static_cast<size_t>(index)) * inner;
                    for (size_t i = 0; i < inner; ++i)
                        copyElement(out, to++, x, from + i);
                }
            }
        }
        return one(std::move(out));
    };
    table["gather_along_axis"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const MLTensor& indices = context.tensor("indices");
        if (!isIntegerType(indices.dtype) || indices.dtype == MLDataType::boolean)
            context.fail("indices must be integers");
        const size_t axis = normalizedAxis(context, context.integer("axis", 0), x.rank());
        if (indices.rank() != x.rank()) context.fail("indices need the rank of x");
        for (size_t d = 0; d < x.rank(); ++d)
            if (d != axis && indices.shape[d] != x.shape[d])
                context.fail("indices differ from x off the axis");
        const auto strides = stridesOf(x.shape);
        const int64_t n = x.shape[axis];
        MLTensor out = like(context, x, indices.shape);
        forEachIndex(indices.shape, [&](size_t k, const std::vector<int64_t>& index) {
            int64_t at = indices.ints[k];
            if (at < 0) at += n;
            if (at < 0 || at >= n)
                context.fail("the index " + std::to_string(indices.ints[k]) + " is out of range");
            std::vector<int64_t> source = index;
            source[axis] = at;
            copyElement(out, k, x, offsetOf(source, strides));
        });
        return one(std::move(out));
    };
    table["pad"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const auto pad = context.integers("pad");
        const std::string mode = context.text("mode", "constant");
        const float constant = context.number("constant_val", 0.0f);
        if (pad.size() % 2 != 0 || pad.size() / 2 > x.rank())
            context.fail("pad needs two values per padded axis");
        const size_t lead = x.rank() - pad.size() / 2;
        std::vector<int64_t> before(x.rank(), 0), shape = x.shape;
        for (size_t k = 0; k < pad.size() / 2; ++k) {
            const int64_t b = pad[2 * k], a = pad[2 * k + 1];
            if (b < 0 || a < 0) context.fail("a pad is negative");
            const int64_t n = x.shape[lead + k];
            if (mode == "reflect" && (b >= n || a >= n) && (b > 0 || a > 0))
                context.fail("reflect padding needs pads smaller than the axis");
            if (mode == "replicate" && n == 0 && (b > 0 || a > 0))
                context.fail("replicate padding of an empty axis");
            before[lead + k] = b;
            shape[lead + k] = n + b + a;
        }
        if (mode != "constant" && mode != "reflect" && mode != "replicate")
            context.fail("the mode '" + mode + "' is unknown");
        const auto strides = stridesOf(x.shape);
        MLTensor out = like(context, x, shape);
        forEachIndex(shape, [&](size_t k, const std::vector<int64_t>& index) {
            size_t offset = 0;
            for (size_t d = 0; d < x.rank(); ++d) {
                int64_t i = index[d] - before[d];
                const int64_t n = x.shape[d];
                if (i < 0 || i >= n) {
                    if (mode == "constant") {
                        if (out.holdsFloats())
                            out.floats[k] = roundToFloatType(constant, out.dtype);
                        else
                            out.setInteger(k, static_cast<int64_t>(constant));
                        return;
                    }
                    if (mode == "reflect")
                        i = i < 0 ? -i : 2 * (n - 1) - i;
                    else
                        i = i < 0 ? 0 : n - 1;
                }
                offset += static_cast<size_t>(i) * strides[d];
            }
            copyElement(out, k, x, offset);
        });
        return one(std::move(out));
    };
    table["tile"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const auto reps = context.integers("reps");
        if (reps.size() != x.rank()) context.fail("reps needs one value per axis");
        std::vector<int64_t> shape = x.shape;
        for (size_t d = 0; d < x.rank(); ++d) {
            if (reps[d] < 0) context.fail("a repetition count is negative");
            shape[d] *= reps[d];
        }
        const auto strides = stridesOf(x.shape);
        MLTensor out = like(context, x, shape);
        forEachIndex(shape, [&](size_t k, const std::vector<int64_t>& index) {
            size_t offset = 0;
            for (size_t d = 0; d < x.rank(); ++d)
                offset += static_cast<size_t>(index[d] % x.shape[d]) * strides[d];
            copyElement(out, k, x, offset);
        });
        return one(std::move(out));
    };
    table["shape"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        std::vector<int32_t> dims(x.shape.begin(), x.shape.end());
        const auto rank = static_cast<int64_t>(dims.size());
        return one(MLTensor::intTensor(MLDataType::int32, {rank}, std::move(dims)));
    };
    table["fill"] = [](MLOpContext& context) {
        const auto shape = context.integers("shape");
        const MLTensor* value = context.optionalTensor("value");
        MLTensor out = MLTensor::zeros(value ? value->dtype : MLDataType::float32, shape);
        if (value) {
            if (value->count() != 1 || value->dtype == MLDataType::string)
                context.fail("value must be one number");
            if (out.holdsFloats())
                std::fill(out.floats.begin(), out.floats.end(), value->floats[0]);
            else if (out.holdsBools())
                std::fill(out.bools.begin(), out.bools.end(), value->bools[0]);
            else
                std::fill(out.ints.begin(), out.ints.end(), value->ints[0]);
        }
        return one(std::move(out));
    };
    table["range_1d"] = [](MLOpContext& context) {
        const MLTensor& start = context.tensor("start");
        const MLTensor& end = context.tensor("end");
        const MLTensor& step = context.tensor("step");
        if (start.dtype != end.dtype || start.dtype != step.dtype || start.count() != 1 || end.count() != 1 ||
            step.count() != 1 || start.dtype == MLDataType::string)
            context.fail("start, end and step must be numbers of one type");
        const double s = start.valueAt(0), e = end.valueAt(0), d = step.valueAt(0);
        if (d == 0) context.fail("the step is zero");
        const double span = std::ceil((e - s) / d);
        if (!(span < 1e9)) context.fail("the range is too long");
        const auto count = static_cast<int64_t>(std::max(0.0, span));
        MLTensor out = MLTensor::zeros(start.dtype, {count});
        for (int64_t k = 0; k < count; ++k) {
            if (out.holdsFloats())
                out.floats[static_cast<size_t>(k)] =
                    roundToFloatType(static_cast<float>(s + static_cast<double>(k) * d), out.dtype);
            else
                out.setInteger(static_cast<size_t>(k), static_cast<int64_t>(s + static_cast<double>(k) * d));
        }
        return one(std::move(out));
    };
    table["band_part"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        if (x.rank() < 2) context.fail("it needs a tensor of rank 2 or more");
        const int64_t lower = context.integer("lower", -1);
        const int64_t upper = context.integer("upper", -1);
        MLTensor out = x;
        const auto rows = x.shape[x.rank() - 2], columns = x.shape[x.rank() - 1];
        const size_t total = x.count();
        for (size_t k = 0; k < total; ++k) {
            const auto j = static_cast<int64_t>(k % static_cast<size_t>(columns));
            const auto i =
                static_cast<int64_t>((k / static_cast<size_t>(columns)) % static_cast<size_t>(rows));
            const bool keep = (lower < 0 || i - j <= lower) && (upper < 0 || j - i <= upper);
            if (keep) continue;
            if (out.holdsFloats())
                out.floats[k] = 0.0f;
            else
                out.setInteger(k, 0);
        }
        return one(std::move(out));
    };
    table["cumsum"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        if (x.dtype == MLDataType::string || x.dtype == MLDataType::boolean) context.fail("it needs numbers");
        if (x.rank() == 0) context.fail("it needs a tensor of rank 1 or more");
        const size_t axis = normalizedAxis(context, context.integer("axis", 0), x.rank());
        const bool exclusive = context.boolean("exclusive", false);
        const bool reverse = context.boolean("reverse", false);
        const size_t inner = stridesOf(x.shape)[axis];
        const auto length = static_cast<size_t>(x.shape[axis]);
        const size_t outer = length == 0 ? 0 : x.count() / (length * inner);
        MLTensor out = like(context, x, x.shape);
        for (size_t o = 0; o < outer; ++o) {
            for (size_t i = 0; i < inner; ++i) {
                double sum = 0;
                for (size_t step = 0; step < length; ++step) {
                    const size_t a = reverse ? length - 1 - step : step;
                    const size_t at = (o * length + a) * inner + i;
                    const double value = x.valueAt(at);
                    if (!exclusive) sum += value;
                    if (out.holdsFloats())
                        out.floats[at] = roundToFloatType(static_cast<float>(sum), x.dtype);
                    else
                        out.ints[at] = wrapToIntegerType(static_cast<int64_t>(sum), x.dtype);
                    if (exclusive) sum += value;
                }
            }
        }
        return one(std::move(out));
    };
}

} // namespace vell
