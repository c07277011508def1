// The prompt step: cache matching (prefix, chunk reuse, restore points), refusals, shared
// prefixes to children and where batches are cut for checkpoints.
#include "arch-fixtures/arch-fixture-base.h"
#include "server-slot-kit.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <numeric>

using namespace tarn_test;

namespace {

std::vector<tarn_token> iota_tokens(int32_t n, tarn_token first = 1) {
    std::vector<tarn_token> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Runs passes until the prompt is in; returns each pass's first cache index.
std::vector<int64_t> run_prompt(slot_kit & k, server_slot & s, int32_t n_batch, int32_t n_ubatch) {
    std::vector<int64_t> starts;
    for (int i = 0; i < 1000 && s.state != SLOT_STATE_DONE_PROMPT && s.is_processing(); i++) {
        starts.push_back(s.state == SLOT_STATE_STARTED ? -1 : (int64_t) server_tokens_size(s.prompt.tokens));
        k.pass(s, n_batch, n_ubatch);
    }
    return starts;
}

std::vector<int64_t> checkpoint_sizes(const server_slot & s) {
    std::vector<int64_t> out;
    for (const auto & c : s.prompt.checkpoints) {
        out.push_back(c->n_tokens);
    }
    return out;
}

}   // namespace

TEST(PromptAdmission, ChunkReuseShiftsExactlyTheMatchingRun) {
    const tarn_token A = 10, B = 11, C = 12, D = 13, E = 14, F = 15, G = 16;
    struct row {
        int32_t n_reuse;
        std::vector<seq_call> calls;
        std::vector<tarn_token> evaluated;
        uint64_t cache_n;
    };
    const std::vector<row> rows = {
        {4, {{"rm", 0, 1, 2, 0}, {"add", 0, 2, 6, -1}, {"rm", 0, 5, -1, 0}}, {G}, 5},
        {5, {{"rm", 0, 1, -1, 0}}, {C, D, E, F, G}, 1},
    };
    for (const auto & r : rows) {
        slot_kit k;
        server_slot & s = k.slot();
        k.cache(s, {A, B, C, D, E, F});
        k.start(s, SERVER_TASK_TYPE_COMPLETION, {A, C, D, E, F, G});
        s.task->params.n_cache_reuse = r.n_reuse;
        server_prompt_pass p;
        p.n_batch = 64;
        p.n_ubatch = 64;
        server_slot_process_prompt(*k.ctx, s, p);
        EXPECT_EQ(k.ops->calls, r.calls) << r.n_reuse;
        EXPECT_EQ(k.batch_tokens(), r.evaluated) << r.n_reuse;
        EXPECT_EQ(s.t.cache_n, r.cache_n);
        EXPECT_EQ(s.state, SLOT_STATE_DONE_PROMPT);
        EXPECT_EQ(s.prompt.tokens.tokens, std::vector<tarn_token>({A, C, D, E, F, G}));
        // positions continue from the kept prefix
        EXPECT_EQ(k.ctx->batch.entries.front().pos[0], (int32_t) r.cache_n);
    }
}

TEST(PromptAdmission, ReuseIgnoredWhenTheMemoryCannotShift) {
    slot_kit k;
    server_slot & s = k.slot();
    k.ops->shift = false;
    k.cache(s, {1, 2, 3, 4, 5, 6});
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {1, 3, 4, 5, 6, 7});
    s.task->params.n_cache_reuse = 2;
    k.pass(s, 64, 64);
    EXPECT_EQ(k.ops->calls, std::vector<seq_call>({{"rm", 0, 1, -1, 0}}));
    EXPECT_EQ(s.t.cache_n, 1u);
}

TEST(PromptAdmission, IdenticalPromptEvaluatesItsLastToken) {
    slot_kit k;
    server_slot & s = k.slot();
    k.cache(s, {1, 2, 3, 4, 5, 6, 7, 8});
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {1, 2, 3, 4, 5, 6, 7, 8});
    server_prompt_pass p;
    p.n_batch = 64;
    p.n_ubatch = 64;
    server_slot_process_prompt(*k.ctx, s, p);
    ASSERT_EQ(k.batch_tokens(), std::vector<tarn_token>({8}));
    EXPECT_EQ(k.ctx->batch.entries[0].pos[0], 7);
    EXPECT_TRUE(k.ctx->batch.entries[0].output);
    EXPECT_EQ(s.i_batch, 0);
    EXPECT_EQ(s.t.cache_n, 7u);
    EXPECT_EQ(k.ctx->batch.slot_batched, &s);
}

