/*
 * Describes, for a set of speech model types, the tensors a tiny test file must hold: name, small
 * shape, whether the loader insists on it, and the error expected without it.
 * projector_fixture_types_gen returns one entry per type, pairing its name with an optional key
 * writer and a function of the dimensions. Calling that function fills a gen_tensor_list through
 * the gen_* block writers and hands the vector out with take(). Call order becomes list order, and
 * several writers patch entries they have just appended by position, so adding or moving a tensor
 * can shift what they hit. The flow types are appended to the same result.
 */
#pragma once
// The projector fixture descriptions of the speech generators, their speaker and codec encoders
// and the table-driven front ends, with one tensor-set writer per generator building block.
// projector-fixtures.h includes it once the file builder is complete; include that header instead.
//
// Every tensor is f32 and tiny except where a shape check names an exact size (a head of 2948
// rows, a 736 x 735 resampler, heads of 98 and 36).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// Collects the tensor descriptions of one generator model; all f32.
class gen_tensor_list {
public:
    // Appends a required tensor and returns the list, so calls can be chained. The shape is taken
    // by value and moved into the entry; it defaults to one dimension of 4 where the description
    // needs no particular size. `absent_error` carries the message expected when the tensor is
    // left out, and stays empty where no specific text is claimed.
    gen_tensor_list & req(const std::string & name, std::vector<int64_t> ne = {4}, const std::string & slot = "",
                          const std::string & absent_error = "") {
        t_.push_back({name, NABLA_TYPE_F32, std::move(ne), true, slot, absent_error});
        return *this;
    }
    // Takes no error text, because leaving out an optional tensor is normally not a failure. Where
    // its absence does break a group, the caller sets absent_error on the entry afterwards, as
    // gen_lfm3a_codec_layer does.
    gen_tensor_list & opt(const std::string & name, std::vector<int64_t> ne = {4}, const std::string & slot = "") {
        t_.push_back({name, NABLA_TYPE_F32, std::move(ne), false, slot, ""});
        return *this;
    }
    // A table read straight into host memory, no model tensor.
    gen_tensor_list & host(const std::string & name, std::vector<int64_t> ne, const std::string & absent_error = "") {
        // The fixed slot string "host" is what sets these entries apart. The entry is still marked
        // required, and the shape has no default, so each caller must spell it out.
        t_.push_back({name, NABLA_TYPE_F32, std::move(ne), true, "host", absent_error});
        return *this;
    }
    // Either required or optional.
    gen_tensor_list & maybe(bool required, const std::string & name, std::vector<int64_t> ne = {4},
                            const std::string & slot = "") {
        // Both branches move `ne`, but only the chosen one runs, so the shape is moved once. No
        // error text can be passed this way: a required entry made here has an empty absent_error.
        return required ? req(name, std::move(ne), slot) : opt(name, std::move(ne), slot);
    }
    // Lets the shared helper append the ordinary transformer layers straight into this list, then
    // forces the type to f32. The loop runs over the whole list rather than just the new entries,
    // which changes nothing for the others since req, opt and host already write f32.
    gen_tensor_list & common_layers(const char * prefix, const projector_dims & d) {
        projector_layer_tensors(t_, prefix, d);
        for (projector_tensor_desc & t : t_) {
            t.type = NABLA_TYPE_F32;
        }
        return *this;
    }
    // Moves the entries out, so the list is empty afterwards. Call it last, as the return value of
    // a description.
    std::vector<projector_tensor_desc> take() { return std::move(t_); }
    // Gives write access for patching entries after they were appended. A reference or iterator
    // taken from it is invalidated once a later req, opt or host makes the vector grow, so the
    // callers index afresh or finish patching before they append again.
    std::vector<projector_tensor_desc> & all() { return t_; }

private:
    std::vector<projector_tensor_desc> t_;
};

// Takes int64_t so that the int loop counters and the uint32_t layer counts used here both convert
// without losing a value.
inline std::string gen_num(int64_t i) { return std::to_string(i); }

