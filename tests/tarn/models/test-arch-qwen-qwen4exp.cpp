// Architecture tests of the qwen family: qwen4exp, one section per architecture (or group of them);
// each section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "qwen4exp-fixture.h"
#include "models/qwen/qwen.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "abort-capture.h"
#include "arch-split-check.h"
#include "kda-reference.h"
#include "context/tarn-context.h"
#include "memory/tarn-memory-index-pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

// qwen4exp: hyper-parameter checks with their exact refusals, the weights in their separate, fused
// and reshaped forms, the n-gram embedding table and its scale, the tied output and the next-n layer.
namespace qwen4exp_tests {

using namespace tarn_test::qwen4exp_fx;

namespace {

// The reference form of dynamic_cast throws std::bad_cast when the loader built another model
// class, so a wrong architecture fails the test instead of giving a null pointer. The caller must
// have checked that m is not null, because it is dereferenced here. The result borrows from m and
// must not outlive it.
const tarn_model_qwen4exp & q4(const arch_model_ptr & m) {
    return dynamic_cast<const tarn_model_qwen4exp &>(*static_cast<const tarn_model *>(m.get()));
}

// Copies all four dimensions, so a comparison with {E, C, 1, 1} also fails on an unexpected third
// or fourth one. The tensor must not be null.
std::vector<int64_t> shape(const nabla_tensor * t) { return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}; }

}   // namespace

