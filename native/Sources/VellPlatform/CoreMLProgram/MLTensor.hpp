#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The element types a program may name. Sub-byte and 64-bit types occur only in constants.
enum class MLDataType {
    float16,
    float32,
    float64,
    bfloat16,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
    boolean,
    string,
};

// The name used in program text ("fp16", "int32", "bool"...), and back.
std::string_view mlDataTypeName(MLDataType type);
std::optional<MLDataType> mlDataTypeNamed(std::string_view name);
bool isFloatType(MLDataType type);
bool isIntegerType(MLDataType type);
// Bits per element as stored in a weight blob (0 for string).
unsigned mlDataTypeBits(MLDataType type);

// IEEE half precision, round to nearest even, with infinities and NaN kept.
float halfToFloat(uint16_t half);
uint16_t floatToHalf(float value);
float bfloat16ToFloat(uint16_t value);
// Rounds a single-precision value to the nearest value of `type` as computed in single precision
// (fp16 and bf16 round; integers wrap to their width like a two's-complement store).
float roundToFloatType(float value, MLDataType type);
// The same over a run of values, in place; and whether rounding would leave them unchanged.
void roundToFloatType(float* values, size_t count, MLDataType type);
bool isRoundedToFloatType(const float* values, size_t count, MLDataType type);
int32_t wrapToIntegerType(int64_t value, MLDataType type);

// A dense runtime value. Floating types are held as float (fp16 values already rounded to
// half precision), integers as int32, booleans as bytes of 0 or 1 (an attention mask over long
// audio is tens of millions of them), a string as text (scalars only).
struct MLTensor {
    MLDataType dtype = MLDataType::float32;
    std::vector<int64_t> shape;
    std::vector<float> floats;
    std::vector<int32_t> ints;
    std::vector<uint8_t> bools;
    std::string text;

    size_t count() const;
    size_t rank() const { return shape.size(); }
    bool holdsFloats() const { return isFloatType(dtype); }
    bool holdsBools() const { return dtype == MLDataType::boolean; }

    static MLTensor floatTensor(MLDataType dtype, std::vector<int64_t> shape, std::vector<float> values);
    // Booleans given as int32 are stored as bytes, any nonzero value as 1.
    static MLTensor intTensor(MLDataType dtype, std::vector<int64_t> shape, std::vector<int32_t> values);
    static MLTensor boolTensor(std::vector<int64_t> shape, std::vector<uint8_t> values);
    static MLTensor stringScalar(std::string value);
    // A zero-filled tensor of the given type and shape.
    static MLTensor zeros(MLDataType dtype, std::vector<int64_t> shape);
    // A tensor for an operation that writes every element: floats have unspecified contents
    // (storage of the run's released tensors, see MLRunBuffers), integers and booleans are zero.
    static MLTensor uninitialized(MLDataType dtype, std::vector<int64_t> shape);
    // Element `k` as double, whatever the storage.
    double valueAt(size_t k) const;
    // Element `k` of an integer or boolean tensor.
    int64_t integerAt(size_t k) const { return holdsBools() ? bools[k] : ints[k]; }
    // Stores `value` at `k` of an integer or boolean tensor, wrapped to its type.
    void setInteger(size_t k, int64_t value);
    // The elements' storage in bytes.
    size_t storedBytes() const { return floats.size() * 4 + ints.size() * 4 + bools.size(); }
};

// Elements of a shape, refusing negative dimensions and products beyond 2^48.
size_t elementCount(const std::vector<int64_t>& shape);
std::string shapeText(const std::vector<int64_t>& shape);

} // namespace vell
