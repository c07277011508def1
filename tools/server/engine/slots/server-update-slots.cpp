// The scheduling pass: every busy slot puts its work into one batch, which is decoded in views of
// at most n_batch entries; after each view the slots sample, answer and check their drafts. Each
// phase has its own failure handling so that a broken batch never leaves a slot busy.
#include "server-update-slots.h"

#include "chat/chat-request.h"
#include "runtime/control-vectors.h"
#include "nabla.h"
#include "base/server-log.h"

#include <algorithm>
#include <exception>
#include <string>

void server_batch_set_output(server_batch & batch, int32_t idx, bool value) {
    if (!(idx >= 0 && idx < (int32_t) batch.entries.size())) {
        NABLA_ABORT("idx >= 0 && idx < (int32_t)tokens.size()");
    }
    batch.entries[(size_t) idx].output = value;
}

void server_batch_keep_first(server_batch & batch, int32_t n) {
    if (!(n >= 0 && n <= (int32_t) batch.size())) {
        NABLA_ABORT("n >= 0 && n <= size()");
    }
    batch.keep_first((size_t) n);
}

namespace {

bool slot_is_busy(const server_slot & slot) { return slot.is_processing() && !slot.rt_idle; }

int32_t context_n_batch(const server_context & ctx) {
    return ctx.ctx != nullptr ? (int32_t) tarn_n_batch(ctx.ctx) : ctx.params_base.n_batch;
}

int32_t context_n_ubatch(const server_context & ctx) {
    return ctx.ctx != nullptr ? (int32_t) tarn_n_ubatch(ctx.ctx) : ctx.params_base.n_ubatch;
}

// A phase that threw: every busy slot is told and released.
void fail_phase(server_context & ctx, const char * phase, const std::exception & e) {
    const std::string msg = std::string(phase) + "() failed: " + e.what();
    SRV_LOG_AS(LOG_ERR, "update_slots", "%s\n", msg.c_str());
    server_slots_release_all_with_error(ctx.slots, msg, ctx.slot_env);
}

// The step that builds the batch: context shift, drafts, the sampled tokens, then prompts.
void pre_decode(server_context & ctx) {
    server_batch & batch = ctx.batch;

    server_slots_iterate(ctx.slots, ctx.slot_env, [&](server_slot & slot) { server_slot_context_shift(ctx, slot); });

    batch.clear();
    ctx.alora_scale = -1.0f;
    ctx.alora_index = 0;

    server_generation_pass gen;
    gen.room = batch.capacity;
    server_slots_iterate(ctx.slots, ctx.slot_env, [&](server_slot & slot) {
        if (slot.state != SLOT_STATE_GENERATING || !slot.task || slot.task->type == SERVER_TASK_TYPE_TTS ||
            slot.task->type == SERVER_TASK_TYPE_REALTIME_SESSION) {
            return;
        }
        if (slot.has_audio_stream && !realtime_stream_step(ctx, slot)) {
            return;
        }
        server_slot_draft_length(ctx, slot, gen);
    });

    server_slots_draft(ctx, gen);

    server_slots_iterate(gen.generating, ctx.slot_env,
                         [&](server_slot & slot) { handle_last_sampled_token(slot, batch); });

    // generated tokens go first; prompts only fill what is left, and without continuous
    // batching only a pass that generates nothing takes prompts
    if (ctx.params_base.cont_batching || batch.size() == 0) {
        server_prompt_pass pass;
        pass.n_batch = context_n_batch(ctx);
        pass.n_ubatch = context_n_ubatch(ctx);
        server_slots_iterate(ctx.slots, ctx.slot_env,
                             [&](server_slot & slot) { server_slot_process_prompt(ctx, slot, pass); });
    }
}

// Runs a per-slot step of another subsystem for the busy slots of one task kind.
void run_kind_step(server_context & ctx, server_task_type type,
                   const std::function<void(server_context &, server_slot &)> & step) {
    if (!step) {
        return;
    }
    server_slots_iterate(ctx.slots, ctx.slot_env, [&](server_slot & slot) {
        if (slot.is_processing() && slot.task && slot.task->type == type) {
            step(ctx, slot);
        }
    });
}

// The whole batch uses the adapters and the output mode of the slot that opened it.
void apply_batch_settings(server_context & ctx) {
    server_batch & batch = ctx.batch;
    server_slot * slot = batch.slot_batched;
    if (slot == nullptr) {
        if (batch.size() != 0) {
            NABLA_ABORT("batch.slot_batched || batch.size() == 0");
        }
        return;
    }
    server_context::applied_settings & applied = ctx.applied;
    const bool known = ctx.ctx != nullptr && applied.ctx == ctx.ctx;
    if (ctx.ctx != nullptr && (!known || !lora_lists_equal(applied.lora, slot->lora))) {
        common_apply_lora_adapters(ctx.ctx, slot->lora);
        applied.lora = slot->lora;
    }
    if (ctx.alora_scale > 0.0f) {
        // the adapter stays off for this pass (already applied above) and is on from the next
        SRV_LOG_AS(LOG_DBG, "update_slots", "re-enabling alora with scale %f\n", (double) ctx.alora_scale);
        if (ctx.alora_index >= 0 && (size_t) ctx.alora_index < slot->lora.size()) {
            slot->lora[(size_t) ctx.alora_index].scale = ctx.alora_scale;
        }
    }
    if (ctx.ctx != nullptr) {
        const bool embeddings = server_slot_need_embd(*slot);
        if (!known || applied.embeddings != embeddings) {
            tarn_set_embeddings(ctx.ctx, embeddings);
            applied.embeddings = embeddings;
        }
        applied.ctx = ctx.ctx;
    }
}

// After a decoded view [off, off + n): draft rows must lie inside it, then sampling and results,
// then draft verification.
void post_decode(server_context & ctx, int32_t off, int32_t n) {
    server_slots_iterate(ctx.slots, ctx.slot_env,
                         [&](server_slot & slot) { server_slot_check_spec_rows(slot, off, n); });
    server_slots_iterate(ctx.slots, ctx.slot_env,
                         [&](server_slot & slot) { server_slot_sampling_step(ctx, slot, off, n); });
    server_slots_iterate(ctx.slots, ctx.slot_env,
                         [&](server_slot & slot) { server_slot_spec_accept(ctx, slot, off, n); });
}

void decode_batch(server_context & ctx) {
    const int32_t n_batch_ctx = context_n_batch(ctx);
    int32_t n_batch = n_batch_ctx;
    int32_t off = 0;
    while (off < (int32_t) ctx.batch.size()) {
        const int32_t size = (int32_t) ctx.batch.size();
        const int32_t n_tokens = std::min(n_batch, size - off);
        if (!(off >= 0 && off < size)) {
            NABLA_ABORT("off >= 0 && off < size()");
        }
        if (!(n_tokens > 0 && off + n_tokens <= size)) {
            NABLA_ABORT("n_tokens > 0 && off + n_tokens <= size()");
        }

        // a reader whose wake the waker is late with is woken before the model call
        server_response_flush_late_wakes(ctx.result_queue);
        bool ok = false;
        try {
            ok = decode(ctx, n_batch, off);
        } catch (const std::exception & e) {
            fail_phase(ctx, "decode", e);
            return;
        }
        if (!ok) {
            continue;   // same view again with what decode left of n_batch
        }
        n_batch = n_batch_ctx;

        try {
            // the answers of all slots wake their readers together, once every slot has answered
            const server_response_hold hold(ctx.result_queue);
            post_decode(ctx, off, n_tokens);
        } catch (const std::exception & e) {
            fail_phase(ctx, "post_decode", e);
            return;
        }
        off += n_tokens;
    }
}

}   // namespace

