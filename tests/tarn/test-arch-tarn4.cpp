// "tarn4": the unroped layer's temperature at positions around 8191, sigmoid-routed interleaved
// experts with the shared expert, the choice of the twin graph and of the chunked and unroped layers.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn/tarn.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A tarn4 spec: interleave step, expert count; the file without chunked attention.
arch_spec tarn4_spec(uint32_t moe_step, uint32_t n_expert) {
    arch_spec s;
    s.arch = "tarn4";
    s.n_layer = 2;
    s.n_expert = n_expert;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 16;
    s.moe_step = moe_step;
    s.sigmoid_router = true;
    s.no_rope_step = s.n_layer;   // only the last layer is unroped without chunks
    s.temp_floor = 8192;
    s.temp_scale = 0.1f;
    s.temp_offset = 1.0f;
    s.qk_norm = n_expert == 128 ? arch_spec::QK_NORM_NONE : arch_spec::QK_NORM_PLAIN;
    return s;
}

arch_fixture tarn4_fixture(const arch_spec & s, bool sliding_window_zero) {
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("tarn4.interleave_moe_layer_step", s.moe_step);
    if (sliding_window_zero) {
        f.w.add_u32("tarn4.attention.sliding_window", 0);
    }
    return f;
}

}   // namespace

// Without chunks: every layer but the last ropes; the last scales Q by the temperature, which
// steps up at position 8191. Interleave steps 2 and 1 put experts on odd layers or on all.
TEST(ArchTarn4, UnropedLayerTemperatureAndExpertsMatchReference) {
    real_kv_cache_class kv;
    model_dir dir;
    const std::vector<int32_t> tokens = {7, 30, 2, 51};
    const std::vector<int32_t> pos = {8190, 8191, 8192, 8193};
    struct row {
        const char * what;
        uint32_t moe_step;
        uint32_t n_expert;
    };
    for (const row & r : {row{"experts on odd layers", 2, 4}, row{"experts on every layer", 1, 16},
                          row{"128 experts: no Q/K norm", 2, 128}}) {
        SCOPED_TRACE(r.what);
        const arch_spec s = tarn4_spec(r.moe_step, r.n_expert);
        const arch_fixture f = tarn4_fixture(s, true);
        arch_model_ptr model = load_arch_fixture(f, dir, "tarn4");
        ASSERT_NE(model, nullptr);
        const auto & m = static_cast<const tarn_model_tarn4 &>(*model);
        EXPECT_EQ(m.graph_kind(), 0);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            EXPECT_EQ(m.layers[il].ffn_gate_inp != nullptr, s.is_moe(il)) << il;
            EXPECT_EQ(m.hparams.has_rope(il), il + 1 < s.n_layer) << il;
        }
        EXPECT_EQ(m.hparams.use_qk_norm, r.n_expert != 128);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), tokens, pos, {tokens.size()}, s.n_vocab);
        const arch_ref_out ref = arch_reference(s, f).run(tokens, pos);
        EXPECT_LT(max_abs_diff(got, ref.logits), 1e-4);
        // without the temperature step the last two rows would differ
        arch_spec flat = s;
        flat.temp_floor = 0;
        const arch_ref_out ref_flat = arch_reference(flat, f).run(tokens, pos);
        EXPECT_GT(max_abs_diff(got, ref_flat.logits), 1e-3);
    }
}

// Without the sliding-window key the chunked twin is chosen: 8192-token chunks, and layers
// 3, 7, ... attend globally without rope.
TEST(ArchTarn4, ChunkedTwinAndItsLayers) {
    model_dir dir;
    arch_spec s = tarn4_spec(2, 4);
    s.n_layer = 8;
    const arch_fixture f = tarn4_fixture(s, false);
    arch_model_ptr model = load_arch_fixture(f, dir, "tarn4-chunked");
    ASSERT_NE(model, nullptr);
    const auto & m = static_cast<const tarn_model_tarn4 &>(*model);
    EXPECT_EQ(m.graph_kind(), 1);
    EXPECT_EQ(m.hparams.swa_type, (uint32_t) TARN_SWA_TYPE_CHUNKED);
    EXPECT_EQ(m.hparams.n_swa, 8192u);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const bool global = il % 4 == 3;
        EXPECT_EQ(m.hparams.is_swa(il), !global) << il;
        EXPECT_EQ(m.hparams.has_rope(il), !global) << il;
    }
}

// The chunked twin through the sliding-window pair memory against the reference at positions
// 8190-8193: layers 0-2 rope and attend only inside their 8192-token chunk (the last two tokens
// start a new one), layer 3 attends to all of them unroped with the temperature step. One batch
// and two batches across the boundary agree.
TEST(ArchTarn4, ChunkedAndUnropedLayersMatchReference) {
    real_kv_cache_class kv;
    model_dir dir;
    const std::vector<int32_t> tokens = {7, 30, 2, 51};
    const std::vector<int32_t> pos = {8190, 8191, 8192, 8193};
    arch_spec s = tarn4_spec(2, 4);
    s.n_layer = 4;
    s.no_rope_step = 4;
    s.chunk = 8192;
    s.chunk_layer = {true, true, true, false};
    const arch_fixture f = tarn4_fixture(s, false);
    arch_model_ptr model = load_arch_fixture(f, dir, "tarn4-chunked");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(static_cast<const tarn_model_tarn4 &>(*model).graph_kind(), 1);
    const arch_ref_out ref = arch_reference(s, f).run(tokens, pos);
    for (const std::vector<size_t> & sizes : {std::vector<size_t>{4}, std::vector<size_t>{2, 2}}) {
        SCOPED_TRACE(sizes.size());
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), tokens, pos, sizes, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref.logits), 1e-4);
        // neither the chunk bound nor the temperature step is idle here
        arch_spec unchunked = s;
        unchunked.chunk = 0;
        EXPECT_GT(max_abs_diff(got, arch_reference(unchunked, f).run(tokens, pos).logits), 1e-3);
        arch_spec flat = s;
        flat.temp_floor = 0;
        EXPECT_GT(max_abs_diff(got, arch_reference(flat, f).run(tokens, pos).logits), 1e-3);
    }
}
