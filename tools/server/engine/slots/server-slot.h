// Decoding lanes of the server: the slot record with its state machine and cached prompt, the
// batch the slots fill on each pass, and the helpers every phase uses (running a step on all
// slots with per-slot failure, batching compatibility, prompt splitting, releases).
#pragma once

#include "base/common-batch.h"
#include "params/common-params.h"
#include "sampling/sampling.h"
#include "base/server-common.h"
#include "engine/tasks/server-queue.h"
#include "engine/tasks/server-task-result.h"

#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Slot log lines: "slot " and a function name in 12 columns, then the slot id and its task id.
#define SLT_LOG(LOGGER, name, slot, fmt, ...)                                                               \
    LOGGER("slot %12.*s: id %2d | task %d | " fmt, 12, name, (slot).id, (slot).task ? (slot).task->id : -1, \
           ##__VA_ARGS__)

struct common_speculative;
struct server_audio_stream;   // server-update-slots.h
class server_realtime_slot;   // the realtime sessions' slot side

// Why a generation ended; the texts "none", "eos", "word", "limit" are the result's stop_type.
enum server_stop_type : int32_t {
    STOP_TYPE_NONE = 0,
    STOP_TYPE_EOS = 1,
    STOP_TYPE_WORD = 2,
    STOP_TYPE_LIMIT = 3,
};

enum slot_state : int32_t {
    SLOT_STATE_IDLE = 0,
    SLOT_STATE_WAIT_OTHER = 1,
    SLOT_STATE_STARTED = 2,
    SLOT_STATE_PROCESSING_PROMPT = 3,
    SLOT_STATE_DONE_PROMPT = 4,
    SLOT_STATE_GENERATING = 5,
};

// Where a kept prefix can resume: the entries kept, the next position, and the checkpoint to
// load first (null when the memory still holds what is needed, or when nothing can be kept).
struct server_restore_point {
    int32_t n_past = 0;
    int32_t pos_next = 0;
    common_prompt_checkpoint_ptr checkpoint;
};

// What a slot's sequence holds (prompt-cache entries have the same type).
struct server_prompt {
    server_tokens tokens;
    std::vector<common_prompt_checkpoint_ptr> checkpoints;   // oldest first; shared with children
    std::vector<common_lora_spec> lora;                      // adapters the cached state was computed with

    // Empties the tokens and drops the checkpoints; the adapter list stays.
    void clear();
    // Tokens deep-copied, checkpoints shared, adapters copied.
    server_prompt copy() const;
    // How much of the first n_past entries survives in a memory whose oldest position is pos_min
    // and which keeps window positions (0: everything); not_whole when more entries follow.
    server_restore_point find_restore_point(int32_t n_past, bool not_whole, int32_t window, int32_t pos_min) const;
};

struct mtmd_batch_deleter {
    void operator()(mtmd_batch * b) const { mtmd_batch_free(b); }
};

struct common_sampler_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};

struct server_slot {
    int32_t id = -1;
    tarn_context * ctx_tgt = nullptr;
    tarn_context * ctx_dft = nullptr;
    mtmd_context * mctx = nullptr;                                 // not owned
    std::unique_ptr<mtmd_batch, mtmd_batch_deleter> media_batch;   // the last media encoding
    common_speculative * spec = nullptr;                           // not owned; set when the slot can draft

    std::vector<int32_t> spec_draft;
    std::vector<std::vector<tarn_token_candidate>> spec_draft_q;
    std::vector<int32_t> spec_prompt;
    std::vector<int32_t> spec_i_batch;
    bool spec_ckpt_used = false;
    common_prompt_checkpoint spec_ckpt;   // rollback point of the pending draft
    std::mt19937 rng;                     // default seed 5489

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
    // The slot serves media (set from the projector at load). It lives here, not in the cached
    // prompt's tokens, which clearing, erasing, restoring and copying replace.
    bool has_mtmd = false;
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

    // ---- token acceptance: what the generation released and why it stopped ----
    std::vector<int32_t> generated_token_ids;          // only when the task asks for ids
    std::vector<token_output> generated_token_probs;   // outputs reported with the final result
    size_t n_sent_text = 0;                            // bytes of `generated` already released
    size_t last_nl_pos = 0;                            // just after the last line break seen
    bool has_next_token = true;
    bool has_new_line = false;
    int32_t stop_type = 0;   // server_stop_type
    std::string stopping_word;
    // tokens accepted since the last streamed event: those of a character not yet complete
    std::vector<int32_t> unsent_token_ids;
    // ---- realtime transcription input ----
    std::shared_ptr<server_audio_stream> audio_stream;   // set together with has_audio_stream
    std::deque<int64_t> commit_points;                   // input frames that end a transcript item
    // ---- realtime conversation ----
    std::shared_ptr<server_realtime_slot> realtime;   // held for the session task's whole life
    // ---- speech generation ----
    // the slot's own speech-generation helper, made at model load
    std::shared_ptr<mtmd_helper_gen_audio> gen_audio;
    std::vector<float> tts_embd;            // the backbone's hidden state after the prompt
    const float * tts_embd_cur = nullptr;   // hidden row for the next pipeline step
    int32_t tts_token = -1;                 // backbone token for the next step
    int32_t tts_n_frames = 0;
    bool tts_done = false;
    // ---- result sending ----
    std::string generated_text_last;   // the last finished generation, kept for the slot list's debug view

