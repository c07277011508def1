// Health, completion control, the slot list, metrics and the properties change, answered by the
// real dispatcher over slots without a model: request checks that post nothing, refused control
// actions, idle-slot failures, the slot list's debug form by caller, metrics windows (also while
// sleeping) and the start-time header; and the gates meant for the local machine alone, one table
// of listening hosts with and without the tunnel.
#include "common-log-file.h"
#include "nabla.h"
#include "poll-until.h"
#include "sampling/reasoning-budget.h"
#include "sampling/sampling.h"
#include "engine/tasks/server-dispatch.h"
#include "api/server-features.h"
#include "server-handler-drive.h"
#include "http/server-request-gate.h"
#include "router/server-router-routes.h"
#include "api/server-routes.h"
#include "server-slot-kit.h"
#include "api/server-mcp-registry.h"
#include "api/server-tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

struct reply {
    int status = 0;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::string body;
    common_json json() const { return common_json::parse(body); }
};

// Slots (the first n_busy running a completion) served by the dispatcher on a loop thread;
// idle_ms >= 0 lets the loop fall asleep after that much idle time.
struct control_server {
    slot_kit kit;
    std::unique_ptr<server_routes> routes;
    std::mutex m;
    std::vector<server_task_type> posted;
    std::thread loop;

    explicit control_server(int n_busy = 0, int64_t idle_ms = -1, int n_slots = 2) : kit(n_slots) {
        common_params & p = kit.ctx->params_base;
        p.metrics = true;
        p.props = true;
        p.slots = true;
        p.sleep_idle_seconds = idle_ms >= 0 ? 1 : -1;
        for (int i = 0; i < n_busy; ++i) {
            kit.start(kit.slot(i), SERVER_TASK_TYPE_COMPLETION, {1, 2, 3}, 100 + i);
            kit.slot(i).task->params.completion_id = "cmpl-" + std::to_string(i);
        }
        routes = std::make_unique<server_routes>(p, *kit.ctx);
        kit.ctx->task_queue.callback_new_task = [this](server_task && t, bool yielding) {
            {
                std::lock_guard<std::mutex> lk(m);
                posted.push_back(t.type);
            }
            return process_single_task(*kit.ctx, std::move(t), yielding);
        };
        kit.ctx->task_queue.callback_update_slots = [] {};
        loop = std::thread([this, idle_ms] { kit.ctx->task_queue.start_loop(idle_ms); });
    }
    ~control_server() {
        server_queue_terminate(kit.ctx->task_queue);
        loop.join();
    }

    reply call(const server_routes::handler_t & h, const std::string & body = "",
               const std::map<std::string, std::string> & query = {}) {
        handler_request r(query, {}, body);
        auto res = h(r.req);
        reply out;
        out.status = res->status;
        out.content_type = res->content_type;
        out.headers = res->headers;
        out.body = drive_response(std::move(res));
        return out;
    }
    size_t n_posted(server_task_type type) {
        std::lock_guard<std::mutex> lk(m);
        return (size_t) std::count(posted.begin(), posted.end(), type);
    }
};

// The value of one metric line of the text.
double metric(const std::string & text, const std::string & name) {
    const std::string key = "\ntarnkit:" + name + " ";
    const size_t p = text.find(key);
    EXPECT_NE(p, std::string::npos) << name;
    return p == std::string::npos ? -1.0 : std::stod(text.substr(p + key.size()));
}

TEST(ControlRoutes, HealthAndProps) {
    control_server s;
    const reply h = s.call(s.routes->get_health);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, R"({"status":"ok"})");
    // any body, even one that is not JSON
    EXPECT_EQ(s.call(s.routes->post_props, "not json").body, R"({"success":true})");
    s.kit.ctx->params_base.props = false;
    const reply off = s.call(s.routes->post_props, "{}");
    EXPECT_EQ(off.status, 501);
    EXPECT_EQ(off.json()["error"]["message"],
              "This server does not support changing global properties. Start it with `--props`");
}

