// The block drafters over a tiny three-layer target: lossless generation through the speculative
// loop for every variant, how the front picks the variant, the clamping and feature path chosen at
// construction, the fed features, DSpark's block and confidence stop, the sampled lattice's random
// streams and LiLiCorr's kept rows.
#include "draft-head-fixtures.h"
#include "speculative/speculative-dflash.h"
#include "speculative-loop.h"
#include "common-log-file.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

const std::vector<std::vector<tarn_token>> kPrompts = {{1, 17, 23, 5, 40, 9}, {1, 33, 8, 61, 12}};

// Sets or clears an environment variable for the lifetime of the object.
struct scoped_env {
    std::string name;
    std::string saved;
    bool had;
    scoped_env(const char * n, const char * value) : name(n) {
        const char * old = std::getenv(n);
        had = old != nullptr;
        saved = had ? old : "";
        if (value != nullptr) {
            setenv(n, value, 1);
        } else {
            unsetenv(n);
        }
    }
    ~scoped_env() {
        if (had) {
            setenv(name.c_str(), saved.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// A three-layer target of width 32 and a block draft head beside it.
struct dflash_fixture {
    model_dir dir;
    arch_model_ptr target;
    arch_model_ptr head;
    arch_context_ptr ctx_tgt;
    arch_context_ptr ctx_dft;

    explicit dflash_fixture(const dflash_head_spec & h, uint32_t n_seq = 2) {
        arch_desc t;
        t.n_embd = (uint32_t) h.n_embd;
        t.n_layer = 3;
        t.n_vocab = h.n_vocab;
        t.seed = 5;
        target = load_arch_fixture_quiet(make_arch_fixture(t), dir, "target");
        head = load_arch_fixture_quiet(make_dflash_head_fixture(h), dir, "head");
        if (!target || !head) {
            return;
        }
        tarn_log_capture quiet;
        ctx_tgt.reset(tarn_init_from_model(target.get(), speculative_loop_context_params(n_seq)));
        tarn_context_params p = speculative_loop_context_params(n_seq, ctx_tgt.get());
        p.kv_unified = true;            // the blocks of all sequences go in one micro-batch
        p.n_outputs_max_per_seq = 16;   // a block's outputs, sampled on the device too
        ctx_dft.reset(tarn_init_from_model(head.get(), p));
    }

    common_speculative_params params(common_speculative_type type, int32_t n_max = 3) const {
        common_speculative_params p;
        p.types = {type};
        p.draft.n_max = n_max;
        p.draft.ctx_tgt = ctx_tgt.get();
        p.draft.ctx_dft = ctx_dft.get();
        return p;
    }
};

using spec_ptr = std::unique_ptr<common_speculative, void (*)(common_speculative *)>;

dflash_head_spec head_of(dflash_head_variant v) {
    dflash_head_spec h;
    h.variant = v;
    if (v == DFLASH_HEAD_SELECTOR) {
        h.top_k = 4;
        h.block = 8;
    }
    return h;
}

// Decodes every prompt on the target (all entries outputs) and hands the batch to the drafter.
bool feed_prompts(dflash_fixture & m, common_speculative_impl & impl, common_batch & b) {
    b.clear();
    for (size_t s = 0; s < kPrompts.size(); s++) {
        for (size_t i = 0; i < kPrompts[s].size(); i++) {
            b.add_token(kPrompts[s][i], (tarn_pos) i, (tarn_seq_id) s, true);
        }
    }
    return tarn_process(m.ctx_tgt.get(), 1, b.get_sub_batch(0, (int32_t) b.size())) == 0 && impl.process(b);
}

// Requests a draft for every sequence after its prompt, continuing with token 7.
struct requests {
    std::vector<std::vector<tarn_token>> results;
    std::vector<std::vector<std::vector<tarn_token_candidate>>> probs;
    std::vector<common_speculative_request> dp;

    explicit requests(bool with_probs = false) : results(kPrompts.size()), probs(kPrompts.size()) {
        for (size_t s = 0; s < kPrompts.size(); s++) {
            common_speculative_request r;
            r.drafting = true;
            r.n_past = (int32_t) kPrompts[s].size();
            r.id_last = 7;
            r.prompt = &kPrompts[s];
            r.result = &results[s];
            r.probs = with_probs ? &probs[s] : nullptr;
            r.temperature = 0.8f;
            r.seed = 7;
            dp.push_back(r);
        }
    }
    void again() {
        for (size_t s = 0; s < dp.size(); s++) {
            dp[s].drafting = true;
            results[s].clear();
            probs[s].clear();
        }
    }
};

// The draft's own block positions go again before the next draft of the same state.
void drop_blocks(tarn_context * ctx_dft) {
    for (size_t s = 0; s < kPrompts.size(); s++) {
        common_context_seq_rm(ctx_dft, (tarn_seq_id) s, (tarn_pos) kPrompts[s].size(), -1);
    }
}

tarn_token argmax_row(tarn_context * ctx, int32_t idx) {
    return speculative_loop_argmax(tarn_get_logits_ith(ctx, idx), speculative_loop_n_vocab(ctx), nullptr);
}

// Greedy generation of 64 tokens for 2 sequences through the loop equals the plain run for every
// variant, with the device feature path and with host copies.
TEST(SpeculativeDflashDrafters, LosslessAgainstPlainGeneration) {
    struct row {
        const char * what;
        dflash_head_variant variant;
        common_speculative_type type;
        const char * env;
    };
    const std::vector<row> rows = {
        {"dflash", DFLASH_HEAD_PLAIN, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, nullptr},
        {"dflash, host copies", DFLASH_HEAD_PLAIN, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, "0"},
        {"dspark", DFLASH_HEAD_DSPARK, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, nullptr},
        {"dflash2", DFLASH_HEAD_SELECTOR, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2, nullptr},
        {"lilicorr", DFLASH_HEAD_LILICORR, COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR, nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        scoped_env env("TARN_DFLASH_DEV", r.env);
        dflash_fixture m(head_of(r.variant));
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
        const speculative_loop_stats plain = speculative_loop_plain(m.ctx_tgt.get(), kPrompts, 64);
        ASSERT_TRUE(plain.ok);
        ASSERT_GT(plain.min_margin, 1e-3);
        tarn_memory_clear(tarn_get_memory(m.ctx_tgt.get()), true);

        spec_ptr spec(common_speculative_init(m.params(r.type), 2), common_speculative_free);
        ASSERT_NE(spec, nullptr);
        ASSERT_EQ(spec->impls.size(), 1u);
        ASSERT_EQ(spec->impls[0]->type, r.type);
        const auto * impl = static_cast<const common_speculative_impl_draft_dflash *>(spec->impls[0].get());
        // LiLiCorr always copies on the host
        EXPECT_EQ(impl->feat_on_device, r.env == nullptr && r.variant != DFLASH_HEAD_LILICORR);
        const speculative_loop_stats st = speculative_loop_run(m.ctx_tgt.get(), m.ctx_dft.get(), spec.get(), kPrompts);
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.tokens, plain.tokens);
        EXPECT_GT(st.n_drafted, 0u);
    }
}

// The variant follows the draft model's kind; mismatches and combinations are refused with their
// texts, the combination before anything is created; LiLiCorr's candidates come from the metadata.
TEST(SpeculativeDflashDrafters, FrontChoosesTheVariant) {
    {
        dflash_fixture m(head_of(DFLASH_HEAD_SELECTOR));
        ASSERT_TRUE(m.ctx_dft);
        spec_ptr spec(common_speculative_init(m.params(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH), 2),
                      common_speculative_free);
        ASSERT_NE(spec, nullptr);
        ASSERT_EQ(spec->impls.at(0)->type, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2);
        EXPECT_NE(dynamic_cast<common_speculative_impl_draft_dflash2 *>(spec->impls[0].get()), nullptr);
        EXPECT_EQ(static_cast<common_speculative_impl_draft_dflash2 *>(spec->impls[0].get())->selector_top_k, 4);
    }
    auto message = [](const common_speculative_params & p) {
        try {
            spec_ptr spec(common_speculative_init(p, 2), common_speculative_free);
        } catch (const std::runtime_error & e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    dflash_fixture plain(head_of(DFLASH_HEAD_PLAIN));
    ASSERT_TRUE(plain.ctx_dft);
    EXPECT_EQ(message(plain.params(COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK)),
              "--spec-type draft-dspark does not match the draft model: use draft-dflash");
    common_speculative_params not_dflash = plain.params(COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK);
    not_dflash.draft.ctx_dft = plain.ctx_tgt.get();
    EXPECT_EQ(message(not_dflash), "--spec-type draft-dspark requires a DFlash draft model");

    // the combination is refused first, even where the draft model would be refused as well
    common_speculative_params both = not_dflash;
    both.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR);
    EXPECT_EQ(message(both), "draft-dflash, draft-dflash2, draft-dspark and draft-lilicorr cannot be combined");

    dflash_head_spec h = head_of(DFLASH_HEAD_LILICORR);
    h.top_k = 5;
    dflash_fixture lc(h);
    ASSERT_TRUE(lc.ctx_dft);
    spec_ptr spec(common_speculative_init(lc.params(COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR), 2),
                  common_speculative_free);
    ASSERT_NE(spec, nullptr);
    const auto * impl = dynamic_cast<common_speculative_impl_draft_lilicorr *>(spec->impls.at(0).get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->candidate_topk, 5);
}

// Sizes above the block are clamped with the warning; the family's lines carry the function name,
// not the drafters' tag.
TEST(SpeculativeDflashDrafters, InitClampsToTheBlock) {
    dflash_head_spec h = head_of(DFLASH_HEAD_PLAIN);
    h.block = 16;
    dflash_fixture m(h);
    ASSERT_TRUE(m.ctx_dft);
    common_speculative_params p = m.params(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 32);
    p.draft.n_min = 20;
    p.draft.backend_sampling = false;   // its offload warning is the one line with the drafters' tag
    common_log_file log(3);
    common_speculative_impl_draft_dflash impl(p, 2);
    EXPECT_EQ(impl.params.n_max, 15);
    EXPECT_EQ(impl.params.n_min, 15);
    EXPECT_EQ(impl.n_max, 15);
    EXPECT_EQ(impl.block_size, 16);
    EXPECT_EQ(impl.mask_token_id, 63);
    EXPECT_EQ(impl.n_feat, 2 * 32);
    const std::string text = log.text();
    EXPECT_EQ(log.count("init: requested draft size (n_max=32, n_min=20) exceeds the trained block size 16 -- "
                        "clamping to 15\n"),
              1u)
        << text;
    EXPECT_EQ(log.count("common_speculative_impl_draft_dflash: adding speculative implementation 'draft-dflash'\n"),
              1u);
    EXPECT_EQ(log.count("common_speculative_impl_draft_dflash: - n_max=32, n_min=20, p_min=0.00\n"), 1u);
    EXPECT_EQ(log.count("common_speculative_impl_draft_dflash: - block_size=16, mask_token_id=63, n_extract=2\n"), 1u);
    EXPECT_EQ(log.count("init: DFlash target features via "), 1u);
    EXPECT_EQ(log.count("spec "), 0u) << text;
}

// The device path needs strictly increasing layer ids and TARN_DFLASH_DEV unset or reading as a
// non-zero integer; the info line tells which path was taken.
TEST(SpeculativeDflashDrafters, FeaturePathFollowsTheEnvironment) {
    const int32_t up[] = {0, 2};
    const int32_t down[] = {2, 0};
    const int32_t same[] = {1, 1};
    EXPECT_TRUE(common_speculative_dflash_device_allowed(nullptr, up, 2));
    EXPECT_TRUE(common_speculative_dflash_device_allowed("2", up, 2));
    EXPECT_TRUE(common_speculative_dflash_device_allowed("-1", up, 2));
    EXPECT_FALSE(common_speculative_dflash_device_allowed("0", up, 2));
    EXPECT_FALSE(common_speculative_dflash_device_allowed("abc", up, 2));
    EXPECT_FALSE(common_speculative_dflash_device_allowed(nullptr, down, 2));
    EXPECT_FALSE(common_speculative_dflash_device_allowed(nullptr, same, 2));

    struct row {
        const char * env;
        std::vector<int32_t> layers;
        bool allowed;
    };
    for (const row & r : {row{nullptr, {0, 2}, true}, row{"0", {0, 2}, false}, row{"abc", {0, 2}, false},
                          row{"2", {0, 2}, true}, row{nullptr, {2, 0}, false}}) {
        SCOPED_TRACE(testing::Message() << (r.env ? r.env : "unset") << " " << r.layers[0] << "," << r.layers[1]);
        scoped_env env("TARN_DFLASH_DEV", r.env);
        dflash_head_spec h = head_of(DFLASH_HEAD_PLAIN);
        h.layers = r.layers;
        dflash_fixture m(h);
        ASSERT_TRUE(m.ctx_dft);
        common_log_file log(3);
        common_speculative_impl_draft_dflash impl(m.params(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH), 2);
        // this machine's target rows are usable in place whenever the path is allowed
        EXPECT_EQ(impl.feat_on_device, r.allowed);
        EXPECT_EQ(log.count(std::string("init: DFlash target features via ") +
                            (r.allowed ? "device buffer" : "host copies") + "\n"),
                  1u)
            << log.text();
        // either way the draft context gets every prompt position of both sequences
        common_batch b(m.ctx_tgt.get());
        ASSERT_TRUE(feed_prompts(m, impl, b));
        for (size_t s = 0; s < kPrompts.size(); s++) {
            EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), (tarn_seq_id) s),
                      (tarn_pos) kPrompts[s].size() - 1);
        }
    }
}

// Host copies: each fed row is the captured input rows of the target layers side by side, in list
// order; the copy helper against a plain loop.
TEST(SpeculativeDflashDrafters, HostFeaturesAreTheCapturedRows) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> U(-1.0f, 1.0f);
    const int32_t n_layers = 3, E = 5, rows = 9, row0 = 2, m = 6;
    std::vector<std::vector<float>> layers(n_layers, std::vector<float>(rows * E));
    std::vector<const float *> ptrs;
    for (auto & l : layers) {
        for (float & x : l) {
            x = U(rng);
        }
        ptrs.push_back(l.data());
    }
    std::vector<float> out((size_t) m * n_layers * E, 0.0f);
    common_speculative_dflash_copy_features(ptrs.data(), n_layers, E, row0, m, out.data());
    for (int32_t k = 0; k < m; k++) {
        for (int32_t c = 0; c < n_layers; c++) {
            for (int32_t e = 0; e < E; e++) {
                EXPECT_EQ(out[(size_t) (k * n_layers * E + c * E + e)], layers[c][(size_t) ((row0 + k) * E + e)]);
            }
        }
    }

    scoped_env env("TARN_DFLASH_DEV", "0");
    dflash_head_spec h = head_of(DFLASH_HEAD_PLAIN);
    h.layers = {2, 0};
    dflash_fixture fx(h);
    ASSERT_TRUE(fx.ctx_dft);
    common_speculative_impl_draft_dflash impl(fx.params(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH), 2);
    common_batch b(fx.ctx_tgt.get());
    ASSERT_TRUE(feed_prompts(fx, impl, b));
    // the last chunk fed is sequence 1's whole prompt, entries 6..10 of the target batch
    const float * l2 = tarn_get_embeddings_layer_inp(fx.ctx_tgt.get(), 2);
    const float * l0 = tarn_get_embeddings_layer_inp(fx.ctx_tgt.get(), 0);
    ASSERT_NE(l2, nullptr);
    ASSERT_NE(l0, nullptr);
    const int32_t W = 32;
    ASSERT_EQ(impl.feat.size(), kPrompts[1].size() * 2 * W);
    for (size_t k = 0; k < kPrompts[1].size(); k++) {
        const size_t e = kPrompts[0].size() + k;
        for (int32_t c = 0; c < W; c++) {
            EXPECT_EQ(impl.feat[k * 2 * W + (size_t) c], l2[e * W + (size_t) c]);
            EXPECT_EQ(impl.feat[k * 2 * W + (size_t) (W + c)], l0[e * W + (size_t) c]);
        }
    }
}

// A batch that starts with an image's rows all at one position feeds nothing for that sequence;
// a batch of supplied state rows is not followed at all.
TEST(SpeculativeDflashDrafters, MediaRunsAtOnePositionFeedNothing) {
    dflash_fixture m(head_of(DFLASH_HEAD_PLAIN));
    ASSERT_TRUE(m.ctx_dft);
    common_speculative_impl_draft_dflash impl(m.params(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH), 2);
    std::vector<float> img(4 * 32, 0.5f);
    common_batch b;
    for (int32_t i = 0; i < 4; i++) {
        const tarn_pos pos[4] = {0, 0, 0, 0};
        b.add_embd(tarn_embd_view{img.data() + i * 32, 1, 32}, pos, 0, false);
    }
    EXPECT_TRUE(impl.process(b));
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 0), -1);
}

