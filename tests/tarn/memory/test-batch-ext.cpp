// The extended input batch: creation for a context, adding entries, setting their fields, the
// embedding and state stores and clearing.
#include "memory-module-recorder.h"
#include "memory/tarn-batch.h"

#include "fake-memory.h"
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

// Releases a batch through the API's free function instead of plain delete, so a test that leaves
// early on a failed ASSERT still frees it the same way as real callers do.
struct batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};
using batch_holder = std::unique_ptr<tarn_batch_ext, batch_deleter>;

// A batch as a context would make it, without the context.
batch_holder make_batch(uint64_t capacity = 8, uint32_t n_seq_max = 4, uint64_t n_pos_per_embd = 1) {
    // The fields are filled by hand, so the tests pick their own limits. Nothing here sets a
    // memory pointer, a token or a store.
    batch_holder b(new tarn_batch_ext());
    b->capacity = capacity;
    // The two accepted embedding sizes differ, 4 and 6, so a test can tell which of them a call
    // was checked against. The state size of 3 differs from both, and a vocabulary of 10 makes 9
    // the last valid token.
    b->n_embd = 4;
    b->n_embd_alt = 6;
    b->n_state = 3;
    b->n_seq_max = n_seq_max;
    b->n_vocab = 10;
    b->n_pos_per_embd = n_pos_per_embd;
    return b;
}

// Borrows the vector's floats without copying, so the vector must outlive the call that takes the
// view. Rows and width are not compared with v.size() here, which lets a test describe six floats
// as 1 x 5.
tarn_batch_ext_embd view(const std::vector<float> & v, uint64_t rows, uint64_t width) {
    return tarn_batch_ext_embd{v.data(), rows, width};
}

}   // namespace

TEST(BatchExt, AddResultsInOrderOfChecks) {
    // Room for three entries and two sequences, so the valid sequence ids are 0 and 1.
    batch_holder b = make_batch(3, 2);
    // full (-1) is checked before the sequence (-3), and both before the token (-2)
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 0, 1), 0);
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 2, 1), -3);   // seq_id == n_seq_max: nothing appended
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), -1, 1), -3);
    // Neither refused sequence id used up a slot, so the next add still gets index 1.
    EXPECT_EQ(b->entries.size(), 1u);
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 1, 10), -2);   // token == n_vocab: the entry stays
    ASSERT_EQ(b->entries.size(), 2u);
    // The entry keeps the sequence it was given but has token -1. It still counts towards the
    // capacity: the next good add returns 2, and with that the batch of three is full.
    EXPECT_EQ(b->entries[1].token, -1);
    EXPECT_EQ(b->entries[1].seq_ids, std::vector<tarn_seq_id>{1});
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 1, 9), 2);
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 5, 1), -1);   // full wins over a bad sequence
    // Token 99 lies outside the vocabulary, yet the answer is -1 and not -2, because a full batch
    // ends the call before the token is looked at.
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 0, 99), -1);
    EXPECT_EQ(b->entries.size(), 3u);
}

TEST(BatchExt, CapacityFour) {
    batch_holder b = make_batch(4);
    for (int i = 0; i < 4; i++) {
        // A successful add returns the index of the new entry. Tokens 0 to 4 are all below the
        // vocabulary size of 10, so the -1 for the fifth can come from the capacity alone.
        EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 0, i), i);
    }
    EXPECT_EQ(tarn_batch_ext_add_token(b.get(), 0, 4), -1);
}

TEST(BatchExt, NewEntryDefaults) {
    batch_holder b = make_batch();
    ASSERT_EQ(tarn_batch_ext_add_token(b.get(), 3, 7), 0);
    // This reference points into the entries vector, so nothing may be added to the batch while it
    // is in use.
    const tarn_batch_ext_entry & e = b->entries[0];
    EXPECT_EQ(e.token, 7);
    EXPECT_FALSE(e.has_embd || e.has_state || e.output);
    // Rows start at -1 because a negative row means that none is set; a zero here would read as a
    // row number.
    EXPECT_EQ(e.embd_row, -1);
    EXPECT_EQ(e.state_row, -1);
    EXPECT_EQ(e.entry_flag, 0);
    EXPECT_EQ(e.decision_group, 0);
    EXPECT_EQ(e.pos, (std::array<tarn_pos, 4>{0, 0, 0, 0}));
}

