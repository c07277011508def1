// Every queued task passes here once (again when it was deferred): model work is bound to a
// slot for the update pass, control work is answered at once. Also the small helpers around
// task handling.
#include "base/common-tokens.h"
#include "nabla.h"
#include "server-dispatch.h"
#include "base/server-log.h"
#include "engine/prompt-cache/server-prompt-cache.h"
#include "engine/slots/server-slot-files.h"
#include "engine/slots/server-slot-lookups.h"
#include "engine/slots/server-slot-select.h"
#include "engine/slots/server-update-slots.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Moves each task from the queue to its outcome: running on a slot, waiting in the deferred list,
// or answered through ctx.result_queue. process_single_task sorts by kind; launch picks a slot for
// model work and starts it, while the other handlers build a result stamped with the task's id and
// send it. Save, restore and erase first go through action_slot, which settles whether the named
// slot exists and is free. The handlers share the context's slots, queues, prompt cache, LoRA list
// and metrics, plus one table of control hooks created on first use. Deferring moves the task
// away, so every path returns right after it without reading the task again.
server_control_hooks & hooks_storage() {
    static server_control_hooks h = server_control_hooks_default();
    return h;
}

bool is_text_kind(server_task_type t) {
    return t == SERVER_TASK_TYPE_COMPLETION || t == SERVER_TASK_TYPE_INFILL ||
           t == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION || t == SERVER_TASK_TYPE_TTS;
}

// The first test is a range over the enum, so it depends on declaration order: a kind inserted
// between COMPLETION and REALTIME_SESSION becomes slot work without any change here. TTS lies
// outside that range and is named separately.
bool is_slot_kind(server_task_type t) {
    return (t >= SERVER_TASK_TYPE_COMPLETION && t <= SERVER_TASK_TYPE_REALTIME_SESSION) || t == SERVER_TASK_TYPE_TTS;
}

// Takes the task over for good: the queue holds it until a slot is offered, and it then runs
// through the whole dispatch again, client check included.
void defer(server_context & ctx, server_task && task, const char * why) {
    SRV_LOG_AS(LOG_DBG, "process_single_task", "%s, defer task, id_task = %d\n", why, task.id);
    ctx.task_queue.defer(std::move(task));
}

// After a task was dropped: a deferred task takes the slot that the dropped one would have had
// (the release that freed it handed it that one task only). Nothing moves while no slot is idle,
// so the deferred tasks keep their order.
void offer_idle_slot(server_context & ctx) {
    for (const server_slot & s : ctx.slots) {
        // A slot must be idle and also hold no task before it is offered. The loop stops at the
        // first match, so one dropped task passes on one slot at most.
        if (s.state == SLOT_STATE_IDLE && !s.task) {
            ctx.task_queue.pop_deferred_task(s.id);
            return;
        }
    }
}

