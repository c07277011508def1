// Binding tasks to slots: the adapter list and whether the slot's cache survives it, aLoRA
// activation at its invocation point, prompt validation, the sampler, and the slot's first state;
// a parent task is bound together with its children.
#include "engine/server-context.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/speech/server-speech.h"
#include "server-update-slots.h"
#include "base/server-log.h"
#include "speculative/speculative.h"

#include "nabla.h"

#include <random>

namespace {

// The slot's own copy of a task. The speaker audio of a speech request is not copied: speech
// generation reads it from the request record it builds at launch.
server_task copy_task(const server_task & t) {
    server_task out(t.type);
    out.id = t.id;
    out.index = t.index;
    out.id_target = t.id_target;
    out.id_slot = t.id_slot;
    out.id_parent = t.id_parent;
    for (const server_task & c : t.child_tasks) {
        // Recursive, so a parent's copy owns full copies of its children.
        out.child_tasks.push_back(copy_task(c));
    }
    out.n_tokens_shared = t.n_tokens_shared;
    out.params = t.params;
    // The tokens are duplicated through their own clone function rather than by assignment.
    out.tokens = server_tokens_clone(t.tokens);
    out.tokenize_on_dispatch = t.tokenize_on_dispatch;
    out.prompt_text = t.prompt_text;
    out.files = t.files;
    out.slot_action = t.slot_action;
    out.metrics_reset_bucket = t.metrics_reset_bucket;
    out.decision = t.decision;
    out.lora_scales = t.lora_scales;
    out.speech.params = t.speech.params;
    out.speech.text = t.speech.text;
    out.speech.lang = t.speech.lang;
    out.speech.speaker_text = t.speech.speaker_text;
    return out;
}

// Always false, so a caller can report the error and leave in one statement.
bool refuse(server_context & ctx, const server_task & task, const std::string & msg, error_type type) {
    if (ctx.slot_env.send_error) {
        ctx.slot_env.send_error(task, msg, type, 0, 0);
    }
    return false;
}

}   // namespace

// Order and exact scale count: the same adapters in another order, or a scale that differs
// slightly, make the lists unequal.
bool lora_lists_equal(const std::vector<common_lora_spec> & a, const std::vector<common_lora_spec> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].ptr != b[i].ptr || a[i].scale != b[i].scale) {
            return false;
        }
    }
    return true;
}

// A request that names no adapters keeps the server's scales. One that names some switches the
// others off: with three adapters and a request for index 1 at 0.5, the scales are 0, 0.5 and 0.
std::vector<common_lora_spec> construct_task_lora_list(const server_context & ctx, const server_task & task) {
    std::vector<common_lora_spec> list = ctx.params_base.lora_adapters;
    if (!task.params.lora.empty()) {
        for (size_t i = 0; i < list.size(); i++) {
            const auto it = task.params.lora.find((int32_t) i);
            list[i].scale = it == task.params.lora.end() ? 0.0f : it->second;
        }
    }
    return list;
}

// Returns the index where the last match starts, or -1. For the prompt 5 7 7 8 and the sequence 7
// 8 the result is 2.
int64_t server_find_last_occurrence(const std::vector<tarn_token> & prompt, const tarn_token * seq, size_t n_seq) {
    // Also keeps the unsigned subtraction below from wrapping when the prompt is shorter than the
    // sequence.
    if (n_seq == 0 || prompt.size() < n_seq) {
        return -1;
    }
    // compare whole windows from the end, so an entry that breaks a partial match is still tried
    // as the end of the sequence
    for (size_t start = prompt.size() - n_seq + 1; start-- > 0;) {
        size_t j = 0;
        while (j < n_seq && prompt[start + j] == seq[j]) {
            j++;
        }
        if (j == n_seq) {
            return (int64_t) start;
        }
    }
    return -1;
}

