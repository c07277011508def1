// The tensors of the generators that produce audio through a non-autoregressive stage: the snake
// VAE of yue2 and minimax_music3, the diffusion transformer and AudioVAE of voxcpm2, and chatterbox's
// flow estimator, HiFT vocoder, speech tokenizer and voices of four tensors. Single tensors are kept in
// named_tensors under their file names; sequences and sub-records get slots of their own.
#include "mtmd-load-tensors.h"
#include "base/mtmd-log.h"
#include "nabla-alloc.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Loads one generator's weights, chosen by projector type, then optionally rearranges some of
// them. The chosen loader requests tensors by file name, puts the handles or host copies into the
// model, and compares their shapes with fixed sizes, throwing a runtime_error on a mismatch so
// that later graph code can rely on the layout. Repeated parts are mostly counted by probing for
// index 0, 1, 2 and so on until a name is absent. The layout step at the end reads weight data, so
// it has to run after the loaded weights have their buffers and contents.
const char * const FUNC = "load_tensors";

// Being noreturn, it lets callers dereference a pointer right after the check that rejects null.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

// Requests one tensor and keeps it under its file name.
nabla_tensor * keep(mtmd_tensor_loader & tl, mtmd_model & model, const std::string & name, bool required = true) {
    // A missing optional tensor returns null and leaves no entry in the map, so a later lookup
    // finds nothing instead of a null handle. Callers that use the result unchecked depend on the
    // default, required.
    nabla_tensor * t = tl.request_tensor(name, required);
    if (t != nullptr) {
        model.named_tensors[name] = t;
    }
    return t;
}

// The product over the blocks of their up-sampling kernel halves; -1 once it is past any factor a
// decoder check accepts, so that a hostile file cannot overflow it.
int64_t up_factor(const std::vector<mtmd_snake_vae_block> & blocks) {
    // An empty list gives 1, which fails the comparisons with 1920 and 512 made below. Kernels of
    // 16, 12, 10, 8 and 4 have halves 8, 6, 5, 4 and 2, and give 1920.
    int64_t r = 1;
    for (const mtmd_snake_vae_block & b : blocks) {
        const int64_t half = b.up_w->ne[0] / 2;
        // The test comes before the multiplication: with both operands at most 2^20 the product is
        // at most 2^40, which fits in 64 bits.
        if (half < 0 || half > (1 << 20) || r > (1 << 20)) {
            return -1;
        }
        r *= half;
    }
    return r;
}

// Channels the decoder takes in: those of the input projection if there is one, otherwise those of
// the first convolution. Both callers run load_snake_vae_decoder first, because one of the two
// weights has to be set by then.
int64_t latent_width(const mtmd_model & model) {
    return model.vae_dec_in_proj_w != nullptr ? model.vae_dec_in_proj_w->ne[1] : model.vae_dec_conv_in_w->ne[1];
}

// The latent projections stay tensors, while the time embedding layers are read into float arrays
// of the model, with their expected sizes passed along.
void load_yue2(mtmd_tensor_loader & tl, mtmd_model & model) {
    const int64_t E = model.hparams.n_embd;
    const nabla_tensor * inp = keep(tl, model, "a.gen.nar.inp.weight");
    keep(tl, model, "a.gen.nar.inp.bias");
    const nabla_tensor * out = keep(tl, model, "a.gen.nar.out.weight");
    keep(tl, model, "a.gen.nar.out.bias");
    // In these weights ne[0] is the input width and ne[1] the output width, so the pair has to map
    // 64 latent values to E and E back to 64.
    if (inp->ne[0] != 64 || inp->ne[1] != E || out->ne[1] != 64 || out->ne[0] != E) {
        refuse(mtmd_string_format("%s: yue2: unexpected latent projection shape\n", FUNC));
    }
    tl.read_f32_matrix("a.gen.nar.time.0.weight", model.yue2_nar_time_0_w, 256, E);
    tl.read_f32_matrix("a.gen.nar.time.0.bias", model.yue2_nar_time_0_b, E, 1);
    tl.read_f32_matrix("a.gen.nar.time.2.weight", model.yue2_nar_time_2_w, E, E);
    tl.read_f32_matrix("a.gen.nar.time.2.bias", model.yue2_nar_time_2_b, E, 1);
    load_snake_vae_decoder(tl, model);
    // Three things must agree: kernel halves that multiply to 1920, 64 latent channels coming in,
    // and two channels going out of the last convolution.
    if (up_factor(model.vae_dec_blocks) != 1920 || latent_width(model) != 64 || model.vae_dec_conv_out_w->ne[2] != 2) {
        refuse(mtmd_string_format("%s: yue2: unexpected VAE decoder layout\n", FUNC));
    }
}

