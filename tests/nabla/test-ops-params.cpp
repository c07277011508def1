// Node layout of the operation constructors: op code, result type and shape, every parameter
// word and the source slots. Backends read exactly these fields, so each row pins one interface.
#include <gtest/gtest.h>

#include "nabla.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Owns one context for the length of a test or row. Copying is deleted because two copies would
// free the same context. By default the pool is 1 MiB and holds records without tensor data, so
// large shapes such as 4096 x 11008 cost nothing.
struct Ctx {
    nabla_context * ctx;
    explicit Ctx(bool no_alloc = true, size_t mem = 1 << 20) { ctx = nabla_init({mem, nullptr, no_alloc}); }
    ~Ctx() { nabla_free(ctx); }
    Ctx(const Ctx &)             = delete;
    Ctx & operator=(const Ctx &) = delete;

    // Creates a named tensor with omitted dimensions set to 1. The name matters: check_row
    // identifies sources by it, so two sources of one node need different names.
    nabla_tensor * t(const char * name, nabla_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                     int64_t ne3 = 1) {
        nabla_tensor * r = nabla_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        nabla_set_name(r, name);
        return r;
    }
    nabla_tensor * f32(const char * name, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(name, NABLA_TYPE_F32, ne0, ne1, ne2, ne3);
    }
};

// One expected parameter word, kept as raw bits because the same array holds both integers and
// floats.
struct Word {
    int      i;
    uint32_t bits;
};

// Negative values keep their two's complement pattern, so -4 is compared as 0xFFFFFFFC.
Word I(int i, int32_t v) { return {i, (uint32_t) v}; }

// Copies the bits instead of converting the value: 1.0f becomes 0x3F800000. The comparison is
// therefore exact, without tolerance, and an expected float must be computed in the same precision
// as the stored one.
Word F(int i, float v) {
    uint32_t b;
    memcpy(&b, &v, sizeof(b));
    return {i, b};
}

using Shape = std::array<int64_t, 4>;

// Expected layout of one constructed node. The build function receives a fresh Ctx and returns the
// node to examine; the other fields are what check_row compares it with.
struct Row {
    const char *                             what;
    std::function<nabla_tensor *(Ctx &)>     build;
    nabla_op                                 op;
    nabla_type                               type;
    Shape                                    ne;
    std::vector<Word>                        words;    // all other words must be 0
    std::vector<std::string>                 srcs;     // names by slot, "" for null; later slots null
    const char *                             view_of;  // name of the tensor the result views, or null
};

// A null slot and an unnamed tensor both give an empty string, so a source has to be named for its
// presence to be noticed.
std::string src_name(const nabla_tensor * t) { return t ? std::string(t->name) : std::string(); }

// Builds the row's node in a context of its own and compares it field by field. The fatal
// assertions leave only this function, so the caller's loop goes on to the next row.
void check_row(const Row & r) {
    SCOPED_TRACE(r.what);
    Ctx c;
    nabla_tensor * n = r.build(c);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->op, r.op) << nabla_op_name(n->op);
    EXPECT_EQ(n->type, r.type);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(n->ne[d], r.ne[d]) << "dimension " << d;
    }
    // Starts from all zeros and overlays the listed words, so a constructor that writes an
    // unlisted word fails as well. Word indices must lie in 0..15.
    uint32_t expect[16] = {};
    for (const Word & w : r.words) {
        expect[w.i] = w.bits;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ((uint32_t) n->op_params[i], expect[i]) << "word " << i;
    }
    // Walks all source slots, not just the listed ones, so an extra source in a later slot is
    // caught. An empty string in the middle of the list stands for a gap, as in the rows with a
    // missing mask.
    for (int i = 0; i < NABLA_MAX_SRC; ++i) {
        const std::string want = i < (int) r.srcs.size() ? r.srcs[i] : std::string();
        EXPECT_EQ(src_name(n->src[i]), want) << "src " << i;
    }
    // An in-place result has to view the named tensor from offset 0 and take its name with a
    // suffix: a view of "a" is called "a (view)".
    if (r.view_of) {
        ASSERT_NE(n->view_src, nullptr);
        EXPECT_STREQ(n->view_src->name, r.view_of);
        EXPECT_EQ(n->view_offs, 0u);
        EXPECT_EQ(std::string(n->name), std::string(r.view_of) + " (view)");
    } else {
        EXPECT_EQ(n->view_src, nullptr);
        // a fresh result is dense
        EXPECT_TRUE(nabla_is_contiguous(n));
    }
}

constexpr nabla_type f32 = NABLA_TYPE_F32, f16 = NABLA_TYPE_F16, i32 = NABLA_TYPE_I32;

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(OpsParams, UnaryWrappersCarryTheirSubOp) {
    using Fn = nabla_tensor * (*) (nabla_context *, nabla_tensor *);
    // A wrapper, the sub-operation it must record, and whether its result must be a view of the
    // input.
    struct W {
        Fn             fn;
        nabla_unary_op sub;
        bool           inplace;
    };
    const W table[] = {
        {nabla_abs, NABLA_UNARY_OP_ABS, false},
        {nabla_sgn, NABLA_UNARY_OP_SGN, false},
        {nabla_neg, NABLA_UNARY_OP_NEG, false},
        {nabla_step, NABLA_UNARY_OP_STEP, false},
        {nabla_tanh, NABLA_UNARY_OP_TANH, false},
        {nabla_elu, NABLA_UNARY_OP_ELU, false},
        {nabla_relu, NABLA_UNARY_OP_RELU, false},
        {nabla_relu_inplace, NABLA_UNARY_OP_RELU, true},
        {nabla_sigmoid, NABLA_UNARY_OP_SIGMOID, false},
        {nabla_gelu, NABLA_UNARY_OP_GELU, false},
        {nabla_gelu_inplace, NABLA_UNARY_OP_GELU, true},
        {nabla_gelu_quick, NABLA_UNARY_OP_GELU_QUICK, false},
        {nabla_silu, NABLA_UNARY_OP_SILU, false},
        {nabla_silu_inplace, NABLA_UNARY_OP_SILU, true},
        {nabla_hardswish, NABLA_UNARY_OP_HARDSWISH, false},
        {nabla_hardsigmoid, NABLA_UNARY_OP_HARDSIGMOID, false},
        {nabla_exp, NABLA_UNARY_OP_EXP, false},
        {nabla_softplus, NABLA_UNARY_OP_SOFTPLUS, false},
        {nabla_gelu_erf, NABLA_UNARY_OP_GELU_ERF, false},
        {nabla_floor, NABLA_UNARY_OP_FLOOR, false},
        {nabla_ceil, NABLA_UNARY_OP_CEIL, false},
        {nabla_round, NABLA_UNARY_OP_ROUND, false},
    };
    for (const W & w : table) {
        SCOPED_TRACE(nabla_unary_op_name(w.sub));
        Ctx c;
        // An f16 input shows that the result type follows the source; with f32 a hard-coded result
        // type would go unnoticed.
        nabla_tensor * a = c.t("a", f16, 6, 5, 2);
        nabla_tensor * n = w.fn(c.ctx, a);
        EXPECT_EQ(n->op, NABLA_OP_UNARY);
        EXPECT_EQ(n->op_params[0], (int32_t) w.sub);
        // The sub-operation is read both as a raw word and through the accessor, so the two must
        // agree on word 0.
        EXPECT_EQ(nabla_get_unary_op(n), w.sub);
        EXPECT_EQ(n->type, f16);
        EXPECT_TRUE(nabla_are_same_shape(n, a));
        EXPECT_EQ(n->src[0], a);
        EXPECT_EQ(n->src[1], nullptr);
        // The in-place variants differ from the plain ones in this field alone; operation,
        // sub-operation, shape and source are the same.
        EXPECT_EQ(n->view_src, w.inplace ? a : nullptr);
        // These wrappers take no arguments besides the tensor, so the words after the
        // sub-operation must stay 0.
        for (int i = 1; i < 16; ++i) {
            EXPECT_EQ(n->op_params[i], 0);
        }
    }
}

TEST(OpsParams, InPlaceResultSharesDataAndIsNamedAsView) {
    // Data has to be allocated here. In a no-alloc context tensors have null data pointers, and
    // comparing them would prove nothing.
    Ctx c(false, 1 << 16);
    nabla_tensor * a = c.f32("act", 8, 3);
    nabla_tensor * g = nabla_gelu_inplace(c.ctx, a);
    EXPECT_STREQ(g->name, "act (view)");
    EXPECT_EQ(g->data, a->data);
    EXPECT_EQ(g->view_src, a);
    nabla_tensor * n = nabla_gelu(c.ctx, a);
    EXPECT_NE(n->data, a->data);
    // A fresh result has no name of its own until a graph is built, unlike the view above, which
    // is named at construction.
    EXPECT_STREQ(n->name, "");
}

