// Image-to-column transforms: IM2COL, IM2COL_3D, IM2COL_BACK and COL2IM_1D.
//
// The patch transforms give channel ic to thread ic mod nth, so every thread writes only its own
// channel segments of the patch rows (or its own planes of the gradient); a one-dimensional
// transform with enough positions gives each thread a range of whole rows instead. No barrier is
// needed.
#include "ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

// Copies one kernel row of taps: out[kx] = in[ix0 + kx*d] when 0 <= ix < IW, else 0. The unit
// dilation case is one contiguous copy (or conversion) between the zero ends.
template <typename TIn, typename TOut>
inline void im2col_taps(TOut * out, const TIn * in, int64_t ix0, int64_t d, int64_t KW, int64_t IW);

// With d == 1 the taps inside the input are one run [lo, hi). For ix0 = -2, KW = 5, IW = 10, lo =
// 2 and hi = 5: two zeros, then in[0] to in[2]. For ix0 = 8, lo = 0 and hi = 2: in[8], in[9], then
// three zeros.
template <>
inline void im2col_taps<float, float>(float * out, const float * in, int64_t ix0, int64_t d, int64_t KW, int64_t IW) {
    if (d == 1) {
        const int64_t lo = std::min<int64_t>(KW, std::max<int64_t>(0, -ix0));
        // The outer maximum handles a window wholly past the end: ix0 = 12 with IW = 10 gives IW -
        // ix0 = -2, which is raised to lo = 0, so every tap becomes zero.
        const int64_t hi = std::max<int64_t>(lo, std::min<int64_t>(KW, IW - ix0));
        for (int64_t k = 0; k < lo; ++k) out[k] = 0.0f;
        // The test keeps the source pointer from being formed when no tap lies inside the input,
        // where it could point outside the row.
        if (hi > lo) memcpy(out + lo, in + ix0 + lo, (size_t) (hi - lo) * sizeof(float));
        for (int64_t k = hi; k < KW; ++k) out[k] = 0.0f;
        return;
    }
    // Dilated taps are tested one by one: d = 2, ix0 = -1, KW = 3, IW = 4 visits -1, 1, 3 and
    // writes 0, in[1], in[3].
    for (int64_t k = 0; k < KW; ++k) {
        const int64_t ix = ix0 + k * d;
        out[k] = (ix >= 0 && ix < IW) ? in[ix] : 0.0f;
    }
}

// Same run logic as the float form. Halves are copied as bits with no conversion, and the integer
// 0 is the half-precision zero.
template <>
inline void im2col_taps<nabla_fp16_t, nabla_fp16_t>(nabla_fp16_t * out, const nabla_fp16_t * in, int64_t ix0, int64_t d,
                                                    int64_t KW, int64_t IW) {
    if (d == 1) {
        const int64_t lo = std::min<int64_t>(KW, std::max<int64_t>(0, -ix0));
        const int64_t hi = std::max<int64_t>(lo, std::min<int64_t>(KW, IW - ix0));
        for (int64_t k = 0; k < lo; ++k) out[k] = 0;
        if (hi > lo) memcpy(out + lo, in + ix0 + lo, (size_t) (hi - lo) * sizeof(nabla_fp16_t));
        for (int64_t k = hi; k < KW; ++k) out[k] = 0;
        return;
    }
    for (int64_t k = 0; k < KW; ++k) {
        const int64_t ix = ix0 + k * d;
        out[k] = (ix >= 0 && ix < IW) ? in[ix] : (nabla_fp16_t) 0;
    }
}

