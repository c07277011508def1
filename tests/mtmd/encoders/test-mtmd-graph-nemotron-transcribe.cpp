// The nemotron_transcribe encoder computed on the CPU against double-precision models: one
// window's graph with and without a previous speaker context, the speaker-cache compression and
// update against a direct implementation of their rules, and recordings of one and of three
// windows encoded through the sub-context's long-audio driver.
#include "encoders/mtmd-graph-factory.h"
#include "encoders/audio/mtmd-graph-nemotron-transcribe.h"
#include "encoders/audio/mtmd-nemotron-long-audio.h"

#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t B = 8;                            // frames stacked per encoder row
const int64_t N_MEL = 4;                        // mel bins
const int64_t S = NEMOTRON_FIXTURE_SPK_EMBD;    // speaker width
const int64_t HS = 2;                           // speaker heads
const int64_t N_SPK = 4;                        // speakers
const int64_t F1 = 64;                          // speaker classifier width
const int64_t CTX_ROWS = 228;                   // cache and buffer rows carried into a window
const int64_t KEEP = NEMOTRON_SPK_CACHE_ROWS;   // rows a compressed cache keeps

projector_dims nt_dims() {
    projector_dims d;
    d.n_embd = 32;
    d.n_head = 4;
    d.n_ff = 48;
    d.n_layer = 2;
    d.projection_dim = 24;
    d.n_mel_bins = (uint32_t) N_MEL;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// The fixture with the shapes a window graph computes with: b frames stacked into both input
// projections, a three-tap head convolution giving b sub-frames, four speakers.
projector_file nt_file() {
    const projector_dims d = nt_dims();
    const int64_t E = d.n_embd;
    projector_file f(31);
    f.add_model(projector_fixture_audio_type("nemotron_transcribe"), d);
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        const std::string b = "a.blk." + std::to_string(il) + ".";
        f.add_tensor(b + "attn_qkv.bias", NABLA_TYPE_F32, {3 * E});
    }
    f.add_tensor("a.input_projection.weight", NABLA_TYPE_F32, {N_MEL * B, E});
    f.add_tensor("a.spk.input_projection.weight", NABLA_TYPE_F32, {N_MEL * B, S});
    // a half-precision kernel: the convolution computes its columns in half precision anyway
    f.add_tensor("a.spk.head.upsample.weight", NABLA_TYPE_F16, {3, S, B * S});
    f.add_tensor("a.spk.head.upsample.bias", NABLA_TYPE_F32, {B * S});
    // a wide classifier spreads the speakers' logits, keeping their probabilities off one half
    f.add_tensor("a.spk.head.fc1.weight", NABLA_TYPE_F32, {S, F1});
    f.add_tensor("a.spk.head.fc1.bias", NABLA_TYPE_F32, {F1});
    f.add_tensor("a.spk.head.fc2.weight", NABLA_TYPE_F32, {F1, N_SPK});
    f.add_tensor("a.spk.head.fc2.bias", NABLA_TYPE_F32, {N_SPK});
    f.add_tensor("a.fusion.spk_norm.weight", NABLA_TYPE_F32, {N_SPK});
    f.add_tensor("a.fusion.spk_norm.bias", NABLA_TYPE_F32, {N_SPK});
    f.add_tensor("a.fusion.spk_kernel", NABLA_TYPE_F32, {N_SPK, E});
    return f;
}

vecd linear(const projector_weights & W, const vecd & x, const std::string & n, int64_t in, int64_t out) {
    const vecd y = proj_ref::mul_mat(W.w(n + ".weight"), in, out, x);
    return W.has(n + ".bias") ? proj_ref::add_rows(y, W.w(n + ".bias")) : y;
}

vecd norm_affine(const projector_weights & W, const vecd & x, int64_t K, const std::string & n, double eps) {
    return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, K, eps), W.w(n + ".weight")),
                              W.w(n + ".bias"));
}

// Frames [T, N_MEL] (time innermost) as rows of b frames' bins, zero frames past the end.
vecd stacked(const vecd & frames, int64_t T) {
    const int64_t d = (T + B - 1) / B;
    vecd x((size_t) (d * B * N_MEL), 0.0);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t m = 0; m < N_MEL; ++m) {
            x[(size_t) (t * N_MEL + m)] = frames[(size_t) (m * T + t)];
        }
    }
    return x;
}

std::vector<int32_t> arange(int64_t n) {
    std::vector<int32_t> p((size_t) n);
    std::iota(p.begin(), p.end(), 0);
    return p;
}

