/*
 * Turns tensor shapes and byte strides into launch geometry, buffer sizes and matrix-product
 * descriptions for the state-space operations; nothing here launches work on the device. The
 * SSM_CONV and SSM_SCAN planners read the graph nodes, abort on a broken precondition and return a
 * plan by value, and the predicates beside them let a caller test some of those preconditions
 * first. The scan planner picks one of three paths. For the chunked one it stops at naming the
 * path, and nabla_cuda_plan_ssd works out the chunks from plain numbers. No state is kept between
 * calls.
 */
#include "cuda-ssm-plan.h"

#include "base/nabla-impl.h"

#include <algorithm>
#include <array>
#include <climits>

//
// SSM_CONV
//

bool nabla_cuda_ssm_conv_kernel_size_ok(int64_t nc) {
    // The abort text in nabla_cuda_ssm_conv_plan_launch spells out the same sizes, so a new size
    // has to be added there too, along with a built kernel instance.
    return nc == 2 || nc == 3 || nc == 4 || nc == 5 || nc == 7 || nc == 9 || nc == 15;
}

// Tests the two conditions nabla_cuda_ssm_conv_plan_launch stops on, and answers false for a null
// source. Types, strides and the bias shape are left to the assertions in
// nabla_cuda_plan_ssm_conv, so true does not promise that planning succeeds.
bool nabla_cuda_ssm_conv_supported(const nabla_tensor * node) {
    const nabla_tensor * sx = node->src[0];
    const nabla_tensor * c = node->src[1];
    return sx != nullptr && c != nullptr && sx->ne[1] % NABLA_CUDA_SSM_CONV_THREADS == 0 &&
           nabla_cuda_ssm_conv_kernel_size_ok(c->ne[0]);
}

// Sequences go on the grid's x axis and groups of channels on y, one channel per thread. The
// long-token form adds tiles of tokens on z.
nabla_cuda_ssm_conv_geometry nabla_cuda_ssm_conv_plan_launch(int64_t nc, int64_t nr, int64_t n_t, int64_t n_s) {
    const int64_t threads = NABLA_CUDA_SSM_CONV_THREADS;
    // Makes nr / threads below exact; a remainder would silently drop the last channels from the
    // grid.
    NABLA_ASSERT(nr % threads == 0);
    if (!nabla_cuda_ssm_conv_kernel_size_ok(nc)) {
        NABLA_ABORT("Only support kernel sizes 2, 3, 4, 5, 7, 9, 15 right now.");
    }
    nabla_cuda_ssm_conv_geometry g = {};
    g.block = dim3((unsigned) threads, 1, 1);
    // Exactly NABLA_CUDA_SSM_CONV_TOKENS tokens still take the short form; one more switches to
    // tiles.
    g.long_token = n_t > NABLA_CUDA_SSM_CONV_TOKENS;
    if (!g.long_token) {
        g.grid = dim3((unsigned) n_s, (unsigned) (nr / threads), 1);
        g.shared_bytes = 0;
    } else {
        // Rounds up, so one token past a full tile gives two tiles and the last may be partly
        // filled.
        const int64_t tiles = (n_t + NABLA_CUDA_SSM_CONV_TOKENS - 1) / NABLA_CUDA_SSM_CONV_TOKENS;
        g.grid = dim3((unsigned) n_s, (unsigned) (nr / threads), (unsigned) tiles);
        // Each of the block's channels stages one tile plus the nc - 1 extra inputs its window
        // reaches over: with 4 taps, that is the tile's tokens plus 3 floats per channel.
        g.shared_bytes = (size_t) (threads * (NABLA_CUDA_SSM_CONV_TOKENS + nc - 1)) * sizeof(float);
    }
    return g;
}