// DSpark: without anchor sampling the block has n_max + 1 entries and draft j is the most probable
// token of output j + 1; with it, n_max entries and output j. A confidence below p_min stops the
// draft before that output; p_min > 0 without a confidence head is refused.
TEST(SpeculativeDflashDrafters, DsparkBlockAndConfidenceStop) {
    for (const bool anchor : {false, true}) {
        SCOPED_TRACE(anchor);
        dflash_head_spec h = head_of(DFLASH_HEAD_DSPARK);
        h.more = [anchor](arch_fixture & f) { f.w.add_str("dflash.sample_from_anchor", anchor ? "true" : "false"); };
        dflash_fixture m(h);
        ASSERT_TRUE(m.ctx_dft);
        common_speculative_params p = m.params(COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 3);
        p.draft.backend_sampling = false;   // the full logits rows stay readable for the check
        common_speculative_impl_draft_dspark impl(p, 2);
        EXPECT_EQ(impl.sample_from_anchor, anchor);
        common_batch b(m.ctx_tgt.get());
        ASSERT_TRUE(feed_prompts(m, impl, b));
        requests rq;
        impl.draft(rq.dp);
        const int32_t n_entries = anchor ? 3 : 4;
        ASSERT_EQ(impl.batch->size(), (size_t) (2 * n_entries));
        for (size_t s = 0; s < 2; s++) {
            ASSERT_EQ(rq.results[s].size(), 3u);
            for (int32_t j = 0; j < 3; j++) {
                EXPECT_EQ(rq.results[s][(size_t) j],
                          argmax_row(m.ctx_dft.get(), (int32_t) s * n_entries + j + (anchor ? 0 : 1)));
            }
        }
        // sequence 0's confidences: with p_min just above one of them the draft ends before the
        // first output whose confidence is below p_min
        std::vector<float> conf;
        for (int32_t j = 0; j < 3; j++) {
            const float * c = tarn_get_embeddings_nextn_ith(m.ctx_dft.get(), j + (anchor ? 0 : 1));
            ASSERT_NE(c, nullptr);
            conf.push_back(c[0]);
        }
        for (const float c : conf) {
            p.draft.p_min = c + 1e-6f;
            size_t want = 0;
            while (want < conf.size() && conf[want] >= p.draft.p_min) {
                want++;
            }
            SCOPED_TRACE(testing::Message() << "p_min " << p.draft.p_min << " stops at " << want);
            drop_blocks(m.ctx_dft.get());
            common_speculative_impl_draft_dspark stop(p, 2);
            rq.again();
            stop.draft(rq.dp);
            EXPECT_EQ(rq.results[0].size(), want);
        }
    }
    {
        dflash_head_spec h = head_of(DFLASH_HEAD_DSPARK);
        h.more = [](arch_fixture & f) { f.w.add_str("dflash.has_confidence_head", "false"); };
        dflash_fixture m(h);
        ASSERT_TRUE(m.ctx_dft);
        common_speculative_params p = m.params(COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK);
        p.draft.p_min = 0.5f;
        try {
            common_speculative_impl_draft_dspark impl(p, 2);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "DSpark draft has no confidence head: please set --spec-draft-p-min 0");
        }
        p.draft.p_min = 0.0f;
        EXPECT_NO_THROW(common_speculative_impl_draft_dspark(p, 2));
    }
}

