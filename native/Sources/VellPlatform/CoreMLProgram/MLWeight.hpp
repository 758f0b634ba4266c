#pragma once

#include "MLTensor.hpp"
#include "MLWeightFile.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vell {

// A constant of a program kept in its compact stored form: dense bytes of the stored type, int8
// or uint8 data with scales and zero points, packed indices into a table, block-wise shifted and
// scaled integers, or a bit mask over the non-zero values. Matrix kernels expand a weight a tile
// at a time (expand()), so a model's fp16 or quantized weights never exist as float all at once.
// Immutable after construction; shared by every run of a model.
class MLWeight {
  public:
    enum class Kind { dense, affine, lut, blockwise, sparse, cast };

    // Stored bytes (the type decides their layout; sub-byte values packed from the low bit up).
    static std::shared_ptr<const MLWeight> dense(MLDataType type, std::vector<int64_t> shape,
                                                 MLBlobBytes bytes);
    // A literal of the program, held as its tensor.
    static std::shared_ptr<const MLWeight> literal(std::shared_ptr<const MLTensor> tensor);

    // scale * (data - zero_point), scale and zero_point scalars or vectors along `axis`.
    static std::shared_ptr<const MLWeight> affineDequantize(std::shared_ptr<const MLWeight> data,
                                                            const MLTensor& zeroPoint, const MLTensor& scale,
                                                            int64_t axis);
    // Packed n-bit indices (n = log2 of the table size) in row-major order into one table.
    static std::shared_ptr<const MLWeight> lutToDense(std::shared_ptr<const MLWeight> packedIndices,
                                                      const MLTensor& table, std::vector<int64_t> shape);
    // Indices of 1 to 8 bits; table [blocks per dim of the indices..., palette, vector]: each
    // block of the indices has its own palette. Entries of more than one value fill that many
    // consecutive elements along `vectorAxis`, which the output has `vector` times longer.
    static std::shared_ptr<const MLWeight> blockLutToDense(std::shared_ptr<const MLWeight> indices,
                                                           const MLTensor& table,
                                                           std::optional<int64_t> vectorAxis = std::nullopt);
    // scale * (data - offset), scale and offset repeated over blocks of the data's shape.
    static std::shared_ptr<const MLWeight> blockwiseShiftScale(std::shared_ptr<const MLWeight> data,
                                                               const MLTensor& scale, const MLTensor* offset);
    // One bit per output element (row-major, low bit first); set bits take the next non-zero value.
    static std::shared_ptr<const MLWeight> sparseToDense(std::shared_ptr<const MLWeight> nonzero,
                                                         std::shared_ptr<const MLWeight> maskBits,
                                                         std::vector<int64_t> shape);
    // The two results of an operation on sparse data: the bit mask (uint1, shaped like the dense
    // value) and the values of its set bits in row-major order.
    struct Sparse {
        std::shared_ptr<const MLWeight> mask;
        std::shared_ptr<const MLWeight> nonzero;
    };
    // Table lookup of the indices at the set bits of `indicesMask` (vector entries widen the
    // mask along `vectorAxis`). The values are computed at load: such weights are small.
    static Sparse lutToSparse(std::shared_ptr<const MLWeight> indicesMask,
                              std::shared_ptr<const MLWeight> nonzeroIndices, const MLTensor& table,
                              std::optional<int64_t> vectorAxis);
    // blockwiseShiftScale() applied to the values at the set bits, blocks taken in the dense layout.
    static Sparse sparseBlockwiseShiftScale(std::shared_ptr<const MLWeight> dataMask,
                                            std::shared_ptr<const MLWeight> nonzero, const MLTensor& scale,
                                            const MLTensor* offset);
    // The same values under another floating type (fp16 to fp32).
    static std::shared_ptr<const MLWeight> cast(std::shared_ptr<const MLWeight> source, MLDataType type);

    Kind kind() const { return kind_; }
    MLDataType dtype() const { return dtype_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    size_t count() const { return count_; }
    // Bytes held in memory, for accounting.
    size_t storedBytes() const;

    // Writes elements [first, first + n) in row-major order as float (integer types as their
    // value). The caller keeps first + n <= count().
    void expand(size_t first, size_t n, float* out) const;
    // expand() split over the kernel threads (MLThreads), for tiles before an sgemm.
    void expandInParallel(size_t first, size_t n, float* out) const;
    // True when dotRows() can read this weight's stored bytes directly: a 2-D weight of fp16; of
    // int8, uint8, int4 or uint4 with a per-tensor or per-row scale and zero point, or with
    // scales (and offsets) per block of the rows; a palette, one for the whole weight or one per
    // row; or such a weight cast to fp32.
    bool canDotRows() const;
    // out[r] = x . row (firstRow + r), read from the stored bytes without expanding them. False
    // when canDotRows() is (the caller expands a tile instead).
    bool dotRows(const float* x, size_t firstRow, size_t rows, float* out) const;
    // Stored integer at `index` of a dense weight (indices, masks, quantized data).
    int64_t integerAt(size_t index) const;
    // The whole value as a runtime tensor.
    MLTensor materialize() const;

  private:
    MLWeight() = default;

    Kind kind_ = Kind::dense;
    MLDataType dtype_ = MLDataType::float32;
    std::vector<int64_t> shape_;
    size_t count_ = 0;

    // dense
    MLBlobBytes bytes_;
    std::shared_ptr<const MLTensor> tensor_;
    // derived kinds
    std::shared_ptr<const MLWeight> source_;
    std::shared_ptr<const MLWeight> mask_;
    std::vector<float> scale_;
    std::vector<float> offset_;
    std::vector<int64_t> scaleShape_; // per-dimension sizes of the scale/table blocks grid
    std::vector<int64_t> blockSize_;  // per-dimension block extent
    size_t axisStride_ = 1;           // affine: elements per step along the axis
    size_t axisLength_ = 1;
    unsigned indexBits_ = 8;
    size_t palette_ = 0;
    size_t vectorAxis_ = 0;            // lut: the output axis vector entries run along
    size_t vectorSize_ = 1;            // lut: values per table entry
    std::vector<uint64_t> maskPrefix_; // set bits before each 512-element group

    // Block-grid index of flat element `index` (blockwise and block tables).
    // Consecutive elements (in storage order) that share one block of scales or table.
    size_t blockSpan() const;
    size_t blockOf(size_t index) const;
    uint32_t packedIndex(size_t index) const;
    // table[index] for elements [first, first + n), read straight from the stored bytes where the
    // indices are a plain stream of unsigned fields; false (nothing written) where they are not.
    bool lookUpRun(size_t first, size_t n, const float* table, float* out) const;
    // Value of output element `index` of a table with vector entries.
    float vectorLutValue(size_t index) const;
    bool maskBit(size_t index) const;
    // Dense stored int8, uint8, int4 or uint4 from the file, and x . its elements [first, first+n).
    bool holdsPackedIntegers() const;
    // (stored integer - offset) * scale for elements [first, first + n) of a dense weight.
    void scaledIntegers(size_t first, size_t n, float offset, float scale, float* out) const;
    float integerDot(const float* x, size_t first, size_t n) const;
};

} // namespace vell
