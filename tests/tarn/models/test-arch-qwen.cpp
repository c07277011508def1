// The Qwen-family decoders (dense, mixture-of-experts, multimodal backbones) against the scalar
// reference, batch-split invariance, their load rules and their graph details.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Several tests depend on this exact list: the eight entries appear as literal row counts, rows 2
// and 7 are the requested outputs, and the rnd1 test swaps the last id, 40, for 61. Every id must
// stay below the fixture vocabulary size.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// A spec and the keys the architecture needs beyond the common ones.
struct variant {
    arch_desc s;
    // Extra metadata written after the common fixture has been built. It may be empty, in which
    // case fixture_of skips it; the load tests clear it on purpose to leave out keys that a loader
    // requires.
    std::function<void(arch_fixture &)> keys;
};

// Two of four experts are chosen per token, so the routing really has to select. The expert width
// is set on its own here, apart from the dense n_ff.
void add_experts(arch_desc & s) {
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
}

// Starts from the arch_desc defaults and changes only what sets the named member apart. A name
// without a branch falls through and gives the plain default spec, so a misspelled name is not
// reported here.
variant make_variant(const std::string & arch) {
    variant v;
    arch_desc & s = v.s;
    s.arch = arch;
    s.neox = arch != "smollm3";
    // The name is captured by value because the lambda is stored in the returned variant and runs
    // after this function has ended.
    auto sections = [arch](arch_fixture & f) {
        // with every position component equal, the sectioned rope is the neox rope
        f.w.add_arr(arch + ".rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
    };
    if (arch == "qwen") {
        s.n_head_kv = s.n_head;
        s.fused_qkv = true;
        // The stored key is twice the real width because the qwen loader halves it. A test that
        // changes n_ff must change this as well, since it is computed once, here.
        s.n_ff_key = 2 * s.n_ff;
    } else if (arch == "qwen2") {
        s.qkv_bias = true;
        s.output_bias = true;
    } else if (arch == "qwen2vl") {
        s.qkv_bias = true;
        s.output_bias = true;
        // The file carries an output bias but the reference leaves it out, matching a model that
        // loads the tensor and does not add it to the logits.
        s.ref_output_bias = false;
        v.keys = sections;
    } else if (arch == "qwen3") {
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    } else if (arch == "seed_oss") {
        s.ffn_norm_name = "post_attention_norm";
    } else if (arch == "smollm3") {
        s.n_layer = 4;
        // With a step of 4 the layers without rope are 3, 7 and so on, so four layers are the
        // fewest that include one.
        s.no_rope_step = 4;
    } else if (arch == "qwen2moe") {
        add_experts(s);
        s.n_ff_shexp = 24;
        s.shexp_gate = true;
        // The chosen experts keep their raw softmax probabilities, which need not sum to 1.
        // RoutingWeightsOnHandSetRouter checks this against qwen3moe, which rescales them.
        s.moe_norm_w = false;
    } else if (arch == "qwen3moe" || arch == "rnd1") {
        add_experts(s);
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
        // The branch is shared, but only rnd1 attends in both directions. That is why it is absent
        // from CAUSAL_ARCHS and has a test of its own.
        s.causal = arch != "rnd1";
    } else if (arch == "smallthinker") {
        add_experts(s);
        s.moe_relu = true;
        s.router_from_input = true;
        s.tied_output = true;
        v.keys = [](arch_fixture & f) { f.w.add_u32("smallthinker.expert_gating_func", 1); };
    } else if (arch == "qwen3vl" || arch == "qwen3tts") {
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
        // The head gets four rows fewer than the vocabulary, and pad_front makes the reference put
        // the gap before the head's logits. Tests that want a full or tied head have to reset
        // n_out to 0.
        s.n_out = s.n_vocab - 4;
        s.pad_front = true;
        v.keys = sections;
    } else if (arch == "spark2_5") {
        // windows wider than the test prompts: the windowed layers see what full ones see
        s.head_gate = true;
        s.gelu_gate = true;
        s.gelu_half = true;
        v.keys = [](arch_fixture & f) {
            f.w.add_u32("spark2_5.attention.sliding_window", 4096);
            f.w.add_arr("spark2_5.attention.sliding_window_pattern", std::vector<bool>{true, false});
            f.w.add_f32("spark2_5.rope.freq_base_swa", 10000.0f);
        };
    } else if (arch == "smallthinker-swa") {
        // The variant name is not an architecture name, so it is replaced before anything is
        // written to the file. Code that builds a key from a variant must use s.arch, not the name
        // passed in.
        s.arch = "smallthinker";
        add_experts(s);
        s.moe_relu = true;
        s.router_from_input = true;
        // The gating choice is given twice, here for the reference and below as a key for the
        // loader. The two values have to agree or the comparison fails.
        s.moe_gating = 2;
        s.n_layer = 5;
        // Layers 0 and 4 run without rope, the layers where il % 4 is 0. Five layers are the
        // fewest that show the pattern repeating. The window is far wider than the eight test
        // tokens, so it hides none of them.
        s.rope_off = {true, false, false, false, true};
        v.keys = [](arch_fixture & f) {
            f.w.add_u32("smallthinker.expert_gating_func", 2);
            f.w.add_u32("smallthinker.attention.sliding_window", 2048);
        };
    } else if (arch == "phimoe") {
        // experts inside the phi3 layer: biased RMS norms, attention-output and output biases
        s.n_head_kv = s.n_head;
        s.norm_bias = true;
        s.attn_out_bias = true;
        s.output_bias = true;
        // The expert counts are set directly instead of through add_experts, so n_ff_exp keeps its
        // default.
        s.n_expert = 4;
        s.n_expert_used = 2;
    } else if (arch == "qwen3vlmoe") {
        add_experts(s);
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
        v.keys = sections;
    }
    return v;
}

// The member's own keys go in after the common ones. The result is still open for writing, and
// several tests add more keys through f.w before they load it.
arch_fixture fixture_of(const variant & v) {
    arch_fixture f = make_arch_fixture(v.s);
    if (v.keys) {
        v.keys(f);
    }
    return f;
}

// The list holds variant names, not only architecture names. A member belongs here only if its
// attention is causal: when tokens see later ones, splitting the batch changes the logits and the
// invariance check cannot hold.
const char * const CAUSAL_ARCHS[] = {"qwen",       "qwen2",    "qwen2vl",  "qwen3",        "seed_oss",
                                     "smollm3",    "qwen2moe", "qwen3moe", "smallthinker", "qwen3vl",
                                     "qwen3vlmoe", "qwen3tts", "phimoe",   "spark2_5",     "smallthinker-swa"};

// Records tensor names and, for the watched ones, their values.
struct name_log {
    // Names and shapes are recorded for each tensor the callback is asked about, while values are
    // kept only for names in watch. A log with an empty watch set therefore reads no tensor data.
    std::set<std::string> names;
    std::set<std::string> watch;
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<int64_t>> shapes;
};

// Works in two phases. When asked, it notes the name and the four dimensions and returns true only
// for watched names; in the other phase it copies the data out and returns true. Seeing the same
// name again overwrites the earlier shape or values.
bool watch_tensors(struct nabla_tensor * t, bool ask, void * user_data) {
    auto * log = static_cast<name_log *>(user_data);
    const std::string name = nabla_get_name(t);
    if (ask) {
        log->names.insert(name);
        log->shapes[name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
        return log->watch.count(name) != 0;
    }
    // The buffer is sized by element count but filled by byte count, and the two agree only for
    // densely packed 32-bit floats. Other tensors get no entry, so a later lookup with [] yields
    // an empty vector.
    if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
        std::vector<float> v((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
        log->values[name] = v;
    }
    return true;
}

// The options hold a bare pointer to the log, so the log must outlive the context. The tests
// declare the log before the context, which makes the context go first on scope exit.
arch_ctx_options watching(name_log & log) {
    arch_ctx_options o;
    o.cb_eval = watch_tensors;
    o.cb_eval_user_data = &log;
    return o;
}

}   // namespace

// Every causal member equals the reference; 8 tokens at once give the logits of 3 + 5 and of 8
// single-token decodes.
TEST(ArchQwen, ReferenceAndBatchSplitInvariance) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : CAUSAL_ARCHS) {
        SCOPED_TRACE(arch);
        const variant v = make_variant(arch);
        // The model and the reference are both built from this one fixture, so they share the same
        // weights and any difference comes from the computation.
        const arch_fixture f = fixture_of(v);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, v.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// rnd1 attends both ways inside the micro-batch: it equals the bidirectional reference, and the
// first token's logits change with the last token.
TEST(ArchQwen, Rnd1FirstTokenSeesTheLastOne) {
    model_dir dir;
    const variant v = make_variant("rnd1");
    const arch_fixture f = fixture_of(v);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "rnd1");
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->hparams.causal_attn);
    std::vector<int32_t> other = TOKENS;
    // Only the last token differs between the two runs, so a change in row 0 can come only from
    // attention to a later position.
    other.back() = 61;
    std::vector<std::vector<float>> got[2];
    for (int k = 0; k < 2; k++) {
        // Each run gets a fresh context so that nothing cached by the first prompt reaches the
        // second. All tokens go in as one batch, because the two-way attention reaches only tokens
        // of the same micro-batch.
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        got[k] = decode_rows(ctx.get(), k == 0 ? TOKENS : other, {}, {TOKENS.size()}, v.s.n_vocab);
        ASSERT_EQ(got[k].size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(v.s, f).run(k == 0 ? TOKENS : other, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(got[k], ref.logits), 1e-4);
    }
    // Takes the largest change over the first token's logits. The bound of 1e-3 is ten times the
    // tolerance against the reference, so rounding alone does not satisfy it.
    double first_change = 0.0;
    for (size_t j = 0; j < got[0][0].size(); j++) {
        first_change = std::max(first_change, (double) std::fabs(got[0][0][j] - got[1][0][j]));
    }
    EXPECT_GT(first_change, 1e-3);
}

// The loaders' rules: widths, tied heads, required weights, windows, rope layers, keys, labels.
TEST(ArchQwen, LoadTable) {
    model_dir dir;
    // qwen halves the stored feed-forward length
    {
        variant v = make_variant("qwen");
        v.s.n_ff = 11008;
        // Both numbers are set by hand because make_variant derived the key from the default
        // width. The loader should turn 22016 into 22016 / 2 = 11008, the width the weights have.
        v.s.n_ff_key = 22016;
        v.s.n_layer = 1;
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, "qwen-ff");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->layers[0].ffn_up->ne[1], 11008);
    }
    // without "output" every member but qwen ties its head to the token embeddings
    for (const char * arch : {"qwen", "qwen2", "qwen2vl", "qwen3", "seed_oss", "smollm3", "qwen3moe", "rnd1",
                              "smallthinker", "qwen3vl", "qwen3vlmoe"}) {
        SCOPED_TRACE(arch);
        variant v = make_variant(arch);
        // Clears everything that goes with a separate head: the weight, its bias, and the
        // shortened row count that qwen3vl brings along.
        v.s.tied_output = true;
        v.s.output_bias = false;
        v.s.n_out = 0;
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, std::string(arch) + "-tied");
        // For qwen a null model is the expected result, so the loop moves on before the checks
        // that dereference it.
        if (std::string(arch) == "qwen") {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(nabla_get_name(m->output)), "token_embd.weight");
    }
    // phimoe needs its output bias (and loads with it)
    for (bool with_bias : {true, false}) {
        variant v = make_variant("phimoe");
        v.s.output_bias = with_bias;
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, with_bias ? "phimoe" : "phimoe-nobias");
        EXPECT_EQ(m != nullptr, with_bias);
    }
    // expert width from n_ff / n_expert_used, shared expert from n_ff
    for (const char * arch : {"qwen2moe", "qwen3moe"}) {
        SCOPED_TRACE(arch);
        variant v = make_variant(arch);
        v.s.n_layer = 1;
        v.s.n_ff = 5632;
        v.s.n_expert_used = 4;
        v.s.n_ff_exp = 1408;   // the fixture's weights; the key is left out below
        v.s.n_ff_shexp = std::string(arch) == "qwen2moe" ? 5632 : 0;
        // Leaving out the whole expert key group drops the width, so the two counts are added back
        // by hand below. The loader then has to derive the width as 5632 / 4 = 1408, which must
        // match the stored weights.
        v.s.write_moe_keys = false;
        arch_fixture f = fixture_of(v);
        f.w.add_u32(std::string(arch) + ".expert_count", v.s.n_expert);
        f.w.add_u32(std::string(arch) + ".expert_used_count", v.s.n_expert_used);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, std::string(arch) + "-width");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->layers[0].ffn_up_exps->ne[1], 1408);
        // The qwen3moe variant has no shared expert, so this check applies only where the tensor
        // was loaded. Its width is the undivided n_ff.
        if (m->layers[0].ffn_up_shexp != nullptr) {
            EXPECT_EQ(m->layers[0].ffn_up_shexp->ne[1], 5632);
        }
    }
    // smallthinker: a stored window of 2048 runs with 4096; without a pattern layers 0, 4, 8 are
    // full-attention layers without rope; without the key every layer ropes
    {
        variant v = make_variant("smallthinker");
        v.s.n_layer = 9;
        arch_fixture f = fixture_of(v);
        f.w.add_u32("smallthinker.attention.sliding_window", 2048);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "smallthinker-swa");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_STANDARD);
        EXPECT_EQ(m->hparams.n_swa, 4096u);
        for (uint32_t il = 0; il < 9; il++) {
            // The same test decides both properties: of the nine layers, 0, 4 and 8 have neither
            // window nor rope, and the other six have both.
            EXPECT_EQ(m->hparams.is_swa(il), il % 4 != 0) << il;
            EXPECT_EQ(m->hparams.has_rope(il), il % 4 != 0) << il;
        }
        v.s.n_layer = 2;
        // no gating function: the expert block has none to run, so the file is refused
        variant ungated = v;
        ungated.keys = nullptr;
        EXPECT_EQ(load_arch_fixture_quiet(fixture_of(ungated), dir, "smallthinker-ungated"), nullptr);
        arch_model_ptr plain = load_arch_fixture_quiet(fixture_of(v), dir, "smallthinker");
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_NONE);
        EXPECT_TRUE(plain->hparams.has_rope(0) && plain->hparams.has_rope(1));
    }
    // qwen3vl needs its rope sections; qwen3tts without a head needs 3072 tokens
    {
        variant v = make_variant("qwen3vl");
        // Drops the function that writes the rope sections and leaves the rest of the spec as it
        // is, so the missing key is the only difference from a variant that loads.
        v.keys = nullptr;
        EXPECT_EQ(load_arch_fixture_quiet(fixture_of(v), dir, "qwen3vl-nosections"), nullptr);
        variant t = make_variant("qwen3tts");
        t.s.tied_output = true;
        // The message is captured because a null model alone would also pass if the load failed
        // for some unrelated reason. With 64 tokens, the embedding table is too small for the
        // fixed head size of 3072.
        std::string errors;
        EXPECT_EQ(load_arch_fixture_quiet(fixture_of(t), dir, "qwen3tts-nohead", &errors), nullptr);
        EXPECT_NE(errors.find("tensor 'output.weight' has invalid head size 3072 (vocab size 64)"), std::string::npos)
            << errors;
    }
    // a deepstack count at or above the layer count is refused
    {
        variant v = make_variant("qwen3vl");
        arch_fixture f = fixture_of(v);
        // Tests the boundary itself, a count equal to the layer count. The deepstack test below
        // loads with 3 of 4, the largest count this rule still allows.
        f.w.add_u32("qwen3vl.n_deepstack_layers", v.s.n_layer);
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "qwen3vl-deep"), nullptr);
    }
}

