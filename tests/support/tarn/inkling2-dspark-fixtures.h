#pragma once
// A tiny Inkling2 DSpark draft head ("dflash" file with the Markov state, the feature fuse and the
// joint step) that runs beside an inkling2 target of the same width, and the contexts of such a
// pair. Header-only; only programs linked with the model library use it.

#include "arch-fixtures/arch-fixture-base.h"
#include "inkling2-fixtures.h"

#include <string>
#include <vector>

namespace tarn_test {

struct ink2_dspark_spec {
    int64_t n_embd = 32;   // the head's and the target's width
    int64_t state = 8;     // width of the Markov state
    int64_t rows = 72;     // output rows of the target (padded vocabulary)
    int64_t vocab = 64;    // tokens of the vocabulary
    uint32_t block = 8;
    std::vector<int32_t> layers = {0, 1};
    std::string sample_from_anchor;   // "dflash.sample_from_anchor" when not empty
    bool causal = false;              // "dflash.attention.causal" true
    bool mask_key = false;            // the last token as "tokenizer.nabla.mask_token_id"
};

inline arch_fixture make_ink2_dspark_fixture(const ink2_dspark_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "dflash";
    const int64_t E = s.n_embd, D = s.state, VP = s.rows, H = 4, hd = E / H, L = 2;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", (uint32_t) E);
    w.add_u32(a + ".block_count", (uint32_t) L);
    w.add_u32(a + ".attention.head_count", (uint32_t) H);
    w.add_u32(a + ".attention.head_count_kv", 2);
    w.add_u32(a + ".feed_forward_length", 48);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(a + ".block_size", s.block);
    w.add_arr(a + ".target_layers", s.layers);
    w.add_u32(a + ".attention.sliding_window", 64);
    w.add_u32(a + ".vocab_size", (uint32_t) VP);
    w.add_u32(a + ".vocab_size_unpadded", (uint32_t) s.vocab);
    w.add_f32(a + ".final_logit_softcapping", 30.0f);
    w.add_arr(a + ".attention.sliding_window_pattern", std::vector<bool>{true, false});
    if (!s.sample_from_anchor.empty()) {
        w.add_str(a + ".sample_from_anchor", s.sample_from_anchor);
    }
    if (s.causal) {
        w.add_bool(a + ".attention.causal", true);
    }
    add_test_vocab(w, (uint32_t) s.vocab);
    if (s.mask_key) {
        w.add_u32("tokenizer.nabla.mask_token_id", (uint32_t) s.vocab - 1);
    }
    seeded_weights sw(f, 23);
    auto put = [&](const std::string & n, const std::vector<int64_t> & ne) { sw.put(n, ne, 0.4f, 0.0f); };
    auto blk = [](int il, const char * n) { return "blk." + std::to_string(il) + "." + n; };
    const int64_t nt = (int64_t) s.layers.size();
    put("output_norm.weight", {E});
    put("mask_embd.weight", {E});
    put("dspark_fuse.weight", {nt, L + 1});
    put("dspark_norm.weight", {E});
    put("markov_w1.weight", {D, VP});
    put("joint_proj.weight", {2 * D + 2 * E, 3 * D});
    put("joint_proj.bias", {3 * D});
    put("dspark_hidden_out.weight", {D, E});
    put("dspark_hidden_out.bias", {E});
    for (int il = 0; il < L; il++) {
        for (const char * n : {"attn_norm.weight", "ffn_norm.weight", "dflare_norm.weight"}) {
            put(blk(il, n), {E});
        }
        put(blk(il, "attn_q.weight"), {E, E});
        put(blk(il, "attn_k.weight"), {E, 2 * hd});
        put(blk(il, "attn_v.weight"), {E, 2 * hd});
        put(blk(il, "attn_output.weight"), {E, E});
        put(blk(il, "attn_q_norm.weight"), {hd});
        put(blk(il, "attn_k_norm.weight"), {hd});
        put(blk(il, "ffn_gate.weight"), {E, 48});
        put(blk(il, "ffn_down.weight"), {48, E});
        put(blk(il, "ffn_up.weight"), {E, 48});
        put(blk(il, "attn_k_ctx.weight"), {E, 2 * hd});
        put(blk(il, "attn_v_ctx.weight"), {E, 2 * hd});
        put(blk(il, "attn_k_ctx_norm.weight"), {hd});
    }
    return f;
}

// An inkling2 target (the default ink2_spec) and an Inkling2 DSpark head matched to it: its width,
// its output rows and vocabulary; the last target layer id is the target's layer count unless
// `layers` says otherwise.
struct ink2_dspark_pair {
    model_dir dir;
    ink2_spec target_spec;
    ink2_dspark_spec head_spec;
    arch_model_ptr target;
    arch_model_ptr head;
    std::string log;

    explicit ink2_dspark_pair(ink2_dspark_spec h = ink2_dspark_spec(), bool default_layers = true) {
        head_spec = h;
        head_spec.n_embd = target_spec.n_embd;
        head_spec.rows = target_spec.rows;
        head_spec.vocab = target_spec.unpadded;
        if (default_layers) {
            head_spec.layers = {1, (int32_t) target_spec.n_stored()};
        }
        target = load_arch_fixture_quiet(make_ink2_fixture(target_spec), dir, "ink2-target", &log);
        head = load_arch_fixture_quiet(make_ink2_dspark_fixture(head_spec), dir, "ink2-dspark", &log);
    }
};

}   // namespace tarn_test
