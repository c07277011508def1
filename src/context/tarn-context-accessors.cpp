// Public accessors of an inference context.
#include "tarn-context.h"

const struct tarn_model * tarn_get_model(const struct tarn_context * ctx) { return ctx->model; }

void tarn_synchronize(struct tarn_context * ctx) { ctx->synchronize(); }

// The return value is the full number of buffer types, whatever n is, so a caller can pass null or
// a small n first, size its array from the result and call again. Entries from index n on are
// counted but not written.
size_t tarn_memory_breakdown_list(const struct tarn_context * ctx, struct tarn_memory_breakdown_entry * out, size_t n) {
    size_t i = 0;
    for (const auto & kv : tarn_memory_breakdown(ctx)) {
        if (out != nullptr && i < n) {
            out[i] = {kv.first, kv.second.model, kv.second.context, kv.second.compute};
        }
        i++;
    }
    return i;
}

uint32_t tarn_n_ctx(const struct tarn_context * ctx) { return ctx->cparams.n_ctx; }

size_t tarn_max_tensor_buft_overrides(void) { return 4096; }

uint64_t tarn_model_moe_cache_min_size(const struct tarn_model * model) { return tarn_moe_cache_min_size(*model); }

void tarn_sched_reserve(struct tarn_context * ctx) { ctx->sched_reserve(); }
