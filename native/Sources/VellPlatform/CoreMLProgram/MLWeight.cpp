#include "MLWeight.hpp"

#include "CoreMLProgramError.hpp"
#include "MLThreads.hpp"
#include "MLVectorKernels.hpp"

#include <algorithm>

#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace vell {

namespace {

constexpr size_t maskGroup = 512;

[[noreturn]] void fail(const std::string& what) {
    throw CoreMLProgramError(CoreMLProgramErrorCase::invalidWeights, what);
}

// A weight's element count; a shape that cannot exist is the weights' fault, found at load.
size_t weightCount(const std::vector<int64_t>& shape) {
    try {
        return elementCount(shape);
    } catch (const CoreMLProgramError& error) {
        fail(error.what());
    }
}

std::vector<float> floatsOf(const MLTensor& tensor) {
    if (tensor.holdsFloats()) return tensor.floats;
    if (tensor.holdsBools()) return std::vector<float>(tensor.bools.begin(), tensor.bools.end());
    return std::vector<float>(tensor.ints.begin(), tensor.ints.end());
}

bool isPackedIndexType(MLDataType type) {
    switch (type) {
    case MLDataType::uint1:
    case MLDataType::uint2:
    case MLDataType::uint3:
    case MLDataType::uint4:
    case MLDataType::uint6:
    case MLDataType::uint8:
        return true;
    default:
        return false;
    }
}

} // namespace

std::shared_ptr<const MLWeight> MLWeight::dense(MLDataType type, std::vector<int64_t> shape,
                                                MLBlobBytes bytes) {
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::dense;
    weight->dtype_ = type;
    weight->count_ = weightCount(shape);
    weight->shape_ = std::move(shape);
    if (MLWeightFile::storedSize(type, weight->count_) != bytes.size)
        fail("A weight of type " + std::string(mlDataTypeName(type)) + " and shape " +
             shapeText(weight->shape_) + " does not match its " + std::to_string(bytes.size) +
             " stored bytes.");
    weight->bytes_ = std::move(bytes);
    return weight;
}

std::shared_ptr<const MLWeight> MLWeight::literal(std::shared_ptr<const MLTensor> tensor) {
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::dense;
    weight->dtype_ = tensor->dtype;
    weight->shape_ = tensor->shape;
    weight->count_ = tensor->dtype == MLDataType::string ? 1 : tensor->count();
    weight->tensor_ = std::move(tensor);
    return weight;
}

size_t MLWeight::storedBytes() const {
    size_t total = bytes_.size + (scale_.size() + offset_.size()) * sizeof(float) +
                   maskPrefix_.size() * sizeof(uint64_t);
    if (tensor_) total += tensor_->storedBytes();
    if (source_) total += source_->storedBytes();
    if (mask_) total += mask_->storedBytes();
    return total;
}

int64_t MLWeight::integerAt(size_t index) const {
    if (kind_ != Kind::dense) {
        float value = 0;
        expand(index, 1, &value);
        return static_cast<int64_t>(value);
    }
    if (tensor_)
        return tensor_->holdsFloats() ? static_cast<int64_t>(tensor_->floats[index])
                                      : tensor_->integerAt(index);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data.get());
    switch (dtype_) {
    case MLDataType::int8:
        return static_cast<int8_t>(p[index]);
    case MLDataType::uint8:
        return p[index];
    case MLDataType::int16: {
        int16_t v;
        std::memcpy(&v, p + index * 2, 2);
        return v;
    }
    case MLDataType::uint16: {
        uint16_t v;
        std::memcpy(&v, p + index * 2, 2);
        return v;
    }
    case MLDataType::int32: {
        int32_t v;
        std::memcpy(&v, p + index * 4, 4);
        return v;
    }
    case MLDataType::uint32: {
        uint32_t v;
        std::memcpy(&v, p + index * 4, 4);
        return v;
    }
    case MLDataType::int4:
    case MLDataType::uint1:
    case MLDataType::uint2:
    case MLDataType::uint3:
    case MLDataType::uint4:
    case MLDataType::uint6: {
        const unsigned bits = mlDataTypeBits(dtype_);
        const size_t bit = index * bits;
        const size_t byte = bit / 8;
        unsigned word = p[byte];
        if (byte + 1 < bytes_.size) word |= static_cast<unsigned>(p[byte + 1]) << 8;
        const unsigned value = (word >> (bit % 8)) & ((1u << bits) - 1);
        if (dtype_ == MLDataType::int4) return value >= 8 ? static_cast<int64_t>(value) - 16 : value;
        return value;
    }
    default: {
        float value = 0;
        expand(index, 1, &value);
        return static_cast<int64_t>(value);
    }
    }
}

