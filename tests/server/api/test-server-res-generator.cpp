// The response generator, its chunk provider driven as the HTTP layer drives it: event framing
// and end markers per response type, keep-alive pings, in-band errors, a client that goes away,
// the in-flight count, and the stream-session tee.
#include "api/server-res-generator.h"

#include "base/json.h"
#include "server-handler-drive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tarn_test::handler_request;

namespace {

// Plays both sides of a response generator without a server: the test posts a task, puts results
// into the response queue as the model would, and reads chunks as the HTTP layer would. The usual
// order is attach to the request, post the task, start the stream, send results, then pull chunks
// through `next` or the drive helper. The generator works on the two queues held here, so they are
// declared first and outlive it. The two session tests also touch a stream registry shared by the
// whole process, and reset it when they are done.
struct queues {
    server_queue tasks;
    server_response results;
};

// A generator with one posted completion task; returns its id.
int32_t post_one(server_res_generator & gen, server_queue & q) {
    server_task task(SERVER_TASK_TYPE_COMPLETION);
    task.id = server_queue_get_new_id(q);
    // Copied before the task is moved away. Results must carry this id to reach the generator, and
    // a cancel task names it as its target.
    const int32_t id = task.id;
    gen.rd.post_task(std::move(task));
    return id;
}

// The response type travels with the result and decides how it is framed, so it has to match the
// type the stream was started with.
std::unique_ptr<server_task_result_cmpl_partial> partial(int32_t id, task_response_type type,
                                                         const std::string & text) {
    auto p = std::make_unique<server_task_result_cmpl_partial>();
    p->id = id;
    p->res_type = type;
    p->n_decoded = 1;
    p->content = common_token_text(text);
    return p;
}

std::unique_ptr<server_task_result_cmpl_final> final_of(int32_t id, task_response_type type, bool stream = true) {
    auto f = std::make_unique<server_task_result_cmpl_final>();
    f->id = id;
    f->res_type = type;
    f->stream = stream;
    f->stop_type = 1;
    return f;
}

// Counts without overlap by stepping over each match. `what` must not be empty, since the search
// moves on by its length.
size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
        n++;
    }
    return n;
}

}   // namespace

TEST(ServerResGenerator, EndMarkerPerResponseType) {
    struct row {
        task_response_type type;
        bool done_marker;
        const char * first_line;
    };
    // The chat, completion and transcription forms close with a [DONE] line. The native and
    // Responses forms do not, and the Responses form also names its events, so its chunks open
    // with an event line.
    const row rows[] = {
        {TASK_RESPONSE_TYPE_NATIVE, false, "data: "},           {TASK_RESPONSE_TYPE_OAI_CHAT, true, "data: "},
        {TASK_RESPONSE_TYPE_OAI_COMPLETION, true, "data: "},    {TASK_RESPONSE_TYPE_OAI_RESPONSES, false, "event: "},
        {TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION, true, "data: "},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.type));
        queues q;
        handler_request req;
        auto gen = std::make_unique<server_res_generator>(q.tasks, q.results, -1, false);
        ASSERT_TRUE(server_res_generator_attach(*gen, req.req));
        const int32_t id = post_one(*gen, q.tasks);
        server_res_generator_start_stream(*gen, r.type, 30, "");
        EXPECT_EQ(gen->content_type, "text/event-stream");
        q.results.send(partial(id, r.type, "Hi"));
        q.results.send(final_of(id, r.type));
        std::vector<std::string> chunks;
        tarn_test::drive_response(std::move(gen), (size_t) -1, [&](const std::string & c) { chunks.push_back(c); });
        // One chunk for the partial result, one for the final result and one closing chunk. The
        // closing chunk arrives even when there is no marker to send, and is then empty.
        ASSERT_EQ(chunks.size(), 3u);
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test.
        EXPECT_EQ(chunks[0].rfind(r.first_line, 0), 0u) << chunks[0];
        EXPECT_EQ(chunks[2], r.done_marker ? "data: [DONE]\n\n" : "");
    }
}

