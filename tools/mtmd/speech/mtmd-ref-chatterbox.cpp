// Chatterbox's reference encoding: the x-vector and the speech codes through the sub-contexts, the
// voice encoder and perceiver on the CPU. CPU weights are row-major with one row per output value;
// dot products, norms and softmax sums run in double precision.
#include "mtmd-ref-chatterbox.h"

#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"
#include "base/mtmd-log.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace {

const char * const TAG = "cbx_ref_cond";
constexpr int64_t k_hidden = 256;
// Four blocks of 256 rows are stacked in each LSTM matrix, 1024 rows in all.
constexpr int64_t k_gates = 4 * k_hidden;
constexpr int k_layers = 3;
constexpr int64_t k_heads = 4;

constexpr size_t k_xvec = 192;
constexpr int64_t k_ref_mel = 80;

// A one-entry audio batch of the entry; an entry without data throws.
mtmd_image_f32_batch one_entry(const mtmd_image_f32 & entry) {
    (void) entry.data();
    mtmd_image_f32_batch b;
    b.is_audio = true;
    b.entries.push_back(entry);
    return b;
}

// The tensor's values when it holds exactly n of them; empty otherwise.
std::vector<float> read_exact(const mtmd_model & model, const std::string & name, size_t n) {
    // The call with a null buffer only asks for the element count, so a missing tensor and one of
    // the wrong size both come back empty. Callers need only test for empty.
    if (n == 0 || mtmd_model_read_tensor_f32(model, name, nullptr, 0) != n) {
        return {};
    }
    std::vector<float> v(n);
    mtmd_model_read_tensor_f32(model, name, v.data(), n);
    return v;
}

// w . x over n values, in double precision.
double dot(const float * w, const double * x, int64_t n_values) {
    const size_t n = n_values > 0 ? (size_t) n_values : 0;
    // Two accumulators take four values each per round, with the float weights widened to double
    // before the multiply-add. For n = 83 the loop covers 80 values and the scalar tail the last
    // 3. Loads are unaligned, so w and x may point anywhere inside a row.
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    const size_t n_tail = n % 8;
    const size_t n_body = n - n_tail;
    for (size_t i = 0; i < n_body; i += 8) {
        acc0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + i)), _mm256_loadu_pd(x + i), acc0);
        acc1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + i + 4)), _mm256_loadu_pd(x + i + 4), acc1);
    }
    double lanes[4];
    _mm256_storeu_pd(lanes, _mm256_add_pd(acc0, acc1));
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (size_t k = 0; k < n_tail; ++k) {
        s += (double) w[n_body + k] * x[n_body + k];
    }
    return s;
}

// A very negative x makes exp(-x) infinite, which gives 0 rather than NaN.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Weights of one layer: w_ih has 1024 rows of n_in values, w_hh has 1024 rows of 256, and both
// bias vectors are added to each gate.
struct lstm_layer {
    std::vector<float> w_ih, w_hh, b_ih, b_hh;
    int64_t n_in = 0;
};

// One time step: the whole new hidden vector replaces the old one once every unit is computed.
void lstm_step(const lstm_layer & l, const double * in, std::vector<double> & h, std::vector<double> & c,
               std::vector<double> & gates) {
    // All gate inputs are computed from the old h before the second loop writes to it; merging the
    // loops would mix two time steps.
    for (int64_t j = 0; j < k_gates; ++j) {
        gates[(size_t) j] = (double) l.b_ih[(size_t) j] + (double) l.b_hh[(size_t) j] +
                            dot(l.w_ih.data() + j * l.n_in, in, l.n_in) +
                            dot(l.w_hh.data() + j * k_hidden, h.data(), k_hidden);
    }
    // The blocks lie in the order input gate, forget gate, candidate, output gate, at offsets 0,
    // 256, 512 and 768. The cell value is updated first because the hidden value is derived from
    // the new one.
    for (int64_t u = 0; u < k_hidden; ++u) {
        const double i = sigmoid(gates[(size_t) u]);
        const double f = sigmoid(gates[(size_t) (k_hidden + u)]);
        const double g = std::tanh(gates[(size_t) (2 * k_hidden + u)]);
        const double o = sigmoid(gates[(size_t) (3 * k_hidden + u)]);
        c[(size_t) u] = f * c[(size_t) u] + i * g;
        h[(size_t) u] = o * std::tanh(c[(size_t) u]);
    }
}