// Shapes worth tracing: arange from 0 to 10 in steps of 3 has ceil(10 / 3) = 4 elements, and
// concat adds up the joined dimension, 4 + 5 = 9. sum keeps f16 while mean turns it into f32.
// set_1d records the strides of an f32 {8, 4, 2} tensor, 8 * 4 = 32, 32 * 4 = 128 and 128 * 2 =
// 256 bytes, then the byte offset 12 and a 0 for not in place.
TEST(OpsParams, ElementWiseFamilies) {
    // Gated units put the variant in word 0 and the swapped flag in word 1. With one input the row
    // length is halved, 9 / 2 = 4 by integer division; the split forms take two inputs and keep
    // the length. The xielu words pass the first two arguments through softplus: 0 gives ln 2,
    // while 25 and 21 come out unchanged in float precision. Word 1 also has the third argument
    // added, 25 + 0.5 = 25.5.
    const std::vector<Row> rows = {
        {"unary expm1", [](Ctx & c) { return nabla_unary(c.ctx, c.f32("a", 4, 3), NABLA_UNARY_OP_EXPM1); },
         NABLA_OP_UNARY, f32, {4, 3, 1, 1}, {I(0, 14)}, {"a"}, nullptr},
        {"unary_inplace trunc",
         [](Ctx & c) { return nabla_unary_inplace(c.ctx, c.f32("a", 4, 3), NABLA_UNARY_OP_TRUNC); },
         NABLA_OP_UNARY, f32, {4, 3, 1, 1}, {I(0, 21)}, {"a"}, "a"},
        {"xielu large coef_neg is taken as is",
         [](Ctx & c) { return nabla_xielu(c.ctx, c.f32("a", 4, 3), 25.0f, 0.0f, 0.5f, 1e-6f); },
         NABLA_OP_UNARY, f32, {4, 3, 1, 1}, {I(0, 17), F(1, 25.5f), F(2, logf(2.0f)), F(3, 0.5f), F(4, 1e-6f)},
         {"a"}, nullptr},
        {"xielu zero coef_neg stores ln 2 + beta",
         [](Ctx & c) { return nabla_xielu(c.ctx, c.f32("a", 4), 0.0f, 21.0f, 0.25f, 0.0f); },
         NABLA_OP_UNARY, f32, {4, 1, 1, 1}, {I(0, 17), F(1, logf(2.0f) + 0.25f), F(2, 21.0f), F(3, 0.25f)},
         {"a"}, nullptr},

        {"reglu", [](Ctx & c) { return nabla_reglu(c.ctx, c.f32("a", 10, 3)); }, NABLA_OP_GLU, f32, {5, 3, 1, 1},
         {I(0, 0)}, {"a"}, nullptr},
        {"reglu_split", [](Ctx & c) { return nabla_reglu_split(c.ctx, c.f32("a", 10, 3), c.f32("b", 10, 3)); },
         NABLA_OP_GLU, f32, {10, 3, 1, 1}, {I(0, 0)}, {"a", "b"}, nullptr},
        {"geglu", [](Ctx & c) { return nabla_geglu(c.ctx, c.f32("a", 10, 3)); }, NABLA_OP_GLU, f32, {5, 3, 1, 1},
         {I(0, 1)}, {"a"}, nullptr},
        {"geglu_split", [](Ctx & c) { return nabla_geglu_split(c.ctx, c.f32("a", 10, 3), c.f32("b", 10, 3)); },
         NABLA_OP_GLU, f32, {10, 3, 1, 1}, {I(0, 1)}, {"a", "b"}, nullptr},
        {"swiglu of odd rows halves down", [](Ctx & c) { return nabla_swiglu(c.ctx, c.t("a", f16, 9, 3, 2)); },
         NABLA_OP_GLU, f16, {4, 3, 2, 1}, {I(0, 2)}, {"a"}, nullptr},
        {"swiglu_swapped", [](Ctx & c) { return nabla_swiglu_swapped(c.ctx, c.f32("a", 8, 3)); }, NABLA_OP_GLU,
         f32, {4, 3, 1, 1}, {I(0, 2), I(1, 1)}, {"a"}, nullptr},
        {"swiglu_split keeps length",
         [](Ctx & c) { return nabla_swiglu_split(c.ctx, c.f32("a", 9, 3), c.f32("b", 9, 3)); }, NABLA_OP_GLU, f32,
         {9, 3, 1, 1}, {I(0, 2)}, {"a", "b"}, nullptr},
        {"swiglu_oai",
         [](Ctx & c) { return nabla_swiglu_oai(c.ctx, c.f32("a", 8, 3), c.f32("b", 8, 3), 1.702f, 7.0f); },
         NABLA_OP_GLU, f32, {8, 3, 1, 1}, {I(0, 3), F(2, 1.702f), F(3, 7.0f)}, {"a", "b"}, nullptr},
        {"geglu_erf", [](Ctx & c) { return nabla_geglu_erf(c.ctx, c.f32("a", 8, 3)); }, NABLA_OP_GLU, f32,
         {4, 3, 1, 1}, {I(0, 4)}, {"a"}, nullptr},
        {"geglu_erf_split",
         [](Ctx & c) { return nabla_geglu_erf_split(c.ctx, c.f32("a", 8, 3), c.f32("b", 8, 3)); }, NABLA_OP_GLU,
         f32, {8, 3, 1, 1}, {I(0, 4)}, {"a", "b"}, nullptr},
        {"geglu_quick_split",
         [](Ctx & c) { return nabla_geglu_quick_split(c.ctx, c.f32("a", 8, 3), c.f32("b", 8, 3)); }, NABLA_OP_GLU,
         f32, {8, 3, 1, 1}, {I(0, 5)}, {"a", "b"}, nullptr},
        {"swiglu_clamp_split leaves word 2",
         [](Ctx & c) { return nabla_swiglu_clamp_split(c.ctx, c.f32("a", 8, 3), c.f32("b", 8, 3), 7.0f); },
         NABLA_OP_GLU, f32, {8, 3, 1, 1}, {I(0, 6), F(3, 7.0f)}, {"a", "b"}, nullptr},

        {"add broadcast", [](Ctx & c) { return nabla_add(c.ctx, c.f32("a", 4096, 7), c.f32("b", 4096)); },
         NABLA_OP_ADD, f32, {4096, 7, 1, 1}, {}, {"a", "b"}, nullptr},
        {"add_inplace", [](Ctx & c) { return nabla_add_inplace(c.ctx, c.f32("a", 16, 7), c.f32("b", 16, 7)); },
         NABLA_OP_ADD, f32, {16, 7, 1, 1}, {}, {"a", "b"}, "a"},
        {"sub", [](Ctx & c) { return nabla_sub(c.ctx, c.f32("a", 16, 7), c.f32("b", 1, 7)); }, NABLA_OP_SUB, f32,
         {16, 7, 1, 1}, {}, {"a", "b"}, nullptr},
        {"mul", [](Ctx & c) { return nabla_mul(c.ctx, c.t("a", f16, 16, 7), c.f32("b", 16)); }, NABLA_OP_MUL, f16,
         {16, 7, 1, 1}, {}, {"a", "b"}, nullptr},
        {"div", [](Ctx & c) { return nabla_div(c.ctx, c.f32("a", 16, 7, 2), c.f32("b", 1, 1, 2)); }, NABLA_OP_DIV,
         f32, {16, 7, 2, 1}, {}, {"a", "b"}, nullptr},

        {"add_id",
         [](Ctx & c) {
             // ids has the shape of a's dimensions 1 and 2, {4, 3}, so there is one index into the
             // 8 rows of b for each row of a. The result keeps a's shape.
             return nabla_add_id(c.ctx, c.f32("a", 16, 4, 3), c.f32("b", 16, 8), c.t("ids", i32, 4, 3));
         },
         NABLA_OP_ADD_ID, f32, {16, 4, 3, 1}, {}, {"a", "b", "ids"}, nullptr},
        {"scale", [](Ctx & c) { return nabla_scale(c.ctx, c.f32("a", 4, 3), 2.5f); }, NABLA_OP_SCALE, f32,
         {4, 3, 1, 1}, {F(0, 2.5f)}, {"a"}, nullptr},
        {"scale_bias", [](Ctx & c) { return nabla_scale_bias(c.ctx, c.f32("a", 4, 3), 2.0f, -1.0f); },
         NABLA_OP_SCALE, f32, {4, 3, 1, 1}, {F(0, 2.0f), F(1, -1.0f)}, {"a"}, nullptr},
        {"clamp", [](Ctx & c) { return nabla_clamp(c.ctx, c.f32("a", 4, 3), -1.5f, 3.0f); }, NABLA_OP_CLAMP, f32,
         {4, 3, 1, 1}, {F(0, -1.5f), F(1, 3.0f)}, {"a"}, nullptr},
        {"leaky_relu", [](Ctx & c) { return nabla_leaky_relu(c.ctx, c.f32("a", 4, 3), 0.1f, false); },
         NABLA_OP_LEAKY_RELU, f32, {4, 3, 1, 1}, {F(0, 0.1f)}, {"a"}, nullptr},
        {"leaky_relu in place", [](Ctx & c) { return nabla_leaky_relu(c.ctx, c.f32("a", 4, 3), 0.2f, true); },
         NABLA_OP_LEAKY_RELU, f32, {4, 3, 1, 1}, {F(0, 0.2f)}, {"a"}, "a"},
        {"norm", [](Ctx & c) { return nabla_norm(c.ctx, c.f32("a", 4, 3), 1e-5f); }, NABLA_OP_NORM, f32,
         {4, 3, 1, 1}, {F(0, 1e-5f)}, {"a"}, nullptr},
        {"rms_norm", [](Ctx & c) { return nabla_rms_norm(c.ctx, c.f32("a", 4, 3), 1e-6f); }, NABLA_OP_RMS_NORM,
         f32, {4, 3, 1, 1}, {F(0, 1e-6f)}, {"a"}, nullptr},
        {"l2_norm", [](Ctx & c) { return nabla_l2_norm(c.ctx, c.f32("a", 4, 3), 1e-12f); }, NABLA_OP_L2_NORM, f32,
         {4, 3, 1, 1}, {F(0, 1e-12f)}, {"a"}, nullptr},
        {"group_norm", [](Ctx & c) { return nabla_group_norm(c.ctx, c.f32("a", 8, 8, 64), 32, 1e-6f); },
         NABLA_OP_GROUP_NORM, f32, {8, 8, 64, 1}, {I(0, 32), F(1, 1e-6f)}, {"a"}, nullptr},
        {"sum keeps type", [](Ctx & c) { return nabla_sum(c.ctx, c.t("a", f16, 4, 3, 2)); }, NABLA_OP_SUM, f16,
         {1, 1, 1, 1}, {}, {"a"}, nullptr},
        {"sum_rows", [](Ctx & c) { return nabla_sum_rows(c.ctx, c.t("a", f16, 4, 3, 2, 5)); }, NABLA_OP_SUM_ROWS,
         f16, {1, 3, 2, 5}, {}, {"a"}, nullptr},
        {"mean is f32", [](Ctx & c) { return nabla_mean(c.ctx, c.t("a", f16, 4, 3, 2)); }, NABLA_OP_MEAN, f32,
         {1, 3, 2, 1}, {}, {"a"}, nullptr},
        {"argmax", [](Ctx & c) { return nabla_argmax(c.ctx, c.f32("a", 10, 5)); }, NABLA_OP_ARGMAX, i32,
         {5, 1, 1, 1}, {}, {"a"}, nullptr},
        {"cumsum", [](Ctx & c) { return nabla_cumsum(c.ctx, c.f32("a", 10, 5)); }, NABLA_OP_CUMSUM, f32,
         {10, 5, 1, 1}, {}, {"a"}, nullptr},
        {"sqr", [](Ctx & c) { return nabla_sqr(c.ctx, c.f32("a", 4, 3)); }, NABLA_OP_SQR, f32, {4, 3, 1, 1}, {},
         {"a"}, nullptr},
        {"sqrt", [](Ctx & c) { return nabla_sqrt(c.ctx, c.f32("a", 4, 3)); }, NABLA_OP_SQRT, f32, {4, 3, 1, 1}, {},
         {"a"}, nullptr},
        {"log", [](Ctx & c) { return nabla_log(c.ctx, c.f32("a", 4, 3)); }, NABLA_OP_LOG, f32, {4, 3, 1, 1}, {},
         {"a"}, nullptr},
        {"sin", [](Ctx & c) { return nabla_sin(c.ctx, c.f32("a", 4, 3)); }, NABLA_OP_SIN, f32, {4, 3, 1, 1}, {},
         {"a"}, nullptr},
        {"cos", [](Ctx & c) { return nabla_cos(c.ctx, c.f32("a", 4, 3)); }, NABLA_OP_COS, f32, {4, 3, 1, 1}, {},
         {"a"}, nullptr},
        {"fill", [](Ctx & c) { return nabla_fill(c.ctx, c.t("a", f16, 4, 3), 3.5f); }, NABLA_OP_FILL, f16,
         {4, 3, 1, 1}, {F(0, 3.5f)}, {"a"}, nullptr},
        {"fill_inplace", [](Ctx & c) { return nabla_fill_inplace(c.ctx, c.f32("a", 4, 3), -2.0f); }, NABLA_OP_FILL,
         f32, {4, 3, 1, 1}, {F(0, -2.0f)}, {"a"}, "a"},
        {"arange 0..10 step 3", [](Ctx & c) { return nabla_arange(c.ctx, 0.0f, 10.0f, 3.0f); }, NABLA_OP_ARANGE,
         f32, {4, 1, 1, 1}, {F(0, 0.0f), F(1, 10.0f), F(2, 3.0f)}, {}, nullptr},
        {"arange fractional", [](Ctx & c) { return nabla_arange(c.ctx, -1.0f, 1.0f, 0.5f); }, NABLA_OP_ARANGE, f32,
         {4, 1, 1, 1}, {F(0, -1.0f), F(1, 1.0f), F(2, 0.5f)}, {}, nullptr},
        {"repeat takes only b's shape", [](Ctx & c) { return nabla_repeat(c.ctx, c.f32("a", 1, 4), c.f32("b", 8, 4)); },
         NABLA_OP_REPEAT, f32, {8, 4, 1, 1}, {}, {"a"}, nullptr},
        {"repeat_4d", [](Ctx & c) { return nabla_repeat_4d(c.ctx, c.t("a", f16, 2, 3), 4, 6, 2, 1); },
         NABLA_OP_REPEAT, f16, {4, 6, 2, 1}, {}, {"a"}, nullptr},
        {"repeat_4d of an empty tensor", [](Ctx & c) { return nabla_repeat_4d(c.ctx, c.f32("a", 0, 3), 5, 7, 1, 1); },
         NABLA_OP_REPEAT, f32, {5, 7, 1, 1}, {}, {"a"}, nullptr},
        {"concat dim 1",
         [](Ctx & c) { return nabla_concat(c.ctx, c.f32("a", 3, 4, 2), c.f32("b", 3, 5, 2), 1); },
         NABLA_OP_CONCAT, f32, {3, 9, 2, 1}, {I(0, 1)}, {"a", "b"}, nullptr},
        {"concat dim 3",
         [](Ctx & c) { return nabla_concat(c.ctx, c.f32("a", 3, 4, 2, 1), c.f32("b", 3, 4, 2, 6), 3); },
         NABLA_OP_CONCAT, f32, {3, 4, 2, 7}, {I(0, 3)}, {"a", "b"}, nullptr},
        {"get_rows f16 gives f32",
         [](Ctx & c) { return nabla_get_rows(c.ctx, c.t("a", f16, 16, 10), c.t("b", i32, 5)); }, NABLA_OP_GET_ROWS,
         f32, {16, 5, 1, 1}, {}, {"a", "b"}, nullptr},
        {"get_rows i32 stays i32",
         [](Ctx & c) { return nabla_get_rows(c.ctx, c.t("a", i32, 16, 10), c.t("b", i32, 5)); },
         NABLA_OP_GET_ROWS, i32, {16, 5, 1, 1}, {}, {"a", "b"}, nullptr},
        {"get_rows batched",
         [](Ctx & c) { return nabla_get_rows(c.ctx, c.t("a", NABLA_TYPE_Q4_0, 64, 10, 3), c.t("b", i32, 5, 3)); },
         NABLA_OP_GET_ROWS, f32, {64, 5, 3, 1}, {}, {"a", "b"}, nullptr},
        {"set_rows puts the destination last",
         [](Ctx & c) {
             // The sources are stored as new rows, row indices, destination, which is not the
             // argument order. The destination sits in slot 2 and is also the tensor the result
             // views, so its type f16 wins over the f32 rows.
             return nabla_set_rows(c.ctx, c.t("a", f16, 16, 10, 2), c.f32("b", 16, 3, 2),
                                   c.t("c", NABLA_TYPE_I64, 3, 2));
         },
         NABLA_OP_SET_ROWS, f16, {16, 10, 2, 1}, {}, {"b", "c", "a"}, "a"},
        {"set_1d stores a's strides",
         [](Ctx & c) { return nabla_set_1d(c.ctx, c.f32("a", 8, 4, 2), c.f32("b", 5), 12); }, NABLA_OP_SET, f32,
         {8, 4, 2, 1}, {I(0, 32), I(1, 128), I(2, 256), I(3, 12), I(4, 0)}, {"a", "b"}, nullptr},
        {"tri", [](Ctx & c) { return nabla_tri(c.ctx, c.t("a", NABLA_TYPE_BF16, 5, 5, 3), 2); }, NABLA_OP_TRI,
         NABLA_TYPE_BF16, {5, 5, 3, 1}, {I(0, 2)}, {"a"}, nullptr},
    };
    // Rows share no state, as check_row opens a new context for each one; they can be added,
    // removed or reordered freely.
    for (const Row & r : rows) {
        check_row(r);
    }
}

