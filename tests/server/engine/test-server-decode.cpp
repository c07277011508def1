// Decoding the pass's batch: the return-code table with its retries and failures, the purge of
// idle slots on a unified memory, and the hand-over of a parent's finished prompt to its children.
#include "server-slot-kit.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include "speculative/speculative.h"

#include <deque>
#include <stdexcept>

using namespace tarn_test;

namespace {

// A memory whose model call answers from a script (0 once the script is used up) and records
// the sub-batch sizes it was given.
struct scripted_ops : recording_slot_ops {
    // One code is taken from the front per call, so a test lists the answers in the order of the
    // expected attempts, failed ones included.
    std::deque<int32_t> codes;
    std::vector<int32_t> sizes;
    int32_t n_spec = 0;
    bool spec_ok = true;

    int32_t process(server_context & ctx, int32_t off, int32_t n, bool) override {
        sizes.push_back(n);
        int32_t code = 0;
        if (!codes.empty()) {
            code = codes.front();
            codes.pop_front();
        }
        // Only a successful call stores positions. A failed attempt leaves the memory as it was,
        // so the retry of the same entries starts from the same state.
        if (code == 0) {
            for (int32_t i = off; i < off + n; i++) {
                const auto & e = ctx.batch.entries[(size_t) i];
                mem[e.seq_id].insert(e.pos[0]);
            }
        }
        return code;
    }
    bool process_speculative(server_context &, int32_t, int32_t) override {
        // Calls are counted even when they are told to fail.
        n_spec++;
        return spec_ok;
    }
};

struct decode_kit : slot_kit {
    std::shared_ptr<scripted_ops> sops = std::make_shared<scripted_ops>();
    std::vector<int32_t> cleared;

    explicit decode_kit(int n_slots = 2, int32_t n_batch = 512) : slot_kit(n_slots, 4096, n_batch) {
        // The server context now works on the scripted memory, and the kit keeps a second pointer
        // to it so that tests can set codes and read results.
        ctx->slot_ops = sops;
        // Clearing takes the slot's entries out of the memory and its token list together, since
        // the two must describe the same cache. The function holds a pointer to this kit, so a kit
        // must not be moved after construction.
        ctx->slot_env.prompt_clear = [this](server_slot & s) {
            cleared.push_back(s.id);
            sops->seq_rm(s, -1, -1);
            s.prompt.clear();
        };
    }

    // n prompt entries of slot s in the batch, the last with an output.
    void fill(int32_t s, int32_t n) {
        // Positions start at 0 on each call, so filling twice for one slot repeats positions
        // instead of continuing them.
        for (int32_t i = 0; i < n; i++) {
            ctx->batch.add_token(s, 1, i, i == n - 1, true);
        }
    }

    // Runs the caller's loop over one batch: true when all of it was decoded.
    bool run(std::vector<int32_t> & n_batches, std::string * error = nullptr) {
        // decode() takes n_batch by reference and halves it when it wants a retry.
        const int32_t n_batch_ctx = ctx->params_base.n_batch;
        int32_t n_batch = n_batch_ctx;
        // The offset moves only after a success, so a failed sub-batch is tried again from the
        // same entry with the smaller size. The loop ends because each refusal either shrinks
        // n_batch, frees an idle slot or throws.
        for (int32_t off = 0; off < (int32_t) ctx->batch.size();) {
            // The size recorded is the one offered, which may exceed the entries left; the sizes
            // in the scripted memory are those really decoded.
            n_batches.push_back(n_batch);
            bool ok = false;
            try {
                ok = decode(*ctx, n_batch, off);
            } catch (const std::exception & e) {
                if (error) {
                    *error = e.what();
                }
                return false;
            }
            if (ok) {
                off += n_batch;
                // A reduced size lasts for one sub-batch only; the next one is tried at full size
                // again.
                n_batch = n_batch_ctx;
            }
        }
        return true;
    }
};

}   // namespace

