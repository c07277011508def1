// The table of architecture classes held in this library, the graph entry every class shares and
// the small weight helpers several classes use.
#include "models/bailing/bailing.h"
#include "models/classic/classic.h"
#include "models/cohere/cohere.h"
#include "models/decision/decision.h"
#include "models/deepseek/deepseek.h"
#include "models/delta-net/delta-net.h"
#include "models/dense/dense.h"
#include "models/diffusion/diffusion.h"
#include "models/draft/draft.h"
#include "models/encoders/encoders.h"
#include "models/ernie/ernie.h"
#include "models/exaone/exaone.h"
#include "models/experts/experts.h"
#include "models/gemma/gemma.h"
#include "models/glm/glm.h"
#include "models/granite/granite.h"
#include "models/hunyuan/hunyuan.h"
#include "models/inkling/inkling.h"
#include "models/kimi/kimi.h"
#include "models/lfm/lfm.h"
#include "models/mamba/mamba.h"
#include "models/minimax/minimax.h"
#include "models/mistral/mistral.h"
#include "models/muse/muse.h"
#include "models/olmo/olmo.h"
#include "models/phi/phi.h"
#include "models/qwen/qwen.h"
#include "models/rwkv/rwkv.h"
#include "models/sliding-window/sliding-window.h"
#include "models/speech/speech.h"
#include "models/tarn/tarn.h"
#include "models/vision/vision.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Turns an architecture id into a model object and holds the building blocks that the model
// classes share. A graph is made by the class's own build_graph, after which build_graph_direct
// adds pooling, logits, sampling and the captures in a fixed order. The helpers cover weight
// creation, checks that throw before a graph runs, whole decoder stacks driven by a recipe, and
// the inputs and heads for next-token prediction. They communicate through the graph context: its
// result object collects the tensors later steps and callers read, such as t_embd, t_logits and
// t_h_nextn.
template <typename T> tarn_model_ptr make(const tarn_model_params & params) { return tarn_model_ptr(new T(params)); }

// An input without a tensor. It exists for can_reuse: a graph that indexes a fixed position table
// may be kept for a new batch only if that batch's positions fit the table as well.
struct pos_table_guard : llm_graph_input_i {
    explicit pos_table_guard(uint32_t n_rows) : n_rows(n_rows) {}
    uint32_t n_rows;

    // Checks the first n_tokens positions against the table. With 1024 rows, 0 to 1023 fit and
    // 1024 does not. A batch without positions fits.
    static bool fits(const tarn_ubatch & ub, uint32_t n_rows) {
        for (uint32_t i = 0; ub.pos != nullptr && i < ub.n_tokens; i++) {
            // The sign is tested before the cast, so a negative position is rejected for being
            // negative and not by how it wraps to unsigned.
            if (ub.pos[i] < 0 || (uint32_t) ub.pos[i] >= n_rows) {
                return false;
            }
        }
        return true;
    }
    // Nothing to upload; the table size is the whole state.
    void set_input(const tarn_ubatch * ubatch) override { (void) ubatch; }
    // Looks at the incoming batch in params, not at the one the graph was built for.
    bool can_reuse(const llm_graph_params & params) override { return fits(params.ubatch, n_rows); }
};

}   // namespace