// Size labels by layer count (and width or heads where the table asks).
TEST(ArchQwen, SizeLabels) {
    model_dir dir;
    // One load per row, with the expected label. The same layer count can mean different sizes in
    // different families: 28 layers are 7B for qwen2 and 1.7B for qwen3, and "?B" is what a count
    // without an entry gives.
    struct row {
        const char * arch;
        uint32_t n_layer;
        uint32_t n_embd;
        const char * label;
    };
    const row rows[] = {
        {"qwen", 32, 8, "7B"},
        {"qwen", 30, 8, "?B"},
        {"qwen2", 24, 8, "1B"},
        {"qwen2", 28, 8, "7B"},
        {"qwen2", 40, 8, "13B"},
        {"qwen2vl", 28, 8, "?B"},
        {"qwen3", 28, 8, "1.7B"},
        {"qwen3", 36, 8, "8B"},
        {"seed_oss", 64, 8, "36B"},
        {"smollm3", 36, 8, "3B"},
        {"qwen2moe", 24, 8, "A2.7B"},
        {"qwen3moe", 48, 8, "30B.A3B"},
        {"rnd1", 48, 8, "30B.A3B"},
        {"smallthinker", 52, 8, "20B"},
        {"phimoe", 32, 8, "16x3.8B"},
        {"qwen3vl", 64, 8, "32B"},
        {"qwen3vlmoe", 94, 8, "235B.A22B"},
        {"qwen3tts", 28, 8, "1.7B"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        variant v = make_variant(r.arch);
        v.s.n_layer = r.n_layer;
        v.s.n_embd = r.n_embd;
        // Everything except the layer count is shrunk, which keeps even the 94-layer row cheap to
        // build. Width 8 over two heads leaves a head size of 4.
        v.s.n_head = 2;
        v.s.n_head_kv = 2;
        v.s.n_ff = 8;
        // A zero stays zero, so that members without these widths do not gain them. The qwen key
        // becomes 16, still twice the n_ff of 8, so the loader's halving fits the weights.
        v.s.n_ff_exp = v.s.n_ff_exp != 0 ? 8 : 0;
        v.s.n_ff_shexp = v.s.n_ff_shexp != 0 ? 8 : 0;
        v.s.n_ff_key = v.s.n_ff_key != 0 ? 16 : 0;
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, std::string(r.arch) + "-label", &errors);
        ASSERT_NE(m, nullptr) << errors;
        EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
    }
}

