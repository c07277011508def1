// The public surface of a context beyond decoding and outputs: timings, thread pools, backend
// samplers, adapters and control vectors, the switches that change what future graphs produce,
// and read-only accessors. A setter that changes the shape of future graphs only asks for a new
// reservation; it takes effect at the next decode.
#include "loader/tarn-arch.h"
#include "tarn-context.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <exception>

// Tells whether at least one backend of this context can work directly with the memory behind a
// tensor, which may belong to another context. A null or unallocated tensor gives false, so
// callers can pass an optional tensor unchecked.
bool tarn_context::can_use_buffer(const struct nabla_tensor * t) const {
    if (t == nullptr || t->buffer == nullptr) {
        return false;
    }
    nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(t->buffer);
    for (nabla_backend_t b : backend_ptrs) {
        if (nabla_backend_supports_buft(b, buft)) {
            return true;
        }
    }
    return false;
}

// ---- timings ----

struct tarn_perf_context_data tarn_perf_context(const struct tarn_context * ctx) {
    struct tarn_perf_context_data data = {};
    // A null context yields a zeroed record, whose token counts are then 0 and not the minimum of
    // 1 used below.
    if (ctx == nullptr) {
        return data;
    }
    // Times are kept in microseconds and reported in milliseconds, so 2500 becomes 2.5.
    data.t_start_ms = 1e-3 * (double) ctx->t_start_us;
    data.t_load_ms = 1e-3 * (double) ctx->t_load_us;
    data.t_p_eval_ms = 1e-3 * (double) ctx->t_p_eval_us;
    data.t_eval_ms = 1e-3 * (double) ctx->t_eval_us;
    // at least 1 token each, so that rates computed from the record never divide by zero
    data.n_p_eval = std::max(1, ctx->n_p_eval);
    data.n_eval = std::max(1, ctx->n_eval);
    data.n_reused = std::max(0, ctx->n_reused);
    data.n_realloc_same = ctx->n_realloc_same;
    data.n_realloc_diff = ctx->n_realloc_diff;
    return data;
}

void tarn_perf_context_reset(struct tarn_context * ctx) {
    // Measurement restarts from now, while the load time is kept because loading is not repeated.
    ctx->t_start_us = nabla_time_us();
    ctx->t_p_eval_us = 0;
    ctx->t_eval_us = 0;
    ctx->n_p_eval = 0;
    ctx->n_eval = 0;
    ctx->n_reused = 0;
}

// ---- thread pools and backend samplers ----

void tarn_attach_threadpool(struct tarn_context * ctx, nabla_threadpool_t threadpool,
                            nabla_threadpool_t threadpool_batch) {
    TARN_LOG_DEBUG("%s: call\n", "attach_threadpool");
    ctx->threadpool = threadpool;
    // Without a separate batch pool, the one pool serves both roles. The context just stores the
    // handles given here.
    ctx->threadpool_batch = threadpool_batch != nullptr ? threadpool_batch : threadpool;
}

bool tarn_set_sampler(struct tarn_context * ctx, tarn_seq_id seq_id, struct tarn_sampler * sampler) {
    return ctx->set_sampler(seq_id, sampler);
}

// ---- adapters ----

int32_t tarn_set_adapters_lora(struct tarn_context * ctx, struct tarn_adapter_lora ** adapters, size_t n_adapters,
                               const float * scales) {
    NABLA_ASSERT(!(n_adapters > 0 && (adapters == nullptr || scales == nullptr)) &&
                 "invalid tarn_set_adapters_lora call");
    TARN_LOG_DEBUG("%s: adapters = %p\n", "set_adapters_lora", (void *) adapters);

    // an adapter with scale 0 contributes nothing: it is left out of the set
    tarn_adapter_loras next;
    for (size_t i = 0; i < n_adapters; i++) {
        // If an adapter is listed twice, its last non-zero scale wins. Scales {0.5, 0} for two
        // adapters leave a set with only the first one.
        if (scales[i] != 0.0f) {
            next[adapters[i]] = scales[i];
        }
    }
    TARN_LOG_DEBUG("%s: adapters = %p\n", "adapters_lora_are_same", (void *) adapters);
    // Setting the same adapters and scales again returns early, which spares a needless
    // reservation.
    if (next == ctx->loras) {
        return 0;
    }
    ctx->loras = std::move(next);
    ctx->sched_need_reserve = true;
    return 0;
}