TEST(ControlRoutes, ControlChecksItsRequestAndPassesRefusalsOn) {
    control_server s(1);
    struct row {
        const char * body;
        int status;
        const char * expect;   // error message, or the answer's compact JSON
    };
    const std::vector<row> rows = {
        {R"({"action": "reasoning_end"})", 400, "missing completion id"},
        {R"({"id": 5, "action": "reasoning_end"})", 400, "missing completion id"},
        {R"({"id": "", "action": "stop"})", 400, "missing completion id"},
        {R"({"id": "cmpl-0", "action": "stop"})", 400, "unknown control action"},
        {R"({"id": "cmpl-0"})", 400, "unknown control action"},
    };
    for (const auto & rw : rows) {
        const reply r = s.call(s.routes->post_chat_control, rw.body);
        EXPECT_EQ(r.status, rw.status) << rw.body;
        EXPECT_EQ(r.json()["error"]["message"], rw.expect) << rw.body;
    }
    EXPECT_EQ(s.n_posted(SERVER_TASK_TYPE_CONTROL), 0u);
    const reply unknown = s.call(s.routes->post_chat_control, R"({"id": "nope", "action": "reasoning_end"})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, R"({"success":false,"message":"no active completion for this id"})");
    const reply plain = s.call(s.routes->post_chat_control, R"({"id": "cmpl-0", "action": "reasoning_end"})");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, R"({"success":false,"message":"reasoning control not enabled for this completion"})");
    EXPECT_EQ(s.n_posted(SERVER_TASK_TYPE_CONTROL), 2u);
}

TEST(ControlRoutes, ReasoningEndClosesALiveCompletionsReasoning) {
    control_server s(2);
    // the second completion is inside a reasoning section its sampler counts
    common_sampler * gs = new common_sampler();
    gs->rbudget = common_reasoning_budget_init(nullptr, {{1}}, {{2}}, {2}, INT32_MAX, REASONING_BUDGET_COUNTING);
    s.kit.slot(1).smpl.reset(gs);
    const reply r = s.call(s.routes->post_chat_control, R"({"id": "cmpl-1", "action": "reasoning_end"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":true})");
    // the sampler now forces the closing sequence
    EXPECT_EQ(common_reasoning_budget_state(gs->rbudget), REASONING_BUDGET_FORCING);
    // a second request finds nothing left to end
    EXPECT_EQ(s.call(s.routes->post_chat_control, R"({"id": "cmpl-1", "action": "reasoning_end"})").body,
              R"({"success":false,"message":"reasoning control not enabled for this completion"})");
    handler_request bad({}, {}, "nope");
    EXPECT_ANY_THROW(s.routes->post_chat_control(bad.req));
}

TEST(ControlRoutes, SlotListAndTheNoIdleSlotFailure) {
    {
        control_server s(1);
        const reply r = s.call(s.routes->get_slots, "", {{"fail_on_no_slot", "1"}});
        ASSERT_EQ(r.status, 200);
        const common_json j = r.json();
        ASSERT_EQ(j.size(), 2u);
        EXPECT_EQ(j[0].at("id"), 0);
        EXPECT_EQ(j[0].at("is_processing"), true);
        EXPECT_EQ(j[0].at("id_task"), 100);
        EXPECT_EQ(j[1].at("is_processing"), false);
        s.kit.ctx->params_base.slots = false;
        const reply off = s.call(s.routes->get_slots);
        EXPECT_EQ(off.status, 501);
        EXPECT_EQ(off.json()["error"]["message"],
                  "This server does not support slots endpoint. Start it with `--slots`");
    }
    control_server busy(2);
    // any non-empty value asks for the failure, "0" included
    const reply fail = busy.call(busy.routes->get_slots, "", {{"fail_on_no_slot", "0"}});
    EXPECT_EQ(fail.status, 503);
    EXPECT_EQ(fail.json()["error"]["message"], "no slot available");
    EXPECT_EQ(busy.call(busy.routes->get_slots, "", {{"fail_on_no_slot", ""}}).status, 200);
    EXPECT_EQ(busy.call(busy.routes->get_slots).status, 200);
}