// Converts while copying: the contiguous run goes through the row converter in one call, dilated
// taps are converted singly.
template <>
inline void im2col_taps<float, nabla_fp16_t>(nabla_fp16_t * out, const float * in, int64_t ix0, int64_t d, int64_t KW,
                                             int64_t IW) {
    if (d == 1) {
        const int64_t lo = std::min<int64_t>(KW, std::max<int64_t>(0, -ix0));
        const int64_t hi = std::max<int64_t>(lo, std::min<int64_t>(KW, IW - ix0));
        for (int64_t k = 0; k < lo; ++k) out[k] = 0;
        if (hi > lo)
            nabla_cpu_fp32_to_fp16_row(in + ix0 + lo, out + lo, hi - lo);
        for (int64_t k = hi; k < KW; ++k) out[k] = 0;
        return;
    }
    for (int64_t k = 0; k < KW; ++k) {
        const int64_t ix = ix0 + k * d;
        out[k] = (ix >= 0 && ix < IW) ? nabla_cpu_fp32_to_fp16(in[ix]) : (nabla_fp16_t) 0;
    }
}

// Clearing the bytes works for both output types, as all-zero bits are zero in f32 and in f16.
template <typename TOut>
inline void zero_taps(TOut * out, int64_t n) {
    memset(out, 0, (size_t) n * sizeof(TOut));
}

