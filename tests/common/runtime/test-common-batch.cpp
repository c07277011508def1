// Token batches handed to a context slice by slice, sequence edits on a target and draft pair,
// and prompt checkpoints saved and restored.
#include "abort-capture.h"
#include "arch-fixtures/arch-fixture-base.h"
#include "base/common-batch.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Exercises batches, paired sequence edits and prompt checkpoints on a real, very small model
// instead of mocks. A tiny writes and loads the model once, and its context() then makes contexts
// with separate memories. The usual path is to fill a common_batch, let get_sub_batch copy a range
// of entries into the context's own batch, run tarn_process, and read logits or the highest
// position in memory. The order matters, because common_batch_from_tokens takes its start position
// from what is already decoded. Contexts work on the loaded model, so the tiny has to outlive
// them.
struct tiny {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc spec;
    arch_fixture fixture;
    arch_model_ptr model;

    explicit tiny(const std::string & arch = "tarn") {
        spec.arch = arch;
        if (arch == "qwen2vl") {
            spec.neox = true;
        }
        fixture = make_arch_fixture(spec);
        if (arch == "qwen2vl") {
            // The key goes into the fixture's writer, so it must be added after the fixture is
            // made and before load_arch_fixture loads it.
            fixture.w.add_arr("qwen2vl.rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
        }
        tarn_log_capture quiet;
        model = load_arch_fixture(fixture, dir, arch);
    }
    arch_context_ptr context(uint32_t n_seq_max = 1) const {
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_seq_max = n_seq_max;
        // one cache for every sequence: micro-batches may hold several, copies act at once
        p.kv_unified = n_seq_max > 1;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        // Full 32-bit cache values keep the rounding of a narrower type out of the 1e-6 logit
        // comparison in the checkpoint test.
        p.type_k = NABLA_TYPE_F32;
        p.type_v = NABLA_TYPE_F32;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        return arch_context_ptr(tarn_init_from_model(model.get(), p));
    }
};

// Copies the row, since a later tarn_process may overwrite the context's buffer. A null row
// becomes an empty vector, which callers notice by comparing the size with n.
std::vector<float> logits_of(tarn_context * ctx, int32_t i, size_t n) {
    const float * l = tarn_get_logits_ith(ctx, i);
    return l == nullptr ? std::vector<float>() : std::vector<float>(l, l + n);
}

}   // namespace

// Entries keep what they were given; refusals change nothing.
TEST(CommonBatch, EntriesAndAttachments) {
    common_batch b;
    EXPECT_EQ(b.batch, nullptr);
    EXPECT_EQ(b.add_token(7, 3, 1, true), 0);
    const common_batch_entry & t = b.entries[0];
    EXPECT_EQ(t.token, 7);
    EXPECT_EQ(t.pos[0], 3);
    EXPECT_EQ(t.pos[1] + t.pos[2] + t.pos[3], 0);
    // -1 marks "no row" because 0 is a valid row index.
    EXPECT_EQ(t.embd_row, -1);
    EXPECT_EQ(t.state_row, -1);
    EXPECT_EQ(t.type, 0);
    EXPECT_EQ(t.decision_group, 0);

    const float data[4] = {1, 2, 3, 4};
    const tarn_pos pos[4] = {5, 6, 7, 8};
    // The same four positions are offered both times. With one component only 5 is kept and the
    // rest stay 0; with four the entry holds 5, 6, 7, 8.
    for (int32_t n_pos : {1, 4}) {
        common_batch e;
        e.n_pos_per_embd = n_pos;
        ASSERT_EQ(e.add_embd({data, 1, 4}, pos, 0, false), 0);
        ASSERT_EQ(e.add_embd_at(2, pos, 0, false), 1);
        for (const common_batch_entry & x : e.entries) {
            EXPECT_EQ(x.token, -1);
            for (int m = 0; m < 4; m++) {
                EXPECT_EQ(x.pos[m], m < n_pos ? pos[m] : 0) << n_pos << " " << m;
            }
        }
        // The entry keeps the caller's pointer and copies no values, so the array must live as
        // long as the entry is used. An entry made by row number has no pointer at all.
        EXPECT_EQ(e.entries[0].embd.data, data);
        EXPECT_EQ(e.entries[1].embd.data, nullptr);
        EXPECT_EQ(e.entries[1].embd_row, 2);
    }

    const float other[4] = {0, 0, 0, 0};
    EXPECT_TRUE(b.attach_a(0, {data, 1, 4}));
    EXPECT_FALSE(b.attach_a(0, {other, 1, 4}));
    EXPECT_EQ(b.entries[0].embd.data, data);
    // One entry exists, so index 1 is just past the end and -1 just before the start; both are
    // refused.
    EXPECT_FALSE(b.attach_a(1, {data, 1, 4}));
    EXPECT_FALSE(b.attach_a(-1, {data, 1, 4}));

    b.add_token(8, 4, 1, false);
    EXPECT_FALSE(b.set_target(1, -1));
    // The first valid row sticks: the later 6 is refused and 5 remains.
    EXPECT_TRUE(b.set_target(1, 5));
    EXPECT_FALSE(b.set_target(1, 6));
    EXPECT_EQ(b.entries[1].state_row, 5);
    EXPECT_TRUE(b.attach_b(0, {data, 1, 4}));
    EXPECT_FALSE(b.attach_b(0, {other, 1, 4}));
    // A state comes either as data or as a row number, never both, so the attached data blocks the
    // row.
    EXPECT_FALSE(b.set_target(0, 1));   // has a state
    EXPECT_EQ(b.entries[0].state_row, -1);
    EXPECT_FALSE(b.set_target(9, 1));

    b.entries[0].seq_extra = {2, 3};
    // Copying an entry copies its list of extra sequences too: the original grows to three ids
    // while the copy keeps two.
    const common_batch_entry copy = b.entries[0];
    b.entries[0].seq_extra.push_back(4);
    EXPECT_EQ(copy.seq_extra.size(), 2u);

    b.clear();
    EXPECT_EQ(b.size(), 0u);
}

