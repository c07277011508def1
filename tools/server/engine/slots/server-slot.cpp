/*
 * Carries slots through a pass of the server loop: fills the shared batch, runs a step over the
 * slots, decides which tasks may share or split a batch, and ends tasks. A step that throws a
 * standard exception costs only its own slot, which gets an error result and is released while the
 * pass goes on. The paths that end a task here all lead to server_slot_release, whose reset may
 * take the task away, so whatever needs the task, such as sending an error, has to come before it.
 * In the batch, entries and embedding rows grow and shrink together, linked by a row index.
 */
#include "server-slot.h"

#include "nabla.h"
#include "base/server-log.h"

#include <stdexcept>

// Replaces the whole token object, its has_mtmd flag included; server_slot_media_cache sets that
// flag again when needed.
void server_prompt::clear() {
    tokens = server_tokens();
    checkpoints.clear();
}

// Use this for access to the cached tokens when media may be added. It only ever turns the flag
// on.
server_tokens & server_slot_media_cache(server_slot & slot) {
    if (slot.has_mtmd || slot.mctx != nullptr) {
        slot.prompt.tokens.has_mtmd = true;
    }
    return slot.prompt.tokens;
}

// Counts the task's prompt, not the cached one, and gives 0 without a task.
int32_t server_slot::n_prompt_tokens() const { return task ? (int32_t) server_tokens_size(task->tokens) : 0; }

// False means the batch is full and nothing was added.
bool server_batch::add_token(int32_t seq_id, int32_t token, int32_t pos, bool output, bool is_prompt) {
    if ((int32_t) entries.size() >= capacity) {
        return false;
    }
    // The final -1 says the entry has no embedding row, which keep_first relies on.
    entries.push_back({seq_id, token, {pos, 0, 0, 0}, output, is_prompt, 0, 0, -1});
    return true;
}

// `row` must point to n_embd floats; they are copied into the batch.
bool server_batch::add_embd(int32_t seq_id, const float * row, const std::array<int32_t, 4> & pos, bool output,
                            bool is_prompt) {
    if ((int32_t) entries.size() >= capacity) {
        return false;
    }
    // Index of the row about to be appended: with n_embd 4 and 8 floats stored it is 2.
    const int32_t r = n_embd > 0 ? (int32_t) (rows.size() / (size_t) n_embd) : 0;
    entries.push_back({seq_id, -1, pos, output, is_prompt, 0, 0, r});
    rows.insert(rows.end(), row, row + n_embd);
    return true;
}

// Example with n_embd 4 and entry rows -1, 0, 1, -1: keeping 2 entries finds row 1 as the first
// removed one and cuts `rows` to 4 floats. If no removed entry has a row, `rows` stays as it is.
void server_batch::keep_first(size_t n) {
    if (n >= entries.size()) {
        return;
    }
    // rows are stored in entry order, so the first removed row with one marks the cut
    for (size_t i = n; i < entries.size(); i++) {
        if (entries[i].embd_row >= 0) {
            rows.resize((size_t) entries[i].embd_row * (size_t) n_embd);
            break;
        }
    }
    entries.resize(n);
}

void server_batch::clear() {
    entries.clear();
    rows.clear();
    slot_batched = nullptr;
}

void server_slot_release(server_slot & slot, const server_slot_env & env) {
    if (!slot.is_processing()) {
        return;
    }
    SLT_LOG(LOG_INF, "release", slot, "stop processing: n_tokens = %d, truncated = %d\n",
            (int) server_tokens_size(slot.prompt.tokens), (int) slot.truncated);
    // The least-recently-used choice in slot selection sorts by this time.
    slot.t_last_used = nabla_time_us();
    // Set before the hooks run, so they already see an idle slot.
    slot.state = SLOT_STATE_IDLE;
    const server_task * task = slot.task.get();
    // Decided while the task is still attached. A plain completion keeps its prompt, so a later
    // task can reuse the common prefix; a child task (id_parent of 0 or more) does not.
    const bool clear =
        task != nullptr &&
        (task->id_parent >= 0 || task->type == SERVER_TASK_TYPE_EMBEDDING || task->type == SERVER_TASK_TYPE_RERANK ||
         task->type == SERVER_TASK_TYPE_REALTIME_SESSION || task->type == SERVER_TASK_TYPE_TTS);
    if (clear || slot.has_audio_stream) {
        if (env.prompt_clear) {
            env.prompt_clear(slot);
        } else {
            slot.prompt.clear();
        }
    }
    // Runs before the reset and so can still read the task and its output.
    if (slot.on_release_hook) {
        slot.on_release_hook(slot);
    }
    if (env.reset) {
        env.reset(slot);
    }
    // Runs last, so that work it starts on the freed slot is not wiped by the reset.
    if (slot.callback_on_release) {
        slot.callback_on_release(slot.id);
    }
}

