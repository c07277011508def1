// Media through the server program as a user sends them, with the real multimodal library: a tiny
// text model beside a projector of a gemma3 vision encoder and a qwen2a audio encoder, served on
// 127.0.0.1. Every answer is compared token for token with the library's own greedy decode of the
// same prompt in this process (the same marker, the same media bytes, the same video settings):
// a picture, a clip, a 2-second video made with ffmpeg, mixed media, slots reused after n = 2,
// erase and save/restore, and 8 requests at once. Client mistakes in media parts answer 400 with
// their messages on every route that takes media; a missing ffmpeg fails the video test by name.
#include "base/json.h"
#include "base/server-common.h"
#include "child-run.h"
#include "media-bytes.h"
#include "mtmd.h"
#include "outside-programs.h"
#include "projector-fixtures.h"
#include "server-program-client.h"
#include "server-program-model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::ask_program;
using tarn_test::wait_healthy;

// The server and the reference mark media with the same text.
const char * const k_marker = "<__media_test__>";
// This must stay equal to the --video-fps argument in media_server. With another rate the two
// sides would take different frames from the same video and their tokens could not be compared.
constexpr float k_video_fps = 2.0f;
// Used both as n_predict of the requests and as the reference's token limit, so the two token
// lists can have the same length.
constexpr int32_t k_predict = 6;

using bytes = std::vector<uint8_t>;

// Made on first use and kept until the process ends, because the model file in it is needed by the
// servers and by the reference in many tests.
tarn_test::model_dir & dir() {
    static tarn_test::model_dir d;
    return d;
}

// The file is written once, and the servers and the reference load this same file; equal tokens
// can only be expected from equal weights.
const std::string & model_path() {
    static const std::string path = tarn_test::write_server_program_model(dir());
    return path;
}

const std::string & projector_path() {
    static const std::string path = [] {
        tarn_test::projector_dims d;
        // The projector's output rows take the place of token embeddings in the text model, so
        // their width has to be that of the model.
        d.projection_dim = (uint32_t) tarn_test::k_width;
        d.wtype = NABLA_TYPE_F32;
        tarn_test::projector_dims v = d;   // gemma3's rows are as wide as its encoder
        v.n_embd = (uint32_t) tarn_test::k_width;
        v.n_ff = 2 * (uint32_t) tarn_test::k_width;
        v.n_head = 2;
        tarn_test::projector_file f;
        // One file holds both encoders, so a single --mmproj argument gives the server pictures
        // and sound.
        f.add_model(tarn_test::projector_fixture_type("gemma3"), v);
        f.add_model(tarn_test::projector_fixture_type("qwen2a"), d);
        for (uint32_t il = 0; il < d.n_layer; ++il) {
            f.erase_tensor("a.blk." + std::to_string(il) + ".attn_k.bias");   // whisper-style: no key bias
        }
        // positions for a whole 30 s window of mel frames
        f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {(int64_t) d.n_embd, 1500});
        return f.write_temp("served-media");
    }();
    return path;
}

// The two pictures differ in size and so in bytes, which gives them separate entries in the
// reference's memo and lets a mixed-up answer show.
const bytes & image_a() {
    static const bytes b = tarn_test::bmp_bytes(20, 12);
    return b;
}

const bytes & image_b() {
    static const bytes b = tarn_test::bmp_bytes(16, 16);
    return b;
}

// Half a second of sound, at the 16000 samples per second that the sizing test below counts with.
const bytes & clip() {
    static const bytes b = tarn_test::wav_bytes(8000);
    return b;
}

// A file that cannot be opened gives an empty result and no error, which make_video relies on to
// report failure.
bytes read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A 2-second test pattern, 32 x 24 at 8 frames per second, made by ffmpeg now; empty when ffmpeg
// fails.
bytes make_video() {
    // The process id keeps test programs that run at the same time from writing over each other's
    // file.
    const std::string path = testing::TempDir() + "served-media-" + std::to_string(::getpid()) + ".mp4";
    const tarn_test::child_result r =
        tarn_test::run_child(tarn_test::find_program("ffmpeg"),
                             {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=8",
                              "-t", "2", "-c:v", "mpeg4", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path});
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // caller stops on the empty result.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    bytes out = read_file(path);
    std::remove(path.c_str());
    return out;
}

// ---- the library's own greedy decode ----

