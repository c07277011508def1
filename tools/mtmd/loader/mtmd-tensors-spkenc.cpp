// The tensors of the speaker and codec encoders that come beside a speech generator: speaker
// embedders, codec encoders with their quantizers, and the VAE encoder of voxcpm2.
#include "mtmd-load-tensors.h"
#include "base/mtmd-log.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fills the model's slots with the weights of one speaker or codec encoder, chosen by the model's
// projector type. The entry point at the end switches on that type and runs one loader, which asks
// the tensor loader for tensors by file name and stores the returned pointers in the model. Some
// loaders have a fixed list of names, while others walk or probe the file to learn what it holds.
// A few then compare shapes, counts or presence and throw on a mismatch. For a type it does not
// handle, the entry point returns false and leaves the model untouched, so a caller can tell that
// from a failed load.
const char * const FUNC = "load_tensors";

// Being noreturn, it needs no return or else branch after it: a failed check leaves the loader by
// exception, and the entry point's "return true" is not reached.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

void load_qwen3tts_spkenc(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.conv1d_1_w = tl.require("a.conv1d.0.weight");
    model.conv1d_1_b = tl.require("a.conv1d.0.bias");
    // Layer i lives in file block i + 1: block 0 is the input convolution. Layers grow one by one
    // so that a count beyond the file fails on its first missing tensor, not on the allocation.
    model.layers.clear();
    for (int32_t i = 0; i < model.hparams.n_layer; ++i) {
        // With n_layer = 3 the passes read a.blk.1, a.blk.2 and a.blk.3 into layers 0, 1 and 2.
        const int b = i + 1;
        model.layers.emplace_back();
        // Taken after emplace_back, because growing the vector may move its elements. The
        // reference must not be used past this pass.
        mtmd_layer & l = model.layers.back();
        const auto name = [&](const char * part, const char * suffix) {
            return mtmd_string_format("a.blk.%d.%s.%s", b, part, suffix);
        };
        l.conv_pw1_w = tl.require(name("conv_pw1", "weight"));
        l.conv_pw1_b = tl.require(name("conv_pw1", "bias"));
        l.conv_pw2_w = tl.require(name("conv_pw2", "weight"));
        l.conv_pw2_b = tl.require(name("conv_pw2", "bias"));
        l.se_conv1_w = tl.require(name("se_conv1", "weight"));
        l.se_conv1_b = tl.require(name("se_conv1", "bias"));
        l.se_conv2_w = tl.require(name("se_conv2", "weight"));
        l.se_conv2_b = tl.require(name("se_conv2", "bias"));
        // Sized before the inner loop, which writes by index. The file numbers these convolutions
        // res2.0 to res2.6 within each block.
        l.res2_w.assign(7, nullptr);
        l.res2_b.assign(7, nullptr);
        for (int j = 0; j < 7; ++j) {
            l.res2_w[(size_t) j] = tl.require(mtmd_string_format("a.blk.%d.res2.%d.weight", b, j));
            l.res2_b[(size_t) j] = tl.require(mtmd_string_format("a.blk.%d.res2.%d.bias", b, j));
        }
    }
    model.conv_out_w = tl.require("a.conv_out.weight");
    model.conv_out_b = tl.require("a.conv_out.bias");
    model.asp_attn_w = tl.require("a.asp_attn.weight");
    model.asp_attn_b = tl.require("a.asp_attn.bias");
    model.asp_tdnn_w = tl.require("a.asp_tdnn.weight");
    model.asp_tdnn_b = tl.require("a.asp_tdnn.bias");
    model.mm_fc_w = tl.require("mm.a.fc.weight");
    model.mm_fc_b = tl.require("mm.a.fc.bias");
}

