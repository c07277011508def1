// Architecture tests of the deepseek family: deepseek and the latent-attention decoders, one
// section per architecture (or group of them); each section says what it checks and keeps its
// helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/diffusion/diffusion.h"
#include "models/encoders/encoders.h"
#include "models/rwkv/rwkv.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model-loader.h"
#include "loader/tarn-model.h"
#include "graph-builder-env.h"
#include "models/deepseek/deepseek.h"
#include "dsa-fixtures.h"
#include "models/tarn-arch-base.h"
#include "arch-split-check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

// The shared-expert decoders (deepseek, dots1, bailingmoe, bailingmoe2, exaone-moe) against the
// scalar reference, their load rules and graph details, the "clip" stub and the RWKV-7 reader.
namespace deepseek_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

// One dense lead layer, then 8 experts with 2 used and 32 shared-expert rows.
arch_desc shexp_spec(const std::string & arch) {
    arch_desc s;
    s.arch = arch;
    s.n_layer = 3;
    s.n_dense_lead = arch == "bailingmoe" ? 0 : 1;
    s.n_expert = 8;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 32;
    s.shexp_plain = true;
    s.moe_norm_w = false;
    if (arch == "dots1" || arch == "bailingmoe2" || arch == "exaone-moe") {
        s.neox = true;
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    }
    if (arch == "dots1") {
        s.n_head_kv = s.n_head;   // its K and V widths are those of Q
    }
    if (arch == "bailingmoe2") {
        s.n_head_kv = s.n_head;
        s.fused_qkv = true;
        s.fused_qkv_bias = false;
    }
    return s;
}

// The architecture's own keys; a negative gating kind leaves its key out.
void add_shexp_keys(arch_fixture & f, const arch_desc & s, int gating = 1) {
    const std::string & a = s.arch;
    f.w.add_u32(a + ".leading_dense_block_count", s.n_dense_lead);
    if (a == "bailingmoe2" || a == "exaone-moe") {
        // the shared width key is the whole shared block here
        f.w.add_u32(a + ".expert_shared_count", 1);
    } else {
        f.w.add_u32(a + ".expert_shared_count", s.n_ff_shexp / s.ff_exp());
    }
    if ((a == "dots1" || a == "bailingmoe2" || a == "exaone-moe") && gating >= 0) {
        f.w.add_u32(a + ".expert_gating_func", (uint32_t) gating);
    }
    if (a == "exaone-moe") {
        f.w.add_u32(a + ".attention.sliding_window", 128);
    }
}

arch_fixture shexp_fixture(const arch_desc & s) {
    arch_fixture f = make_arch_fixture(s);
    add_shexp_keys(f, s);
    return f;
}

// Largest |a - b| relative to the largest |b|.
double rel_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<double>> & b) {
    double mx = 0.0;
    for (const auto & r : b) {
        for (double v : r) {
            mx = std::max(mx, std::fabs(v));
        }
    }
    return max_abs_diff(a, b) / std::max(mx, 1e-30);
}

std::vector<std::vector<float>> decode_all(tarn_model * m, size_t width, const std::vector<size_t> & sizes,
                                           const arch_ctx_options & o = {}) {
    arch_context_ptr ctx = make_arch_context(m, o);
    if (!ctx) {
        return {};
    }
    return decode_rows(ctx.get(), TOKENS, {}, sizes, width);
}

struct name_log {
    std::set<std::string> names;
};

bool record_names(struct nabla_tensor * t, bool ask, void * user_data) {
    if (ask) {
        static_cast<name_log *>(user_data)->names.insert(nabla_get_name(t));
    }
    return false;
}

std::set<std::string> graph_names(tarn_model * m) {
    name_log log;
    arch_ctx_options o;
    o.cb_eval = record_names;
    o.cb_eval_user_data = &log;
    decode_all(m, 0, {TOKENS.size()}, o);
    return log.names;
}

}   // namespace

// Every member equals the scalar reference over 7 tokens, and split decodes agree.
TEST(ArchSharedExperts, MatchReference) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"deepseek", "dots1", "bailingmoe", "bailingmoe2", "exaone-moe"}) {
        SCOPED_TRACE(arch);
        const arch_desc s = shexp_spec(arch);
        const arch_fixture f = shexp_fixture(s);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, arch, &errors);
        ASSERT_NE(m, nullptr) << errors;
        const auto whole = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
        ASSERT_EQ(whole.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LE(rel_diff(whole, ref.logits), 1e-4);
        const auto split = decode_all(m.get(), s.n_vocab, {3, 4});
        EXPECT_LT(max_abs_diff(split, whole), 1e-4);
    }
}

