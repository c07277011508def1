/*
 * Computes forward and inverse Fourier transforms from precomputed tables and turns a stream of
 * spectra back into samples by overlap-add. Even sizes are split recursively into even-indexed and
 * odd-indexed samples until an odd size is left, which is transformed directly, through a cached
 * matrix if one fits and otherwise through rows built from the tables. The tables must be filled
 * first, for a length that the transform size divides; the transforms only read them and take
 * their scratch space from the back of the caller's buffers. Synthesis calls mtmd_stft_init once,
 * then mtmd_istft_frame per spectrum in stream order, then mtmd_istft_flush, all working on the
 * accumulators of one state record.
 */
#include "mtmd-audio-fft.h"

#include "nabla.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

void fill_sin_cos_table(mtmd_audio_cache & cache, int n) {
    const size_t count = n > 0 ? (size_t) n : 0;
    cache.sin_vals.resize(count);
    cache.cos_vals.resize(count);
    for (size_t i = 0; i < count; i++) {
        // The angle is computed afresh in double for each entry, so rounding errors do not add up
        // along the table.
        const float theta = (float) ((double) i * 2.0 * M_PI / (double) n);
        cache.sin_vals[i] = sinf(theta);
        cache.cos_vals[i] = cosf(theta);
    }
    // the odd part M of n is the size of the direct transforms at the bottom of the recursion
    int64_t M = n;
    // For n = 1920 the halving ends at M = 15; a power of two ends at 1 and gets no matrix below.
    while (M > 0 && M % 2 == 0) {
        M /= 2;
    }
    // Size N takes 2N floats at offset 4 (n - N), so the blocks lie end to end: for n = 8 they are
    // [0, 16), [16, 24) and [24, 28), within the 32 allotted.
    cache.twiddles.assign(count * 4, 0.0f);
    for (int64_t N = n; N > 0 && N % 2 == 0; N /= 2) {
        float * c = cache.twiddles.data() + 4 * (n - N);
        float * s = c + N;
        const int64_t step = n / N;
        for (int64_t k = 0; k < N / 2; k++) {
            c[2 * k] = c[2 * k + 1] = cache.cos_vals[(size_t) (k * step)];
            s[2 * k] = s[2 * k + 1] = cache.sin_vals[(size_t) (k * step)];
        }
    }
    cache.odd_cos.clear();
    cache.odd_sin.clear();
    cache.odd_size = 0;
    cache.odd_stride = 0;
    if (M > 1 && M <= MTMD_FFT_ODD_MATRIX_MAX) {
        const int64_t stride = n / M;
        // M = 15 gives P = 32 and M = 255 gives 256. The padding lets odd_matrix_block load eight
        // floats at a time up to the end of a row without a tail case.
        const int64_t P = (M + 31) / 32 * 32;   // whole blocks of 32 outputs, zero beyond M
        cache.odd_size = (int) M;
        cache.odd_stride = (int) P;
        cache.odd_cos.assign((size_t) (M * P), 0.0f);
        cache.odd_sin.assign((size_t) (M * P), 0.0f);
        for (int64_t k = 0; k < M; k++) {
            for (int64_t j = 0; j < M; j++) {
                // Reducing k j modulo M leaves the angle unchanged and keeps the index below n.
                // With n = 24, M = 3 and stride 8, k = j = 2 gives 4 mod 3 = 1, so entry 8.
                const size_t idx = (size_t) (((k * j) % M) * stride);
                cache.odd_cos[(size_t) (k * P + j)] = cache.cos_vals[idx];
                cache.odd_sin[(size_t) (k * P + j)] = cache.sin_vals[idx];
            }
        }
    }
}

void fill_hann_window(mtmd_audio_cache & cache, int n, bool periodic) {
    const size_t count = n > 0 ? (size_t) n : 0;
    cache.hann_window.resize(count);
    // The divisor is n for a periodic window and n - 1 for a symmetric one: n = 4 gives 0, 0.5, 1,
    // 0.5 or 0, 0.75, 0.75, 0.
    const int d = n + (periodic ? 1 : 0) - 1;
    for (size_t i = 0; i < count; i++) {
        // a symmetric window of one value has D = 0: its only value is 0, as the formula's limit
        const float theta = d > 0 ? (float) ((double) i * 2.0 * M_PI / (double) d) : 0.0f;
        const float c = cosf(theta);
        cache.hann_window[i] = (float) ((1.0 - (double) c) * 0.5);
    }
}

