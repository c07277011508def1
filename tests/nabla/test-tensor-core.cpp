// Tensor records, the context pool, shape queries, element types, names and the process-wide
// services (log sink, allocation helpers, files, timers, thread-pool parameters).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nabla.h"
#include "base/nabla-impl.h"

// Record layouts that other code (backends, file readers, pool sizing) depends on.
static_assert(sizeof(nabla_tensor) == 336, "tensor record");
// The header size is also part of the pool arithmetic: 32 bytes of header plus the 336-byte record
// make the 368 bytes that the context tests below expect for each tensor without data.
static_assert(sizeof(nabla_object) == 32, "object header");
static_assert(offsetof(nabla_tensor, type) == 0, "tensor.type");
static_assert(offsetof(nabla_tensor, buffer) == 8, "tensor.buffer");
static_assert(offsetof(nabla_tensor, ne) == 16, "tensor.ne");
static_assert(offsetof(nabla_tensor, nb) == 48, "tensor.nb");
static_assert(offsetof(nabla_tensor, op) == 80, "tensor.op");
// The parameter block runs from byte 84 to the flags at 148, which is 64 bytes or sixteen 32-bit
// words. Word 4 starts at byte 100, which is not a multiple of 8, so a pointer kept there can't be
// read as an aligned 64-bit value and is split into two words instead.
static_assert(offsetof(nabla_tensor, op_params) == 84, "tensor.op_params");
static_assert(offsetof(nabla_tensor, flags) == 148, "tensor.flags");
static_assert(offsetof(nabla_tensor, src) == 152, "tensor.src");
static_assert(offsetof(nabla_tensor, view_src) == 232, "tensor.view_src");
static_assert(offsetof(nabla_tensor, view_offs) == 240, "tensor.view_offs");
static_assert(offsetof(nabla_tensor, data) == 248, "tensor.data");
// The name runs up to extra at byte 320, so it has 64 bytes: 63 characters and the terminator. The
// naming tests cut their expected strings at 63 for this reason.
static_assert(offsetof(nabla_tensor, name) == 256, "tensor.name");
static_assert(offsetof(nabla_tensor, extra) == 320, "tensor.extra");
static_assert(sizeof(nabla_fp16_t) == 2 && sizeof(nabla_bf16_t) == 2, "half storage");
// The null pointer is not dereferenced here, because the operand of sizeof is not evaluated.
static_assert(sizeof(((nabla_threadpool_params *) nullptr)->cpumask) == 512, "cpu mask");
static_assert(NABLA_TYPE_COUNT == 67 && NABLA_OP_COUNT == 101, "code counts are stored in files");
static_assert(NABLA_TYPE_IQ1_XXXS == 66 && NABLA_TYPE_MXFP8 == 63 && NABLA_TYPE_F8_E4M3 == 43, "type codes");
static_assert(NABLA_OP_UNARY == 90 && NABLA_OP_GLU == 99 && NABLA_OP_SLEEP == 100 && NABLA_OP_FLASH_ATTN_EXT == 71, "op codes");
static_assert(NABLA_UNARY_OP_TRUNC == 21 && NABLA_GLU_OP_SWIGLU_CLAMP == 6, "sub-op codes");

namespace {

// A unique_ptr skips its deleter when it holds null, so a failed init does not reach this call.
// Tensors live inside the pool, so pointers to them end with the ctx_ptr that owns the context.
struct ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};
using ctx_ptr = std::unique_ptr<nabla_context, ctx_deleter>;

// The null buffer makes the context allocate and own its pool. With no_alloc set, tensors get a
// record but no data, so a small pool can describe very large tensors.
ctx_ptr make_ctx(size_t mem_size, bool no_alloc) {
    return ctx_ptr(nabla_init({ mem_size, nullptr, no_alloc }));
}

// Measures the pool up to the end of the last object. The offs field points past the object's own
// header: after one tensor without data it is 32, and 32 + 336 gives 368. An empty context has no
// last object and counts as 0.
size_t pool_used(const nabla_context * ctx) {
    return ctx->objects_end ? ctx->objects_end->offs + ctx->objects_end->size : 0;
}

// Log capture for the sink tests.
struct log_capture {
    std::vector<std::pair<nabla_log_level, std::string>> lines;
    static void cb(nabla_log_level level, const char * text, void * ud) {
        // Building a std::string copies the text, so a captured line stays valid after the logger
        // reuses or releases its buffer.
        static_cast<log_capture *>(ud)->lines.emplace_back(level, text);
    }
};

// Redirects the process-wide sink for the length of a scope. The sink holds the address of cap, so
// the object must stay where it was built. The destructor body runs before cap is destroyed, so
// the old sink is back in place while the captured lines still exist.
struct scoped_log_capture {
    log_capture cap;
    nabla_log_callback prev_cb;
    void * prev_ud;
    scoped_log_capture() {
        // The previous pair has to be read before the new one is set, or the destructor would
        // restore this capture and leave the sink pointing at a dead object.
        nabla_log_get(&prev_cb, &prev_ud);
        nabla_log_set(log_capture::cb, &cap);
    }
    ~scoped_log_capture() { nabla_log_set(prev_cb, prev_ud); }
};

