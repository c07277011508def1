// deepseek4: four hyper-connection streams around compressed attention (raw window, 4:1 entries
// picked by a lightning indexer, 128:1 entries) and token-id routed experts. Split invariance over
// a run long enough for the 128:1 blocks to complete, the fused stream operations against their
// decompositions, a one-layer model against a scalar reference, the indexer covering every entry,
// token routing, next-n state shapes and the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "deepseek4-fixture.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;
using namespace d4_test;

namespace {

// Builds small models from a d4_spec, decodes fixed token sequences through them and compares
// logits, logged tensors, executed operations or loader messages with what the spec implies. Most
// end-to-end tests go through run, which makes a fresh context, sets its fused options, and feeds
// the output of tokens_of in the batch sizes given by chunks. Because the token sequence is
// deterministic, two runs differ just in the model or option under test. Several tests load two
// models that differ in a single weight seed, so a change in logits can be traced to that one
// part.
std::vector<int32_t> tokens_of(size_t n) {
    std::vector<int32_t> t(n);
    for (size_t i = 0; i < n; i++) {
        t[i] = (int32_t) ((i * 37 + 11) % NV);
    }
    return t;
}

// Splits n into pieces of at most by, with the remainder last: 300 by 64 gives 64, 64, 64, 64, 44.
// The step by must not be zero, or the loop would never advance; n of zero gives an empty list.
std::vector<size_t> chunks(size_t n, size_t by) {
    std::vector<size_t> s;
    for (size_t at = 0; at < n; at += by) {
        s.push_back(std::min(by, n - at));
    }
    return s;
}

// One flag per fused operation, in the order used by the brace initialisers below: {false, false,
// false, true} turns on topk alone.
struct fused_set {
    bool pre, comb, post, topk;
};

// The operations a context's graphs held.
struct op_log {
    // A set, so an operation counts once however many graph nodes use it; the tests ask whether it
    // occurred, not how often.
    std::set<int> ops;
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        // Recording happens in the ask call alone, and the false returned there means nothing is
        // requested for the tensor.
        if (ask) {
            static_cast<op_log *>(user_data)->ops.insert((int) t->op);
        }
        return false;
    }
};

// Logits of every token of `n` decoded in batches of 64, with micro-batches of n_ubatch.
std::vector<std::vector<float>> run(tarn_model * m, size_t n, uint32_t n_ubatch, const fused_set * fs = nullptr,
                                    op_log * ops = nullptr) {
    // The callback has to be in the options before the context is made, while the fused flags are
    // written to the finished context and must be in place before the first decode.
    arch_ctx_options o;
    if (ops != nullptr) {
        o.cb_eval = op_log::eval;
        o.cb_eval_user_data = ops;
    }
    arch_context_ptr ctx = d4_context(m, n_ubatch, o);
    if (!ctx) {
        // An empty result stands for a failed context, which is why callers assert the row count
        // before trusting a comparison.
        return {};
    }
    if (fs != nullptr) {
        ctx->cparams.fused_hc_pre = fs->pre;
        ctx->cparams.fused_hc_comb = fs->comb;
        ctx->cparams.fused_hc_post = fs->post;
        ctx->cparams.fused_topk_mask = fs->topk;
    }
    if (ops != nullptr) {
        // Without this clear, operations seen while the context was being created would still be
        // in the set, and the absence checks could fail for flags that are off.
        ops->ops.clear();   // the reservation's graphs do not count
    }
    return decode_rows(ctx.get(), tokens_of(n), {}, chunks(n, 64), NV);
}

// ---- end to end ----

