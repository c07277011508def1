/*
 * Plans and runs 2-D and 3-D convolutions on a CUDA stream. Each entry first asks its planner for
 * a strategy, grid sizes and scratch sizes, then carries them out without deciding anything about
 * shapes itself. The direct route reads the f32 input in place. The two GEMM routes first write an
 * f16 copy of the input, padded if needed, then multiply it by an f16 kernel. An implicit GEMM cut
 * into several K slices writes partial sums to scratch, which a last kernel adds into the result.
 * These steps must be queued in that order on one stream, since each reads what the one before
 * wrote.
 */
#include "cuda-conv.h"

#include "base/nabla-impl.h"
#include "ops/convert/cuda-convert.h"

#include <cublas_v2.h>

#include <algorithm>

namespace {

// Rounds up for a >= 0 and b > 0: ceil_div(257, 256) is 2 and ceil_div(0, 256) is 0.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

dim3 blocks_of_256(int64_t n) { return dim3((unsigned) ceil_div(n, 256), 1, 1); }

// S = min(32, 65535 / B, K tiles, max(1, ⌈8·nsm / tiles⌉)): about eight blocks per multiprocessor,
// the grid depth within 65535, at least one K tile per slice.
int split_k(int64_t P, int64_t OC, int64_t B, int64_t K, int nsm) {
    // Blocks needed without slicing: one per 64 x 64 tile of the P x OC output of each image. With
    // P = 4096, OC = 128 and B = 1 that is 64 * 2 = 128. On 64 multiprocessors the target is 8 *
    // 64 = 512 blocks, so S becomes 4, provided K spans at least four tiles.
    const int64_t tiles = ceil_div(P, NABLA_CUDA_CONV_TILE) * ceil_div(OC, NABLA_CUDA_CONV_TILE) * B;
    // The grid depth is B * S, so S may not exceed 65535 / B; B = 4096 allows at most 15 slices.
    // The planners send B above 65535 to the direct kernel, which keeps this quotient at 1 or
    // more.
    int64_t S = std::min<int64_t>(32, 65535 / B);
    S = std::min<int64_t>(S, ceil_div(K, NABLA_CUDA_CONV_TILE));
    S = std::min<int64_t>(S, std::max<int64_t>(1, ceil_div(8 * (int64_t) nsm, tiles)));
    return (int) S;
}

// The implicit GEMM's geometry and scratch once the strategy is a GEMM one.
void plan_gemm(nabla_cuda_conv_plan & p, int64_t OC, int64_t B, int64_t IC, int64_t TOTAL, int64_t padded_plane,
               const nabla_cuda_device_entry & dev) {
    // The planners have bounded this product by NABLA_CUDA_CONV_GEMM_LIMIT, so the cast to 32 bits
    // loses nothing.
    p.x_half_elems = (size_t) (uint32_t) (padded_plane * IC * B);
    p.pad_grid = blocks_of_256((int64_t) p.x_half_elems);
    if (p.strategy == NABLA_CUDA_CONV_POINTWISE) {
        // Input planes are the columns of A (one row per position, one column per channel), and a
        // 1 x 1 kernel is already an IC x OC column-major matrix. The whcn layout thus needs no
        // transposition, and the leading dimensions are P, IC and P.
        p.gemm = {(int) p.P, (int) OC, (int) IC, (int) p.P, (int) IC, (int) p.P, IC * p.P, OC * p.P, B};
        p.S = 1;
        return;
    }
    p.S = split_k(p.P, OC, B, p.K, dev.nsm);
    // One block per output tile and slice: x walks positions, y output channels, and z combines
    // image and slice.
    p.grid = dim3((unsigned) ceil_div(p.P, NABLA_CUDA_CONV_TILE), (unsigned) ceil_div(OC, NABLA_CUDA_CONV_TILE),
                  (unsigned) (B * p.S));
    p.block = dim3((unsigned) dev.warp_size, 4, 1);
    // Every slice produces a full-size output, so S slices need S * TOTAL floats. A single slice
    // writes straight to the destination and needs none.
    p.partial_elems = p.S > 1 ? (size_t) p.S * (size_t) TOTAL : 0;
    p.reduce_grid = blocks_of_256(TOTAL);
}

// A pointwise convolution is one half-precision GEMM per batch item: positions x IC input times
// IC x OC kernel into positions x OC fp32 output.
void conv_pointwise_gemm(nabla_backend_cuda_context & ctx, const nabla_cuda_conv_gemm_call & g, const half * x_half,
                         const half * K_H, float * Y_D) {
    cublasHandle_t cublas_h = ctx.cublas_handle();
    // With beta = 0 cuBLAS overwrites the output without reading it, so the destination need not
    // be cleared first.
    const float alpha = 1.0f, beta = 0.0f;
    const int positions = g.m;
    const int64_t IC = g.k, OC = g.n;
    for (int64_t n = 0; n < g.count; ++n) {
        // Both factors are f16 while the sums are computed and stored in f32. Image n starts n *
        // IC * positions elements into the input and n * OC * positions into the output; the
        // kernel is the same for each image.
        NABLA_CUDA_CHECK_TEXT(
            cublasGemmEx(cublas_h, CUBLAS_OP_N, CUBLAS_OP_N, positions, int(OC), int(IC), &alpha,
                         x_half + int64_t(n) * IC * positions, CUDA_R_16F, positions, K_H, CUDA_R_16F, int(IC), &beta,
                         Y_D + int64_t(n) * OC * positions, CUDA_R_32F, positions, CUBLAS_COMPUTE_32F,
                         CUBLAS_GEMM_DEFAULT_TENSOR_OP),
            CUBLAS_STATUS_SUCCESS, cublas_get_status_string,
            "cublasGemmEx(cublas_h, CUBLAS_OP_N, CUBLAS_OP_N, positions, int(OC), int(IC), &alpha, x_half + "
            "int64_t(n) * IC * positions, CUDA_R_16F, positions, K_H, CUDA_R_16F, int(IC), &beta, Y_D + "
            "int64_t(n) * OC * positions, CUDA_R_32F, positions, CUBLAS_COMPUTE_32F, "
            "CUBLAS_GEMM_DEFAULT_TENSOR_OP)");
    }
}

}   // namespace

