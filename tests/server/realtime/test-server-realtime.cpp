// The realtime transcription WebSocket over a real socket on 127.0.0.1: session updates and their
// rate check, audio appends resampled to the encoder's rate on their way to the slot's audio
// stream, commits and item ids, error events that leave the session running, the end of input
// posted once when the client goes away, and frames that stay whole while both session threads
// send at once. Control actions run through the real dispatcher; a scripted loop stands in for
// the slot that transcribes.
#include "fake-audio-stream.h"
#include "poll-until.h"
#include "base/server-common.h"
#include "engine/tasks/server-dispatch.h"
#include "api/server-routes.h"
#include "server-slot-kit.h"
#include "realtime-ws-client.h"
#include "resampler-reference.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Reported as the model's audio rate through the replaced service hook, so it is both the default
// rate of a new session and the rate the resampler must deliver. Audio sent at this rate passes
// through unchanged, while 48000 Hz input gives one output sample for every three input samples.
constexpr int32_t kModelRate = 16000;

// One slot served by the real dispatcher on a loop thread; the transcription task is put on the
// slot as launching would leave it, and once the stream's input is closed the slot sends its final
// result and goes idle.
struct realtime_server {
    slot_kit kit;
    fake_audio_stream stream;
    std::unique_ptr<server_routes> routes;
    common_params http_params;
    std::unique_ptr<server_http_context> http;
    std::thread loop;

    // Guards task_id, actions and n_sessions_done, which the loop thread and the HTTP threads
    // write while the test's thread reads them. It is not recursive, so emit_text, emit_item_end,
    // current_task and count_actions must be called without holding it.
    std::mutex m;
    std::condition_variable cv;
    // Stays -1 until launch() runs, which lets a test show that no transcription task ever reached
    // the slot.
    int32_t task_id = -1;
    // The tests tie the codes to what the client did: 2 for an append that carries audio, 3 for a
    // commit, 4 for the end of the input.
    std::vector<int32_t> actions;   // control actions in arrival order
    int n_sessions_done = 0;
    // Set by the test's thread while the loop thread reads it, hence atomic.
    std::atomic<bool> item_end_on_commit{false};

    // The hooks and queue callbacks are set before the loop thread starts, and the loop runs
    // before the HTTP server accepts a client, so the first task already meets the scripted
    // callbacks.
    realtime_server() : kit(1) {
        stream.install();
        server_realtime_services_current().audio_sample_rate = [](const server_context &) { return kModelRate; };
        routes = std::make_unique<server_routes>(kit.ctx->params_base, *kit.ctx);
        routes->meta = std::make_unique<server_context_meta>(kit.ctx->chat_options);
        routes->meta->model_name = "rt-model";
        routes->meta->has_audio_stream = true;

        // Runs on the loop thread. Transcription tasks go to launch() in place of the real
        // launching code; other tasks, control actions included, continue to process_single_task.
        kit.ctx->task_queue.callback_new_task = [this](server_task && t, bool yielding) {
            if (t.type == SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION) {
                launch(std::move(t));
                return true;
            }
            if (t.type == SERVER_TASK_TYPE_CONTROL) {
                // The action is recorded before the dispatcher handles it, so a test that has read
                // the answer to a commit can count it at once. The lock ends with this block
                // because emit_item_end() below takes the same mutex through current_task() and
                // would otherwise deadlock.
                std::lock_guard<std::mutex> lk(m);
                actions.push_back(t.params.control.action);
            }
            if (t.type == SERVER_TASK_TYPE_CONTROL && t.params.control.action == 3 && item_end_on_commit) {
                // a slot that has the committed audio out already: the item ends before the commit
                // is answered
                emit_item_end();
            }
            return process_single_task(*kit.ctx, std::move(t), yielding);
        };
        // The end of the input is noticed here, on the loop thread, so the slot is launched and
        // finished by the same thread.
        kit.ctx->task_queue.callback_update_slots = [this] { finish_closed_slot(); };
        loop = std::thread([this] { kit.ctx->task_queue.start_loop(-1); });

        http_params.hosts = {"127.0.0.1"};
        // Port 0 lets the system pick a free port, and clients read the real one from http->port.
        http_params.port = 0;
        http_params.threads_http = 4;
        http = std::make_unique<server_http_context>();
        if (!http->init(http_params)) {
            throw std::runtime_error("server init failed");
        }
        // The handler lasts as long as the session, so n_sessions_done goes up only after
        // realtime() has returned and the session has ended on the server's side too.
        http->websocket("/v1/realtime", [this](const server_http_req & req, server_http_context::ws_conn & c) {
            routes->realtime(req, c);
            std::lock_guard<std::mutex> lk(m);
            n_sessions_done++;
            cv.notify_all();
        });
        http->is_ready = true;
        if (!http->start()) {
            throw std::runtime_error("server start failed");
        }
    }