// The tensor sets of the building blocks, in the loaders' request order.
inline void gen_batch_norm(gen_tensor_list & t, const std::string & p, bool affine = true) {
    t.req(p + ".running_mean").req(p + ".running_var");
    if (affine) {
        t.opt(p + ".weight").opt(p + ".bias");
    }
}
inline void gen_snake(gen_tensor_list & t, const std::string & p) { t.req(p + ".alpha").req(p + ".beta"); }
// Indices 0 and 2 are positions in a sequence of steps; the step at 1 contributes no tensor, which
// is why the numbering skips it.
inline void gen_conv_block(gen_tensor_list & t, const std::string & p) {
    for (const char * s : {".block.0.weight", ".block.0.bias", ".block.2.weight", ".block.2.bias"}) {
        t.req(p + s);
    }
}
// The caller decides whether the block has a shortcut. When it does, the shortcut weight is
// optional but the running statistics of its batch norm are still listed as required, so the two
// halves of the shortcut differ in this list.
inline void gen_res_conv_block(gen_tensor_list & t, const std::string & p, bool shortcut) {
    t.req(p + ".conv1.weight");
    gen_batch_norm(t, p + ".bn1");
    t.req(p + ".conv2.weight");
    gen_batch_norm(t, p + ".bn2");
    if (shortcut) {
        t.opt(p + ".shortcut.0.weight");
        gen_batch_norm(t, p + ".shortcut.1");
    }
}
// Lists 14 tensors: four for each of the two batch norms, the marker between them, and five for
// the cam_layer. The first batch norm stands before the marker, so its position in the list does
// not show whether the layer counts as present.
inline void gen_cam_dense_layer(gen_tensor_list & t, const std::string & l) {
    gen_batch_norm(t, l + ".nonlinear1.batchnorm");
    t.opt(l + ".linear1.weight");   // the marker: without it the list ends
    gen_batch_norm(t, l + ".nonlinear2.batchnorm");
    for (const char * s : {".cam_layer.linear_local.weight", ".cam_layer.linear1.weight", ".cam_layer.linear1.bias",
                           ".cam_layer.linear2.weight", ".cam_layer.linear2.bias"}) {
        t.req(l + s);
    }
}
// Layer names start at 1, not 0: with n_layers = 2 the block holds tdnnd1 and tdnnd2. The
// transition under `tr` follows the layers and has its own prefix, since it is not nested below
// the block.
inline void gen_cam_dense_block(gen_tensor_list & t, const std::string & b, const std::string & tr, int n_layers) {
    for (int n = 1; n <= n_layers; ++n) {
        gen_cam_dense_layer(t, b + ".tdnnd" + gen_num(n));
    }
    gen_batch_norm(t, tr + ".nonlinear.batchnorm");
    t.req(tr + ".linear.weight");
}
// Eight required tensors with empty slots and no error text. A caller that expects a specific
// message for a missing first weight has to patch it by name later, as the zonos3_gen description
// does.
inline void gen_dw_conv_block(gen_tensor_list & t, const std::string & p) {
    for (const char * s : {".dw.weight", ".dw.bias", ".norm.weight", ".norm.bias", ".pw1.weight", ".pw1.bias",
                           ".pw2.weight", ".pw2.bias"}) {
        t.req(p + s);
    }
}
// The table is a function-local static, built on first use and returned by const reference, so
// callers share one copy that stays valid until the program ends. It holds 19 suffixes in list
// order. Two irregularities matter when editing: linear_pos has a weight but no bias, and the two
// pos_bias names carry no ".weight" ending.
inline const std::vector<const char *> & gen_conformer_suffixes() {
    static const std::vector<const char *> s = {".norm_mha.weight",
                                                ".norm_mha.bias",
                                                ".self_attn.linear_q.weight",
                                                ".self_attn.linear_q.bias",
                                                ".self_attn.linear_k.weight",
                                                ".self_attn.linear_k.bias",
                                                ".self_attn.linear_v.weight",
                                                ".self_attn.linear_v.bias",
                                                ".self_attn.linear_pos.weight",
                                                ".self_attn.pos_bias_u",
                                                ".self_attn.pos_bias_v",
                                                ".self_attn.linear_out.weight",
                                                ".self_attn.linear_out.bias",
                                                ".norm_ff.weight",
                                                ".norm_ff.bias",
                                                ".feed_forward.w_1.weight",
                                                ".feed_forward.w_1.bias",
                                                ".feed_forward.w_2.weight",
                                                ".feed_forward.w_2.bias"};
    return s;
}
inline void gen_conformer_block(gen_tensor_list & t, const std::string & p) {
    for (const char * s : gen_conformer_suffixes()) {
        t.req(p + s);
    }
}
// One unit `i` of a block, spread over four parallel groups: i = 2 gives activations1.2,
// activations2.2, convs1.2 and convs2.2. The activations have alpha but no beta, so gen_snake
// cannot be used here. The first convolution's weight is the single optional entry of the six.
inline void gen_snake_resblock_unit(gen_tensor_list & t, const std::string & p, int i) {
    const std::string n = "." + gen_num(i);
    t.req(p + ".activations1" + n + ".alpha").req(p + ".activations2" + n + ".alpha");
    t.opt(p + ".convs1" + n + ".weight").req(p + ".convs1" + n + ".bias");
    t.req(p + ".convs2" + n + ".weight").req(p + ".convs2" + n + ".bias");
}
// Eight required tensors: two pairs of alpha and beta, each followed by a convolution's weight and
// bias. Both the VAE decoder here and the voxcpm2 encoder are built from it.
inline void gen_snake_res_unit(gen_tensor_list & t, const std::string & p) {
    gen_snake(t, p + ".snake1");
    t.req(p + ".conv1.weight").req(p + ".conv1.bias");
    gen_snake(t, p + ".snake2");
    t.req(p + ".conv2.weight").req(p + ".conv2.bias");
}
// Writes exactly 13 tensors with norm1.weight first. gen_unet_stage counts back 13 entries to
// reach that one, so adding, removing or reordering a name here means changing the number there as
// well.
inline void gen_transformer_block(gen_tensor_list & t, const std::string & p) {
    for (const char * s :
         {".norm1.weight", ".norm1.bias", ".attn1.to_q.weight", ".attn1.to_k.weight", ".attn1.to_v.weight",
          ".attn1.to_out.0.weight", ".attn1.to_out.0.bias", ".norm3.weight", ".norm3.bias", ".ff.net.0.proj.weight",
          ".ff.net.0.proj.bias", ".ff.net.2.weight", ".ff.net.2.bias"}) {
        t.req(p + s);
    }
}
inline void gen_resnet_block(gen_tensor_list & t, const std::string & p) {
    gen_conv_block(t, p + ".block1");
    gen_conv_block(t, p + ".block2");
    for (const char * s : {".mlp.1.weight", ".mlp.1.bias", ".res_conv.weight", ".res_conv.bias"}) {
        t.req(p + s);
    }
}
// Children are numbered by role: ".0" is the resnet block, ".1.<n>" the transformers and ".2" the
// optional resampler. With n_transformers = 0 the ".1" group is simply absent.
inline void gen_unet_stage(gen_tensor_list & t, const std::string & p, int n_transformers, bool sampler) {
    gen_resnet_block(t, p + ".0");
    for (int n = 0; n < n_transformers; ++n) {
        gen_transformer_block(t, p + ".1." + gen_num(n));
        // The block above has just added 13 entries, so size() - 13 is its first one: if the list
        // had 12 entries before, it now has 25, and index 12 is norm1.weight. It must run before
        // anything else is appended.
        t.all()[t.all().size() - 13].required = false;   // the marker norm1.weight
    }
    if (sampler) {
        t.req(p + ".2.weight").req(p + ".2.bias");
    }
}
// Writes the input, `n_blocks` upsampling blocks and the output. Each block has 28 tensors: 2 for
// its snake, 2 for the up convolution and 3 x 8 for the residual units. The input projection and
// the output bias are optional; the other tensors outside the blocks are required.
inline void gen_vae_decoder(gen_tensor_list & t, int n_blocks) {
    const std::string v = "a.gen.vae";
    t.opt(v + ".in_proj.weight", {4}, "vae_dec_in_proj_w").opt(v + ".in_proj.bias", {4}, "vae_dec_in_proj_b");
    t.req(v + ".conv_in.weight", {4}, "vae_dec_conv_in_w").req(v + ".conv_in.bias", {4}, "vae_dec_conv_in_b");
    for (int c = 0; c < n_blocks; ++c) {
        const std::string k = v + ".blk." + gen_num(c);
        gen_snake(t, k + ".snake");
        // Only block 0 expects an error, because without its up.weight the decoder has no blocks
        // at all.
        t.req(k + ".up.weight", {4}, "", c == 0 ? "operator (): no VAE decoder blocks" : "");
        // Relies on up.weight being the newest entry, so it has to stay between the two req calls.
        // For c = 0 it leaves the entry required; for c = 1 and beyond it turns it optional.
        t.all().back().required = c == 0;   // a later marker only ends the list
        t.req(k + ".up.bias");
        for (int u = 0; u < 3; ++u) {
            gen_snake_res_unit(t, k + ".res." + gen_num(u));
        }
    }
    gen_snake(t, v + ".post_snake");
    t.req(v + ".conv_out.weight", {4}, "vae_dec_conv_out_w").opt(v + ".conv_out.bias", {4}, "vae_dec_conv_out_b");
}
// The `decoder` flag changes only the name prefix; the tensor set is the same for both directions.
// The count is 4 + 6 x n_stage, so three stages give 22 tensors and four give 28.
inline void gen_seanet(gen_tensor_list & t, int n_stage, bool decoder) {
    const std::string s = decoder ? "a.gen.wav.seanet" : "a.seanet";
    for (const char * n : {".conv_in.weight", ".conv_in.bias", ".conv_out.weight", ".conv_out.bias"}) {
        t.req(s + n);
    }
    for (int i = 0; i < n_stage; ++i) {
        const std::string b = s + ".blk." + gen_num(i) + ".";
        for (const char * part : {"res_conv1", "res_conv2", "scale_conv"}) {
            t.req(b + part + ".weight").req(b + part + ".bias");
        }
    }
}
// The codec decoder with its codebooks shaped by the caller; counts as the type's rules set them.
inline void gen_codec_decoder(gen_tensor_list & t, bool projections, int n_tfm, int n_up, int n_dac, int n_res,
                              std::vector<int64_t> first_codebook = {4, 8},
                              std::vector<int64_t> rest_codebook = {4, 8, 3}) {
    const std::string q = "a.gen.wav.quant.";
    t.maybe(projections, q + "first.in_proj.weight", {4}, "rvq_first_in_proj_w");
    t.maybe(projections, q + "first.out_proj.weight", {4}, "rvq_first_out_proj_w");
    // The default shapes read as 8 codes of width 4 for the first codebook, and three such tables
    // stacked for the rest. A caller with another code count has to change both shapes together.
    t.req(q + "first.codebook.weight", std::move(first_codebook), "rvq_first_codebook");
    t.maybe(projections, q + "rest.in_proj.weight", {4}, "rvq_rest_in_proj_w");
    t.maybe(projections, q + "rest.out_proj.weight", {4}, "rvq_rest_out_proj_w");
    t.req(q + "rest.codebook.weight", std::move(rest_codebook), "rvq_rest_codebook");
    t.maybe(projections, "a.gen.wav.pre_conv.weight", {4}, "codec_pre_conv_w");
    t.maybe(projections, "a.gen.wav.pre_conv.bias", {4}, "codec_pre_conv_b");
    t.maybe(projections, "a.gen.wav.tfm.in_proj.weight", {4}, "codec_tfm_in_proj_w");
    t.maybe(projections, "a.gen.wav.tfm.in_proj.bias", {4}, "codec_tfm_in_proj_b");
    t.maybe(projections, "a.gen.wav.tfm.out_proj.weight", {4}, "codec_tfm_out_proj_w");
    t.maybe(projections, "a.gen.wav.tfm.out_proj.bias", {4}, "codec_tfm_out_proj_b");
    t.req("a.gen.wav.tfm.output_norm.weight", {4}, "codec_tfm_output_norm");
    for (int i = 0; i < n_tfm; ++i) {
        const std::string b = "a.gen.wav.tfm.blk." + gen_num(i) + ".";
        for (const char * part :
             {"attn_q", "attn_k", "attn_v", "attn_out", "ln1", "ln2", "ls1", "ls2", "ffn_gate", "ffn_up", "ffn_down"}) {
            t.req(b + part + ".weight");
        }
    }
    for (int i = 0; i < n_up; ++i) {
        const std::string b = "a.gen.wav.up.blk." + gen_num(i) + ".";
        for (const char * part : {"conv", "dwconv", "norm", "pw1", "pw2"}) {
            t.req(b + part + ".weight").req(b + part + ".bias");
        }
        t.req(b + "gamma");
    }
    t.req("a.gen.wav.dac.entry.weight", {4}, "dac_entry_w").req("a.gen.wav.dac.entry.bias", {4}, "dac_entry_b");
    for (int i = 0; i < n_dac; ++i) {
        const std::string b = "a.gen.wav.dac.blk." + gen_num(i) + ".";
        t.req(b + "snake.alpha").req(b + "snake.beta").req(b + "conv.weight").req(b + "conv.bias");
        // Each unit adds eight tensors, so with n_res = 3 a block comes to 4 + 24 = 28.
        for (int j = 0; j < n_res; ++j) {
            const std::string u = b + "res." + gen_num(j) + ".";
            t.req(u + "act1.alpha").req(u + "act1.beta").req(u + "conv1.weight").req(u + "conv1.bias");
            t.req(u + "act2.alpha").req(u + "act2.beta").req(u + "conv2.weight").req(u + "conv2.bias");
        }
    }
    t.req("a.gen.wav.dac.post_snake.alpha", {4}, "dac_post_snake_alpha");
    t.req("a.gen.wav.dac.post_snake.beta", {4}, "dac_post_snake_beta");
    t.req("a.gen.wav.dac.post_conv.weight", {4}, "dac_post_conv_w");
    t.req("a.gen.wav.dac.post_conv.bias", {4}, "dac_post_conv_b");
}
// The transformer layers here differ from those of gen_codec_decoder under the same
// "a.gen.wav.tfm.blk" prefix: the norms have biases and there is no ffn_gate, which gives 12
// tensors a layer instead of 11. The two writers must therefore not be combined in one model,
// since their names would collide.
inline void gen_codec_upsample(gen_tensor_list & t, int n_layer, int n_stage) {
    t.req("a.gen.wav.upsample.weight", {4}, "upsample_w");
    gen_seanet(t, n_stage, true);
    for (int b = 0; b < n_layer; ++b) {
        const std::string p = "a.gen.wav.tfm.blk." + gen_num(b) + ".";
        t.req(p + "ln1.weight").req(p + "ln1.bias").req(p + "attn_q.weight").req(p + "attn_k.weight");
        t.req(p + "attn_v.weight").req(p + "attn_out.weight").req(p + "ls1.weight").req(p + "ln2.weight");
        t.req(p + "ln2.bias").req(p + "ffn_up.weight").req(p + "ffn_down.weight").req(p + "ls2.weight");
    }
}
// A snake-unit DAC stack under `p` ("a.codec.enc"): blocks of `n_res` units.
inline void gen_dac_blocks(gen_tensor_list & t, const std::string & p, int n_blocks, int n_res) {
    for (int i = 0; i < n_blocks; ++i) {
        const std::string b = p + ".blk." + gen_num(i) + ".";
        t.req(b + "snake.alpha").req(b + "snake.beta").req(b + "conv.weight").req(b + "conv.bias");
        for (int j = 0; j < n_res; ++j) {
            const std::string u = b + "res." + gen_num(j) + ".";
            t.req(u + "act1.alpha").req(u + "act1.beta").req(u + "conv1.weight").req(u + "conv1.bias");
            t.req(u + "act2.alpha").req(u + "act2.beta").req(u + "conv2.weight").req(u + "conv2.bias");
        }
    }
}
// Upsampling (or downsampling) blocks of eleven tensors under "<p>.blk.<i>."; `with_conv` false
// leaves out the resampling convolution.
inline void gen_up_blocks(gen_tensor_list & t, const std::string & p, int n, bool with_conv = true) {
    for (int i = 0; i < n; ++i) {
        const std::string b = p + ".blk." + gen_num(i) + ".";
        for (const char * part : {"conv", "dwconv", "norm", "pw1", "pw2"}) {
            // The part is turned into a std::string so that its text is compared, not its address.
            // The match is exact, so "dwconv" stays in the list and a block without its
            // convolution has 9 tensors instead of 11.
            if (!with_conv && std::string(part) == "conv") {
                continue;
            }
            t.req(b + part + ".weight").req(b + part + ".bias");
        }
        t.req(b + "gamma");
    }
}

