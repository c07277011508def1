// Attention builders end to end on the toy decoder (against its scalar reference, over batch
// shapes, sequences, cache streams, the flash and explicit paths and both mask forms) and a few
// builder contracts checked on the graph alone.
#include "graph-builder-env.h"
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// One row of a test batch. The position is given explicitly, and output chooses whether logits are
// requested for the row, so a batch can mix sequences and leave some rows without results.
struct tok_entry {
    tarn_seq_id seq;
    tarn_token token;
    tarn_pos pos;
    bool output;
};

// Loads one toy model per test. Each test builds its own contexts from that model, so cached state
// never passes from one test to the next. The usual path is make() for a context, decode() for
// logits, then expect_close() against the scalar reference or another context.
class ToyDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_log_capture quiet;
        model_ = arch_.load();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference
        // model_ without checking it again.
        ASSERT_NE(model_, nullptr);
    }

    // Tests fill this by position, as in make({false, true, 3}), which sets flash, unified and
    // n_ubatch and leaves the other members at their defaults. Reordering members would silently
    // change what those calls mean.
    struct ctx_opts {
        bool flash = false;
        bool unified = true;
        uint32_t n_ubatch = 16;
        uint32_t n_seq_max = 1;
        bool kv_rows = true;   // allowed (taken when flash attention and a unified cache)
    };

    // Returns the holder unchecked, so each caller asserts that it is not null before use.
    toy_context_holder make(const ctx_opts & o) {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 512;
        // Bounds the entries of one decode() call. The largest batch in these tests is the
        // interleaved one, with 7 + 5 = 12 entries.
        p.n_batch = 16;
        p.n_ubatch = o.n_ubatch;
        p.n_seq_max = o.n_seq_max;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = o.flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
        p.kv_unified = o.unified;
        p.type_k = NABLA_TYPE_F16;
        p.type_v = NABLA_TYPE_F16;
        if (!o.kv_rows) {
            // The environment is shared by the whole process, so the variable is set only around
            // the creation of this context. DenseAndRowListMasksAgree depends on that: it creates
            // a context with the variable set and then one without it.
            setenv("TARN_KV_ROWS_DISABLE", "1", 1);
        }
        toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
        unsetenv("TARN_KV_ROWS_DISABLE");
        return ctx;
    }

    // Decodes the entries in one batch; the logits of the output rows in entry order.
    static std::vector<std::vector<float>> decode(tarn_context * ctx, const std::vector<tok_entry> & entries) {
        // The batch lives only for this call. Entries are added in order, so the index of an entry
        // in the vector is also its index in the batch, which the logits lookup below relies on.
        tarn_batch_ext * b = tarn_batch_ext_init(ctx);
        for (const auto & e : entries) {
            const int32_t idx = tarn_batch_ext_add_token(b, e.seq, e.token);
            EXPECT_GE(idx, 0);
            tarn_batch_ext_set_pos_multi(b, idx, &e.pos);
            tarn_batch_ext_set_output(b, idx, e.output);
        }
        const int32_t rc = tarn_process(ctx, 1, b);
        // The batch is freed before the result is checked, so a failed decode releases it too.
        tarn_batch_ext_free(b);
        // Non-fatal checks are used here because GoogleTest's ASSERT macros need a function
        // returning void, and this one returns the logits.
        EXPECT_EQ(rc, 0);
        std::vector<std::vector<float>> out;
        // Must equal the vocabulary size of the toy model. expect_close() compares row lengths
        // first, so a reference with another size is reported before any value is compared.
        const int64_t n_vocab = 40;
        for (size_t i = 0; i < entries.size(); i++) {
            if (!entries[i].output) {
                continue;
            }
            // The lookup takes the batch index, not the count of outputs so far. With outputs off
            // for entries 1 and 4, the second returned row comes from index 2 and the fourth from
            // index 5.
            const float * l = tarn_get_logits_ith(ctx, (int32_t) i);
            EXPECT_NE(l, nullptr);
            // The row is copied, so the result stays valid through later decodes and after the
            // context is gone.
            out.emplace_back(l, l + n_vocab);
        }
        return out;
    }

    // The tolerance is relative to the largest magnitude in the wanted row, but never falls below
    // tol itself. With a largest value of 5 and tol 1e-4, each entry may differ by 5e-4; with a
    // largest value of 0.2 the limit stays 1e-4. A failed assertion leaves only this helper, so
    // each row reports its first mismatch and the caller goes on.
    static void expect_close(const std::vector<float> & got, const std::vector<float> & want, float tol,
                             const std::string & what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        float scale = 1.0f;
        for (float v : want) {
            scale = std::max(scale, std::fabs(v));
        }
        for (size_t k = 0; k < want.size(); k++) {
            ASSERT_NEAR(got[k], want[k], tol * scale) << what << " at " << k;
        }
    }

    // Token ids have to stay below the vocabulary size of 40. The two sequences differ in length,
    // so interleaving them leaves a tail that belongs to one sequence only.
    const std::vector<tarn_token> seq_a_ = {3, 17, 5, 29, 8, 11, 36};
    const std::vector<tarn_token> seq_b_ = {21, 4, 4, 30, 12};

    toy_decoder_arch arch_;
    toy_model_holder model_;
};

