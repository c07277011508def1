// Decode and encode end to end on the toy architecture: logits against the scalar reference, the
// output order across micro-batches, the getters, and the result codes.
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// Runs token batches through tarn_process on a small toy model and compares the rows the getters
// return with a scalar reference that works from the token id alone. SetUp loads the model and
// builds the reference; a test then usually makes a context with make, fills a batch with
// tokens_batch, processes it and checks rows with expect_row. Mode 1 decodes and mode 0 encodes.
// memory_ is a bare pointer to the memory the context owns, so its call log can be read only while
// that context lives. The other tests pin down return codes, log lines and what a refused or
// aborted batch leaves behind, and the last one checks the output swap list without a context.
class ToyDecode : public ::testing::Test {
protected:
    // The reference is built from the loaded model, so the load comes first, and the assert leaves
    // SetUp before a null model could be dereferenced.
    void SetUp() override {
        tarn_log_capture quiet;
        model_ = arch_.load(shape_);
        ASSERT_NE(model_, nullptr);
        ref_ = std::make_unique<toy_reference>(*model_);
    }

    // n_ubatch equals n_batch, so a batch of up to 8 tokens fits one micro-batch unless a test
    // lowers n_ubatch to force a split.
    tarn_context_params params() const {
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 256;
        p.n_batch = 8;
        p.n_ubatch = 8;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        return p;
    }

    // A context with the toy memory (or none).
    toy_context_holder make(const tarn_context_params & p, bool with_memory = true) {
        // The capture ends with this function, so messages from building the context do not appear
        // in a log the test opens afterwards.
        tarn_log_capture quiet;
        toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
        // On a failed construction the holder comes back null and memory_ keeps its former value,
        // so a test must check the holder before it uses either.
        if (!ctx) {
            return ctx;
        }
        if (with_memory) {
            auto mem = std::make_unique<toy_memory>();
            // The address has to be taken before the move, which leaves mem empty.
            memory_ = mem.get();
            ctx->memory = std::move(mem);
        } else {
            memory_ = nullptr;
            ctx->memory.reset();
        }
        // The context was constructed before its memory was exchanged here, so the flag asks for a
        // fresh reservation that takes the new memory into account.
        ctx->sched_need_reserve = true;
        return ctx;
    }

    // Tokens of sequence 0 at positions p0, p0 + 1, ...; outputs where flagged.
    static tarn_batch_ext * tokens_batch(tarn_context * ctx, const std::vector<tarn_token> & tokens,
                                         const std::vector<bool> & out, tarn_pos p0 = 0) {
        // The caller owns the returned batch and wraps it in a batch_holder. out must be at least
        // as long as tokens, since out[i] is read for each token without a bounds check.
        tarn_batch_ext * b = tarn_batch_ext_init(ctx);
        for (size_t i = 0; i < tokens.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b, 0, tokens[i]);
            const tarn_pos pos = p0 + (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b, idx, &pos);
            tarn_batch_ext_set_output(b, idx, out[i]);
        }
        return b;
    }

    // The tolerance grows with the row: scale is the largest magnitude in want but never below 1,
    // so a row peaking at 50 may differ by 0.005 and a row of small values by 0.0001. The length
    // of got is not known here, so it must hold at least want.size() values. A failed assert
    // leaves only this helper; the calling test goes on.
    void expect_row(const float * got, const std::vector<float> & want, const std::string & what) const {
        ASSERT_NE(got, nullptr) << what;
        float scale = 1.0f;
        for (float v : want) {
            scale = std::max(scale, std::fabs(v));
        }
        for (size_t k = 0; k < want.size(); k++) {
            ASSERT_NEAR(got[k], want[k], 1e-4f * scale) << what << " at " << k;
        }
    }

    // Members are destroyed in reverse order, so the reference goes before the model and the model
    // before the architecture that loaded it.
    toy_arch arch_;
    toy_shape shape_;
    toy_model_holder model_;
    std::unique_ptr<toy_reference> ref_;
    toy_memory * memory_ = nullptr;
};

