// Draft-model speculation: vocabulary compatibility, the mirrored draft memory, the drafting loop's
// limits and samplers, and lossless generation through the speculative loop.
#include "arch-fixtures/arch-fixture-base.h"
#include "common-log-file.h"
#include "speculative/speculative-dflash.h"
#include "speculative/speculative-draft.h"
#include "speculative/speculative-eagle3.h"
#include "speculative/speculative-mtp.h"
#include "speculative-loop.h"
#include "vocab-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

// Lets unique_ptr release a model through the library's own call, so a failed ASSERT that leaves a
// test early still frees it.
struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_ptr = std::unique_ptr<tarn_model, model_deleter>;
using context_ptr = arch_context_ptr;

// Builds a small two-thread context that serves n_seq sequences. Target and draft both go through
// here, so they differ only in the model, with F32 cache types and flash attention off on both
// sides.
context_ptr make_context(tarn_model * model, uint32_t n_seq) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 512;
    p.n_batch = 256;
    p.n_ubatch = 256;
    p.n_seq_max = n_seq;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    return context_ptr(tarn_init_from_model(model, p));
}

// A target file and a copy loaded as the draft, with contexts for two sequences.
struct pair_fixture {
    // Declaration order matters: members are destroyed in reverse, so both contexts go before the
    // models they were made from, and the directory holding the model files goes last.
    model_dir dir;
    std::string path;
    model_ptr tgt;
    model_ptr dft;
    context_ptr ctx_tgt;
    context_ptr ctx_dft;

    // Both files are written from the same fixture, so target and draft carry identical weights.
    // That identity is what lets the tests expect nearly every drafted token to be accepted.
    explicit pair_fixture(uint32_t n_seq = 2, uint32_t seed = 7) {
        arch_desc desc;
        desc.seed = seed;
        // Token ids therefore run from 0 to 63, and the ids in kPrompts have to stay below 64; the
        // largest there is 61.
        desc.n_vocab = 64;
        const arch_fixture f = make_arch_fixture(desc);
        path = dir.write(f.w, "target.nabf");
        const std::string copy = dir.write(f.w, "draft.nabf");
        tgt.reset(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
        dft.reset(tarn_model_load_from_file(copy.c_str(), tarn_model_default_params()));
        // If either model fails to load, both context pointers stay null. A constructor cannot
        // report a fatal assertion to its test, so the tests check the contexts themselves before
        // using them.
        if (tgt && dft) {
            ctx_tgt = make_context(tgt.get(), n_seq);
            ctx_dft = make_context(dft.get(), n_seq);
        }
    }

    // The returned parameters hold raw pointers to this fixture's contexts, so the fixture has to
    // outlive a drafter built from them. Tests declare it first, which makes it the last to be
    // destroyed.
    common_speculative_params params(int32_t n_max = 4) const {
        common_speculative_params p;
        p.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
        p.draft.n_max = n_max;
        p.draft.ctx_tgt = ctx_tgt.get();
        p.draft.ctx_dft = ctx_dft.get();
        return p;
    }
};

// One prompt per sequence, with different lengths (6 and 5) so that the two sequences sit at
// different positions. The single-sequence tests use only the first.
const std::vector<std::vector<tarn_token>> kPrompts = {{1, 17, 23, 5, 40, 9}, {1, 33, 8, 61, 12}};

// Decodes a prompt on sequence 0 into the draft context through process.
void feed_prompt(common_speculative_impl_draft_simple & impl, tarn_context * ctx, const std::vector<tarn_token> & p) {
    common_batch b(ctx);
    for (size_t i = 0; i < p.size(); i++) {
        // Positions start at 0 and only the last token asks for output: for the six tokens of
        // kPrompts[0] that is the entry at position 5.
        b.add_token(p[i], (tarn_pos) i, 0, i + 1 == p.size());
    }
    // A failure here returns from this helper only; the caller keeps running with the failure
    // recorded.
    ASSERT_TRUE(impl.process(b));
}

// A single drafting request together with the storage it writes to. The entry in dp points at the
// result and probs members of this very object, so it has to stay in place while a drafter fills
// them. After a draft, read those members directly rather than through dp.
struct one_request {
    std::vector<tarn_token> result;
    std::vector<std::vector<tarn_token_candidate>> probs;
    std::vector<common_speculative_request> dp;

