#include "MLOperation.hpp"
#include "MLRunBuffers.hpp"

#include "CoreMLProgramError.hpp"
#include "MLBroadcast.hpp"
#include "MLThreads.hpp"

namespace vell {

bool MLOpContext::has(std::string_view parameter) const {
    const MILArgument* argument = operation_.input(parameter);
    return argument != nullptr;
}

const MLValue* MLOpContext::single(std::string_view parameter) const {
    for (size_t k = 0; k < operation_.inputs.size(); ++k) {
        if (operation_.inputs[k].parameter != parameter) continue;
        if (operation_.inputs[k].isTuple || arguments_[k].size() != 1)
            fail("the argument '" + std::string(parameter) + "' must be a single value");
        return arguments_[k][0];
    }
    return nullptr;
}

const MLTensor& MLOpContext::dense(const MLValue& value) {
    if (value.tensor) return *value.tensor;
    expanded_.push_back(value.weight->materialize());
    return expanded_.back();
}

const MLTensor& MLOpContext::tensor(std::string_view parameter) {
    const MLValue* value = single(parameter);
    if (!value) fail("the argument '" + std::string(parameter) + "' is missing");
    return dense(*value);
}

const MLTensor* MLOpContext::optionalTensor(std::string_view parameter) {
    const MLValue* value = single(parameter);
    return value ? &dense(*value) : nullptr;
}

std::vector<const MLTensor*> MLOpContext::tuple(std::string_view parameter) {
    for (size_t k = 0; k < operation_.inputs.size(); ++k) {
        if (operation_.inputs[k].parameter != parameter) continue;
        std::vector<const MLTensor*> values;
        for (const MLValue* value : arguments_[k])
            values.push_back(&dense(*value));
        return values;
    }
    fail("the argument '" + std::string(parameter) + "' is missing");
}

MLTensor* MLOpContext::consumable(std::string_view parameter) {
    for (size_t k : consumable_)
        if (operation_.inputs[k].parameter == parameter && arguments_[k].size() == 1 &&
            arguments_[k][0]->tensor)
            // The run made this tensor non-const and gives it up after this operation.
            return const_cast<MLTensor*>(arguments_[k][0]->tensor.get());
    return nullptr;
}

std::shared_ptr<const MLWeight> MLOpContext::weight(std::string_view parameter) const {
    const MLValue* value = single(parameter);
    return value ? value->weight : nullptr;
}

std::shared_ptr<const MLWeight> MLOpContext::compactOnly(std::string_view parameter) const {
    const MLValue* value = single(parameter);
    if (!value || !value->weight) return nullptr;
    return value->tensor && value->weight->kind() == MLWeight::Kind::dense ? nullptr : value->weight;
}

int64_t MLOpContext::integer(std::string_view parameter) {
    const MLTensor& value = tensor(parameter);
    if (value.dtype == MLDataType::string || value.count() != 1)
        fail("the argument '" + std::string(parameter) + "' must be one number");
    return value.holdsFloats() ? static_cast<int64_t>(value.floats[0]) : value.integerAt(0);
}

int64_t MLOpContext::integer(std::string_view parameter, int64_t fallback) {
    return has(parameter) ? integer(parameter) : fallback;
}

std::vector<int64_t> MLOpContext::integers(std::string_view parameter) {
    const MLTensor& value = tensor(parameter);
    if (!isIntegerType(value.dtype) || value.rank() > 1)
        fail("the argument '" + std::string(parameter) + "' must be an integer vector");
    std::vector<int64_t> result(value.count());
    for (size_t k = 0; k < result.size(); ++k)
        result[k] = value.integerAt(k);
    return result;
}

bool MLOpContext::boolean(std::string_view parameter, bool fallback) {
    if (!has(parameter)) return fallback;
    const MLTensor& value = tensor(parameter);
    if (value.dtype != MLDataType::boolean || value.count() != 1)
        fail("the argument '" + std::string(parameter) + "' must be one bool");
    return value.bools[0] != 0;
}

float MLOpContext::number(std::string_view parameter, float fallback) {
    if (!has(parameter)) return fallback;
    const MLTensor& value = tensor(parameter);
    if (value.dtype == MLDataType::string || value.count() != 1)
        fail("the argument '" + std::string(parameter) + "' must be one number");
    return static_cast<float>(value.valueAt(0));
}

std::string MLOpContext::text(std::string_view parameter, std::string_view fallback) {
    if (!has(parameter)) return std::string(fallback);
    const MLTensor& value = tensor(parameter);
    if (value.dtype != MLDataType::string)
        fail("the argument '" + std::string(parameter) + "' must be a string");
    return value.text;
}

void MLOpContext::fail(const std::string& what) const {
    throw CoreMLProgramError(CoreMLProgramErrorCase::invalidRun, "model.mil line " +
                                                                     std::to_string(operation_.line) + ", " +
                                                                     operation_.op + ": " + what + ".");
}

size_t normalizedAxis(MLOpContext& context, int64_t axis, size_t rank) {
    const auto signedRank = static_cast<int64_t>(rank);
    if (axis < -signedRank || axis >= signedRank)
        context.fail("the axis " + std::to_string(axis) + " is outside a rank of " + std::to_string(rank));
    return static_cast<size_t>(axis < 0 ? axis + signedRank : axis);
}

float* scratchFloats(size_t count) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < count) scratch.resize(count);
    return scratch.data();
}

