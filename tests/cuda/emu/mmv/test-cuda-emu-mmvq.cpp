// The quantized matrix-vector products on the emulator against the CPU backend's MUL_MAT and
// MUL_MAT_ID: the entry as the backend runs it (q8_1 row quantizer, then the planned instance)
// for every weight type in the standard, short-row and several-column launches, with partial
// blocks of rows and row walks that end inside a step; channels and samples broadcast; the expert
// kernel and the one-token expert launch (one token over many experts, an expert repeated within
// a token, experts no token names); the fused gate, biases and gated units.
#include "family-test.h"
#include "mm-test.h"
#include "mmvq-test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

using emu_ops = emu_mmvq::device_ops;

using kind = nabla_cuda_mmvq_kind;

struct mmvq_case {
    const char * name;
    int64_t k, m, n;         // weight row length, weight rows, activation columns (tokens with experts)
    int64_t chx, chy, smp;   // weight channels, activation channels, samples (plain products)
    int64_t experts, used;   // with experts: the weight matrices and the ids a token names
    bool gate, bias;         // fused gate weights and gated unit, fused biases
    nabla_glu_op glu;
    kind want;
};

// The entry's result for (x, gate, fusion) into out under every schedule; the queued instance
// must be the expected kind, fused exactly when fusion is given.
std::vector<std::vector<uint8_t>> run_entry(const mmvq_case & r, nabla_tensor * x, nabla_tensor * y, nabla_tensor * ids,
                                            nabla_tensor * out, const nabla_cuda_mm_fusion_args_host * fusion) {
    const nabla_cuda_device_entry dev = emu_mm::device();
    emu_ops ops;
    std::vector<std::vector<uint8_t>> runs = emu_test::emulate(out->data, nabla_nbytes(out), [&] {
        nabla_cuda_mul_mat_vec_q_with(ops, dev, emu_mm::archs(), x, y, ids, out, fusion);
    });
    EXPECT_FALSE(ops.keys.empty());
    if (!ops.keys.empty()) {
        EXPECT_EQ((int) ops.keys[0].kind, (int) r.want) << "the planned launch";
        EXPECT_EQ(ops.keys[0].has_fusion, fusion != nullptr);
    }
    return runs;
}

void run_case(nabla_type type, const mmvq_case & r) {
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    std::mt19937 rng(1000u + (unsigned) type);
    const bool with_ids = r.experts > 0;
    emu_mm::weights held;
    auto weights = [&] {
        return with_ids ? held.seeded(c, type, r.k, r.m, r.experts, 1, rng)
                        : held.seeded(c, type, r.k, r.m, r.chx, r.smp, rng);
    };
    nabla_tensor * x = weights();
    nabla_tensor * g = r.gate ? weights() : nullptr;
    nabla_tensor * y = with_ids ? nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.k, 1, r.n)
                                : nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n, r.chy, r.smp);
    tarn_test::fill_uniform(y, rng, -1.0f, 1.0f);
    nabla_tensor * ids = nullptr;
    if (with_ids) {
        ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.used, r.n);
        emu_mm::fill_ids(ids, r.experts);
    }
    auto product = [&](nabla_tensor * w) { return with_ids ? nabla_mul_mat_id(c, w, y, ids) : nabla_mul_mat(c, w, y); };

    // Each plain product against the CPU's, within the rounding of the activations.
    nabla_tensor * abs_y = nabla_abs(c, y);
    std::vector<nabla_tensor *> emulated;   // the forward schedule's plain products, x then gate
    for (nabla_tensor * w : {x, g}) {
        if (w == nullptr) {
            continue;
        }
        nabla_tensor * want = product(w);
        nabla_tensor * mag = with_ids ? nabla_mul_mat_id(c, emu_mm::abs_dequantized(c, w), abs_y, ids)
                                      : nabla_mul_mat(c, emu_mm::abs_dequantized(c, w), abs_y);
        nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, want->ne);
        const std::vector<std::vector<uint8_t>> runs = run_entry(r, w, y, ids, out, nullptr);
        tarn_test::cpu_compute(c, want);
        tarn_test::cpu_compute(c, mag);
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(std::string(w == x ? "product, " : "gate product, ") +
                         nabla_emu::order_name(emu_test::all_schedules()[i].ord));
            emu_mm::expect_near_cpu(want, mag, runs[i].data(), 2e-3f);
        }
        std::memcpy(out->data, runs[0].data(), runs[0].size());
        emulated.push_back(out);
    }
    if (!r.gate && !r.bias) {
        return;
    }

    // The fused launch against the CPU's biases and gated unit over the emulated plain products:
    // the fused kernel forms the same sums, so only the epilogue's arithmetic differs.
    nabla_cuda_mm_fusion_args_host fusion;
    nabla_tensor * node = emulated[0];
    if (r.bias) {
        nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.m);
        tarn_test::fill_uniform(b, rng, -1.0f, 1.0f);
        fusion.x_bias = b;
        node = nabla_add(c, node, b);
    }
    if (r.gate) {
        nabla_tensor * gated = emulated[1];
        fusion.gate = g;
        if (r.bias) {
            nabla_tensor * gb = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.m);
            tarn_test::fill_uniform(gb, rng, -1.0f, 1.0f);
            fusion.gate_bias = gb;
            gated = nabla_add(c, gated, gb);
        }
        fusion.glu_op = r.glu;
        node = nabla_glu_impl(c, gated, node, r.glu, false);
    }
    nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, emulated[0]->ne);
    const std::vector<std::vector<uint8_t>> runs = run_entry(r, x, y, ids, out, &fusion);
    tarn_test::cpu_compute(c, node);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string("fused, ") + nabla_emu::order_name(emu_test::all_schedules()[i].ord));
        tarn_test::expect_close(node, runs[i].data(), 1e-4f);
    }
}