    one_request(tarn_token id_last, tarn_pos n_past, int32_t n_max, bool with_probs) : dp(1) {
        dp[0].drafting = true;
        dp[0].n_max = n_max;
        dp[0].n_past = n_past;
        dp[0].id_last = id_last;
        dp[0].result = &result;
        // A null pointer means that the caller does not want candidate lists. The drafter may also
        // clear this field itself, which the greedy sampler test checks.
        dp[0].probs = with_probs ? &probs : nullptr;
        // Temperature and seed are the same for each request, so repeated drafts give the drafter
        // no reason to rebuild its sampler. The sampler test relies on this and on the seed being
        // 5.
        dp[0].temperature = 1.0f;
        dp[0].seed = 5;
    }
};

// A fresh drafter for one sequence that has seen kPrompts[0]; each draft starts at its end.
struct single_fixture {
    // Declared before impl because the drafter is built on these contexts and must be destroyed
    // before them.
    pair_fixture m{1};
    std::unique_ptr<common_speculative_impl_draft_simple> impl;

    // The adjust callback runs after the defaults are filled in and before the drafter is
    // constructed, so it can override a setting such as n_max or p_min that the constructor may
    // read.
    explicit single_fixture(const std::function<void(common_speculative_params &)> & adjust = {}) {
        common_speculative_params p = m.params(4);
        if (adjust) {
            adjust(p);
        }
        impl.reset(new common_speculative_impl_draft_simple(p, 1));
        feed_prompt(*impl, m.ctx_dft.get(), kPrompts[0]);
    }
    one_request draft(int32_t n_max = -1, bool with_probs = false) {
        // Drops what an earlier draft left behind. The prompt fills positions 0 to 5, so removing
        // from 6 to the end restores the state right after feed_prompt and makes repeated drafts
        // comparable.
        common_context_seq_rm(m.ctx_dft.get(), 0, (tarn_pos) kPrompts[0].size(), -1);
        // The request continues at n_past 6, the first free position, and passes the last prompt
        // token, 9, as id_last.
        one_request r(kPrompts[0].back(), (tarn_pos) kPrompts[0].size(), n_max, with_probs);
        impl->draft(r.dp);
        return r;
    }
};

}   // namespace

// Greedy generation through the loop with each drafter equals the plain run; the copy of the
// target as the draft is always accepted.
TEST(SpeculativeDraft, LosslessAgainstPlainGeneration) {
    pair_fixture m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    const int32_t n_gen = 64;
    // The reference output: the target alone generates 64 tokens per prompt, and each drafter
    // below has to reproduce exactly these.
    const tarn_test::speculative_loop_stats plain = tarn_test::speculative_loop_plain(m.ctx_tgt.get(), kPrompts, n_gen);
    ASSERT_TRUE(plain.ok);
    // Stops the test before any comparison if the reference run's min_margin is too small, since
    // token-for-token equality is only a fair demand when the greedy choices are clear.
    ASSERT_GT(plain.min_margin, 1e-3);

    const common_speculative_type types[] = {
        COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE,
        COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K,  COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V,
        COMMON_SPECULATIVE_TYPE_NGRAM_MOD,    COMMON_SPECULATIVE_TYPE_NGRAM_CACHE,
    };
    for (const auto type : types) {
        SCOPED_TRACE(common_speculative_type_to_name(type));
        // The contexts are shared by the plain run and all the drafter runs, so both memories are
        // emptied first; otherwise positions from the previous run would still be occupied.
        tarn_memory_clear(tarn_get_memory(m.ctx_tgt.get()), true);
        tarn_memory_clear(tarn_get_memory(m.ctx_dft.get()), true);
        common_speculative_params p = m.params(4);
        p.types = {type};
        p.ngram_simple_size_n = 2;
        p.ngram_map_k_size_n = 2;
        p.ngram_map_k4v_size_n = 2;
        // Only the draft-model type has a second model to keep in step, so the n-gram types run
        // the loop with a null draft context.
        const bool with_dft = type == COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE;
        std::unique_ptr<common_speculative, void (*)(common_speculative *)> drafter(common_speculative_init(p, 2),
                                                                                    common_speculative_free);
        ASSERT_NE(drafter, nullptr);
        // No options are passed, so the loop's default generation length has to match the n_gen
        // given to the plain run; a different length would fail the token comparison.
        const tarn_test::speculative_loop_stats st = tarn_test::speculative_loop_run(
            m.ctx_tgt.get(), with_dft ? m.ctx_dft.get() : nullptr, drafter.get(), kPrompts);
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.tokens, plain.tokens);
        // The n-gram drafters may find nothing to propose, so only the draft model is held to a
        // count. Requiring at least one drafted token keeps the equality from passing as 0 == 0.
        if (with_dft) {
            EXPECT_GT(st.n_drafted, 0u);
            EXPECT_EQ(st.n_accepted, st.n_drafted);
        }
    }
}

