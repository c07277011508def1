// Decoders with RMS norms (arcee, baichuan, chatglm), parallel blocks (command-r, cohere2) and
// hybrid layers against the scalar reference, batch-split invariance of each, and the wiring each
// one shows by name or at load.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "memory/tarn-batch.h"
#include "context/tarn-context.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Eight ids for the runs over this list; the largest, 57, is below the vocabulary of 64, which the
// references index without a range check. Eight tokens also outrun cohere2's window of 3, so its
// windowed layers have to drop old positions.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

struct decoder_case {
    // Serves as trace text and as the name given to the fixture loader. GraphNames also compares
    // it with "baichuan-40", so a changed label there changes what that test expects.
    std::string label;
    arch_desc s;
    // May be empty. fixture_of tests it before the call, because calling an empty std::function
    // throws std::bad_function_call.
    std::function<void(arch_fixture &)> keys;   // keys beyond the common ones
};

// Only arcee and chatglm set extra flags here. Another name, such as baichuan, gets the defaults
// of arch_desc with just the architecture filled in.
arch_desc rms_spec(const std::string & arch) {
    arch_desc s;
    s.arch = arch;
    if (arch == "arcee") {
        s.relu_sqr_ffn = true;
        s.rope_freqs = true;
    } else if (arch == "chatglm") {
        s.fused_up = true;
    }
    return s;
}

// A baichuan of n_layer tiny layers: rope at 32, ALiBi with maximum bias 8 at 40, neither otherwise.
arch_desc baichuan_spec(uint32_t n_layer) {
    arch_desc s = rms_spec("baichuan");
    s.n_layer = n_layer;
    // At 32 layers the description keeps its rope default. At any other count rope is switched off
    // in every layer, and only 40 adds the ALiBi bias, so 3 layers end up with no position signal
    // at all.
    if (n_layer != 32) {
        s.rope_off.assign(n_layer, true);
        s.alibi_max = n_layer == 40 ? 8.0f : 0.0f;
    }
    return s;
}

// command-r with a logit scale written as given (0: no key); the reference divides by its inverse.
decoder_case command_r_case(float logit_scale, bool write_key, uint32_t n_layer = 2) {
    decoder_case c;
    c.s.arch = "command-r";
    c.s.n_layer = n_layer;
    c.s.layer_norm = true;
    c.s.parallel_residual = true;
    c.s.tied_output = true;
    // A scale of 0.5 becomes a divisor of 2. A scale of 0 must not be inverted; it stays 0, which
    // CommandRLogitScale reads as the mark of an unscaled case.
    c.s.logit_div = logit_scale != 0.0f ? 1.0f / logit_scale : 0.0f;
    // The per-head Q and K norms go in from 64 layers on, since the loader refuses a 64-layer file
    // without them; smaller cases are described without these norms.
    if (n_layer >= 64) {
        c.s.qk_norm = arch_desc::QK_NORM_LAYER_HEAD;
    }
    // Two cases share the scale 0 and differ only in whether the key is written, so the suffix is
    // what tells their traces apart.
    c.label = "command-r scale " + std::to_string(logit_scale) + (write_key ? "" : " (no key)");
    if (write_key) {
        // The scale is captured by value because the function object is called after this function
        // has returned and its parameter is gone.
        c.keys = [logit_scale](arch_fixture & f) { f.w.add_f32("command-r.logit_scale", logit_scale); };
    }
    return c;
}

// cohere2 with the default pattern (layers 0-2 windowed and rotated, layer 3 full without rope).
decoder_case cohere2_case() {
    decoder_case c;
    c.label = "cohere2";
    c.s.arch = "cohere2";
    c.s.n_layer = 4;
    c.s.layer_norm = true;
    c.s.parallel_residual = true;
    c.s.tied_output = true;
    // The window and the layer flags feed the scalar reference, while the keys below feed the
    // model. Both must say 3, or the two sides would mask different positions.
    c.s.n_swa = 3;
    c.s.swa_layer = {true, true, true, false};
    c.s.rope_swa_only = true;
    // The reference divides, so the file's scale of 0.25 appears here as a divisor of 4. A change
    // to either number needs the same change in the other.
    c.s.logit_div = 1.0f / 0.25f;
    c.keys = [](arch_fixture & f) {
        f.w.add_u32("cohere2.attention.sliding_window", 3);
        f.w.add_f32("cohere2.logit_scale", 0.25f);
        // never reaches the rope: every layer rotates with the context's base
        f.w.add_f32("cohere2.rope.freq_base_swa", 500.0f);
    };
    return c;
}

// Both the numeric comparison and the graph-name test walk this list, so a decoder added here must
// also satisfy the name counts in GraphNames.
std::vector<decoder_case> reference_cases() {
    std::vector<decoder_case> cases;
    for (const char * arch : {"arcee", "chatglm"}) {
        cases.push_back({arch, rms_spec(arch), {}});
    }
    for (uint32_t n_layer : {32u, 40u}) {
        cases.push_back({"baichuan-" + std::to_string(n_layer), baichuan_spec(n_layer), {}});
    }
    cases.push_back(command_r_case(0.5f, true));
    cases.push_back(cohere2_case());
    return cases;
}

// Builds the common file first and then lets the case add its own keys. Tests that call
// make_arch_fixture directly therefore get a file without those extra keys.
arch_fixture fixture_of(const decoder_case & c) {
    arch_fixture f = make_arch_fixture(c.s);
    if (c.keys) {
        c.keys(f);
    }
    return f;
}

// How many nodes of each name the computed graphs held, with the names of their sources.
struct name_counts {
    std::map<std::string, int> nodes;
    std::map<std::string, int> sources;
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * self = static_cast<name_counts *>(user_data);
        // Only calls with ask set are counted, so a node reported both before and after its
        // computation would still count once.
        if (ask) {
            self->nodes[nabla_get_name(t)]++;
            // The walk ends at the first empty source slot, so a source placed behind a gap would
            // not be counted.
            for (int i = 0; i < NABLA_MAX_SRC && t->src[i] != nullptr; i++) {
                self->sources[nabla_get_name(t->src[i])]++;
            }
        }
        return false;
    }
    // The options carry a raw pointer to this object. It must stay at the same address for as long
    // as a context made from them can still compute.
    arch_ctx_options options() {
        arch_ctx_options o;
        o.cb_eval = eval;
        o.cb_eval_user_data = this;
        return o;
    }
    int node(const std::string & n) const {
        auto it = nodes.find(n);
        return it == nodes.end() ? 0 : it->second;
    }
};

