// The sampler object and the chain: names, no-op samplers, apply/accept/reset/clone/copy/free,
// seeds, backend initialisation of a chain (prefix, names, device support) and the fatal checks.
#include "sampling/tarn-sampler.h"

#include "abort-capture.h"
#include "fake-accel.h"
#include "sampler-test-util.h"
#include "tarn-log-capture.h"
#include "test-support.h"

#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace tarn_test;

namespace {

// Exercises single samplers and chains through the public functions, and looks into the chain's
// own state where those do not show enough. Chains are built from raw samplers, which they then
// own, and are run on fresh candidate arrays made from seeded logits, so two chains can be
// compared row by row. Probe samplers write their calls into a string to show the forwarding
// order. Backend initialisation moves the leading samplers of a chain into the graph, after which
// the CPU apply skips them; several tests rest on this. Fatal misuse is run through
// run_expect_abort and matched by its message.
nabla_backend_buffer_type_t cpu_buft() {
    return nabla_backend_dev_buffer_type(nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0));
}

// Freeing a chain also frees the samplers in it, so a sampler handed to a chain must not be held
// by a sampler_ptr as well.
struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<tarn_sampler, sampler_deleter>;

// Takes ownership of the raw samplers, which run in the order of the list. With no_perf left at
// true the chain does not measure its time.
sampler_ptr make_chain(std::initializer_list<tarn_sampler *> samplers, bool no_perf = true) {
    sampler_ptr chain(tarn_sampler_chain_init({no_perf}));
    for (tarn_sampler * s : samplers) {
        tarn_sampler_chain_add(chain.get(), s);
    }
    return chain;
}

// Names are read at the time of the call, because backend initialisation changes them by adding a
// plus or minus sign.
std::vector<std::string> names_of(tarn_sampler * chain) {
    std::vector<std::string> r;
    for (int i = 0; i < tarn_sampler_chain_n(chain); ++i) {
        r.push_back(tarn_sampler_get_name(tarn_sampler_chain_get(chain, i)));
    }
    return r;
}

// Reads the chain's own state through a cast of ctx, so the argument has to be a chain; with
// another sampler the cast would be invalid.
std::vector<bool> backend_flags(tarn_sampler * chain) {
    std::vector<bool> r;
    for (const auto & e : ((tarn_sampler_chain *) chain->ctx)->samplers) {
        r.push_back(e.is_backend);
    }
    return r;
}

// The same seed gives the same row, which lets two chains be fed identical input in separate
// calls.
std::vector<float> row_logits(size_t n, uint64_t seed) { return random_uniform(n, -4.0f, 4.0f, seed); }

// Selection of a chain on a fresh array of the given logits.
int64_t select(tarn_sampler * chain, const std::vector<float> & logits) {
    cand_array c(logits);
    tarn_sampler_apply(chain, c.get());
    // selected is a position in the array as the chain left it, possibly shortened or reordered,
    // so it is turned into a token id here. -1 means that no sampler chose anything.
    return c.arr.selected >= 0 ? c.arr.data[c.arr.selected].id : -1;
}

// A sampler of the test's own: records its calls into a shared log.
struct probe_state {
    // Borrowed, and it must outlive the sampler, since freeing still appends to it. An entry is
    // the tag, a letter for the call and a space: a with the token for accept, p for apply, r for
    // reset, f for free. Token 7 accepted by x is written as xa7.
    std::string * log;
    char tag;
};
const char * probe_name(const tarn_sampler *) { return "probe"; }
void probe_accept(tarn_sampler * s, tarn_token t) {
    auto * st = (probe_state *) s->ctx;
    *st->log += std::string(1, st->tag) + "a" + std::to_string(t) + " ";
}
void probe_apply(tarn_sampler * s, tarn_candidate_array *) {
    auto * st = (probe_state *) s->ctx;
    *st->log += std::string(1, st->tag) + "p ";
}
void probe_reset(tarn_sampler * s) {
    auto * st = (probe_state *) s->ctx;
    *st->log += std::string(1, st->tag) + "r ";
}
// The entry is written before the delete, because the log is reached through the state being
// destroyed.
void probe_free(tarn_sampler * s) {
    auto * st = (probe_state *) s->ctx;
    *st->log += std::string(1, st->tag) + "f ";
    delete st;
}
// The clone slot is left null although the sampler has state. Cloning it is therefore fatal, which
// two of the fatal cases below use.
const tarn_sampler_i probe_i = {probe_name, probe_accept, probe_apply, probe_reset, nullptr, probe_free,
                                nullptr,    nullptr,      nullptr,     nullptr,     nullptr, nullptr};
