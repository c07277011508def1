// The idle sleep of the server context: everything unloaded on entry (after telling a router),
// loaded again from the kept parameters on exit, with the same answers as before.
#include "server-slot-kit.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

using namespace tarn_test;

namespace {

// Loads the tiny model and a context on it into the server context, as the loader would.
struct tiny_loader {
    // Held by reference and its path read again on each load, so the tiny model has to outlive the
    // loader.
    const server_tiny_model & tiny;
    int n_loads = 0;
    // Makes a call return false before the server context is touched, as a reload that goes wrong
    // would.
    bool fail = false;

    // Builds everything in a local holder first. The server context is written once both the model
    // and the context exist, so a failed call leaves its handles as they were and frees whatever
    // was half built.
    bool operator()(server_context & c, const common_params &) {
        if (fail) {
            return false;
        }
        tarn_log_capture quiet;
        auto h = std::make_unique<server_model_holder>();
        h->model.reset(tarn_model_load_from_file(tiny.path().c_str(), tarn_model_default_params()));
        if (!h->model) {
            return false;
        }
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_threads = 1;
        p.n_threads_batch = 1;
        h->ctx.reset(tarn_init_from_model(h->model.get(), p));
        if (!h->ctx) {
            return false;
        }
        h->ctx->memory = std::make_unique<toy_memory>();
        h->ctx->sched_need_reserve = true;
        c.model = h->model.get();
        c.ctx = h->ctx.get();
        c.vocab = tarn_model_get_vocab(c.model);
        // The raw handles set just above point into the holder; moving it hands over ownership
        // without changing those addresses.
        c.init_result = std::move(h);
        n_loads++;
        return true;
    }
};

// Greedy continuation of prompt, n tokens.
std::vector<tarn_token> greedy(tarn_context * ctx, const std::vector<tarn_token> & prompt, int n) {
    tarn_log_capture quiet;
    std::vector<tarn_token> seq = prompt;
    std::vector<tarn_token> out;
    for (int i = 0; i < n; i++) {
        // Each step starts from an empty memory and decodes the whole sequence again: with a
        // one-token prompt, step 0 decodes one token and step 4 decodes five. Nothing left over
        // from an earlier step can shape the answer.
        tarn_memory_clear(tarn_get_memory(ctx), true);
        if (sampling_decode(ctx, seq) != 0) {
            return {};
        }
        const float * l = tarn_get_logits_ith(ctx, -1);
        const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx)));
        int32_t best = 0;
        for (int32_t v = 1; v < n_vocab; v++) {
            // The strict comparison lets the lowest token id win a tie, so equal logits still give
            // one fixed answer.
            best = l[v] > l[best] ? v : best;
        }
        out.push_back(best);
        seq.push_back(best);
    }
    return out;
}

}   // namespace

TEST(Sleeping, UnloadsOnEntryAndReloadsTheSameModelOnExit) {
    server_tiny_model tiny(chain_model_spec());
    auto ctx = server_context_create();
    tiny_loader loader{tiny};
    // Stored by reference, as a copy inside load_model would count its loads away from the n_loads
    // read below.
    ctx->load_model = std::ref(loader);
    ASSERT_TRUE(ctx->load_model(*ctx, ctx->params_base));
    const auto before = greedy(ctx->ctx, {0}, 5);
    ASSERT_EQ(before, (std::vector<tarn_token>{1, 4, 5, 0, 1}));

    std::vector<std::pair<server_state, bool>> seen;   // state, handles still loaded
    ctx->state_callback = [&](server_state st, common_json payload) {
        EXPECT_TRUE(payload.is_null());
        seen.emplace_back(st, ctx->ctx != nullptr && ctx->init_result != nullptr);
    };

    handle_sleeping_state(*ctx, true);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, SERVER_STATE_SLEEPING);
    // The number is checked besides the name, so that renumbering the enum is noticed.
    EXPECT_EQ((int) seen[0].first, 4);
    EXPECT_TRUE(seen[0].second);   // told before the unload
    EXPECT_TRUE(ctx->sleeping);
    EXPECT_EQ(ctx->ctx, nullptr);
    EXPECT_EQ(ctx->model, nullptr);
    EXPECT_EQ(ctx->init_result, nullptr);
    EXPECT_EQ(ctx->ctx_dft, nullptr);
    EXPECT_EQ(ctx->model_dft, nullptr);
    EXPECT_EQ(ctx->spec, nullptr);
    EXPECT_EQ(ctx->mctx.ptr, nullptr);
    // a destroy while asleep has nothing left to free
    ctx->destroy();

    handle_sleeping_state(*ctx, false);
    EXPECT_FALSE(ctx->sleeping);
    // One load by the test itself and one by waking.
    EXPECT_EQ(loader.n_loads, 2);
    ASSERT_NE(ctx->ctx, nullptr);
    EXPECT_EQ(greedy(ctx->ctx, {0}, 5), before);
    EXPECT_EQ(seen.size(), 1u);   // waking reports nothing itself
}

TEST(Sleeping, ServerDestroyedWhileAsleepFreesNothingTwice) {
    server_tiny_model tiny(chain_model_spec());
    auto ctx = server_context_create();
    tiny_loader loader{tiny};
    ASSERT_TRUE(loader(*ctx, ctx->params_base));
    handle_sleeping_state(*ctx, true);
    ctx.reset();   // the destructor skips the unload of a sleeping context
}

TEST(SleepingDeathTest, RepeatedTransitionAndFailedReloadEndTheServer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server_tiny_model tiny(chain_model_spec());
    {
        // A new context is awake, so asking it to wake repeats the state it is in; no model is
        // needed to get that far.
        auto ctx = server_context_create();
        EXPECT_DEATH(handle_sleeping_state(*ctx, false), "sleeping != new_state");
    }
    auto ctx = server_context_create();
    tiny_loader loader{tiny};
    ASSERT_TRUE(loader(*ctx, ctx->params_base));
    handle_sleeping_state(*ctx, true);
    // A death test runs its statement in a child process, so the context here is still asleep for
    // the failing reload below.
    EXPECT_DEATH(handle_sleeping_state(*ctx, true), "sleeping != new_state");
    loader.fail = true;
    ctx->load_model = std::ref(loader);
    EXPECT_DEATH(handle_sleeping_state(*ctx, false), "failed to reload model after sleeping");
}
