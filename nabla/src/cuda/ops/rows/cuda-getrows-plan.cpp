/*
 * Turns a row gather, given as raw pointers, extents and byte strides, into a launch plan: kernel,
 * grid, block size and kernel arguments. The table type's family decides the path: scalar types
 * choose among five kernels by row width, alignment and amount of work, while each block family
 * has one kernel. Graph nodes and the expert product's gather and scatter are first reduced to the
 * same call struct, so they share one planner. The plannable test repeats the type, stride and
 * batch checks as plain returns before it runs that planner.
 */
#include "cuda-getrows-plan.h"

#include "core/cuda-fastdiv.h"

#include <algorithm>
#include <limits>

namespace {

enum class family {
    scalar,
    blocks,
    super_blocks
};

struct src_row {
    nabla_type type;
    family fam;
    int threads;   // super-block family: threads per CUDA block
};

// A type listed here counts as supported, so a new entry also needs a launcher. Only the
// super-block path reads the thread count; the other two paths set 256 themselves.
const src_row src_rows[] = {
    {NABLA_TYPE_F32, family::scalar, 256},          {NABLA_TYPE_F16, family::scalar, 256},
    {NABLA_TYPE_BF16, family::scalar, 256},         {NABLA_TYPE_I32, family::scalar, 256},
    {NABLA_TYPE_F8_E4M3, family::scalar, 256},      {NABLA_TYPE_Q4_0, family::blocks, 256},
    {NABLA_TYPE_Q4_1, family::blocks, 256},         {NABLA_TYPE_Q5_0, family::blocks, 256},
    {NABLA_TYPE_Q5_1, family::blocks, 256},         {NABLA_TYPE_Q8_0, family::blocks, 256},
    {NABLA_TYPE_MXFP8, family::blocks, 256},        {NABLA_TYPE_Q2_0, family::blocks, 256},
    {NABLA_TYPE_Q1_0, family::blocks, 256},         {NABLA_TYPE_Q2_K, family::super_blocks, 64},
    {NABLA_TYPE_Q3_K, family::super_blocks, 64},    {NABLA_TYPE_Q4_K, family::super_blocks, 32},
    {NABLA_TYPE_Q5_K, family::super_blocks, 64},    {NABLA_TYPE_Q6_K, family::super_blocks, 64},
    {NABLA_TYPE_IQ2_XXS, family::super_blocks, 32}, {NABLA_TYPE_IQ2_XS, family::super_blocks, 32},
    {NABLA_TYPE_IQ2_S, family::super_blocks, 32},   {NABLA_TYPE_IQ3_XXS, family::super_blocks, 32},
    {NABLA_TYPE_IQ3_S, family::super_blocks, 32},   {NABLA_TYPE_IQ1_S, family::super_blocks, 32},
    {NABLA_TYPE_IQ1_M, family::super_blocks, 32},   {NABLA_TYPE_IQ4_XS, family::super_blocks, 32},
    {NABLA_TYPE_IQ4_NL, family::super_blocks, 32},  {NABLA_TYPE_MXFP4, family::super_blocks, 32},
};

const src_row * find_src(nabla_type type) {
    for (const src_row & r : src_rows) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

// CUDA's limit for a grid's y and z extents. The x extent may be far larger, so the plans put the
// row count ne10 there unclamped.
constexpr int64_t grid_yz_max = 65535;

// The launchers' shared start: the batch extents and the strides in kernel units.
void common_args(const nabla_cuda_get_rows_call & c, int64_t dst_unit, nabla_cuda_get_rows_args & a) {
    const int64_t ne11 = c.ne11, ne12 = c.ne12;
    // This must precede the next check, which divides by ne12.
    NABLA_ASSERT(ne12 > 0);
    // Keeps ne11 * ne12 within 32 bits without forming the product: for ne12 = 3, ne11 may be at
    // most 1431655765.
    NABLA_ASSERT(ne11 <= std::numeric_limits<uint32_t>::max() / ne12);
    a.src0 = (const char *) c.src0;
    a.src1 = (const int32_t *) c.src1;
    a.dst = (char *) c.dst;
    a.ne11 = ne11;
    a.ne12_fd = nabla_cuda_fastdiv_init((uint64_t) ne12);
    // Destination strides count units of dst_unit bytes: nb1 = 4096 becomes 1024 for floats and
    // 256 for 16-byte vectors. The table strides below stay in bytes.
    a.s1 = (int64_t) c.nb1 / dst_unit;
    a.s2 = (int64_t) c.nb2 / dst_unit;
    a.s3 = (int64_t) c.nb3 / dst_unit;
    a.nb01 = (int64_t) c.nb01;
    a.nb02 = (int64_t) c.nb02;
    a.nb03 = (int64_t) c.nb03;
    // Index strides count int32 elements, hence the division by 4.
    a.s10 = (int64_t) c.nb10 / 4;
    a.s11 = (int64_t) c.nb11 / 4;
    a.s12 = (int64_t) c.nb12 / 4;
}

uint32_t clamp_yz(int64_t v) { return (uint32_t) std::min(v, grid_yz_max); }

bool multiple_of(const void * p, size_t m) { return (uintptr_t) p % m == 0; }

void plan_scalar(const nabla_cuda_get_rows_call & c, nabla_cuda_get_rows_plan & p) {
    const int64_t ts = (int64_t) nabla_type_size(c.src0_type), td = (int64_t) nabla_type_size(c.dst_type);
    const bool same = c.src0_type == c.dst_type;
    // Values per 16-byte vector: 4 for f32, 8 for f16.
    const int64_t V = 16 / ts;
    // Vector copies need equal types, a row of whole vectors, and both pointers and every stride a
    // multiple of 16, because a row address is the base plus any mix of strides. An f32 row of 6
    // values fails, as 6 % 4 is not 0.
    const bool aligned = same && c.ne00 % V == 0 && multiple_of(c.src0, 16) && multiple_of(c.dst, 16) &&
                         c.nb01 % 16 == 0 && c.nb02 % 16 == 0 && c.nb03 % 16 == 0 && c.nb1 % 16 == 0 &&
                         c.nb2 % 16 == 0 && c.nb3 % 16 == 0;
    common_args(c, td, p.args);
    const int64_t u = aligned ? c.ne00 / V : c.ne00;
    const int64_t batches = c.ne11 * c.ne12;
    const int64_t total = u * c.ne10 * batches;
    // An empty gather leaves before a fast division is prepared for a zero divisor or a grid gets
    // a zero extent. A zero ne12 never reaches this point, since common_args asserts against it.
    if (total == 0) {
        p.launch = false;
        return;
    }
    p.block = 256;
    // Narrow rows would leave most of a 256-thread block idle, so one flat range covers all rows.
    // An aligned f32 row of 256 values gives u = 64 and qualifies; the same row with a conversion
    // gives u = 256 and does not. The total has to fit in an int32.
    if (u <= 64 && total <= std::numeric_limits<int32_t>::max()) {
        p.kernel = aligned ? nabla_cuda_get_rows_kernel::flat_vec : nabla_cuda_get_rows_kernel::flat;
        if (aligned) {
            // The first call filled the destination strides in elements; flat_vec needs them in
            // 16-byte units.
            common_args(c, 16, p.args);
        }
        p.args.row = u;
        p.args.n = (uint32_t) total;
        p.args.u_fd = nabla_cuda_fastdiv_init((uint64_t) u);
        p.args.ne10_fd = nabla_cuda_fastdiv_init((uint64_t) c.ne10);
        // With u = 64 and 100 rows, total is 6400 and the grid has 25 blocks.
        p.grid = {(uint32_t) ((total + 255) / 256), 1, 1};
        return;
    }
    const uint32_t gz = clamp_yz(batches);
    if (same) {
        const int64_t g = (c.ne00 / V + 255) / 256;
        // Vectors are used from 128 blocks of work upwards. An f32 row of 4096 values is 1024
        // vectors, so g = 4 and 32 rows reach the limit, while 31 rows fall through to the element
        // kernel. The destination strides remain in elements here, unlike for flat_vec.
        if (aligned && g * c.ne10 * batches >= 128) {
            p.kernel = nabla_cuda_get_rows_kernel::vec;
            p.args.row = c.ne00 / V;
            p.grid = {(uint32_t) c.ne10, clamp_yz(g), gz};
            return;
        }
    } else {
        // The wider type fills 16 bytes and the narrower one less: f16 to f32 gives N = 4, with 8
        // bytes read and 16 written per group. Each side therefore needs alignment only to its own
        // group size, vs or vd.
        const int64_t N = 16 / std::max(ts, td);
        const int64_t g = (c.ne00 / N + 255) / 256;
        const size_t vs = (size_t) (N * ts), vd = (size_t) (N * td);
        if (g * c.ne10 * batches >= 128 && c.ne00 % N == 0 && multiple_of(c.src0, vs) && c.nb01 % vs == 0 &&
            c.nb02 % vs == 0 && c.nb03 % vs == 0 && multiple_of(c.dst, vd) && c.nb1 % vd == 0 && c.nb2 % vd == 0 &&
            c.nb3 % vd == 0) {
            p.kernel = nabla_cuda_get_rows_kernel::convert_vec;
            p.N = (int) N;
            p.args.row = c.ne00 / N;
            p.grid = {(uint32_t) c.ne10, clamp_yz(g), gz};
            return;
        }
    }
    // The fallback for wide rows that are misaligned, not divisible into groups or too few for the
    // vector kernels. It needs no alignment beyond that of the elements.
    p.kernel = nabla_cuda_get_rows_kernel::element;
    p.args.row = c.ne00;
    p.grid = {(uint32_t) c.ne10, clamp_yz((c.ne00 + 255) / 256), gz};
}

}   // namespace

// The planner and the plannable test use only the sign, to accept or refuse a destination type.
int nabla_cuda_get_rows_dst_index(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_I32: return 0;
        case NABLA_TYPE_F32: return 1;
        case NABLA_TYPE_F16: return 2;
        case NABLA_TYPE_BF16: return 3;
        default: return -1;
    }
}