TEST(Decode, FullMemoryHalvesDownToOneThenFailsEveryBusySlot) {
    decode_kit k;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1, 2, 3}, 7);
    k.slot(0).state = SLOT_STATE_PROCESSING_PROMPT;
    k.start(k.slot(1), SERVER_TASK_TYPE_COMPLETION, {1, 2}, 8);
    k.slot(1).state = SLOT_STATE_PROCESSING_PROMPT;
    // Slot 1 has cached entries but none in the batch, which shows that a busy slot fails even if
    // it did not take part.
    k.cache(k.slot(1), {1, 2});
    k.fill(0, 600);
    k.sops->codes.assign(10, 1);   // 512, 256, ... 1: ten calls, all full

    std::vector<int32_t> n_batches;
    std::string error;
    EXPECT_FALSE(k.run(n_batches, &error));
    EXPECT_EQ(n_batches, (std::vector<int32_t>{512, 256, 128, 64, 32, 16, 8, 4, 2, 1}));
    EXPECT_EQ(k.sops->sizes, (std::vector<int32_t>{512, 256, 128, 64, 32, 16, 8, 4, 2, 1}));
    EXPECT_EQ(error, "Context size has been exceeded.");
    // One error for each busy slot, not one for the batch.
    ASSERT_EQ(k.errors.size(), 2u);
    for (const auto & e : k.errors) {
        EXPECT_EQ(e.msg, "Context size has been exceeded.");
        EXPECT_EQ(e.type, ERROR_TYPE_SERVER);
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_FALSE(k.slot(i).is_processing());
        // The failed slots also lose their cache, both the token list and the memory.
        EXPECT_EQ(server_tokens_size(k.slot(i).prompt.tokens), 0u);
        EXPECT_TRUE(k.sops->mem[i].empty());
    }
}

TEST(Decode, UnifiedMemoryPurgesOneIdleSlotPerRetryBeforeHalving) {
    decode_kit k(3);
    k.ctx->params_base.kv_unified = true;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1}, 7);
    k.slot(0).state = SLOT_STATE_PROCESSING_PROMPT;
    k.cache(k.slot(1), std::vector<tarn_token>(100, 3));   // idle, 100 entries
    k.cache(k.slot(2), {});                                // idle, nothing cached
    k.fill(0, 512);
    // The first refusal clears slot 1 and retries at 512. The second finds nothing worth clearing,
    // as slot 2 is empty, so the size drops to 256. After that half is decoded the other 256
    // entries are offered at 512 again, giving 512, 512, 256, 512.
    k.sops->codes = {1, 1};

    std::vector<int32_t> n_batches;
    EXPECT_TRUE(k.run(n_batches));
    EXPECT_EQ(n_batches, (std::vector<int32_t>{512, 512, 256, 512}));
    // Slot 2 is idle too but has nothing cached; purging it would free nothing, so it must not use
    // up a retry.
    EXPECT_EQ(k.cleared, (std::vector<int32_t>{1}));
    EXPECT_EQ(server_tokens_size(k.slot(1).prompt.tokens), 0u);
    EXPECT_TRUE(k.errors.empty());
    EXPECT_TRUE(k.slot(0).is_processing());
}

TEST(Decode, WithoutUnifiedMemoryIdleSlotsAreKept) {
    decode_kit k(2);
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1}, 7);
    k.slot(0).state = SLOT_STATE_PROCESSING_PROMPT;
    k.cache(k.slot(1), std::vector<tarn_token>(100, 3));
    k.fill(0, 512);
    // One refusal is enough here: without a shared memory, another slot's entries take no room
    // from this one, so the size is halved at once and slot 1 keeps its 100 entries.
    k.sops->codes = {1};
    std::vector<int32_t> n_batches;
    EXPECT_TRUE(k.run(n_batches));
    EXPECT_EQ(n_batches, (std::vector<int32_t>{512, 256, 512}));
    EXPECT_TRUE(k.cleared.empty());
    EXPECT_EQ(server_tokens_size(k.slot(1).prompt.tokens), 100u);
}

