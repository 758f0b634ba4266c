// Elementwise operations: unary functions, binary arithmetic with numpy broadcasting,
// comparisons, logic, select, cast, clip and the activations. Floating results are computed in
// single precision and rounded to the declared type (fp16 per operation, as a half-precision
// device would store them).
#include "MLBroadcast.hpp"
#include "MLOperation.hpp"
#include "MLThreads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vell {

std::vector<int64_t> broadcastShapes(MLOpContext& context,
                                     const std::vector<const std::vector<int64_t>*>& shapes) {
    size_t rank = 0;
    for (const auto* shape : shapes)
        rank = std::max(rank, shape->size());
    std::vector<int64_t> out(rank, 1);
    for (const auto* shape : shapes) {
        const size_t lead = rank - shape->size();
        for (size_t d = 0; d < shape->size(); ++d) {
            const int64_t dim = (*shape)[d];
            int64_t& target = out[lead + d];
            if (dim == target || dim == 1) continue;
            if (target == 1) {
                target = dim;
                continue;
            }
            std::string text;
            for (const auto* s : shapes)
                text += (text.empty() ? "" : " and ") + shapeText(*s);
            context.fail("the shapes " + text + " do not broadcast");
        }
    }
    // A zero-sized dimension wins over 1.
    for (const auto* shape : shapes) {
        const size_t lead = rank - shape->size();
        for (size_t d = 0; d < shape->size(); ++d)
            if ((*shape)[d] == 0) out[lead + d] = 0;
    }
    return out;
}

std::vector<size_t> broadcastStrides(const std::vector<int64_t>& shape,
                                     const std::vector<int64_t>& outShape) {
    std::vector<size_t> strides(outShape.size(), 0);
    const std::vector<size_t> own = stridesOf(shape);
    const size_t lead = outShape.size() - shape.size();
    for (size_t d = 0; d < shape.size(); ++d)
        strides[lead + d] = shape[d] == 1 ? 0 : own[d];
    return strides;
}

namespace {

using UnaryFloat = float (*)(float, float, float);

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

MLTensor mapFloats(MLOpContext& context, const MLTensor& x, auto&& f, size_t grain = size_t{16} << 10) {
    if (!x.holdsFloats())
        context.fail("it needs a floating input, not " + std::string(mlDataTypeName(x.dtype)));
    // In place when the run gives x up.
    MLTensor* consumed = context.consumable("x");
    if (consumed != &x) consumed = nullptr;
    MLTensor fresh = consumed ? MLTensor() : MLTensor::uninitialized(x.dtype, x.shape);
    MLTensor& out = consumed ? *consumed : fresh;
    const float* in = x.floats.data();
    float* to = out.floats.data();
    // Split over the pool: an encoder's activations are millions of values (gelu's erf alone
    // took seconds per window on one thread).
    MLThreads::parallelFor(x.floats.size(), grain, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k)
            to[k] = f(in[k]);
        roundToFloatType(to + begin, end - begin, x.dtype);
    });
    return std::move(out);
}

void addUnary(MLOpTable& table, const char* name, float (*f)(float)) {
    table[name] = [f](MLOpContext& context) { return mlResults(mapFloats(context, context.tensor("x"), f)); };
}

// Unary operations that also take integers and keep their type.
void addSignedUnary(MLOpTable& table, const char* name, float (*f)(float), int64_t (*g)(int64_t)) {
    table[name] = [f, g](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        if (x.holdsFloats()) return mlResults(mapFloats(context, x, f));
        if (x.dtype == MLDataType::boolean || x.dtype == MLDataType::string)
            context.fail("it needs a number");
        MLTensor out = MLTensor::intTensor(x.dtype, x.shape, std::vector<int32_t>(x.ints.size()));
        for (size_t k = 0; k < x.ints.size(); ++k)
            out.ints[k] = wrapToIntegerType(g(x.ints[k]), x.dtype);
        return mlResults(std::move(out));
    };
}