TEST(ControlRoutes, DebugSlotFormOnlyForLocalOrAuthenticatedCallers) {
    struct row {
        std::vector<std::string> hosts;
        std::vector<std::string> api_keys;
        int32_t slots_debug;
        bool full;
    };
    const std::vector<row> rows = {
        {{"127.0.0.1"}, {}, 0, false},
        {{"127.0.0.1"}, {}, 1, true},
        {{"localhost", "::1", "/tmp/srv.sock"}, {}, 1, true},
        {{"0.0.0.0"}, {}, 1, false},
        {{"127.0.0.1", "192.168.1.4"}, {}, 1, false},
        {{"0.0.0.0"}, {"key"}, 1, true},
    };
    for (const auto & rw : rows) {
        control_server s(1);
        s.kit.ctx->params_base.hosts = rw.hosts;
        s.kit.ctx->params_base.api_keys = rw.api_keys;
        s.kit.ctx->slots_debug = rw.slots_debug;
        const common_json j = s.call(s.routes->get_slots).json();
        ASSERT_EQ(j.size(), 2u);
        for (const auto & slot : j) {
            EXPECT_EQ(slot.contains("prompt"), rw.full) << rw.hosts[0];
            EXPECT_EQ(slot.contains("generated"), rw.full) << rw.hosts[0];
        }
        // the compact parameters leave out the texts (stop words among them)
        EXPECT_EQ(j[0].at("params").contains("stop"), rw.full) << rw.hosts[0];
    }
}

TEST(ControlRoutes, MetricsWindowIsReadOnceAndTheStartIsAUnixTime) {
    control_server s(1);
    server_metrics & m = s.kit.ctx->metrics;
    m.t_start = (uint64_t) (nabla_time_us() - 10 * 1000000);
    m.n_prompt_tokens_processed = 10;
    m.t_prompt_processing = 2000000;
    m.n_tokens_predicted = 8;
    m.n_gen_steps = 8;
    m.t_tokens_generation = 4000000;
    m.n_tokens_predicted_total = 8;
    const reply first = s.call(s.routes->get_metrics);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, "text/plain; version=0.0.4");
    EXPECT_DOUBLE_EQ(metric(first.body, "prompt_tokens_seconds"), 5.0);
    EXPECT_DOUBLE_EQ(metric(first.body, "predicted_tokens_seconds"), 2.0);
    EXPECT_DOUBLE_EQ(metric(first.body, "requests_processing"), 1.0);
    const long long start = std::stoll(first.headers.at("Process-Start-Time-Unix"));
    EXPECT_NEAR((double) start, (double) std::time(nullptr) - 10.0, 2.0);
    const reply second = s.call(s.routes->get_metrics);
    EXPECT_DOUBLE_EQ(metric(second.body, "prompt_tokens_seconds"), 0.0);
    EXPECT_DOUBLE_EQ(metric(second.body, "predicted_tokens_seconds"), 0.0);
    EXPECT_DOUBLE_EQ(metric(second.body, "tokens_predicted_total"), 8.0);   // totals stay
    s.kit.ctx->params_base.metrics = false;
    const reply off = s.call(s.routes->get_metrics);
    EXPECT_EQ(off.status, 501);
    EXPECT_EQ(off.json()["error"]["message"],
              "This server does not support metrics endpoint. Start it with `--metrics`");
}

TEST(ControlRoutes, WhileSleepingHealthAndMetricsAnswerWithoutWaking) {
    control_server s(0, 200);
    server_metrics & m = s.kit.ctx->metrics;
    m.n_tokens_predicted = 8;
    m.n_gen_steps = 8;
    m.t_tokens_generation = 2000000;
    ASSERT_TRUE(tarn_test::poll_until([&] { return s.kit.ctx->task_queue.is_sleeping(); }, 5000));
    EXPECT_EQ(s.call(s.routes->get_health).status, 200);
    const reply first = s.call(s.routes->get_metrics);
    EXPECT_EQ(first.status, 200);
    EXPECT_DOUBLE_EQ(metric(first.body, "predicted_tokens_seconds"), 4.0);
    EXPECT_TRUE(first.headers.count("Process-Start-Time-Unix"));
    const reply second = s.call(s.routes->get_metrics);
    EXPECT_DOUBLE_EQ(metric(second.body, "predicted_tokens_seconds"), 0.0);
    EXPECT_TRUE(s.kit.ctx->task_queue.is_sleeping());
    EXPECT_EQ(s.n_posted(SERVER_TASK_TYPE_METRICS), 0u);
    // waking clears the window that was read while asleep
    s.kit.ctx->task_queue.wait_until_no_sleep();
    server_inflight_release(s.kit.ctx->task_queue);
    EXPECT_EQ(s.kit.ctx->metrics.n_gen_steps, 0u);
    const reply awake = s.call(s.routes->get_metrics);
    EXPECT_DOUBLE_EQ(metric(awake.body, "predicted_tokens_seconds"), 0.0);
    EXPECT_EQ(s.n_posted(SERVER_TASK_TYPE_METRICS), 1u);
}