void launch(server_context & ctx, server_task && task) {
    // A client that left while its task waited (queued, or deferred until a slot freed) is not
    // served: its reader cancels the task too, but only once it has noticed.
    if (task.client_gone && task.client_gone()) {
        SRV_LOG_AS(LOG_INF, "process_single_task", "the client has gone, drop task, id_task = %d\n", task.id);
        offer_idle_slot(ctx);
        return;
    }
    // Only kinds that produce text are held to this check. Embedding, rerank and decision tasks
    // skip it, so a decision model without text output can still serve them.
    if (is_text_kind(task.type)) {
        bool has_text = false;
        for (const auto & c : server_model_capabilities(ctx.decision_config.type, true, ctx.caps.audio_out)) {
            has_text = has_text || c == "text";
        }
        if (!has_text) {
            send_error(ctx, task, "This model is a decision model without text generation, use /v1/kairos",
                       ERROR_TYPE_NOT_SUPPORTED);
            return;
        }
    }
    // Runs before the LoRA list and the slot choice because both are given the task, which should
    // carry its tokens by then. When it returns false the task ends here and no slot has been
    // touched.
    if (task.tokenize_on_dispatch && !tokenize_deferred_prompt(ctx, task)) {
        return;
    }

    const std::vector<common_lora_spec> lora = construct_task_lora_list(ctx, task);
    // A single snapshot of the slots serves both the main choice and the search for child slots
    // below. No slot changes between the two uses, so the snapshot still matches when the children
    // are picked.
    const std::vector<slot_candidate> candidates = get_slot_views(ctx);
    const slot_choice choice = select(ctx.slot_prompt_similarity, candidates, task, lora);
    // A negative id means the selection found nothing to use. It becomes a null pointer here, as
    // does an id that matches no slot, and both cases defer the task.
    server_slot * slot = choice.id >= 0 ? get_slot_by_id(ctx, choice.id) : nullptr;
    if (slot == nullptr) {
        defer(ctx, std::move(task), "no slot is available");
        return;
    }
    // The selection can return a slot that is still busy, for instance one the request asked for.
    // The task then waits for a slot instead of interrupting the work in progress.
    if (slot->state != SLOT_STATE_IDLE) {
        defer(ctx, std::move(task), "requested slot is unavailable");
        return;
    }

    std::vector<server_slot *> children;
    // A parent and its children start together or not at all. With 3 child tasks, the chosen slot
    // and 3 other idle ones are needed; if only 2 others are idle, the whole group is deferred and
    // nothing has been started. The chosen slot's id is passed along so that it is not picked
    // twice.
    if (task.is_parent()) {
        const size_t n = task.child_tasks.size();
        for (const int32_t id : lru_idle_slot_ids(candidates, n, slot->id)) {
            // The id is used directly as an index, so a slot's id has to equal its position in
            // ctx.slots.
            children.push_back(&ctx.slots[(size_t) id]);
        }
        if (children.size() < n) {
            SRV_LOG_AS(
                LOG_DBG, "process_single_task",
                "not enough free slots for child tasks, n_free = %zu, n_children = %zu, defer task, id_task = %d\n",
                children.size(), n, task.id);
            ctx.task_queue.defer(std::move(task));
            return;
        }
    }

    // the probe reaches the HTTP layer's connection; a task that runs no longer needs it
    task.client_gone = nullptr;

    // Placed after every deferral check and before the launch, so a task that has to wait leaves
    // both the slot's prompt and the cache as they were.
    if (choice.update_cache && ctx.prompt_cache) {
        update_prompt_cache(ctx, *slot, task);
    }

    if (!children.empty()) {
        if (!launch_slots_with_parent_task(ctx, *slot, children, task)) {
            SRV_LOG_AS(LOG_ERR, "process_single_task", "failed to launch slot with parent task, id_task = %d\n",
                       task.id);
            return;
        }
    } else if (!launch_slot_with_task(ctx, *slot, task)) {
        SRV_LOG_AS(LOG_ERR, "process_single_task", "failed to launch slot with task, id_task = %d\n", task.id);
        return;
    }

    // Runs after the launch, so the slots just started are no longer idle and are skipped. What
    // remains are slots whose prompts are not in use at the moment.
    if (ctx.params_base.cache_idle_slots) {
        for (auto & s : ctx.slots) {
            if (s.state != SLOT_STATE_IDLE) {
                continue;
            }
            SLT_LOG(LOG_TRC, "process_single_task", s, "%s", "saving idle slot to prompt cache\n");
            // The cache is brought up to date only when prompt_save reports that it stored
            // something.
            if (ctx.prompt_cache && prompt_save(s, *ctx.prompt_cache)) {
                SLT_LOG(LOG_DBG, "process_single_task", s, "%s", "__TEST_TAG_CACHE_IDLE_SLOT__\n");
                prompt_cache_update(*ctx.prompt_cache);
            }
            // With a unified KV cache the slots draw on the same cells, so an idle slot's prompt
            // is cleared to leave room for the running ones. This step does not depend on whether
            // the save above stored anything.
            if (ctx.params_base.kv_unified) {
                prompt_clear(ctx, s);
            }
        }
    }
}