struct model_deleter {
    // This and the deleters below pair each raw pointer of the C library with its own free
    // function, so that early returns in decode release everything. unique_ptr does not call them
    // for a null pointer.
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
struct context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
struct mtmd_deleter {
    void operator()(mtmd_context * c) const { mtmd_free(c); }
};
struct chunks_deleter {
    void operator()(mtmd_input_chunks * c) const { mtmd_input_chunks_free(c); }
};
struct bitmap_deleter {
    void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
};

// The text model and projector loaded here as the server loads them, decoding a prompt with the
// library's chunk and media helpers and taking the most likely token each step.
class reference {
public:
    // Runs once, on the first call of ref(). GoogleTest's ASSERT macros cannot be used in a
    // constructor, so loading failures are recorded with EXPECT in the test that happened to come
    // first.
    reference() {
        tarn_model_params mp = tarn_model_default_params();
        model_.reset(tarn_model_load_from_file(model_path().c_str(), mp));
        EXPECT_NE(model_, nullptr);
        mtmd_context_params cp = mtmd_context_params_default();
        cp.use_gpu = false;
        cp.n_threads = 2;
        // The marker has to be the text that marked() puts into prompts and that the server gets
        // through its environment, or the media would not be found in the prompt.
        cp.media_marker = k_marker;
        cp.warmup = false;
        mctx_.reset(mtmd_init_from_file(projector_path().c_str(), model_.get(), cp));
        EXPECT_NE(mctx_, nullptr);
    }

    // Greedy tokens after the prompt, at most n, ending before an end-of-generation token.
    std::vector<tarn_token> greedy(const std::string & text, const std::vector<bytes> & media, int32_t n) {
        // Held over the lookup, the decode and the store, so the shared model and projector serve
        // one decode at a time and no prompt is decoded twice.
        std::lock_guard<std::mutex> lock(mutex_);
        // The limit n is not part of the key, so all calls must use the same one; the tests pass
        // k_predict each time. The media count and hashes keep equal texts with different media
        // apart.
        const std::string key = text + "|" + std::to_string(media.size()) + "|" + digest(media);
        auto hit = memo_.find(key);
        if (hit != memo_.end()) {
            return hit->second;
        }
        std::vector<tarn_token> out = decode(text, media, n);
        memo_[key] = out;
        return out;
    }

private:
    // Hashes each medium on its own and joins the results in order, so the same two media swapped
    // give another key. The multiplication wraps around at 64 bits, which is well defined for
    // unsigned numbers.
    static std::string digest(const std::vector<bytes> & media) {
        std::string d;
        for (const bytes & m : media) {
            uint64_t h = 1469598103934665603ull;
            for (uint8_t c : m) {
                h = (h ^ c) * 1099511628211ull;
            }
            d += std::to_string(h) + ",";
        }
        return d;
    }

    std::vector<tarn_token> decode(const std::string & text, const std::vector<bytes> & media, int32_t n) {
        // A new context for each prompt means that nothing cached from an earlier one can affect
        // the result, which makes it a fair measure for the server's reused slots. The context and
        // batch sizes repeat the server's -c, -b and -ub.
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 4096;
        p.n_batch = 512;
        p.n_ubatch = 512;
        p.n_threads = 2;
        std::unique_ptr<tarn_context, context_deleter> lctx(tarn_init_from_model(model_.get(), p));
        if (!lctx) {
            ADD_FAILURE() << "no reference context";
            return {};
        }
        // The fields are filled by position. The first is the frame rate, which has to match the
        // server's for videos.
        const mtmd_helper_params hp = {k_video_fps, nullptr, 5000, false, nullptr};
        std::vector<std::unique_ptr<mtmd_bitmap, bitmap_deleter>> bitmaps;
        // The video handles are kept until decode returns, so they are still there while the
        // chunks are tokenized, encoded and decoded.
        std::vector<std::shared_ptr<mtmd_helper_video>> videos;
        for (const bytes & m : media) {
            mtmd_helper_bitmap_result b = mtmd_helper_bitmap_init_from_buf(mctx_.get(), m.data(), m.size(), false, &hp);
            if (b.bitmap == nullptr) {
                ADD_FAILURE() << "the library cannot read a media file";
                return {};
            }
            bitmaps.emplace_back(b.bitmap);
            videos.push_back(std::move(b.video));
        }
        // The tokenizer takes plain pointers while bitmaps keeps ownership. Their order must be
        // that of the markers in the text, as the first marker takes the first medium.
        std::vector<const mtmd_bitmap *> raw;
        for (const auto & b : bitmaps) {
            raw.push_back(b.get());
        }
        std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
        const mtmd_input_text input = {text.c_str(), text.size(), true, true};
        if (mtmd_tokenize(mctx_.get(), chunks.get(), &input, raw.data(), raw.size()) != 0) {
            ADD_FAILURE() << "the library cannot tokenize the prompt";
            return {};
        }
        // The next free position in the sequence. Text moves it by its token count, while a media
        // chunk reports its own end, since the positions it takes need not equal its number of
        // tokens.
        tarn_pos n_past = 0;
        const size_t n_chunks = mtmd_input_chunks_size(chunks.get());
        for (size_t i = 0; i < n_chunks; i++) {
            const mtmd_input_chunk * c = mtmd_input_chunks_get(chunks.get(), i);
            if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
                size_t n_tok = 0;
                const tarn_token * ids = mtmd_input_chunk_get_tokens_text(c, &n_tok);
                if (!decode_tokens(lctx.get(), std::vector<tarn_token>(ids, ids + n_tok), n_past)) {
                    return {};
                }
                n_past += (tarn_pos) n_tok;
                continue;
            }
            // The encoder's output is held in the projector context and read by the call below, so
            // each chunk must be encoded and decoded before the next one is encoded.
            if (mtmd_encode_chunk(mctx_.get(), c) != 0) {
                ADD_FAILURE() << "the library cannot encode a media chunk";
                return {};
            }
            tarn_pos after = 0;
            // Decodes into sequence 0, as decode_tokens does, in batches of 512, the n_batch set
            // above. The helper writes the position after the chunk into after.
            if (mtmd_helper_decode_media_chunk(mctx_.get(), lctx.get(), c, mtmd_get_output_embd(mctx_.get()), n_past, 0,
                                               512, &after, nullptr, nullptr) != 0) {
                ADD_FAILURE() << "the library cannot decode a media chunk";
                return {};
            }
            n_past = after;
        }
        const tarn_vocab * vocab = tarn_model_get_vocab(model_.get());
        const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
        std::vector<tarn_token> out;
        // The first round reads the logits of the prompt's last token. This works because the
        // prompts here end in text, whose last token is decoded with its logits asked for.
        for (int32_t k = 0; k < n; k++) {
            const float * logits = tarn_get_logits_ith(lctx.get(), -1);
            // max_element returns the first of equal values, so a tie goes to the lowest token id.
            const tarn_token best = (tarn_token) (std::max_element(logits, logits + n_vocab) - logits);
            if (tarn_vocab_is_eog(vocab, best)) {
                break;
            }
            out.push_back(best);
            // The chosen token is fed back at the next position to get the logits for the
            // following round. A failure gives up the whole answer, and the empty list then fails
            // the caller's comparison.
            if (!decode_tokens(lctx.get(), {best}, n_past)) {
                return {};
            }
            n_past += 1;
        }
        return out;
    }

