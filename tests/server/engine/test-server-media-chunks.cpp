// Media chunks in prompt processing, on the fake projector: encoding several chunks together,
// decoding them into the sequence, M-RoPE positions, the whole-prompt batch and failures.
#include "server-slot-kit.h"
#include "server-stand-ins.h"

#include <gtest/gtest.h>

using namespace tarn_test;

namespace {

// Runs prompts that mix text tokens and images through a slot, with a fake projector recording
// which images were encoded together and at which position each was decoded. The kit ties the
// projector to the slot, builds prompts from short strings and repeats passes until the prompt is
// done. The projector's state is shared by all kits and reset by the constructor, so a test must
// set its switches after creating the kit. Some tests go below the passes and call the encoding
// and batch functions directly.
struct media_kit : slot_kit {
    mtmd_context mctx;

    media_kit() {
        stand_in_mtmd_projector() = stand_in_projector();
        ctx->batch.n_embd = stand_in_mtmd_projector().n_embd;
        slot().mctx = &mctx;
        slot().prompt.tokens.has_mtmd = true;
    }

    // text ids and media chunks: "imgN" ids name images of 3 entries
    server_tokens prompt(const std::vector<std::string> & parts) {
        server_tokens t;
        t.has_mtmd = true;
        for (const auto & p : parts) {
            // rfind with start 0 is a prefix test; any part without the prefix must be a number,
            // or std::stoi throws.
            if (p.rfind("img", 0) == 0) {
                mtmd_input_chunk * c = stand_in_media_chunk(MTMD_INPUT_CHUNK_TYPE_IMAGE, p, 3, 3);
                server_tokens_push_back_chunk_copy(t, c);
                // The prompt holds its own copy, so the chunk made here is still ours to free.
                mtmd_input_chunk_free(c);
            } else {
                server_tokens_push_back(t, (tarn_token) std::stoi(p));
            }
        }
        return t;
    }

    // The task starts with no tokens and receives the mixed prompt afterwards, so this has to come
    // before the first pass.
    void start_media(const std::vector<std::string> & parts, server_task_type type = SERVER_TASK_TYPE_COMPLETION) {
        start(slot(), type, {});
        slot().task->tokens = prompt(parts);
    }

    // The pass limit keeps a stuck slot from hanging the test. Nothing reports reaching it, so
    // callers check the slot's state themselves.
    void run(int max_passes = 20) {
        for (int i = 0; i < max_passes && slot().is_processing() && slot().state != SLOT_STATE_DONE_PROMPT; i++) {
            pass(slot(), 64, 64);
        }
    }
};

using ids = std::vector<std::string>;

}   // namespace

// A refused image does not fail: it opens the next encoding, and img3 then joins img2 there.
// Grouping leaves positions alone. Two text tokens put img1 at 2, its three entries and one text
// token put img2 at 6, and img3 follows at 10; the last text token brings the total to 14.
TEST(MediaChunks, ImagesShareOneEncodingOrGetTheirOwn) {
    struct row {
        const char * name;
        ids refuse;
        std::vector<ids> encoded;
    };
    const std::vector<row> rows = {
        {"all three together", {}, {{"img1", "img2", "img3"}}},
        {"second refused", {"img2"}, {{"img1"}, {"img2", "img3"}}},
    };
    for (const auto & r : rows) {
        media_kit k;
        stand_in_mtmd_projector().refuse_ids = r.refuse;
        k.start_media({"1", "2", "img1", "3", "img2", "4", "img3", "5"});
        k.run();
        EXPECT_EQ(k.slot().state, SLOT_STATE_DONE_PROMPT) << r.name;
        EXPECT_EQ(stand_in_mtmd_projector().encoded, r.encoded) << r.name;
        const std::vector<std::pair<std::string, int32_t>> decoded = {{"img1", 2}, {"img2", 6}, {"img3", 10}};
        EXPECT_EQ(stand_in_mtmd_projector().decoded, decoded) << r.name;
        EXPECT_EQ(server_tokens_size(k.slot().prompt.tokens), 14u) << r.name;
        EXPECT_EQ(k.slot().t.prompt_n, 9u) << r.name;   // media tokens; text is counted at decode
        EXPECT_EQ(k.ctx->n_media_prompt_tokens, 9u) << r.name;
        EXPECT_TRUE(k.errors.empty()) << r.name;
    }
}

TEST(MediaChunks, NoCheckpointInACallThatProcessedMedia) {
    media_kit k;
    k.ctx->n_swa = 16;
    k.start_media({"1", "img1", "2"});
    k.run();
    // the only batch after the image is the last one, and media went straight into the memory
    EXPECT_TRUE(k.slot().prompt.checkpoints.empty());
}

