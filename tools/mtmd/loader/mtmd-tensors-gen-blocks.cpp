// Loaders of the recurring blocks of the speech generators and their encoders: normalisations,
// activations, convolution and residual units, attention blocks and the codec stacks. The request
// order of each block is its load order.
#include "mtmd-load-tensors.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fills the tensor fields of the recurring model blocks by building each tensor's name from a
// prefix and asking the loader for it. Small loaders for a norm, a snake activation or a
// convolution pair are composed into larger ones, up to whole decoders. Repeated parts are found
// either by probing numbered names until one is missing, or by running to a count from the
// hyper-parameters or the caller. Probing loops append to their lists, while the loops with a
// given count clear theirs first. Tensors fetched with require must exist; those requested with a
// false flag may stay null, so users of the model have to test them.
std::string num(size_t i) { return std::to_string(i); }

// "<prefix>.blk.<i>.<part>.<suffix>", the per-layer spelling of the codec transformers.
std::string blk(const char * prefix, size_t i, const char * part, const char * suffix) {
    // The index is narrowed to int to match %d. For example, blk("a.gen.wav.tfm", 2, "attn_q",
    // "weight") gives "a.gen.wav.tfm.blk.2.attn_q.weight".
    return mtmd_string_format("%s.blk.%d.%s.%s", prefix, (int) i, part, suffix);
}

}   // namespace

// The running statistics are mandatory, but weight and bias are looked up independently and either
// may end up null. Code that applies the norm has to test each one before using it.
void load_batch_norm(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_batch_norm & out) {
    out.running_mean = tl.require(prefix + ".running_mean");
    out.running_var = tl.require(prefix + ".running_var");
    out.weight = tl.request_tensor(prefix + ".weight", false);
    out.bias = tl.request_tensor(prefix + ".bias", false);
}

// Both parameters are mandatory here. Blocks that carry only an alpha, as in load_snake_resblock,
// read it directly and do not go through this loader.
mtmd_snake load_snake(mtmd_tensor_loader & tl, const std::string & prefix) {
    mtmd_snake s;
    s.alpha = tl.require(prefix + ".alpha");
    s.beta = tl.require(prefix + ".beta");
    return s;
}

// The names go from position 0 to position 2. Nothing is requested for position 1, so a tensor
// stored there would not be picked up.
void load_conv_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_conv_block & out) {
    out.conv0_w = tl.require(prefix + ".block.0.weight");
    out.conv0_b = tl.require(prefix + ".block.0.bias");
    out.conv2_w = tl.require(prefix + ".block.2.weight");
    out.conv2_b = tl.require(prefix + ".block.2.bias");
}

// The main path of two convolutions with their norms is mandatory, and only the shortcut branch
// may be missing.
void load_res_conv_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_res_conv_block & out) {
    out.conv1_w = tl.require(prefix + ".conv1.weight");
    load_batch_norm(tl, prefix + ".bn1", out.bn1);
    out.conv2_w = tl.require(prefix + ".conv2.weight");
    load_batch_norm(tl, prefix + ".bn2", out.bn2);
    // The presence of this weight decides whether the block has a shortcut at all, so it is
    // requested as optional and tested before the norm at position 1 is touched.
    out.shortcut_w = tl.request_tensor(prefix + ".shortcut.0.weight", false);
    if (out.shortcut_w != nullptr) {
        // Once the convolution exists, the running statistics of its norm become mandatory.
        // Without the convolution, shortcut_bn keeps whatever the caller passed in.
        load_batch_norm(tl, prefix + ".shortcut.1", out.shortcut_bn);
    }
}