// A falcon-h1 file: attention (4 heads over 2 KV heads) and a Mamba-2 mixer (d_inner 32, 4 heads
// of 8, 2 groups, state 8) in every layer, a SwiGLU block with biases; `rope_freqs` adds
// frequency factors the architecture must ignore, `tied` leaves out "output".
arch_fixture falcon_h1_file(uint32_t n_layer, bool rope_freqs, bool tied) {
    arch_desc s;
    s.arch = "falcon-h1";
    s.n_layer = n_layer;
    arch_fixture f;
    add_arch_keys(f.w, s);
    // These sizes are repeated as constants in falcon_h1_reference, so the two lists have to
    // change together. The values E, V and FF come from the defaults of arch_desc, which the
    // reference expects to be 32, 64 and 48.
    const int64_t E = s.n_embd, V = s.n_vocab, FF = s.n_ff, DI = 32, DS = 8, NG = 2, H = 4, DC = 4;
    // The convolution covers x together with B and C for each group: 32 + 2 * 2 * 8 = 64 channels.
    const int64_t hd = s.head_dim(), conv = DI + 2 * NG * DS;
    const std::string a = s.arch;
    f.w.add_u32(a + ".ssm.conv_kernel", (uint32_t) DC);
    f.w.add_u32(a + ".ssm.inner_size", (uint32_t) DI);
    f.w.add_u32(a + ".ssm.state_size", (uint32_t) DS);
    f.w.add_u32(a + ".ssm.time_step_rank", (uint32_t) H);
    f.w.add_u32(a + ".ssm.group_count", (uint32_t) NG);
    // A sum over E zero-centred terms grows with the square root of E. The factor 1/sqrt(32),
    // about 0.18, keeps a projection near the size of its input, so activations don't grow from
    // layer to layer.
    const float inv_e = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    // Without this tensor the reference finds no "output.weight" and takes the token embedding as
    // the head, which mirrors what the tied model is expected to do.
    if (!tied) {
        add_arch_weight(f, "output.weight", {E, V}, inv_e, 0.0f, 3);
    }
    if (rope_freqs) {
        // One factor for each rotated pair, so 4 for a head of width 8. It has a seed of its own
        // and shifts no other seed, which leaves the other weights equal to those of the plain
        // file and allows an exact comparison of logits.
        add_arch_weight(f, "rope_freqs.weight", {hd / 2}, 0.5f, 3.0f, 4);
    }
    for (uint32_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Layers start 40 seeds apart and use offsets 0 to 19, so layer 0 takes 100 to 119 and
        // layer 1 takes 140 to 159. No two tensors share a seed, and the top-level ones stay below
        // 100.
        const uint32_t seed = 100 + 40 * il;
        // One projection feeds the whole mixer with 32 + 64 + 4 = 100 outputs. The reference
        // slices it in a fixed order: the gate at 0, the convolved channels at 32 and one time
        // step per head at 96.
        add_arch_weight(f, p + "ssm_in.weight", {E, conv + DI + H}, inv_e, 0.0f, seed);
        add_arch_weight(f, p + "ssm_conv1d.weight", {DC, conv}, 0.5f, 0.0f, seed + 1);
        add_arch_weight(f, p + "ssm_conv1d.bias", {conv}, 0.1f, 0.0f, seed + 2);
        add_arch_weight(f, p + "ssm_dt.bias", {H}, 0.5f, 0.0f, seed + 3);
        // The reference uses this value as it stands in exp(dt * a), with no sign change or
        // exponential before it. It has to be negative for the state to decay, hence the centre of
        // -1.
        add_arch_weight(f, p + "ssm_a", {1, H}, 0.5f, -1.0f, seed + 4);
        add_arch_weight(f, p + "ssm_d", {1, H}, 0.5f, 1.0f, seed + 5);
        // One row of 16 weights for each of the 2 groups; the reference normalises each half of
        // the mixer output on its own with its own row.
        add_arch_weight(f, p + "ssm_norm.weight", {DI / NG, NG}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, p + "ssm_out.weight", {DI, E}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 7);
        add_arch_weight(f, p + "attn_q.weight", {E, hd * s.n_head}, inv_e, 0.0f, seed + 8);
        add_arch_weight(f, p + "attn_k.weight", {E, hd * s.n_head_kv}, inv_e, 0.0f, seed + 9);
        add_arch_weight(f, p + "attn_v.weight", {E, hd * s.n_head_kv}, inv_e, 0.0f, seed + 10);
        add_arch_weight(f, p + "attn_output.weight", {hd * s.n_head, E}, inv_e, 0.0f, seed + 11);
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed + 12);
        // This name has no ".weight" suffix, unlike the other norms, and the reference looks it up
        // in the same form.
        add_arch_weight(f, p + "ffn_norm", {E}, 0.25f, 1.0f, seed + 13);
        add_arch_weight(f, p + "ffn_gate.weight", {E, FF}, inv_e, 0.0f, seed + 14);
        add_arch_weight(f, p + "ffn_down.weight", {FF, E}, 1.0f / std::sqrt((float) FF), 0.0f, seed + 15);
        add_arch_weight(f, p + "ffn_up.weight", {E, FF}, inv_e, 0.0f, seed + 16);
        add_arch_weight(f, p + "ffn_gate.bias", {FF}, 0.1f, 0.0f, seed + 17);
        add_arch_weight(f, p + "ffn_down.bias", {E}, 0.1f, 0.0f, seed + 18);
        add_arch_weight(f, p + "ffn_up.bias", {FF}, 0.1f, 0.0f, seed + 19);
    }
    return f;
}

// A clover_moe file: gated delta-net layers (4 value heads over 2 key heads of width 8, kernel 4)
// and gated attention layers (4 query heads over 2 KV heads of 8), each with 4 experts of width 16
// (2 used) and, with `shared`, a sigmoid-gated shared expert. `keys` writes the layer-choice keys.
struct clover_case {
    // The weights alternate between the two layer kinds, starting with a recurrent one, so at
    // least 2 layers are needed to have both.
    uint32_t n_layer = 4;
    bool shared = true;
    // This changes only the metadata key. The tensors keep the width 4 * 8 = 32, so another value,
    // such as 24, contradicts the head sizes and lets the refusal test reach the dimension check.
    uint32_t inner = 32;
    // The number of query and key heads in the recurrent layers. The 4 value heads share them, so
    // it has to divide 4; with 2, value heads 0 and 2 read key head 0.
    uint32_t n_group = 2;
    // An interval of 2 makes layers 1 and 3 the attention layers, which agrees with the weights
    // that clover_file writes. A replacement that is meant to load must describe the same
    // alternation.
    std::function<void(nabf_writer &)> keys = [](nabf_writer & w) {
        w.add_u32("clover_moe.full_attention_interval", 2);
    };
};

