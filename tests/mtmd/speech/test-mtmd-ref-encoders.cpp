// Reference-voice encoding for fish_s2 and qwen3tts through mtmd_encode_chunk, over stand-in
// encoder graphs whose codes are the argmax of known logits: the chunk's rows, the codes kept as
// the context's reference data (frame-major), and the refusals that leave no reference behind.
#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "gen-context.h"
#include "gen-graph-model.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "stub-graph.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The initializer runs before main, so the environment is in place when the tests start.
// Googletest takes ownership of the pointer, which is why nothing here deletes it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

constexpr int64_t k_width = 6;   // the backbone's row width
constexpr int64_t k_vocab = 9;   // codes per codebook

// Frame-major codes of `groups` codebooks over n frames: the argmax of each frame's logits.
std::vector<int32_t> argmax_codes(const std::vector<std::vector<float>> & logits, int64_t n) {
    std::vector<int32_t> codes;
    // Frames are the outer loop and codebooks the inner one, so code q of frame f lands at f *
    // groups + q. With 3 groups, group 1 of frame 2 is element 7.
    for (int64_t f = 0; f < n; ++f) {
        for (const std::vector<float> & l : logits) {
            int32_t best = 0;
            for (int32_t v = 1; v < k_vocab; ++v) {
                // The strict comparison keeps the lowest index on a tie. Frame f's logits start at
                // f * k_vocab, for instance at 18 for frame 2.
                best = l[(size_t) (f * k_vocab + v)] > l[(size_t) (f * k_vocab + best)] ? v : best;
            }
            codes.push_back(best);
        }
    }
    return codes;
}

// Adds `groups` logit tables of n frames to m, distinct per group so that a swap shows.
std::vector<std::vector<float>> add_logits(gen_graph_model & m, int64_t groups, int64_t n, uint64_t seed) {
    std::vector<std::vector<float>> all;
    for (int64_t q = 0; q < groups; ++q) {
        all.push_back(random_uniform((size_t) (k_vocab * n), -1.0f, 1.0f, seed + (uint64_t) q));
        // The tables are numbered from 0 without gaps, because code_outputs stops at the first
        // number it can't find. k_vocab is the inner dimension, so a frame's logits lie side by
        // side, as argmax_codes reads them.
        m.add("stub.logits." + std::to_string(q), {k_vocab, n}, all.back());
    }
    return all;
}

// "out_ref_code_<q>" for each of the model's logit tables, added to the graph before its rows.
void code_outputs(mtmd_graph & g) {
    // The loop has no bound of its own: the number of code outputs follows from the tables in the
    // model. With four tables it finds 0 to 3 and breaks at 4; with none it adds nothing.
    for (int q = 0;; ++q) {
        const auto it = g.model.named_tensors.find("stub.logits." + std::to_string(q));
        if (it == g.model.named_tensors.end()) {
            break;
        }
        nabla_tensor * c = nabla_argmax(g.ctx0, it->second);
        nabla_set_name(c, ("out_ref_code_" + std::to_string(q)).c_str());
        nabla_set_output(c);
        // The rows don't depend on the codes, so expanding the graph from the rows alone would not
        // reach this node. It has to be added by itself.
        nabla_graph_expand(g.gf, c);
    }
}

// A copy of one of the model's tensors, as a node of the graph.
nabla_tensor * node_of(mtmd_graph & g, const char * name) {
    // Scaling by 1 leaves the values as they were, which lets the tests compare the output rows
    // with exact equality. A name the model lacks makes at() throw.
    return nabla_scale(g.ctx0, g.model.named_tensors.at(name), 1.0f);
}