void load_moshi(mtmd_tensor_loader & tl, mtmd_model & model) {
    load_seanet(tl, model.hparams, model.seanet, false);
    model.codec_downsample_w = tl.require("a.downsample.conv.weight");
    model.rvq_first_in_proj_w = tl.require("a.codec.vq.first.in_proj.weight");
    model.rvq_first_codebook = tl.require("a.codec.vq.first.codebook.weight");
    model.rvq_rest_in_proj_w = tl.require("a.codec.vq.rest.in_proj.weight");
    model.rvq_rest_codebook = tl.require("a.codec.vq.rest.codebook.weight");
    model.mm_a_code_embd = tl.require("mm.a.code_embd.weight");
    // The third dimension counts codebooks. The first codebook has a tensor of its own, so the
    // embeddings need one slice more than the "rest" tensor: 31 remaining codebooks call for 32
    // slices.
    if (model.mm_a_code_embd->ne[2] != model.rvq_rest_codebook->ne[2] + 1) {
        refuse(mtmd_string_format("%s: the input code embeddings do not match the codebooks\n", FUNC));
    }
}

void load_zonos3_spkenc(mtmd_tensor_loader & tl, mtmd_model & model) {
    // The names are not listed in code. Each tensor in the file whose name starts with the prefix
    // is loaded and stored under its full file name, so a graph must look tensors up by that name.
    const nabf_context * file = tl.file();
    const int64_t n = nabf_get_n_tensors(file);
    for (int64_t i = 0; i < n; ++i) {
        const char * name = nabf_get_tensor_name(file, i);
        // 6 is the length of "a.spk.", which makes this a prefix test. The two numbers must change
        // together.
        if (std::strncmp(name, "a.spk.", 6) == 0) {
            model.spk_tensors[name] = tl.require(name);
        }
    }
    // The walk takes whatever it finds and so cannot notice a gap. These two names are tested by
    // hand, which also refuses a file with no speaker tensors at all.
    if (model.spk_tensors.count("a.spk.proj.weight") == 0 || model.spk_tensors.count("a.spk.linear.weight") == 0) {
        refuse(mtmd_string_format("%s: zonos3: missing speaker encoder tensors\n", FUNC));
    }
}

void load_voxcpm2_spkenc(mtmd_tensor_loader & tl, mtmd_model & model) {
    const std::string e = "a.vae.enc";
    model.vae_enc_conv_in_w = tl.require(e + ".conv_in.weight");
    model.vae_enc_conv_in_b = tl.require(e + ".conv_in.bias");
    // Running product of the block strides. It starts at 1 so that the first block's stride is
    // taken over unchanged.
    int64_t r = 1;
    bool fits = true;
    // The block count comes from the file: the loop probes the down-sampling weight and stops at
    // the first index that lacks it. Blocks numbered after a gap are not read.
    for (int i = 0; tl.has_tensor(mtmd_string_format("%s.blk.%d.down.weight", e.c_str(), i)); ++i) {
        const std::string b = e + ".blk." + std::to_string(i);
        mtmd_vae_enc_block block;
        for (int j = 0; j < 3; ++j) {
            block.res_units.push_back(load_snake_res_unit(tl, b + ".res." + std::to_string(j)));
        }
        block.snake_alpha = tl.require(b + ".snake.alpha");
        block.snake_beta = tl.require(b + ".snake.beta");
        block.down_w = tl.require(b + ".down.weight");
        block.down_b = tl.require(b + ".down.bias");
        model.vae_enc_blocks.push_back(block);
        // a product past any stride the check can accept is already a mismatch; stop it growing
        const int64_t stride = block.down_w->ne[0] / 2;
        // The stride is taken as half the kernel width, so widths 4, 10 and 16 give 2, 5 and 8,
        // and r becomes 80. Both factors are held to 2^20, which keeps a product within 2^40 and
        // clear of int64 overflow. Once fits is false it stays false, and r no longer matters.
        if (fits && stride >= 0 && stride <= (1 << 20) && r <= (1 << 20)) {
            r *= stride;
        } else {
            fits = false;
        }
    }
    model.vae_enc_fc_mu_w = tl.require(e + ".fc_mu.weight");
    model.vae_enc_fc_mu_b = tl.require(e + ".fc_mu.bias");
    // fits is tested first, since r is only meaningful while it holds. With r = 80 the left side
    // is 320, which must equal the product derived from the hyperparameters. The last condition
    // pins the third dimension of the fc_mu weight to 64.
    if (!fits || 4 * r != mtmd_checked_dims_product(model.hparams) || model.vae_enc_fc_mu_w->ne[2] != 64) {
        refuse(mtmd_string_format("%s: voxcpm2: unexpected AudioVAE encoder layout\n", FUNC));
    }
}