void load_voxcpm2(mtmd_tensor_loader & tl, mtmd_model & model) {
    const mtmd_hparams & hp = model.hparams;
    const nabla_tensor * rope = keep(tl, model, "a.gen.rope_factors");
    // one layer at a time: a count the file cannot hold fails at its first missing tensor
    model.voxcpm2_enc_layers.clear();
    for (int32_t il = 0; il < hp.n_layer; ++il) {
        // Layer 3 with part "attn_q" gives "a.gen.enc.blk.3.attn_q.weight". These layers load
        // weights only, no biases.
        const auto name = [&](const char * part) { return mtmd_string_format("a.gen.enc.blk.%d.%s.weight", il, part); };
        mtmd_layer l;
        l.ln_1_w = tl.require(name("ln1"));
        l.q_w = tl.require(name("attn_q"));
        l.k_w = tl.require(name("attn_k"));
        l.v_w = tl.require(name("attn_v"));
        l.o_w = tl.require(name("attn_out"));
        l.ln_2_w = tl.require(name("ln2"));
        l.ff_gate_w = tl.require(name("ffn_gate"));
        l.ff_up_w = tl.require(name("ffn_up"));
        l.ff_down_w = tl.require(name("ffn_down"));
        model.voxcpm2_enc_layers.push_back(l);
    }
    const nabla_tensor * dit_in = nullptr;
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
        const nabla_tensor * t = keep(tl, model, n);
        // The list holds char pointers, so the text has to be compared, not the addresses. The
        // name is in the list and is required, so dit_in is set once the loop ends.
        if (std::strcmp(n, "a.gen.dit.in_proj.weight") == 0) {
            dit_in = t;
        }
    }

    const std::string v = "a.gen.vae";
    const nabla_tensor * conv_in_dw = keep(tl, model, v + ".conv_in_dw.weight");
    keep(tl, model, v + ".conv_in_dw.bias");
    keep(tl, model, v + ".conv_in.weight");
    keep(tl, model, v + ".conv_in.bias");
    model.voxcpm2_vae_blocks.clear();
    // The scan ends at the first index without an up-sampling weight, so blocks 0, 1 and 3 would
    // load as two blocks. The factor check at the end then refuses a list whose product is no
    // longer 1920.
    for (int i = 0; tl.has_tensor(mtmd_string_format("%s.blk.%d.up.weight", v.c_str(), i)); ++i) {
        const std::string b = v + ".blk." + std::to_string(i);
        mtmd_snake_vae_block block;
        block.snake.alpha = tl.require(b + ".snake.alpha");
        block.snake.beta = tl.require(b + ".snake.beta");
        block.up_w = tl.require(b + ".up.weight");
        block.up_b = tl.require(b + ".up.bias");
        // Each block has exactly three residual units, "res.0" to "res.2".
        for (int j = 0; j < 3; ++j) {
            block.res_units.push_back(load_snake_res_unit(tl, b + ".res." + std::to_string(j)));
        }
        model.voxcpm2_vae_sr_scale.push_back(tl.require(b + ".sr_scale"));
        model.voxcpm2_vae_sr_bias.push_back(tl.require(b + ".sr_bias"));
        model.voxcpm2_vae_blocks.push_back(block);
    }
    keep(tl, model, v + ".post_snake.alpha");
    keep(tl, model, v + ".post_snake.beta");
    const nabla_tensor * conv_out = keep(tl, model, v + ".conv_out.weight");
    keep(tl, model, v + ".conv_out.bias");

    // The language model's own layers must already be loaded, since an empty list is refused here.
    // Queries need 128 values per head, so 16 heads need ne[1] = 2048; the 64 rope factors checked
    // next are one for each rotated pair of those 128.
    const bool query_fits = !model.layers.empty() && model.layers[0].q_w != nullptr &&
                            model.layers[0].q_w->ne[1] == (int64_t) hp.n_head * 128;
    // The depthwise input convolution has one filter per channel, so its ne[2] is the latent
    // width. The output convolution must end in a single channel.
    if (rope->ne[0] != 64 || dit_in->ne[0] != 64 || conv_in_dw->ne[2] != 64 ||
        up_factor(model.voxcpm2_vae_blocks) != 1920 || conv_out->ne[2] != 1 || !query_fits) {
        refuse(mtmd_string_format("%s: voxcpm2: unexpected tensor shapes\n", FUNC));
    }
}

