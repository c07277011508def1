// Context checkpoints of the slots: the saved sequence states that let a memory which cannot drop
// the tail of a sequence (recurrent, hybrid, sliding-window) resume from a shorter prefix, their
// thinning, the restore-point search, and the one extra checkpoint around a speculative draft.
#include "engine/server-context.h"
#include "base/server-log.h"
#include "speculative/speculative.h"

#include "nabla.h"

namespace {

double mib(size_t bytes) { return (double) bytes / 1024.0 / 1024.0; }

}   // namespace

// ---- the default sequence seam: the slot's own contexts ----

void server_slot_ops::seq_rm(server_slot & slot, int32_t p0, int32_t p1) { slot.pair().seq_rm(slot.id, p0, p1); }

// Positions in [p0, p1) move by delta, in every context the pair holds; the context shift passes a
// negative delta to close the gap it made.
void server_slot_ops::seq_add(server_slot & slot, int32_t p0, int32_t p1, int32_t delta) {
    slot.pair().seq_add(slot.id, p0, p1, delta);
}

// The copy runs through the source's pair and uses the target slot only for its id, so both slots
// must be sequences of the same contexts.
void server_slot_ops::seq_cp(server_slot & src, server_slot & dst) { src.pair().seq_cp(src.id, dst.id, -1, -1); }

// A slot without a target context reports -1, so callers can tell it from a sequence that starts
// at position 0.
int32_t server_slot_ops::seq_pos_min(const server_slot & slot) {
    return slot.ctx_tgt ? tarn_memory_seq_pos_min(tarn_get_memory(slot.ctx_tgt), slot.id) : -1;
}

int32_t server_slot_ops::seq_pos_max(const server_slot & slot) {
    return slot.ctx_tgt ? tarn_memory_seq_pos_max(tarn_get_memory(slot.ctx_tgt), slot.id) : -1;
}

bool server_slot_ops::can_shift(const server_slot & slot) {
    return slot.ctx_tgt && tarn_memory_can_shift(tarn_get_memory(slot.ctx_tgt));
}

bool server_slot_ops::has_memory(const server_slot & slot) {
    return slot.ctx_tgt && tarn_get_memory(slot.ctx_tgt) != nullptr;
}

// Without a context the answer is true, so a slot is taken as causal until a context says
// otherwise.
bool server_slot_ops::causal_attn(const server_slot & slot) {
    return slot.ctx_tgt == nullptr || tarn_get_causal_attn(slot.ctx_tgt);
}

int32_t server_slot_ops::pooling_type(const server_slot & slot) {
    return slot.ctx_tgt ? tarn_pooling_type(slot.ctx_tgt) : 0;
}

// ---- prompts ----

server_prompt server_prompt::copy() const {
    server_prompt out;
    out.tokens = server_tokens_clone(tokens);
    // Copies the list but not the saved states: its elements are the shared pointers made in
    // create_checkpoint. Erasing from one prompt's list leaves the other's intact, while a change
    // to a checkpoint itself would show in both.
    out.checkpoints = checkpoints;
    out.lora = lora;
    return out;
}