// Builds a record on the stack without a context, so shape queries can be tried on strides that
// the creation functions would not produce. An empty nb asks for dense strides. A given nb is
// taken as it stands, and strides left out of it stay 0. Neither list may hold more than four
// values.
nabla_tensor make_record(nabla_type type, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb) {
    nabla_tensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = type;
    int i = 0;
    for (int64_t v : ne) t.ne[i++] = v;
    // Continues from where the shape list ended, so missing dimensions get extent 1 and products
    // over all four dimensions stay correct.
    for (; i < 4; i++) t.ne[i] = 1;
    if (nb.size() == 0) {
        t.nb[0] = nabla_type_size(type);
        // A stride of dimension 1 counts whole blocks: for q4_0 with 64 elements it is 18 * (64 /
        // 32) = 36, and three such rows then give 108 for dimension 2. The type must have a
        // non-zero block size, since retired codes report 0 and would divide by zero here.
        t.nb[1] = t.nb[0] * (size_t) (t.ne[0] / nabla_blck_size(type));
        for (int k = 2; k < 4; k++) t.nb[k] = t.nb[k - 1] * (size_t) t.ne[k - 1];
    } else {
        i = 0;
        for (size_t v : nb) t.nb[i++] = v;
    }
    return t;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// shape queries
// ---------------------------------------------------------------------------------------------

TEST(ShapeQueries, EdgeCaseTable) {
    // One row holds a record and the answer expected from each query. The flags are positional, so
    // a new field has to be added at the same place in every row. In these rows alloc is true
    // exactly where nbytes equals the packed size of the elements: the strided 8x4 case spans 224
    // bytes but holds 32 * 4 = 128, so it is false.
    struct Case {
        const char * what;
        nabla_tensor t;
        size_t nbytes; int n_dims;
        bool empty, scalar, vector, matrix, is3d, transposed, permuted;
        bool contig, contig1, contig2, contig_to3, rows, channels, alloc;
    };
    // The byte counts reach from the first element to the end of the last one, gaps included. For
    // every second row of 8x4 that is 4 + 7 * 4 + 3 * 64 = 224. For the case strided in dimension
    // 3 it is 4 + 3 * 4 + 2 * 16 + 48 + 200 = 296.
    const Case cases[] = {
        { "f32 8x4 dense",            make_record(NABLA_TYPE_F32, {8, 4}, {}),
          128, 2, false, false, false, true, true, false, false, true, true, true, true, true, false, true },
        { "its transpose",            make_record(NABLA_TYPE_F32, {4, 8}, {32, 4, 128, 128}),
          128, 2, false, false, false, true, true, true, true, false, false, false, false, false, false, true },
        { "q4_0 64x3 dense",          make_record(NABLA_TYPE_Q4_0, {64, 3}, {}),
          108, 2, false, false, false, true, true, false, false, true, true, true, true, true, false, true },
        { "q4_0 row of 64",           make_record(NABLA_TYPE_Q4_0, {64}, {}),
          36, 1, false, false, true, true, true, false, false, true, true, true, true, true, false, true },
        { "every second row",         make_record(NABLA_TYPE_F32, {8, 4}, {4, 64, 256, 256}),
          224, 2, false, false, false, true, true, false, false, false, true, true, false, true, false, false },
        { "dimension 3 strided",      make_record(NABLA_TYPE_F32, {4, 3, 2, 2}, {4, 16, 48, 200}),
          296, 4, false, false, false, false, false, false, false, false, false, false, true, true, false, false },
        // dense strides of an empty tensor are 0 beyond dimension 0, so it reads as transposed
        { "empty {0,4}",              make_record(NABLA_TYPE_F32, {0, 4}, {}),
          0, 2, true, false, false, true, true, true, true, true, true, true, true, true, false, true },
        { "{5,1,3,1}",                make_record(NABLA_TYPE_F32, {5, 1, 3, 1}, {}),
          60, 3, false, false, false, false, true, false, false, true, true, true, true, true, false, true },
        { "scalar",                   make_record(NABLA_TYPE_F32, {1}, {}),
          4, 1, false, true, true, true, true, false, false, true, true, true, true, true, false, true },
        { "channels innermost",       make_record(NABLA_TYPE_F32, {3, 4, 5, 1}, {20, 60, 4, 240}),
          240, 3, false, false, false, false, true, false, true, false, false, false, false, false, true, true },
        // a dimension of extent 1 with an odd stride: ignored by the dense test, but with k = 1
        // its stride sets where dimension 2 must start
        { "extent-1 dim with stride", make_record(NABLA_TYPE_F32, {4, 1, 3, 1}, {4, 100, 16, 48}),
          48, 3, false, false, false, false, true, false, true, true, false, true, true, true, false, true },
        { "i8 row, odd byte count",   make_record(NABLA_TYPE_I8, {7, 2}, {}),
          14, 2, false, false, false, true, true, false, false, true, true, true, true, true, false, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const nabla_tensor * t = &c.t;
        EXPECT_EQ(nabla_nbytes(t), c.nbytes);
        // The dimension count goes up to the last extent other than 1, so {5,1,3,1} counts 3
        // although its second extent is 1, and a scalar still counts 1.
        EXPECT_EQ(nabla_n_dims(t), c.n_dims);
        EXPECT_EQ(nabla_is_empty(t), c.empty);
        EXPECT_EQ(nabla_is_scalar(t), c.scalar);
        EXPECT_EQ(nabla_is_vector(t), c.vector);
        EXPECT_EQ(nabla_is_matrix(t), c.matrix);
        EXPECT_EQ(nabla_is_3d(t), c.is3d);
        EXPECT_EQ(nabla_is_transposed(t), c.transposed);
        EXPECT_EQ(nabla_is_permuted(t), c.permuted);
        EXPECT_EQ(nabla_is_contiguous(t), c.contig);
        EXPECT_EQ(nabla_is_contiguous_1(t), c.contig1);
        EXPECT_EQ(nabla_is_contiguous_2(t), c.contig2);
        EXPECT_EQ(nabla_is_contiguous_to_3(t), c.contig_to3);
        EXPECT_EQ(nabla_is_contiguous_rows(t), c.rows);
        EXPECT_EQ(nabla_is_contiguous_channels(t), c.channels);
        EXPECT_EQ(nabla_is_contiguously_allocated(t), c.alloc);
        EXPECT_EQ(nabla_nelements(t), t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3]);
        // Rows are counted without looking at dimension 0, so the empty {0,4} record has 4 rows
        // and 0 elements. Code that loops over rows can't take a non-zero row count as proof that
        // there is data.
        EXPECT_EQ(nabla_nrows(t), t->ne[1] * t->ne[2] * t->ne[3]);
    }
}

TEST(ShapeQueries, RepeatSameShapeSameStride) {
    // Here a is the tensor to be repeated and b the target shape. Each extent of b must be a
    // multiple of the one in a: 8 is not a multiple of 3, while {2,1,3} fits {4,5,6}. An empty a
    // fits just an empty b, and {1} fits {0,3} because 0 is a multiple of 1.
    struct Case { nabla_tensor a, b; bool can_repeat; };
    const Case cases[] = {
        { make_record(NABLA_TYPE_F32, {1, 4}, {}),    make_record(NABLA_TYPE_F32, {8, 4}, {}),    true },
        { make_record(NABLA_TYPE_F32, {3, 4}, {}),    make_record(NABLA_TYPE_F32, {8, 4}, {}),    false },
        { make_record(NABLA_TYPE_F32, {2, 1, 3}, {}), make_record(NABLA_TYPE_F32, {4, 5, 6}, {}), true },
        { make_record(NABLA_TYPE_F32, {0, 4}, {}),    make_record(NABLA_TYPE_F32, {8, 4}, {}),    false },
        { make_record(NABLA_TYPE_F32, {0, 4}, {}),    make_record(NABLA_TYPE_F32, {8, 0}, {}),    true },
        { make_record(NABLA_TYPE_F32, {1}, {}),       make_record(NABLA_TYPE_F32, {0, 3}, {}),    true },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(nabla_can_repeat(&cases[i].a, &cases[i].b), cases[i].can_repeat) << "case " << i;
    }
    const nabla_tensor a = make_record(NABLA_TYPE_F32, {8, 4}, {});
    // Same extents as a, but rows start 64 bytes apart instead of 32, so shape and stride
    // comparisons must give different answers.
    const nabla_tensor t = make_record(NABLA_TYPE_F32, {8, 4}, {4, 64, 256, 256});
    const nabla_tensor c = make_record(NABLA_TYPE_F32, {4, 8}, {});
    EXPECT_TRUE(nabla_are_same_shape(&a, &t));
    EXPECT_FALSE(nabla_are_same_stride(&a, &t));
    // Both records hold 32 elements, so this fails if shapes are compared by element count instead
    // of by dimension.
    EXPECT_FALSE(nabla_are_same_shape(&a, &c));
    EXPECT_TRUE(nabla_are_same_stride(&a, &a));
}

// ---------------------------------------------------------------------------------------------
// element types and op codes
// ---------------------------------------------------------------------------------------------

TEST(TypeTraits, TableRowsAndAccessors) {
    // One row for each of the 40 live types, with elements per block and bytes per block. Adding a
    // type means a new row here and a new total in the named count further down, besides the code
    // count asserted at the top.
    struct Row { nabla_type type; const char * name; int64_t blck; size_t size; bool quant; };
    const Row rows[] = {
        { NABLA_TYPE_F32, "f32", 1, 4, false },        { NABLA_TYPE_F16, "f16", 1, 2, false },
        { NABLA_TYPE_Q4_0, "q4_0", 32, 18, true },     { NABLA_TYPE_Q4_1, "q4_1", 32, 20, true },
        { NABLA_TYPE_Q5_0, "q5_0", 32, 22, true },     { NABLA_TYPE_Q5_1, "q5_1", 32, 24, true },
        { NABLA_TYPE_Q8_0, "q8_0", 32, 34, true },     { NABLA_TYPE_Q8_1, "q8_1", 32, 36, true },
        { NABLA_TYPE_Q2_K, "q2_K", 256, 84, true },    { NABLA_TYPE_Q3_K, "q3_K", 256, 110, true },
        { NABLA_TYPE_Q4_K, "q4_K", 256, 144, true },   { NABLA_TYPE_Q5_K, "q5_K", 256, 176, true },
        { NABLA_TYPE_Q6_K, "q6_K", 256, 210, true },   { NABLA_TYPE_Q8_K, "q8_K", 256, 292, true },
        { NABLA_TYPE_IQ2_XXS, "iq2_xxs", 256, 66, true }, { NABLA_TYPE_IQ2_XS, "iq2_xs", 256, 74, true },
        { NABLA_TYPE_IQ3_XXS, "iq3_xxs", 256, 98, true }, { NABLA_TYPE_IQ1_S, "iq1_s", 256, 50, true },
        { NABLA_TYPE_IQ4_NL, "iq4_nl", 32, 18, true },  { NABLA_TYPE_IQ3_S, "iq3_s", 256, 110, true },
        { NABLA_TYPE_IQ2_S, "iq2_s", 256, 82, true },   { NABLA_TYPE_IQ4_XS, "iq4_xs", 256, 136, true },
        { NABLA_TYPE_I8, "i8", 1, 1, false },           { NABLA_TYPE_I16, "i16", 1, 2, false },
        { NABLA_TYPE_I32, "i32", 1, 4, false },         { NABLA_TYPE_I64, "i64", 1, 8, false },
        { NABLA_TYPE_F64, "f64", 1, 8, false },         { NABLA_TYPE_IQ1_M, "iq1_m", 256, 56, true },
        { NABLA_TYPE_BF16, "bf16", 1, 2, false },       { NABLA_TYPE_TQ1_0, "tq1_0", 256, 54, true },
        { NABLA_TYPE_TQ2_0, "tq2_0", 256, 66, true },   { NABLA_TYPE_MXFP4, "mxfp4", 32, 17, true },
        { NABLA_TYPE_NVFP4, "nvfp4", 64, 36, true },    { NABLA_TYPE_Q1_0, "q1_0", 128, 18, true },
        { NABLA_TYPE_Q2_0, "q2_0", 64, 18, true },      { NABLA_TYPE_F8_E4M3, "f8_e4m3", 1, 1, false },
        { NABLA_TYPE_MXFP8, "mxfp8", 32, 33, true },    { NABLA_TYPE_IQ1_XS, "iq1_xs", 256, 46, true },
        { NABLA_TYPE_IQ1_XXS, "iq1_xxs", 256, 42, true }, { NABLA_TYPE_IQ1_XXXS, "iq1_xxxs", 256, 38, true },
    };
    int named = 0;
    // Walks the whole code range, gaps included, so the table must have a readable entry for every
    // code below the count, even where nothing is assigned.
    for (int code = 0; code < NABLA_TYPE_COUNT; code++) {
        const nabla_type_traits * tt = nabla_get_type_traits((nabla_type) code);
        EXPECT_EQ(tt->blck_size_interleave, 0) << code;
        if (tt->type_name) named++;
    }
    // The remaining 19 of the 67 codes are the unnamed ones from 44 to 62, which are checked
    // below: 48 + 19 = 67.
    EXPECT_EQ(named, 40 + 8);   // 40 live types and 8 retired codes
    for (const Row & r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(nabla_type_name(r.type), nullptr);
        EXPECT_STREQ(nabla_type_name(r.type), r.name);
        EXPECT_EQ(nabla_blck_size(r.type), r.blck);
        EXPECT_EQ(nabla_type_size(r.type), r.size);
        EXPECT_EQ(nabla_is_quantized(r.type), r.quant);
    }
    // retired and unassigned codes
    for (int code : { 4, 5 }) EXPECT_STREQ(nabla_type_name((nabla_type) code), "REMOVED");
    EXPECT_STREQ(nabla_type_name((nabla_type) 32), "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking");
    EXPECT_STREQ(nabla_type_name((nabla_type) 38), "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking");
    // A retired code keeps a name but has block size 0, so having a name does not make a type
    // usable, and code that divides by the block size has to turn such codes away first.
    EXPECT_EQ(nabla_blck_size((nabla_type) 31), 0);
    // This is the gap between F8_E4M3 at 43 and MXFP8 at 63. The entries are present but blank,
    // with a null name, so a name from the table must be tested before it is printed.
    for (int code = 44; code <= 62; code++) {
        const nabla_type_traits * tt = nabla_get_type_traits((nabla_type) code);
        EXPECT_EQ(tt->type_name, nullptr);
        EXPECT_EQ(tt->blck_size, 0);
        EXPECT_EQ(tt->type_size, 0u);
        EXPECT_FALSE(tt->is_quantized);
    }
    // plain converters this library provides itself
    EXPECT_EQ(nabla_get_type_traits(NABLA_TYPE_F32)->to_float, nullptr);
    // The converter pointers are optional. F32, Q8_K and I32 each have a null one in these checks,
    // so a caller must test the pointer before calling through it.
    EXPECT_NE(nabla_get_type_traits(NABLA_TYPE_F16)->to_float, nullptr);
    EXPECT_NE(nabla_get_type_traits(NABLA_TYPE_BF16)->from_float_ref, nullptr);
    EXPECT_EQ(nabla_get_type_traits(NABLA_TYPE_Q8_K)->to_float, nullptr);
    EXPECT_EQ(nabla_get_type_traits(NABLA_TYPE_I32)->from_float_ref, nullptr);
}

// The size is bytes per block times elements, divided by elements per block: 144 * 512 / 256 =
// 288. The multiplication comes first, so 100 elements give 14400 / 256 = 56 after rounding down,
// where dividing first would give 0. Callers must pass whole blocks if they need the exact size.
TEST(TypeTraits, RowSize) {
    EXPECT_EQ(nabla_row_size(NABLA_TYPE_Q4_K, 512), 288u);
    EXPECT_EQ(nabla_row_size(NABLA_TYPE_Q4_K, 100), 56u);   // no divisibility check
    EXPECT_EQ(nabla_row_size(NABLA_TYPE_F16, 7), 14u);
    EXPECT_EQ(nabla_row_size(NABLA_TYPE_Q1_0, 256), 36u);
}

TEST(OpCodes, NamesSymbolsAndDescriptions) {
    EXPECT_STREQ(nabla_op_name(NABLA_OP_NONE), "NONE");
    EXPECT_STREQ(nabla_op_name(NABLA_OP_MUL_MAT), "MUL_MAT");
    EXPECT_STREQ(nabla_op_name(NABLA_OP_FLASH_ATTN_EXT_BANDED), "FLASH_ATTN_EXT_BANDED");
    EXPECT_STREQ(nabla_op_name(NABLA_OP_TOP_K_MASK), "TOP_K_MASK");
    EXPECT_STREQ(nabla_op_name(NABLA_OP_SLEEP), "SLEEP");
    // The doubled backslash in the source is a single backslash in the symbol, and it belongs to
    // the expected text here and in the next check.
    EXPECT_STREQ(nabla_op_symbol(NABLA_OP_SET), "y-\\>view(x)");
    EXPECT_STREQ(nabla_op_symbol(NABLA_OP_CPY), "x-\\>y");
    EXPECT_STREQ(nabla_op_symbol(NABLA_OP_SOLVE_TRI), "A X = B, A triangular, solve X");
    EXPECT_STREQ(nabla_op_symbol(NABLA_OP_SQRT), "√x");
    EXPECT_STREQ(nabla_op_symbol(NABLA_OP_SLEEP), "sleep(x)");
    // A new op needs an entry in both the name and the symbol table, in the order of the codes. A
    // missing last entry would show up here as a null pointer.
    for (int op = 0; op < NABLA_OP_COUNT; op++) {
        ASSERT_NE(nabla_op_name((nabla_op) op), nullptr);
        ASSERT_NE(nabla_op_symbol((nabla_op) op), nullptr);
    }

    nabla_tensor t = make_record(NABLA_TYPE_F32, {4}, {});
    t.op = NABLA_OP_UNARY;
    // For unary and GLU ops the first parameter word holds the sub-op code, and the description is
    // the name of that sub-op: 10 gives SILU here, and 2 gives SWIGLU below.
    t.op_params[0] = 10;
    EXPECT_STREQ(nabla_op_desc(&t), "SILU");
    EXPECT_EQ(nabla_get_unary_op(&t), NABLA_UNARY_OP_SILU);
    t.op = NABLA_OP_GLU;
    t.op_params[0] = 2;
    EXPECT_STREQ(nabla_op_desc(&t), "SWIGLU");
    EXPECT_EQ(nabla_get_glu_op(&t), NABLA_GLU_OP_SWIGLU);
    t.op = NABLA_OP_MUL_MAT;
    // Word 0 still holds 2 from the GLU case. For other ops it must not be read as a sub-op, so
    // the description falls back to the op's own name.
    EXPECT_STREQ(nabla_op_desc(&t), "MUL_MAT");
    EXPECT_STREQ(nabla_unary_op_name(NABLA_UNARY_OP_TRUNC), "TRUNC");
    EXPECT_STREQ(nabla_glu_op_name(NABLA_GLU_OP_SWIGLU_CLAMP), "SWIGLU_CLAMP");
}

TEST(OpParams, WordEncodings) {
    nabla_tensor t = make_record(NABLA_TYPE_F32, {4}, {});
    nabla_set_op_params_f32(&t, 1, -2.5f);
    // The float -2.5 is -1.25 * 2, which sets the sign bit, a biased exponent of 128 and a
    // fraction of 0.25, giving 0xC0200000. Converting the value to an integer would have stored
    // -2.
    EXPECT_EQ((uint32_t) t.op_params[1], 0xC0200000u);   // bit pattern, not a conversion
    EXPECT_EQ(nabla_get_op_params_f32(&t, 1), -2.5f);
    nabla_set_op_params_i32(&t, 2, -7);
    EXPECT_EQ(nabla_get_op_params_i32(&t, 2), -7);
    int x = 0;
    // The index counts 32-bit words, not bytes, and a pointer takes two of them, so words 4 and 5
    // are both in use and the next free one is 6.
    nabla_set_op_params_ptr(&t, 4, &x);
    const uint64_t p = (uint64_t) (uintptr_t) &x;
    EXPECT_EQ((uint32_t) t.op_params[4], (uint32_t) p);          // low half first
    EXPECT_EQ((uint32_t) t.op_params[5], (uint32_t) (p >> 32));
    EXPECT_EQ(nabla_get_op_params_ptr(&t, 4), &x);
    const int32_t words[3] = { 1, 2, 3 };
    // The block copy starts at word 0 and its size is in bytes, so these 12 bytes replace the
    // float in word 1 and the integer in word 2 written above.
    nabla_set_op_params(&t, words, sizeof(words));
    EXPECT_EQ(t.op_params[0], 1);
    EXPECT_EQ(t.op_params[2], 3);
}

// ---------------------------------------------------------------------------------------------
// context and tensor creation
// ---------------------------------------------------------------------------------------------

TEST(Context, OwnedPoolIsRoundedAndAligned) {
    ctx_ptr ctx = make_ctx(0, false);
    // A request for 0 bytes still gives a pool of one 16-byte unit. Other sizes for an owned pool
    // go up to the next multiple of 16, as 1001 does to 1008 below.
    EXPECT_EQ(ctx->mem_size, 16u);
    EXPECT_TRUE(ctx->mem_buffer_owned);
    EXPECT_EQ((uintptr_t) ctx->mem_buffer % 64, 0u);

    ctx_ptr ctx2 = make_ctx(1001, false);
    EXPECT_EQ(ctx2->mem_size, 1008u);

    // The buffer is static, so it outlives the context that borrows it. Rounding its 100 bytes up
    // to 112 would claim memory the caller did not offer, and freeing the context must leave the
    // buffer alone because it is not owned.
    alignas(16) static char buf[128];
    ctx_ptr ctx3(nabla_init({ 100, buf, false }));
    EXPECT_EQ(ctx3->mem_size, 100u);   // a caller's buffer is not rounded
    EXPECT_FALSE(ctx3->mem_buffer_owned);
    EXPECT_EQ(ctx3->mem_buffer, (void *) buf);

    nabla_free(nullptr);
    nabla_reset(nullptr);
}

TEST(Context, NoAllocPoolCostsExactlyTheOverheadPerTensor) {
    EXPECT_EQ(nabla_tensor_overhead(), 368u);
    // Room for exactly ten records, or 3680 bytes. The tensors made below describe about 4 MB
    // each, so this works just because no_alloc keeps their data out of the pool.
    ctx_ptr ctx = make_ctx(10 * nabla_tensor_overhead(), true);
    EXPECT_TRUE(nabla_get_no_alloc(ctx.get()));
    std::vector<nabla_tensor *> ts;
    for (int i = 0; i < 10; i++) {
        ts.push_back(nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 1000, 1000 + i));
        EXPECT_EQ(ts.back()->data, nullptr);
        EXPECT_EQ(pool_used(ctx.get()), (size_t) (i + 1) * 368);
        EXPECT_EQ((uintptr_t) ts.back() % 16, 0u);
    }
    EXPECT_EQ(ctx->n_objects, 10);
    // the pool is full now: the next object does not fit
    {
        // The inner scope puts the previous sink back before the rest of the test runs.
        scoped_log_capture log;
        // One more record would need 3680 + 368 = 4048 bytes. The object call reports the shortage
        // with a null result and one warning, so its callers have to check for null.
        EXPECT_EQ(nabla_new_object(ctx.get(), NABLA_OBJECT_TYPE_TENSOR, 336), nullptr);
        ASSERT_EQ(log.cap.lines.size(), 1u);
        EXPECT_EQ(log.cap.lines[0].first, NABLA_LOG_LEVEL_WARN);
        EXPECT_EQ(log.cap.lines[0].second,
                  "nabla_new_object: not enough space in the context's memory pool (needed 4048, available 3680)\n");
    }
    // views of tensors without data have no data either
    nabla_tensor * v = nullptr;
    // A reset empties the pool so it can be filled again under the same settings. The pointers
    // collected in ts now refer to reused memory and must not be followed.
    nabla_reset(ctx.get());
    nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 16);
    // The view starts 8 bytes into t, but t has no data. The missing base must stay null instead
    // of turning into the address 8.
    v = nabla_view_1d(ctx.get(), t, 4, 8);
    EXPECT_EQ(v->data, nullptr);
    EXPECT_EQ(v->view_src, t);
}

