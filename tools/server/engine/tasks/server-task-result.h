// The results every task answers with: the abstract result and its subclasses with their native
// JSON, the per-token probabilities and prompt-progress JSON, and the per-task streaming state a
// request's reader keeps. The OpenAI-style, Responses and native completion writers and the
// completion results' update step are declared here and defined with the output code.
#pragma once

#include "chat/chat-params.h"
#include "chat/chat-stream.h"
#include "base/json.h"
#include "base/server-common.h"
#include "engine/server-metrics.h"
#include "server-task.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// ---- probabilities and progress ----

struct token_candidate {
    int32_t tok = -1;
    std::string text;
    float prob = 0.0f;
};

// Probabilities of one generated token and its top candidates.
struct token_output {
    int32_t tok = -1;
    float prob = 0.0f;
    std::string text;
    std::vector<token_candidate> candidates;
};

struct prompt_progress {
    int32_t total = 0;       // prompt tokens
    int32_t cache = 0;       // taken from the cache
    int32_t processed = 0;   // processed so far
    int64_t time_ms = 0;

    common_json to_json() const;
};

// "id", "token" (cut before an unfinished UTF-8 sequence), "bytes" (uncut), then "prob" and
// "top_probs" after sampling, or "logprob" and "top_logprobs" (-3.4028235e38 for probability 0).
common_json probs_to_json(const std::vector<token_output> & probs, bool post_sampling);
common_json candidates_to_json(const token_output & out, bool post_sampling);

// One value 0..255 per byte.
std::vector<int32_t> text_bytes(const std::string & text);

// No content text or parts, tool calls, reasoning, tool name or tool-call id; the role does not count.
bool chat_msg_is_empty(const common_chat_message & msg);

// ---- per-task streaming state ----

// One per awaited task, owned by the request's reader and touched by its thread only.
struct task_result_state {
    common_chat_msg_stream chat_parser;
    common_chat_message chat_msg;
    std::vector<std::string> tool_call_ids;
    std::unordered_set<size_t> announced_tool_calls;
    bool reasoning_started = false;
    bool text_started = false;
    bool created_sent = false;
    std::string response_id;         // "resp_" + random
    std::string reasoning_item_id;   // "rs_" + random
    std::string message_item_id;     // "msg_" + random
    std::string current_call_id;

    explicit task_result_state(common_chat_msg_stream parser);
};

// Feeds the text to the state's parser (finish instead when not partial) and applies the parsed
// message as below; returns the state's message after the update. Parse and diff errors propagate.
common_chat_message task_result_state_update(task_result_state & state, const common_token_text & text, bool is_partial,
                                             std::vector<common_chat_msg_diff> & diffs, bool realtime);
// The same for an already parsed message: an empty one changes nothing; otherwise tool calls get
// their stream-stable ids, the message becomes the state's and the differences are written
// (replacing the list, or appended after reshaping in realtime mode).
common_chat_message task_result_state_apply(task_result_state & state, const common_chat_message & parsed,
                                            bool is_partial, std::vector<common_chat_msg_diff> & diffs, bool realtime);
// Fills the message's tool-call ids from the list, which grows with the call's own id or a new one.
void set_tool_call_ids(common_chat_message & msg, std::vector<std::string> & ids,
                       const std::function<std::string()> & make_id);

// ---- the result family ----

struct server_task_result;
using server_task_result_ptr = std::unique_ptr<server_task_result>;

struct server_task_result {
    int32_t id = -1;   // task that produced it; the result queue routes by it
    int32_t id_slot = -1;
    uint64_t index = 0;   // the task's position among one request's tasks

    virtual bool is_error() const { return false; }
    // Whether this result ends its task.
    virtual bool is_stop() const { return true; }
    virtual void update(task_result_state & state) { (void) state; }
    virtual common_json to_json() = 0;
    virtual ~server_task_result() = default;
    // An owning copy, for results broadcast to several waiting tasks; fatal where not implemented.
    virtual server_task_result_ptr clone() const;
};

struct server_task_result_cmpl_final : server_task_result {
    common_token_text content;   // empty when the task streams
    std::vector<int32_t> tokens;
    bool stream = false;
    bool include_usage = false;
    server_timings timings;
    std::string prompt;
    bool truncated = false;
    int32_t n_decoded = 0;
    int32_t n_prompt_tokens = 0;
    int32_t n_prompt_tokens_cache = 0;
    int32_t n_tokens_cached = 0;
    bool has_new_line = false;
    std::string stopping_word;
    int32_t stop_type = 0;   // 0 none, 1 eos, 2 word, 3 limit
    bool post_sampling_probs = false;
    std::vector<token_output> probs_output;
    std::vector<std::string> response_fields;
    server_task_params generation_settings;
    bool verbose = false;
    task_response_type res_type = TASK_RESPONSE_TYPE_NATIVE;
    std::string model;
    std::string completion_id;
    common_chat_message message;
    std::vector<common_chat_msg_diff> message_diffs;
    bool is_updated = false;
    std::string response_id;
    std::string reasoning_item_id;
    std::string message_item_id;

