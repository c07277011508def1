// Kokoro's recurrent layers and duration prediction, run on the CPU over float weights read from
// the projector: the bidirectional LSTMs, the style-conditioned layer norms, the duration head and
// the expansion of token rows to frame rows.
#include "models.h"
#include "loader/mtmd-model.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

// Predicts how many frames each token lasts and builds the frame-aligned rows for the later
// stages, on the CPU and outside the graph. Token rows joined with the style go through a stack of
// bidirectional LSTMs and style-driven layer norms, then through another LSTM and a linear head
// whose outputs give the durations. Those durations repeat token rows into frame rows for both
// outputs, so the two stay aligned frame by frame. Weights are read from the model by name at each
// use, with their sizes checked, and matrix products share one AVX routine.
constexpr int H = 256;        // hidden values per direction
constexpr int G = 4 * H;      // gate rows: input, forget, cell, output
constexpr int D_TEXT = 512;   // text and encoder row width
constexpr int D_STYLE = 128;
constexpr int KOKORO_MAX_FRAMES = 1 << 20;   // about 26 minutes of speech in one segment

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Runs fn(begin, end) over 0..n in up to four threads; a small n stays on the calling thread.
template <typename Fn> void parallel_rows(int n, size_t work_per_row, Fn fn) {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    int n_threads = (int) std::min<unsigned>(4u, hw);
    // Work is counted in multiplications. An LSTM input of 640 values costs 1024 * 640 = 655,360
    // per row, so one row stays on this thread and two rows already pass the limit of 1,048,576.
    if ((size_t) n * work_per_row < (size_t) 1 << 20) {
        n_threads = 1;
    }
    // No more threads than rows; with n = 0 this still yields 1, and fn receives an empty range.
    n_threads = std::max(1, std::min(n_threads, n));
    if (n_threads == 1) {
        fn(0, n);
        return;
    }
    std::vector<std::thread> workers;
    // Rounded up so that the chunks cover n. With n = 5 and four threads the chunk is 2: this
    // thread takes 0..2, the workers take 2..4, 4..5 and an empty 5..5, which is why both bounds
    // are clamped.
    const int chunk = (n + n_threads - 1) / n_threads;
    for (int i = 1; i < n_threads; ++i) {
        const int b = std::min(n, i * chunk);
        const int e = std::min(n, b + chunk);
        // fn is copied into each worker, but whatever it captured by reference belongs to the
        // caller, so the joins below must finish before returning. The ranges do not overlap, so
        // rows can be written without a lock.
        workers.emplace_back([=] { fn(b, e); });
    }
    fn(0, std::min(n, chunk));
    for (std::thread & w : workers) {
        w.join();
    }
}

// One direction of an LSTM; rows are written into the given half of each 512-value output row.
void lstm_direction(const std::vector<float> & w_ih, const std::vector<float> & w_hh, const std::vector<float> & bias,
                    const float * in, int T, int n_in, bool reverse, float * out) {
    // the input projections of every step do not depend on the state: computed up front
    std::vector<float> gx((size_t) T * G);
    // Each call fills its own G values of gx. The recurrent part below cannot be split this way,
    // because a step needs the state of the one before.
    parallel_rows(T, (size_t) G * n_in, [&](int b, int e) {
        for (int t = b; t < e; ++t) {
            kokoro_matvec(w_ih.data(), in + (size_t) t * n_in, G, n_in, gx.data() + (size_t) t * G);
        }
    });
    std::vector<float> h(H, 0.0f);
    std::vector<float> c(H, 0.0f);
    std::vector<float> gh(G);
    for (int s = 0; s < T; ++s) {
        // The reverse direction walks from the last row to the first but still writes at t, so its
        // output stays in time order beside the forward half.
        const int t = reverse ? T - 1 - s : s;
        kokoro_matvec(w_hh.data(), h.data(), G, H, gh.data());
        const float * x = gx.data() + (size_t) t * G;
        for (int j = 0; j < H; ++j) {
            // The four gates sit one after another in blocks of H: input at 0, forget at H, cell
            // at 2H, output at 3H. A single bias vector serves both products.
            const float ig = sigmoid(x[j] + gh[j] + bias[j]);
            const float fg = sigmoid(x[H + j] + gh[H + j] + bias[H + j]);
            const float gg = std::tanh(x[2 * H + j] + gh[2 * H + j] + bias[2 * H + j]);
            const float og = sigmoid(x[3 * H + j] + gh[3 * H + j] + bias[3 * H + j]);
            // The cell is updated before the hidden value that reads it. Overwriting h in place is
            // fine because gh was computed from the old h before this loop.
            c[j] = fg * c[j] + ig * gg;
            h[j] = og * std::tanh(c[j]);
        }
        std::copy(h.begin(), h.end(), out + (size_t) t * 2 * H);
    }
}

