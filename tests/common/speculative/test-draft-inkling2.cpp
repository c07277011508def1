// The Inkling2 block drafter beside a tiny inkling2 target: the row checks of device proposals and
// the request sizes, the guide row's random numbers, the construction refusals, which sequences
// may draft (ring lag, request sizes, no position yet), device-drawn drafts with their random
// streams, the head path, and lossless generation through the speculative loop.
#include "common-log-file.h"
#include "inkling2-dspark-fixtures.h"
#include "speculative/speculative-inkling2.h"
#include "speculative-loop.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

// chosen so that the target's greedy choices are clear (top-2 gaps above 1e-3)
const std::vector<std::vector<tarn_token>> kPrompts = {{1, 6, 21, 6, 17, 33}, {1, 38, 17, 2, 20}};

ink2_dspark_spec drafter_head(uint32_t block = 8) {
    ink2_dspark_spec h;
    h.block = block;
    h.sample_from_anchor = "false";
    h.mask_key = true;
    return h;
}

// The pair's contexts: the target and the draft beside it (n_ubatch of the draft as given).
struct ink2_contexts {
    ink2_dspark_pair pair;
    arch_context_ptr ctx_tgt;
    arch_context_ptr ctx_dft;

    explicit ink2_contexts(const ink2_dspark_spec & h = drafter_head(), bool default_layers = true,
                           uint32_t n_ubatch_dft = 64) :
        pair(h, default_layers) {
        if (!pair.target || !pair.head) {
            return;
        }
        tarn_log_capture quiet;
        ctx_tgt.reset(tarn_init_from_model(pair.target.get(), speculative_loop_context_params(2)));
        tarn_context_params p = speculative_loop_context_params(2, ctx_tgt.get());
        p.n_ubatch = n_ubatch_dft;
        p.attention_type = 1;
        ctx_dft.reset(tarn_init_from_model(pair.head.get(), p));
    }

    common_speculative_params params(int32_t n_max = 7) const {
        common_speculative_params p;
        p.types = {COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK};
        p.draft.n_max = n_max;
        p.draft.ctx_tgt = ctx_tgt.get();
        p.draft.ctx_dft = ctx_dft.get();
        return p;
    }
};

using drafter_ptr = std::unique_ptr<common_speculative_impl_inkling2_dspark>;

drafter_ptr make_drafter(const common_speculative_params & p) {
    tarn_log_capture quiet;
    return drafter_ptr(new common_speculative_impl_inkling2_dspark(p, 2));
}

// Decodes every prompt on the target and hands the batch to the drafter.
bool feed_prompts(ink2_contexts & m, common_speculative_impl & impl) {
    common_batch b(m.ctx_tgt.get());
    for (size_t s = 0; s < kPrompts.size(); s++) {
        for (size_t i = 0; i < kPrompts[s].size(); i++) {
            b.add_token(kPrompts[s][i], (tarn_pos) i, (tarn_seq_id) s, true);
        }
    }
    return tarn_process(m.ctx_tgt.get(), 1, b.get_sub_batch(0, (int32_t) b.size())) == 0 && impl.process(b);
}

// A draft request per sequence after its prompt, continuing with token 7.
struct requests {
    std::vector<std::vector<tarn_token>> results;
    std::vector<std::vector<std::vector<tarn_token_candidate>>> probs;
    std::vector<common_speculative_request> dp;

    explicit requests(bool with_probs = false, uint32_t seed = 5) : results(kPrompts.size()), probs(kPrompts.size()) {
        for (size_t s = 0; s < kPrompts.size(); s++) {
            common_speculative_request r;
            r.drafting = true;
            r.n_max = 3;
            r.n_past = (int32_t) kPrompts[s].size();
            r.id_last = 7;
            r.prompt = &kPrompts[s];
            r.result = &results[s];
            r.probs = with_probs ? &probs[s] : nullptr;
            r.temperature = 0.8f;
            r.seed = seed;
            dp.push_back(r);
        }
    }
    void again(tarn_context * ctx_dft) {
        for (size_t s = 0; s < dp.size(); s++) {
            dp[s].drafting = true;
            results[s].clear();
            probs[s].clear();
            // the block's own positions go before the next draft of the same state
            common_context_seq_rm(ctx_dft, (tarn_seq_id) s, (tarn_pos) kPrompts[s].size(), -1);
        }
    }
};

}   // namespace

