#pragma once
// Tiny decoder model files for the architecture tests, with seeded random weights, and a scalar
// double-precision reference of the decoder they describe. One description (`arch_desc`) says
// both what the file holds and how the reference computes: the knobs are the ways the decoder
// architectures differ (norm kinds, Q/K norms, biases, feed-forward kind, experts, rope layout,
// head). Beside it, the pieces that tests of more than one family share: running a fixture,
// next-token-prediction heads, latent attention, attention and Mamba-2 references. What one family
// alone uses is in that family's header beside this one. Header-only: only programs linked with
// the model library use it.
#include "nabf-writer.h"
#include "memory/tarn-kv-cache.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-modules.h"
#include "tarn-model-files.h"
#include "tarn.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

struct arch_desc {
    std::string arch = "tarn";
    uint32_t n_embd = 32;
    uint32_t n_layer = 2;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t n_ff = 48;
    uint32_t n_vocab = 64;
    uint32_t n_ctx_train = 256;
    float eps = 1e-5f;

    // normalisation
    bool layer_norm = false;   // layer norm (epsilon key "layer_norm_epsilon") instead of RMS norm
    bool norm_weight = true;   // norms carry a weight
    bool norm_bias = false;    // norms carry a bias
    bool pre_norms = true;     // "attn_norm" and "ffn_norm"
    bool post_norms = false;   // "post_attention_norm" and "post_ffw_norm" after the blocks
    bool output_norm = true;   // "output_norm" weight (the plain layer norm has none)
    int qk_norm = QK_NORM_NONE;

    // attention
    bool attn_out_bias = false;
    float clamp_kqv = 0.0f;    // reference clamp of Q, K and V (the file key is the caller's)
    float attn_scale = 0.0f;   // "%s.attention.scale" when nonzero
    bool neox = false;         // rope pairs (i, i + n/2) instead of (2i, 2i + 1)
    float freq_base = 10000.0f;
    bool rope_freqs = false;        // a "rope_freqs" weight in the file
    bool ref_freq_factors = true;   // whether the reference divides by it
    uint32_t no_rope_step = 0;      // layer il unroped when (il + 1) % step == 0 (0: all roped)
    uint32_t chunk = 0;             // chunked attention on layers with chunk_layer (0: none)
    std::vector<bool> chunk_layer;
    // temperature of unroped layers: log(floor((p + offset) / floor) + 1) * scale + 1
    uint32_t temp_floor = 0;
    float temp_scale = 0.0f;
    float temp_offset = 0.0f;

    // feed-forward
    bool relu_sqr_ffn = false;   // up -> squared ReLU -> down, no gate
    bool ffn_bias = false;
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 0;
    uint32_t n_ff_exp = 0;         // expert width; 0: n_ff
    uint32_t n_ff_shexp = 0;       // shared expert width (0: none)
    uint32_t moe_step = 1;         // layer il has experts when (il + 1) % moe_step == 0
    bool sigmoid_router = false;   // sigmoid weights scaling the expert inputs, unnormalised
    bool write_moe_keys = true;

    // head
    bool tied_output = false;
    uint32_t n_out = 0;   // head rows; 0: n_vocab (rows beyond it are -inf logits)
    // token texts with their file type codes (n_vocab of them, no space prefix, no added BOS); empty: t0 ..
    std::vector<std::pair<std::string, int32_t>> vocab;

    // Qwen-family knobs
    bool fused_qkv = false;                   // one "attn_qkv" weight and bias (needs n_head_kv == n_head)
    bool qkv_bias = false;                    // Q, K and V biases
    bool output_bias = false;                 // an "output" bias in the file
    bool ref_output_bias = true;              // whether the reference adds it
    std::string ffn_norm_name = "ffn_norm";   // the file name of the feed-forward norm
    uint32_t n_ff_key = 0;                    // "feed_forward_length" as written when nonzero
    bool causal = true;                       // false: every token sees the whole micro-batch
    std::vector<bool> rope_off;               // layers without rope (beside no_rope_step)
    bool moe_norm_w = true;                   // softmax weights divided by their sum
    int moe_gating = 1;                       // 1 softmax, 2 sigmoid (sigmoid_router is the tarn4 form)
    bool moe_relu = false;                    // experts compute down(relu(gate x) * up x)
    bool router_from_input = false;           // router logits from the layer input instead of the normed one
    bool shexp_gate = false;                  // shared expert scaled by sigmoid of "ffn_gate_inp_shexp"
    bool shexp_plain = false;                 // shared expert added unscaled (the shared-expert decoders)
    uint32_t n_dense_lead = 0;                // leading layers with the dense block instead of experts
    bool pad_front = false;                   // a short head covers the last token ids, -inf in front
    bool head_gate = false;                   // attention heads scaled by sigmoid("attn_gate" x normed input)

    // Phi and expert-decoder knobs
    bool parallel_residual = false;   // attention and feed-forward both from the attention norm
    bool gelu_ffn = false;            // up (+ bias) -> GELU -> down (+ bias), no gate
    uint32_t n_rot = 0;               // rotated dimensions of a head (0: all); "rope.dimension_count"
    bool fused_up = false;            // one "ffn_up" of 2 n_ff rows, gate rows first
    bool attn_sinks = false;          // one sink logit per head joining every softmax
    uint32_t n_swa = 0;               // window of the layers marked in swa_layer
    std::vector<bool> swa_layer;
    bool rope_swa_only = false;                       // only windowed layers rotate
    bool router_bias = false;                         // "ffn_gate_inp" bias
    bool expert_bias = false;                         // expert gate, up and down biases
    bool sel_bias = false;                            // "exp_probs_b": added for choosing the experts only
    std::string sel_bias_name = "exp_probs_b.bias";   // its file name after "blk.N."
    bool swiglu_oai = false;                          // g sigmoid(1.702 g) (u + 1), g <= 7, |u| <= 7
    std::vector<float> clamp_exp;                     // per-layer expert SwiGLU limit (0: plain)
    uint32_t n_lat = 0;                               // latent width of the experts (the router sees the full width)
    float router_scale = 1.0f;                        // multiplies the router weights (sharper choices)
    float expert_bias_scale = 1.0f;                   // range of the expert gate and up biases
    std::map<std::string, std::vector<float>> overrides;   // weights written instead of the seeded ones

    // classic decoder and Gemma knobs
    bool fused_qkv_bias = true;       // the fused "attn_qkv" weight comes with a bias
    bool parallel_ffn_norm = false;   // with parallel_residual: the feed-forward block reads its own
                                      // "ffn_norm" of the layer input instead of the attention norm's
    std::vector<bool> attn_norm_2;    // layers with "attn_norm_2" (weight and bias) feeding the attention
    bool pos_table = false;           // learned "position_embd" rows added to the token rows
    bool gelu_half = false;           // GELU through the half-precision table of the CPU backend
    bool gelu_gate = false;           // down(GELU(gate x) * up x) in place of SwiGLU
    bool embd_scale = false;          // input rows times sqrt(n_embd)
    double q_scale = 0.0;             // the KQ scale when nonzero (beside attn_scale, which writes a key)
    float attn_softcap = 0.0f;        // c tanh(s / c) on the scaled attention logits when nonzero
    float final_softcap = 0.0f;       // the same on the output logits
    uint32_t head_dim_all = 0;        // head size of Q, K and V when not n_embd / n_head (both length keys)

    // short-convolution (LFM) knobs
    std::vector<bool> conv_layer;   // gated short-convolution layers (no KV heads) in place of attention
    uint32_t l_cache = 3;           // their kernel length ("shortconv.l_cache")
    std::string output_norm_name = "output_norm";
    bool conv_centred = false;   // the convolution reads (l_cache - 1) / 2 tokens on each side
    uint32_t n_decision = 0;     // trailing layers counted in the file's block count, weights the caller's

    // Granite knobs (the keys are the caller's)
    float residual_mult = 0.0f;           // both branch outputs times it before joining the residual (0: none)
    float embd_mult = 0.0f;               // input rows times it (0: none)
    float logit_div = 0.0f;               // logits divided by it (0: none)
    std::vector<int32_t> deepstack_map;   // per layer: slice of the wide input row added to its input (-1: none)

    uint32_t seed = 1;
    float weight_scale = 1.0f;   // multiplies the attention projections (large values test clamps)
    uint32_t head_dim_v = 0;     // value head size when it differs from the key head size (no reference)

    static constexpr int QK_NORM_NONE = 0;
    static constexpr int QK_NORM_FULL = 1;         // RMS over the whole projection, weighted, before rope
    static constexpr int QK_NORM_HEAD = 2;         // RMS per head, weighted, after rope
    static constexpr int QK_NORM_PLAIN = 3;        // RMS per head, no weight, after rope, roped layers only
    static constexpr int QK_NORM_HEAD_PRE = 4;     // RMS per head, weighted, before rope
    static constexpr int QK_NORM_LAYER_HEAD = 5;   // layer norm per head, one weight row per head, before rope

    // classic pre-norm family knobs
    bool q_norm_absent = false;   // with QK_NORM_LAYER_HEAD: only the K norm is in the file
    float alibi_max = 0.0f;       // ALiBi slopes of this maximum bias on the attention logits (0: none)

    // mpt and mistral3 knobs
    bool act_scales = false;   // with gelu_ffn: "ffn.act.scales" divides the GELU output
    bool temp_roped = false;   // the attention temperature (temp_floor) also on roped layers

    // lfm3 knobs
    float freq_base_swa = 0.0f;   // nonzero: windowed layers rope with this base and no frequency factors
    bool swa_causal = false;      // windowed layers stay causal in a non-causal model
    static constexpr int QK_NORM_LAYER_FULL = 6;   // layer norm over the whole projection, weight and bias

    // jais knob
    bool swiglu_bias = false;   // the gated block's gate, up and down projections carry biases
    // laguna knobs (with head_gate)
    bool head_gate_softplus = false;   // softplus of the gate instead of its sigmoid
    bool head_gate_elem = false;       // one gate value per element of the heads instead of per head

    // bloom, codeshell, arctic and ernie knobs
    bool inp_norm = false;           // "token_embd_norm" weight and bias (the file's norm kind) on the input rows
    bool embd_from_output = false;   // no "token_embd": the input rows are rows of "output"
    bool parallel_experts = false;   // expert layers also run an n_embd-wide SwiGLU block on the ffn norm,
                                     // and the experts read "ffn_norm_exps" of the layer input
    bool ref_attn_out_bias = true;   // whether the reference adds a written "attn_output" bias
    // step35 knobs
    bool half_rot_full = false;       // full-attention layers rotate n_rot / 2 dimensions, windowed ones n_rot
    bool clamp_silu_cap = false;      // a SwiGLU limit caps silu(gate) (instead of the gate before the SiLU)
    std::vector<float> clamp_shexp;   // per-layer limit of the shared expert and dense blocks (silu capped)

    uint32_t head_dim() const { return head_dim_all != 0 ? head_dim_all : n_embd / n_head; }
    bool is_conv(uint32_t il) const { return il < conv_layer.size() && conv_layer[il]; }
    bool is_moe(uint32_t il) const {
        return n_expert > 0 && il >= n_dense_lead && moe_step != 0 && (il + 1) % moe_step == 0;
    }
    bool is_swa(uint32_t il) const { return n_swa != 0 && il < swa_layer.size() && swa_layer[il]; }
    bool has_rope(uint32_t il) const {
        if (rope_swa_only && !is_swa(il)) {
            return false;
        }
        if (il < rope_off.size() && rope_off[il]) {
            return false;
        }
        return no_rope_step == 0 || (il + 1) % no_rope_step != 0;
    }
    uint32_t ff_exp() const { return n_ff_exp != 0 ? n_ff_exp : n_ff; }
};

// x as the library holds it in half precision: the graph's float value rounded to the nearest half.
inline double round_to_half(double x) { return (double) nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) x)); }

// The file of a spec with the float values of every weight it holds.
struct arch_fixture {
    nabf_writer w;
    std::map<std::string, std::vector<float>> weights;

    const std::vector<float> & at(const std::string & name) const {
        auto it = weights.find(name);
        if (it == weights.end()) {
            throw std::out_of_range("fixture has no weight " + name);
        }
        return it->second;
    }
    const std::vector<float> * find(const std::string & name) const {
        auto it = weights.find(name);
        return it == weights.end() ? nullptr : &it->second;
    }
};

// The vocabulary of a test file: the "tarn" model with texts t0 .. t<n_vocab - 1>.
inline void add_test_vocab(nabf_writer & w, uint32_t n_vocab) {
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < n_vocab; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);
}

