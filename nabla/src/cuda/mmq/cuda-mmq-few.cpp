/*
 * Decides whether a product of quantized weights with a few activation columns takes the
 * few-column path, then sizes, prepares and queues it. The eligibility test looks at type,
 * architecture, column count, row length and alignment; the entry point assumes that it passed and
 * asserts only part of it again. From there the activations are quantized into a pooled buffer, an
 * instance (type, column groups, tiles, ids) is chosen, and its launcher is called on the same
 * stream. Two tables with the same column order, one for shared memory and one for launchers,
 * define which instances exist, and the helpers on tile count and stage size must agree with them.
 */
#include "cuda-mmq-few.h"

#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"
#include "core/cuda-context.h"
#include "core/cuda-pool.h"
#include "cuda-mmq-few-unit.h"
#include "mmv/cuda-mm-paths.h"
#include "mmv/cuda-mmvq-params.h"
#include "ops/convert/cuda-quantize.h"

namespace {

constexpr int ncols_max = MMQ_FEW_MAX_NCG * MMQ_FEW_NCOLS;

// Rounds up for a non-negative a and a positive b: 20 columns in groups of 8 give (20 + 7) / 8 =
// 3.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t i64_min(int64_t a, int64_t b) { return a < b ? a : b; }

// Shared memory of the instances by type: (1,1,ids), (1,1), (2,1), (2,2), (3,1); 0 where the
// instance does not exist.
struct shared_row {
    nabla_type type;
    size_t bytes[5];
};
// A zero here must go with a null launcher in launcher_rows and a false mmq_few_has_two_tiles:
// Q8_0 and Q6_K have no (2,2) entry in any of the three.
const shared_row shared_rows[] = {
    {NABLA_TYPE_Q8_0, {69632, 69632, 69632, 0, 34816}},      {NABLA_TYPE_Q3_K, {30720, 30720, 30720, 36864, 18432}},
    {NABLA_TYPE_Q4_K, {36864, 36864, 36864, 36864, 18432}},  {NABLA_TYPE_Q5_K, {45056, 45056, 45056, 45056, 22528}},
    {NABLA_TYPE_Q6_K, {46080, 46080, 46080, 0, 46080}},      {NABLA_TYPE_IQ4_NL, {36864, 36864, 36864, 36864, 18432}},
    {NABLA_TYPE_IQ3_S, {30720, 30720, 30720, 36864, 18432}}, {NABLA_TYPE_IQ4_XS, {34816, 34816, 34816, 45056, 22528}},
};

// Maps an instance to its column in both shared_rows and launcher_rows, so a reordering has to
// touch all three. Plain (2,2) gives 3; a combination without a column, such as ids with two
// column groups, gives -1, which callers turn into 0 bytes or a null launcher.
int variant_column(const nabla_cuda_mmq_few_instance & inst) {
    if (inst.has_ids) {
        return inst.ncg == 1 && inst.nmt == 1 ? 0 : -1;
    }
    if (inst.ncg == 1 && inst.nmt == 1) {
        return 1;
    }
    if (inst.ncg == 2) {
        return inst.nmt == 1 ? 2 : inst.nmt == 2 ? 3 : -1;
    }
    return inst.ncg == 3 && inst.nmt == 1 ? 4 : -1;
}

// The tensor that owns t's memory.
const nabla_tensor * owner(const nabla_tensor * t) { return t->view_src ? t->view_src : t; }

}   // namespace

int mmq_few_nbytes_unit(nabla_type type) { return nabla_cuda_few_unit_bytes(type); }

// Smallest column count at which a plain product takes this path on architectures other than 1210:
// Q4_K is refused at 3 columns and admitted at 4. The 0 for other types would admit any count, so
// the caller has to reject those types first by their zero unit size.
int mmq_few_min_cols_plain(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_Q8_0: return 5;
        case NABLA_TYPE_Q3_K: return 3;
        case NABLA_TYPE_Q4_K: return 4;
        case NABLA_TYPE_Q5_K: return 3;
        case NABLA_TYPE_Q6_K: return 4;
        case NABLA_TYPE_IQ4_NL: return 4;
        case NABLA_TYPE_IQ3_S: return 5;
        case NABLA_TYPE_IQ4_XS: return 6;
        default: return 0;
    }
}

