// The float tensor-core products on the emulator against the CPU backend's MUL_MAT and MUL_MAT_ID:
// f32 (tf32 products), f16 and bf16 weights, the column counts the type case picks (one column,
// partial and full column tiles, two tiles), warp counts from one to eight over rows whose length
// is no multiple of the warps' step, channels and samples broadcast, gapped activation columns,
// and the expert form over the expert sort's tiles: empty experts, many experts with one token
// each, a token naming one expert in several slots, tiles split over more than 16 pairs. The
// entry's plan and the sorter run as the backend runs them; the type case launches the unit.
#include "family-test.h"
#include "mm-test.h"
#include "mmf/cuda-mmf-plan.h"
#include "mmf/cuda-mmf-units.h"
#include "mmf/cuda-mmf.h"
#include "ops/routing/cuda-mm-ids.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// The units of this program, as the backend's type case names them.
template <typename T, int... n> nabla_cuda_mmf_cases units_of(std::integer_sequence<int, n...>) {
    return {{&nabla_cuda_mmf_unit<T, n + 1>...}};
}
const nabla_cuda_mmf_cases & cases_of(nabla_type type) {
    static const nabla_cuda_mmf_cases f32 = units_of<float>(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());
    static const nabla_cuda_mmf_cases f16 =
        units_of<__half2>(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());
    static const nabla_cuda_mmf_cases bf16 =
        units_of<__nv_bfloat162>(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());
    return type == NABLA_TYPE_F32 ? f32 : type == NABLA_TYPE_F16 ? f16 : bf16;
}

// The entry's steps: the record, the expert sort into 16-column tiles, the type case.
void run_product(const nabla_tensor * w, const nabla_tensor * y, const nabla_tensor * ids, nabla_tensor * dst) {
    nabla_cuda_mmf_require_rows(nabla_cuda_info().devices[0].cc);
    nabla_cuda_mmf_plan p = nabla_cuda_mmf_plan_product(w, y, ids, dst, nullptr);
    emu_mm::host_pool pool;
    nabla_cuda_pool_alloc<int32_t> ids_src1(pool);
    nabla_cuda_pool_alloc<int32_t> ids_dst(pool);
    nabla_cuda_pool_alloc<nabla_cuda_mm_id_tile_spec> tile_specs(pool);
    nabla_cuda_mmf_ids_data ids_data;
    if (ids) {
        ids_src1.alloc((size_t) p.ids_entries);
        ids_dst.alloc((size_t) p.ids_entries);
        tile_specs.alloc((size_t) p.n_tiles_max);
        nabla_cuda_launch_mm_ids_helper(pool, (const int32_t *) ids->data, ids_src1.get(), ids_dst.get(),
                                        tile_specs.get(), w->ne[2], y->ne[2], p.n_expert_used, y->ne[1],
                                        NABLA_CUDA_MMF_MAX_COLS, p.si1, p.sis1, false, nullptr);
        ids_data = {ids_src1.get(), ids_dst.get(), tile_specs.get(), (int32_t) w->ne[2], p.n_tiles_max, p.sis1};
        p.args.ids_data = &ids_data;
    }
    nabla_cuda_mmf_type_case_with(cases_of(w->type), p.args);
}

struct mmf_case {
    const char * name;
    nabla_type type;
    int64_t k, m, n;              // row length, rows, columns (tokens with experts)
    int64_t chx, chy, smx, smy;   // weight and activation channels and samples
    int64_t experts, used;        // with experts: y [k, used or 1, n]
    emu_mm::routing route;
    bool y_per_slot;       // with experts: one activation row per slot
    int64_t y_gap;         // floats after each activation column (a view of a wider tensor)
    const char * kernel;   // the instance the type case runs
    float tol;             // relative to the product over the terms' magnitudes
};

// Runs one row; adds the kernel it ran to seen.
void run_case(const mmf_case & r, std::set<std::string> & seen) {
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    std::mt19937 rng(31u + (unsigned) (r.k * 7 + r.n));
    const bool with_ids = r.experts > 0;
    nabla_tensor * w = with_ids ? nabla_new_tensor_3d(c, r.type, r.k, r.m, r.experts)
                                : nabla_new_tensor_4d(c, r.type, r.k, r.m, r.chx, r.smx);
    tarn_test::fill_uniform(w, rng, -1.0f, 1.0f);
    const int64_t ne1 = with_ids ? (r.y_per_slot ? r.used : 1) : r.n;
    const int64_t ne2 = with_ids ? r.n : r.chy, ne3 = with_ids ? 1 : r.smy;
    nabla_tensor * wide = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k + r.y_gap, ne1, ne2, ne3);
    tarn_test::fill_uniform(wide, rng, -1.0f, 1.0f);
    nabla_tensor * y =
        r.y_gap == 0 ? wide : nabla_view_4d(c, wide, r.k, ne1, ne2, ne3, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    nabla_tensor * ids = nullptr;
    if (with_ids) {
        ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.used, r.n);
        emu_mm::fill_ids(ids, r.experts, r.route);
    }
    auto product = [&](nabla_tensor * a, nabla_tensor * b) {
        return with_ids ? nabla_mul_mat_id(c, a, b, ids) : nabla_mul_mat(c, a, b);
    };
    nabla_tensor * want = product(w, y);
    nabla_tensor * mag = product(emu_mm::magnitudes(c, w), nabla_abs(c, y));
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[0];
    // the case is one the backend sends here
    ASSERT_TRUE(nabla_cuda_mmf_rule_in(r.type, dev.cc, dev.warp_size, w->ne, w->nb, r.n, with_ids, emu_mm::archs()));
    ASSERT_TRUE(nabla_cuda_mmf_y_fits(r.type, y->nb, with_ids));
    const std::string kernel = nabla_cuda_mmf_kernel_name(r.type, dev.cc, dev.warp_size, r.k, r.n, with_ids);
    EXPECT_EQ(kernel, r.kernel);
    seen.insert(kernel);

    nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, want->ne);
    const auto runs = emu_test::emulate(
        out->data, nabla_nbytes(out), [&] { run_product(w, y, ids, out); }, emu_test::schedules_and_warps());
    tarn_test::cpu_compute(c, want);
    tarn_test::cpu_compute(c, mag);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(nabla_emu::order_name(emu_test::schedules_and_warps()[i].ord));
        emu_mm::expect_near_cpu(want, mag, runs[i].data(), r.tol);
    }
}

