// Backend sampling on the CPU backend: the graph forms of greedy, dist, top-k, top-p, min-p, temp
// and temp-ext against their CPU forms on random rows, the dist generators with several outputs
// per sequence, and the graph forms' edge rows.
#include "sampling/tarn-sampler.h"

#include "sampler-test-util.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

using namespace tarn_test;

namespace {

// Lets sampler_ptr release a sampler through the library's own call. The raw samplers handed to
// tarn_sampler_chain_add are not freed one by one in these tests; only the chain's pointer is
// held.
struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

using chain_factory = std::function<std::vector<tarn_sampler *>()>;

// Runs the factory anew on every call, so two chains made from one factory have separate sampler
// objects and separate generator states. ThousandRandomRows relies on this: the CPU chain and the
// graph chain must each draw their own copy of the same number sequence.
sampler_ptr make_chain(const chain_factory & make) {
    sampler_ptr chain(tarn_sampler_chain_init({true}));
    for (tarn_sampler * s : make()) {
        tarn_sampler_chain_add(chain.get(), s);
    }
    return chain;
}

nabla_backend_buffer_type_t cpu_buft() {
    return nabla_backend_dev_buffer_type(nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0));
}

// What a graph row left: surviving token -> logit, and the sampled token (-1: none).
struct row_result {
    // Keyed by token, so a CPU array that was sorted or shortened compares equal to a graph row in
    // another order.
    std::map<tarn_token, float> survivors;
    int32_t sampled = -1;
};

// Turns the graph's output tensors into a row_result. Without a candidates tensor the row still
// covers the whole vocabulary and position i is token i; with one, ids[i] names the token of
// logits[i]. An entry masked to -INFINITY counts as removed.
row_result read_row(const tarn_sampler_graph_data & d) {
    row_result r;
    const std::vector<float> logits = sampling_graph::read_f32(d.logits);
    std::vector<int32_t> ids;
    if (d.candidates != nullptr) {
        ids = sampling_graph::read_i32(d.candidates);
    } else {
        for (size_t i = 0; i < logits.size(); ++i) {
            ids.push_back((int32_t) i);
        }
    }
    EXPECT_EQ(ids.size(), logits.size());
    for (size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] != -INFINITY) {
            r.survivors[ids[i]] = logits[i];
        }
    }
    if (d.sampled != nullptr) {
        r.sampled = sampling_graph::read_i32(d.sampled)[0];
    }
    return r;
}

// The CPU counterpart of read_row. A CPU sampler may remove an entry by shrinking the array or by
// setting its logit to -INFINITY, and both end up as a missing key. The selected field is a
// position in the array, so it is translated to a token id before it can be compared with the
// graph's choice.
row_result cpu_row(tarn_candidate_array & a) {
    row_result r;
    for (size_t i = 0; i < a.size; ++i) {
        if (a.data[i].logit != -INFINITY) {
            r.survivors[a.data[i].id] = a.data[i].logit;
        }
    }
    if (a.selected >= 0) {
        r.sampled = a.data[a.selected].id;
    }
    return r;
}

// Distance of x to the nearest cumulative sum of the array's probabilities (in array order).
double boundary_distance(const tarn_candidate_array & a, double x) {
    // Starting best at 1.0 is enough, as the sums and x both lie between 0 and 1. With
    // probabilities 0.5, 0.3, 0.2 and x = 0.79 the distances are 0.29, 0.01 and 0.21, so the
    // result is 0.01.
    double cum = 0.0, best = 1.0;
    for (size_t i = 0; i < a.size; ++i) {
        cum += a.data[i].prob;
        best = std::min(best, std::fabs(cum - x));
    }
    return best;
}

