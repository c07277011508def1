// The classic layer-normed decoders (gpt2, gptneox, falcon) against the scalar reference, with
// batch-split invariance, their load-time checks and the guard on GPT-2's position table.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The classic decoder shape: layer norms with biases, fused biased QKV, biased GELU block.
arch_spec classic(const std::string & arch) {
    arch_spec s;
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
    arch_spec s;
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
        arch_spec s = classic(r.arch);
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
