// Resumable stream sessions: the byte window, resume, lookup and delete routes, replacement and
// the drain of a dropped client, the reaper, shutdown, and the binding of sessions to callers.
#include "api/server-stream.h"

#include "base/json.h"
#include "server-handler-drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

using tarn_test::drive_response;
using tarn_test::handler_request;

namespace {

// Callers are told apart by their Authorization header alone. These maps are const and shared, so
// a test that also needs a conversation id header adds it to a copy.
const std::map<std::string, std::string> key_a = {{"Authorization", "Bearer key-a"}};
const std::map<std::string, std::string> key_b = {{"Authorization", "Bearer key-b"}};

// The session registry is process-wide, so every test starts and ends with it stopped and back on
// default settings. A test that changes a limit therefore can't affect the next one.
class StreamSessions : public ::testing::Test {
protected:
    void SetUp() override {
        // Stopping empties the registry before the settings are replaced. It also runs when no
        // reaper was started, so it has to tolerate that.
        stream_registry_stop();
        stream_registry_configure(stream_registry_settings());
    }
    void TearDown() override {
        stream_registry_stop();
        stream_registry_configure(stream_registry_settings());
    }
};

// Bytes whose value tells their offset apart.
std::string pattern(uint64_t from, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // 251 is prime, so the bytes repeat only every 251 offsets: offset 1 gives 131, offset 2
        // gives 262 % 251 = 11. The 4194304-byte window is 94 more than a multiple of 251, so data
        // displaced by a whole window doesn't compare equal.
        s[i] = (char) ((from + i) * 131 % 251);
    }
    return s;
}

// Calls the resume route as a client would. An empty `from` leaves the parameter out altogether,
// while `conv_id` is set even when empty.
server_http_res_ptr resume(const std::string & id, const std::string & from,
                           const std::map<std::string, std::string> & headers = {}) {
    std::map<std::string, std::string> params = {{"conv_id", id}};
    if (!from.empty()) {
        params["from"] = from;
    }
    // One object serves every call, so a new resume overwrites the parameters and headers of the
    // previous request. Use it from one thread, and don't resume again while an earlier response
    // still needs its own request values.
    static handler_request keep;   // the request outlives the response, as in the HTTP layer
    keep.req.params = params;
    keep.req.headers = headers;
    return handle_stream_resume(keep.req);
}

common_json error_of(const server_http_res_ptr & res) { return common_json::parse(res->data)["error"]; }

common_json lookup(const std::string & body, const std::map<std::string, std::string> & headers = {}) {
    handler_request r({}, headers, body);
    auto res = handle_stream_lookup(r.req);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->content_type, "application/json; charset=utf-8");
    return common_json::parse(res->data);
}

}   // namespace

TEST_F(StreamSessions, ConversationIdHeaderAnyCase) {
    EXPECT_EQ(get_conversation_id({{"X-Conversation-ID", "abc"}}), "abc");
    EXPECT_EQ(get_conversation_id({{"x-conversation-id", "d"}}), "d");
    EXPECT_EQ(get_conversation_id({{"x-conversation", "d"}}), "");
    stream_spipe_status st;
    // A null producer has two causes, and the status separates them: NONE when there is no
    // conversation header, REFUSED when the session cap is reached.
    EXPECT_EQ(server_stream_create_spipe({}, &st), nullptr);
    EXPECT_EQ(st, STREAM_SPIPE_NONE);
    EXPECT_EQ(stream_registry_size(), 0u);
}

