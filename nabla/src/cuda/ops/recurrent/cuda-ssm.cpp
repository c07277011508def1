/*
 * Turns state-space nodes into work on the context's current stream. Each entry first has a plan
 * function check the node and fix its kernel, geometry and strides, then passes the data pointers
 * to a launcher. Both scan entries meet in one function, which sends the node either to a single
 * scan kernel or to the chunked scan. The chunked scan alternates kernel launches with cuBLAS
 * products over pool buffers, and its state array carries the recurrence from one chunk to the
 * next, so the order of the steps is part of the result.
 */
#include "cuda-ssm.h"

#include "core/cuda-device-info.h"
#include "core/cuda-pool.h"
#include "cuda-ssm-kernels.h"

#include <cuda_fp16.h>

const void * nabla_cuda_ssm_conv_kernel_of(int64_t nc, bool silu, bool long_token) {
    return silu ? nabla_cuda_ssm_conv_kernel_of_silu(nc, long_token)
                : nabla_cuda_ssm_conv_kernel_of_plain(nc, long_token);
}

// The output address and strides come from p.out, not from dst: with a fused SiLU the values
// belong in that node's tensor.
void nabla_cuda_op_ssm_conv(nabla_backend_cuda_context & ctx, nabla_tensor * dst, nabla_tensor * bias_add,
                            nabla_tensor * silu) {
    const nabla_cuda_ssm_conv_plan p = nabla_cuda_plan_ssm_conv(dst, bias_add, silu);
    cudaStream_t stream = stream_current(ctx);
    const float * bias = p.bias != nullptr ? (const float *) p.bias->data : nullptr;
    // SiLU is a template argument, so the choice is made once here on the host and not for each
    // element on the device.
    auto * launch = p.silu ? ssm_conv_f32_cuda<true> : ssm_conv_f32_cuda<false>;
    launch((const float *) p.sx->data, (const float *) p.c->data, bias, (int64_t) p.sx->nb[0], (int64_t) p.sx->nb[1],
           (int64_t) p.sx->nb[2], (int64_t) p.c->nb[1], (float *) p.out->data, (int64_t) p.out->nb[0],
           (int64_t) p.out->nb[1], (int64_t) p.out->nb[2], p.nc, p.nr, p.n_t, p.n_s, stream);
}

void ssm_scan_f32_cuda(const nabla_cuda_ssm_scan_plan & plan, const float * s, const float * x, const float * dt,
                       const float * A, const float * B, const float * C, const int32_t * ids, float * dst,
                       char * state, cudaStream_t stream) {
    // Every path but the grouped one lands in the per-channel kernel, so a chunked plan has to be
    // routed elsewhere before this call.
    if (plan.path == NABLA_CUDA_SSM_SCAN_GROUP) {
        ssm_scan_f32_group_cuda(plan, s, x, dt, A, B, C, ids, dst, state, stream);
    } else {
        ssm_scan_f32_channel_cuda(plan, s, x, dt, A, B, C, ids, dst, stream);
    }
}

void nabla_cuda_op_ssm_scan_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                 const nabla_cuda_ssm_state_dst * target) {
    // The compute capability is an input of the plan because the scan's path depends on the device
    // as well as on the node.
    const int cc = nabla_cuda_info().devices[ctx.device].cc;
    const nabla_cuda_ssm_scan_plan p = nabla_cuda_plan_ssm_scan(dst, target, cc);
    cudaStream_t stream = stream_current(ctx);
    const float * s = (const float *) dst->src[0]->data;
    const float * x = (const float *) dst->src[1]->data;
    const float * dt = (const float *) dst->src[2]->data;
    const float * A = (const float *) dst->src[3]->data;
    const float * B = (const float *) dst->src[4]->data;
    const float * C = (const float *) dst->src[5]->data;
    const int32_t * ids = (const int32_t *) dst->src[6]->data;
    float * out = (float *) dst->data;
    // A fused target is already an address, while the unfused one is a byte offset into dst, hence
    // the char arithmetic.
    char * state = p.fused_target ? (char *) p.target_ptr : (char *) dst->data + p.target_offset;
    if (p.path != NABLA_CUDA_SSM_SCAN_CHUNKED) {
        ssm_scan_f32_cuda(p, s, x, dt, A, B, C, ids, out, state, stream);
        return;
    }
    const int32_t * st = p.strides;
    const int64_t f = (int64_t) sizeof(float);
    // The plan keeps byte strides and the chunked scan wants floats, so a stride of 1024 bytes is
    // passed as 256. st[0] is left out, and so are K and slot_stride: this path writes one dense
    // state block per sequence and no snapshots.
    ssm_scan_ssd_f32_cuda(ctx, s, x, dt, A, B, C, ids, out, st[1] / f, st[2] / f, st[3] / f, st[4] / f, st[5] / f,
                          st[6] / f, st[7] / f, st[8] / f, st[9] / f, st[10] / f, (float *) state, p.nc, p.nr, p.nh,
                          p.ng, p.n_t, p.n_s);
}

