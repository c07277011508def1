// deepseek4 test files: a tiny model file (four hyper-connection streams, per-layer compression
// ratios, token-routed first layers, an optional next-n block), its context and a scalar
// double-precision reference of one uncompressed window layer closed by the output stream head.
#pragma once

#include "arch-fixtures/arch-fixture-base.h"
#include "tarn-log-capture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace d4_test {

using namespace tarn_test;

inline const std::string A = "deepseek4";
// the indexer keys are 64 wide: its cache always rotates them in blocks of 64
constexpr int64_t E = 32, NH = 4, DK = 32, NROT = 16, QR = 16, OG = 2, OLR = 8, IK = 64, IH = 2;
// The scalar reference uses these sizes directly, so a file of another geometry cannot be checked
// with it.
constexpr int64_t NEXP = 4, NUSED = 2, FFE = 16, NV = 64, HC = 4;

struct d4_spec {
    // The length sets the number of trunk layers. 0 writes no compressor, 4 writes a compressor
    // and an indexer, and another ratio such as 128 writes a compressor alone.
    std::vector<uint32_t> ratios = {0, 4, 128, 0};   // one per trunk layer
    // Lets the key disagree with the tensors: the weights follow ratios even when this list is
    // written in its place.
    std::vector<uint32_t> ratio_key;                 // the key's list when not empty
    // Layers below this index carry a token-to-expert table in place of the selection bias.
    uint32_t n_hash = 2;
    uint32_t top_k = 4;
    uint32_t gating = 4;
    uint32_t n_nextn = 0;
    bool nextn_eh_proj = true;
    bool nextn_own_head = false;     // the next-n block's own embeddings, head norm and head
    bool nextn_head_scale = false;   // a scale of the block's own head, which its plain product does not apply
    bool clamp_shexp = true;
    bool probs_b_vl = false;
    bool output_scale = false;   // an "output.scale" the plain head product does not apply
    uint32_t seed = 7;
    uint32_t idx_seed = 11;    // the indexer's query and head weights draw from their own stream
    uint32_t comp_seed = 13;   // so do the compressors' key projections
    // Both the written table and the reference call this, so it must return the same id for the
    // same arguments. Token 5 gets experts 5 % 4 = 1 and 8 % 4 = 0; the two ids of a token differ
    // because 3 is not a multiple of 4.
    std::function<int32_t(int64_t tok, int64_t k)> tid2eid = [](int64_t tok, int64_t k) {
        return (int32_t) ((tok + 3 * k) % NEXP);
    };
};

// The hyperparameter keys every deepseek4-style file starts with, in file order; the defaults are
// this tiny geometry, and a file adds its own keys after them.
struct d4_keys {
    std::string arch = A;
    uint32_t context_length = 4096;
    // n_layer has no usable default and must be set by the caller, together with ratios.
    int64_t n_embd = E, n_layer = 0, n_head = NH, head_dim = DK, n_rot = NROT, q_lora_rank = QR, n_ff = FFE;
    int64_t n_swa = 8, n_expert = NEXP, n_expert_used = NUSED, idx_heads = IH, idx_key = IK, top_k = 4;
    int64_t out_groups = OG, out_rank = OLR, n_hc = HC, sinkhorn_iterations = 3, n_hash = 0;
    // The reference has 0.75 and 0.5 written in as numbers, so a change of either clamp here must
    // be repeated in d4_layer_reference.
    float clamp_exp = 0.75f;
    float clamp_shexp_value = 0.5f;
    bool clamp_shexp = true;   // whether the shared experts' clamp key is written
    std::vector<uint32_t> ratios;
    uint32_t gating = 4;
};