// The DFlash2 lattice drafted greedily and sampled: seed 7 twice in a row goes on with the same
// stream; after begin the stream starts over and repeats the first draft and its candidates.
TEST(SpeculativeDflashDrafters, Dflash2SampledStreams) {
    dflash_fixture m(head_of(DFLASH_HEAD_SELECTOR));
    ASSERT_TRUE(m.ctx_dft);
    common_speculative_params p = m.params(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2, 5);
    p.draft.sampling = true;
    common_speculative_impl_draft_dflash2 impl(p, 2);
    EXPECT_EQ(impl.selector_top_k, 4);
    common_batch b(m.ctx_tgt.get());
    ASSERT_TRUE(feed_prompts(m, impl, b));

    requests rq(true);
    impl.draft(rq.dp);
    const std::vector<std::vector<tarn_token>> first = rq.results;
    const auto first_probs = rq.probs;
    std::mt19937 fresh(7u ^ 0x85ebca6bu);
    fresh.discard(2 * 5);
    for (size_t s = 0; s < 2; s++) {
        ASSERT_EQ(first[s].size(), 5u);
        ASSERT_EQ(first_probs[s].size(), 5u);
        EXPECT_EQ(impl.rngs[s].seed, 7u);
        EXPECT_TRUE(impl.rngs[s].rng == fresh);
        for (const auto & cands : first_probs[s]) {
            ASSERT_EQ(cands.size(), 4u);
            double sum = 0;
            for (const auto & c : cands) {
                sum += c.prob;
            }
            EXPECT_NEAR(sum, 1.0, 1e-6);
        }
    }
    drop_blocks(m.ctx_dft.get());
    rq.again();
    impl.draft(rq.dp);
    fresh.discard(2 * 5);
    EXPECT_TRUE(impl.rngs[0].rng == fresh);   // not reseeded by the same seed

    impl.begin(0, kPrompts[0]);
    EXPECT_EQ(impl.rngs[0].seed, ~(uint64_t) 0);
    drop_blocks(m.ctx_dft.get());
    rq.again();
    impl.draft(rq.dp);
    EXPECT_EQ(rq.results[0], first[0]);
    ASSERT_EQ(rq.probs[0].size(), first_probs[0].size());
    for (size_t j = 0; j < first_probs[0].size(); j++) {
        for (size_t k = 0; k < 4; k++) {
            EXPECT_EQ(rq.probs[0][j][k].id, first_probs[0][j][k].id);
            EXPECT_EQ(rq.probs[0][j][k].prob, first_probs[0][j][k].prob);
        }
    }

    // greedy (no candidates wanted): the walk of the lattice rows, no stream used
    drop_blocks(m.ctx_dft.get());
    requests greedy;
    const std::mt19937 before = impl.rngs[1].rng;
    impl.draft(greedy.dp);
    EXPECT_TRUE(impl.rngs[1].rng == before);
    const float * rows = tarn_get_embeddings_nextn(m.ctx_dft.get());
    ASSERT_NE(rows, nullptr);
    std::vector<tarn_token> want;
    common_speculative_lattice_walk(rows + 6 * impl.n_embd_dft, impl.n_embd_dft, 4, 5, 0.0f, false, 1.0f, nullptr, want,
                                    nullptr);
    EXPECT_EQ(greedy.results[1], want);
    EXPECT_TRUE(greedy.probs[1].empty());
}