TEST(PromptAdmission, CachePromptOffAndEmbeddingsStartFromScratch) {
    for (const bool embedding : {false, true}) {
        slot_kit k;
        server_slot & s = k.slot();
        k.cache(s, {1, 2, 3, 4});
        k.start(s, embedding ? SERVER_TASK_TYPE_EMBEDDING : SERVER_TASK_TYPE_COMPLETION, {1, 2, 3, 4, 5});
        k.ops->pooling = 3;
        s.task->params.cache_prompt = embedding;
        k.pass(s, 64, 64);
        EXPECT_EQ(s.t.cache_n, 0u);
        EXPECT_EQ(k.ops->calls.back(), (seq_call{"rm", 0, 0, -1, 0}));
    }
}

TEST(PromptAdmission, RefusalsCarryMessageKindAndSizes) {
    struct row {
        const char * name;
        server_task_type type;
        int32_t n_prompt;
        int32_t n_ctx;
        int32_t pooling;
        bool memory;
        const char * msg;   // null: accepted
        error_type kind;
    };
    const int32_t n_ubatch = 512;
    const std::vector<row> rows = {
        {"no memory", SERVER_TASK_TYPE_COMPLETION, 10, 4096, 0, false,
         "the current context does not support logits computation. skipping", ERROR_TYPE_SERVER},
        {"mean pooling, n_ubatch + 1", SERVER_TASK_TYPE_EMBEDDING, n_ubatch + 1, 4096, 1, true,
         "input (513 tokens) is too large to process. increase the physical batch size (current batch size: 512)",
         ERROR_TYPE_SERVER},
        {"mean pooling, n_ubatch", SERVER_TASK_TYPE_EMBEDDING, n_ubatch, 4096, 1, true, nullptr, ERROR_TYPE_SERVER},
        {"mean pooling, over n_ctx", SERVER_TASK_TYPE_EMBEDDING, 300, 256, 1, true,
         "input (300 tokens) is larger than the max context size (256 tokens). skipping",
         ERROR_TYPE_EXCEED_CONTEXT_SIZE},
        {"last pooling, n_ubatch + 1", SERVER_TASK_TYPE_EMBEDDING, n_ubatch + 1, 4096, 3, true, nullptr,
         ERROR_TYPE_SERVER},
        {"last pooling, n_ctx", SERVER_TASK_TYPE_EMBEDDING, 600, 600, 3, true,
         "request (600 tokens) exceeds the available context size (600 tokens), try increasing it",
         ERROR_TYPE_EXCEED_CONTEXT_SIZE},
        {"completion, n_ctx", SERVER_TASK_TYPE_COMPLETION, 100, 100, 0, true,
         "request (100 tokens) exceeds the available context size (100 tokens), try increasing it",
         ERROR_TYPE_EXCEED_CONTEXT_SIZE},
        {"completion, n_ctx - 1", SERVER_TASK_TYPE_COMPLETION, 99, 100, 0, true, nullptr, ERROR_TYPE_SERVER},
    };
    for (const auto & r : rows) {
        slot_kit k(1, r.n_ctx);
        server_slot & s = k.slot();
        k.ops->pooling = r.pooling;
        k.ops->memory = r.memory;
        k.start(s, r.type, iota_tokens(r.n_prompt), 7);
        run_prompt(k, s, 2048, n_ubatch);
        if (r.msg == nullptr) {
            EXPECT_TRUE(k.errors.empty()) << r.name;
            EXPECT_EQ(s.state, SLOT_STATE_DONE_PROMPT) << r.name;
            continue;
        }
        ASSERT_EQ(k.errors.size(), 1u) << r.name;
        EXPECT_EQ(k.errors[0].msg, r.msg) << r.name;
        EXPECT_EQ(k.errors[0].type, r.kind) << r.name;
        EXPECT_EQ(k.errors[0].task, 7) << r.name;
        EXPECT_EQ(k.errors[0].n_prompt, r.n_prompt) << r.name;
        EXPECT_EQ(k.errors[0].n_ctx, r.n_ctx) << r.name;
        EXPECT_FALSE(s.is_processing()) << r.name;
    }
}

TEST(PromptAdmission, DecisionQuestionMustFitOneBatch) {
    slot_kit k;
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_DECISION, iota_tokens(100), 3);
    s.task->decision.last_pos = 2;
    k.pass(s, 50, 50);
    ASSERT_EQ(k.errors.size(), 1u);
    EXPECT_EQ(k.errors[0].msg, "the question and its options (98 tokens) are too large to process. increase the "
                               "batch size (current batch size: 50)");
    EXPECT_EQ(k.errors[0].type, ERROR_TYPE_INVALID_REQUEST);
}

