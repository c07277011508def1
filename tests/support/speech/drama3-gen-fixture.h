#pragma once
// Hand-made drama3_gen and fish_s2_gen models: drama3's codebook tower (one layer per codebook step
// with its code embedding, norms and pair projection, gated attention with q/k norms) or fish_s2's
// fast decoder, both with the projection-free codec decoder of tests/support/speech/qwen3tts-gen-fixture.h;
// every weight a seeded F32 tensor under its file name, wired into the model's fields as the loader
// does. Free of the test framework, so benchmarks share it.
#include "gen-graph-model.h"
#include "loader/mtmd-model.h"
#include "qwen3tts-gen-fixture.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

struct drama3_dims {
    bool fish = false;     // fish_s2's fast decoder instead of the tower
    int64_t width = 32;    // backbone width: code embeddings and the tower's hidden state alike
    int64_t vocab = 8;     // entries per codebook
    int64_t n_cb = 4;      // codebooks K
    int n_layer = 4;       // tower layers (fish_s2: fast decoder layers)
    int64_t n_heads = 3;   // drama3's code heads, producing codes 1 .. n_heads
    int n_head = 2;
    int n_head_kv = 1;
    int64_t d_head = 64;   // the tower rotates 64 dimensions of every head
    int64_t ffn = 48;
    float eps = 1e-6f;
    float rope_theta = 1000000.0f;   // fish_s2's fast decoder
    float scale = 1.0f;              // of the tables and heads, for sharper or flatter logits
    bool codec = true;
    q3_dims codec_dims = default_codec();

    // The projection-free decoder: codebook rows of the transformer's width, a window shorter than
    // the test streams, and a pre-convolution that the decoder does not run.
    static q3_dims default_codec() {
        q3_dims c;
        c.codec_proj = false;
        c.tanh_out = true;
        c.d_cb = 8;
        c.tfm_d = 8;
        c.cb_size = 8;
        c.window = 40;
        c.pre_conv = true;
        return c;
    }
};

// Adds the tensors of d to m (before m.upload()) and points the model's fields at them.
inline void drama3_add_model(gen_graph_model & m, const drama3_dims & d, uint32_t seed = 11) {
    uint32_t s = seed;
    const auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        m.add(name, ne, q3_seeded(n, s++, scale, offset));
        return m.model.named_tensors.at(name);
    };
    const auto mat = [&](const std::string & name, int64_t in, int64_t out) {
        return add(name, {in, out}, 1.0f / std::sqrt((float) in));
    };
    mtmd_model & mm = m.model;
    mtmd_hparams & hp = mm.hparams;
    mm.modality = MTMD_MODALITY_GEN_AUDIO;
    hp.n_head = d.n_head;
    hp.n_head_kv = d.n_head_kv;
    hp.eps = d.eps;
    hp.rope_theta = d.rope_theta;
    hp.n_layer = d.n_layer;
    hp.n_embd = (int32_t) d.width;

    const int64_t E = d.width;
    const int64_t V = d.vocab;
    mm.code_embd = add("a.gen.code.embd.weight", {E, V, d.n_cb}, d.scale);
    mm.code_out_embd = add("a.gen.code.out_embd.weight", {E, V}, d.scale);
    if (d.fish) {
        mm.code_tok_embd = add("a.gen.code.tok_embd.weight", {E, V}, 1.0f);
        mm.code_head = add("a.gen.code.head.weight", {E, V}, 2.0f * d.scale / std::sqrt((float) E));
        mm.code_output_norm = add("a.gen.code.output_norm.weight", {E}, 0.2f, 1.0f);
    } else {
        mm.code_head = add("a.gen.code.head.weight", {E, V, d.n_heads}, 2.0f * d.scale / std::sqrt((float) E));
    }
    mm.layers.clear();
    mm.code_mtp_blocks.clear();
    const int64_t q_w = d.d_head * d.n_head;
    const int64_t kv_w = d.d_head * d.n_head_kv;
    for (int il = 0; il < d.n_layer; ++il) {
        const std::string b = "a.gen.code.blk." + std::to_string(il) + ".";
        mtmd_layer l;
        l.ln_1_w = add(b + "ln1.weight", {E}, 0.2f, 1.0f);
        l.q_w = mat(b + "attn_q.weight", E, q_w);
        l.k_w = mat(b + "attn_k.weight", E, kv_w);
        l.v_w = mat(b + "attn_v.weight", E, kv_w);
        l.q_norm = add(b + "attn_q_norm.weight", {d.d_head}, 0.2f, 1.0f);
        l.k_norm = add(b + "attn_k_norm.weight", {d.d_head}, 0.2f, 1.0f);
        l.o_w = mat(b + "attn_out.weight", q_w, E);
        if (d.fish) {
            l.o_b = add(b + "attn_out.bias", {E}, 0.1f);
        } else {
            l.attn_gate_w = mat(b + "attn_gate.weight", E, q_w);
        }
        l.ln_2_w = add(b + "ln2.weight", {E}, 0.2f, 1.0f);
        l.ff_gate_w = mat(b + "ffn_gate.weight", E, d.ffn);
        l.ff_up_w = mat(b + "ffn_up.weight", E, d.ffn);
        l.ff_down_w = mat(b + "ffn_down.weight", d.ffn, E);
        mm.layers.push_back(l);
        if (d.fish) {
            continue;
        }
        mtmd_mtp_block t;
        t.embd = add(b + "embd.weight", {E, V}, 1.0f);
        t.enorm = add(b + "enorm.weight", {E}, 0.2f, 1.0f);
        t.hnorm = add(b + "hnorm.weight", {E}, 0.2f, 1.0f);
        t.eh_proj = mat(b + "eh_proj.weight", 2 * E, E);
        t.out_norm = add(b + "out_norm.weight", {E}, 0.2f, 1.0f);
        mm.code_mtp_blocks.push_back(t);
    }
    if (d.codec) {
        q3_dims c = d.codec_dims;
        c.n_acoustic = d.n_cb - 1;
        q3_add_codec(m, c, s);
    }
}

}   // namespace tarn_test
