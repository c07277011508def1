// OpenAI-style chat requests: the server-wide parse settings and the parse of a request body into
// the prompt-carrying request, the media it references and the prepared chat parameters.
#pragma once

#include "chat/chat.h"
#include "base/json.h"
#include "tarn.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct common_chat_templates;

// Filled once at start-up and shared by every parse.
struct server_chat_parse_options {
    bool use_jinja = false;
    bool prefill_assistant = true;
    int reasoning_format = 0;
    std::map<std::string, std::string> chat_template_kwargs;   // name -> compact JSON text
    common_chat_templates * tmpls = nullptr;
    bool allow_image = false;
    bool allow_audio = false;
    bool allow_video = false;
    bool enable_thinking = true;
    int32_t reasoning_budget = -1;
    std::string reasoning_budget_message;
    std::string media_path;   // empty, or ending with the directory separator
    bool allow_private_media_hosts = false;
    bool force_pure_content = false;
};

struct common_chat_msg_stream;

// Parses an OpenAI-style chat-completion body (its media content parts are rewritten in place).
// Returns the request with "prompt" set; fetched media are appended to `media` and the prepared
// chat record is moved into `chat_params`. Refusals throw std::invalid_argument (bad requests) or
// std::runtime_error (unsupported by this server's settings).
common_json server_chat_request_parse(common_json & body, const server_chat_parse_options & opt,
                                      const tarn_vocab * vocab, std::vector<std::vector<uint8_t>> & media,
                                      common_chat_msg_stream & chat_params);