// Each row starts from a default q4_spec, changes it through edit, writes the model file and loads
// it. A row with an error text must give a null model and a log that contains the text; the others
// must load and then pass check. The rows share no state, so their order is free and a new one
// needs only its own edit.
TEST(Qwen4exp, LoadTable) {
    struct row {
        const char * what;
        std::function<void(q4_spec &)> edit;
        const char * error;   // null: loads
        std::function<void(const arch_model_ptr &)> check;
    };
    // Builds an edit that overwrites one integer metadata entry. The inner lambda captures key and
    // v by value, because it runs long after set has returned; key has to point at a string that
    // lives that long, as the literals here do.
    auto set = [](const char * key, uint32_t v) { return [=](q4_spec & s) { s.u32[key] = v; }; };
    const std::vector<row> rows = {
        {"base file", [](q4_spec &) {}, nullptr,
         [](const arch_model_ptr & m) {
             const tarn_hparams & hp = m->hparams;
             EXPECT_EQ(hp.indexer_kpool, 4u);
             EXPECT_EQ(hp.indexer_row_keys, 2u);
             // An output row holds all streams flattened one after another, so the width is C
             // times E and not E.
             EXPECT_EQ(hp.n_embd_out(), (uint32_t) (C * E));
             // Counts the main layers only. The next-n layer follows at index 4 and is included in
             // n_layer_all, which the nine-letter plan of the 8-layer row shows.
             EXPECT_EQ(hp.n_layer(), 4u);
             // Two n-gram orders (bigrams and trigrams) with two heads each give 4 heads.
             EXPECT_EQ(hp.ple_n_heads, 4u);
             // The file names no image token here, so the pad id is 1; the row that sets
             // ple.image_token_id to 9 gets 9 instead.
             EXPECT_EQ(hp.ple_pad_token_id, 1);
             EXPECT_TRUE(hp.is_ple(1));
             EXPECT_FALSE(hp.is_ple(0));
             // The last head starts at row 30 and spans 10 rows, so the table needs at least 30 +
             // 10 = 40 rows. That is why the row with 39 is refused and the one with 48 loads.
             EXPECT_EQ(hp.ple_head_offsets[3], 30u);
             EXPECT_EQ(hp.ple_head_vocab_sizes[3], 10u);
             EXPECT_EQ(hp.ple_layer_multipliers[2], 7u);
             EXPECT_EQ(m->type_name(), "?B");
             EXPECT_EQ(m->graph_nodes_per_tensor(), 32u);
             // no "output" in the file: the head is the token table again
             EXPECT_STREQ(nabla_get_name(m->output), "token_embd.weight");
             // With the base spec the scale is 1; the row that sets ple_scale_type to F32 reads
             // 0.5.
             EXPECT_FLOAT_EQ(q4(m).ple_scale, 1.0f);
         }},
        {"8 layers, ratios at the attention layers, top-k 2048",
         [](q4_spec & s) {
             s.n_main = 8;
             // The list has one ratio per main layer and must grow with n_main. The entries of 4
             // stand at indices 3 and 7, the attention layers among these eight.
             s.ratios = {0, 0, 0, 4, 0, 0, 0, 4};
             s.u32["attention.indexer.top_k"] = 2048;
         },
         nullptr,
         [](const arch_model_ptr & m) {
             const tarn_hparams & hp = m->hparams;
             EXPECT_EQ(hp.indexer_kpool, 4u);
             std::string plan;
             for (uint32_t il = 0; il < hp.n_layer_all; il++) {
                 plan += hp.is_recr(il) ? 'r' : 'a';
             }
             // The ninth letter is the next-n layer, which is an attention layer too. This is also
             // why a PLE layer at index 4 of the four-layer file is refused as not linear.
             EXPECT_EQ(plan, "rrrarrraa");
         }},
        {"no ratio",
         [](q4_spec & s) {
             // With all ratios 0 there is no pooling, and the shared pool size is reported as 0
             // rather than refused.
             s.ratios = {0, 0, 0, 0};
         },
         nullptr, [](const arch_model_ptr & m) { EXPECT_EQ(m->hparams.indexer_kpool, 0u); }},
        {"two ratios",
         [](q4_spec & s) {
             // One pool size is kept for the whole model, so two different nonzero ratios cannot
             // both be honoured. Zeros do not count in the comparison: the base file mixes 0 and 4
             // and loads.
             s.ratios = {0, 4, 0, 8};
         },
         "QSA layers must share one compress ratio, got 4 and 8", nullptr},
        {"ratio 3 with top-k 2048",
         [](q4_spec & s) {
             // 2048 = 3 x 682 + 2, so the budget is no whole number of pools. The same budget
             // loads with ratio 4, which makes 512 pools.
             s.ratios = {0, 0, 0, 3};
             s.u32["attention.indexer.top_k"] = 2048;
         },
         "QSA needs a compress ratio above 1 that divides the budget, got 3 and 2048", nullptr},
        {"ratio 1",
         [](q4_spec & s) {
             // 1 divides the default budget of 8, so this row reaches the "above 1" half of the
             // condition, while ratio 3 tests the divisibility half.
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
             // Layers 1 and 2 are both linear attention layers of the base file, so each would be
             // valid alone and only their number causes the refusal.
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
             // An n-gram size of 3 needs one multiplier for each of the three token places, the
             // current token and two before it.
             s.multipliers = {3, 5};
         },
         "qwen4exp.ple.layer_multipliers has 2 entries, but at least 3 are required", nullptr},
        {"too few offsets",
         [](q4_spec & s) {
             // Offsets and sizes are read per head, so both lists need 4 entries; the next row
             // shortens the sizes in the same way.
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
             // Without a PLE layer the head count is 0, the pad id is -1 and the embedding table
             // stays null, so code that uses the table has to test for a PLE layer first.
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
        q4_spec s;
        r.edit(s);
        model_dir dir;
        std::string log;
        // The log is captured because a failed load returns just a null pointer; the text is what
        // tells one refusal from another.
        arch_model_ptr m = load_arch_fixture_quiet(q4_fixture(s), dir, "table", &log);
        if (r.error == nullptr) {
            // A fatal assertion leaves the whole test, so the rows after a failed load are not
            // run. It is needed because check dereferences the model.
            ASSERT_NE(m, nullptr) << log;
            if (r.check) {
                r.check(m);
            }
        } else {
            EXPECT_EQ(m, nullptr);
            // A substring search, so text around the message is allowed, but the numbers in it
            // must match exactly.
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
        // The flat norms travel with the fused weights, so one pass loads everything in the
        // alternative form. The shape checks below expect the same {E, C} result in both passes,
        // which proves the reshape.
        s.flat_norms = fused;
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(q4_fixture(s), dir, "forms", &log);
        ASSERT_NE(m, nullptr) << log;
        const tarn_model_qwen4exp & q = q4(m);
        // Covers the main layers only; the next-n layer at index 4 is not requested by this load
        // and has a test of its own.
        for (uint32_t il = 0; il < 4; il++) {
            SCOPED_TRACE(il);
            const tarn_qwen4exp_layer & x = q.qx[il];
            const tarn_layer & layer = m->layers[il];
            EXPECT_EQ(x.hc_attn_down_inject != nullptr, fused);
            EXPECT_EQ(x.hc_ffn_down_inject != nullptr, fused);
            EXPECT_EQ(x.hc_attn_down != nullptr && x.hc_attn_inject != nullptr, !fused);
            EXPECT_EQ(x.hc_ffn_down != nullptr && x.hc_ffn_inject != nullptr, !fused);
            EXPECT_EQ(shape(x.hc_attn_norm), (std::vector<int64_t>{E, C, 1, 1}));
            // Layer 3 is the attention layer. It has the indexer weights and no convolution, and
            // the continue keeps it away from the checks on linear attention weights below.
            if (il == 3) {
                EXPECT_NE(layer.wq, nullptr);
                // The query weight also yields the output gate, HD values of each per head, hence
                // the factor 2. The reference's attention() splits the rows the same way.
                EXPECT_EQ(layer.wq->ne[1], 2 * NH * HD);
                EXPECT_NE(x.indexer_q_proj, nullptr);
                EXPECT_EQ(q.dx[il].ssm_conv1d, nullptr);
                continue;
            }
            // In the fused file one matrix gives qkv and the gate and another gives beta and
            // alpha. The separate pointers must then not be filled, as a graph could pick its path
            // by testing which pointer is set.
            EXPECT_EQ(layer.wqkv_gate != nullptr, fused);
            EXPECT_EQ(q.dx[il].ssm_beta_alpha != nullptr, fused);
            EXPECT_EQ(layer.wqkv != nullptr && q.dx[il].attn_gate != nullptr, !fused);
            EXPECT_EQ(layer.ssm_beta != nullptr && layer.ssm_alpha != nullptr, !fused);
            EXPECT_EQ(x.indexer_q_proj, nullptr);
            // The base file names layer 1 as its PLE layer, so the n-gram weights may appear there
            // and on no other linear layer.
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
        arch_model_ptr m = load_arch_fixture_quiet(q4_fixture({}), dir, "nextn", &log, want);
        ASSERT_NE(m, nullptr) << log;
        // Index 4 is the slot behind the four main layers. It exists in both passes; only its
        // tensor pointers differ.
        const tarn_qwen4exp_layer & x = q4(m).qx[4];
        // The list mixes weights that only a next-n layer has with ordinary block weights
        // (hc_attn_norm, ffn_gate_inp), because the whole block must be skipped or loaded
        // together.
        for (const nabla_tensor * t :
             {x.nextn.eh_proj, x.nextn.enorm, x.nextn.hnorm, x.nextn.hc_head_norm, x.nextn.hc_head_down,
              x.nextn.hc_head_up, x.hc_attn_norm, m->layers[4].ffn_gate_inp}) {
            EXPECT_EQ(t != nullptr, want);
        }
        if (want) {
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
        // The history is oldest first, so the entry k places back sits at size() - k. It needs at
        // least n - 1 entries, with -1 standing for places before the start.
        const int32_t p = hist_oldest_first[hist_oldest_first.size() - k];
        // cut stays set once it is true, so everything older than an unknown or end-of-sequence
        // entry reads as end-of-sequence. The current token is not tested: an eos token still sees
        // its real history.
        cut = cut || p < 0 || p == (int32_t) hp.ple_eos_token_id;
        g.push_back(cut ? (int64_t) hp.ple_eos_token_id : p);
    }
    std::vector<int32_t> out;
    for (uint32_t m = 2; m <= n; m++) {
        uint64_t u = 0;
        for (uint32_t i = 0; i < m; i++) {
            // The products are unsigned 64-bit and wrap on overflow, which is part of the hash; a
            // signed or wider type would give other rows. Xor joins the places, and the multiplier
            // per place makes the order of the tokens matter.
            u ^= (uint64_t) g[i] * hp.ple_layer_multipliers[i];
        }
        for (uint32_t h = 0; h < hp.ple_heads_per_ngram; h++) {
            // Slots are grouped by order. With 2 heads per n-gram, bigrams take slots 0 and 1 and
            // trigrams 2 and 3; for m = 3 and h = 1 the slot is (3 - 2) x 2 + 1 = 3.
            const uint32_t s = (m - 2) * hp.ple_heads_per_ngram + h;
            // The heads of one order share the hash u and differ only in modulus and offset. The
            // remainder is below the head's size, so the row stays inside the head's own range.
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
    // A copy, so that the multipliers, ranges and pad token can be replaced below without touching
    // the loaded model.
    tarn_hparams hp = m->hparams;   // eos 1, pad 1, multipliers {3, 5, 7}, ranges [0,10) .. [30,40)
    {
        // hand-computed: token 4 at position 0 reads (4, eos, eos); bigram 12 ^ 5 = 9, trigram 9 ^ 7 = 14
        const int32_t ids[1] = {4};
        const int32_t prev[2] = {-1, -1};
        // The bigram hash 9 gives 9 % 10 = 9, placed at offsets 0 and 10 as rows 9 and 19. The
        // trigram hash 14 gives 4, placed at offsets 20 and 30 as rows 24 and 34.
        EXPECT_EQ(tarn_qwen4exp_ple_rows(hp, ids, prev, 1), (std::vector<int32_t>{9, 19, 24, 34}));
    }
    // wrapping products and uneven ranges
    hp.ple_layer_multipliers = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
    hp.ple_head_offsets = {};
    hp.ple_head_vocab_sizes = {};
    // The ranges are [0,7), [7,18), [18,1000) and [1000,1013). They touch without overlapping and
    // all differ in size, so a swapped offset or modulus shows up, which the equal ranges of the
    // file could hide.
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
    const std::vector<row> rows = {
        {"position 0", 12, {-1, -1}},      {"position 1", 12, {-1, 30}},  {"full history", 12, {41, 30}},
        {"eos right before", 12, {41, 1}}, {"eos two back", 12, {1, 30}}, {"eos token itself", 1, {41, 30}},
        {"large ids", 63, {62, 61}},
    };
    std::vector<int32_t> ids;
    std::vector<int32_t> prev;
    for (const row & r : rows) {
        ids.push_back(r.tok);
        // Both arrays are flat: one id per row and n - 1 = 2 history entries per row, oldest
        // first. Hashing all rows in one call also checks that each token reads its own part of
        // the history.
        prev.insert(prev.end(), r.hist.begin(), r.hist.end());
    }
    const std::vector<int32_t> got = tarn_qwen4exp_ple_rows(hp, ids.data(), prev.data(), (int64_t) rows.size());
    ASSERT_EQ(got.size(), rows.size() * 4);
    for (size_t j = 0; j < rows.size(); j++) {
        SCOPED_TRACE(rows[j].what);
        const std::vector<int32_t> want = ref_ple_rows(hp, rows[j].tok, rows[j].hist);
        // Token j owns the four consecutive results from 4 * j on, in slot order.
        EXPECT_EQ(std::vector<int32_t>(got.begin() + 4 * j, got.begin() + 4 * j + 4), want);
        // Checks the ranges without the reference, so a mistake shared by both hash versions would
        // still be seen if it left a head's range.
        for (int s = 0; s < 4; s++) {
            EXPECT_GE(got[4 * j + s], (int32_t) offs[s]);
            EXPECT_LT(got[4 * j + s], (int32_t) (offs[s] + sizes[s]));
        }
    }
    // an eos in the history makes everything older read as eos: the same rows as a cut history
    EXPECT_EQ(ref_ple_rows(hp, 12, {41, 1}), ref_ple_rows(hp, 12, {-1, 1}));
    // rows carrying embeddings hash the pad token (the image token when the file names one)
    hp.ple_pad_token_id = 9;
    const int32_t hist[2] = {41, 30};
    // The null id pointer marks rows that have no token ids. The pad token only replaces the
    // current token; the history is hashed as usual.
    EXPECT_EQ(tarn_qwen4exp_ple_rows(hp, nullptr, hist, 1), ref_ple_rows(hp, 9, {41, 30}));
}

}   // namespace qwen4exp_tests

// qwen4exp graphs against a double-precision reference: the whole model (delta-net layers, the
// n-gram embedding layer with its dilated convolution, the gated-query attention layer, experts,
// hyper-connection streams) with a top-k that covers every visible cell, at once, in chunks and
// token by token; the key-pool selection against a brute-force one on two sequences, fused and
// decomposed; the pooled keys in the indexer cache; graph reuse; the separate state gathers of the
// two convolutions; the next-n capture and the next-n head.
namespace qwen4exp_graph_tests {

using namespace tarn_test::qwen4exp_fx;

namespace {

using vecd = std::vector<double>;

// Token 1 at position 4 is the end-of-sequence token, so the n-gram history is cut in mid-prompt:
// position 5 reads (17, eos, eos) and position 6 reads (13, 17, eos). The 11 tokens also form two
// whole pools of 4 and a tail of 3.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 1, 17, 13, 8, 25, 40, 3};

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double silu(double v) { return v * sig(v); }
// Above 20 the result equals v to within about 2e-9, and returning v keeps exp from overflowing
// for large input.
double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

// The graph tests' file: n-gram head rows of 4 values (4 heads fill n_embd), rope sections that
// give every rotated pair the token position.
q4_spec graph_spec() {
    q4_spec s;
    // The width is set twice, for the table that the fixture writes and for the metadata entry the
    // loader reads; the two must agree.
    s.ple_dim = 4;
    s.u32["embedding_length_per_layer_input"] = 4;
    s.rope_sections = {1, 0, 0, 0};
    return s;
}

// One sequence through the reference, token by token.
struct q4_reference {
    // The three references are borrowed, so the fixture, the hyper-parameters and the spec must
    // outlive this object. In the tests hp belongs to the loaded model.
    const arch_fixture & f;
    const tarn_hparams & hp;
    const q4_spec & s;
    // Used by the RMS norms and the L2 norms alike; it has to match the epsilon that the graph
    // applies.
    double eps = 1e-6;

    // per recurrent layer: the last SK - 1 inputs of each convolution channel and the head states
    std::map<int, vecd> tails, states;
    std::vector<vecd> ple_hist;   // normed gated values of the n-gram layer, one per token
    // Per attention layer, one key and one value for each token fed so far. Each must stay as long
    // as pos, which attention() passes as the key positions.
    std::map<int, std::vector<vecd>> keys, vals;
    std::vector<int32_t> pos, toks;

    q4_reference(const arch_fixture & fx, const tarn_hparams & h, const q4_spec & sp) : f(fx), hp(h), s(sp) {}

    const std::vector<float> & w(const std::string & n) const { return f.at(n); }
    vecd mv(const std::string & n, const vecd & x) const { return ref_matvec(w(n), x); }
    static vecd slice(const vecd & v, size_t a, size_t n) { return vecd(v.begin() + a, v.begin() + a + n); }
    // off selects one stream's part of a gain vector that holds C streams of E values: stream c
    // starts at c * E. The part read is as long as x.
    vecd rms(const vecd & x, const std::vector<float> & g, size_t off = 0) const {
        return ref_rms_norm(x, std::vector<float>(g.begin() + off, g.begin() + off + x.size()), eps);
    }

    // mixed is the block input of E values. inj holds one raw gate value per stream, before the
    // sigmoid that combine() applies, and stays empty for the output mixes, which add nothing back
    // to the streams.
    struct mix {
        vecd mixed, inj;
    };
    mix hc_mix(const std::vector<vecd> & S, const std::string & norm, const std::string & down, const std::string & up,
               const std::string & inject, const std::string & down_inject) const {
        vecd flat;
        for (int64_t c = 0; c < C; c++) {
            // Each stream is normed alone with its own gains before the streams are joined, so a
            // stream of large values cannot outweigh the others.
            const vecd sc = rms(S[c], w(norm), (size_t) (c * E));
            flat.insert(flat.end(), sc.begin(), sc.end());
        }
        mix m;
        vecd d;
        // The fused matrix stacks the R rows of down above the C rows of inject, so one product
        // yields both and is cut at R. The separate weights give the same numbers.
        if (f.find(down_inject) != nullptr) {
            vecd t = mv(down_inject, flat);
            d = slice(t, 0, R);
            m.inj = slice(t, R, C);
        } else {
            d = mv(down, flat);
            if (!inject.empty()) {
                m.inj = mv(inject, flat);
            }
        }
        for (double & v : d) {
            // The division by C comes before the silu. As silu is not linear, dividing afterwards
            // would give another result.
            v = silu(v / (double) C);
        }
        for (double & v : m.inj) {
            v /= (double) C;
        }
        const vecd g = mv(up, d);
        m.mixed.assign(E, 0.0);
        for (int64_t c = 0; c < C; c++) {
            for (int64_t e = 0; e < E; e++) {
                // Each normed value is scaled by the sigmoid of its own gate and the streams are
                // averaged, so mixed has one stream's width whatever C is.
                m.mixed[e] += flat[c * E + e] * sig(g[c * E + e]) / (double) C;
            }
        }
        return m;
    }
    static void combine(std::vector<vecd> & S, const vecd & y, const vecd & inj) {
        for (int64_t c = 0; c < C; c++) {
            for (int64_t e = 0; e < E; e++) {
                // The factor 2 makes a gate value of 0 neutral: 2 x sigmoid(0) = 1 adds the block
                // output unchanged. Large positive values approach twice the output and large
                // negative ones approach nothing.
                S[c][e] += y[e] * 2.0 * sig(inj[c]);
            }
        }
    }

    // Softmax over the router logits, the two best experts with their weights scaled to sum to 1,
    // and the shared expert on top behind a sigmoid gate of its own.
    vecd moe(const std::string & p, const vecd & x) const {
        const vecd logits = mv(p + "ffn_gate_inp.weight", x);
        double mx = -1e300, sum = 0.0;
        for (double l : logits) {
            mx = std::max(mx, l);
        }
        vecd pr(logits.size());
        for (size_t i = 0; i < pr.size(); i++) {
            // Subtracting the largest logit leaves the softmax unchanged and keeps exp at or below
            // 1, so it cannot overflow.
            pr[i] = std::exp(logits[i] - mx);
            sum += pr[i];
        }
        std::vector<size_t> order(pr.size());
        for (size_t i = 0; i < order.size(); i++) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pr[a] > pr[b]; });
        // The number of experts per token is fixed here and has to match the one in the fixture's
        // file.
        const size_t used = 2;
        double wsum = 0.0;
        for (size_t k = 0; k < used; k++) {
            wsum += pr[order[k]] / sum;
        }
        vecd out(E, 0.0);
        // The weights of all experts lie one after another, E * FF values each, so ex * E * FF is
        // the start of one. Gate and up have FF rows of E values, down has E rows of FF. The
        // shared expert has a single block and is read with ex = 0.
        auto expert = [&](const std::vector<float> & gw, const std::vector<float> & uw, const std::vector<float> & dw,
                          size_t ex) {
            vecd hbuf(FF);
            for (int64_t o = 0; o < FF; o++) {
                double g = 0.0, u = 0.0;
                for (int64_t i = 0; i < E; i++) {
                    g += gw[ex * E * FF + o * E + i] * x[i];
                    u += uw[ex * E * FF + o * E + i] * x[i];
                }
                hbuf[o] = silu(g) * u;
            }
            vecd y(E, 0.0);
            for (int64_t o = 0; o < E; o++) {
                for (int64_t i = 0; i < FF; i++) {
                    y[o] += dw[ex * E * FF + o * FF + i] * hbuf[i];
                }
            }
            return y;
        };
        for (size_t k = 0; k < used; k++) {
            // For unnormalised values 1, 0.5 and 0.25 the sum is 1.75 and the two best get 0.571
            // and 0.286; dividing by their sum 0.857 gives weights 2/3 and 1/3.
            const double wt = pr[order[k]] / sum / wsum;
            const vecd y = expert(w(p + "ffn_gate_exps.weight"), w(p + "ffn_up_exps.weight"),
                                  w(p + "ffn_down_exps.weight"), order[k]);
            for (int64_t e = 0; e < E; e++) {
                out[e] += wt * y[e];
            }
        }
        const vecd sh =
            expert(w(p + "ffn_gate_shexp.weight"), w(p + "ffn_up_shexp.weight"), w(p + "ffn_down_shexp.weight"), 0);
        double gs = 0.0;
        for (int64_t i = 0; i < E; i++) {
            gs += w(p + "ffn_gate_inp_shexp.weight")[i] * x[i];
        }
        for (int64_t e = 0; e < E; e++) {
            // The shared expert is added with its sigmoid gate and takes no part in the
            // renormalised weights, so it contributes for every token.
            out[e] += sh[e] * sig(gs);
        }
        return out;
    }

    // One token of a linear attention layer: project, convolve over the last SK inputs, update
    // each head's state, norm, gate and project back. It changes tails[il] and states[il], so
    // tokens must be fed in order and exactly once.
    vecd linear_attn(int il, const vecd & x) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t key_dim = SS * SG, value_dim = SS * SV, qkv_dim = 2 * key_dim + value_dim;
        vecd qkv, z, beta(SV), alpha(SV);
        if (f.find(p + "attn_qkv_gate.weight") != nullptr) {
            const vecd t = mv(p + "attn_qkv_gate.weight", x);
            // The fused product holds qkv first and the output gate z after it; the second fused
            // product holds beta before alpha.
            qkv = slice(t, 0, qkv_dim);
            z = slice(t, qkv_dim, value_dim);
            const vecd ba = mv(p + "ssm_beta_alpha.weight", x);
            beta = slice(ba, 0, SV);
            alpha = slice(ba, SV, SV);
        } else {
            qkv = mv(p + "attn_qkv.weight", x);
            z = mv(p + "attn_gate.weight", x);
            beta = mv(p + "ssm_beta.weight", x);
            alpha = mv(p + "ssm_alpha.weight", x);
        }
        vecd & tail = tails[il];
        vecd & st = states[il];
        // The first token of a layer finds empty vectors and starts from zeros, the same as a
        // sequence with no history.
        if (tail.empty()) {
            tail.assign(qkv_dim * (SK - 1), 0.0);
            st.assign(SV * SS * SS, 0.0);
        }
        const std::vector<float> & cw = w(p + "ssm_conv1d.weight");
        vecd conv(qkv_dim);
        for (size_t ch = 0; ch < qkv_dim; ch++) {
            double * t = &tail[ch * (SK - 1)];
            // A causal convolution per channel. The tail is oldest first and the kernel's last
            // weight belongs to the current input: for a kernel of 4, y = t0 w0 + t1 w1 + t2 w2 +
            // x w3.
            double y = qkv[ch] * cw[ch * SK + SK - 1];
            for (int64_t k = 0; k + 1 < SK; k++) {
                y += t[k] * cw[ch * SK + k];
            }
            // The tail moves one place only after y is computed. It stores the raw projection and
            // not the silu output, because the next token's convolution reads raw inputs.
            for (int64_t k = 0; k + 2 < SK; k++) {
                t[k] = t[k + 1];
            }
            t[SK - 2] = qkv[ch];
            conv[ch] = silu(y);
        }
        auto l2 = [&](vecd v) {
            double ss = 0.0;
            for (double e : v) {
                ss += e * e;
            }
            for (double & e : v) {
                // The epsilon sits inside the root, so a zero vector stays zero instead of
                // dividing by zero.
                e /= std::sqrt(ss + eps);
            }
            return v;
        };
        // q is read at 0 and k at SS, which fits the key_dim layout when SG is 1. All heads then
        // share this one query and key and differ in value, state and gates.
        const vecd q = l2(slice(conv, 0, SS));
        const vecd k = l2(slice(conv, SS, SS));
        vecd y;
        for (int64_t h = 0; h < SV; h++) {
            // The factor of head h comes from its alpha plus a learned bias, through softplus and
            // the head's ssm_a weight. One number serves all SS entries of the head, which is why
            // it is spread into a vector.
            const double g = softplus(alpha[h] + w(p + "ssm_dt.bias")[h]) * w(p + "ssm_a")[h];
            const vecd v = slice(conv, 2 * key_dim + h * SS, SS);
            // Head h owns the SS x SS block at h * SS * SS of the layer state. It is passed by
            // pointer into st, so the state carries over to the next token.
            const vecd o =
                kda_ref_head_update(&st[h * SS * SS], SS, vecd(SS, g), sig(beta[h]), q.data(), k.data(), v.data());
            const vecd on = rms(o, w(p + "ssm_norm.weight"));
            for (int64_t i = 0; i < SS; i++) {
                // The heads share one norm weight, while the gate z has its own SS values per
                // head.
                y.push_back(on[i] * sig(z[h * SS + i]));
            }
        }
        return mv(p + "ssm_out.weight", y);
    }

    // Attends to every key stored so far and makes no pool selection. It matches the graph only
    // while the top-k covers all visible pools, so tests that compare against it must keep their
    // prompts short or their budget large.
    vecd attention(int il, const vecd & x, int32_t p_tok) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const vecd qf = mv(p + "attn_q.weight", x);
        vecd q, gate;
        for (int64_t h = 0; h < NH; h++) {
            // The projection alternates per head: HD query values and then HD gate values, so head
            // h starts at h * 2 * HD. Norm and rotation apply to the query part; the gate is used
            // raw.
            vecd qh = rms(slice(qf, h * 2 * HD, HD), w(p + "attn_q_norm.weight"));
            ref_rope(qh.data(), HD, p_tok, 10000.0, true);
            q.insert(q.end(), qh.begin(), qh.end());
            const vecd gh = slice(qf, h * 2 * HD + HD, HD);
            gate.insert(gate.end(), gh.begin(), gh.end());
        }
        // There is a single key and value head for all NH query heads, so the key is normed and
        // rotated once. The norm has to come before the rotation to match the graph.
        vecd k = rms(mv(p + "attn_k.weight", x), w(p + "attn_k_norm.weight"));
        ref_rope(k.data(), HD, p_tok, 10000.0, true);
        keys[il].push_back(k);
        vals[il].push_back(mv(p + "attn_v.weight", x));
        // The attention helper takes a query row for each token, but only the last row is asked
        // for, so the earlier ones are filled with zeros.
        std::vector<vecd> qs(keys[il].size(), vecd(NH * HD, 0.0));
        qs.back() = q;
        const std::vector<int32_t> kp(pos.begin(), pos.end());
        vecd a =
            ref_gqa_attention(qs, keys[il], vals[il], kp, qs.size() - 1, NH, 1, HD, HD, 1.0 / std::sqrt((double) HD));
        for (size_t i = 0; i < a.size(); i++) {
            // The gate works on the attention result value by value, before the output projection
            // mixes the heads.
            a[i] *= sig(gate[i]);
        }
        return mv(p + "attn_output.weight", a);
    }

    // Adds the n-gram embedding to all streams in place. The gates of all streams are computed
    // from S before the loop at the end changes it, so no stream sees another's update.
    void ple(int il, std::vector<vecd> & S) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t n = hp.ple_ngram_size;
        int32_t prev[8];
        for (uint32_t k = 0; k + 1 < n; k++) {
            // For n = 3 and k = 0, 1 this gives 2 and 1 tokens back. toks must already contain the
            // current token, as step() makes sure; places before the start become -1.
            const int64_t back = (int64_t) n - 1 - k;   // oldest first
            prev[k] = (int64_t) toks.size() - 1 - back >= 0 ? toks[toks.size() - 1 - back] : -1;
        }
        // Takes the rows from the model's own hashing function, so this reference does not test
        // the hash; NgramRowsMatchScalarHashing does that with separate code.
        const std::vector<int32_t> rows = tarn_qwen4exp_ple_rows(hp, &toks.back(), prev, 1);
        const std::vector<float> & tab = w("per_layer_token_embd.weight");
        const int64_t pd = s.ple_dim;
        vecd e;
        for (int32_t r : rows) {
            for (int64_t i = 0; i < pd; i++) {
                e.push_back(tab[r * pd + i]);
            }
        }
        // The key has a part of E values for each stream, while the single value vector of E is
        // shared and only its gate differs per stream.
        const vecd kx = mv(p + "ple_key.weight", e);
        const vecd vx = mv(p + "ple_value.weight", e);
        std::vector<vecd> gv(C);
        vecd cn;
        for (int64_t c = 0; c < C; c++) {
            const vecd kn = rms(slice(kx, c * E, E), w(p + "ple_norm_key.weight"), c * E);
            const vecd qn = rms(S[c], w(p + "ple_norm_query.weight"), c * E);
            double d = 0.0;
            for (int64_t i = 0; i < E; i++) {
                d += kn[i] * qn[i];
            }
            d /= std::sqrt((double) E);
            // A signed square root before the sigmoid softens large products. The magnitude has a
            // floor of 1e-6, but an exact 0 has sign 0 and gives a gate of 0.5. For example d =
            // -0.25 gives sigmoid(-0.5), about 0.38.
            const double g = sig((d > 0 ? 1.0 : d < 0 ? -1.0 : 0.0) * std::sqrt(std::max(std::fabs(d), 1e-6)));
            for (int64_t i = 0; i < E; i++) {
                gv[c].push_back(vx[i] * g);
            }
            const vecd cc = rms(gv[c], w(p + "ple_norm_conv.weight"), c * E);
            cn.insert(cn.end(), cc.begin(), cc.end());
        }
        // The current token goes into the history before the convolution runs, because the
        // kernel's last weight reads it.
        ple_hist.push_back(cn);
        const int64_t K = hp.ple_conv_kernel;
        const std::vector<float> & kw = w(p + "ple_conv1d.weight");
        const int64_t t = (int64_t) ple_hist.size() - 1;
        for (int64_t ch = 0; ch < C * E; ch++) {
            double acc = 0.0;
            for (int64_t i = 0; i < K; i++) {
                // The kernel is dilated by the n-gram size. With n = 3 and K = 4 the weights 0 to
                // 3 read tokens t - 9, t - 6, t - 3 and t, so 9 earlier columns are enough. Places
                // before the start count as zero.
                const int64_t src = t - (int64_t) n * (K - 1 - i);
                if (src >= 0) {
                    acc += kw[ch * K + i] * ple_hist[src][ch];
                }
            }
            // The plain gated values are added next to the convolution output; the normed copies
            // serve only as the convolution's input. Channel ch belongs to stream ch / E.
            S[ch / E][ch % E] += gv[ch / E][ch % E] + silu(acc);
        }
    }

    // Feeds one token; returns {logits, flattened streams after the last layer}.
    std::pair<vecd, vecd> step(int32_t tok) {
        const int32_t p_tok = (int32_t) pos.size();
        // Position and token are recorded before the layers run, since ple() reads the newest
        // token and attention() expects one position per stored key.
        pos.push_back(p_tok);
        toks.push_back(tok);
        const std::vector<float> & te = w("token_embd.weight");
        const vecd x0(te.begin() + tok * E, te.begin() + (tok + 1) * E);
        // All streams start as the same token embedding and become different only through their
        // own norms, gates and inject values.
        std::vector<vecd> S(C, x0);
        for (int il = 0; il < (int) s.n_main; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            // The n-gram embedding goes into the streams before the block's first mix, so the
            // attention of the same layer already sees it.
            if (hp.is_ple(il)) {
                ple(il, S);
            }
            mix a = hc_mix(S, p + "hc_attn_norm.weight", p + "hc_attn_down.weight", p + "hc_attn_up.weight",
                           p + "hc_attn_inject.weight", p + "hc_attn_down_inject.weight");
            const vecd y = hp.is_recr(il) ? linear_attn(il, a.mixed) : attention(il, a.mixed, p_tok);
            combine(S, y, a.inj);
            mix fm = hc_mix(S, p + "hc_ffn_norm.weight", p + "hc_ffn_down.weight", p + "hc_ffn_up.weight",
                            p + "hc_ffn_inject.weight", p + "hc_ffn_down_inject.weight");
            combine(S, moe(p, fm.mixed), fm.inj);
        }
        vecd flat;
        for (const vecd & sc : S) {
            // Taken before the output mix: these raw streams are what the next-n capture exposes
            // and what head() expects as h.
            flat.insert(flat.end(), sc.begin(), sc.end());
        }
        const vecd out =
            hc_mix(S, "output_hc_norm.weight", "output_hc_down.weight", "output_hc_up.weight", "", "").mixed;
        // The logits use the token table as output head, so step() fits only files that have no
        // output weight of their own.
        return {mv("token_embd.weight", out), flat};
    }

    // The next-n head on one row: the hidden streams h (C x n_embd) and the next token.
    vecd head(int32_t tok, const vecd & h) { return head(tok, h, w("token_embd.weight"), w("token_embd.weight")); }
    // ... with the given token table and output head.
    vecd head(int32_t tok, const vecd & h, const std::vector<float> & te, const std::vector<float> & out_w) {
        const int il = (int) s.n_main;
        const std::string p = "blk." + std::to_string(il) + ".";
        // head() keeps its positions in the same pos list as step(). One object must serve as
        // trunk or as head, not both, or the positions would no longer match the stored keys.
        const int32_t p_tok = (int32_t) pos.size();
        pos.push_back(p_tok);
        const vecd en = rms(vecd(te.begin() + tok * E, te.begin() + (tok + 1) * E), w(p + "nextn.enorm.weight"));
        std::vector<vecd> S(C);
        for (int64_t c = 0; c < C; c++) {
            vecd in = en;
            // Each stream of h is normed with its own gains, while the token embedding is normed
            // once and shared.
            const vecd hn = rms(slice(h, c * E, E), w(p + "nextn.hnorm.weight"), c * E);
            in.insert(in.end(), hn.begin(), hn.end());
            // The token half comes first and the stream half second, 2 x E values in all. The same
            // projection serves every stream.
            S[c] = mv(p + "nextn.eh_proj.weight", in);
        }
        mix a = hc_mix(S, p + "hc_attn_norm.weight", p + "hc_attn_down.weight", p + "hc_attn_up.weight",
                       p + "hc_attn_inject.weight", p + "hc_attn_down_inject.weight");
        combine(S, attention(il, a.mixed, p_tok), a.inj);
        mix fm = hc_mix(S, p + "hc_ffn_norm.weight", p + "hc_ffn_down.weight", p + "hc_ffn_up.weight",
                        p + "hc_ffn_inject.weight", p + "hc_ffn_down_inject.weight");
        combine(S, moe(p, fm.mixed), fm.inj);
        const vecd out = hc_mix(S, p + "nextn.hc_head_norm.weight", p + "nextn.hc_head_down.weight",
                                p + "nextn.hc_head_up.weight", "", "")
                             .mixed;
        return ref_matvec(out_w, out);
    }
};

// hc turns the fused nodes for the stream mix and the combine on or off together; topk does the
// same for the fused selection mask.
struct switches {
    bool hc = true;
    bool topk = true;
};

// Every evaluation of the watched tensors, in order (a name may be computed several times per
// micro-batch, and a batch may run as several micro-batches).
struct capture {
    std::set<std::string> watch;
    std::map<std::string, std::vector<std::vector<float>>> seen;

    // Called twice per node: with ask set it says whether the tensor is wanted, and afterwards it
    // gets the computed tensor. Returning false in the second call would stop the evaluation.
    static bool eval(struct nabla_tensor * t, bool ask, void * ud) {
        auto * c = static_cast<capture *>(ud);
        const std::string name = nabla_get_name(t);
        if (ask) {
            return c->watch.count(name) != 0;
        }
        // The copy reads nabla_nbytes in one piece into floats, so other types and tensors with
        // gaps are skipped. A watched name of that kind leaves no entry in seen.
        if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            c->seen[name].push_back(v);
        }
        return true;
    }
    arch_ctx_options options(uint32_t n_ctx = 64) {
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        o.cb_eval = eval;
        // The context keeps this pointer, so the capture must outlive it. The tests declare the
        // capture before the context, which is then destroyed first.
        o.cb_eval_user_data = this;
        return o;
    }
    // The block inputs of layer il in the last micro-batch: {attention, experts}.
    std::pair<std::vector<float>, std::vector<float>> mixed(int il) {
        const auto & v = seen["hc_mixed-" + std::to_string(il)];
        // A layer mixes its streams twice, first for attention and then for the experts, so the
        // last two records belong to the newest micro-batch. At least one decode must have run, or
        // the index would be out of range.
        return {v[v.size() - 2], v.back()};
    }
};

arch_context_ptr q4_context(tarn_model * m, const switches & sw, arch_ctx_options o = {}) {
    arch_context_ptr ctx = make_arch_context(m, o);
    if (ctx) {
        // The switches are set on the finished context and therefore have to be in place before
        // the first decode. A failed creation is passed on as null for the caller to check.
        ctx->cparams.fused_hc_pre = sw.hc;
        ctx->cparams.fused_hc_post = sw.hc;
        ctx->cparams.fused_topk_mask = sw.topk;
    }
    return ctx;
}

std::vector<vecd> reference_logits(const arch_fixture & f, const tarn_hparams & hp, const q4_spec & s,
                                   const std::vector<int32_t> & toks) {
    q4_reference ref(f, hp, s);
    std::vector<vecd> rows;
    for (int32_t t : toks) {
        rows.push_back(ref.step(t).first);
    }
    return rows;
}

}   // namespace

// The whole model with a top-k covering every visible cell (the selection admits every cell the
// causal mask would), at once, in chunks and token by token, with fused and explicit nodes.
TEST(Qwen4expGraph, WholeModelMatchesScalarReference) {
    struct row {
        const char * what;
        bool fused_weights;
        switches sw;
        // Batch sizes in the order they are decoded; each list adds up to the 11 tokens.
        std::vector<size_t> sizes;
        bool flash;
        uint32_t n_rs_seq = 0;
    };
    const size_t n = TOKENS.size();
    const std::vector<row> rows = {
        {"prompt at once, fused nodes", false, {true, true}, {n}, false},
        {"prompt at once, explicit nodes", false, {false, false}, {n}, false},
        {"chunks", false, {true, false}, {4, 5, 2}, false},
        {"token by token", false, {false, true}, std::vector<size_t>(n, 1), false},
        {"fused weights", true, {true, true}, {5, 6}, false},
        {"flash attention, fused mask", false, {true, true}, {6, 5}, true},
        {"flash attention, explicit mask", false, {false, false}, {n}, true},
        {"rollback snapshots kept", false, {true, true}, {3, 1, 1, 6}, false, 2},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        q4_spec s = graph_spec();
        s.fused = r.fused_weights;
        // A budget of 64 makes 16 pools of 4 per token, while 11 tokens complete only two, so the
        // reference's plain causal attention is a valid comparison.
        s.u32["attention.indexer.top_k"] = 64;
        const arch_fixture f = q4_fixture(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "whole", &log);
        ASSERT_NE(m, nullptr) << log;
        // The reference is built from the fixture's weights and runs one token at a time whatever
        // the row's batch sizes, so the cut of the prompt must not show in the logits.
        const std::vector<vecd> want = reference_logits(f, m->hparams, s, TOKENS);
        arch_ctx_options o;
        o.flash_attn_type = r.flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
        o.n_rs_seq = r.n_rs_seq;
        arch_context_ptr ctx = q4_context(m.get(), r.sw, o);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, r.sizes, (size_t) NV);
        ASSERT_EQ(got.size(), n);
        // flash attention accumulates in half precision
        EXPECT_LT(max_abs_diff(got, want), r.flash ? 5e-3 : 2e-4);
    }
}