// Positions start at 0 and equal the token's index, which lets tests use a position to index the
// reference rows. Every row is an output; a test that wants fewer clears the flag afterwards.
std::vector<tok_entry> run_of(tarn_seq_id s, const std::vector<tarn_token> & toks) {
    std::vector<tok_entry> e;
    for (size_t i = 0; i < toks.size(); i++) {
        e.push_back({s, toks[i], (tarn_pos) i, true});
    }
    return e;
}

}   // namespace

TEST_F(ToyDecoder, BatchShapesGiveTheReferenceLogits) {
    const toy_decoder_reference ref(*model_);
    // Row t holds the logits after tokens 0 to t, so the same table serves every way of splitting
    // the sequence.
    const auto want = ref.logits(seq_a_);

    // one batch
    {
        auto ctx = make({});
        ASSERT_NE(ctx, nullptr);
        const auto got = decode(ctx.get(), run_of(0, seq_a_));
        ASSERT_EQ(got.size(), want.size());
        for (size_t t = 0; t < want.size(); t++) {
            expect_close(got[t], want[t], 1e-4f, "one batch, token " + std::to_string(t));
        }
    }
    // token by token
    {
        auto ctx = make({});
        ASSERT_NE(ctx, nullptr);
        // Each call brings a single token, so from the second call on the result is right only if
        // the keys and values of earlier calls are read back from the cache.
        for (size_t t = 0; t < seq_a_.size(); t++) {
            const auto got = decode(ctx.get(), {{0, seq_a_[t], (tarn_pos) t, true}});
            ASSERT_EQ(got.size(), 1u);
            expect_close(got[0], want[t], 1e-4f, "token by token, token " + std::to_string(t));
        }
    }
    // micro-batches of 3 tokens, only some rows as outputs
    {
        // Seven tokens do not fit into micro-batches of 3, so one call has to be split, and the
        // logits of several micro-batches must end up under the right batch indices.
        auto ctx = make({false, true, 3});
        ASSERT_NE(ctx, nullptr);
        auto entries = run_of(0, seq_a_);
        entries[1].output = false;
        entries[4].output = false;
        const auto got = decode(ctx.get(), entries);
        // Counts the returned rows separately from the tokens, because decode() leaves out entries
        // without output: token 2 is row 1 and token 5 is row 3.
        size_t row = 0;
        for (size_t t = 0; t < want.size(); t++) {
            if (entries[t].output) {
                expect_close(got[row++], want[t], 1e-4f, "n_ubatch 3, token " + std::to_string(t));
            }
        }
        // Catches surplus rows, which the loop above would not look at.
        EXPECT_EQ(row, got.size());
    }
}

TEST_F(ToyDecoder, TwoSequencesInUnifiedCacheAndInStreamsAgree) {
    const toy_decoder_reference ref(*model_);
    const auto want_a = ref.logits(seq_a_);
    const auto want_b = ref.logits(seq_b_);

    // the two sequences interleaved in one batch
    std::vector<tok_entry> entries;
    // Gives a0 b0 a1 b1 up to a4 b4, then a5 a6. Both sequences use the same positions, so only
    // the sequence id keeps their tokens apart, and any attention across sequences would move the
    // logits away from the separate references.
    for (size_t i = 0; i < std::max(seq_a_.size(), seq_b_.size()); i++) {
        if (i < seq_a_.size()) {
            entries.push_back({0, seq_a_[i], (tarn_pos) i, true});
        }
        if (i < seq_b_.size()) {
            entries.push_back({1, seq_b_[i], (tarn_pos) i, true});
        }
    }
    for (bool unified : {true, false}) {
        // A micro-batch of 16 holds all 12 entries at once, while 4 forces a split with tokens of
        // both sequences still interleaved.
        for (uint32_t n_ubatch : {16u, 4u}) {
            auto ctx = make({false, unified, n_ubatch, 2});
            ASSERT_NE(ctx, nullptr);
            const auto got = decode(ctx.get(), entries);
            ASSERT_EQ(got.size(), entries.size());
            for (size_t r = 0; r < entries.size(); r++) {
                const auto & e = entries[r];
                // The position works as row index because both sequences start at 0 and have no
                // gaps.
                const auto & want = e.seq == 0 ? want_a[(size_t) e.pos] : want_b[(size_t) e.pos];
                expect_close(got[r], want, 1e-4f,
                             std::string(unified ? "unified" : "streams") + " n_ubatch " + std::to_string(n_ubatch) +
                                 " seq " + std::to_string(e.seq) + " pos " + std::to_string(e.pos));
            }
        }
    }
}

