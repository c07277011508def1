// The generating side of a pass: draft lengths and requests, the last sampled token (and draft)
// into the batch, then after each decoded sub-batch the sampled token per slot and the
// verification of drafts with its rollback where the memory cannot drop a tail.
#include "nabla.h"
#include "engine/server-context.h"
#include "server-draft-accept.h"
#include "base/server-log.h"
#include "base/common-tokens.h"
#include "sampling/sampling.h"
#include "speculative/speculative.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

// Compared with ctx.seq_rm_kind_tgt. With this kind a rejected draft token cannot be cut off the
// end, so server_slot_spec_accept restores the checkpoint after any rejection.
constexpr int32_t SEQ_RM_WHOLE_ONLY = 2;
// With this kind a tail can be dropped, but only while the whole draft is no longer than
// tarn_n_rs_seq reports; a longer draft with a rejection goes through the checkpoint as well.
constexpr int32_t SEQ_RM_BOUNDED = 3;

// Reads the environment on each call. An unset variable, "0" or text that does not start with a
// number all mean off, since atoi gives 0 for them.
bool trace_on() {
    const char * v = std::getenv("TARN_TRACE");
    return v != nullptr && std::atoi(v) != 0;
}

// The position the next token will take, derived from the slot's whole token list. Callers must
// ask before they push the token they are placing, and again after each push.
int32_t cache_pos(const server_slot & slot) {
    return server_tokens_count_pos(slot.prompt.tokens, (int64_t) server_tokens_size(slot.prompt.tokens));
}

// row counts from the start of the decoded sub-batch, not of the whole batch. Without a context
// the text is empty, and prob stays 1 unless the request asked for probabilities and the hook
// fills them in.
token_output make_output(server_context & ctx, server_slot & slot, tarn_token id, int32_t row) {
    const server_task & task = *slot.task;
    const bool special = ctx.params_base.special || task.params.sampling.preserved_tokens.count(id) > 0;
    token_output out;
    out.tok = id;
    out.prob = 1.0f;
    out.text = ctx.ctx ? common_token_to_text(ctx.ctx, id, special) : std::string();
    if (task.params.sampling.n_probs > 0 && ctx.slot_env.populate_probs) {
        ctx.slot_env.populate_probs(slot, out, row, task.params.post_sampling_probs);
    }
    return out;
}

// The final result goes out first, while the slot still holds its task; the release comes last.
void finish(server_context & ctx, server_slot & slot) {
    if (ctx.slot_env.send_final) {
        ctx.slot_env.send_final(slot);
    }
    server_slot_release(slot, ctx.slot_env);
}

// False when the generation ended with this token.
bool emit(server_context & ctx, server_slot & slot, const token_output & out) {
    // A missing hook counts as "go on", so generation does not end here without one.
    return ctx.slot_env.add_token ? ctx.slot_env.add_token(slot, out) : true;
}

// The request's grammar failed while generating: that request ends with the caller's error
// naming the grammar's reason, and only its slot is freed; the others and the server go on.
void end_with_grammar_error(server_context & ctx, server_slot & slot, const common_grammar_error & e) {
    SLT_LOG(LOG_WRN, "sampling", slot, "grammar failed: %s\n", e.what());
    if (ctx.slot_env.send_error) {
        ctx.slot_env.send_error(*slot.task, e.what(), ERROR_TYPE_INVALID_REQUEST, slot.n_prompt_tokens(), slot.n_ctx);
    }
    // With -1 the slot matches no later sub-batch of the same pass, so server_slot_sampling_step
    // will not sample for it again.
    slot.i_batch = -1;
    server_slot_release(slot, ctx.slot_env);
}

// The kinds that move from prompt to token generation. launch_slot_with_task creates a sampler for
// the same four, and the two lists must agree: a kind listed only here would reach sampling
// without a sampler.
bool is_token_kind(server_task_type t) {
    return t == SERVER_TASK_TYPE_COMPLETION || t == SERVER_TASK_TYPE_INFILL ||
           t == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION || t == SERVER_TASK_TYPE_TTS;
}

}   // namespace