// Plans the convolution alone or fused with what follows it. The result goes to the last fused
// node, so out, not dst, supplies the token and sequence counts and is what gets checked.
nabla_cuda_ssm_conv_plan nabla_cuda_plan_ssm_conv(const nabla_tensor * dst, const nabla_tensor * bias_add,
                                                  const nabla_tensor * silu) {
    const bool fuse_bias = bias_add != nullptr;
    const bool fuse_silu = silu != nullptr;
    // A bias is fused only together with SiLU; the reverse, SiLU without a bias, is allowed.
    NABLA_ASSERT(!fuse_bias || fuse_silu);

    nabla_cuda_ssm_conv_plan p = {};
    p.sx = dst->src[0];
    p.c = dst->src[1];
    if (fuse_bias) {
        // the bias is the addition's source that is not the convolution
        p.bias = bias_add->src[0] == dst ? bias_add->src[1] : bias_add->src[0];
    }
    const nabla_tensor * src0 = p.sx;
    const nabla_tensor * src1 = p.c;
    const nabla_tensor * out = fuse_silu ? silu : dst;
    const nabla_tensor * bias = p.bias;
    p.out = out;
    p.silu = fuse_silu;
    p.nc = src1->ne[0];
    p.nr = src0->ne[1];
    p.n_t = out->ne[1];
    p.n_s = out->ne[2];
    const int64_t nr = p.nr;

    NABLA_ASSERT(out->ne[0] == nr);
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(src1->nb[0] == sizeof(float));
    // The plan carries no row stride for src0, so its rows must be packed.
    NABLA_ASSERT(src0->nb[1] == src0->ne[0] * sizeof(float));
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(out->type == NABLA_TYPE_F32);
    if (fuse_bias) {
        NABLA_ASSERT(bias->type == NABLA_TYPE_F32);
        NABLA_ASSERT(nabla_is_contiguous(bias));
        // One bias value per channel, whatever the tensor's shape.
        NABLA_ASSERT(nabla_nelements(bias) == nr);
    }
    p.geometry = nabla_cuda_ssm_conv_plan_launch(p.nc, p.nr, p.n_t, p.n_s);
    return p;
}

//
// SSM_SCAN
//

namespace {

// What the scan kernels take as ints, and the grid's sequences (its y extent): the launch's limits.
struct ssm_scan_limit {
    bool holds;
    const char * text;
};

// The single list behind both nabla_cuda_ssm_scan_launch_fits and the planner, so the two cannot
// disagree. It reads src[0] to src[5] without a null test; the caller must have them all set.
std::array<ssm_scan_limit, 12> ssm_scan_limits(const nabla_tensor * dst) {
    const nabla_tensor * const * s = dst->src;
    // Compares as size_t, before any narrowing: a stride of 2147483647 bytes passes and 2147483648
    // fails.
    auto fits = [](size_t nb) { return nb <= (size_t) INT_MAX; };
    // clang-format off
    return {{
        {fits(s[0]->nb[2]), "src0->nb[2] <= (size_t)INT_MAX"}, {fits(s[0]->nb[3]), "src0->nb[3] <= (size_t)INT_MAX"},
        {fits(s[1]->nb[2]), "src1->nb[2] <= (size_t)INT_MAX"}, {fits(s[1]->nb[3]), "src1->nb[3] <= (size_t)INT_MAX"},
        {fits(s[2]->nb[1]), "src2->nb[1] <= (size_t)INT_MAX"}, {fits(s[2]->nb[2]), "src2->nb[2] <= (size_t)INT_MAX"},
        {fits(s[3]->nb[1]), "src3->nb[1] <= (size_t)INT_MAX"}, {fits(s[4]->nb[2]), "src4->nb[2] <= (size_t)INT_MAX"},
        {fits(s[4]->nb[3]), "src4->nb[3] <= (size_t)INT_MAX"}, {fits(s[5]->nb[2]), "src5->nb[2] <= (size_t)INT_MAX"},
        {fits(s[5]->nb[3]), "src5->nb[3] <= (size_t)INT_MAX"},
        {s[1]->ne[3] <= 65535, "n_s <= 65535"},
    }};
    // clang-format on
}

}   // namespace

// Answers without aborting, but covers only the limits in the table. Types, packing and the
// supported d_state values are still asserted by nabla_cuda_plan_ssm_scan.
bool nabla_cuda_ssm_scan_launch_fits(const nabla_tensor * dst) {
    for (const ssm_scan_limit & l : ssm_scan_limits(dst)) {
        if (!l.holds) {
            return false;
        }
    }
    return true;
}