// In the tests the batch holder is declared after the context it was made from, which means the
// batch is freed first.
struct batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};
using batch_holder = std::unique_ptr<tarn_batch_ext, batch_deleter>;

}   // namespace

// With no memory module, decode hands the batch to encode and still returns 0. The batch flags
// tokens 1, 3 and 4 only, which lets the getter be tried on both flagged and unflagged tokens.
TEST_F(ToyDecode, WithoutMemoryDecodesThroughEncode) {
    auto ctx = make(params(), false);
    ASSERT_NE(ctx, nullptr);
    const std::vector<tarn_token> toks = {3, 17, 5, 39, 0};
    batch_holder b(tokens_batch(ctx.get(), toks, {false, true, false, true, true}));

    tarn_log_capture log;
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                        "decode: cannot decode batches with this context (calling encode() instead)\n"),
              log.lines().end());

    // The getter takes the token's place in the batch, not its output row: token 3 is the second
    // output but is still asked for as 3.
    for (int32_t i : {1, 3, 4}) {
        expect_row(tarn_get_logits_ith(ctx.get(), i), ref_->logits(toks[i]), "token " + std::to_string(i));
    }
    // A negative index counts back from the last output, here token 4.
    expect_row(tarn_get_logits_ith(ctx.get(), -1), ref_->logits(toks[4]), "index -1");

    // The checks below compare the complete list of lines, so what decode logged has to go first.
    log.clear();
    EXPECT_EQ(tarn_get_logits_ith(ctx.get(), 2), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"get_logits_ith: invalid logits id 2, reason: batch.logits[2] != true\n"});
    log.clear();
    // The upper bound in the message is 8, the configured batch size, and not the 5 tokens of this
    // batch.
    EXPECT_EQ(tarn_get_logits_ith(ctx.get(), 100), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"get_logits_ith: invalid logits id 100, reason: out of range [0, 8)\n"});
}

// One token per micro-batch lets the memory choose the order of evaluation, so output rows are
// produced out of batch order and must be put right before they are read.
TEST_F(ToyDecode, MicroBatchesOutOfOrderAreReadInBatchOrder) {
    tarn_context_params p = params();
    p.n_ubatch = 1;
    p.embeddings = true;
    p.pooling_type = 0;
    auto ctx = make(p);
    ASSERT_NE(ctx, nullptr);
    // Token 2 runs first, then 0, then 1, so the rows are first written for ids {2, 0, 1}.
    memory_->order = {2, 0, 1};
    // next-n states of every token and the input of layer 0 are kept too
    ctx->cparams.embeddings_nextn = true;
    ctx->cparams.embd_layer_inp[0] = true;

    const std::vector<tarn_token> toks = {11, 22, 33};
    batch_holder b(tokens_batch(ctx.get(), toks, {true, true, true}));
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);

    // Sorting {2, 0, 1} by selection swaps places 0 and 1 to give {0, 2, 1}, then places 1 and 2
    // to give {0, 1, 2}.
    const std::vector<std::pair<uint32_t, uint32_t>> want_swaps = {{0, 1}, {1, 2}};
    // These checks must precede the getters. After the decode the ids are already sorted while the
    // swaps of the row data are still pending; reading the outputs applies them and empties the
    // list, as the end of the test shows.
    EXPECT_EQ(ctx->output_swaps, want_swaps);
    EXPECT_EQ(std::vector<int32_t>(ctx->output_ids.begin(), ctx->output_ids.begin() + 3),
              (std::vector<int32_t>{0, 1, 2}));

    for (int32_t i = 0; i < 3; i++) {
        const std::string what = "token " + std::to_string(i);
        expect_row(tarn_get_logits_ith(ctx.get(), i), ref_->logits(toks[i]), "logits of " + what);
        expect_row(tarn_get_embeddings_ith(ctx.get(), i), ref_->embedding(toks[i]), "embeddings of " + what);
        expect_row(tarn_get_embeddings_nextn_ith(ctx.get(), i), ref_->embedding(toks[i]), "next-n of " + what);
        // This getter returns the start of the whole block, so row i is found by stepping i times
        // n_embd and the order of the stored rows is checked directly.
        expect_row(tarn_get_embeddings_layer_inp(ctx.get(), 0) + i * ref_->n_embd(), ref_->embedding(toks[i]),
                   "layer input of " + what);
    }
    EXPECT_TRUE(ctx->output_swaps.empty());
    EXPECT_TRUE(ctx->embd_batch_idxs.empty());
}

