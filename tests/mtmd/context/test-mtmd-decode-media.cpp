// Decoding media chunks into the text model: a prompt of text, a picture and a clip decoded with
// the helper against the same rows fed as hand-built batches, the sub-batch split and its
// messages, the positions the callback sees, the callback's stop and the attention switch, and
// the capability record.
#include "context/mtmd-helper-embd-batch.h"
#include "base/mtmd-helper-log.h"
#include "mtmd-media-env.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd-quiet-log.h"

#include "context/tarn-context.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tarn_test::audio_chunk;
using tarn_test::chunk_ptr;
using tarn_test::image_chunk;
using tarn_test::k_width;
using tarn_test::media_env;
using tarn_test::random_values;

// Runs while statics are initialised, before any test starts, and GoogleTest owns the environment
// from then on, so nothing here deletes it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// Contexts are owned by a smart pointer because a failing ASSERT returns from the test at once,
// and the context must still be freed then.
struct tctx_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using tctx_ptr = std::unique_ptr<tarn_context, tctx_deleter>;

// Both batch limits get the same value, so a batch that fits n_batch also fits n_ubatch. A failed
// init gives an empty pointer, which each caller asserts on.
tctx_ptr text_context(tarn_model * model, uint32_t n_batch = 512) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 1024;
    p.n_batch = n_batch;
    p.n_ubatch = n_batch;
    p.n_threads = 2;
    return tctx_ptr(tarn_init_from_model(model, p));
}

// The helper's messages while it lives.
struct helper_log_lines {
    // The callback keeps the address of this object, so it must stay where it was built: a copy or
    // a move would leave the messages going to the old address.
    helper_log_lines() { mtmd_helper_log_set(callback, this); }
    ~helper_log_lines() {
        // A callback that does nothing takes over, so a later message can't reach the dead object.
        // The callback set before this object isn't brought back.
        mtmd_helper_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    }
    // Static because the C interface passes no object; ud carries it instead. The text is copied
    // into a string, and the level is ignored.
    static void callback(nabla_log_level, const char * text, void * ud) {
        static_cast<helper_log_lines *>(ud)->lines.push_back(text);
    }
    std::vector<std::string> lines;
};

// What the callback saw of each sub-batch: its size, its positions, component by component.
struct seen {
    std::vector<int32_t> sizes;
    std::vector<std::vector<tarn_pos>> pos;   // per component, all sub-batches joined
    // Addresses rather than copies, so a test can check that each view points into the caller's
    // own rows.
    std::vector<const float *> first_rows;
    // Returned by the callback after each sub-batch: 0 lets the decode go on, and another value
    // ends it and becomes the helper's result.
    int32_t stop_with = 0;
};

// A view stores its positions one component after another, with the view's own token count as the
// stride. With 3 tokens and 4 components, component 1 of token 0 sits at index 3 and component 2
// of token 1 at index 7.
int32_t record_view(const mtmd_helper_embd_view * v, void * ud) {
    auto * s = static_cast<seen *>(ud);
    s->sizes.push_back(v->n_tokens);
    s->first_rows.push_back(v->embd);
    // Resizing to the same count keeps what earlier sub-batches added, so the positions of all
    // sub-batches end up joined in decode order.
    s->pos.resize((size_t) v->n_pos_per_embd);
    for (int32_t k = 0; k < v->n_pos_per_embd; k++) {
        for (int32_t i = 0; i < v->n_tokens; i++) {
            s->pos[(size_t) k].push_back(v->pos[(size_t) k * (size_t) v->n_tokens + (size_t) i]);
        }
    }
    return s->stop_with;
}

// Token entries at consecutive positions; the last asks for output when `logits`.
int32_t decode_text(tarn_context * lctx, const std::vector<tarn_token> & toks, tarn_pos n_past, bool logits) {
    tarn_batch_ext * b = tarn_batch_ext_init(lctx);
    for (size_t i = 0; i < toks.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b, 0, toks[i]);
        const tarn_pos p = n_past + (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b, idx, &p);
        // With three tokens and `logits` set, only i = 2 asks for output. Index -1 in
        // tarn_get_logits_ith then means that token.
        tarn_batch_ext_set_output(b, idx, logits && i + 1 == toks.size());
    }
    const int32_t r = tarn_process(lctx, 1, b);
    tarn_batch_ext_free(b);
    return r;
}

