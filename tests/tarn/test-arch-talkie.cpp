// talkie: weightless RMS norms, a gain per query head after the rotation, the normed input
// embedding re-added by every layer and scaled logits, against a scalar reference; batch splits.
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Writes a small seeded model file, runs it through the real loader and context, and compares the
// rows that come back with a double-precision forward pass written out step by step. One
// talkie_spec drives both sides: talkie_file turns it into metadata and tensors, and ref_talkie
// reads those same tensors back by name, so a mismatch points at the computation and not at the
// weights. The tests also run the reference without the embedding skip, which shows whether that
// term really reaches the logits.
struct talkie_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t n_layer = 3;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    float logit_scale = 0.5f;
    float layer_scale = 0.0f;   // every layer's skip scale when fixed, else seeded (fixed_scale false)
    bool fixed_scale = false;
    float eps = 1e-5f;
    // The division has to be exact: the defaults give 16 / 2 = 8, and the Q, K, V and output
    // matrices are all sized in multiples of it.
    uint32_t hd() const { return n_embd / n_head; }
};

// Shapes give the input width first, so {E, nkv * hd} maps a row of E values to nkv * hd values;
// ref_matvec relies on the same layout.
arch_fixture talkie_file(const talkie_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "talkie";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".logit_scale", s.logit_scale);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv, F = s.n_ff;
    // Spreads of one over the root of the input width (0.25 for 16) keep a product about as large
    // as its input, so the values neither blow up nor fade across layers.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 2);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // A layer uses seed to seed + 8, so a step of 20 keeps layers apart: layer 0 takes 10 to
        // 18, layer 1 takes 30 to 38, and 1 and 2 stay with the two global tensors.
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_q.weight", {E, nh * hd}, ie, 0.0f, seed);
        add_arch_weight(f, p + "attn_k.weight", {E, nkv * hd}, ie, 0.0f, seed + 1);
        add_arch_weight(f, p + "attn_v.weight", {E, nkv * hd}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f, seed + 3);
        // One value per query head, centred on 1; the reference indexes it by head as gain[h].
        add_arch_weight(f, p + "attn_q_norm.weight", {1, nh}, 0.5f, 1.0f, seed + 4);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 5);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 6);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 7);
        // A spread of 0 makes the tensor exactly layer_scale in every layer, which is how a test
        // gets a skip of exactly 0.
        if (s.fixed_scale) {
            add_arch_weight(f, p + "layer_output_scale.weight", {1}, 0.0f, s.layer_scale, seed + 8);
        } else {
            add_arch_weight(f, p + "layer_output_scale.weight", {1}, 0.5f, 0.5f, seed + 8);
        }
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// All-ones weights turn the weighted helper into a norm without learned parameters.
vecd rms(const vecd & x, double eps) { return ref_rms_norm(x, std::vector<float>(x.size(), 1.0f), eps); }

struct talkie_out {
    std::vector<vecd> logits, embd;
};

// The model over one sequence; `skip` false leaves out the embedding skip (a plain pre-norm block).
talkie_out ref_talkie(const talkie_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                      bool skip = true) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv;
    std::vector<int32_t> pos(n);
    std::vector<vecd> e0(n), x(n);
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        const std::vector<float> & te = f.at("token_embd.weight");
        // The table is flat with E values per token, so token 3 at E = 16 reads elements 48 to 63.
        // The normed row is kept in e0 because x changes with every layer while the skip needs the
        // original.
        e0[t] = rms(vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E)), s.eps);
        x[t] = e0[t];
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<float> & gain = f.at(p + "attn_q_norm.weight");
        std::vector<vecd> q(n), k(n), v(n);
        // Q, K and V are finished for all tokens before the next loop overwrites x, since
        // attention at one token reads the rows of others.
        for (size_t t = 0; t < n; t++) {
            const vecd u = rms(x[t], s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), u);
            k[t] = ref_matvec(f.at(p + "attn_k.weight"), u);
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), u);
            // Each head is rotated, normalised over its own hd values and then multiplied by its
            // gain.
            for (size_t h = 0; h < nh; h++) {
                ref_rope(&q[t][h * hd], hd, pos[t], 10000.0, true);
                const vecd r = rms(vecd(q[t].begin() + (long) (h * hd), q[t].begin() + (long) ((h + 1) * hd)), s.eps);
                for (size_t i = 0; i < hd; i++) {
                    q[t][h * hd + i] = r[i] * gain[h];
                }
            }
            // K has nkv heads and gets the rotation and the norm but no gain; V is used as
            // projected.
            for (size_t h = 0; h < nkv; h++) {
                ref_rope(&k[t][h * hd], hd, pos[t], 10000.0, true);
                const vecd r = rms(vecd(k[t].begin() + (long) (h * hd), k[t].begin() + (long) ((h + 1) * hd)), s.eps);
                std::copy(r.begin(), r.end(), k[t].begin() + (long) (h * hd));
            }
        }
        // A zero scale removes the term below, so skip = false gives the same result as a file
        // whose scales are all 0.
        const double scale_l = skip ? (double) f.at(p + "layer_output_scale.weight")[0] : 0.0;
        for (size_t t = 0; t < n; t++) {
            // Rising positions make the attention causal: a token sees itself and those before it.
            const vecd att = ref_gqa_attention(q, k, v, pos, t, nh, nkv, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd h = rms(ffn_inp, s.eps);
            const vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), h);
            vecd a(g.size());
            for (size_t i = 0; i < a.size(); i++) {
                a[i] = silu(g[i]) * u[i];
            }
            const vecd y = ref_matvec(f.at(p + "ffn_down.weight"), a);
            for (size_t i = 0; i < E; i++) {
                // The skip joins after the feed-forward residual, outside both norms, and is added
                // anew in each layer.
                x[t][i] = y[i] + ffn_inp[i] + scale_l * e0[t][i];
            }
        }
    }
    talkie_out out;
    for (size_t t = 0; t < n; t++) {
        // The embedding row is stored before the head and the logit scale are applied, so the
        // scale shows up in the logits alone.
        out.embd.push_back(rms(x[t], s.eps));
        vecd l = ref_matvec(f.at("output.weight"), out.embd.back());
        for (double & e : l) {
            e *= s.logit_scale;
        }
        out.logits.push_back(l);
    }
    return out;
}