vecd spk_transformer(const projector_weights & W, vecd x, int64_t n, double eps) {
    const int64_t Ds = S / HS;
    x = norm_affine(W, x, S, "a.spk.pre_ln", eps);
    const std::string b = "a.spk.blk.0.";
    const vecd qkv = proj_ref::mul_mat(W.w(b + "attn_qkv.weight"), S, 3 * S, norm_affine(W, x, S, b + "ln1", eps));
    vecd Q, K, V;
    for (int64_t t = 0; t < n; ++t) {
        const auto row = qkv.begin() + t * 3 * S;
        Q.insert(Q.end(), row, row + S);
        K.insert(K.end(), row + S, row + 2 * S);
        V.insert(V.end(), row + 2 * S, row + 3 * S);
    }
    const std::vector<int32_t> pos = arange(n);
    Q = proj_ref::rope(Q, Ds, HS, n, pos, Ds, proj_ref::ROPE_NEOX, 10000.0, 1.0);
    K = proj_ref::rope(K, Ds, HS, n, pos, Ds, proj_ref::ROPE_NEOX, 10000.0, 1.0);
    const vecd attn = proj_ref::attention(Q, K, V, Ds, HS, HS, n, n, {}, 1.0 / std::sqrt((double) Ds), {});
    x = proj_ref::add(x, linear(W, attn, b + "attn_out", S, S));
    vecd h = linear(W, norm_affine(W, x, S, b + "ln2", eps), b + "ffn_up", S, 2 * S);
    h = linear(W, proj_ref::map(h, proj_ref::gelu_erf), b + "ffn_down", 2 * S, S);
    return norm_affine(W, proj_ref::add(x, h), S, "a.spk.post_ln", eps);
}

struct window_ref {
    vecd projected;   // [P, d]
    vecd chunk;       // [S, d]
    vecd preds;       // [N_SPK, e + d]
    int64_t n_borrowed = 0;
};

// The float pass's probabilities differ from these by some 1e-7, and by up to some 1e-4 where a
// value the convolution's half-precision columns round lies on a rounding boundary.
const double k_band = 2e-4;

// At most one in twenty activity decisions comes from the graph.
bool few_borrowed(const window_ref & r) { return r.n_borrowed * 20 <= (int64_t) r.projected.size() / 24 * N_SPK; }

// One window in double precision: raw and normalised frames [T, N_MEL], context [S, e].
window_ref window_reference(const projector_weights & W, const vecd & raw, const vecd & norm, int64_t T,
                            const vecd & prev, const std::vector<float> & graph_preds) {
    const projector_dims dims = nt_dims();
    const int64_t E = dims.n_embd;
    const int64_t D = E / dims.n_head;
    const double eps = dims.eps;
    const int64_t d = (T + B - 1) / B;
    const int64_t e = (int64_t) prev.size() / S;
    const int64_t n = e + d;
    window_ref r;

    const vecd asr_in = proj_ref::mul_mat(W.w("a.input_projection.weight"), N_MEL * B, E, stacked(norm, T));
    vit_case c{};
    c.what = "speech layers";
    c.type = "nemotron_transcribe";
    c.fused_qkv = true;
    c.n_head_kv = (int) dims.n_head;
    c.q_norm = E;   // the query and key norms span the whole projection, with biases
    c.norm = NORM_TYPE_NORMAL;
    c.ffn = FFN_GELU_ERF;
    c.audio = true;
    const std::vector<int32_t> pos = arange(d);
    const int64_t rope_dims = D / 2;
    const vecd asr = vit_reference(W, c, dims, asr_in, d, [&](const vecd & x, int64_t heads) {
        return proj_ref::rope(x, D, heads, d, pos, rope_dims, proj_ref::ROPE_NEOX, 10000.0, 1.0);
    });

    r.chunk = proj_ref::mul_mat(W.w("a.spk.input_projection.weight"), N_MEL * B, S, stacked(raw, T));
    vecd spk = prev;
    spk.insert(spk.end(), r.chunk.begin(), r.chunk.end());
    spk = spk_transformer(W, spk, n, eps);

    // head: [S, n] -> frames as a signal of S channels -> b sub-frames of S per frame
    const vecd hp = linear(W, spk, "a.spk.head.proj", S, S);
    const vecd sig = proj_ref::map(transpose(hp, S, n), half);
    vecd up = proj_ref::conv_1d(sig, n, S, W.w("a.spk.head.upsample.weight"), 3, B * S, 1, 1, 1);
    const vecd ub = W.w("a.spk.head.upsample.bias");
    for (int64_t oc = 0; oc < B * S; ++oc) {
        for (int64_t t = 0; t < n; ++t) {
            up[(size_t) (oc * n + t)] += ub[(size_t) oc];
        }
    }
    const auto relu = [](double v) { return v > 0.0 ? v : 0.0; };
    vecd sub = proj_ref::map(transpose(up, n, B * S), relu);
    sub = proj_ref::map(linear(W, sub, "a.spk.head.fc1", S, F1), relu);
    const vecd probs = proj_ref::map(linear(W, sub, "a.spk.head.fc2", F1, N_SPK), proj_ref::sigmoid);
    r.preds.assign((size_t) (N_SPK * n), 0.0);
    for (int64_t t = 0; t < n; ++t) {
        for (int64_t j = 0; j < B; ++j) {
            for (int64_t s = 0; s < N_SPK; ++s) {
                r.preds[(size_t) (t * N_SPK + s)] += probs[(size_t) ((t * B + j) * N_SPK + s)] / (double) B;
            }
        }
    }

    // a probability this close to one half is on either side within the float pass's error: there
    // the graph's own probability, itself checked against these, decides
    vecd act((size_t) (N_SPK * d));
    for (size_t i = 0; i < act.size(); ++i) {
        const size_t at = (size_t) (e * N_SPK) + i;
        const double p = r.preds[at];
        const bool near = std::fabs(p - 0.5) < k_band && at < graph_preds.size();
        act[i] = (near ? graph_preds[at] > 0.5f : p > 0.5) ? 1.0 : 0.0;
        r.n_borrowed += near ? 1 : 0;
    }
    const vecd spk_f =
        proj_ref::mul_mat(W.w("a.fusion.spk_kernel"), N_SPK, E, norm_affine(W, act, N_SPK, "a.fusion.spk_norm", eps));
    const vecd fused = proj_ref::add(norm_affine(W, asr, E, "a.fusion.asr_norm", eps), spk_f);
    r.projected = linear(W, fused, "mm.a.fc", E, dims.projection_dim);
    return r;
}

