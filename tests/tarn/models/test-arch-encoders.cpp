// The encoders against double-precision references. modern-bert: bidirectional attention with
// symmetric windows on all but every third layer, gated erf-GELU blocks, a first layer without its
// norm, and the decision scoring head (three scores per output row, in question-type order), plus
// its loads. neo-bert and eurobert: pre-norm RMS encoders. The BERT family (bert, nomic-bert,
// nomic-bert-moe, jina-bert-v2, jina-bert-v3) on its shared post-norm graph. kokoro: block 0 applied
// n_layer times over a narrow embedding projected to the hidden width.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Eight ids below the 64-entry vocabulary of the specs. The length exceeds the reach of the
// default window, which hides keys more than two positions away, so a window layer gives a
// different result from a global one.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// By default layers 0 to 2 are encoder layers and 3 and 4 are decision layers. Layers 1 and 2 use
// the window and layer 0 is global. Layer 4 would be windowed by the rule of three, so it shows
// that decision layers are excluded. n_dec must not exceed n_layer, or n_reg() wraps around.
struct mb_spec {
    uint32_t n_embd = 32, n_head = 4, n_ff = 24, n_vocab = 64;
    uint32_t n_layer = 5;
    uint32_t n_dec = 2;           // decision blocks (0: a plain encoder)
    uint32_t n_swa = 4;           // 0: no window key
    bool layer0_norm = true;      // "blk.0.attn_norm" in the file
    uint32_t n_token_types = 3;   // written when nonzero
    bool cls_out_bias = true;
    uint32_t n_cls_labels = 0;   // classifier labels written when nonzero
    float eps = 1e-5f;
    uint32_t n_reg() const { return n_layer - n_dec; }
};

// Fills the fixture's file writer with keys and tensors, and the same fixture later hands its
// weights to mb_reference, so model and reference read the same numbers. The fixed seed makes a
// given spec yield the same weights on each run.
arch_fixture make_mb_fixture(const mb_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "modern-bert";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".rope.freq_base", 20000.0f);
    w.add_f32(a + ".attention.layer_norm_epsilon", s.eps);
    w.add_bool(a + ".attention.causal", false);
    // Without a window, both the window size and the separate rope base are left out of the file,
    // and ref_attention then uses 20000 on all layers.
    if (s.n_swa != 0) {
        w.add_u32(a + ".attention.sliding_window", s.n_swa);
        w.add_f32(a + ".rope.freq_base_swa", 10000.0f);
    }
    if (s.n_dec != 0) {
        w.add_u32(a + ".decision.block_count", s.n_dec);
    }
    if (s.n_cls_labels != 0) {
        std::vector<std::string> labels;
        for (uint32_t i = 0; i < s.n_cls_labels; i++) {
            labels.push_back("l" + std::to_string(i));
        }
        w.add_arr(a + ".classifier.output_labels", labels);
    }
    add_test_vocab(w, s.n_vocab);
    if (s.n_token_types != 0) {
        w.add_u32("tokenizer.nabla.token_type_count", s.n_token_types);
    }
    seeded_weights sw(f, 21);
    const int64_t E = s.n_embd;
    sw.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    sw.vec("token_embd_norm.weight", E);
    sw.vec("output_norm.weight", E);
    for (uint32_t il = 0; il < s.n_reg(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Leaving out this tensor is how the file says that layer 0 has no norm. The reference
        // follows by looking the tensor up and passing the row through unchanged when it is
        // absent.
        if (il != 0 || s.layer0_norm) {
            sw.vec(p + "attn_norm.weight", E);
        }
        // One matrix produces the query, key and value one after another, each E wide. The up
        // projection below is also double width: its first n_ff outputs go through GELU and
        // multiply the second n_ff.
        sw.mat(p + "attn_qkv.weight", {E, 3 * E});
        sw.mat(p + "attn_output.weight", {E, E});
        sw.mat(p + "ffn_up.weight", {E, 2 * s.n_ff});
        sw.mat(p + "ffn_down.weight", {s.n_ff, E});
        sw.vec(p + "ffn_norm.weight", E);
    }
    // A plain encoder ends here, with no token-type rows and no scorer tensors. The reference
    // stops at the same point and returns the normed states.
    if (s.n_dec == 0) {
        return f;
    }
    // Decision blocks continue the layer numbering after the encoder. Unlike the encoder blocks
    // they carry biases throughout, and their up projection is only n_ff wide because they have no
    // gate.
    for (uint32_t il = s.n_reg(); il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", E);
        sw.bias(p + "attn_norm.bias", E);
        sw.mat(p + "attn_qkv.weight", {E, 3 * E});
        sw.bias(p + "attn_qkv.bias", 3 * E);
        sw.mat(p + "attn_output.weight", {E, E});
        sw.bias(p + "attn_output.bias", E);
        sw.vec(p + "ffn_norm.weight", E);
        sw.bias(p + "ffn_norm.bias", E);
        sw.mat(p + "ffn_up.weight", {E, s.n_ff});
        sw.bias(p + "ffn_up.bias", s.n_ff);
        sw.mat(p + "ffn_down.weight", {s.n_ff, E});
        sw.bias(p + "ffn_down.bias", E);
    }
    // The tensor keeps three rows, one for each question type, whatever n_token_types says. The
    // load case with two token types therefore changes only the key.
    sw.put("token_types.weight", {E, 3}, 0.5f, 0.0f);
    sw.mat("cls.weight", {E, E});
    sw.bias("cls.bias", E);
    sw.vec("cls.norm.weight", E);
    sw.bias("cls.norm.bias", E);
    // Without labels the scorer has one output, which is what the reference evaluates. With labels
    // its width follows their count, so that the tensor agrees with the key.
    const uint32_t n_out = std::max<uint32_t>(1, s.n_cls_labels);
    sw.mat("cls.output.weight", {E, n_out});
    if (s.cls_out_bias) {
        sw.bias("cls.output.bias", n_out);
    }
    return f;
}

// Row-major product whose row length is x.size(), so x must have the tensor's input width. A null
// b leaves the bias out.
vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, const std::vector<float> * b = nullptr) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[o * x.size() + i] * x[i];
        }
        if (b != nullptr) {
            y[o] += (*b)[o];
        }
    }
    return y;
}

// Uses the variance divided by n, not n - 1, with eps inside the square root so that a constant
// row stays finite. A null b stands for a norm without bias.
vecd lnorm(const vecd & x, const std::vector<float> & w, const std::vector<float> * b, double eps) {
    double mean = 0.0, var = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= (double) x.size();
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double) x.size();
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + (b != nullptr ? (*b)[i] : 0.0);
    }
    return y;
}

// The exact form through erf, unlike gelu_tanh further down. The two are not interchangeable under
// the tight tolerances here.
double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Which layers use the window: every layer not a multiple of 3, except the decision layers.
bool ref_swa(const mb_spec & s, uint32_t il) { return s.n_swa != 0 && il % 3 != 0 && il < s.n_reg(); }