// Three paths fill the same layout: rows ordered by batch, height and width position, and inside a
// row by channel, kernel line and tap. The first path splits by row, the other two by channel, so
// all threads must take the same one. The choices therefore depend on sizes and nth, never on ith.
template <typename TIn, typename TOut>
void im2col_run(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    const int32_t s0 = dst->op_params[0];
    const int32_t s1 = dst->op_params[1];
    const int32_t p0 = dst->op_params[2];
    const int32_t p1 = dst->op_params[3];
    const int32_t d0 = dst->op_params[4];
    const int32_t d1 = dst->op_params[5];
    const bool is_2D = dst->op_params[6] == 1;

    const int ith = params->ith;
    const int nth = params->nth;

    // A one-dimensional input lacks the height dimension, so batch and channel sit one place
    // lower, and the heights become 1 to let the same loops serve both cases.
    const int64_t N  = is_2D ? src1->ne[3] : src1->ne[2];
    const int64_t IC = is_2D ? src1->ne[2] : src1->ne[1];
    const int64_t IH = is_2D ? src1->ne[1] : 1;
    const int64_t IW = src1->ne[0];
    const int64_t KH = is_2D ? src0->ne[1] : 1;
    const int64_t KW = src0->ne[0];
    const int64_t OH = is_2D ? dst->ne[2] : 1;
    const int64_t OW = dst->ne[1];

    const size_t ofs0 = is_2D ? src1->nb[3] : src1->nb[2];
    const size_t ofs1 = is_2D ? src1->nb[2] : src1->nb[1];

    // Elements in one output row: 3 channels with a 3 x 3 kernel give 27.
    const int64_t row_len = IC * KH * KW;
    TOut * out = (TOut *) dst->data;

    // One-dimensional with enough positions: each thread fills whole column rows (a range of
    // output positions), so no two threads write into one cache line, as the short per-channel
    // segments of the channel split below do; interior taps are read without bounds tests.
    if (!is_2D && OW >= 4 * (int64_t) nth) {
        // Rounding up can use up the positions before the last threads are reached: OW = 257 on 64
        // threads gives per = 5, and thread 52 would start at 260. Clamping r0 to OW leaves such
        // threads an empty range.
        const int64_t per = (OW + nth - 1) / nth;
        const int64_t r0 = std::min<int64_t>(OW, ith * per);
        const int64_t r1 = std::min<int64_t>(OW, r0 + per);
        // Distance from the first tap to the last: KW = 3 with d0 = 2 spans 4.
        const int64_t span = (KW - 1) * (int64_t) d0;
        for (int64_t in = 0; in < N; ++in) {
            const char * base = (const char *) src1->data + in * ofs0;
            for (int64_t iow = r0; iow < r1; ++iow) {
                TOut * row = out + (in * OW + iow) * row_len;
                const int64_t ix0 = iow * (int64_t) s0 - p0;
                // ix0 is negative in the left padding. When both the first and the last tap fall
                // inside the line, so do those between them.
                const bool inside = ix0 >= 0 && ix0 + span < IW;
                for (int64_t iic = 0; iic < IC; ++iic) {
                    const TIn * plane = (const TIn *) (base + iic * ofs1);
                    TOut * seg = row + iic * KW;
                    // The direct loop needs equal types. An f32 to f16 transform takes im2col_taps
                    // even for interior positions, which converts a unit-dilation run in one call.
                    if constexpr (std::is_same<TIn, TOut>::value) {
                        if (inside) {
                            const TIn * src = plane + ix0;
                            for (int64_t k = 0; k < KW; ++k) {
                                seg[k] = src[k * d0];
                            }
                            continue;
                        }
                    }
                    im2col_taps<TIn, TOut>(seg, plane, ix0, d0, KW, IW);
                }
            }
        }
        return;
    }

    // Fast order: each input line is converted once into a zero-bordered line of the output
    // type, then every tap is a plain load without bounds tests. Used when the line fits the
    // stack buffer and the geometry is sane; otherwise the per-tap path below.
    constexpr int64_t k_line_max = 8192;
    // The borders are sized to hold whatever the taps can reach. For IW = 5, KW = 3, OW = 5 with
    // unit stride, dilation and padding, reach = 4 + 2 - 1 = 5, so right = 1 and the line takes 1
    // + 5 + 1 = 7 elements.
    const int64_t left  = std::max<int64_t>(0, p0);
    const int64_t reach = (OW - 1) * (int64_t) s0 + (KW - 1) * (int64_t) d0 - p0;   // last x read
    const int64_t right = std::max<int64_t>(0, reach - (IW - 1));
    // A positive stride and non-negative dilation make the last tap of the last position the
    // farthest read, and p0 >= 0 makes -p0 the lowest. Together they keep each tap inside the
    // filled part of the buffer.
    if (s0 > 0 && d0 >= 0 && p0 >= 0 && left + IW + right <= k_line_max) {
        TOut line[k_line_max];
        // Cleared once for the whole run. Later lines overwrite just [left, left + IW), so the
        // borders stay zero.
        memset(line, 0, sizeof(TOut) * (size_t) (left + IW + right));
        for (int64_t in = 0; in < N; ++in) {
            // Each thread visits every nth channel starting at its own number; a channel has its
            // own segment in each row, so writes never overlap.
            for (int64_t iic = ith; iic < IC; iic += nth) {
                const TIn * plane = (const TIn *) ((const char *) src1->data + in * ofs0 + iic * ofs1);
                for (int64_t ioh = 0; ioh < OH; ++ioh) {
                    for (int64_t iky = 0; iky < KH; ++iky) {
                        const int64_t iy = ioh * s1 + iky * d1 - p1;
                        // Points at this channel and kernel line in the row of the first width
                        // position; adding row_len moves to the same place in the next position's
                        // row.
                        TOut * col = out + (in * OH + ioh) * OW * row_len + iic * KH * KW + iky * KW;
                        // The whole kernel line lies in the vertical padding, so its taps are zero
                        // at all width positions and no input is read.
                        if (iy < 0 || iy >= IH) {
                            for (int64_t iow = 0; iow < OW; ++iow) {
                                zero_taps(col + iow * row_len, KW);
                            }
                            continue;
                        }
                        // Called with offset 0, step 1 and length IW, this copies or converts the
                        // full line. The step iy * IW assumes that input lines follow each other
                        // without gaps.
                        im2col_taps<TIn, TOut>(line + left, plane + iy * IW, 0, 1, IW, IW);
                        for (int64_t iow = 0; iow < OW; ++iow) {
                            // For early positions src points into the left border: with p0 = 1 and
                            // iow = 0 it is line + 0, so the first tap reads a border zero.
                            const TOut * src = line + left + iow * s0 - p0;
                            TOut * dstp = col + iow * row_len;
                            for (int64_t ikx = 0; ikx < KW; ++ikx) {
                                dstp[ikx] = src[ikx * d0];
                            }
                        }
                    }
                }
            }
        }
        return;
    }

    // Fallback for long lines or unusual strides and padding. It has the channel split of the
    // buffered path but bounds-checks each position's taps, and an f16 output converts an input
    // value again for each tap that reads it.
    for (int64_t in = 0; in < N; ++in) {
        for (int64_t ioh = 0; ioh < OH; ++ioh) {
            for (int64_t iow = 0; iow < OW; ++iow) {
                TOut * row = out + ((in * OH + ioh) * OW + iow) * row_len;
                for (int64_t iic = ith; iic < IC; iic += nth) {
                    const TIn * plane = (const TIn *) ((const char *) src1->data + in * ofs0 + iic * ofs1);
                    TOut * seg = row + iic * KH * KW;
                    for (int64_t iky = 0; iky < KH; ++iky) {
                        const int64_t iy = ioh * s1 + iky * d1 - p1;
                        if (iy < 0 || iy >= IH) {
                            zero_taps(seg + iky * KW, KW);
                            continue;
                        }
                        im2col_taps<TIn, TOut>(seg + iky * KW, plane + iy * IW, iow * (int64_t) s0 - p0, d0, KW, IW);
                    }
                }
            }
        }
    }
}