// Seeded f32 weights written to a fixture and kept for the references, each value offset + scale * U(-1, 1)
// drawn from one stream in call order: matrices scale by 1/sqrt(fan-in), norms sit near 1, biases near 0.
struct seeded_weights {
    arch_fixture & f;
    std::mt19937 rng;
    std::uniform_real_distribution<float> dist{-1.0f, 1.0f};

    seeded_weights(arch_fixture & fixture, uint32_t seed) : f(fixture), rng(seed) {}

    void put(const std::string & name, const std::vector<int64_t> & ne, float scale, float offset) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        f.weights[name] = std::move(v);
    }
    void mat(const std::string & name, const std::vector<int64_t> & ne) {
        put(name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f);
    }
    void vec(const std::string & name, int64_t n) { put(name, {n}, 0.25f, 1.0f); }
    void bias(const std::string & name, int64_t n) { put(name, {n}, 0.1f, 0.0f); }
};

// The common keys of a decoder file described by an arch_desc and a vocabulary of n_vocab texts.
inline void add_arch_keys(nabf_writer & w, const arch_desc & s) {
    const std::string & a = s.arch;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", s.n_ctx_train);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer + s.n_decision);
    w.add_u32(a + ".attention.head_count", s.n_head);
    if (s.conv_layer.empty()) {
        w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    } else {
        std::vector<int32_t> kv;
        for (uint32_t il = 0; il < s.n_layer + s.n_decision; il++) {
            kv.push_back(s.is_conv(il) ? 0 : (int32_t) s.n_head_kv);
        }
        w.add_arr(a + ".attention.head_count_kv", kv);
        w.add_u32(a + ".shortconv.l_cache", s.l_cache);
    }
    w.add_u32(a + ".feed_forward_length", s.n_ff_key != 0 ? s.n_ff_key : s.n_ff);
    w.add_f32(a + ".rope.freq_base", s.freq_base);
    w.add_f32(a + (s.layer_norm ? ".attention.layer_norm_epsilon" : ".attention.layer_norm_rms_epsilon"), s.eps);
    if (s.attn_scale != 0.0f) {
        w.add_f32(a + ".attention.scale", s.attn_scale);
    }
    if (s.head_dim_v != 0) {
        w.add_u32(a + ".attention.value_length", s.head_dim_v);
    }
    if (s.head_dim_all != 0) {
        w.add_u32(a + ".attention.key_length", s.head_dim_all);
        w.add_u32(a + ".attention.value_length", s.head_dim_all);
    }
    if (s.n_rot != 0) {
        w.add_u32(a + ".rope.dimension_count", s.n_rot);
    }
    if (s.n_expert > 0 && s.write_moe_keys) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert_used);
        if (s.n_ff_exp != 0) {
            w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
        }
        if (s.n_ff_shexp != 0) {
            w.add_u32(a + ".expert_shared_feed_forward_length", s.n_ff_shexp);
        }
    }
    if (s.vocab.empty()) {
        add_test_vocab(w, s.n_vocab);
        return;
    }
    std::vector<std::string> texts;
    std::vector<int32_t> types;
    for (const auto & t : s.vocab) {
        texts.push_back(t.first);
        types.push_back(t.second);
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    w.add_arr("tokenizer.nabla.tokens", texts);
    w.add_arr("tokenizer.nabla.token_type", types);
    w.add_arr("tokenizer.nabla.scores", std::vector<float>(texts.size(), 0.0f));
    w.add_bool("tokenizer.nabla.add_space_prefix", false);
    w.add_bool("tokenizer.nabla.add_bos_token", false);
}

// A decoder file described by an arch_desc: keys, then seeded weights stored as `type` (values kept as written
// when the type is f32). Weights are scaled by 1/sqrt(fan-in) so activations stay near 1.
inline arch_fixture make_arch_fixture(const arch_desc & s, nabla_type type = NABLA_TYPE_F32) {
    arch_fixture f;
    add_arch_keys(f.w, s);
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    bool write = true;   // false: kept for the reference only (parts of a fused weight)
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset, nabla_type t) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        auto o = s.overrides.find(name);
        if (o != s.overrides.end() && o->second.size() == v.size()) {
            v = o->second;   // drawn anyway, so the other weights keep their values
        }
        if (write) {
            f.w.add_tensor_from_f32(name, t, ne, v);
        }
        f.weights[name] = std::move(v);
    };
    auto mat = [&](const std::string & name, int64_t n_in, int64_t n_out_rows, float scale = 1.0f) {
        add(name, {n_in, n_out_rows}, scale / std::sqrt((float) n_in), 0.0f, type);
    };
    auto vec = [&](const std::string & name, int64_t n, bool is_bias) {
        add(name, {n}, is_bias ? 0.1f : 0.25f, is_bias ? 0.0f : 1.0f, NABLA_TYPE_F32);
    };
    const int64_t E = s.n_embd;
    const int64_t hd = s.head_dim();
    const int64_t q_w = hd * s.n_head;
    const int64_t kv_w = hd * s.n_head_kv;
    write = !s.embd_from_output;
    add("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, type);
    write = true;
    if (s.pos_table) {
        add("position_embd.weight", {E, s.n_ctx_train}, 0.5f, 0.0f, NABLA_TYPE_F32);
    }
    if (s.inp_norm) {
        vec("token_embd_norm.weight", E, false);
        vec("token_embd_norm.bias", E, true);
    }
    if (s.output_norm) {
        vec(s.output_norm_name + ".weight", E, false);
        if (s.norm_bias) {
            vec("output_norm.bias", E, true);
        }
    }
    if (!s.tied_output) {
        mat("output.weight", E, s.n_out != 0 ? s.n_out : s.n_vocab);
    }
    if (s.output_bias) {
        vec("output.bias", s.n_out != 0 ? s.n_out : s.n_vocab, true);
    }
    if (s.rope_freqs) {
        add("rope_freqs.weight", {hd / 2}, 0.5f, 1.5f, NABLA_TYPE_F32);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (s.pre_norms && s.norm_weight) {
            vec(p + "attn_norm.weight", E, false);
            if (!s.parallel_residual || s.parallel_ffn_norm) {
                vec(p + s.ffn_norm_name + ".weight", E, false);
            }
            if (s.norm_bias) {
                vec(p + "attn_norm.bias", E, true);
                if (!s.parallel_residual || s.parallel_ffn_norm) {
                    vec(p + "ffn_norm.bias", E, true);
                }
            }
            if (il < s.attn_norm_2.size() && s.attn_norm_2[il]) {
                vec(p + "attn_norm_2.weight", E, false);
                vec(p + "attn_norm_2.bias", E, true);
            }
        }
        if (s.is_conv(il)) {
            add(p + "shortconv.conv.weight", {(int64_t) s.l_cache, E}, 1.0f / std::sqrt((float) s.l_cache), 0.0f,
                NABLA_TYPE_F32);
            mat(p + "shortconv.in_proj.weight", E, 3 * E);
            mat(p + "shortconv.out_proj.weight", E, E);
        }
        write = !s.fused_qkv && !s.is_conv(il);
        mat(p + "attn_q.weight", E, q_w, s.weight_scale);
        mat(p + "attn_k.weight", E, kv_w, s.weight_scale);
        mat(p + "attn_v.weight", E, s.head_dim_v != 0 ? (int64_t) s.head_dim_v * s.n_head_kv : kv_w, s.weight_scale);
        if (s.qkv_bias || (s.fused_qkv && s.fused_qkv_bias)) {
            vec(p + "attn_q.bias", q_w, true);
            vec(p + "attn_k.bias", kv_w, true);
            vec(p + "attn_v.bias", kv_w, true);
        }
        write = true;
        if (s.fused_qkv) {
            for (const char * suffix : {"weight", "bias"}) {
                if (!s.fused_qkv_bias && std::string(suffix) == "bias") {
                    continue;
                }
                std::vector<float> all;
                for (const char * part : {"attn_q.", "attn_k.", "attn_v."}) {
                    const std::vector<float> & v = f.at(p + part + suffix);
                    all.insert(all.end(), v.begin(), v.end());
                }
                const std::string name = p + "attn_qkv." + suffix;
                std::vector<int64_t> ne = std::string(suffix) == "weight" ? std::vector<int64_t>{E, q_w + 2 * kv_w}
                                                                          : std::vector<int64_t>{q_w + 2 * kv_w};
                f.w.add_tensor_from_f32(name, std::string(suffix) == "weight" ? type : NABLA_TYPE_F32, ne, all);
            }
        }
        write = !s.is_conv(il);
        mat(p + "attn_output.weight", q_w, E);
        if (s.attn_out_bias) {
            vec(p + "attn_output.bias", E, true);
        }
        if (s.attn_sinks) {
            add(p + "attn_sinks.weight", {(int64_t) s.n_head}, 1.0f, 0.0f, NABLA_TYPE_F32);
        }
        if (s.qk_norm == arch_desc::QK_NORM_FULL) {
            vec(p + "attn_q_norm.weight", q_w, false);
            vec(p + "attn_k_norm.weight", kv_w, false);
        } else if (s.qk_norm == arch_desc::QK_NORM_LAYER_FULL) {
            vec(p + "attn_q_norm.weight", q_w, false);
            vec(p + "attn_q_norm.bias", q_w, true);
            vec(p + "attn_k_norm.weight", kv_w, false);
            vec(p + "attn_k_norm.bias", kv_w, true);
        } else if (s.qk_norm == arch_desc::QK_NORM_HEAD || s.qk_norm == arch_desc::QK_NORM_HEAD_PRE) {
            vec(p + "attn_q_norm.weight", hd, false);
            vec(p + "attn_k_norm.weight", hd, false);
        } else if (s.qk_norm == arch_desc::QK_NORM_LAYER_HEAD) {
            if (!s.q_norm_absent) {
                add(p + "attn_q_norm.weight", {hd, (int64_t) s.n_head}, 0.5f, 1.0f, NABLA_TYPE_F32);
            }
            add(p + "attn_k_norm.weight", {hd, (int64_t) s.n_head_kv}, 0.5f, 1.0f, NABLA_TYPE_F32);
        }
        write = true;
        if (s.head_gate && !s.is_conv(il)) {
            mat(p + "attn_gate.weight", E, s.head_gate_elem ? q_w : (int64_t) s.n_head);
        }
        if (s.post_norms) {
            vec(p + "post_attention_norm.weight", E, false);
            vec(p + "post_ffw_norm.weight", E, false);
        }
        if (s.is_moe(il)) {
            const int64_t X = s.n_expert;
            const int64_t F = s.ff_exp();
            const int64_t L = s.n_lat != 0 ? (int64_t) s.n_lat : E;   // the experts' width
            if (s.parallel_experts) {
                vec(p + "ffn_norm_exps.weight", E, false);
                mat(p + "ffn_gate.weight", E, E);
                mat(p + "ffn_up.weight", E, E);
                mat(p + "ffn_down.weight", E, E);
            }
            add(p + "ffn_gate_inp.weight", {E, X}, s.router_scale / std::sqrt((float) E), 0.0f, NABLA_TYPE_F32);
            if (s.n_lat != 0) {
                mat(p + "ffn_latent_down.weight", E, L);
            }
            add(p + "ffn_gate_exps.weight", {L, F, X}, 1.0f / std::sqrt((float) L), 0.0f, type);
            add(p + "ffn_up_exps.weight", {L, F, X}, 1.0f / std::sqrt((float) L), 0.0f, type);
            add(p + "ffn_down_exps.weight", {F, L, X}, 1.0f / std::sqrt((float) F), 0.0f, type);
            if (s.n_lat != 0) {
                mat(p + "ffn_latent_up.weight", L, E);
            }
            if (s.router_bias) {
                vec(p + "ffn_gate_inp.bias", X, true);
            }
            if (s.expert_bias) {
                add(p + "ffn_gate_exps.bias", {F, X}, s.expert_bias_scale, 0.0f, NABLA_TYPE_F32);
                add(p + "ffn_up_exps.bias", {F, X}, s.expert_bias_scale, 0.0f, NABLA_TYPE_F32);
                add(p + "ffn_down_exps.bias", {L, X}, 0.1f, 0.0f, NABLA_TYPE_F32);
            }
            if (s.sel_bias) {
                add(p + s.sel_bias_name, {X}, 0.5f, 0.0f, NABLA_TYPE_F32);
            }
            if (s.shexp_gate) {
                add(p + "ffn_gate_inp_shexp.weight", {E}, 1.0f / std::sqrt((float) E), 0.0f, NABLA_TYPE_F32);
            }
            if (s.n_ff_shexp != 0) {
                mat(p + "ffn_gate_shexp.weight", E, s.n_ff_shexp);
                mat(p + "ffn_up_shexp.weight", E, s.n_ff_shexp);
                mat(p + "ffn_down_shexp.weight", s.n_ff_shexp, E);
            }
        } else if (s.fused_up) {
            mat(p + "ffn_up.weight", E, 2 * (int64_t) s.n_ff);
            mat(p + "ffn_down.weight", s.n_ff, E);
        } else if (s.relu_sqr_ffn || s.gelu_ffn) {
            mat(p + "ffn_up.weight", E, s.n_ff);
            mat(p + "ffn_down.weight", s.n_ff, E);
            if (s.ffn_bias) {
                vec(p + "ffn_up.bias", s.n_ff, true);
                vec(p + "ffn_down.bias", E, true);
            }
            if (s.act_scales && s.gelu_ffn) {
                add(p + "ffn.act.scales", {(int64_t) s.n_ff}, 0.5f, 1.5f, NABLA_TYPE_F32);
            }
        } else {
            mat(p + "ffn_gate.weight", E, s.n_ff);
            mat(p + "ffn_up.weight", E, s.n_ff);
            mat(p + "ffn_down.weight", s.n_ff, E);
            if (s.swiglu_bias) {
                vec(p + "ffn_gate.bias", s.n_ff, true);
                vec(p + "ffn_up.bias", s.n_ff, true);
                vec(p + "ffn_down.bias", E, true);
            }
        }
    }
    return f;
}

