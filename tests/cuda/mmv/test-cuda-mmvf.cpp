// The float matrix-vector path without a GPU: its path choice, entry and launch planners on tensor
// records built with the tensor library (the answers, the checks in their order with their exact
// texts, the expert mapping, accumulator choice, block sizes, rows per block, grids, shared memory
// and kernel arguments), its pair loads and gated epilogue against the CPU backend, whole launches
// run on the host (every thread's row sums, the warps' butterfly sums, the epilogue) against a
// double-precision model, and every kernel variant a plan names resolved to a built kernel.
#include "base/nabla-impl.h"
#include "cuda-test-support.h"
#include "mmv/cuda-mm-paths.h"
#include "mmv/cuda-mmvf-launch.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::ctx_ptr;
using tarn_test::expect_fatal;
using tarn_test::fake_data;
using tarn_test::make_ctx;
using pair = nabla_cuda_mmvf_pair;

// The tests pass this architecture list to the planners in place of the compiled one, so their
// expectations do not move with the build. A cc picks the highest entry not above it: 860 finds
// 860, while 610 and 700 lie below the lowest entry and find nothing, which the tables use for the
// no-architecture cases.
const int k_all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
// The 7 is the length of k_all_archs and has to change with it, since the list carries only a
// pointer and a count.
const nabla_cuda_arch_list k_archs = {k_all_archs, 7};

// The tensor-core path's test as its callers see it: f16 from a highest architecture of 750 on,
// f32 and bf16 from 800 on, rows a multiple of the warp's span, 32 rows at a time, up to 16 columns.
bool mmf_model(nabla_type type, int cc, int warp_size, const int64_t * ne, const size_t * nb, const size_t *,
               int64_t ncols, bool mul_mat_id) {
    if (type != NABLA_TYPE_F32 && type != NABLA_TYPE_F16 && type != NABLA_TYPE_BF16) {
        return false;
    }
    // Element size in bytes, 4 for f32 and 2 for f16 and bf16; the 2-byte types therefore need
    // twice as many elements to fill the same span.
    const int64_t ts = (int64_t) nabla_type_size(type);
    // With 32 lanes the row length must be a multiple of 32 for f32 and of 64 for the 2-byte
    // types. The row count must divide by 32, which is why the f16 table row with 4001 rows is
    // declined here (4001 = 125 * 32 + 1) and stays with the vector path even at cc 860.
    if (ne[0] % (warp_size * (4 / ts)) != 0 || (int64_t) nb[0] != ts || ne[1] % 32 != 0) {
        return false;
    }
    // Strides of dimensions 1 to 3 must hold a whole number of element pairs, so 8 bytes for f32
    // and 4 for the 2-byte types.
    for (int i = 1; i < 4; ++i) {
        if ((int64_t) nb[i] % (2 * ts) != 0) {
            return false;
        }
    }
    // Plain products stop at 16 columns. Expert products get 512, or 128 once a matrix has more
    // than 1024 rows.
    if (ncols > (mul_mat_id ? (ne[1] > 1024 ? 128 : 512) : 16)) {
        return false;
    }
    // A cc below the whole list, such as 610, fails both comparisons, so this model then refuses
    // every type and leaves the choice to the vector path's own limits.
    const int arch = nabla_cuda_highest_arch_in(cc, k_archs);
    return type == NABLA_TYPE_F16 ? arch >= 750 : arch >= 800;
}

// ---------------------------------------------------------------------------------------------
// path choice
// ---------------------------------------------------------------------------------------------

struct path_row {
    std::string name;
    nabla_type type;
    std::array<int64_t, 4> ne;
    int cc;
    int64_t ne11;
    bool want;
    // Number of SMs handed to the path choice. Rows that leave it out run with 84, the figure
    // quoted in the bf16 row names.
    int nsm = 84;
    // Optional change applied to the finished tensor record, for layouts the constructor would not
    // produce, such as an uneven stride or address.
    std::function<void(nabla_tensor *)> edit = nullptr;
};

TEST(CudaMmvfPathChoice, Table) {
    ctx_ptr c = make_ctx(1, true);
    // 16388 bytes is one float more than the dense row of 16384. It is a multiple of 4 but not of
    // 8, so every second row would start in the middle of a float pair.
    const auto odd_row_stride = [](nabla_tensor * t) { t->nb[1] = 4 * 4096 + 4; };
    const auto odd_address = [](nabla_tensor * t) { fake_data(t, 0x100001); };
    std::vector<path_row> rows;
    // f32: three columns, four where the highest compiled architecture is below 800 from cc 750 on
    for (int cc : {700, 750, 800, 860, 1200}) {
        // Of the five cc values only 750 resolves to an architecture below 800. For cc 700 nothing
        // in k_archs qualifies, so it keeps the limit of three although it is the older device.
        const int64_t limit = cc == 750 ? 4 : 3;
        // Testing the limit and the next count pins the boundary from both sides; a limit that
        // moved by one in either direction fails one of the two rows.
        for (int64_t n : {limit, limit + 1}) {
            rows.push_back({"f32 cc " + std::to_string(cc) + " " + std::to_string(n) + " columns",
                            NABLA_TYPE_F32,
                            {4096, 4096, 1, 1},
                            cc,
                            n,
                            n <= limit});
        }
        // f8_e4m3 is expected to take up to eight columns at each cc, independent of the
        // architecture list, because mmf_model never accepts that type.
        for (int64_t n : {8, 9}) {
            rows.push_back({"f8_e4m3 cc " + std::to_string(cc) + " " + std::to_string(n) + " columns",
                            NABLA_TYPE_F8_E4M3,
                            {4096, 4096, 1, 1},
                            cc,
                            n,
                            n <= 8});
        }
    }
    // These rows fix where the two paths meet. The 1024 x 1024 x 8 f16 batch is refused at cc 860
    // even for one column, yet taken at cc 610 up to eight columns, where mmf_model finds no
    // architecture. For bf16 the shape matters too: at cc 860, 4096 x 4096 stops after one column
    // while 4096 x 256 goes on to five.
    const std::vector<path_row> more = {
        {"f16 4096x4096 cc 860, 1 column", NABLA_TYPE_F16, {4096, 4096, 1, 1}, 860, 1, true},
        {"f16 4096x4096 cc 860, 2 columns", NABLA_TYPE_F16, {4096, 4096, 1, 1}, 860, 2, false},
        {"f16 4096x4096 cc 750, 3 columns", NABLA_TYPE_F16, {4096, 4096, 1, 1}, 750, 3, true},
        {"f16 4096x4096 cc 750, 4 columns", NABLA_TYPE_F16, {4096, 4096, 1, 1}, 750, 4, false},
        {"f16 batch of large matrices cc 860, 1 column", NABLA_TYPE_F16, {1024, 1024, 8, 1}, 860, 1, false},
        {"f16 batch of large matrices cc 860, 8 columns", NABLA_TYPE_F16, {1024, 1024, 8, 1}, 860, 8, false},
        {"f16 batch of large matrices cc 610, 8 columns", NABLA_TYPE_F16, {1024, 1024, 8, 1}, 610, 8, true},
        {"f16 batch of large matrices cc 610, 9 columns", NABLA_TYPE_F16, {1024, 1024, 8, 1}, 610, 9, false},
        {"f16 rows the tensor cores decline cc 860, 8 columns", NABLA_TYPE_F16, {4096, 4001, 1, 1}, 860, 8, true},
        {"bf16 4096x4096 cc 860 84 SMs, 2 columns", NABLA_TYPE_BF16, {4096, 4096, 1, 1}, 860, 2, false},
        {"bf16 4096x4096 cc 860 84 SMs, 1 column", NABLA_TYPE_BF16, {4096, 4096, 1, 1}, 860, 1, true},
        {"bf16 4096x256 cc 860 84 SMs, 5 columns: wide rows", NABLA_TYPE_BF16, {4096, 256, 1, 1}, 860, 5, true},
        {"bf16 4096x256 cc 860 84 SMs, 6 columns", NABLA_TYPE_BF16, {4096, 256, 1, 1}, 860, 6, false},
        {"bf16 4096x128 cc 1200, 8 columns: wide rows", NABLA_TYPE_BF16, {4096, 128, 1, 1}, 1200, 8, true},
        {"bf16 4096x4096 cc 750: no tensor cores", NABLA_TYPE_BF16, {4096, 4096, 1, 1}, 750, 8, true},
        {"f32 ne00 4097", NABLA_TYPE_F32, {4097, 64, 1, 1}, 860, 1, false},
        {"f32 row stride not a multiple of 8 bytes",
         NABLA_TYPE_F32,
         {4096, 64, 1, 1},
         860,
         1,
         false,
         84,
         odd_row_stride},
        {"f8_e4m3 at an odd address", NABLA_TYPE_F8_E4M3, {4096, 64, 1, 1}, 860, 1, false, 84, odd_address},
        {"q4_0", NABLA_TYPE_Q4_0, {4096, 64, 1, 1}, 860, 1, false},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    for (const path_row & r : rows) {
        nabla_tensor * t = fake_data(nabla_new_tensor_4d(c.get(), r.type, r.ne[0], r.ne[1], r.ne[2], r.ne[3]));
        // The edit has to run after fake_data, because one of the edits sets the address again and
        // would otherwise be overwritten.
        if (r.edit) {
            r.edit(t);
        }
        // The 32 is the warp size. The row name is printed on failure, since all rows share this
        // one line.
        EXPECT_EQ(nabla_cuda_mmvf_path_choice(t, r.cc, 32, r.ne11, r.nsm, k_archs, mmf_model), r.want) << r.name;
    }
}

// Every caller asks the one function: the front's test is the path choice for the compiled
// architectures and the tensor-core path's own test (types that never read the device).
TEST(CudaMmvfPathChoice, FrontAnswersAsThePlanner) {
    ctx_ptr c = make_ctx(1, true);
    // bf16 is left out on purpose of this list: the right-hand side passes 0 as the SM count,
    // which only works for types whose answer does not depend on it. Adding such a type here would
    // need the device's real count.
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_F8_E4M3, NABLA_TYPE_Q8_0}) {
        nabla_tensor * t = fake_data(nabla_new_tensor_2d(c.get(), type, 4096, 512));
        for (int cc : {610, 750, 860, 1200}) {
            // One to ten columns runs past the highest column count the path table accepts, eight,
            // so both the yes and the no side are compared.
            for (int64_t n = 1; n <= 10; ++n) {
                EXPECT_EQ(nabla_cuda_should_use_mmvf(t, cc, 32, n),
                          nabla_cuda_mmvf_path_choice(t, cc, 32, n, 0, nabla_cuda_compiled_archs(),
                                                      nabla_cuda_should_use_mmf))
                    << nabla_type_name(type) << " cc " << cc << " " << n;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// entry
// ---------------------------------------------------------------------------------------------

int cc_860() { return 860; }

// One product as the entry planner receives it. A null ids means a plain product, and fusion is
// handed on only when fused is set, so operands stored in fusion without that flag have no effect.
struct entry_case {
    nabla_tensor * src0 = nullptr;
    nabla_tensor * src1 = nullptr;
    nabla_tensor * ids = nullptr;
    nabla_tensor * dst = nullptr;
    bool fused = false;
    nabla_cuda_mm_fusion_args_host fusion;
};

// The planner takes the architecture through a callable, here one that returns the fixed cc
// without asking a device. The pointer to e.fusion is valid only while e lives, so the plan must
// not be used as a way to reach the host fusion record later.
nabla_cuda_mmvf_entry_plan plan_of(const entry_case & e, int cc = 860) {
    return nabla_cuda_mmvf_plan_entry(
        e.src0, e.src1, e.ids, e.dst, e.fused ? &e.fusion : nullptr, [cc] { return cc; }, k_archs);
}

// A valid plain product (64 x 16 weights of type, one column), with fake addresses.
entry_case plain(nabla_context * c, nabla_type type = NABLA_TYPE_F32, int64_t ncols = 1) {
    // Each operand gets its own made-up address, which lets a test tell from the plan which tensor
    // a pointer came from. Nothing is stored behind these addresses, so such a case may be planned
    // but not run.
    entry_case e;
    e.src0 = fake_data(nabla_new_tensor_2d(c, type, 64, 16), 0x100000);
    e.src1 = fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, ncols), 0x200000);
    e.dst = fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 16, ncols), 0x300000);
    // The destination is created directly rather than by a product call of the tensor library, so
    // its op is filled in by hand.
    e.dst->op = NABLA_OP_MUL_MAT;
    return e;
}

