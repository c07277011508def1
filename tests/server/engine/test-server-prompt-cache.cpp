// The prompt cache on the toy decoder: restored prompts continue exactly like freshly decoded
// ones, the byte and token limits, prefix and extension handling, the choice of the entry to
// restore, running out of memory, and failed restores that must leave nothing half-restored.
#include "common-log-file.h"
#include "server-decoder-kit.h"
#include "engine/prompt-cache/server-prompt-cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr size_t MiB = 1024 * 1024;

server_prompt prompt_of(const std::vector<tarn_token> & ids) {
    server_prompt p;
    p.tokens = server_tokens(ids, false);
    return p;
}

std::vector<tarn_token> ids_of(const server_tokens & t) { return server_tokens_get_text_tokens(t); }

std::vector<std::vector<tarn_token>> cached_ids(const prompt_cache & c) {
    std::vector<std::vector<tarn_token>> out;
    for (const auto & e : c.entries) {
        out.push_back(ids_of(e.prompt.tokens));
    }
    return out;
}

server_task task_of(const std::vector<tarn_token> & ids) {
    server_task t(SERVER_TASK_TYPE_COMPLETION);
    t.tokens = server_tokens(ids, false);
    return t;
}

void expect_same_logits(const std::vector<float> & got, const std::vector<float> & want) {
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) {
        ASSERT_NEAR(got[k], want[k], 1e-4f * std::max(1.0f, std::fabs(want[k]))) << "logit " << k;
    }
}

std::vector<tarn_token> concat(std::vector<tarn_token> a, const std::vector<tarn_token> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<tarn_token> P1 = {3, 17, 5, 29, 8, 11, 36, 2, 14, 9, 21, 4};
const std::vector<tarn_token> P2 = {30, 12, 7, 7, 19, 1};
const std::vector<tarn_token> NEXT = {22};

}   // namespace

// ---- restoring on the toy decoder ----

class PromptCacheDecoder : public ::testing::TestWithParam<bool> {
protected:
    PromptCacheDecoder() : kit_(2, GetParam()) {
        kit_.srv->prompt_cache = std::make_unique<prompt_cache>(64 * MiB, 256);
    }

    // The slot holds P1, then is switched to P2 through the cache (P1 is saved on the way).
    void hold_p2_with_p1_cached(server_slot & s) {
        ASSERT_FALSE(server_decoder_kit::feed(s, P1).empty());
        update_prompt_cache(*kit_.srv, s, task_of(P2));
        ASSERT_EQ(cached_ids(cache()), std::vector<std::vector<tarn_token>>{P1});
        // P2 shares nothing with P1: nothing was restored and the slot's prompt stays P1 until cleared
        prompt_clear(*kit_.srv, s);
        ASSERT_FALSE(server_decoder_kit::feed(s, P2).empty());
    }

    prompt_cache & cache() { return *kit_.srv->prompt_cache; }

    server_decoder_kit kit_;
};

TEST_P(PromptCacheDecoder, RestoredPromptGivesTheLogitsOfAFreshDecode) {
    server_slot & s = kit_.slot(0);
    hold_p2_with_p1_cached(s);

    common_log_file log(5);
    update_prompt_cache(*kit_.srv, s, task_of(concat(P1, NEXT)));
    EXPECT_EQ(ids_of(s.prompt.tokens), P1);
    EXPECT_EQ(log.count("__TEST_TAG_PROMPT_CACHE_RESTORE__"), 1u);
    EXPECT_EQ(log.count("__TEST_TAG_PROMPT_CACHE_FULL_RESTORE__"), 1u);
    // the restored entry left the cache; the slot's P2 went in
    EXPECT_EQ(cached_ids(cache()), std::vector<std::vector<tarn_token>>{P2});

    const std::vector<float> want = kit_.fresh(concat(P1, NEXT));
    expect_same_logits(server_decoder_kit::feed(s, NEXT), want);
    if (GetParam()) {
        // the draft context got its state back too
        const auto rows = toy_decode_run(kit_.dft(), s.id, {NEXT[0]}, (tarn_pos) P1.size() + 1);
        ASSERT_EQ(rows.size(), 1u);
        expect_same_logits(rows[0], kit_.fresh(concat(concat(P1, NEXT), NEXT)));
    }
}

