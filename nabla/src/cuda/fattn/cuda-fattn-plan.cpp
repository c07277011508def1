/*
 * Turns a flash-attention node plus a kernel's launch needs into a complete schedule, computed on
 * the host without queuing device work. The node is first sorted by whether it has output and
 * keys; the plan then checks the sources, fixes the K/V addresses and strides, counts query tiles
 * and key steps, picks a mask pass and divides the work into blocks. The merge step and its
 * buffers follow from that division, so they come after it. The kernel arguments are finally read
 * from the finished plan, not recomputed from the node. Tile counts and key steps are the shared
 * currency: both schedulers, the buffer sizes and the fix-up divisors are built from them.
 */
#include "cuda-fattn-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-fastdiv.h"
#include "cuda-fattn-layout.h"
#include "cuda-fattn-tile-config.h"

#include <algorithm>
#include <cmath>

// Starts from a pass-through plan with the source's own address and byte strides, then overwrites
// address and strides if a half copy is needed. The src_s fields stay 0 outside the strided case.
nabla_cuda_fattn_src_plan nabla_cuda_fattn_src_conv_of(const nabla_tensor * src, bool is_K, bool need_f16,
                                                       uint64_t copy_at) {
    nabla_cuda_fattn_src_plan p = {nabla_cuda_fattn_conv::none,
                                   (uint64_t) (uintptr_t) src->data,
                                   (int64_t) src->nb[1],
                                   (int64_t) src->nb[2],
                                   (int64_t) src->nb[3],
                                   0,
                                   0,
                                   0};
    if (!need_f16 || src->type == NABLA_TYPE_F16) {
        return p;
    }
    const uint64_t bs = (uint64_t) nabla_blck_size(src->type);
    const uint64_t ts = nabla_type_size(src->type);
    p.data = copy_at;
    if (nabla_is_contiguously_allocated(src)) {
        // the copy keeps the source's memory order at 2 bytes an element
        p.conv = nabla_cuda_fattn_conv::contiguous;
        // Multiplying before dividing keeps the quotient exact when a stride spans whole blocks.
        // With 32 elements in 18 bytes, a 2304-byte row holds 4096 elements: 2304 * 32 * 2 / 18 =
        // 8192 bytes in the copy. For a 4-byte float the stride simply halves. Permuted dimensions
        // stay permuted, because each stride is scaled on its own.
        p.nb1 = (int64_t) ((uint64_t) p.nb1 * bs * 2 / ts);
        p.nb2 = (int64_t) ((uint64_t) p.nb2 * bs * 2 / ts);
        p.nb3 = (int64_t) ((uint64_t) p.nb3 * bs * 2 / ts);
        return p;
    }
    // the strided converter counts strides in units of the type size
    if (is_K) {
        // Both branches test the same condition; the local named K or V puts the source's name
        // into the assertion text.
        const nabla_tensor * K = src;
        NABLA_ASSERT(K->nb[0] == ts);
    } else {
        const nabla_tensor * V = src;
        NABLA_ASSERT(V->nb[0] == ts);
    }
    p.conv = nabla_cuda_fattn_conv::strided;
    p.src_s1 = (int64_t) (src->nb[1] / ts);
    p.src_s2 = (int64_t) (src->nb[2] / ts);
    p.src_s3 = (int64_t) (src->nb[3] / ts);
    // The copy is packed in logical order, so its strides come from the extents and not from the
    // source strides. A 64 x 512 x 8 source gets nb1 = 128, nb2 = 65536 and nb3 = 524288.
    p.nb1 = src->ne[0] * 2;
    p.nb2 = p.nb1 * src->ne[1];
    p.nb3 = p.nb2 * src->ne[2];
    return p;
}

