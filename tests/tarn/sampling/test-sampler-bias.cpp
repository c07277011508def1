// The logit-bias sampler (CPU paths, graph form after a backend top-k and top-p) and the infill
// sampler on a hand-made vocabulary.
#include "sampling/tarn-sampler.h"

#include "sampler-test-util.h"
#include "tarn-log-capture.h"
#include "test-support.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

using namespace tarn_test;

namespace {

// Checks which tokens the logit-bias and infill samplers leave standing, and with which values.
// Bias is applied both to a plain candidate array and inside a backend graph, and the two results
// are compared by token id, because a sampler ahead of it may shorten or reorder the row. Samplers
// are held by sampler_ptr, while one added to a chain belongs to that chain. The graph checks
// depend on an order of calls: backend initialisation, then build, then compute, and only then
// reading the row. The infill checks turn chosen probabilities into logits over a small hand-made
// vocabulary and compare what remains.
struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

nabla_backend_buffer_type_t cpu_buft() {
    return nabla_backend_dev_buffer_type(nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0));
}

// Reads either a candidate array (d set) or the raw row of a graph (d null). In a raw row the id
// comes from ids or, when that is null too, from the position itself.
std::map<tarn_token, float> survivors(const tarn_token_candidate * d, const int32_t * ids, const float * logits,
                                      size_t n) {
    std::map<tarn_token, float> r;
    for (size_t i = 0; i < n; ++i) {
        const float l = d != nullptr ? d[i].logit : logits[i];
        const tarn_token id = d != nullptr ? d[i].id : (ids != nullptr ? ids[i] : (tarn_token) i);
        // A token masked with -inf counts as gone, so a graph that masks a token and a CPU array
        // that removes it give the same map.
        if (l != -INFINITY) {
            r[id] = l;
        }
    }
    return r;
}

}   // namespace

TEST(LogitBias, CpuCases) {
    struct bcase {
        const char * what;
        std::vector<tarn_logit_bias> list;
        bool reorder;             // the array is reversed first
        std::vector<float> out;   // by token id
    };
    // Two paths show in the expected values. When token id equals position, every entry is added
    // directly, so token 3 gets 1 + 2 = 3. In a reversed array each candidate is searched for in
    // the list and the first match wins, so token 3 gets 1 only, and in the mixed case token 1
    // gets 0.5 while the later 0.25 is ignored.
    const std::vector<bcase> cases = {
        {"ban in vocabulary order", {{5, -INFINITY}}, false, {0, 0, 0, 0, 0, -INFINITY, 0, 0}},
        {"ban found by the search", {{5, -INFINITY}}, true, {0, 0, 0, 0, 0, -INFINITY, 0, 0}},
        {"same token twice in vocabulary order", {{3, 1.0f}, {3, 2.0f}}, false, {0, 0, 0, 3, 0, 0, 0, 0}},
        {"same token twice reordered: the first entry", {{3, 1.0f}, {3, 2.0f}}, true, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"mixed", {{1, 0.5f}, {7, -2.0f}, {1, 0.25f}}, true, {0, 0.5f, 0, 0, 0, 0, 0, -2.0f}},
    };
    for (const auto & bc : cases) {
        SCOPED_TRACE(bc.what);
        sampler_ptr s(tarn_sampler_init_logit_bias(8, (int32_t) bc.list.size(), bc.list.data()));
        EXPECT_STREQ(tarn_sampler_get_name(s.get()), "logit-bias");
        std::vector<tarn_token> ids = {0, 1, 2, 3, 4, 5, 6, 7};
        // With eight tokens reversed, position i holds token 7 - i, so no token stays at its own
        // index and the direct path cannot hit by luck.
        if (bc.reorder) {
            std::reverse(ids.begin(), ids.end());
        }
        cand_array c(std::vector<float>(8, 0.0f), ids);
        c.arr.sorted = true;
        tarn_sampler_apply(s.get(), c.get());
        // The expectation is looked up by the candidate's id, so one table row serves both orders.
        // The logits start at 0, which makes each result the applied bias itself.
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(c.arr.data[i].logit, bc.out[c.arr.data[i].id]) << "token " << c.arr.data[i].id;
        }
        EXPECT_TRUE(c.arr.sorted);
    }
    // An empty list gives a no-op sampler, marked by the leading question mark. The temporary
    // sampler_ptr lives until the comparison is done, so the name is read before the sampler is
    // freed.
    EXPECT_STREQ(tarn_sampler_get_name(sampler_ptr(tarn_sampler_init_logit_bias(8, 0, nullptr)).get()), "?logit-bias");
}

