#include "mtmd-audio-resample-fir.h"

#include "models.h"
#include "nabla.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace {

// Bank rows of a resampler tile: 256 KB, well inside the second-level cache.
constexpr int32_t k_tile_floats = 64 * 1024;

// Every dot product here rounds exactly as kokoro_matvec, the plain product these loops replaced, so
// their outputs did not change: lane l of two accumulators takes taps 16c + l and 16c + 8 + l, a
// last whole group of 8 goes to the first, then the lanes fold as (l, l + 4) pairs, a group of 4
// is added, the four partial sums fold as (0 + 2) + (1 + 3) and the last taps are added one by one.

// The fold after the groups of 16, from i on, of one dot product over n taps.
inline float finish_dot(__m256 acc0, __m256 acc1, const float * w, const float * x, int i, int n) {
    if (i + 8 <= n) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc0);
        i += 8;
    }
    acc0 = _mm256_add_ps(acc0, acc1);
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
    if (i + 4 <= n) {
        s = _mm_fmadd_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(x + i), s);
        i += 4;
    }
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    float sum = _mm_cvtss_f32(s);
    for (; i < n; ++i) {
        sum += w[i] * x[i];
    }
    return sum;
}

// G blocks against one bank row: y[g * y_stride] = row . x[g * x_stride ...], the row read once.
template <int G> void row_dots(const float * w, int n, const float * x, int64_t x_stride, float * y, int64_t y_stride) {
    __m256 acc0[G], acc1[G];
    for (int g = 0; g < G; ++g) {
        acc0[g] = _mm256_setzero_ps();
        acc1[g] = _mm256_setzero_ps();
    }
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 w0 = _mm256_loadu_ps(w + i);
        const __m256 w1 = _mm256_loadu_ps(w + i + 8);
        for (int g = 0; g < G; ++g) {
            const float * xg = x + g * x_stride + i;
            acc0[g] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xg), acc0[g]);
            acc1[g] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xg + 8), acc1[g]);
        }
    }
    for (int g = 0; g < G; ++g) {
        y[g * y_stride] = finish_dot(acc0[g], acc1[g], w, x + g * x_stride, i, n);
    }
}

// V x 8 consecutive outputs of a sliding dot product, y[u] = sum over j < n of w[j] x[u + j], in
// the lanes of y[0..V). The rounding above is followed per output: the four accumulator lanes that
// fold into partial sum l (taps 16c + l, 16c + l + 4, 16c + 8 + l, 16c + 12 + l) run side by side.
template <int V> void sliding_dots(const float * w, int n, const float * x, __m256 * y) {
    const int n16 = n / 16 * 16;
    const bool has8 = n - n16 >= 8;
    const int i4 = n16 + (has8 ? 8 : 0);
    const bool has4 = n - i4 >= 4;
    __m256 part[4][V];
    for (int l = 0; l < 4; ++l) {
        __m256 a0[V], a4[V], b0[V], b4[V];   // accumulator 0 lanes l, l + 4; accumulator 1 the same
        for (int v = 0; v < V; ++v) {
            a0[v] = a4[v] = b0[v] = b4[v] = _mm256_setzero_ps();
        }
        for (int c = 0; c < n16; c += 16) {
            const __m256 wa0 = _mm256_broadcast_ss(w + c + l);
            const __m256 wa4 = _mm256_broadcast_ss(w + c + l + 4);
            const __m256 wb0 = _mm256_broadcast_ss(w + c + l + 8);
            const __m256 wb4 = _mm256_broadcast_ss(w + c + l + 12);
            for (int v = 0; v < V; ++v) {
                const float * xv = x + 8 * v + c + l;
                a0[v] = _mm256_fmadd_ps(wa0, _mm256_loadu_ps(xv), a0[v]);
                a4[v] = _mm256_fmadd_ps(wa4, _mm256_loadu_ps(xv + 4), a4[v]);
                b0[v] = _mm256_fmadd_ps(wb0, _mm256_loadu_ps(xv + 8), b0[v]);
                b4[v] = _mm256_fmadd_ps(wb4, _mm256_loadu_ps(xv + 12), b4[v]);
            }
        }
        for (int v = 0; v < V; ++v) {
            if (has8) {
                const float * xv = x + 8 * v + n16 + l;
                a0[v] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + n16 + l), _mm256_loadu_ps(xv), a0[v]);
                a4[v] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + n16 + l + 4), _mm256_loadu_ps(xv + 4), a4[v]);
            }
            __m256 s = _mm256_add_ps(_mm256_add_ps(a0[v], b0[v]), _mm256_add_ps(a4[v], b4[v]));
            if (has4) {
                s = _mm256_fmadd_ps(_mm256_broadcast_ss(w + i4 + l), _mm256_loadu_ps(x + 8 * v + i4 + l), s);
            }
            part[l][v] = s;
        }
    }
    for (int v = 0; v < V; ++v) {
        __m256 s = _mm256_add_ps(_mm256_add_ps(part[0][v], part[2][v]), _mm256_add_ps(part[1][v], part[3][v]));
        for (int i = i4 + (has4 ? 4 : 0); i < n; ++i) {
            s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_broadcast_ss(w + i), _mm256_loadu_ps(x + 8 * v + i)));
        }
        y[v] = s;
    }
}