// A valid expert product: 4 experts of 64 x 16 weights, slots expert slots per token.
entry_case experts(nabla_context * c, nabla_type type, int64_t slots, int64_t tokens, int64_t ne11) {
    // Weights are 64 x 16 x 4, with the expert as dimension 2. The destination holds one 16-row
    // result per slot and token, and ne11 is the number of activation rows each token brings: 1
    // shares one row among the slots, a value equal to slots gives each its own.
    entry_case e;
    e.src0 = fake_data(nabla_new_tensor_3d(c, type, 64, 16, 4), 0x100000);
    e.src1 = fake_data(nabla_new_tensor_3d(c, NABLA_TYPE_F32, 64, ne11, tokens), 0x200000);
    e.ids = fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_I32, slots, tokens), 0x400000);
    e.dst = fake_data(nabla_new_tensor_3d(c, NABLA_TYPE_F32, 16, slots, tokens), 0x300000);
    e.dst->op = NABLA_OP_MUL_MAT_ID;
    return e;
}

// A row builds its broken case on demand and names the text the planner must stop with. Since the
// planner stops at the first failing check, matching the text also proves that the earlier checks
// passed.
struct entry_check_row {
    std::string message;
    std::function<entry_case(nabla_context *)> make;
};

// The 28 checks in their order: each row breaks one and passes all before it.
TEST(CudaMmvfEntry, ChecksInOrderWithTheirTexts) {
    ctx_ptr ctx = make_ctx(4, true);
    nabla_context * c = ctx.get();
    const auto f32v = [](nabla_context * cc, int64_t n0, int64_t n1 = 1) {
        return fake_data(nabla_new_tensor_2d(cc, NABLA_TYPE_F32, n0, n1), 0x500000);
    };
    // Operand of a chosen type at an even address, so that a wrong type is the only thing wrong
    // with it when its sizes fit.
    const auto typed = [](nabla_context * cc, nabla_type t, int64_t n0, int64_t n1 = 1) {
        return fake_data(nabla_new_tensor_2d(cc, t, n0, n1), 0x500000);
    };
    // Takes the case by value and returns the changed copy, so it can wrap plain or experts in a
    // single expression.
    const auto fused = [](entry_case e) {
        e.fused = true;
        return e;
    };
    const std::vector<entry_check_row> rows = {
        {assert_text("src1->type == NABLA_TYPE_F32"),
         [&](nabla_context * cc) {
             entry_case e = plain(cc);
             // Only the type field changes; the strides remain those of f32. The stride check for
             // src1 would fail too (4 bytes against 2), so this row also shows that the type is
             // looked at first.
             e.src1->type = NABLA_TYPE_F16;
             return e;
         }},
        {assert_text("!ids || ids->type == NABLA_TYPE_I32"),
         [&](nabla_context * cc) {
             entry_case e = experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2);
             e.ids->type = NABLA_TYPE_F32;
             return e;
         }},
        {assert_text("dst->type == NABLA_TYPE_F32"),
         [&](nabla_context * cc) {
             entry_case e = plain(cc);
             e.dst->type = NABLA_TYPE_F16;
             return e;
         }},
        {assert_text("!ids || ne12 <= MMVF_MAX_BATCH_SIZE"),
         [&](nabla_context * cc) { return experts(cc, NABLA_TYPE_F8_E4M3, 2, 9, 2); }},
        {assert_text("ne13 == ne3"),
         [&](nabla_context * cc) {
             entry_case e = plain(cc);
             // The activations get two samples while the destination keeps one. The row before it
             // uses nine tokens, one more than the eight that ValidProductsPass accepts.
             e.src1 = fake_data(nabla_new_tensor_4d(cc, NABLA_TYPE_F32, 64, 1, 1, 2), 0x200000);
             return e;
         }},
        {assert_text("nb00 == ts_src0"),
         [&](nabla_context * cc) {
             entry_case e = plain(cc);
             // A stride of 8 bytes between 4-byte elements leaves gaps inside a row, which
             // pairwise loads of neighbouring elements cannot step over.
             e.src0->nb[0] = 8;
             return e;
         }},
        {assert_text("nb10 == ts_src1"),
         [&](nabla_context * cc) {
             entry_case e = plain(cc);
             e.src1->nb[0] = 8;
             return e;
         }},
        {assert_text("!ids || ids->nb[0] == nabla_type_size(ids->type)"),
         [&](nabla_context * cc) {
             entry_case e = experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2);
             e.ids->nb[0] = 8;
             return e;
         }},
        {assert_text("nb0 == ts_dst"),
         [&](nabla_context * cc) {
             entry_case e = plain(cc);
             e.dst->nb[0] = 8;
             return e;
         }},
        {assert_text("src0->type != NABLA_TYPE_F8_E4M3 || (uintptr_t) src0->data % alignof(uint16_t) == 0"),
         [&](nabla_context * cc) {
             entry_case e = plain(cc, NABLA_TYPE_F8_E4M3);
             // Calling fake_data a second time replaces the address. Two f8_e4m3 values are read
             // as one 16-bit word, hence the demand for an even address.
             fake_data(e.src0, 0x100001);
             return e;
         }},
        {assert_text("!ids || dst->ne[2] == 1"),
         [&](nabla_context * cc) { return fused(experts(cc, NABLA_TYPE_F8_E4M3, 2, 2, 2)); }},
        {assert_text("ids || dst->ne[1] == 1"),
         [&](nabla_context * cc) { return fused(plain(cc, NABLA_TYPE_F32, 2)); }},
        {assert_text("(fusion->x_scale == nullptr && fusion->gate_scale == nullptr) || src0->type == "
                     "NABLA_TYPE_F8_E4M3"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc, NABLA_TYPE_F16));
             e.fusion.x_scale = f32v(cc, 1);
             e.fusion.x_bias = typed(cc, NABLA_TYPE_F16, 3);   // looked at only after the scales
             return e;
         }},
        {assert_text("fusion->x_bias->type == NABLA_TYPE_F32"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc));
             e.fusion.x_bias = typed(cc, NABLA_TYPE_F16, 16);
             return e;
         }},
        {assert_text("fusion->x_bias->ne[0] == dst->ne[0]"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc));
             e.fusion.x_bias = f32v(cc, 15);
             return e;
         }},
        {assert_text("!ids || fusion->x_bias->ne[1] == src0->ne[2]"),
         [&](nabla_context * cc) {
             entry_case e = fused(experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2));
             // The bias has the right 16 rows but only 3 expert rows for 4 experts, so the
             // preceding row-count check passes and this one stops.
             e.fusion.x_bias = f32v(cc, 16, 3);
             return e;
         }},
        {assert_text("fusion->gate->type == src0->type && nabla_are_same_stride(fusion->gate, src0)"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc));
             // A valid bias is present so that the bias checks run and pass before the gate is
             // reached.
             e.fusion.x_bias = f32v(cc, 16);
             // The gate has the same type and row stride as the weights, but 8 rows instead of 16.
             // Its stride of dimension 2 is therefore 2048 bytes against 4096, and that difference
             // alone makes the stride comparison fail.
             e.fusion.gate = typed(cc, NABLA_TYPE_F32, 64, 8);
             return e;
         }},
        {assert_text("src0->type != NABLA_TYPE_F8_E4M3 || (uintptr_t) fusion->gate->data % alignof(uint16_t) == 0"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc, NABLA_TYPE_F8_E4M3));
             // Type and shape agree with the weights, so only the odd address is left to fail.
             e.fusion.gate = fake_data(nabla_new_tensor_2d(cc, NABLA_TYPE_F8_E4M3, 64, 16), 0x600001);
             return e;
         }},
        {assert_text("fusion->gate_bias->type == NABLA_TYPE_F32"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc));
             e.fusion.gate_bias = typed(cc, NABLA_TYPE_BF16, 16);
             return e;
         }},
        {assert_text("fusion->gate_bias->ne[0] == dst->ne[0]"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc));
             e.fusion.gate_bias = f32v(cc, 17);
             return e;
         }},
        {assert_text("!ids || fusion->gate_bias->ne[1] == src0->ne[2]"),
         [&](nabla_context * cc) {
             entry_case e = fused(experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2));
             e.fusion.gate_bias = f32v(cc, 16, 1);
             return e;
         }},
        {assert_text("fusion->x_scale->type == NABLA_TYPE_F32"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc, NABLA_TYPE_F8_E4M3));
             e.fusion.x_scale = typed(cc, NABLA_TYPE_F16, 1);
             return e;
         }},
        {assert_text("nabla_is_contiguous(fusion->x_scale)"),
         [&](nabla_context * cc) {
             entry_case e = fused(experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2));
             // A transposed 2 x 2 tensor has the four elements that four experts need, so the
             // element count is right and only contiguity is broken. Scales are indexed by expert
             // as a flat array, which a transposed layout would read in the wrong order.
             e.fusion.x_scale = nabla_transpose(cc, f32v(cc, 2, 2));
             return e;
         }},
        {assert_text("nabla_nelements(fusion->x_scale) == (ids ? src0->ne[2] : 1)"),
         [&](nabla_context * cc) {
             entry_case e = fused(plain(cc, NABLA_TYPE_F8_E4M3));
             // Without ids exactly one scale is expected, so two are too many; with ids the count
             // must equal the number of experts.
             e.fusion.x_scale = f32v(cc, 2);
             return e;
         }},
        {assert_text("fusion->gate_scale->type == NABLA_TYPE_F32"),
         [&](nabla_context * cc) {
             entry_case e = fused(experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2));
             // A correct x_scale with one value per expert lets the checks pass on to gate_scale,
             // whose type is then the first fault.
             e.fusion.x_scale = f32v(cc, 4);
             e.fusion.gate_scale = typed(cc, NABLA_TYPE_I32, 4);
             return e;
         }},
        {assert_text("nabla_is_contiguous(fusion->gate_scale)"),
         [&](nabla_context * cc) {
             entry_case e = fused(experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2));
             e.fusion.gate_scale = nabla_transpose(cc, f32v(cc, 2, 2));
             return e;
         }},
        {assert_text("nabla_nelements(fusion->gate_scale) == (ids ? src0->ne[2] : 1)"),
         [&](nabla_context * cc) {
             entry_case e = fused(experts(cc, NABLA_TYPE_F8_E4M3, 2, 1, 2));
             e.fusion.gate_scale = f32v(cc, 1);
             return e;
         }},
        {"unsupported type: q4_0", [&](nabla_context * cc) { return plain(cc, NABLA_TYPE_Q4_0); }},
    };
    // The count guards the table itself: a check added to the planner needs a row here, and a row
    // lost in an edit would otherwise go unnoticed.
    ASSERT_EQ(rows.size(), 28u);
    for (const entry_check_row & r : rows) {
        // The case is built before expect_fatal, so only the planner runs inside it and a stop
        // while building cannot pass for the expected one.
        const entry_case e = r.make(c);
        expect_fatal([&] { (void) plan_of(e); }, r.message);
    }
}

