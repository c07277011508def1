// The server program end to end: started as a child process over a tiny model file, it loads the
// model, opens the request gate, answers generation requests through the real server context and
// stops cleanly on an interrupt; a model it cannot load ends it with exit code 1.
#include "child-run.h"
#include "fake-tool-programs.h"
#include "base/json.h"
#include "base/server-common.h"
#include "media-bytes.h"
#include "outside-programs.h"
#include "projector-fixtures.h"
#include "projector-fixtures-stream.h"
#include "server-program-client.h"
#include "server-program-model.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

struct program_fixture : ::testing::Test {
    static tarn_test::model_dir & dir() {
        static tarn_test::model_dir d;
        return d;
    }
    static const std::string & model() {
        static const std::string path = tarn_test::write_server_program_model(dir());
        return path;
    }
};

using tarn_test::ask_program;
using tarn_test::wait_healthy;

common_json body_json(const test_client::reply & r) {
    try {
        return common_json::parse(r.body);
    } catch (const std::exception &) {
        return common_json();
    }
}

}   // namespace

TEST_F(program_fixture, ServesInferenceAndStopsOnInterrupt) {
    tarn_test::server_process p(
        TARN_SERVER_BIN, {"-m", model(), "--host", "127.0.0.1", "--port", "0", "-c", "256", "-np", "1", "-t", "1"},
        false);
    ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
    const int port = p.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(wait_healthy(p, port)) << p.err_text;
    EXPECT_NE(p.err_text.find("model loaded"), std::string::npos);

    const common_json health = body_json(ask_program(port, "GET", "/health"));
    EXPECT_EQ(health.value("status", ""), "ok");

    // greedy completion: content and the generated-token count
    {
        const test_client::reply r = ask_program(
            port, "POST", "/completion", R"({"prompt": "Hello Hello", "n_predict": 8, "temperature": 0, "seed": 1})");
        ASSERT_EQ(r.status, 200) << r.body << "\n" << p.err_text;
        const common_json j = body_json(r);
        ASSERT_TRUE(j.is_object()) << r.body;
        ASSERT_TRUE(j.contains("content")) << r.body;
        EXPECT_TRUE(j["content"].is_string());
        EXPECT_GT(j.value("tokens_predicted", 0), 0) << r.body;
        EXPECT_LE(j.value("tokens_predicted", 0), 8) << r.body;
        EXPECT_GT(j.value("tokens_evaluated", 0), 0) << r.body;

        // greedy decoding repeats itself
        const test_client::reply again = ask_program(
            port, "POST", "/completion", R"({"prompt": "Hello Hello", "n_predict": 8, "temperature": 0, "seed": 1})");
        ASSERT_EQ(again.status, 200) << again.body << "\n" << (p.wait_exit(5000), p.err_text);
        EXPECT_EQ(body_json(again).value("content", "?"), j.value("content", "!"));
    }

    // chat completion in the OpenAI form
    {
        const test_client::reply r =
            ask_program(port, "POST", "/v1/chat/completions",
                        R"({"messages": [{"role": "user", "content": "Hello"}], "max_tokens": 4, "temperature": 0})");
        ASSERT_EQ(r.status, 200) << r.body << "\n" << p.err_text;
        const common_json j = body_json(r);
        ASSERT_TRUE(j.contains("choices")) << r.body;
        ASSERT_TRUE(j["choices"].is_array());
        ASSERT_FALSE(j["choices"].empty());
        EXPECT_EQ(j["choices"][0]["message"].value("role", ""), "assistant") << r.body;
        EXPECT_EQ(j.value("object", ""), "chat.completion");
        EXPECT_GT(j["usage"].value("completion_tokens", 0), 0) << r.body;
    }

    // a body that is not JSON: 400 with the error object
    {
        const test_client::reply r = ask_program(port, "POST", "/completion", "{not json");
        EXPECT_EQ(r.status, 400) << r.body;
        const common_json j = body_json(r);
        ASSERT_TRUE(j.contains("error")) << r.body;
        EXPECT_EQ(j["error"].value("code", 0), 400);
        EXPECT_EQ(j["error"].value("type", ""), "invalid_request_error");
        EXPECT_TRUE(j["error"].contains("message"));
    }

    ::kill(p.pid, SIGINT);
    EXPECT_EQ(p.wait_exit(20000), 0) << p.err_text;
    EXPECT_NE(p.err_text.find("cleaning up before exit..."), std::string::npos);
}

