// The speech routes over loopback HTTP with a scripted speech pipeline: the main loop binds each
// speech task to a slot and runs the slot's speech step once per pass, so requests go through the
// handler, the queue, the slot step and back. Checked: the error answers, content types and
// sample formats, voices and reference recordings, frame limits and the repetition window, a
// streamed answer against the whole one, and a failure in the middle of a stream.
#include "common-log-file.h"
#include "fake-speech.h"
#include "base/server-common.h"
#include "server-handler-drive.h"
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "engine/slots/server-slot-select.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// A server context whose loop binds speech tasks to free slots and steps them each pass.
struct tts_server {
    // Declared before the routes, which hold on to it, so that it is destroyed after them.
    std::unique_ptr<server_context> ctx = server_context_create();
    std::unique_ptr<server_routes> routes;
    server_http_context http;
    // Speech tasks that no slot has taken yet, oldest first; callback_new_task fills it and pass()
    // empties it.
    std::deque<server_task> waiting;
    std::thread loop;

    // The edit hook runs after the defaults are set but before the routes are built and the
    // threads start, so a test can change capabilities and parameters without racing against a
    // running server.
    explicit tts_server(const std::function<void(server_context &)> & edit = nullptr) {
        common_params & p = ctx->params_base;
        p.hosts = {"127.0.0.1"};
        // Port 0 lets the system pick a free port; post() reads the real one from http.port.
        p.port = 0;
        p.threads_http = 2;
        p.n_batch = 64;
        ctx->caps.audio_out = true;
        // Two slots of 256 positions, so two speech tasks can be in work at once and a third has
        // to wait.
        ctx->slots.resize(2);
        for (int32_t i = 0; i < 2; i++) {
            ctx->slots[(size_t) i].id = i;
            ctx->slots[(size_t) i].n_ctx = 256;
        }
        ctx->slot_env.reset = [](server_slot & s) { reset(s); };
        ctx->slot_env.send_error = [this](const server_task & t, const std::string & msg, error_type type,
                                          int32_t n_prompt,
                                          int32_t n_ctx) { send_error(*ctx, t.id, msg, type, n_prompt, n_ctx); };
        if (edit) {
            edit(*ctx);
        }
        routes = std::make_unique<server_routes>(ctx->params_base, *ctx);
        // Only speech and cancel tasks need work here. The NEXT_RESPONSE tasks posted by pass()
        // match neither branch; they only bring the loop round again.
        ctx->task_queue.callback_new_task = [this](server_task && task, bool) {
            if (task.type == SERVER_TASK_TYPE_TTS) {
                waiting.push_back(std::move(task));
            } else if (task.type == SERVER_TASK_TYPE_CANCEL) {
                // The target is looked up by the id of the task a slot holds; idle slots may have
                // no task, hence the null check.
                for (auto & s : ctx->slots) {
                    if (s.task && s.task->id == task.id_target) {
                        server_slot_release(s, ctx->slot_env);
                    }
                }
            }
            return true;
        };
        ctx->task_queue.callback_update_slots = [this] { pass(); };
        // The callbacks must be in place before the loop starts, and the loop runs before HTTP
        // does, so the first request already finds a consumer.
        loop = std::thread([this] { ctx->task_queue.start_loop(-1); });
        // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(http.init(ctx->params_base));
        register_routes(http, *routes);
        http.is_ready = true;
        EXPECT_TRUE(http.start());
    }
    ~tts_server() {
        // HTTP goes down first, while the loop can still answer requests in progress; then the
        // queue is ended so that the loop returns. The join is required: the loop thread uses this
        // object, and destroying a joinable std::thread terminates the program.
        http.stop();
        http.join();
        server_queue_terminate(ctx->task_queue);
        loop.join();
    }

