#pragma once
// The weights of a whole tiny kokoro generator with seeded values: a 512-wide text encoder, the
// duration model, the F0 and N predictor, the decoder with a two-stage generator of strides 10 and
// 6, and the harmonic source. Kept by name with their shapes for float64 models, and handed to a
// sink (a hand-made generation model, a projector file) as they are made. Header-only.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

// n values offset + scale * u with u uniform in [-1, 1) from a Mersenne Twister seeded with seed.
inline std::vector<float> seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) {
        x = offset + scale * (float) ((double) rng() / 4294967296.0 * 2.0 - 1.0);
    }
    return v;
}

inline std::string num(const std::string & a, int i, const char * b = "") { return a + std::to_string(i) + b; }

struct kokoro_weights {
    std::map<std::string, std::vector<float>> v;
    std::map<std::string, std::vector<int64_t>> ne;
    uint32_t seed = 1;
    std::function<void(const std::string &, const std::vector<int64_t> &, const std::vector<float> &)> sink;

    void add(const std::string & name, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t d : shape) {
            n *= (size_t) d;
        }
        v[name] = seeded(n, seed++, scale, offset);
        ne[name] = shape;
        if (sink) {
            sink(name, shape, v[name]);
        }
    }
    void conv(const std::string & p, int64_t k, int64_t c_in, int64_t c_out, bool bias = true) {
        add(p + ".weight", {k, c_in, c_out}, 1.2f / std::sqrt((float) (k * c_in)));
        if (bias) {
            add(p + ".bias", {c_out}, 0.1f);
        }
    }
    void adain(const std::string & p, int64_t c) {
        add(p + ".fc.weight", {128, 2 * c}, 0.05f);
        add(p + ".fc.bias", {2 * c}, 0.2f);
    }
    void adain_block(const std::string & p, int64_t c_in, int64_t c_out, bool pool, bool conv1x1) {
        adain(p + ".norm1", c_in);
        if (pool) {
            add(p + ".pool.weight", {c_in, 3}, 0.6f);
            add(p + ".pool.bias", {c_in}, 0.1f);
        }
        conv(p + ".conv1", 3, c_in, c_out);
        adain(p + ".norm2", c_out);
        conv(p + ".conv2", 3, c_out, c_out);
        if (conv1x1) {
            conv(p + ".conv1x1", 1, c_in, c_out, false);
        }
    }
    void snake_block(const std::string & p, int64_t c, int64_t k) {
        for (int j = 0; j < 3; ++j) {
            adain(num(p + ".adain1.", j), c);
            adain(num(p + ".adain2.", j), c);
            conv(num(p + ".convs1.", j), k, c, c);
            conv(num(p + ".convs2.", j), k, c, c);
            add(num(p + ".alpha1.", j), {c}, 0.3f, 1.0f);
            add(num(p + ".alpha2.", j), {c}, 0.3f, 1.0f);
        }
    }
    bool has(const std::string & n) const { return v.count(n) != 0; }
    const std::vector<float> & at(const std::string & n) const { return v.at(n); }
};

// The predictor: block 0 changes the width (conv1x1), block 1 upsamples without conv1x1, block 2
// keeps both.
inline void kokoro_add_predictor(kokoro_weights & f, int64_t c) {
    for (const char * b : {"F0", "N"}) {
        const std::string p = std::string("a.gen.pred.") + b + ".";
        f.adain_block(p + "0", 512, c, false, true);
        f.adain_block(p + "1", c, c, true, false);
        f.adain_block(p + "2", c, c, false, false);
        f.conv(std::string("a.gen.pred.") + b + "_proj", 1, c, 1);
    }
}

// The decoder and a two-stage generator of strides 10 and 6 (2F x 60 = 120F).
inline void kokoro_add_decoder(kokoro_weights & f, int64_t c) {
    const std::string d = "a.gen.dec.";
    f.conv(d + "F0_conv", 3, 1, 1);
    f.conv(d + "N_conv", 3, 1, 1);
    f.adain_block(d + "encode", 514, c, false, true);
    f.conv(d + "asr_res.0", 1, 512, 4);
    f.adain_block(d + "decode.0", c + 6, c, false, true);
    f.adain_block(d + "decode.1", c + 6, c, true, true);
    const std::string g = d + "generator.";
    const int64_t ch[3] = {c, 4, 2};
    const int64_t k_up[2] = {20, 12};
    const int64_t k_n[2] = {12, 1};
    for (int u = 0; u < 2; ++u) {
        f.add(num(g + "ups.", u, ".weight"), {k_up[u], ch[u + 1], ch[u]}, 0.5f);
        f.add(num(g + "ups.", u, ".bias"), {ch[u + 1]}, 0.1f);
        f.conv(num(g + "noise_convs.", u), k_n[u], 22, ch[u + 1]);
        f.snake_block(num(g + "noise_res.", u), ch[u + 1], u == 0 ? 7 : 11);
        for (int k = 3 * u; k < 3 * u + 3; ++k) {
            f.snake_block(num(g + "resblocks.", k), ch[u + 1], 3 + 2 * (k % 3));
        }
    }
    f.conv(g + "conv_post", 7, 2, 22);
}

inline void kokoro_add_lstm(kokoro_weights & f, const std::string & p, int64_t n_in) {
    for (const char * s : {"", "_reverse"}) {
        f.add(p + ".weight_ih_l0" + s, {n_in, 1024}, 1.5f / std::sqrt((float) n_in));
        f.add(p + ".weight_hh_l0" + s, {256, 1024}, 1.5f / 16.0f);
        f.add(p + ".bias_l0" + s, {1024}, 0.3f);
    }
}

// A whole tiny kokoro generator: a 512-wide text encoder, the duration model, predictor, decoder
// and harmonic source.
inline void kokoro_add_generator(kokoro_weights & f, int64_t n_embd, int64_t n_vocab) {
    f.add("a.gen.text.embedding.weight", {512, n_vocab}, 1.0f);
    f.conv("a.gen.text.cnn.0.0", 5, 512, 512);
    f.add("a.gen.text.cnn.0.1.gamma", {512}, 0.2f, 1.0f);
    f.add("a.gen.text.cnn.0.1.beta", {512}, 0.2f);
    f.add("a.gen.bert_enc.weight", {n_embd, 512}, 1.0f);
    f.add("a.gen.bert_enc.bias", {512}, 0.2f);
    kokoro_add_lstm(f, "a.gen.pred.text_encoder.lstms.0", 640);
    f.adain("a.gen.pred.text_encoder.lstms.1", 512);   // its ".fc": 1024 x 128
    kokoro_add_lstm(f, "a.gen.pred.lstm", 640);
    f.add("a.gen.pred.duration_proj.linear_layer.weight", {512, 8}, 0.05f);
    f.add("a.gen.pred.duration_proj.linear_layer.bias", {8}, 0.3f);
    kokoro_add_lstm(f, "a.gen.pred.shared", 640);
    kokoro_add_lstm(f, "a.gen.text.lstm", 512);
    kokoro_add_predictor(f, 8);
    kokoro_add_decoder(f, 8);
    f.add("a.gen.dec.generator.m_source.l_linear.weight", {9}, 0.5f);
    f.add("a.gen.dec.generator.m_source.l_linear.bias", {1}, 0.05f);
}

}   // namespace tarn_test