// The type and element stride are checked here because im2col_run casts the data to its template
// types and steps through a line as a packed array.
void nabla_im2col_into_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const size_t nb10 = src1->nb[0];
    NABLA_ASSERT(nb10 == sizeof(float));
    im2col_run<float, float>(params, dst);
}

void nabla_im2col_into_f16(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F16 || src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F16);
    const size_t nb10 = src1->nb[0];
    NABLA_ASSERT(nb10 == nabla_type_size(src1->type));
    // The destination is f16 in both cases; an f16 source is copied bit for bit, an f32 source is
    // converted.
    if (src1->type == NABLA_TYPE_F16) {
        im2col_run<nabla_fp16_t, nabla_fp16_t>(params, dst);
    } else {
        im2col_run<float, nabla_fp16_t>(params, dst);
    }
}

// Volume form of the per-tap path. The input is read as f32, and each thread fills the segments of
// its own channels in every output row.
template <typename TOut>
void im2col_3d_run(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    const int32_t s0 = dst->op_params[0];
    const int32_t s1 = dst->op_params[1];
    const int32_t s2 = dst->op_params[2];
    const int32_t p0 = dst->op_params[3];
    const int32_t p1 = dst->op_params[4];
    const int32_t p2 = dst->op_params[5];
    const int32_t d0 = dst->op_params[6];
    const int32_t d1 = dst->op_params[7];
    const int32_t d2 = dst->op_params[8];
    // Batch and channel share the fourth dimension, so the channel count must come from the
    // parameters: ne[3] = 6 with IC = 3 means N = 2. Output batch and depth are merged likewise,
    // hence OD = dst->ne[3] / N.
    const int64_t IC = dst->op_params[9];

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t N  = src1->ne[3] / IC;
    const int64_t ID = src1->ne[2];
    const int64_t IH = src1->ne[1];
    const int64_t IW = src1->ne[0];
    const int64_t KD = src0->ne[2];
    const int64_t KH = src0->ne[1];
    const int64_t KW = src0->ne[0];
    const int64_t OD = dst->ne[3] / N;
    const int64_t OH = dst->ne[2];
    const int64_t OW = dst->ne[1];

    const size_t nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t row_len = IC * KD * KH * KW;
    TOut * out = (TOut *) dst->data;

    for (int64_t in = 0; in < N; ++in) {
        for (int64_t iod = 0; iod < OD; ++iod) {
            for (int64_t ioh = 0; ioh < OH; ++ioh) {
                for (int64_t iow = 0; iow < OW; ++iow) {
                    // Rows are numbered by batch, depth, height and width position, the width
                    // changing fastest.
                    TOut * row = out + (((in * OD + iod) * OH + ioh) * OW + iow) * row_len;
                    for (int64_t iic = ith; iic < IC; iic += nth) {
                        const char * vol = (const char *) src1->data + (in * IC + iic) * nb13;
                        TOut * seg = row + iic * KD * KH * KW;
                        for (int64_t ikz = 0; ikz < KD; ++ikz) {
                            const int64_t iz = iod * s2 + ikz * d2 - p2;
                            for (int64_t iky = 0; iky < KH; ++iky) {
                                const int64_t iy = ioh * s1 + iky * d1 - p1;
                                // Kernel lines are ordered by depth, then height: with KH = 3 and
                                // KW = 3, line ikz = 1, iky = 2 starts at (3 + 2) * 3 = 15.
                                TOut * taps = seg + (ikz * KH + iky) * KW;
                                // Being outside in either depth or height makes the whole line
                                // padding; testing both first keeps the line pointer below inside
                                // the volume.
                                if (iz < 0 || iz >= ID || iy < 0 || iy >= IH) {
                                    zero_taps(taps, KW);
                                    continue;
                                }
                                // Byte strides are used for depth and height, so lines need not be
                                // packed; the elements inside a line must be.
                                const float * line = (const float *) (vol + iz * nb12 + iy * nb11);
                                im2col_taps<float, TOut>(taps, line, iow * (int64_t) s0 - p0, d0, KW, IW);
                            }
                        }
                    }
                }
            }
        }
    }
}

