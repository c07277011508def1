// Graph operation constructors: each adds one node (op code, sources, shape, parameter words)
// after checking its operands. Nothing here computes; the backends read exactly these fields.
#include "nabla.h"
#include "base/nabla-impl.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Result of a node that either writes a fresh tensor or, in place, the memory of a.
inline nabla_tensor * ops_dup_or_view(nabla_context * ctx, nabla_tensor * a, bool inplace) {
    // The in-place result shares a's memory, so running the node overwrites a. A node that still
    // needs the old values of a has to run before it.
    return inplace ? nabla_view_tensor(ctx, a) : nabla_dup_tensor(ctx, a);
}

// Takes the four extents as plain arguments, so that constructors can write the result shape in
// one call. The rank passed on is 4 even when trailing extents are 1.
inline nabla_tensor * ops_new_4d(nabla_context * ctx, nabla_type type, int64_t ne0, int64_t ne1, int64_t ne2,
                                 int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return nabla_new_tensor(ctx, type, 4, ne);
}

// a is broadcast over dimensions 2 and 3 of b.
inline bool nabla_can_mul_mat(const nabla_tensor * a, const nabla_tensor * b) {
    // Rows of a are multiplied with rows of b, hence the match on ne[0] of both. An a of [64, 32,
    // 1, 1] fits a b of [64, 10, 8, 2], and its single matrix serves all 16 matrices of b.
    return a->ne[0] == b->ne[0] && b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0;
}

// Same broadcast rule as for the matrix product, but the dimension summed over is ne[1], which
// both operands must share.
inline bool nabla_can_out_prod(const nabla_tensor * a, const nabla_tensor * b) {
    return a->ne[1] == b->ne[1] && b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0;
}

// Output length of a convolution along one axis.
inline int64_t ops_conv_out(int64_t n, int64_t k, int64_t s, int64_t p, int64_t d) {
    // A kernel of k taps with dilation d spans d * (k - 1) + 1 inputs. For n = 10, k = 3, s = 2, p
    // = 1, d = 1 the result is (10 + 2 - 2 - 1) / 2 + 1 = 5, with the division rounding down.
    return (n + 2 * p - d * (k - 1) - 1) / s + 1;
}

// Above 20 the difference between softplus and x is about 2e-9 or less, too small for a float of
// that size to show, and returning x also keeps expf from overflowing for large inputs.
inline float ops_softplus(float x) { return x > 20.0f ? x : logf(expf(x) + 1.0f); }

} // namespace

// ---------------------------------------------------------------------------------------------
// unary family

static nabla_tensor * nabla_unary_impl(nabla_context * ctx, nabla_tensor * a, nabla_unary_op op, bool inplace) {
    // Rows must be dense so that each can be processed as one run of values; gaps between rows are
    // accepted.
    NABLA_ASSERT(nabla_is_contiguous_rows(a));
    nabla_tensor * result = ops_dup_or_view(ctx, a, inplace);
    // The whole family shares the op code NABLA_OP_UNARY, and word 0 says which function applies.
    // nabla_xielu uses the same word and adds its own parameters after it.
    nabla_set_op_params_i32(result, 0, (int32_t) op);
    result->op     = NABLA_OP_UNARY;
    result->src[0] = a;
    return result;
}

// Writes to a fresh tensor and leaves a intact.
nabla_tensor * nabla_unary(nabla_context * ctx, nabla_tensor * a, nabla_unary_op op) {
    return nabla_unary_impl(ctx, a, op, false);
}

// Returns a view of a, so the node's output replaces the values of a.
nabla_tensor * nabla_unary_inplace(nabla_context * ctx, nabla_tensor * a, nabla_unary_op op) {
    return nabla_unary_impl(ctx, a, op, true);
}

// From here to nabla_round the wrappers differ just in the sub-op they pass on. Relu, gelu and
// silu also have an in-place form; the others go through nabla_unary_inplace when a caller wants
// one.
nabla_tensor * nabla_abs(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_ABS); }
nabla_tensor * nabla_sgn(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_SGN); }
nabla_tensor * nabla_neg(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_NEG); }
nabla_tensor * nabla_step(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_STEP); }
nabla_tensor * nabla_tanh(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_TANH); }
nabla_tensor * nabla_elu(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_ELU); }
nabla_tensor * nabla_relu(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_RELU); }
nabla_tensor * nabla_relu_inplace(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary_inplace(ctx, a, NABLA_UNARY_OP_RELU);
}
nabla_tensor * nabla_sigmoid(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary(ctx, a, NABLA_UNARY_OP_SIGMOID);
}
nabla_tensor * nabla_gelu(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_GELU); }
nabla_tensor * nabla_gelu_inplace(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary_inplace(ctx, a, NABLA_UNARY_OP_GELU);
}
// GELU is offered under three separate sub-ops: GELU, GELU_QUICK and GELU_ERF. A graph must name
// the one it means, since the choice is stored in the node and not made later.
nabla_tensor * nabla_gelu_quick(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary(ctx, a, NABLA_UNARY_OP_GELU_QUICK);
}
nabla_tensor * nabla_silu(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_SILU); }
nabla_tensor * nabla_silu_inplace(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary_inplace(ctx, a, NABLA_UNARY_OP_SILU);
}
nabla_tensor * nabla_hardswish(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary(ctx, a, NABLA_UNARY_OP_HARDSWISH);
}
nabla_tensor * nabla_hardsigmoid(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary(ctx, a, NABLA_UNARY_OP_HARDSIGMOID);
}
nabla_tensor * nabla_exp(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_EXP); }
nabla_tensor * nabla_softplus(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary(ctx, a, NABLA_UNARY_OP_SOFTPLUS);
}
nabla_tensor * nabla_gelu_erf(nabla_context * ctx, nabla_tensor * a) {
    return nabla_unary(ctx, a, NABLA_UNARY_OP_GELU_ERF);
}
nabla_tensor * nabla_floor(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_FLOOR); }
nabla_tensor * nabla_ceil(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_CEIL); }
nabla_tensor * nabla_round(nabla_context * ctx, nabla_tensor * a) { return nabla_unary(ctx, a, NABLA_UNARY_OP_ROUND); }

