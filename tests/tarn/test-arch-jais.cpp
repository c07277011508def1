// The "internlm2", "jais" and "jais2" decoders against the scalar reference, with batch-split
// invariance, JAIS's position-free attention and JAIS2's raised product precision.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/classic/classic.h"
#include "models/dense/dense.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// Turns small arch_spec descriptions into model files, loads them with the regular loader and
// checks the loaded fields, the decoded logits and the precision set on matrix products. A spec
// builder sets the switches, file_of makes the weights and keys, and the same spec and fixture
// feed arch_reference, so model and expectation share one set of weights. Decoding runs in
// contexts made for a single sequence, because a context keeps what it has already decoded. The
// precision tests attach a prec_log to the context options before the context exists and read it
// after the decode.
arch_spec internlm2_spec() {
    arch_spec s;
    s.arch = "internlm2";
    return s;
}

// An `alibi` of 0 makes file_of leave the bias key out. q_scale is one over the head size, not
// over its square root: a head of 4 would give 0.25 rather than 0.5.
arch_spec jais_spec(float alibi) {
    arch_spec s;
    s.arch = "jais";
    s.n_head = 4;
    s.n_head_kv = 4;
    s.layer_norm = true;
    s.norm_bias = true;
    s.fused_qkv = true;
    s.attn_out_bias = true;
    s.swiglu_bias = true;
    // Sized from the layer count at this moment, so a test that changes n_layer afterwards has to
    // assign rope_off again.
    s.rope_off.assign(s.n_layer, true);
    s.alibi_max = alibi;
    s.q_scale = 1.0 / (double) s.head_dim();
    return s;
}

// With `tied` set the file has no output weight, and the model is expected to use its token
// embedding instead. Rope stays on here, unlike in jais_spec.
arch_spec jais2_spec(bool tied) {
    arch_spec s;
    s.arch = "jais2";
    s.layer_norm = true;
    s.norm_bias = true;
    s.attn_out_bias = true;
    s.relu_sqr_ffn = true;
    s.ffn_bias = true;
    s.neox = true;
    s.tied_output = tied;
    return s;
}

arch_fixture file_of(const arch_spec & s) {
    arch_fixture f = make_arch_fixture(s);
    // Zero means "no key in the file", not "a key with value zero", which lets one spec field
    // cover both JAIS variants.
    if (s.arch == "jais" && s.alibi_max != 0.0f) {
        f.w.add_f32("jais.attention.max_alibi_bias", s.alibi_max);
    }
    return f;
}

// The splits below must each add up to these eight tokens, and the vocabulary must reach past the
// largest id, 57.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// Logits of the token sequence decoded as one micro-batch, 3 + 5 and token by token.
void expect_reference_and_splits(tarn_model * model, const arch_spec & s, const arch_fixture & f) {
    // Run 0, the single micro-batch, is the base for the other two and the one held against the
    // reference. Together the bounds keep a split run within 1e-4 + 2e-4 = 3e-4 of the reference.
    std::vector<std::vector<float>> runs[3];
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        // A new context per split; a reused one would still hold the tokens of the previous run.
        arch_context_ptr ctx = make_arch_context(model);
        // A failed ASSERT leaves this helper only, and the calling test carries on with its next
        // statement.
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_LT(max_abs_diff(runs[0], ref.logits), 2e-4);
}

}   // namespace

// Each architecture string loads its class; every case equals the reference and is batch-split invariant.
TEST(ArchJais, ReferenceAndBatchSplitInvariance) {
    struct row {
        const char * label;
        arch_spec spec;
        bool tied;
    };
    // `tied` is stated apart from the spec, so the expected pointer relation is written out rather
    // than read back from the input.
    const row rows[] = {
        {"internlm2", internlm2_spec(), false},
        {"jais with ALiBi", jais_spec(8.0f), false},
        {"jais2", jais2_spec(false), false},
        {"jais2 without an output weight", jais2_spec(true), true},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const arch_fixture f = file_of(r.spec);
        // Both jais2 rows use the same file name. The model of one row is released at the end of
        // its iteration, before the next row is written and loaded.
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.spec.arch);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(tarn_arch_name(model->arch), r.spec.arch);
        if (r.spec.arch == "internlm2") {
            EXPECT_NE(dynamic_cast<tarn_model_internlm2 *>(model.get()), nullptr);
        } else if (r.spec.arch == "jais") {
            EXPECT_NE(dynamic_cast<tarn_model_jais *>(model.get()), nullptr);
            EXPECT_TRUE(model->hparams.use_alibi);
        } else {
            EXPECT_NE(dynamic_cast<tarn_model_jais2 *>(model.get()), nullptr);
        }
        // Compares pointers: a tied output has to be the very embedding tensor, not an equal copy.
        EXPECT_EQ(model->output == model->tok_embd, r.tied);
        expect_reference_and_splits(model.get(), r.spec, f);
    }
}