// Finds the running slot by its completion id, not by task id, and applies one action to it. The
// order of the branches matters: action 1 goes to the sampler even for a slot with a session, and
// a session then takes every other action, including 2 to 4, before the audio branch is
// considered. Exactly one result is sent, and on refusal its message gives the reason.
void control(server_context & ctx, server_task && task) {
    const server_control_hooks & hk = hooks_storage();
    const server_control_request & req = task.params.control;
    auto res = std::make_unique<server_task_result_control>();
    res->id = task.id;

    server_slot * slot = nullptr;
    // An empty target id skips the search, so it cannot match a running slot whose own completion
    // id happens to be empty.
    if (!req.target_id.empty()) {
        for (auto & s : ctx.slots) {
            if (s.is_processing() && s.task && s.task->params.completion_id == req.target_id) {
                slot = &s;
                break;
            }
        }
    }
    if (slot == nullptr) {
        SRV_LOG_AS(LOG_WRN, "process_single_task", "control %d on unknown completion id=%s, no live slot\n", req.action,
                   req.target_id.c_str());
        res->message = "no active completion for this id";
    } else if (req.action == 1) {
        // the sampler has a reasoning budget only when the task asked for one
        if (common_sampler_force_budget(slot->smpl.get())) {
            res->success = true;
        } else {
            res->message = "reasoning control not enabled for this completion";
        }
    } else if (hk.has_session && hk.has_session(*slot)) {
        if (hk.session_action) {
            hk.session_action(*slot, task);
        }
        slot->rt_idle = false;
        res->success = true;
    } else if (req.action == 2 || req.action == 3 || req.action == 4) {
        if (slot->has_audio_stream || (hk.has_audio_stream && hk.has_audio_stream(*slot))) {
            if (req.action == 2) {
                if (hk.stream_add_samples) {
                    hk.stream_add_samples(*slot, req.samples);
                }
            } else {
                // Action 3 flushes and keeps the input open, while action 4 passes true and closes
                // it. Without a flush hook the code is -1, which keeps the commit point below from
                // being recorded.
                const int32_t rc = hk.stream_flush ? hk.stream_flush(*slot, req.action == 4) : -1;
                // After a successful action 3 the stream's final count is stored as a commit
                // point, which marks where this flush ended. It has to be read after the flush,
                // since the count is taken from the stream's state at that moment. Action 4
                // records no commit point.
                if (req.action == 3 && rc == 0 && hk.stream_n_final) {
                    slot->commit_points.push_back(hk.stream_n_final(*slot));
                }
            }
            slot->rt_idle = false;
            res->success = true;
        } else {
            res->message = "not a realtime transcription slot";
        }
    } else {
        res->message = "unknown control action";
    }
    ctx.result_queue.send(std::move(res));
}

void metrics(server_context & ctx, const server_task & task) {
    int32_t n_processing = 0;
    for (const auto & s : ctx.slots) {
        n_processing += s.is_processing() ? 1 : 0;
    }
    SRV_LOG_AS(LOG_DBG, "process_single_task", "n_processing_slots = %d\n", n_processing);
    auto res = std::make_unique<server_task_result_metrics>();
    res->id = task.id;
    res->n_processing_slots = n_processing;
    {
        // The deferred list belongs to the queue and is guarded by its mutex. The inner scope
        // releases the lock before the result is sent, so the two queues are never held together
        // here.
        std::lock_guard<std::mutex> lock(ctx.task_queue.mutex_tasks);
        res->n_tasks_deferred = (int32_t) ctx.task_queue.queue_tasks_deferred.size();
    }
    // The copy is taken before the reset, so the reply still contains the bucket that the next
    // lines clear. Swapping the two steps would report an emptied bucket.
    res->metrics = ctx.metrics;
    if (task.metrics_reset_bucket) {
        metrics_reset_bucket(ctx.metrics);
    }
    ctx.result_queue.send(std::move(res));
}