// Builds a UNARY node by hand because this function needs four more words than nabla_unary_impl
// writes.
nabla_tensor * nabla_xielu(nabla_context * ctx, nabla_tensor * a, float coef_neg, float coef_pos, float beta,
                           float eps) {
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    // The kernels read the transformed coefficients; computing them once here keeps them identical
    // on every backend.
    nabla_set_op_params_i32(result, 0, (int32_t) NABLA_UNARY_OP_XIELU);
    // Word 1 already contains beta, and word 3 holds beta again on its own, so a kernel must not
    // add it a second time. With coef_neg = 0 and beta = 1, word 1 is 0.693 + 1 = 1.693.
    nabla_set_op_params_f32(result, 1, ops_softplus(coef_neg) + beta);
    // Softplus maps the raw coefficient to a value that is never negative; 0 becomes about 0.693.
    nabla_set_op_params_f32(result, 2, ops_softplus(coef_pos));
    nabla_set_op_params_f32(result, 3, beta);
    nabla_set_op_params_f32(result, 4, eps);
    result->op     = NABLA_OP_UNARY;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// gated linear units

nabla_tensor * nabla_glu_impl(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_glu_op op,
                              bool swapped) {
    // Serves two forms: a packed one, where a holds both halves of each row and b is null, and a
    // split one, where a and b are separate tensors.
    NABLA_ASSERT(nabla_is_contiguous_1(a));
    if (b) {
        NABLA_ASSERT(nabla_is_contiguous_1(b));
        // In the split form the two tensors are combined element by element, so no broadcasting is
        // allowed here, unlike in nabla_binary_impl.
        NABLA_ASSERT_OPERANDS(nabla_are_same_shape(a, b), a, b);
        NABLA_ASSERT(a->type == b->type);
    }
    // Without b each row holds the activation input in its first half and the gate in its second.
    const int64_t ne0 = b ? a->ne[0] : a->ne[0] / 2;
    // The packed form halves the row length: an a of [128, 10] gives a result of [64, 10]. In the
    // split form the result has the extents of a.
    nabla_tensor * result = ops_new_4d(ctx, a->type, ne0, a->ne[1], a->ne[2], a->ne[3]);
    nabla_set_op_params_i32(result, 0, (int32_t) op);
    // Word 1 exchanges the roles of the two parts, so a model that stores its gate first needs no
    // copy to reorder them.
    nabla_set_op_params_i32(result, 1, swapped ? 1 : 0);
    result->op     = NABLA_OP_GLU;
    result->src[0] = a;
    // A null second source is how the node records the packed form.
    result->src[1] = b;
    return result;
}

// In the wrappers below, names with the split suffix pass two tensors and the rest pass a packed
// one, except nabla_swiglu_oai, which hands on whatever b it is given.
nabla_tensor * nabla_reglu(nabla_context * ctx, nabla_tensor * a) {
    return nabla_glu_impl(ctx, a, nullptr, NABLA_GLU_OP_REGLU, false);
}
nabla_tensor * nabla_reglu_split(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_glu_impl(ctx, a, b, NABLA_GLU_OP_REGLU, false);
}
nabla_tensor * nabla_geglu(nabla_context * ctx, nabla_tensor * a) {
    return nabla_glu_impl(ctx, a, nullptr, NABLA_GLU_OP_GEGLU, false);
}
nabla_tensor * nabla_geglu_split(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_glu_impl(ctx, a, b, NABLA_GLU_OP_GEGLU, false);
}
nabla_tensor * nabla_swiglu(nabla_context * ctx, nabla_tensor * a) {
    return nabla_glu_impl(ctx, a, nullptr, NABLA_GLU_OP_SWIGLU, false);
}
// Of the wrappers here this is the one that sets the swap flag; the op code stays SWIGLU.
nabla_tensor * nabla_swiglu_swapped(nabla_context * ctx, nabla_tensor * a) {
    return nabla_glu_impl(ctx, a, nullptr, NABLA_GLU_OP_SWIGLU, true);
}
nabla_tensor * nabla_swiglu_split(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_glu_impl(ctx, a, b, NABLA_GLU_OP_SWIGLU, false);
}
// b may be null for the packed form, as in nabla_glu_impl. The two extra values go into words 2
// and 3, after the sub-op and the swap flag, which have to stay where they are.
nabla_tensor * nabla_swiglu_oai(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, float sig_scale,
                                float limit) {
    nabla_tensor * result = nabla_glu_impl(ctx, a, b, NABLA_GLU_OP_SWIGLU_OAI, false);
    nabla_set_op_params_f32(result, 2, sig_scale);
    nabla_set_op_params_f32(result, 3, limit);
    return result;
}
nabla_tensor * nabla_geglu_erf(nabla_context * ctx, nabla_tensor * a) {
    return nabla_glu_impl(ctx, a, nullptr, NABLA_GLU_OP_GEGLU_ERF, false);
}
nabla_tensor * nabla_geglu_erf_split(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_glu_impl(ctx, a, b, NABLA_GLU_OP_GEGLU_ERF, false);
}
nabla_tensor * nabla_geglu_quick_split(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_glu_impl(ctx, a, b, NABLA_GLU_OP_GEGLU_QUICK, false);
}
// The limit goes into word 3, the same place as in nabla_swiglu_oai, and word 2 is left as
// allocated because this variant has no scale.
nabla_tensor * nabla_swiglu_clamp_split(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, float limit) {
    nabla_tensor * result = nabla_glu_impl(ctx, a, b, NABLA_GLU_OP_SWIGLU_CLAMP, false);
    nabla_set_op_params_f32(result, 3, limit);
    return result;
}

// ---------------------------------------------------------------------------------------------
// binary arithmetic

static nabla_tensor * nabla_binary_impl(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_op op,
                                        bool inplace) {
    // Broadcasting goes one way: b is repeated to fill a. An a of [64, 10] accepts a b of [64, 1],
    // while the reverse aborts, so for a commutative operation the larger tensor should come
    // first.
    NABLA_ASSERT_OPERANDS(nabla_can_repeat(b, a), b, a);
    // The result is derived from a, so b never influences its shape.
    nabla_tensor * result = ops_dup_or_view(ctx, a, inplace);
    result->op     = op;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

nabla_tensor * nabla_add(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_binary_impl(ctx, a, b, NABLA_OP_ADD, false);
}
// After this node has run, a holds the sum; b is left as it was.
nabla_tensor * nabla_add_inplace(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_binary_impl(ctx, a, b, NABLA_OP_ADD, true);
}
// Operand order matters for subtraction and division: a is the left operand and also the one that
// fixes the shape, so a small a cannot be broadcast against a large b.
nabla_tensor * nabla_sub(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_binary_impl(ctx, a, b, NABLA_OP_SUB, false);
}
nabla_tensor * nabla_mul(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_binary_impl(ctx, a, b, NABLA_OP_MUL, false);
}
nabla_tensor * nabla_div(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    return nabla_binary_impl(ctx, a, b, NABLA_OP_DIV, false);
}

// ---------------------------------------------------------------------------------------------
// other element-wise and data-movement constructors

nabla_tensor * nabla_add_id(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_tensor * ids) {
    // ids holds one index for each row of each matrix in a, and that index selects a row of b to
    // add. The number of rows in b is therefore free; just the row length has to match.
    NABLA_ASSERT_OPERANDS(a->ne[0] == b->ne[0], a, b);
    NABLA_ASSERT(a->ne[1] == ids->ne[0]);
    NABLA_ASSERT(a->ne[2] == ids->ne[1]);
    NABLA_ASSERT(ids->type == NABLA_TYPE_I32);
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    result->op     = NABLA_OP_ADD_ID;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

// Holds the factor in word 0 and the offset in word 1. Plain scaling and scaling with a bias share
// one op code, so both words are written even when the offset is 0.
static nabla_tensor * nabla_scale_impl(nabla_context * ctx, nabla_tensor * a, float s, float b) {
    NABLA_ASSERT(nabla_is_contiguous_rows(a));
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    nabla_set_op_params_f32(result, 0, s);
    nabla_set_op_params_f32(result, 1, b);
    result->op     = NABLA_OP_SCALE;
    result->src[0] = a;
    return result;
}

// Passes an offset of 0, which makes it the special case of nabla_scale_bias.
nabla_tensor * nabla_scale(nabla_context * ctx, nabla_tensor * a, float s) { return nabla_scale_impl(ctx, a, s, 0.0f); }

nabla_tensor * nabla_scale_bias(nabla_context * ctx, nabla_tensor * a, float s, float b) {
    return nabla_scale_impl(ctx, a, s, b);
}

// The bounds are stored as given, lower in word 0 and upper in word 1, and the result is a
// separate tensor.
nabla_tensor * nabla_clamp(nabla_context * ctx, nabla_tensor * a, float min, float max) {
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    nabla_set_op_params_f32(result, 0, min);
    nabla_set_op_params_f32(result, 1, max);
    result->op     = NABLA_OP_CLAMP;
    result->src[0] = a;
    return result;
}

// This is an op of its own rather than a unary sub-op. Its slope occupies word 0, the word in
// which the unary family keeps its function code.
nabla_tensor * nabla_leaky_relu(nabla_context * ctx, nabla_tensor * a, float negative_slope, bool inplace) {
    nabla_tensor * result = ops_dup_or_view(ctx, a, inplace);
    nabla_set_op_params_f32(result, 0, negative_slope);
    result->op     = NABLA_OP_LEAKY_RELU;
    result->src[0] = a;
    return result;
}

// Common body of the three normalisations. They agree on eps in word 0 and differ in the op code,
// so a change to the layout here affects all three kernels.
static nabla_tensor * nabla_norm_impl(nabla_context * ctx, nabla_tensor * a, float eps, nabla_op op) {
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    nabla_set_op_params_f32(result, 0, eps);
    result->op     = op;
    result->src[0] = a;
    return result;
}

nabla_tensor * nabla_norm(nabla_context * ctx, nabla_tensor * a, float eps) {
    return nabla_norm_impl(ctx, a, eps, NABLA_OP_NORM);
}
nabla_tensor * nabla_rms_norm(nabla_context * ctx, nabla_tensor * a, float eps) {
    return nabla_norm_impl(ctx, a, eps, NABLA_OP_RMS_NORM);
}
nabla_tensor * nabla_l2_norm(nabla_context * ctx, nabla_tensor * a, float eps) {
    return nabla_norm_impl(ctx, a, eps, NABLA_OP_L2_NORM);
}

// The group count takes word 0, so eps moves to word 1, unlike in nabla_norm_impl.
nabla_tensor * nabla_group_norm(nabla_context * ctx, nabla_tensor * a, int n_groups, float eps) {
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    nabla_set_op_params_i32(result, 0, n_groups);
    nabla_set_op_params_f32(result, 1, eps);
    result->op     = NABLA_OP_GROUP_NORM;
    result->src[0] = a;
    return result;
}

// Reduces the whole tensor to one element and keeps the type of a.
nabla_tensor * nabla_sum(nabla_context * ctx, nabla_tensor * a) {
    nabla_tensor * result = nabla_new_tensor_1d(ctx, a->type, 1);
    result->op     = NABLA_OP_SUM;
    result->src[0] = a;
    return result;
}

// Collapses dimension 0 and keeps the other extents: [128, 10, 2, 1] becomes [1, 10, 2, 1]. The
// type of a is kept.
nabla_tensor * nabla_sum_rows(nabla_context * ctx, nabla_tensor * a) {
    nabla_tensor * result = ops_new_4d(ctx, a->type, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->op     = NABLA_OP_SUM_ROWS;
    result->src[0] = a;
    return result;
}

// Same shape rule as nabla_sum_rows, but the result is F32 whatever the type of a, since an
// average is in general not a whole number.
nabla_tensor * nabla_mean(nabla_context * ctx, nabla_tensor * a) {
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
    result->op     = NABLA_OP_MEAN;
    result->src[0] = a;
    return result;
}

// Gives one index per row, so [128, 10] becomes ten I32 values.
nabla_tensor * nabla_argmax(nabla_context * ctx, nabla_tensor * a) {
    NABLA_ASSERT(nabla_is_matrix(a));
    // Positions within a row are returned as I32, so a longer row could produce an index that does
    // not fit.
    NABLA_ASSERT(a->ne[0] <= INT32_MAX);
    nabla_tensor * result = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, a->ne[1]);
    result->op     = NABLA_OP_ARGMAX;
    result->src[0] = a;
    return result;
}

// The running sum needs a value for each input element, so the result keeps all four extents of a.
nabla_tensor * nabla_cumsum(nabla_context * ctx, nabla_tensor * a) {
    NABLA_ASSERT(a->type == NABLA_TYPE_F32);
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
    result->op     = NABLA_OP_CUMSUM;
    result->src[0] = a;
    return result;
}

// Shared body for element-wise functions without parameters; the op code alone identifies the
// function. They are separate ops and not sub-ops of NABLA_OP_UNARY.
static nabla_tensor * nabla_map1_impl(nabla_context * ctx, nabla_tensor * a, nabla_op op) {
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    result->op     = op;
    result->src[0] = a;
    return result;
}

nabla_tensor * nabla_sqr(nabla_context * ctx, nabla_tensor * a) { return nabla_map1_impl(ctx, a, NABLA_OP_SQR); }
nabla_tensor * nabla_sqrt(nabla_context * ctx, nabla_tensor * a) { return nabla_map1_impl(ctx, a, NABLA_OP_SQRT); }
nabla_tensor * nabla_log(nabla_context * ctx, nabla_tensor * a) { return nabla_map1_impl(ctx, a, NABLA_OP_LOG); }
nabla_tensor * nabla_sin(nabla_context * ctx, nabla_tensor * a) { return nabla_map1_impl(ctx, a, NABLA_OP_SIN); }
nabla_tensor * nabla_cos(nabla_context * ctx, nabla_tensor * a) { return nabla_map1_impl(ctx, a, NABLA_OP_COS); }

// a supplies the shape, the type and, in place, the memory; its old values have no bearing on the
// result.
static nabla_tensor * nabla_fill_impl(nabla_context * ctx, nabla_tensor * a, float c, bool inplace) {
    NABLA_ASSERT(a->type == NABLA_TYPE_F32 || a->type == NABLA_TYPE_F16);
    // Without gaps the tensor can be filled as one run of elements.
    NABLA_ASSERT(nabla_is_contiguous(a));
    nabla_tensor * result = ops_dup_or_view(ctx, a, inplace);
    // The constant is stored as a float even for an F16 tensor, so the conversion is left to the
    // kernel.
    nabla_set_op_params_f32(result, 0, c);
    result->op     = NABLA_OP_FILL;
    result->src[0] = a;
    return result;
}

nabla_tensor * nabla_fill(nabla_context * ctx, nabla_tensor * a, float c) { return nabla_fill_impl(ctx, a, c, false); }
nabla_tensor * nabla_fill_inplace(nabla_context * ctx, nabla_tensor * a, float c) {
    return nabla_fill_impl(ctx, a, c, true);
}

nabla_tensor * nabla_arange(nabla_context * ctx, float start, float stop, float step) {
    NABLA_ASSERT(stop > start);
    // A step that is zero or negative would make the length infinite or negative.
    NABLA_ASSERT(step > 0);
    // Rounding up includes the last value below stop and leaves stop itself out. From 0 to 1 with
    // step 0.3 the ratio is 3.33, so n is 4 and the values are 0, 0.3, 0.6 and 0.9; from 0 to 10
    // with step 2, n is 5.
    const int64_t n = (int64_t) ceilf((stop - start) / step);
    nabla_tensor * result = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, n);
    nabla_set_op_params_f32(result, 0, start);
    nabla_set_op_params_f32(result, 1, stop);
    nabla_set_op_params_f32(result, 2, step);
    // The node has no sources: the three words describe its contents completely.
    result->op = NABLA_OP_ARANGE;
    return result;
}

// b only lends its extents. It is not recorded as a source, so the graph gets no dependency on it
// and its data are not needed.
nabla_tensor * nabla_repeat(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    NABLA_ASSERT_OPERANDS(nabla_can_repeat(a, b), a, b);
    nabla_tensor * result = ops_new_4d(ctx, a->type, b->ne[0], b->ne[1], b->ne[2], b->ne[3]);
    result->op     = NABLA_OP_REPEAT;
    result->src[0] = a;
    return result;
}

nabla_tensor * nabla_repeat_4d(nabla_context * ctx, nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                               int64_t ne3) {
    // The test for an empty a comes first so that the remainders are not evaluated with a zero
    // extent, which would divide by zero.
    const bool can_repeat = nabla_is_empty(a) ||
                            (ne0 % a->ne[0] == 0 && ne1 % a->ne[1] == 0 && ne2 % a->ne[2] == 0 && ne3 % a->ne[3] == 0);
    NABLA_ASSERT(can_repeat);
    nabla_tensor * result = ops_new_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    result->op     = NABLA_OP_REPEAT;
    result->src[0] = a;
    return result;
}

// Joins two tensors along dim, with a first. [64, 10] and [64, 5] joined along dimension 1 give
// [64, 15].
nabla_tensor * nabla_concat(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int dim) {
    NABLA_ASSERT(dim >= 0 && dim < NABLA_MAX_DIMS);
    NABLA_ASSERT(a->type == b->type);
    int64_t ne[NABLA_MAX_DIMS];
    for (int d = 0; d < NABLA_MAX_DIMS; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        // Away from dim the extents must be equal; nothing is broadcast or padded.
        NABLA_ASSERT_OPERANDS(a->ne[d] == b->ne[d], a, b);
        ne[d] = a->ne[d];
    }
    nabla_tensor * result = nabla_new_tensor(ctx, a->type, NABLA_MAX_DIMS, ne);
    nabla_set_op_params_i32(result, 0, dim);
    result->op     = NABLA_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Looks up rows of a by the I32 indices in b. An a of [512, 32000] and seven indices give [512,
// 7].
nabla_tensor * nabla_get_rows(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    // The indices are batched: dimensions 1 and 2 of b line up with dimensions 2 and 3 of a, so
    // each matrix of a has its own index list. That is why b may use three dimensions at most.
    NABLA_ASSERT_OPERANDS(a->ne[2] == b->ne[1], a, b);
    NABLA_ASSERT_OPERANDS(a->ne[3] == b->ne[2], a, b);
    NABLA_ASSERT(b->ne[3] == 1);
    NABLA_ASSERT(b->type == NABLA_TYPE_I32);
    // Integer rows stay integers. Rows of other types, half precision among them, come out as F32,
    // so the result type can differ from the type of a.
    const nabla_type type = a->type == NABLA_TYPE_I32 ? NABLA_TYPE_I32 : NABLA_TYPE_F32;
    nabla_tensor * result = ops_new_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    result->op     = NABLA_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Writes the rows of b into a at the row numbers given by c, one number per row of b.
nabla_tensor * nabla_set_rows(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_tensor * c) {
    NABLA_ASSERT_OPERANDS(a->ne[0] == b->ne[0], a, b);
    NABLA_ASSERT_OPERANDS(a->ne[2] == b->ne[2], a, b);
    NABLA_ASSERT(a->ne[3] == b->ne[3]);
    NABLA_ASSERT(b->ne[1] == c->ne[0]);
    // The index lists may be shared: one list in c can serve several matrices of b as long as the
    // extents divide evenly.
    NABLA_ASSERT(b->ne[2] % c->ne[1] == 0);
    NABLA_ASSERT(b->ne[3] % c->ne[2] == 0);
    NABLA_ASSERT(c->ne[3] == 1);
    NABLA_ASSERT(b->type == NABLA_TYPE_F32 || b->type == NABLA_TYPE_F16 || b->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(c->type == NABLA_TYPE_I64 || c->type == NABLA_TYPE_I32);
    NABLA_ASSERT(nabla_is_contiguous_rows(a));
    NABLA_ASSERT(nabla_is_contiguous_rows(b));
    // There is no copying form. The result is always a view of a, so a changes when the node runs,
    // and readers of the updated rows should use the returned tensor so that they depend on the
    // write.
    nabla_tensor * result = nabla_view_tensor(ctx, a);
    result->op     = NABLA_OP_SET_ROWS;
    result->src[0] = b;
    result->src[1] = c;
    result->src[2] = a; // the destination comes last
    return result;
}

static nabla_tensor * nabla_set_impl(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, size_t nb1, size_t nb2,
                                     size_t nb3, size_t offset, bool inplace) {
    // b can be no larger than a, counted in elements. Whether the chosen strides and offset keep
    // the written region inside a is up to the caller.
    NABLA_ASSERT(nabla_nelements(a) >= nabla_nelements(b));
    // The offset is limited to less than 1073741824 bytes, which also makes the cast to int32_t
    // below exact.
    NABLA_ASSERT(offset < (size_t)(1 << 30));
    // The strides travel as 32-bit words like the offset; a wider one would be cut and the kernel
    // would write to the wrong place.
    NABLA_ASSERT(nb1 <= INT32_MAX);
    NABLA_ASSERT(nb2 <= INT32_MAX);
    NABLA_ASSERT(nb3 <= INT32_MAX);
    nabla_tensor * result = ops_dup_or_view(ctx, a, inplace);
    nabla_set_op_params_i32(result, 0, (int32_t) nb1);
    nabla_set_op_params_i32(result, 1, (int32_t) nb2);
    nabla_set_op_params_i32(result, 2, (int32_t) nb3);
    nabla_set_op_params_i32(result, 3, (int32_t) offset);
    // Records whether the result shares the memory of a. A fresh result does not contain the
    // values of a yet, so the kernel needs to know which case it has.
    nabla_set_op_params_i32(result, 4, inplace ? 1 : 0);
    result->op     = NABLA_OP_SET;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Uses the strides of a itself, so b lands at a byte offset within the normal layout of a. The
// result is a separate tensor and a stays unchanged.
nabla_tensor * nabla_set_1d(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, size_t offset) {
    return nabla_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

nabla_tensor * nabla_tri(nabla_context * ctx, nabla_tensor * a, int tri_type) {
    NABLA_ASSERT(a->type == NABLA_TYPE_F32 || a->type == NABLA_TYPE_F16 || a->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(nabla_is_contiguous(a));
    // Triangles are taken of square matrices; dimensions 2 and 3 can hold any number of them.
    NABLA_ASSERT(a->ne[0] == a->ne[1]);
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    // tri_type is handed to the kernel unchecked, so its values have to agree with what the
    // kernels expect.
    nabla_set_op_params_i32(result, 0, tri_type);
    result->op     = NABLA_OP_TRI;
    result->src[0] = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// matrix products

nabla_tensor * nabla_mul_mat(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    NABLA_ASSERT_OPERANDS(nabla_can_mul_mat(a, b), a, b);
    // A transposed view has its strides out of order, so the rows of a would not be dense. The
    // check applies to a alone.
    NABLA_ASSERT(!nabla_is_transposed(a));
    // The result has a's row count by b's row count: [64, 32] with [64, 10] gives [32, 10]. It is
    // F32 whatever the operand types.
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    // No parameter word is written here. Word 0 is for the precision, word 1 for the flag and word
    // 3 for the precision of the second source, each filled in by its own setter afterwards.
    result->op     = NABLA_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Fills word 1 of a finished node. NABLA_OP_MUL_MAT_ID is refused, although the two precision
// setters accept it.
void nabla_mul_mat_set_flag(nabla_tensor * a, int32_t flag) {
    NABLA_ASSERT(a->op == NABLA_OP_MUL_MAT);
    nabla_set_op_params_i32(a, 1, flag);
}

// Like nabla_mul_mat, but as is a stack of matrices along dimension 2 and ids says which of them
// to use for each output row.
nabla_tensor * nabla_mul_mat_id(nabla_context * ctx, nabla_tensor * as, nabla_tensor * b, nabla_tensor * ids) {
    NABLA_ASSERT(!nabla_is_transposed(as));
    NABLA_ASSERT(ids->type == NABLA_TYPE_I32);
    NABLA_ASSERT(as->ne[3] == 1);
    NABLA_ASSERT(b->ne[3] == 1);
    NABLA_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    // ids has one list per matrix of b, so its second extent follows the third extent of b.
    NABLA_ASSERT(ids->ne[1] == b->ne[2]);
    NABLA_ASSERT_OPERANDS(as->ne[0] == b->ne[0], as, b);
    // Rows of b can be shared among the ids. With one row per position in b and two ids per
    // position, that row is multiplied by both selected matrices.
    NABLA_ASSERT(ids->ne[0] % b->ne[1] == 0);
    // For as [64, 32, 8], b [64, 1, 10] and ids [2, 10] the result is [32, 2, 10]: one row per id,
    // not one per row of b.
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, as->ne[1], ids->ne[0], b->ne[2], 1);
    result->op     = NABLA_OP_MUL_MAT_ID;
    result->src[0] = as;
    result->src[1] = b;
    result->src[2] = ids;
    return result;
}

nabla_tensor * nabla_out_prod(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    NABLA_ASSERT_OPERANDS(nabla_can_out_prod(a, b), a, b);
    NABLA_ASSERT(!nabla_is_transposed(a));
    // The shared dimension 1 disappears: a [5, 3] and b [7, 3] give [5, 7].
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, a->ne[0], b->ne[0], b->ne[2], b->ne[3]);
    result->op     = NABLA_OP_OUT_PROD;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Word that holds the operation precision, or -1 for ops that carry none.
static int ops_prec_word(const nabla_tensor * a) {
    // The word differs because the attention nodes use words 0 to 2 for scale, max_bias and
    // logit_softcap, which leaves 3 as the first free one. The matrix products have no such values
    // and use word 0.
    switch (a->op) {
        case NABLA_OP_MUL_MAT:
        case NABLA_OP_MUL_MAT_ID:            return 0;
        case NABLA_OP_FLASH_ATTN_EXT:
        case NABLA_OP_FLASH_ATTN_EXT_BANDED: return 3;
        default:                             return -1;
    }
}

// Returns false and leaves the node untouched when its op carries no precision. Writing anyway
// would damage another parameter, for example the factor of a SCALE node in word 0.
bool nabla_set_op_prec(nabla_tensor * a, int32_t prec) {
    const int w = ops_prec_word(a);
    if (w < 0) {
        return false;
    }
    nabla_set_op_params_i32(a, w, prec);
    return true;
}

// An op without a precision word reads as 0, so the caller cannot tell it from a node that has 0
// stored.
int32_t nabla_get_op_prec(const nabla_tensor * a) {
    const int w = ops_prec_word(a);
    return w < 0 ? 0 : nabla_get_op_params_i32(a, w);
}

// Just the second operand of the two matrix products can have its own precision.
static bool ops_has_src_prec(const nabla_tensor * a, int idx) {
    return (a->op == NABLA_OP_MUL_MAT || a->op == NABLA_OP_MUL_MAT_ID) && idx == 1;
}

// An idx outside the source array aborts, while a valid idx on a node without this setting returns
// false. The guard matters because word 3 is the operation precision in attention nodes.
bool nabla_set_src_prec(nabla_tensor * a, int32_t prec, int idx) {
    NABLA_ASSERT(idx >= 0 && idx < NABLA_MAX_SRC);
    if (!ops_has_src_prec(a, idx)) {
        return false;
    }
    nabla_set_op_params_i32(a, 3, prec);
    return true;
}

// Mirrors nabla_set_src_prec and gives 0 where the setting does not exist.
int32_t nabla_get_src_prec(const nabla_tensor * a, int idx) {
    NABLA_ASSERT(idx >= 0 && idx < NABLA_MAX_SRC);
    return ops_has_src_prec(a, idx) ? nabla_get_op_params_i32(a, 3) : 0;
}

// ---------------------------------------------------------------------------------------------
// soft-max

static nabla_tensor * nabla_soft_max_impl(nabla_context * ctx, nabla_tensor * a, nabla_tensor * mask, float scale,
                                          float max_bias) {
    NABLA_ASSERT(nabla_is_contiguous(a));
    if (mask) {
        NABLA_ASSERT(mask->type == NABLA_TYPE_F16 || mask->type == NABLA_TYPE_F32);
        NABLA_ASSERT(nabla_is_contiguous(mask));
        NABLA_ASSERT(mask->ne[0] == a->ne[0]);
        // The mask may have more rows than a, so a mask padded to a larger batch can be used as it
        // is. Its row length has to match exactly.
        NABLA_ASSERT(mask->ne[1] >= a->ne[1]);
        // Dimensions 2 and 3 of the mask may be smaller than those of a if they divide them; one
        // mask can then serve all heads or streams.
        NABLA_ASSERT(a->ne[2]%mask->ne[2] == 0);
        NABLA_ASSERT(a->ne[3]%mask->ne[3] == 0);
    }
    if (max_bias > 0.0f) {
        // the per-head slopes are applied to the mask
        NABLA_ASSERT(mask);
    }
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    nabla_set_op_params_f32(result, 0, scale);
    nabla_set_op_params_f32(result, 1, max_bias);
    result->op     = NABLA_OP_SOFT_MAX;
    result->src[0] = a;
    // A null mask is stored as an empty slot, which means unmasked.
    result->src[1] = mask;
    return result;
}

nabla_tensor * nabla_soft_max(nabla_context * ctx, nabla_tensor * a) {
    // The neutral parameters, scale 1 and max_bias 0, together with no mask reduce the general
    // node to a plain soft-max.
    return nabla_soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f);
}

nabla_tensor * nabla_soft_max_ext(nabla_context * ctx, nabla_tensor * a, nabla_tensor * mask, float scale,
                                  float max_bias) {
    return nabla_soft_max_impl(ctx, a, mask, scale, max_bias);
}

// Attaches one sink value per slice of the input along dimension 2. This changes a node that
// already exists, so it has to happen before the graph runs.
void nabla_soft_max_add_sinks(nabla_tensor * a, nabla_tensor * sinks) {
    // Null clears the slot and returns before the op is checked, so callers can pass an optional
    // tensor straight through.
    if (!sinks) {
        a->src[2] = nullptr;
        return;
    }
    NABLA_ASSERT(a->op == NABLA_OP_SOFT_MAX);
    // Existing sinks are not silently replaced; to exchange them, call once with null first.
    NABLA_ASSERT(a->src[2] == NULL);
    NABLA_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    NABLA_ASSERT(sinks->type == NABLA_TYPE_F32);
    a->src[2] = sinks;
}

// ---------------------------------------------------------------------------------------------
// attention

nabla_tensor * nabla_flash_attn_ext_kv_rows(nabla_context * ctx, nabla_tensor * q, nabla_tensor * k, nabla_tensor * v,
                                            nabla_tensor * mask, nabla_tensor * kv_rows, float scale, float max_bias,
                                            float logit_softcap) {
    NABLA_ASSERT_OPERANDS(nabla_can_mul_mat(k, q), k, q);
    // kv_rows lists, for each stream, which rows of the key and value store take part. Its entries
    // correspond to the mask columns, so both must have the same length.
    if (kv_rows) {
        NABLA_ASSERT(mask && mask->ne[0] == kv_rows->ne[0]);
        NABLA_ASSERT(kv_rows->type == NABLA_TYPE_I32 && nabla_is_contiguous(kv_rows));
        NABLA_ASSERT(kv_rows->ne[1] == q->ne[3] && kv_rows->ne[2] == 1 && kv_rows->ne[3] == 1);
        // With a row list the keys and values form a single pool shared by the streams, which pick
        // from it by index. Without one, k and v need a stream for each stream of q, as checked in
        // the other branch.
        NABLA_ASSERT(k->ne[3] == 1);
        NABLA_ASSERT(v->ne[3] == 1);
    } else {
        NABLA_ASSERT_OPERANDS(q->ne[3] == k->ne[3], k, q);
        NABLA_ASSERT_OPERANDS(q->ne[3] == v->ne[3], v, q);
    }
    if (mask) {
        NABLA_ASSERT(mask->type == NABLA_TYPE_F16);
        NABLA_ASSERT(nabla_is_contiguous(mask));
        // One mask may serve several heads and several streams, provided its extents divide those
        // of q.
        NABLA_ASSERT(q->ne[2] % mask->ne[2] == 0);
        NABLA_ASSERT(q->ne[3] % mask->ne[3] == 0);
    }
    if (max_bias > 0.0f) {
        // max_bias works through the mask, as in nabla_soft_max_impl, so a positive value without
        // a mask would have nothing to act on.
        NABLA_ASSERT(mask);
    }
    // heads and query positions are exchanged so that all heads of one position are contiguous
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    // With q of [64, 10, 8, 1] and v rows of 64, the result created above is [64, 8, 10, 1]. Words
    // 0 to 2 are filled here; word 3 is left for nabla_set_op_prec and word 4 for
    // nabla_flash_attn_ext_set_kv_max.
    nabla_set_op_params_f32(result, 0, scale);
    nabla_set_op_params_f32(result, 1, max_bias);
    nabla_set_op_params_f32(result, 2, logit_softcap);
    result->op     = NABLA_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;
    // Slot 4 is passed over because nabla_flash_attn_ext_add_sinks fills it later. A null list
    // leaves slot 5 empty, which stands for using the key rows as they are.
    result->src[5] = kv_rows;
    return result;
}

// The usual entry point, without a row list, so q, k and v must have the same number of streams.
nabla_tensor * nabla_flash_attn_ext(nabla_context * ctx, nabla_tensor * q, nabla_tensor * k, nabla_tensor * v,
                                    nabla_tensor * mask, float scale, float max_bias, float logit_softcap) {
    return nabla_flash_attn_ext_kv_rows(ctx, q, k, v, mask, nullptr, scale, max_bias, logit_softcap);
}

// Attention with extra logits that depend on relative position. They come as a ready tensor with
// rel_extent values per head and query position.
nabla_tensor * nabla_flash_attn_ext_banded(nabla_context * ctx, nabla_tensor * q, nabla_tensor * k, nabla_tensor * v,
                                           nabla_tensor * mask, nabla_tensor * rel_logits, float scale,
                                           int64_t rel_extent) {
    NABLA_ASSERT_OPERANDS(nabla_can_mul_mat(k, q), k, q);
    NABLA_ASSERT(q->type == NABLA_TYPE_F32);
    NABLA_ASSERT_OPERANDS(q->ne[3] == k->ne[3], k, q);
    NABLA_ASSERT_OPERANDS(q->ne[3] == v->ne[3], v, q);
    // v may have fewer heads than q if the number divides evenly; for k the same is ensured by
    // nabla_can_mul_mat.
    NABLA_ASSERT(q->ne[2] % v->ne[2] == 0);
    NABLA_ASSERT(rel_logits != NULL);
    NABLA_ASSERT(rel_logits->type == NABLA_TYPE_F32 || rel_logits->type == NABLA_TYPE_F16 ||
                 rel_logits->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(rel_extent > 0);
    // The layout is [rel_extent, heads, query positions, streams]. The last extent may be 1 to
    // share one set of logits among the streams.
    NABLA_ASSERT(rel_logits->ne[0] == rel_extent);
    NABLA_ASSERT(rel_logits->ne[1] == q->ne[2]);
    NABLA_ASSERT(rel_logits->ne[2] == q->ne[1]);
    NABLA_ASSERT(rel_logits->ne[3] == 1 || rel_logits->ne[3] == q->ne[3]);
    if (mask) {
        NABLA_ASSERT(mask->type == NABLA_TYPE_F16);
        NABLA_ASSERT(nabla_is_contiguous(mask));
        NABLA_ASSERT(q->ne[2] % mask->ne[2] == 0);
        NABLA_ASSERT(q->ne[3] % mask->ne[3] == 0);
    }
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    // rel_extent needs no word of its own because src[6]->ne[0] has the same value. There is no
    // max_bias or soft cap here, so words 1 and 2 stay unwritten.
    nabla_set_op_params_f32(result, 0, scale);
    result->op     = NABLA_OP_FLASH_ATTN_EXT_BANDED;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;
    result->src[6] = rel_logits; // slot 4 stays free for the sinks
    return result;
}

// Counterpart of nabla_soft_max_add_sinks for attention nodes, with the sinks in slot 4. Null
// clears the slot before the op is checked.
void nabla_flash_attn_ext_add_sinks(nabla_tensor * a, nabla_tensor * sinks) {
    if (!sinks) {
        a->src[4] = nullptr;
        return;
    }
    NABLA_ASSERT(a->op == NABLA_OP_FLASH_ATTN_EXT || a->op == NABLA_OP_FLASH_ATTN_EXT_BANDED);
    // As with the soft-max node, a slot that is already filled has to be cleared with a null call
    // before new sinks can be set.
    NABLA_ASSERT(a->src[4] == NULL);
    NABLA_ASSERT(a->src[0]->ne[2] == sinks->ne[0]);
    NABLA_ASSERT(sinks->type == NABLA_TYPE_F32);
    // Plain attention takes exactly one sink per head. The banded op also accepts one per head and
    // query position, optionally separate for each stream: with 8 heads, 10 positions and 2
    // streams, the shapes [8], [8, 10] and [8, 10, 2] pass.
    NABLA_ASSERT(nabla_nelements(sinks) == sinks->ne[0] ||
                 (a->op == NABLA_OP_FLASH_ATTN_EXT_BANDED && sinks->ne[1] == a->src[0]->ne[1] &&
                  (sinks->ne[2] == 1 || sinks->ne[2] == a->src[0]->ne[3])));
    a->src[4] = sinks;
}

// Stores a non-negative bound in word 4 of a finished node. The banded op is refused.
void nabla_flash_attn_ext_set_kv_max(nabla_tensor * a, int32_t n_kv_max) {
    NABLA_ASSERT(a->op == NABLA_OP_FLASH_ATTN_EXT);
    NABLA_ASSERT(n_kv_max >= 0);
    nabla_set_op_params_i32(a, 4, n_kv_max);
}

// ---------------------------------------------------------------------------------------------
// rotary position embedding

static nabla_tensor * nabla_rope_impl(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_tensor * c,
                                      int n_dims, const int sections[4], int mode, int n_ctx_orig, float freq_base,
                                      float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                      float beta_slow, bool inplace) {
    // The lowest mode bit is rejected outright; the remaining bits are stored unchanged for the
    // kernel.
    NABLA_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");
    NABLA_ASSERT(nabla_is_vector(b));
    NABLA_ASSERT(b->type == NABLA_TYPE_I32);
    // Bit 3 of mode selects several position streams per token. It decides the expected length of
    // b and whether sections are stored.
    const bool multi = (mode & 8) != 0;
    if (multi) {
        // four position streams per token
        NABLA_ASSERT_OPERANDS(a->ne[2] * 4 == b->ne[0], a, b);
    } else {
        NABLA_ASSERT_OPERANDS(a->ne[2] == b->ne[0], a, b);
    }
    if (c) {
        NABLA_ASSERT(c->type == NABLA_TYPE_F32);
        // Dimensions are rotated in pairs, so n_dims / 2 frequency factors are needed. A longer c
        // is accepted.
        NABLA_ASSERT(c->ne[0] >= n_dims / 2);
    }
    nabla_tensor * result = ops_dup_or_view(ctx, a, inplace);
    // Sixteen words are written, 0 to 15, including those that are zero, so the node is fully
    // described at this point. The setters and getters below depend on these positions.
    nabla_set_op_params_i32(result, 0, 0);
    nabla_set_op_params_i32(result, 1, n_dims);
    nabla_set_op_params_i32(result, 2, mode);
    nabla_set_op_params_i32(result, 3, 0); // YaRN rounding on
    nabla_set_op_params_i32(result, 4, n_ctx_orig);
    nabla_set_op_params_f32(result, 5, freq_base);
    nabla_set_op_params_f32(result, 6, freq_scale);
    nabla_set_op_params_f32(result, 7, ext_factor);
    nabla_set_op_params_f32(result, 8, attn_factor);
    nabla_set_op_params_f32(result, 9, beta_fast);
    nabla_set_op_params_f32(result, 10, beta_slow);
    for (int i = 0; i < 4; ++i) {
        // Sections are dropped unless mode has the multi bit, even when the caller passes them.
        // The zeros make the words well defined for ordinary rotation.
        nabla_set_op_params_i32(result, 11 + i, multi && sections ? sections[i] : 0);
    }
    // The offset starts at 0 and is changed by nabla_rope_set_n_offs.
    nabla_set_op_params_i32(result, 15, 0);
    result->op     = NABLA_OP_ROPE;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;
    return result;
}

// Single-section form: the null sections are stored as four zeros.
nabla_tensor * nabla_rope_ext(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_tensor * c, int n_dims,
                              int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                              float attn_factor, float beta_fast, float beta_slow) {
    return nabla_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                           attn_factor, beta_fast, beta_slow, false);
}

// As nabla_rope_ext, but the rotated values replace those in a.
nabla_tensor * nabla_rope_ext_inplace(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_tensor * c,
                                      int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                      float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return nabla_rope_impl(ctx, a, b, c, n_dims, nullptr, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                           attn_factor, beta_fast, beta_slow, true);
}

// Builds the forward node and then exchanges the op code. Checks, sources and parameter words are
// thus the same as those of the forward rotation, and a kernel can undo it from the same data.
nabla_tensor * nabla_rope_ext_back(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_tensor * c,
                                   int n_dims, int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                   float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    nabla_tensor * result = nabla_rope_ext(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                           attn_factor, beta_fast, beta_slow);
    result->op = NABLA_OP_ROPE_BACK;
    return result;
}

// Passes the sections through. They take effect only if mode also has bit 3 set, and b then needs
// four positions per token.
nabla_tensor * nabla_rope_multi(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, nabla_tensor * c, int n_dims,
                                const int sections[4], int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    return nabla_rope_impl(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                           attn_factor, beta_fast, beta_slow, false);
}

// Changes the node in place and returns the same pointer, so the call can be wrapped around a
// constructor.
nabla_tensor * nabla_rope_set_n_offs(nabla_tensor * a, int32_t n_offs) {
    NABLA_ASSERT(a->op == NABLA_OP_ROPE || a->op == NABLA_OP_ROPE_BACK);
    NABLA_ASSERT(n_offs >= 0);
    const int32_t mode = nabla_get_op_params_i32(a, 2);
    // The mode word is compared as a whole, not bit by bit, and the vision layout takes no offset.
    NABLA_ASSERT(mode != NABLA_ROPE_TYPE_VISION);
    nabla_set_op_params_i32(a, 15, n_offs);
    return a;
}

bool nabla_rope_get_yarn_rounding(const nabla_tensor * a) {
    NABLA_ASSERT(a->op == NABLA_OP_ROPE || a->op == NABLA_OP_ROPE_BACK);
    // Zero means rounding is on, so nodes from nabla_rope_impl, which stores 0, report true.
    return nabla_get_op_params_i32(a, 3) == 0;
}

// Dimension index at which a frequency completes `beta` rotations over n_ctx_orig positions.
static float ops_rope_corr_dim(int n_dims, int n_ctx_orig, float beta, float two_log_base) {
    const float pi = 3.14159274f;
    // Solves the geometric falloff of the rotation frequencies for the index. With n_dims = 128,
    // n_ctx_orig = 4096 and base 10000, 32 rotations give about 20.94 and 1 rotation about 45.03.
    return logf((float) n_ctx_orig / ((beta + beta) * pi)) * (float) n_dims / two_log_base;
}

// Finds the range of dimensions over which YaRN blends scaled and unscaled frequencies and returns
// it in dims as start and end.
void nabla_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                               bool round, float dims[2]) {
    const float l = logf(freq_base);
    const float d = l + l;
    // More rotations belong to a faster frequency and a lower index, so beta_fast gives the start
    // and beta_slow the end.
    float start = ops_rope_corr_dim(n_dims, n_ctx_orig, beta_fast, d);
    float end   = ops_rope_corr_dim(n_dims, n_ctx_orig, beta_slow, d);
    if (round) {
        // Rounding goes outwards so the range never shrinks: 20.94 and 45.03 become 20 and 46.
        start = floorf(start);
        end   = ceilf(end);
    }
    // The start is limited from below and the end from above, which keeps the range within the
    // existing dimensions when n_ctx_orig or the betas are extreme.
    dims[0] = start < 0.0f ? 0.0f : start;
    dims[1] = end > (float) (n_dims - 1) ? (float) (n_dims - 1) : end;
}

// ---------------------------------------------------------------------------------------------
// convolution, pooling, padding and resampling

nabla_tensor * nabla_im2col(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int s1, int p0, int p1,
                            int d0, int d1, bool is_2D, nabla_type dst_type) {
    // a is the kernel and b the input. In two dimensions the channels are dimension 2 of both, in
    // one dimension they are dimension 1, and the input then has no fourth extent.
    if (is_2D) {
        NABLA_ASSERT_OPERANDS(a->ne[2] == b->ne[2], a, b);
    } else {
        NABLA_ASSERT_OPERANDS(b->ne[1] == a->ne[1], a, b);
        NABLA_ASSERT(b->ne[3] == 1);
    }
    // The height is computed just for the 2D case; a 1D caller may pass zero stride, padding and
    // dilation for the second axis, since dividing by that stride is avoided.
    const int64_t OH = is_2D ? ops_conv_out(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = ops_conv_out(b->ne[0], a->ne[0], s0, p0, d0);
    // A kernel wider than the padded input can lead to an extent of zero or less, which is caught
    // here before a tensor is allocated with it.
    NABLA_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    NABLA_ASSERT((OW > 0) && "b too small compared to a");

    // one row of IC*KH*KW values per output pixel
    nabla_tensor * result = is_2D ? ops_new_4d(ctx, dst_type, a->ne[0] * a->ne[1] * a->ne[2], OW, OH, b->ne[3])
                                  : ops_new_4d(ctx, dst_type, a->ne[0] * a->ne[1], OW, b->ne[2], 1);
    // The words follow the order stride, padding, dilation, each with axis 0 first, and then the
    // 2D flag. For a 1D kernel of [3, 80], an input of [3000, 80, 1], stride 1 and padding 1, the
    // node has the shape [240, 3000, 1].
    const int32_t params[7] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_IM2COL;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Columns of bf16 kernels are unfolded as f32; all others as f16.
static nabla_type ops_im2col_type(const nabla_tensor * kernel) {
    return kernel->type == NABLA_TYPE_BF16 ? NABLA_TYPE_F32 : NABLA_TYPE_F16;
}

// Convolution as a matrix product: the input is unfolded into one row per output position and each
// row is multiplied by each flattened filter.
nabla_tensor * nabla_conv_1d(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int p0, int d0) {
    // The result is [K*IC, OL, N]. The zeros stand for the unused second axis.
    nabla_tensor * c = nabla_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, ops_im2col_type(a));
    // Positions and batch are merged into one dimension, so a single product against the [K*IC,
    // OC] filters covers the whole batch.
    nabla_tensor * m = nabla_mul_mat(ctx, nabla_reshape_2d(ctx, c, c->ne[0], c->ne[2] * c->ne[1]),
                                     nabla_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));
    // [OL*N, OC] -> [OL, N, OC] -> [OL, OC, N]
    nabla_tensor * r = nabla_reshape_3d(ctx, m, c->ne[1], c->ne[2], a->ne[2]);
    // The permuted tensor is a view with strides out of order; nabla_cont copies it into dense
    // memory so that callers can reshape the result.
    return nabla_cont(ctx, nabla_permute(ctx, r, 0, 2, 1, 3));
}

// Pads by half the kernel length. With stride 1 and dilation 1 an odd kernel keeps the length: for
// 10 inputs and k = 3 the padding is 1 and the output is 10. An even kernel of 4 gives 11.
nabla_tensor * nabla_conv_1d_half_pad(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int d0) {
    return nabla_conv_1d(ctx, a, b, s0, (int) (a->ne[0] / 2), d0);
}

// Depthwise form: each channel is convolved with its own filter and channels are never mixed.
nabla_tensor * nabla_conv_1d_dw(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int p0, int d0) {
    // Each channel becomes a batch entry with a single channel. The 1D unfold then treats them
    // separately, and its check on the fourth extent limits b to one sequence.
    nabla_tensor * b4 = nabla_reshape_4d(ctx, b, b->ne[0], 1, b->ne[1], b->ne[2]);
    nabla_tensor * c  = nabla_im2col(ctx, a, b4, s0, 0, p0, 0, d0, 0, false, ops_im2col_type(a));
    // The columns [K, OL, C] and the kernel [K, 1, C] line up on dimension 2, so channel i meets
    // filter i alone. The product is [OL, 1, C], and the reshape below drops the middle extent.
    nabla_tensor * m  = nabla_mul_mat(ctx, c, a);
    return nabla_reshape_3d(ctx, m, m->ne[0], m->ne[2], 1);
}

// Same padding rule as nabla_conv_1d_half_pad, applied to the depthwise form.
nabla_tensor * nabla_conv_1d_dw_half_pad(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int d0) {
    return nabla_conv_1d_dw(ctx, a, b, s0, (int) (a->ne[0] / 2), d0);
}

// Two-dimensional version of nabla_conv_1d: unfold, one matrix product, then restore the axes.
nabla_tensor * nabla_conv_2d(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int s1, int p0, int p1,
                             int d0, int d1) {
    nabla_tensor * c = nabla_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, ops_im2col_type(a));
    // The unfolded tensor is [KW*KH*IC, OW, OH, N]. Its last three dimensions are merged into
    // rows, and each filter is flattened to a row of the same length.
    nabla_tensor * m = nabla_mul_mat(ctx, nabla_reshape_2d(ctx, c, c->ne[0], c->ne[3] * c->ne[2] * c->ne[1]),
                                     nabla_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]));
    // [OW*OH*N, OC] -> [OW, OH, N, OC] -> [OW, OH, OC, N]
    nabla_tensor * r = nabla_reshape_4d(ctx, m, c->ne[1], c->ne[2], c->ne[3], a->ne[3]);
    // The product leaves the batch before the channels, so the two are exchanged and the view is
    // copied into dense memory.
    return nabla_cont(ctx, nabla_permute(ctx, r, 0, 1, 3, 2));
}

nabla_tensor * nabla_conv_2d_dw(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int s1, int p0,
                                int p1, int d0, int d1) {
    // Channel and batch dimensions are folded into dimension 3 and the channel count becomes 1, so
    // the unfold sees independent single-channel images.
    nabla_tensor * a4 = nabla_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    nabla_tensor * b4 = nabla_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]);
    nabla_tensor * c  = nabla_im2col(ctx, a4, b4, s0, s1, p0, p1, d0, d1, true, ops_im2col_type(a4));
    // The kernel becomes [KW*KH, 1, C, 1] and is the first operand here, unlike in nabla_conv_2d.
    // That lets the matrix product broadcast it over the batch in dimension 3 while the channels
    // are matched in dimension 2.
    nabla_tensor * m  = nabla_mul_mat(ctx, nabla_reshape_4d(ctx, a4, a4->ne[0] * a4->ne[1], a4->ne[2], a4->ne[3], 1),
                                      nabla_reshape_4d(ctx, c, c->ne[0], c->ne[2] * c->ne[1], b->ne[2], b->ne[3]));
    return nabla_reshape_4d(ctx, m, c->ne[1], c->ne[2], b->ne[2], b->ne[3]);
}

// Creates a single convolution node instead of the unfold and product of nabla_conv_2d, so no
// intermediate columns take up memory. The result has the type of the input b, not F32 in each
// case.
nabla_tensor * nabla_conv_2d_direct(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int s1, int p0,
                                    int p1, int d0, int d1) {
    NABLA_ASSERT_OPERANDS(a->ne[2] == b->ne[2], a, b);
    nabla_tensor * result = ops_new_4d(ctx, b->type, ops_conv_out(b->ne[0], a->ne[0], s0, p0, d0),
                                       ops_conv_out(b->ne[1], a->ne[1], s1, p1, d1), a->ne[3], b->ne[3]);
    const int32_t params[6] = {s0, s1, p0, p1, d0, d1};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_CONV_2D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

nabla_tensor * nabla_conv_2d_dw_direct(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int s1,
                                       int p0, int p1, int d0, int d1) {
    // Each filter covers one channel, and the filters are counted in dimension 3 of the kernel,
    // which must equal the channel count of the input.
    NABLA_ASSERT(a->ne[2] == 1);
    NABLA_ASSERT_OPERANDS(a->ne[3] == b->ne[2], a, b);
    nabla_tensor * result = ops_new_4d(ctx, b->type, ops_conv_out(b->ne[0], a->ne[0], s0, p0, d0),
                                       ops_conv_out(b->ne[1], a->ne[1], s1, p1, d1), b->ne[2], b->ne[3]);
    if (nabla_is_contiguous_channels(b)) {
        // keep the channels-innermost layout of the input so the kernel can walk both alike
        NABLA_ASSERT(nabla_blck_size(result->type) == 1);
        // The strides build on one another, channel first, then width, then height, so their order
        // matters. For F32 with 3 channels and a width of 10 they are 4, 12 and 120 bytes. nb[3]
        // covers a whole image in either layout and needs no change.
        result->nb[2] = nabla_type_size(result->type);
        result->nb[0] = result->nb[2] * result->ne[2];
        result->nb[1] = result->nb[0] * result->ne[0];
    }
    const int32_t params[6] = {s0, s1, p0, p1, d0, d1};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_CONV_2D_DW;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Each input position spreads a full kernel over the output, and neighbouring copies start s0
// apart.
nabla_tensor * nabla_conv_transpose_1d(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b, int s0, int p0,
                                       int d0) {
    NABLA_ASSERT(nabla_is_matrix(b));
    NABLA_ASSERT_OPERANDS(a->ne[2] == b->ne[1], a, b);
    NABLA_ASSERT(a->ne[3] == 1);
    // Padding and dilation are part of the signature and are stored, but no value other than 0 and
    // 1 is accepted.
    NABLA_ASSERT(p0 == 0);
    NABLA_ASSERT(d0 == 1);
    // The last kernel copy starts at (n - 1) * s0. Ten inputs, a stride of 2 and a kernel of 4
    // give 9 * 2 + 4 = 22 outputs.
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], 1, 1);
    const int32_t params[3] = {s0, p0, d0};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_CONV_TRANSPOSE_1D;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Folds columns back into a signal: each column of a holds K samples for each of oc channels, and
// columns are placed s0 apart.
nabla_tensor * nabla_col2im_1d(nabla_context * ctx, nabla_tensor * a, int s0, int oc, int p0) {
    NABLA_ASSERT(nabla_is_matrix(a));
    NABLA_ASSERT(nabla_is_contiguous(a));
    NABLA_ASSERT(a->type == NABLA_TYPE_F32 || a->type == NABLA_TYPE_F16 || a->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(s0 > 0);
    NABLA_ASSERT(oc > 0);
    NABLA_ASSERT(p0 >= 0);
    const int64_t K_OC = a->ne[0];
    const int64_t K    = K_OC / oc;
    // Multiplying back detects a column length that is not a multiple of oc, which the integer
    // division would hide.
    NABLA_ASSERT(K_OC == K * oc);
    // For a column length of 512 with oc = 64, K is 8. With s0 = 4, 10 columns and p0 = 2 the
    // length is 4 * 9 + 8 - 4 = 40; the padding is cut off at both ends.
    const int64_t T_out = (int64_t) s0 * (a->ne[1] - 1) + K - 2 * (int64_t) p0;
    NABLA_ASSERT(K > 0 && T_out > 0);
    nabla_tensor * result = nabla_new_tensor_2d(ctx, a->type, T_out, oc);
    const int32_t params[3] = {s0, oc, p0};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_COL2IM_1D;
    result->src[0] = a;
    return result;
}

// Pooled length, in single precision as the kernels size their loops.
static int64_t ops_pool_out(int64_t n, int k, int s, float p) {
    // The cast drops the fraction, so an incomplete last window is not counted: n = 10, k = 3, s =
    // 2 and p = 0 give 4.5 and thus 4.
    return (int64_t) (((float) n + (p + p) - (float) k) / (float) s + 1.0f);
}

// Pools along dimension 0 and keeps the rest. The result is F32 whatever the input type.
nabla_tensor * nabla_pool_1d(nabla_context * ctx, nabla_tensor * a, nabla_op_pool op, int k0, int s0, int p0) {
    const int64_t ne[4] = {ops_pool_out(a->ne[0], k0, s0, (float) p0), a->ne[1], a->ne[2], a->ne[3]};
    NABLA_ASSERT(ne[0] > 0);
    nabla_tensor * result = nabla_new_tensor(ctx, NABLA_TYPE_F32, 4, ne);
    const int32_t params[4] = {(int32_t) op, k0, s0, p0};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_POOL_1D;
    result->src[0] = a;
    return result;
}

// The paddings are floats here, so half a sample per side can count towards the output size: n =
// 5, k = 2, s = 2 and p = 0.5 give 3.
nabla_tensor * nabla_pool_2d(nabla_context * ctx, nabla_tensor * a, nabla_op_pool op, int k0, int k1, int s0, int s1,
                             float p0, float p1) {
    const int64_t ne[4] = {ops_pool_out(a->ne[0], k0, s0, p0), ops_pool_out(a->ne[1], k1, s1, p1), a->ne[2],
                           a->ne[3]};
    NABLA_ASSERT(ne[0] > 0);
    NABLA_ASSERT(ne[1] > 0);
    nabla_tensor * result = nabla_new_tensor(ctx, NABLA_TYPE_F32, 4, ne);
    // The words hold the whole part of each padding, while the extents above were computed from
    // the float values. The kernel order is op, kernel, stride, padding.
    const int32_t params[7] = {(int32_t) op, k0, k1, s0, s1, (int32_t) p0, (int32_t) p1};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_POOL_2D;
    result->src[0] = a;
    return result;
}

// The arguments come in pairs, before and after, for each dimension in turn, and each extent grows
// by the sum of its pair.
nabla_tensor * nabla_pad_ext(nabla_context * ctx, nabla_tensor * a, int lp0, int rp0, int lp1, int rp1, int lp2,
                             int rp2, int lp3, int rp3) {
    nabla_tensor * result = ops_new_4d(ctx, a->type, a->ne[0] + lp0 + rp0, a->ne[1] + lp1 + rp1,
                                       a->ne[2] + lp2 + rp2, a->ne[3] + lp3 + rp3);
    // word 8 stays 0: pad with zeros, no wrap-around
    const int32_t params[8] = {lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_PAD;
    result->src[0] = a;
    return result;
}

// Pads at the end of each dimension, so the original data keep their index positions.
nabla_tensor * nabla_pad(nabla_context * ctx, nabla_tensor * a, int p0, int p1, int p2, int p3) {
    return nabla_pad_ext(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3);
}

nabla_tensor * nabla_pad_reflect_1d(nabla_context * ctx, nabla_tensor * a, int p0, int p1) {
    NABLA_ASSERT(p0 >= 0);
    NABLA_ASSERT(p1 >= 0);
    // Mirroring without repeating the edge element needs p further elements, so p must stay below
    // the row length. A row of 4 can be extended by 3 at most on each side.
    NABLA_ASSERT(p0 < a->ne[0]);
    NABLA_ASSERT(p1 < a->ne[0]);
    NABLA_ASSERT(nabla_is_contiguous(a));
    NABLA_ASSERT(a->type == NABLA_TYPE_F32);
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, a->ne[0] + p0 + p1, a->ne[1], a->ne[2], a->ne[3]);
    const int32_t params[2] = {p0, p1};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_PAD_REFLECT_1D;
    result->src[0] = a;
    return result;
}

// Shifts can go in either direction and the shape does not change.
nabla_tensor * nabla_roll(nabla_context * ctx, nabla_tensor * a, int shift0, int shift1, int shift2, int shift3) {
    NABLA_ASSERT(a->nb[0] == nabla_type_size(a->type));
    // A shift has to be smaller in size than its dimension, so callers reduce larger ones
    // themselves. For a dimension of extent 1 this leaves 0 as the single valid shift.
    NABLA_ASSERT(shift0 > -a->ne[0] && shift0 < a->ne[0]);
    NABLA_ASSERT(shift1 > -a->ne[1] && shift1 < a->ne[1]);
    NABLA_ASSERT(shift2 > -a->ne[2] && shift2 < a->ne[2]);
    NABLA_ASSERT(shift3 > -a->ne[3] && shift3 < a->ne[3]);
    nabla_tensor * result = nabla_dup_tensor(ctx, a);
    const int32_t params[4] = {shift0, shift1, shift2, shift3};
    nabla_set_op_params(result, params, sizeof(params));
    result->op     = NABLA_OP_ROLL;
    result->src[0] = a;
    return result;
}

// Resamples to any target shape. No scale factors are stored; they follow from the extents of the
// result and its source.
nabla_tensor * nabla_interpolate(nabla_context * ctx, nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2,
                                 int64_t ne3, uint32_t mode) {
    // The low byte of mode is the method and higher bits are flags, so the method is masked out
    // before it is compared.
    NABLA_ASSERT((mode & 0xFF) < NABLA_SCALE_MODE_COUNT);
    // The antialias flag is accepted just in combination with the bilinear method.
    NABLA_ASSERT(!(mode & NABLA_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == NABLA_SCALE_MODE_BILINEAR);
    NABLA_ASSERT(a->type == NABLA_TYPE_F32);
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, ne0, ne1, ne2, ne3);
    nabla_set_op_params_i32(result, 0, (int32_t) mode);
    result->op     = NABLA_OP_UPSCALE;
    result->src[0] = a;
    return result;
}

// Enlarges dimensions 0 and 1 by the same whole factor: [32, 32, 3] with factor 2 becomes [64, 64,
// 3]. Shrinking goes through nabla_interpolate.
nabla_tensor * nabla_upscale(nabla_context * ctx, nabla_tensor * a, int scale_factor, uint32_t mode) {
    NABLA_ASSERT(scale_factor > 1);
    return nabla_interpolate(ctx, a, a->ne[0] * scale_factor, a->ne[1] * scale_factor, a->ne[2], a->ne[3], mode);
}

// ---------------------------------------------------------------------------------------------
// sequence state

nabla_tensor * nabla_ssm_conv(nabla_context * ctx, nabla_tensor * sx, nabla_tensor * c) {
    NABLA_ASSERT(nabla_is_3d(sx));
    NABLA_ASSERT(nabla_is_matrix(c));
    const int64_t d_conv  = c->ne[0];
    const int64_t d_inner = c->ne[1];
    // sx starts with d_conv - 1 columns kept from earlier tokens. With d_conv = 4 and 13 columns,
    // 10 are new. Fewer than d_conv - 1 columns fail the check below, and exactly that many give
    // an empty result.
    const int64_t n_t     = sx->ne[0] - d_conv + 1; // tokens after the carried-over columns
    const int64_t n_s     = sx->ne[2];
    NABLA_ASSERT(sx->ne[1] == d_inner);
    NABLA_ASSERT(n_t >= 0);
    // The axes change places: sx has time in dimension 0 and channels in dimension 1, the result
    // has the channels first.
    nabla_tensor * result = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, d_inner, n_t, n_s);
    result->op     = NABLA_OP_SSM_CONV;
    result->src[0] = sx;
    result->src[1] = c;
    return result;
}

// Runs a state-space recurrence and returns the output and the new states in one flat F32 tensor.
// With x of [64, 2, 10, 1], d_state = 16 and K = 1 that is 1280 output values followed by 2048
// state values, which the caller separates with views.
nabla_tensor * nabla_ssm_scan(nabla_context * ctx, nabla_tensor * s, nabla_tensor * x, nabla_tensor * dt,
                              nabla_tensor * A, nabla_tensor * B, nabla_tensor * C, nabla_tensor * ids, int64_t K) {
    NABLA_ASSERT(K >= 1);
    // K is stored in a 32-bit word below, so larger values are refused.
    NABLA_ASSERT(K <= INT32_MAX);
    NABLA_ASSERT(nabla_is_contiguous(s));
    NABLA_ASSERT(nabla_is_contiguous(dt));
    NABLA_ASSERT(nabla_is_contiguous(A));
    NABLA_ASSERT(x->nb[0] == nabla_type_size(x->type));
    NABLA_ASSERT(B->nb[0] == nabla_type_size(B->type));
    NABLA_ASSERT(C->nb[0] == nabla_type_size(C->type));
    // x, B and C need dense rows and no gap between rows, but their dimensions 2 and 3, tokens and
    // sequences, may have strides of their own.
    NABLA_ASSERT(x->nb[1] == x->ne[0]*x->nb[0]);
    NABLA_ASSERT(B->nb[1] == B->ne[0]*B->nb[0]);
    NABLA_ASSERT(C->nb[1] == C->ne[0]*C->nb[0]);
    NABLA_ASSERT(nabla_are_same_shape(B, C));
    NABLA_ASSERT(ids->type == NABLA_TYPE_I32);

    const int64_t d_state      = s->ne[0];
    const int64_t head_dim     = x->ne[0];
    const int64_t n_head       = x->ne[1];
    const int64_t n_seq_tokens = x->ne[2];
    const int64_t n_seqs       = x->ne[3];

    NABLA_ASSERT(dt->ne[0] == n_head);
    NABLA_ASSERT(dt->ne[1] == n_seq_tokens);
    NABLA_ASSERT(dt->ne[2] == n_seqs);
    NABLA_ASSERT(nabla_is_3d(dt));
    // The state is [d_state, head_dim, n_head, ...]. Its fourth extent is left open because ids
    // chooses a state for each sequence, so the store may hold more states than are used.
    NABLA_ASSERT(s->ne[1] == head_dim);
    NABLA_ASSERT(s->ne[2] == n_head);
    NABLA_ASSERT(B->ne[0] == d_state);
    NABLA_ASSERT(B->ne[2] == n_seq_tokens);
    NABLA_ASSERT(B->ne[3] == n_seqs);
    NABLA_ASSERT(ids->ne[0] == n_seqs);
    NABLA_ASSERT(nabla_is_vector(ids));
    NABLA_ASSERT(A->ne[1] == n_head);
    NABLA_ASSERT(nabla_is_matrix(A));
    // An A with one value per head selects the other variant, for which K may be greater than 1.
    if (A->ne[0] != 1) {
        // one decay per state dimension: only the final state is kept
        NABLA_ASSERT(A->ne[0] == d_state);
        NABLA_ASSERT(K == 1);
    }

    // the output, then K blocks of per-sequence states
    nabla_tensor * result = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32,
                                                nabla_nelements(x) + K * d_state * head_dim * n_head * n_seqs);
    // A reader needs K to divide the tail of the result, since the flat shape does not show it.
    nabla_set_op_params_i32(result, 0, (int32_t) K);
    result->op     = NABLA_OP_SSM_SCAN;
    result->src[0] = s;
    result->src[1] = x;
    result->src[2] = dt;
    result->src[3] = A;
    result->src[4] = B;
    result->src[5] = C;
    result->src[6] = ids;
    return result;
}

// Output rows of S*H values per token, then S rows per sequence of new state.
static nabla_tensor * ops_new_wkv_result(nabla_context * ctx, int64_t S, int64_t H, int64_t n_tokens, int64_t n_seqs) {
    // A state has S * S * H values per sequence, which is S rows of S * H. With S = 64, H = 2, 10
    // tokens and 1 sequence the tensor is [128, 74], the first 10 rows being output.
    return ops_new_4d(ctx, NABLA_TYPE_F32, S * H, n_tokens + S * n_seqs, 1, 1);
}

// Checks the operands and puts output and new state into one tensor through ops_new_wkv_result.
// The token dimension covers all sequences together.
nabla_tensor * nabla_rwkv_wkv6(nabla_context * ctx, nabla_tensor * k, nabla_tensor * v, nabla_tensor * r,
                               nabla_tensor * tf, nabla_tensor * td, nabla_tensor * state) {
    NABLA_ASSERT(nabla_is_contiguous(k));
    NABLA_ASSERT(nabla_is_contiguous(v));
    NABLA_ASSERT(nabla_is_contiguous(r));
    NABLA_ASSERT(nabla_is_contiguous(tf));
    NABLA_ASSERT(nabla_is_contiguous(td));
    NABLA_ASSERT(nabla_is_contiguous(state));
    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    // The number of sequences comes from the state, because k shows just the total token count.
    const int64_t n_seqs   = state->ne[1];
    NABLA_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    NABLA_ASSERT(r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens);
    NABLA_ASSERT(td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens);
    // The state is checked by element count and not by its exact shape.
    NABLA_ASSERT(nabla_nelements(state) == S * S * H * n_seqs);
    nabla_tensor * result = ops_new_wkv_result(ctx, S, H, n_tokens, n_seqs);
    result->op     = NABLA_OP_RWKV_WKV6;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = r;
    result->src[3] = tf;
    result->src[4] = td;
    result->src[5] = state;
    return result;
}

// Same result layout as the two RWKV constructors, with a gate g and a scale in place of their
// extra operands.
nabla_tensor * nabla_gated_linear_attn(nabla_context * ctx, nabla_tensor * k, nabla_tensor * v, nabla_tensor * q,
                                       nabla_tensor * g, nabla_tensor * state, float scale) {
    NABLA_ASSERT(nabla_is_contiguous(k));
    NABLA_ASSERT(nabla_is_contiguous(v));
    NABLA_ASSERT(nabla_is_contiguous(q));
    NABLA_ASSERT(nabla_is_contiguous(g));
    NABLA_ASSERT(nabla_is_contiguous(state));
    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs   = state->ne[1];
    NABLA_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    NABLA_ASSERT(q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens);
    NABLA_ASSERT(g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens);
    NABLA_ASSERT(nabla_nelements(state) == S * S * H * n_seqs);
    nabla_tensor * result = ops_new_wkv_result(ctx, S, H, n_tokens, n_seqs);
    // The scale is the one parameter here; the two RWKV nodes write no words at all.
    nabla_set_op_params_f32(result, 0, scale);
    result->op     = NABLA_OP_GATED_LINEAR_ATTN;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = q;
    result->src[3] = g;
    result->src[4] = state;
    return result;
}

// r comes first in the source list here, whereas nabla_rwkv_wkv6 starts with k, so a kernel cannot
// share slot numbers between the two.
nabla_tensor * nabla_rwkv_wkv7(nabla_context * ctx, nabla_tensor * r, nabla_tensor * w, nabla_tensor * k,
                               nabla_tensor * v, nabla_tensor * a, nabla_tensor * b, nabla_tensor * state) {
    NABLA_ASSERT(nabla_is_contiguous(r));
    NABLA_ASSERT(nabla_is_contiguous(w));
    NABLA_ASSERT(nabla_is_contiguous(k));
    NABLA_ASSERT(nabla_is_contiguous(v));
    NABLA_ASSERT(nabla_is_contiguous(a));
    NABLA_ASSERT(nabla_is_contiguous(b));
    NABLA_ASSERT(nabla_is_contiguous(state));
    // S, H and the token count are read from k, and w, v, a and b are compared with it.
    const int64_t S        = k->ne[0];
    const int64_t H        = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs   = state->ne[1];
    NABLA_ASSERT(w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens);
    NABLA_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    NABLA_ASSERT(a->ne[0] == S && a->ne[1] == H && a->ne[2] == n_tokens);
    NABLA_ASSERT(b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens);
    NABLA_ASSERT(nabla_nelements(state) == S * S * H * n_seqs);
    nabla_tensor * result = ops_new_wkv_result(ctx, S, H, n_tokens, n_seqs);
    result->op     = NABLA_OP_RWKV_WKV7;
    result->src[0] = r;
    result->src[1] = w;
    result->src[2] = k;
    result->src[3] = v;
    result->src[4] = a;
    result->src[5] = b;
    result->src[6] = state;
    return result;
}

// Here the sequences have a dimension of their own, so n_tokens counts tokens per sequence, unlike
// in the constructors above.
nabla_tensor * nabla_gated_delta_net(nabla_context * ctx, nabla_tensor * q, nabla_tensor * k, nabla_tensor * v,
                                     nabla_tensor * g, nabla_tensor * beta, nabla_tensor * state, int64_t K) {
    NABLA_ASSERT(nabla_is_contiguous_rows(q));
    NABLA_ASSERT(nabla_is_contiguous_rows(k));
    NABLA_ASSERT(nabla_is_contiguous_rows(v));
    NABLA_ASSERT(nabla_is_contiguous(g));
    NABLA_ASSERT(nabla_is_contiguous(beta));
    NABLA_ASSERT(nabla_is_contiguous(state));
    NABLA_ASSERT(q->type == NABLA_TYPE_F32);
    NABLA_ASSERT(k->type == NABLA_TYPE_F32);
    NABLA_ASSERT(v->type == NABLA_TYPE_F32);
    NABLA_ASSERT(g->type == NABLA_TYPE_F32);
    NABLA_ASSERT(beta->type == NABLA_TYPE_F32);
    NABLA_ASSERT(state->type == NABLA_TYPE_F32);
    const int64_t S_v      = v->ne[0];
    const int64_t H        = v->ne[1];
    const int64_t n_tokens = v->ne[2];
    const int64_t n_seqs   = v->ne[3];
    // The gate may be one value per head or one per element of the row.
    NABLA_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    NABLA_ASSERT(beta->ne[0] == 1);
    // The state holds one square S_v by S_v matrix per head and sequence, with its shape checked
    // dimension by dimension.
    NABLA_ASSERT(state->ne[0] == S_v);
    NABLA_ASSERT(state->ne[1] == S_v);
    NABLA_ASSERT(state->ne[2] == H);
    NABLA_ASSERT(state->ne[3] == n_seqs);
    NABLA_ASSERT(K >= 1);
    // For each sequence there are n_tokens output rows plus K states of S_v rows. With S_v = 64, H
    // = 2, 10 tokens, one sequence and K = 2 the shape is [128, 138].
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, S_v * H, n_seqs * (n_tokens + K * S_v), 1, 1);
    nabla_set_op_params_i32(result, 0, (int32_t) K);
    result->op     = NABLA_OP_GATED_DELTA_NET;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = g;
    result->src[4] = beta;
    result->src[5] = state;
    return result;
}

// ---------------------------------------------------------------------------------------------
// selection

nabla_tensor * nabla_lightning_indexer(nabla_context * ctx, nabla_tensor * q, nabla_tensor * k,
                                       nabla_tensor * weights, nabla_tensor * mask) {
    NABLA_ASSERT(q->type == NABLA_TYPE_F32);
    NABLA_ASSERT(weights->type == NABLA_TYPE_F32);
    NABLA_ASSERT(mask->type == NABLA_TYPE_F16);
    // Queries are [d, heads, n_q, streams], keys [d, 1, n_kv, streams] and weights [heads, n_q, 1,
    // streams]. The checks below enforce this, with the mask as [n_kv, n_q].
    NABLA_ASSERT(q->ne[0] == k->ne[0]);
    NABLA_ASSERT(mask->ne[0] == k->ne[2]);
    NABLA_ASSERT(q->ne[1] == weights->ne[0]);
    NABLA_ASSERT(k->ne[1] == 1);
    NABLA_ASSERT(mask->ne[1] == q->ne[2]);
    NABLA_ASSERT(q->ne[2] == weights->ne[1]);
    NABLA_ASSERT(weights->ne[2] == 1);
    NABLA_ASSERT(mask->ne[2] == 1);
    NABLA_ASSERT_OPERANDS(q->ne[3] == k->ne[3], k, q);
    NABLA_ASSERT(k->ne[3] == weights->ne[3]);
    // One mask may be shared by several streams.
    NABLA_ASSERT(weights->ne[3] % mask->ne[3] == 0);
    // Gives one score per key and query. The head dimension is gone, since the weights combine the
    // heads.
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_F32, k->ne[2], q->ne[2], 1, q->ne[3]);
    result->op     = NABLA_OP_LIGHTNING_INDEXER;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = weights;
    result->src[3] = mask;
    return result;
}

nabla_tensor * nabla_argsort(nabla_context * ctx, nabla_tensor * a, nabla_sort_order order) {
    // The sorted positions are I32, so the row length must fit that type.
    NABLA_ASSERT(a->ne[0] <= INT32_MAX);
    // Holds positions within each row, not the values of a; a itself is not reordered.
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_I32, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
    nabla_set_op_params_i32(result, 0, (int32_t) order);
    result->op     = NABLA_OP_ARGSORT;
    result->src[0] = a;
    return result;
}

// Sorts whole rows and returns a view of their front. The view keeps the row stride of the full
// sort, so for k smaller than the row length it is not contiguous.
nabla_tensor * nabla_argsort_top_k(nabla_context * ctx, nabla_tensor * a, int k) {
    NABLA_ASSERT(a->ne[0] >= k);
    nabla_tensor * result = nabla_argsort(ctx, a, NABLA_SORT_ORDER_DESC);
    // the first k indices of each descending row, largest first
    return nabla_view_4d(ctx, result, k, result->ne[1], result->ne[2], result->ne[3], result->nb[1], result->nb[2],
                         result->nb[3], 0);
}

// A separate op whose result has just k entries per row. k is not stored as a word; the kernel can
// read it from ne[0] of the result.
nabla_tensor * nabla_top_k(nabla_context * ctx, nabla_tensor * a, int k) {
    NABLA_ASSERT(a->ne[0] >= k);
    nabla_tensor * result = ops_new_4d(ctx, NABLA_TYPE_I32, k, a->ne[1], a->ne[2], a->ne[3]);
    result->op     = NABLA_OP_TOP_K;
    result->src[0] = a;
    return result;
}

// Builds a mask with one row per row of top_k from a base mask and the selected indices. Score,
// blocks and extra are optional, and their slots are null when they are not given.
nabla_tensor * nabla_top_k_mask(nabla_context * ctx, nabla_tensor * mask, nabla_tensor * top_k, nabla_tensor * score,
                                nabla_tensor * blocks, nabla_tensor * extra) {
    NABLA_ASSERT(mask->type == NABLA_TYPE_F16 || mask->type == NABLA_TYPE_F32);
    NABLA_ASSERT(mask->nb[0] == nabla_type_size(mask->type));
    NABLA_ASSERT(top_k->type == NABLA_TYPE_I32);
    // a mask without rows repeats into no rows only, an empty result; the multiples are of a mask with rows
    NABLA_ASSERT(nabla_nrows(mask) > 0 || nabla_nrows(top_k) == 0);
    if (nabla_nrows(mask) > 0) {
        // The base mask is repeated to cover the rows of top_k. The surrounding test keeps a mask
        // without rows away from these remainders, which would divide by zero.
        NABLA_ASSERT(top_k->ne[1] % mask->ne[1] == 0 && top_k->ne[2] % mask->ne[2] == 0 &&
                     top_k->ne[3] % mask->ne[3] == 0);
    }
    if (score) {
        NABLA_ASSERT(score->type == NABLA_TYPE_F32);
        // Score and top_k describe the same rows but can differ in length, so ne[0] is not
        // compared.
        NABLA_ASSERT(score->ne[1] == top_k->ne[1] && score->ne[2] == top_k->ne[2] && score->ne[3] == top_k->ne[3]);
    }
    if (blocks) {
        NABLA_ASSERT(blocks->type == NABLA_TYPE_I32);
        NABLA_ASSERT(blocks->ne[2] == 1 && blocks->ne[3] == 1);
        // blocks has one row for each column of score. It may also come without a score, in which
        // case its row count is free.
        NABLA_ASSERT(!score || blocks->ne[1] == score->ne[0]);
    }
    if (extra) {
        NABLA_ASSERT(extra->type == NABLA_TYPE_I32);
        NABLA_ASSERT(extra->ne[1] == top_k->ne[1] && extra->ne[2] == top_k->ne[2] && extra->ne[3] == top_k->ne[3]);
    }
    // The width and type come from the mask, the other extents from top_k.
    nabla_tensor * result = ops_new_4d(ctx, mask->type, mask->ne[0], top_k->ne[1], top_k->ne[2], top_k->ne[3]);
    result->op     = NABLA_OP_TOP_K_MASK;
    result->src[0] = mask;
    result->src[1] = top_k;
    result->src[2] = score;
    result->src[3] = blocks;
    result->src[4] = extra;
    return result;
}

// ---------------------------------------------------------------------------------------------
// hyper-connections

nabla_tensor * nabla_dsv4_hc_pre_impl(nabla_context * ctx, nabla_tensor * x, nabla_tensor * weights, float scale,
                                      bool full) {
    // Merges the hc parallel streams of each token into one vector, using weights. Input x is
    // [n_embd, hc, n_tokens] and the result [n_embd, n_tokens].
    NABLA_ASSERT(x->type == NABLA_TYPE_F32);
    NABLA_ASSERT(weights->type == NABLA_TYPE_F32);
    const int64_t n_embd   = x->ne[0];
    const int64_t hc       = x->ne[1];
    const int64_t n_tokens = x->ne[2];
    NABLA_ASSERT(hc > 0);
    NABLA_ASSERT(x->ne[3] == 1);
    if (full) {
        // one weight per element of every stream
        NABLA_ASSERT(weights->ne[0] == n_embd);
        NABLA_ASSERT(weights->ne[1] == hc);
        NABLA_ASSERT(weights->ne[2] == n_tokens);
    } else {
        // In the short form one weight covers a whole stream of a token, so the weights lose the
        // n_embd dimension.
        NABLA_ASSERT(weights->ne[0] == hc);
        NABLA_ASSERT(weights->ne[1] == n_tokens);
        NABLA_ASSERT(weights->ne[2] == 1);
    }
    NABLA_ASSERT(weights->ne[3] == 1);
    nabla_tensor * result = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, n_embd, n_tokens);
    nabla_set_op_params_f32(result, 0, scale);
    // The flag tells the kernel which layout the weights have, so it need not work this out from
    // their shape.
    nabla_set_op_params_i32(result, 1, full ? 1 : 0);
    result->op     = NABLA_OP_DSV4_HC_PRE;
    result->src[0] = x;
    result->src[1] = weights;
    return result;
}