// Distance of p to the cumulative sums of the softmax of the finite logits, largest first.
double top_p_boundary_distance(std::vector<float> logits, double p) {
    // The logits come in by value, so sorting leaves the caller's row alone. Afterwards logits[0]
    // is the maximum, and subtracting it below keeps every exponent at or under 0, so exp cannot
    // overflow.
    std::sort(logits.begin(), logits.end(), std::greater<float>());
    double sum = 0.0;
    for (float l : logits) {
        sum += std::exp((double) l - logits[0]);
    }
    double cum = 0.0, best = 1.0;
    for (float l : logits) {
        cum += std::exp((double) l - logits[0]) / sum;
        best = std::min(best, std::fabs(cum - p));
    }
    return best;
}

// One sampler chain to compare, together with what the test needs to know to predict the chain's
// random draws and to recognise rows where rounding alone could change the result.
struct compare_case {
    const char * what;
    chain_factory make;
    bool has_dist;         // compare choices, seeded like the reference generator
    double top_p;          // the row's top-p (0: none), to skip rows on its boundary
    bool top_p_is_first;   // top-p sees the raw row (its boundary can be computed)
};

// Shared by the dist samplers in the table and by the test's own generator. The three sequences
// must be the same, or the boundary check would look at the wrong number.
constexpr uint32_t k_seed = 4242;

}   // namespace

// The graph forms against the CPU forms: same survivors, logits within 1e-5, same choice away from
// cumulative boundaries (min_keep 1 everywhere; the graph forms ignore it).
class SamplerGraphVsCpu : public ::testing::TestWithParam<compare_case> {};

// Runs 10 batches of 100 rows through both chains. The chains live across all batches, so the dist
// generators run on from one batch to the next and the reference generator has to keep pace with
// them row by row.
TEST_P(SamplerGraphVsCpu, ThousandRandomRows) {
    const compare_case cc = GetParam();
    const int n_batches = 10, n_rows = 100;

    sampler_ptr cpu = make_chain(cc.make);
    sampler_ptr gpu = make_chain(cc.make);
    ASSERT_TRUE(tarn_sampler_chain_backend_init(gpu.get(), cpu_buft(), 1)) << "every sampler runs in the graph";
    std::mt19937 ref(k_seed);   // the uniforms both dist samplers draw

    int compared = 0, skipped = 0;
    for (int b = 0; b < n_batches; ++b) {
        // The row sizes go from 50 to 383, so even the largest top-k in the table, 40, really cuts
        // something in every batch.
        const int64_t n_vocab = 50 + 37 * b;
        sampling_graph g(n_vocab, n_rows);
        g.build(gpu.get());
        const std::vector<float> all = random_normal(n_vocab * n_rows, 0.0f, 2.0f, 1000 + b);
        g.compute(gpu.get(), all);

        for (int r = 0; r < n_rows; ++r) {
            SCOPED_TRACE(testing::Message() << cc.what << " batch " << b << " row " << r);
            // Rows lie one after another in the input. In batch 1, with 87 tokens, row 2 is the
            // range from 174 up to 261.
            const std::vector<float> logits(all.begin() + r * n_vocab, all.begin() + (r + 1) * n_vocab);
            cand_array c(logits);
            // Applying changes the array in place, hence a fresh one per row. cpu_row and
            // boundary_distance must run after this, since they read the logits, probabilities and
            // order that the chain leaves behind.
            tarn_sampler_apply(cpu.get(), c.get());
            const row_result want = cpu_row(c.arr);
            const row_result got = read_row(g.row(r));

            bool ambiguous = false;
            if (cc.has_dist) {
                // The number has to be drawn for every row, before any row is skipped. Dropping a
                // draw for a skipped row would shift all later rows by one.
                const double u = tarn_rng_uniform(ref);
                // When u lies within 1e-4 of a cumulative sum, small float differences between the
                // two forms can push the choice to the neighbouring entry, so such a row proves
                // nothing.
                ambiguous |= boundary_distance(c.arr, u) < 1e-4;
            }
            // The same reasoning for the cut of top-p: a sum that almost equals p may fall on
            // either side, which changes the survivors by one entry. This is worked out from the
            // raw logits and so only holds when nothing ran before top-p.
            if (cc.top_p > 0 && cc.top_p_is_first) {
                ambiguous |= top_p_boundary_distance(logits, cc.top_p) < 1e-4;
            }
            if (ambiguous) {
                skipped++;
                continue;
            }
            compared++;
            // Equal sizes plus finding each wanted token below make the two sets identical, so the
            // graph cannot keep extra tokens unnoticed.
            ASSERT_EQ(got.survivors.size(), want.survivors.size());
            for (const auto & kv : want.survivors) {
                auto it = got.survivors.find(kv.first);
                ASSERT_NE(it, got.survivors.end()) << "token " << kv.first;
                // The tolerance is absolute up to a magnitude of 1 and relative above it: a logit
                // of -4 may differ by 4e-5.
                EXPECT_NEAR(it->second, kv.second, 1e-5 * std::max(1.0f, std::fabs(kv.second))) << "token " << kv.first;
            }
            EXPECT_EQ(got.sampled, want.sampled);
        }
    }
    // Of 1000 rows at least 901 must really be compared, so a growing number of skipped rows
    // cannot quietly empty the test.
    EXPECT_GT(compared, 900) << skipped << " rows skipped near a boundary";
}

