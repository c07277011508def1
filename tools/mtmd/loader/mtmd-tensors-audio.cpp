// The tensors of each audio encoder type beyond the common prelude and layer loop: front-end
// convolutions, conformer blocks, projectors, side encoders, and the checks that tie the tensors'
// shapes to the hyper-parameters.
#include "mtmd-load-tensors.h"
#include "base/mtmd-log.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Prefix of the refusal messages below: each message format starts with "%s: " and takes this
// constant as its first argument.
const char * const FUNC = "load_tensors";

// Throws instead of returning an error, and [[noreturn]] lets a caller dereference a pointer right
// after the null check that led here. Nothing is rolled back: fields already stored in the model
// stay set when the exception leaves the loader.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

// Requests of one audio branch, with the names its tensors are spelled by.
struct audio_requests {
    // Held by reference, so the loader has to outlive this object. The methods can be const and
    // still make requests because constness does not reach through a reference member.
    mtmd_tensor_loader & tl;

    // Several loaders read ne[] or type of the result straight away, so they count on a required
    // request never coming back as null.
    nabla_tensor * req(const std::string & name) const { return tl.request_tensor(name, true); }
    // The result may be null. Code that cannot do without the tensor has to test it, as
    // load_mimo_audio does with its two tables; elsewhere the null stays in the model as the sign
    // that the file lacks the tensor.
    nabla_tensor * opt(const std::string & name) const { return tl.request_tensor(name, false); }

    // "<prefix>.blk.<il>.<part>.<suffix>"
    nabla_tensor * blk(const char * prefix, int il, const char * part, const char * suffix, bool required) const {
        // For example prefix "a", layer 3, part "ffn_up" and suffix "weight" ask for
        // "a.blk.3.ffn_up.weight". The last argument decides between the behaviour of req and that
        // of opt.
        return tl.request_tensor(mtmd_string_format("%s.blk.%d.%s.%s", prefix, il, part, suffix), required);
    }
    // "<prefix>.blk.<il>.<part>" without a suffix
    nabla_tensor * blk_bare(const char * prefix, int il, const char * part) const {
        // Serves tensors whose name ends at the part, such as "a.blk.3.pos_bias_u". These are
        // always required; there is no optional form.
        return tl.request_tensor(mtmd_string_format("%s.blk.%d.%s", prefix, il, part), true);
    }
    // Writes through the two references, so a call names the destination fields directly. Both
    // halves are required: where a file may lack the bias, use two blk calls instead, as
    // load_gemma4a does.
    void pair(const char * prefix, int il, const char * part, nabla_tensor *& w, nabla_tensor *& b) const {
        w = blk(prefix, il, part, "weight", true);
        b = blk(prefix, il, part, "bias", true);
    }
};

// The two front-end convolutions most whisper-style encoders share.
void load_conv1d_pair(const audio_requests & r, mtmd_model & model) {
    // These names count from 1. The prefix "a.conv1d" is reused with other numbering elsewhere:
    // load_conformer_stem counts from 0 with gaps, and load_muse_spark_audio uses the layer index
    // as the number.
    model.conv1d_1_w = r.req("a.conv1d.1.weight");
    model.conv1d_1_b = r.req("a.conv1d.1.bias");
    model.conv1d_2_w = r.req("a.conv1d.2.weight");
    model.conv1d_2_b = r.req("a.conv1d.2.bias");
}

// Here the slot number equals the number in the file. That is not a rule of the model struct:
// load_parakeet and the DOTS3NOTE_A case put other file numbers into these slots, so check the
// mapping before reusing this helper for a new type.
void load_mlp_1_2(const audio_requests & r, mtmd_model & model) {
    model.mm_1_w = r.req("mm.a.mlp.1.weight");
    model.mm_1_b = r.req("mm.a.mlp.1.bias");
    model.mm_2_w = r.req("mm.a.mlp.2.weight");
    model.mm_2_b = r.req("mm.a.mlp.2.bias");
}

// The output projection is asked for by weight only. A type whose files may carry its bias
// requests that itself after this call, as the QWEN3A case does.
void load_conv2d_stem(const audio_requests & r, mtmd_model & model) {
    model.conv2d_1_w = r.req("a.conv2d.1.weight");
    model.conv2d_1_b = r.req("a.conv2d.1.bias");
    model.conv2d_2_w = r.req("a.conv2d.2.weight");
    model.conv2d_2_b = r.req("a.conv2d.2.bias");
    model.conv2d_3_w = r.req("a.conv2d.3.weight");
    model.conv2d_3_b = r.req("a.conv2d.3.bias");
    model.conv_out_w = r.req("a.conv_out.weight");
}

// The subsampling stem of the conformer types: convolutions 0, 2, 3, 5 and 6 and its output.
void load_conformer_stem(const audio_requests & r, mtmd_model & model) {
    // The file's number is also the array index, so slots 1 and 4 are left untouched and both
    // arrays need at least seven entries. A graph that walks the arrays must skip the same gaps.
    for (const int i : {0, 2, 3, 5, 6}) {
        model.conv1d_w[(size_t) i] = r.req(mtmd_string_format("a.conv1d.%d.weight", i));
        model.conv1d_b[(size_t) i] = r.req(mtmd_string_format("a.conv1d.%d.bias", i));
    }
    model.pre_encode_out_w = r.req("a.pre_encode.out.weight");
    model.pre_encode_out_b = r.req("a.pre_encode.out.bias");
}