// These nodes carry more than a shape: word positions and source slots differ between products,
// attention and rope. An empty source string marks a slot that has to stay null so that later
// sources keep their fixed places.
TEST(OpsParams, ProductsSoftMaxAttentionAndRope) {
    const std::vector<Row> rows = {
        {"mul_mat f16 weight",
         [](Ctx & c) { return nabla_mul_mat(c.ctx, c.t("a", f16, 4096, 11008), c.f32("b", 4096, 7)); },
         NABLA_OP_MUL_MAT, f32, {11008, 7, 1, 1}, {}, {"a", "b"}, nullptr},
        {"mul_mat broadcasts a",
         [](Ctx & c) { return nabla_mul_mat(c.ctx, c.f32("a", 64, 32, 8), c.f32("b", 64, 5, 32)); },
         NABLA_OP_MUL_MAT, f32, {32, 5, 32, 1}, {}, {"a", "b"}, nullptr},
        {"mul_mat_id shared rows",
         [](Ctx & c) {
             // b has a single row per batch for 8 indices, so that row is shared by the 8 selected
             // matrices. The result is {32, 8, 5}: rows of a matrix, indices per batch, batches.
             return nabla_mul_mat_id(c.ctx, c.t("as", NABLA_TYPE_Q8_0, 64, 32, 4), c.f32("b", 64, 1, 5),
                                     c.t("ids", i32, 8, 5));
         },
         NABLA_OP_MUL_MAT_ID, f32, {32, 8, 5, 1}, {}, {"as", "b", "ids"}, nullptr},
        {"out_prod", [](Ctx & c) { return nabla_out_prod(c.ctx, c.f32("a", 6, 4), c.f32("b", 5, 4, 3)); },
         NABLA_OP_OUT_PROD, f32, {6, 5, 3, 1}, {}, {"a", "b"}, nullptr},
        {"soft_max", [](Ctx & c) { return nabla_soft_max(c.ctx, c.f32("a", 10, 7, 32)); }, NABLA_OP_SOFT_MAX, f32,
         {10, 7, 32, 1}, {F(0, 1.0f)}, {"a"}, nullptr},
        {"soft_max_ext with a taller mask",
         [](Ctx & c) {
             // The mask has 32 rows for 7 rows of input; it may be taller than needed and does not
             // affect the result shape. Word 0 holds the scale and word 1 the bias limit.
             return nabla_soft_max_ext(c.ctx, c.f32("a", 10, 7, 32, 1), c.t("mask", f16, 10, 32), 0.125f, 8.0f);
         },
         NABLA_OP_SOFT_MAX, f32, {10, 7, 32, 1}, {F(0, 0.125f), F(1, 8.0f)}, {"a", "mask"}, nullptr},
        {"soft_max_ext without mask",
         [](Ctx & c) { return nabla_soft_max_ext(c.ctx, c.f32("a", 10, 7), nullptr, 0.5f, 0.0f); },
         NABLA_OP_SOFT_MAX, f32, {10, 7, 1, 1}, {F(0, 0.5f)}, {"a"}, nullptr},
        {"flash_attn_ext exchanges heads and positions",
         [](Ctx & c) {
             // The query is {128, 7, 32}, positions before heads, and the result {128, 32, 7}.
             // Keys and values have 8 heads for the query's 32, which is accepted as a shared-head
             // layout. Word 1 stays 0 because that argument is 0.0f.
             return nabla_flash_attn_ext(c.ctx, c.f32("q", 128, 7, 32, 1), c.t("k", f16, 128, 256, 8, 1),
                                         c.t("v", f16, 128, 256, 8, 1), c.t("mask", f16, 256, 7), 0.088f, 0.0f,
                                         50.0f);
         },
         NABLA_OP_FLASH_ATTN_EXT, f32, {128, 32, 7, 1}, {F(0, 0.088f), F(2, 50.0f)}, {"q", "k", "v", "mask"},
         nullptr},
        {"flash_attn_ext value width from v",
         [](Ctx & c) {
             // Queries and keys are 192 wide but values 128, and the result row takes its length
             // from the values. The other dimensions come from the query: 16 heads, 3 positions, 2
             // streams.
             return nabla_flash_attn_ext(c.ctx, c.f32("q", 192, 3, 16, 2), c.t("k", f16, 192, 64, 16, 2),
                                         c.t("v", f16, 128, 64, 16, 2), c.t("mask", f16, 64, 3, 1, 2), 0.1f, 8.0f,
                                         0.0f);
         },
         NABLA_OP_FLASH_ATTN_EXT, f32, {128, 16, 3, 2}, {F(0, 0.1f), F(1, 8.0f)}, {"q", "k", "v", "mask"},
         nullptr},
        {"flash_attn_ext_kv_rows",
         [](Ctx & c) {
             // Keys and values hold 100 rows, yet the mask is only 30 wide, the number of row
             // indices per stream. The index tensor goes to slot 5; slot 4 stays null, as that is
             // where the sinks are attached.
             return nabla_flash_attn_ext_kv_rows(c.ctx, c.f32("q", 64, 7, 4, 2), c.t("k", f16, 64, 100, 4, 1),
                                                 c.t("v", f16, 64, 100, 4, 1), c.t("mask", f16, 30, 7, 1, 2),
                                                 c.t("rows", i32, 30, 2), 0.125f, 0.0f, 0.0f);
         },
         NABLA_OP_FLASH_ATTN_EXT, f32, {64, 4, 7, 2}, {F(0, 0.125f)}, {"q", "k", "v", "mask", "", "rows"},
         nullptr},
        {"flash_attn_ext_banded",
         [](Ctx & c) {
             // A separate operation code with rel in slot 6. Its shape is {9, 4, 7}: band width,
             // query heads, positions. The band width passed as the last argument is not repeated
             // in a parameter word. Values may have fewer heads than keys, here 2 against 4, and
             // the null mask leaves slot 3 empty.
             return nabla_flash_attn_ext_banded(c.ctx, c.f32("q", 64, 7, 4, 1), c.t("k", f16, 64, 20, 4, 1),
                                                c.t("v", f16, 32, 20, 2, 1), nullptr, c.f32("rel", 9, 4, 7, 1),
                                                0.1f, 9);
         },
         NABLA_OP_FLASH_ATTN_EXT_BANDED, f32, {32, 4, 7, 1}, {F(0, 0.1f)}, {"q", "k", "v", "", "", "", "rel"},
         nullptr},
        {"rope_ext neox",
         [](Ctx & c) {
             // Words 0 and 3 are not listed and must be 0. The integers occupy words 1, 2 and 4,
             // and the six floats follow in argument order in words 5 to 10.
             return nabla_rope_ext(c.ctx, c.f32("a", 128, 32, 7), c.t("pos", i32, 7), nullptr, 128, 2, 4096,
                                   10000.0f, 0.5f, 1.0f, 0.75f, 32.0f, 1.0f);
         },
         NABLA_OP_ROPE, f32, {128, 32, 7, 1},
         {I(1, 128), I(2, 2), I(4, 4096), F(5, 10000.0f), F(6, 0.5f), F(7, 1.0f), F(8, 0.75f), F(9, 32.0f),
          F(10, 1.0f)},
         {"a", "pos"}, nullptr},
        {"rope_ext with frequency factors",
         [](Ctx & c) {
             // The factor tensor has 64 / 2 = 32 entries, one per rotated pair, and goes into slot
             // 2. Mode 0 and the 0.0f argument leave words 2 and 7 at zero, so they are not
             // listed.
             return nabla_rope_ext(c.ctx, c.t("a", f16, 64, 8, 3), c.t("pos", i32, 3), c.f32("ff", 32), 64, 0,
                                   2048, 500000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
         },
         NABLA_OP_ROPE, f16, {64, 8, 3, 1},
         {I(1, 64), I(4, 2048), F(5, 500000.0f), F(6, 1.0f), F(8, 1.0f), F(9, 32.0f), F(10, 1.0f)},
         {"a", "pos", "ff"}, nullptr},
        {"rope_ext_inplace",
         [](Ctx & c) {
             // Only 32 of the 64 values in a row are to be rotated, which changes word 1 but not
             // the shape. The result views its input.
             return nabla_rope_ext_inplace(c.ctx, c.f32("a", 64, 8, 3), c.t("pos", i32, 3), nullptr, 32, 2, 0,
                                           10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
         },
         NABLA_OP_ROPE, f32, {64, 8, 3, 1}, {I(1, 32), I(2, 2), F(5, 10000.0f), F(6, 1.0f), F(8, 1.0f)},
         {"a", "pos"}, "a"},
        {"rope_ext_back has the forward words",
         [](Ctx & c) {
             // Takes the same arguments as the forward row above and must store the same words;
             // the operation code is the only difference between the two nodes.
             return nabla_rope_ext_back(c.ctx, c.f32("a", 128, 32, 7), c.t("pos", i32, 7), nullptr, 128, 2, 4096,
                                        10000.0f, 0.5f, 1.0f, 0.75f, 32.0f, 1.0f);
         },
         NABLA_OP_ROPE_BACK, f32, {128, 32, 7, 1},
         {I(1, 128), I(2, 2), I(4, 4096), F(5, 10000.0f), F(6, 0.5f), F(7, 1.0f), F(8, 0.75f), F(9, 32.0f),
          F(10, 1.0f)},
         {"a", "pos"}, nullptr},
        {"rope_multi copies sections",
         [](Ctx & c) {
             // The section sizes are copied into words 11 to 14, so this local array may go away
             // once the constructor returns. Positions hold four values per token, 4 * 7 = 28.
             const int sections[4] = {16, 24, 24, 0};
             return nabla_rope_multi(c.ctx, c.f32("a", 128, 32, 7), c.t("pos", i32, 28), nullptr, 128, sections,
                                     NABLA_ROPE_TYPE_MROPE, 32768, 1000000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
         },
         NABLA_OP_ROPE, f32, {128, 32, 7, 1},
         {I(1, 128), I(2, 8), I(4, 32768), F(5, 1000000.0f), F(6, 1.0f), F(8, 1.0f), F(9, 32.0f), F(10, 1.0f),
          I(11, 16), I(12, 24), I(13, 24)},
         {"a", "pos"}, nullptr},
        {"rope_multi interleaved",
         [](Ctx & c) {
             // The mode is 40, which is 32 + 8, so bit 3 is set and the sections are stored. All
             // four are nonzero here, which shows that word 14 is written too.
             const int sections[4] = {24, 20, 20, 1};
             return nabla_rope_multi(c.ctx, c.f32("a", 128, 4, 2), c.t("pos", i32, 8), nullptr, 128, sections,
                                     NABLA_ROPE_TYPE_IMROPE, 0, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
         },
         NABLA_OP_ROPE, f32, {128, 4, 2, 1},
         {I(1, 128), I(2, 40), F(5, 1.0f), F(6, 1.0f), F(8, 1.0f), I(11, 24), I(12, 20), I(13, 20), I(14, 1)},
         {"a", "pos"}, nullptr},
        {"rope_multi without bit 3 ignores sections",
         [](Ctx & c) {
             // Mode 2 lacks bit 3. The sections are passed but must not reach words 11 to 14, and
             // the position tensor has one value per token, 7, instead of four.
             const int sections[4] = {16, 24, 24, 0};
             return nabla_rope_multi(c.ctx, c.f32("a", 128, 32, 7), c.t("pos", i32, 7), nullptr, 128, sections, 2,
                                     4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
         },
         NABLA_OP_ROPE, f32, {128, 32, 7, 1},
         {I(1, 128), I(2, 2), I(4, 4096), F(5, 10000.0f), F(6, 1.0f), F(8, 1.0f), F(9, 32.0f), F(10, 1.0f)},
         {"a", "pos"}, nullptr},
    };
    for (const Row & r : rows) {
        check_row(r);
    }
}

// ---------------------------------------------------------------------------------------------
// setters that act on a built node

TEST(OpsParams, PrecisionHints) {
    Ctx c;
    nabla_tensor * mm = nabla_mul_mat(c.ctx, c.f32("w", 16, 8), c.f32("x", 16, 3));
    // A fresh product has no precision request, which reads back as 0 because its parameter words
    // start at zero.
    EXPECT_EQ(nabla_get_op_prec(mm), 0);
    EXPECT_TRUE(nabla_set_op_prec(mm, 10));
    EXPECT_EQ(mm->op_params[0], 10);
    EXPECT_EQ(nabla_get_op_prec(mm), 10);
    // Slot 0 is refused and word 3 stays untouched. On a product only the hint for slot 1 has a
    // place, in word 3, as the next lines show.
    EXPECT_FALSE(nabla_set_src_prec(mm, NABLA_PREC_Q8, 0));
    EXPECT_EQ(mm->op_params[3], 0);
    EXPECT_TRUE(nabla_set_src_prec(mm, NABLA_PREC_Q4, 1));
    EXPECT_EQ(mm->op_params[3], 40);
    EXPECT_EQ(nabla_get_src_prec(mm, 1), 40);
    EXPECT_EQ(nabla_get_src_prec(mm, 0), 0);
    // The flag has word 1 to itself, so setting it must not disturb the precision in word 0.
    nabla_mul_mat_set_flag(mm, 1);
    EXPECT_EQ(mm->op_params[1], 1);
    EXPECT_EQ(nabla_get_op_prec(mm), 10);

    // Indexed products use the same two words as plain ones, 0 for the result and 3 for source 1.
    nabla_tensor * mmid = nabla_mul_mat_id(c.ctx, c.f32("e", 16, 8, 4), c.f32("y", 16, 2, 3), c.t("ids", i32, 2, 3));
    EXPECT_TRUE(nabla_set_op_prec(mmid, 5));
    EXPECT_TRUE(nabla_set_src_prec(mmid, NABLA_PREC_Q8, 1));
    EXPECT_EQ(mmid->op_params[0], 5);
    EXPECT_EQ(mmid->op_params[3], 30);

    nabla_tensor * q  = c.f32("q", 64, 5, 4);
    nabla_tensor * k  = c.t("k", f16, 64, 9, 4);
    nabla_tensor * v  = c.t("v", f16, 64, 9, 4);
    nabla_tensor * fa = nabla_flash_attn_ext(c.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    EXPECT_TRUE(nabla_set_op_prec(fa, 10));
    // Attention already uses word 0 for its scale, so its precision lives in word 3. A reader of
    // these nodes has to choose the word by operation code.
    EXPECT_EQ(fa->op_params[3], 10);
    EXPECT_EQ(nabla_get_op_prec(fa), 10);
    // Word 3 of an attention node holds the precision of the operation. Accepting a source hint
    // would overwrite it, so the setter refuses, and the getter below reports 0 and not the 10
    // stored there.
    EXPECT_FALSE(nabla_set_src_prec(fa, NABLA_PREC_Q8, 1));
    EXPECT_EQ(nabla_get_src_prec(fa, 1), 0);

    nabla_tensor * fb = nabla_flash_attn_ext_banded(c.ctx, q, k, v, nullptr, c.f32("rel", 3, 4, 5), 1.0f, 3);
    EXPECT_TRUE(nabla_set_op_prec(fb, 15));
    EXPECT_EQ(nabla_get_op_prec(fb), 15);
    EXPECT_EQ(fb->op_params[3], 15);

    nabla_tensor * add = nabla_add(c.ctx, c.f32("a", 4), c.f32("b", 4));
    // Operations without a precision setting return false and are left unmodified, so a caller can
    // try the setter and look at the result.
    EXPECT_FALSE(nabla_set_op_prec(add, 10));
    EXPECT_EQ(nabla_get_op_prec(add), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(add->op_params[i], 0);
    }
}

TEST(OpsParams, SinksAndKvBound) {
    Ctx c;
    // Shape {10, 7, 8} has 8 in dimension 2, and the sink tensor attached next has one value for
    // each of them.
    nabla_tensor * sm = nabla_soft_max_ext(c.ctx, c.f32("kq", 10, 7, 8), nullptr, 1.0f, 0.0f);
    nabla_soft_max_add_sinks(sm, c.f32("s", 8));
    EXPECT_STREQ(sm->src[2]->name, "s");
    // Passing null detaches sinks that were set before; slot 2 goes back to empty.
    nabla_soft_max_add_sinks(sm, nullptr);
    EXPECT_EQ(sm->src[2], nullptr);

    nabla_tensor * q  = c.f32("q", 64, 5, 4);
    nabla_tensor * k  = c.t("k", f16, 64, 9, 2);
    nabla_tensor * v  = c.t("v", f16, 64, 9, 2);
    nabla_tensor * fa = nabla_flash_attn_ext(c.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    // Four sinks, one per query head; the 2 key heads do not count here.
    nabla_tensor * s  = c.f32("sinks", 4);
    nabla_flash_attn_ext_add_sinks(fa, s);
    EXPECT_EQ(fa->src[4], s);
    nabla_flash_attn_ext_set_kv_max(fa, 7);
    // The bound is kept in word 4, which the constructor leaves at 0; setting it to 0 again
    // restores that state.
    EXPECT_EQ(fa->op_params[4], 7);
    nabla_flash_attn_ext_set_kv_max(fa, 0);
    EXPECT_EQ(fa->op_params[4], 0);

    // the banded node also takes one sink per head and query position
    nabla_tensor * fb = nabla_flash_attn_ext_banded(c.ctx, q, k, v, nullptr, c.f32("rel", 3, 4, 5), 1.0f, 3);
    nabla_tensor * s2 = c.f32("sinks2", 4, 5);
    nabla_flash_attn_ext_add_sinks(fb, s2);
    EXPECT_EQ(fb->src[4], s2);
    // Sinks take slot 4 and must not push out the rel tensor, which the banded node keeps in slot
    // 6.
    EXPECT_EQ(fb->src[6]->name, std::string("rel"));

    // null sinks only clear the slot, on any node
    nabla_tensor * add = nabla_add(c.ctx, c.f32("a", 4), c.f32("b", 4));
    // The slot is filled by hand, since the setter is meant for attention nodes. Clearing it must
    // then work on a plain add and leave its real sources alone.
    add->src[4]        = s;
    nabla_flash_attn_ext_add_sinks(add, nullptr);
    EXPECT_EQ(add->src[4], nullptr);
    EXPECT_EQ(add->src[0]->name, std::string("a"));
}

TEST(OpsParams, RopeOffsetsAndRounding) {
    Ctx c;
    nabla_tensor * r = nabla_rope_ext(c.ctx, c.f32("a", 128, 8, 3), c.t("pos", i32, 3), nullptr, 64, 2, 4096,
                                      10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    // The getter has the opposite sense of the stored word: 0 in word 3 means rounding is on. A
    // constructor that never writes the word therefore gets rounding by default.
    EXPECT_TRUE(nabla_rope_get_yarn_rounding(r));
    // The setter returns the node it was given, so it can be wrapped around a constructor call.
    // The offset goes into word 15.
    EXPECT_EQ(nabla_rope_set_n_offs(r, 32), r);
    EXPECT_EQ(r->op_params[15], 32);
    // The word is written directly here to turn rounding off and see the getter change its answer.
    r->op_params[3] = 1;
    EXPECT_FALSE(nabla_rope_get_yarn_rounding(r));

    // The backward node stores its words in the same places, so both accessors have to accept it
    // as well.
    nabla_tensor * b = nabla_rope_ext_back(c.ctx, c.f32("g", 128, 8, 3), c.t("pos2", i32, 3), nullptr, 64, 0, 0,
                                           10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_TRUE(nabla_rope_get_yarn_rounding(b));
    nabla_rope_set_n_offs(b, 0);
    EXPECT_EQ(b->op_params[15], 0);
}

TEST(OpsParams, YarnCorrectionDims) {
    float dims[2];
    // Each bound is n_dims * ln(n_ctx / (beta * 2 * pi)) / (2 * ln(base)). For beta 32 that is 128
    // * ln(20.37) / 18.42 = 20.94, rounded down to 20; for beta 1 it is 45.03, rounded up to 46.
    // Rounding widens the range on both sides.
    nabla_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, true, dims);
    EXPECT_EQ(dims[0], 20.0f);
    EXPECT_EQ(dims[1], 46.0f);

    nabla_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, false, dims);
    EXPECT_NEAR(dims[0], 20.944f, 1e-3);
    EXPECT_NEAR(dims[1], 45.027f, 1e-3);

    // clamped to [0, n_dims - 1]
    nabla_rope_yarn_corr_dims(64, 64, 10.0f, 32.0f, 0.001f, true, dims);
    EXPECT_EQ(dims[0], 0.0f);
    EXPECT_EQ(dims[1], 63.0f);

    // undefined parameters come back non-finite rather than failing
    nabla_rope_yarn_corr_dims(64, 4096, 1.0f, 32.0f, 1.0f, false, dims);
    EXPECT_FALSE(std::isfinite(dims[0]));
}

TEST(OpsParams, SetRowsViewsItsDestination) {
    // Data is allocated so that the destination and the result can be compared by address: writing
    // rows must go into the existing buffer and not into a copy.
    Ctx c(false, 1 << 16);
    nabla_tensor * a = c.t("cache", f16, 16, 10);
    nabla_tensor * n = nabla_set_rows(c.ctx, a, c.f32("rows", 16, 3), c.t("idx", i32, 3));
    EXPECT_EQ(n->src[2], n->view_src);
    EXPECT_EQ(n->data, a->data);
    EXPECT_STREQ(n->name, "cache (view)");
}

// ---------------------------------------------------------------------------------------------
// convolution, pooling, padding, resampling; sequence state and selection

TEST(OpsParams, ConvolutionPoolingPaddingResampling) {
    // Output length is (n + 2p - d(k - 1) - 1) / s + 1. The 1-d im2col gives (10 + 2 - 2 - 1) / 2
    // + 1 = 5 columns of 3 * 16 = 48 values. The transposed form gives (10 - 1) * 2 + (3 - 1) + 1
    // = 21. Pooling computes (n + 2p - k) / s + 1 and truncates: the first side of pool_2d is (6 +
    // 1 - 2) / 2 + 1 = 3.5, so 3, while its padding of 0.5 is stored as integer 0.
    const std::vector<Row> rows = {
        {"im2col 1-d",
         [](Ctx & c) { return nabla_im2col(c.ctx, c.t("a", f16, 3, 16, 32), c.f32("b", 10, 16, 2), 2, 0, 1, 0, 1, 0, false, f16); },
         NABLA_OP_IM2COL, f16, {48, 5, 2, 1}, {I(0, 2), I(2, 1), I(4, 1)}, {"a", "b"}, nullptr},
        {"im2col 2-d",
         [](Ctx & c) { return nabla_im2col(c.ctx, c.t("a", f16, 3, 3, 4, 8), c.f32("b", 10, 12, 4, 2), 1, 2, 1, 0, 1, 1, true, f32); },
         NABLA_OP_IM2COL, f32, {36, 10, 5, 2}, {I(0, 1), I(1, 2), I(2, 1), I(4, 1), I(5, 1), I(6, 1)}, {"a", "b"}, nullptr},
        {"im2col dilated",
         [](Ctx & c) { return nabla_im2col(c.ctx, c.t("a", f16, 3, 4), c.f32("b", 10, 4), 1, 0, 0, 0, 2, 0, false, f16); },
         NABLA_OP_IM2COL, f16, {12, 6, 1, 1}, {I(0, 1), I(4, 2)}, {"a", "b"}, nullptr},
        {"conv_2d_direct",
         [](Ctx & c) { return nabla_conv_2d_direct(c.ctx, c.t("a", f16, 3, 3, 4, 8), c.f32("b", 10, 12, 4, 2), 1, 2, 1, 0, 1, 1); },
         NABLA_OP_CONV_2D, f32, {10, 5, 8, 2}, {I(0, 1), I(1, 2), I(2, 1), I(4, 1), I(5, 1)}, {"a", "b"}, nullptr},
        {"conv_2d_dw_direct",
         [](Ctx & c) { return nabla_conv_2d_dw_direct(c.ctx, c.f32("a", 3, 3, 1, 4), c.t("b", f16, 10, 12, 4, 2), 2, 1, 1, 1, 1, 2); },
         NABLA_OP_CONV_2D_DW, f16, {5, 10, 4, 2}, {I(0, 2), I(1, 1), I(2, 1), I(3, 1), I(4, 1), I(5, 2)}, {"a", "b"}, nullptr},
        {"conv_transpose_1d",
         [](Ctx & c) { return nabla_conv_transpose_1d(c.ctx, c.t("a", f16, 3, 8, 4), c.f32("b", 10, 4), 2, 0, 1); },
         NABLA_OP_CONV_TRANSPOSE_1D, f32, {21, 8, 1, 1}, {I(0, 2), I(2, 1)}, {"a", "b"}, nullptr},
        {"col2im_1d", [](Ctx & c) { return nabla_col2im_1d(c.ctx, c.t("a", f16, 96, 10), 2, 32, 1); },
         NABLA_OP_COL2IM_1D, f16, {19, 32, 1, 1}, {I(0, 2), I(1, 32), I(2, 1)}, {"a"}, nullptr},
        {"pool_1d truncates", [](Ctx & c) { return nabla_pool_1d(c.ctx, c.t("a", f16, 5, 3), NABLA_OP_POOL_MAX, 2, 2, 0); },
         NABLA_OP_POOL_1D, f32, {2, 3, 1, 1}, {I(1, 2), I(2, 2)}, {"a"}, nullptr},
        {"pool_2d keeps fractional padding out of the words",
         [](Ctx & c) { return nabla_pool_2d(c.ctx, c.f32("a", 6, 5, 3), NABLA_OP_POOL_AVG, 2, 3, 2, 1, 0.5f, 1.0f); },
         NABLA_OP_POOL_2D, f32, {3, 5, 3, 1}, {I(0, 1), I(1, 2), I(2, 3), I(3, 2), I(4, 1), I(6, 1)}, {"a"}, nullptr},
        {"pad_ext", [](Ctx & c) { return nabla_pad_ext(c.ctx, c.t("a", f16, 4, 3, 2), 1, 2, 0, 1, 3, 0, 0, 1); },
         NABLA_OP_PAD, f16, {7, 4, 5, 2}, {I(0, 1), I(1, 2), I(3, 1), I(4, 3), I(7, 1)}, {"a"}, nullptr},
        {"pad", [](Ctx & c) { return nabla_pad(c.ctx, c.f32("a", 4, 3), 1, 2, 3, 4); }, NABLA_OP_PAD, f32,
         {5, 5, 4, 5}, {I(1, 1), I(3, 2), I(5, 3), I(7, 4)}, {"a"}, nullptr},
        {"pad_reflect_1d", [](Ctx & c) { return nabla_pad_reflect_1d(c.ctx, c.f32("a", 5, 3), 2, 4); },
         NABLA_OP_PAD_REFLECT_1D, f32, {11, 3, 1, 1}, {I(0, 2), I(1, 4)}, {"a"}, nullptr},
        {"roll", [](Ctx & c) { return nabla_roll(c.ctx, c.t("a", f16, 5, 3, 2), -4, 2, 1, 0); }, NABLA_OP_ROLL, f16,
         {5, 3, 2, 1}, {I(0, -4), I(1, 2), I(2, 1)}, {"a"}, nullptr},
        {"interpolate bilinear antialiased",
         [](Ctx & c) {
             // The target size is given outright, not as a factor. Mode and flags share word 0:
             // 0x201 is mode 1 combined with the flag 0x200.
             return nabla_interpolate(c.ctx, c.f32("a", 4, 4, 3), 8, 6, 3, 1,
                                      NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ANTIALIAS);
         },
         NABLA_OP_UPSCALE, f32, {8, 6, 3, 1}, {I(0, 0x201)}, {"a"}, nullptr},
        {"upscale", [](Ctx & c) { return nabla_upscale(c.ctx, c.f32("a", 4, 5, 3), 2, NABLA_SCALE_MODE_NEAREST); },
         NABLA_OP_UPSCALE, f32, {8, 10, 3, 1}, {}, {"a"}, nullptr},
        {"upscale bicubic aligned corners",
         [](Ctx & c) {
             // The factor applies to the first two dimensions only, 4 * 3 = 12 and 5 * 3 = 15, and
             // the third stays 3. The corner flag 0x100 joined with mode 2 gives 0x102.
             return nabla_upscale(c.ctx, c.f32("a", 4, 5, 3), 3, NABLA_SCALE_MODE_BICUBIC | NABLA_SCALE_FLAG_ALIGN_CORNERS);
         },
         NABLA_OP_UPSCALE, f32, {12, 15, 3, 1}, {I(0, 0x102)}, {"a"}, nullptr},
    };
    for (const Row & r : rows) {
        check_row(r);
    }
}

TEST(OpsParams, SequenceStateAndSelection) {
    // The first rows show a sliding window: 8 - 4 + 1 = 5 outputs, and 3 - 4 + 1 = 0 when no new
    // token has arrived, which is a valid empty result. Several of the recurrent rows below return
    // outputs and updated states in one tensor, so their sizes are sums of the two parts.
    const std::vector<Row> rows = {
        {"ssm_conv", [](Ctx & c) { return nabla_ssm_conv(c.ctx, c.f32("sx", 8, 16, 2), c.f32("c", 4, 16)); },
         NABLA_OP_SSM_CONV, f32, {16, 5, 2, 1}, {}, {"sx", "c"}, nullptr},
        {"ssm_conv without new tokens",
         [](Ctx & c) { return nabla_ssm_conv(c.ctx, c.f32("sx", 3, 16, 2), c.f32("c", 4, 16)); }, NABLA_OP_SSM_CONV,
         f32, {16, 0, 2, 1}, {}, {"sx", "c"}, nullptr},
        {"ssm_scan keeps the final states",
         [](Ctx & c) {
             // A flat result: the outputs, 8 * 4 * 5 * 2 = 320 values, and then the states, 16 * 8
             // * 4 = 512 for each of 2 sequences, 1024 in all. The state tensor holds 3 entries,
             // but the count comes from the 2 ids.
             return nabla_ssm_scan(c.ctx, c.f32("s", 16, 8, 4, 3), c.f32("x", 8, 4, 5, 2), c.f32("dt", 4, 5, 2),
                                   c.f32("A", 16, 4), c.f32("B", 16, 1, 5, 2), c.f32("C", 16, 1, 5, 2),
                                   c.t("ids", i32, 2), 1);
         },
         NABLA_OP_SSM_SCAN, f32, {320 + 1024, 1, 1, 1}, {I(0, 1)}, {"s", "x", "dt", "A", "B", "C", "ids"}, nullptr},
        {"ssm_scan with four state blocks",
         [](Ctx & c) {
             // Same inputs except that A has one value per column, and room for four blocks of
             // states: 320 + 4 * 1024. The block count is stored in word 0.
             return nabla_ssm_scan(c.ctx, c.f32("s", 16, 8, 4, 3), c.f32("x", 8, 4, 5, 2), c.f32("dt", 4, 5, 2),
                                   c.f32("A", 1, 4), c.f32("B", 16, 1, 5, 2), c.f32("C", 16, 1, 5, 2),
                                   c.t("ids", i32, 2), 4);
         },
         NABLA_OP_SSM_SCAN, f32, {320 + 4 * 1024, 1, 1, 1}, {I(0, 4)}, {"s", "x", "dt", "A", "B", "C", "ids"},
         nullptr},
        {"rwkv_wkv6",
         [](Ctx & c) {
             // Rows are 64 * 32 = 2048 wide. The 7 output rows are followed by the states, 64 * 64
             // * 32 * 2 values or 128 rows of that width.
             return nabla_rwkv_wkv6(c.ctx, c.f32("k", 64, 32, 7), c.f32("v", 64, 32, 7), c.f32("r", 64, 32, 7),
                                    c.f32("tf", 64, 32), c.f32("td", 64, 32, 7), c.f32("state", 64 * 64 * 32, 2));
         },
         NABLA_OP_RWKV_WKV6, f32, {2048, 7 + 128, 1, 1}, {}, {"k", "v", "r", "tf", "td", "state"}, nullptr},
        {"gated_linear_attn",
         [](Ctx & c) {
             // Rows are 8 * 2 = 16 wide: 3 for the tokens and 128 / 16 = 8 for the state, 11
             // together.
             return nabla_gated_linear_attn(c.ctx, c.f32("k", 8, 2, 3), c.f32("v", 8, 2, 3), c.f32("q", 8, 2, 3),
                                            c.f32("g", 8, 2, 3), c.f32("state", 128, 1), 0.5f);
         },
         NABLA_OP_GATED_LINEAR_ATTN, f32, {16, 11, 1, 1}, {F(0, 0.5f)}, {"k", "v", "q", "g", "state"}, nullptr},
        {"rwkv_wkv7",
         [](Ctx & c) {
             // With three sequences the state has 128 * 3 = 384 values, which is 24 rows of 16
             // after the 3 token rows.
             return nabla_rwkv_wkv7(c.ctx, c.f32("r", 8, 2, 3), c.f32("w", 8, 2, 3), c.f32("k", 8, 2, 3),
                                    c.f32("v", 8, 2, 3), c.f32("a", 8, 2, 3), c.f32("b", 8, 2, 3),
                                    c.f32("state", 128, 3));
         },
         NABLA_OP_RWKV_WKV7, f32, {16, 3 + 24, 1, 1}, {}, {"r", "w", "k", "v", "a", "b", "state"}, nullptr},
        {"gated_delta_net",
         [](Ctx & c) {
             // The state of 128 * 128 * 16 values fills 128 rows of 2048. The last argument asks
             // for 3 copies, so 384 rows follow the 5 output rows, and the 3 is kept in word 0.
             return nabla_gated_delta_net(c.ctx, c.f32("q", 128, 16, 5), c.f32("k", 128, 16, 5),
                                          c.f32("v", 128, 16, 5), c.f32("g", 1, 16, 5), c.f32("beta", 1, 16, 5),
                                          c.f32("state", 128, 128, 16), 3);
         },
         NABLA_OP_GATED_DELTA_NET, f32, {2048, 5 + 384, 1, 1}, {I(0, 3)}, {"q", "k", "v", "g", "beta", "state"},
         nullptr},
        {"lightning_indexer",
         [](Ctx & c) {
             // The result has one value per key and query position, {9, 3}, for each of the 2
             // streams. The vector length 32 and the 4 vectors per query are reduced away.
             return nabla_lightning_indexer(c.ctx, c.f32("q", 32, 4, 3, 2), c.f32("k", 32, 1, 9, 2),
                                            c.f32("w", 4, 3, 1, 2), c.t("mask", f16, 9, 3));
         },
         NABLA_OP_LIGHTNING_INDEXER, f32, {9, 3, 1, 2}, {}, {"q", "k", "w", "mask"}, nullptr},
        {"argsort descending",
         [](Ctx & c) { return nabla_argsort(c.ctx, c.f32("a", 10, 3), NABLA_SORT_ORDER_DESC); }, NABLA_OP_ARGSORT,
         i32, {10, 3, 1, 1}, {I(0, 1)}, {"a"}, nullptr},
        {"top_k", [](Ctx & c) { return nabla_top_k(c.ctx, c.f32("a", 10, 3, 2), 4); }, NABLA_OP_TOP_K, i32,
         {4, 3, 2, 1}, {}, {"a"}, nullptr},
        {"top_k_mask with every source",
         [](Ctx & c) {
             // The mask has no third dimension, while top_k has 2 there, and the result is widened
             // to match. The 6 columns of blocks agree with the 6 scores per row.
             return nabla_top_k_mask(c.ctx, c.t("mask", f16, 16, 4), c.t("top_k", i32, 8, 4, 2), c.f32("score", 6, 4, 2),
                                     c.t("blocks", i32, 4, 6), c.t("extra", i32, 2, 4, 2));
         },
         NABLA_OP_TOP_K_MASK, f16, {16, 4, 2, 1}, {}, {"mask", "top_k", "score", "blocks", "extra"}, nullptr},
        {"top_k_mask with blocks but no score",
         [](Ctx & c) {
             // A mask with a single row is widened to the 4 rows of top_k. The missing score
             // leaves slot 2 null while blocks stays in slot 3, so a reader can tell the optional
             // sources apart by position.
             return nabla_top_k_mask(c.ctx, c.f32("mask", 16, 1), c.t("top_k", i32, 8, 4), nullptr,
                                     c.t("blocks", i32, 4, 11), nullptr);
         },
         NABLA_OP_TOP_K_MASK, f32, {16, 4, 1, 1}, {}, {"mask", "top_k", "", "blocks"}, nullptr},
        {"dsv4_hc_pre", [](Ctx & c) { return nabla_dsv4_hc_pre(c.ctx, c.f32("x", 16, 4, 3), c.f32("w", 4, 3)); },
         NABLA_OP_DSV4_HC_PRE, f32, {16, 3, 1, 1}, {F(0, 1.0f)}, {"x", "w"}, nullptr},
        {"dsv4_hc_pre_full",
         [](Ctx & c) { return nabla_dsv4_hc_pre_full(c.ctx, c.f32("x", 16, 4, 3), c.f32("w", 16, 4, 3), 0.5f); },
         NABLA_OP_DSV4_HC_PRE, f32, {16, 3, 1, 1}, {F(0, 0.5f), I(1, 1)}, {"x", "w"}, nullptr},
        {"dsv4_hc_post",
         [](Ctx & c) {
             // The result has the shape of res, {16, 4, 3}, although x comes first and has no
             // dimension of size 4.
             return nabla_dsv4_hc_post(c.ctx, c.f32("x", 16, 3), c.f32("res", 16, 4, 3), c.f32("post", 4, 3),
                                       c.f32("comb", 4, 4, 3));
         },
         NABLA_OP_DSV4_HC_POST, f32, {16, 4, 3, 1}, {}, {"x", "res", "post", "comb"}, nullptr},
        {"dsv4_hc_comb",
         [](Ctx & c) {
             // A row of 24 mixing values becomes one 4 x 4 matrix for each of the 3 columns. The
             // float goes into word 0 and the integer 20 into word 1.
             return nabla_dsv4_hc_comb(c.ctx, c.f32("mixes", 24, 3), c.f32("scale", 3), c.f32("base", 24), 1e-6f, 20);
         },
         NABLA_OP_DSV4_HC_COMB, f32, {4, 4, 3, 1}, {F(0, 1e-6f), I(1, 20)}, {"mixes", "scale", "base"}, nullptr},
    };
    for (const Row & r : rows) {
        check_row(r);
    }
}

// Unlike nabla_top_k, which is an operation of its own, this builds two nodes: a full sort and a
// view of its first k entries. The sort is reached through the view's source, so expanding a graph
// from the view brings in both.
TEST(OpsParams, ArgsortTopKIsAViewOfADescendingSort) {
    Ctx c;
    nabla_tensor * a = c.f32("a", 10, 3, 2);
    nabla_tensor * v = nabla_argsort_top_k(c.ctx, a, 4);
    EXPECT_EQ(v->op, NABLA_OP_VIEW);
    ASSERT_NE(v->src[0], nullptr);
    const nabla_tensor * s = v->src[0];
    EXPECT_EQ(s->op, NABLA_OP_ARGSORT);
    // Word 0 of the sort is the order, and 1 means descending; without it the view would show the
    // smallest entries.
    EXPECT_EQ(s->op_params[0], 1);
    EXPECT_EQ(s->src[0], a);
    EXPECT_EQ(v->view_src, s);
    EXPECT_EQ(v->ne[0], 4);
    EXPECT_EQ(v->ne[1], 3);
    EXPECT_EQ(v->ne[2], 2);
    // The view keeps the row distance of the full sort: 10 indices of 4 bytes make 40 bytes from
    // row to row, although only 16 are shown. Code that reads the view must step by nb[1] and not
    // by the row length.
    for (int d = 1; d < 4; ++d) {
        EXPECT_EQ(v->nb[d], s->nb[d]);
    }
    // Asking for the whole row length is allowed and gives a view as large as the sort.
    nabla_tensor * all = nabla_argsort_top_k(c.ctx, a, 10);
    EXPECT_TRUE(nabla_are_same_shape(all, all->src[0]));
}

TEST(OpsParams, DepthwiseDirectKeepsChannelsInnermost) {
    Ctx c;
    // [C, W, H, N] in memory, seen as [W, H, C, N]
    nabla_tensor * raw = c.f32("b", 4, 10, 12, 2);
    // The arguments say where each source dimension goes: channels to place 2, width to 0, height
    // to 1. The data stay where they are; only sizes and strides change.
    nabla_tensor * b   = nabla_permute(c.ctx, raw, 2, 0, 1, 3);
    ASSERT_TRUE(nabla_is_contiguous_channels(b));
    nabla_tensor * r = nabla_conv_2d_dw_direct(c.ctx, c.f32("a", 3, 3, 1, 4), b, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(r->ne[0], 10);
    EXPECT_EQ(r->ne[1], 12);
    EXPECT_EQ(r->ne[2], 4);
    // Channels remain innermost at 4 bytes, so a pixel is 4 * 4 = 16 bytes, a row 10 * 16 = 160
    // and an image 12 * 160 = 1920. A result with the usual stride order would have the right
    // shape but the wrong layout.
    EXPECT_EQ(r->nb[2], 4u);
    EXPECT_EQ(r->nb[0], 16u);
    EXPECT_EQ(r->nb[1], 160u);
    EXPECT_EQ(r->nb[3], 10u * 12 * 4 * 4);
    EXPECT_TRUE(nabla_is_contiguous_channels(r));

    // An input in plain order gives a plain result, so the layout is taken from the input and not
    // fixed by the operation.
    nabla_tensor * plain = nabla_conv_2d_dw_direct(c.ctx, c.f32("a2", 3, 3, 1, 4), c.f32("b2", 10, 12, 4, 2), 1, 1, 1, 1, 1, 1);
    EXPECT_TRUE(nabla_is_contiguous(plain));
}

// The composite convolutions return the last node of an im2col + product chain.
TEST(OpsParams, CompositeConvolutionChains) {
    Ctx c;
    // Steps from a product back to its unfolding node, whether or not a reshape lies between them.
    // It expects the unfolded data in source slot 0.
    auto im2col_of = [](const nabla_tensor * mm) {
        // mul_mat(reshape(im2col), reshape(kernel)) or mul_mat(im2col, kernel)
        const nabla_tensor * s = mm->src[0];
        return s->op == NABLA_OP_RESHAPE ? s->src[0] : s;
    };

    // Kernel 3 with padding 1 keeps the length: (100 + 2 - 2 - 1) / 1 + 1 = 100. The 16 input
    // channels are summed away and the 32 filters become dimension 1.
    nabla_tensor * r = nabla_conv_1d(c.ctx, c.t("k", f16, 3, 16, 32), c.f32("x", 100, 16, 2), 1, 1, 1);
    EXPECT_EQ(r->op, NABLA_OP_CONT);
    EXPECT_EQ(r->ne[0], 100);
    EXPECT_EQ(r->ne[1], 32);
    EXPECT_EQ(r->ne[2], 2);
    // The final copy makes the permuted product dense again, so callers can reshape the result.
    EXPECT_TRUE(nabla_is_contiguous(r));
    const nabla_tensor * perm = r->src[0];
    ASSERT_EQ(perm->op, NABLA_OP_PERMUTE);
    // A permute records its target axes in its words. Axis 1 going to place 2 means that filters
    // and batch are exchanged.
    EXPECT_EQ(perm->op_params[1], 2);
    // From the permute back through one reshape to the product. This fixed path breaks if a step
    // is added to the chain, and has to be changed together with it.
    const nabla_tensor * mm = perm->src[0]->src[0];
    ASSERT_EQ(mm->op, NABLA_OP_MUL_MAT);
    const nabla_tensor * col = im2col_of(mm);
    ASSERT_EQ(col->op, NABLA_OP_IM2COL);
    EXPECT_EQ(col->type, f16);
    EXPECT_EQ(col->op_params[2], 1); // p0

    // Half padding is the kernel length divided by two, 5 / 2 = 2, and the output is (100 + 4 - 4
    // - 1) / 2 + 1 = 50.
    r   = nabla_conv_1d_half_pad(c.ctx, c.t("kb", NABLA_TYPE_BF16, 5, 16, 32), c.f32("x2", 100, 16, 2), 2, 1);
    col = im2col_of(r->src[0]->src[0]->src[0]);
    EXPECT_EQ(col->type, f32); // bf16 kernels unfold as f32
    EXPECT_EQ(col->op_params[2], 2);
    EXPECT_EQ(r->ne[0], 50);

    // The kernel has one input channel for each of 16 filters, so the channels are convolved
    // separately and 16 of them come out. This chain ends in a reshape and has no final copy.
    r = nabla_conv_1d_dw(c.ctx, c.t("kd", f16, 3, 1, 16), c.f32("xd", 50, 16, 1), 1, 1, 1);
    EXPECT_EQ(r->op, NABLA_OP_RESHAPE);
    EXPECT_EQ(r->ne[0], 50);
    EXPECT_EQ(r->ne[1], 16);
    EXPECT_EQ(r->ne[2], 1);
    // Padding is 3 / 2 = 1, and with stride 2 the length is (50 + 2 - 2 - 1) / 2 + 1 = 25 after
    // integer division.
    r = nabla_conv_1d_dw_half_pad(c.ctx, c.t("kd2", f16, 3, 1, 16), c.f32("xd2", 50, 16, 1), 2, 1);
    EXPECT_EQ(r->ne[0], 25);

    r = nabla_conv_2d(c.ctx, c.t("k2", f16, 3, 3, 4, 8), c.f32("x3", 10, 12, 4, 2), 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(r->op, NABLA_OP_CONT);
    EXPECT_EQ(r->ne[0], 10);
    EXPECT_EQ(r->ne[1], 12);
    EXPECT_EQ(r->ne[2], 8);
    EXPECT_EQ(r->ne[3], 2);
    perm = r->src[0];
    ASSERT_EQ(perm->op, NABLA_OP_PERMUTE);
    // The 2-d chain swaps the last two dimensions, axis 2 to place 3 and axis 3 to place 2, which
    // leaves filters before batch as in {10, 12, 8, 2}.
    EXPECT_EQ(perm->op_params[2], 3);
    EXPECT_EQ(perm->op_params[3], 2);

    // Stride 2 halves both sides: (10 + 2 - 2 - 1) / 2 + 1 = 5 and (12 + 2 - 2 - 1) / 2 + 1 = 6.
    // The 4 channels and the batch of 2 are kept.
    r = nabla_conv_2d_dw(c.ctx, c.f32("k3", 3, 3, 1, 4), c.f32("x4", 10, 12, 4, 2), 2, 2, 1, 1, 1, 1);
    EXPECT_EQ(r->op, NABLA_OP_RESHAPE);
    EXPECT_EQ(r->ne[0], 5);
    EXPECT_EQ(r->ne[1], 6);
    EXPECT_EQ(r->ne[2], 4);
    EXPECT_EQ(r->ne[3], 2);
}
