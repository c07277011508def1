// codeshell, bloom, dbrx, arctic, afmoe, exaone, exaone4, ernie4_5 and ernie4_5-moe: every one
// against the scalar reference with batch-split invariance, each distinctive layer shape on its
// own, the layer patterns seen through the graph callback, and the load table.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// A spec and the keys the architecture needs beyond the common ones.
struct variant {
    arch_desc s;
    std::function<void(nabf_writer &)> keys;
};

// Keys of every variant of an architecture, then the variant's own.
void add_keys(nabf_writer & w, const arch_desc & s) {
    const std::string a = s.arch + ".";
    if (s.arch == "dbrx") {
        w.add_f32(a + "attention.clamp_kqv", s.clamp_kqv);
    } else if (s.arch == "afmoe") {
        w.add_u32(a + "attention.sliding_window", s.n_swa);
        w.add_u32(a + "leading_dense_block_count", s.n_dense_lead);
        w.add_u32(a + "expert_shared_count", s.n_ff_shexp / s.ff_exp());
        w.add_bool(a + "expert_weights_norm", s.moe_norm_w);
        if (s.freq_base_swa != 0.0f) {
            w.add_f32(a + "rope.freq_base_swa", s.freq_base_swa);
        }
    } else if (s.arch == "ernie4_5-moe") {
        w.add_u32(a + "interleave_moe_layer_step", s.moe_step);
        w.add_u32(a + "leading_dense_block_count", s.n_dense_lead);
    }
}

variant make_variant(const std::string & arch) {
    variant v;
    arch_desc & s = v.s;
    s.arch = arch;
    if (arch == "codeshell" || arch == "bloom") {
        s.layer_norm = true;
        s.norm_bias = true;
        s.gelu_ffn = true;
        s.gelu_half = true;
        s.ffn_bias = true;
        s.attn_out_bias = true;
    }
    if (arch == "codeshell") {
        s.neox = true;
        s.qkv_bias = true;
    } else if (arch == "bloom") {
        s.fused_qkv = true;
        s.rope_off.assign(s.n_layer, true);
        s.alibi_max = 8.0f;
        s.inp_norm = true;
    } else if (arch == "dbrx") {
        s.layer_norm = true;
        s.neox = true;
        s.fused_qkv = true;
        s.fused_qkv_bias = false;
        s.clamp_kqv = 8.0f;
        s.ffn_norm_name = "attn_output_norm";
        s.n_expert = 4;
        s.n_expert_used = 2;
    } else if (arch == "arctic") {
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.parallel_experts = true;
    } else if (arch == "afmoe") {
        s.n_layer = 4;
        s.embd_scale = true;
        s.head_gate = true;
        s.head_gate_elem = true;
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
        s.post_norms = true;
        s.neox = true;
        s.n_swa = 3;
        s.swa_layer = {true, true, true, false};
        s.no_rope_step = 4;
        s.freq_base_swa = 5000.0f;
        s.n_dense_lead = 1;
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.n_ff_exp = 16;
        s.n_ff_shexp = 16;
        s.shexp_plain = true;
        s.sel_bias = true;
        s.moe_gating = 2;
    } else if (arch == "exaone") {
        s.neox = true;
        s.rope_freqs = true;
    } else if (arch == "exaone4") {
        s.n_layer = 3;
        s.pre_norms = false;
        s.post_norms = true;
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
        s.neox = true;
    } else if (arch == "ernie4_5") {
        s.attn_out_bias = true;   // loaded, never applied
        s.ref_attn_out_bias = false;
    } else if (arch == "ernie4_5-moe") {
        s.n_layer = 4;
        s.n_expert = 4;
        s.n_expert_used = 2;
        s.n_ff_exp = 16;
        s.n_ff_shexp = 24;
        s.shexp_plain = true;
        s.sel_bias = true;
        s.moe_step = 2;
    }
    return v;
}

