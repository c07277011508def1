// eagle3: the feature encoder and the one-layer draft step against scalar references with a real
// target context (its token table and head), the draft-to-target map, and the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/draft/draft.h"
#include "graph/tarn-graph.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Written as general.architecture and put in front of the hyperparameter keys, so the name and its
// prefix can't drift apart.
const std::string A = "eagle3";
// the draft shares the target's width: it may use the target's token table and head
constexpr int64_t E = 16, NH = 2, NKV = 1, HD = 8, FF = 24, NV = 64, ET = E, F = 3 * ET;
// The file stores it as a float and the reference uses the double, so both sides normalise with
// the same epsilon up to float rounding.
constexpr double EPS = 1e-6;

// Switches for one draft file. e3_fixture writes the file from them and decoder_reference picks
// its tensors and residual from them, so both must get the same spec. The defaults give a draft
// that loads and borrows the target's token table and head.
struct e3_spec {
    // Written as the target_layers key, or left out when empty. The weights stay sized for three
    // layers whatever the length, so other lengths serve the load refusals alone.
    std::vector<int32_t> layers = {0, 1, 2};
    bool norm_before_fc = false;
    bool norm_before_residual = false;
    // Entry i is the target token that draft id i stands for. The length also sets the width of
    // the draft's head.
    std::vector<int64_t> d2t;   // empty: none
    bool own_table = false;
    // Matters only without a d2t, because a map brings its own head in any case.
    bool own_output = false;
};

// Builds the one-layer draft file in memory. Matrix shapes are {input, output}: fc.weight is {48,
// 16} and takes three joined target rows of width 16 to one draft row.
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
    if (!s.layers.empty()) {
        w.add_arr(A + ".target_layers", s.layers);
    }
    w.add_u32(A + ".target_hidden_size", (uint32_t) ET);
    w.add_bool(A + ".norm_before_fc", s.norm_before_fc);
    w.add_bool(A + ".norm_before_residual", s.norm_before_residual);
    add_test_vocab(w, (uint32_t) NV);
    // The head has one output per draft id: a six-entry d2t gives {16, 6}, no d2t gives the full
    // {16, 64}.
    const int64_t V = s.d2t.empty() ? NV : (int64_t) s.d2t.size();
    if (!s.d2t.empty()) {
        w.add_tensor("d2t", NABLA_TYPE_I64, {V}, s.d2t.data());
    }
    seeded_weights sw(f, 21);
    sw.mat("fc.weight", {F, E});
    // This norm runs over the joined features ahead of fc, so it has 48 weights and not 16.
    if (s.norm_before_fc) {
        sw.vec("enc.output_norm.weight", F);
    }
    sw.vec("output_norm.weight", E);
    // With a map the draft scores its own shorter vocabulary, which the target's 64-wide head
    // can't serve, so d2t forces an output tensor. decoder_reference repeats this condition.
    if (s.own_output || !s.d2t.empty()) {
        sw.mat("output.weight", {E, V});
    }
    if (s.own_table) {
        sw.mat("token_embd.weight", {E, NV});
    }
    sw.vec("blk.0.attn_norm.weight", E);
    // Normalises the incoming features, while attn_norm normalises the token embedding. The two
    // halves are joined after their norms.
    sw.vec("blk.0.attn_norm_2.weight", E);
    // Q, K and V read 32 values, the normed embedding followed by the normed features. Two query
    // heads of 8 give 16 outputs; the single key/value head gives 8.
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

// Three layers, so that the ids 0, 1 and 2 the draft asks for all exist, and the draft's width and
// vocabulary, so that its table and head fit. The fixture is also the reference's source for the
// shared tensors.
arch_fixture target_fixture() {
    arch_spec t;
    t.n_embd = ET;
    t.n_layer = 3;
    t.n_vocab = NV;
    t.seed = 5;
    return make_arch_fixture(t);
}

// Makes a context for the draft that is tied to the target's. The tests declare the target context
// first, so it is destroyed after the draft context that points to it.
arch_context_ptr draft_context(tarn_model * draft, tarn_context * target) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    // Full-precision K and V in the cache, so that half-precision rounding doesn't use up the 1e-4
    // tolerance of the comparisons.
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    // The link through which a draft without its own token table or head reaches the target's.
    p.ctx_other = target;
    // Lives until the return expression is done, so the messages of context creation are captured
    // too.
    tarn_log_capture quiet;
    return arch_context_ptr(tarn_init_from_model(draft, p));
}