void load_music3(mtmd_tensor_loader & tl, mtmd_model & model) {
    const int64_t E = model.hparams.n_embd;
    model.code_proj_in_w = tl.require("a.gen.code.proj_in.weight");
    model.code_embd = tl.require("a.gen.code.embd.weight");
    model.code_head = tl.require("a.gen.code.head.weight");
    model.code_out_embd = tl.require("a.gen.code.out_embd.weight");
    // The position table and the post norm are not requested here; they must be in the model
    // before this loader runs, or the check below refuses the file.
    const nabla_tensor * pos = model.position_embeddings;
    const nabla_tensor * head = model.code_head;
    const nabla_tensor * embd = model.code_embd;
    // The null tests come first because && stops there, before pos is dereferenced. Head and
    // embedding tables must have the same ne[1] and ne[2], and the position table needs at least
    // one row more than there are heads: with 7 heads, 8 rows or more.
    const bool depth_ok = model.post_ln_w != nullptr && pos != nullptr && E == model.hparams.projection_dim &&
                          model.code_proj_in_w->ne[0] == E && model.code_proj_in_w->ne[1] == E && embd->ne[0] == E &&
                          head->ne[0] == E && model.code_out_embd->ne[0] == E && pos->ne[0] == E &&
                          head->ne[1] == embd->ne[1] && head->ne[2] == embd->ne[2] && pos->ne[1] >= head->ne[2] + 1;
    if (!depth_ok) {
        refuse(mtmd_string_format("%s: minimax_music3: unexpected depth decoder layout\n", FUNC));
    }

    const nabla_tensor * layer_w = keep(tl, model, "a.gen.cond.layer_w");
    const nabla_tensor * cond_w = keep(tl, model, "a.gen.cond.proj.weight");
    const nabla_tensor * cond_b = keep(tl, model, "a.gen.cond.proj.bias");
    const nabla_tensor * time_freq = keep(tl, model, "a.gen.flow.time_freq");
    const nabla_tensor * time_in_w = keep(tl, model, "a.gen.flow.time_in.weight");
    const nabla_tensor * time_in_b = keep(tl, model, "a.gen.flow.time_in.bias");
    const nabla_tensor * time_out_w = keep(tl, model, "a.gen.flow.time_out.weight");
    const nabla_tensor * time_out_b = keep(tl, model, "a.gen.flow.time_out.bias");
    const nabla_tensor * pre = keep(tl, model, "a.gen.flow.pre.weight");
    const nabla_tensor * proj_in = keep(tl, model, "a.gen.flow.proj_in.weight");
    const nabla_tensor * proj_out = keep(tl, model, "a.gen.flow.proj_out.weight");
    const nabla_tensor * post = keep(tl, model, "a.gen.flow.post.weight");

    model.music3_flow_layers.clear();
    // The query weight decides whether block i exists; once it does, the remaining tensors are
    // required, so a half-present block fails the load instead of ending the scan.
    for (int i = 0; tl.has_tensor(mtmd_string_format("a.gen.flow.blk.%d.attn_q.weight", i)); ++i) {
        // The suffix defaults to "weight"; name("ln1", "bias") for block 0 gives
        // "a.gen.flow.blk.0.ln1.bias".
        const auto name = [&](const char * part, const char * suffix = "weight") {
            return mtmd_string_format("a.gen.flow.blk.%d.%s.%s", i, part, suffix);
        };
        mtmd_layer l;
        l.ln_1_w = tl.require(name("ln1"));
        l.ln_1_b = tl.require(name("ln1", "bias"));
        l.q_w = tl.require(name("attn_q"));
        l.k_w = tl.require(name("attn_k"));
        l.v_w = tl.require(name("attn_v"));
        l.o_w = tl.require(name("attn_out"));
        l.ln_2_w = tl.require(name("ln2"));
        l.ln_2_b = tl.require(name("ln2", "bias"));
        l.ff_up_w = tl.require(name("ffn_up"));
        l.ff_up_b = tl.require(name("ffn_up", "bias"));
        l.ff_gate_w = tl.require(name("ffn_gate"));
        l.ff_gate_b = tl.require(name("ffn_gate", "bias"));
        l.ff_down_w = tl.require(name("ffn_down"));
        l.ff_down_b = tl.require(name("ffn_down", "bias"));
        model.music3_flow_layers.push_back(l);
    }
    load_snake_vae_decoder(tl, model);

    // P is the width the transformer blocks work at and C the output channels of the condition
    // convolution. Both come from the file, so the check below tests that the tensors fit one
    // another rather than fixed widths.
    const int64_t P = proj_in->ne[1];
    const int64_t C = cond_w->ne[2];
    // Width of the joined input: with C = 512 it is 768, which the square pre weight must keep and
    // proj_in must take down or up to P.
    const int64_t side = C + 256;
    // Follows the data through the network: layer weights (one more than there are heads), a
    // three-tap condition convolution from E to C, side to side, side to P, P to 128 and 128 to
    // 128. The time path starts from two values per frequency and must also end at P. The vocoder
    // needs a factor of 512, 64 latent channels and one output channel.
    const bool dit_ok =
        !model.music3_flow_layers.empty() && layer_w->ne[0] == head->ne[2] + 1 && cond_w->ne[0] == 3 &&
        cond_w->ne[1] == E && pre->ne[0] == side && pre->ne[1] == side && proj_in->ne[0] == side &&
        proj_out->ne[0] == P && proj_out->ne[1] == 128 && post->ne[0] == 128 && post->ne[1] == 128 &&
        cond_b->ne[0] == C && time_in_w->ne[0] == 2 * time_freq->ne[0] && time_in_w->ne[1] == time_out_w->ne[0] &&
        time_in_w->ne[1] == time_in_b->ne[0] && time_out_w->ne[1] == P && time_out_b->ne[0] == P && P % 64 == 0 &&
        up_factor(model.vae_dec_blocks) == 512 && latent_width(model) == 64 && model.vae_dec_conv_out_w->ne[2] == 1;
    if (!dit_ok) {
        refuse(mtmd_string_format("%s: minimax_music3: unexpected DiT or vocoder layout\n", FUNC));
    }
}

