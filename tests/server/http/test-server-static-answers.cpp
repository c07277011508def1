// The fixed answers every listener gives besides its routes: not found, the replacement service
// worker, and the UI's files from a directory, for each combination of --no-ui, --path and
// --api-prefix.
#include "params/common-params.h"
#include "http/server-http.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using test_client::reply;

// The test compares the whole body as one string, so the order of the keys and the lack of spaces
// are part of the expected answer.
const char * NOT_FOUND_BODY = R"({"error":{"message":"File Not Found","type":"not_found_error","code":404}})";

// What a browser must receive to drop an earlier UI's service worker.
const std::string SERVICE_WORKER_BODY =
    "\nself.addEventListener('install', () => self.skipWaiting());\n"
    "self.addEventListener('activate', (e) => e.waitUntil((async () => {\n"
    "    await self.registration.unregister();\n"
    "    for (const key of await caches.keys()) await caches.delete(key);\n"
    "    for (const c of await self.clients.matchAll({ type: 'window' })) c.navigate(c.url);\n"
    "})()));\n";

// A directory of UI files, removed with the fixture.
struct ui_dir {
    std::string path;
    ui_dir() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tarn-ui-XXXXXX";
        const char * d = ::mkdtemp(tmpl);
        // An empty path records that no directory was made; the test checks for it before it
        // starts a server.
        path = d ? d : "";
        // The unnamed stream closes at the end of the statement, so the text is on disk before a
        // server can read it.
        std::ofstream(path + "/index.html") << "<html>ui</html>";
        std::ofstream(path + "/app.js") << "console.log(1);";
    }
    ~ui_dir() {
        // With an error code the removal reports a failure here instead of throwing a filesystem
        // error, which would end the test program from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Each value selects one branch of the switch in EdgeTable, which fixes the status, the body and,
// for some, the headers.
enum class answer {
    not_found,
    service_worker,
    index_page,
    app_script,
    own_error,   // the route's own 403 answer
};

// One server set-up and the single GET sent to it. The target is sent as written, so a row under a
// prefix spells the prefix out itself.
struct row {
    const char * name;
    bool ui;
    bool with_dir;
    const char * prefix;
    const char * target;
    answer want;
};

TEST(ServerStaticAnswers, EdgeTable) {
    // Pins the length of the text, so a stray edit of its whitespace shows here before any server
    // starts.
    ASSERT_EQ(SERVICE_WORKER_BODY.size(), 336u);
    ui_dir dir;
    ASSERT_FALSE(dir.path.empty());
    // The directory holds only index.html and app.js, so the worker answers in the directory rows
    // cannot come from a file in it. With the UI on and no directory the same target is a 404.
    // Under the prefix /api, /api/sw.js finds the worker while plain /sw.js does not.
    const row cases[] = {
        {"no ui: sw.js", false, false, "", "/sw.js", answer::service_worker},
        {"no ui: service-worker.js", false, false, "", "/service-worker.js", answer::service_worker},
        {"no ui: root", false, false, "", "/", answer::not_found},
        {"no ui: unknown path", false, false, "", "/nothing-here", answer::not_found},
        {"directory: root is its index", true, true, "", "/", answer::index_page},
        {"directory: a file", true, true, "", "/app.js", answer::app_script},
        {"directory: a missing file", true, true, "", "/missing.js", answer::not_found},
        {"directory: sw.js", true, true, "", "/sw.js", answer::service_worker},
        {"directory: service-worker.js", true, true, "", "/service-worker.js", answer::service_worker},
        {"directory: no way out", true, true, "", "/../etc/passwd", answer::not_found},
        {"neither: sw.js", true, false, "", "/sw.js", answer::not_found},
        {"neither: root", true, false, "", "/", answer::not_found},
        {"prefix, no ui: sw.js under it", false, false, "/api", "/api/sw.js", answer::service_worker},
        {"prefix, no ui: sw.js outside it", false, false, "/api", "/sw.js", answer::not_found},
        {"prefix, directory: file under it", true, true, "/api", "/api/app.js", answer::app_script},
        {"prefix, directory: file outside it", true, true, "/api", "/app.js", answer::not_found},
        {"other error statuses keep their answer", false, false, "", "/forbidden", answer::own_error},
    };
    for (const auto & c : cases) {
        common_params p;
        p.hosts = {"127.0.0.1"};
        // Port 0 lets the system pick a free port; the request below reads the real one from
        // ctx.port after start.
        p.port = 0;
        p.threads_http = 2;
        p.n_parallel = 1;
        p.ui = c.ui;
        // An empty path stands for no directory, which together with ui = true gives the "neither"
        // rows.
        p.path = c.with_dir ? dir.path : "";
        p.api_prefix = c.prefix;

        server_http_context ctx;
        ASSERT_TRUE(ctx.init(p)) << c.name;
        // Gives a 403 with its own plain text. The last row uses it to show that the JSON body for
        // a 404 does not replace what a route wrote for another error status.
        ctx.get("/forbidden", [](const server_http_req &) {
            auto res = std::make_unique<server_http_res>();
            res->status = 403;
            res->content_type = "text/plain";
            res->data = "no";
            return res;
        });
        // Set before start, so the request cannot meet a server that is still marked as not ready.
        ctx.is_ready = true;
        ASSERT_TRUE(ctx.start()) << c.name;
        reply r = test_client::request(ctx.port, "GET", c.target);
        // The reply is complete by now, so the server is shut down before the checks, and the next
        // row starts with a new context.
        ctx.stop();
        ctx.join();

        EXPECT_EQ(r.headers["server"], "Tarnkit") << c.name;
        switch (c.want) {
            case answer::not_found:
                EXPECT_EQ(r.status, 404) << c.name;
                EXPECT_EQ(r.body, NOT_FOUND_BODY) << c.name;
                EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8") << c.name;
                break;
            case answer::service_worker:
                EXPECT_EQ(r.status, 200) << c.name;
                EXPECT_EQ(r.body, SERVICE_WORKER_BODY) << c.name;
                EXPECT_EQ(r.headers["content-type"], "application/javascript") << c.name;
                // no-cache makes a browser ask the server again before it reuses a stored copy.
                EXPECT_EQ(r.headers["cache-control"], "no-cache") << c.name;
                break;
            case answer::index_page:
                EXPECT_EQ(r.status, 200) << c.name;
                EXPECT_EQ(r.body, "<html>ui</html>") << c.name;
                break;
            case answer::app_script:
                EXPECT_EQ(r.status, 200) << c.name;
                EXPECT_EQ(r.body, "console.log(1);") << c.name;
                break;
            case answer::own_error:
                EXPECT_EQ(r.status, 403) << c.name;
                EXPECT_EQ(r.body, "no") << c.name;
                EXPECT_EQ(r.headers["content-type"], "text/plain") << c.name;
                break;
        }
    }
}

// A UI directory that does not exist must already fail in init, so a wrong path shows at start-up
// and not as a 404 on each file.
TEST(ServerStaticAnswers, MissingDirectoryFailsInit) {
    common_params p;
    p.hosts = {"127.0.0.1"};
    p.port = 0;
    p.ui = true;
    p.path = "/nonexistent/tarn-ui-dir";
    server_http_context ctx;
    EXPECT_FALSE(ctx.init(p));
}

}   // namespace