namespace {

// Only exceptions derived from std::exception are caught; others leave the pass.
void run_step(server_slot & slot, const server_slot_env & env, const std::function<void(server_slot &)> & step) {
    try {
        step(slot);
    } catch (const std::exception & e) {
        SLT_LOG(LOG_ERR, "iterate", slot, "got exception: %s\n", e.what());
        if (slot.task && env.send_error) {
            // Must precede the release, whose reset may take the task from the slot.
            env.send_error(*slot.task, std::string("got exception: ") + e.what(), ERROR_TYPE_SERVER,
                           slot.n_prompt_tokens(), slot.n_ctx);
        }
        server_slot_release(slot, env);
    }
}

bool is_busy_child(const server_slot & slot) { return slot.is_processing() && slot.task && slot.task->id_parent >= 0; }

// Children read their parent's state, so parents go first whatever the slot order. Which slots are
// children is decided as the first round reaches them. Every pass iterates several times, so the
// children of a usual slot count are kept without an allocation.
template <typename At>
void iterate_slots(size_t n, At at, const server_slot_env & env, const std::function<void(server_slot &)> & step) {
    // With 70 busy children, 64 go into the array and 6 into the vector. Only the first n_children
    // array entries are set.
    constexpr size_t N_INLINE = 64;
    server_slot * children[N_INLINE];
    std::vector<server_slot *> more;
    size_t n_children = 0;
    for (size_t i = 0; i < n; i++) {
        server_slot & s = at(i);
        if (!is_busy_child(s)) {
            // Idle slots are stepped too, so the step itself has to check the state.
            run_step(s, env, step);
        } else if (n_children < N_INLINE) {
            children[n_children++] = &s;
        } else {
            more.push_back(&s);
        }
    }
    for (size_t i = 0; i < n_children; i++) {
        // Not checked again: a child whose task ended during the first round is still stepped.
        run_step(*children[i], env, step);
    }
    for (server_slot * s : more) {
        run_step(*s, env, step);
    }
}

}   // namespace

// The pointers must not be null.
void server_slots_iterate(const std::vector<server_slot *> & slots, const server_slot_env & env,
                          const std::function<void(server_slot &)> & step) {
    iterate_slots(
        slots.size(), [&](size_t i) -> server_slot & { return *slots[i]; }, env, step);
}

// The step must not add or remove slots, since references and pointers into the vector are held
// during the pass.
void server_slots_iterate(std::vector<server_slot> & slots, const server_slot_env & env,
                          const std::function<void(server_slot &)> & step) {
    iterate_slots(
        slots.size(), [&](size_t i) -> server_slot & { return slots[i]; }, env, step);
}

bool server_slot_can_batch_with(const server_slot & a, const server_slot & b) {
    if (!a.task || !b.task) {
        return false;
    }
    const auto & da = a.task->decision;
    const auto & db = b.task->decision;
    // Either task can rule out sharing, so both are checked.
    if (!da.token_attrs.empty() || !db.token_attrs.empty() || da.solo || db.solo) {
        return false;
    }
    // Equal adapter counts also make the index into b.lora valid below.
    if (a.task->type != b.task->type || a.inp_embd.size() != b.inp_embd.size() || a.lora.size() != b.lora.size()) {
        return false;
    }
    for (size_t i = 0; i < a.lora.size(); i++) {
        // Compared pair by pair with exact scales, so the same adapters in another order do not
        // match.
        if (a.lora[i].ptr != b.lora[i].ptr || a.lora[i].scale != b.lora[i].scale) {
            return false;
        }
    }
    return true;
}

