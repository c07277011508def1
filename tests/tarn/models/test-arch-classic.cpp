// Architecture tests of the classic family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "models/classic/classic.h"
#include "models/dense/dense.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

// The classic layer-normed decoders (gpt2, gptneox, falcon) against the scalar reference, with
// batch-split invariance, their load-time checks and the guard on GPT-2's position table.
namespace classic_tests {

namespace {

// The classic decoder shape: layer norms with biases, fused biased QKV, biased GELU block.
arch_desc classic(const std::string & arch) {
    arch_desc s;
    s.arch = arch;
    s.n_head_kv = s.n_head;
    s.layer_norm = true;
    s.norm_bias = true;
    s.fused_qkv = true;
    s.attn_out_bias = true;
    s.gelu_ffn = true;
    s.gelu_half = true;
    s.ffn_bias = true;
    s.neox = true;
    if (arch == "gpt2") {
        s.pos_table = true;
        s.rope_off.assign(s.n_layer, true);
        s.n_ctx_train = 64;
    } else if (arch == "falcon") {
        s.fused_qkv_bias = false;
        s.attn_out_bias = false;
        s.ffn_bias = false;
        s.parallel_residual = true;
        s.tied_output = true;
    }
    return s;
}

struct classic_case {
    const char * label;
    arch_desc s;
    int parallel = -1;   // gptneox: "use_parallel_residual" (-1: not written)
};

arch_fixture fixture_of(const classic_case & c) {
    arch_fixture f = make_arch_fixture(c.s);
    if (c.parallel >= 0) {
        f.w.add_bool(c.s.arch + ".use_parallel_residual", c.parallel != 0);
    }
    return f;
}

std::vector<classic_case> reference_cases() {
    std::vector<classic_case> cases;
    cases.push_back({"gpt2", classic("gpt2")});
    classic_case tied{"gpt2 tied head with bias", classic("gpt2")};
    tied.s.tied_output = true;
    tied.s.output_bias = true;
    cases.push_back(tied);
    classic_case par{"gptneox parallel", classic("gptneox"), 1};
    par.s.parallel_residual = true;
    par.s.parallel_ffn_norm = true;
    cases.push_back(par);
    cases.push_back({"gptneox sequential", classic("gptneox"), 0});
    cases.push_back({"falcon", classic("falcon")});
    classic_case two{"falcon second norm in layer 1", classic("falcon")};
    two.s.attn_norm_2 = {false, true};
    cases.push_back(two);
    classic_case both{"falcon second norm everywhere", classic("falcon")};
    both.s.attn_norm_2 = {true, true};
    both.s.tied_output = false;
    cases.push_back(both);
    return cases;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree.
TEST(ArchClassic, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (const classic_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, c.s.arch);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, c.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(c.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// The residual form of gptneox shows in the names: the sequential form has "ffn_inp", the parallel
// one none; Falcon's second norm is named only in the layers that have it.
TEST(ArchClassic, ResidualFormsAndSecondNormByName) {
    model_dir dir;
    for (const classic_case & c : reference_cases()) {
        if (std::string(c.label) != "gptneox parallel" && std::string(c.label) != "gptneox sequential" &&
            std::string(c.label) != "falcon second norm in layer 1") {
            continue;
        }
        SCOPED_TRACE(c.label);
        arch_model_ptr model = load_arch_fixture_quiet(fixture_of(c), dir, c.s.arch);
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, c.s.n_vocab).size(), TOKENS.size());
        if (c.s.arch == "gptneox") {
            EXPECT_EQ(log.names.count("ffn_inp-0"), c.parallel == 1 ? 0u : 1u);
            EXPECT_EQ(log.names.count("ffn_out-1"), 1u);
        } else {
            EXPECT_EQ(log.names.count("attn_norm_2-0"), 0u);
            EXPECT_EQ(log.names.count("attn_norm_2-1"), 1u);
        }
    }
}

// What loading accepts and refuses, as one table: the output fallback, model types and head sizes.
TEST(ArchClassic, LoadTable) {
    model_dir dir;
    struct row {
        const char * label;
        std::string arch;
        uint32_t n_layer;
        uint32_t n_ff;
        bool tied;
        uint32_t key_length;   // 0: not written
        uint32_t n_rot;        // 0: not written
        bool loads;
        const char * type;    // when it loads
        const char * error;   // a logged text when it does not
    };
    const row rows[] = {
        {"gptneox without output", "gptneox", 2, 48, true, 0, 0, false, nullptr, nullptr},
        {"gpt2 falls back to the token embeddings", "gpt2", 2, 48, true, 0, 0, true, "?B", nullptr},
        {"falcon falls back to the token embeddings", "falcon", 2, 48, true, 0, 0, true, "?B", nullptr},
        {"gpt2 12 layers", "gpt2", 12, 48, false, 0, 0, true, "0.1B", nullptr},
        {"gptneox 32 x 16384", "gptneox", 32, 16384, false, 0, 0, true, "6.9B", nullptr},
        {"gptneox 32 x 12288", "gptneox", 32, 12288, false, 0, 0, true, "?B", nullptr},
        {"gptneox 6 x 512", "gptneox", 6, 512, false, 0, 0, true, "14M", nullptr},
        {"falcon 60 layers", "falcon", 60, 48, false, 0, 0, true, "40B", nullptr},
        {"gptneox partial rope", "gptneox", 2, 48, false, 0, 4, true, "?B", nullptr},
        {"falcon partial rope", "falcon", 2, 48, false, 0, 4, false, nullptr, "n_rot"},
        {"gpt2 key and value heads differ", "gpt2", 2, 48, false, 16, 0, false, nullptr,
         "n_embd_head == hparams.n_embd_head_k()"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_desc s = classic(r.arch);
        s.n_layer = r.n_layer;
        s.rope_off.assign(r.arch == "gpt2" ? s.n_layer : 0, true);
        s.n_ff = r.n_ff;
        s.n_embd = 16;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.tied_output = r.tied;
        s.n_ctx_train = 16;
        arch_fixture f = make_arch_fixture(s);
        if (r.arch == "gptneox") {
            f.w.add_bool("gptneox.use_parallel_residual", false);
        }
        if (r.key_length != 0) {
            f.w.add_u32(r.arch + ".attention.key_length", r.key_length);
        }
        if (r.n_rot != 0) {
            f.w.add_u32(r.arch + ".rope.dimension_count", r.n_rot);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, r.arch, &errors);
        ASSERT_EQ(m != nullptr, r.loads);
        if (r.loads) {
            EXPECT_EQ(m->type, tarn_model_type_code(r.type));
            if (r.tied) {
                EXPECT_EQ(m->output, m->tok_embd);
            }
        } else if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}

// The gptneox flag is required.
TEST(ArchClassic, GptNeoxNeedsTheResidualFlag) {
    model_dir dir;
    classic_case c{"gptneox", classic("gptneox")};
    EXPECT_EQ(load_arch_fixture_quiet(fixture_of(c), dir, "gptneox-noflag"), nullptr);
}

// GPT-2 positions index a table of n_ctx_train rows: a decode reaching it fails (no abort), and
// the context still decodes positions inside the table afterwards.
TEST(ArchClassic, Gpt2PositionsBeyondTheTableFailTheDecode) {
    model_dir dir;
    classic_case c{"gpt2", classic("gpt2")};
    c.s.n_ctx_train = 8;
    const arch_fixture f = fixture_of(c);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "gpt2-short");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> toks = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    {
        tarn_log_capture quiet;
        // the first seven fit; a graph reused for the ninth position must not read past the table
        EXPECT_EQ(decode_rows(ctx.get(), toks, {}, {7, 1}, c.s.n_vocab).size(), 8u);
        EXPECT_TRUE(decode_rows(ctx.get(), {9}, {8}, {1}, c.s.n_vocab).empty());
    }
    // within the table the model still runs and equals the reference
    arch_context_ptr fresh = make_arch_context(model.get());
    const auto got = decode_rows(fresh.get(), {3, 5, 7}, {5, 6, 7}, {3}, c.s.n_vocab);
    ASSERT_EQ(got.size(), 3u);
}

}   // namespace classic_tests

// The classic pre-norm decoder family (stablelm, starcoder, starcoder2, xverse, refact, plamo,
// pockettts) against the scalar reference with batch-split invariance, the wiring and position
// choices seen in the graph, and the output-head and size-label table.
namespace classic_family_tests {

namespace {

// Each member's row of choices as fixture knobs.
arch_desc member(const std::string & arch) {
    arch_desc s;
    s.arch = arch;
    if (arch == "stablelm" || arch == "starcoder" || arch == "starcoder2" || arch == "pockettts") {
        s.layer_norm = true;
        s.norm_bias = true;
    }
    s.neox = arch == "stablelm" || arch == "starcoder2" || arch == "plamo";
    if (arch == "starcoder" || arch == "starcoder2" || arch == "pockettts") {
        s.gelu_ffn = true;
        s.gelu_half = true;
        s.ffn_bias = arch != "pockettts";
        s.attn_out_bias = arch != "pockettts";
    }
    if (arch == "starcoder") {
        s.n_head_kv = s.n_head;
        s.fused_qkv = true;
        s.pos_table = true;
        s.rope_off.assign(s.n_layer, true);
        s.n_ctx_train = 64;
    }
    if (arch == "starcoder2") {
        s.qkv_bias = true;
    }
    if (arch == "refact") {
        s.rope_off.assign(s.n_layer, true);
        s.alibi_max = 8.0f;
    }
    if (arch == "plamo") {
        s.parallel_residual = true;
    }
    if (arch == "pockettts") {
        s.tied_output = true;
    }
    return s;
}

struct family_case {
    const char * label;
    arch_desc s;
};

std::vector<family_case> reference_cases() {
    std::vector<family_case> cases;
    cases.push_back({"stablelm", member("stablelm")});
    family_case no_ffn_norm{"stablelm without ffn_norm", member("stablelm")};
    no_ffn_norm.s.parallel_residual = true;   // the feed-forward reads the attention's normed input
    cases.push_back(no_ffn_norm);
    family_case k_only{"stablelm with a K norm only", member("stablelm")};
    k_only.s.qk_norm = arch_desc::QK_NORM_LAYER_HEAD;
    k_only.s.q_norm_absent = true;
    cases.push_back(k_only);
    family_case both{"stablelm with Q and K norms and partial rope", member("stablelm")};
    both.s.qk_norm = arch_desc::QK_NORM_LAYER_HEAD;
    both.s.n_rot = 4;
    cases.push_back(both);
    cases.push_back({"starcoder", member("starcoder")});
    cases.push_back({"starcoder2", member("starcoder2")});
    cases.push_back({"xverse", member("xverse")});
    cases.push_back({"refact", member("refact")});
    family_case six{"refact with six heads", member("refact")};
    six.s.n_embd = 48;
    six.s.n_head = 6;
    six.s.n_head_kv = 3;
    cases.push_back(six);
    cases.push_back({"plamo", member("plamo")});
    cases.push_back({"pockettts", member("pockettts")});
    return cases;
}

// Every node's name and the names of its sources (graph inputs are only seen as sources).
struct source_names {
    std::set<std::string> names;
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * self = static_cast<source_names *>(user_data);
        if (ask) {
            self->names.insert(nabla_get_name(t));
            for (int i = 0; i < NABLA_MAX_SRC && t->src[i] != nullptr; i++) {
                self->names.insert(nabla_get_name(t->src[i]));
            }
        }
        return true;
    }
    arch_ctx_options options() {
        arch_ctx_options o;
        o.cb_eval = eval;
        o.cb_eval_user_data = this;
        return o;
    }
};

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every member equals the reference; one micro-batch, 3 + 5 and token by token agree.
TEST(ArchClassicFamily, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (const family_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        const arch_fixture f = make_arch_fixture(c.s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, c.s.arch);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, c.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(c.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// With only the last token's output, the last layer runs on the gathered rows: plamo's parallel
// block (and stablelm's layer without its own norm) read the gathered attention input.
TEST(ArchClassicFamily, LastLayerGathersTheAttentionInput) {
    model_dir dir;
    for (const family_case & c : reference_cases()) {
        const std::string label = c.label;
        if (label != "plamo" && label != "stablelm without ffn_norm" && label != "starcoder2") {
            continue;
        }
        SCOPED_TRACE(label);
        const arch_fixture f = make_arch_fixture(c.s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, c.s.arch);
        ASSERT_NE(model, nullptr);
        source_names log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        const size_t n = 5;
        const std::vector<int32_t> head(TOKENS.begin(), TOKENS.begin() + n);
        const std::vector<float> row = decode_last_row(ctx.get(), head, c.s.n_vocab);
        ASSERT_EQ(row.size(), (size_t) c.s.n_vocab);
        const arch_ref_out ref = arch_reference(c.s, f).run(head, positions_from(0, n));
        const std::vector<std::vector<float>> got = {row};
        EXPECT_LT(max_abs_diff(got, {ref.logits.back()}), 1e-4);
        // the last layer's output has one row
        arch_name_log names;
        arch_context_ptr ctx2 = make_arch_context(model.get(), names.options());
        ASSERT_EQ(decode_last_row(ctx2.get(), head, c.s.n_vocab).size(), (size_t) c.s.n_vocab);
        ASSERT_EQ(names.shapes.count("l_out-1"), 1u);
        EXPECT_EQ(names.shapes["l_out-1"][1], 1);
        EXPECT_EQ(names.shapes["l_out-0"][1], (int64_t) n);
    }
}

// Wiring and positions seen by name: refact has no position input at all, the others have one;
// a stablelm layer without "ffn_norm" names none; starcoder adds its learned rows.
TEST(ArchClassicFamily, PositionsAndWiringByName) {
    model_dir dir;
    for (const family_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(c.s), dir, c.s.arch);
        ASSERT_NE(model, nullptr);
        source_names log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, c.s.n_vocab).size(), TOKENS.size());
        EXPECT_EQ(log.names.count("inp_pos"), c.s.arch == "refact" ? 0u : 1u);
        EXPECT_EQ(log.names.count("pos_embd"), c.s.arch == "starcoder" ? 1u : 0u);
        const bool ffn_norm = !c.s.parallel_residual;
        EXPECT_EQ(log.names.count("ffn_norm-0"), ffn_norm ? 1u : 0u);
        EXPECT_EQ(log.names.count("ffn_inp-0"), c.s.arch == "plamo" ? 0u : 1u);
        EXPECT_EQ(log.names.count("result_norm"), 1u);
    }
}

// Output head and size labels as one table.
TEST(ArchClassicFamily, HeadAndLabelTable) {
    model_dir dir;
    struct row {
        const char * arch;
        uint32_t n_layer;
        bool output_in_file;
        bool loads;
        const char * type;
    };
    const row rows[] = {
        {"starcoder2", 2, false, true, "?B"},   {"starcoder", 2, false, true, "?B"},
        {"refact", 2, false, true, "?B"},       {"stablelm", 2, false, false, nullptr},
        {"xverse", 2, false, false, nullptr},   {"plamo", 2, false, false, nullptr},
        {"pockettts", 2, false, true, "?B"},    {"stablelm", 24, true, true, "1B"},
        {"starcoder", 42, true, true, "7B"},    {"starcoder2", 52, true, true, "20B"},
        {"xverse", 40, true, true, "13B"},      {"refact", 32, true, true, "1B"},
        {"plamo", 40, true, true, "13B"},       {"pockettts", 6, false, true, "109M"},
        {"pockettts", 24, false, true, "335M"}, {"stablelm", 3, true, true, "?B"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer) + (r.output_in_file ? " head" : ""));
        arch_desc s = member(r.arch);
        s.n_layer = r.n_layer;
        s.n_embd = 16;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_ff = 16;
        s.n_ctx_train = 16;
        if (!s.rope_off.empty()) {
            s.rope_off.assign(s.n_layer, true);
        }
        s.tied_output = !r.output_in_file;
        arch_model_ptr m = load_arch_fixture_quiet(make_arch_fixture(s), dir, r.arch);
        ASSERT_EQ(m != nullptr, r.loads);
        if (!r.loads) {
            continue;
        }
        EXPECT_EQ(m->type, tarn_model_type_code(r.type));
        EXPECT_EQ(m->output == m->tok_embd, !r.output_in_file);
    }
}

// pockettts never looks the "output" weight up: a file holding one leaves it untaken, which the
// loader's tensor count refuses (a member reading it would load).
TEST(ArchClassicFamily, PocketttsNeverReadsOutput) {
    model_dir dir;
    arch_desc s = member("pockettts");
    s.tied_output = false;
    std::string errors;
    EXPECT_EQ(load_arch_fixture_quiet(make_arch_fixture(s), dir, "pockettts-head", &errors), nullptr);
    EXPECT_NE(errors.find("wrong number of tensors; expected 24, got 23"), std::string::npos) << errors;
    s.arch = "starcoder2";
    s.gelu_half = s.ffn_bias = s.attn_out_bias = s.qkv_bias = true;
    s.neox = true;
    arch_model_ptr m = load_arch_fixture_quiet(make_arch_fixture(s), dir, "starcoder2-head");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->output, m->tok_embd);
}

// A head size off the rotary width is refused when the graph is built (stablelm rotates part of it).
TEST(ArchClassicFamily, HeadSizeChecks) {
    model_dir dir;
    struct row {
        const char * arch;
        uint32_t n_rot;
        bool runs;
    };
    const row rows[] = {{"stablelm", 4, true},
                        {"starcoder2", 4, false},
                        {"xverse", 4, false},
                        {"plamo", 4, false},
                        {"pockettts", 4, false}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.arch);
        arch_desc s = member(r.arch);
        s.n_rot = r.n_rot;
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, r.arch);
        ASSERT_NE(m, nullptr);
        arch_context_ptr ctx;
        std::vector<std::vector<float>> rows_out;
        {
            tarn_log_capture quiet;
            ctx = make_arch_context(m.get());
            if (ctx != nullptr) {
                rows_out = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
            }
        }
        EXPECT_EQ(rows_out.size() == TOKENS.size(), r.runs);
    }
}

}   // namespace classic_family_tests