double rel_err_of(const std::vector<float> & got, const vecd & want) {
    EXPECT_EQ(got.size(), want.size());
    return got.size() == want.size() ? rel_err(got, want) : 1.0;
}

// Per mel bin over a recording [n, N_MEL]: (x - mean) / (sample deviation + 1e-5).
vecd normalised(const vecd & x, int64_t n) {
    vecd y(x.size());
    for (int64_t m = 0; m < N_MEL; ++m) {
        double mu = 0.0;
        for (int64_t t = 0; t < n; ++t) {
            mu += x[(size_t) (m * n + t)];
        }
        mu /= (double) n;
        double v = 0.0;
        for (int64_t t = 0; t < n; ++t) {
            v += (x[(size_t) (m * n + t)] - mu) * (x[(size_t) (m * n + t)] - mu);
        }
        const double sd = std::sqrt(v / (double) (n - 1)) + 1e-5;
        for (int64_t t = 0; t < n; ++t) {
            y[(size_t) (m * n + t)] = (x[(size_t) (m * n + t)] - mu) / sd;
        }
    }
    return y;
}

// Frames [w0, w1) of a recording [n, N_MEL].
vecd frames_of(const vecd & x, int64_t n, int64_t w0, int64_t w1) {
    vecd y;
    for (int64_t m = 0; m < N_MEL; ++m) {
        y.insert(y.end(), x.begin() + m * n + w0, x.begin() + m * n + w1);
    }
    return y;
}

