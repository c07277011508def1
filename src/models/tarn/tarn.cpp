// The base decoder "tarn" and its embedding sibling "tarn-embed": RMS norms, rotary attention over
// the KV cache (or none for the embedding model), SwiGLU or softmax-routed experts.
#include "tarn.h"

#include <string>
#include <vector>

// Reads the hyperparameters, declares the weights and assembles the compute graph of a decoder
// whose layers have a dense or a softmax-routed feed-forward. Tensor creation picks between the
// two from n_expert, while the graph looks at each layer's ffn_gate_inp, so the tensors have to be
// created before a graph is built. Both model classes share the loading code and differ in the
// graph's template argument, which selects KV-cache attention with a head, or neither.
void tarn_model_tarn::load_arch_hparams(tarn_model_loader & ml) {
    // The vocabulary size only serves the size label.
    uint32_t n_vocab = 0;
    // The token list's length stands in for a missing size key. If neither is found, n_vocab is
    // still 0, and a dense 32-layer model is labelled "7B" because 0 < 40000.
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_NABLA_TOKENS, n_vocab, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The shared reader leaves these to the architectures.
    ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);

    const uint32_t n_layer = hparams.n_layer();
    const char * label = "?B";
    // Tested before the layer count, since 32 layers means "8x7B" with 8 experts but one of three
    // other sizes without them.
    if (hparams.n_expert == 8) {
        label = n_layer == 32 ? "8x7B" : n_layer == 56 ? "8x22B" : "?B";
    } else {
        switch (n_layer) {
            case 16:
            case 22: label = "1B"; break;
            case 26:
            case 28: label = "3B"; break;
            case 30: label = "256M"; break;
            // The equality goes first: 49152 is not below 40000 and would otherwise end up as
            // "8B".
            case 32: label = n_vocab == 49152 ? "3B" : n_vocab < 40000 ? "7B" : "8B"; break;
            case 36: label = "8B"; break;
            case 40: label = "13B"; break;
            case 48: label = "34B"; break;
            case 60: label = "30B"; break;
            // Equal query and KV head counts give "65B"; 64 query heads with 8 KV heads give
            // "70B".
            case 80: label = hparams.n_head(0) != hparams.n_head_kv(0) ? "70B" : "65B"; break;
            default: break;
        }
    }
    type = tarn_model_type_code(label);
}

void tarn_model_tarn::create_tarn_tensors(tarn_model_base * m) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    // Sizes are taken from layer 0 and applied to every layer, so this weight set assumes uniform
    // layers.
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_head = hp.n_head(0);
    const int64_t n_embd_k_gqa = hp.n_embd_k_gqa(0);
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    const int64_t n_rot = hp.n_rot(0);
    const int64_t n_expert = hp.n_expert;
    const int NR = m->TENSOR_NOT_REQUIRED;

    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);

    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // Queries span all heads, for example 32 heads of 128 make 4096, while keys and values
        // have widths of their own.
        create_tensor_qkv(m, layer, il, n_embd, n_embd_head_k * n_head, n_embd_k_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_head_k * n_head, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_rope_factors(m, layer, il, n_rot);
        if (n_expert > 0) {
            tarn_create_routed_experts(m, layer, il, n_ff, hp.n_ff_shexp);
        } else {
            tarn_create_dense_ffn_opt_bias(m, layer, il, n_ff);
        }
    }
}

void tarn_model_tarn::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_tarn_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_tarn::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph<0>>(params);
}

// This override is all that separates the embedding class from its parent, which supplies the
// loading.
std::unique_ptr<llm_graph_context> tarn_model_tarn_embed::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph<1>>(params);
}

template <int kind> tarn_model_tarn::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.attn = kind == 0 ? tarn_decoder_attn::kv : tarn_decoder_attn::no_cache;
    r.record_layer_inp = true;
    r.qk_norm = hparams.use_qk_norm ? tarn_decoder_qk_norm::after_rope : tarn_decoder_qk_norm::none;
    r.kq_scale = hparams.f_attention_scale;
    r.attn_out_bias = true;
    r.name_attn_out = true;
    r.ffn_biases = true;
    // The callback captures r by reference and is stored inside it, so it must not be called once
    // this constructor has returned.
    r.ffn = [this, &r](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        if (layer.ffn_gate_inp == nullptr) {
            return tarn_decoder_swiglu(*this, r, cur, il);
        }
        cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                            nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale,
                            TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
        cb(cur, "ffn_moe_out", il);
        return cur;
    };
    r.ffn_sum_name = "ffn_out";
    r.head = kind == 0;   // the embedding model stops at the output norm
    // Runs last because it consumes the finished recipe.
    tarn_decoder(*this, r);
}

// The constructor body is visible only in this source file, so a further kind needs its own
// instantiation here.
template struct tarn_model_tarn::graph<0>;
template struct tarn_model_tarn::graph<1>;

// A namespace-scope const has internal linkage by default; extern lets other source files refer to
// the record.
extern const tarn_arch_record tarn_arch_record_tarn = {{LLM_ARCH_TARN}, tarn_arch_make<tarn_model_tarn>};
extern const tarn_arch_record tarn_arch_record_tarn_embed = {{LLM_ARCH_TARN_EMBED},
                                                             tarn_arch_make<tarn_model_tarn_embed>};
