// Architecture tests of the draft family: eagle3 and lilicorr, one section per architecture (or
// group of them); each section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/draft/draft.h"
#include "graph/tarn-graph.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "draft-head-fixtures.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

// eagle3: the feature encoder and the one-layer draft step against scalar references with a real
// target context (its token table and head), the draft-to-target map, and the load refusals.
namespace eagle3_tests {

namespace {

using vecd = std::vector<double>;

// Architecture name in the file and, joined with a dot, the prefix of the metadata keys written by
// e3_fixture.
const std::string A = "eagle3";
// the draft shares the target's width: it may use the target's token table and head
constexpr int64_t E = 16, NH = 2, NKV = 1, HD = 8, FF = 24, NV = 64, ET = E, F = 3 * ET;
// Written to the file as a float and used as a double by the references, so both sides normalise
// with the same epsilon up to float rounding.
constexpr double EPS = 1e-6;

// Options for one draft file. The defaults give a file that loads; each test changes the fields it
// is about and passes the same spec to the fixture and to the reference, so the two agree on which
// tensors exist.
struct e3_spec {
    // Three entries match the feature width F = 3 * ET. LoadTable changes the count while
    // fc.weight keeps its width.
    std::vector<int32_t> layers = {0, 1, 2};
    bool norm_before_fc = false;
    bool norm_before_residual = false;
    // The index is the draft id and the value the target id. Its length becomes the draft head's
    // vocabulary size.
    std::vector<int64_t> d2t;   // empty: none
    // When false the file has no token table, so the draft has to take the target's through
    // ctx_other.
    bool own_table = false;
    // A non-empty d2t writes a head of its own whatever this flag says.
    bool own_output = false;
};

// Builds the draft file in memory from the spec: metadata first, then weights from a fixed seed.
// The references read the same weights back by name through at(), so a tensor renamed here must be
// renamed there too.
arch_fixture e3_fixture(const e3_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    w.add_str("general.architecture", A);
    w.add_u32(A + ".context_length", 256);
    w.add_u32(A + ".embedding_length", (uint32_t) E);
    w.add_u32(A + ".block_count", 1);
    w.add_u32(A + ".attention.head_count", (uint32_t) NH);
    w.add_u32(A + ".attention.head_count_kv", (uint32_t) NKV);
    w.add_u32(A + ".feed_forward_length", (uint32_t) FF);
    w.add_f32(A + ".rope.freq_base", 10000.0f);
    w.add_f32(A + ".attention.layer_norm_rms_epsilon", (float) EPS);
    // An empty list leaves the key out altogether, which is how the "no target layers" row gets a
    // file without it.
    if (!s.layers.empty()) {
        w.add_arr(A + ".target_layers", s.layers);
    }
    w.add_u32(A + ".target_hidden_size", (uint32_t) ET);
    w.add_bool(A + ".norm_before_fc", s.norm_before_fc);
    w.add_bool(A + ".norm_before_residual", s.norm_before_residual);
    add_test_vocab(w, (uint32_t) NV);
    // This sizes the output head alone. The token table stays at NV because input tokens are
    // target ids: with the six-entry map of the d2t test the head is 16 x 6 while a table would
    // still be 16 x 64.
    const int64_t V = s.d2t.empty() ? NV : (int64_t) s.d2t.size();
    if (!s.d2t.empty()) {
        w.add_tensor("d2t", NABLA_TYPE_I64, {V}, s.d2t.data());
    }
    seeded_weights sw(f, 21);
    // Maps the joined rows of three target layers, 48 values, to the draft width of 16.
    sw.mat("fc.weight", {F, E});
    // Written under the same condition as the encoder reference reads it; the norm spans the
    // joined 48 values.
    if (s.norm_before_fc) {
        sw.vec("enc.output_norm.weight", F);
    }
    sw.vec("output_norm.weight", E);
    // With a map the head covers V draft ids instead of NV target ids, so the target's head could
    // not stand in for it.
    if (s.own_output || !s.d2t.empty()) {
        sw.mat("output.weight", {E, V});
    }
    if (s.own_table) {
        sw.mat("token_embd.weight", {E, NV});
    }
    sw.vec("blk.0.attn_norm.weight", E);
    sw.vec("blk.0.attn_norm_2.weight", E);
    // The attention input is the token embedding joined with the features, hence 2 * E = 32
    // columns. Queries come out 16 wide (two heads of 8), keys and values 8 wide (one shared
    // head).
    sw.mat("blk.0.attn_q.weight", {2 * E, HD * NH});
    sw.mat("blk.0.attn_k.weight", {2 * E, HD * NKV});
    sw.mat("blk.0.attn_v.weight", {2 * E, HD * NKV});
    sw.mat("blk.0.attn_output.weight", {HD * NH, E});
    sw.vec("blk.0.ffn_norm.weight", E);
    sw.mat("blk.0.ffn_gate.weight", {E, FF});
    sw.mat("blk.0.ffn_down.weight", {FF, E});
    sw.mat("blk.0.ffn_up.weight", {E, FF});
    return f;
}

// A three-layer target, so that layer ids 0, 1 and 2 exist, with the draft's width and vocabulary
// so that its table and head fit the draft.
arch_fixture target_fixture() {
    arch_desc t;
    t.n_embd = ET;
    t.n_layer = 3;
    t.n_vocab = NV;
    t.seed = 5;
    return make_arch_fixture(t);
}

// Context for the draft, linked to the target context through ctx_other. The tests declare the
// target context first, so it is destroyed after the draft context that was given its raw pointer.
arch_context_ptr draft_context(tarn_model * draft, tarn_context * target) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    // An F32 cache avoids the rounding of a narrower type, which would eat into the 1e-4 tolerance
    // against the double references.
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_other = target;
    tarn_log_capture quiet;
    return arch_context_ptr(tarn_init_from_model(draft, p));
}

// Copies row r of a flat table and widens it to double. With width 16 and r = 5 that is values 80
// to 95; r must lie inside the table, as nothing checks it.
vecd row_of(const std::vector<float> & table, int64_t width, int64_t r) {
    return vecd(table.begin() + r * width, table.begin() + (r + 1) * width);
}

// Expects b to be at least as long as a, since the loop runs over a's length.
vecd add(const vecd & a, const vecd & b) {
    vecd y(a.size());
    for (size_t i = 0; i < a.size(); i++) {
        y[i] = a[i] + b[i];
    }
    return y;
}

// SiLU of g times u, element by element. SiLU is g times its sigmoid, so a gate of 0 gives 0
// whatever u holds.
vecd silu_gate(const vecd & g, const vecd & u) {
    vecd y(g.size());
    for (size_t i = 0; i < g.size(); i++) {
        y[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    }
    return y;
}

// Rows of sin-shaped values, one per token.
std::vector<vecd> wave_rows(size_t n, size_t width, double phase) {
    std::vector<vecd> rows(n, vecd(width));
    for (size_t t = 0; t < n; t++) {
        for (size_t c = 0; c < width; c++) {
            // The 1.1 * t term makes neighbouring rows differ, so features given to the wrong
            // position would change the result. Values stay within -1 and 1.
            rows[t][c] = std::sin(0.37 * (double) c + phase + 1.1 * (double) t);
        }
    }
    return rows;
}

// Result of decoder_reference, one entry per token in position order.
struct step_ref {
    std::vector<vecd> logits;    // over the draft head's vocabulary
    std::vector<vecd> prenorm;   // next features
};

// The draft step over tokens at positions 0, 1, ... with features g.
step_ref decoder_reference(const arch_fixture & d, const arch_fixture & tgt, const e3_spec & s,
                           const std::vector<int32_t> & toks, const std::vector<vecd> & g) {
    // The choice between draft and target tensors repeats the conditions of e3_fixture, so at()
    // asks the draft just for tensors its file holds.
    const std::vector<float> & table = s.own_table ? d.at("token_embd.weight") : tgt.at("token_embd.weight");
    const std::vector<float> & head =
        (s.own_output || !s.d2t.empty()) ? d.at("output.weight") : tgt.at("output.weight");
    const size_t T = toks.size();
    // Queries, keys and values of the whole sequence are computed before any attention, because
    // the second loop needs the other tokens' keys and values. gn is kept as well, since the
    // residual may use it.
    std::vector<vecd> q(T), k(T), v(T), gn(T);
    std::vector<int32_t> pos(T);
    for (size_t t = 0; t < T; t++) {
        pos[t] = (int32_t) t;
        // The token embedding and the features each have a norm of their own, applied before they
        // are joined.
        const vecd xn = ref_rms_norm(row_of(table, E, toks[t]), d.at("blk.0.attn_norm.weight"), EPS);
        gn[t] = ref_rms_norm(g[t], d.at("blk.0.attn_norm_2.weight"), EPS);
        // The token half comes first and the feature half second. Swapping them would pair the
        // wrong columns of the three projections with each half.
        vecd cat = xn;
        cat.insert(cat.end(), gn[t].begin(), gn[t].end());
        q[t] = ref_matvec(d.at("blk.0.attn_q.weight"), cat);
        k[t] = ref_matvec(d.at("blk.0.attn_k.weight"), cat);
        v[t] = ref_matvec(d.at("blk.0.attn_v.weight"), cat);
        // Rotates each head separately, 8 values at a time. Queries and keys are rotated, values
        // are not; there is one key head for the two query heads.
        for (int64_t h = 0; h < NH; h++) {
            ref_rope(q[t].data() + h * HD, HD, pos[t], 10000.0, false);
        }
        for (int64_t h = 0; h < NKV; h++) {
            ref_rope(k[t].data() + h * HD, HD, pos[t], 10000.0, false);
        }
    }
    step_ref r;
    for (size_t t = 0; t < T; t++) {
        const vecd att = ref_gqa_attention(q, k, v, pos, t, NH, NKV, HD, HD, 1.0 / std::sqrt((double) HD));
        // The residual carries the features and not the token embedding, which reaches the output
        // just through attention. norm_before_residual picks the normalised features over the raw
        // ones.
        const vecd ffn_inp =
            add(ref_matvec(d.at("blk.0.attn_output.weight"), att), s.norm_before_residual ? gn[t] : g[t]);
        const vecd hn = ref_rms_norm(ffn_inp, d.at("blk.0.ffn_norm.weight"), EPS);
        const vecd act =
            silu_gate(ref_matvec(d.at("blk.0.ffn_gate.weight"), hn), ref_matvec(d.at("blk.0.ffn_up.weight"), hn));
        // The sum before the final norm is what the next step takes as features; the logits below
        // are computed from a normalised copy of it.
        const vecd pre = add(ref_matvec(d.at("blk.0.ffn_down.weight"), act), ffn_inp);
        r.prenorm.push_back(pre);
        r.logits.push_back(ref_matvec(head, ref_rms_norm(pre, d.at("output_norm.weight"), EPS)));
    }
    return r;
}

// Result of run_step, in token order. It is empty when a step fails, so callers check the size
// before comparing.
struct step_out {
    std::vector<std::vector<float>> logits;
    std::vector<std::vector<float>> prenorm;
};

// One decode of the tokens (positions 0, 1, ...) each with its features as embedding.
step_out run_step(tarn_context * dctx, const std::vector<int32_t> & toks, const std::vector<vecd> & g) {
    // Switched on before the batch is processed, because the prenorm rows are read from this
    // buffer afterwards.
    tarn_set_embeddings_nextn(dctx, true, false);
    arch_batch_ptr b(tarn_batch_ext_init(dctx));
    // Float copies of the double features. The batch is handed pointers into them, and they stay
    // alive until the results have been read.
    std::vector<std::vector<float>> rows;
    for (size_t t = 0; t < toks.size(); t++) {
        rows.emplace_back(g[t].begin(), g[t].end());
    }
    for (size_t t = 0; t < toks.size(); t++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, toks[t]);
        const tarn_pos p = (tarn_pos) t;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p) ||
            !tarn_batch_ext_set_embd(b.get(), idx, {rows[t].data(), 1, rows[t].size()})) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // The 1 selects the decoder step; the encoder test passes 0 for the same model.
    if (tarn_process(dctx, 1, b.get()) != 0) {
        return {};
    }
    step_out o;
    const float * h = tarn_get_embeddings_nextn(dctx);
    for (size_t t = 0; t < toks.size(); t++) {
        const float * l = tarn_get_logits_ith(dctx, (int32_t) t);
        // A missing row drops the whole result, so a caller sees an empty step_out and not a
        // shorter one.
        if (l == nullptr || h == nullptr) {
            return {};
        }
        // The logits span the target vocabulary of NV entries even when the draft head is smaller;
        // with a map, unmapped ids are minus infinity.
        o.logits.emplace_back(l, l + NV);
        o.prenorm.emplace_back(h + t * E, h + (t + 1) * E);
    }
    return o;
}