// Every gate meant for the local machine alone decides by one rule: the server is exposed when a
// --host is neither a loopback address nor a UNIX socket, or with the tunnel (whose helper relays
// remote callers from loopback); exposed and without an API key, the gate refuses.
TEST(LocalityGates, HostAndTunnelTable) {
    struct row {
        const char * name;
        const char * host;
        bool loopback;   // an address (or the name "localhost") of this machine
        bool local;      // a listener there takes callers of this machine only
    };
    const std::vector<row> rows = {
        {"IPv4 loopback", "127.0.0.1", true, true},
        {"another address of 127/8", "127.5.6.7", true, true},
        {"a host name that begins like loopback", "127.x.example", false, false},
        {"localhost by its name", "localhost", true, true},
        {"a name that begins with localhost", "localhost.example", false, false},
        {"IPv6 loopback", "::1", true, true},
        {"IPv6 loopback in brackets", "[::1]", true, true},
        {"every IPv4 address", "0.0.0.0", false, false},
        {"a private network address", "192.168.1.2", false, false},
        {"a UNIX socket", "/tmp/tarn-locality.sock", false, true},
    };
    control_server s;
    common_params & p = s.kit.ctx->params_base;
    p.slot_save_path = "/nonexistent/";   // no file is touched: the action is refused or unknown
    s.kit.ctx->slots_debug = 1;
    const server_http_context::handler_t forward = [](const server_http_req &) {
        auto res = std::make_unique<server_http_res>();
        res->status = 200;
        res->data = "forwarded";
        return res;
    };
    const server_http_context::handler_t router_slots = router_gate_slot_actions(p, forward);
    const std::map<std::string, std::string> unknown_action = {{"id_slot", "0"}, {"action", "unknown"}};
    for (const row & r : rows) {
        for (const bool connect : {false, true}) {
            for (const bool key : {false, true}) {
                SCOPED_TRACE(std::string(r.name) + (connect ? ", --connect" : "") + (key ? ", API key" : ""));
                p.hosts = {r.host};
                p.connect = connect;
                p.api_keys = key ? std::vector<std::string>{"k"} : std::vector<std::string>{};
                const bool exposed = connect || !r.local;
                const bool open = key || !exposed;
                EXPECT_EQ(is_loopback_address(r.host), r.loopback);
                EXPECT_EQ(server_is_exposed(p), exposed);
                EXPECT_EQ(slot_actions_allowed(p), open);

                // slot save, restore and erase: an unknown action gets past the gate only when it is open
                const reply action = s.call(s.routes->post_slots, "", unknown_action);
                EXPECT_EQ(action.status, open ? 400 : 403);
                EXPECT_EQ(action.json()["error"]["message"], open ? "Invalid action" : slot_actions_refused_message);
                // the same route as a router forwards it to its children
                handler_request rr(unknown_action, {});
                auto routed = router_slots(rr.req);
                EXPECT_EQ(routed->status, open ? 200 : 403);
                if (!open) {
                    EXPECT_EQ(common_json::parse(routed->data)["error"]["message"], slot_actions_refused_message);
                }
                // the slot list's debug form
                const common_json slots = s.call(s.routes->get_slots).json();
                ASSERT_EQ(slots.size(), 2u);
                EXPECT_EQ(slots[0].contains("prompt"), open);
                // start-up with a risky feature (the MCP proxy): refused when exposed without a key
                common_params features = p;
                features.ui_mcp_proxy = true;
                common_params listen;
                listen.port = 0;
                server_http_context http;
                ASSERT_TRUE(http.init(listen));
                mcp_registry mcp;
                server_tools tools;
                tarn_test::common_log_file log(LOG_LEVEL_ERROR);
                EXPECT_EQ(server_setup_features(http, features, mcp, tools, true), open);
            }
        }
    }
}

}   // namespace