// Rows fed as one hand-built batch at consecutive positions.
int32_t decode_rows(tarn_context * lctx, const float * rows, int32_t n, tarn_pos n_past, bool non_causal) {
    tarn_batch_ext * b = tarn_batch_ext_init(lctx);
    for (int32_t i = 0; i < n; i++) {
        // The entry points at row i inside the caller's array, one row of k_width floats. The
        // index is widened before the multiplication so it can't overflow 32 bits.
        const tarn_batch_ext_embd e = {rows + (size_t) i * k_width, 1, (uint64_t) k_width};
        const int32_t idx = tarn_batch_ext_add_embd(b, 0, e);
        // Four equal values, so each component read from p holds n_past + i, whether the model
        // uses one component or four.
        const tarn_pos p[4] = {n_past + i, n_past + i, n_past + i, n_past + i};
        tarn_batch_ext_set_pos_multi(b, idx, p);
    }
    // The switch belongs to the context, not to the batch. It is set back after the decode
    // whatever the result was, because the text that follows in the same context has to be decoded
    // causally.
    tarn_set_causal_attn(lctx, !non_causal);
    const int32_t r = tarn_process(lctx, 1, b);
    tarn_set_causal_attn(lctx, true);
    tarn_batch_ext_free(b);
    return r;
}

// The buffer has one slot per byte of text plus eight spare. A negative count from the tokenizer
// is clamped to zero, so failure shows up as an empty vector.
std::vector<tarn_token> tokenize_text(const tarn_model * model, const std::string & text) {
    std::vector<tarn_token> out(text.size() + 8);
    const int32_t n = tarn_tokenize(tarn_model_get_vocab(model), text.c_str(), (int32_t) text.size(), out.data(),
                                    (int32_t) out.size(), false, false);
    out.resize((size_t) std::max(n, 0));
    return out;
}

// One record per clip of 22 frames by 16 bands, values from the samples: the clip's own whisper
// front end would make 3000 frames, more than the tiny encoder's position table.
class short_mel_preproc : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    // Fills 22 * k_mel values straight from the samples and starts over at the first sample when
    // the clip is shorter than that. The clip must not be empty, since n_samples is the divisor.
    // One record is added per call.
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool) override {
        mtmd_audio_mel m;
        m.n_len = 22;
        m.n_mel = tarn_test::k_mel;
        m.data.resize((size_t) (m.n_len * m.n_mel));
        for (size_t i = 0; i < m.data.size(); i++) {
            m.data[i] = samples[i % (size_t) n_samples];
        }
        out.push_back(std::move(m));
        return true;
    }
};

