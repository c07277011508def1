// Which slot runs a task: the one the request asked for, else the idle slot whose cached prompt
// shares the longest prefix with the task's prompt, else the idle slot used least recently; and
// whether the chosen slot's prompt should go to the prompt cache first. Also the prompts whose
// tokenizing was left to dispatch, and the end of a slot's task (release and reset).
#pragma once

#include "engine/server-context.h"
#include "server-slot-lookups.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// What selection sees of one slot (built by get_slot_views).
using slot_candidate = server_slot_view;

struct slot_choice {
    int32_t id = -1;             // -1: no slot can take the task now
    bool update_cache = false;   // save the slot's current prompt to the prompt cache first
};

// Tokenizes a task that still carries its prompt as raw text (and media files) into its tokens,
// then drops the raw text and files. False after an error result was sent for the task.
bool tokenize_deferred_prompt(server_context & ctx, server_task & task);

// The slot for the task; `threshold` 0 switches the similarity step off. `lora` is the task's
// adapter configuration.
slot_choice select(float threshold, const std::vector<slot_candidate> & candidates, const server_task & task,
                   const std::vector<common_lora_spec> & lora);

// Idle candidates other than id_excluded: never-filled ones first, then least recently released
// first (stable); at most n of them.
std::vector<const slot_candidate *> lru_idle_slots(const std::vector<slot_candidate> & candidates, size_t n,
                                                   int32_t id_excluded);
std::vector<int32_t> lru_idle_slot_ids(const std::vector<slot_candidate> & candidates, size_t n, int32_t id_excluded);

// ---- the end of a slot's task ----

// Ends the busy slot's task (an idle slot is left alone): release time, idle state, the prompt
// dropped for task kinds whose state is not worth keeping, then the slot's release hook, the reset
// (the context's slot_env.reset when set, else reset below) and the free-slot callback. Both slot
// callbacks must be set: a missing one throws std::bad_function_call.
void release(server_context & ctx, server_slot & slot);

// Per-task fields back to their idle form; the task becomes the previous task. The cached prompt,
// its checkpoints and the memory are kept.
void reset(server_slot & slot);
