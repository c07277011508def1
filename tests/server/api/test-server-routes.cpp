// The route table: every callable installed, the sleeping hook's cache, and the properties and
// models answers served from it while the server sleeps without waking it, while a request that
// needs the model wakes it.
#include "api/server-routes.h"

#include "base/json.h"
#include "poll-until.h"
#include "server-handler-drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using tarn_test::handler_request;

namespace {

// A model description told apart by its name.
std::unique_ptr<server_context_meta> meta_with(const server_context & ctx, const std::string & name) {
    auto m = std::make_unique<server_context_meta>(ctx.chat_options);
    m->model_name = name;
    return m;
}

// The model name and sleeping flag of a properties answer; the model name of a models answer.
std::string props_tag(const std::string & body) {
    const common_json j = common_json::parse(body);
    return j.at("model_alias").get<std::string>() + (j.at("is_sleeping").get<bool>() ? "/asleep" : "/awake");
}
std::string models_tag(const std::string & body) {
    return common_json::parse(body).at("data").at(0).at("id").get<std::string>();
}

// A server context whose main loop sleeps after 100 ms without work.
struct sleepy_server {
    std::unique_ptr<server_context> ctx = server_context_create();
    common_params params;
    std::unique_ptr<server_routes> routes;
    std::atomic<int> unloads{0}, reloads{0};
    std::thread loop;

    sleepy_server() {
        ctx->params_base.sleep_idle_seconds = 1;
        routes = std::make_unique<server_routes>(params, *ctx);
        routes->meta = meta_with(*ctx, "before");
        // the context's own hook comes after the route table's
        ctx->task_queue.add_sleeping_callback([this](bool entering) { (entering ? unloads : reloads)++; });
        ctx->task_queue.callback_new_task = [](server_task &&, bool) { return true; };
        ctx->task_queue.callback_update_slots = [] {};
        loop = std::thread([this] { ctx->task_queue.start_loop(100); });
    }
    ~sleepy_server() {
        server_queue_terminate(ctx->task_queue);
        loop.join();
    }
};

std::string answer(const server_routes::handler_t & h, const std::string & body = "") {
    handler_request r({}, {}, body);
    return tarn_test::drive_response(h(r.req));
}

}   // namespace

TEST(ServerRoutes, EveryCallableIsInstalled) {
    auto ctx = server_context_create();
    common_params params;
    server_routes routes(params, *ctx);
    const server_routes::handler_t * all[] = {
        &routes.get_health,
        &routes.get_metrics,
        &routes.get_slots,
        &routes.post_slots,
        &routes.get_props,
        &routes.post_props,
        &routes.post_infill,
        &routes.post_completions,
        &routes.post_completions_oai,
        &routes.post_chat_completions,
        &routes.post_chat_input_tokens,
        &routes.post_chat_control,
        &routes.post_responses_oai,
        &routes.post_responses_input_tokens,
        &routes.post_transcriptions_oai,
        &routes.post_apply_template,
        &routes.get_models,
        &routes.post_tokenize,
        &routes.post_detokenize,
        &routes.post_embeddings,
        &routes.post_embeddings_oai,
        &routes.post_rerank,
        &routes.post_tts,
        &routes.post_speech_oai,
        &routes.post_decision,
        &routes.get_lora_adapters,
        &routes.post_lora_adapters,
    };
    for (const auto * h : all) {
        EXPECT_TRUE((bool) *h);
    }
    EXPECT_TRUE((bool) routes.realtime);
    EXPECT_EQ(ctx->task_queue.callbacks_sleeping_state.size(), 1u);
    EXPECT_EQ(&routes.params, &ctx->params_base);
}

TEST(ServerRoutes, PropsAndModelsFreshWhileAwake) {
    auto ctx = server_context_create();
    common_params params;
    server_routes routes(params, *ctx);
    EXPECT_EQ(answer(routes.get_models), "{}");   // no model description yet
    routes.meta = meta_with(*ctx, "now");
    EXPECT_EQ(props_tag(answer(routes.get_props)), "now/awake");
    EXPECT_EQ(models_tag(answer(routes.get_models)), "now");
}

TEST(ServerRoutes, CachedAnswersWhileAsleepAndWakingRequests) {
    sleepy_server s;
    ASSERT_TRUE(tarn_test::poll_until([&] { return s.ctx->task_queue.is_sleeping(); }, 5000));
    EXPECT_EQ(s.unloads, 1);
    // the description changes while asleep: the cached answers stay those taken when sleep began
    s.routes->meta = meta_with(*s.ctx, "after");
    EXPECT_EQ(props_tag(answer(s.routes->get_props)), "before/asleep");
    EXPECT_EQ(models_tag(answer(s.routes->get_models)), "before");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(s.ctx->task_queue.is_sleeping());
    EXPECT_EQ(s.reloads, 0);

    // a request that needs the model wakes the server before it is answered
    handler_request chat({}, {}, "{}");
    auto res = s.routes->post_props(chat.req);
    EXPECT_EQ(s.reloads, 1);
    EXPECT_FALSE(s.ctx->task_queue.is_sleeping());
    EXPECT_NE(res->status, 0);
    EXPECT_FALSE(res->data.empty());
    {
        std::lock_guard<std::mutex> lk(s.ctx->task_queue.mutex_tasks);
        EXPECT_EQ(s.ctx->task_queue.n_inflight, 1);   // counted while the response lives
    }
    tarn_test::drive_response(std::move(res));
    {
        std::lock_guard<std::mutex> lk(s.ctx->task_queue.mutex_tasks);
        EXPECT_EQ(s.ctx->task_queue.n_inflight, 0);
    }
    // awake: a fresh answer
    EXPECT_EQ(props_tag(answer(s.routes->get_props)), "after/awake");
}

TEST(ServerRoutes, ServedMetricsCacheClearsTheIntervalOnWaking) {
    auto ctx = server_context_create();
    common_params params;
    server_routes routes(params, *ctx);
    ctx->metrics.n_tokens_predicted = 7;
    ctx->metrics.n_tokens_predicted_total = 9;
    update_cached_responses(routes, true);
    EXPECT_EQ(routes.cached_metrics.metrics.n_tokens_predicted, 7u);
    update_cached_responses(routes, false);   // not served: nothing is cleared
    EXPECT_EQ(ctx->metrics.n_tokens_predicted, 7u);
    update_cached_responses(routes, true);
    routes.cached_metrics.served = true;
    update_cached_responses(routes, false);
    EXPECT_EQ(ctx->metrics.n_tokens_predicted, 0u);
    EXPECT_EQ(ctx->metrics.n_tokens_predicted_total, 9u);
    EXPECT_FALSE(routes.cached_metrics.served);
}