    // Tokens at consecutive positions of sequence 0, the last one's logits asked for.
    static bool decode_tokens(tarn_context * lctx, const std::vector<tarn_token> & toks, tarn_pos n_past) {
        if (toks.empty()) {
            return true;
        }
        tarn_batch_ext * b = tarn_batch_ext_init(lctx);
        for (size_t i = 0; i < toks.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b, 0, toks[i]);
            // With n_past at 5 and three tokens, the positions are 5, 6 and 7, and only the token
            // at 7 is marked for output.
            const tarn_pos pos = n_past + (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b, idx, &pos);
            tarn_batch_ext_set_output(b, idx, i + 1 == toks.size());
        }
        const int32_t r = tarn_process(lctx, 1, b);
        // Freed before the result is looked at, so a failed decode leaks nothing.
        tarn_batch_ext_free(b);
        EXPECT_EQ(r, 0) << "reference decode";
        return r == 0;
    }

    // The order of these two members matters: members are destroyed in reverse, so the projector
    // context goes before the text model it was made with.
    std::unique_ptr<tarn_model, model_deleter> model_;
    std::unique_ptr<mtmd_context, mtmd_deleter> mctx_;
    std::mutex mutex_;
    std::map<std::string, std::vector<tarn_token>> memo_;
};

reference & ref() {
    static reference r;
    return r;
}

// ---- the served program ----

std::string b64(const bytes & b) { return base64_encode(b.data(), b.size(), 1); }

// A body that is not JSON becomes a null value and not an exception here; the checks print the raw
// body in their messages, so the reader still sees what came back.
common_json body_json(const test_client::reply & r) {
    try {
        return common_json::parse(r.body);
    } catch (const std::exception &) {
        return common_json();
    }
}

// A prompt of text and media as /completion takes it; the reference decodes the same.
struct media_prompt {
    std::string text;
    std::vector<bytes> media;
};

// The prompt object of /completion: the text and every medium in base64.
common_json media_prompt_json(const std::string & text, const std::vector<bytes> & media) {
    common_json prompt = common_json::object();
    prompt["prompt_string"] = text;
    common_json data = common_json::array();
    // The media are added in the order of their markers in the text, the same order in which the
    // reference hands them to the tokenizer.
    for (const bytes & m : media) {
        data.push_back(b64(m));
    }
    prompt["multimodal_data"] = data;
    return prompt;
}

// Temperature 0 makes the server take the most likely token, as the reference does, and
// return_tokens adds the ids, so that ids and not only text are compared.
common_json completion_body(const media_prompt & p, int32_t id_slot) {
    const common_json prompt = media_prompt_json(p.text, p.media);
    common_json body = {{"prompt", prompt}, {"n_predict", k_predict}, {"temperature", 0}, {"return_tokens", true}};
    // A negative slot leaves the field out, and the server chooses the slot itself.
    if (id_slot >= 0) {
        body["id_slot"] = id_slot;
    }
    return body;
}

// A reply without a token array gives an empty list. It cannot pass by accident in expect_answer,
// which also demands that the expected list is not empty.
std::vector<tarn_token> tokens_of(const common_json & j) {
    std::vector<tarn_token> out;
    if (j.contains("tokens") && j.at("tokens").is_array()) {
        for (const auto & t : j.at("tokens")) {
            out.push_back(t.get<tarn_token>());
        }
    }
    return out;
}