bool server_slot_ops::load_checkpoint(server_slot & slot, const common_prompt_checkpoint & ckpt, bool draft) {
    return draft ? ckpt.load_dft(slot.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY)
                 : ckpt.load_tgt(slot.ctx_tgt, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
}

// Runs per slot before server_slots_draft. It decides whether the slot joins the pass, books its
// rows in pass.room and, when the slot may speculate, fills the drafter's request. An early return
// before the push to pass.generating leaves the slot out of the pass; a later one only leaves it
// without a new draft.
void server_slot_draft_length(server_context & ctx, server_slot & slot, server_generation_pass & pass) {
    if (slot.state != SLOT_STATE_GENERATING || !slot.task) {
        return;
    }
    if (slot.task->type == SERVER_TASK_TYPE_TTS || slot.task->type == SERVER_TASK_TYPE_REALTIME_SESSION) {
        return;
    }
    // an audio stream takes part only when new rows arrived
    if (slot.has_audio_stream && slot.inp_embd.empty()) {
        return;
    }
    server_batch & batch = ctx.batch;
    // The first slot to join sets what the batch can hold; a later slot that cannot share a batch
    // with it sits this pass out.
    if (batch.slot_batched == nullptr) {
        batch.slot_batched = &slot;
    } else if (!server_slot_can_batch_with(*batch.slot_batched, slot)) {
        return;
    }
    pass.generating.push_back(&slot);
    // At least 1, so the division below cannot be by zero.
    const int32_t n_embd = std::max(batch.n_embd, 1);
    // A slot takes one row for its token or one per embedding row: 4096 floats at n_embd 1024 book
    // 4 rows.
    pass.room -= slot.inp_embd.empty() ? 1 : (int32_t) slot.inp_embd.size() / n_embd;

    if (!ctx.spec) {
        return;
    }
    // The request record outlives the pass, so the flag is cleared before any of the returns
    // below; otherwise the drafter would run again on last pass's request.
    common_speculative_seq_params(ctx.spec.get(), slot.id).drafting = false;
    if (!slot.can_speculate()) {
        return;
    }

    const int32_t n_cached = (int32_t) server_tokens_size(slot.prompt.tokens);
    // Leaves space for the sampled token and one spare cell. With n_ctx 4096 and 4000 cached
    // tokens the limit is 94, and 4000 + 1 + 94 = 4095.
    int32_t n_draft_max = slot.n_ctx - n_cached - 2;
    if (slot.n_predict != -1) {
        // A verified draft yields up to one token more than its length, so the draft may be one
        // shorter than what is left to predict. With n_predict 100 and 95 done, r is 5 and the
        // draft at most 4. An n_predict of -1 sets no bound.
        const int64_t r = (int64_t) slot.n_predict - slot.t.predicted_n;
        if (r > 0 && r - 1 < n_draft_max) {
            n_draft_max = (int32_t) (r - 1);
        }
    }
    // Such a draft is what server_slot_spec_accept left after a rollback: tokens already accepted
    // that must be decoded again. No new draft is requested for it.
    if (!slot.spec_draft.empty()) {
        // a kept draft already has its size; it must still fit
        pass.room -= (int32_t) slot.spec_draft.size();
        // Memory that cannot drop a tail could not undo a rejection without the checkpoint, so a
        // kept draft must still have one.
        if (ctx.seq_rm_kind_tgt == SEQ_RM_WHOLE_ONLY && slot.spec_ckpt.empty_tgt()) {
            NABLA_ABORT("!slot.spec_ckpt.empty()");
        }
        return;
    }
    // drafts of all generating slots share the batch: never promise more than is left
    n_draft_max = std::min(n_draft_max, pass.room);
    SLT_LOG(LOG_DBG, "get_n_draft_max", slot, "max possible draft: %d\n", n_draft_max);
    // The slot stays in pass.generating and simply decodes its single token.
    if (n_draft_max < 1) {
        return;
    }
    slot.spec_draft_q.clear();
    // Row indexes left from an earlier pass would be read as rows of this one.
    if (!slot.spec_i_batch.empty()) {
        NABLA_ABORT("slot.spec_i_batch.empty()");
    }
    // Has to precede the drafter's run; the matching step, server_slot_spec_ckpt_after_draft,
    // follows once draft lengths are final.
    server_slot_spec_ckpt_begin(ctx, slot);
    slot.spec_prompt = server_tokens_text_tokens(slot.prompt.tokens);

    const float temp = slot.task->params.sampling.temp;
    common_speculative_request & req = common_speculative_seq_params(ctx.spec.get(), slot.id);
    req.drafting = true;
    req.n_max = n_draft_max;
    // The sampled token is not in the token list yet, as handle_last_sampled_token adds it. The
    // drafter therefore gets it separately as id_last, and n_past is the position it will take.
    req.n_past = cache_pos(slot);
    req.id_last = slot.sampled;
    // The request points into the slot itself, so spec_draft, spec_prompt and spec_draft_q must
    // stay in place until server_slots_draft has run.
    req.result = &slot.spec_draft;
    req.prompt = &slot.spec_prompt;
    // Probabilities are collected only for a temperature above 0. Otherwise spec_draft_q stays
    // empty, and verification does not take the path that needs it.
    req.probs = temp > 0.0f ? &slot.spec_draft_q : nullptr;
    req.seed = slot.task->params.sampling.seed;
    req.temperature = temp;
    // Books the longest possible draft, because the real length is unknown until the drafter has
    // run; server_slots_draft recounts with the actual sizes.
    pass.room -= n_draft_max;
    pass.drafting.push_back(&slot);
}

// One drafter call serves all the requests gathered by server_slot_draft_length. It must run
// before handle_last_sampled_token puts the drafts into the batch. The drafts are then cut to the
// rows really free: with capacity 8, an empty batch and two drafting slots, 6 rows remain, so
// drafts of 4 and 4 become 4 and 2.
void server_slots_draft(server_context & ctx, server_generation_pass & pass) {
    if (!ctx.spec || pass.drafting.empty()) {
        return;
    }
    ctx.slot_ops->run_long(ctx, [&] { common_speculative_draft(ctx.spec.get()); });
    // every slot's token (or rows) first, then the drafts in slot order while room is left: a
    // batch that overflowed would fail every busy slot in the index check
    const int32_t n_embd = std::max(ctx.batch.n_embd, 1);
    int32_t free_rows = ctx.batch.capacity - (int32_t) ctx.batch.size();
    for (server_slot * s : pass.generating) {
        free_rows -= s->inp_embd.empty() ? 1 : (int32_t) s->inp_embd.size() / n_embd;
        // A slot generating with a kept draft is not in pass.drafting. Its draft is charged in
        // full and not cut.
        if (std::find(pass.drafting.begin(), pass.drafting.end(), s) == pass.drafting.end()) {
            free_rows -= (int32_t) s->spec_draft.size();
        }
    }
    for (server_slot * s : pass.drafting) {
        const size_t allowed = (size_t) std::max(free_rows, 0);
        if (s->spec_draft.size() > allowed) {
            s->spec_draft.resize(allowed);
            // The probabilities are cut along with the tokens, since verification aborts on a
            // non-empty list whose length differs from the draft's.
            if (s->spec_draft_q.size() > allowed) {
                s->spec_draft_q.resize(allowed);
            }
        }
        free_rows -= (int32_t) s->spec_draft.size();
    }
    // A separate loop, so that the checkpoint step sees the lengths after cutting.
    for (server_slot * s : pass.drafting) {
        server_slot_spec_ckpt_after_draft(ctx, *s);
    }
}

// Puts the slot's pending token, or its embedding rows, into the batch, followed by its draft. The
// token list grows in step, so on return it already contains the sampled token and the whole
// unverified draft; server_slot_spec_accept later takes the rejected part off again.
void handle_last_sampled_token(server_slot & slot, server_batch & batch) {
    // -1 means nothing has been sampled yet, as after the launch of a transcription; id 0 takes
    // its place in the batch and the token list.
    const tarn_token t = slot.sampled == -1 ? 0 : slot.sampled;
    const int32_t p = cache_pos(slot);
    const size_t d = slot.spec_draft.size();
    if (d == 0) {
        slot.i_batch = (int32_t) batch.size();
        if (slot.inp_embd.empty()) {
            batch.add_token(slot.id, t, p, true, false);
        } else {
            const int32_t n_embd = batch.n_embd;
            const int32_t m = n_embd > 0 ? (int32_t) slot.inp_embd.size() / n_embd : 0;
            // The buffer must hold at least one row and no partial row.
            if (m == 0 || (int32_t) slot.inp_embd.size() != m * n_embd) {
                NABLA_ABORT("(int32_t) inp_embd.size() == n_rows * batch.n_embd");
            }
            // Only the last row asks for output, so that is the one to sample from: with 10
            // entries in the batch and 4 rows, i_batch is 13.
            slot.i_batch = (int32_t) batch.size() + m - 1;
            for (int32_t j = 0; j < m; j++) {
                // Asked anew for each row, because the push at the end of the loop moves the
                // position on.
                const int32_t pj = cache_pos(slot);
                batch.add_embd(slot.id, slot.inp_embd.data() + (size_t) j * (size_t) n_embd, {pj, pj, pj, 0},
                               j == m - 1, false);
                // The last row's token is pushed after the branch, by the code shared with the
                // other paths, so m rows add exactly m tokens.
                if (j < m - 1) {
                    server_tokens_push_back(slot.prompt.tokens, t);
                }
            }
            // The rows are used up. The empty buffer keeps the slot out of later passes until the
            // stream delivers more.
            if (slot.has_audio_stream) {
                slot.inp_embd.clear();
            }
        }
        SLT_LOG(LOG_DBG, "handle_last", slot, "slot decode token, id=%d, n_ctx = %d, n_tokens = %d, truncated = %d\n",
                t, slot.n_ctx, (int) server_tokens_size(slot.prompt.tokens), (int) slot.truncated);
    } else {
        SLT_LOG(LOG_DBG, "handle_last", slot, "generate_draft: id=%d, #tokens=%zu, #draft=%zu, pos_next=%d\n", t,
                server_tokens_size(slot.prompt.tokens), d, p);
        if (!slot.spec_i_batch.empty()) {
            NABLA_ABORT("spec_i_batch.empty()");
        }
        // A draft of d tokens needs d + 1 output rows: the sampled token's row checks the first
        // draft token, and the last draft token's row gives a further one. With 10 entries in the
        // batch and d = 3 the rows are 10 to 13. i_batch is not set on this path.
        for (size_t j = 0; j <= d; j++) {
            slot.spec_i_batch.push_back((int32_t) (batch.size() + j));
        }
        batch.add_token(slot.id, t, p, true, false);
        for (size_t j = 0; j < d; j++) {
            batch.add_token(slot.id, slot.spec_draft[j], p + 1 + (int32_t) j, true, false);
        }
    }
    server_tokens_push_back(slot.prompt.tokens, t);
    if (d > 0) {
        server_tokens_insert(slot.prompt.tokens, slot.spec_draft);
    }
}

// Rows are indexes into the whole batch. A draft split over two sub-batches could not be verified
// in one go, so such a split is reported as an exception before any sampler state changes.
void server_slot_check_spec_rows(const server_slot & slot, int32_t off, int32_t n) {
    for (int32_t r : slot.spec_i_batch) {
        if (r < off || r >= off + n) {
            char msg[160];
            snprintf(msg, sizeof(msg), "speculative batch index %d is not inside the current sub-batch [%d, %d)", r,
                     off, off + n);
            throw std::runtime_error(msg);
        }
    }
}

// Called after each decoded sub-batch [off, off + n). It acts when the slot's output row lies in
// that range: a finished prompt either starts generating or delivers its one non-token result, and
// a generating slot without a draft samples its next token. Slots with a draft are left to
// server_slot_spec_accept.
void server_slot_sampling_step(server_context & ctx, server_slot & slot, int32_t off, int32_t n) {
    if (!slot.task) {
        return;
    }
    const server_task & task = *slot.task;
    // Comes before the range check, because a long prompt should report progress for sub-batches
    // that hold no output row of it.
    if ((slot.state == SLOT_STATE_PROCESSING_PROMPT || slot.state == SLOT_STATE_DONE_PROMPT) && task.params.stream &&
        task.params.return_progress && ctx.slot_env.send_partial) {
        ctx.slot_env.send_partial(slot, true);
    }
    if (slot.i_batch < off || slot.i_batch >= off + n) {
        return;
    }
    if (slot.state == SLOT_STATE_DONE_PROMPT) {
        if (is_token_kind(task.type)) {
            slot.state = SLOT_STATE_GENERATING;
            if (slot.can_speculate()) {
                common_speculative_begin(ctx.spec.get(), slot.id, server_tokens_text_tokens(slot.prompt.tokens));
                // A waiting draft has rows of its own, so sampling here would bypass its
                // verification.
                if (!slot.spec_draft.empty()) {
                    return;
                }
            }
        } else if (task.type == SERVER_TASK_TYPE_EMBEDDING || task.type == SERVER_TASK_TYPE_RERANK ||
                   task.type == SERVER_TASK_TYPE_DECISION) {
            // The senders read output rows by their index in the decoded sub-batch, so they get
            // that sub-batch, not the whole pass's batch.
            server_batch view;
            // Copies only this sub-batch, clamped to the entries present: off 512 and n 256 over
            // 700 entries gives entries 512 to 699.
            view.capacity = n;
            view.n_embd = ctx.batch.n_embd;
            const size_t v0 = std::min(ctx.batch.entries.size(), (size_t) off);
            const size_t v1 = std::min(ctx.batch.entries.size(), (size_t) off + (size_t) n);
            view.entries.assign(ctx.batch.entries.begin() + (std::ptrdiff_t) v0,
                                ctx.batch.entries.begin() + (std::ptrdiff_t) v1);
            if (task.type == SERVER_TASK_TYPE_EMBEDDING && ctx.slot_env.send_embedding) {
                ctx.slot_env.send_embedding(slot, view);
            } else if (task.type == SERVER_TASK_TYPE_RERANK && ctx.slot_env.send_rerank) {
                ctx.slot_env.send_rerank(slot, view);
            } else if (task.type == SERVER_TASK_TYPE_DECISION && ctx.slot_env.send_decision) {
                ctx.slot_env.send_decision(slot, view, slot.i_batch - off);
            }
            // These tasks end with their single output, so the slot is freed without a sampling
            // step.
            server_slot_release(slot, ctx.slot_env);
            slot.i_batch = -1;
            return;
        } else {
            NABLA_ABORT("slot.task->need_sampling()");
        }
    } else if (slot.state != SLOT_STATE_GENERATING || (!slot.spec_draft.empty() && slot.can_speculate())) {
        return;
    }

    // The sampler counts rows from the start of the sub-batch: i_batch 700 with off 512 is row
    // 188.
    const int32_t row = slot.i_batch - off;
    tarn_token id = -1;
    // Both calls are covered, so a grammar failure in choosing or in accepting the token ends only
    // this request.
    try {
        id = common_sampler_sample(slot.smpl.get(), ctx.ctx, row, false);
        common_sampler_accept(slot.smpl.get(), id, true);
    } catch (const common_grammar_error & e) {
        end_with_grammar_error(ctx, slot, e);
        return;
    }
    // Marks the row as used, so a later sub-batch of the pass does not sample it again.
    slot.i_batch = -1;
    slot.sampled = id;   // the next pass feeds it back

    const int64_t now = nabla_time_us();
    slot.t.predicted_n += 1;
    // The first token closes the prompt phase; its time is also where the periodic report starts.
    if (slot.t.predicted_n == 1) {
        slot.t.t_prompt_last = now;
        slot.t_last_report = now;
        slot.n_last_report = 0;
    }
    slot.t.t_gen_last = now;

    const token_output out = make_output(ctx, slot, id, row);
    if (!emit(ctx, slot, out)) {
        finish(ctx, slot);
    }
}

// Verifies a draft against the rows just decoded. Either the accepted tokens are sent out and the
// rejected tail is removed from memory, or, where the tail cannot be removed, the slot returns to
// its checkpoint and the accepted tokens become the next pass's draft. In the second case nothing
// is sent yet.
void server_slot_spec_accept(server_context & ctx, server_slot & slot, int32_t off, int32_t /*n*/) {
    if (slot.state != SLOT_STATE_GENERATING || !slot.can_speculate() || slot.spec_draft.empty() ||
        slot.spec_i_batch.empty() || !slot.task) {
        return;
    }
    const size_t d = slot.spec_draft.size();
    std::vector<int32_t> rows = std::move(slot.spec_i_batch);
    // A moved-from vector has no guaranteed content, and the next pass requires this one to be
    // empty.
    slot.spec_i_batch.clear();
    if (rows.size() != d + 1) {
        NABLA_ABORT("spec_i_batch.size() == n_draft + 1");
    }
    if (!slot.spec_draft_q.empty() && slot.spec_draft_q.size() != d) {
        NABLA_ABORT("spec_draft_q.empty() || spec_draft_q.size() == n_draft");
    }
    std::vector<int32_t> idxs;
    for (int32_t r : rows) {
        idxs.push_back(r - off);
    }
    // Verification advances the sampler, so a copy from before it is needed for the rollback.
    std::unique_ptr<common_sampler, common_sampler_deleter> kept(common_sampler_clone(slot.smpl.get()));

    const float temp = slot.task->params.sampling.temp;
    std::vector<tarn_token> accepted;
    const std::vector<double> * synth = ctx.spec ? &common_speculative_synth_accept(ctx.spec.get()) : nullptr;
    try {
        // Non-empty rates from the drafter take precedence and decide acceptance with the slot's
        // own random generator, which the launch seeded for this case.
        if (synth != nullptr && !synth->empty()) {
            accepted = accept_draft_stochastic(slot.smpl.get(), ctx.ctx, idxs, slot.spec_draft, *synth, slot.rng,
                                               slot.spec_ckpt_used);
        } else if (slot.spec_ckpt_used && temp > 0.0f) {
            // The draft consists of tokens accepted before the rollback. Drawing again at a
            // temperature above 0 could reject them, so they are taken as they are.
            accepted = accept_draft_all(slot.smpl.get(), ctx.ctx, idxs, slot.spec_draft);
        } else if (temp > 0.0f && !slot.spec_draft_q.empty()) {
            accepted =
                common_sampler_sample_drafts_probs(slot.smpl.get(), ctx.ctx, idxs, slot.spec_draft, slot.spec_draft_q);
        } else {
            accepted = common_sampler_sample_drafts(slot.smpl.get(), ctx.ctx, idxs, slot.spec_draft);
        }
    } catch (const common_grammar_error & e) {
        end_with_grammar_error(ctx, slot, e);
        return;
    }
    // Even a wholly rejected draft yields one token, the one sampled in its place.
    if (accepted.empty()) {
        NABLA_ABORT("accepted.size() >= 1");
    }

    const uint32_t n_rs = ctx.ctx ? tarn_n_rs_seq(ctx.ctx) : 0;
    // Needed only if something was rejected. For d = 4 and 3 accepted tokens, a bounded memory
    // with n_rs 3 restores, while one with n_rs 4 drops the tail. All 5 accepted means there is
    // nothing to undo.
    const bool rollback = accepted.size() < d + 1 && (ctx.seq_rm_kind_tgt == SEQ_RM_WHOLE_ONLY ||
                                                      (ctx.seq_rm_kind_tgt == SEQ_RM_BOUNDED && n_rs < (uint32_t) d));
    if (rollback) {
        if (trace_on()) {
            SLT_LOG(LOG_INF, "spec_accept", slot, "accepted %2zu/%2zu draft tokens (restore checkpoint)\n",
                    accepted.size() - 1, d);
        }
        slot.spec_ckpt_used = true;
        // Includes the token sampled in place of the first rejected one. slot.sampled is
        // unchanged, so the next pass feeds the same token again, followed by these.
        slot.spec_draft = accepted;
        const common_prompt_checkpoint & ckpt = slot.spec_ckpt;
        SLT_LOG(LOG_DBG, "spec_accept", slot,
                "restoring speculative checkpoint (pos_min = %d, pos_max = %d, size = %zu)\n", ckpt.pos_min,
                ckpt.pos_max, ckpt.size());
        if (!ctx.slot_ops->load_checkpoint(slot, ckpt, false)) {
            NABLA_ABORT("ckpt.load_tgt(slot.ctx_tgt, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY)");
        }
        if (slot.ctx_dft != nullptr && !ctx.slot_ops->load_checkpoint(slot, ckpt, true)) {
            NABLA_ABORT("ckpt.load_dft(slot.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY)");
        }
        // Memory, token list and sampler must all go back to the same point; one left behind would
        // shift the positions or the sampler's history of the repeated pass.
        ctx.slot_ops->seq_rm(slot, ckpt.pos_max + 1, -1);
        server_tokens_keep_first(slot.prompt.tokens, (size_t) ckpt.n_tokens);
        slot.smpl = std::move(kept);
        return;
    }

    if (trace_on()) {
        SLT_LOG(LOG_INF, "spec_accept", slot, "accepted %2zu/%2zu draft tokens\n", accepted.size() - 1, d);
    }
    // The drafter is told the number of accepted draft tokens, without the last one, which was
    // sampled.
    common_speculative_accept(ctx.spec.get(), slot.id, (uint16_t) (accepted.size() - 1));

    const std::vector<tarn_token> ids = std::move(accepted);
    slot.spec_draft.clear();
    int32_t c = (int32_t) ids.size() - 1;
    // Example: of 4 drafted tokens 2 were accepted and one was sampled, so 3 were sent again. The
    // repeated pass returns 4 ids, and 4 - 2 gives the 2 that were really drafted.
    if (slot.spec_ckpt_used && c > 0) {
        c = (int32_t) ids.size() - 2;   // the last re-sent token had been sampled, not drafted
    }
    slot.spec_ckpt_used = false;
    slot.t.t_gen_last = nabla_time_us();
    slot.t.draft_n_accepted += (uint64_t) c;
    slot.t.n_spec_checks += 1;
    if (slot.spec_accept_counts.empty()) {
        slot.spec_accept_counts.assign((size_t) std::max(common_speculative_n_max(ctx.spec.get()), 0), 0);
    }
    // Entry i counts the checks that accepted at least i + 1 draft tokens; c = 2 raises entries 0
    // and 1.
    for (int32_t i = 0; i < c && i < (int32_t) slot.spec_accept_counts.size(); i++) {
        slot.spec_accept_counts[(size_t) i]++;
    }

    // Replaces the draft in the list by its accepted part. The last id is held back, as it has no
    // memory cell until the next pass feeds it. Example: 100 tokens plus the sampled one and 4
    // drafted make 105; cut to 101, then 2 of 3 ids are added, giving 103.
    server_tokens_keep_first(slot.prompt.tokens, server_tokens_size(slot.prompt.tokens) - d);
    server_tokens_insert(slot.prompt.tokens, std::vector<tarn_token>(ids.begin(), ids.end() - 1));
    slot.sampled = ids.back();
    SLT_LOG(LOG_DBG, "spec_accept", slot, "add accepted tokens: sampled=%d, ids.size=%zu, n_draft=%zu\n", slot.sampled,
            ids.size(), d);
    // Must follow the list update, because cache_pos reads the list to find where the rejected
    // cells begin.
    ctx.slot_ops->seq_rm(slot, cache_pos(slot), -1);

    // Id i was decided by row idxs[i]. The count rises before each token is handed over, and when
    // one ends the generation the ids after it are not sent.
    for (size_t i = 0; i < ids.size(); i++) {
        const token_output out = make_output(ctx, slot, ids[i], idxs[i]);
        slot.t.predicted_n += 1;
        if (!emit(ctx, slot, out)) {
            finish(ctx, slot);
            return;
        }
    }
    SLT_LOG(LOG_DBG, "spec_accept", slot, "accepted %d/%d draft tokens, new n_tokens = %d\n", c, (int) d,
            (int) server_tokens_size(slot.prompt.tokens));
}