TEST_F(ToyDecoder, FlashAndExplicitPathsAgree) {
    const toy_decoder_reference ref(*model_);
    const auto want = ref.logits(seq_a_);
    // Both contexts forbid the row-list mask, so they differ only in the attention path.
    auto explicit_ctx = make({false, true, 16, 1, false});
    auto flash_ctx = make({true, true, 16, 1, false});
    ASSERT_NE(explicit_ctx, nullptr);
    ASSERT_NE(flash_ctx, nullptr);
    // The counter is static and shared by all contexts, so it is reset here and the explicit
    // context runs first. It has to leave the count at 0 before the flash context may raise it.
    // Without the counts, a flash context that fell back to the explicit path would still pass the
    // numeric comparison.
    toy_decoder_model::n_flash_graphs = 0;
    const auto got_explicit = decode(explicit_ctx.get(), run_of(0, seq_a_));
    EXPECT_EQ(toy_decoder_model::n_flash_graphs.load(), 0);
    const auto got_flash = decode(flash_ctx.get(), run_of(0, seq_a_));
    EXPECT_GT(toy_decoder_model::n_flash_graphs.load(), 0);
    for (size_t t = 0; t < want.size(); t++) {
        expect_close(got_flash[t], got_explicit[t], 1e-4f, "flash vs explicit, token " + std::to_string(t));
        expect_close(got_flash[t], want[t], 1e-4f, "flash vs reference, token " + std::to_string(t));
    }
}

TEST_F(ToyDecoder, DenseAndRowListMasksAgree) {
    // a second sequence makes the row list differ from the dense range
    std::vector<tok_entry> first = run_of(1, seq_b_);
    std::vector<tok_entry> second = run_of(0, seq_a_);
    // The two contexts differ only in kv_rows. Both have flash attention and a unified cache, the
    // conditions for taking the row list at all.
    auto dense = make({true, true, 16, 2, false});
    auto rows = make({true, true, 16, 2, true});
    ASSERT_NE(dense, nullptr);
    ASSERT_NE(rows, nullptr);

    toy_decoder_model::n_row_list_graphs = 0;
    // The logits of this first decode are dropped. It only puts the other sequence into the cache,
    // so that the measured decode finds cells it must not attend to.
    decode(dense.get(), first);
    const auto got_dense = decode(dense.get(), second);
    // Read before the second context decodes, as one shared counter serves both: it has to be 0
    // after the dense runs and above 0 after the row-list runs.
    EXPECT_EQ(toy_decoder_model::n_row_list_graphs.load(), 0);
    decode(rows.get(), first);
    const auto got_rows = decode(rows.get(), second);
    EXPECT_GT(toy_decoder_model::n_row_list_graphs.load(), 0);
    ASSERT_EQ(got_dense.size(), got_rows.size());
    for (size_t t = 0; t < got_dense.size(); t++) {
        expect_close(got_rows[t], got_dense[t], 1e-5f, "row list vs dense, token " + std::to_string(t));
    }
}

// ---- builder contracts on the graph alone ----

