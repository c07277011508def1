// NORM (with the fused NORM, MUL, ADD step), RMS_NORM (with the fused RMS_NORM then MUL step),
// RMS_NORM_BACK, GROUP_NORM and L2_NORM.
//
// The sums are "double sums": each single-precision value or product is widened and added in
// index order into a double. The points where a double is rounded back to float decide the last
// bits of every result, so they follow one fixed order; the scaling loops are vectorised, which
// does not change any result since every element is scaled on its own.
#include "ops.h"

#include "ops.h"
#include "elem-io.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// y[i] = x[i] - mean, returns the double mean of the squared differences.
inline double center_var(int64_t n, float * y, const float * x, float mean) {
    // The vector helper takes its length as an int, so only rows that fit go there; longer ones
    // use the loop below, which counts in 64 bits.
    if (n <= INT32_MAX) {
        return nabla_vec_center_variance_f32((int) n, y, x, mean);
    }
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // The square is rounded to float before it is widened. Widening d first would keep more
        // bits and change the result.
        const float d = x[i] - mean;
        y[i] = d;
        sum += (double) (d * d);
    }
    return sum / (double) n;
}

// The packed row's centred values into y; returns the scale that normalises them.
inline float center_scale(int64_t n, float * y, const float * x, float eps) {
    // The sum is rounded to float before the division, and the variance is rounded before eps is
    // added. For the row 1, 2, 3, 4 with eps 0 the mean is 2.5, y becomes -1.5, -0.5, 0.5, 1.5,
    // the variance is 1.25 and the scale about 0.894. The caller still has to multiply y by it. A
    // positive eps keeps the scale finite when all values are equal.
    const double sum = nabla_cpu_sum_f64(n, x);
    const float mean = (float) sum / (float) n;
    const float var = (float) center_var(n, y, x, mean);
    return 1.0f / sqrtf(var + eps);
}

// ---------------------------------------------------------------------------------------------

void norm_f32(const nabla_compute_params * params, nabla_tensor * dst) {
    // Gives each row zero mean and, apart from eps, unit variance. Rows are dealt out in turn:
    // with 4 threads, thread 1 takes rows 1, 5, 9 and so on of every matrix. A row is read and
    // written by one thread, so no barrier is needed.
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    const float eps = nabla_get_op_params_f32(dst, 0);
    NABLA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    // Only rows with adjacent floats on both sides can use the row helpers. Other layouts are
    // walked element by element through their byte strides.
    const bool packed = nb00 == sizeof(float) && nb0 == nb00;

    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne01; i1 += params->nth) {
                const char * xr = (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                char * yr = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                if (packed) {
                    const float * x = (const float *) xr;
                    float * y = (float *) yr;
                    // The argument is evaluated before the call, so center_scale has already
                    // filled y with the centred values when the row is scaled in place.
                    nabla_cpu_scale_row_f32(ne00, y, y, center_scale(ne00, y, x, eps));
                } else {
                    // The strided path does the same steps inline: mean, centring with the squares
                    // summed along the way, then scaling. It keeps its sums in float, so its last
                    // bits can differ from those of the packed path.
                    float sum = 0.0f;
                    for (int64_t i = 0; i < ne00; ++i) {
                        sum += *(const float *) (xr + i * nb00);
                    }
                    const float mean = sum / (float) ne00;
                    float acc = 0.0f;
                    for (int64_t i = 0; i < ne00; ++i) {
                        const float d = *(const float *) (xr + i * nb00) - mean;
                        *(float *) (yr + i * nb0) = d;
                        acc += d * d;
                    }
                    const float scale = 1.0f / sqrtf(acc / (float) ne00 + eps);
                    for (int64_t i = 0; i < ne00; ++i) {
                        float * y = (float *) (yr + i * nb0);
                        *y = scale * *y;
                    }
                }
            }
        }
    }
}

