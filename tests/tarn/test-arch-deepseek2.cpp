// The latent-attention decoders (deepseek2, mistral4, deepseek2-ocr): absorbed and expanded forms
// agree, micro-batch splits and output selection do not change results, next-n rows, the
// attention scale, the load rules, and dream's bidirectional graph.
#include "arch-fixtures/arch-fixture-base.h"
#include "graph-builder-env.h"
#include "models/deepseek/deepseek.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model-loader.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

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
    arch_spec s;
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
    arch_spec s;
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
            arch_spec s;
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