// Must be true exactly for the types built with two_tiles below; otherwise the choice of instance
// could name a (2,2) launcher that is null.
bool mmq_few_has_two_tiles(nabla_type type) {
    return mmq_few_nbytes_unit(type) != 0 && type != NABLA_TYPE_Q8_0 && type != NABLA_TYPE_Q6_K;
}

// Number of 256-value units an instance takes per step; the row length must be a multiple of it. A
// Q4_K product with one column group needs multiples of 512 values, while Q6_K, three groups or
// two tiles get by with 256.
int mmq_few_nunits_stage(nabla_type type, int ncg, int nmt) {
    return type == NABLA_TYPE_Q6_K || ncg > 2 || nmt > 1 ? 1 : 2;
}

size_t mmq_few_nbytes_shared(const nabla_cuda_mmq_few_instance & inst) {
    const int col = variant_column(inst);
    if (col < 0) {
        return 0;
    }
    for (const shared_row & r : shared_rows) {
        if (r.type == inst.type) {
            return r.bytes[col];
        }
    }
    return 0;
}

// Two tiles double the rows per block to 32, so the threshold asks for at least one full block per
// nsm: with nsm = 128 it takes 4096 rows, which make 128 blocks. Only two column groups have such
// an instance.
int mmq_few_get_nmt_on(nabla_type type, int ncg, int64_t nrows, int nsm) {
    return mmq_few_has_two_tiles(type) && ncg == 2 && nrows >= 32 * (int64_t) nsm ? 2 : 1;
}

int mmq_few_get_nmt(nabla_type type, int ncg, int64_t nrows) {
    return mmq_few_get_nmt_on(type, ncg, nrows, nabla_cuda_info().devices[nabla_cuda_get_device()].nsm);
}

// Checks the base address and the strides of dimensions 1 to 3, so that each row, matrix and batch
// starts on the boundary. The element stride nb[0] is left out, since it may be smaller than the
// alignment.
bool nabla_cuda_tensor_is_aligned(const nabla_tensor * tensor, size_t alignment) {
    NABLA_ASSERT(tensor != nullptr);
    if ((uintptr_t) tensor->data % alignment != 0) {
        return false;
    }
    for (int i = 1; i < 4; ++i) {
        if (tensor->nb[i] % alignment != 0) {
            return false;
        }
    }
    return true;
}

// Upper bound on the tiles, needed before the routing is known. An expert with c columns fills 1 +
// (c - 1) / 8 tiles, so the worst case spreads the slots over as many experts as possible and
// packs the rest by eights. The other bound holds because a token adds at most one column per
// expert. With 8 experts, 20 tokens and 2 slots: routed 40, in_use 8, min(8 * 3, 8 + 32 / 8) = 12.
int64_t nabla_cuda_mmq_few_max_tiles(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used) {
    const int64_t routed = n_tokens * n_expert_used;
    const int64_t in_use = i64_min(routed, n_experts);
    return i64_min(n_experts * ceil_div(n_tokens, MMQ_FEW_NCOLS), in_use + (routed - in_use) / MMQ_FEW_NCOLS);
}