TEST(CudaMmvfEntry, ValidProductsPass) {
    ctx_ptr ctx = make_ctx(4, true);
    nabla_context * c = ctx.get();
    entry_case e = experts(c, NABLA_TYPE_F8_E4M3, 2, 8, 2);   // 8 tokens are allowed
    // The entry reports all 8 tokens as destination columns; folding them into grid slices is left
    // to nabla_cuda_mmvf_switch_choice.
    EXPECT_EQ(plan_of(e).args.ncols_dst, 8);
    entry_case f = experts(c, NABLA_TYPE_F8_E4M3, 2, 1, 2);
    f.fused = true;
    // Every fused operand has a distinct address, so the checks below catch two fields that were
    // swapped on their way from the host record to the device record.
    f.fusion.x_bias = fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 16, 4), 0x700000);
    f.fusion.gate = fake_data(nabla_new_tensor_3d(c, NABLA_TYPE_F8_E4M3, 64, 16, 4), 0x710000);
    f.fusion.gate_bias = fake_data(nabla_new_tensor_2d(c, NABLA_TYPE_F32, 16, 4), 0x720000);
    f.fusion.x_scale = fake_data(nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4), 0x730000);
    f.fusion.gate_scale = fake_data(nabla_new_tensor_1d(c, NABLA_TYPE_F32, 4), 0x740000);
    f.fusion.glu_op = NABLA_GLU_OP_SWIGLU_CLAMP;
    f.fusion.glu_param = 10.0f;
    // The shared-expert fields are filled with real tensors so that the null results below show
    // they are dropped, not merely that they were never set.
    f.fusion.shared_up = f.fusion.gate;   // never read on this path
    f.fusion.shared_gate = f.fusion.gate;
    f.fusion.shared_dst = f.fusion.x_bias;
    const nabla_cuda_mm_fusion_args_device d = plan_of(f).args.fusion;
    EXPECT_EQ((uintptr_t) d.x_bias, 0x700000u);
    EXPECT_EQ((uintptr_t) d.gate, 0x710000u);
    EXPECT_EQ((uintptr_t) d.gate_bias, 0x720000u);
    EXPECT_EQ((uintptr_t) d.x_scale, 0x730000u);
    EXPECT_EQ((uintptr_t) d.gate_scale, 0x740000u);
    EXPECT_EQ(d.glu_op, (int32_t) NABLA_GLU_OP_SWIGLU_CLAMP);
    EXPECT_EQ(d.glu_param, 10.0f);
    EXPECT_EQ(d.shared_up, nullptr);
    EXPECT_EQ(d.shared_gate, nullptr);
    EXPECT_EQ(d.shared_dst, nullptr);
    EXPECT_EQ(d.shared_dst_stride, 0);

    entry_case only_bias = plain(c);
    only_bias.fused = true;
    only_bias.fusion.x_bias = fake_data(nabla_new_tensor_1d(c, NABLA_TYPE_F32, 16), 0x750000);
    // A GLU operation without a gate is carried through unchanged; the missing gate pointer, not
    // glu_op, tells that no gating takes place.
    only_bias.fusion.glu_op = NABLA_GLU_OP_GEGLU;
    const nabla_cuda_mm_fusion_args_device b = plan_of(only_bias).args.fusion;
    EXPECT_EQ((uintptr_t) b.x_bias, 0x750000u);
    EXPECT_EQ(b.gate, nullptr);
    EXPECT_EQ(b.glu_op, (int32_t) NABLA_GLU_OP_GEGLU);
    const nabla_cuda_mm_fusion_args_device none = plan_of(plain(c)).args.fusion;
    EXPECT_EQ(none.x_bias, nullptr);
    EXPECT_EQ(none.glu_op, 0);
}

// The entry hands the destination's column stride on as a 32-bit value: one past that range stops.
TEST(CudaMmvfEntry, ColumnStridePast32BitsStops) {
    ctx_ptr ctx = make_ctx(4, true);
    entry_case e = plain(ctx.get(), NABLA_TYPE_F32, 2);
    // The byte stride 2^33 divided by the 4 bytes of a float gives 2^31, one more than the largest
    // signed 32-bit value. The next two strides are doubled to match two columns of that size.
    e.dst->nb[1] = (size_t) 1 << 33;
    e.dst->nb[2] = e.dst->nb[3] = (size_t) 1 << 34;
    expect_fatal([&] { (void) plan_of(e); }, "stride_col_dst = 2147483648 does not fit in 32 bits");
}

// node_prec is the precision stored in the destination's operator parameters. want_prec is what
// the plan reports, which can be higher than what was asked for.
struct acc_row {
    std::string name;
    nabla_type type;
    int cc;
    int32_t node_prec;
    bool gate;
    pair want;
    int32_t want_prec;
};

TEST(CudaMmvfEntry, AccumulatorChoice) {
    ctx_ptr ctx = make_ctx(4, true);
    // The half accumulator is chosen only for f16 with precision 0, no gate and an architecture
    // found in the list. Each of the other f16 rows breaks one of these conditions and then
    // reports precision 10 along with the float accumulator. The remaining types have a single
    // pair and keep precision 0.
    const std::vector<acc_row> rows = {
        {"f16, cc 860, precision 0", NABLA_TYPE_F16, 860, 0, false, pair::f16_f16, 0},
        {"f16, cc 860, precision 10", NABLA_TYPE_F16, 860, 10, false, pair::f16_f32, 10},
        {"f16, cc 860, a gate", NABLA_TYPE_F16, 860, 0, true, pair::f16_f32, 10},
        {"f16, cc 1200, precision 0", NABLA_TYPE_F16, 1200, 0, false, pair::f16_f16, 0},
        {"f16, highest compiled arch -1", NABLA_TYPE_F16, 700, 0, false, pair::f16_f32, 10},
        {"f32", NABLA_TYPE_F32, 860, 0, false, pair::f32_f32, 0},
        {"bf16", NABLA_TYPE_BF16, 860, 0, false, pair::bf16_f32, 0},
        {"f8_e4m3", NABLA_TYPE_F8_E4M3, 860, 0, false, pair::f8_e4m3_f32, 0},
    };
    for (const acc_row & r : rows) {
        entry_case e = plain(ctx.get(), r.type);
        // The precision travels in operator parameter 0 of the destination. It is written for each
        // row, including the zero, so no row relies on a default.
        nabla_set_op_params_i32(e.dst, 0, r.node_prec);
        if (r.gate) {
            e.fused = true;
            e.fusion.gate = fake_data(nabla_new_tensor_2d(ctx.get(), r.type, 64, 16), 0x800000);
            e.fusion.glu_op = NABLA_GLU_OP_SWIGLU;
        }
        const nabla_cuda_mmvf_entry_plan p = plan_of(e, r.cc);
        EXPECT_EQ(p.pair, r.want) << r.name;
        EXPECT_EQ(p.prec, r.want_prec) << r.name;
    }
}

