#pragma once
// Chatterbox projector files the loader takes: the x-vector speaker encoder with the voice
// encoder's conditioning tensors, and beside it the hand-made generator of
// chatterbox-gen-fixture.h written under its file names with the tables the speech pipeline and
// the host vocoder read. Header-only.
#include "chatterbox-gen-fixture.h"
#include "projector-fixtures.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarn_test {
namespace cbx_spkenc {

constexpr int64_t n_mel = 80;
constexpr int64_t C0 = 4;    // front-end channels of the first layer
constexpr int64_t C1 = 8;    // front-end channels of the second layer
constexpr int64_t C2 = 32;   // channels of the last front-end convolution: 32 x 10 rows = 320 features
constexpr int64_t Ct = 16;   // time-delay layer
constexpr int64_t Cb = 8;    // bottleneck of a dense layer
constexpr int64_t G = 4;     // channels a dense layer adds
constexpr int64_t n_out = 192;

struct dense_block {
    int n_layers;
    int64_t c_out;   // after the transition
};
constexpr dense_block k_blocks[3] = {{2, 12}, {1, 10}, {1, 16}};

inline bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Values are written uniform in [-1, 1); the encoder reads them rescaled (t the loaded tensor) so
// that the signal, not the batch norms' shifts, carries through the dozen layers: kernels at the
// fan-in scale of rectified layers, batch-norm scales in [0.5, 1), variances |v| + 0.5, means and
// biases a tenth, and the first mask projection positive so that the masks follow their context
// rather than saturate.
inline double stored(const std::string & name, const std::vector<int64_t> & ne, double v) {
    if (ne.size() >= 2) {
        int64_t n = 1;
        for (const int64_t x : ne) {
            n *= x;
        }
        const double fan_in = (double) (n / ne.back());
        return (ends_with(name, ".cam_layer.linear1.weight") ? std::fabs(v) : v) * std::sqrt(6.0 / fan_in);
    }
    if (ends_with(name, ".running_var")) {
        return std::fabs(v) + 0.5;
    }
    if (ends_with(name, ".weight")) {
        return 0.75 + 0.25 * v;
    }
    if (ends_with(name, ".running_mean") || ends_with(name, ".bias")) {
        return 0.1 * v;
    }
    return v;
}
inline double stored(const std::string & name, const nabla_tensor * t, double v) {
    std::vector<int64_t> ne(t->ne, t->ne + nabla_n_dims(t));
    return stored(name, ne, v);
}

// The speaker encoder's file; d gives its keys (the filter bank and the conditioning width).
inline projector_file spkenc_file(bool shortcut_21, uint64_t seed, const projector_dims & d = projector_dims{}) {
    projector_file f(seed);
    f.add_model(projector_fixture_type("chatterbox_spkenc"), d);
    for (const std::string & n : f.tensor_names()) {
        if (n.rfind("a.spk.", 0) == 0) {
            f.erase_tensor(n);
        }
    }
    const auto bn = [&](const std::string & p, int64_t C, bool scale) {
        f.add_tensor(p + ".running_mean", NABLA_TYPE_F32, {C}).add_tensor(p + ".running_var", NABLA_TYPE_F32, {C});
        if (scale) {
            f.add_tensor(p + ".weight", NABLA_TYPE_F32, {C});
        }
        // without a scale the shift is ignored; it is written all the same
        f.add_tensor(p + ".bias", NABLA_TYPE_F32, {C});
    };
    f.add_tensor("a.spk.head.conv1.weight", NABLA_TYPE_F32, {3, 3, 1, C0});
    bn("a.spk.head.bn1", C0, true);
    const struct {
        const char * p;
        int64_t in, out;
        bool shortcut;
    } res[] = {{"a.spk.head.layer1.0", C0, C0, true},
               {"a.spk.head.layer1.1", C0, C0, false},
               {"a.spk.head.layer2.0", C0, C1, true},
               {"a.spk.head.layer2.1", C1, C1, shortcut_21}};
    for (const auto & r : res) {
        const std::string p = r.p;
        f.add_tensor(p + ".conv1.weight", NABLA_TYPE_F32, {3, 3, r.in, r.out});
        bn(p + ".bn1", r.out, true);
        f.add_tensor(p + ".conv2.weight", NABLA_TYPE_F32, {3, 3, r.out, r.out});
        bn(p + ".bn2", r.out, true);
        if (r.shortcut) {
            f.add_tensor(p + ".shortcut.0.weight", NABLA_TYPE_F32, {1, 1, r.in, r.out});
            bn(p + ".shortcut.1", r.out, true);
        }
    }
    f.add_tensor("a.spk.head.conv2.weight", NABLA_TYPE_F32, {3, 3, C1, C2});
    bn("a.spk.head.bn2", C2, true);
    f.add_tensor("a.spk.xvector.tdnn.linear.weight", NABLA_TYPE_F32, {5, C2 * 10, Ct});
    bn("a.spk.xvector.tdnn.nonlinear.batchnorm", Ct, true);
    int64_t C = Ct;
    for (int b = 0; b < 3; ++b) {
        const std::string blk = "a.spk.xvector.block" + std::to_string(b + 1);
        for (int k = 0; k < k_blocks[b].n_layers; ++k) {
            const std::string l = blk + ".tdnnd" + std::to_string(k + 1);
            bn(l + ".nonlinear1.batchnorm", C, true);
            f.add_tensor(l + ".linear1.weight", NABLA_TYPE_F32, {1, C, Cb});
            bn(l + ".nonlinear2.batchnorm", Cb, true);
            f.add_tensor(l + ".cam_layer.linear_local.weight", NABLA_TYPE_F32, {3, Cb, G});
            f.add_tensor(l + ".cam_layer.linear1.weight", NABLA_TYPE_F32, {1, Cb, Cb / 2});
            f.add_tensor(l + ".cam_layer.linear1.bias", NABLA_TYPE_F32, {Cb / 2});
            f.add_tensor(l + ".cam_layer.linear2.weight", NABLA_TYPE_F32, {1, Cb / 2, G});
            f.add_tensor(l + ".cam_layer.linear2.bias", NABLA_TYPE_F32, {G});
            C += G;
        }
        const std::string t = "a.spk.xvector.transit" + std::to_string(b + 1);
        bn(t + ".nonlinear.batchnorm", C, true);
        f.add_tensor(t + ".linear.weight", NABLA_TYPE_F32, {1, C, k_blocks[b].c_out});
        C = k_blocks[b].c_out;
    }
    bn("a.spk.xvector.out_nonlinear.batchnorm", C, true);
    f.add_tensor("a.spk.xvector.dense.linear.weight", NABLA_TYPE_F32, {1, 2 * C, n_out});
    bn("a.spk.xvector.dense.nonlinear.batchnorm", n_out, false);
    return f;
}

// The conditioning tensors beside the x-vector encoder's, for rows W wide: the voice encoder and
// the speaker projection (no perceiver).
inline projector_file with_conditioning(projector_file f, int64_t W) {
    for (const std::string & n : f.tensor_names()) {
        if (n.rfind("a.cenc.", 0) == 0 || n.rfind("a.ve.", 0) == 0) {
            f.erase_tensor(n);
        }
    }
    for (int l = 0; l < 3; ++l) {
        const std::string s = std::to_string(l);
        f.add_tensor("a.ve.lstm.weight_ih_l" + s, NABLA_TYPE_F32, {l == 0 ? 40 : 256, 1024});
        f.add_tensor("a.ve.lstm.weight_hh_l" + s, NABLA_TYPE_F32, {256, 1024});
        f.add_tensor("a.ve.lstm.bias_ih_l" + s, NABLA_TYPE_F32, {1024});
        f.add_tensor("a.ve.lstm.bias_hh_l" + s, NABLA_TYPE_F32, {1024});
    }
    f.add_tensor("a.ve.proj.weight", NABLA_TYPE_F32, {256, 256});
    f.add_tensor("a.ve.proj.bias", NABLA_TYPE_F32, {256});
    f.add_tensor("a.cenc.spkr_enc.weight", NABLA_TYPE_F32, {256, W});
    f.add_tensor("a.cenc.spkr_enc.bias", NABLA_TYPE_F32, {W});
    return f;
}

// Rewrites the speaker encoder's and the conditioning's seeded values as the encoder reads them
// (`stored`), so that a file loaded as it is carries a signal through.
inline projector_file & spkenc_scale(projector_file & f) {
    for (const std::string & n : f.tensor_names()) {
        if (n.rfind("a.spk.", 0) != 0 && n.rfind("a.ve.", 0) != 0 && n.rfind("a.cenc.", 0) != 0) {
            continue;
        }
        const std::vector<int64_t> ne = f.tensor_ne(n);
        const std::vector<uint8_t> & bytes = f.tensor_bytes(n);
        std::vector<float> v(bytes.size() / sizeof(float));
        std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
        for (float & x : v) {
            x = (float) stored(n, ne, x);
        }
        f.add_f32_values(n, ne, v);
    }
    return f;
}

}   // namespace cbx_spkenc

