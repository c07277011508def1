// The prompt cache: saving a slot's prompt with its sequence state, choosing and restoring the
// cached prompt that serves a new task best, and keeping the cache within its byte and token
// limits.
#include "server-prompt-cache.h"

#include "engine/server-context.h"
#include "base/server-log.h"

#include "nabla.h"

#include <algorithm>
#include <new>

namespace {

double mib(size_t bytes) { return (double) bytes / (1024.0 * 1024.0); }

double ms_since(int64_t t0_us) { return (double) (nabla_time_us() - t0_us) / 1000.0; }

// Checkpoints live outside the state buffers, so their bytes are added up on their own; leaving
// them out would let a prompt with many checkpoints slip under the byte limit.
size_t checkpoints_size(const server_prompt & p) {
    size_t n = 0;
    for (const auto & c : p.checkpoints) {
        n += c->size();
    }
    return n;
}

void remove_oldest(prompt_cache & cache, const char * what) {
    SRV_LOG_AS(LOG_WRN, "update", " - %s, removing oldest entry (size = %.3f MiB)\n", what,
               mib(cache.entries.front().size()));
    cache.entries.pop_front();
}

}   // namespace

size_t cached_prompt::size() const { return data.size() + data_dft.size() + checkpoints_size(prompt); }

size_t prompt_cache_size(const prompt_cache & cache) {
    size_t n = 0;
    for (const auto & e : cache.entries) {
        n += e.size();
    }
    return n;
}

// Refusals come first, so a prompt that is already covered or too large pushes no entry out. The
// returned pointer stays valid while other entries come and go, since std::list does not move its
// nodes. The buffers hold no state until the caller fills them.
cached_prompt * prompt_cache_alloc(prompt_cache & cache, const server_prompt & prompt, size_t state_size,
                                   size_t state_size_dft) {
    const size_t n_prompt = server_tokens_size(prompt.tokens);
    // A common prefix as long as the new prompt means the entry begins with all of it: with [1 2 3
    // 4] cached, [1 2 3] shares 3 of 3 and is skipped. The lora lists must be equal as well.
    for (const auto & e : cache.entries) {
        if (lora_lists_equal(e.prompt.lora, prompt.lora) &&
            server_tokens_common_prefix(e.prompt.tokens, prompt.tokens) == n_prompt) {
            SRV_LOG_AS(LOG_TRC, "alloc", "%s", " - prompt is already in the cache, skipping\n");
            return nullptr;
        }
    }

    const size_t needed = state_size + state_size_dft + checkpoints_size(prompt);
    if (cache.limit_size > 0 && cache.limit_size < needed) {
        SRV_LOG_AS(LOG_WRN, "alloc", " - prompt state size %.3f MiB exceeds cache size limit %.3f MiB, skipping\n",
                   mib(needed), mib(cache.limit_size));
        return nullptr;
    }

    // an entry the new prompt extends is covered by it
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        const size_t n = server_tokens_size(it->prompt.tokens);
        // The mirror of the first test: here the prefix must be as long as the entry, so [1 2]
        // goes when [1 2 3] comes in. Done before the eviction, it can spare an unrelated entry.
        if (lora_lists_equal(it->prompt.lora, prompt.lora) &&
            server_tokens_common_prefix(it->prompt.tokens, prompt.tokens) == n) {
            SRV_LOG_AS(LOG_TRC, "alloc", " - removing obsolete cached prompt with length %d\n", (int) n);
            it = cache.entries.erase(it);
        } else {
            ++it;
        }
    }

    if (cache.limit_size > 0) {
        // With a limit of 100 MiB, entries of 30, 40 and 20 and 35 needed, 125 is too much, so the
        // 30 goes and 95 fits. The check above ensures that needed fits an empty cache.
        while (!cache.entries.empty() && prompt_cache_size(cache) + needed > cache.limit_size) {
            SRV_LOG_AS(LOG_WRN, "alloc",
                       " - making room for prompt cache entry, removing oldest entry (size = %.3f MiB)\n",
                       mib(cache.entries.front().size()));
            cache.entries.pop_front();
        }
    }

    // the buffers come first, so running out of memory leaves the list as it was
    prompt_state_bytes data;
    prompt_state_bytes data_dft;
    try {
        if (cache.before_alloc) {
            cache.before_alloc(state_size + state_size_dft);
        }
        data.resize(state_size);
        data_dft.resize(state_size_dft);
    } catch (const std::bad_alloc & e) {
        SRV_LOG_AS(LOG_ERR, "alloc", "failed to allocate memory for prompt cache state: %s\n", e.what());
        // The limit drops to 40% of what the cache holds now: 1000 MiB held gives 400 MiB, and the
        // update call evicts down to it. The floor of 1 matters because 0 would mean no limit. The
        // lower value stays in force for later calls.
        cache.limit_size = std::max<size_t>(1, (size_t) (0.4 * (double) prompt_cache_size(cache)));
        SRV_LOG_AS(LOG_WRN, "alloc", " - cache size limit reduced to %.3f MiB\n", mib(cache.limit_size));
        prompt_cache_update(cache);
        return nullptr;
    }

    cache.entries.push_back(cached_prompt{prompt.copy(), std::move(data), std::move(data_dft)});
    return &cache.entries.back();
}

