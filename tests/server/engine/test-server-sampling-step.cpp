// Generating slots: draft lengths and requests, the sampled token and draft in the batch, the
// index check, plain sampling with the hand-over of finished embedding-like prompts, and draft
// verification with and without the rollback of memories that cannot drop a tail.
#include "server-slot-kit.h"
#include "server-tiny-models.h"
#include "speculative/speculative.h"

#include <gtest/gtest.h>

#include <deque>

using namespace tarn_test;

namespace {

// A drafter that proposes a fixed continuation (cut to the request's limit).
struct scripted_drafter : common_speculative_impl {
    std::vector<tarn_token> next;
    scripted_drafter() : common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, 8, 5) {}
    // Nothing to prepare, because the script does not depend on the prompt.
    void begin(tarn_seq_id, const std::vector<tarn_token> &) override {}
    void draft(std::vector<common_speculative_request> & dparams) override {
        for (auto & dp : dparams) {
            // Requests that ask for no draft keep their result untouched. The script is copied
            // whole here; the cut to the limit, as in DraftsOfAllSlotsFitTheBatch where 4 of 5
            // tokens remain, takes place outside this method.
            if (dp.drafting) {
                *dp.result = next;
            }
        }
    }
};

// The caller owns the returned object and puts it into ctx->spec. The pointer stored in drafter
// owns nothing and is valid only while that object lives; tests use it to set the script.
common_speculative * make_spec(int n_seq, scripted_drafter ** drafter) {
    auto * s = new common_speculative();
    // Requests and current drafters are looked up by sequence, so both lists need an entry per
    // slot.
    s->dparams.resize((size_t) n_seq);
    s->curr_impl.resize((size_t) n_seq, nullptr);
    auto impl = std::make_unique<scripted_drafter>();
    *drafter = impl.get();
    // The raw pointer had to be taken before this move, which leaves impl null.
    s->impls.push_back(std::move(impl));
    return s;
}

// Puts a slot in the middle of a generation without decoding anything: the task starts with a
// one-token prompt, then state, cached tokens and last sampled token are overwritten. Temperature
// 0 makes sampling greedy. Token 1 is sampled but not yet in the cache, which is the state in
// which a pass finds a slot.
void generating(slot_kit & k, server_slot & s, int32_t id, const std::vector<tarn_token> & cache) {
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, id);
    s.state = SLOT_STATE_GENERATING;
    s.task->params.sampling.temp = 0.0f;
    k.cache(s, cache);
    s.sampled = 1;
}

}   // namespace

TEST(SamplingStep, DraftLengthFollowsThePredictionBudget) {
    struct row {
        int32_t n_predict;
        int64_t predicted;
        int32_t n_cached;
        int32_t n_ctx;
        // The smallest limit wins. With n_predict 10 and 8 predicted, 10 - 8 - 1 = 1; with 9
        // predicted nothing is left. With n_predict -1 only the room of 100 or the context counts:
        // 4096 - 4090 - 2 = 4, and 4094 cached tokens leave 0.
        int32_t want;   // 0: no request
    };
    const std::vector<row> rows = {
        {10, 8, 4, 4096, 1}, {10, 9, 4, 4096, 0}, {-1, 9, 4, 4096, 100}, {-1, 0, 4090, 4096, 4}, {-1, 0, 4094, 4096, 0},
    };
    for (const auto & r : rows) {
        slot_kit k(1, r.n_ctx, 512);
        scripted_drafter * d = nullptr;
        k.ctx->spec.reset(make_spec(1, &d));
        server_slot & s = k.slot();
        generating(k, s, 3, std::vector<tarn_token>((size_t) r.n_cached, 2));
        s.spec = k.ctx->spec.get();
        s.n_predict = r.n_predict;
        s.t.predicted_n = r.predicted;
        server_generation_pass pass;
        pass.room = 101;   // one for the sampled token, 100 for drafts
        server_slot_draft_length(*k.ctx, s, pass);
        const auto & req = common_speculative_seq_params(k.ctx->spec.get(), 0);
        // The slot joins the pass even when it gets no draft, since its sampled token still has to
        // be decoded.
        ASSERT_EQ(pass.generating.size(), 1u);
        EXPECT_EQ(req.drafting, r.want > 0) << r.n_predict << " " << r.predicted << " " << r.n_cached;
        EXPECT_EQ(pass.drafting.size(), r.want > 0 ? 1u : 0u);
        if (r.want > 0) {
            EXPECT_EQ(req.n_max, r.want);
            EXPECT_EQ(req.id_last, 1);
            // The number of cached tokens is also the position at which the sampled token will go.
            EXPECT_EQ(req.n_past, r.n_cached);
            EXPECT_EQ(req.probs, nullptr);   // greedy: no draft probabilities
        }
    }
}

