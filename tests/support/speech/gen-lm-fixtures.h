/*
 * Builds descriptions of small text models as lists of tensor names, shapes and metadata keys, and
 * adds their tensors to a projector file. The three group builders compute shapes and keys from
 * the same local sizes, so a size changed in one place changes in both. They name each layer's
 * tensors through add_block, and add_group later puts the prefix in front of every name. The keys,
 * architecture and width stay in the lm_group for the caller; nothing here writes them to a file.
 */
#pragma once
// The tensor groups of the text models a speech generator keeps in its projector file: each group
// described once (names without the prefix, shapes, the keys an ordinary model file of the same
// architecture carries), added to a projector file with seeded values.
#include "loader/mtmd-model.h"

#include "projector-fixtures.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

struct key_value {
    std::string key;
    char kind;   // 'u' u32, 'f' f32, 'b' bool, 's' string
    // Holds the value for kinds 'u', 'f' and 'b' alike; a double represents every u32 exactly, so
    // sizes survive the round trip. A bool is stored as 0 or 1.
    double num;
    std::string str;
};

// One group of tensors under a prefix, described once for the projector file and for the
// ordinary model file it is compared with.
struct lm_group {
    std::string prefix;
    // Shapes list size 0 first, which for a matrix is the input width: {E, F} maps E values to F.
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;   // names without the prefix
    std::vector<key_value> keys;                                         // besides architecture and tokenizer
    std::string arch;
    int64_t n_embd;
};

// Appends to the tensors already in g, so calls must run in layer order for the list to stay in
// it. With il = 1, "attn_q.weight" becomes "blk.1.attn_q.weight", still without the group's
// prefix.
inline void add_block(lm_group & g, uint32_t il,
                      const std::vector<std::pair<std::string, std::vector<int64_t>>> & parts) {
    for (const auto & p : parts) {
        g.tensors.push_back({"blk." + std::to_string(il) + "." + p.first, p.second});
    }
}

// A "tiny-voca" stack of n_layer blocks.
inline lm_group voca_group(const mtmd_hparams & hp, const std::string & prefix, uint32_t n_layer) {
    // Aggregate initialization fills the members by position: prefix, tensors, keys, arch, n_embd.
    // Reordering lm_group's members means changing this line in each builder.
    lm_group g{prefix, {}, {}, "tiny-voca", hp.n_embd};
    const int64_t E = hp.n_embd, F = hp.n_ff;
    for (uint32_t il = 0; il < n_layer; ++il) {
        add_block(g, il,
                  {{"attn_norm.weight", {E}},
                   {"attn_norm.bias", {E}},
                   {"attn_q.weight", {E, E}},
                   {"attn_q.bias", {E}},
                   {"attn_k.weight", {E, E}},
                   {"attn_k.bias", {E}},
                   {"attn_v.weight", {E, E}},
                   {"attn_v.bias", {E}},
                   {"attn_output.weight", {E, E}},
                   {"attn_output.bias", {E}},
                   {"ffn_norm.weight", {E}},
                   {"ffn_norm.bias", {E}},
                   {"ssm_conv1d.weight", {7, E}},
                   {"ssm_conv1d.bias", {E}},
                   {"ffn_up.weight", {E, F}},
                   {"ffn_up.bias", {F}},
                   {"ffn_down.weight", {F, E}},
                   {"ffn_down.bias", {E}}});
    }
    g.tensors.push_back({"output_norm.weight", {E}});
    g.tensors.push_back({"output_norm.bias", {E}});
    const std::string a = "tiny-voca.";
    // Both head counts are n_head because the key and value matrices are square, with no heads
    // shared between queries.
    g.keys = {{a + "vocab_size", 'u', 1, ""},
              {a + "context_length", 'u', 3000, ""},
              {a + "embedding_length", 'u', (double) E, ""},
              {a + "feed_forward_length", 'u', (double) F, ""},
              {a + "block_count", 'u', (double) n_layer, ""},
              {a + "attention.head_count", 'u', (double) hp.n_head, ""},
              {a + "attention.head_count_kv", 'u', (double) hp.n_head, ""},
              {a + "attention.layer_norm_epsilon", 'f', hp.eps, ""},
              {a + "rope.freq_base", 'f', 10000.0, ""},
              {a + "attention.causal", 'b', 0, ""}};
    return g;
}