// Bidirectional attention of one layer over rows xs (already normed); rope with NeoX pairs when
// `roped`; keys past the symmetric window hidden on window layers.
std::vector<vecd> ref_attention(const mb_spec & s, const arch_fixture & f, const std::string & p,
                                const std::vector<vecd> & hs, uint32_t il, bool roped, bool biased) {
    const size_t n = hs.size(), E = s.n_embd, H = s.n_head, D = E / H;
    const std::vector<float> * bqkv = biased ? &f.at(p + "attn_qkv.bias") : nullptr;
    std::vector<vecd> q(n), k(n), v(n);
    // The rope base follows the layer kind: 10000 on window layers and 20000 on global ones, the
    // same two values that make_mb_fixture writes to the file.
    const double base = ref_swa(s, il) ? 10000.0 : 20000.0;
    for (size_t t = 0; t < n; t++) {
        const vecd qkv = mv(f.at(p + "attn_qkv.weight"), hs[t], 3 * E, bqkv);
        q[t].assign(qkv.begin(), qkv.begin() + E);
        k[t].assign(qkv.begin() + E, qkv.begin() + 2 * E);
        v[t].assign(qkv.begin() + 2 * E, qkv.end());
        if (roped) {
            for (vecd * r : {&q[t], &k[t]}) {
                for (size_t hh = 0; hh < H; hh++) {
                    double * x = &(*r)[hh * D];
                    // Element i is rotated together with element i + D / 2. With D = 8, pair (0,
                    // 4) turns by t radians, and pair (1, 5) with base 10000 turns by t *
                    // 10000^(-0.25) = 0.1 t. Both old values are read before either is written.
                    for (size_t i = 0; i < D / 2; i++) {
                        const double th = (double) t * std::pow(base, -2.0 * (double) i / (double) D);
                        const double a = x[i], b = x[i + D / 2];
                        x[i] = a * std::cos(th) - b * std::sin(th);
                        x[i + D / 2] = a * std::sin(th) + b * std::cos(th);
                    }
                }
            }
        }
    }
    std::vector<vecd> out(n);
    for (size_t t = 0; t < n; t++) {
        vecd att(E, 0.0);
        for (size_t hh = 0; hh < H; hh++) {
            // Minus infinity marks a key that the window hides, and the softmax below turns it
            // into a weight of 0.
            std::vector<double> sc(n, -INFINITY);
            double mx = -INFINITY;
            for (size_t j = 0; j < n; j++) {
                // The window counts both sides, so n_swa = 4 lets a token see two neighbours each
                // way: token 4 sees tokens 2 to 6. A token always sees itself, so mx is finite and
                // the sum below is at least 1.
                if (ref_swa(s, il) && std::llabs((long long) t - (long long) j) > (long long) (s.n_swa / 2)) {
                    continue;
                }
                double d = 0.0;
                for (size_t i = 0; i < D; i++) {
                    d += q[t][hh * D + i] * k[j][hh * D + i];
                }
                sc[j] = d / std::sqrt((double) D);
                mx = std::max(mx, sc[j]);
            }
            double sum = 0.0;
            for (double & e : sc) {
                e = std::isinf(e) ? 0.0 : std::exp(e - mx);
                sum += e;
            }
            for (size_t j = 0; j < n; j++) {
                for (size_t i = 0; i < D; i++) {
                    att[hh * D + i] += sc[j] / sum * v[j][hh * D + i];
                }
            }
        }
        out[t] = mv(f.at(p + "attn_output.weight"), att, E, biased ? &f.at(p + "attn_output.bias") : nullptr);
    }
    return out;
}

// Per token: the final normed state (no decision blocks) or the three decision scores.
std::vector<vecd> mb_reference(const mb_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, F = s.n_ff;
    std::vector<vecd> x(n, vecd(E));
    for (size_t t = 0; t < n; t++) {
        for (size_t c = 0; c < E; c++) {
            x[t][c] = f.at("token_embd.weight")[(size_t) tokens[t] * E + c];
        }
        x[t] = lnorm(x[t], f.at("token_embd_norm.weight"), nullptr, s.eps);
    }
    for (uint32_t il = 0; il < s.n_reg(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> hs(n);
        for (size_t t = 0; t < n; t++) {
            const std::vector<float> * w = f.find(p + "attn_norm.weight");
            // Only the attention input skips the missing norm. The residual added below is the
            // un-normed x in both cases.
            hs[t] = w != nullptr ? lnorm(x[t], *w, nullptr, s.eps) : x[t];
        }
        const std::vector<vecd> o = ref_attention(s, f, p, hs, il, true, false);
        for (size_t t = 0; t < n; t++) {
            vecd inp(E);
            for (size_t c = 0; c < E; c++) {
                inp[c] = o[t][c] + x[t][c];
            }
            const vecd up =
                mv(f.at(p + "ffn_up.weight"), lnorm(inp, f.at(p + "ffn_norm.weight"), nullptr, s.eps), 2 * F);
            vecd g(F);
            for (size_t i = 0; i < F; i++) {
                // The first half of the up projection is the gate that goes through GELU, and the
                // second half is multiplied by it. Swapping the halves would give a different
                // result.
                g[i] = gelu_erf(up[i]) * up[F + i];
            }
            const vecd d = mv(f.at(p + "ffn_down.weight"), g, E);
            for (size_t c = 0; c < E; c++) {
                x[t][c] = d[c] + inp[c];
            }
        }
    }
    // The final norm runs before the decision blocks, not after them, so the scorer starts from
    // the same states that a plain encoder would return.
    for (size_t t = 0; t < n; t++) {
        x[t] = lnorm(x[t], f.at("output_norm.weight"), nullptr, s.eps);
    }
    if (s.n_dec == 0) {
        return x;
    }
    std::vector<vecd> scores(n);
    // The decision blocks run three times over the same encoder output. Each pass starts from a
    // fresh copy S with the row of its question type added, so no pass affects another.
    for (size_t qt = 0; qt < 3; qt++) {
        std::vector<vecd> S(n, vecd(E));
        for (size_t t = 0; t < n; t++) {
            for (size_t c = 0; c < E; c++) {
                S[t][c] = x[t][c] + f.at("token_types.weight")[qt * E + c];
            }
        }
        for (uint32_t il = s.n_reg(); il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<vecd> hs(n);
            for (size_t t = 0; t < n; t++) {
                hs[t] = lnorm(S[t], f.at(p + "attn_norm.weight"), &f.at(p + "attn_norm.bias"), s.eps);
            }
            // Decision layers attend without rope and with biases. ref_swa is false for them, so
            // no key is hidden.
            const std::vector<vecd> o = ref_attention(s, f, p, hs, il, false, true);
            for (size_t t = 0; t < n; t++) {
                vecd inp(E);
                for (size_t c = 0; c < E; c++) {
                    inp[c] = o[t][c] + S[t][c];
                }
                vecd u = mv(f.at(p + "ffn_up.weight"),
                            lnorm(inp, f.at(p + "ffn_norm.weight"), &f.at(p + "ffn_norm.bias"), s.eps), F,
                            &f.at(p + "ffn_up.bias"));
                // Decision blocks use ReLU, whereas the encoder blocks use a GELU gate.
                for (double & e : u) {
                    e = std::max(0.0, e);
                }
                const vecd d = mv(f.at(p + "ffn_down.weight"), u, E, &f.at(p + "ffn_down.bias"));
                for (size_t c = 0; c < E; c++) {
                    S[t][c] = d[c] + inp[c];
                }
            }
        }
        for (size_t t = 0; t < n; t++) {
            vecd y = lnorm(S[t], f.at("cls.norm.weight"), &f.at("cls.norm.bias"), s.eps);
            y = mv(f.at("cls.weight"), y, E, &f.at("cls.bias"));
            for (double & e : y) {
                e = gelu_erf(e);
            }
            // One score per pass is appended, so scores[t] ends up with three values in
            // question-type order. This needs the output bias in the file, so specs without it can
            // only be used for load checks.
            scores[t].push_back(mv(f.at("cls.output.weight"), y, 1, &f.at("cls.output.bias"))[0]);
        }
    }
    return scores;
}

// Per-token output rows of an embeddings context without pooling; `last_only` asks for the last row.
std::vector<std::vector<float>> encode(tarn_model * model, const std::vector<int32_t> & tokens, size_t width,
                                       bool last_only = false) {
    tarn_context_params p = tarn_context_default_params();
    // The context, batch and micro-batch sizes are equal and larger than the inputs here. A whole
    // sequence fits in one micro-batch, which bidirectional attention needs, because each token
    // also reads the later ones.
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.embeddings = true;
    p.pooling_type = 0;   // none: one row per token
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    arch_context_ptr ctx(tarn_init_from_model(model, p));
    if (ctx == nullptr) {
        // A failure at any step returns an empty list instead of stopping the test. Callers can
        // therefore check for a refused input by testing for no rows.
        return {};
    }
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos pos = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &pos)) {
            return {};
        }
        // With last_only, only the final token asks for an output, but all the tokens still take
        // part in attention.
        tarn_batch_ext_set_output(b.get(), idx, !last_only || i + 1 == tokens.size());
    }
    if (tarn_process(ctx.get(), 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < (last_only ? 1 : tokens.size()); i++) {
        // Rows are looked up by the token's index in the batch, not by the count of outputs, so
        // the single row of last_only is at tokens.size() - 1.
        const float * r = tarn_get_embeddings_ith(ctx.get(), (int32_t) (last_only ? tokens.size() - 1 : i));
        if (r == nullptr) {
            return {};
        }
        rows.emplace_back(r, r + width);
    }
    return rows;
}

}   // namespace