TEST(BatchExt, EmbeddingWidthFixedByTheFirstThenFreedByClear) {
    batch_holder b = make_batch();
    const std::vector<float> four = {1, 2, 3, 4};
    const std::vector<float> six = {1, 2, 3, 4, 5, 6};

    tarn_log_capture log;
    // 2 rows of half of n_embd: 4 floats, fixes the width to n_embd
    EXPECT_EQ(tarn_batch_ext_add_embd(b.get(), 0, view(four, 2, 2)), 0);
    // What gets fixed is the total number of floats, 2 rows x 2 = 4, not the width of a row.
    EXPECT_EQ(b->n_embd_set, 4u);
    // Six floats would be fine in an empty batch, as the same call after the clear shows. Here the
    // first embedding has already settled on 4, so the error names 4 as the one expected size.
    EXPECT_EQ(tarn_batch_ext_add_embd(b.get(), 0, view(six, 1, 6)), -2);   // n_embd_alt, no longer allowed
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{"set_token_embd: embedding size mismatch, got 1 rows x 6 = 6, expected 4\n"});
    EXPECT_EQ(b->entries.size(), 2u);   // the refused entry stays
    EXPECT_FALSE(b->entries[1].has_embd);

    tarn_batch_ext_clear(b.get());
    EXPECT_TRUE(b->entries.empty() && b->embd_store.empty() && b->state_store.empty());
    // Zero means no size has been settled, which opens the choice between 4 and 6 again.
    EXPECT_EQ(b->n_embd_set, 0u);
    // The capture still holds the mismatch line from above, and the check for an empty log below
    // would trip over it.
    log.clear();
    EXPECT_EQ(tarn_batch_ext_add_embd(b.get(), 0, view(six, 1, 6)), 0);
    EXPECT_EQ(b->n_embd_set, 6u);
    EXPECT_TRUE(log.lines().empty());

    // a width that is neither
    tarn_batch_ext_clear(b.get());
    // With no size settled yet, the message lists both accepted sizes, unlike the earlier one that
    // named just 4.
    EXPECT_EQ(tarn_batch_ext_add_embd(b.get(), 0, view(six, 1, 5)), -2);
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR).back(),
              "set_token_embd: embedding size mismatch, got 1 rows x 5 = 5, expected 4 or 6\n");
}

TEST(BatchExt, EmbeddingStoreAndRefusals) {
    batch_holder b = make_batch();
    const std::vector<float> e0 = {1, 2, 3, 4};
    const std::vector<float> e1 = {5, 6, 7, 8};
    ASSERT_EQ(tarn_batch_ext_add_token(b.get(), 0, 1), 0);
    ASSERT_EQ(tarn_batch_ext_add_token(b.get(), 0, 2), 1);
    // Entry 1 is set before entry 0 so that store order and entry order differ. Offsets count
    // floats: the first vector stored starts at 0 and the second at 4, whichever entry they belong
    // to.
    EXPECT_TRUE(tarn_batch_ext_set_embd(b.get(), 1, view(e1, 1, 4)));
    EXPECT_TRUE(tarn_batch_ext_set_embd(b.get(), 0, view(e0, 1, 4)));
    EXPECT_EQ(b->entries[1].embd_offset, 0);
    EXPECT_EQ(b->entries[0].embd_offset, 4);
    EXPECT_EQ(b->embd_store, (std::vector<float>{5, 6, 7, 8, 1, 2, 3, 4}));

    tarn_log_capture log;
    EXPECT_FALSE(tarn_batch_ext_set_embd(b.get(), 0, view(e1, 1, 4)));
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{"set_token_embd: embedding for token 0 is already set\n"});
    // Entry 0 already has an embedding, but no second "already set" line appears, so the null
    // check must come before that one. Index 2 in the next call is one past the last of two
    // entries.
    EXPECT_FALSE(tarn_batch_ext_set_embd(b.get(), 0, tarn_batch_ext_embd{nullptr, 1, 4}));
    EXPECT_FALSE(tarn_batch_ext_set_embd(b.get(), 2, view(e0, 1, 4)));
    EXPECT_EQ(log.lines().size(), 1u);   // null data and bad index are silent
}

