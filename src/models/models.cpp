// The table of architecture classes held in this library, the graph entry every class shares and
// the small weight helpers several classes use.
#include "models.h"

#include <cstring>
#include <stdexcept>

namespace {

template <typename T> tarn_model_ptr make(const tarn_model_params & params) { return tarn_model_ptr(new T(params)); }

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

void tarn_require_memory(const llm_graph_context & g) {
    if (g.mctx == nullptr) {
        throw std::runtime_error(std::string(tarn_arch_name(g.model->arch)) + " graph needs a KV cache");
    }
}
