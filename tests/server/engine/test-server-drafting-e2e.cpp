// The slot engine end to end on toy decoders loaded as a server loads them (real KV cache, real
// decode calls): a shared cache too small for two prompts fails or purges as the retry table
// says, greedy output is the same with a draft model or the n-gram drafter as without drafting,
// and synthetic acceptance follows the slot's random draws.
#include "engine/tasks/server-dispatch.h"
#include "engine/slots/server-slot-select.h"
#include "engine/slots/server-update-slots.h"
#include "speculative/speculative.h"
#include "tarn-log-capture.h"
#include "server-tiny-models.h"
#include "tarn-model-files.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

toy_decoder_shape target_shape() {
    toy_decoder_shape s;
    s.qk_scale = 1.0f;   // sharp attention: the whole context matters
    return s;
}

// Same vocabulary and the target's first layer only: its drafts are right now and then.
toy_decoder_shape draft_shape() {
    toy_decoder_shape s = target_shape();
    s.n_layer = 1;
    return s;
}

// One verification as the slot saw it: the draft and what was emitted for it.
struct verification {
    size_t first = 0;   // index of its first emitted token in the task's stream
    std::vector<tarn_token> draft;
    std::vector<tarn_token> emitted;
};

// Every token a task emitted, with whether it came out of a verification.
struct task_stream {
    std::vector<tarn_token> tokens;
    std::vector<verification> checks;
};

// The real decode, recorded per call with its code.
struct recording_ops : server_slot_ops {
    std::vector<std::pair<int32_t, int32_t>> calls;   // n, code

    void run_long(server_context &, const std::function<void()> & fn) override { fn(); }
    int32_t process(server_context & ctx, int32_t off, int32_t n, bool any_output) override {
        const int32_t rc = server_slot_ops::process(ctx, off, n, any_output);
        calls.emplace_back(n, rc);
        return rc;
    }
    int32_t n_restores = 0;   // target checkpoints loaded after a partial acceptance
    bool load_checkpoint(server_slot & slot, const common_prompt_checkpoint & ckpt, bool draft) override {
        n_restores += draft ? 0 : 1;
        return server_slot_ops::load_checkpoint(slot, ckpt, draft);
    }
};

struct sent_error {
    int32_t task;
    std::string msg;
};

class served_toy {
public:
    served_toy() :
        target_(dir_.write(toy_decoder_writer(target_shape()), "target.nabf")),
        draft_(dir_.write(toy_decoder_writer(draft_shape()), "draft.nabf")) {}
    ~served_toy() {
        if (ctx) {
            ctx->slots.clear();
        }
    }

    // Serving settings: batches of 32, F32 cache rows (verification and plain decoding then agree
    // to the last bit on which token is greedy), no warm-up, fitting or prompt caching.
    common_params params(int32_t n_ctx, int32_t n_parallel) const {
        common_params p = tarn_test::serving_params(target_, n_ctx, n_parallel);
        p.cache_type_k = NABLA_TYPE_F32;
        p.cache_type_v = NABLA_TYPE_F32;
        p.speculative.draft.cache_type_k = NABLA_TYPE_F32;
        p.speculative.draft.cache_type_v = NABLA_TYPE_F32;
        p.speculative.draft.cpu_params.n_threads = 1;
        p.speculative.draft.cpu_params_batch.n_threads = 1;
        return p;
    }
    const std::string & draft_path() const { return draft_; }

    bool load(common_params p) {
        ctx = server_context_create();
        {
            tarn_log_capture quiet;
            if (!load_model(*ctx, p)) {
                return false;
            }
        }
        ops = std::make_shared<recording_ops>();
        ctx->slot_ops = ops;
        if (!ctx->slot_env.reset) {
            ctx->slot_env.reset = [](server_slot & s) { reset(s); };
        }
        auto add = ctx->slot_env.add_token;
        ctx->slot_env.add_token = [this, add](server_slot & s, const token_output & o) {
            record(s, o.tok);
            return add ? add(s, o) : true;
        };
        auto err = ctx->slot_env.send_error;
        ctx->slot_env.send_error = [this, err](const server_task & t, const std::string & msg, error_type type,
                                               int32_t n_prompt, int32_t n_ctx) {
            errors.push_back({t.id, msg});
            if (err) {
                err(t, msg, type, n_prompt, n_ctx);
            }
        };
        return true;
    }