TEST(ServerResGenerator, FirstChunkGoesFirst) {
    queues q;
    handler_request req;
    server_res_generator gen(q.tasks, q.results, -1, false);
    server_res_generator_attach(gen, req.req);
    const int32_t id = post_one(gen, q.tasks);
    // The final result is already queued when the first chunk is read, so getting this text back
    // proves that it goes ahead of waiting results. `data` is emptied afterwards, which keeps it
    // from being sent twice.
    server_res_generator_start_stream(gen, TASK_RESPONSE_TYPE_NATIVE, 30, "data: {\"first\":1}\n\n");
    q.results.send(final_of(id, TASK_RESPONSE_TYPE_NATIVE));
    std::string c;
    ASSERT_TRUE(gen.next(c));
    EXPECT_EQ(c, "data: {\"first\":1}\n\n");
    EXPECT_TRUE(gen.data.empty());
}

// Keep-alive pings while the first result takes 5 s: every 2-3 s with interval 2, none with 0 or -1.
TEST(ServerResGenerator, PingsWhileWaiting) {
    struct run {
        int32_t interval;
        std::vector<double> ping_at;   // seconds from the start
        double ended_at = 0;
    };
    // The three runs go in parallel, so the test takes about five seconds instead of fifteen. The
    // vector is complete before the threads start and does not grow later, so the references they
    // hold stay valid.
    std::vector<run> runs = {{2, {}}, {0, {}}, {-1, {}}};
    std::vector<std::thread> threads;
    for (auto & r : runs) {
        threads.emplace_back([&r] {
            queues q;
            handler_request req;
            auto gen = std::make_unique<server_res_generator>(q.tasks, q.results, -1, false);
            server_res_generator_attach(*gen, req.req);
            const int32_t id = post_one(*gen, q.tasks);
            server_res_generator_start_stream(*gen, TASK_RESPONSE_TYPE_OAI_CHAT, r.interval, "");
            const auto t0 = std::chrono::steady_clock::now();
            auto secs = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
            // Stands in for a slow model. It uses the queues of this run by reference and
            // therefore has to be joined before they go out of scope.
            std::thread model([&] {
                std::this_thread::sleep_for(std::chrono::seconds(5));
                q.results.send(final_of(id, TASK_RESPONSE_TYPE_OAI_CHAT));
            });
            tarn_test::drive_response(std::move(gen), (size_t) -1, [&](const std::string & c) {
                if (c == ":\n\n") {
                    r.ping_at.push_back(secs());
                }
            });
            r.ended_at = secs();
            model.join();
        });
    }
    for (auto & t : threads) {
        t.join();
    }
    const run & two = runs[0];
    ASSERT_GE(two.ping_at.size(), 1u);
    double last = 0;
    for (double t : two.ping_at) {
        // The first gap is measured from the start of the stream. Pings at 2.1 s and 4.3 s would
        // pass, with gaps of 2.1 and 2.2. The slack of 0.05 and 0.5 absorbs timer and scheduling
        // jitter.
        EXPECT_GE(t - last, 2.0 - 0.05);
        EXPECT_LE(t - last, 3.0 + 0.5);
        last = t;
    }
    EXPECT_LE(two.ended_at - last, 3.5);   // no gap of more than one ping interval and a poll
    EXPECT_TRUE(runs[1].ping_at.empty());
    EXPECT_TRUE(runs[2].ping_at.empty());
    for (const auto & r : runs) {
        // The runs without pings must also have waited for the result; an early end would make
        // their empty ping lists meaningless.
        EXPECT_GE(r.ended_at, 5.0 - 0.05);
    }
}

