// Encoding media chunks into embedding rows: single chunks against the encoder run directly,
// media batches against single encodes, the add rules, the output lookup, chunks without data,
// audio tracks encoded once, and encodes from two threads on one context.
#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"
#include "context/mtmd-encode.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"

#include "mtmd-media-env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::audio_chunk;
using tarn_test::batch_ptr;
using tarn_test::chunk_ptr;
using tarn_test::g_nodes;
using tarn_test::image_chunk;
using tarn_test::k_width;
using tarn_test::media_env;
using tarn_test::mel_entry;
using tarn_test::mtmd_log_lines;

// googletest takes ownership of the registered environment and deletes it itself, so k_quiet must
// not be freed. Registration happens during static initialisation, before the tests run.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

// Leaves `type` at its default, which the callers rely on being text: the encode test expects the
// text warning for this chunk and the add rules expect a refusal.
chunk_ptr text_chunk() {
    chunk_ptr c(new mtmd_input_chunk);
    c->tokens_text = {1, 2, 3};
    return c;
}

// The encoder run directly on the chunk's entries, outside the chunk code.
std::vector<float> direct_encode(mtmd_subctx & sub, const mtmd_image_f32_batch & batch, size_t n_rows) {
    // The encoder gets a local copy, so the chunk's own entries stay out of its reach and can be
    // encoded again by the caller.
    mtmd_image_f32_batch b = batch;
    std::vector<float> out(n_rows * (size_t) k_width);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function returning a vector.
    EXPECT_TRUE(sub.encode_simple(1, b, out));
    return out;
}

// The length comes from `want` alone, so `got` must point to at least that many floats. A failed
// ASSERT leaves only this helper, not the calling test. The tolerance mixes absolute and relative
// parts: for an expected 10 it is 0.0001 + 0.001 = 0.0011.
void expect_rows_near(const float * got, const std::vector<float> & want, const std::string & what) {
    // An empty expectation would skip the loop and pass without comparing a single value.
    ASSERT_FALSE(want.empty()) << what;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 1e-4f + 1e-4f * std::fabs(want[i])) << what << " at " << i;
    }
}

TEST(MtmdEncode, ChunksBecomeTheEncodersRows) {
    media_env env("gemma3", true);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;
    EXPECT_EQ(mtmd_n_mmproj_embd(&ctx), k_width);

    const chunk_ptr img = image_chunk(ctx, 1);
    ASSERT_EQ(mtmd_encode_chunk(&ctx, img.get()), 0);
    const size_t n_img = mtmd_input_chunk_get_n_tokens(img.get());
    expect_rows_near(mtmd_get_output_embd(&ctx), direct_encode(*ctx.ctx_v, img->tokens_image->batch_f32, n_img),
                     "image");
    // The row comparison reads only the expected number of floats, so surplus rows in the context
    // would go unseen without this size check.
    EXPECT_EQ(ctx.output_embd.size(), n_img * k_width);

    const chunk_ptr aud = audio_chunk(ctx, 22, 2);
    ASSERT_EQ(mtmd_encode_chunk(&ctx, aud.get()), 0);
    const size_t n_aud = mtmd_input_chunk_get_n_tokens(aud.get());
    expect_rows_near(mtmd_get_output_embd(&ctx), direct_encode(*ctx.ctx_a, aud->tokens_audio->batch_f32, n_aud),
                     "audio");

    // a text chunk leaves the rows as they were and still clears the reference data
    const std::vector<float> before = ctx.output_embd;
    // Planted by hand, so that the clearing is visible even though nothing in this test fills the
    // reference data.
    ctx.ref_data.tokens = {1, 2};
    mtmd_log_lines log;
    EXPECT_EQ(mtmd_encode_chunk(&ctx, text_chunk().get()), 0);
    EXPECT_TRUE(log.has("mtmd_encode_chunk has no effect for text chunks\n", NABLA_LOG_LEVEL_WARN));
    EXPECT_EQ(ctx.output_embd, before);
    EXPECT_TRUE(ctx.ref_data.tokens.empty());
}