// Encoders and decision models against the reference, with and without a norm on layer 0, with
// and without windows; the window layers follow period 3 dense-first, decision layers global.
TEST(ArchModernBert, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * what;
        uint32_t n_dec, n_swa;
        bool layer0_norm;
    };
    const row rows[] = {
        {"encoder", 0, 4, true},
        {"encoder without windows", 0, 0, true},
        {"encoder, layer 0 unnormed", 0, 4, false},
        {"decision", 2, 4, true},
        {"decision, layer 0 unnormed", 2, 4, false},
    };
    // Each row changes only the decision blocks, the window and the norm of layer 0. The encoder
    // rows set n_dec to 0, which turns all five layers into encoder layers, so layer 4 becomes a
    // window layer there.
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        mb_spec s;
        s.n_dec = r.n_dec;
        s.n_swa = r.n_swa;
        s.layer0_norm = r.layer0_norm;
        const arch_fixture f = make_mb_fixture(s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "modern-bert", &log);
        ASSERT_NE(model, nullptr) << log;
        const tarn_hparams & hp = model->hparams;
        EXPECT_EQ(hp.swa_type, r.n_swa != 0 ? (uint32_t) TARN_SWA_TYPE_SYMMETRIC : (uint32_t) TARN_SWA_TYPE_NONE);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // The loaded window pattern is compared layer by layer with the rule that the
            // reference uses, so a wrong pattern is reported as such and not only as a numeric
            // difference.
            EXPECT_EQ(hp.is_swa(il), ref_swa(s, il)) << il;
        }
        // A decision model returns three scores per token instead of the hidden state, and encode
        // must be given the matching width to copy.
        const size_t width = s.n_dec != 0 ? 3 : s.n_embd;
        EXPECT_EQ(tarn_model_n_embd_out(model.get()), (int32_t) width);
        const auto out = encode(model.get(), TOKENS, width);
        EXPECT_LT(max_abs_diff(out, mb_reference(s, f, TOKENS)), 2e-4);
        if (s.n_dec != 0) {
            // only the last row selected: one row of three scores
            const auto last = encode(model.get(), TOKENS, width, true);
            ASSERT_EQ(last.size(), 1u);
            // Selecting one output must not change its value, so the row is compared with the last
            // row of the full reference.
            EXPECT_LT(max_abs_diff(last, {mb_reference(s, f, TOKENS).back()}), 2e-4);
        }
    }
}

// One table of loads and their exact errors.
TEST(ArchModernBert, LoadTable) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * what;
        std::function<void(mb_spec &)> edit;
        const char * error;
    };
    // The default spec is a decision model with five layers, and each edit changes one property of
    // it. The first makes all five layers decision blocks, which leaves no encoder layer.
    const row rows[] = {
        {"decision blocks = layers", [](mb_spec & s) { s.n_dec = 5; }, "invalid number of decision blocks"},
        {"two token types", [](mb_spec & s) { s.n_token_types = 2; },
         "decision model must have one token type per question type"},
        {"no classifier output bias", [](mb_spec & s) { s.cls_out_bias = false; },
         "decision model is missing the scorer tensors"},
        {"two classifier outputs", [](mb_spec & s) { s.n_cls_labels = 2; },
         "decision model must have one classifier output per question type, not 2"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        mb_spec s;
        r.edit(s);
        std::string log;
        // The same name is used for each case, and a case passes only when no model comes back and
        // the log contains the expected text.
        EXPECT_EQ(load_arch_fixture_quiet(make_mb_fixture(s), dir, "modern-bert-load", &log), nullptr);
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
    struct label_row {
        uint32_t n_layer;
        const char * label;
    };
    // The size label follows the number of layers: 12 and 22 are recognised, and the unrecognised
    // count of 5 gives "?B". No decision blocks are needed for this check.
    for (const label_row & r : {label_row{12, "47M"}, label_row{22, "149M"}, label_row{5, "?B"}}) {
        mb_spec s;
        s.n_layer = r.n_layer;
        s.n_dec = 0;
        arch_model_ptr model = load_arch_fixture_quiet(make_mb_fixture(s), dir, "modern-bert-label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label);
    }
}

// neo-bert: per-token embeddings equal the reference's normed final state; the size label.
TEST(ArchNeoBert, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    // The one description s drives both the generated file and arch_reference, so a changed flag
    // alters the two together. The flags select a fused QKV without bias, a fused up projection
    // and attention in both directions.
    arch_desc s;
    s.arch = "neo-bert";
    s.n_head_kv = s.n_head;
    s.fused_qkv = true;
    s.fused_qkv_bias = false;
    s.fused_up = true;
    s.output_norm_name = "enc.output_norm";
    s.tied_output = true;
    s.causal = false;
    const arch_fixture f = make_arch_fixture(s);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "neo-bert", &log);
    ASSERT_NE(model, nullptr) << log;
    const auto out = encode(model.get(), TOKENS, s.n_embd);
    EXPECT_LT(max_abs_diff(out, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).embd), 2e-4);
    EXPECT_EQ(model->type_name(), "?B");
    // Only the layer count matters for the label, so this model is not run. Its narrow width keeps
    // the 28 layers small.
    s.n_layer = 28;
    s.n_embd = 16;
    s.n_ff = 16;
    arch_model_ptr big = load_arch_fixture_quiet(make_arch_fixture(s), dir, "neo-bert-label");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->type_name(), "250M");
}

// ---- the BERT family: bert, nomic-bert, nomic-bert-moe, jina-bert-v2, jina-bert-v3 ----