    bool launch(int i, int32_t id, const std::vector<tarn_token> & prompt, int32_t n_predict, uint32_t seed = 7) {
        server_task t(SERVER_TASK_TYPE_COMPLETION);
        t.id = id;
        t.tokens = server_tokens(prompt, false);
        t.params.n_predict = n_predict;
        t.params.sampling.temp = 0.0f;
        t.params.sampling.seed = seed;
        tarn_log_capture quiet;
        return launch_slot_with_task(*ctx, ctx->slots.at((size_t) i), t);
    }

    // Passes until every slot is idle; false when that takes unreasonably long.
    bool run() {
        tarn_log_capture quiet;
        for (int n = 0; n < 2000; n++) {
            bool busy = false;
            for (const auto & s : ctx->slots) {
                busy = busy || s.is_processing();
            }
            if (!busy) {
                return true;
            }
            update_slots(*ctx);
            n_passes_++;
        }
        return false;
    }

    // Greedy tokens of each prompt (task ids 1, 2, ...), all slots generating together.
    std::vector<std::vector<tarn_token>> generate(const std::vector<std::vector<tarn_token>> & prompts,
                                                  int32_t n_predict) {
        for (size_t i = 0; i < prompts.size(); i++) {
            EXPECT_TRUE(launch((int) i, (int32_t) i + 1, prompts[i], n_predict));
        }
        EXPECT_TRUE(run());
        std::vector<std::vector<tarn_token>> out;
        for (size_t i = 0; i < prompts.size(); i++) {
            out.push_back(streams[(int32_t) i + 1].tokens);
        }
        return out;
    }

    tarn_pos seq_pos_max(int32_t seq) const { return tarn_memory_seq_pos_max(tarn_get_memory(ctx->ctx), seq); }

    std::unique_ptr<server_context> ctx;
    std::shared_ptr<recording_ops> ops;
    std::map<int32_t, task_stream> streams;   // task id -> what it emitted
    std::vector<sent_error> errors;

private:
    // A token emitted in the pass where the slot's verification counter moved belongs to that
    // verification; its draft is what the slot put into the pass's batch after its last sampled
    // token.
    void record(server_slot & s, tarn_token tok) {
        task_stream & ts = streams[s.task->id];
        ts.tokens.push_back(tok);
        const uint64_t checks = s.t.n_spec_checks;
        uint64_t & seen = n_checks_seen_[s.id];
        if (emitting_pass_[s.id] != n_passes_) {
            emitting_check_[s.id] = nullptr;   // a verification emits only in the pass that ran it
        }
        if (checks == 0 || (checks == seen && emitting_check_[s.id] == nullptr)) {
            seen = checks;
            return;
        }
        if (checks != seen) {
            seen = checks;
            verification v;
            v.first = ts.tokens.size() - 1;
            bool first = true;
            for (const auto & e : ctx->batch.entries) {
                if (e.seq_id != s.id || e.token < 0) {
                    continue;
                }
                if (!first) {
                    v.draft.push_back(e.token);
                }
                first = false;
            }
            ts.checks.push_back(v);
            emitting_check_[s.id] = &ts.checks.back();
            emitting_pass_[s.id] = n_passes_;
        }
        emitting_check_[s.id]->emitted.push_back(tok);
    }

    model_dir dir_;
    toy_decoder_arch arch_;
    std::string target_;
    std::string draft_;
    std::map<int32_t, uint64_t> n_checks_seen_;
    std::map<int32_t, verification *> emitting_check_;
    std::map<int32_t, int64_t> emitting_pass_;
    int64_t n_passes_ = 0;
};

std::vector<tarn_token> tokens_from(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::vector<tarn_token> out;
    for (size_t i = 0; i < n; i++) {
        out.push_back((tarn_token) (rng() % 40));
    }
    return out;
}

}   // namespace

// ---- a full shared cache, for real ----