// Request sizes: within 0 .. n_max - 1 as asked, otherwise the full n_max (so 0 asks for none).
TEST(SpeculativeInkling2, RequestSizes) {
    struct row {
        int32_t req, n_max, want;
    };
    for (const row & r :
         std::vector<row>{{3, 15, 3}, {0, 15, 0}, {-1, 15, 15}, {14, 15, 14}, {15, 15, 15}, {40, 15, 15}}) {
        EXPECT_EQ(common_speculative_inkling2_request_n(r.req, r.n_max), r.want) << r.req;
    }
}

// Device proposals row by row: tokens inside the vocabulary; when sampled, probabilities present,
// none negative, summing to one within 1e-3 and positive at the drawn token.
TEST(SpeculativeInkling2, ProposalRows) {
    const int32_t V = 4;
    const std::vector<float> good = {0.25f, 0.25f, 0.25f, 0.25f};
    const std::vector<float> near = {0.25f, 0.25f, 0.25f, 0.2499999f};   // sum 0.9999999
    const std::vector<float> short_sum = {0.25f, 0.25f, 0.25f, 0.24f};   // sum 0.99
    const std::vector<float> negative = {0.5f, 0.5f, 0.25f, -0.25f};
    const std::vector<float> zero_at_1 = {0.5f, 0.0f, 0.25f, 0.25f};
    EXPECT_TRUE(common_speculative_inkling2_probs_valid(good.data(), V, 1));
    EXPECT_TRUE(common_speculative_inkling2_probs_valid(near.data(), V, 1));
    EXPECT_FALSE(common_speculative_inkling2_probs_valid(short_sum.data(), V, 1));

    struct row {
        const char * what;
        std::vector<tarn_token> tokens;
        std::vector<const float *> probs;
        bool probabilistic;
        int32_t want;
    };
    const std::vector<row> rows = {
        {"all sound", {1, 2, 0}, {good.data(), near.data(), good.data()}, true, -1},
        {"token past the vocabulary", {1, V, 0}, {good.data(), good.data(), good.data()}, true, 1},
        {"negative token", {-1, 1, 0}, {good.data(), good.data(), good.data()}, true, 0},
        {"missing probabilities", {1, 2, 0}, {good.data(), good.data(), nullptr}, true, 2},
        {"a negative weight", {1, 2, 0}, {good.data(), negative.data(), good.data()}, true, 1},
        {"w[t] zero", {1, 1, 0}, {good.data(), zero_at_1.data(), good.data()}, true, 1},
        {"sum 0.99", {1, 2, 0}, {short_sum.data(), good.data(), good.data()}, true, 0},
        {"greedy ignores probabilities", {1, 2, 0}, {nullptr, nullptr, nullptr}, false, -1},
        {"greedy token out of range", {1, 2, 9}, {nullptr, nullptr, nullptr}, false, 2},
    };
    for (const row & r : rows) {
        EXPECT_EQ(common_speculative_inkling2_first_invalid(r.tokens.data(), r.probs.data(), 3, V, r.probabilistic),
                  r.want)
            << r.what;
    }
}