TEST(PromptAdmission, EmptyPromptFinishesAtOnce) {
    slot_kit k;
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {}, 5);
    k.pass(s, 64, 64);
    EXPECT_EQ(k.finals, std::vector<int32_t>({5}));
    EXPECT_TRUE(k.errors.empty());
    EXPECT_FALSE(s.is_processing());
}

TEST(PromptAdmission, StreamingSendsProgressOrStart) {
    for (const bool progress : {false, true}) {
        slot_kit k;
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_COMPLETION, {1, 2, 3}, 4);
        s.task->params.stream = true;
        s.task->params.return_progress = progress;
        k.pass(s, 64, 64);
        ASSERT_EQ(k.partials.size(), 1u);
        EXPECT_EQ(k.partials[0], std::make_pair(4, progress));
    }
}

TEST(PromptAdmission, SharedPrefixGoesToTheWaitingChild) {
    slot_kit k(2);
    server_slot & parent = k.slot(0);
    server_slot & child = k.slot(1);
    const std::vector<tarn_token> prompt = iota_tokens(30);
    k.start(parent, SERVER_TASK_TYPE_COMPLETION, prompt, 1);
    parent.task->n_tokens_shared = 10;
    k.start(child, SERVER_TASK_TYPE_COMPLETION, prompt, 2, 1);

    k.pass(parent, 64, 64);
    EXPECT_EQ(server_tokens_size(parent.prompt.tokens), 10u);   // stopped where the child's share ends
    EXPECT_EQ(child.state, SLOT_STATE_WAIT_OTHER);
    k.pass(child, 64, 64);   // a waiting child adds nothing
    EXPECT_EQ(server_tokens_size(child.prompt.tokens), 0u);

    k.ops->calls.clear();
    k.pass(parent, 64, 64);
    EXPECT_EQ(child.state, SLOT_STATE_STARTED);
    EXPECT_EQ(child.prompt.tokens.tokens, iota_tokens(10));
    EXPECT_EQ(k.ops->calls, std::vector<seq_call>({{"rm", 0, 10, -1, 0}, {"rm", 1, -1, -1, 0}, {"cp", 0, -1, -1, 1}}));
    EXPECT_EQ(parent.state, SLOT_STATE_DONE_PROMPT);

    k.pass(child, 64, 64);
    EXPECT_EQ(child.t.cache_n, 10u);
    EXPECT_EQ(child.state, SLOT_STATE_DONE_PROMPT);
}

TEST(PromptAdmission, SlidingWindowPromptGetsCheckpointsNearItsEnd) {
    slot_kit k(1, 20000);
    server_slot & s = k.slot();
    k.ctx->n_swa = 128;
    k.ops->window = 128;
    k.start(s, SERVER_TASK_TYPE_COMPLETION, iota_tokens(10000));
    const auto starts = run_prompt(k, s, 2048, 512);
    EXPECT_EQ(starts, std::vector<int64_t>({-1, 2048, 4096, 6144, 8192, 9484, 9996}));
    EXPECT_EQ(checkpoint_sizes(s), std::vector<int64_t>({9484, 9996}));
}

TEST(PromptAdmission, ChatPromptGetsCheckpointsAtUserMessages) {
    slot_kit k(1, 40000);
    server_slot & s = k.slot();
    k.ctx->seq_rm_kind_tgt = 2;
    k.start(s, SERVER_TASK_TYPE_COMPLETION, iota_tokens(20000));
    for (const size_t at : {100, 5000, 9000, 12000}) {
        s.task->params.marker_spans.push_back({3, at, 4});
    }
    s.task->params.marker_spans.push_back({2, 7000, 4});   // assistant blocks are not boundaries
    run_prompt(k, s, 2048, 512);
    EXPECT_EQ(checkpoint_sizes(s), std::vector<int64_t>({100, 9000, 12000, 19484, 19996}));
}

TEST(PromptAdmission, NoCheckpointsWhenDisabledOrForOtherKinds) {
    for (const int variant : {0, 1}) {
        slot_kit k(1, 20000);
        server_slot & s = k.slot();
        k.ctx->n_swa = 128;
        k.ops->pooling = 3;
        if (variant == 0) {
            k.ctx->params_base.ctx_checkpoints = 0;
        }
        k.start(s, variant == 0 ? SERVER_TASK_TYPE_COMPLETION : SERVER_TASK_TYPE_EMBEDDING, iota_tokens(3000));
        run_prompt(k, s, 2048, 512);
        EXPECT_TRUE(s.prompt.checkpoints.empty()) << variant;
    }
}

