// Architecture tests of the glm family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "dsa-fixtures.h"
#include "models/deepseek/deepseek.h"
#include "fake-accel.h"
#include "glm5-fixtures.h"
#include "hc-reference.h"
#include "kda-reference.h"
#include "models/glm/glm.h"
#include "context/tarn-context.h"
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "memory/tarn-memory-index-pool.h"
#include "memory/tarn-memory-recurrent.h"
#include "memory/tarn-memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

// GLM-4 (sandwich norms, fused SwiGLU up projection) and GLM-4 MoE (per-head Q/K norms, sigmoid
// routing with a selection bias, shared experts, one next-n layer and its MTP graph) against the
// scalar reference, with batch splits, precision marks, load rules and refusals.
namespace glm4_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

arch_desc glm4_spec() {
    arch_desc s;
    s.arch = "glm4";
    s.post_norms = true;
    s.fused_up = true;
    return s;
}

// One dense lead layer, then experts (4, 2 used) with one shared expert.
arch_desc glm4moe_spec(int gating) {
    arch_desc s;
    s.arch = "glm4moe";
    s.n_layer = 2;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.ffn_norm_name = "post_attention_norm";
    s.n_dense_lead = 1;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 16;
    s.shexp_plain = true;
    s.sel_bias = true;
    s.moe_gating = gating;
    s.moe_norm_w = true;
    return s;
}

// The glm4moe keys beyond the common ones; gating 0 leaves its key out.
void add_moe_keys(arch_fixture & f, int gating, uint32_t n_nextn = 0) {
    f.w.add_u32("glm4moe.leading_dense_block_count", 1);
    f.w.add_u32("glm4moe.expert_shared_count", 1);
    f.w.add_bool("glm4moe.expert_weights_norm", true);
    if (gating != 0) {
        f.w.add_u32("glm4moe.expert_gating_func", (uint32_t) gating);
    }
    if (n_nextn != 0) {
        f.w.add_u32("glm4moe.nextn_predict_layers", n_nextn);
    }
}

arch_model_ptr load_with(const arch_fixture & f, const model_dir & dir, const std::string & name, bool nextn,
                         std::string * log = nullptr) {
    tarn_log_capture quiet;
    const std::string path = dir.write(f.w, name + ".nabf");
    tarn_model_params p = tarn_model_default_params();
    p.load_nextn = nextn;
    arch_model_ptr m(tarn_model_load_from_file(path.c_str(), p));
    for (const std::string & l : quiet.lines()) {
        if (log != nullptr) {
            *log += l;
        }
    }
    return m;
}

// Logits of TOKENS decoded as one batch, as 3 + 5 and one at a time, against the reference.
void expect_reference_and_splits(const arch_desc & s, const arch_fixture & f, tarn_model * model, double tol) {
    std::vector<std::vector<float>> runs[3];
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        arch_context_ptr ctx = make_arch_context(model);
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[0], arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), tol);
}

// A glm4moe file with a trunk of `trunk` layers and n_nextn next-n layers (experts, with the
// next-n weights; embed_tokens, shared_head_head and shared_head_norm only when `own_head`).
struct mtp_file {
    arch_desc trunk_spec;   // the reference of the trunk
    arch_fixture f;
};

mtp_file make_mtp_file(uint32_t n_nextn, bool own_head) {
    mtp_file m;
    arch_desc all = glm4moe_spec(2);
    all.n_layer = 2 + n_nextn;   // next-n layers drawn as expert layers
    m.f = make_arch_fixture(all);
    add_moe_keys(m.f, 0, n_nextn);
    m.trunk_spec = glm4moe_spec(2);
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t E = all.n_embd;
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        m.f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        m.f.weights[name] = v;
    };
    for (uint32_t k = 0; k < n_nextn; k++) {
        const std::string p = "blk." + std::to_string(2 + k) + ".nextn.";
        add(p + "eh_proj.weight", {2 * E, E}, 1.0f / std::sqrt(2.0f * (float) E), 0.0f);
        add(p + "enorm.weight", {E}, 0.25f, 1.0f);
        add(p + "hnorm.weight", {E}, 0.25f, 1.0f);
        if (own_head) {
            add(p + "embed_tokens.weight", {E, all.n_vocab}, 1.0f, 0.0f);
            add(p + "shared_head_head.weight", {E, all.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f);
            add(p + "shared_head_norm.weight", {E}, 0.25f, 1.0f);
        }
    }
    return m;
}

// The next-n layer in double precision: rows x = eh_proj [enorm(e); hnorm(h)], then the layer as a
// one-layer expert decoder whose output norm and head are the next-n head's.
arch_ref_out mtp_reference(const mtp_file & m, const std::vector<int32_t> & tokens,
                           const std::vector<std::vector<float>> & h) {
    const uint32_t il = 2;
    const size_t E = m.trunk_spec.n_embd;
    const std::string p = "blk." + std::to_string(il) + ".";
    arch_desc one = m.trunk_spec;
    one.n_layer = 1;
    one.n_dense_lead = 0;
    arch_fixture lf;
    for (const auto & [name, v] : m.f.weights) {
        if (name.rfind(p, 0) == 0 && name.find(".nextn.") == std::string::npos) {
            lf.weights["blk.0." + name.substr(p.size())] = v;
        }
    }
    const std::vector<float> * own_norm = m.f.find(p + "nextn.shared_head_norm.weight");
    const std::vector<float> * own_head = m.f.find(p + "nextn.shared_head_head.weight");
    const std::vector<float> * own_embd = m.f.find(p + "nextn.embed_tokens.weight");
    lf.weights["output_norm.weight"] = own_norm != nullptr ? *own_norm : m.f.at("output_norm.weight");
    lf.weights["output.weight"] = own_head != nullptr ? *own_head : m.f.at("output.weight");
    const std::vector<float> & table = own_embd != nullptr ? *own_embd : m.f.at("token_embd.weight");
    lf.weights["token_embd.weight"] = table;
    auto rms = [&](const std::vector<double> & x, const std::vector<float> & w) {
        double ss = 0.0;
        for (double v : x) {
            ss += v * v;
        }
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + (double) one.eps);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = x[i] * r * w[i];
        }
        return y;
    };
    arch_reference ref(one, lf);
    const std::vector<float> & eh = m.f.at(p + "nextn.eh_proj.weight");
    for (size_t t = 0; t < tokens.size(); t++) {
        std::vector<double> e(table.begin() + (long) (tokens[t] * E), table.begin() + (long) ((tokens[t] + 1) * E));
        std::vector<double> hv(h[t].begin(), h[t].end());
        std::vector<double> cat = rms(e, m.f.at(p + "nextn.enorm.weight"));
        const std::vector<double> hn = rms(hv, m.f.at(p + "nextn.hnorm.weight"));
        cat.insert(cat.end(), hn.begin(), hn.end());
        std::vector<float> x(E);
        for (size_t o = 0; o < E; o++) {
            double acc = 0.0;
            for (size_t i = 0; i < 2 * E; i++) {
                acc += (double) eh[o * 2 * E + i] * cat[i];
            }
            x[o] = (float) acc;
        }
        ref.embd_rows[t] = x;
    }
    return ref.run(tokens, positions_from(0, tokens.size()));
}