namespace {

// Decodes `toks` of sequence 0 from position p0 as one batch; outputs at the given batch indices.
bool decode_batch(tarn_context * ctx, const std::vector<int32_t> & toks, int32_t p0, const std::set<size_t> & outs) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < toks.size(); i++) {
        // A negative index means that the batch did not take the token. The function then returns
        // false without decoding, and the caller's assertion reports it.
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, toks[i]);
        const tarn_pos p = p0 + (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return false;
        }
        // Only the listed batch indices produce logits; the other tokens still update the caches
        // and states.
        tarn_batch_ext_set_output(b.get(), idx, outs.count(i) != 0);
    }
    return tarn_process(ctx, 1, b.get()) == 0;
}

arch_model_ptr load_graph_model(const arch_fixture & f, model_dir & dir, const char * name, bool nextn = false) {
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, name, &log, nextn);
    // A fatal gtest assertion cannot be used in a function that returns a value, so this records
    // the failure and callers must still check the pointer before use.
    EXPECT_NE(m, nullptr) << log;
    return m;
}

}   // namespace

// The file with one fused down-inject weight per block holds the row-wise concatenation of the
// separate down and inject weights (the same seeded draws): both give the same logits.
TEST(Qwen4expGraph, FusedDownInjectEqualsSeparateWeights) {
    std::vector<std::vector<float>> out[2];
    for (int fused = 0; fused < 2; fused++) {
        q4_spec s = graph_spec();
        s.fused = fused != 0;
        model_dir dir;
        arch_model_ptr m = load_graph_model(q4_fixture(s), dir, "forms");
        ASSERT_NE(m, nullptr);
        const tarn_model_qwen4exp & q = dynamic_cast<const tarn_model_qwen4exp &>(*m);
        // Shows that the two files really load in different forms; otherwise the comparison at the
        // end could pass by testing one form twice.
        EXPECT_EQ(q.qx[0].hc_attn_down_inject != nullptr, fused != 0);
        EXPECT_EQ(q.qx[0].hc_attn_down != nullptr, fused == 0);
        arch_context_ptr ctx = q4_context(m.get(), {});
        out[fused] = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, (size_t) NV);
        ASSERT_EQ(out[fused].size(), TOKENS.size());
    }
    EXPECT_LT(max_abs_diff(out[0], out[1]), 1e-5);
}