bool nabla_cuda_get_rows_src_supported(nabla_type type) { return find_src(type) != nullptr; }

// The destination type is checked before the table type, so when both are unsupported the message
// names the destination.
nabla_cuda_get_rows_plan nabla_cuda_plan_get_rows(const nabla_cuda_get_rows_call & c) {
    if (nabla_cuda_get_rows_dst_index(c.dst_type) < 0) {
        NABLA_ABORT("%s: unsupported dst type: %s\n", "get_rows_cuda", nabla_type_name(c.dst_type));
    }
    const src_row * sr = find_src(c.src0_type);
    if (sr == nullptr) {
        NABLA_ABORT("%s: unsupported src0 type: %s\n", "nabla_cuda_get_rows_switch_src0_type",
                    nabla_type_name(c.src0_type));
    }
    nabla_cuda_get_rows_plan p = {};
    p.launch = true;
    const int64_t ne00 = c.ne00;
    const int64_t td = (int64_t) nabla_type_size(c.dst_type);
    switch (sr->fam) {
        case family::scalar: plan_scalar(c, p); break;
        case family::blocks:
            // Each thread decodes a pair of columns, so an odd row length would leave half a pair.
            NABLA_ASSERT(ne00 % 2 == 0);
            common_args(c, td, p.args);
            p.kernel = nabla_cuda_get_rows_kernel::quant;
            p.args.row = ne00;
            p.block = 256;
            // 256 threads with two columns each cover 512 columns: a row of 4096 takes 8 blocks
            // along y.
            p.grid = {(uint32_t) c.ne10, clamp_yz((ne00 + 511) / 512), clamp_yz(c.ne11 * c.ne12)};
            break;
        case family::super_blocks:
            NABLA_ASSERT(ne00 % QK_K == 0);
            common_args(c, td, p.args);
            p.kernel = nabla_cuda_get_rows_kernel::kq;
            p.args.row = ne00;
            p.block = (uint32_t) sr->threads;
            // One block along y per super-block: a row of 4096 values takes 16. The assertion
            // above makes this division exact.
            p.grid = {(uint32_t) c.ne10, clamp_yz(ne00 / QK_K), clamp_yz(c.ne11 * c.ne12)};
            break;
    }
    return p;
}