TEST(AttnBuilders, FlashAndExplicitPrecisionAndBiasChoice) {
    // The expected path of each flag combination. The case with flash on and a bias expects no
    // flash node and the precision of the explicit product: a bias on the scores forces the
    // explicit path.
    struct path_case {
        bool flash;
        bool with_bias;
        int want_flash_nodes;
        int32_t want_prec;
    };
    for (const path_case & c : {path_case{true, false, 1, TARN_FLASH_ATTN_PREC}, path_case{true, true, 0, TARN_KQ_PREC},
                                path_case{false, false, 0, TARN_KQ_PREC}}) {
        // A new environment per case keeps the recorded names and nodes of one case out of the
        // counts of the next.
        graph_builder_env env;
        env.params.cparams.flash_attn = c.flash;
        llm_graph_context g(env.params);
        // Two query heads of width 8 over 4 tokens, against one key head over 256 cells that both
        // query heads share. The tensors carry shapes only, as this graph is built and inspected
        // but never computed.
        struct nabla_tensor * q = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 8, 2, 4);
        struct nabla_tensor * k = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F16, 8, 1, 256, 1);
        struct nabla_tensor * v = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F16, 8, 1, 256, 1);
        // The mask type follows the flash setting, not the path finally taken, so the bias case
        // hands an F16 mask to the explicit path.
        struct nabla_tensor * mask =
            nabla_new_tensor_4d(g.ctx0, c.flash ? NABLA_TYPE_F16 : NABLA_TYPE_F32, 256, 4, 1, 1);
        struct nabla_tensor * kq_b = c.with_bias ? nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, 256, 4, 2, 1) : nullptr;
        struct nabla_tensor * cur = g.build_attn_mha(q, k, v, kq_b, mask, nullptr, nullptr, nullptr, 0, 0.5f, 3);
        // The heads are merged again in the output: 2 heads of width 8 give 16 values for each of
        // the 4 tokens.
        EXPECT_EQ(cur->ne[0], 16);
        EXPECT_EQ(cur->ne[1], 4);
        EXPECT_EQ((int) env.res.node_records.size(), c.want_flash_nodes);
        // The flash node is found through the result's records, while the explicit path has none
        // and is found by the name of its score tensor.
        const struct nabla_tensor * node = c.want_flash_nodes > 0 ? env.res.node_records[0].node : env.find("kq");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(nabla_get_op_prec(node), c.want_prec);
        // a V view that is not transposed is transposed and copied by the explicit path only
        EXPECT_EQ(env.count("v_cont"), c.want_flash_nodes == 0 ? 1 : 0);
    }
}

TEST(AttnBuilders, NoCacheMaskWidthPadsKeysAndValues) {
    graph_builder_env env;
    // With 300 tokens the mask becomes wider than the token count: 512 key positions, while the
    // rows stay at one per token.
    env.params.ubatch = make_kv_ubatch(kv_run(0, 0, 300));
    llm_graph_context g(env.params);
    llm_graph_input_attn_no_cache * inp = g.build_attn_inp_no_cache();
    ASSERT_NE(inp->self_attn_mask.raw, nullptr);
    EXPECT_EQ(inp->self_attn_mask.raw->ne[0], 512);
    EXPECT_EQ(inp->self_attn_mask.raw->ne[1], 300);
    EXPECT_EQ(inp->self_attn_mask_swa.raw, nullptr);
    // Keys and values are passed with 300 positions, not 512. The builder has to extend them to
    // the mask width itself, since scores and mask could not be combined otherwise.
    struct nabla_tensor * q = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 4, 2, 300);
    struct nabla_tensor * k = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 4, 2, 300);
    struct nabla_tensor * v = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 4, 2, 300);
    g.build_attn_no_cache(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 1.0f, 0);
    const struct nabla_tensor * kq = env.find("kq");
    ASSERT_NE(kq, nullptr);
    EXPECT_EQ(kq->ne[0], 512);   // 212 padded key positions
    EXPECT_EQ(env.count("kqv_out"), 1);
}

TEST(AttnBuilders, RopeWithoutRotatedDimensionsKeepsTheInput) {
    graph_builder_env env;
    env.tm.hp().rope_layers[0] = 0;
    llm_graph_context g(env.params);
    struct nabla_tensor * x = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 4, 2, 1);
    struct nabla_tensor * pos = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, 1);
    // Compares pointers, not values: with nothing to rotate, the builder must hand back the very
    // same tensor instead of adding a node.
    EXPECT_EQ(g.build_rope(x, pos, 0), x);
    EXPECT_EQ(g.build_rope_offset(x, pos, 0), x);
}

