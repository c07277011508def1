// Text and token conversions through a context, embedding normalisation, and the probe of how far
// a context's memory can remove the tail of a sequence.
#include "arch-fixtures/arch-fixture-base.h"
#include "common-log-file.h"
#include "base/common-tokens.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

// Checks embedding normalisation, text and token conversion through a context, and
// common_context_can_seq_rm, whose answer says how the tail of a sequence can be removed. A
// probe_model loads a small model, and the arguments of its context() choose the case to provoke.
// The probe tests expect 1 for a plain attention cache, 0 when the trial decode fails, 2 when
// partial removal is refused and 3 when it is bounded. The trial decode clears the memory, so the
// probe belongs before any decoding whose result is still needed.
TEST(CommonTokens, EmbeddingNormalizeTable) {
    struct case_ {
        int32_t norm;
        std::vector<float> expected;
    };
    // Norm -1 leaves the input alone and 0 scales the largest magnitude to 32760, so 3 becomes
    // 24570. The others divide by the p-norm of (3, 4): 7 for 1, 5 for 2, the cube root of 27 + 64
    // = 91 for 3.
    const case_ cases[] = {
        {-1, {3, 4}},
        {0, {3.0f * 32760.0f / 4.0f, 32760.0f}},
        {2, {0.6f, 0.8f}},
        {1, {3.0f / 7.0f, 4.0f / 7.0f}},
        {3, {(float) (3.0 / std::cbrt(91.0)), (float) (4.0 / std::cbrt(91.0))}},
    };
    for (const auto & c : cases) {
        const float in[2] = {3, 4};
        float out[2] = {0, 0};
        common_embedding_normalize(in, out, 2, c.norm);
        for (size_t i = 0; i < 2; i++) {
            // The tolerance is relative, since expected values range from below 1 to 32760.
            EXPECT_NEAR(out[i], c.expected[i], std::fabs(c.expected[i]) * 1e-6f) << c.norm;
        }
        // Input and output may be the same array, with exactly the same result.
        float inplace[2] = {3, 4};
        common_embedding_normalize(inplace, inplace, 2, c.norm);
        EXPECT_EQ(inplace[0], out[0]);
        EXPECT_EQ(inplace[1], out[1]);
    }
    // A zero vector has no length to divide by. The result must be zeros; a NaN from 0/0 would
    // fail the comparison, and so would the ones left untouched.
    for (int32_t norm : {-1, 0, 1, 2, 3}) {
        const float zeros[3] = {0, 0, 0};
        float out[3] = {1, 1, 1};
        common_embedding_normalize(zeros, out, 3, norm);
        EXPECT_EQ(out[0] + out[1] + out[2], 0.0f) << norm;
    }
}

namespace {

struct probe_model {
    real_kv_cache_class kv;
    model_dir dir;
    arch_model_ptr model;

    explicit probe_model(const arch_desc & spec) {
        const arch_fixture f = make_arch_fixture(spec);
        tarn_log_capture quiet;
        model = load_arch_fixture(f, dir, spec.arch);
    }

    arch_context_ptr context(uint32_t n_rs_seq = 0, bool abort = false, int * n_evals = nullptr) const {
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_seq_max = 1;
        p.n_rs_seq = n_rs_seq;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.type_k = NABLA_TYPE_F32;
        p.type_v = NABLA_TYPE_F32;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        if (abort) {
            // Asks to stop at the first check, which makes the decode fail.
            p.abort_callback = [](void *) { return true; };
        }
        if (n_evals != nullptr) {
            // The callback runs once to ask whether a tensor is wanted and again when it is
            // computed; only the second call counts. The context keeps the pointer, so the counter
            // must outlive it.
            p.cb_eval = [](struct nabla_tensor *, bool ask, void * ud) {
                if (!ask) {
                    ++*(int *) ud;
                }
                return true;
            };
            p.cb_eval_user_data = n_evals;
        }
        tarn_log_capture quiet;
        return arch_context_ptr(tarn_init_from_model(model.get(), p));
    }
};

// Something in the memory beforehand, so that "empty afterwards" shows the probe's clear.
void fill_memory(tarn_context * ctx) { decode_rows(ctx, {5, 6, 7}, {}, {3}, 0); }

}   // namespace