// Without "output" deepseek uses the token embedding: equal to a copy holding it as "output".
TEST(ArchSharedExperts, DeepseekTiedOutput) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s = shexp_spec("deepseek");
    s.tied_output = true;
    arch_fixture tied = shexp_fixture(s);
    arch_model_ptr a = load_arch_fixture_quiet(tied, dir, "tied");
    ASSERT_NE(a, nullptr);
    tied.w.add_tensor_from_f32("output.weight", NABLA_TYPE_F32, {s.n_embd, s.n_vocab}, tied.at("token_embd.weight"));
    arch_model_ptr b = load_arch_fixture_quiet(tied, dir, "copy");
    ASSERT_NE(b, nullptr);
    const auto ra = decode_all(a.get(), s.n_vocab, {TOKENS.size()});
    const auto rb = decode_all(b.get(), s.n_vocab, {TOKENS.size()});
    ASSERT_EQ(ra.size(), TOKENS.size());
    EXPECT_EQ(max_abs_diff(ra, rb), 0.0);
    EXPECT_LE(rel_diff(ra, arch_reference(s, tied).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// The load rules of the group in one table: labels, refusals and their order, dense-only files.
TEST(ArchSharedExperts, LoadTable) {
    model_dir dir;
    struct row {
        const char * what;
        std::string arch;
        std::function<void(arch_desc &)> spec;
        std::function<void(nabf_writer &)> keys;
        int gating;
        const char * label;   // null: the load fails with `error`
        const char * error;
    };
    // the expert keys written by hand
    auto expert_keys = [](const std::string & a, uint32_t n_expert, std::vector<uint32_t> used) {
        return [a, n_expert, used](nabf_writer & k) {
            k.add_u32(a + ".expert_feed_forward_length", 16);
            if (n_expert != 0) {
                k.add_u32(a + ".expert_count", n_expert);
                k.add_arr(a + ".expert_used_count", used);
            }
        };
    };
    auto width = [](uint32_t w) {
        return [w](nabf_writer & k) { k.add_u32("deepseek.expert_feed_forward_length", w); };
    };
    auto dense = [](arch_desc & s) {
        s.n_dense_lead = s.n_layer;
        s.n_expert = 0;
    };
    auto no_keys = [](arch_desc & s) { s.write_moe_keys = false; };
    const row rows[] = {
        {"deepseek 1408", "deepseek", dense, width(1408), 1, "16B", nullptr},
        {"deepseek 1792", "deepseek", dense, width(1792), 1, "20B", nullptr},
        {"deepseek other", "deepseek", dense, width(1000), 1, "?B", nullptr},
        {"no experts at all", "deepseek", no_keys, expert_keys("deepseek", 0, {}), 1, nullptr, "n_expert must be > 0"},
        {"bailingmoe2 pair first", "bailingmoe2",
         [](arch_desc & s) {
             s.n_dense_lead = s.n_layer;
             s.write_moe_keys = false;
         },
         expert_keys("bailingmoe2", 0, {}), 1, nullptr, "n_expert must be > 0 for bailingmoe2"},
        {"dots1 without gating", "dots1", nullptr, nullptr, -1, nullptr, "dots1.expert_gating_func"},
        {"bailingmoe2 gating 5", "bailingmoe2", nullptr, nullptr, 5, nullptr, "bailingmoe2.expert_gating_func"},
        {"differing used counts", "deepseek", no_keys, expert_keys("deepseek", 8, {2, 2, 1}), 1, nullptr,
         "deepseek.expert_used_count"},
        {"dots1 62 layers", "dots1", [](arch_desc & s) { s.n_layer = 62; }, nullptr, 1, "142B", nullptr},
        {"bailingmoe 28 layers", "bailingmoe", [](arch_desc & s) { s.n_layer = 28; }, nullptr, 1, "16B", nullptr},
        {"bailingmoe2 20 layers", "bailingmoe2", [](arch_desc & s) { s.n_layer = 20; }, nullptr, 1, "16B.A1B", nullptr},
        {"exaone-moe 32 layers", "exaone-moe", [](arch_desc & s) { s.n_layer = 32; }, nullptr, 1, "30B.A3B", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_desc s = shexp_spec(r.arch);
        if (r.spec) {
            r.spec(s);
        }
        arch_fixture f = make_arch_fixture(s);
        if (r.keys) {
            r.keys(f.w);
        }
        add_shexp_keys(f, s, r.gating);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, std::string("load-") + std::to_string(&r - rows), &errors);
        if (r.label != nullptr) {
            ASSERT_NE(m, nullptr) << errors;
            EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
            if (std::string(r.error) == "n_expert must be > 0") {
                EXPECT_EQ(errors.find("n_expert_used must be > 0"), std::string::npos);
            }
        }
    }
}

// All-dense deepseek loads without experts; bailingmoe ignores its dense-lead key.
TEST(ArchSharedExperts, DenseLeadRules) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        arch_desc s = shexp_spec("deepseek");
        s.n_dense_lead = s.n_layer;
        s.n_expert = 0;
        arch_fixture f = shexp_fixture(s);
        f.w.add_u32("deepseek.expert_feed_forward_length", 16);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dense");
        ASSERT_NE(m, nullptr);
        const auto got = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
        EXPECT_LE(rel_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
    {
        arch_desc s = shexp_spec("bailingmoe");
        s.n_dense_lead = 1;   // written to the file, yet every layer has experts
        arch_desc file = s;
        file.n_dense_lead = 0;
        arch_fixture f = make_arch_fixture(file);
        add_shexp_keys(f, s);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "bailing-lead");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.n_layer_dense_lead, 1u);
        EXPECT_NE(m->layers[0].ffn_gate_inp, nullptr);
        const auto got = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
        EXPECT_LE(rel_diff(got, arch_reference(file, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
}

// exaone-moe with 8 layers: 3 and 7 are full-attention layers without rope, the rest windowed
// with rope; it equals the reference that leaves those two unroped.
TEST(ArchSharedExperts, ExaoneMoeFullLayersHaveNoRope) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s = shexp_spec("exaone-moe");
    s.n_layer = 8;
    s.rope_off = {false, false, false, true, false, false, false, true};
    const arch_fixture f = shexp_fixture(s);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "exaone8");
    ASSERT_NE(m, nullptr);
    for (uint32_t il = 0; il < 8; il++) {
        const bool full = il == 3 || il == 7;
        EXPECT_EQ(m->hparams.is_swa(il), !full) << il;
        EXPECT_EQ(m->hparams.has_rope(il), !full) << il;
    }
    EXPECT_EQ(m->layers[0].ffn_gate_inp, nullptr);   // the dense lead layer has no router
    const auto got = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
    EXPECT_LE(rel_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// expert_weights_scale 0 and 1 add no scaling node, another value does; dots1 without a
// selection bias selects on the plain probabilities.
TEST(ArchSharedExperts, GraphDetails) {
    real_kv_cache_class kv;
    model_dir dir;
    for (float scale : {0.0f, 1.0f, 2.5f}) {
        SCOPED_TRACE(scale);
        const arch_desc s = shexp_spec("deepseek");
        arch_fixture f = shexp_fixture(s);
        f.w.add_f32("deepseek.expert_weights_scale", scale);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "scale");
        ASSERT_NE(m, nullptr);
        const std::set<std::string> names = graph_names(m.get());
        EXPECT_TRUE(names.count("ffn_moe_out-1"));
        EXPECT_TRUE(names.count("ffn_shexp-1"));
        EXPECT_EQ(names.count("ffn_moe_weights_scaled-1"), scale == 2.5f ? 1u : 0u);
    }
    const arch_desc s = shexp_spec("dots1");
    arch_model_ptr m = load_arch_fixture_quiet(shexp_fixture(s), dir, "dots1-nobias");
    ASSERT_NE(m, nullptr);
    const std::set<std::string> names = graph_names(m.get());
    EXPECT_TRUE(names.count("ffn_moe_topk-1"));
    EXPECT_EQ(names.count("ffn_moe_probs_biased-1"), 0u);
}

// The "clip" stub ends the program in each slot.
TEST(ArchFrameDeathTest, ClipSlots) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tarn_model_clip clip(tarn_model_default_params());
    nabf_context * meta = nabf_init_empty();
    nabf_set_val_str(meta, "general.architecture", "clip");
    tarn_model_loader ml(meta, nullptr, nullptr, "", {}, nullptr, 0, true, true, false, nullptr, nullptr);
    EXPECT_DEATH(clip.load_arch_hparams(ml), "CLIP is a quant-only stub; load_arch_hparams should not be called");
    EXPECT_DEATH(clip.load_arch_tensors(ml), "CLIP is a quant-only stub; load_arch_tensors should not be called");
    llm_graph_params params;
    EXPECT_DEATH(clip.build_graph(params),
                 "CLIP has no inference graph via tarn_model dispatch; runtime lives in tools/mtmd");
    nabf_free(meta);
}

// The RWKV-7 reader: size labels by (layers, width), an unlabelled pair, the token-shift default.
TEST(ArchRwkv7Reader, LabelsAndDefaults) {
    model_dir dir;
    struct row {
        uint32_t n_layer, n_embd;
        const char * label;
        int shift;   // -1: key absent
    };
    const row rows[] = {{12, 768, "190M", -1},
                        {24, 2048, "1.5B", 1},
                        {32, 4096, "7B", -1},
                        {61, 4096, "14B", -1},
                        {24, 4096, "?B", -1}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.n_layer) + "x" + std::to_string(r.n_embd));
        nabf_writer w;
        w.add_str("general.architecture", "rwkv7");
        w.add_u32("rwkv7.wkv.head_size", 64);
        w.add_u32("rwkv7.attention.decay_lora_rank", 8);
        w.add_u32("rwkv7.attention.iclr_lora_rank", 8);
        w.add_u32("rwkv7.attention.value_residual_mix_lora_rank", 8);
        if (r.shift >= 0) {
            w.add_u32("rwkv7.token_shift_count", (uint32_t) r.shift);
        }
        const std::string path = dir.write(w, "rwkv7.nabf");
        tarn_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, 0, false, true, false, nullptr, nullptr);
        tarn_model_dream holder(tarn_model_default_params());
        holder.hparams.n_layer_all = r.n_layer;
        holder.hparams.n_embd = r.n_embd;
        tarn_load_rwkv7_hparams(holder, ml);
        EXPECT_STREQ(tarn_model_type_name(holder.type), r.label);
        EXPECT_EQ(holder.hparams.token_shift_count, r.shift >= 0 ? (uint32_t) r.shift : 2u);
        EXPECT_EQ(holder.hparams.wkv_head_size, 64u);
        EXPECT_EQ(holder.hparams.n_lora_gate, 0u);
    }
    // a required rank missing fails with the reader's text
    nabf_writer w;
    w.add_str("general.architecture", "rwkv7");
    w.add_u32("rwkv7.wkv.head_size", 64);
    const std::string path = dir.write(w, "rwkv7-short.nabf");
    tarn_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, 0, false, true, false, nullptr, nullptr);
    tarn_model_dream holder(tarn_model_default_params());
    try {
        tarn_load_rwkv7_hparams(holder, ml);
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("rwkv7.attention.decay_lora_rank"), std::string::npos) << e.what();
    }
}

}   // namespace deepseek_tests

