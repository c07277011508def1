// The public setters and accessors of a context: timings right after construction and after a
// reset, thread pools, backend samplers, LoRA adapter sets and control vectors, the graph switches
// and which of them ask for a new reservation, and the read-only accessors.
#include "memory-module-recorder.h"
#include "nabf-writer.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

class ContextSetters : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = load_model_quietly(tarn_model_writer("tarn", 2, 4, 64));
        ASSERT_TRUE(model_);
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 256;
        p.n_batch = 128;
        p.n_ubatch = 64;
        p.n_seq_max = 2;
        // The two thread counts differ, as do the context and batch sizes above, so an accessor
        // that returns its neighbour's field fails in Accessors.
        p.n_threads = 3;
        p.n_threads_batch = 5;
        // no test here reads the memory
        ctx_.reset(init_with_recorded_memory(model_.get(), p));
        ASSERT_TRUE(ctx_);
        ctx_->sched_need_reserve = false;
    }

    tarn_context * ctx() { return ctx_.get(); }
    // Whether the calls since the last look asked for a reservation (and forget it).
    bool reserve_asked() {
        // Reading also clears, so a second look with no setter in between gives false. A request
        // that a test doesn't look at stays pending and shows up in its next check.
        const bool r = ctx_->sched_need_reserve;
        ctx_->sched_need_reserve = false;
        return r;
    }

    // Members are destroyed in reverse order: the context goes before the model it was made from,
    // and the model before the class table. Keep this order when adding members.
    stand_in_classes classes_{{LLM_ARCH_TARN}, &stand_in_arch_model::make};
    stand_in_model_handle model_;
    stand_in_context_handle ctx_;
};

}   // namespace

TEST_F(ContextSetters, PerformanceRecord) {
    // A null context is accepted and gives an all-zero record, so even the counts that are at
    // least 1 for a real context are 0 here.
    const tarn_perf_context_data none = tarn_perf_context(nullptr);
    EXPECT_EQ(none.n_p_eval, 0);
    EXPECT_EQ(none.n_eval, 0);
    EXPECT_EQ(none.t_start_ms, 0.0);

    // the token counts report at least 1 so that rates never divide by zero
    tarn_perf_context_data d = tarn_perf_context(ctx());
    EXPECT_EQ(d.n_p_eval, 1);
    EXPECT_EQ(d.n_eval, 1);
    EXPECT_EQ(d.n_reused, 0);
    EXPECT_GT(d.t_start_ms, 0.0);

    // The counters are set by hand, so no decoding is needed. 4500 microseconds must come back as
    // 4.5 milliseconds, and 12 and 3 are above the minimum of 1, so they come back unchanged.
    ctx()->n_p_eval = 12;
    ctx()->n_eval = 3;
    ctx()->n_reused = 2;
    ctx()->t_eval_us = 4500;
    ctx()->n_realloc_same = 7;
    d = tarn_perf_context(ctx());
    EXPECT_EQ(d.n_p_eval, 12);
    EXPECT_EQ(d.n_eval, 3);
    EXPECT_EQ(d.n_reused, 2);
    EXPECT_DOUBLE_EQ(d.t_eval_ms, 4.5);

    const int64_t start_before = ctx()->t_start_us;
    tarn_perf_context_reset(ctx());
    d = tarn_perf_context(ctx());
    // The counters are zero again after the reset and are therefore reported as 1, while n_reused
    // has no such minimum and reads 0.
    EXPECT_EQ(d.n_p_eval, 1);
    EXPECT_EQ(d.n_eval, 1);
    EXPECT_EQ(d.n_reused, 0);
    EXPECT_EQ(d.t_eval_ms, 0.0);
    // The reset leaves this counter alone: the 7 set above survives.
    EXPECT_EQ(d.n_realloc_same, 7);
    // Equality is allowed because the reset may fall within the same microsecond as the earlier
    // reading.
    EXPECT_GE(ctx()->t_start_us, start_before);
}