// The per-layer gate every lfm3a_gen and drama3_gen backbone layer adds.
inline void gen_attn_gates(gen_tensor_list & t, const projector_dims & d) {
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        t.req("a.gen.code.blk." + gen_num(il) + ".attn_gate.weight", {4}, "layer." + gen_num(il) + ".attn_gate_w");
    }
}

// The reference encoder of qwen3tts_gen, absent from its minimal file.
inline void gen_qwen3tts_reference(gen_tensor_list & t, int n_layers) {
    t.req("a.gen.enc.quant.rest.codebook.weight", {4, 8, 3}, "ref_quant_rest_codebook");
    gen_seanet(t, 4, false);
    t.req("a.downsample.conv.weight", {4}, "codec_downsample_w");
    for (int i = 0; i < n_layers; ++i) {
        const std::string p = "a.gen.enc.tfm.blk." + gen_num(i) + ".";
        t.req(p + "ln1.weight").req(p + "ln1.bias").req(p + "attn_q.weight").req(p + "attn_k.weight");
        t.req(p + "attn_v.weight").req(p + "attn_out.weight").req(p + "ls1.weight").req(p + "ln2.weight");
        t.req(p + "ln2.bias").req(p + "ffn_up.weight").req(p + "ffn_down.weight").req(p + "ls2.weight");
    }
    t.req("a.gen.enc.quant.first.in_proj.weight", {4}, "ref_quant_first_in_proj");
    t.req("a.gen.enc.quant.first.codebook.weight", {4, 8}, "ref_quant_first_codebook");
    t.req("a.gen.enc.quant.rest.in_proj.weight", {4}, "ref_quant_rest_in_proj");
}