TEST(AttnBuilders, QkvNamesAndClamp) {
    struct qkv_case {
        bool fused;
        bool shaped;
        float clamp;
        std::vector<std::string> want;
    };
    // Names are expected in the order of the callbacks, repeats included. The fused product is
    // clamped as a whole before it is split, but only in the shaped form: the first case has a
    // clamp of 5 and still reports just the product. A clamp of 0 means none.
    const qkv_case cases[] = {
        {true, false, 5.0f, {"wqkv-0"}},
        {true, true, 5.0f, {"wqkv-0", "wqkv_clamped-0", "Qcur-0", "Kcur-0", "Vcur-0"}},
        {false, false, 5.0f, {}},
        {false, true, 0.0f, {"Qcur-0", "Kcur-0", "Vcur-0", "Qcur-0", "Kcur-0", "Vcur-0"}},
    };
    for (const auto & c : cases) {
        graph_builder_env env;
        env.tm.hp().f_clamp_kqv = c.clamp;
        tarn_layer layer;
        if (c.fused) {
            // The 16 outputs are Q, K and V side by side: 2 heads of 4 for Q, then 1 head of 4
            // each for K and V, so 8 + 4 + 4. The separate weights below have the same widths.
            layer.wqkv = env.weights.add(NABLA_TYPE_F32, 8, 16);
        } else {
            layer.wq = env.weights.add(NABLA_TYPE_F32, 8, 8);
            layer.wk = env.weights.add(NABLA_TYPE_F32, 8, 4);
            layer.wv = env.weights.add(NABLA_TYPE_F32, 8, 4);
        }
        llm_graph_context g(env.params);
        struct nabla_tensor * cur = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 8, 3);
        llm_graph_qkv out;
        g.build_qkv(out, layer, cur, 4, 2, 4, 1, 4, 1, 0, c.shaped);
        // Whole vectors are compared, so a missing, extra or reordered name fails the case.
        EXPECT_EQ(env.names, c.want) << c.fused << c.shaped;
        EXPECT_EQ(nabla_n_dims(out.Q), c.shaped ? 3 : 2);
        EXPECT_EQ(out.K->ne[0], c.shaped ? 4 : 4);
    }
}

TEST(AttnBuilders, TopKMaskKeepsSelectedEntries) {
    // mask [8 cells, 2 rows]; row 0 selects cells 1 and 6, row 1 selects 0 and 3
    for (bool fused : {false, true}) {
        graph_builder_env env;
        env.params.cparams.fused_topk_mask = fused;
        struct nabla_tensor * mask = env.weights.add(NABLA_TYPE_F32, 8, 2, 1, 1);
        struct nabla_tensor * top_k = env.weights.add(NABLA_TYPE_I32, 2, 2, 1, 1);
        env.weights.alloc();
        // Blocks every fifth element, which is cells 0 and 5 of row 0 and cells 2 and 7 of row 1.
        // The selected cells are all finite and differ from each other (0.25, 1.5, 2.0 and 2.75),
        // so a mixed-up index shows.
        for (int i = 0; i < 16; i++) {
            ((float *) mask->data)[i] = (i % 5 == 0) ? -INFINITY : 0.25f * (float) i;
        }
        const int32_t sel[4] = {1, 6, 0, 3};
        std::copy(sel, sel + 4, (int32_t *) top_k->data);
        llm_graph_context g(env.params);
        struct nabla_tensor * out = g.build_topk_mask(mask, top_k, 2);
        nabla_graph_expand(g.gf, out);
        // Only the fused form records a node; the other is assembled from ordinary operations and
        // records none. The values expected below are the same for both.
        EXPECT_EQ(env.res.node_records.size(), fused ? 1u : 0u);
        env.compute();
        const std::vector<float> got = read_tensor<float>(out);
        for (int r = 0; r < 2; r++) {
            for (int c = 0; c < 8; c++) {
                const bool chosen = sel[r * 2] == c || sel[r * 2 + 1] == c;
                const float m = ((const float *) mask->data)[r * 8 + c];
                // A selected cell keeps its own mask value rather than becoming 0, and every other
                // cell is blocked even where the mask allowed it.
                const float want = chosen ? m : -INFINITY;
                // Exact comparison is possible because values are only selected, not computed, and
                // equal infinities compare equal.
                EXPECT_EQ(got[(size_t) (r * 8 + c)], want) << (fused ? "fused" : "unfused") << " " << r << "," << c;
            }
        }
    }
}

