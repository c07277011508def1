// Tiny "glm5-next" files for tests and benchmarks: KDA layers (no key/value heads) beside rope-less
// latent-attention layers with the pooled-key indexer, four hyper-connection streams, a dense first
// layer then sigmoid-routed experts with a shared expert, and optional next-n layers. Seeded f32
// weights are kept in the fixture for the references.
#pragma once

#include "arch-fixtures/arch-fixture-base.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace tarn_test {

// Sizes and switches of one file. The defaults keep the tensors tiny; a test changes single fields
// before calling g5_file, which derives the remaining shapes from them.
struct g5_spec {
    uint32_t E = 32, H = 2, L = 16, QL = 16, NOPE = 12, VM = 12, KD = 8, KC = 4;
    uint32_t V = 32, FF = 48, X = 4, XU = 2, FE = 16, DI = 8, HI = 2;
    uint32_t top_k = 256, kpool = 2, hc = 4, iters = 3;
    bool tail = true;
    // The length of this list sets the number of ordinary layers, so types needs an entry for each
    // of them as well.
    std::vector<int32_t> kv_heads = {0, 1, 0, 1};   // 0: KDA layer
    // With these defaults layer 3 is a latent-attention layer that gets no indexer weights of its
    // own.
    std::vector<uint32_t> types = {1, 1, 1, 0};     // indexer types (0: shared)
    uint32_t n_nextn = 1;
    float eps = 1e-5f, hc_eps = 1e-6f;
    // Full tensor names to leave out of the file. Seeds are fixed per tensor, so leaving one out
    // does not change the values of the others.
    std::set<std::string> skip;

    // Ordinary layers only; the next-n layers come after them and are counted separately.
    uint32_t n_layer() const { return (uint32_t) kv_heads.size(); }
    // Total width over the KDA heads: 2 * 8 = 16 by default.
    uint32_t C() const { return H * KD; }
};

