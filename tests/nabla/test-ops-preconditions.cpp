// Every operation constructor rejects bad operands with "NABLA_ASSERT(<condition>) failed"; the
// condition texts are part of the contract, and so is the order in which they are checked, so each
// row breaks exactly one condition while satisfying all earlier ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "abort-capture.h"
#include "nabla.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

// Owns one nabla_context and acts as a factory for operand tensors inside it, so a row can name an
// operand by type and shape alone. The tests work on types, shapes, strides and op parameters and
// never read or write elements. That is why a row can ask for F32 [2^31, 2], which would be 16 GiB
// if its elements were stored. Tensors made through the helpers belong to this context and must
// not be used after the destructor has freed it.
struct Ctx {
    nabla_context * ctx;
    Ctx() { ctx = nabla_init({1 << 20, nullptr, true}); }
    ~Ctx() { nabla_free(ctx); }
    // Copying is deleted because two Ctx objects holding the same pointer would both pass it to
    // nabla_free. Rows therefore take the context by reference.
    Ctx(const Ctx &)             = delete;
    Ctx & operator=(const Ctx &) = delete;

    // Dimensions left out become 1, so t(type, 8, 4) and t(type, 8, 4, 1, 1) are the same request.
    // Rows that break a rank condition depend on this: a tensor stops being a matrix when ne2 is
    // 2, and stops being 3d when ne3 is 2, while a trailing 1 changes nothing.
    nabla_tensor * t(nabla_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return nabla_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }
    // Builds the F32 operand, the usual valid choice in the table. Where a condition demands F32,
    // the row swaps this call for h or i with the same numbers, so the type is what differs and
    // the shape conditions still hold.
    nabla_tensor * f(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(NABLA_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    // Builds the F16 operand. It serves both ways: as the accepted type for k, v and attention
    // masks, and as the wrong type where F32 is demanded, as in the cumsum and pad_reflect_1d
    // rows.
    nabla_tensor * h(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(NABLA_TYPE_F16, ne0, ne1, ne2, ne3);
    }
    // Builds the I32 operand used for row ids, positions and top-k indices. Rows that test an
    // index type put an f tensor of the same shape in its place, except the get_rows row, which
    // uses I64 to show that another integer type is refused too.
    nabla_tensor * i(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(NABLA_TYPE_I32, ne0, ne1, ne2, ne3);
    }
    // [ne0, ne1] whose elements are not packed along dimension 0
    nabla_tensor * tr(nabla_type type, int64_t ne0, int64_t ne1) { return nabla_transpose(ctx, t(type, ne1, ne0)); }
};

// Pairs the condition expected to fail with the call that makes it fail. The two halves are
// checked against each other only when the test runs, so a changed condition in a constructor
// needs the same change in its rows here.
struct Case {
    // Compared character by character with the printed condition, so spacing and spelling count:
    // the soft-max rows say "a->ne[2]%mask->ne[2] == 0" without spaces around the percent sign,
    // while the attention rows have them. Message strings joined to a condition with && belong to
    // the text as well, quotes included. The pointer refers to a string literal, so nothing has to
    // free it.
    const char *               text;
    // Builds its operands and calls the constructor when invoked, not when the table is built.
    // This matters because the call is expected to end the process; creating the table must not
    // trigger any abort. The lambdas capture nothing and reach the context through their argument.
    std::function<void(Ctx &)> fn;
};

// Short names for the two types that rows pass explicitly, mainly to tr and as the last argument
// of nabla_im2col. Rarer types such as BF16, Q8_0 and I64 are spelled out where they are used.
constexpr nabla_type F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16;

// A valid flash-attention operand set: q [64, 5, 4, 2], k/v [64, 9, 2, 2].
#define FA_QKV c.f(64, 5, 4, 2), c.h(64, 9, 2, 2), c.h(64, 9, 2, 2)

// A valid selective-scan operand set apart from the pieces a case replaces.
struct Scan {
    // Left public and mutable so that a row can construct the valid set, overwrite one tensor and
    // then call run. The pointers are borrowed from the Ctx, and a replaced tensor simply stays in
    // that context until it is freed.
    nabla_tensor *s, *x, *dt, *A, *B, *C, *ids;
    // The shapes agree through shared numbers: 16 in s, B and C; 8 in s and x; 4 in s, x, dt and
    // A; 5 in x, dt, B and C; 2 in x, dt, B, C and ids. Because these numbers differ from one
    // another, a dimension read from the wrong place does not match by chance. When changing one
    // number here, change it in each tensor that shares it, or rows will stop at an earlier
    // condition than the one they name.
    explicit Scan(Ctx & c) {
        // The last dimension, 3, deliberately need not equal the 2 entries of ids: the row for
        // ids->ne[0] == n_seqs passes 3 ids, the same number as here, and is still expected to
        // fail, so n_seqs is not taken from s->ne[3].
        s   = c.f(16, 8, 4, 3);
        x   = c.f(8, 4, 5, 2);
        // Has a trailing dimension of 1, which the nabla_is_3d(dt) row turns into 2. The other dt
        // row changes the first dimension from 4 to 3 and leaves the rest alone.
        dt  = c.f(4, 5, 2);
        // A first dimension of 1 is one accepted form, although d_state is 16. The row with A [8,
        // 4] expects "A->ne[0] == d_state" to fail, and the row with A [16, 4] gets past that
        // condition and is refused for K = 2 instead. A must keep 4 as its second dimension in
        // either form.
        A   = c.f(1, 4);
        // B and C have to keep the same shape, which is a condition of its own. The row that
        // breaks B->ne[0] == d_state therefore assigns one [8, 1, 5, 2] tensor to both; replacing
        // B alone would fail the same-shape condition instead.
        B   = c.f(16, 1, 5, 2);
        C   = c.f(16, 1, 5, 2);
        // One id for each of the 2 sequences in x. The row with [3] breaks the count, while the
        // row with [2, 2] keeps ne[0] at 2, so the count still holds and the vector condition is
        // the one to fail.
        ids = c.i(2);
    }
    // Passes the current fields on, including any a row has replaced, and drops the returned
    // tensor because the call is expected to abort. K defaults to 1, so rows about tensors need
    // not mention it. The upper-bound row casts INT32_MAX to int64_t before adding 1, since the
    // addition in plain int would overflow before the value arrived here.
    void run(Ctx & c, int64_t K = 1) { nabla_ssm_scan(c.ctx, s, x, dt, A, B, C, ids, K); }
};

// Builds the table on the first call and returns the same object afterwards. Rows do not depend on
// each other, since each runs with its own Ctx, so they can be added in any place. Doing so shifts
// the row numbers that the test prints for later rows. The order of conditions inside one
// constructor is expressed by the operands of a row and not by where the row stands.
const std::vector<Case> & cases() {
    // Some breaks need arithmetic. F32 [2^29, 2] has nb1 = 2^29 * 4 = 2^31, one more than
    // INT32_MAX. F32 [4, 2^28, 2] has nb1 = 16, which fits, and nb2 = 2^32, which does not. F32
    // [4, 2^14, 2^14, 2] has nb2 = 2^18 and first overflows at nb3 = 2^32. Likewise, rolling [5,
    // 3] by -4 and -3 passes shift0, as -4 > -5, and fails shift1, as -3 > -3 is false. The
    // recurrent state size is S * S * H * n_seqs, so 8 * 8 * 2 * 1 = 128 fits and 127 does not.
    static const std::vector<Case> table = {
        // ---- element-wise families
        {"nabla_is_contiguous_rows(a)", [](Ctx & c) { nabla_silu(c.ctx, c.tr(F32, 8, 4)); }},
        {"nabla_is_contiguous_rows(a)", [](Ctx & c) { nabla_unary_inplace(c.ctx, c.tr(F32, 8, 4), NABLA_UNARY_OP_EXP); }},
        {"nabla_is_contiguous_1(a)", [](Ctx & c) { nabla_swiglu(c.ctx, c.tr(F32, 8, 4)); }},
        {"nabla_is_contiguous_1(b)", [](Ctx & c) { nabla_swiglu_split(c.ctx, c.f(8, 4), c.tr(F32, 8, 4)); }},
        {"nabla_are_same_shape(a, b)", [](Ctx & c) { nabla_geglu_split(c.ctx, c.f(8, 3), c.f(8, 4)); }},
        {"a->type == b->type", [](Ctx & c) { nabla_swiglu_oai(c.ctx, c.f(8, 3), c.h(8, 3), 1.0f, 7.0f); }},
        {"nabla_can_repeat(b, a)", [](Ctx & c) { nabla_add(c.ctx, c.f(4096), c.f(4096, 7)); }},
        {"nabla_can_repeat(b, a)", [](Ctx & c) { nabla_add_inplace(c.ctx, c.f(8, 3), c.f(3)); }},
        {"nabla_can_repeat(b, a)", [](Ctx & c) { nabla_sub(c.ctx, c.f(8, 3), c.f(8, 2)); }},
        {"nabla_can_repeat(b, a)", [](Ctx & c) { nabla_mul(c.ctx, c.f(8, 3), c.f(8, 3, 2)); }},
        {"nabla_can_repeat(b, a)", [](Ctx & c) { nabla_div(c.ctx, c.f(8, 3), c.f(16, 3)); }},
        {"a->ne[0] == b->ne[0]", [](Ctx & c) { nabla_add_id(c.ctx, c.f(16, 4, 3), c.f(8, 8), c.i(4, 3)); }},
        {"a->ne[1] == ids->ne[0]", [](Ctx & c) { nabla_add_id(c.ctx, c.f(16, 4, 3), c.f(16, 8), c.i(5, 3)); }},
        {"a->ne[2] == ids->ne[1]", [](Ctx & c) { nabla_add_id(c.ctx, c.f(16, 4, 3), c.f(16, 8), c.i(4, 2)); }},
        {"ids->type == NABLA_TYPE_I32", [](Ctx & c) { nabla_add_id(c.ctx, c.f(16, 4, 3), c.f(16, 8), c.f(4, 3)); }},
        {"nabla_is_contiguous_rows(a)", [](Ctx & c) { nabla_scale(c.ctx, c.tr(F32, 8, 4), 2.0f); }},
        {"nabla_is_contiguous_rows(a)", [](Ctx & c) { nabla_scale_bias(c.ctx, c.tr(F32, 8, 4), 2.0f, 1.0f); }},
        {"nabla_is_matrix(a)", [](Ctx & c) { nabla_argmax(c.ctx, c.f(4, 3, 2)); }},
        {"a->ne[0] <= INT32_MAX", [](Ctx & c) { nabla_argmax(c.ctx, c.f((int64_t) INT32_MAX + 1, 2)); }},
        {"a->type == NABLA_TYPE_F32", [](Ctx & c) { nabla_cumsum(c.ctx, c.h(4, 3)); }},
        {"a->type == NABLA_TYPE_F32 || a->type == NABLA_TYPE_F16", [](Ctx & c) { nabla_fill(c.ctx, c.i(4), 1.0f); }},
        {"a->type == NABLA_TYPE_F32 || a->type == NABLA_TYPE_F16",
         [](Ctx & c) { nabla_fill_inplace(c.ctx, c.t(NABLA_TYPE_BF16, 4), 1.0f); }},
        {"nabla_is_contiguous(a)", [](Ctx & c) { nabla_fill(c.ctx, c.tr(F32, 8, 4), 1.0f); }},
        {"stop > start", [](Ctx & c) { nabla_arange(c.ctx, 5.0f, 5.0f, 1.0f); }},
        {"step > 0", [](Ctx & c) { nabla_arange(c.ctx, 0.0f, 10.0f, 0.0f); }},
        {"step > 0", [](Ctx & c) { nabla_arange(c.ctx, 0.0f, 10.0f, -1.0f); }},
        {"nabla_can_repeat(a, b)", [](Ctx & c) { nabla_repeat(c.ctx, c.f(3, 4), c.f(8, 4)); }},
        {"can_repeat", [](Ctx & c) { nabla_repeat_4d(c.ctx, c.f(3, 4), 8, 4, 1, 1); }},
        {"dim >= 0 && dim < NABLA_MAX_DIMS", [](Ctx & c) { nabla_concat(c.ctx, c.f(3, 4), c.f(3, 4), 4); }},
        {"dim >= 0 && dim < NABLA_MAX_DIMS", [](Ctx & c) { nabla_concat(c.ctx, c.f(3, 4), c.f(3, 4), -1); }},
        {"a->type == b->type", [](Ctx & c) { nabla_concat(c.ctx, c.f(3, 4), c.h(3, 4), 0); }},
        {"a->ne[d] == b->ne[d]", [](Ctx & c) { nabla_concat(c.ctx, c.f(3, 4, 2), c.f(3, 5, 2), 2); }},
        {"a->ne[2] == b->ne[1]", [](Ctx & c) { nabla_get_rows(c.ctx, c.f(16, 10, 3), c.i(5, 2)); }},
        {"a->ne[3] == b->ne[2]", [](Ctx & c) { nabla_get_rows(c.ctx, c.f(16, 10, 3, 2), c.i(5, 3, 3)); }},
        {"b->ne[3] == 1", [](Ctx & c) { nabla_get_rows(c.ctx, c.f(16, 10, 3, 2), c.i(5, 3, 2, 2)); }},
        {"b->type == NABLA_TYPE_I32", [](Ctx & c) { nabla_get_rows(c.ctx, c.f(16, 10), c.t(NABLA_TYPE_I64, 5)); }},
        {"a->ne[0] == b->ne[0]", [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10, 2), c.f(8, 3, 2), c.i(3, 2)); }},
        {"a->ne[2] == b->ne[2]", [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10, 2), c.f(16, 3, 1), c.i(3, 1)); }},
        {"a->ne[3] == b->ne[3]", [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10, 2), c.f(16, 3, 2, 2), c.i(3, 2)); }},
        {"b->ne[1] == c->ne[0]", [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10, 2), c.f(16, 3, 2), c.i(4, 2)); }},
        {"b->ne[2] % c->ne[1] == 0", [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10, 2), c.f(16, 3, 2), c.i(3, 3)); }},
        {"b->ne[3] % c->ne[2] == 0",
         [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10, 2, 3), c.f(16, 3, 2, 3), c.i(3, 2, 2)); }},
        {"c->ne[3] == 1", [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10, 2, 2), c.f(16, 3, 2, 2), c.i(3, 2, 2, 2)); }},
        {"b->type == NABLA_TYPE_F32 || b->type == NABLA_TYPE_F16 || b->type == NABLA_TYPE_BF16",
         [](Ctx & c) { nabla_set_rows(c.ctx, c.h(32, 10), c.t(NABLA_TYPE_Q8_0, 32, 3), c.i(3)); }},
        {"c->type == NABLA_TYPE_I64 || c->type == NABLA_TYPE_I32",
         [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10), c.f(16, 3), c.f(3)); }},
        {"nabla_is_contiguous_rows(a)", [](Ctx & c) { nabla_set_rows(c.ctx, c.tr(F16, 16, 10), c.f(16, 3), c.i(3)); }},
        {"nabla_is_contiguous_rows(b)", [](Ctx & c) { nabla_set_rows(c.ctx, c.h(16, 10), c.tr(F32, 16, 3), c.i(3)); }},
        {"nabla_nelements(a) >= nabla_nelements(b)", [](Ctx & c) { nabla_set_1d(c.ctx, c.f(4), c.f(5), 0); }},
        {"offset < (size_t)(1 << 30)", [](Ctx & c) { nabla_set_1d(c.ctx, c.f(8), c.f(2), (size_t) 1 << 30); }},
        // byte strides travel as 32-bit words: a stride that does not fit is refused, not cut
        {"nb1 <= INT32_MAX", [](Ctx & c) { nabla_set_1d(c.ctx, c.f((int64_t) 1 << 29, 2), c.f(4), 0); }},
        {"nb2 <= INT32_MAX", [](Ctx & c) { nabla_set_1d(c.ctx, c.f(4, (int64_t) 1 << 28, 2), c.f(4), 0); }},
        {"nb3 <= INT32_MAX", [](Ctx & c) { nabla_set_1d(c.ctx, c.f(4, 1 << 14, 1 << 14, 2), c.f(4), 0); }},
        {"a->type == NABLA_TYPE_F32 || a->type == NABLA_TYPE_F16 || a->type == NABLA_TYPE_BF16",
         [](Ctx & c) { nabla_tri(c.ctx, c.i(4, 4), 0); }},
        {"nabla_is_contiguous(a)", [](Ctx & c) { nabla_tri(c.ctx, c.tr(F32, 4, 4), 0); }},
        {"a->ne[0] == a->ne[1]", [](Ctx & c) { nabla_tri(c.ctx, c.f(4, 5), 1); }},

        // ---- matrix products, soft-max, attention
        {"nabla_can_mul_mat(a, b)", [](Ctx & c) { nabla_mul_mat(c.ctx, c.f(64, 32, 8), c.f(64, 5, 12)); }},
        {"nabla_can_mul_mat(a, b)", [](Ctx & c) { nabla_mul_mat(c.ctx, c.f(64, 32), c.f(32, 5)); }},
        {"!nabla_is_transposed(a)", [](Ctx & c) { nabla_mul_mat(c.ctx, c.tr(F32, 64, 32), c.f(64, 5)); }},
        {"!nabla_is_transposed(as)",
         [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.tr(F32, 64, 32), c.f(64, 1, 5), c.i(8, 5)); }},
        {"ids->type == NABLA_TYPE_I32", [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.f(64, 32, 4), c.f(64, 1, 5), c.f(8, 5)); }},
        {"as->ne[3] == 1", [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.f(64, 32, 4, 2), c.f(64, 1, 5), c.i(8, 5)); }},
        {"b->ne[3] == 1", [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.f(64, 32, 4), c.f(64, 1, 5, 2), c.i(8, 5)); }},
        {"ids->ne[2] == 1 && ids->ne[3] == 1",
         [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.f(64, 32, 4), c.f(64, 1, 5), c.i(8, 5, 2)); }},
        {"ids->ne[1] == b->ne[2]", [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.f(64, 32, 4), c.f(64, 1, 5), c.i(8, 4)); }},
        {"as->ne[0] == b->ne[0]", [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.f(32, 32, 4), c.f(64, 1, 5), c.i(8, 5)); }},
        {"ids->ne[0] % b->ne[1] == 0",
         [](Ctx & c) { nabla_mul_mat_id(c.ctx, c.f(64, 32, 4), c.f(64, 3, 5), c.i(8, 5)); }},
        {"nabla_can_out_prod(a, b)", [](Ctx & c) { nabla_out_prod(c.ctx, c.f(6, 4), c.f(5, 3)); }},
        {"!nabla_is_transposed(a)", [](Ctx & c) { nabla_out_prod(c.ctx, c.tr(F32, 6, 4), c.f(5, 4)); }},
        {"a->op == NABLA_OP_MUL_MAT",
         [](Ctx & c) { nabla_mul_mat_set_flag(nabla_add(c.ctx, c.f(4), c.f(4)), 1); }},
        {"idx >= 0 && idx < NABLA_MAX_SRC",
         [](Ctx & c) { nabla_set_src_prec(nabla_mul_mat(c.ctx, c.f(8, 4), c.f(8, 2)), NABLA_PREC_Q8, 10); }},
        {"idx >= 0 && idx < NABLA_MAX_SRC",
         [](Ctx & c) { nabla_set_src_prec(nabla_mul_mat(c.ctx, c.f(8, 4), c.f(8, 2)), NABLA_PREC_Q8, -1); }},
        {"idx >= 0 && idx < NABLA_MAX_SRC",
         [](Ctx & c) { nabla_get_src_prec(nabla_mul_mat(c.ctx, c.f(8, 4), c.f(8, 2)), 10); }},
        {"nabla_is_contiguous(a)", [](Ctx & c) { nabla_soft_max(c.ctx, c.tr(F32, 8, 4)); }},
        {"mask->type == NABLA_TYPE_F16 || mask->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_soft_max_ext(c.ctx, c.f(10, 7), c.i(10, 7), 1.0f, 0.0f); }},
        {"nabla_is_contiguous(mask)", [](Ctx & c) { nabla_soft_max_ext(c.ctx, c.f(10, 7), c.tr(F16, 10, 7), 1.0f, 0.0f); }},
        {"mask->ne[0] == a->ne[0]", [](Ctx & c) { nabla_soft_max_ext(c.ctx, c.f(10, 7), c.h(12, 7), 1.0f, 0.0f); }},
        {"mask->ne[1] >= a->ne[1]", [](Ctx & c) { nabla_soft_max_ext(c.ctx, c.f(10, 7), c.h(10, 6), 1.0f, 0.0f); }},
        {"a->ne[2]%mask->ne[2] == 0",
         [](Ctx & c) { nabla_soft_max_ext(c.ctx, c.f(10, 7, 4), c.h(10, 7, 3), 1.0f, 0.0f); }},
        {"a->ne[3]%mask->ne[3] == 0",
         [](Ctx & c) { nabla_soft_max_ext(c.ctx, c.f(10, 7, 4, 2), c.h(10, 7, 1, 3), 1.0f, 0.0f); }},
        {"mask", [](Ctx & c) { nabla_soft_max_ext(c.ctx, c.f(10, 7), nullptr, 1.0f, 8.0f); }},
        {"a->op == NABLA_OP_SOFT_MAX",
         [](Ctx & c) { nabla_soft_max_add_sinks(nabla_add(c.ctx, c.f(4), c.f(4)), c.f(1)); }},
        {"a->src[2] == NULL",
         [](Ctx & c) {
             // The condition concerns a node that already has sinks, so the row needs a named node
             // that it can pass twice. No mask is given, and ne[2] is 4, which fixes the length
             // the sinks must have.
             nabla_tensor * s = nabla_soft_max(c.ctx, c.f(10, 7, 4));
             // Has to succeed, because it fills src[2]. An abort here would print a different
             // condition and the row would fail.
             nabla_soft_max_add_sinks(s, c.f(4));
             // Uses sinks of the right type and length again, so nothing but the occupied src[2]
             // can stop the call.
             nabla_soft_max_add_sinks(s, c.f(4));
         }},
        {"a->src[0]->ne[2] == sinks->ne[0]",
         [](Ctx & c) { nabla_soft_max_add_sinks(nabla_soft_max(c.ctx, c.f(10, 7, 4)), c.f(3)); }},
        {"sinks->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_soft_max_add_sinks(nabla_soft_max(c.ctx, c.f(10, 7, 4)), c.h(4)); }},

        {"nabla_can_mul_mat(k, q)",
         [](Ctx & c) { nabla_flash_attn_ext(c.ctx, c.f(64, 5, 4), c.h(32, 9, 2), c.h(64, 9, 2), nullptr, 1, 0, 0); }},
        {"nabla_can_mul_mat(k, q)",
         [](Ctx & c) { nabla_flash_attn_ext(c.ctx, c.f(64, 5, 4), c.h(64, 9, 3), c.h(64, 9, 3), nullptr, 1, 0, 0); }},
        {"mask && mask->ne[0] == kv_rows->ne[0]",
         [](Ctx & c) {
             // Breaks the left half of the condition: selecting rows with kv_rows requires a mask,
             // and none is passed. The other operands fit together: q has 2 in its last dimension,
             // kv_rows is [6, 2], and k and v keep theirs at 1.
             nabla_flash_attn_ext_kv_rows(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, c.i(6, 2),
                                          1, 0, 0);
         }},
        {"mask && mask->ne[0] == kv_rows->ne[0]",
         [](Ctx & c) {
             // Breaks the right half of the same condition. A mask is present, but it is 7 wide
             // while kv_rows lists 6 rows. The mask width follows the number of selected rows here
             // and not the 9 rows stored in k.
             nabla_flash_attn_ext_kv_rows(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2), c.h(64, 9, 2), c.h(7, 5),
                                          c.i(6, 2), 1, 0, 0);
         }},
        {"kv_rows->type == NABLA_TYPE_I32 && nabla_is_contiguous(kv_rows)",
         [](Ctx & c) {
             // The mask is now 6 wide and matches, which gets the call past the mask condition.
             // The index tensor has the right shape but is F32, so the type half of the condition
             // fails while the contiguous half holds.
             nabla_flash_attn_ext_kv_rows(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2), c.h(64, 9, 2), c.h(6, 5),
                                          c.f(6, 2), 1, 0, 0);
         }},
        {"kv_rows->ne[1] == q->ne[3] && kv_rows->ne[2] == 1 && kv_rows->ne[3] == 1",
         [](Ctx & c) {
             // There must be one list of rows for each entry in the last dimension of q. Three
             // lists against q->ne[3] = 2 fail the first part of the condition; the two trailing
             // dimensions are 1 and hold.
             nabla_flash_attn_ext_kv_rows(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2), c.h(64, 9, 2), c.h(6, 5),
                                          c.i(6, 3), 1, 0, 0);
         }},
        {"k->ne[3] == 1",
         [](Ctx & c) {
             // Gives k a last dimension of 2, equal to that of q. Plain nabla_flash_attn_ext
             // demands that equality, but with kv_rows the entries of q share one k, whose last
             // dimension must be 1.
             nabla_flash_attn_ext_kv_rows(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2, 2), c.h(64, 9, 2), c.h(6, 5),
                                          c.i(6, 2), 1, 0, 0);
         }},
        {"v->ne[3] == 1",
         [](Ctx & c) {
             // The same break for v. Here k is back to a last dimension of 1, so its condition,
             // tested by the previous row, is satisfied and v is reached.
             nabla_flash_attn_ext_kv_rows(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2), c.h(64, 9, 2, 2), c.h(6, 5),
                                          c.i(6, 2), 1, 0, 0);
         }},
        {"q->ne[3] == k->ne[3]",
         [](Ctx & c) { nabla_flash_attn_ext(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, 1, 0, 0); }},
        {"q->ne[3] == v->ne[3]",
         [](Ctx & c) {
             // k matches the 2 in q->ne[3], so the condition on k holds, and v with its implied 1
             // is the operand that fails.
             nabla_flash_attn_ext(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2, 2), c.h(64, 9, 2), nullptr, 1, 0, 0);
         }},
        {"mask->type == NABLA_TYPE_F16", [](Ctx & c) { nabla_flash_attn_ext(c.ctx, FA_QKV, c.f(9, 5), 1, 0, 0); }},
        {"nabla_is_contiguous(mask)", [](Ctx & c) { nabla_flash_attn_ext(c.ctx, FA_QKV, c.tr(F16, 9, 5), 1, 0, 0); }},
        {"q->ne[2] % mask->ne[2] == 0", [](Ctx & c) { nabla_flash_attn_ext(c.ctx, FA_QKV, c.h(9, 5, 3), 1, 0, 0); }},
        {"q->ne[3] % mask->ne[3] == 0",
         [](Ctx & c) { nabla_flash_attn_ext(c.ctx, FA_QKV, c.h(9, 5, 1, 3), 1, 0, 0); }},
        {"mask", [](Ctx & c) { nabla_flash_attn_ext(c.ctx, FA_QKV, nullptr, 1, 8, 0); }},

        {"nabla_can_mul_mat(k, q)",
         [](Ctx & c) {
             // k has rows of 64 / 2 = 32 elements against 64 in q, so the two cannot be
             // multiplied. The relative logits [3, 4, 5] and the final argument 3 are the valid
             // baseline for the banded rows: extent 3, q->ne[2] = 4, q->ne[1] = 5.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(32, 9, 2), c.h(64, 9, 2), nullptr, c.f(3, 4, 5), 1, 3);
         }},
        {"q->type == NABLA_TYPE_F32",
         [](Ctx & c) {
             // The shapes are valid and q alone changes from F32 to F16. k and v stay F16, which
             // is accepted for them.
             nabla_flash_attn_ext_banded(c.ctx, c.h(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, c.f(3, 4, 5), 1, 3);
         }},
        {"q->ne[3] == k->ne[3]",
         [](Ctx & c) {
             // v already has the 2 that q has, leaving k as the single operand with a different
             // last dimension.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2), c.h(64, 9, 2, 2), nullptr,
                                         c.f(3, 4, 5), 1, 3);
         }},
        {"q->ne[3] == v->ne[3]",
         [](Ctx & c) {
             // Mirrors the previous row: k agrees with q and v does not. The relative logits keep
             // ne[3] = 1, which is allowed even though q->ne[3] is 2.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4, 2), c.h(64, 9, 2, 2), c.h(64, 9, 2), nullptr,
                                         c.f(3, 4, 5), 1, 3);
         }},
        {"q->ne[2] % v->ne[2] == 0",
         [](Ctx & c) {
             // 4 % 3 leaves 1, so the 3 in v does not divide the 4 in q. k stays at 2, because a 3
             // there would already fail nabla_can_mul_mat(k, q).
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 3), nullptr, c.f(3, 4, 5), 1, 3);
         }},
        {"rel_logits != NULL",
         [](Ctx & c) {
             // Unlike the mask, which is also null here and is accepted as such, the relative
             // logits are mandatory. The null has to be caught before the type condition reads
             // through the pointer.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, nullptr, 1, 3);
         }},
        {"rel_logits->type == NABLA_TYPE_F32 || rel_logits->type == NABLA_TYPE_F16 || rel_logits->type == NABLA_TYPE_BF16",
         [](Ctx & c) {
             // Keeps the valid shape [3, 4, 5] with an I32 type. The condition lists three
             // accepted float types, so the text in the row must name them in the same order.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, c.i(3, 4, 5), 1, 3);
         }},
        {"rel_extent > 0",
         [](Ctx & c) {
             // An extent of 0 also differs from rel_logits->ne[0] = 3, so this row breaks two
             // conditions. It passes only while the sign of the extent is checked before the
             // equality.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, c.f(3, 4, 5), 1, 0);
         }},
        {"rel_logits->ne[0] == rel_extent",
         [](Ctx & c) {
             // The extent is positive, which satisfies the previous condition, but 4 does not
             // equal the 3 logits stored in the first dimension.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, c.f(3, 4, 5), 1, 4);
         }},
        {"rel_logits->ne[1] == q->ne[2]",
         [](Ctx & c) {
             // The 2 equals k->ne[2], yet it is refused: the logits are counted by q->ne[2], which
             // is 4, even when k and v have fewer.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, c.f(3, 2, 5), 1, 3);
         }},
        {"rel_logits->ne[2] == q->ne[1]",
         [](Ctx & c) {
             // Extent and second dimension match; the third is 6 while q has 5 in ne[1]. The
             // logits need one set for each position of q, not for each of the 9 rows in k.
             nabla_flash_attn_ext_banded(c.ctx, c.f(64, 5, 4), c.h(64, 9, 2), c.h(64, 9, 2), nullptr, c.f(3, 4, 6), 1, 3);
         }},
        {"rel_logits->ne[3] == 1 || rel_logits->ne[3] == q->ne[3]",
         [](Ctx & c) { nabla_flash_attn_ext_banded(c.ctx, FA_QKV, nullptr, c.f(3, 4, 5, 3), 1, 3); }},
        {"mask->type == NABLA_TYPE_F16",
         [](Ctx & c) { nabla_flash_attn_ext_banded(c.ctx, FA_QKV, c.f(9, 5), c.f(3, 4, 5, 2), 1, 3); }},
        {"q->ne[2] % mask->ne[2] == 0",
         [](Ctx & c) { nabla_flash_attn_ext_banded(c.ctx, FA_QKV, c.h(9, 5, 3), c.f(3, 4, 5, 2), 1, 3); }},
        {"a->op == NABLA_OP_FLASH_ATTN_EXT || a->op == NABLA_OP_FLASH_ATTN_EXT_BANDED",
         [](Ctx & c) { nabla_flash_attn_ext_add_sinks(nabla_soft_max(c.ctx, c.f(4, 4, 4)), c.f(4)); }},
        {"a->src[4] == NULL",
         [](Ctx & c) {
             // FA_QKV expands to three comma-separated arguments that refer to a variable called
             // c, so it works only where the context has that name. It gives q->ne[2] = 4, the
             // length the sinks below must have.
             nabla_tensor * fa = nabla_flash_attn_ext(c.ctx, FA_QKV, nullptr, 1, 0, 0);
             nabla_flash_attn_ext_add_sinks(fa, c.f(4));
             // The previous call stored its sinks in src[4], so this one finds the slot taken.
             // Type and length are valid both times, which rules out the other sink conditions.
             nabla_flash_attn_ext_add_sinks(fa, c.f(4));
         }},
        {"a->src[0]->ne[2] == sinks->ne[0]",
         [](Ctx & c) { nabla_flash_attn_ext_add_sinks(nabla_flash_attn_ext(c.ctx, FA_QKV, nullptr, 1, 0, 0), c.f(2)); }},
        {"sinks->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_flash_attn_ext_add_sinks(nabla_flash_attn_ext(c.ctx, FA_QKV, nullptr, 1, 0, 0), c.h(4)); }},
        // a sink per head and position is only for the banded node
        {"nabla_nelements(sinks) == sinks->ne[0] || (a->op == NABLA_OP_FLASH_ATTN_EXT_BANDED && sinks->ne[1] == "
         "a->src[0]->ne[1] && (sinks->ne[2] == 1 || sinks->ne[2] == a->src[0]->ne[3]))",
         [](Ctx & c) { nabla_flash_attn_ext_add_sinks(nabla_flash_attn_ext(c.ctx, FA_QKV, nullptr, 1, 0, 0), c.f(4, 5)); }},
        {"nabla_nelements(sinks) == sinks->ne[0] || (a->op == NABLA_OP_FLASH_ATTN_EXT_BANDED && sinks->ne[1] == "
         "a->src[0]->ne[1] && (sinks->ne[2] == 1 || sinks->ne[2] == a->src[0]->ne[3]))",
         [](Ctx & c) {
             // The banded node may take larger sinks, so this row has to get further into the
             // condition than the one before it, where the plain node is refused for [4, 5]
             // because of its op.
             nabla_tensor * fb = nabla_flash_attn_ext_banded(c.ctx, FA_QKV, nullptr, c.f(3, 4, 5, 2), 1, 3);
             // Traced through the condition: 4 * 5 * 3 = 60 elements is not 4, so the first half
             // is false. The op is the banded one and ne[1] = 5 equals q->ne[1], but ne[2] = 3 is
             // neither 1 nor q->ne[3] = 2, so the second half is false as well.
             nabla_flash_attn_ext_add_sinks(fb, c.f(4, 5, 3));
         }},
        {"a->op == NABLA_OP_FLASH_ATTN_EXT",
         [](Ctx & c) {
             // The limit of 4 is a legal value, so the op is what fails. The banded node takes
             // sinks but not this setting, and the op is looked at before the limit, which the
             // next row tests with -1 on a plain node.
             nabla_flash_attn_ext_set_kv_max(nabla_flash_attn_ext_banded(c.ctx, FA_QKV, nullptr, c.f(3, 4, 5, 2), 1, 3), 4);
         }},
        {"n_kv_max >= 0",
         [](Ctx & c) { nabla_flash_attn_ext_set_kv_max(nabla_flash_attn_ext(c.ctx, FA_QKV, nullptr, 1, 0, 0), -1); }},

        // ---- rotary embedding
        {"(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\"",
         [](Ctx & c) { nabla_rope_ext(c.ctx, c.f(64, 4, 3), c.i(3), nullptr, 64, 1, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\"",
         [](Ctx & c) { nabla_rope_ext_inplace(c.ctx, c.f(64, 4, 3), c.i(3), nullptr, 64, 3, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"nabla_is_vector(b)",
         [](Ctx & c) { nabla_rope_ext(c.ctx, c.f(64, 4, 3), c.i(3, 2), nullptr, 64, 2, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"b->type == NABLA_TYPE_I32",
         [](Ctx & c) { nabla_rope_ext_back(c.ctx, c.f(64, 4, 3), c.f(3), nullptr, 64, 2, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"a->ne[2] * 4 == b->ne[0]",
         [](Ctx & c) { nabla_rope_ext(c.ctx, c.f(64, 4, 3), c.i(3), nullptr, 64, 8, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"a->ne[2] == b->ne[0]",
         [](Ctx & c) { nabla_rope_ext(c.ctx, c.f(64, 4, 3), c.i(12), nullptr, 64, 2, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"c->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_rope_ext(c.ctx, c.f(64, 4, 3), c.i(3), c.h(32), 64, 2, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"c->ne[0] >= n_dims / 2",
         [](Ctx & c) { nabla_rope_ext(c.ctx, c.f(64, 4, 3), c.i(3), c.f(31), 64, 2, 0, 1e4f, 1, 0, 1, 32, 1); }},
        {"a->ne[2] * 4 == b->ne[0]",
         [](Ctx & c) {
             // The sections add up to 8 + 12 + 12 + 0 = 32, half of the 64 rotary dimensions, so
             // they give no reason to refuse the call.
             const int sections[4] = {8, 12, 12, 0};
             // nabla_rope_multi wants four positions for each of the 3 entries in a->ne[2], 12 in
             // total, and gets 3. The mode is even, which satisfies the condition on its lowest
             // bit. The same text appears above for nabla_rope_ext with mode 8, whereas mode 2
             // wants exactly 3 positions.
             nabla_rope_multi(c.ctx, c.f(64, 4, 3), c.i(3), nullptr, 64, sections, 24, 0, 1e4f, 1, 0, 1, 32, 1);
         }},
        {"a->op == NABLA_OP_ROPE || a->op == NABLA_OP_ROPE_BACK",
         [](Ctx & c) { nabla_rope_set_n_offs(nabla_add(c.ctx, c.f(4), c.f(4)), 0); }},
        {"n_offs >= 0",
         [](Ctx & c) {
             // The inner call must build a valid rotary node, or a condition of nabla_rope_ext
             // would be reported instead. It rotates 32 of the 64 elements, and the offset is then
             // refused for being negative.
             nabla_rope_set_n_offs(nabla_rope_ext(c.ctx, c.f(64, 4, 3), c.i(3), nullptr, 32, 2, 0, 1e4f, 1, 0, 1, 32, 1), -2);
         }},
        {"mode != NABLA_ROPE_TYPE_VISION",
         [](Ctx & c) {
             // Adds up to 16, half of the 32 dimensions rotated below.
             const int sections[4] = {8, 8, 0, 0};
             // Has to succeed, so it passes 12 positions, four for each of the 3 entries in
             // a->ne[2]. The node carries the vision mode, which the setter then looks up.
             nabla_tensor * r = nabla_rope_multi(c.ctx, c.f(64, 4, 3), c.i(12), nullptr, 32, sections,
                                                 NABLA_ROPE_TYPE_VISION, 0, 1e4f, 1, 0, 1, 32, 1);
             // An offset of 2 is not negative and the node is a rotary one, so both earlier
             // conditions hold. What remains is that a vision node takes no offset through this
             // setter.
             nabla_rope_set_n_offs(r, 2);
         }},
        {"a->op == NABLA_OP_ROPE || a->op == NABLA_OP_ROPE_BACK",
         [](Ctx & c) { nabla_rope_get_yarn_rounding(nabla_add(c.ctx, c.f(4), c.f(4))); }},

        // ---- convolution, pooling, padding, resampling
        {"a->ne[2] == b->ne[2]",
         [](Ctx & c) { nabla_im2col(c.ctx, c.h(3, 3, 4, 8), c.f(10, 10, 5), 1, 1, 0, 0, 1, 1, true, F16); }},
        {"b->ne[1] == a->ne[1]",
         [](Ctx & c) { nabla_im2col(c.ctx, c.h(3, 4, 8), c.f(10, 5), 1, 0, 0, 0, 1, 0, false, F16); }},
        {"b->ne[3] == 1",
         [](Ctx & c) { nabla_im2col(c.ctx, c.h(3, 4, 8), c.f(10, 4, 1, 2), 1, 0, 0, 0, 1, 0, false, F16); }},
        {"(OW > 0) && \"b too small compared to a\"",
         [](Ctx & c) { nabla_im2col(c.ctx, c.h(3, 4, 8), c.f(2, 4), 1, 0, 0, 0, 1, 0, false, F16); }},
        {"(!is_2D || OH > 0) && \"b too small compared to a\"",
         [](Ctx & c) { nabla_im2col(c.ctx, c.h(3, 5, 4, 8), c.f(10, 2, 4), 1, 1, 0, 0, 1, 1, true, F16); }},
        {"b->ne[1] == a->ne[1]", [](Ctx & c) { nabla_conv_1d(c.ctx, c.h(3, 16, 32), c.f(100, 8, 2), 1, 1, 1); }},
        {"a->ne[2] == b->ne[2]",
         [](Ctx & c) { nabla_conv_2d_direct(c.ctx, c.h(3, 3, 4, 8), c.f(10, 10, 5), 1, 1, 0, 0, 1, 1); }},
        {"a->ne[2] == 1",
         [](Ctx & c) { nabla_conv_2d_dw_direct(c.ctx, c.f(3, 3, 2, 8), c.f(10, 10, 8), 1, 1, 0, 0, 1, 1); }},
        {"a->ne[3] == b->ne[2]",
         [](Ctx & c) { nabla_conv_2d_dw_direct(c.ctx, c.f(3, 3, 1, 8), c.f(10, 10, 4), 1, 1, 0, 0, 1, 1); }},
        {"nabla_is_matrix(b)", [](Ctx & c) { nabla_conv_transpose_1d(c.ctx, c.f(3, 8, 4), c.f(10, 4, 2), 1, 0, 1); }},
        {"a->ne[2] == b->ne[1]", [](Ctx & c) { nabla_conv_transpose_1d(c.ctx, c.f(3, 8, 4), c.f(10, 5), 1, 0, 1); }},
        {"a->ne[3] == 1", [](Ctx & c) { nabla_conv_transpose_1d(c.ctx, c.f(3, 8, 4, 2), c.f(10, 4), 1, 0, 1); }},
        {"p0 == 0", [](Ctx & c) { nabla_conv_transpose_1d(c.ctx, c.f(3, 8, 4), c.f(10, 4), 1, 1, 1); }},
        {"d0 == 1", [](Ctx & c) { nabla_conv_transpose_1d(c.ctx, c.f(3, 8, 4), c.f(10, 4), 1, 0, 2); }},
        {"nabla_is_matrix(a)", [](Ctx & c) { nabla_col2im_1d(c.ctx, c.f(96, 10, 2), 2, 32, 1); }},
        {"nabla_is_contiguous(a)", [](Ctx & c) { nabla_col2im_1d(c.ctx, c.tr(F32, 96, 10), 2, 32, 1); }},
        {"a->type == NABLA_TYPE_F32 || a->type == NABLA_TYPE_F16 || a->type == NABLA_TYPE_BF16",
         [](Ctx & c) { nabla_col2im_1d(c.ctx, c.i(96, 10), 2, 32, 1); }},
        {"s0 > 0", [](Ctx & c) { nabla_col2im_1d(c.ctx, c.f(96, 10), 0, 32, 1); }},
        {"oc > 0", [](Ctx & c) { nabla_col2im_1d(c.ctx, c.f(96, 10), 2, 0, 1); }},
        {"p0 >= 0", [](Ctx & c) { nabla_col2im_1d(c.ctx, c.f(96, 10), 2, 32, -1); }},
        {"K_OC == K * oc", [](Ctx & c) { nabla_col2im_1d(c.ctx, c.f(97, 10), 2, 32, 1); }},
        {"K > 0 && T_out > 0", [](Ctx & c) { nabla_col2im_1d(c.ctx, c.f(32, 1), 2, 32, 1); }},
        {"ne[0] > 0", [](Ctx & c) { nabla_pool_1d(c.ctx, c.f(5, 3), NABLA_OP_POOL_MAX, 8, 1, 0); }},
        {"ne[0] > 0", [](Ctx & c) { nabla_pool_2d(c.ctx, c.f(5, 5), NABLA_OP_POOL_AVG, 8, 2, 1, 1, 0, 0); }},
        {"ne[1] > 0", [](Ctx & c) { nabla_pool_2d(c.ctx, c.f(5, 5), NABLA_OP_POOL_AVG, 2, 8, 1, 1, 0, 0); }},
        {"p0 >= 0", [](Ctx & c) { nabla_pad_reflect_1d(c.ctx, c.f(5, 3), -1, 0); }},
        {"p1 >= 0", [](Ctx & c) { nabla_pad_reflect_1d(c.ctx, c.f(5, 3), 0, -1); }},
        {"p0 < a->ne[0]", [](Ctx & c) { nabla_pad_reflect_1d(c.ctx, c.f(5, 3), 5, 0); }},
        {"p1 < a->ne[0]", [](Ctx & c) { nabla_pad_reflect_1d(c.ctx, c.f(5, 3), 4, 5); }},
        {"nabla_is_contiguous(a)", [](Ctx & c) { nabla_pad_reflect_1d(c.ctx, c.tr(F32, 5, 3), 1, 1); }},
        {"a->type == NABLA_TYPE_F32", [](Ctx & c) { nabla_pad_reflect_1d(c.ctx, c.h(5, 3), 1, 1); }},
        {"a->nb[0] == nabla_type_size(a->type)", [](Ctx & c) { nabla_roll(c.ctx, c.tr(F32, 5, 3), 0, 0, 0, 0); }},
        {"shift0 > -a->ne[0] && shift0 < a->ne[0]", [](Ctx & c) { nabla_roll(c.ctx, c.f(5, 3), 5, 0, 0, 0); }},
        {"shift1 > -a->ne[1] && shift1 < a->ne[1]", [](Ctx & c) { nabla_roll(c.ctx, c.f(5, 3), -4, -3, 0, 0); }},
        {"shift2 > -a->ne[2] && shift2 < a->ne[2]", [](Ctx & c) { nabla_roll(c.ctx, c.f(5, 3), 0, 0, 1, 0); }},
        {"shift3 > -a->ne[3] && shift3 < a->ne[3]", [](Ctx & c) { nabla_roll(c.ctx, c.f(5, 3, 2, 2), 0, 0, 0, -2); }},
        {"(mode & 0xFF) < NABLA_SCALE_MODE_COUNT", [](Ctx & c) { nabla_interpolate(c.ctx, c.f(4, 4), 8, 8, 1, 1, 3); }},
        {"!(mode & NABLA_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == NABLA_SCALE_MODE_BILINEAR",
         [](Ctx & c) { nabla_interpolate(c.ctx, c.f(4, 4), 8, 8, 1, 1, 0x200); }},
        {"!(mode & NABLA_SCALE_FLAG_ANTIALIAS) || (mode & 0xFF) == NABLA_SCALE_MODE_BILINEAR",
         [](Ctx & c) { nabla_upscale(c.ctx, c.f(4, 4), 2, NABLA_SCALE_MODE_BICUBIC | NABLA_SCALE_FLAG_ANTIALIAS); }},
        {"a->type == NABLA_TYPE_F32", [](Ctx & c) { nabla_interpolate(c.ctx, c.h(4, 4), 8, 8, 1, 1, 1); }},
        {"scale_factor > 1", [](Ctx & c) { nabla_upscale(c.ctx, c.f(4, 4), 1, 0); }},

        // ---- sequence state
        {"nabla_is_3d(sx)", [](Ctx & c) { nabla_ssm_conv(c.ctx, c.f(6, 8, 1, 2), c.f(4, 8)); }},
        {"nabla_is_matrix(c)", [](Ctx & c) { nabla_ssm_conv(c.ctx, c.f(6, 8, 1), c.f(4, 8, 2)); }},
        {"sx->ne[1] == d_inner", [](Ctx & c) { nabla_ssm_conv(c.ctx, c.f(6, 8, 1), c.f(4, 7)); }},
        {"n_t >= 0", [](Ctx & c) { nabla_ssm_conv(c.ctx, c.f(2, 8, 1), c.f(4, 8)); }},
        {"K >= 1", [](Ctx & c) { Scan(c).run(c, 0); }},
        {"K <= INT32_MAX", [](Ctx & c) { Scan(c).run(c, (int64_t) INT32_MAX + 1); }},
        {"nabla_is_contiguous(s)", [](Ctx & c) { Scan s(c); s.s = c.tr(F32, 16, 8); s.run(c); }},
        {"nabla_is_contiguous(A)", [](Ctx & c) { Scan s(c); s.A = c.tr(F32, 2, 4); s.run(c); }},
        {"x->nb[0] == nabla_type_size(x->type)", [](Ctx & c) { Scan s(c); s.x = c.tr(F32, 8, 4); s.run(c); }},
        {"nabla_are_same_shape(B, C)", [](Ctx & c) { Scan s(c); s.C = c.f(16, 2, 5, 2); s.run(c); }},
        {"ids->type == NABLA_TYPE_I32", [](Ctx & c) { Scan s(c); s.ids = c.f(2); s.run(c); }},
        {"dt->ne[0] == n_head", [](Ctx & c) { Scan s(c); s.dt = c.f(3, 5, 2); s.run(c); }},
        {"nabla_is_3d(dt)", [](Ctx & c) { Scan s(c); s.dt = c.f(4, 5, 2, 2); s.run(c); }},
        {"s->ne[1] == head_dim", [](Ctx & c) { Scan s(c); s.s = c.f(16, 7, 4, 3); s.run(c); }},
        {"B->ne[0] == d_state", [](Ctx & c) { Scan s(c); s.B = s.C = c.f(8, 1, 5, 2); s.run(c); }},
        {"ids->ne[0] == n_seqs", [](Ctx & c) { Scan s(c); s.ids = c.i(3); s.run(c); }},
        {"nabla_is_vector(ids)", [](Ctx & c) { Scan s(c); s.ids = c.i(2, 2); s.run(c); }},
        {"A->ne[1] == n_head", [](Ctx & c) { Scan s(c); s.A = c.f(1, 3); s.run(c); }},
        {"nabla_is_matrix(A)", [](Ctx & c) { Scan s(c); s.A = c.f(1, 4, 2); s.run(c); }},
        {"A->ne[0] == d_state", [](Ctx & c) { Scan s(c); s.A = c.f(8, 4); s.run(c); }},
        {"K == 1", [](Ctx & c) { Scan s(c); s.A = c.f(16, 4); s.run(c, 2); }},
        {"nabla_is_contiguous(k)",
         [](Ctx & c) { nabla_rwkv_wkv6(c.ctx, c.tr(F32, 8, 2), c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(128, 1)); }},
        {"v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens",
         [](Ctx & c) { nabla_rwkv_wkv6(c.ctx, c.f(8, 2, 3), c.f(8, 2, 2), c.f(8, 2, 3), c.f(8, 2), c.f(8, 2, 3), c.f(128, 1)); }},
        {"r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens",
         [](Ctx & c) { nabla_rwkv_wkv6(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 1, 3), c.f(8, 2), c.f(8, 2, 3), c.f(128, 1)); }},
        {"td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens",
         [](Ctx & c) { nabla_rwkv_wkv6(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2), c.f(4, 2, 3), c.f(128, 1)); }},
        {"nabla_nelements(state) == S * S * H * n_seqs",
         [](Ctx & c) { nabla_rwkv_wkv6(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2), c.f(8, 2, 3), c.f(127, 1)); }},
        {"nabla_is_contiguous(state)",
         [](Ctx & c) { nabla_gated_linear_attn(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.tr(F32, 64, 2), 1); }},
        {"q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens",
         [](Ctx & c) { nabla_gated_linear_attn(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 2), c.f(8, 2, 3), c.f(128, 1), 1); }},
        {"g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens",
         [](Ctx & c) { nabla_gated_linear_attn(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 2), c.f(128, 1), 1); }},
        {"nabla_nelements(state) == S * S * H * n_seqs",
         [](Ctx & c) { nabla_gated_linear_attn(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(100, 2), 1); }},
        {"nabla_is_contiguous(b)",
         [](Ctx & c) {
             // The transposed tensor is [8, 2], so its third dimension is 1 and not 3, and the
             // shape condition on b would fail too. The row therefore also fixes the order: layout
             // is checked before shape.
             nabla_rwkv_wkv7(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.tr(F32, 8, 2), c.f(128, 1));
         }},
        {"w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens",
         [](Ctx & c) {
             // The second operand covers 2 tokens where the others cover 3. The state stays at 8 *
             // 8 * 2 * 1 = 128 elements, so its size is not in question.
             nabla_rwkv_wkv7(c.ctx, c.f(8, 2, 3), c.f(8, 2, 2), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(128, 1));
         }},
        {"b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens",
         [](Ctx & c) {
             // The sixth operand has H = 1 against 2 in the others. It is contiguous, so unlike
             // the first of these three rows it passes the layout check and reaches the shape
             // condition.
             nabla_rwkv_wkv7(c.ctx, c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 2, 3), c.f(8, 1, 3), c.f(128, 1));
         }},
        {"nabla_is_contiguous_rows(q)",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.tr(F32, 8, 2), c.f(8, 2), c.f(8, 2), c.f(1, 2), c.f(1, 2), c.f(8, 8, 2), 1); }},
        {"q->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.h(8, 2), c.f(8, 2), c.f(8, 2), c.f(1, 2), c.f(1, 2), c.f(8, 8, 2), 1); }},
        {"state->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(1, 2), c.f(1, 2), c.h(8, 8, 2), 1); }},
        {"g->ne[0] == 1 || g->ne[0] == S_v",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(2, 2), c.f(1, 2), c.f(8, 8, 2), 1); }},
        {"beta->ne[0] == 1",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(2, 2), c.f(8, 8, 2), 1); }},
        {"state->ne[1] == S_v",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(1, 2), c.f(1, 2), c.f(8, 4, 2), 1); }},
        {"state->ne[2] == H",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(1, 2), c.f(1, 2), c.f(8, 8, 3), 1); }},
        {"state->ne[3] == n_seqs",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(1, 2), c.f(1, 2), c.f(8, 8, 2, 2), 1); }},
        {"K >= 1",
         [](Ctx & c) { nabla_gated_delta_net(c.ctx, c.f(8, 2), c.f(8, 2), c.f(8, 2), c.f(1, 2), c.f(1, 2), c.f(8, 8, 2), 0); }},

        // ---- selection
        {"q->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_lightning_indexer(c.ctx, c.h(32, 4, 3, 1), c.f(32, 1, 9, 1), c.f(4, 3, 1, 1), c.h(9, 3)); }},
        {"mask->type == NABLA_TYPE_F16",
         [](Ctx & c) { nabla_lightning_indexer(c.ctx, c.f(32, 4, 3, 1), c.f(32, 1, 9, 1), c.f(4, 3, 1, 1), c.f(9, 3)); }},
        {"mask->ne[0] == k->ne[2]",
         [](Ctx & c) { nabla_lightning_indexer(c.ctx, c.f(32, 4, 3, 1), c.f(32, 1, 9, 1), c.f(4, 3, 1, 1), c.h(8, 3)); }},
        {"k->ne[1] == 1",
         [](Ctx & c) { nabla_lightning_indexer(c.ctx, c.f(32, 4, 3, 1), c.f(32, 2, 9, 1), c.f(4, 3, 1, 1), c.h(9, 3)); }},
        {"weights->ne[3] % mask->ne[3] == 0",
         [](Ctx & c) { nabla_lightning_indexer(c.ctx, c.f(32, 4, 3, 2), c.f(32, 1, 9, 2), c.f(4, 3, 1, 2), c.h(9, 3, 1, 3)); }},
        {"a->ne[0] <= INT32_MAX",
         [](Ctx & c) { nabla_argsort(c.ctx, c.f((int64_t) INT32_MAX + 1), NABLA_SORT_ORDER_ASC); }},
        {"a->ne[0] >= k", [](Ctx & c) { nabla_argsort_top_k(c.ctx, c.f(8, 3), 9); }},
        {"a->ne[0] >= k", [](Ctx & c) { nabla_top_k(c.ctx, c.f(8, 3), 9); }},
        {"mask->type == NABLA_TYPE_F16 || mask->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.i(16, 4), c.i(8, 4), nullptr, nullptr, nullptr); }},
        {"mask->nb[0] == nabla_type_size(mask->type)",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.tr(F16, 16, 4), c.i(8, 4), nullptr, nullptr, nullptr); }},
        {"top_k->type == NABLA_TYPE_I32",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.f(8, 4), nullptr, nullptr, nullptr); }},
        {"nabla_nrows(mask) > 0 || nabla_nrows(top_k) == 0",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4, 0), c.i(8, 4, 2), nullptr, nullptr, nullptr); }},
        {"top_k->ne[1] % mask->ne[1] == 0 && top_k->ne[2] % mask->ne[2] == 0 && top_k->ne[3] % mask->ne[3] == 0",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 3), c.i(8, 4), nullptr, nullptr, nullptr); }},
        {"score->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.i(8, 4), c.h(16, 4), nullptr, nullptr); }},
        {"score->ne[1] == top_k->ne[1] && score->ne[2] == top_k->ne[2] && score->ne[3] == top_k->ne[3]",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.i(8, 4), c.f(16, 2), nullptr, nullptr); }},
        {"blocks->type == NABLA_TYPE_I32",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.i(8, 4), nullptr, c.f(4, 4), nullptr); }},
        {"blocks->ne[2] == 1 && blocks->ne[3] == 1",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.i(8, 4), nullptr, c.i(4, 4, 2), nullptr); }},
        {"!score || blocks->ne[1] == score->ne[0]",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.i(8, 4), c.f(6, 4), c.i(4, 5), nullptr); }},
        {"extra->type == NABLA_TYPE_I32",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.i(8, 4), nullptr, nullptr, c.f(2, 4)); }},
        {"extra->ne[1] == top_k->ne[1] && extra->ne[2] == top_k->ne[2] && extra->ne[3] == top_k->ne[3]",
         [](Ctx & c) { nabla_top_k_mask(c.ctx, c.h(16, 4), c.i(8, 4), nullptr, nullptr, c.i(2, 3)); }},

        // ---- hyper-connections
        {"x->type == NABLA_TYPE_F32", [](Ctx & c) { nabla_dsv4_hc_pre(c.ctx, c.h(16, 4, 3), c.f(4, 3)); }},
        {"weights->type == NABLA_TYPE_F32", [](Ctx & c) { nabla_dsv4_hc_pre(c.ctx, c.f(16, 4, 3), c.h(4, 3)); }},
        {"hc > 0", [](Ctx & c) { nabla_dsv4_hc_pre(c.ctx, c.f(16, 0, 3), c.f(0, 3)); }},
        {"x->ne[3] == 1", [](Ctx & c) { nabla_dsv4_hc_pre(c.ctx, c.f(16, 4, 3, 2), c.f(4, 3)); }},
        {"weights->ne[0] == hc", [](Ctx & c) { nabla_dsv4_hc_pre(c.ctx, c.f(16, 4, 3), c.f(16, 4, 3)); }},
        {"weights->ne[0] == n_embd", [](Ctx & c) { nabla_dsv4_hc_pre_full(c.ctx, c.f(16, 4, 3), c.f(4, 3), 1); }},
        {"weights->ne[2] == n_tokens", [](Ctx & c) { nabla_dsv4_hc_pre_full(c.ctx, c.f(16, 4, 3), c.f(16, 4, 2), 1); }},
        {"weights->ne[3] == 1", [](Ctx & c) { nabla_dsv4_hc_pre(c.ctx, c.f(16, 4, 3), c.f(4, 3, 1, 2)); }},
        {"post->type == NABLA_TYPE_F32",
         [](Ctx & c) { nabla_dsv4_hc_post(c.ctx, c.f(16, 3), c.f(16, 4, 3), c.h(4, 3), nullptr); }},
        {"residual->ne[0] == n_embd",
         [](Ctx & c) { nabla_dsv4_hc_post(c.ctx, c.f(16, 3), c.f(8, 4, 3), c.f(4, 3), nullptr); }},
        {"post->ne[0] == hc", [](Ctx & c) { nabla_dsv4_hc_post(c.ctx, c.f(16, 3), c.f(16, 4, 3), c.f(3, 3), nullptr); }},
        {"comb->ne[1] == hc",
         [](Ctx & c) { nabla_dsv4_hc_post(c.ctx, c.f(16, 3), c.f(16, 4, 3), c.f(4, 3), c.f(4, 3, 3)); }},
        {"comb->ne[2] == n_tokens",
         [](Ctx & c) { nabla_dsv4_hc_post(c.ctx, c.f(16, 3), c.f(16, 4, 3), c.f(4, 3), c.f(4, 4, 2)); }},
        {"n_iter > 0", [](Ctx & c) { nabla_dsv4_hc_comb(c.ctx, c.f(24, 3), c.f(3), c.f(24), 1e-6f, 0); }},
        {"hc > 0", [](Ctx & c) { nabla_dsv4_hc_comb(c.ctx, c.f(20, 3), c.f(3), c.f(20), 1e-6f, 20); }},
        {"hc == 4", [](Ctx & c) { nabla_dsv4_hc_comb(c.ctx, c.f(15, 3), c.f(3), c.f(15), 1e-6f, 20); }},
        {"mixes->ne[2] == 1", [](Ctx & c) { nabla_dsv4_hc_comb(c.ctx, c.f(24, 3, 2), c.f(3), c.f(24), 1e-6f, 20); }},
        {"scale->ne[0] >= 3", [](Ctx & c) { nabla_dsv4_hc_comb(c.ctx, c.f(24, 3), c.f(2), c.f(24), 1e-6f, 20); }},
        {"base->ne[0] == hc_mix_dim", [](Ctx & c) { nabla_dsv4_hc_comb(c.ctx, c.f(24, 3), c.f(3), c.f(23), 1e-6f, 20); }},
    };
    // The reference stays valid after the call because the table is static, which lets the test
    // keep references to single rows.
    return table;
}

} // namespace