// Each name uses keep's default, so one that is missing ends the load. Optional tensors have to go
// through keep directly.
void keep_all(mtmd_tensor_loader & tl, mtmd_model & model, std::initializer_list<const char *> names) {
    for (const char * n : names) {
        keep(tl, model, n);
    }
}

// Fills the token and speaker embedding layers and the two conformer stacks that stand before and
// after the up-sampling layer.
void load_chatterbox_flow(mtmd_tensor_loader & tl, mtmd_model & model) {
    keep_all(tl, model,
             {"a.gen.flow.input_embedding.weight", "a.gen.flow.spk_embed_affine_layer.weight",
              "a.gen.flow.spk_embed_affine_layer.bias", "a.gen.fenc.embed.out.0.weight", "a.gen.fenc.embed.out.0.bias",
              "a.gen.fenc.embed.out.1.weight", "a.gen.fenc.embed.out.1.bias",
              "a.gen.fenc.pre_lookahead_layer.conv1.weight", "a.gen.fenc.pre_lookahead_layer.conv1.bias",
              "a.gen.fenc.pre_lookahead_layer.conv2.weight", "a.gen.fenc.pre_lookahead_layer.conv2.bias"});
    // Used for both stacks. The attention norm's weight marks block i as present, and the list is
    // cleared first so that a second load does not append to the first.
    const auto conformers = [&](const char * p, std::vector<mtmd_conformer_block> & out) {
        out.clear();
        for (int i = 0; tl.has_tensor(mtmd_string_format("%s.%d.norm_mha.weight", p, i)); ++i) {
            mtmd_conformer_block b;
            load_conformer_block(tl, mtmd_string_format("%s.%d", p, i), b);
            out.push_back(b);
        }
    };
    conformers("a.gen.fenc.encoders", model.chatterbox_fenc_encoders);
    keep_all(tl, model,
             {"a.gen.fenc.up_layer.conv.weight", "a.gen.fenc.up_layer.conv.bias", "a.gen.fenc.up_embed.out.0.weight",
              "a.gen.fenc.up_embed.out.0.bias", "a.gen.fenc.up_embed.out.1.weight", "a.gen.fenc.up_embed.out.1.bias"});
    conformers("a.gen.fenc.up_encoders", model.chatterbox_fenc_up_encoders);
    keep_all(tl, model,
             {"a.gen.fenc.after_norm.weight", "a.gen.fenc.after_norm.bias", "a.gen.flow.encoder_proj.weight",
              "a.gen.flow.encoder_proj.bias"});
}

