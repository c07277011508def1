// Realtime transcription through the server program: the program started on 127.0.0.1 with the
// tiny text model (given a speech-recognition template) and a tiny gemma4a streaming encoder,
// asked over a real WebSocket. The audio reaches the slot's stream, the slot transcribes what the
// stream publishes, and every item's deltas join to its completed transcript.
#include "audio-stream-projectors.h"
#include "realtime-ws-client.h"
#include "server-process.h"
#include "server-program-model.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int32_t kRate = 16000;   // the gemma4a front end's rate

// The tiny decoder with an "asr" template, so that the route may be asked to transcribe.
std::string write_asr_model(const model_dir & dir) {
    nabf_writer w = vocab_fixture("gpt2");
    w.add_str("tokenizer.chat_template.asr", "Transcribe the audio:");
    add_server_program_weights(w, 261);
    return dir.write(w, "tiny-asr.nabf");
}

// A seeded clip with a slow envelope, as 16-bit samples.
std::vector<int16_t> clip16(int64_t n, uint64_t seed) {
    const std::vector<float> x = random_uniform((size_t) n, -0.5f, 0.5f, seed);
    std::vector<int16_t> out((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[(size_t) i] * (0.55 + 0.45 * std::sin((double) i / 2500.0));
        out[(size_t) i] = (int16_t) std::lround(v * 32767.0);
    }
    return out;
}

// What the server said about one item.
struct item {
    std::string id;
    std::string deltas;   // joined in arrival order
    std::string completed;
    int n_deltas = 0;
};

}   // namespace

#ifdef TARN_SERVER_BIN
TEST(TranscriptionRoute, Gemma4aDeltasJoinToEachCompletedTranscript) {
    model_dir dir;
    const std::string model = write_asr_model(dir);
    const std::string proj = stream_projector_path("gemma4a");
    server_process server(TARN_SERVER_BIN,
                          {"-m", model, "--mmproj", proj, "--host", "127.0.0.1", "--port", "0", "-c", "1024", "-np",
                           "1", "-t", "2", "--no-warmup", "--no-mmproj-offload", "--seed", "5"},
                          false);
    ASSERT_TRUE(server.wait_for("listening on", 60000)) << server.err_text;
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err_text;

    realtime_ws_client c(port, "/v1/realtime?intent=transcription");
    // a stuck server fails the read instead of hanging the test
    timeval tv{60, 0};
    setsockopt(c.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const common_json created = c.read();
    ASSERT_EQ(created.value("type", std::string()), "session.created") << created.dump() << "\n" << server.err_text;
    EXPECT_EQ(created["session"]["audio"]["input"]["format"]["rate"], kRate);

    // two utterances: a commit ends the first, a final commit the input
    const std::vector<int16_t> pcm = clip16((int64_t) (3.1 * kRate), 3);
    const size_t cut = (size_t) (1.7 * kRate);
    const auto send_range = [&](size_t from, size_t to) {
        for (size_t at = from; at < to; at += 3000) {
            c.append(std::vector<int16_t>(pcm.begin() + (std::ptrdiff_t) at,
                                          pcm.begin() + (std::ptrdiff_t) std::min(at + 3000, to)));
        }
    };
    send_range(0, cut);
    c.send(common_json{{"type", "input_audio_buffer.commit"}});
    send_range(cut, pcm.size());
    c.send(common_json{{"type", "input_audio_buffer.commit"}, {"final", true}});

    std::vector<item> items;
    std::vector<std::string> committed;
    const auto item_of = [&](const std::string & id) -> item & {
        for (item & it : items) {
            if (it.id == id) {
                return it;
            }
        }
        items.push_back(item{id, "", "", 0});
        return items.back();
    };
    int n_completed = 0;
    while (n_completed < 2) {
        common_json ev;
        try {
            ev = c.read();
        } catch (const std::exception & e) {
            FAIL() << "the session ended early: " << e.what() << "\n" << server.err_text;
        }
        const std::string type = ev.value("type", std::string());
        ASSERT_NE(type, "error") << ev.dump() << "\n" << server.err_text;
        if (type == "input_audio_buffer.committed") {
            committed.push_back(ev.value("item_id", std::string()));
        } else if (type == "conversation.item.input_audio_transcription.delta") {
            item & it = item_of(ev.value("item_id", std::string()));
            it.deltas += ev.value("delta", std::string());
            it.n_deltas++;
        } else if (type == "conversation.item.input_audio_transcription.completed") {
            item & it = item_of(ev.value("item_id", std::string()));
            EXPECT_TRUE(it.completed.empty()) << "item completed twice: " << it.id;
            it.completed = ev.value("transcript", std::string());
            n_completed++;
        }
    }

    ASSERT_EQ(items.size(), 2u);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0], items[0].id);   // the commit named the first item
    // how the audio falls into steps depends on timing, and so does the text; its pieces never do
    for (const item & it : items) {
        SCOPED_TRACE(it.id);
        EXPECT_EQ(it.deltas, it.completed);
    }
}
#endif
