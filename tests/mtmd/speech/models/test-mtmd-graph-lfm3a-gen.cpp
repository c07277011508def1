// The lfm3a_gen generator's two graphs computed on the CPU over a tiny file against a
// double-precision model written out here: the depth graph (one frame's codebook logits and its
// embedding for the backbone, unknown codes replaced by the mask embedding) and the codec graph
// (whole frames of codes through gated short convolutions and gated rotary attention over a sliding
// window whose keys and values, convolution tails and stream position are generation-state slots).
// The depth graph is run with its inputs filled here and through the sub-context's encode; the codec
// graph through encode, which fills the codes, positions and window mask from the stream position.
#include "gen-graph-run.h"
#include "lfm3a-gen-projector-fixture.h"
#include "speech/models/models.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "projector-stream-env.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace lfm3a_gen_sizes;

// Width of the hidden state fed to the depth graph and of the frame embedding it returns. The same
// constant goes into the fixture file, so changing it here resizes the weights and the reference
// together.
const int64_t BW = 20;   // backbone width

projector_file lfm3a_gen_file() { return lfm3a_gen_projector_file(BW); }

// ---- double-precision model ----------------------------------------------------------------

struct ref_model {
    // Held by reference, so the environment that owns the weights has to outlive the model.
    const projector_weights & W;

    // Takes the full tensor name and no count: x may hold several vectors of length in, back to
    // back, and the result holds as many of length out.
    vecd mm(const std::string & n, const vecd & x, int64_t in, int64_t out) const {
        return proj_ref::mul_mat(W.w(n), in, out, x);
    }
    vecd linear(const std::string & n, const vecd & x, int64_t in, int64_t out) const {
        // Unlike mm, n comes without a suffix: ".weight" and ".bias" are appended here, so a full
        // name would look up a tensor that does not exist.
        return proj_ref::add_rows(mm(n + ".weight", x, in, out), W.w(n + ".bias"));
    }
    // The caller's width decides the grouping: gated_attn passes the head width, so queries and
    // keys are normalised per head, while the layers pass the model width.
    vecd rms(const vecd & x, const std::string & n, int64_t width, double eps) const {
        return proj_ref::mul_rows(proj_ref::rms_norm(x, width, eps), W.w(n));
    }

    // The keys and values attended to by a gated attention step.
    struct kv {
        // Flat buffers with the head width innermost, then heads, then positions. Appending at the
        // end extends them in time, and cutting from the front forgets the oldest positions.
        vecd k, v;
    };