// No apply and no clone: the chain skips it; it has no state, so cloning makes a new object.
const tarn_sampler_i bare_i = {probe_name, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr};

}   // namespace

TEST(SamplerObject, NamesAndNullHandling) {
    // Neither an interface nor a context: the name function has to cope with a missing interface
    // as well as with a null sampler.
    tarn_sampler bare = {nullptr, nullptr};
    EXPECT_STREQ(tarn_sampler_get_name(&bare), "(null)");
    EXPECT_STREQ(tarn_sampler_get_name(nullptr), "(null)");
    // null samplers are accepted everywhere
    tarn_sampler_accept(nullptr, 1);
    tarn_sampler_apply(nullptr, nullptr);
    tarn_sampler_reset(nullptr);
    tarn_sampler_free(nullptr);
    EXPECT_EQ(tarn_sampler_clone(nullptr), nullptr);
    // A null sampler has no seed, and the default seed value is returned to say so.
    EXPECT_EQ(tarn_sampler_get_seed(nullptr), TARN_DEFAULT_SEED);

    // A sampler without a clone slot can still be cloned when its context is null: the clone is a
    // new object that shares the interface.
    sampler_ptr stateless(tarn_sampler_init(&bare_i, nullptr));
    sampler_ptr clone(tarn_sampler_clone(stateless.get()));
    ASSERT_NE(clone.get(), nullptr);
    EXPECT_NE(clone.get(), stateless.get());
    EXPECT_EQ(clone->iface, &bare_i);
    EXPECT_EQ(clone->ctx, nullptr);
}

TEST(SamplerObject, InitFunctionsAndNoOpNames) {
    struct ncase {
        std::function<tarn_sampler *()> make;
        const char * name;
    };
    // Pins the limits at which a setting has no effect and init returns a no-op with a question
    // mark in its name. Top-k is a no-op at 0 and below, top-p and typical at 1, min-p and
    // top-n-sigma at 0, xtc at probability 0 or with a threshold of 0.51, while 0.5 still works.
    // Temperature 1 is a no-op but 0 is not; temp-ext also needs a range of 0, so 0.8 with range 0
    // remains a real sampler.
    const std::vector<ncase> cases = {
        {[] { return tarn_sampler_init_greedy(); }, "greedy"},
        {[] { return tarn_sampler_init_dist(1); }, "dist"},
        {[] { return tarn_sampler_init_top_k(0); }, "?top-k"},
        {[] { return tarn_sampler_init_top_k(-3); }, "?top-k"},
        {[] { return tarn_sampler_init_top_k(1); }, "top-k"},
        {[] { return tarn_sampler_init_top_p(1.0f, 1); }, "?top-p"},
        {[] { return tarn_sampler_init_top_p(0.99f, 1); }, "top-p"},
        {[] { return tarn_sampler_init_min_p(0.0f, 1); }, "?min-p"},
        {[] { return tarn_sampler_init_min_p(0.01f, 1); }, "min-p"},
        {[] { return tarn_sampler_init_typical(1.0f, 1); }, "?typical"},
        {[] { return tarn_sampler_init_typical(0.5f, 1); }, "typical"},
        {[] { return tarn_sampler_init_top_n_sigma(0.0f); }, "?top-n-sigma"},
        {[] { return tarn_sampler_init_top_n_sigma(1.0f); }, "top-n-sigma"},
        {[] { return tarn_sampler_init_temp(1.0f); }, "?temp"},
        {[] { return tarn_sampler_init_temp(0.9999f); }, "temp"},
        {[] { return tarn_sampler_init_temp(0.0f); }, "temp"},
        {[] { return tarn_sampler_init_temp_ext(1.0f, 0.0f, 1.0f); }, "?temp-ext"},
        {[] { return tarn_sampler_init_temp_ext(1.0f, 0.5f, 1.0f); }, "temp-ext"},
        {[] { return tarn_sampler_init_temp_ext(0.8f, 0.0f, 1.0f); }, "temp-ext"},
        {[] { return tarn_sampler_init_xtc(0.0f, 0.1f, 1, 1); }, "?xtc"},
        {[] { return tarn_sampler_init_xtc(0.5f, 0.51f, 1, 1); }, "?xtc"},
        {[] { return tarn_sampler_init_xtc(0.5f, 0.5f, 1, 1); }, "xtc"},
    };
    for (const auto & nc : cases) {
        sampler_ptr s(nc.make());
        EXPECT_STREQ(tarn_sampler_get_name(s.get()), nc.name);
        // The clone must keep the no-op form, not turn into a working sampler of the same kind.
        sampler_ptr c(tarn_sampler_clone(s.get()));
        EXPECT_STREQ(tarn_sampler_get_name(c.get()), nc.name) << "clone of " << nc.name;
    }
}

