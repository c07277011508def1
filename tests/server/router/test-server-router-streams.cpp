// The router's resumable-stream routes over children that answer HTTP: the owner of a
// conversation found through the conversation map, the path the child gets (percent-encoding,
// the offset), the answers for owners that are loading, sleeping, unloaded or unknown, lookups
// merged over two children, stops reaching the child or cancelling a POST that waits for its
// model, and conversations kept apart by the caller's key.
#include "common-log-file.h"
#include "router-http-fixture.h"
#include "router/server-router-streams.h"
#include "server-test-client.h"
#include "hub/sha256.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// Runs the stream routes on a live router whose children are separate processes that record and
// echo what they are asked. SetUp only writes the presets, so a test first scripts a child or sets
// keys, then calls start(), then uses own() to give a conversation an owner before it resumes,
// looks up or stops it. The conversation map and the model table are shared with the router's
// threads; tests that plant an owner or a status by hand do so under the matching mutex.
class RouterStreams : public tarn_test::router_http_test {
protected:
    void SetUp() override {
        prepare("streams",
                "[a]\nmodel = /a.nabf\n\n[b]\nmodel = /b.nabf\n\n[z]\nmodel = /z.nabf\n\n"
                "[u]\nmodel = /u.nabf\n\n[slow]\nmodel = /s.nabf\n",
                6, {"a", "b", "z", "u", "slow"});
    }

    // Kept apart from SetUp because child scripts and params.api_keys have to be in place before
    // the routes are served.
    void start() {
        serve_routes(ROUTER_HTTP_CHILD_BIN, [](server_http_context & h, server_models_routes & r) {
            register_stream_routes(h, r.stream_resume, r.streams_lookup, r.stream_stop);
        });
    }

    test_client::reply call(const std::string & method, const std::string & target, const std::string & body = "",
                            std::map<std::string, std::string> headers = {}) {
        // Reads http->port on each call, so start() must have run first.
        return test_client::request(http->port, method, target, body, headers);
    }
    // A POST of the conversation to the model (loading it), which makes the model its owner.
    test_client::reply own(const std::string & model, const std::string & id,
                           std::map<std::string, std::string> headers = {}) {
        // Headers came in by value, so adding the id here leaves the caller's map as it was; one
        // map can serve several own() calls.
        headers["X-Conversation-Id"] = id;
        return call("POST", "/v1/chat/completions", common_json{{"model", model}}.dump(), headers);
    }
    void set_status(const std::string & name, int32_t status) {
        // Overwrites only what the router believes; the child process itself goes on as before.
        // The name must be in the presets, since at() throws otherwise.
        std::lock_guard<std::mutex> lock(routes->models.mutex);
        routes->models.models.at(name).meta.status = status;
    }
    std::string child_requests(const std::string & name) const {
        // One line per request, method then target, in order of arrival, which lets tests compare
        // the log as a single string.
        return router_kit::read_text(kit.child_file(name, ".requests"));
    }
};

TEST_F(RouterStreams, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
    // The last byte is negative where char is signed, so this row also shows that it is widened as
    // unsigned: 0xff gives %FF, two uppercase digits and no more.
    EXPECT_EQ(percent_encode("a b/c?&=%\xff"), "a%20b%2Fc%3F%26%3D%25%FF");
}