void MLWeight::expand(size_t first, size_t n, float* out) const {
    switch (kind_) {
    case Kind::dense: {
        if (tensor_) {
            for (size_t k = 0; k < n; ++k)
                out[k] = static_cast<float>(tensor_->valueAt(first + k));
            return;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data.get());
        if (dtype_ == MLDataType::float32) {
            std::memcpy(out, p + first * 4, n * 4);
        } else if (dtype_ == MLDataType::float16) {
            halfRunToFloat(p + first * 2, n, out);
        } else if (dtype_ == MLDataType::bfloat16) {
            for (size_t k = 0; k < n; ++k) {
                uint16_t half;
                std::memcpy(&half, p + (first + k) * 2, 2);
                out[k] = dtype_ == MLDataType::float16 ? halfToFloat(half) : bfloat16ToFloat(half);
            }
        } else {
            for (size_t k = 0; k < n; ++k)
                out[k] = static_cast<float>(integerAt(first + k));
        }
        return;
    }
    case Kind::affine: {
        // Runs of elements that share a scale and zero point, each read as integers in one go.
        const bool perTensor = scale_.size() == 1 && offset_.size() <= 1;
        for (size_t k = 0; k < n;) {
            const size_t index = first + k;
            const size_t a = perTensor ? 0 : (index / axisStride_) % axisLength_;
            const size_t run = perTensor ? n - k : std::min(n - k, axisStride_ - index % axisStride_);
            const float scale = scale_.size() == 1 ? scale_[0] : scale_[a];
            const float zero = offset_.size() == 1 ? offset_[0] : offset_[a];
            source_->scaledIntegers(index, run, zero, scale, out + k);
            roundToFloatType(out + k, run, dtype_);
            k += run;
        }
        return;
    }
    case Kind::lut: {
        if (vectorSize_ > 1) {
            for (size_t k = 0; k < n; ++k)
                out[k] = vectorLutValue(first + k);
            return;
        }
        // Runs of elements within one block share a table.
        const size_t span = blockSize_.empty() ? 0 : blockSpan();
        for (size_t k = 0; k < n;) {
            const size_t index = first + k;
            const size_t block = blockSize_.empty() ? 0 : blockOf(index);
            const size_t run = blockSize_.empty() ? n - k : std::min(n - k, span - index % span);
            const float* table = scale_.data() + block * palette_;
            if (!lookUpRun(index, run, table, out + k)) {
                for (size_t e = 0; e < run; ++e)
                    out[k + e] = table[packedIndex(index + e)];
            }
            k += run;
        }
        return;
    }
    case Kind::blockwise: {
        // Runs of elements within one block share a scale and offset.
        const size_t span = blockSpan();
        for (size_t k = 0; k < n;) {
            const size_t index = first + k;
            const size_t block = blockOf(index);
            const size_t run = std::min(n - k, span - index % span);
            const float scale = scale_[block];
            const float offset = offset_.empty() ? 0.0f : offset_[block];
            source_->scaledIntegers(index, run, offset, scale, out + k);
            roundToFloatType(out + k, run, dtype_);
            k += run;
        }
        return;
    }
    case Kind::cast: {
        source_->expand(first, n, out);
        roundToFloatType(out, n, dtype_);
        return;
    }
    case Kind::sparse: {
        const size_t group = first / maskGroup;
        uint64_t rank = maskPrefix_[group];
        for (size_t index = group * maskGroup; index < first; ++index)
            rank += maskBit(index) ? 1 : 0;
        for (size_t k = 0; k < n; ++k) {
            if (maskBit(first + k)) {
                source_->expand(static_cast<size_t>(rank), 1, out + k);
                ++rank;
            } else {
                out[k] = 0.0f;
            }
        }
        return;
    }
    }
}

void MLWeight::scaledIntegers(size_t first, size_t n, float offset, float scale, float* out) const {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data.get());
    if (kind_ == Kind::dense && !tensor_ && dtype_ == MLDataType::int8) {
        scaleInt8Run(p + first, n, offset, scale, out);
    } else if (kind_ == Kind::dense && !tensor_ && dtype_ == MLDataType::uint8) {
        scaleUint8Run(p + first, n, offset, scale, out);
    } else {
        // Other integers, floating data and derived weights (a table of int8 entries) as a run.
        expand(first, n, out);
        for (size_t k = 0; k < n; ++k)
            out[k] = (out[k] - offset) * scale;
    }
}