// The latent-attention decoders (deepseek2, mistral4, deepseek2-ocr): absorbed and expanded forms
// agree, micro-batch splits and output selection do not change results, next-n rows, the
// attention scale, the load rules, and dream's bidirectional graph.
namespace deepseek2_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

arch_model_ptr load_writer(const nabf_writer & w, const model_dir & dir, const std::string & name,
                           std::string * log = nullptr) {
    tarn_log_capture quiet;
    const std::string path = dir.write(w, name + ".nabf");
    arch_model_ptr m(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    if (log != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *log += l;
        }
    }
    return m;
}

std::vector<std::vector<float>> decode_all(tarn_model * m, const std::vector<size_t> & sizes, size_t width = 64) {
    arch_context_ptr ctx = make_arch_context(m);
    if (!ctx) {
        return {};
    }
    return decode_rows(ctx.get(), TOKENS, {}, sizes, width);
}

struct shape_log {
    std::map<std::string, int64_t> rows;
};

bool record_rows(struct nabla_tensor * t, bool ask, void * user_data) {
    if (ask) {
        static_cast<shape_log *>(user_data)->rows[nabla_get_name(t)] = t->ne[1];
    }
    return false;
}

// Decodes TOKENS in one batch with only the last token flagged; its logits (empty on failure).
std::vector<float> decode_last(tarn_context * ctx, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, i + 1 == TOKENS.size());
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    const float * r = tarn_get_logits_ith(ctx, (int32_t) TOKENS.size() - 1);
    return r != nullptr ? std::vector<float>(r, r + width) : std::vector<float>();
}

}   // namespace

// Absorbed and expanded forms of one model give the same logits; 7 at once, 3 + 4 and single
// tokens agree; mistral4 runs the same graph.
TEST(ArchLatentAttention, FormsAndSplitsAgree) {
    real_kv_cache_class kv;
    model_dir dir;
    std::vector<std::vector<float>> first;
    for (const char * arch : {"deepseek2", "mistral4"}) {
        for (bool absorbed : {false, true}) {
            SCOPED_TRACE(std::string(arch) + (absorbed ? " absorbed" : " plain"));
            mla_spec s;
            s.arch = arch;
            s.absorbed = absorbed;
            std::string log;
            arch_model_ptr m = load_writer(make_mla_file(s), dir, "mla", &log);
            ASSERT_NE(m, nullptr) << log;
            EXPECT_EQ(m->hparams.is_mla(), absorbed);
            const auto whole = decode_all(m.get(), {7});
            ASSERT_EQ(whole.size(), TOKENS.size());
            for (const auto & r : whole) {
                for (float v : r) {
                    ASSERT_TRUE(std::isfinite(v));
                }
            }
            EXPECT_GT(max_abs_diff({whole[0]}, {whole[1]}), 1e-3);   // not a constant output
            EXPECT_LT(max_abs_diff(decode_all(m.get(), {3, 4}), whole), 1e-4);
            EXPECT_LT(max_abs_diff(decode_all(m.get(), {1, 1, 1, 1, 1, 1, 1}), whole), 1e-4);
            if (first.empty()) {
                first = whole;
            } else {
                EXPECT_LT(max_abs_diff(whole, first), 1e-4);
            }
        }
    }
}

// Both forms, with and without the query rank, equal the scalar reference of the expanded model.
TEST(ArchLatentAttention, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    for (uint32_t n_lora_q : {16u, 0u}) {
        for (bool absorbed : {false, true}) {
            SCOPED_TRACE(std::to_string(n_lora_q) + (absorbed ? " absorbed" : " plain"));
            mla_spec s;
            s.n_layer = 3;
            s.n_lora_q = n_lora_q;
            s.absorbed = absorbed;
            if (n_lora_q == 0) {
                s.n_layer = 26;   // a lite model: no rank key needed
            }
            const arch_fixture f = make_mla_fixture(s);
            std::string log;
            arch_model_ptr m = load_writer(f.w, dir, "mla-ref", &log);
            ASSERT_NE(m, nullptr) << log;
            const auto got = decode_all(m.get(), {7});
            EXPECT_LT(max_abs_diff(got, mla_reference(s, f, TOKENS)), 1e-4);
        }
    }
}

