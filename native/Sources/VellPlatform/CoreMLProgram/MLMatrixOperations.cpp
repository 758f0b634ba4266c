// Matrix products through OpenBLAS in fp32. A compact weight is expanded one block of rows at a
// time into a reused fp32 tile before each sgemm, so an fp16 or quantized weight never exists in
// fp32 as a whole.
#include "MLBroadcast.hpp"
#include "MLOperation.hpp"
#include "MLThreads.hpp"

#include <algorithm>
#include <cblas.h>

namespace vell {

namespace {

// Fp32 bytes of a compact weight expanded per sgemm call: each call is then large enough to keep
// every thread busy, and the tile stays small against a model's weights.
constexpr size_t tileBytes = size_t{4} << 20;

std::vector<MLTensor> one(MLTensor tensor) {
    return mlResults(std::move(tensor));
}

void roundAll(MLTensor& tensor) {
    roundToFloatType(tensor.floats.data(), tensor.floats.size(), tensor.dtype);
}

int blasSize(MLOpContext& context, size_t value) {
    if (value > static_cast<size_t>(INT32_MAX)) context.fail("a matrix dimension is too large");
    return static_cast<int>(value);
}

std::vector<MLTensor> linear(MLOpContext& context) {
    const MLTensor& x = context.tensor("x");
    if (!x.holdsFloats() || x.rank() == 0) context.fail("it needs a floating x of rank 1 or more");
    const auto compact = context.weight("weight");
    const MLTensor* dense = compact ? nullptr : &context.tensor("weight");
    const std::vector<int64_t>& weightShape = compact ? compact->shape() : dense->shape;
    const MLDataType weightType = compact ? compact->dtype() : dense->dtype;
    if (weightShape.size() != 2 || !isFloatType(weightType))
        context.fail("it needs a floating weight of rank 2");
    const auto outputs = static_cast<size_t>(weightShape[0]);
    const auto inputs = static_cast<size_t>(weightShape[1]);
    if (static_cast<size_t>(x.shape.back()) != inputs)
        context.fail("x has " + std::to_string(x.shape.back()) + " features for a weight of " +
                     std::to_string(inputs));
    const MLTensor* bias = context.optionalTensor("bias");
    if (bias && (!bias->holdsFloats() || bias->count() != outputs))
        context.fail("the bias needs one value per output");

    std::vector<int64_t> shape = x.shape;
    shape.back() = static_cast<int64_t>(outputs);
    // Every value is written below unless there are no inputs to sum.
    MLTensor out = inputs > 0 ? MLTensor::uninitialized(x.dtype, shape) : MLTensor::zeros(x.dtype, shape);
    const size_t rows = inputs == 0 ? 0 : x.count() / inputs;
    const int m = blasSize(context, rows), k = blasSize(context, inputs), n = blasSize(context, outputs);
    if (rows > 0 && outputs > 0) {
        if (dense) {
            MLThreads::sgemm(false, true, rows, outputs, inputs, 1.0f, x.floats.data(), inputs,
                             dense->floats.data(), inputs, 0.0f, out.floats.data(), outputs);
        } else if (rows == 1 && compact->canDotRows()) {
            // A one-row product (a decoder step) reads the stored weight once, fused, its rows
            // split over the pool in ranges of about 16 Ki weights.
            const size_t grain = std::max<size_t>(1, (size_t{16} << 10) / inputs);
            MLThreads::parallelFor(outputs, grain, [&](size_t begin, size_t end) {
                compact->dotRows(x.floats.data(), begin, end - begin, out.floats.data() + begin);
            });
        } else if (rows >= sharedTileActivations) {
            forEachSharedWeightTile(*compact, 0, outputs, inputs, tileBytes / sizeof(float),
                                    [&](size_t first, size_t count, const float* tile) {
                                        MLThreads::sgemm(false, true, rows, count, inputs, 1.0f, x.floats.data(),
                                                         inputs, tile, inputs, 0.0f, out.floats.data() + first,
                                                         outputs);
                                    });
        } else {
            forEachWeightTile(*compact, 0, outputs, inputs, tileBytes / sizeof(float),
                              [&](size_t first, size_t count, const float* tile) {
                                  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m,
                                              static_cast<int>(count), k, 1.0f, x.floats.data(), k, tile, k,
                                              0.0f, out.floats.data() + first, n);
                              });
        }
    }
    if (bias)
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < outputs; ++c)
                out.floats[r * outputs + c] += bias->floats[c];
    roundAll(out);
    return one(std::move(out));
}

