/*
 * Turns a request for a quantized matrix-vector product into a launch plan: the compiled kernel to
 * run, the grid, the block shape and the arguments. The planner checks the request, copies it into
 * unsigned kernel arguments, fills the fast-division triples, then takes one of three paths:
 * experts with several tokens, a single column, or 2 to 8 columns. It keeps no state between
 * calls.
 */
#include "cuda-mmvq-plan.h"

#include "core/cuda-fastdiv.h"

#include <initializer_list>

namespace {

bool in_set(nabla_type type, std::initializer_list<nabla_type> set) {
    for (nabla_type t : set) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

uint3 u3(uint32_t x, uint32_t y, uint32_t z) {
    uint3 v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}

uint3 no_division() { return u3(0, 0, 0); }

// Divisors reach the fast division widened with their sign: a negative one fails its range check.
uint3 fastdiv_of(int32_t d) { return nabla_cuda_fastdiv_init((uint64_t) (int64_t) d); }

// The three division triples start as zero; the planner then overwrites the ones its path uses, so
// this copy alone is not a complete argument set.
nabla_cuda_mmvq_args args_of(const nabla_cuda_mmvq_request & r) {
    nabla_cuda_mmvq_args a;
    a.vx = r.vx;
    a.vy = r.vy;
    a.ids = r.ids;
    a.fusion = r.fusion;
    a.dst = r.dst;
    a.ncols_x = (uint32_t) r.ncols_x;
    a.nchannels_y_fd = no_division();
    a.nrows_x = (uint32_t) r.nrows_x;
    a.stride_row_x = (uint32_t) r.stride_row_x;
    a.stride_col_y = (uint32_t) r.stride_col_y;
    a.stride_col_dst = (uint32_t) r.stride_col_dst;
    a.channel_ratio_fd = no_division();
    a.stride_channel_x = (uint32_t) r.stride_channel_x;
    a.stride_channel_y = (uint32_t) r.stride_channel_y;
    a.stride_channel_dst = (uint32_t) r.stride_channel_dst;
    a.sample_ratio_fd = no_division();
    a.stride_sample_x = (uint32_t) r.stride_sample_x;
    a.stride_sample_y = (uint32_t) r.stride_sample_y;
    a.stride_sample_dst = (uint32_t) r.stride_sample_dst;
    a.ids_stride = (uint32_t) r.ids_stride;
    a.ncols_dst = (uint32_t) r.ncols_dst;
    return a;
}

}   // namespace

bool nabla_cuda_mmvq_use_short_row(nabla_type type, int table, int blocks_per_row, int blocks_per_iter, int cc,
                                   int ncols_dst, int ncols) {
    const int nwarps = nabla_cuda_mmvq_warps_per_block(type, ncols, table);
    if (nwarps < 2) {
        return false;
    }
    // For q4_0 and 32-thread warps one step takes 32 * 2 / 4 = 16 blocks, so four warps take 64: a
    // row of 1024 values (32 blocks) is short, one of 2048 (64 blocks) is not.
    const bool small = blocks_per_row < nwarps * blocks_per_iter;
    // Together with the next test this keeps single-column iq3_xxs and iq3_s off the short-row
    // path at every cc. The launcher table holds null in their short-row slots, so loosening
    // either test needs those instances built too.
    if (cc >= 750 && ncols_dst == 1 && in_set(type, {NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ3_S})) {
        return false;
    }
    if (cc < 750 && ncols_dst == 1 &&
        in_set(type, {NABLA_TYPE_IQ1_S, NABLA_TYPE_IQ1_M, NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ2_S,
                      NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ4_XS, NABLA_TYPE_IQ1_XS, NABLA_TYPE_IQ1_XXS,
                      NABLA_TYPE_IQ1_XXXS})) {
        return false;
    }
    if (cc <= 699 && in_set(type, {NABLA_TYPE_IQ3_S, NABLA_TYPE_Q2_K, NABLA_TYPE_Q3_K})) {
        return false;
    }
    return small;
}

nabla_cuda_mmvq_launch_plan nabla_cuda_mmvq_plan_launch(const nabla_cuda_mmvq_request & r,
                                                        const nabla_cuda_device_entry & dev,
                                                        nabla_cuda_arch_list archs) {
    const nabla_type type = r.type;
    // Must come before the divisions below: a type without a case has qk and qi 0.
    if (!nabla_cuda_mmvq_has_case(type)) {
        NABLA_ABORT("fatal error");
    }
    const nabla_cuda_mmvq_type_consts k = nabla_cuda_mmvq_consts(type);
    const int64_t ncols_x = r.ncols_x;
    const int ncols_dst = r.ncols_dst;
    const bool ids = r.ids != nullptr;
    NABLA_ASSERT(ncols_x % nabla_blck_size(type) == 0);
    // Only the upper bound is checked here; a count below 1 matches neither early path and aborts
    // further down.
    NABLA_ASSERT(ncols_dst <= MMVQ_MAX_BATCH_SIZE);
    // A ratio that does not divide would map destination channels or samples past the weights.
    const int32_t nchannels_dst = r.nchannels_dst, nchannels_x = r.nchannels_x;
    const int32_t nsamples_dst = r.nsamples_dst, nsamples_x = r.nsamples_x;
    NABLA_ASSERT(ids || nchannels_dst % nchannels_x == 0);
    NABLA_ASSERT(nsamples_dst % nsamples_x == 0);

    nabla_cuda_mmvq_launch_plan p;
    p.args = args_of(r);
    // Only one channel triple is filled. With ids it divides by the activation channels; without,
    // 12 destination channels over 4 weight channels give a divisor of 3.
    p.args.nchannels_y_fd = ids ? fastdiv_of(r.nchannels_y) : no_division();
    p.args.channel_ratio_fd = ids ? no_division() : fastdiv_of(nchannels_dst / nchannels_x);
    p.args.sample_ratio_fd = fastdiv_of(nsamples_dst / nsamples_x);

    const int cc = dev.cc;
    const int warp_size = dev.warp_size;
    p.table = nabla_cuda_mmvq_table_in(cc, archs);
    const int blocks_per_row = (int) (ncols_x / k.qk);
    const int blocks_per_iter = warp_size * k.vdr / k.qi;
    const bool has_fusion = nabla_cuda_mm_fusion_has_epilogue(r.fusion);
    const uint32_t shared_channel = r.fusion.shared_up != nullptr ? 1 : 0;

    // A product with ids but one token skips this branch and runs the single-column kernel.
    if (ids && ncols_dst > 1) {
        // The expert kernel is compiled for at most this many tokens (one warp each).
        NABLA_ASSERT(ncols_dst <= nabla_cuda_mmvq_mmid_max_batch_in(type, cc, archs));
        p.key = {type, nabla_cuda_mmvq_kind::moe, 1, has_fusion};
        // Each block covers two rows, rounded up, so 7 rows need 4 blocks. The key says one column
        // because the token count travels in the block height and in args.ncols_dst.
        p.grid = u3(((uint32_t) r.nrows_x + 1) >> 1, (uint32_t) nchannels_dst + shared_channel, 1);
        p.block = u3((uint32_t) warp_size, (uint32_t) ncols_dst, 1);
        return p;
    }
    if (ncols_dst == 1) {
        const bool short_row =
            nabla_cuda_mmvq_use_short_row(type, p.table, blocks_per_row, blocks_per_iter, cc, ncols_dst, 1);
        const int warps = nabla_cuda_mmvq_warps_per_block(type, 1, p.table);
        const int rows = nabla_cuda_mmvq_rows_per_block(type, 1, p.table, short_row);
        p.key = {type, short_row ? nabla_cuda_mmvq_kind::short_row : nabla_cuda_mmvq_kind::standard, 1, has_fusion};
        // Rounds up: 10 rows at 4 rows a block give 3 blocks, the last only partly filled, which
        // is why the kernel also receives nrows_x.
        p.grid = u3((uint32_t) ((r.nrows_x + rows - 1) / rows), (uint32_t) nchannels_dst + shared_channel,
                    (uint32_t) nsamples_dst);
        p.block = u3((uint32_t) warp_size, (uint32_t) warps, 1);
        return p;
    }
    if (ncols_dst < 1) {
        NABLA_ABORT("fatal error");
    }
    const int warps = nabla_cuda_mmvq_warps_per_block(type, ncols_dst, p.table);
    const int rows = nabla_cuda_mmvq_rows_per_block(type, ncols_dst, p.table, false);
    p.grid = u3((uint32_t) ((r.nrows_x - 1 + rows) / rows), (uint32_t) nchannels_dst, (uint32_t) nsamples_dst);
    p.block = u3((uint32_t) warp_size, (uint32_t) warps, 1);
    // The launcher table has no fused instance for several columns, so such a key would find no
    // launcher.
    NABLA_ASSERT(!has_fusion && "fusion only supported for ncols_dst=1");
    p.key = {type, nabla_cuda_mmvq_kind::multi, ncols_dst, false};
    return p;
}