// Chains that run top-p behind another sampler pass 0 for top_p, because the cut then depends on
// already filtered or scaled logits. The test names use the index, since the labels contain spaces
// and commas, which gtest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Samplers, SamplerGraphVsCpu,
    ::testing::Values(
        compare_case{"greedy", [] { return std::vector<tarn_sampler *>{tarn_sampler_init_greedy()}; }, false, 0, false},
        compare_case{"dist", [] { return std::vector<tarn_sampler *>{tarn_sampler_init_dist(k_seed)}; }, true, 0,
                     false},
        compare_case{"top-k", [] { return std::vector<tarn_sampler *>{tarn_sampler_init_top_k(40)}; }, false, 0, false},
        compare_case{"top-p", [] { return std::vector<tarn_sampler *>{tarn_sampler_init_top_p(0.8f, 1)}; }, false, 0.8,
                     true},
        compare_case{"min-p", [] { return std::vector<tarn_sampler *>{tarn_sampler_init_min_p(0.05f, 1)}; }, false, 0,
                     false},
        compare_case{"temp", [] { return std::vector<tarn_sampler *>{tarn_sampler_init_temp(0.7f)}; }, false, 0, false},
        compare_case{"temp 0", [] { return std::vector<tarn_sampler *>{tarn_sampler_init_temp(0.0f)}; }, false, 0,
                     false},
        compare_case{"temp-ext",
                     [] { return std::vector<tarn_sampler *>{tarn_sampler_init_temp_ext(0.9f, 0.4f, 1.3f)}; }, false, 0,
                     false},
        compare_case{"top-k, top-p, min-p, temp, dist",
                     [] {
                         // Top-k comes first, so the later samplers work on at most 30 candidates
                         // and the choice must be mapped back to a token id.
                         return std::vector<tarn_sampler *>{
                             tarn_sampler_init_top_k(30), tarn_sampler_init_top_p(0.9f, 1),
                             tarn_sampler_init_min_p(0.02f, 1), tarn_sampler_init_temp(0.8f),
                             tarn_sampler_init_dist(k_seed)};
                     },
                     true, 0, false},
        compare_case{"top-k, temp-ext, top-p, dist",
                     [] {
                         // The temperature is applied before top-p here, so the cut must be made
                         // on the rescaled probabilities.
                         return std::vector<tarn_sampler *>{
                             tarn_sampler_init_top_k(25), tarn_sampler_init_temp_ext(0.8f, 0.3f, 1.0f),
                             tarn_sampler_init_top_p(0.7f, 1), tarn_sampler_init_dist(k_seed)};
                     },
                     true, 0, false},
        compare_case{"min-p, temp, top-k, greedy",
                     [] {
                         // Ends in greedy, which draws no random number, so has_dist is false and
                         // no row is skipped.
                         return std::vector<tarn_sampler *>{tarn_sampler_init_min_p(0.1f, 1),
                                                            tarn_sampler_init_temp(1.5f), tarn_sampler_init_top_k(5),
                                                            tarn_sampler_init_greedy()};
                     },
                     false, 0, false},
        compare_case{"top-k, temp 0, dist",
                     [] {
                         // Temperature 0 leaves one possible candidate, so the choice is fixed,
                         // yet has_dist stays true and the reference generator still moves on by
                         // one number per row.
                         return std::vector<tarn_sampler *>{tarn_sampler_init_top_k(10), tarn_sampler_init_temp(0.0f),
                                                            tarn_sampler_init_dist(k_seed)};
                     },
                     true, 0, false}),
    [](const testing::TestParamInfo<compare_case> & info) { return "case" + std::to_string(info.index); });