// ---- encoder ----

TEST(ArchEagle3, EncoderMatchesReference) {
    // Runs with and without the norm ahead of fc, which also decides whether the file holds
    // enc.output_norm.weight.
    for (bool nbf : {false, true}) {
        SCOPED_TRACE(nbf);
        e3_spec s;
        s.norm_before_fc = nbf;
        model_dir dir;
        const arch_fixture tf = target_fixture();
        const arch_fixture df = e3_fixture(s);
        arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "enc-target");
        arch_model_ptr draft = load_arch_fixture_quiet(df, dir, "enc-draft");
        ASSERT_TRUE(target && draft);
        arch_context_ptr tctx = make_arch_context(target.get());
        arch_context_ptr dctx = draft_context(draft.get(), tctx.get());
        ASSERT_TRUE(tctx && dctx);
        tarn_set_embeddings_nextn(dctx.get(), true, false);
        // the features: the inputs the target captured at the draft's three layers, joined
        const std::vector<int32_t> prompt = {3, 41, 7};
        // Capturing has to be enabled before the decode below, which is the pass that fills these
        // buffers.
        for (int32_t lid : {0, 1, 2}) {
            tarn_set_embeddings_layer_inp(tctx.get(), lid, true);
        }
        ASSERT_EQ(decode_rows(tctx.get(), prompt, {}, {prompt.size()}, NV).size(), prompt.size());
        std::vector<vecd> feats(prompt.size());
        // Layers in the outer loop and tokens in the inner one, so each token's row grows as layer
        // 0, 1, 2 up to 48 values. The order must match target_layers, as fc.weight has separate
        // columns for each layer.
        for (int32_t lid : {0, 1, 2}) {
            const float * r = tarn_get_embeddings_layer_inp(tctx.get(), lid);
            ASSERT_NE(r, nullptr);
            for (size_t t = 0; t < prompt.size(); t++) {
                feats[t].insert(feats[t].end(), r + t * ET, r + (t + 1) * ET);
            }
        }
        arch_batch_ptr b(tarn_batch_ext_init(dctx.get()));
        std::vector<std::vector<float>> rows;
        for (const vecd & r : feats) {
            rows.emplace_back(r.begin(), r.end());
        }
        for (size_t t = 0; t < rows.size(); t++) {
            // Encoder rows are added as embeddings without a token id, unlike the decoder step,
            // where a token and its features go in together.
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[t].data(), 1, rows[t].size()});
            ASSERT_GE(idx, 0);
            const tarn_pos p = (tarn_pos) t;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        // The 0 selects the encoder, whose output rows of width E are then read through the same
        // next-n buffer that the decoder uses.
        ASSERT_EQ(tarn_process(dctx.get(), 0, b.get()), 0);
        const float * h = tarn_get_embeddings_nextn(dctx.get());
        ASSERT_NE(h, nullptr);
        std::vector<std::vector<float>> got;
        std::vector<vecd> want;
        for (size_t t = 0; t < feats.size(); t++) {
            got.emplace_back(h + t * E, h + (t + 1) * E);
            // The norm runs over the whole joined row, not over each layer's 16 values, so the
            // three layers share one scale.
            const vecd in = nbf ? ref_rms_norm(feats[t], df.at("enc.output_norm.weight"), EPS) : feats[t];
            want.push_back(ref_matvec(df.at("fc.weight"), in));
        }
        // The tolerance leaves room for float arithmetic in the graph against double in the
        // reference.
        EXPECT_LT(max_abs_diff(got, want), 1e-4);
    }
}

