// The router as a program on loopback over a models folder of two tiny models: health before any
// load, a load over HTTP that starts a child of the same program, Ctrl-C that stops every child,
// and a start-up load that fails.
#include "router-process.h"
#include "router-test-kit.h"
#include "server-program-model.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

using tarn_test::children_of;
using tarn_test::process_gone;
using tarn_test::router_process;

class RouterEndToEnd : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();

    std::string models_dir() {
        static const tarn_test::model_dir files;
        const fs::path dir = kit.fresh("e2e-models");
        for (const char * name : {"alpha.nabf", "beta.nabf"}) {
            tarn_test::write_server_program_model(files, name);
            fs::copy_file(files.path(name), dir / name);
        }
        return dir.string();
    }
    static bool healthy(int port) {
        try {
            const auto r = test_client::request(port, "GET", "/health");
            return r.status == 200;
        } catch (const std::exception &) {
            return false;
        }
    }
};

TEST_F(RouterEndToEnd, ServesHealthLoadsOnRequestAndStopsEveryChildOnInterrupt) {
    const int port = server_pick_free_port();
    ASSERT_GT(port, 0);
    router_process router({TARN_SERVER_BIN, "--models-dir", models_dir(), "--host", "127.0.0.1", "--port",
                           std::to_string(port), "--api-key", "router-key"});
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return healthy(port); }, 30000)) << router.text();

    const auto health = test_client::request(port, "GET", "/health");   // public: no key
    EXPECT_EQ(common_json::parse(health.body), common_json({{"status", "ok"}}));
    EXPECT_TRUE(children_of(router.proc.process).empty());

    const std::map<std::string, std::string> key = {{"Authorization", "Bearer router-key"}};
    EXPECT_EQ(test_client::request(port, "POST", "/models/load", R"({"model":"alpha"})").status, 401);
    const auto load = test_client::request(port, "POST", "/models/load", R"({"model":"alpha"})", key);
    EXPECT_EQ(load.status, 200);
    EXPECT_EQ(load.body, R"({"success":true})");
    const auto again = test_client::request(port, "POST", "/models/load", R"({"model":"alpha"})", key);
    EXPECT_EQ(again.status, 400);   // running (or still loading) by now
    const auto unknown = test_client::request(port, "POST", "/models/load", R"({"model":"gamma"})", key);
    EXPECT_EQ(unknown.status, 404);
    const auto bad = test_client::request(port, "POST", "/models/unload", "{oops", key);
    EXPECT_EQ(bad.status, 400);

    std::vector<int> kids;
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        kids = children_of(router.proc.process);
        return kids.size() == 1;
    }));
    // the instance watches its input once it has reported ready
    ASSERT_TRUE(tarn_test::router_wait_until(
        [&] { return router.text().find("waiting for EOF on stdin") != std::string::npos; }, 30000))
        << router.text();

    // the child listens on loopback, but only for callers that carry the key its router gave it
    const std::string spawned = "spawning server instance with name=alpha on port ";
    const std::string text = router.text();
    const size_t at = text.find(spawned);
    ASSERT_NE(at, std::string::npos);
    const int child_port = std::atoi(text.c_str() + at + spawned.size());
    EXPECT_EQ(test_client::request(child_port, "GET", "/props").status, 401);
    EXPECT_EQ(test_client::request(child_port, "GET", "/props", "", {{"Authorization", "Bearer router-key"}}).status,
              401);

    // the key as the child was started with it (its initial environment block)
    std::ifstream environ_file("/proc/" + std::to_string(kids[0]) + "/environ", std::ios::binary);
    std::string entry;
    std::string token;
    while (std::getline(environ_file, entry, '\0')) {
        if (entry.compare(0, 24, "TARN_SERVER_CHILD_TOKEN=") == 0) {
            token = entry.substr(24);
        }
    }
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(test_client::request(child_port, "GET", "/props", "", {{"Authorization", "Bearer " + token}}).status,
              200);

    ASSERT_EQ(kill(router.proc.process, SIGINT), 0);
    const int code = router.wait();
    const std::string out = router.text();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("router_exit_cleanup: cleaning up before exit..."), std::string::npos) << out;
    EXPECT_NE(out.find("exit command received"), std::string::npos) << out;
    EXPECT_NE(out.find("instance name=alpha exited with status 0"), std::string::npos) << out;
    for (int pid : kids) {
        EXPECT_TRUE(process_gone(pid)) << pid;
    }
}

TEST_F(RouterEndToEnd, FailingStartUpLoadEndsTheRouterWithOne) {
    // an argument above the system's limit for one argument: the child cannot be started
    const fs::path ini = kit.fresh("e2e-presets") / "models.ini";
    router_kit::write_text(
        ini, "[big]\nmodel = /big.nabf\nload-on-startup = 1\nchat-template = " + std::string(200000, 't') + "\n");
    const int port = server_pick_free_port();
    router_process router(
        {TARN_SERVER_BIN, "--models-preset", ini.string(), "--host", "127.0.0.1", "--port", std::to_string(port)});
    const int code = router.wait();
    const std::string out = router.text();
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("failed to load models on startup: failed to spawn server instance"), std::string::npos)
        << out.substr(0, 4000);
}

}   // namespace
