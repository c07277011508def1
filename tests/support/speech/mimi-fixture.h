#pragma once
// A hand-made mimi codec for graph tests and benchmarks: seeded F32 SEANet weights, either the
// decoder side (depthwise upsampling and the generator's transformer) or the encoder side
// (transformer layers and the downsampling convolution), added to a generation model with its
// codec hyper-parameters set, and the values kept on the host for references.
#include "gen-graph-model.h"
#include "kokoro-generator-fixture.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {

struct mimi_dims {
    bool decoder = true;
    std::vector<int32_t> ratios = {2, 3};   // SEANet strides in encoder order
    int32_t downsample = 2;
    int32_t context = 5;   // attention window in frames
    int64_t width = 8;     // latent and transformer width
    // SEANet channels: the encoder's from conv_in on, the decoder's from conv_in to conv_out
    std::vector<int64_t> channels = {4, 6, 8};
    int64_t k_in = 7;
    int64_t k_res = 3;
    int64_t k_out = 3;
    int n_layer = 1;
    int n_head = 2;
    int64_t n_ff = 16;
};

// The weights by file name, shapes size 0 first.
struct mimi_host {
    std::map<std::string, std::vector<float>> v;
    std::map<std::string, std::vector<int64_t>> ne;
    const std::vector<float> & at(const std::string & n) const { return v.at(n); }
};

// Tensors mimi_add writes for d, for sizing the model.
inline size_t mimi_tensor_count(const mimi_dims & d) { return 4 + 6 * d.ratios.size() + 12 * (size_t) d.n_layer + 1; }

// Adds d's codec to m (before m.upload()), points the model's slots at it and sets the codec
// hyper-parameters; returns the values.
inline mimi_host mimi_add(gen_graph_model & m, const mimi_dims & d, uint32_t seed = 21) {
    mimi_host h;
    uint32_t s = seed;
    const auto add = [&](const std::string & name, const std::vector<int64_t> & ne, float scale,
                         float offset = 0.0f) -> nabla_tensor * {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        const std::vector<float> vals = seeded(n, s++, scale, offset);
        h.v[name] = vals;
        h.ne[name] = ne;
        m.add(name, ne, vals);
        return m.model.named_tensors.at(name);
    };
    // weights scaled by the fan-in keep the activations near 1 through every layer
    const auto conv = [&](const std::string & p, int64_t k, int64_t a, int64_t b, int64_t fan_in, nabla_tensor *& w,
                          nabla_tensor *& bias) {
        w = add(p + ".weight", {k, a, b}, 1.5f / std::sqrt((float) fan_in));
        bias = add(p + ".bias", {d.decoder ? a : b}, 0.2f);
    };
    mtmd_model & mm = m.model;
    mtmd_hparams & hp = mm.hparams;
    hp.seanet_ratios = d.ratios;
    hp.seanet_n_stage = (int32_t) d.ratios.size();
    hp.mimi_downsample = d.downsample;
    hp.mimi_tfm_context = d.context;
    hp.rope_theta = 10000.0f;
    hp.n_head = d.n_head;
    hp.n_embd = (int32_t) d.width;
    hp.eps = 1e-5f;

    const size_t n_stage = d.ratios.size();
    const char * p = d.decoder ? "a.gen.wav.seanet" : "a.seanet";
    const auto stage = [&](size_t i, const char * part) {
        return std::string(p) + ".blk." + std::to_string(i) + "." + part;
    };
    mtmd_seanet & sn = mm.seanet;
    sn.blocks.assign(n_stage, mtmd_seanet_block());
    const auto res = [&](mtmd_seanet_block & b, size_t i, int64_t c) {
        const int64_t hid = std::max<int64_t>(1, c / 2);
        b.res_conv1_w =
            add(stage(i, "res_conv1") + ".weight", {d.k_res, c, hid}, 1.5f / std::sqrt((float) (d.k_res * c)));
        b.res_conv1_b = add(stage(i, "res_conv1") + ".bias", {hid}, 0.2f);
        b.res_conv2_w = add(stage(i, "res_conv2") + ".weight", {1, hid, c}, 1.0f / std::sqrt((float) hid));
        b.res_conv2_b = add(stage(i, "res_conv2") + ".bias", {c}, 0.2f);
    };
    const std::vector<int64_t> & ch = d.channels;
    if (d.decoder) {
        sn.conv_in_w = add(std::string(p) + ".conv_in.weight", {d.k_in, d.width, ch[0]},
                           1.5f / std::sqrt((float) (d.k_in * d.width)));
        sn.conv_in_b = add(std::string(p) + ".conv_in.bias", {ch[0]}, 0.2f);
        for (size_t i = 0; i < n_stage; ++i) {
            const int64_t r = d.ratios[n_stage - 1 - i];
            mtmd_seanet_block & b = sn.blocks[i];
            // transposed: (K, C_out, C_in)
            conv(stage(i, "scale_conv"), 2 * r, ch[i + 1], ch[i], ch[i] * 2, b.scale_conv_w, b.scale_conv_b);
            res(b, i, ch[i + 1]);
        }
        sn.conv_out_w = add(std::string(p) + ".conv_out.weight", {d.k_out, ch[n_stage], 1},
                            1.5f / std::sqrt((float) (d.k_out * ch[n_stage])));
        sn.conv_out_b = add(std::string(p) + ".conv_out.bias", {1}, 0.1f);
        mm.upsample_w = add("a.gen.wav.upsample.weight", {2 * (int64_t) d.downsample, 1, d.width}, 0.7f);
    } else {
        sn.conv_in_w = add(std::string(p) + ".conv_in.weight", {d.k_in, 1, ch[0]}, 1.5f / std::sqrt((float) d.k_in));
        sn.conv_in_b = add(std::string(p) + ".conv_in.bias", {ch[0]}, 0.2f);
        for (size_t i = 0; i < n_stage; ++i) {
            const int64_t r = d.ratios[i];
            mtmd_seanet_block & b = sn.blocks[i];
            res(b, i, ch[i]);
            conv(stage(i, "scale_conv"), 2 * r, ch[i], ch[i + 1], 2 * r * ch[i], b.scale_conv_w, b.scale_conv_b);
        }
        sn.conv_out_w = add(std::string(p) + ".conv_out.weight", {d.k_out, ch[n_stage], d.width},
                            1.5f / std::sqrt((float) (d.k_out * ch[n_stage])));
        sn.conv_out_b = add(std::string(p) + ".conv_out.bias", {d.width}, 0.2f);
        mm.codec_downsample_w = add("a.downsample.conv.weight", {2 * (int64_t) d.downsample, d.width, d.width},
                                    1.5f / std::sqrt((float) (2 * d.downsample * d.width)));
    }

    const char * t = d.decoder ? "a.gen.wav.tfm" : "a";
    std::vector<mtmd_layer> & layers = d.decoder ? mm.gen_tfm_layers : mm.layers;
    layers.assign((size_t) d.n_layer, mtmd_layer());
    const float sc = 1.0f / std::sqrt((float) d.width);
    for (int il = 0; il < d.n_layer; ++il) {
        const auto n = [&](const char * part, const char * suffix = "weight") {
            return std::string(t) + ".blk." + std::to_string(il) + "." + part + "." + suffix;
        };
        mtmd_layer & l = layers[(size_t) il];
        l.ln_1_w = add(n("ln1"), {d.width}, 0.2f, 1.0f);
        l.ln_1_b = add(n("ln1", "bias"), {d.width}, 0.1f);
        l.q_w = add(n("attn_q"), {d.width, d.width}, 2.0f * sc);
        l.k_w = add(n("attn_k"), {d.width, d.width}, 2.0f * sc);
        l.v_w = add(n("attn_v"), {d.width, d.width}, 1.5f * sc);
        l.o_w = add(n("attn_out"), {d.width, d.width}, 1.5f * sc);
        l.ls_1 = add(n("ls1"), {d.width}, 0.2f, 0.6f);
        l.ln_2_w = add(n("ln2"), {d.width}, 0.2f, 1.0f);
        l.ln_2_b = add(n("ln2", "bias"), {d.width}, 0.1f);
        l.ff_up_w = add(n("ffn_up"), {d.width, d.n_ff}, 1.5f * sc);
        l.ff_down_w = add(n("ffn_down"), {d.n_ff, d.width}, 1.5f / std::sqrt((float) d.n_ff));
        l.ls_2 = add(n("ls2"), {d.width}, 0.2f, 0.6f);
    }
    return h;
}

