/*
 * Host-side planning for the float matrix-vector kernel: it decides whether a product suits that
 * kernel, then turns tensors into kernel arguments, a grid and a variant, without queueing device
 * work. The tensors first become a request in elements, where expert-indexed products have their
 * dimensions renamed so that both kinds share one layout. The switch choice then reads that
 * request for the column count, the multi-token flag and the number of z slices. Launch planning
 * needs nblocks_z in the request, which the entry plan does not fill. Values stay 64-bit until
 * they are narrowed with a check, and a broken precondition aborts instead of returning an error.
 */
#include "cuda-mmvf-plan.h"

#include "core/cuda-fastdiv.h"

#include <cinttypes>
#include <limits>

namespace {

// Tests the architecture picked from the list for this device, not cc itself, so the answer
// depends on both.
bool cc_has_mma_800(int cc, nabla_cuda_arch_list archs) { return nabla_cuda_highest_arch_in(cc, archs) >= 800; }

bool f16_tensor_cores_present(int cc) { return cc >= 700; }

// The kernel takes its sizes, strides and row index, and the launch its grid, as 32-bit values: a
// request whose value does not fit would address the wrong elements, so it stops here instead.
int32_t narrow_i32(int64_t v, const char * what) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        NABLA_ABORT("%s = %" PRId64 " does not fit in 32 bits", what, v);
    }
    return (int32_t) v;
}

// Unlike narrow_i32 this refuses negatives and accepts values up to 4294967295; zero passes.
uint32_t narrow_extent(int64_t v, const char * what) {
    if (v < 0 || v > (int64_t) std::numeric_limits<uint32_t>::max()) {
        NABLA_ABORT("%s = %" PRId64 " does not fit a 32-bit grid extent", what, v);
    }
    return (uint32_t) v;
}

}   // namespace

// True means this path takes the product. Layout is tested first, then the types with a plain
// column limit, then f16 and bf16, whose answer depends on whether the tensor-core path would
// accept the same weights.
bool nabla_cuda_mmvf_path_choice(const nabla_tensor * src0, int cc, int warp_size, int64_t ne11, int nsm,
                                 nabla_cuda_arch_list archs, nabla_cuda_mmf_test_fn mmf) {
    const size_t ts = nabla_type_size(src0->type);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // the entry and the launcher read rows in pairs of elements
    if (ne00 % 2 != 0 || src0->nb[0] != ts || (uintptr_t) src0->data % (2 * ts) != 0 || src0->nb[1] % (2 * ts) != 0 ||
        src0->nb[2] % (2 * ts) != 0 || src0->nb[3] % (2 * ts) != 0) {
        return false;
    }
    const bool mma_800 = cc_has_mma_800(cc, archs);
    switch (src0->type) {
        // Three columns at most below cc 750 or when the 800 test holds, four in between: cc 750
        // with no listed architecture of 800 or more takes ne11 = 4.
        case NABLA_TYPE_F32: return (mma_800 || cc < 750) ? ne11 <= 3 : ne11 <= 4;
        case NABLA_TYPE_F8_E4M3: return ne11 <= MMVF_MAX_BATCH_SIZE;
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16: break;
        default: return false;
    }
    // Stays false when the batch test below skips mmf. With ne01 = 1024 and ne02 * ne03 = 4, even
    // one column is then declined under mma_800, and f16 is declined from cc 700 on, while bf16
    // without mma_800 still reaches the last return.
    bool tensor_cores = false;
    if (!(ne01 > 512 && ne02 * ne03 != 1)) {   // a batch of large matrices is left to the tensor cores
        // The activations' strides are passed as null because only src0 is known here. When the
        // tensor cores decline, this path takes every column count up to its maximum.
        if (!mmf(src0->type, cc, warp_size, src0->ne, src0->nb, nullptr, ne11, false)) {
            return ne11 <= MMVF_MAX_BATCH_SIZE;
        }
        tensor_cores = true;
    }
    // Long bf16 rows may take several columns if the total row count is small for the device. With
    // cc 890, ne00 = 4096, ne01 = 1024 and nsm = 128 the right side is 524288: two columns give
    // exactly that and pass, three do not. Failing here is not final, as the tests below still
    // apply.
    if (src0->type == NABLA_TYPE_BF16 && tensor_cores && ne00 >= 1024) {
        const int64_t col_limit = cc >= 1200 ? 8 : 5;
        const int64_t len_limit = cc >= 1200 ? 6144 : 4096;
        if (ne11 <= col_limit && ne11 * ne01 * 256 <= (ne00 < len_limit ? ne00 : len_limit) * nsm) {
            return true;
        }
    }
    if (mma_800) {
        return tensor_cores && ne11 == 1;
    }
    if (src0->type == NABLA_TYPE_F16 && f16_tensor_cores_present(cc)) {
        return tensor_cores && ne11 <= 3;
    }
    // Reached by bf16 without mma_800, and by f16 on devices below cc 700.
    return ne11 <= MMVF_MAX_BATCH_SIZE;
}