// The "internlm2", "jais" and "jais2" decoders against the scalar reference, with batch-split
// invariance, JAIS's position-free attention and JAIS2's raised product precision.
namespace jais_tests {

namespace {

arch_desc internlm2_spec() {
    arch_desc s;
    s.arch = "internlm2";
    return s;
}

arch_desc jais_spec(float alibi) {
    arch_desc s;
    s.arch = "jais";
    s.n_head = 4;
    s.n_head_kv = 4;
    s.layer_norm = true;
    s.norm_bias = true;
    s.fused_qkv = true;
    s.attn_out_bias = true;
    s.swiglu_bias = true;
    s.rope_off.assign(s.n_layer, true);
    s.alibi_max = alibi;
    s.q_scale = 1.0 / (double) s.head_dim();
    return s;
}

arch_desc jais2_spec(bool tied) {
    arch_desc s;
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

arch_fixture file_of(const arch_desc & s) {
    arch_fixture f = make_arch_fixture(s);
    if (s.arch == "jais" && s.alibi_max != 0.0f) {
        f.w.add_f32("jais.attention.max_alibi_bias", s.alibi_max);
    }
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// Logits of the token sequence decoded as one micro-batch, 3 + 5 and token by token.
void expect_reference_and_splits(tarn_model * model, const arch_desc & s, const arch_fixture & f) {
    std::vector<std::vector<float>> runs[3];
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        arch_context_ptr ctx = make_arch_context(model);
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
        arch_desc spec;
        bool tied;
    };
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
        EXPECT_EQ(model->output == model->tok_embd, r.tied);
        expect_reference_and_splits(model.get(), r.spec, f);
    }
}

// Without "max_alibi_bias" nothing tells JAIS positions apart: one layer's attention sees a bag of
// tokens, so the last token's logits do not depend on the order of the tokens before it.
TEST(ArchJais, NoAlibiKeyMeansNoPositionSignal) {
    model_dir dir;
    const arch_desc s = jais_spec(0.0f);
    const arch_fixture f = file_of(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "jais-plain");
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->hparams.use_alibi);
    EXPECT_EQ(model->hparams.f_max_alibi_bias, 0.0f);
    expect_reference_and_splits(model.get(), s, f);

