#pragma once
// The float matrix-vector path's decisions as plain host functions of tensors and device numbers:
// whether a product takes the path, the entry's checks with its strides, expert mapping, accumulator
// and device fusion record, the column-count switch, and the launcher's checks, fast-division
// triples, block size, rows per block, grid, shared memory, kernel arguments and kernel variant.
// The shells in cuda-mmvf.cpp and the instance files only read the device and launch what these
// return.
#include "core/cuda-arch.h"
#include "cuda-mm-fusion-args.h"
#include "nabla.h"

#include <vector_types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// The most destination columns (or tokens of an expert product) one call serves.
#define MMVF_MAX_BATCH_SIZE 8

// The largest block the launcher chooses.
constexpr int NABLA_CUDA_MMVF_MAX_BLOCK_SIZE = 256;

// (weight type, accumulator) of a kernel: the five column-count switches.
enum class nabla_cuda_mmvf_pair {
    f32_f32,
    f16_f32,
    f16_f16,
    bf16_f32,
    f8_e4m3_f32,
};
constexpr int NABLA_CUDA_MMVF_NPAIRS = 5;

// ---------------------------------------------------------------------------------------------
// path choice
// ---------------------------------------------------------------------------------------------

// The float tensor-core path's test (nabla_cuda_should_use_mmf's signature).
using nabla_cuda_mmf_test_fn = bool (*)(nabla_type type, int cc, int warp_size, const int64_t * ne, const size_t * nb,
                                        const size_t * nb_y, int64_t src1_ncols, bool mul_mat_id);

// Whether weights src0 with ne11 activation columns (tokens of an expert product) go to the float
// matrix-vector entry on a device of compute capability cc with nsm multiprocessors, for code built
// for archs, with mmf the tensor-core path's test. nabla_cuda_should_use_mmvf is this function for
// the current device, the compiled architectures and the real tensor-core test.
bool nabla_cuda_mmvf_path_choice(const nabla_tensor * src0, int cc, int warp_size, int64_t ne11, int nsm,
                                 nabla_cuda_arch_list archs, nabla_cuda_mmf_test_fn mmf);

// ---------------------------------------------------------------------------------------------
// entry
// ---------------------------------------------------------------------------------------------

// The launch request: counts and strides in elements of their tensor; the switch fills nblocks_z.
struct nabla_cuda_mmvf_args {
    const void * x = nullptr;
    const float * y = nullptr;
    const int32_t * ids = nullptr;
    nabla_cuda_mm_fusion_args_device fusion;
    float * dst = nullptr;
    int64_t ncols = 0;
    int64_t nrows = 0;
    int64_t ncols_dst = 0;
    int64_t stride_row = 0;
    int64_t stride_col_y = 0;
    int64_t stride_col_dst = 0;   // made as a 32-bit value by the entry
    int64_t nchannels_x = 0;
    int64_t nchannels_y = 0;
    int64_t nchannels_dst = 0;
    int64_t stride_channel_x = 0;
    int64_t stride_channel_y = 0;
    int64_t stride_channel_dst = 0;
    int64_t nsamples_x = 0;
    int64_t nsamples_dst = 0;
    int64_t stride_sample_x = 0;
    int64_t stride_sample_y = 0;
    int64_t stride_sample_dst = 0;
    int64_t nblocks_z = 0;
    int64_t ids_stride = 0;
};

struct nabla_cuda_mmvf_entry_plan {
    nabla_cuda_mmvf_args args;
    int32_t prec;                // 10 or the node's precision; only f16 weights look at it
    nabla_cuda_mmvf_pair pair;   // the switch the product reaches
};

// Whether f16 products may accumulate in half precision on cc (code built for archs).
bool nabla_cuda_mmvf_f16_fast_arith(int cc, nabla_cuda_arch_list archs);

// The device fusion record of a host record (zeros without one), after the host record's checks
// against the product; the shared-expert fields stay zero on this path.
nabla_cuda_mm_fusion_args_device nabla_cuda_mmvf_fusion_record(const nabla_tensor * src0, const nabla_tensor * ids,
                                                               const nabla_tensor * dst,
                                                               const nabla_cuda_mm_fusion_args_host * fusion);

// Everything nabla_cuda_mul_mat_vec_f checks and derives before it dispatches, in its order:
// current_cc is asked after the layout checks, before any fusion check. Every failure is fatal.
nabla_cuda_mmvf_entry_plan nabla_cuda_mmvf_plan_entry(const nabla_tensor * src0, const nabla_tensor * src1,
                                                      const nabla_tensor * ids, const nabla_tensor * dst,
                                                      const nabla_cuda_mm_fusion_args_host * fusion,
                                                      const std::function<int()> & current_cc,
                                                      nabla_cuda_arch_list archs);

// ---------------------------------------------------------------------------------------------
// column-count switch and launcher
// ---------------------------------------------------------------------------------------------

// The launcher member a request reaches and the grid's z extent.
struct nabla_cuda_mmvf_member {
    int ncols_dst;
    bool multi_token_ids;
    int64_t nblocks_z;
};

// With ids, tokens above 1 reach the multi-token one-column member; without, 1 to 8 columns their
// own member and anything else "fatal error".
nabla_cuda_mmvf_member nabla_cuda_mmvf_switch_choice(const nabla_cuda_mmvf_args & args);

// One compiled kernel variant.
struct nabla_cuda_mmvf_variant {
    nabla_cuda_mmvf_pair pair;
    int ncols_dst;
    int block_size;
    bool has_fusion;
    bool multi_token_ids;
};

// Arguments 6 to 19 of the kernel (after x, y, ids, the fusion record and dst).
struct nabla_cuda_mmvf_kernel_args {
    int32_t ncols2;
    uint3 nchannels_y_fd;
    int32_t stride_row;
    int32_t stride_col_y2;
    int32_t stride_col_dst;
    uint3 channel_ratio_fd;
    int32_t stride_channel_x;
    int32_t stride_channel_y;
    int32_t stride_channel_dst;
    uint3 sample_ratio_fd;
    int32_t stride_sample_x;
    int32_t stride_sample_y;
    int32_t stride_sample_dst;
    int32_t ids_stride;
};

struct nabla_cuda_mmvf_launch_plan {
    nabla_cuda_mmvf_variant variant;
    int rows_per_block;
    dim3 grid;
    dim3 block;
    size_t nbytes_shared;
    nabla_cuda_mmvf_kernel_args kargs;
};

// The block size of fewest passes over a row of ncols elements, two per thread, the smaller on a
// tie; multiples of warp_size up to 256.
int nabla_cuda_mmvf_block_size(int64_t ncols, int warp_size);

// The launcher member (pair, ncols_dst, multi_token_ids) for a request on a device of warp_size:
// its checks, triples, geometry, arguments and variant, in the launcher's order.
nabla_cuda_mmvf_launch_plan nabla_cuda_mmvf_plan_launch(const nabla_cuda_mmvf_args & args, nabla_cuda_mmvf_pair pair,
                                                        int ncols_dst, bool multi_token_ids, int warp_size);

// Whether v is one of the 440 compiled variants.
bool nabla_cuda_mmvf_variant_exists(const nabla_cuda_mmvf_variant & v);
