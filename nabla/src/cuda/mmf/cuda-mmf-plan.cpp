/*
 * Works out on the host how a tensor-core product is laid out in warps, shared memory and grid,
 * without touching the device. The device code fixes the thread limit and padding, the row length
 * then fixes the warp count, and the case plan combines both with the broadcast ratios. The launch
 * plan takes a block grid and either keeps it or replaces it with one over tile records. The
 * naming functions repeat the same warp search, so a name agrees with a plan only while both use
 * the same limits and row units.
 */
#include "cuda-mmf-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-arch.h"
#include "core/cuda-fastdiv.h"
#include "cuda-mmf-units.h"

bool nabla_cuda_mmf_wide_code(int cc) {
    // A closed range with two codes taken out: 0x1000908 qualifies, 0x1000909 and 0x100090C do
    // not.
    return cc >= 0x1000908 && cc <= 0x100100F && cc != 0x1000909 && cc != 0x100090C;
}

int nabla_cuda_mmf_rows_per_block(int cc) { return nabla_cuda_mmf_wide_code(cc) ? 64 : 32; }

int nabla_cuda_mmf_nwarps(int64_t ncols_x, int warp_size, int max_block) {
    const int64_t chunk = 2 * (int64_t) warp_size;
    int best = 1;
    int64_t iters_best = (ncols_x + chunk - 1) / chunk;
    const int max_warps = max_block / warp_size;
    for (int n = 2; n <= max_warps; ++n) {
        const int64_t iters = (ncols_x + chunk * n - 1) / (chunk * n);
        // The strict comparison keeps the smaller count on a tie. For 256 elements, 32 lanes and
        // 256 threads, 1 to 4 warps need 4, 2, 2 and 1 iterations; 5 to 8 gain nothing, so the
        // answer is 4.
        if (iters < iters_best) {
            best = n;
            iters_best = iters;
        }
    }
    return best;
}

nabla_cuda_mmf_case_plan nabla_cuda_mmf_plan_case(const nabla_cuda_mmf_args & a, int rows_per_block, int cols_per_block,
                                                  const nabla_cuda_device_entry & dev) {
    const int64_t ncols_x = a.ncols_x, stride_row = a.stride_row, stride_col_y = a.stride_col_y;
    const int64_t nchannels_x = a.nchannels_x, nchannels_dst = a.nchannels_dst;
    const int64_t nsamples_x = a.nsamples_x, nsamples_dst = a.nsamples_dst;
    const bool ids = a.ids != nullptr;
    NABLA_ASSERT(ncols_x % 2 == 0);
    NABLA_ASSERT(stride_row % 2 == 0);
    NABLA_ASSERT(stride_col_y % 2 == 0);
    NABLA_ASSERT(ids || nchannels_dst % nchannels_x == 0);
    NABLA_ASSERT(nsamples_dst % nsamples_x == 0);

    nabla_cuda_mmf_case_plan p;
    p.sample_ratio = nsamples_dst / nsamples_x;
    p.channel_ratio = nchannels_dst / nchannels_x;

    const int cc = dev.cc, warp_size = dev.warp_size;
    const bool wide = nabla_cuda_mmf_wide_code(cc);
    const int max_block = wide ? 512 : 256;
    const int pad = wide ? 2 : 4;
    p.nwarps = nabla_cuda_mmf_nwarps(ncols_x, warp_size, max_block);
    // With 32 lanes and 512 threads the search can reach 16 warps, but a plan accepts only 1 to 8.
    if (p.nwarps < 1 || p.nwarps > 8) {
        NABLA_ABORT("fatal error");
    }
    const int tile_rows = volta_mma_available(cc) ? 32 : 16;
    // Both sizes are in bytes, four per word, and the larger one has to hold either use. With 4
    // warps, 32 lanes, pad 4 and 16-row tiles, staging takes 9216 bytes; 14 columns round up to 16
    // and partial sums at 32 rows take 8448, so 9216 is reserved.
    const int staging = p.nwarps * tile_rows * (warp_size + pad) * 4;
    const int cols_rounded = 8 * ((cols_per_block + 7) / 8);
    const int partial = cols_rounded * (p.nwarps * rows_per_block + pad) * 4;
    p.nbytes_shared = staging > partial ? staging : partial;
    p.block_nums = dim3((unsigned) (a.nrows_x / rows_per_block), (unsigned) nchannels_dst, (unsigned) nsamples_dst);
    p.block_dims = dim3((unsigned) warp_size, (unsigned) p.nwarps, 1);
    return p;
}

nabla_cuda_mmf_launch_plan nabla_cuda_mmf_plan_launch(dim3 block_nums, int nchannels_dst,
                                                      const nabla_cuda_mmf_ids_data * ids_data) {
    nabla_cuda_mmf_launch_plan p;
    if (ids_data == nullptr || ids_data->src_ids_by_expert == nullptr) {
        p.launch = true;
        p.grid = block_nums;
        return p;
    }
    p.expert = true;
    // Returns with expert set and launch still false, so the caller must test launch before using
    // the grid, which has not been filled in.
    if (ids_data->n_tiles == 0) {
        return p;
    }
    NABLA_ASSERT(block_nums.z == 1);
    p.sis1_fd = ids_data->sis1 > 0 ? nabla_cuda_fastdiv_init((uint64_t) ids_data->sis1) : make_uint3(0, 0, 1);
    p.nchannels_dst_fd = nabla_cuda_fastdiv_init((uint64_t) (uint32_t) nchannels_dst);
    // The y axis now counts tile records instead of channels, and z is fixed at 1, which is why a
    // grid with several samples is rejected above.
    p.grid = dim3(block_nums.x, (unsigned) ids_data->n_tiles, 1);
    p.launch = true;
    return p;
}

std::string nabla_cuda_mmf_kernel_label(bool ids, nabla_type type, int rows_per_block, int cols_per_block, int nwarps) {
    // The 16-bit types are named by their pair types, and anything other than F32 or F16 is
    // labelled as bfloat.
    const char * t = type == NABLA_TYPE_F32 ? "float" : type == NABLA_TYPE_F16 ? "__half2" : "__nv_bfloat162";
    return std::string(ids ? "mul_mat_f_ids<" : "mul_mat_f<") + t + ", " + std::to_string(rows_per_block) + ", " +
           std::to_string(cols_per_block) + ", " + std::to_string(nwarps) + ">";
}

std::string nabla_cuda_mmf_kernel_name(nabla_type type, int cc, int warp_size, int64_t ncols_x, int64_t ncols_dst,
                                       bool ids) {
    // Here ncols_x counts scalars, and 16-bit values travel in pairs: 1024 half values are 512
    // elements. nabla_cuda_mmf_plan_case does not halve, so its ncols_x must already be in
    // elements for the warp counts to agree.
    const int64_t elems = type == NABLA_TYPE_F32 ? ncols_x : ncols_x / 2;
    const int max_block = nabla_cuda_mmf_wide_code(cc) ? 512 : 256;
    const int nwarps = nabla_cuda_mmf_nwarps(elems, warp_size, max_block);
    const int cols = ids ? NABLA_CUDA_MMF_MAX_COLS : (int) ncols_dst;
    return nabla_cuda_mmf_kernel_label(ids, type, nabla_cuda_mmf_rows_per_block(cc), cols, nwarps);
}