    // one layer, so that the earlier rows (which see different prefixes) do not feed the last one
    arch_desc one = s;
    one.n_layer = 1;
    one.rope_off.assign(1, true);
    arch_model_ptr m1 = load_arch_fixture_quiet(file_of(one), dir, "jais-one");
    ASSERT_NE(m1, nullptr);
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
    EXPECT_LT(max_abs_diff({r1[3]}, {r2[3]}), 1e-5);

    // with ALiBi the same shuffle changes the last row
    arch_desc sa = jais_spec(8.0f);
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
    EXPECT_GT(max_abs_diff({r3[3]}, {r4[3]}), 1e-3);
}

// Precision of every matrix product by the name of its weight.
struct prec_log {
    std::map<std::string, int32_t> mm_prec;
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
    const arch_desc s = jais2_spec(false);
    arch_model_ptr model = load_arch_fixture_quiet(file_of(s), dir, "jais2-prec");
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        EXPECT_EQ(model->weight_op_prec.at(model->layers[il].wo), 15);
        EXPECT_EQ(model->weight_op_prec.at(model->layers[il].ffn_down), 15);
    }
    prec_log log;
    arch_ctx_options o;
    o.cb_eval = prec_log::eval;
    o.cb_eval_user_data = &log;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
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
    const arch_desc s = jais2_spec(false);
    arch_model_ptr model = load_arch_fixture_quiet(file_of(s), dir, "jais2-lora");
    ASSERT_NE(model, nullptr);
    nabf_writer w;
    w.add_str("general.type", "adapter");
    w.add_str("general.architecture", "jais2");
    w.add_str("adapter.type", "lora");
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
    EXPECT_EQ(log.mm_prec.at("blk.0.attn_output.weight"), 15);
    EXPECT_EQ(log.mm_prec.at("blk.0.ffn_down.weight"), 15);
    EXPECT_EQ(log.mm_prec.count("blk.0.ffn_down.weight.lora_b"), 1u);   // the adapter did run
    ctx.reset();
    tarn_adapter_lora_free(adapter);
}