struct served {
    std::unique_ptr<tarn_test::server_process> p;
    int port = 0;
    std::string slot_dir;
};

// The program over the model and projector, two slots, slot files in a folder of its own.
served & media_server() {
    // Started once, on first use, and shared by all ServedMedia tests, so slots and caches carry
    // over between them. The marker is put into this process's environment before the child is
    // started, because the child takes its environment from here.
    static served s = [] {
        served out;
        ::setenv("TARN_MEDIA_MARKER", k_marker, 1);
        out.slot_dir = testing::TempDir() + "served-media-slots-" + std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(out.slot_dir);
        // The -c, -b, -ub, -t and --video-fps values repeat those of the reference and must be
        // changed together with them. Port 0 lets the system choose; the real port is read back
        // from the program once it listens.
        out.p = std::make_unique<tarn_test::server_process>(TARN_SERVER_BIN,
                                                            std::vector<std::string>{"-m",
                                                                                     model_path(),
                                                                                     "--mmproj",
                                                                                     projector_path(),
                                                                                     "--override-kv",
                                                                                     "tarn.context_length=int:4096",
                                                                                     "-c",
                                                                                     "4096",
                                                                                     "-np",
                                                                                     "2",
                                                                                     "-b",
                                                                                     "512",
                                                                                     "-ub",
                                                                                     "512",
                                                                                     "-t",
                                                                                     "2",
                                                                                     "--video-fps",
                                                                                     "2",
                                                                                     "--slot-save-path",
                                                                                     out.slot_dir,
                                                                                     "--host",
                                                                                     "127.0.0.1",
                                                                                     "--port",
                                                                                     "0"},
                                                            false);
        // A lambda that returns a value cannot use ASSERT, so a failed start is only recorded
        // here, and SetUp stops the tests when no port was found.
        EXPECT_TRUE(out.p->wait_for("listening on", 30000)) << out.p->err_text;
        out.port = out.p->port();
        EXPECT_TRUE(out.port > 0 && wait_healthy(*out.p, out.port)) << out.p->err_text;
        return out;
    }();
    return s;
}

// Sends one request to the shared server and then drains its log pipe, which also brings err_text
// up to date for failure messages. A null body is sent as an empty one. It is for the main thread
// only; the concurrent test calls ask_program itself.
test_client::reply ask(const std::string & method, const std::string & target, const common_json & body) {
    served & s = media_server();
    const test_client::reply r = ask_program(s.port, method, target, body.is_null() ? "" : body.dump());
    s.p->pump(0);
    return r;
}

// The served answer to a prompt equals the reference's greedy tokens.
void expect_answer(const media_prompt & p, int32_t id_slot) {
    const test_client::reply r = ask("POST", "/completion", completion_body(p, id_slot));
    ASSERT_EQ(r.status, 200) << r.body << "\n" << media_server().p->err_text;
    const common_json j = body_json(r);
    const std::vector<tarn_token> expected = ref().greedy(p.text, p.media, k_predict);
    // Without this, two empty lists would count as equal and the comparison below would prove
    // nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_GT(j.value("tokens_evaluated", 0), 20) << r.body;   // the media's tokens are in the prompt
    EXPECT_EQ(tokens_of(j), expected) << r.body;
    // Shows that the request really ran on the slot it asked for, which the slot reuse rows depend
    // on.
    if (id_slot >= 0) {
        EXPECT_EQ(j.value("id_slot", -1), id_slot) << r.body;
    }
}

void expect_alive() { EXPECT_EQ(ask("GET", "/health", common_json()).status, 200) << media_server().p->err_text; }

// Calls can be nested for several media: marked("A", marked(" and ", " together.")) gives "A", a
// marker, " and ", a marker and " together.".
std::string marked(const std::string & before, const std::string & after) { return before + k_marker + after; }

class ServedMedia : public ::testing::Test {
protected:
    // The first test to run starts the server here; without a port the test ends before it sends
    // anything.
    void SetUp() override { ASSERT_GT(media_server().port, 0); }
};

// One medium of each kind, and a prompt of a picture and a clip together.
TEST_F(ServedMedia, AnswersEqualTheLibrarysGreedyTokens) {
    // In the mixed row the picture comes before the clip in the list, so it belongs to the first
    // marker. Swapping the two would ask another question.
    const std::vector<std::pair<const char *, media_prompt>> rows = {
        {"image", {marked("Look: ", " What is it?"), {image_a()}}},
        {"audio", {marked("Hear: ", " What is it?"), {clip()}}},
        {"mixed", {marked("A", marked(" and ", " together.")), {image_b(), clip()}}},
    };
    for (const auto & [name, prompt] : rows) {
        SCOPED_TRACE(name);
        expect_answer(prompt, -1);
        expect_answer(prompt, -1);   // again, from the cached prompt
    }
    expect_alive();
}