// Finds how much of a prefix of n_past entries can be reused, given that the memory's oldest
// position is pos_min. The result holds the entries to keep, the next position, and the checkpoint
// to load first, which is null when the memory can be used as it is.
server_restore_point server_prompt::find_restore_point(int32_t n_past, bool not_whole, int32_t window,
                                                       int32_t pos_min) const {
    const int32_t pos_next = server_tokens_count_pos(tokens, n_past);
    // Threshold the oldest held position must stay below. With pos_next 100, no window and
    // not_whole false it is 99: a memory starting at 0 passes, but one holding only position 99
    // does not and needs a checkpoint. With a window of 34 it drops to 67.
    const int32_t t = std::max(0, pos_next - (window >= 1 ? window - 2 : 0) - (not_whole ? 0 : 1));
    if (pos_min < t) {
        // the memory still holds every position the next token attends to
        return {n_past, pos_next, nullptr};
    }
    // New checkpoints are appended, so walking backwards tries the latest first and normally loses
    // the least work.
    for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
        const common_prompt_checkpoint & c = **it;
        SRV_LOG_AS(LOG_DBG, "find_restore", "checking checkpoint with [%d, %d] against %d...\n", c.pos_min, c.pos_max,
                   t);
        // A checkpoint reaching past pos_next would bring back state of tokens outside the prefix.
        // The test for 0 is needed because t may itself be 0, which no starting position is below.
        if (c.pos_max <= pos_next && (c.pos_min < t || c.pos_min == 0)) {
            // A one-position state such as [63, 63] resumes at 64, while [0, 63] resumes at 63.
            // The entry count is then capped by both the checkpoint's own count and the entries
            // that fit below that position.
            const int32_t p = std::min(std::max(c.pos_min + 1, c.pos_max), pos_next);
            const int32_t n = (int32_t) std::min<int64_t>(c.n_tokens, (int64_t) server_tokens_size_up_to(tokens, p));
            return {n, p, *it};
        }
    }
    // Nothing usable was found, so the prompt is processed again from its first entry.
    return {0, 0, nullptr};
}

// ---- checkpoint creation ----

