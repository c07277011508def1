// Convolutions: CONV_2D and CONV_3D as batches of unrolled patches times the kernel matrix (the
// whole team shares each product), CONV_2D_DW by direct loops, and the transposed convolutions
// by scattering kernel-weighted dot products over the input channels.
#include "ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"
#include <type_traits>

#include <algorithm>

namespace {

// Every thread calls this with an identical node: output row r, element oc, becomes the dot
// product of kernel row oc with patch row r. The product gets the work buffer that lies behind
// gemm_output, so nothing it might keep there can overwrite the patch matrix.
void nabla_conv_patch_product(enum nabla_type kernel_type, const struct nabla_compute_params * params, int64_t m,
                              int64_t n, int64_t k, float * patches, const void * kernel_data, float * output,
                              void * scratch, size_t scratch_size) {
    // These headers live on the stack for the length of the call and own no data: knl, pat and res
    // only give the matrix product a shape, strides and a pointer. They are zeroed first so that
    // fields not set below hold zero rather than stack garbage when the product reads them.
    struct nabla_tensor knl;
    struct nabla_tensor pat;
    struct nabla_tensor res;
    memset(&knl, 0, sizeof(knl));
    memset(&pat, 0, sizeof(pat));
    memset(&res, 0, sizeof(res));

    // The inner dimension k is ne[0] of both operands. For a 3x3 kernel with 2 input channels, 5
    // output channels and 24 patches, k = 18, n = 5 and m = 24, so knl is 18 x 5, pat is 18 x 24
    // and res is 5 x 24. The strides describe packed rows; with an F16 kernel nb[0] is 2 and nb[1]
    // is 36.
    const size_t ts = nabla_type_size(kernel_type);
    knl.type  = kernel_type;
    knl.ne[0] = k; knl.ne[1] = n; knl.ne[2] = 1; knl.ne[3] = 1;
    knl.nb[0] = ts; knl.nb[1] = (size_t) k * ts; knl.nb[2] = knl.nb[1] * (size_t) n; knl.nb[3] = knl.nb[2];
    knl.data  = (void *) kernel_data;

    pat.type  = NABLA_TYPE_F32;
    pat.ne[0] = k; pat.ne[1] = m; pat.ne[2] = 1; pat.ne[3] = 1;
    pat.nb[0] = sizeof(float); pat.nb[1] = (size_t) k * sizeof(float); pat.nb[2] = pat.nb[1] * (size_t) m; pat.nb[3] = pat.nb[2];
    pat.data  = patches;

    // The result rows are n packed floats, one row per patch, which is why the caller can find the
    // outputs of patch r at gemm_output + r * c_out.
    res.type  = NABLA_TYPE_F32;
    res.op    = NABLA_OP_NONE;
    res.ne[0] = n; res.ne[1] = m; res.ne[2] = 1; res.ne[3] = 1;
    res.nb[0] = sizeof(float); res.nb[1] = (size_t) n * sizeof(float); res.nb[2] = res.nb[1] * (size_t) m; res.nb[3] = res.nb[2];
    res.src[0] = &knl;
    res.src[1] = &pat;
    res.data   = output;

    // Working on a copy keeps the replaced buffer local to this call. The thread index, thread
    // count and pool carry over unchanged, so the product runs with the same team and each thread
    // of it has to get here.
    struct nabla_compute_params p = *params;
    p.wdata = scratch;
    p.wsize = scratch_size;
    p.chunk_preset = false;   // one of several products in this node
    nabla_compute_forward_mul_mat(&p, &res);
}

// Batch geometry of the patch-batched convolutions.
struct patch_batches {
    int64_t knl_n;
    int64_t c_out;
    int64_t per_batch;
};

// Each thread computes the plan on its own, so wsize must be the same for the whole team: the
// batch bounds and the number of barriers passed both follow from the result.
patch_batches plan_patch_batches(const struct nabla_compute_params * params, int64_t knl_n, int64_t c_out) {
    // One patch costs knl_n floats for its unrolled inputs and c_out floats for its outputs. With
    // knl_n = 27, c_out = 5 and a 4000-byte buffer, a patch takes 128 bytes, so 31 fit; rounding
    // down to a multiple of 8 gives 24. The 928 bytes left over become scratch space for the
    // product.
    const size_t batch_size = params->wsize / (sizeof(float) * (size_t) (knl_n + c_out));
    const size_t per_batch  = batch_size > 8 ? (batch_size / 8) * 8 : batch_size;
    const size_t patches_per_batch = per_batch;
    // A buffer too small for a single patch yields zero and stops here, before the caller divides
    // by the batch size.
    NABLA_ASSERT(patches_per_batch > 0 && batch_size >= 1);
    return {knl_n, c_out, (int64_t) per_batch};
}

// Unrolls kernel row taps from one input line with element stride nb10; unit dilation over a
// packed line is one copy between the zero ends.
inline void conv_taps(float * out, const char * line, size_t nb10, int64_t sx0, int64_t d0, int64_t KW, int64_t IW) {
    // The block copy needs both conditions: a dilation above 1 skips input elements, and a stride
    // other than sizeof(float) means neighbouring elements are not adjacent in memory.
    if (d0 == 1 && nb10 == sizeof(float)) {
        // Taps [lo, hi) fall inside the line, the rest are padding. With KW = 5 and IW = 10, sx0 =
        // -2 gives lo = 2 and hi = 5: two zeros, then line[0] to line[2]. At the right edge sx0 =
        // 8 gives lo = 0 and hi = 2: two copied values, then three zeros.
        const int64_t lo = std::min<int64_t>(KW, std::max<int64_t>(0, -sx0));
        // Clamping hi to at least lo covers a patch that misses the line altogether. For sx0 = 12,
        // IW = 10 and KW = 5, IW - sx0 is -2, hi becomes 0, nothing is copied and the last loop
        // zeroes all five taps.
        const int64_t hi = std::max<int64_t>(lo, std::min<int64_t>(KW, IW - sx0));
        for (int64_t k = 0; k < lo; ++k) out[k] = 0.0f;
        if (hi > lo) memcpy(out + lo, (const float *) line + sx0 + lo, (size_t) (hi - lo) * sizeof(float));
        for (int64_t k = hi; k < KW; ++k) out[k] = 0.0f;
        return;
    }
    for (int64_t k = 0; k < KW; ++k) {
        // The general path tests each tap by itself. With KW = 3, d0 = 2 and sx0 = -1 the
        // positions are -1, 1 and 3, so the taps are 0, line[1] and line[3].
        const int64_t sx = sx0 + k * d0;
        out[k] = (sx >= 0 && sx < IW) ? *(const float *) (line + sx * nb10) : 0.0f;
    }
}

// A convolution as batches of patches over the whole output: every thread unrolls its share of a
// batch's patches into rows (fill(p, row) for output position p), the threads multiply the batch
// with the kernel together, then every thread stores its patches' outputs (store(p, out)).
template <typename Fill, typename Store>
void conv_by_patch_batches(const struct nabla_compute_params * params, const struct nabla_tensor * kernel,
                           enum nabla_type kernel_type, int64_t total, int64_t knl_n, int64_t c_out, Fill fill,
                           Store store) {
    const patch_batches pb = plan_patch_batches(params, knl_n, c_out);
    const int64_t patches_per_batch = pb.per_batch;

    // The work buffer holds three regions in this order: the patch matrix (patches_per_batch rows
    // of knl_n floats), the outputs (patches_per_batch rows of c_out floats) and whatever remains
    // up to wend as scratch for the product.
    float * tmp         = (float *) params->wdata;
    float * gemm_output = tmp + patches_per_batch * knl_n;
    char *  wend        = (char *) params->wdata + params->wsize;

    // Rounded up, so a short last batch covers the remainder: 100 positions in batches of 24 give
    // five batches, the last with 4 patches. A total of zero gives no batches and no barriers.
    const int64_t n_batches = (total + patches_per_batch - 1) / patches_per_batch;

    for (int64_t b = 0; b < n_batches; ++b) {
        const int64_t start   = b * patches_per_batch;
        const int64_t end     = std::min(start + patches_per_batch, total);
        const int64_t patch_n = end - start;

        // The patches of a batch are split into equal blocks, rounded up. For 4 patches and 3
        // threads the block is 2 and the ranges are 0-2, 2-4 and 4-4. A thread with an empty range
        // must still go through both barriers and the shared product, or the others would wait for
        // it.
        const int64_t block = (patch_n + params->nth - 1) / params->nth;
        const int64_t r0    = std::min(patch_n, params->ith * block);
        const int64_t r1    = std::min(patch_n, r0 + block);

        for (int64_t r = r0; r < r1; ++r) {
            // Since start is a multiple of patches_per_batch, the remainder below equals r. Each
            // batch therefore reuses the rows from the beginning of tmp, where the product expects
            // them.
            const int64_t p = start + r;
            fill(p, tmp + (p % patches_per_batch) * knl_n);
        }

        // The product reads the complete patch matrix, including rows unrolled by other threads,
        // so no thread may begin it until all rows are filled.
        nabla_barrier(params->threadpool);

        NABLA_ASSERT((char *) (gemm_output + patch_n * c_out) <= wend);

        // The scratch area starts behind the outputs of a full batch even when the current batch
        // is shorter, so it has the same address and size in each batch. It cannot reach past wend
        // because per_batch never exceeds the number of patches that fit.
        char * scratch = (char *) (gemm_output + patches_per_batch * c_out);
        nabla_conv_patch_product(kernel_type, params, patch_n, c_out, knl_n, tmp, kernel->data, gemm_output, scratch,
                                 (size_t) (wend - scratch));

        // The rows a thread stores may have been computed by a different thread, so the whole
        // product has to be finished first. No third barrier is needed after the store loop: the
        // next fill writes only the patch matrix, and gemm_output is not overwritten until
        // everyone has met at the barrier that follows that fill.
        nabla_barrier(params->threadpool);

        for (int64_t r = r0; r < r1; ++r) {
            store(start + r, gemm_output + r * c_out);
        }
    }
}

void nabla_conv_2d_by_patches(const struct nabla_compute_params * params, const struct nabla_tensor * kernel,
                              const struct nabla_tensor * input, struct nabla_tensor * dst,
                              enum nabla_type kernel_type) {
    // The product reads kernel->data as packed rows of knl_n values and never looks at the
    // kernel's own strides, so a strided view would be misread.
    NABLA_ASSERT(nabla_is_contiguous(kernel));
    NABLA_ASSERT(kernel_type == NABLA_TYPE_F16 || kernel_type == NABLA_TYPE_F32);
    NABLA_ASSERT(kernel->type == kernel_type);