// One lfm3a_gen codec layer, a convolution layer or an attention layer.
inline void gen_lfm3a_codec_layer(gen_tensor_list & t, int i, bool conv, bool attn) {
    const std::string p = "a.gen.wav.tfm.blk." + gen_num(i) + ".";
    // The 7 is the number of required parts in the loop below. Everything from this index on
    // belongs to the conv or attention group, so a part added to that loop needs the same change
    // here.
    const size_t first_optional = t.all().size() + 7;
    for (const char * part : {"ln1", "attn_post_norm", "ln2", "ffn_post_norm", "ffn_gate", "ffn_up", "ffn_down"}) {
        t.req(p + part + ".weight");
    }
    if (conv) {
        for (const char * part : {"conv_pw1", "conv_dw", "conv_pw2"}) {
            t.opt(p + part + ".weight");
        }
    }
    if (attn) {
        // The shapes have to fit together: the norms of width 8 divide the 32 query rows into 4
        // groups and the 16 key rows into 2.
        t.opt(p + "attn_q.weight", {4, 32}).opt(p + "attn_k.weight", {4, 16}).opt(p + "attn_v.weight");
        t.opt(p + "attn_out.weight").opt(p + "attn_q_norm.weight", {8}).opt(p + "attn_k_norm.weight", {8});
        t.opt(p + "attn_gate.weight");
    }
    // a layer missing one tensor of its group is neither kind
    for (size_t k = first_optional; k < t.all().size(); ++k) {
        t.all()[k].absent_error =
            "load_tensors: codec layer " + gen_num(i) + " is neither a conv nor an attention block";
    }
}