// ---- scalar reference ----

// What the reference returns for each token of the sequence.
struct arch_ref_out {
    std::vector<std::vector<double>> logits;   // n_vocab per token
    std::vector<std::vector<double>> embd;     // the hidden state after the output norm
    std::vector<std::vector<double>> hidden;   // the last layer's output, before the output norm
};

// The arch_desc decoder over one sequence (tokens at positions pos), in double precision. `freq_factors`
// replaces the file's rope factors when given (long or short factors of long-rope files).
class arch_reference {
public:
    arch_reference(const arch_desc & s, const arch_fixture & f) : s_(s), f_(f) {}

    std::vector<double> freq_factors;   // empty: the file's "rope_freqs" (when used), else none
    // Input rows handed in as embeddings (by token index) in place of the token rows; embd_scale
    // scales them only with scale_embd_rows.
    std::map<size_t, std::vector<float>> embd_rows;
    bool scale_embd_rows = true;
    // Wide input rows (n_embd per slice) by token index: slice 0 is the input, the others deepstack.
    std::map<size_t, std::vector<float>> wide_rows;
    // Sees the normed input of each layer's feed-forward block (layer, token, values).
    std::function<void(uint32_t, size_t, const std::vector<double> &)> on_ffn_input;
    // Changes the normed input of each layer's feed-forward block (layer, values) before it is used.
    std::function<void(uint32_t, std::vector<double> &)> adjust_ffn_input;

    arch_ref_out run(const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos) const {
        const size_t n = tokens.size();
        const size_t E = s_.n_embd;
        std::vector<std::vector<double>> x(n, std::vector<double>(E));
        const std::vector<float> & te = f_.at(s_.embd_from_output ? "output.weight" : "token_embd.weight");
        for (size_t t = 0; t < n; t++) {
            auto given = embd_rows.find(t);
            auto wide = wide_rows.find(t);
            const std::vector<float> * row = given != embd_rows.end()  ? &given->second
                                             : wide != wide_rows.end() ? &wide->second
                                                                       : nullptr;
            for (size_t k = 0; k < E; k++) {
                x[t][k] = row != nullptr ? (double) (*row)[k] : te[(size_t) tokens[t] * E + k];
                if (s_.embd_mult != 0.0f && (row == nullptr || scale_embd_rows)) {
                    x[t][k] *= s_.embd_mult;
                }
                if (s_.embd_scale && (given == embd_rows.end() || scale_embd_rows)) {
                    x[t][k] *= std::sqrt((double) E);
                }
                if (s_.pos_table) {
                    x[t][k] += f_.at("position_embd.weight")[(size_t) pos[t] * E + k];
                }
            }
            if (s_.inp_norm) {
                x[t] = norm(x[t], f_.find("token_embd_norm.weight"), f_.find("token_embd_norm.bias"));
            }
        }
        for (uint32_t il = 0; il < s_.n_layer; il++) {
            const int32_t d = il < s_.deepstack_map.size() ? s_.deepstack_map[il] : -1;
            for (size_t t = 0; t < n && il > 0 && d >= 0; t++) {
                const std::vector<float> & row = wide_rows.at(t);
                for (size_t k = 0; k < E; k++) {
                    x[t][k] += row[(size_t) d * E + k];
                }
            }
            x = layer(il, x, pos);
        }
        arch_ref_out out;
        const std::string head = s_.tied_output ? "token_embd.weight" : "output.weight";
        const std::vector<float> & wo = f_.at(head);
        const size_t rows = s_.tied_output ? s_.n_vocab : (s_.n_out != 0 ? s_.n_out : s_.n_vocab);
        for (size_t t = 0; t < n; t++) {
            std::vector<double> h = norm(x[t], s_.output_norm ? f_.find(s_.output_norm_name + ".weight") : nullptr,
                                         s_.output_norm ? f_.find("output_norm.bias") : nullptr);
            std::vector<double> l(s_.n_vocab, -INFINITY);
            const std::vector<float> * ob = s_.ref_output_bias ? f_.find("output.bias") : nullptr;
            const size_t first = s_.pad_front ? s_.n_vocab - rows : 0;
            for (size_t v = 0; v < rows; v++) {
                double acc = 0.0;
                for (size_t k = 0; k < E; k++) {
                    acc += (double) wo[v * E + k] * h[k];
                }
                l[first + v] = acc + (ob != nullptr ? (double) (*ob)[v] : 0.0);
                if (s_.final_softcap != 0.0f) {
                    l[first + v] = s_.final_softcap * std::tanh(l[first + v] / s_.final_softcap);
                }
                if (s_.logit_div != 0.0f) {
                    l[first + v] /= s_.logit_div;
                }
            }
            out.embd.push_back(h);
            out.hidden.push_back(x[t]);
            out.logits.push_back(l);
        }
        return out;
    }

    // Block il of the file over the rows x at positions pos (a next-token-prediction block).
    std::vector<std::vector<double>> run_layer(uint32_t il, const std::vector<std::vector<double>> & x,
                                               const std::vector<int32_t> & pos) const {
        return layer(il, x, pos);
    }

private:
    const arch_desc & s_;
    const arch_fixture & f_;

    std::string name(uint32_t il, const char * t) const { return "blk." + std::to_string(il) + "." + t; }

