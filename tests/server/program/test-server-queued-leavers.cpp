// Queued HTTP requests whose clients leave: with every slot held, a request waits for one; its
// client goes (closing its socket, or resetting it without a close) and right after that the slot
// frees. The leaver's task never reaches the slot, the deferred count returns to 0 and the live
// client queued behind it is served next. A tiny chat model is served in this process by the real
// start-up, dispatcher and slot-update pass on 127.0.0.1; transcription goes through the real
// multimodal services over a tiny audio projector, speech through a scripted speech pipeline. A
// realtime session holds the slot; a cancel at the head of the queue frees it.
#include "engine/server-context-meta.h"
#include "engine/slots/server-slot-select.h"
#include "engine/speech/server-speech.h"
#include "engine/tasks/server-dispatch.h"
#include "media-bytes.h"
#include "poll-until.h"
#include "projector-fixtures.h"
#include "raw-http-client.h"
#include "realtime-ws-client.h"
#include "realtime/server-realtime.h"
#include "server-in-process.h"
#include "server-metric-probe.h"
#include "server-program-model.h"
#include "server-test-client.h"
#include "server-tiny-models.h"
#include "services/server-mtmd-services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

model_dir & dir() {
    static model_dir d;
    return d;
}

const std::string & model_path() {
    static const std::string path = write_server_program_model(dir(), "leavers-chat.nabf");
    return path;
}

// An audio projector whose rows are as wide as the tiny model's: what transcription needs.
const std::string & projector_path() {
    static const std::string path = [] {
        projector_dims d;
        d.projection_dim = (uint32_t) k_width;
        d.wtype = NABLA_TYPE_F32;
        projector_file f;
        f.add_model(projector_fixture_type("qwen2a"), d);
        for (uint32_t il = 0; il < d.n_layer; ++il) {
            f.erase_tensor("a.blk." + std::to_string(il) + ".attn_k.bias");   // whisper-style: no key bias
        }
        // positions for a whole 30 s window of mel frames
        f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {(int64_t) d.n_embd, 1500});
        return f.write_temp("leavers-audio");
    }();
    return path;
}

// The tasks that reached a slot (kind and id), in launch order: the dispatcher is wrapped, and a
// task that a slot holds once it has been dispatched was launched there.
class slot_launches {
public:
    void install(server_context & ctx) {
        server_context * c = &ctx;
        auto inner = ctx.task_queue.callback_new_task;
        ctx.task_queue.callback_new_task = [this, c, inner](server_task && t, bool yielding) {
            const int32_t id = t.id;
            const bool taken = inner(std::move(t), yielding);
            for (const server_slot & s : c->slots) {
                if (s.task && s.task->id == id) {
                    std::lock_guard<std::mutex> lk(m_);
                    kinds_.push_back(s.task->type);
                    ids_.push_back(id);
                }
            }
            return taken;
        };
    }
    std::vector<server_task_type> kinds() {
        std::lock_guard<std::mutex> lk(m_);
        return kinds_;
    }
    int32_t first_id() {
        std::lock_guard<std::mutex> lk(m_);
        return ids_.empty() ? -1 : ids_.front();
    }

private:
    std::mutex m_;
    std::vector<server_task_type> kinds_;
    std::vector<int32_t> ids_;
};

// A speech pipeline of two frames behind the speech services, each frame two float samples
// (frame k: k/64 and -k/64): the speech route's slot step over the real update pass. The previous
// services come back on destruction.
class scripted_speech {
public:
    static constexpr int32_t n_frames = 2;

    static std::string samples(int32_t n) {
        std::vector<float> f;
        for (int32_t k = 0; k < n; k++) {
            f.push_back((float) k / 64.0f);
            f.push_back(-(float) k / 64.0f);
        }
        return std::string(reinterpret_cast<const char *>(f.data()), f.size() * sizeof(float));
    }