// The squares of a row (each rounded to float, as a float product is) summed in double, in the
// order every RMS_NORM path keeps, whatever the team, path or row: element i into partial sum
// i % 16 for the whole multiples of 16, lane j of four the sum (p[j] + p[4 + j]) + (p[8 + j] +
// p[12 + j]), the four lanes added as (l0 + l1) + (l2 + l3), then the elements after the multiples
// of 16 in index order. (An in-order sum is a chain of dependent adds: a decode step's norm of 2048
// values took its thread about 3 us while the rest of the team waited.) value(i) gives element i.
template <typename Value> double sum_of_squares_f64(int64_t n, Value && value) {
    double p[16] = {};
    int64_t i = 0;
    // A row of 20 values has elements 0 to 15 go through the partial sums and 16 to 19 through the
    // last loop. A row shorter than 16 leaves all partial sums at zero and is simply added in
    // index order.
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) {
            const float v = value(i + j);
            p[j] += (double) (v * v);
        }
    }
    double l[4];
    for (int j = 0; j < 4; ++j) {
        // For a row of 16 values, lane 1 is (x1² + x5²) + (x9² + x13²). The brackets are part of
        // the result, since another grouping may round differently.
        l[j] = (p[j] + p[4 + j]) + (p[8 + j] + p[12 + j]);
    }
    double sum = (l[0] + l[1]) + (l[2] + l[3]);
    for (; i < n; ++i) {
        const float v = value(i);
        sum += (double) (v * v);
    }
    return sum;
}

// 1 / sqrt(mean of squares + eps) of a row of n values whose squares sum to sum.
inline float rms_scale_of_sum(double sum, int64_t n, float eps) {
    // Here the division is done in double and only the mean is rounded, unlike center_scale, which
    // rounds the sum first. For the row 3, 4 with eps 0 the sum is 25, the mean 12.5 and the scale
    // about 0.283, so the scaled row is about 0.849, 1.131.
    const float mean = (float) (sum / (double) n);
    return 1.0f / sqrtf(mean + eps);
}

// 1 / sqrt(mean of squares + eps) of one f32 row, the RMS_NORM rounding order.
inline float rms_scale(int64_t n, const float * x, float eps) {
    // the sixteen partial sums are independent lanes, which the compiler keeps in four vectors
    return rms_scale_of_sum(sum_of_squares_f64(n, [x](int64_t i) { return x[i]; }), n, eps);
}

// Divides each row by its root mean square without removing the mean. The scale is complete before
// the first output is written, so a row may be normalised in place. Rows are dealt to threads in
// turn, as in norm_f32.
void rms_norm_f32(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = nabla_get_op_params_f32(dst, 0);
    NABLA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne01; i1 += params->nth) {
                const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                   i3 * src0->nb[3]);
                float * y = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                const float scale = rms_scale(ne00, x, eps);
                // the output elements are contiguous floats
                nabla_cpu_scale_row_f32(ne00, y, x, scale);
            }
        }
    }
}

// Same steps as the f32 version, but each element is widened to f32 for the sum and again for the
// scaling, and the product is narrowed when stored. No f32 copy of the row is kept, so no scratch
// memory is needed.
void rms_norm_bf16(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    NABLA_ASSERT(src0->nb[0] == sizeof(nabla_bf16_t));
    const float eps = nabla_get_op_params_f32(dst, 0);
    NABLA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne01; i1 += params->nth) {
                const nabla_bf16_t * x = (const nabla_bf16_t *) ((const char *) src0->data + i1 * src0->nb[1] +
                                                                 i2 * src0->nb[2] + i3 * src0->nb[3]);
                nabla_bf16_t * y =
                    (nabla_bf16_t *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                const float scale = rms_scale_of_sum(
                    sum_of_squares_f64(ne00, [x](int64_t i) { return nabla_compute_bf16_to_fp32(x[i]); }), ne00, eps);
                int64_t i = 0;
                const __m256 vs = _mm256_set1_ps(scale);
                for (; i + 8 <= ne00; i += 8) {
                    nabla_elem::io<nabla_bf16_t>::store8(y + i,
                                                         _mm256_mul_ps(nabla_elem::io<nabla_bf16_t>::load8(x + i), vs));
                }
                // The last ne00 % 8 elements take the same path one at a time: widen, multiply in
                // f32, narrow.
                for (; i < ne00; ++i) {
                    y[i] = nabla_compute_fp32_to_bf16(nabla_compute_bf16_to_fp32(x[i]) * scale);
                }
            }
        }
    }
}