// Writes 5 MiB into the default 4 MiB window, so the oldest 5242880 - 4194304 = 1048576 bytes are
// dropped. Resuming is then tried below and exactly at that boundary, and the same reader goes on
// to live data.
TEST_F(StreamSessions, WindowAndResumeAfterFiveMiB) {
    auto prod = server_stream_create_spipe({{"x-conversation-id", "big"}});
    ASSERT_NE(prod, nullptr);
    stream_session & s = *prod->session;
    // 63 pieces of 65553 bytes fill 4129839 bytes, leaving 64465 before the end of the window. The
    // 64th piece therefore splits, with its last 1088 bytes going to the start.
    const size_t piece = 65536 + 17;   // not a divisor of the window: the ring wraps mid-piece
    uint64_t written = 0;
    while (written < 5242880) {
        // Trims the last piece: after 79 full ones, 64193 bytes remain.
        const size_t n = (size_t) std::min<uint64_t>(piece, 5242880 - written);
        ASSERT_TRUE(stream_session_write(s, pattern(written, n).data(), n));
        written += n;
    }
    {
        // The counters are read under the session mutex, and the inner block releases it before
        // the calls below use the same session.
        std::lock_guard<std::mutex> lk(s.mutex);
        EXPECT_EQ(s.total(), 5242880u);
        EXPECT_EQ(s.base_offset, 1048576u);
    }
    auto lost = resume("big", "0");
    EXPECT_EQ(lost->status, 400);
    EXPECT_EQ(error_of(lost)["message"], "Stream offset lost, please restart");

    // The base offset itself is the lowest one still accepted, since its byte is the oldest kept.
    auto res = resume("big", "1048576");
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->content_type, "text/event-stream");
    std::string first;
    ASSERT_TRUE(res->next(first));
    EXPECT_EQ(first.size(), 4194304u);
    // Compared with == inside EXPECT_TRUE so that a failure doesn't print two 4 MiB strings.
    EXPECT_TRUE(first == pattern(1048576, 4194304)) << "replayed window differs";

    // then live bytes, delivered as they are written
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stream_session_write(s, "live!", 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        prod.reset();   // the producer goes: the session is done
    });
    std::string live;
    ASSERT_TRUE(res->next(live));
    EXPECT_EQ(live, "live!");
    std::string end;
    EXPECT_FALSE(res->next(end));
    EXPECT_TRUE(end.empty());
    writer.join();
}

TEST_F(StreamSessions, WriteOfAWholeWindowOrMore) {
    stream_registry_settings st;
    st.max_bytes = 8;
    stream_registry_configure(st);
    auto s = stream_registry_create("", "w");
    ASSERT_TRUE(stream_session_write(*s, "abc", 3));
    // The total becomes 13 and the window holds 8, so the base moves to 5. Digit '0' sits at
    // offset 3, which makes '2' the first byte kept and "23456789" the content.
    ASSERT_TRUE(stream_session_write(*s, "0123456789", 10));
    std::string got;
    // Without finishing first, the read below would hand over the bytes and then wait for more. On
    // a finished session it returns false once everything is delivered.
    stream_session_finish(*s);
    EXPECT_FALSE(stream_session_read(
        *s, 5,
        [&](const char * b, size_t n) {
            got.append(b, n);
            return true;
        },
        nullptr));
    EXPECT_EQ(got, "23456789");
    EXPECT_EQ(s->base_offset, 5u);
    EXPECT_FALSE(stream_session_write(*s, "x", 1));   // done: refused
    // An empty write succeeds even on a finished session; only a write with bytes is refused.
    EXPECT_TRUE(stream_session_write(*s, "", 0));
}