TEST(Decode, ReturnCodeTable) {
    struct row {
        const char * name;
        int32_t n_batch;
        int32_t code;
        bool retried;   // false: every busy slot fails with msg
        int32_t n_batch_after;
        const char * msg;
    };
    const std::vector<row> rows = {
        {"full memory above one entry", 64, 1, true, 32, ""},
        {"other positive code is retried", 64, 2, true, 32, ""},
        {"other positive code at one entry cannot shrink", 1, 2, false, 1, "Context size has been exceeded."},
        {"invalid batch", 64, -1, false, 64, "Invalid input batch."},
        {"memory failure", 64, -2, false, 64, "Compute error."},
        {"compute failure", 64, -3, false, 64, "Compute error."},
    };
    for (const auto & r : rows) {
        decode_kit k(1, r.n_batch);
        k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1}, 7);
        k.slot(0).state = SLOT_STATE_PROCESSING_PROMPT;
        k.fill(0, 4);
        // One code is scripted because each row makes a single call to decode(), without the retry
        // loop.
        k.sops->codes = {r.code};
        int32_t n_batch = r.n_batch;
        // A retry is announced by returning false with the halved size, and no slot notices. The
        // size offered is what gets halved, 64 to 32, although the batch holds only 4 entries.
        if (r.retried) {
            EXPECT_FALSE(decode(*k.ctx, n_batch, 0)) << r.name;
            EXPECT_TRUE(k.errors.empty()) << r.name;
            EXPECT_TRUE(k.slot(0).is_processing()) << r.name;
        } else {
            // A final failure both sends the error to the slot and throws the same text to the
            // caller.
            try {
                decode(*k.ctx, n_batch, 0);
                ADD_FAILURE() << r.name << ": no exception";
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), r.msg) << r.name;
            }
            ASSERT_EQ(k.errors.size(), 1u) << r.name;
            EXPECT_EQ(k.errors[0].msg, r.msg) << r.name;
            EXPECT_EQ(k.errors[0].task, 7) << r.name;
            EXPECT_FALSE(k.slot(0).is_processing()) << r.name;
        }
        // On failure the size is left alone. At one entry even a retryable code ends here, because
        // half of 1 would leave nothing to decode.
        EXPECT_EQ(n_batch, r.n_batch_after) << r.name;
    }
}

TEST(Decode, SubBatchesCoverTheBatchAndCountDecodes) {
    decode_kit k(1, 4);
    // The kit was built with n_batch 4, so room is made for a batch that takes several
    // sub-batches.
    k.ctx->batch.capacity = 64;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1}, 7);
    k.slot(0).state = SLOT_STATE_PROCESSING_PROMPT;
    k.fill(0, 10);
    std::vector<int32_t> n_batches;
    EXPECT_TRUE(k.run(n_batches));
    // The last sub-batch is cut to what is left: 4 + 4 + 2 = 10.
    EXPECT_EQ(k.sops->sizes, (std::vector<int32_t>{4, 4, 2}));
    EXPECT_EQ(k.ctx->metrics.n_decode_total, 3u);
    // Busy slots are added up once per decode, so one busy slot over three decodes gives 3.
    EXPECT_EQ(k.ctx->metrics.n_busy_slots_total, 3u);
    EXPECT_EQ(k.sops->mem[0].size(), 10u);
}

