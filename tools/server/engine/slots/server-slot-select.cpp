// Choosing the slot for a task and tokenizing prompts left to dispatch.
#include "server-slot-select.h"

#include "base/server-common.h"
#include "base/server-log.h"

#include <algorithm>
#include <stdexcept>
#include <string>

// With a media context the raw text and files are tokenized together; without one the text has to
// be valid JSON, since it is parsed before tokenizing. The raw fields are dropped only after
// tokenizing succeeded, so a failed task still holds its text when the error is sent.
bool tokenize_deferred_prompt(server_context & ctx, server_task & task) {
    try {
        if (ctx.mctx.ptr != nullptr) {
            task.tokens =
                tokenize_prompt_with_media(ctx.mctx.ptr, task.prompt_text, task.files, &ctx.media_params, false);
        } else {
            const common_json prompt = common_json::parse(task.prompt_text);
            std::vector<server_tokens> prompts =
                tokenize_input_prompts(ctx.vocab, nullptr, prompt, true, true, nullptr);
            // Only the first prompt is taken. at() throws on an empty list, which ends in the
            // catch below like any other bad input.
            task.tokens = std::move(prompts.at(0));
        }
        task.prompt_text.clear();
        task.files.clear();
        // Cleared together with the text: a second pass would find nothing left to tokenize.
        task.tokenize_on_dispatch = false;
        return true;
    } catch (const std::exception & e) {
        // send_error is optional, so without it the caller learns of the failure from the return
        // value alone.
        if (ctx.slot_env.send_error) {
            ctx.slot_env.send_error(task, std::string("Failed to format input: ") + e.what(),
                                    ERROR_TYPE_INVALID_REQUEST, 0, 0);
        }
        return false;
    }
}

// The result points into `candidates`, which must outlive it and stay unchanged. For A (prompt,
// last used 50), B (empty, 90) and C (prompt, 20) the order is B, C, A.
std::vector<const slot_candidate *> lru_idle_slots(const std::vector<slot_candidate> & candidates, size_t n,
                                                   int32_t id_excluded) {
    std::vector<const slot_candidate *> idle;
    for (const auto & c : candidates) {
        if (!c.busy && c.id != id_excluded) {
            idle.push_back(&c);
        }
    }
    const auto is_empty = [](const slot_candidate * c) {
        return c->prompt == nullptr || server_tokens_size(c->prompt->tokens) == 0;
    };
    // an empty slot loses nothing when taken, so it goes before any slot still holding a prompt
    std::stable_sort(idle.begin(), idle.end(), [&](const slot_candidate * a, const slot_candidate * b) {
        const bool ea = is_empty(a);
        const bool eb = is_empty(b);
        if (ea != eb) {
            return ea;
        }
        // A slot never used has time -1 and so sorts ahead of a used one within its group.
        return a->t_last_used < b->t_last_used;
    });
    if (idle.size() > n) {
        idle.resize(n);
    }
    return idle;
}

// Returns ids instead of pointers, so the result stays usable after `candidates` is gone.
std::vector<int32_t> lru_idle_slot_ids(const std::vector<slot_candidate> & candidates, size_t n, int32_t id_excluded) {
    std::vector<int32_t> ids;
    for (const slot_candidate * c : lru_idle_slots(candidates, n, id_excluded)) {
        ids.push_back(c->id);
    }
    return ids;
}