    // Gated rotary attention of y [width, T]; past (may be empty) holds earlier keys and values
    // before the new ones, mask (may be empty) is [n_kv, T]; seen receives what was attended to.
    vecd gated_attn(const std::string & p, const vecd & y, int64_t width, int64_t T, int64_t nh, int64_t nkv,
                    int64_t hd, double eps, double theta, const std::vector<int32_t> & pos, const kv & past,
                    const vecd & mask, kv * seen) const {
        // Queries and keys are projected, normalised per head and then rotated; values are only
        // projected. The cache receives keys after rotation, so cached keys must not be rotated
        // again when they come back as past.
        vecd q = rms(mm(p + "attn_q.weight", y, width, nh * hd), p + "attn_q_norm.weight", hd, eps);
        vecd k = rms(mm(p + "attn_k.weight", y, width, nkv * hd), p + "attn_k_norm.weight", hd, eps);
        vecd v = mm(p + "attn_v.weight", y, width, nkv * hd);
        q = proj_ref::rope(q, hd, nh, T, pos, hd, proj_ref::ROPE_NEOX, theta, 1.0);
        k = proj_ref::rope(k, hd, nkv, T, pos, hd, proj_ref::ROPE_NEOX, theta, 1.0);
        vecd K = past.k;
        vecd Vv = past.v;
        // The past goes in front of the new columns. The mask built in codec counts columns from
        // the oldest cached one, so the other order would pair its columns with the wrong
        // positions.
        K.insert(K.end(), k.begin(), k.end());
        Vv.insert(Vv.end(), v.begin(), v.end());
        // Derived from the buffer: it equals T when past is empty, as in the depth graph, and G -
        // 1 + T in the codec, for example 29 + 12 = 41 for two frames.
        const int64_t n_kv = (int64_t) K.size() / (nkv * hd);
        vecd a = proj_ref::attention(q, K, Vv, hd, nh, nkv, T, n_kv, mask, 1.0 / std::sqrt((double) hd), {});
        // The gate is computed from the layer input y, not from the attention result, and has one
        // value per head and position. The loop scales all hd values of a head by the same sigmoid
        // before the output projection mixes the heads.
        const vecd g = mm(p + "attn_gate.weight", y, width, nh);
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t h = 0; h < nh; ++h) {
                for (int64_t i = 0; i < hd; ++i) {
                    a[(size_t) ((t * nh + h) * hd + i)] *= proj_ref::sigmoid(g[(size_t) (t * nh + h)]);
                }
            }
        }
        // Hands back past and new columns together and leaves the trimming to the caller. The
        // depth graph passes null because it carries nothing from one call to the next.
        if (seen != nullptr) {
            *seen = {K, Vv};
        }
        return mm(p + "attn_out.weight", a, nh * hd, width);
    }

    // The gated short convolution of y [H, T] after tail [(K - 1) frames, H] (time innermost);
    // new_tail receives the last K - 1 gated frames.
    vecd short_conv(const std::string & p, const vecd & y, int64_t T, const vecd & tail, vecd & new_tail) const {
        // The projection yields three blocks of H channels per position. The first and third are
        // multiplied to form the convolution's input, the second scales its output.
        const vecd pw = mm(p + "conv_pw1.weight", y, H, 3 * H);
        const vecd dw = W.w(p + "conv_dw.weight");
        const int64_t S = KC - 1;
        // The tail already holds gated products, so it is read as it is, while new positions are
        // multiplied here. The two layouts differ: tail has time innermost, pw has channels
        // innermost.
        const auto seq = [&](int64_t c, int64_t j) {   // position j of the tail-then-new sequence
            return j < S ? tail[(size_t) (c * S + j)]
                         : pw[(size_t) ((j - S) * 3 * H + c)] * pw[(size_t) ((j - S) * 3 * H + 2 * H + c)];
        };
        vecd out((size_t) (H * T));
        new_tail.assign((size_t) (S * H), 0.0);
        for (int64_t c = 0; c < H; ++c) {
            for (int64_t t = 0; t < T; ++t) {
                double s = 0.0;
                for (int64_t j = 0; j < KC; ++j) {
                    // Output t reads sequence positions t to t + KC - 1, and the last of them, S +
                    // t, is new position t itself. So no output depends on a later position.
                    s += dw[(size_t) (c * KC + j)] * seq(c, t + j);
                }
                out[(size_t) (t * H + c)] = pw[(size_t) (t * 3 * H + H + c)] * s;
            }
            for (int64_t j = 0; j < S; ++j) {
                // The sequence has S + T entries, so its last S start at T. When T is below S part
                // of the old tail survives: with S = 2 and T = 1 the new tail is old entry 1
                // followed by the one new position.
                new_tail[(size_t) (c * S + j)] = seq(c, T + j);
            }
        }
        return mm(p + "conv_pw2.weight", out, H, H);
    }

    // x + mixer(RMS(x)) behind the optional post-norm, then the SwiGLU feed-forward likewise.
    vecd prenorm_layer(const std::string & p, const vecd & x, int64_t width, int64_t ff, double eps,
                       const std::function<vecd(const vecd &)> & mixer) const {
        vecd a = mixer(rms(x, p + "ln1.weight", width, eps));
        // A post-norm is applied when the model has its tensor, so the same code serves layers
        // with and without it. It acts on the branch before the addition and leaves the residual
        // path untouched.
        if (W.has(p + "attn_post_norm.weight")) {
            a = rms(a, p + "attn_post_norm.weight", width, eps);
        }
        const vecd r = proj_ref::add(x, a);
        const vecd z = rms(r, p + "ln2.weight", width, eps);
        // SiLU is applied to the gate projection only; the up projection enters the product as it
        // is.
        vecd g = proj_ref::map(mm(p + "ffn_gate.weight", z, width, ff), proj_ref::silu);
        const vecd u = mm(p + "ffn_up.weight", z, width, ff);
        for (size_t i = 0; i < g.size(); ++i) {
            g[i] *= u[i];
        }
        vecd f = mm(p + "ffn_down.weight", g, ff, width);
        if (W.has(p + "ffn_post_norm.weight")) {
            f = rms(f, p + "ffn_post_norm.weight", width, eps);
        }
        return proj_ref::add(r, f);
    }

    // The depth graph of one frame: the embedding [BW] and the logits [V, NCB].
    void depth(const std::vector<int32_t> & codes, const vecd & raw, vecd & embd, vecd & logits) const {
        const double eps = W.model().hparams.eps;
        const vecd table = W.w("a.gen.code.embd.weight");
        const vecd out_embd = W.w("a.gen.code.out_embd.weight");
        const vecd mask_embd = W.w("a.gen.code.mask_embd");
        embd.assign((size_t) BW, 0.0);
        const vecd c = linear("a.gen.code.proj_in", raw, BW, NCB * DW);
        vecd x((size_t) (NCB * DW));
        for (int64_t k = 0; k < NCB; ++k) {
            const int32_t code = codes[(size_t) k];
            // The codebooks' rows are stacked, V per codebook, so code 2 of codebook 3 is row 3 *
            // V + 2. An unknown code falls back to row 0 of its codebook, and that row is still
            // added to embd; the mask embedding takes its place only in the layers' input x.
            const int64_t row = (code < 0 ? 0 : code) + k * V;
            for (int64_t j = 0; j < BW; ++j) {
                embd[(size_t) j] += out_embd[(size_t) (row * BW + j)];
            }
            for (int64_t i = 0; i < DW; ++i) {
                x[(size_t) (k * DW + i)] =
                    c[(size_t) (k * DW + i)] + (code >= 0 ? table[(size_t) (row * DW + i)] : mask_embd[(size_t) i]);
            }
        }
        std::vector<int32_t> pos((size_t) NCB);
        for (int64_t k = 0; k < NCB; ++k) {
            pos[(size_t) k] = (int32_t) k;
        }
        const double theta = 1000000.0;
        for (int il = 0; il < (int) DL; ++il) {
            const std::string p = dblk(il, "");
            // The sequence here is the NCB codebooks of one frame, with the codebook index as
            // rotary position. No past and no mask are passed, and no state is kept.
            x = prenorm_layer(p, x, DW, DFF, eps, [&](const vecd & y) {
                return gated_attn(p, y, DW, NCB, DH, DKV, DD, eps, theta, pos, {}, {}, nullptr);
            });
        }
        x = rms(rms(x, "a.gen.code.output_norm.weight", DW, eps), "a.gen.code.head_norm.weight", DW, eps);
        logits.assign((size_t) (V * NCB), 0.0);
        for (int64_t k = 0; k < NCB; ++k) {
            for (int64_t v = 0; v < V; ++v) {
                double s = 0.0;
                for (int64_t i = 0; i < DW; ++i) {
                    // The input embedding table doubles as the output weights. Position k is
                    // scored only against the V rows of codebook k, which gives V logits per
                    // codebook.
                    s += table[(size_t) ((k * V + v) * DW + i)] * x[(size_t) (k * DW + i)];
                }
                logits[(size_t) (k * V + v)] = s;
            }
        }
    }

    // The codec graph over frame-major codes from the given state, which it advances; [OUT, 6n].
    vecd codec(const std::vector<int32_t> & codes, std::map<std::string, vecd> & state) const {
        const double eps = 1e-5;
        const double theta = 1000000.0;
        const int64_t n = (int64_t) codes.size() / NCB;
        const int64_t T = REP * n;
        const vecd book = W.w("a.gen.wav.quant.first.codebook.weight");
        vecd x((size_t) (NCB * CD * n));
        for (size_t i = 0; i < codes.size(); ++i) {
            for (int64_t j = 0; j < CD; ++j) {
                // There is no codebook offset here, unlike in depth: all codes index one shared
                // table. The NCB rows of a frame end up side by side, which is the NCB * CD vector
                // the next projection expects.
                x[i * (size_t) CD + (size_t) j] = book[(size_t) (codes[i] * CD + j)];
            }
        }
        x = linear("a.gen.wav.quant.first.out_proj", x, NCB * CD, CQ);
        x = linear("a.gen.wav.tfm.in_proj", x, CQ, H);
        vecd h((size_t) (H * T));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t i = 0; i < H; ++i) {
                // The integer division repeats each frame REP times along time. With REP = 6,
                // positions 0 to 5 copy frame 0 and positions 6 to 11 copy frame 1.
                h[(size_t) (t * H + i)] = x[(size_t) ((t / REP) * H + i)];
            }
        }
        // The position is read before it is advanced: this call's positions and mask are built
        // from the old value, the next call's from the new one.
        const int64_t p0 = (int64_t) state["pos"][0];
        state["pos"][0] += (double) T;
        std::vector<int32_t> pos((size_t) T);
        const int64_t n_kv = G - 1 + T;
        vecd mask((size_t) (n_kv * T), -std::numeric_limits<double>::infinity());
        for (int64_t t = 0; t < T; ++t) {
            pos[(size_t) t] = (int32_t) (p0 + t);
            // key column c stands for the absolute position p0 - (G - 1) + c
            for (int64_t c = t; c < t + G; ++c) {
                // Query t may see the G columns t to t + G - 1, the last being itself, since new
                // columns begin at G - 1. Columns from before the stream began stay closed: with G
                // = 30 and p0 = 10 the test holds from c = 19 on, leaving the ten cached columns
                // 19 to 28.
                if (p0 - (G - 1) + c >= 0) {
                    mask[(size_t) (t * n_kv + c)] = 0.0;
                }
            }
        }
        for (int il = 0; il < CL; ++il) {
            const std::string p = cblk(il, "");
            const std::string i = std::to_string(il);
            h = prenorm_layer(p, h, H, CFF, eps, [&](const vecd & y) {
                if (is_conv(il)) {
                    // The new tail needs a vector of its own: short_conv clears new_tail before it
                    // reads the old tail, so passing the slot for both would convolve over zeros.
                    vecd tail;
                    vecd out = short_conv(p, y, T, state["conv_" + i], tail);
                    state["conv_" + i] = tail;
                    return out;
                }
                kv seen;
                vecd out = gated_attn(p, y, H, T, CH, CKV, CHD, eps, theta, pos, {state["k_" + i], state["v_" + i]},
                                      mask, &seen);
                // The attention saw G - 1 + T columns; dropping the T oldest brings the slot back
                // to its fixed G - 1. A call with T = 42 thus keeps only the last 29 of its own
                // positions.
                const size_t drop = (size_t) (T * CKV * CHD);
                state["k_" + i] = vecd(seen.k.begin() + (long) drop, seen.k.end());
                state["v_" + i] = vecd(seen.v.begin() + (long) drop, seen.v.end());
                return out;
            });
        }
        h = rms(h, "a.gen.wav.tfm.output_norm.weight", H, eps);
        return linear("a.gen.wav.tfm.out_proj", h, H, OUT);
    }
};