    const int32_t s0 = dst->op_params[0];
    const int32_t s1 = dst->op_params[1];
    const int32_t p0 = dst->op_params[2];
    const int32_t p1 = dst->op_params[3];
    const int32_t d0 = dst->op_params[4];
    const int32_t d1 = dst->op_params[5];

    const int64_t KW = kernel->ne[0], KH = kernel->ne[1];
    const int64_t IW = input->ne[0], IH = input->ne[1];
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    const int64_t N = dst->ne[3];

    const int64_t c_in = input->ne[2];
    NABLA_ASSERT(c_in == kernel->ne[2]);
    const int64_t c_out = kernel->ne[3];

    // One patch row holds the input values under the kernel for a single output position, over all
    // input channels. One kernel row has the same length, and there are c_out of them. The total
    // counts output positions across the batch without the channel dimension, since one product
    // row yields all channels of a position.
    const int64_t knl_n = KW * KH * c_in;
    const int64_t total = OW * OH * N;

    // Position p runs along x first, then y, then the batch. With OW = 4 and OH = 3, p = 17 gives
    // ox = 1, oy = 4 % 3 = 1 and n = 17 / 12 = 1. The store lambda must decode p in the same way,
    // or results land at the wrong position.
    auto fill = [&](int64_t p, float * row) {
        const int64_t ox = p % OW;
        const int64_t oy = (p / OW) % OH;
        const int64_t n = p / (OW * OH);
        for (int64_t ic = 0; ic < c_in; ++ic) {
            for (int64_t ky = 0; ky < KH; ++ky) {
                // The order of the taps has to equal the kernel's order in memory (x fastest, then
                // y, then input channel), because the product pairs the two rows element by
                // element.
                float * taps = row + (ic * KH + ky) * KW;
                const int64_t sy = oy * s1 - p1 + ky * d1;
                // A kernel line above or below the image is padding. It has to be written as zeros
                // and not merely skipped, since the row still holds values from an earlier batch
                // or from previous use of the buffer.
                if (sy < 0 || sy >= IH) {
                    memset(taps, 0, (size_t) KW * sizeof(float));
                    continue;
                }
                const char * line =
                    (const char *) input->data + sy * input->nb[1] + ic * input->nb[2] + n * input->nb[3];
                // The cast widens the product to 64 bits together with ox, and conv_taps receives
                // the input column of the first tap, which is negative while the patch still
                // overlaps the left padding.
                conv_taps(taps, line, input->nb[0], ox * (int64_t) s0 - p0, d0, KW, IW);
            }
        }
    };
    auto store = [&](int64_t p, const float * src) {
        const int64_t ox = p % OW;
        const int64_t oy = (p / OW) % OH;
        const int64_t n = p / (OW * OH);
        // The channels of one position lie nb[2] bytes apart, so a packed row of c_out results is
        // scattered over that many planes. Different values of p address different elements, so
        // threads can store at the same time.
        char * base = (char *) dst->data + ox * dst->nb[0] + oy * dst->nb[1] + n * dst->nb[3];
        for (int64_t oc = 0; oc < c_out; ++oc) {
            *(float *) (base + oc * dst->nb[2]) = src[oc];
        }
    };
    conv_by_patch_batches(params, kernel, kernel_type, total, knl_n, c_out, fill, store);
}

void nabla_conv_3d_by_patches(const struct nabla_compute_params * params, const struct nabla_tensor * kernel,
                              const struct nabla_tensor * input, struct nabla_tensor * dst, enum nabla_type kernel_type) {
    NABLA_ASSERT(nabla_is_contiguous(kernel));
    NABLA_ASSERT(kernel_type == NABLA_TYPE_F16 || kernel_type == NABLA_TYPE_F32);
    NABLA_ASSERT(kernel->type == kernel_type);

    const int32_t s0 = dst->op_params[0], s1 = dst->op_params[1], s2 = dst->op_params[2];
    const int32_t p0 = dst->op_params[3], p1 = dst->op_params[4], p2 = dst->op_params[5];
    const int32_t d0 = dst->op_params[6], d1 = dst->op_params[7], d2 = dst->op_params[8];
    // A tensor has four dimensions, but this operation needs five, so channel and batch share the
    // last one. Their sizes cannot be recovered from ne[3] alone and are taken from the node's
    // parameters.
    const int64_t c_in  = dst->op_params[9];
    const int64_t N     = dst->op_params[10];
    const int64_t c_out = dst->op_params[11];

    const int64_t KW = kernel->ne[0], KH = kernel->ne[1], KD = kernel->ne[2];
    const int64_t IW = input->ne[0], IH = input->ne[1], ID = input->ne[2];
    const int64_t OW = dst->ne[0], OH = dst->ne[1], OD = dst->ne[2];

    // The product treats the kernel as c_out rows of knl_n values, so the kernel has to hold knl_n
    // * c_out elements in that order.
    const int64_t knl_n = KW * KH * KD * c_in;
    const int64_t total = OW * OH * OD * N;

    auto fill = [&](int64_t p, float * row) {
        const int64_t ox = p % OW;
        const int64_t oy = (p / OW) % OH;
        // Depth sits between y and the batch. With OW = 4, OH = 3 and OD = 2, p = 31 decodes to ox
        // = 3, oy = 7 % 3 = 1, oz = 2 % 2 = 0 and n = 31 / 24 = 1.
        const int64_t oz = (p / (OW * OH)) % OD;
        const int64_t n = p / (OW * OH * OD);
        for (int64_t ic = 0; ic < c_in; ++ic) {
            for (int64_t kz = 0; kz < KD; ++kz) {
                const int64_t sz = oz * s2 - p2 + kz * d2;
                for (int64_t ky = 0; ky < KH; ++ky) {
                    float * taps = row + ((ic * KD + kz) * KH + ky) * KW;
                    const int64_t sy = oy * s1 - p1 + ky * d1;
                    // A line is padding as soon as either its y or its z lies outside the volume.
                    // The test comes before the address is formed, so no pointer outside the input
                    // is ever built from it.
                    if (sy < 0 || sy >= IH || sz < 0 || sz >= ID) {
                        memset(taps, 0, (size_t) KW * sizeof(float));
                        continue;
                    }
                    // Channel ic of batch item n is slice n * c_in + ic of dimension 3, the same
                    // packing the store lambda uses for the output: with c_out = 8, channel 3 of
                    // item 1 goes to slice 11.
                    const char * line = (const char *) input->data + sy * input->nb[1] + sz * input->nb[2] +
                                        (n * c_in + ic) * input->nb[3];
                    conv_taps(taps, line, input->nb[0], ox * (int64_t) s0 - p0, d0, KW, IW);
                }
            }
        }
    };
    auto store = [&](int64_t p, const float * src) {
        const int64_t ox = p % OW;
        const int64_t oy = (p / OW) % OH;
        const int64_t oz = (p / (OW * OH)) % OD;
        const int64_t n = p / (OW * OH * OD);
        char * base = (char *) dst->data + ox * dst->nb[0] + oy * dst->nb[1] + oz * dst->nb[2];
        for (int64_t oc = 0; oc < c_out; ++oc) {
            *(float *) (base + (n * c_out + oc) * dst->nb[3]) = src[oc];
        }
    };
    conv_by_patch_batches(params, kernel, kernel_type, total, knl_n, c_out, fill, store);
}

// Geometry shared by both depthwise loops, which take sizes, strides, padding and dilation from
// here and use the tensors just for their data pointers. Sizes are in elements, and x belongs to
// ne[0], y to ne[1].
struct conv_2d_dw_params {
    int64_t channels;
    int64_t batch;
    int64_t src_w;
    int64_t src_h;
    int64_t dst_w;
    int64_t dst_h;
    int64_t knl_w;
    int64_t knl_h;
    int32_t stride_x;
    int32_t stride_y;
    int32_t pad_x;
    int32_t pad_y;
    int32_t dilation_x;
    int32_t dilation_y;
};

// The general template has no body, so a kernel type without a specialisation fails at link time
// instead of being read wrongly. The half-precision one uses the stored 16-bit value itself as the
// index into the conversion table.
template <typename TK> inline float dw_load(const TK * p);
template <> inline float dw_load<float>(const float * p) { return *p; }
template <> inline float dw_load<nabla_fp16_t>(const nabla_fp16_t * p) { return nabla_table_f32_f16[*p]; }

template <typename TK>
void nabla_conv_2d_dw_planar(const struct nabla_compute_params * params, const struct nabla_tensor * input,
                             const struct nabla_tensor * kernel, struct nabla_tensor * dst, const conv_2d_dw_params & p) {
    // The unit of work is one channel of one image, so a thread writes whole output planes that no
    // other thread touches. Five planes on four threads give blocks of 2: ranges 0-2, 2-4 and 4-5,
    // and an empty one for the last thread.
    const int64_t planes = p.channels * p.batch;
    const int64_t block  = (planes + params->nth - 1) / params->nth;
    const int64_t i0     = std::min(planes, params->ith * block);
    const int64_t i1     = std::min(planes, i0 + block);

    const float * in  = (const float *) input->data;
    const TK *    knl = (const TK *) kernel->data;
    float *       out = (float *) dst->data;

    for (int64_t i = i0; i < i1; ++i) {
        // Planes are addressed by element counts and not by strides, for input, kernel and output
        // alike, so all three must be packed with x innermost and channels outside y.
        const float * src = in + i * p.src_w * p.src_h;
        float *       dp  = out + i * p.dst_w * p.dst_h;
        // Each channel has its own kernel plane, reused for each image of the batch: with 3
        // channels, plane 4 is channel 1 of image 1 and takes kernel plane 1.
        const TK *    kp  = knl + (i % p.channels) * p.knl_w * p.knl_h;
        for (int64_t oy = 0; oy < p.dst_h; ++oy) {
            for (int64_t ox = 0; ox < p.dst_w; ++ox) {
                float sum = 0.0f;
                for (int64_t ky = 0; ky < p.knl_h; ++ky) {
                    const int64_t sy = oy * p.stride_y - p.pad_y + ky * p.dilation_y;
                    // Padding counts as zero, so a tap outside the image can be left out of the
                    // sum; no padded copy of the input is needed.
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; ++kx) {
                        const int64_t sx = ox * p.stride_x - p.pad_x + kx * p.dilation_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        const float prod = dw_load<TK>(kp + ky * p.knl_w + kx) * src[sy * p.src_w + sx];
                        sum = sum + prod;
                    }
                }
                dp[oy * p.dst_w + ox] = sum;
            }
        }
    }
}