// smollm3 with 8 layers ropes none of layers 3 and 7 and equals the reference.
TEST(ArchQwen, Smollm3SkipsRopeOnEveryFourthLayer) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("smollm3");
    v.s.n_layer = 8;
    const arch_fixture f = fixture_of(v);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "smollm3-8");
    ASSERT_NE(m, nullptr);
    for (uint32_t il = 0; il < 8; il++) {
        EXPECT_EQ(m->hparams.has_rope(il), il != 3 && il != 7) << il;
    }
    EXPECT_EQ(tarn_model_rope_type(m.get()), 0);
    arch_context_ptr ctx = make_arch_context(m.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    // the reference would differ if those layers were roped
    arch_desc roped = v.s;
    // A step of 0 turns rope on in each layer of the reference. The gap must exceed 1e-3, which
    // shows that the 1e-4 match above really depends on the skipped layers.
    roped.no_rope_step = 0;
    EXPECT_GT(max_abs_diff(got, arch_reference(roped, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-3);
}

// qwen2vl loads the output bias and leaves the logits unbiased; qwen2 adds it (the reference
// table covers both); qwen3's classification head does not replace its logits.
TEST(ArchQwen, HeadsAndBiases) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        // Only the load is checked here. That the bias stays out of the logits is covered by the
        // reference test, through ref_output_bias.
        const variant v = make_variant("qwen2vl");
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, "qwen2vl-bias");
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->output_b, nullptr);
    }
    variant v = make_variant("qwen3");
    arch_fixture f = fixture_of(v);
    // The extra head has a single output row, and the decode below still has to return n_vocab
    // logits per token that match the reference, which knows nothing of this tensor.
    std::vector<float> cls(v.s.n_embd, 0.5f);
    f.w.add_tensor_from_f32("cls.output.weight", NABLA_TYPE_F32, {v.s.n_embd, 1}, cls);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "qwen3-cls");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->cls_out, nullptr);
    arch_context_ptr ctx = make_arch_context(m.get());
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// A rotary dimension count other than the head size is refused at graph construction by every
// member but qwen (and phimoe, whose phi3 graph checks only the key head size).
TEST(ArchQwen, RotaryCountMustEqualHeadSize) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : CAUSAL_ARCHS) {
        SCOPED_TRACE(arch);
        const variant v = make_variant(arch);
        arch_fixture f = fixture_of(v);
        // Half the head size is a mismatch that still loads, so the refusal can only show up
        // later. The key uses v.s.arch because arch may be a variant name such as
        // smallthinker-swa.
        f.w.add_u32(v.s.arch + ".rope.dimension_count", v.s.head_dim() / 2);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, std::string(arch) + "-rot");
        ASSERT_NE(m, nullptr);
        tarn_log_capture quiet;
        arch_context_ptr ctx = make_arch_context(m.get());
        // A refusal may appear as a null context or as a decode that returns fewer rows than
        // tokens. Both count as not having run.
        const bool ran =
            ctx != nullptr && decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab).size() == TOKENS.size();
        EXPECT_EQ(ran, std::string(arch) == "qwen" || std::string(arch) == "phimoe");
    }
}

