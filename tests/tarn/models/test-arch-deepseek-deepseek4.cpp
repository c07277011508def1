// Architecture tests of the deepseek family: deepseek4 and deepseek41, one section per architecture
// (or group of them); each section says what it checks and keeps its helpers in a namespace of its
// own.
#include "arch-fixtures/arch-fixture-base.h"
#include "deepseek4-fixture.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "child-run.h"
#include "deepseek41-fixture.h"
#include "host-tensors.h"
#include "models/deepseek/deepseek.h"
#include "graph/tarn-graph.h"
#include "memory/tarn-kv-cache-dsv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarn_test;

// deepseek4: four hyper-connection streams around compressed attention (raw window, 4:1 entries
// picked by a lightning indexer, 128:1 entries) and token-id routed experts. Split invariance over
// a run long enough for the 128:1 blocks to complete, the fused stream operations against their
// decompositions, a one-layer model against a scalar reference, the indexer covering every entry,
// token routing, next-n state shapes and the load refusals.
namespace deepseek4_tests {

using namespace d4_test;

namespace {

// Token i is (i * 37 + 11) % NV, so a shorter run's tokens are a prefix of a longer run's, and two
// runs of the same length always get the same input, which is what makes their logits comparable.
std::vector<int32_t> tokens_of(size_t n) {
    std::vector<int32_t> t(n);
    for (size_t i = 0; i < n; i++) {
        t[i] = (int32_t) ((i * 37 + 11) % NV);
    }
    return t;
}

// Batch sizes that add up to n, with the remainder last: n = 300 and by = 64 give 64, 64, 64, 64,
// 44. An n of 0 gives an empty list. by must be above 0, or the loop never advances.
std::vector<size_t> chunks(size_t n, size_t by) {
    std::vector<size_t> s;
    for (size_t at = 0; at < n; at += by) {
        s.push_back(std::min(by, n - at));
    }
    return s;
}

// One flag per fused stream or mask operation. run() copies them into the context parameters of
// the same purpose, and a flag left false selects the decomposition into plain operations.
struct fused_set {
    bool pre, comb, post, topk;
};

// The operations a context's graphs held.
struct op_log {
    std::set<int> ops;
    // Called with ask set before a tensor is computed. The operation is recorded at that point and
    // the answer is false, so no tensor value is requested and logging needs no copy of any data.
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        if (ask) {
            static_cast<op_log *>(user_data)->ops.insert((int) t->op);
        }
        return false;
    }
};

// Logits of every token of `n` decoded in batches of 64, with micro-batches of n_ubatch.
std::vector<std::vector<float>> run(tarn_model * m, size_t n, uint32_t n_ubatch, const fused_set * fs = nullptr,
                                    op_log * ops = nullptr) {
    arch_ctx_options o;
    if (ops != nullptr) {
        o.cb_eval = op_log::eval;
        o.cb_eval_user_data = ops;
    }
    arch_context_ptr ctx = d4_context(m, n_ubatch, o);
    if (!ctx) {
        return {};
    }
    // The flags go in after the context exists and before the first decode, so the graphs built
    // while decoding follow them. Graphs reserved inside d4_context were built with the defaults.
    if (fs != nullptr) {
        ctx->cparams.fused_hc_pre = fs->pre;
        ctx->cparams.fused_hc_comb = fs->comb;
        ctx->cparams.fused_hc_post = fs->post;
        ctx->cparams.fused_topk_mask = fs->topk;
    }
    if (ops != nullptr) {
        // Without this, a fused operation in a reserved graph, built before the flags were
        // changed, would count as used in a run that has that flag off.
        ops->ops.clear();   // the reservation's graphs do not count
    }
    return decode_rows(ctx.get(), tokens_of(n), {}, chunks(n, 64), NV);
}

// ---- end to end ----

TEST(Deepseek4, MicroBatchesOf64And1AgreeOver300Tokens) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(d4_fixture({}), dir, "split", &log);
    ASSERT_TRUE(m) << log;
    // Both runs submit the same batches (four of 64 and one of 44) and differ in the micro-batch
    // size alone. In the run of single tokens a 4:1 or 128:1 block is gathered over many graphs,
    // so its partial state has to survive in the cache. 300 tokens complete two 128:1 blocks, at
    // positions 127 and 255.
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
    // A model that gave all-zero logits would agree with itself in any split, so the comparison
    // counts only when some logit is clearly away from zero.
    EXPECT_GT(mag, 1e-3);
    // The tolerance grows with the largest logit but does not drop below 1e-4: a magnitude of 20
    // allows 2e-3, a magnitude of 0.1 still allows 1e-4.
    EXPECT_LT(max_abs_diff(a, b), 1e-4 * std::max(1.0, mag));
}

TEST(Deepseek4, FusedOptionsGiveTheSameLogits) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d4_fixture({}), dir, "fused");
    ASSERT_TRUE(m);
    const fused_set off = {false, false, false, false};
    // The reference uses the decompositions throughout. Its 40 tokens fit in one micro-batch of
    // 64, so the differences measured below come from the fused operations and not from splitting.
    const auto ref = run(m.get(), 40, 64, &off);
    ASSERT_EQ(ref.size(), 40u);
    // Each flag is turned on alone first, so a mismatch points at one operation, and then all four
    // together, to cover fused operations feeding each other.
    for (const fused_set & fs : std::vector<fused_set>{{true, false, false, false},
                                                       {false, true, false, false},
                                                       {false, false, true, false},
                                                       {false, false, false, true},
                                                       {true, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << fs.pre << fs.comb << fs.post << fs.topk);
        op_log ops;
        const auto got = run(m.get(), 40, 64, &fs, &ops);
        EXPECT_LE(max_abs_diff(got, ref), 1e-5);
        // Equal logits alone would also result if an option were ignored. Comparing presence with
        // the flag in both directions shows that the fused operation runs when asked for and stays
        // out of the graph when not.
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
    // 64 tokens complete 64 / 4 = 16 entries in a 4:1 layer. A top-k of 256 takes all 16, while a
    // top-k of 4 has to leave 12 of them out for the last token.
    for (const row & r : std::vector<row>{{256, true}, {4, false}}) {
        SCOPED_TRACE(r.top_k);
        model_dir dir;
        d4_spec s;
        s.top_k = r.top_k;
        d4_spec s2 = s;
        // The two specs differ in this seed alone, so any change in the logits goes back to the
        // indexer weights.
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
            // This row keeps the other one honest: if the indexer weights had no influence at all,
            // the equality at top-k 256 would hold for the wrong reason.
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
    // The first affected token is at position ratio - 1, because a token sees the block it
    // completes itself: 3 for ratio 4 and 127 for ratio 128. The second row runs to 140 tokens,
    // decoded as 64, 64 and 12, so token 127 closes the second batch and the tokens after it read
    // the entry in a later graph.
    for (const row & r : std::vector<row>{{{0, 4, 0, 0}, 3, 16}, {{0, 0, 128, 0}, 127, 140}}) {
        SCOPED_TRACE(r.first);
        d4_spec s;
        s.ratios = r.ratios;
        d4_spec s2 = s;
        // Only the compressor weights are reseeded, so the models can differ through compressed
        // entries and nothing else.
        s2.comp_seed = 14;
        model_dir dir;
        arch_model_ptr m1 = load_arch_fixture_quiet(d4_fixture(s), dir, "comp1");
        arch_model_ptr m2 = load_arch_fixture_quiet(d4_fixture(s2), dir, "comp2");
        ASSERT_TRUE(m1 && m2);
        const auto a = run(m1.get(), r.n, 64);
        const auto b = run(m2.get(), r.n, 64);
        ASSERT_EQ(a.size(), r.n);
        ASSERT_EQ(b.size(), r.n);
        // The half-open range [0, first) holds the tokens before any entry is complete. An early
        // leak of a partial block would show up as a difference here.
        const std::vector<std::vector<float>> a0(a.begin(), a.begin() + (long) r.first);
        const std::vector<std::vector<float>> b0(b.begin(), b.begin() + (long) r.first);
        EXPECT_LE(max_abs_diff(a0, b0), 1e-6);
        for (size_t t = r.first; t < r.n; t++) {
            // Each token is compared on its own. One maximum over the whole tail would pass as
            // soon as a single token moved, even if the entry stayed hidden from the others.
            EXPECT_GT(max_abs_diff({a[t]}, {b[t]}), 1e-5) << t;
        }
    }
}

TEST(Deepseek4, OneWindowLayerMatchesScalarReference) {
    struct row {
        uint32_t n_hash;
        bool clamp_shexp;
    };
    // The first row routes the only layer by token id, the second turns that off and also leaves
    // the shared-expert clamp out of the spec, so the reference is checked on both routing rules
    // and both clamp settings.
    for (const row & r : std::vector<row>{{1, true}, {0, false}}) {
        SCOPED_TRACE(r.n_hash);
        d4_spec s;
        // One layer of ratio 0 leaves the raw window as the only attention source, which keeps
        // compressed entries and the indexer out of the scalar reference.
        s.ratios = {0};
        s.n_hash = r.n_hash;
        s.clamp_shexp = r.clamp_shexp;
        const arch_fixture f = d4_fixture(s);
        model_dir dir;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "reference");
        ASSERT_TRUE(m);
        const std::vector<int32_t> toks = {5, 17, 42, 63, 0, 9, 33, 21, 8, 50, 11};
        // Both the decomposed and the fused form are held against the scalar computation.
        // Comparing them with each other, as the test of the fused options does, cannot find an
        // error they share.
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
    // A default spec is the one the fixture above was built from, so its tid2eid yields the same
    // routing table that was written to the model file.
    const d4_spec s;
    for (const char * name : {"ffn_moe_topk-0", "ffn_moe_topk-1"}) {
        SCOPED_TRACE(name);
        // Checked before the lookup because operator[] on a map would insert an empty entry for a
        // missing name and hide that the node was never captured.
        ASSERT_EQ(log.values.count(name), 1u);
        const std::vector<float> & got = log.values[name];
        ASSERT_EQ(got.size(), toks.size() * NUSED);
        for (size_t t = 0; t < toks.size(); t++) {
            for (int64_t k = 0; k < NUSED; k++) {
                // Experts lie token by token, NUSED per token: with NUSED = 2, token 3 would
                // occupy values 6 and 7. The log stores values as floats, so they are converted
                // back to integers before the exact comparison.
                EXPECT_EQ((int32_t) got[t * NUSED + (size_t) k], s.tid2eid(toks[t], k));
            }
        }
    }
}

TEST(Deepseek4, NextnStateShapes) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d4_fixture({}), dir, "nextn");
    ASSERT_TRUE(m);
    // The output width counts all streams, not one: a caller that sizes its buffers for next-n
    // states needs E * HC floats per token.
    EXPECT_EQ(tarn_model_n_embd_out(m.get()), (uint32_t) (E * HC));
    const int64_t T = 6;
    struct row {
        bool masked;
        std::vector<int64_t> shape;
    };
    // Masked, the state is cut to the output rows and flattened to E * HC, and one output leaves
    // one row. Unmasked, it keeps all T tokens with the streams as a dimension of their own.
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
            // Only the last of the six tokens is an output, so the masked and unmasked shapes
            // cannot coincide: one row against six.
            tarn_batch_ext_set_output(b.get(), idx, i == T - 1);
        }
        // Shapes recorded while the context was created are dropped, so the shape checked below
        // belongs to the decode of this batch.
        log.shapes.clear();
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        ASSERT_EQ(log.shapes.count("h_nextn"), 1u);
        EXPECT_EQ(log.shapes["h_nextn"], r.shape);
    }
}

