// Architecture tests of the tarn family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "models/tarn/tarn.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

// The base decoder "tarn" and "tarn-embed": logits and embeddings against the scalar reference,
// rope factor choice, size labels and load errors of the architectures of this group.
namespace tarn_tests {

namespace {

const std::vector<int32_t> TOKENS = {3, 17, 5, 42, 9, 60, 1};

// Every tensor name the graph computes.
bool record_names(struct nabla_tensor * t, bool ask, void * user_data) {
    if (ask) {
        static_cast<std::set<std::string> *>(user_data)->insert(nabla_get_name(t));
    }
    return false;
}

}   // namespace

TEST(ArchTarn, LogitsMatchScalarReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * what;
        std::function<void(arch_desc &)> shape;
    };
    const std::vector<row> rows = {
        {"dense with grouped KV heads", [](arch_desc &) {}},
        {"experts (shared expert loaded, unused)",
         [](arch_desc & s) {
             s.n_expert = 4;
             s.n_expert_used = 2;
             s.n_ff_shexp = 16;
         }},
        {"head tied to the token embeddings", [](arch_desc & s) { s.tied_output = true; }},
        {"attention scale 0.125", [](arch_desc & s) { s.attn_scale = 0.125f; }},
        {"attention scale 0 with 16-wide heads",
         [](arch_desc & s) {
             s.n_embd = 64;
             s.n_layer = 3;
         }},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_desc s;
        r.shape(s);
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture(f, dir, "tarn");
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(got, ref.logits), 1e-4);
    }
}

TEST(ArchTarn, EmbedModelGivesHiddenStatesWithoutHead) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s;
    s.arch = "tarn-embed";
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture(f, dir, "embed");
    ASSERT_NE(model, nullptr);
    std::set<std::string> names;
    arch_ctx_options o;
    o.embeddings = true;
    o.cb_eval = record_names;
    o.cb_eval_user_data = &names;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_embd, true);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_LT(max_abs_diff(got, ref.embd), 1e-4);
    EXPECT_EQ(names.count("result_output"), 0u);
    EXPECT_EQ(names.count("l_out-1"), 1u);
    EXPECT_EQ(tarn_get_logits_ith(ctx.get(), 0), nullptr);
}

// Value heads narrower than key heads: the model loads, but no graph is built and decoding fails.
TEST(ArchTarn, HeadSizeMismatchCannotRun) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s;
    s.head_dim_v = 4;
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture(f, dir, "narrow-v");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    if (ctx != nullptr) {
        tarn_log_capture log;
        EXPECT_TRUE(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).empty());
        EXPECT_TRUE(log.contains("n_embd_head == hparams.n_embd_head_k()"));
    }
}

// Without a KV cache class in the library the decoder's graph is refused, not built over nothing.
TEST(ArchTarn, NoKvCacheClassRefusesTheGraph) {
    model_dir dir;
    arch_desc s;
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture(f, dir, "tarn");
    ASSERT_NE(model, nullptr);
    const tarn_memory_constructors saved = tarn_memory_constructors_table();
    tarn_memory_constructors_table() = tarn_memory_constructors();
    {
        tarn_log_capture log;
        arch_context_ptr ctx = make_arch_context(model.get());
        if (ctx != nullptr) {
            EXPECT_TRUE(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).empty());
        }
        EXPECT_TRUE(log.contains("tarn graph needs a KV cache"));
    }
    tarn_memory_constructors_table() = saved;
}

