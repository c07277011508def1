// Architecture tests of the hunyuan family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "models/hunyuan/hunyuan.h"
#include "hy-v4-fixtures.h"
#include "hy-v4-flash-fixtures.h"
#include "context/tarn-context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

// The Hunyuan decoders (hunyuan-moe, hunyuan-dense, hunyuan_vl) against the scalar reference with
// batch splits, the context shift over keys stored after the weighted key norm, and the rope base
// scaled by the NTK alpha.
namespace hunyuan_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};
const char * const ARCHS[] = {"hunyuan-moe", "hunyuan-dense", "hunyuan_vl"};

arch_desc hunyuan_spec(const std::string & arch) {
    arch_desc s;
    s.arch = arch;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD;   // per head, weighted, after rope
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
        const arch_desc s = hunyuan_spec(arch);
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
        arch_desc s = hunyuan_spec(arch);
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
        arch_desc s = hunyuan_spec("hunyuan_vl");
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
        arch_desc s = hunyuan_spec(arch);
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
        arch_desc s = hunyuan_spec(r.arch);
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

}   // namespace hunyuan_tests

// hy_v3: per-head Q/K norms before rope, dense or expert blocks per layer (experts with a
// selection bias named without suffix and an always-on shared expert), the next-n hidden state of
// the trunk and the MTP graph of each next-n layer, against the scalar reference; files holding
// only next-n layers; load refusals and the MTP graph's preconditions.
namespace hy_v3_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};
constexpr uint32_t N_TRUNK = 3;

// Three trunk layers: 0 and 2 dense, 1 with experts; next-n layer 3 has experts, 4 is dense.
arch_desc hy_spec(int gating) {
    arch_desc s;
    s.arch = "hy_v3";
    s.n_layer = N_TRUNK;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 24;
    s.moe_step = 2;
    s.shexp_plain = true;
    s.sel_bias = true;
    s.sel_bias_name = "exp_probs_b";
    s.moe_gating = gating;
    s.moe_norm_w = true;
    return s;
}

// A file of the trunk `s` describes and n_nextn next-n layers; the last next-n layer carries its own
// token embeddings and head. `gating_key` 0 leaves the gating key out. Weights whose name `drop`
// accepts are left out of the file (their shapes taken from the complete file).
arch_fixture hy_file(const arch_desc & s, uint32_t n_nextn, int gating_key,
                     const std::function<bool(const std::string &)> & drop = nullptr, bool fuse_gate_up = false) {
    arch_fixture f = make_nextn_fixture(s, n_nextn);
    auto keys = [&](nabf_writer & w) {
        w.add_bool("hy_v3.expert_weights_norm", true);
        if (gating_key != 0) {
            w.add_u32("hy_v3.expert_gating_func", (uint32_t) gating_key);
        }
    };
    keys(f.w);
    const int64_t E = s.n_embd;
    if (n_nextn != 0) {
        const std::string p = "blk." + std::to_string(s.n_layer + n_nextn - 1) + ".nextn.";
        add_arch_weight(f, p + "embed_tokens.weight", {E, s.n_vocab}, 1.0f, 0.0f, 301);
        add_arch_weight(f, p + "shared_head_head.weight", {E, s.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f, 302);
    }
    if (!drop && !fuse_gate_up) {
        return f;
    }
    model_dir dir;
    arch_model_ptr whole = load_arch_fixture_quiet(f, dir, "hy-whole", nullptr, true);
    if (whole == nullptr) {
        throw std::runtime_error("the complete hy_v3 file does not load");
    }
    arch_desc all = s;
    all.n_layer = s.n_layer + n_nextn;
    arch_fixture g;
    add_arch_keys(g.w, all);
    g.w.add_u32("hy_v3.nextn_predict_layers", n_nextn);
    keys(g.w);
    auto ends_with = [](const std::string & n, const std::string & tail) {
        return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const auto & [name, v] : f.weights) {
        if (drop && drop(name)) {
            continue;
        }
        if (fuse_gate_up && (ends_with(name, ".ffn_gate_exps.weight") || ends_with(name, ".ffn_up_exps.weight"))) {
            g.weights[name] = v;   // the reference still reads them apart
            continue;
        }
        const nabla_tensor * t = tarn_model_get_tensor(whole.get(), name.c_str());
        if (t == nullptr) {
            throw std::runtime_error("no tensor " + name);
        }
        std::vector<int64_t> ne(t->ne, t->ne + nabla_n_dims(t));
        g.w.add_tensor_f32(name, ne, v);
        g.weights[name] = v;
    }
    // one fused weight per expert layer: each expert's gate rows, then its up rows
    for (uint32_t il = 0; fuse_gate_up && il < all.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<float> * gate = f.find(p + "ffn_gate_exps.weight");
        if (gate == nullptr) {
            continue;
        }
        const std::vector<float> & up = f.at(p + "ffn_up_exps.weight");
        const size_t rows = (size_t) s.ff_exp() * s.n_embd;
        std::vector<float> fused;
        for (size_t e = 0; e < s.n_expert; e++) {
            fused.insert(fused.end(), gate->begin() + (long) (e * rows), gate->begin() + (long) ((e + 1) * rows));
            fused.insert(fused.end(), up.begin() + (long) (e * rows), up.begin() + (long) ((e + 1) * rows));
        }
        g.w.add_tensor_f32(p + "ffn_gate_up_exps.weight", {(int64_t) s.n_embd, 2 * (int64_t) s.ff_exp(), s.n_expert},
                           fused);
    }
    return g;
}

bool is_trunk_layer(const std::string & name) {
    for (uint32_t il = 0; il < N_TRUNK; il++) {
        if (name.rfind("blk." + std::to_string(il) + ".", 0) == 0) {
            return true;
        }
    }
    return false;
}

// The scalar next-n head of layer il: its input projection, the layer, the head norm and head.
void mtp_reference(const arch_desc & s, const arch_fixture & f, uint32_t il, const std::vector<int32_t> & tokens,
                   const std::vector<std::vector<float>> & h, std::vector<std::vector<double>> & logits,
                   std::vector<std::vector<double>> & h_next) {
    const std::string p = "blk." + std::to_string(il) + ".nextn.";
    const bool own = f.find(p + "embed_tokens.weight") != nullptr;
    arch_desc all = s;
    all.n_layer = il + 1;
    std::vector<std::vector<double>> x =
        ref_mtp_input(f, (int) il, own ? p + "embed_tokens.weight" : "token_embd.weight", tokens, h, s.eps);
    x = arch_reference(all, f).run_layer(il, x, positions_from(0, tokens.size()));
    logits.clear();
    h_next.clear();
    for (const auto & row : x) {
        h_next.push_back(ref_rms_norm(row, f.at(p + "shared_head_norm.weight"), s.eps));
        logits.push_back(ref_matvec(f.at(own ? p + "shared_head_head.weight" : "output.weight"), h_next.back()));
    }
}

// The next-n rows and logits of an MTP context decoding tokens with the hidden rows h.
void mtp_rows(tarn_model * model, uint32_t offset, const arch_desc & s, const std::vector<int32_t> & tokens,
              const std::vector<std::vector<float>> & h, std::vector<std::vector<float>> & logits,
              std::vector<std::vector<float>> & h_next) {
    arch_ctx_options o;
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    arch_context_ptr mtp = make_arch_context(model, o);
    ASSERT_NE(mtp, nullptr);
    tarn_set_nextn_layer_offset(mtp.get(), (int32_t) offset);
    tarn_set_embeddings_nextn(mtp.get(), true, false);
    logits = decode_mtp_rows(mtp.get(), tokens, h, s.n_vocab);
    ASSERT_EQ(logits.size(), tokens.size());
    h_next.clear();
    for (size_t t = 0; t < tokens.size(); t++) {
        const float * r = tarn_get_embeddings_nextn_ith(mtp.get(), (int32_t) t);
        ASSERT_NE(r, nullptr) << t;
        h_next.emplace_back(r, r + s.n_embd);
    }
}

// Every token's next-n row of a trunk decode of TOKENS in one batch (all outputs).
std::vector<std::vector<float>> trunk_nextn_rows(tarn_model * model, size_t E) {
    arch_context_ptr ctx = make_arch_context(model);
    if (ctx == nullptr) {
        return {};
    }
    tarn_set_embeddings_nextn(ctx.get(), true, false);
    if (decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, 1).size() != TOKENS.size()) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        const float * r = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
        if (r == nullptr) {
            return {};
        }
        rows.emplace_back(r, r + E);
    }
    return rows;
}