// ---- loading ----

TEST(Deepseek4, LoadTable) {
    struct row {
        const char * what;
        std::function<void(d4_spec &)> edit;
        const char * error;   // null: loads
    };
    // Each row changes one thing in a default spec. The last two put a bad id into the routing
    // table: NEXP is the first id outside [0, 4), and it sits in a single cell (token 17, second
    // expert), so the loader must look at the whole table and not just its first rows. The other
    // one names expert -1 for token 3.
    const std::vector<row> rows = {
        {"short ratio list",
         [](d4_spec & s) {
             // ratio_key replaces the list in the file without changing the layers, so three
             // ratios stand against a larger block count. A list that is too long is accepted, as
             // the later row with seven ratios shows.
             s.ratio_key = {0, 4, 128};
         },
         "DeepSeek-V4 compress_ratios is shorter than block_count"},
        {"sigmoid scoring", [](d4_spec & s) { s.gating = 2; },
         "DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring"},
        {"ratio 8",
         [](d4_spec & s) {
             // Here the layer itself has the unsupported ratio. The list has the right length, so
             // the refusal comes from the value and not from the length check.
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
        d4_spec s;
        r.edit(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "table", &log);
        if (r.error == nullptr) {
            EXPECT_TRUE(m) << log;
        } else {
            EXPECT_FALSE(m);
            // A refused load returns a null model, so the reason can be read only from the
            // captured log. Checking the text makes sure the file failed for the intended reason
            // and not for an unrelated one.
            EXPECT_NE(log.find(r.error), std::string::npos) << log;
        }
    }
}

TEST(Deepseek4, ScaledHeadIsWarnedAbout) {
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled);
        d4_spec s;
        s.output_scale = scaled;
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "scaled", &log);
        ASSERT_TRUE(m) << log;
        // The comparison with scaled covers both directions: the warning appears for a scaled head
        // and is absent for a plain one. In both cases the model has to load, since this is a
        // warning and not a refusal.
        EXPECT_EQ(log.find("this graph multiplies those weights without them") != std::string::npos, scaled);
    }
}

TEST(Deepseek4, LoadedSettings) {
    struct row {
        bool clamp_shexp;
        float want_shexp;
    };
    // When the shared-expert clamp is left out of the spec, the expected value is 0.75, the same
    // as the clamp of the ordinary experts, so the loader falls back to that one instead of
    // leaving the clamp unset.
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
        for (uint32_t il = 0; il < hp.n_layer_all; il++) {
            // Each layer counts as a sliding-window layer whatever its compression ratio, because
            // the raw window is present next to the compressed entries.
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
    // Without the input projection the block cannot be fed, so the model reports no next-n layers.
    // The block still counts in n_layer_all, which stays at 5 in both rows.
    for (const row & r : std::vector<row>{{true, 1}, {false, 0}}) {
        SCOPED_TRACE(r.eh_proj);
        d4_spec s;
        s.n_nextn = 1;
        s.nextn_eh_proj = r.eh_proj;
        // The ratio list covers the four trunk layers and the next-n block after them. With four
        // entries it would be shorter than the block count and the load would be refused.
        s.ratio_key = {0, 4, 128, 0, 0};
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "nextn_probe", &log, true);
        ASSERT_TRUE(m) << log;
        EXPECT_EQ(m->hparams.n_layer_nextn, r.want_nextn);
        EXPECT_EQ(m->hparams.n_layer_all, 5u);
        // Layer 4 is the next-n block. Its window setting is filled in even when the block is not
        // usable, so per-layer settings stay defined up to n_layer_all.
        EXPECT_TRUE(m->hparams.is_swa(4));
    }
}

}   // namespace

}   // namespace deepseek4_tests

// deepseek4's next-n block: fed the trunk's "h_nextn" streams it equals a scalar head (with the
// block's own embeddings, head norm and head, and with the trunk's), and it refuses the files and
// models it cannot run.
namespace deepseek4_mtp_tests {

using namespace d4_test;

namespace {

// One window trunk layer (token-routed) and the next-n block after it.
d4_spec mtp_spec() {
    d4_spec s;
    s.ratios = {0};
    // Two entries, one for the trunk layer and one for the block behind it, both window-only.
    s.ratio_key = {0, 0};
    // One token-routed layer covers layer 0 and stops before the block at index 1. A value of 2
    // would reach the block, which the next-n graph refuses.
    s.n_hash = 1;
    s.n_nextn = 1;
    return s;
}

// The block's input streams: eh_proj [enorm(token row); hnorm(stream row)] for every stream.
std::vector<std::vector<vecd>> mtp_streams(const arch_fixture & f, const std::string & p, const std::string & table,
                                           const std::vector<int32_t> & toks,
                                           const std::vector<std::vector<float>> & h) {
    std::vector<std::vector<vecd>> X;
    for (size_t t = 0; t < toks.size(); t++) {
        // The token row is normalised once and shared by all streams of that token; only the
        // second half of the projection input differs from stream to stream.
        const vecd en = rms_of(row_of(f.at(table), E, toks[t]), &f.at(p + "nextn.enorm.weight"), 1e-6);
        std::vector<vecd> streams;
        for (int64_t k = 0; k < HC; k++) {
            // Stream k is the slice [k * E, (k + 1) * E) of the flat state row, so each h[t] must
            // hold E * HC values in the order the trunk wrote them.
            const vecd hk(h[t].begin() + k * E, h[t].begin() + (k + 1) * E);
            vecd c = en;
            const vecd hn = rms_of(hk, &f.at(p + "nextn.hnorm.weight"), 1e-6);
            // The order of the two halves is fixed by the weights: the first E columns of eh_proj
            // belong to the embedding and the next E to the stream. Swapped halves would have the
            // right size and give wrong results.
            c.insert(c.end(), hn.begin(), hn.end());
            streams.push_back(mat_rows(f.at(p + "nextn.eh_proj.weight"), (size_t) (2 * E), 0, (size_t) E, c));
        }
        X.push_back(streams);
    }
    return X;
}

}   // namespace

TEST(Deepseek4Mtp, HeadFedTheTrunkStreamsEqualsScalarHead) {
    // The first pass lets the block borrow the trunk's embeddings, output norm and head, the
    // second gives it its own. Both have to load as a usable next-n layer.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own embeddings, head norm and head" : "token_embd, output_norm and output");
        d4_spec s = mtp_spec();
        s.nextn_own_head = own;
        const arch_fixture f = d4_fixture(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, own ? "mtp-own" : "mtp", &log, true);
        ASSERT_TRUE(m) << log;
        ASSERT_EQ(m->hparams.n_layer_nextn, 1u);

        const std::vector<int32_t> toks = {5, 17, 42, 63, 0, 9, 33, 21, 8, 50, 11};
        arch_context_ptr trunk = d4_context(m.get(), 64);
        ASSERT_TRUE(trunk);
        // Unmasked, so a state row exists for each of the tokens whatever the output flags are.
        tarn_set_embeddings_nextn(trunk.get(), true, false);
        ASSERT_EQ(decode_rows(trunk.get(), toks, {}, {toks.size()}, NV).size(), toks.size());
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < toks.size(); t++) {
            const float * r = tarn_get_embeddings_nextn_ith(trunk.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            // The E * HC floats are copied out of the context, so the rows stay usable however the
            // trunk context changes its buffers afterwards.
            h.emplace_back(r, r + E * HC);
        }

        // State t is paired with token t + 1, the one that follows it: the state of token 5 goes
        // with 17, that of 17 with 42. The last state has no successor in the list, so an
        // arbitrary token 3 fills its place.
        std::vector<int32_t> next(toks.begin() + 1, toks.end());
        next.push_back(3);
        arch_name_log names;
        arch_context_ptr mtp = d4_context(m.get(), 64, names.options(), TARN_CONTEXT_TYPE_MTP);
        ASSERT_TRUE(mtp);
        names.shapes.clear();
        const std::vector<std::vector<float>> got = decode_mtp_rows(mtp.get(), next, h, NV);
        ASSERT_EQ(got.size(), next.size());

        // The trunk has one layer, blk.0, so the next-n block is blk.1.
        const std::string p = "blk.1.";
        d4_ref_layer lr;
        lr.prefix = p;
        // Matches the routing count of 1 in mtp_spec: the block selects its experts from the state
        // and not from the token id.
        lr.hashed = false;
        lr.norm = own ? p + "nextn.shared_head_norm.weight" : "output_norm.weight";
        lr.head = own ? p + "nextn.shared_head_head.weight" : "output.weight";
        const std::string table = own ? p + "nextn.embed_tokens.weight" : "token_embd.weight";
        // The expected streams are built from the same states h that the tested head was given, so
        // an error in the trunk cannot show up as a difference here.
        const std::vector<vecd> want = d4_layer_reference(f, s, next, mtp_streams(f, p, table, next, h), lr);
        EXPECT_LT(max_abs_diff(got, want), 1e-4);

        // the block hands on its own selected streams for a further step
        ASSERT_EQ(names.shapes.count("h_nextn"), 1u);
        // One flat row of E * HC per token, the same row width the head takes as its input, which
        // is what allows its output to be fed back in.
        EXPECT_EQ(names.shapes["h_nextn"], (std::vector<int64_t>{E * HC, (int64_t) next.size(), 1, 1}));
    }
}