TEST_F(RouterStreams, ResumeReachesTheOwnerOrSaysWhyNot) {
    // The child reports loading and then holds at wait-file, so the model stays in that state
    // until the test writes go-slow.
    kit.script("slow", "serve\nloading\nwait-file go-slow\nready\nwait-exit\n");
    start();
    ASSERT_EQ(own("a", "a b/c-._~Z").status, 200);
    ASSERT_EQ(own("a", "plain").status, 200);
    ASSERT_EQ(own("z", "dozing").status, 200);
    // The map still names z as the owner of "dozing", so the 404 for that row comes from the
    // model's status and not from a missing entry.
    set_status("z", SERVER_MODEL_STATUS_SLEEPING);
    {
        std::lock_guard<std::mutex> lock(routes->models.conv_map.mutex);
        routes->models.conv_map.owners["never-loaded"] = {"u", 1};
    }
    // Needs its own thread because the POST does not return until the model has finished loading.
    auto waiting = std::async(std::launch::async, [&] { return own("slow", "early"); });
    ASSERT_TRUE(tarn_test::router_wait_until(
        [&] { return tarn_test::router_meta(routes->models, "slow").status == SERVER_MODEL_STATUS_LOADING; }));
    // A loading model alone is not enough: without the map entry the "early" row would get the 404
    // of an unknown id instead of the 503.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return find_conv_owner(routes->models, "early").has_value(); }));

    struct row {
        const char * query;
        int status;
        const char * expect;   // the child's target, or the error message
    };
    // The first id is decoded to "a b/c-._~Z" to find its owner and encoded again for the child.
    // In the third row the offset decodes to "1&conv_id=other", which would add a second conv_id
    // to the child's query if it were copied there, so anything but a number is refused.
    const row rows[] = {
        {"conv_id=a%20b%2Fc-._~Z", 200, "/v1/stream?conv_id=a%20b%2Fc-._~Z"},
        {"conv_id=plain&from=120", 200, "/v1/stream?conv_id=plain&from=120"},
        {"conv_id=plain&from=1%26conv_id%3Dother", 400, "from must be a non-negative integer"},
        {"conv_id=early", 503, "Stream owner model is loading, retry later"},
        {"conv_id=dozing", 404, "Stream not found or expired"},
        {"conv_id=never-loaded", 404, "Stream not found or expired"},
        {"conv_id=nobody", 404, "Stream not found or expired"},
        {"", 400, "Missing conversation id in path"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.query);
        const test_client::reply a = call("GET", std::string("/v1/stream?") + r.query);
        EXPECT_EQ(a.status, r.status) << a.body;
        // On success the body is the child's echo of the request, so these checks show which child
        // was asked and with what target.
        if (r.status == 200) {
            const common_json body = common_json::parse(a.body);
            EXPECT_EQ(body["model"], "a");
            EXPECT_EQ(body["method"], "GET");
            EXPECT_EQ(body["target"], r.expect);
        } else {
            EXPECT_EQ(error_message(a), r.expect);
        }
    }
    // Written only after the loop so that "early" was loading for the whole of it. The 200 below
    // also shows that the refused resume left the waiting POST alone.
    router_kit::write_text(kit.children() / "go-slow", "go");
    EXPECT_EQ(waiting.get().status, 200);
}

