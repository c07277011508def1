/*
 * Runs float weight products of few columns through units compiled per column count, and decides
 * beforehand whether a product qualifies. The decision and the run share three constant tables of
 * unit pointers, one per weight type. The decision returns false for what it can't take, while the
 * run path aborts, so the question has to be asked first. A run checks the tile height, turns the
 * tensors into one argument record, sorts the expert ids when there are any, and then calls the
 * unit picked from the table.
 */
#include "cuda-mmf.h"

#include "base/nabla-impl.h"
#include "core/cuda-context.h"
#include "core/cuda-error.h"
#include "core/cuda-pool.h"
#include "cuda-mmf-plan.h"
#include "cuda-mmf-units.h"
#include "mmv/cuda-mm-paths.h"

#include <utility>

namespace {

// The units of the three weight types, 1 to 16 columns: naming each here makes a missing one a
// link error.
template <typename T, int... n> constexpr nabla_cuda_mmf_cases units_of(std::integer_sequence<int, n...>) {
    // The sequence counts from 0, so entry k holds the unit of k + 1 columns. That is the order
    // by_cols[ncols_dst - 1] relies on.
    return {{&nabla_cuda_mmf_unit<T, n + 1>...}};
}
const nabla_cuda_mmf_cases cases_f32 = units_of<float>(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());
const nabla_cuda_mmf_cases cases_f16 = units_of<__half2>(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());
const nabla_cuda_mmf_cases cases_bf16 =
    units_of<__nv_bfloat162>(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());

// The fold over the comma operator runs left to right, so the entries come out in ascending column
// count.
template <int... n> std::vector<nabla_cuda_mmf_kernel_entry> kernels_of(std::integer_sequence<int, n...>) {
    std::vector<nabla_cuda_mmf_kernel_entry> out;
    (nabla_cuda_mmf_unit_kernels<n + 1>(out), ...);
    return out;
}

// The types whose weights are handled as two 16-bit values in one 32-bit element. Their widths and
// strides are counted in pairs.
bool is_half(nabla_type type) { return type == NABLA_TYPE_F16 || type == NABLA_TYPE_BF16; }

}   // namespace

// Here ne and nb are the weights' sizes and byte strides. A failed condition returns false instead
// of aborting, because the caller may still choose another path.
bool nabla_cuda_mmf_rule_in(nabla_type type, int cc, int warp_size, const int64_t * ne, const size_t * nb,
                            int64_t src1_ncols, bool mul_mat_id, nabla_cuda_arch_list archs) {
    if (nabla_is_quantized(type)) {
        return false;
    }
    const size_t ts = nabla_type_size(type);
    // 4 / ts is the number of values in a 32-bit word. With a warp of 32, f32 rows need a multiple
    // of 32 values and 16-bit rows a multiple of 64. The tests on ts must stay in front: 0 would
    // divide by zero, and a size above 4 would make the divisor of the remainder zero.
    if (ts == 0 || ts > 4 || ne[0] % (warp_size * (int64_t) (4 / ts)) != 0) {
        return false;
    }
    // Values must lie next to each other within a row. The planner asserts the same condition.
    if (nb[0] != ts) {
        return false;
    }
    for (int i = 1; i < 4; ++i) {
        // Strides must span an even number of values, so that the planner can halve them without
        // loss. An f16 row stride of 130 bytes is 65 values; 130 % 4 is 2, so it is refused, where
        // 65 >> 1 would silently drop a value.
        if (nb[i] % (2 * ts) != 0) {
            return false;
        }
    }
    if (ne[1] % 32 != 0) {
        return false;
    }
    if (mul_mat_id) {
        // With ids the limit can exceed 16, because the sorter cuts the work into tiles of at most
        // 16 columns. Up to 1024 weight rows allow 512 columns, taller weights only 128.
        if (src1_ncols > (ne[1] <= 1024 ? 512 : 128)) {
            return false;
        }
    } else if (src1_ncols > NABLA_CUDA_MMF_MAX_COLS) {
        return false;
    }
    // f16 is content with the Turing check, while f32 and bf16 need the Ampere one. Both look at
    // the given architecture list as well as at the device.
    switch (type) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_BF16: return ampere_mma_available_in(cc, archs);
        case NABLA_TYPE_F16: return turing_mma_available_in(cc, archs);
        default: return false;
    }
}

const nabla_cuda_mmf_cases * nabla_cuda_mmf_cases_of(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_F32: return &cases_f32;
        case NABLA_TYPE_F16: return &cases_f16;
        case NABLA_TYPE_BF16: return &cases_bf16;
        default: return nullptr;
    }
}