namespace {

// One spec describes all five architectures. The arch string decides which tensors and which path
// apply, and the fields marked jina-bert-v2 refine only that variant or, like the norms, add
// optional tensors.
struct nomic_spec {
    std::string arch = "nomic-bert";
    uint32_t n_embd = 32, n_head = 4, n_ff = 24, n_vocab = 64, n_layer = 4;
    uint32_t n_token_types = 2;
    uint32_t moe_every = 2;   // nomic-bert-moe: written when nonzero
    uint32_t n_expert = 4, n_expert_used = 2;
    float eps = 1e-5f;
    bool type_row = true;     // a "token_types" tensor
    bool qk_norm = false;     // jina-bert-v2: Q and K layer norms over the whole width
    bool norm_2 = false;      // jina-bert-v2: "attn_norm_2"
    bool fused_up = false;    // jina-bert-v2: no gate, an up projection of 2 n_ff rows (gate half first)
    bool no_gate = false;     // jina-bert-v2: no gate and an up projection of n_ff rows (plain GELU)
    // Overrides the number of up rows without touching n_ff, which makes it possible to write a
    // width that fits neither the plain nor the fused form.
    uint32_t n_ff_file = 0;   // jina-bert-v2: up rows written instead (0: as above)
    bool moe() const { return arch == "nomic-bert-moe"; }
    // With moe_every = 2, layers 1 and 3 have experts. A value of 0 is tested before the modulo,
    // so it gives no expert layer instead of a division by zero.
    bool moe_layer(uint32_t il) const { return moe() && moe_every != 0 && il % moe_every == 1; }
    bool is(const char * a) const { return arch == a; }
    bool roped() const { return is("nomic-bert") || is("nomic-bert-moe") || is("jina-bert-v3"); }
    // In nomic_reference the expert layers are handled before this is asked, so for nomic-bert-moe
    // it covers only the dense layers in between.
    bool biased_gelu() const { return is("bert") || is("jina-bert-v3") || moe(); }
};

arch_fixture make_nomic_fixture(const nomic_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string & a = s.arch;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".attention.layer_norm_epsilon", s.eps);
    w.add_bool(a + ".attention.causal", false);
    // The value written differs from the 8 that the tests expect after loading, so a loader that
    // used this key would be noticed.
    if (s.is("jina-bert-v2")) {
        w.add_f32(a + ".attention.max_alibi_bias", 2.0f);   // ignored: the encoder always uses 8
    }
    if (s.moe()) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert_used);
        // A spec with 0 leaves the key out instead of writing a zero, and the tests then expect no
        // expert layers at all.
        if (s.moe_every != 0) {
            w.add_u32(a + ".moe_every_n_layers", s.moe_every);
        }
    }
    add_test_vocab(w, s.n_vocab);
    if (s.n_token_types != 0) {
        w.add_u32("tokenizer.nabla.token_type_count", s.n_token_types);
    }
    seeded_weights sw(f, 31);
    // Each norm of this family gets a weight and a bias, because nomic_reference passes both to
    // lnorm at all of its norms.
    auto norm = [&](const std::string & name, int64_t n) {
        sw.put(name + ".weight", {n}, 0.25f, 1.0f);
        sw.put(name + ".bias", {n}, 0.1f, 0.0f);
    };
    const int64_t E = s.n_embd, F = s.n_ff;
    sw.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    // The count key and the tensor are separate: type_row = false keeps the key but drops the
    // tensor, which tests that the row itself is optional.
    if (s.n_token_types != 0 && s.type_row) {
        sw.put("token_types.weight", {E, s.n_token_types}, 0.5f, 0.0f);
    }
    // Only bert has learned positions. The table has 256 rows to match the context length written
    // above.
    if (s.is("bert")) {
        sw.put("position_embd.weight", {E, 256}, 0.5f, 0.0f);
    }
    norm("token_embd_norm", E);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.mat(p + "attn_q.weight", {E, E});
        sw.mat(p + "attn_k.weight", {E, E});
        sw.mat(p + "attn_v.weight", {E, E});
        sw.mat(p + "attn_output.weight", {E, E});
        sw.put(p + "attn_output.bias", {E}, 0.1f, 0.0f);
        if (s.qk_norm) {
            norm(p + "attn_q_norm", E);
            norm(p + "attn_k_norm", E);
        }
        norm(p + "attn_output_norm", E);
        if (s.norm_2) {
            norm(p + "attn_norm_2", E);
        }
        if (s.is("jina-bert-v2")) {
            // With n_ff = 24 this is 24 rows for the separate gate and the gateless form, and 48
            // for the fused form, unless n_ff_file gives another number. Only the separate form
            // also writes a gate tensor, so the fused and plain files differ just in this width.
            const int64_t up = s.n_ff_file != 0 ? s.n_ff_file : (s.fused_up ? 2 * F : F);
            if (!s.fused_up && !s.no_gate) {
                sw.mat(p + "ffn_gate.weight", {E, F});
            }
            sw.mat(p + "ffn_up.weight", {E, up});
            sw.put(p + "ffn_up.bias", {up}, 0.1f, 0.0f);
            sw.mat(p + "ffn_down.weight", {F, E});
            sw.put(p + "ffn_down.bias", {E}, 0.1f, 0.0f);
        } else if (s.moe_layer(il)) {
            // The expert is the outermost dimension, so expert e starts at e * F * E in both
            // weight arrays. Expert layers have no biases.
            sw.mat(p + "ffn_up_exps.weight", {E, F, s.n_expert});
            sw.mat(p + "ffn_down_exps.weight", {F, E, s.n_expert});
            sw.mat(p + "ffn_gate_inp.weight", {E, s.n_expert});
        } else {
            sw.mat(p + "ffn_up.weight", {E, F});
            sw.put(p + "ffn_up.bias", {F}, 0.1f, 0.0f);
            sw.mat(p + "ffn_down.weight", {F, E});
            sw.put(p + "ffn_down.bias", {E}, 0.1f, 0.0f);
            // Only nomic-bert has a gate here. Its file also holds the up and down biases written
            // above, but the gated path of the reference does not add them.
            if (s.is("nomic-bert")) {
                sw.mat(p + "ffn_gate.weight", {E, F});
            }
        }
        norm(p + "layer_output_norm", E);
    }
    return f;
}