TEST_F(ToyDecode, EmptyBatchChangesNothing) {
    auto ctx = make(params());
    const std::vector<tarn_token> toks = {1, 2};
    batch_holder b(tokens_batch(ctx.get(), toks, {false, true}));
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    // Counted after the good decode, so that the comparison below shows whether the empty batch
    // alone reached the memory.
    const size_t n_calls = memory_->calls().size();

    batch_holder empty(tarn_batch_ext_init(ctx.get()));
    tarn_log_capture log;
    EXPECT_EQ(tarn_process(ctx.get(), 1, empty.get()), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"decode: n_tokens == 0\n"});
    EXPECT_EQ(memory_->calls().size(), n_calls);
    // The refusal comes before the outputs are reset, so the row of token 2 from the first batch
    // can still be read.
    expect_row(tarn_get_logits_ith(ctx.get(), 1), ref_->logits(2), "earlier output");
}

TEST_F(ToyDecode, UnknownModeIsRefused) {
    auto ctx = make(params());
    batch_holder b(tokens_batch(ctx.get(), {1}, {true}));
    tarn_log_capture quiet;
    EXPECT_EQ(tarn_process(ctx.get(), 2, b.get()), -1);
    EXPECT_EQ(tarn_process(ctx.get(), -1, b.get()), -1);
    // The toy memory is put in after construction and starts with no calls, so a count of zero
    // shows that neither mode got as far as the memory.
    EXPECT_EQ(memory_->calls().size(), 0u);
}

TEST_F(ToyDecode, EmbeddingsMakeEveryTokenAnOutput) {
    // Pooled embeddings need every token: the batch allocator marks them all, so the decode's own
    // refusal of a partial batch cannot be reached through a batch.
    tarn_context_params p = params();
    p.embeddings = true;
    p.pooling_type = 1;
    auto ctx = make(p);
    const std::vector<tarn_token> toks = {4, 8, 15};
    batch_holder b(tokens_batch(ctx.get(), toks, {false, false, true}));
    tarn_log_capture log;
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    // Only the last token was flagged, yet all three count as outputs.
    EXPECT_EQ(ctx->n_outputs, 3);
    const std::vector<std::string> warn = log.warnings();
    EXPECT_NE(std::find(warn.begin(), warn.end(),
                        "init: embeddings required but some input tokens were not marked as outputs -> overriding\n"),
              warn.end());
}

TEST_F(ToyDecode, NoSlotReturnsOneAfterOneOptimisation) {
    auto ctx = make(params());
    batch_holder first(tokens_batch(ctx.get(), {7, 9}, {false, true}));
    ASSERT_EQ(tarn_process(ctx.get(), 1, first.get()), 0);

    memory_->refuse_placement = true;
    // Calls made by the first batch are skipped through this offset, which leaves only those of
    // the refused one.
    const size_t n_calls = memory_->calls().size();
    // Positions start at 2 because the first batch already took 0 and 1 of the same sequence.
    batch_holder second(tokens_batch(ctx.get(), {5, 6}, {false, true}, 2));
    tarn_log_capture log;
    EXPECT_EQ(tarn_process(ctx.get(), 1, second.get()), 1);
    const std::vector<std::string> calls(memory_->calls().begin() + n_calls, memory_->calls().end());
    // one update before the batch, one optimisation after the refusal
    EXPECT_EQ(calls, (std::vector<std::string>{"init_update", "init_batch", "init_update"}));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"decode: failed to find a memory slot for batch of size 2\n"});
    // Token 1 of the first batch was 9 and of the refused batch 6; getting the row of 9 shows that
    // the old outputs survived.
    expect_row(tarn_get_logits_ith(ctx.get(), 1), ref_->logits(9), "earlier output");
}