// Most requests here are optional, so the fields may legitimately end up null and the graph has to
// test them. Required are the weights of the two convolutions, the input projection and, for each
// layer, both feed-forward norms, the second feed-forward pair and the three block convolutions.
void load_gemma4a(const audio_requests & r, mtmd_model & model) {
    // These go to the a_conv1d arrays, not to the conv1d_w and conv1d_b arrays that
    // load_conformer_stem fills, although both read names of the form "a.conv1d.N".
    for (int i = 0; i < 2; ++i) {
        model.a_conv1d_w[(size_t) i] = r.req(mtmd_string_format("a.conv1d.%d.weight", i));
        model.a_conv1d_b[(size_t) i] = r.opt(mtmd_string_format("a.conv1d.%d.bias", i));
        model.a_conv1d_norm_w[(size_t) i] = r.opt(mtmd_string_format("a.conv1d.%d.norm.weight", i));
    }
    model.a_input_proj_w = r.req("a.input_projection.weight");
    model.a_input_proj_b = r.opt("a.input_projection.bias");
    model.a_pre_encode_out_w = r.opt("a.pre_encode.out.weight");
    model.a_pre_encode_out_b = r.opt("a.pre_encode.out.bias");
    model.mm_soft_emb_norm_w = r.opt("mm.a.soft_emb_norm.weight");
    model.mm_input_proj_w = r.opt("mm.a.input_projection.weight");
    // The vector is not resized here, so it must already have its final size; with an empty one
    // the loop requests nothing and reports nothing. Every loader that loops over
    // model.layers.size() depends on this.
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        mtmd_layer & l = model.layers[(size_t) il];
        l.ffn_norm_w = r.blk("a", il, "ffn_norm", "weight", true);
        l.attn_pre_norm_w = r.blk("a", il, "attn_pre_norm", "weight", false);
        l.per_dim_scale_w = r.blk("a", il, "per_dim_scale", "weight", false);
        l.per_dim_k_scale_w = r.blk("a", il, "per_dim_k_scale", "weight", false);
        l.attn_k_rel_w = r.blk("a", il, "attn_k_rel", "weight", false);
        // this family's files name the two conformer norms the other way round
        l.norm_conv_w = r.blk("a", il, "conv_norm", "weight", false);
        l.norm_conv_b = r.blk("a", il, "conv_norm", "bias", false);
        l.conv_pw1_w = r.blk("a", il, "conv_pw1", "weight", true);
        l.conv_pw1_b = r.blk("a", il, "conv_pw1", "bias", false);
        l.conv_dw_w = r.blk("a", il, "conv_dw", "weight", true);
        l.conv_dw_b = r.blk("a", il, "conv_dw", "bias", false);
        // Second half of the swap: the file's norm_conv lands in conv_norm_w, just as its
        // conv_norm landed in norm_conv_w above. load_lfm2a, load_parakeet and load_granite_speech
        // map the same two names straight across, so this block cannot be shared with them.
        l.conv_norm_w = r.blk("a", il, "norm_conv", "weight", false);
        l.conv_norm_b = r.blk("a", il, "norm_conv", "bias", false);
        l.conv_pw2_w = r.blk("a", il, "conv_pw2", "weight", true);
        l.conv_pw2_b = r.blk("a", il, "conv_pw2", "bias", false);
        l.ffn_norm_1_w = r.blk("a", il, "ffn_norm_1", "weight", true);
        l.ffn_up_1_w = r.blk("a", il, "ffn_up_1", "weight", true);
        l.ffn_up_1_b = r.blk("a", il, "ffn_up_1", "bias", false);
        l.ffn_down_1_w = r.blk("a", il, "ffn_down_1", "weight", true);
        l.ffn_down_1_b = r.blk("a", il, "ffn_down_1", "bias", false);
        l.ffn_post_norm_1_w = r.blk("a", il, "ffn_post_norm_1", "weight", false);
    }
}