void MLWeight::expandInParallel(size_t first, size_t n, float* out) const {
    MLThreads::parallelFor(n, size_t{16} << 10, [&](size_t begin, size_t end) {
        expand(first + begin, end - begin, out + begin);
    });
}

bool MLWeight::holdsPackedIntegers() const {
    if (kind_ != Kind::dense || tensor_) return false;
    switch (dtype_) {
    case MLDataType::int8:
    case MLDataType::uint8:
    case MLDataType::int4:
    case MLDataType::uint4:
        return true;
    default:
        return false;
    }
}

float MLWeight::integerDot(const float* x, size_t first, size_t n) const {
    // A 4-bit field's value by its bits, as a table for the packed kernel.
    static constexpr float uint4Values[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr float int4Values[16] = {0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data.get());
    switch (dtype_) {
    case MLDataType::int8:
        return dotInt8Row(x, p + first, n);
    case MLDataType::uint8:
        return dotUint8Row(x, p + first, n);
    case MLDataType::int4:
        return dotPackedRow(x, p, bytes_.size, first, n, 4, int4Values);
    default:
        return dotPackedRow(x, p, bytes_.size, first, n, 4, uint4Values);
    }
}

bool MLWeight::canDotRows() const {
    if (shape_.size() != 2) return false;
    const auto inputs = static_cast<size_t>(shape_[1]);
    switch (kind_) {
    case Kind::dense:
        return !tensor_ && dtype_ == MLDataType::float16;
    case Kind::affine:
        return source_->holdsPackedIntegers() &&
               ((scale_.size() == 1 && offset_.size() == 1) || axisStride_ == inputs);
    case Kind::blockwise:
        return source_->holdsPackedIntegers();
    case Kind::lut:
        if (source_->kind_ != Kind::dense || source_->tensor_ || vectorSize_ > 1) return false;
        return blockSize_.empty() || static_cast<size_t>(blockSize_[1]) == inputs;
    case Kind::cast:
        return dtype_ == MLDataType::float32 && source_->canDotRows();
    case Kind::sparse:
        return false;
    }
    return false;
}

bool MLWeight::dotRows(const float* x, size_t firstRow, size_t rows, float* out) const {
    if (!canDotRows()) return false;
    const auto inputs = static_cast<size_t>(shape_[1]);
    switch (kind_) {
    case Kind::dense: {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data.get());
        for (size_t r = 0; r < rows; ++r)
            out[r] = dotHalfRow(x, p + (firstRow + r) * inputs * 2, inputs);
        return true;
    }
    case Kind::cast:
        return source_->dotRows(x, firstRow, rows, out);
    case Kind::lut: {
        const auto* p = reinterpret_cast<const unsigned char*>(source_->bytes_.data.get());
        const unsigned bits = blockSize_.empty() ? indexBits_ : mlDataTypeBits(source_->dtype_);
        for (size_t r = 0; r < rows; ++r) {
            const size_t first = (firstRow + r) * inputs;
            const size_t table = blockSize_.empty() || inputs == 0 ? 0 : blockOf(first) * palette_;
            out[r] = dotPackedRow(x, p, source_->bytes_.size, first, inputs, bits, scale_.data() + table);
        }
        return true;
    }
    case Kind::affine: {
        const bool perTensor = scale_.size() == 1 && offset_.size() == 1;
        float sum = 0;
        for (size_t k = 0; k < inputs; ++k)
            sum += x[k];
        // scale * sum(x * (q - zero)) = scale * (sum(x * q) - zero * sum(x))
        for (size_t r = 0; r < rows; ++r) {
            const size_t row = firstRow + r;
            const size_t a = perTensor ? 0 : row % axisLength_;
            const float scale = scale_.size() == 1 ? scale_[0] : scale_[a];
            const float zero = offset_.size() == 1 ? offset_[0] : offset_[a];
            out[r] = scale * (source_->integerDot(x, row * inputs, inputs) - zero * sum);
        }
        return true;
    }
    case Kind::blockwise: {
        // Each block of a row: scale * (sum(x * q) - offset * sum(x)) over the block's columns.
        const auto width = static_cast<size_t>(blockSize_[1]);
        const auto height = static_cast<size_t>(blockSize_[0]);
        const auto blocks = static_cast<size_t>(scaleShape_[1]);
        std::vector<float> sums;
        if (!offset_.empty()) {
            sums.assign(blocks, 0.0f);
            for (size_t k = 0; k < inputs; ++k)
                sums[k / width] += x[k];
        }
        for (size_t r = 0; r < rows; ++r) {
            const size_t row = firstRow + r;
            const size_t base = row / height * blocks;
            float total = 0;
            for (size_t b = 0; b < blocks; ++b) {
                float dot = source_->integerDot(x + b * width, row * inputs + b * width, width);
                if (!offset_.empty()) dot -= offset_[base + b] * sums[b];
                total += scale_[base + b] * dot;
            }
            out[r] = total;
        }
        return true;
    }
    case Kind::sparse:
        return false;
    }
    return false;
}