arch_fixture clover_file(const clover_case & c) {
    arch_desc s;
    s.arch = "clover_moe";
    s.n_layer = c.n_layer;
    arch_fixture f;
    add_arch_keys(f.w, s);
    const std::string a = s.arch;
    const int64_t E = s.n_embd, V = s.n_vocab, d = s.head_dim(), H = s.n_head, HKV = s.n_head_kv;
    const int64_t S = 8, H_v = 4, H_k = c.n_group, K = 4, X = 4, F = 16;
    // The convolved width is values plus queries plus keys: 4 * 8 + 2 * 2 * 8 = 64 with two key
    // heads, or 80 with three.
    const int64_t C = H_v * S + 2 * H_k * S;
    f.w.add_u32(a + ".expert_count", (uint32_t) X);
    f.w.add_u32(a + ".expert_used_count", 2);
    f.w.add_u32(a + ".expert_feed_forward_length", (uint32_t) F);
    f.w.add_u32(a + ".expert_shared_count", c.shared ? 1 : 0);
    if (c.shared) {
        f.w.add_u32(a + ".expert_shared_feed_forward_length", (uint32_t) F);
    }
    f.w.add_u32(a + ".ssm.conv_kernel", (uint32_t) K);
    // Written from the case and not from H_v * S, so a test can make the key disagree with the
    // tensor shapes.
    f.w.add_u32(a + ".ssm.inner_size", c.inner);
    f.w.add_u32(a + ".ssm.state_size", (uint32_t) S);
    f.w.add_u32(a + ".ssm.time_step_rank", (uint32_t) H_v);
    f.w.add_u32(a + ".ssm.group_count", (uint32_t) H_k);
    // Runs after the common keys and is the only place where the layer choice is written; an empty
    // body leaves the file with no layer plan at all.
    c.keys(f.w);
    // the layer plan the keys give (the weights follow it; a refused plan writes attention layers)
    std::vector<bool> recr(c.n_layer, false);
    for (uint32_t il = 0; il < c.n_layer; il++) {
        // The plan is computed from the layer number alone and does not look at the keys: layers 0
        // and 2 are recurrent, 1 and 3 use attention. The even and odd test in clover_reference
        // relies on the same rule.
        recr[il] = (il + 1) % 2 != 0;
    }
    const float inv_e = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, V}, inv_e, 0.0f, 3);
    for (uint32_t il = 0; il < c.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 100 + 40 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "post_attention_norm.weight", {E}, 0.25f, 1.0f, seed + 1);
        if (recr[il]) {
            // A single projection holds the query heads, then the key heads, then the value heads.
            // With two key heads they start at channels 0, 16 and 32, and the reference slices
            // them in that order.
            add_arch_weight(f, p + "attn_qkv.weight", {E, C}, inv_e, 0.0f, seed + 2);
            add_arch_weight(f, p + "attn_gate.weight", {E, H_v * S}, inv_e, 0.0f, seed + 3);
            add_arch_weight(f, p + "ssm_conv1d.weight", {K, C}, 0.5f, 0.0f, seed + 4);
            add_arch_weight(f, p + "ssm_dt.bias", {H_v}, 0.5f, 0.0f, seed + 5);
            add_arch_weight(f, p + "ssm_a", {H_v}, 0.5f, -1.0f, seed + 6);
            add_arch_weight(f, p + "ssm_beta.weight", {E, H_v}, inv_e, 0.0f, seed + 7);
            add_arch_weight(f, p + "ssm_alpha.weight", {E, H_v}, inv_e, 0.0f, seed + 8);
            // One weight row of width 8 serves all value heads, because the norm is applied to
            // each head separately.
            add_arch_weight(f, p + "ssm_norm.weight", {S}, 0.25f, 1.0f, seed + 9);
            add_arch_weight(f, p + "ssm_out.weight", {H_v * S, E}, 1.0f / std::sqrt((float) (H_v * S)), 0.0f,
                            seed + 10);
        } else {
            // Twice the usual width, since each head carries its query and its output gate side by
            // side. Head 1 has its query in outputs 16 to 23 and its gate in 24 to 31.
            add_arch_weight(f, p + "attn_q.weight", {E, 2 * d * H}, inv_e, 0.0f, seed + 2);
            add_arch_weight(f, p + "attn_k.weight", {E, d * HKV}, inv_e, 0.0f, seed + 3);
            add_arch_weight(f, p + "attn_v.weight", {E, d * HKV}, inv_e, 0.0f, seed + 4);
            add_arch_weight(f, p + "attn_output.weight", {d * H, E}, 1.0f / std::sqrt((float) (d * H)), 0.0f, seed + 5);
            add_arch_weight(f, p + "attn_q_norm.weight", {d}, 0.25f, 1.0f, seed + 6);
            add_arch_weight(f, p + "attn_k_norm.weight", {d}, 0.25f, 1.0f, seed + 7);
        }
        // The offsets resume at 11 because the recurrent branch above uses up to 10. The
        // feed-forward tensors thus get the same seeds in both kinds of layer and never reuse one.
        add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, inv_e, 0.0f, seed + 11);
        add_arch_weight(f, p + "ffn_gate_exps.weight", {E, F, X}, inv_e, 0.0f, seed + 12);
        add_arch_weight(f, p + "ffn_up_exps.weight", {E, F, X}, inv_e, 0.0f, seed + 13);
        // The value 0.25 is 1/sqrt(16) for the expert width of 16, the same scaling rule as inv_e.
        // It needs an update if F changes.
        add_arch_weight(f, p + "ffn_down_exps.weight", {F, E, X}, 0.25f, 0.0f, seed + 14);
        if (c.shared) {
            // A plain vector, so its product with the hidden state is a single number: one gate
            // value for the whole shared expert.
            add_arch_weight(f, p + "ffn_gate_inp_shexp.weight", {E}, inv_e, 0.0f, seed + 15);
            add_arch_weight(f, p + "ffn_gate_shexp.weight", {E, F}, inv_e, 0.0f, seed + 16);
            add_arch_weight(f, p + "ffn_up_shexp.weight", {E, F}, inv_e, 0.0f, seed + 17);
            add_arch_weight(f, p + "ffn_down_shexp.weight", {F, E}, 0.25f, 0.0f, seed + 18);
        }
    }
    return f;
}