// Computed in full double precision, while the backend reads GELU from a half-precision table.
// That is why the comparisons that go through it allow a larger difference.
double gelu_tanh(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

std::vector<vecd> nomic_reference(const nomic_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, D = E / H, F = s.n_ff;
    std::vector<vecd> x(n, vecd(E));
    for (size_t t = 0; t < n; t++) {
        for (size_t c = 0; c < E; c++) {
            x[t][c] = f.at("token_embd.weight")[(size_t) tokens[t] * E + c];
            // All tokens are given type 0, so the first E values of the type table are added to
            // each one. When the tensor is absent nothing is added.
            if (const std::vector<float> * ty = f.find("token_types.weight")) {
                x[t][c] += (*ty)[c];
            }
            // Positions count from 0, so token t takes row t of the table. Token, type and
            // position are summed first and normed together.
            if (const std::vector<float> * pe = f.find("position_embd.weight")) {
                x[t][c] += (*pe)[t * E + c];
            }
        }
        x[t] = lnorm(x[t], f.at("token_embd_norm.weight"), &f.at("token_embd_norm.bias"), s.eps);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            q[t] = mv(f.at(p + "attn_q.weight"), x[t], E);
            k[t] = mv(f.at(p + "attn_k.weight"), x[t], E);
            v[t] = mv(f.at(p + "attn_v.weight"), x[t], E);
            // The query and key norms cover the whole width E and run before the split into heads.
            // Norming each head separately would give other values.
            if (s.qk_norm) {
                q[t] = lnorm(q[t], f.at(p + "attn_q_norm.weight"), &f.at(p + "attn_q_norm.bias"), s.eps);
                k[t] = lnorm(k[t], f.at(p + "attn_k_norm.weight"), &f.at(p + "attn_k_norm.bias"), s.eps);
            }
            for (vecd * r : {&q[t], &k[t]}) {
                // The same answer holds for both vectors, so an architecture without rope leaves
                // the loop at once with q and k unchanged.
                if (!s.roped()) {
                    break;
                }
                for (size_t hh = 0; hh < H; hh++) {
                    double * y = &(*r)[hh * D];
                    for (size_t i = 0; i < D / 2; i++) {
                        const double th = (double) t * std::pow(10000.0, -2.0 * (double) i / (double) D);
                        const double a0 = y[i], b0 = y[i + D / 2];
                        y[i] = a0 * std::cos(th) - b0 * std::sin(th);
                        y[i + D / 2] = a0 * std::sin(th) + b0 * std::cos(th);
                    }
                }
            }
        }
        std::vector<vecd> next(n);
        for (size_t t = 0; t < n; t++) {
            vecd att(E, 0.0);
            for (size_t hh = 0; hh < H; hh++) {
                std::vector<double> sc(n);
                double mx = -INFINITY, sum = 0.0;
                for (size_t j = 0; j < n; j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < D; i++) {
                        d += q[t][hh * D + i] * k[j][hh * D + i];
                    }
                    sc[j] = d / std::sqrt((double) D);
                    // The penalty is subtracted after scaling and grows with the distance in
                    // either direction. With H = 4 the slopes are 1/4, 1/16, 1/64 and 1/256, so
                    // head 0 lowers a key three positions away by 0.75.
                    if (s.is("jina-bert-v2")) {
                        // ALiBi with a maximum bias of 8: head slopes 2^(-8 (h + 1) / H) for H a power of 2
                        sc[j] -=
                            std::pow(2.0, -8.0 * (double) (hh + 1) / (double) H) * std::fabs((double) t - (double) j);
                    }
                    mx = std::max(mx, sc[j]);
                }
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j < n; j++) {
                    for (size_t i = 0; i < D; i++) {
                        att[hh * D + i] += sc[j] / sum * v[j][hh * D + i];
                    }
                }
            }
            // This is a post-norm block: the attention input was x itself, and the norm comes only
            // after the residual has been added.
            vecd h = mv(f.at(p + "attn_output.weight"), att, E, &f.at(p + "attn_output.bias"));
            for (size_t c = 0; c < E; c++) {
                h[c] += x[t][c];
            }
            h = lnorm(h, f.at(p + "attn_output_norm.weight"), &f.at(p + "attn_output_norm.bias"), s.eps);
            // The layer input is added a second time to the already normed result, and the sum
            // gets its own norm. Without norm_2 the feed-forward part starts from the first norm.
            if (s.norm_2) {
                for (size_t c = 0; c < E; c++) {
                    h[c] += x[t][c];
                }
                h = lnorm(h, f.at(p + "attn_norm_2.weight"), &f.at(p + "attn_norm_2.bias"), s.eps);
            }
            vecd y(E, 0.0);
            if (s.is("jina-bert-v2")) {
                const vecd u = mv(f.at(p + "ffn_up.weight"), h, s.fused_up ? 2 * F : F, &f.at(p + "ffn_up.bias"));
                vecd m(F);
                if (s.no_gate) {
                    for (size_t i = 0; i < F; i++) {
                        m[i] = gelu_tanh(u[i]);
                    }
                } else {
                    // In the fused form the gate is the first F rows of u, bias included, and the
                    // values are the rows from F on. In the separate form the gate has its own
                    // matrix without bias, and u is only F long.
                    const vecd g = s.fused_up ? vecd(u.begin(), u.begin() + F) : mv(f.at(p + "ffn_gate.weight"), h, F);
                    for (size_t i = 0; i < F; i++) {
                        m[i] = gelu_tanh(g[i]) * u[s.fused_up ? F + i : i];
                    }
                }
                y = mv(f.at(p + "ffn_down.weight"), m, E, &f.at(p + "ffn_down.bias"));
            } else if (s.moe_layer(il)) {
                // The softmax runs over all the experts before the best are picked, and the kept
                // weights are not rescaled. With probabilities 0.5, 0.3, 0.15 and 0.05 and two
                // experts used, the weights stay 0.5 and 0.3 and add up to 0.8.
                const vecd logit = mv(f.at(p + "ffn_gate_inp.weight"), h, s.n_expert);
                const double m = *std::max_element(logit.begin(), logit.end());
                vecd prob(s.n_expert);
                double z = 0.0;
                for (size_t e = 0; e < s.n_expert; e++) {
                    prob[e] = std::exp(logit[e] - m);
                    z += prob[e];
                }
                std::vector<size_t> order(s.n_expert);
                for (size_t e = 0; e < s.n_expert; e++) {
                    order[e] = e;
                }
                // The stable sort gives the lower expert index precedence when two probabilities
                // are equal, so the choice is deterministic.
                std::stable_sort(order.begin(), order.end(), [&](size_t a0, size_t b0) { return prob[a0] > prob[b0]; });
                for (size_t r = 0; r < s.n_expert_used; r++) {
                    const size_t e = order[r];
                    vecd u(F, 0.0);
                    for (size_t o = 0; o < F; o++) {
                        for (size_t i = 0; i < E; i++) {
                            u[o] += (double) f.at(p + "ffn_up_exps.weight")[e * F * E + o * E + i] * h[i];
                        }
                        u[o] = gelu_tanh(u[o]);
                    }
                    for (size_t o = 0; o < E; o++) {
                        double d = 0.0;
                        for (size_t i = 0; i < F; i++) {
                            d += (double) f.at(p + "ffn_down_exps.weight")[e * E * F + o * F + i] * u[i];
                        }
                        y[o] += prob[e] / z * d;
                    }
                }
            } else if (s.biased_gelu()) {
                vecd u = mv(f.at(p + "ffn_up.weight"), h, F, &f.at(p + "ffn_up.bias"));
                for (double & e : u) {
                    e = gelu_tanh(e);
                }
                y = mv(f.at(p + "ffn_down.weight"), u, E, &f.at(p + "ffn_down.bias"));
            } else {
                vecd g = mv(f.at(p + "ffn_gate.weight"), h, F);
                const vecd u = mv(f.at(p + "ffn_up.weight"), h, F);
                for (size_t i = 0; i < F; i++) {
                    // This is SiLU, g times the sigmoid of g, as the gate on the up projection.
                    g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
                }
                y = mv(f.at(p + "ffn_down.weight"), g, E);
            }
            // The residual is h, the normed attention result, and not the layer input x. The last
            // norm of the layer then covers the sum.
            for (size_t c = 0; c < E; c++) {
                y[c] += h[c];
            }
            next[t] = lnorm(y, f.at(p + "layer_output_norm.weight"), &f.at(p + "layer_output_norm.bias"), s.eps);
        }
        x = next;
    }
    return x;
}

}   // namespace

// Both nomic encoders against the reference; the experts sit on layers 1, 3, ... with
// "moe_every_n_layers" 2 and nowhere with 0.
TEST(ArchNomicBert, MatchesReferenceAndRoutesEveryNthLayer) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * arch;
        uint32_t moe_every;
    };
    for (const row & r : {row{"nomic-bert", 0}, row{"nomic-bert-moe", 2}, row{"nomic-bert-moe", 0}}) {
        SCOPED_TRACE(std::string(r.arch) + " every " + std::to_string(r.moe_every));
        nomic_spec s;
        s.arch = r.arch;
        s.moe_every = r.moe_every;
        const arch_fixture f = make_nomic_fixture(s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "nomic", &log);
        ASSERT_NE(model, nullptr) << log;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // Whether a layer has experts is read from the presence of its routing tensor. The
            // check on s.moe() keeps the expectation false for the plain nomic-bert row.
            EXPECT_EQ(model->layers[il].ffn_gate_inp != nullptr, s.moe() && r.moe_every == 2 && il % 2 == 1) << il;
        }
        const auto out = encode(model.get(), TOKENS, s.n_embd);
        // GELU runs through the backend's half-precision table
        EXPECT_LT(max_abs_diff(out, nomic_reference(s, f, TOKENS)), s.moe() ? 5e-3 : 2e-4);
    }
}