nabla_cuda_conv_plan nabla_cuda_plan_conv2d(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                            nabla_cuda_arch_list archs) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * input = dst->src[1];
    const int32_t * p = (const int32_t *) dst->op_params;
    NABLA_ASSERT(input->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(input));
    NABLA_ASSERT(nabla_is_contiguous(kernel));
    NABLA_ASSERT(kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32);
    // Equal channel counts mean each output channel sums over all input channels; there are no
    // groups here.
    NABLA_ASSERT(input->ne[2] == kernel->ne[2]);
    NABLA_ASSERT(p[6] == false);

    nabla_cuda_conv_plan r = {};
    conv_params & c = r.in2;
    c.IW = input->ne[0];
    c.IH = input->ne[1];
    c.OW = dst->ne[0];
    c.OH = dst->ne[1];
    c.KW = kernel->ne[0];
    c.KH = kernel->ne[1];
    c.ST_X = p[0];
    c.ST_Y = p[1];
    c.PD_X = p[2];
    c.PD_Y = p[3];
    c.DL_X = p[4];
    c.DL_Y = p[5];
    c.IC = input->ne[2];
    c.OC = kernel->ne[3];
    c.B = input->ne[3];
    c.TOTAL = nabla_nelements(dst);
    // Copied while the sizes are still the node's own. The GEMM route later overwrites p2 with
    // padded extents, while in2 keeps the originals; the direct route uses p2 as it is here,
    // paddings included.
    r.p2 = c;
    // P and K are the row count and the inner length of the implicit product. Four input channels
    // and a 3 x 3 kernel give K = 36.
    r.P = c.OW * c.OH;
    r.K = c.IC * c.KH * c.KW;
    const int64_t L = NABLA_CUDA_CONV_GEMM_LIMIT;
    const int64_t Wp = c.IW + 2 * c.PD_X, Hp = c.IH + 2 * c.PD_Y;

    // Dilation is not tested, because a kernel with one tap never steps by it. Without fast f16
    // support a 1 x 1 convolution is treated like any other size.
    const bool pointwise = c.KW == 1 && c.KH == 1 && c.ST_X == 1 && c.ST_Y == 1 && c.PD_X == 0 && c.PD_Y == 0 &&
                           nabla_cuda_fast_fp16_available(dev.cc);
    r.tensor_cores = turing_mma_available_in(dev.cc, archs);
    // Small work skips the implicit GEMM: K = 36 with a 16 x 16 output (P = 256) goes direct,
    // while K = 72 does not. Pointwise convolutions are exempt from this test.
    const bool small = r.K < 64 && r.P < 512;
    // The order matters: Wp and Hp are each bounded before they are multiplied, so the product
    // fits in 64 bits and is at least 1 when it becomes a divisor. Dividing L avoids forming the
    // full four-factor product, which could overflow.
    const bool fits = Wp >= 1 && Wp <= L && Hp >= 1 && Hp <= L && Wp * Hp <= L && c.IC * c.B <= L / (Wp * Hp);
    // The gather has no bounds checks, so the last tap of the last output must lie inside the
    // padded plane. With IW = 8, padding 1, a 3-wide kernel and unit stride, Wp is 10: OW = 8
    // reaches index 2 + 7 = 9 and passes, OW = 9 reaches 10 and goes to the direct kernel, which
    // clips its taps. The last two conditions keep grid y and z within 65535.
    const bool gemm = (pointwise || (r.tensor_cores && !small)) && nabla_nelements(input) <= L &&
                      nabla_nelements(kernel) <= L && c.TOTAL <= L && fits && c.PD_X >= 0 && c.PD_Y >= 0 &&
                      c.ST_X > 0 && c.ST_Y > 0 && c.DL_X > 0 && c.DL_Y > 0 &&
                      c.DL_X * (c.KW - 1) + c.ST_X * (c.OW - 1) < Wp &&
                      c.DL_Y * (c.KH - 1) + c.ST_Y * (c.OH - 1) < Hp && (c.OC + 63) / 64 <= 65535 && c.B <= 65535;
    r.instance = c.KW == 3 && c.KH == 3   ? NABLA_CUDA_CONV_K3X3
                 : c.KW == 1 && c.KH == 1 ? NABLA_CUDA_CONV_K1X1
                                          : NABLA_CUDA_CONV_KANY;
    if (!gemm) {
        r.strategy = NABLA_CUDA_CONV_DIRECT;
        // The flag describes the implicit GEMM instance, so it is cleared when that kernel does
        // not run.
        r.tensor_cores = false;
        r.S = 1;
        r.grid = blocks_of_256(c.TOTAL);
        r.block = dim3(256, 1, 1);
        return r;
    }
    r.strategy = pointwise ? NABLA_CUDA_CONV_POINTWISE : NABLA_CUDA_CONV_GEMM;
    r.pad = c.PD_X != 0 || c.PD_Y != 0;
    r.convert_kernel = kernel->type == NABLA_TYPE_F32;
    r.kernel_half_elems = r.convert_kernel ? (size_t) nabla_nelements(kernel) : 0;
    // From here the kernels see the padded copy as their input, so its extents replace the
    // originals and the paddings become 0; leaving them would apply the padding twice.
    r.p2.IW = Wp;
    r.p2.IH = Hp;
    r.p2.PD_X = 0;
    r.p2.PD_Y = 0;
    plan_gemm(r, c.OC, c.B, c.IC, c.TOTAL, Wp * Hp, dev);
    return r;
}