// Maps each known id to its class; an id without a case gives a null pointer, which callers must
// test for. A new architecture needs its header included above and a case here.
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
        case LLM_ARCH_MINIMAX_M3: return make<tarn_model_minimax_m3>(params);
        case LLM_ARCH_MINIMAX_01: return make<tarn_model_minimax_01>(params);
        case LLM_ARCH_METIS16: return make<tarn_model_metis16>(params);
        // The id and the class name differ here, so a search for one does not find the other.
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
        case LLM_ARCH_GRANITEHYBRID: return make<tarn_model_granite_hybrid>(params);
        case LLM_ARCH_K2_HORIZON: return make<tarn_model_k2_horizon>(params);
        case LLM_ARCH_KIMI_K3: return make<tarn_model_kimi_k3>(params);
        case LLM_ARCH_KIMI_K31: return make<tarn_model_kimi_k31>(params);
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
        case LLM_ARCH_QWEN3NEXT: return make<tarn_model_qwen3next>(params);
        case LLM_ARCH_QWEN35: return make<tarn_model_qwen35>(params);
        case LLM_ARCH_QWEN35MOE: return make<tarn_model_qwen35moe>(params);
        case LLM_ARCH_QWEN4EXP: return make<tarn_model_qwen4exp>(params);
        case LLM_ARCH_ZONOS3: return make<tarn_model_zonos3>(params);
        case LLM_ARCH_INKLING: return make<tarn_model_inkling>(params);
        case LLM_ARCH_INKLING2: return make<tarn_model_inkling2>(params);
        case LLM_ARCH_INKLING2_LOOP: return make<tarn_model_inkling2_loop>(params);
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
        case LLM_ARCH_XING4_0: return make<tarn_model_xing4_0>(params);
        case LLM_ARCH_STEP35: return make<tarn_model_step35>(params);
        case LLM_ARCH_ZAYA1: return make<tarn_model_zaya1>(params);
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
        case LLM_ARCH_DECI: return make<tarn_model_deci>(params);
        case LLM_ARCH_APERTUS: return make<tarn_model_apertus>(params);
        case LLM_ARCH_DOMYNEDGE: return make<tarn_model_domyn_edge>(params);
        case LLM_ARCH_DOTS3NOTE: return make<tarn_model_dots3note>(params);
        case LLM_ARCH_COHERE2MOE: return make<tarn_model_cohere2moe>(params);
        case LLM_ARCH_PLAMO2: return make<tarn_model_plamo2>(params);
        case LLM_ARCH_PLAMO3: return make<tarn_model_plamo3>(params);
        case LLM_ARCH_TALKIE: return make<tarn_model_talkie>(params);
        case LLM_ARCH_PLM: return make<tarn_model_plm>(params);
        case LLM_ARCH_RICURSIVE: return make<tarn_model_ricursive>(params);
        case LLM_ARCH_SENSENOVA_U1: return make<tarn_model_sensenova_u1>(params);
        case LLM_ARCH_WAVTOKENIZER_DEC: return make<tarn_model_wavtokenizer_dec>(params);
        case LLM_ARCH_TINY_VOCA: return make<tarn_model_tiny_voca>(params);
        case LLM_ARCH_DFLASH: return make<tarn_model_dflash>(params);
        case LLM_ARCH_ARCEE: return make<tarn_model_arcee>(params);
        case LLM_ARCH_BAICHUAN: return make<tarn_model_baichuan>(params);
        case LLM_ARCH_CHATGLM: return make<tarn_model_chatglm>(params);
        case LLM_ARCH_COMMAND_R: return make<tarn_model_command_r>(params);
        case LLM_ARCH_COHERE2: return make<tarn_model_cohere2>(params);
        case LLM_ARCH_FALCON_H1: return make<tarn_model_falcon_h1>(params);
        case LLM_ARCH_DEEPSEEK32: return make<tarn_model_deepseek32>(params);
        case LLM_ARCH_CLOVER_MOE: return make<tarn_model_clover_moe>(params);
        case LLM_ARCH_CODESHELL: return make<tarn_model_codeshell>(params);
        case LLM_ARCH_BLOOM: return make<tarn_model_bloom>(params);
        case LLM_ARCH_DBRX: return make<tarn_model_dbrx>(params);
        case LLM_ARCH_ARCTIC: return make<tarn_model_arctic>(params);
        case LLM_ARCH_AFMOE: return make<tarn_model_afmoe>(params);
        case LLM_ARCH_EXAONE: return make<tarn_model_exaone>(params);
        case LLM_ARCH_EXAONE4: return make<tarn_model_exaone4>(params);
        case LLM_ARCH_ERNIE4_5: return make<tarn_model_ernie4_5>(params);
        case LLM_ARCH_ERNIE4_5_MOE: return make<tarn_model_ernie4_5_moe>(params);
        case LLM_ARCH_HY_V3: return make<tarn_model_hy_v3>(params);
        case LLM_ARCH_HY_V4: return make<tarn_model_hy_v4>(params);
        case LLM_ARCH_HY_V4_FLASH: return make<tarn_model_hy_v4_flash>(params);
        case LLM_ARCH_GLM5_NEXT: return make<tarn_model_glm5_next>(params);
        case LLM_ARCH_DEEPSEEK4: return make<tarn_model_deepseek4>(params);
        case LLM_ARCH_DEEPSEEK41: return make<tarn_model_deepseek41>(params);
        case LLM_ARCH_EAGLE3: return make<tarn_model_eagle3>(params);
        case LLM_ARCH_DIFFUSION_GEMMA: return make<tarn_model_diffusion_gemma>(params);
        case LLM_ARCH_CLEF: return make<tarn_model_clef>(params);
        case LLM_ARCH_BITNET: return make<tarn_model_bitnet>(params);
        case LLM_ARCH_BEAM: return make<tarn_model_beam>(params);
        case LLM_ARCH_CHAMELEON: return make<tarn_model_chameleon>(params);
        case LLM_ARCH_COGVLM: return make<tarn_model_cogvlm>(params);
        case LLM_ARCH_ARWKV7: return make<tarn_model_arwkv7>(params);
        default: return nullptr;
    }
}