// Only the last row flagged equals that row of the full output; with next-n output unmasked,
// "h_nextn" keeps a row per token and "result_norm" one per output.
TEST(ArchLatentAttention, OutputRowsAndNextnRows) {
    real_kv_cache_class kv;
    model_dir dir;
    for (bool absorbed : {false, true}) {
        SCOPED_TRACE(absorbed);
        mla_spec s;
        s.absorbed = absorbed;
        arch_model_ptr m = load_writer(make_mla_file(s), dir, "mla-rows");
        ASSERT_NE(m, nullptr);
        const auto full = decode_all(m.get(), {7});
        ASSERT_EQ(full.size(), TOKENS.size());
        for (int masked = -1; masked <= 1; masked++) {
            SCOPED_TRACE(masked);
            shape_log rows;
            arch_ctx_options o;
            o.cb_eval = record_rows;
            o.cb_eval_user_data = &rows;
            arch_context_ptr ctx = make_arch_context(m.get(), o);
            ASSERT_NE(ctx, nullptr);
            if (masked >= 0) {
                tarn_set_embeddings_nextn(ctx.get(), true, masked == 1);
            }
            const std::vector<float> last = decode_last(ctx.get(), s.n_vocab);
            ASSERT_EQ(last.size(), (size_t) s.n_vocab);
            EXPECT_LT(max_abs_diff({last}, {full.back()}), 1e-4);
            const int64_t h_rows = masked == 0 ? (int64_t) TOKENS.size() : 1;
            EXPECT_EQ(rows.rows["result_norm"], 1);
            if (masked == 0) {
                EXPECT_EQ(rows.rows["h_nextn"], h_rows);
            }
            EXPECT_EQ(rows.rows["result_output"], 1);
        }
    }
}

// kq_scale = mscale² / sqrt(key width) with mscale from the frequency scale and the stored (×10)
// YaRN log multiplier.
TEST(ArchLatentAttention, KqScaleGoldenValues) {
    model_dir dir;
    for (bool with_key : {false, true}) {
        mla_spec s;
        nabf_writer w = make_mla_file(s);
        if (with_key) {
            w.add_f32("deepseek2.rope.scaling.yarn_log_multiplier", 0.0707f);
        }
        arch_model_ptr m = load_writer(w, dir, "mla-yarn");
        ASSERT_NE(m, nullptr);
        EXPECT_NEAR(m->hparams.rope_yarn_log_mul, with_key ? 0.707f : 0.0f, 1e-6);
        EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(m->hparams, 1.0f, 1.0f), 0.25, 1e-7);
        EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(m->hparams, 0.25f, 1.0f),
                    with_key ? 0.39076729963010093 : 0.32411924819517657, 1e-6);
        EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(m->hparams, 1.0f, 2.0f), 1.0, 1e-6);
    }
}

// Load rules: lite files use attn_q; 47 layers with 154880 tokens and no gating key route with
// sigmoid (other vocabularies softmax); labels; plain products warn once about scales.
TEST(ArchLatentAttention, LoadRules) {
    model_dir dir;
    {
        mla_spec s;
        s.n_layer = 26;
        s.n_lora_q = 0;
        std::string log;
        arch_model_ptr m = load_writer(make_mla_file(s), dir, "lite", &log);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_EQ(m->hparams.n_lora_q, 0u);
        EXPECT_NE(m->layers[0].wq, nullptr);
        EXPECT_EQ(m->hparams.expert_gating_func, (uint32_t) TARN_EXPERT_GATING_FUNC_SOFTMAX);
    }
    {
        mla_spec s;
        s.n_layer = 28;   // not lite: the rank key is required
        s.n_lora_q = 0;
        std::string log;
        EXPECT_EQ(load_writer(make_mla_file(s), dir, "not-lite", &log), nullptr);
        EXPECT_NE(log.find("deepseek2.attention.q_lora_rank"), std::string::npos) << log;
    }
    for (uint32_t n_vocab : {154880u, 154881u}) {
        mla_spec s;
        s.n_layer = 47;
        nabf_writer w = make_mla_file(s);
        w.add_u32("deepseek2.vocab_size", n_vocab);
        std::string log;
        arch_model_ptr m = load_writer(w, dir, "glm-like", &log);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_EQ(m->hparams.expert_gating_func,
                  (uint32_t) (n_vocab == 154880u ? TARN_EXPERT_GATING_FUNC_SIGMOID : TARN_EXPERT_GATING_FUNC_SOFTMAX));
        EXPECT_STREQ(tarn_model_type_name(m->type), "30B.A3B");
    }
    {
        mla_spec s;
        nabf_writer w = make_mla_file(s);
        w.add_tensor_from_f32("blk.0.attn_q_a.scale", NABLA_TYPE_F32, {1}, {2.0f});
        w.add_tensor_from_f32("blk.1.attn_q_b.scale", NABLA_TYPE_F32, {1}, {2.0f});
        std::string log;
        arch_model_ptr m = load_writer(w, dir, "scaled", &log);
        ASSERT_NE(m, nullptr) << log;
        size_t n = 0;
        for (size_t at = log.find("per-weight scales"); at != std::string::npos;
             at = log.find("per-weight scales", at + 1)) {
            n++;
        }
        EXPECT_EQ(n, 1u);
        // the scale is not applied: same logits as the unscaled file
        real_kv_cache_class kv;
        arch_model_ptr plain = load_writer(make_mla_file(s), dir, "unscaled");
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(max_abs_diff(decode_all(m.get(), {7}), decode_all(plain.get(), {7})), 0.0);
    }
}

