// The Hunyuan decoders (hunyuan-moe, hunyuan-dense, hunyuan_vl) against the scalar reference with
// batch splits, the context shift over keys stored after the weighted key norm, and the rope base
// scaled by the NTK alpha.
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

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};
const char * const ARCHS[] = {"hunyuan-moe", "hunyuan-dense", "hunyuan_vl"};

arch_spec hunyuan_spec(const std::string & arch) {
    arch_spec s;
    s.arch = arch;
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD;   // per head, weighted, after rope
    if (arch == "hunyuan-moe") {
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.n_ff_exp = s.n_ff;   // the experts are sized by "feed_forward_length"
        s.n_ff_shexp = 16;
        s.shexp_plain = true;
    }
    return s;
}

}   // namespace

// All three equal the reference however the tokens are split into batches.
TEST(ArchHunyuan, ReferenceAndBatchSplits) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : ARCHS) {
        SCOPED_TRACE(arch);
        const arch_spec s = hunyuan_spec(arch);
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// After removing the first 3 tokens and moving the rest back by 3 (the cache re-rotates its
// keys), the next token's logits equal those of a fresh prefill at the shifted positions. The keys
// are stored after the weighted key norm, so the re-rotation must divide by the weight first.
TEST(ArchHunyuan, ContextShiftMatchesFreshPrefill) {
    real_kv_cache_class kv;
    model_dir dir;
    const int32_t k = 3;
    const int32_t next = 17;
    for (const char * arch : ARCHS) {
        SCOPED_TRACE(arch);
        // one layer: its stored keys and values depend only on each token and its position
        arch_spec s = hunyuan_spec(arch);
        s.n_layer = 1;
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);

        // every member hands the cache its key-norm weight, hunyuan_vl included
        const tarn_cparams cp{};
        EXPECT_EQ(model->layer_attn_params(cp, 0).extra, model->layers[0].attn_k_norm);
        ASSERT_NE(model->layers[0].attn_k_norm, nullptr);

        arch_context_ptr shifted = make_arch_context(model.get());
        ASSERT_NE(shifted, nullptr);
        ASSERT_EQ(decode_rows(shifted.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        tarn_memory_t mem = tarn_get_memory(shifted.get());
        ASSERT_TRUE(tarn_memory_seq_rm(mem, 0, 0, k));
        tarn_memory_seq_add(mem, 0, k, (tarn_pos) TOKENS.size(), -k);
        const tarn_pos p = (tarn_pos) TOKENS.size() - k;
        const auto after = decode_rows(shifted.get(), {next}, {p}, {1}, s.n_vocab);
        ASSERT_EQ(after.size(), 1u);

        std::vector<int32_t> fresh_tokens(TOKENS.begin() + k, TOKENS.end());
        fresh_tokens.push_back(next);
        arch_context_ptr fresh = make_arch_context(model.get());
        ASSERT_NE(fresh, nullptr);
        const auto rows = decode_rows(fresh.get(), fresh_tokens, {}, {fresh_tokens.size()}, s.n_vocab);
        ASSERT_EQ(rows.size(), fresh_tokens.size());
        EXPECT_LT(max_abs_diff(after, std::vector<std::vector<float>>{rows.back()}), 1e-4);
    }
}

// "rope.scaling.alpha" multiplies the rope base of the dense and VL files by alpha^(d / (d - 2)).
TEST(ArchHunyuan, NtkAlphaScalesRopeBase) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        // head size 128: 1000^(128/126)
        arch_spec s = hunyuan_spec("hunyuan_vl");
        s.n_embd = 128;
        s.n_head = 1;
        s.n_head_kv = 1;
        s.n_ff = 16;
        s.n_layer = 1;
        for (float alpha : {0.0f, 1000.0f}) {
            arch_fixture f = make_arch_fixture(s);
            if (alpha != 0.0f) {
                f.w.add_f32("hunyuan_vl.rope.scaling.alpha", alpha);
            }
            arch_model_ptr model = load_arch_fixture_quiet(f, dir, "vl-128");
            ASSERT_NE(model, nullptr);
            const float want = alpha != 0.0f ? 10000.0f * powf(1000.0f, 128.0f / 126.0f) : 10000.0f;
            EXPECT_FLOAT_EQ(model->hparams.freq_base_train, want);
        }
    }
    for (const char * arch : {"hunyuan-dense", "hunyuan_vl"}) {
        SCOPED_TRACE(arch);
        arch_spec s = hunyuan_spec(arch);
        arch_fixture f = make_arch_fixture(s);
        f.w.add_f32(std::string(arch) + ".rope.scaling.alpha", 4.0f);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        s.freq_base = 10000.0f * powf(4.0f, 8.0f / 6.0f);   // head size 8
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
}

// Size labels: hunyuan-moe by depth, the dense and VL files by width.
TEST(ArchHunyuan, SizeLabels) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * arch;
        uint32_t n_layer;
        uint32_t n_embd;
        const char * label;
    };
    const row rows[] = {{"hunyuan-moe", 32, 16, "A13B"},
                        {"hunyuan-moe", 3, 16, "?B"},
                        {"hunyuan-dense", 1, 1024, "0.5B"},
                        {"hunyuan_vl", 1, 2048, "1.8B"},
                        {"hunyuan-dense", 1, 40, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer) + " " + std::to_string(r.n_embd));
        arch_spec s = hunyuan_spec(r.arch);
        s.n_layer = r.n_layer;
        s.n_embd = r.n_embd;
        s.n_ff = 8;
        s.n_ff_exp = s.n_ff;
        s.n_ff_shexp = s.n_expert != 0 ? 8 : 0;
        s.n_vocab = 8;
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label);
    }
}