nabla_cuda_ssm_scan_plan nabla_cuda_plan_ssm_scan(const nabla_tensor * dst, const nabla_cuda_ssm_state_dst * target,
                                                  int cc) {
    const nabla_tensor * src0 = dst->src[0];   // s
    const nabla_tensor * src1 = dst->src[1];   // x
    const nabla_tensor * src2 = dst->src[2];   // dt
    const nabla_tensor * src3 = dst->src[3];   // A
    const nabla_tensor * src4 = dst->src[4];   // B
    const nabla_tensor * src5 = dst->src[5];   // C
    const nabla_tensor * src6 = dst->src[6];   // ids

    // Zero or a negative parameter counts as 1. The destination must hold the outputs followed by
    // K copies of the state, as the first assertion checks.
    const int32_t k_param = nabla_get_op_params_i32(dst, 0);
    const int64_t K = k_param > 0 ? k_param : 1;
    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    const int64_t nh = src1->ne[1];
    const int64_t ng = src4->ne[1];
    const int64_t n_t = src1->ne[2];
    const int64_t n_s = src1->ne[3];

    // the assertions' texts are the reports: kept as written
    // clang-format off
    NABLA_ASSERT(nabla_nelements(src1) + K*nc*nr*nh*n_s == nabla_nelements(dst));
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(src1->nb[0] == sizeof(float));
    NABLA_ASSERT(src2->nb[0] == sizeof(float));
    NABLA_ASSERT(src3->nb[0] == sizeof(float));
    NABLA_ASSERT(src4->nb[0] == sizeof(float));
    NABLA_ASSERT(src5->nb[0] == sizeof(float));
    NABLA_ASSERT(src6->nb[0] == sizeof(int32_t));
    // Together with the later checks this leaves K > 1 to the group path alone: the chunked path
    // requires K == 1 and the per-channel path asserts it.
    NABLA_ASSERT(src3->ne[0] == 1 || K == 1);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src6->type == NABLA_TYPE_I32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    for (const ssm_scan_limit & l : ssm_scan_limits(dst)) {
        if (!l.holds) {
            NABLA_ABORT("NABLA_ASSERT(%s) failed", l.text);
        }
    }
    // clang-format on

    nabla_cuda_ssm_scan_plan p = {};
    p.nc = nc;
    p.nr = nr;
    p.nh = nh;
    p.ng = ng;
    p.n_t = n_t;
    p.n_s = n_s;
    p.K = K;
    const size_t strides[11] = {src0->nb[2], src0->nb[3], src1->nb[2], src1->nb[3], src2->nb[1], src2->nb[2],
                                src3->nb[1], src4->nb[2], src4->nb[3], src5->nb[2], src5->nb[3]};
    // The casts lose nothing because the limits loop above has already rejected anything over
    // INT_MAX. The order of the array is the order of the stride entries in ssm_scan_limits.
    for (int i = 0; i < 11; ++i) {
        p.strides[i] = (int32_t) strides[i];
    }
    // The state region starts right after the outputs, in bytes: 1000 output elements put it at
    // 4000.
    p.state_offset = nabla_nelements(src1) * (int64_t) sizeof(float);
    p.fused_target = target != nullptr;
    // Either target_ptr or target_offset is filled, and fused_target tells which. A fused target
    // gives its slot stride in floats, converted to bytes here; inside the destination a slot
    // spans the states of all n_s sequences.
    if (target != nullptr) {
        p.target_ptr = target->ptr;
        p.slot_stride = target->slot_stride * (int64_t) sizeof(float);
    } else {
        p.target_offset = p.state_offset;
        p.slot_stride = n_s * (int64_t) src0->nb[3];
    }

    // A row stride of one float means A holds a single value per row; this separates the chunked
    // and group paths from the per-channel one.
    const bool head_a = src3->nb[1] == sizeof(float);
    // Missing any of these conditions falls through to the group path rather than aborting. With
    // the rest met, 128 tokens go to the group kernel and 129 are chunked.
    const bool chunked = head_a && n_t > 128 && n_t <= 8192 && K == 1 && cc >= 750 && cc <= 1048575 && nr % 8 == 0;
    if (chunked) {
        // The chunked path needs each sequence's state as one packed run; the other paths use the
        // strides instead.
        NABLA_ASSERT(src0->nb[1] == nc * sizeof(float));
        NABLA_ASSERT(src0->nb[2] == nc * nr * sizeof(float));
        // Returns before block, grid and L are set; a chunked plan must not be launched from those
        // fields.
        p.path = NABLA_CUDA_SSM_SCAN_CHUNKED;
        return p;
    }
    if (head_a) {
        if (nc != 64 && nc != 96 && nc != 128 && nc != 256) {
            NABLA_ABORT("doesn't support d_state!=(64, 96, 128 or 256).");
        }
        // For nc = 128, c is 4: a block of 128 threads is 4 warps. With nr = 64 and nh = 24 there
        // are 1536 lanes, hence 384 blocks per sequence.
        const int64_t c = nc / 32;   // warps per block, state values per lane
        p.path = NABLA_CUDA_SSM_SCAN_GROUP;
        p.block = dim3((unsigned) nc, 1, 1);
        p.grid = dim3((unsigned) ((nr * nh + c - 1) / c), (unsigned) n_s, 1);
        return p;
    }
    const int64_t threads = 128;
    const int64_t n_head = nh, head_dim = nr, n_group = ng;
    NABLA_ASSERT(K == 1);
    NABLA_ASSERT(n_head % threads == 0);
    NABLA_ASSERT(head_dim == 1);
    NABLA_ASSERT(n_group == 1);
    if (nc != 16) {
        NABLA_ABORT("doesn't support d_state!=16.");
    }
    p.path = NABLA_CUDA_SSM_SCAN_PER_CHANNEL;
    // One to eight tokens select an unrolled instance; 9 gives 0, the instance that takes the
    // count at run time.
    p.L = n_t >= 1 && n_t <= 8 ? (int) n_t : 0;
    p.block = dim3((unsigned) threads, 1, 1);
    // Sequences are on x here but on y in the group path, so the two grids are not
    // interchangeable.
    p.grid = dim3((unsigned) n_s, (unsigned) ((n_head + threads - 1) / threads), 1);
    return p;
}