TEST_P(PromptCacheDecoder, FailedRestoreTakesTheEntryOutAndTheNextRunIsFresh) {
    server_slot & s = kit_.slot(0);
    hold_p2_with_p1_cached(s);
    // the last restore step fails: the draft state when there is a draft context, else the main one
    cached_prompt & e = cache().entries.front();
    prompt_state_bytes & broken = GetParam() ? e.data_dft : e.data;
    broken.resize(broken.size() / 2);

    {
        common_log_file log(5);
        update_prompt_cache(*kit_.srv, s, task_of(concat(P1, NEXT)));
        EXPECT_EQ(log.count("failed to restore state with size"), 1u);
        EXPECT_EQ(log.count("failed to load prompt from cache"), 1u);
        EXPECT_EQ(log.count("__TEST_TAG_PROMPT_CACHE_RESTORE__"), 0u);
    }
    EXPECT_TRUE(ids_of(s.prompt.tokens).empty());
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(kit_.tgt()), s.id), -1);
    if (GetParam()) {
        EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(kit_.dft()), s.id), -1);
    }
    // only the slot's P2 remains: the broken entry cannot be picked again
    EXPECT_EQ(cached_ids(cache()), std::vector<std::vector<tarn_token>>{P2});

    // the same prompt again: nothing is restored, and decoding it from scratch matches a fresh run
    common_log_file log(5);
    update_prompt_cache(*kit_.srv, s, task_of(concat(P1, NEXT)));
    EXPECT_EQ(log.count("__TEST_TAG_PROMPT_CACHE_RESTORE__"), 0u);
    EXPECT_TRUE(ids_of(s.prompt.tokens).empty());
    expect_same_logits(server_decoder_kit::feed(s, concat(P1, NEXT)), kit_.fresh(concat(P1, NEXT)));
}

TEST_P(PromptCacheDecoder, AllocationFailureLowersTheLimitAndServingGoesOn) {
    server_slot & s = kit_.slot(0);
    hold_p2_with_p1_cached(s);
    const size_t before = prompt_cache_size(cache());
    ASSERT_GT(before, 0u);

    int calls = 0;
    cache().before_alloc = [&calls](size_t) {
        if (calls++ == 0) {
            throw std::bad_alloc();
        }
    };
    {
        common_log_file log(3);
        update_prompt_cache(*kit_.srv, s, task_of(concat(P1, NEXT)));
        EXPECT_EQ(log.count("failed to allocate memory for prompt cache state"), 1u);
        EXPECT_EQ(log.count("cache size limit reduced to"), 1u);
    }
    EXPECT_EQ(cache().limit_size, (size_t) (0.4 * (double) before));
    // the trim to the new limit took the only entry, whose restore was then no longer possible
    EXPECT_EQ(cache().n_entries(), 0u);
    EXPECT_EQ(ids_of(s.prompt.tokens), P2);

    // the server goes on: the slot still continues its own prompt correctly
    expect_same_logits(server_decoder_kit::feed(s, NEXT), kit_.fresh(concat(P2, NEXT)));
}

INSTANTIATE_TEST_SUITE_P(Draft, PromptCacheDecoder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & i) { return i.param ? "WithDraft" : "MainOnly"; });

// ---- which entry a task gets ----

// Entries share one real sequence state (any will do: only the choice is checked).
class PromptCacheChoice : public ::testing::Test {
protected:
    PromptCacheChoice() : kit_(2, false), cache_(0, 0) {
        server_slot & s = kit_.slot(1);
        server_decoder_kit::feed(s, {1, 2, 3});
        state_.resize(tarn_state_seq_get_size_ext(kit_.tgt(), 1, 0));
        tarn_state_seq_get_data_ext(kit_.tgt(), state_.data(), state_.size(), 1, 0);
    }

    void add(const std::vector<tarn_token> & ids) {
        cache_.entries.push_back(cached_prompt{prompt_of(ids), state_, {}});
    }

    server_decoder_kit kit_;
    prompt_cache cache_;
    prompt_state_bytes state_;
};