arch_context_ptr make_ctx(tarn_model * model, int32_t ctx_type, arch_name_log * log = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_type = ctx_type;
    if (log != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Decodes the tokens as one batch; the outputs are the tokens whose flag is set. With states, every
// token carries its row of `states` (the MTP input).
int32_t decode(tarn_context * ctx, const std::vector<int32_t> & tokens, const std::vector<bool> & out,
               const std::vector<std::vector<float>> * states = nullptr) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, out[i]);
        if (states != nullptr) {
            const std::vector<float> & row = (*states)[i];
            tarn_batch_ext_set_embd_state(b.get(), idx, {row.data(), 1, row.size()});
        }
    }
    return tarn_process(ctx, 1, b.get());
}

}   // namespace

// glm4 and glm4moe (sigmoid routing by default, softmax when the file says 1) equal the reference
// however the tokens are split into batches.
TEST(ArchGlm4, ReferenceAndBatchSplits) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        SCOPED_TRACE("glm4");
        const arch_desc s = glm4_spec();
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_with(f, dir, "glm4", false);
        ASSERT_NE(model, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
    }
    {
        SCOPED_TRACE("glm4 tied head");
        arch_desc s = glm4_spec();
        s.tied_output = true;
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_with(f, dir, "glm4-tied", false);
        ASSERT_NE(model, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
    }
    for (int gating : {0, 1}) {
        SCOPED_TRACE("glm4moe gating " + std::to_string(gating));
        const arch_desc s = glm4moe_spec(gating == 0 ? 2 : 1);
        arch_fixture f = make_arch_fixture(s);
        add_moe_keys(f, gating);
        arch_model_ptr model = load_with(f, dir, "glm4moe-" + std::to_string(gating), false);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.expert_gating_func, gating == 0 ? 2u : 1u);
        EXPECT_EQ(model->layers[0].ffn_gate_inp, nullptr);   // the dense lead layer
        EXPECT_NE(model->layers[1].ffn_gate_shexp, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
    }
}

// 40 trunk layers are "9B" with or without a next-n layer, whose weights stay unloaded; the output
// products carry precision 15.
TEST(ArchGlm4, SizeLabelSkippedNextnLayerAndPrecisionMarks) {
    real_kv_cache_class kv;
    model_dir dir;
    for (uint32_t n_nextn : {0u, 1u}) {
        SCOPED_TRACE(n_nextn);
        arch_desc s = glm4_spec();
        s.n_embd = 16;
        s.n_ff = 16;
        s.n_layer = 40 + n_nextn;
        arch_fixture f = make_arch_fixture(s);
        if (n_nextn != 0) {
            f.w.add_u32("glm4.nextn_predict_layers", n_nextn);
            f.w.add_tensor_from_f32("blk.40.nextn.eh_proj.weight", NABLA_TYPE_F32, {32, 16},
                                    std::vector<float>(32 * 16, 0.0f));
            for (const char * n : {"enorm", "hnorm", "shared_head_norm"}) {
                f.w.add_tensor_from_f32(std::string("blk.40.nextn.") + n + ".weight", NABLA_TYPE_F32, {16},
                                        std::vector<float>(16, 1.0f));
            }
            for (const char * n : {"embed_tokens", "shared_head_head"}) {
                f.w.add_tensor_from_f32(std::string("blk.40.nextn.") + n + ".weight", NABLA_TYPE_F32,
                                        {16, (int64_t) s.n_vocab}, std::vector<float>(16 * s.n_vocab, 0.0f));
            }
        }
        std::string log;
        arch_model_ptr model = load_with(f, dir, "glm4-40-" + std::to_string(n_nextn), true, &log);
        ASSERT_NE(model, nullptr) << log;
        EXPECT_EQ(model->type_name(), "9B");
        EXPECT_EQ(model->hparams.n_layer(), 40u);
        if (n_nextn != 0) {
            EXPECT_EQ(model->layers[40].attn_norm, nullptr);
            EXPECT_EQ(model->layers[40].nextn_eh_proj, nullptr);
        }
        const tarn_layer & l0 = model->layers[0];
        EXPECT_EQ(model->weight_op_prec.at(l0.wo), 15);
        EXPECT_EQ(model->weight_op_prec.at(l0.ffn_down), 15);
        EXPECT_EQ(model->weight_op_prec.count(l0.ffn_up), 0u);
    }
    // glm4moe marks its shared-expert down projection too, and the product nodes carry the mark
    const arch_desc s = glm4moe_spec(2);
    arch_fixture f = make_arch_fixture(s);
    add_moe_keys(f, 0);
    arch_model_ptr model = load_with(f, dir, "glm4moe-prec", false);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->weight_op_prec.at(model->layers[1].ffn_down_shexp), 15);
    EXPECT_EQ(model->weight_op_prec.at(model->layers[0].ffn_down), 15);
    EXPECT_EQ(model->weight_op_prec.count(model->layers[1].ffn_down_exps), 0u);
    struct prec_seen {
        std::set<std::string> marked;
        static bool eval(struct nabla_tensor * t, bool ask, void * ud) {
            auto * self = static_cast<prec_seen *>(ud);
            // products of a weight (attention products carry their own precision)
            if (ask && t->op == NABLA_OP_MUL_MAT && nabla_get_op_prec(t) == 15 &&
                std::string(nabla_get_name(t->src[0])).rfind("blk.", 0) == 0) {
                self->marked.insert(nabla_get_name(t->src[0]));
            }
            return false;
        }
    } seen;
    arch_ctx_options o;
    o.cb_eval = prec_seen::eval;
    o.cb_eval_user_data = &seen;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    std::string names;
    for (const std::string & n : seen.marked) {
        names += n + " ";
    }
    const std::set<std::string> want = {"blk.0.attn_output.weight", "blk.1.attn_output.weight", "blk.0.ffn_down.weight",
                                        "blk.1.ffn_down_shexp.weight"};
    EXPECT_EQ(seen.marked, want) << names;
}

// A micro-batch of embeddings without rope sections is refused as a decode failure and nothing of
// it is placed; the context still decodes tokens afterwards.
TEST(ArchGlm4, EmbeddingsWithoutRopeSectionsAreRefused) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"glm4", "glm4moe"}) {
        SCOPED_TRACE(arch);
        const bool moe = std::string(arch) == "glm4moe";
        const arch_desc s = moe ? glm4moe_spec(2) : glm4_spec();
        arch_fixture f = make_arch_fixture(s);
        if (moe) {
            add_moe_keys(f, 0);
        }
        arch_model_ptr model = load_with(f, dir, std::string(arch) + "-mm", false);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        std::vector<float> row(s.n_embd, 0.5f);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (int i = 0; i < 2; i++) {
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, row.size()});
            ASSERT_GE(idx, 0);
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        std::string log;
        {
            tarn_log_capture cap;
            EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
            for (const std::string & l : cap.lines()) {
                log += l;
            }
        }
        EXPECT_NE(log.find("This NABF does not support multimodal. Please reconvert it."), std::string::npos) << log;
        EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), -1);
        EXPECT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    }
}