// Both models load; the refusal comes when a next-n context is created. The first row changes the
// file, so the limit is reached through the loader, the second changes the loaded parameters, for
// a width that no fixture file is written with.
TEST(Deepseek4Mtp, RefusedBlocks) {
    struct row {
        const char * what;
        std::function<void(d4_spec &)> edit_file;
        std::function<void(tarn_model &)> edit_model;
        const char * error;
    };
    const std::vector<row> rows = {
        {"token-routed block", [](d4_spec & s) { s.n_hash = 2; }, nullptr,
         "DEEPSEEK4 MTP does not support hash-routed MTP blocks"},
        {"hidden width other than n_embd x hc", nullptr,
         [](tarn_model & m) { m.hparams.n_embd_out_fixed = (uint32_t) (E * HC - E); },
         "DEEPSEEK4 MTP hidden width mismatch"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        d4_spec s = mtp_spec();
        // Each row sets one of the two edits and leaves the other null. Calling an empty
        // std::function throws, so both are tested first.
        if (r.edit_file) {
            r.edit_file(s);
        }
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "mtp-refused", &log, true);
        ASSERT_TRUE(m) << log;
        if (r.edit_model) {
            r.edit_model(*m);
        }
        // Text from loading is dropped, so the message found below has to come from creating the
        // context.
        log.clear();
        EXPECT_FALSE(d4_context(m.get(), 64, {}, TARN_CONTEXT_TYPE_MTP, &log));
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
}

// The block's own head is a plain product too: a scale on it is warned about.
TEST(Deepseek4Mtp, ScaledOwnHeadIsWarnedAbout) {
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled);
        d4_spec s = mtp_spec();
        // The scale belongs to the block's own head tensor, so the block must have one for the
        // flag to matter.
        s.nextn_own_head = true;
        s.nextn_head_scale = scaled;
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "mtp-scaled", &log, true);
        ASSERT_TRUE(m) << log;
        EXPECT_EQ(log.find("this graph multiplies those weights without them") != std::string::npos, scaled);
    }
}

}   // namespace deepseek4_mtp_tests