void prompt_cache_update(prompt_cache & cache) {
    if (cache.limit_size > 0) {
        while (!cache.entries.empty() && prompt_cache_size(cache) > cache.limit_size) {
            remove_oldest(cache, "cache size limit reached");
        }
    }

    size_t total_tokens = 0;
    for (const auto & e : cache.entries) {
        total_tokens += server_tokens_size(e.prompt.tokens);
    }
    const float bytes_per_token = (float) prompt_cache_size(cache) / (float) std::max<size_t>(total_tokens, 1);
    size_t est = cache.limit_tokens;
    if (cache.limit_size > 0) {
        // The token limit stretches to what the byte limit could hold at the present average: 4000
        // bytes over 1000 tokens is 4 per token, so a limit of 40000 bytes gives 10000 and lifts a
        // token limit of 8000 to that.
        est = std::max(cache.limit_tokens, (size_t) ((float) cache.limit_size / std::max(bytes_per_token, 1.0f)));
    }
    // Without a token limit, est is only logged. The byte loop has already made the tokens fit est
    // where the average is at least 1 byte, rounding aside, so this loop matters mostly when there
    // is no byte limit.
    if (cache.limit_tokens != 0) {
        while (!cache.entries.empty() && total_tokens > est) {
            const cached_prompt & e = cache.entries.front();
            SRV_LOG_AS(LOG_WRN, "update",
                       " - cache token limit (%zu, est: %zu) reached, removing oldest entry (size = %.3f MiB)\n",
                       cache.limit_tokens, est, mib(e.size()));
            // Subtracted before the pop, since e refers to the entry that the pop destroys.
            total_tokens -= server_tokens_size(e.prompt.tokens);
            cache.entries.pop_front();
        }
    }

    SRV_LOG_AS(LOG_TRC, "update", " - cache state: %zu prompts, %.3f MiB (limits: %.3f MiB, %zu tokens, %zu est)\n",
               cache.entries.size(), mib(prompt_cache_size(cache)), mib(cache.limit_size), cache.limit_tokens, est);
    for (const auto & e : cache.entries) {
        SRV_LOG_AS(LOG_TRC, "update", "    - prompt %p: %7d tokens, checkpoints: %2zu, %9.3f MiB\n", (const void *) &e,
                   (int) server_tokens_size(e.prompt.tokens), e.prompt.checkpoints.size(), mib(e.size()));
    }
}

