// ricursive: windowed rotary layers and global unroped layers, sandwich norms, per-head Q/K norms,
// a clamped SwiGLU (silu(min(gate, L)) times up clamped to [-L, L]), an optional attention-output
// gate and value-residual blend, against a scalar reference; batch splits, the rope bases of the
// windowed layers and the loader's validation table with its exact texts.
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// One spec drives both ric_file, which writes the model, and ref_ric, which recomputes it, so a
// setting changed here reaches both sides of a comparison. The defaults give heads of 16 / 2 = 8
// values, one K/V head shared by two query heads, and a window of 3 that is shorter than the 7
// test tokens, so windowed and global layers attend to different rows.
struct ric_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t n_layer = 4;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    uint32_t n_swa = 3;
    int pattern_kind = 2;   // 0: no key, 1: scalar `period`, 2: the `pattern` array
    uint32_t period = 5;
    // Layer 2 is the one global layer by default. slides() indexes this without a bounds check, so
    // with pattern_kind 2 it needs n_layer entries before slides() is called.
    std::vector<int32_t> pattern = {1, 1, 0, 1};
    std::vector<int32_t> rope;    // "rope_pattern" when not empty
    std::vector<float> clamp;     // "swiglu_clamp": empty none, one value a scalar, else an array
    std::vector<bool> gate;       // layers with "attn_gate" (empty: none)
    std::vector<bool> vres;       // layers with "attn_vres_lambda" (empty: none)
    float freq_base_swa = 0.0f;   // written when nonzero
    uint32_t value_length = 0;    // written (with key_length 8) when nonzero
    bool tied = false;
    float eps = 1e-5f;
    // Integer division: n_embd must be a multiple of n_head. It ignores value_length, so the
    // tensors keep this head size even when the metadata says otherwise.
    uint32_t hd() const { return n_embd / n_head; }
    bool slides(uint32_t il) const {
        if (pattern_kind == 2) {
            return pattern[il] != 0;
        }
        // The last layer of each period is global: with p = 5, il = 4 gives 4 != 4, false, and il
        // = 5 gives 0 != 4, true. Without the key a period of 5 is expected too. Four layers would
        // have no global layer under this rule, which is why the load cases that use it take ten.
        const uint32_t p = pattern_kind == 1 ? period : 5;
        return il % p != p - 1;
    }
    // A vector shorter than the layer count answers false for the rest, so {true} means layer 0
    // only and an empty vector means no layer.
    bool has(const std::vector<bool> & v, uint32_t il) const { return il < v.size() && v[il]; }
    // 0 stands for no limit. A single value covers every layer; a longer vector is indexed
    // directly and needs an entry for each layer.
    float limit(uint32_t il) const { return clamp.empty() ? 0.0f : clamp.size() == 1 ? clamp[0] : clamp[il]; }
};