// The compression's rules written out directly: every score of the C + 1 columns, a full sort for
// each top-k, the chosen indices in order.
void direct_compress(vecd & embs, vecd & preds, int64_t n_spk, const vecd & sil) {
    const int64_t C = (int64_t) embs.size() / S;
    const int64_t q = KEEP / n_spk < 2 ? 0 : KEEP / n_spk - 1;
    const int64_t strong = (int64_t) std::floor(0.75 * (double) q);
    const int64_t weak = (int64_t) std::floor(1.5 * (double) q);
    const int64_t min_pos = (int64_t) std::floor(0.5 * (double) q);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> sc((size_t) n_spk, std::vector<double>((size_t) (C + 1), inf));
    for (int64_t s = 0; s < n_spk; ++s) {
        std::vector<double> & row = sc[(size_t) s];
        for (int64_t r = 0; r < C; ++r) {
            const double p = preds[(size_t) (r * n_spk + s)];
            if (p <= 0.5) {
                row[(size_t) r] = 0.0;
                continue;
            }
            double v = 2.0 * std::max(0.25, p);
            for (int64_t t = 0; t < n_spk; ++t) {
                if (t != s) {
                    v *= std::max(0.25, 1.0 - preds[(size_t) (r * n_spk + t)]);
                }
            }
            row[(size_t) r] = v;
        }
        int64_t above = 0;
        for (int64_t r = 0; r < C; ++r) {
            above += row[(size_t) r] > 1.0 ? 1 : 0;
        }
        for (int64_t r = 0; r < C; ++r) {
            if (above >= min_pos && row[(size_t) r] <= 1.0) {
                row[(size_t) r] = 0.0;
            }
            if (r >= KEEP) {
                row[(size_t) r] *= std::exp(0.05);
            }
        }
        for (const auto & boost : {std::make_pair(strong, 4.0), std::make_pair(weak, 2.0)}) {
            std::vector<int64_t> idx((size_t) C);
            std::iota(idx.begin(), idx.end(), (int64_t) 0);
            std::stable_sort(idx.begin(), idx.end(),
                             [&](int64_t a, int64_t b) { return row[(size_t) a] > row[(size_t) b]; });
            for (int64_t i = 0; i < std::min(boost.first, C); ++i) {
                row[(size_t) idx[(size_t) i]] *= boost.second;
            }
        }
    }
    std::vector<std::pair<double, int64_t>> all;
    for (int64_t s = 0; s < n_spk; ++s) {
        for (int64_t r = 0; r <= C; ++r) {
            all.push_back({sc[(size_t) s][(size_t) r], s * (C + 1) + r});
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const auto & a, const auto & b) { return a.first > b.first; });
    const int64_t past = n_spk * (C + 1);
    std::vector<int64_t> chosen;
    for (int64_t i = 0; i < KEEP; ++i) {
        chosen.push_back(i < (int64_t) all.size() && all[(size_t) i].first != 0.0 ? all[(size_t) i].second : past);
    }
    std::sort(chosen.begin(), chosen.end());
    vecd ne, np;
    for (const int64_t i : chosen) {
        const int64_t r = i % (C + 1);
        if (i < past && r < C) {
            ne.insert(ne.end(), embs.begin() + r * S, embs.begin() + (r + 1) * S);
            np.insert(np.end(), preds.begin() + r * n_spk, preds.begin() + (r + 1) * n_spk);
        } else {
            ne.insert(ne.end(), sil.begin(), sil.end());
            np.insert(np.end(), (size_t) n_spk, 0.0);
        }
    }
    embs = ne;
    preds = np;
}

// Predictions of C rows: each speaker active (above one half) with probability `active`.
std::vector<float> random_preds(int64_t C, double active, uint64_t seed, int64_t n_spk = N_SPK) {
    const std::vector<float> u = random_uniform((size_t) (C * n_spk), 0.0f, 1.0f, seed);
    const std::vector<float> lo = random_uniform((size_t) (C * n_spk), 0.01f, 0.49f, seed + 1);
    const std::vector<float> hi = random_uniform((size_t) (C * n_spk), 0.51f, 0.99f, seed + 2);
    std::vector<float> p(u.size());
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = u[i] < active ? hi[i] : lo[i];
    }
    return p;
}

struct nt_env {
    projector_weights W{nt_file()};
    mtmd_backends backends{nullptr, 2, (size_t) W.model().max_graph_nodes};
    std::unique_ptr<mtmd_subctx> sc;

    nt_env() {
        mtmd_subctx_params p;
        // the double model computes attention in full precision
        p.flash_attn_type = 0;
        sc = std::make_unique<mtmd_subctx>(W.model(), backends, p);
    }

    static mtmd_image_f32_batch recording(const std::vector<float> & frames, int64_t n) {
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        mtmd_image_f32 e;
        e.size_x = (int32_t) n;
        e.size_y = (int32_t) N_MEL;
        e.buf = frames;
        batch.entries.push_back(e);
        return batch;
    }

    // One window through encode with the given normalised frames and context; st keeps the
    // window's speaker outputs.
    std::vector<float> encode_window(const std::vector<float> & raw, const vecd & norm, int64_t T,
                                     const std::vector<float> & prev, mtmd_subctx_enc_state & st) {
        mtmd_image_f32_batch batch = recording(raw, T);
        std::vector<float> out = out_for(batch);
        st.norm_stats.assign(norm.begin(), norm.end());
        st.spk_prev = prev;
        mtmd_encode_params params;
        params.n_threads = 2;
        params.imgs = &batch;
        params.out_embd = &out;
        params.enc_state = &st;
        EXPECT_TRUE(sc->encode(params));
        return out;
    }