std::string captured(const tarn_log_capture & cap) {
    std::string all;
    for (const std::string & l : cap.lines()) {
        all += l;
    }
    return all;
}

}   // namespace

// The trunk equals the reference however the tokens are split (sigmoid gating without the key,
// softmax with 1), and so do both next-n layers' MTP graphs fed the trunk's next-n rows: the
// expert layer with token_embd and output, the dense one with its own embeddings and head.
TEST(ArchHyV3, TrunkAndMtpEqualReference) {
    real_kv_cache_class kv;
    model_dir dir;
    for (int gating_key : {0, 1}) {
        SCOPED_TRACE("gating key " + std::to_string(gating_key));
        const arch_desc s = hy_spec(gating_key == 0 ? 2 : 1);
        const arch_fixture f = hy_file(s, 2, gating_key);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "hy", nullptr, true);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.expert_gating_func, gating_key == 0 ? 2u : 1u);
        const auto * hy = static_cast<const tarn_model_hy_v3 *>(model.get());
        for (uint32_t il = 0; il < 5; il++) {
            const bool moe = il == 1 || il == 3;
            EXPECT_EQ(model->layers[il].ffn_gate_inp != nullptr, moe) << il;
            EXPECT_EQ(hy->exp_probs_b[il] != nullptr, moe) << il;
            if (moe) {
                EXPECT_STREQ(nabla_get_name(hy->exp_probs_b[il]),
                             ("blk." + std::to_string(il) + ".exp_probs_b").c_str());
            }
        }
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        for (const auto & split : splits) {
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, split, s.n_vocab), ref.logits), 2e-4)
                << split.size();
        }
        const std::vector<std::vector<float>> h = trunk_nextn_rows(model.get(), s.n_embd);
        ASSERT_EQ(h.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(h, ref.embd), 2e-4);

        // the head reads token t + 1 with the trunk's row of token t
        const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
        const std::vector<std::vector<float>> hin(h.begin(), h.end() - 1);
        for (uint32_t offset : {0u, 1u}) {
            SCOPED_TRACE("offset " + std::to_string(offset));
            std::vector<std::vector<double>> want_logits, want_h;
            mtp_reference(s, f, N_TRUNK + offset, next, hin, want_logits, want_h);
            std::vector<std::vector<float>> got_logits, got_h;
            mtp_rows(model.get(), offset, s, next, hin, got_logits, got_h);
            EXPECT_LT(max_abs_diff(got_logits, want_logits), 2e-4);
            EXPECT_LT(max_abs_diff(got_h, want_h), 2e-4);
        }
    }
}