void slots_list(server_context & ctx, const server_task & task) {
    auto res = std::make_unique<server_task_result_slots>();
    res->id = task.id;
    int32_t n_idle = 0;
    for (const auto & s : ctx.slots) {
        // The last argument is only_metrics: with slots_debug at 0 the prompt and output texts are
        // left out of the listing, and any other value includes them.
        res->slots.push_back(slot_to_json(ctx, s, ctx.slots_debug == 0));
        n_idle += s.is_processing() ? 0 : 1;
    }
    SRV_LOG_AS(LOG_DBG, "process_single_task", "n_idle_slots = %d\n", n_idle);
    res->n_idle_slots = n_idle;
    ctx.result_queue.send(std::move(res));
}

// The slot a save, restore or erase names; null after answering "Invalid slot ID", or after
// deferring the task while the slot is busy.
server_slot * action_slot(server_context & ctx, server_task & task) {
    server_slot * slot = get_slot_by_id(ctx, task.slot_action.id_slot);
    if (slot == nullptr) {
        send_error(ctx, task, "Invalid slot ID", ERROR_TYPE_INVALID_REQUEST);
        return nullptr;
    }
    if (slot->is_processing()) {
        // This empties the caller's task even though it was passed as a plain reference. A null
        // return therefore means that the caller must stop at once and not use the task to build a
        // reply.
        defer(ctx, std::move(task), "requested slot is unavailable");
        return nullptr;
    }
    return slot;
}

void slot_save(server_context & ctx, server_task && task) {
    server_slot * slot = action_slot(ctx, task);
    if (slot == nullptr) {
        return;
    }
    const int64_t t0 = nabla_time_us();
    const std::string & path = task.slot_action.filepath;
    size_t n_written = 0;
    try {
        // The prompt's tokens are packed as bytes, but the state file takes an array of token
        // words, so the bytes are copied into one. The length must be a whole multiple of the word
        // size: with 4-byte words, 40 bytes become 10 words, while 42 bytes would abort the
        // process instead of raising an error the catch could report.
        const std::vector<uint8_t> packed = server_tokens_state_write(slot->prompt.tokens);
        if (packed.size() % sizeof(tarn_token) != 0) {
            NABLA_ABORT("packed.size() %% sizeof(tarn_token) == 0");
        }
        std::vector<tarn_token> words(packed.size() / sizeof(tarn_token));
        std::memcpy(words.data(), packed.data(), packed.size());
        n_written = tarn_state_seq_save_file(ctx.ctx, path.c_str(), slot->id, words.data(), words.size());
    } catch (const std::exception & e) {
        send_error(ctx, task, e.what(), ERROR_TYPE_NOT_SUPPORTED);
        return;
    }
    if (n_written == 0) {
        send_error(ctx, task, "Unable to save slot", ERROR_TYPE_SERVER);
        return;
    }
    uint64_t n_ckpt = 0;
    uint64_t n_draft = 0;
    // The main state file has already been written at this point. The checkpoints and the draft
    // state are saved under the same path argument, and if either is incomplete the request gets
    // an error, not a success with a partial size.
    if (!save_slot_checkpoints(ctx, path, *slot, n_ckpt)) {
        send_error(ctx, task, "Unable to save slot: incomplete context checkpoints", ERROR_TYPE_SERVER);
        return;
    }
    if (!save_slot_draft(ctx, path, *slot, n_draft)) {
        send_error(ctx, task, "Unable to save slot: incomplete draft state", ERROR_TYPE_SERVER);
        return;
    }
    auto res = std::make_unique<server_task_result_slot_save_load>();
    res->id = task.id;
    res->id_slot = task.slot_action.id_slot;
    res->filename = task.slot_action.filename;
    res->is_save = true;
    res->n_tokens = server_tokens_size(slot->prompt.tokens);
    // The size covers all three parts: 1000 bytes of state, 200 of checkpoints and 50 of draft are
    // reported as 1250.
    res->n_bytes = (uint64_t) n_written + n_ckpt + n_draft;
    res->t_ms = (double) (nabla_time_us() - t0) / 1000.0;
    ctx.result_queue.send(std::move(res));
}