    // The order matters: HTTP is stopped and joined first so no session handler still uses the
    // routes or queues, then the queue is terminated so start_loop returns and its thread can be
    // joined. The process-wide hooks are restored last, when neither thread can call them any
    // more.
    ~realtime_server() {
        http->stop();
        http->join();
        server_queue_terminate(kit.ctx->task_queue);
        loop.join();
        server_realtime_services_current() = server_realtime_services_default();
    }

    void launch(server_task && t) {
        server_slot & s = kit.slot(0);
        {
            // The id is stored before t is moved from and before the opening partial is sent, so
            // whoever that result wakes can already rely on current_task().
            std::lock_guard<std::mutex> lk(m);
            task_id = t.id;
        }
        s.task = std::make_unique<server_task>(std::move(t));
        s.state = SLOT_STATE_STARTED;
        s.has_audio_stream = true;
        // the stream's opening partial, without text
        auto res = std::make_unique<server_task_result_cmpl_partial>();
        res->id = s.task->id;
        res->no_output = true;
        kit.ctx->result_queue.send(std::move(res));
    }

    // Does nothing until the stream has been closed, and nothing again once the slot is idle, so
    // repeated update passes send a single final result.
    void finish_closed_slot() {
        server_slot & s = kit.slot(0);
        if (!s.is_processing() || stream.closes() == 0) {
            return;
        }
        // No text is set on this result. A transcript completed by it must therefore come from the
        // partials sent earlier, as with "bye" in the commit test.
        auto res = std::make_unique<server_task_result_cmpl_final>();
        res->id = s.task->id;
        res->stream = true;
        kit.ctx->result_queue.send(std::move(res));
        s.has_audio_stream = false;
        kit.finish(s);
        // Counted after kit.finish(), so a test that reads 1 knows the slot has already been
        // released.
        n_freed.fetch_add(1);
    }
    // Slots the loop has freed after their stream closed; the test's thread reads this, not the slot.
    std::atomic<int> n_freed{0};

    // What the slot sends while it transcribes (from the test's thread).
    void emit_text(const std::string & text) {
        auto res = std::make_unique<server_task_result_cmpl_partial>();
        res->id = current_task();
        res->content = common_token_text(text);
        kit.ctx->result_queue.send(std::move(res));
    }
    // Called from the test's thread and, when item_end_on_commit is set, from the loop thread
    // inside the new-task callback.
    void emit_item_end() {
        auto res = std::make_unique<server_task_result_cmpl_partial>();
        res->id = current_task();
        res->no_output = true;
        res->item_end = true;
        kit.ctx->result_queue.send(std::move(res));
    }

    int32_t current_task() {
        std::lock_guard<std::mutex> lk(m);
        return task_id;
    }
    int count_actions(int32_t action) {
        std::lock_guard<std::mutex> lk(m);
        int n = 0;
        for (const int32_t a : actions) {
            n += a == action ? 1 : 0;
        }
        return n;
    }
    bool wait_sessions_done(int n) {
        std::unique_lock<std::mutex> lk(m);
        // The predicate is checked before waiting, so a session that ended earlier is not missed.
        // Returns false if the count is not reached within ten seconds.
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return n_sessions_done >= n; });
    }
};