// ---- decoder ----

TEST(ArchEagle3, DecoderMatchesReference) {
    struct row {
        bool norm_before_residual, own_table, own_output;
    };
    // The first two cases borrow the target's table and head and differ in the residual. The third
    // has both tensors in the draft file, with weights from another seed than the target's, so
    // using the target's by mistake would show.
    for (const row & r : std::vector<row>{{false, false, false}, {true, false, false}, {false, true, true}}) {
        SCOPED_TRACE(testing::Message() << r.norm_before_residual << r.own_table << r.own_output);
        e3_spec s;
        s.norm_before_residual = r.norm_before_residual;
        s.own_table = r.own_table;
        s.own_output = r.own_output;
        model_dir dir;
        const arch_fixture tf = target_fixture();
        const arch_fixture df = e3_fixture(s);
        arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "dec-target");
        arch_model_ptr draft = load_arch_fixture_quiet(df, dir, "dec-draft");
        ASSERT_TRUE(target && draft);
        arch_context_ptr tctx = make_arch_context(target.get());
        arch_context_ptr dctx = draft_context(draft.get(), tctx.get());
        ASSERT_TRUE(tctx && dctx);
        const std::vector<int32_t> toks = {5, 40, 12, 63};
        // Synthetic features keep this test independent of the encoder: a fault there cannot make
        // it fail or pass.
        const std::vector<vecd> g = wave_rows(toks.size(), E, 0.7);
        const step_out got = run_step(dctx.get(), toks, g);
        // Catches the empty result of a failed run before the rows are compared.
        ASSERT_EQ(got.logits.size(), toks.size());
        const step_ref want = decoder_reference(df, tf, s, toks, g);
        EXPECT_LT(max_abs_diff(got.logits, want.logits), 1e-4);
        EXPECT_LT(max_abs_diff(got.prenorm, want.prenorm), 1e-4);
    }
}

// Draft logits must land on the mapped target ids. Draft id 0 scores target token 3 and target
// token 0 gets its score from draft id 2; the other 58 of the 64 tokens have no draft id. The map
// is unsorted and includes both ends, 0 and 63.
TEST(ArchEagle3, DraftToTargetMapLeavesUnmappedTokensAtMinusInfinity) {
    e3_spec s;
    s.d2t = {3, 17, 0, 40, 63, 8};
    model_dir dir;
    const arch_fixture tf = target_fixture();
    const arch_fixture df = e3_fixture(s);
    arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "d2t-target");
    arch_model_ptr draft = load_arch_fixture_quiet(df, dir, "d2t-draft");
    ASSERT_TRUE(target && draft);
    arch_context_ptr tctx = make_arch_context(target.get());
    arch_context_ptr dctx = draft_context(draft.get(), tctx.get());
    ASSERT_TRUE(tctx && dctx);
    // Neither token is in the map. Inputs are target ids looked up in the target's table, so they
    // need no draft id.
    const std::vector<int32_t> toks = {9, 2};
    const std::vector<vecd> g = wave_rows(toks.size(), E, 1.9);
    const step_out got = run_step(dctx.get(), toks, g);
    ASSERT_EQ(got.logits.size(), toks.size());
    const step_ref want = decoder_reference(df, tf, s, toks, g);
    for (size_t t = 0; t < toks.size(); t++) {
        for (int64_t tok = 0; tok < NV; tok++) {
            // Finds the draft id of this target token by search and leaves -1 when there is none.
            // The map has no duplicates, so it does not matter that the last match would win.
            int64_t draft_id = -1;
            for (size_t i = 0; i < s.d2t.size(); i++) {
                draft_id = s.d2t[i] == tok ? (int64_t) i : draft_id;
            }
            if (draft_id < 0) {
                // The sign is tested as well, since plus infinity would make an unmapped token the
                // best choice.
                EXPECT_TRUE(std::isinf(got.logits[t][(size_t) tok]) && got.logits[t][(size_t) tok] < 0) << tok;
            } else {
                EXPECT_NEAR(got.logits[t][(size_t) tok], want.logits[t][(size_t) draft_id], 1e-4) << tok;
            }
        }
    }
}