// Copies one row and widens it to double: with width 16, row 5 is elements 80 to 95. r must lie
// inside the table.
vecd row_of(const std::vector<float> & table, int64_t width, int64_t r) {
    return vecd(table.begin() + r * width, table.begin() + (r + 1) * width);
}

// The length comes from a, so b must be at least as long.
vecd add(const vecd & a, const vecd & b) {
    vecd y(a.size());
    for (size_t i = 0; i < a.size(); i++) {
        y[i] = a[i] + b[i];
    }
    return y;
}

// The gate passes through SiLU, g / (1 + e^-g), and then scales u: g = 1 and u = 2 give 0.731 * 2
// = 1.462, and g = 0 gives 0.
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
            // Values stay within -1 and 1. Each token is shifted by 1.1 radians from the one
            // before, so rows taken in the wrong order would change the result.
            rows[t][c] = std::sin(0.37 * (double) c + phase + 1.1 * (double) t);
        }
    }
    return rows;
}

// One row per token, in batch order. Logit rows are as wide as the head used: 6 with a six-entry
// map, otherwise 64, whereas step_out is 64 wide in both cases.
struct step_ref {
    std::vector<vecd> logits;    // over the draft head's vocabulary
    std::vector<vecd> prenorm;   // next features
};

// The draft step over tokens at positions 0, 1, ... with features g.
step_ref decoder_reference(const arch_fixture & d, const arch_fixture & tgt, const e3_spec & s,
                           const std::vector<int32_t> & toks, const std::vector<vecd> & g) {
    // Follows the sharing rule under test: the draft's table when its file has one, otherwise the
    // target's.
    const std::vector<float> & table = s.own_table ? d.at("token_embd.weight") : tgt.at("token_embd.weight");
    // Must keep the same condition as e3_fixture, or it would ask the draft for a tensor its file
    // doesn't hold.
    const std::vector<float> & head =
        (s.own_output || !s.d2t.empty()) ? d.at("output.weight") : tgt.at("output.weight");
    const size_t T = toks.size();
    // Filled for the whole sequence before any attention is computed, because attention at t draws
    // on the keys and values of other tokens. gn is kept for the residual.
    std::vector<vecd> q(T), k(T), v(T), gn(T);
    std::vector<int32_t> pos(T);
    for (size_t t = 0; t < T; t++) {
        pos[t] = (int32_t) t;
        const vecd xn = ref_rms_norm(row_of(table, E, toks[t]), d.at("blk.0.attn_norm.weight"), EPS);
        gn[t] = ref_rms_norm(g[t], d.at("blk.0.attn_norm_2.weight"), EPS);
        // Embedding first, features second. The other order would multiply each half by the
        // weights meant for the other.
        vecd cat = xn;
        cat.insert(cat.end(), gn[t].begin(), gn[t].end());
        q[t] = ref_matvec(d.at("blk.0.attn_q.weight"), cat);
        k[t] = ref_matvec(d.at("blk.0.attn_k.weight"), cat);
        v[t] = ref_matvec(d.at("blk.0.attn_v.weight"), cat);
        // Each head is rotated on its own so that its frequencies start afresh. Queries have two
        // heads and keys one, hence the separate loops; values are not rotated.
        for (int64_t h = 0; h < NH; h++) {
            ref_rope(q[t].data() + h * HD, HD, pos[t], 10000.0, false);
        }
        for (int64_t h = 0; h < NKV; h++) {
            ref_rope(k[t].data() + h * HD, HD, pos[t], 10000.0, false);
        }
    }
    step_ref r;
    for (size_t t = 0; t < T; t++) {
        // Both query heads read the one key/value head, and scores are scaled by 1/sqrt(8), about
        // 0.354.
        const vecd att = ref_gqa_attention(q, k, v, pos, t, NH, NKV, HD, HD, 1.0 / std::sqrt((double) HD));
        // The residual is the feature row, raw or normed by the flag. The token embedding is not
        // added back; it acts only through Q, K and V.
        const vecd ffn_inp =
            add(ref_matvec(d.at("blk.0.attn_output.weight"), att), s.norm_before_residual ? gn[t] : g[t]);
        const vecd hn = ref_rms_norm(ffn_inp, d.at("blk.0.ffn_norm.weight"), EPS);
        const vecd act =
            silu_gate(ref_matvec(d.at("blk.0.ffn_gate.weight"), hn), ref_matvec(d.at("blk.0.ffn_up.weight"), hn));
        const vecd pre = add(ref_matvec(d.at("blk.0.ffn_down.weight"), act), ffn_inp);
        // Taken after the feed-forward residual but before output_norm, which is applied only on
        // the way to the logits.
        r.prenorm.push_back(pre);
        r.logits.push_back(ref_matvec(head, ref_rms_norm(pre, d.at("output_norm.weight"), EPS)));
    }
    return r;
}