TEST(SamplerObject, NoOpSamplerDoesNothing) {
    sampler_ptr noop(tarn_sampler_init_top_k(0));
    cand_array c({3, 1, 2});
    tarn_sampler_apply(noop.get(), c.get());
    tarn_sampler_accept(noop.get(), 2);
    tarn_sampler_reset(noop.get());
    EXPECT_EQ(c.logits(), (std::vector<float>{3, 1, 2}));
    EXPECT_EQ(c.arr.selected, -1);
    EXPECT_FALSE(c.arr.sorted);
    // A no-op reports success, so it can stand in front of other samplers without ending the part
    // of the chain that goes into the graph.
    EXPECT_TRUE(noop->iface->backend_init(noop.get(), cpu_buft(), 1));
    // These two slots are empty, so a caller has to test them before calling through the
    // interface.
    EXPECT_EQ(noop->iface->backend_clear_inputs, nullptr);
    EXPECT_EQ(noop->iface->copy, nullptr);
}

TEST(SamplerChain, GetAndCount) {
    sampler_ptr chain = make_chain({tarn_sampler_init_greedy(), tarn_sampler_init_top_k(0)});
    EXPECT_STREQ(tarn_sampler_get_name(chain.get()), "chain");
    EXPECT_EQ(tarn_sampler_chain_n(chain.get()), 2);
    // Index -1 asks for the chain itself and also works as a type test: for a sampler that is no
    // chain, as with greedy below, the result is null.
    EXPECT_EQ(tarn_sampler_chain_get(chain.get(), -1), chain.get());
    EXPECT_STREQ(tarn_sampler_get_name(tarn_sampler_chain_get(chain.get(), 1)), "?top-k");
    EXPECT_EQ(tarn_sampler_chain_get(chain.get(), -2), nullptr);
    // The chain holds 2 samplers, so index 2 is the first one past the end.
    EXPECT_EQ(tarn_sampler_chain_get(chain.get(), 2), nullptr);
    EXPECT_EQ(tarn_sampler_chain_get(nullptr, -1), nullptr);
    sampler_ptr greedy(tarn_sampler_init_greedy());
    EXPECT_EQ(tarn_sampler_chain_get(greedy.get(), -1), nullptr);
    EXPECT_EQ(tarn_sampler_chain_get(greedy.get(), 0), nullptr);
}