TEST_F(ContextSetters, ThreadPools) {
    // The two ints only lend distinct addresses to compare. They are not thread pools, so nothing
    // may be computed on this context while they are attached.
    int a = 0;
    int b = 0;
    auto * pa = reinterpret_cast<nabla_threadpool_t>(&a);
    auto * pb = reinterpret_cast<nabla_threadpool_t>(&b);
    tarn_attach_threadpool(ctx(), pa, pb);
    EXPECT_EQ(ctx()->threadpool, pa);
    EXPECT_EQ(ctx()->threadpool_batch, pb);
    // Without a batch pool the first pool serves both roles, so threadpool_batch becomes pa and
    // doesn't keep the earlier pb.
    tarn_attach_threadpool(ctx(), pa, nullptr);
    EXPECT_EQ(ctx()->threadpool, pa);
    EXPECT_EQ(ctx()->threadpool_batch, pa);
    tarn_attach_threadpool(ctx(), nullptr, nullptr);
    EXPECT_EQ(ctx()->threadpool_batch, nullptr);
}

TEST_F(ContextSetters, BackendSamplers) {
    // removing the sampler of a sequence that has none changes nothing
    EXPECT_TRUE(tarn_set_sampler(ctx(), 1, nullptr));
    EXPECT_FALSE(reserve_asked());

    // a sampler that is not a chain cannot run on the backend
    tarn_sampler * greedy = tarn_sampler_init_greedy();
    {
        // The capture lives only in this block, so the list of warnings holds just what this one
        // call logged.
        tarn_log_capture log;
        EXPECT_FALSE(tarn_set_sampler(ctx(), 1, greedy));
        EXPECT_EQ(log.warnings(),
                  std::vector<std::string>{"set_sampler: sampler '" + std::string(tarn_sampler_get_name(greedy)) +
                                           "' for seq_id = 1, cannot be offloaded to the backend\n"});
    }
    // The refused sampler was not stored in the context, so the test still owns it and frees it
    // itself.
    EXPECT_TRUE(ctx()->samplers.empty());
    tarn_sampler_free(greedy);

    // an attached chain is removed by a null sampler, which asks for a reservation
    tarn_sampler * chain = tarn_sampler_chain_init({true});
    tarn_sampler_chain_add(chain, tarn_sampler_init_greedy());
    // Put straight into the map, past tarn_set_sampler, so the removal is tested without depending
    // on whether the backend would accept this chain.
    ctx()->samplers[1] = chain;
    EXPECT_TRUE(tarn_set_sampler(ctx(), 1, nullptr));
    EXPECT_TRUE(ctx()->samplers.empty());
    EXPECT_TRUE(reserve_asked());
    // Removal only takes the chain out of the map and doesn't free it. The caller does that, and
    // only after the context has let go of it.
    tarn_sampler_free(chain);
}

TEST_F(ContextSetters, LoraAdapterSets) {
    // The set is keyed by adapter address, so adapters without tensors are enough. Both die before
    // the fixture's context does, and the test ends with an empty set, so no stale address is left
    // behind.
    tarn_adapter_lora a(model_.get());
    tarn_adapter_lora b(model_.get());
    tarn_adapter_lora * both[] = {&a, &b};
    const float scales[] = {1.0f, 0.5f};

    EXPECT_EQ(tarn_set_adapters_lora(ctx(), both, 2, scales), 0);
    EXPECT_TRUE(reserve_asked());
    EXPECT_EQ(ctx()->loras.size(), 2u);
    // the same adapters with the same scales: one reservation only
    EXPECT_EQ(tarn_set_adapters_lora(ctx(), both, 2, scales), 0);
    EXPECT_FALSE(reserve_asked());

    // Only the scale of b changes, from 0.5 to 0.25. The adapters are the same, yet this counts as
    // a different set and needs a new reservation.
    const float other[] = {1.0f, 0.25f};
    EXPECT_EQ(tarn_set_adapters_lora(ctx(), both, 2, other), 0);
    EXPECT_TRUE(reserve_asked());
    EXPECT_EQ(ctx()->loras.at(&b), 0.25f);

    // scale 0 leaves an adapter out; alone it clears the set
    const float drop_b[] = {1.0f, 0.0f};
    EXPECT_EQ(tarn_set_adapters_lora(ctx(), both, 2, drop_b), 0);
    EXPECT_TRUE(reserve_asked());
    EXPECT_EQ(ctx()->loras.size(), 1u);
    EXPECT_EQ(ctx()->loras.count(&b), 0u);
    tarn_adapter_lora * only_b[] = {&b};
    const float zero[] = {0.0f};
    // Each call replaces the whole set. Here a is not named at all and is dropped as well, which
    // is why the set ends up empty and not with a alone.
    EXPECT_EQ(tarn_set_adapters_lora(ctx(), only_b, 1, zero), 0);
    EXPECT_TRUE(ctx()->loras.empty());
    EXPECT_TRUE(reserve_asked());
    // An empty set replaced by an empty one is no change, so no reservation is asked for. Null
    // arrays are fine with a count of 0.
    EXPECT_EQ(tarn_set_adapters_lora(ctx(), nullptr, 0, nullptr), 0);
    EXPECT_FALSE(reserve_asked());
}