// Runs each row in a child process and compares what it prints with the text of the row.
// GoogleTest runs suites whose names end in DeathTest before the others, so keep that ending. The
// checks are EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
TEST(OpsPreconditionsDeathTest, EachConditionAbortsWithItsText) {
    // In the fast style on POSIX the child is a fork that goes straight on to the statement. The
    // threadsafe style would start the test binary again for each row and rerun the loop up to
    // that point. GoogleTest restores its flags after a test, so the setting does not reach other
    // tests.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto & table = cases();
    // Counts with an index because the trace prints it as the row number, starting at 0.
    for (size_t n = 0; n < table.size(); ++n) {
        const Case & k = table[n];
        // Many rows share a text, for example nabla_can_repeat(b, a) for add, sub, mul and div, so
        // the text alone would not identify a failing row. The trace is dropped at the end of each
        // iteration.
        SCOPED_TRACE(testing::Message() << "row " << n << ": " << k.text);
        // A new context for each row keeps operands from piling up across the table. It is created
        // before the death check, so its setup is not part of the statement that is expected to
        // die. With a forked child, tensors built by the row exist in the child's copy and the
        // parent frees an unused context.
        Ctx c;
        // The surrounding words make short texts exact. For the row "mask" this gives
        // "NABLA_ASSERT(mask) failed", which is not found in a report about mask->type or
        // mask->ne[0], because the closing bracket has to follow directly. Starting from
        // std::string makes the + join text instead of adding pointers.
        const std::string want = std::string("NABLA_ASSERT(") + k.text + ") failed";
        // the report "<file>:<line>: <condition>" ends the output
        const auto located = [want](const std::string & err) { return tarn_test::is_fatal_report(err, want); };
        // The matchers see what the child wrote to stderr. HasSubstr compares literally, whereas a
        // bare string would be taken as a regular expression, and these conditions are full of
        // brackets, stars and bars. Both matchers must accept the output. If an earlier condition
        // stops the call, its different text fails the row; if no condition stops it, the child
        // returns from the call and GoogleTest reports that it did not die.
        EXPECT_DEATH(k.fn(c), testing::AllOf(testing::HasSubstr(want), testing::Truly(located)));
    }
}