TEST(SamplerChain, ForwardsInOrderSkipsMissingApplyAndFreesAll) {
    // Declared outside the block, so it is still alive when the chain is destroyed at the closing
    // brace and the probes log their freeing.
    std::string log;
    {
        sampler_ptr chain =
            make_chain({tarn_sampler_init(&probe_i, new probe_state{&log, 'x'}), tarn_sampler_init(&bare_i, nullptr),
                        tarn_sampler_init(&probe_i, new probe_state{&log, 'y'})});
        cand_array c({1, 2});
        tarn_sampler_apply(chain.get(), c.get());
        tarn_sampler_accept(chain.get(), 7);
        tarn_sampler_reset(chain.get());
    }
    // Each call reaches x and then y before the next call starts. The bare sampler between them
    // has no apply, accept or reset and leaves no trace, and freeing follows the order of the
    // chain too.
    EXPECT_EQ(log, "xp yp xa7 ya7 xr yr xf yf ");
}

TEST(SamplerChain, EmptyChainLeavesArrayAlone) {
    sampler_ptr chain = make_chain({});
    cand_array c({0.5f, 2.0f});
    tarn_sampler_apply(chain.get(), c.get());
    EXPECT_EQ(c.logits(), (std::vector<float>{0.5f, 2.0f}));
    EXPECT_EQ(c.arr.selected, -1);
    // With nothing left for the CPU, an empty chain counts as fully initialised.
    EXPECT_TRUE(tarn_sampler_chain_backend_init(chain.get(), cpu_buft(), 1));
    EXPECT_EQ(tarn_sampler_chain_graph_nodes(chain.get()), 1);   // only the probe's logits row
}

TEST(SamplerChain, CountsTimeAndAccepts) {
    // no_perf is false here, so the chain measures its time.
    sampler_ptr chain = make_chain({tarn_sampler_init_dist(3)}, false);
    auto * st = (tarn_sampler_chain *) chain->ctx;
    for (int i = 0; i < 3; ++i) {
        select(chain.get(), row_logits(20000, i));
        tarn_sampler_accept(chain.get(), 1);
    }
    EXPECT_EQ(st->n_sample, 3);
    // Only a lower bound of zero can be required, since the elapsed time depends on the machine
    // and the clock.
    EXPECT_GE(st->t_sample_us, 0);
    // Kept to show that reset clears the samplers' state but not the counters of the chain.
    const int64_t t = st->t_sample_us;
    tarn_sampler_reset(chain.get());
    EXPECT_EQ(st->n_sample, 3);
    EXPECT_EQ(st->t_sample_us, t);

    // Without measuring, the time stays at exactly 0 while the sample count still rises to 3.
    sampler_ptr quiet = make_chain({tarn_sampler_init_dist(3)}, true);
    for (int i = 0; i < 3; ++i) {
        select(quiet.get(), row_logits(20000, i));
        tarn_sampler_accept(quiet.get(), 1);
    }
    EXPECT_EQ(((tarn_sampler_chain *) quiet->ctx)->t_sample_us, 0);
    EXPECT_EQ(((tarn_sampler_chain *) quiet->ctx)->n_sample, 3);
}

