// The prompt step of a scheduling pass: a newly launched slot's prompt is admitted, matched
// against what the slot's sequence already holds (common prefix, reusable chunks, context
// checkpoints) or refused; then on every pass the slot feeds as much of its prompt into the
// server batch as fits, cutting batches where a checkpoint should be taken.
#include "base/common-tokens.h"
#include "base/common.h"
#include "engine/server-context.h"
#include "base/server-log.h"
#include "speculative/speculative.h"

#include "nabla.h"

#include <cstdlib>
#include <string>

namespace {

// Where the two messages about missing cache data send the reader.
const char * const CHECKPOINT_REFERENCE = "the section \"Context checkpoints\" of the project README";

double mib(size_t bytes) { return (double) bytes / 1024.0 / 1024.0; }

// The first prompt index a decision task needs in one batch; -1 when none.
int32_t decision_question_start(const server_task & task) {
    if (task.type != SERVER_TASK_TYPE_DECISION) {
        return -1;
    }
    // Three sources are merged into their smallest non-negative index: the last-entry position,
    // the option markers and the first entry with a non-zero attribute. With last_pos -1, markers
    // at 40 and 52 and the first non-zero attribute at 37, the result is 37.
    const auto & d = task.decision;
    int32_t q = -1;
    auto take = [&q](int32_t v) {
        if (v >= 0 && (q < 0 || v < q)) {
            q = v;
        }
    };
    take(d.last_pos);
    for (const int32_t p : d.embd_pos) {
        take(p);
    }
    // The index only grows here, so the first non-zero attribute is already this source's minimum
    // and the scan can stop.
    for (size_t i = 0; i < d.token_attrs.size(); i++) {
        if (d.token_attrs[i] != 0) {
            take((int32_t) i);
            break;
        }
    }
    return q;
}

// Refuses the prompt: the error goes out first because it reads slot.task and the slot's token
// counts, and only then is the slot released. Without a callback or a task the slot is still
// released. start_prompt returns false straight after each call, so nothing goes on using the
// slot's task.
void fail(server_context & ctx, server_slot & slot, const std::string & msg, error_type type) {
    if (ctx.slot_env.send_error && slot.task) {
        ctx.slot_env.send_error(*slot.task, msg, type, slot.n_prompt_tokens(), slot.n_ctx);
    }
    server_slot_release(slot, ctx.slot_env);
}

// True only on an exact match with the start of a kind 3 span; an index inside such a span gives
// false.
bool span_starts_at(const server_task & task, size_t c) {
    for (const auto & s : task.params.marker_spans) {
        if (s.kind == 3 && s.start == c) {
            return true;
        }
    }
    return false;
}

// Takes the maximum, so the spans need not be sorted. Without a kind 3 span the result is -1,
// which equals no token count and so turns off the comparisons with L later on.
int64_t last_user_span_start(const server_task & task) {
    int64_t l = -1;
    for (const auto & s : task.params.marker_spans) {
        if (s.kind == 3) {
            l = std::max<int64_t>(l, (int64_t) s.start);
        }
    }
    return l;
}

std::string piece_text(const server_slot & slot, tarn_token id) {
    // Negative ids stand for media entries and must not reach the vocabulary lookup.
    if (id < 0) {
        return "[mtmd]";
    }
    const tarn_vocab * vocab = slot.ctx_tgt ? tarn_model_get_vocab(tarn_get_model(slot.ctx_tgt)) : nullptr;
    return vocab ? common_token_to_text(vocab, id, true) : std::to_string(id);
}

// Four warning lines around n_past: old and new text, old and new ids.
void log_slots_debug(const server_slot & slot, int32_t n_past, int32_t d) {
    const auto & cache = slot.prompt.tokens.tokens;
    const auto & prompt = slot.task->tokens.tokens;
    const int32_t i0 = std::max(0, n_past - d);
    // The end is exclusive and limited by the shorter of the two lists, so both can be indexed by
    // i. With n_past 10, d 3 and long lists the window is entries 7 to 14, and the bar comes
    // before entry 10, the first one that is not reused.
    const int32_t i1 = std::min<int32_t>(n_past + d + 2, (int32_t) std::min(prompt.size(), cache.size()));
    std::string old_txt = "old: ... ", new_txt = "new: ... ", old_ids, new_ids;
    for (int32_t i = i0; i < i1; i++) {
        if (i == n_past) {
            old_txt += " | ";
            new_txt += " | ";
        }
        old_txt += piece_text(slot, cache[i]);
        new_txt += piece_text(slot, prompt[i]);
        old_ids += string_format("%8d", cache[i]);
        new_ids += string_format("%8d", prompt[i]);
    }
    for (const std::string * line : {&old_txt, &new_txt, &old_ids, &new_ids}) {
        SLT_LOG(LOG_WRN, "process_prompt", slot, "%s\n", line->c_str());
    }
}

// Moves every equal run of at least n_reuse cached entries after n_past down to where the prompt
// needs it; returns the new n_past.
int32_t reuse_chunks(server_context & ctx, server_slot & slot, int32_t n_past, int32_t n_reuse) {
    server_tokens & cache = slot.prompt.tokens;
    const server_tokens & prompt = slot.task->tokens;
    SLT_LOG(LOG_DBG, "process_prompt", slot, "trying to reuse chunks with size > %d, n_past = %d\n", n_reuse, n_past);
    size_t head_c = (size_t) n_past;
    size_t head_p = (size_t) n_past;
    const size_t n_c = server_tokens_size(cache);
    const size_t n_p = server_tokens_size(prompt);
    // n_past and head_p move together, while head_c runs ahead over cached entries the prompt has
    // dropped. With cache A B X C D E, prompt A B C D E, n_past 2 and n_reuse 2, X is skipped,
    // then C D E moves from [3, 6) to [2, 5) and n_past becomes 5. n_reuse must be above 0: a run
    // of length 0 would otherwise count as a match and neither head would advance.
    while (head_c < n_c && head_p < n_p) {
        size_t n = 0;
        while (head_c + n < n_c && head_p + n < n_p && cache.tokens[head_c + n] == prompt.tokens[head_p + n]) {
            n++;
        }
        if (n >= (size_t) n_reuse) {
            SLT_LOG(LOG_INF, "process_prompt", slot,
                    "reusing chunk with size %zu, shifting KV cache [%zu, %zu) -> [%zu, %zu)\n", n, head_c, head_c + n,
                    head_p, head_p + n);
            // The gap is emptied before the shift, so that the moved entries do not land on
            // positions still held by dropped ones. The shift is never positive, because head_c is
            // never behind head_p.
            ctx.slot_ops->seq_rm(slot, (int32_t) head_p, (int32_t) head_c);
            ctx.slot_ops->seq_add(slot, (int32_t) head_c, (int32_t) (head_c + n), (int32_t) head_p - (int32_t) head_c);
            // Copying upwards in place works because the target index is never above the source
            // index, so no entry is overwritten before it has been read. Stale entries past the
            // new n_past stay in the list until start_prompt cuts it.
            for (size_t i = 0; i < n; i++) {
                server_tokens_set_token(cache, head_p + i, cache.tokens[head_c + i]);
            }
            n_past += (int32_t) n;
            head_c += n;
            head_p += n;
        } else {
            // A run that is too short moves only the cache side, and by one entry, so a longer run
            // starting inside it is still found for the same prompt position.
            head_c += 1;
        }
    }
    SLT_LOG(LOG_DBG, "process_prompt", slot, "after context reuse, new n_past = %d\n", n_past);
    return n_past;
}

// The first call for a launched slot; false when the slot was released.
bool start_prompt(server_context & ctx, server_slot & slot, const server_prompt_pass & pass, bool split) {
    const server_task & task = *slot.task;
    const int32_t n_prompt = (int32_t) server_tokens_size(task.tokens);
    server_slot_ops & ops = *ctx.slot_ops;

    // A start time already set means the slot was not reset since its last prompt. The abort text
    // names the condition that was expected to hold.
    if (slot.t.t_start != 0) {
        NABLA_ABORT("t_start == 0");
    }
    slot.t.t_start = nabla_time_us();
    // Leaving the started state is what keeps later passes from running this admission again for
    // the same prompt.
    slot.state = SLOT_STATE_PROCESSING_PROMPT;
    SLT_LOG(LOG_INF, "process_prompt", slot, "new prompt, n_ctx_slot = %d, n_keep = %d, task.n_tokens = %d\n",
            slot.n_ctx, task.params.n_keep, n_prompt);

    // An empty prompt is not an error: the client gets a final result, and the slot is released
    // without touching the batch.
    if (n_prompt == 0) {
        SLT_LOG(LOG_WRN, "process_prompt", slot, "%s", "empty prompt - releasing slot\n");
        if (ctx.slot_env.send_final) {
            ctx.slot_env.send_final(slot);
        }
        server_slot_release(slot, ctx.slot_env);
        return false;
    }
    if ((task.type == SERVER_TASK_TYPE_COMPLETION || task.type == SERVER_TASK_TYPE_INFILL) && !ops.has_memory(slot)) {
        fail(ctx, slot, "the current context does not support logits computation. skipping", ERROR_TYPE_SERVER);
        return false;
    }

    int32_t n_past = 0;
    // A prompt that cannot be split has to fit one physical batch as a whole. n_past stays 0 on
    // this path, so nothing cached is reused for it.
    if (!split) {
        if (n_prompt > pass.n_ubatch) {
            fail(ctx, slot,
                 string_format("input (%d tokens) is too large to process. increase the physical batch size "
                               "(current batch size: %d)",
                               n_prompt, pass.n_ubatch),
                 ERROR_TYPE_SERVER);
            return false;
        }
        if (n_prompt > slot.n_ctx) {
            fail(ctx, slot,
                 string_format("input (%d tokens) is larger than the max context size (%d tokens). skipping", n_prompt,
                               slot.n_ctx),
                 ERROR_TYPE_EXCEED_CONTEXT_SIZE);
            return false;
        }
    } else {
        // The limit is stricter than for unsplit prompts: with n_ctx 4096 a prompt of 4096 tokens
        // is refused here but passes the context check above.
        if (n_prompt >= slot.n_ctx) {
            fail(ctx, slot,
                 string_format("request (%d tokens) exceeds the available context size (%d tokens), try increasing it",
                               n_prompt, slot.n_ctx),
                 ERROR_TYPE_EXCEED_CONTEXT_SIZE);
            return false;
        }
        const int32_t q0 = decision_question_start(task);
        // Everything from q0 to the end of the prompt has to share one batch. With q0 300, 900
        // prompt tokens and n_batch 512, the tail of 600 is refused; if admitted, the fill loop
        // would stop at q0 on every pass and the slot would never finish.
        if (q0 >= 0 && n_prompt - q0 > pass.n_batch) {
            fail(ctx, slot,
                 string_format("the question and its options (%d tokens) are too large to process. increase the "
                               "batch size (current batch size: %d)",
                               n_prompt - q0, pass.n_batch),
                 ERROR_TYPE_INVALID_REQUEST);
            return false;
        }

        if (task.params.cache_prompt && task.type != SERVER_TASK_TYPE_EMBEDDING &&
            task.type != SERVER_TASK_TYPE_RERANK) {
            n_past = (int32_t) server_tokens_common_prefix(slot.prompt.tokens, task.tokens);
            if (task.n_tokens_shared > 0) {
                // The children get their copy only when the cache holds exactly n_tokens_shared
                // entries; starting beyond that count would skip that moment.
                n_past = std::min(n_past, task.n_tokens_shared);
            }
            if (q0 >= 0) {
                // The question is decoded again even when it is cached, since its outputs have to
                // come from the batch that ends the prompt.
                n_past = std::min(n_past, q0);
            }
            if (slot.alora_invocation_start > 0) {
                SLT_LOG(LOG_DBG, "process_prompt", slot,
                        "only caching to alora invocation start (n_past = %d, alora_invocation_start = %d)\n", n_past,
                        slot.alora_invocation_start);
                // Entries before index alora_invocation_start - 1 are decoded without the adapter
                // and those from it on with the adapter, so only the first part may be reused. A
                // start of 50 allows at most 49 cached entries; the check for a start above 0
                // keeps the result from going negative.
                n_past = std::min(n_past, slot.alora_invocation_start - 1);
            }
        }

        const int32_t n_reuse = task.params.n_cache_reuse;
        if (n_reuse > 0) {
            // chunk reuse shifts positions, which media runs cannot follow
            if (ops.can_shift(slot) && !slot.has_mtmd && ctx.mctx.ptr == nullptr) {
                n_past = reuse_chunks(ctx, slot, n_past, n_reuse);
            } else {
                SLT_LOG(LOG_WRN, "process_prompt", slot, "cache reuse is not supported - ignoring n_cache_reuse = %d\n",
                        n_reuse);
            }
        }
        // Kept aside because a restore point may lower n_past below, while the checkpoint clean-up
        // still needs the length that matched the new prompt.
        const int32_t n_past_reused = n_past;

        int32_t pos_next = -1;
        if (n_past > 0 && n_past <= (int32_t) server_tokens_size(slot.prompt.tokens)) {
            const int32_t pos_min = ops.seq_pos_min(slot);
            // The token list says entries are cached but the sequence holds no position at all.
            // The two records disagree, and continuing would decode on top of context that does
            // not exist.
            if (pos_min == -1) {
                SLT_LOG(LOG_ERR, "process_prompt", slot,
                        "n_past = %d, slot.prompt.tokens.size() = %d, seq_id = %d, pos_min = %d\n", n_past,
                        (int) server_tokens_size(slot.prompt.tokens), slot.id, pos_min);
                NABLA_ABORT("pos_min == -1, but n_past > 0 - should not happen: %s", CHECKPOINT_REFERENCE);
            }
            if (ctx.slots_debug != 0) {
                log_slots_debug(slot, n_past, ctx.slots_n_diff);
            }
            server_restore_point rp =
                slot.prompt.find_restore_point(n_past, n_past < n_prompt, ctx.n_swa_restore, pos_min);
            if (rp.checkpoint) {
                const common_prompt_checkpoint & c = *rp.checkpoint;
                const bool ok = c.load_tgt(slot.ctx_tgt, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY) &&
                                c.load_dft(slot.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
                // A failed load is fatal for a checkpoint that carries a task id. One without an
                // id came from a slot file, so it is given up instead: restarting from entry 0 and
                // position 0 costs a full decode but leaves nothing half restored, since the later
                // seq_rm clears the sequence from position 0.
                if (!ok) {
                    if (c.task_id >= 0) {
                        NABLA_ABORT("failed to restore context checkpoint\n");
                    }
                    SLT_LOG(LOG_WRN, "process_prompt", slot, "%s",
                            "failed to load context checkpoint restored from a slot file\n");
                    rp = {0, 0, nullptr};
                } else {
                    if (ctx.spec) {
                        common_speculative_restore_state(ctx.spec.get(), slot.id, c.data_spec);
                    }
                    SLT_LOG(LOG_INF, "process_prompt", slot,
                            "restored context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, n_past = %d, "
                            "size = %.3f MiB)\n",
                            c.pos_min, c.pos_max, (long long) c.n_tokens, rp.n_past, mib(c.size()));
                }
            }
            if (rp.n_past == 0 && !rp.checkpoint) {
                SLT_LOG(LOG_INF, "process_prompt", slot,
                        "forcing full prompt re-processing due to lack of cache data (likely due to SWA or "
                        "hybrid/recurrent memory, see %s)\n",
                        CHECKPOINT_REFERENCE);
            }
            n_past = rp.n_past;
            pos_next = rp.pos_next;
        }
        // Still -1 when the restore lookup was skipped, as with n_past 0; the position is then
        // worked out from the kept entries.
        if (pos_next < 0) {
            pos_next = server_tokens_count_pos(slot.prompt.tokens, n_past);
        }

        auto & list = slot.prompt.checkpoints;
        // A checkpoint goes when it reaches past the position where decoding resumes, or when it
        // covers more entries than matched the new prompt. It is logged before the erase, which
        // ends the reference c, and the iterator advances only through erase or the increment,
        // never both.
        for (auto it = list.begin(); it != list.end();) {
            const common_prompt_checkpoint & c = **it;
            if (c.pos_max > pos_next || c.n_tokens > n_past_reused) {
                SLT_LOG(LOG_INF, "process_prompt", slot,
                        "erased invalidated context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, n_swa = "
                        "%d, pos_next = %d, size = %.3f MiB)\n",
                        c.pos_min, c.pos_max, (long long) c.n_tokens, ctx.n_swa, pos_next, mib(c.size()));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A fully cached prompt would add nothing to the batch and so give no output to sample from.
    // With 100 of 100 tokens cached, n_past drops to 99 and the last token is decoded again.
    if (n_past == n_prompt && n_past > 0) {
        SLT_LOG(LOG_WRN, "process_prompt", slot,
                "need to evaluate at least 1 token for each active slot (n_past = %d, task.n_tokens() = %d)\n", n_past,
                n_prompt);
        n_past -= 1;
        SLT_LOG(LOG_WRN, "process_prompt", slot, "n_past was set to %d\n", n_past);
    }

    slot.t.cache_n = (uint64_t) n_past;
    slot.t.prompt_n = 0;
    ctx.metrics.n_prompt_tokens_cached_total += (uint64_t) n_past;
    // Only the token list is shortened here. The matching entries leave the sequence memory when
    // server_slot_process_prompt calls seq_rm with the position that follows from this list.
    server_tokens_keep_first(slot.prompt.tokens, (size_t) n_past);

    if (task.params.stream && ctx.slot_env.send_partial) {
        ctx.slot_env.send_partial(slot, task.params.return_progress);
    }
    return true;
}

}   // namespace

void server_slot_process_prompt(server_context & ctx, server_slot & slot, server_prompt_pass & pass) {
    server_batch & batch = ctx.batch;
    server_slot_ops & ops = *ctx.slot_ops;

    // Each early return leaves the slot's state as it was, so a slot that cannot go on now is
    // simply looked at again on a later pass.
    if (!pass.batch_accepts || (int32_t) batch.size() >= pass.n_batch || !slot.is_processing() || !slot.task) {
        return;
    }
    if (slot.task->type == SERVER_TASK_TYPE_TTS || slot.task->type == SERVER_TASK_TYPE_REALTIME_SESSION) {
        return;
    }
    // The first slot to reach the end of this function sets the terms for the batch; later ones
    // join only if they are compatible with it.
    if (batch.slot_batched != nullptr && !server_slot_can_batch_with(*batch.slot_batched, slot)) {
        return;
    }
    if (slot.state == SLOT_STATE_WAIT_OTHER) {
        SLT_LOG(LOG_DBG, "process_prompt", slot, "%s", "waiting for parent slot to complete\n");
        if (common_log_threshold() > 4) {
            SLT_LOG(LOG_DBG, "process_prompt", slot, "%s", "__TEST_TAG_WAIT_PARENT_SLOT__\n");
        }
        return;
    }
    if (slot.task->type == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION) {
        return;
    }

    if (slot.state == SLOT_STATE_STARTED || slot.state == SLOT_STATE_PROCESSING_PROMPT) {
        const server_context_traits traits = {ops.causal_attn(slot), ops.has_memory(slot), ops.pooling_type(slot)};
        // Worked out before admission because it decides which limits start_prompt applies and
        // whether cached entries may be reused.
        const bool split = server_slot_can_split(slot, traits);
        if (slot.state == SLOT_STATE_STARTED && !start_prompt(ctx, slot, pass, split)) {
            return;
        }
        const server_task & task = *slot.task;
        const int32_t n_prompt = (int32_t) server_tokens_size(task.tokens);
        server_tokens & cache = slot.prompt.tokens;

        // An unsplit prompt goes in whole or not at all. With n_batch 2048, a causal context and
        // 1800 entries already in the batch, a prompt of 300 would make 2100, so it waits for a
        // pass with more room.
        if (!split) {
            const int32_t m = traits.causal_attn ? pass.n_batch : std::min(pass.n_ubatch, pass.n_batch);
            if ((int32_t) batch.size() + n_prompt > m) {
                return;
            }
        }

        // Times are in microseconds, so progress is logged only once prompt work has lasted three
        // seconds. For 5,000,000 µs and 2000 tokens the line shows 5.00 s and 400.00 tokens per
        // second.
        if (slot.t.t_prompt_last > 0 && (slot.t.t_prompt_last - slot.t.t_start) >= 3000 * 1000) {
            const double ms = (double) (slot.t.t_prompt_last - slot.t.t_start) / 1000.0;
            SLT_LOG(LOG_INF, "print_timings_pp", slot,
                    "prompt processing, n_tokens = %6d, progress = %.2f, t = %6.2f s / %.2f tokens per second\n",
                    (int) slot.t.prompt_n, (double) server_tokens_size(cache) / n_prompt, ms / 1000.0,
                    ms > 0 ? 1000.0 / ms * (double) slot.t.prompt_n : 0.0);
        }

        // The first position after the kept entries. Everything from there on is removed before
        // new tokens are added, so remains of an earlier prompt cannot share positions with them.
        const int32_t p = server_tokens_count_pos(cache, (int64_t) server_tokens_size(cache));
        SLT_LOG(LOG_INF, "process_prompt", slot, "cached n_tokens = %d, memory_seq_rm [%d, end)\n",
                (int) server_tokens_size(cache), p);
        ops.seq_rm(slot, p, -1);

        bool child_waits = false;
        if (task.n_tokens_shared > 0) {
            for (server_slot & child : ctx.slots) {
                if (child.state != SLOT_STATE_WAIT_OTHER || !child.task || child.task->id_parent != task.id) {
                    continue;
                }
                // The copy waits for exact equality, so the child gets the shared part and nothing
                // of this slot's own prompt. Entries queued on earlier passes are in memory by
                // now, which is why the copy comes before this pass adds more.
                if ((int32_t) server_tokens_size(cache) == task.n_tokens_shared) {
                    SLT_LOG(LOG_INF, "process_prompt", slot, " - copying shared prompt (%d tokens) to child %d\n",
                            task.n_tokens_shared, child.id);
                    // The child's old sequence is cleared before the copy. Setting it to started
                    // sends it through start_prompt, where it finds the copied tokens as its
                    // common prefix.
                    ops.seq_rm(child, -1, -1);
                    ops.seq_cp(slot, child);
                    child.prompt = slot.prompt.copy();
                    child.state = SLOT_STATE_STARTED;
                } else {
                    child_waits = true;
                }
            }
        }

        // The part before the invocation is decoded with the adapter's scale at 0. The real scale
        // and index are saved in ctx before the scale is overwritten, and a saved scale above 0
        // also tells the fill loop to stop where the adapter has to take effect.
        if (lora_only_alora_active(slot.lora) &&
            (int64_t) server_tokens_size(cache) < (int64_t) slot.alora_invocation_start - 1) {
            SLT_LOG(LOG_DBG, "process_prompt", slot,
                    "processing pre-alora tokens without the adapter (n_tokens = %d, alora_invocation_start = %d)\n",
                    (int) server_tokens_size(cache), slot.alora_invocation_start);
            const std::vector<size_t> enabled = lora_active_indices(slot.lora);
            if (enabled.size() != 1) {
                NABLA_ABORT("enabled_loras.size() == 1");
            }
            ctx.alora_scale = slot.lora[enabled[0]].scale;
            ctx.alora_index = (int32_t) enabled[0];
            slot.lora[enabled[0]].scale = 0.0f;
        }

        // Only a first condition: the flag makes the fill loop end batches at useful places, is
        // narrowed once the loop is done, and is joined with the memory and spacing tests in make.
        bool do_checkpoint = ctx.params_base.ctx_checkpoints > 0 && task.type == SERVER_TASK_TYPE_COMPLETION &&
                             (ctx.seq_rm_kind_tgt == 2 || ctx.seq_rm_kind_tgt == 3 || ctx.n_swa > 0);

        // Taken before the media step and the fill loop, so that k later counts what this slot
        // adds and not what other slots put in.
        const size_t b_before = batch.size();
        bool media_done = false;
        if (!server_slot_process_media(ctx, slot, split, media_done)) {
            return;
        }

        const int64_t L = last_user_span_start(task);
        const int32_t q0 = decision_question_start(task);
        const int64_t M = ctx.params_base.checkpoint_min_step;
        while ((int32_t) server_tokens_size(cache) < n_prompt && (int32_t) batch.size() < pass.n_batch) {
            const size_t c = server_tokens_size(cache);
            const tarn_token t = task.tokens.tokens[c];
            // A media entry has no token to decode, so text filling ends in front of it; the media
            // step runs ahead of this loop on each pass.
            if (t == -1) {
                break;
            }
            // Ends the batch exactly at the shared length, so that the next pass finds the
            // equality the copy to the children needs.
            if (child_waits && (int32_t) c == task.n_tokens_shared) {
                break;
            }
            // Holds the question back until its whole tail fits. With n_batch 512, a tail of 300
            // and 400 entries present, 700 is too many; a later pass with at most 212 entries
            // takes it in one piece.
            if ((int32_t) c == q0 && n_prompt - q0 + (int32_t) batch.size() > pass.n_batch) {
                break;
            }
            if (ctx.alora_scale > 0 && (int64_t) c == (int64_t) slot.alora_invocation_start - 1) {
                SLT_LOG(LOG_DBG, "process_prompt", slot,
                        "stop prompt batch filling at (n_tokens = %d, alora_invocation_start = %d)\n", (int) c,
                        slot.alora_invocation_start);
                break;
            }
            const bool ok = batch.add_token(slot.id, t, server_tokens_count_pos(cache, (int64_t) c),
                                            server_slot_need_embd(slot), true);
            // Once an entry is refused the flag stays false, so the slots that follow in this pass
            // return at once.
            pass.batch_accepts = pass.batch_accepts && ok;
            if (!ok) {
                // the entry is not in the batch, so the cache must not claim it
                break;
            }
            // The cache is a prefix of the prompt at this point, so c indexes the prompt's
            // per-entry values too. Entries beyond a shorter or empty list keep the batch's own
            // default.
            if (c < task.decision.token_attrs.size()) {
                batch.entries.back().attr = task.decision.token_attrs[c];
            }
            if (c < task.decision.token_groups.size()) {
                batch.entries.back().group = task.decision.token_groups[c];
            }
            server_tokens_push_back(cache, t);

            if (do_checkpoint) {
                const int64_t c1 = (int64_t) server_tokens_size(cache);
                // Ending the batch right before a span lets the next pass start there and save the
                // state in front of it. The last span always qualifies; others need an empty
                // checkpoint list or enough distance. With the newest checkpoint at 1000 and a
                // step of 256, a span at 1200 is passed over and one at 1300 ends the batch.
                if (span_starts_at(task, (size_t) c1) &&
                    (c1 == L || slot.prompt.checkpoints.empty() || c1 > slot.prompt.checkpoints.back()->n_tokens + M)) {
                    break;
                }
                // Two more stops near the end of the prompt, so that a later prompt differing only
                // in its tail has a close restore point. With 2000 tokens, n_ubatch 512 and
                // n_batch 2048 they fall at 1484 and 1996.
                if (n_prompt == c1 + std::min(pass.n_ubatch + 4, pass.n_batch) ||
                    n_prompt == c1 + std::min(4, pass.n_batch)) {
                    break;
                }
            }
        }

        const int32_t n_cache = (int32_t) server_tokens_size(cache);
        const int32_t k = (int32_t) (batch.size() - b_before);
        // The number of entries held before this pass added its own. Memory reflects these and not
        // the k new ones, which are only queued, so a checkpoint made now stands for s entries.
        const int32_t s = n_cache - k;

        if (n_cache == n_prompt) {
            slot.state = SLOT_STATE_DONE_PROMPT;
            // Guards the back() call below, which needs at least one entry.
            if (batch.size() == 0) {
                NABLA_ABORT("batch.size() > 0");
            }
            batch.entries.back().output = true;
            if (task.type == SERVER_TASK_TYPE_DECISION) {
                for (const int32_t x : task.decision.label_pos) {
                    // This slot's entries end the batch, so prompt and batch are lined up at their
                    // ends. With 100 prompt tokens and 130 batch entries, label position 98 maps
                    // to entry 128. A negative index would mean the label was decoded in an
                    // earlier batch, where its output was not requested.
                    const int32_t idx = x + (int32_t) batch.size() - n_prompt;
                    if (!(idx >= 0 && idx < (int32_t) batch.size())) {
                        NABLA_ABORT("idx >= 0 && idx < (int32_t)tokens.size()");
                    }
                    batch.entries[idx].output = true;
                }
            }
            slot.t.predicted_n = 0;
            slot.i_batch = (int32_t) batch.size() - 1;
            server_slot_init_sampler(slot);
        } else if (!span_starts_at(task, (size_t) s)) {
            // A pass that neither finishes the prompt nor began at a span may save only when less
            // than one physical batch remains. In the example of 2000 tokens, the pass ending at
            // 1484 leaves 516 and saves nothing, while the next one, from 1484 to 1996, does.
            do_checkpoint = do_checkpoint && n_prompt < n_cache + pass.n_ubatch;
        }

        const int32_t pos_min = ops.seq_pos_min(slot);
        const int32_t pos_max = ops.seq_pos_max(slot);
        // A negative pos_min means the sequence is still empty and there is nothing to save. The
        // distance to the newest checkpoint is waived for the last span and near the end of the
        // prompt, where a close restore point matters most.
        const bool make = do_checkpoint && pos_min >= 0 && !media_done &&
                          (slot.prompt.checkpoints.empty() || s == L || n_prompt < n_cache + pass.n_ubatch ||
                           s > slot.prompt.checkpoints.back()->n_tokens + M);
        SLT_LOG(LOG_DBG, "process_prompt", slot, "main/do_checkpoint = %s, pos_min = %d, pos_max = %d\n",
                make ? "yes" : "no", pos_min, pos_max);
        if (make) {
            // k is passed along because the slot's token list already includes the queued entries,
            // while the positions describe memory without them.
            create_checkpoint(ctx, slot, k, pos_min, pos_max);
        }
    }

    // Slots that returned early above do not get here and so do not set the terms for the batch.
    if (batch.slot_batched == nullptr) {
        batch.slot_batched = &slot;
    }
}