// Binary arithmetic over equal types with broadcasting.
template <typename FloatOp, typename IntOp>
MLTensor binary(MLOpContext& context, FloatOp floatOp, IntOp intOp) {
    const MLTensor& x = context.tensor("x");
    const MLTensor& y = context.tensor("y");
    if (x.dtype != y.dtype)
        context.fail("it needs inputs of one type, not " + std::string(mlDataTypeName(x.dtype)) + " and " +
                     std::string(mlDataTypeName(y.dtype)));
    if (x.dtype == MLDataType::string) context.fail("it needs numbers");
    const auto shape = broadcastShapes(context, {&x.shape, &y.shape});
    const std::array<std::vector<size_t>, 2> strides{broadcastStrides(x.shape, shape),
                                                     broadcastStrides(y.shape, shape)};
    MLTensor out = MLTensor::uninitialized(x.dtype, shape);
    if (x.holdsFloats()) {
        broadcastRunsParallel<2>(
            shape, strides,
            [&](size_t k, const std::array<size_t, 2>& at, size_t length, const std::array<size_t, 2>& step) {
                float* o = out.floats.data() + k;
                const float* a = x.floats.data() + at[0];
                const float* b = y.floats.data() + at[1];
                // The common shapes get loops the compiler can vectorize.
                if (step[0] == 1 && step[1] == 1) {
                    for (size_t i = 0; i < length; ++i)
                        o[i] = floatOp(a[i], b[i]);
                } else if (step[0] == 1 && step[1] == 0) {
                    const float bv = *b;
                    for (size_t i = 0; i < length; ++i)
                        o[i] = floatOp(a[i], bv);
                } else if (step[0] == 0 && step[1] == 1) {
                    const float av = *a;
                    for (size_t i = 0; i < length; ++i)
                        o[i] = floatOp(av, b[i]);
                } else {
                    for (size_t i = 0; i < length; ++i)
                        o[i] = floatOp(a[i * step[0]], b[i * step[1]]);
                }
                roundToFloatType(o, length, x.dtype);
            });
    } else {
        broadcastWalk<2>(shape, strides, [&](size_t k, const std::array<size_t, 2>& at) {
            out.setInteger(k, intOp(context, x.integerAt(at[0]), y.integerAt(at[1])));
        });
    }
    return out;
}

template <typename Compare> MLTensor comparison(MLOpContext& context, Compare compare) {
    const MLTensor& x = context.tensor("x");
    const MLTensor& y = context.tensor("y");
    if (x.dtype == MLDataType::string || y.dtype == MLDataType::string) context.fail("it needs numbers");
    const auto shape = broadcastShapes(context, {&x.shape, &y.shape});
    const std::array<std::vector<size_t>, 2> strides{broadcastStrides(x.shape, shape),
                                                     broadcastStrides(y.shape, shape)};
    MLTensor out = MLTensor::zeros(MLDataType::boolean, shape);
    broadcastWalk<2>(shape, strides, [&](size_t k, const std::array<size_t, 2>& at) {
        out.bools[k] = compare(x.valueAt(at[0]), y.valueAt(at[1])) ? 1 : 0;
    });
    return out;
}

template <typename Logic> MLTensor logic(MLOpContext& context, Logic op) {
    const MLTensor& x = context.tensor("x");
    const MLTensor& y = context.tensor("y");
    if (x.dtype != MLDataType::boolean || y.dtype != MLDataType::boolean)
        context.fail("it needs bool inputs");
    const auto shape = broadcastShapes(context, {&x.shape, &y.shape});
    const std::array<std::vector<size_t>, 2> strides{broadcastStrides(x.shape, shape),
                                                     broadcastStrides(y.shape, shape)};
    MLTensor out = MLTensor::zeros(MLDataType::boolean, shape);
    broadcastWalk<2>(shape, strides, [&](size_t k, const std::array<size_t, 2>& at) {
        out.bools[k] = op(x.bools[at[0]] != 0, y.bools[at[1]] != 0) ? 1 : 0;
    });
    return out;
}

