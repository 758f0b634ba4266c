// Two-operand einsum, attention and the LSTM. Every product goes through sgemm in fp32; the
// per-element work around it (softmax, gates) stays in plain loops.
#include "MLBroadcast.hpp"
#include "MLOperation.hpp"
#include "MLRunBuffers.hpp"
#include "MLThreads.hpp"
#include "MLVectorKernels.hpp"

#include <algorithm>
#include <array>
#include <cblas.h>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

namespace vell {

namespace {

// Implements three sequence-model operations and enters them in the operation table. Each one
// checks types and shapes through the context, which fails the run on a mismatch, then works on
// raw fp32 arrays and rounds only the finished outputs to the tensor's type. The contraction and
// the attention flatten their batch dimensions into a list of independent matrix products spread
// over threads. The recurrent operation walks its time steps on the calling thread and reads its
// weights through a small wrapper that chooses between stored and expanded form.
void roundAll(MLTensor& tensor) {
    roundToFloatType(tensor.floats.data(), tensor.floats.size(), tensor.dtype);
}

// BLAS takes its dimensions as int, so a larger value would be cut by the cast. The callers below
// drop the result and use only the check.
int blasSize(MLOpContext& context, size_t value) {
    if (value > static_cast<size_t>(INT32_MAX)) context.fail("a matrix dimension is too large");
    return static_cast<int>(value);
}

// einsum over two operands without repeated or ellipsis labels. Labels in both inputs and the
// output are batch dimensions, labels in both inputs only are contracted, the rest are the rows
// and columns of one batched sgemm.
std::vector<MLTensor> einsum(MLOpContext& context) {
    // Rewrites the equation as one matrix product per batch index. In bhqd,bhkd->bhqk the labels b
    // and h are batch, q gives the rows, k the columns and d is contracted: x is permuted to b h q
    // d, y to b h d k, and the product comes out as b h q k.
    const std::vector<const MLTensor*> values = context.tuple("values");
    if (values.size() != 2) context.fail("it needs exactly two operands");
    const MLTensor& x = *values[0];
    const MLTensor& y = *values[1];
    if (!x.holdsFloats() || x.dtype != y.dtype) context.fail("it needs floating operands of one type");
    std::string equation = context.text("equation", "");
    equation.erase(std::remove(equation.begin(), equation.end(), ' '), equation.end());
    const size_t comma = equation.find(',');
    const size_t arrow = equation.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || arrow < comma)
        context.fail("the equation '" + equation + "' is not of the form 'ab,bc->ac'");
    const std::string xLabels = equation.substr(0, comma);
    const std::string yLabels = equation.substr(comma + 1, arrow - comma - 1);
    const std::string outLabels = equation.substr(arrow + 2);
    // A second comma or a dot is still part of a label string at this point and fails the letter
    // test. Without repeats, find() later gives the one axis a label stands for.
    for (const std::string* labels : {&xLabels, &yLabels, &outLabels})
        for (size_t k = 0; k < labels->size(); ++k)
            if (!std::isalpha(static_cast<unsigned char>((*labels)[k])) ||
                labels->find((*labels)[k], k + 1) != std::string::npos)
                context.fail("the equation '" + equation +
                             "' repeats a label or uses one that is not a letter");
    if (xLabels.size() != x.rank() || yLabels.size() != y.rank())
        context.fail("the equation '" + equation + "' does not match the operand ranks");

    std::map<char, int64_t> sizes;
    auto learn = [&](const std::string& labels, const MLTensor& tensor) {
        for (size_t k = 0; k < labels.size(); ++k) {
            // emplace() keeps the first size seen, and the second operand must match it exactly: 1
            // against 5 fails, there is no broadcasting.
            const auto [at, added] = sizes.emplace(labels[k], tensor.shape[k]);
            if (!added && at->second != tensor.shape[k])
                context.fail(std::string("the label '") + labels[k] + "' has two sizes");
        }
    };
    learn(xLabels, x);
    learn(yLabels, y);
    std::string batch, rows, columns, contracted;
    for (char label : xLabels) {
        const bool inY = yLabels.find(label) != std::string::npos;
        const bool inOut = outLabels.find(label) != std::string::npos;
        if (inY && inOut)
            batch += label;
        else if (inY)
            contracted += label;
        else if (inOut)
            rows += label;
        else
            context.fail(std::string("the label '") + label + "' is summed from one operand only");
    }
    for (char label : yLabels) {
        if (xLabels.find(label) != std::string::npos) continue;
        if (outLabels.find(label) == std::string::npos)
            context.fail(std::string("the label '") + label + "' is summed from one operand only");
        columns += label;
    }
    // This has to precede the output shape below, since sizes[label] would quietly insert an
    // unknown label with size 0.
    for (char label : outLabels)
        if (!sizes.count(label)) context.fail(std::string("the output label '") + label + "' is unknown");