TEST(AttnBuilders, PositionBiasGathersBucketRows) {
    graph_builder_env env;
    struct nabla_tensor * bucket = env.weights.add(NABLA_TYPE_I32, 3, 2);   // [n_kv, n_tokens]
    struct nabla_tensor * rel = env.weights.add(NABLA_TYPE_F32, 4, 5);      // [n_head, n_buckets]
    env.weights.alloc();
    // Token 0 uses buckets 0, 4 and 2, token 1 uses 1, 1 and 3. The repeated bucket checks that
    // one row can be gathered twice.
    const int32_t b[6] = {0, 4, 2, 1, 1, 3};
    std::copy(b, b + 6, (int32_t *) bucket->data);
    for (int i = 0; i < 20; i++) {
        ((float *) rel->data)[i] = (float) i;
    }
    llm_graph_context g(env.params);
    struct nabla_tensor * p = g.build_pos_bias(bucket, rel);
    nabla_graph_expand(g.gf, p);
    // The head dimension comes first in the table but last in the result, giving the order [n_kv,
    // n_tokens, n_head] that attention scores use.
    ASSERT_EQ(p->ne[0], 3);
    ASSERT_EQ(p->ne[1], 2);
    ASSERT_EQ(p->ne[2], 4);
    env.compute();
    const std::vector<float> got = read_tensor<float>(p);
    for (int h = 0; h < 4; h++) {
        for (int t = 0; t < 2; t++) {
            for (int j = 0; j < 3; j++) {
                // A table element equals bucket * 4 + head, so each expected value names its
                // source. For head 2, token 0 and cell 1 the bucket is 4, and element (2 * 2 + 0)
                // * 3 + 1 = 13 must be 18.
                EXPECT_EQ(got[(size_t) ((h * 2 + t) * 3 + j)], (float) (b[t * 3 + j] * 4 + h));
            }
        }
    }
    EXPECT_EQ(env.count("pos_bias"), 1);
}

TEST(AttnBuilders, FatalChecks) {
    graph_builder_env env;
    llm_graph_context g(env.params);
    struct nabla_tensor * q = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 8, 2, 4);
    struct nabla_tensor * k = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F16, 8, 1, 256, 1);
    struct nabla_tensor * mask = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, 256, 4, 1, 1);
    struct nabla_tensor * rows = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_I32, 256, 1);
    // EXPECT_DEATH runs the call in a child process, so the abort leaves the objects here usable
    // for the next check. The pattern is a regular expression matched against the error output,
    // hence the escaped bars. Here a row list is given while flash attention is not enabled.
    EXPECT_DEATH(g.build_attn_mha(q, k, k, nullptr, mask, rows, nullptr, nullptr, 0, 1.0f, 0),
                 "use_flash_attn \\|\\| kv_rows == nullptr");
    // The input object is null as well, so the check on the last tensor argument has to fire
    // before the input is used, or another message would appear.
    EXPECT_DEATH(g.build_attn(nullptr, nullptr, nullptr, nullptr, q, k, k, nullptr, nullptr, q, 1.0f, 0),
                 "v_mla == nullptr");
    env.tm.hp().swa_type = TARN_SWA_TYPE_STANDARD;
    EXPECT_DEATH(g.build_attn_inp_kv(), "Use tarn_kv_cache_iswa for SWA");
    EXPECT_DEATH(g.build_attn_inp_k_iswa(), "needs a windowed cache");
    env.params.cparams.flash_attn = true;
    // A second context is built after flash attention is switched on, and it gets an F16 mask, so
    // that the range check on the count of -1 is what stops the call.
    llm_graph_context gf(env.params);
    struct nabla_tensor * mask16 = nabla_new_tensor_4d(gf.ctx0, NABLA_TYPE_F16, 256, 4, 1, 1);
    EXPECT_DEATH(gf.build_attn_mha(q, k, k, nullptr, mask16, nullptr, nullptr, nullptr, -1, 1.0f, 0),
                 "n_kv_max >= 0 && n_kv_max <= INT32_MAX");
}