TEST_F(PromptCacheChoice, Table) {
    const std::vector<tarn_token> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct row {
        const char * name;
        std::vector<tarn_token> slot;
        std::vector<std::vector<tarn_token>> entries;
        std::vector<tarn_token> task;
        int restored;   // index of the entry restored, -1 none
    };
    const std::vector<row> rows = {
        // f_keep 0.2 with f_sim 1.0
        {"f_keep below a quarter", {}, {ten}, {1, 2}, -1},
        {"f_keep exactly a quarter", {}, {{1, 30, 31, 32}}, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"nothing shared with the slot: any usable entry", {20, 21}, {{1, 2, 3, 4}}, {1, 9}, 0},
        // the slot keeps all of itself (1.0) and covers half; the entry covers more but keeps as much
        {"not better on both counts", {1, 2}, {{1, 2, 3}}, {1, 2, 3, 9, 9, 9}, -1},
        {"better on both counts", {1, 2, 9}, {{1, 2, 3}}, {1, 2, 3, 9}, 0},
        {"a tie keeps the older", {}, {{1, 2, 5}, {1, 2, 6}}, {1, 2, 7}, 0},
        {"the better of two", {}, {{1, 2, 5}, {1, 2, 3}}, {1, 2, 3, 4}, 1},
        {"an empty task restores nothing", {}, {{1, 2}}, {}, -1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        cache_.entries.clear();
        for (const auto & e : r.entries) {
            add(e);
        }
        server_prompt p = prompt_of(r.slot);
        ASSERT_TRUE(prompt_cache_load(cache_, p, server_tokens(r.task, false), {}, kit_.tgt(), nullptr, 0));
        if (r.restored < 0) {
            EXPECT_EQ(ids_of(p.tokens), r.slot);
            EXPECT_EQ(cache_.n_entries(), r.entries.size());
        } else {
            EXPECT_EQ(ids_of(p.tokens), r.entries[(size_t) r.restored]);
            EXPECT_EQ(cache_.n_entries(), r.entries.size() - 1);
            EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(kit_.tgt()), 0), 2);
        }
        tarn_memory_seq_rm(tarn_get_memory(kit_.tgt()), 0, -1, -1);
    }
}

// ---- saving and the limits ----

TEST(PromptCacheAlloc, ByteLimitDropsTheOldest) {
    prompt_cache c(10 * MiB, 0);
    for (tarn_token t : {1, 2, 3}) {
        ASSERT_NE(prompt_cache_alloc(c, prompt_of({t, 100}), 4 * MiB, 0), nullptr);
    }
    EXPECT_EQ(cached_ids(c), (std::vector<std::vector<tarn_token>>{{2, 100}, {3, 100}}));
    EXPECT_EQ(prompt_cache_size(c), 8 * MiB);

    // larger than the whole limit: skipped, nothing dropped for it
    EXPECT_EQ(prompt_cache_alloc(c, prompt_of({4}), 8 * MiB, 2 * MiB + 1), nullptr);
    EXPECT_EQ(c.n_entries(), 2u);
}

TEST(PromptCacheAlloc, PrefixesAndExtensions) {
    common_lora_spec adapter;
    adapter.scale = 0.5f;
    struct row {
        const char * name;
        std::vector<tarn_token> ids;
        bool with_adapter;
        bool added;
        std::vector<std::vector<tarn_token>> after;
    };
    // the cache starts with {1, 2, 3, 4} without adapters
    const std::vector<row> rows = {
        {"a prefix is skipped", {1, 2}, false, false, {{1, 2, 3, 4}}},
        {"the same prompt is skipped", {1, 2, 3, 4}, false, false, {{1, 2, 3, 4}}},
        {"an extension replaces", {1, 2, 3, 4, 5}, false, true, {{1, 2, 3, 4, 5}}},
        {"a branch is kept beside", {1, 2, 9}, false, true, {{1, 2, 3, 4}, {1, 2, 9}}},
        {"a prefix under other adapters is kept", {1, 2}, true, true, {{1, 2, 3, 4}, {1, 2}}},
        {"an extension under other adapters replaces nothing",
         {1, 2, 3, 4, 5},
         true,
         true,
         {{1, 2, 3, 4}, {1, 2, 3, 4, 5}}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        prompt_cache c(0, 0);
        ASSERT_NE(prompt_cache_alloc(c, prompt_of({1, 2, 3, 4}), 16, 0), nullptr);
        server_prompt p = prompt_of(r.ids);
        if (r.with_adapter) {
            p.lora = {adapter};
        }
        EXPECT_EQ(prompt_cache_alloc(c, p, 16, 0) != nullptr, r.added);
        EXPECT_EQ(cached_ids(c), r.after);
    }
}

TEST(PromptCacheAlloc, EntrySizeCountsCheckpointsAndDraft) {
    prompt_cache c(0, 0);
    server_prompt p = prompt_of({1, 2, 3});
    auto ck = std::make_shared<common_prompt_checkpoint>();
    ck->data_tgt.resize(100);
    ck->data_spec.resize(7);
    p.checkpoints = {ck};
    cached_prompt * e = prompt_cache_alloc(c, p, 1000, 50);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data.size(), 1000u);
    EXPECT_EQ(e->data_dft.size(), 50u);
    EXPECT_EQ(prompt_cache_size(c), 1157u);
    // checkpoints are shared with the slot, not copied
    EXPECT_EQ(e->prompt.checkpoints.at(0).get(), ck.get());
}