// Two tokenizer encoders, each a convolution chain of one stem, one convolution per downsampling
// ratio and one output convolution, with blocks whose depthwise kernel the graph fixes.
void load_vibevoice_asr(const audio_requests & r, mtmd_model & model) {
    const mtmd_hparams & hp = model.hparams;
    const size_t n_ratio = hp.audio_patch_sizes.size();
    const int32_t k = hp.audio_conv_kernel_size;
    // Replaces whatever the vector held, so both encoders start with empty tensor lists and are
    // filled completely below.
    model.cnx_encoders.assign(2, mtmd_cnx_encoder{});
    for (int e = 0; e < 2; ++e) {
        mtmd_cnx_encoder & enc = model.cnx_encoders[(size_t) e];
        // A list of n_ratio sizes gives n_ratio + 1 convolutions. With 4 sizes they are numbered 0
        // to 4, where 0 is the stem and 4 the output convolution.
        enc.conv_w.resize(n_ratio + 1);
        enc.conv_b.resize(n_ratio + 1);
        for (size_t j = 0; j <= n_ratio; ++j) {
            const std::string w_name = mtmd_string_format("a.cnx.%d.conv.%d.weight", e, (int) j);
            enc.conv_w[j] = r.req(w_name);
            enc.conv_b[j] = r.req(mtmd_string_format("a.cnx.%d.conv.%d.bias", e, (int) j));
            // The two end convolutions must have the configured kernel k, the ones between twice
            // their entry in the list: an entry of 5 demands a kernel of 10. Testing j == n_ratio
            // first also keeps the index in range, since the list has no entry n_ratio. The casts
            // make the doubling happen in 64 bits.
            const int64_t want = (j == 0 || j == n_ratio) ? (int64_t) k : 2 * (int64_t) hp.audio_patch_sizes[j];
            if (enc.conv_w[j]->ne[0] != want) {
                refuse(mtmd_string_format("%s: %s has kernel %lld, expected %lld\n", FUNC, w_name.c_str(),
                                          (long long) enc.conv_w[j]->ne[0], (long long) want));
            }
        }
        // Each encoder owns its blocks; model.layers is not used by this type. Both encoders get
        // the same number of blocks, hp.n_layer.
        enc.layers.resize((size_t) hp.n_layer);
        for (int il = 0; il < hp.n_layer; ++il) {
            mtmd_layer & l = enc.layers[(size_t) il];
            // The encoder index sits before "blk", giving names such as "a.cnx.1.blk.0.dw.weight".
            const auto part = [&](const char * name, const char * suffix) {
                return mtmd_string_format("a.cnx.%d.blk.%d.%s.%s", e, il, name, suffix);
            };
            // Both norms and both layer scales of a block are requested by weight alone; only the
            // depthwise convolution and the feed-forward layers have biases.
            l.ln_1_w = r.req(part("norm", "weight"));
            const std::string dw_name = part("dw", "weight");
            l.dw_w = r.req(dw_name);
            l.dw_b = r.req(part("dw", "bias"));
            l.ls_1 = r.req(part("ls1", "weight"));
            l.ln_2_w = r.req(part("ffn_norm", "weight"));
            l.ff_up_w = r.req(part("ffn_up", "weight"));
            l.ff_up_b = r.req(part("ffn_up", "bias"));
            l.ff_down_w = r.req(part("ffn_down", "weight"));
            l.ff_down_b = r.req(part("ffn_down", "bias"));
            l.ls_2 = r.req(part("ls2", "weight"));
            // Checked for each block because the depthwise tensor is the one whose element type
            // and kernel size are fixed: a file that stores it in another type, or with a kernel
            // other than k, stops the load here instead of failing in the graph.
            if (l.dw_w->type != NABLA_TYPE_F32 || l.dw_w->ne[0] != k) {
                refuse(mtmd_string_format("%s: %s must be F32 with kernel %d\n", FUNC, dw_name.c_str(), k));
            }
        }
    }
    // The projector has four linear layers, 0 to 3, with norms numbered 0 and 2 in the file. Those
    // norms go to the pre and mid slots, and layers 1 and 2 come from the shared helper.
    model.mm_0_w = r.req("mm.a.mlp.0.weight");
    model.mm_0_b = r.req("mm.a.mlp.0.bias");
    model.mm_norm_pre_w = r.req("mm.a.mlp_norm.0.weight");
    load_mlp_1_2(r, model);
    model.mm_norm_mid_w = r.req("mm.a.mlp_norm.2.weight");
    model.mm_3_w = r.req("mm.a.mlp.3.weight");
    model.mm_3_b = r.req("mm.a.mlp.3.bias");
}

// One projection per stage and the causal depthwise blocks numbered across the stages; the outer
// norms come with the prelude.
void load_muse_spark_audio(const audio_requests & r, mtmd_model & model) {
    const mtmd_hparams & hp = model.hparams;
    // The number of stages is the length of audio_patch_sizes; audio_hidden_sizes only supplies
    // the expected widths and may differ in length, which the check below has to allow for.
    model.spark_patches.resize(hp.audio_patch_sizes.size());
    for (size_t j = 0; j < model.spark_patches.size(); ++j) {
        mtmd_spark_patch & pe = model.spark_patches[j];
        pe.proj_w = r.req(mtmd_string_format("a.patch.%d.weight", (int) j));
        pe.proj_b = r.req(mtmd_string_format("a.patch.%d.bias", (int) j));
        pe.norm_w = r.req(mtmd_string_format("a.patch.%d.norm.weight", (int) j));
        // checked at once: a later stage of a file with a wrong width is never requested
        const int32_t want = j < hp.audio_hidden_sizes.size() ? hp.audio_hidden_sizes[j] : -1;
        // A stage beyond the end of audio_hidden_sizes gets an expected width of -1, which no
        // tensor dimension equals. A list that is too short is therefore refused here rather than
        // read out of range, and the message then shows -1.
        if (pe.proj_w->ne[1] != want) {
            refuse(mtmd_string_format("%s: audio stage %zu projection has width %lld, expected %d\n", FUNC, j,
                                      (long long) pe.proj_w->ne[1], want));
        }
    }
    // Sizes the vector itself, unlike the loaders that loop over the size they find. Entries
    // already present below n_layer keep the fields they have.
    model.layers.resize((size_t) hp.n_layer);
    for (int il = 0; il < hp.n_layer; ++il) {
        mtmd_layer & l = model.layers[(size_t) il];
        // Here the number after "a.conv1d" is the layer index, running on from one stage to the
        // next, so layer 7 reads "a.conv1d.7.weight" whichever stage it belongs to.
        l.dw_w = r.req(mtmd_string_format("a.conv1d.%d.weight", il));
        l.dw_b = r.req(mtmd_string_format("a.conv1d.%d.bias", il));
        l.conv_norm_w = r.req(mtmd_string_format("a.conv1d.%d.norm.weight", il));
        r.pair("a", il, "ffn_up", l.ff_up_w, l.ff_up_b);
        r.pair("a", il, "ffn_down", l.ff_down_w, l.ff_down_b);
    }
    // Nothing in this loader sets these two fields; they must have been filled before it is
    // called. The test turns a file without them into a load error instead of a null pointer in
    // the graph.
    if (model.pre_ln_w == nullptr || model.post_ln_w == nullptr) {
        refuse(mtmd_string_format("%s: missing pre_ln or post_ln weight\n", FUNC));
    }
    model.mm_fc_w = r.req("mm.a.fc.weight");
    model.mm_fc_b = r.req("mm.a.fc.bias");
}

