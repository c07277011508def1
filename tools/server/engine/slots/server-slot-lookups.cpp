// Slot lookups and loading predicates the task dispatcher, loader and start-up code rely on.
#include "server-slot-lookups.h"

server_slot * get_slot_by_id(server_context & ctx, int32_t id) {
    const uint64_t n = ctx.slots.empty() ? 1 : ctx.slots.size();
    // -1 wraps to the last slot when the count is a power of two, as the id is taken unsigned.
    const uint64_t k = (uint64_t) (int64_t) id % n;
    for (auto & slot : ctx.slots) {
        if ((uint64_t) (int64_t) slot.id == k) {
            return &slot;
        }
    }
    return nullptr;
}

std::vector<server_slot_view> get_slot_views(const server_context & ctx) {
    std::vector<server_slot_view> views;
    views.reserve(ctx.slots.size());
    for (const auto & slot : ctx.slots) {
        views.push_back({slot.id, slot.task.get(), slot.state != SLOT_STATE_IDLE, slot.t_last_used, &slot.prompt});
    }
    return views;
}

tarn_context * server_context_get_ctx(const server_context & ctx) { return ctx.ctx; }

bool has_draft_model_source(const common_speculative_params & spec) {
    const common_model_source & m = spec.draft.model;
    const std::string & name = !m.hf_repo.empty() ? m.hf_repo : !m.docker_repo.empty() ? m.docker_repo : m.path;
    return !name.empty();
}

bool has_synthetic_acceptance(const common_speculative_params & spec) {
    return spec.synth_len != -1.0 || !spec.synth_rates.empty();
}
