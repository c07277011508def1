#pragma once
// The float tensor-core products of few columns (f32, f16 and bf16 weights): the applicability
// rule, one argument record for MUL_MAT and MUL_MAT_ID, and the type case that hands the record to
// the per-column-count unit. The units come per column count (1 to 16); a weight type whose 16
// units are not all in this build declines in nabla_cuda_should_use_mmf, so the front goes on to
// the next path.
//
// A unit holds the 32-row instances only: the 64-row tiles would serve compute-capability codes
// that CUDA device discovery never reports, and asking for them is fatal.
#include "core/cuda-arch.h"
#include "nabla.h"
#include "ops/routing/cuda-mm-ids.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#define NABLA_CUDA_MMF_MAX_COLS 16

// What the expert-id sorter produced for a MUL_MAT_ID product (pool memory).
// The sorted (token, slot) pairs: a pair's source id is token * sis1 + y channel, its destination
// id token * nchannels_dst + slot; n_tiles is the sorter's bound on its tile records.
struct nabla_cuda_mmf_ids_data {
    const int32_t * src_ids_by_expert = nullptr;
    const int32_t * dst_ids_by_expert = nullptr;
    const nabla_cuda_mm_id_tile_spec * tile_specs = nullptr;
    int32_t n_experts = 0;
    int32_t n_tiles = 0;
    int32_t sis1 = 0;
};

// Element strides; for f16 and bf16 weights the fields marked halved count pairs.
struct nabla_cuda_mmf_args {
    const void * x = nullptr;
    const float * y = nullptr;
    const int32_t * ids = nullptr;
    float * dst = nullptr;
    int64_t ncols_x = 0;   // halved
    int64_t nrows_x = 0;
    int64_t ncols_dst = 0;
    int64_t stride_row = 0;     // halved
    int64_t stride_col_y = 0;   // halved
    int64_t stride_col_dst = 0;
    int64_t nchannels_x = 0;
    int64_t nchannels_y = 0;
    int64_t nchannels_dst = 0;
    int64_t stride_channel_x = 0;   // halved
    int64_t stride_channel_y = 0;
    int64_t stride_channel_dst = 0;
    int64_t nsamples_x = 0;
    int64_t nsamples_dst = 0;
    int64_t stride_sample_x = 0;   // halved
    int64_t stride_sample_y = 0;
    int64_t stride_sample_dst = 0;
    cudaStream_t stream = nullptr;
    const nabla_cuda_mmf_ids_data * ids_data = nullptr;
};

// The applicability rule: a float type, whole tensor-core tiles (rows a multiple of the warp, of
// two warps for half types; 32-row multiples; pair-aligned strides), at most 16 columns (512 or
// 128 tokens with ids), and the tensor cores of the type on cc.
bool nabla_cuda_mmf_rule_in(nabla_type type, int cc, int warp_size, const int64_t * ne, const size_t * nb,
                            int64_t src1_ncols, bool mul_mat_id, nabla_cuda_arch_list archs);

// Whether the activations' strides (nb_y, bytes) suit the kernels: the pair types read y as float
// pairs (8-byte loads), so every stride holds whole pairs; and the case takes only an even column
// stride in its units (floats, or pairs: four floats for f16 and bf16). The column stride is nb_y[1],
// the token stride nb_y[2] with ids. Null (not known yet) fits.
bool nabla_cuda_mmf_y_fits(nabla_type type, const size_t * nb_y, bool mul_mat_id);

// One unit: the product of its column count.
using nabla_cuda_mmf_case_fn = void (*)(const nabla_cuda_mmf_args & args);
struct nabla_cuda_mmf_cases {
    nabla_cuda_mmf_case_fn by_cols[NABLA_CUDA_MMF_MAX_COLS];   // [ncols_dst - 1]
};

// The units of a weight type at 32 rows per block (f32, f16, bf16); null for another type. An entry
// is null while its unit is not in this build.
const nabla_cuda_mmf_cases * nabla_cuda_mmf_cases_of(nabla_type type);
// The units' rows per block; a device asking for other tiles (nabla_cuda_mmf_rows_per_block) is
// "fatal error".
#define NABLA_CUDA_MMF_ROWS_BUILT 32
void nabla_cuda_mmf_require_rows(int cc);
// Whether all 16 units of the type are in this build.
bool nabla_cuda_mmf_units_built(nabla_type type);

// The type case over a set of units: "ids || ncols_dst <= 16" (fatal); with ids the 16-column unit
// (the sorter's tile width), else the unit of ncols_dst; a column count off 1..16 or a unit not in
// the set is "fatal error".
void nabla_cuda_mmf_type_case_with(const nabla_cuda_mmf_cases & cases, const nabla_cuda_mmf_args & args);
void nabla_cuda_mmf_type_case(nabla_type type, const nabla_cuda_mmf_args & args);

// The entry's checks (fatal, in order) and the record, the sorter's buffers apart.
struct nabla_cuda_mmf_plan {
    nabla_cuda_mmf_args args;
    int64_t n_expert_used = 0;
    int64_t ids_entries = 0;   // ids_src1 and ids_dst, with ids
    int32_t n_tiles_max = 0;
    int32_t sis1 = 0;
    int64_t si1 = 0;   // id token stride in elements
};
nabla_cuda_mmf_plan nabla_cuda_mmf_plan_product(const nabla_tensor * src0, const nabla_tensor * src1,
                                                const nabla_tensor * ids, const nabla_tensor * dst,
                                                cudaStream_t stream);