// Serves both LFM2A and D1OMNI_A, which differ only in the length of the projector. Slot mm_2 is
// left alone because no "mm.a.mlp.2" is requested, so the numbering runs 0, 1, 3.
void load_lfm2a(const audio_requests & r, mtmd_model & model) {
    load_conformer_stem(r, model);
    model.mm_0_w = r.req("mm.a.mlp.0.weight");
    model.mm_0_b = r.req("mm.a.mlp.0.bias");
    model.mm_1_w = r.req("mm.a.mlp.1.weight");
    model.mm_1_b = r.req("mm.a.mlp.1.bias");
    model.mm_3_w = r.req("mm.a.mlp.3.weight");
    model.mm_3_b = r.req("mm.a.mlp.3.bias");
    // D1OMNI_A continues the projector with layers 4 to 6. For LFM2A these fields are not touched,
    // so a graph shared by the two has to look at the type or at the pointers.
    if (model.proj_type == PROJECTOR_TYPE_D1OMNI_A) {
        model.mm_4_w = r.req("mm.a.mlp.4.weight");
        model.mm_4_b = r.req("mm.a.mlp.4.bias");
        model.mm_5_w = r.req("mm.a.mlp.5.weight");
        model.mm_5_b = r.req("mm.a.mlp.5.bias");
        model.mm_6_w = r.req("mm.a.mlp.6.weight");
        model.mm_6_b = r.req("mm.a.mlp.6.bias");
    }
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        mtmd_layer & l = model.layers[(size_t) il];
        // Apart from the two position biases and the weight of linear_pos, every tensor of this
        // loop is a required weight and bias pair. load_parakeet reads many of the same names but
        // lets several biases be absent.
        r.pair("a", il, "ffn_norm", l.ffn_norm_w, l.ffn_norm_b);
        r.pair("a", il, "ffn_norm_1", l.ffn_norm_1_w, l.ffn_norm_1_b);
        r.pair("a", il, "ffn_up_1", l.ffn_up_1_w, l.ffn_up_1_b);
        r.pair("a", il, "ffn_down_1", l.ffn_down_1_w, l.ffn_down_1_b);
        l.pos_bias_u = r.blk_bare("a", il, "pos_bias_u");
        l.pos_bias_v = r.blk_bare("a", il, "pos_bias_v");
        r.pair("a", il, "norm_conv", l.norm_conv_w, l.norm_conv_b);
        l.linear_pos_w = r.blk("a", il, "linear_pos", "weight", true);
        r.pair("a", il, "conv_norm", l.conv_norm_w, l.conv_norm_b);
        r.pair("a", il, "conv_dw", l.conv_dw_w, l.conv_dw_b);
        r.pair("a", il, "conv_pw1", l.conv_pw1_w, l.conv_pw1_b);
        r.pair("a", il, "conv_pw2", l.conv_pw2_w, l.conv_pw2_b);
    }
}

// Layers are convolution blocks or attention blocks; a layer that is both or neither has no graph.
void load_lfm3a(const audio_requests & r, mtmd_model & model) {
    load_conformer_stem(r, model);
    model.mm_0_w = r.req("mm.a.mlp.0.weight");
    model.mm_0_b = r.req("mm.a.mlp.0.bias");
    model.mm_1_w = r.req("mm.a.mlp.1.weight");
    model.mm_1_b = r.req("mm.a.mlp.1.bias");
    model.mm_3_w = r.req("mm.a.mlp.3.weight");
    model.mm_3_b = r.req("mm.a.mlp.3.bias");
    // Filled before this loader runs and needed by this type, so its absence is turned into an
    // error here.
    if (model.post_ln_w == nullptr) {
        refuse(mtmd_string_format("%s: missing tensor %s\n", FUNC, "a.post_ln.weight"));
    }
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        mtmd_layer & l = model.layers[(size_t) il];
        // Optional because an attention layer has none of them; the test below decides whether the
        // layer as a whole is usable.
        l.conv_pw1_w = r.blk("a", il, "conv_pw1", "weight", false);
        l.conv_dw_w = r.blk("a", il, "conv_dw", "weight", false);
        l.conv_pw2_w = r.blk("a", il, "conv_pw2", "weight", false);
        const bool conv = l.conv_pw1_w && l.conv_dw_w && l.conv_pw2_w;
        // Reads fields that this loader never sets, so the attention tensors must have been
        // requested before it runs. Otherwise every attention layer would look incomplete and be
        // refused.
        const bool attn = l.q_w && l.k_w && l.v_w && l.o_w && l.q_norm && l.k_norm;
        // Equality catches both bad cases at once: true and true is a layer with two complete
        // sets, false and false one with no complete set. A partial set next to a complete one
        // passes: a layer with all six attention tensors and only conv_pw1 counts as attention.
        if (conv == attn) {
            refuse(mtmd_string_format("%s: lfm3a layer %d is neither a complete conv nor a complete attention block\n",
                                      FUNC, il));
        }
    }
}