// Each context lacks one of the two encoders, so the chunk made by one is what the other cannot
// encode. The reloaded chunks then cover the opposite case, where the encoder exists but the data
// does not.
TEST(MtmdEncode, MissingEncodersAndChunksWithoutData) {
    media_env v("gemma3", false);
    media_env a("", true);
    ASSERT_NE(v.ctx, nullptr);
    ASSERT_NE(a.ctx, nullptr);
    const chunk_ptr img = image_chunk(*v.ctx, 3);
    const chunk_ptr aud = audio_chunk(*a.ctx, 22, 4);

    // a chunk round-tripped through its serial form carries no pixels or mel values
    const auto reloaded = [](const mtmd_input_chunk & c) {
        // Saving takes two calls: the first, with a null buffer, only reports the size, and the
        // second fills a buffer of exactly that many bytes.
        size_t size = 0;
        EXPECT_EQ(mtmd_input_chunk_save(&c, nullptr, 0, &size), 0);
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(mtmd_input_chunk_save(&c, bytes.data(), bytes.size(), &size), 0);
        return chunk_ptr(mtmd_input_chunk_load(bytes.data(), bytes.size()));
    };
    const chunk_ptr img_blob = reloaded(*img);
    const chunk_ptr aud_blob = reloaded(*aud);
    ASSERT_NE(img_blob, nullptr);
    ASSERT_NE(aud_blob, nullptr);
    EXPECT_TRUE(mtmd_image_tokens_is_placeholder(*img_blob->tokens_image));
    EXPECT_TRUE(mtmd_audio_tokens_is_placeholder(*aud_blob->tokens_audio));
    EXPECT_FALSE(mtmd_image_tokens_is_placeholder(*img->tokens_image));
    EXPECT_FALSE(mtmd_audio_tokens_is_placeholder(*aud->tokens_audio));

    // The pointers are borrowed from the chunk and context owners above, which have to outlive the
    // table.
    struct row {
        const char * what;
        mtmd_context * ctx;
        const mtmd_input_chunk * chunk;
        std::string message;
    };
    const std::vector<row> rows = {
        {"image on audio only", a.ctx.get(), img.get(),
         "mtmd_encode_chunk_impl: model does not support vision input\n"},
        {"audio on vision only", v.ctx.get(), aud.get(),
         "mtmd_encode_chunk_impl: model does not support audio input\n"},
        {"image from blob", v.ctx.get(), img_blob.get(), "mtmd_encode_chunk_impl: image tokens batch is placeholder\n"},
        {"audio from blob", a.ctx.get(), aud_blob.get(), "mtmd_encode_chunk_impl: audio tokens batch is placeholder\n"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        mtmd_log_lines log;
        // Snapshot of the node counter. If it still has this value after the call, no encoder
        // graph ran, so the refusal came before any computation.
        const int64_t nodes = g_nodes;
        EXPECT_EQ(mtmd_encode_chunk(r.ctx, r.chunk), 1);
        EXPECT_TRUE(log.has(r.message, NABLA_LOG_LEVEL_ERROR));
        EXPECT_EQ(g_nodes.load(), nodes) << "the encoder ran";
        // a batch refuses them before any encode too
        batch_ptr b(mtmd_batch_init(r.ctx));
        // The batch may refuse at either of two points: when the chunk is added, or, for a
        // placeholder that was let in, when the batch is encoded. Only the second case has an
        // encode result to check.
        if (mtmd_batch_add_chunk(b.get(), r.chunk) == 0) {
            EXPECT_EQ(mtmd_batch_encode(b.get()), 1);
            EXPECT_TRUE(log.has("mtmd_batch_encode_impl: chunk is placeholder\n", NABLA_LOG_LEVEL_ERROR));
        }
        EXPECT_EQ(g_nodes.load(), nodes) << "the encoder ran";
    }

    // With neither model loaded there is no embedding width to report, and the query throws
    // instead of returning a number.
    mtmd_context empty;
    EXPECT_THROW(mtmd_n_mmproj_embd(&empty), std::runtime_error);
}

// Two chunks share one track by offset and count. The first encode must run the whole track and
// keep its rows, so that the second only copies its part from the cache.
TEST(MtmdEncode, AudioTrackIsEncodedOnceAndSliced) {
    media_env env("", true);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;
    auto track = std::make_shared<mtmd_audio_track>();
    track->batch_f32.is_audio = true;
    track->batch_f32.entries.push_back(mel_entry(24, 9));
    track->n_tokens_total = mtmd_model_n_output_tokens(*ctx.model_a, track->batch_f32.entries[0]);
    // With at least 2 rows both halves hold something: a total of 3 splits into 1 and 2.
    ASSERT_GE(track->n_tokens_total, 2);
    const std::vector<float> whole = direct_encode(*ctx.ctx_a, track->batch_f32, (size_t) track->n_tokens_total);

    const uint32_t split = (uint32_t) track->n_tokens_total / 2;
    // Builds a chunk without entries of its own: it names `n` rows of the shared track, starting
    // at row `offset`. The shared pointer keeps the track alive for as long as a slice refers to
    // it.
    const auto track_slice = [&](uint32_t offset, uint32_t n) {
        chunk_ptr c(new mtmd_input_chunk);
        c->type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
        c->tokens_audio = std::make_unique<mtmd_audio_tokens>();
        c->tokens_audio->n_tokens = n;
        c->tokens_audio->audio_track = track;
        c->tokens_audio->track_offset = offset;
        return c;
    };
    const chunk_ptr first = track_slice(0, split);
    const chunk_ptr second = track_slice(split, (uint32_t) track->n_tokens_total - split);

    // a failing encoder (entries of two sizes) leaves the cache empty; a retry fills it
    track->batch_f32.entries.push_back(mel_entry(20, 10));
    track->batch_f32.is_audio = false;
    EXPECT_EQ(mtmd_encode_chunk(&ctx, first.get()), 1);
    EXPECT_TRUE(track->embd_cache.empty());
    // The batch has to be back to its single entry before the retry, since the cache is compared
    // with `whole`, which was computed from that entry alone.
    track->batch_f32.entries.pop_back();
    track->batch_f32.is_audio = true;

    ASSERT_EQ(mtmd_encode_chunk(&ctx, first.get()), 0);
    std::vector<float> joined = ctx.output_embd;
    // Only the slice's own rows reach the context, although the cache filled by the same call
    // holds the complete track.
    EXPECT_EQ(joined.size(), (size_t) split * k_width);
    expect_rows_near(track->embd_cache.data(), whole, "cache");

    // the second slice comes from the cache: no encoder run, even without the encoder
    const int64_t nodes = g_nodes;
    // With `ctx_a` null, a successful encode can only have come from the cached rows. The encoder
    // is put back afterwards for the last case.
    std::unique_ptr<mtmd_subctx> saved = std::move(ctx.ctx_a);
    ASSERT_EQ(mtmd_encode_chunk(&ctx, second.get()), 0);
    ctx.ctx_a = std::move(saved);
    EXPECT_EQ(g_nodes.load(), nodes);
    joined.insert(joined.end(), ctx.output_embd.begin(), ctx.output_embd.end());
    expect_rows_near(joined.data(), whole, "slices joined");

    // a slice claiming rows past the track's end is refused
    const chunk_ptr past = track_slice(split, (uint32_t) track->n_tokens_total);
    // The slice asks for rows up to split + total, which is `split` rows too many. For a total of
    // 6 that is rows 3 to 8 of a track ending at row 5.
    EXPECT_EQ(mtmd_encode_chunk(&ctx, past.get()), 1);
}

TEST(MtmdBatch, EqualImagesEncodeTogetherLikeSingly) {
    media_env env("internvl", false);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;
    std::vector<chunk_ptr> imgs;
    for (uint32_t s = 0; s < 3; s++) {
        imgs.push_back(image_chunk(ctx, 20 + s));
    }
    const size_t n = mtmd_input_chunk_get_n_tokens(imgs[0].get());
    // Exactly the three images' tokens: a sum equal to the limit is still accepted, one token less
    // would refuse the third image.
    ctx.batch_max_tokens = (int32_t) (3 * n);
    batch_ptr b(mtmd_batch_init(&ctx));
    {
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_batch_get_output_embd(b.get(), imgs[0].get()), nullptr);
        EXPECT_TRUE(log.has("mtmd_batch_get_output_embd: batch has not been encoded yet\n", NABLA_LOG_LEVEL_ERROR));
    }
    for (const chunk_ptr & c : imgs) {
        ASSERT_EQ(mtmd_batch_add_chunk(b.get(), c.get()), 0);
    }
    ASSERT_EQ(mtmd_batch_encode(b.get()), 0);
    const float * first = mtmd_batch_get_output_embd(b.get(), imgs[0].get());
    ASSERT_NE(first, nullptr);
    for (size_t k = 0; k < imgs.size(); k++) {
        const float * rows = mtmd_batch_get_output_embd(b.get(), imgs[k].get());
        // The rows lie in one block in the order of adding, so image k starts k * n rows, or k * n
        // * k_width floats, after the first.
        EXPECT_EQ(rows, first + k * n * k_width);
        // The single encode fills `ctx.output_embd` while `rows` still points into the batch's
        // result, so the two must not share storage for this comparison to mean anything.
        ASSERT_EQ(mtmd_encode_chunk(&ctx, imgs[k].get()), 0);
        expect_rows_near(rows, ctx.output_embd, "image " + std::to_string(k));
    }
    const chunk_ptr foreign = image_chunk(ctx, 99);
    // A chunk that was not added has no rows in this batch, even though it is of the same kind as
    // those that were.
    EXPECT_EQ(mtmd_batch_get_output_embd(b.get(), foreign.get()), nullptr);

    mtmd_log_lines log;
    batch_ptr empty(mtmd_batch_init(&ctx));
    EXPECT_EQ(mtmd_batch_encode(empty.get()), 1);
    EXPECT_TRUE(log.has("mtmd_batch_encode_impl: batch is empty\n", NABLA_LOG_LEVEL_ERROR));
    mtmd_batch_free(nullptr);
}