TEST_F(StreamSessions, ResumeAnswers) {
    auto prod = server_stream_create_spipe({{"x-conversation-id", "c1"}});
    stream_session_write(*prod->session, "hello", 5);
    stream_session_finish(*prod->session);

    struct row {
        const char * id;
        const char * from;
        int status;
        const char * message;
    };
    // The session is looked up before the offset is parsed, so an unknown id with a bad offset
    // answers 404, not 400. The long number is all digits but doesn't fit 64 bits, and counts as
    // invalid.
    const row rows[] = {
        {"", "", 400, "Missing conversation id in path"},
        {"nope", "0", 404, "Stream not found or expired"},
        {"nope", "x", 404, "Stream not found or expired"},
        {"c1", "x", 400, "Invalid 'from' offset"},
        {"c1", "99999999999999999999999", 400, "Invalid 'from' offset"},
    };
    for (const auto & r : rows) {
        auto res = resume(r.id, r.from);
        EXPECT_EQ(res->status, r.status) << r.id << " " << r.from;
        EXPECT_EQ(error_of(res)["message"], r.message);
        EXPECT_EQ(error_of(res)["code"], r.status);
    }
    // a finished session resumed at its total: 200 and nothing more
    auto at_end = resume("c1", "5");
    EXPECT_EQ(at_end->status, 200);
    EXPECT_EQ(drive_response(std::move(at_end)), "");
    // digits followed by other characters count up to the digits
    EXPECT_EQ(drive_response(resume("c1", "2abc")), "llo");
    // With no `from`, the replay starts at offset 0.
    EXPECT_EQ(drive_response(resume("c1", "")), "hello");
}

// Asking for "conv" matches that id and ids starting with "conv::". A plain prefix
// ("conversation") or a single colon ("conv:x") doesn't match.
TEST_F(StreamSessions, LookupMatchesIdAndDoubleColonChildren) {
    auto a = server_stream_create_spipe({{"x-conversation-id", "conv"}});
    auto b = server_stream_create_spipe({{"x-conversation-id", "conv::2"}});
    auto c = server_stream_create_spipe({{"x-conversation-id", "conversation"}});
    auto d = server_stream_create_spipe({{"x-conversation-id", "conv:x"}});
    stream_session_write(*a->session, "abc", 3);
    a.reset();

    // The empty string and the number are skipped without failing the request, which leaves "conv"
    // and "conv::2".
    const common_json out = lookup(R"({"conversation_ids": ["conv", "", 5]})");
    ASSERT_EQ(out.size(), 2u);
    std::set<std::string> ids;
    for (const auto & e : out) {
        // Ids are collected in a set because the order of the results isn't relied on.
        ids.insert(e["conversation_id"].get<std::string>());
        if (e["conversation_id"] == "conv") {
            EXPECT_EQ(e["is_done"], true);
            EXPECT_EQ(e["total_bytes"], 3);
            EXPECT_GT(e["completed_at"].get<int64_t>(), 0);
            EXPECT_GT(e["started_at"].get<int64_t>(), 0);
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"conv", "conv::2"}));
    EXPECT_EQ(lookup(R"({"conversation_ids": []})").dump(), "[]");
    EXPECT_EQ(lookup(R"({"other": 1})").dump(), "[]");

    handler_request bad({}, {}, "{not json");
    auto res = handle_stream_lookup(bad.req);
    EXPECT_EQ(res->status, 400);
    const common_json err = common_json::parse(res->data)["error"];
    EXPECT_EQ(err["type"], "invalid_request_error");
    // `rfind` with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(err["message"].get<std::string>().rfind("invalid body: ", 0), 0u);
}

TEST_F(StreamSessions, DeleteCancelsAndUnknownIsNoContent) {
    auto prod = server_stream_create_spipe({{"x-conversation-id", "del"}});
    handler_request r({{"conv_id", "del"}}, {});
    auto res = handle_stream_delete(r.req);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->content_type, "application/json");
    EXPECT_TRUE(res->data.empty());
    // The producer still holds the session after it has left the registry, so the flag can be read
    // here.
    EXPECT_TRUE(prod->session->cancelled);
    EXPECT_EQ(stream_registry_size(), 0u);

    handler_request unknown({{"conv_id", "never"}}, {});
    EXPECT_EQ(handle_stream_delete(unknown.req)->status, 204);
    handler_request missing({}, {});
    EXPECT_EQ(handle_stream_delete(missing.req)->status, 400);
}

