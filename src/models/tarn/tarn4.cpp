// "tarn4": a decoder that interleaves dense and sigmoid-routed expert layers (with a shared
// expert), attends in 8192-token chunks on most layers, and leaves rope out of every fourth layer,
// which scales its queries by a position-dependent temperature instead.
#include "tarn.h"

#include <stdexcept>
#include <string>

// Turns the sliding-window setting into one of two attention modes and carries that choice through
// to the graph. Hyperparameter loading fixes the window type, the rope step, the temperature
// constants and the qk norm flag; tensor loading then gives each layer dense or expert weights;
// graph_kind reads the window type to select the graph template. The graph does not work out again
// which layers hold experts but checks for the ffn_gate_inp that tensor loading set. The three
// stages therefore have to run in that order.
void tarn_model_tarn4::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all);
    ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hparams.interleave_moe_layer_step);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);

    // Every layer but the last would rope with a step of n_layer; with no layers the step is 0
    // and every layer test divides by it.
    if (hparams.n_layer() == 0) {
        throw std::runtime_error("tarn4 model needs at least one layer besides the next-token-prediction layers");
    }

    // The unroped layers scale their queries by this temperature with or without chunks (left
    // unset, the temperature input would divide by a zero floor scale).
    hparams.n_attn_temp_length = 8192;
    hparams.f_attn_temp_scale = 0.1f;
    hparams.f_attn_temp_offset = 1.0f;

    uint32_t n_swa = 0;
    // has_swa separates a missing key from a stored zero. Only an explicit 0 turns chunking off; a
    // missing key turns it on, and so does any other value, with 4096 still giving chunks of 8192.
    const bool has_swa = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false);
    if (has_swa && n_swa == 0) {
        hparams.swa_type = TARN_SWA_TYPE_NONE;
        hparams.n_swa = 0;
        // With 48 layers only il = 47 goes unroped, since 48 % 48 is 0.
        hparams.n_no_rope_layer_step = hparams.n_layer();
    } else {
        hparams.swa_type = TARN_SWA_TYPE_CHUNKED;
        hparams.n_swa = 8192;
        tarn_load_swa_layers(hparams, ml, 4, false);
        // The training values go in first as defaults, because the base read below is optional and
        // may leave its target untouched. The scale has no key of its own here.
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        // Layers 3, 7, 11 and so on go without rope.
        hparams.n_no_rope_layer_step = 4;
    }
    // Covers n_layer_all, so the layers beyond n_layer() get a flag too. The graph's rope callback
    // applies the same formula, and the two have to stay in step.
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        hparams.rope_layers[il] = (il + 1) % hparams.n_no_rope_layer_step != 0;
    }

    const char * label = "?B";
    switch (hparams.n_expert) {
        case 0:
            label = hparams.n_embd == 2048   ? "140M"
                    : hparams.n_embd == 4096 ? "360M"
                    : hparams.n_embd == 6144 ? "950M"
                                             : "?B";
            break;
        case 16: label = "17Bx16E (Scout)"; break;
        case 128: label = "17Bx128E (Maverick)"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
    // Derived from the type, so it must follow the assignment above: 128 experts switch qk norm
    // off, 16 leave it on.
    hparams.use_qk_norm = type != tarn_model_type_code("17Bx128E (Maverick)");
}