// Ids index the token table and must stay below n_vocab, 32 here.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// Seeded skip scales with grouped and full KV heads, and skip scales of 0 (a plain pre-norm
// block): logits equal the reference and are split-invariant; the embeddings are the final norm's
// rows, never scaled by the logit scale.
TEST(ArchTalkie, ReferenceSkipScalesAndEmbeddings) {
    model_dir dir;
    struct row {
        const char * name;
        uint32_t n_head_kv;
        bool zero_skip;
        float logit_scale;
    };
    // The first two rows use logit scales other than 1, so embeddings wrongly multiplied by the
    // scale would miss the reference.
    const row rows[] = {{"gqa", 1, false, 0.5f}, {"full-kv", 2, false, 2.0f}, {"no-skip", 2, true, 1.0f}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        talkie_spec s;
        s.n_head_kv = r.n_head_kv;
        // layer_scale keeps its default of 0, so fixing the scale is enough to switch the skip
        // off.
        s.fixed_scale = r.zero_skip;
        s.logit_scale = r.logit_scale;
        const arch_fixture f = talkie_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, std::string("talkie-") + r.name);
        ASSERT_NE(model, nullptr);
        const talkie_out want = ref_talkie(s, f, TOKENS);
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, want.logits), 1e-4);
        // With zero scales the model must also match the skipless reference; with seeded ones it
        // must differ by more than 1e-2, a hundred times the tolerance for a match.
        const talkie_out plain = ref_talkie(s, f, TOKENS, false);
        if (r.zero_skip) {
            EXPECT_LT(max_abs_diff(got, plain.logits), 1e-4);
        } else {
            EXPECT_GT(max_abs_diff(got, plain.logits), 1e-2);
        }
        // Embeddings need a context of their own, and their rows are n_embd wide instead of
        // n_vocab.
        arch_ctx_options o;
        o.embeddings = true;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_embd, true), want.embd), 1e-4);
    }
}

// A single output row (the last layer's gathered rows, skip included) equals the reference; the
// size label of 40 layers.
TEST(ArchTalkie, LastRowAndLabel) {
    model_dir dir;
    talkie_spec s;
    const arch_fixture f = talkie_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "talkie-last");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type, tarn_model_type_code("?B"));
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> row = decode_last_row(ctx.get(), TOKENS, s.n_vocab);
    ASSERT_EQ(row.size(), (size_t) s.n_vocab);
    // The reference still runs every token, since the last row depends on the earlier ones through
    // attention.
    const talkie_out want = ref_talkie(s, f, TOKENS);
    EXPECT_LT(max_abs_diff({row}, {want.logits.back()}), 1e-4);
    // Nothing but the layer count changes, so the label moving from ?B at 3 layers to 13B at 40
    // comes from that count.
    s.n_layer = 40;
    arch_model_ptr big = load_arch_fixture(talkie_file(s), dir, "talkie-40");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->type, tarn_model_type_code("13B"));
}