// Gathers the scalars the kernels need from the op parameters and the query head count. Q must
// have at least one head, since the logarithm below has no finite value for zero.
nabla_cuda_fattn_constants nabla_cuda_fattn_constants_of(const nabla_tensor * dst) {
    const nabla_tensor * Q = dst->src[0];
    nabla_cuda_fattn_constants c;
    c.scale = nabla_get_op_params_f32(dst, 0);
    c.max_bias = nabla_get_op_params_f32(dst, 1);
    c.logit_softcap = nabla_get_op_params_f32(dst, 2);
    const nabla_tensor * rel = dst->op == NABLA_OP_FLASH_ATTN_EXT_BANDED ? dst->src[6] : nullptr;
    if (rel != nullptr) {
        NABLA_ASSERT(rel->type == NABLA_TYPE_F32 && nabla_is_contiguous(rel));
        // A float holds integers exactly up to 2^24, so a count within this limit survives being
        // stored negated in max_bias.
        NABLA_ASSERT(rel->ne[0] <= (1 << 20));
        // a negative bias tells the kernels that the fifth pointer holds relative logits
        c.max_bias = -(float) rel->ne[0];
    }
    if (c.logit_softcap != 0.0f) {
        // The capped score is softcap * tanh(dot), so the cap has to be divided out of the dot
        // product beforehand. Scale 0.125 with a cap of 50 becomes 0.0025.
        c.scale /= c.logit_softcap;
    }
    const uint32_t n_head = (uint32_t) Q->ne[2];
    // Despite the name this is the largest power of two not above n_head, not its exponent: 12
    // heads give log2 3.58, floor 3, value 8. With max_bias 8, m0 is 2^-1 = 0.5 for heads 0 to 7
    // and m1 is 2^-0.5, about 0.707, for the remaining four.
    c.n_head_log2 = 1u << (uint32_t) floorf(log2f((float) n_head));
    // Here max_bias is a negated length, and powf on it would give huge bases, so both are pinned
    // to 1.
    if (rel != nullptr) {
        c.m0 = 1.0f;
        c.m1 = 1.0f;
    } else {
        c.m0 = powf(2.0f, -(c.max_bias) / (float) c.n_head_log2);
        c.m1 = powf(2.0f, -(c.max_bias * 0.5f) / (float) c.n_head_log2);
    }
    return c;
}