// Values that no test varies are literals here, among them the single key-value head, the expert
// scale 1.5 and the rope base 10000. The reference repeats these numbers, so both places have to
// change together.
inline void d4_write_keys(nabf_writer & w, const d4_keys & k) {
    const std::string & a = k.arch;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", k.context_length);
    w.add_u32(a + ".embedding_length", (uint32_t) k.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) k.n_layer);
    w.add_u32(a + ".attention.head_count", (uint32_t) k.n_head);
    w.add_u32(a + ".attention.head_count_kv", 1);
    w.add_u32(a + ".attention.key_length", (uint32_t) k.head_dim);
    w.add_u32(a + ".attention.value_length", (uint32_t) k.head_dim);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) k.n_rot);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_u32(a + ".feed_forward_length", (uint32_t) k.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(a + ".attention.q_lora_rank", (uint32_t) k.q_lora_rank);
    w.add_u32(a + ".attention.sliding_window", (uint32_t) k.n_swa);
    w.add_u32(a + ".expert_count", (uint32_t) k.n_expert);
    w.add_u32(a + ".expert_used_count", (uint32_t) k.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) k.n_ff);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_f32(a + ".expert_weights_scale", 1.5f);
    w.add_bool(a + ".expert_weights_norm", true);
    w.add_f32(a + ".swiglu_clamp_exp", k.clamp_exp);
    // Without this key the reference clamps the shared experts at the routed experts' 0.75.
    if (k.clamp_shexp) {
        w.add_f32(a + ".swiglu_clamp_shexp", k.clamp_shexp_value);
    }
    w.add_u32(a + ".attention.indexer.head_count", (uint32_t) k.idx_heads);
    w.add_u32(a + ".attention.indexer.key_length", (uint32_t) k.idx_key);
    w.add_u32(a + ".attention.indexer.top_k", (uint32_t) k.top_k);
    w.add_u32(a + ".attention.output_group_count", (uint32_t) k.out_groups);
    w.add_u32(a + ".attention.output_lora_rank", (uint32_t) k.out_rank);
    w.add_f32(a + ".attention.compress_rope_freq_base", 160000.0f);
    w.add_u32(a + ".hyper_connection.count", (uint32_t) k.n_hc);
    w.add_u32(a + ".hyper_connection.sinkhorn_iterations", (uint32_t) k.sinkhorn_iterations);
    w.add_f32(a + ".hyper_connection.epsilon", 1e-6f);
    w.add_u32(a + ".hash_layer_count", (uint32_t) k.n_hash);
    w.add_arr(a + ".attention.compress_ratios", k.ratios);
    w.add_u32(a + ".expert_gating_func", k.gating);
}

// A layer's attention and hyper-connection weights, the same in every tiny deepseek4-style file.
inline void d4_attention_weights(seeded_weights & sw, const std::string & p) {
    // 4 * 6 = 24 outputs per site. hc_mix reads them as 4 collapse weights, 4 output weights and a
    // 4 x 4 stream mixing matrix.
    const int64_t mix = HC * (HC + 2);
    sw.vec(p + "attn_norm.weight", E);
    // One score per head, which joins the softmax without a value of its own.
    sw.bias(p + "attn_sinks.weight", NH);
    sw.mat(p + "attn_q_a.weight", {E, QR});
    sw.vec(p + "attn_q_a_norm.weight", QR);
    sw.mat(p + "attn_q_b.weight", {QR, DK * NH});
    // A single 32-wide row per token serves as both key and value for all four heads, hence no
    // head count in the shape.
    sw.mat(p + "attn_kv.weight", {E, DK});
    sw.vec(p + "attn_kv_a_norm.weight", DK);
    // stored flat: only the element count has to match
    sw.mat(p + "attn_output_a.weight", {DK * NH / OG, OLR * OG});
    sw.mat(p + "attn_output_b.weight", {OLR * OG, E});
    for (const char * site : {"hc_attn_", "hc_ffn_"}) {
        sw.mat(p + site + "fn.weight", {E * HC, mix});
        sw.put(p + site + "base.weight", {mix}, 0.5f, 0.0f);
        // One scale each for the collapse weights, the output weights and the mixing matrix, in
        // that order.
        sw.put(p + site + "scale.weight", {3}, 0.25f, 1.0f);
    }
}