    // One turn of the main loop: each free slot takes the oldest waiting task and is stepped in
    // the same turn. With three tasks waiting, two are bound now and the third stays until a later
    // pass finds a free slot.
    void pass() {
        bool busy = false;
        for (auto & s : ctx->slots) {
            if (!s.is_processing() && !waiting.empty()) {
                s.task = std::make_unique<server_task>(std::move(waiting.front()));
                waiting.pop_front();
                // Read from the slot's own task, since the waiting entry has been moved from and
                // removed.
                s.n_predict = s.task->params.n_predict;
                s.state = SLOT_STATE_PROCESSING_PROMPT;
            }
            if (s.is_processing()) {
                server_tts_slot_step(*ctx, s);
                // Set even when this step finished the task. That costs one more pass, which finds
                // nothing to do and posts nothing, and so the chain ends.
                busy = true;
            }
        }
        // A pass makes one step per slot, so the queue needs a new task to call pass() again;
        // without it, generation would stall after the first step until another request arrived.
        if (busy || !waiting.empty()) {
            server_task next(SERVER_TASK_TYPE_NEXT_RESPONSE);
            next.id = server_queue_get_new_id(ctx->task_queue);
            ctx->task_queue.post(std::move(next));
        }
    }

    test_client::reply post(const std::string & target, const common_json & body) {
        return test_client::request(http.port, "POST", target, body.dump());
    }
};

// Falls back to the whole body when it is not JSON of the expected shape, so that a failed
// comparison shows what the server really sent.
std::string error_message(const test_client::reply & r) {
    try {
        return common_json::parse(r.body).at("error").at("message").get<std::string>();
    } catch (const std::exception &) {
        return r.body;
    }
}

std::string b64(const std::string & s) {
    return base64_encode(reinterpret_cast<const uint8_t *>(s.data()), s.size(), 1);
}

// Turns the fake's float bytes into the 16-bit form a pcm16 answer should have. The bytes are
// copied into a float vector because a string's buffer need not be aligned for floats.
std::string pcm16_of(const std::string & bytes) {
    std::vector<float> f(bytes.size() / sizeof(float));
    std::memcpy(f.data(), bytes.data(), f.size() * sizeof(float));
    return float_to_pcm16(f.data(), f.size());
}

}   // namespace

TEST(SpeechRoute, ErrorAnswers) {
    struct row {
        const char * name;
        // Changes the fake pipeline and the context before the server starts; null keeps the
        // defaults.
        std::function<void(fake_speech &, server_context &)> setup;
        common_json body;
        int status;
        std::string message;
    };
    const common_json hi = {{"input", "hi"}};
    const std::vector<row> rows = {
        {"no speech generation", [](fake_speech &, server_context & c) { c.caps.audio_out = false; }, hi, 501,
         "this server does not support audio generation"},
        {"no text", nullptr, common_json::object(), 400, "\"input\" must be a non-empty string"},
        {"empty text", nullptr, {{"input", ""}, {"prompt", "p"}}, 400, "\"input\" must be a non-empty string"},
        {"unknown voice",
         [](fake_speech & f, server_context &) {
             f.voices = {"anna", "ben"};
         },
         {{"input", "hi"}, {"voice", "nobody"}},
         400,
         "unknown voice \"nobody\", see \"voices\" in GET /props"},
        {"unknown voice before the reference",
         [](fake_speech & f, server_context & c) {
             // The voice and the reference are both acceptable as far as the server's abilities
             // go, except that the name is unknown. The expected message shows that the name is
             // checked before the two are refused as a pair.
             f.voices = {"anna"};
             c.caps.audio = true;
         },
         {{"input", "hi"}, {"voice", "nobody"}, {"speaker_ref_b64", b64("REF")}},
         400,
         "unknown voice \"nobody\", see \"voices\" in GET /props"},
        {"bad base64",
         [](fake_speech &, server_context & c) { c.caps.audio = true; },
         {{"input", "hi"}, {"speaker_ref_b64", "@@@@"}},
         400,
         "\"speaker_ref_b64\" is not valid base64"},
        {"voice and reference",
         [](fake_speech & f, server_context & c) {
             // Here the voice exists and the recording is usable, so only their combination can be
             // the reason for the refusal.
             f.voices = {"anna"};
             c.caps.audio = true;
         },
         {{"input", "hi"}, {"voice", "anna"}, {"speaker_ref_b64", b64("REF")}},
         400,
         "\"voice\" and \"speaker_ref\" cannot be used together"},
        {"reference not audio",
         [](fake_speech &, server_context & c) { c.caps.audio = true; },
         {{"input", "hi"}, {"speaker_ref_b64", b64("BAD")}},
         400,
         "failed to decode \"speaker_ref\""},
        {"no voice encoder",
         nullptr,
         {{"input", "hi"}, {"speaker_ref_b64", b64("REF")}},
         400,
         "this model has no voice encoder, \"speaker_ref\" cannot be used"},
        {"prompt fails", [](fake_speech & f, server_context &) { f.fail = fake_speech::FAIL_PROMPT; }, hi, 500,
         "TTS prompt processing failed"},
        {"step fails", [](fake_speech & f, server_context &) { f.fail = fake_speech::FAIL_STEP; }, hi, 500,
         "TTS generation failed"},
        {"finish fails", [](fake_speech & f, server_context &) { f.fail = fake_speech::FAIL_FINISH; }, hi, 500,
         "failed to finalize TTS output"},
        {"streamed output fails before the first chunk",
         [](fake_speech & f, server_context &) {
             // The failure comes before any audio was sent, so the answer can still carry status
             // 500. Once a chunk is out, the status can no longer change, as the last test in this
             // file shows.
             f.fail = fake_speech::FAIL_STREAM_OUTPUT;
             f.fail_frame = 1;
         },
         {{"input", "hi"}, {"stream", true}},
         500,
         "TTS streaming output failed"},
    };
    for (const auto & rw : rows) {
        // Declared before the server and therefore destroyed after it, when the server's
        // destructor has already joined the loop thread that runs the pipeline.
        fake_speech f;
        tts_server s([&](server_context & c) {
            if (rw.setup) {
                rw.setup(f, c);
            }
        });
        const test_client::reply r = s.post("/tts", rw.body);
        EXPECT_EQ(r.status, rw.status) << rw.name;
        EXPECT_EQ(error_message(r), rw.message) << rw.name;
        // A match at position 0 means the type starts with this text, so a charset after it is
        // accepted.
        EXPECT_EQ(r.headers.at("content-type").rfind("application/json", 0), 0u) << rw.name;
    }
}