// deepseek41: compressed keys from chosen source layers (ratios 1 and 2) reused by later layers,
// candidate blocks restricting later indexers, Engram n-gram embeddings, single-pass streams.
// The load refusals, the n-gram hash against a plain scalar one (also over a gap in the cached
// history), the keep and pin inputs, mixed token/embedding micro-batches (and the failed decode of
// one shared with a second sequence), split invariance over 200 tokens, the candidate stage, the
// gathered and masked attention paths and the two process-wide switches (each setting in a child
// process of its own).
namespace deepseek41_tests {

using namespace d41_test;

namespace {

// Node names a context's graphs computed, and the values of the nodes asked for.
struct node_log {
    std::set<std::string> names;
    std::set<std::string> wanted;
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<int64_t>> shapes;
    // Works in two steps. On ask the name is recorded and the answer says whether the data is
    // wanted; the second call, after the tensor is computed, copies it. A node that is not in
    // wanted is therefore seen by name but never read.
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * self = static_cast<node_log *>(user_data);
        const std::string name = t->name;
        if (ask) {
            self->names.insert(name);
            return self->wanted.count(name) != 0;
        }
        // Other types and non-contiguous tensors are passed over without an entry, since the copy
        // below treats the data as one plain run of floats. A test notices this through its count
        // check on values.
        if (self->wanted.count(name) != 0 && t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            // A later graph replaces the value of an earlier one, so after several decodes values
            // and shapes describe the last graph that had the node. names, in contrast, keeps
            // growing over all graphs.
            self->values[name] = std::move(v);
            self->shapes[name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
        }
        // True lets the computation continue after the node has been read.
        return true;
    }
    bool has_prefix(const std::string & p) const {
        for (const std::string & n : names) {
            // rfind with start 0 can match at position 0 alone, which makes it a prefix test
            // without scanning the name.
            if (n.rfind(p, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// A context whose graphs report to nl.
arch_context_ptr logged_context(tarn_model * m, node_log & nl, d41_ctx o = {}) {
    o.cb_eval = node_log::eval;
    // The context keeps a bare pointer to nl, so nl has to outlive it. The tests declare the log
    // before the context, which is then destroyed first.
    o.cb_eval_user_data = &nl;
    return d41_context(m, o);
}

// Each call makes a fresh context, so no cached tokens carry over between the runs being compared.
// A failure to create it gives an empty result, which callers catch by checking the row count
// first.
std::vector<std::vector<float>> run(tarn_model * m, size_t n, const std::vector<size_t> & sizes, d41_ctx o = {}) {
    arch_context_ptr ctx = d41_context(m, o);
    if (!ctx) {
        return {};
    }
    return decode_rows(ctx.get(), d41_tokens(n), {}, sizes, NV);
}

double magnitude(const std::vector<std::vector<float>> & a) {
    double mag = 0.0;
    for (const auto & r : a) {
        for (float v : r) {
            mag = std::max(mag, (double) std::fabs(v));
        }
    }
    return mag;
}

std::string self_exe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink does not terminate the buffer, so its return value supplies the length. A failure
    // gives an empty string.
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

// ---- an independent scalar n-gram hash ----

// The ids of one Engram layer for tokens with positions and embedding flags; hist as the input
// gives it (n - 1 ids per token, oldest first, -1 unknown).
std::vector<int32_t> ref_hash(const tarn_hparams & hp, const std::vector<int32_t> & map,
                              const std::vector<int32_t> & tok, const std::vector<int32_t> & pos,
                              const std::vector<bool> & embd, const std::vector<int32_t> & hist, uint32_t layer) {
    // For n = 3 and two heads, e is (3 - 1) * 2 = 4 ids per token and layer: order 1 has no heads,
    // orders 2 and 3 have two each. layer counts the Engram layers from 0 and is not the block
    // index.
    const uint32_t n = hp.ple_ngram_size;
    const uint32_t heads = hp.ple_heads_per_ngram;
    const uint32_t e = (n - 1) * heads;
    const int64_t pad = map[hp.engram_pad_token_id];
    std::vector<int32_t> out;
    for (size_t i = 0; i < tok.size(); i++) {
        // the n-gram, newest first
        std::vector<int64_t> g;
        // A token stands for itself only if its row is not an embedding, its id lies in the map
        // and the map has an entry for it. In all other cases the pad takes its place.
        const bool own = !embd[i] && tok[i] >= 0 && tok[i] < (int32_t) map.size() && map[(size_t) tok[i]] != -1;
        g.push_back(own ? map[(size_t) tok[i]] : pad);
        // Once set, this stays set for the token: a gap at one distance turns every farther
        // distance into the pad as well, even where the history holds a token there.
        bool broken = false;
        for (uint32_t d = 1; d < n; d++) {
            // The history is stored oldest first and read newest first: for n = 3, distance 1
            // reads slot 1 of the token's pair and distance 2 reads slot 0.
            const int32_t t = hist[i * (n - 1) + (n - 1 - d)];
            // The position test covers the start of a sequence: at position 1 a distance of 2
            // would lie before position 0.
            broken = broken || pos[i] < (int32_t) d || t < 0 || t >= (int32_t) map.size() || map[(size_t) t] == -1;
            g.push_back(broken ? pad : map[(size_t) t]);
        }
        uint64_t h = 0;
        for (uint32_t order = 1; order <= n; order++) {
            // The hash is carried on from order to order, so the order-3 hash is the order-2 hash
            // with one more term. Each layer has n multipliers of its own: for n = 3, layer 1 uses
            // indices 3 to 5.
            h ^= (uint64_t) g[order - 1] * hp.ple_layer_multipliers[layer * n + order - 1];
            if (order == 1) {
                continue;
            }
            for (uint32_t t = 0; t < heads; t++) {
                // Index of the head over all layers. With e = 4 and two heads per order, layer 1,
                // order 3, t = 1 gives 1 * 4 + 1 * 2 + 1 = 7.
                const uint32_t j = layer * e + (order - 2) * heads + t;
                // The remainder picks a bucket within the head, and the offset moves it to the
                // head's own range of rows in the shared table.
                out.push_back((int32_t) (h % hp.ple_head_vocab_sizes[j]) + (int32_t) hp.ple_head_offsets[j]);
            }
        }
    }
    return out;
}

tarn_hparams hash_hparams() {
    tarn_hparams hp;
    hp.ple_ngram_size = 3;
    hp.ple_heads_per_ngram = 2;
    // Has to equal (n-gram size - 1) * heads per n-gram, here 2 * 2. The arrays below hold two
    // layers of it: 8 heads and 2 * 3 = 6 multipliers.
    hp.ple_n_heads = 4;
    hp.engram_pad_token_id = 0;
    uint32_t off = 0;
    for (size_t j = 0; j < 8; j++) {
        // Offsets are the running sum of the bucket counts, so the ranges of the heads follow each
        // other without overlap. Counts of 5, 7, 9 and 11 give 0, 5, 12 and 21.
        hp.ple_head_offsets[j] = off;
        hp.ple_head_vocab_sizes[j] = d41_buckets(j);
        off += d41_buckets(j);
    }
    for (size_t j = 0; j < 6; j++) {
        hp.ple_layer_multipliers[j] = d41_mult(j);
    }
    return hp;
}

// Owns the arrays that ub points into. The pointers refer to this very object, so it has to stay
// alive while ub is in use, and a copy's ub would still point at the source.
struct ubatch_data {
    std::vector<int32_t> tok, pos, seq;
    std::vector<int32_t> n_seq;
    std::vector<tarn_seq_id *> seq_ptr;
    std::vector<int8_t> type;
    tarn_ubatch ub;
    ubatch_data(const std::vector<int32_t> & t, const std::vector<int32_t> & p, const std::vector<bool> & embd) :
        tok(t), pos(p), seq(t.size(), 0), n_seq(t.size(), 1) {
        for (auto & s : seq) {
            // Takes addresses of elements of seq, which is already at its full size and must not
            // be resized afterwards.
            seq_ptr.push_back(&s);
        }
        ub.n_tokens = (uint32_t) t.size();
        ub.token = tok.data();
        ub.pos = pos.data();
        ub.n_seq_id = n_seq.data();
        ub.seq_id = seq_ptr.data();
        bool mixed = false;
        for (bool b : embd) {
            type.push_back(b ? 1 : 0);
            mixed = mixed || b;
        }
        // A batch of plain tokens has no type array at all, so code reading it has to treat null
        // as meaning that all rows are tokens.
        ub.type = mixed ? type.data() : nullptr;
    }
};

// ---- hand-built batches and the Engram input of the last graph ----

// Row i of the embedding entries: a fixed pattern of width E.
std::vector<float> embd_entry(size_t i) {
    // The values depend on i and the column alone, so entry i gets the same row however the
    // entries are divided into batches.
    std::vector<float> r((size_t) E);
    for (size_t c = 0; c < r.size(); c++) {
        r[c] = 0.5f * std::sin((float) (i * 31 + c));
    }
    return r;
}

// Decodes entries of sequence 0 at positions from `from` on, in batches of the given sizes, every
// entry an output: a token, or (where embd is set) an embedding row. All rows' logits, empty when a
// decode fails.
std::vector<std::vector<float>> decode_entries(tarn_context * ctx, const std::vector<int32_t> & tok,
                                               const std::vector<bool> & embd, tarn_pos from,
                                               const std::vector<size_t> & sizes) {
    // All rows are built before the first batch and live until the function returns, so the
    // pointers given to the batch stay valid through each decode.
    std::vector<std::vector<float>> data;
    for (size_t i = 0; i < tok.size(); i++) {
        data.push_back(embd_entry(i));
    }
    std::vector<std::vector<float>> rows;
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    size_t at = 0;
    for (size_t n : sizes) {
        // One batch object serves all chunks; without clearing it, the entries of the previous
        // chunk would be decoded again.
        tarn_batch_ext_clear(b.get());
        for (size_t i = at; i < at + n; i++) {
            const int32_t idx = embd[i] ? tarn_batch_ext_add_embd(b.get(), 0, {data[i].data(), 1, data[i].size()})
                                        : tarn_batch_ext_add_token(b.get(), 0, tok[i]);
            // Positions follow the index over all entries, not the index within the chunk, so a
            // later chunk continues the sequence where the previous one ended.
            const tarn_pos p = from + (tarn_pos) i;
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
                return {};
            }
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        if (tarn_process(ctx, 1, b.get()) != 0) {
            return {};
        }
        for (size_t i = 0; i < n; i++) {
            // Logits are indexed within the current batch. As all entries are outputs, output i is
            // entry at + i.
            const float * r = tarn_get_logits_ith(ctx, (int32_t) i);
            if (r == nullptr) {
                return {};
            }
            rows.emplace_back(r, r + NV);
        }
        at += n;
    }
    return rows;
}

// The Engram input object of the context's last graph.
const llm_graph_input_dsv41 * last_dsv41_input(const tarn_context * ctx) {
    // Null when no graph has been built yet, and also, further down, when the last graph had no
    // such input. The pointer is borrowed from the context's result and should not be kept past
    // the next decode.
    if (ctx->gf_res_last == nullptr) {
        return nullptr;
    }
    for (const llm_graph_input_ptr & in : ctx->gf_res_last->inputs) {
        if (const auto * d = dynamic_cast<const llm_graph_input_dsv41 *>(in.get())) {
            return d;
        }
    }
    return nullptr;
}

// The n - 1 history ids of each token (oldest first) from the tokens the cache holds by position.
std::vector<int32_t> history_of(const std::map<tarn_pos, int32_t> & held, const std::vector<int32_t> & pos,
                                uint32_t n) {
    std::vector<int32_t> hist;
    for (int32_t p : pos) {
        for (uint32_t j = 0; j + 1 < n; j++) {
            // For n = 3 and position 10 this looks up positions 8 and then 9; for n = 4 it looks
            // up 7, 8 and 9. A position that is not held gives -1.
            const auto it = held.find(p - (int32_t) (n - 1) + (int32_t) j);
            hist.push_back(it != held.end() ? it->second : -1);
        }
    }
    return hist;
}

// The Engram projections "engram_kv" of the last graph (layers 1 and 4) equal those of the table
// rows the scalar hash names for these tokens, so every id is checked whichever input form the
// graph took.
void expect_engram_rows(const node_log & nl, const arch_fixture & f, const tarn_hparams & hp,
                        const std::vector<int32_t> & tok, const std::vector<int32_t> & pos,
                        const std::vector<bool> & embd, const std::vector<int32_t> & hist) {
    const std::vector<int32_t> map = d41_token_map();
    const std::vector<float> & table = f.weights.at("per_layer_token_embd.weight");
    const int64_t e = hp.ple_n_heads;
    // K is the width of the table rows of all heads joined together, PDIM values for each of the e
    // heads. O is the width of the projection's output.
    const int64_t K = PDIM * e;
    const int64_t O = E * (HC + 1);
    // The hash numbers the Engram layers 0 and 1 while the tensors carry block numbers, so a
    // indexes the hash and layers[a] the names.
    const uint32_t layers[] = {1, 4};
    for (uint32_t a = 0; a < 2; a++) {
        const std::string name = "engram_kv-" + std::to_string(layers[a]);
        SCOPED_TRACE(name);
        ASSERT_EQ(nl.values.count(name), 1u);
        const std::vector<float> & got = nl.values.at(name);
        ASSERT_EQ(got.size(), (size_t) O * tok.size());
        const std::vector<float> & w = f.weights.at("blk." + std::to_string(layers[a]) + ".engram_kv.weight");
        const std::vector<int32_t> ids = ref_hash(hp, map, tok, pos, embd, hist, a);
        double err = 0.0;
        for (size_t t = 0; t < tok.size(); t++) {
            std::vector<double> rows((size_t) K);
            for (int64_t c = 0; c < K; c++) {
                // Column c of the joined input belongs to head c / PDIM and is column c % PDIM of
                // the table row which that head's id names.
                rows[(size_t) c] = table[(size_t) (ids[t * (size_t) e + (size_t) (c / PDIM)] * PDIM + c % PDIM)];
            }
            for (int64_t o = 0; o < O; o++) {
                double acc = 0.0;
                for (int64_t c = 0; c < K; c++) {
                    // A plain matrix product with the weight stored as O rows of K values. A wrong
                    // id would fetch a different table row and so shift the projection.
                    acc += (double) w[(size_t) (o * K + c)] * rows[(size_t) c];
                }
                // The worst deviation over all tokens and outputs is kept, so one bad id in one
                // head is enough to fail.
                err = std::max(err, std::fabs(acc - (double) got[t * (size_t) O + (size_t) o]));
            }
        }
        EXPECT_LT(err, 1e-5);
    }
}

}   // namespace

// ---- loading ----

TEST(Deepseek41, LoadRefusalsAndAcceptedFiles) {
    struct row {
        const char * what;
        std::function<void(d41_spec &)> edit;
        std::string message;   // empty: loads
    };
    const std::vector<row> rows = {
        {"kv source of ratio 0",
         [](d41_spec & s) {
             // Layer 0 has no compression, so it has no entries it could offer to later layers.
             s.kv_sources = {0, 1, 3};
         },
         "DeepSeek-V4.1 source layer 0 has compress ratio 0"},
        {"compressed before any kv source",
         [](d41_spec & s) {
             // A layer can take entries from itself or from an earlier layer. With the first
             // source at layer 2, the compressed layer 1 has nothing to read.
             s.kv_sources = {2, 3};
             s.idx_sources = {2, 3, 4};
             s.ple_layers = {};
         },
         "DeepSeek-V4.1 layer 1: ratio 1 without a matching kv/index source"},
        {"index source before kv source",
         [](d41_spec & s) {
             // Layer 2 makes new entries, but the latest index source at or before it is layer 1,
             // which goes with the older entries. An index must match the entries it selects from.
             s.kv_sources = {1, 2, 3};
             s.idx_sources = {1, 3, 4};
         },
         "DeepSeek-V4.1 layer 2: ratio 1 without a matching kv/index source"},
        {"ratio 3",
         [](d41_spec & s) {
             // Layer 1 is listed as its own key and index source, so nothing is missing from the
             // source lists and the refusal comes down to the ratio.
             s.ratios = {0, 3};
             s.kv_sources = {1};
             s.idx_sources = {1};
             s.cand_src = -1;
             s.ple_layers = {1};
         },
         "DeepSeek-V4.1 layer 1: ratio 3 without a matching kv/index source"},
        {"nine multipliers",
         [](d41_spec & s) {
             // Three Engram layers with n-gram order 3 make 3 * 3 = 9 multipliers.
             s.ple_layers = {1, 2, 4};
         },
         "DeepSeek-V4.1 engram metadata is inconsistent"},
        {"66 heads",
         [](d41_spec & s) {
             // Order 2 leaves one order with heads, so two Engram layers of 33 heads make 66.
             s.ngram = 2;
             s.heads_per_ngram = 33;
         },
         "DeepSeek-V4.1 engram metadata is inconsistent"},
        {"too few table rows", [](d41_spec & s) { s.extra_rows = -1; }, "too few for the Engram heads"},
        {"candidate source -1 without its sizes",
         [](d41_spec & s) {
             // With the candidate stage turned off its size keys are not needed, so their absence
             // must not stop the load.
             s.cand_src = -1;
             s.cand_keys = false;
         },
         ""},
        {"no candidate keys at all",
         [](d41_spec & s) {
             s.cand_src = -2;
             s.cand_keys = false;
         },
         ""},
        {"no engram layers", [](d41_spec & s) { s.ple_layers = {}; }, ""},
        {"spare table rows", [](d41_spec & s) { s.extra_rows = 5; }, ""},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        d41_spec s;
        r.edit(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d41_fixture(s), dir, "load", &log);
        if (!r.message.empty()) {
            EXPECT_FALSE(m);
            EXPECT_NE(log.find(r.message), std::string::npos) << log;
            // The checks below dereference the model, which is null for a refused file.
            continue;
        }
        ASSERT_TRUE(m) << log;
        const auto * d = dynamic_cast<const tarn_model_deepseek41 *>(m.get());
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->is_dsa());
        EXPECT_EQ(d->hparams.n_embd_out(), (uint32_t) E);
        if (s.cand_src < 0) {
            // Turned off explicitly or never mentioned in the file, the candidate stage ends up
            // with the same value, -1, so later code has one case to test for.
            EXPECT_EQ(d->hparams.indexer_candidate_source_layer, -1);
        }
        // Without Engram layers neither the table nor the projections may be created, and a head
        // count of 0 is what tells the rest of the model.
        if (s.ple_layers.empty()) {
            EXPECT_EQ(d->hparams.ple_n_heads, 0u);
            EXPECT_EQ(d->per_layer_tok_embd, nullptr);
            for (const auto & l : d->dl41) {
                EXPECT_EQ(l.engram_kv, nullptr);
                EXPECT_EQ(l.engram_gate, nullptr);
            }
        } else {
            ASSERT_NE(d->per_layer_tok_embd, nullptr);
            int64_t R = 0;
            for (size_t j = 0; j < 8; j++) {
                R += d41_buckets(j);
            }
            // The heads need R rows in total. A file with more rows keeps them all in the tensor,
            // while one row less was refused above.
            EXPECT_EQ(d->per_layer_tok_embd->ne[1], R + s.extra_rows);
        }
    }
}

TEST(Deepseek41, SourceMapsAndMtpRefusal) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d41_fixture({}), dir, "maps");
    ASSERT_TRUE(m);
    const auto * d = dynamic_cast<const tarn_model_deepseek41 *>(m.get());
    ASSERT_NE(d, nullptr);
    // Source layer for each layer, -1 where there is no compression. Layers 4 and 5 read the
    // entries of layer 3, but layer 5 takes its selection from layer 4, which is why the two maps
    // are kept apart.
    const std::vector<int32_t> kv = {-1, 1, 1, 3, 3, 3};
    const std::vector<int32_t> idx = {-1, 1, 1, 3, 4, 4};
    for (size_t il = 0; il < kv.size(); il++) {
        EXPECT_EQ(d->dsv41_kv_src[il], kv[il]) << il;
        EXPECT_EQ(d->dsv41_idx_src[il], idx[il]) << il;
    }
    EXPECT_EQ(d->dl[1].comp_gate, nullptr);   // ratio 1: no gate
    EXPECT_NE(d->dl[3].comp_gate, nullptr);
    EXPECT_EQ(d->dl[2].comp_kv, nullptr);
    // Layer 4 selects anew among entries made by layer 3, so it has its own indexer query weights
    // but no indexer key weights.
    EXPECT_EQ(d->dl41[4].idx_attn_k, nullptr);
    EXPECT_NE(d->dl[4].idx_q_b, nullptr);
    // Only the model and the graph type are filled in, so the refusal has to come before
    // build_graph uses any other field.
    llm_graph_params p;
    p.model = m.get();
    p.gtype = LLM_GRAPH_TYPE_MTP;
    try {
        (void) d->build_graph(p);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "DeepSeek-V4.1 has no MTP graph: its DSpark draft is a separate DFLASH NABF file, "
                               "used with --spec-type draft-dspark");
    }
}

// ---- Engram hashing and the input ----

TEST(Deepseek41, EngramHashMatchesScalarReference) {
    const tarn_hparams hp = hash_hparams();
    const std::vector<int32_t> map = d41_token_map();
    // The hash under test takes unsigned map entries, so the -1 of an unmapped token becomes the
    // largest 32-bit value.
    std::vector<uint32_t> umap(map.begin(), map.end());
    struct row {
        const char * what;
        std::vector<int32_t> tok, pos;
        std::vector<bool> embd;
        std::vector<int32_t> hist;
    };
    // hist holds two ids per token, oldest first. In the first row, token 1 has {-1, 11} and token
    // 2 has {11, 48}: the history fills up from the newest side.
    const std::vector<row> rows = {
        {"start of a sequence", {11, 48, 21}, {0, 1, 2}, {false, false, false}, {-1, -1, -1, 11, 11, 48}},
        {"unmapped tokens", {5, 18, 9}, {7, 8, 9}, {false, false, false}, {3, 4, 4, 5, 5, 18}},
        {"embedding rows", {12, 0, 30}, {3, 4, 5}, {false, true, false}, {1, 2, 2, 12, 12, 7}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        ubatch_data ud(r.tok, r.pos, r.embd);
        for (uint32_t a = 0; a < 2; a++) {
            std::vector<int32_t> got(r.tok.size() * 4);
            dsv41_engram_hash(hp, umap, ud.ub, r.hist, a, got.data());
            EXPECT_EQ(got, ref_hash(hp, map, r.tok, r.pos, r.embd, r.hist, a));
        }
    }
    // position 0: every order hashes with pads; orders 2 and 3, two heads each, in that order
    ubatch_data one({11}, {0}, {false});
    // This case is worked out by hand without ref_hash, so a misreading shared by the hash and its
    // scalar copy would still be caught.
    std::vector<int32_t> got(4);
    dsv41_engram_hash(hp, umap, one.ub, {-1, -1}, 0, got.data());
    const uint64_t c0 = (uint64_t) map[11], pad = (uint64_t) map[0];
    // Multiplication binds before the exclusive or: the token times its multiplier, combined with
    // the pad times the next one.
    const uint64_t h2 = c0 * hp.ple_layer_multipliers[0] ^ pad * hp.ple_layer_multipliers[1];
    const uint64_t h3 = h2 ^ pad * hp.ple_layer_multipliers[2];
    // The bucket counts of the first four heads are 5, 7, 9 and 11, which places them at offsets
    // 0, 5, 12 and 21. The first two heads use the order-2 hash, the last two the order-3 hash.
    const std::vector<int32_t> want = {(int32_t) (h2 % 5), (int32_t) (5 + h2 % 7), (int32_t) (12 + h3 % 9),
                                       (int32_t) (21 + h3 % 11)};
    EXPECT_EQ(got, want);
}

TEST(Deepseek41, KeepMaskMarksEmbeddingRows) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d41_fixture({}), dir, "keep");
    ASSERT_TRUE(m);
    const auto * d = dynamic_cast<const tarn_model_deepseek41 *>(m.get());
    ASSERT_NE(d, nullptr);
    host_tensors ht;
    llm_graph_input_dsv41 in(*d, nullptr);
    // The mask is the only tensor this input object is given, one value per token, so set_input
    // runs here without any graph around it.
    in.engram_keep = ht.add(NABLA_TYPE_F32, 1, 1, 4);
    ht.alloc();
    // The all-token batch comes second on purpose: the zeros left by the first batch have to be
    // overwritten with ones, although this batch has no type array to read.
    for (const std::vector<bool> & embd :
         std::vector<std::vector<bool>>{{false, true, false, true}, {false, false, false, false}}) {
        ubatch_data ud({3, 0, 5, 0}, {0, 1, 2, 3}, embd);
        in.set_input(&ud.ub);
        const std::vector<float> k = read_tensor<float>(in.engram_keep);
        for (size_t i = 0; i < embd.size(); i++) {
            EXPECT_EQ(k[i], embd[i] ? 0.0f : 1.0f) << i;
        }
    }
}

TEST(Deepseek41, HostGatherMatchesPlainGatherOnOneAndManyThreads) {
    const int64_t w = 64;
    // The small size is expected to stay on one thread and the large one to be shared among
    // several, so both ways through the gather are compared with the same plain loop.
    for (const int64_t n : {int64_t(16), int64_t(40000)}) {
        SCOPED_TRACE(n);
        host_tensors ht;
        struct nabla_tensor * tab = ht.add(NABLA_TYPE_F16, w, 1000);
        ht.alloc();
        std::vector<nabla_fp16_t> v((size_t) (w * 1000));
        for (size_t i = 0; i < v.size(); i++) {
            // Gives values from -1 to just under 1 in steps of 0.002, scattered over the table, so
            // a wrong row or column is very likely to show.
            v[i] = nabla_fp32_to_fp16((float) ((i * 2654435761u) % 1000) / 500.0f - 1.0f);
        }
        nabla_backend_tensor_set(tab, v.data(), 0, v.size() * sizeof(nabla_fp16_t));
        std::vector<int32_t> ids((size_t) n);
        for (int64_t i = 0; i < n; i++) {
            // 7919 shares no factor with 1000, so the ids jump about (0, 919, 838, ...) and reach
            // all 1000 rows before they repeat.
            ids[(size_t) i] = (int32_t) ((i * 7919) % 1000);
        }
        std::vector<float> got((size_t) (n * w));
        host_gather_rows(tab, ids.data(), n, got.data());
        for (int64_t i = 0; i < n; i++) {
            for (int64_t c = 0; c < w; c++) {
                // Compared with the stored half-precision value converted back, not with the float
                // it was made from, so the equality can be exact.
                ASSERT_EQ(got[(size_t) (i * w + c)], nabla_fp16_to_fp32(v[(size_t) (ids[(size_t) i] * w + c)]));
            }
        }
        EXPECT_EQ(gather_rows_host_threads(w, n) > 1, n > 16);
    }
}

TEST(Deepseek41, GapInCachedHistoryPadsThatDistanceAndEveryFartherOne) {
    // ten tokens cached, a range removed from the window, then tokens 10 and 11 in one batch
    struct gap_case {
        const char * what;
        uint32_t ngram;
        tarn_pos p0, p1;
    };
    // [p0, p1) is removed. In the second case token 10 looks back at positions 7, 8 and 9 with 8
    // missing: distance 1 counts, distance 2 is a pad, and distance 3 has to be a pad too although
    // position 7 is still held.
    const std::vector<gap_case> cases = {
        {"order 3, two back", 3, 8, 9},
        {"order 4, two back with three back held", 4, 8, 9},
        {"order 4, three back", 4, 7, 8},
        {"order 4, two positions", 4, 7, 9},
    };
    const std::vector<int32_t> toks = d41_tokens(12);
    for (const gap_case & c : cases) {
        SCOPED_TRACE(c.what);
        d41_spec s;
        s.ngram = c.ngram;
        const arch_fixture f = d41_fixture(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "gap", &log);
        ASSERT_TRUE(m) << log;
        node_log nl;
        nl.wanted = {"engram_kv-1", "engram_kv-4"};
        arch_context_ptr ctx = logged_context(m.get(), nl);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(decode_rows(ctx.get(), toks, {}, {10}, NV).size(), 10u);
        auto * mem = dynamic_cast<tarn_kv_cache_dsv4 *>(tarn_get_memory(ctx.get()));
        ASSERT_NE(mem, nullptr);
        // The range is removed from the raw window alone, which leaves a hole below the newest
        // token. The position check that follows confirms that position 10 is still the next one.
        ASSERT_TRUE(mem->get_raw()->seq_rm(0, c.p0, c.p1));
        ASSERT_EQ(mem->seq_pos_max(0), 9);
        std::map<tarn_pos, int32_t> held;
        // Tokens 10 and 11 are entered as held because they are in the batch itself: token 11
        // finds token 10 at distance 1 without the cache.
        for (tarn_pos p = 0; p < 12; p++) {
            if (p < c.p0 || p >= c.p1) {
                held[p] = toks[(size_t) p];
            }
        }
        const std::vector<int32_t> tok = {toks[10], toks[11]};
        const std::vector<int32_t> pos = {10, 11};
        const std::vector<int32_t> hist = history_of(held, pos, c.ngram);
        // Makes sure the chosen range really hits the history of one of the two tokens; otherwise
        // the case would test an unbroken n-gram.
        ASSERT_NE(std::find(hist.begin(), hist.end(), -1), hist.end());
        ASSERT_EQ(decode_rows(ctx.get(), tok, pos, {2}, NV).size(), 2u);
        // The log keeps the last value of a node, so this sees the decode of tokens 10 and 11 and
        // not that of the first ten.
        expect_engram_rows(nl, f, m->hparams, tok, pos, {false, false}, hist);
    }
}

TEST(Deepseek41, MixedMicroBatchMatchesSeparateMicroBatches) {
    const arch_fixture f = d41_fixture({});
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mixed", &log);
    ASSERT_TRUE(m) << log;
    const std::vector<int32_t> toks = d41_tokens(12);
    std::vector<bool> embd(12, false);
    // Two neighbouring embedding rows and a single one. Token 6 then has no usable history at all,
    // and for token 10 the row at position 9 hides the token held at position 8.
    embd[4] = embd[5] = embd[9] = true;

    node_log nl;
    nl.wanted = {"engram_gate-1", "engram_gate-4", "engram_kv-1", "engram_kv-4"};
    arch_context_ptr mixed = logged_context(m.get(), nl);
    ASSERT_TRUE(mixed);
    const auto a = decode_entries(mixed.get(), toks, embd, 0, {12});
    ASSERT_EQ(a.size(), 12u);

    // one micro-batch with a keep mask; the embedding rows hash from pads and their gates are 0
    const llm_graph_input_dsv41 * in = last_dsv41_input(mixed.get());
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in->engram_keep, nullptr);
    std::map<tarn_pos, int32_t> held;
    std::vector<int32_t> pos;
    for (size_t i = 0; i < 12; i++) {
        // An embedding row has no token id, so later tokens find -1 there and hash with pads from
        // that distance on.
        held[(tarn_pos) i] = embd[i] ? -1 : toks[i];
        pos.push_back((int32_t) i);
    }
    expect_engram_rows(nl, f, m->hparams, toks, pos, embd, history_of(held, pos, 3));
    for (const char * name : {"engram_gate-1", "engram_gate-4"}) {
        ASSERT_EQ(nl.values.count(name), 1u) << name;
        const std::vector<float> & g = nl.values[name];
        ASSERT_EQ(g.size(), (size_t) (HC * 12));
        for (size_t i = 0; i < 12; i++) {
            for (int64_t h = 0; h < HC; h++) {
                const float v = g[i * HC + (size_t) h];
                // An exact 0 means the row receives nothing from the Engram table, while the
                // strictly positive gates of the token rows show that the mask does not blank the
                // whole batch.
                if (embd[i]) {
                    EXPECT_EQ(v, 0.0f) << name << " row " << i;
                } else {
                    EXPECT_GT(v, 0.0f) << name << " row " << i;
                }
            }
        }
    }