TEST(SpeculativeDraft, ProbabilisticAcceptanceOfACopy) {
    pair_fixture m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_params p = m.params(4);
    // Switches the drafter from greedy to probabilistic drafting, so acceptance compares two
    // distributions instead of two top tokens.
    p.draft.sampling = true;
    std::unique_ptr<common_speculative, void (*)(common_speculative *)> drafter(common_speculative_init(p, 2),
                                                                                common_speculative_free);
    ASSERT_NE(drafter, nullptr);
    tarn_test::speculative_loop_options opt;
    // Owns the samplers, while opt.samplers only borrows raw pointers to them. It is declared
    // outside the loop so that they stay alive until the run is over.
    std::vector<std::unique_ptr<common_sampler, void (*)(common_sampler *)>> owned;
    for (int s = 0; s < 2; s++) {
        // the same chain the draft samplers use, so p and q agree for an identical model
        common_sampling_params sp;
        sp.top_k = 10;
        sp.temp = opt.temperature;
        // Each sequence gets its own seed, 100 and 101, so their random draws are independent.
        sp.seed = 100 + s;
        sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE};
        owned.emplace_back(common_sampler_init(m.tgt.get(), sp), common_sampler_free);
        opt.samplers.push_back(owned.back().get());
    }
    const tarn_test::speculative_loop_stats st =
        tarn_test::speculative_loop_run(m.ctx_tgt.get(), m.ctx_dft.get(), drafter.get(), kPrompts, opt);
    ASSERT_TRUE(st.ok);
    // The lower bound on drafted tokens keeps the acceptance ratio from being judged on a handful
    // of samples.
    EXPECT_GT(st.n_drafted, 20u);
    EXPECT_GT(st.acceptance(), 0.95);
}

namespace {

using namespace tarn_test;

// One row of the compatibility table. The target is always a "tarn" vocabulary of 300 texts, so a
// row mostly describes the draft. Note the order of the last two fields: the draft's extra
// metadata comes before the target's.
struct vocab_case {
    const char * name;
    bool compatible;
    std::string model_dft;
    size_t n_dft;
    std::vector<int> differ;   // draft ids whose texts differ from the target's
    std::function<void(nabf_writer &)> extra_dft;
    std::function<void(nabf_writer &)> extra_tgt;
};

// Writes a vocabulary file, adding the optional metadata before it goes to disk, and loads it with
// vocab_only because the comparison needs no weights. The result is null if loading fails.
model_ptr load_vocab(const model_dir & dir, const std::string & name, const std::string & model,
                     const std::vector<std::string> & tokens, const std::function<void(nabf_writer &)> & extra) {
    nabf_writer w = tarn_test::vocab_writer(model, &tokens);
    if (extra) {
        extra(w);
    }
    const std::string path = dir.write(w, name + ".nabf");
    tarn_model_params mp = tarn_model_default_params();
    mp.vocab_only = true;
    return model_ptr(tarn_model_load_from_file(path.c_str(), mp));
}

std::vector<std::string> texts(size_t n) {
    std::vector<std::string> t;
    for (size_t i = 0; i < n; i++) {
        t.push_back("w" + std::to_string(i));
    }
    return t;
}

}   // namespace

