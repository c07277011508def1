// hy_v3: per-head Q/K norms before rope, dense or expert blocks per layer (experts with a
// selection bias named without suffix and an always-on shared expert), the next-n hidden state of
// the trunk and the MTP graph of each next-n layer, against the scalar reference; files holding
// only next-n layers; load refusals and the MTP graph's preconditions.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/hunyuan/hunyuan.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};
constexpr uint32_t N_TRUNK = 3;

// Three trunk layers: 0 and 2 dense, 1 with experts; next-n layer 3 has experts, 4 is dense.
arch_spec hy_spec(int gating) {
    arch_spec s;
    s.arch = "hy_v3";
    s.n_layer = N_TRUNK;
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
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
arch_fixture hy_file(const arch_spec & s, uint32_t n_nextn, int gating_key,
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
    arch_spec all = s;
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
void mtp_reference(const arch_spec & s, const arch_fixture & f, uint32_t il, const std::vector<int32_t> & tokens,
                   const std::vector<std::vector<float>> & h, std::vector<std::vector<double>> & logits,
                   std::vector<std::vector<double>> & h_next) {
    const std::string p = "blk." + std::to_string(il) + ".nextn.";
    const bool own = f.find(p + "embed_tokens.weight") != nullptr;
    arch_spec all = s;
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
void mtp_rows(tarn_model * model, uint32_t offset, const arch_spec & s, const std::vector<int32_t> & tokens,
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
        const arch_spec s = hy_spec(gating_key == 0 ? 2 : 1);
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
    const arch_spec s = hy_spec(2);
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
    const arch_spec s = hy_spec(2);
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
    const arch_spec s = hy_spec(2);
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
    const arch_spec s = hy_spec(2);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::string dropped = r.dropped;
        const arch_fixture f = hy_file(s, 1, 0, [&](const std::string & n) { return n == dropped; });
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(f, dir, "hy-bad", &log, true), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    for (uint32_t n : {48u, 47u}) {
        arch_spec t = hy_spec(2);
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
    const arch_spec s = hy_spec(2);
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
