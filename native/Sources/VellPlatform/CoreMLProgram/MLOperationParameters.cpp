/*
 * Lists, for each operation name, the parameter names a program may give it. Operations that read
 * the same names are entered together from one shared set, and the finished table is built on the
 * first call and handed out by reference from then on. It holds names only: types, defaults and
 * which parameters are required are settled where the operations run. An operation that begins to
 * read another parameter needs that name added here as well.
 */
#include "MLOperation.hpp"

namespace vell {

namespace {

using Names = std::set<std::string, std::less<>>;

} // namespace

const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& mlOperationParameters() {
    // The lambda runs once, on the first call, and the language makes that safe when several
    // threads call at the same moment. Afterwards the table is const, so readers need no lock, and
    // references into it stay valid until the program exits.
    static const auto table = [] {
        std::map<std::string, Names, std::less<>> t;
        // Assigns the whole set rather than adding to it, so an operation named in two calls would
        // keep only the names from the later one. Every operation in the list gets its own copy of
        // the set.
        const auto each = [&t](std::initializer_list<const char*> operations, const Names& parameters) {
            for (const char* operation : operations)
                t[operation] = parameters;
        };
        each({"abs",      "sign",     "square",   "acos",        "asin", "atan",  "atanh",   "ceil",
              "floor",    "round",    "cos",      "cosh",        "sin",  "sinh",  "tan",     "tanh",
              "erf",      "exp",      "exp2",     "sqrt",        "relu", "relu6", "sigmoid", "silu",
              "softsign", "softplus", "identity", "logical_not", "shape"},
             {"x"});
        // Kept apart from the plain unary group because of epsilon, which that group does not
        // accept: log may be given one, exp may not.
        each({"inverse", "log", "rsqrt"}, {"x", "epsilon"});
        each({"threshold", "leaky_relu", "elu", "thresholded_relu", "prelu"}, {"x", "alpha"});
        each({"clip", "linear_activation", "scaled_tanh", "sigmoid_hard", "clamped_relu",
              "softplus_parametric"},
             {"x", "alpha", "beta"});
        each({"gelu"}, {"x", "mode"});
        each({"softmax"}, {"x", "axis"});
        each({"add", "sub", "mul", "real_div", "floor_div", "mod", "pow", "maximum", "minimum", "equal",
              "not_equal", "greater", "greater_equal", "less", "less_equal", "logical_and", "logical_or",
              "logical_xor"},
             {"x", "y"});
        each({"select"}, {"cond", "a", "b"});
        each({"cast"}, {"x", "dtype"});
        each({"linear"}, {"x", "weight", "bias"});
        each({"matmul"}, {"x", "y", "transpose_x", "transpose_y"});
        // These are the names reduce() asks its context for when it reduces with an accumulator.
        each({"reduce_sum", "reduce_mean", "reduce_max", "reduce_min", "reduce_prod", "reduce_l1_norm",
              "reduce_l2_norm", "reduce_sum_square", "reduce_log_sum_exp"},
             {"x", "axes", "keep_dims"});
        // The index reductions work along one axis, so they take axis in place of axes and add the
        // type of the resulting indices.
        each({"reduce_argmax", "reduce_argmin"}, {"x", "axis", "keep_dims", "output_dtype"});
        each({"layer_norm"}, {"x", "axes", "gamma", "beta", "epsilon"});
        each({"conv"}, {"x", "weight", "bias", "strides", "pad_type", "pad", "dilations", "groups"});
        each({"batch_norm"}, {"x", "mean", "variance", "gamma", "beta", "epsilon"});
        each({"instance_norm"}, {"x", "gamma", "beta", "epsilon"});
        each({"einsum"}, {"values", "equation"});
        each({"scaled_dot_product_attention"}, {"query", "key", "value", "attn_mask"});
        // clip is read so that it is refused with its reason.
        each({"lstm"}, {"x", "initial_h", "initial_c", "weight_ih", "weight_hh", "bias", "peephole",
                        "weight_ih_back", "weight_hh_back", "bias_back", "peephole_back", "direction",
                        "output_sequence", "recurrent_activation", "cell_activation", "activation", "clip"});
        each({"reshape"}, {"x", "shape"});
        each({"transpose"}, {"x", "perm"});
        each({"expand_dims", "squeeze"}, {"x", "axes"});
        each({"concat"}, {"values", "axis", "interleave"});
        each({"stack"}, {"values", "axis"});
        each({"split"}, {"x", "axis", "num_splits", "split_sizes"});
        each({"slice_by_index"}, {"x", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"});
        // The names of slice_by_index plus update. The two sets are written out separately, so a
        // name added to one does not reach the other.
        each({"slice_update"},
             {"x", "update", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"});
        each({"slice_by_size"}, {"x", "begin", "size"});
        // Indices are always checked, so validate_indices changes nothing.
        each({"gather"}, {"x", "indices", "axis", "batch_dims", "validate_indices"});
        each({"gather_along_axis"}, {"x", "indices", "axis", "validate_indices"});
        each({"scatter", "scatter_along_axis"},
             {"data", "indices", "updates", "axis", "mode", "validate_indices"});
        // Unlike the two scatters above, this one lists no axis.
        each({"scatter_nd"}, {"data", "indices", "updates", "mode", "validate_indices"});
        each({"topk"}, {"x", "k", "axis", "ascending", "sort", "return_indices", "output_indices_dtype"});
        each({"pad"}, {"x", "pad", "mode", "constant_val"});
        each({"tile"}, {"x", "reps"});
        each({"fill"}, {"shape", "value"});
        each({"range_1d"}, {"start", "end", "step"});
        each({"band_part"}, {"x", "lower", "upper"});
        each({"cumsum"}, {"x", "axis", "exclusive", "reverse"});
        // From here on the entries are constants, plain and compact, whose arguments are checked
        // by name in the same way as those of computing operations.
        each({"const"}, {"val"});
        each({"constexpr_affine_dequantize"}, {"quantized_data", "zero_point", "scale", "axis"});
        each({"constexpr_lut_to_dense"}, {"indices", "lut", "shape", "vector_axis"});
        each({"constexpr_blockwise_shift_scale"}, {"data", "scale", "offset"});
        each({"constexpr_sparse_to_dense"}, {"nonzero_data", "mask", "shape"});
        each({"constexpr_lut_to_sparse"}, {"indices_mask", "indices_nonzero_data", "lut", "vector_axis"});
        each({"constexpr_sparse_blockwise_shift_scale"}, {"data_mask", "nonzero_data", "scale", "offset"});
        each({"constexpr_cast"}, {"source_val", "output_dtype"});
        return t;
    }();
    return table;
}

} // namespace vell