// Scales v to unit length. An all-zero vector stays zero instead of becoming NaN through a
// division by 0.
void normalise(std::vector<double> & v) {
    double ss = 0.0;
    for (const double x : v) {
        ss += x * x;
    }
    const double n = std::sqrt(ss);
    if (n > 0.0) {
        for (double & x : v) {
            x /= n;
        }
    }
}

// y = W x + b for a row-major W of n_out rows of n_in values.
std::vector<double> linear(const std::vector<float> & w, const std::vector<float> & b, const double * x, int64_t n_in,
                           int64_t n_out) {
    std::vector<double> y((size_t) n_out);
    for (int64_t j = 0; j < n_out; ++j) {
        y[(size_t) j] = (double) b[(size_t) j] + dot(w.data() + j * n_in, x, n_in);
    }
    return y;
}

// One set of attention weights that serves both passes in cbx_ref_cond. The emotion values take no
// part in the attention; they only form the last conditioning row.
struct perceiver {
    std::vector<float> query, norm_w, norm_b, q_w, k_w, v_w, out_w, q_b, k_b, v_b, out_b, emotion;
};

// rows (r x W) layer-normalised with the block's norm.
std::vector<double> layer_norm_rows(const perceiver & p, const std::vector<double> & x, int64_t W) {
    std::vector<double> y(x.size());
    for (size_t r = 0; r * (size_t) W < x.size(); ++r) {
        const double * row = x.data() + r * (size_t) W;
        double mean = 0.0;
        for (int64_t i = 0; i < W; ++i) {
            mean += row[i];
        }
        mean /= (double) W;
        double var = 0.0;
        for (int64_t i = 0; i < W; ++i) {
            var += (row[i] - mean) * (row[i] - mean);
        }
        var /= (double) W;
        // The small constant keeps a row of equal values finite: its deviations are all 0, so the
        // result is just norm_b.
        const double inv = 1.0 / std::sqrt(var + 1e-5);
        for (int64_t i = 0; i < W; ++i) {
            y[r * (size_t) W + (size_t) i] = (row[i] - mean) * inv * p.norm_w[(size_t) i] + p.norm_b[(size_t) i];
        }
    }
    return y;
}

// Applies one square W x W layer to each row, so the row count and width stay the same.
std::vector<double> linear_rows(const std::vector<float> & w, const std::vector<float> & b,
                                const std::vector<double> & x, int64_t W) {
    std::vector<double> y;
    y.reserve(x.size());
    for (size_t r = 0; r * (size_t) W < x.size(); ++r) {
        const std::vector<double> row = linear(w, b, x.data() + r * (size_t) W, W, W);
        y.insert(y.end(), row.begin(), row.end());
    }
    return y;
}