// A file holding only the next-n layers loads with every trunk weight absent; its MTP graph runs
// the last layer with nextn.embed_tokens and nextn.shared_head_head, while its trunk is refused.
TEST(ArchHyV3, NextnOnlyFile) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = hy_spec(2);
    const arch_fixture f = hy_file(s, 2, 0, is_trunk_layer);
    ASSERT_EQ(f.find("blk.0.attn_norm.weight"), nullptr);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "hy-only", &log, true);
    ASSERT_NE(model, nullptr) << log;
    EXPECT_EQ(model->layers[0].attn_norm, nullptr);
    EXPECT_EQ(model->layers[1].ffn_gate_inp, nullptr);
    EXPECT_NE(model->layers[4].nextn_shared_head_head, nullptr);

    std::vector<std::vector<float>> h;
    for (size_t t = 0; t + 1 < TOKENS.size(); t++) {
        std::vector<float> row(s.n_embd);
        for (size_t i = 0; i < row.size(); i++) {
            row[i] = 0.1f * (float) ((t * 7 + i * 3) % 11) - 0.5f;
        }
        h.push_back(row);
    }
    const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
    std::vector<std::vector<double>> want_logits, want_h;
    mtp_reference(s, f, N_TRUNK + 1, next, h, want_logits, want_h);
    std::vector<std::vector<float>> got_logits, got_h;
    mtp_rows(model.get(), 1, s, next, h, got_logits, got_h);
    EXPECT_LT(max_abs_diff(got_logits, want_logits), 2e-4);
    EXPECT_LT(max_abs_diff(got_h, want_h), 2e-4);

    tarn_log_capture cap;
    EXPECT_EQ(make_arch_context(model.get()), nullptr);
    EXPECT_TRUE(cap.contains("only next-n layers")) << captured(cap);
}

// Expert layers whose gate and up weights come fused in one tensor give the reference result,
// in the trunk and in the MTP graph of the expert next-n layer.
TEST(ArchHyV3, FusedGateUpExperts) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = hy_spec(2);
    const arch_fixture f = hy_file(s, 1, 0, nullptr, true);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "hy-fused", nullptr, true);
    ASSERT_NE(model, nullptr);
    for (uint32_t il : {1u, 3u}) {
        EXPECT_NE(model->layers[il].ffn_gate_up_exps, nullptr) << il;
        EXPECT_EQ(model->layers[il].ffn_gate_exps, nullptr) << il;
    }
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {3, 5}, s.n_vocab), ref.logits), 2e-4);

    const std::vector<std::vector<float>> h = trunk_nextn_rows(model.get(), s.n_embd);
    ASSERT_EQ(h.size(), TOKENS.size());
    const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
    const std::vector<std::vector<float>> hin(h.begin(), h.end() - 1);
    std::vector<std::vector<double>> want_logits, want_h;
    mtp_reference(s, f, N_TRUNK, next, hin, want_logits, want_h);
    std::vector<std::vector<float>> got_logits, got_h;
    mtp_rows(model.get(), 0, s, next, hin, got_logits, got_h);
    EXPECT_LT(max_abs_diff(got_logits, want_logits), 2e-4);
}

// Row counts of the next-n state and the logits for 5 tokens of which the last 2 are outputs.
TEST(ArchHyV3, NextnRowCounts) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = hy_spec(2);
    arch_model_ptr model = load_arch_fixture_quiet(hy_file(s, 1, 0), dir, "hy-rows", nullptr, true);
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> toks = {3, 9, 27, 5, 11};
    struct row {
        const char * name;
        int32_t ctx_type;
        bool nextn;
        bool masked;
        int64_t h_rows;
        int64_t logit_rows;
    };
    const row rows[] = {
        {"on, unmasked", TARN_CONTEXT_TYPE_DEFAULT, true, false, 5, 2},
        {"on, masked", TARN_CONTEXT_TYPE_DEFAULT, true, true, 2, 2},
        {"off", TARN_CONTEXT_TYPE_DEFAULT, false, false, 2, 2},
        {"MTP graph", TARN_CONTEXT_TYPE_MTP, false, false, 5, 2},
    };
    const std::vector<std::vector<float>> states(toks.size(), std::vector<float>(s.n_embd, 0.25f));
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        arch_name_log log;
        arch_ctx_options o = log.options();
        o.ctx_type = r.ctx_type;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        tarn_set_embeddings_nextn(ctx.get(), r.nextn, r.masked);
        const bool mtp = r.ctx_type == TARN_CONTEXT_TYPE_MTP;
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t i = 0; i < toks.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, toks[i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, i >= 3);
            if (mtp) {
                tarn_batch_ext_set_embd_state(b.get(), idx, {states[i].data(), 1, states[i].size()});
            }
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        // without a row reduction between them, the state is the tensor named "result_norm" too
        const std::string h_name = mtp                                ? "h_nextn-" + std::to_string(N_TRUNK)
                                   : log.shapes.count("h_nextn") != 0 ? "h_nextn"
                                                                      : "result_norm";
        ASSERT_EQ(log.shapes.count(h_name), 1u) << h_name;
        EXPECT_EQ(log.shapes[h_name][1], r.h_rows);
        EXPECT_EQ(log.shapes["result_output"][1], r.logit_rows);
    }
}