TEST_F(StreamSessions, SecondRequestWithSameIdCancelsTheFirst) {
    handler_request r1({}, {{"x-conversation-id", "same"}});
    // The header name differs in case from the first request, yet both lead to the same session.
    handler_request r2({}, {{"X-Conversation-Id", "same"}});
    server_res_spipe first, second;
    ASSERT_TRUE(server_res_spipe_attach(first, r1.req));
    // a reader of the first session is waiting
    auto reader = resume("same", "0");
    // The replacement happens on another thread because `next` blocks this one until the first
    // session ends. `second` is read only after the join.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(server_res_spipe_attach(second, r2.req));
    });
    std::string chunk;
    EXPECT_FALSE(reader->next(chunk));   // the replaced session ends its readers
    t.join();
    EXPECT_TRUE(effective_should_stop(first));
    EXPECT_FALSE(effective_should_stop(second));
    EXPECT_EQ(stream_registry_size(), 1u);
}

TEST_F(StreamSessions, WithoutSessionStopFollowsTheClient) {
    handler_request r;
    server_res_spipe sp;
    // Attaching also succeeds without a conversation id; the producer is then null, so it must be
    // checked before use.
    ASSERT_TRUE(server_res_spipe_attach(sp, r.req));
    EXPECT_EQ(sp.producer, nullptr);
    EXPECT_FALSE(effective_should_stop(sp));
    r.gone = true;
    EXPECT_TRUE(effective_should_stop(sp));
}

TEST_F(StreamSessions, DroppedClientGenerationRunsIntoTheBuffer) {
    handler_request r({}, {{"x-conversation-id", "drop"}});
    server_res_spipe sp;
    server_http_res res;
    ASSERT_TRUE(server_res_spipe_attach(sp, r.req));
    int n = 0;
    server_res_spipe_set_provider(sp, res, [&](std::string & out) {
        out = "e" + std::to_string(n++) + ";";
        // The fifth call returns false but still carries "e4;", so output that comes with the
        // final false has to be kept.
        return n < 5;
    });
    std::string chunk;
    ASSERT_TRUE(res.next(chunk));   // the client reads one chunk, then goes away
    r.gone = true;
    EXPECT_FALSE(effective_should_stop(sp));   // a session keeps the generation going
    // Release runs the remaining four provider calls itself before returning, which is why `n` can
    // be checked straight away.
    server_res_spipe_release(sp);
    EXPECT_EQ(n, 5);
    // This must come before the resume below, which would otherwise wait for more bytes after the
    // replay.
    sp.producer.reset();   // the generator goes: the session is finished
    EXPECT_EQ(drive_response(resume("drop", "0")), "e0;e1;e2;e3;e4;");
}

TEST_F(StreamSessions, NonStreamedResponseRemovesItsSession) {
    handler_request r({}, {{"x-conversation-id", "plain"}});
    server_res_spipe sp;
    ASSERT_TRUE(server_res_spipe_attach(sp, r.req));
    EXPECT_EQ(stream_registry_size(), 1u);
    // No provider was set, so there is nothing to drain and release removes the session.
    server_res_spipe_release(sp);
    EXPECT_EQ(stream_registry_size(), 0u);
}

TEST_F(StreamSessions, ReaperDropsFinishedSessionsAfterTheirAge) {
    stream_registry_settings st;
    st.reaper_period_ms = 20;
    // The first check comes about 200 ms after the session finished and the second at about 1000
    // ms, leaving 400 ms on either side of the age limit for slow machines.
    st.max_age_ms = 600;
    stream_registry_configure(st);
    stream_registry_start_reaper();
    auto done = server_stream_create_spipe({{"x-conversation-id", "old"}});
    auto live = server_stream_create_spipe({{"x-conversation-id", "running"}});
    done.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lookup(R"({"conversation_ids": ["old"]})").size(), 1u);   // younger than the age
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(lookup(R"({"conversation_ids": ["old"]})").size(), 0u);
    EXPECT_EQ(lookup(R"({"conversation_ids": ["running"]})").size(), 1u);   // never while running
}