void tarn_arch_graph_slots::build_graph_direct(const llm_graph_params & params) const {
    std::unique_ptr<llm_graph_context> g = build_graph(params);
    const tarn_model & m = *params.model;
    // The order is fixed: these steps extend the graph that build_graph has just produced, so they
    // cannot move ahead of it.
    g->build_pooling(m.cls, m.cls_b, m.cls_out, m.cls_out_b, m.cls_norm);
    g->build_logits_output();
    g->build_sampling();
    g->build_dense_out(m.dense_2_out_layers, m.dense_2_out_layers_b, m.dense_3_out_layers);
    g->build_layer_inp_capture();
    g->build_nextn_capture();
    // Called last, once the common steps have been added, so an override sees the finished graph.
    on_graph_built();
}

// Inverts tarn_model_type_name by scanning the codes upwards until a name matches. An unknown
// label gives 0.
uint32_t tarn_model_type_code(const char * label) {
    // Codes past the table read "?B" like code 0, so the scan stops at the first of those.
    if (std::strcmp(label, "?B") == 0) {
        // Answered up front: the scan starts at 1, so "?B" would otherwise match the first code
        // past the table and return that instead of 0.
        return 0;
    }
    // The bound ends the scan even if no code in the range reads "?B".
    for (uint32_t code = 1; code < 1024; code++) {
        const char * name = tarn_model_type_name(code);
        if (std::strcmp(name, label) == 0) {
            return code;
        }
        // Tested after the match, so the last named code is still found before the scan gives up.
        if (std::strcmp(name, "?B") == 0) {
            break;
        }
    }
    return 0;
}

// Looks up the size label for a layer count; the first matching entry wins, and a count not in the
// table gives 0. With the entry {34, "8B"}, 34 layers give the code of "8B".
uint32_t tarn_size_label(uint32_t n_layer, std::initializer_list<std::pair<uint32_t, const char *>> table) {
    for (const auto & e : table) {
        if (e.first == n_layer) {
            return tarn_model_type_code(e.second);
        }
    }
    return 0;
}

// Builds the tensor key from the model's own architecture, so callers name just the id, suffix and
// layer. A bid of -1 is used for tensors outside the layers. With TENSOR_NOT_REQUIRED the result
// may be null and has to be tested.
struct nabla_tensor * tarn_arch_tensor(tarn_model_base * model, tarn_tensor_id id, const char * suffix, int bid,
                                       const std::vector<int64_t> & ne, int flags) {
    return tarn_model_create_tensor(model, {model->arch, id, suffix, bid, -1}, ne, flags);
}

// Prefers a separate output matrix and falls back to the token embedding, so that model->output
// can serve as the head either way.
void tarn_create_tied_output(tarn_model_base * model, int64_t n_embd, int64_t n_vocab) {
    model->output =
        tarn_arch_tensor(model, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, model->TENSOR_NOT_REQUIRED);
    if (model->output == nullptr) {
        // The embedding is requested a second time under the duplicate flag, because the model
        // already has it as its token table.
        model->output =
            tarn_arch_tensor(model, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, model->TENSOR_DUPLICATED);
    }
}

// Creates the optional rope factors of a layer. The fields may stay null, which the graph has to
// accept.
void tarn_create_rope_factors(tarn_model_base * model, tarn_layer & layer, int il, int64_t n_rot) {
    // The file stores one set for the whole model: layer 0 asks for it plainly and later layers
    // ask for the same tensor as a duplicate.
    const int flags = model->TENSOR_NOT_REQUIRED | (il != 0 ? model->TENSOR_DUPLICATED : 0);
    // Long-rope models carry two sets, long and short; others have a single one. Each has one
    // entry per rotated pair, so n_rot = 64 gives 32.
    if (model->hparams.rope_scaling_type_train == TARN_ROPE_SCALING_TYPE_LONGROPE) {
        layer.rope_long = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il, {n_rot / 2}, flags);
        layer.rope_short = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il, {n_rot / 2}, flags);
    } else {
        layer.rope_freqs = tarn_arch_tensor(model, LLM_TENSOR_ROPE_FREQS, "weight", il, {n_rot / 2}, flags);
    }
}