// Queries X attending over context Y with four heads, plus X.
std::vector<double> attention_block(const perceiver & p, const std::vector<double> & X, const std::vector<double> & Y,
                                    int64_t W) {
    // Queries and context share one norm. The residual at the end adds the raw X, not the
    // normalised one.
    const std::vector<double> xn = layer_norm_rows(p, X, W);
    const std::vector<double> yn = layer_norm_rows(p, Y, W);
    const std::vector<double> q = linear_rows(p.q_w, p.q_b, xn, W);
    const std::vector<double> k = linear_rows(p.k_w, p.k_b, yn, W);
    const std::vector<double> v = linear_rows(p.v_w, p.v_b, yn, W);
    const int64_t r = (int64_t) X.size() / W;
    const int64_t m = (int64_t) Y.size() / W;
    // Head h owns the values h * D to h * D + D - 1 of each row, so W must be divisible by 4;
    // cbx_ref_cond checks that. With W = 1024, D is 256 and the scale 1/16.
    const int64_t D = W / k_heads;
    const double scale = 1.0 / std::sqrt((double) D);
    std::vector<double> heads((size_t) (r * W), 0.0);
    std::vector<double> score((size_t) m);
    for (int64_t h = 0; h < k_heads; ++h) {
        for (int64_t i = 0; i < r; ++i) {
            // The largest score is subtracted before the exponential, so the biggest term is
            // exp(0) = 1. Large scores then cannot overflow and the sum cannot be 0. This needs at
            // least one context row, which the caller ensures by refusing empty prompt rows.
            double mx = -1e30;
            for (int64_t j = 0; j < m; ++j) {
                double s = 0.0;
                for (int64_t d = 0; d < D; ++d) {
                    s += q[(size_t) (i * W + h * D + d)] * k[(size_t) (j * W + h * D + d)];
                }
                score[(size_t) j] = s * scale;
                mx = std::max(mx, score[(size_t) j]);
            }
            double sum = 0.0;
            for (int64_t j = 0; j < m; ++j) {
                score[(size_t) j] = std::exp(score[(size_t) j] - mx);
                sum += score[(size_t) j];
            }
            for (int64_t j = 0; j < m; ++j) {
                const double a = score[(size_t) j] / sum;
                for (int64_t d = 0; d < D; ++d) {
                    heads[(size_t) (i * W + h * D + d)] += a * v[(size_t) (j * W + h * D + d)];
                }
            }
        }
    }
    // The output layer mixes the four heads, which until here filled separate parts of each row.
    std::vector<double> out = linear_rows(p.out_w, p.out_b, heads, W);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] += X[i];
    }
    return out;
}

}   // namespace

int64_t cbx_ve_n_windows(int64_t n_frames) {
    // Only full windows count: 160 to 236 frames give 1, 237 give 2, and 400 give 240 / 77 + 1 =
    // 4. Frames after the last full window are not used.
    return n_frames < k_cbx_ve_window ? 0 : (n_frames - k_cbx_ve_window) / k_cbx_ve_step + 1;
}

