#pragma once
// Fixtures of the expert-decoder family: mimo2 files with next-n blocks.
#include "arch-fixture-base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

// mimo2: layer 0 dense, layer 1 experts (sigmoid routing with a selection bias), sinks, window 2 on layer 0.
inline arch_desc mimo2_desc(bool fused) {
    arch_desc s;
    s.arch = "mimo2";
    s.neox = true;
    s.n_swa = 2;
    s.swa_layer = {true, false};
    s.attn_sinks = true;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.moe_step = 2;
    s.moe_gating = 2;
    s.sel_bias = true;
    s.fused_qkv = fused;
    s.fused_qkv_bias = false;
    if (fused) {
        s.n_head_kv = s.n_head;
    }
    return s;
}

// The next-n weights a block may carry beside its trunk-shaped ones.
struct mimo2_head_parts {
    bool embed_tokens = true;
    bool shared_head_head = true;
    bool shared_head_norm = true;
    bool layer_output_norm = false;
};

// A file of the arch_desc trunk followed by n_nextn all-dense next-n blocks (fused Q/K/V).
inline arch_fixture mimo2_file(const arch_desc & trunk, uint32_t n_nextn, const mimo2_head_parts & parts = {},
                               float value_scale = 1.0f) {
    arch_desc all = trunk;
    all.n_layer = trunk.n_layer + n_nextn;
    if (n_nextn > 0) {
        // the next-n blocks are dense: experts only where the trunk has them
        all.n_expert = 0;
        all.write_moe_keys = false;
    }
    arch_fixture f = make_arch_fixture(all);
    const std::string a = "mimo2.";
    std::vector<bool> pattern = trunk.swa_layer;
    pattern.resize(all.n_layer, false);
    f.w.add_u32(a + "attention.sliding_window", trunk.n_swa);
    f.w.add_arr(a + "attention.sliding_window_pattern", pattern);
    if (n_nextn > 0) {
        f.w.add_u32(a + "nextn_predict_layers", n_nextn);
        f.w.add_u32(a + "expert_feed_forward_length", 16);
    }
    if (value_scale != 1.0f) {
        f.w.add_f32(a + "attention.value_scale", value_scale);
    }
    const int64_t E = trunk.n_embd;
    for (uint32_t k = 0; k < n_nextn; k++) {
        const std::string p = "blk." + std::to_string(trunk.n_layer + k) + ".";
        const uint32_t seed = 200 + 10 * k;
        add_arch_weight(f, p + "nextn.eh_proj.weight", {2 * E, E}, 1.0f / std::sqrt(2.0f * (float) E), 0.0f, seed);
        add_arch_weight(f, p + "nextn.enorm.weight", {E}, 0.25f, 1.0f, seed + 1);
        add_arch_weight(f, p + "nextn.hnorm.weight", {E}, 0.25f, 1.0f, seed + 2);
        if (parts.embed_tokens) {
            add_arch_weight(f, p + "nextn.embed_tokens.weight", {E, trunk.n_vocab}, 1.0f, 0.0f, seed + 3);
        }
        if (parts.shared_head_head) {
            add_arch_weight(f, p + "nextn.shared_head_head.weight", {E, trunk.n_vocab}, 1.0f / std::sqrt((float) E),
                            0.0f, seed + 4);
        }
        if (parts.shared_head_norm) {
            add_arch_weight(f, p + "nextn.shared_head_norm.weight", {E}, 0.25f, 1.0f, seed + 5);
        }
        if (parts.layer_output_norm) {
            add_arch_weight(f, p + "layer_output_norm.weight", {E}, 0.25f, 1.0f, seed + 6);
        }
    }
    return f;
}

}   // namespace tarn_test