// Without a token-type count the load fails naming the architecture.
TEST(ArchNomicBert, NeedsTokenTypeCount) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"nomic-bert", "nomic-bert-moe"}) {
        nomic_spec s;
        s.arch = arch;
        // A count of 0 makes the fixture leave out both the key and the type tensor.
        s.n_token_types = 0;
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(make_nomic_fixture(s), dir, "nomic-types", &log), nullptr);
        // Including the full architecture name in the expected text ties the error to the model
        // being loaded, because the two names differ only in their ending.
        EXPECT_NE(log.find(std::string(arch) + " model needs to define token type count"), std::string::npos) << log;
    }
}

// The other members of the family on the shared graph: bert (learned positions, token-type row
// optional), jina-bert-v2 (ALiBi, Q/K norms, second attention norm, gated or fused GEGLU) and
// jina-bert-v3 (rope, no type row needed).
TEST(ArchBertFamily, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * label;
        nomic_spec s;
    };
    // Each spec starts from the defaults with only the architecture set, so the lines after it
    // show exactly what each variant changes.
    auto spec = [](const char * arch) {
        nomic_spec s;
        s.arch = arch;
        return s;
    };
    nomic_spec bert_no_types = spec("bert");
    // The file still declares two token types but has no tensor for them, and the reference then
    // adds no type row.
    bert_no_types.type_row = false;
    nomic_spec v2 = spec("jina-bert-v2");
    v2.qk_norm = true;
    v2.norm_2 = true;
    nomic_spec v2_fused = spec("jina-bert-v2");
    // The fused and plain variants leave out the Q/K norms and the second attention norm, so
    // together with v2 they cover these tensors both present and absent.
    v2_fused.fused_up = true;
    nomic_spec v2_plain = spec("jina-bert-v2");
    v2_plain.no_gate = true;
    nomic_spec v3_one_type = spec("jina-bert-v3");
    v3_one_type.n_token_types = 1;
    v3_one_type.type_row = false;
    const row rows[] = {
        {"bert", spec("bert")},
        {"bert without the type row", bert_no_types},
        {"jina-bert-v2, gate, Q/K norms, second norm", v2},
        {"jina-bert-v2, fused up", v2_fused},
        {"jina-bert-v2, no gate, plain GELU", v2_plain},
        {"jina-bert-v3", spec("jina-bert-v3")},
        {"jina-bert-v3, one type, no type row", v3_one_type},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const arch_fixture f = make_nomic_fixture(r.s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "bert-family", &log);
        ASSERT_NE(model, nullptr) << log;
        if (r.s.is("jina-bert-v2")) {
            EXPECT_EQ(model->hparams.f_max_alibi_bias, 8.0f);
            EXPECT_TRUE(model->hparams.use_alibi);
        }
        const auto out = encode(model.get(), TOKENS, r.s.n_embd);
        // An empty result means that encode failed, so the row count is checked before the values
        // are compared.
        ASSERT_EQ(out.size(), TOKENS.size());
        // GELU runs through the backend's half-precision table
        EXPECT_LT(max_abs_diff(out, nomic_reference(r.s, f, TOKENS)), 5e-3);
    }
}

// Two sequences in one micro-batch each equal the sequence alone (attention stays within its
// sequence); the embedding norm carries layer 0.
TEST(ArchBertFamily, SequencesApartAndNames) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"bert", "jina-bert-v2", "jina-bert-v3"}) {
        SCOPED_TRACE(arch);
        nomic_spec s;
        s.arch = arch;
        arch_model_ptr model = load_arch_fixture_quiet(make_nomic_fixture(s), dir, "bert-seqs");
        ASSERT_NE(model, nullptr);
        // The lengths differ, and both sequences number their positions from 0. A token that could
        // see the other sequence would get a different result from the run where its sequence is
        // alone.
        const std::vector<int32_t> a = {5, 17, 2, 40}, b = {9, 33, 61};
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_seq_max = 2;
        p.n_threads = 4;
        p.n_threads_batch = 4;
        p.embeddings = true;
        p.pooling_type = 0;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        // The context keeps a pointer to this log for its callback. The log is declared first so
        // that it outlives the context.
        arch_name_log log;
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = &log;
        arch_context_ptr ctx(tarn_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        arch_batch_ptr batch(tarn_batch_ext_init(ctx.get()));
        // All tokens of sequence 0 are added before those of sequence 1, so the output rows come
        // back as four rows of a followed by three rows of b.
        for (int seq = 0; seq < 2; seq++) {
            const std::vector<int32_t> & toks = seq == 0 ? a : b;
            for (size_t i = 0; i < toks.size(); i++) {
                const int32_t idx = tarn_batch_ext_add_token(batch.get(), seq, toks[i]);
                const tarn_pos pos = (tarn_pos) i;
                ASSERT_GE(idx, 0);
                ASSERT_TRUE(tarn_batch_ext_set_pos_multi(batch.get(), idx, &pos));
                tarn_batch_ext_set_output(batch.get(), idx, true);
            }
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, batch.get()), 0);
        std::vector<std::vector<float>> rows;
        for (size_t i = 0; i < a.size() + b.size(); i++) {
            const float * r = tarn_get_embeddings_ith(ctx.get(), (int32_t) i);
            ASSERT_NE(r, nullptr);
            rows.emplace_back(r, r + s.n_embd);
        }
        const auto ra = encode(model.get(), a, s.n_embd);
        const auto rb = encode(model.get(), b, s.n_embd);
        // The split at 4 is the length of a. Both sides run the same model, so the tolerance is
        // much tighter than against the double-precision reference.
        EXPECT_LT(max_abs_diff(std::vector<std::vector<float>>(rows.begin(), rows.begin() + 4), ra), 1e-5);
        EXPECT_LT(max_abs_diff(std::vector<std::vector<float>>(rows.begin() + 4, rows.end()), rb), 1e-5);
        EXPECT_TRUE(log.saw("inp_norm-0"));
        EXPECT_TRUE(log.saw("inp_embd"));
    }
}