TEST_F(program_fixture, RouterChildReportsReadyWithItsMemory) {
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m", model(), "--host", "127.0.0.1", "--port", "0", "-c", "256", "-t", "1"}, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (p.out_text.find("\"state\":\"ready\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        p.pump(100);
    }
    const size_t at = p.out_text.find("\"state\":\"ready\"");
    ASSERT_NE(at, std::string::npos) << p.err_text;
    const size_t begin = p.out_text.rfind("cmd_child_to_router:state:", at);
    const size_t end = p.out_text.find('\n', at);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string prefix = "cmd_child_to_router:state:";
    const common_json line = common_json::parse(p.out_text.substr(begin + prefix.size(), end - begin - prefix.size()));
    const common_json & payload = line.at("payload");
    EXPECT_TRUE(payload.contains("id") || payload.contains("model")) << payload.dump();
    ASSERT_TRUE(payload.contains("memory")) << payload.dump();
    EXPECT_GT(payload["memory"].value("n_ctx", 0u), 0u);
    ASSERT_TRUE(payload["memory"]["devices"].is_array());
    bool host = false;
    for (const auto & d : payload["memory"]["devices"]) {
        host = host || d.value("kind", "") == "host";
    }
    EXPECT_TRUE(host) << payload.dump();

    const std::string cmd = "cmd_router_to_child:exit\n";
    ASSERT_EQ(::write(p.in, cmd.data(), cmd.size()), (ssize_t) cmd.size());
    EXPECT_EQ(p.wait_exit(20000), 0) << p.err_text;
}

TEST_F(program_fixture, ModelThatCannotLoadExitsOne) {
    const std::string corrupt = dir().path("corrupt.nabf");
    {
        std::ofstream f(corrupt, std::ios::binary);
        f << "NABF this is not a model file";
    }
    const std::string missing = dir().path("missing.nabf");
    // an lfm3vl encoder without the norm its first graph needs is refused at load, not aborted on
    tarn_test::projector_dims lfm;
    lfm.n_embd = 8;
    lfm.n_ff = 16;
    lfm.n_head = 2;
    lfm.projection_dim = 8;
    tarn_test::projector_file no_norm;
    no_norm.add_model(tarn_test::projector_fixture_type("lfm3vl"), lfm).erase_tensor("v.embedding_norm.weight");
    const std::string unnormed = no_norm.write_temp("program-lfm3vl-no-norm");
    // an lfm3a stem whose pointwise convolution takes one channel more than the one before gives
    // is refused at the warm-up graph with the tensor named, not aborted on in the tensor library
    tarn_test::projector_file wide_stem;
    tarn_test::stream_fixture::lfm3a(wide_stem);
    wide_stem.add_tensor("a.conv1d.3.weight", NABLA_TYPE_F32, {1, 1, 5, 4});
    const std::string misshapen = wide_stem.write_temp("program-lfm3a-wide-stem");
    // a projector that cannot be loaded fails the load like a bad model
    const struct {
        std::vector<std::string> args;
        const char * reason;
    } cases[] = {
        {{"-m", missing}, nullptr},
        {{"-m", corrupt}, nullptr},
        {{"-m", model(), "--mmproj", corrupt}, "failed to load multimodal model"},
        {{"-m", model(), "--mmproj", unnormed}, "unable to find tensor v.embedding_norm.weight"},
        {{"-m", model(), "--mmproj", misshapen},
         "projector tensor a.conv1d.3.weight has shape [1, 1, 5, 4], which does not fit the graph's [750, 2, 4]"},
    };
    for (const auto & c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--host", "127.0.0.1", "--port", "0", "-t", "1"});
        const tarn_test::child_result r = tarn_test::run_child(TARN_SERVER_BIN, args, {}, {"TARN_SERVER_"});
        EXPECT_EQ(r.exit_code, 1) << args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find("exiting due to model loading error"), std::string::npos) << args[1] << "\n" << r.err;
        if (c.reason != nullptr) {
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
    }
}