namespace {

void check_sources(const nabla_tensor * KQV, const nabla_cuda_fattn_launch_needs & needs) {
    const nabla_tensor * Q = KQV->src[0];
    const nabla_tensor * K = KQV->src[1];
    const nabla_tensor * V = KQV->src[2];
    const nabla_tensor * mask = KQV->src[3];
    const nabla_tensor * kv_rows = KQV->op == NABLA_OP_FLASH_ATTN_EXT ? KQV->src[5] : nullptr;
    const bool use_sparse = needs.use_sparse;
    // A row list sets its own key count, while the sparse list capacity is bounded by K->ne[1];
    // the two cannot be combined.
    NABLA_ASSERT(!kv_rows || !use_sparse);
    NABLA_ASSERT(Q->type == NABLA_TYPE_F32);
    NABLA_ASSERT(KQV->type == NABLA_TYPE_F32);
    NABLA_ASSERT(Q->nb[0] == nabla_element_size(Q));
    NABLA_ASSERT(K->nb[0] == nabla_element_size(K));
    NABLA_ASSERT(V->nb[0] == nabla_element_size(V));
    NABLA_ASSERT(!mask || mask->type == NABLA_TYPE_F16);
}

// Stream-k: whole tiles where they fill the waves well enough, else a fixed number of blocks
// sharing all tiles' key steps. Devices from 8.9 on (and the other vendor's at head size 64) take
// the shared count whatever the fill, except 12.1 running a two-stage kernel over a scanned mask.
void plan_stream_k(nabla_cuda_fattn_plan & p, const nabla_cuda_fattn_launch_needs & needs, int nsm, int cc,
                   int64_t head_size) {
    // One wave is max_blocks blocks. Efficiency is the filled share of the waves in percent: with
    // 64 blocks a wave, 100 tiles pad to 128 and score 78, enough for whole tiles, while 70 tiles
    // score 54 and are shared.
    const int max_blocks = nsm * p.max_blocks_per_sm;
    const int padded = (p.ntiles_total + max_blocks - 1) / max_blocks * max_blocks;
    const int efficiency = (int) (100LL * p.ntiles_total / padded);
    const bool kv_max_ran = p.mask_pass == nabla_cuda_fattn_mask_pass::kv_max;
    const bool always_shared = (cc >= 890 && cc <= 1048575) || (cc >= 16781568 && head_size == 64);
    bool whole_tiles = efficiency >= 75 && !always_shared;
    if (cc == 1210 && needs.two_stage && kv_max_ran && efficiency >= 75) {
        whole_tiles = true;
    }
    p.use_stream_k = true;
    if (whole_tiles) {
        p.nblocks = p.ntiles_total;
    } else {
        // 64-bit: the key steps times the tiles may leave 32 bits on long contexts
        int64_t nblocks = std::min<int64_t>(max_blocks, (int64_t) p.ntiles_total * p.ntiles_KQ);
        // With 64 blocks and 21 tiles the remainder is 1, about 1 percent, so 63 blocks run, three
        // per tile. With 20 tiles the remainder of 4 is 6 percent and 64 stays. The first test
        // keeps the count above zero when there are fewer blocks than tiles, where the remainder
        // is the whole count.
        const int64_t r = nblocks % p.ntiles_total;
        if (nblocks - r > 0 && 100 * r / nblocks <= 5) {
            nblocks -= r;   // a small remainder is dropped so every tile gets the same share
        }
        p.nblocks = (int) nblocks;
    }
    p.grid = dim3((unsigned) p.nblocks, 1, 1);
}

// Parallel blocks: the split of the key steps that fills the waves best, the smallest on ties.
void plan_parallel_blocks(nabla_cuda_fattn_plan & p, int nsm) {
    int64_t parallel_blocks = std::min<int64_t>(p.max_blocks_per_sm, p.ntiles_KQ);
    const int64_t blocks_per_wave = (int64_t) nsm * p.max_blocks_per_sm;
    int64_t best_eff = 0;
    int64_t best_waves = 0;
    for (int64_t pb = parallel_blocks; pb <= p.ntiles_KQ; ++pb) {
        const int64_t n = (int64_t) p.ntiles_total * pb;
        const int64_t waves = (n + blocks_per_wave - 1) / blocks_per_wave;
        const int64_t eff = 100 * n / (waves * blocks_per_wave);
        // Once a split fills its waves to 95 percent, a further wave could gain at most 5 points,
        // so the search ends there.
        if (best_eff >= 95 && waves > best_waves) {
            break;
        }
        if (eff > best_eff) {
            parallel_blocks = pb;
            best_eff = eff;
            best_waves = waves;
        }
    }
    p.use_stream_k = false;
    p.parallel_blocks = (int) parallel_blocks;
}

}   // namespace

nabla_cuda_fattn_plan nabla_cuda_fattn_plan_of(const nabla_tensor * KQV, const nabla_cuda_fattn_launch_needs & needs,
                                               nabla_cuda_fattn_shape shape, int nsm, int max_blocks_per_sm, int cc) {
    return nabla_cuda_fattn_plan_of(
        KQV, needs, shape, nsm, [=] { return max_blocks_per_sm; }, cc);
}