// ---- loading and graph types ----

TEST(ArchEagle3, LoadTable) {
    // One case of the table: the change to a default spec, the text expected in the load log and
    // whether the model loads. The text is looked for in successful loads too, as these log the
    // settings they read.
    struct row {
        const char * what;
        std::function<void(e3_spec &)> edit;
        const char * text;   // in the log
        bool loads;
    };
    const std::vector<row> rows = {
        {"two target layers",
         [](e3_spec & s) {
             s.layers = {0, 1};
         },
         "EAGLE3 requires exactly 3 entries in 'extract_layers'", false},
        {"four target layers",
         [](e3_spec & s) {
             s.layers = {0, 1, 2, 3};
         },
         "EAGLE3 requires exactly 3 entries in 'extract_layers'", false},
        {"no target layers", [](e3_spec & s) { s.layers.clear(); },
         "EAGLE3 model requires 'extract_layers' in NABF metadata", false},
        {"d2t past the vocabulary",
         [](e3_spec & s) {
             // 64 is the first id outside a vocabulary of 64 tokens, so it tests the exact upper
             // bound.
             s.d2t = {1, 64};
         },
         "maps to token 64", false},
        {"negative d2t",
         [](e3_spec & s) {
             s.d2t = {-1, 2};
         },
         "maps to token -1", false},
        {"norm before residual", [](e3_spec & s) { s.norm_before_residual = true; },
         "EAGLE3gnorm_before_residual = true", true},
        {"three layers", [](e3_spec &) {}, "EAGLE3 extract_layers = [0, 1, 2]", true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        e3_spec s;
        r.edit(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(e3_fixture(s), dir, "table", &log);
        EXPECT_EQ(m != nullptr, r.loads) << log;
        EXPECT_NE(log.find(r.text), std::string::npos) << log;
        if (m) {
            // The alternative input width is that of the joined features, 3 * 16 = 48, not the
            // draft's own width of 16.
            EXPECT_EQ(m->hparams.n_embd_inp_alt(), (uint32_t) F);
            EXPECT_EQ(tarn_model_n_dflash_target_layers(m.get()), 3u);
        }
    }
}

// A graph type that eagle3 does not build must raise an exception and not return some other graph.
TEST(ArchEagle3, GraphTypeThreeIsRefused) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(e3_fixture({}), dir, "gtype");
    ASSERT_TRUE(m);
    // Just the type is set, so the refusal has to come before build_graph uses any of the other
    // parameters.
    llm_graph_params params;
    params.gtype = LLM_GRAPH_TYPE_MTP;
    try {
        (void) static_cast<const tarn_model_eagle3 *>(m.get())->build_graph(params);
        ADD_FAILURE() << "built";
    } catch (const std::exception & e) {
        // The message is checked too, so an exception thrown for another reason does not count as
        // the refusal.
        EXPECT_NE(std::string(e.what()).find("invalid graph type"), std::string::npos) << e.what();
    }
}

}   // namespace

}   // namespace eagle3_tests