    // the same rows as token-only and embedding-only micro-batches
    arch_context_ptr split = d41_context(m.get(), {});
    ASSERT_TRUE(split);
    // The sizes follow the pattern of the rows: tokens 0 to 3, embeddings 4 and 5, tokens 6 to 8,
    // embedding 9, tokens 10 and 11. No chunk is mixed, so this run never needs the keep mask.
    const auto b = decode_entries(split.get(), toks, embd, 0, {4, 2, 3, 1, 2});
    ASSERT_EQ(b.size(), 12u);
    const double mag = magnitude(b);
    EXPECT_GT(mag, 1e-3);
    EXPECT_LT(max_abs_diff(a, b), 1e-4 * std::max(1.0, mag));
}

TEST(Deepseek41, Deepseek4StillRefusesMixedBatches) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d4_test::d4_fixture({}), dir, "d4mixed");
    ASSERT_TRUE(m);
    arch_context_ptr ctx = d4_test::d4_context(m.get(), 64);
    ASSERT_TRUE(ctx);
    tarn_log_capture cap;
    // decode_entries returns no rows when a step fails, so the empty result stands for the
    // refusal. The log lines then tell it apart from other failures.
    EXPECT_TRUE(decode_entries(ctx.get(), d41_tokens(4), {false, true, false, false}, 0, {4}).empty());
    bool refused = false;
    for (const std::string & l : cap.lines()) {
        refused = refused || l.find("does not support batches mixing token and embedding entries") != std::string::npos;
    }
    EXPECT_TRUE(refused);
}