// deepseek2-ocr: full Q/K/V heads with NeoX rope over the whole head, dense lead and shared
// experts; equal to the scalar reference.
TEST(ArchLatentAttention, OcrMatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc s;
    s.arch = "deepseek2-ocr";
    s.n_layer = 3;
    s.n_head_kv = s.n_head;
    s.neox = true;
    s.n_dense_lead = 1;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 16;
    s.shexp_plain = true;
    s.moe_norm_w = false;
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("deepseek2-ocr.leading_dense_block_count", 1);
    f.w.add_u32("deepseek2-ocr.expert_shared_count", 1);
    std::string log;
    arch_model_ptr m = load_writer(f.w, dir, "ocr", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto got = decode_all(m.get(), {7});
    ASSERT_EQ(got.size(), TOKENS.size());
    const auto ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_LT(max_abs_diff(got, ref.logits), 1e-4);
    EXPECT_LT(max_abs_diff(decode_all(m.get(), {3, 4}), got), 1e-4);
}

// dream attends both ways without a cache: the reference over the whole micro-batch, and the
// first token's output changes with the last token.
TEST(ArchDream, BidirectionalOverTheMicroBatch) {
    model_dir dir;
    arch_desc s;
    s.arch = "dream";
    s.neox = true;
    s.qkv_bias = true;
    s.causal = false;
    s.tied_output = true;
    const arch_fixture f = make_arch_fixture(s);
    std::string log;
    arch_model_ptr m = load_writer(f.w, dir, "dream", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_FALSE(m->hparams.causal_attn);
    std::vector<int32_t> other = TOKENS;
    other.back() = 61;
    std::vector<std::vector<float>> got[2];
    for (int k = 0; k < 2; k++) {
        arch_context_ptr ctx = make_arch_context(m.get());
        ASSERT_NE(ctx, nullptr);
        const std::vector<int32_t> & toks = k == 0 ? TOKENS : other;
        got[k] = decode_rows(ctx.get(), toks, {}, {toks.size()}, s.n_vocab);
        ASSERT_EQ(got[k].size(), toks.size());
        const arch_ref_out ref = arch_reference(s, f).run(toks, positions_from(0, toks.size()));
        EXPECT_LT(max_abs_diff(got[k], ref.logits), 1e-4);
    }
    EXPECT_GT(max_abs_diff({got[0][0]}, {got[1][0]}), 1e-4);
}

// Graph type 3 (next-n): mistral4 and deepseek2-ocr build their ordinary graphs (which, with no
// memory here, stop at their KV-cache requirement); deepseek2 builds its next-n head, which a
// file without next-n layers refuses.
TEST(ArchLatentAttention, NextnGraphTypeDispatch) {
    model_dir dir;
    struct row {
        const char * arch;
        const char * expect;
    };
    for (const row & r : {row{"mistral4", "KV cache"}, row{"deepseek2-ocr", "KV cache"},
                          row{"deepseek2", "GLM4 MTP requires n_layer_nextn > 0"}}) {
        SCOPED_TRACE(r.arch);
        arch_model_ptr m;
        if (std::string(r.arch) == "deepseek2-ocr") {
            arch_desc s;
            s.arch = r.arch;
            s.n_head_kv = s.n_head;
            s.n_dense_lead = s.n_layer;
            arch_fixture f = make_arch_fixture(s);
            f.w.add_u32("deepseek2-ocr.leading_dense_block_count", s.n_layer);
            f.w.add_u32("deepseek2-ocr.expert_feed_forward_length", 16);
            f.w.add_u32("deepseek2-ocr.expert_shared_count", 1);
            m = load_writer(f.w, dir, "ocr-type3");
        } else {
            mla_spec s;
            s.arch = r.arch;
            m = load_writer(make_mla_file(s), dir, "type3");
        }
        ASSERT_NE(m, nullptr);
        const auto * slots = dynamic_cast<const tarn_arch_graph_slots *>(m.get());
        ASSERT_NE(slots, nullptr);
        graph_builder_env env;
        env.params.model = m.get();
        env.params.gtype = LLM_GRAPH_TYPE_MTP;
        env.params.cparams.yarn_ext_factor = 0.0f;
        env.params.cparams.rope_freq_base = 10000.0f;
        env.params.cparams.rope_freq_scale = 1.0f;
        env.res.reset();
        std::string what;
        try {
            slots->build_graph(env.params);
        } catch (const std::exception & e) {
            what = e.what();
        }
        EXPECT_NE(what.find(r.expect), std::string::npos) << what;
    }
}

namespace {

arch_context_ptr make_typed_context(tarn_model * model, int32_t ctx_type) {
    arch_ctx_options o;
    o.ctx_type = ctx_type;
    return make_arch_context(model, o);
}

}   // namespace

// The next-n head fed the trunk's "h_nextn" rows equals the scalar head, with the layer's own
// token embedding, head norm and head, and without them (token_embd, output_norm, output).
TEST(ArchLatentAttention, NextnHeadEqualsScalarHead) {
    real_kv_cache_class kv;
    model_dir dir;
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own embeddings, head norm and head" : "the trunk's embeddings, norm and output");
        mla_spec s;
        s.n_nextn = 1;
        arch_fixture f = make_mla_fixture(s);
        const int64_t E = s.n_embd;
        const std::string nx = "blk." + std::to_string(s.n_layer) + ".nextn.";
        if (own) {
            add_arch_weight(f, nx + "embed_tokens.weight", {E, s.n_vocab}, 1.0f, 0.0f, 41);
            add_arch_weight(f, nx + "shared_head_norm.weight", {E}, 0.25f, 1.0f, 42);
            add_arch_weight(f, nx + "shared_head_head.weight", {E, s.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f, 43);
        }
        arch_model_ptr model = load_arch_fixture_nextn(f, dir, own ? "ds2-head-own" : "ds2-head");
        ASSERT_NE(model, nullptr);

        arch_context_ptr trunk = make_typed_context(model.get(), TARN_CONTEXT_TYPE_DEFAULT);
        ASSERT_NE(trunk, nullptr);
        tarn_set_embeddings_nextn(trunk.get(), true, false);
        ASSERT_EQ(decode_rows(trunk.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        const float * hs = tarn_get_embeddings_nextn(trunk.get());
        ASSERT_NE(hs, nullptr);
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            h.emplace_back(hs + t * E, hs + (t + 1) * E);
        }

        std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
        next.push_back(11);
        arch_context_ptr mtp = make_typed_context(model.get(), TARN_CONTEXT_TYPE_MTP);
        ASSERT_NE(mtp, nullptr);
        const std::vector<std::vector<float>> got = decode_mtp_rows(mtp.get(), next, h, s.n_vocab);
        ASSERT_EQ(got.size(), next.size());
        EXPECT_LT(max_abs_diff(got, mla_nextn_head_reference(s, f, next, h)), 1e-4);
    }
}

// Two next-n layers cannot make a next-n context; the trunk still runs.
TEST(ArchLatentAttention, NextnHeadSingleBlockOnly) {
    real_kv_cache_class kv;
    model_dir dir;
    mla_spec s;
    s.n_nextn = 2;
    arch_model_ptr model = load_arch_fixture_nextn(make_mla_fixture(s), dir, "ds2-two-heads");
    ASSERT_NE(model, nullptr);
    std::string log;
    {
        tarn_log_capture cap;
        EXPECT_EQ(make_typed_context(model.get(), TARN_CONTEXT_TYPE_MTP), nullptr);
        for (const std::string & l : cap.lines()) {
            log += l;
        }
    }
    EXPECT_NE(log.find("GLM4 MTP currently only supports a single MTP block"), std::string::npos) << log;
    EXPECT_NE(make_typed_context(model.get(), TARN_CONTEXT_TYPE_DEFAULT), nullptr);
}

}   // namespace deepseek2_tests

// deepseek32 against double-precision references: with a top-k covering every cached cell it is
// deepseek2 on the same weights; with top-k 2 each token attends exactly to the cells a scalar
// lightning indexer picks (indexer rope on pairs half the rotation apart, its keys rotated by the
// cache); the next-n head and the load refusals. Micro-batch splits do not change the results.
namespace deepseek32_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};
const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

dsa_spec ds32(uint32_t n_layer, uint32_t top_k) {
    dsa_spec d;
    d.mla.arch = "deepseek32";
    d.mla.n_layer = n_layer;
    d.top_k = top_k;
    d.idx_neox = true;
    d.idx_norm_eps = 1e-6f;   // fixed by the architecture, whatever the file says
    d.idx_head = 64;          // the indexer cache rotates its keys in blocks of 64
    return d;
}

std::vector<std::vector<float>> decode_split(tarn_model * m, const std::vector<size_t> & sizes, size_t width) {
    return decode_fresh(m, TOKENS, sizes, width);
}

}   // namespace

