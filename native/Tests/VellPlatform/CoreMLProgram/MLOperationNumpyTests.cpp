// Every operation family against numpy: each case is one call in a generated program; numpy
// computes the expected values (numpy_reference.py, run once for the whole table) and decides
// the declared output types, so a wrong result type or shape fails the run itself.
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "CoreMLModel.hpp"
#include "CoreMLTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

namespace vell {
namespace {

struct Input {
    std::string name;
    std::string dtype; // fp32, fp16, int32, bool
    std::vector<int64_t> shape;
    double low = -3;
    double high = 3;
    // Values on a grid of 0.5 (rounding ties, exact comparisons); integers skip zero when set.
    bool coarse = false;
    std::vector<double> values = {};
};

struct Case {
    std::string call;
    std::string expr;
    std::vector<Input> inputs;
};

Input f32(std::string name, std::vector<int64_t> shape, double low = -3, double high = 3) {
    return Input{std::move(name), "fp32", std::move(shape), low, high};
}
Input f16(std::string name, std::vector<int64_t> shape, double low = -3, double high = 3) {
    return Input{std::move(name), "fp16", std::move(shape), low, high};
}
Input i32(std::string name, std::vector<int64_t> shape, double low, double high, bool nonzero = false) {
    return Input{std::move(name), "int32", std::move(shape), low, high, nonzero};
}
Input boolean(std::string name, std::vector<int64_t> shape) {
    return Input{std::move(name), "bool", std::move(shape)};
}
Input given(std::string name, std::string dtype, std::vector<int64_t> shape, std::vector<double> values) {
    return Input{std::move(name), std::move(dtype), std::move(shape), 0, 0, false, std::move(values)};
}

// A [rows, keys] boolean mask with a varied pattern and every key masked out in the given rows.
std::vector<double> patternedMask(int64_t rows, int64_t keys, const std::vector<int64_t>& dead) {
    std::vector<double> values;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < keys; ++c)
            values.push_back(std::count(dead.begin(), dead.end(), r) == 0 && (r * 7 + c * 3) % 5 != 0 ? 1
                                                                                                      : 0);
    return values;
}

// A [entries, keys] boolean mask for one query row each: a varied pattern, keys [deadFrom,
// deadTo) masked out in every entry, and every key masked out in entry `deadEntry`.
std::vector<double> singleRowMask(int64_t entries, int64_t keys, int64_t deadFrom, int64_t deadTo,
                                  int64_t deadEntry) {
    std::vector<double> values;
    for (int64_t e = 0; e < entries; ++e)
        for (int64_t c = 0; c < keys; ++c)
            values.push_back(e != deadEntry && (c < deadFrom || c >= deadTo) && (e + c * 3) % 7 != 0 ? 1 : 0);
    return values;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // Binary arithmetic with broadcasting.
        {"add(x = a, y = b)", "a + b", {f32("a", {2, 1, 3}), f32("b", {4, 1})}},
        {"sub(x = a, y = b)", "a - b", {f32("a", {3}), f32("b", {2, 3})}},
        {"mul(x = a, y = b)", "a * b", {f16("a", {2, 3}), f16("b", {3})}},
        {"real_div(x = a, y = b)", "a / b", {f32("a", {2, 3}), f32("b", {1, 3}, 0.5, 4)}},
        {"floor_div(x = a, y = b)", "np.floor_divide(a, b)", {f32("a", {2, 3}), f32("b", {2, 1}, 0.5, 2)}},
        {"floor_div(x = a, y = b)",
         "np.floor_divide(a, b)",
         {i32("a", {2, 4}, -9, 9), i32("b", {4}, -4, 4, true)}},
        {"mod(x = a, y = b)", "np.mod(a, b)", {f32("a", {2, 3}), f32("b", {3}, -2, 2)}},
        {"mod(x = a, y = b)", "np.mod(a, b)", {i32("a", {2, 4}, -9, 9), i32("b", {4}, -4, 4, true)}},
        {"pow(x = a, y = b)", "np.power(a, b)", {f32("a", {2, 3}, 0.1, 3), f32("b", {3})}},
        {"maximum(x = a, y = b)", "np.maximum(a, b)", {f32("a", {2, 3}), f32("b", {1})}},
        {"minimum(x = a, y = b)", "np.minimum(a, b)", {i32("a", {3, 1}, -5, 5), i32("b", {1, 4}, -5, 5)}},
        {"add(x = a, y = b)", "a + b", {i32("a", {2, 2}, -100, 100), i32("b", {}, -100, 100)}},
        // Shapes whose walks merge axes or repeat one operand along the innermost run.
        {"mul(x = a, y = b)", "a * b", {f16("a", {2, 5, 1, 7}), f16("b", {1, 1, 1, 7})}},
        {"add(x = a, y = b)", "a + b", {f32("a", {3, 1}), f32("b", {1, 4})}},
        {"add(x = a, y = b)", "a + b", {f32("a", {4, 3}), f32("b", {4, 1})}},
        {"sub(x = a, y = b)", "a - b", {f32("a", {2, 3, 4}), f32("b", {2, 1, 4})}},
        {"maximum(x = a, y = b)", "np.maximum(a, b)", {f16("a", {2, 1, 3}), f16("b", {2, 1, 3})}},
        // Comparisons and logic.
        {"equal(x = a, y = b)", "np.equal(a, b)", {i32("a", {3, 4}, -2, 2), i32("b", {4}, -2, 2)}},
        {"not_equal(x = a, y = b)", "np.not_equal(a, b)", {i32("a", {3, 4}, -2, 2), i32("b", {3, 1}, -2, 2)}},
        {"greater(x = a, y = b)", "a > b", {f32("a", {2, 3}), f32("b", {3})}},
        {"greater_equal(x = a, y = b)", "a >= b", {i32("a", {2, 3}, -1, 1), i32("b", {3}, -1, 1)}},
        {"less(x = a, y = b)", "a < b", {f32("a", {2, 1}), f32("b", {2, 3})}},
        {"less_equal(x = a, y = b)", "a <= b", {i32("a", {4}, -1, 1), i32("b", {2, 1}, -1, 1)}},
        {"logical_and(x = a, y = b)", "np.logical_and(a, b)", {boolean("a", {2, 3}), boolean("b", {3})}},
        {"logical_or(x = a, y = b)", "np.logical_or(a, b)", {boolean("a", {2, 1}), boolean("b", {2, 3})}},
        {"logical_xor(x = a, y = b)", "np.logical_xor(a, b)", {boolean("a", {2, 3}), boolean("b", {1})}},
        {"logical_not(x = a)", "np.logical_not(a)", {boolean("a", {2, 3})}},
        {"select(cond = c, a = a, b = b)",
         "np.where(c, a, b)",
         {boolean("c", {2, 1}), f32("a", {2, 3}), f32("b", {3})}},
        // Unary functions.
        {"abs(x = a)", "np.abs(a)", {f32("a", {2, 3})}},
        {"abs(x = a)", "np.abs(a)", {i32("a", {5}, -5, 5)}},
        {"sign(x = a)", "np.sign(a)", {Input{"a", "fp32", {2, 4}, -2, 2, true}}},
        {"square(x = a)", "np.square(a)", {f16("a", {2, 3})}},
        {"acos(x = a)", "np.arccos(a)", {f32("a", {5}, -1, 1)}},
        {"asin(x = a)", "np.arcsin(a)", {f32("a", {5}, -1, 1)}},
        {"atan(x = a)", "np.arctan(a)", {f32("a", {5})}},
        {"atanh(x = a)", "np.arctanh(a)", {f32("a", {5}, -0.9, 0.9)}},
        {"ceil(x = a)", "np.ceil(a)", {f32("a", {6})}},
        {"floor(x = a)", "np.floor(a)", {f32("a", {6})}},
        {"round(x = a)", "np.round(a)", {Input{"a", "fp32", {8}, -3, 3, true}}},
        {"cos(x = a)", "np.cos(a)", {f32("a", {5})}},
        {"cosh(x = a)", "np.cosh(a)", {f32("a", {5})}},
        {"sin(x = a)", "np.sin(a)", {f16("a", {5})}},
        {"sinh(x = a)", "np.sinh(a)", {f32("a", {5})}},
        {"tan(x = a)", "np.tan(a)", {f32("a", {5}, -1.2, 1.2)}},
        {"tanh(x = a)", "np.tanh(a)", {f32("a", {5})}},
        {"erf(x = a)", "erf(a)", {f32("a", {5})}},
        {"exp(x = a)", "np.exp(a)", {f32("a", {5})}},
        {"exp2(x = a)", "np.exp2(a)", {f16("a", {5})}},
        {"sqrt(x = a)", "np.sqrt(a)", {f32("a", {5}, 0, 9)}},
        {"inverse(x = a, epsilon = fp32(0.001))", "1 / (a + np.float32(0.001))", {f32("a", {5}, 0.5, 3)}},
        {"log(x = a, epsilon = fp32(0.001))", "np.log(a + np.float32(0.001))", {f32("a", {5}, 0.1, 9)}},
        {"rsqrt(x = a, epsilon = fp32(0.001))",
         "1 / np.sqrt(a + np.float32(0.001))",
         {f32("a", {5}, 0.1, 9)}},
        {"clip(x = a, alpha = fp32(-1), beta = fp32(1.5))", "np.clip(a, -1, 1.5)", {f32("a", {2, 4})}},
        {"threshold(x = a, alpha = fp32(0.5))", "np.maximum(a, np.float32(0.5))", {f32("a", {6})}},
        // Casts.
        {"cast(x = a, dtype = string(\"int32\"))", "a.astype(np.int32)", {f32("a", {6}, -9, 9)}},
        {"cast(x = a, dtype = string(\"fp16\"))", "a.astype(np.float16)", {f32("a", {6}, -9, 9)}},
        {"cast(x = a, dtype = string(\"fp32\"))", "a.astype(np.float32)", {i32("a", {4}, -9, 9)}},
        {"cast(x = a, dtype = string(\"bool\"))", "a.astype(np.bool_)", {i32("a", {6}, -1, 1)}},
        {"cast(x = a, dtype = string(\"fp32\"))", "a.astype(np.float32)", {boolean("a", {4})}},
        // Activations.
        {"relu(x = a)", "np.maximum(a, 0)", {f32("a", {2, 3})}},
        {"relu6(x = a)", "np.clip(a, 0, 6)", {f32("a", {6}, -9, 9)}},
        {"sigmoid(x = a)", "sigmoid(a)", {f32("a", {2, 3})}},
        {"silu(x = a)", "a * sigmoid(a)", {f16("a", {2, 3})}},
        {"softplus(x = a)", "np.logaddexp(np.float32(0), a)", {f32("a", {6}, -30, 30)}},
        {"softsign(x = a)", "a / (1 + np.abs(a))", {f32("a", {6})}},
        {"leaky_relu(x = a, alpha = fp32(0.2))", "np.where(a >= 0, a, np.float32(0.2) * a)", {f32("a", {6})}},
        {"elu(x = a, alpha = fp32(1.5))",
         "np.where(a > 0, a, np.float32(1.5) * (np.exp(a) - 1))",
         {f32("a", {6})}},
        {"thresholded_relu(x = a, alpha = fp32(0.5))",
         "np.where(a > 0.5, a, np.float32(0))",
         {f32("a", {6})}},
        {"linear_activation(x = a, alpha = fp32(2), beta = fp32(-1))",
         "np.float32(2) * a - 1",
         {f32("a", {6})}},
        {"scaled_tanh(x = a, alpha = fp32(1.5), beta = fp32(0.5))",
         "np.float32(1.5) * np.tanh(np.float32(0.5) * a)",
         {f32("a", {6})}},
        {"sigmoid_hard(x = a, alpha = fp32(0.2), beta = fp32(0.5))",
         "np.clip(np.float32(0.2) * a + np.float32(0.5), 0, 1)",
         {f32("a", {6}, -5, 5)}},
        {"gelu(x = a)", "gelu_exact(a)", {f32("a", {2, 3})}},
        {"gelu(x = a, mode = string(\"EXACT\"))", "gelu_exact(a)", {f16("a", {2, 3})}},
        {"gelu(x = a, mode = string(\"TANH_APPROXIMATION\"))", "gelu_tanh(a)", {f32("a", {2, 3})}},
        {"gelu(x = a, mode = string(\"SIGMOID_APPROXIMATION\"))", "gelu_sigmoid(a)", {f32("a", {2, 3})}},
        {"prelu(x = a, alpha = b)",
         "np.where(a >= 0, a, b.reshape(1, 3, 1) * a)",
         {f32("a", {2, 3, 4}), f32("b", {3}, 0, 1)}},
        {"clamped_relu(x = a, alpha = fp32(0.5), beta = fp32(2))",
         "np.minimum(np.float32(2), np.where(a >= 0, a, np.float32(0.5) * a))",
         {f32("a", {8}, -6, 6)}},
        {"softplus_parametric(x = a, alpha = b, beta = c)",
         "b.reshape(1, 3, 1) * np.logaddexp(np.float32(0), c.reshape(1, 3, 1) * a)",
         {f32("a", {2, 3, 4}), f32("b", {3}, 0.5, 2), f32("c", {3}, -2, 2)}},
        {"softmax(x = a, axis = int32(-2))", "softmax(a, -2)", {f32("a", {2, 3, 4}, -9, 9)}},
        {"softmax(x = a)", "softmax(a, -1)", {f16("a", {3, 5})}},
        // Matrix products.
        {"linear(x = a, weight = w, bias = b)",
         "a @ w.T + b",
         {f32("a", {2, 3, 5}), f32("w", {4, 5}), f32("b", {4})}},
        {"linear(x = a, weight = w)", "a @ w.T", {f16("a", {3, 7}), f16("w", {2, 7})}},
        {"matmul(x = a, y = b)", "np.matmul(a, b)", {f32("a", {2, 1, 3, 4}), f32("b", {3, 4, 5})}},
        {"matmul(x = a, y = b, transpose_x = bool(true), transpose_y = bool(true))",
         "np.matmul(np.swapaxes(a, -1, -2), np.swapaxes(b, -1, -2))",
         {f32("a", {2, 4, 3}), f32("b", {1, 5, 4})}},
        {"matmul(x = a, y = b)", "np.matmul(a, b)", {f32("a", {4}), f32("b", {2, 4, 3})}},
        {"matmul(x = a, y = b, transpose_y = bool(true))",
         "np.matmul(a, b.T)",
         {f32("a", {3, 4}), f32("b", {2, 4})}},
        {"matmul(x = a, y = b)", "np.matmul(a, b)", {f32("a", {2, 3}), f32("b", {3})}},
        // One-row products (decoder attention) take the matrix-vector path.
        {"matmul(x = a, y = b, transpose_y = bool(true))",
         "np.matmul(a, np.swapaxes(b, -1, -2))",
         {f32("a", {2, 1, 7}), f32("b", {2, 9, 7})}},
        {"matmul(x = a, y = b, transpose_x = bool(true))",
         "np.matmul(np.swapaxes(a, -1, -2), b)",
         {f32("a", {3, 7, 1}), f32("b", {3, 7, 5})}},
        // Convolutions.
        {"conv(x = a, weight = w, bias = b, pad_type = string(\"valid\"), groups = int32(1))",
         "conv(a, w, b, [1], [(0, 0)], [1], 1)",
         {f32("a", {2, 3, 11}), f32("w", {4, 3, 3}), f32("b", {4})}},
        {"conv(x = a, weight = w, pad_type = string(\"same\"), groups = int32(4))",
         "conv(a, w, None, [1], [(4, 4)], [1], 4)",
         {f32("a", {1, 4, 20}), f32("w", {4, 1, 9})}},
        {"conv(x = a, weight = w, pad_type = string(\"same\"), strides = tensor<int32, [1]>([2]), groups = "
         "int32(1))",
         "conv(a, w, None, [2], [(1, 1)], [1], 1)",
         {f32("a", {1, 2, 9}), f32("w", {3, 2, 3})}},
        {"conv(x = a, weight = w, pad_type = string(\"same\"))",
         "conv(a, w, None, [1], [(1, 2)], [1], 1)",
         {f32("a", {1, 2, 8}), f32("w", {2, 2, 4})}},
        {"conv(x = a, weight = w, pad_type = string(\"same_lower\"))",
         "conv(a, w, None, [1], [(2, 1)], [1], 1)",
         {f32("a", {1, 2, 8}), f32("w", {2, 2, 4})}},
        {"conv(x = a, weight = w, bias = b, pad_type = string(\"custom\"), pad = tensor<int32, [4]>([1, 0, "
         "2, 1]), strides = tensor<int32, [2]>([2, 1]), dilations = tensor<int32, [2]>([1, 2]), groups = "
         "int32(2))",
         "conv(a, w, b, [2, 1], [(1, 0), (2, 1)], [1, 2], 2)",
         {f32("a", {2, 4, 7, 6}), f32("w", {6, 2, 3, 2}), f32("b", {6})}},
        // Depthwise (one input channel per group): two outputs per channel, strides, dilations
        // and padding on both sides; then 1-D in half precision.
        {"conv(x = a, weight = w, bias = b, pad_type = string(\"custom\"), pad = tensor<int32, [4]>([1, 0, "
         "2, 1]), strides = tensor<int32, [2]>([2, 2]), dilations = tensor<int32, [2]>([1, 2]), groups = "
         "int32(3))",
         "conv(a, w, b, [2, 2], [(1, 0), (2, 1)], [1, 2], 3)",
         {f32("a", {1, 3, 7, 8}), f32("w", {6, 1, 3, 3}), f32("b", {6})}},
        {"conv(x = a, weight = w, pad_type = string(\"same\"), strides = tensor<int32, [1]>([3]), dilations "
         "= "
         "tensor<int32, [1]>([2]), groups = int32(4))",
         "conv(a, w, None, [3], [(4, 4)], [2], 4)",
         {f16("a", {2, 4, 13}), f16("w", {4, 1, 5})}},
        {"conv(x = a, weight = w, pad_type = string(\"valid\"))",
         "conv(a, w, None, [1, 1], [(0, 0), (0, 0)], [1, 1], 1)",
         {f16("a", {1, 3, 5, 5}), f16("w", {2, 3, 1, 1})}},
        {"batch_norm(x = a, mean = m, variance = v, gamma = g, beta = b, epsilon = fp32(0.001))",
         "((a - m.reshape(1, 3, 1)) / np.sqrt(v.reshape(1, 3, 1) + np.float32(0.001)) * g.reshape(1, 3, 1) + "
         "b.reshape(1, 3, 1)).astype(np.float32)",
         {f32("a", {2, 3, 5}), f32("m", {3}), f32("v", {3}, 0.1, 2), f32("g", {3}), f32("b", {3})}},
        {"batch_norm(x = a, mean = m, variance = v)",
         "(lambda d: ((d - m.reshape(1, 2, 1, 1)) / np.sqrt(v.reshape(1, 2, 1, 1) + "
         "1e-5)).astype(np.float16))("
         "a.astype(np.float64))",
         {f16("a", {2, 2, 3, 4}), f16("m", {2}), f16("v", {2}, 0.1, 2)}},
        {"instance_norm(x = a, gamma = g, beta = b)",
         "((a - a.mean((2, 3), keepdims=True)) / np.sqrt(a.var((2, 3), keepdims=True) + np.float32(1e-5)) * "
         "g.reshape(1, 3, 1, 1) + b.reshape(1, 3, 1, 1)).astype(np.float32)",
         {f32("a", {2, 3, 4, 5}), f32("g", {3}), f32("b", {3})}},
        // Reductions and normalization.
        {"reduce_sum(x = a, axes = tensor<int32, [2]>([0, -1]), keep_dims = bool(true))",
         "np.sum(a, axis=(0, -1), keepdims=True)",
         {f32("a", {2, 3, 4})}},
        {"reduce_mean(x = a, axes = tensor<int32, [1]>([-2]))", "np.mean(a, axis=-2)", {f32("a", {2, 3, 4})}},
        {"reduce_max(x = a)", "np.max(a)", {f32("a", {2, 3})}},
        {"reduce_min(x = a, axes = tensor<int32, [1]>([1]))", "np.min(a, axis=1)", {i32("a", {3, 4}, -9, 9)}},
        {"reduce_prod(x = a, axes = tensor<int32, [1]>([0]))", "np.prod(a, axis=0)", {f32("a", {3, 4})}},
        {"reduce_l1_norm(x = a, axes = tensor<int32, [1]>([-1]))",
         "np.sum(np.abs(a), axis=-1)",
         {f32("a", {3, 4})}},
        {"reduce_l2_norm(x = a, axes = tensor<int32, [1]>([-1]))",
         "np.sqrt(np.sum(a * a, axis=-1))",
         {f32("a", {3, 4})}},
        {"reduce_sum_square(x = a, axes = tensor<int32, [1]>([0]))",
         "np.sum(a * a, axis=0)",
         {f32("a", {3, 4})}},
        {"reduce_log_sum_exp(x = a, axes = tensor<int32, [1]>([-1]))",
         "np.log(np.sum(np.exp(a), axis=-1))",
         {f32("a", {3, 4}, -20, 20)}},
        {"reduce_argmax(x = a, axis = int32(-1))",
         "np.argmax(a, axis=-1).astype(np.int32)",
         {i32("a", {3, 5}, 0, 3)}},
        {"reduce_argmin(x = a, axis = int32(0), keep_dims = bool(true))",
         "np.expand_dims(np.argmin(a, axis=0), 0).astype(np.int32)",
         {f32("a", {4, 3})}},
        {"layer_norm(x = a, axes = tensor<int32, [1]>([-1]), gamma = g, beta = b, epsilon = fp32(0.001))",
         "((a - a.mean(-1, keepdims=True)) / np.sqrt(a.var(-1, keepdims=True) + np.float32(0.001)) * g + "
         "b).astype(np.float32)",
         {f32("a", {2, 3, 6}), f32("g", {6}), f32("b", {6})}},
        {"layer_norm(x = a, axes = tensor<int32, [1]>([-1]), gamma = g, beta = b, epsilon = fp16(0.001))",
         "(lambda d: ((d - d.mean(-1, keepdims=True)) / np.sqrt(d.var(-1, keepdims=True) + 0.001) * g + "
         "b).astype(np.float16))(a.astype(np.float64))",
         {f16("a", {3, 37}), f16("g", {37}), f16("b", {37})}},
        {"layer_norm(x = a, axes = tensor<int32, [2]>([-1, -2]))",
         "((a - a.mean((-2, -1), keepdims=True)) / np.sqrt(a.var((-2, -1), keepdims=True) + "
         "np.float32(1e-5))).astype(np.float32)",
         {f32("a", {2, 3, 4})}},
        // Two-operand einsum in the attention layouts, attention and the LSTM.
        {"einsum(values = (a, b), equation = string(\"nchw,nwhu->nchu\"))",
         "np.einsum('nchw,nwhu->nchu', a.astype(np.float64), b).astype(np.float32)",
         {f32("a", {2, 3, 4, 5}), f32("b", {2, 5, 4, 7})}},
        {"einsum(values = (a, b), equation = string(\"chw,whr->chr\"))",
         "np.einsum('chw,whr->chr', a.astype(np.float64), b).astype(np.float16)",
         {f16("a", {3, 2, 5}), f16("b", {5, 2, 3})}},
        {"einsum(values = (a, b), equation = string(\"bhqd,bkhd->bhkq\"))",
         "np.einsum('bhqd,bkhd->bhkq', a.astype(np.float64), b).astype(np.float32)",
         {f32("a", {2, 3, 5, 4}), f32("b", {2, 6, 3, 4})}},
        {"scaled_dot_product_attention(query = q, key = k, value = v)",
         "attention(q, k, v)",
         {f32("q", {2, 3, 5, 4}), f32("k", {2, 1, 7, 4}), f32("v", {1, 3, 7, 6})}},
        {"scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = m)",
         "attention(q, k, v, m)",
         {f32("q", {2, 5, 4}), f32("k", {2, 6, 4}), f32("v", {2, 6, 3}),
          given("m", "bool", {5, 6},
                {1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1})}},
        {"scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = m)",
         "attention(q, k, v, m)",
         {f16("q", {1, 2, 3, 8}), f16("k", {1, 2, 4, 8}), f16("v", {1, 2, 4, 5}),
          f16("m", {1, 1, 3, 4}, -4, 0)}},
        // Long enough to be computed in several blocks of query rows, the last one partial, with
        // masked-out rows on both sides of a block edge; then a per-head mask broadcast over rows.
        {"scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = m)",
         "attention(q, k, v, m)",
         {f32("q", {2, 517, 8}), f32("k", {2, 37, 8}), f32("v", {2, 37, 5}),
          given("m", "bool", {517, 37}, patternedMask(517, 37, {0, 255, 256, 516}))}},
        {"scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = m)",
         "attention(q, k, v, m)",
         {f32("q", {1, 3, 301, 4}), f32("k", {1, 1, 37, 4}), f32("v", {1, 3, 37, 6}),
          f32("m", {1, 3, 1, 37}, -4, 0)}},
        // One query row (a decoder step) over keys long enough to be cut into several chunks:
        // heads broadcast from one key set, a whole chunk masked out, and one entry with every
        // key masked out; then a floating mask in half precision.
        {"scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = m)",
         "attention(q, k, v, m)",
         {f32("q", {2, 3, 1, 8}), f32("k", {2, 1, 601, 8}), f32("v", {1, 3, 601, 5}),
          given("m", "bool", {2, 3, 1, 601}, singleRowMask(6, 601, 256, 512, 4))}},
        {"scaled_dot_product_attention(query = q, key = k, value = v, attn_mask = m)",
         "attention(q, k, v, m)",
         {f16("q", {2, 1, 6}), f16("k", {2, 300, 6}), f16("v", {1, 300, 3}), f16("m", {2, 1, 300}, -6, 0)}},
        {"lstm(x = x, initial_h = h, initial_c = c, weight_ih = wi, weight_hh = wh, bias = b, "
         "output_sequence = bool(true))",
         "lstm(x, h, c, [(wi, wh, b, None, False)], True)",
         {f32("x", {7, 2, 3}), f32("h", {2, 5}, -1, 1), f32("c", {2, 5}, -1, 1),
          f32("wi", {20, 3}, -0.6, 0.6), f32("wh", {20, 5}, -0.6, 0.6), f32("b", {20}, -0.5, 0.5)}},
        {"lstm(x = x, initial_h = h, initial_c = c, weight_ih = wi, weight_hh = wh, peephole = p, "
         "direction = string(\"reverse\"))",
         "lstm(x, h, c, [(wi, wh, None, p, True)], False)",
         {f32("x", {5, 1, 4}), f32("h", {1, 3}, -1, 1), f32("c", {1, 3}, -1, 1),
          f32("wi", {12, 4}, -0.6, 0.6), f32("wh", {12, 3}, -0.6, 0.6), f32("p", {9}, -0.5, 0.5)}},
        {"lstm(x = x, initial_h = h, initial_c = c, weight_ih = wi, weight_hh = wh, bias = b, weight_ih_back "
         "= "
         "wib, weight_hh_back = whb, bias_back = bb, direction = string(\"bidirectional\"), output_sequence "
         "= "
         "bool(true))",
         "lstm(x, h, c, [(wi, wh, b, None, False), (wib, whb, bb, None, True)], True)",
         {f32("x", {6, 3, 2}), f32("h", {3, 8}, -1, 1), f32("c", {3, 8}, -1, 1),
          f32("wi", {16, 2}, -0.6, 0.6), f32("wh", {16, 4}, -0.6, 0.6), f32("b", {16}, -0.5, 0.5),
          f32("wib", {16, 2}, -0.6, 0.6), f32("whb", {16, 4}, -0.6, 0.6), f32("bb", {16}, -0.5, 0.5)}},
        {"lstm(x = x, initial_h = h, initial_c = c, weight_ih = wi, weight_hh = wh, weight_ih_back = wib, "
         "weight_hh_back = whb, direction = string(\"bidirectional\"))",
         "lstm(x, h, c, [(wi, wh, None, None, False), (wib, whb, None, None, True)], False)",
         {f32("x", {4, 2, 3}), f32("h", {2, 4}, -1, 1), f32("c", {2, 4}, -1, 1), f32("wi", {8, 3}, -0.6, 0.6),
          f32("wh", {8, 2}, -0.6, 0.6), f32("wib", {8, 3}, -0.6, 0.6), f32("whb", {8, 2}, -0.6, 0.6)}},
        {"layer_norm(x = a, axes = tensor<int32, [1]>([1]), gamma = g, beta = b, epsilon = fp16(0.001))",
         "(lambda d: ((d - d.mean(1, keepdims=True)) / np.sqrt(d.var(1, keepdims=True) + 0.001) * "
         "g.reshape(5, 1, 1) + b.reshape(5, 1, 1)).astype(np.float16))(a.astype(np.float64))",
         {f16("a", {2, 5, 1, 7}), f16("g", {5}), f16("b", {5})}},
        {"layer_norm(x = a, axes = tensor<int32, [2]>([2, 0]), gamma = g)",
         "((a - a.mean((0, 2), keepdims=True)) / np.sqrt(a.var((0, 2), keepdims=True) + np.float32(1e-5)) * "
         "g.reshape(3, 1, 4, 1)).astype(np.float32)",
         {f32("a", {3, 2, 4, 5}), f32("g", {3, 4})}},
        // Shapes and indexing.
        {"reshape(x = a, shape = tensor<int32, [3]>([4, 0, -1]))",
         "a.reshape(4, 3, 2)",
         {f32("a", {2, 3, 4})}},
        {"reshape(x = a, shape = tensor<int32, [4]>([1, 0, -1, 0]))",
         "a.reshape(1, 1, 2, 5)",
         {f32("a", {2, 5})}},
        {"transpose(x = a, perm = tensor<int32, [3]>([-1, 0, 1]))",
         "np.transpose(a, (2, 0, 1))",
         {f32("a", {2, 3, 4})}},
        {"expand_dims(x = a, axes = tensor<int32, [2]>([0, -1]))",
         "np.expand_dims(a, (0, -1))",
         {i32("a", {2, 3}, -9, 9)}},
        {"squeeze(x = a, axes = tensor<int32, [1]>([-1]))", "np.squeeze(a, -1)", {f32("a", {2, 1, 3, 1})}},
        {"squeeze(x = a)", "np.squeeze(a)", {f32("a", {1, 2, 1, 3})}},
        {"concat(values = (a, b), axis = int32(-2), interleave = bool(false))",
         "np.concatenate((a, b), -2)",
         {f32("a", {2, 1, 3}), f32("b", {2, 2, 3})}},
        // Enough values to be copied over the pool, a block per head.
        {"concat(values = (a, b, c), axis = int32(2), interleave = bool(false))",
         "np.concatenate((a, b, c), 2)",
         {f16("a", {1, 20, 64, 64}), f16("b", {1, 20, 1, 64}), f16("c", {1, 20, 2, 64})}},
        {"concat(values = (a, b), axis = int32(1), interleave = bool(true))",
         "np.stack((a, b), 2).reshape(2, 4, 3)",
         {f32("a", {2, 2, 3}), f32("b", {2, 2, 3})}},
        {"split(x = a, num_splits = int32(2), axis = int32(-1))",
         "np.array_split(a, 2, axis=-1)",
         {f32("a", {2, 5})}},
        {"split(x = a, split_sizes = tensor<int32, [2]>([2, 3]), axis = int32(1))",
         "np.split(a, [2], axis=1)",
         {f16("a", {3, 5, 4})}},
        {"split(x = a, split_sizes = tensor<int32, [3]>([1, 0, 3]), axis = int32(0))",
         "np.split(a, [1, 1], axis=0)",
         {i32("a", {4, 2}, -9, 9)}},
        {"stack(values = (a, b, c), axis = int32(-1))",
         "np.stack((a, b, c), -1)",
         {f32("a", {2, 3}), f32("b", {2, 3}), f32("c", {2, 3})}},
        {"slice_by_index(x = a, begin = tensor<int32, [3]>([1, -1, 5]), end = tensor<int32, [3]>([3, 0, 6]), "
         "stride = tensor<int32, [3]>([1, -2, 2]), begin_mask = tensor<bool, [3]>([false, false, true]), "
         "end_mask = tensor<bool, [3]>([false, true, false]))",
         "a[1:3, -1::-2, :6:2]",
         {f32("a", {4, 5, 6})}},
        {"slice_by_index(x = a, begin = tensor<int32, [2]>([-2, -9]), end = tensor<int32, [2]>([0, 99]), "
         "squeeze_mask = tensor<bool, [2]>([true, false]))",
         "a[-2, :]",
         {f32("a", {3, 4})}},
        {"slice_by_index(x = a, begin = tensor<int32, [1]>([4]), end = tensor<int32, [1]>([1]), stride = "
         "tensor<int32, [1]>([-1]))",
         "a[4:1:-1]",
         {i32("a", {6}, -9, 9)}},
        {"slice_by_index(x = a, begin = tensor<int32, [4]>([0, 2, 0, 0]), end = tensor<int32, [4]>([2, 5, 1, "
         "7]))",
         "a[:, 2:5, :, :]",
         {f16("a", {2, 6, 1, 7})}},
        {"slice_by_index(x = a, begin = tensor<int32, [4]>([1, 1, 0, 2]), end = tensor<int32, [4]>([2, 3, 1, "
         "6]))",
         "a[1:2, 1:3, :, 2:6]",
         {f32("a", {2, 4, 1, 7})}},
        {"slice_by_index(x = a, begin = tensor<int32, [3]>([0, 1, 0]), end = tensor<int32, [3]>([3, 2, 5]), "
         "squeeze_mask = tensor<bool, [3]>([false, true, false]))",
         "a[:, 1, :]",
         {i32("a", {3, 4, 5}, -9, 9)}},
        {"slice_by_size(x = a, begin = tensor<int32, [2]>([1, -3]), size = tensor<int32, [2]>([2, -1]))",
         "a[1:3, 1:]",
         {f32("a", {3, 4})}},
        {"gather(x = a, indices = b, axis = int32(-1))",
         "np.take(a, b, axis=-1)",
         {f32("a", {3, 4}), i32("b", {2, 2}, -4, 3)}},
        {"gather(x = a, indices = b, axis = int32(0))",
         "np.take(a, b, axis=0)",
         {f16("a", {3, 2}), i32("b", {4}, -3, 2)}},
        {"gather(x = a, indices = b, axis = int32(2), batch_dims = int32(1))",
         "gather_batched(a, b, 2, 1)",
         {f32("a", {2, 3, 4, 2}), i32("b", {2, 5}, -4, 3)}},
        {"gather(x = a, indices = b, axis = int32(1), batch_dims = int32(1))",
         "gather_batched(a, b, 1, 1)",
         {i32("a", {2, 3, 4}, -9, 9), i32("b", {2, 3}, -3, 2)}},
        {"slice_update(x = a, update = u, begin = tensor<int32, [3]>([1, 0, 3]), end = tensor<int32, "
         "[3]>([3, 4, "
         "1]), stride = tensor<int32, [3]>([1, 2, -1]))",
         "slice_update(a, u, (slice(1, 3), slice(0, 4, 2), slice(3, 1, -1)))",
         {f32("a", {3, 4, 5}), f32("u", {2, 2, 2})}},
        {"slice_update(x = a, update = u, begin = tensor<int32, [2]>([0, -1]), end = tensor<int32, [2]>([2, "
         "0]), "
         "squeeze_mask = tensor<bool, [2]>([false, true]))",
         "slice_update(a, u, (slice(0, 2), -1))",
         {i32("a", {2, 3}, -9, 9), i32("u", {2}, -9, 9)}},
        {"scatter(data = a, indices = b, updates = u, axis = int32(1), mode = string(\"update\"))",
         "scatter(a, b, u, 1, 'update')",
         {f32("a", {2, 4, 3}), given("b", "int32", {3}, {3, 0, 3}), f32("u", {2, 3, 3})}},
        {"scatter(data = a, indices = b, updates = u, axis = int32(0), mode = string(\"add\"))",
         "scatter(a, b, u, 0, 'add')",
         {i32("a", {3, 2}, -9, 9), given("b", "int32", {4}, {2, -1, 0, 2}), i32("u", {4, 2}, -9, 9)}},
        {"scatter_along_axis(data = a, indices = b, updates = u, axis = int32(-1), mode = string(\"max\"))",
         "scatter_along_axis(a, b, u, -1, 'max')",
         {f32("a", {2, 5}), i32("b", {2, 3}, 0, 4), f32("u", {2, 3})}},
        {"scatter_along_axis(data = a, indices = b, updates = u, axis = int32(0), mode = string(\"mul\"))",
         "scatter_along_axis(a, b, u, 0, 'mul')",
         {f16("a", {3, 2}), i32("b", {4, 2}, 0, 2), f16("u", {4, 2})}},
        {"scatter_nd(data = a, indices = b, updates = u, mode = string(\"sub\"))",
         "scatter_nd(a, b, u, 'sub')",
         {f32("a", {3, 4, 2}), given("b", "int32", {3, 2}, {0, 1, 2, 3, 0, 1}), f32("u", {3, 2})}},
        {"scatter_nd(data = a, indices = b, updates = u, mode = string(\"update\"))",
         "scatter_nd(a, b, u, 'update')",
         {i32("a", {4, 3}, -9, 9), given("b", "int32", {2, 1}, {3, 1}), i32("u", {2, 3}, -9, 9)}},
        {"topk(x = a, k = int32(3), axis = int32(-1))", "topk(a, 3, -1, False)", {f32("a", {2, 6})}},
        {"topk(x = a, k = int32(2), axis = int32(0), ascending = bool(true))",
         "topk(a, 2, 0, True)",
         {i32("a", {4, 3}, -2, 2)}},
        {"topk(x = a, k = int32(1), axis = int32(1), return_indices = bool(false))",
         "topk(a, 1, 1, False)[0]",
         {f32("a", {3, 4})}},
        {"gather_along_axis(x = a, indices = b, axis = int32(-1))",
         "np.take_along_axis(a, b, axis=-1)",
         {f32("a", {3, 4}), i32("b", {3, 2}, -4, 3)}},
        {"pad(x = a, pad = tensor<int32, [4]>([1, 2, 0, 1]), mode = string(\"constant\"), constant_val = "
         "fp32(9))",
         "np.pad(a, ((1, 2), (0, 1)), constant_values=9)",
         {f32("a", {2, 3})}},
        {"pad(x = a, pad = tensor<int32, [2]>([2, 1]), mode = string(\"reflect\"))",
         "np.pad(a, ((0, 0), (2, 1)), mode='reflect')",
         {f32("a", {2, 4})}},
        {"pad(x = a, pad = tensor<int32, [2]>([3, 2]), mode = string(\"replicate\"))",
         "np.pad(a, ((0, 0), (3, 2)), mode='edge')",
         {f32("a", {2, 3})}},
        {"tile(x = a, reps = tensor<int32, [3]>([2, 1, 3]))", "np.tile(a, (2, 1, 3))", {f32("a", {1, 2, 2})}},
        {"shape(x = a)", "np.array(a.shape, dtype=np.int32)", {f32("a", {2, 3, 1})}},
        {"fill(shape = s, value = fp32(1.5))",
         "np.full(tuple(s), 1.5, dtype=np.float32)",
         {given("s", "int32", {2}, {2, 3})}},
        {"range_1d(start = s, end = int32(7), step = int32(3))",
         "np.arange(s, 7, 3, dtype=np.int32)",
         {given("s", "int32", {}, {-3})}},
        {"range_1d(start = s, end = fp32(-1), step = fp32(-0.75))",
         "np.arange(s, -1, -0.75, dtype=np.float32)",
         {given("s", "fp32", {}, {2})}},
        {"band_part(x = a, lower = int32(1), upper = int32(2))", "band_part(a, 1, 2)", {f32("a", {2, 4, 5})}},
        {"band_part(x = a, lower = int32(0), upper = int32(-1))",
         "band_part(a, 0, -1)",
         {i32("a", {3, 3}, 1, 9)}},
        {"cumsum(x = a, axis = int32(-2))", "cumsum(a, -2)", {f32("a", {3, 4})}},
        {"cumsum(x = a, axis = int32(1), exclusive = bool(true), reverse = bool(true))",
         "cumsum(a, 1, True, True)",
         {i32("a", {2, 4}, -9, 9)}},
        // Booleans, held in their own storage, through the operations that move elements.
        {"transpose(x = a, perm = tensor<int32, [3]>([2, 0, 1]))",
         "np.transpose(a, (2, 0, 1))",
         {boolean("a", {2, 3, 4})}},
        {"concat(values = (a, b), axis = int32(1), interleave = bool(false))",
         "np.concatenate((a, b), 1)",
         {boolean("a", {2, 3}), boolean("b", {2, 2})}},
        {"concat(values = (a, b), axis = int32(0), interleave = bool(true))",
         "np.stack((a, b), 1).reshape(4, 3)",
         {boolean("a", {2, 3}), boolean("b", {2, 3})}},
        {"slice_by_index(x = a, begin = tensor<int32, [2]>([1, 1]), end = tensor<int32, [2]>([3, 5]))",
         "a[1:3, 1:5]",
         {boolean("a", {3, 6})}},
        {"split(x = a, split_sizes = tensor<int32, [2]>([1, 2]), axis = int32(0))",
         "np.split(a, [1], axis=0)",
         {boolean("a", {3, 2})}},
        {"gather(x = a, indices = b, axis = int32(1))",
         "np.take(a, b, axis=1)",
         {boolean("a", {2, 4}), i32("b", {3}, -4, 3)}},
        {"select(cond = c, a = a, b = b)",
         "np.where(c, a, b)",
         {boolean("c", {2, 3}), boolean("a", {3}), boolean("b", {2, 1})}},
        {"pad(x = a, pad = tensor<int32, [2]>([1, 2]), mode = string(\"constant\"), constant_val = fp32(1))",
         "np.pad(a, ((0, 0), (1, 2)), constant_values=True)",
         {boolean("a", {2, 3})}},
        {"tile(x = a, reps = tensor<int32, [2]>([2, 3]))", "np.tile(a, (2, 3))", {boolean("a", {1, 2})}},
        {"band_part(x = a, lower = int32(0), upper = int32(1))",
         "band_part(a, 0, 1)",
         {boolean("a", {3, 4})}},
        {"fill(shape = s, value = bool(true))",
         "np.full(tuple(s), True)",
         {given("s", "int32", {2}, {2, 3})}},
    };
    return all;
}