// C = 4 streams and one token: the block input is (1/4) x the sum over streams of the normed stream
// times sigmoid(gate), and the combine adds y x 2 sigmoid(inj_c) to stream c; fused and explicit.
TEST(Qwen4expGraph, StreamMixAndCombineOfOneToken) {
    const q4_spec s = graph_spec();
    const arch_fixture f = q4_fixture(s);
    model_dir dir;
    arch_model_ptr m = load_graph_model(f, dir, "streams");
    ASSERT_NE(m, nullptr);
    q4_reference ref(f, m->hparams, s);
    const int32_t tok = 7;
    const std::vector<float> & te = f.at("token_embd.weight");
    // Before layer 0 all streams equal the token embedding, so the expected values can be written
    // down without running the model.
    const std::vector<vecd> S(C, vecd(te.begin() + tok * E, te.begin() + (tok + 1) * E));
    const q4_reference::mix want = ref.hc_mix(S, "blk.0.hc_attn_norm.weight", "blk.0.hc_attn_down.weight",
                                              "blk.0.hc_attn_up.weight", "blk.0.hc_attn_inject.weight", "");
    for (bool fused : {true, false}) {
        SCOPED_TRACE(fused ? "fused" : "explicit");
        capture cap;
        cap.watch = {"hc_mixed-0", "linear_attn_out-0", "hc_combine-0"};
        arch_context_ptr ctx = q4_context(m.get(), {fused, fused}, cap.options());
        ASSERT_EQ(decode_rows(ctx.get(), {tok}, {}, {1}, (size_t) NV).size(), 1u);
        // One evaluation for the attention block and one for the experts. mixed(0).first relies on
        // exactly this pair.
        ASSERT_EQ(cap.seen["hc_mixed-0"].size(), 2u);
        const std::vector<float> mixed = cap.mixed(0).first;
        const std::vector<float> y = cap.seen["linear_attn_out-0"].back();
        const std::vector<float> comb = cap.seen["hc_combine-0"].back();
        ASSERT_EQ(mixed.size(), (size_t) E);
        ASSERT_EQ(y.size(), (size_t) E);
        ASSERT_EQ(comb.size(), (size_t) (C * E));
        for (int64_t e = 0; e < E; e++) {
            EXPECT_NEAR(mixed[e], want.mixed[e], 1e-5);
            for (int64_t c = 0; c < C; c++) {
                // y is taken from the graph and not from the reference, so an error in the
                // attention block cannot hide or fake one in the combine.
                EXPECT_NEAR(comb[c * E + e], S[c][e] + y[e] * 2.0 * sig(want.inj[c]), 1e-5);
            }
        }
    }
}