// Reads a run of dense layers and then the transition that follows them. The transition has its
// own prefix because its name does not extend that of the block.
void load_cam_dense_block(mtmd_tensor_loader & tl, const std::string & block_prefix, const std::string & transit_prefix,
                          mtmd_cam_dense_block & out) {
    // Layer numbers start at 1 here, unlike the other probing loops, which start at 0. The first
    // missing number ends the run: with tdnnd1, tdnnd2 and tdnnd4 in the file, two layers are
    // loaded.
    for (size_t n = 1;; ++n) {
        const std::string l = block_prefix + ".tdnnd" + num(n);
        if (!tl.has_tensor(l + ".linear1.weight")) {
            break;
        }
        // The record is built locally and appended only when its last tensor has been found, so a
        // missing tensor leaves no half-filled layer in the list.
        mtmd_cam_dense_layer layer;
        load_batch_norm(tl, l + ".nonlinear1.batchnorm", layer.bn1);
        layer.linear1_w = tl.require(l + ".linear1.weight");
        load_batch_norm(tl, l + ".nonlinear2.batchnorm", layer.bn2);
        layer.cam_local_w = tl.require(l + ".cam_layer.linear_local.weight");
        layer.cam_linear1_w = tl.require(l + ".cam_layer.linear1.weight");
        layer.cam_linear1_b = tl.require(l + ".cam_layer.linear1.bias");
        layer.cam_linear2_w = tl.require(l + ".cam_layer.linear2.weight");
        layer.cam_linear2_b = tl.require(l + ".cam_layer.linear2.bias");
        out.dense_layers.push_back(layer);
    }
    // The transition is read however many layers the loop found, including none.
    load_batch_norm(tl, transit_prefix + ".nonlinear.batchnorm", out.transit_bn);
    out.transit_w = tl.require(transit_prefix + ".linear.weight");
}

// All eight tensors are mandatory. Callers that load a numbered run probe "<prefix>.dw.weight"
// first and call this only for an index that exists.
mtmd_dw_conv_block load_dw_conv_block(mtmd_tensor_loader & tl, const std::string & prefix) {
    mtmd_dw_conv_block b;
    b.dw_w = tl.require(prefix + ".dw.weight");
    b.dw_b = tl.require(prefix + ".dw.bias");
    b.norm_w = tl.require(prefix + ".norm.weight");
    b.norm_b = tl.require(prefix + ".norm.bias");
    b.pw1_w = tl.require(prefix + ".pw1.weight");
    b.pw1_b = tl.require(prefix + ".pw1.bias");
    b.pw2_w = tl.require(prefix + ".pw2.weight");
    b.pw2_b = tl.require(prefix + ".pw2.bias");
    return b;
}

// Every tensor is mandatory. The positional projection has a weight but no bias of its own, and
// the two positional bias tensors are stored without a ".weight" or ".bias" suffix.
void load_conformer_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_conformer_block & out) {
    // Each suffix brings its own leading dot, so the prefix must not end in one.
    const auto r = [&](const char * suffix) { return tl.require(prefix + suffix); };
    out.norm_mha_w = r(".norm_mha.weight");
    out.norm_mha_b = r(".norm_mha.bias");
    out.q_w = r(".self_attn.linear_q.weight");
    out.q_b = r(".self_attn.linear_q.bias");
    out.k_w = r(".self_attn.linear_k.weight");
    out.k_b = r(".self_attn.linear_k.bias");
    out.v_w = r(".self_attn.linear_v.weight");
    out.v_b = r(".self_attn.linear_v.bias");
    out.pos_w = r(".self_attn.linear_pos.weight");
    out.pos_bias_u = r(".self_attn.pos_bias_u");
    out.pos_bias_v = r(".self_attn.pos_bias_v");
    out.out_w = r(".self_attn.linear_out.weight");
    out.out_b = r(".self_attn.linear_out.bias");
    out.norm_ff_w = r(".norm_ff.weight");
    out.norm_ff_b = r(".norm_ff.bias");
    out.ff1_w = r(".feed_forward.w_1.weight");
    out.ff1_b = r(".feed_forward.w_1.bias");
    out.ff2_w = r(".feed_forward.w_2.weight");
    out.ff2_b = r(".feed_forward.w_2.bias");
}

// Appends one unit for each index found. The two activations and the two convolutions of a unit
// share that index, and only an alpha is read for each activation.
void load_snake_resblock(mtmd_tensor_loader & tl, const std::string & prefix,
                         std::vector<mtmd_snake_resblock_unit> & out) {
    for (size_t i = 0;; ++i) {
        const std::string n = "." + num(i);
        // The first convolution stands for the whole unit. If convs1.0 and convs1.1 exist, units 0
        // and 1 are loaded, and a missing activation or second convolution in either is then an
        // error rather than the end of the list.
        if (!tl.has_tensor(prefix + ".convs1" + n + ".weight")) {
            break;
        }
        mtmd_snake_resblock_unit u;
        u.act1_alpha = tl.require(prefix + ".activations1" + n + ".alpha");
        u.act2_alpha = tl.require(prefix + ".activations2" + n + ".alpha");
        u.conv1_w = tl.require(prefix + ".convs1" + n + ".weight");
        u.conv1_b = tl.require(prefix + ".convs1" + n + ".bias");
        u.conv2_w = tl.require(prefix + ".convs2" + n + ".weight");
        u.conv2_b = tl.require(prefix + ".convs2" + n + ".bias");
        out.push_back(u);
    }
}