void slot_restore(server_context & ctx, server_task && task) {
    server_slot * slot = action_slot(ctx, task);
    if (slot == nullptr) {
        return;
    }
    const int64_t t0 = nabla_time_us();
    const std::string & path = task.slot_action.filepath;
    size_t n_read = 0;
    try {
        size_t count = 0;
        // The first call passes no buffer and only learns how many token words the file holds; the
        // second call reads them. Zero bytes read counts as failure in both.
        if (tarn_state_seq_load_file(ctx.ctx, path.c_str(), slot->id, nullptr, 0, &count) == 0) {
            throw std::runtime_error("No available space in KV cache or invalid slot save file");
        }
        // At least one element is allocated so that the second call gets a real buffer even for a
        // count of zero. The resize below then drops the spare element.
        std::vector<tarn_token> words(std::max<size_t>(count, 1));
        n_read = tarn_state_seq_load_file(ctx.ctx, path.c_str(), slot->id, words.data(), words.size(), &count);
        if (n_read == 0) {
            throw std::runtime_error("No available space in KV cache or invalid slot save file");
        }
        words.resize(count);
        server_tokens tokens = server_tokens_state_read(words, ctx.mctx.ptr != nullptr);
        // The tokens are checked against the slot's context size and validated before the slot's
        // prompt is replaced, so a file from a larger context or with bad tokens never becomes the
        // slot's prompt.
        if ((int64_t) server_tokens_size(tokens) > (int64_t) slot->n_ctx) {
            throw std::runtime_error("Restored prompt does not fit in the slot context");
        }
        if (!server_tokens_validate(tokens, ctx.ctx)) {
            throw std::runtime_error("Invalid tokens in slot save file");
        }
        slot->prompt.clear();
        slot->prompt.tokens = std::move(tokens);
    } catch (const std::exception & e) {
        // By now the load may already have changed the sequence's state in the context while the
        // slot still lists its old tokens. Clearing both brings them back into agreement, at the
        // price of whatever prompt the slot held before.
        prompt_clear(ctx, *slot);
        send_error(ctx, task, std::string("Unable to restore slot: ") + e.what(), ERROR_TYPE_INVALID_REQUEST);
        return;
    }
    // Each step is given the number of bytes accounted for so far. With 1000 bytes of state and
    // 200 of checkpoints, the draft step receives 1200, so the order of these calls must match the
    // order used when saving. A zero from either one does not fail the restore.
    const uint64_t n_ckpt = load_slot_checkpoints(ctx, path, n_read, *slot);
    const uint64_t n_draft = load_slot_draft(ctx, path, n_read + n_ckpt, *slot);
    auto res = std::make_unique<server_task_result_slot_save_load>();
    res->id = task.id;
    res->id_slot = task.slot_action.id_slot;
    res->filename = task.slot_action.filename;
    res->is_save = false;
    res->n_tokens = server_tokens_size(slot->prompt.tokens);
    res->n_bytes = (uint64_t) n_read + n_ckpt + n_draft;
    res->t_ms = (double) (nabla_time_us() - t0) / 1000.0;
    ctx.result_queue.send(std::move(res));
}

void slot_erase(server_context & ctx, server_task && task) {
    server_slot * slot = action_slot(ctx, task);
    if (slot == nullptr) {
        return;
    }
    // Counted before the clear, because afterwards the slot no longer holds the tokens that the
    // reply reports.
    const uint64_t n_erased = server_tokens_size(slot->prompt.tokens);
    prompt_clear(ctx, *slot);
    auto res = std::make_unique<server_task_result_slot_erase>();
    res->id = task.id;
    res->id_slot = task.slot_action.id_slot;
    res->n_erased = n_erased;
    ctx.result_queue.send(std::move(res));
}