arch_fixture fixture_of(const variant & v) {
    arch_fixture f = make_arch_fixture(v.s);
    add_keys(f.w, v.s);
    if (v.keys) {
        v.keys(f.w);
    }
    return f;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

const std::vector<std::string> ARCHS = {"codeshell", "bloom",   "dbrx",     "arctic",      "afmoe",
                                        "exaone",    "exaone4", "ernie4_5", "ernie4_5-moe"};

// Largest |a - b| relative to the largest |b|.
double rel_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<double>> & b) {
    double mx = 0.0;
    for (const auto & r : b) {
        for (double x : r) {
            if (std::isfinite(x)) {
                mx = std::max(mx, std::fabs(x));
            }
        }
    }
    return max_abs_diff(a, b) / std::max(mx, 1e-30);
}

// Per node: its name, operation and, for the attention's soft-max, which mask it reads.
struct graph_log {
    std::set<std::string> names;
    std::map<std::string, int> ops;
    std::map<std::string, std::vector<int64_t>> shapes;
    std::map<std::string, const void *> masks;   // "kq_soft_max-<il>" -> its mask tensor
    std::set<std::string> watch;
    std::map<std::string, std::vector<float>> values;

    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * self = static_cast<graph_log *>(user_data);
        const std::string name = nabla_get_name(t);
        if (ask) {
            self->names.insert(name);
            for (int i = 0; i < NABLA_MAX_SRC && t->src[i] != nullptr; i++) {
                self->names.insert(nabla_get_name(t->src[i]));
            }
            self->ops[name] = (int) t->op;
            self->shapes[name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
            if (name.rfind("kq_soft_max-", 0) == 0) {
                self->masks[name] = t->src[1];
            }
            return self->watch.count(name) != 0;
        }
        if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            self->values[name] = v;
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

// Decodes the first n test tokens in one batch with the graph logged; false when it fails.
bool logged_decode(tarn_model * m, graph_log & log, size_t n, size_t width) {
    arch_context_ptr ctx = make_arch_context(m, log.options());
    if (ctx == nullptr) {
        return false;
    }
    const std::vector<int32_t> toks(TOKENS.begin(), TOKENS.begin() + n);
    return decode_rows(ctx.get(), toks, {}, {n}, width).size() == n;
}

std::string il_name(const char * base, uint32_t il) { return std::string(base) + "-" + std::to_string(il); }

}   // namespace

// Every architecture equals the reference; one micro-batch, 3 + 5 and single tokens agree.
TEST(ArchBloomToErnie, ReferenceAndBatchSplitInvariance) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const std::string & arch : ARCHS) {
        SCOPED_TRACE(arch);
        const variant v = make_variant(arch);
        const arch_fixture f = fixture_of(v);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch, &errors);
        ASSERT_NE(model, nullptr) << errors;
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, v.s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        for (const auto & r : rows) {
            for (float x : r) {
                ASSERT_TRUE(std::isfinite(x));
            }
        }
        const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(rel_diff(rows, ref.logits), 1e-4);
    }
}

// bloom: ALiBi of maximum 8 (also over six heads, whose slopes are not one geometric series), no
// position input, and the input norm named as a node of layer 0.
TEST(ArchBloomToErnie, BloomAlibiAndInputNorm) {
    real_kv_cache_class kv;
    model_dir dir;
    for (uint32_t n_head : {4u, 6u}) {
        SCOPED_TRACE(n_head);
        variant v = make_variant("bloom");
        v.s.n_head = n_head;
        v.s.n_head_kv = n_head / 2;
        v.s.n_embd = 8 * n_head;
        const arch_fixture f = fixture_of(v);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "bloom-" + std::to_string(n_head));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.f_max_alibi_bias, 8.0f);
        graph_log log;
        ASSERT_TRUE(logged_decode(m.get(), log, TOKENS.size(), v.s.n_vocab));
        EXPECT_EQ(log.names.count("inp_pos"), 0u);
        EXPECT_EQ(log.names.count("inp_norm-0"), 1u);
        EXPECT_EQ(log.names.count("inp_norm"), 0u);
        arch_context_ptr ctx = make_arch_context(m.get());
        const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
        const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(rel_diff(rows, ref.logits), 1e-4);
        // the same layer without ALiBi is a different model: the bias is really applied
        arch_desc plain = v.s;
        plain.alibi_max = 0.0f;
        EXPECT_GT(rel_diff(rows, arch_reference(plain, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-3);
    }
}

