// Decoding the pass's batch one sub-batch at a time: the model call, what its return code means
// for the slots (errors, or a retry with less), the drafters' view of the batch and the hand-over
// of a finished shared prompt to the children waiting for it.
#include "nabla.h"
#include "engine/server-context.h"
#include "base/server-log.h"
#include "engine/server-metrics.h"
#include "speculative/speculative.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

const char * const DECODE_REFERENCE = "the section \"Reporting problems\" of the project README";

// The entries [off, off + n) of the server batch as a context batch.
void fill_common_batch(const server_batch & batch, int32_t off, int32_t n, common_batch & out) {
    out.n_pos_per_embd = 4;
    for (int32_t i = off; i < off + n; i++) {
        const server_batch_entry & e = batch.entries[(size_t) i];
        // An entry with neither a token nor a row still goes in as a token. Only an embedding
        // entry hands over its whole position array; text uses the first position alone.
        if (e.token >= 0 || e.embd_row < 0) {
            out.add_token(e.token, e.pos[0], e.seq_id, e.output);
        } else {
            // A view into the shared row storage, not a copy: with n_embd 1024, row 3 starts at
            // float 3072.
            const tarn_embd_view row = {batch.rows.data() + (size_t) e.embd_row * (size_t) batch.n_embd, 1,
                                        (uint64_t) batch.n_embd};
            out.add_embd(row, e.pos.data(), e.seq_id, e.output);
        }
        // The add calls do not take these two fields, so they are set on the entry just appended.
        out.entries.back().decision_group = e.group;
        out.entries.back().type = e.attr;
    }
}

// Ends every running task after a decode that cannot be retried. The cached prompt goes too, since
// after a failed call it may no longer match the memory and must not be reused as a prefix.
void fail_busy_slots(server_context & ctx, const std::string & msg) {
    for (auto & s : ctx.slots) {
        if (!s.is_processing()) {
            continue;
        }
        // The error is sent before the release, while the slot still holds its task.
        if (s.task && ctx.slot_env.send_error) {
            ctx.slot_env.send_error(*s.task, msg, ERROR_TYPE_SERVER, s.n_prompt_tokens(), s.n_ctx);
        }
        server_slot_release(s, ctx.slot_env);
        if (ctx.slot_env.prompt_clear) {
            ctx.slot_env.prompt_clear(s);
        } else {
            ctx.slot_ops->seq_rm(s, -1, -1);
            s.prompt.clear();
        }
    }
}

// Children waiting for their parent's prompt take its finished state.
void copy_state_to_children(server_context & ctx) {
    for (auto & slot : ctx.slots) {
        if (slot.state != SLOT_STATE_DONE_PROMPT || !slot.task || !slot.task->is_parent()) {
            continue;
        }
        // Collected before any state changes, as the copying below moves each child out of the
        // waiting state this search looks for.
        std::vector<server_slot *> children;
        for (auto & c : ctx.slots) {
            if (c.state == SLOT_STATE_WAIT_OTHER && c.task && c.task->id_parent == slot.task->id) {
                children.push_back(&c);
            }
        }
        for (server_slot * child : children) {
            SLT_LOG(LOG_INF, "decode", slot, " - copying state to child %d\n", child->id);
            if (child->state != SLOT_STATE_WAIT_OTHER) {
                NABLA_ABORT("child->state == SLOT_STATE_WAIT_OTHER");
            }
            if (slot.task->n_tokens_shared != 0) {
                NABLA_ABORT("slot.task->n_tokens_shared == 0");
            }
            if (slot.state != SLOT_STATE_DONE_PROMPT) {
                NABLA_ABORT("state == SLOT_STATE_DONE_PROMPT");
            }
            // The child's old sequence is removed first, so that none of its positions mix with
            // the parent's.
            ctx.slot_ops->seq_rm(*child, -1, -1);
            ctx.slot_ops->seq_cp(slot, *child);
            // Parent and child read the same batch output, so the child can sample its first token
            // without decoding the prompt itself.
            child->i_batch = slot.i_batch;
            child->t = slot.t;
            child->prompt = slot.prompt.copy();
            server_slot_init_sampler(*child);
            // Set last, once the memory, prompt and sampler are in place.
            child->state = SLOT_STATE_DONE_PROMPT;
        }
    }
}

}   // namespace

int32_t server_slot_ops::process(server_context & ctx, int32_t off, int32_t n, bool any_output) {
    // The batch is kept between calls to save building it each time, but it is tied to a context
    // and must be rebuilt when ctx.ctx changes.
    if (!ctx.call_batch || ctx.call_batch_ctx != ctx.ctx) {
        ctx.call_batch = std::make_unique<common_batch>(ctx.ctx);
        ctx.call_batch_ctx = ctx.ctx;
    }
    common_batch & b = *ctx.call_batch;
    b.clear();
    fill_common_batch(ctx.batch, off, n, b);
    const int32_t ret = tarn_process(ctx.ctx, 1, b.get_sub_batch(0, (int32_t) b.size()));
    // Waits for the computation only when an output of this sub-batch will be read; a pure prompt
    // piece can go on without waiting.
    if (ret == 0 && any_output) {
        tarn_synchronize(ctx.ctx);
    }
    return ret;
}