// The tensors are requested as two activation and convolution pairs, each activation before its
// convolution, and all of them are mandatory.
mtmd_snake_res_unit load_snake_res_unit(mtmd_tensor_loader & tl, const std::string & prefix) {
    mtmd_snake_res_unit u;
    u.snake1 = load_snake(tl, prefix + ".snake1");
    u.conv1_w = tl.require(prefix + ".conv1.weight");
    u.conv1_b = tl.require(prefix + ".conv1.bias");
    u.snake2 = load_snake(tl, prefix + ".snake2");
    u.conv2_w = tl.require(prefix + ".conv2.weight");
    u.conv2_b = tl.require(prefix + ".conv2.bias");
    return u;
}

// The query, key and value projections have no bias, while the output projection, the norms and
// both feed-forward layers do. The norm names jump from norm1 to norm3, and no norm2 is requested.
void load_basic_transformer_block(mtmd_tensor_loader & tl, const std::string & prefix,
                                  mtmd_basic_transformer_block & out) {
    const auto r = [&](const char * suffix) { return tl.require(prefix + suffix); };
    out.norm1_w = r(".norm1.weight");
    out.norm1_b = r(".norm1.bias");
    out.to_q_w = r(".attn1.to_q.weight");
    out.to_k_w = r(".attn1.to_k.weight");
    out.to_v_w = r(".attn1.to_v.weight");
    out.to_out_w = r(".attn1.to_out.0.weight");
    out.to_out_b = r(".attn1.to_out.0.bias");
    out.norm3_w = r(".norm3.weight");
    out.norm3_b = r(".norm3.bias");
    out.ff_proj_w = r(".ff.net.0.proj.weight");
    out.ff_proj_b = r(".ff.net.0.proj.bias");
    out.ff_out_w = r(".ff.net.2.weight");
    out.ff_out_b = r(".ff.net.2.bias");
}

// Unlike the shortcut in load_res_conv_block, the residual convolution is mandatory, so a block
// stored without one cannot be loaded here.
void load_resnet_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_resnet_block & out) {
    load_conv_block(tl, prefix + ".block1", out.block1);
    load_conv_block(tl, prefix + ".block2", out.block2);
    out.mlp_w = tl.require(prefix + ".mlp.1.weight");
    out.mlp_b = tl.require(prefix + ".mlp.1.bias");
    out.res_conv_w = tl.require(prefix + ".res_conv.weight");
    out.res_conv_b = tl.require(prefix + ".res_conv.bias");
}

// A stage is numbered by position: 0 is the resnet block, 1 the list of transformer blocks and 2
// the sampler. The sampler is not probed for, so the caller has to know whether the stage has one.
void load_unet_stage(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_unet_stage & out, bool has_sampler) {
    load_resnet_block(tl, prefix + ".0", out.resnet);
    for (size_t n = 0;; ++n) {
        const std::string t = prefix + ".1." + num(n);
        // Probing the first norm lets the number of transformer blocks differ between stages, and
        // a stage with none is accepted.
        if (!tl.has_tensor(t + ".norm1.weight")) {
            break;
        }
        mtmd_basic_transformer_block b;
        load_basic_transformer_block(tl, t, b);
        out.transformers.push_back(b);
    }
    // Without a sampler both fields are left as the caller passed them.
    if (has_sampler) {
        out.sampler_w = tl.require(prefix + ".2.weight");
        out.sampler_b = tl.require(prefix + ".2.bias");
    }
}