void forEachWeightTile(const MLWeight& weight, size_t begin, size_t rows, size_t rowLength, size_t tileFloats,
                       const std::function<void(size_t, size_t, const float*)>& product) {
    const size_t length = std::max<size_t>(rowLength, 1);
    const size_t block = std::max<size_t>(1, tileFloats / length);
    const size_t grain = std::max<size_t>(16, (size_t{32} << 10) / length);
    MLThreads::parallelFor(rows, grain, [&](size_t from, size_t to) {
        float* tile = scratchFloats(std::min(block, to - from) * rowLength);
        for (size_t first = from; first < to; first += block) {
            const size_t count = std::min(block, to - first);
            weight.expand((begin + first) * rowLength, count * rowLength, tile);
            product(first, count, tile);
        }
    });
}

void forEachSharedWeightTile(const MLWeight& weight, size_t begin, size_t rows, size_t rowLength,
                             size_t tileFloats,
                             const std::function<void(size_t, size_t, const float*)>& product) {
    const size_t length = std::max<size_t>(rowLength, 1);
    const size_t block = std::max<size_t>(1, tileFloats / length);
    std::vector<float> tile = MLRunBuffers::take(std::min(block, rows) * rowLength);
    for (size_t first = 0; first < rows; first += block) {
        const size_t count = std::min(block, rows - first);
        weight.expandInParallel((begin + first) * rowLength, count * rowLength, tile.data());
        product(first, count, tile.data());
    }
    MLRunBuffers::give(std::move(tile));
}

std::vector<size_t> stridesOf(const std::vector<int64_t>& shape) {
    std::vector<size_t> strides(shape.size(), 1);
    for (size_t d = shape.size(); d-- > 1;)
        strides[d - 1] = strides[d] * static_cast<size_t>(shape[d]);
    return strides;
}

void permuteValuesInto(const float* values, const std::vector<int64_t>& shape,
                       const std::vector<size_t>& order, float* out) {
    const std::vector<size_t> strides = stridesOf(shape);
    const size_t rank = order.size();
    if (rank == 0) {
        out[0] = values[0];
        return;
    }
    std::vector<size_t> outShape, readStrides;
    for (size_t axis : order) {
        outShape.push_back(static_cast<size_t>(shape[axis]));
        readStrides.push_back(strides[axis]);
    }
    const size_t length = outShape.back();
    const size_t step = readStrides.back();
    if (length == 0) return;
    const size_t rows = elementCount(shape) / length;
    // Output rows split over the pool; each range finds its first row's source offset once.
    MLThreads::parallelFor(rows, std::max<size_t>(1, (size_t{16} << 10) / length),
                           [&](size_t begin, size_t end) {
                               std::vector<size_t> index(rank, 0);
                               size_t offset = 0;
                               for (size_t d = rank - 1, rest = begin; d-- > 0;) {
                                   index[d] = rest % outShape[d];
                                   rest /= outShape[d];
                                   offset += index[d] * readStrides[d];
                               }
                               for (size_t r = begin; r < end; ++r) {
                                   float* target = out + r * length;
                                   const float* source = values + offset;
                                   if (step == 1)
                                       std::copy(source, source + length, target);
                                   else
                                       for (size_t i = 0; i < length; ++i)
                                           target[i] = source[i * step];
                                   for (size_t d = rank - 1; d-- > 0;) {
                                       offset += readStrides[d];
                                       if (++index[d] < outShape[d]) break;
                                       offset -= readStrides[d] * outShape[d];
                                       index[d] = 0;
                                   }
                               }
                           });
}

std::vector<float> permutedValues(const std::vector<float>& values, const std::vector<int64_t>& shape,
                                  const std::vector<size_t>& order) {
    std::vector<float> out = MLRunBuffers::take(values.size());
    if (!values.empty()) permuteValuesInto(values.data(), shape, order, out.data());
    return out;
}

const MLOpTable& mlOperations() {
    static const MLOpTable table = [] {
        MLOpTable t;
        registerElementwiseOperations(t);
        registerShapeOperations(t);
        registerMatrixOperations(t);
        registerReductionOperations(t);
        registerConvolutionOperations(t);
        registerSequenceOperations(t);
        registerIdentityOperations(t);
        registerScatterOperations(t);
        return t;
    }();
    return table;
}

} // namespace vell
