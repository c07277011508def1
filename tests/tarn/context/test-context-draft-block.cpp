// Draft blocks of an Inkling2 DSpark head beside an inkling2 target, decoded through the context:
// the in-graph draws and their probabilities come back through the sampled-token getters (each
// token the inverse CDF of its own probabilities at its uniform number; greedy without a
// temperature, then without probabilities), and blocks of the wrong size, output count or layout
// are refused with their messages before anything runs.
#include "inkling2-dspark-fixtures.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr double TWO_24 = 16777216.0;
constexpr int32_t N_FEAT = 5;   // target positions fed before the block

struct block_layout {
    int32_t n_tokens = 8;
    std::vector<bool> outputs;   // per entry
    bool state_on_all = true;    // the guide row on every entry, not only the first
};

struct decoded {
    int32_t rc = 0;
    std::string log;
    std::vector<tarn_token> tokens;          // entries 1 .. n
    std::vector<std::vector<float>> probs;   // per token; empty without probabilities
    bool logits = false;                     // logits handed out for entry 1
};

class DraftBlock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(pair.target, nullptr) << pair.log;
        ASSERT_NE(pair.head, nullptr) << pair.log;
        tctx = make_arch_context(pair.target.get());
        ASSERT_NE(tctx, nullptr);
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_seq_max = 1;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.type_k = NABLA_TYPE_F32;
        p.type_v = NABLA_TYPE_F32;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        p.attention_type = 1;
        p.ctx_other = tctx.get();
        tarn_log_capture quiet;
        dctx.reset(tarn_init_from_model(pair.head.get(), p));
        ASSERT_NE(dctx, nullptr);
        E = (int64_t) pair.head_spec.n_embd;
        // the target features of positions 0 .. N_FEAT - 1
        const int64_t n_feat = E * (int64_t) pair.head_spec.layers.size();
        std::vector<std::vector<float>> feats(N_FEAT, std::vector<float>((size_t) n_feat));
        arch_batch_ptr fb(tarn_batch_ext_init(dctx.get()));
        for (int32_t t = 0; t < N_FEAT; t++) {
            for (int64_t c = 0; c < n_feat; c++) {
                feats[(size_t) t][(size_t) c] = (float) std::sin(0.29 * (double) c + 0.7 * (double) t);
            }
            const int32_t idx = tarn_batch_ext_add_embd(fb.get(), 0, {feats[(size_t) t].data(), 1, (uint64_t) n_feat});
            const tarn_pos pos = t;
            ASSERT_GE(idx, 0);
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(fb.get(), idx, &pos));
        }
        ASSERT_EQ(tarn_process(dctx.get(), 1, fb.get()), 0);
    }

    // One block at positions N_FEAT.. whose guide row is [x0 | T | u_1 .. u_n].
    decoded run(const block_layout & lay, float T, const std::vector<float> & u) {
        decoded out;
        std::vector<float> guide((size_t) (3 * E), 0.0f);
        for (int64_t c = 0; c < E; c++) {
            guide[(size_t) c] = (float) std::cos(0.2 * (double) c);
        }
        guide[(size_t) E] = T;
        for (size_t a = 0; a < u.size(); a++) {
            guide[(size_t) E + 1 + a] = u[a];
        }
        tarn_memory_seq_rm(tarn_get_memory(dctx.get()), 0, N_FEAT, -1);
        arch_batch_ptr b(tarn_batch_ext_init(dctx.get()));
        for (int32_t t = 0; t < lay.n_tokens; t++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, t == 0 ? 7 : 1);
            const tarn_pos pos = N_FEAT + t;
            EXPECT_TRUE(idx >= 0 && tarn_batch_ext_set_pos_multi(b.get(), idx, &pos));
            if (t == 0 || lay.state_on_all) {
                EXPECT_TRUE(tarn_batch_ext_set_embd_state(b.get(), idx, {guide.data(), 1, guide.size()}));
            }
            tarn_batch_ext_set_output(b.get(), idx, lay.outputs[(size_t) t]);
        }
        tarn_log_capture cap;
        out.rc = tarn_process(dctx.get(), 1, b.get());
        for (const std::string & l : cap.lines()) {
            out.log += l;
        }
        if (out.rc != 0) {
            return out;
        }
        for (int32_t t = 1; t < lay.n_tokens && lay.outputs[(size_t) t]; t++) {
            out.tokens.push_back(tarn_get_sampled_token_ith(dctx.get(), t));
            const float * q = tarn_get_sampled_probs_ith(dctx.get(), t);
            if (q != nullptr) {
                out.probs.emplace_back(q, q + tarn_get_sampled_probs_count_ith(dctx.get(), t));
            }
        }
        out.logits = tarn_get_logits_ith(dctx.get(), 1) != nullptr;
        return out;
    }

    static block_layout outputs_1_to(int32_t n, int32_t n_tokens = 8) {
        block_layout lay;
        lay.n_tokens = n_tokens;
        lay.outputs.assign((size_t) n_tokens, false);
        for (int32_t t = 1; t <= n && t < n_tokens; t++) {
            lay.outputs[(size_t) t] = true;
        }
        return lay;
    }

    ink2_dspark_pair pair{ink2_dspark_spec(), false};
    arch_context_ptr tctx;
    arch_context_ptr dctx;
    int64_t E = 0;
};

}   // namespace