void load_parakeet(const audio_requests & r, mtmd_model & model) {
    // The filter bank and the window come from the file as plain floats and are stored in the
    // hyper-parameters, replacing what was there. They are host data, not tensors of the graph.
    model.hparams.mel_filters = r.tl.read_f32_vector("a.mel_filters");
    model.hparams.window = r.tl.read_f32_vector("a.window");
    load_conformer_stem(r, model);
    // The projector's norm and both its weights are optional, so a file without them still loads
    // and leaves the three fields null.
    model.mm_norm_pre_w = r.opt("mm.a.norm_pre.weight");
    // The slots are one lower than the file's numbers: mlp.1 goes to mm_0_w and mlp.2 to mm_1_w.
    // Renaming either side to match would make the graph use the wrong matrix.
    model.mm_0_w = r.opt("mm.a.mlp.1.weight");
    model.mm_1_w = r.opt("mm.a.mlp.2.weight");
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        mtmd_layer & l = model.layers[(size_t) il];
        l.linear_pos_w = r.blk("a", il, "linear_pos", "weight", true);
        l.pos_bias_u = r.blk_bare("a", il, "pos_bias_u");
        l.pos_bias_v = r.blk_bare("a", il, "pos_bias_v");
        l.conv_pw1_w = r.blk("a", il, "conv_pw1", "weight", true);
        l.conv_pw1_b = r.blk("a", il, "conv_pw1", "bias", false);
        l.conv_dw_w = r.blk("a", il, "conv_dw", "weight", true);
        l.conv_dw_b = r.blk("a", il, "conv_dw", "bias", false);
        r.pair("a", il, "conv_norm", l.conv_norm_w, l.conv_norm_b);
        // The mean and variance are separate tensors whose names end without a suffix, hence
        // blk_bare; they are required just like the weight and bias of the same norm.
        l.conv_norm_mean = r.blk_bare("a", il, "conv_norm_mean");
        l.conv_norm_var = r.blk_bare("a", il, "conv_norm_var");
        l.conv_pw2_w = r.blk("a", il, "conv_pw2", "weight", true);
        l.conv_pw2_b = r.blk("a", il, "conv_pw2", "bias", false);
        r.pair("a", il, "ffn_norm", l.ffn_norm_w, l.ffn_norm_b);
        r.pair("a", il, "ffn_norm_1", l.ffn_norm_1_w, l.ffn_norm_1_b);
        l.ffn_up_1_w = r.blk("a", il, "ffn_up_1", "weight", true);
        l.ffn_up_1_b = r.blk("a", il, "ffn_up_1", "bias", false);
        l.ffn_down_1_w = r.blk("a", il, "ffn_down_1", "weight", true);
        l.ffn_down_1_b = r.blk("a", il, "ffn_down_1", "bias", false);
        r.pair("a", il, "norm_conv", l.norm_conv_w, l.norm_conv_b);
    }
    // A second group under "mm.model" rather than "mm.a", and required, unlike the first. The
    // file's numbers 0, 1 and 3 become slots 1, 2 and 3.
    model.mm_model_mlp_1_w = r.req("mm.model.mlp.0.weight");
    model.mm_model_mlp_2_w = r.req("mm.model.mlp.1.weight");
    model.mm_model_mlp_3_w = r.req("mm.model.mlp.3.weight");
}

void load_granite_speech(const audio_requests & r, mtmd_model & model) {
    model.a_input_proj_w = r.req("a.input_projection.weight");
    model.a_input_proj_b = r.req("a.input_projection.bias");
    model.enc_ctc_out_w = r.req("a.enc_ctc_out.weight");
    model.enc_ctc_out_b = r.req("a.enc_ctc_out.bias");
    model.enc_ctc_out_mid_w = r.req("a.enc_ctc_out_mid.weight");
    model.enc_ctc_out_mid_b = r.req("a.enc_ctc_out_mid.bias");
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        mtmd_layer & l = model.layers[(size_t) il];
        // Stored per layer, so each layer brings its own table under a name without a suffix.
        l.attn_rel_pos_emb = r.blk_bare("a", il, "attn_rel_pos_emb");
        r.pair("a", il, "ffn_norm", l.ffn_norm_w, l.ffn_norm_b);
        r.pair("a", il, "ffn_norm_1", l.ffn_norm_1_w, l.ffn_norm_1_b);
        r.pair("a", il, "ffn_up_1", l.ffn_up_1_w, l.ffn_up_1_b);
        r.pair("a", il, "ffn_down_1", l.ffn_down_1_w, l.ffn_down_1_b);
        r.pair("a", il, "norm_conv", l.norm_conv_w, l.norm_conv_b);
        r.pair("a", il, "conv_norm", l.conv_norm_w, l.conv_norm_b);
        // The only convolution of the block requested without a bias, which is why it does not go
        // through pair.
        l.conv_dw_w = r.blk("a", il, "conv_dw", "weight", true);
        r.pair("a", il, "conv_pw1", l.conv_pw1_w, l.conv_pw1_b);
        r.pair("a", il, "conv_pw2", l.conv_pw2_w, l.conv_pw2_b);
    }
    // The projector is a list of blocks so that types can differ in how many they have; this one
    // uses exactly one, and assign drops earlier contents.
    model.proj_blocks.assign(1, mtmd_proj_block{});
    mtmd_proj_block & block = model.proj_blocks[0];
    block.query = r.req("a.proj_query");
    block.norm_w = r.req("a.proj_norm.weight");
    block.norm_b = r.req("a.proj_norm.bias");
    block.linear_w = r.req("a.proj_linear.weight");
    block.linear_b = r.req("a.proj_linear.bias");
    block.layers.resize(2);
    for (int g = 0; g < 2; ++g) {
        mtmd_layer & l = block.layers[(size_t) g];
        // Does the work of pair for names of the form "a.proj_blk.0.ffn_up.weight", which the
        // "<prefix>.blk.<il>" pattern cannot produce. It captures g and is rebuilt on each turn,
        // so the name follows the layer being filled.
        const auto both = [&](const char * part, nabla_tensor *& w, nabla_tensor *& b) {
            w = r.req(mtmd_string_format("a.proj_blk.%d.%s.weight", g, part));
            b = r.req(mtmd_string_format("a.proj_blk.%d.%s.bias", g, part));
        };
        both("self_attn_q", l.q_w, l.q_b);
        both("self_attn_k", l.k_w, l.k_b);
        both("self_attn_v", l.v_w, l.v_b);
        both("self_attn_out", l.o_w, l.o_b);
        both("self_attn_norm", l.ln_1_w, l.ln_1_b);
        // Each projector layer attends twice, so the cross-attention tensors need fields of their
        // own beside q, k, v and o of the self-attention above.
        both("cross_attn_q", l.cross_q_w, l.cross_q_b);
        both("cross_attn_k", l.cross_k_w, l.cross_k_b);
        both("cross_attn_v", l.cross_v_w, l.cross_v_b);
        both("cross_attn_out", l.cross_o_w, l.cross_o_b);
        both("cross_attn_norm", l.cross_norm_w, l.cross_norm_b);
        both("ffn_up", l.ff_up_w, l.ff_up_b);
        both("ffn_down", l.ff_down_w, l.ff_down_b);
        both("ffn_norm", l.ln_2_w, l.ln_2_b);
    }
}