TEST(BatchExt, StatesAndStateRows) {
    batch_holder b = make_batch();
    const std::vector<float> s = {1, 2, 3};
    ASSERT_EQ(tarn_batch_ext_add_token(b.get(), 0, 1), 0);
    ASSERT_EQ(tarn_batch_ext_add_token(b.get(), 0, 2), 1);

    tarn_log_capture log;
    // One row of 2 gives 2 floats against a state size of 3. The refused call leaves the entry
    // without a state, so the next call can still succeed.
    EXPECT_FALSE(tarn_batch_ext_set_embd_state(b.get(), 0, view(s, 1, 2)));
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR).back(),
              "set_token_state: state size mismatch, got 1 rows x 2 = 2, expected 3\n");
    // Three rows of one float pass, since the product of rows and width is compared and not the
    // shape.
    EXPECT_TRUE(tarn_batch_ext_set_embd_state(b.get(), 0, view(s, 3, 1)));
    EXPECT_FALSE(tarn_batch_ext_set_embd_state(b.get(), 0, view(s, 1, 3)));
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR).back(), "set_token_state: state for token 0 is already set\n");

    // a row after a state embedding is refused; the reverse order is accepted here
    EXPECT_FALSE(tarn_batch_ext_set_embd_state_row(b.get(), 0, 3));
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR).back(),
              "set_token_state_row: entry 0 already has a state embedding or a state row\n");
    // With the row set first, entry 1 ends up with both a row and a state. The setters let this
    // through; the batch allocator is what rejects the combination when it validates the batch.
    EXPECT_TRUE(tarn_batch_ext_set_embd_state_row(b.get(), 1, 3));
    EXPECT_TRUE(tarn_batch_ext_set_embd_state(b.get(), 1, view(s, 1, 3)));
    EXPECT_FALSE(tarn_batch_ext_set_embd_state_row(b.get(), 1, -1));

    // a batch that takes no states
    b->n_state = 0;
    log.clear();
    // Entry 0 already has a state, which would normally log an error. The silence shows that a
    // state size of zero ends the call before the size and duplicate checks.
    EXPECT_FALSE(tarn_batch_ext_set_embd_state(b.get(), 0, view(s, 1, 3)));
    EXPECT_TRUE(log.lines().empty());
}

TEST(BatchExt, EmbeddingRows) {
    batch_holder b = make_batch();
    EXPECT_EQ(tarn_batch_ext_add_embd_row(b.get(), 1, 5), 0);
    EXPECT_EQ(b->entries[0].embd_row, 5);
    // A negative row gives -2, like a bad token, and the entry stays in the batch as well, so the
    // size below is 2.
    EXPECT_EQ(tarn_batch_ext_add_embd_row(b.get(), 1, -1), -2);
    EXPECT_EQ(b->entries.size(), 2u);
}