TEST(Context, AllocatingPoolPlacesDataBehindTheRecord) {
    ctx_ptr ctx = make_ctx(4096, false);
    nabla_tensor * q = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 64, 3);
    EXPECT_EQ(q->nb[0], 18u);
    EXPECT_EQ(q->nb[1], 36u);
    EXPECT_EQ(q->nb[2], 108u);
    EXPECT_EQ(q->nb[3], 108u);
    EXPECT_EQ(nabla_nbytes(q), 108u);
    EXPECT_EQ(q->data, (void *) ((char *) q + 336));
    // Header, record and padded data add up to 480 bytes. Padding to a multiple of 16 keeps the
    // next object aligned: 108 is not one, 112 is 7 * 16.
    EXPECT_EQ(pool_used(ctx.get()), 32u + 336 + 112);   // 108 data bytes padded to 112

    // an empty tensor passes the element-count guard and gets no data
    const int64_t ne[2] = { 0, 5 };
    nabla_tensor * e = nabla_new_tensor(ctx.get(), NABLA_TYPE_F32, 2, ne);
    EXPECT_EQ(e->data, nullptr);
    EXPECT_TRUE(nabla_is_empty(e));
    // The empty tensor adds its header and record, 368 bytes, and no data bytes.
    EXPECT_EQ(pool_used(ctx.get()), 32u + 336 + 112 + 368);

    // fresh records are zeroed apart from type, shape, strides and data
    EXPECT_EQ(q->op, NABLA_OP_NONE);
    EXPECT_EQ(q->flags, 0);
    EXPECT_EQ(q->buffer, nullptr);
    EXPECT_EQ(q->extra, nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(q->op_params[i], 0);
    for (int i = 0; i < NABLA_MAX_SRC; i++) EXPECT_EQ(q->src[i], nullptr);
    EXPECT_STREQ(q->name, "");

    // dup keeps the 4-d shape, not the data
    nabla_tensor * d = nabla_dup_tensor(ctx.get(), q);
    // The duplicate takes type and extents from q but gets its own block in the pool. Its null
    // view_src shows that it does not alias q.
    EXPECT_EQ(d->ne[0], 64);
    EXPECT_EQ(d->ne[1], 3);
    EXPECT_NE(d->data, q->data);
    EXPECT_EQ(d->view_src, nullptr);
}