TEST(CudaMmvfEntry, ExpertMappingAndStrides) {
    ctx_ptr ctx = make_ctx(4, true);
    // 3 tokens, 4 slots, one activation row per token
    entry_case e = experts(ctx.get(), NABLA_TYPE_F8_E4M3, 4, 3, 1);
    const nabla_cuda_mmvf_args a = plan_of(e).args;
    // With ids the planner swaps the roles of dimensions 1 and 2: tokens become columns and slots
    // become channels. The strides swap with them, so the column stride of the destination is 16 *
    // 4 floats (one token's four slots) and the channel stride is 16.
    EXPECT_EQ(a.ncols_dst, 3);
    EXPECT_EQ(a.nchannels_dst, 4);
    // One activation row per token means one activation channel, shared by all four slots. That is
    // also why both activation strides come out as 64: a token holds just one row of 64 floats.
    EXPECT_EQ(a.nchannels_y, 1);
    EXPECT_EQ(a.nchannels_x, 4);
    EXPECT_EQ(a.stride_col_y, 64);         // between tokens
    EXPECT_EQ(a.stride_channel_y, 64);     // between slots
    EXPECT_EQ(a.stride_col_dst, 16 * 4);   // between tokens
    EXPECT_EQ(a.stride_channel_dst, 16);
    EXPECT_EQ(a.stride_channel_x, 64 * 16);
    // Strides in the plan count elements, not bytes: a token's row in ids is 4 entries, or 16
    // bytes, long.
    EXPECT_EQ(a.ids_stride, 4);
    EXPECT_EQ((uintptr_t) a.ids, 0x400000u);

    // without ids: columns, channels and samples are the tensors' dimensions 1, 2 and 3
    entry_case p;
    // Two weight channels against four of the activations and destination, with equal sample
    // counts, so the x, y and destination extents cannot be mixed up unnoticed.
    p.src0 = fake_data(nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F16, 64, 16, 2, 3), 0x100000);
    p.src1 = fake_data(nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 64, 5, 4, 3), 0x200000);
    p.dst = fake_data(nabla_new_tensor_4d(ctx.get(), NABLA_TYPE_F32, 16, 5, 4, 3), 0x300000);
    const nabla_cuda_mmvf_args b = plan_of(p).args;
    EXPECT_EQ(b.ncols, 64);
    EXPECT_EQ(b.nrows, 16);
    EXPECT_EQ(b.ncols_dst, 5);
    EXPECT_EQ(b.stride_row, 64);
    EXPECT_EQ(b.stride_col_y, 64);
    EXPECT_EQ(b.stride_col_dst, 16);
    EXPECT_EQ(b.nchannels_x, 2);
    EXPECT_EQ(b.nchannels_y, 4);
    EXPECT_EQ(b.nchannels_dst, 4);
    EXPECT_EQ(b.stride_channel_x, 64 * 16);
    EXPECT_EQ(b.stride_channel_y, 64 * 5);
    EXPECT_EQ(b.stride_channel_dst, 16 * 5);
    EXPECT_EQ(b.nsamples_x, 3);
    EXPECT_EQ(b.nsamples_dst, 3);
    EXPECT_EQ(b.stride_sample_x, 64 * 16 * 2);
    EXPECT_EQ(b.stride_sample_y, 64 * 5 * 4);
    EXPECT_EQ(b.stride_sample_dst, 16 * 5 * 4);
    EXPECT_EQ(b.ids_stride, 0);
    EXPECT_EQ(b.ids, nullptr);
}

// ---------------------------------------------------------------------------------------------
// column-count switch and launch plans
// ---------------------------------------------------------------------------------------------

nabla_cuda_mmvf_args request(int64_t ncols, int64_t nrows) {
    // Fields not set here keep the defaults of the struct: the data pointers, ids, the fusion
    // record and the sample strides. The planner's checks accept these defaults, so a test may
    // change one field and attribute the outcome to it.
    nabla_cuda_mmvf_args a;
    a.ncols = ncols;
    a.nrows = nrows;
    a.ncols_dst = 1;
    a.stride_row = ncols;
    a.stride_col_y = ncols;
    a.stride_col_dst = nrows;
    a.nchannels_x = a.nchannels_y = a.nchannels_dst = 1;
    a.stride_channel_x = ncols * nrows;
    a.stride_channel_y = ncols;
    a.stride_channel_dst = nrows;
    a.nsamples_x = a.nsamples_dst = 1;
    a.nblocks_z = 1;
    return a;
}

TEST(CudaMmvfSwitch, MemberAndGridZ) {
    nabla_cuda_mmvf_args a = request(64, 64);
    // A made-up address. Its presence is what turns the request into an expert product; the list
    // behind it is not needed for planning.
    const int32_t * some_ids = (const int32_t *) 0x400000;
    a.ids = some_ids;
    a.ncols_dst = 3;
    nabla_cuda_mmvf_member m = nabla_cuda_mmvf_switch_choice(a);
    EXPECT_EQ(m.ncols_dst, 1);
    EXPECT_TRUE(m.multi_token_ids);
    // Several tokens are not run as several columns, because each token may pick other experts.
    // They use the one-column kernel with one z slice per token instead, so 3 tokens give 3
    // slices.
    EXPECT_EQ(m.nblocks_z, 3);
    // A single token needs neither the multi-token kernel nor extra slices, so ids alone does not
    // select that variant.
    a.ncols_dst = 1;
    m = nabla_cuda_mmvf_switch_choice(a);
    EXPECT_EQ(m.ncols_dst, 1);
    EXPECT_FALSE(m.multi_token_ids);
    EXPECT_EQ(m.nblocks_z, 1);
    a.ids = nullptr;
    // Without ids the z extent is the number of samples and stays 5 whatever the column count,
    // while the columns select the kernel.
    a.nsamples_dst = 5;
    for (int64_t n = 1; n <= 8; ++n) {
        a.ncols_dst = n;
        m = nabla_cuda_mmvf_switch_choice(a);
        EXPECT_EQ(m.ncols_dst, n);
        EXPECT_FALSE(m.multi_token_ids);
        EXPECT_EQ(m.nblocks_z, 5);
    }
    for (int64_t n : {0, 9}) {
        a.ncols_dst = n;
        expect_fatal([&] { (void) nabla_cuda_mmvf_switch_choice(a); }, "fatal error");
    }
    // three tokens: the multi-token one-column variant, one z slice per token
    a.ids = some_ids;
    a.ncols_dst = 3;
    a.nsamples_dst = 1;
    m = nabla_cuda_mmvf_switch_choice(a);
    // The slices chosen by the switch must be copied into the arguments before planning, since the
    // launch planner takes its z extent from nblocks_z and not from the member.
    a.nblocks_z = m.nblocks_z;
    const nabla_cuda_mmvf_launch_plan p =
        nabla_cuda_mmvf_plan_launch(a, pair::f8_e4m3_f32, m.ncols_dst, m.multi_token_ids, 32);
    EXPECT_EQ(p.grid.z, 3u);
    EXPECT_EQ(p.variant.ncols_dst, 1);
    EXPECT_TRUE(p.variant.multi_token_ids);
    EXPECT_NE(nabla_cuda_mmvf_kernel_of(p.variant), nullptr);
}

TEST(CudaMmvfLaunchPlan, BlockSizeByFewestPasses) {
    // A thread handles one pair per pass, so a block of B threads needs ncols / (2 * B) passes,
    // rounded up. The smallest block with the fewest passes wins. For 576 columns, 128 threads
    // need 3 passes, while 160, 192, 224 and 256 all need 2, so 160 is chosen. At 1100, 192
    // threads already reach the 3 passes that 256 need.
    const std::vector<std::pair<int64_t, int>> rows = {
        {2, 32},    {64, 32},   {66, 64},    {128, 64},   {130, 96},   {200, 128},  {384, 192},  {448, 224}, {512, 256},
        {576, 160}, {640, 160}, {1000, 256}, {1100, 192}, {2880, 256}, {3136, 224}, {3138, 256}, {4096, 256}};
    for (const auto & r : rows) {
        EXPECT_EQ(nabla_cuda_mmvf_block_size(r.first, 32), r.second) << r.first;
    }
    // 3136 is exactly 7 passes of 224 threads (7 * 448), where 256 threads need 7 as well. Two
    // columns more push 224 to 8 passes, and from there 256 stays ahead for every even length
    // tested.
    for (int64_t n = 3138; n <= 20000; n += 2) {
        ASSERT_EQ(nabla_cuda_mmvf_block_size(n, 32), 256) << n;
    }
    // With a warp of 64 the candidates grow in steps of 64. For 576 columns that skips 160 and
    // makes 192 the smallest block with 2 passes.
    EXPECT_EQ(nabla_cuda_mmvf_block_size(128, 64), 64);
    EXPECT_EQ(nabla_cuda_mmvf_block_size(256, 64), 128);
    EXPECT_EQ(nabla_cuda_mmvf_block_size(576, 64), 192);
}

struct geometry_row {
    int64_t ncols, nrows;
    int block_size, rows_per_block;
    unsigned grid_x;
};

TEST(CudaMmvfLaunchPlan, RowsPerBlockAndGrid) {
    // Several rows share a block only when a row needs no more than 32 threads. Then the block
    // takes the largest of 8, 4, 2 or 1 that divides the row count: 4100 leaves 4 over when
    // divided by 8, so it gets 4 rows and 1025 blocks. Exact division means that no block reaches
    // past the last row.
    const std::vector<geometry_row> rows = {
        {64, 4096, 32, 8, 512},  {64, 4100, 32, 4, 1025}, {64, 4098, 32, 2, 2049},    {64, 4097, 32, 1, 4097},
        {64, 6, 32, 2, 3},       {64, 12, 32, 4, 3},      {64, 13, 32, 1, 13},        {64, 3, 32, 1, 3},
        {66, 4096, 64, 1, 4096}, {576, 64, 160, 1, 64},   {4096, 4096, 256, 1, 4096},
    };
    for (const geometry_row & r : rows) {
        const nabla_cuda_mmvf_launch_plan p =
            nabla_cuda_mmvf_plan_launch(request(r.ncols, r.nrows), pair::f32_f32, 1, false, 32);
        EXPECT_EQ(p.variant.block_size, r.block_size) << r.ncols << " x " << r.nrows;
        EXPECT_EQ(p.rows_per_block, r.rows_per_block) << r.ncols << " x " << r.nrows;
        EXPECT_EQ(p.grid.x, r.grid_x) << r.ncols << " x " << r.nrows;
        EXPECT_EQ(p.block.x, (unsigned) r.block_size);
        EXPECT_EQ(p.block.y, (unsigned) r.rows_per_block);
        EXPECT_EQ(p.block.z, 1u);
        // 128 bytes are 32 floats, one slot for each of up to 32 warps. This is asked for even
        // when the block is a single warp.
        EXPECT_EQ(p.nbytes_shared, 128u);
    }
}