// Seven draws with a temperature: every token is the inverse CDF of its own probabilities (which
// sum to one) at its uniform number; no logits are handed out. Greedy blocks hand out tokens only.
TEST_F(DraftBlock, SampledTokensAndProbabilitiesThroughTheGetters) {
    const std::vector<float> u = {0.0f, 16777215.0f, 8000000.0f, 123456.0f, 15000000.0f, 4000000.0f, 9999999.0f};
    const decoded d = run(outputs_1_to(7), 0.8f, u);
    ASSERT_EQ(d.rc, 0) << d.log;
    ASSERT_EQ(d.tokens.size(), 7u);
    ASSERT_EQ(d.probs.size(), 7u);
    EXPECT_FALSE(d.logits);
    const size_t n_vocab = (size_t) pair.head_spec.vocab;
    for (size_t a = 0; a < 7; a++) {
        ASSERT_EQ(d.probs[a].size(), n_vocab);
        double sum = 0.0;
        int32_t own = 0;
        for (size_t i = 0; i < n_vocab; i++) {
            EXPECT_GE(d.probs[a][i], 0.0f);
            sum += d.probs[a][i];
            if (i + 1 < n_vocab && sum * TWO_24 <= u[a]) {
                own++;
            }
        }
        EXPECT_EQ(sum, 1.0) << a;
        EXPECT_EQ(d.tokens[a], own) << a;
        EXPECT_GT(d.probs[a][(size_t) d.tokens[a]], 0.0f) << a;
    }

    for (int32_t n : {1, 3}) {
        const decoded g = run(outputs_1_to(n), 0.0f, {});
        ASSERT_EQ(g.rc, 0) << g.log;
        ASSERT_EQ(g.tokens.size(), (size_t) n);
        EXPECT_TRUE(g.probs.empty());
        for (tarn_token t : g.tokens) {
            EXPECT_GE(t, 0);
            EXPECT_LT(t, (tarn_token) n_vocab);
        }
    }
}

// Size, output count and layout are checked before the block runs.
TEST_F(DraftBlock, MalformedBlocksAreRefused) {
    struct row {
        const char * what;
        block_layout lay;
        const char * message;
    };
    block_layout early = outputs_1_to(3);
    early.outputs[0] = true;
    early.outputs[3] = false;
    block_layout all = outputs_1_to(7);
    all.outputs[0] = true;
    block_layout gap = outputs_1_to(3);
    gap.outputs[2] = false;
    const char * size_msg = "invalid Inkling2 draft block size or output count";
    const char * layout_msg = "invalid Inkling2 draft block layout";
    const std::vector<row> rows = {
        {"every entry an output", all, size_msg},
        {"no output", outputs_1_to(0), size_msg},
        {"shorter than the block", outputs_1_to(3, 7), size_msg},
        {"the anchor an output", early, layout_msg},
        {"outputs not contiguous", gap, layout_msg},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const decoded d = run(r.lay, 0.8f, std::vector<float>(7, 1000.0f));
        EXPECT_EQ(d.rc, -1);
        EXPECT_NE(d.log.find(r.message), std::string::npos) << d.log;
    }
    // the context still decodes a sound block afterwards
    const decoded ok = run(outputs_1_to(2), 0.8f, {5.0f, 6.0f});
    EXPECT_EQ(ok.rc, 0) << ok.log;
    EXPECT_EQ(ok.tokens.size(), 2u);
}