TEST(ServerResGenerator, ClientGoneCancelsAndReleases) {
    queues q;
    handler_request req;
    // An idle-sleep setting of 5 turns on the in-flight count, which goes up on construction and
    // comes down when the generator is destroyed.
    auto gen = std::make_unique<server_res_generator>(q.tasks, q.results, 5, false);
    EXPECT_EQ(q.tasks.n_inflight, 1);
    server_res_generator_attach(*gen, req.req);
    const int32_t id = post_one(*gen, q.tasks);
    // Without this the posted completion task would still be in the queue, and the check below for
    // exactly one task, the cancel, could not hold.
    q.tasks.queue_tasks.clear();   // the main loop has taken the task
    server_res_generator_start_stream(*gen, TASK_RESPONSE_TYPE_OAI_CHAT, 30, "");
    q.results.send(partial(id, TASK_RESPONSE_TYPE_OAI_CHAT, "a"));
    std::string c;
    ASSERT_TRUE(gen->next(c));
    // The request has no conversation header and so no session. Nobody could read the remaining
    // output, which is why the task is cancelled here instead of being run to its end.
    req.gone = true;
    c.clear();
    EXPECT_FALSE(gen->next(c));
    gen->on_complete();
    gen.reset();
    EXPECT_EQ(q.tasks.n_inflight, 0);
    ASSERT_EQ(q.tasks.queue_tasks.size(), 1u);
    EXPECT_EQ(q.tasks.queue_tasks.front().type, SERVER_TASK_TYPE_CANCEL);
    EXPECT_EQ(q.tasks.queue_tasks.front().id_target, id);
}

TEST(ServerResGenerator, ErrorMidStreamIsOneEvent) {
    queues q;
    handler_request req;
    auto gen = std::make_unique<server_res_generator>(q.tasks, q.results, -1, false);
    server_res_generator_attach(*gen, req.req);
    const int32_t id = post_one(*gen, q.tasks);
    server_res_generator_start_stream(*gen, TASK_RESPONSE_TYPE_OAI_CHAT, 30, "");
    q.results.send(partial(id, TASK_RESPONSE_TYPE_OAI_CHAT, "a"));
    auto err = std::make_unique<server_task_result_error>();
    err->id = id;
    err->message = "boom";
    q.results.send(std::move(err));
    std::vector<std::string> chunks;
    tarn_test::drive_response(std::move(gen), (size_t) -1, [&](const std::string & c) { chunks.push_back(c); });
    // The partial result and the error, with no [DONE] chunk after them: the error itself ends the
    // stream.
    ASSERT_EQ(chunks.size(), 2u);
    const std::string & last = chunks[1];
    ASSERT_EQ(last.rfind("data: ", 0), 0u);
    EXPECT_EQ(count_of(last, "data: "), 1u);
    // Skips the six characters of "data: ". The trailing newlines are whitespace to the JSON
    // parser.
    const common_json j = common_json::parse(last.substr(6));
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j["error"]["message"], "boom");
}

TEST(ServerResGenerator, ExceptionEndsTheStreamWithAnError) {
    queues q;
    handler_request req;
    auto gen = std::make_unique<server_res_generator>(q.tasks, q.results, -1, false);
    server_res_generator_attach(*gen, req.req);
    const int32_t id = post_one(*gen, q.tasks);
    server_res_generator_start_stream(*gen, TASK_RESPONSE_TYPE_OAI_CHAT, 30, "");
    // the stream so far had a tool call that the final parse no longer shows: the update throws
    common_chat_tool_call call;
    call.name = "f";
    // Plants a tool call in the state the generator keeps for its first task. The final result
    // parses to plain text, so the difference between the old and the new message cannot be
    // formed, and that throws in the middle of streaming.
    gen->rd.states[0].chat_msg.tool_calls.push_back(call);
    auto f = final_of(id, TASK_RESPONSE_TYPE_OAI_CHAT);
    f->content = common_token_text("text only");
    q.results.send(std::move(f));
    const std::string out = tarn_test::drive_response(std::move(gen));
    ASSERT_EQ(out.rfind("data: ", 0), 0u) << out;
    // Parsing the whole rest of the output as one JSON value also proves that nothing follows the
    // error event.
    const common_json j = common_json::parse(out.substr(6));
    EXPECT_EQ(j["error"]["type"], "server_error");
    EXPECT_NE(j["error"]["message"].get<std::string>().find("Invalid diff"), std::string::npos);
}

TEST(ServerResGenerator, SleepingOffNeverTouchesTheInflightCount) {
    queues q;
    {
        // The inner scope runs the destructor before the second check, so a release without a
        // matching acquire would show up as -1.
        server_res_generator gen(q.tasks, q.results, -1, false);
        EXPECT_EQ(q.tasks.n_inflight, 0);
        EXPECT_EQ(gen.inflight_queue, nullptr);
    }
    EXPECT_EQ(q.tasks.n_inflight, 0);
    {
        // The sleep setting is on here, but the last argument opts this generator out of the
        // count.
        server_res_generator bypass(q.tasks, q.results, 10, true);
        EXPECT_EQ(q.tasks.n_inflight, 0);
    }
}