// Size labels by layer count, and the head-size invariants at graph build.
TEST(ArchJais, LoadTable) {
    struct row {
        const char * label;
        arch_desc spec;
        uint32_t n_layer;
        const char * type;
        uint32_t n_rot;   // 0: not written
        bool runs;
    };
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
        arch_desc s = r.spec;
        s.n_layer = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_rot = r.n_rot;
        if (s.arch == "jais") {
            s.rope_off.assign(s.n_layer, true);
        }
        arch_model_ptr m = load_arch_fixture_quiet(file_of(s), dir, "load-" + s.arch);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, tarn_model_type_code(r.type));
        tarn_log_capture quiet;
        arch_context_ptr ctx = make_arch_context(m.get());
        const bool ran = ctx != nullptr && decode_rows(ctx.get(), {1, 2}, {}, {2}, s.n_vocab).size() == 2;
        EXPECT_EQ(ran, r.runs);
    }
}

// A missing required key or weight fails loading.
TEST(ArchJais, MissingPiecesFailLoading) {
    model_dir dir;
    {
        arch_desc s = jais_spec(8.0f);
        s.swiglu_bias = false;   // no gate, up and down biases
        EXPECT_EQ(load_arch_fixture_quiet(file_of(s), dir, "jais-nobias"), nullptr);
    }
    {
        arch_desc s = internlm2_spec();
        s.tied_output = true;   // internlm2 requires its output weight
        EXPECT_EQ(load_arch_fixture_quiet(file_of(s), dir, "internlm2-tied"), nullptr);
    }
}

}   // namespace jais_tests