// The falcon-h1 file above in double precision over one sequence (positions 0, 1, ...): per layer
// causal attention (neox rope) and a Mamba-2 mixer on the same normed input, both added to the
// residual, then the SwiGLU block with biases; logits per token.
std::vector<std::vector<double>> falcon_h1_reference(const arch_fixture & f, uint32_t n_layer,
                                                     const std::vector<int32_t> & tokens) {
    using vecd = std::vector<double>;
    const size_t E = 32, H = 4, HKV = 2, HD = 8, FF = 48, V = 64;
    // The derived sizes are 64 convolved channels (CC) and 8 channels per head (HDS). They hold
    // only while the file keeps the sizes set in falcon_h1_file.
    const size_t DI = 32, DS = 8, NG = 2, SH = 4, DC = 4, CC = DI + 2 * NG * DS, HDS = DI / SH;
    const double eps = 1e-5;
    auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
    // Above 20 the term log1p(exp(-v)) that is left out is below 3e-9, far under the test
    // tolerance, and the shortcut keeps exp from overflowing for large arguments.
    auto softplus = [](double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); };
    auto w = [&](uint32_t il, const std::string & n) -> const std::vector<float> & {
        return f.at("blk." + std::to_string(il) + "." + n);
    };
    auto add_to = [](vecd & a, const vecd & b) {
        for (size_t i = 0; i < a.size(); i++) {
            a[i] += b[i];
        }
    };
    // Takes its first argument by value and returns the changed copy, so it can wrap the result of
    // a matrix product directly. The helper above instead adds in place.
    auto plus_bias = [](vecd a, const std::vector<float> & b) {
        for (size_t i = 0; i < a.size(); i++) {
            a[i] += b[i];
        }
        return a;
    };
    // Grows by one entry per token in each layer and is never trimmed, so attention sees the full
    // history, as a causal decoder without a window does.
    std::vector<std::vector<vecd>> keys(n_layer), vals(n_layer);
    // Each channel starts with DC - 1 = 3 zeros. The first token is therefore convolved as if
    // zeros came before it, with no special case for short histories.
    std::vector<std::vector<vecd>> conv(n_layer, std::vector<vecd>(CC, vecd(DC - 1, 0.0)));
    std::vector<vecd> state(n_layer, vecd(SH * HDS * DS, 0.0));
    std::vector<vecd> logits;
    for (size_t t = 0; t < tokens.size(); t++) {
        const std::vector<float> & te = f.at("token_embd.weight");
        // Copies one row of the embedding table: token 4 with width 32 takes elements 128 to 159.
        vecd x(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
        for (uint32_t il = 0; il < n_layer; il++) {
            // Computed once and read by both branches. The mixer must not see the attention
            // result, so x stays unchanged until both outputs are ready.
            const vecd h = ref_rms_norm(x, w(il, "attn_norm.weight"), eps);
            // attention
            vecd q = ref_matvec(w(il, "attn_q.weight"), h);
            vecd k = ref_matvec(w(il, "attn_k.weight"), h);
            // One loop rotates all six heads: indices 0 to 3 are the query heads, and 4 and 5 are
            // key heads 0 and 1. Values are not rotated.
            for (size_t hh = 0; hh < H + HKV; hh++) {
                double * v = hh < H ? &q[hh * HD] : &k[(hh - H) * HD];
                for (size_t i = 0; i < HD / 2; i++) {
                    const double th = (double) t * std::pow(10000.0, -2.0 * (double) i / (double) HD);
                    // Both halves of the pair are read before either is written, since the second
                    // formula still needs the old first element. In a head of width 8, element i
                    // is paired with element i + 4.
                    const double a = v[i], b = v[i + HD / 2];
                    v[i] = a * std::cos(th) - b * std::sin(th);
                    v[i + HD / 2] = a * std::sin(th) + b * std::cos(th);
                }
            }
            // The key is stored already rotated by its own position, so later tokens use it as it
            // is. It goes in before the scores are computed because a token also attends to
            // itself.
            keys[il].push_back(k);
            vals[il].push_back(ref_matvec(w(il, "attn_v.weight"), h));
            vecd att(H * HD, 0.0);
            for (size_t hh = 0; hh < H; hh++) {
                // Two query heads share each KV head: heads 0 and 1 read KV head 0, heads 2 and 3
                // read KV head 1.
                const size_t kh = hh / (H / HKV);
                vecd sc;
                for (size_t j = 0; j <= t; j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        d += q[hh * HD + i] * keys[il][j][kh * HD + i];
                    }
                    sc.push_back(d / std::sqrt((double) HD));
                }
                // Subtracting the largest score leaves the softmax unchanged, but it keeps each
                // exponent at or below 0. The largest term is exactly 1, so the sum can neither
                // overflow nor be zero.
                const double mx = *std::max_element(sc.begin(), sc.end());
                double sum = 0.0;
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j <= t; j++) {
                    for (size_t i = 0; i < HD; i++) {
                        att[hh * HD + i] += sc[j] / sum * vals[il][j][kh * HD + i];
                    }
                }
            }
            const vecd a = ref_matvec(w(il, "attn_output.weight"), att);
            // Mamba-2 mixer: z, then x B C (convolved), then dt per head
            const vecd proj = ref_matvec(w(il, "ssm_in.weight"), h);
            const std::vector<float> & cw = w(il, "ssm_conv1d.weight");
            const std::vector<float> & cb = w(il, "ssm_conv1d.bias");
            vecd xc(CC);
            for (size_t c = 0; c < CC; c++) {
                // The last kernel tap belongs to the current token and tap 0 to the oldest of the
                // three stored ones. Swapping that order would mirror the filter in time.
                double acc = cb[c];
                for (size_t j = 0; j + 1 < DC; j++) {
                    acc += cw[c * DC + j] * conv[il][c][j];
                }
                acc += cw[c * DC + DC - 1] * proj[DI + c];
                xc[c] = silu(acc);
                // The history moves on only after the channel has been convolved. It stores the
                // raw projection, not the SiLU result, because the next token applies the kernel
                // before the activation.
                conv[il][c].erase(conv[il][c].begin());
                conv[il][c].push_back(proj[DI + c]);
            }
            vecd y(DI);
            for (size_t hh = 0; hh < SH; hh++) {
                // The time steps follow the gate and the convolved channels, so head hh is at 96 +
                // hh. Softplus keeps the step positive, which together with a negative ssm_a gives
                // a decay factor below 1.
                const double dt = softplus(proj[DI + CC + hh] + w(il, "ssm_dt.bias")[hh]);
                const double dA = std::exp(dt * w(il, "ssm_a")[hh]);
                // With 4 heads in 2 groups, heads 0 and 1 use the B and C of group 0, and heads 2
                // and 3 those of group 1.
                const size_t g = hh / (SH / NG);
                for (size_t qi = 0; qi < HDS; qi++) {
                    const double xv = xc[hh * HDS + qi];
                    double acc = 0.0;
                    for (size_t n = 0; n < DS; n++) {
                        double & sv = state[il][(hh * HDS + qi) * DS + n];
                        // The old state decays first and then takes in B * x * dt. The output sum
                        // below reads the updated value, so a token influences its own output. For
                        // group g, B starts at channel 32 + 8g and C at 48 + 8g.
                        sv = sv * dA + xc[DI + g * DS + n] * xv * dt;
                        acc += sv * xc[DI + NG * DS + g * DS + n];
                    }
                    // The skip term uses the convolved input scaled by ssm_d. The gate comes from
                    // the first 32 projection outputs, which bypass the convolution.
                    y[hh * HDS + qi] = (acc + xv * w(il, "ssm_d")[hh]) * silu(proj[hh * HDS + qi]);
                }
            }
            const std::vector<float> & nw = w(il, "ssm_norm.weight");
            const size_t GW = DI / NG;
            for (size_t g = 0; g < NG; g++) {
                vecd part(y.begin() + (long) (g * GW), y.begin() + (long) ((g + 1) * GW));
                // Each group of 16 channels is divided by its own RMS. One norm over all 32 would
                // mix the groups and give other values.
                part = ref_rms_norm(
                    part, std::vector<float>(nw.begin() + (long) (g * GW), nw.begin() + (long) ((g + 1) * GW)), eps);
                std::copy(part.begin(), part.end(), y.begin() + (long) (g * GW));
            }
            add_to(x, a);
            add_to(x, ref_matvec(w(il, "ssm_out.weight"), y));
            // SwiGLU with biases
            const vecd fn = ref_rms_norm(x, w(il, "ffn_norm"), eps);
            vecd gt = plus_bias(ref_matvec(w(il, "ffn_gate.weight"), fn), w(il, "ffn_gate.bias"));
            const vecd up = plus_bias(ref_matvec(w(il, "ffn_up.weight"), fn), w(il, "ffn_up.bias"));
            for (size_t i = 0; i < FF; i++) {
                gt[i] = silu(gt[i]) * up[i];
            }
            add_to(x, plus_bias(ref_matvec(w(il, "ffn_down.weight"), gt), w(il, "ffn_down.bias")));
        }
        const vecd hn = ref_rms_norm(x, f.at("output_norm.weight"), eps);
        // A missing tensor is an expected case here, so the lookup is the one that returns null;
        // the other lookups use at() for tensors the file has to contain.
        const std::vector<float> * out = f.find("output.weight");
        vecd l = ref_matvec(out != nullptr ? *out : f.at("token_embd.weight"), hn);
        l.resize(V);
        logits.push_back(l);
    }
    return logits;
}

