// Decoding lanes of the server: the slot record with its state machine and cached prompt, the
// batch the slots fill on each pass, and the helpers every phase uses (running a step on all
// slots with per-slot failure, batching compatibility, prompt splitting, releases).
#pragma once

#include "common-params.h"
#include "sampling.h"
#include "server-common.h"
#include "server-queue.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

enum slot_state : int32_t {
    SLOT_STATE_IDLE = 0,
    SLOT_STATE_WAIT_OTHER = 1,
    SLOT_STATE_STARTED = 2,
    SLOT_STATE_PROCESSING_PROMPT = 3,
    SLOT_STATE_DONE_PROMPT = 4,
    SLOT_STATE_GENERATING = 5,
};

// What a slot's sequence holds (prompt-cache entries have the same type).
struct server_prompt {
    server_tokens tokens;
    std::vector<std::shared_ptr<void>> checkpoints;   // oldest first
    std::vector<common_lora_spec> lora;               // adapters the cached state was computed with

    // Empties the tokens and drops the checkpoints; the adapter list stays.
    void clear();
};

struct common_sampler_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};

struct server_slot {
    int32_t id = -1;
    tarn_context * ctx_tgt = nullptr;
    tarn_context * ctx_dft = nullptr;
    mtmd_context * mctx = nullptr;   // not owned

    std::vector<int32_t> spec_draft;
    std::vector<std::vector<float>> spec_draft_q;
    std::vector<int32_t> spec_prompt;
    std::vector<int32_t> spec_i_batch;
    bool spec_ckpt_used = false;
    std::mt19937 rng;   // default seed 5489

    std::unique_ptr<server_task> task;
    std::unique_ptr<server_task> task_prev;
    int64_t t_last_used = -1;
    int32_t n_ctx = 0;
    int32_t i_batch = -1;
    int32_t n_predict = -1;
    common_token_text generated;
    bool truncated = false;
    slot_state state = SLOT_STATE_IDLE;
    server_prompt prompt;
    std::vector<common_lora_spec> lora;
    int32_t alora_invocation_start = -1;
    std::unique_ptr<common_sampler, common_sampler_deleter> smpl;
    int32_t sampled = -1;
    std::vector<float> inp_embd;
    bool rt_idle = false;
    bool has_audio_stream = false;
    server_timings t;
    std::vector<uint64_t> spec_accept_counts;
    std::function<void(int32_t)> callback_on_release;
    std::function<void(server_slot &)> on_release_hook;
    int64_t t_last_report = 0;
    int64_t n_last_report = 0;

    bool is_processing() const { return state != SLOT_STATE_IDLE; }
    // The task's prompt entry count; 0 without a task.
    int32_t n_prompt_tokens() const;
};

// One entry the slots put into a pass's batch.
struct server_batch_entry {
    int32_t seq_id = 0;
    int32_t token = -1;
    std::array<int32_t, 4> pos = {0, 0, 0, 0};
    bool output = false;
    bool is_prompt = false;
    int32_t attr = 0;
    int32_t group = 0;
    int32_t embd_row = -1;
};

struct server_batch {
    std::vector<server_batch_entry> entries;
    int32_t capacity = 0;
    int32_t n_embd = 0;
    server_slot * slot_batched = nullptr;
    std::vector<float> rows;   // n_embd floats per embedding entry

    // False, adding nothing, at capacity.
    bool add_token(int32_t seq_id, int32_t token, int32_t pos, bool output, bool is_prompt);
    bool add_embd(int32_t seq_id, const float * row, const std::array<int32_t, 4> & pos, bool output, bool is_prompt);
    void keep_first(size_t n);
    size_t size() const { return entries.size(); }
    void clear();
    void set_output(size_t i, bool output) { entries.at(i).output = output; }
};

// What the slot helpers need of the server context.
struct server_slot_env {
    // Error result to a task: message, kind, prompt token count, slot context size.
    std::function<void(const server_task &, const std::string &, error_type, int32_t, int32_t)> send_error;
    // Removes the slot's sequence from the contexts and clears its prompt.
    std::function<void(server_slot &)> prompt_clear;
    // Per-task state back to its idle form (after the release hook).
    std::function<void(server_slot &)> reset;
};

// Busy slot back to idle: log, time of use, state, prompt clearing where the task kind needs it,
// the release hook, the reset and the release callback.
void server_slot_release(server_slot & slot, const server_slot_env & env);

// Runs step on every slot that is not a busy child, then on every busy child; a throwing step
// fails only its slot's task ("got exception: ...") and the pass goes on.
void server_slots_iterate(std::vector<server_slot> & slots, const server_slot_env & env,
                          const std::function<void(server_slot &)> & step);
void server_slots_iterate(const std::vector<server_slot *> & slots, const server_slot_env & env,
                          const std::function<void(server_slot &)> & step);

bool server_slot_can_batch_with(const server_slot & a, const server_slot & b);

// What can_split asks of the inference context.
struct server_context_traits {
    bool causal_attn = true;
    bool has_memory = true;
    int32_t pooling_type = 0;   // 3 last, 4 rank
};
bool server_slot_can_split(const server_slot & slot, const server_context_traits & traits);

void server_slots_release_task_family(std::vector<server_slot> & slots, int32_t id_parent, const server_slot_env & env);
void server_slots_release_all_with_error(std::vector<server_slot> & slots, const std::string & message,
                                         const server_slot_env & env);

// Resets the sampler; for generating kinds with penalize_prompt the prompt's ids are fed to it.
void server_slot_init_sampler(server_slot & slot);