// A proposal with an invalid row gives a warning, an empty draft and an unchanged random stream; a
// sound sampled one hands out its tokens, one (id, 0, w) entry per vocabulary token and row, and
// moves the stream on.
TEST(SpeculativeInkling2, TakingProposals) {
    const int32_t V = 3;
    const std::vector<float> w = {0.5f, 0.25f, 0.25f};
    const std::vector<float> zero_at_2 = {0.5f, 0.5f, 0.0f};
    const std::mt19937 before(11);
    std::mt19937 stream = before;
    stream.discard(4);
    struct row {
        const char * what;
        std::vector<tarn_token> tokens;
        std::vector<const float *> probs;
        bool taken;
    };
    const std::vector<row> rows = {
        {"sound", {0, 2}, {w.data(), w.data()}, true},
        {"token out of range", {0, 3}, {w.data(), w.data()}, false},
        {"missing probabilities", {0, 2}, {w.data(), nullptr}, false},
        {"w[t] zero", {0, 2}, {w.data(), zero_at_2.data()}, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<tarn_token> result = {99};   // whatever an earlier pass left
        std::vector<std::vector<tarn_token_candidate>> probs(1);
        common_speculative_request dp;
        dp.result = &result;
        dp.probs = &probs;
        std::mt19937 rng = before;
        common_log_file log(3);
        EXPECT_EQ(
            common_speculative_inkling2_take_proposal(r.tokens.data(), r.probs.data(), 2, V, true, stream, &rng, 1, dp),
            r.taken);
        const bool warned =
            log.text().find("draft: invalid Inkling2 proposal block for sequence 1") != std::string::npos;
        EXPECT_EQ(warned, !r.taken);
        if (!r.taken) {
            EXPECT_TRUE(result.empty());
            EXPECT_TRUE(probs.empty());
            EXPECT_EQ(rng, before);
            continue;
        }
        EXPECT_EQ(result, (std::vector<tarn_token>{99, 0, 2}));
        ASSERT_EQ(probs.size(), 3u);
        for (size_t j = 1; j < 3; j++) {
            ASSERT_EQ(probs[j].size(), (size_t) V);
            for (int32_t k = 0; k < V; k++) {
                EXPECT_EQ(probs[j][(size_t) k].id, k);
                EXPECT_EQ(probs[j][(size_t) k].logit, 0.0f);
                EXPECT_EQ(probs[j][(size_t) k].prob, w[(size_t) k]);
            }
        }
        EXPECT_EQ(rng, stream);
    }
}

// The guide row's random part: the temperature (at least the smallest normal float), then the
// stream's outputs shifted right by 8.
TEST(SpeculativeInkling2, GuideRandomNumbers) {
    std::mt19937 rng(5u ^ 0x85ebca6bu);
    std::mt19937 ref = rng;
    std::vector<float> g(6, -1.0f);
    common_speculative_inkling2_guide_random(g.data(), 0.0f, 5, rng);
    EXPECT_EQ(g[0], std::ldexp(1.0f, -126));
    for (int j = 0; j < 5; j++) {
        const uint32_t x = (uint32_t) ref() >> 8;
        EXPECT_EQ(g[(size_t) j + 1], (float) x);
        EXPECT_EQ((uint32_t) g[(size_t) j + 1], x);
    }
    EXPECT_EQ(rng, ref);
    common_speculative_inkling2_guide_random(g.data(), 0.7f, 0, rng);
    EXPECT_EQ(g[0], 0.7f);
}

// The draft must not sample from the anchor, be non-causal, have the target's width and end its
// features on the target's final state; p_min > 0 and a draft batch smaller than a block are
// refused as well. The front builds this drafter for an Inkling2 draft.
TEST(SpeculativeInkling2, ConstructionRefusals) {
    const std::string bad_config = "invalid Inkling2 DSpark target or attention configuration";
    struct row {
        const char * what;
        ink2_dspark_spec head;
        bool default_layers;
        float p_min;
        uint32_t n_ubatch;
        std::string message;
    };
    ink2_dspark_spec no_anchor_key = drafter_head();
    no_anchor_key.sample_from_anchor.clear();
    ink2_dspark_spec anchor_true = drafter_head();
    anchor_true.sample_from_anchor = "true";
    ink2_dspark_spec causal = drafter_head();
    causal.causal = true;
    ink2_dspark_spec inner_layer = drafter_head();
    inner_layer.layers = {1, 3};
    const std::vector<row> rows = {
        {"no anchor key", no_anchor_key, true, 0.0f, 64, bad_config},
        {"anchor sampling", anchor_true, true, 0.0f, 64, bad_config},
        {"causal", causal, true, 0.0f, 64, bad_config},
        {"last feature not the final state", inner_layer, false, 0.0f, 64, bad_config},
        {"p_min", drafter_head(), true, 0.5f, 64,
         "Inkling2 DSpark has no confidence head: please set --spec-draft-p-min 0"},
        {"ubatch below the block", drafter_head(), true, 0.0f, 4,
         "Inkling2 DSpark requires a draft batch and ubatch of at least one block"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        ink2_contexts m(r.head, r.default_layers, r.n_ubatch);
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft) << m.pair.log;
        common_speculative_params p = m.params();
        p.draft.p_min = r.p_min;
        try {
            make_drafter(p);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }

    ink2_contexts m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft) << m.pair.log;
    tarn_log_capture quiet;
    std::unique_ptr<common_speculative, void (*)(common_speculative *)> spec(common_speculative_init(m.params(), 2),
                                                                             common_speculative_free);
    ASSERT_NE(spec, nullptr);
    ASSERT_EQ(spec->impls.size(), 1u);
    EXPECT_EQ(spec->impls[0]->type, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK);
    EXPECT_NE(dynamic_cast<common_speculative_impl_inkling2_dspark *>(spec->impls[0].get()), nullptr);
}

// Which sequences draft, and how much: a request n_max of 3, 0 and -1 with n_max 7 (a block of 8)
// gives 3, none and 7; n_min above the request gives none; a lagging ring (no row of n_past - 1) and the first
// position (n_past 0, where the ring is never read) give none. The device path takes n below
// 2 x n_embd only.
TEST(SpeculativeInkling2, WhoDraftsAndHowMuch) {
    ink2_contexts m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft) << m.pair.log;
    common_speculative_params p = m.params(32);
    p.draft.backend_sampling = false;
    drafter_ptr d = make_drafter(p);
    EXPECT_EQ(d->n_max, 7);

    // nothing fed yet: every ring slot says "no position", which must not pass for position -1
    requests first;
    first.dp[0].n_past = 0;
    first.dp[1].n_past = 1;
    EXPECT_EQ(d->draft_size(0, first.dp[0]), 0);
    EXPECT_EQ(d->draft_size(1, first.dp[1]), 0);
    d->draft(first.dp);
    EXPECT_TRUE(first.results[0].empty());
    EXPECT_TRUE(first.results[1].empty());

    ASSERT_TRUE(feed_prompts(m, *d));
    requests r;
    struct row {
        int32_t req, n_min, n_past_delta, want;
    };
    for (const row & x : std::vector<row>{{3, 0, 0, 3}, {0, 0, 0, 0}, {-1, 0, 0, 7}, {3, 4, 0, 0}, {3, 0, 1, 0}}) {
        common_speculative_request q = r.dp[0];
        q.n_max = x.req;
        q.n_past += x.n_past_delta;
        d->params.n_min = x.n_min;
        EXPECT_EQ(d->draft_size(0, q), x.want) << x.req << " " << x.n_min << " " << x.n_past_delta;
    }
    d->params.n_min = 0;

    EXPECT_FALSE(d->on_device(3));   // no backend sampling
    d->params.backend_sampling = true;
    const int32_t a = d->n_embd_dft;
    EXPECT_TRUE(d->on_device(2 * a - 1));
    EXPECT_FALSE(d->on_device(2 * a));
}