// Follows the start position in the number sequence over three decodes: 0, then 2 after two
// accepts, then 5 after five accepts that only count as three. Numbers drawn for outputs that were
// not accepted are used again.
TEST(SamplerGraph, DistWithThreeOutputsReplaysAcceptedDraws) {
    sampler_ptr chain(tarn_sampler_chain_init({true}));
    tarn_sampler_chain_add(chain.get(), tarn_sampler_init_dist(42));
    ASSERT_TRUE(tarn_sampler_chain_backend_init(chain.get(), cpu_buft(), 3));

    std::mt19937 ref(42);
    std::vector<float> u;
    for (int i = 0; i < 12; ++i) {
        // Narrowed to float because the graph's uniform tensors hold floats, and the comparisons
        // below are exact.
        u.push_back((float) tarn_rng_uniform(ref));
    }
    sampling_graph g(16, 3);
    g.build(chain.get());
    const std::vector<float> logits = random_uniform(16 * 3, -1, 1, 5);
    auto uniforms = [&] {
        std::vector<float> r;
        for (const char * name : {"uniform_0", "uniform_1", "uniform_2"}) {
            r.push_back(sampling_graph::read_f32(g.find(name))[0]);
        }
        return r;
    };

    // Has to precede each compute: it is the point where the draws start again from what was
    // accepted so far.
    tarn_sampler_backend_new_batch(chain.get());
    g.compute(chain.get(), logits);
    EXPECT_EQ(uniforms(), (std::vector<float>{u[0], u[1], u[2]}));   // each output its own number

    // two of the three accepted: the next decode starts after exactly two draws
    tarn_sampler_accept(chain.get(), read_row(g.row(0)).sampled);
    tarn_sampler_accept(chain.get(), read_row(g.row(1)).sampled);
    tarn_sampler_backend_new_batch(chain.get());
    g.compute(chain.get(), logits);
    // u[2] was already drawn for the third output of the first decode, but that output was not
    // accepted, so it comes up again.
    EXPECT_EQ(uniforms(), (std::vector<float>{u[2], u[3], u[4]}));

    // more accepts than draws advance the CPU generator only by the draws made
    for (int i = 0; i < 5; ++i) {
        // The second decode made three draws, so the start moves from 2 to 5 and not to 7.
        tarn_sampler_accept(chain.get(), 0);
    }
    tarn_sampler_backend_new_batch(chain.get());
    g.compute(chain.get(), logits);
    EXPECT_EQ(uniforms(), (std::vector<float>{u[5], u[6], u[7]}));
}