TEST(LogitBias, TokensOutsideTheVocabularyDroppedWithOneWarning) {
    // With 8 tokens the valid ids are 0 to 7: -1, 8 and 1000 are dropped and only the entry for
    // token 2 stays.
    const tarn_logit_bias list[] = {{-1, 1.0f}, {2, 1.0f}, {8, 1.0f}, {1000, 1.0f}};
    // The capture has to exist before the sampler is made, since the warning is raised during
    // construction. Three dropped entries still give one warning.
    tarn_log_capture log;
    sampler_ptr s(tarn_sampler_init_logit_bias(8, 4, list));
    EXPECT_EQ(log.warnings().size(), 1u);
    cand_array c(std::vector<float>(8, 0.0f));
    tarn_sampler_apply(s.get(), c.get());
    EXPECT_EQ(c.logits(), (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 0}));
    // the graph runs with the valid entries only
    EXPECT_TRUE(s->iface->backend_init(s.get(), cpu_buft(), 4));
    EXPECT_STREQ(tarn_sampler_get_name(s.get()), "+logit-bias");
    // Built only after backend_init has succeeded; a single row of 8 logits is enough to see where
    // the one valid bias lands.
    sampling_graph g(8, 1);
    g.build(s.get());
    g.compute(s.get(), std::vector<float>(8, 0.0f));
    EXPECT_EQ(sampling_graph::read_f32(g.row(0).logits), (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 0}));
}

// The graph form against the CPU form: as the row is, after a backend top-k (row shortened) and
// after a backend top-p (row reordered); the biases must land on their tokens.
TEST(LogitBias, GraphEqualsCpuAfterTopKAndTopP) {
    const int n_vocab = 64;
    using maker = std::function<tarn_sampler *()>;
    // A factory rather than a sampler, because two chains are built per trial and each must own
    // its own instance.
    struct gcase {
        const char * what;
        maker before;   // null: none
    };
    const std::vector<gcase> cases = {
        {"alone", nullptr},
        {"after top-k", [] { return tarn_sampler_init_top_k(16); }},
        {"after top-p", [] { return tarn_sampler_init_top_p(0.9f, 1); }},
    };
    for (const auto & gc : cases) {
        for (int trial = 0; trial < 10; ++trial) {
            SCOPED_TRACE(testing::Message() << gc.what << " trial " << trial);
            std::vector<tarn_logit_bias> list;
            // Twelve draws from [0, 1), turned into biases in [-3, 3). The step of 5 reaches at
            // most 55 before the trial offset, less than 64, so the tokens stay distinct after the
            // modulo.
            const std::vector<float> u = random_uniform(12, 0.0f, 1.0f, trial);
            for (size_t i = 0; i < u.size(); ++i) {
                // distinct tokens (duplicates add up only in vocabulary order)
                list.push_back({(tarn_token) ((i * 5 + trial) % n_vocab), u[i] * 6.0f - 3.0f});
            }
            // The ban goes to the highest token that has no bias yet, so it does not become a
            // duplicate. In trial 8 the last bias sits on 11 * 5 + 8 = 63, so the ban moves to 62.
            tarn_token ban = n_vocab - 1;
            while (std::any_of(list.begin(), list.end(), [&](const tarn_logit_bias & lb) { return lb.token == ban; })) {
                ban--;
            }
            list.push_back({ban, -INFINITY});
            auto make = [&] {
                sampler_ptr chain(tarn_sampler_chain_init({true}));
                if (gc.before) {
                    tarn_sampler_chain_add(chain.get(), gc.before());
                }
                tarn_sampler_chain_add(chain.get(),
                                       tarn_sampler_init_logit_bias(n_vocab, (int32_t) list.size(), list.data()));
                return chain;
            };
            // Two equal chains are needed: once backend_init has put samplers into the graph, the
            // chain skips them on the CPU, so gchain could not serve as the CPU reference.
            sampler_ptr gchain = make(), cchain = make();
            // True means that the whole chain went into the graph. Otherwise the row would lack
            // the bias and the comparison would be meaningless.
            ASSERT_TRUE(tarn_sampler_chain_backend_init(gchain.get(), cpu_buft(), 1));
            sampling_graph g(n_vocab, 1);
            g.build(gchain.get());
            const std::vector<float> logits = random_normal(n_vocab, 0.0f, 2.0f, 300 + trial);
            g.compute(gchain.get(), logits);
            const tarn_sampler_graph_data & d = g.row(0);
            const std::vector<float> gl = sampling_graph::read_f32(d.logits);
            std::vector<int32_t> gi;
            // Without a candidates tensor the row is still in vocabulary order, and survivors
            // takes the position as the token id.
            if (d.candidates != nullptr) {
                gi = sampling_graph::read_i32(d.candidates);
            }
            const auto got = survivors(nullptr, gi.empty() ? nullptr : gi.data(), gl.data(), gl.size());

            cand_array c(logits);
            tarn_sampler_apply(cchain.get(), c.get());
            const auto want = survivors(c.arr.data, nullptr, nullptr, c.arr.size);
            // Equal sizes together with the lookup of each wanted token below prove that both
            // sides kept the same set, the banned token being absent from both.
            ASSERT_EQ(got.size(), want.size());
            for (const auto & kv : want) {
                ASSERT_TRUE(got.count(kv.first)) << "token " << kv.first;
                EXPECT_NEAR(got.at(kv.first), kv.second, 1e-5f) << "token " << kv.first;
            }
        }
    }
}