TEST(Deepseek4, MicroBatchesOf64And1AgreeOver300Tokens) {
    // 300 tokens complete two 128:1 blocks, at positions 127 and 255, so later tokens can read
    // compressed entries produced many micro-batches earlier. With n_ubatch 1 each block is also
    // gathered over separate graphs, which tests the state carried between them.
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(d4_fixture({}), dir, "split", &log);
    ASSERT_TRUE(m) << log;
    const auto a = run(m.get(), 300, 64);
    const auto b = run(m.get(), 300, 1);
    ASSERT_EQ(a.size(), 300u);
    ASSERT_EQ(b.size(), 300u);
    double mag = 0.0;
    for (const auto & r : a) {
        for (float v : r) {
            ASSERT_TRUE(std::isfinite(v));
            mag = std::max(mag, (double) std::fabs(v));
        }
    }
    // Guards against a model whose logits are all near zero, for which the agreement check would
    // pass without meaning anything.
    EXPECT_GT(mag, 1e-3);
    // The tolerance grows with the largest logit but never drops below 1e-4: a magnitude of 20
    // allows 2e-3, one of 0.5 still allows 1e-4.
    EXPECT_LT(max_abs_diff(a, b), 1e-4 * std::max(1.0, mag));
}

// Turns each fused operation on alone and then all together, so a mismatch points at one of them,
// and compares with a run that has all four off.
TEST(Deepseek4, FusedOptionsGiveTheSameLogits) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d4_fixture({}), dir, "fused");
    ASSERT_TRUE(m);
    // The baseline sets the flags explicitly instead of passing null, so it does not depend on the
    // defaults of a new context.
    const fused_set off = {false, false, false, false};
    const auto ref = run(m.get(), 40, 64, &off);
    ASSERT_EQ(ref.size(), 40u);
    for (const fused_set & fs : std::vector<fused_set>{{true, false, false, false},
                                                       {false, true, false, false},
                                                       {false, false, true, false},
                                                       {false, false, false, true},
                                                       {true, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << fs.pre << fs.comb << fs.post << fs.topk);
        op_log ops;
        const auto got = run(m.get(), 40, 64, &fs, &ops);
        EXPECT_LE(max_abs_diff(got, ref), 1e-5);
        // Checked in both directions: a flag that is on must put its operation in the graph, and
        // one that is off must keep it out. Equal logits alone would also result from a flag that
        // was ignored.
        EXPECT_EQ(ops.ops.count(NABLA_OP_DSV4_HC_PRE) != 0, fs.pre);
        EXPECT_EQ(ops.ops.count(NABLA_OP_DSV4_HC_COMB) != 0, fs.comb);
        EXPECT_EQ(ops.ops.count(NABLA_OP_DSV4_HC_POST) != 0, fs.post);
        EXPECT_EQ(ops.ops.count(NABLA_OP_TOP_K_MASK) != 0, fs.topk);
    }
}

TEST(Deepseek4, IndexerCoveringEveryEntryIsAttendingThemAll) {
    // With top-k above the entry count the indexer's choice cannot matter: other indexer weights
    // give the same logits. With top-k 4 they pick other entries and the logits move.
    struct row {
        uint32_t top_k;
        bool same;
    };
    // 64 tokens at 4:1 give 16 entries. A top-k of 256 takes them all, while 4 leaves a real
    // choice.
    for (const row & r : std::vector<row>{{256, true}, {4, false}}) {
        SCOPED_TRACE(r.top_k);
        model_dir dir;
        d4_spec s;
        s.top_k = r.top_k;
        d4_spec s2 = s;
        // The indexer seed is the sole difference between the two specs; the remaining settings
        // are copied from s.
        s2.idx_seed = 12;
        arch_model_ptr m1 = load_arch_fixture_quiet(d4_fixture(s), dir, "cover1");
        arch_model_ptr m2 = load_arch_fixture_quiet(d4_fixture(s2), dir, "cover2");
        ASSERT_TRUE(m1 && m2);
        const auto a = run(m1.get(), 64, 64);
        ASSERT_EQ(a.size(), 64u);
        const auto b = run(m2.get(), 64, 64);
        ASSERT_EQ(b.size(), 64u);
        if (r.same) {
            EXPECT_LE(max_abs_diff(a, b), 1e-5);
        } else {
            // This row shows that the indexer weights do take part, so the equality in the other
            // row is not explained by an unused indexer.
            EXPECT_GT(max_abs_diff(a, b), 1e-4);
        }
    }
}

