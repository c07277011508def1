// The normalization kernels on the emulator against the CPU backend: RMS norm in each of its eight
// compiled forms (f32 and bf16; plain, scaled, times a weight, plus a bias) over every kernel shape
// the planner picks (vector blocks of 32 to 1024 threads, four vectors a thread, the scalar blocks),
// layer norm plain and with weight and bias, L2 norm, group norm and RMS norm's gradient, with
// partial blocks, padded (non-contiguous) source rows and grids over rows, channels and samples;
// and the row kernels on grids of fewer blocks than channels and samples, as above 65535 of them,
// so that each block walks several, under the warps schedule too.
#include "family-test.h"
#include "ops/norm-rope/cuda-norm-plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

enum class form {
    rms,
    rms_scale,
    rms_mul,
    rms_mul_add,
    norm,
    norm_mul,
    norm_mul_add,
    l2,
    group,
    rms_back   // the gradient of RMS_NORM: src[0] the incoming gradient, src[1] the forward input
};

struct norm_case {
    const char * name;
    form f;
    nabla_type type;       // the normalized rows' type
    nabla_type add_type;   // the bias of the RMS mul-add form
    int64_t ncols, nrows, nchannels, nsamples;
    int64_t pad;       // elements of padding after each source row (a non-contiguous source)
    bool row_weight;   // the weight (and bias) one value a row, broadcast along it
};

// The launch the backend's entry makes for RMS_NORM forms: the planned variant's launcher.
void rms_launch(const nabla_cuda_rows_plan & p) {
    switch (p.variant) {
        case NABLA_CUDA_RMS_F32: nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32>(p, nullptr); return;
        case NABLA_CUDA_RMS_BF16: nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16>(p, nullptr); return;
        case NABLA_CUDA_RMS_F32_SCALE: nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32_SCALE>(p, nullptr); return;
        case NABLA_CUDA_RMS_F32_MUL: nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32_MUL>(p, nullptr); return;
        case NABLA_CUDA_RMS_BF16_MUL: nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16_MUL>(p, nullptr); return;
        case NABLA_CUDA_RMS_F32_MUL_ADD_F32:
            nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_F32_MUL_ADD_F32>(p, nullptr);
            return;
        case NABLA_CUDA_RMS_BF16_MUL_ADD_F32:
            nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16_MUL_ADD_F32>(p, nullptr);
            return;
        case NABLA_CUDA_RMS_BF16_MUL_ADD_BF16:
            nabla_cuda_rms_norm_launch<NABLA_CUDA_RMS_BF16_MUL_ADD_BF16>(p, nullptr);
            return;
        default: FAIL() << "no RMS variant " << p.variant;
    }
}

// At most y and z blocks along the grid's y and z: the planner clamps them at 65535, and the blocks
// walk the channels and samples beyond.
struct grid_cap {
    uint32_t y = 65535, z = 65535;
};

nabla_cuda_rows_plan capped(nabla_cuda_rows_plan p, grid_cap cap) {
    p.grid.y = std::min(p.grid.y, cap.y);
    p.grid.z = std::min(p.grid.z, cap.z);
    return p;
}