// The plain form stores a scale of 1, so both forms have the same parameter words.
nabla_tensor * nabla_dsv4_hc_pre(nabla_context * ctx, nabla_tensor * x, nabla_tensor * weights) {
    return nabla_dsv4_hc_pre_impl(ctx, x, weights, 1.0f, false);
}

nabla_tensor * nabla_dsv4_hc_pre_full(nabla_context * ctx, nabla_tensor * x, nabla_tensor * weights, float scale) {
    return nabla_dsv4_hc_pre_impl(ctx, x, weights, scale, true);
}

// Opposite step to nabla_dsv4_hc_pre: takes one vector per token and returns hc streams, built
// from x, the old streams in residual and the per-stream weights in post.
nabla_tensor * nabla_dsv4_hc_post(nabla_context * ctx, nabla_tensor * x, nabla_tensor * residual, nabla_tensor * post,
                                  nabla_tensor * comb) {
    NABLA_ASSERT(x->type == NABLA_TYPE_F32);
    NABLA_ASSERT(residual->type == NABLA_TYPE_F32);
    NABLA_ASSERT(post->type == NABLA_TYPE_F32);
    // The stream count comes from residual, because x has already been merged and no longer shows
    // it.
    const int64_t hc       = residual->ne[1];
    const int64_t n_embd   = x->ne[0];
    const int64_t n_tokens = x->ne[1];
    NABLA_ASSERT(hc > 0);
    NABLA_ASSERT(x->ne[2] == 1);
    NABLA_ASSERT(x->ne[3] == 1);
    NABLA_ASSERT(residual->ne[0] == n_embd);
    NABLA_ASSERT(residual->ne[2] == n_tokens);
    NABLA_ASSERT(residual->ne[3] == 1);
    NABLA_ASSERT(post->ne[0] == hc);
    NABLA_ASSERT(post->ne[1] == n_tokens);
    NABLA_ASSERT(post->ne[2] == 1);
    NABLA_ASSERT(post->ne[3] == 1);
    // comb is optional: an hc by hc matrix per token for mixing the old streams. When it is absent
    // slot 3 is null.
    if (comb) {
        NABLA_ASSERT(comb->type == NABLA_TYPE_F32);
        NABLA_ASSERT(comb->ne[0] == hc);
        NABLA_ASSERT(comb->ne[1] == hc);
        NABLA_ASSERT(comb->ne[2] == n_tokens);
        NABLA_ASSERT(comb->ne[3] == 1);
    }
    nabla_tensor * result = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, n_embd, hc, n_tokens);
    result->op     = NABLA_OP_DSV4_HC_POST;
    result->src[0] = x;
    result->src[1] = residual;
    result->src[2] = post;
    result->src[3] = comb;
    return result;
}