// As the table shows, adding returns 0 when the chunk is taken, 1 when it cannot be encoded by
// this context at all, 2 when the batch has no room for it, and 3 when it does not match the
// chunks already in the batch.
TEST(MtmdBatch, AddRules) {
    media_env both("internvl", true);
    media_env aonly("", true);
    ASSERT_NE(both.ctx, nullptr);
    ASSERT_NE(aonly.ctx, nullptr);
    mtmd_context & ctx = *both.ctx;
    const chunk_ptr a = image_chunk(ctx, 1);
    const chunk_ptr b = image_chunk(ctx, 2);
    const int32_t n = (int32_t) mtmd_input_chunk_get_n_tokens(a.get());
    // the same token count laid out on another grid
    chunk_ptr other_nx = image_chunk(ctx, 3);
    // 1 x n keeps the product, so the token total stays within the limit and the refusal can only
    // come from the differing grid.
    other_nx->tokens_image->nx = 1;
    other_nx->tokens_image->ny = (uint32_t) n;
    const chunk_ptr other_pos = image_chunk(ctx, 4, MTMD_POS_TYPE_MROPE);
    const chunk_ptr g1 = image_chunk(ctx, 5, MTMD_POS_TYPE_GROUPED);
    const chunk_ptr g2 = image_chunk(ctx, 6, MTMD_POS_TYPE_GROUPED);
    const chunk_ptr aud = audio_chunk(ctx, 22, 7);
    const chunk_ptr aud2 = audio_chunk(ctx, 22, 8);
    const chunk_ptr txt = text_chunk();

    // `want[k]` is the result of adding `chunks[k]`, so both lists need the same length.
    struct row {
        const char * what;
        mtmd_context * ctx;
        int32_t limit;
        bool unlimited;
        std::vector<const mtmd_input_chunk *> chunks;
        std::vector<int32_t> want;
    };
    mtmd_context * c = &ctx;
    // The limit does not apply to the first chunk: it is accepted at a limit of 1 however many
    // tokens it has. For two images of n tokens, 2n fits and 2n - 1 gives code 2.
    const std::vector<row> rows = {
        {"first always accepted", c, 1, true, {a.get()}, {0}},
        {"nx differs", c, 2 * n, true, {a.get(), other_nx.get()}, {0, 3}},
        {"position type differs", c, 2 * n, true, {a.get(), other_pos.get()}, {0, 3}},
        {"sum at the limit", c, 2 * n, true, {a.get(), b.get()}, {0, 0}},
        {"one token more", c, 2 * n - 1, true, {a.get(), b.get()}, {0, 2}},
        {"encoder takes one at a time", c, 2 * n, false, {a.get(), b.get()}, {0, 2}},
        {"grouped after grouped", c, 4 * n, true, {g1.get(), g2.get()}, {0, 3}},
        {"grouped after plain", c, 4 * n, true, {a.get(), g1.get()}, {0, 3}},
        {"audio after an image", c, 4 * n, true, {a.get(), aud.get()}, {0, 3}},
        {"image after audio", c, 4 * n, true, {aud.get(), a.get()}, {0, 3}},
        {"text refused", c, 4 * n, true, {txt.get()}, {1}},
        {"image without a vision encoder", aonly.ctx.get(), 4 * n, true, {a.get()}, {1}},
        {"audio alone", c, 4 * n, true, {aud.get()}, {0}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share their contexts, so the limit and the encoder flags are set anew before
        // each batch instead of relying on the previous row.
        r.ctx->batch_max_tokens = r.limit;
        // The audio-only context has no vision encoder to set a flag on.
        if (r.ctx->ctx_v) {
            r.ctx->ctx_v->batch_unlimited = r.unlimited;
        }
        if (r.ctx->ctx_a) {
            r.ctx->ctx_a->batch_unlimited = true;
        }
        batch_ptr batch(mtmd_batch_init(r.ctx));
        for (size_t k = 0; k < r.chunks.size(); k++) {
            EXPECT_EQ(mtmd_batch_add_chunk(batch.get(), r.chunks[k]), r.want[k]) << "chunk " << k;
        }
    }
    (void) aud2;
    // An encoder taking one image at a time gives code 2 as well. With this flag set, the refusal
    // below comes from the token limit.
    ctx.ctx_v->batch_unlimited = true;
    // a refused chunk leaves the batch as it was: encoding gives the first chunk's rows only
    ctx.batch_max_tokens = n;
    batch_ptr batch(mtmd_batch_init(&ctx));
    ASSERT_EQ(mtmd_batch_add_chunk(batch.get(), a.get()), 0);
    ASSERT_EQ(mtmd_batch_add_chunk(batch.get(), b.get()), 2);
    ASSERT_EQ(mtmd_batch_encode(batch.get()), 0);
    EXPECT_EQ(mtmd_batch_get_output_embd(batch.get(), b.get()), nullptr);
    ASSERT_EQ(mtmd_encode_chunk(&ctx, a.get()), 0);
    expect_rows_near(mtmd_batch_get_output_embd(batch.get(), a.get()), ctx.output_embd, "first chunk");
}

// Encodes on one context hold its lock: two threads each get their own chunk's rows.
TEST(MtmdEncode, TwoThreadsOnOneContextSerialise) {
    media_env env("internvl", false);
    ASSERT_NE(env.ctx, nullptr);
    mtmd_context & ctx = *env.ctx;
    const chunk_ptr c0 = image_chunk(ctx, 41);
    const chunk_ptr c1 = image_chunk(ctx, 42);
    const size_t n = mtmd_input_chunk_get_n_tokens(c0.get());
    // Both references are computed before the threads start, because these direct encoder runs do
    // not go through the context's encode functions.
    const std::vector<float> want0 = direct_encode(*ctx.ctx_v, c0->tokens_image->batch_f32, n);
    const std::vector<float> want1 = direct_encode(*ctx.ctx_v, c1->tokens_image->batch_f32, n);
    // The result is reported through `ok` instead of assertions. Each thread writes its own flag,
    // and once it is false the short-circuit keeps later rounds from adding or encoding.
    const auto run = [&](const mtmd_input_chunk * c, const std::vector<float> * want, bool * ok) {
        for (int i = 0; i < 4; i++) {
            batch_ptr b(mtmd_batch_init(&ctx));
            *ok = *ok && mtmd_batch_add_chunk(b.get(), c) == 0 && mtmd_batch_encode(b.get()) == 0;
            const float * rows = *ok ? mtmd_batch_get_output_embd(b.get(), c) : nullptr;
            for (size_t k = 0; rows != nullptr && k < want->size(); k++) {
                *ok = *ok && std::fabs(rows[k] - (*want)[k]) <= 1e-4f + 1e-4f * std::fabs((*want)[k]);
            }
        }
    };
    bool ok0 = true;
    bool ok1 = true;
    std::thread t0(run, c0.get(), &want0, &ok0);
    std::thread t1(run, c1.get(), &want1, &ok1);
    // The flags are plain bools and may be read only after both joins.
    t0.join();
    t1.join();
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(ok1);
}

}   // namespace