// Passes the control vector data on to the model-specific apply step and reports 0 for success or
// -1 for failure. A new reservation is requested in both cases, so a failed call does not rely on
// the old graphs still matching.
int32_t tarn_set_adapter_cvec(struct tarn_context * ctx, const float * data, size_t len, int32_t n_embd,
                              int32_t il_start, int32_t il_end) {
    TARN_LOG_DEBUG("%s: il_start = %d, il_end = %d\n", "set_adapter_cvec", il_start, il_end);
    bool ok = false;
    try {
        ok = ctx->cvec.apply(*ctx->model, data, len, n_embd, il_start, il_end);
    } catch (const std::exception & err) {
        // a C entry point: a model whose layers have no buffer type yet is a failed call
        TARN_LOG_ERROR("%s: %s\n", "set_adapter_cvec", err.what());
    }
    ctx->sched_need_reserve = true;
    return ok ? 0 : -1;
}

// ---- graph switches ----

void tarn_set_causal_attn(struct tarn_context * ctx, bool value) {
    TARN_LOG_DEBUG("%s: value = %d\n", "set_causal_attn", (int) value);
    ctx->cparams.causal_attn = value;
}

void tarn_set_embeddings(struct tarn_context * ctx, bool value) {
    TARN_LOG_DEBUG("%s: value = %d\n", "set_embeddings", (int) value);
    // Compared before the assignment below, so that repeating the current value does not force a
    // reservation.
    if (ctx->cparams.embeddings != value) {
        ctx->sched_need_reserve = true;
    }
    ctx->cparams.embeddings = value;
}

// Switches the capture of one layer's input on or off. The id may equal the layer count, which
// gives one slot more than there are layers: with 32 layers, ids 0..32 are valid. Any other id
// aborts.
void tarn_set_embeddings_layer_inp(struct tarn_context * ctx, int32_t lid, bool enable) {
    TARN_LOG_DEBUG("%s: lid = %d, enable = %d\n", "set_embeddings_layer_inp", lid, (int) enable);
    const tarn_model & model = *ctx->model;
    if (lid < 0 || (uint32_t) lid > model.hparams.n_layer()) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "lid <= model.hparams.n_layer()");
    }
    std::vector<bool> & capture = ctx->cparams.embd_layer_inp;
    // The switch list is grown on first use, with all other layers off; it may be empty before
    // that.
    if (capture.size() < (size_t) model.hparams.n_layer() + 1) {
        capture.resize((size_t) model.hparams.n_layer() + 1, false);
    }
    capture[(size_t) lid] = enable;
    ctx->sched_need_reserve = true;
    // The device tensor is sized by the number of captured layers, so it must be rebuilt after the
    // switch above has changed.
    if (ctx->cparams.embd_layer_inp_dev) {
        ctx->layer_inp_dev_alloc();
    }
}

void tarn_set_embeddings_layer_inp_dev(struct tarn_context * ctx, bool value) {
    TARN_LOG_DEBUG("%s: value = %d\n", "set_embeddings_layer_inp_dev", (int) value);
    if (ctx->cparams.embd_layer_inp_dev != value) {
        ctx->sched_need_reserve = true;
    }
    ctx->cparams.embd_layer_inp_dev = value;
    // Runs for both values: off releases the device buffer, on allocates it. If that allocation
    // fails, the switch just set is turned off again, leaving the captures in host memory.
    ctx->layer_inp_dev_alloc();
}

void tarn_set_embeddings_nextn(struct tarn_context * ctx, bool value, bool masked) {
    TARN_LOG_DEBUG("%s: value = %d, masked = %d\n", "set_embeddings_nextn", (int) value, (int) masked);
    tarn_cparams & cp = ctx->cparams;
    // The mask matters as much as the switch itself, because it changes the number of rows that
    // output_reserve sets aside.
    if (cp.embeddings_nextn != value || cp.embeddings_nextn_masked != masked) {
        ctx->sched_need_reserve = true;
    }
    cp.embeddings_nextn = value;
    cp.embeddings_nextn_masked = masked;
    // the device rows hold every token's state: they cannot serve a masked or absent output
    if (cp.embeddings_nextn_dev && (!value || masked)) {
        cp.embeddings_nextn_dev = false;
        // With the device switch already lowered, this call only waits for pending work and frees
        // the rows.
        ctx->h_nextn_dev_alloc();
    }
}