// LiLiCorr draft heads: what their files must hold, and the candidate lattice they hand out through
// the next-n rows, against a double-precision reference of the scorer fed with the draft pass's
// own logits and hidden states.
namespace lilicorr_tests {

namespace {

using vecd = std::vector<double>;
using rows_f = std::vector<std::vector<float>>;

// What a LiLiCorr draft file holds: one DFlash draft layer with its own token table and output,
// then the scorer.
struct lc_spec {
    // A lattice row is E wide and holds K ids plus K * K scores, so E must be at least K + K * K.
    // The defaults need 3 + 9 = 12 of 16.
    uint32_t E = 16;   // draft width
    uint32_t H = 8;    // scorer width
    uint32_t K = 3;    // candidates per slot
    // Has to divide H, as each head works on H / NH values; 8 / 2 gives 4.
    uint32_t NH = 2;   // scorer heads
    uint32_t L = 1;    // scorer layers
    uint32_t F = 4;    // factor width
    uint32_t M = 12;   // scorer MLP width
    uint32_t BS = 4;   // block size
    uint32_t V = 64;   // vocabulary
    // Draft layers. The scorer's layers are numbered after them, so scorer layer l has its tensors
    // under blk.(n_layer + l).
    uint32_t n_layer = 1;
    // Set to 0, the tensor is left out although H differs from E, which LoadTable uses to get a
    // refusal.
    int token_proj = -1;                        // -1: exactly when H != E
    std::vector<int64_t> d2t;                   // draft vocabulary map when not empty
    std::function<void(arch_fixture &)> more;   // further keys
    std::string skip_key;                       // a scorer key left out
    // Factor of the dot products between vectors of length at most 1, so with 4 the scores lie
    // between -4 and 4.
    float logit_scale = 4.0f;
    // Lower bound of the length in l2. It is separate from the 1e-5 that the reference uses in its
    // norms.
    float vector_eps = 1e-6f;
    uint32_t seed = 23;
};

// Translates the spec into the shared DFlash head fixture. The draft layer's heads and MLP width
// are fixed here; the scorer's come from the spec.
arch_fixture lilicorr_file(const lc_spec & s) {
    dflash_head_spec h;
    h.variant = DFLASH_HEAD_LILICORR;
    h.n_embd = s.E;
    h.n_layer = s.n_layer;
    h.n_head = 2;
    h.n_head_kv = 2;
    h.n_ff = 24;
    h.n_vocab = s.V;
    h.block = s.BS;
    // One target layer, so a feature row is E wide, which run_features relies on.
    h.layers = {0};
    h.top_k = s.K;
    h.mask_key = false;
    h.d2t = s.d2t;
    h.lc_hidden = s.H;
    h.lc_heads = s.NH;
    h.lc_layers = s.L;
    h.lc_factor = s.F;
    h.lc_mlp = s.M;
    h.lc_token_proj = s.token_proj;
    h.lc_logit_scale = s.logit_scale;
    h.lc_eps = s.vector_eps;
    h.lc_skip_key = s.skip_key;
    h.seed = s.seed;
    h.more = s.more;
    return make_dflash_head_fixture(h);
}

// ---- double-precision reference of the scorer ----

vecd affine(const arch_fixture & f, const std::string & name, const vecd & x) {
    // Weight and bias are looked up under one common name, so a layer without a bias cannot go
    // through this helper.
    vecd y = ref_matvec(f.at(name + ".weight"), x);
    const std::vector<float> & b = f.at(name + ".bias");
    for (size_t i = 0; i < y.size(); i++) {
        y[i] += b[i];
    }
    return y;
}

vecd silu(vecd x) {
    for (double & v : x) {
        v = v / (1.0 + std::exp(-v));
    }
    return x;
}

// Scales x to length 1, dividing by eps when the length is smaller than that. {3, 4} has length 5
// and becomes {0.6, 0.8}; a zero vector stays zero and causes no division by zero.
vecd l2(vecd x, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::max(std::sqrt(ss), eps);
    for (double & v : x) {
        v *= r;
    }
    return x;
}

double dot(const vecd & a, const vecd & b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        s += a[i] * b[i];
    }
    return s;
}

void add_to(vecd & x, const vecd & y) {
    for (size_t i = 0; i < x.size(); i++) {
        x[i] += y[i];
    }
}

// The transition scores of one block, per slot s = 1 .. S the K x K entries (group j, entry i),
// from the draft pass's logits and hidden rows of the block, the anchor's state row and the
// candidates the graph chose (rank order).
std::vector<vecd> ref_scores(const lc_spec & s, const arch_fixture & f, const rows_f & logits, const rows_f & hidden,
                             const std::vector<float> & anchor, const std::vector<std::vector<int32_t>> & cand) {
    // hd is the width of one head, S the number of slots after the anchor and C the number of
    // candidates in the block. The defaults give hd = 4, S = 3 and C = 9.
    const size_t E = s.E, H = s.H, K = s.K, NH = s.NH, hd = H / NH, S = s.BS - 1, C = K * S;
    const double eps = 1e-5;
    const std::vector<float> & te = f.at("token_embd.weight");
    // The record after the draft and scorer layers, blk.2 by default, holds the norm and MLP for
    // the five per-candidate numbers built below.
    const std::string fb = "blk." + std::to_string(s.n_layer + s.L) + ".";
    std::vector<vecd> x(C);
    // Starts at 1 because position 0 is the anchor, which has no candidates. Arrays without the
    // anchor are indexed with sl - 1.
    for (size_t sl = 1; sl <= S; sl++) {
        const std::vector<float> & lg = logits[sl];
        // Softmax over the full vocabulary with the maximum taken off first, so exp cannot
        // overflow. A logit of minus infinity, as unmapped tokens have, adds 0 to the sum.
        double mx = -INFINITY;
        for (float v : lg) {
            mx = std::max(mx, (double) v);
        }
        double sum = 0.0;
        for (float v : lg) {
            sum += std::exp((double) v - mx);
        }
        vecd p(K), lp(K);
        for (size_t r = 0; r < K; r++) {
            p[r] = std::exp((double) lg[(size_t) cand[sl - 1][r]] - mx) / sum;
            // The floor at FLT_MIN keeps the logarithm finite when p is 0: it gives about -87.3
            // where log(0) would be minus infinity and spoil the scores of the whole block through
            // attention.
            lp[r] = std::log(std::max(p[r], (double) FLT_MIN));
        }
        for (size_t r = 0; r < K; r++) {
            // Log probability, probability, log ratio to the top candidate, rank scaled to 0 .. 1
            // and a flag for the top candidate. With K = 3 the scaled ranks are 0, 0.5 and 1; with
            // K = 1 the division would be 0 / 0, so 0 is used.
            vecd ft = {lp[r], p[r], lp[r] - lp[0], K > 1 ? (double) r / (double) (K - 1) : 0.0, r == 0 ? 1.0 : 0.0};
            // A layer norm over the five numbers, written out: it takes off the mean and divides
            // the variance by 5, not by 4, then applies the learned scale and shift.
            double mean = 0.0, var = 0.0;
            for (double v : ft) {
                mean += v / 5.0;
            }
            for (double v : ft) {
                var += (v - mean) * (v - mean) / 5.0;
            }
            for (size_t i = 0; i < 5; i++) {
                ft[i] = (ft[i] - mean) / std::sqrt(var + 1e-5) * f.at(fb + "ffn_norm.weight")[i] +
                        f.at(fb + "ffn_norm.bias")[i];
            }
            const vecd mlp = affine(f, fb + "ffn_down", silu(affine(f, fb + "ffn_up", ft)));
            const int32_t id = cand[sl - 1][r];
            vecd xe(te.begin() + (long) ((size_t) id * E), te.begin() + (long) ((size_t) (id + 1) * E));
            // Brings the token embedding from width E to H. Without the tensor the two widths must
            // be equal, or the sums below would mix different sizes.
            if (f.find("lilicorr.token_proj.weight") != nullptr) {
                xe = affine(f, "lilicorr.token_proj", xe);
            }
            // The hidden row belongs to the slot, so its K candidates share it; the token, the
            // five numbers and the rank embedding tell them apart.
            add_to(xe, affine(f, "lilicorr.pass_hidden_proj", vecd(hidden[sl].begin(), hidden[sl].end())));
            add_to(xe, mlp);
            for (size_t c = 0; c < H; c++) {
                xe[c] += f.at("lilicorr.slot_embedding.weight")[(sl - 1) * H + c] +
                         f.at("lilicorr.rank_embedding.weight")[r * H + c];
            }
            // Candidates are stored slot by slot: rank 1 of slot 2 with K = 3 is node 1 + 3 * 1 =
            // 4. The attention bias and the final scores use the same numbering.
            x[r + K * (sl - 1)] = xe;
        }
    }
    // The anchor's state does not take part in the scorer layers. It joins at the end, in the
    // factors and as the predecessor of slot 1.
    const vecd ctx = affine(f, "lilicorr.context_proj", vecd(anchor.begin(), anchor.end()));
    const std::vector<float> & bias = f.at("lilicorr.attention_bias.bias");
    for (uint32_t l = 0; l < s.L; l++) {
        const std::string p = "blk." + std::to_string(s.n_layer + l) + ".";
        // One projection yields query, key and value side by side, each H wide, at offsets 0, H
        // and 2 * H. It is done for all nodes before x changes, because the loop below updates x
        // node by node and later nodes must still see the layer's input.
        std::vector<vecd> qkv(C);
        for (size_t n = 0; n < C; n++) {
            qkv[n] = affine(f, "lilicorr.layers." + std::to_string(l) + ".attn.in_proj",
                            ref_rms_norm(x[n], f.at(p + "attn_norm.weight"), eps));
        }
        // Each node attends to all C nodes, its own slot and later slots included; there is no
        // mask, just the learned bias.
        for (size_t qn = 0; qn < C; qn++) {
            vecd o(H, 0.0);
            for (size_t h = 0; h < NH; h++) {
                vecd w(C);
                double mx = -INFINITY;
                for (size_t kn = 0; kn < C; kn++) {
                    double d = 0.0;
                    for (size_t c = 0; c < hd; c++) {
                        d += qkv[qn][h * hd + c] * qkv[kn][H + h * hd + c];
                    }
                    // The bias is laid out by key, then query, then head. With C = 9, key 3, query
                    // 2 and head 1 read entry 3 + 9 * (2 + 9) = 102.
                    w[kn] = d / std::sqrt((double) hd) + bias[kn + C * (qn + C * h)];
                    mx = std::max(mx, w[kn]);
                }
                double sum = 0.0;
                for (double & v : w) {
                    v = std::exp(v - mx);
                    sum += v;
                }
                for (size_t kn = 0; kn < C; kn++) {
                    for (size_t c = 0; c < hd; c++) {
                        o[h * hd + c] += w[kn] / sum * qkv[kn][2 * H + h * hd + c];
                    }
                }
            }
            // Updating x in place is fine here, as the attention reads qkv and no longer x.
            add_to(x[qn], affine(f, p + "attn_output", o));
        }
        for (size_t n = 0; n < C; n++) {
            // The second residual step: norm, MLP without a gate, then the sum. Each node is
            // handled alone.
            const vecd u = silu(affine(f, p + "ffn_up", ref_rms_norm(x[n], f.at(p + "ffn_norm.weight"), eps)));
            add_to(x[n], affine(f, p + "ffn_down", u));
        }
    }
    const vecd c = ref_rms_norm(ctx, f.at("lilicorr.anchor_norm.weight"), eps);
    std::vector<vecd> out(C), in(C);
    for (size_t n = 0; n < C; n++) {
        const vecd r = ref_rms_norm(x[n], f.at("lilicorr.output_norm.weight"), eps);
        // Joins the candidate, the anchor and their element-wise product into 3 * H values, 24 by
        // default, so that the factors depend on both.
        vecd joint = r;
        joint.insert(joint.end(), c.begin(), c.end());
        for (size_t i = 0; i < H; i++) {
            joint.push_back(r[i] * c[i]);
        }
        const vecd u = silu(affine(f, "lilicorr.factor_input_proj", joint));
        // Each candidate gets two vectors of width F: out for its role as predecessor and in for
        // its role as successor.
        out[n] = l2(affine(f, "lilicorr.out_head", u), s.vector_eps);
        in[n] = l2(affine(f, "lilicorr.in_head", u), s.vector_eps);
    }
    const vecd anchor_out = l2(affine(f, "lilicorr.anchor_out_head", c), s.vector_eps);
    std::vector<vecd> scores(S, vecd(K * K, 0.0));
    // Slot 1 has a single predecessor, the anchor, so just the first K entries are filled and the
    // remaining K * K - K stay 0.
    for (size_t i = 0; i < K; i++) {
        scores[0][i] = s.logit_scale * dot(in[i], anchor_out);
    }
    for (size_t sl = 2; sl <= S; sl++) {
        for (size_t j = 0; j < K; j++) {
            for (size_t i = 0; i < K; i++) {
                // Group j is the candidate of the slot before, entry i the one of this slot. With
                // K = 3, slot 2, j = 1 and i = 2, entry 5 is the scaled product of in[5] and
                // out[1].
                scores[sl - 1][j * K + i] = s.logit_scale * dot(in[i + K * (sl - 1)], out[j + K * (sl - 2)]);
            }
        }
    }
    return scores;
}

// ---- running the draft ----

std::string load_log;

arch_model_ptr load_quiet(const arch_fixture & f, const model_dir & dir) {
    // Emptied first, so a message from an earlier load cannot satisfy the search of a later row.
    load_log.clear();
    return load_arch_fixture_quiet(f, dir, "lilicorr", &load_log);
}

// Context for one or more sequences whose graph tensors are reported to watch. The tests declare
// watch before the context, so the raw pointer stays valid for the context's lifetime. Returns
// null when the context cannot be created.
arch_context_ptr draft_context(tarn_model * draft, uint32_t n_seq, arch_name_log * watch) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.kv_unified = true;    // the blocks of all sequences in one micro-batch
    p.attention_type = 1;   // a block sees all of itself
    p.cb_eval = arch_name_log::eval;
    p.cb_eval_user_data = watch;
    tarn_log_capture quiet;
    arch_context_ptr ctx(tarn_init_from_model(draft, p));
    // The lattice is read from the next-n rows, so they are enabled here for each test.
    if (ctx != nullptr) {
        tarn_set_embeddings_nextn(ctx.get(), true, false);
    }
    return ctx;
}

