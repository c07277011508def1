/*
 * Turns a clef_spec into a model fixture: make_clef_fixture writes the metadata keys and a test
 * vocabulary, then seeded tensors for the backbone, and last those of the decision head. The spec
 * picks the head's sizes, how layer 0 packs its projections and whether the head is present, while
 * the backbone's sizes are fixed constants. Keys and tensor shapes are derived from the same
 * values, so a size has to change for both together.
 */
#pragma once
// Fixtures of the decision-model family: clef files.
#include "arch-fixture-base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

// A clef file: a two-layer qwen35 backbone (layer 0 recurrent, layer 1 gated attention) of width
// 16 over 32 tokens, and a decision head of width W with R routing and B field blocks.
struct clef_spec {
    int64_t W = 8, F = 12;
    // n_dh reaches the file only as the decision.head_count key and shapes no tensor, whereas R
    // and B set both their keys and the number of dec.blk blocks.
    uint32_t R = 1, B = 1, n_dh = 2;
    bool fused = false;          // the fused "attn_qkv_gate" and "ssm_beta_alpha" forms
    bool head = true;            // the decision head's weights
    std::string arch = "clef";   // "qwen35": the backbone alone
};

// CLEF_HV * CLEF_S and CLEF_H * CLEF_D both come to 16, the same as CLEF_E, so ssm_out and
// attn_output are square.
inline constexpr int64_t CLEF_E = 16, CLEF_V = 32, CLEF_H = 2, CLEF_D = 8, CLEF_F = 24, CLEF_S = 4, CLEF_HV = 4,
                         CLEF_HK = 2, CLEF_K = 3;
inline constexpr float CLEF_LN_EPS = 1e-5f;