// Rows repeated by their durations, in order.
std::vector<float> expand_rows(const std::vector<float> & rows, int width, const std::vector<int> & dur, int F) {
    // F must equal the sum of dur, since the copies are not checked against the size of out.
    // Durations {2, 1, 3} need F = 6 and give rows 0, 0, 1, 2, 2, 2.
    std::vector<float> out((size_t) F * width);
    size_t o = 0;
    for (size_t t = 0; t < dur.size(); ++t) {
        for (int k = 0; k < dur[t]; ++k, o += (size_t) width) {
            std::copy(rows.begin() + (ptrdiff_t) (t * width), rows.begin() + (ptrdiff_t) ((t + 1) * width),
                      out.begin() + (ptrdiff_t) o);
        }
    }
    return out;
}

std::string layer_name(int index) {
    char buf[64];
    snprintf(buf, sizeof(buf), "a.gen.pred.text_encoder.lstms.%d", index);
    return buf;
}

}   // namespace

// Reads a named tensor as floats and throws unless it has exactly count values. The first query
// passes no buffer and compares the size, so the copy happens only after the size has matched.
std::vector<float> kokoro_read_tensor(const mtmd_model & model, const std::string & name, size_t count) {
    std::vector<float> v(count);
    if (count == 0 || mtmd_model_read_tensor_f32(model, name, nullptr, 0) != count ||
        mtmd_model_read_tensor_f32(model, name, v.data(), count) != count) {
        throw std::runtime_error("kokoro: unexpected tensor " + name);
    }
    return v;
}

// Computes y = W x for a row-major W of n_out rows by n_in columns. Loads are unaligned, so the
// pointers need no special alignment, but y must not overlap x or W, which are still read after
// the first y is written. The CPU must support AVX and FMA.
void kokoro_matvec(const float * W, const float * x, int n_out, int n_in, float * y) {
    for (int o = 0; o < n_out; ++o) {
        const float * w = W + (size_t) o * n_in;
        __m256 acc0 = _mm256_setzero_ps();
        __m256 acc1 = _mm256_setzero_ps();
        int i = 0;
        // Widths are used up in steps of 16, 8, 4 and 1; n_in = 30 takes one of 16, one of 8, one
        // of 4 and two scalars.
        for (; i + 16 <= n_in; i += 16) {
            acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc0);
            acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 8), _mm256_loadu_ps(x + i + 8), acc1);
        }
        for (; i + 8 <= n_in; i += 8) {
            acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc0);
        }
        acc0 = _mm256_add_ps(acc0, acc1);
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
        for (; i + 4 <= n_in; i += 4) {
            s = _mm_fmadd_ps(_mm_loadu_ps(w + i), _mm_loadu_ps(x + i), s);
        }
        // Folds the four lanes into one: the upper pair is added to the lower pair, then lane 1 to
        // lane 0.
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        float sum = _mm_cvtss_f32(s);
        for (; i < n_in; ++i) {
            sum += w[i] * x[i];
        }
        y[o] = sum;
    }
}

// Runs both directions and leaves T rows of 512 values in out, the forward state in the first 256
// and the reverse state in the last 256. Because out is cleared first, in must not point into it.
void kokoro_bilstm(const mtmd_model & model, const std::string & prefix, const float * in, int T, int n_in,
                   std::vector<float> & out) {
    out.assign((size_t) T * 2 * H, 0.0f);
    for (const bool reverse : {false, true}) {
        const std::string s = reverse ? "_reverse" : "";
        const std::vector<float> w_ih = kokoro_read_tensor(model, prefix + ".weight_ih_l0" + s, (size_t) G * n_in);
        const std::vector<float> w_hh = kokoro_read_tensor(model, prefix + ".weight_hh_l0" + s, (size_t) G * H);
        const std::vector<float> bias = kokoro_read_tensor(model, prefix + ".bias_l0" + s, G);
        lstm_direction(w_ih, w_hh, bias, in, T, n_in, reverse, out.data() + (reverse ? H : 0));
    }
}