bool prompt_cache_load(prompt_cache & cache, server_prompt & prompt, const server_tokens & tokens_new,
                       const std::vector<common_lora_spec> & lora, tarn_context * ctx, tarn_context * ctx_dft,
                       int32_t id_slot) {
    const int64_t t0 = nabla_time_us();
    const size_t n_new = server_tokens_size(tokens_new);
    auto ratio = [](size_t a, size_t b) { return b == 0 ? 0.0f : (float) a / (float) b; };

    // The slot's own prompt sets the mark to beat. f_keep is the share of a prompt that would be
    // reused, f_sim the share of the new tokens it covers. An empty slot or one with incompatible
    // loras leaves -1 and 0.
    float f_keep_best = -1.0f;
    float f_sim_best = 0.0f;
    const size_t n_slot = server_tokens_size(prompt.tokens);
    if (n_slot > 0 && !lora_cache_incompatible(prompt.lora, lora)) {
        const size_t lcp = server_tokens_common_prefix(prompt.tokens, tokens_new);
        f_keep_best = ratio(lcp, n_slot);
        f_sim_best = ratio(lcp, n_new);
    }
    SRV_LOG_AS(LOG_TRC, "load", " - looking for better prompt, base f_keep = %.3f, f_sim = %.3f\n", f_keep_best,
               f_sim_best);

    auto best = cache.entries.end();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        const size_t n = server_tokens_size(it->prompt.tokens);
        if (lora_cache_incompatible(it->prompt.lora, lora)) {
            SRV_LOG_AS(LOG_TRC, "load", "    - prompt with length %7zu, skipping, other lora config\n", n);
            continue;
        }
        const size_t lcp = server_tokens_common_prefix(it->prompt.tokens, tokens_new);
        // For 200 new tokens, an entry of 150 sharing 120 scores 0.8 and 0.6 and beats a slot
        // prompt of 1000 sharing 100, with 0.1 and 0.5. An entry of 1000 sharing all 200 keeps
        // only 0.2 and falls below the 0.25 floor.
        const float f_keep = ratio(lcp, n);
        const float f_sim = ratio(lcp, n_new);
        SRV_LOG_AS(LOG_TRC, "load", "    - prompt with length %7zu, lcp = %7d, f_keep = %.3f, f_sim = %.3f\n", n,
                   (int) lcp, f_keep, f_sim);
        // strictly better on both counts; a tie keeps the older candidate
        if (f_keep >= 0.25f && f_keep > f_keep_best && f_sim > f_sim_best) {
            best = it;
            f_keep_best = f_keep;
            f_sim_best = f_sim;
        }
    }
    if (best == cache.entries.end()) {
        return true;
    }

    SRV_LOG_AS(LOG_TRC, "load", " - found better prompt with f_keep = %.3f, f_sim = %.3f\n", f_keep_best, f_sim_best);

    // Out of the list before restoring: a restore that fails part-way must not leave a
    // half-released entry behind for a later task to pick.
    cached_prompt e = std::move(*best);
    cache.entries.erase(best);
    const bool full = server_tokens_common_prefix(e.prompt.tokens, tokens_new) == server_tokens_size(e.prompt.tokens);

    if (tarn_state_seq_set_data_ext(ctx, e.data.data(), e.data.size(), id_slot, 0) != e.data.size()) {
        SRV_LOG_AS(LOG_ERR, "load", "failed to restore state with size %zu\n", e.data.size());
        return false;
    }
    // Swapping with an empty temporary gives the memory back before the draft state is restored.
    prompt_state_bytes().swap(e.data);

    // An entry with a draft state cannot be restored without a draft context; that mismatch aborts
    // instead of returning false.
    if (!e.data_dft.empty()) {
        if (ctx_dft == nullptr) {
            NABLA_ABORT("ctx_dft");
        }
        if (tarn_state_seq_set_data_ext(ctx_dft, e.data_dft.data(), e.data_dft.size(), id_slot, 0) !=
            e.data_dft.size()) {
            SRV_LOG_AS(LOG_WRN, "load", "failed to restore state with size %zu\n", e.data_dft.size());
            return false;
        }
        prompt_state_bytes().swap(e.data_dft);
    }

    SRV_LOG_AS(LOG_DBG, "load", "%s", "__TEST_TAG_PROMPT_CACHE_RESTORE__\n");
    if (full) {
        SRV_LOG_AS(LOG_DBG, "load", "%s", "__TEST_TAG_PROMPT_CACHE_FULL_RESTORE__\n");
    }

    // Replaced only after the restores succeeded; on the failure paths the slot's old record is
    // still in place and no longer matches the sequence.
    prompt = std::move(e.prompt);
    SRV_LOG_AS(LOG_TRC, "load", "slot %d: prompt cache restore took %.2f ms\n", id_slot, ms_since(t0));
    return true;
}

