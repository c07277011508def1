// The classic pre-norm decoder family (stablelm, starcoder, starcoder2, xverse, refact, plamo,
// pockettts) against the scalar reference with batch-split invariance, the wiring and position
// choices seen in the graph, and the output-head and size-label table.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Each member's row of choices as fixture knobs.
arch_spec member(const std::string & arch) {
    arch_spec s;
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
    arch_spec s;
};

std::vector<family_case> reference_cases() {
    std::vector<family_case> cases;
    cases.push_back({"stablelm", member("stablelm")});
    family_case no_ffn_norm{"stablelm without ffn_norm", member("stablelm")};
    no_ffn_norm.s.parallel_residual = true;   // the feed-forward reads the attention's normed input
    cases.push_back(no_ffn_norm);
    family_case k_only{"stablelm with a K norm only", member("stablelm")};
    k_only.s.qk_norm = arch_spec::QK_NORM_LAYER_HEAD;
    k_only.s.q_norm_absent = true;
    cases.push_back(k_only);
    family_case both{"stablelm with Q and K norms and partial rope", member("stablelm")};
    both.s.qk_norm = arch_spec::QK_NORM_LAYER_HEAD;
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
        arch_spec s = member(r.arch);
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
    arch_spec s = member("pockettts");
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
        arch_spec s = member(r.arch);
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