// Drawn on the device with a temperature: n tokens per sequence with their probabilities (id, 0,
// w) over the whole vocabulary; the stream of seed 5 advances by n outputs per draft, continues on
// a second draft with the same seed, and restarts after begin.
TEST(SpeculativeInkling2, DeviceDraftsAndRandomStreams) {
    ink2_contexts m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft) << m.pair.log;
    common_speculative_params p = m.params();
    p.draft.backend_sampling = true;
    p.draft.sampling = true;
    drafter_ptr d = make_drafter(p);
    ASSERT_TRUE(feed_prompts(m, *d));
    const int32_t V = speculative_loop_n_vocab(m.ctx_dft.get());

    auto stream_after = [](uint32_t n_out) {
        std::mt19937 ref(5u ^ 0x85ebca6bu);
        ref.discard(n_out);
        return ref;
    };
    requests r(true, 5);
    d->draft(r.dp);
    for (size_t s = 0; s < 2; s++) {
        SCOPED_TRACE(s);
        ASSERT_EQ(r.results[s].size(), 3u);
        ASSERT_EQ(r.probs[s].size(), 3u);
        for (size_t j = 0; j < 3; j++) {
            ASSERT_EQ(r.probs[s][j].size(), (size_t) V);
            double sum = 0.0;
            for (int32_t k = 0; k < V; k++) {
                EXPECT_EQ(r.probs[s][j][(size_t) k].id, k);
                EXPECT_EQ(r.probs[s][j][(size_t) k].logit, 0.0f);
                sum += r.probs[s][j][(size_t) k].prob;
            }
            EXPECT_NEAR(sum, 1.0, 1e-6);
            EXPECT_GT(r.probs[s][j][(size_t) r.results[s][j]].prob, 0.0f);
        }
        EXPECT_EQ(d->rngs[s].rng, stream_after(3));
        EXPECT_EQ(d->rngs[s].seed, 5u);
    }

    // the same seed again: the stream goes on
    r.again(m.ctx_dft.get());
    d->draft(r.dp);
    ASSERT_EQ(r.results[0].size(), 3u);
    EXPECT_EQ(d->rngs[0].rng, stream_after(6));

    // after begin the same seed starts the stream afresh
    d->begin(0, kPrompts[0]);
    r.again(m.ctx_dft.get());
    d->draft(r.dp);
    ASSERT_EQ(r.results[0].size(), 3u);
    EXPECT_EQ(d->rngs[0].rng, stream_after(3));
    EXPECT_EQ(d->rngs[1].rng, stream_after(9));

    // greedy on the device: tokens only, the stream untouched
    requests g(false, 5);
    r.again(m.ctx_dft.get());
    d->draft(g.dp);
    ASSERT_EQ(g.results[0].size(), 3u);
    EXPECT_TRUE(g.probs[0].empty());
    for (tarn_token t : g.results[0]) {
        EXPECT_GE(t, 0);
        EXPECT_LT(t, V);
    }
    EXPECT_EQ(d->rngs[0].rng, stream_after(3));
}