// The token count is passed apart from the entries and is not checked against them, so a test can
// ask for a count that doesn't fit the rows.
std::unique_ptr<mtmd_input_chunk> audio_chunk(uint32_t n_tokens, const std::vector<int64_t> & entry_frames) {
    auto c = std::make_unique<mtmd_input_chunk>();
    c->type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
    c->tokens_audio = std::make_unique<mtmd_audio_tokens>();
    c->tokens_audio->n_tokens = n_tokens;
    c->tokens_audio->batch_f32.is_audio = true;
    for (const int64_t frames : entry_frames) {
        mtmd_image_f32 e;
        e.size_x = (int) frames;
        e.size_y = 4;
        // Entries share one seed and their values don't affect the results: the encoder graphs in
        // these tests compute from model tensors and read no audio.
        e.buf = random_uniform((size_t) (frames * 4), -1.0f, 1.0f, 5);
        c->tokens_audio->batch_f32.entries.push_back(e);
    }
    return c;
}

// A context whose audio encoder is the speaker-encoder model m, beside a generator model.
struct speaker_context {
    std::unique_ptr<mtmd_context> ctx;
    // Refers to the model that ctx owns through model_a, so it is valid only while that model
    // stays in place. It must be declared after ctx, since its initializer stores the model
    // through ctx.
    mtmd_model & speaker;

    // Moves the model out of m, so whatever a test sets on m.model has to be set before this call.
    // The encoder's stub builder must be registered by then too.
    speaker_context(gen_graph_model & gen, gen_graph_model & m) :
        ctx(gen_context_over(gen)), speaker(*(ctx->model_a = std::make_unique<mtmd_model>(std::move(m.model)))) {
        ctx->ctx_a = std::make_unique<mtmd_subctx>(speaker, *ctx->backends, mtmd_subctx_params());
        ctx->ctx_a->warmed_up = true;
    }
};

// The tests build a new context for each case, so anything found here would have been left by the
// refused call itself.
void expect_no_reference(const mtmd_context & ctx) {
    EXPECT_TRUE(ctx.ref_data.tokens.empty());
    EXPECT_TRUE(ctx.ref_data.prompt_feat.empty());
    EXPECT_TRUE(ctx.ref_data.xvec.empty());
}