namespace {

// The layer-3 indexer of the reference on given layer inputs: raw keys, pooled keys and scores.
struct indexer_ref {
    const arch_fixture & f;
    double eps = 1e-6;
    vecd kraw(const vecd & x) const { return ref_matvec(f.at("blk.3.indexer.k_proj.weight"), x); }
    // The pooled key of members' raw keys, the pool starting at position p0.
    vecd pooled(const std::vector<vecd> & members, int32_t p0) const {
        // The order matters: the mean of the raw keys, then the norm, then the rotation at the
        // pool's first position. Rotating the members before averaging would give another key.
        vecd mean(IK, 0.0);
        for (const vecd & k : members) {
            for (int64_t i = 0; i < IK; i++) {
                mean[i] += k[i] / (double) members.size();
            }
        }
        vecd kn = ref_rms_norm(mean, f.at("blk.3.indexer.k_norm.weight"), eps);
        ref_rope(kn.data(), IK, p0, 10000.0, true);
        return kn;
    }
    double score(const vecd & x, int32_t pos, const vecd & key) const {
        const vecd q = ref_matvec(f.at("blk.3.indexer.q_proj.weight"), x);
        double sum = 0.0;
        for (int64_t h = 0; h < IH; h++) {
            vecd qh = ref_rms_norm(vecd(q.begin() + h * IK, q.begin() + (h + 1) * IK),
                                   f.at("blk.3.indexer.q_norm.weight"), eps);
            ref_rope(qh.data(), IK, pos, 10000.0, true);
            double d = 0.0;
            for (int64_t i = 0; i < IK; i++) {
                d += qh[i] * key[i];
            }
            // Negative products count as 0, so a head can only raise a pool's score. With IK = 4
            // and head products 2 and -1 the score is 2 / 2 + 0 = 1. All query heads are matched
            // against the same pooled key.
            sum += std::max(d, 0.0) / std::sqrt((double) IK);
        }
        return sum;
    }
};

// A token of the selection test: its sequence, position, cache cell and layer-3 input.
struct sel_token {
    // One record per decoded token. The cell is needed to read the mask's columns, and x to
    // recompute the raw keys and the query without the graph.
    int seq;
    int32_t pos;
    int32_t cell;
    vecd x;
};

}   // namespace