// Whether the speech and speaker branches' widths, heads and host tables agree with each other.
bool nemotron_shapes_match(const mtmd_model & model) {
    const mtmd_hparams & hp = model.hparams;
    const int64_t E = hp.n_embd;
    const int64_t H = hp.n_head;
    // Guards the division: with no heads D becomes 0 and the D > 0 test below fails, so a bad head
    // count ends in a refusal and not in a division by zero. Ds is handled the same way for the
    // speaker branch.
    const int64_t D = H >= 1 ? E / H : 0;
    const int64_t S = hp.n_spk_embd;
    const int64_t Hs = hp.spk_n_head;
    const int64_t Ds = Hs >= 1 ? S / Hs : 0;
    // Dereferenced without a test, as are the input projection and the fusion kernel further down,
    // so this function may only be called after all three have been requested.
    const int64_t F = model.spk_head_fc2_w->ne[1];
    // The attention input is one fused matrix that takes E values to query, key and value
    // together: with E = 1024 it must be 1024 by 3072. The null test is needed because the loader
    // of this type does not request the tensor for these layers itself.
    for (const mtmd_layer & l : model.layers) {
        if (l.qkv_w == nullptr || l.qkv_w->ne[0] != E || l.qkv_w->ne[1] != 3 * E) {
            return false;
        }
    }
    for (const mtmd_layer & l : model.spk_layers) {
        if (l.qkv_w == nullptr || l.qkv_w->ne[0] != S || l.qkv_w->ne[1] != 3 * S) {
            return false;
        }
    }
    const int64_t rope_dims = hp.audio_rope_dims;
    // A real transform of n_fft samples has n_fft / 2 + 1 frequency bins. With n_fft = 512 that is
    // 257, and with 80 mel bins the filter table must hold 257 * 80 = 20560 floats.
    const int64_t n_bins = (int64_t) hp.audio_n_fft / 2 + 1;
    // Multiplying back catches widths that do not divide evenly: E = 1000 with 3 heads gives D =
    // 333, but 3 * 333 = 999 and the file is refused. A head_dim of 0 or less counts as not given.
    // The rotary dimensions must be even because rotation works on pairs of values, and they may
    // cover only part of a head.
    return model.a_input_proj_w->ne[1] == E && D > 0 && H * D == E && (hp.head_dim <= 0 || hp.head_dim == D) &&
           rope_dims > 0 && rope_dims % 2 == 0 && rope_dims <= D && Ds > 0 && Ds % 2 == 0 && Hs * Ds == S &&
           (int64_t) model.spk_sil_emb.size() == S && F > 0 && model.fusion_spk_kernel->ne[0] == F &&
           model.fusion_spk_kernel->ne[1] == E && (int64_t) hp.mel_filters.size() == n_bins * hp.n_mel_bins &&
           (int64_t) hp.window.size() == hp.audio_window_len;
}