class Realtime : public ::testing::Test {
protected:
    // Each test gets its own server. It is held by pointer so that a test can destroy it and build
    // another partway through.
    std::unique_ptr<realtime_server> srv = std::make_unique<realtime_server>();

    // Consumes the session.created event, so the next frame a test reads belongs to what it did
    // itself. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    std::unique_ptr<realtime_ws_client> open() {
        auto c = std::make_unique<realtime_ws_client>(srv->http->port);
        const common_json created = c->read();
        EXPECT_EQ(created["type"], "session.created");
        return c;
    }
};

TEST_F(Realtime, SessionCreatedDescribesTheSession) {
    realtime_ws_client c(srv->http->port);
    const common_json ev = c.read();
    ASSERT_EQ(ev["type"], "session.created");
    const common_json & s = ev["session"];
    // rfind with position 0 can match only at the start, so this is a prefix test. With the 32
    // characters after "sess_" the id is 37 long.
    EXPECT_EQ(s["id"].get<std::string>().rfind("sess_", 0), 0u);
    EXPECT_EQ(s["id"].get<std::string>().size(), 5u + 32u);
    EXPECT_EQ(s["object"], "realtime.transcription_session");
    EXPECT_EQ(s["type"], "transcription");
    EXPECT_EQ(s["audio"]["input"]["format"]["type"], "audio/pcm");
    EXPECT_EQ(s["audio"]["input"]["format"]["rate"], kModelRate);
    EXPECT_EQ(s["audio"]["input"]["transcription"]["model"], "rt-model");
    EXPECT_TRUE(s["audio"]["input"]["turn_detection"].is_null());
    EXPECT_TRUE(s["audio"]["input"]["noise_reduction"].is_null());
    // keys in order, the event id last
    std::vector<std::string> keys;
    for (auto it = ev.begin(); it != ev.end(); ++it) {
        keys.push_back(it.key());
    }
    // The expected order is not alphabetical, so this also requires a JSON type that keeps keys in
    // insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "session", "event_id"}));
    EXPECT_EQ(ev["event_id"].get<std::string>().rfind("event_", 0), 0u);
}

TEST_F(Realtime, SessionUpdateKeepsTheRateWithinBounds) {
    auto c = open();
    c->update_rate(16000);
    const common_json same = c->read();
    EXPECT_EQ(same["type"], "session.updated");
    EXPECT_EQ(same["session"]["audio"]["input"]["format"]["rate"], 16000);

    // 4000 lies below the lower bound of 8000, so the update is refused with an error event and
    // must leave the session's rate as it was.
    c->update_rate(4000);
    const common_json err = c->read();
    EXPECT_EQ(err["type"], "error");
    EXPECT_EQ(err["error"]["type"], "invalid_request_error");
    EXPECT_EQ(err["error"]["message"], "session.update: the input audio rate must be between 8000 and 192000 Hz");
    EXPECT_TRUE(err["error"]["code"].is_null());
    EXPECT_TRUE(err["error"]["param"].is_null());

    // the old rate holds: 16 kHz audio passes unchanged
    c->append({100, -200, 300, -400});
    c->sync();
    // The append reaches the stream on the loop thread, so the test polls for it before looking at
    // the samples.
    ASSERT_TRUE(tarn_test::poll_until([&] { return srv->stream.n_appends() == 1; }, 10000));
    const std::vector<float> got = srv->stream.samples();
    // Four samples in and four out show that the rate is still 16000; had 4000 been taken, the
    // count would differ. Samples are scaled by 1/32768, so -200 becomes about -0.0061.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_FLOAT_EQ(got[1], -200.0f / 32768.0f);

    // A refused update does not block a later valid one.
    c->update_rate(48000);
    EXPECT_EQ(c->read()["session"]["audio"]["input"]["format"]["rate"], 48000);
}