TEST(ServerResGenerator, OkAndErrorBodies) {
    queues q;
    server_res_generator gen(q.tasks, q.results, -1, false);
    common_json v = common_json::object();
    v["a"] = 1;
    gen.res_ok(v);
    EXPECT_EQ(gen.status, 200);
    EXPECT_EQ(gen.data, R"({"a":1})");
    // The error object's code becomes the HTTP status and the body is wrapped under "error",
    // replacing the earlier data. An error without a code, as below, falls back to 500.
    gen.res_err(server_error_json("nope", ERROR_TYPE_NOT_FOUND));
    EXPECT_EQ(gen.status, 404);
    EXPECT_EQ(common_json::parse(gen.data)["error"]["message"], "nope");
    common_json no_code = common_json::object();
    no_code["message"] = "x";
    gen.res_err(no_code);
    EXPECT_EQ(gen.status, 500);
}

// With a session, a client that goes away does not stop the generation: the release hook runs
// it to its end into the session, where it can be resumed.
TEST(ServerResGenerator, DroppedClientDrainsIntoTheSession) {
    // Clears sessions left by earlier tests, since the registry outlives any single generator.
    stream_registry_stop();
    queues q;
    // The conversation header is what creates the session, and its value is the key used to resume
    // it further down.
    handler_request req({}, {{"x-conversation-id", "gen-drop"}});
    auto gen = std::make_unique<server_res_generator>(q.tasks, q.results, -1, false);
    ASSERT_TRUE(server_res_generator_attach(*gen, req.req));
    const int32_t id = post_one(*gen, q.tasks);
    server_res_generator_start_stream(*gen, TASK_RESPONSE_TYPE_OAI_CHAT, 30, "");
    q.results.send(partial(id, TASK_RESPONSE_TYPE_OAI_CHAT, "a"));
    std::string first;
    ASSERT_TRUE(gen->next(first));
    req.gone = true;
    // The short delay lets the release begin before the remaining results exist, so it really has
    // to wait for them.
    std::thread model([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.results.send(partial(id, TASK_RESPONSE_TYPE_OAI_CHAT, "b"));
        q.results.send(final_of(id, TASK_RESPONSE_TYPE_OAI_CHAT));
    });
    // Returns once the final result has been written to the session. A generator that stopped here
    // would leave "b" and the end marker out of the replay.
    gen->on_complete();   // the HTTP layer releases the provider of a client that went away
    gen.reset();
    model.join();

    handler_request resume_req({{"conv_id", "gen-drop"}, {"from", "0"}}, {});
    const std::string all = tarn_test::drive_response(handle_stream_resume(resume_req.req));
    // Resuming from offset 0 replays from the beginning, including the chunk the client had
    // received before it left.
    EXPECT_EQ(all.rfind(first, 0), 0u);
    EXPECT_NE(all.find("\"content\":\"b\""), std::string::npos) << all;
    // The end marker with its two newlines is 14 characters long.
    EXPECT_EQ(all.substr(all.size() - 14), "data: [DONE]\n\n");
    stream_registry_stop();
}

TEST(ServerResGenerator, SessionCapAnswers503) {
    stream_registry_stop();
    stream_registry_settings st;
    // A limit of zero makes the first session already one too many.
    st.max_sessions = 0;
    stream_registry_configure(st);
    queues q;
    handler_request req({}, {{"x-conversation-id", "full"}});
    server_res_generator gen(q.tasks, q.results, -1, false);
    // Attaching reports failure and leaves the 503 in the generator, so a caller has to check the
    // result before posting a task. The check is not fatal, so the default settings are restored
    // below even if it fails.
    EXPECT_FALSE(server_res_generator_attach(gen, req.req));
    EXPECT_EQ(gen.status, 503);
    stream_registry_configure(stream_registry_settings());
}