// Refuses models whose value and key head sizes differ, since the callers use one head size for
// queries, keys and values. Only layer 0 is compared.
void tarn_require_head_sizes(const llm_graph_context & g, bool check_rot) {
    const int64_t n_embd_head = g.hparams.n_embd_head_v(0);
    if (n_embd_head != (int64_t) g.hparams.n_embd_head_k(0)) {
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
    }
    // The rotary width is a separate test because some graphs rotate just part of a head.
    if (check_rot && n_embd_head != g.n_rot) {
        throw std::runtime_error("n_embd_head == n_rot");
    }
}

// Gives the layer's rope parameters with the context's frequency base and scale in place of the
// layer's own; the other fields are kept.
tarn_rope_params tarn_layer_attn_params_ctx_freq(const tarn_model_base & model, const tarn_rope_cparams & cp,
                                                 uint32_t il) {
    // The qualified name skips virtual dispatch. A class can then call this helper from its own
    // layer_attn_params override without recursing into itself.
    tarn_rope_params rp = model.tarn_model_base::layer_attn_params(cp, il);
    rp.freq_base = cp.rope_freq_base;
    rp.freq_scale = cp.rope_freq_scale;
    return rp;
}

// Throws when the graph has no memory context. Call it before building attention inputs, which
// rely on the cache.
void tarn_require_memory(const llm_graph_context & g) {
    if (g.mctx == nullptr) {
        throw std::runtime_error(std::string(tarn_arch_name(g.model->arch)) + " graph needs a KV cache");
    }
}

// Reports a failed condition in the wording of an assertion but as an exception, so the caller can
// recover and the process goes on. The text in expr is quoted as it stands.
void tarn_graph_require(bool ok, const char * expr) {
    if (!ok) {
        throw std::runtime_error(std::string("NABLA_ASSERT(") + expr + ") failed");
    }
}

// Covers both ways a batch can reach the graph: the current batch is checked at once, and a guard
// is registered for batches that would reuse the graph later.
void tarn_guard_pos_table(llm_graph_context & g, uint32_t n_rows, const char * who) {
    if (!pos_table_guard::fits(g.ubatch, n_rows)) {
        throw std::runtime_error(std::string(who) + ": position beyond the " + std::to_string(n_rows) +
                                 "-row position table");
    }
    // Added after the check passes, and with the same row count, so both apply the same rule.
    g.res->add_input(std::make_unique<pos_table_guard>(n_rows));
}

// Finishes a layer from the attention output: adds the residual, norms, applies the gated
// feed-forward and adds again.
struct nabla_tensor * tarn_build_swiglu_block(llm_graph_context & g, const tarn_layer & layer,
                                              struct nabla_tensor * attn, struct nabla_tensor * residual, int il) {
    struct nabla_tensor * ffn_inp = nabla_add(g.ctx0, attn, residual);
    g.cb(ffn_inp, "ffn_inp", il);
    struct nabla_tensor * cur = g.build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_norm", il);
    cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                      nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(cur, "ffn_out", il);
    // The second residual is the unnormed sum ffn_inp, so the norm affects just the feed-forward
    // branch.
    return nabla_add(g.ctx0, cur, ffn_inp);
}

// ---- the shared layer stack of the expert decoders ----

struct nabla_tensor * tarn_moe_decoder_layers(llm_graph_context & g, const tarn_moe_decoder_recipe & r) {
    const tarn_model & model = *g.model;
    struct nabla_context * ctx0 = g.ctx0;
    // check_rot takes effect only when check_heads is set as well.
    if (r.check_heads) {
        tarn_require_head_sizes(g, r.check_rot);
    }
    tarn_require_memory(g);
    // A head size of 0 in the recipe means the model's own; scales of 0 work the same way below.
    const int64_t n_embd_head = r.n_embd_head != 0 ? r.n_embd_head : (int64_t) g.hparams.n_embd_head_v(0);