bool nabla_cuda_mmf_units_built(nabla_type type) {
    const nabla_cuda_mmf_cases * cases = nabla_cuda_mmf_cases_of(type);
    if (cases == nullptr) {
        return false;
    }
    // The whole table is tested whatever the column count of the product, so a single null entry
    // turns the type down altogether.
    for (nabla_cuda_mmf_case_fn fn : cases->by_cols) {
        if (fn == nullptr) {
            return false;
        }
    }
    return true;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Initialization of a local static is thread-safe in C++.
const std::vector<nabla_cuda_mmf_kernel_entry> & nabla_cuda_mmf_kernels() {
    static const std::vector<nabla_cuda_mmf_kernel_entry> all =
        kernels_of(std::make_integer_sequence<int, NABLA_CUDA_MMF_MAX_COLS>());
    return all;
}

void nabla_cuda_mmf_require_rows(int cc) {
    if (nabla_cuda_mmf_rows_per_block(cc) != NABLA_CUDA_MMF_ROWS_BUILT) {
        NABLA_ABORT("fatal error");
    }
}

bool nabla_cuda_mmf_y_fits(nabla_type type, const size_t * nb_y, bool mul_mat_id) {
    if (nb_y == nullptr) {
        return true;
    }
    const size_t pair = (is_half(type) ? 2 : 1) * sizeof(float);
    // Index 0 is left out; the planner asserts that stride. For f16 the column stride must be a
    // multiple of 16 bytes and the others of 8; for f32 these are 8 and 4. A column stride of 10
    // floats (40 bytes) therefore passes for f32 but fails for f16, as 40 % 16 is 8.
    for (int i = 1; i < 4; ++i) {
        const bool column = i == (mul_mat_id ? 2 : 1);
        if (nb_y[i] % (column ? 2 * pair : pair) != 0) {
            return false;
        }
    }
    return true;
}

bool nabla_cuda_should_use_mmf(nabla_type type, int cc, int warp_size, const int64_t * ne, const size_t * nb,
                               const size_t * nb_y, int64_t src1_ncols, bool mul_mat_id) {
    return nabla_cuda_mmf_units_built(type) && nabla_cuda_mmf_y_fits(type, nb_y, mul_mat_id) &&
           nabla_cuda_mmf_rule_in(type, cc, warp_size, ne, nb, src1_ncols, mul_mat_id, nabla_cuda_compiled_archs());
}

void nabla_cuda_mmf_type_case_with(const nabla_cuda_mmf_cases & cases, const nabla_cuda_mmf_args & args) {
    const bool ids = args.ids != nullptr;
    const int64_t ncols_dst = args.ncols_dst;
    NABLA_ASSERT(ids || ncols_dst <= 16);
    // With ids, ncols_dst is the token count and may be far above 16, so it can't serve as an
    // index.
    const int64_t n = ids ? NABLA_CUDA_MMF_MAX_COLS : ncols_dst;
    // The range tests come first so that by_cols is read only at a valid index. A count of 0 would
    // otherwise read entry -1.
    if (n < 1 || n > NABLA_CUDA_MMF_MAX_COLS || cases.by_cols[n - 1] == nullptr) {
        NABLA_ABORT("fatal error");
    }
    cases.by_cols[n - 1](args);
}

void nabla_cuda_mmf_type_case(nabla_type type, const nabla_cuda_mmf_args & args) {
    const nabla_cuda_mmf_cases * cases = nabla_cuda_mmf_cases_of(type);
    if (cases == nullptr) {
        NABLA_ABORT("unsupported type: %s", nabla_type_name(type));
    }
    nabla_cuda_mmf_type_case_with(*cases, args);
}

// Converts byte strides to element strides and fills the record without launching anything.
// ids_data stays null, since the sorter's buffers don't exist yet; the caller sets it.
nabla_cuda_mmf_plan nabla_cuda_mmf_plan_product(const nabla_tensor * src0, const nabla_tensor * src1,
                                                const nabla_tensor * ids, const nabla_tensor * dst,
                                                cudaStream_t stream) {
    const int64_t ne13 = src1->ne[3], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0];
    const size_t ts_src0 = nabla_type_size(src0->type);
    const size_t ts_src1 = nabla_type_size(src1->type);
    const size_t ts_dst = nabla_type_size(dst->type);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(!ids || ids->type == NABLA_TYPE_I32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(ne13 == ne3);
    NABLA_ASSERT(nb00 == ts_src0);
    NABLA_ASSERT(nb10 == ts_src1);
    NABLA_ASSERT(!ids || ids->nb[0] == nabla_type_size(ids->type));
    NABLA_ASSERT(nb0 == ts_dst);

    // Used as a shift count: 0 keeps a value, 1 halves it. An f16 weight row of 4096 values
    // becomes 2048 pairs.
    const int half = is_half(src0->type) ? 1 : 0;
    const int64_t s01 = (int64_t) (src0->nb[1] / ts_src0), s02 = (int64_t) (src0->nb[2] / ts_src0),
                  s03 = (int64_t) (src0->nb[3] / ts_src0);
    const int64_t s11 = (int64_t) (src1->nb[1] / ts_src1), s12 = (int64_t) (src1->nb[2] / ts_src1),
                  s13 = (int64_t) (src1->nb[3] / ts_src1);
    const int64_t s1 = (int64_t) (dst->nb[1] / ts_dst), s2 = (int64_t) (dst->nb[2] / ts_dst),
                  s3 = (int64_t) (dst->nb[3] / ts_dst);

    nabla_cuda_mmf_plan p;
    nabla_cuda_mmf_args & a = p.args;
    a.x = src0->data;
    a.y = (const float *) src1->data;
    a.ids = ids ? (const int32_t *) ids->data : nullptr;
    a.dst = (float *) dst->data;
    a.ncols_x = src0->ne[0] >> half;
    a.nrows_x = src0->ne[1];
    a.stride_row = s01 >> half;
    a.nchannels_x = src0->ne[2];
    a.stride_channel_x = s02 >> half;
    a.nsamples_x = src0->ne[3];
    a.nsamples_dst = dst->ne[3];
    a.stride_sample_x = s03 >> half;
    a.stride_sample_y = s13;
    a.stride_sample_dst = s3;
    a.stream = stream;
    if (!ids) {
        a.ncols_dst = dst->ne[1];
        // The activations are floats even for 16-bit weights, yet their column stride is counted
        // in float pairs then. The other activation strides stay in floats.
        a.stride_col_y = s11 >> half;
        a.stride_col_dst = s1;
        a.nchannels_y = src1->ne[2];
        a.nchannels_dst = dst->ne[2];
        a.stride_channel_y = s12;
        a.stride_channel_dst = s2;
        return p;
    }
    // the destination columns are the tokens, its channels the expert slots; a token's single
    // activation row serves every slot
    p.n_expert_used = ids->ne[0];
    const bool one_row = src1->ne[1] == 1;
    a.ncols_dst = dst->ne[2];
    a.stride_col_y = s12 >> half;
    a.stride_col_dst = s2;
    a.nchannels_y = one_row ? p.n_expert_used : src1->ne[1];
    a.nchannels_dst = dst->ne[1];
    a.stride_channel_y = one_row ? 0 : s11;
    a.stride_channel_dst = s1;
    const int64_t n_tokens = src1->ne[2];
    p.ids_entries = n_tokens * p.n_expert_used;
    // An expert may end in one partly filled tile, hence one tile per expert on top of the full
    // ones. With 8 experts, 100 tokens and 2 slots there are 200 entries, and 8 + (200 + 15) / 16
    // gives 21 tiles.
    p.n_tiles_max = (int32_t) (src0->ne[2] + (p.ids_entries + NABLA_CUDA_MMF_MAX_COLS - 1) / NABLA_CUDA_MMF_MAX_COLS);
    // How many activation rows lie between two tokens. With row strides of 16384 bytes and token
    // strides of 32768 it is 2, so row 1 of token 3 has source id 7. A token stride smaller than
    // the row stride would give 0, which the assertion stops.
    const int32_t sis1 = (int32_t) (src1->nb[2] / src1->nb[1]);
    NABLA_ASSERT(sis1 > 0);
    p.sis1 = sis1;
    p.si1 = (int64_t) (ids->nb[1] / nabla_type_size(ids->type));
    return p;
}

void nabla_cuda_mul_mat_f(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                          const nabla_tensor * ids, nabla_tensor * dst) {
    nabla_cuda_mmf_require_rows(nabla_cuda_info().devices[ctx.device].cc);
    cudaStream_t stream = ctx.stream();
    nabla_cuda_mmf_plan p = nabla_cuda_mmf_plan_product(src0, src1, ids, dst, stream);
    nabla_cuda_pool & pool = ctx.pool();
    // Declared ahead of the branch so that the buffers and ids_data are still in scope when the
    // type case uses pointers to them.
    nabla_cuda_pool_alloc<int32_t> ids_src1(pool);
    nabla_cuda_pool_alloc<int32_t> ids_dst(pool);
    nabla_cuda_pool_alloc<nabla_cuda_mm_id_tile_spec> tile_specs(pool);
    nabla_cuda_mmf_ids_data ids_data;
    if (ids) {
        ids_src1.alloc((size_t) p.ids_entries);
        ids_dst.alloc((size_t) p.ids_entries);
        tile_specs.alloc((size_t) p.n_tiles_max);
        // The tile width passed here has to match the 16-column unit that the type case picks for
        // products with ids.
        nabla_cuda_launch_mm_ids_helper(pool, (const int32_t *) ids->data, ids_src1.get(), ids_dst.get(),
                                        tile_specs.get(), src0->ne[2], src1->ne[2], p.n_expert_used, src1->ne[1],
                                        NABLA_CUDA_MMF_MAX_COLS, p.si1, p.sis1, false, stream);
        // Kernel launches report failure through the runtime's last error, so it is read before
        // the sorted ids are used.
        const cudaError_t err = cudaGetLastError();
        if (err != cudaSuccess) {
            nabla_cuda_error("cudaGetLastError()", "nabla_cuda_mul_mat_f", __FILE__, __LINE__, cudaGetErrorString(err));
        }
        ids_data = {ids_src1.get(), ids_dst.get(), tile_specs.get(), (int32_t) src0->ne[2], p.n_tiles_max, p.sis1};
        p.args.ids_data = &ids_data;
    }
    switch (src0->type) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16: nabla_cuda_mmf_type_case(src0->type, p.args); break;
        default: NABLA_ABORT("unsupported type: %s", nabla_type_name(src0->type));
    }
}