// A top-k at least the number of cached cells selects everything: deepseek32 gives deepseek2's
// logits on the same weights (and the expanded latent-attention reference), however split.
TEST(ArchDeepseek32, FullSelectionEqualsDeepseek2) {
    model_dir dir;
    const dsa_spec d = ds32(3, 64);
    const arch_fixture f = make_dsa_fixture(d);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "ds32-full", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_TRUE(m->is_dsa());
    mla_spec plain = d.mla;
    plain.arch = "deepseek2";
    const arch_fixture f2 = make_mla_fixture(plain);
    arch_model_ptr m2 = load_arch_fixture_quiet(f2, dir, "ds2-same", &log);
    ASSERT_NE(m2, nullptr) << log;
    const auto dense = decode_split(m2.get(), {7}, d.mla.n_vocab);
    ASSERT_EQ(dense.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(dense, mla_reference(plain, f2, TOKENS)), 1e-4);
    for (const auto & sizes : SPLITS) {
        SCOPED_TRACE(sizes.size());
        EXPECT_LT(max_abs_diff(decode_split(m.get(), sizes, d.mla.n_vocab), dense), 1e-4);
    }
}

// With top-k 2 each token attends exactly to the two cells the scalar indexer scores highest: the
// graph's "top_k" rows of the first layer are those cells and the logits are the sparse reference's,
// which differ from the dense ones.
TEST(ArchDeepseek32, TopKAttendsToTheIndexersPicks) {
    model_dir dir;
    const dsa_spec d = ds32(3, 2);
    const arch_fixture f = make_dsa_fixture(d);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "ds32-top2", &log);
    ASSERT_NE(m, nullptr) << log;
    std::vector<std::vector<std::vector<size_t>>> picks;
    expect_dsa_matches_reference(m.get(), d, f, TOKENS, SPLITS, &picks);

    arch_name_log names;
    names.watch = {"top_k-0"};
    arch_context_ptr ctx = make_arch_context(m.get(), names.options());
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, d.mla.n_vocab).size(), TOKENS.size());
    ASSERT_EQ(names.values.count("top_k-0"), 1u);
    const std::vector<float> & top = names.values["top_k-0"];
    ASSERT_EQ(top.size(), 2 * TOKENS.size());
    for (size_t t = 0; t < TOKENS.size(); t++) {
        std::vector<size_t> got = {(size_t) top[2 * t], (size_t) top[2 * t + 1]};
        std::sort(got.begin(), got.end());
        std::vector<size_t> expect = picks[0][t];
        if (t == 0) {
            // one open cell: the other pick is a masked one, which the attention ignores
            EXPECT_TRUE(got[0] == 0 || got[1] == 0) << t;
            continue;
        }
        EXPECT_EQ(got, expect) << t;
    }
}

// The next-n layer runs dense latent attention (no indexer) over its own cache: it equals the
// scalar head fed the trunk's "h_nextn" rows.
TEST(ArchDeepseek32, NextnHead) {
    model_dir dir;
    dsa_spec d = ds32(2, 2);
    d.mla.n_nextn = 1;
    const arch_fixture f = make_dsa_fixture(d, true);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ds32-nextn", &log, true);
    ASSERT_NE(model, nullptr) << log;
    expect_nextn_head_matches_reference(model.get(), d.mla, f, TOKENS, 11);
}