    std::vector<float> out_for(const mtmd_image_f32_batch & batch) const {
        return std::vector<float>((size_t) mtmd_model_n_output_tokens(W.model(), batch.entries[0]) *
                                      (size_t) mtmd_model_n_mmproj_embd(W.model()),
                                  0.0f);
    }
};

// Records, for every window graph built with a state, its frame count and its context rows.
struct window_log {
    std::vector<int64_t> frames;
    std::vector<int64_t> ctx_rows;
    bool has_prev_input = false;
};

class logging_maker {
public:
    explicit logging_maker(window_log & log) {
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE,
                                  [&log](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) {
                                      if (a.enc_state != nullptr) {
                                          log.frames.push_back(img.nx());
                                          log.ctx_rows.push_back((int64_t) a.enc_state->spk_prev.size() / S);
                                      }
                                      return std::unique_ptr<mtmd_graph>(
                                          new mtmd_graph_nemotron_transcribe(ctx, img, a.enc_state));
                                  });
    }
    ~logging_maker() { mtmd_graph_set_test_maker(PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE, nullptr); }
    logging_maker(const logging_maker &) = delete;
    logging_maker & operator=(const logging_maker &) = delete;
};

TEST(NemotronTranscribeEncoder, OneWindowWithAndWithoutSpeakerContextMatchesTheReference) {
    nt_env env;
    struct window_case {
        const char * what;
        int64_t T;
        int64_t e;
    };
    for (const window_case wc : {window_case{"no context, frames off the stacking", 203, 0},
                                 window_case{"cache and buffer rows before the window", 160, CTX_ROWS}}) {
        SCOPED_TRACE(wc.what);
        const std::vector<float> raw = random_uniform((size_t) (wc.T * N_MEL), -1.0f, 1.0f, 5 + (uint64_t) wc.T);
        const std::vector<float> norm = random_uniform(raw.size(), -1.5f, 1.5f, 7 + (uint64_t) wc.T);
        const std::vector<float> prev = random_uniform((size_t) (wc.e * S), -1.0f, 1.0f, 11);

        mtmd_subctx_enc_state st;
        window_log log;
        std::vector<float> out;
        {
            logging_maker maker(log);
            out = env.encode_window(raw, proj_ref::to_double(norm), wc.T, prev, st);
        }
        EXPECT_EQ(out.size(), (size_t) ((wc.T + B - 1) / B * 24));
        ASSERT_EQ(log.ctx_rows.size(), 1u);
        EXPECT_EQ(log.ctx_rows[0], wc.e);
        const window_ref want = window_reference(env.W, proj_ref::to_double(raw), proj_ref::to_double(norm), wc.T,
                                                 proj_ref::to_double(prev), st.spk_preds);
        EXPECT_TRUE(few_borrowed(want)) << want.n_borrowed;
        EXPECT_LT(rel_err_of(out, want.projected), 1e-4);
        EXPECT_LT(rel_err_of(st.spk_chunk, want.chunk), 1e-5);
        EXPECT_LT(rel_err_of(st.spk_preds, want.preds), k_band);
    }
}

TEST(NemotronTranscribeCache, CompressionFollowsItsRules) {
    const std::vector<float> sil = random_uniform((size_t) S, -1.0f, 1.0f, 3);
    struct compress_case {
        const char * what;
        int64_t C;
        double active;   // share of speaker slots above one half
        int64_t min_silence;
        int64_t n_spk;
    };
    // with four speakers: 34 rows boosted four times, 69 twice, 23 scores above one to drop the
    // rest; with 100, nothing is boosted and every score up to one is dropped
    for (const compress_case cc : {
             compress_case{"under 188 positive scores the rest is silence", 60, 0.3, 100, N_SPK},
             compress_case{"boosts pick among many positive rows", 460, 0.6, 4, N_SPK},
             compress_case{"rows past 188 carry the newest-row factor", 688, 0.35, 4, N_SPK},
             compress_case{"too many speakers for any boost", 300, 0.02, 100, 100},
         }) {
        SCOPED_TRACE(cc.what);
        std::vector<float> embs = random_uniform((size_t) (cc.C * S), -1.0f, 1.0f, 13 + (uint64_t) cc.C);
        std::vector<float> preds = random_preds(cc.C, cc.active, 17 + (uint64_t) cc.C, cc.n_spk);
        vecd want_e = proj_ref::to_double(embs);
        vecd want_p = proj_ref::to_double(preds);
        direct_compress(want_e, want_p, cc.n_spk, proj_ref::to_double(sil));
        nemotron_spk_cache_compress(embs, preds, cc.n_spk, sil);
        ASSERT_EQ(embs.size(), (size_t) (KEEP * S));
        ASSERT_EQ(preds.size(), (size_t) (KEEP * cc.n_spk));
        EXPECT_EQ(proj_ref::max_abs_diff(embs, want_e), 0.0);
        EXPECT_EQ(proj_ref::max_abs_diff(preds, want_p), 0.0);
        int64_t n_sil = 0;
        for (int64_t r = 0; r < KEEP; ++r) {
            n_sil += std::equal(sil.begin(), sil.end(), embs.begin() + r * S) ? 1 : 0;
        }
        // one silence slot per speaker is always chosen
        EXPECT_GE(n_sil, std::max(cc.min_silence, cc.n_spk));
    }
}