MLTensor MLWeight::materialize() const {
    if (tensor_) return *tensor_;
    MLTensor tensor;
    tensor.dtype = dtype_;
    tensor.shape = shape_;
    if (isFloatType(dtype_)) {
        tensor.floats.resize(count_);
        expand(0, count_, tensor.floats.data());
    } else {
        if (tensor.holdsBools())
            tensor.bools.resize(count_);
        else
            tensor.ints.resize(count_);
        for (size_t k = 0; k < count_; ++k)
            tensor.setInteger(k, integerAt(k));
    }
    return tensor;
}

size_t MLWeight::blockSpan() const {
    // The innermost axis whose blocks are shorter than the axis, times the whole axes inside it:
    // a pointwise convolution's [out, in, 1] weight with a scale per output channel has runs of
    // `in` elements, not of one.
    size_t span = 1;
    for (size_t d = shape_.size(); d-- > 0;) {
        span *= static_cast<size_t>(blockSize_[d]);
        if (blockSize_[d] != shape_[d]) break;
    }
    return std::max<size_t>(span, 1);
}

size_t MLWeight::blockOf(size_t index) const {
    size_t block = 0;
    size_t blockStride = 1;
    for (size_t d = shape_.size(); d-- > 0;) {
        const auto extent = static_cast<size_t>(shape_[d]);
        const size_t coordinate = index % extent;
        index /= extent;
        block += coordinate / static_cast<size_t>(blockSize_[d]) * blockStride;
        blockStride *= static_cast<size_t>(scaleShape_[d]);
    }
    return block;
}

uint32_t MLWeight::packedIndex(size_t index) const {
    if (source_->dtype() != MLDataType::uint8 || !blockSize_.empty())
        return static_cast<uint32_t>(source_->integerAt(index));
    // One byte stream of n-bit fields, low bits first.
    const size_t bit = index * indexBits_;
    const size_t byte = bit / 8;
    unsigned word = static_cast<unsigned>(source_->integerAt(byte));
    if ((bit % 8) + indexBits_ > 8) word |= static_cast<unsigned>(source_->integerAt(byte + 1)) << 8;
    return (word >> (bit % 8)) & ((1u << indexBits_) - 1);
}