void update_slots(server_context & ctx) {
    bool any_busy = false;
    for (const server_slot & slot : ctx.slots) {
        any_busy = any_busy || slot_is_busy(slot);
    }
    if (!any_busy) {
        SRV_LOG_AS(LOG_TRC, "update_slots", "%s", "all slots are idle\n");
        server_response_flush_wakes(ctx.result_queue);
        // prompt tokens decoded without an output so far are booked once their work is done
        if (ctx.n_media_prompt_tokens > 0) {
            if (ctx.ctx != nullptr) {
                tarn_synchronize(ctx.ctx);
            }
            metrics_flush_prompt(ctx);
        }
        return;
    }

    // keeps the loop turning while any slot is busy
    SRV_LOG_AS(LOG_DBG, "update_slots", "%s", "posting NEXT_RESPONSE\n");
    server_queue_post_next_response(ctx.task_queue);

    try {
        pre_decode(ctx);
    } catch (const std::exception & e) {
        fail_phase(ctx, "pre_decode", e);
        return;
    }

    try {
        if (ctx.slot_tts_pass) {
            ctx.slot_tts_pass(ctx);
        } else {
            run_kind_step(ctx, SERVER_TASK_TYPE_TTS, ctx.slot_tts_step);
        }
    } catch (const std::exception & e) {
        fail_phase(ctx, "process_tts_slots", e);
    }
    try {
        run_kind_step(ctx, SERVER_TASK_TYPE_REALTIME_SESSION, ctx.slot_realtime_step);
    } catch (const std::exception & e) {
        fail_phase(ctx, "process_realtime_slots", e);
    }

    apply_batch_settings(ctx);
    decode_batch(ctx);
}