// Two busy slots whose prompts do not both fit: once the cache is full every retry halves the
// sub-batch down to one entry, and then both tasks fail and both slots are released empty.
TEST(SpeculativeE2E, PromptsOverflowingTheSharedCacheFailEveryBusySlotAfterHalving) {
    served_toy s;
    common_params p = s.params(256, 2);
    p.kv_unified = true;
    ASSERT_TRUE(s.load(p));
    const uint32_t cells = tarn_n_ctx(s.ctx->ctx);
    ASSERT_GE(cells, 64u);
    const size_t n_prompt = cells * 3 / 4;   // each fits alone, both do not
    ASSERT_LT((int32_t) n_prompt, s.ctx->slots[0].n_ctx);
    ASSERT_TRUE(s.launch(0, 1, tokens_from(1, n_prompt), 4));
    ASSERT_TRUE(s.launch(1, 2, tokens_from(2, n_prompt), 4));
    ASSERT_TRUE(s.run());

    const auto & calls = s.ops->calls;
    ASSERT_GE(calls.size(), 6u);
    const std::vector<int32_t> tail_sizes = {32, 16, 8, 4, 2, 1};
    for (size_t i = 0; i < tail_sizes.size(); i++) {
        const auto & c = calls[calls.size() - tail_sizes.size() + i];
        EXPECT_EQ(c.first, tail_sizes[i]) << "call " << i;
        EXPECT_EQ(c.second, 1) << "call " << i;
    }
    // every successful call went into the cache: exactly the cells were filled before the end
    int32_t n_decoded = 0;
    for (const auto & c : calls) {
        n_decoded += c.second == 0 ? c.first : 0;
    }
    EXPECT_GT(n_decoded, (int32_t) cells - 32);
    EXPECT_LE(n_decoded, (int32_t) cells);

    ASSERT_EQ(s.errors.size(), 2u);
    for (const auto & e : s.errors) {
        EXPECT_EQ(e.msg, "Context size has been exceeded.");
    }
    EXPECT_NE(s.errors[0].task, s.errors[1].task);
    for (int i = 0; i < 2; i++) {
        EXPECT_FALSE(s.ctx->slots[(size_t) i].is_processing());
        EXPECT_EQ(server_tokens_size(s.ctx->slots[(size_t) i].prompt.tokens), 0u);
        EXPECT_EQ(s.seq_pos_max(i), -1);
    }

    // the emptied cache serves the next request
    s.errors.clear();
    ASSERT_TRUE(s.launch(0, 3, tokens_from(1, 20), 4));
    ASSERT_TRUE(s.run());
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.streams[3].tokens.size(), 4u);
}

// With --kv-unified an idle slot's cached prompt is purged on the first full-cache failure and
// the same sub-batch size is tried again; the new request then generates what it would alone.
TEST(SpeculativeE2E, FullSharedCachePurgesTheIdleSlotAndKeepsTheSubBatchSize) {
    served_toy alone;
    common_params p = alone.params(256, 2);
    p.kv_unified = true;
    ASSERT_TRUE(alone.load(p));
    const uint32_t cells = tarn_n_ctx(alone.ctx->ctx);
    const std::vector<tarn_token> big = tokens_from(3, cells * 3 / 4);
    const std::vector<std::vector<tarn_token>> want = alone.generate({big}, 6);
    ASSERT_EQ(want[0].size(), 6u);

    served_toy s;
    ASSERT_TRUE(s.load(p));
    ASSERT_TRUE(s.launch(1, 1, tokens_from(4, cells / 2), 2));
    ASSERT_TRUE(s.run());
    const size_t held = server_tokens_size(s.ctx->slots[1].prompt.tokens);
    ASSERT_GT(held, 0u);   // the idle slot keeps its prompt in the cache
    ASSERT_GE(s.seq_pos_max(1), 0);

    const size_t before = s.ops->calls.size();
    ASSERT_TRUE(s.launch(0, 2, big, 6));
    ASSERT_TRUE(s.run());
    std::vector<std::pair<int32_t, int32_t>> calls(s.ops->calls.begin() + (std::ptrdiff_t) before, s.ops->calls.end());
    size_t n_full = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].second == 1) {
            n_full++;
            ASSERT_LT(i + 1, calls.size());
            EXPECT_EQ(calls[i + 1].first, calls[i].first);   // purged, not halved
            EXPECT_EQ(calls[i + 1].second, 0);
        }
    }
    EXPECT_EQ(n_full, 1u);
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(server_tokens_size(s.ctx->slots[1].prompt.tokens), 0u);
    EXPECT_EQ(s.seq_pos_max(1), -1);
    EXPECT_EQ(s.streams[2].tokens, want[0]);
}