// A layer's expert block after its router: the norm, the routed and the shared experts.
inline void d4_expert_weights(seeded_weights & sw, const std::string & p) {
    sw.vec(p + "ffn_norm.weight", E);
    // The experts are stacked along the last dimension, so expert id starts id * FFE rows in for
    // gate and up, and id * E rows in for down.
    sw.mat(p + "ffn_gate_exps.weight", {E, FFE, NEXP});
    sw.mat(p + "ffn_down_exps.weight", {FFE, E, NEXP});
    sw.mat(p + "ffn_up_exps.weight", {E, FFE, NEXP});
    sw.mat(p + "ffn_gate_shexp.weight", {E, FFE});
    sw.mat(p + "ffn_down_shexp.weight", {FFE, E});
    sw.mat(p + "ffn_up_shexp.weight", {E, FFE});
}

// Builds the whole model file in memory: keys first, then the global tensors, then each block.
// Trunk layers come from ratios, and the next-n blocks follow them under the same "blk."
// numbering.
inline arch_fixture d4_fixture(const d4_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    // The next-n blocks count towards block_count: the default four ratios with n_nextn = 1 give
    // five blocks, the last being blk.4.
    const uint32_t n_all = (uint32_t) s.ratios.size() + s.n_nextn;
    d4_keys k;
    k.n_layer = n_all;
    k.clamp_shexp = s.clamp_shexp;
    k.top_k = s.top_k;
    k.n_hash = s.n_hash;
    k.ratios = s.ratio_key.empty() ? s.ratios : s.ratio_key;
    k.gating = s.gating;
    d4_write_keys(w, k);
    if (s.n_nextn != 0) {
        w.add_u32(A + ".nextn_predict_layers", s.n_nextn);
    }
    add_test_vocab(w, (uint32_t) NV);

    seeded_weights sw(f, s.seed);
    // Separate generators let a test change the indexer heads or the compressor keys by seed alone
    // while the tensors written through sw keep theirs.
    seeded_weights iw(f, s.idx_seed);
    seeded_weights cw(f, s.comp_seed);
    sw.mat("token_embd.weight", {E, NV});
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, NV});
    if (s.output_scale) {
        sw.put("output.scale", {1}, 0.0f, 2.0f);
    }
    // Maps the four joined streams, 4 * 32 = 128 values, to one weight per stream for the final
    // collapse.
    sw.mat("output_hc_fn.weight", {E * HC, HC});
    sw.bias("output_hc_base.weight", HC);
    sw.vec("output_hc_scale.weight", 1);
    for (uint32_t il = 0; il < n_all; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool nextn = il >= s.ratios.size();
        // A next-n block has no entry in ratios, so it is written as an uncompressed window layer;
        // reading ratios[il] for it would run past the end.
        const uint32_t r = nextn ? 0 : s.ratios[il];
        // Ratio 4 doubles the compressor width to 2 * 32 = 64 outputs; the other ratios keep 32.
        const int64_t c = r == 4 ? 2 : 1;
        d4_attention_weights(sw, p);
        if (r != 0) {
            cw.mat(p + "attn_compressor_kv.weight", {E, c * DK});
            sw.mat(p + "attn_compressor_gate.weight", {E, c * DK});
            // One row per token position inside a compressed group, so 4 or 128 rows.
            sw.put(p + "attn_compressor_ape.weight", {c * DK, (int64_t) r}, 0.1f, 0.0f);
            sw.vec(p + "attn_compressor_norm.weight", DK);
        }
        // The indexer has its own compressor, twice 64 wide, beside the one for the attention
        // keys.
        if (r == 4) {
            iw.mat(p + "indexer.proj.weight", {E, IH});
            iw.mat(p + "indexer.attn_q_b.weight", {QR, IK * IH});
            cw.mat(p + "indexer_compressor_kv.weight", {E, 2 * IK});
            sw.mat(p + "indexer_compressor_gate.weight", {E, 2 * IK});
            sw.put(p + "indexer_compressor_ape.weight", {2 * IK, 4}, 0.1f, 0.0f);
            sw.vec(p + "indexer_compressor_norm.weight", IK);
        }
        sw.mat(p + "ffn_gate_inp.weight", {E, NEXP});
        if (il < s.n_hash) {
            std::vector<int32_t> ids;
            // The token loop is the outer one, so the ids of a token lie together and match the
            // shape {NUSED, NV}: id k of token t is at 2 * t + k.
            for (int64_t t = 0; t < NV; t++) {
                for (int64_t k = 0; k < NUSED; k++) {
                    ids.push_back(s.tid2eid(t, k));
                }
            }
            w.add_tensor(p + "ffn_gate_tid2eid.weight", NABLA_TYPE_I32, {NUSED, NV}, ids.data());
        } else {
            sw.bias(p + "exp_probs_b.bias", NEXP);
        }
        // Independent of the routing choice: hashed layers get this bias too when it is asked for.
        if (s.probs_b_vl) {
            sw.bias(p + "exp_probs_b_vl.bias", NEXP);
        }
        d4_expert_weights(sw, p);
        if (nextn) {
            // without its projection the block is written as a plain layer
            if (s.nextn_eh_proj) {
                sw.mat(p + "nextn.eh_proj.weight", {2 * E, E});
                sw.vec(p + "nextn.enorm.weight", E);
                sw.vec(p + "nextn.hnorm.weight", E);
            }
            if (s.nextn_own_head) {
                sw.mat(p + "nextn.embed_tokens.weight", {E, NV});
                sw.put(p + "nextn.shared_head_norm.weight", {E}, 0.25f, 1.0f);
                sw.mat(p + "nextn.shared_head_head.weight", {E, NV});
                // Has an effect only together with nextn_own_head, since it scales that head's
                // tensor.
                if (s.nextn_head_scale) {
                    sw.put(p + "nextn.shared_head_head.scale", {1}, 0.0f, 2.0f);
                }
            }
        }
    }
    return f;
}

