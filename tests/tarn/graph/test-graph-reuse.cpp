// Graph results and reuse: the reuse decision of the parameter records and the inputs, the
// result's reset, and reuse across the micro-batches of a decode.
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A micro-batch built by hand: n tokens of the given first sequence ids.
struct ubatch_spec {
    uint32_t n_tokens = 4;
    bool tokens = true;
    bool embd = false;
    // Marks a batch that carries token ids and embeddings together with a type array; make_ubatch
    // gives token 0 type 1 and the others type 0.
    bool mixed = false;
    bool equal_seqs = false;
    std::vector<tarn_seq_id> seqs = {0};   // first sequence id of each token, cycled
    std::vector<int8_t> outputs;           // empty: none
};

// Builds the arrays in one shared data block and points the raw fields of the micro-batch into it,
// so the result stays readable for as long as a copy of it holds that block. n_tokens and seqs
// must not be empty, because both end up as divisors.
tarn_ubatch make_ubatch(const ubatch_spec & s) {
    auto d = std::make_shared<tarn_ubatch::data_t>();
    const uint32_t n = s.n_tokens;
    d->token.assign(n, 1);
    if (s.embd) {
        // Four floats per token, so the default 4 tokens give 16 values.
        d->embd.assign((size_t) n * 4, 0.5f);
    }
    d->pos.assign(n, 0);
    d->n_seq_id.assign(n, 1);
    // Sized in full before the loop below takes addresses of its elements; growing the vector
    // later would leave the pointers in seq_id dangling.
    d->seq_id_data.resize(n);
    d->seq_id.resize(n);
    // A given list is copied unchanged, so it needs one flag per token.
    d->output = s.outputs.empty() ? std::vector<int8_t>(n, 0) : s.outputs;
    if (s.mixed) {
        d->type.assign(n, 0);
        d->type[0] = 1;
    }
    // Indexed by sequence id, with -1 for ids that do not occur. The ids in seqs must therefore
    // lie between 0 and TARN_MAX_SEQ - 1.
    d->seq_idx.assign(TARN_MAX_SEQ, -1);
    for (uint32_t i = 0; i < n; i++) {
        // The list repeats over the tokens: {0, 1} over 4 tokens gives 0, 1, 0, 1.
        d->seq_id_data[i] = s.seqs[i % s.seqs.size()];
    }
    for (uint32_t i = 0; i < n; i++) {
        d->seq_id[i] = &d->seq_id_data[i];
        const tarn_seq_id q = d->seq_id_data[i];
        // The first sight of an id gives it the next free index. With ids 0, 2, 0, 2 the unique
        // list becomes {0, 2}, seq_idx[0] is 0 and seq_idx[2] is 1.
        if (d->seq_idx[q] < 0) {
            d->seq_idx[q] = (int32_t) d->seq_id_unq.size();
            d->seq_id_unq.push_back(q);
        }
    }
    tarn_ubatch u;
    u.b_equal_seqs = s.equal_seqs ? 1 : 0;
    u.n_tokens = n;
    u.n_seqs_unq = (uint32_t) d->seq_id_unq.size();
    // With equal_seqs, 4 tokens over {0, 1} count as 2 sequences of 2 tokens; without it they
    // count as 4 sequences of 1 token. n_seqs_unq has to be set first, and n_seqs before the
    // division on the next line.
    u.n_seqs = s.equal_seqs ? u.n_seqs_unq : n;
    u.n_seq_tokens = n / u.n_seqs;
    u.n_pos = 1;
    // A null pointer is how the micro-batch says that a kind of input is absent, so the vectors
    // filled above stay hidden unless the spec asks for them.
    u.token = s.tokens ? d->token.data() : nullptr;
    u.embd = s.embd ? d->embd.data() : nullptr;
    u.pos = d->pos.data();
    u.n_seq_id = d->n_seq_id.data();
    u.seq_id = d->seq_id.data();
    u.seq_id_unq = d->seq_id_unq.data();
    u.seq_idx = d->seq_idx.data();
    u.output = d->output.data();
    u.type = s.mixed ? d->type.data() : nullptr;
    // Hands over ownership of the arrays; without this they would be freed on return and the
    // pointers set above would dangle.
    u.data = d;
    return u;
}

// An input that answers as told, remembers the memory context it was last asked with and counts
// the questions.
struct scripted_input : llm_graph_input_i {
    bool answer = true;
    int asked = 0;
    const tarn_memory_context_i * mctx = nullptr;
    void set_input(const tarn_ubatch * ubatch) override { (void) ubatch; }
    // Records the question before answering, so a refusing input also shows that it was asked and
    // with which memory context.
    bool can_reuse(const llm_graph_params & p) override {
        asked++;
        mctx = p.mctx;
        return answer;
    }
};

