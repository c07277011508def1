// Adapter-scale routes (task contract, body checks, answers) and the slot lookups and loading
// predicates of the server context.
#include "server-handler-drive.h"
#include "engine/slots/server-slot-lookups.h"
#include "server-task-echo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The routes run against an echo server: `answer` picks the result for a task by its type, and
// `seen`, guarded by `m`, is read back to check what a route actually posted.
struct lora_route : ::testing::Test {
    tarn_test::task_echo_server srv;
    void SetUp() override {
        // Set before start(), so the first task already finds it. The scale 0.25 is exact in a
        // float, which lets a later test compare it with the double 0.25 without a tolerance.
        srv.answer = [](const server_task & t) -> server_task_result_ptr {
            if (t.type == SERVER_TASK_TYPE_GET_LORA) {
                auto r = std::make_unique<server_task_result_get_lora>();
                server_task_result_get_lora::adapter a;
                a.path = "a.nabf";
                a.scale = 0.25f;
                r->adapters.push_back(a);
                return r;
            }
            return std::make_unique<server_task_result_apply_lora>();
        };
        srv.start();
    }
    std::pair<int, common_json> call(const server_routes::handler_t & h, const std::string & body) {
        tarn_test::handler_request r({}, {}, body);
        auto res = h(r.req);
        // Read the status before the next line moves the response away; `res` may no longer own
        // anything after that.
        const int status = res->status;
        return {status, common_json::parse(tarn_test::drive_response(std::move(res)))};
    }
    // Needs at least one task to have been posted, since back() on an empty container is
    // undefined. The map is copied out under the lock, so the caller can compare it after the lock
    // is released.
    std::map<int32_t, float> last_scales() {
        std::lock_guard<std::mutex> lk(srv.m);
        EXPECT_EQ(srv.seen.back().type, SERVER_TASK_TYPE_SET_LORA);
        return srv.seen.back().lora_scales;
    }
};

TEST_F(lora_route, SetScales) {
    struct row {
        const char * body;
        std::map<int32_t, float> scales;
    };
    // An empty array is still posted, as a task with no scales. In the last row the ids arrive as
    // 1, 0 and the integer 2 is read as 2.0f; the map holds them by id, so input order does not
    // matter.
    const std::vector<row> rows = {
        {"[]", {}},
        {R"([{"id": 0, "scale": 0.5}])", {{0, 0.5f}}},
        {R"([{"id": 1, "scale": 2}, {"id": 0, "scale": 0.0}])", {{0, 0.0f}, {1, 2.0f}}},
    };
    for (const auto & r : rows) {
        const auto [status, j] = call(srv.routes->post_lora_adapters, r.body);
        EXPECT_EQ(status, 200) << r.body;
        EXPECT_EQ(j, common_json({{"success", true}}));
        EXPECT_EQ(last_scales(), r.scales) << r.body;
    }
    // Valid JSON of the wrong shape is answered with a 400 response, whereas text that does not
    // parse throws out of the handler, so that case calls the route directly.
    const auto [status, j] = call(srv.routes->post_lora_adapters, R"({"id": 0, "scale": 1})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(j.at("error").at("message"), "Request body must be an array");
    tarn_test::handler_request bad({}, {}, "nope");
    EXPECT_ANY_THROW(srv.routes->post_lora_adapters(bad.req));
}

TEST_F(lora_route, ListAnswersTheLoopsList) {
    const auto [status, j] = call(srv.routes->get_lora_adapters, "");
    EXPECT_EQ(status, 200);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].at("id"), 0);
    EXPECT_EQ(j[0].at("path"), "a.nabf");
    EXPECT_EQ(j[0].at("scale"), 0.25);
    EXPECT_FALSE(j[0].contains("alora_invocation_tokens"));
}

TEST_F(lora_route, ErrorResultsAnswerTheirError) {
    // Replaces the fixture's answer before anything is posted, so the list request receives an
    // error result instead of a list.
    srv.answer = [](const server_task &) -> server_task_result_ptr {
        auto e = std::make_unique<server_task_result_error>();
        e->error_type = ERROR_TYPE_SERVER;
        e->message = "boom";
        return e;
    };
    const auto [status, j] = call(srv.routes->get_lora_adapters, "");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(j.at("error").at("message"), "boom");
}

// No model is loaded; the slots are made by hand, each with an id equal to its index.
struct four_slots : ::testing::Test {
    std::unique_ptr<server_context> ctx = server_context_create();
    void SetUp() override {
        ctx->slots.resize(4);
        for (int i = 0; i < 4; ++i) {
            ctx->slots[i].id = i;
        }
    }
};

TEST_F(four_slots, SlotByIdWrapsAround) {
    // Ids wrap modulo the slot count: 5 becomes 1 and 7 becomes 3. A negative id wraps upwards, so
    // -1 gives 3 and not the -1 that the plain C++ remainder would.
    const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 0}, {3, 3}, {4, 0}, {5, 1}, {7, 3}, {-1, 3}};
    for (const auto & [id, want] : cases) {
        server_slot * s = get_slot_by_id(*ctx, id);
        ASSERT_NE(s, nullptr) << id;
        EXPECT_EQ(s->id, want) << id;
    }
    ctx->slots[1].id = 9;   // no slot carries id 1 any more
    // 5 still wraps to 1, but the lookup then matches the `id` field rather than the index, so the
    // renumbered slot is not returned.
    EXPECT_EQ(get_slot_by_id(*ctx, 5), nullptr);
}

TEST_F(four_slots, Views) {
    ctx->slots[2].state = SLOT_STATE_PROCESSING_PROMPT;
    ctx->slots[1].t_last_used = 1234;
    const auto v = get_slot_views(*ctx);
    ASSERT_EQ(v.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i].id, i);
        EXPECT_EQ(v[i].busy, i == 2);
        // A view points at the slot's own prompt instead of copying it, so it is usable only while
        // the slots stay where they are.
        EXPECT_EQ(v[i].prompt, &ctx->slots[i].prompt);
        EXPECT_EQ(v[i].task, nullptr);
    }
    EXPECT_EQ(v[1].t_last_used, 1234);
    // -1 is what a slot reports when its time of last use has not been set.
    EXPECT_EQ(v[0].t_last_used, -1);
    EXPECT_EQ(server_context_get_ctx(*ctx), nullptr);
}

TEST(LoadingPredicates, SpeculativeSettings) {
    common_speculative_params p;
    EXPECT_FALSE(has_synthetic_acceptance(p));
    EXPECT_FALSE(has_draft_model_source(p));
    p.synth_len = 2.5;
    EXPECT_TRUE(has_synthetic_acceptance(p));
    // Back to a negative length, so the next check can only succeed through the rates; either
    // setting is enough alone. The path and the repository are separated the same way below.
    p.synth_len = -1.0;
    p.synth_rates = {0.5};
    EXPECT_TRUE(has_synthetic_acceptance(p));
    p.draft.model.path = "draft.nabf";
    EXPECT_TRUE(has_draft_model_source(p));
    p.draft.model.path.clear();
    p.draft.model.hf_repo = "org/draft";
    EXPECT_TRUE(has_draft_model_source(p));
}

}   // namespace