// Names before and after backend_init, the backend prefix and the result, for one device each.
TEST(SamplerChain, BackendInitTable) {
    // Describes a device that supports each operation after NONE except CUMSUM, so that a refusal
    // can be traced to this one operation.
    fake_accel_config no_cumsum;
    for (int op = NABLA_OP_NONE + 1; op < NABLA_OP_COUNT; ++op) {
        if (op != NABLA_OP_CUMSUM) {
            no_cumsum.ops.insert((nabla_op) op);
        }
    }
    nabla_backend_t cpu = nabla_backend_cpu_init();
    fake_accel facc(no_cumsum, cpu);

    // The after names show what happened to each sampler: a plus sign for one in the graph, a
    // minus sign for one that the device cannot run, and an unchanged name for one that stays on
    // the CPU or is a no-op. prefix holds the is_backend flags, and result is true only when no
    // sampler is left for the CPU.
    struct bcase {
        const char * what;
        std::function<sampler_ptr()> make;
        nabla_backend_buffer_type_t buft;
        std::vector<std::string> before, after;
        std::vector<bool> prefix;
        bool result;
        std::vector<std::string> warnings;
    };
    // The graph takes an unbroken run from the front. In the first case typical ends it, so temp
    // and dist stay plain behind it. A no-op at the front is flagged as part of the run, which is
    // why top-p, min-p and greedy can follow. On the device without CUMSUM, top-k goes in, dist is
    // refused with one warning, and the result is false.
    const std::vector<bcase> cases = {
        {"top-k, typical, temp, dist",
         [] {
             return make_chain({tarn_sampler_init_top_k(40), tarn_sampler_init_typical(0.9f, 1),
                                tarn_sampler_init_temp(0.8f), tarn_sampler_init_dist(1)});
         },
         cpu_buft(),
         {"top-k", "typical", "temp", "dist"},
         {"+top-k", "typical", "temp", "dist"},
         {true, false, false, false},
         false,
         {}},
        {"empty", [] { return make_chain({}); }, cpu_buft(), {}, {}, {}, true, {}},
        {"?top-k first",
         [] {
             return make_chain({tarn_sampler_init_top_k(0), tarn_sampler_init_top_p(0.9f, 1),
                                tarn_sampler_init_min_p(0.1f, 1), tarn_sampler_init_greedy()});
         },
         cpu_buft(),
         {"?top-k", "top-p", "min-p", "greedy"},
         {"?top-k", "+top-p", "+min-p", "+greedy"},
         {true, true, true, true},
         true,
         {}},
        {"typical, dist",
         [] {
             return make_chain({tarn_sampler_init_typical(0.9f, 1), tarn_sampler_init_dist(1)});
         },
         cpu_buft(),
         {"typical", "dist"},
         {"typical", "dist"},
         {false, false},
         false,
         {}},
        {"device without CUMSUM",
         [] {
             return make_chain({tarn_sampler_init_top_k(40), tarn_sampler_init_dist(1)});
         },
         facc.buft(),
         {"top-k", "dist"},
         {"+top-k", "-dist"},
         {true, false},
         false,
         {"tarn_sampler_backend_support: device 'FACC' does not have support for op CUMSUM needed for sampler "
          "'dist'\n"}},
    };
    for (const auto & bc : cases) {
        SCOPED_TRACE(bc.what);
        // A new chain per case is required, because a second backend initialisation of the same
        // chain is fatal.
        sampler_ptr chain = bc.make();
        EXPECT_EQ(names_of(chain.get()), bc.before);
        // Opened after the chain is built, so only warnings from the backend initialisation are
        // compared.
        tarn_log_capture log;
        EXPECT_EQ(tarn_sampler_chain_backend_init(chain.get(), bc.buft, 1), bc.result);
        EXPECT_EQ(log.warnings(), bc.warnings);
        EXPECT_EQ(names_of(chain.get()), bc.after);
        EXPECT_EQ(backend_flags(chain.get()), bc.prefix);
        EXPECT_GE(tarn_sampler_chain_graph_nodes(chain.get()), 1);
    }
    nabla_backend_free(cpu);
}

TEST(SamplerChain, BackendPrefixIsSkippedOnTheCpu) {
    // [top-k 1, dist]: both in the graph, so the CPU apply does nothing
    sampler_ptr both = make_chain({tarn_sampler_init_top_k(1), tarn_sampler_init_dist(1)});
    ASSERT_TRUE(tarn_sampler_chain_backend_init(both.get(), cpu_buft(), 1));
    cand_array c(row_logits(10, 1));
    // Had either sampler run here, the array would have shrunk to one candidate or a selection
    // would have been made.
    tarn_sampler_apply(both.get(), c.get());
    EXPECT_EQ(c.arr.size, 10u);
    EXPECT_EQ(c.arr.selected, -1);

    // [top-k 2, typical, greedy]: only top-k is skipped
    sampler_ptr part =
        make_chain({tarn_sampler_init_top_k(2), tarn_sampler_init_typical(0.99f, 1), tarn_sampler_init_greedy()});
    // False because typical and greedy stay on the CPU; top-k is nevertheless taken into the graph
    // and skipped below.
    EXPECT_FALSE(tarn_sampler_chain_backend_init(part.get(), cpu_buft(), 1));
    cand_array d(row_logits(10, 2));
    tarn_sampler_apply(part.get(), d.get());
    // Top-k 2 would have left at most two candidates. More than two remaining shows that typical
    // saw the full row, and the selection shows that greedy ran.
    EXPECT_GT(d.arr.size, 2u);
    EXPECT_GE(d.arr.selected, 0);

    // the graph size of a backend part counts the probe's tensors and nodes
    const int32_t n = tarn_sampler_chain_graph_nodes(both.get());
    EXPECT_GT(n, 10);
}