// numpy matmul: rank-1 operands are promoted and the added dimension dropped again; leading
// dimensions broadcast.
std::vector<MLTensor> matmul(MLOpContext& context) {
    const MLTensor& x = context.tensor("x");
    const MLTensor& y = context.tensor("y");
    if (!x.holdsFloats() || x.dtype != y.dtype) context.fail("it needs floating inputs of one type");
    if (x.rank() == 0 || y.rank() == 0) context.fail("it needs inputs of rank 1 or more");
    const bool transposeX = context.boolean("transpose_x", false);
    const bool transposeY = context.boolean("transpose_y", false);
    std::vector<int64_t> xShape = x.shape, yShape = y.shape;
    const bool xVector = xShape.size() == 1, yVector = yShape.size() == 1;
    if (xVector) xShape.insert(xShape.begin(), 1);
    if (yVector) yShape.push_back(1);
    const size_t xr = xShape.size(), yr = yShape.size();
    const auto m = static_cast<size_t>(transposeX && !xVector ? xShape[xr - 1] : xShape[xr - 2]);
    const auto k = static_cast<size_t>(transposeX && !xVector ? xShape[xr - 2] : xShape[xr - 1]);
    const auto k2 = static_cast<size_t>(transposeY && !yVector ? yShape[yr - 1] : yShape[yr - 2]);
    const auto n = static_cast<size_t>(transposeY && !yVector ? yShape[yr - 2] : yShape[yr - 1]);
    if (k != k2)
        context.fail("the inner dimensions " + std::to_string(k) + " and " + std::to_string(k2) + " differ");
    const std::vector<int64_t> xBatch(xShape.begin(), xShape.end() - 2),
        yBatch(yShape.begin(), yShape.end() - 2);
    const std::vector<int64_t> batch = broadcastShapes(context, {&xBatch, &yBatch});
    std::vector<int64_t> shape = batch;
    if (!xVector) shape.push_back(static_cast<int64_t>(m));
    if (!yVector) shape.push_back(static_cast<int64_t>(n));
    MLTensor out = k > 0 ? MLTensor::uninitialized(x.dtype, shape) : MLTensor::zeros(x.dtype, shape);
    if (m > 0 && n > 0) {
        const std::array<std::vector<size_t>, 2> strides{broadcastStrides(xBatch, batch),
                                                         broadcastStrides(yBatch, batch)};
        const size_t xMatrix = m * k, yMatrix = k * n;
        const int lda = blasSize(context, transposeX && !xVector ? m : k);
        const int ldb = blasSize(context, transposeY && !yVector ? k : n);
        // One product per batch entry, the entries split over the pool (one entry: its
        // product is split instead).
        std::vector<std::array<size_t, 2>> entries;
        broadcastWalk<2>(batch, strides,
                         [&](size_t, const std::array<size_t, 2>& at) { entries.push_back(at); });
        MLThreads::parallelFor(entries.size(), 1, [&](size_t begin, size_t end) {
            for (size_t b = begin; b < end; ++b)
                MLThreads::sgemm(transposeX && !xVector, transposeY && !yVector, m, n, k, 1.0f,
                                 x.floats.data() + entries[b][0] * xMatrix, static_cast<size_t>(lda),
                                 y.floats.data() + entries[b][1] * yMatrix, static_cast<size_t>(ldb), 0.0f,
                                 out.floats.data() + b * m * n, n);
        });
    }
    roundAll(out);
    return one(std::move(out));
}

} // namespace

void registerMatrixOperations(MLOpTable& table) {
    table["linear"] = linear;
    table["matmul"] = matmul;
}

} // namespace vell
