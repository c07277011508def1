// The tiny-voca pipeline over a tiny backbone, with a recording stand-in for the generation
// process: how a symbol line becomes segments, what the backbone is fed (checked against input
// rows summed in double precision and decoded alone), what each render request carries, the
// requests it refuses, and the peak limit of the rendered audio.
#include "speech-owners.h"
#include "fake-gen-audio.h"
#include "image/mtmd-bitmap.h"
#include "speech/pipelines/mtmd-helper-gen-pipeline.h"
#include "mtmd-helper-gen.h"
#include "mtmd-log-lines.h"
#include "soprano-fixtures.h"
#include "speech-drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int32_t N_EMBD = 16;

// The phoneme vocabulary: its texts in id order ("<unk>" is the file's unknown token).
const std::vector<std::string> & tv_texts() {
    static const std::vector<std::string> t = {"<unk>", "<bos>", "<eos>", "<sp>", "<pad>", ".", ",", ":",
                                               "!",     "a",     "b",     "h",    "i",     "w", "o"};
    return t;
}

arch_desc tv_backbone_desc() {
    arch_desc d;
    d.n_embd = N_EMBD;
    d.n_layer = 1;
    d.n_head = 2;
    d.n_head_kv = 1;
    d.n_ff = 24;
    for (const std::string & t : tv_texts()) {
        const bool control = t.size() > 1 && t[0] == '<';
        d.vocab.emplace_back(t, t == "<unk>" ? 2 : (control ? SOPRANO_TOKEN_CONTROL : SOPRANO_TOKEN_NORMAL));
    }
    d.n_vocab = (uint32_t) d.vocab.size();
    return d;
}

int32_t id_of(const std::string & text) {
    const auto & t = tv_texts();
    return (int32_t) (std::find(t.begin(), t.end(), text) - t.begin());
}

std::vector<float> seeded(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) {
        x = (float) ((double) rng() / 4294967296.0 - 0.5);
    }
    return v;
}

// The backbone of the phoneme vocabulary and contexts on it with embeddings output on.
struct tv_backbone {
    real_kv_cache_class kv;
    model_dir dir;
    arch_fixture file;
    arch_model_ptr model;

    tv_backbone() {
        tarn_log_capture quiet;
        file = make_arch_fixture(tv_backbone_desc());
        model = load_arch_fixture(file, dir, "tiny-voca-backbone");
    }

    arch_context_ptr context(uint32_t n_ctx) const {
        tarn_log_capture quiet;
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        o.embeddings = true;
        return make_arch_context(model.get(), o);
    }
};

// The backbone, the projector's tables and the voices "af", "bm" and "short" (one row only) behind
// the recording stand-in, and a helper over them.
struct tv_run {
    fake_gen_audio fake;
    tv_backbone bb;
    arch_context_ptr ctx;
    helper_ptr h;

    explicit tv_run(uint32_t n_ctx = 64) {
        fake.info = {MTMD_GEN_AUDIO_FAMILY_TINY_VOCA, 24000, 1, 0, "", 1};
        const size_t n_vocab = tv_texts().size();
        fake.tensors["a.gen.tok_embd.weight"] = seeded(n_vocab * N_EMBD, 1);
        fake.tensors["a.gen.stress_embd.weight"] = seeded(3 * N_EMBD, 2);
        fake.tensors["voice.af"] = seeded(2 * N_EMBD, 3);
        fake.tensors["voice.bm"] = seeded(2 * N_EMBD, 4);
        fake.tensors["voice.short"] = seeded(N_EMBD, 5);
        fake.voices = {"af", "bm", "short"};
        fake.samples = {0.25f, -0.5f, 0.125f};
        if (bb.model) {
            ctx = bb.context(n_ctx);
            h.reset(mtmd_helper_gen_audio_init(ctx.get(), nullptr));
        }
    }

    int32_t start(const std::string & text, const mtmd_bitmap * speaker = nullptr, float speed = 1.0f,
                  int32_t wav = 0) {
        mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
        p.text = text.data();
        p.text_len = text.size();
        p.speaker = speaker;
        p.speed = speed;
        p.wav = wav;
        p.seed = 7;
        return mtmd_helper_gen_audio_start(h.get(), &p);
    }

