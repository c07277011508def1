// Row vector primitives of the CPU operations: one arithmetic step over a packed row.
//
// The plain forms round once per element, so their results do not depend on the vector width.
// The multiply-add forms fuse on their vector part and round twice on their tail; callers that
// compare against a scalar model rely on exactly that split, so it must not change.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <cmath>
#include <cstring>

namespace {

// Whether [a, a + an) and [b, b + bn) share a byte without being the very same start.
inline bool overlaps_shifted(const void * a, const void * b, size_t bytes) {
    // The ranges are half-open, so touching ends do not count. With 32 bytes, starts 4 bytes apart
    // overlap and starts 32 bytes apart do not. Zero bytes never overlap, because the two strict
    // comparisons cannot both hold.
    const char * pa = (const char *) a;
    const char * pb = (const char *) b;
    return pa != pb && pa < pb + bytes && pb < pa + bytes;
}

inline float bf16_to_f32(nabla_bf16_t h) { return nabla_compute_bf16_to_fp32(h); }

// Applies op element-wise: 8 lanes unrolled to 32, then 8, then single elements. The vector part
// is skipped when an output overlaps an input at another offset, so a shifted alias still sees
// the elements in ascending order.
template <typename VecOp, typename ScalarOp>
inline void map_f32(int n, float * z, const float * x, const float * y, VecOp vop, ScalarOp sop) {
    int i = 0;
    // A negative n is clamped before the cast; otherwise it would become a huge size and report
    // overlaps that do not exist.
    const size_t bytes = (size_t) (n > 0 ? n : 0) * sizeof(float);
    // z may equal x or y exactly, since each block is loaded before it is stored at the same
    // offset. Only a different start could let a store change elements that are still to be read.
    const bool shifted = overlaps_shifted(z, x, bytes) || (y != nullptr && overlaps_shifted(z, y, bytes));
    if (!shifted) {
        for (; i + 32 <= n; i += 32) {
            for (int j = 0; j < 32; j += 8) {
                const __m256 a = _mm256_loadu_ps(x + i + j);
                // A null y means a one-operand step: vop gets zeros in its second argument, and
                // the callers that pass null ignore it.
                const __m256 b = y ? _mm256_loadu_ps(y + i + j) : _mm256_setzero_ps();
                _mm256_storeu_ps(z + i + j, vop(a, b));
            }
        }
        for (; i + 8 <= n; i += 8) {
            const __m256 a = _mm256_loadu_ps(x + i);
            const __m256 b = y ? _mm256_loadu_ps(y + i) : _mm256_setzero_ps();
            _mm256_storeu_ps(z + i, vop(a, b));
        }
    }
    // For n = 45 the loops above cover 32 and then 8 elements, leaving 5 here. With a shifted
    // alias i is still 0, so this loop handles the whole row.
    for (; i < n; ++i) {
        z[i] = sop(x[i], y ? y[i] : 0.0f);
    }
}

} // namespace

void nabla_vec_acc_scalar_f32(int n, float * y, float v) {
    const __m256 vv = _mm256_set1_ps(v);
    map_f32(n, y, y, nullptr, [vv](__m256 a, __m256) { return _mm256_add_ps(a, vv); },
            [v](float a, float) { return a + v; });
}

void nabla_vec_acc_f32(int n, float * y, const float * x) {
    // y is both the output and the second operand. Having the same start, it does not turn the
    // vector part off; only an x that overlaps y at an offset does.
    map_f32(n, y, x, y, [](__m256 a, __m256 b) { return _mm256_add_ps(a, b); },
            [](float a, float b) { return a + b; });
}

void nabla_vec_add_scalar_f32(int n, float * z, const float * x, float v) {
    const __m256 vv = _mm256_set1_ps(v);
    map_f32(n, z, x, nullptr, [vv](__m256 a, __m256) { return _mm256_add_ps(a, vv); },
            [v](float a, float) { return a + v; });
}

void nabla_vec_add_f32(int n, float * z, const float * x, const float * y) {
    map_f32(n, z, x, y, [](__m256 a, __m256 b) { return _mm256_add_ps(a, b); },
            [](float a, float b) { return a + b; });
}

void nabla_vec_sub_f32(int n, float * z, const float * x, const float * y) {
    map_f32(n, z, x, y, [](__m256 a, __m256 b) { return _mm256_sub_ps(a, b); },
            [](float a, float b) { return a - b; });
}

void nabla_vec_mul_f32(int n, float * z, const float * x, const float * y) {
    map_f32(n, z, x, y, [](__m256 a, __m256 b) { return _mm256_mul_ps(a, b); },
            [](float a, float b) { return a * b; });
}

void nabla_vec_scale_f32(int n, float * y, float v) {
    const __m256 vv = _mm256_set1_ps(v);
    map_f32(n, y, y, nullptr, [vv](__m256 a, __m256) { return _mm256_mul_ps(a, vv); },
            [v](float a, float) { return a * v; });
}