// Files the class refuses, with their messages.
TEST(ArchDeepseek32, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        dsa_spec d;
        const char * message;
    };
    std::vector<row> rows;
    {
        dsa_spec d = ds32(2, 2);
        d.mla.absorbed = false;   // no latent widths in the file
        rows.push_back({"not MLA", d, "DEEPSEEK32 architecture requires MLA"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.top_k_key = false;
        rows.push_back({"no top-k key", d, "key not found in model"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.gating_key = false;
        rows.push_back({"no gating key", d, "key not found in model"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.mla.n_rot = 72;
        d.mla.nope = 4;
        rows.push_back({"rope wider than the indexer key", d, "hparams.n_rot() <= n_embd_indexer_head"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.idx_head = 12;
        rows.push_back({"indexer key narrower than a rotation block", d, "is not a multiple of 64"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(r.d), dir, "ds32-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

}   // namespace deepseek32_tests

// minicpm3 against a double-precision reference (low-rank query and key/value, the query rotated
// after its unrotated part, fixed multipliers), and minicpm's multiplier defaults and overrides on
// Granite's graph.
namespace minicpm3_tests {

namespace {

using vecd = std::vector<double>;

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

mla_spec minicpm3_spec() {
    mla_spec s;
    s.arch = "minicpm3";
    s.absorbed = false;
    s.n_layer = 3;
    s.n_dense_lead = 3;   // every layer dense
    s.n_expert = 0;
    s.n_expert_used = 0;
    return s;
}

// Rotates the n values at v in NeoX pairs (i, i + n/2) for position p.
void rope_neox(double * v, size_t n, int32_t p) {
    for (size_t i = 0; i < n / 2; i++) {
        const double th = (double) p * std::pow(10000.0, -2.0 * (double) i / (double) n);
        const double a = v[i], b = v[i + n / 2];
        v[i] = a * std::cos(th) - b * std::sin(th);
        v[i + n / 2] = a * std::sin(th) + b * std::cos(th);
    }
}

// The whole minicpm3 decoder over one sequence at positions 0.. in double precision: logits per token.
std::vector<vecd> minicpm3_reference(const mla_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, K = s.nope + s.n_rot, L = s.n_lora_kv;
    const size_t V = s.v_head, row = s.nope + s.v_head;
    const double r = 1.4 / std::sqrt((double) s.n_layer);
    auto silu = [](double x) { return x / (1.0 + std::exp(-x)); };
    std::vector<vecd> x(n, vecd(E));
    for (size_t t = 0; t < n; t++) {
        for (size_t k = 0; k < E; k++) {
            x[t][k] = 12.0 * f.at("token_embd.weight")[(size_t) tokens[t] * E + k];
        }
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n, vecd(H * K)), v(n, vecd(H * V));
        for (size_t t = 0; t < n; t++) {
            const vecd h = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q_b.weight"), ref_rms_norm(ref_matvec(f.at(p + "attn_q_a.weight"), h),
                                                                        f.at(p + "attn_q_a_norm.weight"), s.eps));
            vecd c = ref_matvec(f.at(p + "attn_kv_a_mqa.weight"), h);
            const vecd lat = ref_rms_norm(vecd(c.begin(), c.begin() + L), f.at(p + "attn_kv_a_norm.weight"), s.eps);
            rope_neox(&c[L], s.n_rot, (int32_t) t);
            const vecd e = ref_matvec(f.at(p + "attn_kv_b.weight"), lat);
            for (size_t hh = 0; hh < H; hh++) {
                rope_neox(&q[t][hh * K + s.nope], s.n_rot, (int32_t) t);
                for (size_t i = 0; i < s.nope; i++) {
                    k[t][hh * K + i] = e[hh * row + i];
                }
                for (size_t i = 0; i < s.n_rot; i++) {
                    k[t][hh * K + s.nope + i] = c[L + i];
                }
                for (size_t j = 0; j < V; j++) {
                    v[t][hh * V + j] = e[hh * row + s.nope + j];
                }
            }
        }
        std::vector<vecd> next(n);
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_causal_attention(q, k, v, t, H, K, V);
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd inp(E);
            for (size_t c = 0; c < E; c++) {
                inp[c] = r * o[c] + x[t][c];
            }
            const vecd h = ref_rms_norm(inp, f.at(p + "ffn_norm.weight"), s.eps);
            vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), h);
            for (size_t i = 0; i < g.size(); i++) {
                g[i] = silu(g[i]) * u[i];
            }
            const vecd d = ref_matvec(f.at(p + "ffn_down.weight"), g);
            next[t].resize(E);
            for (size_t c = 0; c < E; c++) {
                next[t][c] = r * d[c] + inp[c];
            }
        }
        x = next;
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        vecd h = ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps);
        for (double & e : h) {
            e *= 256.0 / (double) E;
        }
        logits.push_back(ref_matvec(f.at("output.weight"), h));
    }
    return logits;
}

}   // namespace

// One batch, split batches and token-by-token decoding all match the reference; the compressed
// key/value product keeps its callback name as spelled.
TEST(ArchMinicpm3, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    const mla_spec s = minicpm3_spec();
    const arch_fixture f = make_mla_fixture(s);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "minicpm3", &log);
    ASSERT_NE(model, nullptr) << log;
    const std::vector<vecd> ref = minicpm3_reference(s, f, TOKENS);
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (const auto & split : splits) {
        SCOPED_TRACE(split.size());
        arch_name_log names;
        arch_context_ptr ctx = make_arch_context(model.get(), names.options());
        ASSERT_NE(ctx, nullptr);
        const auto rows = decode_rows(ctx.get(), TOKENS, {}, split, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, ref), 2e-4);
        EXPECT_EQ(names.names.count("kv_pe_compresseed-0"), 1u);
        EXPECT_EQ(names.names.count("lmhead_scaling"), 1u);
        EXPECT_EQ(names.names.count("inp_scaled"), 1u);
    }
}

// The query rope starts after the unrotated part: at position 0 nothing turns, and at position 5
// the first nope values of every head leave the rotated query ("q_states") as they entered.
TEST(ArchMinicpm3, QueryRopeSkipsUnrotatedPart) {
    real_kv_cache_class kv;
    model_dir dir;
    const mla_spec s = minicpm3_spec();
    const arch_fixture f = make_mla_fixture(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "minicpm3-rope");
    ASSERT_NE(model, nullptr);
    arch_name_log names;
    names.watch = {"q-0", "q_states-0"};
    arch_context_ptr ctx = make_arch_context(model.get(), names.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), {4, 22, 9, 31, 0, 57}, {}, {6}, s.n_vocab).size(), 6u);
    const std::vector<float> & q = names.values["q-0"];
    const std::vector<float> & qr = names.values["q_states-0"];
    const size_t K = s.nope + s.n_rot;
    ASSERT_EQ(q.size(), 6 * s.n_head * K);
    ASSERT_EQ(qr.size(), q.size());
    size_t turned = 0;
    for (size_t t : {0, 5}) {
        for (size_t h = 0; h < s.n_head; h++) {
            for (size_t i = 0; i < K; i++) {
                const size_t at = (t * s.n_head + h) * K + i;
                if (t == 0 || i < s.nope) {
                    EXPECT_EQ(qr[at], q[at]) << t << " " << h << " " << i;
                } else {
                    turned += qr[at] != q[at];
                }
            }
        }
    }
    EXPECT_GT(turned, s.n_head * s.n_rot / 2);
}

namespace {

struct minicpm_row {
    const char * what;
    float embedding;   // 0: key absent
    float residual;
    float logit;
};

}   // namespace

// minicpm: without the keys embedding 12, residual 1.4/sqrt(n_layer) and logit divisor 256/n_embd;
// each key present replaces only its own value; the logits follow Granite's graph with those values.
TEST(ArchMinicpm, ScaleDefaultsAndOverrides) {
    real_kv_cache_class kv;
    model_dir dir;
    const minicpm_row rows[] = {
        {"defaults", 0.0f, 0.0f, 0.0f}, {"embedding", 2.0f, 0.0f, 0.0f}, {"residual", 0.0f, 0.5f, 0.0f},
        {"logit", 0.0f, 0.0f, 3.0f},    {"all", 1.5f, 0.25f, 0.5f},
    };
    for (const minicpm_row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_desc s;
        s.arch = "minicpm";
        s.n_layer = 3;
        const float def_res = 1.4f / std::sqrt(3.0f);
        const float def_logit = 256.0f / (float) s.n_embd;
        s.embd_mult = r.embedding != 0.0f ? r.embedding : 12.0f;
        s.residual_mult = r.residual != 0.0f ? r.residual : def_res;
        s.logit_div = r.logit != 0.0f ? r.logit : def_logit;
        arch_fixture f = make_arch_fixture(s);
        if (r.embedding != 0.0f) {
            f.w.add_f32("minicpm.embedding_scale", r.embedding);
        }
        if (r.residual != 0.0f) {
            f.w.add_f32("minicpm.residual_scale", r.residual);
        }
        if (r.logit != 0.0f) {
            f.w.add_f32("minicpm.logit_scale", r.logit);
        }
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "minicpm", &log);
        ASSERT_NE(model, nullptr) << log;
        EXPECT_FLOAT_EQ(model->hparams.f_embedding_scale, s.embd_mult);
        EXPECT_FLOAT_EQ(model->hparams.f_residual_scale, s.residual_mult);
        EXPECT_FLOAT_EQ(model->hparams.f_logit_scale, s.logit_div);
        EXPECT_TRUE(model->hparams.rope_finetuned);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto rows_out = decode_rows(ctx.get(), TOKENS, {}, {3, 5}, s.n_vocab);
        EXPECT_LT(max_abs_diff(rows_out, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  2e-4);
    }
}