// A projector file beside the model: one of the model's input width is loaded and served beside
// it; one of another width stops the load with the mismatch named.
TEST_F(program_fixture, LoadsProjectorBesideTheModel) {
    const auto projector = [](uint32_t width, const std::string & stem) {
        tarn_test::projector_dims d;   // the encoder as wide as its output
        d.n_embd = width;
        d.n_ff = 2 * width;
        d.projection_dim = width;
        tarn_test::projector_file f;
        f.add_model(tarn_test::projector_fixture_type("gemma3"), d);
        return f.write_temp(stem);
    };
    {
        tarn_test::server_process p(TARN_SERVER_BIN,
                                    {"-m", model(), "--mmproj", projector(8, "program-mmproj-8"), "--host", "127.0.0.1",
                                     "--port", "0", "-c", "256", "-np", "1", "-t", "1"},
                                    false);
        ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
        const int port = p.port();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(wait_healthy(p, port)) << p.err_text;
        EXPECT_NE(p.err_text.find("loaded multimodal model"), std::string::npos) << p.err_text;
    }
    std::vector<std::string> args = {
        "-m", model(), "--mmproj", projector(16, "program-mmproj-16"), "--host", "127.0.0.1", "--port", "0", "-t", "1"};
    const tarn_test::child_result r = tarn_test::run_child(TARN_SERVER_BIN, args, {}, {"TARN_SERVER_"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("mismatch between text model (n_embd = 8) and mmproj (n_embd = 16)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("failed to load multimodal model"), std::string::npos) << r.err;
}

using tarn_test::bmp_bytes;
using tarn_test::wav_bytes;

// A picture and a clip in chat messages, through a projector of both encoders: each answered, the
// media counted in the prompt, and the same request again served from the cached prompt.
TEST_F(program_fixture, AnswersImageAndAudioChats) {
    tarn_test::projector_dims d;
    d.projection_dim = 8;
    d.wtype = NABLA_TYPE_F32;
    tarn_test::projector_dims v = d;   // gemma3's rows are as wide as its encoder
    v.n_embd = 8;
    v.n_ff = 16;
    v.n_head = 2;
    tarn_test::projector_file f;
    f.add_model(tarn_test::projector_fixture_type("gemma3"), v);
    f.add_model(tarn_test::projector_fixture_type("qwen2a"), d);
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        f.erase_tensor("a.blk." + std::to_string(il) + ".attn_k.bias");
    }
    // positions for a whole 30 s window of mel frames
    f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {(int64_t) d.n_embd, 1500});
    const std::string proj = f.write_temp("program-media");
    tarn_test::server_process p(TARN_SERVER_BIN,
                                // a clip takes a whole window of 750 tokens: room beyond the tiny model's 128
                                {"-m", model(), "--mmproj", proj, "--override-kv", "tarn.context_length=int:2048",
                                 "--host", "127.0.0.1", "--port", "0", "-c", "2048", "-np", "1", "-t", "2"},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
    const int port = p.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(wait_healthy(p, port)) << p.err_text;

    const std::vector<uint8_t> bmp = bmp_bytes(20, 12);
    const std::vector<uint8_t> wav = wav_bytes(8000);
    const common_json image_part = {
        {"type", "image_url"},
        {"image_url", {{"url", "data:image/bmp;base64," + base64_encode(bmp.data(), bmp.size(), 1)}}}};
    const common_json audio_part = {
        {"type", "input_audio"},
        {"input_audio", {{"data", base64_encode(wav.data(), wav.size(), 1)}, {"format", "wav"}}}};
    const auto ask = [&](const common_json & media) {
        common_json content = common_json::array();
        content.push_back({{"type", "text"}, {"text", "Hello"}});
        if (!media.is_null()) {
            content.push_back(media);
        }
        const common_json body = {
            {"messages", {{{"role", "user"}, {"content", content}}}}, {"max_tokens", 2}, {"temperature", 0}};
        return ask_program(port, "POST", "/v1/chat/completions", body.dump());
    };
    const test_client::reply plain = ask(common_json());
    ASSERT_EQ(plain.status, 200) << plain.body << "\n" << p.err_text;
    const int32_t n_plain = body_json(plain)["usage"].value("prompt_tokens", 0);
    ASSERT_GT(n_plain, 0);
    for (const common_json & media : {image_part, audio_part}) {
        SCOPED_TRACE(media.value("type", ""));
        const test_client::reply r = ask(media);
        ASSERT_EQ(r.status, 200) << r.body << "\n" << p.err_text;
        const common_json j = body_json(r);
        ASSERT_TRUE(j.contains("choices")) << r.body;
        EXPECT_GT(j["usage"].value("prompt_tokens", 0), n_plain) << r.body;
        const test_client::reply again = ask(media);
        ASSERT_EQ(again.status, 200) << again.body << "\n" << p.err_text;
        const common_json k = body_json(again);
        EXPECT_EQ(k["usage"].value("prompt_tokens", -1), j["usage"].value("prompt_tokens", -2));
        EXPECT_GT(k["usage"]["prompt_tokens_details"].value("cached_tokens", 0), 0) << again.body;
        EXPECT_EQ(k["choices"][0]["message"].value("content", "?"), j["choices"][0]["message"].value("content", "!"));
    }
    // both went through the decode helper
    EXPECT_TRUE(p.wait_for("image decoded (batch 1/1)", 5000)) << p.err_text;
    EXPECT_TRUE(p.wait_for("audio decoded (batch 1/", 5000)) << p.err_text;
}

namespace {

// A chat request whose one part is the video's bytes.
std::string video_chat(const std::string & bytes) {
    common_json part = common_json::object();
    part["type"] = "input_video";
    part["input_video"] = {{"data", base64_encode((const uint8_t *) bytes.data(), bytes.size(), 1)}};
    common_json text = {{"type", "text"}, {"text", "what happens?"}};
    common_json msg = {{"role", "user"}, {"content", common_json::array({text, part})}};
    common_json body = {{"messages", common_json::array({msg})}, {"max_tokens", 1}};
    return body.dump();
}

std::string vision_projector(const std::string & stem, const char * vision) {
    tarn_test::projector_dims d;   // the encoder as wide as the text model
    d.n_embd = 8;
    d.n_ff = 16;
    d.projection_dim = 8;
    tarn_test::projector_file f;
    f.add_model(tarn_test::projector_fixture_type(vision), d);
    return f.write_temp(stem);
}

// The pairing that decodes a video's soundtrack: lfm3vl frames beside an lfm3a encoder, both
// as wide as the text model.
std::string video_sound_projector(const std::string & stem) {
    tarn_test::projector_dims d;
    d.n_embd = 8;
    d.n_ff = 16;
    d.n_head = 2;
    d.projection_dim = 8;
    d.wtype = NABLA_TYPE_F32;
    tarn_test::projector_file f;
    tarn_test::stream_fixture::lfm3a(f);   // first: it starts from an empty tensor list
    f.add_model(tarn_test::projector_fixture_type("lfm3vl"), d);
    return f.write_temp(stem);
}

// A field of /proc/<pid>/status in KiB, or -1.
long status_kib(pid_t pid, const std::string & field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

std::string file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}   // namespace

// A 3-minute upload with a silent soundtrack far over --video-max-audio-seconds answers 400 naming
// the limit, and the server's peak resident memory stays within the limit's samples and a fixed
// margin over what it held before: the track is cut off while it is decoded, never read whole.
TEST_F(program_fixture, SoundtrackOverTheLimitAnswers400InBoundedMemory) {
    TARN_REQUIRE_PROGRAM("ffmpeg");
    TARN_REQUIRE_PROGRAM("ffprobe");
    const std::string clip = dir().path("long-silence.avi");
    // AVI records the frame count the frame plan (and with it the soundtrack) needs; a low-rate
    // soundtrack keeps the upload, and the copies a request makes of it, small beside the track
    const tarn_test::child_result made = tarn_test::run_child(tarn_test::find_program("ffmpeg"),
                                                              {"-v",
                                                               "error",
                                                               "-y",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "anullsrc=r=16000:cl=mono",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "color=c=black:size=32x24:rate=1",
                                                               "-t",
                                                               "180",
                                                               "-map",
                                                               "1:v",
                                                               "-map",
                                                               "0:a",
                                                               "-c:v",
                                                               "ffv1",
                                                               "-c:a",
                                                               "libmp3lame",
                                                               "-b:a",
                                                               "8k",
                                                               "-ar",
                                                               "8000",
                                                               clip},
                                                              {}, {});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string bytes = file_bytes(clip);
    ASSERT_FALSE(bytes.empty());
    ASSERT_LT(bytes.size(), (size_t) 1 << 20);   // the upload is a small part of its 11 MiB decoded track

    // under AddressSanitizer freed blocks stay resident in its quarantine and would count as the
    // upload's growth; the server child is started without one
#if defined(TARN_SANITIZE_ADDRESS)
    const char * asan = std::getenv("ASAN_OPTIONS");
    const std::string no_quarantine = std::string(asan != nullptr && asan[0] != 0 ? std::string(asan) + ":" : "") +
                                      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    const tarn_test::scoped_env asan_options("ASAN_OPTIONS", no_quarantine.c_str());
#endif
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m", model(), "--mmproj", video_sound_projector("video-sound"),
                                 "--video-max-audio-seconds", "10", "--host", "127.0.0.1", "--port", "0", "-c", "256",
                                 "-np", "1", "-t", "1"},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
    const int port = p.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(wait_healthy(p, port)) << p.err_text;
    EXPECT_EQ(body_json(ask_program(port, "GET", "/props"))["modalities"].value("video", false), true);

    // a plain chat first, so the measure holds only what the upload costs
    const common_json plain = {{"messages", {{{"role", "user"}, {"content", "Hello"}}}}, {"max_tokens", 1}};
    ASSERT_EQ(ask_program(port, "POST", "/v1/chat/completions", plain.dump()).status, 200) << p.err_text;
    const std::string body = video_chat(bytes);
    const long rss_before = status_kib(p.pid, "VmRSS");
    const long peak_before = status_kib(p.pid, "VmHWM");
    ASSERT_GT(rss_before, 0);
    const test_client::reply r = ask_program(port, "POST", "/v1/chat/completions", body);
    const long peak_after = status_kib(p.pid, "VmHWM");
    EXPECT_EQ(r.status, 400) << r.body << "\n" << p.err_text;
    EXPECT_EQ(body_json(r)["error"].value("message", ""),
              "video soundtrack longer than the limit of 10 seconds (--video-max-audio-seconds)")
        << r.body;
    // 10 s at 16 kHz are 625 KiB of floats; read whole, the 180 s track would be 11 MiB held twice.
    // the margin covers the request body, its decoded upload and the decoder's buffers
    const long cap_kib = 10 * 16000 * 4 / 1024;
    long margin_kib = 8 * 1024;
#if defined(TARN_SANITIZE_THREAD)
    // ThreadSanitizer's shadow holds four bytes for each byte the program touches
    margin_kib = 5 * (cap_kib + margin_kib);
#endif
    EXPECT_LE(peak_after, std::max(peak_before, rss_before + cap_kib + margin_kib))
        << "before " << rss_before << " KiB, peak " << peak_before << " KiB, after " << peak_after << " KiB";
    EXPECT_EQ(ask_program(port, "GET", "/health").status, 200);
}

// A video decoder that hangs (a fake ffprobe sleeping far past the limit) is killed at
// --video-decode-timeout and the request answers 400 "media decoding timed out".
TEST_F(program_fixture, HungVideoDecoderAnswers400AtTheLimit) {
    const std::string fakes = dir().path("hung-ffmpeg");
    ::mkdir(fakes.c_str(), 0700);
    for (const char * name : {"ffprobe", "ffmpeg"}) {
        const std::string path = fakes + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nexec sleep 300\n";
        ::chmod(path.c_str(), 0755);
    }
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m", model(), "--mmproj", vision_projector("video-hung", "gemma3"),
                                 "--video-ffmpeg-dir", fakes, "--video-decode-timeout", "1", "--host", "127.0.0.1",
                                 "--port", "0", "-c", "256", "-np", "1", "-t", "1"},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
    const int port = p.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(wait_healthy(p, port)) << p.err_text;
    const auto began = std::chrono::steady_clock::now();
    const test_client::reply r =
        ask_program(port, "POST", "/v1/chat/completions", video_chat(std::string(4096, '\x42')));
    // the 300 s hang ends with the 1 s limit; the bound leaves room for a loaded machine
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 400) << r.body << "\n" << p.err_text;
    EXPECT_EQ(body_json(r)["error"].value("message", ""), "media decoding timed out") << r.body;
    EXPECT_EQ(ask_program(port, "GET", "/health").status, 200);
}