// Builds the plan in dependency order: conversions, tiles, mask pass, occupancy, key steps,
// schedule, merge. Expects a node that nabla_cuda_fattn_work_of answers with launch, since tile
// and key-step counts are used as divisors later.
nabla_cuda_fattn_plan nabla_cuda_fattn_plan_of(const nabla_tensor * KQV, const nabla_cuda_fattn_launch_needs & needs,
                                               nabla_cuda_fattn_shape shape, int nsm,
                                               const std::function<int()> & occupancy, int cc) {
    const nabla_tensor * Q = KQV->src[0];
    const nabla_tensor * K = KQV->src[1];
    const nabla_tensor * V = KQV->src[2];
    const nabla_tensor * mask = KQV->src[3];
    const nabla_tensor * kv_rows = KQV->op == NABLA_OP_FLASH_ATTN_EXT ? KQV->src[5] : nullptr;
    const nabla_tensor * rel = KQV->op == NABLA_OP_FLASH_ATTN_EXT_BANDED ? KQV->src[6] : nullptr;

    check_sources(KQV, needs);

    nabla_cuda_fattn_plan p = {};
    p.rel_logits = rel != nullptr;
    p.extra_src = rel != nullptr ? rel : KQV->src[4];
    p.n_kv = kv_rows != nullptr ? kv_rows->ne[0] : K->ne[1];

    // conversions into the space the buffer type reserved behind the output
    const fattn_f16_extra f16_extra = nabla_cuda_fattn_kv_conv_layout(KQV, needs.need_f16_K, needs.need_f16_V);
    if (needs.need_f16_K && K->type != NABLA_TYPE_F16) {
        // The conversion takes this address as what the kernel reads, so zero means no room was
        // reserved for the copy.
        NABLA_ASSERT(f16_extra.K != 0);
    }
    p.K = nabla_cuda_fattn_src_conv_of(K, true, needs.need_f16_K, f16_extra.K);
    if (needs.need_f16_V && V->type != NABLA_TYPE_F16 && nabla_cuda_fattn_v_shares_k(K, V)) {
        // Copying K's plan gives V the same address and strides; the conv value is then replaced
        // so that V does not ask for a second conversion of the same data.
        p.V = p.K;
        p.V.conv = nabla_cuda_fattn_conv::shared;
    } else {
        if (needs.need_f16_V && V->type != NABLA_TYPE_F16) {
            NABLA_ASSERT(f16_extra.V != 0);
        }
        p.V = nabla_cuda_fattn_src_conv_of(V, false, needs.need_f16_V, f16_extra.V);
    }

    // tiles
    p.ntiles_x = (int) ((Q->ne[1] + shape.ncols1 - 1) / shape.ncols1);
    // Query heads per KV head. With 100 query rows, 32 query heads, 8 KV heads and an 8 x 2 tile:
    // ntiles_x = 13, the ratio is 4, two tiles cover it, and one sequence has 13 * 2 * 8 = 208
    // tiles.
    p.gqa_ratio = (int) (Q->ne[2] / K->ne[2]);
    p.ntiles_z_gqa = (p.gqa_ratio + shape.ncols2 - 1) / shape.ncols2;
    p.ntiles_total = p.ntiles_x * p.ntiles_z_gqa * (int) K->ne[2] * (int) Q->ne[3];

    // the mask pass
    const int32_t n_kv_max_query = nabla_get_op_params_i32(KQV, 4);
    p.mask_pass = nabla_cuda_fattn_mask_pass::none;
    if (needs.use_sparse) {
        NABLA_ASSERT(mask != nullptr);
        NABLA_ASSERT(n_kv_max_query > 0);
        p.mask_pass = nabla_cuda_fattn_mask_pass::sparse;
        // a tile's list holds the keys any of its ncols1 rows sees, at most the bound each
        p.sparse_D = (int32_t) std::min<int64_t>((int64_t) n_kv_max_query * shape.ncols1, K->ne[1]);
        p.sparse_lists = (int64_t) p.ntiles_x * mask->ne[3];
        // Each list takes one int beyond its capacity. A bound of 256 with 8 rows gives 2048, cut
        // to 1024 if K has 1024 keys, hence 1025 ints per list.
        p.mask_ints = (size_t) (p.sparse_lists * (p.sparse_D + 1));
    } else if (mask != nullptr && mask->ne[2] == 1 && p.n_kv % 256 == 0 &&
               (Q->ne[1] >= 1024 || Q->ne[3] > 1 || kv_rows != nullptr)) {
        // The scan yields one bound per query tile and sequence, which requires a mask common to
        // the heads, and it walks keys in blocks of 256, hence the divisibility test. 4096 keys
        // make 16 blocks.
        p.mask_pass = nabla_cuda_fattn_mask_pass::kv_max;
        p.mask_ints = (size_t) p.ntiles_x * (size_t) Q->ne[3];
        p.kv_max_grid = dim3((unsigned) p.ntiles_x, (unsigned) Q->ne[3], 1);
        p.kv_blocks = (int) (p.n_kv / 256);
    }

    if (kv_rows != nullptr) {
        // one K/V sequence serves every query sequence through its row list
        p.K.nb3 = 0;
        p.V.nb3 = 0;
    }

    const int max_blocks_per_sm = occupancy();
    // The count is a factor of the wave size, which both schedulers divide by.
    NABLA_ASSERT(max_blocks_per_sm > 0);
    p.max_blocks_per_sm = max_blocks_per_sm;

    p.ne11 = needs.use_sparse ? p.sparse_D : p.n_kv;
    // Rounds up so a partial last step is counted: 1000 keys at 64 a step make 16 steps. nbatch_fa
    // must be set by the case, as its default of 0 would divide by zero.
    p.ntiles_KQ = (p.ne11 + needs.nbatch_fa - 1) / needs.nbatch_fa;

    p.block = dim3((unsigned) needs.warp_size, (unsigned) needs.nwarps, 1);
    p.parallel_blocks = 1;
    if (needs.stream_k) {
        plan_stream_k(p, needs, nsm, cc, Q->ne[0]);
        // Records are needed unless the tiles divide evenly among the blocks, which matches the
        // two fix-up cases of the merge plan. With DV 64 a column takes 34 float2, so 63 blocks of
        // 16 columns need 34272.
        if ((uint32_t) p.ntiles_total % (uint32_t) p.nblocks != 0) {
            const int ncols = shape.ncols1 * shape.ncols2;
            p.dst_tmp_meta_float2s = (size_t) p.nblocks * ncols * (shape.DV / 2 + 2);
        }
    } else {
        plan_parallel_blocks(p, nsm);
        p.grid = dim3((unsigned) p.ntiles_x, (unsigned) p.parallel_blocks,
                      (unsigned) (p.ntiles_z_gqa * (int) K->ne[2] * (int) Q->ne[3]));
        if (p.parallel_blocks > 1) {
            // Each parallel block produces a full-size partial output covering its share of the
            // keys, plus one record per output row, until the combine step joins them.
            p.dst_tmp_floats = (size_t) p.parallel_blocks * (size_t) nabla_nelements(KQV);
            p.dst_tmp_meta_float2s = (size_t) p.parallel_blocks * (size_t) nabla_nrows(KQV);
        }
    }
    nabla_cuda_fattn_plan_merge(p, shape, KQV);

    p.constants = nabla_cuda_fattn_constants_of(KQV);
    return p;
}