// Files the graphs could not run are refused at load with the reason; 48 trunk layers are
// "30B.A3B" and other counts unlabelled.
TEST(ArchHyV3, LoadRules) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        const char * dropped;   // a weight left out
        const char * message;
    };
    const row rows[] = {
        {"experts without shared expert", "blk.1.ffn_up_shexp.weight",
         "hy_v3: layer 1 has experts but lacks the shared-expert weights"},
        {"next-n experts without shared expert", "blk.3.ffn_down_shexp.weight",
         "hy_v3: layer 3 has experts but lacks the shared-expert weights"},
        {"dense without feed-forward", "blk.2.ffn_down.weight",
         "hy_v3: layer 2 is dense but lacks the feed-forward weights"},
        {"router without experts", "blk.1.ffn_down_exps.weight",
         "hy_v3: layer 1 has a router but lacks expert weights"},
    };
    const arch_desc s = hy_spec(2);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string dropped = r.dropped;
        const arch_fixture f = hy_file(s, 1, 0, [&](const std::string & n) { return n == dropped; });
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "hy-bad", &log, true), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    for (uint32_t n : {48u, 47u}) {
        arch_desc t = hy_spec(2);
        t.n_layer = n;
        t.n_embd = 8;
        t.n_head = 2;
        t.n_head_kv = 1;
        t.n_ff = 8;
        t.n_ff_exp = 4;
        t.n_ff_shexp = 4;
        arch_model_ptr m = load_arch_fixture_quiet(hy_file(t, 0, 0), dir, "hy-label");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(tarn_model_type_name(m->type), n == 48 ? "30B.A3B" : "?B");
    }
}

// The MTP graph's preconditions: a file without next-n layers, an offset past them and next-n
// weights that were not loaded fail at context creation or at the decode, with the reason.
TEST(ArchHyV3, MtpPreconditions) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = hy_spec(2);
    arch_ctx_options o;
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    struct row {
        const char * name;
        uint32_t n_nextn;
        bool load_nextn;
        const char * message;
    };
    const row rows[] = {
        {"no next-n layers", 0, true, "model doesn't contain MTP layers"},
        {"next-n weights not loaded", 1, false, "MTP block missing nextn.eh_proj"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        arch_model_ptr model = load_arch_fixture_quiet(hy_file(s, r.n_nextn, 0), dir, "hy-mtp", nullptr, r.load_nextn);
        ASSERT_NE(model, nullptr);
        tarn_log_capture cap;
        EXPECT_EQ(make_arch_context(model.get(), o), nullptr);
        EXPECT_TRUE(cap.contains(r.message)) << captured(cap);
    }
    arch_model_ptr model = load_arch_fixture_quiet(hy_file(s, 1, 0), dir, "hy-offset", nullptr, true);
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    tarn_set_nextn_layer_offset(ctx.get(), 1);
    const std::vector<std::vector<float>> h(2, std::vector<float>(s.n_embd, 0.25f));
    tarn_log_capture cap;
    EXPECT_TRUE(decode_mtp_rows(ctx.get(), {3, 9}, h, s.n_vocab).empty());
    EXPECT_TRUE(cap.contains("nextn_layer_offset out of range [0, n_layer_nextn)")) << captured(cap);
}

}   // namespace hy_v3_tests

// hy_v4 against a scalar double-precision reference: hyper-connection streams (four and one)
// around latent attention with sinks and a sigmoid output gate; without an indexer every cached
// position is attended, with one each token attends to what the indexer picks and shared layers
// reuse the last owner's choice; results do not depend on how the tokens are split into
// micro-batches; the load refusals.
namespace hy_v4_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};
const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

void expect_matches_reference(const hy_v4_spec & s, const char * name, double gap_needed = 0.0) {
    model_dir dir;
    const arch_fixture f = make_hy_v4_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, name, &log);
    ASSERT_NE(m, nullptr) << log;
    hy_v4_reference ref{s, f};
    const auto want = ref.run(TOKENS);
    if (gap_needed > 0.0) {
        ASSERT_GT(ref.min_gap, gap_needed) << "near-tie in the reference's choice";
    }
    for (const auto & sizes : SPLITS) {
        SCOPED_TRACE(sizes.size());
        arch_context_ptr ctx = make_arch_context(m.get());
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, sizes, s.d.mla.n_vocab), want), 2e-4);
    }
}

}   // namespace

// Without an indexer the layers attend to every cached position; four streams and a single one.
TEST(ArchHyV4, StreamsWithoutIndexer) {
    for (uint32_t hc : {4u, 1u}) {
        SCOPED_TRACE(hc);
        hy_v4_spec s;
        s.indexer = false;
        s.hc = hc;
        expect_matches_reference(s, "hy-v4-plain");
    }
}

// A top-k above the number of cached cells selects every cell.
TEST(ArchHyV4, FewerCellsThanTopKSelectsAll) {
    hy_v4_spec s;
    s.d.top_k = 64;
    expect_matches_reference(s, "hy-v4-all");
}

// Indexer types [1, 0, 0, 1]: layers 1 and 2 attend to layer 0's picks, layer 3 chooses again.
TEST(ArchHyV4, SharedIndexerLayers) {
    hy_v4_spec s;
    s.d.mla.n_layer = 4;
    s.d.types = {1, 0, 0, 1};
    s.d.top_k = 2;
    s.d.n_idx_head = 8;   // a zero score (every head's dot negative) is rare with many heads
    expect_matches_reference(s, "hy-v4-shared", 1e-4);
    // the reference itself: shared layers keep the owner's picks
    const arch_fixture f = make_hy_v4_fixture(s);
    hy_v4_reference ref{s, f};
    ref.run(TOKENS);
    ASSERT_EQ(ref.picks.size(), 4u);
    EXPECT_EQ(ref.picks[1], ref.picks[0]);
    EXPECT_EQ(ref.picks[2], ref.picks[0]);
    EXPECT_EQ(ref.picks[0].back().size(), 2u);
}