nlohmann::json inputData(const Input& input, std::mt19937& random) {
    nlohmann::json data = nlohmann::json::array();
    size_t n = 1;
    for (int64_t d : input.shape)
        n *= static_cast<size_t>(d);
    for (size_t k = 0; k < n; ++k) {
        if (!input.values.empty()) {
            if (input.dtype == "bool")
                data.push_back(input.values[k] != 0);
            else
                data.push_back(input.values[k]);
        } else if (input.dtype == "bool") {
            data.push_back(random() % 2 == 1);
        } else if (input.dtype == "int32") {
            const auto span = static_cast<int>(input.high - input.low + 1);
            int value =
                static_cast<int>(input.low) + static_cast<int>(random() % static_cast<unsigned>(span));
            if (input.coarse && value == 0) value = 1;
            data.push_back(value);
        } else {
            std::uniform_real_distribution<double> uniform(input.low, input.high);
            double value = uniform(random);
            if (input.coarse) value = std::round(value * 2) / 2;
            if (input.coarse && value == 0) value = 0.5;
            if (input.dtype == "fp16") value = halfToFloat(floatToHalf(static_cast<float>(value)));
            data.push_back(static_cast<float>(value));
        }
    }
    return data;
}

MLTensor tensorOf(const std::string& dtype, const std::vector<int64_t>& shape, const nlohmann::json& data) {
    MLTensor tensor;
    tensor.dtype = *mlDataTypeNamed(dtype);
    tensor.shape = shape;
    for (const auto& value : data) {
        if (tensor.holdsFloats())
            tensor.floats.push_back(value.is_null() ? std::nanf("") : value.get<float>());
        else if (dtype == "bool")
            tensor.bools.push_back(value.get<bool>() ? 1 : 0);
        else
            tensor.ints.push_back(value.get<int32_t>());
    }
    return tensor;
}