TEST(SamplingStep, DraftsOfAllSlotsFitTheBatch) {
    slot_kit k(4, 4096, 8);
    scripted_drafter * d = nullptr;
    k.ctx->spec.reset(make_spec(4, &d));
    // Four slots with five draft tokens and one sampled token each would need 24 rows, three times
    // what the batch holds.
    d->next = {5, 5, 5, 5, 5};
    server_generation_pass pass;
    // One pass is shared by the four slots, so they draw on the same room.
    pass.room = k.ctx->batch.capacity;
    for (int i = 0; i < 4; i++) {
        generating(k, k.slot(i), 10 + i, {0, 1});
        k.slot(i).spec = k.ctx->spec.get();
        server_slot_draft_length(*k.ctx, k.slot(i), pass);
    }
    EXPECT_EQ(pass.generating.size(), 4u);
    // Runs after all slots have joined the pass, because the space for drafts is known only once
    // each sampled token has its row.
    server_slots_draft(*k.ctx, pass);
    for (server_slot * s : pass.generating) {
        handle_last_sampled_token(*s, k.ctx->batch);
    }
    EXPECT_LE((int32_t) k.ctx->batch.size(), 8);
    size_t n_rows = 0;
    for (int i = 0; i < 4; i++) {
        const server_slot & s = k.slot(i);
        EXPECT_NO_THROW(server_slot_check_spec_rows(s, 0, (int32_t) k.ctx->batch.size()));
        // A slot with a draft fills one row more than the draft has, for the sampled token. Slot 0
        // takes 4 + 1 and the other three one each: 5 + 3 = 8.
        n_rows += s.spec_draft.empty() ? 1 : s.spec_draft.size() + 1;
        EXPECT_TRUE(s.is_processing());
    }
    EXPECT_EQ(n_rows, k.ctx->batch.size());
    EXPECT_EQ(k.slot(0).spec_draft.size(), 4u);   // 8 - 4 sampled tokens leaves 4 for drafts
}