nabla_cuda_get_rows_call nabla_cuda_get_rows_node_call(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const int64_t ne13 = src1->ne[3];
    NABLA_ASSERT(src1->type == NABLA_TYPE_I32);
    // The call struct has three index extents and no place for a fourth.
    NABLA_ASSERT(ne13 == 1);
    // The call carries no stride for dimension 0 of the table or destination, so their elements
    // must be packed.
    NABLA_ASSERT(src0->nb[0] == nabla_type_size(src0->type));
    NABLA_ASSERT(src1->nb[0] == nabla_type_size(src1->type));
    NABLA_ASSERT(dst->nb[0] == nabla_type_size(dst->type));
    // The initialiser is positional and many neighbouring fields share a type, so a swapped pair
    // would still compile; keep the order of nabla_cuda_get_rows_call.
    return {src0->data,  src0->type,  src1->data,  dst->data,   dst->type,   src0->ne[0],
            src0->nb[1], src0->nb[2], src0->nb[3], src1->ne[0], src1->ne[1], src1->ne[2],
            src1->nb[0], src1->nb[1], src1->nb[2], dst->nb[1],  dst->nb[2],  dst->nb[3]};
}

bool nabla_cuda_get_rows_node_plannable(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    // the node's checks, then the launchers' (the fast division takes divisors up to 2^31)
    if (src1->type != NABLA_TYPE_I32 || src1->ne[3] != 1 || src0->nb[0] != nabla_type_size(src0->type) ||
        src1->nb[0] != nabla_type_size(src1->type) || dst->nb[0] != nabla_type_size(dst->type)) {
        return false;
    }
    // These tests must come before the planner runs, because it aborts on an unsupported type
    // instead of returning an answer.
    if (nabla_cuda_get_rows_dst_index(dst->type) < 0 || !nabla_cuda_get_rows_src_supported(src0->type)) {
        return false;
    }
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    if (ne12 <= 0 || ne12 > ((int64_t) 1 << 31) || ne11 > (int64_t) std::numeric_limits<uint32_t>::max() / ne12) {
        return false;
    }
    // (the grid's extents are formed in 32 bits: no wrap may hide a count past them)
    if (src1->ne[0] > INT32_MAX || nabla_nelements(dst) / 256 >= INT32_MAX) {
        return false;
    }
    const nabla_cuda_get_rows_plan p = nabla_cuda_plan_get_rows(nabla_cuda_get_rows_node_call(dst));
    // An empty gather passes without a grid check, as its grid was left at zero.
    return !p.launch || (p.grid.x >= 1 && p.grid.x <= (uint32_t) INT32_MAX && p.grid.y >= 1 &&
                         p.grid.y <= grid_yz_max && p.grid.z >= 1 && p.grid.z <= grid_yz_max);
}