// On the last layer only the requested rows reach the feed-forward block; other layers keep all.
TEST(ArchQwen, LastLayerKeepsOnlyOutputRows) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"qwen2", "qwen3moe", "smallthinker"}) {
        SCOPED_TRACE(arch);
        const variant v = make_variant(arch);
        const arch_fixture f = fixture_of(v);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(m, nullptr);
        name_log log;
        arch_context_ptr ctx = make_arch_context(m.get(), watching(log));
        ASSERT_NE(ctx, nullptr);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        // Outputs are requested for tokens 2 and 7 only. The row count is dimension 1 of the
        // logged shapes, so it should be 8 in the first layer and 2 in the last, once the
        // unrequested rows are dropped.
        for (size_t i = 0; i < TOKENS.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, i == 2 || i == 7);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        const int last = (int) v.s.n_layer - 1;
        EXPECT_EQ(log.shapes["ffn_inp-0"][1], 8);
        EXPECT_EQ(log.shapes["ffn_inp-" + std::to_string(last)][1], 2);
        EXPECT_EQ(log.shapes["ffn_norm-" + std::to_string(last)][1], 2);
        const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        // The index is the token's place in the batch, not its rank among the outputs: 7 is used
        // although only two rows were requested. Comparing it with reference row 7 shows that
        // dropping rows did not mix them up.
        const float * l7 = tarn_get_logits_ith(ctx.get(), 7);
        ASSERT_NE(l7, nullptr);
        std::vector<std::vector<float>> got = {std::vector<float>(l7, l7 + v.s.n_vocab)};
        EXPECT_LT(max_abs_diff(got, std::vector<std::vector<double>>{ref.logits[7]}), 1e-4);
    }
}