constexpr nabla_type F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16, BF16 = NABLA_TYPE_BF16;
using emu_mm::routing;
constexpr routing SPREAD = routing::spread, ONE_EACH = routing::one_each, REPEATS = routing::repeats;
// tf32 keeps 10 of the 23 fraction bits of both factors; the kernels round the activations to f16
// where the CPU keeps them f32, and to bf16 as the CPU does (only the order of the f32 sums differs)
constexpr float TF32 = 2e-3f, HALF = 5e-4f, BFLOAT = 1e-5f;

// Every row a kernel of its own; two tables, so that ctest runs them side by side.
template <size_t n> void run_table(const mmf_case (&cases)[n]) {
    std::set<std::string> seen;
    for (const mmf_case & r : cases) {
        SCOPED_TRACE(r.name);
        run_case(r, seen);
    }
    EXPECT_EQ(seen.size(), n);
}

TEST(CudaEmuMmf, Plain) {
    const mmf_case cases[] = {
        {"f32, one column, one warp", F32, 32, 64, 1, 1, 1, 1, 1, 0, 0, SPREAD, false, 0, "mul_mat_f<float, 32, 1, 1>",
         TF32},
        {"f32, three columns, two warps over three steps, channels and samples broadcast", F32, 96, 32, 3, 1, 3, 1, 2,
         0, 0, SPREAD, false, 0, "mul_mat_f<float, 32, 3, 2>", TF32},
        {"f32, sixteen columns, four warps", F32, 256, 32, 16, 1, 1, 1, 1, 0, 0, SPREAD, false, 0,
         "mul_mat_f<float, 32, 16, 4>", TF32},
        {"f16, eight columns, channels and samples of both", F16, 128, 32, 8, 2, 4, 2, 2, 0, 0, SPREAD, false, 0,
         "mul_mat_f<__half2, 32, 8, 1>", HALF},
        {"f16, five columns, gapped activation columns", F16, 128, 32, 5, 1, 1, 1, 1, 0, 0, SPREAD, false, 4,
         "mul_mat_f<__half2, 32, 5, 1>", HALF},
        {"bf16, nine columns: a full and a partial column tile", BF16, 128, 32, 9, 1, 1, 1, 1, 0, 0, SPREAD, false, 0,
         "mul_mat_f<__nv_bfloat162, 32, 9, 1>", BFLOAT},
        {"bf16, one column, eight warps", BF16, 1024, 32, 1, 1, 1, 1, 1, 0, 0, SPREAD, false, 0,
         "mul_mat_f<__nv_bfloat162, 32, 1, 8>", BFLOAT},
        {"bf16, thirteen columns, seven warps", BF16, 896, 32, 13, 1, 1, 1, 1, 0, 0, SPREAD, false, 0,
         "mul_mat_f<__nv_bfloat162, 32, 13, 7>", BFLOAT},
    };
    run_table(cases);
}

TEST(CudaEmuMmf, Experts) {
    const mmf_case cases[] = {
        {"experts, f16: empty experts, token 0 names one expert twice", F16, 64, 32, 5, 0, 0, 0, 0, 8, 2, SPREAD, false,
         0, "mul_mat_f_ids<__half2, 32, 16, 1>", HALF},
        {"experts, f32: many experts, one token each", F32, 64, 32, 4, 0, 0, 0, 0, 8, 2, ONE_EACH, false, 0,
         "mul_mat_f_ids<float, 32, 16, 1>", TF32},
        {"experts, bf16: every token names one expert in all its slots, a row per slot", BF16, 128, 32, 5, 0, 0, 0, 0,
         4, 3, REPEATS, true, 0, "mul_mat_f_ids<__nv_bfloat162, 32, 16, 1>", BFLOAT},
        {"experts, f32: forty tokens over two experts, tiles of 16 and a partial one", F32, 96, 32, 40, 0, 0, 0, 0, 2,
         1, SPREAD, false, 0, "mul_mat_f_ids<float, 32, 16, 2>", TF32},
        {"experts, f16: a row per slot, gapped tokens, three warps", F16, 384, 32, 3, 0, 0, 0, 0, 3, 2, SPREAD, true, 8,
         "mul_mat_f_ids<__half2, 32, 16, 3>", HALF},
    };
    run_table(cases);
}

}   // namespace