// dbrx: the fused projection clamped to [-8, 8] before the split (large projections make the
// clamp bite); router weights normalised and unscaled whatever the file's scale and norm keys say.
TEST(ArchBloomToErnie, DbrxClampAndRouterWeights) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("dbrx");
    v.s.weight_scale = 10.0f;
    v.keys = [](nabf_writer & w) {
        w.add_f32("dbrx.expert_weights_scale", 2.5f);
        w.add_bool("dbrx.expert_weights_norm", false);
    };
    const arch_fixture f = fixture_of(v);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dbrx-clamp");
    ASSERT_NE(m, nullptr);
    graph_log log;
    log.watch = {"wqkv-0", "wqkv_clamped-0"};
    ASSERT_TRUE(logged_decode(m.get(), log, TOKENS.size(), v.s.n_vocab));
    ASSERT_EQ(log.values.count("wqkv-0"), 1u);
    ASSERT_EQ(log.values.count("wqkv_clamped-0"), 1u);
    float raw = 0.0f, clamped = 0.0f;
    for (float x : log.values["wqkv-0"]) {
        raw = std::max(raw, std::fabs(x));
    }
    for (float x : log.values["wqkv_clamped-0"]) {
        clamped = std::max(clamped, std::fabs(x));
    }
    EXPECT_GT(raw, 8.0f);
    EXPECT_LE(clamped, 8.0f);
    EXPECT_EQ(log.names.count("ffn_moe_weights_scaled-0"), 0u);
    EXPECT_EQ(log.names.count("attn_out_norm-0"), 1u);
    arch_context_ptr ctx = make_arch_context(m.get());
    const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    const arch_ref_out ref = arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_LT(rel_diff(rows, ref.logits), 1e-4);

    // a zero limit adds no clamp
    variant off = make_variant("dbrx");
    off.s.clamp_kqv = 0.0f;
    arch_model_ptr m0 = load_arch_fixture_quiet(fixture_of(off), dir, "dbrx-noclamp");
    ASSERT_NE(m0, nullptr);
    graph_log log0;
    ASSERT_TRUE(logged_decode(m0.get(), log0, 3, off.s.n_vocab));
    EXPECT_EQ(log0.names.count("wqkv_clamped-0"), 0u);
    EXPECT_EQ(log0.names.count("wqkv-0"), 1u);
}

// arctic: with only the last token as output, the last layer's dense and expert branches both run
// on that one row, and the logits equal the reference's.
TEST(ArchBloomToErnie, ArcticBranchesOnTheOutputRows) {
    real_kv_cache_class kv;
    model_dir dir;
    const variant v = make_variant("arctic");
    const arch_fixture f = fixture_of(v);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "arctic-rows");
    ASSERT_NE(m, nullptr);
    graph_log log;
    arch_context_ptr ctx = make_arch_context(m.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    const size_t n = 6;
    const std::vector<int32_t> head(TOKENS.begin(), TOKENS.begin() + n);
    const std::vector<float> row = decode_last_row(ctx.get(), head, v.s.n_vocab);
    ASSERT_EQ(row.size(), (size_t) v.s.n_vocab);
    const arch_ref_out ref = arch_reference(v.s, f).run(head, positions_from(0, n));
    EXPECT_LT(rel_diff({row}, {ref.logits.back()}), 1e-4);
    const uint32_t last = v.s.n_layer - 1;
    for (const char * name : {"ffn_norm_exps", "ffn_moe_out", "ffn_norm", "l_out"}) {
        ASSERT_EQ(log.shapes.count(il_name(name, last)), 1u) << name;
        EXPECT_EQ(log.shapes[il_name(name, last)][1], 1) << name;
        EXPECT_EQ(log.shapes[il_name(name, 0)][1], (int64_t) n) << name;
    }
}

