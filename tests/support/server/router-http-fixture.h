#pragma once
// A GoogleTest fixture of a router on loopback whose children are the HTTP-answering child
// double: a preset written into a fresh folder of the router kit, the router's routes served on a
// free port (chat completions proxied, plus what the test registers), stopped with its children
// after each test, and the message of an error answer.
#include "router-test-kit.h"
#include "api/server-route-table.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarn_test {

class router_http_test : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models_routes> routes;
    std::unique_ptr<server_http_context> http;

    // The preset `ini` in the fresh folder `dir`, served on a free port by `threads` HTTP threads;
    // the named children's scripts and records are cleared and the slow child's release file removed.
    void prepare(const std::string & dir, const std::string & ini, int threads,
                 const std::vector<std::string> & children) {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        const std::filesystem::path p = kit.fresh(dir) / "models.ini";
        router_kit::write_text(p, ini);
        params.models_preset = p.string();
        params.hosts = {"127.0.0.1"};
        params.port = 0;
        params.threads_http = threads;
        std::error_code ec;
        for (const std::string & name : children) {
            kit.clear_child(name);
            std::filesystem::remove(kit.child_file(name, ".requests"), ec);
        }
        std::filesystem::remove(kit.children() / "go-slow", ec);
    }

    // The router's routes over the child double child_bin, served: chat completions proxied and
    // whatever `add` registers.
    void serve_routes(const std::string & child_bin,
                      const std::function<void(server_http_context &, server_models_routes &)> & add) {
        routes = router_make_routes(params, child_bin);
        server_models_routes & r = *routes;
        http = router_serve(params, [&](server_http_context & h) {
            h.post("/v1/chat/completions", make_error_wrapper(r.proxy_post));
            add(h, r);
        });
        ASSERT_TRUE(http);
    }

    void TearDown() override { router_stop(http, routes); }

    static std::string error_message(const test_client::reply & r) {
        try {
            return common_json::parse(r.body).at("error").at("message").get<std::string>();
        } catch (const std::exception &) {
            return "(no error message) " + r.body;
        }
    }
};

}   // namespace tarn_test