// glm4moe files: MoE layers without shared experts and models without experts are refused at load.
TEST(ArchGlm4, MoeLoadRefusals) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        uint32_t shared;
        uint32_t experts;
        uint32_t used;
        const char * message;
    };
    const row rows[] = {
        {"no shared experts", 0, 4, 2, "need shared experts"},
        {"no experts", 1, 0, 0, "n_expert must be > 0 for GLM4_MOE MoE layers"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        arch_desc s = glm4moe_spec(2);
        s.write_moe_keys = false;
        arch_fixture f = make_arch_fixture(s);
        f.w.add_u32("glm4moe.leading_dense_block_count", 1);
        f.w.add_u32("glm4moe.expert_shared_count", r.shared);
        f.w.add_u32("glm4moe.expert_count", r.experts);
        f.w.add_u32("glm4moe.expert_used_count", r.used);
        f.w.add_u32("glm4moe.expert_feed_forward_length", 16);
        std::string log;
        EXPECT_EQ(load_with(f, dir, "glm4moe-bad", false, &log), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

// Row counts of the next-n state and the logits for 5 tokens of which the last 2 are outputs.
TEST(ArchGlm4, NextnRowCounts) {
    real_kv_cache_class kv;
    model_dir dir;
    const mtp_file m = make_mtp_file(1, true);
    arch_model_ptr model = load_with(m.f, dir, "glm4moe-rows", true);
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> toks = {3, 9, 27, 5, 11};
    const std::vector<bool> out = {false, false, false, true, true};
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
    const std::vector<std::vector<float>> states(toks.size(), std::vector<float>(m.trunk_spec.n_embd, 0.25f));
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        arch_name_log log;
        tarn_log_capture quiet;
        arch_context_ptr ctx = make_ctx(model.get(), r.ctx_type, &log);
        ASSERT_NE(ctx, nullptr);
        tarn_set_embeddings_nextn(ctx.get(), r.nextn, r.masked);
        const bool mtp = r.ctx_type == TARN_CONTEXT_TYPE_MTP;
        ASSERT_EQ(decode(ctx.get(), toks, out, mtp ? &states : nullptr), 0);
        // without a row reduction between them, the state is the tensor named "result_norm" too
        const char * h_name = mtp                                ? "h_nextn-2"   // named with the next-n layer
                              : log.shapes.count("h_nextn") != 0 ? "h_nextn"
                                                                 : "result_norm";
        ASSERT_EQ(log.shapes.count(h_name), 1u);
        EXPECT_EQ(log.shapes[h_name][1], r.h_rows);
        EXPECT_EQ(log.shapes["result_output"][1], r.logit_rows);
    }
}

// The MTP graph fed the trunk's "h_nextn" rows equals the scalar next-n head, with the layer's own
// embeddings and head or, without them, token_embd and output.
TEST(ArchGlm4, MtpGraphEqualsScalarHead) {
    real_kv_cache_class kv;
    model_dir dir;
    for (bool own_head : {true, false}) {
        SCOPED_TRACE(own_head ? "own embeddings and head" : "token_embd and output");
        const mtp_file m = make_mtp_file(1, own_head);
        arch_model_ptr model = load_with(m.f, dir, own_head ? "glm4moe-mtp" : "glm4moe-mtp-shared", true);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[2].nextn_shared_head_head != nullptr, own_head);
        const size_t E = m.trunk_spec.n_embd;
        const std::vector<bool> all(TOKENS.size(), true);

        arch_context_ptr trunk = make_ctx(model.get(), TARN_CONTEXT_TYPE_DEFAULT);
        ASSERT_NE(trunk, nullptr);
        tarn_set_embeddings_nextn(trunk.get(), true, false);
        ASSERT_EQ(decode(trunk.get(), TOKENS, all), 0);
        const float * hs = tarn_get_embeddings_nextn(trunk.get());
        ASSERT_NE(hs, nullptr);
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            h.emplace_back(hs + t * E, hs + (t + 1) * E);
        }
        // the trunk's state is its output-normed final hidden state
        const arch_ref_out tref = arch_reference(m.trunk_spec, m.f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(h, tref.embd), 1e-4);

        // the draft's tokens are the next ones
        std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
        next.push_back(7);
        arch_context_ptr mtp = make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP);
        ASSERT_NE(mtp, nullptr);
        tarn_set_embeddings_nextn(mtp.get(), true, false);
        ASSERT_EQ(decode(mtp.get(), next, all, &h), 0);
        const arch_ref_out ref = mtp_reference(m, next, h);
        std::vector<std::vector<float>> logits;
        std::vector<std::vector<float>> hn;
        const float * hm = tarn_get_embeddings_nextn(mtp.get());
        ASSERT_NE(hm, nullptr);
        for (size_t t = 0; t < next.size(); t++) {
            const float * l = tarn_get_logits_ith(mtp.get(), (int32_t) t);
            ASSERT_NE(l, nullptr);
            logits.emplace_back(l, l + m.trunk_spec.n_vocab);
            hn.emplace_back(hm + t * E, hm + (t + 1) * E);
        }
        EXPECT_LT(max_abs_diff(logits, ref.logits), 1e-4);
        EXPECT_LT(max_abs_diff(hn, ref.embd), 1e-4);
    }
}

// The MTP graph's refusals: a next-n offset out of range fails the decode; a file with two next-n
// layers cannot make an MTP context, nor can a file without any.
TEST(ArchGlm4, MtpRefusals) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        const mtp_file m = make_mtp_file(1, true);
        arch_model_ptr model = load_with(m.f, dir, "glm4moe-offset", true);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP);
        ASSERT_NE(ctx, nullptr);
        tarn_set_nextn_layer_offset(ctx.get(), 1);
        const std::vector<int32_t> toks = {3, 9};
        const std::vector<std::vector<float>> states(2, std::vector<float>(m.trunk_spec.n_embd, 0.25f));
        std::string log;
        {
            tarn_log_capture cap;
            EXPECT_NE(decode(ctx.get(), toks, {true, true}, &states), 0);
            for (const std::string & l : cap.lines()) {
                log += l;
            }
        }
        EXPECT_NE(log.find("nextn_layer_offset out of range [0, n_layer_nextn)"), std::string::npos) << log;
    }
    {
        const mtp_file m = make_mtp_file(2, true);
        std::string log;
        arch_model_ptr model = load_with(m.f, dir, "glm4moe-two", true, &log);
        ASSERT_NE(model, nullptr) << log;
        log.clear();
        {
            tarn_log_capture cap;
            EXPECT_EQ(make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP), nullptr);
            for (const std::string & l : cap.lines()) {
                log += l;
            }
        }
        EXPECT_NE(log.find("GLM4_MOE MTP currently only supports a single MTP block"), std::string::npos) << log;
        EXPECT_NE(make_ctx(model.get(), TARN_CONTEXT_TYPE_DEFAULT), nullptr);
    }
    {
        const arch_desc s = glm4moe_spec(2);
        arch_fixture f = make_arch_fixture(s);
        add_moe_keys(f, 0);
        arch_model_ptr model = load_with(f, dir, "glm4moe-none", true);
        ASSERT_NE(model, nullptr);
        tarn_log_capture quiet;
        EXPECT_EQ(make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP), nullptr);
    }
}

}   // namespace glm4_tests

// glm-dsa against scalar double-precision references: with a top-k covering every cached cell it
// is the plain latent-attention decoder; with top-k 2 every token attends to exactly the cells a
// scalar lightning indexer picks, shared indexer layers reusing the last full layer's choice; the
// preset indexer layer pattern, the attention scale, the next-n head without indexer weights and
// the load refusals; results do not depend on how the tokens are split into micro-batches.
namespace glm_dsa_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

mla_spec base_mla(uint32_t n_layer) {
    mla_spec s;
    s.arch = "glm-dsa";
    s.n_layer = n_layer;
    return s;
}