bool MLWeight::lookUpRun(size_t first, size_t n, const float* table, float* out) const {
    const MLWeight& source = *source_;
    if (source.kind_ != Kind::dense || source.tensor_) return false;
    // The fields packedIndex reads one at a time: a byte stream of n-bit indices, whole bytes, or
    // the source's own unsigned sub-byte elements.
    unsigned bits = 0;
    switch (source.dtype_) {
    case MLDataType::uint8:
        bits = blockSize_.empty() ? indexBits_ : 8;
        break;
    case MLDataType::uint1:
    case MLDataType::uint2:
    case MLDataType::uint3:
    case MLDataType::uint4:
    case MLDataType::uint6:
        bits = mlDataTypeBits(source.dtype_);
        break;
    default:
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(source.bytes_.data.get());
    const size_t size = source.bytes_.size;
    const unsigned mask = (1u << bits) - 1;
    size_t bit = first * bits;
    for (size_t k = 0; k < n; ++k, bit += bits) {
        const size_t byte = bit / 8;
        const unsigned shift = bit % 8;
        unsigned word = p[byte];
        if (shift + bits > 8 && byte + 1 < size) word |= static_cast<unsigned>(p[byte + 1]) << 8;
        out[k] = table[(word >> shift) & mask];
    }
    return true;
}

namespace {

// Where output element `index` of a table lookup reads: the element of the indices, the lane of
// a vector entry and the table's block. `axis` is the vector axis (ignored when `lanes` is 1).
struct LutPlace {
    size_t source = 0;
    size_t lane = 0;
    size_t block = 0;
};

LutPlace lutPlace(size_t index, const std::vector<int64_t>& outShape, const std::vector<int64_t>& sourceShape,
                  const std::vector<int64_t>& grid, const std::vector<int64_t>& blockSize, size_t axis,
                  size_t lanes) {
    LutPlace place;
    size_t sourceStride = 1;
    size_t blockStride = 1;
    for (size_t d = outShape.size(); d-- > 0;) {
        const auto extent = static_cast<size_t>(outShape[d]);
        size_t coordinate = index % extent;
        index /= extent;
        if (lanes > 1 && d == axis) {
            place.lane = coordinate % lanes;
            coordinate /= lanes;
        }
        place.source += coordinate * sourceStride;
        sourceStride *= static_cast<size_t>(sourceShape[d]);
        place.block += coordinate / static_cast<size_t>(blockSize[d]) * blockStride;
        blockStride *= static_cast<size_t>(grid[d]);
    }
    return place;
}

} // namespace

float MLWeight::vectorLutValue(size_t index) const {
    const LutPlace place =
        lutPlace(index, shape_, source_->shape(), scaleShape_, blockSize_, vectorAxis_, vectorSize_);
    const auto entry = static_cast<size_t>(source_->integerAt(place.source));
    return scale_[(place.block * palette_ + entry) * vectorSize_ + place.lane];
}

bool MLWeight::maskBit(size_t index) const {
    if (mask_->dtype() == MLDataType::uint1) return mask_->integerAt(index) != 0;
    return ((mask_->integerAt(index / 8) >> (index % 8)) & 1) != 0;
}

std::shared_ptr<const MLWeight> MLWeight::affineDequantize(std::shared_ptr<const MLWeight> data,
                                                           const MLTensor& zeroPoint, const MLTensor& scale,
                                                           int64_t axis) {
    const auto rank = static_cast<int64_t>(data->shape().size());
    if (data->dtype() != MLDataType::int8 && data->dtype() != MLDataType::uint8 &&
        data->dtype() != MLDataType::int4 && data->dtype() != MLDataType::uint4)
        fail("affine_dequantize needs 4- or 8-bit integer data, not " +
             std::string(mlDataTypeName(data->dtype())) + ".");
    if (axis < -rank || axis >= rank)
        fail("affine_dequantize has the axis " + std::to_string(axis) + " out of range.");
    if (axis < 0) axis += rank;
    if (!isFloatType(scale.dtype)) fail("affine_dequantize needs a floating scale.");
    const auto axisLength = static_cast<size_t>(data->shape()[static_cast<size_t>(axis)]);
    for (const MLTensor* parameter : {&scale, &zeroPoint}) {
        // A vector may also be written at the data's rank, ones but along the axis.
        bool broadcastVector =
            parameter->rank() == static_cast<size_t>(rank) && parameter->count() == axisLength;
        for (size_t d = 0; broadcastVector && d < parameter->shape.size(); ++d)
            broadcastVector = d == static_cast<size_t>(axis) || parameter->shape[d] == 1;
        if (broadcastVector) continue;
        if (parameter->rank() > 1 || (parameter->rank() == 1 && parameter->count() != axisLength) ||
            parameter->count() == 0)
            fail("affine_dequantize needs a scalar scale and zero point or vectors along the axis.");
    }
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::affine;
    weight->dtype_ = scale.dtype;
    weight->shape_ = data->shape();
    weight->count_ = data->count();
    weight->scale_ = floatsOf(scale);
    weight->offset_ = floatsOf(zeroPoint);
    weight->axisLength_ = axisLength;
    size_t stride = 1;
    for (size_t d = static_cast<size_t>(axis) + 1; d < weight->shape_.size(); ++d)
        stride *= static_cast<size_t>(weight->shape_[d]);
    weight->axisStride_ = stride;
    weight->source_ = std::move(data);
    return weight;
}

std::shared_ptr<const MLWeight> MLWeight::lutToDense(std::shared_ptr<const MLWeight> packedIndices,
                                                     const MLTensor& table, std::vector<int64_t> shape) {
    if (table.rank() != 1) fail("lut_to_dense needs a vector table.");
    const size_t palette = table.count();
    unsigned bits = 0;
    switch (palette) {
    case 2:
        bits = 1;
        break;
    case 4:
        bits = 2;
        break;
    case 16:
        bits = 4;
        break;
    case 64:
        bits = 6;
        break;
    case 256:
        bits = 8;
        break;
    default:
        fail("lut_to_dense needs a table of 2, 4, 16, 64 or 256 entries, not " + std::to_string(palette) +
             ".");
    }
    if (packedIndices->dtype() != MLDataType::uint8 || packedIndices->shape().size() != 1)
        fail("lut_to_dense needs its indices packed in a uint8 vector.");
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::lut;
    weight->dtype_ = table.dtype;
    weight->count_ = weightCount(shape);
    weight->shape_ = std::move(shape);
    if (packedIndices->count() != (weight->count_ * bits + 7) / 8)
        fail("lut_to_dense has " + std::to_string(packedIndices->count()) + " index bytes for " +
             std::to_string(weight->count_) + " values of " + std::to_string(bits) + " bits.");
    weight->scale_ = floatsOf(table);
    weight->palette_ = palette;
    weight->indexBits_ = bits;
    weight->source_ = std::move(packedIndices);
    return weight;
}

namespace {

// Checks a per-block parameter's shape against the data's and returns the block extents.
std::vector<int64_t> blockExtents(const char* op, const std::vector<int64_t>& data,
                                  const std::vector<int64_t>& grid) {
    if (grid.size() != data.size()) fail(std::string(op) + " needs per-block parameters of the data's rank.");
    std::vector<int64_t> extents(data.size());
    for (size_t d = 0; d < data.size(); ++d) {
        if (grid[d] <= 0 || data[d] % grid[d] != 0)
            fail(std::string(op) + " has blocks that do not divide the data's shape " + shapeText(data) +
                 ".");
        extents[d] = data[d] / grid[d];
    }
    return extents;
}

} // namespace

namespace {

// Checks a block table against its indices: rank plus two, a palette of 2^bits entries, blocks
// dividing the indices, and a vector axis inside the rank when entries are vectors. Returns the
// vector axis (normalised) or 0.
size_t checkBlockTable(const char* op, MLDataType indexType, const std::vector<int64_t>& indexShape,
                       const MLTensor& table, std::optional<int64_t> vectorAxis) {
    if (!isPackedIndexType(indexType)) fail(std::string(op) + " needs unsigned indices of 1 to 8 bits.");
    const size_t rank = indexShape.size();
    if (rank == 0) fail(std::string(op) + " needs indices of rank 1 or more.");
    if (table.rank() != rank + 2) fail(std::string(op) + " needs a table of the indices' rank plus two.");
    if (!isFloatType(table.dtype) && table.dtype != MLDataType::int8 && table.dtype != MLDataType::uint8)
        fail(std::string(op) + " needs a table of floating or 8-bit integer entries.");
    const auto palette = static_cast<size_t>(table.shape[rank]);
    if (palette != (size_t{1} << mlDataTypeBits(indexType)))
        fail(std::string(op) + " has a table of " + std::to_string(palette) + " entries for " +
             std::to_string(mlDataTypeBits(indexType)) + "-bit indices.");
    const auto lanes = table.shape[rank + 1];
    if (lanes <= 0) fail(std::string(op) + " needs table entries of at least one value.");
    if (!vectorAxis) {
        if (lanes > 1) fail(std::string(op) + " has vector entries but no vector_axis.");
        return 0;
    }
    const auto signedRank = static_cast<int64_t>(rank);
    if (*vectorAxis < -signedRank || *vectorAxis >= signedRank)
        fail(std::string(op) + " has the vector_axis " + std::to_string(*vectorAxis) + " out of range.");
    return static_cast<size_t>(*vectorAxis < 0 ? *vectorAxis + signedRank : *vectorAxis);
}

std::vector<int64_t> widened(std::vector<int64_t> shape, size_t axis, int64_t lanes) {
    if (lanes > 1) shape[axis] *= lanes;
    return shape;
}

std::vector<float> expanded(const MLWeight& weight) {
    std::vector<float> values(weight.count());
    weight.expand(0, values.size(), values.data());
    return values;
}

// A uint1 weight of the given bits, packed low bit first.
std::shared_ptr<const MLWeight> bitMask(const std::vector<bool>& bits, std::vector<int64_t> shape) {
    MLBlobBytes bytes;
    bytes.size = (bits.size() + 7) / 8;
    bytes.data = std::make_unique<std::byte[]>(bytes.size);
    for (size_t k = 0; k < bits.size(); ++k)
        if (bits[k]) bytes.data[k / 8] |= static_cast<std::byte>(1u << (k % 8));
    return MLWeight::dense(MLDataType::uint1, std::move(shape), std::move(bytes));
}

// A vector constant of computed values of the given type.
std::shared_ptr<const MLWeight> valueVector(MLDataType type, std::vector<float> values) {
    const auto count = static_cast<int64_t>(values.size());
    if (isFloatType(type)) {
        roundToFloatType(values.data(), values.size(), type);
        return MLWeight::literal(
            std::make_shared<const MLTensor>(MLTensor::floatTensor(type, {count}, std::move(values))));
    }
    std::vector<int32_t> integers(values.begin(), values.end());
    return MLWeight::literal(
        std::make_shared<const MLTensor>(MLTensor::intTensor(type, {count}, std::move(integers))));
}

} // namespace

std::shared_ptr<const MLWeight> MLWeight::blockLutToDense(std::shared_ptr<const MLWeight> indices,
                                                          const MLTensor& table,
                                                          std::optional<int64_t> vectorAxis) {
    const size_t axis =
        checkBlockTable("lut_to_dense", indices->dtype(), indices->shape(), table, vectorAxis);
    const size_t rank = indices->shape().size();
    const auto lanes = table.shape[rank + 1];
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::lut;
    weight->dtype_ = table.dtype;
    weight->shape_ = widened(indices->shape(), axis, lanes);
    weight->count_ = weightCount(weight->shape_);
    weight->scaleShape_.assign(table.shape.begin(), table.shape.begin() + static_cast<std::ptrdiff_t>(rank));
    weight->blockSize_ = blockExtents("lut_to_dense", indices->shape(), weight->scaleShape_);
    weight->scale_ = floatsOf(table);
    weight->palette_ = static_cast<size_t>(table.shape[rank]);
    weight->indexBits_ = mlDataTypeBits(indices->dtype());
    weight->vectorAxis_ = axis;
    weight->vectorSize_ = static_cast<size_t>(lanes);
    weight->source_ = std::move(indices);
    return weight;
}

MLWeight::Sparse MLWeight::lutToSparse(std::shared_ptr<const MLWeight> indicesMask,
                                       std::shared_ptr<const MLWeight> nonzeroIndices, const MLTensor& table,
                                       std::optional<int64_t> vectorAxis) {
    if (indicesMask->dtype() != MLDataType::uint1) fail("lut_to_sparse needs a uint1 mask.");
    if (nonzeroIndices->shape().size() != 1) fail("lut_to_sparse needs a vector of non-zero indices.");
    // The indices are checked as the dense tensor they stand for: the mask's shape, their type.
    const size_t axis =
        checkBlockTable("lut_to_sparse", nonzeroIndices->dtype(), indicesMask->shape(), table, vectorAxis);
    const std::vector<int64_t>& maskShape = indicesMask->shape();
    const size_t rank = maskShape.size();
    const auto lanes = table.shape[rank + 1];
    const std::vector<int64_t> grid(table.shape.begin(),
                                    table.shape.begin() + static_cast<std::ptrdiff_t>(rank));
    const std::vector<int64_t> blockSize = blockExtents("lut_to_sparse", maskShape, grid);
    const std::vector<float> entries = floatsOf(table);
    const auto palette = static_cast<size_t>(table.shape[rank]);

    // The dense indices, with the mask's set bits.
    std::vector<bool> set(indicesMask->count());
    std::vector<uint8_t> entryOf(indicesMask->count());
    size_t next = 0;
    for (size_t k = 0; k < set.size(); ++k) {
        set[k] = indicesMask->integerAt(k) != 0;
        if (!set[k]) continue;
        if (next >= nonzeroIndices->count()) break;
        entryOf[k] = static_cast<uint8_t>(nonzeroIndices->integerAt(next++));
    }
    const auto setBits = static_cast<size_t>(std::count(set.begin(), set.end(), true));
    if (setBits != nonzeroIndices->count())
        fail("lut_to_sparse has " + std::to_string(setBits) + " mask bits set for " +
             std::to_string(nonzeroIndices->count()) + " non-zero indices.");

    const std::vector<int64_t> outShape = widened(maskShape, axis, lanes);
    std::vector<bool> outMask(weightCount(outShape));
    std::vector<float> values;
    values.reserve(setBits * static_cast<size_t>(lanes));
    for (size_t k = 0; k < outMask.size(); ++k) {
        const LutPlace place =
            lutPlace(k, outShape, maskShape, grid, blockSize, axis, static_cast<size_t>(lanes));
        if (!set[place.source]) continue;
        outMask[k] = true;
        values.push_back(
            entries[(place.block * palette + entryOf[place.source]) * static_cast<size_t>(lanes) +
                    place.lane]);
    }
    Sparse result;
    result.mask = lanes > 1 ? bitMask(outMask, outShape) : std::move(indicesMask);
    result.nonzero = valueVector(table.dtype, std::move(values));
    return result;
}

MLWeight::Sparse MLWeight::sparseBlockwiseShiftScale(std::shared_ptr<const MLWeight> dataMask,
                                                     std::shared_ptr<const MLWeight> nonzero,
                                                     const MLTensor& scale, const MLTensor* offset) {
    if (dataMask->dtype() != MLDataType::uint1) fail("sparse_blockwise_shift_scale needs a uint1 mask.");
    if (nonzero->shape().size() != 1) fail("sparse_blockwise_shift_scale needs a vector of non-zero values.");
    if (!isFloatType(scale.dtype)) fail("sparse_blockwise_shift_scale needs a floating scale.");
    if (offset && offset->shape != scale.shape)
        fail("sparse_blockwise_shift_scale needs an offset shaped like its scale.");
    const std::vector<int64_t>& shape = dataMask->shape();
    const std::vector<int64_t> blockSize = blockExtents("sparse_blockwise_shift_scale", shape, scale.shape);
    const std::vector<float> scales = floatsOf(scale);
    const std::vector<float> offsets = offset ? floatsOf(*offset) : std::vector<float>();
    std::vector<float> values = expanded(*nonzero);
    size_t next = 0;
    for (size_t k = 0; k < dataMask->count(); ++k) {
        if (dataMask->integerAt(k) == 0) continue;
        if (next >= values.size()) {
            ++next;
            continue;
        }
        const size_t block = lutPlace(k, shape, shape, scale.shape, blockSize, 0, 1).block;
        values[next] = (values[next] - (offsets.empty() ? 0.0f : offsets[block])) * scales[block];
        ++next;
    }
    if (next != values.size())
        fail("sparse_blockwise_shift_scale has " + std::to_string(next) + " mask bits set for " +
             std::to_string(values.size()) + " non-zero values.");
    Sparse result;
    result.mask = std::move(dataMask);
    result.nonzero = valueVector(scale.dtype, std::move(values));
    return result;
}

std::shared_ptr<const MLWeight> MLWeight::blockwiseShiftScale(std::shared_ptr<const MLWeight> data,
                                                              const MLTensor& scale, const MLTensor* offset) {
    if (data->dtype() == MLDataType::string || data->dtype() == MLDataType::boolean)
        fail("blockwise_shift_scale needs numeric data.");
    if (!isFloatType(scale.dtype)) fail("blockwise_shift_scale needs a floating scale.");
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::blockwise;
    weight->dtype_ = scale.dtype;
    weight->shape_ = data->shape();
    weight->count_ = data->count();
    weight->scaleShape_ = scale.shape;
    weight->blockSize_ = blockExtents("blockwise_shift_scale", weight->shape_, scale.shape);
    weight->scale_ = floatsOf(scale);
    if (offset) {
        if (offset->shape != scale.shape)
            fail("blockwise_shift_scale needs an offset shaped like its scale.");
        weight->offset_ = floatsOf(*offset);
    }
    weight->source_ = std::move(data);
    return weight;
}

std::shared_ptr<const MLWeight> MLWeight::sparseToDense(std::shared_ptr<const MLWeight> nonzero,
                                                        std::shared_ptr<const MLWeight> maskBits,
                                                        std::vector<int64_t> shape) {
    if (nonzero->shape().size() != 1) fail("sparse_to_dense needs a vector of non-zero values.");
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::sparse;
    weight->dtype_ = nonzero->dtype();
    weight->count_ = weightCount(shape);
    weight->shape_ = std::move(shape);
    if (maskBits->dtype() == MLDataType::uint1) {
        if (maskBits->count() != weight->count_) fail("sparse_to_dense needs one mask bit per value.");
    } else if (maskBits->dtype() != MLDataType::uint8 || maskBits->count() != (weight->count_ + 7) / 8) {
        fail("sparse_to_dense needs one mask bit per value packed in uint8.");
    }
    weight->mask_ = std::move(maskBits);
    weight->maskPrefix_.reserve(weight->count_ / maskGroup + 1);
    uint64_t set = 0;
    for (size_t index = 0; index < weight->count_; ++index) {
        if (index % maskGroup == 0) weight->maskPrefix_.push_back(set);
        set += weight->maskBit(index) ? 1 : 0;
    }
    if (weight->maskPrefix_.empty()) weight->maskPrefix_.push_back(0);
    if (set != nonzero->count())
        fail("sparse_to_dense has " + std::to_string(set) + " mask bits set for " +
             std::to_string(nonzero->count()) + " non-zero values.");
    weight->source_ = std::move(nonzero);
    return weight;
}

std::shared_ptr<const MLWeight> MLWeight::cast(std::shared_ptr<const MLWeight> source, MLDataType type) {
    if (!isFloatType(source->dtype()) || !isFloatType(type))
        fail("cast of a constant works between floating types only.");
    if (source->dtype() == type) return source;
    // The source keeps its compact form; values are re-typed as they are expanded.
    std::shared_ptr<MLWeight> weight(new MLWeight());
    weight->kind_ = Kind::cast;
    weight->dtype_ = type;
    weight->shape_ = source->shape();
    weight->count_ = source->count();
    weight->source_ = std::move(source);
    return weight;
}

} // namespace vell