int64_t floorDivide(MLOpContext& context, int64_t a, int64_t b) {
    if (b == 0) context.fail("an integer is divided by zero");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t floorModulo(MLOpContext& context, int64_t a, int64_t b) {
    if (b == 0) context.fail("an integer is divided by zero");
    int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

float floatModulo(float a, float b) {
    const float r = std::fmod(a, b);
    return (r != 0.0f && ((r < 0.0f) != (b < 0.0f))) ? r + b : r;
}

int32_t castToInteger(double value, MLDataType type) {
    if (std::isnan(value)) return 0;
    const double truncated = std::trunc(value);
    const double clamped = std::clamp(truncated, -9.2e18, 9.2e18);
    return wrapToIntegerType(static_cast<int64_t>(clamped), type);
}

MLTensor castTensor(MLOpContext& context, const MLTensor& x, MLDataType type) {
    if (x.dtype == MLDataType::string || type == MLDataType::string) context.fail("strings cannot be cast");
    MLTensor out = MLTensor::zeros(type, x.shape);
    const size_t n = out.count();
    if (isFloatType(type)) {
        for (size_t k = 0; k < n; ++k)
            out.floats[k] = roundToFloatType(static_cast<float>(x.valueAt(k)), type);
    } else if (type == MLDataType::boolean) {
        for (size_t k = 0; k < n; ++k)
            out.bools[k] = x.valueAt(k) != 0.0 ? 1 : 0;
    } else {
        for (size_t k = 0; k < n; ++k)
            out.ints[k] = castToInteger(x.valueAt(k), type);
    }
    return out;
}

std::vector<MLTensor> one(MLTensor tensor) {
    return mlResults(std::move(tensor));
}

} // namespace

void registerElementwiseOperations(MLOpTable& table) {
    addSignedUnary(
        table, "abs", [](float x) { return std::fabs(x); }, [](int64_t x) { return x < 0 ? -x : x; });
    addSignedUnary(
        table, "sign", [](float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); },
        [](int64_t x) -> int64_t { return x > 0 ? 1 : (x < 0 ? -1 : 0); });
    addSignedUnary(
        table, "square", [](float x) { return x * x; }, [](int64_t x) { return x * x; });
    addUnary(table, "acos", [](float x) { return std::acos(x); });
    addUnary(table, "asin", [](float x) { return std::asin(x); });
    addUnary(table, "atan", [](float x) { return std::atan(x); });
    addUnary(table, "atanh", [](float x) { return std::atanh(x); });
    addUnary(table, "ceil", [](float x) { return std::ceil(x); });
    addUnary(table, "floor", [](float x) { return std::floor(x); });
    addUnary(table, "round", [](float x) { return std::nearbyint(x); });
    addUnary(table, "cos", [](float x) { return std::cos(x); });
    addUnary(table, "cosh", [](float x) { return std::cosh(x); });
    addUnary(table, "sin", [](float x) { return std::sin(x); });
    addUnary(table, "sinh", [](float x) { return std::sinh(x); });
    addUnary(table, "tan", [](float x) { return std::tan(x); });
    addUnary(table, "tanh", [](float x) { return std::tanh(x); });
    addUnary(table, "erf", [](float x) { return std::erf(x); });
    addUnary(table, "exp", [](float x) { return std::exp(x); });
    addUnary(table, "exp2", [](float x) { return std::exp2(x); });
    addUnary(table, "sqrt", [](float x) { return std::sqrt(x); });
    addUnary(table, "relu", [](float x) { return x > 0.0f ? x : 0.0f; });
    addUnary(table, "relu6", [](float x) { return std::min(std::max(x, 0.0f), 6.0f); });
    addUnary(table, "sigmoid", sigmoid);
    addUnary(table, "silu", [](float x) { return x * sigmoid(x); });
    addUnary(table, "softsign", [](float x) { return x / (1.0f + std::fabs(x)); });
    addUnary(table, "softplus",
             [](float x) { return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0f); });

    table["inverse"] = [](MLOpContext& context) {
        const float epsilon = context.number("epsilon", 1e-4f);
        return one(mapFloats(context, context.tensor("x"), [&](float x) { return 1.0f / (x + epsilon); }));
    };
    table["log"] = [](MLOpContext& context) {
        const float epsilon = context.number("epsilon", 1e-45f);
        return one(mapFloats(context, context.tensor("x"), [&](float x) { return std::log(x + epsilon); }));
    };
    table["rsqrt"] = [](MLOpContext& context) {
        const float epsilon = context.number("epsilon", 1e-12f);
        return one(
            mapFloats(context, context.tensor("x"), [&](float x) { return 1.0f / std::sqrt(x + epsilon); }));
    };
    table["threshold"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 0.0f);
        return one(mapFloats(context, context.tensor("x"), [&](float x) { return std::max(x, alpha); }));
    };
    table["clip"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 0.0f);
        const float beta = context.number("beta", 0.0f);
        if (alpha > beta) context.fail("alpha is greater than beta");
        return one(mapFloats(context, context.tensor("x"),
                             [&](float x) { return std::min(std::max(x, alpha), beta); }));
    };
    table["leaky_relu"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 0.01f);
        return one(
            mapFloats(context, context.tensor("x"), [&](float x) { return x >= 0.0f ? x : alpha * x; }));
    };
    table["elu"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 1.0f);
        return one(mapFloats(context, context.tensor("x"),
                             [&](float x) { return x > 0.0f ? x : alpha * (std::exp(x) - 1.0f); }));
    };
    table["thresholded_relu"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 1.0f);
        return one(mapFloats(context, context.tensor("x"), [&](float x) { return x > alpha ? x : 0.0f; }));
    };
    table["linear_activation"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 1.0f);
        const float beta = context.number("beta", 0.0f);
        return one(mapFloats(context, context.tensor("x"), [&](float x) { return alpha * x + beta; }));
    };
    table["scaled_tanh"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 1.0f);
        const float beta = context.number("beta", 1.0f);
        return one(
            mapFloats(context, context.tensor("x"), [&](float x) { return alpha * std::tanh(beta * x); }));
    };
    table["sigmoid_hard"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 0.2f);
        const float beta = context.number("beta", 0.5f);
        return one(mapFloats(context, context.tensor("x"),
                             [&](float x) { return std::min(std::max(alpha * x + beta, 0.0f), 1.0f); }));
    };
    table["gelu"] = [](MLOpContext& context) {
        const std::string mode = context.text("mode", "EXACT");
        const MLTensor& x = context.tensor("x");
        // erf costs enough that a decoder step's single row of 5,120 is worth sharing.
        if (mode == "EXACT")
            return one(mapFloats(
                context, x,
                [](float v) { return 0.5f * v * (1.0f + std::erf(v / std::numbers::sqrt2_v<float>)); },
                size_t{2} << 10));
        if (mode == "TANH_APPROXIMATION")
            return one(mapFloats(context, x, [](float v) {
                const float c = std::sqrt(2.0f / std::numbers::pi_v<float>);
                return 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
            }));
        if (mode == "SIGMOID_APPROXIMATION")
            return one(mapFloats(context, x, [](float v) { return v * sigmoid(1.702f * v); }));
        context.fail("the mode '" + mode + "' is unknown");
    };
    table["clamped_relu"] = [](MLOpContext& context) {
        const float alpha = context.number("alpha", 0.0f);
        const float beta = context.number("beta", 0.0f);
        return one(mapFloats(context, context.tensor("x"),
                             [&](float x) { return std::min(beta, x >= 0.0f ? x : alpha * x); }));
    };
    table["softplus_parametric"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const MLTensor& alpha = context.tensor("alpha");
        const MLTensor& beta = context.tensor("beta");
        if (!x.holdsFloats() || x.rank() < 3) context.fail("it needs a floating x of rank 3 or more");
        const auto channels = static_cast<size_t>(x.shape[1]);
        for (const MLTensor* parameter : {&alpha, &beta})
            if (parameter->rank() != 1 || parameter->count() != channels || parameter->dtype != x.dtype)
                context.fail("it needs one alpha and one beta per channel (dimension 1)");
        const size_t inner = stridesOf(x.shape)[1];
        MLTensor out = MLTensor::floatTensor(x.dtype, x.shape, std::vector<float>(x.floats.size()));
        for (size_t k = 0; k < out.floats.size(); ++k) {
            const size_t c = (k / inner) % channels;
            const float z = beta.floats[c] * x.floats[k];
            const float softplus = std::log1p(std::exp(-std::fabs(z))) + std::max(z, 0.0f);
            out.floats[k] = roundToFloatType(alpha.floats[c] * softplus, x.dtype);
        }
        return one(std::move(out));
    };
    table["prelu"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        const MLTensor& alpha = context.tensor("alpha");
        if (x.rank() < 3 || alpha.rank() != 1 || alpha.count() != static_cast<size_t>(x.shape[1]) ||
            alpha.dtype != x.dtype)
            context.fail("it needs x of rank 3 or more and one alpha per channel (dimension 1)");
        const size_t inner = stridesOf(x.shape)[1];
        const auto channels = static_cast<size_t>(x.shape[1]);
        return one(MLTensor::floatTensor(x.dtype, x.shape, [&] {
            std::vector<float> out(x.floats.size());
            for (size_t k = 0; k < out.size(); ++k) {
                const float v = x.floats[k];
                out[k] = roundToFloatType(v >= 0.0f ? v : alpha.floats[(k / inner) % channels] * v, x.dtype);
            }
            return out;
        }()));
    };
    table["softmax"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        if (!x.holdsFloats()) context.fail("it needs a floating input");
        if (x.rank() == 0) context.fail("it needs a tensor of rank 1 or more");
        const size_t axis = normalizedAxis(context, context.integer("axis", -1), x.rank());
        const size_t inner = stridesOf(x.shape)[axis];
        const auto length = static_cast<size_t>(x.shape[axis]);
        const size_t outer = length == 0 ? 0 : x.floats.size() / (length * inner);
        // In place when the run gives x up (an encoder's scores are hundreds of megabytes); each
        // value is read before its own place is written.
        MLTensor* consumed = context.consumable("x");
        MLTensor fresh = consumed ? MLTensor() : MLTensor::uninitialized(x.dtype, x.shape);
        MLTensor& out = consumed ? *consumed : fresh;
        const float* in = x.floats.data();
        float* to = out.floats.data();
        // Rows split over the pool (an encoder's attention scores are millions of rows).
        const size_t block = length * inner;
        MLThreads::parallelFor(outer, std::max<size_t>(1, (size_t{16} << 10) / std::max<size_t>(block, 1)),
                               [&](size_t first, size_t end) {
                                   for (size_t o = first; o < end; ++o) {
                                       for (size_t i = 0; i < inner; ++i) {
                                           const size_t base = o * block + i;
                                           float largest = -std::numeric_limits<float>::infinity();
                                           for (size_t a = 0; a < length; ++a)
                                               largest = std::max(largest, in[base + a * inner]);
                                           double sum = 0;
                                           for (size_t a = 0; a < length; ++a) {
                                               const float e = std::exp(in[base + a * inner] - largest);
                                               to[base + a * inner] = e;
                                               sum += e;
                                           }
                                           for (size_t a = 0; a < length; ++a) {
                                               float& v = to[base + a * inner];
                                               v = static_cast<float>(v / sum);
                                           }
                                       }
                                   }
                                   roundToFloatType(to + first * block, (end - first) * block, x.dtype);
                               });
        return one(std::move(out));
    };

    auto noInt = [](MLOpContext& context, int64_t, int64_t) -> int64_t {
        context.fail("it needs floating inputs");
    };
    table["add"] = [](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return a + b; },
            [](MLOpContext&, int64_t a, int64_t b) { return a + b; }));
    };
    table["sub"] = [](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return a - b; },
            [](MLOpContext&, int64_t a, int64_t b) { return a - b; }));
    };
    table["mul"] = [](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return a * b; },
            [](MLOpContext&, int64_t a, int64_t b) { return a * b; }));
    };
    table["real_div"] = [noInt](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return a / b; }, noInt));
    };
    table["floor_div"] = [](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return std::floor(a / b); }, floorDivide));
    };
    table["mod"] = [](MLOpContext& c) { return one(binary(c, floatModulo, floorModulo)); };
    table["pow"] = [](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return std::pow(a, b); },
            [](MLOpContext& context, int64_t a, int64_t b) {
                if (b < 0) context.fail("an integer is raised to a negative power");
                int64_t result = 1;
                for (int64_t k = 0; k < b && k < 64; ++k)
                    result *= a;
                return result;
            }));
    };
    table["maximum"] = [](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return std::isnan(a) || a > b ? a : b; },
            [](MLOpContext&, int64_t a, int64_t b) { return std::max(a, b); }));
    };
    table["minimum"] = [](MLOpContext& c) {
        return one(binary(
            c, [](float a, float b) { return std::isnan(a) || a < b ? a : b; },
            [](MLOpContext&, int64_t a, int64_t b) { return std::min(a, b); }));
    };
    table["equal"] = [](MLOpContext& c) {
        return one(comparison(c, [](double a, double b) { return a == b; }));
    };
    table["not_equal"] = [](MLOpContext& c) {
        return one(comparison(c, [](double a, double b) { return a != b; }));
    };
    table["greater"] = [](MLOpContext& c) {
        return one(comparison(c, [](double a, double b) { return a > b; }));
    };
    table["greater_equal"] = [](MLOpContext& c) {
        return one(comparison(c, [](double a, double b) { return a >= b; }));
    };
    table["less"] = [](MLOpContext& c) {
        return one(comparison(c, [](double a, double b) { return a < b; }));
    };
    table["less_equal"] = [](MLOpContext& c) {
        return one(comparison(c, [](double a, double b) { return a <= b; }));
    };
    table["logical_and"] = [](MLOpContext& c) {
        return one(logic(c, [](bool a, bool b) { return a && b; }));
    };
    table["logical_or"] = [](MLOpContext& c) { return one(logic(c, [](bool a, bool b) { return a || b; })); };
    table["logical_xor"] = [](MLOpContext& c) {
        return one(logic(c, [](bool a, bool b) { return a != b; }));
    };
    table["logical_not"] = [](MLOpContext& context) {
        const MLTensor& x = context.tensor("x");
        if (x.dtype != MLDataType::boolean) context.fail("it needs a bool input");
        MLTensor out = x;
        for (uint8_t& v : out.bools)
            v = v ? 0 : 1;
        return one(std::move(out));
    };
    table["select"] = [](MLOpContext& context) {
        const MLTensor& cond = context.tensor("cond");
        const MLTensor& a = context.tensor("a");
        const MLTensor& b = context.tensor("b");
        if (cond.dtype == MLDataType::string || a.dtype != b.dtype || a.dtype == MLDataType::string)
            context.fail("it needs a condition and two values of one type");
        const auto shape = broadcastShapes(context, {&cond.shape, &a.shape, &b.shape});
        const std::array<std::vector<size_t>, 3> strides{broadcastStrides(cond.shape, shape),
                                                         broadcastStrides(a.shape, shape),
                                                         broadcastStrides(b.shape, shape)};
        MLTensor out = MLTensor::zeros(a.dtype, shape);
        broadcastWalk<3>(shape, strides, [&](size_t k, const std::array<size_t, 3>& at) {
            const bool take = cond.valueAt(at[0]) != 0.0;
            if (out.holdsFloats())
                out.floats[k] = take ? a.floats[at[1]] : b.floats[at[2]];
            else if (out.holdsBools())
                out.bools[k] = take ? a.bools[at[1]] : b.bools[at[2]];
            else
                out.ints[k] = take ? a.ints[at[1]] : b.ints[at[2]];
        });
        return one(std::move(out));
    };
    table["cast"] = [](MLOpContext& context) {
        const std::string name = context.text("dtype", "");
        const auto type = mlDataTypeNamed(name);
        if (!type || mlDataTypeBits(*type) < 8 || *type == MLDataType::string)
            context.fail("the type '" + name + "' is not one values can be cast to");
        return one(castTensor(context, context.tensor("x"), *type));
    };
}

} // namespace vell
