#pragma once
// A small minimax_music3_gen projector file whose generator computes: a one-layer depth decoder
// over three codebooks of eight codes (code 0 from 16384), a condition width of 4, a one-block
// flow transformer 64 wide and a stereo VAE decoder of three 8x up-sampling blocks. Header-only.
#include "projector-fixtures.h"
#include "test-support.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {
namespace music3_gen_fixture {

const int64_t E = 8;                  // backbone and depth-decoder width
const int64_t FF = 16;                // depth decoder feed-forward
const int64_t K = 3;                  // codebooks after the first
const int64_t V = 8;                  // codes per further codebook
const int64_t V0 = 16384;             // codes of the first codebook
const int64_t CC = 4;                 // condition width
const int64_t P = CC + 256;           // flow input width
const int64_t D = 64;                 // flow width: one head
const int64_t DF = 96;                // flow feed-forward
const int64_t FT = 8;                 // time frequencies
const int64_t DT = 16;                // time embedding width
const int64_t VW[4] = {8, 8, 4, 4};   // VAE widths: conv_in's output, then each block's

// Seeded values: matrices at their fan-in, norm scales near 1, biases a tenth.
struct file_builder {
    projector_file & f;
    uint64_t seed = 300;

    void put(const std::string & n, const std::vector<int64_t> & ne, float scale, float offset = 0.0f) {
        int64_t count = 1;
        for (const int64_t x : ne) {
            count *= x;
        }
        std::vector<float> v = random_uniform((size_t) count, -1.0f, 1.0f, seed++);
        for (float & x : v) {
            x = offset + scale * x;
        }
        f.add_f32_values(n, ne, v);
    }
    void matrix(const std::string & n, int64_t in, int64_t out, float gain = 1.0f) {
        put(n, {in, out}, gain / std::sqrt((float) in));
    }
    void norm(const std::string & p, int64_t c) {
        put(p + ".weight", {c}, 0.2f, 1.0f);
        put(p + ".bias", {c}, 0.1f);
    }
    void conv(const std::string & p, int64_t k, int64_t ci, int64_t co) {
        put(p + ".weight", {k, ci, co}, 1.0f / std::sqrt((float) (k * ci)));
        put(p + ".bias", {co}, 0.1f);
    }
    void snake(const std::string & p, int64_t c) {
        put(p + ".alpha", {c}, 0.3f, 1.0f);
        put(p + ".beta", {c}, 0.2f, 0.5f);
    }
};

inline projector_file make_file() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) FF;
    d.n_head = 2;
    d.n_layer = 1;
    d.projection_dim = (uint32_t) E;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(301);
    f.add_model(projector_fixture_audio_type("minimax_music3_gen"), d);
    f.set_bool("clip.use_silu", true);
    for (const std::string & n : f.tensor_names()) {
        f.erase_tensor(n);
    }
    file_builder b{f};
    const std::string c = "a.gen.code.";
    for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
        b.matrix(c + "blk.0." + n + ".weight", E, E);
        b.put(c + "blk.0." + n + ".bias", {E}, 0.1f);
    }
    b.norm(c + "blk.0.ln1", E);
    b.norm(c + "blk.0.ln2", E);
    b.matrix(c + "blk.0.ffn_up.weight", E, FF);
    b.put(c + "blk.0.ffn_up.bias", {FF}, 0.1f);
    b.matrix(c + "blk.0.ffn_down.weight", FF, E);
    b.put(c + "blk.0.ffn_down.bias", {E}, 0.1f);
    b.norm(c + "post_ln", E);
    b.put(c + "position_embd.weight", {E, K + 1}, 0.5f);
    b.matrix(c + "proj_in.weight", E, E);
    b.put(c + "embd.weight", {E, V, K}, 1.0f);
    b.put(c + "head.weight", {E, V, K}, 2.0f);
    b.put(c + "out_embd.weight", {E, V0}, 1.0f);
    b.put("a.gen.cond.layer_w", {K + 1}, 0.5f, 0.5f);
    b.conv("a.gen.cond.proj", 3, E, CC);
    b.put("a.gen.flow.time_freq", {FT}, 2.0f, 2.0f);
    b.matrix("a.gen.flow.time_in.weight", 2 * FT, DT);
    b.put("a.gen.flow.time_in.bias", {DT}, 0.1f);
    b.matrix("a.gen.flow.time_out.weight", DT, D);
    b.put("a.gen.flow.time_out.bias", {D}, 0.1f);
    b.matrix("a.gen.flow.pre.weight", P, P, 0.5f);
    b.matrix("a.gen.flow.proj_in.weight", P, D);
    const std::string l = "a.gen.flow.blk.0.";
    b.norm(l + "ln1", D);
    for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
        b.matrix(l + n + ".weight", D, D);
    }
    b.norm(l + "ln2", D);
    b.matrix(l + "ffn_up.weight", D, DF);
    b.put(l + "ffn_up.bias", {DF}, 0.1f);
    b.matrix(l + "ffn_gate.weight", D, DF);
    b.put(l + "ffn_gate.bias", {DF}, 0.1f);
    b.matrix(l + "ffn_down.weight", DF, D);
    b.put(l + "ffn_down.bias", {D}, 0.1f);
    b.matrix("a.gen.flow.proj_out.weight", D, 128);
    b.matrix("a.gen.flow.post.weight", 128, 128, 0.5f);
    const std::string v = "a.gen.vae.";
    b.conv(v + "conv_in", 3, 64, VW[0]);
    for (int i = 0; i < 3; ++i) {
        const std::string p = v + "blk." + std::to_string(i);
        b.snake(p + ".snake", VW[i]);
        b.put(p + ".up.weight", {16, VW[i + 1], VW[i]}, 1.0f / std::sqrt((float) VW[i]));
        b.put(p + ".up.bias", {VW[i + 1]}, 0.1f);
        for (int r = 0; r < 3; ++r) {
            const std::string q = p + ".res." + std::to_string(r);
            b.snake(q + ".snake1", VW[i + 1]);
            b.conv(q + ".conv1", 3, VW[i + 1], VW[i + 1]);
            b.snake(q + ".snake2", VW[i + 1]);
            b.conv(q + ".conv2", 1, VW[i + 1], VW[i + 1]);
        }
    }
    b.snake(v + "post_snake", VW[3]);
    b.conv(v + "conv_out", 3, VW[3], 1);
    return f;
}

}   // namespace music3_gen_fixture
}   // namespace tarn_test