void load_chatterbox_estimator(mtmd_tensor_loader & tl, mtmd_model & model) {
    keep_all(tl, model,
             {"a.gen.est.time_mlp.linear_1.weight", "a.gen.est.time_mlp.linear_1.bias",
              "a.gen.est.time_mlp.linear_2.weight", "a.gen.est.time_mlp.linear_2.bias"});
    // The one optional tensor here. Code that uses it must look it up and handle its absence,
    // since named_tensors then has no entry for it.
    keep(tl, model, "a.gen.est.time_embed_mixer.weight", false);
    load_unet_stage(tl, "a.gen.est.down_blocks.0", model.chatterbox_est_down_block, true);
    model.chatterbox_est_mid_blocks.clear();
    // The first index is the stage and the 0 after it the first part inside that stage, so the
    // probe asks whether stage i has begun. There is exactly one down stage and one up stage, and
    // any number of these between them.
    for (int i = 0; tl.has_tensor(mtmd_string_format("a.gen.est.mid_blocks.%d.0.block1.block.0.weight", i)); ++i) {
        mtmd_unet_stage s;
        load_unet_stage(tl, mtmd_string_format("a.gen.est.mid_blocks.%d", i), s, false);
        model.chatterbox_est_mid_blocks.push_back(s);
    }
    load_unet_stage(tl, "a.gen.est.up_blocks.0", model.chatterbox_est_up_block, true);
    load_conv_block(tl, "a.gen.est.final_block", model.chatterbox_est_final_block);
    keep_all(tl, model, {"a.gen.est.final_proj.weight", "a.gen.est.final_proj.bias"});
}

void load_chatterbox_hift(mtmd_tensor_loader & tl, mtmd_model & model) {
    keep_all(tl, model,
             {"a.gen.hift.conv_pre.weight", "a.gen.hift.conv_pre.bias", "a.gen.hift.conv_post.weight",
              "a.gen.hift.conv_post.bias"});
    model.chatterbox_hift_stages.clear();
    // A stage joins tensors from four separately numbered lists of the file. The first three use
    // the stage index itself; the resblocks need the conversion below.
    for (int i = 0; tl.has_tensor(mtmd_string_format("a.gen.hift.ups.%d.weight", i)); ++i) {
        mtmd_hift_stage s;
        // The probe in the loop head only tests for presence; the handle is obtained here.
        s.up_w = tl.require(mtmd_string_format("a.gen.hift.ups.%d.weight", i));
        s.up_b = tl.require(mtmd_string_format("a.gen.hift.ups.%d.bias", i));
        s.source_down_w = tl.require(mtmd_string_format("a.gen.hift.source_downs.%d.weight", i));
        s.source_down_b = tl.require(mtmd_string_format("a.gen.hift.source_downs.%d.bias", i));
        load_snake_resblock(tl, mtmd_string_format("a.gen.hift.source_resblocks.%d", i), s.source_resblock);
        s.resblocks.resize(3);
        for (int n = 0; n < 3; ++n) {
            // The file numbers the resblocks in one flat run, three to a stage, so stage 2 takes
            // 6, 7 and 8.
            load_snake_resblock(tl, mtmd_string_format("a.gen.hift.resblocks.%d", 3 * i + n), s.resblocks[(size_t) n]);
        }
        model.chatterbox_hift_stages.push_back(s);
    }
    // the odd entries of the condition network are its activations, which hold no weights
    model.chatterbox_hift_f0_condnet.clear();
    // Entries 0, 2 and 4 give three pairs, so pair n comes from file index 2n. The scan ends at
    // the first missing even index.
    for (int i = 0; tl.has_tensor(mtmd_string_format("a.gen.hift.f0_predictor.condnet.%d.weight", i)); i += 2) {
        nabla_tensor * w = tl.require(mtmd_string_format("a.gen.hift.f0_predictor.condnet.%d.weight", i));
        nabla_tensor * b = tl.require(mtmd_string_format("a.gen.hift.f0_predictor.condnet.%d.bias", i));
        model.chatterbox_hift_f0_condnet.emplace_back(w, b);
    }
    keep_all(tl, model, {"a.gen.hift.f0_predictor.classifier.weight", "a.gen.hift.f0_predictor.classifier.bias"});
}