TEST(Context, ViewsResolveToTheFirstTensorAndOutputMarksTheChain) {
    ctx_ptr ctx = make_ctx(8192, false);
    nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 64);
    nabla_set_name(t, "t");
    // The view calls take a length in elements and an offset in bytes. This view starts at byte 16
    // and the next one 8 bytes further on, so v2 sits at 24 from t. A view of a view is flattened
    // to the tensor that owns the data, while its name still records both steps.
    nabla_tensor * v1 = nabla_view_1d(ctx.get(), t, 32, 16);
    nabla_tensor * v2 = nabla_view_1d(ctx.get(), v1, 8, 8);
    EXPECT_EQ(v2->view_src, t);
    EXPECT_EQ(v2->view_offs, 24u);
    EXPECT_EQ(v2->data, (char *) t->data + 24);
    EXPECT_STREQ(v2->name, "t (view) (view)");

    // This kind of view records neither an op nor a source, so its link to the data is view_src
    // alone. It keeps the 16-byte offset of v1 and, like the others, points at t instead of v1.
    nabla_tensor * vt = nabla_view_tensor(ctx.get(), v1);
    EXPECT_EQ(vt->view_src, t);
    EXPECT_EQ(vt->view_offs, 16u);
    EXPECT_EQ(vt->op, NABLA_OP_NONE);
    EXPECT_EQ(vt->src[0], nullptr);

    // Marking an output follows view_src from v2, and that leads straight to t. The intermediate
    // v1 is not on that path because views are flattened when they are made.
    nabla_set_output(v2);
    EXPECT_TRUE(v2->flags & NABLA_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(t->flags & NABLA_TENSOR_FLAG_OUTPUT);
    EXPECT_FALSE(v1->flags & NABLA_TENSOR_FLAG_OUTPUT);   // only the view_src chain

    nabla_set_input(t);
    EXPECT_TRUE(t->flags & NABLA_TENSOR_FLAG_INPUT);
}

