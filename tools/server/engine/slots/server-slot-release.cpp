// The end of a slot's task (release and reset) and the hooks through which start-up and shutdown
// drive the server context's task loop.
#include "nabla.h"
#include "base/server-log.h"
#include "server-slot-select.h"

#include <functional>

void release(server_context & ctx, server_slot & slot) {
    if (!slot.is_processing()) {
        return;
    }
    if (!slot.task) {
        NABLA_ABORT("task");
    }
    // checked before anything changes, so a wiring fault leaves the slot as it was
    if (!slot.on_release_hook || !slot.callback_on_release) {
        throw std::bad_function_call();
    }
    if (ctx.slot_env.reset) {
        server_slot_release(slot, ctx.slot_env);
        return;
    }
    server_slot_env env = ctx.slot_env;
    env.reset = [](server_slot & s) { reset(s); };
    server_slot_release(slot, env);
}

void reset(server_slot & slot) {
    SLT_LOG(LOG_DBG, "reset", slot, "%s", "\n");

    slot.spec_ckpt_used = false;
    slot.generated = common_token_text();
    slot.generated_token_ids.clear();
    slot.n_sent_text = 0;
    slot.unsent_token_ids.clear();
    slot.has_new_line = false;
    slot.truncated = false;
    slot.stop_type = STOP_TYPE_NONE;
    slot.stopping_word.clear();

    if (slot.can_speculate()) {
        slot.spec_draft.clear();
        slot.spec_draft_q.clear();
        slot.spec_i_batch.clear();
        slot.spec_ckpt.clear();
    }
    slot.generated_token_probs.clear();

    // kept for the slot list, which shows the task a slot finished last
    slot.task_prev = std::move(slot.task);
    slot.task.reset();

    slot.t = server_timings();
    slot.spec_accept_counts.clear();
    slot.n_predict = -1;
    if (slot.ctx_tgt != nullptr) {
        tarn_set_sampler(slot.ctx_tgt, slot.id, nullptr);
    }

    slot.media_batch.reset();
    slot.tts_embd.clear();
    slot.tts_embd_cur = nullptr;
    slot.tts_token = -1;
    slot.tts_n_frames = 0;
    slot.tts_done = false;
    slot.has_audio_stream = false;
    slot.audio_stream.reset();
    slot.commit_points.clear();
    slot.rt_idle = false;
    slot.inp_embd.clear();
    slot.realtime.reset();
}

void server_context_start_loop(server_context & ctx) {
    const int32_t seconds = ctx.params_base.sleep_idle_seconds;
    ctx.task_queue.start_loop(seconds < 0 ? -1 : (int64_t) seconds * 1000);
}

void server_context_terminate(server_context & ctx) { server_queue_terminate(ctx.task_queue); }

void server_context_set_state_callback(server_context & ctx,
                                       const std::function<void(server_state, common_json)> & callback) {
    ctx.state_callback = callback;
}