// Two sequences in a unified cache: every token's mask admits exactly the members of its best
// n_top visible pools and its tail (ties in score may pick either pool), the scores of its visible
// pools equal the scalar indexer's, and the fused mask node equals the decomposed graph.
TEST(Qwen4expGraph, KeyPoolSelectionMatchesBruteForce) {
    q4_spec s = graph_spec();
    s.u32["attention.indexer.top_k"] = 8;   // two pools per token
    const arch_fixture f = q4_fixture(s);
    model_dir dir;
    arch_model_ptr m = load_graph_model(f, dir, "select");
    ASSERT_NE(m, nullptr);
    const indexer_ref ir{f};
    const int64_t P = 4, n_top = 2;
    std::vector<std::vector<float>> masks[2];
    for (int fused = 0; fused < 2; fused++) {
        SCOPED_TRACE(fused ? "fused mask" : "decomposed mask");
        capture cap;
        cap.watch = {"hc_mixed-3", "indexer_sel-3", "indexer_score-3"};
        arch_ctx_options o = cap.options(64);
        o.n_seq_max = 2;
        // Both sequences share one row of cells, so the mask must also shut out the other
        // sequence's cells; with separate caches this test could not see such a leak.
        o.kv_unified = true;
        arch_context_ptr ctx = q4_context(m.get(), {true, fused != 0}, o);
        ASSERT_NE(ctx, nullptr);
        // one sequence per batch (so that no batch is split): sequence 0 at positions 0..11
        // (cells 0..11), sequence 1 at 0..7 (cells 12..19), then one more token of each (cells 20, 21)
        std::vector<sel_token> all;
        const std::vector<std::pair<int, std::pair<int32_t, int32_t>>> batches = {
            {0, {0, 12}}, {1, {0, 8}}, {0, {12, 13}}, {1, {8, 9}}};
        int32_t cell = 0;
        for (const auto & bt : batches) {
            std::vector<std::pair<int, int32_t>> batch;
            for (int32_t p = bt.second.first; p < bt.second.second; p++) {
                batch.push_back({bt.first, p});
            }
            arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
            for (const auto & tk : batch) {
                const int32_t idx =
                    tarn_batch_ext_add_token(b.get(), tk.first, TOKENS[(size_t) tk.second % TOKENS.size()] + tk.first);
                const tarn_pos p = tk.second;
                tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
                tarn_batch_ext_set_output(b.get(), idx, true);
            }
            ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
            const std::vector<float> xs = cap.mixed(3).first;
            const std::vector<float> sel = cap.seen["indexer_sel-3"].back();
            const std::vector<float> score = cap.seen["indexer_score-3"].back();
            const size_t T = batch.size();
            ASSERT_EQ(xs.size(), T * E);
            ASSERT_EQ(sel.size() % T, 0u);
            ASSERT_EQ(score.size() % T, 0u);
            const size_t n_kv = sel.size() / T, n_pool = score.size() / T;
            EXPECT_EQ(n_pool, 64u);
            for (size_t i = 0; i < T; i++) {
                // The cache starts empty and nothing is removed, so cells are taken in decoding
                // order and a running counter gives each token's cell.
                all.push_back(
                    {batch[i].first, batch[i].second, cell++, vecd(xs.begin() + i * E, xs.begin() + (i + 1) * E)});
            }
            const size_t first = all.size() - T;
            for (size_t i = 0; i < T; i++) {
                const sel_token & t = all[first + i];
                SCOPED_TRACE("seq " + std::to_string(t.seq) + " pos " + std::to_string(t.pos));
                // the sequence's tokens so far, by position
                std::map<int32_t, const sel_token *> seq;
                for (const sel_token & u : all) {
                    if (u.seq == t.seq) {
                        seq[u.pos] = &u;
                    }
                }
                std::vector<std::pair<double, int32_t>> vis;   // (score, first position)
                // A pool is visible once its last member is at or before the token, so the token
                // that completes a pool already sees it. Position 2 sees none, position 3 one, and
                // positions 11 and 12 of sequence 0 see three, the only tokens here for which a
                // pool is left out.
                for (int32_t p0 = 0; p0 + P - 1 <= t.pos; p0 += (int32_t) P) {
                    std::vector<vecd> mem;
                    for (int32_t j = 0; j < P; j++) {
                        mem.push_back(ir.kraw(seq.at(p0 + j)->x));
                    }
                    vis.push_back({ir.score(t.x, t.pos, ir.pooled(mem, p0)), p0});
                }
                // the graph's finite scores are the visible pools' scores
                vecd got_sc, want_sc;
                for (size_t k = 0; k < n_pool; k++) {
                    // Slots that are padding or not visible to the token carry a non-finite score,
                    // so the finite ones must be exactly the visible pools.
                    if (std::isfinite(score[i * n_pool + k])) {
                        got_sc.push_back(score[i * n_pool + k]);
                    }
                }
                for (const auto & v : vis) {
                    want_sc.push_back(v.first);
                }
                // The slot order of the pools is no part of the contract, so both lists are sorted
                // and compared as sets of values.
                std::sort(got_sc.begin(), got_sc.end());
                std::sort(want_sc.begin(), want_sc.end());
                ASSERT_EQ(got_sc.size(), want_sc.size());
                for (size_t k = 0; k < got_sc.size(); k++) {
                    EXPECT_NEAR(got_sc[k], want_sc[k], 1e-4);
                }
                // open cells: whole pools plus the tail
                std::set<int32_t> open;
                for (size_t c = 0; c < n_kv; c++) {
                    // The mask is added to the attention scores: 0 keeps a cell and minus infinity
                    // removes it. Any other value fails the test.
                    if (sel[i * n_kv + c] == 0.0f) {
                        open.insert((int32_t) c);
                    } else {
                        EXPECT_TRUE(std::isinf(sel[i * n_kv + c]) && sel[i * n_kv + c] < 0);
                    }
                }
                // Tokens behind the last whole pool are always admitted, including the token
                // itself: position 12 gives 13 % 4 = 1 and position 11 gives 0, as that token is
                // the end of a pool.
                const int32_t n_tail = (t.pos + 1) % (int32_t) P;
                std::set<int32_t> want_tail;
                for (int32_t j = 0; j < n_tail; j++) {
                    want_tail.insert(seq.at(t.pos - j)->cell);
                }
                std::vector<std::pair<double, int32_t>> chosen, rest;
                for (const auto & v : vis) {
                    bool in = true;
                    for (int32_t j = 0; j < P; j++) {
                        in = in && open.count(seq.at(v.second + j)->cell) != 0;
                    }
                    (in ? chosen : rest).push_back(v);
                }
                EXPECT_EQ(chosen.size(), std::min<size_t>((size_t) n_top, vis.size()));
                // Leaves no room for extra cells: position 12 of sequence 0 must have 2 x 4 + 1 =
                // 9 open ones, so a cell of the other sequence or of the future would be noticed.
                EXPECT_EQ(open.size(), chosen.size() * P + want_tail.size());
                for (int32_t c : want_tail) {
                    EXPECT_EQ(open.count(c), 1u);
                }
                for (const auto & a : chosen) {
                    for (const auto & r : rest) {
                        // Compares scores instead of pool numbers, so either pool may win a tie,
                        // and the tolerance covers the gap between float and double.
                        EXPECT_GE(a.first, r.first - 1e-4);
                    }
                }
            }
            masks[fused].insert(masks[fused].end(), {sel});
        }
    }
    ASSERT_EQ(masks[0].size(), masks[1].size());
    for (size_t b = 0; b < masks[0].size(); b++) {
        // Exact equality works because the masks hold only 0 and minus infinity, with no rounding
        // between the two forms.
        EXPECT_EQ(masks[0][b], masks[1][b]);
    }
}