// Makes a one-sequence context with F32 caches and flash attention off, which keeps the rounding
// small against the double-precision reference. Messages from creation are kept off the output
// and, if log is given, appended to it.
inline arch_context_ptr d4_context(tarn_model * m, uint32_t n_ubatch, const arch_ctx_options & o = {},
                                   int32_t ctx_type = TARN_CONTEXT_TYPE_DEFAULT, std::string * log = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 512;
    p.n_batch = 512;
    p.n_ubatch = n_ubatch;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_type = ctx_type;
    p.cb_eval = o.cb_eval;
    p.cb_eval_user_data = o.cb_eval_user_data;
    // Has to exist before the context is created, or the creation messages would not be captured.
    tarn_log_capture quiet;
    arch_context_ptr ctx(tarn_init_from_model(m, p));
    // Runs before the return whether or not creation succeeded, so a test can read why it failed.
    // The text is added to what *log already holds, with no separator put between lines.
    for (const std::string & l : quiet.lines()) {
        if (log != nullptr) {
            *log += l;
        }
    }
    return ctx;
}

// ---- scalar reference ----

using vecd = std::vector<double>;

inline double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Rows lie one after another: width 32 and r = 3 copies elements 96 to 127. The caller keeps r
// within the table.
inline vecd row_of(const std::vector<float> & table, int64_t width, int64_t r) {
    return vecd(table.begin() + r * width, table.begin() + (r + 1) * width);
}

// Divides by the root of the mean square; a null w means no learned weights. For {3, 4} the mean
// square is 12.5, so the result is about {0.849, 1.131}.
inline vecd rms_of(const vecd & x, const std::vector<float> * w, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    // eps sits inside the root, so an all-zero vector gives zeros and not a division by zero.
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * (w != nullptr ? (double) (*w)[i] : 1.0);
    }
    return y;
}

// Rows o .. o + n_out - 1 of a matrix of rows `width` wide times x.
inline vecd mat_rows(const std::vector<float> & w, size_t width, size_t o, size_t n_out, const vecd & x,
                     size_t x0 = 0) {
    // o skips rows of the matrix and x0 skips values of x, which lets a caller apply one expert or
    // one output group out of a stacked tensor.
    vecd y(n_out, 0.0);
    for (size_t r = 0; r < n_out; r++) {
        for (size_t i = 0; i < width; i++) {
            y[r] += (double) w[(o + r) * width + i] * x[x0 + i];
        }
    }
    return y;
}