// jina-bert-v2's fused up projection (gate half first, no bias on that half) equals a separate
// gate with the same weights.
TEST(ArchBertFamily, JinaFusedGegluEqualsSeparateGate) {
    real_kv_cache_class kv;
    model_dir dir;
    nomic_spec sep;
    sep.arch = "jina-bert-v2";
    const arch_fixture fs = make_nomic_fixture(sep);
    // the fused file: every tensor of the separate one, the up projection and its bias joined
    arch_fixture ff;
    {
        // The keys repeat those of the separate file, apart from the maximum ALiBi bias, which is
        // left out here. The loaded bias must therefore be the same with and without that key for
        // the two outputs to agree.
        nabf_writer & w = ff.w;
        const std::string a = "jina-bert-v2";
        w.add_str("general.architecture", a);
        w.add_u32(a + ".context_length", 256);
        w.add_u32(a + ".embedding_length", sep.n_embd);
        w.add_u32(a + ".block_count", sep.n_layer);
        w.add_u32(a + ".attention.head_count", sep.n_head);
        w.add_u32(a + ".attention.head_count_kv", sep.n_head);
        w.add_u32(a + ".feed_forward_length", sep.n_ff);
        w.add_f32(a + ".attention.layer_norm_epsilon", sep.eps);
        w.add_bool(a + ".attention.causal", false);
        add_test_vocab(w, sep.n_vocab);
        w.add_u32("tokenizer.nabla.token_type_count", sep.n_token_types);
        // The tensors are taken from the separate fixture's weights, which hold names and values
        // but are not used for shapes here. Each shape is rebuilt from the tensor's name and its
        // element count.
        for (const auto & kv_w : fs.weights) {
            const std::string & name = kv_w.first;
            // The gate is not copied under its own name, because its rows are joined into the up
            // projection below. Its absence is also what distinguishes the fused file.
            if (name.find("ffn_gate.weight") != std::string::npos) {
                continue;
            }
            std::vector<float> v = kv_w.second;
            std::vector<int64_t> ne;
            if (name.find("ffn_up.weight") != std::string::npos) {
                const std::string p = name.substr(0, name.size() - std::string("ffn_up.weight").size());
                // Rows are stored one after another, so appending the up values to the gate values
                // stacks the two matrices: rows 0 to 23 are the gate and rows 24 to 47 the
                // original up projection.
                v = fs.at(p + "ffn_gate.weight");
                v.insert(v.end(), kv_w.second.begin(), kv_w.second.end());
                ne = {(int64_t) sep.n_embd, 2 * (int64_t) sep.n_ff};
            } else if (name.find("ffn_up.bias") != std::string::npos) {
                // The separate gate has no bias, so its half of the joined bias is zero. This case
                // must come before the general bias case, which would keep the old length.
                v.assign(sep.n_ff, 0.0f);
                v.insert(v.end(), kv_w.second.begin(), kv_w.second.end());
                ne = {2 * (int64_t) sep.n_ff};
            } else if (name.size() > 5 &&
                       (name.rfind(".bias") == name.size() - 5 || name.find("norm.weight") != std::string::npos)) {
                ne = {(int64_t) v.size()};
            } else if (name.find("ffn_down.weight") != std::string::npos) {
                // The down projection is the one matrix whose rows are n_ff long. The matrices
                // that reach the last case have rows of n_embd values, so their row count is the
                // size divided by n_embd, such as 2 for the type table.
                ne = {(int64_t) sep.n_ff, (int64_t) sep.n_embd};
            } else {
                ne = {(int64_t) sep.n_embd, (int64_t) (v.size() / sep.n_embd)};
            }
            w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        }
    }
    arch_model_ptr ms = load_arch_fixture_quiet(fs, dir, "jina-sep");
    arch_model_ptr mf = load_arch_fixture_quiet(ff, dir, "jina-fused");
    ASSERT_NE(ms, nullptr);
    ASSERT_NE(mf, nullptr);
    // These two checks confirm that the model really took the fused form. Otherwise the comparison
    // below could pass without testing it.
    EXPECT_EQ(mf->layers[0].ffn_gate, nullptr);
    EXPECT_EQ(mf->layers[0].ffn_up->ne[1], 2 * (int64_t) sep.n_ff);
    const auto a = encode(ms.get(), TOKENS, sep.n_embd);
    const auto b = encode(mf.get(), TOKENS, sep.n_embd);
    ASSERT_EQ(a.size(), TOKENS.size());
    ASSERT_EQ(b.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(a, b), 1e-5);
}

// Load checks: jina-bert-v3 and bert need a token-type count; jina-bert-v2's up projection must be
// n_ff or 2 n_ff wide; bert's size labels.
TEST(ArchBertFamily, LoadTable) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * label;
        nomic_spec s;
        const char * error;   // null: loads
    };
    nomic_spec v3 = nomic_spec();
    v3.arch = "jina-bert-v3";
    v3.n_token_types = 0;
    nomic_spec bert = nomic_spec();
    bert.arch = "bert";
    bert.n_token_types = 0;
    nomic_spec v2 = nomic_spec();
    v2.arch = "jina-bert-v2";
    v2.fused_up = true;
    // With n_ff = 24, 36 rows are 1.5 times n_ff, which is neither of the two widths that the
    // expected message allows.
    v2.n_ff_file = 36;
    const row rows[] = {
        {"jina-bert-v3 without types", v3, "jina-bert-v3 model needs to define token type count"},
        {"bert without types", bert, "bert model needs to define token type count"},
        {"jina-bert-v2 up of 1.5 n_ff", v2, "NABLA_ASSERT(n_ffn_up == n_ff || n_ffn_up == n_ff * 2) failed"},
    };
    // All three cases must end as a failed load with the text in the log. That includes the
    // assertion, which must not end the test process.
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(make_nomic_fixture(r.s), dir, "bert-load", &log), nullptr);
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
    nomic_spec small = nomic_spec();
    small.arch = "bert";
    // Three layers are enough to get the "17M" label, whatever the width, so this model is loaded
    // but never run.
    small.n_layer = 3;
    arch_model_ptr m = load_arch_fixture_quiet(make_nomic_fixture(small), dir, "bert-17m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type_name(), "17M");
}

// eurobert: the pre-norm RMS encoder with rope and SiLU-gated blocks equals the reference's normed
// final state; the size label.
TEST(ArchEuroBert, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    // As in the neo-bert test, s configures both the file and the reference. Turning causal off
    // therefore lifts the mask on both sides.
    arch_desc s;
    s.arch = "eurobert";
    s.neox = true;
    s.tied_output = true;
    s.causal = false;
    const arch_fixture f = make_arch_fixture(s);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "eurobert", &log);
    ASSERT_NE(model, nullptr) << log;
    const auto out = encode(model.get(), TOKENS, s.n_embd);
    EXPECT_LT(max_abs_diff(out, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).embd), 2e-4);
    EXPECT_EQ(model->type_name(), "?B");
}

//
// kokoro: a narrow token and position embedding projected up, then block 0 applied n_layer times
//