// Moves the next-n rows to device memory or back. The result tells whether the rows now live on
// the device, so turning the feature off also returns false.
bool tarn_set_embeddings_nextn_dev(struct tarn_context * ctx, bool value) {
    TARN_LOG_DEBUG("%s: value = %d\n", "set_embeddings_nextn_dev", (int) value);
    tarn_cparams & cp = ctx->cparams;
    // Refused before any state changes: unmasked next-n output must be enabled first through
    // tarn_set_embeddings_nextn.
    if (value && (!cp.embeddings_nextn || cp.embeddings_nextn_masked)) {
        return false;
    }
    if (cp.embeddings_nextn_dev != value) {
        ctx->sched_need_reserve = true;
    }
    cp.embeddings_nextn_dev = value;
    const bool ok = ctx->h_nextn_dev_alloc();
    // The switch is part of the answer because a successful release also reports true from the
    // allocator.
    return ok && cp.embeddings_nextn_dev;
}

// Chooses the context whose next-n rows this one consumes; null removes it. The source is stored
// whatever the result is, and as a plain pointer, so it must outlive its use here. The result only
// says whether the source's device rows can be read directly at this moment, so ask again after
// the source rebuilds them.
bool tarn_set_nextn_source(struct tarn_context * ctx, struct tarn_context * source) {
    TARN_LOG_DEBUG("%s: source = %p\n", "set_nextn_source", (void *) source);
    if (ctx->cparams.ctx_state_src != source) {
        ctx->sched_need_reserve = true;
    }
    ctx->cparams.ctx_state_src = source;
    const struct nabla_tensor * t = source != nullptr ? source->h_nextn_dev : nullptr;
    // Direct use needs an MTP context, an allocated source tensor, rows exactly as wide as this
    // model's embedding, and memory one of this context's backends supports.
    return ctx->cparams.ctx_type == TARN_CONTEXT_TYPE_MTP && t != nullptr &&
           t->ne[0] == (int64_t) ctx->model->hparams.n_embd && ctx->can_use_buffer(t);
}

void tarn_set_nextn_layer_offset(struct tarn_context * ctx, int32_t offset) {
    TARN_LOG_DEBUG("%s: value = %d\n", "set_nextn_layer_offset", offset);
    ctx->cparams.nextn_layer_offset = offset;
}

// ---- read-only accessors ----

uint32_t tarn_n_batch(const struct tarn_context * ctx) { return ctx->cparams.n_batch; }
uint32_t tarn_n_ubatch(const struct tarn_context * ctx) { return ctx->cparams.n_ubatch; }
uint32_t tarn_n_ctx_seq(const struct tarn_context * ctx) { return ctx->cparams.n_ctx_seq; }
uint32_t tarn_n_seq_max(const struct tarn_context * ctx) { return ctx->cparams.n_seq_max; }
uint32_t tarn_n_rs_seq(const struct tarn_context * ctx) { return ctx->cparams.n_rs_seq; }
int32_t tarn_n_threads(const struct tarn_context * ctx) { return ctx->cparams.n_threads; }
int32_t tarn_n_threads_batch(const struct tarn_context * ctx) { return ctx->cparams.n_threads_batch; }
int32_t tarn_pooling_type(const struct tarn_context * ctx) { return ctx->cparams.pooling_type; }
bool tarn_get_causal_attn(const struct tarn_context * ctx) { return ctx->cparams.causal_attn; }

// Accepts a null context, unlike the accessors above. The memory remains owned by the context.
tarn_memory_t tarn_get_memory(const struct tarn_context * ctx) { return ctx != nullptr ? ctx->memory.get() : nullptr; }

struct tarn_context * tarn_get_ctx_other(const struct tarn_context * ctx) {
    return ctx->cparams.ctx_other;
}

// True when this draft context can read the other context's captured layer inputs straight from
// their tensor. If the other context has not allocated that tensor, can_use_buffer receives null
// and the answer is false.
bool tarn_draft_target_on_device(const struct tarn_context * ctx) {
    const tarn_context * other = ctx->cparams.ctx_other;
    return ctx->model->arch == LLM_ARCH_DFLASH && other != nullptr && ctx->can_use_buffer(other->layer_inp_dev);
}