std::vector<std::vector<float>> decode_split(tarn_model * m, const std::vector<size_t> & sizes, size_t width) {
    return decode_fresh(m, TOKENS, sizes, width);
}

const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

}   // namespace

// A top-k at least the number of cached cells selects everything: the sparse decoder equals the
// plain (expanded) latent-attention reference, however the tokens are split.
TEST(ArchGlmDsa, FullSelectionEqualsLatentAttention) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(3);
    d.top_k = 64;
    const arch_fixture f = make_dsa_fixture(d);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dsa-full", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto want = mla_reference(d.mla, f, TOKENS);
    for (const auto & sizes : SPLITS) {
        SCOPED_TRACE(sizes.size());
        EXPECT_LT(max_abs_diff(decode_split(m.get(), sizes, d.mla.n_vocab), want), 1e-4);
    }
}

// With top-k 2 each token attends exactly to the two cells the scalar indexer scores highest;
// shared layers (types 1, 0, 0, 1) reuse layer 0's choice. The sparse result differs from dense.
TEST(ArchGlmDsa, TopKAttendsToTheIndexersPicks) {
    model_dir dir;
    for (const std::vector<uint32_t> & types : {std::vector<uint32_t>{}, std::vector<uint32_t>{1, 0, 0, 1}}) {
        SCOPED_TRACE(types.empty() ? "all full" : "1 0 0 1");
        dsa_spec d;
        d.mla = base_mla(types.empty() ? 3 : 4);
        d.types = types;
        const arch_fixture f = make_dsa_fixture(d);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dsa-top2", &log);
        ASSERT_NE(m, nullptr) << log;
        expect_dsa_matches_reference(m.get(), d, f, TOKENS, SPLITS);
    }
}

// Without the types key, 1 M-token files run the indexer on layers 0-2 and 6, 10, ...; shorter
// training contexts run it on every layer. The key overrides the preset.
TEST(ArchGlmDsa, IndexerLayerPattern) {
    model_dir dir;
    struct row {
        uint32_t n_ctx_train;
        std::vector<uint32_t> types;
        std::vector<bool> full;
    };
    const std::vector<row> rows = {
        {1048576, {}, {true, true, true, false, false, false, true, false, false, false}},
        {1048575, {}, std::vector<bool>(10, true)},
        {1048576, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, {true, true, true, true, false, true, true, true, true, true}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.n_ctx_train);
        dsa_spec d;
        d.mla = base_mla(10);
        d.mla.n_ctx_train = r.n_ctx_train;
        d.types = r.types;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(d), dir, "dsa-types", &log);
        ASSERT_NE(m, nullptr) << log;
        for (uint32_t il = 0; il < 10; il++) {
            EXPECT_EQ(m->hparams.is_indexer_full(il), r.full[il]) << il;
        }
    }
}

// mscale = attn_factor (1 + 0.1 L)(1 + 0.1 log_mul L) with L = ln(1 / freq_scale); scale = mscale^2 / sqrt(k_mla).
TEST(ArchGlmDsa, AttentionScale) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(2);
    arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(d), dir, "dsa-scale");
    ASSERT_NE(m, nullptr);
    tarn_hparams hp = m->hparams;
    const double k_mla = d.mla.nope + d.mla.n_rot;
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 1.0f, 1.0f), 1.0 / std::sqrt(k_mla), 1e-6);
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 1.0f, 1.5f), 2.25 / std::sqrt(k_mla), 1e-6);
    hp.rope_yarn_log_mul = 0.1f;
    const double ms = 1.0 * (1.0 + 0.1 * std::log(4.0)) * (1.0 + 0.01 * std::log(4.0));
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 0.25f, 1.0f), ms * ms / std::sqrt(k_mla), 1e-6);
}

// The next-n layer carries no indexer weights: its graph runs dense latent attention over its own
// key cache and equals the scalar head fed the trunk's "h_nextn" rows.
TEST(ArchGlmDsa, NextnHeadWithoutIndexer) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(2);
    d.mla.n_nextn = 1;
    const arch_fixture f = make_dsa_fixture(d);
    ASSERT_EQ(f.find("blk.2.indexer.proj.weight"), nullptr);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "dsa-nextn", &log, true);
    ASSERT_NE(model, nullptr) << log;
    expect_nextn_head_matches_reference(model.get(), d.mla, f, TOKENS, 11);
}