TEST(SamplerChain, CloneAndCopyContinueTheRandomSequence) {
    const int n_accepted = 7;
    auto make = [] {
        // Xtc and dist are both seeded, so a clone or copy that missed the random state of either
        // one could drift away from the source.
        return make_chain({tarn_sampler_init_top_k(40), tarn_sampler_init_xtc(0.5f, 0.1f, 1, 99),
                           tarn_sampler_init_temp(0.8f), tarn_sampler_init_dist(1234)});
    };
    sampler_ptr src = make();
    // Has the starting state only. The copy further down must bring it up to the source after the
    // seven rows that follow.
    sampler_ptr fresh(tarn_sampler_clone(src.get()));   // cloned before anything ran
    // Moves the random generators on from their seeds; otherwise a clone that merely seeded itself
    // again would pass.
    for (int i = 0; i < n_accepted; ++i) {
        tarn_sampler_accept(src.get(), (tarn_token) select(src.get(), row_logits(200, i)));
    }
    // Comes after the rows above, because from here on the CPU apply of the source skips top-k.
    // The result is false since xtc cannot go into the graph, yet top-k has been taken in.
    ASSERT_TRUE(tarn_sampler_chain_backend_init(src.get(), cpu_buft(), 1) == false);
    EXPECT_EQ(names_of(src.get())[0], "+top-k");

    sampler_ptr clone(tarn_sampler_clone(src.get()));
    // The destination was never initialised for a backend while the source was, so this also shows
    // which part of the state a copy carries over.
    tarn_sampler_copy(src.get(), fresh.get());
    // clones carry no backend state: plain names, no prefix, all samplers on the CPU
    EXPECT_EQ(names_of(clone.get()), (std::vector<std::string>{"top-k", "xtc", "temp", "dist"}));
    EXPECT_EQ(backend_flags(clone.get()), (std::vector<bool>(4, false)));
    EXPECT_FALSE(((tarn_sampler_chain *) clone->ctx)->is_init);
    // a copy leaves the destination's backend state alone
    EXPECT_EQ(names_of(fresh.get()), (std::vector<std::string>{"top-k", "xtc", "temp", "dist"}));

    // the source's top-k runs in the graph; emulate it for the source so the three see the same rows
    for (int i = 0; i < 100; ++i) {
        const auto logits = row_logits(200, 1000 + i);
        cand_array top(logits);
        // A separate top-k cuts the row to 40 before the source's remaining samplers run. The
        // clone and the copy get the full row instead and do their own top-k.
        sampler_ptr k40(tarn_sampler_init_top_k(40));
        tarn_sampler_apply(k40.get(), top.get());
        tarn_sampler_apply(src.get(), top.get());
        const tarn_token expect = top.arr.data[top.arr.selected].id;
        EXPECT_EQ(select(clone.get(), logits), expect) << "token " << i;
        EXPECT_EQ(select(fresh.get(), logits), expect) << "token " << i;
        // The same token is accepted by all three, so that their states stay in step for the next
        // row. One difference in the random sequence could show up at any of the 100 rows.
        tarn_sampler_accept(src.get(), expect);
        tarn_sampler_accept(clone.get(), expect);
        tarn_sampler_accept(fresh.get(), expect);
    }
}

