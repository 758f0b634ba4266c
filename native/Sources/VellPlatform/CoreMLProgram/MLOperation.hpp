#pragma once

#include "MILProgram.hpp"
#include "MLTensor.hpp"
#include "MLWeight.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

// A value during a run: a dense tensor, or a constant still in its compact stored form.
struct MLValue {
    std::shared_ptr<const MLTensor> tensor;
    std::shared_ptr<const MLWeight> weight;
};

// What one operation sees while it runs: its arguments by parameter name, resolved to values,
// and its declared outputs. Compact constants are expanded on first use as a tensor and kept
// only for the operation's duration.
class MLOpContext {
  public:
    MLOpContext(const MILOperation& operation, std::vector<std::vector<const MLValue*>> arguments)
        : operation_(operation), arguments_(std::move(arguments)) {}

    const MILOperation& operation() const { return operation_; }

    bool has(std::string_view parameter) const;
    const MLTensor& tensor(std::string_view parameter);
    const MLTensor* optionalTensor(std::string_view parameter);
    std::vector<const MLTensor*> tuple(std::string_view parameter);
    // The compact form of a constant argument, or null when it is a computed tensor.
    std::shared_ptr<const MLWeight> weight(std::string_view parameter) const;
    // The same, but null also for plainly stored bytes (fp16, fp32) that are held expanded as
    // well (small constants are): reading those expanded saves converting them on every run.
    std::shared_ptr<const MLWeight> compactOnly(std::string_view parameter) const;
    // The argument's tensor for the operation to overwrite and return as its result, when the run
    // holds it alone and releases it after this operation; else null.
    MLTensor* consumable(std::string_view parameter);
    // Called by the run before the operation: argument `index` (a single value) may be consumed.
    void allowConsuming(size_t index) { consumable_.push_back(index); }

    int64_t integer(std::string_view parameter);
    int64_t integer(std::string_view parameter, int64_t fallback);
    std::vector<int64_t> integers(std::string_view parameter);
    bool boolean(std::string_view parameter, bool fallback);
    float number(std::string_view parameter, float fallback);
    std::string text(std::string_view parameter, std::string_view fallback);

    const MILType& outputType(size_t index) const { return operation_.outputs.at(index).type; }

    [[noreturn]] void fail(const std::string& what) const;

  private:
    const MLValue* single(std::string_view parameter) const;
    const MLTensor& dense(const MLValue& value);

    const MILOperation& operation_;
    std::vector<std::vector<const MLValue*>> arguments_;
    std::deque<MLTensor> expanded_;
    std::vector<size_t> consumable_;
};

// An operation's results, moved into the list (a braced list would copy every tensor).
template <typename... Tensors> std::vector<MLTensor> mlResults(Tensors&&... tensors) {
    std::vector<MLTensor> results;
    results.reserve(sizeof...(Tensors));
    (results.push_back(std::forward<Tensors>(tensors)), ...);
    return results;
}

using MLOpFunction = std::function<std::vector<MLTensor>(MLOpContext&)>;
using MLOpTable = std::map<std::string, MLOpFunction, std::less<>>;

// Every operation this runtime runs, by its name in program text.
const MLOpTable& mlOperations();

// The parameters each operation (and each constant operation) reads, by operation name. A
// program that gives any other is refused at load rather than run as if it were absent.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& mlOperationParameters();

void registerElementwiseOperations(MLOpTable& table);
void registerShapeOperations(MLOpTable& table);
void registerMatrixOperations(MLOpTable& table);
void registerReductionOperations(MLOpTable& table);
void registerConvolutionOperations(MLOpTable& table);
void registerSequenceOperations(MLOpTable& table);
void registerIdentityOperations(MLOpTable& table);
void registerScatterOperations(MLOpTable& table);

// Normalises a possibly negative axis against `rank`, or fails naming the operation.
size_t normalizedAxis(MLOpContext& context, int64_t axis, size_t rank);
// Scratch memory for at least `count` floats, kept per thread from one operation to the next: a
// fresh allocation of megabytes faults in and zeroes every page again. Contents are unspecified;
// valid until the next call on the same thread.
float* scratchFloats(size_t count);
// Expands rows [begin, begin + rows) of a compact weight, each `rowLength` values long, and
// hands them to product(first, count, tile) in tiles of at most `tileFloats` values, with `first`
// counted from `begin`. The rows are split over the pool, so each thread expands the tiles it
// multiplies (in its own scratch memory) and products run on one thread each.
void forEachWeightTile(const MLWeight& weight, size_t begin, size_t rows, size_t rowLength, size_t tileFloats,
                       const std::function<void(size_t, size_t, const float*)>& product);
// The same for a product with many columns of activations (an encoder over minutes): each tile
// is expanded once, over the pool, into one shared tile, and product(first, count, tile) runs
// on the calling thread and splits itself over the pool. Splitting by weight rows instead would
// have every thread copy all of the activations into sgemm's panels for a few outputs each.
void forEachSharedWeightTile(const MLWeight& weight, size_t begin, size_t rows, size_t rowLength,
                             size_t tileFloats,
                             const std::function<void(size_t, size_t, const float*)>& product);
// Activation rows (or columns) from which a compact weight's product shares its tiles.
constexpr size_t sharedTileActivations = 2048;
// Row-major strides of a shape.
std::vector<size_t> stridesOf(const std::vector<int64_t>& shape);
// `values` of `shape` with its axes reordered so that result axis d is source axis order[d]
// (split over the pool).
void permuteValuesInto(const float* values, const std::vector<int64_t>& shape,
                       const std::vector<size_t>& order, float* out);
std::vector<float> permutedValues(const std::vector<float>& values, const std::vector<int64_t>& shape,
                                  const std::vector<size_t>& order);

} // namespace vell