// The clover_moe file above in double precision over one sequence (positions 0, 1, ...), token by
// token: recurrent layers (causal convolution, L2-normed q and k, the gated delta rule with value
// head h reading key head h mod H_k, the gated RMS norm), gated attention layers (per-head normed
// Q and K, neox rope, sigmoid gate per channel), then the softmax-routed experts (chosen weights
// renormalised) plus the sigmoid-gated shared expert. Logits per token.
std::vector<std::vector<double>> clover_reference(const arch_fixture & f, const clover_case & c,
                                                  const std::vector<int32_t> & tokens) {
    using vecd = std::vector<double>;
    // HK comes from the case, while the other sizes are constants that have to match clover_file.
    // XU is the number of experts used, as written in expert_used_count.
    const size_t E = 32, H = 4, HKV = 2, D = 8, S = 8, HV = 4, HK = c.n_group, KC = 4, X = 4, XU = 2, F = 16;
    const size_t C = HV * S + 2 * HK * S;
    const double eps = 1e-5;
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    auto silu = [&](double v) { return v * sigmoid(v); };
    auto w = [&](size_t il, const std::string & n) -> const std::vector<float> & {
        return f.at("blk." + std::to_string(il) + "." + n);
    };
    auto glu = [&](vecd g, const vecd & u) {
        for (size_t i = 0; i < g.size(); i++) {
            g[i] = silu(g[i]) * u[i];
        }
        return g;
    };
    // Multiplies by the matrix of a single expert inside a stacked tensor. Expert e starts at row
    // e * n_out, so expert 2 with 16 outputs and 32 inputs begins at element 2 * 16 * 32 = 1024.
    auto slab = [](const std::vector<float> & m, size_t e, size_t n_out, const vecd & x) {
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) m[(e * n_out + o) * x.size() + i] * x[i];
            }
        }
        return y;
    };
    // Works on one head in place. D can be read without a capture only because it is a
    // compile-time constant; a size taken from the case, as HK is, would have to be captured.
    auto rope = [](double * v, size_t p) {
        for (size_t i = 0; i < D / 2; i++) {
            const double th = (double) p * std::pow(10000.0, -2.0 * (double) i / (double) D);
            const double a = v[i], b = v[i + D / 2];
            v[i] = a * std::cos(th) - b * std::sin(th);
            v[i + D / 2] = a * std::sin(th) + b * std::cos(th);
        }
    };
    // Indexed by layer, then time step with the oldest first, then channel. The whole projection
    // of a token is one entry, and three zero entries stand for the time before the first token.
    std::vector<std::vector<vecd>> tail(c.n_layer, std::vector<vecd>(KC - 1, vecd(C, 0.0)));
    // Each value head keeps an 8 by 8 matrix that maps a key to a value: rows are value components
    // and columns are key components. It starts at zero, so the first prediction is zero.
    std::vector<vecd> M(c.n_layer, vecd(HV * S * S, 0.0));
    std::vector<std::vector<vecd>> kc(c.n_layer), vc(c.n_layer);
    std::vector<vecd> logits;
    const std::vector<float> & te = f.at("token_embd.weight");
    for (size_t t = 0; t < tokens.size(); t++) {
        vecd x(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
        for (size_t il = 0; il < c.n_layer; il++) {
            const vecd h = ref_rms_norm(x, w(il, "attn_norm.weight"), eps);
            vecd mixed;
            // Has to agree with the alternation in clover_file; otherwise the lookups below would
            // ask for tensors that the layer does not have.
            if (il % 2 == 0) {
                const vecd qkv = ref_matvec(w(il, "attn_qkv.weight"), h);
                const vecd z = ref_matvec(w(il, "attn_gate.weight"), h);
                const vecd beta = ref_matvec(w(il, "ssm_beta.weight"), h);
                const vecd alpha = ref_matvec(w(il, "ssm_alpha.weight"), h);
                const std::vector<float> & kern = w(il, "ssm_conv1d.weight");
                vecd conv(C);
                for (size_t ch = 0; ch < C; ch++) {
                    double acc = qkv[ch] * kern[ch * KC + KC - 1];
                    for (size_t j = 0; j + 1 < KC; j++) {
                        acc += tail[il][j][ch] * kern[ch * KC + j];
                    }
                    conv[ch] = silu(acc);
                }
                // Done after all channels are convolved, as each of them reads the old tail. The
                // entry pushed is the projection before convolution and SiLU, because later tokens
                // filter the raw values.
                tail[il].erase(tail[il].begin());
                tail[il].push_back(qkv);
                auto l2 = [&](size_t at) {
                    vecd v(conv.begin() + (long) at, conv.begin() + (long) (at + S));
                    double ss = 0.0;
                    for (double e : v) {
                        ss += e * e;
                    }
                    // The small constant sits inside the root, so an all-zero vector is divided by
                    // 0.001 and stays zero instead of becoming NaN.
                    for (double & e : v) {
                        e /= std::sqrt(ss + 1e-6);
                    }
                    return v;
                };
                vecd o(HV * S);
                for (size_t hh = 0; hh < HV; hh++) {
                    // Value head 3 with two key heads takes its query at channel 8, its key at 16
                    // + 8 = 24 and its value at 32 + 24 = 56.
                    const vecd q = l2((hh % HK) * S), k = l2(HK * S + (hh % HK) * S);
                    const double * v = conv.data() + 2 * HK * S + hh * S;
                    const double sp = std::log1p(std::exp(alpha[hh] + w(il, "ssm_dt.bias")[hh]));
                    // One decay factor per value head and token: softplus makes the step positive,
                    // and a negative ssm_a then turns it into a factor between 0 and 1.
                    const double decay = std::exp(sp * w(il, "ssm_a")[hh]);
                    const double b = sigmoid(beta[hh]);
                    double * m = M[il].data() + hh * S * S;
                    // The decay comes before the prediction, so the error below is measured
                    // against the decayed memory. Decaying after the update would also shrink what
                    // this token has just written.
                    for (size_t i = 0; i < S * S; i++) {
                        m[i] *= decay;
                    }
                    vecd delta(S);
                    for (size_t j = 0; j < S; j++) {
                        double mk = 0.0;
                        for (size_t i = 0; i < S; i++) {
                            mk += m[j * S + i] * k[i];
                        }
                        // Only the error of the prediction is written, not the value itself. With
                        // b = 1 and a key of length 1, the updated matrix returns exactly v for k,
                        // so a repeated key replaces its old value instead of piling up.
                        delta[j] = b * (v[j] - mk);
                    }
                    vecd oh(S);
                    for (size_t j = 0; j < S; j++) {
                        double acc = 0.0;
                        for (size_t i = 0; i < S; i++) {
                            m[j * S + i] += delta[j] * k[i];
                            // Each element is updated just before it is read, so the output
                            // includes this token's own write. The error in delta was finished
                            // earlier and is not affected.
                            acc += m[j * S + i] * q[i];
                        }
                        oh[j] = acc / std::sqrt((double) S);
                    }
                    // Normalises each head separately and only then applies the SiLU gate, which
                    // comes from its own projection and is neither convolved nor normalised.
                    const vecd n = ref_rms_norm(oh, w(il, "ssm_norm.weight"), eps);
                    for (size_t j = 0; j < S; j++) {
                        o[hh * S + j] = n[j] * silu(z[hh * S + j]);
                    }
                }
                mixed = ref_matvec(w(il, "ssm_out.weight"), o);
            } else {
                const vecd qf = ref_matvec(w(il, "attn_q.weight"), h);
                vecd k = ref_matvec(w(il, "attn_k.weight"), h);
                vecd q(H * D), gate(H * D);
                for (size_t hh = 0; hh < H; hh++) {
                    // Only the query half of each 16-wide block passes through the norm; the gate
                    // half is copied as it is. The rotation follows the norm, and the keys below
                    // keep the same order.
                    const vecd n =
                        ref_rms_norm(vecd(qf.begin() + (long) (hh * 2 * D), qf.begin() + (long) (hh * 2 * D + D)),
                                     w(il, "attn_q_norm.weight"), eps);
                    std::copy(n.begin(), n.end(), q.begin() + (long) (hh * D));
                    std::copy(qf.begin() + (long) (hh * 2 * D + D), qf.begin() + (long) (hh * 2 * D + 2 * D),
                              gate.begin() + (long) (hh * D));
                    rope(q.data() + hh * D, t);
                }
                for (size_t hh = 0; hh < HKV; hh++) {
                    const vecd n = ref_rms_norm(vecd(k.begin() + (long) (hh * D), k.begin() + (long) (hh * D + D)),
                                                w(il, "attn_k_norm.weight"), eps);
                    std::copy(n.begin(), n.end(), k.begin() + (long) (hh * D));
                    rope(k.data() + hh * D, t);
                }
                // Keys are stored after norm and rotation, and the current token is included
                // before scoring, so the loop up to and including t finds an entry for each j.
                kc[il].push_back(k);
                vc[il].push_back(ref_matvec(w(il, "attn_v.weight"), h));
                vecd o(H * D, 0.0);
                for (size_t hh = 0; hh < H; hh++) {
                    const size_t kvh = hh / (H / HKV);
                    vecd sc;
                    for (size_t j = 0; j <= t; j++) {
                        double d = 0.0;
                        for (size_t i = 0; i < D; i++) {
                            d += q[hh * D + i] * kc[il][j][kvh * D + i];
                        }
                        sc.push_back(d / std::sqrt((double) D));
                    }
                    const double mx = *std::max_element(sc.begin(), sc.end());
                    double sum = 0.0;
                    for (double & e : sc) {
                        e = std::exp(e - mx);
                        sum += e;
                    }
                    for (size_t j = 0; j <= t; j++) {
                        for (size_t i = 0; i < D; i++) {
                            o[hh * D + i] += sc[j] / sum * vc[il][j][kvh * D + i];
                        }
                    }
                }
                for (size_t i = 0; i < o.size(); i++) {
                    // The gate acts on each channel of the joined heads before the output
                    // projection, so it can close single channels; after the projection they would
                    // already be mixed.
                    o[i] *= sigmoid(gate[i]);
                }
                mixed = ref_matvec(w(il, "attn_output.weight"), o);
            }
            // Holds the input plus the mixer output. The feed-forward part reads its norm and is
            // later added to this sum, not to the original x.
            vecd r = x;
            for (size_t i = 0; i < E; i++) {
                r[i] += mixed[i];
            }
            const vecd hn = ref_rms_norm(r, w(il, "post_attention_norm.weight"), eps);
            const vecd lg = ref_matvec(w(il, "ffn_gate_inp.weight"), hn);
            const double mx = *std::max_element(lg.begin(), lg.end());
            vecd prob(X);
            double total = 0.0;
            for (size_t e = 0; e < X; e++) {
                prob[e] = std::exp(lg[e] - mx);
                total += prob[e];
            }
            // Lists the four expert indices by hand, so it has to grow along with X.
            std::vector<size_t> order = {0, 1, 2, 3};
            // The stable sort keeps the lower index first when two experts have equal probability,
            // which makes the choice repeatable.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prob[a] > prob[b]; });
            // The share of probability held by the chosen experts. For 0.4 and 0.3 it is 0.7, and
            // the division below turns them into about 0.571 and 0.429, so the weights of the two
            // used experts sum to 1.
            double chosen = 0.0;
            for (size_t k = 0; k < XU; k++) {
                chosen += prob[order[k]] / total;
            }
            vecd y(E, 0.0);
            for (size_t k = 0; k < XU; k++) {
                const size_t e = order[k];
                const vecd m =
                    glu(slab(w(il, "ffn_gate_exps.weight"), e, F, hn), slab(w(il, "ffn_up_exps.weight"), e, F, hn));
                const vecd dn = slab(w(il, "ffn_down_exps.weight"), e, E, m);
                for (size_t i = 0; i < E; i++) {
                    y[i] += dn[i] * prob[e] / total / chosen;
                }
            }
            if (c.shared) {
                const vecd sh =
                    ref_matvec(w(il, "ffn_down_shexp.weight"), glu(ref_matvec(w(il, "ffn_gate_shexp.weight"), hn),
                                                                   ref_matvec(w(il, "ffn_up_shexp.weight"), hn)));
                // The gate weight is a single row, so the product has one element. The shared
                // expert is scaled by it and takes no part in the routing or in the renormalised
                // weights.
                const double g = sigmoid(ref_matvec(w(il, "ffn_gate_inp_shexp.weight"), hn)[0]);
                for (size_t i = 0; i < E; i++) {
                    y[i] += g * sh[i];
                }
            }
            for (size_t i = 0; i < E; i++) {
                x[i] = r[i] + y[i];
            }
        }
        logits.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), eps)));
    }
    return logits;
}