TEST_F(RouterStreams, LookupAsksEachOwningChildOnceAndMergesTheirObjects) {
    start();
    // Model a gets two conversations with b's in between, so grouping by owner has something to
    // group.
    for (const auto & o : std::vector<std::pair<std::string, std::string>>{{"a", "a1"}, {"b", "b1"}, {"a", "a2"}}) {
        ASSERT_EQ(own(o.first, o.second).status, 200);
    }
    {
        std::lock_guard<std::mutex> lock(routes->models.conv_map.mutex);
        routes->models.conv_map.owners["u1"] = {"u", 1};   // owner not loaded
    }
    // Of the seven entries, 5 is not a string, "" is empty, u1 has an owner that is not loaded and
    // x has none. What remains is a1 and a2 for a, and b1 for b; the others are dropped without
    // failing the request.
    const test_client::reply r =
        call("POST", "/v1/streams/lookup", R"({"conversation_ids":["a1",5,"","b1","u1","a2","x"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    const common_json body = common_json::parse(r.body);
    ASSERT_TRUE(body.is_array());
    // A set, because the order in which the two children's answers are merged is not part of what
    // is checked.
    std::set<std::string> got;
    for (const auto & e : body) {
        got.insert(e.dump());   // the children's 7s are not objects and are left out
    }
    EXPECT_EQ(got, (std::set<std::string>{
                       R"({"model":"a","asked":{"conversation_ids":["a1","a2"]},"conversation_id":"a1::1"})",
                       R"({"model":"b","asked":{"conversation_ids":["b1"]},"conversation_id":"b1::1"})"}));
    // Two POSTs from own() and then a single lookup, although a owns two of the ids.
    EXPECT_EQ(child_requests("a"), "POST /v1/chat/completions\nPOST /v1/chat/completions\nPOST /v1/streams/lookup\n");

    struct row {
        const char * body;
        int status;
        const char * answer;
    };
    // A missing or wrongly typed id list counts as an empty one and gives 200 with []; only a body
    // that does not parse is an error. A null answer means the body is not compared.
    for (const row & e :
         {row{"{}", 200, "[]"}, row{R"({"conversation_ids":"a1"})", 200, "[]"}, row{"not json", 400, nullptr}}) {
        SCOPED_TRACE(e.body);
        const test_client::reply x = call("POST", "/v1/streams/lookup", e.body);
        EXPECT_EQ(x.status, e.status);
        if (e.answer != nullptr) {
            EXPECT_EQ(x.body, e.answer);
        }
    }
}

TEST_F(RouterStreams, StopReachesTheChildOrCancelsTheWaitingPost) {
    kit.script("slow", "serve\nloading\nwait-file go-slow\nready\nwait-exit\n");
    start();
    ASSERT_EQ(own("a", "x/y").status, 200);
    test_client::reply r = call("DELETE", "/v1/stream?conv_id=x%2Fy");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    // The id was decoded to "x/y" for the map, and the slash is encoded again on its way to the
    // child.
    EXPECT_NE(child_requests("a").find("DELETE /v1/stream?conv_id=x%2Fy\n"), std::string::npos);
    EXPECT_EQ(call("GET", "/v1/stream?conv_id=x%2Fy").status, 404);

    {
        // The stop of an unknown id also answers 204, so the log line is the only thing that tells
        // it from a real one.
        tarn_test::common_log_file log(3);
        EXPECT_EQ(call("DELETE", "/v1/stream?conv_id=ghost").status, 204);
        EXPECT_NE(log.text().find("router stop for unknown conv_id=ghost, no owning child in the conv map"),
                  std::string::npos);
    }
    // A missing id is a malformed request and gets 400, unlike an id that nobody owns.
    EXPECT_EQ(call("DELETE", "/v1/stream").status, 400);

    auto waiting = std::async(std::launch::async, [&] { return own("slow", "w"); });
    // The stop must come after the map entry exists; earlier it would count as a stop for an
    // unknown id and the POST would go on waiting.
    ASSERT_TRUE(tarn_test::router_wait_until([&] { return find_conv_owner(routes->models, "w").has_value(); }));
    EXPECT_EQ(call("DELETE", "/v1/stream?conv_id=w").status, 204);
    // The child may become ready only now, after the stop, and the POST must still end as
    // cancelled instead of being served.
    router_kit::write_text(kit.children() / "go-slow", "go");
    const test_client::reply w = waiting.get();
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(error_message(w), "request cancelled by a stop while the model was loading");
}

TEST_F(RouterStreams, ConversationsOfDifferentKeysAreKeptApart) {
    params.api_keys = {"key-one", "key-two"};
    start();
    // One caller uses the Authorization header and the other X-Api-Key, so both ways of giving a
    // key are covered.
    const std::map<std::string, std::string> one = {{"Authorization", "Bearer key-one"}};
    const std::map<std::string, std::string> two = {{"X-Api-Key", "key-two"}};
    // 7 is the length of each key. The hex digest followed by a dot goes in front of the id, so
    // "same" becomes two different ids, d1.same and d2.same.
    const std::string d1 = sha256_hex("key-one", 7);
    const std::string d2 = sha256_hex("key-two", 7);
    ASSERT_EQ(own("a", "same", one).status, 200);
    // Key two has not posted yet, so its own form of the id has no owner, though key one's has.
    EXPECT_EQ(call("GET", "/v1/stream?conv_id=same", "", two).status, 404);
    EXPECT_EQ(call("DELETE", "/v1/stream?conv_id=same", "", two).status, 204);   // stops nothing of one's
    ASSERT_EQ(own("a", "same", two).status, 200);                                // the same id, another caller

    // the child knows each caller's conversation under its own id
    for (const auto & c : {std::make_pair(one, d1), std::make_pair(two, d2)}) {
        const test_client::reply r = call("GET", "/v1/stream?conv_id=same", "", c.first);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(common_json::parse(r.body)["target"], "/v1/stream?conv_id=" + c.second + ".same");
    }
    // Both callers own a "same" by now, yet only the one belonging to the asking key may come
    // back, with the digest taken off again.
    const test_client::reply l = call("POST", "/v1/streams/lookup", R"({"conversation_ids":["same"]})", one);
    ASSERT_EQ(l.status, 200);
    const common_json found = common_json::parse(l.body);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["conversation_id"], "same::1");   // under the caller's own id
    EXPECT_EQ(found[0]["asked"]["conversation_ids"][0], d1 + ".same");
}

}   // namespace