// Resets the merge fields first, so it can be run again on a plan whose schedule was changed.
// Under stream-k, 63 blocks on 21 tiles take the uniform fix-up, 64 blocks on 70 tiles the general
// one, and 64 blocks on 128 tiles need none.
void nabla_cuda_fattn_plan_merge(nabla_cuda_fattn_plan & p, nabla_cuda_fattn_shape shape, const nabla_tensor * KQV) {
    const nabla_tensor * Q = KQV->src[0];
    const nabla_tensor * K = KQV->src[1];
    p.merge = nabla_cuda_fattn_merge::none;
    p.merge_block = dim3((unsigned) shape.DV, 1, 1);
    p.merge_grid = dim3(0, 0, 0);
    p.merge_nbytes_shared = 0;
    p.blocks_per_tile = 0;
    p.iter_total = 0;
    for (uint64_t & d : p.fixup_divisors) {
        d = 0;
    }
    if (!p.use_stream_k) {
        if (p.parallel_blocks > 1) {
            p.merge = nabla_cuda_fattn_merge::combine;
            p.merge_grid = dim3((unsigned) Q->ne[1], (unsigned) Q->ne[2], (unsigned) Q->ne[3]);
            // Eight bytes is one float2 per parallel block.
            p.merge_nbytes_shared = (size_t) p.parallel_blocks * 8;
        }
        return;
    }
    if (p.nblocks % p.ntiles_total == 0 && p.nblocks > p.ntiles_total) {
        // every tile shared by the same number of blocks
        p.merge = nabla_cuda_fattn_merge::fixup_uniform;
        p.merge_grid = dim3((unsigned) p.ntiles_total, (unsigned) shape.ncols1, (unsigned) shape.ncols2);
        p.blocks_per_tile = p.nblocks / p.ntiles_total;
        // Divisors run from the outermost dimension inward: tiles per sequence, per KV head, and
        // per group of packed query heads. With 13 x 2 tiles per KV head and 8 KV heads they are
        // 208, 26 and 13; the fourth stays 0.
        p.fixup_divisors[0] = (uint64_t) (p.ntiles_x * p.ntiles_z_gqa) * (uint64_t) K->ne[2];
        p.fixup_divisors[1] = (uint64_t) (p.ntiles_x * p.ntiles_z_gqa);
        p.fixup_divisors[2] = (uint64_t) p.ntiles_x;
    } else if ((uint32_t) p.ntiles_total % (uint32_t) p.nblocks != 0) {
        // some block's range starts or ends inside a tile
        p.merge = nabla_cuda_fattn_merge::fixup_general;
        p.merge_grid = dim3((unsigned) p.nblocks, (unsigned) shape.ncols1, (unsigned) shape.ncols2);
        const int kq = (int) p.ntiles_KQ;
        p.iter_total = kq * p.ntiles_total;
        // Same nesting, counted in key steps because block boundaries may fall inside a tile. With
        // 16 steps the example above becomes 3328, 416, 208 and 16, the last being the steps of
        // one tile.
        p.fixup_divisors[0] = (uint64_t) (kq * p.ntiles_z_gqa * p.ntiles_x) * (uint64_t) K->ne[2];
        p.fixup_divisors[1] = (uint64_t) (kq * p.ntiles_z_gqa * p.ntiles_x);
        p.fixup_divisors[2] = (uint64_t) (kq * p.ntiles_x);
        p.fixup_divisors[3] = (uint64_t) kq;
    }
    // otherwise every block computed whole tiles: the output is complete
}