// Files the class refuses, with their messages.
TEST(ArchGlmDsa, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        dsa_spec d;
        const char * message;
    };
    std::vector<row> rows;
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.absorbed = false;   // no latent widths in the file
        rows.push_back({"not MLA", d, "GLM_DSA architecture requires MLA"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_expert_used = 0;
        // the generic reader refuses a zero count among experts before the class's own check
        rows.push_back({"no experts used", d, "n_expert_used_max > 0"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_expert = 0;
        d.mla.n_expert_used = 0;
        rows.push_back({"no experts", d, "n_expert must be > 0"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.types = {0, 1};
        rows.push_back({"first layer shared", d, "shared indexer layer must follow a previous full indexer layer"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_rot = 16;
        d.mla.nope = 4;
        rows.push_back({"rope wider than the indexer key", d, "exceeds the indexer key length"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(r.d), dir, "dsa-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

}   // namespace glm_dsa_tests

// glm5-next: KDA and rope-less latent-attention layers over the index-pool memory with four
// hyper-connection streams, against a double-precision reference: the pooled-key selection with a
// small top-k (tail on and off) and with a top-k covering every block (dense attention), the trunk
// in one micro-batch and token by token, fused and explicit stream mixing and top-k masks, Sinkhorn
// with one and several passes, the next-n (MTP) head, the selection arithmetic, the one-block
// pooling of a micro-batch that completes none, and the load refusals.
namespace glm5_next_tests {

namespace {

using vecd = std::vector<double>;

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17, 13, 8, 25};

// ---- double-precision reference ----

double sigm(double v) { return 1.0 / (1.0 + std::exp(-v)); }

struct g5_ref {
    const g5_spec & s;
    const arch_fixture & f;

    vecd mv(const std::string & n, const vecd & x, size_t n_out, size_t at = 0) const {
        const std::vector<float> & w = f.at(n);
        vecd y(n_out, 0.0);
        for (size_t o = 0; o < n_out; o++) {
            for (size_t i = 0; i < x.size(); i++) {
                y[o] += (double) w[at + o * x.size() + i] * x[i];
            }
        }
        return y;
    }
    vecd rms(const vecd & x, const std::string & w) const { return ref_rms_norm(x, f.at(w), s.eps); }
    vecd swiglu(const std::string & p, const std::string & sfx, const vecd & h, size_t F, size_t at_gu = 0,
                size_t at_d = 0) const {
        vecd g = mv(p + "ffn_gate" + sfx, h, F, at_gu);
        const vecd u = mv(p + "ffn_up" + sfx, h, F, at_gu);
        for (size_t i = 0; i < F; i++) {
            g[i] = g[i] * sigm(g[i]) * u[i];
        }
        return mv(p + "ffn_down" + sfx, g, h.size(), at_d);
    }
    // Dense SwiGLU on layer 0, else sigmoid-routed experts (selection bias, normalised weights)
    // plus the shared expert.
    vecd ffn(uint32_t il, const vecd & h) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (il == 0) {
            return swiglu(p, ".weight", h, s.FF);
        }
        const vecd lg = mv(p + "ffn_gate_inp.weight", h, s.X);
        const std::vector<float> & bias = f.at(p + "exp_probs_b.bias");
        std::vector<size_t> order(s.X);
        for (size_t e = 0; e < s.X; e++) {
            order[e] = e;
        }
        std::sort(order.begin(), order.end(),
                  [&](size_t x, size_t y) { return sigm(lg[x]) + bias[x] > sigm(lg[y]) + bias[y]; });
        double wsum = 0.0;
        for (size_t k = 0; k < s.XU; k++) {
            wsum += sigm(lg[order[k]]);
        }
        vecd out = swiglu(p, "_shexp.weight", h, s.FE);
        for (size_t k = 0; k < s.XU; k++) {
            const size_t e = order[k];
            const vecd y = swiglu(p, "_exps.weight", h, s.FE, (size_t) s.E * s.FE * e, (size_t) s.FE * s.E * e);
            for (size_t i = 0; i < out.size(); i++) {
                out[i] += sigm(lg[e]) / wsum * y[i];
            }
        }
        return out;
    }

    // The rows (positions) each token attends to, chosen by the pooled-key indexer of block prefix
    // p over the normed inputs a and query latents qr of one sequence at positions 0, 1, ...
    std::vector<std::vector<size_t>> select(const std::string & p, const std::vector<vecd> & a,
                                            const std::vector<vecd> & qr) const {
        const size_t n = a.size(), P = s.kpool, D = s.DI, HI = s.HI;
        std::vector<vecd> ik(n), gate(n);
        for (size_t j = 0; j < n; j++) {
            vecd k = mv(p + "indexer.attn_k.weight", a[j], D);
            double mean = 0.0, var = 0.0;
            for (double v : k) {
                mean += v / (double) D;
            }
            for (double v : k) {
                var += (v - mean) * (v - mean) / (double) D;
            }
            const std::vector<float> & nw = f.at(p + "indexer.k_norm.weight");
            const std::vector<float> & nb = f.at(p + "indexer.k_norm.bias");
            for (size_t c = 0; c < D; c++) {
                k[c] = (k[c] - mean) / std::sqrt(var + s.eps) * nw[c] + nb[c];
            }
            ik[j] = k;
            gate[j] = mv(p + "indexer_compressor_gate.weight", a[j], D);
        }
        const std::vector<float> & ape = f.at(p + "indexer_compressor_ape.weight");
        const size_t n_blk = n / P;
        std::vector<vecd> pooled(n_blk, vecd(D, 0.0));
        for (size_t bk = 0; bk < n_blk; bk++) {
            for (size_t c = 0; c < D; c++) {
                double mx = -INFINITY;
                for (size_t i = 0; i < P; i++) {
                    mx = std::max(mx, gate[bk * P + i][c] + ape[c + D * i]);
                }
                double z = 0.0, acc = 0.0;
                for (size_t i = 0; i < P; i++) {
                    const double e = std::exp(gate[bk * P + i][c] + ape[c + D * i] - mx);
                    z += e;
                    acc += e * ik[bk * P + i][c];
                }
                pooled[bk][c] = acc / z;
            }
        }
        const size_t n_top = (size_t) std::min<int64_t>(s.top_k / P, 64);
        std::vector<std::vector<size_t>> rows(n);
        for (size_t t = 0; t < n; t++) {
            const vecd iq = mv(p + "indexer.attn_q_b.weight", qr[t], D * HI);
            const vecd iw = mv(p + "indexer.proj.weight", a[t], HI);
            std::vector<std::pair<double, size_t>> sc;
            for (size_t bk = 0; bk < n_blk && bk * P + P - 1 <= t; bk++) {
                double total = 0.0;
                for (size_t h = 0; h < HI; h++) {
                    double dot = 0.0;
                    for (size_t c = 0; c < D; c++) {
                        dot += iq[h * D + c] * pooled[bk][c];
                    }
                    total += std::max(dot, 0.0) * iw[h] / std::sqrt((double) (D * HI));
                }
                sc.emplace_back(total, bk);
            }
            std::sort(sc.begin(), sc.end(), [](const auto & x, const auto & y) { return x.first > y.first; });
            for (size_t k = 0; k < std::min(n_top, sc.size()); k++) {
                for (size_t i = 0; i < P; i++) {
                    rows[t].push_back(sc[k].second * P + i);
                }
            }
            if (s.tail) {
                for (size_t j = 0; j < (t + 1) % P; j++) {
                    rows[t].push_back(t - j);
                }
            }
        }
        return rows;
    }

    // A latent-attention layer over the normed inputs a of one sequence; sel: the rows chosen by
    // the layer before (shared layers), replaced by this layer's own choice on indexer layers.
    std::vector<vecd> mla(uint32_t il, const std::vector<vecd> & a, std::vector<std::vector<size_t>> & sel) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t n = a.size(), H = s.H, NOPE = s.NOPE, L = s.L, VM = s.VM;
        std::vector<vecd> qr(n), q(n), lat(n);
        for (size_t j = 0; j < n; j++) {
            qr[j] = rms(mv(p + "attn_q_a.weight", a[j], s.QL), p + "attn_q_a_norm.weight");
            q[j] = mv(p + "attn_q_b.weight", qr[j], NOPE * H);
            lat[j] = rms(mv(p + "attn_kv_a_mqa.weight", a[j], L), p + "attn_kv_a_norm.weight");
        }
        if (il >= s.n_layer() || s.types[il] != 0) {
            sel = select(p, a, qr);
        }
        const std::vector<float> & kb = f.at(p + "attn_k_b.weight");
        const std::vector<float> & vb = f.at(p + "attn_v_b.weight");
        std::vector<vecd> y(n);
        for (size_t t = 0; t < n; t++) {
            if (sel[t].empty()) {
                y[t].assign(s.E, NAN);
                continue;
            }
            vecd o(H * VM, 0.0);
            for (size_t h = 0; h < H; h++) {
                // the query absorbed into the latent space
                vecd qa(L, 0.0);
                for (size_t l = 0; l < L; l++) {
                    for (size_t c = 0; c < NOPE; c++) {
                        qa[l] += kb[c + NOPE * l + NOPE * L * h] * q[t][h * NOPE + c];
                    }
                }
                vecd w;
                double mx = -INFINITY;
                for (size_t j : sel[t]) {
                    double d = 0.0;
                    for (size_t l = 0; l < L; l++) {
                        d += qa[l] * lat[j][l];
                    }
                    w.push_back(d / std::sqrt((double) NOPE));
                    mx = std::max(mx, w.back());
                }
                double z = 0.0;
                for (double & v : w) {
                    v = std::exp(v - mx);
                    z += v;
                }
                vecd ctx(L, 0.0);
                for (size_t r = 0; r < sel[t].size(); r++) {
                    for (size_t l = 0; l < L; l++) {
                        ctx[l] += w[r] / z * lat[sel[t][r]][l];
                    }
                }
                for (size_t v = 0; v < VM; v++) {
                    for (size_t l = 0; l < L; l++) {
                        o[h * VM + v] += vb[l + L * v + L * VM * h] * ctx[l];
                    }
                }
            }
            y[t] = mv(p + "attn_output.weight", o, s.E);
        }
        return y;
    }

    struct out {
        std::vector<vecd> logits, h;
    };

    out trunk(const std::vector<int32_t> & tokens) const {
        const size_t n = tokens.size(), E = s.E;
        hc_ref_form form;
        form.pre_eps = s.hc_eps;
        form.softmax_eps = true;
        form.target_first = true;
        form.norm_eps = s.eps;
        const std::vector<float> & te = f.at("token_embd.weight");
        std::vector<std::vector<vecd>> X(n);
        for (size_t t = 0; t < n; t++) {
            X[t].assign(s.hc, vecd(te.begin() + (size_t) tokens[t] * E, te.begin() + (size_t) (tokens[t] + 1) * E));
        }
        std::vector<std::vector<size_t>> sel;
        kda_ref_sizes kz;
        kz.E = E;
        kz.H = s.H;
        kz.D = s.KD;
        kz.K = s.KC;
        kz.rms_eps = s.eps;
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            std::vector<hc_mix> mixes;
            std::vector<vecd> a(n);
            for (size_t t = 0; t < n; t++) {
                mixes.emplace_back(X[t], f, p + "hc_attn_", s.iters, s.hc_eps, form);
                a[t] = rms(mixes[t].collapse(X[t]), p + "attn_norm.weight");
            }
            std::vector<vecd> y(n);
            if (s.kv_heads[il] == 0) {
                kda_ref_state st;
                for (size_t t = 0; t < n; t++) {
                    y[t] = kda_ref_step(f, p, kz, st, a[t]);
                }
            } else {
                y = mla(il, a, sel);
            }
            for (size_t t = 0; t < n; t++) {
                X[t] = mixes[t].spread(y[t], X[t]);
                const hc_mix fm(X[t], f, p + "hc_ffn_", s.iters, s.hc_eps, form);
                X[t] = fm.spread(ffn(il, rms(fm.collapse(X[t]), p + "ffn_norm.weight")), X[t]);
            }
        }
        out r;
        for (size_t t = 0; t < n; t++) {
            vecd sum(E, 0.0);
            for (size_t i = 0; i < s.hc; i++) {
                for (size_t e = 0; e < E; e++) {
                    sum[e] += X[t][i][e];
                }
            }
            for (double & v : sum) {
                v /= (double) s.hc;
            }
            r.h.push_back(rms(sum, "output_norm.weight"));
            r.logits.push_back(mv("output.weight", r.h.back(), s.V));
        }
        return r;
    }

    // The next-n head over the trunk's hidden rows h.
    out mtp(const std::vector<int32_t> & tokens, const std::vector<std::vector<float>> & h) const {
        const uint32_t il = s.n_layer();
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<vecd> x = ref_mtp_input(f, (int) il, "token_embd.weight", tokens, h, s.eps);
        std::vector<vecd> a(x.size());
        for (size_t t = 0; t < x.size(); t++) {
            a[t] = rms(x[t], p + "attn_norm.weight");
        }
        std::vector<std::vector<size_t>> sel;
        const std::vector<vecd> att = mla(il, a, sel);
        out r;
        for (size_t t = 0; t < x.size(); t++) {
            vecd in = x[t];
            for (size_t e = 0; e < in.size(); e++) {
                in[e] += att[t][e];
            }
            vecd y = ffn(il, rms(in, p + "ffn_norm.weight"));
            for (size_t e = 0; e < y.size(); e++) {
                y[e] += in[e];
            }
            r.h.push_back(rms(y, p + "nextn.shared_head_norm.weight"));
            r.logits.push_back(mv("output.weight", r.h.back(), s.V));
        }
        return r;
    }
};

// ---- running ----

struct switches {
    bool hc = true;     // fused hyper-connection steps
    bool topk = true;   // fused top-k mask
};

arch_context_ptr g5_context(tarn_model * m, const switches & sw, arch_ctx_options o = {}) {
    arch_context_ptr ctx = make_arch_context(m, o);
    if (ctx) {
        ctx->cparams.fused_hc_pre = sw.hc;
        ctx->cparams.fused_hc_comb = sw.hc;
        ctx->cparams.fused_hc_post = sw.hc;
        ctx->cparams.fused_topk_mask = sw.topk;
    }
    return ctx;
}

std::vector<size_t> ones(size_t n) { return std::vector<size_t>(n, 1); }

// Largest |a - b| over the rows where b is finite.
double diff_finite(const std::vector<std::vector<float>> & a, const std::vector<vecd> & b, size_t * compared) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double d = 0.0;
    *compared = 0;
    for (size_t t = 0; t < a.size(); t++) {
        if (!std::isfinite(b[t][0])) {
            continue;
        }
        *compared += 1;
        for (size_t i = 0; i < b[t].size(); i++) {
            d = std::max(d, std::fabs((double) a[t][i] - b[t][i]));
        }
    }
    return d;
}

arch_model_ptr load_g5(const g5_spec & s, const model_dir & dir, const std::string & name, std::string * log = nullptr,
                       bool nextn = false) {
    return load_arch_fixture_quiet(g5_file(s), dir, name, log, nextn);
}

// ---- tests ----

// One latent-attention layer: with a small top-k every token attends exactly to the rows of the
// blocks a scalar pooled indexer keeps (tail on and off), with a top-k covering every block to all
// earlier rows; in one micro-batch and token by token, with the fused and the explicit top-k mask.
TEST(ArchGlm5Next, PooledSelectionAgainstReference) {
    struct row {
        uint32_t top_k;
        bool tail;
    };
    const row rows[] = {{4, true}, {4, false}, {2, true}, {256, true}};
    model_dir dir;
    for (const row & r : rows) {
        g5_spec s;
        s.kv_heads = {1};
        s.types = {1};
        s.n_nextn = 0;
        s.top_k = r.top_k;
        s.tail = r.tail;
        const arch_fixture f = g5_file(s);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "sel", &log);
        ASSERT_TRUE(m) << log;
        const g5_ref::out want = g5_ref{s, f}.trunk(TOKENS);
        for (bool fused : {true, false}) {
            for (const auto & sizes : {std::vector<size_t>{TOKENS.size()}, ones(TOKENS.size())}) {
                arch_context_ptr ctx = g5_context(m.get(), {true, fused});
                ASSERT_TRUE(ctx);
                const auto got = decode_rows(ctx.get(), TOKENS, {}, sizes, s.V);
                size_t n = 0;
                EXPECT_LT(diff_finite(got, want.logits, &n), 2e-4)
                    << "top_k " << r.top_k << " tail " << r.tail << " fused " << fused << " ubatches " << sizes.size();
                EXPECT_GE(n, TOKENS.size() - 1);
            }
        }
    }
}

// [KDA, MLA, KDA, MLA(shared indexer)] with a dense and expert layers: the trunk equals the
// reference in one micro-batch and token by token, with fused and explicit stream mixing and top-k
// masks, for Sinkhorn with one pass (its closed form) and with three.
TEST(ArchGlm5Next, TrunkAgainstReference) {
    model_dir dir;
    for (uint32_t iters : {1u, 3u}) {
        g5_spec s;
        s.iters = iters;
        const arch_fixture f = g5_file(s);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "trunk" + std::to_string(iters), &log);
        ASSERT_TRUE(m) << log;
        EXPECT_TRUE(m->hparams.is_recr(0) && !m->hparams.is_recr(1) && m->hparams.is_recr(2));
        const g5_ref::out want = g5_ref{s, f}.trunk(TOKENS);
        const switches cases[] = {{true, true}, {false, false}, {true, false}, {false, true}};
        for (const switches & sw : cases) {
            for (const auto & sizes : {std::vector<size_t>{TOKENS.size()}, ones(TOKENS.size())}) {
                arch_context_ptr ctx = g5_context(m.get(), sw);
                ASSERT_TRUE(ctx);
                const auto got = decode_rows(ctx.get(), TOKENS, {}, sizes, s.V);
                size_t n = 0;
                EXPECT_LT(diff_finite(got, want.logits, &n), 2e-4)
                    << "iters " << iters << " hc " << sw.hc << " topk " << sw.topk << " ubatches " << sizes.size();
                EXPECT_EQ(n, TOKENS.size());
            }
        }
    }
}

// Flash attention takes half-precision masks and keys: the trunk stays near the reference with the
// fused and the explicit top-k mask.
TEST(ArchGlm5Next, FlashAttentionTrunk) {
    model_dir dir;
    g5_spec s;
    s.top_k = 4;
    const arch_fixture f = g5_file(s);
    arch_model_ptr m = load_g5(s, dir, "flash");
    ASSERT_TRUE(m);
    const g5_ref::out want = g5_ref{s, f}.trunk(TOKENS);
    for (bool fused : {true, false}) {
        arch_ctx_options o;
        o.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
        arch_context_ptr ctx = g5_context(m.get(), {true, fused}, o);
        ASSERT_TRUE(ctx);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.V);
        size_t n = 0;
        EXPECT_LT(diff_finite(got, want.logits, &n), 2e-2) << "fused " << fused;
        EXPECT_EQ(n, TOKENS.size());
    }
}

// The next-n head over the trunk's own hidden rows equals the reference head.
TEST(ArchGlm5Next, MtpHeadAgainstReference) {
    model_dir dir;
    g5_spec s;
    const arch_fixture f = g5_file(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mtp", &log, true);
    ASSERT_TRUE(m) << log;
    std::vector<std::vector<float>> h;
    {
        arch_context_ptr ctx = make_arch_context(m.get());
        ASSERT_TRUE(ctx);
        tarn_set_embeddings_nextn(ctx.get(), true, false);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, 1).size(), TOKENS.size());
        for (size_t t = 0; t < TOKENS.size(); t++) {
            const float * r = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            h.emplace_back(r, r + s.E);
        }
    }
    const g5_ref ref{s, f};
    const g5_ref::out trunk = ref.trunk(TOKENS);
    double dh = 0.0;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        for (size_t e = 0; e < s.E; e++) {
            dh = std::max(dh, std::fabs(h[t][e] - trunk.h[t][e]));
        }
    }
    EXPECT_LT(dh, 1e-4);
    const g5_ref::out want = ref.mtp(TOKENS, h);
    arch_ctx_options o;
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    arch_context_ptr mtp = make_arch_context(m.get(), o);
    ASSERT_TRUE(mtp);
    tarn_set_embeddings_nextn(mtp.get(), true, false);
    const auto got = decode_mtp_rows(mtp.get(), TOKENS, h, s.V);
    EXPECT_LT(max_abs_diff(got, want.logits), 2e-4);
}

// P 16, top-k 2048 and 64 pooled blocks keep 64 blocks: 1024 rows, 1039 with the unfinished block.
TEST(ArchGlm5Next, SelectionSizes) {
    struct row {
        int64_t top_k, P, n_pool;
        bool tail;
        int64_t n_top, n_sel;
    };
    const row rows[] = {
        {2048, 16, 64, false, 64, 1024},
        {2048, 16, 64, true, 64, 1039},
        {4, 2, 64, true, 2, 5},
        {256, 2, 64, false, 64, 128},
    };
    for (const row & r : rows) {
        EXPECT_EQ(tarn_model_glm5_next::kpool_n_top(r.top_k, r.P, r.n_pool), r.n_top);
        EXPECT_EQ(tarn_model_glm5_next::kpool_n_sel(r.top_k, r.P, r.n_pool, r.tail), r.n_sel);
    }
}

// A single token completes no block of two, yet the graph pools one block; two tokens complete one.
TEST(ArchGlm5Next, MicroBatchWithoutCompletedBlockPoolsOne) {
    model_dir dir;
    g5_spec s;
    s.kv_heads = {1};
    s.types = {1};
    s.n_nextn = 0;
    arch_model_ptr m = load_g5(s, dir, "one");
    ASSERT_TRUE(m);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(m.get(), log.options());
    ASSERT_TRUE(ctx);
    log.names.clear();
    ASSERT_EQ(decode_rows(ctx.get(), {5}, {}, {1}, s.V).size(), 1u);
    ASSERT_TRUE(log.shapes.count("indexer_pool_k_new-0"));
    EXPECT_EQ(log.shapes["indexer_pool_k_new-0"][0], (int64_t) s.DI);
    EXPECT_EQ(log.shapes["indexer_pool_k_new-0"][1], 1);
    EXPECT_EQ(log.shapes["indexer_pool_k-0"][2], 64);   // the padded pool count
}

// The pooled-key input of a one-token graph fits the next token; after a sequence edit marks
// every block for pooling again, the next token completes more blocks than the graph has room for.
TEST(ArchGlm5Next, InputReuseFollowsCompletedBlocks) {
    model_dir dir;
    g5_spec s;
    s.kv_heads = {1};
    s.types = {1};
    s.n_nextn = 0;
    arch_model_ptr m = load_g5(s, dir, "reuse");
    ASSERT_TRUE(m);
    tarn_memory_params mp;
    mp.type_k = NABLA_TYPE_F32;
    mp.type_v = NABLA_TYPE_F32;
    mp.no_alloc = true;
    tarn_cparams cp;
    cp.n_ctx = 64;
    cp.n_ctx_seq = 64;
    cp.n_ubatch = 64;
    cp.n_seq_max = 1;
    cp.kv_unified = true;
    std::unique_ptr<tarn_memory_i> owner(tarn_model_create_memory(m.get(), mp, cp));
    auto * mem = dynamic_cast<tarn_memory_hybrid_idx *>(owner.get());
    ASSERT_NE(mem, nullptr);
    auto ubatch_at = [](std::vector<tarn_pos> positions) {
        std::vector<kv_tok> toks;
        for (tarn_pos p : positions) {
            toks.push_back({p, {0}});
        }
        kv_ubatch_opts o;
        o.equal_seqs = true;
        return make_kv_ubatch(toks, o);
    };
    // applies one micro-batch and hands its memory context to f
    auto step = [&](const tarn_ubatch & ub, const std::function<void(tarn_memory_hybrid_idx_context &)> & f) {
        std::vector<tarn_ubatch> ubs = {ub};
        std::vector<slot_info> sinfos = mem->get_mem_attn()->prepare(ubs);
        ASSERT_EQ(sinfos.size(), 1u);
        ASSERT_TRUE(mem->get_mem_recr()->prepare(ubs));
        tarn_memory_hybrid_idx_context ctx(mem, sinfos, sinfos, ubs);
        ASSERT_TRUE(ctx.apply());
        f(ctx);
    };
    host_tensors t;
    std::unique_ptr<tarn_model_glm5_next::llm_graph_input_kpool> inp;
    step(ubatch_at({0, 1, 2, 3, 4, 5, 6, 7}), [](tarn_memory_hybrid_idx_context &) {});
    step(ubatch_at({8}), [&](tarn_memory_hybrid_idx_context & ctx) {
        EXPECT_EQ(ctx.get_n_new_g(), 1u);
        inp = std::make_unique<tarn_model_glm5_next::llm_graph_input_kpool>(&ctx, s.kpool);
        inp->k_idxs = t.add(NABLA_TYPE_I64, 1);
        inp->pool_cells = t.add(NABLA_TYPE_I32, ctx.get_n_pool());
        inp->pool_mask = t.add(NABLA_TYPE_F16, ctx.get_n_pool(), 1);
        inp->tail_idxs = t.add(NABLA_TYPE_I32, s.kpool - 1, 1);
        inp->n_new_g = ctx.get_n_new_g();
        inp->n_kv = ctx.get_idx()->get_n_kv();
    });
    auto reusable = [&](tarn_memory_hybrid_idx_context & ctx, const tarn_ubatch & ub) {
        llm_graph_params params;
        params.ubatch = ub;
        params.mctx = &ctx;
        return inp->can_reuse(params);
    };
    const tarn_ubatch ub9 = ubatch_at({9});
    step(ub9, [&](tarn_memory_hybrid_idx_context & ctx) {
        inp->n_kv = ctx.get_idx()->get_n_kv();   // the visible cells grow by their own rule
        EXPECT_TRUE(reusable(ctx, ub9));
    });
    mem->mark_kpool_dirty(0, 0);
    const tarn_ubatch ub10 = ubatch_at({10});
    step(ub10, [&](tarn_memory_hybrid_idx_context & ctx) {
        EXPECT_GT(ctx.get_n_new_g(), 1u);
        inp->n_kv = ctx.get_idx()->get_n_kv();
        EXPECT_FALSE(reusable(ctx, ub10));
    });
}

// A shared indexer layer with no full latent-attention layer before it has no selection to reuse:
// its graph is refused and the decode fails, with the check's text in the log.
TEST(ArchGlm5Next, SharedIndexerLayerNeedsAFullOne) {
    model_dir dir;
    g5_spec s;
    s.kv_heads = {0, 1};
    s.types = {1, 0};
    s.n_nextn = 0;
    arch_model_ptr m = load_g5(s, dir, "shared-first");
    ASSERT_TRUE(m);
    tarn_log_capture cap;
    arch_context_ptr ctx = make_arch_context(m.get());
    EXPECT_TRUE(ctx == nullptr || decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.V).empty());
    std::string all;
    for (const std::string & l : cap.lines()) {
        all += l;
    }
    EXPECT_NE(all.find("shared indexer layer must follow a full indexer layer"), std::string::npos) << all;
}