// Writes metadata and weights for one spec. Optional keys and tensors are left out unless the spec
// asks for them, so their absence is tested as well as their values. Nothing is validated here,
// because LoadTable passes inconsistent specs on purpose.
arch_fixture ric_file(const ric_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "ricursive";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".attention.sliding_window", s.n_swa);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    // Kind 0 falls through both branches and leaves the key out.
    if (s.pattern_kind == 1) {
        w.add_u32(a + ".attention.sliding_window_pattern", s.period);
    } else if (s.pattern_kind == 2) {
        w.add_arr(a + ".attention.sliding_window_pattern", s.pattern);
    }
    if (!s.rope.empty()) {
        w.add_arr(a + ".attention.rope_pattern", s.rope);
    }
    // The vector's size picks the key's type: one value becomes a scalar, two or more an array. An
    // array of one entry therefore cannot be expressed.
    if (s.clamp.size() == 1) {
        w.add_f32(a + ".swiglu_clamp", s.clamp[0]);
    } else if (!s.clamp.empty()) {
        w.add_arr(a + ".swiglu_clamp", s.clamp);
    }
    if (s.freq_base_swa != 0.0f) {
        w.add_f32(a + ".rope.freq_base_swa", s.freq_base_swa);
    }
    // 8 is hd() for the default spec, so a value_length of 4 contradicts only the key length. The
    // attn_v tensor below is still written at hd() width.
    if (s.value_length != 0) {
        w.add_u32(a + ".attention.key_length", 8);
        w.add_u32(a + ".attention.value_length", s.value_length);
    }
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv, F = s.n_ff;
    // One over the square root of the input width, 0.25 for E = 16. The attention projections and
    // the untied head use it; tensors with another input width compute their own.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    // A tied model has no output.weight at all; ref_ric then takes token_embd.weight as the head.
    if (!s.tied) {
        add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Layers are 20 seeds apart and the largest offset is 14, so layer 0 uses 10 to 24 and
        // layer 1 starts at 30, clear of seeds 1 to 3 above. Each tensor has a fixed offset, so
        // adding a gate or a blend leaves the seeds of the other tensors unchanged.
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_q.weight", {E, nh * hd}, ie, 0.0f, seed + 1);
        add_arch_weight(f, p + "attn_k.weight", {E, nkv * hd}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_v.weight", {E, nkv * hd}, ie, 0.0f, seed + 3);
        add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f, seed + 4);
        add_arch_weight(f, p + "attn_q_norm.weight", {hd}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, p + "attn_k_norm.weight", {hd}, 0.25f, 1.0f, seed + 6);
        if (s.has(s.gate, il)) {
            add_arch_weight(f, p + "attn_gate.weight", {E, nh * hd}, 2.0f * ie, 0.0f, seed + 7);
        }
        if (s.has(s.vres, il)) {
            // A single raw number per layer; the reference passes it through a sigmoid before
            // blending, so the weight used lies between 0 and 1.
            add_arch_weight(f, p + "attn_vres_lambda.weight", {1}, 1.0f, 0.0f, seed + 8);
        }
        add_arch_weight(f, p + "post_attention_norm.weight", {E}, 0.25f, 1.0f, seed + 9);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 10);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, 3.0f * ie, 0.0f, seed + 11);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, 3.0f * ie, 0.0f, seed + 12);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 13);
        add_arch_weight(f, p + "post_ffw_norm.weight", {E}, 0.25f, 1.0f, seed + 14);
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Norms each run of hd values by itself, with the same hd weights for every head: 16 values with
// hd = 8 are handled as [0, 8) and [8, 16). x.size() must be a multiple of hd, since a shorter
// tail would stay zero in the result.
vecd per_head_rms(const vecd & x, size_t hd, const std::vector<float> & w, double eps) {
    vecd y(x.size());
    for (size_t h = 0; h < x.size() / hd; h++) {
        const vecd r = ref_rms_norm(vecd(x.begin() + (long) (h * hd), x.begin() + (long) ((h + 1) * hd)), w, eps);
        std::copy(r.begin(), r.end(), y.begin() + (long) (h * hd));
    }
    return y;
}

// The model over one sequence. `swa_base`: the rope base of the windowed layers; `step35_clamp`
// uses min(silu(gate), L) in place of silu(min(gate, L)) (what the model must not do).
std::vector<vecd> ref_ric(const ric_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                          double swa_base, bool step35_clamp = false) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv;
    std::vector<int32_t> pos(n);
    std::vector<vecd> x(n), x0(n);
    const std::vector<float> & te = f.at("token_embd.weight");
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        // x is the running state and is overwritten by each layer, while x0 keeps the raw
        // embeddings that the value blend reads in every layer. Token 3 with E = 16 takes the
        // values [48, 64).
        x[t] = x0[t] = vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool swa = s.slides(il);
        // Q, K and V are built for all rows before any attention runs. The second loop overwrites
        // x[t] in place, so computing them there would feed later rows with states that already
        // belong to the next layer.
        std::vector<vecd> q(n), k(n), v(n), h(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            // The per-head norm comes before the rotation below. Its learned weights differ per
            // component, so swapping the two steps would change the result.
            q[t] = per_head_rms(ref_matvec(f.at(p + "attn_q.weight"), h[t]), hd, f.at(p + "attn_q_norm.weight"), s.eps);
            k[t] = per_head_rms(ref_matvec(f.at(p + "attn_k.weight"), h[t]), hd, f.at(p + "attn_k_norm.weight"), s.eps);
            vecd vin = h[t];
            if (s.has(s.vres, il)) {
                const double lam = sigmoid(f.at(p + "attn_vres_lambda.weight")[0]);
                for (size_t i = 0; i < E; i++) {
                    // Interpolates from the raw embedding (lam = 0) to the normed layer input (lam
                    // = 1). Only the value projection sees the blend; Q, K and the output gate
                    // keep reading h.
                    vin[i] = x0[t][i] + lam * (h[t][i] - x0[t][i]);
                }
            }
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), vin);
            // swa is part of the loop condition, so a global layer runs zero rounds and its Q and
            // K stay unrotated.
            for (size_t hh = 0; hh < nh && swa; hh++) {
                ref_rope(&q[t][hh * hd], hd, pos[t], swa_base, true);
            }
            for (size_t hh = 0; hh < nkv && swa; hh++) {
                ref_rope(&k[t][hh * hd], hd, pos[t], swa_base, true);
            }
        }
        const double L = s.limit(il);
        for (size_t t = 0; t < n; t++) {
            vecd att =
                ref_gqa_attention(q, k, v, pos, t, nh, nkv, hd, hd, 1.0 / std::sqrt((double) hd), swa ? s.n_swa : 0);
            // The gate is computed from the normed layer input, not from the attention result. It
            // has one factor per component of the joined heads (nh * hd) and is applied before the
            // output projection.
            if (s.has(s.gate, il)) {
                const vecd g = ref_matvec(f.at(p + "attn_gate.weight"), h[t]);
                for (size_t i = 0; i < att.size(); i++) {
                    att[i] *= sigmoid(g[i]);
                }
            }
            // The second half of the sandwich: the projected attention is normed before the
            // residual is added, and the feed-forward output below is treated the same way.
            const vecd o = ref_rms_norm(ref_matvec(f.at(p + "attn_output.weight"), att),
                                        f.at(p + "post_attention_norm.weight"), s.eps);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd xn = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), xn);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), xn);
            vecd a(g.size());
            for (size_t i = 0; i < a.size(); i++) {
                // A limit of 0 selects the plain SwiGLU. Running it through the clamp would force
                // every up value, and so the whole product, to zero.
                if (L > 0.0) {
                    // With g = 1 and L = 0.3 the model's form gives silu(0.3), about 0.172, while
                    // the other form gives min(0.731, 0.3) = 0.3. The gate is bounded from above
                    // only; the up value is bounded on both sides.
                    const double act = step35_clamp ? std::min(silu(g[i]), L) : silu(std::min(g[i], L));
                    a[i] = act * std::min(std::max(u[i], -L), L);
                } else {
                    a[i] = silu(g[i]) * u[i];
                }
            }
            const vecd y =
                ref_rms_norm(ref_matvec(f.at(p + "ffn_down.weight"), a), f.at(p + "post_ffw_norm.weight"), s.eps);
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    std::vector<vecd> logits;
    const std::vector<float> & head = s.tied ? te : f.at("output.weight");
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(head, ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

// Builds a context with its own rope base and scale, so a test can tell the context's values from
// the model's. The cache is kept in 32-bit floats, which avoids rounding to half precision in a
// comparison with a 1e-4 tolerance.
arch_context_ptr ric_context(tarn_model * model, float freq_base, float freq_scale) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.rope_freq_base = freq_base;
    p.rope_freq_scale = freq_scale;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Every id must be below n_vocab (32), because the reference indexes the embedding table with it
// directly.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9};

}   // namespace

