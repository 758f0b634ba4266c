/*
 * Describes the element types, converts values between single precision and narrower formats, and
 * builds the tensors that hold them. A tensor's dtype selects which of its vectors is in use, and
 * the accessors choose by dtype alone, so changing it on a filled tensor would send them to an
 * empty vector. Zeros and uninitialized size their storage through elementCount, which throws on a
 * bad shape before anything is allocated. SetInteger wraps what it stores, while float data is
 * taken as given and must be rounded separately with roundToFloatType.
 */
#include "MLTensor.hpp"
#include "MLRunBuffers.hpp"
#include "MLVectorKernels.hpp"

#include "CoreMLProgramError.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

namespace vell {

namespace {

struct TypeInfo {
    MLDataType type;
    std::string_view name;
    unsigned bits;
};

// Keep the array size equal to the number of rows: a surplus row would be value-initialised to
// float16 with an empty name, and a lookup of an empty name would match it.
constexpr std::array<TypeInfo, 20> typeTable{{
    {MLDataType::float16, "fp16", 16},  {MLDataType::float32, "fp32", 32},
    {MLDataType::float64, "fp64", 64},  {MLDataType::bfloat16, "bf16", 16},
    {MLDataType::int4, "int4", 4},      {MLDataType::int8, "int8", 8},
    {MLDataType::int16, "int16", 16},   {MLDataType::int32, "int32", 32},
    {MLDataType::int64, "int64", 64},   {MLDataType::uint1, "uint1", 1},
    {MLDataType::uint2, "uint2", 2},    {MLDataType::uint3, "uint3", 3},
    {MLDataType::uint4, "uint4", 4},    {MLDataType::uint6, "uint6", 6},
    {MLDataType::uint8, "uint8", 8},    {MLDataType::uint16, "uint16", 16},
    {MLDataType::uint32, "uint32", 32}, {MLDataType::uint64, "uint64", 64},
    {MLDataType::boolean, "bool", 8},   {MLDataType::string, "string", 0},
}};

} // namespace

std::string_view mlDataTypeName(MLDataType type) {
    for (const auto& info : typeTable)
        if (info.type == type) return info.name;
    return "?";
}

std::optional<MLDataType> mlDataTypeNamed(std::string_view name) {
    for (const auto& info : typeTable)
        if (info.name == name) return info.type;
    return std::nullopt;
}

unsigned mlDataTypeBits(MLDataType type) {
    for (const auto& info : typeTable)
        if (info.type == type) return info.bits;
    return 0;
}

bool isFloatType(MLDataType type) {
    return type == MLDataType::float16 || type == MLDataType::float32 || type == MLDataType::float64 ||
           type == MLDataType::bfloat16;
}

// Booleans count as integers here, so code that needs the int32 storage must also test holdsBools.
bool isIntegerType(MLDataType type) {
    return !isFloatType(type) && type != MLDataType::string;
}

float halfToFloat(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    uint32_t mantissa = half & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // Adding 112 moves the exponent from the half bias of 15 to the float bias of 127: 0x3c00
        // has exponent 15, which becomes 127, giving 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into a float exponent.
        int shift = 0;
        // Terminates because a zero mantissa was handled above. The smallest subnormal, 0x0001,
        // shifts 10 times and gets exponent 113 - 10 = 103, which is 2^-24.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3ffu;
        bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

uint16_t floatToHalf(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) // infinity or NaN (NaN keeps a quiet payload bit)
        return static_cast<uint16_t>(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    // The bound is 65520, halfway between 65504 and the next step. 65504 has an odd mantissa, so
    // the tie itself rounds up to infinity.
    if (magnitude >= 0x477ff000u) // rounds to beyond 65504
        return static_cast<uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {
        // Result is subnormal or zero: scale so that the half ulp (2^-24) becomes 1 and round
        // to nearest even by the hardware's float addition.
        const float scaled = std::bit_cast<float>(magnitude) + 0.5f;
        // Subtracting the bits of 0.5 leaves the number of 2^-24 steps: an input of 2^-24 gives
        // 0x3f000001 and so 1. A carry to 0x400 is already the encoding of the smallest normal
        // half.
        return static_cast<uint16_t>(sign | (std::bit_cast<uint32_t>(scaled) - 0x3f000000u));
    }
    // Thirteen bits are dropped. Adding 0xfff plus the lowest kept bit carries a tie only when
    // that bit is odd: 0x3f801000 stays at 0x3c00, while 0x3f803000 goes up to 0x3c02.
    const uint32_t roundedUp = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
    return static_cast<uint16_t>(sign | ((roundedUp - 0x38000000u) >> 13));
}

float bfloat16ToFloat(uint16_t value) {
    return std::bit_cast<float>(static_cast<uint32_t>(value) << 16);
}

float roundToFloatType(float value, MLDataType type) {
    switch (type) {
    case MLDataType::float16:
        return halfToFloat(floatToHalf(value));
    case MLDataType::bfloat16: {
        // Without this return the rounding carry could destroy a NaN: 0x7fffffff would come out as
        // negative zero.
        if (std::isnan(value)) return value;
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        // Rounds to nearest even on the upper 16 bits. The carry may run into the exponent, so the
        // largest finite float becomes infinity.
        const uint32_t rounded = (bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u;
        return std::bit_cast<float>(rounded);
    }
    default:
        return value;
    }
}

void roundToFloatType(float* values, size_t count, MLDataType type) {
    if (type == MLDataType::float16)
        roundToHalfRun(values, count);
    else if (type == MLDataType::bfloat16)
        for (size_t k = 0; k < count; ++k)
            values[k] = roundToFloatType(values[k], type);
}

bool isRoundedToFloatType(const float* values, size_t count, MLDataType type) {
    if (type == MLDataType::float16) return isHalfRun(values, count);
    if (type != MLDataType::bfloat16) return true;
    // A NaN never equals itself, so a bf16 run containing one is reported as not rounded.
    for (size_t k = 0; k < count; ++k)
        if (!(roundToFloatType(values[k], type) == values[k])) return false;
    return true;
}

int32_t wrapToIntegerType(int64_t value, MLDataType type) {
    switch (type) {
    case MLDataType::int8:
        return static_cast<int8_t>(static_cast<uint8_t>(value & 0xff));
    case MLDataType::uint8:
        return static_cast<int32_t>(value & 0xff);
    case MLDataType::int16:
        return static_cast<int16_t>(static_cast<uint16_t>(value & 0xffff));
    case MLDataType::uint16:
        return static_cast<int32_t>(value & 0xffff);
    case MLDataType::boolean:
        // Tests the whole value rather than its low byte, so 256 gives 1, not 0.
        return value != 0 ? 1 : 0;
    case MLDataType::int4:
        // Bit 3 weighs -8: 15 gives 7 - 8 = -1, and 9 gives 1 - 8 = -7.
        return static_cast<int32_t>(value & 0x7) - static_cast<int32_t>(value & 0x8);
    case MLDataType::uint1:
    case MLDataType::uint2:
    case MLDataType::uint3:
    case MLDataType::uint4:
    case MLDataType::uint6:
        return static_cast<int32_t>(value & ((int64_t{1} << mlDataTypeBits(type)) - 1));
    default:
        // Keeps the low 32 bits for the 32-bit and 64-bit types, so a uint32 of 4294967295 is held
        // as -1.
        return static_cast<int32_t>(static_cast<uint32_t>(value & 0xffffffff));
    }
}

size_t elementCount(const std::vector<int64_t>& shape) {
    // Starting at 1 makes an empty shape a scalar with one element.
    uint64_t total = 1;
    for (int64_t dim : shape) {
        if (dim < 0)
            throw CoreMLProgramError(CoreMLProgramErrorCase::invalidRun,
                                     "A tensor has an unknown or negative dimension " + shapeText(shape) +
                                         ".");
        // Dividing the limit avoids overflow in the product: with a total of 2^40, a dimension of
        // 512 allows only 2^39 and throws. A zero dimension skips the division and makes the total
        // 0.
        if (dim != 0 && total > (uint64_t{1} << 48) / static_cast<uint64_t>(dim))
            throw CoreMLProgramError(CoreMLProgramErrorCase::invalidRun,
                                     "A tensor of shape " + shapeText(shape) + " is too large.");
        total *= static_cast<uint64_t>(dim);
    }
    return static_cast<size_t>(total);
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t k = 0; k < shape.size(); ++k) {
        if (k) text += ", ";
        text += shape[k] < 0 ? std::string("?") : std::to_string(shape[k]);
    }
    return text + "]";
}

size_t MLTensor::count() const {
    return elementCount(shape);
}

// The caller supplies one value per element, already rounded to dtype; neither is checked here.
MLTensor MLTensor::floatTensor(MLDataType dtype, std::vector<int64_t> shape, std::vector<float> values) {
    MLTensor tensor;
    tensor.dtype = dtype;
    tensor.shape = std::move(shape);
    tensor.floats = std::move(values);
    return tensor;
}

MLTensor MLTensor::intTensor(MLDataType dtype, std::vector<int64_t> shape, std::vector<int32_t> values) {
    MLTensor tensor;
    tensor.dtype = dtype;
    tensor.shape = std::move(shape);
    if (dtype == MLDataType::boolean) {
        tensor.bools.resize(values.size());
        for (size_t k = 0; k < values.size(); ++k)
            tensor.bools[k] = values[k] != 0 ? 1 : 0;
    } else {
        // Values are moved in without wrapping, so they must already fit dtype.
        tensor.ints = std::move(values);
    }
    return tensor;
}

MLTensor MLTensor::boolTensor(std::vector<int64_t> shape, std::vector<uint8_t> values) {
    MLTensor tensor;
    tensor.dtype = MLDataType::boolean;
    tensor.shape = std::move(shape);
    for (uint8_t& value : values)
        value = value != 0 ? 1 : 0;
    tensor.bools = std::move(values);
    return tensor;
}

// The shape stays empty, so count() is 1.
MLTensor MLTensor::stringScalar(std::string value) {
    MLTensor tensor;
    tensor.dtype = MLDataType::string;
    tensor.text = std::move(value);
    return tensor;
}

MLTensor MLTensor::zeros(MLDataType dtype, std::vector<int64_t> shape) {
    MLTensor tensor;
    tensor.dtype = dtype;
    // Must be computed before the shape is moved from.
    const size_t n = elementCount(shape);
    tensor.shape = std::move(shape);
    if (isFloatType(dtype))
        tensor.floats.assign(n, 0.0f);
    else if (dtype == MLDataType::boolean)
        tensor.bools.assign(n, 0);
    else
        tensor.ints.assign(n, 0);
    return tensor;
}

MLTensor MLTensor::uninitialized(MLDataType dtype, std::vector<int64_t> shape) {
    if (!isFloatType(dtype)) return zeros(dtype, std::move(shape));
    MLTensor tensor;
    tensor.dtype = dtype;
    tensor.floats = MLRunBuffers::take(elementCount(shape));
    tensor.shape = std::move(shape);
    return tensor;
}

double MLTensor::valueAt(size_t k) const {
    if (holdsFloats()) return floats[k];
    return static_cast<double>(integerAt(k));
}

// Not for float tensors, whose ints vector is empty. The index is not checked against the size.
void MLTensor::setInteger(size_t k, int64_t value) {
    if (holdsBools())
        bools[k] = value != 0 ? 1 : 0;
    else
        ints[k] = wrapToIntegerType(value, dtype);
}

} // namespace vell