    struct nabla_tensor * inpL = g.build_inp_embd(model.tok_embd, 1.0f, r.allow_host_rows);
    if (r.embd_scale != 0.0f) {
        inpL = nabla_scale(ctx0, inpL, r.embd_scale);
        g.cb(inpL, "inp_embd_scaled", -1);
    }
    struct nabla_tensor * inp_pos = g.build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    // Exactly one of the two attention inputs is made, and the same flag picks the matching
    // attention call in the loop. The other pointer stays null.
    if (r.iswa) {
        inp_iswa = g.build_attn_inp_kv_iswa();
    } else {
        inp_kv = g.build_attn_inp_kv();
    }
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();
    // The usual scale is one over the root of the head size, 0.125 for 64; a recipe may replace
    // it.
    const float kq_scale = r.kq_scale != 0.0f ? r.kq_scale : 1.0f / std::sqrt((float) n_embd_head);
    // with next-n output wanted, the last layer keeps every row and the reduction comes after it
    const bool keep_rows = r.nextn && g.cparams.embeddings_nextn && !g.cparams.embeddings_nextn_masked;

    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        // Records the layer input before any norm. The size test lets the result keep fewer
        // entries than there are layers.
        if (r.record_layer_inp && (size_t) il < g.res->t_layer_inp.size()) {
            g.res->t_layer_inp[il] = inpL;
        }
        // Without an input norm the attention reads the raw layer input.
        struct nabla_tensor * cur = inpL;
        if (r.attn_norm) {
            cur = g.build_norm(inpL, layer.attn_norm, nullptr, r.norm, il);
            g.cb(cur, "attn_norm", il);
        }
        struct nabla_tensor * gate = nullptr;
        // The gate is computed from the same tensor as the queries, before attention replaces cur,
        // and is applied after it.
        if (r.attn_gate != nullptr) {
            gate = g.build_lora_mm((*r.attn_gate)[il], cur);
            g.cb(gate, "attn_gate_proj", il);
        }