TEST(Deepseek4, CompressedEntriesReachTokensOnceTheirBlockIsComplete) {
    // Other compressor key weights change nothing before the first block of a kind completes
    // (position ratio - 1) and change the logits from there on.
    struct row {
        std::vector<uint32_t> ratios;
        size_t first;   // first token that sees an entry
        size_t n;
    };
    // Each row gives one layer a compression ratio and leaves the others at 0, so just one kind of
    // entry can carry the change. A block of 4 covers positions 0 to 3 and first shows at token 3;
    // a block of 128 first shows at token 127, the last token of the second batch of 64.
    for (const row & r : std::vector<row>{{{0, 4, 0, 0}, 3, 16}, {{0, 0, 128, 0}, 127, 140}}) {
        SCOPED_TRACE(r.first);
        d4_spec s;
        s.ratios = r.ratios;
        d4_spec s2 = s;
        // Only the compressor seed differs, so the rows before the first completed block must
        // match.
        s2.comp_seed = 14;
        model_dir dir;
        arch_model_ptr m1 = load_arch_fixture_quiet(d4_fixture(s), dir, "comp1");
        arch_model_ptr m2 = load_arch_fixture_quiet(d4_fixture(s2), dir, "comp2");
        ASSERT_TRUE(m1 && m2);
        const auto a = run(m1.get(), r.n, 64);
        const auto b = run(m2.get(), r.n, 64);
        ASSERT_EQ(a.size(), r.n);
        ASSERT_EQ(b.size(), r.n);
        // Copies rows 0 to first - 1, the tokens that come before any entry exists; row first
        // itself belongs to the loop below.
        const std::vector<std::vector<float>> a0(a.begin(), a.begin() + (long) r.first);
        const std::vector<std::vector<float>> b0(b.begin(), b.begin() + (long) r.first);
        EXPECT_LE(max_abs_diff(a0, b0), 1e-6);
        // Tokens are compared one at a time, since a maximum over the whole range would hide a
        // token that failed to see the entry.
        for (size_t t = r.first; t < r.n; t++) {
            EXPECT_GT(max_abs_diff({a[t]}, {b[t]}), 1e-5) << t;
        }
    }
}

// Reduces the model to one layer of ratio 0, so the reference needs no compressed entries, and
// checks the decoder against independent arithmetic instead of against itself.
TEST(Deepseek4, OneWindowLayerMatchesScalarReference) {
    struct row {
        uint32_t n_hash;
        bool clamp_shexp;
    };
    for (const row & r : std::vector<row>{{1, true}, {0, false}}) {
        SCOPED_TRACE(r.n_hash);
        d4_spec s;
        s.ratios = {0};
        s.n_hash = r.n_hash;
        s.clamp_shexp = r.clamp_shexp;
        // The fixture is kept in a variable because the loaded model and the scalar reference must
        // both come from the same weights.
        const arch_fixture f = d4_fixture(s);
        model_dir dir;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "reference");
        ASSERT_TRUE(m);
        const std::vector<int32_t> toks = {5, 17, 42, 63, 0, 9, 33, 21, 8, 50, 11};
        // The same reference is used for the separate and the fused stream operations, so an error
        // common to both paths would still show.
        for (const fused_set & fs : std::vector<fused_set>{{false, false, false, false}, {true, true, true, true}}) {
            SCOPED_TRACE(fs.pre);
            arch_context_ptr ctx = d4_context(m.get(), 64);
            ASSERT_TRUE(ctx);
            ctx->cparams.fused_hc_pre = fs.pre;
            ctx->cparams.fused_hc_comb = fs.comb;
            ctx->cparams.fused_hc_post = fs.post;
            const auto got = decode_rows(ctx.get(), toks, {}, {toks.size()}, NV);
            const auto want = d4_reference(f, s, toks);
            EXPECT_LT(max_abs_diff(got, want), 1e-4);
        }
    }
}