    scripted_speech() : saved_(server_speech_services_current()), saved_out_(server_output_reader_current()) {
        server_speech_services & s = server_speech_services_current();
        s.audio_info = [](server_context &) { return server_gen_audio_info{24000, 1, 0}; };
        s.start = [](server_context &, server_slot &, const server_task &) { return (int32_t) 0; };
        s.decode_prompt = [](server_context &, server_slot &, int32_t) { return (int32_t) 0; };
        s.max_n_batch = [](server_context &, server_slot &) { return (int32_t) 0; };
        s.step = [this](server_context &, server_slot & slot, int32_t, const float * embd) {
            std::lock_guard<std::mutex> lk(m_);
            server_gen_audio_step st;
            if (embd == nullptr) {
                st.rc = -1;
                return st;
            }
            const int32_t k = frames_[slot.task->id]++;
            st.next = row_;
            st.end = k + 1 >= n_frames;
            return st;
        };
        s.finish = [](server_context &, server_slot &) { return true; };
        s.output = [this](server_context &, server_slot & slot, int32_t & rate, std::string & bytes) {
            std::lock_guard<std::mutex> lk(m_);
            const int32_t id = slot.task->id;
            rate = 24000;
            bytes = samples(frames_[id]).substr(samples(taken_[id]).size());
            taken_[id] = frames_[id];
            return true;
        };
        s.sample = [](server_context &, server_slot & slot, int32_t) { return slot.tts_n_frames + 100; };
        server_output_reader & out = server_output_reader_current();
        out.embeddings_ith = [this](tarn_context *, int32_t) -> const float * { return row_; };
        out.n_embd_out = [](const tarn_model *) { return (int32_t) 4; };
    }
    ~scripted_speech() {
        server_speech_services_current() = saved_;
        server_output_reader_current() = saved_out_;
    }
    scripted_speech(const scripted_speech &) = delete;
    scripted_speech & operator=(const scripted_speech &) = delete;

private:
    std::mutex m_;
    std::map<int32_t, int32_t> frames_;   // by task id
    std::map<int32_t, int32_t> taken_;
    float row_[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    server_speech_services saved_;
    server_output_reader saved_out_;
};

bool deferred_becomes(int port, double n) { return metric_becomes(port, "requests_deferred", n, 60000); }

// One queued route: its request, what its answer must hold, the kind of task it queues.
struct route_case {
    const char * name;
    std::string target;
    std::string content_type;
    std::string body;
    std::string answer_has;   // in a served answer's body
    server_task_type kind;
    bool media;    // served with the audio projector
    bool speech;   // served with the scripted speech pipeline
};

const std::string k_boundary = "leavers-form";

std::string transcription_form() {
    const std::vector<uint8_t> wav = wav_bytes(8000);
    std::string b = "--" + k_boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n" +
                    "Content-Type: audio/wav\r\n\r\n" + std::string(wav.begin(), wav.end()) + "\r\n";
    b += "--" + k_boundary + "\r\nContent-Disposition: form-data; name=\"max_tokens\"\r\n\r\n3\r\n";
    return b + "--" + k_boundary + "--\r\n";
}

std::vector<route_case> route_cases() {
    const std::string json = "application/json";
    const std::string chat = R"({"messages": [{"role": "user", "content": "hello"}], "max_tokens": 3)";
    return {
        {"completions", "/v1/completions", json, R"({"prompt": "hello", "max_tokens": 3})", "\"choices\"",
         SERVER_TASK_TYPE_COMPLETION, false, false},
        {"chat, streamed", "/v1/chat/completions", json, chat + R"(, "stream": true})", "data: [DONE]",
         SERVER_TASK_TYPE_COMPLETION, false, false},
        {"chat, whole answer", "/v1/chat/completions", json, chat + "}", "\"choices\"", SERVER_TASK_TYPE_COMPLETION,
         false, false},
        {"speech", "/v1/audio/speech", json, R"({"input": "hi", "response_format": "wav"})",
         scripted_speech::samples(scripted_speech::n_frames), SERVER_TASK_TYPE_TTS, false, true},
        {"transcription", "/v1/audio/transcriptions", "multipart/form-data; boundary=" + k_boundary,
         transcription_form(), "\"text\"", SERVER_TASK_TYPE_COMPLETION, true, false},
    };
}

// The tiny model with one slot, a realtime session's route to hold it, metrics on; the audio
// projector and the scripted speech pipeline when the route needs them.
class leaver_server {
public:
    explicit leaver_server(const route_case & rc) :
        speech_(rc.speech ? std::make_unique<scripted_speech>() : nullptr),
        srv_(params(rc), [this, &rc](server_context & ctx) {
            if (!ctx.slot_env.reset) {
                ctx.slot_env.reset = [](server_slot & s) { reset(s); };
            }
            ctx.caps.audio_stream = true;   // a realtime connection becomes a session that holds its slot
            ctx.caps.text = true;
            ctx.caps.audio_out = rc.speech;
            server_realtime_install(ctx);
            launches_.install(ctx);
        }) {}
    ~leaver_server() {
        srv_.stop();
        server_control_hooks_current() = server_control_hooks_default();
        server_realtime_services_current() = server_realtime_services_default();
    }