// Rotation of the last NROT values of a head by angle sign * position (pairs (2i, 2i + 1)).
inline void rope_tail(double * h, int32_t p, double sign) {
    // Only the tail turns: with DK = 32 and NROT = 16 the first 16 values of the head stay as they
    // are.
    double * v = h + (DK - NROT);
    for (int64_t i = 0; i < NROT / 2; i++) {
        // Pair 0 turns by the full position and later pairs more slowly: pair 7 by position *
        // 10000^(-14/16), about 0.0003 per token. A sign of -1 undoes an earlier turn by the same
        // position.
        const double th = sign * (double) p * std::pow(10000.0, -2.0 * (double) i / (double) NROT);
        // Both old values are saved first, because the second line still needs v[2 * i] after it
        // has been overwritten.
        const double x0 = v[2 * i], x1 = v[2 * i + 1];
        v[2 * i] = x0 * std::cos(th) - x1 * std::sin(th);
        v[2 * i + 1] = x0 * std::sin(th) + x1 * std::cos(th);
    }
}

// The stream weights of one site for one token. They are worked out from the streams before the
// sublayer runs and used twice: pre to make its input, post and comb to put its output back.
struct hc_site {
    vecd pre, post;
    double comb[HC][HC];   // [new stream][old stream]
};

// Derives the stream weights for the site named by prefix p. The joined streams are normalised
// without weights and projected to 24 values, which are then scaled, shifted by the base and
// squashed or balanced.
inline hc_site hc_mix(const arch_fixture & f, const std::string & p, const std::vector<vecd> & X) {
    vecd flat;
    for (const vecd & s : X) {
        flat.insert(flat.end(), s.begin(), s.end());
    }
    const vecd mixes =
        mat_rows(f.at(p + "fn.weight"), (size_t) (E * HC), 0, (size_t) (HC * (HC + 2)), rms_of(flat, nullptr, 1e-6));
    const std::vector<float> & sc = f.at(p + "scale.weight");
    const std::vector<float> & b = f.at(p + "base.weight");
    const double eps = 1e-6;
    hc_site h;
    for (int64_t i = 0; i < HC; i++) {
        // pre lies just above 0 to just above 1, and post between 0 and 2. A projected value and
        // base of 0 give pre 0.5 and post 1, so the sublayer output is then added unchanged.
        h.pre.push_back(sigm(mixes[(size_t) i] * sc[0] + b[(size_t) i]) + eps);
        h.post.push_back(2.0 * sigm(mixes[(size_t) (HC + i)] * sc[1] + b[(size_t) (HC + i)]));
    }
    double(&c)[HC][HC] = h.comb;
    for (int64_t i1 = 0; i1 < HC; i1++) {
        // Softmax over the new streams for each old stream. Taking the largest logit off first
        // keeps every exponent at or below 0, so exp cannot overflow.
        double mx = -1e300, sum = 0.0;
        for (int64_t i0 = 0; i0 < HC; i0++) {
            // The mixing values start after the 8 pre and post ones, with the new stream running
            // fastest: i0 = 1 and i1 = 2 read index 8 + 1 + 8 = 17.
            const size_t k = (size_t) (2 * HC + i0 + HC * i1);
            c[i0][i1] = mixes[k] * sc[2] + b[k];
            mx = std::max(mx, c[i0][i1]);
        }
        for (int64_t i0 = 0; i0 < HC; i0++) {
            c[i0][i1] = std::exp(c[i0][i1] - mx);
            sum += c[i0][i1];
        }
        for (int64_t i0 = 0; i0 < HC; i0++) {
            // Keeps each entry above zero even where the softmax underflows, before the balancing
            // divides by sums.
            c[i0][i1] = c[i0][i1] / sum + eps;
        }
    }
    // Scales the entries of each new stream so that they add up to about 1 over the old streams.
    auto cols = [&]() {
        for (int64_t i0 = 0; i0 < HC; i0++) {
            double sum = 0.0;
            for (int64_t i1 = 0; i1 < HC; i1++) {
                sum += c[i0][i1];
            }
            for (int64_t i1 = 0; i1 < HC; i1++) {
                c[i0][i1] /= sum + eps;
            }
        }
    };
    cols();
    // Starts at 1 because the softmax and the first cols() make up the first of the three
    // iterations the key asks for. Each pass ends with cols(), so the sums per new stream are the
    // more exact ones.
    for (int it = 1; it < 3; it++) {
        for (int64_t i1 = 0; i1 < HC; i1++) {
            double sum = 0.0;
            for (int64_t i0 = 0; i0 < HC; i0++) {
                sum += c[i0][i1];
            }
            for (int64_t i0 = 0; i0 < HC; i0++) {
                c[i0][i1] /= sum + eps;
            }
        }
        cols();
    }
    return h;
}