    // Encodes every segment, ends the steps, finishes and reads the float samples.
    bool speak(std::vector<float> & out) {
        if (decode_whole_prompt(h.get(), 1) < 0) {
            return false;
        }
        const float * next = nullptr;
        bool end = false;
        if (mtmd_helper_gen_audio_step(h.get(), 0, nullptr, &next, &end) != 0 || !end || next != nullptr) {
            return false;
        }
        if (mtmd_helper_gen_audio_finish(h.get()) != 0) {
            return false;
        }
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n_bytes = 0, n = 0;
        if (mtmd_helper_gen_audio_get_output(h.get(), &rate, &data, &n_bytes, &n) != 0 || rate != 24000 ||
            n_bytes != n * sizeof(float)) {
            return false;
        }
        out.resize(n);
        if (n > 0) {
            std::memcpy(out.data(), data, n_bytes);
        }
        return true;
    }

    // The segments' tokens of the render requests, as texts.
    std::vector<std::vector<std::string>> segments() const {
        std::vector<std::vector<std::string>> s;
        for (const fake_gen_audio::call & c : fake.calls) {
            s.emplace_back();
            for (const int32_t id : c.codes) {
                s.back().push_back(id >= 0 && (size_t) id < tv_texts().size() ? tv_texts()[(size_t) id] : "?");
            }
        }
        return s;
    }
};

using tables = std::map<std::string, std::vector<float>>;

// The input row of one token (token row + stress row + the voice's first row) in double precision.
std::vector<float> input_row(const tables & t, int32_t id, int32_t stress, const std::string & voice) {
    const std::vector<float> & tok = t.at("a.gen.tok_embd.weight");
    const std::vector<float> & st = t.at("a.gen.stress_embd.weight");
    const std::vector<float> & v = t.at("voice." + voice);
    std::vector<float> row(N_EMBD);
    for (int32_t k = 0; k < N_EMBD; k++) {
        row[(size_t) k] = (float) ((double) tok[(size_t) (id * N_EMBD + k)] +
                                   (double) st[(size_t) (stress * N_EMBD + k)] + (double) v[(size_t) k]);
    }
    return row;
}

// The hidden rows of the input rows decoded alone from position 0 in a fresh context.
std::vector<std::vector<float>> hidden_rows(const tv_backbone & bb, const std::vector<std::vector<float>> & rows) {
    arch_context_ptr c = bb.context(64);
    std::vector<std::vector<float>> out;
    if (!c) {
        return out;
    }
    arch_batch_ptr b(tarn_batch_ext_init(c.get()));
    for (size_t i = 0; i < rows.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, tarn_batch_ext_embd{rows[i].data(), 1, N_EMBD});
        if (idx < 0) {
            return {};
        }
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    if (tarn_process(c.get(), 1, b.get()) != 0) {
        return {};
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const float * e = tarn_get_embeddings_ith(c.get(), (int32_t) i);
        if (e == nullptr) {
            return {};
        }
        out.emplace_back(e, e + N_EMBD);
    }
    return out;
}

double max_row_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b) {
    double err = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t j = 0; j < a.size() && j < b.size(); j++) {
        for (size_t k = 0; k < a[j].size() && k < b[j].size(); k++) {
            err = std::max(err, (double) std::fabs(a[j][k] - b[j][k]));
        }
    }
    return err;
}

using seg = std::vector<std::string>;

}   // namespace

