/*
 * Copies what clients may ask about the loaded model out of the serving context into one record,
 * then turns that record into JSON answers. server_context_get_meta reads the model, its
 * vocabulary and its context, so it has to run while they are loaded; destroy() sets the model and
 * context pointers to null. The JSON builders work from the record and make no tarn_ calls
 * themselves. The record is not fully detached: it refers to the context's chat_options, and
 * server_props_json reads the templates through that reference.
 */
#include "server-context-meta.h"

#include "runtime/build-info.h"
#include "chat/chat-templates.h"
#include "base/common-tokens.h"
#include "base/common.h"
#include "base/server-common.h"
#include "server-context.h"
#include "engine/tasks/server-task.h"

#include <algorithm>
#include <ctime>

// The model library's name of a file type (it has no public header entry for it).
const char * tarn_model_ftype_name(uint32_t ftype);

namespace {

// A vocabulary may lack a begin or end token, reported as TARN_TOKEN_NULL; that becomes an empty
// string and the id is not passed on for conversion.
std::string token_text_or_empty(const tarn_vocab * vocab, tarn_token id) {
    return id == TARN_TOKEN_NULL ? std::string() : common_token_to_text(vocab, id, true);
}

common_json string_array(const std::vector<std::string> & list) {
    common_json arr = common_json::array();
    for (const auto & s : list) {
        arr.push_back(s);
    }
    return arr;
}

// A std::set iterates in sorted order, so aliases and tags come out in byte order, not in the
// order they were configured.
common_json string_array(const std::set<std::string> & list) {
    return string_array(std::vector<std::string>(list.begin(), list.end()));
}

}   // namespace

server_context_meta server_context_get_meta(const server_context & ctx) {
    const tarn_vocab * vocab = tarn_model_get_vocab(ctx.model);
    const std::string bos = token_text_or_empty(vocab, tarn_vocab_bos(vocab));
    const std::string eos = token_text_or_empty(vocab, tarn_vocab_eos(vocab));
    const std::string ftype = tarn_model_ftype_name((uint32_t) tarn_model_ftype(ctx.model));
    // The multimodal library reports no generation capabilities or voices yet: a loaded model
    // generates text and has no speech generator.
    const bool has_text_output = true;
    const bool has_audio_output = false;
    const bool has_audio_stream = ctx.caps.audio_stream;
    std::vector<std::string> voices;

    // The record keeps a reference to ctx.chat_options, not a copy, so it must not outlive ctx;
    // the reference member also means one record cannot be assigned over another.
    server_context_meta m(ctx.chat_options);
    m.build_info = common_build_info_str();
    m.model_name = ctx.model_name;
    m.aliases = ctx.model_aliases;
    m.tags = ctx.model_tags;
    m.model_path = ctx.params_base.model.path;
    m.capabilities =
        server_model_capabilities(common_decision_type_of_model(ctx.model), has_text_output, has_audio_output);
    m.has_mtmd = ctx.mctx.ptr != nullptr;
    m.allow_image = ctx.chat_options.allow_image;
    m.allow_audio = ctx.chat_options.allow_audio;
    m.allow_video = ctx.chat_options.allow_video;
    m.has_text_output = has_text_output;
    m.has_audio_output = has_audio_output;
    m.has_audio_stream = has_audio_stream;
    m.voices = std::move(voices);
    // A null UI configuration is replaced by an empty object, so readers of ui_settings need no
    // null case.
    m.ui_settings = ctx.ui_config.is_null() ? common_json(common_json::object()) : ctx.ui_config;
    // The reported context is the smallest of three limits: the context's size per sequence, the
    // per-slot bound when it is above 0, and the length the model was trained on. With 32768 per
    // sequence, a bound of 8192 and a trained length of 4096, n drops to 8192 and the result is
    // 4096.
    int32_t n = (int32_t) tarn_n_ctx_seq(ctx.ctx);
    if (ctx.params_base.kv_unified_per_slot > 0 && ctx.params_base.kv_unified_per_slot < n) {
        n = ctx.params_base.kv_unified_per_slot;
    }
    m.n_ctx = std::min<int32_t>(n, (int32_t) tarn_model_n_ctx_train(ctx.model));
    m.pooling_type = tarn_pooling_type(ctx.ctx);
    m.chat_template_caps = ctx.chat_options.tmpls != nullptr ? common_chat_templates_get_caps(ctx.chat_options.tmpls)
                                                             : common_json::object();
    m.bos_token = bos;
    m.eos_token = eos;
    m.fim_pre = tarn_vocab_fim_pre(vocab);
    m.fim_suf = tarn_vocab_fim_suf(vocab);
    m.fim_mid = tarn_vocab_fim_mid(vocab);
    m.fim_pad = tarn_vocab_fim_pad(vocab);
    m.fim_rep = tarn_vocab_fim_rep(vocab);
    m.fim_sep = tarn_vocab_fim_sep(vocab);
    m.logit_bias_eog = ctx.params_base.sampling.logit_bias_eog;
    m.vocab_type = (int32_t) tarn_vocab_type(vocab);
    m.n_vocab = tarn_vocab_n_tokens(vocab);
    m.n_ctx_train = (int32_t) tarn_model_n_ctx_train(ctx.model);
    m.n_embd = (int32_t) tarn_model_n_embd(ctx.model);
    m.n_params = tarn_model_n_params(ctx.model);
    m.model_size = tarn_model_size(ctx.model);
    m.model_ftype = ftype;
    return m;
}

