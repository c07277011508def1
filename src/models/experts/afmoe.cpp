// "afmoe": embeddings scaled by sqrt(n_embd), a sigmoid gate on every element of the attention
// heads, RMS norms before and after both blocks, interleaved sliding-window layers whose full
// layers (every fourth) apply no rope, dense leading layers and experts with a selection bias and
// optional shared experts.
#include "experts.h"

#include <cmath>
#include <stdexcept>

// Reads the settings of a gated expert decoder, creates its tensors and describes its graph to the
// shared decoder code. The settings steer both later stages: the dense layer count and the shared
// expert count are tested once when tensors are created and again when the graph is built, and the
// two tests must match. Tensors outside the common layer struct are kept in vectors on the model,
// indexed by layer, which the recipe reaches through pointers and the feed-forward callback reads
// directly.
void tarn_model_afmoe::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
    // The window key is optional to the reader but not to the model: if n_swa is still 0 after the
    // read, loading stops with an exception that names the key.
    if (hparams.n_swa > 0) {
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        tarn_load_swa_layers(hparams, ml, 4, false);
        // The training values serve as defaults for the optional key that follows.
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    } else {
        // the graph runs on the interleaved window cache only
        throw std::runtime_error("afmoe needs " + ml.kv(LLM_KV_ATTENTION_SLIDING_WINDOW) + " > 0");
    }
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        // With a step of 4, layers 0, 1 and 2 rope and layer 3 does not, since (3 + 1) % 4 is 0.
        // The step must not be 0. This pattern is computed apart from swa_layers, so a change to
        // the window period needs a matching change here.
        hparams.rope_layers[il] = (il + 1) % hparams.n_no_rope_layer_step != 0;
    }
    // 0 counts as not given. The default has to be set before the graph is built, which passes the
    // value straight to the expert block.
    if (hparams.expert_gating_func == 0) {
        hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
    tarn_check_expert_routing(hparams, ml, true);
    // The deeper of the two entries carries the smaller label, so depth says nothing about size
    // here.
    type = tarn_size_label(hparams.n_layer(), {{32, "26B"}, {56, "6B"}});
}

void tarn_model_afmoe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // All slots start as null. Dense layers never fill exp_probs_b, and the loop below ends at
    // n_layer(), so those entries stay null.
    attn_gate.assign(hparams.n_layer_all, nullptr);
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    exp_probs_b.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        // The helper receives this layer's slots for the post-attention norm and the gate, which
        // the graph reads through the recipe.
        tarn_create_gated_attn_weights(m, layer, il, attn_post_norm[il], attn_gate[il]);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        if (il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
            continue;
        }
        // The router gives one score per expert, and the bias below has one entry per expert to
        // match.
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
        // The last dimension selects the expert, so the matrices of all experts in a layer sit in
        // one tensor.
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        if (hparams.n_expert_shared > 0) {
            // The shared experts are stored as one wider block: 2 of them at width 1024 make a
            // block of 2048.
            const int64_t shared = n_ff_exp * hparams.n_expert_shared;
            layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, shared});
            layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {shared, n_embd});
            layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, shared});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_afmoe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_afmoe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_afmoe *>(model);
    tarn_moe_decoder_recipe r;
    r.attn = tarn_decoder_attn::iswa;
    r.qk_norm = tarn_decoder_qk_norm::head;
    // An n_embd of 1024 gives a factor of 32.
    r.embd_scale = std::sqrt((float) n_embd);
    r.q_rope_name = "Qcur_rope";
    r.k_rope_name = "Kcur_rope";
    r.attn_gate = &self->attn_gate;
    r.name_attn_out = true;
    r.attn_post_norm = &self->attn_post_norm;
    r.ffn_post_norm = &self->ffn_post_norm;
    r.ffn_out_name = nullptr;   // the blocks name their own outputs
    r.ffn = [this, self](struct nabla_tensor * cur, int il) {
        // Repeats the condition of load_arch_tensors, because lead layers have no router or expert
        // tensors to read.
        if (il < (int) hparams.n_layer_dense_lead) {
            return tarn_build_dense_ffn(*this, cur, il);
        }
        const int32_t gating = (int32_t) hparams.expert_gating_func;
        // With a count of 0 the shared tensors were not created, so the plain expert block below
        // is built instead.
        if (hparams.n_expert_shared > 0) {
            return tarn_build_shared_expert_ffn(*this, cur, il, self->exp_probs_b[il], hparams.expert_weights_norm,
                                                gating);
        }
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * moe =
            build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                          self->exp_probs_b[il], n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm,
                          hparams.expert_weights_scale, gating, il);
        cb(moe, "ffn_moe_out", il);
        return moe;
    };
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

extern const tarn_arch_record tarn_arch_record_afmoe = {{LLM_ARCH_AFMOE}, tarn_arch_make<tarn_model_afmoe>};