TEST(SpeechRoute, ContentTypesAndSampleFormats) {
    struct row {
        int32_t rate;
        int32_t channels;
        const char * format;   // null: not given
        const char * type;
        // Whether the body should be the fake's float samples converted to 16 bits; otherwise it
        // should be those bytes unchanged.
        bool pcm16;
        int32_t wav;
    };
    // The channel count is named in the type only for the stereo rows. An unsupported format such
    // as mp3 is not an error: it is answered like a missing one, as a wave file.
    const std::vector<row> rows = {
        {48000, 2, "pcm16", "audio/pcm;rate=48000;channels=2;encoding=signed-int;bits=16", true, 0},
        {24000, 1, "pcm16", "audio/pcm;rate=24000;encoding=signed-int;bits=16", true, 0},
        {24000, 1, "pcm", "audio/pcm;rate=24000;encoding=float;bits=32", false, 0},
        {48000, 2, "pcm", "audio/pcm;rate=48000;channels=2;encoding=float;bits=32", false, 0},
        {24000, 1, "mp3", "audio/wav", false, 1},
        {24000, 1, nullptr, "audio/wav", false, 1},
    };
    for (const auto & rw : rows) {
        fake_speech f;
        f.info = {rw.rate, rw.channels, 0};
        tts_server s;
        common_json body = {{"input", "hello"}};
        // A null format leaves the key out of the request altogether, which differs from sending a
        // JSON null.
        if (rw.format != nullptr) {
            body["response_format"] = rw.format;
        }
        const test_client::reply r = s.post("/tts", body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.headers.at("content-type"), rw.type);
        const std::string raw = fake_speech::samples(3);
        EXPECT_EQ(r.body, rw.pcm16 ? pcm16_of(raw) : raw) << rw.type;
        // The pipeline itself is told whether to write a wave file, so the flag is checked on the
        // task it saw and not only in the answer's header.
        EXPECT_EQ(f.last().wav, rw.wav) << rw.type;
    }
}