// Reads the decoder from its input to its output under one fixed prefix. The number of blocks
// comes from the file and not from the hyper-parameters.
void load_snake_vae_decoder(mtmd_tensor_loader & tl, mtmd_model & model) {
    const std::string v = "a.gen.vae";
    // The input projection is optional, and its weight and bias are looked up separately, so each
    // has its own null state.
    model.vae_dec_in_proj_w = tl.request_tensor(v + ".in_proj.weight", false);
    model.vae_dec_in_proj_b = tl.request_tensor(v + ".in_proj.bias", false);
    model.vae_dec_conv_in_w = tl.require(v + ".conv_in.weight");
    model.vae_dec_conv_in_b = tl.require(v + ".conv_in.bias");
    for (size_t c = 0;; ++c) {
        // The upsampling weight marks the existence of a block. Everything else in that block is
        // then mandatory.
        if (!tl.has_tensor(mtmd_string_format("%s.blk.%d.up.weight", v.c_str(), (int) c))) {
            break;
        }
        const std::string k = v + ".blk." + num(c);
        mtmd_snake_vae_block b;
        b.snake = load_snake(tl, k + ".snake");
        b.up_w = tl.require(k + ".up.weight");
        b.up_b = tl.require(k + ".up.bias");
        // The unit count is fixed at three and not probed. A block with only two units fails on
        // "res.2.snake1.alpha", and a fourth unit would never be requested.
        for (size_t u = 0; u < 3; ++u) {
            b.res_units.push_back(load_snake_res_unit(tl, k + ".res." + num(u)));
        }
        model.vae_dec_blocks.push_back(b);
    }
    model.vae_dec_post_snake = load_snake(tl, v + ".post_snake");
    model.vae_dec_conv_out_w = tl.require(v + ".conv_out.weight");
    // Only the output convolution may lack a bias; the input convolution above must have one.
    model.vae_dec_conv_out_b = tl.request_tensor(v + ".conv_out.bias", false);
    // The probing loop ends in the same way for a finished list and for one that never began, so a
    // file without block 0 has to be caught here.
    if (model.vae_dec_blocks.empty()) {
        throw std::runtime_error(mtmd_string_format("%s: no VAE decoder blocks\n", "operator ()"));
    }
}

// Lists sized by a hyper-parameter grow one record at a time as each is filled: a count beyond the
// file fails on its first missing tensor, not on a huge allocation.
void load_seanet(mtmd_tensor_loader & tl, const mtmd_hparams & hparams, mtmd_seanet & out, bool decoder) {
    // Both directions share one layout and the flag changes only the names: block 0 starts at
    // "a.gen.wav.seanet.blk.0" for the decoder and at "a.seanet.blk.0" for the encoder.
    const char * s = decoder ? "a.gen.wav.seanet" : "a.seanet";
    const std::string p = s;
    out.conv_in_w = tl.require(p + ".conv_in.weight");
    out.conv_in_b = tl.require(p + ".conv_in.bias");
    out.conv_out_w = tl.require(p + ".conv_out.weight");
    out.conv_out_b = tl.require(p + ".conv_out.bias");
    out.blocks.clear();
    // The count is clamped before the cast, because -1 turned into size_t would become a huge
    // bound. A negative or zero count gives an empty list.
    for (size_t i = 0; i < (size_t) std::max(0, hparams.seanet_n_stage); ++i) {
        out.blocks.emplace_back();
        // The reference is taken after the append and used only within this pass, since the next
        // append may move the records.
        mtmd_seanet_block & b = out.blocks.back();
        b.res_conv1_w = tl.require(blk(s, i, "res_conv1", "weight"));
        b.res_conv1_b = tl.require(blk(s, i, "res_conv1", "bias"));
        b.res_conv2_w = tl.require(blk(s, i, "res_conv2", "weight"));
        b.res_conv2_b = tl.require(blk(s, i, "res_conv2", "bias"));
        b.scale_conv_w = tl.require(blk(s, i, "scale_conv", "weight"));
        b.scale_conv_b = tl.require(blk(s, i, "scale_conv", "bias"));
    }
}