    static std::vector<double> matvec(const std::vector<float> & w, const std::vector<double> & x, size_t n_out,
                                      size_t offset = 0) {
        const size_t n_in = x.size();
        std::vector<double> y(n_out);
        for (size_t o = 0; o < n_out; o++) {
            double acc = 0.0;
            for (size_t i = 0; i < n_in; i++) {
                acc += (double) w[offset + o * n_in + i] * x[i];
            }
            y[o] = acc;
        }
        return y;
    }
    static void add_bias(std::vector<double> & y, const std::vector<float> * b) {
        if (b != nullptr) {
            for (size_t i = 0; i < y.size(); i++) {
                y[i] += (*b)[i];
            }
        }
    }
    static std::vector<double> rms(const std::vector<double> & x, double eps, const float * w) {
        double ss = 0.0;
        for (double v : x) {
            ss += v * v;
        }
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = x[i] * r * (w != nullptr ? (double) w[i] : 1.0);
        }
        return y;
    }
    std::vector<double> norm(const std::vector<double> & x, const std::vector<float> * w,
                             const std::vector<float> * b) const {
        std::vector<double> y;
        if (s_.layer_norm) {
            double mean = 0.0;
            for (double v : x) {
                mean += v;
            }
            mean /= (double) x.size();
            double var = 0.0;
            for (double v : x) {
                var += (v - mean) * (v - mean);
            }
            var /= (double) x.size();
            const double r = 1.0 / std::sqrt(var + s_.eps);
            y.resize(x.size());
            for (size_t i = 0; i < x.size(); i++) {
                y[i] = (x[i] - mean) * r;
            }
        } else {
            y = rms(x, s_.eps, nullptr);
        }
        for (size_t i = 0; i < y.size(); i++) {
            if (w != nullptr) {
                y[i] *= (*w)[i];
            }
            if (b != nullptr) {
                y[i] += (*b)[i];
            }
        }
        return y;
    }

    void rope(double * v, int32_t p, const std::vector<double> & ff, double base = 0.0, size_t dims = 0) const {
        const size_t d = dims != 0 ? dims : s_.n_rot != 0 ? s_.n_rot : s_.head_dim();
        for (size_t i = 0; i < d / 2; i++) {
            const double fb = base != 0.0 ? base : (double) s_.freq_base;
            double theta = (double) p * std::pow(fb, -2.0 * (double) i / (double) d);
            if (!ff.empty()) {
                theta /= ff[i];
            }
            const size_t a = s_.neox ? i : 2 * i;
            const size_t b = s_.neox ? i + d / 2 : 2 * i + 1;
            const double x0 = v[a];
            const double x1 = v[b];
            v[a] = x0 * std::cos(theta) - x1 * std::sin(theta);
            v[b] = x0 * std::sin(theta) + x1 * std::cos(theta);
        }
    }

    static double silu(double x) { return x / (1.0 + std::exp(-x)); }

    // One routed expert: the arch_desc activation on the gate.
    std::vector<double> expert(const std::vector<double> & h, const std::vector<float> & gate,
                               const std::vector<float> & up, const std::vector<float> & down, size_t F, size_t off_gu,
                               size_t off_d) const {
        return swiglu(h, gate, up, down, F, off_gu, off_d, s_.moe_relu);
    }

    std::vector<double> swiglu(const std::vector<double> & h, const std::vector<float> & gate,
                               const std::vector<float> & up, const std::vector<float> & down, size_t F,
                               size_t off_gu = 0, size_t off_d = 0, bool relu = false, double limit = 0.0) const {
        std::vector<double> g = matvec(gate, h, F, off_gu);
        std::vector<double> u = matvec(up, h, F, off_gu);
        for (size_t i = 0; i < F; i++) {
            if (limit > 1e-6) {   // silu(gate) capped at the limit, up clamped to +-limit
                g[i] = std::min(silu(g[i]), limit) * std::min(std::max(u[i], -limit), limit);
                continue;
            }
            g[i] = (relu ? std::max(g[i], 0.0) : silu(g[i])) * u[i];
        }
        return matvec(down, g, s_.n_embd, off_d);
    }

    // The expert block of the Phi and expert-decoder knobs: router and selection biases, gating
    // 1-4, limited or OAI SwiGLU, expert biases and a latent expert width.
    std::vector<double> moe_ext(uint32_t il, const std::vector<double> & h) const {
        const size_t E = s_.n_embd;
        const size_t X = s_.n_expert;
        const size_t F = s_.ff_exp();
        const size_t L = s_.n_lat != 0 ? s_.n_lat : E;
        std::vector<double> logit = matvec(f_.at(name(il, "ffn_gate_inp.weight")), h, X);
        add_bias(logit, f_.find(name(il, "ffn_gate_inp.bias")));
        std::vector<double> prob(X);
        if (s_.moe_gating == 1) {
            const double mx = *std::max_element(logit.begin(), logit.end());
            double sum = 0.0;
            for (size_t e = 0; e < X; e++) {
                prob[e] = std::exp(logit[e] - mx);
                sum += prob[e];
            }
            for (double & q : prob) {
                q /= sum;
            }
        }
        for (size_t e = 0; e < X; e++) {
            if (s_.moe_gating == 2) {
                prob[e] = 1.0 / (1.0 + std::exp(-logit[e]));
            } else if (s_.moe_gating == 3) {
                prob[e] = logit[e];
            } else if (s_.moe_gating == 4) {
                prob[e] = std::sqrt(std::log1p(std::exp(logit[e])));
            }
        }
        std::vector<double> sel = prob;
        add_bias(sel, f_.find(name(il, s_.sel_bias_name.c_str())));
        std::vector<size_t> order(X);
        for (size_t e = 0; e < X; e++) {
            order[e] = e;
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        order.resize(s_.n_expert_used);
        chosen.push_back(order);
        std::vector<double> wt;
        for (size_t e : order) {
            wt.push_back(prob[e]);
        }
        if (s_.moe_gating == 3) {   // softmax over the chosen logits only
            const double mx = *std::max_element(wt.begin(), wt.end());
            double sum = 0.0;
            for (double & w : wt) {
                w = std::exp(w - mx);
                sum += w;
            }
            for (double & w : wt) {
                w /= sum;
            }
        }
        if (s_.moe_norm_w) {
            double sum = 0.0;
            for (double w : wt) {
                sum += w;
            }
            for (double & w : wt) {
                w /= std::max(sum, std::ldexp(1.0, -14));
            }
        }
        std::vector<double> in = h;
        if (s_.n_lat != 0) {
            in = matvec(f_.at(name(il, "ffn_latent_down.weight")), h, L);
        }
        const float limit = il < s_.clamp_exp.size() ? s_.clamp_exp[il] : 0.0f;
        const std::vector<float> * gb = f_.find(name(il, "ffn_gate_exps.bias"));
        const std::vector<float> * ub = f_.find(name(il, "ffn_up_exps.bias"));
        const std::vector<float> * db = f_.find(name(il, "ffn_down_exps.bias"));
        std::vector<double> acc(L, 0.0);
        for (size_t k = 0; k < order.size(); k++) {
            const size_t e = order[k];
            std::vector<double> g = matvec(f_.at(name(il, "ffn_gate_exps.weight")), in, F, e * F * L);
            std::vector<double> u = matvec(f_.at(name(il, "ffn_up_exps.weight")), in, F, e * F * L);
            for (size_t i = 0; i < F; i++) {
                double gv = g[i] + (gb != nullptr ? (double) (*gb)[e * F + i] : 0.0);
                double uv = u[i] + (ub != nullptr ? (double) (*ub)[e * F + i] : 0.0);
                if (s_.swiglu_oai) {
                    gv = std::min(gv, 7.0);
                    uv = std::min(std::max(uv, -7.0), 7.0);
                    g[i] = gv / (1.0 + std::exp(-1.702 * gv)) * (uv + 1.0);
                } else if (limit > 1e-6f) {
                    g[i] = (s_.clamp_silu_cap ? std::min(silu(gv), (double) limit)
                                              : std::min(silu(std::min(gv, (double) limit)), (double) limit)) *
                           std::min(std::max(uv, -(double) limit), (double) limit);
                } else {
                    g[i] = silu(gv) * uv;
                }
            }
            std::vector<double> y = matvec(f_.at(name(il, "ffn_down_exps.weight")), g, L, e * L * F);
            for (size_t i = 0; i < L; i++) {
                acc[i] += wt[k] * (y[i] + (db != nullptr ? (double) (*db)[e * L + i] : 0.0));
            }
        }
        if (s_.n_lat != 0) {
            acc = matvec(f_.at(name(il, "ffn_latent_up.weight")), acc, E);
        }
        if (s_.shexp_plain && s_.n_ff_shexp != 0) {   // always-on shared experts, unscaled
            const std::vector<double> y =
                swiglu(h, f_.at(name(il, "ffn_gate_shexp.weight")), f_.at(name(il, "ffn_up_shexp.weight")),
                       f_.at(name(il, "ffn_down_shexp.weight")), s_.n_ff_shexp, 0, 0, false, shexp_limit(il));
            for (size_t k = 0; k < E; k++) {
                acc[k] += y[k];
            }
        }
        return acc;
    }

    bool moe_ext_on() const {
        return s_.router_bias || s_.expert_bias || s_.sel_bias || s_.swiglu_oai || !s_.clamp_exp.empty() ||
               s_.n_lat != 0 || s_.moe_gating >= 3;
    }

public:
    // The experts each token chose, in order of its layers' expert blocks (filled by run).
    mutable std::vector<std::vector<size_t>> chosen;

private:
    std::vector<double> ffn(uint32_t il, const std::vector<double> & h, const std::vector<double> & x_in) const {
        const size_t E = s_.n_embd;
        if (s_.is_moe(il) && moe_ext_on()) {
            return moe_ext(il, h);
        }
        if (s_.fused_up) {
            // gate rows first, then up rows
            const std::vector<float> & up = f_.at(name(il, "ffn_up.weight"));
            std::vector<double> g = matvec(up, h, s_.n_ff);
            std::vector<double> u = matvec(up, h, s_.n_ff, (size_t) s_.n_ff * E);
            for (size_t i = 0; i < s_.n_ff; i++) {
                g[i] = silu(g[i]) * u[i];
            }
            return matvec(f_.at(name(il, "ffn_down.weight")), g, E);
        }
        if (s_.gelu_ffn) {
            std::vector<double> u = matvec(f_.at(name(il, "ffn_up.weight")), h, s_.n_ff);
            add_bias(u, f_.find(name(il, "ffn_up.bias")));
            const std::vector<float> * act = f_.find(name(il, "ffn.act.scales"));
            for (size_t i = 0; i < u.size(); i++) {
                u[i] = gelu(u[i]) / (act != nullptr ? (double) (*act)[i] : 1.0);
            }
            std::vector<double> y = matvec(f_.at(name(il, "ffn_down.weight")), u, E);
            add_bias(y, f_.find(name(il, "ffn_down.bias")));
            return y;
        }
        if (s_.is_moe(il)) {
            const size_t X = s_.n_expert;
            const size_t F = s_.ff_exp();
            std::vector<double> logit =
                matvec(f_.at(name(il, "ffn_gate_inp.weight")), s_.router_from_input ? x_in : h, X);
            std::vector<double> prob(X);
            if (s_.sigmoid_router || s_.moe_gating == 2) {
                for (size_t e = 0; e < X; e++) {
                    prob[e] = 1.0 / (1.0 + std::exp(-logit[e]));
                }
            } else {
                const double mx = *std::max_element(logit.begin(), logit.end());
                double sum = 0.0;
                for (size_t e = 0; e < X; e++) {
                    prob[e] = std::exp(logit[e] - mx);
                    sum += prob[e];
                }
                for (double & p : prob) {
                    p /= sum;
                }
            }
            std::vector<size_t> order(X);
            for (size_t e = 0; e < X; e++) {
                order[e] = e;
            }
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prob[a] > prob[b]; });
            order.resize(s_.n_expert_used);
            chosen.push_back(order);
            double wsum = 0.0;
            for (size_t e : order) {
                wsum += prob[e];
            }
            std::vector<double> out(E, 0.0);
            for (size_t e : order) {
                double wt = prob[e];
                std::vector<double> in = h;
                if (s_.sigmoid_router) {
                    for (double & v : in) {
                        v *= wt;
                    }
                    wt = 1.0;
                } else if (s_.moe_norm_w) {
                    wt /= std::max(wsum, std::ldexp(1.0, -14));
                }
                std::vector<double> y =
                    expert(in, f_.at(name(il, "ffn_gate_exps.weight")), f_.at(name(il, "ffn_up_exps.weight")),
                           f_.at(name(il, "ffn_down_exps.weight")), F, e * F * E, e * E * F);
                for (size_t k = 0; k < E; k++) {
                    out[k] += wt * y[k];
                }
            }
            // the plain decoder loads a shared expert without using it
            if (s_.n_ff_shexp != 0 && (s_.sigmoid_router || s_.shexp_gate || s_.shexp_plain)) {
                std::vector<double> y =
                    swiglu(h, f_.at(name(il, "ffn_gate_shexp.weight")), f_.at(name(il, "ffn_up_shexp.weight")),
                           f_.at(name(il, "ffn_down_shexp.weight")), s_.n_ff_shexp);
                double gate = 1.0;
                if (s_.shexp_gate) {
                    gate = 1.0 / (1.0 + std::exp(-matvec(f_.at(name(il, "ffn_gate_inp_shexp.weight")), h, 1)[0]));
                }
                for (size_t k = 0; k < E; k++) {
                    out[k] += gate * y[k];
                }
            }
            return out;
        }
        if (s_.relu_sqr_ffn) {
            std::vector<double> u = matvec(f_.at(name(il, "ffn_up.weight")), h, s_.n_ff);
            add_bias(u, f_.find(name(il, "ffn_up.bias")));
            for (double & v : u) {
                v = v > 0.0 ? v * v : 0.0;
            }
            std::vector<double> y = matvec(f_.at(name(il, "ffn_down.weight")), u, E);
            add_bias(y, f_.find(name(il, "ffn_down.bias")));
            return y;
        }
        if (s_.gelu_gate) {
            std::vector<double> g = matvec(f_.at(name(il, "ffn_gate.weight")), h, s_.n_ff);
            const std::vector<double> u = matvec(f_.at(name(il, "ffn_up.weight")), h, s_.n_ff);
            for (size_t i = 0; i < s_.n_ff; i++) {
                g[i] = gelu(g[i]) * u[i];
            }
            return matvec(f_.at(name(il, "ffn_down.weight")), g, E);
        }
        if (s_.swiglu_bias) {
            std::vector<double> g = matvec(f_.at(name(il, "ffn_gate.weight")), h, s_.n_ff);
            std::vector<double> u = matvec(f_.at(name(il, "ffn_up.weight")), h, s_.n_ff);
            add_bias(g, f_.find(name(il, "ffn_gate.bias")));
            add_bias(u, f_.find(name(il, "ffn_up.bias")));
            for (size_t i = 0; i < s_.n_ff; i++) {
                g[i] = silu(g[i]) * u[i];
            }
            std::vector<double> y = matvec(f_.at(name(il, "ffn_down.weight")), g, E);
            add_bias(y, f_.find(name(il, "ffn_down.bias")));
            return y;
        }
        return swiglu(h, f_.at(name(il, "ffn_gate.weight")), f_.at(name(il, "ffn_up.weight")),
                      f_.at(name(il, "ffn_down.weight")), s_.n_ff, 0, 0, false, shexp_limit(il));
    }

    double shexp_limit(uint32_t il) const { return il < s_.clamp_shexp.size() ? (double) s_.clamp_shexp[il] : 0.0; }

    // tanh-form GELU; with gelu_half, as the CPU backend's table computes it: the input and the
    // result rounded to half precision, exact outside (-10, 10).
    double gelu(double v) const {
        auto exact = [](double a) {
            return 0.5 * a * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (a + 0.044715 * a * a * a)));
        };
        if (!s_.gelu_half) {
            return exact(v);
        }
        if (v <= -10.0) {
            return 0.0;
        }
        if (v >= 10.0) {
            return v;
        }
        return round_to_half(exact(round_to_half(v)));
    }

    double temperature(int32_t p) const {
        const double x = std::floor(((double) p + s_.temp_offset) / (double) s_.temp_floor);
        return std::log(x + 1.0) * s_.temp_scale + 1.0;
    }

    // A gated short-convolution layer: b, c and x from one projection of the normed input; b x
    // convolved causally along the tokens per channel (zeros before the first), times c, projected.
    std::vector<std::vector<double>> conv_layer(uint32_t il, const std::vector<std::vector<double>> & x) const {
        const size_t n = x.size();
        const size_t E = s_.n_embd;
        const size_t L = s_.l_cache;
        const std::vector<float> & w = f_.at(name(il, "shortconv.conv.weight"));
        std::vector<std::vector<double>> bx(n), c(n);
        for (size_t t = 0; t < n; t++) {
            const std::vector<double> h =
                norm(x[t], f_.find(name(il, "attn_norm.weight")), f_.find(name(il, "attn_norm.bias")));
            const std::vector<double> bcx = matvec(f_.at(name(il, "shortconv.in_proj.weight")), h, 3 * E);
            bx[t].resize(E);
            c[t].assign(bcx.begin() + E, bcx.begin() + 2 * E);
            for (size_t k = 0; k < E; k++) {
                bx[t][k] = bcx[k] * bcx[2 * E + k];
            }
        }
        std::vector<std::vector<double>> out(n);
        for (size_t t = 0; t < n; t++) {
            std::vector<double> y(E, 0.0);
            for (size_t ch = 0; ch < E; ch++) {
                for (size_t k = 0; k < L; k++) {
                    const int64_t src = (int64_t) t - (int64_t) (s_.conv_centred ? (L - 1) / 2 : L - 1) + (int64_t) k;
                    if (src >= 0 && src < (int64_t) n) {
                        y[ch] += (double) w[ch * L + k] * bx[(size_t) src][ch];
                    }
                }
                y[ch] *= c[t][ch];
            }
            std::vector<double> o = matvec(f_.at(name(il, "shortconv.out_proj.weight")), y, E);
            if (s_.post_norms) {
                o = rms(o, s_.eps, f_.at(name(il, "post_attention_norm.weight")).data());
            }
            std::vector<double> ffn_inp(E);
            for (size_t e = 0; e < E; e++) {
                ffn_inp[e] = x[t][e] + o[e];
            }
            const std::vector<double> h2 =
                norm(ffn_inp, f_.find(name(il, "ffn_norm.weight")), f_.find(name(il, "ffn_norm.bias")));
            std::vector<double> f = ffn(il, h2, x[t]);
            if (s_.post_norms) {
                f = rms(f, s_.eps, f_.at(name(il, "post_ffw_norm.weight")).data());
            }
            out[t].resize(E);
            for (size_t e = 0; e < E; e++) {
                out[t][e] = ffn_inp[e] + f[e];
            }
        }
        return out;
    }

    std::vector<std::vector<double>> layer(uint32_t il, const std::vector<std::vector<double>> & x,
                                           const std::vector<int32_t> & pos) const {
        if (s_.is_conv(il)) {
            return conv_layer(il, x);
        }
        const size_t n = x.size();
        const size_t E = s_.n_embd;
        const size_t hd = s_.head_dim();
        const size_t nh = s_.n_head;
        const size_t nkv = s_.n_head_kv;
        const bool roped = s_.has_rope(il);
        std::vector<double> ff = freq_factors;
        if (ff.empty() && s_.rope_freqs && s_.ref_freq_factors) {
            for (float v : f_.at("rope_freqs.weight")) {
                ff.push_back(v);
            }
        }
        const bool swa_base = s_.freq_base_swa != 0.0f && s_.is_swa(il);
        const double base_il = swa_base ? (double) s_.freq_base_swa : 0.0;
        const size_t rot_il = s_.half_rot_full && !s_.is_swa(il) ? s_.n_rot / 2 : 0;
        if (swa_base) {
            ff.clear();
        }
        const std::vector<float> * qn = f_.find(name(il, "attn_q_norm.weight"));
        const std::vector<float> * kn = f_.find(name(il, "attn_k_norm.weight"));
        std::vector<std::vector<double>> q(n), k(n), v(n), gates(n);
        for (size_t t = 0; t < n; t++) {
            const bool norm_2 = il < s_.attn_norm_2.size() && s_.attn_norm_2[il];
            const char * attn_norm_name = norm_2 ? "attn_norm_2" : "attn_norm";
            std::vector<double> h =
                s_.pre_norms ? norm(x[t], f_.find(name(il, (std::string(attn_norm_name) + ".weight").c_str())),
                                    f_.find(name(il, (std::string(attn_norm_name) + ".bias").c_str())))
                             : x[t];
            if (s_.head_gate) {
                gates[t] = matvec(f_.at(name(il, "attn_gate.weight")), h, s_.head_gate_elem ? nh * hd : nh);
            }
            q[t] = matvec(f_.at(name(il, "attn_q.weight")), h, hd * nh);
            k[t] = matvec(f_.at(name(il, "attn_k.weight")), h, hd * nkv);
            v[t] = matvec(f_.at(name(il, "attn_v.weight")), h, hd * nkv);
            add_bias(q[t], f_.find(name(il, "attn_q.bias")));
            add_bias(k[t], f_.find(name(il, "attn_k.bias")));
            add_bias(v[t], f_.find(name(il, "attn_v.bias")));
            if (s_.clamp_kqv > 0.0f) {
                for (auto * a : {&q[t], &k[t], &v[t]}) {
                    for (double & e : *a) {
                        e = std::min<double>(std::max<double>(e, -s_.clamp_kqv), s_.clamp_kqv);
                    }
                }
            }
            if (s_.qk_norm == arch_desc::QK_NORM_FULL) {
                q[t] = rms(q[t], s_.eps, qn->data());
                k[t] = rms(k[t], s_.eps, kn->data());
            }
            if (s_.qk_norm == arch_desc::QK_NORM_LAYER_FULL) {
                const std::vector<float> * qb = f_.find(name(il, "attn_q_norm.bias"));
                const std::vector<float> * kb = f_.find(name(il, "attn_k_norm.bias"));
                for (auto * a : {&q[t], &k[t]}) {
                    const std::vector<float> * w = a == &q[t] ? qn : kn;
                    const std::vector<float> * b = a == &q[t] ? qb : kb;
                    double mean = 0.0, var = 0.0;
                    for (double e : *a) {
                        mean += e;
                    }
                    mean /= (double) a->size();
                    for (double e : *a) {
                        var += (e - mean) * (e - mean);
                    }
                    const double r = 1.0 / std::sqrt(var / (double) a->size() + s_.eps);
                    for (size_t i = 0; i < a->size(); i++) {
                        (*a)[i] = ((*a)[i] - mean) * r * (*w)[i] + (*b)[i];
                    }
                }
            }
            if (s_.qk_norm == arch_desc::QK_NORM_HEAD_PRE) {
                for (auto * a : {&q[t], &k[t]}) {
                    const std::vector<float> * w = a == &q[t] ? qn : kn;
                    for (size_t hh = 0; hh < a->size() / hd; hh++) {
                        std::vector<double> part(a->begin() + hh * hd, a->begin() + (hh + 1) * hd);
                        part = rms(part, s_.eps, w->data());
                        std::copy(part.begin(), part.end(), a->begin() + hh * hd);
                    }
                }
            }
            if (s_.qk_norm == arch_desc::QK_NORM_LAYER_HEAD) {
                // each head over its own values, weighted by its own row, no bias
                for (auto * a : {&q[t], &k[t]}) {
                    const std::vector<float> * w = a == &q[t] ? qn : kn;
                    for (size_t hh = 0; w != nullptr && hh < a->size() / hd; hh++) {
                        double mean = 0.0, var = 0.0;
                        for (size_t i = 0; i < hd; i++) {
                            mean += (*a)[hh * hd + i];
                        }
                        mean /= (double) hd;
                        for (size_t i = 0; i < hd; i++) {
                            var += ((*a)[hh * hd + i] - mean) * ((*a)[hh * hd + i] - mean);
                        }
                        const double r = 1.0 / std::sqrt(var / (double) hd + s_.eps);
                        for (size_t i = 0; i < hd; i++) {
                            (*a)[hh * hd + i] = ((*a)[hh * hd + i] - mean) * r * (*w)[hh * hd + i];
                        }
                    }
                }
            }
            for (size_t hh = 0; hh < nh; hh++) {
                if (roped) {
                    rope(&q[t][hh * hd], pos[t], ff, base_il, rot_il);
                } else if (s_.temp_floor != 0) {
                    for (size_t i = 0; i < hd; i++) {
                        q[t][hh * hd + i] *= temperature(pos[t]);
                    }
                }
            }
            for (size_t hh = 0; hh < nkv && roped; hh++) {
                rope(&k[t][hh * hd], pos[t], ff, base_il, rot_il);
            }
            for (size_t i = 0; roped && s_.temp_roped && s_.temp_floor != 0 && i < hd * nh; i++) {
                q[t][i] *= temperature(pos[t]);
            }
            const bool per_head =
                s_.qk_norm == arch_desc::QK_NORM_HEAD || (s_.qk_norm == arch_desc::QK_NORM_PLAIN && roped);
            if (per_head) {
                auto norm_heads = [&](std::vector<double> & a, size_t heads, const std::vector<float> * w) {
                    for (size_t hh = 0; hh < heads; hh++) {
                        std::vector<double> part(a.begin() + hh * hd, a.begin() + (hh + 1) * hd);
                        part = rms(part, s_.eps, w != nullptr ? w->data() : nullptr);
                        std::copy(part.begin(), part.end(), a.begin() + hh * hd);
                    }
                };
                const bool weighted = s_.qk_norm == arch_desc::QK_NORM_HEAD;
                norm_heads(q[t], nh, weighted ? qn : nullptr);
                norm_heads(k[t], nkv, weighted ? kn : nullptr);
            }
        }
        const double kq_scale = s_.q_scale != 0.0       ? s_.q_scale
                                : s_.attn_scale != 0.0f ? (double) s_.attn_scale
                                                        : 1.0 / std::sqrt((double) hd);
        const bool chunked = s_.chunk != 0 && il < s_.chunk_layer.size() && s_.chunk_layer[il];
        std::vector<std::vector<double>> out(n);
        for (size_t t = 0; t < n; t++) {
            std::vector<double> att(hd * nh, 0.0);
            for (size_t hh = 0; hh < nh; hh++) {
                const size_t kh = hh / (nh / nkv);
                std::vector<double> sc;
                std::vector<size_t> js;
                for (size_t j = 0; j < n; j++) {
                    if ((s_.causal || (s_.swa_causal && s_.is_swa(il))) && pos[j] > pos[t]) {
                        continue;
                    }
                    if (chunked && pos[j] / (int32_t) s_.chunk != pos[t] / (int32_t) s_.chunk) {
                        continue;
                    }
                    if (s_.is_swa(il) && pos[t] - pos[j] >= (int32_t) s_.n_swa) {
                        continue;
                    }
                    double d = 0.0;
                    for (size_t i = 0; i < hd; i++) {
                        d += q[t][hh * hd + i] * k[j][kh * hd + i];
                    }
                    sc.push_back(s_.attn_softcap != 0.0f ? s_.attn_softcap * std::tanh(d * kq_scale / s_.attn_softcap)
                                                         : d * kq_scale);
                    if (s_.alibi_max != 0.0f) {
                        // slopes of a power-of-two head count, the rest interleaved from the next one
                        const double n2 = std::exp2(std::floor(std::log2((double) nh)));
                        const double slope = (double) hh < n2 ? std::pow(std::exp2(-s_.alibi_max / n2), (double) hh + 1)
                                                              : std::pow(std::exp2(-s_.alibi_max / 2 / n2),
                                                                         2.0 * ((double) hh - n2) + 1);
                        sc.back() -= slope * std::fabs((double) (pos[t] - pos[j]));
                    }
                    js.push_back(j);
                }
                const std::vector<float> * sinks = s_.attn_sinks ? f_.find(name(il, "attn_sinks.weight")) : nullptr;
                double mx = *std::max_element(sc.begin(), sc.end());
                if (sinks != nullptr) {
                    mx = std::max(mx, (double) (*sinks)[hh]);
                }
                double sum = sinks != nullptr ? std::exp((double) (*sinks)[hh] - mx) : 0.0;
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t a = 0; a < js.size(); a++) {
                    for (size_t i = 0; i < hd; i++) {
                        att[hh * hd + i] += sc[a] / sum * v[js[a]][kh * hd + i];
                    }
                }
            }
            for (size_t hh = 0; hh < nh && s_.head_gate; hh++) {
                for (size_t i = 0; i < hd; i++) {
                    const double g = gates[t][s_.head_gate_elem ? hh * hd + i : hh];
                    att[hh * hd + i] *= s_.head_gate_softplus ? std::log1p(std::exp(g)) : 1.0 / (1.0 + std::exp(-g));
                }
            }
            std::vector<double> o = matvec(f_.at(name(il, "attn_output.weight")), att, E);
            add_bias(o, s_.ref_attn_out_bias ? f_.find(name(il, "attn_output.bias")) : nullptr);
            if (s_.post_norms) {
                o = rms(o, s_.eps, f_.at(name(il, "post_attention_norm.weight")).data());
            }
            if (s_.residual_mult != 0.0f) {
                for (double & v : o) {
                    v *= s_.residual_mult;
                }
            }
            std::vector<double> ffn_inp(E);
            for (size_t e = 0; e < E; e++) {
                ffn_inp[e] = o[e] + x[t][e];
            }
            if (s_.parallel_residual) {
                // the feed-forward block reads the attention norm's output as well
                const char * fnorm = s_.parallel_ffn_norm ? "ffn_norm" : "attn_norm";
                const std::vector<double> hn = norm(x[t], f_.find(name(il, (std::string(fnorm) + ".weight").c_str())),
                                                    f_.find(name(il, (std::string(fnorm) + ".bias").c_str())));
                const std::vector<double> y = ffn(il, hn, x[t]);
                out[t].resize(E);
                for (size_t e = 0; e < E; e++) {
                    out[t][e] = y[e] + ffn_inp[e];
                }
                continue;
            }
            if (s_.parallel_experts && s_.is_moe(il)) {
                // the dense block on the ffn norm of ffn_inp, the experts on their norm of the input
                const std::vector<double> hd_in = norm(ffn_inp, f_.find(name(il, "ffn_norm.weight")), nullptr);
                const std::vector<double> yd =
                    swiglu(hd_in, f_.at(name(il, "ffn_gate.weight")), f_.at(name(il, "ffn_up.weight")),
                           f_.at(name(il, "ffn_down.weight")), E);
                const std::vector<double> hx = norm(x[t], f_.find(name(il, "ffn_norm_exps.weight")), nullptr);
                const std::vector<double> ye = ffn(il, hx, x[t]);
                out[t].resize(E);
                for (size_t e = 0; e < E; e++) {
                    out[t][e] = ffn_inp[e] + yd[e] + ye[e];
                }
                continue;
            }
            std::vector<double> h = s_.pre_norms
                                        ? norm(ffn_inp, f_.find(name(il, (s_.ffn_norm_name + ".weight").c_str())),
                                               f_.find(name(il, "ffn_norm.bias")))
                                        : ffn_inp;
            if (on_ffn_input) {
                on_ffn_input(il, t, h);
            }
            if (adjust_ffn_input) {
                adjust_ffn_input(il, h);
            }
            std::vector<double> y = ffn(il, h, x[t]);
            if (s_.post_norms) {
                y = rms(y, s_.eps, f_.at(name(il, "post_ffw_norm.weight")).data());
            }
            if (s_.residual_mult != 0.0f) {
                for (double & v : y) {
                    v *= s_.residual_mult;
                }
            }
            out[t].resize(E);
            for (size_t e = 0; e < E; e++) {
                out[t][e] = y[e] + ffn_inp[e];
            }
        }
        return out;
    }
};