// Plain layers; gated layers with the value blend and per-layer limits (one of them 0: the plain
// SwiGLU); a tied head: each equals the reference and is split-invariant. The limited form is
// silu(min(gate, L)) times the clamped up projection, which a min(silu(gate), L) form misses.
TEST(ArchRicursive, ReferenceGateBlendAndClamp) {
    real_kv_cache_class kv_class;
    model_dir dir;
    struct row {
        const char * name;
        std::vector<bool> gate, vres;
        std::vector<float> clamp;
        bool tied;
    };
    const row rows[] = {
        {"plain", {}, {}, {}, false},
        {"gate-vres-clamp", {true, true, true, true}, {true, true, true, true}, {0.3f, 0.0f, 0.5f, 0.2f}, false},
        {"scalar-clamp-tied", {}, {true, true, true, true}, {0.4f}, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ric_spec s;
        s.gate = r.gate;
        s.vres = r.vres;
        s.clamp = r.clamp;
        s.tied = r.tied;
        const arch_fixture f = ric_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, std::string("ricursive-") + r.name);
        ASSERT_NE(model, nullptr);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // Both flags are checked against the same rule: in this architecture a layer has a
            // rotation exactly when it has a window.
            EXPECT_EQ(model->hparams.is_swa(il), s.slides(il)) << il;
            EXPECT_EQ(model->hparams.has_rope(il), s.slides(il)) << il;
        }
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_ric(s, f, TOKENS, 10000.0)), 1e-4);
        if (!r.clamp.empty()) {
            // Shows that the limits really take effect. If no gate value exceeded its limit, both
            // forms would agree and the check above would pass with either of them.
            EXPECT_GT(max_abs_diff(got, ref_ric(s, f, TOKENS, 10000.0, true)), 1e-3);
        }
    }
}