// A mixed micro-batch whose entries also belong to a second sequence would need coupled raw
// writes of embedding rows: the decode fails with an error line, and the context, untouched,
// decodes the next plain batch as a fresh one does.
TEST(Deepseek41, SharedMixedBatchFailsTheDecodeOnly) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(d41_fixture({}), dir, "sharedmixed", &log);
    ASSERT_TRUE(m) << log;
    d41_ctx o;
    // Entries are shared between sequences 0 and 1 below, so the context needs room for both.
    o.n_seq_max = 2;
    arch_context_ptr ctx = d41_context(m.get(), o);
    ASSERT_TRUE(ctx);

    const std::vector<float> row = embd_entry(1);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    const int32_t it = tarn_batch_ext_add_token(b.get(), 0, d41_tokens(1)[0]);
    const int32_t ie = tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, row.size()});
    ASSERT_GE(it, 0);
    ASSERT_GE(ie, 0);
    for (int32_t idx : {it, ie}) {
        // The entry's index in the batch doubles as its position, the token first and the
        // embedding row after it.
        const tarn_pos p = idx;
        ASSERT_TRUE(tarn_batch_ext_add_seq(b.get(), idx, 1));
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    {
        tarn_log_capture cap;
        EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
        bool reported = false;
        for (const std::string & l : cap.lines()) {
            reported = reported || l.find("mixed token/embd ubatch is not supported here") != std::string::npos;
        }
        EXPECT_TRUE(reported);
    }
    // -1 means that a sequence holds nothing. Neither of the two may keep cells from the failed
    // decode, or positions starting at 0 would clash with them in the next batch.
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), -1);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 1), -1);

    const std::vector<bool> plain(4, false);
    const auto a = decode_entries(ctx.get(), d41_tokens(4), plain, 0, {4});
    ASSERT_EQ(a.size(), 4u);
    arch_context_ptr fresh = d41_context(m.get(), o);
    ASSERT_TRUE(fresh);
    const auto r = decode_entries(fresh.get(), d41_tokens(4), plain, 0, {4});
    ASSERT_EQ(r.size(), 4u);
    // Exact equality is asked for: both contexts run the same model, options and batch, so any
    // difference would be state left behind by the failed decode.
    EXPECT_EQ(max_abs_diff(a, r), 0.0);
}

