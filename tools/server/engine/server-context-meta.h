// A snapshot of what the HTTP handlers need to describe the loaded model without touching the
// model library, and the two description answers built from it: the properties and the model list.
#pragma once

#include "params/common-params.h"
#include "base/json.h"
#include "server-chat-request.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct server_context;

struct server_context_meta {
    std::string build_info;
    std::string model_name;
    std::set<std::string> aliases;
    std::set<std::string> tags;
    std::string model_path;
    std::vector<std::string> capabilities;
    bool has_mtmd = false;
    bool allow_image = false;
    bool allow_audio = false;
    bool allow_video = false;
    bool has_text_output = true;
    bool has_audio_output = false;
    bool has_audio_stream = false;
    std::vector<std::string> voices;
    common_json ui_settings = common_json::object();
    int32_t n_ctx = 0;
    int32_t pooling_type = 0;
    const server_chat_parse_options & chat_options;
    common_json chat_template_caps = common_json::object();
    std::string bos_token;
    std::string eos_token;
    int32_t fim_pre = -1;
    int32_t fim_suf = -1;
    int32_t fim_mid = -1;
    int32_t fim_pad = -1;
    int32_t fim_rep = -1;
    int32_t fim_sep = -1;
    std::vector<common_logit_bias_entry> logit_bias_eog;
    int32_t vocab_type = 0;
    int32_t n_vocab = 0;
    int32_t n_ctx_train = 0;
    int32_t n_embd = 0;
    uint64_t n_params = 0;
    uint64_t model_size = 0;
    std::string model_ftype;

    explicit server_context_meta(const server_chat_parse_options & opt) : chat_options(opt) {}
};

// Built once after a successful load, on the main thread.
server_context_meta server_context_get_meta(const server_context & ctx);

// The model object of the OpenAI list; "created" is the time of the call.
common_json server_model_entry_json(const server_context_meta & meta);
common_json server_models_list_json(const server_context_meta & meta);
// Never carries the connect code: the properties are readable by any client (and, with open CORS,
// by any web page), and that code lets its holder use the server.
common_json server_props_json(const server_context_meta & meta, const common_params & params, bool is_sleeping);
