// "qwen35" (dense feed-forward, optional embedding projection head) and "qwen35moe" (routed
// experts with a gated shared expert): the qwen3next layer skeleton with a four-component
// multi-section rope and their own recurrent input projections; both may carry a next-n block.
#include "qwen.h"
#include "models/delta-net/delta-net.h"
#include "loader/tarn-model-loader.h"

namespace {

// The keys both read; `moe` adds the expert widths first.
void load_qwen35_hparams(tarn_model_base & m, tarn_model_loader & ml, bool moe, const char * who) {
    tarn_hparams & hp = m.hparams;
    if (moe) {
        // Both widths are optional. One that stays 0 makes tarn_create_qwen_delta_layer derive the
        // width from n_ff instead.
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, true);
    tarn_load_delta_ssm_keys(hp, ml, who);
    tarn_load_recurrent_plan(hp, ml, false, true, who);
}

void create_qwen35_tensors(tarn_model_delta_hybrid & m, tarn_model_loader & ml, tarn_delta_kind kind) {
    // Returns a pair of creation flags: the first for the ordinary layers, the second for the
    // next-n layers after them.
    const auto flags = m.create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const tarn_hparams & hp = m.hparams;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd = tarn_arch_tensor(&m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    m.output_norm = tarn_arch_tensor(&m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    // May come back null, which the check further down turns into a shared embedding table.
    m.output = tarn_arch_tensor(&m, LLM_TENSOR_OUTPUT, "weight", -1, {E, n_vocab}, m.TENSOR_NOT_REQUIRED);
    // Only the dense kind has this projection. When cls_out is present, the main graph replaces
    // its embedding result with the projected one; the bias is added only if it was found too.
    if (kind == tarn_delta_kind::qwen35) {
        const int64_t n_out = hp.n_embd_out();
        m.cls_out = tarn_arch_tensor(&m, LLM_TENSOR_CLS_OUTPUT, "weight", -1, {E, n_out}, m.TENSOR_NOT_REQUIRED);
        m.cls_out_b = tarn_arch_tensor(&m, LLM_TENSOR_CLS_OUTPUT, "bias", -1, {n_out}, m.TENSOR_NOT_REQUIRED);
    }
    // Without an output matrix the token embedding serves as one. The duplicate flag marks this as
    // a second use of a tensor already requested above.
    if (m.output == nullptr) {
        m.output = tarn_arch_tensor(&m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab}, m.TENSOR_DUPLICATED);
    }
    // Must come before the loop, because the layer creation writes into dx[il]. Fresh entries also
    // matter there: it tests a field of the entry to choose between two weight layouts.
    m.dx.assign(hp.n_layer_all, tarn_delta_layer());
    // Runs past the ordinary layers into the next-n ones. With n_layer() 40 and n_layer_all 41,
    // layers 0 to 39 get flags.first and layer 40 gets flags.second.
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        tarn_create_qwen_delta_layer(&m, kind, il, il < (int) hp.n_layer() ? flags.first : flags.second);
    }
}

}   // namespace

// ---- qwen35 ----

void tarn_model_qwen35::load_arch_hparams(tarn_model_loader & ml) {
    load_qwen35_hparams(*this, ml, false, "qwen35");
    const uint32_t L = hparams.n_layer();
    const uint32_t E = hparams.n_embd;
    const char * label = "?B";
    // Depth picks the group and width the size within it: 32 layers with n_embd 2560 give "4B",
    // other widths "9B". Any other depth than these three leaves "?B".
    if (L == 24) {
        label = E == 1024 ? "0.8B" : "2B";
    } else if (L == 32) {
        label = E == 2560 ? "4B" : "9B";
    } else if (L == 64) {
        label = "27B";
    }
    type = tarn_model_type_code(label);
}

void tarn_model_qwen35::load_arch_tensors(tarn_model_loader & ml) {
    create_qwen35_tensors(*this, ml, tarn_delta_kind::qwen35);
}

std::unique_ptr<llm_graph_context> tarn_model_qwen35::build_graph(const llm_graph_params & params) const {
    // The next-n block has a graph of its own, chosen per request from the same loaded model.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

tarn_model_qwen35::graph::graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    // This graph needs the delta-net base class for its recurrent layers. The next-n graph below
    // uses attention only and does with the plain context.
    tarn_build_qwen_delta_graph(*this, tarn_delta_kind::qwen35);
}

tarn_model_qwen35::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_build_qwen_mtp_graph(*this, tarn_delta_kind::qwen35);
}

// ---- qwen35moe ----

void tarn_model_qwen35moe::load_arch_hparams(tarn_model_loader & ml) {
    load_qwen35_hparams(*this, ml, true, "qwen35moe");
    type = tarn_size_label(hparams.n_layer(), {{40, "35B.A3B"}, {48, "122B.A10B"}, {60, "397B.A17B"}});
}

void tarn_model_qwen35moe::load_arch_tensors(tarn_model_loader & ml) {
    // The kind passed here is what selects routed experts over the dense feed-forward and skips
    // the projection head.
    create_qwen35_tensors(*this, ml, tarn_delta_kind::qwen35moe);
}

std::unique_ptr<llm_graph_context> tarn_model_qwen35moe::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

tarn_model_qwen35moe::graph::graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    // The same kind must be given here as at tensor creation, since the graph reads the fields
    // that kind filled.
    tarn_build_qwen_delta_graph(*this, tarn_delta_kind::qwen35moe);
}

tarn_model_qwen35moe::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_build_qwen_mtp_graph(*this, tarn_delta_kind::qwen35moe);
}

extern const tarn_arch_record tarn_arch_record_qwen35 = {{LLM_ARCH_QWEN35}, tarn_arch_make<tarn_model_qwen35>};
extern const tarn_arch_record tarn_arch_record_qwen35moe = {{LLM_ARCH_QWEN35MOE}, tarn_arch_make<tarn_model_qwen35moe>};