TEST(SpeculativeDraft, VocabularyCompatibility) {
    // Returns a writer callback that captures by value, since add and id are gone by the time it
    // runs. An id of -1 writes no id key, leaving the loader's default in force.
    auto add_bos = [](bool add, int id) {
        return [=](nabf_writer & w) {
            w.add_bool("tokenizer.nabla.add_bos_token", add);
            if (id >= 0) {
                w.add_u32("tokenizer.nabla.bos_token_id", (uint32_t) id);
            }
        };
    };
    auto add_eos = [](bool add, int id) {
        return [=](nabf_writer & w) {
            w.add_bool("tokenizer.nabla.add_eos_token", add);
            if (id >= 0) {
                w.add_u32("tokenizer.nabla.eos_token_id", (uint32_t) id);
            }
        };
    };
    // The rows sit on both sides of each limit. Size: 428 - 300 = 128 passes and 129 fails. Texts:
    // ids 0 to 4 may differ, id 5 may not. A different bos id counts only if the token is added.
    // Rows that pass -1 against 3 or 4 depend on the default id being something else.
    const vocab_case cases[] = {
        {"identical", true, "tarn", 300, {}, {}, {}},
        {"ids 0-4 differ", true, "tarn", 300, {0, 1, 2, 3, 4}, {}, {}},
        {"id 5 differs", false, "tarn", 300, {5}, {}, {}},
        {"128 more", true, "tarn", 428, {}, {}, {}},
        {"129 more", false, "tarn", 429, {}, {}, {}},
        {"tokenizer type", false, "bert", 300, {}, {}, {}},
        {"add bos differs", false, "tarn", 300, {}, add_bos(false, -1), add_bos(true, -1)},
        {"bos id differs", false, "tarn", 300, {}, add_bos(true, 3), add_bos(true, -1)},
        {"bos id differs, target adds none", true, "tarn", 300, {}, add_bos(false, 3), add_bos(false, -1)},
        {"add eos differs", false, "tarn", 300, {}, add_eos(true, -1), add_eos(false, -1)},
        {"eos id differs", false, "tarn", 300, {}, add_eos(true, 4), add_eos(true, -1)},
    };
    model_dir dir;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> tok_d = texts(c.n_dft);
        for (int i : c.differ) {
            // The "x" prefix cannot match a generated "w" text, so exactly the listed ids differ.
            tok_d[(size_t) i] = "x" + std::to_string(i);
        }
        // File names repeat from case to case; the models of the previous case are already
        // released at the end of its iteration.
        model_ptr tgt = load_vocab(dir, "tgt", "tarn", texts(300), c.extra_tgt);
        model_ptr dft = load_vocab(dir, "dft", c.model_dft, tok_d, c.extra_dft);
        ASSERT_TRUE(tgt && dft);
        tarn_test::common_log_file log(5);
        EXPECT_EQ(common_speculative_are_compatible(tgt.get(), dft.get()), c.compatible);
        // The name is a C string, so it is wrapped in std::string to compare characters instead of
        // pointers.
        if (std::string(c.name) == "129 more") {
            EXPECT_NE(log.text().find("target vocab size 300 does not match draft vocab size 429 - difference 129, "
                                      "max allowed 128"),
                      std::string::npos);
        }
    }
}