void load_chatterbox_tokenizer(mtmd_tensor_loader & tl, mtmd_model & model) {
    keep_all(tl, model,
             {"a.s3tok.encoder.conv1.weight", "a.s3tok.encoder.conv1.bias", "a.s3tok.encoder.conv2.weight",
              "a.s3tok.encoder.conv2.bias"});
    model.chatterbox_s3tok_blocks.clear();
    for (int i = 0; tl.has_tensor(mtmd_string_format("a.s3tok.encoder.blocks.%d.attn_ln.weight", i)); ++i) {
        const std::string b = mtmd_string_format("a.s3tok.encoder.blocks.%d", i);
        // Suffixes carry their own leading dot, since b ends in the block number.
        const auto r = [&](const char * suffix) { return tl.require(b + suffix); };
        mtmd_s3tok_block k;
        k.attn_ln_w = r(".attn_ln.weight");
        k.attn_ln_b = r(".attn_ln.bias");
        k.attn_query_w = r(".attn.query.weight");
        k.attn_query_b = r(".attn.query.bias");
        // Query, value and output have a bias, but the key does not, and neither does the fsmn
        // block below. Requiring one for them would make the load fail.
        k.attn_key_w = r(".attn.key.weight");
        k.attn_value_w = r(".attn.value.weight");
        k.attn_value_b = r(".attn.value.bias");
        k.attn_fsmn_block_w = r(".attn.fsmn_block.weight");
        k.attn_out_w = r(".attn.out.weight");
        k.attn_out_b = r(".attn.out.bias");
        k.mlp_ln_w = r(".mlp_ln.weight");
        k.mlp_ln_b = r(".mlp_ln.bias");
        k.mlp_0_w = r(".mlp.0.weight");
        k.mlp_0_b = r(".mlp.0.bias");
        k.mlp_2_w = r(".mlp.2.weight");
        k.mlp_2_b = r(".mlp.2.bias");
        model.chatterbox_s3tok_blocks.push_back(k);
    }
    keep_all(tl, model,
             {"a.s3tok.quantizer._codebook.project_down.weight", "a.s3tok.quantizer._codebook.project_down.bias"});
}

// A name shorter than the prefix does not match, because the comparison stops at its terminating
// zero.
bool has_prefix(const char * name, const char * prefix) { return std::strncmp(name, prefix, strlen(prefix)) == 0; }

// The language model and the harmonic source are found by name. A tensor the common prelude
// already took (a post norm under "a.gen.code.") keeps that handle instead of a second request.
void keep_chatterbox_named(mtmd_tensor_loader & tl, mtmd_model & model) {
    // Has to come after the other chatterbox loaders, so that what they requested is found in the
    // data context. What gets stored is the handle from there or from the loader, not t itself,
    // which belongs to the metadata context.
    for (nabla_tensor * t = nabla_get_first_tensor(tl.meta()); t != nullptr; t = nabla_get_next_tensor(tl.meta(), t)) {
        if (!has_prefix(t->name, "a.gen.code.") && !has_prefix(t->name, "a.gen.t3.") &&
            !has_prefix(t->name, "a.gen.hift.m_source.")) {
            continue;
        }
        nabla_tensor * taken = nabla_get_tensor(model.ctx_data.get(), t->name);
        model.named_tensors[t->name] = taken != nullptr ? taken : tl.require(t->name);
    }
}

// Reads a voice part that must be f32 with `width` values in its rows (any width when 0) and at
// most `max_dims` dimensions.
std::vector<float> read_voice_part(mtmd_tensor_loader & tl, const char * name, int64_t width, int max_dims) {
    // Type and shape are checked on the metadata before any data is read. The null test stands
    // first, as the others dereference t.
    const nabla_tensor * t = nabla_get_tensor(tl.meta(), name);
    if (t == nullptr || t->type != NABLA_TYPE_F32 || (width > 0 && t->ne[0] != width) || nabla_n_dims(t) > max_dims) {
        refuse(mtmd_string_format("%s: invalid voice tensor %s\n", FUNC, name));
    }
    return tl.read_f32_vector(name);
}

