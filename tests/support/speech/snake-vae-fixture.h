#pragma once
// A hand-made snake VAE decoder for graph tests and benchmarks: seeded F32 weights under
// "a.gen.vae" added to a generation model, the model's decoder slots pointed at them, and the
// values kept on the host for references.
#include "gen-graph-model.h"
#include "kokoro-generator-fixture.h"
#include "loader/mtmd-model.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {

struct snake_vae_dims {
    int64_t c_lat = 3;    // latent width
    int64_t c_proj = 5;   // in_proj's output channels
    bool in_proj = true;
    bool in_proj_bias = true;
    int64_t k_proj = 3;
    int64_t k_in = 3;
    std::vector<int64_t> widths = {6, 4, 3};   // conv_in's output channels, then each block's
    std::vector<int64_t> strides = {2, 3};     // one block per stride, kernel 2s
    int64_t k_res = 7;                         // the residual units' first kernel
    int64_t k_res2 = 1;                        // their second
    int64_t k_out = 7;
    int64_t c_out = 1;
    bool conv_out_bias = true;
};

// The weights by file name; shapes size 0 first.
struct snake_vae_host {
    std::map<std::string, std::vector<float>> v;
    std::map<std::string, std::vector<int64_t>> ne;
    const std::vector<float> & at(const std::string & n) const { return v.at(n); }
    bool has(const std::string & n) const { return v.count(n) != 0; }
};

// Adds d's decoder to m (before m.upload()) and sets the model's vae_dec slots; returns the values.
inline snake_vae_host snake_vae_add(gen_graph_model & m, const snake_vae_dims & d, uint32_t seed = 11) {
    snake_vae_host h;
    uint32_t s = seed;
    const auto add = [&](const std::string & name, const std::vector<int64_t> & ne, float scale,
                         float offset = 0.0f) -> nabla_tensor * {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        h.v[name] = seeded(n, s++, scale, offset);
        h.ne[name] = ne;
        m.add(name, ne, h.v[name]);
        return m.model.named_tensors.at(name);
    };
    // weights scaled by the fan-in keep the activations near 1 through every layer
    const auto conv = [&](const std::string & p, int64_t k, int64_t ci, int64_t co, bool bias, nabla_tensor *& w,
                          nabla_tensor *& b) {
        w = add(p + ".weight", {k, ci, co}, 1.0f / std::sqrt((float) (k * ci)));
        b = bias ? add(p + ".bias", {co}, 0.2f) : nullptr;
    };
    const auto snake = [&](const std::string & p, int64_t c) {
        mtmd_snake sn;
        sn.alpha = add(p + ".alpha", {c}, 0.5f, 1.0f);
        sn.beta = add(p + ".beta", {c}, 0.4f, 0.6f);
        return sn;
    };
    const std::string v = "a.gen.vae";
    mtmd_model & mm = m.model;
    mm.vae_dec_in_proj_w = mm.vae_dec_in_proj_b = nullptr;
    int64_t c = d.c_lat;
    if (d.in_proj) {
        conv(v + ".in_proj", d.k_proj, c, d.c_proj, d.in_proj_bias, mm.vae_dec_in_proj_w, mm.vae_dec_in_proj_b);
        c = d.c_proj;
    }
    conv(v + ".conv_in", d.k_in, c, d.widths[0], true, mm.vae_dec_conv_in_w, mm.vae_dec_conv_in_b);
    c = d.widths[0];
    mm.vae_dec_blocks.clear();
    for (size_t i = 0; i < d.strides.size(); ++i) {
        const std::string p = v + ".blk." + std::to_string(i);
        const int64_t oc = d.widths[i + 1];
        mtmd_snake_vae_block b;
        b.snake = snake(p + ".snake", c);
        b.up_w = add(p + ".up.weight", {2 * d.strides[i], oc, c}, 1.0f / std::sqrt((float) c));
        b.up_b = add(p + ".up.bias", {oc}, 0.2f);
        for (int r = 0; r < 3; ++r) {
            const std::string q = p + ".res." + std::to_string(r);
            mtmd_snake_res_unit u;
            u.snake1 = snake(q + ".snake1", oc);
            conv(q + ".conv1", d.k_res, oc, oc, true, u.conv1_w, u.conv1_b);
            u.snake2 = snake(q + ".snake2", oc);
            conv(q + ".conv2", d.k_res2, oc, oc, true, u.conv2_w, u.conv2_b);
            b.res_units.push_back(u);
        }
        mm.vae_dec_blocks.push_back(b);
        c = oc;
    }
    mm.vae_dec_post_snake = snake(v + ".post_snake", c);
    conv(v + ".conv_out", d.k_out, c, d.c_out, d.conv_out_bias, mm.vae_dec_conv_out_w, mm.vae_dec_conv_out_b);
    return h;
}

// How many tensors d's decoder adds.
inline size_t snake_vae_tensor_count(const snake_vae_dims & d) { return 8 + d.strides.size() * 28; }

}   // namespace tarn_test