void prompt_clear(server_context & ctx, server_slot & slot) {
    SLT_LOG(LOG_TRC, "prompt_clear", slot, "clearing prompt with %zu tokens\n", server_tokens_size(slot.prompt.tokens));
    ctx.slot_ops->seq_rm(slot, -1, -1);
    slot.prompt.clear();
}

bool prompt_save(server_slot & slot, prompt_cache & cache) {
    const size_t n_tokens = server_tokens_size(slot.prompt.tokens);
    if (n_tokens == 0 || slot.ctx_tgt == nullptr) {
        return false;
    }
    const int64_t t0 = nabla_time_us();

    // The entry's buffers are allocated to exactly these sizes, and the byte counts written are
    // compared with them afterwards.
    const size_t size = tarn_state_seq_get_size_ext(slot.ctx_tgt, slot.id, 0);
    const size_t size_dft = slot.ctx_dft ? tarn_state_seq_get_size_ext(slot.ctx_dft, slot.id, 0) : 0;
    SRV_LOG_AS(LOG_TRC, "prompt_save",
               " - saving prompt with length %d, total state size = %.3f MiB (draft: %.3f MiB)\n", (int) n_tokens,
               mib(size + size_dft), mib(size_dft));

    cached_prompt * e = prompt_cache_alloc(cache, slot.prompt, size, size_dft);
    if (e == nullptr) {
        return false;
    }

    const size_t n = tarn_state_seq_get_data_ext(slot.ctx_tgt, e->data.data(), size, slot.id, 0);
    const size_t n_dft =
        slot.ctx_dft ? tarn_state_seq_get_data_ext(slot.ctx_dft, e->data_dft.data(), size_dft, slot.id, 0) : 0;
    if (n != size || n_dft != size_dft) {
        SLT_LOG(LOG_ERR, "prompt_save", slot, "%s", "failed to save complete prompt state\n");
        // This hits the right entry because prompt_cache_alloc appended it last. Entries dropped
        // to make room for it do not come back.
        cache.entries.pop_back();
        return false;
    }
    SLT_LOG(LOG_TRC, "prompt_save", slot, "prompt cache save took %.2f ms\n", ms_since(t0));
    return true;
}

void update_prompt_cache(server_context & ctx, server_slot & slot, const server_task & task) {
    if (!ctx.prompt_cache) {
        return;
    }
    prompt_cache & cache = *ctx.prompt_cache;
    SRV_TRC("%s", "updating prompt cache\n");
    const int64_t t0 = nabla_time_us();

    // Saved before the load, which may overwrite the slot's sequence and record. A false result
    // does not stop the load. The fresh entry scores the same as the slot's prompt, so the strict
    // comparison does not pick it.
    prompt_save(slot, cache);

    const std::vector<common_lora_spec> lora = construct_task_lora_list(ctx, task);
    if (!prompt_cache_load(cache, slot.prompt, task.tokens, lora, slot.ctx_tgt, slot.ctx_dft, slot.id)) {
        SLT_LOG(LOG_WRN, "prompt_load", slot, "%s", "failed to load prompt from cache\n");
        prompt_clear(ctx, slot);
    }

    // Still needed after the load, since prompt_cache_alloc makes room by bytes but does not check
    // the token limit.
    prompt_cache_update(cache);
    SRV_TRC("prompt cache update took %.2f ms\n", ms_since(t0));
}