// Runs the same chunks twice, through the helper and through decode_rows, then compares the logits
// of a text decoded after them. Those logits depend on everything before them, so a wrong row,
// position or attention mode in the helper would show there.
TEST(MtmdDecodeMedia, PromptWithPictureAndClipMatchesHandBuiltBatches) {
    media_env env("gemma3", true);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;
    // Replaced before mtmd_tokenize and mtmd_encode_chunk run, so the clip reaches the encoder as
    // the short record.
    ctx.audio_preproc = std::make_unique<short_mel_preproc>(ctx.model_a->hparams);

    std::vector<unsigned char> rgb(40 * 24 * 3);
    for (size_t i = 0; i < rgb.size(); i++) {
        // 37 and 251 share no factor, so the bytes go through all values from 0 to 250 before
        // repeating; byte 7, for example, is 259 % 251 = 8.
        rgb[i] = (unsigned char) ((i * 37) % 251);
    }
    const std::vector<float> clip = random_values(4000, 3);
    mtmd_bitmap * picture = mtmd_bitmap_init(40, 24, rgb.data());
    mtmd_bitmap * sound = mtmd_bitmap_init_from_audio(clip.size(), clip.data());
    const mtmd_bitmap * bitmaps[2] = {picture, sound};
    const std::string marker = mtmd_get_media_marker(&ctx);
    // Markers are matched to the bitmaps in order: the first stands for the picture, the second
    // for the clip. Their number must equal the count given to mtmd_tokenize.
    const std::string prompt = "look " + marker + " and hear " + marker + " then";
    const mtmd_input_text text = {prompt.c_str(), prompt.size(), false, false};
    mtmd_input_chunks * chunks = mtmd_input_chunks_init();
    ASSERT_EQ(mtmd_tokenize(&ctx, chunks, &text, bitmaps, 2), 0);
    // From here on the test works from the chunks alone, so the bitmaps can go.
    mtmd_bitmap_free(picture);
    mtmd_bitmap_free(sound);

    const std::vector<tarn_token> next = tokenize_text(env.text, " next");
    ASSERT_FALSE(next.empty());
    std::vector<float> logits[2];
    int n_media = 0;
    // Each way starts with a fresh context and n_past at 0, so nothing from the first pass is left
    // in memory for the second.
    for (int way = 0; way < 2; way++) {
        SCOPED_TRACE(way == 0 ? "helper" : "hand-built");
        tctx_ptr lctx = text_context(env.text);
        ASSERT_NE(lctx, nullptr);
        tarn_pos n_past = 0;
        n_media = 0;
        for (size_t k = 0; k < mtmd_input_chunks_size(chunks); k++) {
            const mtmd_input_chunk * c = mtmd_input_chunks_get(chunks, k);
            if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
                size_t n = 0;
                const tarn_token * t = mtmd_input_chunk_get_tokens_text(c, &n);
                ASSERT_EQ(decode_text(lctx.get(), std::vector<tarn_token>(t, t + n), n_past, false), 0);
                n_past += (tarn_pos) n;
                continue;
            }
            n_media++;
            ASSERT_EQ(mtmd_encode_chunk(&ctx, c), 0);
            const std::vector<float> rows = ctx.output_embd;
            const int32_t n = (int32_t) mtmd_input_chunk_get_n_tokens(c);
            // One row of k_width floats per token. Both ways read n rows from this buffer, so a
            // shorter one would be read past its end.
            ASSERT_EQ(rows.size(), (size_t) n * k_width);
            if (way == 0) {
                // Starts at a value no successful decode gives, so the check below proves that the
                // helper wrote it.
                tarn_pos after = -1;
                ASSERT_EQ(mtmd_helper_decode_media_chunk(&ctx, lctx.get(), c, rows.data(), n_past, 0, 512, &after,
                                                         nullptr, nullptr),
                          0);
                EXPECT_EQ(after, n_past + n);
                // The helper may have turned causal attention off for the picture; it has to be on
                // again before the next text chunk.
                EXPECT_TRUE(lctx->cparams.causal_attn);
            } else {
                // Asks the same question for each chunk, so the hand-built batch uses the
                // attention mode that the media context calls for.
                ASSERT_EQ(decode_rows(lctx.get(), rows.data(), n, n_past, mtmd_decode_use_non_causal(&ctx, c)), 0);
            }
            // In this layout each media token takes one position, so both ways advance by the
            // token count.
            n_past += n;
        }
        ASSERT_EQ(decode_text(lctx.get(), next, n_past, true), 0);
        const float * l = tarn_get_logits_ith(lctx.get(), -1);
        ASSERT_NE(l, nullptr);
        // Copied because the logits live in the context, which is freed at the end of this pass.
        logits[way].assign(l, l + tarn_vocab_n_tokens(tarn_model_get_vocab(env.text)));
    }
    EXPECT_EQ(n_media, 2);
    ASSERT_EQ(logits[0].size(), logits[1].size());
    for (size_t i = 0; i < logits[0].size(); i++) {
        ASSERT_NEAR(logits[0][i], logits[1][i], 1e-5f) << i;
    }
    mtmd_input_chunks_free(chunks);
}