void nabla_im2col_3d_into_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const size_t nb10 = src1->nb[0];
    NABLA_ASSERT(nb10 == sizeof(float));
    im2col_3d_run<float>(params, dst);
}

// Accepts f32 input only, unlike the two-dimensional f16 form, since im2col_3d_run reads its lines
// as float.
void nabla_im2col_3d_into_f16(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F16);
    const size_t nb10 = src1->nb[0];
    NABLA_ASSERT(nb10 == sizeof(float));
    im2col_3d_run<nabla_fp16_t>(params, dst);
}

// Widens an element to float so that overlapping terms are summed in full precision whatever the
// storage type.
template <typename T> inline float col2im_load(const T * p);
template <> inline float col2im_load<float>(const float * p) { return *p; }
template <> inline float col2im_load<nabla_fp16_t>(const nabla_fp16_t * p) { return nabla_table_f32_f16[*p]; }
template <> inline float col2im_load<nabla_bf16_t>(const nabla_bf16_t * p) { return nabla_compute_bf16_to_fp32(*p); }

// Counterpart of col2im_load, applied once to the finished sum, so the narrow types are rounded
// once per output and not once per term.
template <typename T> inline T col2im_store(float v);
template <> inline float col2im_store<float>(float v) { return v; }
template <> inline nabla_fp16_t col2im_store<nabla_fp16_t>(float v) { return nabla_cpu_fp32_to_fp16(v); }
template <> inline nabla_bf16_t col2im_store<nabla_bf16_t>(float v) { return nabla_compute_fp32_to_bf16(v); }