// A model whose layers have no buffer type gives -1 with the reason, not an exception.
TEST_F(ContextSetters, ControlVectorOnAModelWithoutLayerBuffers) {
    std::vector<float> data(64, 0.5f);
    tarn_log_capture log;
    // The adapter's own apply() throws std::runtime_error when no buffer type fits a layer; this
    // call turns that into the return value and a single error line.
    EXPECT_EQ(tarn_set_adapter_cvec(ctx(), data.data(), data.size(), 64, 1, 1), -1);
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR).size(), 1u);
}

TEST(ContextSettersCvec, ControlVector) {
    stand_in_classes classes({LLM_ARCH_TARN}, &stand_in_weights_model::make);
    stand_in_weights_shape shape;
    // Layer 0 takes no control vector, so three layers leave layers 1 and 2 to fill, hence the 2 *
    // 256 values below.
    shape.n_layer = 3;
    stand_in_model_handle model = load_model_quietly(stand_in_weights_writer(shape));
    ASSERT_TRUE(model);
    tarn_log_capture quiet;
    stand_in_context_handle ctx(tarn_init_from_model(model.get(), tarn_context_default_params()));
    ASSERT_TRUE(ctx);
    ctx->sched_need_reserve = false;

    // n_embd values per layer from layer 1 on
    std::vector<float> data(2 * 256);
    // Every value is its own index: layer 1 gets 0 to 255 and layer 2 gets 256 to 511, so a wrong
    // offset shows up in the comparison for layer 2.
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (float) i;
    }
    EXPECT_EQ(tarn_set_adapter_cvec(ctx.get(), data.data(), data.size(), 256, 1, 2), 0);
    EXPECT_TRUE(ctx->sched_need_reserve);
    EXPECT_EQ(ctx->cvec.il_start, 1);
    EXPECT_EQ(ctx->cvec.il_end, 2);
    std::vector<float> got(256);
    nabla_backend_tensor_get(ctx->cvec.tensor_for(2), got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, std::vector<float>(data.begin() + 256, data.end()));

    // The width must equal the model's 256; with 128 the call fails.
    EXPECT_EQ(tarn_set_adapter_cvec(ctx.get(), data.data(), data.size(), 128, 1, 2), -1);
    // Null data switches the control vector off. That counts as success, and the start of the
    // range becomes -1.
    EXPECT_EQ(tarn_set_adapter_cvec(ctx.get(), nullptr, 0, 256, 0, 0), 0);
    EXPECT_EQ(ctx->cvec.il_start, -1);
}