// ---- running a fixture ----

// Puts the KV cache class into the memory table for its lifetime when the table has none.
class real_kv_cache_class {
public:
    real_kv_cache_class() : saved_(tarn_memory_constructors_table()) {
        tarn_memory_constructors & t = tarn_memory_constructors_table();
        if (!t.kv_cache) {
            t.kv_cache = [](const tarn_model & model, bool no_alloc, const tarn_hparams & hparams, nabla_type type_k,
                            nabla_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size,
                            uint32_t n_seq_max, uint32_t n_swa, tarn_swa_type swa_type, tarn_kv_cache * source,
                            const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse,
                            const tarn_memory_layer_share_cb & share, const char * infix,
                            bool final) -> tarn_memory_i * {
                return new tarn_kv_cache(model, no_alloc, hparams, type_k, type_v, v_trans, offload, unified, kv_size,
                                         n_seq_max, n_swa, swa_type, source, filter, reuse, share, infix, final);
            };
        }
    }
    ~real_kv_cache_class() { tarn_memory_constructors_table() = saved_; }
    real_kv_cache_class(const real_kv_cache_class &) = delete;
    real_kv_cache_class & operator=(const real_kv_cache_class &) = delete;

private:
    tarn_memory_constructors saved_;
};

struct arch_model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using arch_model_ptr = std::unique_ptr<tarn_model, arch_model_deleter>;
struct arch_context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using arch_context_ptr = std::unique_ptr<tarn_context, arch_context_deleter>;
struct arch_batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};
using arch_batch_ptr = std::unique_ptr<tarn_batch_ext, arch_batch_deleter>;