TEST_F(Realtime, AudioAt48kHzReachesTheStreamAt16kHz) {
    auto c = open();
    c->update_rate(48000);
    c->read_until("session.updated");
    std::vector<int16_t> in(4800);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = (int16_t) std::lround(12000.0 * std::sin(0.013 * (double) i));
    }
    // two appends whose split falls between output samples still join seamlessly
    c->append(std::vector<int16_t>(in.begin(), in.begin() + 2999));
    // 2999 is not a multiple of 3. Output 999 sits at input position 2997 in the first append and
    // output 1000 at 3000 in the second, so the converter has to carry its position across the two
    // calls.
    c->append(std::vector<int16_t>(in.begin() + 2999, in.end()));
    c->sync();
    const std::vector<float> got = srv->stream.samples();
    // One output per three inputs: 4800 samples become 1600, the last at input position 4797.
    ASSERT_EQ(got.size(), in.size() / 3);
    // the whole input converted at once, so a seam between the appends would show
    std::vector<double> scaled;
    for (const int16_t v : in) {
        scaled.push_back((double) v / 32768.0);
    }
    const std::vector<double> want = resampler_reference(scaled, 48000, kModelRate);
    ASSERT_EQ(want.size(), got.size());
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_NEAR(got[k], want[k], 1e-6) << k;
    }
    // Each append is posted as one control action, whatever number of samples it holds.
    EXPECT_EQ(srv->count_actions(2), 2);
}

TEST_F(Realtime, OddBytesAndEmptyAppends) {
    auto c = open();
    // three bytes: one sample, the odd byte ignored
    const std::string three = base64_encode((const uint8_t *) "\x34\x92\x7f", 3, 1);
    c->send(common_json{{"type", "input_audio_buffer.append"}, {"audio", three}});
    c->send(common_json{{"type", "input_audio_buffer.append"}, {"audio", ""}});
    c->sync();
    const std::vector<float> got = srv->stream.samples();
    ASSERT_EQ(got.size(), 1u);
    // The bytes 34 92 are read low byte first as 0x9234, which is -28108 as a signed 16-bit value,
    // or about -0.858 after scaling. A swapped byte order or an unsigned reading would fail here.
    EXPECT_FLOAT_EQ(got[0], (float) (int16_t) 0x9234 / 32768.0f);
    EXPECT_EQ(srv->count_actions(2), 1);   // the empty append posted nothing

    // The asterisk is not in the base64 alphabet, so decoding fails and the client gets an error
    // event.
    c->send(common_json{{"type", "input_audio_buffer.append"}, {"audio", "***"}});
    const common_json err = c->read();
    EXPECT_EQ(err["error"]["message"], "invalid base64 audio");
    EXPECT_EQ(err["error"]["type"], "invalid_request_error");
}

TEST_F(Realtime, CommitsNameTheirItemsAndTheTranscriptFollows) {
    auto c = open();
    c->send(common_json{{"type", "input_audio_buffer.commit"}});
    const common_json first = c->read_until("input_audio_buffer.committed");
    EXPECT_TRUE(first["previous_item_id"].is_null());
    const std::string item1 = first["item_id"];
    EXPECT_EQ(item1.rfind("item_", 0), 0u);
    EXPECT_EQ(srv->count_actions(3), 1);

    // The commit has named the item but not completed it: text sent afterwards still goes to item1
    // until the item-end partial arrives.
    srv->emit_text("hello ");
    srv->emit_text("world");
    const common_json d1 = c->read_until("conversation.item.input_audio_transcription.delta");
    EXPECT_EQ(d1["item_id"], item1);
    EXPECT_EQ(d1["content_index"], 0);
    EXPECT_EQ(d1["delta"], "hello ");
    // A plain read, not read_until: the second delta must be the very next frame.
    EXPECT_EQ(c->read()["delta"], "world");
    srv->emit_item_end();
    const common_json done = c->read_until("conversation.item.input_audio_transcription.completed");
    EXPECT_EQ(done["item_id"], item1);
    EXPECT_EQ(done["transcript"], "hello world");

    c->send(common_json{{"type", "input_audio_buffer.commit"}});
    const common_json second = c->read_until("input_audio_buffer.committed");
    // Items form a chain, each commit naming the item before it; only the first has null there.
    EXPECT_EQ(second["previous_item_id"], item1);
    EXPECT_NE(second["item_id"], item1);

    // a final commit ends the input; the slot's final result completes the open item
    srv->emit_text("bye");
    c->send(common_json{{"type", "input_audio_buffer.commit"}, {"final", true}});
    // read_until skips the frames that come first, such as the delta for "bye".
    const common_json last = c->read_until("conversation.item.input_audio_transcription.completed");
    EXPECT_EQ(last["item_id"], second["item_id"]);
    EXPECT_EQ(last["transcript"], "bye");
    ASSERT_TRUE(srv->wait_sessions_done(1));
    EXPECT_EQ(srv->stream.closes(), 1);
}