// With one output there is no separate generator to rewind. The graph's two rows take the first
// two numbers of the sampler's own sequence, and a clone made afterwards takes the third.
TEST(SamplerGraph, DistWithOneOutputDrawsFromTheCpuGenerator) {
    sampler_ptr chain(tarn_sampler_chain_init({true}));
    tarn_sampler_chain_add(chain.get(), tarn_sampler_init_dist(42));
    ASSERT_TRUE(tarn_sampler_chain_backend_init(chain.get(), cpu_buft(), 1));
    std::mt19937 ref(42);
    sampling_graph g(8, 2);
    g.build(chain.get());
    tarn_sampler_backend_new_batch(chain.get());   // ignored without a separate generator
    g.compute(chain.get(), std::vector<float>(16, 0.0f));
    EXPECT_EQ(sampling_graph::read_f32(g.find("uniform_0"))[0], (float) tarn_rng_uniform(ref));
    EXPECT_EQ(sampling_graph::read_f32(g.find("uniform_1"))[0], (float) tarn_rng_uniform(ref));
    // a CPU apply of a clone continues after the graph's draws
    sampler_ptr clone(tarn_sampler_clone(tarn_sampler_chain_get(chain.get(), 0)));
    // Two equal logits give each token a probability of one half, so the choice reveals which side
    // of 0.5 the third number fell on: 0.3 would select token 0 and 0.8 token 1.
    cand_array c({0, 0});
    tarn_sampler_apply(clone.get(), c.get());
    EXPECT_EQ(c.arr.selected, tarn_rng_uniform(ref) * 2.0 <= 1.0 ? 0 : 1);
}