// A hand-set router whose softmax gives the chosen experts 0.5 and 0.2: qwen2moe weights the
// experts by those probabilities, qwen3moe by 0.5/0.7 and 0.2/0.7.
TEST(ArchQwen, RoutingWeightsOnHandSetRouter) {
    real_kv_cache_class kv;
    model_dir dir;
    // The four probabilities sum to 1, so softmax over their logarithms gives them back unchanged.
    // The best two are 0.5 and 0.2, and rescaling by their sum gives about 0.714 and 0.286.
    const std::vector<double> target = {std::log(0.5), std::log(0.2), std::log(0.15), std::log(0.15)};
    const std::vector<int32_t> one = {7};
    for (const char * arch : {"qwen2moe", "qwen3moe"}) {
        SCOPED_TRACE(arch);
        variant v = make_variant(arch);
        v.s.n_layer = 1;
        // the router does not change its own input: read it from the reference, then set the
        // router so that its logits are the targets for that input
        std::vector<double> h;
        {
            const arch_fixture f0 = fixture_of(v);
            arch_reference ref(v.s, f0);
            // Each call overwrites h, so the value is well defined only because there is a single
            // layer and a single token.
            ref.on_ffn_input = [&](uint32_t, size_t, const std::vector<double> & x) { h = x; };
            ref.run(one, {0});
        }
        ASSERT_EQ(h.size(), v.s.n_embd);
        double hh = 0.0;
        for (double x : h) {
            hh += x * x;
        }
        // Each expert's row is t * h / |h|², whose dot product with h is exactly t. With h = (1,
        // 2) and |h|² = 5 the row is (t/5, 2t/5), giving t/5 + 4t/5 = t.
        std::vector<float> router;
        for (double t : target) {
            for (double x : h) {
                router.push_back((float) (t * x / hh));
            }
        }
        // The fixture is built again with the new router. The other weights must come out the same
        // as in the first build, or h would no longer be the router's input and the probabilities
        // would drift.
        v.s.overrides["blk.0.ffn_gate_inp.weight"] = router;
        const arch_fixture f = fixture_of(v);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, std::string(arch) + "-router");
        ASSERT_NE(m, nullptr);
        name_log log;
        log.watch = {"ffn_moe_weights-0", "ffn_moe_weights_norm-0"};
        arch_context_ptr ctx = make_arch_context(m.get(), watching(log));
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), one, {}, {1}, v.s.n_vocab);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(one, {0}).logits), 1e-4);
        const bool normed = std::string(arch) == "qwen3moe";
        // The [] lookup creates an empty vector if the tensor never appeared, and the size check
        // that follows turns this into a failure before w is indexed.
        const std::vector<float> & w = log.values[normed ? "ffn_moe_weights_norm-0" : "ffn_moe_weights-0"];
        ASSERT_EQ(w.size(), 2u);
        EXPECT_NEAR(w[0], normed ? 0.5 / 0.7 : 0.5, 1e-5);
        EXPECT_NEAR(w[1], normed ? 0.2 / 0.7 : 0.2, 1e-5);
        if (!normed) {
            EXPECT_EQ(log.values.count("ffn_moe_weights_norm-0"), 0u);
        }
    }
}