    bool is_processing() const { return state != SLOT_STATE_IDLE; }
    bool can_speculate() const { return spec != nullptr; }
    // Sequence edits go to both contexts together.
    common_context_pair pair() const { return common_context_pair(ctx_tgt, ctx_dft); }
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
    // Partial result of the slot's task: the progress report, or the start of the stream.
    std::function<void(server_slot &, bool)> send_partial;
    // Final result of the slot's task.
    std::function<void(server_slot &)> send_final;
    // A generated token to the slot's output; false when the generation ends there.
    std::function<bool(server_slot &, const token_output &)> add_token;
    // The token probabilities of output row idx into the record (post-sampling ones when asked).
    std::function<void(server_slot &, token_output &, int32_t, bool)> populate_probs;
    // Results of finished embedding, rerank and decision prompts (decision: its row in the sub-batch).
    std::function<void(server_slot &, const server_batch &)> send_embedding;
    std::function<void(server_slot &, const server_batch &)> send_rerank;
    std::function<void(server_slot &, const server_batch &, int32_t)> send_decision;
    // ---- token acceptance ----
    // Partial result of a streaming task carrying the text one accepted token released.
    std::function<void(server_slot &, const token_output &)> send_partial_token;
    // Partial result of a realtime transcription that ends the current transcript item.
    std::function<void(server_slot &)> send_item_end;
};

// Busy slot back to idle: log, time of use, state, prompt clearing where the task kind needs it,
// the release hook, the reset and the release callback.
void server_slot_release(server_slot & slot, const server_slot_env & env);
// The slot's cached prompt, ready to take media chunks when the slot serves media, whichever
// path (clearing, erasing, restoring, a parent's copy, a prompt-cache load) last replaced it.
server_tokens & server_slot_media_cache(server_slot & slot);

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

// ---- the slot engine's steps ----

struct server_context;

// Sequence edits and context queries of the slot engine, in one place so tests can record them.
// The default form works on the slot's target context and, for edits, its draft context.
struct server_slot_ops {
    virtual ~server_slot_ops() = default;
    virtual void seq_rm(server_slot & slot, int32_t p0, int32_t p1);
    virtual void seq_add(server_slot & slot, int32_t p0, int32_t p1, int32_t delta);
    // src's whole sequence to dst's sequence id.
    virtual void seq_cp(server_slot & src, server_slot & dst);
    virtual int32_t seq_pos_min(const server_slot & slot);
    virtual int32_t seq_pos_max(const server_slot & slot);
    virtual bool can_shift(const server_slot & slot);
    virtual bool has_memory(const server_slot & slot);
    virtual bool causal_attn(const server_slot & slot);
    virtual int32_t pooling_type(const server_slot & slot);
    // A long call of the main thread (media encoding and decoding): through the task queue's
    // yield, so cheap tasks are still answered meanwhile.
    virtual void run_long(server_context & ctx, const std::function<void()> & fn);
    // Entries [off, off + n) of the context's batch through the main model; the library's code.
    // Waits for the results when the entries ask for outputs.
    virtual int32_t process(server_context & ctx, int32_t off, int32_t n, bool any_output);
    // The same entries shown to the speculative drafters; false when they failed.
    virtual bool process_speculative(server_context & ctx, int32_t off, int32_t n);
    // Loads the slot's sequence from a checkpoint into the target (or the draft) context.
    virtual bool load_checkpoint(server_slot & slot, const common_prompt_checkpoint & ckpt, bool draft);
};

// Values one scheduling pass shares among the slots' prompt steps.
struct server_prompt_pass {
    bool batch_accepts = true;   // cleared for the pass once an add fails
    int32_t n_batch = 0;
    int32_t n_ubatch = 0;
};

// The task's adapter list: the server's adapters with the task's scales (0 for adapters the task
// leaves out) when it names any, else with the server's current scales.
std::vector<common_lora_spec> construct_task_lora_list(const server_context & ctx, const server_task & task);

// Same adapters in the same order with equal scales.
bool lora_lists_equal(const std::vector<common_lora_spec> & a, const std::vector<common_lora_spec> & b);