// What run_step read back. It stays empty after a failure, so callers check logits.size() before
// they compare.
struct step_out {
    std::vector<std::vector<float>> logits;
    std::vector<std::vector<float>> prenorm;
};

// One decode of the tokens (positions 0, 1, ...) each with its features as embedding.
step_out run_step(tarn_context * dctx, const std::vector<int32_t> & toks, const std::vector<vecd> & g) {
    // Switched on before the batch is processed, so that the rows read below are produced by this
    // decode.
    tarn_set_embeddings_nextn(dctx, true, false);
    arch_batch_ptr b(tarn_batch_ext_init(dctx));
    // Float copies of the features, complete before the batch is filled and alive until after
    // tarn_process, so the pointers handed over below stay valid throughout.
    std::vector<std::vector<float>> rows;
    for (size_t t = 0; t < toks.size(); t++) {
        rows.emplace_back(g[t].begin(), g[t].end());
    }
    for (size_t t = 0; t < toks.size(); t++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, toks[t]);
        const tarn_pos p = (tarn_pos) t;
        // Each token carries both its id and a feature row, passed as one row of 16 values. If a
        // call fails, the step returns empty instead of decoding part of the batch.
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p) ||
            !tarn_batch_ext_set_embd(b.get(), idx, {rows[t].data(), 1, rows[t].size()})) {
            return {};
        }
        // With an output for every token, logits index t and feature row t both belong to token t.
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // The 1 selects the draft step; the encoder test passes 0 for the same context type.
    if (tarn_process(dctx, 1, b.get()) != 0) {
        return {};
    }
    step_out o;
    const float * h = tarn_get_embeddings_nextn(dctx);
    for (size_t t = 0; t < toks.size(); t++) {
        const float * l = tarn_get_logits_ith(dctx, (int32_t) t);
        if (l == nullptr || h == nullptr) {
            return {};
        }
        // Logits are NV wide even for a draft with a shorter head, since they are indexed by
        // target token. Feature rows are packed E apart: token 2 starts at h + 32.
        o.logits.emplace_back(l, l + NV);
        o.prenorm.emplace_back(h + t * E, h + (t + 1) * E);
    }
    return o;
}

// ---- encoder ----

TEST(ArchEagle3, EncoderMatchesReference) {
    // Both settings of the norm ahead of fc, fed with rows a real target run produced.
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
        // Capture has to be on before the target decodes. The ids are the default layers of
        // e3_spec, in the same order.
        for (int32_t lid : {0, 1, 2}) {
            tarn_set_embeddings_layer_inp(tctx.get(), lid, true);
        }
        ASSERT_EQ(decode_rows(tctx.get(), prompt, {}, {prompt.size()}, NV).size(), prompt.size());
        std::vector<vecd> feats(prompt.size());
        for (int32_t lid : {0, 1, 2}) {
            const float * r = tarn_get_embeddings_layer_inp(tctx.get(), lid);
            ASSERT_NE(r, nullptr);
            for (size_t t = 0; t < prompt.size(); t++) {
                // Joins along the width: each token ends up with layer 0, then 1, then 2, 16
                // values each, which makes the 48 that fc expects.
                feats[t].insert(feats[t].end(), r + t * ET, r + (t + 1) * ET);
            }
        }
        arch_batch_ptr b(tarn_batch_ext_init(dctx.get()));
        std::vector<std::vector<float>> rows;
        for (const vecd & r : feats) {
            rows.emplace_back(r.begin(), r.end());
        }
        for (size_t t = 0; t < rows.size(); t++) {
            // Encoder entries have features and no token id, so they are added as embeddings of 48
            // values.
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[t].data(), 1, rows[t].size()});
            ASSERT_GE(idx, 0);
            const tarn_pos p = (tarn_pos) t;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(dctx.get(), 0, b.get()), 0);
        const float * h = tarn_get_embeddings_nextn(dctx.get());
        ASSERT_NE(h, nullptr);
        std::vector<std::vector<float>> got;
        std::vector<vecd> want;
        for (size_t t = 0; t < feats.size(); t++) {
            // The encoder's rows are already of draft width, so the stride is 16 and not 48.
            got.emplace_back(h + t * E, h + (t + 1) * E);
            // The norm takes all 48 values as one vector. Normalising each layer's 16 apart would
            // give other scales.
            const vecd in = nbf ? ref_rms_norm(feats[t], df.at("enc.output_norm.weight"), EPS) : feats[t];
            want.push_back(ref_matvec(df.at("fc.weight"), in));
        }
        EXPECT_LT(max_abs_diff(got, want), 1e-4);
    }
}