TEST(PromptCacheAlloc, OutOfMemoryOnAnEmptyCacheLeavesOneByte) {
    prompt_cache c(0, 0);
    c.before_alloc = [](size_t) { throw std::bad_alloc(); };
    EXPECT_EQ(prompt_cache_alloc(c, prompt_of({1}), 10, 0), nullptr);
    EXPECT_EQ(c.limit_size, 1u);
    c.before_alloc = nullptr;
    common_log_file log(3);
    EXPECT_EQ(prompt_cache_alloc(c, prompt_of({1}), 10, 0), nullptr);
    EXPECT_EQ(log.count("exceeds cache size limit"), 1u);
}

TEST(PromptCacheUpdate, Limits) {
    struct row {
        const char * name;
        size_t entry_bytes;   // each of three entries of 6 tokens
        size_t limit_size;
        size_t limit_tokens;
        size_t n_left;
    };
    const std::vector<row> rows = {
        {"no limits", 600, 0, 0, 3},
        {"byte limit", 600, 1300, 0, 2},
        {"token limit", 600, 0, 12, 2},
        {"token limit below one entry", 600, 0, 5, 0},
        // 2000 bytes at 100 bytes per token allow 20 tokens, more than the token limit
        {"the byte limit's token estimate wins", 600, 2000, 12, 3},
        // 0.5 bytes per token count as 1: the estimate is 10 tokens, below the token limit
        {"bytes per token below one count as one", 3, 10, 12, 2},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        prompt_cache c(0, r.limit_tokens);
        for (tarn_token t : {1, 2, 3}) {
            ASSERT_NE(prompt_cache_alloc(c, prompt_of({t, t, t, t, t, t}), r.entry_bytes, 0), nullptr);
        }
        c.limit_size = r.limit_size;
        prompt_cache_update(c);
        EXPECT_EQ(c.n_entries(), r.n_left);
        if (r.n_left > 0) {
            EXPECT_EQ(ids_of(c.entries.back().prompt.tokens), std::vector<tarn_token>(6, 3));
        }
    }
}

// ---- saving a slot ----

TEST(PromptSave, EmptyPromptSavesNothingAndAFullSaveMatchesTheState) {
    server_decoder_kit kit(2, false);
    prompt_cache c(0, 0);
    server_slot & s = kit.slot(1);
    EXPECT_FALSE(prompt_save(s, c));
    EXPECT_EQ(c.n_entries(), 0u);

    server_decoder_kit::feed(s, P2);
    ASSERT_TRUE(prompt_save(s, c));
    ASSERT_EQ(c.n_entries(), 1u);
    EXPECT_EQ(c.entries.front().data.size(), tarn_state_seq_get_size_ext(kit.tgt(), 1, 0));
    EXPECT_TRUE(c.entries.front().data_dft.empty());
    // saving the same prompt again is skipped
    EXPECT_FALSE(prompt_save(s, c));
    EXPECT_EQ(c.n_entries(), 1u);
}

TEST(PromptClear, RemovesTheSequenceAndEmptiesTheRecord) {
    server_decoder_kit kit(2, true);
    server_slot & s = kit.slot(1);
    server_decoder_kit::feed(s, P2);
    s.prompt.checkpoints.push_back(std::make_shared<common_prompt_checkpoint>());
    common_log_file log(4);
    prompt_clear(*kit.srv, s);
    EXPECT_EQ(log.count("clearing prompt with 6 tokens"), 1u);
    EXPECT_EQ(server_tokens_size(s.prompt.tokens), 0u);
    EXPECT_TRUE(s.prompt.checkpoints.empty());
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(kit.tgt()), 1), -1);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(kit.dft()), 1), -1);
}