    auto order = [](const std::string& labels, const std::string& wanted) {
        std::vector<size_t> axes;
        for (char label : wanted)
            axes.push_back(labels.find(label));
        return axes;
    };
    // An empty group has size 1, so a plain dot product i,i-> runs as a 1 x k by k x 1 product.
    auto product = [&](const std::string& labels) {
        size_t n = 1;
        for (char label : labels)
            n *= static_cast<size_t>(sizes[label]);
        return n;
    };
    const size_t b = product(batch), m = product(rows), n = product(columns), k = product(contracted);
    std::vector<float> a = permutedValues(x.floats, x.shape, order(xLabels, batch + rows + contracted));
    std::vector<float> c = permutedValues(y.floats, y.shape, order(yLabels, batch + contracted + columns));
    std::vector<float> result = MLRunBuffers::take(b * m * n);
    // take() returns unspecified contents and no product runs when k is 0, so the empty sums must
    // be written as zeros here. Otherwise beta = 0 makes sgemm overwrite the buffer.
    if (k == 0) std::fill(result.begin(), result.end(), 0.0f);
    if (m > 0 && n > 0 && k > 0) {
        (void)blasSize(context, m);
        (void)blasSize(context, n);
        (void)blasSize(context, k);
        // Batch entry i uses only its own matrices, m * k floats of a, k * n of c and m * n of the
        // result, so the ranges need no locking.
        MLThreads::parallelFor(b, 1, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                MLThreads::sgemm(false, false, m, n, k, 1.0f, a.data() + i * m * k, k, c.data() + i * k * n,
                                 n, 0.0f, result.data() + i * m * n, n);
        });
    }

    const std::string produced = batch + rows + columns;
    std::vector<int64_t> producedShape;
    for (char label : produced)
        producedShape.push_back(sizes[label]);
    MLTensor out;
    out.dtype = x.dtype;
    for (char label : outLabels)
        out.shape.push_back(sizes[label]);
    out.floats = permutedValues(result, producedShape, order(produced, outLabels));
    // The buffers go back only after permutedValues() has read the result. This has to happen on
    // the calling thread, because the kept memory belongs to the run installed there.
    for (auto* done : {&a, &c, &result})
        MLRunBuffers::give(std::move(*done));
    roundAll(out);
    return mlResults(std::move(out));
}