// ---- decoder ----

TEST(ArchEagle3, DecoderMatchesReference) {
    struct row {
        bool norm_before_residual, own_table, own_output;
    };
    // The first two rows change the residual with borrowed tensors; the third moves both table and
    // head into the draft. The target stays attached in all three.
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
        // Made-up features, so that an encoder fault can't show up here.
        const std::vector<vecd> g = wave_rows(toks.size(), E, 0.7);
        const step_out got = run_step(dctx.get(), toks, g);
        ASSERT_EQ(got.logits.size(), toks.size());
        const step_ref want = decoder_reference(df, tf, s, toks, g);
        EXPECT_LT(max_abs_diff(got.logits, want.logits), 1e-4);
        // Checked beside the logits because it tells a fault in the layer from one in the output
        // norm or head.
        EXPECT_LT(max_abs_diff(got.prenorm, want.prenorm), 1e-4);
    }
}

// The reference gives six logits per token and the context 64. Draft id 1 maps to 17, so target
// logit 17 must equal reference logit 1, and 58 targets have no source.
TEST(ArchEagle3, DraftToTargetMapLeavesUnmappedTokensAtMinusInfinity) {
    e3_spec s;
    // Unsorted and with both ends of the vocabulary, 0 and 63, so an identity or sorted mapping
    // would fail.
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
    const std::vector<int32_t> toks = {9, 2};
    const std::vector<vecd> g = wave_rows(toks.size(), E, 1.9);
    const step_out got = run_step(dctx.get(), toks, g);
    ASSERT_EQ(got.logits.size(), toks.size());
    const step_ref want = decoder_reference(df, tf, s, toks, g);
    for (size_t t = 0; t < toks.size(); t++) {
        for (int64_t tok = 0; tok < NV; tok++) {
            // Inverts the map by search: target 40 finds draft id 3, target 5 stays at -1. The
            // entries are distinct, so at most one matches.
            int64_t draft_id = -1;
            for (size_t i = 0; i < s.d2t.size(); i++) {
                draft_id = s.d2t[i] == tok ? (int64_t) i : draft_id;
            }
            if (draft_id < 0) {
                // std::isinf also accepts plus infinity, so the sign is tested separately.
                EXPECT_TRUE(std::isinf(got.logits[t][(size_t) tok]) && got.logits[t][(size_t) tok] < 0) << tok;
            } else {
                EXPECT_NEAR(got.logits[t][(size_t) tok], want.logits[t][(size_t) draft_id], 1e-4) << tok;
            }
        }
    }
}

// ---- loading and graph types ----

TEST(ArchEagle3, LoadTable) {
    // edit starts from the default spec and changes one thing. The text must appear in the log for
    // rows that load as well as for those refused.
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
             // With 64 tokens the last valid id is 63, so 64 is the first one out of range; the
             // entry 1 before it is valid.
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
        // EXPECT and not ASSERT, so the log check and the later rows still run after a mismatch.
        EXPECT_EQ(m != nullptr, r.loads) << log;
        EXPECT_NE(log.find(r.text), std::string::npos) << log;
        // Refused rows leave m null. A loaded draft must report the joined width, 3 * 16 = 48, as
        // its other input width.
        if (m) {
            EXPECT_EQ(m->hparams.n_embd_inp_alt(), (uint32_t) F);
            EXPECT_EQ(tarn_model_n_dflash_target_layers(m.get()), 3u);
        }
    }
}

TEST(ArchEagle3, GraphTypeThreeIsRefused) {
    model_dir dir;
    arch_model_ptr m = load_arch_fixture_quiet(e3_fixture({}), dir, "gtype");
    ASSERT_TRUE(m);
    llm_graph_params params;
    params.gtype = LLM_GRAPH_TYPE_MTP;
    // build_graph has to throw. A normal return reaches ADD_FAILURE, and the text check makes sure
    // the graph type was the reason.
    try {
        (void) static_cast<const tarn_model_eagle3 *>(m.get())->build_graph(params);
        ADD_FAILURE() << "built";
    } catch (const std::exception & e) {
        EXPECT_NE(std::string(e.what()).find("invalid graph type"), std::string::npos) << e.what();
    }
}

}   // namespace