// Overlap-add: output time t of a channel sums tap m of input row j wherever j * s0 + m - p0 = t.
// Threads split the output times, the same range in each channel, so none writes another's outputs
// even though they read some of the same input rows.
template <typename T>
void col2im_1d_run(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous(src));
    NABLA_ASSERT(nabla_is_contiguous(dst));

    const int64_t s0 = dst->op_params[0];
    const int64_t oc = dst->op_params[1];
    const int64_t p0 = dst->op_params[2];

    const int64_t ne00  = src->ne[0];
    // An input row holds oc segments of K taps, one segment for each output channel.
    const int64_t K     = ne00 / oc;
    const int64_t T_in  = src->ne[1];
    const int64_t T_out = dst->ne[0];

    const int64_t block = (T_out + params->nth - 1) / params->nth;
    const int64_t t0    = std::min<int64_t>(T_out, params->ith * block);
    const int64_t t1    = std::min<int64_t>(T_out, t0 + block);

    const T * in  = (const T *) src->data;
    T *       out = (T *) dst->data;

    // floor division for a possibly negative numerator
    auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };

    if constexpr (std::is_same<T, float>::value) {
        // Input rows in order, each read once from start to end, added into the thread's outputs:
        // every output takes its terms in the same ascending order from 0 as the gather below,
        // without striding a whole column row per term.
        if (t1 <= t0) {
            // With more threads than blocks of output, the late ones have nothing to fill.
            return;
        }
        // The terms are added directly into dst, so each thread must first clear its own range in
        // every channel, and no more than that.
        for (int64_t c = 0; c < oc; ++c) {
            memset(out + c * T_out + t0, 0, (size_t) (t1 - t0) * sizeof(float));
        }
        // Row j covers times j * s0 - p0 up to K - 1 later; these are the rows that touch [t0,
        // t1). With s0 = 2, K = 4, p0 = 1, t0 = 6, t1 = 10: j_lo = floor(3 / 2) + 1 = 2 and j_hi =
        // floor(10 / 2) = 5. The numerator can be negative near the start, where plain division
        // would round up.
        const int64_t j_lo = std::max<int64_t>(0, floor_div(t0 + p0 - K, s0) + 1);
        const int64_t j_hi = std::min<int64_t>(T_in - 1, floor_div(t1 - 1 + p0, s0));
        for (int64_t j = j_lo; j <= j_hi; ++j) {
            const int64_t base = j * s0 - p0;   // output time of tap 0
            // Trims the taps to the thread's times. In that example row 2 has base = 3, so m0 = 3
            // and m1 = 4: its last tap alone lands here, at time 6.
            const int64_t m0 = std::max<int64_t>(0, t0 - base);
            const int64_t m1 = std::min<int64_t>(K, t1 - base);
            const float * row = in + j * ne00;
            for (int64_t c = 0; c < oc; ++c) {
                const float * seg = row + c * K;
                float * o = out + c * T_out + base;
                for (int64_t m = m0; m < m1; ++m) {
                    o[m] += seg[m];
                }
            }
        }
        return;
    }

    // The narrow types gather all terms of one output in a float before storing; adding into dst
    // would round after every term.
    for (int64_t c = 0; c < oc; ++c) {
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t i  = t + p0;
            // For t = 6 with p0 = 1, K = 4, s0 = 2, i = 7: j0 = 2 and j1 = 3, which read taps 3
            // and 1. These bounds keep m in 0 to K - 1, so it needs no test of its own. If no row
            // reaches t, the loop is empty and the output is 0.
            const int64_t j0 = std::max<int64_t>(0, floor_div(i - K, s0) + 1);
            const int64_t j1 = std::min<int64_t>(floor_div(i, s0), T_in - 1);
            float sum = 0.0f;
            for (int64_t j = j0; j <= j1; ++j) {
                const int64_t m = i - j * s0;
                sum += col2im_load<T>(in + j * ne00 + c * K + m);
            }
            out[c * T_out + t] = col2im_store<T>(sum);
        }
    }
}

} // namespace

// The output type selects the path; the input type is then checked, and for f16 output also
// dispatched, by the function called.
void nabla_compute_forward_im2col(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->type) {
        case NABLA_TYPE_F32: nabla_im2col_into_f32(params, dst); break;
        case NABLA_TYPE_F16: nabla_im2col_into_f16(params, dst); break;
        default:             NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_im2col_3d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->type) {
        case NABLA_TYPE_F32: nabla_im2col_3d_into_f32(params, dst); break;
        case NABLA_TYPE_F16: nabla_im2col_3d_into_f16(params, dst); break;
        default:             NABLA_ABORT("fatal error");
    }
}