TEST(Decode, EmptyBatchIsAGuardThatEndsTheServerWhenRepeated) {
    // the logger's thread may hold its lock when a plain fork copies the process: the child then
    // waits for it forever at its first log line
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    decode_kit k(1);
    int32_t n_batch = 512;
    // An empty batch counts as done, so the caller goes on, but each one in a row raises the
    // counter.
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(decode(*k.ctx, n_batch, 0));
    }
    EXPECT_EQ(k.ctx->n_empty_decodes, 3);
    k.fill(0, 1);
    // One batch with an entry in it sets the count back to 0, so only an unbroken run of empty
    // ones is fatal.
    EXPECT_TRUE(decode(*k.ctx, n_batch, 0));
    EXPECT_EQ(k.ctx->n_empty_decodes, 0);
    k.ctx->batch.clear();
    // With three empty batches already counted, the fourth ends the process. The death test runs
    // it in a child process, so this one goes on.
    k.ctx->n_empty_decodes = 3;
    EXPECT_DEATH(decode(*k.ctx, n_batch, 0), "please provide logs and repro");
}

TEST(Decode, ParentHandsItsFinishedPromptToEveryChild) {
    decode_kit k(4);
    const std::vector<tarn_token> prompt = {5, 6, 7, 8};
    auto parent = std::make_unique<server_task>(SERVER_TASK_TYPE_COMPLETION);
    // The link runs both ways: the parent's task lists its children, and each child slot's task
    // names 10 as its parent. The children must already sit in their slots when the parent's
    // prompt is decoded.
    parent->id = 10;
    parent->tokens = server_tokens(prompt, false);
    for (int c = 0; c < 3; c++) {
        server_task child(SERVER_TASK_TYPE_COMPLETION);
        child.id = 11 + c;
        child.id_parent = 10;
        parent->child_tasks.push_back(std::move(child));
    }
    k.slot(0).task = std::move(parent);
    for (int c = 0; c < 3; c++) {
        k.start(k.slot(c + 1), SERVER_TASK_TYPE_COMPLETION, prompt, 11 + c, 10);
        k.sops->mem[c + 1] = {40, 41};   // stale entries the copy replaces
    }
    k.slot(0).prompt.tokens = server_tokens(prompt, false);
    k.slot(0).state = SLOT_STATE_DONE_PROMPT;
    // The last of the four entries, index 3, is the only one with an output, and the parent will
    // sample from it.
    k.slot(0).i_batch = 3;
    k.slot(0).t.prompt_n = 4;
    k.fill(0, 4);

    int32_t n_batch = 512;
    ASSERT_TRUE(decode(*k.ctx, n_batch, 0));
    int n_cp = 0;
    // Only copies are counted, since replacing a child's stale entries may record other operations
    // too.
    for (const auto & c : k.sops->calls) {
        n_cp += c.op == "cp" ? 1 : 0;
    }
    EXPECT_EQ(n_cp, 3);
    for (int c = 1; c <= 3; c++) {
        const server_slot & s = k.slot(c);
        EXPECT_EQ(s.state, SLOT_STATE_DONE_PROMPT);
        // The children take over the parent's output index, so all four slots sample from the same
        // output although only the parent's entries were decoded.
        EXPECT_EQ(s.i_batch, 3);
        EXPECT_EQ(s.t.prompt_n, 4u);
        EXPECT_EQ(server_tokens_text_tokens(s.prompt.tokens), prompt);
        EXPECT_EQ(k.sops->mem[c], (std::set<int32_t>{0, 1, 2, 3}));
    }
    // a second decode copies nothing more: the children have left state 1
    k.fill(0, 1);
    // The new entry sits behind the first four, so decoding starts at offset 4.
    ASSERT_TRUE(decode(*k.ctx, n_batch, 4));
    n_cp = 0;
    for (const auto & c : k.sops->calls) {
        n_cp += c.op == "cp" ? 1 : 0;
    }
    EXPECT_EQ(n_cp, 3);
}