// Sines and cosines of eight lanes with |x| <= 8192: x reduced by multiples of pi/4 in three
// parts, then the sine or cosine polynomial of the octant. False (outputs unset) when a lane is out
// of range or not a number.
inline bool sincos8(__m256 x, __m256 & s, __m256 & c) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 ax = _mm256_andnot_ps(sign, x);
    if (_mm256_movemask_ps(_mm256_cmp_ps(ax, _mm256_set1_ps(8192.0f), _CMP_LE_OQ)) != 0xFF) {
        return false;
    }
    __m256i j = _mm256_cvttps_epi32(_mm256_mul_ps(ax, _mm256_set1_ps(1.27323954473516f)));
    j = _mm256_and_si256(_mm256_add_epi32(j, _mm256_set1_epi32(1)), _mm256_set1_epi32(~1));
    const __m256 y = _mm256_cvtepi32_ps(j);
    __m256 r = _mm256_fnmadd_ps(y, _mm256_set1_ps(0.78515625f), ax);
    r = _mm256_fnmadd_ps(y, _mm256_set1_ps(2.4187564849853515625e-4f), r);
    r = _mm256_fnmadd_ps(y, _mm256_set1_ps(3.77489497744594108e-8f), r);
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 ps = _mm256_fmadd_ps(_mm256_set1_ps(-1.9515295891e-4f), z, _mm256_set1_ps(8.3321608736e-3f));
    ps = _mm256_fmadd_ps(ps, z, _mm256_set1_ps(-1.6666654611e-1f));
    ps = _mm256_fmadd_ps(_mm256_mul_ps(ps, z), r, r);
    __m256 pc = _mm256_fmadd_ps(_mm256_set1_ps(2.443315711809948e-5f), z, _mm256_set1_ps(-1.388731625493765e-3f));
    pc = _mm256_fmadd_ps(pc, z, _mm256_set1_ps(4.166664568298827e-2f));
    pc = _mm256_fmadd_ps(_mm256_mul_ps(pc, z), z, _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, _mm256_set1_ps(1.0f)));
    // octants 2 and 6 (of the rounded-up even j) swap the polynomials; 4 and 6 negate the sine,
    // 2 and 4 the cosine
    const __m256 swap =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(j, _mm256_set1_epi32(2)), _mm256_set1_epi32(2)));
    const __m256 sin_neg = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(j, _mm256_set1_epi32(4)), 29));
    const __m256 cos_neg = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_and_si256(_mm256_xor_si256(j, _mm256_slli_epi32(j, 1)), _mm256_set1_epi32(4)), 29));
    s = _mm256_xor_ps(_mm256_xor_ps(_mm256_blendv_ps(ps, pc, swap), sin_neg), _mm256_and_ps(x, sign));
    c = _mm256_xor_ps(_mm256_blendv_ps(pc, ps, swap), cos_neg);
    return true;
}