// A video made now, through /completion against the reference and through a chat as a client
// sends it (the projector's vision encoder and the found ffmpeg give the server video).
TEST_F(ServedMedia, AnswersAVideo) {
    // Checked before make_video, so that a missing program is reported by its name and not as an
    // empty video.
    TARN_REQUIRE_PROGRAM("ffmpeg");
    TARN_REQUIRE_PROGRAM("ffprobe");
    const bytes video = make_video();
    ASSERT_FALSE(video.empty());
    // The server must also announce video to its clients, since a client may look at the listed
    // modalities before it sends any.
    const common_json props = body_json(ask("GET", "/props", common_json()));
    EXPECT_EQ(props["modalities"].value("video", false), true) << props.dump();

    expect_answer({marked("Watch: ", " What happens?"), {video}}, -1);

    // Both part types carry the same bytes in different shapes: input_video holds plain base64
    // under data, video_url holds a data URL under url.
    for (const char * type : {"input_video", "video_url"}) {
        SCOPED_TRACE(type);
        common_json part = {{"type", type}};
        if (std::string(type) == "video_url") {
            part[type] = {{"url", "data:video/mp4;base64," + b64(video)}};
        } else {
            part[type] = {{"data", b64(video)}};
        }
        const common_json body = {
            {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Watch"}}, part}}}}},
            {"max_tokens", 2},
            {"temperature", 0}};
        const test_client::reply r = ask("POST", "/v1/chat/completions", body);
        ASSERT_EQ(r.status, 200) << r.body << "\n" << media_server().p->err_text;
        // The reference decodes raw prompts and not chats, so the tokens are not compared here.
        // The prompt count shows that the video's tokens went in beside the one short word.
        EXPECT_GT(body_json(r)["usage"].value("prompt_tokens", 0), 20) << r.body;
    }
    expect_alive();
}

// A slot that served text, then was acted on, then takes media: the answer is the reference's and
// the server lives on.
TEST_F(ServedMedia, SlotReuseThenMedia) {
    const media_prompt image = {marked("Look: ", " again?"), {image_a()}};
    const media_prompt audio = {marked("Hear: ", " again?"), {clip()}};
    // Asks for two answers to one prompt. The rows that use it then send media to slot 0 and to
    // slot 1, so each slot is tried after such a request.
    const common_json text_n2 = {{"prompt", "Tell me a story"}, {"n_predict", 3}, {"temperature", 0}, {"n", 2}};
    const auto text_on = [](int32_t slot) {
        return common_json{{"prompt", "Plain words first"}, {"n_predict", 3}, {"temperature", 0}, {"id_slot", slot}};
    };
    struct row {
        const char * name;
        common_json first;                       // /completion body
        // The actions go to slot 1, so a row that has them must also use slot 1 for its first
        // request and for its media.
        std::vector<std::string> slot_actions;   // POST /slots/1?action=...
        media_prompt media;
        int32_t id_slot;
    };
    // The rows run in order on the same server. They share one slot file name, so a row that
    // restores has to save first, or it would load what an earlier row left behind.
    const std::vector<row> rows = {
        {"n = 2, image on slot 0", text_n2, {}, image, 0},
        {"n = 2, image on slot 1", text_n2, {}, image, 1},
        {"n = 2, audio on slot 1", text_n2, {}, audio, 1},
        {"text, erase, image", text_on(1), {"erase"}, image, 1},
        {"image, erase, image", completion_body(image, 1), {"erase"}, image, 1},
        {"image, save, erase, restore, image", completion_body(image, 1), {"save", "erase", "restore"}, image, 1},
        {"text, save, restore, audio", text_on(1), {"save", "restore"}, audio, 1},
        {"image, restore, image with cache reuse", completion_body(image, 1), {"save", "restore"}, image, 1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const test_client::reply first = ask("POST", "/completion", r.first);
        ASSERT_EQ(first.status, 200) << first.body << "\n" << media_server().p->err_text;
        // The file name is sent with each action, erase included, which keeps one body for all
        // three. The actions run in the order listed.
        for (const std::string & action : r.slot_actions) {
            const common_json body = {{"filename", "reuse.bin"}};
            const test_client::reply a = ask("POST", "/slots/1?action=" + action, body);
            ASSERT_EQ(a.status, 200) << action << ": " << a.body << "\n" << media_server().p->err_text;
        }
        // The row is chosen by words in its name, so renaming it would quietly drop the
        // n_cache_reuse request and run the plain check in its place.
        if (std::string(r.name).find("cache reuse") != std::string::npos) {
            common_json body = completion_body(r.media, r.id_slot);
            body["n_cache_reuse"] = 4;
            const test_client::reply m = ask("POST", "/completion", body);
            ASSERT_EQ(m.status, 200) << m.body << "\n" << media_server().p->err_text;
            // Reusing cached pieces may save work but must not change the answer, so the expected
            // tokens are the same as without it.
            EXPECT_EQ(tokens_of(body_json(m)), ref().greedy(r.media.text, r.media.media, k_predict)) << m.body;
        } else {
            expect_answer(r.media, r.id_slot);
        }
        expect_alive();
    }
}

// Eight media requests at once over two slots, each answer the reference's for its prompt.
TEST_F(ServedMedia, EightConcurrentMediaRequests) {
    // Requests take these in turn by i % 2, so four of the eight ask about each picture, and
    // answers swapped between slots would show as wrong tokens.
    const std::vector<media_prompt> prompts = {
        {marked("First ", " seen."), {image_a()}},
        {marked("Second ", " seen."), {image_b()}},
    };
    for (const media_prompt & p : prompts) {
        ref().greedy(p.text, p.media, k_predict);   // made before the clock of the requests starts
    }
    const int port = media_server().port;
    // Sized before the threads start: each thread writes only its own element and the vector never
    // moves, so no lock is needed.
    std::vector<test_client::reply> replies(8);
    std::atomic<int> left{8};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); i++) {
        // The index is copied, as the loop goes on changing it. The other names are taken by
        // reference, which is sound because the threads are joined before those variables end.
        threads.emplace_back([&, i] {
            // Goes past ask() because that also pumps the log pipe, which is left to the main
            // thread here.
            replies[i] = ask_program(port, "POST", "/completion", completion_body(prompts[i % 2], -1).dump());
            left--;
        });
    }
    // If the pipe filled up, the server would block while writing its log, the replies would not
    // come and the joins below would wait without end.
    while (left.load() > 0) {
        media_server().p->pump(50);   // keep the program's log pipe drained
    }
    // The replies may be read only after the joins, which make each thread's writes visible here.
    for (auto & t : threads) {
        t.join();
    }
    for (size_t i = 0; i < replies.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(replies[i].status, 200) << replies[i].body;
        const media_prompt & p = prompts[i % 2];
        EXPECT_EQ(tokens_of(body_json(replies[i])), ref().greedy(p.text, p.media, k_predict)) << replies[i].body;
    }
    expect_alive();
}