// The head path (no backend sampling): greedy drafts of the asked size inside the vocabulary, the
// same tokens again from the same state; sampled drafts hand out the sampler's candidates.
TEST(SpeculativeInkling2, HeadPathDrafts) {
    ink2_contexts m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft) << m.pair.log;
    common_speculative_params p = m.params();
    p.draft.sampling = true;
    p.draft.backend_sampling = false;
    drafter_ptr d = make_drafter(p);
    ASSERT_TRUE(feed_prompts(m, *d));
    const int32_t V = speculative_loop_n_vocab(m.ctx_dft.get());

    requests r;
    r.dp[1].n_max = 5;
    d->draft(r.dp);
    ASSERT_EQ(r.results[0].size(), 3u);
    ASSERT_EQ(r.results[1].size(), 5u);
    for (const auto & res : r.results) {
        for (tarn_token t : res) {
            EXPECT_GE(t, 0);
            EXPECT_LT(t, V);
        }
    }
    const std::vector<std::vector<tarn_token>> before = r.results;
    r.again(m.ctx_dft.get());
    d->draft(r.dp);
    EXPECT_EQ(r.results, before);

    requests sampled(true, 9);
    r.again(m.ctx_dft.get());
    d->draft(sampled.dp);
    for (size_t s = 0; s < 2; s++) {
        ASSERT_EQ(sampled.results[s].size(), 3u);
        ASSERT_EQ(sampled.probs[s].size(), 3u);
        EXPECT_FALSE(sampled.probs[s][0].empty());
    }
}