// Reads the quantiser, the pre-convolution, the transformer, the upsampling blocks and the DAC
// stack, in that order. The list sizes come from model.hparams, which must be filled in
// beforehand. The flag decides only whether the projections and the pre-convolution may be
// missing; the codebooks are mandatory either way.
void load_codec_decoder(mtmd_tensor_loader & tl, mtmd_model & model, bool projections_required) {
    const bool f = projections_required;
    const mtmd_hparams & hp = model.hparams;
    // the decoder knows the dilations of three residual units per block only
    if (hp.codec_n_res_units > 3) {
        // This runs before the first request, so no tensor field has been changed when it throws.
        // A count of 3 passes and 4 stops here.
        throw std::runtime_error(mtmd_string_format("%s: a DAC block has at most 3 residual units, not %d\n",
                                                    "load_tensors", hp.codec_n_res_units));
    }
    // With the flag false, each tensor requested with f may come back null, independently of the
    // others.
    model.rvq_first_in_proj_w = tl.request_tensor("a.gen.wav.quant.first.in_proj.weight", f);
    model.rvq_first_out_proj_w = tl.request_tensor("a.gen.wav.quant.first.out_proj.weight", f);
    model.rvq_first_codebook = tl.require("a.gen.wav.quant.first.codebook.weight");
    model.rvq_rest_in_proj_w = tl.request_tensor("a.gen.wav.quant.rest.in_proj.weight", f);
    model.rvq_rest_out_proj_w = tl.request_tensor("a.gen.wav.quant.rest.out_proj.weight", f);
    model.rvq_rest_codebook = tl.require("a.gen.wav.quant.rest.codebook.weight");
    model.codec_pre_conv_w = tl.request_tensor("a.gen.wav.pre_conv.weight", f);
    model.codec_pre_conv_b = tl.request_tensor("a.gen.wav.pre_conv.bias", f);
    model.codec_tfm_in_proj_w = tl.request_tensor("a.gen.wav.tfm.in_proj.weight", f);
    model.codec_tfm_in_proj_b = tl.request_tensor("a.gen.wav.tfm.in_proj.bias", f);
    model.codec_tfm_out_proj_w = tl.request_tensor("a.gen.wav.tfm.out_proj.weight", f);
    model.codec_tfm_out_proj_b = tl.request_tensor("a.gen.wav.tfm.out_proj.bias", f);
    model.codec_tfm_output_norm = tl.require("a.gen.wav.tfm.output_norm.weight");

    const char * t = "a.gen.wav.tfm";
    model.codec_tfm_layers.clear();
    for (size_t i = 0; i < (size_t) std::max(0, hp.codec_tfm_n_layer); ++i) {
        model.codec_tfm_layers.emplace_back();
        mtmd_layer & l = model.codec_tfm_layers.back();
        // These layers have a gated feed-forward part and norms without bias, unlike the layers
        // that load_codec_upsample reads under the same prefix.
        l.q_w = tl.require(blk(t, i, "attn_q", "weight"));
        l.k_w = tl.require(blk(t, i, "attn_k", "weight"));
        l.v_w = tl.require(blk(t, i, "attn_v", "weight"));
        l.o_w = tl.require(blk(t, i, "attn_out", "weight"));
        l.ln_1_w = tl.require(blk(t, i, "ln1", "weight"));
        l.ln_2_w = tl.require(blk(t, i, "ln2", "weight"));
        l.ls_1 = tl.require(blk(t, i, "ls1", "weight"));
        l.ls_2 = tl.require(blk(t, i, "ls2", "weight"));
        l.ff_gate_w = tl.require(blk(t, i, "ffn_gate", "weight"));
        l.ff_up_w = tl.require(blk(t, i, "ffn_up", "weight"));
        l.ff_down_w = tl.require(blk(t, i, "ffn_down", "weight"));
    }

    const char * up = "a.gen.wav.up";
    model.codec_convnext_blocks.clear();
    for (size_t i = 0; i < (size_t) std::max(0, hp.codec_n_up_blocks); ++i) {
        model.codec_convnext_blocks.emplace_back();
        // Passing true also requests the block's own convolution, for example
        // "a.gen.wav.up.blk.0.conv.weight".
        load_convnext_block(tl, up, i, true, model.codec_convnext_blocks.back());
    }

    model.dac_entry_w = tl.require("a.gen.wav.dac.entry.weight");
    model.dac_entry_b = tl.require("a.gen.wav.dac.entry.bias");
    const char * dac = "a.gen.wav.dac";
    model.dac_blocks.clear();
    for (size_t i = 0; i < (size_t) std::max(0, hp.codec_n_dac_blocks); ++i) {
        model.dac_blocks.emplace_back();
        mtmd_dac_block & b = model.dac_blocks.back();
        b.snake.alpha = tl.require(blk(dac, i, "snake", "alpha"));
        b.snake.beta = tl.require(blk(dac, i, "snake", "beta"));
        b.conv_w = tl.require(blk(dac, i, "conv", "weight"));
        b.conv_b = tl.require(blk(dac, i, "conv", "bias"));
        b.res_units.clear();
        // Each DAC block gets the same number of residual units, already limited to three by the
        // check at the top.
        for (size_t j = 0; j < (size_t) std::max(0, hp.codec_n_res_units); ++j) {
            b.res_units.emplace_back();
            mtmd_dac_res_unit & u = b.res_units.back();
            // The name carries two indices, which the blk helper cannot spell. Unit 2 of block 1
            // gives "a.gen.wav.dac.blk.1.res.2.conv1.weight".
            const auto name = [&](const char * part, const char * suffix) {
                return mtmd_string_format("a.gen.wav.dac.blk.%d.res.%d.%s.%s", (int) i, (int) j, part, suffix);
            };
            u.act1.alpha = tl.require(name("act1", "alpha"));
            u.act1.beta = tl.require(name("act1", "beta"));
            u.conv1_w = tl.require(name("conv1", "weight"));
            u.conv1_b = tl.require(name("conv1", "bias"));
            u.act2.alpha = tl.require(name("act2", "alpha"));
            u.act2.beta = tl.require(name("act2", "beta"));
            u.conv2_w = tl.require(name("conv2", "weight"));
            u.conv2_b = tl.require(name("conv2", "bias"));
        }
    }
    model.dac_post_snake_alpha = tl.require("a.gen.wav.dac.post_snake.alpha");
    model.dac_post_snake_beta = tl.require("a.gen.wav.dac.post_snake.beta");
    model.dac_post_conv_w = tl.require("a.gen.wav.dac.post_conv.weight");
    model.dac_post_conv_b = tl.require("a.gen.wav.dac.post_conv.bias");
}