// ---- end to end ----

TEST(Deepseek41, OneMicroBatchChunksOf64AndSingleTokensAgreeOver200Tokens) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(d41_fixture({}), dir, "split", &log);
    ASSERT_TRUE(m) << log;
    // The three splits are one micro-batch of 200, then 64, 64, 64 and 8, then 200 single tokens.
    // The last makes each 2-row entry span two graphs.
    const auto a = run(m.get(), 200, {200});
    const auto b = run(m.get(), 200, d41_chunks(200, 64));
    const auto c = run(m.get(), 200, d41_chunks(200, 1));
    ASSERT_EQ(a.size(), 200u);
    ASSERT_EQ(b.size(), 200u);
    ASSERT_EQ(c.size(), 200u);
    const double mag = magnitude(a);
    EXPECT_GT(mag, 1e-3);
    EXPECT_LT(max_abs_diff(a, b), 1e-4 * std::max(1.0, mag));
    EXPECT_LT(max_abs_diff(a, c), 1e-4 * std::max(1.0, mag));
}

TEST(Deepseek41, SourcesEntriesWindowOnlyLayersAndEmbeddingBatches) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d41_fixture({}), dir, "nodes");
    ASSERT_TRUE(m);
    {
        // a ratio-1 source makes one entry per row; its gate is absent
        node_log nl;
        nl.wanted = {"comp_entries-1", "comp_entries-3"};
        arch_context_ptr ctx = logged_context(m.get(), nl);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(decode_rows(ctx.get(), d41_tokens(20), {}, {20}, NV).size(), 20u);
        ASSERT_EQ(nl.shapes.count("comp_entries-1"), 1u);
        // An entry carries the attention key and the indexer key side by side, hence the width DK
        // + IK.
        EXPECT_EQ(nl.shapes["comp_entries-1"][0], DK + IK);
        EXPECT_EQ(nl.shapes["comp_entries-1"][2], 20);
        // Layer 3 has ratio 2, so the same 20 tokens give 10 entries.
        EXPECT_EQ(nl.shapes["comp_entries-3"][2], 10);
        EXPECT_FALSE(nl.has_prefix("comp_state_kv-2"));   // layer 2 reuses layer 1's entries
        // Layer 2 also takes over the selection of layer 1, so it computes no scores, whereas
        // layer 4 is an index source and does.
        EXPECT_FALSE(nl.has_prefix("idx_score-2"));
        EXPECT_TRUE(nl.has_prefix("idx_score-4"));
        EXPECT_TRUE(nl.has_prefix("engram_out-1"));
        EXPECT_TRUE(nl.has_prefix("engram_out-4"));
    }
    {
        // embeddings only: no Engram inputs or blocks
        node_log nl;
        arch_context_ptr ctx = logged_context(m.get(), nl);
        ASSERT_TRUE(ctx);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        std::vector<std::vector<float>> rows(6, std::vector<float>((size_t) E));
        for (size_t i = 0; i < rows.size(); i++) {
            for (size_t c = 0; c < rows[i].size(); c++) {
                rows[i][c] = std::sin((float) (i * 31 + c));
            }
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[i].data(), 1, rows[i].size()});
            ASSERT_GE(idx, 0);
            const tarn_pos p = (tarn_pos) i;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        // Engram rows are looked up by token id. A batch without any token has none, so the nodes
        // are left out of the graph altogether.
        EXPECT_FALSE(nl.has_prefix("engram"));
        EXPECT_TRUE(std::isfinite(tarn_get_logits_ith(ctx.get(), 5)[0]));
    }
}

TEST(Deepseek41, LayerWithNoVisibleEntryAttendsTheWindowOnly) {
    // other compressor key weights change nothing while no 2-row entry is complete (token 0) and
    // change every later token
    d41_spec s;
    // Layer 1 makes the 2-row entries and layer 2 reuses them. Candidates and Engram are switched
    // off, so the compressor weights are the one thing that differs between the two models.
    s.ratios = {0, 2, 2};
    s.kv_sources = {1};
    s.idx_sources = {1};
    s.cand_src = -1;
    s.ple_layers = {};
    d41_spec s2 = s;
    s2.comp_seed = 14;
    model_dir dir;
    arch_model_ptr m1 = load_arch_fixture_quiet(d41_fixture(s), dir, "vis1");
    arch_model_ptr m2 = load_arch_fixture_quiet(d41_fixture(s2), dir, "vis2");
    ASSERT_TRUE(m1 && m2);
    // With single tokens the first graph has no entry at all. With one batch of 12, token 0 shares
    // its graph with tokens that do see entries, and the mask has to hide them from it.
    for (size_t by : {size_t(1), size_t(12)}) {
        SCOPED_TRACE(by);
        const auto a = run(m1.get(), 12, d41_chunks(12, by));
        const auto b = run(m2.get(), 12, d41_chunks(12, by));
        ASSERT_EQ(a.size(), 12u);
        ASSERT_EQ(b.size(), 12u);
        EXPECT_LE(max_abs_diff({a[0]}, {b[0]}), 1e-6);
        for (size_t t = 2; t < 12; t++) {
            EXPECT_GT(max_abs_diff({a[t]}, {b[t]}), 1e-5) << t;
        }
    }
}

TEST(Deepseek41, CandidateBlocksCoveringEveryEntryEqualNoSelection) {
    d41_spec all;
    // Far above what can occur: 120 tokens give 60 entries of two rows, which are 20 blocks of
    // three.
    all.cand_top_k_blocks = 1000;
    d41_spec none;
    none.cand_src = -1;
    d41_spec few;   // two blocks of three: later indexers see fewer entries
    model_dir dir;
    arch_model_ptr ma = load_arch_fixture_quiet(d41_fixture(all), dir, "all");
    arch_model_ptr mn = load_arch_fixture_quiet(d41_fixture(none), dir, "none");
    arch_model_ptr mf = load_arch_fixture_quiet(d41_fixture(few), dir, "few");
    ASSERT_TRUE(ma && mn && mf);
    const auto a = run(ma.get(), 120, {120});
    const auto n = run(mn.get(), 120, {120});
    const auto f = run(mf.get(), 120, {120});
    ASSERT_EQ(a.size(), 120u);
    ASSERT_EQ(n.size(), 120u);
    ASSERT_EQ(f.size(), 120u);
    EXPECT_LE(max_abs_diff(a, n), 1e-6);
    // Shows that the candidate stage does have an effect when it is narrow; without this the
    // equality above could come from a stage that is never applied.
    EXPECT_GT(max_abs_diff(f, n), 1e-4);
}