void run_case(const norm_case & r, grid_cap cap = {},
              const std::vector<nabla_emu::schedule> & schedules = emu_test::all_schedules()) {
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    std::mt19937 rng(17);
    nabla_tensor * base = nabla_new_tensor_4d(c, r.type, r.ncols + r.pad, r.nrows, r.nchannels, r.nsamples);
    tarn_test::fill_uniform(base, rng);
    nabla_tensor * x = r.pad == 0 ? base
                                  : nabla_view_4d(c, base, r.ncols, r.nrows, r.nchannels, r.nsamples, base->nb[1],
                                                  base->nb[2], base->nb[3], 0);
    // the RMS forms broadcast a weight of rows; layer norm's is one row
    const bool layer = r.f == form::norm_mul || r.f == form::norm_mul_add;
    const int64_t wcols = r.row_weight ? 1 : r.ncols, wrows = layer ? 1 : r.nrows;
    nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, wcols, wrows);
    tarn_test::fill_uniform(w, rng);
    nabla_tensor * b = nabla_new_tensor_2d(c, r.add_type, wcols, wrows);
    tarn_test::fill_uniform(b, rng);
    const float eps = 1e-5f;
    nabla_tensor * node = nullptr;
    std::function<void()> launch;
    switch (r.f) {
        case form::rms:
            node = nabla_rms_norm(c, x, eps);
            launch = [=] { rms_launch(capped(nabla_cuda_plan_rms_norm(node), cap)); };
            break;
        case form::rms_scale: {
            nabla_tensor * n = nabla_rms_norm(c, x, eps);
            node = nabla_scale(c, n, 0.75f);
            launch = [=] { rms_launch(capped(nabla_cuda_plan_fused_norm_scale(n, node), cap)); };
            break;
        }
        case form::rms_mul: {
            nabla_tensor * n = nabla_rms_norm(c, x, eps);
            node = nabla_mul(c, n, w);
            launch = [=] { rms_launch(capped(nabla_cuda_plan_fused_rms_norm_mul(n, node, nullptr), cap)); };
            break;
        }
        case form::rms_mul_add: {
            nabla_tensor * n = nabla_rms_norm(c, x, eps);
            nabla_tensor * m = nabla_mul(c, n, w);
            node = nabla_add(c, m, b);
            launch = [=] { rms_launch(capped(nabla_cuda_plan_fused_rms_norm_mul(n, m, node), cap)); };
            break;
        }
        case form::norm:
            node = nabla_norm(c, x, eps);
            launch = [=] {
                nabla_cuda_norm_launch(capped(nabla_cuda_plan_norm(node, nullptr, nullptr), cap), nullptr);
            };
            break;
        case form::norm_mul: {
            nabla_tensor * n = nabla_norm(c, x, eps);
            node = nabla_mul(c, n, w);
            launch = [=] { nabla_cuda_norm_launch(capped(nabla_cuda_plan_norm(n, node, nullptr), cap), nullptr); };
            break;
        }
        case form::norm_mul_add: {
            nabla_tensor * n = nabla_norm(c, x, eps);
            nabla_tensor * m = nabla_mul(c, n, w);
            node = nabla_add(c, m, b);
            launch = [=] { nabla_cuda_norm_launch(capped(nabla_cuda_plan_norm(n, m, node), cap), nullptr); };
            break;
        }
        case form::l2:
            node = nabla_l2_norm(c, x, eps);
            launch = [=] { nabla_cuda_l2_norm_launch(capped(nabla_cuda_plan_l2_norm(node), cap), nullptr); };
            break;
        case form::group:
            node = nabla_group_norm(c, x, 3, eps);
            launch = [=] { nabla_cuda_group_norm_launch(nabla_cuda_plan_group_norm(node), nullptr); };
            break;
        case form::rms_back: {
            // no builder makes it: the forward node's eps with the gradient's op and sources
            nabla_tensor * grad = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.ncols, r.nrows, r.nchannels, r.nsamples);
            tarn_test::fill_uniform(grad, rng);
            node = nabla_rms_norm(c, x, eps);
            node->op = NABLA_OP_RMS_NORM_BACK;
            node->src[0] = grad;
            node->src[1] = x;
            launch = [=] { nabla_cuda_rms_norm_back_launch(nabla_cuda_plan_rms_norm_back(node), nullptr); };
            break;
        }
    }
    emu_test::expect_emulated_equals_cpu(c, node, launch, r.type == NABLA_TYPE_BF16 ? 2e-2f : 2e-5f, schedules);
}

constexpr nabla_type F32 = NABLA_TYPE_F32, BF16 = NABLA_TYPE_BF16;

// The RMS shapes: (ncols, what the planner picks).
struct rms_shape {
    const char * name;
    int64_t ncols, pad;
};
const rms_shape rms_shapes[] = {
    {"vector 32 threads", 128, 0},
    {"vector 128 threads, partial", 132, 0},
    {"vector 256 threads", 1024, 0},
    {"vector 512 threads", 2048, 0},
    {"vector 1024 threads", 4096, 0},
    {"vector 1024 threads x4", 16384, 0},
    {"scalar 256 threads (odd)", 6, 0},
    {"scalar 1024 threads", 1030, 0},
    {"scalar: padded rows off 16 bytes", 256, 1},
};

struct rms_form {
    const char * name;
    form f;
    nabla_type type, add_type;
};
const rms_form rms_forms[] = {
    {"f32", form::rms, F32, F32},
    {"bf16", form::rms, BF16, F32},
    {"f32 scale", form::rms_scale, F32, F32},
    {"f32 mul", form::rms_mul, F32, F32},
    {"bf16 mul", form::rms_mul, BF16, F32},
    {"f32 mul add f32", form::rms_mul_add, F32, F32},
    {"bf16 mul add f32", form::rms_mul_add, BF16, F32},
    {"bf16 mul add bf16", form::rms_mul_add, BF16, BF16},
};