TEST(SpeculativeDraft, ConstructionFailures) {
    pair_fixture m(2);
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    {
        common_speculative_params p = m.params();
        p.draft.ctx_dft = nullptr;
        // EXPECT_THROW checks only the exception's type, so the inner handler checks the message
        // and rethrows for the outer macro to see.
        EXPECT_THROW(
            {
                try {
                    common_speculative_impl_draft_simple impl(p, 2);
                } catch (const std::runtime_error & e) {
                    EXPECT_STREQ(e.what(), "draft-simple requires a draft context");
                    throw;
                }
            },
            std::runtime_error);
    }
    {
        tarn_test::common_log_file log(2);
        try {
            // The contexts were made for two sequences, so asking for three must fail. Reaching
            // the next line means that nothing was thrown, which the handler alone would not
            // report.
            common_speculative_impl_draft_simple impl(m.params(), 3);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "the draft model number of sequences is incompatible with the speculative n_seq");
        }
        EXPECT_EQ(log.count("n_seq mismatch: 3 != 2"), 1u);
    }
    {
        // a target whose vocabulary is 136 tokens larger than the draft's
        model_dir dir;
        arch_desc desc;
        desc.n_vocab = 200;
        // The temporary path string lives until the end of this full expression, so its c_str()
        // stays valid during the load.
        model_ptr big(tarn_model_load_from_file(dir.write(make_arch_fixture(desc).w, "big.nabf").c_str(),
                                                tarn_model_default_params()));
        ASSERT_TRUE(big);
        context_ptr ctx_big = make_context(big.get(), 2);
        common_speculative_params p = m.params();
        // Only the target is replaced. The draft context still matches the requested two
        // sequences, which leaves the vocabulary sizes, 200 against 64, as the mismatch under
        // test.
        p.draft.ctx_tgt = ctx_big.get();
        tarn_test::common_log_file log(2);
        try {
            common_speculative_impl_draft_simple impl(p, 2);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "draft model vocab type must match target model to use speculation");
        }
        EXPECT_EQ(log.count("the target and draft vocabs are not compatible"), 1u);
    }
}

TEST(SpeculativeDraft, ProbabilityFloorKeepsExactValue) {
    // Sampling mode is needed to read a probability at all, because the greedy drafter returns no
    // candidate lists.
    single_fixture base([](common_speculative_params & p) { p.draft.sampling = true; });
    const one_request r0 = base.draft(1, true);
    ASSERT_EQ(r0.result.size(), 1u);
    ASSERT_FALSE(r0.probs.empty());
    const float p0 = r0.probs[0][0].prob;
    for (const bool above : {false, true}) {
        single_fixture f([&](common_speculative_params & p) {
            // Tests the boundary to the last bit: a floor equal to p0 keeps the token and the next
            // larger float drops it. This works because each fixture repeats the same weights,
            // prompt and seed, so the top probability comes out identical.
            p.draft.p_min = above ? std::nextafter(p0, 2.0f) : p0;
            p.draft.sampling = true;
        });
        const one_request r = f.draft(1, true);
        EXPECT_EQ(r.result.size(), above ? 0u : 1u) << "p_min above the top probability: " << above;
    }
}

TEST(SpeculativeDraft, LengthLimits) {
    struct case_ {
        int32_t setting;
        int32_t request;
        int32_t n_min;
        size_t expected;
    };
    // A request of 2 tightens the setting of 4, while 0 and -1 leave the setting in charge. With
    // n_min 3, a draft capped at 2 is too short and is discarded whole, giving 0, whereas one of
    // exactly 3 is kept.
    const case_ cases[] = {
        {4, 2, 0, 2}, {4, 0, 0, 4}, {4, -1, 0, 4}, {2, -1, 3, 0}, {3, -1, 3, 3},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.setting << " " << c.request << " " << c.n_min);
        single_fixture f([&](common_speculative_params & p) {
            p.draft.n_max = c.setting;
            p.draft.n_min = c.n_min;
        });
        EXPECT_EQ(f.draft(c.request).result.size(), c.expected);
    }
}