// qwen3vl deepstack: an image row adds block k of its embedding after layer k (k < 3); text rows
// add zeros.
TEST(ArchQwen, Qwen3vlDeepstackAddsImageBlocks) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("qwen3vl");
    v.s.n_layer = 4;
    const uint32_t n_deep = 3;
    arch_fixture f = fixture_of(v);
    f.w.add_u32("qwen3vl.n_deepstack_layers", n_deep);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "qwen3vl-deep");
    ASSERT_NE(m, nullptr);
    const size_t E = v.s.n_embd;
    // An input row holds 1 + 3 blocks of E floats: block 0 is the ordinary embedding, and blocks 1
    // to 3 are added after layers 0 to 2.
    const size_t W = E * (1 + n_deep);
    EXPECT_EQ(m->hparams.n_embd_inp(), W);
    name_log log;
    for (uint32_t il = 0; il < v.s.n_layer; il++) {
        log.watch.insert("l_out-" + std::to_string(il));
        log.watch.insert("deepstack_out-" + std::to_string(il));
    }
    arch_context_ptr ctx = make_arch_context(m.get(), watching(log));
    ASSERT_NE(ctx, nullptr);
    // two image rows
    std::vector<float> rows(2 * W);
    for (size_t i = 0; i < rows.size(); i++) {
        // The values run from -0.5 to 0.5 in steps of 0.01; entry 1, for example, is 0.37 - 0.5 =
        // -0.13. Since 37 and 101 share no factor, the pattern repeats only after 101 entries,
        // which helps tell the blocks apart.
        rows[i] = 0.01f * (float) ((i * 37) % 101) - 0.5f;
    }
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (int r = 0; r < 2; r++) {
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows.data() + r * W, 1, W});
        ASSERT_GE(idx, 0);
        // This model takes four position components per row. Setting them all to r keeps the
        // sectioned rope equal to the plain one.
        const tarn_pos p[4] = {r, r, r, r};
        tarn_batch_ext_set_pos_multi(b.get(), idx, p);
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    for (uint32_t il = 0; il < n_deep; il++) {
        const std::vector<float> & a = log.values["l_out-" + std::to_string(il)];
        const std::vector<float> & d = log.values["deepstack_out-" + std::to_string(il)];
        ASSERT_EQ(a.size(), 2 * E) << il;
        ASSERT_EQ(d.size(), 2 * E) << il;
        for (size_t r = 0; r < 2; r++) {
            for (size_t k = 0; k < E; k++) {
                // The difference between the two tensors isolates what was added. For layer 0 and
                // row 1 it is the block starting at rows[W + E], because block 0 has already gone
                // in as the embedding.
                EXPECT_NEAR(d[r * E + k] - a[r * E + k], rows[r * W + (il + 1) * E + k], 1e-5);
            }
        }
    }
    EXPECT_EQ(log.names.count("deepstack_out-3"), 0u);
    // text rows: the deepstack sums equal the layer outputs
    log.values.clear();
    // The same context goes on, so the text tokens take positions 2 and 3 after the image rows at
    // 0 and 1. The values were cleared so that tensors from the image pass cannot satisfy the
    // checks.
    ASSERT_EQ(decode_rows(ctx.get(), {3, 5}, {2, 3}, {2}, v.s.n_vocab).size(), 2u);
    for (uint32_t il = 0; il < n_deep; il++) {
        const std::vector<float> & a = log.values["l_out-" + std::to_string(il)];
        const std::vector<float> & d = log.values["deepstack_out-" + std::to_string(il)];
        ASSERT_EQ(a.size(), d.size());
        for (size_t k = 0; k < a.size(); k++) {
            // Exact equality is right here, since adding zero leaves a float's value unchanged.
            EXPECT_EQ(a[k], d[k]);
        }
    }
}