void get_lora(server_context & ctx, const server_task & task) {
    auto res = std::make_unique<server_task_result_get_lora>();
    res->id = task.id;
    // Adapters are listed in stored order, and an entry's position is the index that set_lora
    // looks up, so reordering here would make clients change the wrong adapter.
    for (const auto & a : ctx.params_base.lora_adapters) {
        server_task_result_get_lora::adapter e;
        e.path = a.path;
        e.scale = a.scale;
        e.task_name = a.task_name;
        e.prompt_prefix = a.prompt_prefix;
        // Invocation tokens are read only for a loaded adapter that has some; for the others both
        // the token list and the string stay empty.
        if (a.ptr != nullptr && tarn_adapter_get_alora_n_invocation_tokens(a.ptr) > 0) {
            const uint64_t n = tarn_adapter_get_alora_n_invocation_tokens(a.ptr);
            const tarn_token * toks = tarn_adapter_get_alora_invocation_tokens(a.ptr);
            for (uint64_t i = 0; i < n; i++) {
                e.alora_invocation_tokens.push_back(toks[i]);
                e.alora_invocation_string += common_token_to_text(ctx.ctx, toks[i], true);
            }
        }
        res->adapters.push_back(std::move(e));
    }
    ctx.result_queue.send(std::move(res));
}

void set_lora(server_context & ctx, const server_task & task) {
    // every adapter the request does not name is switched off; unknown indices are ignored
    std::vector<common_lora_spec> list = ctx.params_base.lora_adapters;
    for (size_t i = 0; i < list.size(); i++) {
        const auto it = task.lora_scales.find((int32_t) i);
        list[i].scale = it == task.lora_scales.end() ? 0.0f : it->second;
    }
    for (size_t i = 0; i < list.size(); i++) {
        SRV_LOG_AS(LOG_TRC, "process_single_task", "set lora adapter idx=%zu scale=%f\n", i, (double) list[i].scale);
    }
    ctx.params_base.lora_adapters = std::move(list);
    auto res = std::make_unique<server_task_result_apply_lora>();
    res->id = task.id;
    ctx.result_queue.send(std::move(res));
}

}   // namespace

// session_action is left unset, which is why control tests that hook before calling it. The stream
// hooks check for a null stream themselves, and a flush without a stream gives -1, so it cannot be
// taken for success.
server_control_hooks server_control_hooks_default() {
    server_control_hooks h;
    h.has_session = [](const server_slot &) { return false; };
    // a transcription slot's control actions reach the stream its launch opened
    h.has_audio_stream = [](const server_slot & s) { return s.audio_stream != nullptr; };
    h.stream_add_samples = [](server_slot & s, const std::vector<float> & samples) {
        if (s.audio_stream) {
            s.audio_stream->add_samples(samples);
        }
    };
    h.stream_flush = [](server_slot & s, bool final) { return s.audio_stream ? s.audio_stream->flush(final) : -1; };
    h.stream_n_final = [](server_slot & s) { return s.audio_stream ? s.audio_stream->n_final() : (int64_t) 0; };
    return h;
}

// Returns the live table, not a copy, so a field assigned through it takes effect from the next
// control task.
server_control_hooks & server_control_hooks_current() { return hooks_storage(); }

bool process_single_task(server_context & ctx, server_task && task, bool is_yielding) {
    // Declining comes before anything is moved, so after a false return the caller still owns an
    // intact task and can offer it again later. METRICS and SLOTS are let through because they
    // start no model work and leave the slots unchanged.
    if (is_yielding && task.type != SERVER_TASK_TYPE_METRICS && task.type != SERVER_TASK_TYPE_SLOTS) {
        SRV_LOG_AS(LOG_DBG, "process_single_task", "decoding, decline task, id_task = %d\n", task.id);
        return false;
    }
    if (is_slot_kind(task.type)) {
        launch(ctx, std::move(task));
        return true;
    }
    switch (task.type) {
        case SERVER_TASK_TYPE_CANCEL:
            for (auto & s : ctx.slots) {
                // Matches only a task that a slot already holds. Releasing that slot is the whole
                // effect, no result is sent from here, and an id that no slot holds is ignored.
                if (s.task && s.task->id == task.id_target) {
                    release(ctx, s);
                    break;
                }
            }
            break;
        case SERVER_TASK_TYPE_CONTROL: control(ctx, std::move(task)); break;
        case SERVER_TASK_TYPE_METRICS: metrics(ctx, task); break;
        case SERVER_TASK_TYPE_SLOTS: slots_list(ctx, task); break;
        case SERVER_TASK_TYPE_SLOT_SAVE: slot_save(ctx, std::move(task)); break;
        case SERVER_TASK_TYPE_SLOT_RESTORE: slot_restore(ctx, std::move(task)); break;
        case SERVER_TASK_TYPE_SLOT_ERASE: slot_erase(ctx, std::move(task)); break;
        case SERVER_TASK_TYPE_GET_LORA: get_lora(ctx, task); break;
        case SERVER_TASK_TYPE_SET_LORA: set_lora(ctx, task); break;
        default:
            // NEXT_RESPONSE only wakes the loop; unknown kinds are ignored
            break;
    }
    return true;
}

