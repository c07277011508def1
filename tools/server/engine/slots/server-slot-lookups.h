// Slot lookups and loading predicates of the server context.
#pragma once

#include "engine/server-context.h"

#include <cstdint>
#include <vector>

// What the slot scheduler sees of one slot.
struct server_slot_view {
    int32_t id = -1;
    const server_task * task = nullptr;
    bool busy = false;
    int64_t t_last_used = -1;   // us; -1 never used
    const server_prompt * prompt = nullptr;
};

// The slot whose id is `id` taken unsigned modulo the slot count (ids wrap around); null when
// no slot carries that id.
server_slot * get_slot_by_id(server_context & ctx, int32_t id);
std::vector<server_slot_view> get_slot_views(const server_context & ctx);
// The inference context, null before loading.
tarn_context * server_context_get_ctx(const server_context & ctx);
// A draft model is named by its hub repository, registry reference or local path.
bool has_draft_model_source(const common_speculative_params & spec);
// --spec-synth-len given, or at least one --spec-synth-rates probability.
bool has_synthetic_acceptance(const common_speculative_params & spec);
