// Gemma, Gemma 2 and Gemma 3 against the scalar reference (sliding windows, soft caps, query
// scales, scaled inputs), with batch-split invariance and their load-time choices.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The Gemma shape of a generation: GELU-gated block, scaled input, tied head, neox rope.
arch_spec gemma(const std::string & arch) {
    arch_spec s;
    s.arch = arch;
    s.gelu_gate = true;
    s.gelu_half = true;
    s.embd_scale = true;
    s.tied_output = true;
    s.neox = true;
    if (arch != "gemma") {
        s.post_norms = true;
    }
    if (arch == "gemma2") {
        s.attn_softcap = 50.0f;
        s.final_softcap = 30.0f;
    }
    if (arch == "gemma3") {
        s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    }
    return s;
}

// A window of n_swa tokens on the layers of `pattern` (the last of each period dense).
void set_window(arch_spec & s, uint32_t n_swa, uint32_t pattern) {
    s.n_swa = n_swa;
    s.swa_layer.clear();
    for (uint32_t il = 0; il < s.n_layer; il++) {
        s.swa_layer.push_back(il % pattern != pattern - 1);
    }
}

struct gemma_case {
    const char * label;
    arch_spec s;
    std::vector<std::pair<std::string, uint32_t>> u32_keys;
    std::vector<std::pair<std::string, float>> f32_keys;
};

arch_fixture fixture_of(const gemma_case & c) {
    arch_fixture f = make_arch_fixture(c.s);
    for (const auto & k : c.u32_keys) {
        f.w.add_u32(c.s.arch + "." + k.first, k.second);
    }
    for (const auto & k : c.f32_keys) {
        f.w.add_f32(c.s.arch + "." + k.first, k.second);
    }
    return f;
}

std::vector<gemma_case> reference_cases() {
    std::vector<gemma_case> cases;
    cases.push_back({"gemma", gemma("gemma"), {}, {}});
    {
        // a window of 3 over an 8-token prompt on layers 0 and 2 (pattern 2)
        gemma_case c{"gemma2 window 3", gemma("gemma2"), {{"attention.sliding_window", 3}}, {}};
        c.s.n_layer = 4;
        set_window(c.s, 3, 2);
        cases.push_back(c);
    }
    {
        gemma_case c{"gemma2 tight caps",
                     gemma("gemma2"),
                     {{"attention.sliding_window", 3}},
                     {{"attn_logit_softcapping", 0.5f}, {"final_logit_softcapping", 4.0f}}};
        set_window(c.s, 3, 2);
        c.s.attn_softcap = 0.5f;
        c.s.final_softcap = 4.0f;
        cases.push_back(c);
    }
    {
        gemma_case c{"gemma3 window 3",
                     gemma("gemma3"),
                     {{"attention.sliding_window", 3}, {"attention.sliding_window_pattern", 2}},
                     {}};
        c.s.n_layer = 4;
        set_window(c.s, 3, 2);
        cases.push_back(c);
    }
    cases.push_back({"gemma3 without window or cap", gemma("gemma3"), {}, {}});
    {
        gemma_case c{"gemma3 capped", gemma("gemma3"), {}, {{"final_logit_softcapping", 4.0f}}};
        c.s.final_softcap = 4.0f;
        cases.push_back(c);
    }
    return cases;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree; Gemma 2's
// logits stay inside its cap.
TEST(ArchGemma, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (const gemma_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, c.s.arch);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, c.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(c.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
        if (c.s.final_softcap != 0.0f) {
            for (const auto & row : rows) {
                for (float x : row) {
                    EXPECT_LT(std::fabs(x), c.s.final_softcap);
                }
            }
        }
        if (c.s.arch == "gemma2" || (c.s.arch == "gemma3" && c.s.n_swa == 0)) {
            // the window and the caps matter: the reference without them differs
            arch_spec plain = c.s;
            plain.n_swa = 0;
            plain.final_softcap = 0.0f;
            plain.attn_softcap = 0.0f;
            if (c.s.arch == "gemma3") {
                plain.final_softcap = c.s.final_softcap == 0.0f ? 4.0f : 0.0f;
            }
            EXPECT_GT(max_abs_diff(rows, arch_reference(plain, f).run(TOKENS, positions_from(0, 8)).logits), 1e-3);
        }
    }
}

// A batch mixing token rows and embedding rows: Gemma 2 scales both by sqrt(n_embd), Gemma 3 only
// the token rows.
TEST(ArchGemma, MixedBatchScalesByGeneration) {
    model_dir dir;
    for (const char * arch : {"gemma2", "gemma3"}) {
        SCOPED_TRACE(arch);
        const gemma_case c{arch, gemma(arch), {}, {}};
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const size_t E = c.s.n_embd;
        std::vector<float> row(E);
        for (size_t k = 0; k < E; k++) {
            row[k] = 0.05f * (float) ((k * 13) % 17) - 0.4f;
        }
        const std::vector<int32_t> toks = {7, 0, 12};   // entry 1 is the embedding row
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (int i = 0; i < 3; i++) {
            const int32_t idx = i == 1 ? tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E})
                                       : tarn_batch_ext_add_token(b.get(), 0, toks[i]);
            ASSERT_EQ(idx, i);
            const tarn_pos p = i;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> got;
        for (int i = 0; i < 3; i++) {
            const float * l = tarn_get_logits_ith(ctx.get(), i);
            ASSERT_NE(l, nullptr);
            got.emplace_back(l, l + c.s.n_vocab);
        }
        arch_reference ref(c.s, f);
        ref.embd_rows[1] = row;
        ref.scale_embd_rows = std::string(arch) == "gemma2";
        EXPECT_LT(max_abs_diff(got, ref.run(toks, positions_from(0, 3)).logits), 1e-4);
        ref.scale_embd_rows = !ref.scale_embd_rows;
        EXPECT_GT(max_abs_diff(got, ref.run(toks, positions_from(0, 3)).logits), 1e-3);
    }
}

