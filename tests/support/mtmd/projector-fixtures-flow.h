/*
 * Builds, for each generator type, the list of tensors a fixture file must hold, and gathers the
 * builders in one table at the end. A builder starts an empty gen_tensor_list, appends
 * descriptions in order, corrects some of them by name and hands the list out with take().
 * Corrections only find tensors that are already described, so each must follow the call that adds
 * its tensor. The error texts stored with some tensors name the load failure that goes with their
 * absence. The gen_ helpers and list types used here must be declared before this header is read.
 */
#pragma once
// The projector fixture descriptions of the flow, diffusion and VAE generators: yue2_gen,
// voxcpm2_gen, minimax_music3_gen and chatterbox with one voice of four tensors. Shapes are the least
// that passes each type's layout checks (VAE factors 1920 and 512 from kernels of 16, 12 and 10,
// latent width 64). projector-fixtures-gen.h includes it; include projector-fixtures.h instead.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// Gives a described tensor another shape.
inline void gen_reshape(gen_tensor_list & t, const std::string & name, std::vector<int64_t> ne) {
    // Edits the entry in place and stops at the first match, so a name described twice would have
    // only its first entry changed.
    for (projector_tensor_desc & x : t.all()) {
        if (x.name == name) {
            x.ne = std::move(ne);
            return;
        }
    }
    // A misspelt name, or a call made before the tensor is described, stops the fixture here
    // instead of leaving the old shape in place unnoticed.
    throw std::invalid_argument("no described tensor " + name);
}

// Sets the error text that goes with leaving the tensor out. Only the text changes: shape and
// required flag stay as they were, so it also works on a tensor added with opt(). An unknown name
// throws, as in gen_reshape.
inline void gen_absent_error(gen_tensor_list & t, const std::string & name, const std::string & error) {
    for (projector_tensor_desc & x : t.all()) {
        if (x.name == name) {
            x.absent_error = error;
            return;
        }
    }
    throw std::invalid_argument("no described tensor " + name);
}

// Marks a described tensor optional: without it a list ends.
inline void gen_marker(gen_tensor_list & t, const std::string & name) {
    // The flag is changed after the fact because the shared block helpers add a whole group of
    // tensors at once; the caller then picks out the one whose absence is allowed.
    for (projector_tensor_desc & x : t.all()) {
        if (x.name == name) {
            x.required = false;
            return;
        }
    }
    throw std::invalid_argument("no described tensor " + name);
}

// The snake VAE decoder under "a.gen.vae" with one block per up-sampling kernel width, a latent
// width of 64 and `channels` output channels; without a later block the factor is wrong.
inline void gen_snake_vae_layout(gen_tensor_list & t, const std::vector<int64_t> & kernels, int64_t channels,
                                 const std::string & layout_error) {
    // This has to come first: it adds the tensors that the calls below look up by name, and its
    // block count must equal the number of kernels or a lookup for a later block throws.
    gen_vae_decoder(t, (int) kernels.size());
    gen_reshape(t, "a.gen.vae.in_proj.weight", {4, 64});
    gen_reshape(t, "a.gen.vae.conv_in.weight", {4, 64});
    for (size_t c = 0; c < kernels.size(); ++c) {
        const std::string up = "a.gen.vae.blk." + gen_num((int64_t) c) + ".up.weight";
        // Each kernel counts for half its width in the up-sampling factor: 16, 16, 12 and 10 give
        // 8 * 8 * 6 * 5 = 1920, and three of 16 give 8 * 8 * 8 = 512. Changing a kernel therefore
        // changes the factor.
        gen_reshape(t, up, {kernels[c], 4});
        // Dropping the last of four blocks would leave 8 * 8 * 6 = 384 instead of 1920, hence the
        // layout error. Block 0 is left out here and keeps the error text it got from
        // gen_vae_decoder.
        if (c > 0) {
            gen_absent_error(t, up, layout_error);
        }
    }
    gen_reshape(t, "a.gen.vae.conv_out.weight", {4, 4, channels});
}