// Weighted sum of the streams into one E-wide row. The weights are not divided by their total, so
// four weights of 0.5 on equal streams double the row.
inline vecd hc_collapse(const std::vector<vecd> & X, const vecd & w) {
    vecd y((size_t) E, 0.0);
    for (int64_t s = 0; s < HC; s++) {
        for (int64_t i = 0; i < E; i++) {
            y[(size_t) i] += X[(size_t) s][(size_t) i] * w[(size_t) s];
        }
    }
    return y;
}

// Each new stream is the sublayer output times its post weight plus a mix of the old streams. X
// and h must be the pair the sublayer's input was made from.
inline std::vector<vecd> hc_post(const vecd & y, const std::vector<vecd> & X, const hc_site & h) {
    std::vector<vecd> out((size_t) HC, vecd((size_t) E, 0.0));
    for (int64_t i = 0; i < HC; i++) {
        for (int64_t e = 0; e < E; e++) {
            double v = y[(size_t) e] * h.post[(size_t) i];
            for (int64_t j = 0; j < HC; j++) {
                v += h.comb[i][j] * X[(size_t) j][(size_t) e];
            }
            out[(size_t) i][(size_t) e] = v;
        }
    }
    return out;
}

// SwiGLU with the gate values clamped above at L before the SiLU and the up values to [-L, L].
inline vecd swiglu_ref(const std::vector<float> & g, const std::vector<float> & u, const std::vector<float> & d,
                       size_t o, const vecd & x, double L) {
    const vecd gv = mat_rows(g, (size_t) E, o * (size_t) FFE, (size_t) FFE, x);
    const vecd uv = mat_rows(u, (size_t) E, o * (size_t) FFE, (size_t) FFE, x);
    vecd a((size_t) FFE);
    for (size_t i = 0; i < a.size(); i++) {
        // Clamping comes before the SiLU. With L = 0.75, a gate of 2 becomes 0.75 and gives 0.75 *
        // 0.679 = 0.509, and an up value of -3 becomes -0.75, for a product of about -0.382.
        const double gc = std::min(gv[i], L);
        a[i] = gc * sigm(gc) * std::max(-L, std::min(uv[i], L));
    }
    return mat_rows(d, (size_t) FFE, o * (size_t) E, (size_t) E, a);
}

// Which layer a reference runs and the weights that close it.
struct d4_ref_layer {
    std::string prefix = "blk.0.";
    bool hashed = false;   // experts from the token table (else by the selection bias)
    // Naming another norm and head closes the same computation with a next-n block's own tensors.
    std::string norm = "output_norm.weight";
    std::string head = "output.weight";
};