TEST(TinyVocaPipeline, SymbolLinesBecomeSegments) {
    struct row {
        const char * name;
        std::string text;
        std::vector<seg> want;
        std::vector<std::vector<int32_t>> stress;   // per segment, per token
        size_t unknown;                             // symbols read as <unk>
    };
    const std::vector<row> rows = {
        {"a primary stress mark",
         "\xcb\x88"
         "a b",
         {{"<bos>", "a", "b", ".", "<eos>"}},
         {{0, 1, 0, 0, 0}},
         0},
        {"a secondary stress mark",
         "\xcb\x8c"
         "o !",
         {{"<bos>", "o", "!", "<eos>"}},
         {{0, 2, 0, 0}},
         0},
        {"bos and pad dropped", "<bos> h <pad> i", {{"<bos>", "h", "i", ".", "<eos>"}}, {{0, 0, 0, 0, 0}}, 0},
        {"sentence ends cut without eos",
         "h i . w o",
         {{"<bos>", "h", "i", ".", "<eos>"}, {"<bos>", "w", "o", ".", "<eos>"}},
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
         0},
        {"explicit ends add no dot",
         "h i <eos> w o",
         {{"<bos>", "h", "i", "<eos>"}, {"<bos>", "w", "o", "<eos>"}},
         {{0, 0, 0, 0}, {0, 0, 0, 0}},
         0},
        {"explicit ends keep a sentence mark inside",
         "h . i <eos> <eos> w",
         {{"<bos>", "h", ".", "i", "<eos>"}, {"<bos>", "w", "<eos>"}},
         {{0, 0, 0, 0, 0}, {0, 0, 0}},
         0},
        {"spaces around are skipped or dropped",
         " \t<sp> a <sp> b <sp>\n",
         {{"<bos>", "a", "<sp>", "b", ".", "<eos>"}},
         {{0, 0, 0, 0, 0, 0}},
         0},
        {"a closing comma needs no dot", "a ,", {{"<bos>", "a", ",", "<eos>"}}, {{0, 0, 0, 0}}, 0},
        {"unknown symbols and a bare mark",
         "a zz \xcb\x88",
         {{"<bos>", "a", "<unk>", "<unk>", ".", "<eos>"}},
         {{0, 0, 0, 0, 0, 0}},
         2},
        {"stress is kept on known symbols only",
         "\xcb\x88zz \xcb\x8c"
         "b",
         {{"<bos>", "<unk>", "b", ".", "<eos>"}},
         {{0, 0, 2, 0, 0}},
         1},
    };
    for (const row & rw : rows) {
        SCOPED_TRACE(rw.name);
        tv_run r;
        ASSERT_NE(r.h, nullptr);
        mtmd_log_lines log;
        ASSERT_EQ(r.start(rw.text), 0);
        const std::string warn = "mtmd_helper_gen_audio: " + std::to_string(rw.unknown) +
                                 " symbols of the prompt are not phonemes of the model, they are read as <unk>\n";
        EXPECT_EQ(log.has(warn, NABLA_LOG_LEVEL_WARN), rw.unknown > 0);
        std::vector<float> out;
        ASSERT_TRUE(r.speak(out));
        ASSERT_EQ(r.segments(), rw.want);
        for (size_t s = 0; s < rw.want.size(); s++) {
            // what the backbone made of the segment's input rows, after the voice's two rows
            std::vector<std::vector<float>> in;
            for (size_t j = 0; j < rw.want[s].size(); j++) {
                in.push_back(input_row(r.fake.tensors, id_of(rw.want[s][j]), rw.stress[s][j], "af"));
            }
            const std::vector<std::vector<float>> want = hidden_rows(r.bb, in);
            ASSERT_EQ(want.size(), in.size());
            const std::vector<float> & f = r.fake.calls[s].feats;
            ASSERT_EQ(f.size(), (2 + in.size()) * N_EMBD);
            const std::vector<float> & voice = r.fake.tensors.at("voice.af");
            EXPECT_TRUE(std::equal(voice.begin(), voice.end(), f.begin())) << "segment " << s;
            std::vector<std::vector<float>> got;
            for (size_t j = 0; j < in.size(); j++) {
                got.emplace_back(f.begin() + (std::ptrdiff_t)((2 + j) * N_EMBD),
                                 f.begin() + (std::ptrdiff_t)((3 + j) * N_EMBD));
            }
            EXPECT_LT(max_row_diff(got, want), 1e-4) << "segment " << s;
            EXPECT_EQ(r.fake.calls[s].mode, MTMD_GEN_AUDIO_MODE_WAV);
        }
    }
}