// The slots the streaming mimi decoder of d reads: position, key and value windows, the
// upsampling's overlap, then the SEANet decoder's.
inline std::vector<mtmd_state_slot> mimi_decoder_layout(const mimi_dims & d) {
    std::vector<mtmd_state_slot> s;
    const auto add = [&](const std::string & n, int64_t a, int64_t b) {
        mtmd_state_slot x;
        x.name = n;
        x.ne0 = a;
        x.ne1 = b;
        s.push_back(x);
    };
    add("pos", 1, 1);
    for (int i = 0; i < d.n_layer; ++i) {
        add("tfm_k_" + std::to_string(i), d.width, d.context - 1);
        add("tfm_v_" + std::to_string(i), d.width, d.context - 1);
    }
    add("up", d.downsample, d.width);
    add("dec_in", d.k_in - 1, d.width);
    const size_t n = d.ratios.size();
    for (size_t i = 0; i < n; ++i) {
        add("dec_up_" + std::to_string(i), d.ratios[n - 1 - i], d.channels[i + 1]);
        add("dec_res_" + std::to_string(i), d.k_res - 1, d.channels[i + 1]);
    }
    add("dec_out", d.k_out - 1, d.channels[n]);
    return s;
}

// The slots of d's SEANet encoder streamed on its own.
inline std::vector<mtmd_state_slot> mimi_encoder_layout(const mimi_dims & d) {
    std::vector<mtmd_state_slot> s;
    const auto add = [&](const std::string & n, int64_t a, int64_t b) {
        mtmd_state_slot x;
        x.name = n;
        x.ne0 = a;
        x.ne1 = b;
        s.push_back(x);
    };
    add("enc_in", d.k_in - 1, 1);
    for (size_t i = 0; i < d.ratios.size(); ++i) {
        add("enc_res_" + std::to_string(i), d.k_res - 1, d.channels[i]);
        add("enc_down_" + std::to_string(i), d.ratios[i], d.channels[i]);
    }
    add("enc_out", d.k_out - 1, d.channels[d.ratios.size()]);
    return s;
}

}   // namespace tarn_test