// Runs the helper on chunks whose sizes are set by hand and with random rows, so no encoder is
// involved. Each table row gives the chunk, the start position and the batch limit, followed by
// the split, messages and end position expected.
TEST(MtmdDecodeMedia, SubBatchesPositionsAndStops) {
    media_env env("gemma3", true);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;

    // a picture of 300 tokens (non-causal) and a clip of 50 (causal)
    chunk_ptr img = image_chunk(ctx, 1);
    // The token count of this picture follows from the grid, 300 * 1, while the clip's count below
    // is a plain field.
    img->tokens_image->nx = 300;
    img->tokens_image->ny = 1;
    chunk_ptr aud = audio_chunk(ctx, 22, 2);
    aud->tokens_audio->n_tokens = 50;
    // Enough rows for the larger chunk; the clip reads just the first 50.
    const std::vector<float> rows = random_values(300 * k_width, 5);

    struct row {
        const char * what;
        const mtmd_input_chunk * chunk;
        tarn_pos n_past;
        int32_t n_batch;
        int32_t stop_with;
        std::vector<int32_t> sizes;
        tarn_pos first_pos;
        int32_t result;
        // -7 means that the helper must leave the caller's variable untouched.
        tarn_pos new_n_past;
        std::string first_message;
    };
    // With a limit of 128, 300 tokens split into 128 + 128 + 44 and end at 300. The clip's 50 fit
    // in one sub-batch and run from 10 to 60. In the last row the callback returns 5 after the
    // first sub-batch, so one size is seen and 5 comes back.
    const std::vector<row> rows_table = {
        {"300 image tokens",
         img.get(),
         0,
         128,
         0,
         {128, 128, 44},
         0,
         0,
         300,
         "decoding image batch 1/3, n_tokens_batch = 128\n"},
        {"audio at 10", aud.get(), 10, 128, 0, {50}, 10, 0, 60, "decoding audio batch 1/1, n_tokens_batch = 50\n"},
        {"callback stops", img.get(), 0, 128, 5, {128}, 0, 5, -7, "decoding image batch 1/3, n_tokens_batch = 128\n"},
    };
    for (const row & r : rows_table) {
        SCOPED_TRACE(r.what);
        // The context's own limit equals the n_batch of the table rows, so a full sub-batch just
        // fits.
        tctx_ptr lctx = text_context(env.text, 128);
        ASSERT_NE(lctx, nullptr);
        seen s;
        s.stop_with = r.stop_with;
        helper_log_lines log;
        tarn_pos after = -7;
        EXPECT_EQ(mtmd_helper_decode_media_chunk(&ctx, lctx.get(), r.chunk, rows.data(), r.n_past, 0, r.n_batch, &after,
                                                 record_view, &s),
                  r.result);
        EXPECT_EQ(after, r.new_n_past);
        EXPECT_EQ(s.sizes, r.sizes);
        // Holds for the stopped decode too: the early way out must also put causal attention back.
        EXPECT_TRUE(lctx->cparams.causal_attn);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines[0], r.first_message);
        // positions run on from n_past, and the views walk the rows in order
        ASSERT_EQ(s.pos.size(), 1u);
        for (size_t i = 0; i < s.pos[0].size(); i++) {
            ASSERT_EQ(s.pos[0][i], r.n_past + (tarn_pos) i) << i;
        }
        // Counts the rows of the sub-batches already seen. For the 300 tokens the views must start
        // at rows 0, 128 and 256 of the caller's array, which also shows that the rows weren't
        // copied.
        int32_t off = 0;
        for (size_t k = 0; k < s.sizes.size(); k++) {
            EXPECT_EQ(s.first_rows[k], rows.data() + (size_t) off * k_width);
            off += s.sizes[k];
        }
        if (r.stop_with != 0) {
            EXPECT_EQ(log.lines.back(), "post-decode callback failed\n");
            // the first sub-batch stays in the text model's memory
            EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(lctx.get()), 0), 127);
        }
    }

    // a text chunk is refused
    tctx_ptr lctx = text_context(env.text, 128);
    mtmd_input_chunk text_chunk;
    text_chunk.tokens_text = {1, 2};
    tarn_pos after = -7;
    // A new collector is needed here, since the one from the last table row left a silent callback
    // behind.
    helper_log_lines log;
    EXPECT_EQ(
        mtmd_helper_decode_media_chunk(&ctx, lctx.get(), &text_chunk, rows.data(), 0, 0, 128, &after, nullptr, nullptr),
        -1);
    // A refused chunk leaves the position as it was, so a caller can't mistake it for progress.
    EXPECT_EQ(after, -7);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0], "failed to decode chunk: input chunk not of image/audio type\n");
}