// The names the graph callback is given, in order, while the context's model builds the graph of
// one micro-batch of n tokens over the context's memory.
std::vector<std::string> callback_names(tarn_context * ctx, uint32_t n_tokens) {
    std::vector<std::string> names;
    auto mctx = ctx->memory->init_full();
    // The allocator and the memory context stay local to this function and must outlive the build,
    // because the graph is made from the micro-batch and from a raw pointer to that context.
    tarn_batch_allocr balloc(ctx->model->hparams.n_pos_per_embd(), false);
    tarn_ubatch ub = balloc.ubatch_for_reserve(n_tokens, 1);
    tarn_fill_reserve_ubatch(ub, n_tokens, {}, 0);
    llm_graph_result res(16384);
    llm_graph_params p = ctx->graph_params(&res, ub, mctx.get(), LLM_GRAPH_TYPE_DEFAULT);
    // This callback replaces the one in the context's parameters. Names are recorded with a
    // "-layer" suffix when a layer is given, while the tensor itself gets the bare name. Recording
    // at the call keeps a name even if the tensor is renamed afterwards.
    p.cb = [&names](const tarn_ubatch &, struct nabla_tensor * t, const char * name, int il) {
        names.push_back(il >= 0 ? std::string(name) + "-" + std::to_string(il) : std::string(name));
        nabla_set_name(t, name);
    };
    res.reset();
    // The cast is to a reference, so a model of another type throws std::bad_cast here instead of
    // leading to a null call. The graph is only built, not computed.
    dynamic_cast<const tarn_arch_graph_slots &>(*ctx->model).build_graph(p);
    return names;
}

// Compares whole names, so "ffn_out-1" does not match "ffn_out-10" or "ffn_out".
int count_of(const std::vector<std::string> & names, const std::string & n) {
    return (int) std::count(names.begin(), names.end(), n);
}

}   // namespace