std::string typeText(const std::string& dtype, const std::vector<int64_t>& shape) {
    return "tensor<" + dtype + ", " + shapeText(shape) + ">";
}

TEST(MLOperations, EveryFamilyAgreesWithNumpy) {
    test::TemporaryFolder folder;
    std::mt19937 random(7);
    nlohmann::json request = nlohmann::json::array();
    std::vector<std::map<std::string, MLTensor>> inputs;
    for (const auto& c : cases()) {
        nlohmann::json entry{{"expr", c.expr}, {"inputs", nlohmann::json::object()}};
        std::map<std::string, MLTensor> given;
        for (const auto& input : c.inputs) {
            const nlohmann::json data = inputData(input, random);
            entry["inputs"][input.name] = {{"dtype", input.dtype}, {"shape", input.shape}, {"data", data}};
            given[input.name] = tensorOf(input.dtype, input.shape, data);
        }
        request.push_back(entry);
        inputs.push_back(std::move(given));
    }
    test::writeFile(folder.path() / "cases.json", request.dump());

    ChildProcess python(ChildProcess::Options{"/usr/bin/python3",
                                              {std::string(VELL_TEST_SOURCE_DIR) + "/numpy_reference.py",
                                               (folder.path() / "cases.json").string(),
                                               (folder.path() / "expected.json").string()}});
    const auto ended = python.waitForExit(uptimeNow() + 120);
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(*ended, (ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0}))
        << "numpy_reference.py failed (is python3-numpy installed?)";
    std::ifstream in(folder.path() / "expected.json");
    const nlohmann::json expected = nlohmann::json::parse(in);
    ASSERT_EQ(expected.size(), cases().size());

    for (size_t k = 0; k < cases().size(); ++k) {
        const Case& c = cases()[k];
        SCOPED_TRACE(c.call + "  vs  " + c.expr);
        std::string parameters, outputs, names;
        for (const auto& input : c.inputs)
            parameters +=
                (parameters.empty() ? "" : ", ") + typeText(input.dtype, input.shape) + " " + input.name;
        for (size_t o = 0; o < expected[k].size(); ++o) {
            const auto& result = expected[k][o];
            outputs +=
                (o ? ", " : "") +
                typeText(result["dtype"].get<std::string>(), result["shape"].get<std::vector<int64_t>>()) +
                " out" + std::to_string(o);
            names += (o ? ", out" : "out") + std::to_string(o);
        }
        const std::string text = "program(1.3)\n{\n    func main<ios18>(" + parameters + ") {\n            " +
                                 outputs + " = " + c.call + "[name = string(\"op\")];\n    } -> (" + names +
                                 ");\n}\n";
        std::map<std::string, MLTensor> actual;
        try {
            actual = CoreMLModel::fromProgram(text, folder.path())->predict(inputs[k]);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        for (size_t o = 0; o < expected[k].size(); ++o) {
            const auto& result = expected[k][o];
            const MLTensor want = tensorOf(result["dtype"].get<std::string>(),
                                           result["shape"].get<std::vector<int64_t>>(), result["data"]);
            const MLTensor& got = actual.at("out" + std::to_string(o));
            ASSERT_EQ(got.shape, want.shape);
            ASSERT_EQ(got.dtype, want.dtype);
            ASSERT_EQ(got.ints, want.ints);
            ASSERT_EQ(got.bools, want.bools);
            ASSERT_EQ(got.floats.size(), want.floats.size());
            const double relative = want.dtype == MLDataType::float16 ? 1e-3 : 2e-6;
            for (size_t e = 0; e < want.floats.size(); ++e) {
                const double w = want.floats[e], g = got.floats[e];
                if (std::isnan(w)) {
                    EXPECT_FALSE(std::isfinite(g)) << "element " << e;
                    continue;
                }
                EXPECT_NEAR(g, w, relative * std::max(1.0, std::fabs(w))) << "element " << e;
            }
        }
    }
}

} // namespace
} // namespace vell