TEST_F(Realtime, ACommitNamesTheItemItEndsEvenWhenThatItemEndsAtOnce) {
    auto c = open();
    srv->item_end_on_commit = true;
    srv->emit_text("hi");
    // Waiting for the delta gives the open item's id and makes sure its text has gone out before
    // the commit is sent.
    const std::string item1 = c->read_until("conversation.item.input_audio_transcription.delta")["item_id"];
    c->send(common_json{{"type", "input_audio_buffer.commit"}});
    // Plain reads check the order on the wire. The loop queues the item end before it handles the
    // commit, yet the client must see committed first and completed second, both with the same id.
    const common_json committed = c->read();
    ASSERT_EQ(committed["type"], "input_audio_buffer.committed");
    EXPECT_EQ(committed["item_id"], item1);
    const common_json done = c->read();
    ASSERT_EQ(done["type"], "conversation.item.input_audio_transcription.completed");
    EXPECT_EQ(done["item_id"], item1);
    EXPECT_EQ(done["transcript"], "hi");
}

// Covers text that does not parse, a type that is not known, and an event without a type, which is
// reported with an empty name.
TEST_F(Realtime, BadEventsGiveErrorsAndTheSessionGoesOn) {
    auto c = open();
    struct bad_case {
        std::string text;
        std::string message;
    };
    const std::vector<bad_case> cases = {
        {"not json", "invalid JSON"},
        {R"({"type":"response.create"})", "unknown event type: response.create"},
        {R"({"no_type":1})", "unknown event type: "},
    };
    for (const auto & bc : cases) {
        c->send(bc.text);
        const common_json err = c->read();
        EXPECT_EQ(err["type"], "error") << bc.text;
        EXPECT_EQ(err["error"]["type"], "invalid_request_error") << bc.text;
        EXPECT_EQ(err["error"]["message"], bc.message) << bc.text;
    }
    c->sync();
    // The two samples reaching the stream show that the session still works after three errors.
    c->append({1, 2});
    c->sync();
    EXPECT_EQ(srv->stream.samples().size(), 2u);
}

TEST_F(Realtime, ClosingEndsTheInputOnceAndFreesTheSlot) {
    struct close_case {
        const char * name;
        bool final_commit;
    };
    for (const close_case cc : {close_case{"no final commit", false}, close_case{"after a final commit", true}}) {
        srv.reset();   // one server at a time: the stream hooks are process-wide
        // The reset has to come first. Assigning directly would build the new server before
        // destroying the old one, whose destructor would then put the default hooks back over
        // those just installed.
        srv = std::make_unique<realtime_server>();
        {
            auto c = open();
            c->append({5, 6, 7});
            if (cc.final_commit) {
                c->send(common_json{{"type", "input_audio_buffer.commit"}, {"final", true}});
                // Once the transcript is completed the input has already ended, so the close that
                // follows must not end it a second time.
                c->read_until("conversation.item.input_audio_transcription.completed");
            } else {
                c->sync();
            }
            beast::error_code ec;
            // The error_code overload keeps close() from throwing if the server has already shut
            // the connection, as it may after a final commit.
            c->ws.close(beast::websocket::close_code::normal, ec);
        }
        ASSERT_TRUE(srv->wait_sessions_done(1)) << cc.name;
        // The end of the input is posted once, whether the final commit or the client's leaving
        // caused it.
        EXPECT_EQ(srv->count_actions(4), 1) << cc.name;
        EXPECT_EQ(srv->stream.closes(), 1) << cc.name;
        // The session can end on its HTTP thread while the loop is still releasing the slot, since
        // the final result is sent before the slot is finished, so this count is polled.
        EXPECT_TRUE(tarn_test::poll_until([&] { return srv->n_freed.load() == 1; }, 10000)) << cc.name;
    }
}