// Attention without a cache over two sequences (non-causal, as an encoder): both paths against a
// scalar reference, so the padded key positions contribute nothing.
TEST(AttnBuilders, NoCacheAttentionMatchesReference) {
    // One key/value head serves both query heads, so the reference below indexes keys and values
    // by token only.
    constexpr int64_t D = 4, H = 2, HKV = 1, N = 5;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        graph_builder_env env;
        // Tokens 0 to 2 belong to sequence 0 and tokens 3 and 4 to sequence 1, whose positions
        // start at 0 again.
        std::vector<kv_tok> toks = kv_run(0, 0, 3);
        for (const kv_tok & t : kv_run(1, 0, 2)) {
            toks.push_back(t);
        }
        env.params.ubatch = make_kv_ubatch(toks);
        env.params.cparams.causal_attn = false;
        env.params.cparams.flash_attn = flash;
        struct nabla_tensor * q = env.weights.add(NABLA_TYPE_F32, D, H, N);
        struct nabla_tensor * k = env.weights.add(NABLA_TYPE_F32, D, HKV, N);
        struct nabla_tensor * v = env.weights.add(NABLA_TYPE_F32, D, HKV, N);
        env.weights.alloc();
        for (struct nabla_tensor * t : {q, k, v}) {
            // Gives multiples of 1/8 from -0.625 to 0.625. The offsets 0, 3 and 5 make the three
            // tensors differ, so swapping K and V would change the result.
            for (int64_t i = 0; i < nabla_nelements(t); i++) {
                // F16-exact values: the flash path takes K and V in half precision
                ((float *) t->data)[i] = (float) ((i * 7 + (t == k ? 3 : t == v ? 5 : 0)) % 11 - 5) / 8.0f;
            }
        }
        llm_graph_context g(env.params);
        llm_graph_input_attn_no_cache * inp = g.build_attn_inp_no_cache();
        struct nabla_tensor * out =
            g.build_attn_no_cache(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 0.5f, 0);
        nabla_graph_expand(g.gf, out);
        env.compute();
        const std::vector<float> got = read_tensor<float>(out);
        ASSERT_EQ(got.size(), (size_t) (D * H * N));
        const float * qd = (const float *) q->data;
        const float * kd = (const float *) k->data;
        const float * vd = (const float *) v->data;
        for (int64_t t = 0; t < N; t++) {
            // The keys a token may attend to are those of its whole sequence, later tokens
            // included, because causal attention is off: 0 to 2 for the first three tokens, 3 and
            // 4 for the others.
            const int64_t lo = t < 3 ? 0 : 3;
            const int64_t hi = t < 3 ? 3 : 5;
            for (int64_t h = 0; h < H; h++) {
                std::vector<double> s;
                double mx = -1e300;
                for (int64_t j = lo; j < hi; j++) {
                    double acc = 0.0;
                    for (int64_t d = 0; d < D; d++) {
                        acc += (double) qd[(t * H + h) * D + d] * kd[j * D + d];
                    }
                    // The factor 0.5 is the score scale passed to the builder and has to change
                    // together with it.
                    s.push_back(0.5 * acc);
                    mx = std::max(mx, s.back());
                }
                double sum = 0.0;
                for (double & a : s) {
                    // Subtracting the maximum makes the largest exponent 0, so the exponentials
                    // cannot overflow and the sum is at least 1.
                    a = std::exp(a - mx);
                    sum += a;
                }
                for (int64_t d = 0; d < D; d++) {
                    double o = 0.0;
                    for (int64_t j = lo; j < hi; j++) {
                        o += s[(size_t) (j - lo)] / sum * vd[j * D + d];
                    }
                    // Heads lie side by side within a token: token 3, head 1, entry 2 is at 3 * 8
                    // + 1 * 4 + 2 = 30.
                    EXPECT_NEAR(got[(size_t) (t * H * D + h * D + d)], o, flash ? 2e-3 : 1e-5)
                        << t << " " << h << " " << d;
                }
            }
        }
    }
}

// Attention over a cache that stores K only: the keys go into the cache, and the values are the
// first entries of every cached key.
TEST(AttnBuilders, KeyOnlyCacheTakesValuesFromKeys) {
    // The value width of 2 is smaller than the key width of 4, so the output width shows which of
    // the two was used.
    constexpr int64_t D = 4, DV = 2, H = 2, N = 4;
    graph_builder_env env;
    // The head counts are set before the cache is made from this model, so that the cache and the
    // query and key tensors below agree.
    env.tm.hp().n_head_arr[0] = H;
    env.tm.hp().n_head_kv_arr[0] = 1;
    kv_cache_opts o;
    // Storing full floats keeps the cached keys unrounded, which allows the tolerance of 1e-5 at
    // the end.
    o.type_k = NABLA_TYPE_F32;
    o.type_v = NABLA_TYPE_F32;
    auto kv = make_kv_cache(env.tm, o);
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, N));
    slot_info si = kv->find_slot(ub, false);
    ASSERT_FALSE(si.empty());
    tarn_kv_cache_context mctx(kv.get(), {si}, {ub});
    // The slot found above is applied before the graph is built, so the mask and the cache views
    // are made for cells that already hold these tokens.
    mctx.apply();
    env.params.ubatch = mctx.get_ubatch();
    // Only a pointer is stored, so the cache context has to live until the graph has been
    // computed.
    env.params.mctx = &mctx;
    env.params.cparams.kv_unified = true;
    env.params.cparams.causal_attn = true;
    struct nabla_tensor * q = env.weights.add(NABLA_TYPE_F32, D, H, N);
    struct nabla_tensor * k = env.weights.add(NABLA_TYPE_F32, D, 1, N);
    struct nabla_tensor * v = env.weights.add(NABLA_TYPE_F32, DV, 1, N);
    env.weights.alloc();
    // The values tensor is left unfilled: the expected output is computed from the keys alone, so
    // its contents must not matter.
    for (struct nabla_tensor * t : {q, k}) {
        for (int64_t i = 0; i < nabla_nelements(t); i++) {
            ((float *) t->data)[i] = (float) ((i * 5 + (t == k ? 2 : 0)) % 9 - 4) / 4.0f;
        }
    }
    llm_graph_context g(env.params);
    llm_graph_input_attn_k * inp = g.build_attn_inp_k();
    EXPECT_EQ(inp->self_attn_mask.rows, nullptr);
    struct nabla_tensor * out =
        g.build_attn_k(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 1.0f, 0);
    nabla_graph_expand(g.gf, out);
    // Two heads of value width 2 give 4; using the full key width would give 8.
    ASSERT_EQ(out->ne[0], DV * H);
    env.compute();
    const std::vector<float> got = read_tensor<float>(out);
    const float * qd = (const float *) q->data;
    const float * kd = (const float *) k->data;
    for (int64_t t = 0; t < N; t++) {
        for (int64_t h = 0; h < H; h++) {
            std::vector<double> s;
            double mx = -1e300;
            // Causal attention: token t sees cells 0 to t, so token 0 has a single weight of 1 and
            // returns the start of its own key.
            for (int64_t j = 0; j <= t; j++) {
                double acc = 0.0;
                for (int64_t d = 0; d < D; d++) {
                    acc += (double) qd[(t * H + h) * D + d] * kd[j * D + d];
                }
                s.push_back(acc);
                mx = std::max(mx, acc);
            }
            double sum = 0.0;
            for (double & a : s) {
                a = std::exp(a - mx);
                sum += a;
            }
            for (int64_t d = 0; d < DV; d++) {
                double o = 0.0;
                for (int64_t j = 0; j <= t; j++) {
                    o += s[(size_t) j] / sum * kd[j * D + d];
                }
                EXPECT_NEAR(got[(size_t) (t * H * DV + h * DV + d)], o, 1e-5) << t << " " << h << " " << d;
            }
        }
    }
}