// Tests the output first, so a node lacking both output and keys is reported as nothing and not as
// a zero fill. A row list, when present, decides the key count even if K has rows.
nabla_cuda_fattn_work nabla_cuda_fattn_work_of(const nabla_tensor * dst) {
    if (nabla_nelements(dst) == 0) {
        return nabla_cuda_fattn_work::nothing;
    }
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * kv_rows = dst->op == NABLA_OP_FLASH_ATTN_EXT ? dst->src[5] : nullptr;
    const int64_t n_kv = kv_rows != nullptr ? kv_rows->ne[0] : K->ne[1];
    return n_kv == 0 ? nabla_cuda_fattn_work::zero_fill : nabla_cuda_fattn_work::launch;
}

// Copies pointers, extents and strides into the argument struct without allocating; the buffers
// stay the caller's. dst_partial must be real when parallel_blocks exceeds 1 outside stream-k,
// because it then becomes the output.
nabla_cuda_fattn_kernel_args nabla_cuda_fattn_kernel_args_of(const nabla_tensor * KQV, const nabla_cuda_fattn_plan & p,
                                                             const int * kv_max, float * dst_partial,
                                                             float2 * dst_meta) {
    const nabla_tensor * Q = KQV->src[0];
    const nabla_tensor * K = KQV->src[1];
    const nabla_tensor * mask = KQV->src[3];
    const nabla_tensor * kv_rows = KQV->op == NABLA_OP_FLASH_ATTN_EXT ? KQV->src[5] : nullptr;
    const nabla_cuda_fattn_constants & c = p.constants;
    nabla_cuda_fattn_kernel_args a;
    a.Q = (const char *) Q->data;
    // Address and strides of K and V come from the plan, since a conversion or a row list may have
    // changed them from the tensor's.
    a.K = (const char *) (uintptr_t) p.K.data;
    a.V = (const char *) (uintptr_t) p.V.data;
    a.mask = mask != nullptr ? (const char *) mask->data : nullptr;
    a.sinks = p.extra_src != nullptr ? (const char *) p.extra_src->data : nullptr;
    a.KV_max = kv_max;
    a.kv_rows = kv_rows != nullptr ? (const int *) kv_rows->data : nullptr;
    // split blocks write their parts apart; stream-k blocks write the output and the fix-up records
    a.dst = !p.use_stream_k && p.parallel_blocks > 1 ? dst_partial : (float *) KQV->data;
    a.dst_meta = dst_meta;
    a.scale = c.scale;
    a.max_bias = c.max_bias;
    a.m0 = c.m0;
    a.m1 = c.m1;
    a.n_head_log2 = c.n_head_log2;
    a.logit_softcap = c.logit_softcap;
    a.ne00 = (int) Q->ne[0];
    a.ne01 = nabla_cuda_fastdiv_init((uint64_t) Q->ne[1]);
    a.ne02 = (int) Q->ne[2];
    a.ne03 = (int) Q->ne[3];
    a.nb01 = (int) Q->nb[1];
    a.nb02 = (int) Q->nb[2];
    a.nb03 = (int) Q->nb[3];
    a.ne10 = (int) K->ne[0];
    // Under the sparse path this is the list capacity, not the number of keys in K.
    a.ne11 = (int) p.ne11;
    a.ne12 = (int) K->ne[2];
    a.ne13 = (int) K->ne[3];
    a.nb11 = (int) p.K.nb1;
    a.nb12 = (int) p.K.nb2;
    // The sequence stride is passed as 64 bits: 256-byte rows, 262144 keys and 32 heads already
    // reach 2^31.
    a.nb13 = (long long) p.K.nb3;
    a.nb21 = (int) p.V.nb1;
    a.nb22 = (int) p.V.nb2;
    a.nb23 = (long long) p.V.nb3;
    a.ne31 = mask != nullptr ? (int) mask->ne[1] : 0;
    a.ne32 = mask != nullptr ? (int) mask->ne[2] : 0;
    a.ne33 = mask != nullptr ? (int) mask->ne[3] : 0;
    a.nb31 = mask != nullptr ? (int) mask->nb[1] : 0;
    a.nb32 = mask != nullptr ? (long long) mask->nb[2] : 0LL;
    a.nb33 = mask != nullptr ? (long long) mask->nb[3] : 0LL;
    return a;
}

