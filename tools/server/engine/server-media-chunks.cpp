// Media chunks inside prompts: encoding them with the projector (several chunks per encoding when
// it accepts them together), decoding their embedding rows into the slot's sequence, and the
// variant that puts a whole prompt with media into the server batch for contexts that need it in
// one batch. Encoding and decoding are long calls and run through the queue's yield.
#include "server-context.h"
#include "base/server-log.h"
#include "speculative/speculative.h"

#include "nabla.h"

namespace {

// Travels as the untyped user_data pointer from try_decode to pass_to_drafter. It lives on
// try_decode's stack, so the pointer is good only while that decode call runs.
struct decode_callback_data {
    common_speculative * spec = nullptr;
    tarn_seq_id seq_id = 0;
};

// Drafters see the media rows too, four position components per row (a single component is
// repeated).
int32_t pass_to_drafter(const mtmd_helper_embd_view * view, void * user_data) {
    auto * d = (decode_callback_data *) user_data;
    // Without a drafter there is nothing to feed. Returning 0 reports success, so the media decode
    // carries on.
    if (d->spec == nullptr) {
        return 0;
    }
    common_batch b;
    // Has to match the four position values handed over with each row below.
    b.n_pos_per_embd = 4;
    const size_t n = (size_t) view->n_tokens;
    for (size_t i = 0; i < n; i++) {
        const tarn_embd_view row = {view->embd + i * (size_t) view->n_mmproj_embd, 1, (uint64_t) view->n_mmproj_embd};
        tarn_pos pos[4];
        for (size_t k = 0; k < 4; k++) {
            // The view stores positions component by component, not row by row. With n = 3 and
            // four components, row 1 reads entries 1, 4, 7 and 10. With one component c stays 0
            // and entry 1 is read four times.
            const size_t c = view->n_pos_per_embd == 4 ? k : 0;
            pos[k] = view->pos[c * n + i];
        }
        b.add_embd(row, pos, d->seq_id, false);
    }
    return common_speculative_process(d->spec, b) ? 0 : 1;
}

// 0 decoded, 1 not encoded yet, -1 failed.
int try_decode(server_context & ctx, server_slot & slot, size_t idx, int32_t & n_tokens) {
    const mtmd_input_chunk * chunk = server_tokens_find_chunk(slot.task->tokens, idx).get();
    // An earlier call may have encoded this chunk together with the one before it. Its rows are
    // then still in the slot's media batch and no second encoding is needed.
    const float * embd = slot.media_batch ? mtmd_batch_get_output_embd(slot.media_batch.get(), chunk) : nullptr;
    if (embd == nullptr) {
        return 1;
    }
    decode_callback_data data{ctx.spec.get(), slot.id};
    // The chunk starts at the position reached by the tokens already in the slot's prompt.
    // Positions are counted rather than taken from idx, because a media chunk need not take up one
    // position per token.
    const tarn_pos p = server_tokens_count_pos(slot.prompt.tokens, (int64_t) server_tokens_size(slot.prompt.tokens));
    const int32_t n_batch = ctx.ctx ? (int32_t) tarn_n_batch(ctx.ctx) : ctx.params_base.n_batch;
    tarn_pos new_n_past = 0;
    const int32_t res = mtmd_helper_decode_media_chunk(slot.mctx, slot.ctx_tgt, chunk, embd, p, slot.id, n_batch,
                                                       &new_n_past, pass_to_drafter, &data);
    if (res != 0) {
        SLT_LOG(LOG_ERR, "process_media", slot, "failed to decode mtmd chunk, idx = %zu, res = %d\n", idx, res);
        return -1;
    }
    // Set only after a successful decode. On the other paths the caller's value stays as it was.
    n_tokens = (int32_t) mtmd_input_chunk_get_n_tokens(chunk);
    return 0;
}

// Ends the request of a slot whose media failed. The error goes out before the release because it
// is built from the slot's task and prompt size. A slot without a task is just released.
void fail_media(server_context & ctx, server_slot & slot) {
    if (ctx.slot_env.send_error && slot.task) {
        ctx.slot_env.send_error(*slot.task, "failed to process mtmd chunk", ERROR_TYPE_SERVER, slot.n_prompt_tokens(),
                                slot.n_ctx);
    }
    server_slot_release(slot, ctx.slot_env);
}

}   // namespace

// Callers pass lambdas that capture locals by reference and read the results on the next line, so
// fn must have finished by the time this returns.
void server_slot_ops::run_long(server_context & ctx, const std::function<void()> & fn) {
    ctx.task_queue.yield_to_queue(fn);
}

// True as soon as one of the two properties is missing. A slot with memory but without causal
// attention, for example, needs its whole prompt in one batch.
bool prompt_in_one_ubatch(server_context & ctx, const server_slot & slot) {
    return !(ctx.slot_ops->has_memory(slot) && ctx.slot_ops->causal_attn(slot));
}