// Does both nodes in one pass over each row and writes only the buffer of the MUL node. The data
// of the RMS_NORM node is never filled, so nothing else may read it when this path is taken.
void rms_norm_mul_f32(const nabla_compute_params * params, const nabla_tensor * rms, nabla_tensor * mul) {
    const nabla_tensor * src0 = rms->src[0];
    const nabla_tensor * dst = mul;
    // The normalised row may be either operand of the product; the multiplier is the other one.
    const nabla_tensor * m = mul->src[0] == rms ? mul->src[1] : mul->src[0];

    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = nabla_get_op_params_f32(rms, 0);
    NABLA_ASSERT(eps >= 0.0f);
    // the multiplier row is read as packed floats of the row's length, broadcast over rows
    NABLA_ASSERT(m->type == NABLA_TYPE_F32 && m->ne[0] == src0->ne[0] && m->nb[0] == sizeof(float));
    // The multiplier's outer dimensions must divide those of the source, because the row lookup
    // below wraps around them.
    NABLA_ASSERT(nabla_can_repeat(m, src0));
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32 && dst->nb[0] == sizeof(float));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne01; i1 += params->nth) {
                const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                   i3 * src0->nb[3]);
                float * y = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                // The remainders implement the broadcast: a multiplier with a single row has ne[1]
                // = 1, so i1 % 1 picks row 0 for every i1.
                const float * w = (const float *) ((const char *) m->data + (i1 % m->ne[1]) * m->nb[1] +
                                                   (i2 % m->ne[2]) * m->nb[2] + (i3 % m->ne[3]) * m->nb[3]);
                const float scale = rms_scale(ne00, x, eps);
                const __m256 vs = _mm256_set1_ps(scale);
                int64_t i = 0;
                // The value is scaled first and multiplied by the weight second, the order in
                // which the two separate nodes would round. Forming scale * w first could change
                // the last bits.
                for (; i + 8 <= ne00; i += 8) {
                    _mm256_storeu_ps(y + i,
                                     _mm256_mul_ps(_mm256_mul_ps(vs, _mm256_loadu_ps(x + i)), _mm256_loadu_ps(w + i)));
                }
                for (; i < ne00; ++i) {
                    y[i] = (scale * x[i]) * w[i];
                }
            }
        }
    }
}

// The other operand of a binary node that reads `from`.
const nabla_tensor * other_src(const nabla_tensor * node, const nabla_tensor * from) {
    // Works for either operand order, provided the node does read `from`: if neither source
    // matches, src[0] is returned without complaint.
    return node->src[0] == from ? node->src[1] : node->src[0];
}

// The row of a broadcast operand r that pairs with row (i1, i2, i3).
const float * broadcast_row(const nabla_tensor * r, int64_t i1, int64_t i2, int64_t i3) {
    // With 4 rows in the operand, row 6 of the output pairs with row 6 % 4 = 2. An outer dimension
    // of size 1 always gives index 0.
    return (const float *) ((const char *) r->data + (i1 % r->ne[1]) * r->nb[1] + (i2 % r->ne[2]) * r->nb[2] +
                            (i3 % r->ne[3]) * r->nb[3]);
}