void load_fish_s2_spkenc(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.dac_entry_w = tl.require("a.codec.enc.entry.weight");
    model.dac_entry_b = tl.require("a.codec.enc.entry.bias");
    // All four blocks are created up front and the vector is not resized afterwards, so the
    // reference taken in each pass stays valid. The same holds for the three residual units inside
    // a block.
    model.dac_blocks.assign(4, mtmd_dac_block());
    for (int i = 0; i < 4; ++i) {
        mtmd_dac_block & b = model.dac_blocks[(size_t) i];
        const auto name = [&](const char * part, const char * suffix) {
            return mtmd_string_format("a.codec.enc.blk.%d.%s.%s", i, part, suffix);
        };
        b.snake.alpha = tl.require(name("snake", "alpha"));
        b.snake.beta = tl.require(name("snake", "beta"));
        b.conv_w = tl.require(name("conv", "weight"));
        b.conv_b = tl.require(name("conv", "bias"));
        b.res_units.assign(3, mtmd_dac_res_unit());
        for (int j = 0; j < 3; ++j) {
            mtmd_dac_res_unit & u = b.res_units[(size_t) j];
            // Captures both loop counters, so block 2, unit 1 asks for names such as
            // a.codec.enc.blk.2.res.1.conv1.weight.
            const auto unit = [&](const char * part, const char * suffix) {
                return mtmd_string_format("a.codec.enc.blk.%d.res.%d.%s.%s", i, j, part, suffix);
            };
            u.act1.alpha = tl.require(unit("act1", "alpha"));
            u.act1.beta = tl.require(unit("act1", "beta"));
            u.conv1_w = tl.require(unit("conv1", "weight"));
            u.conv1_b = tl.require(unit("conv1", "bias"));
            u.act2.alpha = tl.require(unit("act2", "alpha"));
            u.act2.beta = tl.require(unit("act2", "beta"));
            u.conv2_w = tl.require(unit("conv2", "weight"));
            u.conv2_b = tl.require(unit("conv2", "bias"));
        }
    }
    model.dac_post_snake_alpha = tl.require("a.codec.enc.post_snake.alpha");
    model.dac_post_snake_beta = tl.require("a.codec.enc.post_snake.beta");
    model.dac_post_conv_w = tl.require("a.codec.enc.post_conv.weight");
    model.dac_post_conv_b = tl.require("a.codec.enc.post_conv.bias");
    model.codec_convnext_blocks.assign(2, mtmd_codec_up_block());
    for (size_t i = 0; i < 2; ++i) {
        load_convnext_block(tl, "a.codec.down", i, true, model.codec_convnext_blocks[i]);
    }
    model.codec_tfm_output_norm = tl.require("a.codec.pre_norm.weight");
    // The transformer layers are not requested here, only their count is checked: any n_layer
    // other than 12 is refused.
    if (model.hparams.n_layer != 12) {
        refuse(mtmd_string_format("%s: fish_s2_spkenc expects %d transformer layers\n", FUNC, 12));
    }
    model.rvq_first_in_proj_w = tl.require("a.codec.vq.first.in_proj.weight");
    model.rvq_first_in_proj_b = tl.require("a.codec.vq.first.in_proj.bias");
    // Two sets of codebooks are loaded. Those under a.codec.vq go to the enc_ slots, while the
    // plain rvq codebook slots are filled from a.gen.wav.quant below. load_moshi fills those plain
    // slots from a.codec.vq, so the same slot has a different source per type.
    model.enc_rvq_first_codebook = tl.require("a.codec.vq.first.codebook.weight");
    model.rvq_rest_in_proj_w = tl.require("a.codec.vq.rest.in_proj.weight");
    model.rvq_rest_in_proj_b = tl.require("a.codec.vq.rest.in_proj.bias");
    model.enc_rvq_rest_codebook = tl.require("a.codec.vq.rest.codebook.weight");
    model.rvq_first_codebook = tl.require("a.gen.wav.quant.first.codebook.weight");
    model.rvq_rest_codebook = tl.require("a.gen.wav.quant.rest.codebook.weight");
    model.code_embd = tl.require("a.gen.code.embd.weight");
    model.code_out_embd = tl.require("a.gen.code.out_embd.weight");
}

