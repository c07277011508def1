#pragma once
// A server context loaded in the benchmark's own process and served on a free port of 127.0.0.1,
// the steps the program itself takes: the routes over the loaded model, the main loop on a thread
// of its own, the HTTP layer with every route. Each step exits the benchmark when it fails.
#include "arch-fixtures/arch-fixture-base.h"
#include "engine/server-context-meta.h"
#include "engine/server-context.h"
#include "engine/tasks/server-dispatch.h"
#include "http/server-http.h"
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "engine/slots/server-slot-select.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace bench_server_serve {

// What a served context holds, in the order it is made: the real KV cache class registered for
// the generated model, the folder of its file, the context with its routes and HTTP layer, and
// the main loop's thread.
struct served_context {
    tarn_test::real_kv_cache_class kv;
    tarn_test::model_dir dir;
    std::unique_ptr<server_context> ctx = server_context_create();
    std::unique_ptr<server_routes> routes;
    server_http_context http;
    std::thread loop;
};

// Loads the model of `p` into ctx with routes over it.
inline void load(server_context & ctx, std::unique_ptr<server_routes> & routes, common_params & p) {
    routes = std::make_unique<server_routes>(p, ctx);
    if (!load_model(ctx, p)) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    routes->meta = std::make_unique<server_context_meta>(server_context_get_meta(ctx));
    if (!ctx.slot_env.reset) {
        ctx.slot_env.reset = [](server_slot & sl) { reset(sl); };
    }
}

// Starts ctx's main loop (its callbacks may be wrapped before) and serves the routes.
inline void serve(server_context & ctx, server_routes & routes, server_http_context & http, std::thread & loop) {
    loop = std::thread([&ctx] { ctx.task_queue.start_loop(-1); });
    if (!http.init(ctx.params_base)) {
        fprintf(stderr, "cannot listen\n");
        exit(1);
    }
    register_routes(http, routes);
    http.is_ready = true;
    http.start();
}

// Stops serving and the main loop, and drops the slots.
inline void stop(server_context & ctx, server_http_context & http, std::thread & loop) {
    http.stop();
    http.join();
    server_queue_terminate(ctx.task_queue);
    loop.join();
    ctx.slots.clear();
}

}   // namespace bench_server_serve