TEST(CudaEmuNorm, RmsEveryFormAndShape) {
    for (const rms_form & f : rms_forms) {
        for (const rms_shape & s : rms_shapes) {
            SCOPED_TRACE(std::string(f.name) + ", " + s.name);
            run_case({"", f.f, f.type, f.add_type, s.ncols, 1, 1, 1, s.pad, false});
        }
    }
}

TEST(CudaEmuNorm, Table) {
    const norm_case cases[] = {
        {"rms over rows, channels and samples", form::rms, F32, F32, 64, 3, 2, 2, 0, false},
        {"rms mul add, padded rows over channels", form::rms_mul_add, F32, F32, 260, 2, 3, 1, 4, false},
        {"rms mul, a weight of one value a row", form::rms_mul, F32, F32, 512, 3, 1, 1, 0, true},
        {"bf16 rms mul add over samples", form::rms_mul_add, BF16, BF16, 96, 2, 1, 3, 0, false},
        {"norm, 32 threads", form::norm, F32, F32, 100, 3, 2, 1, 0, false},
        {"norm, 1024 threads", form::norm, F32, F32, 1500, 2, 1, 1, 0, false},
        {"norm mul, 256 threads, padded", form::norm_mul, F32, F32, 300, 2, 2, 1, 3, false},
        {"norm mul add, 256 threads", form::norm_mul_add, F32, F32, 2048, 1, 1, 2, 0, false},
        {"norm mul add, 1024 threads", form::norm_mul_add, F32, F32, 2100, 2, 1, 1, 0, false},
        {"l2, 32 threads", form::l2, F32, F32, 77, 3, 2, 2, 0, false},
        {"l2, 1024 threads, padded", form::l2, F32, F32, 1100, 2, 1, 1, 5, false},
        {"group, 32 threads, partial last group", form::group, F32, F32, 5, 3, 7, 2, 0, false},
        {"group, 1024 threads", form::group, F32, F32, 40, 12, 6, 1, 0, false},
        {"rms back, 32 threads, partial warp", form::rms_back, F32, F32, 77, 3, 2, 1, 0, false},
        {"rms back, 1024 threads, partial block", form::rms_back, F32, F32, 1030, 2, 1, 1, 0, false},
    };
    for (const norm_case & r : cases) {
        SCOPED_TRACE(r.name);
        run_case(r);
    }
}

// Row kernels whose blocks each walk several channels and samples (a grid of fewer blocks along y
// and z than there are), of blocks wider than a warp, so that their block sums share slots from one
// row to the next.
struct walk_case {
    const char * name;
    norm_case shape;
    grid_cap cap;
};

TEST(CudaEmuNorm, BlocksWalkChannelsAndSamples) {
    const walk_case cases[] = {
        {"rms, vector 128 threads, a block for all", {"", form::rms, F32, F32, 512, 2, 3, 2, 0, false}, {1, 1}},
        {"rms, scalar 256 threads", {"", form::rms, F32, F32, 301, 1, 5, 3, 0, false}, {2, 2}},
        {"rms mul add, vector 1024 threads, weight over channels",
         {"", form::rms_mul_add, F32, F32, 4096, 1, 3, 2, 0, false},
         {2, 1}},
        {"bf16 rms mul, vector 256 threads", {"", form::rms_mul, BF16, F32, 1024, 2, 4, 3, 0, false}, {3, 2}},
        {"rms scale, scalar 1024 threads, padded", {"", form::rms_scale, F32, F32, 1030, 1, 3, 2, 2, false}, {1, 2}},
        {"norm, 1024 threads", {"", form::norm, F32, F32, 1500, 1, 3, 2, 0, false}, {2, 1}},
        {"norm mul add, 256 threads", {"", form::norm_mul_add, F32, F32, 300, 2, 5, 2, 0, false}, {2, 1}},
        {"l2, 1024 threads, padded", {"", form::l2, F32, F32, 1100, 1, 2, 3, 5, false}, {1, 2}},
    };
    for (const walk_case & r : cases) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.cap.y < r.shape.nchannels || r.cap.z < r.shape.nsamples) << "no block walks two rows";
        run_case(r.shape, r.cap, emu_test::schedules_and_warps());
    }
}

}   // namespace