TEST(SpeculativeDraft, GreedyAndProbabilisticSamplers) {
    {
        single_fixture f;   // greedy
        one_request r = f.draft(-1, true);
        // Candidate lists were requested, but the greedy drafter nulls the pointer to tell the
        // caller that there are none.
        EXPECT_EQ(r.dp[0].probs, nullptr);
        const one_request again = f.draft(-1, false);
        EXPECT_EQ(r.result, again.result);   // the reset sampler drafts the same
    }
    single_fixture f([](common_speculative_params & p) { p.draft.sampling = true; });
    one_request r = f.draft(-1, true);
    ASSERT_NE(r.dp[0].probs, nullptr);
    // Each drafted token has its own candidate list, which acceptance needs in order to weigh that
    // token. Lists hold between 1 and 10 entries.
    ASSERT_EQ(r.probs.size(), r.result.size());
    for (const auto & c : r.probs) {
        EXPECT_LE(c.size(), 10u);
        EXPECT_FALSE(c.empty());
    }
    // the sampler is rebuilt only when temperature or seed change
    common_sampler * first = f.impl->smpls[0];
    f.draft(-1, true);
    EXPECT_EQ(f.impl->smpls[0], first);
    // The remembered parameters keep the seed as requested, so that the next request can be
    // compared with them directly.
    EXPECT_EQ(f.impl->smpl_params[0].seed, 5u);
}

TEST(SpeculativeDraft, DraftSamplerUpdate) {
    pair_fixture m(1);
    std::vector<common_sampler *> smpls(2, nullptr);
    std::vector<common_sampling_params> cache;
    // Updates slot 1 while the cache is still empty, which shows that the cache grows to match the
    // sampler vector and that slot 0 is left alone.
    common_speculative_draft_sampler_update(smpls, cache, m.dft.get(), 1, 0.7f, 1234, 10);
    ASSERT_EQ(cache.size(), 2u);
    // NaN marks a slot that has not been built. It compares unequal to every number, so no
    // requested temperature can be mistaken for a match.
    EXPECT_TRUE(std::isnan(cache[0].temp));
    ASSERT_NE(smpls[1], nullptr);
    common_sampler * built = smpls[1];
    common_speculative_draft_sampler_update(smpls, cache, m.dft.get(), 1, 0.7f, 1234, 10);
    EXPECT_EQ(smpls[1], built);
    // The expected text includes the trailing space.
    EXPECT_EQ(common_sampler_chain_str(smpls[1]), "logits -> top-k -> temp-ext -> dist ");

    // the draft draws match a sampler seeded with the XOR of the request seed
    common_sampling_params sp;
    sp.top_k = 10;
    sp.temp = 0.7f;
    // Here 0x4D2 ^ 0x85EBCA6B gives 0x85EBCEB9. The reference must apply the XOR itself because
    // the update helper does so internally.
    sp.seed = 1234u ^ 0x85EBCA6Bu;
    sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE};
    common_sampler * ref = common_sampler_init(m.dft.get(), sp);
    common_batch b(m.ctx_dft.get());
    // A single decoded token with output enabled gives both samplers the same logits to draw from.
    b.add_token(1, 0, 0, true);
    ASSERT_EQ(tarn_process(m.ctx_dft.get(), 1, b.get_sub_batch(0, 1)), 0);
    // Each sampler advances its own random state, so eight matching draws in a row point to the
    // same seed and chain, where one match could be luck.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(common_sampler_sample(smpls[1], m.ctx_dft.get(), 0), common_sampler_sample(ref, m.ctx_dft.get(), 0));
    }
    common_sampler_free(ref);

    common_speculative_draft_sampler_update(smpls, cache, m.dft.get(), 1, 0.7f, 99, 10);
    EXPECT_NE(smpls[1], nullptr);
    // The rebuild is checked through the cached seed. Comparing pointers would prove little, as a
    // new sampler may be allocated at the address of a freed one.
    EXPECT_EQ(cache[1].seed, 99u);
    // The vector belongs to this test, so it frees what the helper built; slot 0 is still null.
    for (common_sampler * s : smpls) {
        if (s != nullptr) {
            common_sampler_free(s);
        }
    }
}