void nabla_vec_scale_bias_f32(int n, float * y, const float * x, float s, float b) {
    // Elements below nf are fused and the rest are not. For n = 70, nf is 64 and elements 64 to 69
    // take the tail. A tail of 8 lanes at a time would move this split and change result bits.
    const int nf = n > 0 ? n & ~31 : 0;
    const __m256 vs = _mm256_set1_ps(s);
    const __m256 vb = _mm256_set1_ps(b);
    const bool shifted = overlaps_shifted(y, x, (size_t) (n > 0 ? n : 0) * sizeof(float));
    int i = 0;
    if (!shifted) {
        for (; i < nf; i += 32) {
            for (int j = 0; j < 32; j += 8) {
                _mm256_storeu_ps(y + i + j, _mm256_fmadd_ps(_mm256_loadu_ps(x + i + j), vs, vb));
            }
        }
    } else {
        // A shifted alias needs ascending single steps, but fmaf still rounds once as a vector
        // lane does, so the split at nf stays the same whether or not the rows overlap.
        for (; i < nf; ++i) {
            y[i] = fmaf(x[i], s, b);
        }
    }
    for (; i < n; ++i) {
        y[i] = x[i] * s + b;
    }
}

void nabla_vec_mad_f32(int n, float * y, const float * x, float v) {
    const int nf = n > 0 ? n & ~31 : 0;
    const __m256 vv = _mm256_set1_ps(v);
    const bool shifted = overlaps_shifted(y, x, (size_t) (n > 0 ? n : 0) * sizeof(float));
    int i = 0;
    if (!shifted) {
        for (; i < nf; i += 32) {
            for (int j = 0; j < 32; j += 8) {
                _mm256_storeu_ps(y + i + j,
                                 _mm256_fmadd_ps(_mm256_loadu_ps(x + i + j), vv, _mm256_loadu_ps(y + i + j)));
            }
        }
    } else {
        // Each step must see the y values stored by earlier steps when x overlaps y at an offset,
        // hence one element at a time, still fused up to nf.
        for (; i < nf; ++i) {
            y[i] = fmaf(x[i], v, y[i]);
        }
    }
    for (; i < n; ++i) {
        y[i] = y[i] + x[i] * v;
    }
}

void nabla_vec_mad_f16_to_f32(int n, float * y, const nabla_fp16_t * x, float v) {
    // The fused part ends at a multiple of 8 here, not 32 as in nabla_vec_mad_f32: for n = 20, 16
    // elements are fused and 4 go through the table.
    const int nf = n > 0 ? n & ~7 : 0;
    const __m256 vv = _mm256_set1_ps(v);
    int i = 0;
    for (; i < nf; i += 8) {
        const __m256 xf = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i)));
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(xf, vv, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) {
        y[i] = y[i] + nabla_table_f32_f16[x[i]] * v;
    }
}

// Adds 32 scaled rows to y in one pass. xs and vs are strides in bytes, from one row to the next
// and from one factor to the next. Without overlap between y and the inputs, each element goes
// through the same steps as in 32 successive calls of nabla_vec_mad_f32.
void nabla_vec_mad_f32_x32(int n, int xs, int vs, float * y, const void * xv, const void * vv) {
    const char * xb = (const char *) xv;
    const char * vb = (const char *) vv;
    float V[32];
    for (int k = 0; k < 32; ++k) {
        // The factors are gathered before y is first written. memcpy allows a stride that leaves a
        // factor unaligned, and the 64-bit product keeps k * vs from overflowing int.
        memcpy(&V[k], vb + (int64_t) k * vs, sizeof(float));
    }
    // The loop below steps by 8, yet nf is rounded to 32 so that the fused and unfused elements
    // match the single-row form. For n = 40, the last 8 stay in the tail although they would fill
    // a vector.
    const int nf = n > 0 ? n & ~31 : 0;
    for (int i = 0; i < nf; i += 8) {
        __m256 acc = _mm256_loadu_ps(y + i);
        // The sum stays in a register over all 32 rows, so y is loaded and stored once per 8
        // elements. Rows are added in ascending k, and another order would round differently.
        for (int k = 0; k < 32; ++k) {
            const float * X = (const float *) (xb + (int64_t) k * xs);
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(X + i), _mm256_set1_ps(V[k]), acc);
        }
        _mm256_storeu_ps(y + i, acc);
    }
    // The loops are swapped here, but each element still receives its rows in ascending k.
    for (int k = 0; k < 32; ++k) {
        const float * X = (const float *) (xb + (int64_t) k * xs);
        for (int i = nf; i < n; ++i) {
            y[i] = y[i] + X[i] * V[k];
        }
    }
}