// softmax(q kᵀ / sqrt(E) + mask) v over the last two dimensions, the leading ones broadcast.
// A boolean mask marks the keys each query may attend to; a floating mask is added. A query
// row with every key masked out yields zeros rather than NaN, which would spread through every
// later layer.
std::vector<MLTensor> scaledDotProductAttention(MLOpContext& context) {
    // Two paths follow the shared set-up: a single query row splits its keys over threads, while
    // more rows are cut into blocks of rows. Both sum the values with unnormalized exponentials
    // and divide by the total at the end.
    const MLTensor& q = context.tensor("query");
    const MLTensor& k = context.tensor("key");
    const MLTensor& v = context.tensor("value");
    if (!q.holdsFloats() || k.dtype != q.dtype || v.dtype != q.dtype)
        context.fail("it needs floating query, key and value of one type");
    if (q.rank() < 3 || k.rank() < 3 || v.rank() < 3) context.fail("it needs inputs of rank 3 or more");
    const auto rows = static_cast<size_t>(q.shape.end()[-2]), depth = static_cast<size_t>(q.shape.back());
    const auto keys = static_cast<size_t>(k.shape.end()[-2]), width = static_cast<size_t>(v.shape.back());
    if (static_cast<size_t>(k.shape.back()) != depth) context.fail("the key depth differs from the query's");
    if (static_cast<size_t>(v.shape.end()[-2]) != keys) context.fail("key and value differ in length");
    const std::vector<int64_t> qBatch(q.shape.begin(), q.shape.end() - 2),
        kBatch(k.shape.begin(), k.shape.end() - 2), vBatch(v.shape.begin(), v.shape.end() - 2);
    const std::vector<int64_t> batch = broadcastShapes(context, {&qBatch, &kBatch, &vBatch});
    const MLTensor* mask = context.optionalTensor("attn_mask");
    std::vector<size_t> maskStrides;
    if (mask) {
        if (mask->dtype != MLDataType::boolean && mask->dtype != q.dtype)
            context.fail("the mask must be bool or of the query's type");
        std::vector<int64_t> scoreShape = batch;
        scoreShape.push_back(static_cast<int64_t>(rows));
        scoreShape.push_back(static_cast<int64_t>(keys));
        // The mask may be smaller than the scores but must not enlarge them, so the joint shape
        // has to be the score shape itself.
        if (broadcastShapes(context, {&mask->shape, &scoreShape}) != scoreShape)
            context.fail("the mask does not broadcast to the attention scores " + shapeText(scoreShape));
        maskStrides = broadcastStrides(mask->shape, scoreShape);
    }

    std::vector<int64_t> shape = batch;
    shape.push_back(static_cast<int64_t>(rows));
    shape.push_back(static_cast<int64_t>(width));
    // Every value is written below (a row without keys as zeros).
    MLTensor out = MLTensor::uninitialized(q.dtype, shape);
    if (rows == 0 || width == 0) return mlResults(std::move(out));
    // With depth 0 every score is an empty sum, 0; dividing by sqrt(0) would give infinity, so the
    // scale is fixed at 1.
    const float scale = depth == 0 ? 1.0f : 1.0f / std::sqrt(static_cast<float>(depth));
    const std::array<std::vector<size_t>, 3> strides{
        broadcastStrides(qBatch, batch), broadcastStrides(kBatch, batch), broadcastStrides(vBatch, batch)};
    const size_t batchRank = batch.size();
    std::vector<std::array<size_t, 3>> entries;
    std::vector<size_t> maskBases;
    // Records for each batch index which q, k and v matrix it uses. These numbers count whole
    // matrices, so later code multiplies them by the matrix size. The list lets threads take
    // entries in any order.
    broadcastWalk<3>(batch, strides, [&](size_t b, const std::array<size_t, 3>& at) {
        entries.push_back(at);
        size_t maskBase = 0;
        if (mask)
            for (size_t d = batchRank, rest = b; d-- > 0;) {
                // Takes b apart from the innermost batch dimension outwards. For batch [2, 3], b =
                // 4 gives 4 % 3 = 1 on the last dimension and then 4 / 3 = 1 on the first, so the
                // base is maskStrides[1] + maskStrides[0].
                maskBase += (rest % static_cast<size_t>(batch[d])) * maskStrides[d];
                rest /= static_cast<size_t>(batch[d]);
            }
        maskBases.push_back(maskBase);
    });
    const size_t rowStride = mask ? maskStrides[batchRank] : 0,
                 keyStride = mask ? maskStrides[batchRank + 1] : 0;
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    // Masks n scores of query row `row` of entry b, from key `first` on.
    const auto applyMask = [&](size_t b, size_t row, size_t first, size_t n, float* scores) {
        if (!mask) return;
        const size_t at = maskBases[b] + row * rowStride + first * keyStride;
        // A forbidden key gets minus infinity, whose exponential is 0. A floating mask that adds
        // minus infinity has the same effect, so the later test on the row maximum catches both
        // kinds.
        if (mask->dtype == MLDataType::boolean) {
            const uint8_t* allowed = mask->bools.data() + at;
            if (keyStride == 1) {
                maskRow(scores, allowed, n);
                return;
            }
            for (size_t c = 0; c < n; ++c)
                if (allowed[c * keyStride] == 0) scores[c] = negativeInfinity;
        } else {
            const float* added = mask->floats.data() + at;
            for (size_t c = 0; c < n; ++c)
                scores[c] += added[c * keyStride];
        }
    };
    (void)blasSize(context, keys);
    (void)blasSize(context, depth);
    (void)blasSize(context, width);

    if (rows == 1 && keys > 0) {
        // One query row (a decoder step): a few heads over long keys would leave threads idle,
        // and sgemm would copy the keys and values into packed panels for a single row. So the
        // keys are cut into chunks, each with its own maximum, sum of exponentials and weighted
        // values, and the chunks of an entry are merged after.
        constexpr size_t chunkKeys = 256;
        const size_t chunks = (keys + chunkKeys - 1) / chunkKeys;
        const size_t stride = width + 2; // maximum, sum, then the weighted values
        std::vector<float> partial(entries.size() * chunks * stride);
        MLThreads::parallelFor(entries.size() * chunks, 1, [&](size_t begin, size_t end) {
            float scores[chunkKeys];
            for (size_t task = begin; task < end; ++task) {
                // Tasks number the chunks of all entries in a row. With 600 keys an entry has 3
                // chunks of 256, 256 and 88 keys, so task 5 is entry 1, chunk 2, starting at key
                // 512.
                const size_t b = task / chunks, first = task % chunks * chunkKeys;
                const size_t n = std::min(chunkKeys, keys - first);
                const std::array<size_t, 3>& at = entries[b];
                float* slot = partial.data() + task * stride;
                scaledRowDots(q.floats.data() + at[0] * depth,
                              k.floats.data() + (at[1] * keys + first) * depth, depth, n, scale, scores);
                applyMask(b, 0, first, n, scores);
                const float top = rowMaximum(scores, n);
                slot[0] = top;
                // Subtracting a maximum of minus infinity from itself would give NaN. The chunk is
                // marked by its maximum alone, and the merge skips it.
                if (top == negativeInfinity) {
                    slot[1] = 0.0f;
                    continue;
                }
                // Turns the scores into exp(score - top) in place and returns their sum, so
                // weightedRowSum() can use them as weights next. The largest term is exp(0) = 1,
                // so the exponentials cannot overflow.
                slot[1] = static_cast<float>(expShiftSum(scores, n, top));
                weightedRowSum(scores, v.floats.data() + (at[2] * keys + first) * width, width, n, slot + 2);
            }
        });
        for (size_t b = 0; b < entries.size(); ++b) {
            const float* slots = partial.data() + b * chunks * stride;
            float* result = out.floats.data() + b * width;
            float top = negativeInfinity;
            for (size_t j = 0; j < chunks; ++j)
                top = std::max(top, slots[j * stride]);
            std::fill(result, result + width, 0.0f);
            if (top == negativeInfinity) continue; // every key masked out
            double total = 0;
            for (size_t j = 0; j < chunks; ++j) {
                const float* slot = slots + j * stride;
                if (slot[0] == negativeInfinity) continue;
                // A chunk's exponentials are relative to its own maximum; this factor shifts them
                // to the common one, which is why that is found first. With maxima 3 and 5 the
                // first chunk is scaled by exp(-2), about 0.135, and the second by 1.
                const float weight = std::exp(slot[0] - top);
                total += static_cast<double>(slot[1]) * weight;
                for (size_t c = 0; c < width; ++c)
                    result[c] += weight * slot[2 + c];
            }
            const auto inverse = static_cast<float>(1.0 / total);
            for (size_t c = 0; c < width; ++c)
                result[c] *= inverse;
        }
        roundAll(out);
        return mlResults(std::move(out));
    }

    // Blocks of query rows, each thread one at a time: its scores, softmax and product with the
    // values. Scores then take threads x block x keys floats instead of a whole head's rows x keys
    // (a 10-minute encoder's eight heads held 1.8 GB of them). Blocks of about 256 Ki scores keep
    // each product large enough for sgemm and the scores in cache for the softmax.
    const size_t blockRows =
        std::clamp<size_t>((size_t{256} << 10) / std::max<size_t>(keys, 1) / 16 * 16, 16, 256);
    // With 1500 keys, 262144 / 1500 = 174 rounds down to 160 rows a block, and 1500 query rows
    // need 10 blocks, the last with 60. Short key lists stop at 256 rows, very long ones at 16.
    const size_t blocksPerEntry = (rows + blockRows - 1) / blockRows;
    MLThreads::parallelFor(entries.size() * blocksPerEntry, 1, [&](size_t firstBlock, size_t endBlock) {
        std::vector<float> scores(std::min(blockRows, rows) * keys), inverse(std::min(blockRows, rows));
        for (size_t block = firstBlock; block < endBlock; ++block) {
            const size_t b = block / blocksPerEntry;
            const size_t first = block % blocksPerEntry * blockRows;
            const size_t count = std::min(blockRows, rows - first);
            const std::array<size_t, 3>& at = entries[b];
            float* result = out.floats.data() + (b * rows + first) * width;
            // The output was allocated uninitialized, so the zeros for an empty key list have to
            // be written.
            if (keys == 0) {
                std::fill(result, result + count * width, 0.0f);
                continue;
            }
            // BLAS needs a leading dimension of at least 1, so depth 0 skips the product. The
            // scores are then written as 0, which also clears what an earlier block left in the
            // scratch.
            if (depth > 0)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count),
                            static_cast<int>(keys), static_cast<int>(depth), scale,
                            q.floats.data() + (at[0] * rows + first) * depth, static_cast<int>(depth),
                            k.floats.data() + at[1] * keys * depth, static_cast<int>(depth), 0.0f,
                            scores.data(), static_cast<int>(keys));
            else
                std::fill(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(count * keys), 0.0f);
            // The exponentials stay unnormalized through the product with the values; each
            // result row is divided by its sum after, which touches width values, not keys.
            for (size_t r = 0; r < count; ++r) {
                float* row = scores.data() + r * keys;
                applyMask(b, first + r, 0, keys, row);
                const float top = rowMaximum(row, keys);
                // The row must become zeros before the product below: minus infinity times a value
                // would spread infinities or NaN, which the zero in inverse[r] could not undo.
                if (top == negativeInfinity) {
                    std::fill(row, row + keys, 0.0f);
                    inverse[r] = 0.0f;
                    continue;
                }
                inverse[r] = static_cast<float>(1.0 / expShiftSum(row, keys, top));
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(count),
                        static_cast<int>(width), static_cast<int>(keys), 1.0f, scores.data(),
                        static_cast<int>(keys), v.floats.data() + at[2] * keys * width,
                        static_cast<int>(width), 0.0f, result, static_cast<int>(width));
            // Scores 2 and 0 went into the product as 1 and 0.135 with inverse 1 / 1.135 = 0.881,
            // so the effective weights are 0.881 and 0.119.
            for (size_t r = 0; r < count; ++r)
                for (size_t c = 0; c < width; ++c)
                    result[r * width + c] *= inverse[r];
        }
    });
    roundAll(out);
    return mlResults(std::move(out));
}

