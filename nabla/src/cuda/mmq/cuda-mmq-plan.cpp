/*
 * Turns the record of one quantized matrix product into a launcher key and a complete launch plan:
 * block shape, grid, shared-memory size and fast-division triples. Selection settles the variant
 * by weight rows, then the activation precision and width, and stops on a gate or width it cannot
 * serve. Planning first fills the part both forms share, and then the plain or stream-k step
 * derives its grid from those counts, so that order is fixed. The remaining helpers raise a
 * kernel's shared-memory limit, obtain the fix-up buffer and size the slack that callers leave
 * behind their buffers.
 */
#include "cuda-mmq-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-fastdiv.h"
#include "cuda-mmq-entry.h"
#include "cuda-mmq-tile.h"

#include <algorithm>
#include <cstdio>

bool nabla_cuda_mmq_use_fallback(int64_t nrows_x) { return nrows_x % 128 != 0; }

void nabla_cuda_mmq_check_case(const mmq_launch_args & args) { nabla_cuda_mmq_check_case(args, false); }

void nabla_cuda_mmq_check_case(const mmq_launch_args & args, bool gate_allowed) {
    if (!gate_allowed) {
        NABLA_ASSERT(!args.fusion.gate);
    }
    if (args.J_best < 8 || args.J_best > 128 || args.J_best % 8 != 0) {
        fprintf(stderr, "J_best=%d\n", args.J_best);
        NABLA_ABORT("fatal error");
    }
}

nabla_cuda_mmq_launch_key nabla_cuda_mmq_case_key(nabla_type type, bool fallback, nabla_prec prec,
                                                  const mmq_launch_args & args) {
    // the gated launcher table (a row per type and precision, every width) is the one answer to
    // which keys may carry a gate; the fused instances are whole tiles only
    const bool gate_allowed = !fallback && nabla_cuda_mmq_gated_launcher(type, 8, prec) != nullptr;
    nabla_cuda_mmq_check_case(args, gate_allowed);
    nabla_cuda_mmq_launch_key k;
    k.type = type;
    k.J = args.J_best;
    k.fallback = fallback;
    k.prec = prec;
    // A gate where none is allowed has already ended the process in the check above, so a false
    // value here means the record carries no gate.
    k.has_fusion = gate_allowed && args.fusion.gate != nullptr;
    return k;
}

nabla_cuda_mmq_launch_key nabla_cuda_mmq_select(nabla_type type, nabla_prec prec, const mmq_launch_args & args) {
    const bool fp4_weights = type == NABLA_TYPE_MXFP4 || type == NABLA_TYPE_NVFP4;
    // Both conditions must hold for the 4-bit entry; every other pairing of type and precision
    // goes to the 8-bit one.
    const nabla_prec entry = fp4_weights && prec == NABLA_PREC_Q4 ? NABLA_PREC_Q4 : NABLA_PREC_Q8;
    return nabla_cuda_mmq_case_key(type, nabla_cuda_mmq_use_fallback(args.nrows_x), entry, args);
}

