#pragma once
// A small zonos3_gen projector file whose generator computes: codebook heads and the code
// embedding for a backbone of a given width, and a streaming codec decoder of five stages (one
// without layers, two without an output projection) with one ConvNeXt block before and after,
// plus the crossover and resampler weights of the band synthesis. Header-only.
#include "projector-fixtures.h"
#include "test-support.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn_test {
namespace zonos3_gen_fixture {

const int64_t NB = 10;       // codebooks
const int64_t BOOK = 4096;   // codes per codec codebook
const int64_t CS = 8;        // semantic width
const int64_t KS = 3;        // semantic kernel
const int64_t FS = 12;       // semantic block's inner width
const int64_t D = 16;        // latent width
const int64_t CH = 16;       // head width
const int64_t KH = 4;        // head kernel
const int64_t FH = 20;       // head block's inner width
const int64_t OUT = 2948;    // two-band spectral row

// Per stage: input width, transformer width, layers, inner feed-forward width, output width (0
// without an output projection). Stage 2 has no layers, stages 1 and 3 no output projection.
struct stage_desc {
    int64_t in, width, layers, ffn, out;
};
const stage_desc k_stages[5] = {
    {D, 128, 1, 160, 64}, {32, 64, 1, 96, 0}, {32, 64, 0, 0, 64}, {32, 64, 1, 96, 0}, {32, 64, 1, 96, CH},
};
const int64_t k_windows[5] = {150, 300, 480, 480, 480};

inline std::string wav(const std::string & n) { return "a.gen.wav." + n; }
inline std::string stage(int s, const std::string & n) { return wav("stage." + std::to_string(s) + "." + n); }
inline std::string layer(int s, int l, const std::string & n) { return stage(s, "blk." + std::to_string(l) + "." + n); }

// Values at scales that keep the decoder's signal in range through every stage: matrices at their
// fan-in, norm scales near 1, biases a tenth; the heads' weights large enough for the cap to act.
struct file_builder {
    projector_file & f;
    uint64_t seed = 100;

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
    void matrix(const std::string & n, int64_t in, int64_t out) { put(n, {in, out}, 1.5f / std::sqrt((float) in)); }
    void norm(const std::string & p, int64_t c) {
        put(p + ".weight", {c}, 0.2f, 1.0f);
        put(p + ".bias", {c}, 0.1f);
    }
    void conv_block(const std::string & p, int64_t c, int64_t k, int64_t inner) {
        put(p + ".dw.weight", {k, c}, 0.6f);
        put(p + ".dw.bias", {c}, 0.1f);
        norm(p + ".norm", c);
        matrix(p + ".pw1.weight", c, inner);
        put(p + ".pw1.bias", {inner}, 0.1f);
        matrix(p + ".pw2.weight", inner, c);
        put(p + ".pw2.bias", {c}, 0.1f);
    }
};

// The file for a backbone n_embd wide with n_logits logits per codebook (4098 in real files);
// edit changes it before it is used.
inline projector_file make_file(int64_t n_embd, int64_t n_logits,
                                const std::function<void(projector_file &)> & edit = nullptr) {
    projector_dims d;
    d.n_embd = (uint32_t) n_embd;
    d.n_layer = 0;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(111);
    f.add_model(projector_fixture_audio_type("zonos3_gen"), d);
    for (const std::string & n : f.tensor_names()) {
        f.erase_tensor(n);
    }
    file_builder b{f};
    b.put("a.gen.code.head.weight", {n_embd, NB * n_logits}, 4.0f);
    b.put("a.gen.code.out_embd.weight", {n_embd, NB * n_logits}, 1.0f);
    b.put(wav("sem.table"), {CS, BOOK}, 1.0f);
    b.put(wav("sem.bias"), {CS}, 0.1f);
    b.conv_block(wav("sem.0"), CS, KS, FS);
    b.matrix(wav("sem.out.weight"), CS, D);
    b.put(wav("sem.out.bias"), {D}, 0.1f);
    b.put(wav("res.table"), {D, (NB - 1) * BOOK}, 0.5f);
    b.put(wav("res.bias"), {D, NB - 1}, 0.1f);
    for (int s = 0; s < 5; ++s) {
        const stage_desc & sd = k_stages[s];
        b.matrix(stage(s, "in.weight"), sd.in, sd.width);
        if (sd.out > 0) {
            b.matrix(stage(s, "out.weight"), sd.width, sd.out);
        }
        for (int l = 0; l < (int) sd.layers; ++l) {
            b.norm(layer(s, l, "norm1"), sd.width);
            b.matrix(layer(s, l, "qkv.weight"), sd.width, 3 * sd.width);
            b.matrix(layer(s, l, "wo.weight"), sd.width, sd.width);
            b.put(layer(s, l, "attn_scale"), {sd.width}, 0.3f, 0.5f);
            b.norm(layer(s, l, "norm2"), sd.width);
            b.matrix(layer(s, l, "ffn1.weight"), sd.width, sd.ffn);
            b.matrix(layer(s, l, "ffn2.weight"), sd.ffn, sd.width);
            b.put(layer(s, l, "ffn_scale"), {sd.width}, 0.3f, 0.5f);
        }
    }
    b.conv_block(wav("head.0"), CH, KH, FH);
    b.norm(wav("head.norm"), CH);
    b.matrix(wav("head.out.weight"), CH, OUT);
    b.put(wav("head.out.bias"), {OUT}, 0.1f);
    b.put(wav("mixer.weight"), {7, 2}, 0.1f);
    b.put(wav("resample.weight"), {736, 735}, 0.01f);
    if (edit) {
        edit(f);
    }
    return f;
}

}   // namespace zonos3_gen_fixture
}   // namespace tarn_test