template <typename TK>
void nabla_conv_2d_dw_channels_last(const struct nabla_compute_params * params, const struct nabla_tensor * input,
                                    const struct nabla_tensor * kernel, struct nabla_tensor * dst,
                                    const conv_2d_dw_params & p) {
    // With channels innermost, a plane is spread across all of memory, so the split is over output
    // rows of all images instead. Row i belongs to image i / dst_h and is line i % dst_h in it.
    const int64_t rows  = p.batch * p.dst_h;
    const int64_t block = (rows + params->nth - 1) / params->nth;
    const int64_t i0    = std::min(rows, params->ith * block);
    const int64_t i1    = std::min(rows, i0 + block);

    const int64_t C   = p.channels;
    const float * in  = (const float *) input->data;
    const TK *    knl = (const TK *) kernel->data;
    float *       out = (float *) dst->data;

    // eight channels per vector with an F32 kernel; an F16 kernel goes one channel at a time
    const int64_t c_vec = std::is_same<TK, float>::value ? (C / 8) * 8 : 0;

    for (int64_t i = i0; i < i1; ++i) {
        const int64_t b  = i / p.dst_h;
        const int64_t oy = i % p.dst_h;
        for (int64_t ox = 0; ox < p.dst_w; ++ox) {
            // All C channels of one output pixel are adjacent, and dp points to the first. Input
            // and kernel use the same arrangement, which makes c the last term in each index
            // below.
            float * dp = out + ((b * p.dst_h + oy) * p.dst_w + ox) * C;
            for (int64_t c = 0; c < c_vec; c += 8) {
                // Eight neighbouring channels see exactly the same taps, so the bounds tests are
                // shared and one register accumulates eight independent sums. Nothing is ever
                // added across lanes.
                __m256 acc = _mm256_setzero_ps();
                for (int64_t ky = 0; ky < p.knl_h; ++ky) {
                    const int64_t sy = oy * p.stride_y - p.pad_y + ky * p.dilation_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; ++kx) {
                        const int64_t sx = ox * p.stride_x - p.pad_x + kx * p.dilation_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        const __m256 v = _mm256_loadu_ps(in + ((b * p.src_h + sy) * p.src_w + sx) * C + c);
                        // The cast lets this line compile for both kernel types. It is executed
                        // just for float kernels, because c_vec is 0 for half-precision ones and
                        // the loop body never runs.
                        const __m256 k = _mm256_loadu_ps((const float *) knl + (ky * p.knl_w + kx) * C + c);
                        acc = _mm256_fmadd_ps(v, k, acc);
                    }
                }
                _mm256_storeu_ps(dp + c, acc);
            }
            // Handles the channels left over after the vector loop. With C = 20, a float kernel
            // leaves channels 16 to 19 for this loop, while an F16 kernel sends all 20 through it.
            for (int64_t c = c_vec; c < C; ++c) {
                float acc = 0.0f;
                for (int64_t ky = 0; ky < p.knl_h; ++ky) {
                    const int64_t sy = oy * p.stride_y - p.pad_y + ky * p.dilation_y;
                    if (sy < 0 || sy >= p.src_h) continue;
                    for (int64_t kx = 0; kx < p.knl_w; ++kx) {
                        const int64_t sx = ox * p.stride_x - p.pad_x + kx * p.dilation_x;
                        if (sx < 0 || sx >= p.src_w) continue;
                        const float prod = in[((b * p.src_h + sy) * p.src_w + sx) * C + c] *
                                           dw_load<TK>(knl + (ky * p.knl_w + kx) * C + c);
                        acc = acc + prod;
                    }
                }
                dp[c] = acc;
            }
        }
    }
}