// ---- the graphs on the CPU ------------------------------------------------------------------

struct lfm3a_gen_env : projector_stream_env {
    lfm3a_gen_env() : projector_stream_env(lfm3a_gen_file()) {}

    // One codec call through encode: the spectral features; false when encode fails.
    bool codec(const std::vector<int32_t> & codes, mtmd_subctx_gen_state & st, std::vector<float> & feats) {
        // a code request's audio entry carries no samples the codec reads
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = 1;
        batch.entries[0].size_y = 1;
        batch.entries[0].buf = {0.0f};
        mtmd_encode_params p;
        p.n_threads = 2;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        p.codes = &codes;
        // The call updates this state in place, so repeated calls with the same st continue one
        // stream and a fresh st starts a new one.
        p.gen_state = &st;
        p.out_feats = &feats;
        return sc->encode(p);
    }
};

nabla_tensor * gen_state_tensor(const mtmd_subctx_gen_state & st, const std::string & name) {
    for (nabla_tensor * t : st.tensors) {
        if (nabla_get_name(t) == "gen_state_" + name) {
            return t;
        }
    }
    ADD_FAILURE() << "no state " << name;
    return nullptr;
}

std::map<std::string, vecd> read_state(const mtmd_subctx_gen_state & st, const std::vector<mtmd_state_slot> & slots) {
    std::map<std::string, vecd> out;
    for (const mtmd_state_slot & s : slots) {
        const nabla_tensor * t = gen_state_tensor(st, s.name);
        // Every slot is read as 32-bit floats, the stream position included, and widened for
        // comparison with the reference state.
        std::vector<float> v((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
        out[s.name] = proj_ref::to_double(v);
    }
    return out;
}

void write_state(mtmd_subctx_gen_state & st, const std::map<std::string, vecd> & values) {
    // Writes just the slots named in values and leaves the others as they are, so a test can set
    // "pos" alone. A size mismatch ends this helper early and is reported under the slot's name.
    for (const auto & kv : values) {
        nabla_tensor * t = gen_state_tensor(st, kv.first);
        const std::vector<float> v(kv.second.begin(), kv.second.end());
        ASSERT_EQ((int64_t) v.size(), nabla_nelements(t)) << kv.first;
        nabla_backend_tensor_set(t, v.data(), 0, nabla_nbytes(t));
    }
}

// Every slot filled with seeded values, "pos" set to the stream position.
std::map<std::string, vecd> random_state(const std::vector<mtmd_state_slot> & slots, float pos, uint64_t seed) {
    std::map<std::string, vecd> s;
    for (const mtmd_state_slot & slot : slots) {
        // The seed moves on with each slot, so no two slots are filled from the same seed.
        s[slot.name] = proj_ref::to_double(random_uniform((size_t) (slot.ne0 * slot.ne1), -1.0f, 1.0f, seed++));
    }
    // Comes after the loop because the loop has filled "pos" with a random value like the other
    // slots.
    s["pos"] = {pos};
    return s;
}

std::vector<int32_t> frame_codes(int64_t n_frames, uint64_t seed) {
    // Truncation turns the range into codes 0 to CV - 1. The margin below CV keeps a draw at the
    // very top from becoming CV, which is outside the table.
    const std::vector<float> u = random_uniform((size_t) (n_frames * NCB), 0.0f, (float) CV - 0.001f, seed);
    std::vector<int32_t> c(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        c[i] = (int32_t) u[i];
    }
    return c;
}

double max_state_diff(const std::map<std::string, vecd> & got, const std::map<std::string, vecd> & want) {
    double worst = 0.0;
    for (const auto & kv : want) {
        const vecd & g = got.at(kv.first);
        EXPECT_EQ(g.size(), kv.second.size()) << kv.first;
        // Differences are relative to the slot's largest value, but never to less than 1, so slots
        // of small values are judged absolutely. A position that is off by one at 52 still counts
        // as 1 / 52, about 0.019, well above the 1e-3 the tests allow.
        double m = 1.0;
        for (const double v : kv.second) {
            m = std::max(m, std::fabs(v));
        }
        for (size_t i = 0; i < std::min(g.size(), kv.second.size()); ++i) {
            worst = std::max(worst, std::fabs(g[i] - kv.second[i]) / m);
        }
    }
    return worst;
}

// ---- depth graph ----------------------------------------------------------------------------

TEST(Lfm3aGenDepth, LogitsAndEmbeddingFollowTheKnownCodes) {
    lfm3a_gen_env env;
    const ref_model ref{env.W};
    gen_graph_run run(env.W.model());
    const std::vector<float> raw = random_uniform((size_t) BW, -1.0f, 1.0f, 7);
    struct depth_case {
        const char * name;
        std::vector<int32_t> codes;   // -1 for a code not known yet
    };
    // The first and last cases select the same table rows, because an unknown code uses row 0.
    // They differ in the mask and in the frame being complete, so they tell a known code 0 from an
    // unknown one.
    const std::vector<depth_case> cases = {
        {"no code known", std::vector<int32_t>((size_t) NCB, -1)},
        {"the first three known", {4, 0, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"all but the last known", {1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, -1}},
        {"every code known", {1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 4}},
        {"every code known, all zero", std::vector<int32_t>((size_t) NCB, 0)},
    };
    for (const depth_case & c : cases) {
        SCOPED_TRACE(c.name);
        bool complete = true;
        std::vector<int32_t> ids((size_t) NCB);
        std::vector<float> mask((size_t) NCB);
        for (int64_t k = 0; k < NCB; ++k) {
            const int32_t code = c.codes[(size_t) k];
            complete = complete && code >= 0;
            // Mirrors the row arithmetic of the reference: the id is offset into the stacked
            // tables, and an unknown code becomes the first row of its codebook with a mask of 0.
            ids[(size_t) k] = (code < 0 ? 0 : code) + (int32_t) (k * V);
            mask[(size_t) k] = code >= 0 ? 1.0f : 0.0f;
        }
        mtmd_encode_params p;
        p.gen_process = 0;
        p.codes = &c.codes;

        // a complete frame only needs its embedding: no mask, hidden state or logits
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        const std::unique_ptr<mtmd_graph> g = mtmd_build_graph(run.subctx(), batch, &p);
        nabla_cgraph * gf = g->build();
        EXPECT_STREQ(nabla_get_name(nabla_graph_node(gf, -1)), "gen_embd");
        for (const char * name : {"inp_mask", "inp_raw", "out_feats"}) {
            // The input names must be checked per case, because the run below may only fill
            // tensors that the graph really has.
            EXPECT_EQ(nabla_graph_get_tensor(gf, name) != nullptr, !complete) << name;
        }

        vecd want_embd, want_logits;
        ref.depth(c.codes, proj_ref::to_double(raw), want_embd, want_logits);
        std::map<std::string, std::vector<float>> in;
        std::vector<std::string> outs = {"gen_embd"};
        if (!complete) {
            in = {{"inp_raw", raw}, {"inp_mask", mask}};
            outs.push_back("out_feats");
        }
        auto out = run.run(p, in, outs, {{"inp_codes", ids}});
        ASSERT_EQ(out["gen_embd"].size(), (size_t) BW);
        EXPECT_EQ(run.ne("gen_embd"), (std::vector<int64_t>{BW, 1, 1, 1}));
        EXPECT_LT(rel_diff(out["gen_embd"], want_embd), 1e-5);
        if (!complete) {
            EXPECT_EQ(run.ne("out_feats"), (std::vector<int64_t>{V, NCB, 1, 1}));
            EXPECT_LT(rel_diff(out["out_feats"], want_logits), 1e-4);
        }
    }
}

TEST(Lfm3aGenDepth, EncodeHandsBackTheLogitsAndTheEmbedding) {
    lfm3a_gen_env env;
    const ref_model ref{env.W};
    const std::vector<float> raw = random_uniform((size_t) BW, -1.0f, 1.0f, 9);
    // Three known codes leave the frame incomplete, so the call has to return logits as well as
    // the embedding.
    const std::vector<int32_t> codes = {3, 1, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    vecd want_embd, want_logits;
    ref.depth(codes, proj_ref::to_double(raw), want_embd, want_logits);

    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    batch.entries.emplace_back();
    batch.entries[0].size_x = 1;
    // The backbone's hidden state travels as the audio entry's buffer, one column of BW values.
    batch.entries[0].size_y = (int32_t) BW;
    batch.entries[0].buf = raw;
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    std::vector<float> logits;
    std::vector<float> embd((size_t) BW, 0.0f);   // the graph's result, as wide as the backbone
    mtmd_encode_params p;
    p.n_threads = 2;
    p.imgs = &batch;
    p.gen_process = 0;
    p.codes = &codes;
    p.gen_state = st.get();
    p.out_feats = &logits;
    p.out_embd = &embd;
    ASSERT_TRUE(env.sc->encode(p));
    ASSERT_EQ(logits.size(), want_logits.size());
    EXPECT_LT(rel_diff(logits, want_logits), 1e-4);
    ASSERT_EQ(embd.size(), want_embd.size());
    EXPECT_LT(rel_diff(embd, want_embd), 1e-5);
}

TEST(Lfm3aGenDepth, GenProcessTwoBuildsTheCodecAnyOtherTheDepthGraph) {
    lfm3a_gen_env env;
    // Twelve known codes suit both graphs: a complete frame for the depth graph, which then ends
    // in the embedding, and one whole frame for the codec.
    const std::vector<int32_t> codes((size_t) NCB, 1);   // one whole frame
    for (const int32_t gp : {0, 1, 2, 3, 7}) {
        SCOPED_TRACE(gp);
        mtmd_encode_params p;
        p.gen_process = gp;
        p.codes = &codes;
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        const std::unique_ptr<mtmd_graph> g = mtmd_build_graph(*env.sc, batch, &p);
        nabla_cgraph * gf = g->build();
        EXPECT_STREQ(nabla_get_name(nabla_graph_node(gf, -1)), gp == 2 ? "out_feats" : "gen_embd");
        EXPECT_EQ(nabla_graph_get_tensor(gf, "state_in_pos") != nullptr, gp == 2);
    }
}

// ---- codec graph ----------------------------------------------------------------------------

TEST(Lfm3aGenCodec, TwoFramesMakeTwelvePositionsOverAWindowOfFortyOneColumns) {
    lfm3a_gen_env env;
    const std::vector<int32_t> codes = frame_codes(2, 3);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    p.codes = &codes;
    mtmd_image_f32_batch batch;
    batch.entries.emplace_back();
    const std::unique_ptr<mtmd_graph> g = mtmd_build_graph(*env.sc, batch, &p);
    nabla_cgraph * gf = g->build();
    const auto ne = [&](const char * name) {
        const nabla_tensor * t = nabla_graph_get_tensor(gf, name);
        EXPECT_NE(t, nullptr) << name;
        return t == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>{t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
    };
    // The sizes follow from two frames: 2 * 12 = 24 codes, 2 * 6 = 12 positions, and 29 cached
    // plus 12 new columns = 41 keys.
    EXPECT_EQ(ne("inp_codes"), (std::vector<int64_t>{24, 1, 1, 1}));
    EXPECT_EQ(ne("positions"), (std::vector<int64_t>{12, 1, 1, 1}));
    EXPECT_EQ(ne("attn_mask"), (std::vector<int64_t>{41, 12, 1, 1}));
    EXPECT_EQ(ne("out_feats"), (std::vector<int64_t>{OUT, 12, 1, 1}));
    EXPECT_EQ(ne("polar_out"), (std::vector<int64_t>{OUT, 12, 1, 1}));

    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_lfm3a_gen(env.W.model().hparams, env.W.model());
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    write_state(*st, {{"pos", {5.0}}});
    std::vector<float> feats;
    ASSERT_TRUE(env.codec(codes, *st, feats));
    EXPECT_EQ(feats.size(), (size_t) (OUT * 12));
    // The call advances the stream by its 12 positions, from 5 to 17.
    EXPECT_EQ(read_state(*st, slots)["pos"], vecd{17.0});
}

TEST(Lfm3aGenCodec, TheWindowSeesTheCacheOnlyWherePositionsExist) {
    lfm3a_gen_env env;
    const ref_model ref{env.W};
    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_lfm3a_gen(env.W.model().hparams, env.W.model());
    const std::vector<int32_t> codes = frame_codes(2, 11);
    struct window_case {
        const char * name;
        float pos;
        bool cache_seen;   // some cached key column is visible
    };
    const window_case cases[] = {
        {"stream start: every cache column masked", 0.0f, false},
        {"position 10: the cache's last ten columns seen", 10.0f, true},
        {"position 40: no column masked", 40.0f, true},
    };
    for (const window_case & c : cases) {
        SCOPED_TRACE(c.name);
        // the same convolution tails, with and without cached keys and values
        const std::map<std::string, vecd> full = random_state(slots, c.pos, 100);
        std::map<std::string, vecd> no_kv = full;
        for (auto & kv : no_kv) {
            // Picks the key and value slots by their first letter; "pos" and the "conv_" tails
            // keep their values, so the two runs differ in the attention cache alone.
            if (kv.first[0] == 'k' || kv.first[0] == 'v') {
                kv.second.assign(kv.second.size(), 0.0);
            }
        }
        std::vector<float> got[2];
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
            ASSERT_TRUE(st != nullptr);
            const std::map<std::string, vecd> & in = i == 0 ? full : no_kv;
            write_state(*st, in);
            ASSERT_TRUE(env.codec(codes, *st, got[i]));
            // A copy, because the reference advances the state it is given; afterwards it holds
            // the expected final state.
            std::map<std::string, vecd> want_state = in;
            const vecd want = ref.codec(codes, want_state);
            ASSERT_EQ(got[i].size(), want.size());
            EXPECT_LT(rel_diff(got[i], want), 1e-3);
            EXPECT_LT(max_state_diff(read_state(*st, slots), want_state), 1e-3);
        }
        // Masked columns cannot influence the result, so at position 0 both runs must agree. Once
        // a cached column is visible, even a zeroed one takes a share of the softmax, and the
        // outputs must differ.
        EXPECT_EQ(rel_diff(got[0], proj_ref::to_double(got[1])) > 1e-3, c.cache_seen);
    }
}

TEST(Lfm3aGenCodec, TwoCallsEqualOneOverTheSameFrames) {
    lfm3a_gen_env env;
    const ref_model ref{env.W};
    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_lfm3a_gen(env.W.model().hparams, env.W.model());
    // Seven frames make 42 positions, more than the window of 30, so the window slides inside the
    // single call too, and all 29 initial cache columns have been pushed out by the end.
    const std::vector<int32_t> codes = frame_codes(7, 19);
    std::map<std::string, vecd> want_state;
    for (const mtmd_state_slot & s : slots) {
        want_state[s.name] = vecd((size_t) (s.ne0 * s.ne1), 0.0);
    }
    const vecd want = ref.codec(codes, want_state);

    struct split_case {
        const char * name;
        std::vector<int64_t> frames;   // frames per call
    };
    const split_case cases[] = {
        {"one call", {7}},
        {"two calls", {2, 5}},
        {"a frame at a time", {1, 1, 1, 1, 1, 1, 1}},
    };
    std::vector<float> one;
    for (const split_case & c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
        ASSERT_TRUE(st != nullptr);
        std::vector<float> got;
        int64_t at = 0;
        for (const int64_t n : c.frames) {
            const std::vector<int32_t> part(codes.begin() + at * NCB, codes.begin() + (at + n) * NCB);
            std::vector<float> f;
            ASSERT_TRUE(env.codec(part, *st, f));
            got.insert(got.end(), f.begin(), f.end());
            at += n;
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_diff(got, want), 1e-3);
        EXPECT_LT(max_state_diff(read_state(*st, slots), want_state), 1e-3);
        // The single call has to stay first in the table: its output becomes the baseline for the
        // split runs, which are held to it more tightly than to the reference.
        if (one.empty()) {
            one = got;
        } else {
            EXPECT_LT(rel_diff(got, proj_ref::to_double(one)), 1e-4);
        }
    }
}

TEST(Lfm3aGenCodec, ACodeOutsideTheTableFailsTheCall) {
    lfm3a_gen_env env;
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc->gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    // The two values sit just outside the valid range 0 to CV - 1, one on each side. The call must
    // report failure by returning false.
    for (const int32_t bad : {-1, (int32_t) CV}) {
        SCOPED_TRACE(bad);
        std::vector<int32_t> codes = frame_codes(1, 5);
        codes[3] = bad;
        std::vector<float> feats;
        EXPECT_FALSE(env.codec(codes, *st, feats));
    }
}

TEST(Lfm3aGenCodec, CodesThatAreNoWholeFramesStopTheFactory) {
    // The threadsafe style runs the test afresh in the child process instead of continuing from a
    // bare fork, which matters when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lfm3a_gen_env env;
    // One more than two whole frames: 25 % 12 = 1.
    const std::vector<int32_t> codes(25, 0);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    p.codes = &codes;
    mtmd_image_f32_batch batch;
    batch.entries.emplace_back();
    EXPECT_DEATH(mtmd_build_graph(*env.sc, batch, &p), "params->codes->size\\(\\) % \\(size_t\\) n_cb == 0");
}

}   // namespace