TEST(MtmdDecodeMedia, MropePositionsOfAPictureGrid) {
    // the embedding batch alone: a 4 x 3 grid at 10 under the M-RoPE layout
    media_env env("gemma3", false);
    ASSERT_NE(env.ctx, nullptr);
    chunk_ptr img = image_chunk(*env.ctx, 1, MTMD_POS_TYPE_MROPE);
    img->tokens_image->nx = 4;
    img->tokens_image->ny = 3;
    const mtmd_image_tokens * it = mtmd_input_chunk_get_tokens_image(img.get());
    ASSERT_EQ(mtmd_image_tokens_get_n_tokens(it), 12u);
    const std::vector<float> rows = random_values(12 * k_width, 5);
    // Holds 12 tokens with 4 position components, so b.pos has 48 entries: a block of 12 for each
    // component.
    mtmd_helper_embd_batch b(rows.data(), 12, 4, k_width);
    for (int32_t i = 0; i < 12; i++) {
        const mtmd_image_token_pos p = mtmd_image_tokens_get_pos(it, 10, i);
        // The blocks follow the order t, y, x, z. Token 7 of the 4-wide grid lies in row 1, column
        // 3, so it gets t = 10, y = 11, x = 13 and z = 0.
        b.pos[(size_t) i] = p.t;
        b.pos[12 + (size_t) i] = p.y;
        b.pos[24 + (size_t) i] = p.x;
        b.pos[36 + (size_t) i] = p.z;
    }
    mtmd_helper_embd_view v{};
    mtmd_helper_embd_batch_copy_range(b, v, 0, 12);
    for (int32_t i = 0; i < 12; i++) {
        EXPECT_EQ(v.pos[i], 10) << i;
        EXPECT_EQ(v.pos[12 + i], 10 + i / 4) << i;
        EXPECT_EQ(v.pos[24 + i], 10 + i % 4) << i;
        EXPECT_EQ(v.pos[36 + i], 0) << i;
    }
    // The picture holds 12 tokens but moves the text position on by only 4, the longer side of the
    // grid.
    EXPECT_EQ(mtmd_input_chunk_get_n_pos(img.get()), 4);
    // a range of the middle: positions start at its first token, rows at its first row
    mtmd_helper_embd_batch_copy_range(b, v, 5, 3);
    EXPECT_EQ(v.n_tokens, 3);
    EXPECT_EQ(v.embd, rows.data() + 5 * k_width);
    EXPECT_EQ(v.pos[3], 10 + 5 / 4);
    EXPECT_EQ(v.pos[6], 10 + 5 % 4);
    // Overwrites the grid positions with a plain run from 20 in all four components and sets
    // sequence 3. The view of two tokens then holds 20, 21 four times over.
    mtmd_helper_embd_batch_set_text_pos(b, 20, 3);
    mtmd_helper_embd_batch_copy_range(b, v, 0, 2);
    EXPECT_EQ(v.seq_id, 3);
    EXPECT_EQ(std::vector<tarn_pos>(v.pos, v.pos + 8), (std::vector<tarn_pos>{20, 21, 20, 21, 20, 21, 20, 21}));
}

