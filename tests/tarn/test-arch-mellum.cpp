// mellum: the trunk against the scalar reference with and without sliding-window layers, the
// normalised next-n hidden state it hands on, its next-token-prediction head against a scalar
// head, the expert width and activation range, and its load rules.
#include "arch-fixtures/arch-fixture-base.h"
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

// A mellum spec of n_trunk layers: per-head Q/K norms before rope, softmax-routed experts.
arch_spec mellum_spec(uint32_t n_trunk, uint32_t n_swa) {
    arch_spec s;
    s.arch = "mellum";
    s.n_layer = n_trunk;
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_swa = n_swa;
    // the default period 4 leaves both trunk layers windowed; next-n blocks never are
    s.swa_layer = {true, true};
    return s;
}

// The file of a spec whose trunk has `trunk.n_layer` layers, followed by n_nextn next-n blocks.
arch_fixture mellum_file(const arch_spec & trunk, uint32_t n_nextn) { return make_nextn_fixture(trunk, n_nextn); }

// Decodes TOKENS at once with outputs at 2 and 7 and next-n output on; returns every token's
// next-n row, and the logits of token 7 in `logits7`.
std::vector<std::vector<float>> trunk_rows(tarn_context * ctx, size_t E, size_t V, std::vector<float> & logits7) {
    tarn_set_embeddings_nextn(ctx, true, false);
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, i == 2 || i == 7);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        const float * h = tarn_get_embeddings_nextn_ith(ctx, (int32_t) t);
        if (h == nullptr) {
            return {};
        }
        rows.emplace_back(h, h + E);
    }
    const float * l = tarn_get_logits_ith(ctx, 7);
    if (l == nullptr) {
        return {};
    }
    logits7.assign(l, l + V);
    return rows;
}

}   // namespace

// The trunk equals the reference over a plain and a windowed cache, batch splits agree, and its
// next-n rows are the output-normed hidden state of every token while logits cover the output
// rows. The head, fed the trunk's rows and the following tokens, equals a scalar head: one
// next-n block, then "nextn.shared_head_norm" and the shared output weight.
TEST(ArchMellum, TrunkAndHeadAgainstReference) {
    real_kv_cache_class kv;
    model_dir dir;
    for (uint32_t n_swa : {0u, 2u}) {
        SCOPED_TRACE("window " + std::to_string(n_swa));
        const arch_spec s = mellum_spec(2, n_swa);
        const arch_fixture f = mellum_file(s, 1);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mellum", nullptr, true);
        ASSERT_NE(model, nullptr);
        const arch_reference ref(s, f);
        const arch_ref_out out = ref.run(TOKENS, positions_from(0, TOKENS.size()));

        std::vector<std::vector<float>> runs[2];
        const std::vector<size_t> splits[2] = {{8}, {3, 1, 4}};
        for (int k = 0; k < 2; k++) {
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
            EXPECT_LT(max_abs_diff(runs[k], out.logits), 2e-4) << k;
        }
        EXPECT_LT(max_abs_diff(runs[0], runs[1]), 1e-5);

        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        std::vector<float> logits7;
        const std::vector<std::vector<float>> h = trunk_rows(ctx.get(), s.n_embd, s.n_vocab, logits7);
        ASSERT_EQ(h.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(h, out.embd), 2e-4);
        EXPECT_LT(max_abs_diff({logits7}, std::vector<std::vector<double>>{out.logits[7]}), 2e-4);
        EXPECT_EQ(log.shapes["h_nextn"][1], 8);
        EXPECT_EQ(log.shapes["result_output"][1], 2);

        // the head: token t + 1 with the trunk's row of token t
        const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
        const std::vector<std::vector<float>> hin(h.begin(), h.end() - 1);
        std::vector<std::vector<double>> x = ref_mtp_input(f, 2, "token_embd.weight", next, hin, s.eps);
        x = ref.run_layer(2, x, positions_from(0, next.size()));
        std::vector<std::vector<double>> want;
        std::vector<std::vector<double>> want_h;
        for (const auto & row : x) {
            want_h.push_back(ref_rms_norm(row, f.at("blk.2.nextn.shared_head_norm.weight"), s.eps));
            want.push_back(ref_matvec(f.at("output.weight"), want_h.back()));
        }
        arch_ctx_options o;
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        arch_context_ptr mtp = make_arch_context(model.get(), o);
        ASSERT_NE(mtp, nullptr);
        tarn_set_embeddings_nextn(mtp.get(), true, false);
        const std::vector<std::vector<float>> got = decode_mtp_rows(mtp.get(), next, hin, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
        std::vector<std::vector<float>> got_h;
        for (size_t t = 0; t < next.size(); t++) {
            const float * r = tarn_get_embeddings_nextn_ith(mtp.get(), (int32_t) t);
            ASSERT_NE(r, nullptr) << t;
            got_h.emplace_back(r, r + s.n_embd);
        }
        EXPECT_LT(max_abs_diff(got_h, want_h), 2e-4);
    }
}

// With next-n output masked, the last layer keeps only the output rows.
TEST(ArchMellum, MaskedNextnKeepsOutputRows) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_spec s = mellum_spec(2, 0);
    arch_model_ptr model = load_arch_fixture_quiet(mellum_file(s, 1), dir, "mellum-masked");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    tarn_set_embeddings_nextn(ctx.get(), true, true);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, i == 7);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    // the next-n state is the output-normed tensor itself here
    for (const char * name : {"ffn_inp-1", "result_norm", "result_output"}) {
        ASSERT_EQ(log.shapes.count(name), 1u) << name;
        EXPECT_EQ(log.shapes[name][1], 1) << name;
    }
}