// kpool 4, top-k 64: a micro-batch of 43 tokens pads its 10 pools to 64 slots, takes 16 pools per
// token and fills 67 slots; the token at position 42 sees 10 pools, so 40 members and its 3 tail
// cells are admitted and the other 24 slots leave the mask shut.
TEST(Qwen4expGraph, SelectionSlotsOfTheWorkedExample) {
    q4_spec s = graph_spec();
    s.u32["attention.indexer.top_k"] = 64;
    model_dir dir;
    arch_model_ptr m = load_graph_model(q4_fixture(s), dir, "slots");
    ASSERT_NE(m, nullptr);
    for (bool fused : {true, false}) {
        arch_name_log log;
        log.watch = {"indexer_sel-3"};
        arch_context_ptr ctx = q4_context(m.get(), {true, fused}, log.options(64));
        std::vector<int32_t> toks(43);
        for (size_t i = 0; i < toks.size(); i++) {
            toks[i] = (int32_t) ((i * 7 + 3) % NV);
        }
        ASSERT_TRUE(decode_batch(ctx.get(), toks, 0, {42}));
        // The budget of 64 divided by the pool size 4 gives 16 picks for each of the 43 tokens,
        // more than the 10 pools that exist, so some picks fall on padding.
        EXPECT_EQ(log.shapes["indexer_top_k-3"], (std::vector<int64_t>{16, 43, 1, 1}));
        EXPECT_EQ(log.shapes["indexer_score-3"], (std::vector<int64_t>{64, 43, 1, 1}));
        const std::vector<float> & sel = log.values["indexer_sel-3"];
        const size_t n_kv = sel.size() / 43;
        size_t open = 0;
        for (size_t c = 0; c < n_kv; c++) {
            open += sel[42 * n_kv + c] == 0.0f ? 1 : 0;
        }
        EXPECT_EQ(open, 43u);
        // every cell at or before position 42: with all pools visible the selection is causal
        for (size_t c = 0; c < n_kv; c++) {
            // Checks where the 43 open cells are, not just their number: cells 0 to 42 are open
            // and the unused cells behind them shut.
            EXPECT_EQ(sel[42 * n_kv + c] == 0.0f, c < 43);
        }
    }
}

// A layer whose ratio is 0 attends through the ordinary cached attention even when the key-pool
// input exists for the other attention layer.
TEST(Qwen4expGraph, RatioZeroLayerUsesCachedAttention) {
    q4_spec s = graph_spec();
    s.n_main = 8;
    // Layers 3 and 7 are the attention layers of an 8-layer file. Only layer 3 has a ratio, so the
    // model has a pool size while layer 7 must ignore it.
    s.ratios = {0, 0, 0, 4, 0, 0, 0, 0};
    model_dir dir;
    arch_model_ptr m = load_graph_model(q4_fixture(s), dir, "ratio0");
    ASSERT_NE(m, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = q4_context(m.get(), {}, log.options());
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, (size_t) NV).size(), TOKENS.size());
    EXPECT_TRUE(log.saw("indexer_sel-3"));
    EXPECT_TRUE(log.saw("kq_mask_qsa-3"));
    EXPECT_TRUE(log.saw("attn_pregate-7"));
    EXPECT_FALSE(log.saw("indexer_sel-7"));
    // Two absent names show that layer 7 builds neither a selection nor the mask made from it, and
    // attn_pregate-7 shows that the layer did run.
    EXPECT_FALSE(log.saw("kq_mask_qsa-7"));
}

// A completed pool's key is the RMS-normed mean of its members' raw keys rotated at the pool's
// first position; it lands in the pooled half of the pool's last cell and leaves the raw halves,
// which hold the raw keys, untouched. (Padding slots of the new-pool list write into the pooled
// halves of cells that end no pool; nothing reads those.)
TEST(Qwen4expGraph, PooledKeysInTheIndexerCache) {
    q4_spec s = graph_spec();
    const arch_fixture f = q4_fixture(s);
    model_dir dir;
    arch_model_ptr m = load_graph_model(f, dir, "pooled");
    ASSERT_NE(m, nullptr);
    const indexer_ref ir{f};
    capture cap;
    cap.watch = {"hc_mixed-3"};
    arch_context_ptr ctx = q4_context(m.get(), {}, cap.options());
    std::vector<vecd> raw;
    // two batches: the second completes the second pool
    for (const std::pair<size_t, size_t> & part : std::vector<std::pair<size_t, size_t>>{{0, 6}, {6, 9}}) {
        const std::vector<int32_t> toks(TOKENS.begin() + part.first, TOKENS.begin() + part.second);
        ASSERT_TRUE(decode_batch(ctx.get(), toks, (int32_t) part.first, {toks.size() - 1}));
        const std::vector<float> xs = cap.mixed(3).first;
        for (size_t i = 0; i < toks.size(); i++) {
            raw.push_back(ir.kraw(vecd(xs.begin() + i * E, xs.begin() + (i + 1) * E)));
        }
    }
    auto * mem = dynamic_cast<tarn_memory_hybrid_idx *>(tarn_get_memory(ctx.get()));
    ASSERT_NE(mem, nullptr);
    struct nabla_tensor * k = mem->get_mem_idx()->get_k_tensor(3);
    ASSERT_NE(k, nullptr);
    // Each cell's row has two halves of IK values, the raw key first and the pooled key second.
    ASSERT_EQ(k->ne[0], 2 * IK);
    // Nine tokens of one sequence in an empty cache occupy cells 0 to 8, so the read starts at
    // offset 0 and the cell number equals the position.
    std::vector<float> rows((size_t) (2 * IK * 9));
    nabla_backend_tensor_get(k, rows.data(), 0, rows.size() * sizeof(float));
    for (int32_t c = 0; c < 9; c++) {
        SCOPED_TRACE("cell " + std::to_string(c));
        for (int64_t i = 0; i < IK; i++) {
            EXPECT_NEAR(rows[c * 2 * IK + i], raw[c][i], 1e-5);
        }
        // With pools of 4, cells 3 and 7 end a pool, and the pool's first position is c - 3. The
        // pooled halves of the other cells have no defined content and are not compared.
        if (c == 3 || c == 7) {
            const vecd want_pool = ir.pooled({raw[c - 3], raw[c - 2], raw[c - 1], raw[c]}, c - 3);
            for (int64_t i = 0; i < IK; i++) {
                EXPECT_NEAR(rows[c * 2 * IK + IK + i], want_pool[i], 1e-5);
            }
        }
    }
}

// One-token steps with unchanged pool counts and cells reuse the graph; the step that completes the
// 64th pool (its pool tables grow from 64 to 128 slots) builds a new one.
TEST(Qwen4expGraph, GraphReuseFollowsThePoolCounts) {
    q4_spec s = graph_spec();
    model_dir dir;
    arch_model_ptr m = load_graph_model(q4_fixture(s), dir, "reuse");
    ASSERT_NE(m, nullptr);
    arch_context_ptr ctx = q4_context(m.get(), {}, arch_ctx_options{512});
    // 250 tokens make 62 whole pools (248 tokens) and a tail of 2. Position 251 then completes
    // pool 63 and position 255 pool 64.
    std::vector<int32_t> prompt(250);
    for (size_t i = 0; i < prompt.size(); i++) {
        prompt[i] = (int32_t) ((i * 5 + 2) % NV);
    }
    ASSERT_TRUE(decode_batch(ctx.get(), prompt, 0, {249}));
    std::map<int32_t, bool> reused;
    for (int32_t p = 250; p < 262; p++) {
        const int32_t before = ctx->n_reused;
        ASSERT_TRUE(decode_batch(ctx.get(), {(int32_t) (p % NV)}, p, {0}));
        // The counter grows when a decode takes over the previous graph, so comparing it before
        // and after each step tells about that step alone.
        reused[p] = ctx->n_reused > before;
    }
    // Positions 250 and 251 are left unchecked: the first follows a batch of another size and the
    // second completes a pool.
    for (int32_t p : {252, 253, 254}) {
        EXPECT_TRUE(reused[p]) << p;
    }
    EXPECT_FALSE(reused[255]);   // completes pool 64
    // Reuse returns after the larger tables are in place, so the growth costs a new graph once and
    // not at each later step.
    EXPECT_TRUE(reused[261]);
}

// The delta-net and n-gram convolutions of the n-gram layer gather their histories from their own
// state tensors, each once, and the n-gram history keeps n x (K - 1) = 9 columns per channel.
TEST(Qwen4expGraph, ConvolutionHistoriesGatherOncePerStateTensor) {
    q4_spec s = graph_spec();
    model_dir dir;
    arch_model_ptr m = load_graph_model(q4_fixture(s), dir, "gathers");
    ASSERT_NE(m, nullptr);
    struct counter {
        std::map<std::string, int> gathers;
        std::multimap<std::string, std::vector<int64_t>> shapes;
        static bool eval(struct nabla_tensor * t, bool ask, void * ud) {
            auto * c = static_cast<counter *>(ud);
            // All data is gathered in the ask phase, which visits the nodes with their shapes and
            // sources. Returning false there means that no values are requested.
            if (!ask) {
                return true;
            }
            c->shapes.insert({nabla_get_name(t), {t->ne[0], t->ne[1], t->ne[2]}});
            if (t->op == NABLA_OP_GET_ROWS) {
                const struct nabla_tensor * src = t->src[0];
                // The gather usually reads a view of the state, so the chain of views is followed
                // to the tensor that owns the memory, whose name tells the two histories apart.
                while (src->view_src != nullptr) {
                    src = src->view_src;
                }
                c->gathers[nabla_get_name(src)]++;
            }
            return false;
        }
    } cnt;
    arch_ctx_options o;
    o.cb_eval = counter::eval;
    o.cb_eval_user_data = &cnt;
    arch_context_ptr ctx = q4_context(m.get(), {}, o);
    ASSERT_EQ(decode_rows(ctx.get(), {3, 5}, {}, {2}, (size_t) NV).size(), 2u);
    EXPECT_EQ(cnt.gathers["cache_r_l1"], 1);
    EXPECT_EQ(cnt.gathers["cache_ple_r_l1"], 1);
    EXPECT_EQ(cnt.gathers["cache_r_l0"], 1);
    // Layer 0 has no n-gram embedding, so no such gather may exist. count() is used because
    // operator[] would insert the missing name.
    EXPECT_EQ(cnt.gathers.count("cache_ple_r_l0"), 0u);
    std::set<std::vector<int64_t>> conv_shapes;
    auto range = cnt.shapes.equal_range("conv_state_at-1");
    for (auto it = range.first; it != range.second; ++it) {
        conv_shapes.insert(it->second);
    }
    const int64_t qkv_dim = 2 * SS * SG + SS * SV;
    // The set removes repeated nodes of equal shape. What must remain is one history of SK - 1
    // columns for the qkv channels and one of 3 x (4 - 1) = 9 columns for the C * E stream
    // channels.
    EXPECT_EQ(conv_shapes, (std::set<std::vector<int64_t>>{{SK - 1, qkv_dim, 1}, {9, C * E, 1}}));
}