TEST_F(StreamSessions, StopFinishesSessionsAndEndsReaders) {
    stream_registry_start_reaper();
    auto prod = server_stream_create_spipe({{"x-conversation-id", "s"}});
    auto reader = resume("s", "0");
    // Stop runs on a second thread because the reader blocks here with no bytes to deliver.
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stream_registry_stop();
    });
    std::string chunk;
    EXPECT_FALSE(reader->next(chunk));
    t.join();
    EXPECT_FALSE(prod->session->cancelled);   // finished, not cancelled
    EXPECT_EQ(stream_registry_size(), 0u);
}

TEST_F(StreamSessions, SessionsBelongToTheirCaller) {
    stream_registry_settings st;
    // With `keyed` set, a session is found by caller and id together, so equal ids under different
    // keys stay separate.
    st.keyed = true;
    stream_registry_configure(st);
    std::map<std::string, std::string> ha = key_a, hb = key_b;
    ha["x-conversation-id"] = "mine";
    hb["x-conversation-id"] = "mine";
    handler_request ra({}, ha), rb({}, hb);
    server_res_spipe a, b;
    ASSERT_TRUE(server_res_spipe_attach(a, ra.req));
    stream_session_write(*a.producer->session, "secret", 6);

    // the other key: not found anywhere
    EXPECT_EQ(resume("mine", "0", key_b)->status, 404);
    EXPECT_EQ(resume("mine", "0")->status, 404);   // no key at all
    EXPECT_EQ(lookup(R"({"conversation_ids": ["mine"]})", key_b).size(), 0u);
    handler_request del({{"conv_id", "mine"}}, key_b);
    // The answer is the same 204 as for an unknown id; only the next check shows that the session
    // was left running.
    EXPECT_EQ(handle_stream_delete(del.req)->status, 204);
    EXPECT_FALSE(effective_should_stop(a));
    // the same id under the other key is another session, and does not cancel the first
    ASSERT_TRUE(server_res_spipe_attach(b, rb.req));
    EXPECT_FALSE(effective_should_stop(a));
    EXPECT_EQ(stream_registry_size(), 2u);
    EXPECT_EQ(lookup(R"({"conversation_ids": ["mine"]})", key_a).size(), 1u);

    // the owner reads its own bytes; the digest, not the key, is kept
    auto own = resume("mine", "0", key_a);
    ASSERT_EQ(own->status, 200);
    std::string chunk;
    ASSERT_TRUE(own->next(chunk));
    EXPECT_EQ(chunk, "secret");
    EXPECT_EQ(a.owner.size(), 64u);
    EXPECT_EQ(a.owner.find("key-a"), std::string::npos);
    handler_request own_del({{"conv_id", "mine"}}, key_a);
    EXPECT_EQ(handle_stream_delete(own_del.req)->status, 204);
    EXPECT_TRUE(effective_should_stop(a));
    // Deleting under one key leaves the other caller's session of the same id running.
    EXPECT_FALSE(effective_should_stop(b));
}

TEST_F(StreamSessions, LiveSessionCap) {
    stream_registry_settings st;
    st.max_sessions = 2;
    stream_registry_configure(st);
    auto a = server_stream_create_spipe({{"x-conversation-id", "1"}});
    auto b = server_stream_create_spipe({{"x-conversation-id", "2"}});
    stream_spipe_status status;
    // Two live sessions fill the cap, so a third id gets a null producer and the REFUSED status.
    EXPECT_EQ(server_stream_create_spipe({{"x-conversation-id", "3"}}, &status), nullptr);
    EXPECT_EQ(status, STREAM_SPIPE_REFUSED);
    // replacing an existing id needs no new room
    auto again = server_stream_create_spipe({{"x-conversation-id", "2"}}, &status);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(status, STREAM_SPIPE_CREATED);
    handler_request r({}, {{"x-conversation-id", "4"}});
    server_res_spipe sp;
    // Replacing "2" kept the count at two, so a fourth id is refused as well. Attach reports that
    // as false, unlike a request without an id, which attaches with no session.
    EXPECT_FALSE(server_res_spipe_attach(sp, r.req));
}
