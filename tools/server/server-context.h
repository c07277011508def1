// The object that owns a running model server: settings, the model and its contexts, the task
// and result queues, the slots and their batch, counters and the sleeping state. The model
// members are filled by the loader and freed by destroy(); the destructor frees the rest in
// reverse declaration order.
#pragma once

#include "common-params.h"
#include "json.h"
#include "server-chat-request.h"
#include "server-metrics.h"
#include "server-queue.h"
#include "server-slot.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct common_speculative;

enum server_state {
    SERVER_STATE_LOADING,
    SERVER_STATE_READY,
    SERVER_STATE_SLEEPING,
};

struct tarn_model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
struct tarn_context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};

// A model with its inference context; the context goes first.
struct server_model_holder {
    std::unique_ptr<tarn_model, tarn_model_deleter> model;
    std::unique_ptr<tarn_context, tarn_context_deleter> ctx;
    ~server_model_holder() { ctx.reset(); }
};

// The multimodal context with the free function of the library that made it.
struct server_mtmd_owner {
    mtmd_context * ptr = nullptr;
    void (*free_fn)(mtmd_context *) = nullptr;
    void reset() {
        if (ptr != nullptr && free_fn != nullptr) {
            free_fn(ptr);
        }
        ptr = nullptr;
    }
    ~server_mtmd_owner() { reset(); }
};

struct server_speculative_deleter {
    void operator()(common_speculative * s) const;
};

// Frees the chat templates of the options it watches when destroyed.
struct server_chat_templates_owner {
    server_chat_parse_options * options = nullptr;
    ~server_chat_templates_owner();
};

struct server_context {
    tarn_model * model = nullptr;   // borrowed from init_result
    server_mtmd_owner mctx;
    const tarn_vocab * vocab = nullptr;
    std::vector<int32_t> asr_prompt_tokens;
    server_queue task_queue;
    server_response result_queue;
    server_chat_parse_options chat_options;
    server_chat_templates_owner chat_templates_owner{&chat_options};
    std::function<void(server_state, common_json)> state_callback = [](server_state, common_json) {};
    common_params params_base;
    std::unique_ptr<server_model_holder> init_result;
    tarn_context * ctx = nullptr;   // borrowed from init_result
    server_batch batch;
    float alora_scale = -1.0f;
    int32_t alora_index = 0;
    tarn_model * model_dft = nullptr;
    tarn_context * ctx_dft = nullptr;
    std::unique_ptr<server_model_holder> draft_holder;
    int32_t seq_rm_kind_tgt = 0;
    int32_t seq_rm_kind_dft = 0;
    std::unique_ptr<common_speculative, server_speculative_deleter> spec;
    int32_t n_ctx = 0;
    int32_t n_swa = 0;
    int32_t n_swa_restore = 0;
    std::vector<server_slot> slots;
    int32_t slots_debug = 0;
    int32_t slots_n_diff = 0;
    server_metrics metrics;
    common_json ui_config;
    float slot_prompt_similarity = 0.0f;
    std::string model_name;
    std::set<std::string> model_aliases;
    std::set<std::string> model_tags;
    bool sleeping = false;

    server_context();
    ~server_context();
    server_context(const server_context &) = delete;
    server_context & operator=(const server_context &) = delete;

    // Unloads: speculative state, the draft model, the main model and context, the multimodal
    // context, in that order.
    void destroy();
};

std::unique_ptr<server_context> server_context_create();