TEST(PromptAdmission, ForgottenPrefixRestoresTheNewestUsableCheckpoint) {
    slot_kit k(1, 4096);
    server_slot & s = k.slot();
    k.ctx->n_swa = 64;
    k.ctx->n_swa_restore = 64;
    k.ops->window = 64;
    // first request: a user message at 150 gives a checkpoint there, two more near the end
    const std::vector<tarn_token> first = iota_tokens(300);
    k.start(s, SERVER_TASK_TYPE_COMPLETION, first, 1);
    s.task->params.marker_spans.push_back({3, 150, 4});
    run_prompt(k, s, 128, 32);
    ASSERT_EQ(checkpoint_sizes(s), std::vector<int64_t>({150, 264, 296}));
    EXPECT_EQ(s.prompt.checkpoints[0]->pos_min, 86);
    EXPECT_EQ(s.prompt.checkpoints[0]->pos_max, 149);

    // the second shares 250 tokens, but the window only holds 236..299 now
    std::vector<tarn_token> second(first.begin(), first.begin() + 250);
    for (int i = 0; i < 20; i++) {
        second.push_back(5000 + i);
    }
    k.finish(s);
    k.start(s, SERVER_TASK_TYPE_COMPLETION, second, 2);
    server_prompt_pass p;
    p.n_batch = 128;
    p.n_ubatch = 32;
    server_slot_process_prompt(*k.ctx, s, p);
    EXPECT_EQ(s.t.cache_n, 149u);
    EXPECT_EQ(checkpoint_sizes(s), std::vector<int64_t>({150}));   // the later ones are invalid now
    EXPECT_EQ(k.ctx->batch.entries.front().pos[0], 149);
}

TEST(PromptAdmission, NothingRestorableForcesFullReprocessing) {
    slot_kit k(1, 4096);
    server_slot & s = k.slot();
    k.ctx->n_swa_restore = 8;
    k.cache(s, iota_tokens(100));
    k.ops->mem[0].clear();
    for (int p = 90; p < 100; p++) {
        k.ops->mem[0].insert(p);   // only the window's tail survived, and there is no checkpoint
    }
    std::vector<tarn_token> prompt = iota_tokens(60);
    prompt.push_back(999);
    k.start(s, SERVER_TASK_TYPE_COMPLETION, prompt);
    k.pass(s, 128, 128);
    EXPECT_EQ(s.t.cache_n, 0u);
}

// ---- on a real decoder: what the cache kept must not change the output ----

namespace {

// The real memory, dropping the positions that left the window whenever the server looks: a
// window cache may reuse those cells at any time, so only a checkpoint can bring them back.
struct window_ops : server_slot_ops {
    int32_t window = 0;
    int32_t seq_pos_min(const server_slot & slot) override {
        const int32_t lo = server_slot_ops::seq_pos_min(slot);
        const int32_t cut = server_slot_ops::seq_pos_max(slot) - window + 1;
        if (window > 0 && lo >= 0 && lo < cut) {
            tarn_memory_seq_rm(tarn_get_memory(slot.ctx_tgt), slot.id, 0, cut);
        }
        return server_slot_ops::seq_pos_min(slot);
    }
};

struct real_server {
    arch_model_ptr model;
    arch_context_ptr lctx;
    slot_kit k{1, 128};
    model_dir dir;
    uint64_t last_cache_n = 0;

    explicit real_server(uint32_t n_swa) {
        arch_desc s;
        s.n_vocab = 64;
        tarn_log_capture quiet;
        arch_fixture f;
        if (n_swa > 0) {
            // a decoder whose layers all attend through a window of n_swa positions
            s.arch = "mellum";
            s.neox = true;
            s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
            s.n_expert = 4;
            s.n_expert_used = 2;
            s.n_ff_exp = 16;
            s.n_swa = n_swa;
            s.swa_layer = {true, true};
            f = make_arch_fixture(s);
            f.w.add_u32("mellum.nextn_predict_layers", 0);
            f.w.add_u32("mellum.attention.sliding_window", n_swa);
        } else {
            f = make_arch_fixture(s);
        }
        model = load_arch_fixture(f, dir, n_swa > 0 ? "swa" : "plain");
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 128;
        p.n_batch = 16;   // as the passes fill it
        p.n_ubatch = 8;   // a small window cache, so old positions really go
        p.n_seq_max = 1;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.type_k = NABLA_TYPE_F32;
        p.type_v = NABLA_TYPE_F32;
        p.swa_full = false;   // the window really forgets
        lctx.reset(model ? tarn_init_from_model(model.get(), p) : nullptr);
        auto ops = std::make_shared<window_ops>();
        ops->window = (int32_t) n_swa;
        k.ctx->slot_ops = ops;
        k.ctx->ctx = lctx.get();
        k.ctx->model = model.get();
        k.ctx->n_swa = (int32_t) n_swa;
        k.ctx->n_swa_restore = (int32_t) n_swa;
        k.slot().ctx_tgt = lctx.get();
    }

