#pragma once
// A multimodal context around a hand-made generation model (gen-graph-model.h): the model as its
// generation model, CPU-only backends and the generation sub-context, warm-up skipped so that a
// test's stub builders see only the graphs its requests build. Free of the test framework, so
// benchmarks share it.
#include "gen-graph-model.h"
#include "base/mtmd-backends.h"
#include "context/mtmd-context.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <memory>
#include <utility>

namespace tarn_test {

// Takes the model out of m (upload it first).
inline std::unique_ptr<mtmd_context> gen_context_over(gen_graph_model & m, int32_t n_threads = 2) {
    auto ctx = std::make_unique<mtmd_context>();
    m.model.modality = MTMD_MODALITY_GEN_AUDIO;
    ctx->model_gen = std::make_unique<mtmd_model>(std::move(m.model));
    ctx->n_threads = n_threads;
    ctx->backends = std::make_unique<mtmd_backends>(nullptr, n_threads, (size_t) ctx->model_gen->max_graph_nodes);
    ctx->ctx_gen = std::make_unique<mtmd_subctx>(*ctx->model_gen, *ctx->backends, mtmd_subctx_params());
    ctx->ctx_gen->warmed_up = true;
    return ctx;
}

}   // namespace tarn_test