// Bins 0 .. h of a band spectrum as pairs: exp(min(logmag, log_cap)) e^(i phase), bins 0 and h
// real. Eight bins at a time; a group with a phase out of sincos8's range, and the last bins, take
// sincosf.
void polar_bins(const float * logmag, const float * phase, int32_t h, float log_cap, float * bins) {
    int32_t k = 0;
    for (; k + 8 <= h + 1; k += 8) {
        alignas(32) float a[8];
        for (int l = 0; l < 8; ++l) {
            a[l] = std::exp(std::min(logmag[k + l], log_cap));
        }
        __m256 sn, cs;
        if (!sincos8(_mm256_loadu_ps(phase + k), sn, cs)) {
            alignas(32) float sv[8], cv[8];
            for (int l = 0; l < 8; ++l) {
                sincosf(phase[k + l], &sv[l], &cv[l]);
            }
            sn = _mm256_load_ps(sv);
            cs = _mm256_load_ps(cv);
        }
        const __m256 av = _mm256_load_ps(a);
        const __m256 re = _mm256_mul_ps(av, cs);
        const __m256 im = _mm256_mul_ps(av, sn);
        const __m256 lo = _mm256_unpacklo_ps(re, im);   // bins 0, 1 | 4, 5
        const __m256 hi = _mm256_unpackhi_ps(re, im);   // bins 2, 3 | 6, 7
        _mm256_storeu_ps(bins + 2 * k, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(bins + 2 * k + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; k <= h; ++k) {
        const float a = std::exp(std::min(logmag[k], log_cap));
        float sn, cs;
        sincosf(phase[k], &sn, &cs);
        bins[2 * k] = a * cs;
        bins[2 * k + 1] = a * sn;
    }
    bins[1] = 0.0f;
    bins[2 * h + 1] = 0.0f;
}

// The spectrum of a real signal of even size n = 2 h comes as its bins 0 .. h. The signal's even
// samples are the inverse of E[k] = (X[k] + X[k + h]) / 2 over h points and its odd samples that of
// O[k] = (X[k] - X[k + h]) e^(2 pi i k / n) / 2, where X[k + h] is the conjugate of X[h - k]. Z = E + i O
// is written to z as h pairs; its inverse over h points holds the n samples in order.
void real_inverse_input(const mtmd_audio_cache & cache, const float * X, int32_t h, float * z) {
    const int32_t s = (int32_t) cache.cos_vals.size() / (2 * h);
    for (int32_t k = 0; k < h; ++k) {
        const float a = X[2 * k], b = X[2 * k + 1];
        const float c = X[2 * (h - k)], d = X[2 * (h - k) + 1];
        const float cs = cache.cos_vals[(size_t) k * s], sn = cache.sin_vals[(size_t) k * s];
        const float e_re = (a + c) * 0.5f, e_im = (b - d) * 0.5f;
        const float p = (a - c) * 0.5f, q = (b + d) * 0.5f;
        const float o_re = p * cs - q * sn, o_im = p * sn + q * cs;
        z[2 * k] = e_re - o_im;
        z[2 * k + 1] = e_im + o_re;
    }
}

}   // namespace

void mtmd_fir_crossover(const float * mixer, int32_t taps, const float * band0, const float * band1, int64_t n,
                        float * out) {
    int64_t t = 0;
    for (; t + 16 <= n; t += 16) {
        __m256 y0[2], y1[2];
        sliding_dots<2>(mixer, taps, band0 + t, y0);
        sliding_dots<2>(mixer + taps, taps, band1 + t, y1);
        _mm256_storeu_ps(out + t, _mm256_add_ps(y0[0], y1[0]));
        _mm256_storeu_ps(out + t + 8, _mm256_add_ps(y0[1], y1[1]));
    }
    for (; t + 8 <= n; t += 8) {
        __m256 y0[1], y1[1];
        sliding_dots<1>(mixer, taps, band0 + t, y0);
        sliding_dots<1>(mixer + taps, taps, band1 + t, y1);
        _mm256_storeu_ps(out + t, _mm256_add_ps(y0[0], y1[0]));
    }
    for (; t < n; ++t) {
        float part[2];
        row_dots<1>(mixer, taps, band0 + t, 0, &part[0], 0);
        row_dots<1>(mixer + taps, taps, band1 + t, 0, &part[1], 0);
        out[t] = part[0] + part[1];
    }
}

void mtmd_fir_resample(const float * bank, int32_t n_rows, int32_t len, const float * x, int64_t stride,
                       int64_t n_blocks, float * out) {
    // a tile of rows stays in the second-level cache while every block passes over it, so the bank
    // comes from memory once per call; four blocks share each row read
    const int32_t tile = std::max<int32_t>(1, k_tile_floats / std::max<int32_t>(len, 1));
    for (int32_t j0 = 0; j0 < n_rows; j0 += tile) {
        const int32_t j1 = std::min(n_rows, j0 + tile);
        for (int64_t b = 0; b < n_blocks; b += 4) {
            const float * xb = x + b * stride;
            float * yb = out + b * n_rows;
            const int64_t g = std::min<int64_t>(4, n_blocks - b);
            for (int32_t j = j0; j < j1; ++j) {
                const float * w = bank + (size_t) j * (size_t) len;
                switch (g) {
                    case 4: row_dots<4>(w, len, xb, stride, yb + j, n_rows); break;
                    case 3: row_dots<3>(w, len, xb, stride, yb + j, n_rows); break;
                    case 2: row_dots<2>(w, len, xb, stride, yb + j, n_rows); break;
                    default: row_dots<1>(w, len, xb, stride, yb + j, n_rows); break;
                }
            }
        }
    }
}

mtmd_audio_resample_fir::mtmd_audio_resample_fir(const std::vector<float> & mixer, const std::vector<float> & resample,
                                                 int32_t n_fft0, int32_t n_fft1, int32_t hop_length, int32_t rs_orig,
                                                 int32_t rs_new) :
    mixer(mixer),
    fir_kernel((int32_t) (mixer.size() / 2)), hop_length(hop_length), resample(resample), rs_orig(rs_orig),
    rs_new(rs_new) {
    NABLA_ASSERT(mixer.size() % 2 == 0 && fir_kernel % 2 == 1);
    NABLA_ASSERT(rs_new > 0 && rs_orig > 0 && hop_length > 0);
    NABLA_ASSERT(resample.size() % (size_t) rs_new == 0);
    const int32_t rs_len = (int32_t) (resample.size() / (size_t) rs_new);
    NABLA_ASSERT(rs_len >= rs_orig && (rs_len - rs_orig) % 2 == 0);
    rs_pad = (rs_len - rs_orig) / 2;
    window.resize((size_t) rs_len);
    const int32_t sizes[2] = {n_fft0, n_fft1};
    for (int b = 0; b < 2; ++b) {
        mtmd_istft_band & band = bands[b];
        NABLA_ASSERT(sizes[b] > 1);
        band.n_fft = sizes[b];
        fill_sin_cos_table(band.cache, band.n_fft);
        fill_hann_window(band.cache, band.n_fft, true);
        band.fft_in.assign((size_t) band.n_fft * 8, 0.0f);
        band.fft_out.assign((size_t) band.n_fft * 8, 0.0f);
        band.out.assign((size_t) (fir_kernel - 1) / 2, 0.0f);
        band.n_out = (fir_kernel - 1) / 2;
    }
}

void mtmd_audio_resample_fir::push_frames(const float * rows, int64_t count, std::vector<float> & output) {
    if (count <= 0) {
        return;
    }
    const float log_cap = std::log(100.0f);
    const size_t stride = (size_t) row_size();
    for (int b = 0; b < 2; ++b) {
        mtmd_istft_band & band = bands[b];
        const int32_t n = band.n_fft;
        const int32_t h = n / 2;
        const size_t offset = b == 0 ? 0 : (size_t) bands[0].n_fft + 2;
        float * X = band.fft_in.data();
        const float * w = band.cache.hann_window.data();
        for (int64_t r = 0; r < count; ++r) {
            const float * logmag = rows + (size_t) r * stride + offset;
            const float * phase = logmag + h + 1;
            // an even size takes the bins into fft_out, which the half-size transform overwrites
            float * bins = n % 2 == 0 ? band.fft_out.data() : X;
            polar_bins(logmag, phase, h, log_cap, bins);
            if (n % 2 == 0) {
                real_inverse_input(band.cache, bins, h, X);
                ifft_complex(band.cache, X, h, band.fft_out.data());
            } else {
                for (int32_t k = 1; k <= n - h - 1; ++k) {
                    X[2 * (n - k)] = X[2 * k];
                    X[2 * (n - k) + 1] = -X[2 * k + 1];
                }
                ifft_complex(band.cache, X, n, band.fft_out.data());
            }
            // the real signal: sample k of the half-size output's interleaved pairs, or the real
            // part of the full-size one
            const float * y = band.fft_out.data();
            const int32_t y_step = n % 2 == 0 ? 1 : 2;
            const int64_t at = (int64_t) hop_length * (n_frames + r) - band.base;
            const size_t need = (size_t) (at + n);
            if (band.ola_buf.size() < need) {
                band.ola_buf.resize(need, 0.0f);
                band.win_sum.resize(need, 0.0f);
            }
            float * ola = band.ola_buf.data() + at;
            float * ws = band.win_sum.data() + at;
            for (int32_t k = 0; k < n; ++k) {
                ola[k] += y[y_step * k] * w[k];
                ws[k] += w[k] * w[k];
            }
        }
    }
    n_frames += count;
    // no later frame reaches below the next frame's start
    for (mtmd_istft_band & band : bands) {
        drain_band(band, (int64_t) hop_length * n_frames);
    }
    mix_bands(output);
}

void mtmd_audio_resample_fir::drain_band(mtmd_istft_band & band, int64_t limit) {
    const int64_t c = std::min((int64_t) band.ola_buf.size(), limit - band.base);
    if (c <= 0) {
        return;
    }
    // the first n_fft/2 samples of every band are the centre padding
    const int64_t skip = std::min(c, std::max<int64_t>(0, band.n_fft / 2 - band.base));
    for (int64_t i = skip; i < c; ++i) {
        const float ws = band.win_sum[(size_t) i];
        band.out.push_back(ws > 1e-11f ? band.ola_buf[(size_t) i] / ws : 0.0f);
    }
    band.n_out += c - skip;
    band.ola_buf.erase(band.ola_buf.begin(), band.ola_buf.begin() + c);
    band.win_sum.erase(band.win_sum.begin(), band.win_sum.begin() + c);
    band.base += c;
}

void mtmd_audio_resample_fir::mix_bands(std::vector<float> & output) {
    const int64_t limit = std::min(bands[0].n_out, bands[1].n_out) - fir_kernel + 1;
    if (limit <= n_mixed) {
        return;
    }
    const size_t first = mixed.size();
    mixed.resize(first + (size_t) (limit - n_mixed));
    mtmd_fir_crossover(mixer.data(), fir_kernel, bands[0].out.data() + (n_mixed - mix_base),
                       bands[1].out.data() + (n_mixed - mix_base), limit - n_mixed, mixed.data() + first);
    mixed_total += limit - n_mixed;
    n_mixed = limit;
    for (mtmd_istft_band & band : bands) {
        band.out.erase(band.out.begin(), band.out.begin() + (limit - mix_base));
    }
    mix_base = limit;
    resample_blocks(false, output);
}

void mtmd_audio_resample_fir::resample_blocks(bool final, std::vector<float> & output) {
    const int64_t rs_len = (int64_t) rs_orig + 2 * rs_pad;
    const int64_t target = final ? (rs_new * mixed_total + rs_orig - 1) / rs_orig : 0;
    int64_t end = n_blocks;
    for (;; ++end) {
        const int64_t l = (int64_t) rs_orig * end - rs_pad;
        if (!final && mixed_total < l + rs_len) {
            break;   // the block's right-hand context has not arrived yet
        }
        if (final && target <= (int64_t) rs_new * end) {
            break;
        }
    }
    const int64_t count = end - n_blocks;
    if (count > 0) {
        // all blocks of this call over one window, so that they share each read of the bank
        const int64_t l0 = (int64_t) rs_orig * n_blocks - rs_pad;
        const int64_t span = (count - 1) * rs_orig + rs_len;
        window.resize((size_t) span);
        for (int64_t k = 0; k < span; ++k) {
            const int64_t at = l0 + k;
            window[(size_t) k] = at >= 0 && at < mixed_total ? mixed[(size_t) (at - mixed_base)] : 0.0f;
        }
        // only the last block of the final call may stop short of rs_new outputs
        const int64_t last = final ? std::min<int64_t>(rs_new, target - (int64_t) rs_new * (end - 1)) : rs_new;
        const int64_t full = last == rs_new ? count : count - 1;
        const size_t first = output.size();
        output.resize(first + (size_t) (full * rs_new + (full < count ? last : 0)));
        float * y = output.data() + first;
        mtmd_fir_resample(resample.data(), rs_new, (int32_t) rs_len, window.data(), rs_orig, full, y);
        if (full < count) {
            mtmd_fir_resample(resample.data(), (int32_t) last, (int32_t) rs_len, window.data() + full * rs_orig,
                              rs_orig, 1, y + full * rs_new);
        }
        n_blocks = end;
    }
    const int64_t l = (int64_t) rs_orig * n_blocks - rs_pad;
    const int64_t keep_from = std::min(std::max<int64_t>(l, 0), mixed_total);
    mixed.erase(mixed.begin(), mixed.begin() + (keep_from - mixed_base));
    mixed_base = keep_from;
}

void mtmd_audio_resample_fir::finish(std::vector<float> & output) {
    if (finished || n_frames == 0) {
        return;
    }
    finished = true;
    const int64_t T = (int64_t) hop_length * n_frames;
    const int64_t d = (fir_kernel - 1) / 2;
    for (mtmd_istft_band & band : bands) {
        drain_band(band, band.base + (int64_t) band.ola_buf.size());
        // exactly T signal samples after the d leading zeros, then d trailing zeros
        band.out.resize((size_t) (T + d - mix_base), 0.0f);
        band.out.resize(band.out.size() + (size_t) d, 0.0f);
        band.n_out = T + 2 * d;
    }
    mix_bands(output);
    resample_blocks(true, output);
}