inline arch_fixture make_clef_fixture(const clef_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string & a = s.arch;
    const int64_t E = CLEF_E, I = CLEF_HV * CLEF_S, C = I + 2 * CLEF_HK * CLEF_S;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 1024);
    w.add_u32(a + ".embedding_length", (uint32_t) E);
    w.add_u32(a + ".block_count", 2);
    w.add_u32(a + ".attention.head_count", (uint32_t) CLEF_H);
    w.add_u32(a + ".attention.head_count_kv", 1);
    w.add_u32(a + ".attention.key_length", (uint32_t) CLEF_D);
    w.add_u32(a + ".attention.value_length", (uint32_t) CLEF_D);
    w.add_u32(a + ".feed_forward_length", (uint32_t) CLEF_F);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(a + ".ssm.conv_kernel", (uint32_t) CLEF_K);
    w.add_u32(a + ".ssm.inner_size", (uint32_t) I);
    w.add_u32(a + ".ssm.state_size", (uint32_t) CLEF_S);
    w.add_u32(a + ".ssm.time_step_rank", (uint32_t) CLEF_HV);
    w.add_u32(a + ".ssm.group_count", (uint32_t) CLEF_HK);
    // With two blocks, an interval of 2 makes layer 1 the attention layer; the il == 1 branch
    // below has to agree with it.
    w.add_u32(a + ".full_attention_interval", 2);
    // The sections add up to 4, half of the key length 8, because rotary embedding turns
    // dimensions in pairs.
    w.add_arr(a + ".rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
    // These keys depend on the architecture alone, so a clef file with head = false still declares
    // its decision blocks but has no tensors for them.
    if (a == "clef") {
        w.add_u32(a + ".decision.routing_block_count", s.R);
        w.add_u32(a + ".decision.block_count", s.B);
        w.add_u32(a + ".decision.head_count", s.n_dh);
        w.add_f32(a + ".attention.layer_norm_epsilon", CLEF_LN_EPS);
    }
    add_test_vocab(w, (uint32_t) CLEF_V);

    seeded_weights sw(f, 4242);
    auto blk = [](int i, const std::string & n) { return "blk." + std::to_string(i) + "." + n; };
    sw.put("token_embd.weight", {E, CLEF_V}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, CLEF_V});
    for (int il = 0; il < 2; il++) {
        sw.vec(blk(il, "attn_norm.weight"), E);
        sw.vec(blk(il, "post_attention_norm.weight"), E);
        if (il == 1) {
            // The output is 32 wide, twice the 16 that attn_output takes in: the second half makes
            // room for the gate.
            sw.mat(blk(il, "attn_q.weight"), {E, 2 * CLEF_D * CLEF_H});
            sw.mat(blk(il, "attn_k.weight"), {E, CLEF_D});
            sw.mat(blk(il, "attn_v.weight"), {E, CLEF_D});
            sw.mat(blk(il, "attn_output.weight"), {CLEF_D * CLEF_H, E});
            sw.vec(blk(il, "attn_q_norm.weight"), CLEF_D);
            sw.vec(blk(il, "attn_k_norm.weight"), CLEF_D);
        } else {
            if (s.fused) {
                // The fused form holds the same outputs in one matrix, 32 for Q/K/V plus 16 for
                // the gate, 48 in all.
                sw.mat(blk(il, "attn_qkv_gate.weight"), {E, C + I});
            } else {
                sw.mat(blk(il, "attn_qkv.weight"), {E, C});
                sw.mat(blk(il, "attn_gate.weight"), {E, I});
            }
            // One kernel of length 3 for each of the 32 Q/K/V channels, so its second dimension
            // must follow C.
            sw.put(blk(il, "ssm_conv1d.weight"), {CLEF_K, C}, 0.6f, 0.0f);
            sw.put(blk(il, "ssm_dt.bias"), {CLEF_HV}, 0.5f, 0.0f);
            sw.put(blk(il, "ssm_a"), {CLEF_HV}, 0.3f, -0.6f);
            if (s.fused) {
                sw.mat(blk(il, "ssm_beta_alpha.weight"), {E, 2 * CLEF_HV});
            } else {
                sw.mat(blk(il, "ssm_beta.weight"), {E, CLEF_HV});
                sw.mat(blk(il, "ssm_alpha.weight"), {E, CLEF_HV});
            }
            sw.vec(blk(il, "ssm_norm.weight"), CLEF_S);
            sw.mat(blk(il, "ssm_out.weight"), {I, E});
        }
        sw.mat(blk(il, "ffn_gate.weight"), {E, CLEF_F});
        sw.mat(blk(il, "ffn_up.weight"), {E, CLEF_F});
        sw.mat(blk(il, "ffn_down.weight"), {CLEF_F, E});
    }
    // A qwen35 file ends here whatever s.head says.
    if (a != "clef" || !s.head) {
        return f;
    }
    const int64_t W = s.W, F = s.F;
    // Routing and field blocks share one numbering, routing first: with R = 1 and B = 1, dec.blk.0
    // routes and dec.blk.1 is a field block.
    for (uint32_t i = 0; i < s.R + s.B; i++) {
        const std::string p = "dec.blk." + std::to_string(i) + ".";
        auto lin = [&](const std::string & n, int64_t in, int64_t out) {
            sw.mat(p + n + ".weight", {in, out});
            sw.bias(p + n + ".bias", out);
        };
        auto norm = [&](const std::string & n) {
            sw.vec(p + n + ".weight", W);
            sw.bias(p + n + ".bias", W);
        };
        // Only field blocks get self-attention weights; a routing block has a norm for its keys
        // and values instead. Cross-attention and feed-forward weights follow for both kinds.
        if (i < s.R) {
            norm("cross_attn_norm_kv");
        } else {
            norm("attn_norm");
            for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_o"}) {
                lin(n, W, W);
            }
        }
        norm("cross_attn_norm");
        for (const char * n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) {
            lin(n, W, W);
        }
        norm("ffn_norm");
        lin("ffn_up", W, F);
        lin("ffn_down", F, W);
    }
    // This norm has width E, not W, matching the input side of the projections below.
    sw.vec("decision.hidden_norm.weight", E);
    sw.bias("decision.hidden_norm.bias", E);
    for (const char * n : {"decision.option_summary_norm", "decision.field_norm", "decision.option_norm"}) {
        sw.vec(std::string(n) + ".weight", W);
        sw.bias(std::string(n) + ".bias", W);
    }
    for (const char * n : {"decision.proj_memory", "decision.proj_question", "decision.proj_option_question",
                           "decision.proj_global", "decision.proj_option_context", "decision.proj_option_lexical"}) {
        sw.mat(std::string(n) + ".weight", {E, W});
    }
    sw.put("decision.scales", {3}, 0.5f, 1.0f);
    sw.put("token_types.weight", {W, 3}, 0.5f, 0.0f);
    // The scorer takes four vectors of width W joined together, 32 values by default, and reduces
    // them to W and then to a single score.
    sw.mat("decision.scorer.weight", {4 * W, W});
    sw.bias("decision.scorer.bias", W);
    sw.mat("decision.scorer_out.weight", {W, 1});
    sw.bias("decision.scorer_out.bias", 1);
    return f;
}

}   // namespace tarn_test