// The tiny_voca g2p model: `n_layers` bidirectional GRU layers of hidden width h over width-d
// embeddings.
inline void gen_tiny_voca_g2p(gen_tensor_list & t, int n_layers, int64_t d, int64_t h) {
    t.host("a.gen.g2p.embed.weight", {d, 28}).host("a.gen.g2p.slot", {d, 2});
    for (int l = 0; l < n_layers; ++l) {
        for (const char * dir : {"", "_reverse"}) {
            const std::string s = "_l" + gen_num(l) + dir;
            // Layer 0 reads the embeddings of width d, later layers read both directions of the
            // layer below. The 3 * h rows stack the three weight sets of a GRU. With d = 4 and h =
            // 8, layer 0 has {4, 24} and layer 1 has {16, 24}.
            t.host("a.gen.g2p.gru.weight_ih" + s, {l == 0 ? d : 2 * h, 3 * h});
            t.host("a.gen.g2p.gru.weight_hh" + s, {h, 3 * h});
            t.host("a.gen.g2p.gru.bias_ih" + s, {3 * h, 1}).host("a.gen.g2p.gru.bias_hh" + s, {3 * h, 1});
        }
    }
    t.host("a.gen.g2p.out.weight", {2 * h, 70}).host("a.gen.g2p.out.bias", {70, 1});
}

// Declared ahead of their definitions because projector_fixture_in_gen_file calls the first, and
// the first calls the second. Both are inline, so a translation unit that uses them must also see
// their definitions.
inline std::vector<projector_type_desc> projector_fixture_types_gen();
inline std::vector<projector_type_desc> projector_fixture_types_flow();

// Whether the type's description is one of this file's.
inline bool projector_fixture_in_gen_file(const std::string & type) {
    for (const projector_type_desc & t : projector_fixture_types_gen()) {
        if (t.type_name == type) {
            return true;
        }
    }
    return false;
}