// Without "max_alibi_bias" nothing tells JAIS positions apart: one layer's attention sees a bag of
// tokens, so the last token's logits do not depend on the order of the tokens before it.
TEST(ArchJais, NoAlibiKeyMeansNoPositionSignal) {
    model_dir dir;
    const arch_spec s = jais_spec(0.0f);
    const arch_fixture f = file_of(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "jais-plain");
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->hparams.use_alibi);
    EXPECT_EQ(model->hparams.f_max_alibi_bias, 0.0f);
    expect_reference_and_splits(model.get(), s, f);

    // one layer, so that the earlier rows (which see different prefixes) do not feed the last one
    arch_spec one = s;
    one.n_layer = 1;
    one.rope_off.assign(1, true);
    arch_model_ptr m1 = load_arch_fixture_quiet(file_of(one), dir, "jais-one");
    ASSERT_NE(m1, nullptr);
    // Both sequences end in 31 and hold 4, 22 and 9 before it, in a different order.
    const std::vector<int32_t> a = {4, 22, 9, 31};
    std::vector<int32_t> shuffled = {22, 9, 4, 31};
    arch_context_ptr c1 = make_arch_context(m1.get());
    arch_context_ptr c2 = make_arch_context(m1.get());
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    const auto r1 = decode_rows(c1.get(), a, {}, {4}, s.n_vocab);
    const auto r2 = decode_rows(c2.get(), shuffled, {}, {4}, s.n_vocab);
    ASSERT_EQ(r1.size(), 4u);
    ASSERT_EQ(r2.size(), 4u);
    // Only the last row is comparable: row 0 has seen token 4 in one run and 22 in the other. The
    // attention sum adds the same terms in another order, so rounding may differ and the bound is
    // not zero.
    EXPECT_LT(max_abs_diff({r1[3]}, {r2[3]}), 1e-5);

    // with ALiBi the same shuffle changes the last row
    arch_spec sa = jais_spec(8.0f);
    sa.n_layer = 1;
    sa.rope_off.assign(1, true);
    arch_model_ptr ma = load_arch_fixture_quiet(file_of(sa), dir, "jais-alibi");
    ASSERT_NE(ma, nullptr);
    arch_context_ptr c3 = make_arch_context(ma.get());
    arch_context_ptr c4 = make_arch_context(ma.get());
    const auto r3 = decode_rows(c3.get(), a, {}, {4}, sa.n_vocab);
    const auto r4 = decode_rows(c4.get(), shuffled, {}, {4}, sa.n_vocab);
    ASSERT_EQ(r3.size(), 4u);
    ASSERT_EQ(r4.size(), 4u);
    // The required difference is a hundred times the bound above, which shows that the shuffle is
    // visible once positions count.
    EXPECT_GT(max_abs_diff({r3[3]}, {r4[3]}), 1e-3);
}

// Precision of every matrix product by the name of its weight.
struct prec_log {
    // A weight used in several products keeps the precision of the last one recorded.
    std::map<std::string, int32_t> mm_prec;
    // Works from the ask call alone, since operation, sources and precision can be read without
    // the result. It is static to fit a plain callback, so the log arrives through user_data and
    // must outlive the decode.
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        if (ask && t->op == NABLA_OP_MUL_MAT && t->src[0] != nullptr) {
            static_cast<prec_log *>(user_data)->mm_prec[nabla_get_name(t->src[0])] = nabla_get_op_prec(t);
        }
        return false;
    }
};

// JAIS2 products with a layer's attention output or down projection carry precision 15; no other does.
TEST(ArchJais, Jais2OutputAndDownProductsCarryPrecision15) {
    model_dir dir;
    const arch_spec s = jais2_spec(false);
    arch_model_ptr model = load_arch_fixture_quiet(file_of(s), dir, "jais2-prec");
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // The model's table is keyed by tensor pointer; at() throws for a weight that was never
        // entered, which also fails the test.
        EXPECT_EQ(model->weight_op_prec.at(model->layers[il].wo), 15);
        EXPECT_EQ(model->weight_op_prec.at(model->layers[il].ffn_down), 15);
    }
    // Declared before the context, hence destroyed after it, so the callback's pointer stays valid
    // for the context's whole life.
    prec_log log;
    arch_ctx_options o;
    o.cb_eval = prec_log::eval;
    o.cb_eval_user_data = &log;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    // The table was checked above; this checks that the precision reached the graph nodes. The up
    // projection and the query serve as controls against raising it everywhere.
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        EXPECT_EQ(log.mm_prec.at(p + "attn_output.weight"), 15);
        EXPECT_EQ(log.mm_prec.at(p + "ffn_down.weight"), 15);
        EXPECT_NE(log.mm_prec.at(p + "ffn_up.weight"), 15);
        EXPECT_NE(log.mm_prec.at(p + "attn_q.weight"), 15);
    }
}