// Voices of four tensors: "voice.<v>" its embedding, "voice.<v>.ref_tokens", ".ref_feat" (80 mel bins a
// row) and ".ref_spk" (a 192-value speaker vector); all stay in host memory.
void read_chatterbox_voices(mtmd_tensor_loader & tl, mtmd_model & model, int64_t width) {
    const nabf_context * file = tl.file();
    const int64_t n = nabf_get_n_tensors(file);
    const size_t prefix_len = strlen("voice.");
    for (int64_t i = 0; i < n; ++i) {
        const char * name = nabf_get_tensor_name(file, i);
        // A bare "voice." has no voice name left after the prefix and is skipped.
        if (strlen(name) <= prefix_len || !mtmd_is_voice_tensor(name)) {
            continue;
        }
        std::string v = name + prefix_len;
        // ".ref_tokens" is 11 characters long, so the size test makes sure that a name remains in
        // front of it. After a match v is the voice name alone: "voice.a.ref_tokens" becomes "a".
        if (v.size() > 11 && strip_suffix(v, ".ref_tokens")) {
            // Token ids are stored as f32; width 0 accepts any row length, as the number of tokens
            // differs between voices.
            const std::vector<float> values = read_voice_part(tl, name, 0, 4);
            std::vector<int32_t> & tokens = model.voices[v].ref_tokens;
            tokens.clear();
            for (const float x : values) {
                // a value with no 32-bit integer part cannot be a token id
                if (!std::isfinite(x) || x < -2147483648.0f || x >= 2147483648.0f) {
                    refuse(mtmd_string_format("%s: invalid voice tensor %s\n", FUNC, name));
                }
                // The cast drops a fraction, so 12.9 becomes 12. Outside the range tested above it
                // would be undefined behaviour.
                tokens.push_back((int32_t) x);
            }
        } else if (strip_suffix(v, ".ref_feat")) {
            model.voices[v].ref_feat = read_voice_part(tl, name, 80, 4);
        } else if (strip_suffix(v, ".ref_spk")) {
            model.voices[v].ref_spk = read_voice_part(tl, name, 192, 4);
        } else {
            // A name without one of the three suffixes is the embedding, whose rows must be as
            // wide as the output embedding table passed in as width.
            model.voices[v].embedding = read_voice_part(tl, name, width, 2);
        }
    }
    for (const auto & kv : model.voices) {
        const mtmd_gen_voice & voice = kv.second;
        // Two feature rows of 80 values belong to each token, hence 160: 50 tokens need 8000
        // values, which is 100 rows. An empty token list is refused separately, since 0 features
        // would match it.
        if (voice.embedding.empty() || voice.ref_tokens.empty() ||
            voice.ref_feat.size() != 160 * voice.ref_tokens.size() || voice.ref_spk.empty()) {
            refuse(mtmd_string_format("%s: incomplete voice %s\n", FUNC, kv.first.c_str()));
        }
    }
}

void load_chatterbox(mtmd_tensor_loader & tl, mtmd_model & model) {
    load_chatterbox_flow(tl, model);
    load_chatterbox_estimator(tl, model);
    load_chatterbox_hift(tl, model);
    load_chatterbox_tokenizer(tl, model);
    // Must precede the lookup below, because this scan is what puts the output embedding into
    // named_tensors.
    keep_chatterbox_named(tl, model);
    // find is used because operator[] would insert a null handle under a missing name.
    const auto out_embd = model.named_tensors.find("a.gen.code.out_embd.weight");
    if (out_embd == model.named_tensors.end()) {
        refuse(mtmd_string_format("%s: unable to find tensor %s\n", FUNC, "a.gen.code.out_embd.weight"));
    }
    // Entries left from an earlier load would otherwise take part in the completeness check.
    model.voices.clear();
    read_chatterbox_voices(tl, model, out_embd->second->ne[0]);
    // A file without voices is accepted; only the log line is left out.
    if (!model.voices.empty()) {
        mtmd_log_voice_count(model);
    }
}

}   // namespace

// False means that the projector type has no loader here, not that loading failed; a failure
// leaves as an exception.
bool mtmd_load_flow_tensors(mtmd_tensor_loader & tl, mtmd_model & model) {
    switch (model.proj_type) {
        case PROJECTOR_TYPE_YUE2_GEN: load_yue2(tl, model); return true;
        case PROJECTOR_TYPE_VOXCPM2_GEN: load_voxcpm2(tl, model); return true;
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN: load_music3(tl, model); return true;
        case PROJECTOR_TYPE_CHATTERBOX: load_chatterbox(tl, model); return true;
        default: return false;
    }
}

