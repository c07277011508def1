#pragma once
// The few-column quantized products: 3 to 24 activation columns of a plain product, or a small
// expert batch, against q8_0, q3_K, q4_K, q5_K, q6_K, iq4_nl, iq3_s or iq4_xs weights on devices
// from cc 800 below 1300. The activations are quantized to q8_1 in groups of 8 columns (by expert
// into tiles with ids) and one mul_mat_q_few instance multiplies every weight row by every column
// of its group or tile. The path test, the instance choice and the launch geometry are plain
// functions of tensors and a device entry; the entry and the launchers only queue what they say.
#include "core/cuda-arch.h"
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#define MMQ_FEW_NCOLS   8     // columns of one group
#define MMQ_FEW_MAX_NCG 3     // groups at most
#define MMQ_FEW_UNIT    256   // values of one unit of a weight row

// Bytes of one 256-value unit of the type; 0 for a type this path does not serve.
int mmq_few_nbytes_unit(nabla_type type);
// The fewest columns of a plain product (type table); 0 for a type not served.
int mmq_few_min_cols_plain(nabla_type type);
// Whether the type has the 32-row instance (nmt 2).
bool mmq_few_has_two_tiles(nabla_type type);
// Units a block walks at a time; a row's unit count must be a multiple of it.
int mmq_few_nunits_stage(nabla_type type, int ncg, int nmt);

// One kernel instance.
struct nabla_cuda_mmq_few_instance {
    nabla_type type;
    int ncg;
    int nmt;
    bool has_ids;
};
// The instance's dynamic shared memory; 0 when the instance does not exist (38 do).
size_t mmq_few_nbytes_shared(const nabla_cuda_mmq_few_instance & inst);

// 2 when the type has the two-tile instance, ncg is 2 and nrows reach 32 rows per multiprocessor.
int mmq_few_get_nmt_on(nabla_type type, int ncg, int64_t nrows, int nsm);
int mmq_few_get_nmt(nabla_type type, int ncg, int64_t nrows);

// The data address and the byte strides nb[1..3] are multiples of alignment (null: fatal).
bool nabla_cuda_tensor_is_aligned(const nabla_tensor * tensor, size_t alignment);

// Tile slots of an expert batch: min(ne02 ceil(T / 8), m + (P - m) / 8) with T tokens, P = T
// n_expert_used routed columns and m = min(P, ne02).
int64_t nabla_cuda_mmq_few_max_tiles(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used);

// The path test for dev (cc, nsm, smpb) with device code for archs.
bool nabla_cuda_should_use_mmq_few_on(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids,
                                      const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs);

// The arguments of one mul_mat_q_few launch, in kernel order.
struct nabla_cuda_mmq_few_kernel_args {
    const char * x = nullptr;
    const void * y = nullptr;   // 16-byte vectors
    float * dst = nullptr;
    int32_t nunits = 0;
    int32_t nrows_x = 0;
    int32_t ncols_dst = 0;
    int64_t stride_row_x = 0;     // bytes
    int32_t stride_col_dst = 0;   // floats
    int32_t channel_ratio = 0;
    int64_t stride_channel_x = 0;
    int32_t stride_channel_dst = 0;
    int32_t sample_ratio = 0;
    int64_t stride_sample_x = 0;
    int32_t stride_sample_dst = 0;
    bool x_is_weights = false;
    const int32_t * tiles = nullptr;
};

// The instance a product takes: with tiles (1, 1, true); else by column groups, the two-tile
// instance for 2 groups when the type has it and ne01 reaches 32 rows per multiprocessor.
// Another group count is fatal ("fatal error"), another type "unsupported type for few-row MMQ".
nabla_cuda_mmq_few_instance nabla_cuda_mmq_few_choose(nabla_type type, int ncg, bool has_ids, int64_t ne01, int nsm);

struct nabla_cuda_mmq_few_launch_plan {
    int rows_per_block = 0;
    dim3 grid;
    dim3 block;
    size_t nbytes_shared = 0;
    nabla_cuda_mmq_few_kernel_args args;
};

// The launch of inst (the launcher's check of the unit count first, fatal) for ntiles tile slots
// (0 without ids) on a device of warp_size.
nabla_cuda_mmq_few_launch_plan nabla_cuda_mmq_few_plan_launch(const nabla_cuda_mmq_few_instance & inst,
                                                              const nabla_tensor * src0, const nabla_tensor * src1,
                                                              const nabla_tensor * dst, const void * y,
                                                              const int32_t * tiles, int64_t ntiles, int warp_size);

// The entry's checks (fatal, in order) and buffers.
struct nabla_cuda_mmq_few_entry_plan {
    int layout = 0;   // the quantizers' scale layout
    int64_t nunits = 0;
    int ncg = 0;
    int64_t max_tiles = 0;   // with ids
    size_t tiles_bytes = 0;
    size_t y_bytes = 0;
};
nabla_cuda_mmq_few_entry_plan nabla_cuda_mmq_few_plan_entry(const nabla_tensor * src0, const nabla_tensor * src1,
                                                            const nabla_tensor * ids, const nabla_tensor * dst);

// launch_mul_mat_q_few<type, ncg, nmt, has_ids> (template-instances/mmq-few-<type>.cu).
template <int type, int ncg, int nmt, bool has_ids>
void launch_mul_mat_q_few(const nabla_tensor * src0, const nabla_tensor * src1, nabla_tensor * dst, const void * y,
                          cudaStream_t stream, const int32_t * tiles, int64_t ntiles);

using nabla_cuda_mmq_few_launch_fn = void (*)(const nabla_tensor * src0, const nabla_tensor * src1, nabla_tensor * dst,
                                              const void * y, cudaStream_t stream, const int32_t * tiles,
                                              int64_t ntiles);
// The launcher of an instance; null when it does not exist.
nabla_cuda_mmq_few_launch_fn nabla_cuda_mmq_few_launcher(const nabla_cuda_mmq_few_instance & inst);