// A 4 x 3 picture under M-RoPE at 10 through the helper into a qwen2vl text model: the positions
// are (10, 10 + i / 4, 10 + i mod 4, 0), the next text starts at 14, and the logits after it
// equal those of the same rows fed by hand at those positions.
TEST(MtmdDecodeMedia, MropePictureIntoAQwen2vlModel) {
    media_env env("qwen2vl_merger", false, true);
    ASSERT_NE(env.text, nullptr);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;
    ASSERT_TRUE(mtmd_decode_use_mrope(&ctx));
    chunk_ptr img = image_chunk(ctx, 1, MTMD_POS_TYPE_MROPE);
    img->tokens_image->nx = 4;
    img->tokens_image->ny = 3;
    img->tokens_image->batch_f32.entries.resize(1);
    ASSERT_EQ(mtmd_input_chunk_get_n_tokens(img.get()), 12u);
    const std::vector<float> rows = random_values(12 * k_width, 9);
    const std::vector<tarn_token> before = tokenize_text(env.text, "look at this picture of");
    // head.back() below needs at least one token.
    ASSERT_EQ(before.size() >= 1, true);
    const tarn_pos n_past = 10;
    std::vector<tarn_token> head(before.begin(), before.end());
    // Cut or padded with its last token to exactly 10 entries, so the text fills positions 0 to 9
    // and the picture starts right after it at 10.
    head.resize(10, head.back());
    const std::vector<tarn_token> next = tokenize_text(env.text, " next");

    std::vector<float> logits[2];
    for (int way = 0; way < 2; way++) {
        SCOPED_TRACE(way == 0 ? "helper" : "hand-built");
        tctx_ptr lctx = text_context(env.text, 128);
        ASSERT_NE(lctx, nullptr);
        ASSERT_EQ(decode_text(lctx.get(), head, 0, false), 0);
        tarn_pos after = -1;
        if (way == 0) {
            seen s;
            // 12 tokens stay under the limit of 128, so the callback runs once and its positions
            // cover the whole picture.
            ASSERT_EQ(mtmd_helper_decode_media_chunk(&ctx, lctx.get(), img.get(), rows.data(), n_past, 0, 128, &after,
                                                     record_view, &s),
                      0);
            ASSERT_EQ(s.pos.size(), 4u);
            for (int32_t i = 0; i < 12; i++) {
                EXPECT_EQ(s.pos[0][(size_t) i], 10) << i;
                EXPECT_EQ(s.pos[1][(size_t) i], 10 + i / 4) << i;
                EXPECT_EQ(s.pos[2][(size_t) i], 10 + i % 4) << i;
                EXPECT_EQ(s.pos[3][(size_t) i], 0) << i;
            }
        } else {
            tarn_batch_ext * b = tarn_batch_ext_init(lctx.get());
            for (int32_t i = 0; i < 12; i++) {
                const tarn_batch_ext_embd e = {rows.data() + (size_t) i * k_width, 1, (uint64_t) k_width};
                const int32_t idx = tarn_batch_ext_add_embd(b, 0, e);
                // Token 6, for example, gets {10, 11, 12, 0}: row 1, column 2 of the grid.
                const tarn_pos p[4] = {10, 10 + i / 4, 10 + i % 4, 0};
                tarn_batch_ext_set_pos_multi(b, idx, p);
            }
            ASSERT_EQ(tarn_process(lctx.get(), 1, b), 0);
            tarn_batch_ext_free(b);
            // Computes by hand what the helper reports in the other pass: 10 + 4 = 14, not 10 +
            // 12.
            after = n_past + mtmd_input_chunk_get_n_pos(img.get());
        }
        EXPECT_EQ(after, 14);
        // text after the picture: all four components equal
        tarn_batch_ext * b = tarn_batch_ext_init(lctx.get());
        for (size_t i = 0; i < next.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b, 0, next[i]);
            // A token entry is given a single position, unlike the embedding entries above, which
            // get one value per component.
            const tarn_pos p = after + (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b, idx, &p);
            tarn_batch_ext_set_output(b, idx, i + 1 == next.size());
        }
        ASSERT_EQ(tarn_process(lctx.get(), 1, b), 0);
        tarn_batch_ext_free(b);
        const float * l = tarn_get_logits_ith(lctx.get(), -1);
        ASSERT_NE(l, nullptr);
        logits[way].assign(l, l + tarn_vocab_n_tokens(tarn_model_get_vocab(env.text)));
    }
    for (size_t i = 0; i < logits[0].size(); i++) {
        ASSERT_NEAR(logits[0][i], logits[1][i], 1e-5f) << i;
    }
}

// Each call breaks one precondition and must abort with the text of the failed check.
TEST(MtmdDecodeMediaDeath, RangesOutsideTheBatchStop) {
    // In this style the child process runs the test binary again from the start instead of going
    // on from a fork, which matters when threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> rows(4 * k_width, 0.0f);
    mtmd_helper_embd_batch b(rows.data(), 4, 1, k_width);
    mtmd_helper_embd_view v{};
    // Two plus three ends at 5, one past the 4 tokens. The plus sign is escaped because the
    // expected text is a regular expression.
    EXPECT_DEATH(mtmd_helper_embd_batch_copy_range(b, v, 2, 3), "offset >= 0 && n > 0 && offset \\+ n <= n_tokens");
    // The batch was built with one component, while text positions need all four.
    EXPECT_DEATH(mtmd_helper_embd_batch_set_text_pos(b, 0, 0), "n_pos_per_embd == 4");
    EXPECT_DEATH(mtmd_helper_embd_batch(rows.data(), 0, 1, k_width),
                 "n_tokens > 0 && n_pos_per_embd > 0 && n_mmproj_embd > 0");
}

