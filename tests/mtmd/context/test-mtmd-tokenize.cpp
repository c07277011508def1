// Tokenizing prompts with media: markers against bitmaps, the prompt's BOS and EOS, lazy bitmaps
// and their callback results, pairs of merged video frames, the plain, sliced and grouped image
// layouts, clips, voices and soundtrack pieces as audio chunks, and a whole video through the video
// object for the lfm3vl and lfm3a pairing. Contexts come from projector
// files written here; a stand-in vocabulary and preprocessors with chosen outputs make every chunk
// predictable, and each case's expected chunk sequence is written out from the layout rules.
#include "image/mtmd-bitmap.h"
#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"
#include "mtmd-cpu-params.h"
#include "mtmd-log-lines.h"
#include "loader/mtmd-projector-types.h"

#include "projector-fixtures.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::mtmd_log_lines;
using tarn_test::projector_file;
using tarn_test::projector_fixture_type;

// Token ids of the stand-in vocabulary: one per letter, then the control tokens.
const std::vector<std::string> k_texts = {"a",          "b",           "c",     " ",      "<s>",   "</s>",
                                          "<img>",      "</img>",      "<aud>", "</aud>", "<vid>", "</vid>",
                                          "<image_id>", "</image_id>", "0",     "1",      "2",     "<r1c2>"};
// The values are positions in k_texts: A is 0 for "a", BOS is 4 for "<s>" and R1C2 is 17 for
// "<r1c2>". A text inserted in one list needs its counterpart at the same place in the other.
enum : tarn_token {
    A,
    B,
    C,
    SP,
    BOS,
    EOS,
    IMG,
    IMG_END,
    AUD,
    AUD_END,
    VID,
    VID_END,
    IID,
    IID_END,
    D0,
    D1,
    D2,
    R1C2
};

// The two flags decide whether the vocabulary asks for BOS and EOS. They take effect only in calls
// that also request special tokens.
std::unique_ptr<tarn_vocab> make_vocab(bool add_bos, bool add_eos) {
    std::set<tarn_token> control;
    // Marks ids 4 to 13 and 17 as control tokens. The digits 14 to 16 lie inside that range but
    // are ordinary text, hence the exclusion.
    for (tarn_token id = BOS; id <= R1C2; id++) {
        if (id < D0 || id > D2) {
            control.insert(id);
        }
    }
    // texts, control tokens, end-of-generation set, EOT, EOS
    auto v = tarn_test::make_stand_in_vocab({k_texts, control, {}, TARN_TOKEN_NULL, EOS});
    // These fields are not among the values handed to make_stand_in_vocab, so they are set on the
    // finished object.
    v->pimpl->special_bos_id = BOS;
    v->pimpl->add_bos = add_bos;
    v->pimpl->add_eos = add_eos;
    return v;
}

// Returns the entries it is given, one set per call in turn (the last set again once used up);
// each entry's orig_nx tags it so that the tests can follow it into the chunks.
class fixed_image_preproc : public mtmd_image_preprocessor {
public:
    explicit fixed_image_preproc(const mtmd_hparams & hp) : mtmd_image_preprocessor(hp) {}
    // The method is const, so the counters it updates are mutable. Tests read them afterwards to
    // learn how often it was called and with which size.
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override {
        n_calls++;
        last_size = {img.nx, img.ny};
        // With two sets the calls return sets 0, 1, 1 and so on. `outs` must hold at least one
        // set, since size() - 1 wraps around for an empty vector.
        const size_t i = std::min(next++, outs.size() - 1);
        return outs[i];
    }
    // Counts the frame and then goes through preprocess, so a frame raises both counters and takes
    // its turn in `outs` like a picture.
    mtmd_image_preproc_out preprocess_frame(const mtmd_image_u8 & img) const override {
        n_frames++;
        return preprocess(img);
    }
    std::vector<mtmd_image_preproc_out> outs;
    mutable size_t next = 0;
    mutable int n_calls = 0;
    mutable int n_frames = 0;
    mutable mtmd_image_size last_size{0, 0};
};

// The buffer holds side * side * 3 values, 3072 for the default side of 32, so that size and data
// agree. The constant pixel value carries no information; only the tag does.
mtmd_image_f32 tagged(int32_t tag, int32_t side = 32) {
    mtmd_image_f32 e;
    e.size_x = side;
    e.size_y = side;
    e.orig_nx = tag;
    e.buf.assign((size_t) side * side * 3, 0.5f);
    return e;
}

// A preprocessor output: an overview (tag 100) when `overview`, and rows x cols slices tagged
// 1 + r * cols + c.
mtmd_image_preproc_out sliced(int32_t rows, int32_t cols, bool overview = true) {
    // In a 2 x 3 grid the slice in row 1, column 2 gets tag 1 + 1 * 3 + 2 = 6. With no rows or
    // columns the result is an overview and no entries.
    mtmd_image_preproc_out out;
    if (overview) {
        out.overview = tagged(100);
    }
    for (int32_t r = 0; r < rows; r++) {
        for (int32_t c = 0; c < cols; c++) {
            out.entries.push_back(tagged(1 + r * cols + c));
        }
    }
    // The grid is width first: x counts the columns and y the rows.
    out.grid_x = cols;
    out.grid_y = rows;
    return out;
}

// Sets neither an overview nor a grid, which is what sends an image down the plain layout instead
// of the sliced one.
mtmd_image_preproc_out plain(int32_t tag, int32_t side = 32) {
    mtmd_image_preproc_out out;
    out.entries.push_back(tagged(tag, side));
    return out;
}

// One record per clip of samples / 150 frames by 4 bands, values present.
class fixed_audio_preproc : public mtmd_audio_preprocessor {
public:
    explicit fixed_audio_preproc(const mtmd_hparams & hp, int n_records = 1) :
        mtmd_audio_preprocessor(hp), n_records(n_records) {}
    // Appends `n_records` equal records and keeps a copy of the samples, so `clips` tells how many
    // calls were made and what each received. With no records it returns false, the preprocessor's
    // failure.
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool) override {
        clips.emplace_back(samples, samples + n_samples);
        for (int i = 0; i < n_records; i++) {
            mtmd_audio_mel m;
            // Integer division: 3000 samples give 20 frames, 6000 give 40, and a remainder below
            // 150 is dropped.
            m.n_len = n_samples / 150;
            m.n_mel = 4;
            m.data.assign((size_t) (m.n_len * m.n_mel), 0.25f);
            out.push_back(std::move(m));
        }
        return n_records > 0;
    }
    int n_records;
    std::vector<std::vector<float>> clips;
};

// The marker has to be the one used in the test prompts, and the contexts filled by hand set the
// same text themselves.
mtmd_context_params quiet_params() {
    mtmd_context_params p = tarn_test::mtmd_cpu_test_params();
    p.media_marker = "<m>";
    return p;
}

struct ctx_deleter {
    void operator()(mtmd_context * c) const { mtmd_free(c); }
};
using ctx_ptr = std::unique_ptr<mtmd_context, ctx_deleter>;

struct chunks_deleter {
    void operator()(mtmd_input_chunks * c) const { mtmd_input_chunks_free(c); }
};
using chunks_ptr = std::unique_ptr<mtmd_input_chunks, chunks_deleter>;

struct bitmap_deleter {
    void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
};
using bitmap_ptr = std::unique_ptr<mtmd_bitmap, bitmap_deleter>;

// A context with the stand-in vocabulary and every marker text and token array cleared, so that
// each test sets only what it needs: either loaded from a projector file of the given fixture
// types, or (audio encoders, whose graphs this build cannot make yet) a record filled here with the
// models of the given types and no sub-contexts.
struct env {
    // Declared before the contexts, so it is destroyed after them: the context holds only a raw
    // pointer to the vocabulary.
    std::unique_ptr<tarn_vocab> vocab;
    ctx_ptr loaded;
    std::unique_ptr<mtmd_context> built;
    // Points to whichever of `loaded` and `built` is in use and owns nothing. It stays null when
    // loading fails, which is why tests check it first.
    mtmd_context * ctx = nullptr;
    // Owned by the context's `image_preproc`. It stays null for a context without a vision model.
    fixed_image_preproc * image = nullptr;

    // Writes a projector file with one model per type and loads it. The temporary name lists the
    // types, so different combinations do not share a name.
    explicit env(const std::vector<std::string> & types, bool add_bos = false, bool add_eos = false) {
        projector_file f;
        std::string name = "tok";
        for (const std::string & t : types) {
            f.add_model(projector_fixture_type(t), tarn_test::projector_dims());
            name += "-" + t;
        }
        loaded.reset(mtmd_init_from_file(f.write_temp(name).c_str(), nullptr, quiet_params()));
        ctx = loaded.get();
        if (ctx == nullptr) {
            // A constructor cannot use ASSERT, so the failure is recorded here and the null `ctx`
            // lets the test stop itself.
            ADD_FAILURE() << "no context for " << name;
            return;
        }
        finish(add_bos, add_eos);
    }