// Expert activations up to about 1e6 give the unscaled reference result, and an expert width
// of 0 sizes the experts n_ff / n_expert_used.
TEST(ArchMellum, ExpertRangeAndWidth) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        arch_spec s = mellum_spec(2, 0);
        const arch_fixture plain = mellum_file(s, 1);
        for (const char * w : {"ffn_gate_exps", "ffn_up_exps"}) {
            for (int il = 0; il < 2; il++) {
                const std::string name = "blk." + std::to_string(il) + "." + w + ".weight";
                std::vector<float> v = plain.at(name);
                for (float & x : v) {
                    x *= 1000.0f;
                }
                s.overrides[name] = v;
            }
        }
        const arch_fixture f = mellum_file(s, 1);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mellum-range");
        ASSERT_NE(model, nullptr);
        const arch_ref_out out = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        double peak = 0.0;
        for (const auto & r : out.hidden) {
            for (double v : r) {
                peak = std::max(peak, std::fabs(v));
            }
        }
        EXPECT_GT(peak, 1e5);   // the experts' outputs dominate the residual stream
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, out.logits), 2e-4);
    }
    {
        arch_spec s = mellum_spec(2, 0);
        s.n_ff = 48;
        s.n_ff_exp = 24;   // what the loader must derive: 48 / 2
        s.write_moe_keys = false;
        arch_fixture f = mellum_file(s, 1);
        f.w.add_u32("mellum.expert_count", s.n_expert);
        f.w.add_u32("mellum.expert_used_count", s.n_expert_used);
        f.w.add_u32("mellum.expert_feed_forward_length", 0);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mellum-width", &errors);
        ASSERT_NE(model, nullptr) << errors;
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 2e-4);
    }
}

// Windowed layers rotate without the context's YaRN settings; global layers keep them. The
// window layout follows the default period 4 (layer 3 global).
TEST(ArchMellum, WindowedLayersSkipYarn) {
    model_dir dir;
    arch_spec s = mellum_spec(5, 2);
    s.swa_layer = {true, true, true, false, true};
    s.freq_base = 20000.0f;
    arch_fixture f = mellum_file(s, 1);
    f.w.add_f32("mellum.rope.freq_base_swa", 5000.0f);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mellum-yarn");
    ASSERT_NE(model, nullptr);
    const tarn_hparams & hp = model->hparams;
    for (uint32_t il = 0; il < 6; il++) {
        EXPECT_EQ(hp.is_swa(il), il < 5 && il != 3) << il;
    }
    tarn_cparams cp;
    cp.rope_freq_base = 20000.0f;
    cp.rope_freq_scale = 0.5f;
    cp.yarn_ext_factor = 1.0f;
    cp.yarn_attn_factor = 0.7f;
    cp.yarn_beta_fast = 16.0f;
    cp.yarn_beta_slow = 2.0f;
    const tarn_rope_params w = model->layer_attn_params(cp, 0);
    EXPECT_EQ(w.ext_factor, 0.0f);
    EXPECT_EQ(w.attn_factor, 1.0f);
    EXPECT_EQ(w.beta_fast, 32.0f);
    EXPECT_EQ(w.beta_slow, 1.0f);
    EXPECT_EQ(w.freq_base, 5000.0f);
    EXPECT_EQ(w.freq_scale, 1.0f);
    const tarn_rope_params g = model->layer_attn_params(cp, 3);
    EXPECT_EQ(g.ext_factor, 1.0f);
    EXPECT_EQ(g.attn_factor, 0.7f);
    EXPECT_EQ(g.beta_fast, 16.0f);
    EXPECT_EQ(g.beta_slow, 2.0f);
}

// Labels, the expert checks in their order, and a two-block file that loads but whose head
// graph is refused.
TEST(ArchMellum, LoadRules) {
    real_kv_cache_class kv;
    model_dir dir;
    for (uint32_t n : {28u, 27u}) {
        arch_spec s = mellum_spec(n, 0);
        s.n_embd = 8;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_ff = 8;
        s.n_ff_exp = 4;
        arch_model_ptr m = load_arch_fixture_quiet(mellum_file(s, 1), dir, "mellum-label");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(tarn_model_type_name(m->type), n == 28 ? "12B.A2.5B" : "?B");
    }
    struct error_row {
        uint32_t n_expert;
        uint32_t used;
        const char * error;
    };
    for (const error_row & r : {error_row{0, 0, "n_expert must be > 0 for Mellum"},
                                error_row{4, 0, "n_expert_used must be > 0 for Mellum"}}) {
        SCOPED_TRACE(r.error);
        arch_spec s = mellum_spec(2, 0);
        s.write_moe_keys = false;
        arch_fixture f = mellum_file(s, 1);
        f.w.add_u32("mellum.expert_count", r.n_expert);
        f.w.add_arr("mellum.expert_used_count", std::vector<uint32_t>{r.used, r.n_expert == 0 ? 0u : 2u, 0u});
        f.w.add_u32("mellum.expert_feed_forward_length", 16);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "mellum-error", &errors);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
    }
    const arch_spec s = mellum_spec(2, 0);
    const arch_fixture f = mellum_file(s, 2);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mellum-two", nullptr, true);
    ASSERT_NE(model, nullptr);
    arch_ctx_options o;
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    tarn_log_capture quiet;
    arch_context_ptr mtp = make_arch_context(model.get(), o);
    if (mtp != nullptr) {
        const std::vector<std::vector<float>> h(2, std::vector<float>(s.n_embd, 0.5f));
        EXPECT_TRUE(decode_mtp_rows(mtp.get(), {1, 2}, h, s.n_vocab).empty());
    }
    EXPECT_TRUE(quiet.contains("MELLUM MTP currently only supports a single MTP block"));
}