void load_nemotron_transcribe(const audio_requests & r, mtmd_model & model) {
    mtmd_hparams & hp = model.hparams;
    hp.mel_filters = r.tl.read_f32_vector("a.mel_filters");
    hp.window = r.tl.read_f32_vector("a.window");
    model.a_input_proj_w = r.req("a.input_projection.weight");
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        mtmd_layer & l = model.layers[(size_t) il];
        // Only the biases of the query and key norms are requested here, and they are required for
        // every layer.
        l.q_norm_b = r.blk("a", il, "attn_q_norm", "bias", true);
        l.k_norm_b = r.blk("a", il, "attn_k_norm", "bias", true);
    }
    model.spk_input_proj_w = r.req("a.spk.input_projection.weight");
    // The speaker width is taken from the tensor, not from the file's hyper-parameters. It has to
    // be set before nemotron_shapes_match, which measures the speaker layers and the silence
    // embedding against it.
    hp.n_spk_embd = (int32_t) model.spk_input_proj_w->ne[1];
    model.spk_pre_ln_w = r.req("a.spk.pre_ln.weight");
    model.spk_pre_ln_b = r.req("a.spk.pre_ln.bias");
    model.spk_post_ln_w = r.req("a.spk.post_ln.weight");
    model.spk_post_ln_b = r.req("a.spk.post_ln.bias");
    // The speaker branch has its own layer list and count, independent of model.layers. Its names
    // carry the prefix "a.spk", as in "a.spk.blk.0.ln1.weight".
    model.spk_layers.resize((size_t) hp.spk_n_layer);
    for (int il = 0; il < hp.spk_n_layer; ++il) {
        mtmd_layer & l = model.spk_layers[(size_t) il];
        r.pair("a.spk", il, "ln1", l.ln_1_w, l.ln_1_b);
        l.qkv_w = r.blk("a.spk", il, "attn_qkv", "weight", true);
        r.pair("a.spk", il, "attn_out", l.o_w, l.o_b);
        r.pair("a.spk", il, "ln2", l.ln_2_w, l.ln_2_b);
        r.pair("a.spk", il, "ffn_up", l.ff_up_w, l.ff_up_b);
        r.pair("a.spk", il, "ffn_down", l.ff_down_w, l.ff_down_b);
    }
    model.spk_head_proj_w = r.req("a.spk.head.proj.weight");
    model.spk_head_proj_b = r.req("a.spk.head.proj.bias");
    model.spk_head_upsample_w = r.req("a.spk.head.upsample.weight");
    model.spk_head_upsample_b = r.req("a.spk.head.upsample.bias");
    model.spk_head_fc1_w = r.req("a.spk.head.fc1.weight");
    model.spk_head_fc1_b = r.req("a.spk.head.fc1.bias");
    model.spk_head_fc2_w = r.req("a.spk.head.fc2.weight");
    model.spk_head_fc2_b = r.req("a.spk.head.fc2.bias");
    model.fusion_asr_norm_w = r.req("a.fusion.asr_norm.weight");
    model.fusion_asr_norm_b = r.req("a.fusion.asr_norm.bias");
    model.fusion_spk_norm_w = r.req("a.fusion.spk_norm.weight");
    model.fusion_spk_norm_b = r.req("a.fusion.spk_norm.bias");
    model.fusion_spk_kernel = r.req("a.fusion.spk_kernel");
    // Read as host floats rather than requested as a tensor; the shape check requires its length
    // to equal the speaker width.
    model.spk_sil_emb = r.tl.read_f32_vector("a.spk.head.sil_emb");
    // Placed after the last request whose result it reads. Moving it further up would make it
    // dereference fields that are not yet set or compare against an empty embedding.
    if (!nemotron_shapes_match(model)) {
        refuse(mtmd_string_format("%s: hparams do not match the tensor shapes\n", FUNC));
    }
    model.mm_fc_w = r.req("mm.a.fc.weight");
    model.mm_fc_b = r.req("mm.a.fc.bias");
}

void load_mimo_audio(const audio_requests & r, mtmd_model & model) {
    const mtmd_hparams & hp = model.hparams;
    load_conv1d_pair(r, model);
    model.downsample_conv_w = r.req("a.downsample.conv.weight");
    model.downsample_norm_w = r.req("a.downsample.norm.weight");
    model.downsample_norm_b = r.req("a.downsample.norm.bias");
    // Both tables are needed, yet they are requested as optional so that the absence of either is
    // reported by the single message below.
    model.rvq_codebook_w = r.opt("a.rvq.codebook.weight");
    model.mm_code_embd_w = r.opt("mm.a.code_embd.weight");
    if (model.rvq_codebook_w == nullptr || model.mm_code_embd_w == nullptr) {
        refuse(
            mtmd_string_format("%s: mimo_audio: missing %s or %s\n", FUNC, "a.rvq.codebook.%s", "mm.a.code_embd.%s"));
    }
    // Each codebook must fit into both tables, since a code indexes either of them. If the tables
    // have 1024 and 1280 rows, a size of 1024 passes and 1025 is refused; 0 and negative sizes are
    // refused as well.
    for (const int32_t size : hp.rvq_codebook_size) {
        if (size < 1 || size > model.rvq_codebook_w->ne[1] || size > model.mm_code_embd_w->ne[1]) {
            refuse(mtmd_string_format("%s: mimo_audio: %s entry (%d) out of range for codebook/code_embd tensors\n",
                                      FUNC, "clip.audio.rvq.codebook_size", size));
        }
    }
    // every local block needs tensors of its own, so a count beyond the file's cannot load
    const int64_t n_tensors = nabf_get_n_tensors(r.tl.file());
    // Has to come before the resize, so that an absurd count from the file is rejected without
    // first allocating that many layers. It is only an upper bound: a count that passes can still
    // fail on a missing tensor in the loop.
    if (hp.audio_local_block_count > n_tensors) {
        refuse(mtmd_string_format("%s: mimo_audio: %s (%d) exceeds the number of tensors in the file (%lld)\n", FUNC,
                                  "clip.audio.local_block_count", hp.audio_local_block_count, (long long) n_tensors));
    }
    model.local_layers.resize((size_t) hp.audio_local_block_count);
    for (int il = 0; il < hp.audio_local_block_count; ++il) {
        mtmd_layer & l = model.local_layers[(size_t) il];
        // These blocks are named under "mm.a.local_blk", which the blk helper cannot spell.
        const auto part = [&](const char * name, const char * suffix) {
            return mtmd_string_format("mm.a.local_blk.%d.%s.%s", il, name, suffix);
        };
        l.q_w = r.req(part("attn_q", "weight"));
        l.q_b = r.req(part("attn_q", "bias"));
        l.k_w = r.req(part("attn_k", "weight"));
        l.k_b = r.req(part("attn_k", "bias"));
        l.v_w = r.req(part("attn_v", "weight"));
        l.v_b = r.req(part("attn_v", "bias"));
        // Only the query, key and value projections have biases in these blocks; the output, the
        // gated feed-forward and the norms are weight only.
        l.o_w = r.req(part("attn_out", "weight"));
        l.ff_gate_w = r.req(part("ffn_gate", "weight"));
        l.ff_up_w = r.req(part("ffn_up", "weight"));
        l.ff_down_w = r.req(part("ffn_down", "weight"));
        l.ln_1_w = r.req(part("ln1", "weight"));
        l.ln_2_w = r.req(part("ln2", "weight"));
    }
    model.local_norm_w = r.req("mm.a.local_norm.weight");
    model.mm_1_w = r.req("mm.a.mlp.1.weight");
    model.mm_2_w = r.req("mm.a.mlp.2.weight");
}

}   // namespace