// The weight row lengths of the two single-column launches: one block (short rows) and a walk of
// a block step and three blocks more (the standard shape, the last step partial).
int64_t short_row_k(nabla_type t) { return nabla_cuda_mmvq_consts(t).qk; }
int64_t standard_k(nabla_type t) {
    const nabla_cuda_mmvq_type_consts q = nabla_cuda_mmvq_consts(t);
    const int per_step = 32 * nabla_cuda_mmvq_warps_per_block(t, 1, 0) * q.vdr / q.qi;
    return (int64_t) (per_step + 3) * q.qk;
}

// The device excludes the i-quant types with 3-bit grids from the short-row shape.
kind short_row_or_standard(nabla_type t) {
    return t == NABLA_TYPE_IQ3_XXS || t == NABLA_TYPE_IQ3_S ? kind::standard : kind::short_row;
}

const nabla_type every_type[] = {
    NABLA_TYPE_Q4_0,    NABLA_TYPE_Q4_1,   NABLA_TYPE_Q5_0,   NABLA_TYPE_Q5_1,    NABLA_TYPE_Q8_0,
    NABLA_TYPE_Q2_K,    NABLA_TYPE_Q3_K,   NABLA_TYPE_Q4_K,   NABLA_TYPE_Q5_K,    NABLA_TYPE_Q6_K,
    NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ2_S,  NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ3_S,
    NABLA_TYPE_IQ1_S,   NABLA_TYPE_IQ1_M,  NABLA_TYPE_IQ1_XS, NABLA_TYPE_IQ1_XXS, NABLA_TYPE_IQ1_XXXS,
    NABLA_TYPE_IQ4_NL,  NABLA_TYPE_IQ4_XS, NABLA_TYPE_MXFP4,  NABLA_TYPE_NVFP4,   NABLA_TYPE_Q1_0,
    NABLA_TYPE_Q2_0,
};

constexpr nabla_glu_op SWIGLU = NABLA_GLU_OP_SWIGLU;

// Every weight type in each launch: one column standard (rows past the matrix in the last block)
// and short-row, three columns over broadcast channels and samples.
TEST(CudaEmuMmvq, EveryTypeEveryLaunch) {
    for (nabla_type t : every_type) {
        SCOPED_TRACE(nabla_type_name(t));
        const mmvq_case cases[] = {
            {"standard", standard_k(t), 5, 1, 1, 1, 1, 0, 0, false, false, SWIGLU, kind::standard},
            {"short row", short_row_k(t), 3, 1, 1, 1, 1, 0, 0, false, false, SWIGLU, short_row_or_standard(t)},
            {"three columns, channels broadcast", 2 * short_row_k(t), 3, 3, 2, 4, 2, 0, 0, false, false, SWIGLU,
             kind::multi},
            {"experts, two tokens", short_row_k(t), 3, 2, 0, 0, 1, 4, 2, false, false, SWIGLU, kind::moe},
        };
        for (const mmvq_case & r : cases) {
            SCOPED_TRACE(r.name);
            run_case(t, r);
        }
    }
}

TEST(CudaEmuMmvq, Table) {
    struct row {
        nabla_type type;
        mmvq_case c;
    };
    const nabla_type Q4_0 = NABLA_TYPE_Q4_0, Q4_K = NABLA_TYPE_Q4_K, Q8_0 = NABLA_TYPE_Q8_0, NVFP4 = NABLA_TYPE_NVFP4,
                     Q6_K = NABLA_TYPE_Q6_K;
    const row rows[] = {
        {Q4_0, {"eight columns", 2048, 9, 8, 1, 1, 1, 0, 0, false, false, SWIGLU, kind::multi}},
        {Q4_K, {"one column, rows of many blocks", 4096, 3, 1, 1, 1, 1, 0, 0, false, false, SWIGLU, kind::standard}},
        {Q4_0,
         {"fused gate and biases, swiglu", standard_k(Q4_0), 6, 1, 1, 1, 1, 0, 0, true, true, SWIGLU, kind::standard}},
        {Q6_K,
         {"fused gate, geglu, short rows", 256, 7, 1, 1, 1, 1, 0, 0, true, false, NABLA_GLU_OP_GEGLU, kind::short_row}},
        {Q8_0, {"fused bias alone", 1024, 5, 1, 1, 1, 1, 0, 0, false, true, SWIGLU, kind::standard}},
        {NVFP4, {"fused gate, nvfp4", 512, 4, 1, 1, 1, 1, 0, 0, true, false, SWIGLU, kind::short_row}},
        {Q4_K, {"one token over many experts", 256, 3, 1, 0, 0, 1, 64, 8, false, false, SWIGLU, kind::short_row}},
        {Q4_0, {"eight tokens, an expert repeated", 64, 5, 8, 0, 0, 1, 16, 4, false, false, SWIGLU, kind::moe}},
        {Q4_0, {"experts with the fused gate", 128, 3, 3, 0, 0, 1, 8, 2, true, false, NABLA_GLU_OP_SWIGLU, kind::moe}},
        {Q4_K, {"one token, fused gate, experts", 2048, 2, 1, 0, 0, 1, 8, 4, true, false, SWIGLU, kind::standard}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.c.name);
        run_case(r.type, r.c);
    }
}

}   // namespace