TEST(TinyVocaPipeline, LongRunsAreCutToTheBudget) {
    tv_run probe;
    ASSERT_NE(probe.ctx, nullptr);
    // the budget: per-sequence context, micro-batch and training context, whichever is smallest
    const size_t g =
        std::min<size_t>({(size_t) tarn_n_ctx_seq(probe.ctx.get()), (size_t) tarn_n_ubatch(probe.ctx.get()),
                          (size_t) tarn_model_n_ctx_train(probe.bb.model.get())});
    ASSERT_GE(g, 12u);
    const size_t m = g - 3;
    auto line = [](const std::vector<std::string> & words) {
        std::string s;
        for (const std::string & w : words) {
            s += w + " ";
        }
        return s;
    };
    auto run = [](size_t n, const std::string & w) { return std::vector<std::string>(n, w); };
    auto cat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto & p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    auto framed = [&](std::vector<std::string> body, bool dot) {
        body.insert(body.begin(), "<bos>");
        if (dot) {
            body.push_back(".");
        }
        body.push_back("<eos>");
        return body;
    };
    struct row {
        const char * name;
        std::vector<std::string> words;
        std::vector<seg> want;
    };
    const std::vector<row> rows = {
        {"no cut point: exactly g - 3", run(m + 2, "a"), {framed(run(m, "a"), true), framed(run(2, "a"), true)}},
        {"fits exactly", run(m, "a"), {framed(run(m, "a"), true)}},
        {"cut at the last <sp>",
         cat({run(3, "a"), {"<sp>"}, run(m - 6, "b"), {"<sp>"}, run(5, "h")}),
         {framed(cat({run(3, "a"), {"<sp>"}, run(m - 6, "b")}), true), framed(run(5, "h"), true)}},
        {"a colon beats a later comma and <sp>",
         cat({run(2, "a"), {":"}, run(3, "b"), {","}, {"<sp>"}, run(m, "h")}),
         {framed(cat({run(2, "a"), {":"}}), false), framed(cat({run(3, "b"), {","}}), false),
          framed(run(m, "h"), true)}},
        {"a sentence end past the budget does not count",
         cat({run(m, "a"), {"."}}),
         {framed(run(m, "a"), true), framed({"."}, false)}},
    };
    for (const row & rw : rows) {
        SCOPED_TRACE(rw.name);
        tv_run r;
        ASSERT_NE(r.h, nullptr);
        ASSERT_EQ(r.start(line(rw.words)), 0);
        std::vector<float> out;
        ASSERT_TRUE(r.speak(out));
        const std::vector<seg> got = r.segments();
        EXPECT_EQ(got, rw.want);
        for (const seg & s : got) {
            EXPECT_LE(s.size(), g);
        }
    }
}