// A missing state gets one shared zero row of the model's output width; given states stay.
TEST(CommonBatch, FillMissingState) {
    tiny t;
    ASSERT_NE(t.model, nullptr);
    common_batch b;
    const float mine[1] = {3.0f};
    b.add_token(1, 0, 0, false);
    b.add_token(2, 1, 0, false);
    b.add_token(3, 2, 0, true);
    b.attach_b(1, {mine, 1, 1});
    // Starts with nines so that stale contents would show: the call has to set the size as well as
    // zero every value.
    std::vector<float> buf(3, 9.0f);
    b.fill_missing_state(t.model.get(), buf);
    ASSERT_EQ(buf.size(), (size_t) tarn_model_n_embd_out(t.model.get()));
    for (float x : buf) {
        EXPECT_EQ(x, 0.0f);
    }
    EXPECT_EQ(b.entries[1].state.data, mine);
    for (size_t i : {0, 2}) {
        // Both entries point into buf itself, so buf must stay alive and unresized while the batch
        // is in use.
        EXPECT_EQ(b.entries[i].state.data, buf.data());
        EXPECT_EQ(b.entries[i].state.rows, 1u);
        EXPECT_EQ(b.entries[i].state.width, buf.size());
    }
}

// Slices reach the context batch in order; (0, 0) gives the cleared batch; the positions follow
// what the memory holds; a multi-section model takes four position components per embedding.
TEST(CommonBatch, SlicesAndTokenBatches) {
    tiny t;
    ASSERT_NE(t.model, nullptr);
    arch_context_ptr ctx = t.context();
    ASSERT_NE(ctx, nullptr);
    common_batch b(ctx.get());
    ASSERT_NE(b.batch, nullptr);
    EXPECT_EQ(b.n_pos_per_embd, 1);
    std::vector<float> row(t.spec.n_embd, 0.25f);
    // The positions run 0, 2, 1 across the entries. That is fine here because this batch is only
    // sliced, never decoded.
    const tarn_pos p2[1] = {2};
    b.add_token(5, 0, 0, false);
    b.add_embd({row.data(), 1, row.size()}, p2, 0, false);
    b.add_token(6, 1, 0, true);
    struct tarn_batch_ext * sub = b.get_sub_batch(0, 3);
    // Every slice is built in the same context batch, so asking for another one replaces the slice
    // before it.
    EXPECT_EQ(sub, b.batch);
    // The returned index tells how many entries the slice held. The extra token lands only in the
    // context's batch, not in b.entries, and the next get_sub_batch clears it away.
    EXPECT_EQ(tarn_batch_ext_add_token(sub, 0, 1), 3);   // three entries were placed first
    sub = b.get_sub_batch(0, 0);
    EXPECT_EQ(tarn_batch_ext_add_token(sub, 0, 1), 0);

    auto first = common_batch_from_tokens(ctx.get(), {3, 4, 5});
    ASSERT_EQ(first->size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(first->entries[i].pos[0], (tarn_pos) i);
        EXPECT_EQ(first->entries[i].logits, i == 2);
    }
    // Must run before the next conversion: the memory now ends at position 2, so the following
    // tokens start at 3.
    ASSERT_EQ(tarn_process(ctx.get(), 1, first->get_sub_batch(0, 3)), 0);
    auto next = common_batch_from_tokens(ctx.get(), {7, 8});
    EXPECT_EQ(next->entries[0].pos[0], 3);
    EXPECT_EQ(next->entries[1].pos[0], 4);

    tiny vl("qwen2vl");
    ASSERT_NE(vl.model, nullptr);
    arch_context_ptr vctx = vl.context();
    ASSERT_NE(vctx, nullptr);
    EXPECT_EQ(common_batch(vctx.get()).n_pos_per_embd, 4);
}