TEST(Context, NamesLookupAndIteration) {
    ctx_ptr ctx = make_ctx(1 << 20, true);
    nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 8);
    // The graph is an object in the same pool, placed between b and c, so a walk that treated
    // every object as a tensor would misread it.
    nabla_cgraph * g = nabla_new_graph_custom(ctx.get(), 4, false);
    nabla_tensor * c = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F16, 100, 3);
    (void) g;

    const std::string long_name(100, 'n');
    nabla_set_name(a, long_name.c_str());
    EXPECT_EQ(std::string(nabla_get_name(a)), long_name.substr(0, 63));
    nabla_set_name(b, "dup");
    nabla_set_name(c, "dup");
    EXPECT_EQ(nabla_get_tensor(ctx.get(), "dup"), b);   // the earliest
    EXPECT_EQ(nabla_get_tensor(ctx.get(), "none"), nullptr);

    nabla_format_name(c, "%s-%d-%s", "x", 42, long_name.c_str());
    EXPECT_EQ(std::string(c->name), ("x-42-" + long_name).substr(0, 63));
    // The destination is also an input, so the text must be complete before the name is
    // overwritten. The name already fills its 63 characters, so the added mark is cut off and the
    // result looks unchanged. The short name below shows that the suffix does arrive when there is
    // room.
    nabla_format_name(c, "%s!", c->name);   // its own name as argument
    EXPECT_EQ(std::string(c->name), ("x-42-" + long_name).substr(0, 63));
    nabla_set_name(c, "c");
    nabla_format_name(c, "%s (again)", c->name);
    EXPECT_STREQ(c->name, "c (again)");

    // iteration skips the graph object, in creation order
    EXPECT_EQ(nabla_get_first_tensor(ctx.get()), a);
    EXPECT_EQ(nabla_get_next_tensor(ctx.get(), a), b);
    EXPECT_EQ(nabla_get_next_tensor(ctx.get(), b), c);
    EXPECT_EQ(nabla_get_next_tensor(ctx.get(), c), nullptr);

    // The largest of the three is c with 100 * 3 elements of 2 bytes. The size comes from shape
    // and strides, so it is known even though none of the tensors has data.
    EXPECT_EQ(nabla_get_max_tensor_size(ctx.get()), 600u);

    nabla_reset(ctx.get());
    EXPECT_EQ(nabla_get_tensor(ctx.get(), "dup"), nullptr);
    EXPECT_EQ(nabla_get_first_tensor(ctx.get()), nullptr);
    EXPECT_EQ(nabla_get_max_tensor_size(ctx.get()), 0u);
    EXPECT_EQ(ctx->n_objects, 0);
}