nabla_cuda_conv_plan nabla_cuda_plan_conv3d(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                            nabla_cuda_arch_list archs) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * input = dst->src[1];
    const int32_t * p = (const int32_t *) dst->op_params;
    // Tensors have four extents, so channels and batch share the last one: IC = 4 and B = 2 give
    // input->ne[3] = 8. The counts come from the parameters because the extent alone cannot be
    // factored.
    const int64_t IC = p[9], B = p[10], OC = p[11];
    NABLA_ASSERT(input->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(kernel->type == NABLA_TYPE_F16 || kernel->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous(input) && nabla_is_contiguous(kernel) && nabla_is_contiguous(dst));
    NABLA_ASSERT(IC > 0 && B > 0 && OC > 0 && input->ne[3] == IC * B && kernel->ne[3] == IC * OC);
    NABLA_ASSERT(dst->ne[3] == OC * B && p[0] > 0 && p[1] > 0 && p[2] > 0 && p[6] > 0 && p[7] > 0 && p[8] > 0);

    nabla_cuda_conv_plan r = {};
    r.three_d = true;
    conv3d_params & c = r.in3;
    c.IW = input->ne[0];
    c.IH = input->ne[1];
    c.ID = input->ne[2];
    c.OW = dst->ne[0];
    c.OH = dst->ne[1];
    c.OD = dst->ne[2];
    c.KW = kernel->ne[0];
    c.KH = kernel->ne[1];
    c.KD = kernel->ne[2];
    c.ST_X = p[0];
    c.ST_Y = p[1];
    c.ST_Z = p[2];
    c.PD_X = p[3];
    c.PD_Y = p[4];
    c.PD_Z = p[5];
    c.DL_X = p[6];
    c.DL_Y = p[7];
    c.DL_Z = p[8];
    c.IC = IC;
    c.OC = OC;
    c.B = B;
    c.TOTAL = nabla_nelements(dst);
    r.p3 = c;
    r.P = c.OW * c.OH * c.OD;
    r.K = c.IC * c.KD * c.KH * c.KW;
    const int64_t L = NABLA_CUDA_CONV_GEMM_LIMIT;
    const int64_t Wp = c.IW + 2 * c.PD_X, Hp = c.IH + 2 * c.PD_Y, Dp = c.ID + 2 * c.PD_Z;

    const bool pointwise = c.KW == 1 && c.KH == 1 && c.KD == 1 && c.ST_X == 1 && c.ST_Y == 1 && c.ST_Z == 1 &&
                           c.PD_X == 0 && c.PD_Y == 0 && c.PD_Z == 0 && nabla_cuda_fast_fp16_available(dev.cc);
    // Same overflow guard as in two dimensions, with Dp divided out before Wp * Hp * Dp is formed.
    const bool extents = Wp >= 1 && Wp <= L && Hp >= 1 && Hp <= L && Dp >= 1 && Dp <= L && Wp * Hp <= L / Dp &&
                         c.IC * c.B <= L / (Wp * Hp * Dp);
    // An f32 kernel goes direct here, so this plan has no kernel conversion. Negative paddings are
    // not asserted against; they also go to the direct kernel, which tests every tap against the
    // input.
    const bool gemm = kernel->type == NABLA_TYPE_F16 && c.KW > 0 && c.KH > 0 && c.KD > 0 &&
                      nabla_nelements(input) <= L && nabla_nelements(kernel) <= L && c.TOTAL <= L && extents &&
                      c.PD_X >= 0 && c.PD_Y >= 0 && c.PD_Z >= 0 && c.DL_X * (c.KW - 1) + c.ST_X * (c.OW - 1) < Wp &&
                      c.DL_Y * (c.KH - 1) + c.ST_Y * (c.OH - 1) < Hp &&
                      c.DL_Z * (c.KD - 1) + c.ST_Z * (c.OD - 1) < Dp && (c.OC + 63) / 64 <= 65535 && c.B <= 65535;
    r.instance = c.KW == 3 && c.KH == 3 && c.KD == 3   ? NABLA_CUDA_CONV_K3X3X3
                 : c.KW == 1 && c.KH == 1 && c.KD == 3 ? NABLA_CUDA_CONV_K1X1X3
                 : c.KW == 1 && c.KH == 1 && c.KD == 1 ? NABLA_CUDA_CONV_K1X1X1
                                                       : NABLA_CUDA_CONV_KANY;
    if (!gemm) {
        r.strategy = NABLA_CUDA_CONV_DIRECT;
        r.S = 1;
        // The block count stops at 65535, that is 16,776,960 threads, whereas the 2-D plan lets it
        // grow with TOTAL.
        r.grid = dim3((unsigned) std::min<int64_t>(ceil_div(c.TOTAL, 256), 65535), 1, 1);
        r.block = dim3(256, 1, 1);
        return r;
    }
    r.strategy = pointwise ? NABLA_CUDA_CONV_POINTWISE : NABLA_CUDA_CONV_GEMM;
    // no tensor-core requirement: below Turing the scalar instance runs
    r.tensor_cores = r.strategy == NABLA_CUDA_CONV_GEMM && dev.cc >= 750;
    r.pad = c.PD_X != 0 || c.PD_Y != 0 || c.PD_Z != 0;
    r.p3.IW = Wp;
    r.p3.IH = Hp;
    r.p3.ID = Dp;
    r.p3.PD_X = 0;
    r.p3.PD_Y = 0;
    r.p3.PD_Z = 0;
    plan_gemm(r, c.OC, c.B, c.IC, c.TOTAL, Wp * Hp * Dp, dev);
    (void) archs;
    return r;
}