// qwen3tts with 5000 tokens and a 3072-row head: 1928 -inf logits, then the head's.
TEST(ArchQwen, Qwen3ttsPadsInFrontOfShortHead) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("qwen3tts");
    v.s.n_vocab = 5000;
    // The front gap is 5000 - 3072 = 1928, so token 1928 is the first one with a row in the head.
    v.s.n_out = 3072;
    const arch_fixture f = fixture_of(v);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "qwen3tts");
    ASSERT_NE(m, nullptr);
    arch_context_ptr ctx = make_arch_context(m.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> tokens = {5, 4999, 1928};
    const auto got = decode_rows(ctx.get(), tokens, {}, {tokens.size()}, v.s.n_vocab);
    ASSERT_EQ(got.size(), tokens.size());
    for (const auto & row : got) {
        for (size_t j = 0; j < 1928; j++) {
            ASSERT_TRUE(std::isinf(row[j]) && row[j] < 0) << j;
        }
        for (size_t j = 1928; j < 5000; j++) {
            ASSERT_TRUE(std::isfinite(row[j])) << j;
        }
    }
    EXPECT_LT(max_abs_diff(got, arch_reference(v.s, f).run(tokens, positions_from(0, tokens.size())).logits), 1e-4);
    // a head as large as the token table is returned unchanged
    variant full = make_variant("qwen3vl");
    // Undoes the short head that make_variant gives qwen3vl. Padding has to be switched off along
    // with it, so that the reference expects one head row per token and no gap.
    full.s.n_out = 0;
    full.s.pad_front = false;
    const arch_fixture ff = fixture_of(full);
    arch_model_ptr mf = load_arch_fixture_quiet(ff, dir, "qwen3vl-full");
    ASSERT_NE(mf, nullptr);
    arch_context_ptr cf = make_arch_context(mf.get());
    ASSERT_NE(cf, nullptr);
    const auto gf = decode_rows(cf.get(), TOKENS, {}, {TOKENS.size()}, full.s.n_vocab);
    EXPECT_LT(max_abs_diff(gf, arch_reference(full.s, ff).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}