// Start of the last complete occurrence of seq in prompt, -1 when there is none.
int64_t server_find_last_occurrence(const std::vector<tarn_token> & prompt, const tarn_token * seq, size_t n_seq);

// Binds the task to the idle slot; false after an error result was sent (the slot stays idle).
bool launch_slot_with_task(server_context & ctx, server_slot & slot, const server_task & task);
// Children first, then the parent; a failure releases the whole family.
bool launch_slots_with_parent_task(server_context & ctx, server_slot & parent_slot,
                                   const std::vector<server_slot *> & child_slots, const server_task & parent_task);

// Saves the slot's sequence as a checkpoint covering all but the last k cached entries (those
// are batched, not yet decoded), after thinning the list to make room.
void create_checkpoint(server_context & ctx, server_slot & slot, int32_t k, int32_t pos_min, int32_t pos_max);
// When a slot starts a new draft: the rollback range, and the draft state where only whole
// sequences can be removed.
void server_slot_spec_ckpt_begin(server_context & ctx, server_slot & slot);
// After drafting: undo the drafter's own decoding and save what rejecting the draft will need.
void server_slot_spec_ckpt_after_draft(server_context & ctx, server_slot & slot);

// The prompt step of a pass: admission, cache matching and refusals for a new prompt, then as
// many prompt entries as the batch takes, stopping where a checkpoint should be taken.
void server_slot_process_prompt(server_context & ctx, server_slot & slot, server_prompt_pass & pass);
// Media steps of the prompt step: an unsplittable prompt with media on a context that needs it in
// one batch goes in whole; then media chunks at the cache's end are encoded and decoded straight
// into the context (media_done tells). False when the slot failed and was released.
bool server_slot_process_media(server_context & ctx, server_slot & slot, bool split, bool & media_done);
// False when the context has a memory and attends causally (prompts can be split).
bool prompt_in_one_ubatch(server_context & ctx, const server_slot & slot);
// Encodes the prompt's chunk at idx with every following media chunk the projector accepts
// together into the slot's media batch; 0 on success, -1 on failure.
int encode_mtmd_chunk(server_slot & slot, size_t idx);
// Decodes the chunk at idx into the slot's sequence, encoding it first when needed; 0 on success
// with n_tokens its token count.
int process_mtmd_chunk(server_context & ctx, server_slot & slot, size_t idx, int32_t & n_tokens);
// The chunk's embedding rows into the batch at the cache's next positions; false when full.
bool add_media_chunk_to_batch(server_slot & slot, const mtmd_input_chunk * chunk, const float * embd,
                              server_batch & batch);
// The whole rest of the prompt, text and media, into the batch; false after failing the slot.
bool add_prompt_mixed(server_context & ctx, server_slot & slot);
// True for embedding and rerank tasks and for decision tasks that read more than the last logits.
bool server_slot_need_embd(const server_slot & slot);

// Decodes the batch's sub-batch at off of at most n_batch entries. False asks the caller to retry
// the same offset with n_batch, which a full memory lowered (or an idle slot was purged). Fatal
// codes fail every busy slot and throw.
bool decode(server_context & ctx, int32_t & n_batch, int32_t off);

// Before the batch is built: a generating slot at its context size discards older entries when
// the shift is on, or ends with an error.
void server_slot_context_shift(server_context & ctx, server_slot & slot);

// ---- generation: drafts, the sampled token, sampling and draft verification ----

// What one pass's generating slots share before the batch is built.
struct server_generation_pass {
    std::vector<server_slot *> generating;
    std::vector<server_slot *> drafting;
    int32_t room = 0;   // batch entries not yet promised to a generating slot
};

// Joins a generating slot to the pass and, with a drafter, asks for a draft that fits the context,
// the remaining prediction budget and the batch room left.
void server_slot_draft_length(server_context & ctx, server_slot & slot, server_generation_pass & pass);
// Runs the drafters for every slot that asked, then prepares each drafting slot's rollback.
void server_slots_draft(server_context & ctx, server_generation_pass & pass);
// The slot's last sampled token (or its fed-back rows) and any draft after it into the batch.
void handle_last_sampled_token(server_slot & slot, server_batch & batch);
// Throws when a draft row of the slot lies outside the decoded sub-batch [off, off + n).
void server_slot_check_spec_rows(const server_slot & slot, int32_t off, int32_t n);
// After a decoded sub-batch: progress, the hand-over of finished non-generating prompts, and one
// sampled token for a slot whose row was in it.
void server_slot_sampling_step(server_context & ctx, server_slot & slot, int32_t off, int32_t n);
// After a decoded sub-batch: verifies the slot's draft, keeps the accepted prefix and streams it,
// or restores the rollback checkpoint for memories that cannot drop a tail.
void server_slot_spec_accept(server_context & ctx, server_slot & slot, int32_t off, int32_t n);