TEST_F(Realtime, UpdatesAndDeltasAtOnceKeepEveryFrameWhole) {
    auto c = open();
    constexpr int n_updates = 60;
    constexpr int n_deltas = 300;
    // Deltas come from this thread while the main one sends updates, so the server has
    // session.updated replies and transcript deltas to write to one socket at the same time.
    std::thread emitter([&] {
        for (int i = 0; i < n_deltas; ++i) {
            srv->emit_text("word" + std::to_string(i) + " ");
        }
    });
    for (int i = 0; i < n_updates; ++i) {
        c->update_rate(i % 2 == 0 ? 24000 : 16000);
    }
    int got_updates = 0;
    int got_deltas = 0;
    while (got_updates < n_updates || got_deltas < n_deltas) {
        const std::string frame = c->read_text();
        common_json ev;
        // Frames that were mixed together would not parse as JSON, and the raw text is printed if
        // that happens.
        ASSERT_NO_THROW(ev = common_json::parse(frame)) << frame;
        const std::string type = ev.value("type", std::string());
        got_updates += type == "session.updated" ? 1 : 0;
        if (type == "conversation.item.input_audio_transcription.delta") {
            // Deltas must arrive in the order they were emitted, however many update replies come
            // between them.
            EXPECT_EQ(ev["delta"], "word" + std::to_string(got_deltas) + " ");
            got_deltas++;
        }
    }
    emitter.join();
    EXPECT_EQ(got_updates, n_updates);
    EXPECT_EQ(got_deltas, n_deltas);
}

// In these rows transcription is chosen only when the model has no realtime speech, has a
// speech-recognition template and the client asks for that intent; the others become
// conversations.
TEST(RealtimeRouting, ConversationOrTranscriptionByCapsAndIntent) {
    struct route_case {
        const char * name;
        bool realtime_speech;
        bool audio_stream;
        bool asr_template;
        const char * target;
        bool conversation;
    };
    const std::vector<route_case> cases = {
        {"realtime speech ignores the intent", true, true, true, "/v1/realtime?intent=transcription", true},
        {"streaming audio with text output", false, true, true, "/v1/realtime", true},
        {"transcription asked", false, true, true, "/v1/realtime?intent=transcription", false},
        {"intent without a speech-recognition template", false, true, false, "/v1/realtime?intent=transcription", true},
        {"another intent", false, true, true, "/v1/realtime?intent=conversation", true},
    };
    for (const auto & rc : cases) {
        realtime_server srv;
        // The capabilities are changed after the server has started but before the client
        // connects, so the route is chosen with the row's values.
        srv.kit.ctx->caps.realtime_speech = rc.realtime_speech;
        srv.kit.ctx->caps.audio_stream = rc.audio_stream;
        if (rc.asr_template) {
            // Having any prompt tokens is what marks the template as present here; the test does
            // not look at their values.
            srv.kit.ctx->asr_prompt_tokens = {1, 2};
        }
        // Stands in for the conversation session: it sends one recognisable frame and closes, so
        // the first frame tells which route was taken. The server's destructor removes it at the
        // end of each row.
        server_realtime_services_current().run_session = [](server_routes &, const server_http_req &,
                                                            server_http_context::ws_conn & conn) {
            conn.send_text("conversation");
            conn.close();
        };
        realtime_ws_client c(srv.http->port, rc.target);
        const std::string first = c.read_text();
        if (rc.conversation) {
            EXPECT_EQ(first, "conversation") << rc.name;
            EXPECT_EQ(srv.current_task(), -1) << rc.name;
        } else {
            EXPECT_EQ(common_json::parse(first)["type"], "session.created") << rc.name;
        }
    }
}