// A chatterbox speech file for a backbone of n_embd-wide rows: the speaker encoder (80-bin filter
// bank) with its conditioning, and the generator of d, whose speech-token table must cover every
// code (d.n_vocab 6561), the code table the reference rows come from, the harmonic source's mixer
// and, when speech_pos rows are asked for, the multilingual position tables.
inline projector_file cbx_projector_file(const chatterbox_gen_dims & d, int64_t n_embd, int64_t text_pos = 0,
                                         int64_t speech_pos = 0, uint32_t seed = 7) {
    projector_dims sd;
    sd.n_embd = (uint32_t) n_embd;
    sd.n_mel_bins = 80;
    projector_file f = cbx_spkenc::with_conditioning(cbx_spkenc::spkenc_file(true, seed, sd), n_embd);
    cbx_spkenc::spkenc_scale(f);

    gen_graph_model m(PROJECTOR_TYPE_CHATTERBOX, chatterbox_gen_tensor_count(d));
    const chatterbox_gen_host h = chatterbox_gen_add(m, d, seed);
    projector_type_desc desc;
    desc.type_name = "chatterbox";
    desc.modality = "gen.audio";
    desc.tensors = [](const projector_dims &) { return std::vector<projector_tensor_desc>(); };
    projector_dims gd;
    gd.n_embd = (uint32_t) n_embd;
    f.add_model(desc, gd);
    for (const auto & kv : h.v) {
        f.add_f32_values(kv.first, h.ne.at(kv.first), kv.second);
    }
    uint32_t s = seed + 1000;
    f.add_f32_values("a.gen.code.out_embd.weight", {n_embd, 6561}, seeded((size_t) (n_embd * 6561), s++, 1.0f));
    f.add_f32_values("a.gen.hift.m_source.l_linear.weight", {9, 1}, seeded(9, s++, 0.5f));
    f.add_f32_values("a.gen.hift.m_source.l_linear.bias", {1}, seeded(1, s++, 0.05f));
    if (text_pos > 0) {
        f.add_f32_values("a.gen.t3.text_pos_emb", {n_embd, text_pos}, seeded((size_t) (n_embd * text_pos), s++, 0.3f));
        f.add_f32_values("a.gen.t3.speech_pos_emb", {n_embd, speech_pos},
                         seeded((size_t) (n_embd * speech_pos), s++, 0.3f));
    }
    return f;
}

}   // namespace tarn_test
