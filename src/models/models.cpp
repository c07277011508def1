// The table of architecture classes held in this library, the graph entry every class shares and
// the small weight helpers several classes use.
#include "models.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

template <typename T> tarn_model_ptr make(const tarn_model_params & params) { return tarn_model_ptr(new T(params)); }

struct pos_table_guard : llm_graph_input_i {
    explicit pos_table_guard(uint32_t n_rows) : n_rows(n_rows) {}
    uint32_t n_rows;

    static bool fits(const tarn_ubatch & ub, uint32_t n_rows) {
        for (uint32_t i = 0; ub.pos != nullptr && i < ub.n_tokens; i++) {
            if (ub.pos[i] < 0 || (uint32_t) ub.pos[i] >= n_rows) {
                return false;
            }
        }
        return true;
    }
    void set_input(const tarn_ubatch * ubatch) override { (void) ubatch; }
    bool can_reuse(const llm_graph_params & params) override { return fits(params.ubatch, n_rows); }
};

}   // namespace

tarn_model_ptr tarn_model_create_builtin(tarn_arch arch, const tarn_model_params & params) {
    switch (arch) {
        case LLM_ARCH_TARN: return make<tarn_model_tarn>(params);
        case LLM_ARCH_TARN_EMBED: return make<tarn_model_tarn_embed>(params);
        case LLM_ARCH_TARN4: return make<tarn_model_tarn4>(params);
        case LLM_ARCH_ORION: return make<tarn_model_orion>(params);
        case LLM_ARCH_OLMO: return make<tarn_model_olmo>(params);
        case LLM_ARCH_OLMO2: return make<tarn_model_olmo2>(params);
        case LLM_ARCH_NEMOTRON: return make<tarn_model_nemotron>(params);
        case LLM_ARCH_MAINCODER: return make<tarn_model_maincoder>(params);
        case LLM_ARCH_MOSHI: return make<tarn_model_moshi>(params);
        case LLM_ARCH_PANGU_EMBEDDED: return make<tarn_model_pangu_embed>(params);
        case LLM_ARCH_PADDLEOCR: return make<tarn_model_paddleocr>(params);
        case LLM_ARCH_QWEN: return make<tarn_model_qwen>(params);
        case LLM_ARCH_QWEN2: return make<tarn_model_qwen2>(params);
        case LLM_ARCH_QWEN2VL: return make<tarn_model_qwen2vl>(params);
        case LLM_ARCH_QWEN3: return make<tarn_model_qwen3>(params);
        case LLM_ARCH_SEED_OSS: return make<tarn_model_seed_oss>(params);
        case LLM_ARCH_SMOLLM3: return make<tarn_model_smollm3>(params);
        case LLM_ARCH_SPARK2_5: return make<tarn_model_spark2_5>(params);
        case LLM_ARCH_QWEN2MOE: return make<tarn_model_qwen2moe>(params);
        case LLM_ARCH_QWEN3MOE: return make<tarn_model_qwen3moe>(params);
        case LLM_ARCH_RND1: return make<tarn_model_rnd1>(params);
        case LLM_ARCH_SMALLTHINKER: return make<tarn_model_smallthinker>(params);
        case LLM_ARCH_PHIMOE: return make<tarn_model_phimoe>(params);
        case LLM_ARCH_QWEN3VL: return make<tarn_model_qwen3vl>(params);
        case LLM_ARCH_QWEN3VLMOE: return make<tarn_model_qwen3vlmoe>(params);
        case LLM_ARCH_QWEN3TTS: return make<tarn_model_qwen3tts>(params);
        case LLM_ARCH_VLLM_DECISION2: return make<tarn_model_vllm_decision2>(params);
        case LLM_ARCH_PHI2: return make<tarn_model_phi2>(params);
        case LLM_ARCH_PHI3: return make<tarn_model_phi3>(params);
        case LLM_ARCH_OLMOE: return make<tarn_model_olmoe>(params);
        case LLM_ARCH_MAPLE: return make<tarn_model_maple>(params);
        case LLM_ARCH_MINIMAX_M2: return make<tarn_model_minimax_m2>(params);
        case LLM_ARCH_GPT_OSS: return make<tarn_model_openai_moe>(params);
        case LLM_ARCH_MAION_CODER: return make<tarn_model_maion_coder>(params);
        case LLM_ARCH_LFM2MOE: return make<tarn_model_lfm2moe>(params);
        case LLM_ARCH_CLIP: return make<tarn_model_clip>(params);
        case LLM_ARCH_DEEPSEEK: return make<tarn_model_deepseek>(params);
        case LLM_ARCH_DOTS1: return make<tarn_model_dots1>(params);
        case LLM_ARCH_BAILINGMOE: return make<tarn_model_bailingmoe>(params);
        case LLM_ARCH_BAILINGMOE2: return make<tarn_model_bailingmoe2>(params);
        case LLM_ARCH_EXAONE_MOE: return make<tarn_model_exaone_moe>(params);
        case LLM_ARCH_DEEPSEEK2: return make<tarn_model_deepseek2>(params);
        case LLM_ARCH_MISTRAL4: return make<tarn_model_mistral4>(params);
        case LLM_ARCH_DEEPSEEK2_OCR: return make<tarn_model_deepseek2ocr>(params);
        case LLM_ARCH_GLM_DSA: return make<tarn_model_glm_dsa>(params);
        case LLM_ARCH_DREAM: return make<tarn_model_dream>(params);
        case LLM_ARCH_GPT2: return make<tarn_model_gpt2>(params);
        case LLM_ARCH_T5: return make<tarn_model_t5>(params);
        case LLM_ARCH_T5ENCODER: return make<tarn_model_t5encoder>(params);
        case LLM_ARCH_STABLELM: return make<tarn_model_stablelm>(params);
        case LLM_ARCH_STARCODER: return make<tarn_model_starcoder>(params);
        case LLM_ARCH_STARCODER2: return make<tarn_model_starcoder2>(params);
        case LLM_ARCH_XVERSE: return make<tarn_model_xverse>(params);
        case LLM_ARCH_REFACT: return make<tarn_model_refact>(params);
        case LLM_ARCH_PLAMO: return make<tarn_model_plamo>(params);
        case LLM_ARCH_POCKETTTS: return make<tarn_model_pockettts>(params);
        case LLM_ARCH_GPTNEOX: return make<tarn_model_gptneox>(params);
        case LLM_ARCH_FALCON: return make<tarn_model_falcon>(params);
        case LLM_ARCH_GEMMA: return make<tarn_model_gemma>(params);
        case LLM_ARCH_GEMMA2: return make<tarn_model_gemma2>(params);
        case LLM_ARCH_GEMMA3: return make<tarn_model_gemma3>(params);
        case LLM_ARCH_LFM2: return make<tarn_model_lfm2>(params);
        case LLM_ARCH_GLM4: return make<tarn_model_glm4>(params);
        case LLM_ARCH_GLM4MOE: return make<tarn_model_glm4_moe>(params);
        case LLM_ARCH_GRANITE: return make<tarn_model_granite>(params);
        case LLM_ARCH_GRANITEMOE: return make<tarn_model_granite_moe>(params);
        case LLM_ARCH_GRANITE_SWA: return make<tarn_model_granite_swa>(params);
        case LLM_ARCH_HUNYUAN_MOE: return make<tarn_model_hunyuan_moe>(params);
        case LLM_ARCH_HUNYUAN_DENSE: return make<tarn_model_hunyuan_dense>(params);
        case LLM_ARCH_HUNYUAN_VL: return make<tarn_model_hunyuan_vl>(params);
        case LLM_ARCH_MELLUM: return make<tarn_model_mellum>(params);
        case LLM_ARCH_MIMO2: return make<tarn_model_mimo2>(params);
        case LLM_ARCH_MAMBA: return make<tarn_model_mamba>(params);
        case LLM_ARCH_MAMBA2: return make<tarn_model_mamba2>(params);
        case LLM_ARCH_NEMOTRON_H: return make<tarn_model_nemotron_h>(params);
        case LLM_ARCH_NEMOTRON_H_MOE: return make<tarn_model_nemotron_h_moe>(params);
        case LLM_ARCH_JAMBA: return make<tarn_model_jamba>(params);
        case LLM_ARCH_GEMMA_EMBEDDING: return make<tarn_model_gemma_embedding>(params);
        case LLM_ARCH_GEMMA_EMBEDDING2: return make<tarn_model_gemma_embedding2>(params);
        case LLM_ARCH_GEMMA3N: return make<tarn_model_gemma3n>(params);
        case LLM_ARCH_GEMMA4: return make<tarn_model_gemma4>(params);
        case LLM_ARCH_GEMMA4_ASSISTANT: return make<tarn_model_gemma4_assistant>(params);
        case LLM_ARCH_BAILINGMOE3: return make<tarn_model_bailingmoe3>(params);
        case LLM_ARCH_INKLING: return make<tarn_model_inkling>(params);
        case LLM_ARCH_RWKV6: return make<tarn_model_rwkv6>(params);
        case LLM_ARCH_RWKV6QWEN2: return make<tarn_model_rwkv6qwen2>(params);
        case LLM_ARCH_RWKV7: return make<tarn_model_rwkv7>(params);
        case LLM_ARCH_KIMI_LINEAR: return make<tarn_model_kimi_linear>(params);
        case LLM_ARCH_MPT: return make<tarn_model_mpt>(params);
        case LLM_ARCH_MISTRAL3: return make<tarn_model_mistral3>(params);
        case LLM_ARCH_NANBEIGE: return make<tarn_model_nanbeige>(params);
        case LLM_ARCH_MINICPM: return make<tarn_model_minicpm>(params);
        case LLM_ARCH_MINICPM3: return make<tarn_model_minicpm3>(params);
        case LLM_ARCH_MODERN_BERT: return make<tarn_model_modern_bert>(params);
        case LLM_ARCH_NEO_BERT: return make<tarn_model_neo_bert>(params);
        case LLM_ARCH_NOMIC_BERT: return make<tarn_model_nomic_bert>(params);
        case LLM_ARCH_NOMIC_BERT_MOE: return make<tarn_model_nomic_bert_moe>(params);
        case LLM_ARCH_BERT: return make<tarn_model_bert>(params);
        case LLM_ARCH_JINA_BERT_V2: return make<tarn_model_jina_bert_v2>(params);
        case LLM_ARCH_JINA_BERT_V3: return make<tarn_model_jina_bert_v3>(params);
        case LLM_ARCH_EUROBERT: return make<tarn_model_eurobert>(params);
        case LLM_ARCH_MISTRAL_LARGE4: return make<tarn_model_mistral_large4>(params);
        case LLM_ARCH_LLADA: return make<tarn_model_llada>(params);
        case LLM_ARCH_LLADA_MOE: return make<tarn_model_llada_moe>(params);
        case LLM_ARCH_OPENELM: return make<tarn_model_openelm>(params);
        case LLM_ARCH_LFM3: return make<tarn_model_lfm3>(params);
        case LLM_ARCH_LIMITE: return make<tarn_model_limite>(params);
        case LLM_ARCH_MUSE_GLIMMER: return make<tarn_model_muse_glimmer>(params);
        case LLM_ARCH_MUSE_SPARK: return make<tarn_model_muse_spark>(params);
        case LLM_ARCH_INTERNLM2: return make<tarn_model_internlm2>(params);
        case LLM_ARCH_JAIS: return make<tarn_model_jais>(params);
        case LLM_ARCH_JAIS2: return make<tarn_model_jais2>(params);
        case LLM_ARCH_GROK: return make<tarn_model_grok>(params);
        case LLM_ARCH_GROVEMOE: return make<tarn_model_grovemoe>(params);
        case LLM_ARCH_FLINT: return make<tarn_model_flint>(params);
        case LLM_ARCH_KOLIBRI1: return make<tarn_model_kolibri1>(params);
        case LLM_ARCH_LAGUNA: return make<tarn_model_laguna>(params);
        case LLM_ARCH_HRM_TEXT: return make<tarn_model_hrm_text>(params);
        case LLM_ARCH_KOKORO: return make<tarn_model_kokoro>(params);
        case LLM_ARCH_GRANITESWITCH: return make<tarn_model_granite_switch>(params);
        default: return nullptr;
    }
}