namespace {

void plan_plain(nabla_cuda_mmq_launch_plan & p, const mmq_launch_args & args) {
    const bool rows_innermost = false;   // the column tiles run along x
    const int nti = p.nti;
    // CUDA limits the y extent of a grid to 65535 but allows far more along x. Row tiles lie on y
    // here, so they are the count to bound.
    NABLA_ASSERT((rows_innermost ? args.ntj : nti) <= 65535);
    p.grid = dim3((unsigned) args.ntj, (unsigned) p.nti, (unsigned) p.nz);
}

// Counts stay in 64 bits until the unit bound has passed, so no product wraps past the check.
void plan_stream_k(nabla_cuda_mmq_launch_plan & p, const mmq_launch_args & args, const nabla_cuda_device_entry & dev,
                   int warp_size) {
    const int64_t nsm = dev.nsm;
    const int64_t ntiles_dst = (int64_t) p.nz * args.ntj * p.nti;
    // Tiles run in waves of one per SM, and efficiency is the filled share of all those slots,
    // rounded down. With 100 SMs, 250 tiles need 3 waves and fill 83 percent, while 290 tiles fill
    // 96.
    const int64_t nwaves = (ntiles_dst + nsm - 1) / nsm;
    const int64_t efficiency = ntiles_dst * 100 / (nwaves * nsm);
    const int64_t nk = (args.ncols_x + p.config.k_tile - 1) / p.config.k_tile;
    NABLA_ASSERT(ntiles_dst > 0 && nk > 0);
    const int64_t units = ntiles_dst * (int64_t) p.blocks_per_ne00_fd.z;
    // This bound also has to precede the narrowing of the block count and the grid extents below.
    if (!(units < (1 << 30))) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "ntiles_dst * blocks_per_ne00_fd.z < (1 << 30)");
    }
    // At 90 percent or more each tile gets its own block. Below that the work is cut into one
    // block per SM, or fewer when there are fewer tile-by-k pieces than SMs.
    const int64_t nblocks = efficiency >= 90 ? ntiles_dst : std::min(nsm, nk * ntiles_dst);
    p.ntiles_dst = ntiles_dst;
    p.efficiency = (int) efficiency;
    p.nblocks = (int) nblocks;
    // An uneven split makes blocks end inside a tile, leaving partial sums to merge. 250 tiles
    // over 100 blocks need the fix-up; one block per tile leaves remainder 0 and never does.
    p.fixup = ntiles_dst % nblocks != 0;
    // Room for one whole tile of sums per block; the factors are widened before multiplying so the
    // product is not formed in int.
    p.fixup_floats = p.fixup ? (size_t) p.config.mmq_x * (size_t) nblocks * (size_t) p.config.mmq_y : 0;
    p.grid = dim3((unsigned) nblocks, 1, 1);
    // One fix-up block per main block along x, and along y one per warp_size rows of the tile: 128
    // rows with warps of 32 give 4.
    p.fixup_grid = dim3((unsigned) nblocks, (unsigned) (p.config.mmq_y / warp_size), 1);
    p.fixup_block = dim3((unsigned) warp_size, (unsigned) nabla_cuda_mmq_fixup_nwarps(p.nwarps), 1);
}

// What both launch forms share: configuration, block, shared memory, counts with row tiles of
// tile_rows, the ratio checks and the six fast-division triples (a weight row shorter than one
// block or no column tile ends in the triple's own check).
nabla_cuda_mmq_launch_plan plan_common(nabla_type type, int qk, int J, bool fallback, const mmq_launch_args & args,
                                       const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs, int precision,
                                       bool half_rows) {
    nabla_cuda_mmq_launch_plan p;
    const int warp_size = dev.warp_size;
    const nabla_cuda_mmq_config config = mmq_get_config_in(type, J, fallback, dev.cc, precision, archs);
    NABLA_ASSERT(config.nthreads % warp_size == 0);
    p.config = config;
    p.nwarps = config.nthreads / warp_size;
    p.nbytes_shared = mmq_get_nbytes_shared_in(config, dev.cc, archs);
    p.block = dim3((unsigned) warp_size, (unsigned) p.nwarps, 1);

    NABLA_ASSERT(args.nrows_x > 0);
    // These checks come before the remainders and ratios below, which divide by the x counts.
    NABLA_ASSERT(args.nchannels_x > 0 && args.nchannels_y > 0 && args.nsamples_x > 0 && args.nsamples_y > 0);
    // Gated tiles yield half as many output rows as they read: with a tile height of 128, 4096
    // weight rows make 64 row tiles instead of 32.
    const int64_t tile_rows = half_rows ? config.mmq_y / 2 : config.mmq_y;
    const int64_t nti = (args.nrows_x + tile_rows - 1) / tile_rows;
    const int64_t nz = args.nchannels_y * args.nsamples_y;
    NABLA_ASSERT(nti <= INT32_MAX && nz <= INT32_MAX);
    p.nti = (int) nti;
    p.nz = (int) nz;
    // With ids_dst the channel counts need not divide, and the channel ratio below is fixed at 1.
    NABLA_ASSERT(args.ids_dst || args.nchannels_y % args.nchannels_x == 0);
    NABLA_ASSERT(args.nsamples_y % args.nsamples_x == 0);

    p.blocks_per_ne00_fd = nabla_cuda_fastdiv_init((uint64_t) (args.ncols_x / qk));
    p.ntj_fd = nabla_cuda_fastdiv_init((uint64_t) args.ntj);
    p.nchannels_y_fd = nabla_cuda_fastdiv_init((uint64_t) args.nchannels_y);
    p.nsamples_y_fd = nabla_cuda_fastdiv_init((uint64_t) args.nsamples_y);
    p.channel_ratio_fd = nabla_cuda_fastdiv_init(args.ids_dst ? 1 : (uint64_t) (args.nchannels_y / args.nchannels_x));
    p.sample_ratio_fd = nabla_cuda_fastdiv_init((uint64_t) (args.nsamples_y / args.nsamples_x));
    return p;
}

}   // namespace

nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_launch(nabla_type type, int qk, int J, bool fallback,
                                                      const mmq_launch_args & args, const nabla_cuda_device_entry & dev,
                                                      nabla_cuda_arch_list archs, int precision) {
    nabla_cuda_mmq_launch_plan p = plan_common(type, qk, J, fallback, args, dev, archs, precision, false);
    // The stream-k step reads nti, nz, nwarps and the blocks-per-row triple, all set by the shared
    // part.
    p.stream_k = p.config.stream_k;
    if (p.stream_k) {
        plan_stream_k(p, args, dev, dev.warp_size);
    } else {
        plan_plain(p, args);
    }
    return p;
}

nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_gated(nabla_type type, int qk, int J, const mmq_launch_args & args,
                                                     const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                                     int precision) {
    // The configuration is requested for the bounds-unchecked variant, matching the key, which
    // admits a gate only without fallback. The plan's own stream_k stays false whatever the
    // configuration says, so that field tells the form.
    nabla_cuda_mmq_launch_plan p = plan_common(type, qk, J, false, args, dev, archs, precision, true);
    plan_plain(p, args);
    return p;
}

nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_gated(nabla_type type, int qk, int J, const mmq_launch_args & args,
                                                     const nabla_cuda_device_entry & dev) {
    return nabla_cuda_mmq_plan_gated(type, qk, J, args, dev, nabla_cuda_compiled_archs());
}

nabla_cuda_mmq_launch_plan nabla_cuda_mmq_plan_launch(nabla_type type, int qk, int J, bool fallback,
                                                      const mmq_launch_args & args, const nabla_cuda_device_entry & dev,
                                                      int precision) {
    return nabla_cuda_mmq_plan_launch(type, qk, J, fallback, args, dev, nabla_cuda_compiled_archs(), precision);
}

void nabla_cuda_mmq_raise_once(nabla_cuda_mmq_raise_flags & flags, int device,
                               const std::function<cudaError_t()> & set_limit) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    // Threads that arrive together may both find the flag clear and both call set_limit, so the
    // callback must tolerate repetition. The acquire pairs with the release below: whoever sees
    // the flag set also sees the raise completed.
    if (flags[device].load(std::memory_order_acquire)) {
        return;
    }
    const cudaError_t err = set_limit();
    if (err != cudaSuccess) {
        nabla_cuda_error("cudaFuncSetAttribute((mul_mat_q<type, J, fallback, prec_src1, has_fusion>), "
                         "cudaFuncAttributeMaxDynamicSharedMemorySize, nbytes_shared)",
                         "launch_mul_mat_q", __FILE__, __LINE__, cudaGetErrorString(err));
    }
    flags[device].store(true, std::memory_order_release);
}

float * nabla_cuda_mmq_fixup_buffer(nabla_backend_cuda_context & ctx, int device, const nabla_cuda_mmq_launch_plan & p,
                                    nabla_cuda_pool_alloc<float> & holder) {
    holder.pool = &ctx.pool(device);
    return p.fixup ? holder.alloc(p.fixup_floats) : nullptr;
}

int nabla_cuda_mmq_fixup_nwarps(int nwarps) { return nwarps / 2; }

// Tile words are 4 bytes each.
size_t nabla_cuda_mmq_y_slack_bytes(int J) { return (size_t) mmq_y_tile_words(J) * 4; }

// A tile may start at the last column and still read J entries: with 10 columns and J = 8 it reads
// 9 to 16, hence 17 entries.
int64_t nabla_cuda_mmq_ids_dst_entries(int64_t ncols_dst, int J) { return ncols_dst + J - 1; }
