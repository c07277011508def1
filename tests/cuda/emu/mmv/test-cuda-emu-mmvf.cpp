// The float matrix-vector kernels on the emulator against the CPU backend's MUL_MAT and
// MUL_MAT_ID: f32, f16 (half and float accumulators), bf16 and e4m3 weights, one to eight columns,
// every block size the planner picks over short and long rows, several short rows a block,
// channels and samples broadcast, the multi-token expert member and one-token expert launches,
// and the fused gate, biases and gated units. The entry's plan and the launcher member's plan
// give the kernel and its geometry; the launch itself is made here, with the emulated device's
// warp size (the launcher asks the runtime for it).
#include "family-test.h"
#include "mm-test.h"
#include "mmv/cuda-mmvf-launch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// Checks the planned float kernels twice: as plain products, then with the bias and gate fused in.
// Table feeds its rows to run_case, which builds the tensors, and run_product turns them into a
// plan and hands it to launch_as for the emulator. Plain results are compared with a CPU product;
// the first schedule's plain results then become the inputs of the CPU's bias and gated unit, the
// reference for the fused launch. Each launch also records its variant in a set shared by the
// rows, whose size Table checks at the end.
template <typename T>
using kernel_fn = void (*)(const T *, const float *, const int32_t *, nabla_cuda_mm_fusion_args_device, float *, int,
                           uint3, int, int, int, uint3, int, int, int, uint3, int, int, int, int);

// T must be the weight element type of the variant's pair. The cast from the kernel table's
// pointer is unchecked, so a wrong T would call the kernel through the wrong signature; the switch
// in run_product keeps the two matched.
template <typename T> void launch_as(const nabla_cuda_mmvf_args & a, const nabla_cuda_mmvf_launch_plan & p) {
    const kernel_fn<T> k = (kernel_fn<T>) nabla_cuda_mmvf_kernel_of(p.variant);
    ASSERT_NE(k, nullptr);
    nabla_emu::launch_config cfg;
    cfg.grid = p.grid;
    cfg.block = p.block;
    cfg.shared_bytes = p.nbytes_shared;
    cfg.ftz = true;   // the instances are built with fast math
    const nabla_cuda_mmvf_kernel_args & q = p.kargs;
    // The arguments are positional and nearly all integers, so a swapped pair of strides would
    // still compile. Keep this order equal to kernel_fn's parameter list.
    nabla_emu::launch(k, cfg, (const T *) a.x, a.y, a.ids, a.fusion, a.dst, q.ncols2, q.nchannels_y_fd, q.stride_row,
                      q.stride_col_y2, q.stride_col_dst, q.channel_ratio_fd, q.stride_channel_x, q.stride_channel_y,
                      q.stride_channel_dst, q.sample_ratio_fd, q.stride_sample_x, q.stride_sample_y,
                      q.stride_sample_dst, q.ids_stride);
}

// The entry's plan, the column switch's member and the member's plan, then the kernel it names.
nabla_cuda_mmvf_variant run_product(const nabla_tensor * w, const nabla_tensor * y, const nabla_tensor * ids,
                                    nabla_tensor * dst, const nabla_cuda_mm_fusion_args_host * fusion) {
    const nabla_cuda_mmvf_entry_plan e = nabla_cuda_mmvf_plan_entry(
        w, y, ids, dst, fusion, [] { return emu_mm::device().cc; }, emu_mm::archs());
    // A copy, because the chosen member's nblocks_z has to be written into the arguments before
    // the launch is planned from them.
    nabla_cuda_mmvf_args a = e.args;
    const nabla_cuda_mmvf_member m = nabla_cuda_mmvf_switch_choice(a);
    a.nblocks_z = m.nblocks_z;
    const nabla_cuda_mmvf_launch_plan p =
        nabla_cuda_mmvf_plan_launch(a, e.pair, m.ncols_dst, m.multi_token_ids, emu_mm::device().warp_size);
    // The case picks the weight type alone. Both f16 pairs therefore share the half instantiation,
    // and the variant inside the plan still tells their kernels apart.
    switch (e.pair) {
        case nabla_cuda_mmvf_pair::f32_f32: launch_as<float>(a, p); break;
        case nabla_cuda_mmvf_pair::f16_f32:
        case nabla_cuda_mmvf_pair::f16_f16: launch_as<half>(a, p); break;
        case nabla_cuda_mmvf_pair::bf16_f32: launch_as<nv_bfloat16>(a, p); break;
        case nabla_cuda_mmvf_pair::f8_e4m3_f32: launch_as<nabla_fp8_e4m3_t>(a, p); break;
    }
    return p.variant;
}