// With a LoRA adapter on both weights the base products keep precision 15.
TEST(ArchJais, Jais2PrecisionStaysWithALoraAdapter) {
    model_dir dir;
    const arch_spec s = jais2_spec(false);
    arch_model_ptr model = load_arch_fixture_quiet(file_of(s), dir, "jais2-lora");
    ASSERT_NE(model, nullptr);
    nabf_writer w;
    w.add_str("general.type", "adapter");
    w.add_str("general.architecture", "jais2");
    w.add_str("adapter.type", "lora");
    // Rank 2. Both target weights produce E values, so lora_b has the same shape for both and only
    // the input width of lora_a changes.
    const int64_t E = s.n_embd, F = s.n_ff, R = 2;
    for (const auto & [name, n_in] :
         std::vector<std::pair<std::string, int64_t>>{{"blk.0.attn_output.weight", E}, {"blk.0.ffn_down.weight", F}}) {
        w.add_tensor_f32(name + ".lora_a", {n_in, R}, std::vector<float>((size_t) (n_in * R), 0.01f));
        w.add_tensor_f32(name + ".lora_b", {R, E}, std::vector<float>((size_t) (R * E), 0.01f));
    }
    const std::string path = dir.write(w, "jais2-adapter.nabf");
    tarn_adapter_lora * adapter = nullptr;
    {
        tarn_log_capture quiet;
        adapter = tarn_adapter_lora_init(model.get(), path.c_str());
    }
    ASSERT_NE(adapter, nullptr);
    prec_log log;
    arch_ctx_options o;
    o.cb_eval = prec_log::eval;
    o.cb_eval_user_data = &log;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    const float scale = 1.0f;
    EXPECT_EQ(tarn_set_adapters_lora(ctx.get(), &adapter, 1, &scale), 0);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    // The adapter's products are logged under their own weight names, such as the .lora_b one
    // below, so they do not overwrite the entry of the base weight.
    EXPECT_EQ(log.mm_prec.at("blk.0.attn_output.weight"), 15);
    EXPECT_EQ(log.mm_prec.at("blk.0.ffn_down.weight"), 15);
    EXPECT_EQ(log.mm_prec.count("blk.0.ffn_down.weight.lora_b"), 1u);   // the adapter did run
    // The context has the adapter set, so it goes first and the adapter is freed after it.
    ctx.reset();
    tarn_adapter_lora_free(adapter);
}

// Size labels by layer count, and the head-size invariants at graph build.
TEST(ArchJais, LoadTable) {
    struct row {
        const char * label;
        arch_spec spec;
        uint32_t n_layer;
        const char * type;
        uint32_t n_rot;   // 0: not written
        bool runs;
    };
    // Heads are 16 / 2 = 8 wide in every row, so a rope width of 4 is too narrow: internlm2 and
    // jais2 must refuse to run, while jais must still decode.
    const row rows[] = {
        {"internlm2 32", internlm2_spec(), 32, "7B", 0, true},
        {"internlm2 48", internlm2_spec(), 48, "20B", 0, true},
        {"internlm2 rope narrower than a head", internlm2_spec(), 2, "?B", 4, false},
        {"jais 24", jais_spec(8.0f), 24, "1.3B", 0, true},
        {"jais 40", jais_spec(8.0f), 40, "13B", 0, true},
        {"jais rope width is not checked", jais_spec(8.0f), 2, "?B", 4, true},
        {"jais2 32", jais2_spec(false), 32, "8B", 0, true},
        {"jais2 68", jais2_spec(false), 68, "70B", 0, true},
        {"jais2 rope narrower than a head", jais2_spec(false), 2, "?B", 4, false},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_spec s = r.spec;
        s.n_layer = r.n_layer;
        // A tiny width keeps even the 68-layer row cheap; the type label is expected to follow
        // from architecture and layer count.
        s.n_embd = 16;
        s.n_ff = 16;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_rot = r.n_rot;
        if (s.arch == "jais") {
            s.rope_off.assign(s.n_layer, true);
        }
        arch_model_ptr m = load_arch_fixture_quiet(file_of(s), dir, "load-" + s.arch);
        // Rows with `runs` false must load as well; their failure is expected only once a context
        // is made or used.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, tarn_model_type_code(r.type));
        tarn_log_capture quiet;
        arch_context_ptr ctx = make_arch_context(m.get());
        // A null context and a decode that returns no rows both count as not running; the null
        // test comes first and guards the decode.
        const bool ran = ctx != nullptr && decode_rows(ctx.get(), {1, 2}, {}, {2}, s.n_vocab).size() == 2;
        EXPECT_EQ(ran, r.runs);
    }
}

// A missing required key or weight fails loading.
TEST(ArchJais, MissingPiecesFailLoading) {
    model_dir dir;
    {
        arch_spec s = jais_spec(8.0f);
        s.swiglu_bias = false;   // no gate, up and down biases
        EXPECT_EQ(load_arch_fixture_quiet(file_of(s), dir, "jais-nobias"), nullptr);
    }
    {
        arch_spec s = internlm2_spec();
        // The same switch is valid for jais2, which then shares its embedding.
        s.tied_output = true;   // internlm2 requires its output weight
        EXPECT_EQ(load_arch_fixture_quiet(file_of(s), dir, "internlm2-tied"), nullptr);
    }
}
