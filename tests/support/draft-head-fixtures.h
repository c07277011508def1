#pragma once
// Tiny draft-head model files that read a target's hidden rows: the EAGLE3 head (an encoder of
// three target-layer rows and a one-layer decoder that may borrow the target's token table and
// head). Header-only; only programs linked with the model library use it.
#include "arch-fixtures.h"

#include <string>
#include <vector>

namespace tarn_test {

struct eagle3_head_spec {
    int64_t n_embd = 16;       // the head's width
    int64_t n_embd_tgt = 16;   // the target's width (the features are three of its rows)
    int64_t n_head = 2;
    int64_t n_head_kv = 1;
    int64_t head_dim = 8;
    int64_t n_ff = 24;
    uint32_t n_vocab = 64;
    std::vector<int32_t> layers = {0, 1, 2};   // empty: the key is absent
    bool norm_before_fc = false;
    bool norm_before_residual = false;
    std::vector<int64_t> d2t;   // empty: none
    bool own_table = false;
    bool own_output = false;
    uint32_t seed = 21;
    double eps = 1e-6;
};

inline arch_fixture make_eagle3_head_fixture(const eagle3_head_spec & s) {
    const std::string A = "eagle3";
    const int64_t E = s.n_embd, F = 3 * s.n_embd_tgt;
    arch_fixture f;
    nabf_writer & w = f.w;
    w.add_str("general.architecture", A);
    w.add_u32(A + ".context_length", 256);
    w.add_u32(A + ".embedding_length", (uint32_t) E);
    w.add_u32(A + ".block_count", 1);
    w.add_u32(A + ".attention.head_count", (uint32_t) s.n_head);
    w.add_u32(A + ".attention.head_count_kv", (uint32_t) s.n_head_kv);
    w.add_u32(A + ".feed_forward_length", (uint32_t) s.n_ff);
    w.add_f32(A + ".rope.freq_base", 10000.0f);
    w.add_f32(A + ".attention.layer_norm_rms_epsilon", (float) s.eps);
    if (!s.layers.empty()) {
        w.add_arr(A + ".target_layers", s.layers);
    }
    w.add_u32(A + ".target_hidden_size", (uint32_t) s.n_embd_tgt);
    w.add_bool(A + ".norm_before_fc", s.norm_before_fc);
    w.add_bool(A + ".norm_before_residual", s.norm_before_residual);
    add_test_vocab(w, s.n_vocab);
    const int64_t V = s.d2t.empty() ? (int64_t) s.n_vocab : (int64_t) s.d2t.size();
    if (!s.d2t.empty()) {
        w.add_tensor("d2t", NABLA_TYPE_I64, {V}, s.d2t.data());
    }
    seeded_weights sw(f, s.seed);
    sw.mat("fc.weight", {F, E});
    if (s.norm_before_fc) {
        sw.vec("enc.output_norm.weight", F);
    }
    sw.vec("output_norm.weight", E);
    if (s.own_output || !s.d2t.empty()) {
        sw.mat("output.weight", {E, V});
    }
    if (s.own_table) {
        sw.mat("token_embd.weight", {E, (int64_t) s.n_vocab});
    }
    const int64_t HD = s.head_dim;
    sw.vec("blk.0.attn_norm.weight", E);
    sw.vec("blk.0.attn_norm_2.weight", E);
    sw.mat("blk.0.attn_q.weight", {2 * E, HD * s.n_head});
    sw.mat("blk.0.attn_k.weight", {2 * E, HD * s.n_head_kv});
    sw.mat("blk.0.attn_v.weight", {2 * E, HD * s.n_head_kv});
    sw.mat("blk.0.attn_output.weight", {HD * s.n_head, E});
    sw.vec("blk.0.ffn_norm.weight", E);
    sw.mat("blk.0.ffn_gate.weight", {E, s.n_ff});
    sw.mat("blk.0.ffn_down.weight", {s.n_ff, E});
    sw.mat("blk.0.ffn_up.weight", {E, s.n_ff});
    return f;
}

}   // namespace tarn_test