// Stand-in memory contexts: only their addresses matter.
tarn_test::fake_memory_context g_mctx_a(TARN_MEMORY_STATUS_SUCCESS);
tarn_test::fake_memory_context g_mctx_b(TARN_MEMORY_STATUS_SUCCESS);
// No sampler lives at these addresses. They are two distinct non-null values that may be compared
// but must not be dereferenced.
tarn_sampler * const g_sampler_a = reinterpret_cast<tarn_sampler *>(0x1000);
tarn_sampler * const g_sampler_b = reinterpret_cast<tarn_sampler *>(0x2000);

// Shorthand for the table rows. Output flags cannot be set through it; rows that need them fill a
// ubatch_spec themselves.
tarn_ubatch mk(uint32_t n, bool tokens = true, bool embd = false, bool mixed = false, bool equal_seqs = false,
               std::vector<tarn_seq_id> seqs = {0}) {
    ubatch_spec s;
    s.n_tokens = n;
    s.tokens = tokens;
    s.embd = embd;
    s.mixed = mixed;
    s.equal_seqs = equal_seqs;
    s.seqs = std::move(seqs);
    return make_ubatch(s);
}

// Start of both the stored and the new record, so a table row differs just by what its callbacks
// change. Each call builds a fresh data block, which means two base records agree in content while
// their array pointers differ.
llm_graph_params base_params(const ubatch_spec & s = {}) {
    llm_graph_params p;
    p.ubatch = make_ubatch(s);
    p.n_outputs = 1;
    p.mctx = &g_mctx_a;
    return p;
}

// An empty callback leaves that side at base_params().
struct reuse_case {
    const char * name;
    std::function<void(llm_graph_params & stored)> stored;   // changes to the built record
    std::function<void(llm_graph_params & next)> next;       // changes to the new record
    bool want;
};

class env_var {
public:
    // setenv copies the value, so a temporary string is fine there. The name is kept as a pointer
    // and must outlive the object; the callers pass literals.
    env_var(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    ~env_var() { unsetenv(name_); }

private:
    const char * name_;
};

}   // namespace

