// The speech route of the server program over real speech models: the program started on
// 127.0.0.1 with a tiny soprano backbone and its vocoder projector, or the qwen3tts pair whose
// code predictor and codec decoder compute, asked over HTTP.
#include "qwen3tts-fixtures.h"
#include "qwen3tts-projector-fixture.h"
#include "raw-http-client.h"
#include "server-process.h"
#include "soprano-fixtures.h"
#include "soprano-projector-fixture.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef TARN_TEST_HAVE_SNDFILE
#include <sndfile.h>
#endif

using namespace tarn_test;

namespace {

uint32_t u32_at(const std::string & b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = v << 8 | (uint8_t) b[at + (size_t) i];
    }
    return v;
}

std::string post(int port, const std::string & path, const std::string & body) {
    const std::string req = "POST " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    return raw_http_exchange(port, req, 60000);
}

// The payload of a chunked body; what is left after a malformed size line is dropped.
std::string dechunk(const std::string & body) {
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) {
            break;
        }
        const size_t n = (size_t) std::strtoull(body.substr(at, eol - at).c_str(), nullptr, 16);
        if (n == 0 || eol + 2 + n > body.size()) {
            break;
        }
        out += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
    return out;
}

}   // namespace

#ifdef TARN_SERVER_BIN
TEST(SpeechRoute, SopranoAnswersWithAWaveFileLibsndfileReads) {
    model_dir dir;
    const std::string model = dir.write(make_arch_fixture(soprano_backbone_desc()).w, "soprano-backbone.nabf");
    soprano_projector proj;
    server_process server(TARN_SERVER_BIN,
                          {"-m", model, "--mmproj", proj.path(), "--host", "127.0.0.1", "--port", "0", "-c", "256",
                           "-np", "1", "-t", "2", "--no-warmup", "--no-mmproj-offload"},
                          false);
    ASSERT_TRUE(server.wait_for("model loaded", 60000)) << server.err_text;
    ASSERT_TRUE(server.wait_for("listening on", 60000)) << server.err_text;
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err_text;

    // a fixed seed makes the backbone's draws, and so the frame count, the same on every run
    const std::string answer =
        post(port, "/v1/audio/speech",
             R"({"model":"soprano","input":"hello world","response_format":"wav","seed":7,"max_tokens":6})");
    ASSERT_EQ(raw_http_status(answer), 200) << answer.substr(0, 400) << "\n" << server.err_text;
    const std::string wav = raw_http_body(answer);
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(wav.compare(8, 4, "WAVE"), 0);
    EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
    EXPECT_EQ(u32_at(wav, 24), 32000u);
    EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
    // whole vocoder hops: 2048 samples per generated frame after the first
    const size_t n_samples = (wav.size() - 44) / 2;
    EXPECT_GT(n_samples, 0u);
    EXPECT_EQ(n_samples % 2048, 0u);
#ifdef TARN_TEST_HAVE_SNDFILE
    const std::string path = dir.path("speech.wav");
    FILE * f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(wav.data(), 1, wav.size(), f), wav.size());
    std::fclose(f);
    SF_INFO info;
    std::memset(&info, 0, sizeof(info));
    SNDFILE * sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 32000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ((size_t) info.frames, n_samples);
    std::vector<short> got(n_samples + 1);
    EXPECT_EQ((size_t) sf_read_short(sf, got.data(), (sf_count_t) got.size()), n_samples);
    sf_close(sf);
#endif

    // a setting soprano does not take is refused as the client's fault, and the slot serves on
    const std::string refused = post(port, "/v1/audio/speech", R"({"model":"soprano","input":"hello","speed":1.5})");
    EXPECT_EQ(raw_http_status(refused), 400) << refused.substr(0, 400);
    EXPECT_NE(raw_http_body(refused).find("not supported by this model"), std::string::npos) << refused;
    const std::string again =
        post(port, "/v1/audio/speech", R"({"model":"soprano","input":"hello world","seed":7,"max_tokens":6})");
    ASSERT_EQ(raw_http_status(again), 200) << again.substr(0, 400);
    EXPECT_EQ(raw_http_body(again), wav);

    // streamed, soprano's audio comes once, when generation has ended: the same file
    const std::string streamed = post(
        port, "/v1/audio/speech", R"({"model":"soprano","input":"hello world","seed":7,"max_tokens":6,"stream":true})");
    ASSERT_EQ(raw_http_status(streamed), 200) << streamed.substr(0, 400);
    EXPECT_NE(streamed.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(dechunk(raw_http_body(streamed)), wav);
}
#endif