// Without "rope.freq_base_swa" the windowed layers rotate with the trained base and scale, not the
// context's; with it, with that base.
TEST(ArchRicursive, WindowedLayersRopeBase) {
    real_kv_cache_class kv_class;
    model_dir dir;
    for (float base_swa : {0.0f, 2000.0f}) {
        SCOPED_TRACE(base_swa);
        ric_spec s;
        s.freq_base_swa = base_swa;
        const arch_fixture f = ric_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "ricursive-base");
        ASSERT_NE(model, nullptr);
        // Base 500 and scale 0.5 differ from both expected bases and from the trained scale, so a
        // windowed layer that picked up the context's values would miss the reference.
        arch_context_ptr ctx = ric_context(model.get(), 500.0f, 0.5f);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        const double want_base = base_swa != 0.0f ? base_swa : 10000.0;
        EXPECT_LT(max_abs_diff(got, ref_ric(s, f, TOKENS, want_base)), 1e-4);
        // The counter-check: the output must depend on the base by clearly more than the
        // tolerance, or the match above would prove nothing.
        EXPECT_GT(max_abs_diff(got, ref_ric(s, f, TOKENS, 500.0)), 1e-3);
    }
}

// The loader's rules: windows from a scalar period or none (layers 4 and 9 of 10 global), and each
// refusal with its exact text.
TEST(ArchRicursive, LoadTable) {
    model_dir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char * name;
        // Applied to a fresh default spec, so each row states only what it changes.
        std::function<void(ric_spec &)> edit;
        const char * error;   // null: loads
    };
    // Resizes the pattern along with the layer count, so rows that keep pattern_kind 2 start from
    // a matching length. Rows with another kind never write the pattern.
    auto ten = [](ric_spec & s) {
        s.n_layer = 10;
        s.pattern.assign(10, 1);
    };
    const row rows[] = {
        {"scalar 5", [&](ric_spec & s) { ten(s), s.pattern_kind = 1, s.period = 5; }, nullptr},
        {"no pattern", [&](ric_spec & s) { ten(s), s.pattern_kind = 0; }, nullptr},
        {"negative zero clamp", [&](ric_spec & s) { s.clamp = {-0.0f}; }, nullptr},
        {"wrong length", [&](ric_spec & s) { ten(s), s.pattern.resize(9); },
         "ricursive: sliding_window_pattern has 9 entries, expected 10"},
        {"rotary global layer", [&](ric_spec & s) { ten(s), s.pattern_kind = 1, s.rope.assign(10, 1); },
         "ricursive: layer 4 has RoPE but no sliding window"},
        {"unroped window layer",
         [&](ric_spec & s) {
             // Against the default windows {1, 1, 0, 1} only layer 0 disagrees; layer 2 is global
             // and unroped, as required.
             s.rope = {0, 1, 0, 1};
         },
         "ricursive: layer 0 has no RoPE but a sliding window"},
        {"gate in layer 0 only", [&](ric_spec & s) { s.gate = {true}; },
         "ricursive: attn_gate must be present in all layers or in none (layers 0 and 1 differ)"},
        {"blend missing in layer 2",
         [&](ric_spec & s) {
             s.vres = {true, true, false, true};
         },
         "ricursive: attn_vres_lambda must be present in all layers or in none (layers 0 and 2 differ)"},
        {"NaN clamp",
         [&](ric_spec & s) {
             s.clamp = {0.5f, nan, 0.5f, 0.5f};
         },
         "ricursive: swiglu_clamp for layer 1 must be finite and non-negative, got nan"},
        {"negative clamp", [&](ric_spec & s) { s.clamp = {-1.5f}; },
         "ricursive: swiglu_clamp for layer 0 must be finite and non-negative, got -1.5"},
        {"zero window", [&](ric_spec & s) { s.n_swa = 0; }, "ricursive: sliding_window must be > 0"},
        {"no window layer",
         [&](ric_spec & s) {
             s.pattern = {0, 0, 0, 0};
         },
         "ricursive: no sliding window layer, the model would have no positional encoding"},
        {"unequal head sizes", [&](ric_spec & s) { s.value_length = 4; },
         "ricursive: key_length and value_length must be equal"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ric_spec s;
        r.edit(s);
        std::string errors;
        arch_model_ptr model;
        {
            // The capture lives only in this block, so its lines are copied into errors before it
            // ends. The model is declared outside because the checks below still need it.
            tarn_log_capture log;
            model = load_arch_fixture(ric_file(s), dir, "ricursive-load");
            for (const std::string & l : log.lines()) {
                errors += l;
            }
        }
        if (r.error == nullptr) {
            ASSERT_NE(model, nullptr) << errors;
            for (uint32_t il = 0; il < s.n_layer; il++) {
                EXPECT_EQ(model->hparams.is_swa(il), s.slides(il)) << il;
            }
            // Covers the negative zero row as well as the rows without a clamp; EXPECT_EQ compares
            // with ==, under which -0.0f equals 0.0f.
            EXPECT_EQ(model->hparams.swiglu_clamp[0], 0.0f);
        } else {
            EXPECT_EQ(model, nullptr);
            // A substring search over the joined log, so other messages around the expected text
            // do not matter.
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}