// Without a top-k no indexer weight is made and the types key is not read (layer 0 not owning
// would be refused otherwise).
TEST(ArchHyV4, NoTopKNoIndexerWeights) {
    model_dir dir;
    hy_v4_spec s;
    s.indexer = false;
    arch_fixture f = make_hy_v4_fixture(s);
    f.w.add_arr("hy_v4.attention.indexer.types", std::vector<uint32_t>{0, 1, 1});
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "hy-v4-no-idx", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto * hm = dynamic_cast<const tarn_model_hy_v4 *>(m.get());
    ASSERT_NE(hm, nullptr);
    for (const auto & x : hm->ix) {
        EXPECT_EQ(x.attn_k, nullptr);
        EXPECT_EQ(x.proj, nullptr);
    }
    EXPECT_EQ(hm->graph_nodes_per_tensor(), 32u);
}

TEST(ArchHyV4, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        hy_v4_spec s;
        const char * message;
    };
    std::vector<row> rows;
    {
        hy_v4_spec s;
        s.d.idx_head = s.d.mla.n_rot;
        rows.push_back({"indexer key length equal to n_rot", s, "hy_v4: bad indexer head count / key length"});
    }
    {
        hy_v4_spec s;
        s.d.n_idx_head = 0;
        rows.push_back({"no indexer heads", s, "hy_v4: bad indexer head count / key length"});
    }
    {
        hy_v4_spec s;
        s.d.types = {0, 1, 1};
        rows.push_back({"layer 0 shared", s, "hy_v4: layer 0 must own an indexer, nothing precedes it to share"});
    }
    {
        hy_v4_spec s;
        s.indexer = false;
        s.d.mla.n_rot = 8;
        s.d.mla.nope = 0;
        rows.push_back({"no unrotated key part", s, "n_embd_head_qk_nope >= 1"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_fixture(r.s), dir, "hy-v4-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

// A file without the latent head sizes is refused when it loads (not when the first graph is built).
TEST(ArchHyV4, NotMlaRefusedAtLoad) {
    model_dir dir;
    hy_v4_spec s;
    s.indexer = false;
    s.d.mla.absorbed = false;
    arch_fixture f = make_hy_v4_fixture(s);
    f.w.add_u32("hy_v4.attention.key_length_mla", 0);
    f.w.add_u32("hy_v4.attention.value_length_mla", 0);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "hy-v4-not-mla", &log);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(log.find("hparams.is_mla()"), std::string::npos) << log;
}

}   // namespace hy_v4_tests

// hy_v4_flash against a scalar double-precision reference: windowed and full layers over two
// hyper-connection streams, the pooled indexer (pools of two, tail on and off), one engram layer,
// latent-width and full-width experts, one-shot and token by token, fused switches on and off;
// the engram hashes, the input's reuse rule, the refused MTP request and the load refusals.
namespace hy_v4_flash_tests {

namespace {

// token 5 has no engram token (every ninth id from 5 maps to -1)
const std::vector<int32_t> TOKENS = {4, 22, 5, 31, 0, 57, 13};
const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

struct switches {
    bool hc = true;
    bool topk = true;
};

std::vector<std::vector<float>> run(tarn_model * m, const std::vector<size_t> & sizes, const switches & sw,
                                    uint32_t n_vocab) {
    arch_context_ptr ctx = make_arch_context(m);
    if (!ctx) {
        return {};
    }
    ctx->cparams.fused_hc_pre = sw.hc;
    ctx->cparams.fused_hc_post = sw.hc;
    ctx->cparams.fused_topk_mask = sw.topk;
    return decode_rows(ctx.get(), TOKENS, {}, sizes, n_vocab);
}

void expect_matches_reference(const hy_v4_flash_spec & s, const char * name) {
    model_dir dir;
    const arch_fixture f = make_hy_v4_flash_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, name, &log);
    ASSERT_NE(m, nullptr) << log;
    hy_v4_flash_reference ref(s, f);
    const auto want = ref.run(TOKENS);
    ASSERT_GT(ref.min_gap, 1e-4) << "near-tie in the reference's pool choice";
    for (const switches sw : {switches{true, true}, switches{false, false}, switches{true, false}}) {
        SCOPED_TRACE(std::string("hc ") + (sw.hc ? "fused" : "explicit") + ", top-k " +
                     (sw.topk ? "fused" : "explicit"));
        for (const auto & sizes : SPLITS) {
            SCOPED_TRACE(sizes.size());
            EXPECT_LT(max_abs_diff(run(m.get(), sizes, sw, s.n_vocab), want), 2e-4);
        }
    }
}

}   // namespace

TEST(ArchHyV4Flash, MatchesReference) {
    for (bool tail : {true, false}) {
        SCOPED_TRACE(tail ? "tail" : "no tail");
        hy_v4_flash_spec s;
        s.select_tail = tail;
        expect_matches_reference(s, "flash");
    }
}

// Without `ffn_routed_down` the experts route and run on the full width.
TEST(ArchHyV4Flash, FullWidthExperts) {
    hy_v4_flash_spec s;
    s.n_expert_latent = 0;
    expect_matches_reference(s, "flash-full-width");
}

TEST(ArchHyV4Flash, WithoutEngramLayers) {
    hy_v4_flash_spec s;
    s.ple_layers.clear();
    expect_matches_reference(s, "flash-no-engram");
}

// N = 3, two heads per order: heads 0 and 1 hash the bigram, heads 2 and 3 the trigram.
TEST(ArchHyV4Flash, EngramIds) {
    model_dir dir;
    hy_v4_flash_spec s;
    s.ple_layers = {0, 2};
    s.fill_engram_defaults();
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-ids", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto * fm = dynamic_cast<const tarn_model_hy_v4_flash *>(m.get());
    ASSERT_NE(fm, nullptr);
    ASSERT_EQ(fm->hparams.ple_n_heads, 4u);
    llm_graph_input_hy_v4_flash inp(*fm, nullptr);

    // a micro-batch of tokens 2..6 of TOKENS, history as the cache records it (two slots per token)
    std::vector<int32_t> tok(TOKENS.begin() + 2, TOKENS.end());
    std::vector<tarn_pos> pos = {2, 3, 4, 5, 6};
    tarn_ubatch ub;
    ub.n_tokens = (uint32_t) tok.size();
    ub.token = tok.data();
    ub.pos = pos.data();
    std::vector<int32_t> hist;
    for (size_t i = 0; i < tok.size(); i++) {
        hist.push_back(TOKENS[i]);       // two positions back
        hist.push_back(TOKENS[i + 1]);   // one position back
    }
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> valid;
    inp.compute(ub, hist, ids, valid);
    ASSERT_EQ(ids.size(), 2u);
    for (size_t i = 0; i < tok.size(); i++) {
        const engram_ref_ids r = ref_engram_ids(s, TOKENS, i + 2);
        for (size_t a = 0; a < 2; a++) {
            for (size_t j = 0; j < 4; j++) {
                EXPECT_EQ((uint32_t) ids[a][i * 4 + j], r.ids[a][j]) << "token " << i << " head " << j;
                EXPECT_EQ(valid[a][i * 4 + j], (float) r.valid);
            }
        }
    }
    // by hand for the first token (id 5: no engram token, so the pad's; flags 0)
    const int64_t pad = s.token_map[(size_t) s.pad];
    const uint64_t e0 = (uint64_t) pad, e1 = (uint64_t) s.token_map[22], e2 = (uint64_t) s.token_map[4];
    const uint64_t bi = (s.multipliers[0] * e0) ^ (s.multipliers[1] * e1);
    const uint64_t tri = bi ^ (s.multipliers[2] * e2);
    EXPECT_EQ((uint32_t) ids[0][0], (uint32_t) (bi % s.sizes[0] + s.offsets[0]));
    EXPECT_EQ((uint32_t) ids[0][1], (uint32_t) (bi % s.sizes[1] + s.offsets[1]));
    EXPECT_EQ((uint32_t) ids[0][2], (uint32_t) (tri % s.sizes[2] + s.offsets[2]));
    EXPECT_EQ((uint32_t) ids[0][3], (uint32_t) (tri % s.sizes[3] + s.offsets[3]));
    EXPECT_EQ(valid[0][0], 0.0f);
    EXPECT_EQ(valid[1][4], 1.0f);

    // position 0: every earlier slot hashes the pad, and the token's own rows stay valid
    std::vector<int32_t> first = {TOKENS[0]};
    std::vector<tarn_pos> p0 = {0};
    ub.n_tokens = 1;
    ub.token = first.data();
    ub.pos = p0.data();
    inp.compute(ub, {-1, -1}, ids, valid);
    const uint64_t f0 = (uint64_t) s.token_map[4], fp = (uint64_t) pad;
    const uint64_t fb = (s.multipliers[0] * f0) ^ (s.multipliers[1] * fp);
    const uint64_t ft = fb ^ (s.multipliers[2] * fp);
    EXPECT_EQ((uint32_t) ids[0][1], (uint32_t) (fb % s.sizes[1] + s.offsets[1]));
    EXPECT_EQ((uint32_t) ids[0][3], (uint32_t) (ft % s.sizes[3] + s.offsets[3]));
    for (float v : valid[0]) {
        EXPECT_EQ(v, 1.0f);
    }
}

// A graph built for 8 tokens does not take 9; without engram tensors any count is taken.
TEST(ArchHyV4Flash, EngramInputReuse) {
    model_dir dir;
    hy_v4_flash_spec s;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-reuse", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto * fm = dynamic_cast<const tarn_model_hy_v4_flash *>(m.get());
    ASSERT_NE(fm, nullptr);
    nabla_init_params ip = {1 << 16, nullptr, true};
    struct nabla_context * ctx = nabla_init(ip);
    llm_graph_input_hy_v4_flash inp(*fm, nullptr);
    llm_graph_params params;
    params.ubatch.n_tokens = 9;
    EXPECT_TRUE(inp.can_reuse(params));
    inp.ids.push_back(nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, 4 * 8));
    inp.valid.push_back(nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 4 * 8));
    EXPECT_FALSE(inp.can_reuse(params));
    params.ubatch.n_tokens = 8;
    EXPECT_TRUE(inp.can_reuse(params));
    inp.ids.clear();
    inp.valid.clear();
    nabla_free(ctx);
}