bool realtime_stream_step(server_context & ctx, server_slot & slot) {
    server_audio_stream * stream = slot.audio_stream.get();
    // rows not yet decoded go first; without a stream the slot has only what it holds
    if (!slot.inp_embd.empty() || stream == nullptr) {
        return !slot.inp_embd.empty();
    }

    const int32_t n = stream->step(slot.sampled);
    const int64_t n_consumed = stream->n_consumed();
    while (!slot.commit_points.empty() && slot.commit_points.front() <= n_consumed) {
        slot.commit_points.pop_front();
        if (ctx.slot_env.send_item_end) {
            ctx.slot_env.send_item_end(slot);
        }
    }

    if (n == 0) {
        slot.rt_idle = true;
        return false;
    }
    if (n == -2) {
        if (slot.task && ctx.slot_env.send_error) {
            ctx.slot_env.send_error(*slot.task, "audio stream error", ERROR_TYPE_SERVER, slot.n_prompt_tokens(),
                                    slot.n_ctx);
        }
        server_slot_release(slot, ctx.slot_env);
        return false;
    }
    if (n < 0) {
        slot.stop_type = STOP_TYPE_EOS;
        slot.has_next_token = false;
        print_timings(ctx, slot);
        if (ctx.slot_env.send_final) {
            ctx.slot_env.send_final(slot);
        }
        server_slot_release(slot, ctx.slot_env);
        return false;
    }

    if (stream->is_finished()) {
        if (ctx.slot_env.prompt_clear) {
            ctx.slot_env.prompt_clear(slot);
        } else {
            slot.prompt.clear();
        }
        // the transcript so far ends its line
        if (slot.n_sent_text > 0) {
            token_output out;
            out.tok = -1;
            out.text = "\n";
            common_token_text_append(slot.generated, out.text, -1);
            slot.n_sent_text += out.text.size();
            if (ctx.slot_env.send_partial_token) {
                ctx.slot_env.send_partial_token(slot, out);
            }
        }
    }

    const float * rows = stream->embd();
    slot.inp_embd.assign(rows, rows + (size_t) n * (size_t) ctx.batch.n_embd);
    slot.rt_idle = false;
    return true;
}