// Fills a new media batch greedily. The chunk at idx must be accepted, then the following media
// chunks are added until the projector refuses one or none is left. With chunks at 5, 300 and 600
// and the third refused, two are encoded, and the one at 600 gets its own call once try_decode
// finds no rows for it.
int encode_mtmd_chunk(server_slot & slot, size_t idx) {
    const server_tokens & prompt = slot.task->tokens;
    const mtmd_input_chunk * chunk = server_tokens_find_chunk(prompt, idx).get();
    // Replaces the previous batch, so embedding pointers taken from it must not be used after this
    // point.
    slot.media_batch.reset(mtmd_batch_init(slot.mctx));
    const int32_t first = mtmd_batch_add_chunk(slot.media_batch.get(), chunk);
    if (first != 0) {
        // the projector refuses the chunk on its own: that prompt fails, not the server
        SLT_LOG(LOG_ERR, "encode_mtmd", slot, "media chunk idx = %zu cannot be encoded, res = %d\n", idx, first);
        return -1;
    }
    int n_chunks = 1;
    size_t last = idx;
    for (;;) {
        const auto next = server_tokens_next_media_after(prompt, last);
        if (next.first == nullptr) {
            break;
        }
        const int32_t res = mtmd_batch_add_chunk(slot.media_batch.get(), next.first);
        SLT_LOG(LOG_DBG, "encode_mtmd", slot, "try adding media chunk idx = %zu to batch, res = %d\n", next.second,
                res);
        // A refusal here is no error, it only closes the batch. The refused chunk is not counted
        // and last does not move.
        if (res != 0) {
            break;
        }
        n_chunks++;
        last = next.second;
    }
    SLT_LOG(LOG_INF, "encode_mtmd", slot, "encoding mtmd batch from idx = %zu, n_chunks = %d\n", idx, n_chunks);
    const int32_t res = mtmd_batch_encode(slot.media_batch.get());
    if (res != 0) {
        SLT_LOG(LOG_ERR, "encode_mtmd", slot, "failed to encode mtmd batch for chunk idx = %zu, res = %d\n", idx, res);
        return -1;
    }
    return 0;
}

// Decodes from rows already at hand if possible, otherwise encodes once and tries again. The
// result can still be 1 when the encoding gave no rows for the chunk, so callers must take every
// non-zero value as a failure.
int process_mtmd_chunk(server_context & ctx, server_slot & slot, size_t idx, int32_t & n_tokens) {
    n_tokens = 0;
    if (slot.mctx == nullptr) {
        SLT_LOG(LOG_ERR, "process_media", slot, "%s", "the slot has no projector for media chunk\n");
        return -1;
    }
    int res = try_decode(ctx, slot, idx, n_tokens);
    if (res > 0) {
        res = encode_mtmd_chunk(slot, idx) != 0 ? -1 : try_decode(ctx, slot, idx, n_tokens);
    }
    return res;
}

// Adds one batch entry per embedding row. When the batch refuses a row the earlier rows stay in
// it, and the caller has to cut them off.
bool add_media_chunk_to_batch(server_slot & slot, const mtmd_input_chunk * chunk, const float * embd,
                              server_batch & batch) {
    const tarn_pos p = server_tokens_count_pos(slot.prompt.tokens, (int64_t) server_tokens_size(slot.prompt.tokens));
    const size_t n = mtmd_input_chunk_get_n_tokens(chunk);
    // Only images under M-RoPE get separate position components. Other chunks count up linearly
    // with the same value in all four, so with p = 10 row 2 gets 12, 12, 12, 12.
    const bool mrope = slot.mctx != nullptr && mtmd_decode_use_mrope(slot.mctx) &&
                       mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE;
    const mtmd_image_tokens * img = mrope ? mtmd_input_chunk_get_tokens_image(chunk) : nullptr;
    const bool output = server_slot_need_embd(slot);
    for (size_t i = 0; i < n; i++) {
        std::array<int32_t, 4> pos;
        if (img != nullptr) {
            const mtmd_image_token_pos r = mtmd_image_tokens_get_pos(img, p, (int32_t) i);
            // The batch expects the components in the order t, y, x, z, so y comes before x.
            pos = {r.t, r.y, r.x, r.z};
        } else {
            const int32_t q = p + (int32_t) i;
            pos = {q, q, q, q};
        }
        if (!batch.add_embd(slot.id, embd + i * (size_t) batch.n_embd, pos, output, true)) {
            return false;
        }
    }
    return true;
}