// ---- infill ----

namespace {

// 0 foo, 1 foobar, 2 bar, 3 baz, 4 <eot> (control, end of generation), 5 <eos> (control), 6 qux, 7 m, 8 n
stand_in_vocab_spec infill_spec() {
    // Tokens 4 and 5 appear in both id lists; the last two fields name 4 as eot and 5 as eos,
    // which the cases below overwrite to take one or both away.
    return {{"foo", "foobar", "bar", "baz", "<eot>", "<eos>", "qux", "m", "n"}, {4, 5}, {4, 5}, 4, 5};
}

// Softmax over log(p) gives p back when the values sum to 1, so a case can be written directly in
// probabilities.
cand_array from_probs(const std::vector<float> & probs, const std::vector<tarn_token> & ids) {
    std::vector<float> l;
    for (float p : probs) {
        l.push_back(logf(p));
    }
    return cand_array(l, ids);
}

std::map<tarn_token, float> probs_by_id(const tarn_candidate_array & a) {
    std::map<tarn_token, float> r;
    for (size_t i = 0; i < a.size; ++i) {
        r[a.data[i].id] = a.data[i].prob;
    }
    return r;
}

}   // namespace

TEST(Infill, Cases) {
    // An empty out marks a case that must end in a single fallback token, checked by id and logit
    // instead of by probability.
    struct icase {
        const char * what;
        stand_in_vocab_spec spec;
        std::vector<tarn_token> ids;
        std::vector<float> probs;
        std::map<tarn_token, float> out;   // id -> probability (logit 1 for a lone fallback token)
    };
    stand_in_vocab_spec no_eot = infill_spec();
    no_eot.eot = TARN_TOKEN_NULL;
    stand_in_vocab_spec neither = infill_spec();
    neither.eot = TARN_TOKEN_NULL;
    neither.eos = TARN_TOKEN_NULL;
    // In "threshold keeps", 0.5 and 0.3 pass 0.2 and are renormalised over 0.8 to 0.625 and 0.375,
    // both above 1/3. In "threshold drops", 0.55 and 0.25 become 0.6875 and 0.3125, so the second
    // falls out and the first is rescaled to 1. In the last three cases the highest probability is
    // 0.19, so nothing passes 0.2.
    const std::vector<icase> cases = {
        // 3 * 0.1 * 4 = 1.2 > 0.9: the end-of-generation candidates alone, renormalised
        {"stop", infill_spec(), {2, 4, 3, 5}, {0.45f, 0.06f, 0.45f, 0.04f}, {{4, 0.6f}, {5, 0.4f}}},
        // foo is a prefix of foobar: foobar gets 0.25 + 0.5, foo drops out; bar then falls below 1/3
        {"merge", infill_spec(), {0, 1, 2}, {0.25f, 0.5f, 0.25f}, {{1, 1.0f}}},
        // two text survivors of the 0.2 threshold: the second threshold is 1/3
        {"threshold keeps", infill_spec(), {2, 3, 6, 7}, {0.5f, 0.3f, 0.15f, 0.05f}, {{2, 0.625f}, {3, 0.375f}}},
        {"threshold drops", infill_spec(), {2, 3, 6, 7}, {0.55f, 0.25f, 0.15f, 0.05f}, {{2, 1.0f}}},
        {"no survivor: end of turn",
         infill_spec(),
         {2, 3, 6, 7, 8, 0},
         {0.162f, 0.162f, 0.162f, 0.162f, 0.162f, 0.19f},
         {}},
        {"no survivor: end of sequence",
         no_eot,
         {2, 3, 6, 7, 8, 0},
         {0.162f, 0.162f, 0.162f, 0.162f, 0.162f, 0.19f},
         {}},
        {"no survivor, no end token: the most probable after the merge",
         neither,
         {2, 3, 6, 7, 8, 0},
         {0.162f, 0.162f, 0.162f, 0.162f, 0.162f, 0.19f},
         {}},
    };
    // Used up in the order in which cases with an empty out appear above: eot, then eos when there
    // is no eot, then token 0 with its 0.19. A new fallback case needs its entry at the matching
    // place.
    const std::vector<tarn_token> fallback = {4, 5, 0};
    size_t n_fallback = 0;
    for (const auto & ic : cases) {
        SCOPED_TRACE(ic.what);
        // Declared before the sampler, so it is destroyed after it; the sampler is built on a raw
        // pointer to this vocabulary.
        auto vocab = make_stand_in_vocab(ic.spec);
        sampler_ptr s(tarn_sampler_init_infill(vocab.get()));
        EXPECT_STREQ(tarn_sampler_get_name(s.get()), "infill");
        cand_array c = from_probs(ic.probs, ic.ids);
        tarn_sampler_apply(s.get(), c.get());
        if (ic.out.empty()) {
            ASSERT_EQ(c.arr.size, 1u);
            EXPECT_EQ(c.arr.data[0].id, fallback[n_fallback++]);
            EXPECT_EQ(c.arr.data[0].logit, 1.0f);
            continue;
        }
        const auto got = probs_by_id(c.arr);
        ASSERT_EQ(got.size(), ic.out.size());
        for (const auto & kv : ic.out) {
            ASSERT_TRUE(got.count(kv.first)) << kv.first;
            EXPECT_NEAR(got.at(kv.first), kv.second, 1e-6f) << kv.first;
        }
    }
}