// LiLiCorr: a sequence at n_past 0 has no kept row: it gets no draft and no block; the others
// draft from the ring, which holds the last block_size + 1 fed positions.
TEST(SpeculativeDflashDrafters, LilicorrKeptRowsAndEmptyStart) {
    dflash_fixture m(head_of(DFLASH_HEAD_LILICORR));
    ASSERT_TRUE(m.ctx_dft);
    common_speculative_impl_draft_lilicorr impl(m.params(COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR, 3), 2, 3);
    EXPECT_EQ(impl.ring_stride, 5);
    EXPECT_EQ(impl.ring_row(0, -1), nullptr);
    common_batch b(m.ctx_tgt.get());
    ASSERT_TRUE(feed_prompts(m, impl, b));
    // sequence 0 fed positions 0..5: slots hold 1..5; sequence 1 fed 0..4: all five
    std::vector<int32_t> want = {5, 1, 2, 3, 4, 0, 1, 2, 3, 4};
    EXPECT_EQ(impl.ring_pos, want);

    requests rq;
    rq.dp[0].n_past = 0;
    impl.draft(rq.dp);
    EXPECT_TRUE(rq.results[0].empty());
    EXPECT_EQ(rq.results[1].size(), 3u);
    EXPECT_EQ(impl.batch->size(), 4u);   // sequence 1's block only
    EXPECT_EQ(impl.batch->entries[0].seq_id, 1);

    drop_blocks(m.ctx_dft.get());
    rq.again();
    rq.dp[1].n_past = 0;
    const tarn_pos before = tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 0);
    impl.draft(rq.dp);
    EXPECT_TRUE(rq.results[0].empty());
    EXPECT_TRUE(rq.results[1].empty());
    EXPECT_EQ(impl.batch->size(), 0u);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 0), before);

    // no candidates: refused at construction
    try {
        common_speculative_impl_draft_lilicorr none(m.params(COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR), 2, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("candidate"), std::string::npos) << e.what();
    }
}

}   // namespace