TEST(CudaMmvfLaunchPlan, SharedMemoryAndFusedVariant) {
    // Never followed in this test; a field being non-null is all that matters for the plan.
    const float * some = (const float *) 0x900000;
    struct row {
        std::string name;
        std::function<void(nabla_cuda_mm_fusion_args_device &)> set;
        size_t shared;
        bool fused;
    };
    // A gate or either bias doubles the shared memory, giving the gate's warp sums their own 32
    // floats. The scales need no second set of sums, so they select the fused kernel but leave the
    // size at 128. Shared-expert fields change neither.
    const std::vector<row> rows = {
        {"nothing", [](nabla_cuda_mm_fusion_args_device &) {}, 128, false},
        {"only x_scale", [&](nabla_cuda_mm_fusion_args_device & f) { f.x_scale = some; }, 128, true},
        {"only gate_scale", [&](nabla_cuda_mm_fusion_args_device & f) { f.gate_scale = some; }, 128, true},
        {"only x_bias", [&](nabla_cuda_mm_fusion_args_device & f) { f.x_bias = some; }, 256, true},
        {"a gate", [&](nabla_cuda_mm_fusion_args_device & f) { f.gate = some; }, 256, true},
        {"only gate_bias", [&](nabla_cuda_mm_fusion_args_device & f) { f.gate_bias = some; }, 256, true},
        {"only shared-expert fields", [&](nabla_cuda_mm_fusion_args_device & f) { f.shared_up = some; }, 128, false},
    };
    for (const row & r : rows) {
        nabla_cuda_mmvf_args a = request(4096, 64);
        r.set(a.fusion);
        const nabla_cuda_mmvf_launch_plan p = nabla_cuda_mmvf_plan_launch(a, pair::f8_e4m3_f32, 1, false, 32);
        EXPECT_EQ(p.nbytes_shared, r.shared) << r.name;
        EXPECT_EQ(p.variant.has_fusion, r.fused) << r.name;
    }
}

TEST(CudaMmvfLaunchPlan, ChecksAndTheirOrder) {
    // The text includes the string joined to the condition, because the assertion prints its whole
    // expression.
    const std::string fusion_text = assert_text("!has_fusion && \"fusion only supported for ncols_dst=1\"");
    const int32_t * some_ids = (const int32_t *) 0x400000;
    struct row {
        std::string name;
        std::function<void(nabla_cuda_mmvf_args &)> edit;
        int ncols_dst;
        int warp_size;
        std::string message;
    };
    // Each row starts from the valid 4096 x 64 request. The overflow rows sit just past a limit or
    // show a derived product: a column stride of 2^29 fits by itself, but the eighth column starts
    // at 7 * 2^29 = 3758096384. The row with warp size 48 also carries a forbidden gate, and its
    // message proves that the block size is judged before the fusion rule.
    const std::vector<row> rows = {
        {"odd ncols", [](nabla_cuda_mmvf_args & a) { a.ncols = 4095; }, 1, 32, assert_text("ncols % 2 == 0")},
        {"odd ncols with ids",
         [&](nabla_cuda_mmvf_args & a) {
             a.ncols = 4095;
             a.ids = some_ids;
         },
         1, 32, assert_text("ncols % 2 == 0")},
        {"odd row stride", [](nabla_cuda_mmvf_args & a) { a.stride_row = 4097; }, 1, 32,
         assert_text("stride_row % 2 == 0")},
        {"odd column stride", [](nabla_cuda_mmvf_args & a) { a.stride_col_y = 4097; }, 1, 32,
         assert_text("stride_col_y % 2 == 0")},
        {"4 channels over 3",
         [](nabla_cuda_mmvf_args & a) {
             // Broadcasting repeats each weight channel a whole number of times, so 4 destination
             // channels over 3 cannot be mapped. The check is waived with ids, where the expert
             // list names the channel.
             a.nchannels_x = 3;
             a.nchannels_dst = 4;
         },
         1, 32, assert_text("ids || nchannels_dst % nchannels_x == 0")},
        {"3 samples over 2",
         [](nabla_cuda_mmvf_args & a) {
             a.nsamples_x = 2;
             a.nsamples_dst = 3;
         },
         1, 32, assert_text("nsamples_dst % nsamples_x == 0")},
        {"odd weight channel stride", [](nabla_cuda_mmvf_args & a) { a.stride_channel_x = 4097; }, 1, 32,
         assert_text("stride_channel_x % 2 == 0 && stride_sample_x % 2 == 0")},
        {"odd activation sample stride", [](nabla_cuda_mmvf_args & a) { a.stride_sample_y = 3; }, 1, 32,
         assert_text("stride_channel_y % 2 == 0 && stride_sample_y % 2 == 0")},
        {"activations at an odd float", [](nabla_cuda_mmvf_args & a) { a.y = (const float *) 0x100004; }, 1, 32,
         assert_text("(uintptr_t) x % (2 * ts_x) == 0 && (uintptr_t) y % (2 * sizeof(float)) == 0")},
        {"no destination channels", [](nabla_cuda_mmvf_args & a) { a.nchannels_dst = 0; }, 1, 32,
         assert_text("d_64 != 0")},
        {"ids over no activation channels",
         [&](nabla_cuda_mmvf_args & a) {
             // With ids the slot is reduced modulo nchannels_y, so a zero there would be a
             // division by zero. Without ids the same text guards the channel ratio: 0 destination
             // channels over 1 weight channel gives a ratio of 0.
             a.ids = some_ids;
             a.nchannels_y = 0;
         },
         1, 32, assert_text("d_64 != 0")},
        {"a gate with 3 columns", [](nabla_cuda_mmvf_args & a) { a.fusion.gate = (const void *) 0x900000; }, 3, 32,
         fusion_text},
        {"only gate_scale with 2 columns",
         [](nabla_cuda_mmvf_args & a) { a.fusion.gate_scale = (const float *) 0x900000; }, 2, 32, fusion_text},
        {"a block size of no variant comes first", [](nabla_cuda_mmvf_args & a) { a.fusion.gate = (const void *) 1; },
         3, 48, "fatal error"},
        {"a row stride past 32 bits", [](nabla_cuda_mmvf_args & a) { a.stride_row = (int64_t) 1 << 32; }, 1, 32,
         "stride_row = 4294967296 does not fit in 32 bits"},
        {"a sample stride past 32 bits", [](nabla_cuda_mmvf_args & a) { a.stride_sample_x = (int64_t) 3 << 31; }, 1, 32,
         "stride_sample_x = 6442450944 does not fit in 32 bits"},
        {"ids stride past 32 bits", [](nabla_cuda_mmvf_args & a) { a.ids_stride = -((int64_t) 1 << 33); }, 1, 32,
         "ids_stride = -8589934592 does not fit in 32 bits"},
        {"channel offsets past 32 bits",
         [](nabla_cuda_mmvf_args & a) {
             // All three channel counts move together to keep the divisibility check satisfied.
             // The stride of 2^30 fits in 32 bits, but the third channel begins at 2 * 2^30 =
             // 2147483648, one past the signed range.
             a.nchannels_x = a.nchannels_y = a.nchannels_dst = 3;
             a.stride_channel_y = (int64_t) 1 << 30;
         },
         1, 32, "the last activation channel's offset = 2147483648 does not fit in 32 bits"},
        {"column offsets past 32 bits", [](nabla_cuda_mmvf_args & a) { a.stride_col_dst = (int64_t) 1 << 29; }, 8, 32,
         "the last destination column's offset = 3758096384 does not fit in 32 bits"},
        {"rows past 32 bits", [](nabla_cuda_mmvf_args & a) { a.nrows = (int64_t) 1 << 31; }, 1, 32,
         "nrows = 2147483648 does not fit in 32 bits"},
        {"a grid past 32 bits", [](nabla_cuda_mmvf_args & a) { a.nblocks_z = (int64_t) 1 << 32; }, 1, 32,
         "nblocks_z = 4294967296 does not fit a 32-bit grid extent"},
    };
    for (const row & r : rows) {
        // A fresh request for each row keeps one row's damage from reaching the next.
        nabla_cuda_mmvf_args a = request(4096, 64);
        r.edit(a);
        expect_fatal([&] { (void) nabla_cuda_mmvf_plan_launch(a, pair::f32_f32, r.ncols_dst, false, r.warp_size); },
                     r.message);
    }
    // with ids the channel counts need not divide
    nabla_cuda_mmvf_args a = request(4096, 64);
    a.ids = some_ids;
    a.nchannels_x = 3;
    a.nchannels_dst = 4;
    a.nchannels_y = 2;
    const nabla_cuda_mmvf_launch_plan p = nabla_cuda_mmvf_plan_launch(a, pair::f8_e4m3_f32, 1, true, 32);
    // In these prepared divisors z holds the divisor itself. With ids only the activation divisor
    // is set up; the channel ratio stays all zero because the expert list takes its place.
    EXPECT_EQ(p.kargs.nchannels_y_fd.z, 2u);
    EXPECT_EQ(p.kargs.channel_ratio_fd.x, 0u);
    EXPECT_EQ(p.kargs.channel_ratio_fd.y, 0u);
    EXPECT_EQ(p.kargs.channel_ratio_fd.z, 0u);
    EXPECT_TRUE(p.variant.multi_token_ids);
}

TEST(CudaMmvfLaunchPlan, KernelArguments) {
    nabla_cuda_mmvf_args a = request(4096, 64);
    a.stride_row = 4096;
    a.stride_col_y = 4096;
    a.stride_col_dst = 64;
    a.nchannels_x = 8;
    a.nchannels_dst = 32;
    a.nsamples_x = 1;
    a.nsamples_dst = 3;
    a.nblocks_z = 3;
    // The strides are small and all different, so any two that changed places in the kernel
    // arguments would show. They need not describe real tensors, but those of weights and
    // activations must be even to pass the pair checks.
    a.stride_channel_x = 10;
    a.stride_channel_y = 12;
    a.stride_channel_dst = 13;
    a.stride_sample_x = 14;
    a.stride_sample_y = 16;
    a.stride_sample_dst = 17;
    const nabla_cuda_mmvf_launch_plan p = nabla_cuda_mmvf_plan_launch(a, pair::bf16_f32, 4, false, 32);
    const nabla_cuda_mmvf_kernel_args & k = p.kargs;
    // The row length and the activation column stride are halved because the kernel walks
    // activations as float2. The channel and sample strides of the activations stay in floats,
    // since they offset the base pointer before it is cast.
    EXPECT_EQ(k.ncols2, 2048);
    EXPECT_EQ(k.stride_col_y2, 2048);
    EXPECT_EQ(k.stride_row, 4096);
    EXPECT_EQ(k.stride_col_dst, 64);
    EXPECT_EQ(k.stride_channel_x, 10);
    EXPECT_EQ(k.stride_channel_y, 12);
    EXPECT_EQ(k.stride_channel_dst, 13);
    EXPECT_EQ(k.stride_sample_x, 14);
    EXPECT_EQ(k.stride_sample_y, 16);
    EXPECT_EQ(k.stride_sample_dst, 17);
    EXPECT_EQ(k.channel_ratio_fd.z, 4u);   // 32 destination channels over 8 weight channels
    // Without ids no modulo by activation channels is needed, so this divisor stays zero, the
    // reverse of the case with ids.
    EXPECT_EQ(k.nchannels_y_fd.z, 0u);
    EXPECT_EQ(k.sample_ratio_fd.z, 3u);
    // The y extent is the number of destination channels, 32, and z is nblocks_z; the rows are
    // spread along x.
    EXPECT_EQ(p.grid.y, 32u);
    EXPECT_EQ(p.grid.z, 3u);
    EXPECT_EQ(p.variant.ncols_dst, 4);
    EXPECT_FALSE(p.variant.has_fusion);
}

