/*
 * Assembles the vocabulary, then the metadata, then the tensors in one writer, and returns the
 * path of the file written to the given folder. The token list comes first because its length sets
 * the size of the embedding and output matrices. All weights are drawn from one generator with a
 * fixed seed, so adding, resizing or reordering a tensor changes the values of those written after
 * it.
 */
#pragma once
// A seeded "tarn" decoder file with decision metadata, for tests and benchmarks that serve a
// decision model: byte tokens for any text, every ASCII letter as one token of its own (so
// letter labels are single tokens), the decision type and the "kairos" template. Header-only:
// only programs given the model library's private headers use it.
#include "tarn-model-files.h"
#include "vocab-files.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

// n_embd should be a multiple of n_head; the defaults give 8 / 2 = 4 values per head. matrix_type
// applies to the embedding and the weight matrices, while the norms stay f32.
struct decision_program_shape {
    int64_t n_embd = 8;
    int64_t n_layer = 2;
    int64_t n_head = 2;
    int64_t n_ff = 16;
    nabla_type matrix_type = NABLA_TYPE_F32;
};

inline std::string write_decision_program_model(const model_dir & dir, const std::string & type,
                                                const std::string & kairos, const decision_program_shape & s = {},
                                                const std::string & name = "decision.nabf") {
    // These positions fix ids 0, 1 and 2, which the unknown, bos and eos metadata below refer to.
    // tokens and types must grow together, one type per token.
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<int32_t> types = {2, 3, 3};
    for (const std::string & b : byte_token_texts()) {
        tokens.push_back(b);
        types.push_back(6);
    }
    // Both bounds are inclusive, so each range adds 26 tokens. After N byte tokens, "A" has id 3 +
    // N and "a" has id 29 + N.
    for (const char * range : {"AZ", "az"}) {
        for (char c = range[0]; c <= range[1]; c++) {
            tokens.emplace_back(1, c);
            types.push_back(1);
        }
    }
    const int64_t V = (int64_t) tokens.size();
    nabf_writer w;
    w.add_str("general.architecture", "tarn");
    w.add_u32("tarn.context_length", 4096);
    w.add_u32("tarn.embedding_length", (uint32_t) s.n_embd);
    w.add_u32("tarn.block_count", (uint32_t) s.n_layer);
    w.add_u32("tarn.attention.head_count", (uint32_t) s.n_head);
    w.add_u32("tarn.attention.head_count_kv", (uint32_t) s.n_head);
    w.add_u32("tarn.feed_forward_length", (uint32_t) s.n_ff);
    w.add_f32("tarn.rope.freq_base", 10000.0f);
    w.add_f32("tarn.attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_str("tokenizer.nabla.model", "tarn");
    w.add_arr("tokenizer.nabla.tokens", tokens);
    w.add_arr("tokenizer.nabla.token_type", types);
    // Every token gets the same score, so scores favour none of them.
    w.add_arr("tokenizer.nabla.scores", std::vector<float>(tokens.size(), -1.0f));
    w.add_bool("tokenizer.nabla.add_space_prefix", false);
    w.add_bool("tokenizer.nabla.add_bos_token", false);
    w.add_u32("tokenizer.nabla.bos_token_id", 1);
    w.add_u32("tokenizer.nabla.eos_token_id", 2);
    w.add_u32("tokenizer.nabla.unknown_token_id", 0);
    w.add_str("tarn.decision.type", type);
    w.add_str("tokenizer.chat_template.kairos", kairos);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Fills a tensor with values spread evenly around offset: scale 0.25 and offset 1 give norm
    // weights between 0.75 and 1.25. The values are made as f32 and handed over with the target
    // type ty.
    const auto put = [&](const std::string & t, std::vector<int64_t> ne, float scale, float offset, nabla_type ty) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        w.add_tensor_from_f32(t, ty, ne, v);
    };
    // Scaling by 1 / sqrt(n_in) keeps the size of the outputs from growing with the input width;
    // for n_in = 16 the weights lie within 0.25 of zero.
    const auto mat = [&](const std::string & t, int64_t n_in, int64_t n_out) {
        put(t, {n_in, n_out}, 1.0f / std::sqrt((float) n_in), 0.0f, s.matrix_type);
    };
    const int64_t E = s.n_embd;
    put("token_embd.weight", {E, V}, 1.0f, 0.0f, s.matrix_type);
    put("output_norm.weight", {E}, 0.25f, 1.0f, NABLA_TYPE_F32);
    mat("output.weight", E, V);
    for (int64_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        put(p + "attn_norm.weight", {E}, 0.25f, 1.0f, NABLA_TYPE_F32);
        put(p + "ffn_norm.weight", {E}, 0.25f, 1.0f, NABLA_TYPE_F32);
        mat(p + "attn_q.weight", E, E);
        mat(p + "attn_k.weight", E, E);
        mat(p + "attn_v.weight", E, E);
        mat(p + "attn_output.weight", E, E);
        mat(p + "ffn_gate.weight", E, s.n_ff);
        mat(p + "ffn_up.weight", E, s.n_ff);
        mat(p + "ffn_down.weight", s.n_ff, E);
    }
    return dir.write(w, name);
}

}   // namespace tarn_test