// A positive experts count selects the MUL_MAT_ID form, where chx, chy and smp are not read; with
// experts at 0, used is ignored instead. The glu value matters only when gate is set, but the
// positional rows fill it anyway.
struct mmvf_case {
    const char * name;
    nabla_type type;
    int64_t k, m, n;         // row length, rows, columns (tokens with experts)
    int64_t chx, chy, smp;   // weight channels, activation channels, samples
    int64_t experts, used;
    bool gate, bias;
    nabla_glu_op glu;
    int32_t prec;   // the node's precision (f16 weights: default takes the half accumulator)
    float tol;      // relative to the product over the terms' magnitudes
};

// Filled by every launch, plain and fused, under each schedule; repeats collapse, so the size
// counts distinct variants and not launches.
std::set<std::string> variants_seen;

// For example, pair value 0 with one column, block size 256 and fusion gives "0/1/256/fused".
// Variants differing in any of these fields get separate entries in the set.
std::string variant_text(const nabla_cuda_mmvf_variant & v) {
    return std::to_string((int) v.pair) + "/" + std::to_string(v.ncols_dst) + "/" + std::to_string(v.block_size) +
           (v.has_fusion ? "/fused" : "") + (v.multi_token_ids ? "/tokens" : "");
}

void run_case(const mmvf_case & r) {
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    // The seed depends only on the row length, so a row gives the same data in every run: k = 40
    // seeds with 117. Values are drawn in the order x, gate, activations, bias, and reordering
    // those steps changes the data.
    std::mt19937 rng(77u + (unsigned) r.k);
    const bool with_ids = r.experts > 0;
    auto weights = [&] {
        nabla_tensor * w = with_ids ? nabla_new_tensor_3d(c, r.type, r.k, r.m, r.experts)
                                    : nabla_new_tensor_4d(c, r.type, r.k, r.m, r.chx, r.smp);
        emu_mm::fill_float_weights(w, rng);
        return w;
    };
    nabla_tensor * x = weights();
    nabla_tensor * g = r.gate ? weights() : nullptr;
    // With experts each token is its own matrix of one row, k x 1 x n, and ids holds one column of
    // used entries per token.
    nabla_tensor * y = with_ids ? nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.k, 1, r.n)
                                : nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n, r.chy, r.smp);
    tarn_test::fill_uniform(y, rng, -1.0f, 1.0f);
    nabla_tensor * ids = nullptr;
    if (with_ids) {
        ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.used, r.n);
        emu_mm::fill_ids(ids, r.experts);
    }
    auto product = [&](nabla_tensor * a, nabla_tensor * b) {
        nabla_tensor * p = with_ids ? nabla_mul_mat_id(c, a, b, ids) : nabla_mul_mat(c, a, b);
        nabla_set_op_prec(p, r.prec);
        return p;
    };
    // The same product over absolute values scales the tolerance. Terms 1 and -1 sum to 0, which
    // would leave no room for rounding in a purely relative check, while their magnitudes sum to 2
    // and allow 2e-5 at a tolerance of 1e-5.
    nabla_tensor * abs_y = nabla_abs(c, y);
    std::vector<nabla_tensor *> emulated;
    // The order matters: x lands in emulated[0] and the gate, when there is one, in emulated[1],
    // and the fused part below indexes them that way.
    for (nabla_tensor * w : {x, g}) {
        if (w == nullptr) {
            continue;
        }
        nabla_tensor * want = product(w, y);
        nabla_tensor * mag = product(emu_mm::magnitudes(c, w), abs_y);
        nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, want->ne);
        const auto runs = emu_test::emulate(
            out->data, nabla_nbytes(out),
            [&] { variants_seen.insert(variant_text(run_product(w, y, ids, out, nullptr))); },
            emu_test::schedules_and_warps());
        tarn_test::cpu_compute(c, want);
        tarn_test::cpu_compute(c, mag);
        // The runs come back in the order of schedules_and_warps(), so the same index names the
        // schedule in the trace.
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(nabla_emu::order_name(emu_test::schedules_and_warps()[i].ord));
            emu_mm::expect_near_cpu(want, mag, runs[i].data(), r.tol);
        }
        // Pins the tensor to the first schedule's bytes, whichever run wrote it last. Using
        // emulated products as the inputs of the CPU's epilogue keeps the product's own rounding
        // out of the fused comparison.
        std::memcpy(out->data, runs[0].data(), runs[0].size());
        emulated.push_back(out);
    }
    if (!r.gate && !r.bias) {
        return;
    }
    nabla_cuda_mm_fusion_args_host fusion;
    nabla_tensor * node = emulated[0];
    if (r.bias) {
        // With experts the bias has one column of m values per expert, and nabla_add_id picks the
        // column through the same ids as the product. Without them a single column is broadcast
        // over the result.
        nabla_tensor * b = with_ids ? nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.m, r.experts)
                                    : nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.m);
        tarn_test::fill_uniform(b, rng, -1.0f, 1.0f);
        fusion.x_bias = b;
        node = with_ids ? nabla_add_id(c, node, b, ids) : nabla_add(c, node, b);
    }
    if (r.gate) {
        nabla_tensor * gated = emulated[1];
        fusion.gate = g;
        fusion.glu_op = r.glu;
        // A gated unit is not symmetric in its operands: the gate's product goes first and the x
        // product, with its bias if any, second. Only the x side has a bias here.
        node = nabla_glu_impl(c, gated, node, r.glu, false);
    }
    nabla_tensor * dst = nabla_new_tensor(c, NABLA_TYPE_F32, 4, emulated[0]->ne);
    // One launch takes x as the weights and reaches the gate and the bias through fusion, so its
    // result is compared with the whole node chain built above.
    const auto runs = emu_test::emulate(
        dst->data, nabla_nbytes(dst), [&] { variants_seen.insert(variant_text(run_product(x, y, ids, dst, &fusion))); },
        emu_test::schedules_and_warps());
    tarn_test::cpu_compute(c, node);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string("fused, ") + nabla_emu::order_name(emu_test::schedules_and_warps()[i].ord));
        // the CPU's GEGLU reads GELU from a table over f16 inputs and values
        tarn_test::expect_close(node, runs[i].data(), r.glu == NABLA_GLU_OP_GEGLU && r.gate ? 4e-3f : 1e-4f);
    }
}