int32_t cbx_ref_cond(const mtmd_model & model, int32_t n_embd, const mtmd_image_f32 & entry,
                     const std::vector<float> & prompt_rows, std::vector<float> & out) {
    const std::vector<float> & mel = entry.data();
    const int64_t F = entry.nx();
    // Guarantees at least one window and enough values for the raw pointer reads in the window
    // loop.
    if (F < k_cbx_ve_window || mel.size() < (size_t) (F * k_cbx_ve_mel)) {
        MTMD_LOG_ERROR("%s: voice encoder mel too short\n", TAG);
        return 1;
    }
    lstm_layer layers[k_layers];
    for (int l = 0; l < k_layers; ++l) {
        const std::string s = std::to_string(l);
        lstm_layer & L = layers[l];
        // The first layer reads the 40 mel values of a frame, the others the 256 hidden values of
        // the layer below.
        L.n_in = l == 0 ? k_cbx_ve_mel : k_hidden;
        L.w_ih = read_exact(model, "a.ve.lstm.weight_ih_l" + s, (size_t) (k_gates * L.n_in));
        L.w_hh = read_exact(model, "a.ve.lstm.weight_hh_l" + s, (size_t) (k_gates * k_hidden));
        L.b_ih = read_exact(model, "a.ve.lstm.bias_ih_l" + s, (size_t) k_gates);
        L.b_hh = read_exact(model, "a.ve.lstm.bias_hh_l" + s, (size_t) k_gates);
        if (L.w_ih.empty() || L.w_hh.empty() || L.b_ih.empty() || L.b_hh.empty()) {
            MTMD_LOG_ERROR("%s: model has no voice encoder\n", TAG);
            return 1;
        }
    }
    const std::vector<float> proj_w = read_exact(model, "a.ve.proj.weight", (size_t) (k_hidden * k_hidden));
    const std::vector<float> proj_b = read_exact(model, "a.ve.proj.bias", (size_t) k_hidden);
    if (proj_w.empty() || proj_b.empty()) {
        MTMD_LOG_ERROR("%s: model has no voice encoder projection\n", TAG);
        return 1;
    }

    std::vector<double> acc((size_t) k_hidden, 0.0);
    std::vector<double> gates((size_t) k_gates);
    std::vector<double> frame((size_t) k_cbx_ve_mel);
    const int64_t n_windows = cbx_ve_n_windows(F);
    for (int64_t p = 0; p < n_windows; ++p) {
        // Hidden and cell state start from zero for each window, so windows do not influence one
        // another although they overlap by 83 frames.
        std::vector<double> h[k_layers], c[k_layers];
        for (int l = 0; l < k_layers; ++l) {
            h[l].assign((size_t) k_hidden, 0.0);
            c[l].assign((size_t) k_hidden, 0.0);
        }
        for (int64_t t = 0; t < k_cbx_ve_window; ++t) {
            // Window p starts at frame 77 p. With 400 frames the last window, p = 3, covers frames
            // 231 to 390.
            const float * src = mel.data() + (p * k_cbx_ve_step + t) * k_cbx_ve_mel;
            std::copy(src, src + k_cbx_ve_mel, frame.begin());
            // The layers must run in this order, since each reads the hidden vector the layer
            // below has just produced for the same frame.
            lstm_step(layers[0], frame.data(), h[0], c[0], gates);
            lstm_step(layers[1], h[0].data(), h[1], c[1], gates);
            lstm_step(layers[2], h[1].data(), h[2], c[2], gates);
        }
        // Only the top layer's hidden vector after the window's last frame is projected; earlier
        // frames count through the recurrent state.
        std::vector<double> e = linear(proj_w, proj_b, h[2].data(), k_hidden, k_hidden);
        for (double & x : e) {
            x = std::max(x, 0.0);
        }
        // Each nonzero window embedding gets unit length, so loud or strong windows weigh no more
        // than others in the sum. One with no positive value stays zero and adds nothing.
        normalise(e);
        for (int64_t i = 0; i < k_hidden; ++i) {
            acc[(size_t) i] += e[(size_t) i];
        }
    }
    // The sum is not divided by the number of windows, as normalising removes any common factor.
    normalise(acc);

    const int64_t W = n_embd;
    const std::vector<float> spk_w = read_exact(model, "a.cenc.spkr_enc.weight", (size_t) (W * k_hidden));
    const std::vector<float> spk_b = read_exact(model, "a.cenc.spkr_enc.bias", (size_t) W);
    if (W <= 0 || spk_w.empty() || spk_b.empty()) {
        MTMD_LOG_ERROR("%s: model has no speaker conditioning projection\n", TAG);
        return 1;
    }
    const std::vector<double> speaker = linear(spk_w, spk_b, acc.data(), k_hidden, W);
    // Replaces whatever out held; the speaker row comes first and later rows are appended to it.
    out.assign(speaker.begin(), speaker.end());

    // The size of the query tensor tells whether the model has a perceiver. Without one the
    // speaker row is the whole result and prompt_rows is ignored.
    const size_t n_query = mtmd_model_read_tensor_f32(model, "a.cenc.perceiver.pre_attention_query", nullptr, 0);
    if (n_query == 0) {
        return 0;
    }
    if (prompt_rows.empty() || prompt_rows.size() % (size_t) W != 0 || n_query % (size_t) W != 0 || W % k_heads != 0) {
        MTMD_LOG_ERROR("%s: reference speech embeddings required for the perceiver\n", TAG);
        // The speaker row is already in out, so it is removed to keep a failed call from returning
        // part of a result.
        out.clear();
        return 1;
    }
    perceiver p;
    const size_t w = (size_t) W;
    const std::string a = "a.cenc.perceiver.attn.";
    p.query = read_exact(model, "a.cenc.perceiver.pre_attention_query", n_query);
    p.norm_w = read_exact(model, a + "norm.weight", w);
    p.norm_b = read_exact(model, a + "norm.bias", w);
    p.q_w = read_exact(model, a + "to_q.weight", w * w);
    p.k_w = read_exact(model, a + "to_k.weight", w * w);
    p.v_w = read_exact(model, a + "to_v.weight", w * w);
    p.out_w = read_exact(model, a + "proj_out.weight", w * w);
    p.q_b = read_exact(model, a + "to_q.bias", w);
    p.k_b = read_exact(model, a + "to_k.bias", w);
    p.v_b = read_exact(model, a + "to_v.bias", w);
    p.out_b = read_exact(model, a + "proj_out.bias", w);
    p.emotion = read_exact(model, "a.cenc.emotion_adv_fc.weight", w);
    for (const std::vector<float> * t : {&p.query, &p.norm_w, &p.norm_b, &p.q_w, &p.k_w, &p.v_w, &p.out_w, &p.q_b,
                                         &p.k_b, &p.v_b, &p.out_b, &p.emotion}) {
        if (t->empty()) {
            MTMD_LOG_ERROR("%s: model has an incomplete perceiver\n", TAG);
            out.clear();
            return 1;
        }
    }
    const std::vector<double> queries(p.query.begin(), p.query.end());
    const std::vector<double> context(prompt_rows.begin(), prompt_rows.end());
    // The learned queries first gather from the prompt rows, then attend to their own result with
    // the same weights. The row count is that of the queries, however long the prompt is: 32 query
    // rows give 34 rows in out, with the speaker and emotion rows.
    const std::vector<double> inner = attention_block(p, queries, context, W);
    const std::vector<double> rows = attention_block(p, inner, inner, W);
    out.insert(out.end(), rows.begin(), rows.end());
    for (const float x : p.emotion) {
        // The emotion layer has a single input, so applying it amounts to scaling its weights by
        // that input, fixed here at 0.5.
        out.push_back(0.5f * x);
    }
    return 0;
}