// Transposed 1-D convolution. Layout of the work buffer: F32 kernel first, then the input;
// F16: the F32 input first, then the F16 kernel. Both with the input channels innermost.
template <typename TK>
void nabla_conv_transpose_1d_run(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const bool f16 = std::is_same<TK, nabla_fp16_t>::value;

    if (f16) {
        NABLA_ASSERT(src0->type == NABLA_TYPE_F16);
    } else {
        NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    }
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    if (f16) {
        NABLA_ASSERT(nb00 == sizeof(nabla_fp16_t));
    } else {
        NABLA_ASSERT(nb00 == sizeof(float));
    }
    NABLA_ASSERT(nb10 == sizeof(float));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const int32_t s0   = dst->op_params[0];

    // the rearranged operands must fit: a short buffer would be written past its end
    const size_t need = sizeof(TK) * (size_t) (ne00 * ne01 * ne02) + sizeof(float) * (size_t) (ne10 * ne11);
    NABLA_ASSERT(params->wsize >= need);

    TK *    wk;
    float * wi;
    // Putting the floats first keeps them aligned: behind an odd number of 2-byte kernel values
    // they would start at an offset that is not a multiple of 4.
    if (f16) {
        wi = (float *) params->wdata;
        wk = (TK *) (wi + ne10 * ne11);
    } else {
        wk = (TK *) params->wdata;
        wi = (float *) (wk + ne00 * ne01 * ne02);
    }

    // One thread prepares the shared operands and clears the output while the others go straight
    // to the barrier below. Nothing in the work buffer or the output may be touched by them before
    // that.
    if (params->ith == 0) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            for (int64_t i01 = 0; i01 < ne01; ++i01) {
                const TK * src = (const TK *) ((const char *) src0->data + i02 * src0->nb[2] + i01 * src0->nb[1]);
                // Reorders the kernel so that the values for all input channels at one tap are
                // contiguous and can go into a single dot product. With ne00 = 3 and ne02 = 4, tap
                // 1 of output channel 1 for input channel 2 moves to 1 * 12 + 1 * 4 + 2 = 18.
                TK * dr = wk + i01 * ne00 * ne02;
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    dr[i00 * ne02 + i02] = src[i00];
                }
            }
        }
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            const float * src = (const float *) ((const char *) src1->data + i11 * src1->nb[1]);
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                wi[i10 * ne11 + i11] = src[i10];
            }
        }
        // The main loop adds into the output, so it has to start from zero, and the clearing must
        // happen before the barrier or it could wipe out sums of a faster thread.
        memset(dst->data, 0, nabla_nbytes(dst));
    }
    nabla_barrier(params->threadpool);

    const int nr  = (int) dst->ne[1];
    const int dr  = (nr + params->nth - 1) / params->nth;
    // The start is not clamped, so it can lie beyond nr: with nr = 5 and 4 threads, dr is 2 and
    // the last thread gets ir0 = 6 and ir1 = 5. The loop below then does nothing.
    const int ir0 = dr * params->ith;
    const int ir1 = std::min(ir0 + dr, nr);

    // Work is divided by output channel. Contributions of different input positions overlap within
    // a row, but a row belongs to one thread, so the additions need no locking.
    for (int i1 = ir0; i1 < ir1; ++i1) {
        float * drow = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        const TK * krow = wk + (int64_t) i1 * ne00 * ne02;
        for (int64_t i10 = 0; i10 < ne10; ++i10) {
            const float * irow = wi + i10 * ne11;
            for (int64_t i00 = 0; i00 < ne00; ++i00) {
                // The dot product sums over the input channels for one input position and one tap.
                // It reads ne02 values from both rows, so the input's channel count ne11 has to
                // match the kernel's.
                float v = 0.0f;
                if (f16) {
                    nabla_vec_dot_f16_f32((int) ne02, &v, 0, krow + i00 * ne02, 0, irow, 0, 1);
                } else {
                    nabla_vec_dot_f32((int) ne02, &v, 0, irow, 0, krow + i00 * ne02, 0, 1);
                }
                // Input position i10 spreads over ne00 outputs starting at i10 * s0. With s0 = 2
                // and ne00 = 3, position 0 feeds outputs 0 to 2 and position 1 feeds 2 to 4, so
                // output 2 collects both.
                drow[i10 * s0 + i00] += v;
            }
        }
    }
}