TEST(SpeechRoute, VoicesAndReferences) {
    struct row {
        const char * name;
        std::vector<std::string> voices;
        // Becomes caps.audio, which a reference recording needs and a built-in voice does not.
        bool audio_encoder;
        std::string default_voice;
        common_json body;
        std::string speaker;   // "" without speaker audio
        std::string warning;   // "" for none checked
    };
    // Together the rows fix the order of choice: a recording or voice in the request, then the
    // server's default voice, then the first built-in one. The last row's default "ben" is not
    // among its voices, yet the request succeeds because the recording takes its place.
    const std::vector<row> rows = {
        {"first built-in voice",
         {"anna", "ben"},
         false,
         "",
         {{"input", "hi"}},
         "voice:anna",
         "no voice given, speaking with \"anna\""},
        {"no voices at all",
         {},
         false,
         "",
         {{"input", "hi"}},
         "",
         "no speaker reference provided, the model may behave randomly"},
        {"named voice", {"anna", "ben"}, false, "", {{"input", "hi"}, {"voice", "ben"}}, "voice:ben", ""},
        {"server's default voice", {"anna", "ben"}, false, "ben", {{"input", "hi"}}, "voice:ben", ""},
        {"voice name without built-in voices", {}, false, "", {{"input", "hi"}, {"voice", "zed"}}, "", ""},
        {"reference recording",
         {"anna"},
         true,
         "ben",
         {{"input", "hi"}, {"speaker_ref_b64", b64("REFWAV")}},
         "REFWAV",
         ""},
    };
    for (const auto & rw : rows) {
        fake_speech f;
        f.voices = rw.voices;
        tts_server s([&](server_context & c) {
            c.caps.audio = rw.audio_encoder;
            c.params_base.tts_voice = rw.default_voice;
        });
        // Opened after the server is up and before the request, at warning level, so the text
        // searched below comes from handling this request.
        common_log_file log(LOG_LEVEL_WARN);
        const test_client::reply r = s.post("/tts", rw.body);
        ASSERT_EQ(r.status, 200) << rw.name << ": " << r.body;
        const fake_speech::seen_task t = f.last();
        // Checked apart from the name, so that a speaker that is present but empty is not mistaken
        // for none.
        EXPECT_EQ(t.has_speaker, !rw.speaker.empty()) << rw.name;
        EXPECT_EQ(t.speaker, rw.speaker) << rw.name;
        if (!rw.warning.empty()) {
            EXPECT_NE(log.text().find(rw.warning), std::string::npos) << rw.name;
        }
    }
}

TEST(SpeechRoute, TextLanguageAndTranscriptReachThePipeline) {
    fake_speech f;
    tts_server s([](server_context & c) {
        c.params_base.tts_lang = "de";
        c.caps.audio = true;
    });
    // Without "input" the text is taken from "prompt", and without "lang" the server's default
    // "de" applies.
    ASSERT_EQ(s.post("/tts", {{"prompt", "from the prompt"}}).status, 200);
    EXPECT_EQ(f.last().text, "from the prompt");
    EXPECT_EQ(f.last().lang, "de");
    // With both texts given, "input" wins over "prompt", and the request's "fr" wins over the
    // server's "de".
    ASSERT_EQ(s.post("/tts", {{"input", "spoken"},
                              {"prompt", "not this"},
                              {"lang", "fr"},
                              {"raw_prompt", true},
                              {"speaker_ref_b64", b64("R")},
                              {"speaker_ref_text", "what R says"}})
                  .status,
              200);
    EXPECT_EQ(f.last().text, "spoken");
    EXPECT_EQ(f.last().lang, "fr");
    EXPECT_EQ(f.last().speaker_text, "what R says");

    // a file part takes precedence over the base64 text
    handler_request req({}, {}, common_json{{"input", "hi"}, {"speaker_ref_b64", b64("TEXT")}}.dump());
    // The handler is called directly, so the file part can be placed in the request without
    // building a multipart body. The task still goes through the queue and the loop.
    req.req.files["speaker_ref"] = server_http_file{{'F', 'I', 'L', 'E'}, "ref.wav", "audio/wav"};
    auto res = s.routes->post_tts(req.req);
    // The status has to be read first, since the next line moves the response away.
    EXPECT_EQ(res->status, 200);
    drive_response(std::move(res));
    EXPECT_EQ(f.last().speaker, "FILE");
}