// Stride words: strides that do fit are stored unchanged.
TEST(OpsPreconditions, SetStridesThatFitAreKept) {
    // No death check is needed here, since the call is expected to succeed, so the whole test runs
    // in the test process and can inspect the resulting tensor.
    Ctx c;
    // 2^28 elements of 4 bytes give nb1 = 2^30, and nb2 and nb3 stay the same because the
    // remaining dimensions are 1. That is within INT32_MAX, 2^31 - 1. Doubling the first dimension
    // would give 2^31, the value refused by the nb1 row of the table.
    nabla_tensor * a = c.f((int64_t) 1 << 28); // every stride is 2^30
    // Meets the conditions that the table breaks one at a time: the target has at least as many
    // elements as the 4 being set, and the offset 8 is below 2^30.
    nabla_tensor * s = nabla_set_1d(c.ctx, a, c.f(4), 8);
    // The first three words hold the strides of a. A narrowing or scaling on the way would change
    // the value, since 2^30 needs 31 bits including the zeros below its single set bit.
    EXPECT_EQ(s->op_params[0], 1 << 30);
    EXPECT_EQ(s->op_params[1], 1 << 30);
    EXPECT_EQ(s->op_params[2], 1 << 30);
    // The offset follows the strides as the fourth word and is stored as it was passed in.
    EXPECT_EQ(s->op_params[3], 8);
}
