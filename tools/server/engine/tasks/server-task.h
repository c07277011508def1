// Per-task generation settings: the record every task carries, its JSON forms and the reader of
// a request's LoRA list.
#pragma once

#include "chat/chat.h"
#include "params/common-params.h"
#include "base/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How completion results are written.
enum task_response_type : int32_t {
    TASK_RESPONSE_TYPE_NATIVE = 0,
    TASK_RESPONSE_TYPE_OAI_CHAT = 1,
    TASK_RESPONSE_TYPE_OAI_COMPLETION = 2,
    TASK_RESPONSE_TYPE_OAI_RESPONSES = 3,
    TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION = 4,
    TASK_RESPONSE_TYPE_OAI_EMBD = 5,
};

// The action of a CONTROL task.
enum server_control_kind : int32_t {
    CONTROL_REASONING_END = 1,
    CONTROL_AUDIO_APPEND = 2,
    CONTROL_AUDIO_FLUSH = 3,
    CONTROL_AUDIO_COMMIT = 4,
    CONTROL_TEXT = 5,
    CONTROL_RESPONSE = 6,
    CONTROL_CANCEL = 7,
    CONTROL_RESET = 8,
};

// The request of a CONTROL task; the fields after `samples` belong to realtime sessions, which
// give them their meaning and whose slot reads them unchanged.
struct server_control_request {
    int32_t action = 0;
    std::string target_id;   // completion the action is aimed at
    std::vector<float> samples;
    std::string text;
    int32_t value = 0;
    common_sampling_params response_sampling;
    int32_t value2 = -1;
    std::string text2;
    std::string text3;
};

struct server_task_params {
    bool stream = false;
    bool include_usage = false;
    bool cache_prompt = true;
    bool return_tokens = false;
    bool return_progress = false;
    int32_t sse_ping_interval = 30;   // seconds; -1: no pings

    int32_t n_keep = 0;       // -1: the whole prompt
    int32_t n_discard = 0;    // 0: half the context
    int32_t n_predict = -1;   // -1: unlimited
    int32_t n_indent = 0;
    int32_t n_cmpl = 1;
    int32_t n_cache_reuse = 0;
    int64_t t_max_predict_ms = -1;   // 0 or less: no limit

    std::map<int32_t, float> lora;   // adapter index -> scale; empty: the server's scales
    std::vector<std::string> stop;
    std::vector<std::string> response_fields;

    bool timings_per_token = false;
    bool post_sampling_probs = false;

    common_sampling_params sampling;
    common_speculative_params speculative;

    bool verbose = false;
    task_response_type res_type = TASK_RESPONSE_TYPE_NATIVE;
    std::string model;
    std::string completion_id;

    server_control_request control;

    int32_t chat_format = 0;
    int32_t reasoning_format = 0;   // 0 none, 1 auto, 2 deepseek-legacy, 3 deepseek
    std::vector<common_chat_marker_span> marker_spans;
    int32_t embd_normalize = 2;

    // compact: the short form of properties and slot lists; otherwise the full generation settings.
    // Throws what the format-name lookups throw for an unknown id.
    common_json to_json(bool compact = false) const;
};

// Index -> scale from a JSON array of {"id", "scale"}; a later entry for an index replaces an
// earlier one, and wrongly typed members take their defaults (-1, 0.0) with a warning.
std::map<int32_t, float> parse_lora_request(const common_json & data);
