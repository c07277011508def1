#pragma once
// The voxcpm2 speech fixtures: a tiny backbone whose vocabulary holds the three audio markers, the
// letters and a few CJK texts, and a generation projector file the loader takes, holding the
// hand-made generator and AudioVAE decoder of voxcpm2-gen-fixture.h at hop 1920 and a residual
// text model as wide as the backbone. Header-only: only programs given the model library's
// private headers use it.
#include "gen-lm-fixtures.h"
#include "projector-fixtures.h"
#include "speech-backbone.h"
#include "voxcpm2-gen-fixture.h"

#include <string>
#include <vector>

namespace tarn_test {

// Ids: 0 .. 2 the base tokens, 3 "<|audio_start|>", 4 "<|audio_prompt_start|>", 5
// "<|audio_prompt_end|>", "a" .. "z" from 6, then the word mark "▁" (32), "你" (33), "好" (34),
// "▁你" (35), "▁你好" (36), "▁你a" (37), "▁你ab" (38) and "▁你abc" (39): the merges that lead the
// tokenizer to the multi-character texts. A marker named in `without` is left out.
constexpr tarn_token VOX_TOK_START = 3;
constexpr tarn_token VOX_TOK_NI = 33;
constexpr tarn_token VOX_TOK_HAO = 34;
constexpr tarn_token VOX_TOK_NIHAO = 36;
constexpr tarn_token VOX_TOK_MIXED = 39;

inline arch_desc voxcpm2_backbone_desc(const std::vector<std::string> & without = {}) {
    arch_desc d = speech_backbone_desc({"<|audio_start|>", "<|audio_prompt_start|>", "<|audio_prompt_end|>"}, without);
    d.n_ctx_train = 8192;
    speech_backbone_letters(d);
    for (const char * t : {"\xE2\x96\x81", "\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE2\x96\x81\xE4\xBD\xA0",
                           "\xE2\x96\x81\xE4\xBD\xA0\xE5\xA5\xBD",
                           "\xE2\x96\x81\xE4\xBD\xA0"
                           "a",
                           "\xE2\x96\x81\xE4\xBD\xA0"
                           "ab",
                           "\xE2\x96\x81\xE4\xBD\xA0"
                           "abc"}) {
        d.vocab.emplace_back(t, SPEECH_TOKEN_NORMAL);
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

// The generator the projector file holds: as wide as the 16-wide backbone, one head of 128, and a
// narrow decoder with voxcpm2's strides (hop 1920).
inline voxcpm2_dims voxcpm2_file_dims() {
    voxcpm2_dims d;
    d.widths = {4, 4, 4, 4, 4, 4};
    d.strides = {8, 6, 5, 4, 2};
    d.enc_widths = {4, 4, 4, 4};
    d.enc_strides = {8, 8, 10};   // 4 x 640 = 2560 samples a patch
    return d;
}

// The voxcpm2_gen projector file of d with its residual text model of two blocks; with
// speaker_encoder, the file also holds the voxcpm2_spkenc AudioVAE encoder of d at 16 kHz, whose
// strides make the four-frame hop of 2560 samples the projector preprocesses.
inline projector_file voxcpm2_projector_file(const voxcpm2_dims & d, bool speaker_encoder = false, uint32_t seed = 9) {
    projector_file f(seed);
    if (speaker_encoder) {
        gen_graph_model e(PROJECTOR_TYPE_VOXCPM2_SPKENC, voxcpm2_enc_tensor_count(d));
        const voxcpm2_host eh = voxcpm2_enc_add(e, d, seed + 100);
        projector_type_desc ed;
        ed.type_name = "voxcpm2_spkenc";
        ed.modality = "audio";
        ed.tensors = [](const projector_dims &) { return std::vector<projector_tensor_desc>(); };
        projector_dims ad;
        ad.n_embd = (uint32_t) d.H;
        ad.projection_dim = (uint32_t) d.H;
        ad.n_layer = 0;
        f.add_model(ed, ad);
        for (const auto & kv : eh.v) {
            f.add_f32_values(kv.first, eh.ne.at(kv.first), kv.second);
        }
    }
    gen_graph_model m(PROJECTOR_TYPE_VOXCPM2_GEN, voxcpm2_gen_tensor_count(d));
    const voxcpm2_host h = voxcpm2_gen_add(m, d, seed);
    projector_type_desc desc;
    desc.type_name = "voxcpm2_gen";
    desc.modality = "gen.audio";
    desc.tensors = [](const projector_dims &) { return std::vector<projector_tensor_desc>(); };
    projector_dims gd;
    gd.n_embd = (uint32_t) d.D;
    gd.n_head = (uint32_t) d.n_head;
    gd.n_layer = (uint32_t) d.n_layer;
    gd.n_ff = (uint32_t) d.n_ff;
    gd.eps = 1e-5f;
    f.add_model(desc, gd);
    f.set_u32("clip.gen.audio.attention.head_count_kv", (uint32_t) d.n_head_kv);
    for (const auto & kv : h.v) {
        f.add_f32_values(kv.first, h.ne.at(kv.first), kv.second);
    }
    mtmd_hparams hp;
    hp.eps = 1e-5f;
    add_group(f, res_group(hp, d.H, 128, 128, 2));
    return f;
}

}   // namespace tarn_test