    bool decode(server_batch & b) {
        common_batch cb(lctx.get());
        for (const auto & e : b.entries) {
            cb.add_token(e.token, e.pos[0], e.seq_id, e.output);
        }
        const bool ok = cb.size() == 0 || tarn_process(lctx.get(), 1, cb.get_sub_batch(0, (int32_t) cb.size())) == 0;
        b.clear();
        return ok;
    }

    tarn_token argmax(int32_t i) {
        const float * r = tarn_get_logits_ith(lctx.get(), i);
        return (tarn_token) (std::max_element(r, r + 64) - r);
    }

    // Serves one request on the slot: the prompt in passes of n_batch, then n_gen greedy tokens,
    // each decoded back into the slot's sequence and cache as generation does.
    std::vector<tarn_token> serve(const std::vector<tarn_token> & prompt, int32_t id, int32_t n_reuse = 0,
                                  const std::vector<size_t> & user_spans = {}, int32_t n_gen = 6) {
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_COMPLETION, prompt, id);
        s.task->params.n_cache_reuse = n_reuse;
        for (size_t at : user_spans) {
            s.task->params.marker_spans.push_back({3, at, 1});
        }
        tarn_token next = -1;
        for (int i = 0; i < 100 && s.state != SLOT_STATE_DONE_PROMPT; i++) {
            server_prompt_pass p;
            p.n_batch = 16;
            p.n_ubatch = 8;
            server_slot_process_prompt(*k.ctx, s, p);
            if (!s.is_processing()) {
                return {};
            }
            const int32_t i_out = s.i_batch;
            if (!decode(k.ctx->batch)) {
                return {};
            }
            if (s.state == SLOT_STATE_DONE_PROMPT) {
                next = argmax(i_out);
                last_cache_n = s.t.cache_n;
            }
        }
        std::vector<tarn_token> out = {next};
        while ((int32_t) out.size() < n_gen) {
            const int32_t pos = server_tokens_count_pos(s.prompt.tokens, (int64_t) server_tokens_size(s.prompt.tokens));
            k.ctx->batch.add_token(s.id, out.back(), pos, true, false);
            server_tokens_push_back(s.prompt.tokens, out.back());
            if (!decode(k.ctx->batch)) {
                return {};
            }
            out.push_back(argmax(0));
        }
        k.finish(s);
        return out;
    }
};

std::vector<tarn_token> pseudo_tokens(int32_t n, uint32_t seed) {
    std::vector<tarn_token> v;
    for (int32_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v.push_back((tarn_token) ((seed >> 16) % 60) + 2);
    }
    return v;
}

}   // namespace

TEST(PromptAdmissionReal, KeptCacheGivesTheSameGreedyOutput) {
    const std::vector<tarn_token> head = pseudo_tokens(24, 1), mid = pseudo_tokens(10, 2), tail = pseudo_tokens(6, 3);
    auto cat = [](std::initializer_list<std::vector<tarn_token>> parts) {
        std::vector<tarn_token> v;
        for (const auto & p : parts) {
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    struct row {
        const char * name;
        uint32_t n_swa;
        std::vector<tarn_token> first, second;
        int32_t n_reuse;
        uint64_t min_cached;   // the second request must really reuse this much
    };
    const std::vector<row> rows = {
        {"common prefix", 0, cat({head, mid}), cat({head, tail}), 0, 24},
        {"chunk reuse", 0, cat({head, mid, tail}), cat({head, tail, pseudo_tokens(3, 4)}), 4, 30},
        {"checkpoint restore", 6, cat({head, mid}), cat({head, tail}), 0, 10},
    };
    for (const auto & r : rows) {
        real_server warm(r.n_swa);
        ASSERT_TRUE(warm.lctx) << r.name;
        ASSERT_EQ(warm.serve(r.first, 1, r.n_reuse, {12}).size(), 6u) << r.name;
        const std::vector<tarn_token> got = warm.serve(r.second, 2, r.n_reuse, {12});
        real_server cold(r.n_swa);
        const std::vector<tarn_token> want = cold.serve(r.second, 1, r.n_reuse, {12});
        ASSERT_EQ(want.size(), 6u) << r.name;
        EXPECT_EQ(got, want) << r.name;
        EXPECT_GE(warm.last_cache_n, r.min_cached) << r.name;
        EXPECT_EQ(cold.last_cache_n, 0u) << r.name;
    }
}