using Activation = float (*)(float);

Activation activationNamed(MLOpContext& context, std::string_view parameter, std::string_view fallback) {
    const std::string name = context.text(parameter, fallback);
    if (name == "sigmoid") return [](float a) { return 1.0f / (1.0f + std::exp(-a)); };
    if (name == "tanh") return [](float a) { return std::tanh(a); };
    if (name == "relu") return [](float a) { return std::max(a, 0.0f); };
    if (name == "linear") return [](float a) { return a; };
    context.fail("the activation '" + name + "' is not supported");
}

// One of the lstm's matrices. A one-row product (a decoder step feeds one token) reads a compact
// weight's stored bytes directly: expanding the matrices on every call cost more than the step.
class LstmMatrix {
  public:
    // Exactly one of compact_ and dense_ is set here: a compact weight is not expanded until
    // multiply() needs it. The context and the name are kept by pointer and must outlive the
    // object.
    LstmMatrix(MLOpContext& context, const char* name) : context_(&context), name_(name) {
        compact_ = context.weight(name);
        if (!compact_) dense_ = &context.tensor(name);
    }
    const std::vector<int64_t>& shape() const { return compact_ ? compact_->shape() : dense_->shape; }

    // out (rows x outputs) = x (rows x inputs) times the matrix transposed, plus out when `add`.
    void multiply(size_t rows, const float* x, float* out, bool add) {
        const auto outputs = static_cast<size_t>(shape()[0]), inputs = static_cast<size_t>(shape()[1]);
        if (rows == 1 && compact_ && compact_->canDotRows()) {
            // Aims at about 16 Ki multiplications per task: 512 inputs give 32 outputs, and more
            // than 16384 inputs give one.
            const size_t grain = std::max<size_t>(1, (size_t{16} << 10) / std::max<size_t>(inputs, 1));
            MLThreads::parallelFor(outputs, grain, [&](size_t begin, size_t end) {
                float sums[256];
                for (size_t first = begin; first < end; first += 256) {
                    const size_t count = std::min<size_t>(256, end - first);
                    compact_->dotRows(x, first, count, sums);
                    for (size_t r = 0; r < count; ++r)
                        out[first + r] = add ? out[first + r] + sums[r] : sums[r];
                }
            });
            return;
        }
        // Expanded at the first call that needs it and then kept in dense_, so later steps of the
        // same operation reuse it.
        if (!dense_) dense_ = &context_->tensor(name_);
        MLThreads::sgemm(false, true, rows, outputs, inputs, 1.0f, x, inputs, dense_->floats.data(), inputs,
                         add ? 1.0f : 0.0f, out, outputs);
    }

