// Batches a context cannot evaluate are refused by decode with -1 and a message before the memory
// is touched: a decoder with cross-attention before any encode, and a next-token-prediction
// context given neither state embeddings nor state rows.
#include "memory-module-recorder.h"
#include "fake-memory.h"
#include "nabf-writer.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

class DecodeRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = load_model_quietly(tarn_model_writer("tarn", 1, 4, 32));
        ASSERT_TRUE(model_);
        // the test sets its own memory below
        ctx_.reset(init_with_recorded_memory(model_.get(), tarn_context_default_params()));
        ASSERT_TRUE(ctx_);
        auto mem = std::make_unique<fake_memory>();
        memory_ = mem.get();
        ctx_->memory = std::move(mem);
    }
    void TearDown() override {
        if (model_) {
            model_->arch = LLM_ARCH_TARN;
        }
    }

    // A batch of two tokens of sequence 0, made after the context's type is set.
    std::unique_ptr<tarn_batch_ext, batch_deleter> token_batch() {
        std::unique_ptr<tarn_batch_ext, batch_deleter> b(tarn_batch_ext_init(ctx_.get()));
        tarn_batch_ext_add_token(b.get(), 0, 1);
        tarn_batch_ext_add_token(b.get(), 0, 2);
        return b;
    }

    stand_in_classes classes_{{LLM_ARCH_TARN}, &stand_in_arch_model::make};
    stand_in_model_handle model_;
    stand_in_context_handle ctx_;
    fake_memory * memory_ = nullptr;
};

}   // namespace

TEST_F(DecodeRefusals, CrossAttentionBeforeEncode) {
    model_->arch = LLM_ARCH_T5;
    auto batch = token_batch();
    {
        tarn_log_capture log;
        EXPECT_EQ(tarn_process(ctx_.get(), 1, batch.get()), -1);
        EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
                  std::vector<std::string>{
                      "decode: cross-attention needs the encoder output: tarn_encode must be called first\n"});
    }
    EXPECT_TRUE(memory_->calls().empty());

    // once an encoder output is there, decode goes past the check
    ctx_->cross.seq_ids_enc.assign(3, {0});
    tarn_log_capture log;
    tarn_process(ctx_.get(), 1, batch.get());
    EXPECT_FALSE(log.contains("tarn_encode must be called first"));
    EXPECT_FALSE(memory_->calls().empty());
}

TEST_F(DecodeRefusals, NextTokenPredictionWithoutStates) {
    ctx_->cparams.ctx_type = TARN_CONTEXT_TYPE_MTP;
    auto batch = token_batch();
    {
        tarn_log_capture log;
        EXPECT_EQ(tarn_process(ctx_.get(), 1, batch.get()), -1);
        EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
                  std::vector<std::string>{"decode: this graph requires a state embedding or a state row for every "
                                           "token, see tarn_batch_ext_set_embd_state()\n"});
    }
    EXPECT_TRUE(memory_->calls().empty());

    // with a state embedding on every token the batch goes past the check
    std::vector<float> state(32, 0.5f);
    for (int32_t i = 0; i < 2; i++) {
        ASSERT_TRUE(tarn_batch_ext_set_embd_state(batch.get(), i, {state.data(), 1, 32}));
    }
    tarn_log_capture log;
    tarn_process(ctx_.get(), 1, batch.get());
    EXPECT_FALSE(log.contains("requires a state embedding"));
    EXPECT_FALSE(memory_->calls().empty());
    ctx_->cparams.ctx_type = TARN_CONTEXT_TYPE_DEFAULT;
}