// The packed path of norm_f32, then y = (y x w) + b per element: the same roundings as the three
// nodes one after the other (products and sums are not contracted).
void norm_mul_add_f32(const nabla_compute_params * params, const nabla_tensor * norm, const nabla_tensor * mul,
                      nabla_tensor * add) {
    // Only the buffer of the ADD node is written; it first holds the centred values and then the
    // final ones. The data of the NORM and MUL nodes stays unfilled. For the row 1, 3 with eps 0,
    // weights 2 and addends 1, the centred row is -1, 1, the scale is 1 and the result is -1, 3.
    const nabla_tensor * src0 = norm->src[0];
    const nabla_tensor * w = other_src(mul, norm);
    const nabla_tensor * b = other_src(add, mul);
    NABLA_ASSERT(nabla_are_same_shape(src0, add));
    NABLA_ASSERT(src0->nb[0] == sizeof(float) && add->type == NABLA_TYPE_F32 && add->nb[0] == sizeof(float));
    // Both operands are read as packed f32 rows of full length, so broadcasting is allowed over
    // the outer dimensions but not within a row.
    for (const nabla_tensor * r : {w, b}) {
        NABLA_ASSERT(r->type == NABLA_TYPE_F32 && r->ne[0] == src0->ne[0] && r->nb[0] == sizeof(float));
        NABLA_ASSERT(nabla_can_repeat(r, src0));
    }
    const float eps = nabla_get_op_params_f32(norm, 0);
    NABLA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne01; i1 += params->nth) {
                const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                   i3 * src0->nb[3]);
                float * y = (float *) ((char *) add->data + i1 * add->nb[1] + i2 * add->nb[2] + i3 * add->nb[3]);
                const float * wr = broadcast_row(w, i1, i2, i3);
                const float * br = broadcast_row(b, i1, i2, i3);
                // This fills the whole of y before wr and br are read, so neither operand may
                // share memory with the output row.
                const float scale = center_scale(ne00, y, x, eps);
                const __m256 vs = _mm256_set1_ps(scale);
                int64_t i = 0;
                for (; i + 8 <= ne00; i += 8) {
                    const __m256 n = _mm256_mul_ps(_mm256_loadu_ps(y + i), vs);
                    _mm256_storeu_ps(y + i,
                                     _mm256_add_ps(_mm256_mul_ps(n, _mm256_loadu_ps(wr + i)), _mm256_loadu_ps(br + i)));
                }
                for (; i < ne00; ++i) {
                    y[i] = (y[i] * scale) * wr[i] + br[i];
                }
            }
        }
    }
}

// Takes the gradient dz of the normalised row back to the input x of RMS_NORM. Each element is (dz
// - x * sum(x dz) / (sum(x²) + n * eps)) / sqrt(mean(x²) + eps): the first factor removes the part
// of dz along x, since changing the length of x barely changes the normalised row.
void rms_norm_back_f32(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];   // dz
    const nabla_tensor * src1 = dst->src[1];   // x
    NABLA_ASSERT(nabla_are_same_shape(src0, dst) && nabla_are_same_shape(src0, src1));
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(src1->nb[0] == sizeof(float));
    const float eps = nabla_get_op_params_f32(dst, 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne01; i1 += params->nth) {
                const float * dz = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                    i3 * src0->nb[3]);
                const float * x = (const float *) ((const char *) src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] +
                                                   i3 * src1->nb[3]);
                float * dx = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);

                double sum_xx = 0.0;
                double sum_xdz = 0.0;
                // Both sums run in plain index order, not in the sixteen partial sums of the
                // forward pass. Each product is rounded to float before it is widened.
                for (int64_t i = 0; i < ne00; ++i) {
                    sum_xx += (double) (x[i] * x[i]);
                    sum_xdz += (double) (x[i] * dz[i]);
                }
                const float mean_eps = (float) sum_xx / (float) ne00 + eps;
                const float rrms = 1.0f / sqrtf(mean_eps);
                // This is the row length times mean_eps, but formed from the rounded sum directly,
                // so it has its own rounding.
                const float sum_eps = (float) ne00 * eps + (float) sum_xx;
                // For x = 3, 4 and dz = 1, 0 with eps 0, the sums are 25 and 3, so k is -0.12 and
                // rrms about 0.283. The result is about 0.181, -0.136, which is orthogonal to x.
                const float k = (float) (-sum_xdz) / sum_eps;

                const __m256 vk = _mm256_set1_ps(k);
                const __m256 vr = _mm256_set1_ps(rrms);
                int64_t i = 0;
                for (; i + 8 <= ne00; i += 8) {
                    const __m256 t = _mm256_add_ps(_mm256_mul_ps(vk, _mm256_loadu_ps(x + i)), _mm256_loadu_ps(dz + i));
                    _mm256_storeu_ps(dx + i, _mm256_mul_ps(t, vr));
                }
                for (; i < ne00; ++i) {
                    dx[i] = (k * x[i] + dz[i]) * rrms;
                }
            }
        }
    }
}