TEST(TinyVocaPipeline, RequestsItRefuses) {
    bitmap_ptr audio(mtmd_bitmap_init_from_audio(4, nullptr));
    auto voice = [](const char * id) {
        bitmap_ptr v(mtmd_bitmap_init(2 * N_EMBD, 1, nullptr));
        v->is_precomputed = true;
        v->is_audio = true;
        mtmd_bitmap_set_id(v.get(), id);
        return v;
    };
    const bitmap_ptr zz = voice("zz");
    const bitmap_ptr short_voice = voice("short");
    struct row {
        const char * name;
        std::string text;
        const mtmd_bitmap * speaker;
        void (*script)(fake_gen_audio &);
        const char * msg;
    };
    const std::vector<row> rows = {
        {"no text", "", nullptr, nullptr, "tiny-voca requires a prompt\n"},
        {"only <sp>", "<sp> <sp>  <sp>", nullptr, nullptr, "the prompt has no phoneme\n"},
        {"only <eos>", "<eos>", nullptr, nullptr, "the prompt has no phoneme\n"},
        {"a recorded speaker", "a", audio.get(), nullptr, "tiny-voca has no voice cloning, use one of its voices\n"},
        {"a voice it lacks", "a", zz.get(), nullptr, "unknown voice \"zz\"\n"},
        {"a voice of the wrong size", "a", short_voice.get(), nullptr, "unknown voice \"short\"\n"},
        {"no built-in voice", "a", nullptr, [](fake_gen_audio & f) { f.voices.clear(); }, "unknown voice \"\"\n"},
        {"no stress table", "a", nullptr, [](fake_gen_audio & f) { f.tensors.erase("a.gen.stress_embd.weight"); },
         "the backbone and the mmproj are not a tiny-voca pair\n"},
        {"a token table of another vocabulary", "a", nullptr,
         [](fake_gen_audio & f) { f.tensors["a.gen.tok_embd.weight"].resize(3 * N_EMBD); },
         "the backbone and the mmproj are not a tiny-voca pair\n"},
    };
    for (const row & rw : rows) {
        SCOPED_TRACE(rw.name);
        tv_run r;
        ASSERT_NE(r.h, nullptr);
        if (rw.script != nullptr) {
            rw.script(r.fake);
        }
        mtmd_log_lines log;
        EXPECT_EQ(r.start(rw.text, rw.speaker), 1);
        EXPECT_TRUE(log.has(std::string("mtmd_helper_gen_audio: ") + rw.msg, NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h.get(), 1), -1);
        const float * next = nullptr;
        bool end = false;
        EXPECT_EQ(mtmd_helper_gen_audio_step(r.h.get(), 0, nullptr, &next, &end), 1);
        EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h.get()), 1);
        EXPECT_TRUE(r.fake.calls.empty());
    }
    {
        // a budget of 7 tokens (the micro-batch) is below the 8 a segment may need
        tv_run r(7);
        ASSERT_NE(r.h, nullptr);
        ASSERT_EQ(tarn_n_ubatch(r.ctx.get()), 7u);
        mtmd_log_lines log;
        EXPECT_EQ(r.start("a"), 1);
        EXPECT_TRUE(log.has("mtmd_helper_gen_audio: the context is too small\n", NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h.get(), 1), -1);
    }
    {
        tv_run r(8);
        ASSERT_NE(r.h, nullptr);
        ASSERT_EQ(tarn_n_ubatch(r.ctx.get()), 8u);
        EXPECT_EQ(r.start("a b h i w o a b"), 0);
        std::vector<float> out;
        ASSERT_TRUE(r.speak(out));
        const std::vector<seg> want = {{"<bos>", "a", "b", "h", "i", "w", ".", "<eos>"},
                                       {"<bos>", "o", "a", "b", ".", "<eos>"}};
        EXPECT_EQ(r.segments(), want);
    }
    {
        // the pairing fails until the tables are there, then holds for later requests
        tv_run r;
        ASSERT_NE(r.h, nullptr);
        mtmd_log_lines log;
        const std::vector<float> table = r.fake.tensors["a.gen.stress_embd.weight"];
        r.fake.tensors.erase("a.gen.stress_embd.weight");
        EXPECT_EQ(r.start("a"), 1);
        r.fake.tensors["a.gen.stress_embd.weight"] = table;
        EXPECT_EQ(r.start("a"), 0);
        r.fake.tensors.erase("a.gen.stress_embd.weight");
        EXPECT_EQ(r.start("b"), 0);
    }
}

