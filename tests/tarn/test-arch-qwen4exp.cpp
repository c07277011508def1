// qwen4exp: hyper-parameter checks with their exact refusals, the weights in their separate, fused
// and reshaped forms, the n-gram embedding table and its scale, the tied output and the next-n layer.
#include "arch-fixtures/arch-fixture-base.h"
#include "qwen4exp-fixture.h"
#include "models/qwen/qwen.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;
using namespace tarn_test::qwen4exp_fx;

namespace {

// Casts to a reference, so a model of another class throws std::bad_cast instead of giving a null
// pointer. The pointer is dereferenced first, so callers must check that the load succeeded.
const tarn_model_qwen4exp & q4(const arch_model_ptr & m) {
    return dynamic_cast<const tarn_model_qwen4exp &>(*static_cast<const tarn_model *>(m.get()));
}

// All four dimensions, so a matrix compares as {E, C, 1, 1} and an unexpected extra dimension
// fails too.
std::vector<int64_t> shape(const nabla_tensor * t) { return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}; }

}   // namespace

TEST(Qwen4exp, LoadTable) {
    struct row {
        const char * what;
        // Changes a default spec that otherwise loads, so a refusal can be put down to this edit.
        std::function<void(q4_spec &)> edit;
        const char * error;   // null: loads
        // Run on rows that load; left empty on rows that expect a refusal.
        std::function<void(const arch_model_ptr &)> check;
    };
    // Builds an edit that sets one integer key, given without the "qwen4exp." prefix that the
    // refusals print. The inner lambda captures by value because it outlives this call; the key
    // pointer stays valid since string literals are passed.
    auto set = [](const char * key, uint32_t v) { return [=](q4_spec & s) { s.u32[key] = v; }; };
    const std::vector<row> rows = {
        {"base file", [](q4_spec &) {}, nullptr,
         [](const arch_model_ptr & m) {
             const tarn_hparams & hp = m->hparams;
             // The one ratio shared by the attention layers. The budget is 8 here, as the "ratio
             // 1" refusal prints, and 8 / 4 matches the 2 row keys checked next.
             EXPECT_EQ(hp.indexer_kpool, 4u);
             EXPECT_EQ(hp.indexer_row_keys, 2u);
             // The output width covers all C streams of E values, not a single stream.
             EXPECT_EQ(hp.n_embd_out(), (uint32_t) (C * E));
             // Counts the main layers 0 to 3. The next-n layer sits behind them at index 4 and is
             // not included.
             EXPECT_EQ(hp.n_layer(), 4u);
             // N-gram size 3 gives two orders, bigrams and trigrams, with 2 heads each: (3 - 1) *
             // 2 = 4.
             EXPECT_EQ(hp.ple_n_heads, 4u);
             // With no image token named in the file, the pad id has the same value as the
             // end-of-sequence id; the "image token pads" row shows it replaced by 9.
             EXPECT_EQ(hp.ple_pad_token_id, 1);
             EXPECT_TRUE(hp.is_ple(1));
             EXPECT_FALSE(hp.is_ple(0));
             // The last range starts at 30 and has 10 entries, so the table needs 40 rows, the
             // number the "table one row short" refusal prints.
             EXPECT_EQ(hp.ple_head_offsets[3], 30u);
             EXPECT_EQ(hp.ple_head_vocab_sizes[3], 10u);
             EXPECT_EQ(hp.ple_layer_multipliers[2], 7u);
             EXPECT_EQ(m->type_name(), "?B");
             EXPECT_EQ(m->graph_nodes_per_tensor(), 32u);
             // no "output" in the file: the head is the token table again
             EXPECT_STREQ(nabla_get_name(m->output), "token_embd.weight");
             // The value when the file has no scale tensor; the "f32 scale" row reads 0.5 from
             // one.
             EXPECT_FLOAT_EQ(q4(m).ple_scale, 1.0f);
         }},
        {"8 layers, ratios at the attention layers, top-k 2048",
         [](q4_spec & s) {
             s.n_main = 8;
             // One ratio per main layer, set at the attention layers 3 and 7. A ratio of 4 divides
             // the budget of 2048 evenly, so the model loads.
             s.ratios = {0, 0, 0, 4, 0, 0, 0, 4};
             s.u32["attention.indexer.top_k"] = 2048;
         },
         nullptr,
         [](const arch_model_ptr & m) {
             const tarn_hparams & hp = m->hparams;
             EXPECT_EQ(hp.indexer_kpool, 4u);
             std::string plan;
             // Runs over n_layer_all, so the plan has nine letters for eight main layers. The last
             // 'a' is the next-n layer, which counts as not recurrent.
             for (uint32_t il = 0; il < hp.n_layer_all; il++) {
                 plan += hp.is_recr(il) ? 'r' : 'a';
             }
             EXPECT_EQ(plan, "rrrarrraa");
         }},
        {"no ratio",
         [](q4_spec & s) {
             // With no ratio anywhere there is nothing to share or divide, and the model loads
             // with a pool size of 0.
             s.ratios = {0, 0, 0, 0};
         },
         nullptr, [](const arch_model_ptr & m) { EXPECT_EQ(m->hparams.indexer_kpool, 0u); }},
        {"two ratios",
         [](q4_spec & s) {
             // Both ratios divide the budget of 8, so it is their difference that is refused.
             s.ratios = {0, 4, 0, 8};
         },
         "QSA layers must share one compress ratio, got 4 and 8", nullptr},
        {"ratio 3 with top-k 2048",
         [](q4_spec & s) {
             // 2048 leaves 2 when divided by 3.
             s.ratios = {0, 0, 0, 3};
             s.u32["attention.indexer.top_k"] = 2048;
         },
         "QSA needs a compress ratio above 1 that divides the budget, got 3 and 2048", nullptr},
        {"ratio 1",
         [](q4_spec & s) {
             // 1 divides 8, so this row reaches the other half of the condition, that the ratio is
             // above 1.
             s.ratios = {0, 0, 0, 1};
         },
         "QSA needs a compress ratio above 1 that divides the budget, got 1 and 8", nullptr},
        {"one stream", set("hyper_connection.count", 1),
         "qwen4exp.hyper_connection.count must be greater than one, got 1", nullptr},
        {"zero rank", set("hyper_connection.low_rank", 0),
         "qwen4exp.hyper_connection.low_rank must be greater than zero, got 0", nullptr},
        {"zero kernel", set("ssm.conv_kernel", 0), "qwen4exp.ssm.conv_kernel must be greater than zero, got 0",
         nullptr},
        {"zero inner", set("ssm.inner_size", 0), "qwen4exp.ssm.inner_size must be greater than zero, got 0", nullptr},
        {"zero state", set("ssm.state_size", 0), "qwen4exp.ssm.state_size must be greater than zero, got 0", nullptr},
        {"zero rank", set("ssm.time_step_rank", 0), "qwen4exp.ssm.time_step_rank must be greater than zero, got 0",
         nullptr},
        {"zero groups", set("ssm.group_count", 0), "qwen4exp.ssm.group_count must be greater than zero, got 0",
         nullptr},
        {"zero indexer heads", set("attention.indexer.head_count", 0),
         "qwen4exp.attention.indexer.head_count must be greater than zero, got 0", nullptr},
        {"zero indexer top-k", set("attention.indexer.top_k", 0),
         "qwen4exp.attention.indexer.top_k must be greater than zero, got 0", nullptr},
        {"two PLE layers",
         [](q4_spec & s) {
             // Layers 1 and 2 are both linear attention layers and acceptable one at a time, so
             // the refusal comes from their number.
             s.ple_layers = {1, 2};
         },
         "qwen4exp.ple.layers lists 2 layers, but only one PLE layer is supported", nullptr},
        {"PLE layer out of range", [](q4_spec & s) { s.ple_layers = {5}; }, "PLE layer 5 is out of range", nullptr},
        {"PLE on an attention layer", [](q4_spec & s) { s.ple_layers = {3}; },
         "PLE layer 3 is not a linear attention layer", nullptr},
        {"PLE on the next-n layer", [](q4_spec & s) { s.ple_layers = {4}; },
         "PLE layer 4 is not a linear attention layer", nullptr},
        {"too few multipliers",
         [](q4_spec & s) {
             // One multiplier is needed per token of the longest n-gram, hence 3.
             s.multipliers = {3, 5};
         },
         "qwen4exp.ple.layer_multipliers has 2 entries, but at least 3 are required", nullptr},
        {"too few offsets",
         [](q4_spec & s) {
             // Offsets and sizes need one entry per head, 2 orders times 2 heads, hence 4.
             s.offsets = {0, 10, 20};
         },
         "qwen4exp.ple.head_offsets has 3 entries, but at least 4 are required", nullptr},
        {"too few sizes",
         [](q4_spec & s) {
             s.sizes = {10, 10, 10};
         },
         "qwen4exp.ple.head_vocab_sizes has 3 entries, but at least 4 are required", nullptr},
        {"zero PLE kernel", set("ple.conv_kernel", 0), "qwen4exp.ple.conv_kernel must be greater than zero, got 0",
         nullptr},
        {"zero PLE width", set("embedding_length_per_layer_input", 0),
         "qwen4exp.embedding_length_per_layer_input must be greater than zero, got 0", nullptr},
        {"n-gram size 9", set("ple.ngram_size", 9), "PLE n-gram size 9 is out of range", nullptr},
        {"no heads per n-gram", set("ple.heads_per_ngram", 0), "PLE head count 0 is out of range", nullptr},
        {"zero head size", [](q4_spec & s) { s.sizes[2] = 0; }, "PLE head 2 range does not fit the int32 row index",
         nullptr},
        {"range past int32", [](q4_spec & s) { s.offsets[1] = 2147483647; },
         "PLE head 1 range does not fit the int32 row index", nullptr},
        {"table one row short", [](q4_spec & s) { s.ple_rows = 39; },
         "per_layer_token_embd.weight has 39 rows, too few for the PLE head ranges (40)", nullptr},
        {"table with spare rows", [](q4_spec & s) { s.ple_rows = 48; }, nullptr,
         [](const arch_model_ptr & m) { EXPECT_EQ(q4(m).per_layer_tok_embd->ne[1], 48); }},
        {"f16 scale", [](q4_spec & s) { s.ple_scale_type = NABLA_TYPE_F16; }, "per_layer_token_embd.scale must be F32",
         nullptr},
        {"f32 scale", [](q4_spec & s) { s.ple_scale_type = NABLA_TYPE_F32; }, nullptr,
         [](const arch_model_ptr & m) { EXPECT_FLOAT_EQ(q4(m).ple_scale, 0.5f); }},
        {"image token pads", set("ple.image_token_id", 9), nullptr,
         [](const arch_model_ptr & m) { EXPECT_EQ(m->hparams.ple_pad_token_id, 9); }},
        {"without PLE", [](q4_spec & s) { s.ple_layers.clear(); }, nullptr,
         [](const arch_model_ptr & m) {
             // Without a PLE layer the fields take their neutral values, no heads and a pad id of
             // -1, and the table pointer stays null.
             EXPECT_EQ(m->hparams.ple_n_heads, 0u);
             EXPECT_EQ(m->hparams.ple_pad_token_id, -1);
             EXPECT_EQ(q4(m).per_layer_tok_embd, nullptr);
         }},
        {"48 layers", [](q4_spec & s) { s.n_main = 48; }, nullptr,
         [](const arch_model_ptr & m) { EXPECT_EQ(m->type_name(), "A3B"); }},
        {"own output head", [](q4_spec & s) { s.output = true; }, nullptr,
         [](const arch_model_ptr & m) { EXPECT_STREQ(nabla_get_name(m->output), "output.weight"); }},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // A new spec, directory and log for each row, so that neither an edit nor an earlier
        // message carries over into the next one.
        q4_spec s;
        r.edit(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(q4_fixture(s), dir, "table", &log);
        if (r.error == nullptr) {
            // Must stop the test here, since the check dereferences the model.
            ASSERT_NE(m, nullptr) << log;
            if (r.check) {
                r.check(m);
            }
        } else {
            EXPECT_EQ(m, nullptr);
            // Looks for the text anywhere in the log, so other lines may surround it. The null
            // model alone would not show which check refused the file.
            EXPECT_NE(log.find(r.error), std::string::npos) << log;
        }
    }
}

// Fused weights are taken as they are and the separate ones left empty; weights of C rows may be
// stored flat and take their {n_embd, C} shape.
TEST(Qwen4exp, FusedAndReshapedWeights) {
    for (bool fused : {false, true}) {
        SCOPED_TRACE(fused ? "fused" : "separate");
        q4_spec s;
        s.fused = fused;
        // Tied to the fused form, so two runs cover both storage choices; the shape checks below
        // are the same for both and prove that flat weights are reshaped.
        s.flat_norms = fused;
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(q4_fixture(s), dir, "forms", &log);
        ASSERT_NE(m, nullptr) << log;
        const tarn_model_qwen4exp & q = q4(m);
        // The four main layers; the next-n layer has a test of its own.
        for (uint32_t il = 0; il < 4; il++) {
            SCOPED_TRACE(il);
            const tarn_qwen4exp_layer & x = q.qx[il];
            const tarn_layer & layer = m->layers[il];
            EXPECT_EQ(x.hc_attn_down_inject != nullptr, fused);
            EXPECT_EQ(x.hc_ffn_down_inject != nullptr, fused);
            // In the separate form both halves must be present. In the fused form the expression
            // merely has to be false, which one missing half already satisfies.
            EXPECT_EQ(x.hc_attn_down != nullptr && x.hc_attn_inject != nullptr, !fused);
            EXPECT_EQ(x.hc_ffn_down != nullptr && x.hc_ffn_inject != nullptr, !fused);
            EXPECT_EQ(shape(x.hc_attn_norm), (std::vector<int64_t>{E, C, 1, 1}));
            // Layer 3 is the attention layer of the base file. It has its own query and indexer
            // weights and no convolution, so the linear attention checks below are skipped for it.
            if (il == 3) {
                EXPECT_NE(layer.wq, nullptr);
                EXPECT_EQ(layer.wq->ne[1], 2 * NH * HD);
                EXPECT_NE(x.indexer_q_proj, nullptr);
                EXPECT_EQ(q.dx[il].ssm_conv1d, nullptr);
                continue;
            }
            // From here on the linear attention layers 0 to 2, where the fused pairs are the
            // projection with its gate and beta with alpha.
            EXPECT_EQ(layer.wqkv_gate != nullptr, fused);
            EXPECT_EQ(q.dx[il].ssm_beta_alpha != nullptr, fused);
            EXPECT_EQ(layer.wqkv != nullptr && q.dx[il].attn_gate != nullptr, !fused);
            EXPECT_EQ(layer.ssm_beta != nullptr && layer.ssm_alpha != nullptr, !fused);
            EXPECT_EQ(x.indexer_q_proj, nullptr);
            // The PLE weights belong to the one layer listed in the base file, layer 1; layers 0
            // and 2 must leave them empty.
            EXPECT_EQ(x.ple_conv1d != nullptr, il == 1);
            if (il == 1) {
                EXPECT_EQ(shape(x.ple_norm_conv), (std::vector<int64_t>{E, C, 1, 1}));
            }
        }
    }
}

// The next-n layer's weights are loaded only when asked for.
TEST(Qwen4exp, NextnLayerLoadsOnRequest) {
    for (bool want : {false, true}) {
        SCOPED_TRACE(want ? "asked" : "not asked");
        model_dir dir;
        std::string log;
        // The last argument asks for the next-n layer. The model has to load either way, so
        // leaving the weights out is not an error.
        arch_model_ptr m = load_arch_fixture_quiet(q4_fixture({}), dir, "nextn", &log, want);
        ASSERT_NE(m, nullptr) << log;
        // Index 4 follows the four main layers, and the entry exists even when its weights are not
        // loaded.
        const tarn_qwen4exp_layer & x = q4(m).qx[4];
        // The list mixes weights particular to the next-n layer with ordinary layer weights such
        // as hc_attn_norm and ffn_gate_inp, since the ordinary ones must be left out as well.
        for (const nabla_tensor * t :
             {x.nextn.eh_proj, x.nextn.enorm, x.nextn.hnorm, x.nextn.hc_head_norm, x.nextn.hc_head_down,
              x.nextn.hc_head_up, x.hc_attn_norm, m->layers[4].ffn_gate_inp}) {
            EXPECT_EQ(t != nullptr, want);
        }
        if (want) {
            // Guarded because hnorm is null when the layer was not asked for.
            EXPECT_EQ(shape(x.nextn.hnorm), (std::vector<int64_t>{E, C, 1, 1}));
        }
    }
}

namespace {

// Plain n-gram rows of one token: g = the token, then its history newest first (cut at the first
// unknown or end-of-sequence entry); each order m hashes g[0..m) afresh.
std::vector<int32_t> ref_ple_rows(const tarn_hparams & hp, int64_t tok,
                                  const std::vector<int32_t> & hist_oldest_first) {
    const uint32_t n = hp.ple_ngram_size;
    std::vector<int64_t> g = {tok};
    bool cut = false;
    for (uint32_t k = 1; k < n; k++) {
        // Index size - k walks back from the newest entry. The history must hold at least n - 1
        // entries or the subtraction wraps.
        const int32_t p = hist_oldest_first[hist_oldest_first.size() - k];
        // Once set, the flag stays set, so one unknown or end-of-sequence entry hides everything
        // older. With token 12 and history {41, 1} g becomes {12, 1, 1}: the 41 is never used.
        cut = cut || p < 0 || p == (int32_t) hp.ple_eos_token_id;
        g.push_back(cut ? (int64_t) hp.ple_eos_token_id : p);
    }
    std::vector<int32_t> out;
    for (uint32_t m = 2; m <= n; m++) {
        uint64_t u = 0;
        for (uint32_t i = 0; i < m; i++) {
            // The product is unsigned 64-bit and wraps on overflow, which is well defined and part
            // of the expected hash.
            u ^= (uint64_t) g[i] * hp.ple_layer_multipliers[i];
        }
        for (uint32_t h = 0; h < hp.ple_heads_per_ngram; h++) {
            // Slots are grouped by order: bigrams take 0 and 1, trigrams 2 and 3. For m = 3 and h
            // = 1 the slot is (3 - 2) * 2 + 1 = 3.
            const uint32_t s = (m - 2) * hp.ple_heads_per_ngram + h;
            // The remainder is taken before the offset is added, which keeps the row inside the
            // head's own range. The cast relies on the end of that range fitting an int32, which
            // the loader checks.
            out.push_back((int32_t) (u % hp.ple_head_vocab_sizes[s] + hp.ple_head_offsets[s]));
        }
    }
    return out;
}

}   // namespace

// n = 3 with 2 heads per n-gram: slots 0-1 hash bigrams, 2-3 trigrams, each in its own row range.
TEST(Qwen4exp, NgramRowsMatchScalarHashing) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(q4_fixture({}), dir, "ple", &log);
    ASSERT_NE(m, nullptr) << log;
    // A copy, so the values changed below do not touch the loaded model.
    tarn_hparams hp = m->hparams;   // eos 1, pad 1, multipliers {3, 5, 7}, ranges [0,10) .. [30,40)
    {
        // hand-computed: token 4 at position 0 reads (4, eos, eos); bigram 12 ^ 5 = 9, trigram 9 ^ 7 = 14
        const int32_t ids[1] = {4};
        const int32_t prev[2] = {-1, -1};
        // Both heads of an order share one hash and differ by range: 9 % 10 gives 0 + 9 and 10 +
        // 9, and 14 % 10 = 4 gives 20 + 4 and 30 + 4.
        EXPECT_EQ(tarn_qwen4exp_ple_rows(hp, ids, prev, 1), (std::vector<int32_t>{9, 19, 24, 34}));
    }
    // wrapping products and uneven ranges
    hp.ple_layer_multipliers = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
    // Cleared first so that no value from the file remains behind the four entries set below.
    hp.ple_head_offsets = {};
    hp.ple_head_vocab_sizes = {};
    // The ranges touch without overlapping: 0 to 6, 7 to 17, 18 to 999 and 1000 to 1012. A row
    // that leaves its range by one therefore lands in a neighbour's or past the end.
    const uint32_t offs[4] = {0, 7, 18, 1000};
    const uint32_t sizes[4] = {7, 11, 982, 13};
    for (int i = 0; i < 4; i++) {
        hp.ple_head_offsets[i] = offs[i];
        hp.ple_head_vocab_sizes[i] = sizes[i];
    }
    struct row {
        const char * what;
        int32_t tok;
        std::vector<int32_t> hist;   // oldest first
    };
    // Covers the points where the history is cut. In "eos two back" the newer 30 still counts, and
    // in "eos token itself" the current token does not cut the history behind it.
    const std::vector<row> rows = {
        {"position 0", 12, {-1, -1}},      {"position 1", 12, {-1, 30}},  {"full history", 12, {41, 30}},
        {"eos right before", 12, {41, 1}}, {"eos two back", 12, {1, 30}}, {"eos token itself", 1, {41, 30}},
        {"large ids", 63, {62, 61}},
    };
    std::vector<int32_t> ids;
    std::vector<int32_t> prev;
    for (const row & r : rows) {
        ids.push_back(r.tok);
        // The histories are joined flat, two entries per token and oldest first, so seven tokens
        // come with 14 entries.
        prev.insert(prev.end(), r.hist.begin(), r.hist.end());
    }
    // All tokens go through one call, which also shows that one token's history does not leak into
    // the next.
    const std::vector<int32_t> got = tarn_qwen4exp_ple_rows(hp, ids.data(), prev.data(), (int64_t) rows.size());
    ASSERT_EQ(got.size(), rows.size() * 4);
    for (size_t j = 0; j < rows.size(); j++) {
        SCOPED_TRACE(rows[j].what);
        const std::vector<int32_t> want = ref_ple_rows(hp, rows[j].tok, rows[j].hist);
        // Four rows per token in slot order; token j = 2 owns the entries 8 to 11.
        EXPECT_EQ(std::vector<int32_t>(got.begin() + 4 * j, got.begin() + 4 * j + 4), want);
        for (int s = 0; s < 4; s++) {
            // Checked against the local arrays and not through the reference, so a range error
            // made the same way on both sides would still show.
            EXPECT_GE(got[4 * j + s], (int32_t) offs[s]);
            EXPECT_LT(got[4 * j + s], (int32_t) (offs[s] + sizes[s]));
        }
    }
    // an eos in the history makes everything older read as eos: the same rows as a cut history
    EXPECT_EQ(ref_ple_rows(hp, 12, {41, 1}), ref_ple_rows(hp, 12, {-1, 1}));
    // rows carrying embeddings hash the pad token (the image token when the file names one)
    hp.ple_pad_token_id = 9;
    const int32_t hist[2] = {41, 30};
    // Null ids stand for rows without a token: the pad token 9 takes the current position while
    // the history 41, 30 is hashed as usual.
    EXPECT_EQ(tarn_qwen4exp_ple_rows(hp, nullptr, hist, 1), ref_ple_rows(hp, 9, {41, 30}));
}