// Returns false after reporting an error to the client. The order matters: adapters are settled
// first because they decide whether the cached prompt survives, then tokens and sampler are
// checked, and only then does the slot receive its task and state. A refused launch may already
// have changed the slot's adapters and cache.
bool launch_slot_with_task(server_context & ctx, server_slot & slot, const server_task & task) {
    std::vector<common_lora_spec> lora = construct_task_lora_list(ctx, task);

    if (!lora_lists_equal(slot.prompt.lora, lora)) {
        // Compares the adapters the cached prompt was computed with against the new ones; a cache
        // from an incompatible set must not be reused for this prompt.
        if (lora_cache_incompatible(slot.prompt.lora, lora)) {
            LOG_INF("slot %12.*s: id %2d | task %d | clearing cache for lora change. %zu loras -> %zu loras\n", 12,
                    "launch_slot_", slot.id, task.id, slot.prompt.lora.size(), lora.size());
            if (ctx.slot_env.prompt_clear) {
                ctx.slot_env.prompt_clear(slot);
            } else {
                slot.prompt.clear();
            }
        } else {
            LOG_INF("slot %12.*s: id %2d | task %d | keeping cache for alora. %zu target loras\n", 12, "launch_slot_",
                    slot.id, task.id, lora.size());
        }
    }
    slot.lora = lora;
    // -1 means no invocation point; a value from the previous request must not carry over.
    slot.alora_invocation_start = -1;

    if (lora_only_alora_active(slot.lora)) {
        const std::vector<size_t> enabled = lora_active_indices(slot.lora);
        if (enabled.size() > 1) {
            return refuse(ctx, task, "Cannot run multiple aLoRAs in a single request", ERROR_TYPE_INVALID_REQUEST);
        }
        const size_t k = enabled[0];
        const tarn_adapter_lora * a = slot.lora[k].ptr;
        const size_t m = (size_t) tarn_adapter_get_alora_n_invocation_tokens(a);
        const int64_t n =
            server_find_last_occurrence(task.tokens.tokens, tarn_adapter_get_alora_invocation_tokens(a), m);
        // Without its invocation sequence in the prompt the adapter is switched off, and the
        // request goes on without it instead of failing.
        if (n < 0) {
            LOG_DBG("slot %12.*s: id %2d | task %d | alora %zu requested, but not found. deactivating\n", 12,
                    "launch_slot_", slot.id, task.id, k);
            slot.lora[k].scale = 0.0f;
        } else {
            LOG_DBG("slot %12.*s: id %2d | task %d | alora %zu activated starting at %zu\n", 12, "launch_slot_",
                    slot.id, task.id, k, (size_t) n);
            slot.alora_invocation_start = (int32_t) n;
        }
    }
    // Stored after a possible deactivation, so that the next launch compares with the adapters
    // really in use for this prompt.
    slot.prompt.lora = slot.lora;

    // Without a context only the vocabulary size is available to check the ids against.
    const bool valid = ctx.ctx != nullptr ? server_tokens_validate(task.tokens, ctx.ctx)
                                          : server_tokens_validate(task.tokens, tarn_vocab_n_tokens(ctx.vocab));
    if (!valid) {
        return refuse(ctx, task, "Prompt contains invalid tokens", ERROR_TYPE_INVALID_REQUEST);
    }

    std::shared_ptr<server_audio_stream> audio_stream;
    // A copy, because the task is const and a transcription may add banned tokens to it below.
    common_sampling_params sampling = task.params.sampling;
    if (task.type == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION) {
        const server_load_services & svc = server_load_services_current();
        if (svc.open_audio_stream) {
            audio_stream = svc.open_audio_stream(ctx, ctx.asr_prompt_tokens);
        }
        // Covers both a missing service and a failed open; the slot has no new task yet at this
        // point.
        if (!audio_stream) {
            return refuse(ctx, task, "failed to initialize the audio stream", ERROR_TYPE_SERVER);
        }
        // a recognition prompt steers the model's text; the tokens that would break it stay out
        if (!ctx.asr_prompt_tokens.empty() && svc.transcription_banned_tokens) {
            for (const common_logit_bias_entry & b : svc.transcription_banned_tokens(ctx)) {
                sampling.logit_bias.push_back(b);
            }
        }
    }

    const bool samples = task.type == SERVER_TASK_TYPE_COMPLETION || task.type == SERVER_TASK_TYPE_INFILL ||
                         task.type == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION || task.type == SERVER_TASK_TYPE_TTS;
    if (samples) {
        // The sampler is set up from a separate copy, so what is stored in the slot's task later
        // is sampling as assembled above.
        common_sampling_params sp = sampling;
        // Settings the sampler cannot be built from become this request's error and do not reach
        // the caller as an exception.
        try {
            slot.smpl.reset(common_sampler_init(ctx.model, sp));
        } catch (const std::exception & e) {
            slot.smpl.reset();
            return refuse(ctx, task, std::string("Failed to initialize samplers: ") + e.what(),
                          ERROR_TYPE_INVALID_REQUEST);
        }
        if (!slot.smpl) {
            return refuse(ctx, task, "Failed to initialize samplers: no sampler", ERROR_TYPE_INVALID_REQUEST);
        }
        // The context's own sampling is used only if the request asks for it and needs no
        // probabilities from before sampling: n_probs 5 without post_sampling_probs rules it out.
        const bool backend = (task.params.sampling.n_probs < 1 || task.params.post_sampling_probs) &&
                             task.type != SERVER_TASK_TYPE_TTS && task.params.sampling.backend_sampling;
        if (slot.ctx_tgt != nullptr) {
            // The null pointer matters too: it takes out a chain that a previous request set for
            // this sequence.
            tarn_set_sampler(slot.ctx_tgt, slot.id, backend ? common_sampler_get_chain(slot.smpl.get()) : nullptr);
        }
        LOG_INF("slot %12.*s: id %2d | task %d | sampler chain: %s\n", 12, "launch_slot_", slot.id, task.id,
                common_sampler_chain_str(slot.smpl.get()).c_str());
        LOG_INF("slot %12.*s: id %2d | task %d | sampler params: \n%s\n", 12, "launch_slot_", slot.id, task.id,
                common_sampling_params_print(task.params.sampling).c_str());
        // rates given directly or derived from a mean length: either way the drafter publishes them
        if (ctx.spec && !common_speculative_synth_accept(ctx.spec.get()).empty()) {
            // The seed 0xFFFFFFFF asks for a random start; any other value makes the acceptance
            // draws repeatable.
            const uint32_t seed = task.params.sampling.seed;
            slot.rng.seed(seed == 0xFFFFFFFFu ? std::random_device{}() : seed);
        }
    } else {
        slot.smpl.reset();
    }

    // -1 in the request falls back to the server's setting. If that is -1 as well,
    // server_slot_draft_length sets no bound from it.
    slot.n_predict = task.params.n_predict == -1 ? ctx.params_base.n_predict : task.params.n_predict;
    slot.task = std::make_unique<server_task>(copy_task(task));
    // The copy took the request's own settings; this puts in the ones with the banned tokens,
    // matching the sampler built above.
    slot.task->params.sampling = sampling;

    // Returns from here, so a session skips the prompt states and the common end of the function.
    if (task.type == SERVER_TASK_TYPE_REALTIME_SESSION) {
        // the session's conversation lives in the slot's memory from position 0; the slot waits
        // for its control input, and the empty partial tells the session it has started
        if (ctx.slot_realtime_start) {
            ctx.slot_realtime_start(ctx, slot);
        }
        if (ctx.slot_env.prompt_clear) {
            ctx.slot_env.prompt_clear(slot);
        } else {
            slot.prompt.clear();
        }
        slot.t.t_start = nabla_time_us();
        slot.state = SLOT_STATE_GENERATING;
        slot.rt_idle = true;
        ctx.n_empty_decodes = 0;
        SLT_LOG(LOG_INF, "launch_slot_", slot, "%s", "processing realtime session\n");
        if (ctx.slot_env.send_partial) {
            ctx.slot_env.send_partial(slot, false);
        }
        return true;
    }
    if (task.type == SERVER_TASK_TYPE_TTS) {
        // the pipeline writes the slot's sequence from position 0 itself, so no cached prompt stays valid
        if (ctx.slot_env.prompt_clear) {
            ctx.slot_env.prompt_clear(slot);
        } else {
            slot.prompt.clear();
        }
        // Gets the caller's task and not the slot's copy, because the copy lacks the speaker
        // audio.
        const int32_t rc = server_speech_services_current().start(ctx, slot, task);
        // Result 2 is blamed on the request, any other failure on the server. Task and sampler are
        // taken out again first, so the refused slot does not stay bound.
        if (rc != 0) {
            slot.task.reset();
            slot.smpl.reset();
            return rc == 2 ? refuse(ctx, task, "a speech setting of the request is not supported by this model",
                                    ERROR_TYPE_INVALID_REQUEST)
                           : refuse(ctx, task, "the speech request could not be started", ERROR_TYPE_SERVER);
        }
        slot.state = SLOT_STATE_PROCESSING_PROMPT;
    } else if (task.id_parent < 0) {
        // A task without a parent starts at once; a child is parked in SLOT_STATE_WAIT_OTHER.
        slot.state = SLOT_STATE_STARTED;
    } else {
        slot.state = SLOT_STATE_WAIT_OTHER;
    }
    // Replaces the state chosen just above: a transcription goes straight to generating and joins
    // a pass once its stream has delivered rows.
    if (task.type == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION) {
        // no prompt: the slot generates from the stream's rows as they arrive, from position 0
        if (ctx.slot_env.prompt_clear) {
            ctx.slot_env.prompt_clear(slot);
        } else {
            slot.prompt.clear();
        }
        server_slot_init_sampler(slot);
        // Nothing sampled and no output row yet; handle_last_sampled_token turns this -1 into id
        // 0.
        slot.sampled = -1;
        slot.i_batch = -1;
        // A start time still set would mean the slot had not been reset since its last request.
        if (slot.t.t_start != 0) {
            NABLA_ABORT("t_start == 0");
        }
        slot.t.t_start = nabla_time_us();
        // Moved only now, after the checks that can refuse the launch, so a refusal closes the
        // stream with the local pointer unless it is shared elsewhere.
        slot.audio_stream = std::move(audio_stream);
        slot.has_audio_stream = true;
        slot.commit_points.clear();
        slot.state = SLOT_STATE_GENERATING;
        if (ctx.slot_env.send_partial) {
            ctx.slot_env.send_partial(slot, false);
        }
    }
    ctx.n_empty_decodes = 0;
    SLT_LOG(LOG_INF, "launch_slot_", slot, "processing task, is_child = %d\n", task.id_parent >= 0 ? 1 : 0);
    return true;
}