// The four functions from here on each hold one expected message in a function-local static, so it
// is built on first use and the returned reference stays valid for the rest of the program. The
// texts are whole messages, so a change of wording in the loader has to be repeated here.
inline const std::string & gen_yue2_layout_error() {
    static const std::string e = "load_tensors: yue2: unexpected VAE decoder layout";
    return e;
}
inline const std::string & gen_voxcpm2_shape_error() {
    static const std::string e = "load_tensors: voxcpm2: unexpected tensor shapes";
    return e;
}
inline const std::string & gen_music3_depth_error() {
    static const std::string e = "load_tensors: minimax_music3: unexpected depth decoder layout";
    return e;
}
inline const std::string & gen_music3_dit_error() {
    static const std::string e = "load_tensors: minimax_music3: unexpected DiT or vocoder layout";
    return e;
}

// Joins the latent width of 64 to the model width in both directions, {64, E} going in and {E, 64}
// coming out, and adds the time layers and a two-channel VAE. The 64 must agree with the width
// that gen_snake_vae_layout gives the decoder input.
inline std::vector<projector_tensor_desc> gen_yue2_tensors(const projector_dims & d) {
    gen_tensor_list t;
    const int64_t E = d.n_embd;
    t.req("a.gen.nar.inp.weight", {64, E}, "named").req("a.gen.nar.inp.bias", {E}, "named");
    t.req("a.gen.nar.out.weight", {E, 64}, "named").req("a.gen.nar.out.bias", {64}, "named");
    t.host("a.gen.nar.time.0.weight", {256, E}).host("a.gen.nar.time.0.bias", {E, 1});
    t.host("a.gen.nar.time.2.weight", {E, E}).host("a.gen.nar.time.2.bias", {E, 1});
    gen_snake_vae_layout(t, {16, 16, 12, 10}, 2, gen_yue2_layout_error());
    return t.take();
}

inline std::vector<projector_tensor_desc> gen_voxcpm2_tensors(const projector_dims & d) {
    gen_tensor_list t;
    const int64_t E = d.n_embd;
    const std::string shapes = gen_voxcpm2_shape_error();
    t.common_layers("a.gen.code", d);
    // The query output is sized as 128 values a head, so with 2 heads the shape is {E, 256}. It
    // follows n_head and not n_embd, which is why the shape from common_layers is replaced. Only
    // layer 0 is changed; later layers keep the common shape.
    gen_reshape(t, "a.gen.code.blk.0.attn_q.weight", {E, (int64_t) d.n_head * 128});
    gen_absent_error(t, "a.gen.code.blk.0.attn_q.weight", shapes);
    t.req("a.gen.rope_factors", {64}, "named");
    // The encoder gets as many blocks as the common layers above, both counted by d.n_layer, and
    // these tensors keep the default shape of req().
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        for (const char * part :
             {"ln1", "attn_q", "attn_k", "attn_v", "attn_out", "ln2", "ffn_gate", "ffn_up", "ffn_down"}) {
            t.req("a.gen.enc.blk." + gen_num(il) + "." + part + ".weight");
        }
    }
    for (const char * n : {"a.gen.enc.special_token",     "a.gen.enc.in_proj.weight",  "a.gen.enc.in_proj.bias",
                           "a.gen.enc.post_ln.weight",    "a.gen.enc_to_lm.weight",    "a.gen.enc_to_lm.bias",
                           "a.gen.dit.in_proj.weight",    "a.gen.dit.in_proj.bias",    "a.gen.dit.cond_proj.weight",
                           "a.gen.dit.cond_proj.bias",    "a.gen.dit.out_proj.weight", "a.gen.dit.out_proj.bias",
                           "a.gen.dit.time_mlp.0.weight", "a.gen.dit.time_mlp.0.bias", "a.gen.dit.time_mlp.1.weight",
                           "a.gen.dit.time_mlp.1.bias",   "a.gen.lm_to_dit.weight",    "a.gen.lm_to_dit.bias",
                           "a.gen.res_to_dit.weight",     "a.gen.res_to_dit.bias",     "a.gen.fsq.in.weight",
                           "a.gen.fsq.in.bias",           "a.gen.fsq.out.weight",      "a.gen.fsq.out.bias",
                           "a.gen.fusion.weight",         "a.gen.fusion.bias",         "a.gen.stop_proj.weight",
                           "a.gen.stop_proj.bias",        "a.gen.stop_head.weight"}) {
        // One placeholder shape serves the whole group; a tensor whose real shape matters is
        // corrected afterwards, as in the next step.
        t.req(n, {4}, "named");
    }
    // The first dimension becomes the latent width of 64, matching the 64 in conv_in_dw below.
    gen_reshape(t, "a.gen.dit.in_proj.weight", {64, 4});
    // This decoder is written out by hand because its input is a pair of convolutions, conv_in_dw
    // and conv_in, and each block also has sr_scale and sr_bias. The kernels again give a factor
    // of 1920.
    const std::string v = "a.gen.vae";
    t.req(v + ".conv_in_dw.weight", {4, 1, 64}, "named").req(v + ".conv_in_dw.bias", {4}, "named");
    t.req(v + ".conv_in.weight", {4}, "named").req(v + ".conv_in.bias", {4}, "named");
    const std::vector<int64_t> kernels = {16, 16, 12, 10};
    for (size_t i = 0; i < kernels.size(); ++i) {
        const std::string b = v + ".blk." + gen_num((int64_t) i);
        gen_snake(t, b + ".snake");
        // Unlike in gen_snake_vae_layout, every block carries the error text, the first one
        // included.
        t.req(b + ".up.weight", {kernels[i], 4}, "", shapes).req(b + ".up.bias");
        for (int j = 0; j < 3; ++j) {
            gen_snake_res_unit(t, b + ".res." + gen_num(j));
        }
        t.req(b + ".sr_scale").req(b + ".sr_bias");
    }
    t.req(v + ".post_snake.alpha", {4}, "named").req(v + ".post_snake.beta", {4}, "named");
    t.req(v + ".conv_out.weight", {4, 4, 1}, "named").req(v + ".conv_out.bias", {4}, "named");
    return t.take();
}