// Size labels by layer count for both architectures.
TEST(ArchMinicpm, SizeLabels) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        uint32_t n_layer;
        const char * label;
    };
    for (const row & r : {row{40, "2B"}, row{52, "1B"}, row{3, "?B"}}) {
        arch_desc s;
        s.arch = "minicpm";
        s.n_layer = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(s), dir, "minicpm-label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label) << r.n_layer;
    }
    for (const row & r : {row{62, "4B"}, row{3, "?B"}}) {
        mla_spec s = minicpm3_spec();
        s.n_layer = r.n_layer;
        s.n_dense_lead = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        arch_model_ptr model = load_arch_fixture_quiet(make_mla_fixture(s), dir, "minicpm3-label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label) << r.n_layer;
    }
}

}   // namespace minicpm3_tests

// plm: keys and values expanded per head from a normed KV latent plus one shared rotary key part,
// queries rotated only in their last n_rot values, a squared-ReLU block and the token table as the
// head, against a scalar reference; batch splits, the ignored "output" weight, names and labels.
namespace plm_tests {

namespace {

using vecd = std::vector<double>;

struct plm_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_layer = 2;
    uint32_t hk = 12;   // nope 8 + rot 4
    uint32_t hv = 8;
    uint32_t n_rot = 4;
    uint32_t n_lora_kv = 6;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    bool output_weight = false;   // a stray "output" weight in the file
    float eps = 1e-5f;
    uint32_t nope() const { return hk - n_rot; }
};

arch_fixture plm_file(const plm_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "plm";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head);
    w.add_u32(a + ".attention.key_length", s.hk);
    w.add_u32(a + ".attention.value_length", s.hv);
    w.add_u32(a + ".rope.dimension_count", s.n_rot);
    w.add_u32(a + ".attention.kv_lora_rank", s.n_lora_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, nh = s.n_head, L = s.n_lora_kv, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    if (s.output_weight) {
        add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_q.weight", {E, nh * s.hk}, ie, 0.0f, seed + 1);
        add_arch_weight(f, p + "attn_kv_a_mqa.weight", {E, L + s.n_rot}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_kv_a_norm.weight", {L}, 0.25f, 1.0f, seed + 3);
        add_arch_weight(f, p + "attn_kv_b.weight", {L, nh * (s.nope() + s.hv)}, 1.0f / std::sqrt((float) L), 0.0f,
                        seed + 4);
        add_arch_weight(f, p + "attn_output.weight", {nh * s.hv, E}, 1.0f / std::sqrt((float) (nh * s.hv)), 0.0f,
                        seed + 5);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 7);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 8);
    }
    return f;
}

std::vector<vecd> ref_plm(const plm_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, nh = s.n_head, hk = s.hk, hv = s.hv, rot = s.n_rot, nope = s.nope(),
                 L = s.n_lora_kv;
    std::vector<int32_t> pos(n);
    std::vector<vecd> x(n);
    const std::vector<float> & te = f.at("token_embd.weight");
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        x[t] = vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n, vecd(nh * hk)), v(n, vecd(nh * hv));
        for (size_t t = 0; t < n; t++) {
            const vecd u = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), u);
            for (size_t h = 0; h < nh; h++) {
                ref_rope(&q[t][h * hk + nope], rot, pos[t], 10000.0, false);
            }
            const vecd kvpe = ref_matvec(f.at(p + "attn_kv_a_mqa.weight"), u);
            vecd kpe(kvpe.begin() + (long) L, kvpe.end());
            ref_rope(kpe.data(), rot, pos[t], 10000.0, false);
            const vecd kvc =
                ref_rms_norm(vecd(kvpe.begin(), kvpe.begin() + (long) L), f.at(p + "attn_kv_a_norm.weight"), s.eps);
            const vecd kv = ref_matvec(f.at(p + "attn_kv_b.weight"), kvc);
            for (size_t h = 0; h < nh; h++) {
                for (size_t i = 0; i < nope; i++) {
                    k[t][h * hk + i] = kv[h * (nope + hv) + i];
                }
                for (size_t i = 0; i < rot; i++) {
                    k[t][h * hk + nope + i] = kpe[i];
                }
                for (size_t i = 0; i < hv; i++) {
                    v[t][h * hv + i] = kv[h * (nope + hv) + nope + i];
                }
            }
        }
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_gqa_attention(q, k, v, pos, t, nh, nh, hk, hv, 1.0 / std::sqrt((double) hk));
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            vecd up = ref_matvec(f.at(p + "ffn_up.weight"), ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps));
            for (double & e : up) {
                e = e > 0.0 ? e * e : 0.0;
            }
            const vecd y = ref_matvec(f.at(p + "ffn_down.weight"), up);
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(te, ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// With and without a stray "output" weight the head is the token table; logits equal the
// reference and are split-invariant; the latent projection keeps its name as spelled.
TEST(ArchPlm, ReferenceTiedHeadAndNames) {
    model_dir dir;
    for (bool stray : {false, true}) {
        SCOPED_TRACE(stray);
        plm_spec s;
        s.output_weight = stray;
        const arch_fixture f = plm_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, stray ? "plm-output" : "plm");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output->data, model->tok_embd->data);
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_plm(s, f, TOKENS)), 1e-4);
    }
    plm_spec s;
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(plm_file(s), dir, "plm-names");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    for (const char * name : {"kv_pe_compresseed-0", "kv_pe_compresseed-1", "k_states-0", "q_states-1", "v_states-0"}) {
        EXPECT_TRUE(log.saw(name)) << name;
    }
}

// 32 layers are labelled 1.8B, 33 (like any other count) ?B.
TEST(ArchPlm, SizeLabels) {
    model_dir dir;
    const std::pair<uint32_t, const char *> cases[] = {{32, "1.8B"}, {33, "?B"}, {2, "?B"}};
    for (const auto & c : cases) {
        plm_spec s;
        s.n_layer = c.first;
        s.n_embd = 8;
        s.n_ff = 8;
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(plm_file(s), dir, "plm-" + std::to_string(c.first));
        ASSERT_NE(model, nullptr) << c.first;
        EXPECT_EQ(model->type, tarn_model_type_code(c.second)) << c.first;
    }
}

}   // namespace plm_tests