// Binds the children first and the parent last, so that each child already waits in its slot when
// the parent becomes ready to start. It is all or nothing: if one launch fails, the whole family
// is released and false is returned.
bool launch_slots_with_parent_task(server_context & ctx, server_slot & parent_slot,
                                   const std::vector<server_slot *> & child_slots, const server_task & parent_task) {
    if (parent_slot.is_processing()) {
        NABLA_ABORT("!parent_slot.is_processing()");
    }
    if (!parent_task.is_parent()) {
        NABLA_ABORT("parent_task.is_parent()");
    }
    // Child i goes to slot i, so there must be exactly one slot for each child.
    if (child_slots.size() != parent_task.child_tasks.size()) {
        NABLA_ABORT("child_slots.size() == parent_task.child_tasks.size()");
    }
    SRV_LOG_AS(LOG_INF, "launch_slots", "launching slots for parent task id_task = %d with %zu child tasks\n",
               parent_task.id, parent_task.child_tasks.size());
    for (size_t i = 0; i < child_slots.size(); i++) {
        const server_task & child = parent_task.child_tasks[i];
        if (!launch_slot_with_task(ctx, *child_slots[i], child)) {
            SRV_LOG_AS(LOG_ERR, "launch_slots", "failed to launch slot with child task, id_task = %d\n", child.id);
            // Also frees the children launched in earlier rounds, which would otherwise wait for a
            // parent that is not coming. The error was already sent by launch_slot_with_task.
            server_slots_release_task_family(ctx.slots, parent_task.id, ctx.slot_env);
            return false;
        }
    }
    if (!launch_slot_with_task(ctx, parent_slot, parent_task)) {
        SRV_LOG_AS(LOG_ERR, "launch_slots", "failed to launch slot with task, id_task = %d\n", parent_task.id);
        server_slots_release_task_family(ctx.slots, parent_task.id, ctx.slot_env);
        return false;
    }
    return true;
}