// Assembles the table of types. The second string of an entry is the key group, "audio" for
// encoders and "gen.audio" for generators. The lambdas capture nothing and run only when someone
// calls them with dimensions, so building the table creates no tensor lists.
inline std::vector<projector_type_desc> projector_fixture_types_gen() {
    using list = gen_tensor_list;
    // Stands in the key-writer position of entries that need no extra metadata; fish_s2_spkenc is
    // the one type in this table's literal entries that supplies a writer.
    const auto no_keys = nullptr;
    std::vector<projector_type_desc> types = {
        // speaker and codec encoders
        {"qwen3tts_spkenc", "audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.req("a.conv1d.0.weight", {4}, "conv1d_1_w").req("a.conv1d.0.bias", {4}, "conv1d_1_b");
             for (uint32_t i = 0; i < d.n_layer; ++i) {
                 // File names count blocks from 1 and slots count layers from 0: for i = 0 the
                 // names start with "a.blk.1." and the slots with "layer.0.". Mixing the two up
                 // would check the wrong layer.
                 const std::string b = "a.blk." + gen_num(i + 1) + ".";
                 const std::string s = "layer." + gen_num(i) + ".";
                 for (const char * part : {"conv_pw1", "conv_pw2", "se_conv1", "se_conv2"}) {
                     t.req(b + part + ".weight", {4}, s + part + "_w").req(b + part + ".bias", {4}, s + part + "_b");
                 }
                 for (int j = 0; j < 7; ++j) {
                     t.req(b + "res2." + gen_num(j) + ".weight").req(b + "res2." + gen_num(j) + ".bias");
                 }
             }
             t.req("a.conv_out.weight", {4}, "conv_out_w").req("a.conv_out.bias", {4}, "conv_out_b");
             t.req("a.asp_attn.weight", {4}, "asp_attn_w").req("a.asp_attn.bias", {4}, "asp_attn_b");
             t.req("a.asp_tdnn.weight", {4}, "asp_tdnn_w").req("a.asp_tdnn.bias", {4}, "asp_tdnn_b");
             // The bias length has to match the last dimension of the weight, here 24 output
             // channels.
             t.req("mm.a.fc.weight", {4, 4, 24}, "mm_fc_w").req("mm.a.fc.bias", {24}, "mm_fc_b");
             return t.take();
         }},
        {"pockettts_spkenc", "audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a", d);
             gen_seanet(t, 3, false);
             t.req("a.downsample.conv.weight", {4}, "codec_downsample_w");
             t.req("a.speaker_proj.weight", {(int64_t) d.n_embd, 24}, "speaker_proj_w");
             return t.take();
         }},
        {"moshi", "audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a", d);
             gen_seanet(t, 4, false);
             t.req("a.downsample.conv.weight", {4}, "codec_downsample_w");
             t.req("a.codec.vq.first.in_proj.weight", {4}, "rvq_first_in_proj_w");
             // One table of 16 codes here and seven more in the rest codebook make 8 codebooks,
             // which is why mm.a.code_embd below has the shape {n_embd, 16, 8}.
             t.req("a.codec.vq.first.codebook.weight", {4, 16}, "rvq_first_codebook");
             t.req("a.codec.vq.rest.in_proj.weight", {4}, "rvq_rest_in_proj_w");
             t.req("a.codec.vq.rest.codebook.weight", {4, 16, 7}, "rvq_rest_codebook");
             t.req("mm.a.code_embd.weight", {(int64_t) d.n_embd, 16, 8}, "mm_a_code_embd");
             return t.take();
         }},
        {"zonos3_spkenc", "audio", no_keys,
         [](const projector_dims &) {
             list t;
             // Both required tensors expect the same message, so the test cannot tell from the
             // text which one was missing. The optional bias below has neither a slot nor an
             // error.
             t.req("a.spk.proj.weight", {4, 24}, "", "load_tensors: zonos3: missing speaker encoder tensors");
             t.req("a.spk.linear.weight", {4, 4}, "", "load_tensors: zonos3: missing speaker encoder tensors");
             t.opt("a.spk.unused.bias", {4}, "");
             return t.take();
         }},
        {"voxcpm2_spkenc", "audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a", d);
             const std::string e = "a.vae.enc";
             t.req(e + ".conv_in.weight", {4}, "vae_enc_conv_in_w").req(e + ".conv_in.bias", {4}, "vae_enc_conv_in_b");
             // strides 2, 5, 8 and 8 by the kernel widths: 4 x 640 is the product of the patch sizes
             const int64_t kernels[] = {4, 10, 16, 16};
             for (int i = 0; i < 4; ++i) {
                 const std::string b = e + ".blk." + gen_num(i);
                 for (int j = 0; j < 3; ++j) {
                     gen_snake_res_unit(t, b + ".res." + gen_num(j));
                 }
                 t.req(b + ".snake.alpha").req(b + ".snake.beta");
                 // Each kernel is twice its stride, so 4, 10, 16 and 16 stand for 2 x 5 x 8 x 8 =
                 // 640. Changing one width alone breaks that product.
                 t.req(b + ".down.weight", {kernels[i], 4}, "",
                       "load_tensors: voxcpm2: unexpected AudioVAE encoder layout");
                 t.req(b + ".down.bias");
             }
             t.req(e + ".fc_mu.weight", {4, 4, 64}, "vae_enc_fc_mu_w").req(e + ".fc_mu.bias", {64}, "vae_enc_fc_mu_b");
             return t.take();
         }},
        {"fish_s2_spkenc", "audio",
         [](projector_file & f, const projector_dims &) { f.set_u32("clip.audio.block_count", 12); },
         [](const projector_dims & d) {
             list t;
             // The key writer above puts a block count of 12 into the file, so the tensor list has
             // to describe 12 layers whatever the caller's dimensions say. The dimensions arrive
             // as const, hence the copy; its other fields stay as given.
             projector_dims twelve = d;
             twelve.n_layer = 12;
             t.common_layers("a", twelve);
             t.req("a.codec.enc.entry.weight", {4}, "dac_entry_w").req("a.codec.enc.entry.bias", {4}, "dac_entry_b");
             gen_dac_blocks(t, "a.codec.enc", 4, 3);
             t.req("a.codec.enc.post_snake.alpha", {4}, "dac_post_snake_alpha");
             t.req("a.codec.enc.post_snake.beta", {4}, "dac_post_snake_beta");
             t.req("a.codec.enc.post_conv.weight", {4}, "dac_post_conv_w");
             t.req("a.codec.enc.post_conv.bias", {4}, "dac_post_conv_b");
             gen_up_blocks(t, "a.codec.down", 2);
             t.req("a.codec.pre_norm.weight", {4}, "codec_tfm_output_norm");
             t.req("a.codec.vq.first.in_proj.weight", {4}, "rvq_first_in_proj_w");
             t.req("a.codec.vq.first.in_proj.bias", {4}, "rvq_first_in_proj_b");
             // The file carries two codebook pairs of equal shape: these "a.codec.vq" tables go to
             // the enc_ slots, and the "a.gen.wav.quant" tables below go to the slots without that
             // prefix. Keep the names and slots paired, as the shapes would not reveal a swap.
             t.req("a.codec.vq.first.codebook.weight", {4, 8}, "enc_rvq_first_codebook");
             t.req("a.codec.vq.rest.in_proj.weight", {4}, "rvq_rest_in_proj_w");
             t.req("a.codec.vq.rest.in_proj.bias", {4}, "rvq_rest_in_proj_b");
             t.req("a.codec.vq.rest.codebook.weight", {4, 8, 3}, "enc_rvq_rest_codebook");
             t.req("a.gen.wav.quant.first.codebook.weight", {4, 8}, "rvq_first_codebook");
             t.req("a.gen.wav.quant.rest.codebook.weight", {4, 8, 3}, "rvq_rest_codebook");
             t.req("a.gen.code.embd.weight", {4, 8}, "code_embd");
             t.req("a.gen.code.out_embd.weight", {24, 8}, "code_out_embd");
             return t.take();
         }},
        {"chatterbox_spkenc", "audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.req("a.spk.head.conv1.weight", {4}, "spk_head_conv1_w");
             gen_batch_norm(t, "a.spk.head.bn1");
             for (const char * p :
                  {"a.spk.head.layer1.0", "a.spk.head.layer1.1", "a.spk.head.layer2.0", "a.spk.head.layer2.1"}) {
                 // The final digit of the prefix decides the shortcut: layer1.0 and layer2.0 get
                 // one, layer1.1 and layer2.1 do not.
                 gen_res_conv_block(t, p, std::string(p).back() == '0');
             }
             t.req("a.spk.head.conv2.weight", {4}, "spk_head_conv2_w");
             gen_batch_norm(t, "a.spk.head.bn2");
             t.req("a.spk.xvector.tdnn.linear.weight", {4}, "spk_xvec_tdnn_w");
             gen_batch_norm(t, "a.spk.xvector.tdnn.nonlinear.batchnorm");
             for (int b = 1; b <= 3; ++b) {
                 // The block number doubles as the layer count, so the three blocks have 1, 2 and
                 // 3 layers. Their different lengths exercise the marker that ends each list.
                 gen_cam_dense_block(t, "a.spk.xvector.block" + gen_num(b), "a.spk.xvector.transit" + gen_num(b), b);
             }
             gen_batch_norm(t, "a.spk.xvector.out_nonlinear.batchnorm");
             t.req("a.spk.xvector.dense.linear.weight", {4}, "spk_xvec_dense_w");
             gen_batch_norm(t, "a.spk.xvector.dense.nonlinear.batchnorm");
             t.opt("a.cenc.spkr_enc.weight", {(int64_t) d.n_embd, 24}, "named");
             t.opt("a.ve.lstm.weight", {4, 4}, "named");
             return t.take();
         }},

        // speech generators
        {"qwen3tts_gen", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a.gen.code", d);
             const int64_t E = d.n_embd;
             t.opt("a.gen.code.proj_in.weight", {4}, "code_proj_in_w")
                 .opt("a.gen.code.proj_in.bias", {4}, "code_proj_in_b");
             // The third dimension of 3 matches the three stacked tables in the codec's rest
             // codebook, and the 8 matches its codes per table.
             t.req("a.gen.code.embd.weight", {E, 8, 3}, "code_embd")
                 .req("a.gen.code.head.weight", {E, 8, 3}, "code_head");
             t.req("a.gen.code.out_embd.weight", {E, 8}, "code_out_embd");
             t.req("a.gen.code.output_norm.weight", {E}, "code_output_norm");
             gen_codec_decoder(t, true, 8, 2, 4, 3);
             return t.take();
         }},
        {"pockettts_gen", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             const std::string f = "a.gen.flow.";
             t.req(f + "input_proj.weight", {4}, "flow_input_proj_w")
                 .req(f + "input_proj.bias", {4}, "flow_input_proj_b");
             t.req(f + "cond_embd.weight", {4}, "flow_cond_embd_w").req(f + "cond_embd.bias", {4}, "flow_cond_embd_b");
             t.req(f + "final.ada.weight", {4}, "flow_final_ada_w").req(f + "final.ada.bias", {4}, "flow_final_ada_b");
             t.req(f + "final.proj.weight", {4}, "flow_final_proj_w")
                 .req(f + "final.proj.bias", {4}, "flow_final_proj_b");
             for (int i = 0; i < 2; ++i) {
                 const std::string p = f + "time." + gen_num(i) + ".";
                 // Each of the two time embedders has six tensors; freqs and norm are bare names
                 // without a ".weight" ending.
                 t.req(p + "freqs").req(p + "up.weight").req(p + "up.bias").req(p + "down.weight").req(p + "down.bias");
                 t.req(p + "norm");
             }
             for (int i = 0; i < 2; ++i) {
                 const std::string p = f + "blk." + gen_num(i) + ".";
                 // The first tensor of a block is optional and the seven after it are required.
                 t.opt(p + "norm.weight");
                 for (const char * n :
                      {"norm.bias", "up.weight", "up.bias", "down.weight", "down.bias", "ada.weight", "ada.bias"}) {
                     t.req(p + n);
                 }
             }
             t.req("a.gen.out_eos.weight", {4}, "out_eos_w").req("a.gen.out_eos.bias", {4}, "out_eos_b");
             t.req("a.gen.input_linear.weight", {(int64_t) d.n_embd, 16}, "input_linear_w");
             t.req("a.gen.emb_mean", {4}, "emb_mean").req("a.gen.emb_std", {4}, "emb_std");
             t.req("a.gen.wav.quant_out.weight", {4}, "quant_out_w");
             // The codec transformer takes its depth from the model's layer count here, whereas
             // moshi_gen passes a fixed 8.
             gen_codec_upsample(t, (int) d.n_layer, 3);
             return t.take();
         }},
        {"moshi_gen", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a.gen.code", d);
             const int64_t E = d.n_embd;
             t.req("a.gen.code.proj_in.weight", {E, E, 8}, "code_proj_in_w");
             t.req("a.gen.code.tok_embd.weight", {E, 16}, "code_tok_embd");
             // Seven tables here plus the separate tok_embd table make 8, the depth of proj_in,
             // head and out_embd. The codec splits its codebooks in the same way, one first and
             // seven rest.
             t.req("a.gen.code.embd.weight", {E, 16, 7}, "code_embd");
             t.req("a.gen.code.head.weight", {E, 16, 8}, "code_head");
             t.req("a.gen.code.out_embd.weight", {E, 16, 8}, "code_out_embd");
             t.req("a.gen.wav.quant.first.out_proj.weight", {4}, "rvq_first_out_proj_w");
             t.req("a.gen.wav.quant.first.codebook.weight", {4, 16}, "rvq_first_codebook");
             t.req("a.gen.wav.quant.rest.out_proj.weight", {4}, "rvq_rest_out_proj_w");
             t.req("a.gen.wav.quant.rest.codebook.weight", {4, 16, 7}, "rvq_rest_codebook");
             gen_codec_upsample(t, 8, 4);
             return t.take();
         }},
        {"soprano", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             for (const char * n : {"input", "norm", "output_norm", "output"}) {
                 const std::string p = std::string("a.gen.wav.") + n;
                 const std::string s = std::string("soprano_") + n;
                 t.req(p + ".weight", {4}, s + "_w").req(p + ".bias", {4}, s + "_b");
             }
             // Leaves out the resampling convolution, so each of the n_layer blocks has 9 tensors.
             gen_up_blocks(t, "a.gen.wav.up", (int) d.n_layer, false);
             return t.take();
         }},
        {"kokoro", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             // Nothing in this type is required, so leaving out any single tensor carries no
             // expected error. The slot string "named" is shared by several tensors, unlike slots
             // such as "code_embd" that belong to one tensor within a type.
             t.opt("a.gen.code.out_embd.weight", {(int64_t) d.n_embd, 8}, "named");
             t.opt("a.gen.bert.embd.weight", {4, 4}, "named");
             t.opt("voice.af_heart", {(int64_t) d.n_embd, 2}, "named");
             t.opt("voice.am_adam", {(int64_t) d.n_embd, 2}, "named");
             return t.take();
         }},
        {"tiny_voca", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             const int64_t E = d.n_embd;
             for (const char * n : {"conv1", "norm1", "conv2", "norm2"}) {
                 t.req(std::string("a.gen.dur.") + n + ".weight").req(std::string("a.gen.dur.") + n + ".bias");
             }
             t.req("a.gen.dur.out.weight", {E, 2}).req("a.gen.dur.out.bias", {2});
             t.req("a.gen.voc.harmonic.weight", {E, 98}).req("a.gen.voc.harmonic.bias", {98});
             t.req("a.gen.voc.noise.weight", {E, 36}).req("a.gen.voc.noise.bias", {36});
             // The 12 rows are the token count, and token_class below holds one value for each of
             // them, so both sizes have to change together.
             t.req("a.gen.tok_embd.weight", {E, 12}, "named", "load_tensors: tiny_voca: missing token table");
             t.host("a.gen.token_class", {12, 1});
             t.host("a.gen.frame_pos.weight", {3, E}).host("a.gen.frame_pos.bias", {E, 1});
             // The head maps width E down to 3 values and the projection maps 3 values back to E,
             // so their shapes mirror each other, and each bias has the length of its own output.
             t.host("a.gen.prosody_head.weight", {E, 3}).host("a.gen.prosody_head.bias", {3, 1});
             t.host("a.gen.prosody_proj.weight", {3, E}).host("a.gen.prosody_proj.bias", {E, 1});
             t.req("a.gen.stress_embd.weight", {E, 3}, "named");
             t.opt("voice.alba", {2 * E}, "named");
             return t.take();
         }},
        {"lfm3a_gen", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a.gen.code", d);
             gen_attn_gates(t, d);
             const int64_t E = d.n_embd;
             t.req("a.gen.code.proj_in.weight", {4}, "code_proj_in_w")
                 .req("a.gen.code.proj_in.bias", {4}, "code_proj_in_b");
             t.req("a.gen.code.embd.weight", {E, 8}, "code_embd")
                 .req("a.gen.code.out_embd.weight", {E, 8}, "code_out_embd");
             t.req("a.gen.code.output_norm.weight", {E}, "code_output_norm");
             t.req("a.gen.code.head_norm.weight", {E}, "code_head_norm");
             t.req("a.gen.code.mask_embd", {E}, "code_mask_embd");
             t.req("a.gen.wav.quant.first.codebook.weight", {4, 8}, "rvq_first_codebook");
             t.req("a.gen.wav.quant.first.out_proj.weight", {4}, "rvq_first_out_proj_w");
             t.req("a.gen.wav.quant.first.out_proj.bias", {4}, "rvq_first_out_proj_b");
             t.req("a.gen.wav.tfm.in_proj.weight", {4}, "codec_tfm_in_proj_w");
             t.req("a.gen.wav.tfm.in_proj.bias", {4}, "codec_tfm_in_proj_b");
             t.req("a.gen.wav.tfm.out_proj.weight", {4}, "codec_tfm_out_proj_w");
             t.req("a.gen.wav.tfm.out_proj.bias", {4}, "codec_tfm_out_proj_b");
             t.req("a.gen.wav.tfm.output_norm.weight", {4}, "codec_tfm_output_norm");
             for (int i = 0; i < 8; ++i) {
                 // Even layers are convolution layers with 7 + 3 tensors and odd ones attention
                 // layers with 7 + 7, so the eight layers add 4 x 10 + 4 x 14 = 96 entries.
                 gen_lfm3a_codec_layer(t, i, i % 2 == 0, i % 2 == 1);
             }
             return t.take();
         }},
        {"drama3_gen", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a.gen.code", d);
             for (uint32_t il = 0; il < d.n_layer; ++il) {
                 const std::string p = "a.gen.code.blk." + gen_num(il) + ".";
                 // Same name and slot as gen_attn_gates would write, but placed inside the loop so
                 // that each gate is followed by the five other extras of its layer. Calling that
                 // helper as well would list the gates twice.
                 t.req(p + "attn_gate.weight", {4}, "layer." + gen_num(il) + ".attn_gate_w");
                 for (const char * n : {"enorm", "hnorm", "eh_proj", "embd", "out_norm"}) {
                     t.req(p + n + ".weight");
                 }
             }
             const int64_t E = d.n_embd;
             t.req("a.gen.code.embd.weight", {E, 8}, "code_embd").req("a.gen.code.head.weight", {E, 8}, "code_head");
             t.req("a.gen.code.out_embd.weight", {E, 8}, "code_out_embd");
             // With projections optional, the codec's projection tensors are present in a full
             // file but may be dropped without an expected error; fish_s2_gen uses the same
             // setting.
             gen_codec_decoder(t, false, 8, 2, 4, 3);
             return t.take();
         }},
        {"fish_s2_gen", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a.gen.code", d);
             const int64_t E = d.n_embd;
             t.req("a.gen.code.tok_embd.weight", {E, 8}, "code_tok_embd")
                 .req("a.gen.code.head.weight", {E, 8}, "code_head");
             t.req("a.gen.code.output_norm.weight", {E}, "code_output_norm");
             t.req("a.gen.code.embd.weight", {E, 8}, "code_embd")
                 .req("a.gen.code.out_embd.weight", {E, 8}, "code_out_embd");
             gen_codec_decoder(t, false, 8, 2, 4, 3);
             return t.take();
         }},
        {"zonos3_gen", "gen.audio", no_keys,
         [](const projector_dims & d) {
             list t;
             t.common_layers("a.gen.code", d);
             const std::string layout = "load_tensors: zonos3: unexpected codec decoder layout";
             t.req("a.gen.code.head.weight", {(int64_t) d.n_embd, 20}, "code_head");
             t.req("a.gen.code.out_embd.weight", {16, 20}, "code_out_embd");
             const std::string a = "a.gen.wav";
             t.req(a + ".sem.table", {4}, "zonos3_sem_table").req(a + ".sem.bias", {4}, "zonos3_sem_bias");
             gen_dw_conv_block(t, a + ".sem.0");
             t.req(a + ".sem.out.weight", {4}, "zonos3_sem_out_w").req(a + ".sem.out.bias", {4}, "zonos3_sem_out_b");
             t.req(a + ".res.table", {4}, "zonos3_res_table").req(a + ".res.bias", {4}, "zonos3_res_bias");
             for (int s = 0; s < 5; ++s) {
                 const std::string sp = a + ".stage." + gen_num(s);
                 // Each of the five stages must have its input weight, and a missing one is
                 // reported as a layout error; the output weight may be absent.
                 t.req(sp + ".in.weight", {4}, "", layout).opt(sp + ".out.weight");
                 const std::string b = sp + ".blk.0";
                 t.opt(b + ".qkv.weight");   // the marker: without it the stage has no block
                 for (const char * n : {".norm1.weight", ".norm1.bias", ".wo.weight", ".attn_scale", ".norm2.weight",
                                        ".norm2.bias", ".ffn1.weight", ".ffn2.weight", ".ffn_scale"}) {
                     t.req(b + n);
                 }
             }
             gen_dw_conv_block(t, a + ".head.0");
             t.req(a + ".head.norm.weight", {4}, "zonos3_head_norm_w")
                 .req(a + ".head.norm.bias", {4}, "zonos3_head_norm_b");
             t.req(a + ".head.out.weight", {4, 2948}, "zonos3_head_out_w");
             t.req(a + ".head.out.bias", {2948}, "zonos3_head_out_b");
             t.host(a + ".mixer.weight", {7, 2}).host(a + ".resample.weight", {736, 735});
             // without the first block's marker a list is empty, which the layout check refuses
             for (projector_tensor_desc & x : t.all()) {
                 if (x.name == a + ".sem.0.dw.weight" || x.name == a + ".head.0.dw.weight") {
                     x.absent_error = layout;
                 }
             }
             return t.take();
         }},
    };
    // Moves the entries out of the temporary vector, which the range-for keeps alive until the
    // loop ends. The flow types therefore come after the literal entries above.
    for (projector_type_desc & f : projector_fixture_types_flow()) {
        types.push_back(std::move(f));
    }
    return types;
}

}   // namespace tarn_test

#include "projector-fixtures-flow.h"