TEST(SamplingStep, SampledTokenDraftAndRowsInTheBatch) {
    slot_kit k(2, 4096, 64);
    // Width of a fed-back row: the 12 values given to the second slot below make 12 / 3 = 4 rows.
    k.ctx->batch.n_embd = 3;
    // a draft after the sampled token
    server_slot & a = k.slot(0);
    generating(k, a, 1, {0, 1, 2});
    a.sampled = 7;
    a.spec_draft = {8, 9};
    handle_last_sampled_token(a, k.ctx->batch);
    EXPECT_EQ(a.spec_i_batch, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(k.batch_tokens(), (std::vector<tarn_token>{7, 8, 9}));
    // Three tokens are cached, so 7 goes to position 3 and the drafts 8 and 9 to positions 4 and
    // 5.
    EXPECT_EQ(k.ctx->batch.entries[2].pos[0], 5);
    // The draft enters the cached tokens before it is verified; rejected ones are taken out again
    // when the draft is checked.
    EXPECT_EQ(server_tokens_text_tokens(a.prompt.tokens), (std::vector<tarn_token>{0, 1, 2, 7, 8, 9}));

    // four fed-back rows: output only on the last, cache grows by four
    server_slot & b = k.slot(1);
    generating(k, b, 2, {0, 1});
    // There is no sampled token this time: the values in inp_embd are the input instead.
    b.sampled = -1;
    b.inp_embd.assign(12, 0.5f);
    handle_last_sampled_token(b, k.ctx->batch);
    ASSERT_EQ(k.ctx->batch.size(), 7u);
    // Entries 0 to 2 belong to the first slot. The rows of this one start at its own cached length
    // of 2, so entry 3 has position 2 and entry 6 has position 5.
    for (size_t i = 3; i < 7; i++) {
        EXPECT_EQ(k.ctx->batch.entries[i].output, i == 6);
        EXPECT_EQ(k.ctx->batch.entries[i].pos[0], (int32_t) (i - 3 + 2));
    }
    EXPECT_EQ(b.i_batch, 6);
    EXPECT_EQ(server_tokens_size(b.prompt.tokens), 6u);

    // the index check
    EXPECT_NO_THROW(server_slot_check_spec_rows(a, 0, 3));
    try {
        // The slot's rows are 0, 1 and 2. The range now ends before 2, so the check must throw and
        // name that index.
        server_slot_check_spec_rows(a, 0, 2);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "speculative batch index 2 is not inside the current sub-batch [0, 2)");
    }
}

TEST(SamplingStep, FinishedEmbeddingLikePromptsAreHandedOver) {
    for (auto type : {SERVER_TASK_TYPE_EMBEDDING, SERVER_TASK_TYPE_RERANK, SERVER_TASK_TYPE_DECISION}) {
        slot_kit k(1);
        std::vector<std::string> sent;
        int32_t decision_row = -1;
        // The senders see only the decoded sub-batch: its first entry is the batch's entry 8.
        std::vector<int32_t> view_tokens;
        auto seen = [&](const server_batch & v) {
            for (const auto & e : v.entries) {
                view_tokens.push_back(e.token);
            }
        };
        k.ctx->slot_env.send_embedding = [&](server_slot &, const server_batch & v) {
            sent.push_back("embd");
            seen(v);
        };
        k.ctx->slot_env.send_rerank = [&](server_slot &, const server_batch & v) {
            sent.push_back("rerank");
            seen(v);
        };
        k.ctx->slot_env.send_decision = [&](server_slot &, const server_batch & v, int32_t row) {
            sent.push_back("decision");
            decision_row = row;
            seen(v);
        };
        k.ctx->batch.clear();
        // Each token value gives away its place in the batch, so the tokens a sender sees tell
        // which part it was handed.
        for (int32_t i = 0; i < 12; i++) {
            k.ctx->batch.entries.push_back(server_batch_entry{});
            k.ctx->batch.entries.back().token = 100 + i;
        }
        server_slot & s = k.slot();
        k.start(s, type, {1, 2, 3}, 4);
        s.state = SLOT_STATE_DONE_PROMPT;
        // Counted from the start of the whole batch, not of a sub-batch.
        s.i_batch = 9;
        server_slot_sampling_step(*k.ctx, s, 0, 8);   // row not in this sub-batch
        EXPECT_TRUE(sent.empty());
        // This call covers entries 8 to 11, which include row 9. The sender gets tokens 108 to
        // 111, and for a decision also the row within that part: 9 - 8 = 1.
        server_slot_sampling_step(*k.ctx, s, 8, 4);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(view_tokens, (std::vector<int32_t>{108, 109, 110, 111}));
        // The hand-over ends the task: the slot is free again, and its row index is cleared so
        // that it cannot refer to a later batch.
        EXPECT_EQ(s.state, SLOT_STATE_IDLE);
        EXPECT_EQ(s.i_batch, -1);
        if (type == SERVER_TASK_TYPE_DECISION) {
            EXPECT_EQ(decision_row, 1);
        }
    }
}