namespace {

// Greedy speculative generation over a target whose memory cannot drop trailing positions (its
// recurrent part): every sequence's state is saved before verification, then restored and the
// kept tokens decoded again, so the target's memory and the drafter's fed features hold exactly
// the kept tokens.
speculative_loop_stats checkpoint_loop(tarn_context * tgt, tarn_context * dft, common_speculative * spec,
                                       int32_t n_gen) {
    speculative_loop_stats st;
    const int32_t n_vocab = speculative_loop_n_vocab(tgt);
    const size_t n_seq = kPrompts.size();
    st.tokens.assign(n_seq, {});
    for (size_t s = 0; s < n_seq; s++) {
        common_speculative_begin(spec, (tarn_seq_id) s, kPrompts[s]);
    }
    const std::vector<int32_t> outs = speculative_loop_prompts(tgt, spec, kPrompts);
    if (outs.empty()) {
        st.ok = false;
        return st;
    }
    std::vector<tarn_token> id_last(n_seq);
    std::vector<tarn_pos> n_past(n_seq);
    for (size_t s = 0; s < n_seq; s++) {
        id_last[s] = speculative_loop_argmax(tarn_get_logits_ith(tgt, outs[s]), n_vocab, nullptr);
        st.tokens[s].push_back(id_last[s]);
        n_past[s] = (tarn_pos) kPrompts[s].size();
    }
    std::vector<std::vector<tarn_token>> drafts(n_seq);
    std::vector<std::vector<uint8_t>> saved(n_seq);
    auto done = [&](size_t s) { return (int32_t) st.tokens[s].size() >= n_gen; };
    common_batch b(tgt);
    common_batch kept(tgt);
    while (true) {
        bool any = false;
        for (size_t s = 0; s < n_seq; s++) {
            common_speculative_request & r = common_speculative_seq_params(spec, (tarn_seq_id) s);
            drafts[s].clear();
            r.drafting = !done(s);
            any = any || r.drafting;
            r.n_max = -1;
            r.n_past = n_past[s];
            r.id_last = id_last[s];
            r.prompt = &st.tokens[s];
            r.result = &drafts[s];
            r.probs = nullptr;
        }
        if (!any) {
            break;
        }
        common_speculative_draft(spec);
        b.clear();
        std::vector<std::vector<int32_t>> idxs(n_seq);
        for (size_t s = 0; s < n_seq; s++) {
            common_context_seq_rm(dft, (tarn_seq_id) s, n_past[s], -1);
            saved[s].resize(tarn_state_seq_get_size(tgt, (tarn_seq_id) s));
            tarn_state_seq_get_data(tgt, saved[s].data(), saved[s].size(), (tarn_seq_id) s);
            if (done(s)) {
                continue;
            }
            idxs[s].push_back(b.add_token(id_last[s], n_past[s], (tarn_seq_id) s, true));
            for (size_t i = 0; i < drafts[s].size(); i++) {
                idxs[s].push_back(b.add_token(drafts[s][i], n_past[s] + 1 + (tarn_pos) i, (tarn_seq_id) s, true));
            }
        }
        if (tarn_process(tgt, 1, b.get_sub_batch(0, (int32_t) b.size())) != 0) {
            st.ok = false;
            return st;
        }
        kept.clear();
        std::vector<std::vector<tarn_token>> ids(n_seq);
        for (size_t s = 0; s < n_seq; s++) {
            for (size_t i = 0; i < idxs[s].size(); i++) {
                const tarn_token t = speculative_loop_argmax(tarn_get_logits_ith(tgt, idxs[s][i]), n_vocab, nullptr);
                ids[s].push_back(t);
                kept.add_token(i == 0 ? id_last[s] : drafts[s][i - 1], n_past[s] + (tarn_pos) i, (tarn_seq_id) s,
                               false);
                if (i >= drafts[s].size() || drafts[s][i] != t) {
                    break;
                }
            }
            tarn_memory_seq_rm(tarn_get_memory(tgt), (tarn_seq_id) s, -1, -1);
            if (tarn_state_seq_set_data(tgt, saved[s].data(), saved[s].size(), (tarn_seq_id) s) != saved[s].size()) {
                st.ok = false;
                return st;
            }
        }
        if (tarn_process(tgt, 1, kept.get_sub_batch(0, (int32_t) kept.size())) != 0 ||
            !common_speculative_process(spec, kept)) {
            st.ok = false;
            return st;
        }
        for (size_t s = 0; s < n_seq; s++) {
            if (ids[s].empty()) {
                continue;
            }
            st.n_drafted += drafts[s].size();
            st.n_accepted += ids[s].size() - 1;
            common_speculative_accept(spec, (tarn_seq_id) s, (uint16_t) (ids[s].size() - 1));
            st.tokens[s].insert(st.tokens[s].end(), ids[s].begin(), ids[s].end());
            id_last[s] = ids[s].back();
            n_past[s] += (tarn_pos) ids[s].size();
        }
    }
    for (auto & t : st.tokens) {
        t.resize((size_t) n_gen);
    }
    return st;
}

}   // namespace

// Greedy generation of 64 tokens for 2 sequences equals the plain run, on the head path and with
// device draws (the target's rejected positions are undone through saved sequence states).
TEST(SpeculativeInkling2, LosslessAgainstPlainGeneration) {
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device draws" : "head path");
        ink2_contexts m;
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft) << m.pair.log;
        const speculative_loop_stats plain = speculative_loop_plain(m.ctx_tgt.get(), kPrompts, 64);
        ASSERT_TRUE(plain.ok);
        ASSERT_GT(plain.min_margin, 1e-3);
        tarn_memory_clear(tarn_get_memory(m.ctx_tgt.get()), true);

        common_speculative_params p = m.params(3);
        p.draft.backend_sampling = device;
        tarn_log_capture quiet;
        std::unique_ptr<common_speculative, void (*)(common_speculative *)> spec(common_speculative_init(p, 2),
                                                                                 common_speculative_free);
        ASSERT_NE(spec, nullptr);
        const speculative_loop_stats st = checkpoint_loop(m.ctx_tgt.get(), m.ctx_dft.get(), spec.get(), 64);
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.tokens, plain.tokens);
        EXPECT_GT(st.n_drafted, 0u);
    }
}
