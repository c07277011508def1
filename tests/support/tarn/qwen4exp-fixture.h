// A tiny "qwen4exp" file for the tests: n_embd 16, two query heads of 8 over one key head, four
// hyper-connection streams of low rank 4, four experts (two used) with a shared expert, delta-net
// layers of two value heads and one key head, a softmax-attention layer every fourth layer, n-gram
// embeddings on one recurrent layer and the next-n layers. The seeded float values of every weight
// stay in the fixture for the references.
#pragma once
#include "arch-fixtures/arch-fixture-base.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarn_test {
namespace qwen4exp_fx {

// Builds a complete small model file in memory, with its metadata first, then a test vocabulary,
// then seeded weights. A test fills in a q4_spec, changing only the fields it cares about, and
// q4_fixture turns it into an arch_fixture. The tensor shapes come mostly from the constants
// below, while the metadata comes partly from the spec's map, so a test can make the two disagree
// on purpose. Layer kinds follow from the layer index alone: recurrent, attention or next-n, each
// with its own set of tensors.
inline const std::string A = "qwen4exp";
// The sizes are tied together: NH * HD = 16 = E, so the heads together span the embedding width.
inline constexpr int64_t E = 16, NH = 2, HD = 8, NV = 64, C = 4, R = 4, NEXP = 4, FF = 8;
inline constexpr int64_t SK = 4, SS = 8, SV = 2, SG = 1, IH = 2, IK = 8, PD = 8;

struct q4_spec {
    uint32_t n_main = 4;
    uint32_t n_nextn = 1;
    std::vector<uint32_t> ratios = {0, 0, 0, 4};   // main layers; next-n layers get 0
    // Keys are written with the architecture prefix added. Overriding an entry changes the
    // metadata but not the shapes taken from the constants; the exception is ple.conv_kernel,
    // which also sizes ple_conv1d.
    std::map<std::string, uint32_t> u32 = {
        {"ssm.conv_kernel", (uint32_t) SK},
        {"ssm.inner_size", (uint32_t) (SS * SV)},
        {"ssm.state_size", (uint32_t) SS},
        {"ssm.time_step_rank", (uint32_t) SV},
        {"ssm.group_count", (uint32_t) SG},
        {"hyper_connection.count", (uint32_t) C},
        {"hyper_connection.low_rank", (uint32_t) R},
        {"attention.indexer.head_count", (uint32_t) IH},
        {"attention.indexer.key_length", (uint32_t) IK},
        {"attention.indexer.top_k", 8},
        {"ple.ngram_size", 3},
        {"ple.heads_per_ngram", 2},
        {"ple.conv_kernel", 4},
        {"ple.eos_token_id", 1},
        {"embedding_length_per_layer_input", (uint32_t) PD},
    };
    // An empty list drops the n-gram keys and tables altogether. An index naming a non-recurrent
    // layer is still written to the metadata but gets no ple tensors.
    std::vector<uint32_t> ple_layers = {1};
    // Sizes only the table; the embedding_length_per_layer_input key comes from the map and has to
    // be changed separately to stay in step.
    int64_t ple_dim = PD;   // width of one n-gram head's row
    std::vector<int32_t> rope_sections = {2, 1, 1, 0};
    std::vector<uint64_t> multipliers = {3, 5, 7};
    // Each offset is the sum of the sizes before it, and the last one plus its size, 30 + 10,
    // gives the 40 of ple_rows. Nothing recomputes these, so change them together.
    std::vector<uint64_t> offsets = {0, 10, 20, 30};
    std::vector<uint64_t> sizes = {10, 10, 10, 10};
    int64_t ple_rows = 40;
    nabla_type ple_scale_type = NABLA_TYPE_COUNT;   // COUNT: no scale tensor
    float ple_scale = 0.5f;
    bool output = false;
    bool fused = false;        // fused forms: the same draws as the separate weights, concatenated by rows
    // The metadata still describes all the layers, and the next-n layers keep their full-file
    // indices, e.g. blk.4 with four main layers.
    bool head_only = false;    // only the next-n layers (and "output" when `output`)
    bool flat_norms = false;   // {n_embd, C} weights stored as one row of C x n_embd
    uint32_t seed = 5;
};

inline bool ple_on(const q4_spec & s) { return !s.ple_layers.empty(); }

inline arch_fixture q4_fixture(const q4_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const uint32_t n_all = s.n_main + s.n_nextn;
    w.add_str("general.architecture", A);
    w.add_u32(A + ".context_length", 4096);
    w.add_u32(A + ".embedding_length", (uint32_t) E);
    w.add_u32(A + ".block_count", n_all);
    w.add_u32(A + ".nextn_predict_layers", s.n_nextn);
    w.add_u32(A + ".attention.head_count", (uint32_t) NH);
    w.add_u32(A + ".attention.head_count_kv", 1);
    w.add_u32(A + ".attention.key_length", (uint32_t) HD);
    w.add_u32(A + ".attention.value_length", (uint32_t) HD);
    w.add_u32(A + ".rope.dimension_count", (uint32_t) HD);
    w.add_arr(A + ".rope.dimension_sections", s.rope_sections);
    w.add_f32(A + ".rope.freq_base", 10000.0f);
    w.add_u32(A + ".feed_forward_length", (uint32_t) FF);
    w.add_f32(A + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(A + ".expert_count", (uint32_t) NEXP);
    w.add_u32(A + ".expert_used_count", 2);
    w.add_u32(A + ".expert_feed_forward_length", (uint32_t) FF);
    w.add_u32(A + ".expert_shared_feed_forward_length", (uint32_t) FF);
    for (const auto & kv : s.u32) {
        // rfind with position 0 can only match at the start, so this is a prefix test.
        if (kv.first.rfind("ple.", 0) == 0 || kv.first == "embedding_length_per_layer_input") {
            if (!ple_on(s)) {
                continue;
            }
        }
        w.add_u32(A + "." + kv.first, kv.second);
    }
    std::vector<uint32_t> ratios = s.ratios;
    // Pads the next-n layers with 0, giving {0, 0, 0, 4, 0} by default, and cuts the list when
    // n_all is shorter. The ratios do not decide which layers are recurrent.
    ratios.resize(n_all, 0);
    w.add_arr(A + ".attention.compress_ratios", ratios);
    if (ple_on(s)) {
        w.add_arr(A + ".ple.layers", s.ple_layers);
        w.add_arr(A + ".ple.layer_multipliers", s.multipliers);
        w.add_arr(A + ".ple.head_offsets", s.offsets);
        w.add_arr(A + ".ple.head_vocab_sizes", s.sizes);
    }
    add_test_vocab(w, (uint32_t) NV);

    seeded_weights sw(f, s.seed);
    const int64_t CE = C * E;
    // With the constants above: key_dim 8, value_dim 16, qkv_dim 2 * 8 + 16 = 32.
    const int64_t key_dim = SS * SG, value_dim = SS * SV, qkv_dim = 2 * key_dim + value_dim;
    // Both shapes hold the same 64 elements; only the dimensions recorded for the tensor differ.
    auto norm_c = [&](const std::string & name) {
        if (s.flat_norms) {
            sw.put(name, {E * C}, 0.25f, 1.0f);
        } else {
            sw.put(name, {E, C}, 0.25f, 1.0f);
        }
    };
    if (!s.head_only) {
        sw.mat("token_embd.weight", {E, NV});
        norm_c("output_hc_norm.weight");
        sw.mat("output_hc_down.weight", {CE, R});
        sw.mat("output_hc_up.weight", {R, CE});
    }
    if (s.output) {
        sw.mat("output.weight", {E, NV});
    }
    if (ple_on(s)) {
        sw.mat("per_layer_token_embd.weight", {s.ple_dim, s.ple_rows});
        if (s.ple_scale_type != NABLA_TYPE_COUNT) {
            // Goes straight to the writer rather than through the seeded weights, so the stored
            // value is exactly the one the spec asks for, converted to the chosen type.
            f.w.add_tensor_from_f32("per_layer_token_embd.scale", s.ple_scale_type, {1}, {s.ple_scale});
        }
    }
    std::set<uint32_t> ple_set(s.ple_layers.begin(), s.ple_layers.end());
    for (uint32_t il = 0; il < n_all; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool nextn = il >= s.n_main;
        if (s.head_only && !nextn) {
            continue;
        }
        // Layers 0, 1 and 2 are recurrent and layer 3 is attention. The nextn test is needed
        // because layer 4 would otherwise count as recurrent: (4 + 1) % 4 is 1.
        const bool recr = !nextn && (il + 1) % 4 != 0;
        for (const char * sub : {"attn", "ffn"}) {
            const std::string h = p + "hc_" + sub + "_";
            norm_c(h + "norm.weight");
            sw.mat(h + "up.weight", {R, CE});
            if (s.fused) {
                // R + C = 8 rows: the first 4 are the down weight, the last 4 the inject weight.
                sw.mat(h + "down_inject.weight", {CE, R + C});
            } else {
                // Keep down directly before inject, as the fused tensor holds their values in that
                // order.
                sw.mat(h + "down.weight", {CE, R});
                sw.mat(h + "inject.weight", {CE, C});
            }
        }
        if (!recr) {
            // 32 outputs, twice the 16 that attn_output takes in.
            sw.mat(p + "attn_q.weight", {E, 2 * NH * HD});
            sw.mat(p + "attn_k.weight", {E, HD});
            sw.mat(p + "attn_v.weight", {E, HD});
            sw.mat(p + "attn_output.weight", {NH * HD, E});
            sw.vec(p + "attn_q_norm.weight", HD);
            sw.vec(p + "attn_k_norm.weight", HD);
            sw.mat(p + "indexer.q_proj.weight", {E, IH * IK});
            sw.mat(p + "indexer.k_proj.weight", {E, IK});
            sw.vec(p + "indexer.q_norm.weight", IK);
            sw.vec(p + "indexer.k_norm.weight", IK);
        } else {
            if (s.fused) {
                // 48 rows: 32 of qkv followed by 16 of gate. The beta and alpha rows below are
                // joined the same way, beta first.
                sw.mat(p + "attn_qkv_gate.weight", {E, qkv_dim + value_dim});
                sw.mat(p + "ssm_beta_alpha.weight", {E, 2 * SV});
            } else {
                sw.mat(p + "attn_qkv.weight", {E, qkv_dim});
                sw.mat(p + "attn_gate.weight", {E, value_dim});
                sw.mat(p + "ssm_beta.weight", {E, SV});
                sw.mat(p + "ssm_alpha.weight", {E, SV});
            }
            // One kernel of SK values for each of the 32 qkv channels.
            sw.mat(p + "ssm_conv1d.weight", {SK, qkv_dim});
            sw.bias(p + "ssm_dt.bias", SV);
            sw.put(p + "ssm_a", {SV}, 0.5f, -1.0f);
            sw.vec(p + "ssm_norm.weight", SS);
            sw.mat(p + "ssm_out.weight", {value_dim, E});
        }
        if (ple_set.count(il) != 0 && recr) {
            sw.mat(p + "ple_key.weight", {E, CE});
            sw.mat(p + "ple_value.weight", {E, E});
            norm_c(p + "ple_norm_key.weight");
            norm_c(p + "ple_norm_query.weight");
            norm_c(p + "ple_norm_conv.weight");
            // at() throws if a test erased the key while a recurrent layer is listed. A kernel of
            // 0 still yields a tensor of width 1, so the bad value reaches the file through the
            // metadata alone.
            sw.mat(p + "ple_conv1d.weight", {std::max<int64_t>(1, s.u32.at("ple.conv_kernel")), CE});
        }
        sw.mat(p + "ffn_gate_inp.weight", {E, NEXP});
        sw.mat(p + "ffn_gate_exps.weight", {E, FF, NEXP});
        sw.mat(p + "ffn_up_exps.weight", {E, FF, NEXP});
        sw.mat(p + "ffn_down_exps.weight", {FF, E, NEXP});
        sw.vec(p + "ffn_gate_inp_shexp.weight", E);
        sw.mat(p + "ffn_gate_shexp.weight", {E, FF});
        sw.mat(p + "ffn_up_shexp.weight", {E, FF});
        sw.mat(p + "ffn_down_shexp.weight", {FF, E});
        if (nextn) {
            // Takes two embedding-wide inputs side by side, 32 values, down to 16.
            sw.mat(p + "nextn.eh_proj.weight", {2 * E, E});
            sw.vec(p + "nextn.enorm.weight", E);
            norm_c(p + "nextn.hnorm.weight");
            norm_c(p + "nextn.hc_head_norm.weight");
            // Same shapes as output_hc_down and output_hc_up, but held per next-n layer, so they
            // exist under head_only too.
            sw.mat(p + "nextn.hc_head_down.weight", {CE, R});
            sw.mat(p + "nextn.hc_head_up.weight", {R, CE});
        }
    }
    return f;
}

}   // namespace qwen4exp_fx
}   // namespace tarn_test