// ---- speculative decoding against plain greedy decoding ----

namespace {

std::vector<std::vector<tarn_token>> spec_prompts() {
    // a repeated phrase gives the n-gram drafter something to find
    std::vector<tarn_token> a = tokens_from(5, 12);
    const std::vector<tarn_token> phrase = tokens_from(6, 6);
    for (int r = 0; r < 3; r++) {
        a.insert(a.end(), phrase.begin(), phrase.end());
    }
    return {a, tokens_from(8, 20)};
}

constexpr int32_t N_GEN = 96;

}   // namespace

TEST(SpeculativeE2E, GreedyOutputIsTheSameWithADraftModelAndWithTheNgramDrafter) {
    served_toy plain;
    ASSERT_TRUE(plain.load(plain.params(512, 2)));
    ASSERT_EQ(plain.ctx->spec, nullptr);
    const auto want = plain.generate(spec_prompts(), N_GEN);
    for (const auto & w : want) {
        ASSERT_EQ(w.size(), (size_t) N_GEN);
    }

    struct row {
        const char * name;
        std::function<void(common_params &)> set;
        bool whole_only;   // treat the memory as one that cannot drop a tail: rejections roll back
    };
    const auto draft_model = [&](common_params & p) {
        p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
        p.speculative.draft.model.path = plain.draft_path();
        p.speculative.draft.n_max = 4;
    };
    const std::vector<row> rows = {
        {"draft model", draft_model, false},
        {"n-gram drafter",
         [](common_params & p) {
             p.speculative.types = {COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE};
             p.speculative.ngram_simple_size_n = 2;
             p.speculative.ngram_simple_size_m = 4;
         },
         false},
        {"draft model, rollback and replay", draft_model, true},
    };
    for (const auto & r : rows) {
        served_toy s;
        common_params p = s.params(512, 2);
        r.set(p);
        ASSERT_TRUE(s.load(p)) << r.name;
        ASSERT_NE(s.ctx->spec, nullptr) << r.name;
        if (r.whole_only) {
            s.ctx->seq_rm_kind_tgt = 2;
        }
        const auto got = s.generate(spec_prompts(), N_GEN);
        EXPECT_EQ(got, want) << r.name;
        // drafts were both taken and refused; a refusal either drops the draft's tail or restores
        // the checkpoint, and then only the replay of the accepted prefix emits
        size_t n_drafted = 0;
        size_t n_accepted = 0;
        for (const auto & kv : s.streams) {
            for (const auto & c : kv.second.checks) {
                n_drafted += c.draft.size();
                n_accepted += c.emitted.size() - 1;
            }
        }
        EXPECT_GT(n_accepted, 0u) << r.name;
        if (r.whole_only) {
            EXPECT_GT(s.ops->n_restores, 0) << r.name;
            EXPECT_EQ(n_accepted, n_drafted) << r.name;
        } else {
            EXPECT_EQ(s.ops->n_restores, 0) << r.name;
            EXPECT_LT(n_accepted, n_drafted) << r.name;
        }
        EXPECT_TRUE(s.errors.empty()) << r.name;
    }
}

// ---- synthetic acceptance ----

namespace {

// 53 random bits from two 32-bit draws, as the acceptance draws them.
double uniform_from(std::mt19937 & rng) {
    const uint64_t a = rng();
    const uint64_t b = rng();
    return (double) ((a >> 11) + (b << 21)) * (1.0 / 9007199254740992.0);
}

}   // namespace