// Files the model cannot run are refused at load with the check's text.
TEST(ArchGlm5Next, LoadRefusals) {
    struct row {
        const char * what;
        uint32_t hc, kpool, top_k;
        const char * text;
    };
    const row rows[] = {
        {"8 streams", 8, 2, 256, "hparams.dsv4_hc_mult == 4 && \"mHC with hc_mult != 4 is not supported\""},
        {"kpool 1", 4, 1, 256, "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0"},
        {"top-k 100, kpool 16", 4, 16, 100,
         "hparams.indexer_kpool > 1 && hparams.indexer_top_k % hparams.indexer_kpool == 0"},
    };
    model_dir dir;
    for (const row & r : rows) {
        g5_spec s;
        s.hc = r.hc;
        s.kpool = r.kpool;
        s.top_k = r.top_k;
        std::string log;
        EXPECT_EQ(load_g5(s, dir, "bad", &log), nullptr) << r.what;
        EXPECT_NE(log.find(r.text), std::string::npos) << r.what << "\n" << log;
    }
    // a shared indexer layer may leave its indexer out; a full one may not
    g5_spec ok;
    for (const char * w : {"indexer.proj.weight", "indexer_compressor_ape.weight"}) {
        ok.skip.insert(std::string("blk.3.") + w);
    }
    std::string log;
    EXPECT_NE(load_g5(ok, dir, "shared", &log), nullptr) << log;
    g5_spec bad;
    bad.skip.insert("blk.1.indexer_compressor_gate.weight");
    EXPECT_EQ(load_g5(bad, dir, "full", &log), nullptr);

    // the memory of an MTP context over a file without next-n layers (the context itself refuses
    // such a model before it asks for its memory)
    g5_spec plain;
    plain.n_nextn = 0;
    arch_model_ptr m = load_g5(plain, dir, "plain", &log, true);
    ASSERT_TRUE(m) << log;
    tarn_memory_params mp;
    mp.type_k = NABLA_TYPE_F32;
    mp.type_v = NABLA_TYPE_F32;
    mp.ctx_type = TARN_CONTEXT_TYPE_MTP;
    mp.no_alloc = true;
    tarn_cparams cp;
    cp.n_ctx = 64;
    cp.n_ctx_seq = 64;
    cp.n_ubatch = 64;
    cp.n_seq_max = 1;
    cp.kv_unified = true;
    try {
        std::unique_ptr<tarn_memory_i> mem(tarn_model_create_memory(m.get(), mp, cp));
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "GLM5-Next MTP requires the NextN block");
    }
}