// A quantized cache stores rotated keys and values: queries are rotated alike and the attention
// output rotated back, so the logits stay those of the plain model within the 8-bit storage error
// (a missing or mismatched rotation gives unrelated values).
TEST(ToyDecoderRotation, QuantizedCacheWithRotationKeepsTheLogits) {
    toy_decoder_arch arch;
    toy_decoder_shape shape;
    shape.n_embd = 128;
    shape.n_head = 2;
    shape.n_head_kv = 1;   // heads of 64 values: the cache rotates them
    shape.qk_scale = 0.1f;
    toy_model_holder model;
    {
        tarn_log_capture quiet;
        model = arch.load(shape);
    }
    ASSERT_NE(model, nullptr);
    const std::vector<tarn_token> toks = {3, 17, 5, 29, 8, 11};
    const auto want = toy_decoder_reference(*model).logits(toks);

    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 256;
    p.n_batch = 16;
    // Six tokens exceed one micro-batch of 4, so the later tokens must read keys and values that
    // an earlier graph stored in quantized form.
    p.n_ubatch = 4;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
    p.type_k = NABLA_TYPE_Q8_0;
    p.type_v = NABLA_TYPE_Q8_0;
    toy_context_holder ctx;
    {
        tarn_log_capture quiet;
        ctx.reset(tarn_init_from_model(model.get(), p));
    }
    ASSERT_NE(ctx, nullptr);
    // Reset before decoding so that the check below proves a rotated graph was built. The logits
    // alone could also match if no rotation took place.
    toy_decoder_model::n_rotated_graphs = 0;
    tarn_batch_ext * b = tarn_batch_ext_init(ctx.get());
    for (size_t i = 0; i < toks.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b, 0, toks[i]);
        const tarn_pos pos = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b, idx, &pos);
        tarn_batch_ext_set_output(b, idx, true);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b), 0);
    tarn_batch_ext_free(b);
    EXPECT_GT(toy_decoder_model::n_rotated_graphs.load(), 0);
    for (size_t t = 0; t < toks.size(); t++) {
        // Every token is an output and was added in order, so the token index is also the batch
        // index.
        const float * got = tarn_get_logits_ith(ctx.get(), (int32_t) t);
        ASSERT_NE(got, nullptr);
        float scale = 1.0f;
        for (float v : want[t]) {
            scale = std::max(scale, std::fabs(v));
        }
        for (size_t k = 0; k < want[t].size(); k++) {
            // The limit is 200 times wider than in the F16 tests to leave room for 8-bit storage:
            // with a largest logit of 5 an entry may be off by 0.1.
            EXPECT_NEAR(got[k], want[t][k], 2e-2f * scale) << "token " << t << " at " << k;
        }
    }
}