bool nabla_cuda_mmvf_f16_fast_arith(int cc, nabla_cuda_arch_list archs) {
    return nabla_cuda_fast_fp16_available(nabla_cuda_highest_arch_in(cc, archs));
}

// Without fusion the record is empty, which launch planning reads as an unfused kernel. Otherwise
// the operands are checked on the host before their device form is built.
nabla_cuda_mm_fusion_args_device nabla_cuda_mmvf_fusion_record(const nabla_tensor * src0, const nabla_tensor * ids,
                                                               const nabla_tensor * dst,
                                                               const nabla_cuda_mm_fusion_args_host * fusion) {
    if (fusion == nullptr) {
        return {};
    }
    // Fusion works on a single result column: tokens lie along ne[2] with ids, columns along ne[1]
    // without.
    NABLA_ASSERT(!ids || dst->ne[2] == 1);
    NABLA_ASSERT(ids || dst->ne[1] == 1);
    NABLA_ASSERT((fusion->x_scale == nullptr && fusion->gate_scale == nullptr) || src0->type == NABLA_TYPE_F8_E4M3);
    nabla_cuda_mm_fusion_check_operands(fusion, src0, ids, dst);
    if (fusion->gate) {
        // the f8 kernel reads the gate weights in pairs
        NABLA_ASSERT(src0->type != NABLA_TYPE_F8_E4M3 || (uintptr_t) fusion->gate->data % alignof(uint16_t) == 0);
    }
    return nabla_cuda_mm_fusion_device_of(fusion);
}