// Any MTP request fails when the context is made, before a graph is built: with next-n layers in
// the file the graph refuses it, without them the context creation already does.
TEST(ArchHyV4Flash, MtpRequestRefused) {
    model_dir dir;
    for (uint32_t n_nextn : {1u, 0u}) {
        SCOPED_TRACE(n_nextn);
        hy_v4_flash_spec s;
        s.n_nextn = n_nextn;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-mtp", &log, true);
        ASSERT_NE(m, nullptr) << log;
        arch_ctx_options o;
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        tarn_log_capture cap;
        arch_context_ptr ctx = make_arch_context(m.get(), o);
        EXPECT_EQ(ctx, nullptr);
        std::string all;
        for (const std::string & l : cap.lines()) {
            all += l;
        }
        if (n_nextn != 0) {
            EXPECT_NE(all.find("hy_v4_flash: the MTP block is not supported yet"), std::string::npos) << all;
            // the trunk of the same file runs
            EXPECT_NE(make_arch_context(m.get()), nullptr);
        }
    }
}

// Several sequences share one cache stream: the context is made and decodes.
TEST(ArchHyV4Flash, SeveralSequencesShareOneStream) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(hy_v4_flash_spec()), dir, "flash-seqs", &log);
    ASSERT_NE(m, nullptr) << log;
    arch_ctx_options o;
    o.n_seq_max = 2;
    o.kv_unified = false;
    tarn_log_capture cap;
    arch_context_ptr ctx = make_arch_context(m.get(), o);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->cparams.kv_unified);
    const auto rows = feed_seqs(ctx.get(), {TOKENS, TOKENS}, 0, TOKENS.size(), 64);
    ASSERT_EQ(rows.size(), 2 * TOKENS.size());
    // the same tokens give the same logits in both sequences
    for (size_t t = 0; t < TOKENS.size(); t++) {
        for (size_t i = 0; i < 64; i++) {
            EXPECT_NEAR(rows[t][i], rows[TOKENS.size() + t][i], 1e-4);
        }
    }
}