// Stores one record in a result, offers it another and compares the decision. The two scripted
// inputs agree to everything, so a refusal can come from nothing but the parameter records.
TEST(GraphReuse, DecisionTable) {
    const std::vector<reuse_case> cases = {
        {"same shape, new memory context", nullptr, [](llm_graph_params & n) { n.mctx = &g_mctx_b; }, true},
        {"token ids after embeddings", [](llm_graph_params & s) { s.ubatch = mk(4, false, true); },
         [](llm_graph_params & n) { n.ubatch = mk(4, true, false); }, false},
        {"mixed after mixed", [](llm_graph_params & s) { s.ubatch = mk(4, true, true, true); },
         [](llm_graph_params & n) { n.ubatch = mk(4, true, true, true); }, true},
        {"mixed after plain tokens", nullptr, [](llm_graph_params & n) { n.ubatch = mk(4, true, true, true); }, false},
        {"other token count", nullptr, [](llm_graph_params & n) { n.ubatch = mk(5); }, false},
        {"equal sequences, same sets",
         [](llm_graph_params & s) {
             s.ubatch = mk(4, true, false, false, true, {0, 1});
         },
         [](llm_graph_params & n) {
             n.ubatch = mk(4, true, false, false, true, {0, 1});
         },
         true},
        {"equal sequences, other sets",
         [](llm_graph_params & s) {
             s.ubatch = mk(4, true, false, false, true, {0, 1});
         },
         [](llm_graph_params & n) {
             // Token count, number of sequences and tokens per sequence all equal the stored batch
             // (4, 2 and 2). The ids alone differ, so comparing counts would not be enough to
             // refuse.
             n.ubatch = mk(4, true, false, false, true, {0, 2});
         },
         false},
        {"equal sequences, detached data block",
         [](llm_graph_params & s) {
             s.ubatch = mk(4, true, false, false, true, {0, 1});
             // Drops the last owner of the arrays, so the raw pointers left in the stored batch
             // lead nowhere and its sequence sets can no longer be compared. The row expects a
             // refusal although the new batch has the same sets.
             s.ubatch.data.reset();
         },
         [](llm_graph_params & n) {
             n.ubatch = mk(4, true, false, false, true, {0, 1});
         },
         false},
        {"other output count", nullptr, [](llm_graph_params & n) { n.n_outputs = 2; }, false},
        {"same sampler object", [](llm_graph_params & s) { s.samplers[3] = g_sampler_a; },
         [](llm_graph_params & n) { n.samplers[3] = g_sampler_a; }, true},
        {"new sampler object", [](llm_graph_params & s) { s.samplers[3] = g_sampler_a; },
         [](llm_graph_params & n) { n.samplers[3] = g_sampler_b; }, false},
        {"sampler, other output flags", [](llm_graph_params & s) { s.samplers[3] = g_sampler_a; },
         [](llm_graph_params & n) {
             // The same sampler sits on both sides, which leaves the output flags as the
             // difference: 0, 0, 0, 0 stored against 0, 0, 0, 1 new. n_outputs stays 1 in both
             // records.
             n.samplers[3] = g_sampler_a;
             ubatch_spec u;
             u.outputs = {0, 0, 0, 1};
             n.ubatch = make_ubatch(u);
         },
         false},
        {"sampler, other first sequence", [](llm_graph_params & s) { s.samplers[3] = g_sampler_a; },
         [](llm_graph_params & n) {
             n.samplers[3] = g_sampler_a;
             ubatch_spec u;
             // The last token moves from sequence 0 to sequence 1, while the token count and
             // output flags stay as stored.
             u.seqs = {0, 0, 0, 1};
             n.ubatch = make_ubatch(u);
         },
         false},
        {"embeddings switched on", nullptr, [](llm_graph_params & n) { n.cparams.embeddings = true; }, false},
        {"other graph type", nullptr, [](llm_graph_params & n) { n.gtype = LLM_GRAPH_TYPE_ENCODER; }, false},
    };
    for (const reuse_case & c : cases) {
        llm_graph_result res(64);
        llm_graph_params stored = base_params();
        if (c.stored) {
            c.stored(stored);
        }
        // Writing the record straight into the result stands for having built a graph with it.
        res.params = stored;
        // The result owns the input; the returned pointer is kept to read its counters and is
        // valid while res lives.
        auto * in1 = static_cast<scripted_input *>(res.add_input(std::make_unique<scripted_input>()));
        auto * in2 = static_cast<scripted_input *>(res.add_input(std::make_unique<scripted_input>()));
        llm_graph_params next = base_params();
        if (c.next) {
            c.next(next);
        }
        EXPECT_EQ(res.can_reuse(next), c.want) << c.name;
        // On reuse both inputs must have seen the new record's memory context, which in the first
        // row is g_mctx_b instead of the stored g_mctx_a. On a refusal by the parameters neither
        // input may have been asked at all, hence a sum of 0.
        if (c.want) {
            EXPECT_EQ(in1->mctx, next.mctx) << c.name;
            EXPECT_EQ(in2->mctx, next.mctx) << c.name;
        } else {
            EXPECT_EQ(in1->asked + in2->asked, 0) << c.name;
        }
    }
}

// The first input refuses and the second would agree. The answer is false, yet the second is still
// asked and receives the new context, so the check must not stop at the first refusal.
TEST(GraphReuse, EveryInputIsAskedAfterARefusalAndDebugLevels) {
    for (int level : {0, 1, 2}) {
        // Set before the result is constructed, so the level is in place from the start of its
        // life.
        env_var env("TARN_GRAPH_RESULT_DEBUG", std::to_string(level).c_str());
        llm_graph_result res(64);
        res.params = base_params();
        auto * in1 = static_cast<scripted_input *>(res.add_input(std::make_unique<scripted_input>()));
        auto * in2 = static_cast<scripted_input *>(res.add_input(std::make_unique<scripted_input>()));
        in1->answer = false;
        llm_graph_params next = base_params();
        next.mctx = &g_mctx_b;

        tarn_log_capture log;
        EXPECT_FALSE(res.can_reuse(next));
        EXPECT_EQ(in2->asked, 1) << "level " << level;
        EXPECT_EQ(in2->mctx, &g_mctx_b);
        // Expected lines add up by level: none at 0, the closing verdict at 1, and at 2 the
        // heading, one line per input in the order they were added, then the verdict, four in all.
        std::vector<std::string> want;
        if (level > 1) {
            want = {"can_reuse: checking compatibility of 2 inputs:\n", "placeholder: can_reuse = 0\n",
                    "placeholder: can_reuse = 1\n"};
        }
        if (level > 0) {
            want.push_back("can_reuse: can reuse graph = 0\n");
        }
        EXPECT_EQ(log.lines(), want) << "level " << level;

        log.clear();
        // The stored record has n_outputs 1, so this call fails on the parameters before the
        // inputs matter. Level 1 stays silent on that path; the reason is printed from level 2 on.
        next.n_outputs = 7;
        EXPECT_FALSE(res.can_reuse(next));
        EXPECT_EQ(log.lines(), level > 1 ? std::vector<std::string>{"can_reuse: cannot reuse graph due to "
                                                                    "incompatible graph parameters\n"}
                                         : std::vector<std::string>{});
    }
}