// ---- client mistakes ----

common_json chat_with(const common_json & part) {
    return {{"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Hi"}}, part}}}}},
            {"max_tokens", 2}};
}

// A Responses request of one user message holding one image.
common_json responses_with_image(const std::string & url) {
    common_json part = common_json::object();
    part["type"] = "input_image";
    // In this request the image is a plain string, unlike in the chat request, where image_url is
    // an object with a url field and a plain string is one of the mistakes tested.
    part["image_url"] = url;
    common_json content = common_json::array();
    content.push_back(part);
    common_json msg = common_json::object();
    msg["role"] = "user";
    msg["content"] = content;
    common_json input = common_json::array();
    input.push_back(msg);
    common_json body = common_json::object();
    body["input"] = input;
    return body;
}

common_json completion_of(const common_json & prompt) {
    common_json body = common_json::object();
    body["prompt"] = prompt;
    body["n_predict"] = 1;
    return body;
}

// The message is compared as a whole, so a reworded server message needs its row changed too.
struct mistake_row {
    const char * name;
    std::string target;
    common_json body;
    std::string message;
};

// The port and process are passed in, so the same check serves the shared server and the one that
// is started without a projector.
void expect_400(int port, tarn_test::server_process & p, const std::vector<mistake_row> & rows) {
    for (const mistake_row & r : rows) {
        SCOPED_TRACE(r.name);
        const test_client::reply a = ask_program(port, "POST", r.target, r.body.dump());
        p.pump(0);
        EXPECT_EQ(a.status, 400) << a.body;
        const common_json j = body_json(a);
        EXPECT_EQ(j["error"].value("type", ""), "invalid_request_error") << a.body;
        EXPECT_EQ(j["error"].value("message", ""), r.message) << a.body;
        // Asked after each row and not once at the end, so that a server brought down by a request
        // is reported under that request's name.
        EXPECT_EQ(ask_program(port, "GET", "/health").status, 200) << p.err_text;
    }
}

// Begins with a space because the kind of medium goes in front: "image" + k_hint gives "image
// input is not supported" and so on.
const std::string k_hint = " input is not supported - hint: if this is unexpected, you may need to provide the mmproj";