namespace {

// The real memory, with checkpoint loads that succeed: the toy model's outputs depend only on
// the input token, so the removal of the rejected positions is all a restore has to do here.
struct real_ops : server_slot_ops {
    // Counts restores, so a test can tell a rollback from the plain removal of a tail.
    int n_loads = 0;
    bool load_checkpoint(server_slot &, const common_prompt_checkpoint &, bool) override {
        n_loads++;
        return true;
    }
    // Runs the work at once in the calling thread, so its effects are in place when the call
    // returns.
    void run_long(server_context &, const std::function<void()> & fn) override { fn(); }
};

// Member order matters: the context is made from the model, and the kit keeps plain pointers to
// the context. Members are destroyed in reverse order, so the kit goes first and the model last.
// The token callback captures this, so a fixture has to stay where it was built.
struct spec_fixture {
    server_tiny_model tiny{chain_model_spec()};
    toy_context_holder tctx = tiny.context(64);
    slot_kit k{1, 64, 64};
    std::shared_ptr<real_ops> ops = std::make_shared<real_ops>();
    scripted_drafter * drafter = nullptr;
    std::vector<tarn_token> streamed;

    spec_fixture() {
        k.ctx->slot_ops = ops;
        k.ctx->ctx = tctx.get();
        k.ctx->spec.reset(make_spec(1, &drafter));
        k.ctx->slot_env.add_token = [this](server_slot &, const token_output & o) {
            streamed.push_back(o.tok);
            return true;
        };
        server_slot & s = k.slot();
        s.ctx_tgt = tctx.get();
        s.spec = k.ctx->spec.get();
        k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, 5);
        s.task->params.sampling.temp = 0.0f;
        // Created after the temperature is set, because the sampler is built from these
        // parameters.
        s.smpl.reset(common_sampler_init(tiny.get(), s.task->params.sampling));
        // prompt 0 decoded, 1 sampled
        s.state = SLOT_STATE_GENERATING;
        s.prompt.tokens = server_tokens({0}, false);
        // Brings the model's memory in line with the cached tokens set above: one position,
        // holding token 0.
        EXPECT_EQ(sampling_decode(tctx.get(), {0}), 0);
        s.sampled = 1;
        s.spec_ckpt.set_range(1, 0, 0);
        // The tests write spec_draft themselves and skip the drafting step, so the drafter is
        // entered by hand as the source of the draft.
        k.ctx->spec->curr_impl[0] = drafter;
    }

    // One pass of a slot with its draft already set.
    void pass() {
        server_slot & s = k.slot();
        // Starting from an empty batch makes the slot's rows begin at 0, which the range passed to
        // the steps below relies on.
        k.ctx->batch.clear();
        handle_last_sampled_token(s, k.ctx->batch);
        int32_t n_batch = 64;
        // A fatal assertion leaves only this method; the calling test goes on with its own
        // expectations.
        ASSERT_TRUE(decode(*k.ctx, n_batch, 0));
        const int32_t n = (int32_t) k.ctx->batch.size();
        server_slot_check_spec_rows(s, 0, n);
        // Both steps run in each pass, but a token is streamed once: a slot with a draft gets its
        // tokens from the accept step, one without from this step.
        server_slot_sampling_step(*k.ctx, s, 0, n);
        server_slot_spec_accept(*k.ctx, s, 0, n);
    }
};

}   // namespace

