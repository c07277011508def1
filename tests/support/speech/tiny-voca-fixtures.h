#pragma once
// A tiny tiny-voca pair that speaks: a "tiny-voca" backbone over a phoneme vocabulary, and a
// projector file holding the whole generator (duration predictor, vocoder heads, host tables, the
// prosody and acoustic text models and one voice) sized for it. Header-only: only programs given
// the model library's private headers use it.
#include "gen-lm-fixtures.h"
#include "projector-fixtures.h"
#include "speech-backbone.h"
#include "test-support.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

constexpr int64_t TINY_VOCA_TEST_EMBD = 16;

// The phoneme vocabulary in id order; the control symbols come first ("<unk>" is the unknown token).
inline const std::vector<std::string> & tiny_voca_test_symbols() {
    static const std::vector<std::string> t = {"<unk>", "<bos>", "<eos>", "<sp>", "<pad>", ".", ",", "!",
                                               "h",     "e",     "l",     "o",    "w",     "r", "d"};
    return t;
}

// The class the generator gives a symbol id: 2 (always voiced) for "," and ".", 1 for the
// phonemes (ids from 8), 0 for the control symbols and "!".
inline float tiny_voca_test_class(size_t id) {
    const std::string & t = tiny_voca_test_symbols()[id];
    return (t == "." || t == ",") ? 2.0f : (id >= 8 ? 1.0f : 0.0f);
}

// The sizes of both models: width 16, two heads, one backbone block.
inline mtmd_hparams tiny_voca_test_hparams() {
    mtmd_hparams hp;
    hp.n_embd = (int32_t) TINY_VOCA_TEST_EMBD;
    hp.n_ff = 24;
    hp.n_head = 2;
    hp.eps = 1e-5f;
    return hp;
}

// The backbone file: the keys of the description, the blocks of a tiny-voca stack and the token table.
inline arch_fixture tiny_voca_backbone_file() {
    const mtmd_hparams hp = tiny_voca_test_hparams();
    arch_desc d;
    d.arch = "tiny-voca";
    d.n_embd = (uint32_t) hp.n_embd;
    d.n_layer = 1;
    d.n_head = (uint32_t) hp.n_head;
    d.n_head_kv = (uint32_t) hp.n_head;
    d.n_ff = (uint32_t) hp.n_ff;
    d.layer_norm = true;
    for (const std::string & t : tiny_voca_test_symbols()) {
        const bool control = t.size() > 1 && t[0] == '<';
        d.vocab.emplace_back(t, t == "<unk>" ? 2 : (control ? 3 : 1));
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    arch_fixture f;
    add_arch_keys(f.w, d);
    seeded_weights w(f, 41);
    w.put("token_embd.weight", {hp.n_embd, (int64_t) d.n_vocab}, 1.0f, 0.0f);
    // matrices scale by their fan-in, norm weights sit near 1 and biases near 0
    for (const auto & t : voca_group(hp, "", d.n_layer).tensors) {
        const std::string & name = t.first;
        const bool is_bias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
        if (t.second.size() > 1) {
            w.mat(name, t.second);
        } else if (is_bias) {
            w.bias(name, t.second[0]);
        } else {
            w.vec(name, t.second[0]);
        }
    }
    return f;
}

// The generator of the pair: every tensor seeded, scaled so that durations stay a few frames per
// phoneme and the vocoder's filters stay moderate. The phonemes (ids from 8) have class 1, "," and
// "." class 2, the control symbols and "!" class 0 (tiny_voca_test_class). One voice, "alba".
inline projector_file tiny_voca_projector_file(uint32_t seed = 9) {
    const mtmd_hparams hp = tiny_voca_test_hparams();
    const int64_t E = hp.n_embd, V = (int64_t) tiny_voca_test_symbols().size();
    const int64_t K = 3, C1 = 8, C2 = 8;
    projector_file f(seed);
    projector_dims pd;
    pd.n_embd = (uint32_t) E;
    pd.n_head = (uint32_t) hp.n_head;
    pd.n_ff = (uint32_t) hp.n_ff;
    pd.projection_dim = (uint32_t) E;   // the backbone width the generator reads
    f.add_model(projector_fixture_type("tiny_voca"), pd);
    uint64_t stream = (uint64_t) seed * 1000;
    auto put = [&](const std::string & name, const std::vector<int64_t> & ne, float scale, float offset) {
        int64_t n = 1;
        for (const int64_t x : ne) {
            n *= x;
        }
        std::vector<float> v = random_uniform((size_t) n, -scale, scale, ++stream);
        for (float & x : v) {
            x += offset;
        }
        f.add_f32_values(name, ne, v);
    };
    put("a.gen.dur.conv1.weight", {K, E, C1}, 0.15f, 0.0f);
    put("a.gen.dur.conv1.bias", {C1}, 0.1f, 0.0f);
    put("a.gen.dur.norm1.weight", {C1}, 0.2f, 1.0f);
    put("a.gen.dur.norm1.bias", {C1}, 0.1f, 0.0f);
    put("a.gen.dur.conv2.weight", {K, C1, C2}, 0.2f, 0.0f);
    put("a.gen.dur.conv2.bias", {C2}, 0.1f, 0.0f);
    put("a.gen.dur.norm2.weight", {C2}, 0.2f, 1.0f);
    put("a.gen.dur.norm2.bias", {C2}, 0.1f, 0.0f);
    put("a.gen.dur.out.weight", {C2, 2}, 0.3f, 0.0f);
    f.add_f32_values("a.gen.dur.out.bias", {2}, {1.2f, 0.0f});   // about e^1.2 - 1, two or three frames
    put("a.gen.voc.harmonic.weight", {E, 98}, 0.05f, 0.0f);
    put("a.gen.voc.harmonic.bias", {98}, 0.05f, 0.0f);
    put("a.gen.voc.noise.weight", {E, 36}, 0.05f, 0.0f);
    put("a.gen.voc.noise.bias", {36}, 0.05f, 0.0f);
    put("a.gen.tok_embd.weight", {E, V}, 0.5f, 0.0f);
    put("a.gen.stress_embd.weight", {E, 3}, 0.2f, 0.0f);
    std::vector<float> classes((size_t) V, 0.0f);
    for (size_t id = 0; id < classes.size(); ++id) {
        classes[id] = tiny_voca_test_class(id);
    }
    f.add_f32_values("a.gen.token_class", {V, 1}, classes);
    put("a.gen.frame_pos.weight", {3, E}, 0.3f, 0.0f);
    put("a.gen.frame_pos.bias", {E, 1}, 0.1f, 0.0f);
    put("a.gen.prosody_head.weight", {E, 3}, 0.2f, 0.0f);
    put("a.gen.prosody_head.bias", {3, 1}, 0.1f, 0.0f);
    put("a.gen.prosody_proj.weight", {3, E}, 0.3f, 0.0f);
    put("a.gen.prosody_proj.bias", {E, 1}, 0.1f, 0.0f);
    put("voice.alba", {2 * E}, 0.3f, 0.0f);
    add_group(f, voca_group(hp, "a.gen.prosody.", 2));
    add_group(f, voca_group(hp, "a.gen.acoustic.", 5));
    return f;
}

}   // namespace tarn_test
