// Worst-case reservation of a context's graphs and the output buffer sizing.
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Builds contexts on the toy model and checks what reservation leaves in them: the size of the
// reserved graph, the output buffers, the flags and the log. The fixture loads a model for each
// test, and creating a context already runs the first reservation, so some checks follow
// construction directly while others call output_reserve, tarn_process or sched_reserve on the
// live context. The search helper matches a complete log line, trailing newline included.
bool has(const std::vector<std::string> & lines, const std::string & line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Reserve : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_log_capture quiet;
        model_ = arch_.load();
        ASSERT_NE(model_, nullptr);
    }
    toy_arch arch_;
    toy_model_holder model_;
};

}   // namespace

// 512 is not a multiple of 3, as 170 tokens per sequence give only 510, so the graph is reserved
// for 171 each, 513 in total. The number of outputs stays at 512.
TEST_F(Reserve, PromptGraphTokensRoundUpToSequenceMultiple) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 2048;
    p.n_batch = 512;
    p.n_ubatch = 512;
    p.n_seq_max = 3;
    p.kv_unified = true;
    tarn_log_capture log;
    toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
    ASSERT_NE(ctx, nullptr);
    // the last graph reserved is the prompt graph
    EXPECT_EQ(ctx->gf_res_reserve->params.ubatch.n_tokens, 513u);
    EXPECT_EQ(ctx->gf_res_reserve->params.ubatch.n_seqs, 3u);
    EXPECT_TRUE(has(log.lines(), "graph_reserve: making n_tokens a multiple of n_seqs - n_tokens = 513, n_seqs = 3, "
                                 "n_outputs = 512\n"));
    // Either form of the summary is accepted: one gives separate figures for the prompt and the
    // generation graph, the other a single set.
    EXPECT_TRUE(
        has(log.lines(), "sched_reserve: graph (pp bs=512, tg bs=3): nodes = 3 / 3, splits = 1 / 1, input "
                         "objects = 2 / 2, input tensors = 2 / 2\n") ||
        has(log.lines(), "sched_reserve: graph: nodes = 3, splits = 1, input objects = 2, input tensors = 2\n"));
    // auto flash attention resolves on a device that runs every recorded node (none here)
    EXPECT_TRUE(has(log.lines(), "resolve_fused_ops: Flash Attention enabled\n"));
    EXPECT_TRUE(ctx->cparams.flash_attn);
    // Once the automatic choice has been resolved its flag is cleared and the result stands in
    // flash_attn.
    EXPECT_FALSE(ctx->cparams.auto_fa);
    EXPECT_FALSE(ctx->sched_need_reserve);
}

TEST_F(Reserve, OutputBufferHoldsAtLeastOneRowPerSequence) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 256;
    p.n_batch = 16;
    p.n_seq_max = 4;
    tarn_log_capture quiet;
    toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
    ASSERT_NE(ctx, nullptr);
    const size_t n_vocab = (size_t) tarn_vocab_n_tokens(&model_->vocab);
    // Asking for 0 rows still gives 4, one per sequence, while 9 further down is above that floor
    // and is granted as it is.
    EXPECT_EQ(ctx->output_reserve(0), 4u);
    EXPECT_EQ(ctx->logits.size, 4 * n_vocab);
    // Embeddings are not switched on in these parameters, so no space is set aside for them.
    EXPECT_EQ(ctx->embd.size, 0u);
    // The id table has one entry per possible batch token, 16 here, however few rows exist; -1
    // marks a token without a row.
    EXPECT_EQ(ctx->output_ids, std::vector<int32_t>(16, -1));
    EXPECT_EQ(ctx->n_outputs, 0);
    EXPECT_EQ(ctx->output_reserve(9), 9u);
    EXPECT_EQ(ctx->logits.size, 9 * n_vocab);
}

TEST_F(Reserve, EmbeddingsGraphWithoutLogitsHasNoLogitsRows) {
    // This switch is static and so shared by all toy models. It must be on while the context is
    // constructed, because that is when the graph is reserved.
    toy_arch_model::skip_logits_with_embeddings = true;
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 256;
    p.n_batch = 8;
    p.embeddings = true;
    p.pooling_type = 0;
    toy_context_holder ctx;
    {
        tarn_log_capture quiet;
        ctx.reset(tarn_init_from_model(model_.get(), p));
    }
    // Reset ahead of the assert, since a failed assert leaves the test at once and would otherwise
    // carry the setting into later tests.
    toy_arch_model::skip_logits_with_embeddings = false;
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->graph_has_logits);

    tarn_batch_ext * b = tarn_batch_ext_init(ctx.get());
    const int32_t idx = tarn_batch_ext_add_token(b, 0, 5);
    tarn_batch_ext_set_output(b, idx, true);
    tarn_log_capture log;
    ASSERT_EQ(tarn_process(ctx.get(), 0, b), 0);
    tarn_batch_ext_free(b);
    // the batch's reservation sized the buffer for the reserved graph
    EXPECT_EQ(ctx->logits.data, nullptr);
    EXPECT_NE(ctx->embd.data, nullptr);
    log.clear();
    EXPECT_EQ(tarn_get_logits_ith(ctx.get(), 0), nullptr);
    // Token 0 was flagged as an output, so the reason given is the absence of logits and not a bad
    // index; the embedding of the same token is still available.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"get_logits_ith: invalid logits id 0, reason: no logits\n"});
    EXPECT_NE(tarn_get_embeddings_ith(ctx.get(), 0), nullptr);
}

TEST_F(Reserve, SetterFlagLeadsToNewReservation) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 256;
    p.n_batch = 8;
    tarn_log_capture quiet;
    toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
    ASSERT_NE(ctx, nullptr);
    // Kept to tell after the second reservation whether the scheduler was reused or replaced.
    nabla_backend_sched_t sched = ctx->sched.get();
    ctx->sched_need_reserve = true;
    ctx->sched_reserve();
    EXPECT_FALSE(ctx->sched_need_reserve);
    EXPECT_EQ(ctx->sched.get(), sched);   // same node budget: the scheduler is kept
    EXPECT_EQ(ctx->gf_res_last, nullptr);
}