// Names built from text, %s, %d, %u, %zu and %% (written without vsnprintf) equal its output,
// cut to 63 characters; other conversions still reach it.
TEST(Context, FormattedNamesEqualSnprintf) {
    ctx_ptr ctx = make_ctx(1 << 16, true);
    nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    const std::string long_name(70, 'q');
    const char * lc = long_name.c_str();
    struct row {
        std::string got;
        std::string want;
    };
    // Same size as the tensor's name field, so snprintf cuts its text at the same character as the
    // name.
    char want[64];
    std::vector<row> rows;
    // snprintf returns the length the full text would have had, which may be above 63, or a
    // negative number on error. Both are clamped before the string is built, so the copy stays
    // inside the array. Copying also matters because the next case overwrites it.
    auto add = [&](std::string got, int n) {
        rows.push_back({std::move(got), std::string(want, (size_t) std::max(0, std::min(n, 63)))});
    };
// The arguments are expanded twice, once for snprintf and once for the name, so they must not have
// side effects. Using one argument list for both keeps the two results comparable.
#define NAME_CASE(...)                                           \
    do {                                                         \
        const int n = snprintf(want, sizeof(want), __VA_ARGS__); \
        nabla_format_name(t, __VA_ARGS__);                       \
        add(t->name, n);                                         \
    } while (0)
    NAME_CASE("%s (view)", "attn_norm-3");
    NAME_CASE("%s (copy of %s)", "cache_k_l0", "Kcur-0");
    NAME_CASE("node_%d", 0);
    NAME_CASE("leaf_%d", 123456);
    NAME_CASE("%s#%s#%d", "CPU", "inp_embd", 1);
    // INT32_MIN has no positive counterpart in 32 bits, so a formatter that negates the number
    // before writing its digits would overflow on -2147483648.
    NAME_CASE("v%d w%d", -7, INT32_MIN);
    // The largest 32-bit and 64-bit unsigned values. Treating either as signed would print -1.
    NAME_CASE("%u/%zu", 4294967295u, (size_t) 18446744073709551615ull);
    NAME_CASE("100%% of %s", "it");
    // The argument is 70 characters long, so the cut falls inside it and nothing of the suffix is
    // left.
    NAME_CASE("%s (reshaped)", lc);
    NAME_CASE("%s", lc);
    NAME_CASE("x%s-%d", lc, 5);
    NAME_CASE("%s", "");
    // Precision and hexadecimal, here 1.500 and ff, are outside the directly written set, as is
    // the field width in the next case. A conversion that is not recognised has to hand over the
    // whole format, not just part of it.
    NAME_CASE("%.3f %x", 1.5, 255u);
    NAME_CASE("%5d|%s", 42, "pad");
#undef NAME_CASE
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].got, rows[i].want) << "case " << i;
    }
}

TEST(Context, NoAllocFlagCanChange) {
    ctx_ptr ctx = make_ctx(4096, true);
    nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    // The flag takes effect for tensors made from now on. The existing one keeps its null data
    // pointer, so one context can hold both kinds.
    nabla_set_no_alloc(ctx.get(), false);
    nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_NE(b->data, nullptr);
    EXPECT_EQ(nabla_get_data_f32(b), (float *) b->data);
}

// ---------------------------------------------------------------------------------------------
// views and layout operations
// ---------------------------------------------------------------------------------------------

TEST(Views, View2dSelectsTheRightHalfOfEachRow) {
    ctx_ptr ctx = make_ctx(1 << 16, false);
    nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 10, 4);
    float * d = nabla_get_data_f32(t);
    for (int i = 0; i < 40; i++) d[i] = (float) i;
    // Five columns and four rows, with the source's row stride of 40 bytes and a start at byte 20,
    // which is column 5. The last row ends at 20 + 3 * 40 + 20 = 160, exactly the end of the
    // source.
    nabla_tensor * v = nabla_view_2d(ctx.get(), t, 5, 4, 40, 20);
    // Three full strides and one short row: 3 * 40 + 20 = 140. The skipped left halves between the
    // rows are part of the span.
    EXPECT_EQ(nabla_nbytes(v), 140u);
    EXPECT_EQ(v->op, NABLA_OP_VIEW);
    EXPECT_EQ(v->src[0], t);
    EXPECT_EQ(v->op_params[0], 20);
    EXPECT_EQ(v->op_params[1], 0);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[2], 160u);
    for (int r = 0; r < 4; r++) {
        const float * row = (const float *) ((const char *) v->data + r * v->nb[1]);
        // Row 2, column 1 of the view must read 2 * 10 + 5 + 1 = 26, which fails if either the
        // stride or the start is wrong.
        for (int c = 0; c < 5; c++) EXPECT_EQ(row[c], (float) (r * 10 + 5 + c));
    }
    // an empty view spans no bytes and is not bounds-checked
    nabla_tensor * ev = nabla_view_2d(ctx.get(), t, 0, 4, 40, 1000);
    EXPECT_EQ(nabla_nbytes(ev), 0u);
    nabla_tensor * v3 = nabla_view_3d(ctx.get(), t, 2, 2, 2, 40, 80, 4);
    // The 3-d form takes two strides and derives the last one as 80 * 2 = 160. The 4-d form below
    // is given it directly.
    EXPECT_EQ(v3->nb[3], 160u);
    nabla_tensor * v4 = nabla_view_4d(ctx.get(), t, 2, 2, 2, 1, 40, 80, 160, 0);
    EXPECT_EQ(v4->nb[3], 160u);
}

TEST(Views, ViewOffsetAbove4GiBIsStoredAsTwoWords) {
    ctx_ptr ctx = make_ctx(1 << 16, true);
    // 12 GiB of one-byte elements, which no_alloc makes possible in a 64 KiB pool. The cast comes
    // before the shift, since shifting a 32-bit 3 by 32 bits would be undefined.
    nabla_tensor * big = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I8, (int64_t) 3 << 32);
    const size_t offset = ((size_t) 1 << 32) + 8;
    nabla_tensor * v = nabla_view_1d(ctx.get(), big, 16, offset);
    // The offset is 2^32 + 8, so the low word is 8 and the high word is 1. Keeping just the first
    // word would move the view to byte 8.
    EXPECT_EQ((uint32_t) v->op_params[0], 8u);
    EXPECT_EQ((uint32_t) v->op_params[1], 1u);
    EXPECT_EQ(nabla_get_op_params_u64(v, 0), offset);
    EXPECT_EQ(v->view_offs, offset);
}