TEST(SamplerChain, SeedOfDrawnAndExplicitSeeds) {
    sampler_ptr chain = make_chain({tarn_sampler_init_top_k(5), tarn_sampler_init_dist(TARN_DEFAULT_SEED)});
    // The default seed asks for a random one, and the chain reports the seed really drawn, so a
    // run can be repeated from it.
    const uint32_t seed = tarn_sampler_get_seed(chain.get());
    EXPECT_NE(seed, TARN_DEFAULT_SEED);
    // the drawn seed reproduces the sequence
    sampler_ptr same = make_chain({tarn_sampler_init_top_k(5), tarn_sampler_init_dist(seed)});
    for (int i = 0; i < 20; ++i) {
        const auto logits = row_logits(100, i);
        EXPECT_EQ(select(chain.get(), logits), select(same.get(), logits));
    }

    sampler_ptr nested = make_chain({tarn_sampler_init_dist(17), tarn_sampler_init_greedy()});
    // release hands the inner chain over to the outer one, which then frees it. The inner chain
    // comes last and is asked first, so its 23 is reported rather than the 17 at the front.
    tarn_sampler_chain_add(nested.get(), make_chain({tarn_sampler_init_dist(23)}).release());
    EXPECT_EQ(tarn_sampler_get_seed(nested.get()), 23u);   // asked from the last sampler first

    sampler_ptr xtc = make_chain({tarn_sampler_init_xtc(0.5f, 0.1f, 1, 5), tarn_sampler_init_greedy()});
    // Xtc does not report its seed 5 and greedy has none, so the chain falls back to the default
    // value.
    EXPECT_EQ(tarn_sampler_get_seed(xtc.get()), TARN_DEFAULT_SEED);
    sampler_ptr dist(tarn_sampler_init_dist(77));
    EXPECT_EQ(tarn_sampler_get_seed(dist.get()), 77u);

    // reset with the random seed draws a new one
    sampler_ptr rnd(tarn_sampler_init_dist(TARN_DEFAULT_SEED));
    const uint32_t s0 = tarn_sampler_get_seed(rnd.get());
    tarn_sampler_reset(rnd.get());
    const uint32_t s1 = tarn_sampler_get_seed(rnd.get());
    tarn_sampler_reset(rnd.get());
    const uint32_t s2 = tarn_sampler_get_seed(rnd.get());
    // Two equal random seeds in a row are possible by chance, so only three equal ones count as a
    // failure.
    EXPECT_FALSE(s0 == s1 && s1 == s2);
}

TEST(SamplerCopy, SelfNullAndCloneFallback) {
    // Two samplers of the same kind with settings far apart, so that they keep different numbers
    // of candidates on the same row.
    sampler_ptr a(tarn_sampler_init_typical(0.2f, 1));
    sampler_ptr b(tarn_sampler_init_typical(0.95f, 1));
    // Copying a sampler onto itself or with a null on either side has to leave both as they are;
    // the comparison below would notice a change that made them alike.
    tarn_sampler_copy(a.get(), a.get());
    tarn_sampler_copy(nullptr, a.get());
    tarn_sampler_copy(a.get(), nullptr);

    const std::vector<float> logits = row_logits(300, 5);
    cand_array ca(logits), cb(logits);
    tarn_sampler_apply(a.get(), ca.get());
    tarn_sampler_apply(b.get(), cb.get());
    // Without a difference before the copy, equal ids after it would prove nothing.
    ASSERT_NE(ca.arr.size, cb.arr.size);

    // no copy slot: b's state becomes a clone of a's
    tarn_sampler_copy(a.get(), b.get());
    cand_array cc(logits);
    tarn_sampler_apply(b.get(), cc.get());
    // The ids are compared in order, so the setting of a must have arrived in b and not just a
    // similar number of survivors.
    EXPECT_EQ(cc.ids(), ca.ids());
}