bool nabla_cuda_should_use_mmq_few_on(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids,
                                      const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs) {
    const int cc = dev.cc;
    if (cc >= 0x100000 || cc < 800 || cc >= 1300) {
        return false;
    }
    // A 1210 device qualifies only if 1210 is also the architecture picked for it from archs,
    // since the thresholds below are chosen by cc alone.
    if (cc == 1210 && nabla_cuda_highest_arch_in(cc, archs) != 1210) {
        return false;
    }
    const nabla_type type = src0->type;
    const int unit = mmq_few_nbytes_unit(type);
    if (unit == 0) {
        return false;
    }
    if (!ids && src0->ne[0] < 2048) {
        return false;
    }
    int min_cols;
    if (cc == 1210) {
        min_cols = type == NABLA_TYPE_IQ4_XS || type == NABLA_TYPE_IQ4_NL ? 8 : 2;
    } else if (ids) {
        // The path starts one token above the batch limit of the mmvq route, so the two ranges
        // neither overlap nor leave a gap: a limit of 4 gives min_cols 5. A negative limit refuses
        // the type.
        const int max_batch = nabla_cuda_mmvq_mmid_max_batch_in(type, cc, archs);
        if (max_batch < 0) {
            return false;
        }
        min_cols = max_batch + 1;
    } else {
        min_cols = mmq_few_min_cols_plain(type);
    }
    const int64_t ncols = ids ? ids->ne[1] : src1->ne[1];
    if (ncols < min_cols || ncols > ncols_max) {
        return false;
    }
    // with ids, one activation row per token (shared by its slots): a slot repeating an expert is
    // given the product of the slot it repeats, which is its own only then
    if (ids && src1->ne[1] != 1) {
        return false;
    }
    // These must come out as nabla_cuda_mmq_few_choose will pick them, because the stage size
    // depends on them and the launch plan asserts the row length against it.
    int ncg = 1, nmt = 1;
    if (ids) {
        // The id path needs 8 bytes per expert plus 4 within dev.smpb: 128 experts take 1028
        // bytes.
        if ((size_t) src0->ne[2] * 8 + 4 > dev.smpb) {
            return false;
        }
    } else {
        ncg = (int) ceil_div(ncols, MMQ_FEW_NCOLS);
        nmt = mmq_few_get_nmt_on(type, ncg, src0->ne[1], dev.nsm);
    }
    const int stage = mmq_few_nunits_stage(type, ncg, nmt);
    if (src0->ne[0] % (MMQ_FEW_UNIT * stage) != 0) {
        return false;
    }
    // The alignment follows the bytes of one step. Q4_K steps by 2 * 144 = 288 bytes, a multiple
    // of 16, and needs 16; IQ4_XS with three groups steps by 136 and needs 4; Q6_K steps by 210
    // and needs only 2.
    const size_t weight_alignment = (unit * stage) % 16 == 0 ? 16 : nabla_type_size(type) % 4 == 0 ? 4 : 2;
    return nabla_cuda_tensor_is_aligned(src0, weight_alignment) && nabla_cuda_tensor_is_aligned(src1, 16);
}

bool nabla_cuda_should_use_mmq_few(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids,
                                   int cc) {
    const nabla_cuda_device_info & info = nabla_cuda_info();
    if (info.device_count <= 0) {
        return false;
    }
    // Works on a copy, so the cc asked about replaces the current device's own while nsm and smpb
    // stay those of the device.
    nabla_cuda_device_entry dev = info.devices[nabla_cuda_get_device()];
    dev.cc = cc;
    return nabla_cuda_should_use_mmq_few_on(src0, src1, ids, dev, nabla_cuda_compiled_archs());
}

nabla_cuda_mmq_few_instance nabla_cuda_mmq_few_choose(nabla_type type, int ncg, bool has_ids, int64_t ne01, int nsm) {
    if (mmq_few_nbytes_unit(type) == 0) {
        NABLA_ABORT("unsupported type for few-row MMQ");
    }
    if (has_ids) {
        return {type, 1, 1, true};
    }
    switch (ncg) {
        case 1: return {type, 1, 1, false};
        case 2: return {type, 2, mmq_few_get_nmt_on(type, 2, ne01, nsm), false};
        case 3: return {type, 3, 1, false};
        default: NABLA_ABORT("fatal error");
    }
}