TEST_F(ServedMedia, MediaMistakesAnswer400) {
    // The picture itself is valid, so in the first row only the shape of the part is wrong.
    const std::string bmp = "data:image/bmp;base64," + b64(image_a());
    // The last row puts two markers in the text but sends one picture, so the numbers do not match
    // and the prompt is refused.
    const std::vector<mistake_row> rows = {
        {"image_url as a string", "/v1/chat/completions", chat_with({{"type", "image_url"}, {"image_url", bmp}}),
         "Invalid base64 value"},
        {"bytes no decoder reads", "/v1/chat/completions",
         chat_with({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,aGVsbG8gd29ybGQ="}}}}),
         "Failed to load image or audio file"},
        {"Responses: bytes no decoder reads", "/v1/responses", responses_with_image("bm90IGFuIGltYWdl"),
         "Failed to load image or audio file"},
        {"completion: more markers than media", "/completion",
         completion_of(media_prompt_json(marked("a", marked("b", "c")), {image_a()})), "Failed to tokenize prompt"},
    };
    served & s = media_server();
    expect_400(s.port, *s.p, rows);
}

// Form numbers of a transcription that do not parse or do not fit their type are the caller's
// mistakes: 400 with the parser's message, the server alive after each.
TEST_F(ServedMedia, TranscriptionFormNumbersAnswer400) {
    const std::string boundary = "served-media-form";
    // Builds a multipart body by hand, with a valid clip and one extra field, so the field's value
    // is the only mistake. The sound is copied by iterators, which keeps its zero bytes; a C
    // string would end at the first of them.
    const auto form = [&](const char * field, const char * value) {
        const bytes wav = clip();
        std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n" +
                        "Content-Type: audio/wav\r\n\r\n" + std::string(wav.begin(), wav.end()) + "\r\n";
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
        return b + "--" + boundary + "--\r\n";
    };
    // Each field gets one text that is no number and one that is too large. 4294967296 is 2 to the
    // power of 32, one more than 32 unsigned bits hold, and 1e99 is far above the largest float,
    // about 3.4e38.
    const struct {
        const char * field;
        const char * value;
        const char * message;
    } rows[] = {
        {"max_tokens", "x", "invalid stoul argument"},
        {"max_tokens", "4294967296", "stoul argument out of range"},
        {"temperature", "warm", "invalid stof argument"},
        {"temperature", "1e99", "stof argument out of range"},
    };
    served & s = media_server();
    for (const auto & r : rows) {
        SCOPED_TRACE(std::string(r.field) + "=" + r.value);
        // The request has to name the same boundary in its Content-Type header as the body uses,
        // or the server could not split the form.
        const test_client::reply a =
            test_client::request(s.port, "POST", "/v1/audio/transcriptions", form(r.field, r.value),
                                 {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
        s.p->pump(0);
        EXPECT_EQ(a.status, 400) << a.body;
        const common_json j = body_json(a);
        EXPECT_EQ(j["error"].value("type", ""), "invalid_request_error") << a.body;
        EXPECT_EQ(j["error"].value("message", ""), r.message) << a.body;
        expect_alive();
    }
}

// A server without a projector, for chat, completions, Responses, embeddings and rerank.
TEST(ServedMediaWithoutProjector, MediaAnswer400) {
    // Started without --mmproj, so it cannot use the shared server. Embeddings and reranking are
    // switched on so that those routes get as far as looking at the media.
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m", model_path(), "-c", "512", "-np", "1", "-t", "1", "--embeddings", "--reranking",
                                 "--host", "127.0.0.1", "--port", "0"},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 30000)) << p.err_text;
    const int port = p.port();
    ASSERT_TRUE(port > 0 && wait_healthy(p, port)) << p.err_text;
    const std::string bmp = "data:image/bmp;base64," + b64(image_a());
    const common_json mm_prompt = media_prompt_json(marked("a", "b"), {image_a()});
    const std::string no_mm = "Multimodal data provided, but model does not support multimodal requests.";
    // Chat and Responses name the refused kind of medium, while the other routes have their own
    // messages. The video row sends four characters that are no video: the refusal comes before
    // the data is decoded.
    const std::vector<mistake_row> rows = {
        {"chat image", "/v1/chat/completions", chat_with({{"type", "image_url"}, {"image_url", {{"url", bmp}}}}),
         "image" + k_hint},
        {"chat audio", "/v1/chat/completions",
         chat_with({{"type", "input_audio"}, {"input_audio", {{"data", b64(clip())}, {"format", "wav"}}}}),
         "audio" + k_hint},
        {"chat video", "/v1/chat/completions",
         chat_with({{"type", "input_video"}, {"input_video", {{"data", "AAAA"}}}}), "video" + k_hint},
        {"Responses image", "/v1/responses", responses_with_image(bmp), "image" + k_hint},
        {"completion media", "/completion", completion_of(mm_prompt), no_mm},
        {"embeddings media", "/v1/embeddings", {{"input", mm_prompt}}, no_mm},
        {"rerank media",
         "/v1/rerank",
         {{"query", {{"text", "q"}, {"image", b64(image_a())}}}, {"documents", {"d"}}},
         "multimodal rerank input requires --mmproj"},
    };
    expect_400(port, p, rows);
}

// --context-shift beside a projector: the load turns the shift off (it cannot move media
// positions), so a picture followed by a generation longer than the small context ends at the
// context, truncated, instead of shifting or failing, twice in a row on the same slot, and the
// server answers on.
TEST(ServedMediaContextShift, ShiftIsOffAndTheGenerationStopsAtTheContext) {
    ::setenv("TARN_MEDIA_MARKER", k_marker, 1);
    // This test needs its own server for the small context of 128 and the shift option. With one
    // slot, both rounds are sure to meet the same one.
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m", model_path(), "--mmproj", projector_path(), "--context-shift", "-c", "128",
                                 "-np", "1", "-t", "1", "--host", "127.0.0.1", "--port", "0"},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 30000)) << p.err_text;
    const int port = p.port();
    ASSERT_TRUE(port > 0 && wait_healthy(p, port)) << p.err_text;
    EXPECT_NE(p.err_text.find("ctx_shift is not supported by multimodal, it will be disabled"), std::string::npos)
        << p.err_text;
    const media_prompt image = {marked("Look: ", " and talk on."), {image_a()}};
    // The second round finds the slot still holding the full context of the first, so it also
    // checks that such a slot can take a new prompt.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        common_json body = completion_body(image, 0);
        // More tokens than the context can hold, with end tokens ignored below, so that only the
        // full context can end the reply.
        body["n_predict"] = 1000;
        body["ignore_eos"] = true;
        const test_client::reply r = ask_program(port, "POST", "/completion", body.dump());
        p.pump(0);
        ASSERT_EQ(r.status, 200) << r.body << "\n" << p.err_text;
        const common_json j = body_json(r);
        EXPECT_TRUE(j.value("truncated", false)) << r.body;
        EXPECT_EQ(j.value("stop_type", std::string()), "limit") << r.body;
        const int evaluated = j.value("tokens_evaluated", 0);
        const int predicted = j.value("tokens_predicted", 0);
        EXPECT_GT(evaluated, 20) << r.body;   // the picture's tokens are in the prompt
        EXPECT_GT(predicted, 0) << r.body;
        // If the prompt took 40 tokens, for example, exactly 88 must have been generated. A larger
        // sum would mean that old tokens had been shifted out to make room.
        EXPECT_EQ(evaluated + predicted, 128) << r.body;   // the context filled, not shifted
    }
    EXPECT_EQ(p.err_text.find("slot context shift"), std::string::npos) << p.err_text;
    EXPECT_EQ(ask_program(port, "GET", "/health", "").status, 200) << p.err_text;
}