TEST(Deepseek41, PartialLastBlockPoolsWithMinusInfinity) {
    // 2-row entries, blocks of 3: most tokens see an entry count that is not a multiple of 3
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(d41_fixture({}), dir, "pool");
    ASSERT_TRUE(m);
    node_log nl;
    nl.wanted = {"idx_score-3", "cand_block_score-3"};
    arch_context_ptr ctx = logged_context(m.get(), nl);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(decode_rows(ctx.get(), d41_tokens(40), {}, {40}, NV).size(), 40u);
    ASSERT_EQ(nl.values.count("idx_score-3"), 1u);
    ASSERT_EQ(nl.values.count("cand_block_score-3"), 1u);
    const std::vector<float> & sc = nl.values["idx_score-3"];
    const std::vector<float> & bl = nl.values["cand_block_score-3"];
    const int64_t n_comp = nl.shapes["idx_score-3"][0];
    const int64_t n_blk = nl.shapes["cand_block_score-3"][0];
    // Rounds up: 20 entries would give (20 + 2) / 3 = 7 blocks, the last one holding two. The next
    // check demands such a partial block, since otherwise the padding would go untested.
    ASSERT_EQ(n_blk, (n_comp + 2) / 3);
    ASSERT_NE(n_comp % 3, 0);
    size_t checked_ninf = 0;
    for (int64_t t = 0; t < 40; t++) {
        // Counts the entries this token may see. Entries not yet complete at the token have a
        // score of minus infinity and come after the visible ones, so the first non-finite score
        // ends the count.
        int64_t nv = 0;
        while (nv < n_comp && std::isfinite(sc[(size_t) (t * n_comp + nv)])) {
            nv++;
        }
        for (int64_t b = 0; b < n_blk; b++) {
            float mx = -INFINITY;
            // The range is cut at n_comp, so the expected maximum of the last block covers the
            // entries that exist and none of the padding.
            for (int64_t j = b * 3; j < std::min(n_comp, b * 3 + 3); j++) {
                mx = std::max(mx, sc[(size_t) (t * n_comp + j)]);
            }
            const float got = bl[(size_t) (t * n_blk + b)];
            // (nv - 1) / 3 is the block of the newest visible entry: with 7 visible entries that
            // is block 2. It is tested before the other cases because its score is replaced and no
            // longer equals the maximum.
            if (nv > 0 && b == (nv - 1) / 3) {
                EXPECT_GE(got, 1e29f);   // the newest block is pinned
            } else if (std::isinf(mx)) {
                // A block without any visible entry must score so low that a visible one always
                // wins. The bound accepts minus infinity as well as a huge negative number.
                EXPECT_LE(got, -1e38f) << t << " " << b;
                // Counts how often the partial last block was entirely hidden, so the check after
                // the loop can tell that its padding did not raise the score.
                checked_ninf += b == n_blk - 1;
            } else {
                EXPECT_NEAR(got, mx, 1e-5 * std::max(1.0f, std::fabs(mx)));
            }
        }
    }
    EXPECT_GT(checked_ninf, 0u);
}

TEST(Deepseek41, DecodeTakesGatheredPathWithFlashAndMaskedPathOtherwise) {
    model_dir dir;
    // every visible entry chosen: F16 rounding cannot flip a choice between the two runs
    d41_spec sp;
    sp.top_k = 256;
    sp.cand_src = -1;
    arch_model_ptr m = load_arch_fixture_quiet(d41_fixture(sp), dir, "paths");
    ASSERT_TRUE(m);
    std::vector<std::vector<float>> logits[2];
    for (int flash = 0; flash < 2; flash++) {
        node_log nl;
        d41_ctx o;
        o.flash = flash != 0;
        arch_context_ptr ctx = logged_context(m.get(), nl, o);
        ASSERT_TRUE(ctx);
        // Two prompt chunks of 48 followed by eight single tokens, 104 in all. The single tokens
        // are the steps where the gathered path can be taken.
        std::vector<size_t> sizes = d41_chunks(96, 48);
        for (int i = 0; i < 8; i++) {
            sizes.push_back(1);
        }
        logits[flash] = decode_rows(ctx.get(), d41_tokens(104), {}, sizes, NV);
        ASSERT_EQ(logits[flash].size(), 104u);
        // The gathered nodes may appear only with flash attention on. The top-k mask has to appear
        // in both runs, because the prompt chunks use the masked path either way.
        EXPECT_EQ(nl.has_prefix("comp_k_sel-"), flash != 0);
        EXPECT_EQ(nl.has_prefix("comp_kq_mask_sel-"), flash != 0);
        EXPECT_TRUE(nl.has_prefix("comp_top_k_mask-"));   // the prompt chunks
    }
    const double mag = magnitude(logits[0]);
    const std::vector<std::vector<float>> tail0(logits[0].begin() + 96, logits[0].end());
    const std::vector<std::vector<float>> tail1(logits[1].begin() + 96, logits[1].end());
    const std::vector<std::vector<float>> head0(logits[0].begin(), logits[0].begin() + 96);
    const std::vector<std::vector<float>> head1(logits[1].begin(), logits[1].begin() + 96);
    // The tolerance is wider than in the split tests because the two runs use different attention
    // kernels with different rounding.
    EXPECT_LT(max_abs_diff(head0, head1), 2e-2 * std::max(1.0, mag));
    for (size_t t = 0; t < tail0.size(); t++) {
        // The single-token steps are compared one at a time, so a failure names the step at which
        // the two paths part.
        EXPECT_LT(max_abs_diff({tail0[t]}, {tail1[t]}), 2e-2 * std::max(1.0, mag)) << t;
    }
}

// ---- the two switches, one child process per setting ----

TEST(Deepseek41Child, WriteLogits) {
    // This test is the body of the child processes. In an ordinary run the two variables are not
    // set and it skips itself.
    const char * model = std::getenv("DS41_CHILD_MODEL");
    const char * out = std::getenv("DS41_CHILD_OUT");
    if (model == nullptr || out == nullptr) {
        GTEST_SKIP() << "run by SwitchSettingsAgreeInChildProcesses";
    }
    tarn_log_capture quiet;
    arch_model_ptr m(tarn_model_load_from_file(model, tarn_model_default_params()));
    ASSERT_TRUE(m);
    d41_ctx o;
    o.flash = true;
    // Six chunks of 32 and eight single tokens make 200, so one child goes through both prompt
    // processing and single-token decoding.
    std::vector<size_t> sizes = d41_chunks(192, 32);
    for (int i = 0; i < 8; i++) {
        sizes.push_back(1);
    }
    const auto rows = run(m.get(), 200, sizes, o);
    ASSERT_EQ(rows.size(), 200u);
    std::ofstream f(out, std::ios::binary);
    for (const auto & r : rows) {
        // Raw floats without a header, row after row. The parent relies on exactly this layout and
        // on 200 rows of NV values.
        f.write((const char *) r.data(), (std::streamsize)(r.size() * sizeof(float)));
    }
}

TEST(Deepseek41, SwitchSettingsAgreeInChildProcesses) {
    model_dir dir;
    const std::string model = dir.write(d41_fixture({}).w, "child.nabf");
    const std::string exe = self_exe();
    ASSERT_FALSE(exe.empty());
    std::vector<std::vector<float>> results;
    // The switches hold for a whole process, so each combination needs a process of its own. The
    // first one, both switches on, becomes results[0], against which the other three are compared.
    for (const char * sparse : {"1", "0"}) {
        for (const char * host : {"1", "0"}) {
            SCOPED_TRACE(std::string("sparse ") + sparse + ", host gather " + host);
            // The name contains both settings, for example ending in .10.bin, so no child can be
            // credited with the output of another.
            const std::string out = model + "." + sparse + host + ".bin";
            const child_result r = run_child(exe, {"--gtest_filter=Deepseek41Child.WriteLogits"},
                                             {{"TARN_DSV41_SPARSE", sparse},
                                              {"TARN_DSV41_HOST_GATHER", host},
                                              {"DS41_CHILD_MODEL", model},
                                              {"DS41_CHILD_OUT", out}});
            // A child that skipped its test would also exit with 0. It would write no output file,
            // though, and the read below would then fail.
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            std::ifstream f(out, std::ios::binary);
            std::vector<float> v((size_t) (200 * NV));
            f.read((char *) v.data(), (std::streamsize)(v.size() * sizeof(float)));
            // Reading fewer bytes than asked for sets the fail state, so a missing or short file
            // is caught here instead of being compared as zeros.
            ASSERT_TRUE(f.good());
            results.push_back(std::move(v));
        }
    }
    double mag = 0.0;
    for (float v : results[0]) {
        mag = std::max(mag, (double) std::fabs(v));
    }
    // Four files of zeros would agree with each other, so the reference has to contain a logit
    // clearly away from zero.
    EXPECT_GT(mag, 1e-3);
    for (size_t k = 1; k < results.size(); k++) {
        double d = 0.0;
        for (size_t i = 0; i < results[0].size(); i++) {
            d = std::max(d, (double) std::fabs(results[k][i] - results[0][i]));
        }
        EXPECT_LT(d, 1e-4 * std::max(1.0, mag)) << k;
    }
}

}   // namespace deepseek41_tests
