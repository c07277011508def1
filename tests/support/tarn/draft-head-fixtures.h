#pragma once
// Tiny draft-head model files that read a target's hidden rows: the EAGLE3 head (an encoder of
// three target-layer rows and a one-layer decoder that may borrow the target's token table and
// head) and the block draft heads ("dflash": plain, DFlash2 selector, DSpark Markov head, LiLiCorr
// scorer). Header-only; only programs linked with the model library use it.
#include "arch-fixtures/arch-fixture-base.h"

#include <functional>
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

enum dflash_head_variant {
    DFLASH_HEAD_PLAIN,
    DFLASH_HEAD_SELECTOR,
    DFLASH_HEAD_DSPARK,
    DFLASH_HEAD_LILICORR
};

// A block draft head of the target's width, by default with its own token table and output and
// the last vocabulary id as its mask token.
struct dflash_head_spec {
    dflash_head_variant variant = DFLASH_HEAD_PLAIN;
    int64_t n_embd = 32;   // the head's and the target's width
    int64_t n_layer = 1;
    int64_t n_head = 4;
    int64_t n_head_kv = 2;
    int64_t n_ff = 48;
    uint32_t n_vocab = 64;
    uint32_t block = 4;
    std::vector<int32_t> layers = {0, 2};           // empty: the key is absent
    bool layers_key = true;                         // false: "target_layers" absent all the same
    int64_t top_k = 3;                              // selector K (DFlash2) or candidates per slot (LiLiCorr)
    bool conf = true;                               // DSpark: the confidence head
    bool joint = false;                             // DSpark: the recurrent step
    bool selector = false;                          // the selector beside the variant's own weights
    bool markov = false;                            // the Markov head beside the variant's own weights
    int64_t conv_k = 4, conv_g = 8, sel_rank = 4;   // selector; no conv weights when k or g is 0
    bool mask_key = true;                           // "tokenizer.nabla.mask_token_id"
    bool own_embd = true;
    bool own_output = true;
    float output_scale = 3.0f;   // the output's range times 1/sqrt(n_embd); wide: drafts differ clearly
    std::vector<bool> has_v;     // per layer; empty: every layer has its value projection
    std::string act;             // "hidden_activation" when not empty
    float logit_scale = 0.0f;    // "logit_scale" when nonzero
    float softcap = 0.0f;        // "final_logit_softcapping" when nonzero
    std::vector<int64_t> d2t;    // the draft-to-target ids when not empty
    nabla_type d2t_type = NABLA_TYPE_I64;
    bool d2t_2d = false;   // I64 ids stored as {2, n / 2}
    // the LiLiCorr scorer
    int64_t lc_hidden = 8, lc_heads = 2, lc_layers = 1, lc_factor = 4, lc_mlp = 12;
    int lc_token_proj = -1;   // its token projection: -1 exactly when lc_hidden != n_embd
    float lc_logit_scale = 4.0f;
    float lc_eps = 1e-6f;
    std::string lc_skip_key;   // a scorer key left out
    uint32_t seed = 11;
    std::function<void(arch_fixture &)> more;   // further keys or tensors
};