#ifdef TARN_SERVER_BIN
namespace {

// The qwen3tts program on two slots of 192 positions each.
struct qwen3tts_server {
    model_dir dir;
    std::string model = dir.write(make_arch_fixture(q3_backbone_desc()).w, "qwen3tts-backbone.nabf");
    std::string proj =
        dir.write(q3_projector_file(q3_file_dims(16, (int64_t) q3_backbone_desc().n_vocab)).writer(), "qwen3tts.nabf");
    server_process server{TARN_SERVER_BIN,
                          {"-m", model, "--mmproj", proj, "--host", "127.0.0.1", "--port", "0", "-c", "384", "-np", "2",
                           "-t", "2", "--no-warmup", "--no-mmproj-offload"},
                          false};
};

// Reads the program's standard error while requests run: its speech steps log every frame, more
// than a pipe holds. What was read is kept for failure messages.
class stderr_drain {
public:
    explicit stderr_drain(server_process & p) : fd_(p.err), thread_([this] { run(); }) {}
    ~stderr_drain() {
        stop_ = true;
        thread_.join();
    }
    std::string tail() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return text_.substr(text_.size() > 4000 ? text_.size() - 4000 : 0);
    }

private:
    void run() {
        char buf[4096];
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, (size_t) n);
            if (text_.size() > (1u << 20)) {
                text_.erase(0, text_.size() - 8000);
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// The audio of a request: the WAVE file, or the streamed chunks joined; the status is kept.
struct speech_answer {
    int status = 0;
    std::string audio;
};

speech_answer speak(int port, const std::string & body, bool stream) {
    const std::string r = post(port, "/v1/audio/speech", body);
    speech_answer a;
    a.status = raw_http_status(r);
    a.audio = stream ? dechunk(raw_http_body(r)) : raw_http_body(r);
    return a;
}

// Requests sent at the same time, one a thread; their answers in order.
std::vector<speech_answer> speak_at_once(int port, const std::vector<std::string> & bodies, bool stream) {
    std::vector<speech_answer> out(bodies.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); i++) {
        threads.emplace_back([&, i] { out[i] = speak(port, bodies[i], stream); });
    }
    for (std::thread & t : threads) {
        t.join();
    }
    return out;
}

std::string speech_body(const std::string & text, int seed, int frames, bool stream) {
    return R"({"model":"qwen3tts","input":")" + text + R"(","seed":)" + std::to_string(seed) + R"(,"max_tokens":)" +
           std::to_string(frames) + (stream ? R"(,"stream":true})" : "}");
}

}   // namespace

// Two speech requests on the two slots step together (generators at once, backbone rows in one
// decode, finishes at once); each must sound exactly as it does alone, whole and streamed, when
// one finishes while the other still makes frames, when both reach their frame limit in the same
// pass, and when the other fails in the middle of its frames.
TEST(SpeechRoute, Qwen3ttsSlotsSteppingTogetherSoundAsEachAlone) {
    qwen3tts_server q;
    ASSERT_TRUE(q.server.wait_for("model loaded", 60000)) << q.server.err_text;
    ASSERT_TRUE(q.server.wait_for("listening on", 60000)) << q.server.err_text;
    const int port = q.server.port();
    ASSERT_GT(port, 0) << q.server.err_text;
    stderr_drain drain(q.server);

    // a prompt of 190 rows leaves the slot little room: with this seed its frames outrun the slot's
    // positions before the end token comes
    const std::string long_text(180, 'a');
    struct row {
        const char * name;
        bool stream;
        std::string a;
        std::string b;
        bool b_fails;
    };
    const std::vector<row> rows = {
        {"whole", false, speech_body("hallo", 2, 150, false), speech_body("hallo", 26, 150, false), false},
        {"streamed", true, speech_body("hallo", 2, 150, true), speech_body("hallo", 26, 150, true), false},
        {"finish together", false, speech_body("hallo", 2, 24, false), speech_body("hallo", 26, 24, false), false},
        {"finish together streamed", true, speech_body("hallo", 2, 24, true), speech_body("hallo", 26, 24, true),
         false},
        {"other fails", false, speech_body("hallo", 2, 150, false), speech_body(long_text, 1, 100, false), true},
        {"other fails streamed", true, speech_body("hallo", 2, 150, true), speech_body(long_text, 1, 100, true), true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const speech_answer a = speak(port, r.a, r.stream);
        ASSERT_EQ(a.status, 200) << a.audio.substr(0, 300) << "\n" << drain.tail();
        // the seeds make the backbone speak 34 and 27 frames before its end token, side by side
        // (24 frames each when that is their limit)
        ASSERT_GT(a.audio.size(), 44u + 20u * 2u * (size_t) q3_samples_per_frame(q3_file_dims(16, 1))) << drain.tail();
        const speech_answer b = speak(port, r.b, r.stream);
        const std::vector<speech_answer> both = speak_at_once(port, {r.a, r.b}, r.stream);
        EXPECT_EQ(both[0].status, 200);
        EXPECT_TRUE(both[0].audio == a.audio) << both[0].audio.size() << " bytes against " << a.audio.size();
        if (r.b_fails) {
            // a failure ends a stream without its last chunk and answers a whole request with 500
            EXPECT_TRUE(r.stream ? b.status == 200 : b.status == 500) << b.status;
            EXPECT_EQ(both[1].status, b.status);
        } else {
            ASSERT_EQ(b.status, 200) << b.audio.substr(0, 300);
            EXPECT_EQ(both[1].status, 200);
            EXPECT_TRUE(both[1].audio == b.audio) << both[1].audio.size() << " bytes against " << b.audio.size();
        }
    }
}
#endif