// Changes the projector types and the delay setting of one loaded environment row by row and
// compares the whole capability record, so no separate model is needed for each case.
TEST(MtmdHelperCaps, FromTheContextAndTheTextModel) {
    media_env env("gemma3", true);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;
    // The rows with a generator expect chat to be false, which rests on the model having no
    // template.
    ASSERT_EQ(tarn_model_chat_template(env.text, nullptr), nullptr);   // the tiny model has none
    // Kept for the rows that use -1 and for putting the type back at the end.
    const int32_t audio_type = ctx.model_a->proj_type;

    struct row {
        const char * what;
        bool with_ctx;
        uint32_t realtime_delay;
        int32_t audio_type;   // -1: the file's
        int32_t gen_type;     // -1: no generator
        // completion, vision, audio, video, audio_stream, moshi_duplex, chat, gen_audio, qwen3tts/pockettts
        std::vector<bool> want;
    };
    // A realtime delay or a generator turns completion off. The Moshi input type alone gives
    // audio_stream; moshi_duplex needs the Moshi generator as well. The last flag is true for the
    // two TTS generators but not for Moshi's.
    const std::vector<row> rows = {
        {"no context", false, 0, -1, -1, {true, false, false, false, false, false, true, false, false}},
        {"picture and clip", true, 0, -1, -1, {true, true, true, true, false, false, true, false, false}},
        {"realtime-delay model", true, 3, -1, -1, {false, true, true, true, false, false, true, false, false}},
        {"generator without chat template",
         true,
         0,
         -1,
         PROJECTOR_TYPE_QWEN3TTS_GEN,
         {false, true, true, true, false, false, false, true, true}},
        {"pockettts generator",
         true,
         0,
         -1,
         PROJECTOR_TYPE_POCKETTTS_GEN,
         {false, true, true, true, false, false, false, true, true}},
        {"moshi duplex",
         true,
         0,
         PROJECTOR_TYPE_MOSHI,
         PROJECTOR_TYPE_MOSHI_GEN,
         {false, true, true, true, true, true, false, true, false}},
        {"moshi generator without streaming input",
         true,
         0,
         -1,
         PROJECTOR_TYPE_MOSHI_GEN,
         {false, true, true, true, false, false, false, true, false}},
        {"streaming input without generator",
         true,
         0,
         PROJECTOR_TYPE_MOSHI,
         -1,
         {true, true, true, true, true, false, true, false, false}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // The delay, the audio type and the generator are all set anew for each row, so no row
        // depends on the one before it.
        env.text->hparams.realtime_delay_tokens = r.realtime_delay;
        ctx.model_a->proj_type = r.audio_type >= 0 ? (projector_type) r.audio_type : (projector_type) audio_type;
        ctx.model_gen.reset();
        if (r.gen_type >= 0) {
            // An empty model with just its type set is enough here, as no generator is run.
            ctx.model_gen = std::make_unique<mtmd_model>();
            ctx.model_gen->proj_type = (projector_type) r.gen_type;
        }
        const mtmd_helper_caps c = mtmd_helper_get_caps(env.text, r.with_ctx ? &ctx : nullptr);
        // The order must match that of `want`, because the two lists are compared by position.
        const std::vector<bool> got = {c.completion, c.vision,       c.audio,
                                       c.video,      c.audio_stream, c.moshi_duplex,
                                       c.chat,       c.gen_audio,    c.gen_audio_qwen3tts_pockettts};
        EXPECT_EQ(got, r.want);
    }
    // Puts back the delay and audio type and drops the stand-alone generator before the
    // environment is torn down.
    env.text->hparams.realtime_delay_tokens = 0;
    ctx.model_a->proj_type = (projector_type) audio_type;
    ctx.model_gen.reset();
}

}   // namespace