        llm_graph_qkv qkv;
        struct nabla_tensor * Q = nullptr;
        struct nabla_tensor * K = nullptr;
        struct nabla_tensor * V = nullptr;
        // Mode 2 norms the flat query and key and then splits them into heads; mode 1 norms them
        // once split; other values norm nothing. With 8 heads of 64, mode 2 takes one RMS over 512
        // entries and mode 1 takes one over each 64.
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
            // The split has to wait until after the norm, or the RMS would be taken per head as in
            // mode 1.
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
        // Rotation follows the optional norms and applies to queries and keys, not to values.
        Q = g.build_rope(Q, inp_pos, il);
        K = g.build_rope(K, inp_pos, il);
        g.cb(Q, r.q_rope_name, il);
        g.cb(K, r.k_rope_name, il);
        g.cb(V, "Vcur", il);
        // with a gate the output projection comes after it
        struct nabla_tensor * wo = gate != nullptr ? nullptr : layer.wo;
        // The adapter scale follows its matrix: both are withheld here and used together in the
        // gated path.
        struct nabla_tensor * wo_s = gate != nullptr ? nullptr : layer.wo_s;
        struct nabla_tensor * bo = r.attn_out_bias ? layer.bo : nullptr;
        // Sinks are optional and given per layer.
        struct nabla_tensor * sinks = r.sinks != nullptr ? (*r.sinks)[il] : nullptr;
        if (r.iswa) {
            cur = g.build_attn_iswa(inp_iswa, wo, bo, wo_s, Q, K, V, nullptr, sinks, nullptr, kq_scale, il);
        } else {
            cur = g.build_attn(inp_kv, wo, bo, wo_s, Q, K, V, nullptr, sinks, nullptr, kq_scale, il);
        }
        if (r.name_attn_out) {
            g.cb(cur, "attn_out", il);
        }
        // The sigmoid gives factors between 0 and 1 that multiply the attention output entry by
        // entry. That is done before the projection wo mixes the heads, which is why the attention
        // call did not apply wo itself.
        if (gate != nullptr) {
            gate = nabla_sigmoid(ctx0, gate);
            g.cb(gate, "attn_gate_sig", il);
            cur = nabla_mul(ctx0, cur, gate);
            g.cb(cur, "attn_gated", il);
            cur = g.build_lora_mm(layer.wo, cur, layer.wo_s);
            g.cb(cur, "attn_o_proj", il);
        }
        // In the last layer just the rows with wanted output go on, which spares the feed-forward
        // block the rest. cur and inpL are cut together because they are added below and must have
        // the same rows. With 512 tokens and one output row, both shrink to a single row.
        if (il == g.n_layer - 1 && inp_out_ids != nullptr && !keep_rows) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        // The post norm acts on the attention branch alone, before the residual is added.
        if (r.attn_post_norm != nullptr) {
            cur = g.build_norm(cur, (*r.attn_post_norm)[il], nullptr, LLM_NORM_RMS, il);
            g.cb(cur, "attn_post_norm", il);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        g.cb(ffn_inp, r.ffn_inp_name, il);
        cur = ffn_inp;
        if (r.ffn_pre_norm) {
            // A recipe may supply its own per-layer norm weights in place of the layer's.
            struct nabla_tensor * fnorm = r.ffn_norm != nullptr ? (*r.ffn_norm)[il] : layer.ffn_norm;
            cur = g.build_norm(ffn_inp, fnorm, nullptr, r.norm, il);
            g.cb(cur, r.ffn_norm_name, il);
        }
        // The callback is invoked without a test, so each recipe has to set it.
        cur = r.ffn(cur, il);
        if (r.ffn_out_name != nullptr) {
            g.cb(cur, r.ffn_out_name, il);
        }
        if (r.ffn_post_norm != nullptr) {
            cur = g.build_norm(cur, (*r.ffn_post_norm)[il], nullptr, LLM_NORM_RMS, il);
            g.cb(cur, "ffn_post_norm", il);
        }
        // Adds the unnormed sum from before the feed-forward block; a post norm has already been
        // applied to the branch.
        cur = nabla_add(ctx0, cur, ffn_inp);
        if (r.ffn_sum_name != nullptr) {
            g.cb(cur, r.ffn_sum_name, il);
        }
        // An optional side branch computed from the layer's input. In the last layer inpL may
        // already be cut to the output rows, so it matches cur. The name is given again because
        // the sum is a new tensor.
        if (r.side) {
            cur = nabla_add(ctx0, r.side(inpL, il), cur);
            if (r.ffn_sum_name != nullptr) {
                g.cb(cur, r.ffn_sum_name, il);
            }
        }
        // The control vector goes in after the residual sum, so the next layer sees it as part of
        // its input.
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }
    // The hidden state is stored before the final norm. With keep_rows it still has all tokens,
    // and the reduction skipped in the last layer is made up afterwards; otherwise it holds just
    // the output rows.
    if (r.nextn) {
        g.res->t_h_nextn = inpL;
        if (keep_rows && inp_out_ids != nullptr) {
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
    }
    // Returned unnormed: the output helper applies the final norm and the head.
    return inpL;
}

// Fills in a recipe for a plain decoder with a gated SiLU block; the caller can adjust the
// remaining fields before running it.
tarn_moe_decoder_recipe tarn_swiglu_decoder_recipe(const llm_graph_context & g) {
    tarn_moe_decoder_recipe r;
    r.check_rot = true;
    r.allow_host_rows = true;
    r.ffn_out_name = "ffn_out";
    // The callback keeps a reference to g, so the recipe must not outlive the graph context.
    r.ffn = [&g](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = g.model->layers[il];
        return g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                           nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    };
    return r;
}

// Ends a decoder with the final norm and the head. The embedding result is the normed state, not
// the logits, and the head goes through the adapter-aware product.
void tarn_moe_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, int32_t norm) {
    const tarn_model & model = *g.model;
    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, nullptr, norm, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

// Output stage for models that also feed a next-token head. The state is normed first and stored
// as t_h_nextn, so a value stored there earlier is replaced by the normed one.
void tarn_nextn_decoder_output(llm_graph_context & g, struct nabla_tensor * inpL, struct nabla_tensor * out_ids,
                               bool keep_rows, bool adapters) {
    struct nabla_tensor * h = g.build_norm(inpL, g.model->output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(h, "h_nextn", -1);
    g.res->t_h_nextn = h;
    // The stored state keeps all rows while the logits are cut to the wanted ones. With keep_rows
    // false, the rows are used as they came in.
    if (keep_rows && out_ids != nullptr) {
        h = nabla_get_rows(g.ctx0, h, out_ids);
    }
    g.cb(h, "result_norm", -1);
    g.res->t_embd = h;
    struct nabla_tensor * logits =
        adapters ? g.build_lora_mm(g.model->output, h, g.model->output_s) : nabla_mul_mat(g.ctx0, g.model->output, h);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
}

// Output stage of the prediction head itself. Norm and matrix each fall back to the trunk's when
// the head has none of its own, and t_embd is left untouched. norm_il affects just the label of
// the normed tensor.
void tarn_nextn_head_output(llm_graph_context & g, const tarn_layer & layer, struct nabla_tensor * head_norm,
                            struct nabla_tensor * cur, struct nabla_tensor * out_ids, int il, int norm_il,
                            const char * who, int32_t norm_kind, float logit_scale) {
    const std::string w(who);
    struct nabla_tensor * head_norm_w = head_norm != nullptr ? head_norm : g.model->output_norm;
    // The message is a temporary string; its c_str stays valid until the call returns, which is
    // long enough because the callee copies it into the exception.
    tarn_graph_require(
        head_norm_w != nullptr,
        ("head_norm_w && \"" + w + " MTP: missing both nextn.shared_head_norm and output_norm\"").c_str());
    cur = g.build_norm(cur, head_norm_w, nullptr, norm_kind, il);
    g.cb(cur, "h_nextn", il);
    // Stored before the row selection, so that a following step can read the state of all tokens.
    g.res->t_h_nextn = cur;
    if (out_ids != nullptr) {
        cur = nabla_get_rows(g.ctx0, cur, out_ids);
    }
    g.cb(cur, "mtp_shared_head_norm", norm_il);
    // One flag selects both the matrix and its adapter scale, so a scale is not paired with the
    // other head's matrix.
    const bool own_head = layer.nextn_shared_head_head != nullptr;
    struct nabla_tensor * head_w = own_head ? layer.nextn_shared_head_head : g.model->output;
    struct nabla_tensor * head_s = own_head ? layer.nextn_shared_head_head_s : g.model->output_s;
    tarn_graph_require(
        head_w != nullptr,
        ("head_w && \"" + w + " MTP: missing LM head (nextn.shared_head_head or model.output)\"").c_str());
    cur = g.build_lora_mm(head_w, cur, head_s);
    // Zero means no scaling, not logits of zero.
    if (logit_scale != 0.0f) {
        cur = nabla_scale(g.ctx0, cur, logit_scale);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

// Checks that an expert model has experts and uses at least one, looking at layer 0 for the used
// count. who may be null, which drops the " for ..." ending from the message.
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
                                           struct nabla_tensor *& tok, int64_t n_embd_state) {
    // A mixed batch is refused because the code below takes either tokens or embeddings for the
    // batch as a whole.
    if (g.ubatch.is_mixed()) {
        throw std::runtime_error("mixed token/embd ubatch is not supported here");
    }
    // A state width of 0 or less stands for the model's own embedding width.
    const int64_t n_state = n_embd_state > 0 ? n_embd_state : g.n_embd;
    auto inp = std::make_unique<llm_graph_input_embd_h>((int64_t) g.hparams.n_embd_inp(), n_state);
    // Fills one of two input tensors: token ids that are looked up in tok_table, or embeddings
    // used as given. The result goes back through the tok reference, while the hidden state is the
    // return value.
    if (g.ubatch.token != nullptr) {
        inp->tokens = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, g.n_tokens);
        nabla_set_input(inp->tokens);
        // a table stored rotated gives rows the head must see as the trunk sees them
        tok = g.apply_input_rotation(nabla_get_rows(g.ctx0, tok_table, inp->tokens), tok_table);
    } else {
        // Given embeddings have the model's input width n_embd_inp, which is set apart from the
        // state width n_state.
        inp->embd = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, inp->n_embd, g.n_tokens);
        nabla_set_input(inp->embd);
        tok = inp->embd;
    }
    g.cb(tok, "mtp_tok_embd", il);
    struct nabla_tensor * h = g.build_inp_mtp_h(inp.get(), n_state);
    // Row indices set by build_inp_mtp_h mean the state is gathered elsewhere; without them the
    // tensor itself becomes an input to fill.
    if (inp->h_rows == nullptr) {
        inp->h = h;   // given with the batch rather than gathered from the source context
    }
    // Ownership passes to the result last, after the final use of inp; h and tok remain plain
    // pointers.
    g.res->add_input(std::move(inp));
    return h;
}

// Joins the token embedding with the hidden state and projects the pair. Each part has its own
// norm, so a difference in their magnitudes does not let one dominate the projection.
struct nabla_tensor * tarn_build_nextn_join(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * enorm, struct nabla_tensor * hnorm,
                                            struct nabla_tensor * tok, struct nabla_tensor * h, int il,
                                            int32_t norm_kind) {
    struct nabla_tensor * hn = g.build_norm(h, hnorm, nullptr, norm_kind, il);
    g.cb(hn, "mtp_hnorm", il);
    struct nabla_tensor * en = g.build_norm(tok, enorm, nullptr, norm_kind, il);
    g.cb(en, "mtp_enorm", il);
    // The embedding comes first and the state second. The projection weight expects that order,
    // and swapping them would keep the shape but give wrong results. Two parts of 1024 give rows
    // of 2048.
    struct nabla_tensor * cat = nabla_concat(g.ctx0, en, hn, 0);
    g.cb(cat, "mtp_concat", il);
    struct nabla_tensor * x = g.build_lora_mm(layer.nextn_eh_proj, cat, layer.nextn_eh_proj_s);
    g.cb(x, "mtp_eh_proj", il);
    return x;
}

// Norms each branch both before and after its work: the attention result is normed before the
// residual sum, and the feed-forward result before the final one. The sum with the residual is
// included in the return value.
struct nabla_tensor * tarn_build_plamo_sandwich_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                                    struct nabla_tensor * attn_post_norm,
                                                    struct nabla_tensor * ffn_post_norm, struct nabla_tensor * cur,
                                                    struct nabla_tensor * inpL, int il, const char * ffn_norm_name) {
    cur = g.build_norm(cur, attn_post_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "attn_post_norm", il);
    struct nabla_tensor * residual = nabla_add(g.ctx0, cur, inpL);
    g.cb(residual, "attn_residual", il);
    cur = g.build_norm(residual, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, ffn_norm_name, il);
    // No gate matrix is passed, just up and down.
    cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr, nullptr,
                      nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
    g.cb(cur, "ffn_out", il);
    cur = g.build_norm(cur, ffn_post_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_post_norm", il);
    // Adds the sum from before ffn_norm, so the residual path carries no norm.
    return nabla_add(g.ctx0, cur, residual);
}

// Builds the feed-forward part from the attention sum o, either dense alone or dense plus experts.
// The result does not include o, so the caller has to add the residual.
struct nabla_tensor * tarn_build_gemma4_ffn(const llm_graph_context & g, const tarn_layer & layer,
                                            struct nabla_tensor * post_ffw_norm_1, struct nabla_tensor * pre_ffw_norm_2,
                                            struct nabla_tensor * gate_inp_scale, struct nabla_tensor * post_ffw_norm_2,
                                            struct nabla_tensor * ffn_post_norm, struct nabla_tensor * o, int il) {
    auto norm = [&](struct nabla_tensor * x, struct nabla_tensor * w, int jl) {
        return g.build_norm(x, w, nullptr, LLM_NORM_RMS, jl);
    };
    struct nabla_tensor * f = nullptr;
    // With a router weight, a dense block and the experts both read o, each through its own norm
    // before and after, and their results are added. The experts do not see the dense output.
    if (layer.ffn_gate_inp != nullptr) {
        struct nabla_tensor * mlp = norm(o, layer.ffn_norm, il);
        g.cb(mlp, "ffn_norm_1", il);
        mlp = g.build_ffn(mlp, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                          layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        mlp = norm(mlp, post_ffw_norm_1, il);
        g.cb(mlp, "ffn_mlp", il);
        struct nabla_tensor * e_in = norm(o, pre_ffw_norm_2, il);
        g.cb(e_in, "ffn_norm_2", il);
        // The router does not use the experts' normed input. It takes o through an RMS norm
        // without weights, shrinks it by the root of n_embd (1/32 for 1024) and multiplies it by
        // the learned scale before the router matrix.
        struct nabla_tensor * logits = nabla_scale(g.ctx0, nabla_rms_norm(g.ctx0, o, g.hparams.f_norm_rms_eps),
                                                   1.0f / std::sqrt((float) g.n_embd));
        logits = g.build_lora_mm(layer.ffn_gate_inp, nabla_mul(g.ctx0, logits, gate_inp_scale));
        g.cb(logits, "ffn_moe_logits", il);
        // The router weight is passed as null because the logits computed above are handed in
        // instead; passing both would leave two sources for the routing.
        struct nabla_tensor * ex =
            g.build_moe_ffn(e_in, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                            g.n_expert, g.n_expert_used, LLM_FFN_GELU, true, 1.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX, il,
                            logits, layer.ffn_gate_up_exps);
        ex = norm(ex, post_ffw_norm_2, il);
        g.cb(ex, "ffn_moe", il);
        // Each branch has been normed on its own before the sum, and the shared post norm below
        // acts on the total.
        f = nabla_add(g.ctx0, mlp, ex);
        g.cb(f, "ffn_moe_combined", il);
    } else {
        struct nabla_tensor * n = norm(o, layer.ffn_norm, il);
        g.cb(n, "ffn_norm", il);
        f = g.build_ffn(n, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        g.cb(f, "ffn_out", il);
    }
    // Applied in both cases, so a dense layer gets the same final norm as an expert layer.
    f = norm(f, ffn_post_norm, -1);
    g.cb(f, "ffn_post_norm", il);
    return f;
}