TEST(MediaChunks, FailedEncodeOrDecodeEndsTheTaskKeepingTheCache) {
    for (const bool encode : {true, false}) {
        media_kit k;
        k.start_media({"1", "2", "img1", "3"});
        // This pass handles the two text tokens before the image. The failure is switched on only
        // afterwards, so it strikes with 1 and 2 already cached.
        k.pass(k.slot(), 64, 64);
        (encode ? stand_in_mtmd_projector().fail_encode : stand_in_mtmd_projector().fail_decode) = true;
        k.pass(k.slot(), 64, 64);
        ASSERT_EQ(k.errors.size(), 1u) << encode;
        EXPECT_EQ(k.errors[0].msg, "failed to process mtmd chunk");
        EXPECT_EQ(k.errors[0].type, ERROR_TYPE_SERVER);
        // Two text tokens, three image entries and one more text token: the whole prompt is
        // reported, not just the part processed.
        EXPECT_EQ(k.errors[0].n_prompt, 6);
        EXPECT_EQ(k.errors[0].n_ctx, 4096);
        EXPECT_FALSE(k.slot().is_processing());
        EXPECT_EQ(k.slot().prompt.tokens.tokens, std::vector<tarn_token>({1, 2}));
    }
}

TEST(MediaChunks, MropeSwapsTheMiddleComponents) {
    for (const bool mrope : {false, true}) {
        media_kit k;
        stand_in_mtmd_projector().mrope = mrope;
        k.start_media({"img1"});
        server_slot & s = k.slot();
        // Ten cached tokens make 10 the next position, so the expected values cannot be confused
        // with offsets counted from zero.
        s.prompt.tokens = k.prompt({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"});
        const mtmd_input_chunk * chunk = server_tokens_find_chunk(s.task->tokens, 0).get();
        // The chunk has to be encoded first; its embedding is then read from the slot's media
        // batch.
        ASSERT_EQ(encode_mtmd_chunk(s, 0), 0);
        const float * embd = mtmd_batch_get_output_embd(s.media_batch.get(), chunk);
        ASSERT_NE(embd, nullptr);
        ASSERT_TRUE(add_media_chunk_to_batch(s, chunk, embd, k.ctx->batch));
        const auto & e = k.ctx->batch.entries;
        ASSERT_EQ(e.size(), 3u);
        // With M-RoPE the middle two of 10, 11, 12, 13 trade places; without it all four
        // components repeat the plain position.
        const std::array<int32_t, 4> first =
            mrope ? std::array<int32_t, 4>{10, 12, 11, 13} : std::array<int32_t, 4>{10, 10, 10, 10};
        EXPECT_EQ(e[0].pos, first);
        EXPECT_EQ(e[2].pos[0], 12);
        EXPECT_TRUE(e[0].is_prompt);
        EXPECT_EQ(k.ctx->batch.rows[2 * 4], embd[2 * 4]);   // row 2 copied
    }
}

TEST(MediaChunks, FullBatchRefusesTheChunk) {
    media_kit k;
    k.start_media({"img1"});
    server_slot & s = k.slot();
    // One entry short of the image's three.
    k.ctx->batch.capacity = 2;
    const mtmd_input_chunk * chunk = server_tokens_find_chunk(s.task->tokens, 0).get();
    ASSERT_EQ(encode_mtmd_chunk(s, 0), 0);
    EXPECT_FALSE(
        add_media_chunk_to_batch(s, chunk, mtmd_batch_get_output_embd(s.media_batch.get(), chunk), k.ctx->batch));
}

TEST(MediaChunks, WholePromptInOneBatchWithoutCausalAttention) {
    media_kit k;
    // Without causal attention tokens also depend on later ones, so the prompt cannot be split:
    // the image's rows have to share a batch with the text around it, 1 + 3 + 1 = 5 entries.
    k.ops->causal = false;
    k.ops->pooling = 1;
    k.start_media({"1", "img1", "2"}, SERVER_TASK_TYPE_EMBEDDING);
    k.pass(k.slot(), 64, 64);
    EXPECT_EQ(k.slot().state, SLOT_STATE_DONE_PROMPT);
    ASSERT_EQ(k.ctx->batch.size(), 0u);   // decoded by the kit
    EXPECT_EQ(server_tokens_size(k.slot().prompt.tokens), 5u);
    EXPECT_TRUE(stand_in_mtmd_projector().decoded.empty());   // through the batch, not decoded directly
    EXPECT_EQ(stand_in_mtmd_projector().encoded, std::vector<ids>({{"img1"}}));
}

TEST(MediaChunks, WholePromptFailureCutsTheBatchBack) {
    media_kit k;
    k.ops->causal = false;
    k.ops->pooling = 1;
    stand_in_mtmd_projector().fail_encode = true;
    k.ctx->batch.add_token(5, 42, 0, false, true);   // another slot's entry stays
    k.start_media({"1", "img1", "2"}, SERVER_TASK_TYPE_EMBEDDING);
    server_prompt_pass p;
    p.n_batch = 64;
    p.n_ubatch = 64;
    // Called directly because the kit's pass also decodes the batch and leaves it empty, which
    // would hide what the failure left behind.
    server_slot_process_prompt(*k.ctx, k.slot(), p);
    // Only the entry queued beforehand remains; whatever this slot had added is gone.
    EXPECT_EQ(k.ctx->batch.size(), 1u);
    ASSERT_EQ(k.errors.size(), 1u);
    EXPECT_EQ(k.errors[0].msg, "failed to process mtmd chunk");
    EXPECT_FALSE(k.slot().is_processing());
}