namespace {

// n_embd_tok is the width at which embeddings are summed and normed, n_embd the width of the
// block. n_layer counts how often the one stored block is applied, and n_ctx_train is also the
// number of rows in the position table.
struct kokoro_spec {
    uint32_t n_embd = 16, n_embd_tok = 8, n_head = 2, n_ff = 24, n_layer = 3, n_vocab = 32, n_ctx_train = 16;
    bool pos_table = true;
    float eps = 1e-5f;
};

arch_fixture make_kokoro_fixture(const kokoro_spec & s) {
    arch_fixture f;
    arch_desc keys;
    keys.arch = "kokoro";
    keys.n_embd = s.n_embd;
    keys.n_layer = s.n_layer;
    keys.n_head = s.n_head;
    keys.n_head_kv = s.n_head;
    keys.n_ff = s.n_ff;
    keys.n_vocab = s.n_vocab;
    keys.n_ctx_train = s.n_ctx_train;
    keys.layer_norm = true;
    keys.eps = s.eps;
    add_arch_keys(f.w, keys);
    const int64_t E = s.n_embd, T = s.n_embd_tok;
    seeded_weights sw(f, 11);
    // The token table is stored at the full width E although the embedding step uses only the
    // first T values of a row. The full width is needed because the same table also serves as the
    // output head.
    sw.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    if (s.pos_table) {
        sw.put("position_embd.weight", {T, s.n_ctx_train}, 0.5f, 0.0f);
    }
    sw.vec("token_embd_norm.weight", T);
    sw.bias("token_embd_norm.bias", T);
    sw.mat("token_embd_proj.weight", {T, E});
    sw.bias("token_embd_proj.bias", E);
    // Only block 0 is written, even though the block count in the keys is 3 by default.
    sw.mat("blk.0.attn_q.weight", {E, E});
    sw.mat("blk.0.attn_k.weight", {E, E});
    sw.mat("blk.0.attn_v.weight", {E, E});
    sw.mat("blk.0.attn_output.weight", {E, E});
    sw.bias("blk.0.attn_output.bias", E);
    sw.vec("blk.0.attn_output_norm.weight", E);
    sw.bias("blk.0.attn_output_norm.bias", E);
    sw.mat("blk.0.ffn_up.weight", {E, s.n_ff});
    sw.bias("blk.0.ffn_up.bias", s.n_ff);
    sw.mat("blk.0.ffn_down.weight", {s.n_ff, E});
    sw.bias("blk.0.ffn_down.bias", E);
    sw.vec("blk.0.layer_output_norm.weight", E);
    sw.bias("blk.0.layer_output_norm.bias", E);
    return f;
}

// Hidden rows after the last application of block 0 (bidirectional attention, no rope).
std::vector<vecd> kokoro_reference(const kokoro_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, T = s.n_embd_tok, H = s.n_head, D = E / H;
    const std::vector<float> & te = f.at("token_embd.weight");
    const std::vector<float> & pe = f.at("position_embd.weight");
    std::vector<vecd> x(n);
    for (size_t t = 0; t < n; t++) {
        vecd row(T);
        for (size_t i = 0; i < T; i++) {
            // The row offset uses the full width E and the position offset uses T. With E = 16 and
            // T = 8, token 3 contributes elements 48 to 55 of the token table.
            row[i] = (double) te[(size_t) tokens[t] * E + i] + pe[t * T + i];
        }
        // The norm works on the narrow sum, before the projection widens it to E. With T equal to
        // E the steps are the same and the projection is square.
        row = lnorm(row, f.at("token_embd_norm.weight"), &f.at("token_embd_norm.bias"), s.eps);
        x[t] = mv(f.at("token_embd_proj.weight"), row, E, &f.at("token_embd_proj.bias"));
    }
    // The same blk.0 weights are used in each round, and only x changes from one to the next.
    for (uint32_t il = 0; il < s.n_layer; il++) {
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            q[t] = mv(f.at("blk.0.attn_q.weight"), x[t], E);
            k[t] = mv(f.at("blk.0.attn_k.weight"), x[t], E);
            v[t] = mv(f.at("blk.0.attn_v.weight"), x[t], E);
        }
        std::vector<vecd> out(n);
        for (size_t t = 0; t < n; t++) {
            vecd att(E, 0.0);
            for (size_t h = 0; h < H; h++) {
                std::vector<double> sc(n);
                double mx = -1e300, sum = 0.0;
                for (size_t j = 0; j < n; j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < D; i++) {
                        d += q[t][h * D + i] * k[j][h * D + i];
                    }
                    // There is no rope and no position bias here, so position enters only through
                    // the table added at the start.
                    sc[j] = d / std::sqrt((double) D);
                    mx = std::max(mx, sc[j]);
                }
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j < n; j++) {
                    for (size_t i = 0; i < D; i++) {
                        att[h * D + i] += sc[j] / sum * v[j][h * D + i];
                    }
                }
            }
            vecd a = mv(f.at("blk.0.attn_output.weight"), att, E, &f.at("blk.0.attn_output.bias"));
            for (size_t i = 0; i < E; i++) {
                a[i] += x[t][i];
            }
            // Post-norm as in the BERT family: the residual is added before the norm, and h is in
            // turn the residual of the feed-forward part below.
            const vecd h = lnorm(a, f.at("blk.0.attn_output_norm.weight"), &f.at("blk.0.attn_output_norm.bias"), s.eps);
            vecd up = mv(f.at("blk.0.ffn_up.weight"), h, s.n_ff, &f.at("blk.0.ffn_up.bias"));
            for (double & u : up) {
                u = gelu_tanh(u);
            }
            vecd y = mv(f.at("blk.0.ffn_down.weight"), up, E, &f.at("blk.0.ffn_down.bias"));
            for (size_t i = 0; i < E; i++) {
                y[i] += h[i];
            }
            out[t] = lnorm(y, f.at("blk.0.layer_output_norm.weight"), &f.at("blk.0.layer_output_norm.bias"), s.eps);
        }
        x = out;
    }
    return x;
}

// kokoro has its own tokens because its vocabulary has 32 entries and TOKENS contains larger ids.
// Six tokens also stay within the 16 positions of the table.
const std::vector<int32_t> KOKORO_TOKENS = {3, 17, 9, 30, 0, 22};

}   // namespace

// A narrower and a full-width embedding both equal the reference; block 0 runs three times under
// the layer indices 0, 1, 2, and the logits come from the token table.
TEST(ArchKokoro, MatchesReferenceWithBlockZeroRepeated) {
    model_dir dir;
    // The second width equals n_embd, which covers the case where the token row is used whole.
    for (uint32_t n_embd_tok : {8u, 16u}) {
        SCOPED_TRACE(n_embd_tok);
        kokoro_spec s;
        s.n_embd_tok = n_embd_tok;
        const arch_fixture f = make_kokoro_fixture(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "kokoro");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, tarn_model_type_code("?B"));
        const std::vector<std::vector<float>> rows = encode(model.get(), KOKORO_TOKENS, s.n_embd);
        ASSERT_EQ(rows.size(), KOKORO_TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, kokoro_reference(s, f, KOKORO_TOKENS)), 2e-3);
    }
    kokoro_spec s;
    arch_model_ptr model = load_arch_fixture_quiet(make_kokoro_fixture(s), dir, "kokoro-names");
    ASSERT_NE(model, nullptr);
    // The log is declared before the context whose options refer to it, so it is still alive while
    // the context exists.
    arch_name_log log;
    arch_ctx_options o = log.options();
    o.embeddings = true;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), KOKORO_TOKENS, {}, {KOKORO_TOKENS.size()}, s.n_embd, true).size(),
              KOKORO_TOKENS.size());
    // The names carry the index of the round, not of the stored block. Seeing indices 0, 1 and 2
    // and never 3 shows that the block ran exactly n_layer times.
    for (const char * name : {"kqv_out-0", "kqv_out-1", "kqv_out-2", "inp_proj-0", "ffn_inp-2"}) {
        EXPECT_TRUE(log.saw(name)) << name;
    }
    EXPECT_FALSE(log.saw("kqv_out-3"));
    // The data pointers are compared, so this holds only when the head shares the token table's
    // storage and not when it is an equal copy.
    EXPECT_EQ(model->output->data, model->tok_embd->data);
}

// The position table has n_ctx_train rows: a position past it fails the decode instead of reading
// past the table; a file without the table does not load.
TEST(ArchKokoro, PositionTableBoundsAndPresence) {
    model_dir dir;
    kokoro_spec s;
    arch_model_ptr model = load_arch_fixture_quiet(make_kokoro_fixture(s), dir, "kokoro-bounds");
    ASSERT_NE(model, nullptr);
    // One input fills positions 0 to 15 exactly, and the other adds position 16, the first without
    // a row. Both fit the 64-token context that encode creates, so the context size cannot be what
    // makes the longer one fail.
    std::vector<int32_t> fits(s.n_ctx_train), past(s.n_ctx_train + 1);
    for (size_t i = 0; i < past.size(); i++) {
        past[i] = (int32_t) (i % s.n_vocab);
        if (i < fits.size()) {
            fits[i] = past[i];
        }
    }
    EXPECT_EQ(encode(model.get(), fits, s.n_embd).size(), fits.size());
    // An empty result is how encode reports the failed decode.
    EXPECT_TRUE(encode(model.get(), past, s.n_embd).empty());

    s.pos_table = false;
    std::string log;
    EXPECT_EQ(load_arch_fixture_quiet(make_kokoro_fixture(s), dir, "kokoro-nopos", &log), nullptr);
    // The message must name the missing tensor, so that a load failing for some other reason does
    // not pass.
    EXPECT_NE(log.find("position_embd.weight"), std::string::npos) << log;
}