// Six tokens at positions 10 to 15 split into pairs: 10 and 11 are finished, the abort hits 12 and
// 13, and 14 and 15 never run. Removal therefore starts at 12 and is open-ended, and the first
// pair stays in memory.
TEST_F(ToyDecode, AbortInSecondMicroBatchRemovesOnlyItsPositions) {
    struct abort_state {
        int start = 0;
    } state;
    tarn_context_params p = params();
    p.n_ubatch = 2;
    // A lambda used as a plain function pointer cannot capture, so the state travels through
    // abort_callback_data. It is declared before the context and so outlives it.
    p.abort_callback = [](void * data) {
        const auto * s = (const abort_state *) data;
        return toy_set_input_count() - s->start == 2;
    };
    p.abort_callback_data = &state;
    auto ctx = make(p);
    ASSERT_NE(ctx, nullptr);
    batch_holder b(tokens_batch(ctx.get(), {1, 2, 3, 4, 5, 6}, {true, true, true, true, true, true}, 10));
    // The input counter is shared beyond this context, so its value is noted right before
    // processing; a difference of 2 then means the second micro-batch has had its inputs set.
    state.start = toy_set_input_count();
    tarn_log_capture log;
    EXPECT_EQ(tarn_process(ctx.get(), 1, b.get()), 2);
    std::vector<std::string> removed;
    for (const std::string & c : memory_->calls()) {
        if (c.rfind("seq_rm", 0) == 0) {
            removed.push_back(c);
        }
    }
    EXPECT_EQ(removed, std::vector<std::string>{"seq_rm(0,12,-1)"});
    const std::vector<std::string> warn = log.warnings();
    EXPECT_NE(std::find(warn.begin(), warn.end(),
                        "decode: removing memory module entries for seq_id = 0, pos = [12, +inf)\n"),
              warn.end());
}

// Without causal attention the whole batch must be evaluated together, so 3 tokens cannot be split
// over micro-batches of 2 and are refused before the memory is asked for anything.
TEST_F(ToyDecode, NonCausalBatchLongerThanMicroBatchIsRefused) {
    tarn_context_params p = params();
    p.attention_type = 1;
    p.n_ubatch = 2;
    auto ctx = make(p);
    ASSERT_NE(ctx, nullptr);
    batch_holder b(tokens_batch(ctx.get(), {1, 2, 3}, {true, true, true}));
    tarn_log_capture log;
    EXPECT_EQ(tarn_process(ctx.get(), 1, b.get()), -1);
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{
                  "decode: non-causal attention requires n_ubatch >= n_tokens (n_tokens = 3, n_ubatch = 2)\n"});
    EXPECT_TRUE(memory_->calls().empty());
}

// A context holding exactly as many output rows as the batch asks for lays out its buffers
// differently from one with spare rows; both return the reference logits.
TEST_F(ToyDecode, OutputMaximumOfExactlyTheBatchReturnsTheReferenceLogits) {
    const std::vector<tarn_token> toks = {3, 17, 5};
    // 3 is exactly the number of outputs, 4 leaves one spare row and 8 matches n_batch.
    for (uint32_t n_outputs_max : {3u, 4u, 8u}) {
        SCOPED_TRACE("n_outputs_max " + std::to_string(n_outputs_max));
        tarn_context_params p = params();
        p.n_outputs_max = n_outputs_max;
        auto ctx = make(p);
        ASSERT_NE(ctx, nullptr);
        // The second step continues at positions 3 to 5 on the same context, so the output buffer
        // is also checked when it has been used before.
        for (int step = 0; step < 2; step++) {
            batch_holder b(tokens_batch(ctx.get(), toks, {true, true, true}, (tarn_pos) (3 * step)));
            ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
            for (int32_t i = 0; i < 3; i++) {
                expect_row(tarn_get_logits_ith(ctx.get(), i), ref_->logits(toks[(size_t) i]),
                           "step " + std::to_string(step) + " token " + std::to_string(i));
            }
        }
    }
}