TEST(TinyVocaPipeline, RendersEverySegmentWithThePeakLimit) {
    struct row {
        const char * name;
        std::vector<std::vector<float>> by_segment;
        double scale;
    };
    const std::vector<row> rows = {
        {"peak 1.5 in the second segment", {{0.25f, -0.5f}, {1.5f, -0.75f, 0.1f}}, 0.99 / 1.5},
        {"peak -1.5", {{0.5f}, {-1.5f}}, 0.99 / 1.5},
        {"peak 0.5 is left", {{0.5f, -0.25f}, {0.125f}}, 1.0},
        {"peak 0.99 is left", {{0.99f}, {-0.5f}}, 1.0},
        {"peak 0.995", {{0.995f}, {-0.5f}}, 0.99 / (double) 0.995f},
    };
    bitmap_ptr bm(mtmd_bitmap_init(2 * N_EMBD, 1, nullptr));
    bm->is_precomputed = true;
    mtmd_bitmap_set_id(bm.get(), "bm");
    for (const row & rw : rows) {
        SCOPED_TRACE(rw.name);
        tv_run r;
        ASSERT_NE(r.h, nullptr);
        r.fake.samples_by_call = rw.by_segment;
        ASSERT_EQ(r.start("h i . w o", bm.get(), 1.5f), 0);
        EXPECT_EQ(r.fake.seeds, std::vector<uint32_t>{7});
        // one segment per prompt pass; no frame is generated before all are encoded
        const float * next = nullptr;
        bool end = false;
        EXPECT_EQ(mtmd_helper_gen_audio_step(r.h.get(), 0, nullptr, &next, &end), 1);
        EXPECT_TRUE(end);
        EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h.get()), 1);
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h.get(), 1), 1);
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h.get(), 1), 0);
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h.get(), 1), 0);
        std::vector<float> out;
        ASSERT_TRUE(r.speak(out));
        std::vector<double> want;
        for (const std::vector<float> & s : rw.by_segment) {
            for (const float x : s) {
                want.push_back((double) x * rw.scale);
            }
        }
        ASSERT_EQ(out.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_NEAR(out[i], want[i], 1e-6) << i;
        }
        ASSERT_EQ(r.fake.calls.size(), 2u);
        for (const fake_gen_audio::call & c : r.fake.calls) {
            EXPECT_EQ(c.speed, 1.5f);
            // the chosen voice leads the features
            const std::vector<float> & v = r.fake.tensors.at("voice.bm");
            ASSERT_GE(c.feats.size(), v.size());
            EXPECT_TRUE(std::equal(v.begin(), v.end(), c.feats.begin()));
        }
        // rendered once: a second finish asks nothing more
        EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h.get()), 0);
        EXPECT_EQ(r.fake.calls.size(), 2u);
    }
    {
        // a failed render leaves the request unrendered
        tv_run r;
        ASSERT_NE(r.h, nullptr);
        r.fake.process_rc = 1;
        ASSERT_EQ(r.start("a"), 0);
        EXPECT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h.get(), 1), 0);
        EXPECT_EQ(mtmd_helper_gen_audio_finish(r.h.get()), 1);
        int32_t rate = 0;
        const void * data = nullptr;
        size_t n = 0;
        EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h.get(), &rate, &data, &n, nullptr), 1);
    }
}

TEST(TinyVocaPipeline, StreamedRequestsHandTheWaveOutOnce) {
    tv_run r;
    ASSERT_NE(r.h, nullptr);
    mtmd_helper_gen_audio_params p = mtmd_helper_gen_audio_params_default();
    const std::string text = "a b";
    p.text = text.data();
    p.text_len = text.size();
    p.stream = true;
    ASSERT_EQ(mtmd_helper_gen_audio_start(r.h.get(), &p), 0);
    ASSERT_EQ(mtmd_helper_gen_audio_decode_prompt(r.h.get(), 8), 0);
    int32_t rate = 0;
    const void * data = nullptr;
    size_t n_bytes = 7, n = 7;
    EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h.get(), &rate, &data, &n_bytes, &n), 0);
    EXPECT_EQ(n_bytes, 0u);
    ASSERT_EQ(mtmd_helper_gen_audio_finish(r.h.get()), 0);
    ASSERT_EQ(mtmd_helper_gen_audio_get_output(r.h.get(), &rate, &data, &n_bytes, &n), 0);
    EXPECT_EQ(rate, 24000);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(n_bytes, 44u + 2 * 3);
    EXPECT_EQ(std::memcmp(data, "RIFF", 4), 0);
    EXPECT_EQ(mtmd_helper_gen_audio_get_output(r.h.get(), &rate, &data, &n_bytes, &n), 0);
    EXPECT_EQ(n_bytes, 0u);
}