// Writes the fixture and loads it with params (null when loading fails).
inline arch_model_ptr load_arch_fixture(const arch_fixture & f, const model_dir & dir, const std::string & name,
                                        const tarn_model_params & params = tarn_model_default_params()) {
    const std::string path = dir.write(f.w, name + ".nabf");
    return arch_model_ptr(tarn_model_load_from_file(path.c_str(), params));
}

struct arch_ctx_options {
    uint32_t n_ctx = 64;
    bool embeddings = false;
    nabla_backend_sched_eval_callback cb_eval = nullptr;
    void * cb_eval_user_data = nullptr;
    int32_t ctx_type = TARN_CONTEXT_TYPE_DEFAULT;   // TARN_CONTEXT_TYPE_MTP: a next-n head's context
    int32_t flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    bool kv_unified = false;
    uint32_t n_seq_max = 1;
    uint32_t n_rs_seq = 0;   // recurrent states kept for partial rollback
};

// A context with f32 K and V rows and (unless asked) no flash attention, so results compare with a
// scalar reference at f32 tolerances.
inline arch_context_ptr make_arch_context(tarn_model * model, const arch_ctx_options & o = {}) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = o.n_ctx;
    p.n_batch = o.n_ctx;
    p.n_ubatch = o.n_ctx;
    p.n_seq_max = o.n_seq_max;
    p.n_rs_seq = o.n_rs_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = o.flash_attn_type;
    p.kv_unified = o.kv_unified;
    p.embeddings = o.embeddings;
    p.cb_eval = o.cb_eval;
    p.cb_eval_user_data = o.cb_eval_user_data;
    p.ctx_type = o.ctx_type;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Decodes the tokens of sequence 0 as consecutive batches of the given sizes (every token an
// output, at the positions pos, or 0, 1, ... when it is empty) and returns each token's row of `width`
// values: logits, or embeddings when `embd` (an empty row each for width 0). Empty when a decode fails.
inline std::vector<std::vector<float>> decode_rows(tarn_context * ctx, const std::vector<int32_t> & tokens,
                                                   const std::vector<int32_t> & pos, const std::vector<size_t> & sizes,
                                                   size_t width, bool embd = false) {
    std::vector<std::vector<float>> rows;
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    size_t at = 0;
    for (size_t n : sizes) {
        tarn_batch_ext_clear(b.get());
        for (size_t i = 0; i < n; i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[at + i]);
            if (idx < 0) {
                return {};
            }
            const tarn_pos p = pos.empty() ? (tarn_pos) (at + i) : pos[at + i];
            if (!tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
                return {};
            }
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        if (tarn_process(ctx, 1, b.get()) != 0) {
            return {};
        }
        for (size_t i = 0; i < n && width == 0; i++) {
            rows.emplace_back();
        }
        for (size_t i = 0; i < n && width > 0; i++) {
            const float * r = embd ? tarn_get_embeddings_ith(ctx, (int32_t) i) : tarn_get_logits_ith(ctx, (int32_t) i);
            if (r == nullptr) {
                return {};
            }
            rows.emplace_back(r, r + width);
        }
        at += n;
    }
    return rows;
}

// Decodes tokens (sequence 0, positions 0, 1, ...) in one batch with only the last token an output;
// that row's first `width` logits, empty when a decode fails.
inline std::vector<float> decode_last_row(tarn_context * ctx, const std::vector<int32_t> & tokens, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == tokens.size());
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    const float * r = tarn_get_logits_ith(ctx, (int32_t) tokens.size() - 1);
    return r != nullptr ? std::vector<float>(r, r + width) : std::vector<float>();
}

// Feeds tokens[seq][from .. to) of every sequence as one batch (token i at position i); the logits
// rows (first `width` values) in batch order, sequence-major; empty when the decode fails.
inline std::vector<std::vector<float>> feed_seqs(tarn_context * ctx, const std::vector<std::vector<int32_t>> & tokens,
                                                 size_t from, size_t to, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    int32_t n = 0;
    for (size_t seq = 0; seq < tokens.size(); seq++) {
        for (size_t i = from; i < to; i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) seq, tokens[seq][i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, true);
            n++;
        }
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (int32_t i = 0; i < n; i++) {
        const float * r = tarn_get_logits_ith(ctx, i);
        if (r == nullptr) {
            return {};
        }
        rows.emplace_back(r, r + width);
    }
    return rows;
}

// Largest |a - b| over all rows (infinite when the shapes differ; equal infinities count as 0).
inline double max_abs_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<double>> & b) {
    if (a.size() != b.size() || a.empty()) {
        return INFINITY;
    }
    double m = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].size() != b[i].size()) {
            return INFINITY;
        }
        for (size_t j = 0; j < a[i].size(); j++) {
            if (std::isinf(b[i][j]) && (double) a[i][j] == b[i][j]) {
                continue;
            }
            m = std::max(m, std::fabs((double) a[i][j] - b[i][j]));
        }
    }
    return m;
}
inline double max_abs_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b) {
    std::vector<std::vector<double>> bd;
    for (const auto & r : b) {
        bd.emplace_back(r.begin(), r.end());
    }
    return max_abs_diff(a, bd);
}

// Tensor names (with shapes) of the graphs a context computes, and the values of watched ones.
struct arch_name_log {
    std::set<std::string> names;
    std::set<std::string> watch;
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<int64_t>> shapes;

    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * log = static_cast<arch_name_log *>(user_data);
        const std::string name = nabla_get_name(t);
        if (ask) {
            log->names.insert(name);
            log->shapes[name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
            return log->watch.count(name) != 0;
        }
        if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            log->values[name] = v;
        } else if (t->type == NABLA_TYPE_I32 && nabla_is_contiguous(t)) {
            std::vector<int32_t> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            log->values[name] = std::vector<float>(v.begin(), v.end());
        }
        return true;
    }
    // Whether a graph held the tensor `name` (a view's name carries a suffix after a space).
    bool saw(const std::string & name) const {
        for (const std::string & n : names) {
            if (n == name || n.rfind(name + " ", 0) == 0) {
                return true;
            }
        }
        return false;
    }
    arch_ctx_options options(uint32_t n_ctx = 64) {
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        o.cb_eval = eval;
        o.cb_eval_user_data = this;
        return o;
    }
};

// ---- next-token-prediction heads ----

// Loads a written fixture with its next-n layers (null when loading fails).
inline arch_model_ptr load_arch_fixture_nextn(const arch_fixture & f, const model_dir & dir, const std::string & name) {
    const std::string path = dir.write(f.w, name + ".nabf");
    tarn_model_params p = tarn_model_default_params();
    p.load_nextn = true;
    return arch_model_ptr(tarn_model_load_from_file(path.c_str(), p));
}

// Loads a fixture (with its next-n layers when `nextn`) while capturing the library's log; the
// captured lines are appended to *log when given.
inline arch_model_ptr load_arch_fixture_quiet(const arch_fixture & f, const model_dir & dir, const std::string & name,
                                              std::string * log = nullptr, bool nextn = false) {
    tarn_log_capture quiet;
    arch_model_ptr m = nextn ? load_arch_fixture_nextn(f, dir, name) : load_arch_fixture(f, dir, name);
    if (log != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *log += l;
        }
    }
    return m;
}

// Adds a seeded weight of values offset + scale * U(-1, 1) to the file and the fixture's table.
inline void add_arch_weight(arch_fixture & f, const std::string & name, const std::vector<int64_t> & ne, float scale,
                            float offset, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    int64_t n = 1;
    for (int64_t d : ne) {
        n *= d;
    }
    std::vector<float> v((size_t) n);
    for (float & x : v) {
        x = offset + scale * dist(rng);
    }
    f.w.add_tensor_f32(name, ne, v);
    f.weights[name] = std::move(v);
}

// The file of a spec whose trunk has `trunk.n_layer` layers, followed by n_nextn next-n blocks
// (decoder layers with the "nextn." input projection and norms) and the keys naming them
// (arch + ".nextn_predict_layers", and the window when the trunk has one).
inline arch_fixture make_nextn_fixture(const arch_desc & trunk, uint32_t n_nextn) {
    arch_desc all = trunk;
    all.n_layer = trunk.n_layer + n_nextn;
    arch_fixture f = make_arch_fixture(all);
    f.w.add_u32(trunk.arch + ".nextn_predict_layers", n_nextn);
    if (trunk.n_swa != 0) {
        f.w.add_u32(trunk.arch + ".attention.sliding_window", trunk.n_swa);
    }
    const int64_t E = trunk.n_embd;
    for (uint32_t k = 0; k < n_nextn; k++) {
        const std::string p = "blk." + std::to_string(trunk.n_layer + k) + ".nextn.";
        const uint32_t seed = 100 + 10 * k;
        add_arch_weight(f, p + "eh_proj.weight", {2 * E, E}, 1.0f / std::sqrt(2.0f * (float) E), 0.0f, seed);
        add_arch_weight(f, p + "enorm.weight", {E}, 0.25f, 1.0f, seed + 1);
        add_arch_weight(f, p + "hnorm.weight", {E}, 0.25f, 1.0f, seed + 2);
        add_arch_weight(f, p + "shared_head_norm.weight", {E}, 0.25f, 1.0f, seed + 3);
    }
    return f;
}

// Decodes tokens on sequence 0 of a next-token-prediction context at positions 0, 1, ..., each
// with its hidden-state row (every token an output); returns each token's logits row of `width`
// values, empty when the decode fails.
inline std::vector<std::vector<float>> decode_mtp_rows(tarn_context * ctx, const std::vector<int32_t> & tokens,
                                                       const std::vector<std::vector<float>> & h, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p) ||
            !tarn_batch_ext_set_embd_state(b.get(), idx, {h[i].data(), 1, h[i].size()})) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < tokens.size(); i++) {
        const float * r = tarn_get_logits_ith(ctx, (int32_t) i);
        if (r == nullptr) {
            return {};
        }
        rows.emplace_back(r, r + width);
    }
    return rows;
}