// Checks types and packing, then restates the product as strides and counts in elements. Several
// limits, such as even strides, are left to nabla_cuda_mmvf_plan_launch.
nabla_cuda_mmvf_entry_plan nabla_cuda_mmvf_plan_entry(const nabla_tensor * src0, const nabla_tensor * src1,
                                                      const nabla_tensor * ids, const nabla_tensor * dst,
                                                      const nabla_cuda_mm_fusion_args_host * fusion,
                                                      const std::function<int()> & current_cc,
                                                      nabla_cuda_arch_list archs) {
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(!ids || ids->type == NABLA_TYPE_I32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t ts_src0 = nabla_type_size(src0->type);
    const size_t ts_src1 = nabla_type_size(src1->type);
    const size_t ts_dst = nabla_type_size(dst->type);

    // With ids, ne12 is the token count.
    NABLA_ASSERT(!ids || ne12 <= MMVF_MAX_BATCH_SIZE);
    NABLA_ASSERT(ne13 == ne3);
    NABLA_ASSERT(nb00 == ts_src0);
    NABLA_ASSERT(nb10 == ts_src1);
    NABLA_ASSERT(!ids || ids->nb[0] == nabla_type_size(ids->type));
    NABLA_ASSERT(nb0 == ts_dst);
    // Two f8 weights are loaded as one 16-bit value, so the address must be even.
    NABLA_ASSERT(src0->type != NABLA_TYPE_F8_E4M3 || (uintptr_t) src0->data % alignof(uint16_t) == 0);

    nabla_cuda_mmvf_entry_plan plan;
    // A fused gate needs the float accumulator: the epilogue combines two full-precision totals.
    const int cc = current_cc();
    const bool gate = fusion != nullptr && fusion->gate != nullptr;
    // Only 0 selects the half accumulator in the switch below, so the forced 10 gives f16 weights
    // the float one. The other weight types ignore prec when the pair is chosen.
    plan.prec = (!nabla_cuda_mmvf_f16_fast_arith(cc, archs) || gate) ? 10 : nabla_get_op_prec(dst);

    nabla_cuda_mmvf_args & a = plan.args;
    a.fusion = nabla_cuda_mmvf_fusion_record(src0, ids, dst, fusion);

    // Byte strides become element strides here, since the kernel does its pointer arithmetic on
    // typed pointers.
    const int64_t s01 = nb01 / ts_src0, s02 = nb02 / ts_src0, s03 = nb03 / ts_src0;
    const int64_t s11 = nb11 / ts_src1, s12 = nb12 / ts_src1, s13 = nb13 / ts_src1;
    const int64_t s1 = nb1 / ts_dst, s2 = nb2 / ts_dst, s3 = nb3 / ts_dst;
    const int64_t ids_stride = ids ? (int64_t) (ids->nb[1] / nabla_type_size(ids->type)) : 0;

    // With ids the tokens are the destination columns and the expert slots the channels.
    a.x = src0->data;
    a.y = (const float *) src1->data;
    a.ids = ids ? (const int32_t *) ids->data : nullptr;
    a.dst = (float *) dst->data;
    a.ncols = ne00;
    a.nrows = ne01;
    // For a dst with ne[1] = 8 and ne[2] = 3, ids give 3 columns (tokens) and 8 channels (expert
    // slots); without ids it is 8 columns and 3 channels. The column and channel strides below
    // swap in the same way and must stay in step.
    a.ncols_dst = ids ? ne2 : ne1;
    a.stride_row = s01;
    a.stride_col_y = ids ? s12 : s11;
    // This stride is range-checked already here; the others wait for the launch plan.
    a.stride_col_dst = narrow_i32(ids ? s2 : s1, "stride_col_dst");
    a.nchannels_x = ne02;
    // With ids the kernel takes the slot modulo this count, so ne11 = 1 lets all slots share one
    // activation row.
    a.nchannels_y = ids ? ne11 : ne12;
    a.nchannels_dst = ids ? ne1 : ne2;
    a.stride_channel_x = s02;
    a.stride_channel_y = ids ? s11 : s12;
    a.stride_channel_dst = ids ? s1 : s2;
    a.nsamples_x = ne03;
    a.nsamples_dst = ne3;
    a.stride_sample_x = s03;
    a.stride_sample_y = s13;
    a.stride_sample_dst = s3;
    a.ids_stride = ids_stride;

    switch (src0->type) {
        case NABLA_TYPE_F32: plan.pair = nabla_cuda_mmvf_pair::f32_f32; break;
        case NABLA_TYPE_F16:
            plan.pair = plan.prec != 0 ? nabla_cuda_mmvf_pair::f16_f32 : nabla_cuda_mmvf_pair::f16_f16;
            break;
        case NABLA_TYPE_BF16: plan.pair = nabla_cuda_mmvf_pair::bf16_f32; break;
        case NABLA_TYPE_F8_E4M3: plan.pair = nabla_cuda_mmvf_pair::f8_e4m3_f32; break;
        default: NABLA_ABORT("unsupported type: %s", nabla_type_name(src0->type));
    }
    return plan;
}

// The result holds the kernel's column count, the multi-token flag and the z extent. Five tokens
// with ids give {1, true, 5} and one token gives {1, false, 1}; three columns over two samples
// without ids give {3, false, 2}. Zero columns without ids abort.
nabla_cuda_mmvf_member nabla_cuda_mmvf_switch_choice(const nabla_cuda_mmvf_args & args) {
    const int64_t ncols_dst = args.ncols_dst;
    if (args.ids != nullptr) {
        // one token per z slice of the one-column kernel
        return {1, ncols_dst > 1, ncols_dst};
    }
    if (ncols_dst >= 1 && ncols_dst <= MMVF_MAX_BATCH_SIZE) {
        return {(int) ncols_dst, false, args.nsamples_dst};
    }
    NABLA_ABORT("fatal error");
}

// Picks the smallest block, in whole warps, that needs the fewest loop steps when each thread
// handles one pair per step. For ncols = 192 and warps of 32, blocks of 32, 64 and 96 need 3, 2
// and 1 steps, so 96 wins; 128 also needs 1, and the strict comparison keeps the smaller block.
int nabla_cuda_mmvf_block_size(int64_t ncols, int warp_size) {
    int best = warp_size;
    int64_t niter_best = (ncols + 2 * warp_size - 1) / (2 * warp_size);
    for (int b = 2 * warp_size; b <= NABLA_CUDA_MMVF_MAX_BLOCK_SIZE; b += warp_size) {
        const int64_t niter = (ncols + 2 * b - 1) / (2 * b);
        if (niter < niter_best) {
            best = b;
            niter_best = niter;
        }
    }
    return best;
}

// Checks the request against what the kernel assumes, then fills its arguments, the grid and the
// variant key. ncols_dst and multi_token_ids describe the kernel being launched, so they may
// differ from args.ncols_dst: with ids the kernel has one column.
nabla_cuda_mmvf_launch_plan nabla_cuda_mmvf_plan_launch(const nabla_cuda_mmvf_args & args, nabla_cuda_mmvf_pair pair,
                                                        int ncols_dst, bool multi_token_ids, int warp_size) {
    const int32_t * ids = args.ids;
    const int64_t ncols = args.ncols, nrows = args.nrows;
    const int64_t stride_row = args.stride_row, stride_col_y = args.stride_col_y;
    const int64_t nchannels_x = args.nchannels_x, nchannels_y = args.nchannels_y, nchannels_dst = args.nchannels_dst;
    const int64_t nsamples_x = args.nsamples_x, nsamples_dst = args.nsamples_dst;

    NABLA_ASSERT(ncols % 2 == 0);
    NABLA_ASSERT(stride_row % 2 == 0);
    NABLA_ASSERT(stride_col_y % 2 == 0);
    // Weights are broadcast over destination channels by division: with 8 destination and 2 weight
    // channels the ratio is 4, and channel 5 reads weight channel 1. A remainder would give a
    // channel index past the weights. Ids name the weight channel directly, so they are exempt.
    NABLA_ASSERT(ids || nchannels_dst % nchannels_x == 0);
    NABLA_ASSERT(nsamples_dst % nsamples_x == 0);
    // The kernel loads weights and activations as pairs of elements from every row, channel and
    // sample start: those must be pair-aligned too, or the loads fault on the device.
    const size_t ts_x = pair == nabla_cuda_mmvf_pair::f32_f32 ? 4 : pair == nabla_cuda_mmvf_pair::f8_e4m3_f32 ? 1 : 2;
    const int64_t stride_channel_x = args.stride_channel_x, stride_sample_x = args.stride_sample_x;
    const int64_t stride_channel_y = args.stride_channel_y, stride_sample_y = args.stride_sample_y;
    const void * x = args.x;
    const float * y = args.y;
    NABLA_ASSERT(stride_channel_x % 2 == 0 && stride_sample_x % 2 == 0);
    NABLA_ASSERT(stride_channel_y % 2 == 0 && stride_sample_y % 2 == 0);
    NABLA_ASSERT((uintptr_t) x % (2 * ts_x) == 0 && (uintptr_t) y % (2 * sizeof(float)) == 0);

    nabla_cuda_mmvf_launch_plan plan;
    nabla_cuda_mmvf_kernel_args & k = plan.kargs;
    const uint3 none = {0, 0, 0};
    // With ids the weight channel comes from the id table and only the activation channel needs a
    // modulo; without ids the activation channel equals the destination channel and only the ratio
    // is needed. The unused divisor stays zero.
    if (ids) {
        k.nchannels_y_fd = nabla_cuda_fastdiv_init((uint64_t) nchannels_y);
        k.channel_ratio_fd = none;
    } else {
        k.nchannels_y_fd = none;
        k.channel_ratio_fd = nabla_cuda_fastdiv_init((uint64_t) (nchannels_dst / nchannels_x));
    }
    k.sample_ratio_fd = nabla_cuda_fastdiv_init((uint64_t) (nsamples_dst / nsamples_x));

    const int block_size = nabla_cuda_mmvf_block_size(ncols, warp_size);
    const nabla_cuda_mm_fusion_args_device & f = args.fusion;
    // only a gate reads the second shared group, but the biases ask for it as well
    const bool second_group = f.x_bias != nullptr || f.gate != nullptr || f.gate_bias != nullptr;
    // Only a one-warp block takes several rows, and the number must divide nrows exactly, since
    // the grid is nrows / rows_per_block and a remainder would leave rows uncomputed. 12 rows give
    // 4 per block and 3 blocks; an odd count gives 1.
    int rows_per_block = 1;
    if (block_size == warp_size) {
        for (int r : {8, 4, 2}) {
            if (nrows % r == 0) {
                rows_per_block = r;
                break;
            }
        }
    }
    plan.rows_per_block = rows_per_block;
    // One float per warp lane, doubled for the second group: 128 or 256 bytes with warps of 32.
    plan.nbytes_shared = (size_t) warp_size * sizeof(float) * (second_group ? 2 : 1);
    // The kernel reads x as the row block, y as the destination channel, and z as the token or the
    // sample.
    plan.grid = dim3(narrow_extent(nrows / rows_per_block, "nrows / rows_per_block"),
                     narrow_extent(nchannels_dst, "nchannels_dst"), narrow_extent(args.nblocks_z, "nblocks_z"));
    plan.block = dim3((unsigned) block_size, (unsigned) rows_per_block, 1);

    (void) narrow_i32(nrows, "nrows");   // the kernel's row index
    // Row length and the activation column stride are counted in pairs; the other strides stay in
    // elements.
    k.ncols2 = narrow_i32(ncols / 2, "ncols / 2");
    k.stride_row = narrow_i32(stride_row, "stride_row");
    k.stride_col_y2 = narrow_i32(stride_col_y / 2, "stride_col_y / 2");
    k.stride_col_dst = narrow_i32(args.stride_col_dst, "stride_col_dst");
    k.stride_channel_x = narrow_i32(args.stride_channel_x, "stride_channel_x");
    k.stride_channel_y = narrow_i32(args.stride_channel_y, "stride_channel_y");
    k.stride_channel_dst = narrow_i32(args.stride_channel_dst, "stride_channel_dst");
    k.stride_sample_x = narrow_i32(args.stride_sample_x, "stride_sample_x");
    k.stride_sample_y = narrow_i32(args.stride_sample_y, "stride_sample_y");
    k.stride_sample_dst = narrow_i32(args.stride_sample_dst, "stride_sample_dst");
    k.ids_stride = narrow_i32(args.ids_stride, "ids_stride");
    // the kernel forms its channel and column offsets of y, dst and the biases as 32-bit products
    const int64_t last_col = (multi_token_ids ? args.nblocks_z : ncols_dst) - 1;
    // With ids the activation channel wraps at nchannels_y, so that count bounds it. Weight and
    // sample offsets are formed in 64 bits and need no such check.
    const int64_t last_channel_y = (ids ? nchannels_y : nchannels_dst) - 1;
    // With ids the bias row is chosen by expert, not by slot: 64 experts and 8 slots make row 63
    // the last one, well past the last destination channel.
    const int64_t last_bias_channel = (ids ? nchannels_x : nchannels_dst) - 1;
    (void) narrow_i32(last_channel_y * args.stride_channel_y, "the last activation channel's offset");
    (void) narrow_i32(last_col * stride_col_y, "the last activation column's offset");
    (void) narrow_i32((nchannels_dst - 1) * args.stride_channel_dst, "the last destination channel's offset");
    if (f.x_bias != nullptr || f.gate_bias != nullptr) {
        (void) narrow_i32(last_bias_channel * args.stride_channel_dst, "the last bias row's offset");
    }
    (void) narrow_i32(last_col * args.stride_col_dst, "the last destination column's offset");

    // Kernels exist only for block sizes that are multiples of 32, so a warp size that leads to
    // another size stops here.
    if (block_size % 32 != 0 || block_size < 32 || block_size > NABLA_CUDA_MMVF_MAX_BLOCK_SIZE) {
        NABLA_ABORT("fatal error");
    }
    // Wider than second_group: a scale alone needs the fused kernel but no second shared group.
    const bool has_fusion = f.x_bias != nullptr || f.gate != nullptr || f.gate_bias != nullptr ||
                            f.x_scale != nullptr || f.gate_scale != nullptr;
    if (ncols_dst > 1) {
        NABLA_ASSERT(!has_fusion && "fusion only supported for ncols_dst=1");
    }
    plan.variant = {pair, ncols_dst, block_size, has_fusion, multi_token_ids};
    return plan;
}

// A block size has four one-column kernels, fused or not and multi-token or not, but just the
// plain one for each larger column count. A change to the compiled kernels must be matched here.
bool nabla_cuda_mmvf_variant_exists(const nabla_cuda_mmvf_variant & v) {
    if ((int) v.pair < 0 || (int) v.pair >= NABLA_CUDA_MMVF_NPAIRS) {
        return false;
    }
    if (v.block_size < 32 || v.block_size > NABLA_CUDA_MMVF_MAX_BLOCK_SIZE || v.block_size % 32 != 0) {
        return false;
    }
    if (v.ncols_dst == 1) {
        return true;
    }
    return v.ncols_dst >= 2 && v.ncols_dst <= MMVF_MAX_BATCH_SIZE && !v.has_fusion && !v.multi_token_ids;
}