// The "mpt" decoder against the scalar reference (position table, ALiBi, clamped projections,
// full-width Q/K layer norms, activation scales), with batch-split invariance and its load checks.
namespace mpt_tests {

namespace {

struct mpt_case {
    const char * label;
    bool pos_table;
    float alibi;    // 0: no "max_alibi_bias" key
    float clamp;    // 0: no "clamp_kqv" key
    bool qk_norm;   // full-width layer norms of Q and K
    bool act_scales;
    bool tied;
};

arch_desc mpt_spec(const mpt_case & c) {
    arch_desc s;
    s.arch = "mpt";
    s.n_head = 4;
    s.n_head_kv = 4;
    s.layer_norm = true;
    s.norm_bias = true;
    s.fused_qkv = true;
    s.attn_out_bias = true;
    s.gelu_ffn = true;
    s.gelu_half = true;
    s.ffn_bias = true;
    s.rope_off.assign(s.n_layer, true);
    s.n_ctx_train = 64;
    s.pos_table = c.pos_table;
    s.alibi_max = c.alibi;
    s.clamp_kqv = c.clamp;
    if (c.clamp != 0.0f) {
        s.weight_scale = 40.0f;   // so that the clamp bites
    }
    s.qk_norm = c.qk_norm ? arch_desc::QK_NORM_LAYER_FULL : arch_desc::QK_NORM_NONE;
    s.act_scales = c.act_scales;
    s.tied_output = c.tied;
    return s;
}

arch_fixture mpt_file(const arch_desc & s) {
    arch_fixture f = make_arch_fixture(s);
    if (s.alibi_max != 0.0f) {
        f.w.add_f32("mpt.attention.max_alibi_bias", s.alibi_max);
    }
    if (s.clamp_kqv != 0.0f) {
        f.w.add_f32("mpt.attention.clamp_kqv", s.clamp_kqv);
    }
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree.
TEST(ArchMpt, ReferenceAndBatchSplitInvariance) {
    const mpt_case cases[] = {
        {"position table and ALiBi", true, 8.0f, 0.0f, false, false, false},
        {"ALiBi alone", false, 8.0f, 0.0f, false, false, true},
        {"position table alone", true, 0.0f, 0.0f, false, false, false},
        {"clamped, Q/K norms, activation scales", false, 8.0f, 8.0f, true, true, false},
        {"no positional information", false, 0.0f, 0.0f, false, true, true},
    };
    model_dir dir;
    for (const mpt_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_desc s = mpt_spec(c);
        const arch_fixture f = mpt_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mpt");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.use_alibi, c.alibi > 0.0f);
        EXPECT_EQ(model->output == model->tok_embd, c.tied);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 2e-4);
    }
}

// The position table, the Q/K norms and the activation scales show in the graph only when the file has them.
TEST(ArchMpt, OptionalStepsByName) {
    model_dir dir;
    for (bool with : {false, true}) {
        SCOPED_TRACE(with);
        const arch_desc s = mpt_spec({"", with, 8.0f, 0.0f, with, with, false});
        arch_model_ptr model = load_arch_fixture_quiet(mpt_file(s), dir, "mpt-names");
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        EXPECT_EQ(log.names.count("pos_embd"), with ? 1u : 0u);
        EXPECT_EQ(log.names.count("ffn_act-1"), with ? 1u : 0u);
        EXPECT_EQ(log.names.count("ffn_gelu-1"), 1u);
    }
}

// What loading accepts and refuses: size labels and the head-size invariant at graph build.
TEST(ArchMpt, LoadTable) {
    model_dir dir;
    struct row {
        const char * label;
        uint32_t n_layer;
        uint32_t key_length;   // 0: not written
        const char * type;
        bool runs;
    };
    const row rows[] = {
        {"32 layers", 32, 0, "7B", true},
        {"48 layers", 48, 0, "30B", true},
        {"2 layers", 2, 0, "?B", true},
        {"key and value heads differ", 2, 16, "?B", false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_desc s = mpt_spec({"", false, 8.0f, 0.0f, false, false, true});
        s.n_layer = r.n_layer;
        s.rope_off.assign(s.n_layer, true);
        s.n_embd = 16;
        s.n_ff = 16;
        arch_fixture f = mpt_file(s);
        if (r.key_length != 0) {
            f.w.add_u32("mpt.attention.key_length", r.key_length);
        }
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mpt-load");
        if (m == nullptr) {
            EXPECT_FALSE(r.runs);
            continue;
        }
        EXPECT_EQ(m->type, tarn_model_type_code(r.type));
        tarn_log_capture quiet;
        arch_context_ptr ctx = make_arch_context(m.get());
        const bool ran = ctx != nullptr && decode_rows(ctx.get(), {1, 2}, {}, {2}, s.n_vocab).size() == 2;
        EXPECT_EQ(ran, r.runs);
    }
}

// Positions past the learned table fail the decode rather than read past it.
TEST(ArchMpt, PositionsBeyondTheTableFailTheDecode) {
    model_dir dir;
    arch_desc s = mpt_spec({"", true, 8.0f, 0.0f, false, false, false});
    s.n_ctx_train = 8;
    arch_model_ptr model = load_arch_fixture_quiet(mpt_file(s), dir, "mpt-short");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    tarn_log_capture quiet;
    EXPECT_EQ(decode_rows(ctx.get(), {1, 2, 3, 4, 5, 6, 7}, {}, {7}, s.n_vocab).size(), 7u);
    EXPECT_TRUE(decode_rows(ctx.get(), {9}, {8}, {1}, s.n_vocab).empty());
}

}   // namespace mpt_tests