common_json server_model_entry_json(const server_context_meta & m) {
    common_json e = common_json::object();
    e["id"] = m.model_name;
    e["aliases"] = string_array(m.aliases);
    e["tags"] = string_array(m.tags);
    e["object"] = "model";
    e["architecture"] = server_model_info_json(m.allow_image, m.allow_audio, m.allow_video, m.capabilities);
    e["created"] = (int64_t) std::time(nullptr);
    e["owned_by"] = "tarnkit";
    common_json meta = common_json::object();
    meta["vocab_type"] = m.vocab_type;
    meta["n_vocab"] = m.n_vocab;
    meta["n_ctx"] = m.n_ctx;
    meta["n_ctx_train"] = m.n_ctx_train;
    meta["n_embd"] = m.n_embd;
    meta["n_params"] = m.n_params;
    meta["size"] = m.model_size;
    meta["ftype"] = m.model_ftype;
    e["meta"] = meta;
    return e;
}

// The same model is described twice in one answer: under "models" with its details and
// capabilities, and under "data" as the entry from server_model_entry_json. Fields the record has
// no value for are sent as empty strings, so the keys are still there for a client that looks them
// up.
common_json server_models_list_json(const server_context_meta & m) {
    common_json model = common_json::object();
    model["name"] = m.model_name;
    model["model"] = m.model_name;
    model["modified_at"] = "";
    model["size"] = "";
    model["digest"] = "";
    model["type"] = "model";
    model["description"] = "";
    model["tags"] = string_array(std::vector<std::string>{""});
    model["capabilities"] = m.has_mtmd ? string_array(std::vector<std::string>{"completion", "multimodal"})
                                       : string_array(std::vector<std::string>{"completion"});
    model["parameters"] = "";
    common_json details = common_json::object();
    details["parent_model"] = "";
    details["format"] = "nabf";
    details["family"] = "";
    details["families"] = string_array(std::vector<std::string>{""});
    details["parameter_size"] = "";
    details["quantization_level"] = "";
    model["details"] = details;

    common_json out = common_json::object();
    out["models"] = common_json::array();
    out["models"].push_back(model);
    out["object"] = "list";
    out["data"] = common_json::array();
    out["data"].push_back(server_model_entry_json(m));
    return out;
}

// Mixes two sources: model facts come from the record, while the slot count, endpoint switches and
// sampling defaults come from params at the time of the call. is_sleeping is passed in because the
// record holds no such state.
common_json server_props_json(const server_context_meta & m, const common_params & params, bool is_sleeping) {
    // only sampling comes from the server settings; the rest are the record's defaults
    server_task_params defaults;
    defaults.sampling = params.sampling;
    common_json settings = common_json::object();
    settings["params"] = defaults.to_json(true);
    settings["n_ctx"] = m.n_ctx;

    common_json p = common_json::object();
    p["default_generation_settings"] = settings;
    p["total_slots"] = params.n_parallel;
    p["model_alias"] = m.model_name;
    p["model_ftype"] = m.model_ftype;
    p["model_path"] = m.model_path;
    common_json modalities = common_json::object();
    modalities["vision"] = m.allow_image;
    modalities["video"] = m.allow_video;
    modalities["audio"] = m.allow_audio;
    p["modalities"] = modalities;
    p["media_marker"] = server_media_marker();
    p["endpoint_slots"] = params.slots;
    p["endpoint_props"] = params.props;
    p["endpoint_metrics"] = params.metrics;
    p["ui"] = params.ui;
    p["ui_settings"] = m.ui_settings;
    // Read through the reference at call time, so the templates must still exist here; the
    // capabilities below were stored when the record was made.
    p["chat_template"] =
        m.chat_options.tmpls != nullptr ? common_chat_templates_source(m.chat_options.tmpls, "") : std::string();
    p["chat_template_caps"] = m.chat_template_caps;
    p["bos_token"] = m.bos_token;
    p["eos_token"] = m.eos_token;
    p["build_info"] = m.build_info;
    p["is_sleeping"] = is_sleeping;
    p["cors_proxy_enabled"] = params.ui_mcp_proxy;
    // The key is left out when there are no voices, which is the case for a record as
    // server_context_get_meta fills it.
    if (!m.voices.empty()) {
        p["voices"] = string_array(m.voices);
    }
    // The tool-use template is added when Jinja is on and the lookup returns text; otherwise the
    // key is left out, so a client has to treat it as optional.
    if (params.use_jinja && m.chat_options.tmpls != nullptr) {
        const std::string tool_use = common_chat_templates_source(m.chat_options.tmpls, "tool_use");
        if (!tool_use.empty()) {
            p["chat_template_tool_use"] = tool_use;
        }
    }
    return p;
}