void nabla_vec_copy_f32(int n, float * y, const float * x) {
    // Returning first keeps a negative n from turning into a huge byte count.
    if (n <= 0) {
        return;
    }
    const size_t bytes = (size_t) n * sizeof(float);
    // memcpy must not be given overlapping ranges, so those go to the loop. There, y = x + 1
    // repeats x[0] through the whole output, as ascending order implies.
    if (n >= 8 && !overlaps_shifted(y, x, bytes) && y != x) {
        memcpy(y, x, bytes);
        return;
    }
    // word by word in ascending order: bit patterns (NaN payloads, i32 rows) pass unchanged
    uint32_t * yw = (uint32_t *) y;
    const uint32_t * xw = (const uint32_t *) x;
    for (int i = 0; i < n; ++i) {
        yw[i] = xw[i];
    }
}

void nabla_vec_sum_f32(int n, float * s, const float * x) {
    *s = (float) nabla_cpu_sum_f64(n, x);
}

void nabla_vec_reglu_f32(int n, float * y, const float * x, const float * g) {
    int i = 0;
    const __m256 zero = _mm256_setzero_ps();
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; j += 8) {
            const __m256 xv = _mm256_loadu_ps(x + i + j);
            const __m256 m  = _mm256_cmp_ps(xv, zero, _CMP_GT_OQ);   // false for NaN and -0
            // g is read only in lanes where x > 0; the other lanes load as zero.
            const __m256 gv = _mm256_maskload_ps(g + i + j, _mm256_castps_si256(m));
            // The mask is applied again because the product alone is not enough: 0 * -3 gives -0
            // and 0 * NaN gives NaN, while the scalar tail yields +0 for both.
            _mm256_storeu_ps(y + i + j, _mm256_and_ps(m, _mm256_mul_ps(gv, xv)));
        }
    }
    for (; i < n; ++i) {
        y[i] = x[i] > 0.0f ? g[i] * x[i] : 0.0f;
    }
}

void nabla_vec_reglu_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g) {
    for (int i = 0; i < n; ++i) {
        const float xf = bf16_to_f32(x[i]);
        // The product is formed in f32 and narrowed once. Two bf16 significands of 8 bits give at
        // most 16, which f32 holds exactly, so barring overflow or underflow the narrowing is the
        // only rounding.
        y[i] = nabla_compute_fp32_to_bf16(xf > 0.0f ? bf16_to_f32(g[i]) * xf : 0.0f);
    }
}

// Multiplies g by the tanh approximation of GELU of x. For x = 1, t is about 0.8336 and tanh(t)
// about 0.6824, so the gate factor is about 0.8412.
void nabla_vec_geglu_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g) {
    const float c_sqrt_2_over_pi = 0.7978846f;
    const float c_coef           = 0.044715f;
    for (int i = 0; i < n; ++i) {
        const float xf = bf16_to_f32(x[i]);
        const float gf = bf16_to_f32(g[i]);
        // The grouping of the factors decides the f32 roundings, so rearranging it can change the
        // result bits.
        const float t  = (xf * c_coef * xf + 1.0f) * (xf * c_sqrt_2_over_pi);
        y[i] = nabla_compute_fp32_to_bf16(((tanhf(t) + 1.0f) * (xf * 0.5f)) * gf);
    }
}

// Uses the erf form of GELU, x * (1 + erf(x / sqrt(2))) / 2, which gives about 0.8413 for x = 1.
// It is close to the tanh form but not interchangeable with it bit for bit.
void nabla_vec_geglu_erf_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g) {
    const float c_sqrt_half = 0.70710677f;
    for (int i = 0; i < n; ++i) {
        const float xf = bf16_to_f32(x[i]);
        const float gf = bf16_to_f32(g[i]);
        y[i] = nabla_compute_fp32_to_bf16(((erff(xf * c_sqrt_half) + 1.0f) * (xf * 0.5f)) * gf);
    }
}

void nabla_vec_geglu_quick_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g) {
    // The minus sign is folded into the constant, so the exponent below is -1.702 * x and the gate
    // is x times a sigmoid.
    const float c_quick = -1.702f;
    for (int i = 0; i < n; ++i) {
        const float xf = bf16_to_f32(x[i]);
        const float gf = bf16_to_f32(g[i]);
        // For x = -100 expf overflows to infinity, the reciprocal becomes 0 and the result is a
        // zero, not a NaN, for finite g.
        y[i] = nabla_compute_fp32_to_bf16(((1.0f / (expf(xf * c_quick) + 1.0f)) * xf) * gf);
    }
}

void nabla_vec_swiglu_bf16(int n, nabla_bf16_t * y, const nabla_bf16_t * x, const nabla_bf16_t * g) {
    for (int i = 0; i < n; ++i) {
        const float xf = bf16_to_f32(x[i]);
        const float gf = bf16_to_f32(g[i]);
        // x is divided directly, with one rounding where the quick form's reciprocal and product
        // take two. For x = 1 the factor is about 0.7311; for x = -100 the divisor is infinite and
        // the quotient is -0.
        y[i] = nabla_compute_fp32_to_bf16((xf / (expf(-xf) + 1.0f)) * gf);
    }
}
