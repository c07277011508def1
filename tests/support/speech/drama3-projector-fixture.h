#pragma once
// A drama3_gen or fish_s2_gen projector file whose code generator and codec decoder compute: the
// hand-made model's tensors (drama3-gen-fixture.h) written under their names with the keys the
// loader reads, for a backbone as wide as the model's width. Header-only.
#include "drama3-gen-fixture.h"
#include "projector-fixtures.h"
#include "qwen3tts-projector-fixture.h"

#include <string>
#include <vector>

namespace tarn_test {

// The sizes of a file the loader takes for a backbone of the given width: 10 codebooks of 4096
// codes (every semantic index is a code), drama3's tower of 9 layers producing codes 1 .. 9 or
// fish_s2's two-layer fast decoder; the codec's layer, head, block and window counts are the ones
// the projector type sets.
inline drama3_dims drama3_file_dims(int64_t width, bool fish) {
    drama3_dims d;
    d.fish = fish;
    d.width = width;
    d.vocab = 4096;
    d.n_cb = 10;
    d.n_heads = 9;
    d.n_layer = fish ? 2 : 9;
    d.scale = 3.0f;
    q3_dims & c = d.codec_dims;
    c.tfm_layers = 8;
    c.tfm_heads = 16;
    c.tfm_heads_kv = 16;
    c.tfm_head_dim = 2;
    c.tfm_ffn = 8;
    c.window = 128;
    c.k_res = 3;
    c.dac_out = {6, 5, 4, 4};
    c.dac_kernel = {4, 4, 4, 6};
    return d;
}

inline projector_file drama3_projector_file(const drama3_dims & d, uint32_t seed = 7) {
    gen_graph_model m(d.fish ? PROJECTOR_TYPE_FISH_S2_GEN : PROJECTOR_TYPE_DRAMA3_GEN, 1024);
    drama3_add_model(m, d, seed);
    m.upload();
    projector_type_desc desc = projector_fixture_type(d.fish ? "fish_s2_gen" : "drama3_gen");
    desc.tensors = [](const projector_dims &) { return std::vector<projector_tensor_desc>(); };
    projector_dims pd;
    pd.n_embd = (uint32_t) d.width;
    pd.n_head = (uint32_t) d.n_head;
    pd.n_ff = (uint32_t) d.ffn;
    pd.n_layer = (uint32_t) d.n_layer;
    pd.projection_dim = (uint32_t) d.width;
    pd.eps = d.eps;
    projector_file f(seed);
    f.add_model(desc, pd);
    f.set_u32("clip.gen.audio.attention.head_count_kv", (uint32_t) d.n_head_kv);
    projector_file_add_tensors_of(f, m);
    return f;
}

}   // namespace tarn_test