TEST(SamplerFatal, ProgrammingErrorsStopWithTheirTexts) {
    // text is the message expected from the abort. The functions use raw or released pointers, as
    // the fatal call is not expected to return to any cleanup.
    struct fcase {
        const char * text;
        std::function<void()> fn;
    };
    const std::vector<fcase> cases = {
        {"NABLA_ASSERT(smpl->iface->apply) failed",
         [] {
             // The same sampler is merely skipped inside a chain; applied directly, its missing
             // apply slot is fatal.
             tarn_sampler * s = tarn_sampler_init(&bare_i, nullptr);
             cand_array c({1});
             tarn_sampler_apply(s, c.get());
         }},
        {"the sampler does not support cloning",
         [] {
             std::string log;
             tarn_sampler * s = tarn_sampler_init(&probe_i, new probe_state{&log, 'x'});
             tarn_sampler_clone(s);
         }},
        {"the sampler does not support cloning",
         [] {
             std::string log;
             // Cloning a chain clones its members, so a member without cloning support stops the
             // whole call with the same message.
             tarn_sampler * c = make_chain({tarn_sampler_init(&probe_i, new probe_state{&log, 'x'})}).release();
             tarn_sampler_clone(c);
         }},
        {"tarn_sampler_copy: cannot copy between different sampler types",
         [] { tarn_sampler_copy(tarn_sampler_init_greedy(), tarn_sampler_init_dist(1)); }},
        {"tarn_sampler_copy: cannot copy between different sampler types",
         [] {
             // Both are chains of one sampler, so the outer types and the sizes agree. The
             // mismatch is found only when the members, greedy and top-k, are copied.
             tarn_sampler_copy(make_chain({tarn_sampler_init_greedy()}).release(),
                               make_chain({tarn_sampler_init_top_k(3)}).release());
         }},
        {"NABLA_ASSERT(src_chain->samplers.size() == dst_chain->samplers.size()) failed",
         [] { tarn_sampler_copy(make_chain({tarn_sampler_init_greedy()}).release(), make_chain({}).release()); }},
        {"tarn_sampler_chain_backend_init() called twice",
         [] {
             tarn_sampler * c = make_chain({}).release();
             tarn_sampler_chain_backend_init(c, cpu_buft(), 1);
             tarn_sampler_chain_backend_init(c, cpu_buft(), 1);
         }},
        {"tarn_sampler_chain_backend_init() not called",
         [] {
             sampling_graph g(8, 1);
             g.build(make_chain({tarn_sampler_init_greedy()}).release());
         }},
        {"NABLA_ASSERT(this->is_init == false) failed",
         [] {
             // Bypasses the chain to show that the sampler guards against a second initialisation
             // by itself, apart from the check made by the chain.
             tarn_sampler * s = tarn_sampler_init_top_k(2);
             s->iface->backend_init(s, cpu_buft(), 1);
             s->iface->backend_init(s, cpu_buft(), 1);
         }},
        {"NABLA_ASSERT(sampler != nullptr) failed", [] { tarn_sampler_chain_graph_nodes(nullptr); }},
        {"NABLA_ASSERT(sampler->iface == &tarn_sampler_chain_i) failed",
         [] { tarn_sampler_chain_graph_nodes(tarn_sampler_init_greedy()); }},
        {"NABLA_ASSERT(chain->is_init) failed", [] { tarn_sampler_chain_graph_nodes(make_chain({}).release()); }},
        {"NABLA_ASSERT(sampler != nullptr) failed", [] { tarn_sampler_backend_new_batch(nullptr); }},
        {"NABLA_ASSERT(!sctx->inp_uniforms.empty()) failed",
         [] {
             // No graph has been built for this sampler, so there is no uniform input to fill yet.
             tarn_sampler * s = tarn_sampler_init_dist(1);
             s->iface->backend_set_input(s);
         }},
        {"NABLA_ASSERT(cur_p->size > 0) failed",
         [] {
             tarn_candidate_array empty = {nullptr, 0, -1, false};
             tarn_sampler_softmax(&empty, false);
         }},
    };
    // Each function runs under run_expect_abort, which reports whether it aborted and what it
    // wrote. The text may come as a formatted fatal report or simply occur somewhere in the
    // output, so either match is accepted.
    for (const auto & fc : cases) {
        const abort_result r = run_expect_abort(fc.fn);
        EXPECT_TRUE(r.aborted) << fc.text;
        EXPECT_TRUE(is_fatal_report(r.err, fc.text) || r.err.find(fc.text) != std::string::npos)
            << "expected '" << fc.text << "' in: " << r.err;
    }
}