    // select_preproc: the context's own choice of audio preprocessor (for the types that need no
    // hyper-parameters for it)
    env(projector_type audio, projector_type vision, bool select_preproc = false) {
        // No file is read: only the model fields that tokenizing needs are filled in. An unknown
        // vision type means that the context gets no vision model at all.
        built = std::make_unique<mtmd_context>();
        ctx = built.get();
        ctx->media_marker = "<m>";
        ctx->model_a = std::make_unique<mtmd_model>();
        ctx->model_a->modality = MTMD_MODALITY_AUDIO;
        ctx->model_a->proj_type = audio;
        ctx->model_a->hparams.audio_hop_len = 160;
        if (vision != PROJECTOR_TYPE_UNKNOWN) {
            ctx->model_v = std::make_unique<mtmd_model>();
            ctx->model_v->proj_type = vision;
            ctx->model_v->hparams.patch_size = 8;
            ctx->model_v->hparams.n_merge = 2;
        }
        // Has to come after the audio model is in place, as the choice depends on it. finish
        // leaves the audio preprocessor untouched, so the choice survives.
        if (select_preproc) {
            mtmd_init_audio(*ctx);
        }
        finish(false, false);
    }

    // Both constructors end here. Settings that came with a projector type are wiped, so a marker
    // in an expected sequence is one the test has set itself. Tests must therefore make their
    // settings after construction.
    void finish(bool add_bos, bool add_eos) {
        vocab = make_vocab(add_bos, add_eos);
        ctx->vocab = vocab.get();
        ctx->img_beg.clear();
        ctx->img_end.clear();
        ctx->aud_beg.clear();
        ctx->aud_end.clear();
        ctx->vid_beg.clear();
        ctx->vid_end.clear();
        ctx->ov_img_first.clear();
        ctx->ov_img_last.clear();
        ctx->slices_start.clear();
        ctx->slices_end.clear();
        ctx->sli_img_start.clear();
        ctx->sli_img_end.clear();
        ctx->row_end.clear();
        ctx->sli_img_template.clear();
        ctx->ov_first = false;
        ctx->emit_image_id = false;
        ctx->emit_image_size = false;
        ctx->use_mrope = 0;
        if (ctx->model_v) {
            // The raw pointer is taken before ownership moves to the context, so that tests can
            // still set `outs` and read the counters.
            auto p = std::make_unique<fixed_image_preproc>(ctx->model_v->hparams);
            image = p.get();
            ctx->image_preproc = std::move(p);
        }
    }

    // Replaces the audio preprocessor.
    fixed_audio_preproc * audio_preproc(int n_records) {
        auto p = std::make_unique<fixed_audio_preproc>(ctx->model_a->hparams, n_records);
        fixed_audio_preproc * raw = p.get();
        ctx->audio_preproc = std::move(p);
        return raw;
    }

    // The vision model answers as another type: only its token-count queries are used here.
    void vision_as(projector_type type, int32_t n_merge) {
        ctx->model_v->proj_type = type;
        ctx->model_v->hparams.n_merge = n_merge;
    }

    int32_t tokenize(mtmd_input_chunks * out, const std::string & text, std::vector<const mtmd_bitmap *> bitmaps,
                     bool add_special = false) {
        // The last field turns on parsing of special texts, so "<img>" in a prompt becomes the
        // single token IMG. The text is passed with its length and must live until the call
        // returns.
        mtmd_input_text in{text.data(), text.size(), add_special, true};
        return mtmd_tokenize(ctx, out, &in, bitmaps.data(), bitmaps.size());
    }
};

// The chunks as a flat list: "t<id>" per text token, "I<tags of the entries>" per image chunk,
// "A<tokens>@<offset>" per audio chunk; a "|" closes each chunk.
std::vector<std::string> flat(const mtmd_input_chunks * chunks) {
    std::vector<std::string> out;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks); i++) {
        const mtmd_input_chunk * c = mtmd_input_chunks_get(chunks, i);
        switch (mtmd_input_chunk_get_type(c)) {
            case MTMD_INPUT_CHUNK_TYPE_TEXT: {
                size_t n = 0;
                const tarn_token * t = mtmd_input_chunk_get_tokens_text(c, &n);
                for (size_t k = 0; k < n; k++) {
                    out.push_back("t" + std::to_string(t[k]));
                }
                break;
            }
            case MTMD_INPUT_CHUNK_TYPE_IMAGE: {
                std::string s = "I";
                // Entries sharing a chunk end up in one string: a merged pair with tag 9 twice
                // reads "I9,9,", while two separate chunks give "I9," twice.
                for (const mtmd_image_f32 & e : c->tokens_image->batch_f32.entries) {
                    s += std::to_string(e.orig_nx) + ",";
                }
                out.push_back(s);
                break;
            }
            case MTMD_INPUT_CHUNK_TYPE_AUDIO:
                out.push_back("A" + std::to_string(c->tokens_audio->n_tokens) + "@" +
                              std::to_string(c->tokens_audio->track_offset));
                break;
        }
        out.push_back("|");
    }
    return out;
}

std::string t(tarn_token id) { return "t" + std::to_string(id); }

bitmap_ptr image_bitmap(uint32_t nx = 32, uint32_t ny = 32, const char * id = "img") {
    std::vector<unsigned char> px((size_t) nx * ny * 3, 7);
    bitmap_ptr b(mtmd_bitmap_init(nx, ny, px.data()));
    mtmd_bitmap_set_id(b.get(), id);
    return b;
}

bitmap_ptr frame_bitmap(uint32_t nx, uint32_t ny) {
    // A frame carries both flags. Pictures from image_bitmap have neither, which is how the
    // merging test tells the two apart.
    bitmap_ptr b = image_bitmap(nx, ny, "frame");
    mtmd_bitmap_set_mergeable(b.get(), true);
    mtmd_bitmap_set_is_video(b.get(), true);
    return b;
}

// A list already holding one text chunk, to see that a failed call leaves it alone.
chunks_ptr prefilled() {
    chunks_ptr out(mtmd_input_chunks_init());
    mtmd_input_chunk c;
    c.type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    c.tokens_text = {C, C, C};
    out->entries.push_back(std::move(c));
    return out;
}

// The flat form of what prefilled returns; the two have to change together.
const std::vector<std::string> k_untouched = {t(C), t(C), t(C), "|"};