void tarn_model_tarn4::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // Rejected before any tensor is created, so n_expert is positive wherever it serves as a
    // dimension below.
    if (hparams.n_expert == 0) {
        throw std::runtime_error(std::string(tarn_arch_name(arch)) + " model cannot have zero experts");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    // Layer 0's lengths size the feed-forward tensors of all layers, even though the expert
    // lengths are held per layer.
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t n_expert = hparams.n_expert;
    const uint32_t step = hparams.interleave_moe_layer_step;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);

    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        // A step of 2 puts experts in layers 1, 3, 5 and leaves 0, 2, 4 dense; a step of 1 makes
        // every layer an expert layer. A step of 0 makes them all dense, and testing it first
        // avoids a modulo by zero.
        const bool is_moe = step != 0 && (il + 1) % step == 0;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd_head_k * n_head, hparams.n_embd_k_gqa(0),
                          hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_head_k * n_head, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // Rope turns dimensions in pairs, hence half of n_rot: 128 rotated dimensions need 64
        // factors. The tensor may be absent, and layers after the first request it as a duplicate.
        layer.rope_freqs = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {hparams.n_rot(0) / 2},
                                            TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        if (is_moe) {
            // The graph takes a non-null ffn_gate_inp as the sign of an expert layer, so it must
            // be set here and left null in the dense branch.
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
            layer.ffn_gate_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_down_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            // The shared expert is as wide as one routed expert but has no expert dimension, as
            // every token passes through it.
            layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_exp});
            layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_exp});
            layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_exp, n_embd});
        } else {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        }
    }
}

// Every window type other than NONE maps to 1, so a new type would get the chunked graph unless it
// is handled here.
int tarn_model_tarn4::graph_kind() const { return hparams.swa_type == TARN_SWA_TYPE_NONE ? 0 : 1; }

std::unique_ptr<llm_graph_context> tarn_model_tarn4::build_graph(const llm_graph_params & params) const {
    // A template argument must be a compile-time constant, so the runtime kind is turned into one
    // by branching.
    if (graph_kind() == 0) {
        return std::make_unique<graph<0>>(params);
    }
    return std::make_unique<graph<1>>(params);
}

template <int kind> tarn_model_tarn4::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const uint32_t no_rope_step = hparams.n_no_rope_layer_step;
    tarn_decoder_recipe r;
    r.attn = kind == 0 ? tarn_decoder_attn::kv : tarn_decoder_attn::iswa;
    // With a step of 4, il = 3 yields false and il = 4 yields true. The zero test guards the
    // modulo and would leave every layer unroped.
    r.rope = [no_rope_step](int il) { return no_rope_step != 0 && (il + 1) % no_rope_step != 0; };
    r.temperature = tarn_decoder_temperature::unrotated;
    r.qk_norm = hparams.use_qk_norm ? tarn_decoder_qk_norm::after_rope : tarn_decoder_qk_norm::none;
    r.kq_scale = hparams.f_attention_scale;
    r.attn_out_bias = true;
    r.name_attn_out = true;
    r.ffn_biases = true;
    r.ffn_scales = false;
    // Holds a reference to the local recipe, so it is valid only while this constructor runs.
    r.ffn = [this, &r](struct nabla_tensor * normed, int il) {
        const tarn_layer & layer = model->layers[il];
        if (layer.ffn_gate_inp == nullptr) {
            return tarn_decoder_swiglu(*this, r, normed, il);
        }
        // Sigmoid gating scores each expert on its own, so the scores need not sum to one as they
        // would under softmax.
        struct nabla_tensor * moe = build_moe_ffn(
            normed, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr, n_expert,
            n_expert_used, LLM_FFN_SILU, false, hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SIGMOID, il);
        // Takes the same normed input as the routed experts, not their output; the two results are
        // then added, so neither branch depends on the other.
        struct nabla_tensor * shexp =
            build_ffn(normed, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                      layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(shexp, "ffn_moe_shexp", il);
        struct nabla_tensor * cur = nabla_add(ctx0, moe, shexp);
        cb(cur, "ffn_moe_out_merged", il);
        return cur;
    };
    r.ffn_sum_name = "ffn_out";
    // Every recipe field has to be set by now, as this call builds the layers from them.
    tarn_decoder(*this, r);
}

template struct tarn_model_tarn4::graph<0>;
template struct tarn_model_tarn4::graph<1>;

extern const tarn_arch_record tarn_arch_record_tarn4 = {{LLM_ARCH_TARN4}, tarn_arch_make<tarn_model_tarn4>};