// C rows whose embeddings are filled with their index + 1 and whose speakers are all at 0.1.
struct marked_rows {
    std::vector<float> embs;
    std::vector<float> preds;
    explicit marked_rows(int64_t C) : embs((size_t) (C * S)), preds((size_t) (C * N_SPK), 0.1f) {
        for (int64_t r = 0; r < C; ++r) {
            std::fill(embs.begin() + r * S, embs.begin() + (r + 1) * S, (float) r + 1.0f);
        }
    }
    void set(int64_t r, int64_t s, float p) { preds[(size_t) (r * N_SPK + s)] = p; }
    // Compresses, checks against the direct rules and gives the kept rows' indices.
    std::vector<int64_t> compress() {
        const std::vector<float> sil((size_t) S, 0.0f);
        vecd want_e = proj_ref::to_double(embs);
        vecd want_p = proj_ref::to_double(preds);
        direct_compress(want_e, want_p, N_SPK, proj_ref::to_double(sil));
        nemotron_spk_cache_compress(embs, preds, N_SPK, sil);
        EXPECT_EQ(proj_ref::max_abs_diff(embs, want_e), 0.0);
        EXPECT_EQ(proj_ref::max_abs_diff(preds, want_p), 0.0);
        std::vector<int64_t> kept;
        for (int64_t r = 0; r < KEEP; ++r) {
            if (embs[(size_t) (r * S)] != 0.0f) {
                kept.push_back((int64_t) embs[(size_t) (r * S)] - 1);
            }
        }
        return kept;
    }
};