bool cbx_ref_xvec(mtmd_context & ctx, const mtmd_image_f32 & entry, std::vector<float> & out) {
    mtmd_image_f32_batch batch = one_entry(entry);
    // The buffer is given its full size before the encoder fills it, and cleared on failure so
    // that the zeros are not taken for a vector.
    out.assign(k_xvec, 0.0f);
    if (!ctx.ctx_a || !ctx.ctx_a->encode_simple(ctx.n_threads, batch, out)) {
        MTMD_LOG_ERROR("%s: speaker encoder failed\n", "cbx_ref_xvec");
        out.clear();
        return false;
    }
    return true;
}

int32_t cbx_ref_tokenize(mtmd_context & ctx, const mtmd_image_f32 & entry, std::vector<int32_t> & codes,
                         std::vector<float> * code_embd) {
    mtmd_image_f32_batch batch = one_entry(entry);
    // Results go to local vectors and are moved out only after success, so a failed call leaves
    // the caller's vectors alone.
    std::vector<int32_t> got_codes;
    std::vector<float> got_embd;
    mtmd_encode_params params;
    params.n_threads = ctx.n_threads;
    // params holds plain pointers to these locals, which must outlive the encode call.
    params.imgs = &batch;
    params.gen_process = MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE;
    params.out_codes = &got_codes;
    params.out_code_embd = code_embd != nullptr ? &got_embd : nullptr;
    if (!ctx.ctx_gen || !ctx.ctx_gen->encode(params)) {
        MTMD_LOG_ERROR("%s: encode failed (tokenize)\n", "cbx_ref_tokenize");
        return 1;
    }
    codes = std::move(got_codes);
    if (code_embd != nullptr) {
        *code_embd = std::move(got_embd);
    }
    return 0;
}