// exaone4's two layouts: 64 layers without window keys have a 4096 window, every fourth layer
// full and rope-less, and run over the window pair; 30 layers run every layer roped over one
// cache. The window key replaces the width in both; a per-layer window array sets both the window
// and the rope flags of the 64-layer form.
TEST(ArchBloomToErnie, Exaone4LayerPatterns) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        uint32_t n_layer;
        uint32_t window_key;   // 0: absent
        bool windowed;
        uint32_t n_swa;
        uint32_t period;   // layer il is full when il % period == period - 1 (4: the default pattern)
    };
    const row rows[] = {{64, 0, true, 4096, 4}, {64, 128, true, 128, 4}, {64, 0, true, 4096, 3},
                        {30, 0, false, 0, 4},   {30, 77, false, 77, 4},  {30, 0, false, 0, 3}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.n_layer) + " layers, key " + std::to_string(r.window_key));
        variant v = make_variant("exaone4");
        v.s.n_layer = r.n_layer;
        v.s.n_embd = 16;
        v.s.n_head = 2;
        v.s.n_head_kv = 1;
        v.s.n_ff = 16;
        v.s.n_vocab = 32;
        const uint32_t key = r.window_key;
        std::vector<bool> pattern(r.n_layer);
        for (uint32_t il = 0; il < r.n_layer; il++) {
            pattern[il] = il % r.period != r.period - 1;
        }
        const bool array = r.period != 4;
        v.keys = [key, pattern, array](nabf_writer & w) {
            if (key != 0) {
                w.add_u32("exaone4.attention.sliding_window", key);
            }
            if (array) {
                w.add_arr("exaone4.attention.sliding_window_pattern", pattern);
            }
        };
        arch_model_ptr m = load_arch_fixture_quiet(fixture_of(v), dir, "exaone4-" + std::to_string(&r - rows));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.n_swa, r.n_swa);
        EXPECT_EQ(m->hparams.swa_type, r.windowed ? TARN_SWA_TYPE_STANDARD : TARN_SWA_TYPE_NONE);
        graph_log log;
        ASSERT_TRUE(logged_decode(m.get(), log, 4, v.s.n_vocab));
        std::set<const void *> full_masks, swa_masks;
        for (uint32_t il = 0; il < r.n_layer; il++) {
            const bool full = r.windowed && !pattern[il];
            EXPECT_EQ(m->hparams.is_swa(il), r.windowed && !full) << il;
            EXPECT_EQ(m->hparams.has_rope(il), !full) << il;
            ASSERT_EQ(log.ops.count(il_name("Qcur", il)), 1u) << il;
            EXPECT_EQ(log.ops[il_name("Qcur", il)] == NABLA_OP_ROPE, !full) << il;
            EXPECT_EQ(log.ops[il_name("Kcur", il)] == NABLA_OP_ROPE, !full) << il;
            ASSERT_EQ(log.masks.count(il_name("kq_soft_max", il)), 1u) << il;
            (full || !r.windowed ? full_masks : swa_masks).insert(log.masks[il_name("kq_soft_max", il)]);
        }
        // the window pair: one mask for the full layers and another for the windowed ones
        EXPECT_EQ(full_masks.size(), 1u);
        EXPECT_EQ(swa_masks.size(), r.windowed ? 1u : 0u);
        if (r.windowed) {
            EXPECT_NE(*full_masks.begin(), *swa_masks.begin());
        }
    }
}

