// The speech route of the server program over a real speech model: the program started on
// 127.0.0.1 with a tiny soprano backbone and its vocoder projector, asked over HTTP.
#include "raw-http-client.h"
#include "server-process.h"
#include "soprano-fixtures.h"
#include "soprano-projector-fixture.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