// With three codebooks of eight codes and a condition width of 4, a flow width of 64.
inline std::vector<projector_tensor_desc> gen_music3_tensors(const projector_dims & d) {
    gen_tensor_list t;
    const int64_t E = d.n_embd;
    t.common_layers("a.gen.code", d);
    const std::string depth = gen_music3_depth_error();
    const std::string dit = gen_music3_dit_error();
    t.opt("a.gen.code.post_ln.weight", {E}, "post_ln_w");
    t.opt("a.gen.code.position_embd.weight", {E, 4}, "position_embeddings");
    // Both tensors were added with opt(), and these calls attach the depth decoder message to them
    // without touching the required flag.
    gen_absent_error(t, "a.gen.code.post_ln.weight", depth);
    gen_absent_error(t, "a.gen.code.position_embd.weight", depth);
    t.req("a.gen.code.proj_in.weight", {E, E}, "code_proj_in_w").req("a.gen.code.embd.weight", {E, 8, 3}, "code_embd");
    t.req("a.gen.code.head.weight", {E, 8, 3}, "code_head").req("a.gen.code.out_embd.weight", {E, 8}, "code_out_embd");
    t.req("a.gen.cond.layer_w", {4}, "named").req("a.gen.cond.proj.weight", {3, E, 4}, "named");
    t.req("a.gen.cond.proj.bias", {4}, "named").req("a.gen.flow.time_freq", {8}, "named");
    // The widths have to chain: time_in takes 16 values, twice the 8 entries of time_freq, and
    // time_out turns 16 into the flow width of 64. Below, pre keeps 260, proj_in goes from 260 to
    // 64, proj_out from 64 to 128 and post keeps 128. Changing one shape means changing its
    // neighbour too.
    t.req("a.gen.flow.time_in.weight", {16, 16}, "named").req("a.gen.flow.time_in.bias", {16}, "named");
    t.req("a.gen.flow.time_out.weight", {16, 64}, "named").req("a.gen.flow.time_out.bias", {64}, "named");
    t.req("a.gen.flow.pre.weight", {260, 260}, "named").req("a.gen.flow.proj_in.weight", {260, 64}, "named");
    t.req("a.gen.flow.proj_out.weight", {64, 128}, "named").req("a.gen.flow.post.weight", {128, 128}, "named");
    const std::string b = "a.gen.flow.blk.0.";
    t.req(b + "ln1.weight").req(b + "ln1.bias");
    // Of the block's tensors only the query weight is given the DiT message here.
    t.req(b + "attn_q.weight", {4}, "", dit);
    t.req(b + "attn_k.weight").req(b + "attn_v.weight").req(b + "attn_out.weight");
    for (const char * part : {"ln2", "ffn_up", "ffn_gate", "ffn_down"}) {
        t.req(b + part + ".weight").req(b + part + ".bias");
    }
    // Three kernels of 16 give the factor 512, with a single output channel.
    gen_snake_vae_layout(t, {16, 16, 16}, 1, dit);
    return t.take();
}