void load_chatterbox_spkenc(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.spk_head_conv1_w = tl.require("a.spk.head.conv1.weight");
    load_batch_norm(tl, "a.spk.head.bn1", model.spk_head_bn1);
    load_res_conv_block(tl, "a.spk.head.layer1.0", model.spk_head_layer1[0]);
    load_res_conv_block(tl, "a.spk.head.layer1.1", model.spk_head_layer1[1]);
    load_res_conv_block(tl, "a.spk.head.layer2.0", model.spk_head_layer2[0]);
    load_res_conv_block(tl, "a.spk.head.layer2.1", model.spk_head_layer2[1]);
    model.spk_head_conv2_w = tl.require("a.spk.head.conv2.weight");
    load_batch_norm(tl, "a.spk.head.bn2", model.spk_head_bn2);
    model.spk_xvec_tdnn_w = tl.require("a.spk.xvector.tdnn.linear.weight");
    load_batch_norm(tl, "a.spk.xvector.tdnn.nonlinear.batchnorm", model.spk_xvec_tdnn_bn);
    // The file counts these blocks from 1 and the slots from 0: i = 0 reads block1 and transit1
    // into spk_xvec_blocks[0].
    for (int i = 0; i < 3; ++i) {
        load_cam_dense_block(tl, mtmd_string_format("a.spk.xvector.block%d", i + 1),
                             mtmd_string_format("a.spk.xvector.transit%d", i + 1), model.spk_xvec_blocks[(size_t) i]);
    }
    load_batch_norm(tl, "a.spk.xvector.out_nonlinear.batchnorm", model.spk_xvec_out_bn);
    model.spk_xvec_dense_w = tl.require("a.spk.xvector.dense.linear.weight");
    load_batch_norm(tl, "a.spk.xvector.dense.nonlinear.batchnorm", model.spk_xvec_dense_bn);
    // Collects two families of tensors by prefix, with 5 and 7 as the lengths of the prefixes.
    // They are kept under their file names. If the file has none, the loop adds nothing and raises
    // no error here.
    for (nabla_tensor * t = nabla_get_first_tensor(tl.meta()); t != nullptr; t = nabla_get_next_tensor(tl.meta(), t)) {
        if (std::strncmp(t->name, "a.ve.", 5) == 0 || std::strncmp(t->name, "a.cenc.", 7) == 0) {
            model.named_tensors[t->name] = tl.require(t->name);
        }
    }
}

}   // namespace

bool mtmd_load_spkenc_tensors(mtmd_tensor_loader & tl, mtmd_model & model) {
    switch (model.proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC: load_qwen3tts_spkenc(tl, model); return true;
        // Shares the seanet encoder and the down-sampling convolution with moshi, but ends in a
        // speaker projection where moshi loads quantizer tensors.
        case PROJECTOR_TYPE_POCKETTTS_SPKENC:
            load_seanet(tl, model.hparams, model.seanet, false);
            model.codec_downsample_w = tl.require("a.downsample.conv.weight");
            model.speaker_proj_w = tl.require("a.speaker_proj.weight");
            return true;
        case PROJECTOR_TYPE_MOSHI: load_moshi(tl, model); return true;
        case PROJECTOR_TYPE_ZONOS3_SPKENC: load_zonos3_spkenc(tl, model); return true;
        case PROJECTOR_TYPE_VOXCPM2_SPKENC: load_voxcpm2_spkenc(tl, model); return true;
        case PROJECTOR_TYPE_FISH_S2_SPKENC: load_fish_s2_spkenc(tl, model); return true;
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: load_chatterbox_spkenc(tl, model); return true;
        default: return false;
    }
}