template <typename TK>
void nabla_conv_transpose_2d_run(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const bool f16 = std::is_same<TK, nabla_fp16_t>::value;

    NABLA_ASSERT(src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    NABLA_ASSERT(nb00 == nabla_type_size(src0->type));
    NABLA_ASSERT(nb10 == sizeof(float));

    // In the kernel, ne02 counts output channels and ne03 input channels, as the loops below use
    // them; the dot product therefore runs over ne03 and needs ne12 to be equal to it.
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0  = dst->ne[0];
    const int32_t stride = dst->op_params[0];

    const size_t need = sizeof(float) * (size_t) (ne10 * ne11 * ne12 * ne13) + sizeof(TK) * (size_t) (ne00 * ne01 * ne02 * ne03);
    NABLA_ASSERT(params->wsize >= need);

    // The input comes first for both kernel types, unlike in the 1-D case, so one layout serves
    // both and the floats stay aligned at the front.
    float * wi = (float *) params->wdata;
    TK *    wk = (TK *) (wi + ne10 * ne11 * ne12 * ne13);

    if (params->ith == 0) {
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                for (int64_t i11 = 0; i11 < ne11; ++i11) {
                    const float * src = (const float *) ((const char *) src1->data + i13 * src1->nb[3] +
                                                         i12 * src1->nb[2] + i11 * src1->nb[1]);
                    // The input is rearranged from separate channel planes to channels innermost:
                    // the value at (i10, i11) in channel i12 goes to (i11 * ne10 + i10) * ne12 +
                    // i12 within its image.
                    float * dr = wi + i13 * ne12 * ne11 * ne10 + i11 * ne10 * ne12;
                    for (int64_t i10 = 0; i10 < ne10; ++i10) {
                        dr[i10 * ne12 + i12] = src[i10];
                    }
                }
            }
        }
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            for (int64_t i02 = 0; i02 < ne02; ++i02) {
                const TK * src = (const TK *) ((const char *) src0->data + i03 * src0->nb[3] + i02 * src0->nb[2]);
                TK * dr = wk + i02 * ne03 * ne01 * ne00;
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        // Within a kernel plane the source is indexed as packed rows of ne00
                        // values; strides are applied just between planes. Afterwards the ne03
                        // input-channel weights of one tap are adjacent, matching the order of the
                        // rearranged input.
                        dr[(i01 * ne00 + i00) * ne03 + i03] = src[i01 * ne00 + i00];
                    }
                }
            }
        }
        memset(dst->data, 0, nabla_nbytes(dst));
    }
    nabla_barrier(params->threadpool);

    const int nr  = (int) dst->ne[2];
    const int dr  = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = std::min(ir0 + dr, nr);

    // Threads divide the output channels and each handles its channels for all images, so
    // overlapping patches are summed by a single thread.
    for (int i2 = ir0; i2 < ir1; ++i2) {
        for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
            float * plane = (float *) ((char *) dst->data + i2 * dst->nb[2] + i3 * dst->nb[3]);
            const TK * kbase = wk + (int64_t) i2 * (ne03 * ne01 * ne00);
            const float * ibase = wi + i3 * (ne12 * ne11 * ne10);
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                for (int64_t i10 = 0; i10 < ne10; ++i10) {
                    const float * irow = ibase + i11 * (ne10 * ne12) + i10 * ne12;
                    for (int64_t i01 = 0; i01 < ne01; ++i01) {
                        for (int64_t i00 = 0; i00 < ne00; ++i00) {
                            const TK * krow = kbase + ne03 * (ne00 * i01 + i00);
                            float v = 0.0f;
                            if (f16) {
                                nabla_vec_dot_f16_f32((int) ne03, &v, 0, krow, 0, irow, 0, 1);
                            } else {
                                nabla_vec_dot_f32((int) ne03, &v, 0, krow, 0, irow, 0, 1);
                            }
                            // The same stride applies to both axes, and rows in a plane are taken
                            // as ne0 packed floats. With stride 2 and ne0 = 8, input (2, 1) at tap
                            // (0, 1) adds to row 3, column 4, which is element 28.
                            plane[(i11 * stride + i01) * ne0 + i10 * stride + i00] += v;
                        }
                    }
                }
            }
        }
    }
}

} // namespace