// Returns true when the type was handled and false when it has no audio tensors here, in which
// case nothing was requested; false is not an error. Real failures leave as exceptions. Call it
// only once the common tensors are loaded and model.layers is sized, since several loaders read
// both.
bool mtmd_load_audio_tensors(mtmd_tensor_loader & tl, mtmd_model & model) {
    const audio_requests r{tl};
    switch (model.proj_type) {
        case PROJECTOR_TYPE_INKLING:
            // This projector type is used by both modalities, so the type alone does not settle
            // it: the vision model is passed back as not handled.
            if (model.modality == MTMD_MODALITY_VISION) {
                return false;
            }
            model.a_dmel_embd_w = r.req("a.dmel.embedding.weight");
            model.a_dmel_final_norm_w = r.req("a.dmel.final_norm.weight");
            return true;
        case PROJECTOR_TYPE_GEMMA4A: load_gemma4a(r, model); return true;
        case PROJECTOR_TYPE_GEMMA4UA: model.mm_input_proj_w = r.req("mm.a.input_projection.weight"); return true;
        // Projector weights come without biases here, so load_mlp_1_2 does not fit: it would
        // demand two biases as required tensors.
        case PROJECTOR_TYPE_ULTRAVOX:
            load_conv1d_pair(r, model);
            model.mm_1_w = r.req("mm.a.mlp.1.weight");
            model.mm_2_w = r.req("mm.a.mlp.2.weight");
            model.mm_norm_pre_w = r.req("mm.a.norm_pre.weight");
            model.mm_norm_mid_w = r.req("mm.a.norm_mid.weight");
            return true;
        case PROJECTOR_TYPE_QWEN3A:
            load_conv2d_stem(r, model);
            // Asked for here and not in the stem helper, because the other user of that helper
            // does not read this bias.
            model.conv_out_b = r.opt("a.conv_out.bias");
            load_mlp_1_2(r, model);
            return true;
        case PROJECTOR_TYPE_GLMA:
            load_conv1d_pair(r, model);
            load_mlp_1_2(r, model);
            model.mm_norm_pre_w = r.req("mm.a.norm_pre.weight");
            model.mm_norm_pre_b = r.req("mm.a.norm_pre.bias");
            // The begin and end embeddings are stored under the "v." prefix even for this audio
            // type, so the names must stay as they are.
            model.boi = r.req("v.boi");
            model.eoi = r.req("v.eoi");
            return true;
        case PROJECTOR_TYPE_HIGGS_AUDIO:
            load_conv1d_pair(r, model);
            model.downsample_conv_w = r.req("a.downsample.conv.weight");
            // Required here, whereas load_mimo_audio uses the same downsampling convolution
            // without a bias and with a norm after it.
            model.downsample_conv_b = r.req("a.downsample.conv.bias");
            load_mlp_1_2(r, model);
            return true;
        case PROJECTOR_TYPE_VIBEVOICE_ASR: load_vibevoice_asr(r, model); return true;
        case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_VOXTRAL_RT:
            load_conv1d_pair(r, model);
            model.mm_1_w = r.req("mm.a.mlp.1.weight");
            model.mm_2_w = r.req("mm.a.mlp.2.weight");
            return true;
        case PROJECTOR_TYPE_MERALION:
            load_conv1d_pair(r, model);
            // Layers 0 and 3 are added around the shared pair, giving a projector of four linear
            // layers, each with a bias.
            model.mm_0_w = r.req("mm.a.mlp.0.weight");
            model.mm_0_b = r.req("mm.a.mlp.0.bias");
            load_mlp_1_2(r, model);
            model.mm_3_w = r.req("mm.a.mlp.3.weight");
            model.mm_3_b = r.req("mm.a.mlp.3.bias");
            model.mm_norm_pre_w = r.req("mm.a.norm_pre.weight");
            model.mm_norm_pre_b = r.req("mm.a.norm_pre.bias");
            return true;
        case PROJECTOR_TYPE_MUSICFLAMINGO:
            load_conv1d_pair(r, model);
            load_mlp_1_2(r, model);
            return true;
        case PROJECTOR_TYPE_DOTS3NOTE_A:
            load_conv2d_stem(r, model);
            model.mm_norm_pre_w = r.req("mm.a.norm_pre.weight");
            model.mm_norm_pre_b = r.req("mm.a.norm_pre.bias");
            model.mm_1_w = r.req("mm.a.mlp.1.weight");
            model.mm_1_b = r.req("mm.a.mlp.1.bias");
            // The second linear layer is number 3 in the file but goes to slot mm_2, so
            // load_mlp_1_2, which would ask for "mm.a.mlp.2", cannot be used.
            model.mm_2_w = r.req("mm.a.mlp.3.weight");
            model.mm_2_b = r.req("mm.a.mlp.3.bias");
            return true;
        case PROJECTOR_TYPE_LFM2A:
        case PROJECTOR_TYPE_D1OMNI_A: load_lfm2a(r, model); return true;
        case PROJECTOR_TYPE_LFM3A: load_lfm3a(r, model); return true;
        case PROJECTOR_TYPE_PARAKEET: load_parakeet(r, model); return true;
        case PROJECTOR_TYPE_GRANITE_SPEECH: load_granite_speech(r, model); return true;
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE: load_nemotron_transcribe(r, model); return true;
        case PROJECTOR_TYPE_MIMO_AUDIO: load_mimo_audio(r, model); return true;
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO: load_muse_spark_audio(r, model); return true;
        default: return false;
    }
}