bool need_embd(const server_slot & slot) {
    if (!slot.task) {
        NABLA_ABORT("task");
    }
    const server_task & t = *slot.task;
    if (t.type == SERVER_TASK_TYPE_EMBEDDING || t.type == SERVER_TASK_TYPE_RERANK) {
        return true;
    }
    // A decision task needs embeddings as soon as one of the three outputs is requested. With no
    // positions, no attributes and no class scores it returns false.
    return t.type == SERVER_TASK_TYPE_DECISION &&
           (!t.decision.embd_pos.empty() || !t.decision.token_attrs.empty() || t.decision.class_scores);
}

// Starts from last_pos and lowers it to the smallest requested position. With last_pos 20,
// embd_pos {12, 5} and the first nonzero attribute at index 8, the result is 5. Negative entries
// are ignored, and a negative last_pos gives way to the first valid position found.
int32_t decision_first_output_pos(const decision_layout & d) {
    int32_t q = d.last_pos;
    auto take = [&q](int32_t v) {
        if (v >= 0 && (q < 0 || v < q)) {
            q = v;
        }
    };
    for (const int32_t p : d.embd_pos) {
        take(p);
    }
    for (size_t i = 0; i < d.token_attrs.size(); i++) {
        if (d.token_attrs[i] != 0) {
            take((int32_t) i);
            // Indices only grow from here, so a later flagged row could not lower the result.
            break;
        }
    }
    return q;
}

void set_json_response(server_http_res & res, const common_json & value) {
    res.status = 200;
    res.data = json_dump_safe(value);
}

common_json coerce_speech_request(const server_http_req & req) {
    common_json body = common_json::parse(req.body);
    auto leading = [](const std::string & key, const std::string & s, bool integer) -> common_json {
        const char * b = s.c_str();
        char * end = nullptr;
        // The conversion functions set errno on a range error but never reset it, so an old ERANGE
        // would otherwise reject a valid number.
        errno = 0;
        common_json out;
        if (integer) {
            const long long v = std::strtoll(b, &end, 10);
            out = (int64_t) v;
        } else {
            const float v = std::strtof(b, &end);
            out = v;
        }
        // Only the start of the text has to be a number: "12abc" gives 12, while "abc" consumes
        // nothing and throws. Values out of range throw as well, such as "1e50" for a float field.
        if (end == b || errno == ERANGE) {
            throw std::invalid_argument("invalid value for '" + key + "': " + s);
        }
        return out;
    };
    // The field lookups below make sense only for an object, so any other JSON value is returned
    // unchanged.
    if (!body.is_object()) {
        return body;
    }
    // Only string values are converted; numbers from a real JSON body keep their type. Integer
    // fields stop at the first non-digit, so "40.9" for top_k becomes 40.
    for (const char * k : {"top_k", "n_predict", "max_tokens", "seed", "flow_steps"}) {
        if (body.contains(k) && body.at(k).is_string()) {
            body[k] = leading(k, body.at(k).get<std::string>(), true);
        }
    }
    for (const char * k : {"top_p", "temperature", "repeat_penalty", "speed", "loudness", "cfg_scale"}) {
        if (body.contains(k) && body.at(k).is_string()) {
            body[k] = leading(k, body.at(k).get<std::string>(), false);
        }
    }
    if (body.contains("stream") && body.at("stream").is_string()) {
        // The comparison is exact, so "True" and "1" both turn streaming off instead of raising an
        // error as a bad number does.
        body["stream"] = body.at("stream").get<std::string>() == "true";
    }
    return body;
}