// A state row of `width` values, distinct per sequence and token.
std::vector<float> state_row(size_t seq, size_t t, size_t width) {
    std::vector<float> r(width);
    for (size_t c = 0; c < width; c++) {
        // A fixed formula, so a test can compute the anchor's row again for the reference instead
        // of keeping it.
        r[c] = (float) std::sin(0.7 * (double) c + 1.3 * (double) t + 2.1 * (double) seq);
    }
    return r;
}

// Result of run_tokens. ok is set at the very end; after an earlier exit the rows may be missing
// or incomplete and must not be used.
struct pass_out {
    rows_f logits;   // every token, sequence-major
    rows_f nextn;    // the next-n row of every token
    bool ok = false;
};

// One batch holding `tokens[s]` of every sequence s at positions p0 ..; every token an output and,
// with `state`, given its state row.
pass_out run_tokens(tarn_context * ctx, const std::vector<std::vector<int32_t>> & tokens, tarn_pos p0, bool state,
                    size_t n_vocab, size_t width) {
    pass_out o;
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    // The indices the batch returned, in sequence-major order. Results are fetched by them, which
    // keeps the output rows in the order of `tokens`.
    std::vector<int32_t> idx;
    for (size_t s = 0; s < tokens.size(); s++) {
        for (size_t t = 0; t < tokens[s].size(); t++) {
            const int32_t i = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, tokens[s][t]);
            // Sequences start at the same position p0. After three feature rows a block of four
            // takes positions 3 to 6.
            const tarn_pos p = p0 + (tarn_pos) t;
            if (i < 0 || !tarn_batch_ext_set_pos_multi(b.get(), i, &p) ||
                !tarn_batch_ext_set_output(b.get(), i, true)) {
                return o;
            }
            if (state) {
                const std::vector<float> r = state_row(s, t, width);
                if (!tarn_batch_ext_set_embd_state(b.get(), i, {r.data(), 1, r.size()})) {
                    return o;
                }
            }
            idx.push_back(i);
        }
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return o;
    }
    for (int32_t i : idx) {
        const float * l = tarn_get_logits_ith(ctx, i);
        const float * n = tarn_get_embeddings_nextn_ith(ctx, i);
        if (l == nullptr || n == nullptr) {
            return o;
        }
        o.logits.emplace_back(l, l + n_vocab);
        o.nextn.emplace_back(n, n + width);
    }
    o.ok = true;
    return o;
}

// A feature pass of n rows per sequence at positions 0 .. n - 1 (one target layer of width E).
bool run_features(tarn_context * ctx, size_t n_seq, size_t n, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t s = 0; s < n_seq; s++) {
        for (size_t t = 0; t < n; t++) {
            // The offset of 7 keeps the feature rows apart from the state rows, which use the
            // sequence numbers 0 and 1, so mixing up the two inputs would show.
            const std::vector<float> r = state_row(s + 7, t, width);
            const int32_t i = tarn_batch_ext_add_embd(b.get(), (tarn_seq_id) s, {r.data(), 1, r.size()});
            const tarn_pos p = (tarn_pos) t;
            if (i < 0 || !tarn_batch_ext_set_pos_multi(b.get(), i, &p)) {
                return false;
            }
        }
    }
    return tarn_process(ctx, 1, b.get()) == 0;
}