TEST(Views, ReshapePermuteTransposeShareData) {
    ctx_ptr ctx = make_ctx(1 << 16, false);
    nabla_tensor * w = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 2, 3, 4);
    nabla_set_name(w, "w");

    nabla_tensor * r = nabla_reshape_2d(ctx.get(), w, 6, 4);
    EXPECT_EQ(r->op, NABLA_OP_RESHAPE);
    EXPECT_EQ(r->data, w->data);
    // The source is dense with strides 4, 8 and 24. Reshaping to 6 by 4 merges the first two
    // dimensions, so a new row is 6 * 4 = 24 bytes. Each reshape here keeps the 24 elements.
    EXPECT_EQ(r->nb[1], 24u);
    EXPECT_STREQ(r->name, "w (reshaped)");
    EXPECT_EQ(nabla_reshape_1d(ctx.get(), w, 24)->ne[0], 24);
    EXPECT_EQ(nabla_reshape_3d(ctx.get(), w, 4, 3, 2)->ne[2], 2);
    EXPECT_EQ(nabla_reshape_4d(ctx.get(), w, 1, 2, 3, 4)->ne[3], 4);

    nabla_tensor * p = nabla_permute(ctx.get(), w, 2, 0, 1, 3);   // dimension 0 goes to 2
    // Each argument says where a source dimension goes, not where a result dimension comes from.
    // Extent 2 with stride 4 moves to position 2, and extent 3 with stride 8 moves to position 0.
    // Reading the arguments the other way round would give {4,2,3}.
    EXPECT_EQ(p->ne[0], 3);
    EXPECT_EQ(p->ne[1], 4);
    EXPECT_EQ(p->ne[2], 2);
    EXPECT_EQ(p->nb[2], 4u);
    EXPECT_EQ(p->nb[0], 8u);
    EXPECT_EQ(p->op, NABLA_OP_PERMUTE);
    EXPECT_EQ(p->src[0], w);
    EXPECT_EQ(p->op_params[0], 2);
    EXPECT_EQ(p->op_params[1], 0);
    EXPECT_EQ(p->op_params[2], 1);
    EXPECT_EQ(p->op_params[3], 3);
    EXPECT_STREQ(p->name, "w (permuted)");
    EXPECT_EQ(p->view_src, w);

    nabla_tensor * t = nabla_transpose(ctx.get(), w);
    EXPECT_EQ(t->ne[0], 3);
    EXPECT_EQ(t->ne[1], 2);
    // The strides are swapped together with the extents and no data moves. A first stride of 8
    // above a second of 4 is what marks the tensor as transposed.
    EXPECT_EQ(t->nb[0], 8u);
    EXPECT_EQ(t->nb[1], 4u);
    EXPECT_STREQ(t->name, "w (transposed)");
    EXPECT_EQ(t->op, NABLA_OP_TRANSPOSE);
    EXPECT_TRUE(nabla_is_transposed(t));

    // permute(1, 0, 2, 3) is a transpose
    nabla_tensor * pt = nabla_permute(ctx.get(), w, 1, 0, 2, 3);
    EXPECT_TRUE(nabla_are_same_shape(pt, t));
    EXPECT_TRUE(nabla_are_same_stride(pt, t));

    // a 1-d view of a transposed tensor passes (no stride check)
    nabla_tensor * v1 = nabla_view_1d(ctx.get(), t, 3, 0);
    EXPECT_EQ(v1->view_src, w);
}

TEST(Views, ContCpyCastDup) {
    ctx_ptr ctx = make_ctx(1 << 16, true);
    nabla_tensor * x = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4, 3);
    nabla_set_name(x, "x");
    nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F16, 12);

    // Shapes and types differ here, and the two sides agree in having 12 elements. The result is a
    // view of the destination, so it has the type of b, and using the result means using b after
    // the copy.
    nabla_tensor * c = nabla_cpy(ctx.get(), x, b);
    EXPECT_EQ(c->op, NABLA_OP_CPY);
    EXPECT_EQ(c->src[0], x);
    EXPECT_EQ(c->src[1], b);
    EXPECT_EQ(c->view_src, b);
    EXPECT_EQ(c->type, NABLA_TYPE_F16);
    EXPECT_STREQ(c->name, "x (copy)");
    nabla_set_name(b, "cache");
    // The name depends on the destination: without a name there the source alone is mentioned, as
    // in the check above.
    EXPECT_STREQ(nabla_cpy(ctx.get(), x, b)->name, "cache (copy of x)");

    nabla_tensor * k = nabla_cast(ctx.get(), x, NABLA_TYPE_BF16);
    EXPECT_EQ(k->op, NABLA_OP_CPY);
    EXPECT_EQ(k->type, NABLA_TYPE_BF16);
    EXPECT_EQ(k->src[0], x);
    // A cast has no separate destination, so the new tensor is its own second source. Code that
    // follows sources must expect this self-reference, or it would loop.
    EXPECT_EQ(k->src[1], k);
    EXPECT_EQ(k->view_src, nullptr);
    EXPECT_EQ(k->nb[1], 8u);
    EXPECT_STREQ(k->name, "x (copy)");

    nabla_tensor * t = nabla_transpose(ctx.get(), x);
    nabla_tensor * ct = nabla_cont(ctx.get(), t);
    // The result is dense storage in the transposed order, so its first extent is 3. The sized
    // variants below regroup the same 12 elements.
    EXPECT_EQ(ct->op, NABLA_OP_CONT);
    EXPECT_TRUE(nabla_is_contiguous(ct));
    EXPECT_EQ(ct->ne[0], 3);
    EXPECT_STREQ(ct->name, "x (transposed) (cont)");
    nabla_tensor * c2 = nabla_cont_2d(ctx.get(), t, 6, 2);
    EXPECT_EQ(c2->ne[0], 6);
    EXPECT_EQ(c2->ne[2], 1);
    EXPECT_EQ(nabla_cont_1d(ctx.get(), t, 12)->ne[1], 1);
    EXPECT_EQ(nabla_cont_3d(ctx.get(), t, 2, 2, 3)->ne[2], 3);

    nabla_tensor * d = nabla_dup(ctx.get(), x);
    // This records an operation that copies x, whereas nabla_dup_tensor above just makes another
    // tensor of the same shape. No name is derived for it.
    EXPECT_EQ(d->op, NABLA_OP_DUP);
    EXPECT_EQ(d->src[0], x);
    EXPECT_STREQ(d->name, "");
}

// ---------------------------------------------------------------------------------------------
// process-wide services
// ---------------------------------------------------------------------------------------------

TEST(LogSink, ShortAndLongTextsReachTheCallbackWhole) {
    scoped_log_capture log;
    // With its terminator, a text of 127 characters just fills 128 bytes and one of 128 needs a
    // byte more, so the first two lengths sit on either side of that size. The third is far beyond
    // it.
    const std::string s127(127, 'a'), s128(128, 'b'), s1000(1000, 'c');
    nabla_log_internal(NABLA_LOG_LEVEL_INFO, "%s", s127.c_str());
    nabla_log_internal(NABLA_LOG_LEVEL_ERROR, "%s", s128.c_str());
    nabla_log_internal(NABLA_LOG_LEVEL_DEBUG, "%s|%d\n", s1000.c_str(), 7);
    // A null format must not reach the callback, so four calls leave three captured lines.
    nabla_log_internal(NABLA_LOG_LEVEL_WARN, nullptr);
    ASSERT_EQ(log.cap.lines.size(), 3u);
    EXPECT_EQ(log.cap.lines[0].second, s127);
    EXPECT_EQ(log.cap.lines[0].first, NABLA_LOG_LEVEL_INFO);
    EXPECT_EQ(log.cap.lines[1].second, s128);
    EXPECT_EQ(log.cap.lines[1].first, NABLA_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.cap.lines[2].second, s1000 + "|7\n");
}

TEST(LogSink, SetNullRestoresTheDefaultAndKeepsUserData) {
    nabla_log_callback prev_cb;
    void * prev_ud;
    nabla_log_get(&prev_cb, &prev_ud);
    int marker = 0;
    // A null callback selects the default one but does not clear the user data. The marker is a
    // local variable, so the old pair has to be restored before the test returns. The checks in
    // between are EXPECT, which do not leave the function early.
    nabla_log_set(nullptr, &marker);
    nabla_log_callback cb;
    void * ud;
    nabla_log_get(&cb, &ud);
    EXPECT_EQ(cb, nabla_log_callback_default);
    EXPECT_EQ(ud, &marker);
    nabla_log_set(prev_cb, prev_ud);

    // the default callback writes the text unchanged to stderr
    testing::internal::CaptureStderr();
    nabla_log_callback_default(NABLA_LOG_LEVEL_ERROR, "plain text, no newline", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain text, no newline");
}

TEST(Memory, ZeroSizeRequestsWarnAndReturnNull) {
    scoped_log_capture log;
    EXPECT_EQ(nabla_malloc(0), nullptr);
    EXPECT_EQ(nabla_calloc(0, 8), nullptr);
    // An ASSERT stops the test here if a warning is missing, since the next lines index both
    // entries.
    ASSERT_EQ(log.cap.lines.size(), 2u);
    EXPECT_EQ(log.cap.lines[0].first, NABLA_LOG_LEVEL_WARN);
    EXPECT_EQ(log.cap.lines[0].second, "Behavior may be unexpected when allocating 0 bytes for nabla_malloc!\n");
    EXPECT_EQ(log.cap.lines[1].second, "Behavior may be unexpected when allocating 0 bytes for nabla_calloc!\n");

    void * p = nabla_aligned_malloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t) p % 64, 0u);
    // Aligned memory goes back through its own release call, while the block from nabla_calloc
    // below is released with plain free. The pairs must not be mixed.
    nabla_aligned_free(p);
    int * z = (int *) nabla_calloc(16, sizeof(int));
    for (int i = 0; i < 16; i++) EXPECT_EQ(z[i], 0);
    free(z);
}

