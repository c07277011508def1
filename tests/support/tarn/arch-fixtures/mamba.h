// Tiny state-space files: mamba (Mamba-1) and mamba2 (Mamba-2) of a few layers, their seeded
// float values kept in the fixture for the references.
#pragma once
#include "arch-fixtures/arch-fixture-base.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace tarn_test {
namespace mamba_fx {

// Sizes of a tiny state-space file.
struct ssm_spec {
    // Any string other than "mamba" selects the Mamba-2 layout through v2(), and the same string
    // prefixes the hyperparameter keys.
    std::string arch = "mamba2";
    uint32_t n_embd = 16;
    uint32_t n_layer = 2;
    uint32_t n_vocab = 32;
    uint32_t d_conv = 4;
    // Must be a multiple of n_group, because ssm_norm.weight is shaped {d_inner / n_group,
    // n_group}: here 32 / 2 = 16 values for each of 2 groups.
    uint32_t d_inner = 32;
    uint32_t d_state = 8;
    uint32_t dt_rank = 4;   // Mamba-2: heads
    uint32_t n_group = 2;
    float eps = 1e-5f;
    bool dt_b_c_rms = false;   // Mamba-1: plain RMS norms of dt, B and C
    bool v2() const { return arch != "mamba"; }
    // Channels of the convolution: Mamba-2 runs B and C through it as well, so the defaults give
    // 32 + 2 * 2 * 8 = 64, while Mamba-1 has just the 32 inner ones.
    uint32_t c_conv() const { return v2() ? d_inner + 2 * n_group * d_state : d_inner; }
};

inline void add_common_keys(nabf_writer & w, const ssm_spec & s, uint32_t n_blocks) {
    const std::string & a = s.arch;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", n_blocks);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".ssm.inner_size", s.d_inner);
    w.add_u32(a + ".ssm.state_size", s.d_state);
    w.add_u32(a + ".ssm.time_step_rank", s.dt_rank);
    if (s.v2()) {
        w.add_u32(a + ".ssm.group_count", s.n_group);
    } else if (s.dt_b_c_rms) {
        // Written only when set, so a default Mamba-1 file lacks the key; a Mamba-2 spec ignores
        // the flag.
        w.add_bool(a + ".ssm.dt_b_c_rms", true);
    }
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);
}

// The state-space weights of block il (Mamba-2 or Mamba-1 as the arch_desc settings say).
inline void add_ssm_weights(arch_fixture & f, const ssm_spec & s, uint32_t il, bool conv_bias = true) {
    const std::string p = "blk." + std::to_string(il) + ".";
    const int64_t E = s.n_embd, DI = s.d_inner, DS = s.d_state, DC = s.d_conv, R = s.dt_rank;
    // Each tensor adds its own offset of 0 to 9 and blocks lie 37 apart, so tensors of different
    // blocks never share a seed: block 0 uses 1000 to 1009, block 1 uses 1037 to 1046.
    const uint32_t seed = 1000 + 37 * il;
    if (s.v2()) {
        const int64_t NG = s.n_group, H = s.dt_rank;
        // One projection yields all per-token inputs: 2 * 32 inner values, 2 * 2 * 8 for B and C
        // and one step per head, so 64 + 32 + 4 = 100 outputs.
        add_arch_weight(f, p + "ssm_in.weight", {E, 2 * DI + 2 * NG * DS + H}, 1.0f / std::sqrt((float) E), 0.0f, seed);
        add_arch_weight(f, p + "ssm_dt.bias", {H}, 0.5f, 0.0f, seed + 3);
        add_arch_weight(f, p + "ssm_a", {1, H}, 0.5f, -1.0f, seed + 4);
        add_arch_weight(f, p + "ssm_d", {1, H}, 0.5f, 1.0f, seed + 5);
        add_arch_weight(f, p + "ssm_norm.weight", {DI / NG, NG}, 0.25f, 1.0f, seed + 6);
    } else {
        add_arch_weight(f, p + "ssm_in.weight", {E, 2 * DI}, 1.0f / std::sqrt((float) E), 0.0f, seed);
        add_arch_weight(f, p + "ssm_x.weight", {DI, R + 2 * DS}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 7);
        add_arch_weight(f, p + "ssm_dt.weight", {R, DI}, 1.0f / std::sqrt((float) R), 0.0f, seed + 8);
        add_arch_weight(f, p + "ssm_dt.bias", {DI}, 0.5f, 0.0f, seed + 3);
        add_arch_weight(f, p + "ssm_a", {DS, DI}, 0.5f, -1.0f, seed + 4);
        add_arch_weight(f, p + "ssm_d", {DI}, 0.5f, 1.0f, seed + 5);
    }
    add_arch_weight(f, p + "ssm_conv1d.weight", {DC, (int64_t) s.c_conv()}, 0.5f, 0.0f, seed + 1);
    // Leaving the bias out does not change the other tensors, since their seeds are fixed offsets
    // and not a running count.
    if (conv_bias) {
        add_arch_weight(f, p + "ssm_conv1d.bias", {(int64_t) s.c_conv()}, 0.1f, 0.0f, seed + 2);
    }
    add_arch_weight(f, p + "ssm_out.weight", {DI, E}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 9);
}

inline void add_globals(arch_fixture & f, const ssm_spec & s) {
    add_arch_weight(f, "token_embd.weight", {s.n_embd, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {s.n_embd}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {s.n_embd, s.n_vocab}, 1.0f / std::sqrt((float) s.n_embd), 0.0f, 3);
}

inline arch_fixture mamba_file(const ssm_spec & s) {
    arch_fixture f;
    add_common_keys(f.w, s, s.n_layer);
    add_globals(f, s);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // Seeds from 50 up stay clear of the globals' 1 to 3 and, for a few layers, of the block
        // seeds from 1000.
        add_arch_weight(f, "blk." + std::to_string(il) + ".attn_norm.weight", {s.n_embd}, 0.25f, 1.0f, 50 + il);
        add_ssm_weights(f, s, il);
    }
    return f;
}

}   // namespace mamba_fx
}   // namespace tarn_test