const tarn_model_dflash * as_dflash(const tarn_model * m) { return dynamic_cast<const tarn_model_dflash *>(m); }

}   // namespace

// ---- loading ----

// What the keys and sizes of a file make of a LiLiCorr draft.
TEST(ArchLilicorr, LoadTable) {
    model_dir dir;
    struct row {
        const char * what;
        std::function<void(lc_spec &)> edit;
        const char * message;   // null: loads as a LiLiCorr draft
    };
    const std::vector<row> rows = {
        {"valid", [](lc_spec &) {}, nullptr},
        {"n_embd 12 with K 3: the lattice row is exactly full",
         [](lc_spec & s) {
             // The limit itself: 3 ids and 3 * 3 scores fill the 12 values of a row with no
             // padding left.
             s.E = 12;
             s.K = 3;
         },
         nullptr},
        {"n_embd 12 with K 4",
         [](lc_spec & s) {
             // 4 ids and 16 scores need 20 values, more than the 12 of a row.
             s.E = 12;
             s.K = 4;
         },
         "invalid LiLiCorr DFlash metadata"},
        {"selector_top_k set",
         [](lc_spec & s) { s.more = [](arch_fixture & f) { f.w.add_u32("dflash.selector_top_k", 4); }; },
         "invalid LiLiCorr DFlash metadata"},
        {"block size 1", [](lc_spec & s) { s.BS = 1; }, "invalid LiLiCorr DFlash metadata"},
        {"3 heads on width 8", [](lc_spec & s) { s.NH = 3; }, "invalid LiLiCorr DFlash metadata"},
        {"no candidates", [](lc_spec & s) { s.K = 0; }, "invalid LiLiCorr DFlash metadata"},
        {"no scorer layers", [](lc_spec & s) { s.L = 0; }, "invalid LiLiCorr DFlash metadata"},
        {"2 scorer layers on 1 layer record", [](lc_spec & s) { s.L = 2; }, "invalid LiLiCorr head dimensions"},
        {"factor width 0", [](lc_spec & s) { s.F = 0; }, "invalid LiLiCorr head dimensions"},
        {"MLP width 0", [](lc_spec & s) { s.M = 0; }, "invalid LiLiCorr head dimensions"},
        {"H != E without token_proj", [](lc_spec & s) { s.token_proj = 0; },
         "tensor 'lilicorr.token_proj.weight' not found"},
        {"no vector_eps", [](lc_spec & s) { s.skip_key = "lilicorr.vector_eps"; },
         "key not found in model: lilicorr.vector_eps"},
        {"no factor_dim", [](lc_spec & s) { s.skip_key = "lilicorr.factor_dim"; },
         "key not found in model: lilicorr.factor_dim"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        lc_spec s;
        r.edit(s);
        arch_model_ptr m = load_quiet(lilicorr_file(s), dir);
        // A refused row ends here: there must be no model, and the log must give the expected
        // reason and not just any error.
        if (r.message != nullptr) {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(load_log.find(r.message), std::string::npos) << load_log;
            continue;
        }
        ASSERT_NE(m, nullptr) << load_log;
        EXPECT_EQ(tarn_model_dflash_kind(m.get()), 3);
        const auto & lc = m->hparams.lilicorr;
        EXPECT_EQ(lc.hidden_size, s.H);
        EXPECT_EQ(lc.candidate_topk, s.K);
        EXPECT_EQ(lc.n_head, s.NH);
        EXPECT_EQ(lc.n_layer, s.L);
        EXPECT_FLOAT_EQ(lc.vector_eps, s.vector_eps);
        EXPECT_FLOAT_EQ(lc.logit_scale, s.logit_scale);
        const tarn_model_dflash * d = as_dflash(m.get());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->lilicorr.layers.size(), s.L);
        // The second dimension is the output width, so the factors are F wide.
        EXPECT_EQ(d->lilicorr.out_head->ne[1], (int64_t) s.F);
        // One bias entry per candidate of the block: 3 * (4 - 1) = 9 with the defaults.
        EXPECT_EQ(d->lilicorr.attn_bias->ne[0], (int64_t) (s.K * (s.BS - 1)));
    }
}

// ---- the lattice ----