// The "27B" layer counts scale queries by 1 / sqrt(n_embd / n_head) with integer division; other
// counts by the head size. The 46-layer file runs and equals the reference with that scale.
TEST(ArchGemma, QueryScaleOfTheLargestModels) {
    model_dir dir;
    struct row {
        const char * arch;
        uint32_t n_layer;
        const char * type;
        bool by_width;
        bool run;
    };
    const row rows[] = {
        {"gemma2", 46, "27B", true, true},  {"gemma2", 42, "9B", false, false}, {"gemma3", 62, "27B", true, false},
        {"gemma3", 26, "1B", false, false}, {"gemma3", 5, "?B", false, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        gemma_case c{r.arch, gemma(r.arch), {}, {}};
        c.s.n_layer = r.n_layer;
        c.s.n_embd = 24;
        c.s.n_head = 2;
        c.s.n_head_kv = 1;
        c.s.head_dim_all = 8;   // n_embd / n_head is 12
        c.s.n_ff = 16;
        c.s.n_vocab = 32;
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.arch);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, tarn_model_type_code(r.type));
        const float want = r.by_width ? 1.0f / std::sqrt(12.0f) : 1.0f / std::sqrt(8.0f);
        EXPECT_FLOAT_EQ(model->hparams.f_attention_scale, want);
        if (r.run) {
            c.s.q_scale = 1.0 / std::sqrt(12.0);
            set_window(c.s, 4096, 2);
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            const std::vector<int32_t> toks = {4, 22, 9, 31, 0, 17, 13, 30};   // inside the 32-token vocabulary
            const auto got = decode_rows(ctx.get(), toks, {}, {toks.size()}, c.s.n_vocab);
            ASSERT_EQ(got.size(), toks.size());
            // 46 layers of half-precision GELU rounding leave more than the usual tolerance, so the
            // head-size scale must be far further off than the width scale
            const double right = max_abs_diff(got, arch_reference(c.s, f).run(toks, positions_from(0, 8)).logits);
            c.s.q_scale = 1.0 / std::sqrt(8.0);
            const double wrong = max_abs_diff(got, arch_reference(c.s, f).run(toks, positions_from(0, 8)).logits);
            EXPECT_LT(right, 1e-2);
            EXPECT_GT(wrong, 20 * right);
        }
    }
}

// Window layouts and rope bases as loaded: the last layer of each period is dense; Gemma 2 has a
// 4096 window by default and ropes its windowed layers with the full base; Gemma 3 without a
// window (absent or 0) has none and without its own base uses 10000.
TEST(ArchGemma, WindowLayoutsAndRopeBases) {
    model_dir dir;
    struct row {
        const char * arch;
        int window;   // -1: key absent
        uint32_t n_swa;
        uint32_t type;
        uint32_t period;   // 0: no windowed layer
        float swa_base;
    };
    const row rows[] = {
        {"gemma2", -1, 4096, TARN_SWA_TYPE_STANDARD, 2, 20000.0f},
        {"gemma2", 512, 512, TARN_SWA_TYPE_STANDARD, 2, 20000.0f},
        {"gemma3", 512, 512, TARN_SWA_TYPE_STANDARD, 6, 10000.0f},
        {"gemma3", 0, 0, TARN_SWA_TYPE_NONE, 0, 10000.0f},
        {"gemma3", -1, 0, TARN_SWA_TYPE_NONE, 0, 10000.0f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " window " + std::to_string(r.window));
        gemma_case c{r.arch, gemma(r.arch), {}, {}};
        c.s.n_layer = 12;
        c.s.freq_base = 20000.0f;
        if (r.window >= 0) {
            c.u32_keys.push_back({"attention.sliding_window", (uint32_t) r.window});
        }
        arch_model_ptr model = load_arch_fixture_quiet(fixture_of(c), dir, r.arch);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.n_swa, r.n_swa);
        EXPECT_EQ((uint32_t) model->hparams.swa_type, r.type);
        for (uint32_t il = 0; il < 12; il++) {
            const bool windowed = r.period != 0 && il % r.period != r.period - 1;
            EXPECT_EQ(model->hparams.is_swa(il), windowed) << il;
        }
        EXPECT_EQ(model->hparams.freq_base_swa, r.swa_base);
    }
}

// Gemma 2 names its post-FFN norm without a layer index, Gemma 3 with one; Gemma's queries are
// scaled under their own name.
TEST(ArchGemma, TensorNames) {
    model_dir dir;
    for (const char * arch : {"gemma", "gemma2", "gemma3"}) {
        SCOPED_TRACE(arch);
        const gemma_case c{arch, gemma(arch), {}, {}};
        arch_model_ptr model = load_arch_fixture_quiet(fixture_of(c), dir, arch);
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, c.s.n_vocab).size(), TOKENS.size());
        const std::string a = arch;
        EXPECT_EQ(log.names.count("ffn_post_norm"), a == "gemma2" ? 1u : 0u);
        EXPECT_EQ(log.names.count("ffn_post_norm-1"), a == "gemma3" ? 1u : 0u);
        EXPECT_EQ(log.names.count("Qcur_scaled-0"), a == "gemma" ? 1u : 0u);
        EXPECT_EQ(log.names.count("attn_post_norm-0"), a == "gemma" ? 0u : 1u);
        EXPECT_EQ(log.names.count("Kcur_normed-0"), a == "gemma3" ? 1u : 0u);
        EXPECT_EQ(log.names.count("inp_scaled"), 1u);
    }
}