// Normalises blocks of adjacent channels, where a channel is one index of dimension 2, and treats
// each index of dimension 3 separately. A thread takes whole groups, ith, ith + nth and so on,
// because the mean and variance span all rows of a group. No two threads write the same channel.
void group_norm_f32(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    NABLA_ASSERT(src0->nb[0] == sizeof(float));

    // The first parameter slot is read as an integer and the second as a float, so eps has index 1
    // here and not 0 as in the other norms.
    const int32_t n_groups = dst->op_params[0];
    const float eps = nabla_get_op_params_f32(dst, 1);
    // a graph built with no groups has nothing to normalise in any useful sense; refuse it
    NABLA_ASSERT(n_groups > 0);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t n_channels = ne02;
    // Rounded up, so the last group in use may be smaller: 10 channels in 4 groups give sizes 3,
    // 3, 3 and 1.
    const int64_t per_group = (n_channels + n_groups - 1) / n_groups;

    for (int64_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t start = g * per_group;
        // Rounding up can use up the channels early. With 9 channels and 6 groups per_group is 2,
        // the fifth group holds only channel 8, and the sixth would start at 10 and is skipped.
        if (start >= n_channels) {
            continue;
        }
        const int64_t end = std::min(start + per_group, n_channels);
        const int64_t step = end - start;

        for (int64_t i3 = 0; i3 < ne03; ++i3) {
            // The work takes three passes over the group: the mean needs every row before any
            // value can be centred, and the scale needs every centred value before any can be
            // scaled.
            double sum = 0.0;
            for (int64_t i2 = start; i2 < end; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                       i3 * src0->nb[3]);
                    sum += nabla_cpu_sum_f64(ne00, x);
                }
            }
            // Uses the real number of channels in this group, so a shorter last group is still
            // averaged correctly.
            const double count = (double) (ne00 * ne01 * step);
            const float mean = (float) (sum / count);

            double total = 0.0;
            for (int64_t i2 = start; i2 < end; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] +
                                                       i3 * src0->nb[3]);
                    float * y = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                    // The squares are first summed per row and the row sums are then added to the
                    // total. Adding them straight to the total would be a different rounding
                    // order.
                    double row = 0.0;
                    for (int64_t i0 = 0; i0 < ne00; ++i0) {
                        const float d = x[i0] - mean;
                        y[i0] = d;
                        row += (double) (d * d);
                    }
                    total += row;
                }
            }
            const float variance = (float) (total / count);
            const float scale = 1.0f / sqrtf(variance + eps);

            // Scales the centred values the second pass left in the output; the source is not read
            // again.
            for (int64_t i2 = start; i2 < end; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    float * y = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                    nabla_cpu_scale_row_f32(ne00, y, y, scale);
                }
            }
        }
    }
}