//
// The chunked scan
//

namespace {

// Blocks of 256 threads needed for n elements, rounded up: 256 gives 1, 257 gives 2.
unsigned blocks_of(int64_t n) { return (unsigned) ((n + 255) / 256); }

// clang-format off
const char * const cb_single_call =
    "cublasSgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_N, chunk_len, chunk_len, d_state, &alpha_one, C_s, lda_C_src, "
    "B_s, ldb_B_src, &beta_zero, CB_s, (int)chunk_len)";
// These texts repeat the transposes, sizes and strides that nabla_cuda_plan_ssd puts in the
// matching product, so a change to one must be made in the other.
const char * const cb_batched_call =
    "cublasGemmStridedBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, chunk_len, chunk_len, d_state, &alpha_one, C_s, "
    "CUDA_R_32F, lda_C_src, d_state, B_s, CUDA_R_32F, ldb_B_src, d_state, &beta_zero, CB_s, CUDA_R_32F, "
    "(int)chunk_len, (long long)(chunk_len * chunk_len), n_group, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT)";
const char * const inter_call =
    "cublasGemmStridedBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, head_dim, chunk_len, d_state, &alpha_one, "
    "s_cur + s * stride_S * n_head, CUDA_R_32F, d_state, stride_S, C_scaled + s * stride_Cs * n_head, CUDA_R_32F, "
    "d_state, stride_Cs, &beta_zero, dst_chunk, CUDA_R_32F, d_inner, head_dim, n_head, CUBLAS_COMPUTE_32F, "
    "CUBLAS_GEMM_DEFAULT)";
const char * const intra_call =
    "cublasGemmStridedBatchedEx(handle, CUBLAS_OP_N, CUBLAS_OP_T, head_dim, chunk_len, chunk_len, &alpha_one, "
    "X_dt + s * stride_X_h * n_head, matmul_dtype, head_dim, stride_X_h, M_mat + s * stride_M * n_head, "
    "matmul_dtype, chunk_len, stride_M, &beta_one, dst_chunk, CUDA_R_32F, d_inner, head_dim, n_head, "
    "CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT)";
const char * const state_call =
    "cublasGemmStridedBatchedEx(handle, CUBLAS_OP_N, CUBLAS_OP_T, d_state, head_dim, chunk_len, &alpha_one, "
    "B_weighted + s * stride_Bw * n_head, matmul_dtype, d_state, stride_Bw, X_dt + s * stride_X * n_head, "
    "matmul_dtype, head_dim, stride_X, &beta_one, s_cur + s * stride_S * n_head, CUDA_R_32F, d_state, stride_S, "
    "n_head, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT)";
// clang-format on

}   // namespace