// Puts the rest of the prompt, text tokens and media rows alike, into the server batch. The cache
// grows in step with the batch and its size is the index of the next prompt token to handle. On
// failure the slot has been released when this returns false.
bool add_prompt_mixed(server_context & ctx, server_slot & slot) {
    server_batch & batch = ctx.batch;
    // Marks where this slot's entries begin, so that a failure can remove them without touching
    // those of other slots.
    const size_t b0 = batch.size();
    const server_task & task = *slot.task;
    server_tokens & cache = server_slot_media_cache(slot);
    const size_t n_prompt = server_tokens_size(task.tokens);
    bool ok = slot.mctx != nullptr;
    while (ok && server_tokens_size(cache) < n_prompt) {
        const size_t c = server_tokens_size(cache);
        // A token value of -1 stands for media, and the chunk that begins there is looked up by
        // its index.
        if (task.tokens.tokens[c] == -1) {
            const mtmd_input_chunk * chunk = server_tokens_find_chunk(task.tokens, c).get();
            const float * embd = slot.media_batch ? mtmd_batch_get_output_embd(slot.media_batch.get(), chunk) : nullptr;
            if (embd == nullptr) {
                int res = -1;
                // res starts as -1, so the embedding lookup after the call happens only if the
                // encoding reported success.
                ctx.slot_ops->run_long(ctx, [&] { res = encode_mtmd_chunk(slot, c); });
                embd = res == 0 ? mtmd_batch_get_output_embd(slot.media_batch.get(), chunk) : nullptr;
            }
            ok = embd != nullptr && add_media_chunk_to_batch(slot, chunk, embd, batch);
            if (ok) {
                // Moves the cache past the whole chunk, so the next round starts at the token
                // behind it.
                server_tokens_push_back_chunk(cache, chunk);
            }
        } else {
            const tarn_token t = task.tokens.tokens[c];
            // The position is counted from the cache before the token is pushed, so the push has
            // to stay at the end of this branch.
            if (!batch.add_token(slot.id, t, server_tokens_count_pos(cache, (int64_t) c), server_slot_need_embd(slot),
                                 true)) {
                NABLA_ABORT("add_ok");
            }
            // The attribute and group lists may be shorter than the prompt. Tokens beyond their
            // end keep the entry's defaults.
            if (c < task.decision.token_attrs.size()) {
                batch.entries.back().attr = task.decision.token_attrs[c];
            }
            if (c < task.decision.token_groups.size()) {
                batch.entries.back().group = task.decision.token_groups[c];
            }
            server_tokens_push_back(cache, t);
        }
    }
    if (!ok) {
        LOG_ERR("%s", "failed to process mtmd chunk\n");
        batch.keep_first(b0);
        fail_media(ctx, slot);
        return false;
    }
    return true;
}

// Either puts the whole prompt into the batch, or decodes the run of media chunks at the current
// place and stops at the first text token, which is left to the caller. media_done becomes true
// only when a chunk was decoded directly. After a false return the slot has already been released.
bool server_slot_process_media(server_context & ctx, server_slot & slot, bool split, bool & media_done) {
    media_done = false;
    const server_task & task = *slot.task;
    const size_t n_prompt = server_tokens_size(task.tokens);
    // After this path the cache covers the prompt, so the loop below has nothing to do.
    if (!split && !task.tokens.media_chunks.empty() && prompt_in_one_ubatch(ctx, slot)) {
        if (!add_prompt_mixed(ctx, slot)) {
            return false;
        }
    }
    server_tokens & cache = server_slot_media_cache(slot);
    while (server_tokens_size(cache) < n_prompt && task.tokens.tokens[server_tokens_size(cache)] == -1) {
        const size_t idx = server_tokens_size(cache);
        // Taken before the long call, so that encoding time counts as prompt time.
        ctx.t_media_step = nabla_time_us();
        int res = -1;
        int32_t n_tokens = 0;
        ctx.slot_ops->run_long(ctx, [&] { res = process_mtmd_chunk(ctx, slot, idx, n_tokens); });
        if (res != 0) {
            SLT_LOG(LOG_ERR, "process_media", slot, "failed to process mtmd chunk, res = %d\n", res);
            fail_media(ctx, slot);
            return false;
        }
        if (n_tokens > 0) {
            // The first pending tokens open the timed span and later chunks only add to it.
            // metrics_flush_prompt books and closes it.
            if (ctx.n_media_prompt_tokens == 0) {
                ctx.t_media_prompt_start = ctx.t_media_step;
            }
            ctx.n_media_prompt_tokens += (uint64_t) n_tokens;
        }
        slot.t.prompt_n += (uint64_t) n_tokens;
        // Timing of the slot must have started before its media is processed.
        if (slot.t.t_start <= 0) {
            NABLA_ABORT("t_start > 0");
        }
        slot.t.t_prompt_last = nabla_time_us();
        // Pushed only after the decode succeeded, so the cache does not claim rows that the
        // sequence lacks.
        server_tokens_push_back_chunk(cache, server_tokens_find_chunk(task.tokens, idx).get());
        media_done = true;
    }
    return true;
}