// Every variant a plan names is built, the 440 are distinct, and nothing outside them is.
TEST(CudaMmvfInstances, EveryPlanResolves) {
    std::set<const void *> seen;
    const pair pairs[] = {pair::f32_f32, pair::f16_f32, pair::f16_f16, pair::bf16_f32, pair::f8_e4m3_f32};
    const float * some = (const float *) 0x900000;
    for (pair pr : pairs) {
        for (int ncols_dst = 1; ncols_dst <= 8; ++ncols_dst) {
            for (bool multi : {false, true}) {
                // The multi-token and fused variants exist for one column only, so those
                // combinations are skipped here and checked to be absent below.
                if (multi && ncols_dst > 1) {
                    continue;
                }
                for (bool fused : {false, true}) {
                    if (fused && ncols_dst > 1) {
                        continue;
                    }
                    // Even lengths up to 1024 are enough to reach all eight block sizes: 2 to 64
                    // gives 32 threads, and 450 to 512 gives 256.
                    for (int64_t ncols = 2; ncols <= 1024; ncols += 2) {
                        nabla_cuda_mmvf_args a = request(ncols, 64);
                        if (fused) {
                            a.fusion.x_bias = some;
                        }
                        const nabla_cuda_mmvf_launch_plan p = nabla_cuda_mmvf_plan_launch(a, pr, ncols_dst, multi, 32);
                        ASSERT_TRUE(nabla_cuda_mmvf_variant_exists(p.variant));
                        const void * k = nabla_cuda_mmvf_kernel_of(p.variant);
                        ASSERT_NE(k, nullptr) << (int) pr << " " << ncols_dst << " " << ncols;
                        seen.insert(k);
                    }
                }
            }
        }
    }
    // Five pairs times eight block sizes times eleven forms: eight plain column counts plus, for
    // one column, fused, multi-token and both together. 5 * 8 * 11 = 440. A set of addresses
    // counts a kernel once, so two variants bound to the same function would lower the number.
    EXPECT_EQ(seen.size(), 440u);
    // Each lookup leaves the built set in one respect: an extra flag with two columns (twice),
    // nine columns, and 48 threads, which is not a multiple of the warp.
    EXPECT_EQ(nabla_cuda_mmvf_kernel_of({pair::f32_f32, 2, 64, true, false}), nullptr);
    EXPECT_EQ(nabla_cuda_mmvf_kernel_of({pair::f32_f32, 2, 64, false, true}), nullptr);
    EXPECT_EQ(nabla_cuda_mmvf_kernel_of({pair::f32_f32, 9, 64, false, false}), nullptr);
    EXPECT_EQ(nabla_cuda_mmvf_kernel_of({pair::f32_f32, 1, 48, false, false}), nullptr);
}

// ---------------------------------------------------------------------------------------------
// pair loads and the gated epilogue
// ---------------------------------------------------------------------------------------------

bool same_value(float a, float b) {
    // NaNs match whatever their payload, as two conversions may produce different ones. All other
    // values must agree bit for bit, so +0 and -0 count as different.
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return std::memcmp(&a, &b, 4) == 0;
}

TEST(CudaMmvfElem, PairLoadsAreTheCpuConversions) {
    // every f8_e4m3 byte in both places of a pair
    std::vector<uint8_t> f8(512);
    for (int i = 0; i < 256; ++i) {
        // Pair i holds byte i in front and 255 - i behind. As i runs over 0 to 255, each byte
        // value appears once in each place, which also exposes a loader that swaps the halves of
        // the 16-bit word.
        f8[2 * i] = (uint8_t) i;
        f8[2 * i + 1] = (uint8_t) (255 - i);
    }
    std::vector<float> want(512);
    nabla_dequantize_row_f8_e4m3(f8.data(), want.data(), 512);
    for (int p = 0; p < 256; ++p) {
        const float2 got = nabla_cuda_mmvf_load_pair((const nabla_fp8_e4m3_t *) f8.data(), p);
        ASSERT_TRUE(same_value(got.x, want[2 * p])) << "byte " << 2 * p;
        ASSERT_TRUE(same_value(got.y, want[2 * p + 1])) << "byte " << 2 * p + 1;
    }
    // Pair 1 begins with byte 1, the smallest positive f8_e4m3 value, 2^-9. This pins a subnormal
    // by number, independent of the CPU conversion.
    EXPECT_EQ(nabla_cuda_mmvf_load_pair((const nabla_fp8_e4m3_t *) f8.data() + 0, 1).x, std::ldexp(1.0f, -9));
    // The two NaN encodings of f8_e4m3, one for each sign.
    const uint8_t nans[2] = {0x7F, 0xFF};
    const float2 n = nabla_cuda_mmvf_load_pair((const nabla_fp8_e4m3_t *) nans, 0);
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y));
    // every bf16 and f16 pattern
    std::vector<uint16_t> bits(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        bits[i] = (uint16_t) i;
    }
    // Pair p covers the patterns 2p and 2p + 1, so 32768 pairs visit all 65536. The same bits are
    // read once as bf16 and once as half.
    for (int p = 0; p < 32768; ++p) {
        const float2 b = nabla_cuda_mmvf_load_pair((const nv_bfloat16 *) bits.data(), p);
        const float2 h = nabla_cuda_mmvf_load_pair((const half *) bits.data(), p);
        for (int e = 0; e < 2; ++e) {
            const uint16_t u = bits[2 * p + e];
            nabla_bf16_t bf;
            bf.bits = u;
            ASSERT_TRUE(same_value(e ? b.y : b.x, nabla_compute_bf16_to_fp32(bf))) << std::hex << u;
            ASSERT_TRUE(same_value(e ? h.y : h.x, nabla_compute_fp16_to_fp32(u))) << std::hex << u;
        }
    }
    // Index 1 must skip a whole pair and return elements 2 and 3; an index counted in single
    // floats would return -2.25 first.
    const float f[4] = {1.5f, -2.25f, 3.0f, NAN};
    const float2 g = nabla_cuda_mmvf_load_pair(f, 1);
    EXPECT_EQ(g.x, 3.0f);
    EXPECT_TRUE(std::isnan(g.y));
}

TEST(CudaMmvfElem, GatedEpilogueAsTheCpuGluOps) {
    ctx_ptr ctx = make_ctx(8);
    nabla_context * c = ctx.get();
    const int n = 64;
    nabla_tensor * g = nabla_new_tensor_1d(c, NABLA_TYPE_F32, n);
    nabla_tensor * v = nabla_new_tensor_1d(c, NABLA_TYPE_F32, n);
    std::mt19937 rng(11);
    tarn_test::fill_uniform(g, rng, -12.0f, 12.0f);
    tarn_test::fill_uniform(v, rng, -12.0f, 12.0f);
    float * gd = (float *) g->data;
    float * vd = (float *) v->data;
    gd[0] = 30.0f;   // both clamped at SWIGLU_CLAMP's limit 10
    vd[0] = 20.0f;
    gd[1] = 8.0f;   // SWIGLU_OAI's limit 7 whatever glu_param says
    vd[1] = -9.0f;
    struct row {
        std::string name;
        nabla_glu_op op;
        float param;
        nabla_tensor * node;
        float tol;   // GEGLU: the CPU reads GELU from a table of f16 inputs
    };
    const std::vector<row> rows = {
        {"geglu", NABLA_GLU_OP_GEGLU, 0.0f, nabla_geglu_split(c, g, v), 4e-3f},
        {"swiglu", NABLA_GLU_OP_SWIGLU, 0.0f, nabla_swiglu_split(c, g, v), 1e-5f},
        {"swiglu_oai, glu_param 10", NABLA_GLU_OP_SWIGLU_OAI, 10.0f, nabla_swiglu_oai(c, g, v, 1.702f, 7.0f), 1e-5f},
        {"swiglu_oai, glu_param 3", NABLA_GLU_OP_SWIGLU_OAI, 3.0f, nabla_swiglu_oai(c, g, v, 1.702f, 7.0f), 1e-5f},
        {"swiglu_clamp 10", NABLA_GLU_OP_SWIGLU_CLAMP, 10.0f, nabla_swiglu_clamp_split(c, g, v, 10.0f), 1e-5f},
        {"swiglu_clamp 3", NABLA_GLU_OP_SWIGLU_CLAMP, 3.0f, nabla_swiglu_clamp_split(c, g, v, 3.0f), 1e-5f},
    };
    for (const row & r : rows) {
        // Each row's node is evaluated on the CPU backend over the same g and v, so all operations
        // see identical inputs.
        tarn_test::cpu_compute(c, r.node);
        const float * want = (const float *) r.node->data;
        for (int i = 0; i < n; ++i) {
            nabla_cuda_mm_fusion_args_device f;
            // The epilogue receives finished sums, so the gate serves only as a flag that gating
            // is wanted, and any non-null value will do. Biases and scales stay unset, which makes
            // the result the bare GLU.
            f.gate = (const void *) 1;
            f.glu_op = r.op;
            f.glu_param = r.param;
            const float got = nabla_cuda_mmvf_epilogue<false>(f, vd[i], gd[i], 0, 0);
            // The tolerance is absolute below magnitude 1 and relative above it, since products of
            // two values near 12 would otherwise be held to a tighter bound than small ones.
            EXPECT_NEAR(got, want[i], r.tol * std::fmax(1.0f, std::fabs(want[i]))) << r.name << " " << i;
        }
    }
    const float clamped = nabla_cuda_mmvf_glu(NABLA_GLU_OP_SWIGLU_CLAMP, 20.0f, 30.0f, 10.0f);
    // Value 20 and gate 30 are both cut to 10 before the product, so the result must equal that of
    // 10 and 10 exactly. The next check gives its size, 100 / (1 + e^-10), about 99.995.
    EXPECT_EQ(clamped, nabla_cuda_mmvf_glu(NABLA_GLU_OP_SWIGLU_CLAMP, 10.0f, 10.0f, 10.0f));
    EXPECT_NEAR(clamped, 10.0f * 10.0f / (1.0f + std::exp(-10.0f)), 1e-4f);
    // SWIGLU_OAI ignores its last argument: even a negative limit changes nothing.
    EXPECT_EQ(nabla_cuda_mmvf_glu(NABLA_GLU_OP_SWIGLU_OAI, 1.0f, 2.0f, 10.0f),
              nabla_cuda_mmvf_glu(NABLA_GLU_OP_SWIGLU_OAI, 1.0f, 2.0f, -5.0f));
}