// With ffmpeg hidden from PATH under CI=1, the video test fails and names the program.
TEST(ServedMediaPrograms, HiddenFfmpegFailsTheVideoTestUnderCi) {
    // The parent sets this variable for the child it starts, so a child that came to this test
    // would skip it and not start children of its own.
    if (std::getenv("TARN_SERVED_MEDIA_CHILD") != nullptr) {
        GTEST_SKIP() << "started by a parent test only";
    }
    // An empty folder serves as the whole PATH, so neither ffmpeg nor ffprobe can be found,
    // whatever is installed on the machine.
    const std::string empty = testing::TempDir() + "served-media-no-programs-" + std::to_string(::getpid());
    std::filesystem::create_directories(empty);
    // readlink does not end its result with a zero. The zero-filled buffer and the one byte held
    // back do that.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // The test program runs itself by its full path, so the emptied PATH does not keep the child
    // from starting.
    const tarn_test::child_result r =
        tarn_test::run_child(self, {"--gtest_filter=ServedMedia.AnswersAVideo"},
                             {{"PATH", empty}, {"CI", "1"}, {"TARN_SERVED_MEDIA_CHILD", "1"}});
    // A non-zero exit alone could have another cause, so the output must name the program and must
    // not report a skip, which would let the missing tool pass unseen.
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ffmpeg is not installed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    std::filesystem::remove_all(empty);
}

}   // namespace
// Media at the edges of what the preprocessors size, cut and window: each answered (or refused as
// the caller's mistake or as too long for the context), and the server alive after each.
TEST_F(ServedMedia, MediaAtTheSizingEdges) {
    struct row {
        const char * name;
        bytes medium;
        int status;
        const char * error_type;   // when refused
    };
    // At 16000 samples per second the long clips last 31 and 65 seconds. The first runs one second
    // into a second 30 s window and still fits; the other reaches into a third and is refused with
    // the context error, not as a malformed request.
    const std::vector<row> rows = {
        {"1 x 1 picture", tarn_test::bmp_bytes(1, 1), 200, nullptr},
        {"1 x 500 picture", tarn_test::bmp_bytes(1, 500), 200, nullptr},
        {"500 x 1 picture", tarn_test::bmp_bytes(500, 1), 200, nullptr},
        {"2000 x 2000 picture", tarn_test::bmp_bytes(2000, 2000), 200, nullptr},
        {"clip without samples", tarn_test::wav_bytes(0), 400, "invalid_request_error"},
        {"clip of one sample", tarn_test::wav_bytes(1), 400, "invalid_request_error"},
        {"clip of 100 samples", tarn_test::wav_bytes(100), 200, nullptr},
        {"clip one window and a second long", tarn_test::wav_bytes(16000 * 31), 200, nullptr},
        {"clip past the context", tarn_test::wav_bytes(16000 * 65), 400, "exceed_context_size_error"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const test_client::reply a = ask("POST", "/completion", completion_body({marked("x", "y"), {r.medium}}, -1));
        EXPECT_EQ(a.status, r.status) << a.body;
        if (r.error_type != nullptr) {
            EXPECT_EQ(body_json(a)["error"].value("type", ""), r.error_type) << a.body;
        } else {
            // The text around the marker is just two letters, so a count above 2 is asked for. The
            // bound is low because the smallest media may add few tokens.
            EXPECT_GT(body_json(a).value("tokens_evaluated", 0), 2) << a.body;
        }
        expect_alive();
    }
}