nabla_cuda_mmq_few_launch_plan nabla_cuda_mmq_few_plan_launch(const nabla_cuda_mmq_few_instance & inst,
                                                              const nabla_tensor * src0, const nabla_tensor * src1,
                                                              const nabla_tensor * dst, const void * y,
                                                              const int32_t * tiles, int64_t ntiles, int warp_size) {
    const nabla_type type = inst.type;
    const int ncg = inst.ncg, nmt = inst.nmt;
    const int64_t nunits = src0->ne[0] / MMQ_FEW_UNIT;
    NABLA_ASSERT(nunits % mmq_few_nunits_stage(type, ncg, nmt) == 0);
    nabla_cuda_mmq_few_launch_plan p;
    // With ids, rows shorter than 8 units (2048 values) get 64 rows per block instead of 16, so
    // that a block has enough work: 1000 rows of 1024 values make 16 blocks, not 63.
    p.rows_per_block = inst.has_ids ? (nunits >= 8 ? 16 : 64) : 16 * nmt;
    const uint32_t row_blocks = (uint32_t) ceil_div(src0->ne[1], p.rows_per_block);
    p.grid = inst.has_ids ? dim3(row_blocks, (uint32_t) ntiles, (uint32_t) src1->ne[3])
                          : dim3(row_blocks, (uint32_t) src1->ne[2], (uint32_t) src1->ne[3]);
    p.block = dim3((uint32_t) warp_size, 4, 1);
    p.nbytes_shared = mmq_few_nbytes_shared(inst);

    nabla_cuda_mmq_few_kernel_args & a = p.args;
    a.x = (const char *) src0->data;
    a.y = y;
    a.dst = (float *) dst->data;
    a.nunits = (int32_t) nunits;
    a.nrows_x = (int32_t) src0->ne[1];
    a.ncols_dst = (int32_t) dst->ne[1];
    // Weight strides stay in bytes because a quantized row has no per-value address; destination
    // strides are counted in floats.
    a.stride_row_x = (int64_t) src0->nb[1];
    a.stride_col_dst = (int32_t) (dst->nb[1] / sizeof(float));
    // Ratios above 1 reuse a weight matrix for several activation matrices. The entry plan asserts
    // exact division only without ids.
    a.channel_ratio = (int32_t) (src1->ne[2] / src0->ne[2]);
    a.stride_channel_x = (int64_t) src0->nb[2];
    a.stride_channel_dst = (int32_t) (dst->nb[2] / sizeof(float));
    a.sample_ratio = (int32_t) (src1->ne[3] / src0->ne[3]);
    a.stride_sample_x = (int64_t) src0->nb[3];
    a.stride_sample_dst = (int32_t) (dst->nb[3] / sizeof(float));
    const nabla_tensor * o = owner(src0);
    a.x_is_weights = o->buffer != nullptr &&
                     nabla_backend_buffer_get_usage(o->buffer) == NABLA_BACKEND_BUFFER_USAGE_WEIGHTS &&
                     (src0->flags & NABLA_TENSOR_FLAG_PARAM) == 0;
    a.tiles = tiles;
    return p;
}

nabla_cuda_mmq_few_entry_plan nabla_cuda_mmq_few_plan_entry(const nabla_tensor * src0, const nabla_tensor * src1,
                                                            const nabla_tensor * ids, const nabla_tensor * dst) {
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0];
    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne1 = dst->ne[1], ne3 = dst->ne[3];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nb00 == nabla_type_size(src0->type));
    NABLA_ASSERT(nb10 == sizeof(float));
    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(ne00 % QK_K == 0);
    nabla_cuda_mmq_few_entry_plan p;
    p.layout = nabla_cuda_few_layout(src0->type);
    // Counted with QK_K here and with MMQ_FEW_UNIT in the launch plan; the two must be equal, or y
    // would not be sized for the units the kernel reads.
    p.nunits = ne00 / QK_K;
    p.ncg = ids ? 1 : (int) ceil_div(ne11, MMQ_FEW_NCOLS);
    if (ids) {
        NABLA_ASSERT(ids->type == NABLA_TYPE_I32);
        NABLA_ASSERT(ids->nb[0] == nabla_type_size(ids->type));
        NABLA_ASSERT(ne1 == ids->ne[0] && ne13 == 1 && ne3 == 1);
        p.max_tiles = nabla_cuda_mmq_few_max_tiles(ne02, ids->ne[1], ids->ne[0]);
        p.tiles_bytes = 40 * (size_t) p.max_tiles;
        // One 2304-byte block per unit and tile: 8 columns of 256 one-byte codes, plus 4 bytes of
        // scale data for each column and 32-value group (2048 + 256).
        p.y_bytes = (size_t) (p.nunits * p.max_tiles) * 2304;
    } else {
        // clang-format off
        NABLA_ASSERT(ne11 <= MMQ_FEW_MAX_NCG*MMQ_FEW_NCOLS);
        // clang-format on
        NABLA_ASSERT(ne12 % ne02 == 0 && ne13 % ne03 == 0);
        p.y_bytes = (size_t) (p.ncg * p.nunits * ne13 * ne12) * 2304;
    }
    return p;
}