// Sizes the buffers and describes four products per chunk. The token strides of C and B become
// leading dimensions, so they are counted in elements, not bytes.
nabla_cuda_ssd_plan nabla_cuda_plan_ssd(int64_t d_state, int64_t head_dim, int64_t n_head, int64_t n_group, int64_t n_t,
                                        int64_t n_s, int64_t c_token_stride, int64_t b_token_stride) {
    const int64_t chunk = NABLA_CUDA_SSD_CHUNK;
    const int64_t n_chunks = (n_t + chunk - 1) / chunk;
    NABLA_ASSERT(n_chunks <= NABLA_CUDA_SSD_MAX_CHUNKS);
    // The zero test comes first because the remainder would otherwise divide by zero.
    NABLA_ASSERT(n_group > 0 && n_head % n_group == 0);

    nabla_cuda_ssd_plan p = {};
    p.d_state = d_state;
    p.head_dim = head_dim;
    p.n_head = n_head;
    p.n_group = n_group;
    p.n_t = n_t;
    p.n_s = n_s;
    p.d_inner = head_dim * n_head;
    // Buffer sizes are element counts. The two dt arrays cover all n_t tokens, whereas the others
    // below cover one full chunk per sequence and are therefore reused from chunk to chunk.
    p.dt_soft = (size_t) (n_head * n_t * n_s);
    p.dt_cumsum = p.dt_soft;
    p.cb = (size_t) (n_group * n_s * chunk * chunk);
    p.x_dt = (size_t) (p.d_inner * n_s * chunk);
    p.b_weighted = (size_t) (d_state * n_head * n_s * chunk);
    p.c_scaled = p.b_weighted;
    p.m_mat = (size_t) (n_head * n_s * chunk * chunk);
    p.prepare_grid = dim3((unsigned) n_head, (unsigned) n_s, 1);
    p.init_grid = dim3(blocks_of(d_state * head_dim * n_head), (unsigned) n_s, 1);

    const int64_t stride_S = d_state * head_dim;
    for (int64_t ci = 0; ci < n_chunks; ++ci) {
        nabla_cuda_ssd_chunk c = {};
        c.t0 = ci * chunk;
        // Only the last chunk can be shorter: two full chunks plus 5 tokens end with L = 5.
        // Strides below use L, so a short chunk's operands are packed tighter than a full one's.
        c.L = std::min(chunk, n_t - c.t0);
        const int64_t L = c.L;
        const int L32 = (int) L;
        c.dst_offset = c.t0 * p.d_inner;

        // CB_s(i, j) = C_i . B_j of each group; one product for one group, a batch for several
        c.cb.batched = n_group > 1;
        c.cb.trans_a = true;
        c.cb.trans_b = false;
        c.cb.m = L32;
        c.cb.n = L32;
        c.cb.k = (int) d_state;
        c.cb.lda = (int) c_token_stride;
        c.cb.ldb = (int) b_token_stride;
        c.cb.ldc = L32;
        // Groups lie d_state apart within a token, while the leading dimension steps from token to
        // token.
        c.cb.stride_a = d_state;
        c.cb.stride_b = d_state;
        c.cb.stride_c = (long long) (L * L);
        c.cb.batch = (int) n_group;
        c.cb.beta = 0.0f;
        c.cb.seq_c = L * L * n_group;
        c.cb.call = c.cb.batched ? cb_batched_call : cb_single_call;

        // the state's contribution, overwriting the chunk's outputs
        c.inter.batched = true;
        c.inter.trans_a = true;
        c.inter.trans_b = false;
        c.inter.m = (int) head_dim;
        c.inter.n = L32;
        c.inter.k = (int) d_state;
        c.inter.lda = (int) d_state;
        c.inter.ldb = (int) d_state;
        // Output columns are whole tokens of d_inner values, and each head writes its own slice.
        // With head_dim = 64 and 24 heads the columns are 1536 apart and head 2 starts at 128.
        c.inter.ldc = (int) p.d_inner;
        c.inter.stride_a = stride_S;
        c.inter.stride_b = L * d_state;
        c.inter.stride_c = head_dim;
        c.inter.batch = (int) n_head;
        // Zero beta makes this the product that initialises the outputs, so it must run before
        // intra. It must also read the state before the state product adds this chunk's tokens, or
        // they would count twice.
        c.inter.beta = 0.0f;
        c.inter.seq_a = stride_S * n_head;
        c.inter.seq_b = L * d_state * n_head;
        // Uses n_t rather than L because the destination holds each sequence's full output.
        c.inter.seq_c = p.d_inner * n_t;
        c.inter.call = inter_call;

        // the chunk's own tokens, added
        c.intra.batched = true;
        c.intra.trans_a = false;
        c.intra.trans_b = true;
        c.intra.m = (int) head_dim;
        c.intra.n = L32;
        c.intra.k = L32;
        c.intra.lda = (int) head_dim;
        c.intra.ldb = L32;
        c.intra.ldc = (int) p.d_inner;
        c.intra.stride_a = L * head_dim;
        c.intra.stride_b = L * L;
        c.intra.stride_c = head_dim;
        c.intra.batch = (int) n_head;
        // X_dt and M_mat are half precision while the result accumulates in float.
        c.intra.half_operands = true;
        c.intra.beta = 1.0f;
        c.intra.seq_a = L * head_dim * n_head;
        c.intra.seq_b = L * L * n_head;
        c.intra.seq_c = p.d_inner * n_t;
        c.intra.call = intra_call;

        // the state update, added to the decayed state
        c.state.batched = true;
        c.state.trans_a = false;
        c.state.trans_b = true;
        c.state.m = (int) d_state;
        c.state.n = (int) head_dim;
        c.state.k = L32;
        c.state.lda = (int) d_state;
        c.state.ldb = (int) head_dim;
        c.state.ldc = (int) d_state;
        c.state.stride_a = L * d_state;
        c.state.stride_b = L * head_dim;
        c.state.stride_c = stride_S;
        c.state.batch = (int) n_head;
        c.state.half_operands = true;
        // Beta of one keeps what is already in the state, so the decay has to be applied before
        // this product runs.
        c.state.beta = 1.0f;
        c.state.seq_a = L * d_state * n_head;
        c.state.seq_b = L * head_dim * n_head;
        c.state.seq_c = stride_S * n_head;
        c.state.call = state_call;

        // One grid serves all the arrays the kernel fills, so x covers the largest. With L = 100,
        // d_state = 128 and head_dim = 64 the candidates are 12800, 6400 and 10000 elements,
        // giving 50 blocks.
        c.pre_grid =
            dim3(blocks_of(std::max(L * std::max(d_state, head_dim), L * L)), (unsigned) n_head, (unsigned) n_s);
        c.scale_grid = dim3(blocks_of(d_state * head_dim), (unsigned) n_head, (unsigned) n_s);
        p.chunks.push_back(c);
    }
    return p;
}