// ---------------------------------------------------------------------------------------------
// whole launches on the host
// ---------------------------------------------------------------------------------------------

// The warp's butterfly sums over lane distances 16, 8, 4, 2, 1; every lane ends with the same value.
float butterfly(std::array<float, 32> lanes) {
    for (int off = 16; off > 0; off >>= 1) {
        // Each round reads all lanes as they stood before it. Writing in place would let lane 16
        // add a lane 0 that already holds their sum and count values twice.
        std::array<float, 32> next;
        for (int l = 0; l < 32; ++l) {
            // The exchange pairs a lane with the one whose index differs in the bit off, so in the
            // first round 0 with 16 and in the last 0 with 1. Following this order matters,
            // because float addition rounds differently when values are grouped differently.
            next[l] = lanes[l] + lanes[l ^ off];
        }
        lanes = next;
    }
    return lanes[0];
}

// The block's total of per-thread values: each warp's butterfly, then through 32 slots (absent
// warps 0) and one more butterfly.
float block_total(const std::vector<float> & per_thread, int block_size) {
    // Zero initialised so that missing warps add nothing: 96 threads fill slots 0 to 2 and the
    // other 29 stay 0.
    std::array<float, 32> slots = {};
    for (int w = 0; w < block_size / 32; ++w) {
        std::array<float, 32> lanes;
        for (int l = 0; l < 32; ++l) {
            lanes[l] = per_thread[w * 32 + l];
        }
        slots[w] = butterfly(lanes);
    }
    // A single warp already holds the total after its own butterfly, so the second stage is
    // skipped.
    return block_size == 32 ? slots[0] : butterfly(slots);
}

// Runs every block of a plan in sequence and writes the results to a.dst. The template arguments
// must agree with p.variant, as they size the sums while the plan supplies the grid; run_pair and
// run_member see to that.
template <typename T, typename acc_t, int ncols_dst, bool multi, int block_size>
void run_blocks(const nabla_cuda_mmvf_args & a, const nabla_cuda_mmvf_launch_plan & p) {
    const nabla_cuda_mmvf_kernel_args & k = p.kargs;
    const bool has_fusion = p.variant.has_fusion;
    for (uint32_t bz = 0; bz < p.grid.z; ++bz) {
        for (uint32_t by = 0; by < p.grid.y; ++by) {
            for (uint32_t bx = 0; bx < p.grid.x; ++bx) {
                // The block's y extent is its rows per block, so ty selects one row and the loop
                // over tid below covers the threads that share it.
                for (uint32_t ty = 0; ty < p.block.y; ++ty) {
                    const nabla_cuda_mmvf_block_pos pos = {bx, by, bz, p.block.y, ty};
                    const nabla_cuda_mmvf_coords co = nabla_cuda_mmvf_coords_of<multi>(
                        pos, a.ids, k.ids_stride, k.nchannels_y_fd, k.channel_ratio_fd, k.sample_ratio_fd);
                    const nabla_cuda_mmvf_offsets o = nabla_cuda_mmvf_offsets_of<multi>(
                        co, a.ids != nullptr, k.stride_row, k.stride_col_y2, k.stride_col_dst, k.stride_channel_x,
                        k.stride_channel_y, k.stride_channel_dst, k.stride_sample_x, k.stride_sample_y,
                        k.stride_sample_dst);
                    const T * x = (const T *) a.x + o.x;
                    // The gate uses the weights' offset unchanged. This holds because the entry
                    // planner demands equal type and strides for both.
                    const T * gate = has_fusion && a.fusion.gate ? (const T *) a.fusion.gate + o.x : nullptr;
                    // Sums are kept for each column and thread, since the reduction needs the
                    // values of all threads at once. On the device these would exist in parallel.
                    std::vector<std::vector<float>> s(ncols_dst, std::vector<float>(block_size));
                    std::vector<std::vector<float>> gs(ncols_dst, std::vector<float>(block_size));
                    for (int tid = 0; tid < block_size; ++tid) {
                        float sums[ncols_dst], gate_sums[ncols_dst];
                        // The activations are reinterpreted as float2, which relies on the
                        // planner's check that they are aligned to 8 bytes. Each thread fills one
                        // partial sum per destination column, and one per column for the gate as
                        // well.
                        nabla_cuda_mmvf_thread_sums<T, acc_t, ncols_dst, block_size>(
                            tid, x, gate, (const float2 *) (a.y + o.y), k.stride_col_y2, k.ncols2, sums, gate_sums);
                        for (int j = 0; j < ncols_dst; ++j) {
                            s[j][tid] = sums[j];
                            gs[j][tid] = gate_sums[j];
                        }
                    }
                    for (int j = 0; j < ncols_dst; ++j) {
                        float v = block_total(s[j], block_size);
                        if (has_fusion) {
                            // Scales are applied only for f8_e4m3, so the type decides the
                            // template flag. The expert number selects the scale, and without ids
                            // index 0 is used, where the single scale lies. Bias positions come
                            // from o.bias, which is separate from the place in dst.
                            v = nabla_cuda_mmvf_epilogue<std::is_same<T, nabla_fp8_e4m3_t>::value>(
                                a.fusion, v, block_total(gs[j], block_size), a.ids ? co.channel_x : 0,
                                o.bias + j * k.stride_col_dst);
                        }
                        a.dst[o.dst + j * k.stride_col_dst] = v;
                    }
                }
            }
        }
    }
}

template <typename T, typename acc_t, int ncols_dst, bool multi>
void run_member(const nabla_cuda_mmvf_args & a, const nabla_cuda_mmvf_launch_plan & p) {
    // Turns the run-time block size into a template argument. The default stands for 256, so a new
    // block size would need its own case or be run with the wrong thread count.
    switch (p.variant.block_size) {
        case 32: run_blocks<T, acc_t, ncols_dst, multi, 32>(a, p); break;
        case 64: run_blocks<T, acc_t, ncols_dst, multi, 64>(a, p); break;
        case 96: run_blocks<T, acc_t, ncols_dst, multi, 96>(a, p); break;
        case 128: run_blocks<T, acc_t, ncols_dst, multi, 128>(a, p); break;
        case 160: run_blocks<T, acc_t, ncols_dst, multi, 160>(a, p); break;
        case 192: run_blocks<T, acc_t, ncols_dst, multi, 192>(a, p); break;
        case 224: run_blocks<T, acc_t, ncols_dst, multi, 224>(a, p); break;
        default: run_blocks<T, acc_t, ncols_dst, multi, 256>(a, p); break;
    }
}

// The arguments are taken by value because the z extent from the switch is written into them
// before planning.
template <typename T, typename acc_t> void run_pair(nabla_cuda_mmvf_args a, pair pr) {
    const nabla_cuda_mmvf_member m = nabla_cuda_mmvf_switch_choice(a);
    a.nblocks_z = m.nblocks_z;
    const nabla_cuda_mmvf_launch_plan p = nabla_cuda_mmvf_plan_launch(a, pr, m.ncols_dst, m.multi_token_ids, 32);
    if (m.multi_token_ids) {
        run_member<T, acc_t, 1, true>(a, p);
        return;
    }
    // Only the column counts used by the table of runs are instantiated, which limits the code
    // generated. A row with another count ends in the failure below and needs a case here first.
    switch (m.ncols_dst) {
        case 1: run_member<T, acc_t, 1, false>(a, p); break;
        case 2: run_member<T, acc_t, 2, false>(a, p); break;
        case 3: run_member<T, acc_t, 3, false>(a, p); break;
        case 8: run_member<T, acc_t, 8, false>(a, p); break;
        default: FAIL() << "no host run of " << m.ncols_dst << " columns";
    }
}

// The entry's plan of the tensors, launched on the host as the device would run it.
void host_mul_mat_vec_f(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids,
                        nabla_tensor * dst, const nabla_cuda_mm_fusion_args_host * fusion) {
    // The fixed cc of 860 means that f16 runs with the half accumulator unless the node asks for
    // precision 10 or a gate is present.
    const nabla_cuda_mmvf_entry_plan plan = nabla_cuda_mmvf_plan_entry(src0, src1, ids, dst, fusion, cc_860, k_archs);
    // The template types must mirror the pair: weight type first, accumulator second. A mismatch
    // would compile and read the weights in the wrong format.
    switch (plan.pair) {
        case pair::f32_f32: run_pair<float, float>(plan.args, plan.pair); break;
        case pair::f16_f32: run_pair<half, float>(plan.args, plan.pair); break;
        case pair::f16_f16: run_pair<half, half>(plan.args, plan.pair); break;
        case pair::bf16_f32: run_pair<nv_bfloat16, float>(plan.args, plan.pair); break;
        case pair::f8_e4m3_f32: run_pair<nabla_fp8_e4m3_t, float>(plan.args, plan.pair); break;
    }
}

float weight_at(const nabla_tensor * w, int64_t k, int64_t row, int64_t ch, int64_t s) {
    // Addresses are built from the tensor's own byte strides and decoded with the library's
    // conversions, not the pair loader, so the model shares neither offsets nor loads with the
    // code it judges.
    const char * p = (const char *) w->data + k * w->nb[0] + row * w->nb[1] + ch * w->nb[2] + s * w->nb[3];
    switch (w->type) {
        case NABLA_TYPE_F16: return nabla_fp16_to_fp32(*(const nabla_fp16_t *) p);
        case NABLA_TYPE_BF16: return nabla_bf16_to_fp32(*(const nabla_bf16_t *) p);
        case NABLA_TYPE_F8_E4M3: return nabla_fp8_e4m3_to_fp32(*(const uint8_t *) p);
        default: return *(const float *) p;
    }
}