// Adjoint of the patch transform. Instead of scattering patches, each image element gathers the
// gradients of all patch entries that read it, so one thread writes it once and no shared
// accumulation is needed. Threads split by channel.
void nabla_compute_forward_im2col_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];   // gradient of the patch matrix
    const struct nabla_tensor * src1 = dst->src[1];   // kernel (shape only)

    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32 || src1->type == NABLA_TYPE_F16);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const size_t nb0 = dst->nb[0];
    // Elements and lines are addressed as iy * IW + ix below, which needs packed floats.
    NABLA_ASSERT(nb0 == sizeof(float));

    const int64_t s0 = dst->op_params[0];
    const int64_t s1 = dst->op_params[1];
    const int64_t p0 = dst->op_params[2];
    const int64_t p1 = dst->op_params[3];
    const int64_t d0 = dst->op_params[4];
    const int64_t d1 = dst->op_params[5];
    const bool is_2D = dst->op_params[6] == 1;

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t N  = is_2D ? dst->ne[3] : dst->ne[2];
    const int64_t IC = is_2D ? dst->ne[2] : dst->ne[1];
    const int64_t IH = is_2D ? dst->ne[1] : 1;
    const int64_t IW = dst->ne[0];
    const int64_t KH = is_2D ? src1->ne[1] : 1;
    const int64_t KW = src1->ne[0];
    const int64_t OH = is_2D ? src0->ne[2] : 1;
    const int64_t OW = src0->ne[1];

    const size_t ofs0 = is_2D ? dst->nb[3] : dst->nb[2];
    const size_t ofs1 = is_2D ? dst->nb[2] : dst->nb[1];

    const float * grad = (const float *) src0->data;
    const int64_t row_len = IC * KH * KW;

    for (int64_t in = 0; in < N; ++in) {
        for (int64_t iic = ith; iic < IC; iic += nth) {
            float * plane = (float *) ((char *) dst->data + in * ofs0 + iic * ofs1);
            for (int64_t iy = 0; iy < IH; ++iy) {
                for (int64_t ix = 0; ix < IW; ++ix) {
                    float g = 0.0f;
                    for (int64_t iky = 0; iky < KH; ++iky) {
                        int64_t ioh = 0;
                        if (is_2D) {
                            // Solves iy = ioh * s1 + iky * d1 - p1 for ioh. With s1 = 2, p1 = 1,
                            // d1 = 1, iy = 2: iky = 0 gives 3, which no position produces, and iky
                            // = 1 gives 2, so ioh = 1.
                            const int64_t ty = iy + p1 - iky * d1;
                            if (ty % s1 != 0) continue;
                            ioh = ty / s1;
                        }
                        for (int64_t ikx = 0; ikx < KW; ++ikx) {
                            const int64_t tx = ix + p0 - ikx * d0;
                            // A negative multiple of the stride passes this test and yields a
                            // negative position, which the range test below drops.
                            if (tx % s0 != 0) continue;
                            const int64_t iow = tx / s0;
                            if (iow >= 0 && iow < OW && ioh >= 0 && ioh < OH) {
                                // The index follows the row layout written by im2col: batch,
                                // height and width position select the row, then channel, kernel
                                // line and tap.
                                g += grad[((in * OH + ioh) * OW + iow) * row_len + iic * KH * KW + iky * KW + ikx];
                            }
                        }
                    }
                    // A plain store, so dst needs no clearing; an element that no patch reads gets
                    // 0.
                    plane[iy * IW + ix] = g;
                }
            }
        }
    }
}

// The input type also decides how dst is written, so both tensors must share it.
void nabla_compute_forward_col2im_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:  col2im_1d_run<float>(params, dst); break;
        case NABLA_TYPE_F16:  col2im_1d_run<nabla_fp16_t>(params, dst); break;
        case NABLA_TYPE_BF16: col2im_1d_run<nabla_bf16_t>(params, dst); break;
        default:              NABLA_ABORT("col2im_1d: unsupported type %d", (int) dst->src[0]->type);
    }
}