//
// SSM_CONV -> ADD -> SCALE
//

nabla_cuda_conv_res_plan nabla_cuda_plan_conv_res(const nabla_tensor * conv, const nabla_tensor * res,
                                                  const nabla_tensor * dst, bool copy_x) {
    const nabla_tensor * x = conv->src[0];
    const nabla_tensor * w = conv->src[1];
    nabla_cuda_conv_res_plan p = {};
    // Stops on any tap count without a kernel instance; the caller has to rule the others out
    // before fusing.
    if (w->ne[0] != 3 && w->ne[0] != 4) {
        NABLA_ABORT("fatal error");
    }
    p.K = (int) w->ne[0];
    p.d_inner = conv->ne[0];
    p.n_t = conv->ne[1];
    p.n_s = conv->ne[2];
    // Byte strides become element strides by truncating division, so they must be multiples of
    // four.
    p.x_channel = (int64_t) (x->nb[1] / sizeof(float));
    p.x_seq = (int64_t) (x->nb[2] / sizeof(float));
    p.w_row = (int64_t) (w->nb[1] / sizeof(float));
    p.res_row = (int64_t) (res->nb[1] / sizeof(float));
    p.dst_row = (int64_t) (dst->nb[1] / sizeof(float));
    p.block = dim3(128, 1, 1);
    // Rounds up instead of asserting a multiple of 128 as SSM_CONV does: 200 channels give 2
    // blocks, the second only partly used.
    p.grid = dim3((unsigned) p.n_s, (unsigned) ((p.d_inner + 127) / 128), 1);
    // Zero bytes means that x is used in place, without a copy.
    p.x_copy_bytes = copy_x ? nabla_nbytes(x) : 0;
    return p;
}