void nabla_cuda_op_ssm_scan(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_ssm_scan_impl(ctx, dst, nullptr);
}

void nabla_cuda_op_ssm_scan_fused(nabla_backend_cuda_context & ctx, nabla_tensor * dst,
                                  const nabla_cuda_ssm_state_dst & target) {
    nabla_cuda_op_ssm_scan_impl(ctx, dst, &target);
}

namespace {

cublasOperation_t op_of(bool trans) { return trans ? CUBLAS_OP_T : CUBLAS_OP_N; }

// One planned product for sequence seq over the operands a, b and c (element pointers at sequence 0).
cublasStatus_t run_product(cublasHandle_t handle, const nabla_cuda_ssd_product & m, int64_t seq, const void * a,
                           const void * b, float * c) {
    // Alpha and beta go in as host addresses, which needs the handle in cuBLAS's default host
    // pointer mode. cuBLAS then reads them during the call, so a local is enough.
    const float alpha_one = 1.0f;
    // The seq_* advances count elements, so the byte offset depends on the operand type: 1000
    // elements are 2000 bytes as half and 4000 as float. The result c is float in both cases.
    const size_t es = m.half_operands ? sizeof(half) : sizeof(float);
    const void * a_s = (const char *) a + (size_t) (seq * m.seq_a) * es;
    const void * b_s = (const char *) b + (size_t) (seq * m.seq_b) * es;
    float * c_s = c + seq * m.seq_c;
    const cudaDataType_t in_type = m.half_operands ? CUDA_R_16F : CUDA_R_32F;
    // Sgemm reads 32-bit operands and knows no batch strides, so a plan must not combine
    // half_operands with an unbatched product.
    if (!m.batched) {
        return cublasSgemm_v2(handle, op_of(m.trans_a), op_of(m.trans_b), m.m, m.n, m.k, &alpha_one,
                              (const float *) a_s, m.lda, (const float *) b_s, m.ldb, &m.beta, c_s, m.ldc);
    }
    // Half inputs are multiplied and summed in 32-bit arithmetic into a float result, so
    // accumulation in the output or the state does not lose precision to the 16-bit operands.
    return cublasGemmStridedBatchedEx(handle, op_of(m.trans_a), op_of(m.trans_b), m.m, m.n, m.k, &alpha_one, a_s,
                                      in_type, m.lda, m.stride_a, b_s, in_type, m.ldb, m.stride_b, &m.beta, c_s,
                                      CUDA_R_32F, m.ldc, m.stride_c, m.batch, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
}

// Checks a product's status, reporting the call's text.
#define SSD_PRODUCT(m, seq, a, b, c)                                                                             \
    NABLA_CUDA_CHECK_TEXT(run_product(handle, m, seq, a, b, c), CUBLAS_STATUS_SUCCESS, cublas_get_status_string, \
                          (m).call)

}   // namespace

void ssm_scan_ssd_f32_cuda(nabla_backend_cuda_context & ctx, const float * s, const float * x, const float * dt,
                           const float * A, const float * B, const float * C, const int32_t * ids, float * dst,
                           int64_t s_slot_stride, int64_t x_token_stride, int64_t x_seq_stride, int64_t dt_token_stride,
                           int64_t dt_seq_stride, int64_t a_head_stride, int64_t b_token_stride, int64_t b_seq_stride,
                           int64_t c_token_stride, int64_t c_seq_stride, float * state, int64_t d_state,
                           int64_t head_dim, int64_t n_head, int64_t n_group, int64_t n_t, int64_t n_s) {
    const nabla_cuda_ssd_plan p =
        nabla_cuda_plan_ssd(d_state, head_dim, n_head, n_group, n_t, n_s, c_token_stride, b_token_stride);
    cudaStream_t stream = stream_current(ctx);
    nabla_cuda_pool & pool = pool_current(ctx);
    // released in the reverse order when the call returns; the stream orders their reuse
    nabla_cuda_pool_alloc<float> dt_soft(pool, p.dt_soft);
    nabla_cuda_pool_alloc<float> dt_cumsum(pool, p.dt_cumsum);
    // The two buffers above cover all tokens of all sequences; the products read the ones from
    // here on from the same start in each chunk, so a chunk overwrites what the previous one left.
    nabla_cuda_pool_alloc<float> CB_s(pool, p.cb);
    nabla_cuda_pool_alloc<half> X_dt(pool, p.x_dt);
    nabla_cuda_pool_alloc<half> B_weighted(pool, p.b_weighted);
    nabla_cuda_pool_alloc<float> C_scaled(pool, p.c_scaled);

    // Runs once, ahead of the loop, because the running sums start at a sequence's first token. A
    // chunk at t0 = 256 takes the sum at token 255 as its base, as nabla_cuda_ssd_chunk_bounds
    // shows.
    ssm_ssd_prepare_dt_launch(p.prepare_grid, stream, dt, dt_soft.get(), dt_cumsum.get(), (int) n_head, (int) n_t,
                              (int) dt_token_stride, (int) dt_seq_stride);
    // A kernel launch returns no status. Asking right after each one ties a launch error to the
    // kernel that caused it.
    CUDA_CHECK(cudaGetLastError());
    // state must hold the starting states before the first chunk reads it. One sequence takes
    // d_state * head_dim * n_head floats, for example 128 * 64 * 24 = 196608.
    ssm_ssd_init_state_launch(p.init_grid, stream, s, ids, state, (int) (d_state * head_dim * n_head), s_slot_stride);
    CUDA_CHECK(cudaGetLastError());

    // The host never waits between the steps below. Each relies on stream order to see the results
    // of the one before, so products on this handle must run on the same stream as the kernels.
    cublasHandle_t handle = ctx.cublas_handle();
    nabla_cuda_pool_alloc<half> M_mat(pool, p.m_mat);
    // Chunks cannot be reordered or run side by side: each starts from the state the previous one
    // left.
    for (const nabla_cuda_ssd_chunk & c : p.chunks) {
        // With t0 = 256 and d_inner = 128 the chunk's output starts 32768 floats into dst.
        float * dst_chunk = dst + c.dst_offset;
        // A batch spans the groups or heads of one sequence, so the sequences need their own loop,
        // here and below.
        for (int64_t seq = 0; seq < n_s; ++seq) {
            const float * C_s = C + c.t0 * c_token_stride + seq * c_seq_stride;
            const float * B_s = B + c.t0 * b_token_stride + seq * b_seq_stride;
            // C_s and B_s carry the sequence's offsets; the plan advances CB_s alone
            SSD_PRODUCT(c.cb, seq, C_s, B_s, CB_s.get());
        }
        // Needs CB_s of all sequences, and fills the operands of the three products that follow.
        ssm_ssd_pre_matmul_launch(c.pre_grid, stream, dt_cumsum.get(), dt_soft.get(), A, x, B, C, X_dt.get(),
                                  B_weighted.get(), C_scaled.get(), CB_s.get(), M_mat.get(), (int) c.L, (int) head_dim,
                                  (int) n_head, (int) n_group, (int) d_state, (int) a_head_stride, (int) x_token_stride,
                                  (int) x_seq_stride, (int) b_token_stride, (int) b_seq_stride, (int) c_token_stride,
                                  (int) c_seq_stride, (int) c.t0, (int) n_t);
        CUDA_CHECK(cudaGetLastError());
        // Writes the incoming state's share of the output. It replaces the contents of dst_chunk,
        // so it comes before the product that adds to it, and it must read the state before the
        // scaling below changes it.
        for (int64_t seq = 0; seq < n_s; ++seq) {
            SSD_PRODUCT(c.inter, seq, state, C_scaled.get(), dst_chunk);
        }
        // Adds the share that comes from the chunk's own tokens.
        for (int64_t seq = 0; seq < n_s; ++seq) {
            SSD_PRODUCT(c.intra, seq, X_dt.get(), M_mat.get(), dst_chunk);
        }
        // The old state decays over the whole chunk before the new inputs are added. With state 2,
        // decay 0.5 and input 3 the result is 2 * 0.5 + 3 = 4; the other order would give 2.5.
        ssm_ssd_scale_state_launch(c.scale_grid, stream, state, dt_cumsum.get(), A, (int) d_state, (int) head_dim,
                                   (int) n_head, (int) c.t0, (int) c.L, (int) n_t, (int) a_head_stride);
        CUDA_CHECK(cudaGetLastError());
        // After the last chunk this leaves the final states in state.
        for (int64_t seq = 0; seq < n_s; ++seq) {
            SSD_PRODUCT(c.state, seq, B_weighted.get(), X_dt.get(), state);
        }
    }
}

void nabla_cuda_op_conv_res_fused(nabla_backend_cuda_context & ctx, const nabla_tensor * conv, const nabla_tensor * res,
                                  float scale, float bias, nabla_tensor * dst, bool copy_x) {
    const nabla_tensor * x = conv->src[0];
    const nabla_tensor * w = conv->src[1];
    nabla_cuda_pool & pool = pool_current(ctx);
    const nabla_cuda_conv_res_plan p = nabla_cuda_plan_conv_res(conv, res, dst, copy_x);
    // Declared outside the branch so that a copy stays allocated until the kernel has been queued.
    nabla_cuda_pool_alloc<char> x_copy(pool);
    const float * x_data = (const float *) x->data;
    // Each output reads a window of K inputs, so writing over x directly could destroy values that
    // other outputs still need. The copy keeps x's byte layout, and the plan's strides fit both.
    if (p.x_copy_bytes > 0) {
        x_copy.alloc(p.x_copy_bytes);
        CUDA_CHECK(cudaMemcpyAsync(x_copy.get(), x->data, nabla_nbytes(x), cudaMemcpyDeviceToDevice, ctx.stream()));
        x_data = (const float *) x_copy.get();
    }
    conv_res_f32_cuda(p, x_data, (const float *) w->data, (const float *) res->data, (float *) dst->data, scale, bias,
                      stream_current(ctx));
}