TEST(MtmdTokenize, MarkersTextAndSpecialTokens) {
    struct row {
        const char * name;
        std::string text;
        int n_images;
        bool bos, eos;
        std::vector<std::string> want;
    };
    // BOS opens the sequence even when a marker comes first, and then forms a text chunk of its
    // own. EOS joins the last text chunk or, after a trailing image, starts a new one. Without any
    // text and special tokens no chunk is made.
    const std::vector<row> rows = {
        {"text only", "ab", 0, false, false, {t(A), t(B), "|"}},
        {"empty", "", 0, false, false, {}},
        {"empty with BOS and EOS", "", 0, true, true, {t(BOS), t(EOS), "|"}},
        {"leading marker gets BOS alone", "<m>ab", 1, true, true, {t(BOS), "|", "I7,", "|", t(A), t(B), t(EOS), "|"}},
        {"leading text holds BOS", "ab<m>", 1, true, true, {t(BOS), t(A), t(B), "|", "I7,", "|", t(EOS), "|"}},
        {"adjacent markers", "a<m><m>", 2, false, false, {t(A), "|", "I7,", "|", "I7,", "|"}},
        {"marker at the end", "ab<m>", 1, false, false, {t(A), t(B), "|", "I7,", "|"}},
        {"special texts parsed", "a<img>b", 0, false, false, {t(A), t(IMG), t(B), "|"}},
        // "<m" has no tokens in the stand-in vocabulary, so only the image remains
        {"partial marker is text", "<m<m>", 1, false, false, {"I7,", "|"}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e({"gemma3"}, r.bos, r.eos);
        ASSERT_TRUE(e.ctx);
        // A single set is repeated for later calls, so each image in a prompt carries the tag 7.
        e.image->outs = {plain(7)};
        std::vector<bitmap_ptr> owned;
        std::vector<const mtmd_bitmap *> bitmaps;
        for (int i = 0; i < r.n_images; i++) {
            owned.push_back(image_bitmap());
            bitmaps.push_back(owned.back().get());
        }
        chunks_ptr out(mtmd_input_chunks_init());
        // Special tokens are requested in each row; whether they appear depends only on the
        // vocabulary's two flags.
        ASSERT_EQ(e.tokenize(out.get(), r.text, bitmaps, true), 0);
        EXPECT_EQ(flat(out.get()), r.want);
    }
}

// Each refusal returns 2, logs its reason and leaves the caller's list as it was, even when chunks
// for earlier parts of the prompt could already have been built.
TEST(MtmdTokenize, RefusalsLeaveTheOutputAlone) {
    struct row {
        const char * name;
        std::string text;
        // The number of ordinary bitmaps; -1 stands for one bitmap of zero width instead.
        int n_images;
        bool null_bitmap;
        bool with_vocab;
        std::string message;
    };
    const std::vector<row> rows = {
        {"two markers, one bitmap", "a<m>b<m>", 1, false, true,
         "mtmd_tokenize: error: number of media markers in text (2) exceeds number of bitmaps (1)\n"},
        {"one marker, two bitmaps", "a<m>b", 2, false, true,
         "mtmd_tokenize: error: number of media markers in text (1) does not match number of bitmaps (2)\n"},
        {"null bitmap", "<m>", 1, true, true, "mtmd_tokenize: error: bitmap 0 is null\n"},
        {"no vocabulary", "a<m>", 1, false, false, "mtmd_tokenize: error: tarn_vocab is not provided\n"},
        {"zero-width image", "<m>", -1, false, true, "add_media: error: invalid bitmap dimensions: nx = 0, ny = 10\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        e.image->outs = {plain(7)};
        // Removed after construction, since the constructor always installs one.
        if (!r.with_vocab) {
            e.ctx->vocab = nullptr;
        }
        std::vector<bitmap_ptr> owned;
        std::vector<const mtmd_bitmap *> bitmaps;
        if (r.n_images < 0) {
            // No pixels are needed, because the dimensions are refused before the image reaches
            // the preprocessor.
            owned.push_back(bitmap_ptr(mtmd_bitmap_init(0, 10, nullptr)));
            bitmaps.push_back(owned.back().get());
        }
        for (int i = 0; i < r.n_images; i++) {
            owned.push_back(image_bitmap());
            // The null replaces only the pointer in the list, so the number of bitmaps still
            // matches the number of markers and the null check is what fails.
            bitmaps.push_back(r.null_bitmap ? nullptr : owned.back().get());
        }
        chunks_ptr out = prefilled();
        mtmd_log_lines log;
        EXPECT_EQ(e.tokenize(out.get(), r.text, bitmaps), 2);
        EXPECT_EQ(flat(out.get()), k_untouched);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
    }
    {   // a picture for a context without a vision encoder
        // Built with an audio encoder only, so the picture is turned away for lack of a vision
        // encoder and not for its content.
        env e(PROJECTOR_TYPE_LFM3A, PROJECTOR_TYPE_UNKNOWN);
        bitmap_ptr img = image_bitmap();
        chunks_ptr out = prefilled();
        mtmd_log_lines log;
        EXPECT_EQ(e.tokenize(out.get(), "a<m>", {img.get()}), 2);
        EXPECT_EQ(flat(out.get()), k_untouched);
        EXPECT_TRUE(log.has("add_media: error: model does not support vision input\n", NABLA_LOG_LEVEL_ERROR));
    }
    {   // the output list and the text are required
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        mtmd_log_lines log;
        mtmd_input_text in{"a", 1, false, false};
        // First the list is missing, then the text. In the second call the list is real and has to
        // come back unchanged.
        EXPECT_EQ(mtmd_tokenize(e.ctx, nullptr, &in, nullptr, 0), 2);
        chunks_ptr out = prefilled();
        EXPECT_EQ(mtmd_tokenize(e.ctx, out.get(), nullptr, nullptr, 0), 2);
        EXPECT_EQ(flat(out.get()), k_untouched);
    }
}

// A lazy bitmap's items, one per call in index order.
struct lazy_step {
    // As the test cases use it: 0 delivers the item, -1 ends the sequence, -2 reports an error,
    // and another value such as 7 skips the index together with whatever was returned.
    int32_t result;
    char kind;   // 'b' a 32 x 32 image, 'x' a 16 x 16 image, 't' a text, 'B' both, 'a' audio, '-' neither
    const char * text;
    uint32_t n_samples = 0;   // audio
};
// Passed to the callback as user data, so it must outlive the tokenize call that drives the
// callback.
struct lazy_script {
    std::vector<lazy_step> steps;
    std::vector<int32_t> indexes;   // as called
    int n_made = 0;
};

int32_t lazy_callback(int32_t index, void * user_data, mtmd_bitmap ** bitmap_out, char ** text_out) {
    auto * s = (lazy_script *) user_data;
    // Recorded before the range check, so a call beyond the script's end shows up as an extra
    // index.
    s->indexes.push_back(index);
    // A script without its own end still stops: running past the last step reads as the end of the
    // items.
    if ((size_t) index >= s->steps.size()) {
        return -1;
    }
    const lazy_step & st = s->steps[(size_t) index];
    if (st.kind == 'b' || st.kind == 'x' || st.kind == 'B') {
        // The smaller side makes an image whose size differs from the usual 32 x 32.
        const uint32_t side = st.kind == 'x' ? 16 : 32;
        std::vector<unsigned char> px((size_t) side * side * 3, 1);
        *bitmap_out = mtmd_bitmap_init(side, side, px.data());
        s->n_made++;
    }
    if (st.kind == 'a') {
        std::vector<float> samples(st.n_samples, 0.125f);
        *bitmap_out = mtmd_bitmap_init_from_audio(samples.size(), samples.data());
        mtmd_bitmap_set_id(*bitmap_out, "piece");
        s->n_made++;
    }
    // The text is allocated with strdup and, like the bitmap, handed over to the caller: the
    // callback keeps no pointer to either.
    if (st.kind == 't' || st.kind == 'B') {
        *text_out = strdup(st.text != nullptr ? st.text : "");
        s->n_made++;
    }
    return st.result;
}

// The items of a lazy bitmap stand where its marker stood, with the prompt's text around them.
// Text items run on in the neighbouring text, so "c", the item "b" and "c" make one chunk. For a
// video the begin and end texts frame the items, even if there are none.
TEST(MtmdTokenize, LazyBitmaps) {
    struct row {
        const char * name;
        bool video;
        std::vector<lazy_step> steps;
        int32_t want_res;
        std::vector<std::string> want;   // for a refusal: the message
    };
    // In the row with 7, indexes 0 and 1 return an image and a text that are both dropped, index 2
    // adds "b", index 3 delivers nothing, and index 4 ends the sequence. That leaves c, b, c in a
    // single text chunk.
    const std::vector<row> rows = {
        {"items in order",
         false,
         {{0, 'b', nullptr}, {0, 't', "ab"}, {0, 'b', nullptr}, {-1, '-', nullptr}},
         0,
         {t(C), "|", "I7,", "|", t(A), t(B), "|", "I7,", "|", t(C), "|"}},
        {"-1 at once", false, {{-1, '-', nullptr}}, 0, {t(C), t(C), "|"}},
        {"-1 at once in a video", true, {{-1, '-', nullptr}}, 0, {t(C), t(VID), t(VID_END), t(C), "|"}},
        {"video items framed",
         true,
         {{0, 'b', nullptr}, {0, 't', "a"}, {-1, '-', nullptr}},
         0,
         {t(C), t(VID), "|", "I7,", "|", t(A), t(VID_END), t(C), "|"}},
        {"7 skips the index and its items",
         false,
         {{7, 'b', nullptr}, {7, 't', "a"}, {0, 't', "b"}, {0, '-', nullptr}, {-1, '-', nullptr}},
         0,
         {t(C), t(B), t(C), "|"}},
        {"-2 fails",
         false,
         {{0, 'b', nullptr}, {-2, '-', nullptr}},
         2,
         {"mtmd_tokenize: error: lazy callback returned error\n"}},
        {"both outputs fail",
         false,
         {{0, 'B', "a"}},
         2,
         {"mtmd_tokenize: error: lazy callback cannot return both bitmap and text\n"}},
        {"both outputs fail whatever the result",
         false,
         {{-1, 'B', "a"}},
         2,
         {"mtmd_tokenize: error: lazy callback cannot return both bitmap and text\n"}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        // Set in each row, so the rows without the video flag also show that a plain lazy bitmap
        // gets no framing.
        e.ctx->vid_beg = "<vid>";
        e.ctx->vid_end = "</vid>";
        e.image->outs = {plain(7)};
        lazy_script script{r.steps, {}, 0};
        bitmap_ptr lazy(mtmd_bitmap_init_lazy("video-1", &script, lazy_callback));
        EXPECT_STREQ(mtmd_bitmap_get_id(lazy.get()), "video-1");
        mtmd_bitmap_set_is_video(lazy.get(), r.video);
        chunks_ptr out = prefilled();
        mtmd_log_lines log;
        EXPECT_EQ(e.tokenize(out.get(), "c<m>c", {lazy.get()}), r.want_res);
        // A refusal after some items were already delivered must not leak them into the list, as
        // with the image before the -2.
        if (r.want_res == 0) {
            EXPECT_EQ(flat(out.get()), r.want);
        } else {
            EXPECT_EQ(flat(out.get()), k_untouched);
            EXPECT_TRUE(log.has(r.want[0], NABLA_LOG_LEVEL_ERROR));
        }
        // The callback must be asked once per step, in order from 0, and not again after the step
        // that ends or fails the sequence.
        std::vector<int32_t> want_indexes;
        for (int32_t i = 0; i < (int32_t) r.steps.size(); i++) {   // each script ends the calls itself
            want_indexes.push_back(i);
        }
        EXPECT_EQ(script.indexes, want_indexes);
    }
}

// Two frames share a chunk only if they are adjacent in the prompt, equal in size, both marked as
// mergeable, and the encoder can merge. Pairing goes from the front, so an odd last frame stays
// alone.
TEST(MtmdTokenize, MergedFramePairs) {
    struct row {
        const char * name;
        std::string text;
        std::vector<char> frames;   // 'f' a 32 x 32 frame, 'g' a 16 x 16 frame, 'i' a 32 x 32 picture
        int32_t n_merge_type;       // merging vision type when set
        std::vector<size_t> want_groups;
    };
    const std::vector<row> rows = {
        {"a pair", "<m><m>", {'f', 'f'}, 1, {2}},
        {"three frames", "<m><m><m>", {'f', 'f', 'f'}, 1, {2, 1}},
        {"four frames", "<m><m><m><m>", {'f', 'f', 'f', 'f'}, 1, {2, 2}},
        {"a text between", "<m>a<m>", {'f', 'f'}, 1, {1, 1}},
        {"other sizes", "<m><m>", {'f', 'g'}, 1, {1, 1}},
        {"a picture is not merged", "<m><m>", {'f', 'i'}, 1, {1, 1}},
        {"an encoder without merging", "<m><m>", {'f', 'f'}, 0, {1, 1}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        // The other rows keep the loaded gemma3 type, which serves here as the encoder that does
        // not merge.
        if (r.n_merge_type) {
            e.vision_as(PROJECTOR_TYPE_QWEN2VL_MERGER, 2);
        }
        std::vector<bitmap_ptr> owned;
        std::vector<const mtmd_bitmap *> bitmaps;
        for (char f : r.frames) {
            owned.push_back(f == 'i' ? image_bitmap() : frame_bitmap(f == 'g' ? 16 : 32, f == 'g' ? 16 : 32));
            bitmaps.push_back(owned.back().get());
        }
        // The n-th preprocessing call returns tag n, so the tags in the chunks reveal the order in
        // which the frames were handled.
        for (size_t i = 0; i < r.frames.size(); i++) {
            e.image->outs.push_back(plain((int32_t) i + 1));
        }
        chunks_ptr out(mtmd_input_chunks_init());
        ASSERT_EQ(e.tokenize(out.get(), r.text, bitmaps), 0);
        std::vector<size_t> groups;
        // Runs on across the chunks: three frames have to read 1, 2 in the first chunk and 3 in
        // the second.
        int32_t tag = 1;
        for (const mtmd_input_chunk & c : out->entries) {
            if (c.type != MTMD_INPUT_CHUNK_TYPE_IMAGE) {
                continue;
            }
            const mtmd_image_tokens & img = *c.tokens_image;
            groups.push_back(img.batch_f32.entries.size());
            for (const mtmd_image_f32 & en : img.batch_f32.entries) {
                EXPECT_EQ(en.orig_nx, tag++);   // frames keep their order
            }
            const mtmd_model & m = *e.ctx->model_v;
            // The merge factor belongs to the encoder and not to the group: a single frame left
            // over from three carries the same value as the pair before it.
            EXPECT_EQ(img.n_merge_frames, (uint32_t) mtmd_model_max_merge_batch(m));
            // a merged pair counts the tokens of its first frame only
            const uint32_t first = (uint32_t) mtmd_model_n_output_tokens(m, img.batch_f32.entries[0]);
            EXPECT_EQ(img.nx, r.n_merge_type ? first : first * (uint32_t) img.batch_f32.entries.size());
            EXPECT_EQ(img.n_tokens(), first);
        }
        EXPECT_EQ(groups, r.want_groups);
        // frames take the frame operation, pictures the image one
        int n_frames = 0;
        for (char f : r.frames) {
            n_frames += f != 'i';
        }
        EXPECT_EQ(e.image->n_frames, n_frames);
    }
}

// The framing arrays of the sliced layout, one distinct token each.
void set_slice_tokens(mtmd_context & ctx) {
    ctx.ov_img_first = {IMG};
    ctx.ov_img_last = {IMG_END};
    ctx.slices_start = {AUD};
    ctx.slices_end = {AUD_END};
    ctx.sli_img_start = {VID};
    ctx.sli_img_end = {VID_END};
    ctx.row_end = {SP};
}

// The sliced sequence written out from the layout rule: the overview block first or last, then per
// row the framed slices and a row end between rows.
std::vector<std::string> sliced_reference(int32_t rows, int32_t cols, bool ov_first, bool image_id) {
    std::vector<std::string> seq;
    // Adds a token and closes the chunk again. If the last chunk is text, its "|" is removed
    // first: after "t7", "|" the token AUD gives "t7", "t8", "|", one chunk of two tokens. After
    // an image the "|" stays and a new text chunk begins.
    auto text = [&seq](tarn_token id) {
        if (!seq.empty() && seq.back() == "|" && seq.size() >= 2 && seq[seq.size() - 2][0] == 't') {
            seq.pop_back();   // text runs on in the open text chunk
        }
        seq.push_back(t(id));
        seq.push_back("|");
    };
    auto image = [&seq](int32_t tag) {
        seq.push_back("I" + std::to_string(tag) + ",");
        seq.push_back("|");
    };
    auto overview = [&]() {
        text(IMG);
        image(100);
        text(IMG_END);
    };
    if (ov_first) {
        // The id is written only ahead of a leading overview. D0 is the index of the first image
        // in the call.
        if (image_id) {
            text(IID);
            text(D0);
            text(IID_END);
        }
        overview();
    }
    // Without slices the outer pair is left out too, so the overview stands alone.
    if (rows * cols > 0) {
        text(AUD);
        for (int32_t r = 0; r < rows; r++) {
            for (int32_t c = 0; c < cols; c++) {
                text(VID);
                image(1 + r * cols + c);
                text(VID_END);
            }
            // A separator between rows and not a terminator: two rows hold one, a single row none.
            if (r + 1 < rows) {
                text(SP);
            }
        }
        text(AUD_END);
    }
    if (!ov_first) {
        overview();
    }
    return seq;
}

TEST(MtmdTokenize, SlicedLayout) {
    struct row {
        const char * name;
        int32_t rows, cols;
        bool ov_first;
        bool image_id;
    };
    const std::vector<row> rows = {
        {"2 x 3, overview first", 2, 3, true, false},
        {"2 x 3, overview last", 2, 3, false, false},
        {"2 x 3, overview first with its id", 2, 3, true, true},
        {"2 x 3, overview last: no id", 2, 3, false, true},
        {"1 x 1", 1, 1, true, false},
        {"overview without slices", 0, 0, true, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        set_slice_tokens(*e.ctx);
        e.ctx->ov_first = r.ov_first;
        e.ctx->emit_image_id = r.image_id;
        e.image->outs = {sliced(r.rows, r.cols)};
        // Width and height differ, so swapping them on the way to the preprocessor would be
        // noticed.
        bitmap_ptr img = image_bitmap(48, 40, "pic");
        chunks_ptr out(mtmd_input_chunks_init());
        ASSERT_EQ(e.tokenize(out.get(), "<m>", {img.get()}), 0);
        EXPECT_EQ(flat(out.get()), sliced_reference(r.rows, r.cols, r.ov_first, r.image_id));
        EXPECT_EQ(e.image->last_size.width, 48);
        EXPECT_EQ(e.image->last_size.height, 40);
        // every slice and the overview: one position per token, their own chunk, the bitmap's id
        for (const mtmd_input_chunk & c : out->entries) {
            if (c.type == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
                const mtmd_image_tokens & it = *c.tokens_image;
                EXPECT_EQ(it.pos_type, (uint32_t) MTMD_POS_TYPE_NORMAL);
                EXPECT_EQ(it.ny, 1u);
                // The tokens are laid out in a single row of width n, not as a grid of the image's
                // patches.
                EXPECT_EQ(it.nx, (uint32_t) mtmd_model_n_output_tokens(*e.ctx->model_v, it.batch_f32.entries[0]));
                EXPECT_EQ(it.id, "pic");
            }
        }
    }
    {   // without a slice start, the template names the slice by row and column from 1
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        // The other framing texts are still cleared, so the only text tokens in the result come
        // from the formatted template.
        e.ctx->sli_img_template = "<r%dc%d>";
        e.ctx->ov_first = true;
        e.image->outs = {sliced(1, 2)};
        bitmap_ptr img = image_bitmap();
        chunks_ptr out(mtmd_input_chunks_init());
        ASSERT_EQ(e.tokenize(out.get(), "<m>", {img.get()}), 0);
        // "<r1c1>" is no token: the stand-in vocabulary keeps only its "1", "c" and "1"
        const std::vector<std::string> want = {"I100,", "|", t(D1),   t(C), t(D1), "|",
                                               "I1,",   "|", t(R1C2), "|",  "I2,", "|"};
        EXPECT_EQ(flat(out.get()), want);
    }
    {   // a zero-sized overview is refused
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        mtmd_image_preproc_out bad = sliced(1, 1);
        // Only the height is zeroed, while the slice stays valid, so the refusal can only be due
        // to the overview.
        bad.overview.size_y = 0;
        e.image->outs = {bad};
        bitmap_ptr img = image_bitmap();
        chunks_ptr out = prefilled();
        mtmd_log_lines log;
        EXPECT_EQ(e.tokenize(out.get(), "<m>", {img.get()}), 2);
        EXPECT_EQ(flat(out.get()), k_untouched);
        EXPECT_TRUE(log.has("mtmd_tokenize: error: split_batch_to_chunk: invalid overview image for llava-uhd style "
                            "preprocessing\n\n",
                            NABLA_LOG_LEVEL_ERROR));
    }
}

// The grouped layout puts the overview and the slices into one image chunk. The slice framing set
// here does not appear as text; each entry carries a suffix kind instead, which says what follows
// it.
TEST(MtmdTokenize, GroupedLayout) {
    struct row {
        int32_t rows, cols;
        std::vector<int32_t> want_suffix;
    };
    // Reading the expected kinds: 1 is an overview alone, 2 an overview with slices after it, 3 a
    // slice with another to its right, 4 the last slice of a row with more rows below, and 5 the
    // very last slice. So 2 x 2 gives 2, then 3, 4 for the first row and 3, 5 for the second.
    for (const row & r : std::vector<row>{{2, 2, {2, 3, 4, 3, 5}}, {1, 3, {2, 3, 3, 5}}, {0, 0, {1}}}) {
        SCOPED_TRACE(std::to_string(r.rows) + " x " + std::to_string(r.cols));
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        e.vision_as(PROJECTOR_TYPE_MINICPMV4_7, 2);
        set_slice_tokens(*e.ctx);
        e.ctx->emit_image_id = true;
        // Together with `ov_img_last` this names the closing token twice, yet it may appear only
        // once in the result.
        e.ctx->img_end = "</img>";
        e.image->outs = {sliced(r.rows, r.cols)};
        bitmap_ptr img = image_bitmap();
        chunks_ptr out(mtmd_input_chunks_init());
        ASSERT_EQ(e.tokenize(out.get(), "<m>", {img.get()}), 0);
        std::string tags = "I100,";
        // The slices follow the overview in row order, so their tags simply count up to rows *
        // cols.
        for (int32_t k = 1; k <= r.rows * r.cols; k++) {
            tags += std::to_string(k) + ",";
        }
        EXPECT_EQ(flat(out.get()),
                  (std::vector<std::string>{t(IID), t(D0), t(IID_END), t(IMG), "|", tags, "|", t(IMG_END), "|"}));
        const mtmd_image_tokens & it = *out->entries[1].tokens_image;
        EXPECT_EQ(it.pos_type, (uint32_t) MTMD_POS_TYPE_GROUPED);
        std::vector<int32_t> suffix;
        uint32_t sum = 0;
        for (const mtmd_image_f32 & en : it.batch_f32.entries) {
            suffix.push_back(en.suffix_kind);
            // A grouped chunk counts the tokens of all its entries, unlike a merged pair of
            // frames, which counts the first one only.
            sum += (uint32_t) mtmd_model_n_output_tokens(*e.ctx->model_v, en);
        }
        EXPECT_EQ(suffix, r.want_suffix);
        EXPECT_EQ(it.n_tokens(), sum);
        // The grid is recorded on the overview, the chunk's first entry. With no slices there is
        // no grid to check.
        if (r.rows > 0) {
            EXPECT_EQ(it.batch_f32.entries[0].tile_grid_x, r.cols);
            EXPECT_EQ(it.batch_f32.entries[0].tile_grid_y, r.rows);
        }
    }
}

// The encoder type decides how positions are assigned and whether the chunk keeps its token grid.
// Each row encodes the same layout twice in one prompt, so that values counted per call can be
// told from values fixed per image.
TEST(MtmdTokenize, PlainLayoutByType) {
    // 32 x 32 entries, patch 8, merge 2 (gemma3 keeps its own geometry)
    struct row {
        const char * name;
        projector_type type;   // unknown: gemma3 as loaded
        int32_t use_mrope;
        int n_entries;
        int32_t want_res;
        uint32_t want_pos_type;
        bool want_grid;   // nx x ny is the token grid of the first entry; else nx is the count
    };
    // HUNYUANVL appears twice because its row positions need the M-RoPE setting: without it the
    // image is refused. Inkling gets four entries, which form two pairs.
    const std::vector<row> rows = {
        {"one position per token", PROJECTOR_TYPE_UNKNOWN, 0, 1, 0, MTMD_POS_TYPE_NORMAL, false},
        {"M-RoPE grid", PROJECTOR_TYPE_QWEN2VL_MERGER, 1, 1, 0, MTMD_POS_TYPE_MROPE, true},
        {"plane", PROJECTOR_TYPE_SENSENOVA_U1, 0, 1, 0, MTMD_POS_TYPE_PLANE, false},
        {"rows", PROJECTOR_TYPE_HUNYUANVL, 1, 1, 0, MTMD_POS_TYPE_ROWS, true},
        {"rows without the grid refused", PROJECTOR_TYPE_HUNYUANVL, 0, 1, 2, 0, false},
        {"inkling pairs", PROJECTOR_TYPE_INKLING, 0, 4, 0, MTMD_POS_TYPE_NORMAL, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        if (r.type != PROJECTOR_TYPE_UNKNOWN) {
            e.vision_as(r.type, 2);
            // vision_as leaves the patch size alone, so the value given above the table has to be
            // set here.
            e.ctx->model_v->hparams.patch_size = 8;
        }
        e.ctx->use_mrope = r.use_mrope;
        mtmd_image_preproc_out out;
        for (int k = 0; k < r.n_entries; k++) {
            out.entries.push_back(tagged(k + 1));
        }
        // two images: the second one's index counts within the call
        e.image->outs = {out};
        bitmap_ptr a = image_bitmap();
        chunks_ptr chunks = prefilled();
        mtmd_log_lines log;
        ASSERT_EQ(e.tokenize(chunks.get(), "<m>a<m>", {a.get(), a.get()}), r.want_res);
        if (r.want_res != 0) {
            EXPECT_EQ(flat(chunks.get()), k_untouched);
            // The call stops at the first image, so the second one adds no further error line.
            EXPECT_EQ(log.count_prefix("add_media: error: "), 1u);
            continue;
        }
        // Image, text, image: the images are at 0 and 2. The count also shows that the earlier
        // content of the list is gone.
        ASSERT_EQ(chunks->entries.size(), 3u);
        for (size_t i : {(size_t) 0, (size_t) 2}) {
            const mtmd_image_tokens & it = *chunks->entries[i].tokens_image;
            const mtmd_model & m = *e.ctx->model_v;
            const mtmd_image_f32 & e0 = it.batch_f32.entries[0];
            EXPECT_EQ(it.pos_type, r.want_pos_type);
            EXPECT_EQ(it.batch_f32.entries.size(), (size_t) r.n_entries);
            if (r.type == PROJECTOR_TYPE_INKLING) {
                EXPECT_EQ(it.nx, 1u);
                EXPECT_EQ(it.n_merge_frames, 2u);
                // Four entries at two per merge step and one token per pair make 2 tokens.
                EXPECT_EQ(it.n_tokens(), (uint32_t) r.n_entries / 2);
            } else if (r.want_grid) {
                EXPECT_EQ(it.nx, (uint32_t) mtmd_model_n_output_x(m, e0));
                EXPECT_EQ(it.ny, (uint32_t) mtmd_model_n_output_y(m, e0));
                EXPECT_EQ(it.n_tokens(), (uint32_t) mtmd_model_n_output_tokens(m, e0));
            } else {
                EXPECT_EQ(it.nx, (uint32_t) mtmd_model_n_output_tokens(m, e0));
                EXPECT_EQ(it.ny, 1u);
            }
            if (r.type == PROJECTOR_TYPE_HUNYUANVL) {
                // The index counts images within one call from 0, even though both markers refer
                // to the same bitmap.
                EXPECT_EQ(it.image_index, i == 0 ? 0u : 1u);
            }
        }
    }
    {   // the size text, with the first bitmap's size
        env e({"gemma3"});
        ASSERT_TRUE(e.ctx);
        // The logged size is that of the bitmap, 12 x 10, and not the 32 x 32 of the entry the
        // preprocessor returned for it.
        e.ctx->emit_image_size = true;
        e.image->outs = {plain(3)};
        bitmap_ptr a = image_bitmap(12, 10);
        chunks_ptr chunks(mtmd_input_chunks_init());
        mtmd_log_lines log;
        ASSERT_EQ(e.tokenize(chunks.get(), "<m>", {a.get()}), 0);
        EXPECT_TRUE(log.has("add_text: image 12x10<|media_content|>\n", NABLA_LOG_LEVEL_DEBUG));
    }
}

TEST(MtmdTokenize, PlainLayoutAndImageIds) {
    env e({"gemma3"});
    ASSERT_TRUE(e.ctx);
    e.ctx->img_beg = "<img>";
    e.ctx->img_end = "</img>";
    e.ctx->emit_image_id = true;   // only the sliced layouts name their images
    // One set per image in call order: the first marker gets tag 5 and the second tag 6, so
    // mixed-up images would show in the flat list.
    e.image->outs = {plain(5), plain(6)};
    bitmap_ptr a = image_bitmap(32, 32, "first");
    bitmap_ptr b = image_bitmap(32, 32, "second");
    chunks_ptr out(mtmd_input_chunks_init());
    ASSERT_EQ(e.tokenize(out.get(), "a<m>b<m>", {a.get(), b.get()}), 0);
    EXPECT_EQ(flat(out.get()), (std::vector<std::string>{t(A), t(IMG), "|", "I5,", "|", t(IMG_END), t(B), t(IMG), "|",
                                                         "I6,", "|", t(IMG_END), "|"}));
    const mtmd_image_tokens & it = *out->entries[1].tokens_image;
    EXPECT_EQ(it.id, "first");
    EXPECT_EQ(it.pos_type, (uint32_t) MTMD_POS_TYPE_NORMAL);
    EXPECT_EQ(it.ny, 1u);
    EXPECT_EQ(it.nx, (uint32_t) mtmd_model_n_output_tokens(*e.ctx->model_v, it.batch_f32.entries[0]));
    EXPECT_EQ(out->entries[3].tokens_image->id, "second");

    // no entries from the preprocessor
    e.image->outs = {mtmd_image_preproc_out()};
    e.image->next = 0;
    chunks_ptr kept = prefilled();
    mtmd_log_lines log;
    EXPECT_EQ(e.tokenize(kept.get(), "<m>", {a.get()}), 2);
    EXPECT_EQ(flat(kept.get()), k_untouched);
    EXPECT_EQ(log.count_prefix("add_media: no image tokens produced by preprocessor"), 1u);
}

// The samples repeat every 17 positions, so a shifted or reordered copy would not compare equal.
// Without data only the count is passed, along with a null pointer.
bitmap_ptr clip(size_t n, bool with_data = true) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; i++) {
        samples[i] = (float) (i % 17) / 17.0f;
    }
    bitmap_ptr b(mtmd_bitmap_init_from_audio(n, with_data ? samples.data() : nullptr));
    mtmd_bitmap_set_id(b.get(), "clip");
    return b;
}

// A clip needs at least two samples, an audio encoder that accepts whole clips, and at least one
// record from the preprocessor. Each record then becomes its own audio chunk between the begin and
// end texts.
TEST(MtmdTokenize, AudioClips) {
    struct row {
        const char * name;
        projector_type type;   // of the audio encoder; unknown: none
        int n_records;         // of the replacement preprocessor; -1: the context's own
        size_t n_samples;
        bool with_data;
        int32_t want_res;
        std::string message;   // of a refusal
    };
    const std::vector<row> rows = {
        {"one record", PROJECTOR_TYPE_LFM3A, 1, 3000, true, 0, ""},
        {"two records", PROJECTOR_TYPE_LFM3A, 2, 3000, true, 0, ""},
        {"samples not given are zeros", PROJECTOR_TYPE_LFM3A, 1, 1500, false, 0, ""},
        {"no samples", PROJECTOR_TYPE_LFM3A, 1, 0, true, 2, "add_media: error: empty audio data\n"},
        {"one sample", PROJECTOR_TYPE_LFM3A, 1, 1, true, 2,
         "add_media: error: audio data of one sample is too short\n"},
        {"one sample not given", PROJECTOR_TYPE_LFM3A, 1, 1, false, 2,
         "add_media: error: audio data of one sample is too short\n"},
        {"preprocessor gives nothing", PROJECTOR_TYPE_LFM3A, 0, 3000, true, 2, "Unable to preprocess audio\n"},
        {"no audio encoder", PROJECTOR_TYPE_UNKNOWN, -1, 3000, true, 2,
         "add_media: error: model does not support audio input\n"},
        {"streaming only: voxtral_rt", PROJECTOR_TYPE_VOXTRAL_RT, -1, 3000, true, 2,
         "add_media: this model takes audio input only via mtmd_audio_stream\n"},
        {"streaming only: moshi", PROJECTOR_TYPE_MOSHI, -1, 3000, true, 2,
         "add_media: this model takes audio input only via mtmd_audio_stream\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // The unknown type takes a vision-only context loaded from a file. Otherwise the context
        // is filled by hand, and -1 records asks it to choose its own audio preprocessor, as the
        // streaming-only rows need.
        std::unique_ptr<env> ep = r.type == PROJECTOR_TYPE_UNKNOWN
                                      ? std::make_unique<env>(std::vector<std::string>{"gemma3"})
                                      : std::make_unique<env>(r.type, PROJECTOR_TYPE_UNKNOWN, r.n_records < 0);
        env & e = *ep;
        ASSERT_TRUE(e.ctx);
        e.ctx->aud_beg = "<aud>";
        e.ctx->aud_end = "</aud>";
        // Null when the context keeps its own preprocessor. Those rows are all refusals, which
        // leave the loop body before `pre` is used.
        fixed_audio_preproc * pre = r.n_records >= 0 ? e.audio_preproc(r.n_records) : nullptr;
        bitmap_ptr b = clip(r.n_samples, r.with_data);
        chunks_ptr out = prefilled();
        mtmd_log_lines log;
        ASSERT_EQ(e.tokenize(out.get(), "a<m>b", {b.get()}), r.want_res);
        if (r.want_res != 0) {
            EXPECT_EQ(flat(out.get()), k_untouched);
            EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
            continue;
        }
        ASSERT_EQ(pre->clips.size(), 1u);
        // Starts as silence, which is also the expected input when the bitmap was made without
        // sample values.
        std::vector<float> want_samples(r.n_samples, 0.0f);
        if (r.with_data) {
            for (size_t i = 0; i < r.n_samples; i++) {
                want_samples[i] = (float) (i % 17) / 17.0f;
            }
        }
        EXPECT_EQ(pre->clips[0], want_samples);
        // Rebuilds the size of a record, so that the encoder model itself supplies the expected
        // token count: 3000 samples make it 20 frames wide and 4 bands high.
        mtmd_image_f32 entry;
        entry.size_x = (int32_t) (r.n_samples / 150);
        entry.size_y = 4;
        const int32_t n = mtmd_model_n_output_tokens(*e.ctx->model_a, entry);
        std::vector<std::string> want = {t(A), t(AUD), "|"};
        // The offset stays 0 for the second record too, because clip chunks own their entries and
        // do not slice a shared track.
        for (int k = 0; k < r.n_records; k++) {
            want.insert(want.end(), {"A" + std::to_string(n) + "@0", "|"});
        }
        want.insert(want.end(), {t(AUD_END), t(B), "|"});
        EXPECT_EQ(flat(out.get()), want);
        for (const mtmd_input_chunk & c : out->entries) {
            if (c.type == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
                EXPECT_EQ(c.tokens_audio->id, "clip");
                EXPECT_TRUE(c.tokens_audio->batch_f32.is_audio);
                ASSERT_EQ(c.tokens_audio->batch_f32.entries.size(), 1u);
                EXPECT_EQ(c.tokens_audio->batch_f32.entries[0].nx(), entry.size_x);
                EXPECT_EQ(c.tokens_audio->mel_source, nullptr);   // values already computed
            }
        }
    }
}

// A voice brings finished embedding rows, so they go straight into a track's cache and no encoder
// or preprocessor takes part.
TEST(MtmdTokenize, Voices) {
    env e({"gemma3"});   // no audio encoder: a voice needs none
    ASSERT_TRUE(e.ctx);
    e.ctx->aud_beg = "<aud>";
    e.ctx->aud_end = "</aud>";
    // Three rows of width 8. The values are all different and run from -3 to 8.5, so a misplaced
    // row would be seen.
    std::vector<float> embd(8 * 3);
    for (size_t i = 0; i < embd.size(); i++) {
        embd[i] = 0.5f * (float) i - 3.0f;
    }
    // Width 8 and height 3 mean the embedding width and the number of rows here. The bitmap is
    // created without pixels, and its data is then resized to the 96 bytes of 24 floats, since the
    // byte count for pixels would not fit them.
    bitmap_ptr voice(mtmd_bitmap_init(8, 3, nullptr));
    voice->is_precomputed = true;
    voice->is_audio = true;
    voice->data.resize(embd.size() * sizeof(float));
    std::memcpy(voice->data.data(), embd.data(), voice->data.size());
    auto ref = std::make_shared<mtmd_gen_ref>();
    ref->tokens = {4, 5};
    voice->gen_ref = ref;
    mtmd_bitmap_set_id(voice.get(), "alba");
    EXPECT_TRUE(mtmd_bitmap_is_precomputed(voice.get()));
    chunks_ptr out(mtmd_input_chunks_init());
    ASSERT_EQ(e.tokenize(out.get(), "a<m>", {voice.get()}), 0);
    // Three rows make three tokens. The begin and end texts set above do not appear, as a voice is
    // not framed like a clip.
    EXPECT_EQ(flat(out.get()), (std::vector<std::string>{t(A), "|", "A3@0", "|"}));
    const mtmd_audio_tokens & at = *out->entries[1].tokens_audio;
    EXPECT_EQ(at.id, "alba");
    // No entries are left to encode: the rows in the cache are the result already.
    EXPECT_TRUE(at.batch_f32.entries.empty());
    ASSERT_NE(at.audio_track, nullptr);
    EXPECT_EQ(at.audio_track->n_tokens_total, 3);
    EXPECT_EQ(at.audio_track->embd_cache, embd);
    // Compares the pointers: the track shares the voice's reference data.
    EXPECT_EQ(at.audio_track->ref, ref);

    // Without rows the voice is refused, although its data still holds bytes.
    voice->ny = 0;
    chunks_ptr kept = prefilled();
    mtmd_log_lines log;
    EXPECT_EQ(e.tokenize(kept.get(), "<m>", {voice.get()}), 2);
    EXPECT_EQ(flat(kept.get()), k_untouched);
    EXPECT_TRUE(log.has("add_voice: error: voice \"alba\" holds no embeddings\n", NABLA_LOG_LEVEL_ERROR));
}

// The pieces are joined into one soundtrack before preprocessing, and the resulting tokens are
// then shared out by where each piece ends. Rounding the running end, not each piece's length,
// keeps the slices free of gaps and overlaps.
TEST(MtmdTokenize, SoundtrackPieces) {
    struct row {
        const char * name;
        std::vector<uint32_t> pieces;    // samples of each piece, a frame before the first
        std::vector<std::string> want;   // audio chunks
    };
    // The 48000 samples become 320 frames and 40 tokens, while 48000 / 1280 is only 37.5, so the
    // last piece has to take what remains. In the last row 47000 / 1280 = 36.7 rounds to 37, and
    // the final piece gets the other 3.
    const std::vector<row> rows = {
        // 16000 / 1280 = 12.5 rounds to the even 12; 32000 / 1280 = 25; the last takes the rest
        {"three equal pieces", {16000, 16000, 16000}, {"A12@0", "A13@12", "A15@25"}},
        {"a piece too short for a token", {500, 47500}, {"A40@0"}},
        // 47500 / 1280 still rounds to 37: the middle piece adds nothing
        {"a piece without a new token", {47000, 500, 500}, {"A37@0", "A3@37"}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e(PROJECTOR_TYPE_LFM3A, PROJECTOR_TYPE_LFM3VL);
        ASSERT_TRUE(e.ctx);
        // Set only to show that it stays out of the expected sequence.
        e.ctx->aud_beg = "<aud>";   // not around soundtrack pieces
        e.image->outs = {plain(9)};
        fixed_audio_preproc * pre = e.audio_preproc(1);

        lazy_script script;
        // The script delivers one frame, then the pieces in order, then the end.
        script.steps.push_back({0, 'b', nullptr});
        for (uint32_t n : r.pieces) {
            script.steps.push_back({0, 'a', nullptr, n});
        }
        script.steps.push_back({-1, '-', nullptr});
        bitmap_ptr video(mtmd_bitmap_init_lazy("video", &script, lazy_callback));
        mtmd_bitmap_set_is_video(video.get(), true);
        chunks_ptr out(mtmd_input_chunks_init());
        ASSERT_EQ(e.tokenize(out.get(), "<m>", {video.get()}), 0);
        std::vector<std::string> want = {"I9,", "|"};
        for (const std::string & a : r.want) {
            want.insert(want.end(), {a, "|"});
        }
        EXPECT_EQ(flat(out.get()), want);
        // one preprocessing of the whole soundtrack, one track shared by every piece
        ASSERT_EQ(pre->clips.size(), 1u);
        // The pieces of each row add up to 48000 samples, including those of pieces that got no
        // chunk of their own.
        EXPECT_EQ(pre->clips[0].size(), (size_t) 48000);
        const mtmd_audio_track * track = nullptr;
        for (const mtmd_input_chunk & c : out->entries) {
            if (c.type == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
                ASSERT_NE(c.tokens_audio->audio_track, nullptr);
                // Takes the first piece's track as the reference and holds the later ones against
                // it by address, since equal contents in separate tracks would mean separate
                // encodes.
                track = track ? track : c.tokens_audio->audio_track.get();
                EXPECT_EQ(c.tokens_audio->audio_track.get(), track);
                EXPECT_EQ(c.tokens_audio->id, "piece");
            }
        }
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->n_tokens_total, 40);
    }
}

struct nabla_ctx_deleter {
    void operator()(nabla_context * c) const { nabla_free(c); }
};

// Tensor records without data: the speaker encoders read only their shapes here.
struct shape_pool {
    // The last field keeps tensor data from being allocated, so 16 KiB is enough for the records.
    // The tensors belong to this context and end with it, so the pool must stay alive while the
    // models that point to them are used.
    std::unique_ptr<nabla_context, nabla_ctx_deleter> ctx{nabla_init({16 * 1024, nullptr, true})};
    nabla_tensor * make(int64_t ne0, int64_t ne1) { return nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, ne0, ne1); }
};

// Reference codes are added to a speaker clip only if it has a transcript, the generator model has
// the codebook, and the clip is no longer than 30 s. In the other cases the clip still succeeds
// and yields the speaker token alone.
TEST(MtmdTokenize, ReferenceCodes) {
    // samples per reference code: mimi_downsample 2 x seanet ratios 4 x 5 = 40
    struct row {
        const char * name;
        size_t n_samples;
        const char * transcript;
        bool codebook;
        bool want_ref;
    };
    const std::vector<row> rows = {
        {"with a transcript", 1001, "hello", true, true},
        {"without a transcript", 1001, nullptr, true, false},
        {"without the codebook", 1001, "hello", false, false},
        {"30 s is still taken", 30 * 24000, "hello", true, true},
        {"longer than 30 s", 31 * 24000, "hello", true, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env e(PROJECTOR_TYPE_QWEN3TTS_SPKENC, PROJECTOR_TYPE_UNKNOWN);
        shape_pool pool;
        e.ctx->model_gen = std::make_unique<mtmd_model>();
        e.ctx->model_gen->proj_type = PROJECTOR_TYPE_QWEN3TTS_GEN;
        e.ctx->model_gen->hparams.audio_sample_rate = 24000;
        e.ctx->model_gen->hparams.mimi_downsample = 2;
        e.ctx->model_gen->hparams.seanet_ratios = {4, 5};
        // Only the tensor's presence separates the rows; a null pointer stands for a model without
        // the codebook.
        e.ctx->model_gen->ref_quant_rest_codebook = r.codebook ? pool.make(8, 4) : nullptr;
        e.audio_preproc(1);
        bitmap_ptr b = clip(r.n_samples);
        mtmd_bitmap_set_text(b.get(), r.transcript);
        chunks_ptr out(mtmd_input_chunks_init());
        mtmd_log_lines log;
        ASSERT_EQ(e.tokenize(out.get(), "<m>", {b.get()}), 0);
        ASSERT_EQ(out->entries.size(), 1u);
        const mtmd_audio_tokens & at = *out->entries[0].tokens_audio;
        // Rounds up, so a started block of 40 samples counts as a code: 1001 samples give 26 codes
        // and, with the speaker's own token, 27 tokens. The 720000 samples of 30 s divide evenly
        // into 18000.
        const size_t codes = (r.n_samples + 39) / 40;
        EXPECT_EQ(at.n_tokens, 1u + (r.want_ref ? (uint32_t) codes : 0u));
        ASSERT_EQ(at.batch_f32.entries.size(), r.want_ref ? 2u : 1u);
        if (r.want_ref) {
            const mtmd_image_f32 & ref = at.batch_f32.entries[1];
            // The second entry carries the waveform itself, one value per sample in a single row,
            // next to the first entry's record.
            EXPECT_EQ((size_t) ref.nx(), r.n_samples);
            EXPECT_EQ(ref.ny(), 1);
            ASSERT_EQ(ref.buf.size(), r.n_samples);
            // The value clip wrote at position 16, which shows that the samples arrive unscaled
            // and in place.
            EXPECT_EQ(ref.buf[16], 16.0f / 17.0f);
        }
        const bool warned =
            log.has("add_media: speaker reference is 31.0 s, longer than 30 s, the reference codes are skipped\n",
                    NABLA_LOG_LEVEL_WARN);
        // The limit is exclusive: exactly 30 s passes without a warning, and a clip that lacks
        // only the transcript or the codebook is not warned about either.
        EXPECT_EQ(warned, r.n_samples > 30 * 24000);
    }
}

TEST(MtmdTokenize, SpeakerEmbeddingChunk) {
    struct row {
        const char * name;
        int64_t n_query;   // elements of the perceiver's query; 0: none
        uint32_t want_tokens;
    };
    // 6000 samples give records of 40 frames: 40 / 4 + 1 without the query, 64 / 16 + 2 with it
    for (const row & r : std::vector<row>{{"perceiver query", 64, 6}, {"no perceiver query", 0, 11}}) {
        SCOPED_TRACE(r.name);
        env e(PROJECTOR_TYPE_CHATTERBOX_SPKENC, PROJECTOR_TYPE_UNKNOWN);
        shape_pool pool;
        // The output width is read from the second dimension of this tensor's shape.
        e.ctx->model_a->named_tensors["a.cenc.spkr_enc.weight"] = pool.make(8, 16);   // output width 16
        if (r.n_query > 0) {
            e.ctx->model_a->named_tensors["a.cenc.perceiver.pre_attention_query"] = pool.make(r.n_query, 1);
        }
        e.ctx->aud_beg = "<aud>";
        e.audio_preproc(5);
        bitmap_ptr b = clip(6000);
        chunks_ptr out(mtmd_input_chunks_init());
        ASSERT_EQ(e.tokenize(out.get(), "<m>", {b.get()}), 0);
        EXPECT_EQ(flat(out.get()),
                  (std::vector<std::string>{t(AUD), "|", "A" + std::to_string(r.want_tokens) + "@0", "|"}));
        // All five records belong to one speaker and stay together in one chunk, and the token
        // count does not grow with them. An ordinary clip would have given five chunks.
        EXPECT_EQ(out->entries[1].tokens_audio->batch_f32.entries.size(), 5u);
    }
}

}   // namespace

namespace {

// A caller's video decoder: 60 grey frames of 32 x 32 at 30 fps and a soundtrack of 2 s at 16 kHz.
struct two_second_clip {
    // Number of frames read or skipped so far; the decoder can only move forward.
    int32_t next = 0;
    std::vector<float> soundtrack = std::vector<float>(32000, 0.25f);
};

// The user data is the clip object itself and is returned as the handle, so the other callbacks
// all work on that object. The file bytes are ignored.
void * clip_open(void * ud, const char *, const unsigned char *, size_t, mtmd_helper_video_info * info) {
    *info = {32, 32, 30.0f, 60, 2.0f};
    return ud;
}
bool clip_read(void * h, unsigned char * dst, uint32_t w, uint32_t hh) {
    auto * c = static_cast<two_second_clip *>(h);
    // False signals the end of the video, after frame 59.
    if (c->next >= 60) {
        return false;
    }
    c->next++;
    // A null destination means skipping: the position moves on but no pixels are written.
    if (dst != nullptr) {
        memset(dst, 128, (size_t) w * hh * 3);
    }
    return true;
}
// The requested rate is ignored and the samples are 16 kHz in any case, so the test sets the audio
// model to that rate. The returned pointer stays owned by the clip.
const float * clip_sound(void * h, int32_t, size_t * n) {
    auto * c = static_cast<two_second_clip *>(h);
    *n = c->soundtrack.size();
    return c->soundtrack.data();
}
// Nothing to release, because the clip is a local variable of the test.
void clip_close(void *) {}

}   // namespace

// Runs the real video object instead of a script: the planned frames are grouped in pairs, and
// each pair is followed by the part of the soundtrack that goes with it.
TEST(MtmdTokenize, VideoForTheLfm3Pairing) {
    env e(PROJECTOR_TYPE_LFM3A, PROJECTOR_TYPE_LFM3VL);
    ASSERT_TRUE(e.ctx);
    e.ctx->model_a->hparams.audio_sample_rate = 16000;
    e.ctx->vid_beg = "<vid>";
    e.ctx->vid_end = "</vid>";
    // Each frame gets the same tag, so a merged pair reads "I9,9,".
    e.image->outs = {plain(9)};
    e.audio_preproc(1);
    two_second_clip clip;
    const mtmd_helper_video_decoder table = {clip_open, nullptr, clip_read, clip_sound, clip_close, &clip};
    mtmd_helper_params p = mtmd_helper_params_default();
    p.video_decoder = &table;
    // Placeholder contents: clip_open looks at neither the bytes nor their length.
    const unsigned char bytes[16] = {1, 2, 3};
    mtmd_helper_bitmap_result r = mtmd_helper_bitmap_init_from_buf(e.ctx, bytes, sizeof(bytes), false, &p);
    ASSERT_NE(r.bitmap, nullptr);
    ASSERT_NE(r.video, nullptr);
    bitmap_ptr video(r.bitmap);
    chunks_ptr out(mtmd_input_chunks_init());
    ASSERT_EQ(e.tokenize(out.get(), "<m>", {video.get()}), 0);
    // 4 planned frames (0, 20, 39, 59): per pair its label, the merged frames and its soundtrack piece
    auto text_of = [&e](const std::string & s) {
        chunks_ptr c(mtmd_input_chunks_init());
        EXPECT_EQ(e.tokenize(c.get(), s, {}), 0);
        std::vector<std::string> f = flat(c.get());
        f.pop_back();
        return f;
    };
    std::vector<std::string> want = {t(VID)};
    // Each label is the middle of its pair's times at 30 fps. Frames 0 and 20 lie at 0 and 0.67 s,
    // with the middle at 0.33; frames 39 and 59 lie at 1.3 and 1.97 s, with the middle at 1.63.
    for (const char * label : {"<0.3 seconds>", "<1.6 seconds>"}) {
        const std::vector<std::string> l = text_of(label);
        want.insert(want.end(), l.begin(), l.end());
        want.insert(want.end(), {"|", "I9,9,", "|", "A", "|"});
    }
    // The end text forms a chunk of its own here, because the last item before it is audio.
    want.insert(want.end(), {t(VID_END), "|"});
    std::vector<std::string> got = flat(out.get());
    for (std::string & g : got) {
        if (g[0] == 'A') {
            g = "A";   // the piece's token count is the audio layout's
        }
    }
    EXPECT_EQ(got, want);
}