// When with_conv is false the convolution fields are not touched, so they keep what the caller's
// record held. The other tensors are mandatory in both cases.
void load_convnext_block(mtmd_tensor_loader & tl, const char * prefix, size_t index, bool with_conv,
                         mtmd_codec_up_block & out) {
    if (with_conv) {
        out.conv_w = tl.require(blk(prefix, index, "conv", "weight"));
        out.conv_b = tl.require(blk(prefix, index, "conv", "bias"));
    }
    out.dwconv_w = tl.require(blk(prefix, index, "dwconv", "weight"));
    out.dwconv_b = tl.require(blk(prefix, index, "dwconv", "bias"));
    out.norm_w = tl.require(blk(prefix, index, "norm", "weight"));
    out.norm_b = tl.require(blk(prefix, index, "norm", "bias"));
    out.pw1_w = tl.require(blk(prefix, index, "pw1", "weight"));
    out.pw1_b = tl.require(blk(prefix, index, "pw1", "bias"));
    out.pw2_w = tl.require(blk(prefix, index, "pw2", "weight"));
    out.pw2_b = tl.require(blk(prefix, index, "pw2", "bias"));
    // The layer scale is stored without a ".weight" suffix, so its name is formatted here instead
    // of through blk.
    out.gamma = tl.require(mtmd_string_format("%s.blk.%d.gamma", prefix, (int) index));
}

// Loads the upsampling weight, the decoder side of the SEANet and a transformer whose depth the
// caller supplies. The SEANet takes its stage count from model.hparams, so that has to be set
// first.
void load_codec_upsample(mtmd_tensor_loader & tl, mtmd_model & model, int32_t n_layer) {
    model.upsample_w = tl.require("a.gen.wav.upsample.weight");
    load_seanet(tl, model.hparams, model.seanet, true);
    // load_codec_decoder uses the same name prefix but fills codec_tfm_layers. These layers go to
    // gen_tfm_layers, so the two lists do not overwrite each other.
    const char * t = "a.gen.wav.tfm";
    model.gen_tfm_layers.clear();
    for (size_t b = 0; b < (size_t) std::max(0, n_layer); ++b) {
        model.gen_tfm_layers.emplace_back();
        mtmd_layer & l = model.gen_tfm_layers.back();
        // Here the norms have biases and the feed-forward part has no gate, so ff_gate_w is not
        // set.
        l.ln_1_w = tl.require(blk(t, b, "ln1", "weight"));
        l.ln_1_b = tl.require(blk(t, b, "ln1", "bias"));
        l.q_w = tl.require(blk(t, b, "attn_q", "weight"));
        l.k_w = tl.require(blk(t, b, "attn_k", "weight"));
        l.v_w = tl.require(blk(t, b, "attn_v", "weight"));
        l.o_w = tl.require(blk(t, b, "attn_out", "weight"));
        l.ls_1 = tl.require(blk(t, b, "ls1", "weight"));
        l.ln_2_w = tl.require(blk(t, b, "ln2", "weight"));
        l.ln_2_b = tl.require(blk(t, b, "ln2", "bias"));
        l.ff_up_w = tl.require(blk(t, b, "ffn_up", "weight"));
        l.ff_down_w = tl.require(blk(t, b, "ffn_down", "weight"));
        l.ls_2 = tl.require(blk(t, b, "ls2", "weight"));
    }
}
