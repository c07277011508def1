// The object that owns a running model server: settings, the model and its contexts, the task
// and result queues, the slots and their batch, counters and the sleeping state. The model
// members are filled by the loader and freed by destroy(); the destructor frees the rest in
// reverse declaration order.
#pragma once

#include "runtime/common-init.h"
#include "params/common-params.h"
#include "base/json.h"
#include "server-chat-request.h"
#include "engine/decision/server-decision-config.h"
#include "server-metrics.h"
#include "engine/prompt-cache/server-prompt-cache.h"
#include "engine/tasks/server-queue.h"
#include "engine/slots/server-slot.h"
#include "speculative/speculative-init.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct common_speculative;
struct server_speech_workers;

// Values as the router's state lines number them (0 and 1 are the router's own download and
// measuring states).
enum server_state {
    SERVER_STATE_LOADING = 2,
    SERVER_STATE_READY = 3,
    SERVER_STATE_SLEEPING = 4,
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

// What the loaded model and projector can take in and give out.
struct server_mtmd_caps {
    bool image = false;
    bool audio = false;
    bool video = false;
    bool audio_out = false;         // speech generation
    bool text = true;               // generates text
    bool audio_stream = false;      // streaming audio input
    bool realtime_speech = false;   // streaming audio input with a realtime speech generator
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
    // The batch the model calls hand to ctx, kept between calls (its buffers grow once); made for
    // call_batch_ctx and dropped with the context.
    std::unique_ptr<common_batch> call_batch;
    tarn_context * call_batch_ctx = nullptr;
    server_batch batch;
    // What the passes last set on ctx: a pass whose slot wants the same adapters and output mode
    // leaves the context alone (each setter call formats debug lines, a real share of a
    // one-stream pass). Null ctx: nothing known, the next pass sets both.
    struct applied_settings {
        tarn_context * ctx = nullptr;
        std::vector<common_lora_spec> lora;
        bool embeddings = false;
    } applied;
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
    // The slot engine's sequence edits and per-slot callbacks (tests replace them).
    std::shared_ptr<server_slot_ops> slot_ops = std::make_shared<server_slot_ops>();
    server_slot_env slot_env;
    int32_t n_empty_decodes = 0;          // consecutive decodes that produced nothing
    uint64_t n_media_prompt_tokens = 0;   // media prompt tokens not yet in the metrics
    int64_t t_media_prompt_start = 0;     // us, start of that pending interval
    int64_t t_media_step = 0;             // us, start of the running media step
    int64_t t_decode_start = 0;           // us, start of the last sub-batch decode
    bool add_bos_token = false;           // the vocabulary adds a BOS token (recorded at load)
    // Loads the models and contexts from the parameters; used again when waking from sleep.
    std::function<bool(server_context &, const common_params &)> load_model;
    // ---- the slot-update pass: per-slot steps of the speech and realtime subsystems (unset:
    // those task kinds are not served) ----
    std::function<void(server_context &, server_slot &)> slot_tts_step;
    // The speech steps of all slots at once (unset: slot_tts_step slot by slot).
    std::function<void(server_context &)> slot_tts_pass;
    // The threads slot_tts_pass runs generator parts on; made on first use and kept, so that each
    // keeps its compute team between passes.
    std::shared_ptr<server_speech_workers> speech_workers;
    std::function<void(server_context &, server_slot &)> slot_realtime_step;
    // Gives a slot that takes a realtime session task its realtime object.
    std::function<void(server_context &, server_slot &)> slot_realtime_start;
    // ---- prompt cache ----
    // Saved prompt states for similar later prompts; null when --cache-ram is 0. (The type is
    // named with :: because the member takes its name.)
    std::unique_ptr<::prompt_cache> prompt_cache;
    // ---- model loading: what a load keeps beside the handles above ----
    std::unique_ptr<common_init_result> common_init;             // owns model and ctx of a load
    std::unique_ptr<common_speculative_init_result> spec_init;   // owns model_dft and ctx_dft
    decision_model_config decision_config;                       // type 0: an ordinary model
    server_mtmd_caps caps;
    float video_fps = 0.0f;
    std::string video_ffmpeg_dir;
    int64_t video_timestamp_interval = 0;   // ms
    // the media decoding settings every request's media are decoded with, made from the three
    // above and the video bounds when the projector loads (video_ffmpeg_dir points into the
    // string above)
    mtmd_helper_params media_params = {4.0f, nullptr, 5000, false, nullptr, 600, 64, 768, 120000};
    int32_t n_swa_ckpt = 0;   // window the checkpoints keep; 0 for recurrent or hybrid
    int32_t trace_level = 0;

    server_context();
    ~server_context();
    server_context(const server_context &) = delete;
    server_context & operator=(const server_context &) = delete;

    // Unloads: speculative state, the draft model, the main model and context, the multimodal
    // context, in that order.
    void destroy();

    // Completes the context after the first successful load: metrics clock, idle-slot caching
    // check, UI settings, chat templates and chat options, the speech-recognition prompt. False
    // fails the load.
    bool init();
};

std::unique_ptr<server_context> server_context_create();

// The task queue's sleeping callback: true unloads everything, false loads it again.
void handle_sleeping_state(server_context & ctx, bool new_state);

// ---- the task loop's hooks (start-up and shutdown drive the loop through these) ----

// Runs the task loop on the calling thread until it is terminated; the idle time-out for sleeping
// is --sleep-idle-seconds (negative: never sleeps).
void server_context_start_loop(server_context & ctx);
// Asks the loop to end; safe from another thread.
void server_context_terminate(server_context & ctx);
// Installs the callback told of every change of the server's state (a router child reports them).
void server_context_set_state_callback(server_context & ctx,
                                       const std::function<void(server_state, common_json)> & callback);

// ---- start-up: the program's entries to loading ----

// Loads the model(s) and everything that depends on them; the parameters leave adjusted as the
// load settled them. False on any failure (already logged).
bool server_context_load_model(server_context & ctx, common_params & params);
// The model library context; null before a load and while sleeping.
tarn_context * server_context_get_tarn_context(const server_context & ctx);

// ---- saved slot state ----

// A slot's cached prompt as the words of a slot state file: magic -1, version 1, the ids, the
// media positions and serialised chunks, zero padding to a multiple of 4 bytes.
std::vector<uint8_t> server_tokens_state_write(const server_tokens & t);
// The reverse; a word list not starting with -1 is a plain list of ids. Throws std::runtime_error.
server_tokens server_tokens_state_read(const std::vector<int32_t> & words, bool has_mtmd);