// RMS normalisation of a row times a weight, in double precision.
inline std::vector<double> ref_rms_norm(const std::vector<double> & x, const std::vector<float> & w, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * (double) w[i];
    }
    return y;
}

// W x for a weight [n_in, n_out] stored row by row.
inline std::vector<double> ref_matvec(const std::vector<float> & w, const std::vector<double> & x) {
    const size_t n_in = x.size();
    const size_t n_out = w.size() / n_in;
    std::vector<double> y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < n_in; i++) {
            y[o] += (double) w[o * n_in + i] * x[i];
        }
    }
    return y;
}

// The input of a next-n block: eh_proj x [enorm(token row); hnorm(hidden row)] for block `blk`.
inline std::vector<std::vector<double>> ref_mtp_input(const arch_fixture & f, int blk, const std::string & tok_table,
                                                      const std::vector<int32_t> & tokens,
                                                      const std::vector<std::vector<float>> & h, double eps) {
    const std::string p = "blk." + std::to_string(blk) + ".nextn.";
    const std::vector<float> & te = f.at(tok_table);
    const size_t E = f.at(p + "enorm.weight").size();
    std::vector<std::vector<double>> x;
    for (size_t t = 0; t < tokens.size(); t++) {
        std::vector<double> e(te.begin() + (size_t) tokens[t] * E, te.begin() + (size_t) (tokens[t] + 1) * E);
        std::vector<double> hh(h[t].begin(), h[t].end());
        std::vector<double> g = ref_rms_norm(e, f.at(p + "enorm.weight"), eps);
        const std::vector<double> hn = ref_rms_norm(hh, f.at(p + "hnorm.weight"), eps);
        g.insert(g.end(), hn.begin(), hn.end());
        x.push_back(ref_matvec(f.at(p + "eh_proj.weight"), g));
    }
    return x;
}

// Positions 0, 1, ... n - 1.
inline std::vector<int32_t> positions_from(int32_t p0, size_t n) {
    std::vector<int32_t> p(n);
    for (size_t i = 0; i < n; i++) {
        p[i] = p0 + (int32_t) i;
    }
    return p;
}

// ---- latent-attention decoder files ----

// A deepseek2-shaped file: latent attention, dense lead layers, then experts with shared experts.
// The same seed gives the same model in both forms: expanded ("attn_kv_b") or absorbed
// ("attn_k_b"/"attn_v_b" cut from the same values, with the MLA width keys and one KV head).
struct mla_spec {
    std::string arch = "deepseek2";
    uint32_t n_embd = 32;
    uint32_t n_layer = 2;
    uint32_t n_nextn = 0;   // next-n layers after the trunk
    uint32_t n_head = 4;
    uint32_t n_vocab = 64;
    uint32_t n_ff = 48;
    uint32_t n_lora_q = 16;   // 0: one "attn_q" projection (and no rank key)
    uint32_t n_lora_kv = 16;
    uint32_t n_rot = 8;
    uint32_t nope = 8;   // key width without rope
    uint32_t v_head = 12;
    uint32_t n_dense_lead = 1;
    uint32_t n_expert = 4;
    uint32_t n_expert_used = 2;
    uint32_t n_ff_exp = 16;
    uint32_t n_shared = 1;
    bool absorbed = true;
    float eps = 1e-6f;
    uint32_t seed = 3;
    uint32_t n_ctx_train = 256;
};

inline arch_fixture make_mla_fixture(const mla_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string & a = s.arch;
    const uint32_t k_head = s.nope + s.n_rot;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", s.n_ctx_train);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer + s.n_nextn);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.absorbed ? 1 : s.n_head);
    w.add_u32(a + ".attention.key_length", s.absorbed ? s.n_lora_kv + s.n_rot : k_head);
    w.add_u32(a + ".attention.value_length", s.absorbed ? s.n_lora_kv : s.v_head);
    if (s.absorbed) {
        w.add_u32(a + ".attention.key_length_mla", k_head);
        w.add_u32(a + ".attention.value_length_mla", s.v_head);
    }
    w.add_u32(a + ".rope.dimension_count", s.n_rot);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    if (s.n_lora_q != 0) {
        w.add_u32(a + ".attention.q_lora_rank", s.n_lora_q);
    }
    w.add_u32(a + ".attention.kv_lora_rank", s.n_lora_kv);
    w.add_u32(a + ".leading_dense_block_count", s.n_dense_lead);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    w.add_u32(a + ".expert_shared_count", s.n_shared);
    if (s.n_nextn != 0) {
        w.add_u32(a + ".nextn_predict_layers", s.n_nextn);
    }
    add_test_vocab(w, s.n_vocab);

    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto draw = [&](int64_t n, float scale, float offset) {
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        return v;
    };
    auto put = [&](const std::string & name, std::vector<int64_t> ne, std::vector<float> v) {
        w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        f.weights[name] = std::move(v);
    };
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        put(name, ne, draw(n, 1.0f / std::sqrt((float) ne[0]), 0.0f));
    };
    auto vec = [&](const std::string & name, int64_t n) { put(name, {n}, draw(n, 0.25f, 1.0f)); };
    const int64_t E = s.n_embd;
    const int64_t H = s.n_head;
    const int64_t L = s.n_lora_kv;
    put("token_embd.weight", {E, s.n_vocab}, draw(E * s.n_vocab, 1.0f, 0.0f));
    vec("output_norm.weight", E);
    mat("output.weight", {E, s.n_vocab});
    for (uint32_t il = 0; il < s.n_layer + s.n_nextn; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E);
        vec(p + "attn_kv_a_norm.weight", L);
        if (s.n_lora_q != 0) {
            vec(p + "attn_q_a_norm.weight", s.n_lora_q);
            mat(p + "attn_q_a.weight", {E, s.n_lora_q});
            mat(p + "attn_q_b.weight", {s.n_lora_q, H * k_head});
        } else {
            mat(p + "attn_q.weight", {E, H * k_head});
        }
        mat(p + "attn_kv_a_mqa.weight", {E, L + s.n_rot});
        const int64_t row = s.nope + s.v_head;
        const std::vector<float> kvb = draw(H * row * L, 1.0f / std::sqrt((float) L), 0.0f);
        f.weights[p + "attn_kv_b.weight"] = kvb;   // the reference's form in both files
        if (s.absorbed) {
            std::vector<float> kb((size_t) (H * L * s.nope));
            std::vector<float> vb((size_t) (H * s.v_head * L));
            for (int64_t h = 0; h < H; h++) {
                for (int64_t c = 0; c < L; c++) {
                    for (int64_t i = 0; i < s.nope; i++) {
                        kb[(size_t) ((h * L + c) * s.nope + i)] = kvb[(size_t) ((h * row + i) * L + c)];
                    }
                    for (int64_t j = 0; j < s.v_head; j++) {
                        vb[(size_t) ((h * s.v_head + j) * L + c)] = kvb[(size_t) ((h * row + s.nope + j) * L + c)];
                    }
                }
            }
            put(p + "attn_k_b.weight", {s.nope, L, H}, kb);
            put(p + "attn_v_b.weight", {L, s.v_head, H}, vb);
        } else {
            w.add_tensor_from_f32(p + "attn_kv_b.weight", NABLA_TYPE_F32, {L, H * row}, kvb);
        }
        mat(p + "attn_output.weight", {H * s.v_head, E});
        vec(p + "ffn_norm.weight", E);
        if (il < s.n_dense_lead) {
            mat(p + "ffn_gate.weight", {E, s.n_ff});
            mat(p + "ffn_up.weight", {E, s.n_ff});
            mat(p + "ffn_down.weight", {s.n_ff, E});
        } else {
            const int64_t X = s.n_expert;
            const int64_t F = s.n_ff_exp;
            mat(p + "ffn_gate_inp.weight", {E, X});
            mat(p + "ffn_gate_exps.weight", {E, F, X});
            mat(p + "ffn_up_exps.weight", {E, F, X});
            mat(p + "ffn_down_exps.weight", {F, E, X});
            mat(p + "ffn_gate_shexp.weight", {E, F * s.n_shared});
            mat(p + "ffn_up_shexp.weight", {E, F * s.n_shared});
            mat(p + "ffn_down_shexp.weight", {F * s.n_shared, E});
        }
        if (il >= s.n_layer) {
            mat(p + "nextn.eh_proj.weight", {2 * E, E});
            vec(p + "nextn.enorm.weight", E);
            vec(p + "nextn.hnorm.weight", E);
        }
    }
    return f;
}

inline nabf_writer make_mla_file(const mla_spec & s) { return make_mla_fixture(s).w; }

// Causal softmax attention of token `t` over tokens 0..t, one key per query head: rows of q and k
// hold H heads of width K, rows of v H heads of width V; scores scale 1/sqrt(K). Returns H*V values.
inline std::vector<double> ref_causal_attention(const std::vector<std::vector<double>> & q,
                                                const std::vector<std::vector<double>> & k,
                                                const std::vector<std::vector<double>> & v, size_t t, size_t H,
                                                size_t K, size_t V) {
    std::vector<double> att(H * V, 0.0);
    for (size_t hh = 0; hh < H; hh++) {
        std::vector<double> sc(t + 1);
        double mx = -1e300, sum = 0.0;
        for (size_t j = 0; j <= t; j++) {
            double d = 0.0;
            for (size_t i = 0; i < K; i++) {
                d += q[t][hh * K + i] * k[j][hh * K + i];
            }
            sc[j] = d / std::sqrt((double) K);
            mx = std::max(mx, sc[j]);
        }
        for (double & e : sc) {
            e = std::exp(e - mx);
            sum += e;
        }
        for (size_t j = 0; j <= t; j++) {
            for (size_t i = 0; i < V; i++) {
                att[hh * V + i] += sc[j] / sum * v[j][hh * V + i];
            }
        }
    }
    return att;
}

// The feed-forward of layer `il` of a deepseek2-shaped reference on its normed input `h`, in double
// precision: SwiGLU on the dense lead layers, else softmax-routed top-k experts (weights not
// renormalised) plus the shared experts. `Spec` names n_dense_lead, n_ff, n_expert, n_expert_used,
// n_ff_exp and n_shared. The residual is the caller's.
template <class Spec>
std::vector<double> ref_mla_ffn(const Spec & s, const arch_fixture & f, uint32_t il, const std::vector<double> & h) {
    using vecd = std::vector<double>;
    const size_t E = h.size();
    auto mv = [](const std::vector<float> & w, const vecd & x, size_t n_out, size_t off) {
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[off + o * x.size() + i] * x[i];
            }
        }
        return y;
    };
    auto swiglu = [&](const std::string & g, const std::string & u, const std::string & d, size_t F, size_t off_gu,
                      size_t off_d) {
        vecd a = mv(f.at(g), h, F, off_gu);
        const vecd b = mv(f.at(u), h, F, off_gu);
        for (size_t i = 0; i < F; i++) {
            a[i] = a[i] / (1.0 + std::exp(-a[i])) * b[i];
        }
        return mv(f.at(d), a, E, off_d);
    };
    const std::string p = "blk." + std::to_string(il) + ".";
    if (il < s.n_dense_lead) {
        return swiglu(p + "ffn_gate.weight", p + "ffn_up.weight", p + "ffn_down.weight", s.n_ff, 0, 0);
    }
    const size_t X = s.n_expert, F = s.n_ff_exp;
    const vecd logit = mv(f.at(p + "ffn_gate_inp.weight"), h, X, 0);
    const double m = *std::max_element(logit.begin(), logit.end());
    vecd prob(X);
    double sum = 0.0;
    for (size_t e = 0; e < X; e++) {
        prob[e] = std::exp(logit[e] - m);
        sum += prob[e];
    }
    std::vector<size_t> order(X);
    for (size_t e = 0; e < X; e++) {
        order[e] = e;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prob[a] > prob[b]; });
    vecd y(E, 0.0);
    for (size_t r = 0; r < s.n_expert_used; r++) {
        const size_t e = order[r];
        const vecd ye = swiglu(p + "ffn_gate_exps.weight", p + "ffn_up_exps.weight", p + "ffn_down_exps.weight", F,
                               e * F * E, e * E * F);
        for (size_t c = 0; c < E; c++) {
            y[c] += prob[e] / sum * ye[c];
        }
    }
    const vecd sh = swiglu(p + "ffn_gate_shexp.weight", p + "ffn_up_shexp.weight", p + "ffn_down_shexp.weight",
                           F * s.n_shared, 0, 0);
    for (size_t c = 0; c < E; c++) {
        y[c] += sh[c];
    }
    return y;
}