TEST_F(ToyDecode, MoreOutputsThanTheMaximumAreRefused) {
    tarn_context_params p = params();
    p.n_outputs_max = 2;
    auto ctx = make(p);
    ASSERT_NE(ctx, nullptr);
    batch_holder b(tokens_batch(ctx.get(), {1, 2, 3}, {true, true, true}));
    tarn_log_capture log;
    // Running out of output rows has its own code, -2, apart from the -1 of an invalid batch.
    EXPECT_EQ(tarn_process(ctx.get(), 1, b.get()), -2);
    const std::vector<std::string> errors = log.at_level(NABLA_LOG_LEVEL_ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "decode: could not reserve space for batch with 3 outputs\n"),
              errors.end());
}

// Construction reserves one output row per sequence at the least; 3 sequences against a maximum of
// 2 make that fail, and the caller gets null instead of a context.
TEST_F(ToyDecode, OutputMaximumBelowSequenceCountFailsConstruction) {
    tarn_context_params p = params();
    p.n_seq_max = 3;
    p.n_outputs_max = 2;
    tarn_log_capture log;
    toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
    EXPECT_EQ(ctx, nullptr);
    const std::vector<std::string> errors = log.at_level(NABLA_LOG_LEVEL_ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "tarn_init_from_model: failed to initialize the context: failed to reserve initial output "
                        "buffer\n"),
              errors.end());
}

// The encoder cannot split a batch, so 3 tokens with n_ubatch 2 are refused.
TEST_F(ToyDecode, EncodeRefusesBatchLongerThanMicroBatch) {
    tarn_context_params p = params();
    p.n_ubatch = 2;
    auto ctx = make(p, false);
    batch_holder b(tokens_batch(ctx.get(), {1, 2, 3}, {true, true, true}));
    tarn_log_capture log;
    EXPECT_EQ(tarn_process(ctx.get(), 0, b.get()), -1);
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{"encode: the encoder reads the batch in one pass, n_tokens = 3 > n_ubatch = 2, "
                                       "increase n_ubatch (-ub)\n"});
}

// The swaps are applied to rows one after another, so their order matters as much as the final
// arrangement. The fixed seed makes the 200 rounds repeatable.
TEST(OutputSwaps, SameListAsSelectionSort) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; round++) {
        const size_t n = 1 + rng() % 40;
        std::vector<int32_t> ids(n);
        for (size_t i = 0; i < n; i++) {
            // Each i draws from its own range of three, 0 to 2 for the first and 3 to 5 for the
            // second, so no id can occur twice.
            ids[i] = (int32_t) (i * 3 + rng() % 3);   // distinct, gaps allowed
        }
        std::shuffle(ids.begin(), ids.end(), rng);

        std::vector<int32_t> naive = ids;
        std::vector<std::pair<uint32_t, uint32_t>> want;
        for (size_t i = 0; i + 1 < n; i++) {
            size_t j = i;
            for (size_t k = i + 1; k < n; k++) {
                if (naive[k] < naive[j]) {
                    j = k;
                }
            }
            // An element already in place adds no swap, so a sorted list gives an empty result.
            if (j != i) {
                std::swap(naive[i], naive[j]);
                want.emplace_back((uint32_t) i, (uint32_t) j);
            }
        }
        std::vector<int32_t> fast = ids;
        EXPECT_EQ(tarn_output_swaps(fast), want);
        // tarn_output_swaps also sorts its argument in place, which is why it works on a copy.
        EXPECT_EQ(fast, naive);
    }
}