// Entries the context would refuse are found before they can end the process.
TEST(CommonBatch, CheckBeforeSlicing) {
    tiny t;
    ASSERT_NE(t.model, nullptr);
    // Two sequences make ids 0 and 1 valid, so 2 is the first id to be refused.
    arch_context_ptr ctx = t.context(2);
    ASSERT_NE(ctx, nullptr);
    common_batch b(ctx.get());
    b.add_token(5, 0, 1, true);
    std::string err;
    EXPECT_TRUE(b.check(ctx.get(), &err));
    // The vocabulary has 64 tokens with ids 0 to 63, so its size is the smallest id out of range.
    b.add_token((tarn_token) t.spec.n_vocab, 1, 0, true);
    EXPECT_FALSE(b.check(ctx.get(), &err));
    EXPECT_NE(err.find("entry 1: token 64"), std::string::npos) << err;
    // Repairs the token first, so that the extra sequence id is the only thing left to refuse.
    b.entries[1].token = 1;
    b.entries[1].seq_extra = {2};
    EXPECT_FALSE(b.check(ctx.get(), &err));
    EXPECT_NE(err.find("sequence id 2"), std::string::npos) << err;
    b.entries[1].seq_extra.clear();
    b.entries[0].seq_id = -1;
    EXPECT_FALSE(b.check(ctx.get(), &err));

    // unchecked, the same entry ends the process in get_sub_batch
    const abort_result r = run_expect_abort([&] {
        common_batch bad(ctx.get());
        bad.add_token((tarn_token) t.spec.n_vocab, 0, 0, true);
        bad.get_sub_batch(0, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("get_sub_batch: failed to add token 64 at index 0"), std::string::npos) << r.err;
    // The token can be added without a context, but slicing has no batch to fill and ends the
    // process even for a valid entry.
    const abort_result nc = run_expect_abort([] {
        common_batch none;
        none.add_token(1, 0, 0, false);
        none.get_sub_batch(0, 1);
    });
    EXPECT_TRUE(nc.aborted);
    EXPECT_NE(nc.err.find("common_batch was not initialized with a context"), std::string::npos) << nc.err;
}

// Sequence edits reach the target, and the draft when there is one.
TEST(CommonBatch, ContextPairEdits) {
    tiny t;
    ASSERT_NE(t.model, nullptr);
    arch_context_ptr tgt = t.context(2);
    arch_context_ptr dft = t.context(2);
    ASSERT_NE(tgt, nullptr);
    ASSERT_NE(dft, nullptr);
    for (tarn_context * c : {tgt.get(), dft.get()}) {
        auto b = common_batch_from_tokens(c, {1, 2, 3, 4});
        ASSERT_EQ(tarn_process(c, 1, b->get_sub_batch(0, 4)), 0);
    }
    tarn_memory_t mt = tarn_get_memory(tgt.get());
    tarn_memory_t md = tarn_get_memory(dft.get());

    const common_context_pair alone(tgt.get(), nullptr);
    // The end of the range is exclusive: [0, 2) copies positions 0 and 1, so sequence 1 ends at 1.
    // The draft's sequence 1 stays empty, reported as -1.
    alone.seq_cp(0, 1, 0, 2);
    EXPECT_EQ(tarn_memory_seq_pos_max(mt, 1), 1);
    EXPECT_EQ(tarn_memory_seq_pos_max(md, 1), -1);
    // An end of -1 means "to the end", so only position 3 goes.
    alone.seq_rm(0, 3, -1);
    EXPECT_EQ(tarn_memory_seq_pos_max(mt, 0), 2);
    EXPECT_EQ(tarn_memory_seq_pos_max(md, 0), 3);
    // Moves positions 0 to 2 up to 10 to 12. In the unified cache sequence 1 shares the first two
    // cells, so its copies move to 10 and 11 as well.
    alone.seq_add(0, 0, -1, 10);
    EXPECT_EQ(tarn_memory_seq_pos_max(mt, 0), 12);
    EXPECT_EQ(tarn_memory_seq_pos_max(md, 0), 3);

    const common_context_pair both(tgt.get(), dft.get());
    both.seq_rm(0, 2, -1);
    // The target's cells now sit at 10 to 12, all past 2, so its sequence 0 is emptied, while the
    // draft keeps positions 0 and 1.
    EXPECT_EQ(tarn_memory_seq_pos_max(mt, 0), -1);
    EXPECT_EQ(tarn_memory_seq_pos_max(md, 0), 1);
    both.seq_cp(0, 1, 0, -1);
    EXPECT_EQ(tarn_memory_seq_pos_max(md, 1), 1);
    both.seq_add(1, 0, -1, 5);
    EXPECT_EQ(tarn_memory_seq_pos_max(md, 1), 6);
    // The target's sequence 0 was empty, so the copy added nothing. Sequence 1 still ended at 11
    // from the earlier shift, and 5 more gives 16.
    EXPECT_EQ(tarn_memory_seq_pos_max(mt, 1), 16);
}

// A checkpoint saved, the sequence decoded further, then restored: the next token's logits are
// the ones seen right after the save.
TEST(CommonBatch, CheckpointRestoresTheSavedState) {
    tiny t;
    ASSERT_NE(t.model, nullptr);
    arch_context_ptr ctx = t.context();
    ASSERT_NE(ctx, nullptr);
    const size_t V = t.spec.n_vocab;
    auto prompt = common_batch_from_tokens(ctx.get(), {4, 22, 9, 31, 0});
    ASSERT_EQ(tarn_process(ctx.get(), 1, prompt->get_sub_batch(0, 5)), 0);

    common_prompt_checkpoint cp;
    // Five prompt tokens, held at positions 0 to 4.
    cp.set_range(5, 0, 4);
    cp.save_tgt(ctx.get(), 0, 0);
    // A null draft leaves that part empty, so a caller without a draft can make the same calls.
    cp.save_dft(nullptr, 0, 0);
    ASSERT_FALSE(cp.empty_tgt());
    EXPECT_TRUE(cp.data_dft.empty());

    auto step = common_batch_from_tokens(ctx.get(), {57});
    ASSERT_EQ(tarn_process(ctx.get(), 1, step->get_sub_batch(0, 1)), 0);
    const std::vector<float> after_save = logits_of(ctx.get(), 0, V);
    ASSERT_EQ(after_save.size(), V);
    auto more = common_batch_from_tokens(ctx.get(), {13, 40});
    ASSERT_EQ(tarn_process(ctx.get(), 1, more->get_sub_batch(0, 2)), 0);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), 7);

    // Emptied first, so that whatever the memory holds afterwards came from the checkpoint.
    common_context_seq_rm(ctx.get(), 0, 0, -1);
    ASSERT_TRUE(cp.load_tgt(ctx.get(), 0, 0));
    EXPECT_TRUE(cp.load_dft(nullptr, 0, 0));
    // With the end back at 4, token 57 is placed at position 5 again, as in the first run;
    // otherwise the logits would not be comparable.
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), 4);
    auto again = common_batch_from_tokens(ctx.get(), {57});
    ASSERT_EQ(tarn_process(ctx.get(), 1, again->get_sub_batch(0, 1)), 0);
    EXPECT_LT(max_abs_diff({logits_of(ctx.get(), 0, V)}, {after_save}), 1e-6);
}