// The number of code groups is the one thing that varies, while the code tables stay at K = 3.
// Over 4 frames a whole reference has 12 codes; 2 groups give 8 and 4 groups give 16, and both are
// refused with a return value of 1.
TEST(RefEncoders, FishS2KeepsTheCodesOfEveryFrameWhenTheyAreWhole) {
    constexpr int64_t K = 3;   // codes per frame of the file's code tables
    constexpr int64_t n = 4;   // frames of the clip, one row each
    struct row {
        const char * what;
        int64_t groups;   // code groups the encoder hands out
        bool ok;
    };
    for (const row & r : std::vector<row>{
             {"K groups", K, true}, {"one group short", K - 1, false}, {"one group too many", K + 1, false}}) {
        SCOPED_TRACE(r.what);
        gen_graph_model spk(PROJECTOR_TYPE_FISH_S2_SPKENC);
        spk.add("a.gen.code.out_embd.weight", {k_width, k_vocab}, random_uniform(k_width * k_vocab, -1, 1, 1));
        spk.add("a.gen.code.embd.weight", {k_width, k_vocab, K}, random_uniform(k_width * k_vocab * K, -1, 1, 2));
        const std::vector<float> rows = random_uniform(k_width * n, -1.0f, 1.0f, 3);
        spk.add("stub.rows", {k_width, n}, rows);
        const std::vector<std::vector<float>> logits = add_logits(spk, r.groups, n, 10);
        spk.upload();
        // Set by hand from the named tensor, and before speaker_context moves the model away.
        spk.model.code_embd = spk.model.named_tensors.at("a.gen.code.embd.weight");
        // registered first: the sub-context sizes its buffers with a graph when it is made
        stub_builder_for encoder(PROJECTOR_TYPE_FISH_S2_SPKENC, [](mtmd_graph & g) {
            code_outputs(g);
            return node_of(g, "stub.rows");
        });
        // This model gets no tensors: here the codes come from the speaker encoder's own graph,
        // whereas in the qwen3tts test the generator's graph supplies them.
        gen_graph_model gen(PROJECTOR_TYPE_FISH_S2_GEN);
        speaker_context env(gen, spk);

        // One token per row in every case, so the row count fits and only the code count can cause
        // the refusal.
        const std::unique_ptr<mtmd_input_chunk> chunk = audio_chunk((uint32_t) n, {n});
        mtmd_log_lines log;
        if (r.ok) {
            ASSERT_EQ(mtmd_encode_chunk(env.ctx.get(), chunk.get()), 0);
            EXPECT_EQ(env.ctx->output_embd, rows);
            EXPECT_EQ(env.ctx->ref_data.tokens, argmax_codes(logits, n));
        } else {
            EXPECT_EQ(mtmd_encode_chunk(env.ctx.get(), chunk.get()), 1);
            // The message counts codes over the whole clip, not per frame: "8 reference codes for
            // 4 frames" when one group is missing.
            const std::string want = "mtmd_fish_s2_ref_encode: " + std::to_string(r.groups * n) +
                                     " reference codes for " + std::to_string(n) + " frames\n";
            EXPECT_TRUE(log.has(want, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
            expect_no_reference(*env.ctx);
        }
    }
}

// Two graphs feed one chunk: the speaker encoder gives 1 row and the generator's encoder gives 5,
// so exactly 6 tokens fit. The other cases ask for 7, 5 and 0 tokens and must fail without leaving
// a reference.
TEST(RefEncoders, Qwen3ttsGivesTheSpeakerRowThenOneRowPerReferenceFrame) {
    constexpr int64_t groups = 3;   // the first codebook and two acoustic ones
    constexpr int64_t frames = 5;   // reference frames the generator's encoder finds
    struct row {
        const char * what;
        uint32_t n_tokens;
        bool ok;
    };
    for (const row & r : std::vector<row>{{"n tokens: the speaker row and n - 1 frames", frames + 1, true},
                                          {"a token more than its rows", frames + 2, false},
                                          {"a token fewer", frames, false},
                                          {"no tokens", 0, false}}) {
        SCOPED_TRACE(r.what);
        gen_graph_model spk(PROJECTOR_TYPE_QWEN3TTS_SPKENC);
        spk.add("mm.a.fc.weight", {1, 4, k_width}, random_uniform(4 * k_width, -1.0f, 1.0f, 1));
        const std::vector<float> speaker = random_uniform(k_width, -1.0f, 1.0f, 2);
        spk.add("stub.speaker", {k_width, 1}, speaker);
        spk.upload();
        gen_graph_model gen(PROJECTOR_TYPE_QWEN3TTS_GEN);
        const std::vector<float> ref_rows = random_uniform(k_width * frames, -1.0f, 1.0f, 3);
        gen.add("stub.ref_rows", {k_width, frames}, ref_rows);
        // The logit tables go into the generator's model, because code_outputs runs in the
        // generator's graph here and looks them up there.
        const std::vector<std::vector<float>> logits = add_logits(gen, groups, frames, 20);
        gen.upload();
        gen.model.hparams.audio_sample_rate = 24000;   // bounds the reference the mask is sized for
        stub_builder_for speaker_encoder(PROJECTOR_TYPE_QWEN3TTS_SPKENC,
                                         [](mtmd_graph & g) { return node_of(g, "stub.speaker"); });
        speaker_context env(gen, spk);
        // Registered under the generator's projector type, so it serves beside the speaker stub
        // within the same encode call. The lambda can use frames without capturing it because it
        // is a constexpr constant.
        stub_builder_for code_encoder(PROJECTOR_TYPE_QWEN3TTS_GEN, [](mtmd_graph & g) {
            // the positions and mask the sub-context fills for the reference encoder, read for nothing
            nabla_tensor * pos = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, frames);
            nabla_set_name(pos, "inp_pos");
            nabla_set_input(pos);
            nabla_tensor * mask = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, frames, frames);
            nabla_set_name(mask, "attn_mask");
            nabla_set_input(mask);
            // Folds both inputs into one number so that the graph really uses them. The clamp
            // keeps the mask's sum finite: a mask entry of -inf would otherwise turn into NaN when
            // multiplied by 0 below.
            nabla_tensor * reads = nabla_add(g.ctx0, nabla_sum(g.ctx0, nabla_cast(g.ctx0, pos, NABLA_TYPE_F32)),
                                             nabla_sum(g.ctx0, nabla_clamp(g.ctx0, mask, -1.0f, 1.0f)));
            code_outputs(g);
            // Adding 0 times the sum ties the inputs to the rows while leaving the values equal to
            // ref_rows, so the exact comparison in the test still holds.
            nabla_tensor * rows =
                nabla_add(g.ctx0, g.model.named_tensors.at("stub.ref_rows"), nabla_scale(g.ctx0, reads, 0.0f));
            nabla_set_name(rows, "out_ref_rows");
            nabla_set_output(rows);
            return rows;
        });

        const std::unique_ptr<mtmd_input_chunk> chunk = audio_chunk(r.n_tokens, {8, 8 * frames});
        mtmd_log_lines log;
        if (r.ok) {
            ASSERT_EQ(mtmd_encode_chunk(env.ctx.get(), chunk.get()), 0);
            // The speaker row comes first, then the reference rows in frame order: 6 rows of 6
            // values, 36 floats.
            std::vector<float> want = speaker;
            want.insert(want.end(), ref_rows.begin(), ref_rows.end());
            EXPECT_EQ(env.ctx->output_embd, want);
            // 3 groups over 5 frames make 15 codes, with the three codes of a frame next to each
            // other.
            EXPECT_EQ(env.ctx->ref_data.tokens, argmax_codes(logits, frames));
        } else {
            EXPECT_EQ(mtmd_encode_chunk(env.ctx.get(), chunk.get()), 1);
            // One token belongs to the speaker row, so 7 tokens expect 6 reference rows and 5
            // expect 4. Zero is handled apart because the unsigned subtraction would wrap to
            // 4294967295.
            const uint32_t expected = r.n_tokens > 0 ? r.n_tokens - 1 : 0;
            const std::string want = "mtmd_qwen3tts_ref_encode: " + std::to_string(frames) +
                                     " reference rows, expected " + std::to_string(expected) + "\n";
            EXPECT_TRUE(log.has(want, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
            expect_no_reference(*env.ctx);
        }
    }
}

// The speaker encoder has its stub and could give its row, but the reference codes need the
// generator's sub-context. The call must then fail as a whole rather than return the speaker row
// alone.
TEST(RefEncoders, Qwen3ttsWithoutAGeneratorContextFailsItsReferenceCodes) {
    gen_graph_model spk(PROJECTOR_TYPE_QWEN3TTS_SPKENC);
    spk.add("mm.a.fc.weight", {1, 4, k_width}, random_uniform(4 * k_width, -1.0f, 1.0f, 1));
    spk.add("stub.speaker", {k_width, 1}, random_uniform(k_width, -1.0f, 1.0f, 2));
    spk.upload();
    gen_graph_model gen(PROJECTOR_TYPE_QWEN3TTS_GEN);
    stub_builder_for speaker_encoder(PROJECTOR_TYPE_QWEN3TTS_SPKENC,
                                     [](mtmd_graph & g) { return node_of(g, "stub.speaker"); });
    speaker_context env(gen, spk);
    // Dropped after construction, so the context is otherwise set up as in the test above.
    env.ctx->ctx_gen.reset();
    const std::unique_ptr<mtmd_input_chunk> chunk = audio_chunk(3, {8, 16});
    mtmd_log_lines log;
    EXPECT_EQ(mtmd_encode_chunk(env.ctx.get(), chunk.get()), 1);
    // The message tells this failure from a row count that doesn't fit, which also returns 1.
    EXPECT_TRUE(log.has("mtmd_qwen3tts_ref_encode: encode failed (reference codes)\n", NABLA_LOG_LEVEL_ERROR));
    expect_no_reference(*env.ctx);
}

}   // namespace