// Prepares transposed copies of the voxcpm2 up-sampling kernels in host memory. It is all or
// nothing: either every block gets a copy or voxcpm2_vae_up_t stays empty, and an empty list is a
// normal result.
void mtmd_model_lay_out_weights(mtmd_model & model) {
    // Dropped first, as these pointers refer to tensors owned by ctx_laid_out. Clearing everything
    // up front also means that no early return leaves copies of a previous model.
    model.voxcpm2_vae_up_t.clear();
    model.voxcpm2_vae_on_device = false;
    model.laid_out_buffer.reset();
    model.ctx_laid_out.reset();
    const std::vector<mtmd_snake_vae_block> & blocks = model.voxcpm2_vae_blocks;
    if (model.proj_type != PROJECTOR_TYPE_VOXCPM2_GEN || blocks.empty()) {
        return;
    }
    const nabla_backend_buffer_t first = blocks[0].up_w != nullptr ? blocks[0].up_w->buffer : nullptr;
    // Set before the checks that may return, so it holds even when no copy is made. Only the first
    // block's buffer is consulted.
    model.voxcpm2_vae_on_device = first != nullptr && !nabla_backend_buffer_is_host(first);
    for (const mtmd_snake_vae_block & b : blocks) {
        // The copy below treats the data as plain floats in host memory, so a single quantized,
        // unallocated or device-held kernel rules out the whole step.
        if (b.up_w == nullptr || b.up_w->type != NABLA_TYPE_F32 || b.up_w->buffer == nullptr ||
            !nabla_backend_buffer_is_host(b.up_w->buffer)) {
            return;
        }
    }
    // The context holds tensor descriptions only, one per block with room for one more; no_alloc
    // leaves the data to the backend buffer allocated below.
    nabla_init_params params = {(blocks.size() + 1) * nabla_tensor_overhead(), nullptr, true};
    model.ctx_laid_out.reset(nabla_init(params));
    std::vector<nabla_tensor *> up_t;
    for (const mtmd_snake_vae_block & b : blocks) {
        const nabla_tensor * w = b.up_w;
        // A kernel of 16 taps, 256 outputs and 512 inputs becomes 4096 rows of 512, so each row
        // holds all input channels for one tap and output.
        up_t.push_back(nabla_new_tensor_2d(model.ctx_laid_out.get(), NABLA_TYPE_F32, w->ne[2], w->ne[0] * w->ne[1]));
    }
    model.laid_out_buffer.reset(nabla_backend_alloc_ctx_tensors_from_buft(
        model.ctx_laid_out.get(), nabla_backend_buffer_get_type(blocks[0].up_w->buffer)));
    if (model.laid_out_buffer == nullptr) {
        // The descriptions have no memory behind them without the buffer, so they go too.
        model.ctx_laid_out.reset();
        return;   // the graph rearranges the weights itself
    }
    // Both vectors are reused from block to block and resized to each kernel.
    std::vector<float> src;
    std::vector<float> dst;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const nabla_tensor * w = blocks[i].up_w;
        const int64_t k = w->ne[0];
        const int64_t c_out = w->ne[1];
        const int64_t c_in = w->ne[2];
        src.resize((size_t) nabla_nelements(w));
        dst.resize(src.size());
        nabla_backend_tensor_get(w, src.data(), 0, src.size() * sizeof(float));
        // (k, o, i) -> (i, o, k): input channels innermost, taps outermost
        for (int64_t ic = 0; ic < c_in; ++ic) {
            for (int64_t o = 0; o < c_out; ++o) {
                for (int64_t t = 0; t < k; ++t) {
                    // With k = 4, c_out = 2 and c_in = 3, the element t = 1, o = 1, ic = 2 moves
                    // from index 1 + 4 * (1 + 2 * 2) = 21 to 2 + 3 * (1 + 2 * 1) = 11.
                    dst[(size_t) (ic + c_in * (o + c_out * t))] = src[(size_t) (t + k * (o + c_out * ic))];
                }
            }
        }
        nabla_backend_tensor_set(up_t[i], dst.data(), 0, dst.size() * sizeof(float));
    }
    // Assigned last, so the model never lists a copy that has not been filled.
    model.voxcpm2_vae_up_t = up_t;
}
