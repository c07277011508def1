// The tensors of the table-driven speech front ends: soprano's vocoder stack, kokoro's tensors
// found by name, and tiny_voca's heads, host tables and grapheme-to-phoneme GRU.
#include "mtmd-load-tensors.h"
#include "base/mtmd-log.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Picks a loader by projector type and fills the model with handles, host tables and voices.
// Soprano reads a fixed set of names plus a configured number of blocks, kokoro takes whatever the
// file has under its prefix, and tiny_voca mixes required tensors with float tables whose sizes it
// derives from other tensors. Handles that later code looks up by name go into named_tensors. A
// missing required tensor or an unexpected shape ends the load with an exception.
const char * const FUNC = "load_tensors";

[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

void load_soprano(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.soprano_input_w = tl.require("a.gen.wav.input.weight");
    model.soprano_input_b = tl.require("a.gen.wav.input.bias");
    model.soprano_norm_w = tl.require("a.gen.wav.norm.weight");
    model.soprano_norm_b = tl.require("a.gen.wav.norm.bias");
    model.soprano_output_norm_w = tl.require("a.gen.wav.output_norm.weight");
    model.soprano_output_norm_b = tl.require("a.gen.wav.output_norm.bias");
    model.soprano_output_w = tl.require("a.gen.wav.output.weight");
    model.soprano_output_b = tl.require("a.gen.wav.output.bias");
    // blocks grow one by one so that a count beyond the file fails on its first missing tensor
    model.soprano_up_blocks.clear();
    for (int32_t i = 0; i < model.hparams.n_layer; ++i) {
        model.soprano_up_blocks.emplace_back();
        // The block is filled in place at the end of the list; i picks the block number under the
        // shared name prefix.
        load_convnext_block(tl, "a.gen.wav.up", (size_t) i, false, model.soprano_up_blocks.back());
    }
    // the vocoder graph and its inverse STFT find the weights by name
    for (nabla_tensor * t :
         {model.soprano_input_w, model.soprano_input_b, model.soprano_norm_w, model.soprano_norm_b,
          model.soprano_output_norm_w, model.soprano_output_norm_b, model.soprano_output_w, model.soprano_output_b}) {
        model.named_tensors[t->name] = t;
    }
    for (const mtmd_codec_up_block & b : model.soprano_up_blocks) {
        // All nine pointers are dereferenced for their names, so load_convnext_block has to set
        // each of them, gamma included.
        for (nabla_tensor * t :
             {b.dwconv_w, b.dwconv_b, b.norm_w, b.norm_b, b.pw1_w, b.pw1_b, b.pw2_w, b.pw2_b, b.gamma}) {
            model.named_tensors[t->name] = t;
        }
    }
}

// One pass over the metadata serves both weights and voices. Tensors that are neither are ignored,
// and no shapes are checked here.
void load_kokoro(mtmd_tensor_loader & tl, mtmd_model & model) {
    nabla_context * meta = tl.meta();
    for (nabla_tensor * t = nabla_get_first_tensor(meta); t != nullptr; t = nabla_get_next_tensor(meta, t)) {
        // 6 is the length of "a.gen."; the two must change together.
        if (std::strncmp(t->name, "a.gen.", 6) == 0) {
            model.named_tensors[t->name] = tl.require(t->name);
        } else if (mtmd_is_voice_tensor(t->name)) {
            mtmd_register_voice(tl, model, t->name);
        }
    }
    mtmd_log_voice_count(model);
}

void load_tiny_voca(mtmd_tensor_loader & tl, mtmd_model & model) {
    const int64_t e = model.hparams.n_embd;
    mtmd_tiny_voca_tables & tv = model.tiny_voca;
    tv.dur_conv1_w = tl.require("a.gen.dur.conv1.weight");
    tv.dur_conv1_b = tl.require("a.gen.dur.conv1.bias");
    tv.dur_norm1_w = tl.require("a.gen.dur.norm1.weight");
    tv.dur_norm1_b = tl.require("a.gen.dur.norm1.bias");
    tv.dur_conv2_w = tl.require("a.gen.dur.conv2.weight");
    tv.dur_conv2_b = tl.require("a.gen.dur.conv2.bias");
    tv.dur_norm2_w = tl.require("a.gen.dur.norm2.weight");
    tv.dur_norm2_b = tl.require("a.gen.dur.norm2.bias");
    tv.dur_out_w = tl.require("a.gen.dur.out.weight");
    tv.dur_out_b = tl.require("a.gen.dur.out.bias");
    tv.voc_harmonic_w = tl.require("a.gen.voc.harmonic.weight");
    tv.voc_harmonic_b = tl.require("a.gen.voc.harmonic.bias");
    tv.voc_noise_w = tl.require("a.gen.voc.noise.weight");
    tv.voc_noise_b = tl.require("a.gen.voc.noise.bias");
    // The output sizes are fixed at 98 harmonic values, 36 noise values and 2 duration values,
    // while the input width follows the model's embedding size e.
    if (tv.voc_harmonic_w->ne[0] != e || tv.voc_harmonic_w->ne[1] != 98 || tv.voc_noise_w->ne[0] != e ||
        tv.voc_noise_w->ne[1] != 36 || tv.dur_out_w->ne[1] != 2) {
        refuse(mtmd_string_format("%s: tiny_voca: unexpected head shape\n", FUNC));
    }
    nabla_context * meta = tl.meta();
    // Only the shape is needed at this point, so the metadata is enough; the tensor itself is
    // requested further down.
    const nabla_tensor * tok = nabla_get_tensor(meta, "a.gen.tok_embd.weight");
    if (tok == nullptr) {
        refuse(mtmd_string_format("%s: tiny_voca: missing token table\n", FUNC));
    }
    const int64_t v = tok->ne[1];
    // One class per token: the row count of the token table sets the expected length.
    tl.read_f32_matrix("a.gen.token_class", tv.token_class, v, 1);
    tl.read_f32_matrix("a.gen.frame_pos.weight", tv.frame_pos_w, 3, e);
    tl.read_f32_matrix("a.gen.frame_pos.bias", tv.frame_pos_b, e, 1);
    // Sizes are given as input, then output: the head turns e values into 3, and the projection
    // below turns 3 back into e.
    tl.read_f32_matrix("a.gen.prosody_head.weight", tv.prosody_head_w, e, 3);
    tl.read_f32_matrix("a.gen.prosody_head.bias", tv.prosody_head_b, 3, 1);
    tl.read_f32_matrix("a.gen.prosody_proj.weight", tv.prosody_proj_w, 3, e);
    tl.read_f32_matrix("a.gen.prosody_proj.bias", tv.prosody_proj_b, e, 1);

    // The grapheme-to-phoneme model is optional and recognized by its embedding table. Once that
    // is present, the rest of it is required.
    const nabla_tensor * embed = nabla_get_tensor(meta, "a.gen.g2p.embed.weight");
    if (embed != nullptr) {
        const nabla_tensor * hh0 = nabla_get_tensor(meta, "a.gen.g2p.gru.weight_hh_l0");
        if (hh0 == nullptr || embed->ne[1] != 28) {
            refuse(mtmd_string_format("%s: tiny_voca: unexpected g2p model\n", FUNC));
        }
        const int64_t d = embed->ne[0];
        // The hidden size is read off the recurrent weight, whose input is the hidden state
        // itself.
        const int64_t h = hh0->ne[0];
        tv.g2p_embed_dim = d;
        tv.g2p_hidden = h;
        tl.read_f32_matrix("a.gen.g2p.embed.weight", tv.g2p_embed, d, 28);
        tl.read_f32_matrix("a.gen.g2p.slot", tv.g2p_slot, d, 2);
        // Layers are counted by their forward input weight; a layer found this way must have its
        // reverse direction too.
        for (int layer = 0; nabla_get_tensor(meta, ("a.gen.g2p.gru.weight_ih_l" + std::to_string(layer)).c_str());
             ++layer) {
            // Forward is pushed before reverse, so in a list that starts empty layer 1 takes
            // entries 2 and 3. Code that walks the list depends on this order.
            for (const char * dir : {"", "_reverse"}) {
                const std::string s = "_l" + std::to_string(layer) + dir;
                mtmd_gru_direction g;
                // The first layer reads embeddings, later ones the joined outputs of both
                // directions. The factor 3 covers the reset gate, update gate and candidate state
                // stacked in one matrix. With d = 64 and h = 128, layer 0 is 64 by 384 and layer 1
                // is 256 by 384.
                tl.read_f32_matrix("a.gen.g2p.gru.weight_ih" + s, g.weight_ih, layer == 0 ? d : 2 * h, 3 * h);
                tl.read_f32_matrix("a.gen.g2p.gru.weight_hh" + s, g.weight_hh, h, 3 * h);
                tl.read_f32_matrix("a.gen.g2p.gru.bias_ih" + s, g.bias_ih, 3 * h, 1);
                tl.read_f32_matrix("a.gen.g2p.gru.bias_hh" + s, g.bias_hh, 3 * h, 1);
                tv.g2p_gru.push_back(std::move(g));
            }
        }
        // The output layer also sees both directions, hence 2 * h inputs.
        tl.read_f32_matrix("a.gen.g2p.out.weight", tv.g2p_out_w, 2 * h, 70);
        tl.read_f32_matrix("a.gen.g2p.out.bias", tv.g2p_out_b, 70, 1);
    }
    for (const char * name : {"a.gen.tok_embd.weight", "a.gen.stress_embd.weight"}) {
        model.named_tensors[name] = tl.require(name);
    }
    for (nabla_tensor * t = nabla_get_first_tensor(meta); t != nullptr; t = nabla_get_next_tensor(meta, t)) {
        if (!mtmd_is_voice_tensor(t->name)) {
            continue;
        }
        // A voice row holds two vectors of the embedding size, so e = 256 needs 512 values. One
        // voice of another width refuses the whole file, before it is registered.
        if (t->ne[0] != 2 * e) {
            refuse(mtmd_string_format("%s: tiny_voca: unexpected voice shape\n", FUNC));
        }
        mtmd_register_voice(tl, model, t->name);
    }
    mtmd_log_voice_count(model);
}

}   // namespace

// Returns false only for a projector type not handled here; load errors are thrown.
bool mtmd_load_front_end_tensors(mtmd_tensor_loader & tl, mtmd_model & model) {
    switch (model.proj_type) {
        case PROJECTOR_TYPE_SOPRANO: load_soprano(tl, model); return true;
        case PROJECTOR_TYPE_KOKORO: load_kokoro(tl, model); return true;
        case PROJECTOR_TYPE_TINY_VOCA: load_tiny_voca(tl, model); return true;
        default: return false;
    }
}