// Logits of one uncompressed window layer over the streams X (per token, HC rows of E) at
// positions 0, 1, ..., through the output stream head and the given norm and head.
inline std::vector<vecd> d4_layer_reference(const arch_fixture & f, const d4_spec & s,
                                            const std::vector<int32_t> & toks, std::vector<std::vector<vecd>> X,
                                            const d4_ref_layer & lr) {
    const size_t T = toks.size();
    const std::string & p = lr.prefix;
    // The attention site's weights are kept per token, because the second loop needs them again to
    // put the attention output back into the streams.
    std::vector<hc_site> ha(T);
    std::vector<vecd> q(T), kv(T);
    for (size_t t = 0; t < T; t++) {
        ha[t] = hc_mix(f, p + "hc_attn_", X[t]);
        const vecd h = rms_of(hc_collapse(X[t], ha[t].pre), &f.at(p + "attn_norm.weight"), 1e-6);
        const vecd qn = rms_of(mat_rows(f.at(p + "attn_q_a.weight"), (size_t) E, 0, (size_t) QR, h),
                               &f.at(p + "attn_q_a_norm.weight"), 1e-6);
        const vecd qf = mat_rows(f.at(p + "attn_q_b.weight"), (size_t) QR, 0, (size_t) (DK * NH), qn);
        for (int64_t hd = 0; hd < NH; hd++) {
            // Each head is normalised by itself and without weights before it is rotated;
            // normalising all four together would give other scales.
            vecd head(qf.begin() + hd * DK, qf.begin() + (hd + 1) * DK);
            head = rms_of(head, nullptr, 1e-6);
            rope_tail(head.data(), (int32_t) t, 1.0);
            q[t].insert(q[t].end(), head.begin(), head.end());
        }
        kv[t] = rms_of(mat_rows(f.at(p + "attn_kv.weight"), (size_t) E, 0, (size_t) DK, h),
                       &f.at(p + "attn_kv_a_norm.weight"), 1e-6);
        // Rotates the row once although it is also the value, which is why the attention output
        // has to be turned back below.
        rope_tail(kv[t].data(), (int32_t) t, 1.0);
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < T; t++) {
        vecd att;
        for (int64_t hd = 0; hd < NH; hd++) {
            std::vector<double> sc;
            std::vector<size_t> js;
            for (size_t j = 0; j <= t; j++) {
                // The window is 8 tokens including the current one, matching the n_swa default:
                // token 10 sees tokens 3 to 10.
                if (t - j >= 8) {
                    continue;
                }
                double d = 0.0;
                for (int64_t i = 0; i < DK; i++) {
                    d += q[t][(size_t) (hd * DK + i)] * kv[j][(size_t) i];
                }
                sc.push_back(d / std::sqrt((double) DK));
                js.push_back(j);
            }
            const double sink = f.at(p + "attn_sinks.weight")[(size_t) hd];
            // The sink takes part in the maximum, so its own exponent cannot overflow when it
            // exceeds every score.
            double mx = sink, sum = 0.0;
            for (double v : sc) {
                mx = std::max(mx, v);
            }
            // The sink adds to the divisor but contributes no value, so the weights of the visible
            // tokens add up to less than 1.
            sum = std::exp(sink - mx);
            for (double & v : sc) {
                v = std::exp(v - mx);
                sum += v;
            }
            vecd o((size_t) DK, 0.0);
            for (size_t a = 0; a < js.size(); a++) {
                for (int64_t i = 0; i < DK; i++) {
                    o[(size_t) i] += sc[a] / sum * kv[js[a]][(size_t) i];
                }
            }
            // Turning back by the current position leaves the value of token j rotated by j - t,
            // so the output depends on distance and not on absolute position.
            rope_tail(o.data(), (int32_t) t, -1.0);
            att.insert(att.end(), o.begin(), o.end());
        }
        // Each output group reads its own 64 values, two heads: group 1 applies rows 8 to 15 to
        // att[64] up to att[127].
        const size_t W = (size_t) (DK * NH / OG);
        vecd oa;
        for (int64_t g = 0; g < OG; g++) {
            const vecd part =
                mat_rows(f.at(p + "attn_output_a.weight"), W, (size_t) (g * OLR), (size_t) OLR, att, (size_t) g * W);
            oa.insert(oa.end(), part.begin(), part.end());
        }
        const vecd a_out = mat_rows(f.at(p + "attn_output_b.weight"), (size_t) (OLR * OG), 0, (size_t) E, oa);
        const std::vector<vecd> Xa = hc_post(a_out, X[t], ha[t]);

        // Worked out from the streams after attention, so this site's weights cannot be computed
        // in the first loop.
        const hc_site hf = hc_mix(f, p + "hc_ffn_", Xa);
        const vecd fn = rms_of(hc_collapse(Xa, hf.pre), &f.at(p + "ffn_norm.weight"), 1e-6);
        const vecd lg = mat_rows(f.at(p + "ffn_gate_inp.weight"), (size_t) E, 0, (size_t) NEXP, fn);
        vecd probs((size_t) NEXP);
        for (size_t e = 0; e < probs.size(); e++) {
            // Square root of the softplus: a logit of 0 gives sqrt(ln 2), about 0.833. The
            // reference computes this gating whatever s.gating says.
            probs[e] = std::sqrt(std::log1p(std::exp(lg[e])));
        }
        std::vector<int64_t> ids;
        if (lr.hashed) {
            for (int64_t k = 0; k < NUSED; k++) {
                // The table picks the experts without looking at the scores, but their shares
                // below still come from probs.
                ids.push_back(s.tid2eid(toks[t], k));
            }
        } else {
            // The bias affects only which experts are picked; the shares use the scores without
            // it.
            const std::vector<float> & bias = f.at(p + "exp_probs_b.bias");
            std::vector<int64_t> order((size_t) NEXP);
            for (int64_t e = 0; e < NEXP; e++) {
                order[(size_t) e] = e;
            }
            std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
                return probs[(size_t) a] + bias[(size_t) a] > probs[(size_t) b] + bias[(size_t) b];
            });
            ids.assign(order.begin(), order.begin() + NUSED);
        }
        // Shares are taken over the picked experts alone: scores 0.6 and 0.2 give 0.75 and 0.25,
        // and after the scale of 1.5 they weigh 1.125 and 0.375.
        double wsum = 0.0;
        for (int64_t id : ids) {
            wsum += probs[(size_t) id];
        }
        vecd y((size_t) E, 0.0);
        for (int64_t id : ids) {
            const vecd eo = swiglu_ref(f.at(p + "ffn_gate_exps.weight"), f.at(p + "ffn_up_exps.weight"),
                                       f.at(p + "ffn_down_exps.weight"), (size_t) id, fn, 0.75);
            for (size_t i = 0; i < y.size(); i++) {
                y[i] += probs[(size_t) id] / wsum * 1.5 * eo[i];
            }
        }
        // The shared expert is added at full weight, without the 1.5 scale or a share.
        const vecd sh = swiglu_ref(f.at(p + "ffn_gate_shexp.weight"), f.at(p + "ffn_up_shexp.weight"),
                                   f.at(p + "ffn_down_shexp.weight"), 0, fn, s.clamp_shexp ? 0.5 : 0.75);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += sh[i];
        }
        const std::vector<vecd> Xf = hc_post(y, Xa, hf);

        vecd flat;
        for (const vecd & v : Xf) {
            flat.insert(flat.end(), v.begin(), v.end());
        }
        const vecd m =
            mat_rows(f.at("output_hc_fn.weight"), (size_t) (E * HC), 0, (size_t) HC, rms_of(flat, nullptr, 1e-6));
        // The closing collapse uses sigmoid weights like pre at a site, but all streams share a
        // single scale and nothing is mixed back.
        vecd w((size_t) HC);
        for (int64_t i = 0; i < HC; i++) {
            w[(size_t) i] =
                sigm(m[(size_t) i] * f.at("output_hc_scale.weight")[0] + f.at("output_hc_base.weight")[(size_t) i]) +
                1e-6;
        }
        const vecd e = rms_of(hc_collapse(Xf, w), &f.at(lr.norm), 1e-6);
        // A plain product: a scale tensor stored beside the head is not applied.
        logits.push_back(mat_rows(f.at(lr.head), (size_t) E, 0, (size_t) NV, e));
    }
    return logits;
}

// A one-layer model: every stream starts as the token's embedding row.
inline std::vector<vecd> d4_reference(const arch_fixture & f, const d4_spec & s, const std::vector<int32_t> & toks) {
    std::vector<std::vector<vecd>> X;
    for (int32_t t : toks) {
        // All four streams start as equal copies, so they differ only once the first site has
        // mixed them.
        X.emplace_back((size_t) HC, row_of(f.at("token_embd.weight"), E, t));
    }
    d4_ref_layer lr;
    // Block 0 has a token table exactly when n_hash is at least 1, so this picks the routing data
    // that d4_fixture wrote.
    lr.hashed = s.n_hash > 0;
    return d4_layer_reference(f, s, toks, X, lr);
}

}   // namespace d4_test