bool holds(const std::vector<int64_t> & v, int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(NemotronTranscribeCache, RowsFrom188OnOutrankTheirOlderTwins) {
    // 200 rows of speaker 0 compete for the 184 slots beside the four silence slots: rows 200..299
    // repeat rows 0..99, whose scores differ by less than the newest rows' factor
    marked_rows m(300);
    for (int64_t j = 0; j < 100; ++j) {
        m.set(j, 0, 0.9f + 0.0001f * (float) j);
        m.set(200 + j, 0, 0.9f + 0.0001f * (float) j);
    }
    const std::vector<int64_t> kept = m.compress();
    ASSERT_EQ(kept.size(), 184u);
    for (int64_t j = 0; j < 100; ++j) {
        EXPECT_TRUE(holds(kept, 200 + j)) << j;
        EXPECT_EQ(holds(kept, j), j >= 16) << j;
    }
}

TEST(NemotronTranscribeCache, OnlyASpeakerWithManyHighScoresLosesItsLowOnes) {
    // speaker 1: 30 rows scoring at most one; speaker 2: 25 rows above one (at least the 23 of
    // the minimum) and 10 at most one
    marked_rows m(100);
    for (int64_t r = 0; r < 30; ++r) {
        m.set(r, 1, 0.55f + 0.001f * (float) r);
    }
    for (int64_t r = 30; r < 55; ++r) {
        m.set(r, 2, 0.95f - 0.001f * (float) r);
    }
    for (int64_t r = 55; r < 65; ++r) {
        m.set(r, 2, 0.55f + 0.001f * (float) r);
    }
    const std::vector<int64_t> kept = m.compress();
    EXPECT_EQ(kept.size(), 55u);
    for (int64_t r = 0; r < 65; ++r) {
        EXPECT_EQ(holds(kept, r), r < 55) << r;
    }
}

TEST(NemotronTranscribeCache, TheFirstUpdateMovesAllButFortyRowsAndCompresses) {
    projector_weights W(nt_file());
    const mtmd_model & model = W.model();
    nemotron_spk_state st;
    // the first window: 500 core rows from row 0, 50 rows of right context
    st.enc.spk_chunk = random_uniform((size_t) (550 * S), -1.0f, 1.0f, 21);
    st.enc.spk_preds = random_preds(550, 0.4, 23);
    nemotron_spk_cache_update(st, model, 0, 500);
    vecd want_e(st.enc.spk_chunk.begin(), st.enc.spk_chunk.begin() + 460 * S);
    vecd want_p(st.enc.spk_preds.begin(), st.enc.spk_preds.begin() + 460 * N_SPK);
    direct_compress(want_e, want_p, N_SPK, proj_ref::to_double(model.spk_sil_emb));
    EXPECT_EQ(proj_ref::max_abs_diff(st.cache_embs, want_e), 0.0);
    EXPECT_EQ(proj_ref::max_abs_diff(st.cache_preds, want_p), 0.0);
    const std::vector<float> fifo(st.enc.spk_chunk.begin() + 460 * S, st.enc.spk_chunk.begin() + 500 * S);
    EXPECT_EQ(st.fifo_embs, fifo);

    // the second: 228 context rows, then 50 + 500 + 50 window rows; the old buffer moves first
    const std::vector<float> old_cache = st.cache_embs;
    const std::vector<float> old_cache_p = st.cache_preds;
    const std::vector<float> old_fifo = st.fifo_embs;
    st.enc.spk_chunk = random_uniform((size_t) (600 * S), -1.0f, 1.0f, 25);
    st.enc.spk_preds = random_preds(CTX_ROWS + 600, 0.4, 27);
    nemotron_spk_cache_update(st, model, 50, 500);
    want_e = proj_ref::to_double(old_cache);
    want_p = proj_ref::to_double(old_cache_p);
    want_e.insert(want_e.end(), old_fifo.begin(), old_fifo.end());
    want_e.insert(want_e.end(), st.enc.spk_chunk.begin() + 50 * S, st.enc.spk_chunk.begin() + 510 * S);
    // the buffer's rows take this window's predictions of them, the core rows theirs
    want_p.insert(want_p.end(), st.enc.spk_preds.begin() + KEEP * N_SPK, st.enc.spk_preds.begin() + CTX_ROWS * N_SPK);
    want_p.insert(want_p.end(), st.enc.spk_preds.begin() + (CTX_ROWS + 50) * N_SPK,
                  st.enc.spk_preds.begin() + (CTX_ROWS + 510) * N_SPK);
    direct_compress(want_e, want_p, N_SPK, proj_ref::to_double(model.spk_sil_emb));
    EXPECT_EQ(proj_ref::max_abs_diff(st.cache_embs, want_e), 0.0);
    EXPECT_EQ(proj_ref::max_abs_diff(st.cache_preds, want_p), 0.0);
    const std::vector<float> fifo2(st.enc.spk_chunk.begin() + 510 * S, st.enc.spk_chunk.begin() + 550 * S);
    EXPECT_EQ(st.fifo_embs, fifo2);
}

TEST(NemotronTranscribeEncoder, ARecordingOfOneCoreIsOneWindowWithoutContext) {
    nt_env env;
    for (const int64_t n : {(int64_t) 1234, 500 * B}) {
        SCOPED_TRACE(n);
        const std::vector<float> frames = random_uniform((size_t) (n * N_MEL), -2.0f, 3.0f, 41 + (uint64_t) n);
        mtmd_image_f32_batch batch = nt_env::recording(frames, n);
        std::vector<float> out = env.out_for(batch);
        ASSERT_EQ(out.size(), (size_t) ((n + B - 1) / B * 24));
        window_log log;
        {
            logging_maker maker(log);
            ASSERT_TRUE(env.sc->encode_simple(2, batch, out));
        }
        EXPECT_EQ(log.frames, std::vector<int64_t>({n}));
        EXPECT_EQ(log.ctx_rows, std::vector<int64_t>({0}));
        // the one window is the whole recording normalised per bin, with no context
        const vecd x = proj_ref::to_double(frames);
        mtmd_subctx_enc_state st;
        std::vector<float> direct = env.encode_window(frames, normalised(x, n), n, {}, st);
        EXPECT_LT(rel_err_of(out, proj_ref::to_double(direct)), 1e-5);
        const window_ref want = window_reference(env.W, x, normalised(x, n), n, {}, st.spk_preds);
        EXPECT_TRUE(few_borrowed(want)) << want.n_borrowed;
        EXPECT_LT(rel_err_of(out, want.projected), 1e-4);
    }
}

TEST(NemotronTranscribeEncoder, ThreeWindowsCarryTheCompressedSpeakerContext) {
    nt_env env;
    const int64_t n = 1000 * B + 1003;
    const std::vector<float> frames = random_uniform((size_t) (n * N_MEL), -2.0f, 3.0f, 43);
    mtmd_image_f32_batch batch = nt_env::recording(frames, n);
    std::vector<float> out = env.out_for(batch);
    window_log log;
    {
        logging_maker maker(log);
        ASSERT_TRUE(env.sc->encode_simple(4, batch, out));
    }
    // cores of 4000 frames with 400 frames of context on each side inside the recording
    EXPECT_EQ(log.frames, std::vector<int64_t>({4400, 4800, 1403}));
    EXPECT_EQ(log.ctx_rows, std::vector<int64_t>({0, CTX_ROWS, CTX_ROWS}));

    // the windows encoded one by one, the speaker context carried by the rules written out
    const vecd x = proj_ref::to_double(frames);
    const vecd xn = normalised(x, n);
    const vecd sil = proj_ref::to_double(env.W.model().spk_sil_emb);
    const int64_t P = 24;
    vecd cache_e, cache_p, fifo_e;
    std::vector<float> want;
    const int64_t core = 500 * B;
    for (int64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const int64_t c0 = k * core;
        const int64_t c1 = std::min(n, c0 + core);
        const int64_t w0 = std::max<int64_t>(0, c0 - 50 * B);
        const int64_t w1 = std::min(n, c1 + 50 * B);
        std::vector<float> prev(cache_e.begin(), cache_e.end());
        prev.insert(prev.end(), fifo_e.begin(), fifo_e.end());
        mtmd_subctx_enc_state st;
        const vecd raw_d = frames_of(x, n, w0, w1);
        const std::vector<float> raw(raw_d.begin(), raw_d.end());
        const std::vector<float> w = env.encode_window(raw, frames_of(xn, n, w0, w1), w1 - w0, prev, st);
        if (k == 1) {
            // the middle window against the double model over the same context
            const window_ref r = window_reference(env.W, raw_d, frames_of(xn, n, w0, w1), w1 - w0,
                                                  proj_ref::to_double(prev), st.spk_preds);
            EXPECT_TRUE(few_borrowed(r)) << r.n_borrowed;
            EXPECT_LT(rel_err_of(w, r.projected), 1e-4);
        }
        const int64_t first = (c0 - w0) / B;
        const int64_t n_core = (c1 - c0 + B - 1) / B;
        want.insert(want.end(), w.begin() + first * P, w.begin() + (first + n_core) * P);
        if (k == 2) {
            break;
        }
        const int64_t e = (int64_t) prev.size() / S;
        const int64_t n_cache = (int64_t) cache_e.size() / S;
        fifo_e.insert(fifo_e.end(), st.spk_chunk.begin() + first * S, st.spk_chunk.begin() + (first + n_core) * S);
        vecd fifo_p(st.spk_preds.begin() + n_cache * N_SPK, st.spk_preds.begin() + e * N_SPK);
        fifo_p.insert(fifo_p.end(), st.spk_preds.begin() + (e + first) * N_SPK,
                      st.spk_preds.begin() + (e + first + n_core) * N_SPK);
        const int64_t n_move = (int64_t) fifo_e.size() / S - 40;
        cache_e.insert(cache_e.end(), fifo_e.begin(), fifo_e.begin() + n_move * S);
        cache_p.insert(cache_p.end(), fifo_p.begin(), fifo_p.begin() + n_move * N_SPK);
        fifo_e.erase(fifo_e.begin(), fifo_e.begin() + n_move * S);
        direct_compress(cache_e, cache_p, N_SPK, sil);
    }
    ASSERT_EQ((int64_t) want.size(), (n + B - 1) / B * P);
    EXPECT_LT(rel_err_of(out, proj_ref::to_double(want)), 1e-5);
}

TEST(NemotronTranscribeEncoderDeath, AnOutputBufferOfAnotherSizeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nt_env env;
    mtmd_image_f32_batch batch = nt_env::recording(random_uniform((size_t) (80 * N_MEL), -1.0f, 1.0f, 3), 80);
    std::vector<float> out((size_t) (9 * 24), 0.0f);
    EXPECT_DEATH(env.sc->encode_simple(2, batch, out), "out.size\\(\\) == \\(size_t\\) n_embd");
}

}   // namespace