// Turns the raw values in mixes into a 4 by 4 matrix per token. The node keeps eps and the number
// of iterations for the kernel.
nabla_tensor * nabla_dsv4_hc_comb(nabla_context * ctx, nabla_tensor * mixes, nabla_tensor * scale, nabla_tensor * base,
                                  float eps, int n_iter) {
    NABLA_ASSERT(mixes->type == NABLA_TYPE_F32);
    NABLA_ASSERT(scale->type == NABLA_TYPE_F32);
    NABLA_ASSERT(base->type == NABLA_TYPE_F32);
    NABLA_ASSERT(n_iter > 0);
    // mixes holds hc*(hc + 2) values per token: 2*hc per-stream values, then hc*hc logits
    const int64_t hc_mix_dim = mixes->ne[0];
    int64_t hc = 0;
    // Looks for the h with h * (h + 2) equal to the width. For 24 the products run 3, 8, 15, 24
    // and give hc = 4; for 25 the loop ends without a match, hc stays 0 and the check below fails.
    for (int64_t h = 1; h * (h + 2) <= hc_mix_dim; ++h) {
        if (h * (h + 2) == hc_mix_dim) {
            hc = h;
            break;
        }
    }
    NABLA_ASSERT(hc > 0);
    // Narrower than the search: of the widths that have a solution, 24 is the one accepted. The
    // result shape below relies on this and uses the number 4 directly.
    NABLA_ASSERT(hc == 4);
    NABLA_ASSERT(mixes->ne[2] == 1);
    NABLA_ASSERT(mixes->ne[3] == 1);
    // At least three scale values are required, and further ones are tolerated.
    NABLA_ASSERT(scale->ne[0] >= 3);
    NABLA_ASSERT(scale->ne[1] == 1);
    NABLA_ASSERT(scale->ne[2] == 1);
    NABLA_ASSERT(scale->ne[3] == 1);
    // base has one entry for each value in a row of mixes and is shared by all tokens.
    NABLA_ASSERT(base->ne[0] == hc_mix_dim);
    NABLA_ASSERT(base->ne[1] == 1);
    NABLA_ASSERT(base->ne[2] == 1);
    NABLA_ASSERT(base->ne[3] == 1);
    nabla_tensor * result = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 4, 4, mixes->ne[1]);
    nabla_set_op_params_f32(result, 0, eps);
    nabla_set_op_params_i32(result, 1, n_iter);
    result->op     = NABLA_OP_DSV4_HC_COMB;
    result->src[0] = mixes;
    result->src[1] = scale;
    result->src[2] = base;
    return result;
}