TEST(ArchHyV4Flash, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        hy_v4_flash_spec s;
        const char * message;
    };
    std::vector<row> rows;
    auto add = [&](const char * what, const std::function<void(hy_v4_flash_spec &)> & edit, const char * message) {
        hy_v4_flash_spec s;
        edit(s);
        rows.push_back({what, s, message});
    };
    add(
        "indexer on a windowed layer",
        [](hy_v4_flash_spec & s) {
            s.types = {1, 1, 0};
        },
        "hy_v4_flash: layer 0 is a sliding-window layer and cannot own an indexer");
    add(
        "no indexer",
        [](hy_v4_flash_spec & s) {
            s.types = {0, 0, 0};
        },
        "hy_v4_flash: no layer owns an indexer");
    add(
        "top-k 60, pools of 16",
        [](hy_v4_flash_spec & s) {
            s.top_k = 60;
            s.kpool = 16;
        },
        "hy_v4_flash: indexer top_k 60 must be a multiple of the pool size 16");
    add(
        "pools of 1",
        [](hy_v4_flash_spec & s) {
            s.top_k = 4;
            s.kpool = 1;
        },
        "hy_v4_flash: indexer top_k 4 must be a multiple of the pool size 1");
    add(
        "top-k of one pool with the tail",
        [](hy_v4_flash_spec & s) {
            s.top_k = 16;
            s.kpool = 16;
        },
        "hy_v4_flash: indexer top_k must reserve at least one history group and one tail group");
    add(
        "rope sections",
        [](hy_v4_flash_spec & s) {
            s.rope_sections = {2, 2, 2, 2};
        },
        "hy_v4_flash: rope sections must sum to n_rot / 2");
    add(
        "key length not above the rope", [](hy_v4_flash_spec & s) { s.idx_head = 8; },
        "hy_v4_flash: layer 1 indexer key length 8 must be larger than the rope dimension 8");
    add(
        "no windowed layer",
        [](hy_v4_flash_spec & s) {
            s.swa = {false, false, false};
        },
        "hy_v4_flash: no sliding-window layer, expected a hybrid stack");
    add(
        "windowed geometry", [](hy_v4_flash_spec & s) { s.key_length_mla_swa = 20; },
        "hy_v4_flash: needs one MLA geometry for both layer types, but the sliding-window layers declare key/value "
        "20/0 against 16/12");
    add(
        "key heads",
        [](hy_v4_flash_spec & s) {
            s.n_head_kv = {1, 2, 1};
        },
        "hy_v4_flash: layer 1 has n_head_kv 2, expected 1 for MLA");
    add(
        "not latent attention", [](hy_v4_flash_spec & s) { s.mla = false; }, "hparams.is_mla()");
    add(
        "no unrotated key part", [](hy_v4_flash_spec & s) { s.key_length_mla = 8; }, "n_embd_head_qk_nope >= 1");
    add(
        "engram pad outside the token map", [](hy_v4_flash_spec & s) { s.pad = 1000; },
        "hy_v4_flash engram metadata is inconsistent");
    add(
        "engram layers 3, 3",
        [](hy_v4_flash_spec & s) {
            s.swa = {true, false, true, true, true, true};
            s.types = {0, 1, 0, 0, 0, 0};
            s.n_head_kv = {1, 1, 1, 1, 1, 1};
            s.ple_layers = {3, 3};
        },
        "hy_v4_flash engram layer 3 is out of range or out of order");
    add(
        "engram layers 5, 2",
        [](hy_v4_flash_spec & s) {
            s.swa = {true, false, true, true, true, true};
            s.types = {0, 1, 0, 0, 0, 0};
            s.n_head_kv = {1, 1, 1, 1, 1, 1};
            s.ple_layers = {5, 2};
        },
        "hy_v4_flash engram layer 2 is out of range or out of order");
    add(
        "engram bucket range",
        [](hy_v4_flash_spec & s) {
            s.fill_engram_defaults();
            s.sizes[2] = 1;
        },
        "hy_v4_flash engram head 2: bucket range out of range");
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(r.s), dir, "flash-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    // the same pool sizes pass without the tail
    hy_v4_flash_spec ok;
    ok.top_k = 4;
    ok.kpool = 4;
    ok.select_tail = false;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(ok), dir, "flash-ok", &log);
    EXPECT_NE(m, nullptr) << log;
}