TEST(SpeculativeDraft, MirroredBatches) {
    single_fixture f;
    tarn_context * ctx = f.m.ctx_dft.get();
    // Removes the prompt fed by the fixture, so the highest position starts at -1 and the checks
    // below see only what process adds.
    tarn_memory_clear(tarn_get_memory(ctx), true);
    common_batch empty;
    EXPECT_TRUE(f.impl->process(empty));
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx), 0), -1);

    const size_t width = f.impl->zero_row.size();
    // Three values wider than the draft's input row, and filled with ones so that a copy into
    // zero_row would show.
    std::vector<float> wrong(width + 3, 1.0f);
    tarn_test::common_log_file log(2);
    // Two batches show that the draft memory still advances, to position 1, while the width
    // warning appears once rather than per batch.
    for (tarn_pos pos = 0; pos < 2; pos++) {
        common_batch b;
        const tarn_pos p[4] = {pos, 0, 0, 0};
        b.add_embd(tarn_embd_view{wrong.data(), 1, (uint64_t) wrong.size()}, p, 0, true);
        ASSERT_TRUE(f.impl->process(b));
    }
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx), 0), 1);
    EXPECT_EQ(log.count("do not fit the draft input width"), 1u);
    for (float v : f.impl->zero_row) {
        ASSERT_EQ(v, 0.0f);
    }
}

// Each served sequence's first and last entry of a target batch; entries of sequences outside the
// drafter's range are passed over, and what the vectors held before does not matter.
TEST(SpeculativeDraft, BatchSpansPerSequence) {
    struct row {
        const char * name;
        std::vector<tarn_seq_id> seqs;   // one entry per sequence id, in batch order
        std::vector<int32_t> first, last;
    };
    // In "interleaved", sequence 0 owns entries 1 and 3, sequence 1 owns 0 and 2, and sequence 2
    // has entry 4 as both first and last. In "out of range", ids 5, -1 and 3 are skipped, leaving
    // entry 2 for sequence 0. A sequence with no entries reports -1.
    const row rows[] = {
        {"empty batch", {}, {-1, -1, -1}, {-1, -1, -1}},
        {"one sequence", {1, 1, 1}, {-1, 0, -1}, {-1, 2, -1}},
        {"interleaved", {1, 0, 1, 0, 2}, {1, 0, 4}, {3, 2, 4}},
        {"out of range", {5, -1, 0, 3}, {2, -1, -1}, {2, -1, -1}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        common_batch b;
        for (size_t i = 0; i < r.seqs.size(); i++) {
            b.add_token(7, (tarn_pos) i, r.seqs[i], false);
        }
        // One vector starts too long with stale values and the other empty. Both must come back
        // with exactly three elements, since vector equality also compares sizes.
        std::vector<int32_t> first = {9, 9, 9, 9, 9};
        std::vector<int32_t> last;
        common_speculative_batch_spans(b, 3, first, last);
        EXPECT_EQ(first, r.first);
        EXPECT_EQ(last, r.last);
    }
}

// The drafters that read the target's rows end the process when either context is missing.
TEST(SpeculativeDraft, RowReadingDraftersNeedBothContexts) {
    // The threadsafe style runs each death test in a freshly started process instead of continuing
    // from a fork of this one, which may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pair_fixture m(2);
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_params no_target = m.params();
    no_target.draft.ctx_tgt = nullptr;
    common_speculative_params no_draft = m.params();
    no_draft.draft.ctx_dft = nullptr;
    // Each of the three drafters is tried with each context missing in turn. The process that dies
    // is a child, so the loop continues in the parent.
    for (const common_speculative_params * p : {&no_target, &no_draft}) {
        EXPECT_DEATH((void) common_speculative_impl_draft_mtp(*p, 2), "MTP requires ctx_tgt and ctx_dft to be set");
        EXPECT_DEATH((void) common_speculative_impl_draft_eagle3(*p, 2),
                     "EAGLE3 requires ctx_tgt and ctx_dft to be set");
        EXPECT_DEATH((void) common_speculative_impl_draft_dflash(*p, 2),
                     "DFlash requires ctx_tgt and ctx_dft to be set");
    }
    common_speculative_require_contexts(m.params().draft, "any");   // both set: nothing happens
}