    bool ok() const { return srv_.ok(); }
    int port() const { return srv_.port(); }
    std::vector<server_task_type> launched() { return launches_.kinds(); }
    // Frees the first launched task's slot at once, as a reader that stops does: a cancel at the
    // head of the queue, which the waiting loop takes next.
    void cancel_first() {
        server_task cancel(SERVER_TASK_TYPE_CANCEL);
        cancel.id = server_queue_get_new_id(srv_.ctx().task_queue);
        cancel.id_target = launches_.first_id();
        srv_.ctx().task_queue.post(std::move(cancel), true);
    }

private:
    static common_params params(const route_case & rc) {
        common_params p = serving_params(model_path(), 512, 1);
        p.metrics = true;
        p.chat_template = "chatml";
        p.threads_http = 4;
        if (rc.media) {
            // a clip's audio rows fill far more than the tiny model's own 128 positions
            p.mmproj.path = projector_path();
            tarn_model_kv_override ctx_len{};
            ctx_len.tag = TARN_KV_OVERRIDE_TYPE_INT;
            std::snprintf(ctx_len.key, sizeof(ctx_len.key), "%s", "tarn.context_length");
            ctx_len.val_i64 = 4096;
            p.kv_overrides = {ctx_len, tarn_model_kv_override{}};
            p.n_ctx = 4096;
            p.n_batch = 512;
            p.n_ubatch = 512;
        }
        return p;
    }

    slot_launches launches_;                    // declared before the server, whose loop reports to it
    std::unique_ptr<scripted_speech> speech_;   // and the speech pipeline, which the loop may call
    server_in_process srv_;
};

std::string raw_request(const route_case & rc) {
    return "POST " + rc.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + rc.content_type +
           "\r\nContent-Length: " + std::to_string(rc.body.size()) + "\r\n\r\n" + rc.body;
}

class QueuedLeavers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // as the program does: the projector loads through the multimodal library
        server_install_mtmd_services(server_load_services_current());
    }
};

TEST_F(QueuedLeavers, AClientThatLeavesJustBeforeASlotFreesIsNeverServed) {
    for (const route_case & rc : route_cases()) {
        for (const bool reset : {false, true}) {
            const std::string name = std::string(rc.name) + (reset ? ", the client resets" : ", the client closes");
            SCOPED_TRACE(name);
            leaver_server srv(rc);
            ASSERT_TRUE(srv.ok());

            realtime_ws_client holder(srv.port());
            ASSERT_EQ(holder.read().value("type", std::string()), "session.created");
            // a session's client may hear of its start before the dispatch that launched it has
            // returned; the main loop answers the metrics only after it
            ASSERT_TRUE(deferred_becomes(srv.port(), 0));
            ASSERT_EQ(srv.launched(), std::vector<server_task_type>{SERVER_TASK_TYPE_REALTIME_SESSION});

            raw_http_conn leaver(srv.port());
            ASSERT_TRUE(leaver.send(raw_request(rc)));
            ASSERT_TRUE(deferred_becomes(srv.port(), 1))
                << leaver.receive(1000, [](const std::string & t) { return !t.empty(); });
            std::future<test_client::reply> live = std::async(std::launch::async, [&] {
                return test_client::request(srv.port(), "POST", rc.target, rc.body,
                                            {{"Content-Type", rc.content_type}});
            });
            ASSERT_TRUE(deferred_becomes(srv.port(), 2));

            // the client leaves, and the slot frees at once: before the leaver's reader looks at
            // its connection again, so only the dispatcher can tell that it has gone
            if (reset) {
                const linger lg{1, 0};
                ASSERT_EQ(::setsockopt(leaver.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
            }
            leaver.close();
            srv.cancel_first();

            ASSERT_EQ(live.wait_for(std::chrono::seconds(120)), std::future_status::ready);
            const test_client::reply answer = live.get();
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_NE(answer.body.find(rc.answer_has), std::string::npos) << answer.body.substr(0, 200);
            // the holder, then the live client: nothing for the leaver
            EXPECT_TRUE(deferred_becomes(srv.port(), 0));
            EXPECT_EQ(srv.launched(), (std::vector<server_task_type>{SERVER_TASK_TYPE_REALTIME_SESSION, rc.kind}));
        }
    }
}

}   // namespace