// Pools of 16, top-k 64: a token at rank 15 sees no pool, at rank 16 pool 0; with the tail a token
// keeps at most 3 pools plus its own unfinished pool, without it at most 4 pools.
TEST(ArchHyV4Flash, PoolSelectionCounts) {
    model_dir dir;
    std::vector<int32_t> tokens;
    for (int32_t i = 0; i < 72; i++) {
        tokens.push_back((i * 37 + 11) % 64);
    }
    for (bool tail : {true, false}) {
        hy_v4_flash_spec s;
        s.kpool = 16;
        s.top_k = 64;
        s.select_tail = tail;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-pools", &log);
        ASSERT_NE(m, nullptr) << log;
        for (bool fused : {true, false}) {
            SCOPED_TRACE(std::string(tail ? "tail" : "no tail") + (fused ? ", fused" : ", explicit"));
            arch_name_log names;
            names.watch = {"indexer_sel-1"};
            arch_context_ptr ctx = make_arch_context(m.get(), names.options(128));
            ASSERT_NE(ctx, nullptr);
            ctx->cparams.fused_topk_mask = fused;
            ASSERT_EQ(decode_rows(ctx.get(), tokens, {}, {tokens.size()}, 0).size(), tokens.size());
            ASSERT_EQ(names.values.count("indexer_sel-1"), 1u);
            const std::vector<float> & mask = names.values["indexer_sel-1"];
            const size_t n_kv = mask.size() / tokens.size();
            for (size_t r = 0; r < tokens.size(); r++) {
                size_t open = 0;
                for (size_t c = 0; c < n_kv; c++) {
                    open += std::isfinite(mask[r * n_kv + c]) ? 1 : 0;
                }
                const size_t pools = std::min<size_t>(r / 16, tail ? 3 : 4);
                EXPECT_EQ(open, pools * 16 + (tail ? r % 16 + 1 : 0)) << "rank " << r;
            }
        }
    }
}

// Multi-section rope with every position plane of a token equal (text) rotates as the plain rope:
// the pair reordering before it keeps every query-key product.
TEST(ArchHyV4Flash, SectionedRopeOnTextPositions) {
    hy_v4_flash_spec s;
    s.rope_sections = {2, 2, 0, 0};
    expect_matches_reference(s, "flash-sections");
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-sections-type", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_EQ(m->hparams.rope_type, 40);
    EXPECT_EQ(m->hparams.n_pos_per_embd(), 4u);
}

// A micro-batch of embeddings has no engram input: the engram layer adds nothing.
TEST(ArchHyV4Flash, EmbeddingsBatchSkipsEngram) {
    model_dir dir;
    hy_v4_flash_spec s;
    const arch_fixture f = make_hy_v4_flash_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "flash-embd", &log);
    ASSERT_NE(m, nullptr) << log;
    hy_v4_flash_spec plain = s;
    plain.ple_layers.clear();
    hy_v4_flash_reference ref(plain, f);
    const auto want = ref.run(TOKENS);
    arch_name_log names;
    arch_context_ptr ctx = make_arch_context(m.get(), names.options());
    ASSERT_NE(ctx, nullptr);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    std::vector<std::vector<float>> rows;
    for (int32_t t : TOKENS) {
        const std::vector<float> & table = f.at("token_embd.weight");
        rows.emplace_back(table.begin() + (long) t * s.n_embd, table.begin() + (long) (t + 1) * s.n_embd);
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[i].data(), 1, rows[i].size()});
        ASSERT_GE(idx, 0);
        const tarn_pos p = (tarn_pos) i;
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    std::vector<std::vector<float>> got;
    for (size_t i = 0; i < rows.size(); i++) {
        const float * r = tarn_get_logits_ith(ctx.get(), (int32_t) i);
        ASSERT_NE(r, nullptr);
        got.emplace_back(r, r + s.n_vocab);
    }
    EXPECT_LT(max_abs_diff(got, want), 2e-4);
    EXPECT_FALSE(names.saw("engram_rows-1"));
    EXPECT_FALSE(names.saw("engram_out-1"));
}

// Two sequences sharing their cached prefix share its pools: continuing both in one micro-batch
// gives each the logits a context holding only that sequence gives.
TEST(ArchHyV4Flash, SharedPrefixPools) {
    model_dir dir;
    hy_v4_flash_spec s;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-prefix", &log);
    ASSERT_NE(m, nullptr) << log;
    std::vector<int32_t> prefix;
    // the 20 pools of the prefix belong to both sequences
    for (int32_t i = 0; i < 40; i++) {
        prefix.push_back((i * 29 + 3) % 64);
    }
    const std::vector<std::vector<int32_t>> next = {{7, 40, 19, 2}, {33, 8, 61, 27}};

    arch_ctx_options o;
    o.n_seq_max = 2;
    arch_context_ptr ctx = make_arch_context(m.get(), o);
    ASSERT_NE(ctx, nullptr);
    ASSERT_FALSE(decode_last_row(ctx.get(), prefix, s.n_vocab).empty());
    tarn_memory_seq_cp(tarn_get_memory(ctx.get()), 0, 1, -1, -1);
    std::vector<std::vector<int32_t>> both(2, prefix);
    for (size_t q = 0; q < 2; q++) {
        both[q].insert(both[q].end(), next[q].begin(), next[q].end());
    }
    const auto got = feed_seqs(ctx.get(), both, prefix.size(), both[0].size(), s.n_vocab);
    ASSERT_EQ(got.size(), 8u);
    for (size_t q = 0; q < 2; q++) {
        SCOPED_TRACE(q);
        arch_context_ptr one = make_arch_context(m.get());
        ASSERT_NE(one, nullptr);
        const auto want = decode_rows(one.get(), both[q], {}, {prefix.size(), next[q].size()}, s.n_vocab);
        ASSERT_EQ(want.size(), both[q].size());
        for (size_t i = 0; i < next[q].size(); i++) {
            for (size_t v = 0; v < s.n_vocab; v++) {
                EXPECT_NEAR(got[q * 4 + i][v], want[prefix.size() + i][v], 1e-4);
            }
        }
    }
}

}   // namespace hy_v4_flash_tests