void nabla_cuda_op_conv2d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * input = dst->src[1];
    const nabla_cuda_conv_plan r =
        nabla_cuda_plan_conv2d(dst, nabla_cuda_info().devices[ctx.device], nabla_cuda_compiled_archs());
    cudaStream_t stream = stream_current(ctx);
    const float * X_D = (const float *) input->data;
    float * Y_D = (float *) dst->data;
    if (r.strategy == NABLA_CUDA_CONV_DIRECT) {
        if (kernel->type == NABLA_TYPE_F16) {
            conv2d_direct_cuda(X_D, (const half *) kernel->data, Y_D, r.p2, r.grid, stream);
        } else {
            conv2d_direct_cuda(X_D, (const float *) kernel->data, Y_D, r.p2, r.grid, stream);
        }
        return;
    }
    nabla_cuda_pool & pool = pool_current(ctx);
    nabla_cuda_pool_alloc<half> x_half(pool, r.x_half_elems);
    const nabla_cuda_to_fp16_fn to_fp16 = nabla_cuda_get_to_fp16(NABLA_TYPE_F32);
    if (r.pad) {
        // The pre-pass takes in2, not p2, because it needs the real extents and paddings to tell
        // input elements from the zero border.
        conv2d_pad_f16_cuda(X_D, x_half.get(), r.in2, r.pad_grid, stream);
    } else {
        // Without padding the padded extents equal the input's, so x_half_elems is exactly the
        // input's element count and a flat conversion suffices.
        to_fp16(X_D, x_half.get(), (int64_t) r.x_half_elems, stream);
    }
    // Declared outside the branch because K_H keeps pointing into this copy until the product has
    // been queued.
    nabla_cuda_pool_alloc<half> kernel_copy(pool);
    const half * K_H = (const half *) kernel->data;
    if (r.convert_kernel) {
        to_fp16(kernel->data, kernel_copy.alloc(r.kernel_half_elems), (int64_t) r.kernel_half_elems, stream);
        K_H = kernel_copy.get();
    }
    if (r.strategy == NABLA_CUDA_CONV_POINTWISE) {
        conv_pointwise_gemm(ctx, r.gemm, x_half.get(), K_H, Y_D);
        return;
    }
    nabla_cuda_pool_alloc<float> partial(pool);
    float * out = r.S > 1 ? partial.alloc(r.partial_elems) : Y_D;
    if (r.tensor_cores) {
        conv2d_implicit_gemm_launch<true>(x_half.get(), K_H, out, r.p2, r.S, r.grid, r.block, stream);
    } else {
        conv2d_implicit_gemm_launch<false>(x_half.get(), K_H, out, r.p2, r.S, r.grid, r.block, stream);
    }
    if (r.S > 1) {
        // Partials are laid out per image, then per slice, with inner = P * OC elements each. For
        // inner = 6 and S = 2, output 7 is element 1 of image 1 and sums partials 13 and 19.
        conv_reduce_split_k_cuda(false, out, Y_D, (int) r.p2.TOTAL, (int) (r.P * r.p2.OC), r.S, r.reduce_grid, stream);
    }
}