arch_fixture g5_file(const g5_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "glm5-next";
    const uint32_t n_all = s.n_layer() + s.n_nextn;
    std::vector<int32_t> kv = s.kv_heads;
    // Next-n layers get one key/value head each, so they take the latent-attention branch below:
    // {0, 1, 0, 1} becomes {0, 1, 0, 1, 1}.
    kv.resize(n_all, 1);
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.E);
    // The block count includes the next-n layers, 4 + 1 = 5 by default, and the next key tells how
    // many of them stand at the end.
    w.add_u32(a + ".block_count", n_all);
    w.add_u32(a + ".nextn_predict_layers", s.n_nextn);
    w.add_u32(a + ".attention.head_count", s.H);
    w.add_arr(a + ".attention.head_count_kv", kv);
    w.add_u32(a + ".attention.key_length", s.L);
    w.add_u32(a + ".attention.value_length", s.L);
    w.add_u32(a + ".attention.key_length_mla", s.NOPE);
    w.add_u32(a + ".attention.value_length_mla", s.VM);
    w.add_u32(a + ".rope.dimension_count", 0);
    w.add_u32(a + ".feed_forward_length", s.FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".attention.layer_norm_epsilon", s.eps);
    w.add_u32(a + ".attention.q_lora_rank", s.QL);
    w.add_u32(a + ".attention.kv_lora_rank", s.L);
    w.add_u32(a + ".ssm.conv_kernel", s.KC);
    w.add_u32(a + ".kda.head_dim", s.KD);
    w.add_u32(a + ".expert_count", s.X);
    w.add_u32(a + ".expert_used_count", s.XU);
    w.add_u32(a + ".expert_feed_forward_length", s.FE);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_bool(a + ".expert_weights_norm", true);
    w.add_u32(a + ".attention.indexer.head_count", s.HI);
    w.add_u32(a + ".attention.indexer.key_length", s.DI);
    w.add_u32(a + ".attention.indexer.top_k", s.top_k);
    w.add_u32(a + ".attention.indexer.kpool", s.kpool);
    w.add_bool(a + ".attention.indexer.kpool_select_tail", s.tail);
    w.add_arr(a + ".attention.indexer.types", s.types);
    w.add_u32(a + ".hyper_connection.count", s.hc);
    w.add_u32(a + ".hyper_connection.sinkhorn_iterations", s.iters);
    w.add_f32(a + ".hyper_connection.epsilon", s.hc_eps);
    add_test_vocab(w, s.V);

    const int64_t E = s.E, C = s.C(), KD = s.KD, H = s.H, L = s.L, QL = s.QL;
    // All weights pass through here, which is what makes skip work for every tensor name.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset, uint32_t seed) {
        if (s.skip.count(name) == 0) {
            add_arch_weight(f, name, ne, scale, offset, seed);
        }
    };
    // Scales by one over the root of the input width ne[0], about 0.177 for 32, so that products
    // keep a similar size whatever the shape.
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, uint32_t seed) {
        add(name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, seed);
    };
    // Norm weights lie around 1, so they act as mild per-element gains.
    auto norm = [&](const std::string & name, int64_t n, uint32_t seed) { add(name, {n}, 0.25f, 1.0f, seed); };
    add("token_embd.weight", {E, s.V}, 1.0f, 0.0f, 1);
    norm("output_norm.weight", E, 2);
    mat("output.weight", {E, s.V}, 3);
    // Rows of a stream-mixing matrix: one pre and one post weight per stream plus an hc by hc
    // combination, 4 * (4 + 2) = 24 by default.
    const int64_t mix = (int64_t) s.hc * (s.hc + 2);
    for (uint32_t il = 0; il < n_all; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool nextn = il >= s.n_layer();
        // Each layer has 61 seeds and the offsets below reach 54. An offset of 61 or more would
        // repeat the seeds of the next layer.
        const uint32_t b = 100 + 61 * il;
        norm(p + "attn_norm.weight", E, b);
        norm(p + "ffn_norm.weight", E, b + 1);
        // Next-n layers get no stream-mixing weights.
        if (!nextn) {
            for (const char * blk : {"hc_attn_", "hc_ffn_"}) {
                // The fourth character tells "hc_attn_" from "hc_ffn_"; the shift of 3 keeps their
                // seeds apart, b + 2 to b + 4 and b + 5 to b + 7.
                const uint32_t o = blk[3] == 'a' ? 0 : 3;
                add(p + blk + "fn.weight", {(int64_t) s.hc * E, mix}, 1.0f / std::sqrt((float) (s.hc * E)), 0.0f,
                    b + 2 + o);
                add(p + blk + "base.weight", {mix}, 0.5f, 0.0f, b + 3 + o);
                // One scale each for the pre, post and combination parts.
                add(p + blk + "scale.weight", {3}, 0.25f, 1.0f, b + 4 + o);
            }
        }
        if (!nextn && kv[il] == 0) {
            for (const char * c : {"q", "k", "v"}) {
                // The character code modulo 7 gives q, k and v the offsets 1, 2 and 6, so their
                // seeds differ from each other. The shape holds one kernel of KC taps per channel.
                add(p + "ssm_conv1d_" + c + ".weight", {s.KC, 1, C, 1}, 0.5f, 0.0f, b + 10 + (uint32_t) c[0] % 7);
                mat(p + "attn_" + c + ".weight", {E, C}, b + 20 + (uint32_t) c[0] % 7);
            }
            mat(p + "ssm_f_a.weight", {E, KD}, b + 30);
            mat(p + "ssm_f_b.weight", {KD, C}, b + 31);
            mat(p + "ssm_beta.weight", {E, H}, b + 32);
            add(p + "ssm_a", {H}, 0.3f, -0.6f, b + 33);
            add(p + "ssm_dt.bias", {C}, 0.3f, 0.0f, b + 34);
            mat(p + "ssm_g_a.weight", {E, KD}, b + 35);
            mat(p + "ssm_g_b.weight", {KD, C}, b + 36);
            norm(p + "ssm_norm.weight", KD, b + 37);
            mat(p + "attn_output.weight", {C, E}, b + 38);
        } else {
            norm(p + "attn_q_a_norm.weight", QL, b + 10);
            norm(p + "attn_kv_a_norm.weight", L, b + 11);
            mat(p + "attn_q_a.weight", {E, QL}, b + 12);
            mat(p + "attn_q_b.weight", {QL, (int64_t) s.NOPE * H}, b + 13);
            mat(p + "attn_kv_a_mqa.weight", {E, L}, b + 14);
            // The first dimension is the head width NOPE, not the latent width as in attn_v_b: the
            // matrix takes a query head of 12 into the latent space of 16, rather than expanding
            // keys.
            mat(p + "attn_k_b.weight", {s.NOPE, L, H}, b + 15);
            mat(p + "attn_v_b.weight", {L, s.VM, H}, b + 16);
            mat(p + "attn_output.weight", {(int64_t) s.VM * H, E}, b + 17);
            // The nextn test must come first: types has entries for the ordinary layers only, and
            // the short circuit keeps il from reading past its end.
            if (nextn || s.types[il] != 0) {
                const int64_t DI = s.DI;
                add(p + "indexer.k_norm.weight", {DI}, 0.25f, 1.0f, b + 20);
                add(p + "indexer.k_norm.bias", {DI}, 0.1f, 0.0f, b + 21);
                mat(p + "indexer.proj.weight", {E, s.HI}, b + 22);
                mat(p + "indexer.attn_k.weight", {E, DI}, b + 23);
                // wide queries spread the block scores apart
                add(p + "indexer.attn_q_b.weight", {QL, DI * s.HI}, 2.0f, 0.0f, b + 24);
                mat(p + "indexer_compressor_gate.weight", {E, DI}, b + 25);
                // One row of width DI for each of the kpool positions in a pooled group.
                add(p + "indexer_compressor_ape.weight", {DI, s.kpool}, 0.5f, 0.0f, b + 26);
            }
        }
        // Must agree with the leading_dense_block_count of 1 written above; the two change
        // together.
        if (il == 0) {
            mat(p + "ffn_gate.weight", {E, s.FF}, b + 40);
            mat(p + "ffn_up.weight", {E, s.FF}, b + 41);
            mat(p + "ffn_down.weight", {s.FF, E}, b + 42);
        } else {
            const int64_t F = s.FE, X = s.X;
            // Twice the scale of mat, which spreads the router logits further apart.
            add(p + "ffn_gate_inp.weight", {E, X}, 2.0f / std::sqrt((float) E), 0.0f, b + 43);
            add(p + "exp_probs_b.bias", {X}, 0.2f, 0.0f, b + 44);
            mat(p + "ffn_gate_exps.weight", {E, F, X}, b + 45);
            mat(p + "ffn_up_exps.weight", {E, F, X}, b + 46);
            mat(p + "ffn_down_exps.weight", {F, E, X}, b + 47);
            // The shared expert has the width of a single routed one, which fits the
            // expert_shared_count of 1 above.
            mat(p + "ffn_gate_shexp.weight", {E, F}, b + 48);
            mat(p + "ffn_up_shexp.weight", {E, F}, b + 49);
            mat(p + "ffn_down_shexp.weight", {F, E}, b + 50);
        }
        if (nextn) {
            const std::string q = p + "nextn.";
            // Takes two vectors of width E joined end to end, hence the input width 2 * E and a
            // scale of 1 / sqrt(64) = 0.125 by default.
            add(q + "eh_proj.weight", {2 * E, E}, 1.0f / std::sqrt(2.0f * (float) E), 0.0f, b + 51);
            norm(q + "enorm.weight", E, b + 52);
            norm(q + "hnorm.weight", E, b + 53);
            norm(q + "shared_head_norm.weight", E, b + 54);
        }
    }
    return f;
}

}   // namespace tarn_test