// ---- routing and outputs ----

TEST(Deepseek4, TokenRoutedLayersTakeTheTableRowsOfTheirTokens) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d4_fixture({}), dir, "routed");
    ASSERT_TRUE(m);
    arch_name_log log;
    log.watch = {"ffn_moe_topk-0", "ffn_moe_topk-1", "ffn_moe_topk-2"};
    arch_context_ptr ctx = d4_context(m.get(), 64, log.options());
    ASSERT_TRUE(ctx);
    const std::vector<int32_t> toks = {5, 17, 42, 63, 0, 9};
    ASSERT_EQ(decode_rows(ctx.get(), toks, {}, {toks.size()}, NV).size(), toks.size());
    // A default spec matches the d4_fixture({}) the model was loaded from, so its tid2eid gives
    // the table the routing should follow.
    const d4_spec s;
    for (const char * name : {"ffn_moe_topk-0", "ffn_moe_topk-1"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(log.values.count(name), 1u);
        const std::vector<float> & got = log.values[name];
        ASSERT_EQ(got.size(), toks.size() * NUSED);
        for (size_t t = 0; t < toks.size(); t++) {
            for (int64_t k = 0; k < NUSED; k++) {
                // Values are laid out token by token, NUSED per token, so the picks of token 3
                // start at 3 * NUSED. The log holds floats, hence the cast back to an integer
                // before an exact comparison.
                EXPECT_EQ((int32_t) got[t * NUSED + (size_t) k], s.tid2eid(toks[t], k));
            }
        }
    }
}

TEST(Deepseek4, NextnStateShapes) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d4_fixture({}), dir, "nextn");
    ASSERT_TRUE(m);
    EXPECT_EQ(tarn_model_n_embd_out(m.get()), (uint32_t) (E * HC));
    const int64_t T = 6;
    struct row {
        bool masked;
        std::vector<int64_t> shape;
    };
    // Masked keeps just output rows, with the HC streams flattened into one row of E * HC.
    // Unmasked keeps all T tokens with the streams as a separate dimension.
    for (const row & r : std::vector<row>{{true, {E * HC, 1, 1, 1}}, {false, {E, HC, T, 1}}}) {
        SCOPED_TRACE(r.masked);
        arch_name_log log;
        arch_context_ptr ctx = d4_context(m.get(), 64, log.options());
        ASSERT_TRUE(ctx);
        tarn_set_embeddings_nextn(ctx.get(), true, r.masked);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (int64_t i = 0; i < T; i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, (int32_t) (3 * i + 1));
            const tarn_pos p = (tarn_pos) i;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            // Just the last of the six tokens is an output, which makes the masked shape one row
            // wide and tells it apart from the unmasked one.
            tarn_batch_ext_set_output(b.get(), idx, i == T - 1);
        }
        // Drops shapes logged before this decode, so the one checked below comes from the batch
        // just built.
        log.shapes.clear();
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        ASSERT_EQ(log.shapes.count("h_nextn"), 1u);
        EXPECT_EQ(log.shapes["h_nextn"], r.shape);
    }
}

// ---- loading ----