TEST(Decode, SpeculativeProcessingSeesEveryDecodedSubBatch) {
    decode_kit k(1, 4);
    k.ctx->batch.capacity = 64;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1}, 7);
    k.slot(0).state = SLOT_STATE_PROCESSING_PROMPT;
    k.fill(0, 6);
    std::vector<int32_t> n_batches;
    EXPECT_TRUE(k.run(n_batches));
    EXPECT_EQ(k.sops->n_spec, 0);   // no speculative state: nobody to show the batch to

    // The object only has to exist: the scripted memory answers in its place, and its presence is
    // what turns the extra call on.
    k.ctx->spec.reset(new common_speculative());
    k.ctx->batch.clear();
    k.fill(0, 6);
    n_batches.clear();
    EXPECT_TRUE(k.run(n_batches));
    // Six entries in sub-batches of 4 make two calls, 4 and 2.
    EXPECT_EQ(k.sops->n_spec, 2);

    k.sops->spec_ok = false;
    std::string error;
    // The model call itself succeeds here. The failure of the speculative step alone throws and
    // stops the loop at the first sub-batch.
    EXPECT_FALSE(k.run(n_batches, &error));
    EXPECT_EQ(error, "failed to process speculative batch");
}

namespace {

// Long work runs at once on the calling thread, so the test needs no queue worker.
struct direct_ops : server_slot_ops {
    void run_long(server_context &, const std::function<void()> & fn) override { fn(); }
};

}   // namespace

TEST(Decode, ParentAndChildrenSampleTheSameFirstToken) {
    server_tiny_model tiny(chain_model_spec());
    toy_context_holder tctx = tiny.context(64);
    slot_kit k(4, 64, 64);
    k.ctx->slot_ops = std::make_shared<direct_ops>();
    k.ctx->ctx = tctx.get();
    std::vector<tarn_token> first;
    // Each sampled token is collected here in slot order; returning true lets the slot go on
    // generating.
    k.ctx->slot_env.add_token = [&](server_slot &, const token_output & o) {
        first.push_back(o.tok);
        return true;
    };
    auto parent = std::make_unique<server_task>(SERVER_TASK_TYPE_COMPLETION);
    parent->id = 10;
    parent->tokens = server_tokens({2, 3}, false);
    for (int c = 0; c < 3; c++) {
        server_task child(SERVER_TASK_TYPE_COMPLETION);
        child.id = 11 + c;
        child.id_parent = 10;
        parent->child_tasks.push_back(std::move(child));
    }
    k.slot(0).task = std::move(parent);
    for (int c = 1; c <= 3; c++) {
        k.start(k.slot(c), SERVER_TASK_TYPE_COMPLETION, {2, 3}, 10 + c, 10);
    }
    for (auto & s : k.ctx->slots) {
        // Every slot gets a sampler of its own at temperature 0. The choice then depends on the
        // output alone and not on random state, so equal tokens prove a shared output.
        s.ctx_tgt = tctx.get();
        s.task->params.sampling.temp = 0.0f;
        s.smpl.reset(common_sampler_init(tiny.get(), s.task->params.sampling));
    }
    server_slot & p = k.slot(0);
    p.prompt.tokens = server_tokens({2, 3}, false);
    p.state = SLOT_STATE_DONE_PROMPT;
    // Only the last prompt entry asks for an output, at index 1, which is why i_batch is 1.
    k.ctx->batch.add_token(0, 2, 0, false, true);
    k.ctx->batch.add_token(0, 3, 1, true, true);
    p.i_batch = 1;

    int32_t n_batch = 64;
    ASSERT_TRUE(decode(*k.ctx, n_batch, 0));
    for (auto & s : k.ctx->slots) {
        // The children reach this state through decode() alone; nothing in the test sets it for
        // them.
        ASSERT_EQ(s.state, SLOT_STATE_DONE_PROMPT);
        server_slot_sampling_step(*k.ctx, s, 0, 2);
        EXPECT_EQ(s.state, SLOT_STATE_GENERATING);
    }
    EXPECT_EQ(first, (std::vector<tarn_token>{2, 2, 2, 2}));   // 3 * 3 + 1 = 10 = 2 (mod 8)
}