namespace {

// The twiddle step of a size-N transform over tables of T; T must be a multiple of N.
int table_step(const mtmd_audio_cache & cache, int N) {
    const int T = (int) cache.sin_vals.size();
    // If N did not divide T, the integer step would be cut short and every angle after the first
    // would be wrong.
    NABLA_ASSERT(T > 0 && (int) cache.cos_vals.size() == T && T % N == 0);
    return T / N;
}

// Adds the eight lanes by folding the vector in half three times: 8 to 4, 4 to 2, 2 to 1.
inline float hsum(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

// Sums over n < N of a[n] c[n], a[n] s[n], b[n] c[n] and b[n] s[n] (b may be null): one row of a
// direct transform, with c and s the row's twiddles.
void row_sums(const float * a, const float * b, const float * c, const float * s, int N, float sums[4]) {
    __m256 ac = _mm256_setzero_ps(), as = _mm256_setzero_ps();
    __m256 bc = _mm256_setzero_ps(), bs = _mm256_setzero_ps();
    int n = 0;
    // Full groups of eight go through the vector loop and the rest through the scalar loop below:
    // N = 15 takes one vector round and seven single steps.
    for (; n + 8 <= N; n += 8) {
        const __m256 cv = _mm256_loadu_ps(c + n);
        const __m256 sv = _mm256_loadu_ps(s + n);
        const __m256 av = _mm256_loadu_ps(a + n);
        ac = _mm256_fmadd_ps(av, cv, ac);
        as = _mm256_fmadd_ps(av, sv, as);
        if (b != nullptr) {
            const __m256 bv = _mm256_loadu_ps(b + n);
            bc = _mm256_fmadd_ps(bv, cv, bc);
            bs = _mm256_fmadd_ps(bv, sv, bs);
        }
    }
    // With b null its accumulators were never touched, so sums[2] and sums[3] come out as 0.
    float sac = hsum(ac), sas = hsum(as), sbc = hsum(bc), sbs = hsum(bs);
    for (; n < N; n++) {
        sac += a[n] * c[n];
        sas += a[n] * s[n];
        if (b != nullptr) {
            sbc += b[n] * c[n];
            sbs += b[n] * s[n];
        }
    }
    sums[0] = sac;
    sums[1] = sas;
    sums[2] = sbc;
    sums[3] = sbs;
}

// The twiddles of row k of a size-N direct transform without a cached matrix, built into row_c
// and row_s from the base twiddles (entry (k n) mod N).
struct odd_rows {
    int N;
    float * base_c;
    float * base_s;
    float * row_c;
    float * row_s;

    // Cuts 4N floats of the caller's scratch into the four arrays and copies the base twiddles
    // into the first two. The object only borrows that memory, so nothing else may write there
    // while rows are being built.
    odd_rows(const mtmd_audio_cache & cache, int N, float * scratch) :
        N(N), base_c(scratch), base_s(scratch + N), row_c(scratch + 2 * N), row_s(scratch + 3 * N) {
        const int s = table_step(cache, N);
        for (int n = 0; n < N; n++) {
            base_c[n] = cache.cos_vals[(size_t) n * s];
            base_s[n] = cache.sin_vals[(size_t) n * s];
        }
    }
    void row(int k) {
        int m = 0;
        for (int n = 0; n < N; n++) {
            row_c[n] = base_c[m];
            row_s[n] = base_s[m];
            m += k;
            // Both m and k are below N, so their sum is below 2N and one subtraction replaces a
            // modulo. For N = 5 and k = 3 the indices run 0, 3, 1, 4, 2.
            m -= m >= N ? N : 0;
        }
    }
};

// Outputs k0 .. k0 + 8 NB of y = W x over the cached matrix (symmetric, so column n is row n): each
// term broadcasts x[n] against eight consecutive twiddles of row n. The block count is a constant,
// so that the accumulators stay in registers.
template <int NB>
void odd_matrix_block(const mtmd_audio_cache & cache, int N, int k0, const float * x_re, const float * x_im,
                      float * re_out, float * im_out) {
    const size_t P = (size_t) cache.odd_stride;
    const float * C = cache.odd_cos.data() + k0;
    const float * S = cache.odd_sin.data() + k0;
    __m256 acc_re[NB], acc_im[NB];
    for (int b = 0; b < NB; b++) {
        acc_re[b] = _mm256_setzero_ps();
        acc_im[b] = _mm256_setzero_ps();
    }
    for (int n = 0; n < N; n++) {
        const __m256 r = _mm256_set1_ps(x_re[n]);
        const float * cn = C + (size_t) n * P;
        const float * sn = S + (size_t) n * P;
        // A real input needs half the multiplications, so it gets its own loop instead of an array
        // of zeros.
        if (x_im == nullptr) {
            for (int b = 0; b < NB; b++) {
                acc_re[b] = _mm256_fmadd_ps(r, _mm256_loadu_ps(cn + 8 * b), acc_re[b]);
                acc_im[b] = _mm256_fmadd_ps(r, _mm256_loadu_ps(sn + 8 * b), acc_im[b]);
            }
        } else {
            const __m256 i = _mm256_set1_ps(x_im[n]);
            for (int b = 0; b < NB; b++) {
                const __m256 c = _mm256_loadu_ps(cn + 8 * b);
                const __m256 d = _mm256_loadu_ps(sn + 8 * b);
                // Complex product (r + j i)(c + j d) with a positive sine, which is the inverse
                // direction; dft_real negates the imaginary part afterwards to get the forward
                // one.
                acc_re[b] = _mm256_fnmadd_ps(i, d, _mm256_fmadd_ps(r, c, acc_re[b]));
                acc_im[b] = _mm256_fmadd_ps(i, c, _mm256_fmadd_ps(r, d, acc_im[b]));
            }
        }
    }
    // The lanes are stored locally first because the last block may reach past N, where the output
    // arrays hold other data. For N = 15 two vectors give 16 lanes and only 15 are copied out.
    alignas(32) float lanes_re[8 * NB];
    alignas(32) float lanes_im[8 * NB];
    for (int b = 0; b < NB; b++) {
        _mm256_store_ps(lanes_re + 8 * b, acc_re[b]);
        _mm256_store_ps(lanes_im + 8 * b, acc_im[b]);
    }
    for (int k = k0; k < std::min(N, k0 + 8 * NB); k++) {
        re_out[k] = lanes_re[k - k0];
        im_out[k] = lanes_im[k - k0];
    }
}

// y = W x, 32 outputs at a time. re_out and im_out get N values each; x_im may be null (a real
// input).
void odd_matrix_product(const mtmd_audio_cache & cache, int N, const float * x_re, const float * x_im, float * re_out,
                        float * im_out) {
    for (int k0 = 0; k0 < N; k0 += 32) {
        // Uses no more vectors than the remaining outputs need. N = 45 runs four vectors for
        // outputs 0 to 31, then (13 + 7) / 8 = 2 vectors for the last 13.
        switch (std::min(4, (N - k0 + 7) / 8)) {
            case 4: odd_matrix_block<4>(cache, N, k0, x_re, x_im, re_out, im_out); break;
            case 3: odd_matrix_block<3>(cache, N, k0, x_re, x_im, re_out, im_out); break;
            case 2: odd_matrix_block<2>(cache, N, k0, x_re, x_im, re_out, im_out); break;
            default: odd_matrix_block<1>(cache, N, k0, x_re, x_im, re_out, im_out); break;
        }
    }
}

// The matrix serves exactly one size, the odd part of the table length. A smaller odd divisor,
// such as 5 with tables of 15, falls back to odd_rows.
bool has_odd_matrix(const mtmd_audio_cache & cache, int N) { return cache.odd_size == N && !cache.odd_cos.empty(); }

// The direct transforms of odd sizes. Scratch: out[2N, 6N) for the twiddle rows or the matrix
// product's halves; idft_complex also splits its input into in[2N, 4N).
void dft_real(const mtmd_audio_cache & cache, const float * in, int N, float * out) {
    if (has_odd_matrix(cache, N)) {
        // The halves sit behind the result area, so interleaving them into out[0, 2N) overwrites
        // nothing still to be read.
        float * re = out + 2 * N;
        float * im = out + 3 * N;
        odd_matrix_product(cache, N, in, nullptr, re, im);
        for (int k = 0; k < N; k++) {
            out[2 * k + 0] = re[k];
            // The matrix holds positive sines, while the forward transform needs exp(-2 pi j k n /
            // N), hence the sign.
            out[2 * k + 1] = -im[k];
        }
        return;
    }
    odd_rows rows(cache, N, out + 2 * N);
    for (int k = 0; k < N; k++) {
        rows.row(k);
        float sums[4];
        row_sums(in, nullptr, rows.row_c, rows.row_s, N, sums);
        out[2 * k + 0] = sums[0];
        out[2 * k + 1] = -sums[1];
    }
}

void idft_complex(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    // The input is split into separate real and imaginary runs because both kernels read each part
    // as consecutive floats. The runs lie in the scratch half, so the input itself stays intact.
    float * re = in + 2 * N;
    float * im = in + 3 * N;
    for (int n = 0; n < N; n++) {
        re[n] = in[2 * n];
        im[n] = in[2 * n + 1];
    }
    const float inv_n = 1.0f / (float) N;
    if (has_odd_matrix(cache, N)) {
        float * y_re = out + 2 * N;
        float * y_im = out + 3 * N;
        odd_matrix_product(cache, N, re, im, y_re, y_im);
        for (int k = 0; k < N; k++) {
            out[2 * k + 0] = y_re[k] * inv_n;
            out[2 * k + 1] = y_im[k] * inv_n;
        }
        return;
    }
    odd_rows rows(cache, N, out + 2 * N);
    for (int k = 0; k < N; k++) {
        rows.row(k);
        float sums[4];   // re cos, re sin, im cos, im sin
        row_sums(re, im, rows.row_c, rows.row_s, N, sums);
        // Real part re cos - im sin, imaginary part re sin + im cos. Scaling by 1/N here is
        // completed by the halvings in ifft_complex.
        out[2 * k + 0] = (sums[0] - sums[3]) * inv_n;
        out[2 * k + 1] = (sums[1] + sums[2]) * inv_n;
    }
}

}   // namespace

void fft_real(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    NABLA_ASSERT(N > 0);
    if (N == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (N % 2 == 1) {
        dft_real(cache, in, N, out);
        return;
    }
    const int h = N / 2;
    // A transform of size h needs 2h = N input floats, exactly the back half of in. The same space
    // is refilled with the odd-indexed samples once the first recursive call is done.
    float * scratch = in + N;
    for (int i = 0; i < h; i++) {
        scratch[i] = in[2 * i];
    }
    float * even = out + 2 * N;
    fft_real(cache, scratch, h, even);
    for (int i = 0; i < h; i++) {
        scratch[i] = in[2 * i + 1];
    }
    // Each recursive call needs 6h = 3N output floats, so the two ranges, out[2N, 5N) and out[3N,
    // 6N), overlap. This works only in this order: the second call overwrites the scratch of the
    // first but not its result, which lies in out[2N, 3N).
    float * odd = out + 3 * N;
    fft_real(cache, scratch, h, odd);
    const int s = table_step(cache, N);
    for (int k = 0; k < h; k++) {
        const float c = cache.cos_vals[(size_t) k * s];
        const float d = -cache.sin_vals[(size_t) k * s];
        const float e_re = even[2 * k];
        const float e_im = even[2 * k + 1];
        const float o_re = odd[2 * k];
        const float o_im = odd[2 * k + 1];
        const float t_re = o_re * c - o_im * d;
        const float t_im = o_im * c + o_re * d;
        out[2 * k + 0] = e_re + t_re;
        out[2 * k + 1] = e_im + t_im;
        // The twiddle changes sign half a period later, so one product serves both outputs k and k
        // + h.
        out[2 * (k + h) + 0] = e_re - t_re;
        out[2 * (k + h) + 1] = e_im - t_im;
    }
}

void ifft_complex(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    NABLA_ASSERT(N > 0);
    if (N == 1) {
        out[0] = in[0];
        out[1] = in[1];
        return;
    }
    if (N % 2 == 1) {
        idft_complex(cache, in, N, out);
        return;
    }
    const int h = N / 2;
    // Here a half-size call takes 4h = 2N floats, the back half of in; the output areas overlap as
    // in fft_real, and the order of the two calls matters for the same reason.
    float * scratch = in + 2 * N;
    for (int i = 0; i < h; i++) {
        scratch[2 * i + 0] = in[4 * i + 0];
        scratch[2 * i + 1] = in[4 * i + 1];
    }
    float * even = out + 2 * N;
    ifft_complex(cache, scratch, h, even);
    for (int i = 0; i < h; i++) {
        scratch[2 * i + 0] = in[4 * i + 2];
        scratch[2 * i + 1] = in[4 * i + 3];
    }
    float * odd = out + 3 * N;
    ifft_complex(cache, scratch, h, odd);
    const int s = table_step(cache, N);
    int k = 0;
    // The twiddles table has blocks only for sizes T / 2^l, so the step must be a power of two.
    // With T = 24, N = 12 has step 2 and qualifies, while N = 8 has step 3 and takes the scalar
    // loop.
    if ((s & (s - 1)) == 0 && cache.twiddles.size() == 4 * cache.cos_vals.size()) {
        // four butterflies at a time, with the same roundings as one by one below
        const int T = (int) cache.cos_vals.size();
        const float * cc = cache.twiddles.data() + 4 * (size_t) (T - N);
        const float * dd = cc + N;
        const __m256 half = _mm256_set1_ps(0.5f);
        for (; k + 4 <= h; k += 4) {
            const __m256 e = _mm256_loadu_ps(even + 2 * k);
            const __m256 o = _mm256_loadu_ps(odd + 2 * k);
            const __m256 p = _mm256_mul_ps(o, _mm256_loadu_ps(cc + 2 * k));
            // The permutation swaps the real and imaginary lane of each pair, giving the cross
            // terms o_im d and o_re d.
            const __m256 q = _mm256_mul_ps(_mm256_permute_ps(o, 0xB1), _mm256_loadu_ps(dd + 2 * k));
            const __m256 t = _mm256_addsub_ps(p, q);   // (o_re c - o_im d, o_im c + o_re d)
            _mm256_storeu_ps(out + 2 * k, _mm256_mul_ps(_mm256_add_ps(e, t), half));
            _mm256_storeu_ps(out + 2 * (k + h), _mm256_mul_ps(_mm256_sub_ps(e, t), half));
        }
    }
    // Finishes what the vector loop left, or does all the work when h is below 4 or the table has
    // no block for N.
    for (; k < h; k++) {
        const float c = cache.cos_vals[(size_t) k * s];
        const float d = cache.sin_vals[(size_t) k * s];
        const float e_re = even[2 * k];
        const float e_im = even[2 * k + 1];
        const float o_re = odd[2 * k];
        const float o_im = odd[2 * k + 1];
        const float t_re = o_re * c - o_im * d;
        const float t_im = o_im * c + o_re * d;
        // Each level contributes a factor 1/2 and the direct transform at the bottom 1/M, together
        // 1/N: for N = 12 two halvings and 1/3 give 1/12.
        out[2 * k + 0] = (e_re + t_re) * 0.5f;
        out[2 * k + 1] = (e_im + t_im) * 0.5f;
        out[2 * (k + h) + 0] = (e_re - t_re) * 0.5f;
        out[2 * (k + h) + 1] = (e_im - t_im) * 0.5f;
    }
}

void mtmd_audio_fft(const mtmd_audio_cache & cache, float * in, int N, float * out) { fft_real(cache, in, N, out); }

void mtmd_audio_ifft(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    ifft_complex(cache, in, N, out);
}

void mtmd_stft_init(mtmd_stft & state, int n_fft, int hop_length) {
    NABLA_ASSERT(n_fft > 0 && hop_length > 0 && hop_length <= n_fft);
    state.n_fft = n_fft;
    state.hop_length = hop_length;
    state.n_bins = n_fft / 2 + 1;
    state.ola_buf.assign((size_t) n_fft, 0.0f);
    state.win_sum.assign((size_t) n_fft, 0.0f);
    // With n_fft = 1024 and hop_length = 256 this is 384: the first frame returns nothing, the
    // second 128 samples and later ones 256.
    state.n_trim = (n_fft - hop_length) / 2;
    // Eight floats per point cover the 4N of input and 6N of output that ifft_complex requires.
    state.fft_in.assign((size_t) n_fft * 8, 0.0f);
    state.fft_out.assign((size_t) n_fft * 8, 0.0f);
    fill_sin_cos_table(state.cache, n_fft);
    fill_hann_window(state.cache, n_fft, true);
}

namespace {

// The next c finished samples of the accumulators, which then move on by c.
void istft_take(mtmd_stft & st, int c, std::vector<float> & out) {
    const size_t n = (size_t) st.n_fft;
    for (int i = 0; i < c; i++) {
        const float w = st.win_sum[(size_t) i];
        // Where hardly any window weight has gathered, as at the zero first value of the Hann
        // window, the division would blow up rounding noise or divide by zero, so the sum is
        // passed on as it is.
        out.push_back(w > 1e-8f ? st.ola_buf[(size_t) i] / w : st.ola_buf[(size_t) i]);
    }
    // The destination lies before the source, so a forward copy is correct although the ranges
    // overlap.
    std::copy(st.ola_buf.begin() + c, st.ola_buf.end(), st.ola_buf.begin());
    std::copy(st.win_sum.begin() + c, st.win_sum.end(), st.win_sum.begin());
    // The c places freed at the end must be zero, since the next frame adds to them.
    std::fill(st.ola_buf.begin() + (std::ptrdiff_t)(n - (size_t) c), st.ola_buf.end(), 0.0f);
    std::fill(st.win_sum.begin() + (std::ptrdiff_t)(n - (size_t) c), st.win_sum.end(), 0.0f);
}

}   // namespace

std::vector<float> mtmd_istft_frame(mtmd_stft & st, const float * spectrum) {
    const int n = st.n_fft;
    float * in = st.fft_in.data();
    // a real signal's spectrum is Hermitian: the upper bins mirror the lower ones
    std::copy(spectrum, spectrum + 2 * (size_t) st.n_bins, in);
    // For n = 8 there are 5 bins given, and bins 5, 6 and 7 become the conjugates of 3, 2 and 1.
    for (int p = st.n_bins; p < n; p++) {
        in[2 * p] = in[2 * (n - p)];
        in[2 * p + 1] = -in[2 * (n - p) + 1];
    }
    ifft_complex(st.cache, in, n, st.fft_out.data());
    const float * y = st.fft_out.data();
    const std::vector<float> & win = st.cache.hann_window;
    for (int i = 0; i < n; i++) {
        const float w = win[(size_t) i];
        // Summing w * w makes the later division undo a window applied twice, once before the
        // forward transform and once here. Only the real part of y is used, as the mirrored
        // spectrum stands for a real signal.
        st.win_sum[(size_t) i] += w * w;
        st.ola_buf[(size_t) i] += y[2 * i] * w;
    }
    std::vector<float> out;
    out.reserve((size_t) st.hop_length);
    // The next frame starts hop_length samples later, so nothing more will be added to these first
    // samples.
    istft_take(st, st.hop_length, out);
    // The drop can span several frames; a frame that is dropped whole returns an empty vector.
    const int k = std::min(st.n_trim, (int) out.size());
    st.n_trim -= k;
    out.erase(out.begin(), out.begin() + k);
    return out;
}

std::vector<float> mtmd_istft_flush(mtmd_stft & st) {
    std::vector<float> out;
    out.reserve((size_t) (st.n_fft - st.hop_length));
    // Goes in steps of at most hop_length: n_fft = 1000 with a hop of 300 yields 300, 300 and 100.
    // n_trim keeps its value, so a new stream that should drop its start again needs
    // mtmd_stft_init first.
    for (int r = st.n_fft - st.hop_length; r > 0;) {
        const int c = std::min(st.hop_length, r);
        istft_take(st, c, out);
        r -= c;
    }
    return out;
}