float f32_at(const nabla_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return *(const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

void fill_weights(nabla_tensor * w, std::mt19937 & rng) {
    if (w->type == NABLA_TYPE_F8_E4M3) {
        // f8_e4m3 weights are drawn as raw bytes, which covers subnormals, zeros and both signs.
        // With one byte per element, the element count is also the number of bytes to write.
        std::uniform_int_distribution<int> u(0, 255);
        for (int64_t i = 0; i < nabla_nelements(w); ++i) {
            int b = u(rng);
            if ((b & 0x7F) == 0x7F) {
                b ^= 1;   // no NaN weights here
            }
            ((uint8_t *) w->data)[i] = (uint8_t) (b & 0xBF);   // magnitudes up to 2^0: sums stay small
        }
    } else {
        tarn_test::fill_uniform(w, rng, -1.0f, 1.0f);
    }
}

struct run_row {
    std::string name;
    nabla_type type;
    int32_t prec;
    std::array<int64_t, 4> w_ne;     // weights
    int64_t ncols_dst;               // columns (tokens with ids)
    std::array<int64_t, 2> y_ne23;   // activation channels and samples (without ids)
    int64_t slots;                   // expert slots per token (0: no ids)
    int64_t ne11;                    // activation rows per token with ids
    unsigned parts;                  // fused operands, of the bits below
    float tol;
};

constexpr unsigned k_bias = 1, k_gate = 2, k_scale = 4;   // x_bias; gate and gate_bias; both scales

TEST(CudaMmvfHostRun, LaunchesAgreeWithADoubleModel) {
    // The lengths reach different block sizes, for example 64 columns for 32 threads, 66 for 64,
    // 130 for 96, 200 for 128, 1100 for 192 and 3138 for 256. The half-accumulator rows allow 3e-2
    // because half rounds after 11 significant bits, so errors build up over the sum; float sums
    // are held to 1e-5.
    const std::vector<run_row> rows = {
        {"f32, 1 column, 64 x 4096 (32 threads, 8 rows a block)",
         NABLA_TYPE_F32,
         0,
         {64, 4096, 1, 1},
         1,
         {1, 1},
         0,
         0,
         0,
         1e-5f},
        {"f32, 3 columns, broadcast channels and samples",
         NABLA_TYPE_F32,
         0,
         {640, 12, 2, 1},
         3,
         {4, 3},
         0,
         0,
         0,
         1e-5f},
        {"f16, float accumulator, 8 columns", NABLA_TYPE_F16, 10, {1100, 6, 1, 1}, 8, {1, 1}, 0, 0, 0, 1e-5f},
        {"f16, half accumulator, 2 columns", NABLA_TYPE_F16, 0, {256, 9, 1, 1}, 2, {1, 1}, 0, 0, 0, 3e-2f},
        {"bf16, 1 column, fused bias and gate",
         NABLA_TYPE_BF16,
         0,
         {4096, 5, 1, 1},
         1,
         {1, 1},
         0,
         0,
         k_bias | k_gate,
         1e-5f},
        {"f32, 1 column, only x_bias", NABLA_TYPE_F32, 0, {200, 6, 1, 1}, 1, {1, 1}, 0, 0, k_bias, 1e-5f},
        {"f8_e4m3, 1 column, only the scales", NABLA_TYPE_F8_E4M3, 0, {512, 3, 1, 1}, 1, {1, 1}, 0, 0, k_scale, 1e-5f},
        {"f16, half accumulator, 1 column of 130 (96 threads)",
         NABLA_TYPE_F16,
         0,
         {130, 3, 1, 1},
         1,
         {1, 1},
         0,
         0,
         0,
         3e-2f},
        {"f8_e4m3, 3 tokens over 4 slots, one activation row",
         NABLA_TYPE_F8_E4M3,
         0,
         {130, 7, 6, 1},
         3,
         {1, 1},
         4,
         1,
         0,
         1e-5f},
        {"f8_e4m3, 1 token, 2 slots, fused scales, biases and gate",
         NABLA_TYPE_F8_E4M3,
         0,
         {3138, 4, 5, 1},
         1,
         {1, 1},
         2,
         2,
         k_bias | k_gate | k_scale,
         1e-5f},
        {"f8_e4m3, 2 tokens over 2 slots, own activation rows",
         NABLA_TYPE_F8_E4M3,
         0,
         {66, 16, 3, 1},
         2,
         {1, 1},
         2,
         2,
         0,
         1e-5f},
    };
    for (const run_row & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        // Seeding inside the loop gives each row the same data no matter which rows run before it.
        std::mt19937 rng(5);
        const int64_t K = r.w_ne[0], N = r.w_ne[1];
        nabla_tensor * w = nabla_new_tensor_4d(c, r.type, K, N, r.w_ne[2], r.w_ne[3]);
        fill_weights(w, rng);
        const bool with_ids = r.slots > 0;
        nabla_tensor * y = nullptr;
        nabla_tensor * ids = nullptr;
        nabla_tensor * dst = nullptr;
        if (with_ids) {
            y = nabla_new_tensor_3d(c, NABLA_TYPE_F32, K, r.ne11, r.ncols_dst);
            ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.slots, r.ncols_dst);
            // Both ends of the distribution are inclusive, hence the minus one; an expert may
            // occur in several slots of a token.
            std::uniform_int_distribution<int> e(0, (int) r.w_ne[2] - 1);
            for (int64_t i = 0; i < nabla_nelements(ids); ++i) {
                ((int32_t *) ids->data)[i] = e(rng);
            }
            dst = nabla_new_tensor_3d(c, NABLA_TYPE_F32, N, r.slots, r.ncols_dst);
            dst->op = NABLA_OP_MUL_MAT_ID;
        } else {
            y = nabla_new_tensor_4d(c, NABLA_TYPE_F32, K, r.ncols_dst, r.y_ne23[0], r.y_ne23[1]);
            dst = nabla_new_tensor_4d(c, NABLA_TYPE_F32, N, r.ncols_dst, r.y_ne23[0], r.y_ne23[1]);
            dst->op = NABLA_OP_MUL_MAT;
        }
        nabla_set_op_params_i32(dst, 0, r.prec);
        tarn_test::fill_uniform(y, rng, -1.0f, 1.0f);
        nabla_cuda_mm_fusion_args_host fusion;
        // A plain product has one bias row and one scale, an expert product one for each expert,
        // which is what the entry checks require.
        const int64_t n_experts = with_ids ? r.w_ne[2] : 1;
        if (r.parts & k_bias) {
            nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_F32, N, n_experts);
            tarn_test::fill_uniform(b, rng, -1.0f, 1.0f);
            fusion.x_bias = b;
        }
        // The gate always comes with its bias and SWIGLU here, and the model below depends on
        // both.
        if (r.parts & k_gate) {
            nabla_tensor * g = nabla_new_tensor_4d(c, r.type, K, N, r.w_ne[2], r.w_ne[3]);
            nabla_tensor * gb = nabla_new_tensor_2d(c, NABLA_TYPE_F32, N, n_experts);
            fill_weights(g, rng);
            tarn_test::fill_uniform(gb, rng, -1.0f, 1.0f);
            fusion.gate = g;
            fusion.gate_bias = gb;
            fusion.glu_op = NABLA_GLU_OP_SWIGLU;
        }
        if (r.parts & k_scale) {
            nabla_tensor * xs = nabla_new_tensor_1d(c, NABLA_TYPE_F32, n_experts);
            nabla_tensor * gs = nabla_new_tensor_1d(c, NABLA_TYPE_F32, n_experts);
            tarn_test::fill_uniform(xs, rng, 0.5f, 2.0f);
            tarn_test::fill_uniform(gs, rng, 0.5f, 2.0f);
            fusion.x_scale = xs;
            fusion.gate_scale = gs;
        }
        // Cells that the launch fails to write stay NaN and are caught by the comparison, so gaps
        // in the grid cannot go unseen.
        std::fill((float *) dst->data, (float *) dst->data + nabla_nelements(dst), NAN);
        host_mul_mat_vec_f(w, y, ids, dst, r.parts ? &fusion : nullptr);

        // the model: every result in double precision from the same weight and activation values
        const auto dot = [&](const nabla_tensor * wt, int64_t row, int64_t ch, int64_t s, int64_t y1, int64_t y2,
                             int64_t y3) {
            double acc = 0.0;
            for (int64_t k = 0; k < K; ++k) {
                // The cast on the first factor makes the product double as well, so rounding in
                // the model is negligible next to the tolerance.
                acc += (double) weight_at(wt, k, row, ch, s) * f32_at(y, k, y1, y2, y3);
            }
            return acc;
        };
        int64_t bad = 0;
        for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
                    for (int64_t row = 0; row < N; ++row) {
                        int64_t ch, s, y1, y2, e = 0;
                        if (with_ids) {
                            // The list is stored token by token, so slot i1 of token i2 lies at i2
                            // * slots + i1.
                            e = ((const int32_t *) ids->data)[i2 * r.slots + i1];
                            ch = e;
                            s = 0;
                            // Slots wrap around the token's activation rows: with ne11 = 1 all
                            // four slots read row 0, with ne11 = 2 slot 1 reads row 1.
                            y1 = i1 % r.ne11;
                            y2 = i2;
                        } else {
                            // Weight channels are repeated in consecutive runs, not in turn. With
                            // 4 destination channels over 2, channels 0 and 1 use weight channel
                            // 0, and 2 and 3 use channel 1. Three samples over one all divide down
                            // to 0.
                            ch = i2 / (dst->ne[2] / w->ne[2]);
                            s = i3 / (dst->ne[3] / w->ne[3]);
                            y1 = i1;
                            y2 = i2;
                        }
                        double v = dot(w, row, ch, s, y1, y2, i3);
                        const int64_t b = with_ids ? e : 0;   // the bias row of the expert
                        // The order counts: the scale applies to the bare product, then the bias
                        // is added, and the gate comes last. Without ids e is 0, which selects the
                        // only scale.
                        if (fusion.x_scale) {
                            v *= f32_at(fusion.x_scale, e);
                        }
                        if (fusion.x_bias) {
                            v += f32_at(fusion.x_bias, row, b);
                        }
                        if (fusion.gate) {
                            double g = dot(fusion.gate, row, ch, s, y1, y2, i3);
                            if (fusion.gate_scale) {
                                g *= f32_at(fusion.gate_scale, e);
                            }
                            g += f32_at(fusion.gate_bias, row, b);
                            // SWIGLU: the value times g times the sigmoid of g. The model knows no
                            // other operation, so a row with a different glu_op would need its own
                            // formula.
                            v = v * g / (1.0 + std::exp(-g));
                        }
                        const float got = f32_at(dst, row, i1, i2, i3);
                        // Written as a negated less-or-equal so that a NaN result counts as a
                        // failure, since a plain greater-than would be false for it. The counter
                        // advances only on a mismatch; the first three are printed and the rest
                        // just counted for the final check.
                        if (!(std::fabs(got - v) <= r.tol * std::fmax(1.0, std::fabs(v))) && bad++ < 3) {
                            ADD_FAILURE() << "row " << row << " (" << i1 << ", " << i2 << ", " << i3 << "): want " << v
                                          << " got " << got;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

}   // namespace
