// The prompt cache: whole sequence states of prompts the slots processed, kept in host memory so
// that a later task whose prompt starts like one of them can resume from its state instead of
// decoding the shared prefix again. Bounded by bytes and by tokens; the oldest entries go first.
#pragma once

#include "engine/slots/server-slot.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <new>
#include <utility>
#include <vector>

struct server_context;

// Buffers of serialised states: uninitialised, huge-page backed (common-batch.h).
using prompt_state_bytes = common_state_bytes;

// One saved prompt: its record and the serialised sequence states of the main and draft contexts.
struct cached_prompt {
    server_prompt prompt;
    prompt_state_bytes data;       // main context
    prompt_state_bytes data_dft;   // draft context; empty without one

    // Both buffers and the checkpoints' bytes.
    size_t size() const;
};

struct prompt_cache {
    std::list<cached_prompt> entries;   // oldest first, newest last
    size_t limit_size = 0;              // bytes; 0: no byte limit
    size_t limit_tokens = 0;            // 0: no token limit

    // Called with the bytes about to be allocated for a new entry; a std::bad_alloc thrown here
    // counts as memory running out (tests act it out this way).
    std::function<void(size_t)> before_alloc;

    prompt_cache(size_t limit_size, size_t limit_tokens) : limit_size(limit_size), limit_tokens(limit_tokens) {}

    size_t n_entries() const { return entries.size(); }
};

// A new entry at the end holding a copy of the prompt record and buffers of the given sizes, after
// dropping what it makes obsolete and what the byte limit needs; null when the prompt is already
// covered by an entry, cannot fit the limit, or memory ran out (which lowers the limit).
cached_prompt * prompt_cache_alloc(prompt_cache & cache, const server_prompt & prompt, size_t state_size,
                                   size_t state_size_dft);

// Restores into the slot's sequence the entry that keeps more of itself and covers more of the new
// tokens than the slot's own prompt does; true when the slot keeps its prompt or took an entry's.
// False when a restore failed; the entry is gone from the cache then and the sequence must be
// cleared by the caller.
bool prompt_cache_load(prompt_cache & cache, server_prompt & prompt, const server_tokens & tokens_new,
                       const std::vector<common_lora_spec> & lora, tarn_context * ctx, tarn_context * ctx_dft,
                       int32_t id_slot);

// Enforces the byte and token limits, oldest first, and logs what the cache holds.
void prompt_cache_update(prompt_cache & cache);

// Sum of the entries' sizes.
size_t prompt_cache_size(const prompt_cache & cache);

// Removes the slot's whole sequence from the memory (through the context's sequence seam) and
// empties its prompt record.
void prompt_clear(server_context & ctx, server_slot & slot);

// Saves the slot's prompt and its sequence state as a new cache entry; false when nothing was saved.
bool prompt_save(server_slot & slot, prompt_cache & cache);

// Before a task runs on a slot whose prompt differs from the task's: the slot's prompt goes into
// the cache and the best cached prompt for the task comes back into the slot.
void update_prompt_cache(server_context & ctx, server_slot & slot, const server_task & task);

// The search for a context checkpoint inside a prompt is server_prompt::find_restore_point
// (server-slot.h); it returns {n_past, pos_next, checkpoint}.
