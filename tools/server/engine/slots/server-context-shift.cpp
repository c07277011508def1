// Freeing room for a generation that filled its context: a block after the kept head is
// discarded and the rest of the sequence moves down, or the task ends when the shift is off.
#include "nabla.h"
#include "engine/server-context.h"
#include "base/server-log.h"

#include <algorithm>

// Acts on a generating slot once at most one entry of its context is free: with n_ctx 4096, from
// 4095 cached entries on. The memory and the token list must undergo the same cut and move, or
// later positions would no longer match the tokens.
void server_slot_context_shift(server_context & ctx, server_slot & slot) {
    if (!slot.task || slot.state != SLOT_STATE_GENERATING) {
        return;
    }
    const server_task & task = *slot.task;
    if (task.type == SERVER_TASK_TYPE_TTS || task.type == SERVER_TASK_TYPE_REALTIME_SESSION) {
        return;
    }
    const int32_t n_cached = (int32_t) server_tokens_size(slot.prompt.tokens);
    if (n_cached + 1 < slot.n_ctx) {
        return;
    }

    // The error goes out while the slot still holds its task and counts; each caller returns right
    // after the release.
    const auto fail = [&](const char * msg) {
        if (ctx.slot_env.send_error) {
            ctx.slot_env.send_error(task, msg, ERROR_TYPE_SERVER, slot.n_prompt_tokens(), slot.n_ctx);
        }
        server_slot_release(slot, ctx.slot_env);
    };
    if (!ctx.params_base.ctx_shift) {
        fail("context shift is disabled");
        return;
    }
    if (slot.has_mtmd || ctx.mctx.ptr != nullptr || !slot.prompt.tokens.media_chunks.empty()) {
        fail("context shift is not supported by multimodal");
        return;
    }
    if (task.is_parent() || task.id_parent >= 0) {
        fail("context shift cannot be used for shared prompt");
        return;
    }

    int32_t n_keep = task.params.n_keep < 0 ? slot.n_prompt_tokens() : task.params.n_keep;
    if (ctx.add_bos_token) {
        n_keep += 1;
    }
    // Leaves at least four entries outside the kept head, even when a negative n_keep asks for the
    // whole prompt.
    n_keep = std::min(n_keep, slot.n_ctx - 4);
    const int32_t n_left = n_cached - n_keep;
    int32_t n_discard = task.params.n_discard != 0 ? task.params.n_discard : n_left / 2;
    // At least one entry after the head survives. With 4095 cached and n_keep 256, n_left is 3839
    // and n_discard 1919, which leaves 2176 entries.
    n_discard = std::max(0, std::min(n_discard, std::max(n_left - 1, 0)));

    SLT_LOG(LOG_WRN, "context_shift", slot, "slot context shift, n_keep = %d, n_left = %d, n_discard = %d\n", n_keep,
            n_left, n_discard);

    const int32_t p_end = server_tokens_count_pos(slot.prompt.tokens, (int64_t) n_cached);
    // The block must be removed before the tail moves, because the tail lands on the positions it
    // frees.
    ctx.slot_ops->seq_rm(slot, n_keep, n_keep + n_discard);
    ctx.slot_ops->seq_add(slot, n_keep + n_discard, p_end, -n_discard);

    std::vector<tarn_token> ids = server_tokens_text_tokens(slot.prompt.tokens);
    // Going upwards reads each entry before a later step overwrites it.
    for (size_t i = (size_t) (n_keep + n_discard); i < ids.size(); i++) {
        ids[i - (size_t) n_discard] = ids[i];
    }
    ids.resize(ids.size() - (size_t) n_discard);
    slot.prompt.clear();
    server_tokens_insert(slot.prompt.tokens, ids);

    slot.truncated = true;
}