constexpr nabla_type F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16, BF16 = NABLA_TYPE_BF16, F8 = NABLA_TYPE_F8_E4M3;
constexpr nabla_glu_op SWIGLU = NABLA_GLU_OP_SWIGLU;
constexpr int32_t P_DEF = 0, P_F32 = 10;   // new nodes carry 0; 10 asks for 32-bit float

TEST(CudaEmuMmvf, Table) {
    // In the row "f32, three columns over channels" the weights are 200 x 3 x 2 x 2 and the
    // activations 200 x 3 x 4 x 2, so each of the two weight channels serves two activation
    // channels in both samples.
    const mmvf_case cases[] = {
        {"f32, one column, short rows", F32, 40, 5, 1, 1, 1, 1, 0, 0, false, false, SWIGLU, P_DEF, 1e-5f},
        {"f32, one column, 256 threads", F32, 1030, 3, 1, 1, 1, 1, 0, 0, false, false, SWIGLU, P_DEF, 1e-5f},
        {"f32, three columns over channels", F32, 200, 3, 3, 2, 4, 2, 0, 0, false, false, SWIGLU, P_DEF, 1e-5f},
        {"f32, eight columns", F32, 130, 4, 8, 1, 1, 1, 0, 0, false, false, SWIGLU, P_DEF, 1e-5f},
        {"f16, half accumulator", F16, 512, 3, 1, 1, 1, 1, 0, 0, false, false, SWIGLU, P_DEF, 5e-3f},
        {"f16, float accumulator, two columns", F16, 300, 3, 2, 1, 1, 1, 0, 0, false, false, SWIGLU, P_F32, 1e-3f},
        {"f16, five columns", F16, 96, 2, 5, 1, 1, 1, 0, 0, false, false, SWIGLU, P_F32, 1e-3f},
        {"bf16, one column", BF16, 700, 3, 1, 1, 1, 1, 0, 0, false, false, SWIGLU, P_DEF, 1e-2f},
        {"bf16, four columns", BF16, 64, 3, 4, 1, 2, 1, 0, 0, false, false, SWIGLU, P_DEF, 1e-2f},
        {"f32 fused gate and bias", F32, 256, 4, 1, 1, 1, 1, 0, 0, true, true, SWIGLU, P_DEF, 1e-5f},
        {"f16 fused gate, geglu", F16, 128, 3, 1, 1, 1, 1, 0, 0, true, false, NABLA_GLU_OP_GEGLU, P_F32, 1e-3f},
        {"experts, three tokens, an expert repeated", F32, 128, 3, 3, 0, 0, 1, 8, 2, false, false, SWIGLU, P_DEF,
         1e-5f},
        {"one token over many experts", F32, 64, 2, 1, 0, 0, 1, 32, 8, false, false, SWIGLU, P_DEF, 1e-5f},
        {"one token, experts, the fused gate and bias", F32, 96, 3, 1, 0, 0, 1, 6, 2, true, true, SWIGLU, P_DEF, 1e-5f},
        {"f8_e4m3, two columns over channels", F8, 128, 3, 2, 2, 4, 1, 0, 0, false, false, SWIGLU, P_DEF, 1e-5f},
        {"f8_e4m3 experts, three tokens", F8, 64, 2, 3, 0, 0, 1, 6, 2, false, false, SWIGLU, P_DEF, 1e-5f},
    };
    for (const mmvf_case & r : cases) {
        SCOPED_TRACE(r.name);
        run_case(r);
    }
    std::string seen;
    for (const std::string & v : variants_seen) {
        seen += v + " ";
    }
    // Guards the coverage of the table: if planning changes and rows collapse onto fewer kernels,
    // the comparisons could still pass but this count would drop. The check needs all rows to have
    // run first, and a failure prints the variants that were reached.
    EXPECT_GE(variants_seen.size(), 12u) << seen;
}

}   // namespace