// Next-n capture: unmasked, t_h_nextn holds every token's streams while logits come only for the
// output rows; masked, both hold the output rows. The rows equal the reference's streams.
TEST(Qwen4expGraph, NextnCaptureRows) {
    const q4_spec s = graph_spec();
    const arch_fixture f = q4_fixture(s);
    model_dir dir;
    arch_model_ptr m = load_graph_model(f, dir, "capture");
    ASSERT_NE(m, nullptr);
    q4_reference ref(f, m->hparams, s);
    std::vector<vecd> flat, logits;
    for (size_t i = 0; i < 5; i++) {
        auto r = ref.step(TOKENS[i]);
        logits.push_back(r.first);
        flat.push_back(r.second);
    }
    const std::vector<int32_t> toks(TOKENS.begin(), TOKENS.begin() + 5);
    for (bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "masked" : "every row");
        arch_context_ptr ctx = q4_context(m.get(), {});
        // Has to be set before the decode, because it decides which rows are kept during it.
        tarn_set_embeddings_nextn(ctx.get(), true, masked);
        ASSERT_TRUE(decode_batch(ctx.get(), toks, 0, {2, 4}));
        const std::vector<size_t> rows = masked ? std::vector<size_t>{2, 4} : std::vector<size_t>{0, 1, 2, 3, 4};
        for (size_t j = 0; j < rows.size(); j++) {
            // The index is the token's place in the batch in both modes: unmasked, rows[j] equals
            // j, and masked, the rows are 2 and 4.
            const float * h = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) (masked ? rows[j] : j));
            ASSERT_NE(h, nullptr);
            for (int64_t e = 0; e < C * E; e++) {
                EXPECT_NEAR(h[e], flat[rows[j]][e], 1e-4);
            }
        }
        for (size_t i : {2, 4}) {
            const float * l = tarn_get_logits_ith(ctx.get(), (int32_t) i);
            ASSERT_NE(l, nullptr);
            for (int64_t v = 0; v < NV; v++) {
                EXPECT_NEAR(l[v], logits[i][v], 2e-4);
            }
        }
    }
}

// The next-n head fed rows of width C x n_embd (the trunk's streams) equals the scalar head.
TEST(Qwen4expGraph, NextnHeadMatchesScalarHead) {
    const q4_spec s = graph_spec();
    const arch_fixture f = q4_fixture(s);
    model_dir dir;
    arch_model_ptr m = load_graph_model(f, dir, "head", true);
    ASSERT_NE(m, nullptr);
    // Two separate objects, because step() and head() each append to pos and need positions that
    // start at 0.
    q4_reference trunk(f, m->hparams, s);
    q4_reference head(f, m->hparams, s);
    std::vector<std::vector<float>> h;
    std::vector<vecd> want;
    const size_t n = 6;
    for (size_t i = 0; i < n; i++) {
        const vecd flat = trunk.step(TOKENS[i]).second;
        // The streams are rounded to float first, and the scalar head gets these rounded rows as
        // well, so both heads work on identical input.
        h.emplace_back(flat.begin(), flat.end());
        // Row i joins the streams after token i with the token that follows it, so n tokens need n
        // + 1 entries of TOKENS.
        want.push_back(head.head(TOKENS[i + 1], vecd(h.back().begin(), h.back().end())));
    }
    for (bool fused : {true, false}) {
        SCOPED_TRACE(fused ? "fused" : "explicit");
        arch_ctx_options o;
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        arch_context_ptr ctx = q4_context(m.get(), {fused, fused}, o);
        ASSERT_NE(ctx, nullptr);
        const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.begin() + 1 + n);
        const auto got = decode_mtp_rows(ctx.get(), next, h, (size_t) NV);
        ASSERT_EQ(got.size(), n);
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
    }
}

// A token that belongs to two sequences cannot hash its n-gram history: setting the input refuses.
TEST(Qwen4expGraph, SharedTokenRefusedByNgramInput) {
    const q4_spec s = graph_spec();
    const arch_fixture f = q4_fixture(s);
    model_dir dir;
    const std::string path = dir.write(f.w, "shared.nabf");
    // The model is loaded inside the callback, where the abort is expected and captured; only the
    // path of the written file comes from outside.
    const abort_result r = run_expect_abort([&] {
        tarn_log_set(nullptr, nullptr);
        arch_model_ptr m(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
        arch_ctx_options o;
        o.n_seq_max = 2;
        o.kv_unified = true;
        arch_context_ptr ctx = q4_context(m.get(), {}, o);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, 5);
        // Puts the same token into sequence 1 as well. With two sequences its history could
        // differ, so there is no single n-gram to hash.
        tarn_batch_ext_add_seq(b.get(), idx, 1);
        const tarn_pos p = 0;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, true);
        tarn_process(ctx.get(), 1, b.get());
    });
    EXPECT_TRUE(r.aborted) << r.err;
    // The expected text contains the asserted condition itself, so rewording the message or the
    // condition in the model code requires the same change here.
    EXPECT_NE(r.err.find("ubatch->n_seq_id[i] == 1 && \"PLE n-gram embeddings do not support tokens shared by "
                         "multiple sequences\""),
              std::string::npos)
        << r.err;
}

// A head file without the token table takes the target model's, and one without an output head
// takes the target's head; each is decided on its own.
TEST(Qwen4expGraph, HeadWithoutTablesTakesTheTargets) {
    const q4_spec ts = graph_spec();
    const arch_fixture ft = q4_fixture(ts);
    model_dir dir;
    arch_model_ptr target = load_graph_model(ft, dir, "target");
    ASSERT_NE(target, nullptr);
    arch_context_ptr tctx = q4_context(target.get(), {});
    ASSERT_NE(tctx, nullptr);
    q4_reference trunk(ft, target->hparams, ts);
    std::vector<std::vector<float>> h;
    const size_t n = 4;
    for (size_t i = 0; i < n; i++) {
        const vecd flat = trunk.step(TOKENS[i]).second;
        h.emplace_back(flat.begin(), flat.end());
    }
    for (bool own_output : {false, true}) {
        SCOPED_TRACE(own_output ? "own output head" : "no tables");
        q4_spec hs = graph_spec();
        hs.head_only = true;
        hs.ple_layers = {};
        hs.output = own_output;
        // Another seed gives the head file weights different from the target's, so reading a
        // weight from the wrong file changes the logits.
        hs.seed = 11;
        const arch_fixture fh = q4_fixture(hs);
        arch_model_ptr head = load_graph_model(fh, dir, own_output ? "head-out" : "head-bare", true);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->tok_embd, nullptr);
        EXPECT_EQ(head->output != nullptr, own_output);
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_threads = 4;
        p.n_threads_batch = 4;
        p.type_k = NABLA_TYPE_F32;
        p.type_v = NABLA_TYPE_F32;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        p.ctx_type = TARN_CONTEXT_TYPE_MTP;
        // Links the head to the target's context, where the missing tables come from. tctx is
        // declared outside the loop and stays alive as long as each head context.
        p.ctx_other = tctx.get();
        arch_context_ptr ctx(tarn_init_from_model(head.get(), p));
        ASSERT_NE(ctx, nullptr);
        q4_reference ref(fh, head->hparams, hs);
        const std::vector<float> & te = ft.at("token_embd.weight");
        // The target file has no output weight either, so its head is its token table. That is why
        // te stands in for the output when the head file brings none, while the token embedding is
        // te in both passes.
        const std::vector<float> & out_w = own_output ? fh.at("output.weight") : te;
        std::vector<vecd> want;
        for (size_t i = 0; i < n; i++) {
            want.push_back(ref.head(TOKENS[i + 1], vecd(h[i].begin(), h[i].end()), te, out_w));
        }
        const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.begin() + 1 + n);
        const auto got = decode_mtp_rows(ctx.get(), next, h, (size_t) NV);
        ASSERT_EQ(got.size(), n);
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
    }
}

// With a top-k that leaves pools out, one micro-batch, 3 + the rest and token-by-token steps still
// give the same logits: pools, pooled keys and tails do not depend on how the prompt is cut.
TEST(Qwen4expGraph, SelectionIsIndependentOfBatching) {
    q4_spec s = graph_spec();
    // Two pools per token. The 21 tokens complete 5 pools, so from position 11 on, where the third
    // is complete, at least one pool is left out and a selection that depends on the batch cut
    // would change the logits.
    s.u32["attention.indexer.top_k"] = 8;
    model_dir dir;
    arch_model_ptr m = load_graph_model(q4_fixture(s), dir, "split");
    ASSERT_NE(m, nullptr);
    std::vector<int32_t> toks(21);
    for (size_t i = 0; i < toks.size(); i++) {
        toks[i] = (int32_t) ((i * 11 + 5) % NV);
    }
    expect_split_invariant(m.get(), toks, (size_t) NV, 2e-4);
}

}   // namespace qwen4exp_graph_tests