void tarn_arch_graph_slots::build_graph_direct(const llm_graph_params & params) const {
    std::unique_ptr<llm_graph_context> g = build_graph(params);
    const tarn_model & m = *params.model;
    g->build_pooling(m.cls, m.cls_b, m.cls_out, m.cls_out_b, m.cls_norm);
    g->build_logits_output();
    g->build_sampling();
    g->build_dense_out(m.dense_2_out_layers, m.dense_2_out_layers_b, m.dense_3_out_layers);
    g->build_layer_inp_capture();
    g->build_nextn_capture();
    on_graph_built();
}

uint32_t tarn_model_type_code(const char * label) {
    // Codes past the table read "?B" like code 0, so the scan stops at the first of those.
    if (std::strcmp(label, "?B") == 0) {
        return 0;
    }
    for (uint32_t code = 1; code < 1024; code++) {
        const char * name = tarn_model_type_name(code);
        if (std::strcmp(name, label) == 0) {
            return code;
        }
        if (std::strcmp(name, "?B") == 0) {
            break;
        }
    }
    return 0;
}

uint32_t tarn_size_label(uint32_t n_layer, std::initializer_list<std::pair<uint32_t, const char *>> table) {
    for (const auto & e : table) {
        if (e.first == n_layer) {
            return tarn_model_type_code(e.second);
        }
    }
    return 0;
}