// Whether the slot's prompt may be spread over several batches. Completions and other types not
// tested below always may.
bool server_slot_can_split(const server_slot & slot, const server_context_traits & traits) {
    if (!slot.task) {
        return true;
    }
    const server_task_type type = slot.task->type;
    const bool decision = type == SERVER_TASK_TYPE_DECISION;
    if (decision && !traits.causal_attn) {
        return false;
    }
    const auto & d = slot.task->decision;
    // A decision that needs none of these extra outputs splits like a completion, with or without
    // memory.
    if (decision && d.embd_pos.empty() && d.token_attrs.empty() && !d.all_outputs) {
        return true;
    }
    if (type == SERVER_TASK_TYPE_EMBEDDING || type == SERVER_TASK_TYPE_RERANK || decision) {
        if (!traits.has_memory) {
            return false;
        }
        // With memory, an embedding or rerank task splits for pooling type 3, and for type 4 only
        // under causal attention. A decision that gets this far may split whatever the pooling
        // type.
        if (traits.pooling_type == 3 || (traits.pooling_type == 4 && traits.causal_attn)) {
            return true;
        }
        return decision;
    }
    return true;
}

// For id 7 this ends task 7 and the tasks whose parent is 7. No result is sent, so any error has
// to go out before the call.
void server_slots_release_task_family(std::vector<server_slot> & slots, int32_t id_parent,
                                      const server_slot_env & env) {
    for (auto & s : slots) {
        if (s.is_processing() && s.task && (s.task->id == id_parent || s.task->id_parent == id_parent)) {
            server_slot_release(s, env);
        }
    }
}

void server_slots_release_all_with_error(std::vector<server_slot> & slots, const std::string & message,
                                         const server_slot_env & env) {
    for (auto & s : slots) {
        if (!s.is_processing()) {
            continue;
        }
        // A busy slot without a task has nobody to tell, but is still released.
        if (s.task && env.send_error) {
            env.send_error(*s.task, message, ERROR_TYPE_SERVER, s.n_prompt_tokens(), s.n_ctx);
        }
        server_slot_release(s, env);
    }
}

// Clears the sampler's state from earlier use, then replays the prompt for repetition penalties if
// the task asks for it and its type is listed.
void server_slot_init_sampler(server_slot & slot) {
    const int64_t t0 = nabla_time_us();
    if (slot.smpl) {
        common_sampler_reset(slot.smpl.get());
    }
    int n_fed = 0;
    const server_task * task = slot.task.get();
    const int n_total = task ? (int) server_tokens_size(task->tokens) : 0;
    if (task && slot.smpl && task->params.sampling.penalize_prompt &&
        (task->type == SERVER_TASK_TYPE_COMPLETION || task->type == SERVER_TASK_TYPE_INFILL ||
         task->type == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION || task->type == SERVER_TASK_TYPE_TTS)) {
        // Replays the slot's cached tokens, whereas `total` in the log counts the task's. Entries
        // of -1 hold no text token and are skipped: 5, -1, -1, 9 feeds two.
        for (const tarn_token id : slot.prompt.tokens.tokens) {
            if (id != -1) {
                common_sampler_accept(slot.smpl.get(), id, false);
                n_fed++;
            }
        }
    }
    SLT_LOG(LOG_INF, "init_sampler", slot, "init sampler, took %0.2f ms, tokens: text = %d, total = %d\n",
            (nabla_time_us() - t0) / 1000.0, n_fed, n_total);
}

bool server_slot_need_embd(const server_slot & slot) {
    if (!slot.task) {
        return false;
    }
    const server_task & t = *slot.task;
    if (t.type == SERVER_TASK_TYPE_EMBEDDING || t.type == SERVER_TASK_TYPE_RERANK) {
        return true;
    }
    // The exact opposite of the shortcut test in server_slot_can_split; a new kind of decision
    // output has to be added to both.
    return t.type == SERVER_TASK_TYPE_DECISION &&
           (!t.decision.embd_pos.empty() || !t.decision.token_attrs.empty() || t.decision.all_outputs);
}