// The expanded latent-attention rows of one token at position pos from its normed input h (block
// prefix p): per head q = [nope | roped], k = [nope from the latent | shared roped], v; qr is the
// normed q latent (empty without one). Rope over adjacent pairs, base 10000.
struct ref_mla_rows {
    std::vector<double> q, k, v, qr;
};

inline ref_mla_rows ref_mla_qkv(const mla_spec & s, const arch_fixture & f, const std::string & p,
                                const std::vector<double> & h, int32_t pos) {
    using vecd = std::vector<double>;
    auto mv = [](const std::vector<float> & w, const vecd & x, size_t n_out) {
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[o * x.size() + i] * x[i];
            }
        }
        return y;
    };
    auto rope = [&](double * v) {
        for (uint32_t i = 0; i < s.n_rot / 2; i++) {
            const double th = (double) pos * std::pow(10000.0, -2.0 * i / (double) s.n_rot);
            const double a = v[2 * i], b = v[2 * i + 1];
            v[2 * i] = a * std::cos(th) - b * std::sin(th);
            v[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
        }
    };
    const size_t H = s.n_head, K = s.nope + s.n_rot, L = s.n_lora_kv, row = s.nope + s.v_head;
    ref_mla_rows r;
    if (s.n_lora_q != 0) {
        r.qr = ref_rms_norm(mv(f.at(p + "attn_q_a.weight"), h, s.n_lora_q), f.at(p + "attn_q_a_norm.weight"), s.eps);
        r.q = mv(f.at(p + "attn_q_b.weight"), r.qr, H * K);
    } else {
        r.q = mv(f.at(p + "attn_q.weight"), h, H * K);
    }
    vecd kvp = mv(f.at(p + "attn_kv_a_mqa.weight"), h, L + s.n_rot);
    const vecd lat = ref_rms_norm(vecd(kvp.begin(), kvp.begin() + (long) L), f.at(p + "attn_kv_a_norm.weight"), s.eps);
    rope(&kvp[L]);
    const vecd kv = mv(f.at(p + "attn_kv_b.weight"), lat, H * row);
    r.k.assign(H * K, 0.0);
    r.v.assign(H * s.v_head, 0.0);
    for (size_t hh = 0; hh < H; hh++) {
        rope(&r.q[hh * K + s.nope]);
        for (size_t i = 0; i < s.nope; i++) {
            r.k[hh * K + i] = kv[hh * row + i];
        }
        for (size_t i = 0; i < s.n_rot; i++) {
            r.k[hh * K + s.nope + i] = kvp[L + i];
        }
        for (size_t j = 0; j < s.v_head; j++) {
            r.v[hh * s.v_head + j] = kv[hh * row + s.nope + j];
        }
    }
    return r;
}

// The decoder of an MLA fixture over one sequence in double precision (expanded form, softmax
// routing with unnormalised weights, normal rope, frequency scale 1): logits per token.
inline std::vector<std::vector<double>> mla_reference(const mla_spec & s, const arch_fixture & f,
                                                      const std::vector<int32_t> & tokens) {
    using vecd = std::vector<double>;
    auto mv = [](const std::vector<float> & w, const vecd & x, size_t n_out, size_t off = 0) {
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[off + o * x.size() + i] * x[i];
            }
        }
        return y;
    };
    auto rms = [&](const vecd & x, const std::vector<float> & w) {
        double ss = 0.0;
        for (double v : x) {
            ss += v * v;
        }
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + s.eps);
        vecd y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = x[i] * r * w[i];
        }
        return y;
    };
    const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, K = s.nope + s.n_rot;
    std::vector<vecd> x(n, vecd(E));
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t][k] = f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
        }
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            ref_mla_rows r = ref_mla_qkv(s, f, p, rms(x[t], f.at(p + "attn_norm.weight")), (int32_t) t);
            q[t] = std::move(r.q);
            k[t] = std::move(r.k);
            v[t] = std::move(r.v);
        }
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_causal_attention(q, k, v, t, H, K, s.v_head);
            const vecd o = mv(f.at(p + "attn_output.weight"), att, E);
            vecd inp(E);
            for (size_t e = 0; e < E; e++) {
                inp[e] = o[e] + x[t][e];
            }
            vecd y = ref_mla_ffn(s, f, il, rms(inp, f.at(p + "ffn_norm.weight")));
            for (size_t e = 0; e < E; e++) {
                y[e] += inp[e];
            }
            x[t] = y;   // later tokens' attention reads k and v only
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        logits.push_back(mv(f.at("output.weight"), rms(x[t], f.at("output_norm.weight")), s.n_vocab));
    }
    return logits;
}

// The next-n head of an MLA fixture (one latent-attention expert block over eh_proj [enorm(token
// row); hnorm(state row)], then its own or the trunk's head norm and head) in double precision:
// the decoder reference run as a one-layer model whose "token rows" are those inputs.
inline std::vector<std::vector<double>> mla_nextn_head_reference(const mla_spec & s, const arch_fixture & f,
                                                                 const std::vector<int32_t> & tokens,
                                                                 const std::vector<std::vector<float>> & h) {
    const std::string nx = "blk." + std::to_string(s.n_layer) + ".";
    auto pick = [&](const std::string & own, const std::string & fallback) -> const std::vector<float> & {
        const std::vector<float> * v = f.find(own);
        return v != nullptr ? *v : f.at(fallback);
    };
    const std::string table =
        f.find(nx + "nextn.embed_tokens.weight") != nullptr ? nx + "nextn.embed_tokens.weight" : "token_embd.weight";
    const std::vector<std::vector<double>> x = ref_mtp_input(f, (int) s.n_layer, table, tokens, h, s.eps);
    arch_fixture g;
    std::vector<float> rows;
    for (const auto & r : x) {
        rows.insert(rows.end(), r.begin(), r.end());
    }
    g.weights["token_embd.weight"] = rows;
    g.weights["output_norm.weight"] = pick(nx + "nextn.shared_head_norm.weight", "output_norm.weight");
    g.weights["output.weight"] = pick(nx + "nextn.shared_head_head.weight", "output.weight");
    for (const auto & [name, v] : f.weights) {
        if (name.rfind(nx, 0) == 0 && name.find(".nextn.") == std::string::npos) {
            g.weights["blk.0." + name.substr(nx.size())] = v;
        }
    }
    mla_spec one = s;
    one.n_layer = 1;
    one.n_nextn = 0;
    one.n_dense_lead = 0;
    std::vector<int32_t> ids(tokens.size());
    for (size_t i = 0; i < ids.size(); i++) {
        ids[i] = (int32_t) i;
    }
    return mla_reference(one, g, ids);
}

// ---- attention pieces of the hand-written references ----

// Rotation of the n values at v by position p, pairs (i, i + n/2) when neox, else (2i, 2i + 1).
inline void ref_rope(double * v, size_t n, int32_t p, double base, bool neox) {
    for (size_t i = 0; i < n / 2; i++) {
        const double th = (double) p * std::pow(base, -2.0 * (double) i / (double) n);
        const size_t a = neox ? i : 2 * i;
        const size_t b = neox ? i + n / 2 : 2 * i + 1;
        const double x0 = v[a], x1 = v[b];
        v[a] = x0 * std::cos(th) - x1 * std::sin(th);
        v[b] = x0 * std::sin(th) + x1 * std::cos(th);
    }
}

// Softmax attention of row t over the rows j with pos[j] <= pos[t] (and pos[t] - pos[j] < window
// when window > 0): nh query heads of width K in q, nkv key heads of width K in k and of width V in
// v, query head h reading key head h / (nh / nkv); logits times scale. Returns nh * V values.
inline std::vector<double> ref_gqa_attention(const std::vector<std::vector<double>> & q,
                                             const std::vector<std::vector<double>> & k,
                                             const std::vector<std::vector<double>> & v,
                                             const std::vector<int32_t> & pos, size_t t, size_t nh, size_t nkv,
                                             size_t K, size_t V, double scale, uint32_t window = 0) {
    std::vector<double> att(nh * V, 0.0);
    for (size_t h = 0; h < nh; h++) {
        const size_t g = h / (nh / nkv);
        std::vector<double> sc;
        std::vector<size_t> js;
        for (size_t j = 0; j < k.size(); j++) {
            if (pos[j] > pos[t] || (window > 0 && pos[t] - pos[j] >= (int32_t) window)) {
                continue;
            }
            double d = 0.0;
            for (size_t i = 0; i < K; i++) {
                d += q[t][h * K + i] * k[j][g * K + i];
            }
            sc.push_back(d * scale);
            js.push_back(j);
        }
        double mx = -1e300, sum = 0.0;
        for (double e : sc) {
            mx = std::max(mx, e);
        }
        for (double & e : sc) {
            e = std::exp(e - mx);
            sum += e;
        }
        for (size_t a = 0; a < js.size(); a++) {
            for (size_t i = 0; i < V; i++) {
                att[h * V + i] += sc[a] / sum * v[js[a]][g * V + i];
            }
        }
    }
    return att;
}

// ---- Mamba-2 mixer of the hand-written references ----

// Sizes of a Mamba-2 mixer: inner width, state size, convolution length, heads and groups.
struct ref_mamba2_sizes {
    size_t d_inner, d_state, d_conv, n_head, n_group;
    double eps;
};

// What one Mamba-2 mixer keeps for one sequence (empty before its first token).
struct ref_mamba2_state {
    std::vector<std::vector<double>> conv;   // [channel][d_conv - 1], oldest first
    std::vector<double> s;                   // [head][head dim][state]
};

// One token through the Mamba-2 mixer of block prefix p ("blk.N.") on its normed input u:
// projection to z, x B C and dt; causal convolution with SiLU; per-head scalar decay scan; D skip;
// SiLU(z) gate; grouped RMS norm; output projection. Advances st.
inline std::vector<double> ref_mamba2_step(const arch_fixture & f, const std::string & p, const ref_mamba2_sizes & sz,
                                           const std::vector<double> & u, ref_mamba2_state & st) {
    auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
    auto softplus = [](double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); };
    const size_t DI = sz.d_inner, DS = sz.d_state, DC = sz.d_conv, H = sz.n_head, NG = sz.n_group;
    const size_t CC = DI + 2 * NG * DS, HD = DI / H;
    const std::vector<double> proj = ref_matvec(f.at(p + "ssm_in.weight"), u);
    if (st.conv.empty()) {
        st.conv.assign(CC, std::vector<double>(DC - 1, 0.0));
        st.s.assign(H * HD * DS, 0.0);
    }
    const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
    const std::vector<float> * cb = f.find(p + "ssm_conv1d.bias");
    std::vector<double> xc(CC);
    for (size_t c = 0; c < CC; c++) {
        const double in = proj[DI + c];
        double acc = cb != nullptr ? (double) (*cb)[c] : 0.0;
        for (size_t k = 0; k + 1 < DC; k++) {
            acc += cw[c * DC + k] * st.conv[c][k];
        }
        acc += cw[c * DC + DC - 1] * in;
        xc[c] = silu(acc);
        st.conv[c].erase(st.conv[c].begin());
        st.conv[c].push_back(in);
    }
    const std::vector<float> & A = f.at(p + "ssm_a");
    const std::vector<float> & D = f.at(p + "ssm_d");
    std::vector<double> y(DI);
    for (size_t h = 0; h < H; h++) {
        const double dt = softplus(proj[DI + CC + h] + f.at(p + "ssm_dt.bias")[h]);
        const double dA = std::exp(dt * A[h]);
        const size_t g = h / (H / NG);
        for (size_t q = 0; q < HD; q++) {
            const double xv = xc[h * HD + q];
            double acc = 0.0;
            for (size_t n = 0; n < DS; n++) {
                double & sv = st.s[(h * HD + q) * DS + n];
                sv = sv * dA + xc[DI + g * DS + n] * xv * dt;
                acc += sv * xc[DI + NG * DS + g * DS + n];
            }
            y[h * HD + q] = (acc + xv * D[h]) * silu(proj[h * HD + q]);
        }
    }
    const std::vector<float> & nw = f.at(p + "ssm_norm.weight");
    const size_t GW = DI / NG;
    for (size_t g = 0; g < NG; g++) {
        std::vector<double> part(y.begin() + (long) (g * GW), y.begin() + (long) ((g + 1) * GW));
        part = ref_rms_norm(part, std::vector<float>(nw.begin() + (long) (g * GW), nw.begin() + (long) ((g + 1) * GW)),
                            sz.eps);
        std::copy(part.begin(), part.end(), y.begin() + (long) (g * GW));
    }
    return ref_matvec(f.at(p + "ssm_out.weight"), y);
}

}   // namespace tarn_test