// Edge rows of the graph forms; the first three are the cases where the graph form must keep the
// CPU behaviour.
TEST(SamplerGraph, EdgeRowTable) {
    // One hand-made row with its complete expected result. Tokens absent from survivors must have
    // been removed, and sampled is -1 for chains that choose nothing.
    struct gcase {
        const char * what;
        chain_factory make;
        std::vector<float> logits;
        std::function<void(sampling_graph &)> tamper;   // after set_input, before compute
        std::map<tarn_token, float> survivors;
        int32_t sampled;
    };
    const float ninf = -INFINITY;
    auto force_u = [](float value) {
        // Overwrites the one float (4 bytes) of uniform_0, so it fits only chains with a dist
        // sampler. It allows values such as 2.0 that a draw would not give.
        return [value](sampling_graph & g) { nabla_backend_tensor_set(g.find("uniform_0"), &value, 0, 4); };
    };
    // Worked values: min-p 0.25 with a maximum of 0 has its threshold at log(0.25), exactly the
    // second logit, so the comparison must include equality. Top-p 0.3 over 0.2, 0.5, 0.3 starts
    // with 0.5, which already crosses p and stays alone. With u 0 the cumulative sum of the masked
    // first token is 0 and reaches u, yet token 1 must be chosen.
    const std::vector<gcase> cases = {
        {"min-p 1 keeps the maximum",
         [] { return std::vector<tarn_sampler *>{tarn_sampler_init_min_p(1.0f, 1)}; },
         {1, 3, 2, 3.5f, -1},
         nullptr,
         {{3, 3.5f}},
         -1},
        {"min-p keeps logits equal to the threshold",
         [] { return std::vector<tarn_sampler *>{tarn_sampler_init_min_p(0.25f, 1)}; },
         {0, logf(0.25f), -5},
         nullptr,
         {{0, 0}, {1, logf(0.25f)}},
         -1},
        {"temp-ext after top-k 1 leaves the entry",
         [] {
             // Top-k 1 leaves token 1 at 2.5. Any scaling would change that value, so finding 2.5
             // again shows that temp-ext skips a single candidate.
             return std::vector<tarn_sampler *>{tarn_sampler_init_top_k(1),
                                                tarn_sampler_init_temp_ext(0.8f, 0.5f, 1.0f)};
         },
         {0.5f, 2.5f, 1},
         nullptr,
         {{1, 2.5f}},
         -1},
        {"temp-ext after temp 0 leaves the entry",
         [] {
             return std::vector<tarn_sampler *>{tarn_sampler_init_temp(0.0f),
                                                tarn_sampler_init_temp_ext(0.8f, 0.5f, 2.0f)};
         },
         {0.5f, 2.5f, 2.0f},
         nullptr,
         {{1, 2.5f}},
         -1},
        {"dist past the cumulative sum picks the last possible top-p entry",
         [] {
             // The softmax gives token 1 about 0.55 and token 3 about 0.34, which together pass
             // 0.7. No sum reaches u = 2, so the fallback must be token 3 and not the masked token
             // 4 at the end of the row.
             return std::vector<tarn_sampler *>{tarn_sampler_init_top_p(0.7f, 1), tarn_sampler_init_dist(1)};
         },
         {0, 3, 1, 2.5f, -1},
         force_u(2.0f),
         {{1, 3}, {3, 2.5f}},
         3},
        {"dist past the cumulative sum picks the last possible min-p entry",
         [] {
             // The threshold is 3 + log(0.5), about 2.31, so tokens 0 and 2 remain. The fallback
             // must again step over masked entries, here the two behind token 2.
             return std::vector<tarn_sampler *>{tarn_sampler_init_min_p(0.5f, 1), tarn_sampler_init_dist(1)};
         },
         {3, 0, 2.9f, -1, -2},
         force_u(2.0f),
         {{0, 3}, {2, 2.9f}},
         2},
        {"dist at u 0 picks the first possible entry",
         [] { return std::vector<tarn_sampler *>{tarn_sampler_init_dist(1)}; },
         {ninf, 1, 2},
         force_u(0.0f),
         {{1, 1}, {2, 2}},
         1},
        {"top-k larger than the row keeps the row",
         [] { return std::vector<tarn_sampler *>{tarn_sampler_init_top_k(40)}; },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         nullptr,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}},
         -1},
        {"top-p keeps the entry that crosses p",
         [] { return std::vector<tarn_sampler *>{tarn_sampler_init_top_p(0.3f, 1)}; },
         {logf(0.2f), logf(0.5f), logf(0.3f)},
         nullptr,
         {{1, logf(0.5f)}},
         -1},
        {"greedy through candidates",
         [] {
             // The expected 3 is a token id. A position among the two candidates could only be 0
             // or 1, so a missing translation would show.
             return std::vector<tarn_sampler *>{tarn_sampler_init_top_k(2), tarn_sampler_init_greedy()};
         },
         {0, 5, 1, 6},
         nullptr,
         {{1, 5}, {3, 6}},
         3},
    };
    for (const auto & gc : cases) {
        SCOPED_TRACE(gc.what);
        sampler_ptr chain = make_chain(gc.make);
        ASSERT_TRUE(tarn_sampler_chain_backend_init(chain.get(), cpu_buft(), 1));
        sampling_graph g((int64_t) gc.logits.size(), 1);
        g.build(chain.get());
        // The tamper callback is passed on only when the case has one; the forced uniform must be
        // the last write to the tensor before the graph runs.
        g.compute(chain.get(), gc.logits, gc.tamper ? std::function<void()>([&] { gc.tamper(g); }) : nullptr);
        const row_result got = read_row(g.row(0));
        EXPECT_EQ(got.survivors.size(), gc.survivors.size());
        for (const auto & kv : gc.survivors) {
            auto it = got.survivors.find(kv.first);
            if (it == got.survivors.end()) {
                // Reports the missing token and moves on, as the iterator must not be read when
                // nothing was found.
                ADD_FAILURE() << "token " << kv.first << " dropped";
                continue;
            }
            EXPECT_FLOAT_EQ(it->second, kv.second) << "token " << kv.first;
        }
        EXPECT_EQ(got.sampled, gc.sampled);
        // Reads the raw tensor, including the masked positions, so a NaN is reported as such and
        // not just as a wrong survivor.
        for (float l : sampling_graph::read_f32(g.row(0).logits)) {
            EXPECT_FALSE(std::isnan(l));
        }
    }
}