// Shows the drafters the same entries the target just decoded. It needs ctx.spec to be set, which
// decode checks before calling.
bool server_slot_ops::process_speculative(server_context & ctx, int32_t off, int32_t n) {
    common_batch b;
    fill_common_batch(ctx.batch, off, n, b);
    return common_speculative_process(ctx.spec.get(), b);
}

// Decodes up to n_batch entries from off. True means the caller may move on; false means nothing
// was accepted and the same off must be tried again, with n_batch possibly halved. Errors with no
// retry end the busy tasks and throw.
bool decode(server_context & ctx, int32_t & n_batch, int32_t off) {
    SRV_LOG_AS(LOG_DBG, "decode", "n_batch (effective) = %d, off = %d\n", n_batch, off);
    ctx.t_decode_start = nabla_time_us();

    const int32_t n_total = (int32_t) ctx.batch.size();
    if (n_total == 0 || off >= n_total) {
        SRV_WRN("%s", "no tokens to decode\n");
        // Three empty calls in a row are let through and the fourth aborts, which stops a loop
        // that makes no progress. Any batch with work resets the count.
        if (++ctx.n_empty_decodes > 3) {
            NABLA_ABORT("fatal error - please provide logs and repro in %s\n", DECODE_REFERENCE);
        }
        return true;
    }
    ctx.n_empty_decodes = 0;

    // The last piece may be shorter: with 1100 entries, off 1024 and n_batch 512, n is 76.
    const int32_t n = std::min(n_batch, n_total - off);

    bool has_embd = false;
    bool any_output = false;
    for (int32_t i = off; i < off + n; i++) {
        has_embd = has_embd || ctx.batch.entries[(size_t) i].embd_row >= 0;
        any_output = any_output || ctx.batch.entries[(size_t) i].output;
    }
    // The drafters are given the same embedding rows as the target, so both models must take the
    // same input width.
    if (has_embd && ctx.model_dft != nullptr && ctx.model != nullptr &&
        tarn_model_n_embd_inp(ctx.model_dft) != tarn_model_n_embd_inp(ctx.model)) {
        SRV_ERR("%s", "unsupported batch.has_embd + spec case\n");
        throw std::runtime_error("unsupported batch.has_embd + spec case");
    }

    int32_t ret = 0;
    // The lambda writes ret by reference, so run_long has to finish the call before it returns.
    ctx.slot_ops->run_long(ctx, [&] { ret = ctx.slot_ops->process(ctx, off, n, any_output); });

    if (ret != 0) {
        std::string msg;
        if (ret == 1 && n_batch == 1) {
            msg = "Context size has been exceeded.";
        } else if (ret == -1) {
            msg = "Invalid input batch.";
        } else if (ret < -1) {
            msg = "Compute error.";
        } else if (n_batch <= 1) {
            // another positive code cannot be retried with less than one entry
            msg = "Context size has been exceeded.";
        }
        // An empty message means a positive code with n_batch above 1, the one case worth another
        // try.
        if (!msg.empty()) {
            SRV_LOG_AS(LOG_ERR, "decode", "%s off = %d, n_batch = %d, ret = %d\n", msg.c_str(), off, n_batch, ret);
            fail_busy_slots(ctx, msg);
            throw std::runtime_error(msg);
        }

        // With a unified cache, an idle slot's cached prompt is given up before the batch is made
        // smaller. One slot goes per failed call, and n_batch then stays as it was.
        server_slot * purge = nullptr;
        if (ctx.params_base.kv_unified) {
            for (auto & s : ctx.slots) {
                if (!s.is_processing() && server_tokens_size(s.prompt.tokens) > 0) {
                    purge = &s;
                    break;
                }
            }
        }
        if (purge != nullptr) {
            SRV_LOG_AS(LOG_WRN, "try_clear_idle_slots", "purging slot %d with %zu tokens\n", purge->id,
                       server_tokens_size(purge->prompt.tokens));
            if (ctx.slot_env.prompt_clear) {
                ctx.slot_env.prompt_clear(*purge);
            } else {
                ctx.slot_ops->seq_rm(*purge, -1, -1);
                purge->prompt.clear();
            }
        } else {
            // Halving leads from 512 down to 1 in nine steps; a positive code at 1 ends in the
            // error above, so the retries are finite.
            n_batch /= 2;
        }
        SRV_LOG_AS(LOG_WRN, "decode",
                   "failed to find free space in the KV cache, retrying with smaller batch size, off = %d, n_batch = "
                   "%d, ret = %d\n",
                   off, n_batch, ret);
        return false;
    }

    metrics_on_decode(ctx, off, n, any_output);

    // Runs only after the target has succeeded, so a retried piece does not reach the drafters
    // twice.
    if (ctx.spec) {
        bool ok = true;
        ctx.slot_ops->run_long(ctx, [&] { ok = ctx.slot_ops->process_speculative(ctx, off, n); });
        if (!ok) {
            SRV_ERR("%s", "failed to process speculative batch\n");
            throw std::runtime_error("failed to process speculative batch");
        }
    }

    copy_state_to_children(ctx);
    return true;
}