// A "qwen3" of two blocks, width 32, 4 heads of 8 and 2 KV heads.
inline lm_group nar_group(const mtmd_hparams & hp) {
    lm_group g{"a.gen.nar.", {}, {}, "qwen3", hp.n_embd};
    // Integer division: E must be a multiple of n_head, or Q falls short of E. With E = 32, 4
    // heads and 2 KV heads, D = 8, Q = 32 and K = 16, so each KV head serves two query heads.
    const int64_t E = hp.n_embd, F = hp.n_ff, D = E / hp.n_head, Q = D * hp.n_head, K = D * hp.n_head_kv;
    for (uint32_t il = 0; il < (uint32_t) hp.n_layer; ++il) {
        add_block(g, il,
                  {{"attn_norm.weight", {E}},
                   {"attn_q.weight", {E, Q}},
                   {"attn_k.weight", {E, K}},
                   {"attn_v.weight", {E, K}},
                   {"attn_output.weight", {Q, E}},
                   {"attn_q_norm.weight", {D}},
                   {"attn_k_norm.weight", {D}},
                   {"ffn_norm.weight", {E}},
                   {"ffn_gate.weight", {E, F}},
                   {"ffn_up.weight", {E, F}},
                   {"ffn_down.weight", {F, E}}});
    }
    g.tensors.push_back({"output_norm.weight", {E}});
    const std::string a = "qwen3.";
    // No key states the head width here, so it has to equal embedding_length / head_count, which
    // is how D was computed.
    g.keys = {{a + "vocab_size", 'u', 1, ""},
              {a + "context_length", 'u', 24576, ""},
              {a + "embedding_length", 'u', (double) E, ""},
              {a + "feed_forward_length", 'u', (double) F, ""},
              {a + "block_count", 'u', (double) hp.n_layer, ""},
              {a + "attention.head_count", 'u', (double) hp.n_head, ""},
              {a + "attention.head_count_kv", 'u', (double) hp.n_head_kv, ""},
              {a + "attention.layer_norm_rms_epsilon", 'f', hp.eps, ""},
              {a + "rope.freq_base", 'f', 1000000.0, ""}};
    return g;
}

// A "granite" of n_block blocks, width E, q_rows / 128 heads and k_rows / 128 KV heads of 128.
inline lm_group res_group(const mtmd_hparams & hp, int64_t E, int64_t q_rows, int64_t k_rows, uint32_t n_block) {
    // The width comes from the argument E, not from hp.n_embd; of hp only eps is used in this
    // group.
    lm_group g{"a.gen.res.", {}, {}, "granite", E};
    const int64_t F = 40;
    for (uint32_t il = 0; il < n_block; ++il) {
        add_block(g, il,
                  {{"attn_norm.weight", {E}},
                   {"attn_q.weight", {E, q_rows}},
                   {"attn_k.weight", {E, k_rows}},
                   {"attn_v.weight", {E, k_rows}},
                   {"attn_output.weight", {q_rows, E}},
                   {"ffn_norm.weight", {E}},
                   {"ffn_gate.weight", {E, F}},
                   {"ffn_up.weight", {E, F}},
                   {"ffn_down.weight", {F, E}}});
    }
    g.tensors.push_back({"output_norm.weight", {E}});
    const std::string a = "granite.";
    // q_rows and k_rows must be multiples of 128, as the division drops a remainder: 256 rows give
    // 2 heads, but 200 would give 1 and disagree with the tensor. The head width is stated through
    // key_length and value_length because it need not be E / head_count; with E = 32 and 256 rows
    // that ratio would be 16.
    g.keys = {{a + "vocab_size", 'u', 1, ""},
              {a + "context_length", 'u', 8192, ""},
              {a + "embedding_length", 'u', (double) E, ""},
              {a + "feed_forward_length", 'u', (double) F, ""},
              {a + "block_count", 'u', (double) n_block, ""},
              {a + "attention.head_count", 'u', (double) (q_rows / 128), ""},
              {a + "attention.head_count_kv", 'u', (double) (k_rows / 128), ""},
              {a + "attention.key_length", 'u', 128, ""},
              {a + "attention.value_length", 'u', 128, ""},
              {a + "attention.layer_norm_rms_epsilon", 'f', hp.eps, ""},
              {a + "logit_scale", 'f', 1.0, ""},
              {a + "rope.scaling.finetuned", 'b', 0, ""}};
    return g;
}

// The prefix is joined on only here, so the same group can also name the tensors of an ordinary
// model file. For example "a.gen.nar." and "blk.0.attn_q.weight" give
// "a.gen.nar.blk.0.attn_q.weight".
inline void add_group(projector_file & f, const lm_group & g) {
    for (const auto & t : g.tensors) {
        f.add_tensor(g.prefix + t.first, NABLA_TYPE_F32, t.second);
    }
}

}   // namespace tarn_test