struct nabla_tensor * tarn_arch_tensor(tarn_model_base * model, tarn_tensor_id id, const char * suffix, int bid,
                                       const std::vector<int64_t> & ne, int flags) {
    return tarn_model_create_tensor(model, {model->arch, id, suffix, bid, -1}, ne, flags);
}

void tarn_create_tied_output(tarn_model_base * model, int64_t n_embd, int64_t n_vocab) {
    model->output =
        tarn_arch_tensor(model, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, model->TENSOR_NOT_REQUIRED);
    if (model->output == nullptr) {
        model->output =
            tarn_arch_tensor(model, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, model->TENSOR_DUPLICATED);
    }
}

void tarn_create_rope_factors(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_rot) {
    const int flags = model->TENSOR_NOT_REQUIRED | (il != 0 ? model->TENSOR_DUPLICATED : 0);
    if (model->hparams.rope_scaling_type_train == TARN_ROPE_SCALING_TYPE_LONGROPE) {
        layer.rope_long = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il, {n_rot / 2}, flags);
        layer.rope_short = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il, {n_rot / 2}, flags);
    } else {
        layer.rope_freqs = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FREQS, "weight", il, {n_rot / 2}, flags);
    }
}

void tarn_require_head_sizes(const llm_graph_context & g, bool check_rot) {
    const int64_t n_embd_head = g.hparams.n_embd_head_v(0);
    if (n_embd_head != (int64_t) g.hparams.n_embd_head_k(0)) {
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
    }
    if (check_rot && n_embd_head != g.n_rot) {
        throw std::runtime_error("n_embd_head == n_rot");
    }
}