TEST(CommonTokens, ContextForms) {
    probe_model m{arch_desc{}};
    ASSERT_TRUE(m.model);
    arch_context_ptr ctx = m.context();
    ASSERT_TRUE(ctx);
    const tarn_vocab * vocab = tarn_model_get_vocab(m.model.get());
    EXPECT_TRUE(common_text_to_tokens(ctx.get(), "", false, false).empty());
    // 14 tokens of 3 bytes: the first 15-byte buffer is too small
    const std::vector<tarn_token> many(14, 10);
    const std::string text = common_tokens_to_text(ctx.get(), many, false);
    EXPECT_EQ(text.size(), 14u * 3u);
    EXPECT_EQ(text, common_tokens_to_text(vocab, many, false));
    // Token 10 reads "t10", which is where the 3 bytes per token above come from.
    EXPECT_EQ(common_token_to_text(ctx.get(), 10, false), "t10");
}

TEST(CommonTokens, ProbeKvCacheRemovesTails) {
    probe_model m{arch_desc{}};
    ASSERT_TRUE(m.model);
    arch_context_ptr ctx = m.context();
    ASSERT_TRUE(ctx);
    fill_memory(ctx.get());
    EXPECT_EQ(common_context_can_seq_rm(ctx.get()), 1);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), -1);
}

TEST(CommonTokens, ProbeFailedDecodeGivesZero) {
    probe_model m{arch_desc{}};
    ASSERT_TRUE(m.model);
    arch_context_ptr ctx = m.context(0, true);
    ASSERT_TRUE(ctx);
    common_log_file log(LOG_LEVEL_ERROR);
    EXPECT_EQ(common_context_can_seq_rm(ctx.get()), 0);
    EXPECT_EQ(log.count("tarn_process() failed: "), 1u);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), -1);
}

namespace {

// Short-convolution layers beside attention: a memory with recurrent state.
arch_desc recurrent_spec() {
    arch_desc s;
    s.arch = "lfm2";
    s.n_layer = 2;
    // One flag per layer: layer 0 is a short convolution and layer 1 uses attention.
    s.conv_layer = {true, false};
    s.l_cache = 3;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.neox = true;
    s.output_norm_name = "token_embd_norm";
    return s;
}

}   // namespace

TEST(CommonTokens, ProbeRecurrentStateRefusesPartialRemoval) {
    probe_model m{recurrent_spec()};
    ASSERT_TRUE(m.model);
    arch_context_ptr ctx = m.context();
    ASSERT_TRUE(ctx);
    fill_memory(ctx.get());
    common_log_file log(LOG_LEVEL_TRACE);
    // A recurrent state is a running summary that cannot be wound back to an earlier position, so
    // only whole sequences can be removed.
    EXPECT_EQ(common_context_can_seq_rm(ctx.get()), 2);
    EXPECT_EQ(log.count("the context does not support partial sequence removal"), 1u);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), -1);
}

TEST(CommonTokens, ProbeSnapshotsAnswerWithoutDecoding) {
    probe_model m{recurrent_spec()};
    ASSERT_TRUE(m.model);
    int n_evals = 0;
    arch_context_ptr ctx = m.context(2, false, &n_evals);
    ASSERT_TRUE(ctx);
    common_log_file log(LOG_LEVEL_TRACE);
    EXPECT_EQ(common_context_can_seq_rm(ctx.get()), 3);
    // No tensor was computed, so the answer came without a trial decode.
    EXPECT_EQ(n_evals, 0);
    EXPECT_EQ(log.count("the context supports bounded partial sequence removal"), 1u);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), -1);
}