// Each decoder equals the reference; one micro-batch, 3 + 5 and single tokens give equal logits.
TEST(ArchSideBySide, ReferenceAndBatchSplitInvariance) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const decoder_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        // The model and the reference are built from this one fixture, so a difference in logits
        // comes from the computation and not from different weights.
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, c.label);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, c.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        // Positions start at 0 and rise by one, the same numbering as a fresh single sequence. The
        // description c.s must be the one the file was made from.
        const arch_ref_out ref = arch_reference(c.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// Model types and position handling read at load.
TEST(ArchSideBySide, SizeLabelsAndPositionFlags) {
    model_dir dir;
    // Each row pairs a description with the type name, the rope flag expected for every layer and
    // the ALiBi maximum.
    struct label_case {
        arch_desc s;
        const char * type;
        bool rope;
        float alibi;
    };
    // The two chatglm cases have the same 28 layers and width and differ only in their heads: 16
    // give "1.5B" and 4 give "6B". The width of 64 divides evenly by both counts.
    arch_desc glm16 = rms_spec("chatglm");
    glm16.n_layer = 28;
    glm16.n_head = 16;
    glm16.n_head_kv = 16;
    glm16.n_embd = 64;
    arch_desc glm2 = glm16;
    glm2.n_head = 4;
    glm2.n_head_kv = 4;
    arch_desc arcee = rms_spec("arcee");
    arcee.n_layer = 36;
    const std::vector<label_case> cases = {
        {baichuan_spec(32), "7B", true, 0.0f},
        {baichuan_spec(40), "13B", false, 8.0f},
        {baichuan_spec(3), "?B", false, 0.0f},
        {glm16, "1.5B", true, 0.0f},
        {glm2, "6B", true, 0.0f},
        {arcee, "4B", true, 0.0f},
        {command_r_case(0.5f, true, 40).s, "35B", true, 0.0f},
    };
    for (const label_case & c : cases) {
        SCOPED_TRACE(c.s.arch + " " + std::to_string(c.s.n_layer));
        // Built from the description alone, so the extra keys of a decoder_case are not written.
        // The command-r row therefore loads without the key its case would add.
        arch_fixture f = make_arch_fixture(c.s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "labels");
        ASSERT_NE(model, nullptr);
        EXPECT_STREQ(tarn_model_type_name(model->type), c.type);
        for (uint32_t il = 0; il < c.s.n_layer; il++) {
            EXPECT_EQ(model->hparams.has_rope(il), c.rope) << il;
        }
        EXPECT_EQ(model->hparams.f_max_alibi_bias, c.alibi);
    }
}

// Names in the graph: arcee names both the feed-forward result and the residual sum "ffn_out";
// baichuan-40 has no position input; the parallel blocks have no "ffn_inp" or "ffn_norm".
TEST(ArchSideBySide, GraphNames) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const decoder_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        arch_model_ptr model = load_arch_fixture_quiet(fixture_of(c), dir, c.label);
        ASSERT_NE(model, nullptr);
        // Declared before the context, so it is destroyed after it; the context holds a pointer to
        // it through the options.
        name_counts log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, c.s.n_vocab).size(), TOKENS.size());
        // The position input is looked up among the sources, where an input shows up as an operand
        // of the nodes that use it. The decode above has to run first, or the map would still be
        // empty.
        EXPECT_EQ(log.sources.count("inp_pos") != 0, c.label != "baichuan-40");
        const std::vector<std::string> names = callback_names(ctx.get(), 4);
        for (int il = 0; il < (int) c.s.n_layer; il++) {
            const std::string sfx = "-" + std::to_string(il);
            // The counts come from a separately built graph of 4 tokens, because a name given
            // twice in one layer shows only in the sequence of callback calls.
            EXPECT_EQ(count_of(names, "ffn_out" + sfx), c.s.arch == "arcee" ? 2 : 1) << il;
            EXPECT_EQ(count_of(names, "attn_out" + sfx), c.s.arch == "arcee" ? 1 : 0) << il;
            EXPECT_EQ(count_of(names, "ffn_inp" + sfx), c.s.parallel_residual ? 0 : 1) << il;
            EXPECT_EQ(count_of(names, "ffn_norm" + sfx), c.s.parallel_residual ? 0 : 1) << il;
        }
    }
}

// command-r's logit scale: absent or 0 leaves the logits as they are, any other value multiplies them.
TEST(ArchSideBySide, CommandRLogitScale) {
    real_kv_cache_class kv;
    model_dir dir;
    // Filled by the first case, which has no key, and used as the baseline for the others. That
    // case must therefore stay first in the list.
    std::vector<std::vector<float>> unscaled;
    for (const decoder_case & c :
         {command_r_case(0.0f, false), command_r_case(0.0f, true), command_r_case(3.0f, true)}) {
        SCOPED_TRACE(c.label);
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "command-r");
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, c.s.n_vocab);
        EXPECT_LT(max_abs_diff(rows, arch_reference(c.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  1e-4);
        if (unscaled.empty()) {
            unscaled = rows;
        } else if (c.s.logit_div == 0.0f) {
            // An exact comparison: a scale of 0 has to skip the multiplication altogether, since
            // really multiplying by 0 would wipe out the logits.
            EXPECT_EQ(max_abs_diff(rows, unscaled), 0.0);
        } else {
            // A lower bound, so the test also fails if the key is read but has no effect; for that
            // scale the closeness to the reference is checked above.
            EXPECT_GT(max_abs_diff(rows, unscaled), 1e-2);
        }
    }
}

// command-r with 64 layers needs and applies the per-head Q and K norms.
TEST(ArchSideBySide, CommandRHeadNormsAtSixtyFourLayers) {
    real_kv_cache_class kv;
    model_dir dir;
    const decoder_case c = command_r_case(0.5f, true, 64);
    const arch_fixture f = fixture_of(c);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "command-r-64");
    ASSERT_NE(model, nullptr);
    // Looks at the last layer, index 63, so that norms loaded for only some of the first layers
    // would not be enough.
    EXPECT_NE(model->layers[63].attn_q_norm, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    const std::vector<int32_t> toks(TOKENS.begin(), TOKENS.begin() + 4);
    const auto rows = decode_rows(ctx.get(), toks, {}, {toks.size()}, c.s.n_vocab);
    EXPECT_LT(max_abs_diff(rows, arch_reference(c.s, f).run(toks, positions_from(0, toks.size())).logits), 1e-4);

    // without them the file does not load
    decoder_case bare = c;
    // Only the norm setting changes. Layer count and keys stay the same, so the missing norm
    // tensors are the one difference from the file that loaded above.
    bare.s.qk_norm = arch_desc::QK_NORM_NONE;
    EXPECT_EQ(load_arch_fixture_quiet(fixture_of(bare), dir, "command-r-64-bare"), nullptr);
}

// cohere2: the default pattern windows layers 0-2 with rope and leaves layer 3 full without; an
// explicit array decides both; the sliding-window and logit-scale keys are required.
TEST(ArchSideBySide, Cohere2PatternAndRequiredKeys) {
    model_dir dir;
    {
        arch_model_ptr model = load_arch_fixture_quiet(fixture_of(cohere2_case()), dir, "cohere2");
        ASSERT_NE(model, nullptr);
        for (uint32_t il = 0; il < 4; il++) {
            // Without a pattern key, the fourth layer is the full one. Window and rope go together
            // here: a layer has either both or neither.
            EXPECT_EQ(model->hparams.is_swa(il), il != 3) << il;
            EXPECT_EQ(model->hparams.has_rope(il), il != 3) << il;
        }
        EXPECT_EQ(model->hparams.n_swa, 3u);
    }
    {
        arch_fixture f = fixture_of(cohere2_case());
        // The array differs from the default in layers 0, 2 and 3, so a loader that ignored it
        // would fail the checks below.
        f.w.add_arr("cohere2.attention.sliding_window_pattern", std::vector<int32_t>{0, 1, 0, 1});
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "cohere2-arr");
        ASSERT_NE(model, nullptr);
        for (uint32_t il = 0; il < 4; il++) {
            EXPECT_EQ(model->hparams.is_swa(il), il % 2 == 1) << il;
            EXPECT_EQ(model->hparams.has_rope(il), il % 2 == 1) << il;
        }
    }
    for (const char * missing : {"sliding_window", "logit_scale"}) {
        SCOPED_TRACE(missing);
        decoder_case c = cohere2_case();
        c.keys = [missing](arch_fixture & f) {
            // Writes the other one of the two required keys, so exactly one is absent in each
            // pass. The log is checked as well, because a null model alone could come from some
            // other load failure.
            if (std::string(missing) != "sliding_window") {
                f.w.add_u32("cohere2.attention.sliding_window", 3);
            } else {
                f.w.add_f32("cohere2.logit_scale", 0.25f);
            }
        };
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(fixture_of(c), dir, "cohere2-missing", &log), nullptr);
        EXPECT_NE(log.find("key not found in model"), std::string::npos) << log;
    }
}