// One voice of four tensors named "alice": embedding, 10 reference tokens, 20 mel frames of reference
// features (160 values a token) and a speaker vector.
inline std::vector<projector_tensor_desc> gen_chatterbox_tensors(const projector_dims & d) {
    gen_tensor_list t;
    const int64_t E = d.n_embd;
    // Captures the list by reference, so each call appends to t at that point and the order of the
    // calls is the order of the tensors.
    const auto named = [&](std::initializer_list<const char *> names) {
        for (const char * n : names) {
            t.req(n, {4}, "named");
        }
    };
    named({"a.gen.flow.input_embedding.weight", "a.gen.flow.spk_embed_affine_layer.weight",
           "a.gen.flow.spk_embed_affine_layer.bias", "a.gen.fenc.embed.out.0.weight", "a.gen.fenc.embed.out.0.bias",
           "a.gen.fenc.embed.out.1.weight", "a.gen.fenc.embed.out.1.bias",
           "a.gen.fenc.pre_lookahead_layer.conv1.weight", "a.gen.fenc.pre_lookahead_layer.conv1.bias",
           "a.gen.fenc.pre_lookahead_layer.conv2.weight", "a.gen.fenc.pre_lookahead_layer.conv2.bias"});
    gen_conformer_block(t, "a.gen.fenc.encoders.0");
    // Only the first norm weight of the block becomes optional. The rest of the block stays as
    // gen_conformer_block described it, and the same is done for up_encoders below.
    gen_marker(t, "a.gen.fenc.encoders.0.norm_mha.weight");
    named({"a.gen.fenc.up_layer.conv.weight", "a.gen.fenc.up_layer.conv.bias", "a.gen.fenc.up_embed.out.0.weight",
           "a.gen.fenc.up_embed.out.0.bias", "a.gen.fenc.up_embed.out.1.weight", "a.gen.fenc.up_embed.out.1.bias"});
    gen_conformer_block(t, "a.gen.fenc.up_encoders.0");
    gen_marker(t, "a.gen.fenc.up_encoders.0.norm_mha.weight");
    named({"a.gen.fenc.after_norm.weight", "a.gen.fenc.after_norm.bias", "a.gen.flow.encoder_proj.weight",
           "a.gen.flow.encoder_proj.bias", "a.gen.est.time_mlp.linear_1.weight", "a.gen.est.time_mlp.linear_1.bias",
           "a.gen.est.time_mlp.linear_2.weight", "a.gen.est.time_mlp.linear_2.bias"});
    t.opt("a.gen.est.time_embed_mixer.weight", {4}, "named");
    gen_unet_stage(t, "a.gen.est.down_blocks.0", 1, true);
    gen_unet_stage(t, "a.gen.est.mid_blocks.0", 1, false);
    // Of the three stages only the middle one gets a marker here, on the first weight of its first
    // block.
    gen_marker(t, "a.gen.est.mid_blocks.0.0.block1.block.0.weight");
    gen_unet_stage(t, "a.gen.est.up_blocks.0", 1, true);
    gen_conv_block(t, "a.gen.est.final_block");
    named({"a.gen.est.final_proj.weight", "a.gen.est.final_proj.bias", "a.gen.hift.conv_pre.weight",
           "a.gen.hift.conv_pre.bias", "a.gen.hift.conv_post.weight", "a.gen.hift.conv_post.bias"});
    t.opt("a.gen.hift.ups.0.weight").req("a.gen.hift.ups.0.bias");
    t.req("a.gen.hift.source_downs.0.weight").req("a.gen.hift.source_downs.0.bias");
    gen_snake_resblock_unit(t, "a.gen.hift.source_resblocks.0", 0);
    for (int n = 0; n < 3; ++n) {
        gen_snake_resblock_unit(t, "a.gen.hift.resblocks." + gen_num(n), 0);
    }
    // The indices step from 0 to 2 because entry 1 has no tensors. In each pair the weight is
    // optional and the bias required.
    for (int i : {0, 2}) {
        t.opt("a.gen.hift.f0_predictor.condnet." + gen_num(i) + ".weight");
        t.req("a.gen.hift.f0_predictor.condnet." + gen_num(i) + ".bias");
    }
    named({"a.gen.hift.f0_predictor.classifier.weight", "a.gen.hift.f0_predictor.classifier.bias",
           "a.s3tok.encoder.conv1.weight", "a.s3tok.encoder.conv1.bias", "a.s3tok.encoder.conv2.weight",
           "a.s3tok.encoder.conv2.bias"});
    const std::string s = "a.s3tok.encoder.blocks.0";
    t.opt(s + ".attn_ln.weight");
    // The key and fsmn_block entries have a weight but no bias, so the names are spelled out
    // instead of being generated in pairs.
    for (const char * n :
         {".attn_ln.bias", ".attn.query.weight", ".attn.query.bias", ".attn.key.weight", ".attn.value.weight",
          ".attn.value.bias", ".attn.fsmn_block.weight", ".attn.out.weight", ".attn.out.bias", ".mlp_ln.weight",
          ".mlp_ln.bias", ".mlp.0.weight", ".mlp.0.bias", ".mlp.2.weight", ".mlp.2.bias"}) {
        t.req(s + n);
    }
    named({"a.s3tok.quantizer._codebook.project_down.weight", "a.s3tok.quantizer._codebook.project_down.bias"});
    t.req("a.gen.code.out_embd.weight", {E, 8}, "named",
          "load_tensors: unable to find tensor a.gen.code.out_embd.weight");
    t.opt("a.gen.t3.tok_embd.weight", {E, 8}, "named").opt("a.gen.hift.m_source.l_linear.weight", {4}, "named");
    const std::string incomplete = "load_tensors: incomplete voice alice";
    // All four voice tensors share one message, so leaving out any of them points to the same
    // incomplete voice. The sizes depend on each other: 80 * 20 = 1600 feature values over 10
    // tokens make 160 a token, so a change to the token count needs a matching change to the
    // frames.
    t.host("voice.alice", {E}, incomplete).host("voice.alice.ref_tokens", {10}, incomplete);
    t.host("voice.alice.ref_feat", {80, 20}, incomplete).host("voice.alice.ref_spk", {192}, incomplete);
    return t.take();
}

// Each row pairs a type name with its builder and an optional hook that writes extra metadata to
// the file. Only minimax_music3_gen has a hook, which sets the projection dimension to the same
// n_embd its tensors are sized by; the others pass nullptr, so code that runs the hook has to
// allow for null. A new builder takes effect only once it has a row here.
inline std::vector<projector_type_desc> projector_fixture_types_flow() {
    return {
        {"minimax_music3_gen", "gen.audio",
         [](projector_file & f, const projector_dims & d) { f.set_u32("clip.gen.audio.projection_dim", d.n_embd); },
         gen_music3_tensors},
        {"yue2_gen", "gen.audio", nullptr, gen_yue2_tensors},
        {"voxcpm2_gen", "gen.audio", nullptr, gen_voxcpm2_tensors},
        {"chatterbox", "gen.audio", nullptr, gen_chatterbox_tensors},
    };
}

}   // namespace tarn_test