TEST(ArchTarn, LongOrShortRopeFactorsByContextLength) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s;
    arch_fixture f = make_arch_fixture(s);
    f.w.add_str("tarn.rope.scaling.type", "longrope");
    f.w.add_u32("tarn.rope.scaling.original_context_length", 512);
    const size_t half = s.head_dim() / 2;
    std::vector<float> lng(half), sht(half);
    for (size_t i = 0; i < half; i++) {
        lng[i] = 1.0f + 0.75f * (float) i;
        sht[i] = 1.0f + 0.25f * (float) (half - i);
    }
    f.w.add_tensor_f32("rope_factors_long.weight", {(int64_t) half}, lng);
    f.w.add_tensor_f32("rope_factors_short.weight", {(int64_t) half}, sht);
    arch_model_ptr model = load_arch_fixture(f, dir, "longrope");
    ASSERT_NE(model, nullptr);
    for (uint32_t n_ctx : {256u, 768u}) {
        SCOPED_TRACE(n_ctx);
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        arch_reference ref(s, f);
        const std::vector<float> & used = n_ctx > 512 ? lng : sht;
        const std::vector<float> & other = n_ctx > 512 ? sht : lng;
        ref.freq_factors.assign(used.begin(), used.end());
        EXPECT_LT(max_abs_diff(got, ref.run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
        ref.freq_factors.assign(other.begin(), other.end());
        EXPECT_GT(max_abs_diff(got, ref.run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-3);
    }
}

// Size labels (read from the load's description, which comes before the weights: label rows hold
// no weights), and the load errors of the architectures of this group.
TEST(ArchLoads, LabelsAndErrorsAsOneTable) {
    model_dir dir;
    struct row {
        const char * what;
        std::function<void(arch_desc &)> shape;
        std::function<void(arch_fixture &)> extra;
        std::string label;   // empty: a load with weights that must fail with `error`
        std::string error;
    };
    auto tarn4_keys = [](arch_fixture & f) {
        f.w.add_u32("tarn4.expert_feed_forward_length", 16);
        f.w.add_u32("tarn4.interleave_moe_layer_step", 2);
    };
    const std::vector<row> rows = {
        {"32 layers, 49152 tokens", [](arch_desc & s) { s.n_layer = 32, s.n_vocab = 49152; }, nullptr, "3B", ""},
        {"32 layers, 32000 tokens", [](arch_desc & s) { s.n_layer = 32, s.n_vocab = 32000; }, nullptr, "7B", ""},
        {"32 layers, 128256 tokens", [](arch_desc & s) { s.n_layer = 32, s.n_vocab = 128256; }, nullptr, "8B", ""},
        {"8 experts, 40 layers",
         [](arch_desc & s) {
             s.n_layer = 40;
             s.n_expert = 8;
             s.n_expert_used = 2;
         },
         nullptr, "?B", ""},
        {"tarn4, 16 experts",
         [](arch_desc & s) {
             s.arch = "tarn4";
             s.n_expert = 16;
             s.n_expert_used = 1;
         },
         tarn4_keys, "17Bx16E (Scout)", ""},
        {"tarn4, 128 experts",
         [](arch_desc & s) {
             s.arch = "tarn4";
             s.n_expert = 128;
             s.n_expert_used = 1;
         },
         tarn4_keys, "17Bx128E (Maverick)", ""},
        {"tarn4 without experts, width 2048",
         [](arch_desc & s) {
             s.arch = "tarn4";
             s.n_embd = 2048;
         },
         tarn4_keys, "140M", ""},
        {"tarn4 without experts, width 4096",
         [](arch_desc & s) {
             s.arch = "tarn4";
             s.n_embd = 4096;
         },
         tarn4_keys, "360M", ""},
        {"rope dimensions other than the head size", nullptr,
         [](arch_fixture & f) { f.w.add_u32("tarn.rope.dimension_count", 4); }, "", "invalid n_rot: 4, expected 8"},
        {"tarn4 without experts", [](arch_desc & s) { s.arch = "tarn4"; }, tarn4_keys, "",
         "tarn4 model cannot have zero experts"},
        {"tarn4 with only next-token-prediction blocks",
         [](arch_desc & s) {
             s.arch = "tarn4";
             s.n_expert = 4;
             s.n_expert_used = 1;
         },
         [&](arch_fixture & f) {
             tarn4_keys(f);
             f.w.add_u32("tarn4.nextn_predict_layers", 2);
         },
         "", "tarn4 model needs at least one layer besides the next-token-prediction layers"},
        {"moshi head of 2051 rows over 2050 tokens",
         [](arch_desc & s) {
             s.arch = "moshi";
             s.n_vocab = 2050;
             s.n_out = 2051;
         },
         [](arch_fixture & f) { f.w.add_u32("moshi.attention.sliding_window", 16); }, "",
         "tensor 'output.weight' has invalid head size 2051 (vocab size 2050)"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_desc s;
        s.n_layer = 2;
        if (r.shape) {
            r.shape(s);
        }
        // label rows hold no weights
        arch_fixture f = r.label.empty() ? make_arch_fixture(s) : arch_fixture{};
        if (!r.label.empty()) {
            add_arch_keys(f.w, s);
        }
        if (r.extra) {
            r.extra(f);
        }
        const std::string path = dir.write(f.w, "load.nabf");
        tarn_log_capture log;
        arch_model_ptr model(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
        EXPECT_EQ(model, nullptr);
        if (!r.label.empty()) {
            EXPECT_TRUE(log.contains("model type            = " + r.label + "\n")) << r.label;
        } else {
            EXPECT_TRUE(log.contains(r.error)) << r.error;
        }
    }
}

// [top-k 5, dist] attached for backend sampling gives the sampled token of each step's output, the
// token the same chain picks on the CPU from the logits with the same seed.
TEST(ArchTarn, BackendSamplingMatchesCpuChain) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s;
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture(f, dir, "tarn");
    ASSERT_NE(model, nullptr);
    auto chain = [] {
        tarn_sampler * c = tarn_sampler_chain_init({true});
        tarn_sampler_chain_add(c, tarn_sampler_init_top_k(5));
        tarn_sampler_chain_add(c, tarn_sampler_init_dist(1234));
        return c;
    };
    tarn_sampler * backend = chain();
    tarn_sampler * cpu = chain();
    arch_context_ptr ctx = make_arch_context(model.get());
    arch_context_ptr plain = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(tarn_set_sampler(ctx.get(), 0, backend));
    // one output per sequence and step: a token at a time, as in generation
    for (size_t i = 0; i < TOKENS.size(); i++) {
        SCOPED_TRACE(i);
        const std::vector<int32_t> tok = {TOKENS[i]};
        const std::vector<int32_t> pos = {(int32_t) i};
        ASSERT_EQ(decode_rows(ctx.get(), tok, pos, {1}, 0).size(), 1u);
        const auto logits = decode_rows(plain.get(), tok, pos, {1}, s.n_vocab);
        ASSERT_EQ(logits.size(), 1u);
        std::vector<tarn_token_candidate> cand;
        for (uint32_t v = 0; v < s.n_vocab; v++) {
            cand.push_back({(tarn_token) v, logits[0][v], 0.0f});
        }
        tarn_candidate_array arr = {cand.data(), cand.size(), -1, false};
        tarn_sampler_apply(cpu, &arr);
        ASSERT_GE(arr.selected, 0);
        EXPECT_EQ(tarn_get_sampled_token_ith(ctx.get(), 0), arr.data[arr.selected].id);
    }
    ASSERT_TRUE(tarn_set_sampler(ctx.get(), 0, nullptr));
    tarn_sampler_free(backend);
    tarn_sampler_free(cpu);
}

// Flash attention left to the library ("auto", which the CPU takes) over f32 K and V rows, through
// the plain and the unified-rows attention, and a wide fixture of 8 query heads over 4 KV heads:
// each decodes, in one batch and in pieces, to the reference's logits.
TEST(ArchTarn, AutoFlashAttentionAndWideHeadsMatchReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * what;
        uint32_t n_embd, n_head, n_head_kv;
        int32_t fa;
        bool unified;
    };
    const int32_t AUTO = TARN_FLASH_ATTN_TYPE_AUTO;
    for (const row & r :
         {row{"auto, f32 rows", 32, 4, 2, AUTO, false}, row{"auto, f32 rows, unified", 32, 4, 2, AUTO, true},
          row{"width 256, 8 over 4 heads", 256, 8, 4, TARN_FLASH_ATTN_TYPE_DISABLED, false},
          row{"width 256, 8 over 4 heads, auto", 256, 8, 4, AUTO, false},
          row{"width 256, 8 over 4 heads, auto, unified", 256, 8, 4, AUTO, true}}) {
        SCOPED_TRACE(r.what);
        arch_desc s;
        s.n_embd = r.n_embd;
        s.n_head = r.n_head;
        s.n_head_kv = r.n_head_kv;
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_arch_fixture(f, dir, "tarn");
        ASSERT_NE(model, nullptr);
        arch_ctx_options o;
        o.flash_attn_type = r.fa;
        o.kv_unified = r.unified;
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        for (const std::vector<size_t> & sizes : {std::vector<size_t>{TOKENS.size()}, std::vector<size_t>{3, 1, 3}}) {
            arch_context_ptr ctx = make_arch_context(model.get(), o);
            ASSERT_NE(ctx, nullptr);
            const auto got = decode_rows(ctx.get(), TOKENS, {}, sizes, s.n_vocab);
            // the flash path holds K and V at half precision
            EXPECT_LT(max_abs_diff(got, ref.logits), r.fa == AUTO ? 2e-3 : 1e-4) << sizes.size();
        }
    }
}

}   // namespace tarn_tests

// "tarn4": the unroped layer's temperature at positions around 8191, sigmoid-routed interleaved
// experts with the shared expert, the choice of the twin graph and of the chunked and unroped layers.
namespace tarn4_tests {

namespace {

// A tarn4 spec: interleave step, expert count; the file without chunked attention.
arch_desc tarn4_spec(uint32_t moe_step, uint32_t n_expert) {
    arch_desc s;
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
    s.qk_norm = n_expert == 128 ? arch_desc::QK_NORM_NONE : arch_desc::QK_NORM_PLAIN;
    return s;
}

arch_fixture tarn4_fixture(const arch_desc & s, bool sliding_window_zero) {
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
        const arch_desc s = tarn4_spec(r.moe_step, r.n_expert);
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
        arch_desc flat = s;
        flat.temp_floor = 0;
        const arch_ref_out ref_flat = arch_reference(flat, f).run(tokens, pos);
        EXPECT_GT(max_abs_diff(got, ref_flat.logits), 1e-3);
    }
}

// Without the sliding-window key the chunked twin is chosen: 8192-token chunks, and layers
// 3, 7, ... attend globally without rope.
TEST(ArchTarn4, ChunkedTwinAndItsLayers) {
    model_dir dir;
    arch_desc s = tarn4_spec(2, 4);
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
    arch_desc s = tarn4_spec(2, 4);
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
        arch_desc unchunked = s;
        unchunked.chunk = 0;
        EXPECT_GT(max_abs_diff(got, arch_reference(unchunked, f).run(tokens, pos).logits), 1e-3);
        arch_desc flat = s;
        flat.temp_floor = 0;
        EXPECT_GT(max_abs_diff(got, arch_reference(flat, f).run(tokens, pos).logits), 1e-3);
    }
}

}   // namespace tarn4_tests