TEST(SpeechRoute, FrameLimitAndRepetitionWindow) {
    struct row {
        common_json body;
        // The pipeline's own limit, used when the request names none.
        int32_t default_limit;
        int32_t frames;
        int32_t window;
    };
    // A limit in the request also becomes the repetition window, so 100 gives 100 for both, even
    // against a default of 7. A limit that comes from the default leaves the window at 512.
    const std::vector<row> rows = {
        {{{"input", "hi"}, {"n_predict", 100}}, 0, 100, 100},
        {{{"input", "hi"}, {"max_tokens", "100"}}, 7, 100, 100},   // a form field's text
        {{{"input", "hi"}}, 7, 7, 512},
    };
    for (const auto & rw : rows) {
        fake_speech f;
        // The fake does not end by itself here, so the frame count is decided by the limit alone:
        // 100 or 7.
        f.end_after = 0;
        f.default_limit = rw.default_limit;
        tts_server s;
        const test_client::reply r = s.post("/tts", rw.body);
        ASSERT_EQ(r.status, 200) << rw.body.dump();
        EXPECT_EQ(f.last().n_frames, rw.frames) << rw.body.dump();
        EXPECT_EQ(f.last().penalty_last_n, rw.window) << rw.body.dump();
        EXPECT_EQ(r.body, fake_speech::samples(rw.frames)) << rw.body.dump();
    }
}

TEST(SpeechRoute, StreamedChunksJoinToTheWholeAnswer) {
    for (const char * format : {"pcm16", "pcm", "wav"}) {
        fake_speech f;
        f.end_after = 5;
        // The three requests of a round go to the same server one after another, so the later ones
        // also show that a finished request leaves the slots usable.
        tts_server s;
        const test_client::reply whole = s.post("/tts", {{"input", "hi"}, {"response_format", format}});
        ASSERT_EQ(whole.status, 200);
        EXPECT_FALSE(whole.chunked);
        // The other route is given "pcm" where the round uses "pcm16", and only its status is
        // checked; the bytes are compared for /tts.
        const test_client::reply streamed = s.post(
            "/v1/audio/speech",
            {{"input", "hi"}, {"response_format", std::string(format) == "pcm16" ? "pcm" : format}, {"stream", true}});
        const test_client::reply streamed_tts =
            s.post("/tts", {{"input", "hi"}, {"response_format", format}, {"stream", true}});
        ASSERT_EQ(streamed_tts.status, 200);
        EXPECT_TRUE(streamed_tts.chunked);
        // Holds for wav too: the joined chunks must give the same bytes as the answer sent in one
        // piece.
        EXPECT_EQ(streamed_tts.body, whole.body) << format;
        EXPECT_EQ(streamed_tts.headers.at("content-type"), whole.headers.at("content-type"));
        EXPECT_EQ(streamed.status, 200) << streamed.body;
    }

    // chunk by chunk: one per frame, then the end
    fake_speech f;
    f.end_after = 4;
    tts_server s;
    handler_request req({}, {}, R"({"input": "hi", "stream": true, "response_format": "pcm"})");
    std::vector<std::string> chunks;
    const std::string all =
        drive_response(s.routes->post_tts(req.req), (size_t) -1, [&](const std::string & c) { chunks.push_back(c); });
    EXPECT_EQ(all, fake_speech::samples(4));
    // At least four, one for each frame, which leaves room for a closing chunk. The first must
    // hold exactly one frame, which shows that audio is sent as it is made and not gathered up.
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0], fake_speech::samples(1));
}

TEST(SpeechRoute, FailureAfterTheFirstChunkAbortsTheConnection) {
    fake_speech f;
    // With no end of its own, the fake keeps making frames until the failure set below is reached.
    f.end_after = 0;
    f.fail = fake_speech::FAIL_STEP;
    f.fail_frame = 2;
    tts_server s;
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    // A plain Beast client is used because the test needs the parser's state after a broken read:
    // the error, the status and the part of the body that arrived.
    net::io_context ioc;
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), (unsigned short) s.http.port});
    http::request<http::string_body> rq{http::verb::post, "/tts", 11};
    rq.set(http::field::host, "127.0.0.1");
    rq.body() = R"({"input": "hi", "stream": true, "response_format": "pcm"})";
    rq.prepare_payload();
    http::write(sock, rq);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    // The overload with an error code does not throw. A chunked body is complete only with its
    // last chunk, so a connection closed before that gives an error and leaves the parser
    // unfinished.
    http::read(sock, buf, parser, ec);
    EXPECT_TRUE(ec) << "the stream must not end cleanly";
    EXPECT_FALSE(parser.is_done());
    // The status went out with the first chunk, before the failure, so the broken connection is
    // the client's only sign of it.
    EXPECT_EQ(parser.get().result_int(), 200u);
    // what arrived is the audio of the frames made before the failure
    EXPECT_EQ(parser.get().body(), fake_speech::samples(2).substr(0, parser.get().body().size()));
}