TEST(GraphReuse, ResultWithoutInputsAndReset) {
    llm_graph_result res(64);
    res.params = base_params();
    // With no input to object, matching parameters are enough for reuse.
    EXPECT_TRUE(res.can_reuse(base_params()));

    // A wrong length and non-null entries, so the check after reset() proves that both the size
    // and the contents are restored. The pointer value is never followed.
    res.t_layer_inp.resize(600, reinterpret_cast<struct nabla_tensor *>(0x10));
    res.add_input(std::make_unique<scripted_input>());
    res.add_node_record({TARN_FUSED_FLASH_ATTN, nullptr, 0});
    res.reset();
    EXPECT_EQ(res.t_layer_inp, std::vector<struct nabla_tensor *>(513, nullptr));
    EXPECT_TRUE(res.inputs.empty());
    EXPECT_TRUE(res.node_records.empty());
    // The base record had 1 here, so 0 shows that the stored parameters went back to their
    // defaults as well.
    EXPECT_EQ(res.params.n_outputs, 0u);
    EXPECT_EQ(nabla_graph_n_nodes(res.get_gf()), 0);
}

TEST(GraphReuse, MissingLayerInputIsReported) {
    llm_graph_result res(64);
    llm_graph_params p = base_params();
    // Asks for the input of layer 1 while no graph has filled t_layer_inp, which set_outputs must
    // report by throwing.
    p.cparams.embd_layer_inp = {false, true};
    try {
        res.set_outputs(p);
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "layer input tensor is null");
    }
}

namespace {

// Decodes 6 tokens in micro-batches of 2 and checks every row against the reference.
int32_t decode_six(const toy_arch & arch, bool expect_logits_ok) {
    tarn_log_capture quiet;
    toy_model_holder model = arch.load();
    toy_reference ref(*model);
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 256;
    p.n_batch = 8;
    // Six tokens in pieces of 2 make three micro-batches of equal shape.
    p.n_ubatch = 2;
    toy_context_holder ctx(tarn_init_from_model(model.get(), p));
    EXPECT_NE(ctx, nullptr);
    ctx->memory = std::make_unique<toy_memory>();
    tarn_batch_ext * b = tarn_batch_ext_init(ctx.get());
    const std::vector<tarn_token> toks = {3, 1, 4, 1, 5, 9};
    for (size_t i = 0; i < toks.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b, 0, toks[i]);
        const tarn_pos pos = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b, idx, &pos);
        // Every token asks for output, so row i of the logits belongs to toks[i].
        tarn_batch_ext_set_output(b, idx, true);
    }
    EXPECT_EQ(tarn_process(ctx.get(), 1, b), 0);
    tarn_batch_ext_free(b);
    for (int32_t i = 0; i < 6 && expect_logits_ok; i++) {
        const float * got = tarn_get_logits_ith(ctx.get(), i);
        // The reference looks at the token alone, not at its position, so rows 1 and 3, both token
        // 1, expect the same values.
        const std::vector<float> want = ref.logits(toks[i]);
        for (size_t k = 0; k < want.size(); k++) {
            // The tolerance grows with the expected value: 1e-4 around 0 and 1e-3 for a value of
            // 9.
            EXPECT_NEAR(got[k], want[k], 1e-4f * (1.0f + std::fabs(want[k]))) << "row " << i;
        }
    }
    return ctx->n_reused;
}

}   // namespace

TEST(GraphReuse, SameShapeMicroBatchesReuseTheGraph) {
    toy_arch arch;
    // The first of the three micro-batches has to build the graph and the other two can reuse it.
    EXPECT_EQ(decode_six(arch, true), 2);
}

TEST(GraphReuse, EnvironmentSwitchDisablesReuse) {
    toy_arch arch;
    // Set before decode_six creates its context. The logits are still compared, so the results
    // must be right when each micro-batch builds its own graph.
    env_var env("TARN_GRAPH_REUSE_DISABLE", "1");
    EXPECT_EQ(decode_six(arch, true), 0);
}