// Quantization, product and repeat filling are queued on one stream in this order, each reading
// what the one before wrote. Without ids, tiles is never allocated and the tile count passed is 0.
void nabla_cuda_mul_mat_q_few(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                              const nabla_tensor * ids, nabla_tensor * dst) {
    const nabla_cuda_mmq_few_entry_plan p = nabla_cuda_mmq_few_plan_entry(src0, src1, ids, dst);
    cudaStream_t stream = ctx.stream();
    nabla_cuda_pool_alloc<int32_t> tiles(ctx.pool());
    nabla_cuda_pool_alloc<char> y(ctx.pool());
    if (ids) {
        tiles.alloc(p.tiles_bytes / sizeof(int32_t));
        y.alloc(p.y_bytes);
        nabla_cuda_quantize_mmq_few_id_q8_1((const float *) src1->data, (const int32_t *) ids->data, y.get(),
                                            tiles.get(), p.layout, src0->ne[0], (int64_t) (src1->nb[1] / 4),
                                            (int64_t) (src1->nb[2] / 4), src1->ne[1], src0->ne[2], ids->ne[0],
                                            ids->ne[1], (int64_t) (ids->nb[1] / 4), p.max_tiles, stream);
    } else {
        y.alloc(p.y_bytes);
        nabla_cuda_quantize_mmq_few_q8_1((const float *) src1->data, y.get(), p.layout, src1->ne[0],
                                         (int64_t) (src1->nb[1] / 4), (int64_t) (src1->nb[2] / 4),
                                         (int64_t) (src1->nb[3] / 4), src1->ne[1], src1->ne[2], src1->ne[3], stream);
    }
    const int nsm = nabla_cuda_info().devices[nabla_cuda_get_device()].nsm;
    const nabla_cuda_mmq_few_instance inst =
        nabla_cuda_mmq_few_choose(src0->type, p.ncg, ids != nullptr, src0->ne[1], nsm);
    nabla_cuda_mmq_few_launcher(inst)(src0, src1, dst, y.get(), stream, tiles.get(), ids ? p.max_tiles : 0);
    if (ids) {
        // a token naming an expert in several slots formed one column: the others get its product
        nabla_cuda_few_id_fill_repeats((const int32_t *) ids->data, (float *) dst->data, (int64_t) (ids->nb[1] / 4),
                                       (int64_t) (dst->nb[1] / sizeof(float)), (int64_t) (dst->nb[2] / sizeof(float)),
                                       src0->ne[2], ids->ne[0], ids->ne[1], src0->ne[1], stream);
    }
}

// ---------------------------------------------------------------------------------------------
// launcher table: naming every instance makes a missing one a link error
// ---------------------------------------------------------------------------------------------

namespace {

struct launcher_row {
    nabla_type type;
    nabla_cuda_mmq_few_launch_fn fn[5];   // the columns of shared_rows
};

template <int type> constexpr launcher_row one_tile() {
    return {(nabla_type) type,
            {&launch_mul_mat_q_few<type, 1, 1, true>, &launch_mul_mat_q_few<type, 1, 1, false>,
             &launch_mul_mat_q_few<type, 2, 1, false>, nullptr, &launch_mul_mat_q_few<type, 3, 1, false>}};
}

// Fills the one slot that one_tile leaves null, the plain (2,2) instance.
template <int type> constexpr launcher_row two_tiles() {
    launcher_row r = one_tile<type>();
    r.fn[3] = &launch_mul_mat_q_few<type, 2, 2, false>;
    return r;
}

const launcher_row launcher_rows[] = {
    one_tile<NABLA_TYPE_Q8_0>(),   two_tiles<NABLA_TYPE_Q3_K>(),   two_tiles<NABLA_TYPE_Q4_K>(),
    two_tiles<NABLA_TYPE_Q5_K>(),  one_tile<NABLA_TYPE_Q6_K>(),    two_tiles<NABLA_TYPE_IQ4_NL>(),
    two_tiles<NABLA_TYPE_IQ3_S>(), two_tiles<NABLA_TYPE_IQ4_XS>(),
};

}   // namespace

// Null for an unknown type or a combination without an instance. The entry point calls the result
// unchecked, relying on nabla_cuda_mmq_few_choose to name only instances present in the table.
nabla_cuda_mmq_few_launch_fn nabla_cuda_mmq_few_launcher(const nabla_cuda_mmq_few_instance & inst) {
    const int col = variant_column(inst);
    if (col < 0) {
        return nullptr;
    }
    for (const launcher_row & r : launcher_rows) {
        if (r.type == inst.type) {
            return r.fn[col];
        }
    }
    return nullptr;
}