void nabla_cuda_op_conv3d(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * kernel = dst->src[0];
    const nabla_tensor * input = dst->src[1];
    const nabla_cuda_conv_plan r =
        nabla_cuda_plan_conv3d(dst, nabla_cuda_info().devices[ctx.device], nabla_cuda_compiled_archs());
    cudaStream_t stream = stream_current(ctx);
    const float * x = (const float *) input->data;
    float * y = (float *) dst->data;
    if (r.strategy == NABLA_CUDA_CONV_DIRECT) {
        if (kernel->type == NABLA_TYPE_F16) {
            conv3d_direct_cuda(x, (const half *) kernel->data, y, r.p3, r.grid, stream);
        } else {
            conv3d_direct_cuda(x, (const float *) kernel->data, y, r.p3, r.grid, stream);
        }
        return;
    }
    nabla_cuda_pool & pool = pool_current(ctx);
    nabla_cuda_pool_alloc<half> x_half(pool, r.x_half_elems);
    if (r.pad) {
        conv3d_pad_f16_cuda(x, x_half.get(), r.in3, r.pad_grid, stream);
    } else {
        nabla_cuda_get_to_fp16(NABLA_TYPE_F32)(x, x_half.get(), (int64_t) r.x_half_elems, stream);
    }
    // The cast holds because the planner sends f32 kernels to the direct branch above, which has
    // already returned.
    const half * w = (const half *) kernel->data;
    if (r.strategy == NABLA_CUDA_CONV_POINTWISE) {
        conv_pointwise_gemm(ctx, r.gemm, x_half.get(), w, y);
        return;
    }
    nabla_cuda_pool_alloc<float> partial(pool);
    float * out = r.S > 1 ? partial.alloc(r.partial_elems) : y;
    if (r.tensor_cores) {
        conv3d_implicit_gemm_launch<true>(x_half.get(), w, out, r.p3, r.S, r.grid, r.block, stream);
    } else {
        conv3d_implicit_gemm_launch<false>(x_half.get(), w, out, r.p3, r.S, r.grid, r.block, stream);
    }
    if (r.S > 1) {
        conv_reduce_split_k_cuda(true, out, y, (int) r.p3.TOTAL, (int) (r.P * r.p3.OC), r.S, r.reduce_grid, stream);
    }
}

// Repeats the planner's assertions as a plain answer. The null tests come before any dereference
// of kernel or input, and the operation is checked before op_params is read, since other
// operations may store something else there.
bool nabla_cuda_conv_3d_supported(const nabla_tensor * node) {
    const nabla_tensor * kernel = node->src[0];
    const nabla_tensor * input = node->src[1];
    if (node->op != NABLA_OP_CONV_3D || kernel == nullptr || input == nullptr || input->type != NABLA_TYPE_F32 ||
        node->type != NABLA_TYPE_F32 || (kernel->type != NABLA_TYPE_F16 && kernel->type != NABLA_TYPE_F32) ||
        !nabla_is_contiguous(input) || !nabla_is_contiguous(kernel) || !nabla_is_contiguous(node)) {
        return false;
    }
    const int32_t * p = (const int32_t *) node->op_params;
    const int64_t IC = p[9], B = p[10], OC = p[11];
    return IC > 0 && B > 0 && OC > 0 && input->ne[3] == IC * B && kernel->ne[3] == IC * OC && node->ne[3] == OC * B &&
           p[0] > 0 && p[1] > 0 && p[2] > 0 && p[6] > 0 && p[7] > 0 && p[8] > 0;
}