// Draft tokens are kept as the slot's generator (seeded with the task's seed) decides, whatever
// the target would have chosen; the token that ends each verification is the target's greedy
// choice after everything emitted before it.
TEST(SpeculativeE2E, SyntheticAcceptanceFollowsTheSlotsDrawsAndSamplesGreedily) {
    struct row {
        const char * name;
        std::function<void(common_params &)> set;
    };
    const std::vector<row> rows = {
        {"rates",
         [](common_params & p) {
             p.speculative.synth_rates = {0.8, 0.5, 0.3, 0.1};
         }},
        {"mean length", [](common_params & p) { p.speculative.synth_len = 2.5; }},
    };
    const uint32_t seed = 1234;
    for (const auto & r : rows) {
        served_toy s;
        common_params p = s.params(512, 1);
        p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
        p.speculative.draft.model.path = s.draft_path();
        p.speculative.draft.n_max = 4;
        r.set(p);
        ASSERT_TRUE(s.load(p)) << r.name;
        const std::vector<double> probs = common_speculative_synth_accept(s.ctx->spec.get());
        ASSERT_EQ(probs.size(), 4u) << r.name;

        const std::vector<tarn_token> prompt = tokens_from(9, 16);
        ASSERT_TRUE(s.launch(0, 1, prompt, N_GEN, seed)) << r.name;
        ASSERT_TRUE(s.run()) << r.name;
        const task_stream & ts = s.streams[1];
        ASSERT_EQ(ts.tokens.size(), (size_t) N_GEN) << r.name;
        ASSERT_FALSE(ts.checks.empty()) << r.name;

        // the draws: accept while the probability exceeds the draw, then the target's token;
        // every emitted token but the kept draft tokens is a sample of the target
        std::mt19937 rng(seed);
        std::vector<bool> sampled(ts.tokens.size(), true);
        size_t n_kept = 0;
        size_t n_refused = 0;
        for (size_t c = 0; c < ts.checks.size(); c++) {
            const verification & v = ts.checks[c];
            ASSERT_FALSE(v.draft.empty()) << r.name;
            size_t kept = 0;
            while (kept < v.draft.size() && probs[kept] > uniform_from(rng)) {
                kept++;
            }
            // the generation may stop inside the last verification's tokens
            if (c + 1 < ts.checks.size() || v.first + kept + 1 <= ts.tokens.size()) {
                ASSERT_EQ(v.emitted.size(), kept + 1) << r.name << " verification " << c;
            }
            for (size_t i = 0; i < kept && i < v.emitted.size(); i++) {
                EXPECT_EQ(v.emitted[i], v.draft[i]) << r.name << " verification " << c;
                sampled[v.first + i] = false;
            }
            n_kept += kept;
            n_refused += kept < v.draft.size() ? 1 : 0;
        }
        EXPECT_GT(n_kept, 0u) << r.name;
        EXPECT_GT(n_refused, 0u) << r.name;

        // replay the emitted sequence once through a plain context of the target
        tarn_context_params cp = tarn_context_default_params();
        cp.n_ctx = 512;
        cp.n_batch = 32;
        cp.n_ubatch = 32;
        cp.n_threads = 1;
        cp.n_threads_batch = 1;
        cp.type_k = NABLA_TYPE_F32;
        cp.type_v = NABLA_TYPE_F32;
        toy_context_holder ref;
        {
            tarn_log_capture quiet;
            ref.reset(tarn_init_from_model(s.ctx->model, cp));
        }
        ASSERT_TRUE(ref) << r.name;
        std::vector<tarn_token> seq = prompt;
        seq.insert(seq.end(), ts.tokens.begin(), ts.tokens.end() - 1);
        std::vector<std::vector<float>> rows_out;
        {
            tarn_log_capture quiet;
            for (size_t off = 0; off < seq.size(); off += 32) {
                const std::vector<tarn_token> part(seq.begin() + (std::ptrdiff_t) off,
                                                   seq.begin() + (std::ptrdiff_t) std::min(seq.size(), off + 32));
                auto got = toy_decode_run(ref.get(), 0, part, (tarn_pos) off);
                ASSERT_EQ(got.size(), part.size());
                rows_out.insert(rows_out.end(), got.begin(), got.end());
            }
        }
        size_t n_checked = 0;
        for (size_t i = 0; i < ts.tokens.size(); i++) {
            if (!sampled[i]) {
                continue;
            }
            const std::vector<float> & row = rows_out[prompt.size() - 1 + i];
            const auto best = std::max_element(row.begin(), row.end()) - row.begin();
            EXPECT_EQ(ts.tokens[i], (tarn_token) best) << r.name << " token " << i;
            n_checked++;
        }
        EXPECT_GT(n_checked, ts.checks.size()) << r.name;
    }
}