void create_checkpoint(server_context & ctx, server_slot & slot, int32_t k, int32_t pos_min, int32_t pos_max) {
    const int32_t t = slot.task ? slot.task->id : -1;
    const int32_t N = ctx.params_base.ctx_checkpoints;
    const int64_t M = ctx.params_base.checkpoint_min_step;
    // The last k entries are left out of the count, so n is the prefix the saved state stands for.
    const int64_t n = (int64_t) server_tokens_size(slot.prompt.tokens) - k;
    auto & list = slot.prompt.checkpoints;

    // older tasks' checkpoints closer than M entries to a kept one go first
    if (!list.empty() && (int64_t) list.size() + 1 >= N) {
        int64_t g = -1;
        for (auto it = list.begin(); it != list.end() && (int64_t) list.size() + 1 >= N;) {
            const common_prompt_checkpoint & c = **it;
            // g is the entry count of the last one kept. With g = 1000 and M = 256, an older
            // task's checkpoint at 1256 goes and one at 1257 stays. The first in the list and
            // those of the current task stay whatever their distance.
            if (c.task_id == t || g < 0 || c.n_tokens > g + M) {
                g = c.n_tokens;
                ++it;
                continue;
            }
            SLT_LOG(LOG_INF, "create_ckpt", slot,
                    "erasing context checkpoint too close to an earlier one (pos_min = %d, pos_max = %d, n_tokens = "
                    "%lld, size = %.3f MiB)\n",
                    c.pos_min, c.pos_max, (long long) c.n_tokens, mib(c.size()));
            it = list.erase(it);
        }
    }
    // If thinning did not free enough, the front of the list goes until the new checkpoint fits
    // within N. Each is logged before the erase because c refers to the element being removed.
    while (!list.empty() && (int64_t) list.size() >= N) {
        const common_prompt_checkpoint & c = *list.front();
        SLT_LOG(LOG_WRN, "create_ckpt", slot,
                "erasing old context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, size = %.3f MiB)\n",
                c.pos_min, c.pos_max, (long long) c.n_tokens, mib(c.size()));
        list.erase(list.begin());
    }
    // Two checkpoints with the same entry count would offer the same resume point, so the new one
    // takes the older one's place.
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->n_tokens == n) {
            SLT_LOG(LOG_INF, "create_ckpt", slot, "superseding context checkpoint at n_tokens = %lld\n", (long long) n);
            it = list.erase(it);
        } else {
            ++it;
        }
    }

    auto c = std::make_shared<common_prompt_checkpoint>();
    c->task_id = t;
    c->set_range(n, pos_min, pos_max);
    c->save_tgt(slot.ctx_tgt, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    c->save_dft(slot.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    // The drafter's own state is stored beside both contexts' states, so that a restore can bring
    // all three back to the same prefix.
    if (ctx.spec) {
        common_speculative_save_state(ctx.spec.get(), slot.id, c->data_spec);
    }
    list.push_back(c);
    SLT_LOG(LOG_INF, "create_ckpt", slot,
            "created context checkpoint %d of %d (pos_min = %d, pos_max = %d, n_tokens = %lld, size = %.3f MiB)\n",
            (int) list.size(), N, pos_min, pos_max, (long long) n, mib(c->size()));
}

// ---- the speculative checkpoint ----

void server_slot_spec_ckpt_begin(server_context & ctx, server_slot & slot) {
    slot.spec_ckpt.clear();
    slot.spec_ckpt.task_id = slot.task ? slot.task->id : -1;
    slot.spec_ckpt.set_range((int64_t) server_tokens_size(slot.prompt.tokens), ctx.slot_ops->seq_pos_min(slot),
                             ctx.slot_ops->seq_pos_max(slot));
    // A draft context of kind 2 must be saved now, since after_draft loads this state before it
    // trims the sequence.
    if (ctx.ctx_dft != nullptr && ctx.seq_rm_kind_dft == 2) {
        slot.spec_ckpt.save_dft(ctx.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    }
}

// Called once the draft is in slot.spec_draft. It first takes the draft context back to its state
// before drafting, then saves whatever a partly refused draft would need for going back.
void server_slot_spec_ckpt_after_draft(server_context & ctx, server_slot & slot) {
    const size_t n_draft = slot.spec_draft.size();
    slot.t.draft_n += n_draft;
    common_prompt_checkpoint & ckpt = slot.spec_ckpt;

    if (ctx.ctx_dft != nullptr) {
        if (ctx.seq_rm_kind_dft == 2 && !ckpt.load_dft(ctx.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY)) {
            NABLA_ABORT("ckpt.load_dft(ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY)");
        }
        // Drops all the drafter added past the recorded range: with pos_max 99, everything from
        // position 100 on. This also runs for an empty draft, hence its place ahead of the early
        // return.
        if (!tarn_memory_seq_rm(tarn_get_memory(ctx.ctx_dft), slot.id, ckpt.pos_max + 1, -1)) {
            NABLA_ABORT("failed to remove sequence %d\n", slot.id);
        }
    }
    if (n_draft == 0) {
        return;
    }
    const uint32_t rs_tgt = ctx.ctx ? tarn_n_rs_seq(ctx.ctx) : 0;
    // Kind 3 needs a saved state only when the draft is longer than the count the context reports:
    // a count of 4 with 8 draft tokens saves, a count of 8 does not.
    if (ctx.seq_rm_kind_tgt == 2 || (ctx.seq_rm_kind_tgt == 3 && rs_tgt < n_draft)) {
        ckpt.save_tgt(slot.ctx_tgt, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
        SLT_LOG(LOG_DBG, "spec_ckpt", slot,
                "created speculative checkpoint (pos_min = %d, pos_max = %d, n_tokens = %d, size = %.3f MiB, draft "
                "= %.3f MiB)\n",
                ckpt.pos_min, ckpt.pos_max, (int) server_tokens_size(slot.prompt.tokens), mib(ckpt.size()),
                mib(ckpt.data_dft.size()));
    }
    const uint32_t rs_dft = ctx.ctx_dft ? tarn_n_rs_seq(ctx.ctx_dft) : 0;
    // Saved after the trim above, so the state holds no draft tokens. Kind 2 is left out because
    // begin has already saved it.
    if (ctx.ctx_dft != nullptr && ctx.seq_rm_kind_dft == 3 && rs_dft < n_draft) {
        ckpt.save_dft(ctx.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    }
}
