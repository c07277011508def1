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

// Writes the model into the folder and returns its path.
inline std::string write_server_program_model(const model_dir & dir, const std::string & name = "tiny-chat.nabf") {
    const int64_t E = 8;   // the vocabulary fixture's embedding length, 2 heads of 4
    const int64_t F = 16;
    const int64_t n_layer = 2;   // the fixture's block count
    nabf_writer w = vocab_fixture("gpt2");
    const int64_t V = 261;   // 256 byte symbols, <|endoftext|>, four merged words
    w.add_u32("tarn.attention.head_count_kv", 2);
    w.add_u32("tarn.feed_forward_length", (uint32_t) F);
    w.add_f32("tarn.rope.freq_base", 10000.0f);
    w.add_f32("tarn.attention.layer_norm_rms_epsilon", 1e-5f);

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
    return dir.write(w, name);
}

}   // namespace tarn_test