// Divides each row by its Euclidean length, with no mean removed and no division by the element
// count. Rows are dealt to threads in turn, and both layouts share the same sum and differ only in
// how the scaling loop walks the row.
void l2_norm_f32(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    const float eps = nabla_get_op_params_f32(dst, 0);
    NABLA_ASSERT(eps >= 0.0f);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    const bool packed = nb00 == sizeof(float) && nb0 == sizeof(float);

    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne01; i1 += params->nth) {
                const char * xr = (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                char * yr = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                double sum = 0.0;
                for (int64_t i = 0; i < ne00; ++i) {
                    const float v = *(const float *) (xr + i * nb00);
                    sum += (double) (v * v);
                }
                // Here eps is a lower limit for the length and is not added to it. The row 3, 4
                // has length 5 and becomes 0.6, 0.8 for any eps up to 5; with eps 10 the scale is
                // 0.1. A row of zeros stays zero if eps is positive.
                const float scale = 1.0f / fmaxf(sqrtf((float) sum), eps);
                if (packed) {
                    nabla_cpu_scale_row_f32(ne00, (float *) yr, (const float *) xr, scale);
                } else {
                    for (int64_t i = 0; i < ne00; ++i) {
                        *(float *) (yr + i * nb0) = scale * *(const float *) (xr + i * nb00);
                    }
                }
            }
        }
    }
}

}   // namespace

// The entry points from here on check the source type and the links between nodes, then call the
// kernels above. Each thread of the team makes the same call with its own ith.
void nabla_compute_forward_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    norm_f32(params, dst);
}

// The only norm here with a second element type: bf16 rows have their own kernel, and other types
// abort.
void nabla_compute_forward_rms_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: rms_norm_f32(params, dst); return;
        case NABLA_TYPE_BF16: rms_norm_bf16(params, dst); return;
        default: NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_rms_norm_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    rms_norm_back_f32(params, dst);
}

void nabla_compute_forward_group_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    group_norm_f32(params, dst);
}

void nabla_compute_forward_l2_norm(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    l2_norm_f32(params, dst);
}

void nabla_compute_forward_rms_norm_mul(const struct nabla_compute_params * params, struct nabla_tensor * dst_rms_norm,
                                        struct nabla_tensor * dst_mul) {
    NABLA_ASSERT(dst_mul != nullptr);
    // The kernel finds the multiplier by comparing the sources with the RMS_NORM node, so that
    // node must be one of them. Otherwise a wrong operand would be picked silently.
    NABLA_ASSERT(dst_mul->src[0] == dst_rms_norm || dst_mul->src[1] == dst_rms_norm);
    if (dst_rms_norm->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    rms_norm_mul_f32(params, dst_rms_norm, dst_mul);
}

// A second name for the same step; it forwards its arguments unchanged, so the checks above apply
// here too.
void nabla_compute_forward_rms_norm_mul_fused(const struct nabla_compute_params * params,
                                              struct nabla_tensor * dst_rms_norm, struct nabla_tensor * dst_mul) {
    nabla_compute_forward_rms_norm_mul(params, dst_rms_norm, dst_mul);
}

void nabla_compute_forward_norm_mul_add(const struct nabla_compute_params * params, struct nabla_tensor * dst_norm,
                                        struct nabla_tensor * dst_mul, struct nabla_tensor * dst_add) {
    NABLA_ASSERT(dst_mul != nullptr && dst_add != nullptr);
    // The three nodes must form a chain, with MUL reading NORM and ADD reading MUL, each in either
    // operand position. other_src relies on this to find the weight and the addend.
    NABLA_ASSERT(dst_mul->src[0] == dst_norm || dst_mul->src[1] == dst_norm);
    NABLA_ASSERT(dst_add->src[0] == dst_mul || dst_add->src[1] == dst_mul);
    if (dst_norm->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    norm_mul_add_f32(params, dst_norm, dst_mul, dst_add);
}