// Three steps, each leaving `chosen` for the next: requested id, prompt similarity, least recent
// use. An id that no candidate carries does not fail the task; it falls through to the last step.
slot_choice select(float threshold, const std::vector<slot_candidate> & candidates, const server_task & task,
                   const std::vector<common_lora_spec> & lora) {
    const slot_candidate * chosen = nullptr;
    // -1 means no slot was requested. Other negative ids do count as a request: -2 among 4
    // candidates wraps to slot 2.
    const bool by_id = task.id_slot != -1;
    int32_t id_requested = -1;

    if (by_id && !candidates.empty()) {
        // ids wrap around, taken unsigned as get_slot_by_id does
        id_requested = (int32_t) ((uint64_t) (int64_t) task.id_slot % (uint64_t) candidates.size());
        for (const auto & c : candidates) {
            if (c.id == id_requested) {
                chosen = &c;
                break;
            }
        }
        if (chosen != nullptr && chosen->busy) {
            // A busy requested slot is returned as it is, with no switch to another one, so a
            // returned id does not promise an idle slot.
            return {chosen->id, false};
        }
        if (chosen != nullptr) {
            SLT_LOG(LOG_INF, "select", *chosen, "selected slot by id (%d)\n", chosen->id);
        }
    }

    bool update_cache = false;
    const size_t n_task = server_tokens_size(task.tokens);

    if (threshold != 0.0f) {
        float sim_best = 0.0f;
        for (const auto & c : candidates) {
            // With a requested slot this loop cannot pick another one; it only measures how much
            // of that slot's prompt would be reused.
            if (by_id && c.id != id_requested) {
                continue;
            }
            if (c.busy) {
                SLT_LOG(LOG_TRC, "select", c, " - skipping, is_processing = %d\n", 1);
                continue;
            }
            const size_t n_slot = c.prompt != nullptr ? server_tokens_size(c.prompt->tokens) : 0;
            if (n_slot == 0) {
                SLT_LOG(LOG_TRC, "select", c, "%s", " - skipping, slot is empty\n");
                continue;
            }
            // n_slot is above zero here, so the prompt pointer is known to be set.
            if (lora_cache_incompatible(c.prompt->lora, lora)) {
                SLT_LOG(LOG_TRC, "select", c, "%s", " - skipping, other lora config\n");
                continue;
            }
            const size_t lcp = server_tokens_common_prefix(c.prompt->tokens, task.tokens);
            // The shared prefix as a share of the task's prompt: 60 common tokens of 100 give 0.6.
            // An empty task prompt gives 0 and never wins.
            const float sim = n_task > 0 ? (float) lcp / (float) n_task : 0.0f;
            SLT_LOG(LOG_TRC, "select", c, " - checking sim = %.3f (%zu/%zu) > %.3f\n", sim, lcp, n_task, threshold);
            // strictly greater: on ties the earlier slot stays
            if (sim > sim_best && sim > threshold) {
                chosen = &c;
                sim_best = sim;
            }
        }
        if (chosen != nullptr) {
            const size_t n_slot = chosen->prompt != nullptr ? server_tokens_size(chosen->prompt->tokens) : 0;
            // the share of the slot's prompt that survives; an empty slot loses nothing
            const float f_keep = n_slot > 0 ? (float) n_task * sim_best / (float) n_slot : 1.0f;
            if (!by_id) {
                SLT_LOG(LOG_INF, "select", *chosen,
                        "selected slot by LCP similarity, f_sim_best = %.3f (> %.3f thold), f_keep = %.3f\n", sim_best,
                        threshold, f_keep);
            }
            update_cache = f_keep < 0.5f;
        }
    }

    if (chosen == nullptr) {
        // No slot is excluded by -1, as real ids start at 0.
        const auto lru = lru_idle_slots(candidates, 1, -1);
        if (lru.empty()) {
            return {-1, false};
        }
        chosen = lru.front();
        SLT_LOG(LOG_INF, "select", *chosen, "selected slot by LRU, n_tokens = %d, t_last = %lld\n",
                chosen->prompt != nullptr ? (int) server_tokens_size(chosen->prompt->tokens) : 0,
                (long long) chosen->t_last_used);
        update_cache = true;
    }

    // These two task types never ask for the save, whichever step chose the slot.
    if (task.type == SERVER_TASK_TYPE_EMBEDDING || task.type == SERVER_TASK_TYPE_RERANK) {
        update_cache = false;
    }
    return {chosen->id, update_cache};
}