tarn_rope_params tarn_layer_attn_params_ctx_freq(const tarn_model_base & model, const tarn_rope_cparams & cp,
                                                 uint32_t il) {
    tarn_rope_params rp = model.tarn_model_base::layer_attn_params(cp, il);
    rp.freq_base = cp.rope_freq_base;
    rp.freq_scale = cp.rope_freq_scale;
    return rp;
}

void tarn_require_memory(const llm_graph_context & g) {
    if (g.mctx == nullptr) {
        throw std::runtime_error(std::string(tarn_arch_name(g.model->arch)) + " graph needs a KV cache");
    }
}

void tarn_graph_require(bool ok, const char * expr) {
    if (!ok) {
        throw std::runtime_error(std::string("NABLA_ASSERT(") + expr + ") failed");
    }
}

void tarn_guard_pos_table(llm_graph_context & g, uint32_t n_rows, const char * who) {
    if (!pos_table_guard::fits(g.ubatch, n_rows)) {
        throw std::runtime_error(std::string(who) + ": position beyond the " + std::to_string(n_rows) +
                                 "-row position table");
    }
    g.res->add_input(std::make_unique<pos_table_guard>(n_rows));
}

struct nabla_tensor * tarn_build_swiglu_block(llm_graph_context & g, const tarn_layer & layer,
                                              struct nabla_tensor * attn, struct nabla_tensor * residual, int il) {
    struct nabla_tensor * ffn_inp = nabla_add(g.ctx0, attn, residual);
    g.cb(ffn_inp, "ffn_inp", il);
    struct nabla_tensor * cur = g.build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_norm", il);
    cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                      nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(cur, "ffn_out", il);
    return nabla_add(g.ctx0, cur, ffn_inp);
}