nabla_cuda_get_rows_call nabla_cuda_mm_id_gather_call(const nabla_tensor * src1, const int32_t * ids_to_sorted,
                                                      void * src1_sorted, nabla_type t, int64_t ne_get_rows) {
    // The output is dense, so its strides follow from the converted type, not from src1: 4096
    // values as f16 make rows of 8192 bytes, and 100 rows make a matrix stride of 819200.
    const size_t row = (size_t) src1->ne[0] * nabla_type_size(t);
    const size_t ids_bytes = sizeof(int32_t) * (size_t) ne_get_rows;
    // row indices count from src1's first row; one index matrix, so the matrix strides are unused
    return {src1->data,
            src1->type,
            ids_to_sorted,
            src1_sorted,
            t,
            src1->ne[0],
            src1->nb[1],
            0,
            0,
            ne_get_rows,
            1,
            1,
            sizeof(int32_t),
            ids_bytes,
            ids_bytes,
            row,
            row * (size_t) ne_get_rows,
            row * (size_t) ne_get_rows};
}

// The scatter is itself a gather: each destination row looks up which sorted row it takes, so no
// two writes meet. With 2 experts used and 3 tokens the index list has 6 entries, and entry 2 * 2
// + 1 = 5 names the sorted row for slot 1 of token 2.
nabla_cuda_get_rows_call nabla_cuda_mm_id_scatter_call(const nabla_tensor * dst, const float * dst_sorted,
                                                       const int32_t * ids_from_sorted) {
    const int64_t n_expert_used = dst->ne[1];
    const int64_t n_tokens = dst->ne[2];
    const size_t row = sizeof(float) * (size_t) dst->ne[0];
    // positions count over all sorted rows: the sorted results are one matrix for every token
    return {dst_sorted,
            NABLA_TYPE_F32,
            ids_from_sorted,
            dst->data,
            NABLA_TYPE_F32,
            dst->ne[0],
            row,
            0,
            0,
            n_expert_used,
            n_tokens,
            1,
            sizeof(int32_t),
            sizeof(int32_t) * (size_t) n_expert_used,
            sizeof(int32_t) * (size_t) (n_expert_used * n_tokens),
            dst->nb[1],
            dst->nb[2],
            dst->nb[3]};
}