TEST(BatchExt, FieldSetters) {
    // Four positions per embedding make the token and the embedding entry react differently to the
    // same position array.
    batch_holder b = make_batch(8, 4, 4);
    const std::vector<float> e = {1, 2, 3, 4};
    ASSERT_EQ(tarn_batch_ext_add_token(b.get(), 0, 1), 0);
    ASSERT_EQ(tarn_batch_ext_add_embd(b.get(), 0, view(e, 1, 4)), 1);

    const tarn_pos p[4] = {7, 8, 9, 10};
    EXPECT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), 0, p));
    EXPECT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), 1, p));
    EXPECT_EQ(b->entries[0].pos, (std::array<tarn_pos, 4>{7, 0, 0, 0}));   // a token takes one value
    EXPECT_EQ(b->entries[1].pos, (std::array<tarn_pos, 4>{7, 8, 9, 10}));
    EXPECT_FALSE(tarn_batch_ext_set_pos_multi(b.get(), 0, nullptr));

    EXPECT_TRUE(tarn_batch_ext_add_seq(b.get(), 0, 3));
    EXPECT_TRUE(tarn_batch_ext_add_seq(b.get(), 0, 3));   // present already: unchanged
    EXPECT_TRUE(tarn_batch_ext_add_seq(b.get(), 0, 2));
    EXPECT_FALSE(tarn_batch_ext_add_seq(b.get(), 0, 4));
    // Ids stay in the order they were added, without sorting: 0 from the add call, then 3, then 2.
    // Id 4 equals n_seq_max and was refused.
    EXPECT_EQ(b->entries[0].seq_ids, (std::vector<tarn_seq_id>{0, 3, 2}));

    EXPECT_TRUE(tarn_batch_ext_set_output(b.get(), 0, true));
    EXPECT_TRUE(b->entries[0].output);
    // Both setters write the same output field, so this call undoes the set_output above.
    EXPECT_TRUE(tarn_batch_ext_set_logits(b.get(), 0, false));
    EXPECT_FALSE(b->entries[0].output);
    // The flag takes negative values. The decision group does not: the refused -1 below leaves the
    // earlier 2 in place.
    EXPECT_TRUE(tarn_batch_ext_set_entry_flag(b.get(), 1, -5));
    EXPECT_EQ(b->entries[1].entry_flag, -5);
    EXPECT_TRUE(tarn_batch_ext_set_decision_group(b.get(), 1, 2));
    EXPECT_FALSE(tarn_batch_ext_set_decision_group(b.get(), 1, -1));
    EXPECT_EQ(b->entries[1].decision_group, 2);

    // every setter refuses an index outside the batch
    for (int32_t idx : {-1, 2}) {
        EXPECT_FALSE(tarn_batch_ext_add_seq(b.get(), idx, 0));
        EXPECT_FALSE(tarn_batch_ext_set_pos_multi(b.get(), idx, p));
        EXPECT_FALSE(tarn_batch_ext_set_output(b.get(), idx, true));
        EXPECT_FALSE(tarn_batch_ext_set_logits(b.get(), idx, true));
        EXPECT_FALSE(tarn_batch_ext_set_entry_flag(b.get(), idx, 1));
        EXPECT_FALSE(tarn_batch_ext_set_decision_group(b.get(), idx, 1));
        EXPECT_FALSE(tarn_batch_ext_set_embd_state_row(b.get(), idx, 1));
    }
    tarn_batch_ext_free(nullptr);
}

TEST(BatchExt, CreatedForAContext) {
    stand_in_classes classes({LLM_ARCH_TARN});
    model_dir dir;
    const std::string path = dir.write(tarn_model_writer("tarn", 2, 7), "m.nabf");
    tarn_model * model = tarn_model_load_from_file(path.c_str(), tarn_model_default_params());
    ASSERT_NE(model, nullptr);

    tarn_context_params cp = tarn_context_default_params();
    // The limits 5 and 3 differ from each other and from the vocabulary of 7, so a mixed-up copy
    // into the batch would show in the checks.
    cp.n_batch = 5;
    cp.n_seq_max = 3;
    // Declared outside the block so that the context outlives the recorder, which is needed just
    // for the init call.
    tarn_context * ctx = nullptr;
    {
        // the stand-in has no layer devices for a real KV cache; the test sets its own memory
        memory_recorder stand_in_memory;
        ctx = tarn_init_from_model(model, cp);
    }
    ASSERT_NE(ctx, nullptr);
    fake_memory * mem = new fake_memory();
    // The context takes over the fake, so the test must not delete it. This has to happen before
    // the batch is made, because the batch picks up the context's memory pointer at that point.
    ctx->memory.reset(mem);

    tarn_batch_ext * b = tarn_batch_ext_init(ctx);
    EXPECT_EQ(b->capacity, 5u);
    EXPECT_EQ(b->n_seq_max, 3u);
    EXPECT_EQ(b->n_vocab, 7u);
    EXPECT_EQ(b->n_embd, 8u);   // the writer's embedding width
    EXPECT_EQ(b->n_embd_alt, 8u);
    EXPECT_EQ(b->n_state, 0u);
    EXPECT_EQ(b->n_pos_per_embd, 1u);
    EXPECT_EQ(b->memory, mem);
    EXPECT_TRUE(b->entries.empty());
    // Token 7 equals the vocabulary size and is refused, but its entry stays, which is why the
    // next add returns 1 and not 0.
    EXPECT_EQ(tarn_batch_ext_add_token(b, 0, 7), -2);
    EXPECT_EQ(tarn_batch_ext_add_token(b, 0, 6), 1);

    // Released from the dependent to the depended on: the batch points at the context's memory,
    // and the context was made from the model.
    tarn_batch_ext_free(b);
    tarn_free(ctx);
    tarn_free(nullptr);
    tarn_model_free(model);
}