// The kernel is src[0] and the input is src[1]. The kernel's element type is handed on and decides
// the type of the matrix product; the input is always read as floats.
void nabla_compute_forward_conv_2d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    nabla_conv_2d_by_patches(params, dst->src[0], dst->src[1], dst, dst->src[0]->type);
}

void nabla_compute_forward_conv_3d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    nabla_conv_3d_by_patches(params, dst->src[0], dst->src[1], dst, dst->src[0]->type);
}

void nabla_compute_forward_conv_2d_dw(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * kernel = dst->src[0];
    const struct nabla_tensor * src    = dst->src[1];

    conv_2d_dw_params p;
    p.channels   = src->ne[2];
    p.batch      = src->ne[3];
    p.src_w      = src->ne[0];
    p.src_h      = src->ne[1];
    p.dst_w      = dst->ne[0];
    p.dst_h      = dst->ne[1];
    p.knl_w      = kernel->ne[0];
    p.knl_h      = kernel->ne[1];
    p.stride_x   = dst->op_params[0];
    p.stride_y   = dst->op_params[1];
    p.pad_x      = dst->op_params[2];
    p.pad_y      = dst->op_params[3];
    p.dilation_x = dst->op_params[4];
    p.dilation_y = dst->op_params[5];

    NABLA_ASSERT(kernel->type == NABLA_TYPE_F32 || kernel->type == NABLA_TYPE_F16);
    // The kernel has one plane per input channel, selected by channel index, so a smaller count
    // would read past its end. The batch check keeps the output index within the node in the same
    // way.
    NABLA_ASSERT(kernel->ne[3] == p.channels);
    NABLA_ASSERT(dst->ne[3] == p.batch);

    const bool f16 = kernel->type == NABLA_TYPE_F16;
    // Neither loop uses strides, so the input's memory order picks the one whose index arithmetic
    // fits it. A layout that is neither packed planes nor packed channels has no matching loop and
    // aborts.
    if (nabla_is_contiguous(src)) {
        if (f16) {
            nabla_conv_2d_dw_planar<nabla_fp16_t>(params, src, kernel, dst, p);
        } else {
            nabla_conv_2d_dw_planar<float>(params, src, kernel, dst, p);
        }
    } else if (nabla_is_contiguous_channels(src)) {
        // The channels-last loop assumes the kernel is laid out like the input, so its channel
        // stride must not be larger than its x stride, nor its x stride larger than its y stride.
        NABLA_ASSERT(kernel->nb[0] >= kernel->nb[2] && kernel->nb[1] >= kernel->nb[0]);
        if (f16) {
            nabla_conv_2d_dw_channels_last<nabla_fp16_t>(params, src, kernel, dst, p);
        } else {
            nabla_conv_2d_dw_channels_last<float>(params, src, kernel, dst, p);
        }
    } else {
        NABLA_ABORT("non-contiguous memory layout not supported");
    }
}

// The kernel type becomes the template argument, which fixes the element size, the buffer layout
// and the dot product used.
void nabla_compute_forward_conv_transpose_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: nabla_conv_transpose_1d_run<float>(params, dst); break;
        case NABLA_TYPE_F16: nabla_conv_transpose_1d_run<nabla_fp16_t>(params, dst); break;
        default:             NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_conv_transpose_2d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: nabla_conv_transpose_2d_run<float>(params, dst); break;
        case NABLA_TYPE_F16: nabla_conv_transpose_2d_run<nabla_fp16_t>(params, dst); break;
        default:             NABLA_ABORT("fatal error");
    }
}