TEST(Files, Utf8PathsAndInvalidText) {
    // The text has one character each of one, two, three and four UTF-8 bytes, so every sequence
    // length is decoded. The result is a terminated block that the caller must free.
    wchar_t * w = nabla_utf8_to_wide("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w), std::wstring(L"h\u00E9\u20AC\U0001F600"));
    free(w);

    // In order: a byte that UTF-8 does not use, a two-byte sequence cut short, an overlong form of
    // zero, a surrogate, a value just above U+10FFFF, and a three-byte sequence cut short.
    const char * invalid[] = { "\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82" };
    for (const char * s : invalid) {
        // A successful call need not clear errno, so it is zeroed first. Otherwise EINVAL left by
        // the previous text could satisfy the check.
        errno = 0;
        EXPECT_EQ(nabla_utf8_to_wide(s), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }

    errno = 0;
    // A POSIX file system would accept these bytes in a name, so the refusal has to come from the
    // text check before the file is opened. The next case does the same for the mode string.
    EXPECT_EQ(nabla_fopen("/tmp/\xFF\xFE", "wb"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(nabla_fopen("/tmp/x", "w\xFF"), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // The process id keeps test runs at the same time from writing to each other's file.
    const std::string path = "/tmp/nabla-test-\xC3\xA9t\xC3\xA9-" + std::to_string(getpid()) + ".txt";
    FILE * f = nabla_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("ok", f);
    fclose(f);
    FILE * g = fopen(path.c_str(), "rb");   // the file of exactly that (UTF-8) name
    ASSERT_NE(g, nullptr);
    // The array is zeroed and larger than the two bytes written, so the text read back is
    // terminated for the string comparison.
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), g), 2u);
    fclose(g);
    EXPECT_STREQ(buf, "ok");
    std::remove(path.c_str());

    // Here the text is valid and the open itself fails, which also has to come back as null.
    EXPECT_EQ(nabla_fopen("/nonexistent-dir/x", "rb"), nullptr);
}

TEST(Timers, MillisecondsAndMicrosecondsAdvanceTogether) {
    nabla_time_init();
    nabla_time_init();   // idempotent
    // each millisecond read sits between two microsecond reads: a thread put off between the
    // reads (a loaded machine) widens the span the millisecond clock must fall in
    const int64_t us0a = nabla_time_us();
    const int64_t ms0 = nabla_time_ms();
    const int64_t us0b = nabla_time_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t us1a = nabla_time_us();
    const int64_t ms1 = nabla_time_ms();
    const int64_t us1b = nabla_time_us();
    EXPECT_GE(ms0, 0);
    // The sleep lasts at least 30 ms, so 29 leaves one millisecond of slack.
    EXPECT_GE(ms1 - ms0, 29);
    EXPECT_GE(us1a - us0b, 29000);
    // The inner span, from the second read before the sleep to the first one after it, is the
    // shortest the millisecond difference may be, and the outer span below is the longest, each
    // with 2 ms of tolerance. With spans of 30100 and 30200 microseconds, the difference must lie
    // between 28.1 and 32.2.
    EXPECT_GE((double) (ms1 - ms0), (double) (us1a - us0b) / 1000.0 - 2.0);
    EXPECT_LE((double) (ms1 - ms0), (double) (us1b - us0a) / 1000.0 + 2.0);
}

TEST(ThreadpoolParams, DefaultsAndMatching) {
    nabla_threadpool_params a = nabla_threadpool_params_default(8);
    EXPECT_EQ(a.n_threads, 8);
    EXPECT_EQ(a.prio, 0);
    EXPECT_EQ(a.poll, 50u);
    EXPECT_FALSE(a.strict_cpu);
    EXPECT_FALSE(a.paused);
    for (bool m : a.cpumask) EXPECT_FALSE(m);

    nabla_threadpool_params b;
    // Filling the struct with a non-zero pattern first shows that init sets each field that is
    // compared. A field left alone would hold garbage and make the match fail.
    std::memset(&b, 0x5A, sizeof(b));
    nabla_threadpool_params_init(&b, 8);
    EXPECT_TRUE(nabla_threadpool_params_match(&a, &b));
    b.paused = true;
    EXPECT_TRUE(nabla_threadpool_params_match(&a, &b));   // paused is not compared
    // The last entry of the mask, so a comparison that stops early would miss it. It is cleared
    // again below, so that the poll value alone causes the next mismatch.
    b.cpumask[511] = true;
    EXPECT_FALSE(nabla_threadpool_params_match(&a, &b));
    b.cpumask[511] = false;
    b.poll = 0;
    EXPECT_FALSE(nabla_threadpool_params_match(&a, &b));
}

TEST(Guid, AllSixteenBytesCount) {
    nabla_guid a = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    nabla_guid b;
    // The guid is a plain array, which can't be assigned, so it is copied as bytes, and the
    // comparison takes pointers to the arrays.
    std::memcpy(b, a, sizeof(a));
    EXPECT_TRUE(nabla_guid_matches(&a, &b));
    b[15] = 17;
    EXPECT_FALSE(nabla_guid_matches(&a, &b));
    // The last byte is put back before the first one is changed, so each check has a single
    // differing byte.
    b[15] = 16;
    b[0] = 0;
    EXPECT_FALSE(nabla_guid_matches(&a, &b));
}

TEST(CriticalSection, SerialisesHolders) {
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                nabla_critical_section_start();
                // The counter is a plain int, and adding to it reads, changes and writes back.
                // Without the lock two threads could read the same value and lose an increment,
                // and the total would fall short of 40000.
                counter++;
                nabla_critical_section_end();
            }
        });
    }
    // Joining must come before the read of the counter and before the locals go out of scope,
    // because the threads hold references to them.
    for (auto & th : threads) th.join();
    EXPECT_EQ(counter, 40000);
}

TEST(OptContext, FreeReleasesEverythingAndAcceptsNull) {
    nabla_opt_free(nullptr);
    // Zeroed memory leaves the fields that are not set below null, so the free call has to cope
    // with a partly filled object. It takes over both contexts, the array and the object itself,
    // and the test must not release them again.
    nabla_opt_context * o = (nabla_opt_context *) calloc(1, sizeof(nabla_opt_context));
    o->ctx_static  = nabla_init({ 1024, nullptr, true });
    o->ctx_compute = nabla_init({ 1024, nullptr, false });
    o->arrays[1]   = malloc(64);
    nabla_opt_free(o);   // leak checkers see the rest
}