    void update(task_result_state & state) override;
    // Fatal before update(); dispatches on res_type to the writers below.
    common_json to_json() override;

    common_json to_json_native();
    common_json to_json_chat_final();
    common_json to_json_chat_stream_final();
    common_json to_json_text_completion();
    common_json to_json_responses();
    common_json to_json_responses_events();
    common_json to_json_transcription();
    common_json usage_json();
};

struct server_task_result_cmpl_partial : server_task_result {
    common_token_text content;
    std::vector<int32_t> tokens;
    int32_t n_decoded = 0;
    int32_t n_prompt_tokens = 0;
    int32_t n_prompt_tokens_cache = 0;
    bool post_sampling_probs = false;
    bool is_progress = false;
    bool no_output = false;   // no text: update only marks it, to_json gives null
    bool item_end = false;    // a realtime transcription passed the end of the current item
    token_output prob_output;
    server_timings timings;
    prompt_progress progress;
    bool verbose = false;
    task_response_type res_type = TASK_RESPONSE_TYPE_NATIVE;
    std::string model;
    std::string completion_id;
    std::vector<common_chat_msg_diff> message_diffs;
    bool is_updated = false;
    bool reasoning_item_added = false;
    bool message_item_added = false;
    bool created_sent = false;
    std::string response_id;
    std::string reasoning_item_id;
    std::string message_item_id;
    std::string current_call_id;
    bool has_reasoning = false;

    bool is_stop() const override { return false; }
    void update(task_result_state & state) override;
    // Fatal before update(); null with no_output; otherwise dispatches on res_type.
    common_json to_json() override;

    common_json to_json_native();
    common_json to_json_text_completion();
    common_json to_json_transcription();
    common_json to_json_chat_partial();
    common_json to_json_responses_events();
};

struct server_task_result_embd : server_task_result {
    std::vector<std::vector<float>> embedding;
    int32_t n_tokens = 0;
    int32_t res_type = TASK_RESPONSE_TYPE_NATIVE;

    common_json to_json() override;

    common_json to_json_native();
    common_json to_json_oai();
};

struct server_task_result_rerank : server_task_result {
    float score = 0.0f;
    int32_t n_tokens = 0;

    common_json to_json() override;
};

struct server_task_result_decision : server_task_result {
    std::vector<float> scores;
    int32_t n_tokens = 0;

    common_json to_json() override;
};

struct server_task_result_tts : server_task_result {
    std::string audio;   // the bytes themselves are written by the speech endpoint
    int32_t sample_rate = 0;
    bool final = false;   // the last piece of the audio

    bool is_stop() const override { return final; }
    common_json to_json() override;
};

struct server_task_result_error : server_task_result {
    int32_t error_type = ERROR_TYPE_SERVER;
    std::string message;
    int32_t n_prompt_tokens = 0;
    int32_t n_ctx = 0;

    bool is_error() const override { return true; }
    common_json to_json() override;
};

struct server_task_result_metrics : server_task_result {
    int32_t n_processing_slots = 0;
    int32_t n_tasks_deferred = 0;
    server_metrics metrics;   // a copy of the server's counters

    // null: the metrics endpoint writes the members as Prometheus text
    common_json to_json() override;
};

struct server_task_result_slots : server_task_result {
    int32_t n_idle_slots = 0;
    common_json slots = common_json::array();

    common_json to_json() override;
};

struct server_task_result_slot_save_load : server_task_result {
    std::string filename;
    bool is_save = false;
    uint64_t n_tokens = 0;
    uint64_t n_bytes = 0;
    double t_ms = 0.0;

    common_json to_json() override;
};

struct server_task_result_slot_erase : server_task_result {
    uint64_t n_erased = 0;

    common_json to_json() override;
};

struct server_task_result_get_lora : server_task_result {
    struct adapter {
        std::string path;
        float scale = 0.0f;
        std::string task_name;
        std::string prompt_prefix;
        std::string alora_invocation_string;
        std::vector<int32_t> alora_invocation_tokens;
    };
    std::vector<adapter> adapters;

    common_json to_json() override;
};

struct server_task_result_apply_lora : server_task_result {
    common_json to_json() override;
};

struct server_task_result_control : server_task_result {
    bool success = false;
    std::string message;

    common_json to_json() override;
};

struct server_task_result_realtime : server_task_result {
    common_token_text text;
    std::vector<float> samples;
    bool response_done = false;
    bool cancelled = false;
    int32_t n_decoded = 0;

    bool is_stop() const override { return false; }
    common_json to_json() override;
};

// Built by the router with its own payload and delivered to every waiting reader.
struct server_task_result_router : server_task_result {
    common_json payload;

    common_json to_json() override;
    server_task_result_ptr clone() const override;
};

// The partial update's last steps: the state's flags and ids as they are into the partial, then
// the state's flags advanced by the partial's own diffs.
void task_result_state_copy_to_partial(task_result_state & state, server_task_result_cmpl_partial & p);
