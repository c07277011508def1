#pragma once
// A qwen3tts_gen projector file whose code predictor and codec decoder compute: the hand-made
// model's tensors (qwen3tts-gen-fixture.h) written under their names with the keys the loader
// reads, for a backbone as wide as the model's width. Header-only.
#include "projector-fixtures.h"
#include "qwen3tts-gen-fixture.h"

#include <string>
#include <vector>

namespace tarn_test {

// The sizes of a file the loader takes: the codec's layer, head, block and window counts are the
// ones the projector type sets, so only the widths and kernels are free; the code tables are as
// large as the backbone's vocabulary so that any backbone token can be code 0.
inline q3_dims q3_file_dims(int64_t width, int64_t n_vocab) {
    q3_dims d;
    d.width = width;
    d.pred = 8;
    d.ffn = 12;
    d.vocab = 8;
    d.vocab0 = n_vocab;
    d.cb_size = n_vocab;
    d.n_acoustic = 2;
    d.tfm_layers = 8;
    d.tfm_heads = 16;
    d.tfm_heads_kv = 16;
    d.tfm_head_dim = 2;
    d.tfm_ffn = 8;
    d.window = 72;
    d.k_res = 3;
    d.dac_out = {6, 5, 4, 4};
    d.dac_kernel = {4, 4, 4, 6};
    return d;
}

// Frames to samples: 2 per upsampling block times each DAC block's stride (half its kernel).
inline int64_t q3_samples_per_frame(const q3_dims & d) {
    int64_t n = 1;
    for (int j = 0; j < d.up_blocks; ++j) {
        n *= 2;
    }
    for (const int64_t k : d.dac_kernel) {
        n *= k / 2;
    }
    return n;
}

// Writes every tensor of the uploaded hand-made model m into f under its name, as F32.
inline void projector_file_add_tensors_of(projector_file & f, const gen_graph_model & m) {
    for (const auto & kv : m.model.named_tensors) {
        const nabla_tensor * t = kv.second;
        std::vector<int64_t> ne = {t->ne[0]};
        for (int i = 1; i < nabla_n_dims(t); ++i) {
            ne.push_back(t->ne[i]);
        }
        std::vector<float> v((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        f.add_f32_values(kv.first, ne, v);
    }
}

// The file of the model q3_add_model makes for d, with the two quantizer input projections the
// loader requires and the decoder does not read.
inline projector_file q3_projector_file(const q3_dims & d, uint32_t seed = 7) {
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_GEN, 1024);
    q3_add_model(m, d, seed);
    m.upload();
    projector_type_desc desc = projector_fixture_type("qwen3tts_gen");
    desc.tensors = [](const projector_dims &) { return std::vector<projector_tensor_desc>(); };
    projector_dims pd;
    pd.n_embd = (uint32_t) d.pred;
    pd.n_head = (uint32_t) d.n_head;
    pd.n_ff = (uint32_t) d.ffn;
    pd.n_layer = (uint32_t) d.n_layer;
    pd.projection_dim = (uint32_t) d.width;
    pd.eps = d.eps;
    projector_file f(seed);
    f.add_model(desc, pd);
    f.set_u32("clip.gen.audio.attention.head_count_kv", (uint32_t) d.n_head_kv);
    projector_file_add_tensors_of(f, m);
    for (const char * n : {"a.gen.wav.quant.first.in_proj.weight", "a.gen.wav.quant.rest.in_proj.weight"}) {
        f.add_tensor(n, NABLA_TYPE_F32, {d.q_hidden, d.d_cb});
    }
    return f;
}

}   // namespace tarn_test