TEST(RealtimeRefusal, ModelWithoutStreamingAudioIsRefused) {
    realtime_server srv;
    // The constructor set this to true, so it is cleared before the client connects.
    srv.routes->meta->has_audio_stream = false;
    realtime_ws_client c(srv.http->port);
    // The error takes the place of session.created and is the first frame the client sees.
    const common_json err = c.read();
    EXPECT_EQ(err["type"], "error");
    EXPECT_EQ(err["error"]["type"], "invalid_request_error");
    EXPECT_EQ(err["error"]["message"], "The current model does not support realtime transcription.");
    beast::flat_buffer more;
    beast::error_code ec;
    c.ws.read(more, ec);
    EXPECT_TRUE(ec);   // closed after the error
    EXPECT_EQ(srv.current_task(), -1);
}

TEST(RealtimeItemEnd, TheSlotSendsAnItemEndPartialWithoutText) {
    slot_kit kit;
    kit.start(kit.slot(0), SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION, {}, 7);
    // The id is registered as waited for before anything is sent. No loop thread runs in this
    // test, so the result is queued by send_item_end and then taken by recv on the same thread.
    kit.ctx->result_queue.add_waiting_task_id(7);
    send_item_end(*kit.ctx, kit.slot(0));
    server_task_result_ptr res = kit.ctx->result_queue.recv(7);
    auto * part = dynamic_cast<server_task_result_cmpl_partial *>(res.get());
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(part->item_end);
    EXPECT_TRUE(part->no_output);
    EXPECT_TRUE(part->content.text.empty());
    // An item end is not the end of the task: the slot can go on to the next item.
    EXPECT_FALSE(part->is_stop());
}

// Outputs are spaced rate_in / rate_out input samples apart. For 3 to 2 the step is 1.5, so output
// 7 is at 10.5 and the next would be at 12, past the last input at 11, which gives 8. For 2 to 3
// output 16 is at 10 2/3 and the next at 11 1/3, which gives 17.
TEST(RealtimeResampler, ChunkedConversionMatchesTheReference) {
    struct row {
        const char * name;
        int32_t rate_in, rate_out;
        size_t n_out;   // every output before the last of the 12 inputs
    };
    const std::vector<row> rows = {
        {"falling 3 -> 2: outputs at input positions 0, 1.5, ..., 10.5", 3, 2, 8},
        {"rising 2 -> 3: outputs at input positions 0, 2/3, ..., 10 2/3", 2, 3, 17},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        mtmd_helper_resampler_ptr rs(mtmd_helper_resampler_init(r.rate_in, r.rate_out));
        ASSERT_NE(rs, nullptr);
        std::vector<float> in(12);
        for (size_t i = 0; i < in.size(); ++i) {
            // Squares rise by a different amount at each step, so an output taken at a wrong
            // position after a chunk boundary would give a visibly wrong value.
            in[i] = (float) (i * i);
        }
        std::vector<float> out;
        for (size_t at = 0; at < in.size(); at += 5) {   // chunks of 5, 5 and 2
            // The same converter and output vector serve all the chunks: the converter keeps its
            // position between calls and each call adds to out.
            ASSERT_TRUE(server_audio_resample(rs.get(), in.data() + at, std::min<size_t>(5, in.size() - at), out));
        }
        const std::vector<double> want =
            resampler_reference(std::vector<double>(in.begin(), in.end()), r.rate_in, r.rate_out);
        // The reference is held to the count in the table as well, so the two cannot agree on a
        // wrong length.
        ASSERT_EQ(want.size(), r.n_out);
        ASSERT_EQ(out.size(), r.n_out);
        for (size_t k = 0; k < out.size(); ++k) {
            // the converter works in double and rounds each output to float
            EXPECT_NEAR(out[k], want[k], 1e-6 * std::max(1.0, std::fabs(want[k]))) << k;
        }
    }
    // A rate of zero gives null instead of a converter, so callers have to check the result.
    EXPECT_EQ(mtmd_helper_resampler_init(0, 16000), nullptr);
}

}   // namespace