TEST(SamplingStep, DraftWithTwoMatchesKeepsThreeTokens) {
    spec_fixture f;
    server_slot & s = f.k.slot();
    // The input 1, 4, 5 yields 4, 5, 0. The first two match the draft and the third does not match
    // 7, so the model's own 0 takes its place and the rest is dropped.
    s.spec_draft = {4, 5, 7, 7, 7};
    f.pass();
    EXPECT_EQ(f.streamed, (std::vector<tarn_token>{4, 5, 0}));
    // The final 0 is streamed but not cached: it is the new sampled token and is decoded in the
    // next pass.
    EXPECT_EQ(server_tokens_text_tokens(s.prompt.tokens), (std::vector<tarn_token>{0, 1, 4, 5}));
    EXPECT_EQ(s.sampled, 0);
    EXPECT_TRUE(s.spec_draft.empty());
    // Counts matching draft tokens only, so 2, while predicted_n also includes the model's own
    // token and is 3.
    EXPECT_EQ(s.t.draft_n_accepted, 2u);
    EXPECT_EQ(s.t.n_spec_checks, 1u);
    EXPECT_EQ(s.t.predicted_n, 3);
    // One counter per draft position: the first two were accepted once, the other three not at
    // all.
    EXPECT_EQ(s.spec_accept_counts, (std::vector<uint64_t>{1, 1, 0, 0, 0}));
    EXPECT_EQ(f.ops->n_loads, 0);
}

TEST(SamplingStep, RecurrentMemoryRollsBackAndResendsTheAcceptedTokens) {
    spec_fixture f;
    f.k.ctx->seq_rm_kind_tgt = 2;   // only whole sequences can be removed
    server_slot & s = f.k.slot();
    s.spec_draft = {4, 5, 7, 7, 7};
    f.pass();
    // The rejected tail cannot be cut off here, so the first pass streams nothing. It goes back to
    // the checkpoint, leaving token 0 cached, and keeps the verified tokens 4, 5, 0 as the next
    // draft.
    EXPECT_TRUE(f.streamed.empty());
    EXPECT_TRUE(s.spec_ckpt_used);
    EXPECT_EQ(s.spec_draft, (std::vector<tarn_token>{4, 5, 0}));
    EXPECT_EQ(server_tokens_text_tokens(s.prompt.tokens), (std::vector<tarn_token>{0}));
    EXPECT_EQ(f.ops->n_loads, 1);

    f.pass();
    // The second pass decodes 1, 4, 5, 0 from the checkpoint. The whole draft matches now, and the
    // model adds 1 as its next token, so four tokens are streamed at once.
    EXPECT_EQ(f.streamed, (std::vector<tarn_token>{4, 5, 0, 1}));
    // Still 2: the resent 0 was the model's own correction and does not count as a drafted token
    // that was accepted.
    EXPECT_EQ(s.t.draft_n_accepted, 2u);
    EXPECT_FALSE(s.spec_ckpt_used);
    EXPECT_EQ(server_tokens_text_tokens(s.prompt.tokens), (std::vector<tarn_token>{0, 1, 4, 5, 0}));
    EXPECT_EQ(s.sampled, 1);
}

TEST(SamplingStep, GreedyOutputIsTheSameWithAndWithoutDrafts) {
    // without drafts: one token per pass
    spec_fixture plain;
    // Without a drafter a pass yields the one token that follows the sampled one: 4, 5, 0, 1, 4, 5
    // over the six passes.
    plain.k.slot().spec = nullptr;
    for (int i = 0; i < 6; i++) {
        plain.pass();
    }
    ASSERT_EQ(plain.streamed.size(), 6u);

    // with a drafter that is sometimes right
    spec_fixture drafted;
    server_slot & s = drafted.k.slot();
    // A partly right draft, none, and two wrong ones. They yield 4 5 0, then 1, then 4, then 5: a
    // wrong first token still gives the model's own token, so a pass makes progress.
    const std::vector<std::vector<tarn_token>> drafts = {{4, 5, 3}, {}, {1, 4}, {6}};
    size_t i = 0;
    // The limit on i ends the loop even if passes stop producing tokens.
    while (drafted.streamed.size() < 6 && i < 10) {
        s.spec_draft = i < drafts.size() ? drafts[i] : std::vector<tarn_token>{};
        drafted.pass();
        i++;
    }
    // An accepted draft can carry the output past six tokens, so the surplus is cut before
    // comparing.
    drafted.streamed.resize(6);
    EXPECT_EQ(drafted.streamed, plain.streamed);
}