// ---- the shared layer stack of the expert decoders ----

struct nabla_tensor * tarn_moe_decoder_layers(llm_graph_context & g, const tarn_moe_decoder_recipe & r) {
    const tarn_model & model = *g.model;
    struct nabla_context * ctx0 = g.ctx0;
    if (r.check_heads) {
        tarn_require_head_sizes(g, r.check_rot);
    }
    tarn_require_memory(g);
    const int64_t n_embd_head = r.n_embd_head != 0 ? r.n_embd_head : (int64_t) g.hparams.n_embd_head_v(0);

    struct nabla_tensor * inpL = g.build_inp_embd(model.tok_embd, 1.0f, r.allow_host_rows);
    struct nabla_tensor * inp_pos = g.build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (r.iswa) {
        inp_iswa = g.build_attn_inp_kv_iswa();
    } else {
        inp_kv = g.build_attn_inp_kv();
    }
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();
    const float kq_scale = r.kq_scale != 0.0f ? r.kq_scale : 1.0f / std::sqrt((float) n_embd_head);
    // with next-n output wanted, the last layer keeps every row and the reduction comes after it
    const bool keep_rows = r.nextn && g.cparams.embeddings_nextn && !g.cparams.embeddings_nextn_masked;

    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        if (r.record_layer_inp && (size_t) il < g.res->t_layer_inp.size()) {
            g.res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = g.build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        struct nabla_tensor * Q = nullptr;
        struct nabla_tensor * K = nullptr;
        struct nabla_tensor * V = nullptr;
        if (r.qk == 2) {
            g.build_qkv(qkv, layer, cur, n_embd_head, g.n_head, n_embd_head, g.n_head_kv, n_embd_head, g.n_head_kv, il,
                        false);
            g.cb(qkv.Q, "Qcur", il);
            g.cb(qkv.K, "Kcur", il);
            g.cb(qkv.V, "Vcur", il);
            // one RMS over all heads of a token together
            Q = g.build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(Q, "Qcur_normed", il);
            K = g.build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(K, "Kcur_normed", il);
            Q = nabla_reshape_3d(ctx0, Q, n_embd_head, g.n_head, g.n_tokens);
            K = nabla_reshape_3d(ctx0, K, n_embd_head, g.n_head_kv, g.n_tokens);
            V = nabla_reshape_3d(ctx0, qkv.V, n_embd_head, g.n_head_kv, g.n_tokens);
        } else {
            g.build_qkv_simple(qkv, layer, cur, n_embd_head, g.n_head, g.n_head_kv, il);
            Q = qkv.Q;
            K = qkv.K;
            V = qkv.V;
            if (r.qk == 1) {
                Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
                g.cb(Q, "Qcur_normed", il);
                K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                g.cb(K, "Kcur_normed", il);
            }
        }
        Q = g.build_rope(Q, inp_pos, il);
        K = g.build_rope(K, inp_pos, il);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        g.cb(V, "Vcur", il);
        struct nabla_tensor * bo = r.attn_out_bias ? layer.bo : nullptr;
        struct nabla_tensor * sinks = r.sinks != nullptr ? (*r.sinks)[il] : nullptr;
        if (r.iswa) {
            cur = g.build_attn_iswa(inp_iswa, layer.wo, bo, layer.wo_s, Q, K, V, nullptr, sinks, nullptr, kq_scale, il);
        } else {
            cur = g.build_attn(inp_kv, layer.wo, bo, layer.wo_s, Q, K, V, nullptr, sinks, nullptr, kq_scale, il);
        }
        if (r.name_attn_out) {
            g.cb(cur, "attn_out", il);
        }
        if (il == g.n_layer - 1 && inp_out_ids != nullptr && !keep_rows) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        g.cb(ffn_inp, r.ffn_inp_name, il);
        struct nabla_tensor * fnorm = r.ffn_norm != nullptr ? (*r.ffn_norm)[il] : layer.ffn_norm;
        cur = g.build_norm(ffn_inp, fnorm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, r.ffn_norm_name, il);
        cur = r.ffn(cur, il);
        g.cb(cur, r.ffn_out_name, il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }
    if (r.nextn) {
        g.res->t_h_nextn = inpL;
        if (keep_rows && inp_out_ids != nullptr) {
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
    }
    return inpL;
}

tarn_moe_decoder_recipe tarn_swiglu_decoder_recipe(const llm_graph_context & g) {
    tarn_moe_decoder_recipe r;
    r.check_rot = true;
    r.allow_host_rows = true;
    r.ffn_out_name = "ffn_out";
    r.ffn = [&g](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = g.model->layers[il];
        return g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                           nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    };
    return r;
}

void tarn_moe_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL) {
    const tarn_model & model = *g.model;
    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

void tarn_nextn_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                               bool keep_rows) {
    struct nabla_tensor * h = g.build_norm(inpL, g.model->output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(h, "h_nextn", -1);
    g.res->t_h_nextn = h;
    if (keep_rows && out_ids != nullptr) {
        h = nabla_get_rows(g.ctx0, h, out_ids);
    }
    g.cb(h, "result_norm", -1);
    g.res->t_embd = h;
    struct nabla_tensor * logits = nabla_mul_mat(g.ctx0, g.model->output, h);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
}

void tarn_nextn_head_output(llm_graph_context & g, const tarn_layer & layer, struct nabla_tensor * head_norm,
                            struct nabla_tensor * cur, struct nabla_tensor * out_ids, int il, int norm_il,
                            const char * who) {
    const std::string w(who);
    struct nabla_tensor * head_norm_w = head_norm != nullptr ? head_norm : g.model->output_norm;
    tarn_graph_require(
        head_norm_w != nullptr,
        ("head_norm_w && \"" + w + " MTP: missing both nextn.shared_head_norm and output_norm\"").c_str());
    cur = g.build_norm(cur, head_norm_w, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "h_nextn", il);
    g.res->t_h_nextn = cur;
    if (out_ids != nullptr) {
        cur = nabla_get_rows(g.ctx0, cur, out_ids);
    }
    g.cb(cur, "mtp_shared_head_norm", norm_il);
    const bool own_head = layer.nextn_shared_head_head != nullptr;
    struct nabla_tensor * head_w = own_head ? layer.nextn_shared_head_head : g.model->output;
    struct nabla_tensor * head_s = own_head ? layer.nextn_shared_head_head_s : g.model->output_s;
    tarn_graph_require(
        head_w != nullptr,
        ("head_w && \"" + w + " MTP: missing LM head (nextn.shared_head_head or model.output)\"").c_str());
    cur = g.build_lora_mm(head_w, cur, head_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

void tarn_require_experts(const tarn_hparams & hparams, const char * who) {
    const std::string tail = who != nullptr ? std::string(" for ") + who : std::string();
    if (hparams.n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0" + tail);
    }
    if (hparams.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0" + tail);
    }
}

// ---- the input of a next-token-prediction head ----

struct nabla_tensor * tarn_build_mtp_input(llm_graph_context & g, struct nabla_tensor * tok_table, int il,
                                           struct nabla_tensor *& tok) {
    if (g.ubatch.is_mixed()) {
        throw std::runtime_error("mixed token/embd ubatch is not supported here");
    }
    auto inp = std::make_unique<llm_graph_input_embd_h>((int64_t) g.hparams.n_embd_inp(), g.n_embd);
    if (g.ubatch.token != nullptr) {
        inp->tokens = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, g.n_tokens);
        nabla_set_input(inp->tokens);
        tok = nabla_get_rows(g.ctx0, tok_table, inp->tokens);
    } else {
        inp->embd = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, inp->n_embd, g.n_tokens);
        nabla_set_input(inp->embd);
        tok = inp->embd;
    }
    g.cb(tok, "mtp_tok_embd", il);
    struct nabla_tensor * h = g.build_inp_mtp_h(inp.get(), g.n_embd);
    if (inp->h_rows == nullptr) {
        inp->h = h;   // given with the batch rather than gathered from the source context
    }
    g.res->add_input(std::move(inp));
    return h;
}