// A layer device that cannot run the fused hyper-connection nodes turns their switches off when
// the context reserves its graphs (with the warning naming each), and the logits stay those of
// the CPU model. Last in the program: the device it registers would take the later models' layers.
TEST(ArchGlm5Next, RefusingDeviceTurnsFusedStreamsOff) {
    static fake_accel * dev = nullptr;
    if (dev == nullptr) {
        fake_accel_config cfg;
        cfg.name = "FNOHC";
        for (int op = 0; op < NABLA_OP_COUNT; op++) {
            if (op != NABLA_OP_DSV4_HC_PRE && op != NABLA_OP_DSV4_HC_COMB && op != NABLA_OP_DSV4_HC_POST) {
                cfg.ops.insert((enum nabla_op) op);
            }
        }
        dev = new fake_accel(cfg, nabla_backend_cpu_init());
        dev->register_device();
    }
    model_dir dir;
    g5_spec s;
    const arch_fixture f = g5_file(s);
    const std::string path = dir.write(f.w, "g5-dev.nabf");
    tarn_log_capture cap;
    std::vector<nabla_backend_dev_t> devs = {dev->device(), nullptr};
    tarn_model_params mp = tarn_model_default_params();
    mp.devices = devs.data();
    mp.n_gpu_layers = 99;
    arch_model_ptr on_dev(tarn_model_load_from_file(path.c_str(), mp));
    tarn_model_params cpu_params = tarn_model_default_params();
    cpu_params.n_gpu_layers = 0;   // the registered accelerator would otherwise take the layers
    arch_model_ptr on_cpu(tarn_model_load_from_file(path.c_str(), cpu_params));
    ASSERT_TRUE(on_dev);
    ASSERT_TRUE(on_cpu);
    arch_context_ptr ctx = make_arch_context(on_dev.get());
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->cparams.fused_hc_pre);
    EXPECT_FALSE(ctx->cparams.fused_hc_comb);
    EXPECT_FALSE(ctx->cparams.fused_hc_post);
    std::string all;
    for (const std::string & l : cap.lines()) {
        all += l;
    }
    EXPECT_NE(all.find("not supported, set to disabled"), std::string::npos) << all;
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.V);
    arch_context_ptr cpu = make_arch_context(on_cpu.get());
    ASSERT_TRUE(cpu);
    EXPECT_TRUE(cpu->cparams.fused_hc_pre && cpu->cparams.fused_hc_comb && cpu->cparams.fused_hc_post);
    const auto want = decode_rows(cpu.get(), TOKENS, {}, {TOKENS.size()}, s.V);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, want), 1e-4);
}

}   // namespace

}   // namespace glm5_next_tests