inline arch_fixture make_dflash_head_fixture(const dflash_head_spec & s) {
    const std::string A = "dflash";
    const int64_t D = s.n_embd, V = s.n_vocab, hd = s.n_embd / s.n_head;
    const bool selector = s.variant == DFLASH_HEAD_SELECTOR || s.selector;
    const bool markov = s.variant == DFLASH_HEAD_DSPARK || s.markov;
    const bool lilicorr = s.variant == DFLASH_HEAD_LILICORR;
    arch_fixture f;
    nabf_writer & w = f.w;
    w.add_str("general.architecture", A);
    w.add_u32(A + ".context_length", 256);
    w.add_u32(A + ".embedding_length", (uint32_t) D);
    w.add_u32(A + ".block_count", (uint32_t) s.n_layer);
    w.add_u32(A + ".attention.head_count", (uint32_t) s.n_head);
    w.add_u32(A + ".attention.head_count_kv", (uint32_t) s.n_head_kv);
    w.add_u32(A + ".feed_forward_length", (uint32_t) s.n_ff);
    w.add_f32(A + ".rope.freq_base", 10000.0f);
    w.add_f32(A + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(A + ".block_size", s.block);
    if (!s.layers.empty() && s.layers_key) {
        w.add_arr(A + ".target_layers", s.layers);
    }
    if (s.logit_scale != 0.0f) {
        w.add_f32(A + ".logit_scale", s.logit_scale);
    }
    if (s.softcap != 0.0f) {
        w.add_f32(A + ".final_logit_softcapping", s.softcap);
    }
    if (!s.act.empty()) {
        w.add_str(A + ".hidden_activation", s.act);
    }
    if (selector) {
        w.add_u32(A + ".conv_kernel_size", (uint32_t) s.conv_k);
        w.add_u32(A + ".conv_group_size", (uint32_t) s.conv_g);
        w.add_u32(A + ".selector_rank", (uint32_t) s.sel_rank);
        w.add_u32(A + ".selector_top_k", (uint32_t) s.top_k);
    }
    const int64_t H = s.lc_hidden, NH = s.lc_heads, F = s.lc_factor, M = s.lc_mlp;
    if (lilicorr) {
        auto u32 = [&](const std::string & k, int64_t v) {
            if (k != s.lc_skip_key) {
                w.add_u32(k, (uint32_t) v);
            }
        };
        auto f32 = [&](const std::string & k, float v) {
            if (k != s.lc_skip_key) {
                w.add_f32(k, v);
            }
        };
        u32("lilicorr.hidden_size", H);
        u32("lilicorr.candidate_topk", s.top_k);
        u32("lilicorr.num_heads", NH);
        u32("lilicorr.num_layers", s.lc_layers);
        f32("lilicorr.vector_eps", s.lc_eps);
        f32("lilicorr.logit_scale", s.lc_logit_scale);
        u32("lilicorr.factor_dim", F);
        u32("lilicorr.mlp_hidden_size", M);
    }
    add_test_vocab(w, s.n_vocab);
    if (s.mask_key) {
        w.add_u32("tokenizer.nabla.mask_token_id", s.n_vocab - 1);
    }
    if (s.more) {
        s.more(f);
    }

    seeded_weights sw(f, s.seed);
    const int64_t n_feat = (int64_t) (s.layers.empty() ? 1 : s.layers.size()) * D;
    const int64_t n_out = s.d2t.empty() ? V : (int64_t) s.d2t.size();
    if (s.own_embd) {
        sw.put("token_embd.weight", {D, V}, 1.0f, 0.0f);
    }
    if (!s.d2t.empty()) {
        if (s.d2t_type == NABLA_TYPE_I64) {
            const std::vector<int64_t> ne = s.d2t_2d ? std::vector<int64_t>{2, n_out / 2} : std::vector<int64_t>{n_out};
            w.add_tensor("d2t", NABLA_TYPE_I64, ne, s.d2t.data());
        } else {
            std::vector<int32_t> ids(s.d2t.begin(), s.d2t.end());
            w.add_tensor("d2t", NABLA_TYPE_I32, {n_out}, ids.data());
        }
    }
    if (selector) {
        sw.put("selector_predecessor.weight", {s.sel_rank, V}, 0.5f, 0.0f);
        sw.put("selector_successor.weight", {s.sel_rank, V}, 0.5f, 0.0f);
        sw.mat("selector_hidden.weight", {D, s.sel_rank});
    }
    if (markov) {
        sw.mat("markov_w1.weight", {8, V});
        sw.mat("markov_w2.weight", {8, n_out});
        if (s.conf) {
            sw.mat("conf_proj.weight", {8 + D, 1});
            sw.bias("conf_proj.bias", 1);
        }
        if (s.joint) {
            sw.mat("joint_proj.weight", {16 + D, 24});
            sw.bias("joint_proj.bias", 24);
        }
    }
    sw.mat("fc.weight", {n_feat, D});
    sw.vec("enc.output_norm.weight", D);
    sw.vec("output_norm.weight", D);
    if (s.own_output) {
        sw.put("output.weight", {D, n_out}, s.output_scale / std::sqrt((float) D), 0.0f);
    }
    for (int64_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", D);
        sw.mat(p + "attn_q.weight", {D, hd * s.n_head});
        sw.mat(p + "attn_k.weight", {D, hd * s.n_head_kv});
        if (s.has_v.empty() || s.has_v[(size_t) il]) {
            sw.mat(p + "attn_v.weight", {D, hd * s.n_head_kv});
        }
        sw.mat(p + "attn_output.weight", {hd * s.n_head, D});
        sw.vec(p + "attn_q_norm.weight", hd);
        sw.vec(p + "attn_k_norm.weight", hd);
        sw.vec(p + "ffn_norm.weight", D);
        sw.mat(p + "ffn_gate.weight", {D, s.n_ff});
        sw.mat(p + "ffn_down.weight", {s.n_ff, D});
        sw.mat(p + "ffn_up.weight", {D, s.n_ff});
        if (selector && s.conv_k != 0 && s.conv_g != 0) {
            const int64_t P = 2 * s.conv_k * (D / s.conv_g);
            sw.put(p + "attn_conv_base", {D, s.conv_k, 2}, 0.3f, 0.0f);
            sw.put(p + "attn_conv_proj.weight", {D, P}, 0.3f / std::sqrt((float) D), 0.0f);
            sw.put(p + "ffn_conv_base", {D, s.conv_k, 2}, 0.3f, 0.0f);
            sw.put(p + "ffn_conv_proj.weight", {D, P}, 0.3f / std::sqrt((float) D), 0.0f);
        }
    }
    if (lilicorr) {
        // the scorer; its blocks are numbered after the draft's
        const int64_t S = s.block > 0 ? (int64_t) s.block - 1 : 0, K = s.top_k, C = K * S;
        if (s.lc_token_proj < 0 ? H != D : s.lc_token_proj != 0) {
            sw.mat("lilicorr.token_proj.weight", {D, H});
            sw.bias("lilicorr.token_proj.bias", H);
        }
        sw.mat("lilicorr.pass_hidden_proj.weight", {D, H});
        sw.bias("lilicorr.pass_hidden_proj.bias", H);
        const std::string fb = "blk." + std::to_string(s.n_layer + s.lc_layers) + ".";
        sw.vec(fb + "ffn_norm.weight", 5);
        sw.bias(fb + "ffn_norm.bias", 5);
        sw.mat(fb + "ffn_up.weight", {5, H});
        sw.bias(fb + "ffn_up.bias", H);
        sw.mat(fb + "ffn_down.weight", {H, H});
        sw.bias(fb + "ffn_down.bias", H);
        sw.put("lilicorr.slot_embedding.weight", {H, S}, 0.5f, 0.0f);
        sw.put("lilicorr.rank_embedding.weight", {H, K}, 0.5f, 0.0f);
        sw.put("lilicorr.attention_bias.bias", {C, C, NH}, 1.0f, 0.0f);
        sw.mat("lilicorr.context_proj.weight", {D, H});
        sw.bias("lilicorr.context_proj.bias", H);
        for (int64_t l = 0; l < s.lc_layers; l++) {
            const std::string p = "blk." + std::to_string(s.n_layer + l) + ".";
            const std::string in_proj = "lilicorr.layers." + std::to_string(l) + ".attn.in_proj.";
            sw.vec(p + "attn_norm.weight", H);
            sw.vec(p + "ffn_norm.weight", H);
            sw.mat(in_proj + "weight", {H, 3 * H});
            sw.bias(in_proj + "bias", 3 * H);
            sw.mat(p + "attn_output.weight", {H, H});
            sw.bias(p + "attn_output.bias", H);
            sw.mat(p + "ffn_up.weight", {H, M});
            sw.bias(p + "ffn_up.bias", M);
            sw.mat(p + "ffn_down.weight", {M, H});
            sw.bias(p + "ffn_down.bias", H);
        }
        sw.vec("lilicorr.output_norm.weight", H);
        sw.vec("lilicorr.anchor_norm.weight", H);
        sw.mat("lilicorr.factor_input_proj.weight", {3 * H, H});
        sw.bias("lilicorr.factor_input_proj.bias", H);
        for (const char * head : {"lilicorr.out_head", "lilicorr.in_head", "lilicorr.anchor_out_head"}) {
            sw.mat(std::string(head) + ".weight", {H, F});
            sw.bias(std::string(head) + ".bias", F);
        }
    }
    return f;
}

// A block draft head's context over target's memory: n_seq sequences whose blocks share one
// micro-batch, each block seeing all of itself; watch (may be null) logs the graphs' node names.
inline arch_context_ptr block_draft_context(tarn_model * draft, tarn_context * target, uint32_t n_seq,
                                            arch_name_log * watch) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 128;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.kv_unified = true;    // blocks of several sequences share one micro-batch
    p.attention_type = 1;   // a block sees all of itself
    p.ctx_other = target;
    if (watch != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = watch;
    }
    tarn_log_capture quiet;
    return arch_context_ptr(tarn_init_from_model(draft, p));
}

}   // namespace tarn_test