TEST_F(ContextSetters, GraphSwitches) {
    struct switch_case {
        const char * name;
        std::function<void(tarn_context *)> call;
        bool reserve;
        std::function<bool(const tarn_cparams &)> holds;
    };
    // The rows run in order on one context and build on each other. The unchanged rows need the
    // row before them, and the on-device request is refused only because an earlier row left
    // masking on. The last row returns false and still stores the source and asks for a
    // reservation.
    const std::vector<switch_case> cases = {
        {"causal attention never reserves", [](tarn_context * c) { tarn_set_causal_attn(c, false); }, false,
         [](const tarn_cparams & p) { return !p.causal_attn; }},
        {"embeddings on", [](tarn_context * c) { tarn_set_embeddings(c, true); }, true,
         [](const tarn_cparams & p) { return p.embeddings; }},
        {"embeddings unchanged", [](tarn_context * c) { tarn_set_embeddings(c, true); }, false,
         [](const tarn_cparams & p) { return p.embeddings; }},
        {"layer input 2 captured", [](tarn_context * c) { tarn_set_embeddings_layer_inp(c, 2, true); }, true,
         [](const tarn_cparams & p) { return p.embd_layer_inp.size() >= 3 && p.embd_layer_inp[2]; }},
        {"next-n states masked", [](tarn_context * c) { tarn_set_embeddings_nextn(c, true, true); }, true,
         [](const tarn_cparams & p) { return p.embeddings_nextn && p.embeddings_nextn_masked; }},
        {"next-n unchanged", [](tarn_context * c) { tarn_set_embeddings_nextn(c, true, true); }, false,
         [](const tarn_cparams & p) { return p.embeddings_nextn; }},
        // kept on the device only when every token's state is produced: refused, nothing changes
        {"next-n on the device refused while masked",
         [](tarn_context * c) { EXPECT_FALSE(tarn_set_embeddings_nextn_dev(c, true)); }, false,
         [](const tarn_cparams & p) { return !p.embeddings_nextn_dev; }},
        {"next-n block offset", [](tarn_context * c) { tarn_set_nextn_layer_offset(c, 1); }, false,
         [](const tarn_cparams & p) { return p.nextn_layer_offset == 1; }},
        {"next-n source of a context that is not MTP",
         [](tarn_context * c) { EXPECT_FALSE(tarn_set_nextn_source(c, c)); }, true,
         [](const tarn_cparams & p) { return p.ctx_state_src != nullptr; }},
    };
    for (const switch_case & c : cases) {
        SCOPED_TRACE(c.name);
        c.call(ctx());
        // This must run for every row, even where no request is expected, because it also clears
        // the flag for the next row.
        EXPECT_EQ(reserve_asked(), c.reserve);
        EXPECT_TRUE(c.holds(ctx()->cparams));
    }
}

TEST_F(ContextSetters, Accessors) {
    EXPECT_EQ(tarn_n_ctx(ctx()), ctx()->cparams.n_ctx);
    // The context may be larger than the 256 asked for, so only a lower bound is checked, while
    // the batch sizes must come back exactly.
    EXPECT_GE(tarn_n_ctx(ctx()), 256u);
    EXPECT_EQ(tarn_n_batch(ctx()), 128u);
    EXPECT_EQ(tarn_n_ubatch(ctx()), 64u);
    EXPECT_EQ(tarn_n_seq_max(ctx()), 2u);
    EXPECT_EQ(tarn_n_ctx_seq(ctx()), ctx()->cparams.n_ctx_seq);
    EXPECT_EQ(tarn_n_rs_seq(ctx()), ctx()->cparams.n_rs_seq);
    EXPECT_EQ(tarn_n_threads(ctx()), 3);
    EXPECT_EQ(tarn_n_threads_batch(ctx()), 5);
    EXPECT_EQ(tarn_pooling_type(ctx()), ctx()->cparams.pooling_type);
    EXPECT_TRUE(tarn_get_causal_attn(ctx()));
    EXPECT_EQ(tarn_get_memory(ctx()), ctx()->memory.get());
    EXPECT_EQ(tarn_get_memory(nullptr), nullptr);
    EXPECT_EQ(tarn_get_model(ctx()), model_.get());
    EXPECT_FALSE(tarn_draft_target_on_device(ctx()));
}

TEST_F(ContextSetters, LayerInputOutOfRangeIsFatal) {
    // The bound is inclusive: GraphSwitches captures input 2 of this model, and 3 is the first
    // index that aborts. The death test runs the call in a child process, so this process goes on.
    // The parentheses are escaped because the message is matched as a regular expression.
    EXPECT_DEATH(tarn_set_embeddings_layer_inp(ctx(), 3, true), "lid <= model.hparams.n_layer\\(\\)");
}