// falcon-h1 equals the scalar reference; one micro-batch, 3 + 5 and single tokens agree; frequency factors in the file change
// nothing; without "output" the head is the token embedding; the attention and Mamba-2 branches
// read the same normed input and only the residual sum of the last layer loses rows.
TEST(ArchSideBySide, FalconH1) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_fixture plain_file = falcon_h1_file(2, false, false);
    arch_model_ptr plain = load_arch_fixture_quiet(plain_file, dir, "falcon-h1");
    ASSERT_NE(plain, nullptr);
    const size_t n_vocab = 64;
    const std::vector<std::vector<float>> rows = expect_split_invariant(plain.get(), TOKENS, n_vocab);
    ASSERT_EQ(rows.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(rows, falcon_h1_reference(plain_file, 2, TOKENS)), 1e-4);
    // The layer counts as recurrent although it also runs attention, because the mixer keeps state
    // between batches.
    EXPECT_EQ(plain->hparams.is_recr(0), true);
    EXPECT_STREQ(tarn_model_type_name(plain->type), "?B");

    arch_model_ptr with_freqs = load_arch_fixture_quiet(falcon_h1_file(2, true, false), dir, "falcon-h1-freqs");
    ASSERT_NE(with_freqs, nullptr);
    // Shows that the factors really were loaded, so the exact equality below means they are
    // ignored and not just absent.
    EXPECT_NE(with_freqs->layers[1].rope_freqs, nullptr);
    arch_context_ptr ctx = make_arch_context(with_freqs.get());
    EXPECT_EQ(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, n_vocab), rows), 0.0);

    arch_model_ptr tied = load_arch_fixture_quiet(falcon_h1_file(2, false, true), dir, "falcon-h1-tied");
    ASSERT_NE(tied, nullptr);
    // Compares pointers: the head has to be the embedding tensor itself, not a second tensor with
    // equal contents.
    EXPECT_EQ(tied->output, tied->tok_embd);
    {
        const arch_fixture tied_file = falcon_h1_file(2, false, true);
        arch_context_ptr tctx = make_arch_context(tied.get());
        EXPECT_LT(max_abs_diff(decode_rows(tctx.get(), TOKENS, {}, {TOKENS.size()}, n_vocab),
                               falcon_h1_reference(tied_file, 2, TOKENS)),
                  1e-4);
    }

    arch_context_ptr named = make_arch_context(plain.get());
    const std::vector<std::string> names = callback_names(named.get(), 4);
    for (const char * n : {"attn_norm-1", "ssm_in-1", "ssm_out-1", "attn_out-1", "layer_out-1", "ffn_inp-1",
                           "ffn_norm-1", "ffn_out-1", "l_out-1", "Qcur-post-rope-1"}) {
        // Each name must appear exactly once in the second layer, which also catches a branch that
        // is built twice.
        EXPECT_EQ(count_of(names, n), 1) << n;
    }
    name_counts log;
    arch_context_ptr one_out = make_arch_context(plain.get(), log.options());
    arch_batch_ptr b(tarn_batch_ext_init(one_out.get()));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        // Only the last of the eight tokens asks for logits, so the graph may drop the other rows
        // at the end. The result has to match the last row of the run in which all tokens gave
        // output.
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == TOKENS.size());
    }
    ASSERT_EQ(tarn_process(one_out.get(), 1, b.get()), 0);
    EXPECT_LT(
        max_abs_diff({std::vector<float>(tarn_get_logits_ith(one_out.get(), (int32_t) TOKENS.size() - 1),
                                         tarn_get_logits_ith(one_out.get(), (int32_t) TOKENS.size() - 1) + n_vocab)},
                     {rows.back()}),
        1e-4);
}

// clover_moe equals the scalar reference and one micro-batch, 3 + 5 and single tokens agree, with
// and without the shared expert;
// the layer plan, size label and the refusals of the layer-choice and head-size checks.
TEST(ArchSideBySide, CloverMoe) {
    model_dir dir;
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared expert" : "no shared expert");
        clover_case c;
        c.shared = shared;
        std::string log;
        const arch_fixture f = clover_file(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "clover", &log);
        ASSERT_NE(model, nullptr) << log;
        for (uint32_t il = 0; il < 4; il++) {
            EXPECT_EQ(model->hparams.is_recr(il), il % 2 == 0) << il;
        }
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, 64);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, clover_reference(f, c, TOKENS)), 1e-4);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::string> names = callback_names(ctx.get(), 4);
        // Tells the two variants apart in the graph itself: without the shared expert the node
        // must be missing, not merely contribute zero.
        EXPECT_EQ(count_of(names, "ffn_shexp-0"), shared ? 1 : 0);
        EXPECT_GE(count_of(names, "ffn_moe_out-0"), 1);
        EXPECT_GE(count_of(names, "ffn_out-0"), 1);
        EXPECT_EQ(count_of(names, "final_output-0"), 1);
        // Taken from layer 1 because, under the default interval of 2, that is the first attention
        // layer; layer 0 is recurrent.
        EXPECT_EQ(count_of(names, "attn_pregate-1"), 1);
    }
    {
        // the layer array decides; the interval key is not read even when absent
        clover_case c;
        c.keys = [](nabf_writer & w) {
            // The array gives the same alternation that clover_file always writes, so the tensors
            // fit the plan.
            w.add_arr("clover_moe.attention.recurrent_layers", std::vector<int32_t>{1, 0, 1, 0});
        };
        EXPECT_NE(load_arch_fixture_quiet(clover_file(c), dir, "clover-arr"), nullptr);
    }
    {
        clover_case c;
        c.n_layer = 40;
        arch_model_ptr model = load_arch_fixture_quiet(clover_file(c), dir, "clover-40");
        ASSERT_NE(model, nullptr);
        EXPECT_STREQ(tarn_model_type_name(model->type), "35B.A3B");
    }
    // Each entry starts from a default case that would load, changes one thing and names the log
    // text that must explain the failure.
    struct refusal {
        const char * what;
        std::function<void(clover_case &)> edit;
        const char * message;
    };
    // Attention falls on layers whose number plus one is a multiple of the interval. An interval
    // of 1 thus leaves no recurrent layer, and 9 leaves no attention layer among 4. With three key
    // heads the tensors follow the new size, so what remains wrong is that 4 is not a multiple of
    // 3.
    const std::vector<refusal> refusals = {
        {"interval 0",
         [](clover_case & c) { c.keys = [](nabf_writer & w) { w.add_u32("clover_moe.full_attention_interval", 0); }; },
         "Clover requires a positive full attention interval"},
        {"interval 1",
         [](clover_case & c) { c.keys = [](nabf_writer & w) { w.add_u32("clover_moe.full_attention_interval", 1); }; },
         "Clover requires both full and linear attention layers"},
        {"interval past the layers",
         [](clover_case & c) { c.keys = [](nabf_writer & w) { w.add_u32("clover_moe.full_attention_interval", 9); }; },
         "Clover requires both full and linear attention layers"},
        {"no plan", [](clover_case & c) { c.keys = [](nabf_writer &) {}; }, "key not found in model"},
        {"inner size", [](clover_case & c) { c.inner = 24; }, "Clover has invalid gated delta net dimensions"},
        {"value heads not a multiple", [](clover_case & c) { c.n_group = 3; },
         "Clover has invalid gated delta net dimensions"},
    };
    for (const refusal & r : refusals) {
        SCOPED_TRACE(r.what);
        // A fresh case for each entry, so an edit cannot carry over into the next one.
        clover_case c;
        r.edit(c);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(clover_file(c), dir, "clover-bad", &log), nullptr);
        // The message has to match too, so a file refused for another reason, such as a tensor of
        // the wrong shape, does not count as a pass.
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}