// An empty draft part restores without touching the draft; sizes count all three parts.
TEST(CommonBatch, CheckpointParts) {
    tiny t;
    ASSERT_NE(t.model, nullptr);
    arch_context_ptr dft = t.context();
    ASSERT_NE(dft, nullptr);
    auto b = common_batch_from_tokens(dft.get(), {1, 2});
    ASSERT_EQ(tarn_process(dft.get(), 1, b->get_sub_batch(0, 2)), 0);
    common_prompt_checkpoint cp;
    // With no draft data saved, loading reports success and the two decoded tokens stay, ending at
    // position 1.
    EXPECT_TRUE(cp.load_dft(dft.get(), 0, 0));
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(dft.get()), 0), 1);

    cp.task_id = 7;
    cp.set_range(3, 1, 2);
    cp.data_tgt.assign(10, 1);
    cp.data_dft.assign(4, 2);
    cp.data_spec.assign(3, 3);
    EXPECT_EQ(cp.size(), 17u);
    // Drops the speculative part along with the draft: 17 - 4 - 3 leaves the target's 10 bytes.
    cp.drop_dft();
    EXPECT_EQ(cp.size(), 10u);
    cp.clear();
    EXPECT_EQ(cp.size(), 0u);
    EXPECT_TRUE(cp.empty_tgt());
    EXPECT_EQ(cp.n_tokens, 0);
    EXPECT_EQ(cp.pos_max, 0);
    // clear() resets the data and the range but keeps the task id.
    EXPECT_EQ(cp.task_id, 7);
}
