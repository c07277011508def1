#pragma once
// A tiny decoder model file of a built-in architecture ("tarn") over the byte-level BPE test
// vocabulary, for tests that run the server program itself: the program cannot see the toy
// architecture a test process registers. Seeded weights; any text tokenizes. Header-only: only
// programs given the model library's private headers use it.
#include "tarn-model-files.h"
#include "vocab-files.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

inline constexpr int32_t k_width = 8;   // the tiny text model's input width

// The decoder's hyper-parameters and seeded weights over a vocabulary of V tokens; the writer
// already holds the vocabulary with an embedding length of 8 and 2 blocks. The keys are those of
// architecture `arch`, whose tensors must be those of "tarn".
inline void add_server_program_weights(nabf_writer & w, int64_t V, const std::string & arch = "tarn") {
    const int64_t E = k_width;   // 2 heads of 4
    const int64_t F = 16;
    const int64_t n_layer = 2;
    w.add_u32(arch + ".attention.head_count_kv", 2);
    w.add_u32(arch + ".feed_forward_length", (uint32_t) F);
    w.add_f32(arch + ".rope.freq_base", 10000.0f);
    w.add_f32(arch + ".attention.layer_norm_rms_epsilon", 1e-5f);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const auto put = [&](const std::string & t, std::vector<int64_t> ne, float scale, float offset) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        w.add_tensor_from_f32(t, NABLA_TYPE_F32, ne, v);
    };
    const auto mat = [&](const std::string & t, int64_t n_in, int64_t n_out) {
        put(t, {n_in, n_out}, 1.0f / std::sqrt((float) n_in), 0.0f);
    };
    put("token_embd.weight", {E, V}, 1.0f, 0.0f);
    put("output_norm.weight", {E}, 0.25f, 1.0f);
    mat("output.weight", E, V);
    for (int64_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        put(p + "attn_norm.weight", {E}, 0.25f, 1.0f);
        put(p + "ffn_norm.weight", {E}, 0.25f, 1.0f);
        mat(p + "attn_q.weight", E, E);
        mat(p + "attn_k.weight", E, E);
        mat(p + "attn_v.weight", E, E);
        mat(p + "attn_output.weight", E, E);
        mat(p + "ffn_gate.weight", E, F);
        mat(p + "ffn_up.weight", E, F);
        mat(p + "ffn_down.weight", F, E);
    }
}

// Writes the model into the folder and returns its path.
inline std::string write_server_program_model(const model_dir & dir, const std::string & name = "tiny-chat.nabf") {
    nabf_writer w = vocab_fixture("gpt2");
    add_server_program_weights(w, 261);   // 256 byte symbols, <|endoftext|>, four merged words
    return dir.write(w, name);
}

// The same decoder as "qwen2vl": four position components per token, rotary sections of one
// pair each for time and rows.
inline std::string write_qwen2vl_program_model(const model_dir & dir, const std::string & name = "tiny-vl.nabf") {
    nabf_writer w = vocab_fixture("gpt2", "qwen2vl");
    w.add_arr("qwen2vl.rope.dimension_sections", std::vector<int32_t>{1, 1, 0, 0});
    add_server_program_weights(w, 261, "qwen2vl");
    return dir.write(w, name);
}

// The same decoder over an SPM vocabulary with byte fallback that writes a space before the first
// word and before every word after a special token, as the SPM vocabularies of many small chat
// models do; the chat markers are special tokens, and "\u2581<" lets a marker that is not one
// start with the space prefix.
struct server_program_spm_recipe {
    std::vector<std::string> special_tokens = {"<|im_start|>", "<|im_end|>"};
    std::vector<std::string> words = {"\xE2\x96\x81", "\xE2\x96\x81<", "assistant",
                                      "\xE2\x96\x81"
                                      "assistant"};
    std::string chat_template;   // "tokenizer.chat_template"; none when empty
    uint32_t context_length = 2048;
    // the bytes that get a byte token "<0xXX>", by byte value
    std::vector<bool> byte_tokens = std::vector<bool>(256, true);
    bool add_space_prefix = true;
};

inline std::string write_server_program_spm_model(const model_dir & dir, const server_program_spm_recipe & r,
                                                  const std::string & name = "tiny-spm-chat.nabf") {
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<int32_t> types = {2, 3, 3};
    for (const std::string & t : r.special_tokens) {
        tokens.push_back(t);
        types.push_back(4);
    }
    const std::vector<std::string> bytes = byte_token_texts();
    for (size_t b = 0; b < bytes.size(); b++) {
        if (r.byte_tokens.at(b)) {
            tokens.push_back(bytes[b]);
            types.push_back(6);
        }
    }
    for (const std::string & t : r.words) {
        tokens.push_back(t);
        types.push_back(1);
    }
    nabf_writer w;
    w.add_str("general.architecture", "tarn");
    w.add_u32("tarn.context_length", r.context_length);
    w.add_u32("tarn.embedding_length", 8);
    w.add_u32("tarn.block_count", 2);
    w.add_u32("tarn.attention.head_count", 2);
    w.add_str("tokenizer.nabla.model", "tarn");
    w.add_arr("tokenizer.nabla.tokens", tokens);
    w.add_arr("tokenizer.nabla.token_type", types);
    w.add_arr("tokenizer.nabla.scores", std::vector<float>(tokens.size(), -1.0f));
    w.add_bool("tokenizer.nabla.add_space_prefix", r.add_space_prefix);
    w.add_u32("tokenizer.nabla.bos_token_id", 1);
    w.add_u32("tokenizer.nabla.eos_token_id", 2);
    w.add_u32("tokenizer.nabla.unknown_token_id", 0);
    if (!r.chat_template.empty()) {
        w.add_str("tokenizer.chat_template", r.chat_template);
    }
    add_server_program_weights(w, (int64_t) tokens.size());
    return dir.write(w, name);
}

}   // namespace tarn_test