// Returns the frame count F and fills out_x and out_asr with F rows of 512 values each. The inputs
// bert and text hold one row per token, and style holds 128 values.
int kokoro_predict_durations(const mtmd_model & model, const float * bert, int n_embd, const float * text, int T,
                             const float * style, float speed, std::vector<float> & out_x,
                             std::vector<float> & out_asr) {
    constexpr int D_ROW = D_TEXT + D_STYLE;
    // Written as a negated comparison so that a NaN speed is refused too.
    if (!(speed > 0.0f) || T <= 0 || n_embd <= 0) {
        throw std::invalid_argument("kokoro: invalid duration request");
    }
    // 1. token rows: the projected backbone row, then the style
    const std::vector<float> w_bert = kokoro_read_tensor(model, "a.gen.bert_enc.weight", (size_t) n_embd * D_TEXT);
    const std::vector<float> b_bert = kokoro_read_tensor(model, "a.gen.bert_enc.bias", D_TEXT);
    std::vector<float> d((size_t) T * D_ROW);
    for (int t = 0; t < T; ++t) {
        float * row = d.data() + (size_t) t * D_ROW;
        kokoro_matvec(w_bert.data(), bert + (size_t) t * n_embd, D_TEXT, n_embd, row);
        for (int j = 0; j < D_TEXT; ++j) {
            row[j] += b_bert[j];
        }
        std::copy(style, style + D_STYLE, row + D_TEXT);
    }

    // 2. the duration encoder: LSTM, then a layer norm scaled and shifted by the style
    std::vector<float> r;
    // Layers come in pairs: an LSTM at an even index and its style projection at the next odd one.
    // The loop ends at the first even index without LSTM weights, so the depth follows the model.
    for (int L = 0; mtmd_model_read_tensor_f32(model, layer_name(L) + ".weight_ih_l0", nullptr, 0) != 0; L += 2) {
        kokoro_bilstm(model, layer_name(L), d.data(), T, D_ROW, r);
        const std::string fc = layer_name(L + 1) + ".fc";
        const std::vector<float> w_fc = kokoro_read_tensor(model, fc + ".weight", (size_t) 2 * D_TEXT * D_STYLE);
        const std::vector<float> b_fc = kokoro_read_tensor(model, fc + ".bias", 2 * D_TEXT);
        std::vector<float> gb(2 * D_TEXT);
        // The style gives 1024 values, the same for each token: the first 512 scale, the last 512
        // shift.
        kokoro_matvec(w_fc.data(), style, 2 * D_TEXT, D_STYLE, gb.data());
        for (int j = 0; j < 2 * D_TEXT; ++j) {
            gb[j] += b_fc[j];
        }
        for (int t = 0; t < T; ++t) {
            const float * v = r.data() + (size_t) t * D_TEXT;
            double sum = 0.0;
            for (int j = 0; j < D_TEXT; ++j) {
                sum += v[j];
            }
            const double mean = sum / D_TEXT;
            double sq = 0.0;
            for (int j = 0; j < D_TEXT; ++j) {
                sq += ((double) v[j] - mean) * ((double) v[j] - mean);
            }
            const double var = sq / D_TEXT;
            // The variance divides by 512, not 511, and the small constant keeps a row of equal
            // values from dividing by zero.
            const float inv = (float) (1.0 / std::sqrt(var + 1e-5));
            float * row = d.data() + (size_t) t * D_ROW;
            for (int j = 0; j < D_TEXT; ++j) {
                // A zero scale value leaves the normalized value as it is. Just the first 512
                // values of the row are replaced; the style behind them stays in place for the
                // next LSTM.
                row[j] = (1.0f + gb[j]) * ((v[j] - (float) mean) * inv) + gb[D_TEXT + j];
            }
        }
    }

    // 3-4. durations from the sigmoid sum of the logits, scaled by the speed
    std::vector<float> p;
    kokoro_bilstm(model, "a.gen.pred.lstm", d.data(), T, D_ROW, p);
    const int n_dur = (int) model.named_tensors.at("a.gen.pred.duration_proj.linear_layer.weight")->ne[1];
    const std::vector<float> w_dur =
        kokoro_read_tensor(model, "a.gen.pred.duration_proj.linear_layer.weight", (size_t) n_dur * D_TEXT);
    const std::vector<float> b_dur = kokoro_read_tensor(model, "a.gen.pred.duration_proj.linear_layer.bias", n_dur);
    std::vector<float> logits(n_dur);
    std::vector<int> dur(T);
    int F = 0;
    for (int t = 0; t < T; ++t) {
        kokoro_matvec(w_dur.data(), p.data() + (size_t) t * D_TEXT, n_dur, D_TEXT, logits.data());
        float sum = 0.0f;
        for (int k = 0; k < n_dur; ++k) {
            sum += sigmoid(logits[k] + b_dur[k]);
        }
        // Dividing by the speed shortens the speech: a sum of 7.4 at speed 2 gives 3.7, rounded to
        // 4 frames. The limit test that follows comes before the conversion to int and also bounds
        // the total, so F cannot overflow.
        const float frames = std::nearbyint(sum / speed);
        // a speed near zero or a non-finite logit would ask for an unbounded (or undefined) count
        if (!(frames < (float) KOKORO_MAX_FRAMES) || F + (int) std::max(1.0f, frames) > KOKORO_MAX_FRAMES) {
            throw std::runtime_error("kokoro: too many frames");
        }
        // A token whose sum rounds to 0 still gets one frame, so no token vanishes from the
        // output.
        dur[t] = std::max(1, (int) frames);
        F += dur[t];
    }

    // 5-6. frame rows for the predictor and the aligned text for the decoder
    kokoro_bilstm(model, "a.gen.pred.shared", expand_rows(d, D_ROW, dur, F).data(), F, D_ROW, out_x);
    std::vector<float> u;
    // The text takes the opposite order: the LSTM runs over tokens and its rows are repeated
    // afterwards.
    kokoro_bilstm(model, "a.gen.text.lstm", text, T, D_TEXT, u);
    out_asr = expand_rows(u, D_TEXT, dur, F);
    return F;
}