// exaone4 with 64 layers and a window of 3: the windowed layers see three positions, rope with the
// context's base, and the full ones see everything unroped; equal to the reference.
TEST(ArchBloomToErnie, Exaone4WindowedLayersMatchReference) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("exaone4");
    v.s.n_layer = 64;
    v.s.n_embd = 16;
    v.s.n_head = 2;
    v.s.n_head_kv = 1;
    v.s.n_ff = 16;
    v.s.n_swa = 3;
    v.s.rope_swa_only = true;
    v.s.swa_layer.resize(64);
    for (uint32_t il = 0; il < 64; il++) {
        v.s.swa_layer[il] = il % 4 != 3;
    }
    v.keys = [](nabf_writer & w) {
        w.add_u32("exaone4.attention.sliding_window", 3);
        w.add_f32("exaone4.rope.freq_base_swa", 500.0f);   // read, never reaching the rope
    };
    const arch_fixture f = fixture_of(v);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "exaone4-window");
    ASSERT_NE(m, nullptr);
    const auto rows = expect_split_invariant(m.get(), TOKENS, v.s.n_vocab);
    ASSERT_EQ(rows.size(), TOKENS.size());
    EXPECT_LT(rel_diff(rows, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// exaone4 next-token-prediction layers are counted and skipped: the trunk's logits are the
// reference's, as without them.
TEST(ArchBloomToErnie, Exaone4SkipsNextnLayers) {
    real_kv_cache_class kv;
    model_dir dir;
    const variant v = make_variant("exaone4");
    const arch_fixture f = make_nextn_fixture(v.s, 1);
    std::string errors;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "exaone4-nextn", &errors);
    ASSERT_NE(m, nullptr) << errors;
    EXPECT_EQ(m->hparams.n_layer(), v.s.n_layer);
    EXPECT_EQ(m->layers[v.s.n_layer].wo, nullptr);
    arch_context_ptr ctx = make_arch_context(m.get());
    const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    EXPECT_LT(rel_diff(rows, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// afmoe with 8 layers: 3 and 7 attend fully without rope, the others through the window with the
// window's rope base; the gate, the norms after both blocks and the experts match the reference,
// and the nodes carry the block's names.
TEST(ArchBloomToErnie, AfmoeEightLayers) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("afmoe");
    v.s.n_layer = 8;
    v.s.swa_layer.assign(8, true);
    v.s.swa_layer[3] = v.s.swa_layer[7] = false;
    const arch_fixture f = fixture_of(v);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "afmoe8");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hparams.expert_gating_func, (uint32_t) TARN_EXPERT_GATING_FUNC_SIGMOID);   // key absent
    graph_log log;
    ASSERT_TRUE(logged_decode(m.get(), log, TOKENS.size(), v.s.n_vocab));
    for (uint32_t il = 0; il < 8; il++) {
        const bool full = il == 3 || il == 7;
        EXPECT_EQ(m->hparams.is_swa(il), !full) << il;
        EXPECT_EQ(m->hparams.has_rope(il), !full) << il;
        EXPECT_EQ(log.ops[il_name("Qcur_rope", il)] == NABLA_OP_ROPE, !full) << il;
        EXPECT_EQ(log.ops[il_name("Kcur_rope", il)] == NABLA_OP_ROPE, !full) << il;
        for (const char * name : {"attn_gate_sig", "attn_gated", "attn_o_proj", "attn_post_norm", "ffn_post_norm"}) {
            EXPECT_EQ(log.names.count(il_name(name, il)), 1u) << name << il;
        }
        EXPECT_EQ(log.names.count(il_name("ffn_moe_out", il)), il == 0 ? 0u : 1u) << il;
        EXPECT_EQ(log.names.count(il_name("ffn_shexp", il)), il == 0 ? 0u : 1u) << il;
    }
    EXPECT_EQ(log.names.count("inp_embd_scaled"), 1u);
    const auto rows = expect_split_invariant(m.get(), TOKENS, v.s.n_vocab);
    EXPECT_LT(rel_diff(rows, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);

    // without shared experts the expert output keeps its own name and no "ffn_out" appears there
    variant plain = make_variant("afmoe");
    plain.s.n_ff_shexp = 0;
    plain.s.shexp_plain = false;
    plain.keys = [](nabf_writer & w) { w.add_u32("afmoe.expert_gating_func", 1); };
    plain.s.moe_gating = 1;
    const arch_fixture fp = fixture_of(plain);
    arch_model_ptr mp = load_arch_fixture_quiet(fp, dir, "afmoe-noshared");
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->layers[1].ffn_up_shexp, nullptr);
    graph_log logp;
    ASSERT_TRUE(logged_decode(mp.get(), logp, TOKENS.size(), plain.s.n_vocab));
    EXPECT_EQ(logp.names.count("ffn_moe_out-1"), 1u);
    EXPECT_EQ(logp.names.count("ffn_out-1"), 0u);
    EXPECT_EQ(logp.names.count("ffn_out-0"), 1u);   // the dense lead layer
    arch_context_ptr ctx = make_arch_context(mp.get());
    const auto rp = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, plain.s.n_vocab);
    EXPECT_LT(rel_diff(rp, arch_reference(plain.s, fp).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// ernie4_5-moe over 6 layers: with no dense lead and step 2 experts on 1, 3 and 5 only, with lead 1
// and step 1 on every layer but the first; the others dense; without a shared width no shared
// block; the reference agrees.
TEST(ArchBloomToErnie, Ernie45MoeExpertLayers) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const auto & lead_step : {std::pair<uint32_t, uint32_t>{0, 2}, {1, 1}}) {
        SCOPED_TRACE("lead " + std::to_string(lead_step.first) + ", step " + std::to_string(lead_step.second));
        variant v = make_variant("ernie4_5-moe");
        v.s.n_layer = 6;
        v.s.n_dense_lead = lead_step.first;
        v.s.moe_step = lead_step.second;
        v.s.n_ff_shexp = 0;
        v.s.shexp_plain = false;
        v.s.sel_bias = false;
        const arch_fixture f = fixture_of(v);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "ernie-step" + std::to_string(lead_step.second));
        ASSERT_NE(m, nullptr);
        graph_log log;
        ASSERT_TRUE(logged_decode(m.get(), log, TOKENS.size(), v.s.n_vocab));
        for (uint32_t il = 0; il < 6; il++) {
            const bool experts = lead_step.second == 2 ? il % 2 == 1 : il > 0;
            EXPECT_EQ(m->layers[il].ffn_gate_inp != nullptr, experts) << il;
            EXPECT_EQ(m->layers[il].ffn_gate != nullptr, !experts) << il;
            EXPECT_EQ(m->layers[il].ffn_up_shexp, nullptr) << il;
            EXPECT_EQ(log.names.count(il_name("ffn_moe_topk", il)), experts ? 1u : 0u) << il;
            EXPECT_EQ(log.names.count(il_name("ffn_shexp", il)), 0u) << il;
            EXPECT_EQ(log.names.count(il_name("attn_out", il)), 1u) << il;
            EXPECT_EQ(log.names.count(il_name("ffn_out", il)), 1u) << il;
        }
        arch_context_ptr ctx = make_arch_context(m.get());
        const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
        EXPECT_LT(rel_diff(rows, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }

    // ernie4_5 and paddleocr carrying expert keys read none of them and create no expert weight
    for (const char * arch : {"ernie4_5", "paddleocr"}) {
        SCOPED_TRACE(arch);
        arch_desc s;
        s.arch = arch;
        arch_fixture fd = make_arch_fixture(s);
        fd.w.add_u32(std::string(arch) + ".expert_count", 4);
        fd.w.add_u32(std::string(arch) + ".expert_used_count", 2);
        fd.w.add_u32(std::string(arch) + ".interleave_moe_layer_step", 0);
        std::string errors;
        arch_model_ptr md = load_arch_fixture_quiet(fd, dir, std::string("dense-") + arch, &errors);
        ASSERT_NE(md, nullptr) << errors;
        EXPECT_EQ(md->layers[1].ffn_gate_inp, nullptr);
        EXPECT_NE(md->layers[1].ffn_gate, nullptr);
    }
}

// codeshell without "token_embd" embeds the tokens with "output" (and equals the reference that
// does); one without "output" does not load.
TEST(ArchBloomToErnie, CodeshellEmbedsWithOutput) {
    real_kv_cache_class kv;
    model_dir dir;
    variant v = make_variant("codeshell");
    v.s.embd_from_output = true;
    const arch_fixture f = fixture_of(v);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "codeshell-noembd");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(nabla_get_name(m->tok_embd), "output.weight");
    arch_context_ptr ctx = make_arch_context(m.get());
    const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, v.s.n_vocab);
    EXPECT_LT(rel_diff(rows, arch_reference(v.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    for (bool with_embd : {true, false}) {
        variant t = make_variant("codeshell");
        t.s.tied_output = true;
        t.s.embd_from_output = !with_embd;
        EXPECT_EQ(load_arch_fixture_quiet(fixture_of(t), dir, "codeshell-nohead"), nullptr) << with_embd;
    }
}

// The load table: size labels, refusals with their texts, and files refused at load because they
// could not build a graph.
TEST(ArchBloomToErnie, LoadTable) {
    model_dir dir;
    struct row {
        const char * what;
        const char * arch;
        std::function<void(arch_desc &)> spec;
        std::function<void(nabf_writer &)> keys;
        const char * label;   // null: the load fails with `error`
        const char * error;
    };
    auto layers = [](uint32_t n) { return [n](arch_desc & s) { s.n_layer = n; }; };
    // per-layer experts-per-token counts: the expert keys written by hand
    auto four_layers = [](arch_desc & s) {
        s.write_moe_keys = false;
        s.n_layer = 4;
    };
    auto used_keys = [](const std::string & arch, std::vector<int32_t> used) {
        return [arch, used](nabf_writer & w) {
            w.add_u32(arch + ".expert_count", 4);
            w.add_arr(arch + ".expert_used_count", used);
            w.add_u32(arch + ".expert_feed_forward_length", 4);
        };
    };
    const row rows[] = {
        {"codeshell 42 layers", "codeshell", layers(42), nullptr, "7B", nullptr},
        {"bloom 24 layers", "bloom", layers(24), nullptr, "1B", nullptr},
        {"bloom 30 layers, other width", "bloom", layers(30), nullptr, "?B", nullptr},
        {"dbrx 40 layers", "dbrx", layers(40), nullptr, "16x12B", nullptr},
        {"dbrx without experts", "dbrx",
         [](arch_desc & s) {
             s.n_expert = 0;
             s.n_ff = 16;
         },
         nullptr, nullptr, "DBRX model cannot have zero experts"},
        {"arctic 128 experts, 35 layers", "arctic",
         [](arch_desc & s) {
             s.n_layer = 35;
             s.n_expert = 128;
         },
         nullptr, "10B+128x3.66B", nullptr},
        {"arctic 128 experts, 36 layers", "arctic",
         [](arch_desc & s) {
             s.n_layer = 36;
             s.n_expert = 128;
         },
         nullptr, "?B", nullptr},
        {"arctic 64 experts, 35 layers", "arctic",
         [](arch_desc & s) {
             s.n_layer = 35;
             s.n_expert = 64;
         },
         nullptr, "?B", nullptr},
        {"afmoe 32 layers", "afmoe", layers(32), nullptr, "26B", nullptr},
        {"afmoe without a window", "afmoe", [](arch_desc & s) { s.n_swa = 0; }, nullptr, nullptr,
         "afmoe needs afmoe.attention.sliding_window > 0"},
        {"afmoe gating 5", "afmoe", nullptr, [](nabf_writer & w) { w.add_u32("afmoe.expert_gating_func", 5); }, nullptr,
         "afmoe.expert_gating_func = 5 is not a gating function"},
        {"afmoe gating 4", "afmoe", nullptr, [](nabf_writer & w) { w.add_u32("afmoe.expert_gating_func", 4); }, "?B",
         nullptr},
        {"afmoe per-layer counts differ", "afmoe", four_layers, used_keys("afmoe", {2, 2, 1, 2}), nullptr,
         "afmoe.expert_used_count differs between layers"},
        {"exaone 32 layers", "exaone", layers(32), nullptr, "8B", nullptr},
        {"exaone4 30 layers", "exaone4", layers(30), nullptr, "1.2B", nullptr},
        {"exaone4 64 layers", "exaone4", layers(64), nullptr, "32B", nullptr},
        {"ernie4_5 18 layers", "ernie4_5", layers(18), nullptr, "0.3B", nullptr},
        {"ernie4_5-moe 28 layers", "ernie4_5-moe", layers(28), nullptr, "21B.A3B", nullptr},
        {"paddleocr 18 layers", "paddleocr", layers(18), nullptr, "0.3B", nullptr},
        {"ernie4_5-moe step 0", "ernie4_5-moe", [](arch_desc & s) { s.moe_step = 0; }, nullptr, nullptr,
         "Ernie 4.5 MoE requires n_moe_layer_step > 0"},
        {"ernie4_5-moe per-layer counts differ", "ernie4_5-moe", four_layers, used_keys("ernie4_5-moe", {2, 1, 2, 2}),
         nullptr, "ernie4_5-moe.expert_used_count differs between layers"},
        {"ernie4_5 sections of three", "ernie4_5", nullptr,
         [](nabf_writer & w) {
             w.add_arr("ernie4_5.rope.dimension_sections", std::vector<int32_t>{2, 1, 1});
         },
         nullptr, "key ernie4_5.rope.dimension_sections has wrong array length; expected 4, got 3"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        variant v = make_variant(r.arch);
        arch_desc & s = v.s;
        // small enough for long layer stacks
        s.n_embd = 8;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_ff = 4;
        s.n_vocab = 16;
        if (s.n_ff_exp != 0) {
            s.n_ff_exp = 4;
        }
        if (s.n_ff_shexp != 0) {
            s.n_ff_shexp = 4;
        }
        if (r.spec) {
            r.spec(s);
        }
        if (!s.rope_off.empty()) {
            s.rope_off.assign(s.n_layer, true);
        }
        if (s.n_swa != 0) {
            s.swa_layer.assign(s.n_layer, true);
        }
        arch_fixture f = make_arch_fixture(s);
        add_keys(f.w, s);
        if (r.keys) {
            r.keys(f.w);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "load-" + std::to_string(&r - rows), &errors);
        if (r.label != nullptr) {
            ASSERT_NE(m, nullptr) << errors;
            EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}

// The rope sections of the ernie loader: one value fills all four, an array gives each.
TEST(ArchBloomToErnie, ErnieRopeSections) {
    model_dir dir;
    for (bool scalar : {true, false}) {
        arch_desc s;
        s.arch = "ernie4_5";
        arch_fixture f = make_arch_fixture(s);
        if (scalar) {
            f.w.add_i32("ernie4_5.rope.dimension_sections", 3);
        } else {
            f.w.add_arr("ernie4_5.rope.dimension_sections", std::vector<int32_t>{4, 3, 2, 1});
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, scalar ? "sections-1" : "sections-4", &errors);
        ASSERT_NE(m, nullptr) << errors;
        const std::array<int32_t, 4> want =
            scalar ? std::array<int32_t, 4>{3, 3, 3, 3} : std::array<int32_t, 4>{4, 3, 2, 1};
        EXPECT_EQ(m->hparams.rope_sections, want);
    }
}