TEST(Infill, LongTextsGrowTheBuffers) {
    // The added texts are about 600 bytes long, against at most six in infill_spec, and get the
    // ids 9 to 11 by being appended.
    stand_in_vocab_spec spec = infill_spec();
    spec.texts.push_back(std::string(600, 'x'));         // 9
    spec.texts.push_back(std::string(599, 'x'));         // 10: a prefix of 9
    spec.texts.push_back(std::string(599, 'x') + "y");   // 11: as long as 9, differs in the last byte
    auto vocab = make_stand_in_vocab(spec);
    sampler_ptr s(tarn_sampler_init_infill(vocab.get()));
    // merged, 9 holds 0.74 and bar falls below 1/3; unmerged all three would stay
    cand_array c = from_probs({0.4f, 0.34f, 0.26f}, {9, 10, 2});
    tarn_sampler_apply(s.get(), c.get());
    ASSERT_EQ(c.arr.size, 1u);
    EXPECT_EQ(c.arr.data[0].id, 9);
    EXPECT_NEAR(c.arr.data[0].prob, 1.0f, 1e-6f);

    // The clone is taken from a sampler that has already handled long texts. 9 and 11 are equally
    // long and differ in the last byte, so neither is a prefix of the other; without a merge 0.6
    // and 0.4 both exceed 1/3 and stay.
    sampler_ptr clone(tarn_sampler_clone(s.get()));
    cand_array d = from_probs({0.6f, 0.4f}, {9, 11});
    tarn_sampler_apply(clone.get(), d.get());
    EXPECT_EQ(d.arr.size, 2u);
}
