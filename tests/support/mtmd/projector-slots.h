/*
 * Turns dotted slot strings into tensor pointers read from a loaded model. Three static tables map
 * a member's name to a pointer-to-member, one each for the model, a layer and a projector block.
 * projector_slot_tensor splits the string, walks to the model, layer or block it addresses, and
 * applies the table's entry to that object; a few small groups are matched by hand instead. A
 * typical path is projector_load_file, then projector_slot_tensor on one of the loaded models,
 * then projector_tensor_name or projector_tensor_bytes on the result. The slot lookup hands out
 * the pointer the model holds and takes no ownership, so the models must outlive the tensors read
 * through them.
 */
#pragma once
// The model member a projector fixture's slot string names (see projector_tensor_desc::slot), so
// that tests can check where the loader put each tensor; and the loaded tensors' names and bytes.

#include "loader/mtmd-model.h"
#include "projector-fixtures.h"

#include <cstdint>
#include <cstdio>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// Slot strings without a dot are looked up here. The values are pointers-to-member, not tensors,
// so one table serves every loaded model: the caller applies an entry to a given model with .* and
// gets that model's tensor, or null if that member is unset. A member missing from this table
// cannot be reached by its bare name, even if the model has it.
inline const std::map<std::string, nabla_tensor * mtmd_model::*> & projector_model_slots() {
// The stringised name is the key and the same token names the member, so the two cannot drift
// apart. A renamed or removed member, or one that is not a plain nabla_tensor pointer, stops the
// compile at its entry instead of failing in a test.
#define TARN_MODEL_SLOT(name) \
    { #name, &mtmd_model::name }
    // Built once, on the first call, and kept until the program ends, which is why a reference to
    // it can be returned. The function is inline, so all translation units that include this
    // header share one table.
    static const std::map<std::string, nabla_tensor * mtmd_model::*> slots = {
        TARN_MODEL_SLOT(class_embedding),
        TARN_MODEL_SLOT(class_position_embedding),
        TARN_MODEL_SLOT(patch_embeddings_0),
        TARN_MODEL_SLOT(patch_embeddings_1),
        TARN_MODEL_SLOT(patch_bias),
        TARN_MODEL_SLOT(position_embeddings),
        TARN_MODEL_SLOT(norm_embd_w),
        TARN_MODEL_SLOT(norm_embd_b),
        TARN_MODEL_SLOT(pre_ln_w),
        TARN_MODEL_SLOT(pre_ln_b),
        TARN_MODEL_SLOT(post_ln_w),
        TARN_MODEL_SLOT(post_ln_b),
        TARN_MODEL_SLOT(mm_fc_w),
        TARN_MODEL_SLOT(mm_fc_b),
        TARN_MODEL_SLOT(mm_0_w),
        TARN_MODEL_SLOT(mm_0_b),
        TARN_MODEL_SLOT(mm_1_w),
        TARN_MODEL_SLOT(mm_1_b),
        TARN_MODEL_SLOT(mm_2_w),
        TARN_MODEL_SLOT(mm_2_b),
        TARN_MODEL_SLOT(mm_3_w),
        TARN_MODEL_SLOT(mm_3_b),
        TARN_MODEL_SLOT(mm_4_w),
        TARN_MODEL_SLOT(mm_4_b),
        TARN_MODEL_SLOT(mm_5_w),
        TARN_MODEL_SLOT(mm_5_b),
        TARN_MODEL_SLOT(mm_6_w),
        TARN_MODEL_SLOT(mm_6_b),
        TARN_MODEL_SLOT(mm_model_mlp_1_w),
        TARN_MODEL_SLOT(mm_model_mlp_2_w),
        TARN_MODEL_SLOT(mm_model_mlp_3_w),
        TARN_MODEL_SLOT(mm_input_proj_w),
        TARN_MODEL_SLOT(mm_soft_emb_norm_w),
        TARN_MODEL_SLOT(embedding_norm_w),
        TARN_MODEL_SLOT(conv1d_1_w),
        TARN_MODEL_SLOT(conv1d_1_b),
        TARN_MODEL_SLOT(conv1d_2_w),
        TARN_MODEL_SLOT(conv1d_2_b),
        TARN_MODEL_SLOT(mm_norm_pre_w),
        TARN_MODEL_SLOT(mm_norm_pre_b),
        TARN_MODEL_SLOT(mm_norm_mid_w),
        TARN_MODEL_SLOT(boi),
        TARN_MODEL_SLOT(eoi),
        TARN_MODEL_SLOT(downsample_conv_w),
        TARN_MODEL_SLOT(downsample_conv_b),
        TARN_MODEL_SLOT(downsample_norm_w),
        TARN_MODEL_SLOT(downsample_norm_b),
        TARN_MODEL_SLOT(rvq_codebook_w),
        TARN_MODEL_SLOT(mm_code_embd_w),
        TARN_MODEL_SLOT(local_norm_w),
        TARN_MODEL_SLOT(conv2d_1_w),
        TARN_MODEL_SLOT(conv2d_1_b),
        TARN_MODEL_SLOT(conv2d_2_w),
        TARN_MODEL_SLOT(conv2d_2_b),
        TARN_MODEL_SLOT(conv2d_3_w),
        TARN_MODEL_SLOT(conv2d_3_b),
        TARN_MODEL_SLOT(conv_out_w),
        TARN_MODEL_SLOT(spk_input_proj_w),
        TARN_MODEL_SLOT(spk_pre_ln_w),
        TARN_MODEL_SLOT(spk_pre_ln_b),
        TARN_MODEL_SLOT(spk_post_ln_w),
        TARN_MODEL_SLOT(spk_post_ln_b),
        TARN_MODEL_SLOT(spk_head_proj_w),
        TARN_MODEL_SLOT(spk_head_proj_b),
        TARN_MODEL_SLOT(spk_head_upsample_w),
        TARN_MODEL_SLOT(spk_head_upsample_b),
        TARN_MODEL_SLOT(spk_head_fc1_w),
        TARN_MODEL_SLOT(spk_head_fc1_b),
        TARN_MODEL_SLOT(spk_head_fc2_w),
        TARN_MODEL_SLOT(spk_head_fc2_b),
        TARN_MODEL_SLOT(fusion_asr_norm_w),
        TARN_MODEL_SLOT(fusion_asr_norm_b),
        TARN_MODEL_SLOT(fusion_spk_norm_w),
        TARN_MODEL_SLOT(fusion_spk_norm_b),
        TARN_MODEL_SLOT(fusion_spk_kernel),
        TARN_MODEL_SLOT(pre_encode_out_w),
        TARN_MODEL_SLOT(pre_encode_out_b),
        TARN_MODEL_SLOT(a_input_proj_w),
        TARN_MODEL_SLOT(a_input_proj_b),
        TARN_MODEL_SLOT(a_pre_encode_out_w),
        TARN_MODEL_SLOT(a_pre_encode_out_b),
        TARN_MODEL_SLOT(a_dmel_embd_w),
        TARN_MODEL_SLOT(a_dmel_final_norm_w),
        TARN_MODEL_SLOT(enc_ctc_out_w),
        TARN_MODEL_SLOT(enc_ctc_out_b),
        TARN_MODEL_SLOT(enc_ctc_out_mid_w),
        TARN_MODEL_SLOT(enc_ctc_out_mid_b),
        TARN_MODEL_SLOT(hmlp_final_norm_w),
        TARN_MODEL_SLOT(image_newline),
        TARN_MODEL_SLOT(img_end_embd),
        TARN_MODEL_SLOT(img_start_embd),
        TARN_MODEL_SLOT(mm_ffn_down_b),
        TARN_MODEL_SLOT(mm_ffn_down_w),
        TARN_MODEL_SLOT(mm_ffn_gate_b),
        TARN_MODEL_SLOT(mm_ffn_gate_w),
        TARN_MODEL_SLOT(mm_ffn_up_b),
        TARN_MODEL_SLOT(mm_ffn_up_w),
        TARN_MODEL_SLOT(mm_input_norm_b),
        TARN_MODEL_SLOT(mm_input_norm_w),
        TARN_MODEL_SLOT(mm_model_ln_q_b),
        TARN_MODEL_SLOT(mm_model_ln_q_w),
        TARN_MODEL_SLOT(mm_model_mlp_0_b),
        TARN_MODEL_SLOT(mm_model_mlp_0_w),
        TARN_MODEL_SLOT(mm_model_mlp_1_b),
        TARN_MODEL_SLOT(mm_model_mlp_2_b),
        TARN_MODEL_SLOT(mm_model_mlp_3_b),
        TARN_MODEL_SLOT(mm_model_proj_b),
        TARN_MODEL_SLOT(mm_model_proj_w),
        TARN_MODEL_SLOT(mm_patch_merger_b),
        TARN_MODEL_SLOT(mm_patch_merger_w),
        TARN_MODEL_SLOT(mm_post_norm_b),
        TARN_MODEL_SLOT(mm_post_norm_w),
        TARN_MODEL_SLOT(mm_pre_norm_w),
        TARN_MODEL_SLOT(view_seperator),
        TARN_MODEL_SLOT(asp_attn_b),
        TARN_MODEL_SLOT(asp_attn_w),
        TARN_MODEL_SLOT(asp_tdnn_b),
        TARN_MODEL_SLOT(asp_tdnn_w),
        TARN_MODEL_SLOT(code_embd),
        TARN_MODEL_SLOT(code_head),
        TARN_MODEL_SLOT(code_head_norm),
        TARN_MODEL_SLOT(code_mask_embd),
        TARN_MODEL_SLOT(code_out_embd),
        TARN_MODEL_SLOT(code_output_norm),
        TARN_MODEL_SLOT(code_proj_in_b),
        TARN_MODEL_SLOT(code_proj_in_w),
        TARN_MODEL_SLOT(code_tok_embd),
        TARN_MODEL_SLOT(codec_downsample_w),
        TARN_MODEL_SLOT(codec_pre_conv_b),
        TARN_MODEL_SLOT(codec_pre_conv_w),
        TARN_MODEL_SLOT(codec_tfm_in_proj_b),
        TARN_MODEL_SLOT(codec_tfm_in_proj_w),
        TARN_MODEL_SLOT(codec_tfm_out_proj_b),
        TARN_MODEL_SLOT(codec_tfm_out_proj_w),
        TARN_MODEL_SLOT(codec_tfm_output_norm),
        TARN_MODEL_SLOT(conv_out_b),
        TARN_MODEL_SLOT(dac_entry_b),
        TARN_MODEL_SLOT(dac_entry_w),
        TARN_MODEL_SLOT(dac_post_conv_b),
        TARN_MODEL_SLOT(dac_post_conv_w),
        TARN_MODEL_SLOT(dac_post_snake_alpha),
        TARN_MODEL_SLOT(dac_post_snake_beta),
        TARN_MODEL_SLOT(emb_mean),
        TARN_MODEL_SLOT(emb_std),
        TARN_MODEL_SLOT(enc_rvq_first_codebook),
        TARN_MODEL_SLOT(enc_rvq_rest_codebook),
        TARN_MODEL_SLOT(flow_cond_embd_b),
        TARN_MODEL_SLOT(flow_cond_embd_w),
        TARN_MODEL_SLOT(flow_final_ada_b),
        TARN_MODEL_SLOT(flow_final_ada_w),
        TARN_MODEL_SLOT(flow_final_proj_b),
        TARN_MODEL_SLOT(flow_final_proj_w),
        TARN_MODEL_SLOT(flow_input_proj_b),
        TARN_MODEL_SLOT(flow_input_proj_w),
        TARN_MODEL_SLOT(input_linear_w),
        TARN_MODEL_SLOT(mm_a_code_embd),
        TARN_MODEL_SLOT(out_eos_b),
        TARN_MODEL_SLOT(out_eos_w),
        TARN_MODEL_SLOT(quant_out_w),
        TARN_MODEL_SLOT(ref_quant_first_codebook),
        TARN_MODEL_SLOT(ref_quant_first_in_proj),
        TARN_MODEL_SLOT(ref_quant_rest_codebook),
        TARN_MODEL_SLOT(ref_quant_rest_in_proj),
        TARN_MODEL_SLOT(rvq_first_codebook),
        TARN_MODEL_SLOT(rvq_first_in_proj_b),
        TARN_MODEL_SLOT(rvq_first_in_proj_w),
        TARN_MODEL_SLOT(rvq_first_out_proj_b),
        TARN_MODEL_SLOT(rvq_first_out_proj_w),
        TARN_MODEL_SLOT(rvq_rest_codebook),
        TARN_MODEL_SLOT(rvq_rest_in_proj_b),
        TARN_MODEL_SLOT(rvq_rest_in_proj_w),
        TARN_MODEL_SLOT(rvq_rest_out_proj_w),
        TARN_MODEL_SLOT(soprano_input_b),
        TARN_MODEL_SLOT(soprano_input_w),
        TARN_MODEL_SLOT(soprano_norm_b),
        TARN_MODEL_SLOT(soprano_norm_w),
        TARN_MODEL_SLOT(soprano_output_b),
        TARN_MODEL_SLOT(soprano_output_norm_b),
        TARN_MODEL_SLOT(soprano_output_norm_w),
        TARN_MODEL_SLOT(soprano_output_w),
        TARN_MODEL_SLOT(speaker_proj_w),
        TARN_MODEL_SLOT(spk_head_conv1_w),
        TARN_MODEL_SLOT(spk_head_conv2_w),
        TARN_MODEL_SLOT(spk_xvec_dense_w),
        TARN_MODEL_SLOT(spk_xvec_tdnn_w),
        TARN_MODEL_SLOT(upsample_w),
        TARN_MODEL_SLOT(vae_dec_conv_in_b),
        TARN_MODEL_SLOT(vae_dec_conv_in_w),
        TARN_MODEL_SLOT(vae_dec_conv_out_b),
        TARN_MODEL_SLOT(vae_dec_conv_out_w),
        TARN_MODEL_SLOT(vae_dec_in_proj_b),
        TARN_MODEL_SLOT(vae_dec_in_proj_w),
        TARN_MODEL_SLOT(vae_enc_conv_in_b),
        TARN_MODEL_SLOT(vae_enc_conv_in_w),
        TARN_MODEL_SLOT(vae_enc_fc_mu_b),
        TARN_MODEL_SLOT(vae_enc_fc_mu_w),
        TARN_MODEL_SLOT(zonos3_head_norm_b),
        TARN_MODEL_SLOT(zonos3_head_norm_w),
        TARN_MODEL_SLOT(zonos3_head_out_b),
        TARN_MODEL_SLOT(zonos3_head_out_w),
        TARN_MODEL_SLOT(zonos3_res_bias),
        TARN_MODEL_SLOT(zonos3_res_table),
        TARN_MODEL_SLOT(zonos3_sem_bias),
        TARN_MODEL_SLOT(zonos3_sem_out_b),
        TARN_MODEL_SLOT(zonos3_sem_out_w),
        TARN_MODEL_SLOT(zonos3_sem_table),
    };
#undef TARN_MODEL_SLOT
    // The macro is undefined just above, so its name does not leak into whatever includes this
    // header.
    return slots;
}

// Per-layer names, looked up after an index has chosen the layer. Layers of the main encoder, the
// spk and local sequences, the cnx encoders and the projector blocks are all mtmd_layer, so this
// one table covers them; a new per-layer tensor needs a single entry here to be reachable through
// each of those prefixes.
inline const std::map<std::string, nabla_tensor * mtmd_layer::*> & projector_layer_slots() {
#define TARN_LAYER_SLOT(name) \
    { #name, &mtmd_layer::name }
    static const std::map<std::string, nabla_tensor * mtmd_layer::*> slots = {
        TARN_LAYER_SLOT(ln_1_w),
        TARN_LAYER_SLOT(ln_1_b),
        TARN_LAYER_SLOT(k_w),
        TARN_LAYER_SLOT(k_b),
        TARN_LAYER_SLOT(q_w),
        TARN_LAYER_SLOT(q_b),
        TARN_LAYER_SLOT(v_w),
        TARN_LAYER_SLOT(v_b),
        TARN_LAYER_SLOT(qkv_w),
        TARN_LAYER_SLOT(qkv_b),
        TARN_LAYER_SLOT(o_w),
        TARN_LAYER_SLOT(o_b),
        TARN_LAYER_SLOT(k_norm),
        TARN_LAYER_SLOT(q_norm),
        TARN_LAYER_SLOT(k_norm_b),
        TARN_LAYER_SLOT(q_norm_b),
        TARN_LAYER_SLOT(ff_up_w),
        TARN_LAYER_SLOT(ff_up_b),
        TARN_LAYER_SLOT(ff_gate_w),
        TARN_LAYER_SLOT(ff_down_w),
        TARN_LAYER_SLOT(ff_down_b),
        TARN_LAYER_SLOT(ln_2_w),
        TARN_LAYER_SLOT(ln_2_b),
        TARN_LAYER_SLOT(dw_w),
        TARN_LAYER_SLOT(dw_b),
        TARN_LAYER_SLOT(ls_1),
        TARN_LAYER_SLOT(ls_2),
        TARN_LAYER_SLOT(ffn_norm_w),
        TARN_LAYER_SLOT(ffn_norm_b),
        TARN_LAYER_SLOT(ffn_norm_1_w),
        TARN_LAYER_SLOT(ffn_norm_1_b),
        TARN_LAYER_SLOT(ffn_up_1_w),
        TARN_LAYER_SLOT(ffn_up_1_b),
        TARN_LAYER_SLOT(ffn_down_1_w),
        TARN_LAYER_SLOT(ffn_down_1_b),
        TARN_LAYER_SLOT(pos_bias_u),
        TARN_LAYER_SLOT(pos_bias_v),
        TARN_LAYER_SLOT(norm_conv_w),
        TARN_LAYER_SLOT(norm_conv_b),
        TARN_LAYER_SLOT(linear_pos_w),
        TARN_LAYER_SLOT(conv_norm_w),
        TARN_LAYER_SLOT(conv_norm_b),
        TARN_LAYER_SLOT(conv_norm_mean),
        TARN_LAYER_SLOT(conv_norm_var),
        TARN_LAYER_SLOT(conv_dw_w),
        TARN_LAYER_SLOT(conv_dw_b),
        TARN_LAYER_SLOT(conv_pw1_w),
        TARN_LAYER_SLOT(conv_pw1_b),
        TARN_LAYER_SLOT(conv_pw2_w),
        TARN_LAYER_SLOT(conv_pw2_b),
        TARN_LAYER_SLOT(attn_pre_norm_w),
        TARN_LAYER_SLOT(attn_k_rel_w),
        TARN_LAYER_SLOT(per_dim_scale_w),
        TARN_LAYER_SLOT(per_dim_k_scale_w),
        TARN_LAYER_SLOT(ffn_post_norm_1_w),
        TARN_LAYER_SLOT(attn_rel_pos_emb),
        TARN_LAYER_SLOT(cross_q_w),
        TARN_LAYER_SLOT(cross_q_b),
        TARN_LAYER_SLOT(cross_k_w),
        TARN_LAYER_SLOT(cross_k_b),
        TARN_LAYER_SLOT(cross_v_w),
        TARN_LAYER_SLOT(cross_v_b),
        TARN_LAYER_SLOT(cross_o_w),
        TARN_LAYER_SLOT(cross_o_b),
        TARN_LAYER_SLOT(cross_norm_w),
        TARN_LAYER_SLOT(cross_norm_b),
        TARN_LAYER_SLOT(attn_gate_w),
        TARN_LAYER_SLOT(se_conv1_w),
        TARN_LAYER_SLOT(se_conv1_b),
        TARN_LAYER_SLOT(se_conv2_w),
        TARN_LAYER_SLOT(se_conv2_b),
    };
#undef TARN_LAYER_SLOT
    return slots;
}

// Names inside one projector block, used for the three-part form such as proj_block.0.query. The
// entries are written out without a macro, so the compiler checks the member but not that the key
// spells the same name; keep both halves of a pair in step when editing.
inline const std::map<std::string, nabla_tensor * mtmd_proj_block::*> & projector_block_slots() {
    static const std::map<std::string, nabla_tensor * mtmd_proj_block::*> slots = {
        {"query", &mtmd_proj_block::query},
        {"norm_w", &mtmd_proj_block::norm_w},
        {"norm_b", &mtmd_proj_block::norm_b},
        {"linear_w", &mtmd_proj_block::linear_w},
        {"linear_b", &mtmd_proj_block::linear_b},
        {"post_norm_w", &mtmd_proj_block::post_norm_w},
        {"post_norm_b", &mtmd_proj_block::post_norm_b},
        {"img_pos", &mtmd_proj_block::img_pos},
    };
    return slots;
}

// The tensor in the named slot (null when the slot is empty); std::invalid_argument for a slot
// string that names no member, std::out_of_range for an index past a sequence's end.
inline const nabla_tensor * projector_slot_tensor(const mtmd_model & m, const std::string & slot) {
    // Splitting on dots gives at least one part, even for an empty string, so parts[0] below can
    // be read without a check. Empty pieces are kept: a trailing dot yields an empty last part,
    // which then fails the lookup by name or the number parsing.
    std::vector<std::string> parts;
    // For layer.1.q_w, b starts at 0 and the dot is found at 5, giving layer; b becomes 6 and the
    // dot at 7 gives 1; b becomes 8, no dot is left, and the rest, q_w, is the last part before
    // the loop breaks.
    for (size_t b = 0;;) {
        const size_t e = slot.find('.', b);
        parts.push_back(slot.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) {
            break;
        }
        b = e + 1;
    }
    // Reads one part as a sequence index. Text that does not start with a number makes std::stoul
    // throw std::invalid_argument, and a value too large for its type std::out_of_range, so both
    // fit the exceptions promised above, though the message is then the library's and not the slot
    // string.
    const auto index = [&](size_t i) { return (size_t) std::stoul(parts.at(i)); };
    // Generic over the table because the three maps have different value types. It returns a
    // pointer-to-member that the caller still has to apply to an object of the matching class. The
    // error quotes the whole slot string, not just the part that failed, so a failing test shows
    // which fixture entry is wrong.
    const auto member = [&](const auto & table, const std::string & name) {
        const auto it = table.find(name);
        if (it == table.end()) {
            throw std::invalid_argument("no slot " + slot);
        }
        return it->second;
    };
    // Resolves the tail "index.member" of a slot, where at is the position of the index in parts.
    // It is 1 for layer.0.q_w and 3 for cnx.0.layer.2.q_w, so those slots must have exactly 3 and
    // 5 parts. The exact count rejects both a missing member name and extra pieces, and it must
    // come before parts[at + 1] is read, since operator[] does no range check.
    const auto in_layer = [&](const std::vector<mtmd_layer> & layers, size_t at) -> const nabla_tensor * {
        if (parts.size() != at + 2) {
            throw std::invalid_argument("no slot " + slot);
        }
        // Calls bind tighter than .*, so the layer is selected first and the looked-up member is
        // then read from it. The use of at() turns a layer index past the end into
        // std::out_of_range instead of undefined behaviour.
        return layers.at(index(at)).*member(projector_layer_slots(), parts[at + 1]);
    };
    const std::string & head = parts[0];
    // Handled first so that every branch below can rely on parts[1] existing. A group prefix given
    // alone, such as layer or conv1d_w, also ends up here and is refused as an unknown slot,
    // because the model table has no such key.
    if (parts.size() == 1) {
        return m.*member(projector_model_slots(), head);
    }
    if (head == "layer") {
        return in_layer(m.layers, 1);
    }
    if (head == "spk_layer") {
        return in_layer(m.spk_layers, 1);
    }
    if (head == "local_layer") {
        return in_layer(m.local_layers, 1);
    }
    // These are sequences of tensors held directly by the model, so the index is the last step and
    // no member table is involved: conv1d_w.2 is the third element of m.conv1d_w.
    if (head == "conv1d_w" || head == "conv1d_b") {
        // The parentheses matter: without them at() would apply only to the second alternative of
        // the conditional.
        return (head == "conv1d_w" ? m.conv1d_w : m.conv1d_b).at(index(1));
    }
    if (head == "a_conv1d_w" || head == "a_conv1d_b" || head == "a_conv1d_norm_w") {
        // The last alternative is reached only for a_conv1d_norm_w, since the enclosing condition
        // admits just these three names. A fourth name added to that condition needs its own case
        // here, or it would silently read the norm sequence.
        return (head == "a_conv1d_w"   ? m.a_conv1d_w
                : head == "a_conv1d_b" ? m.a_conv1d_b
                                       : m.a_conv1d_norm_w)
            .at(index(1));
    }
    // Two forms share this prefix: cnx.0.layer.2.q_w for a tensor in an encoder's layer, and
    // cnx.0.conv_w.1 for an element of its convolution sequences. The encoder is fetched before
    // the third part is examined, so a bad encoder index is reported as std::out_of_range even if
    // the rest of the slot is also wrong.
    if (head == "cnx" && parts.size() >= 4) {
        const mtmd_cnx_encoder & enc = m.cnx_encoders.at(index(1));
        if (parts[2] == "layer") {
            // The layer index sits at position 3 here because the encoder's own index takes
            // position 1.
            return in_layer(enc.layers, 3);
        }
        // Anything that matches neither form falls out of this block to the final throw, since no
        // later branch accepts the cnx prefix.
        if (parts.size() == 4 && (parts[2] == "conv_w" || parts[2] == "conv_b")) {
            return (parts[2] == "conv_w" ? enc.conv_w : enc.conv_b).at(index(3));
        }
    }
    // The patch members are compared by hand, with no table behind them. A new member has to be
    // added both to the condition and to the conditional expression below, where norm_w is what
    // remains once the other two names are excluded.
    if (head == "spark" && parts.size() == 3) {
        const mtmd_spark_patch & pe = m.spark_patches.at(index(1));
        if (parts[2] == "proj_w" || parts[2] == "proj_b" || parts[2] == "norm_w") {
            return parts[2] == "proj_w" ? pe.proj_w : parts[2] == "proj_b" ? pe.proj_b : pe.norm_w;
        }
    }
    // Three parts name a tensor of the block itself, as in proj_block.0.norm_w, and five parts
    // name one in its layers, as in proj_block.0.layer.1.q_w. The layer test comes first, so
    // proj_block.0.layer is refused by the part count in in_layer and never reaches the block
    // table.
    if (head == "proj_block" && parts.size() >= 3) {
        const mtmd_proj_block & block = m.proj_blocks.at(index(1));
        if (parts[2] == "layer") {
            return in_layer(block.layers, 3);
        }
        if (parts.size() == 3) {
            return block.*member(projector_block_slots(), parts[2]);
        }
    }
    // Reached by dotted slots with an unknown prefix, and by known prefixes whose remaining parts
    // fit no form, such as cnx.0 or spark.0.query. A null result therefore means that a valid slot
    // is empty, never that the slot string was wrong.
    throw std::invalid_argument("no slot " + slot);
}

// The name of a loaded tensor, "(null)" for an empty slot.
inline std::string projector_tensor_name(const nabla_tensor * t) {
    // The null test has to come first because the name is read through the pointer. It lets the
    // result of projector_slot_tensor be passed straight in, whether or not the slot is filled.
    return t ? std::string(t->name) : std::string("(null)");
}

// The bytes a loaded tensor holds.
inline std::vector<uint8_t> projector_tensor_bytes(const nabla_tensor * t) {
    // The bytes are copied as stored, with no conversion, so an f16 tensor gives two bytes per
    // value; compare them with a fixture's bytes of the same type. There is no branch for null
    // here, unlike in projector_tensor_name, so rule out an empty slot before calling.
    std::vector<uint8_t> out(nabla_nbytes(t));
    nabla_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Every model of a projector file, written to a temporary file (removed again) and loaded on the CPU.
inline mtmd_models projector_load_file(const projector_file & f, const char * tag) {
    // Declared outside the try block so that the handler can still name the file to delete. If
    // writing itself throws, no path has been returned and there is nothing for this function to
    // remove.
    const std::string path = f.write_temp(tag);
    mtmd_model_load_params params;
    try {
        mtmd_models models = mtmd_model_load_all(path.c_str(), params, nabla_backend_cpu_buffer_type());
        // The file is removed on success as well as in the handler, so repeated test runs leave
        // nothing behind. The returned models are used after their file is gone, so nothing may
        // reopen it by path later.
        std::remove(path.c_str());
        return models;
    } catch (...) {
        std::remove(path.c_str());
        // Rethrows the loader's own exception unchanged, so a test that expects a malformed
        // projector file to be refused can check its type and message.
        throw;
    }
}

}   // namespace tarn_test