int32_t cbx_ref_encode(mtmd_context & ctx, const mtmd_audio_tokens & tokens, std::vector<float> & out) {
    const char * func = "cbx_ref_encode";
    if (!ctx.ctx_gen) {
        MTMD_LOG_ERROR("%s: reference encoding needs the audio generation context\n", func);
        return 1;
    }
    const std::vector<mtmd_image_f32> & entries = tokens.batch_f32.entries;
    // The entries are told apart by position alone, so their number and order are a fixed contract
    // with the code that builds the chunk.
    NABLA_ASSERT(entries.size() == 5);
    const int64_t W = mtmd_n_mmproj_embd(&ctx);

    std::vector<float> xvec;
    if (!cbx_ref_xvec(ctx, entries[0], xvec)) {
        return 1;
    }
    std::vector<int32_t> codes;
    std::vector<int32_t> prompt_codes;
    std::vector<float> prompt_rows;
    // The codes of entry 1 go into the reference data and must match the mel below. Entry 2
    // contributes its embedding rows to the conditioning.
    if (cbx_ref_tokenize(ctx, entries[1], codes, nullptr) != 0 ||
        cbx_ref_tokenize(ctx, entries[2], prompt_codes, &prompt_rows) != 0) {
        return 1;
    }
    const mtmd_image_f32 & mel = entries[3];
    const int64_t M = mel.nx();
    // The mel must have exactly two frames per code: 125 codes need 250 frames.
    if (M != 2 * (int64_t) codes.size()) {
        MTMD_LOG_ERROR("%s: reference mel length %d does not match %zu codes\n", func, (int) M, codes.size());
        return 1;
    }
    // the frames are copied whole: a buffer shorter than its frame count is refused, not over-read
    if (mel.data().size() < (size_t) (M * k_ref_mel)) {
        MTMD_LOG_ERROR("%s: reference mel holds %zu values, fewer than %d frames of 80\n", func, mel.data().size(),
                       (int) M);
        return 1;
    }
    // ctx_a can be dereferenced here because cbx_ref_xvec has already failed if it is null.
    const mtmd_model & model = *ctx.ctx_a->model;
    const bool perceiver = mtmd_model_read_tensor_f32(model, "a.cenc.perceiver.pre_attention_query", nullptr, 0) > 0;
    std::vector<float> rows;
    // With a perceiver the prompt rows are condensed into query rows. Without one they are
    // withheld from the call and appended unchanged after the speaker row.
    if (cbx_ref_cond(model, (int32_t) W, entries[4], perceiver ? prompt_rows : std::vector<float>(), rows) != 0) {
        return 1;
    }
    if (!perceiver) {
        rows.insert(rows.end(), prompt_rows.begin(), prompt_rows.end());
    }
    // The chunk has announced its token count beforehand, so the rows must fill it exactly.
    // Without a perceiver, 150 prompt rows need n_tokens = 151.
    if (rows.size() != (size_t) tokens.n_tokens * (size_t) W) {
        MTMD_LOG_ERROR("%s: unexpected number of conditioning rows\n", func);
        return 1;
    }
    // The context is written only from here on, after the last check, so that codes, mel frames
    // and x-vector change together and belong to the same reference.
    ctx.ref_data.tokens = std::move(codes);
    // Copies exactly M frames, even when the entry's buffer is longer.
    ctx.ref_data.prompt_feat.assign(mel.data().begin(), mel.data().begin() + (std::ptrdiff_t)(M * k_ref_mel));
    ctx.ref_data.xvec = std::move(xvec);
    out = std::move(rows);
    return 0;
}