  private:
    MLOpContext* context_;
    const char* name_;
    std::shared_ptr<const MLWeight> compact_;
    const MLTensor* dense_ = nullptr;
};

// Groups what one pass over the sequence needs. The bias and peephole pointers are borrowed from
// the context and null when the input is absent.
struct LstmDirection {
    LstmMatrix inputWeight;
    LstmMatrix hiddenWeight;
    const MLTensor* bias;
    const MLTensor* peephole;
    bool reverse;
};

// Gates are stacked input, forget, output, cell; a peephole holds input, forget, output.
std::vector<MLTensor> lstm(MLOpContext& context) {
    // Multiplies the input weights for all steps in one go, then walks the steps in order, since
    // each needs the hidden state of the one before. Directions run one after the other and share
    // the scratch arrays.
    const MLTensor& x = context.tensor("x");
    if (!x.holdsFloats() || x.rank() != 3) context.fail("it needs a floating x of [sequence, batch, input]");
    if (context.has("clip")) context.fail("clipping is not supported");
    const auto steps = static_cast<size_t>(x.shape[0]), batch = static_cast<size_t>(x.shape[1]),
               inputs = static_cast<size_t>(x.shape[2]);
    const std::string direction = context.text("direction", "forward");
    if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
        context.fail("the direction '" + direction + "' is unknown");
    const bool outputSequence = context.boolean("output_sequence", false);
    const Activation gate = activationNamed(context, "recurrent_activation", "sigmoid");
    const Activation cellGate = activationNamed(context, "cell_activation", "tanh");
    const Activation output = activationNamed(context, "activation", "tanh");

    std::vector<LstmDirection> directions;
    // A plain reverse run uses these unsuffixed inputs too; only the second pass of a
    // bidirectional one reads the _back inputs.
    directions.push_back({LstmMatrix(context, "weight_ih"), LstmMatrix(context, "weight_hh"),
                          context.optionalTensor("bias"), context.optionalTensor("peephole"),
                          direction == "reverse"});
    if (direction == "bidirectional")
        directions.push_back({LstmMatrix(context, "weight_ih_back"), LstmMatrix(context, "weight_hh_back"),
                              context.optionalTensor("bias_back"), context.optionalTensor("peephole_back"),
                              true});
    // The shape is checked for emptiness before back() is read. The hidden size found here then
    // binds both directions.
    if (directions[0].hiddenWeight.shape().empty()) context.fail("the weights must be matrices");
    const size_t hidden = static_cast<size_t>(directions[0].hiddenWeight.shape().back());
    for (const LstmDirection& d : directions) {
        if (d.inputWeight.shape() !=
                std::vector<int64_t>{static_cast<int64_t>(4 * hidden), static_cast<int64_t>(inputs)} ||
            d.hiddenWeight.shape() !=
                std::vector<int64_t>{static_cast<int64_t>(4 * hidden), static_cast<int64_t>(hidden)})
            context.fail("the weights must be [4 * hidden, input] and [4 * hidden, hidden]");
        if (d.bias && d.bias->count() != 4 * hidden) context.fail("the bias needs 4 * hidden values");
        if (d.peephole && d.peephole->count() != 3 * hidden)
            context.fail("the peephole needs 3 * hidden values");
    }
    // The directions sit side by side: with hidden = 4, direction 1 uses columns 4 to 7 of 8 in
    // the states and outputs.
    const size_t width = hidden * directions.size();
    const MLTensor& initialH = context.tensor("initial_h");
    const MLTensor& initialC = context.tensor("initial_c");
    if (initialH.count() != batch * width || initialC.count() != batch * width)
        context.fail("the initial states need [batch, " + std::to_string(width) + "] values");

    MLTensor sequence = MLTensor::zeros(
        x.dtype, {static_cast<int64_t>(steps), static_cast<int64_t>(batch), static_cast<int64_t>(width)});
    MLTensor lastH = MLTensor::zeros(x.dtype, {static_cast<int64_t>(batch), static_cast<int64_t>(width)});
    MLTensor lastC = lastH;
    const size_t gates = 4 * hidden;
    std::vector<float> projected(steps * batch * gates), step(batch * gates), h(batch * hidden),
        c(batch * hidden);
    for (size_t which = 0; which < directions.size(); ++which) {
        LstmDirection& d = directions[which];
        // The input part of every step at once, bias included.
        if (steps * batch > 0 && gates > 0 && inputs > 0) {
            (void)blasSize(context, steps * batch);
            (void)blasSize(context, gates);
            (void)blasSize(context, inputs);
            // The input part does not depend on the hidden state, so steps and batch fold into the
            // rows of one product. It overwrites what an earlier direction left in `projected`.
            d.inputWeight.multiply(steps * batch, x.floats.data(), projected.data(), false);
        } else
            std::fill(projected.begin(), projected.end(), 0.0f);
        if (d.bias)
            for (size_t r = 0; r < steps * batch; ++r)
                for (size_t g = 0; g < gates; ++g)
                    projected[r * gates + g] += d.bias->floats[g];
        for (size_t b = 0; b < batch; ++b)
            for (size_t u = 0; u < hidden; ++u) {
                h[b * hidden + u] = initialH.floats[b * width + which * hidden + u];
                c[b * hidden + u] = initialC.floats[b * width + which * hidden + u];
            }
        for (size_t n = 0; n < steps; ++n) {
            // n counts the steps taken and t is the place in the sequence. In reverse with 5
            // steps, n = 0 reads and writes t = 4, so the outputs stay lined up with the inputs.
            const size_t t = d.reverse ? steps - 1 - n : n;
            std::copy_n(projected.data() + t * batch * gates, batch * gates, step.data());
            // Adds the recurrent part to the copied input part for the whole batch, reading h
            // before the loop below replaces it. With a batch of 1, a compact weight that can dot
            // rows takes that path in multiply() on every step.
            if (hidden > 0) d.hiddenWeight.multiply(batch, h.data(), step.data(), true);
            for (size_t b = 0; b < batch; ++b) {
                const float* s = step.data() + b * gates;
                for (size_t u = 0; u < hidden; ++u) {
                    float& cell = c[b * hidden + u];
                    float in = s[u], forget = s[hidden + u], out = s[2 * hidden + u];
                    // These two gates look at the cell before its update and the output gate at
                    // the cell after it, so the order of these lines matters.
                    if (d.peephole) {
                        in += d.peephole->floats[u] * cell;
                        forget += d.peephole->floats[hidden + u] * cell;
                    }
                    // The right side still reads the old cell. With a forget gate of 0.9, an input
                    // gate of 0.5, an old cell of 2 and a candidate of 0.4, the new cell is 1.8 +
                    // 0.2 = 2.0.
                    cell = gate(forget) * cell + gate(in) * cellGate(s[3 * hidden + u]);
                    if (d.peephole) out += d.peephole->floats[2 * hidden + u] * cell;
                    h[b * hidden + u] = gate(out) * output(cell);
                    sequence.floats[(t * batch + b) * width + which * hidden + u] = h[b * hidden + u];
                }
            }
        }
        // Stores the state after the last step taken, which for a reverse pass belongs to the
        // first place in the sequence. With no steps the initial states come through.
        for (size_t b = 0; b < batch; ++b)
            for (size_t u = 0; u < hidden; ++u) {
                lastH.floats[b * width + which * hidden + u] = h[b * hidden + u];
                lastC.floats[b * width + which * hidden + u] = c[b * hidden + u];
            }
    }
    // The sequence shrinks to one step holding the final hidden state, so shape and values change
    // together. For a bidirectional run the two halves come from opposite ends of the sequence.
    if (!outputSequence) {
        sequence.shape[0] = 1;
        sequence.floats = lastH.floats;
    }
    // Rounding comes last, so h and c pass between steps in full fp32.
    roundAll(sequence);
    roundAll(lastH);
    roundAll(lastC);
    return mlResults(std::move(sequence), std::move(lastH), std::move(lastC));
}

} // namespace

void registerSequenceOperations(MLOpTable& table) {
    table["einsum"] = einsum;
    table["scaled_dot_product_attention"] = scaledDotProductAttention;
    table["lstm"] = lstm;
}

} // namespace vell