TEST(Deepseek4, LoadTable) {
    // Each row edits a fresh default spec; error is a fragment that must appear in the load log,
    // and null means the model must load.
    struct row {
        const char * what;
        std::function<void(d4_spec &)> edit;
        const char * error;   // null: loads
    };
    const std::vector<row> rows = {
        {"short ratio list",
         [](d4_spec & s) {
             s.ratio_key = {0, 4, 128};
         },
         "DeepSeek-V4 compress_ratios is shorter than block_count"},
        {"sigmoid scoring", [](d4_spec & s) { s.gating = 2; },
         "DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring"},
        {"ratio 8",
         [](d4_spec & s) {
             s.ratios = {0, 8, 128, 0};
         },
         "DeepSeek-V4 loader only supports compression ratios 0, 4, and 128"},
        {"longer ratio list", [](d4_spec & s) { s.ratio_key = {0, 4, 128, 0, 4, 4, 128}; }, nullptr},
        {"table names expert n_expert",
         [](d4_spec & s) { s.tid2eid = [](int64_t t, int64_t k) { return t == 17 && k == 1 ? (int32_t) NEXP : 0; }; },
         "outside [0, 4)"},
        {"table names a negative expert",
         [](d4_spec & s) { s.tid2eid = [](int64_t t, int64_t) { return t == 3 ? -1 : 1; }; }, "names expert -1"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // Declared inside the loop so that the edit of one row does not carry over into the next.
        d4_spec s;
        r.edit(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "table", &log);
        if (r.error == nullptr) {
            EXPECT_TRUE(m) << log;
        } else {
            EXPECT_FALSE(m);
            EXPECT_NE(log.find(r.error), std::string::npos) << log;
        }
    }
}

// Loading must succeed in both cases; the scale causes a warning, and a model without it must not
// trigger that warning.
TEST(Deepseek4, ScaledHeadIsWarnedAbout) {
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled);
        d4_spec s;
        s.output_scale = scaled;
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "scaled", &log);
        ASSERT_TRUE(m) << log;
        EXPECT_EQ(log.find("this graph multiplies those weights without them") != std::string::npos, scaled);
    }
}

TEST(Deepseek4, LoadedSettings) {
    struct row {
        bool clamp_shexp;
        float want_shexp;
    };
    // With clamp_shexp off the expected value is 0.75, the same as swiglu_clamp_exp; with it on,
    // the separate 0.5 must be kept.
    for (const row & r : std::vector<row>{{true, 0.5f}, {false, 0.75f}}) {
        SCOPED_TRACE(r.clamp_shexp);
        d4_spec s;
        s.clamp_shexp = r.clamp_shexp;
        model_dir dir;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "settings");
        ASSERT_TRUE(m);
        const tarn_hparams & hp = m->hparams;
        EXPECT_EQ(hp.n_embd_out(), (uint32_t) (E * HC));
        EXPECT_EQ(hp.swa_type, TARN_SWA_TYPE_STANDARD);
        EXPECT_EQ(hp.non_causal_type, 2);
        EXPECT_EQ(m->graph_nodes_per_tensor(), 32u);
        EXPECT_TRUE(m->is_dsa());
        // Runs over n_layer_all, and is_swa must hold for each layer whatever its compression
        // ratio.
        for (uint32_t il = 0; il < hp.n_layer_all; il++) {
            EXPECT_TRUE(hp.is_swa(il));
            EXPECT_FLOAT_EQ(hp.swiglu_clamp_exp[il], 0.75f);
            EXPECT_FLOAT_EQ(hp.swiglu_clamp_shexp[il], r.want_shexp);
        }
    }
}

TEST(Deepseek4, NextnBlockWithoutInputProjectionLoadsWithoutNextnLayers) {
    struct row {
        bool eh_proj;
        uint32_t want_nextn;
    };
    for (const row & r : std::vector<row>{{true, 1}, {false, 0}}) {
        SCOPED_TRACE(r.eh_proj);
        d4_spec s;
        s.n_nextn = 1;
        s.nextn_eh_proj = r.eh_proj;
        // Five ratios: four for the ordinary layers and one for the added next-n block, which has
        // index 4.
        s.ratio_key = {0, 4, 128, 0, 0};
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "nextn_probe", &log, true);
        ASSERT_TRUE(m) << log;
        EXPECT_EQ(m->hparams.n_layer_nextn, r.want_nextn);
        // The block still counts in n_layer_all when it is not used as a next-n layer, so
        // per-layer settings such as is_swa(4) stay valid in both rows.
        EXPECT_EQ(m->hparams.n_layer_all, 5u);
        EXPECT_TRUE(m->hparams.is_swa(4));
    }
}

}   // namespace