// The grid matches the plan's ntiles_x and sparse_lists for the same ncols1. Ten rows in tiles of
// 8 need two lists, the second with two real rows, so the checking variant is chosen; one-row
// tiles cannot be partial.
nabla_cuda_fattn_compact_plan nabla_cuda_fattn_compact_plan_of(const nabla_tensor * mask, int64_t ne01, int ncols1) {
    NABLA_ASSERT(ncols1 == 1 || ncols1 == 8);
    nabla_cuda_fattn_compact_plan c;
    c.grid = dim3((unsigned) ((ne01 + ncols1 - 1) / ncols1), (unsigned) mask->ne[3], 1);
    c.need_check = ncols1 == 8 && ne01 % 8 != 0;
    return c;
}

// An odd query count above 1 still gets two columns: 3 queries become 2 tiles once the plan rounds
// up, the last one half used.
nabla_cuda_fattn_vec_choice nabla_cuda_fattn_vec_choice_of(const nabla_tensor * dst) {
    const nabla_tensor * Q = dst->src[0];
    const float logit_softcap = nabla_get_op_params_f32(dst, 2);
    nabla_cuda_fattn_vec_choice c;
    c.D = (int) Q->ne[0];
    c.ncols = Q->ne[1] == 1 ? 1 : 2;
    c.use_softcap = !(logit_softcap == 0.0f);   // NaN counts as a cap
    return c;
}

// The key step equals the head size, so 1000 keys at D 64 split into 16 steps. With stream_k off,
// the plan takes the parallel-block search, and each block has 32 x 4 threads.
nabla_cuda_fattn_launch_needs nabla_cuda_fattn_vec_needs(int D, bool f16_unit) {
    nabla_cuda_fattn_launch_needs n;
    n.nwarps = 4;
    n.nbytes_shared = 0;
    n.nbatch_fa = D;
    n.need_f16_K = f16_unit;
    n.need_f16_V = f16_unit;
    n.stream_k = false;
    n.use_sparse = false;
    n.warp_size = 32;
    n.two_stage = false;
    return n;
}

// Warp count and key step are read from the configuration word. Because half K and V are requested
// unconditionally, a source of another type must have conversion space reserved or the plan's
// assertions stop it.
nabla_cuda_fattn_launch_needs nabla_cuda_fattn_tile_needs(uint32_t word) {
    nabla_cuda_fattn_launch_needs n;
    n.nwarps = nabla_cuda_fattn_tile_warps(word);
    n.nbytes_shared = 0;
    n.nbatch_fa = nabla_cuda_fattn_tile_kv_step(word);
    n.need_f16_K = true;
    n.need_f16_V = true;
    n.stream_k = false;
    n.use_sparse = false;
    n.warp_size = 32;
    n.two_stage = false;
    return n;
}