// The lattice of whole blocks against the reference: position-0 rows zero; slot rows hold the
// top-K ids in rank order, the transition scores and zeros. Block size 2 gives anchor scores
// only; K 1 gives one id and one score; H == E runs without a token projection; a candidate whose
// probability underflows to 0 keeps the block finite.
TEST(ArchLilicorr, LatticeAgainstScalar) {
    model_dir dir;
    struct row {
        const char * what;
        std::function<void(lc_spec &)> edit;
        // Number of blocks decoded in one batch. Two blocks show whether scores stay within their
        // own sequence.
        size_t n_seq;
    };
    const std::vector<row> rows = {
        {"block size 2: anchor scores only", [](lc_spec & s) { s.BS = 2; }, 2},
        {"K 1",
         [](lc_spec & s) {
             s.K = 1;
             s.BS = 4;
         },
         1},
        {"H == E, two scorer layers, two blocks",
         [](lc_spec & s) {
             s.H = 16;
             s.NH = 4;
             s.K = 2;
             s.L = 2;
             // Raised together with L, since LoadTable shows that two scorer layers are refused
             // with n_layer 1. The scorer layers then are blk.2 and blk.3, and the record for the
             // candidate numbers blk.4.
             s.n_layer = 2;
         },
         2},
        {"three slots of three candidates", [](lc_spec &) {}, 2},
        {"a top-K probability underflows to 0",
         [](lc_spec & s) {
             s.BS = 3;
             s.d2t = {5, 40};   // two finite logits per position: the third candidate has p = 0
         },
         1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        lc_spec s;
        r.edit(s);
        const arch_fixture f = lilicorr_file(s);
        arch_model_ptr draft = load_quiet(f, dir);
        ASSERT_NE(draft, nullptr) << load_log;
        EXPECT_EQ(as_dflash(draft.get())->lilicorr.token_proj != nullptr, s.H != s.E);
        arch_name_log watch;
        // The reference needs the hidden rows, but the next-n rows hold the lattice in this pass,
        // so the hidden states are caught from the graph's result_norm.
        watch.watch = {"result_norm"};
        arch_context_ptr ctx = draft_context(draft.get(), (uint32_t) r.n_seq, &watch);
        ASSERT_NE(ctx, nullptr);

        // target features first: that pass builds no lattice
        constexpr size_t N_FEAT = 3;
        ASSERT_TRUE(run_features(ctx.get(), r.n_seq, N_FEAT, s.E));
        EXPECT_TRUE(watch.saw("inp_g_embeddings"));
        EXPECT_FALSE(watch.saw("lilicorr_lattice"));
        // Forgets the tensors of the feature pass, so the next check speaks for the block pass
        // alone.
        watch.names.clear();

        std::vector<std::vector<int32_t>> blocks;
        for (size_t q = 0; q < r.n_seq; q++) {
            // The blocks start with different tokens, 5 and 16, and are filled up with the last
            // id, 63, so results of one block cannot pass for the other's.
            std::vector<int32_t> b = {(int32_t) (5 + 11 * q)};
            b.resize(s.BS, (int32_t) s.V - 1);
            blocks.push_back(b);
        }
        const pass_out got = run_tokens(ctx.get(), blocks, (tarn_pos) N_FEAT, true, s.V, s.E);
        ASSERT_TRUE(got.ok);
        EXPECT_TRUE(watch.saw("lilicorr_lattice"));
        const std::vector<float> & hid = watch.values.at("result_norm");
        // Requires one hidden row per token of the block pass, 16 * 4 * 2 = 128 values for two
        // default blocks; the slicing below depends on it.
        ASSERT_EQ(hid.size(), (size_t) s.E * s.BS * r.n_seq);

        const size_t K = s.K, S = s.BS - 1;
        for (size_t q = 0; q < r.n_seq; q++) {
            SCOPED_TRACE("block " + std::to_string(q));
            const size_t t0 = q * s.BS;
            for (float v : got.nextn[t0]) {
                ASSERT_EQ(v, 0.0f);
            }
            rows_f logits(got.logits.begin() + (long) t0, got.logits.begin() + (long) (t0 + s.BS));
            rows_f hidden;
            for (size_t t = 0; t < s.BS; t++) {
                hidden.emplace_back(hid.begin() + (long) ((t0 + t) * s.E), hid.begin() + (long) ((t0 + t + 1) * s.E));
            }
            // the candidates: K distinct ids of top logits, in descending order
            std::vector<std::vector<int32_t>> cand(S);
            for (size_t sl = 1; sl <= S; sl++) {
                const std::vector<float> & row = got.nextn[t0 + sl];
                // Sorted copy whose entry K - 1 is the lowest logit a candidate may have.
                // Comparing values and not ids lets the graph break ties either way.
                std::vector<float> sorted = logits[sl];
                std::sort(sorted.begin(), sorted.end(), std::greater<float>());
                for (size_t i = 0; i < K; i++) {
                    // Ids are stored as floats in the row. They are checked to be whole and in
                    // range before they serve as an index.
                    const float id = row[i];
                    ASSERT_EQ(id, std::floor(id));
                    ASSERT_TRUE(id >= 0.0f && id < (float) s.V) << id;
                    cand[sl - 1].push_back((int32_t) id);
                    EXPECT_GE(logits[sl][(size_t) id], sorted[K - 1]);
                    if (i > 0) {
                        EXPECT_GE(logits[sl][(size_t) cand[sl - 1][i - 1]], logits[sl][(size_t) id]);
                        EXPECT_NE(cand[sl - 1][i - 1], (int32_t) id);
                    }
                }
                // What follows the ids and scores must be zero: columns 12 to 15 with the
                // defaults, none when the row is full.
                for (size_t c = K + K * K; c < s.E; c++) {
                    ASSERT_EQ(row[c], 0.0f) << c;
                }
            }
            // The reference takes the candidates from the graph, so a tie broken differently
            // cannot shift the scores. The anchor's state is the row of token 0.
            const std::vector<vecd> want = ref_scores(s, f, logits, hidden, state_row(q, 0, s.E), cand);
            for (size_t sl = 1; sl <= S; sl++) {
                for (size_t e = 0; e < K * K; e++) {
                    const float v = got.nextn[t0 + sl][K + e];
                    // Checked before the comparison, so a NaN or infinity is reported with its
                    // slot and entry. For slot 1 the entries from K on are expected to be 0.
                    ASSERT_TRUE(std::isfinite(v)) << "slot " << sl << " entry " << e;
                    EXPECT_NEAR(v, want[sl - 1][e], 1e-3) << "slot " << sl << " entry " << e;
                }
            }
        }
        if (!s.d2t.empty()) {
            // the case is real: some candidate's probability is 0 in float
            bool zero = false;
            for (size_t t = 1; t < s.BS; t++) {
                // Looks at the lowest-ranked candidate of each slot. With two mapped tokens and K
                // = 3 its logit is minus infinity, so its probability is exactly 0.
                zero = zero || std::isinf(got.logits[t][(size_t) got.nextn[t][K - 1]]);
            }
            EXPECT_TRUE(zero);
        }
    }
}

// Without a state embedding, or with a token count other than the block size per sequence, the
// plain draft pass runs: the same logits, no lattice.
TEST(ArchLilicorr, PlainPassWithoutLattice) {
    model_dir dir;
    lc_spec s;
    const arch_fixture f = lilicorr_file(s);
    arch_model_ptr draft = load_quiet(f, dir);
    ASSERT_NE(draft, nullptr) << load_log;
    arch_name_log watch;
    arch_context_ptr ctx = draft_context(draft.get(), 1, &watch);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> block = {9, 63, 63, 63};
    // The run with a lattice supplies the logits that the plain pass is compared with.
    const pass_out lattice = run_tokens(ctx.get(), {block}, 0, true, s.V, s.E);
    ASSERT_TRUE(lattice.ok);
    ASSERT_TRUE(watch.saw("lilicorr_lattice"));

    struct row {
        const char * what;
        std::vector<int32_t> tokens;
        bool state;
    };
    for (const row & r : {row{"no state embedding", block, false}, row{"3 tokens with state", {9, 63, 63}, true}}) {
        SCOPED_TRACE(r.what);
        // Both runs start at position 0, so the cells of the run before have to go; left in place,
        // they would be attended to and change the logits.
        tarn_memory_clear(tarn_get_memory(ctx.get()), true);
        watch.names.clear();
        const pass_out plain = run_tokens(ctx.get(), {r.tokens}, 0, r.state, s.V, s.E);
        ASSERT_TRUE(plain.ok);
        EXPECT_FALSE(watch.saw("lilicorr_lattice"));
        EXPECT_TRUE(watch.saw("result_output"));
        ASSERT_EQ(plain.logits.size(), r.tokens.size());
        // A block of three tokens attends to fewer tokens and has other logits, so just the full
        // block can be compared.
        if (r.tokens.size() == block.size()) {
            // Exact equality: building the lattice must not change the draft pass at all, so no
            // tolerance is given.
            EXPECT_EQ(max_abs_diff(plain.logits, lattice.logits), 0.0);
        }
    }
}

}   // namespace lilicorr_tests
