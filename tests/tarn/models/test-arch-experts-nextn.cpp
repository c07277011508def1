// Architecture tests of the expert-decoder family: the decoders with next-token-prediction heads
// (and the deepseek family's xing4_0, whose head is tested beside step35's), one section per
// architecture (or group of them); each section says what it checks and keeps its helpers in a
// namespace of its own.
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "arch-fixtures/experts.h"
#include "arch-split-check.h"
#include "graph-builder-env.h"
#include "hc-reference.h"
#include "models/deepseek/deepseek.h"
#include "models/experts/experts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

// mellum: the trunk against the scalar reference with and without sliding-window layers, the
// normalised next-n hidden state it hands on, its next-token-prediction head against a scalar
// head, the expert width and activation range, and its load rules.
namespace mellum_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// A mellum spec of n_trunk layers: per-head Q/K norms before rope, softmax-routed experts.
arch_desc mellum_spec(uint32_t n_trunk, uint32_t n_swa) {
    arch_desc s;
    s.arch = "mellum";
    s.n_layer = n_trunk;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_swa = n_swa;
    // the default period 4 leaves both trunk layers windowed; next-n blocks never are
    s.swa_layer = {true, true};
    return s;
}

// The file of a spec whose trunk has `trunk.n_layer` layers, followed by n_nextn next-n blocks.
arch_fixture mellum_file(const arch_desc & trunk, uint32_t n_nextn) { return make_nextn_fixture(trunk, n_nextn); }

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
        const arch_desc s = mellum_spec(2, n_swa);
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
    const arch_desc s = mellum_spec(2, 0);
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
        arch_desc s = mellum_spec(2, 0);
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
        arch_desc s = mellum_spec(2, 0);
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
    arch_desc s = mellum_spec(5, 2);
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
        arch_desc s = mellum_spec(n, 0);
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
        arch_desc s = mellum_spec(2, 0);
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
    const arch_desc s = mellum_spec(2, 0);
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

}   // namespace mellum_tests

// mimo2: the trunk against the scalar reference with separate and fused Q/K/V, the next-n hidden
// state it hands on, the value scale, the window's rope values, and the next-token-prediction
// head over the block chosen by the layer offset with its table, norm and head fallbacks.
namespace mimo2_tests {

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

using head_parts = mimo2_head_parts;

std::vector<std::vector<float>> seeded_rows(size_t n, size_t width, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<std::vector<float>> rows(n, std::vector<float>(width));
    for (auto & r : rows) {
        for (float & x : r) {
            x = dist(rng);
        }
    }
    return rows;
}

}   // namespace

// The trunk equals the reference with separate and fused projections, batch splits agree, and its
// next-n rows are every token's last hidden state before the output norm.
TEST(ArchMimo2, TrunkAgainstReference) {
    real_kv_cache_class kv;
    model_dir dir;
    for (bool fused : {false, true}) {
        SCOPED_TRACE(fused ? "fused" : "separate");
        const arch_desc s = mimo2_desc(fused);
        const arch_fixture f = mimo2_file(s, 0);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[0].ffn_gate_inp, nullptr);   // the file decides: dense
        EXPECT_NE(model->layers[1].ffn_gate_inp, nullptr);
        const arch_ref_out out = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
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
        tarn_set_embeddings_nextn(ctx.get(), true, false);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t i = 0; i < TOKENS.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
            const tarn_pos p = (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
            tarn_batch_ext_set_output(b.get(), idx, i == 7);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            const float * r = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            h.emplace_back(r, r + s.n_embd);
        }
        EXPECT_LT(max_abs_diff(h, out.hidden), 2e-4);
        EXPECT_EQ(log.shapes["result_output"][1], 1);
        EXPECT_EQ(log.names.count(fused ? "wqkv-0" : "Qcur-0"), 1u);
        EXPECT_EQ(log.names.count("attn_out_scaled-0"), 0u);
    }
}

// Asked for the input of layer n_layer, the trunk keeps every row through the last layer and
// captures the final hidden state of every token; the logits still cover the output rows.
TEST(ArchMimo2, FinalHiddenCapture) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = mimo2_desc(false);
    const arch_fixture f = mimo2_file(s, 0);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-capture");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    tarn_set_embeddings_layer_inp(ctx.get(), (int32_t) s.n_layer, true);
    tarn_set_embeddings_layer_inp(ctx.get(), 1, true);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, i == 7);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    const arch_ref_out out = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    const float * fin = tarn_get_embeddings_layer_inp(ctx.get(), (int32_t) s.n_layer);
    ASSERT_NE(fin, nullptr);
    std::vector<std::vector<float>> rows;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        rows.emplace_back(fin + t * s.n_embd, fin + (t + 1) * s.n_embd);
    }
    EXPECT_LT(max_abs_diff(rows, out.hidden), 2e-4);
    EXPECT_NE(tarn_get_embeddings_layer_inp(ctx.get(), 1), nullptr);
    EXPECT_EQ(log.shapes["ffn_inp-1"][1], 8);
    EXPECT_EQ(log.shapes["result_output"][1], 1);
    const float * l = tarn_get_logits_ith(ctx.get(), 7);
    ASSERT_NE(l, nullptr);
    EXPECT_LT(max_abs_diff({std::vector<float>(l, l + s.n_vocab)}, std::vector<std::vector<double>>{out.logits[7]}),
              2e-4);
}

// A value scale of 0.5 halves every attention output (the trunk's and the head's).
TEST(ArchMimo2, ValueScaleHalvesAttention) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = mimo2_desc(true);
    const arch_fixture f = mimo2_file(s, 1, {}, 0.5f);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-scale", nullptr, true);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.f_attn_value_scale, 0.5f);
    arch_name_log log;
    log.watch = {"attn_out-1", "attn_out_scaled-1", "mtp_attn_out-2", "mtp_attn_out_scaled-2"};
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab).size(), TOKENS.size());
    arch_ctx_options o = log.options();
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    arch_context_ptr mtp = make_arch_context(model.get(), o);
    ASSERT_NE(mtp, nullptr);
    ASSERT_EQ(decode_mtp_rows(mtp.get(), {1, 2, 3}, seeded_rows(3, s.n_embd, 7), s.n_vocab).size(), 3u);
    for (const char * prefix : {"attn_out", "mtp_attn_out"}) {
        const std::string layer = std::string(prefix) == "attn_out" ? "-1" : "-2";
        const std::vector<float> & a = log.values[prefix + layer];
        const std::vector<float> & b = log.values[std::string(prefix) + "_scaled" + layer];
        ASSERT_FALSE(a.empty()) << prefix;
        ASSERT_EQ(a.size(), b.size()) << prefix;
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(b[i], 0.5f * a[i]) << prefix << " " << i;
        }
    }
}

// Without "%s.rope.freq_base_swa" the windowed layers rotate with base 10000 and scale 1 whatever
// the global values; the global layers use the context's.
TEST(ArchMimo2, WindowRopeDefaults) {
    model_dir dir;
    arch_desc s = mimo2_desc(false);
    s.freq_base = 50000.0f;
    arch_fixture f = mimo2_file(s, 0);
    f.w.add_f32("mimo2.rope.scaling.factor", 4.0f);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-rope");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.freq_base_swa, 10000.0f);
    EXPECT_EQ(model->hparams.freq_scale_swa, 1.0f);
    tarn_cparams cp;
    cp.rope_freq_base = 50000.0f;
    cp.rope_freq_scale = 0.25f;
    const tarn_rope_params w = model->layer_attn_params(cp, 0);
    EXPECT_EQ(w.freq_base, 10000.0f);
    EXPECT_EQ(w.freq_scale, 1.0f);
    const tarn_rope_params g = model->layer_attn_params(cp, 1);
    EXPECT_EQ(g.freq_base, 50000.0f);
    EXPECT_EQ(g.freq_scale, 0.25f);
}

// With two next-n blocks, offset 1 runs block n_layer + 1 and offset 2 is refused. The head equals
// a scalar head whatever the block holds: its own token table and head or the model's, and the
// head norm "nextn.shared_head_norm", else "layer_output_norm", else the model's output norm. The
// head's next-n rows are the output rows before the head norm.
TEST(ArchMimo2, HeadBlocksAndFallbacks) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        head_parts parts;
        const char * table;
        const char * norm;
        const char * head;
    };
    const row rows[] = {
        {"own",
         {true, true, true, false},
         "blk.3.nextn.embed_tokens.weight",
         "blk.3.nextn.shared_head_norm.weight",
         "blk.3.nextn.shared_head_head.weight"},
        {"layer norm",
         {false, false, false, true},
         "token_embd.weight",
         "blk.3.layer_output_norm.weight",
         "output.weight"},
        {"model's", {false, false, false, false}, "token_embd.weight", "output_norm.weight", "output.weight"},
    };
    const std::vector<int32_t> toks = {5, 17, 2, 60};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_desc s = mimo2_desc(true);
        const arch_fixture f = mimo2_file(s, 2, r.parts);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-head", nullptr, true);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> h = seeded_rows(toks.size(), s.n_embd, 11);
        arch_desc dense = s;
        dense.n_expert = 0;
        std::vector<std::vector<double>> x = ref_mtp_input(f, 3, r.table, toks, h, s.eps);
        x = arch_reference(dense, f).run_layer(3, x, positions_from(0, toks.size()));
        std::vector<std::vector<double>> want;
        for (const auto & y : x) {
            want.push_back(ref_matvec(f.at(r.head), ref_rms_norm(y, f.at(r.norm), s.eps)));
        }
        arch_ctx_options o;
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        arch_context_ptr mtp = make_arch_context(model.get(), o);
        ASSERT_NE(mtp, nullptr);
        tarn_set_nextn_layer_offset(mtp.get(), 1);
        tarn_set_embeddings_nextn(mtp.get(), true, false);
        EXPECT_LT(max_abs_diff(decode_mtp_rows(mtp.get(), toks, h, s.n_vocab), want), 2e-4);
        std::vector<std::vector<float>> got_h;
        for (size_t t = 0; t < toks.size(); t++) {
            const float * p = tarn_get_embeddings_nextn_ith(mtp.get(), (int32_t) t);
            ASSERT_NE(p, nullptr);
            got_h.emplace_back(p, p + s.n_embd);
        }
        EXPECT_LT(max_abs_diff(got_h, x), 2e-4);

        tarn_memory_clear(tarn_get_memory(mtp.get()), true);
        tarn_set_nextn_layer_offset(mtp.get(), 2);
        tarn_log_capture quiet;
        EXPECT_TRUE(decode_mtp_rows(mtp.get(), toks, h, s.n_vocab).empty());
        EXPECT_TRUE(quiet.contains("nextn_layer_offset out of range [0, n_layer_nextn)"));
    }
}

// The size label and the keys the loader requires.
TEST(ArchMimo2, LoadRules) {
    model_dir dir;
    for (uint32_t n : {48u, 2u}) {
        arch_desc s = mimo2_desc(false);
        s.n_layer = n;
        s.n_embd = 8;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_ff = 8;
        s.n_ff_exp = 4;
        s.swa_layer.assign(n, true);
        arch_model_ptr m = load_arch_fixture_quiet(mimo2_file(s, 0), dir, "mimo2-label");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(tarn_model_type_name(m->type), n == 48 ? "310B.A15B" : "?B");
    }
    arch_desc s = mimo2_desc(false);
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("mimo2.attention.sliding_window", 2);
    f.w.add_u32("mimo2.attention.sliding_window_pattern", 2);
    std::string errors;
    EXPECT_EQ(load_arch_fixture_quiet(f, dir, "mimo2-pattern", &errors), nullptr);
    EXPECT_NE(errors.find("array key not found in model: mimo2.attention.sliding_window_pattern"), std::string::npos)
        << errors;
}

}   // namespace mimo2_tests

// xing4_0 (latent attention with four hyper-connection streams) and step35 (alternating full and
// windowed layers, gated heads, clamped SwiGLU, shared experts): the trunks against scalar
// references with batch-split invariance, their next-token heads (row counts, fallbacks, a head fed
// the trunk's rows against a scalar head), the attention-scale table, rotary settings and the
// refusals a file or an option can reach.
namespace xing4_step35_tests {

namespace {

using vecd = std::vector<double>;

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

// ---- xing4_0 ----

constexpr uint32_t HC = 4;

// A xing4_0 file: the latent-attention decoder of `s` plus stream-mixing weights on every trunk layer.
arch_fixture xing4_fixture(mla_spec s, uint32_t iters, uint32_t hc = HC) {
    s.arch = "xing4_0";
    arch_fixture f = make_mla_fixture(s);
    f.w.add_u32("xing4_0.hyper_connection.count", hc);
    f.w.add_u32("xing4_0.hyper_connection.sinkhorn_iterations", iters);
    f.w.add_f32("xing4_0.hyper_connection.epsilon", 1e-6f);
    const int64_t E = s.n_embd;
    const int64_t mix = (int64_t) hc * (hc + 2);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        uint32_t seed = 100 + 10 * il;
        for (const char * blk : {"hc_attn_", "hc_ffn_"}) {
            add_arch_weight(f, p + blk + "fn.weight", {(int64_t) hc * E, mix}, 1.0f / std::sqrt((float) (hc * E)), 0.0f,
                            seed++);
            add_arch_weight(f, p + blk + "base.weight", {mix}, 0.5f, 0.0f, seed++);
            add_arch_weight(f, p + blk + "scale.weight", {3}, 0.25f, 1.0f, seed++);
        }
    }
    return f;
}

mla_spec xing4_spec(uint32_t n_dense_lead = 1) {
    mla_spec s;
    s.arch = "xing4_0";
    s.n_layer = 3;
    s.n_nextn = 1;
    s.n_dense_lead = n_dense_lead;
    return s;
}

vecd rms(const vecd & x, const std::vector<float> * w, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * (w != nullptr ? (double) (*w)[i] : 1.0);
    }
    return y;
}

vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[o * x.size() + i] * x[i];
        }
    }
    return y;
}

struct xing4_ref_out {
    std::vector<vecd> logits;
    std::vector<vecd> h;   // output-normed stream mean
};

// The xing4_0 trunk in double precision (expanded latent attention, softmax routing without
// renormalisation, normal rope, frequency scale 1).
xing4_ref_out xing4_reference(const mla_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                              uint32_t iters) {
    const size_t n = tokens.size(), E = s.n_embd, H = s.n_head, K = s.nope + s.n_rot;
    std::vector<std::vector<vecd>> X(n);
    for (size_t t = 0; t < n; t++) {
        const std::vector<float> & te = f.at("token_embd.weight");
        X[t].assign(HC, vecd(te.begin() + (size_t) tokens[t] * E, te.begin() + (size_t) (tokens[t] + 1) * E));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<hc_mix> mixes;
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            mixes.emplace_back(X[t], f, p + "hc_attn_", iters, 1e-6);
            const vecd h = rms(mixes[t].collapse(X[t]), &f.at(p + "attn_norm.weight"), s.eps);
            ref_mla_rows r = ref_mla_qkv(s, f, p, h, (int32_t) t);
            q[t] = std::move(r.q);
            k[t] = std::move(r.k);
            v[t] = std::move(r.v);
        }
        for (size_t t = 0; t < n; t++) {
            const vecd o = mv(f.at(p + "attn_output.weight"), ref_causal_attention(q, k, v, t, H, K, s.v_head), E);
            X[t] = mixes[t].spread(o, X[t]);
            const hc_mix fm(X[t], f, p + "hc_ffn_", iters, 1e-6);
            const vecd y = ref_mla_ffn(s, f, il, rms(fm.collapse(X[t]), &f.at(p + "ffn_norm.weight"), s.eps));
            X[t] = fm.spread(y, X[t]);
        }
    }
    xing4_ref_out out;
    for (size_t t = 0; t < n; t++) {
        vecd mean(E, 0.0);
        for (size_t i = 0; i < HC; i++) {
            for (size_t e = 0; e < E; e++) {
                mean[e] += X[t][i][e] / HC;
            }
        }
        out.h.push_back(rms(mean, &f.at("output_norm.weight"), s.eps));
        out.logits.push_back(mv(f.at("output.weight"), out.h.back(), s.n_vocab));
    }
    return out;
}

arch_model_ptr load_quiet(const nabf_writer & w, const model_dir & dir, const std::string & name, bool nextn,
                          std::string * log = nullptr) {
    tarn_log_capture quiet;
    const std::string path = dir.write(w, name + ".nabf");
    tarn_model_params p = tarn_model_default_params();
    if (nextn) {
        p.load_nextn = true;
    }
    arch_model_ptr m(tarn_model_load_from_file(path.c_str(), p));
    if (log != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *log += l;
        }
    }
    return m;
}

// The message of the exception a graph build of type gtype throws with these context values.
std::string graph_error(const tarn_model * m, llm_graph_type gtype, float ext_factor, int32_t nextn_offset = 0) {
    const auto * slots = dynamic_cast<const tarn_arch_graph_slots *>(m);
    if (slots == nullptr) {
        return "no graph slots";
    }
    graph_builder_env env;
    env.params.model = m;
    env.params.gtype = gtype;
    env.params.cparams.yarn_ext_factor = ext_factor;
    env.params.cparams.rope_freq_base = 10000.0f;
    env.params.cparams.rope_freq_scale = 1.0f;
    env.params.cparams.nextn_layer_offset = nextn_offset;
    env.res.reset();
    try {
        slots->build_graph(env.params);
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

}   // namespace

// Four streams over latent attention equal the scalar reference with one and several Sinkhorn
// passes; 7 at once, 3 + 4 and single tokens agree.
TEST(ArchXing4, TrunkMatchesReferenceAndSplits) {
    real_kv_cache_class kv;
    model_dir dir;
    for (uint32_t iters : {0u, 1u, 3u}) {
        SCOPED_TRACE(iters);
        const mla_spec s = xing4_spec();
        const arch_fixture f = xing4_fixture(s, iters);
        std::string log;
        arch_model_ptr m = load_quiet(f.w, dir, "xing4", false, &log);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_EQ(m->hparams.dsv4_hc_mult, HC);
        EXPECT_EQ(m->hparams.expert_gating_func, (uint32_t) TARN_EXPERT_GATING_FUNC_SOFTMAX);
        const xing4_ref_out ref = xing4_reference(s, f, TOKENS, iters);
        const auto got = expect_split_invariant(m.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, ref.logits), 2e-4);
    }
}

// kq_scale = mscale^2 / sqrt(hk), mscale = (0.1 L + 1) attn_factor (0.1 log_mul L + 1), L = ln(1 / freq_scale).
TEST(ArchXing4, AttentionScaleTable) {
    model_dir dir;
    const double hk = 16.0;   // nope 8 + rope 8
    struct row {
        bool key;
        float freq_scale, attn_factor;
    };
    for (const row & r : {row{false, 1.0f, 1.0f}, row{false, 1.0f, 2.0f}, row{false, 0.25f, 1.0f},
                          row{true, 1.0f, 1.5f}, row{true, 0.25f, 1.0f}}) {
        SCOPED_TRACE(std::to_string(r.key) + " " + std::to_string(r.freq_scale) + " " + std::to_string(r.attn_factor));
        arch_fixture f = xing4_fixture(xing4_spec(), 2);
        if (r.key) {
            f.w.add_f32("xing4_0.rope.scaling.yarn_log_multiplier", 0.0707f);
        }
        arch_model_ptr m = load_quiet(f.w, dir, "xing4-scale", false);
        ASSERT_NE(m, nullptr);
        const double log_mul = r.key ? 0.707 : 0.0;
        EXPECT_NEAR(m->hparams.rope_yarn_log_mul, log_mul, 1e-6);
        const double L = std::log(1.0 / r.freq_scale);
        const double ms = (0.1 * L + 1.0) * r.attn_factor * (0.1 * log_mul * L + 1.0);
        EXPECT_NEAR(tarn_model_xing4_0::kq_scale(m->hparams, r.freq_scale, r.attn_factor), ms * ms / std::sqrt(hk),
                    1e-6);
        if (r.freq_scale == 1.0f) {
            EXPECT_NEAR(tarn_model_xing4_0::kq_scale(m->hparams, 1.0f, r.attn_factor),
                        r.attn_factor * r.attn_factor / std::sqrt(hk), 1e-6);
        }
    }
}

// Refusals reachable from a file or the context: a stream count other than 4 fails the load with
// the check's text; a negative ext_factor refuses the graph; a next-n layer below the dense lead
// refuses the head graph (dense lead 0 builds as far as the cache requirement).
TEST(ArchXing4, Refusals) {
    model_dir dir;
    for (uint32_t hc : {3u, 5u}) {
        std::string log;
        EXPECT_EQ(load_quiet(xing4_fixture(xing4_spec(), 2, hc).w, dir, "xing4-hc", false, &log), nullptr);
        EXPECT_NE(log.find("hparams.dsv4_hc_mult == 4 && \"xing4_0 requires 4 residual streams\""), std::string::npos)
            << log;
    }
    arch_model_ptr m = load_quiet(xing4_fixture(xing4_spec(), 2).w, dir, "xing4-ok", true);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(graph_error(m.get(), LLM_GRAPH_TYPE_DEFAULT, -1.0f).find("ext_factor >= 0.0f"), std::string::npos);
    struct row {
        uint32_t dense_lead;
        const char * expect;
    };
    for (const row & r : {row{0, "KV cache"}, row{4, "xing4_0 MTP block expected to use MoE FFN"}}) {
        SCOPED_TRACE(r.dense_lead);
        mla_spec s = xing4_spec(r.dense_lead);
        arch_model_ptr d = load_quiet(xing4_fixture(s, 2).w, dir, "xing4-lead", true);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(graph_error(d.get(), LLM_GRAPH_TYPE_MTP, 0.0f).find(r.expect), std::string::npos)
            << graph_error(d.get(), LLM_GRAPH_TYPE_MTP, 0.0f);
    }
    // a file without next-n layers cannot make the head
    arch_model_ptr plain = load_quiet(xing4_fixture(
                                          [] {
                                              mla_spec s = xing4_spec();
                                              s.n_nextn = 0;
                                              return s;
                                          }(),
                                          2)
                                          .w,
                                      dir, "xing4-plain", true);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(graph_error(plain.get(), LLM_GRAPH_TYPE_MTP, 0.0f).find("xing4_0 MTP requires n_layer_nextn > 0"),
              std::string::npos);
}

// ---- step35 ----

namespace {

// Three trunk layers (dense, then experts; layer 1 windowed) and one expert next-n layer: Q/K
// norms per head before rope, per-head gates, sigmoid routing with a selection bias, shared
// experts, clamped SwiGLU with silu(gate) capped, rope factors on full layers only.
arch_desc step35_spec() {
    arch_desc s;
    s.arch = "step35";
    s.n_layer = 3;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.head_gate = true;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 16;
    s.shexp_plain = true;
    s.moe_gating = 2;
    s.sel_bias = true;
    s.moe_norm_w = false;
    s.n_dense_lead = 1;
    s.rope_freqs = true;
    s.n_rot = 8;
    s.half_rot_full = true;
    s.n_swa = 2;
    s.swa_layer = {false, true, false, false};
    s.freq_base_swa = 5000.0f;
    s.clamp_silu_cap = true;
    s.clamp_exp = {0.0f, 0.3f, 0.35f, 0.3f};
    s.clamp_shexp = {0.4f, 0.45f, 0.4f, 0.4f};
    return s;
}

// The next-n weights a head may carry beside the required ones.
struct head_parts {
    bool embed_tokens = false;
    bool head = false;
    bool head_norm = true;
};

// The step35 file of the trunk `trunk` describes, plus one next-n block.
arch_fixture step35_file(const arch_desc & trunk, const head_parts & parts = {}) {
    arch_desc all = trunk;
    all.n_layer = trunk.n_layer + 1;
    arch_fixture f = make_arch_fixture(all);
    const std::string a = trunk.arch;
    f.w.add_u32(a + ".nextn_predict_layers", 1);
    f.w.add_u32(a + ".attention.sliding_window", trunk.n_swa);
    std::vector<int32_t> pattern;
    for (uint32_t il = 0; il < all.n_layer; il++) {
        pattern.push_back(trunk.is_swa(il) ? 1 : 0);
    }
    f.w.add_arr(a + ".attention.sliding_window_pattern", pattern);
    f.w.add_f32(a + ".rope.freq_base_swa", trunk.freq_base_swa);
    f.w.add_arr(a + ".swiglu_clamp_exp", trunk.clamp_exp);
    f.w.add_arr(a + ".swiglu_clamp_shexp", trunk.clamp_shexp);
    const int64_t E = trunk.n_embd;
    const std::string p = "blk." + std::to_string(trunk.n_layer) + ".nextn.";
    add_arch_weight(f, p + "eh_proj.weight", {2 * E, E}, 1.0f / std::sqrt(2.0f * (float) E), 0.0f, 61);
    add_arch_weight(f, p + "enorm.weight", {E}, 0.25f, 1.0f, 62);
    add_arch_weight(f, p + "hnorm.weight", {E}, 0.25f, 1.0f, 63);
    if (parts.head_norm) {
        add_arch_weight(f, p + "shared_head_norm.weight", {E}, 0.25f, 1.0f, 64);
    }
    if (parts.embed_tokens) {
        add_arch_weight(f, p + "embed_tokens.weight", {E, trunk.n_vocab}, 1.0f, 0.0f, 65);
    }
    if (parts.head) {
        add_arch_weight(f, p + "shared_head_head.weight", {E, trunk.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f, 66);
    }
    return f;
}

}   // namespace

// The trunk equals the reference (half rotation with factors on full layers, the windowed layer's
// own base and count without factors, capped SwiGLU in the experts, the shared experts and the
// dense layer); whole, split and single-token batches agree.
TEST(ArchStep35, TrunkMatchesReferenceAndSplits) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = step35_spec();
    const arch_fixture f = step35_file(s);
    std::string log;
    arch_model_ptr m = load_quiet(f.w, dir, "step35", false, &log);
    ASSERT_NE(m, nullptr) << log;
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    const std::vector<std::vector<float>> first = expect_split_invariant(m.get(), TOKENS, s.n_vocab);
    ASSERT_EQ(first.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(first, ref.logits), 2e-4);
    // the capped form is what the reference computes: ricursive's form differs on this model
    arch_desc other = s;
    other.clamp_silu_cap = false;
    other.clamp_shexp.clear();
    EXPECT_GT(max_abs_diff(first, arch_reference(other, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-3);
}

// Rotation settings: n_rot 128 without a windowed count rotates 64 dimensions on full layers and
// 128 on windowed ones; windowed layers take their own base and no factors even with "rope_freqs".
TEST(ArchStep35, RotarySettings) {
    model_dir dir;
    arch_desc s = step35_spec();
    s.head_dim_all = 128;
    s.n_rot = 128;
    const arch_fixture f = step35_file(s);
    std::string log;
    arch_model_ptr m = load_quiet(f.w, dir, "step35-rot", false, &log);
    ASSERT_NE(m, nullptr) << log;
    const auto * model = dynamic_cast<const tarn_model_step35 *>(m.get());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(m->hparams.n_rot(0), 64u);
    EXPECT_EQ(m->hparams.n_rot(1), 128u);
    EXPECT_EQ(m->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_STANDARD);
    EXPECT_EQ(m->hparams.expert_gating_func, (uint32_t) TARN_EXPERT_GATING_FUNC_SIGMOID);
    tarn_cparams cp;
    cp.rope_freq_base = 10000.0f;
    cp.rope_freq_scale = 1.0f;
    for (uint32_t il = 0; il < 3; il++) {
        SCOPED_TRACE(il);
        const tarn_rope_params rp = model->layer_attn_params(cp, il);
        const bool swa = il == 1;
        EXPECT_EQ(rp.n_dims, swa ? 128 : 64);
        EXPECT_EQ(rp.factors == nullptr, swa);
        EXPECT_FLOAT_EQ(rp.freq_base, swa ? 5000.0f : 10000.0f);
    }
    EXPECT_STREQ(tarn_model_type_name(m->type), "?B");
}

// Refusals: next-n offsets outside [0, n_layer_nextn) refuse the head graph with the check's text;
// a file without next-n layers refuses it too; 45 trunk layers are "196B.A11B".
TEST(ArchStep35, RefusalsAndLabel) {
    model_dir dir;
    arch_model_ptr m = load_quiet(step35_file(step35_spec()).w, dir, "step35-ref", true);
    ASSERT_NE(m, nullptr);
    for (int32_t off : {-1, 1, 5}) {
        SCOPED_TRACE(off);
        EXPECT_NE(graph_error(m.get(), LLM_GRAPH_TYPE_MTP, 0.0f, off).find("nextn_layer_offset out of range"),
                  std::string::npos);
    }
    EXPECT_NE(graph_error(m.get(), LLM_GRAPH_TYPE_MTP, 0.0f, 0).find("KV cache"), std::string::npos);
    arch_desc s = step35_spec();
    arch_fixture plain = make_arch_fixture(s);
    plain.w.add_u32("step35.attention.sliding_window", 2);
    plain.w.add_arr("step35.attention.sliding_window_pattern", std::vector<int32_t>{0, 1, 0});
    arch_model_ptr p = load_quiet(plain.w, dir, "step35-plain", true);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(graph_error(p.get(), LLM_GRAPH_TYPE_MTP, 0.0f).find("STEP35 MTP requires n_layer_nextn > 0"),
              std::string::npos);
    s.n_layer = 45;
    s.swa_layer.assign(45, false);
    s.rope_freqs = false;   // no windowed layer: the factor table would have n_rot / 4 entries
    arch_fixture big = make_arch_fixture(s);
    big.w.add_u32("step35.attention.sliding_window", 2);
    big.w.add_arr("step35.attention.sliding_window_pattern", std::vector<int32_t>(45, 0));
    std::string log;
    arch_model_ptr b = load_quiet(big.w, dir, "step35-big", false, &log);
    ASSERT_NE(b, nullptr) << log;
    EXPECT_STREQ(tarn_model_type_name(b->type), "196B.A11B");
}

// ---- the next-token heads of both ----

namespace {

struct head_case {
    std::string arch;
    bool own;   // the head's own token rows, head norm and head (else the trunk's)
};

struct head_model {
    arch_fixture f;
    mla_spec ms;
    arch_desc as;
};

head_model make_head_model(const head_case & c) {
    head_model h;
    if (c.arch == "xing4_0") {
        h.ms = xing4_spec();
        h.f = xing4_fixture(h.ms, 2);
        const int64_t E = h.ms.n_embd;
        const std::string nx = "blk." + std::to_string(h.ms.n_layer) + ".nextn.";
        if (c.own) {
            add_arch_weight(h.f, nx + "embed_tokens.weight", {E, h.ms.n_vocab}, 1.0f, 0.0f, 41);
            add_arch_weight(h.f, nx + "shared_head_norm.weight", {E}, 0.25f, 1.0f, 42);
            add_arch_weight(h.f, nx + "shared_head_head.weight", {E, h.ms.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f,
                            43);
        }
    } else {
        h.as = step35_spec();
        head_parts parts;
        parts.embed_tokens = parts.head = parts.head_norm = c.own;
        h.f = step35_file(h.as, parts);
    }
    return h;
}

// Rows (dimension 1) of the named tensor the graphs computed; -1 when none was.
int64_t rows_of(const arch_name_log & log, const std::string & name) {
    auto it = log.shapes.find(name);
    return it == log.shapes.end() || it->second.size() < 2 ? -1 : it->second[1];
}

// Decodes TOKENS at once with outputs at 2 and 6; returns every token's next-n row (empty when not
// exported) and the logits of token 6 in `logits6`.
std::vector<std::vector<float>> decode_two_outputs(tarn_context * ctx, size_t E, size_t V, bool rows,
                                                   std::vector<float> & logits6) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, i == 2 || i == 6);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    const float * l = tarn_get_logits_ith(ctx, 6);
    if (l == nullptr) {
        return {};
    }
    logits6.assign(l, l + V);
    std::vector<std::vector<float>> out;
    for (size_t t = 0; rows && t < TOKENS.size(); t++) {
        const float * h = tarn_get_embeddings_nextn_ith(ctx, (int32_t) t);
        if (h == nullptr) {
            return {};
        }
        out.emplace_back(h, h + E);
    }
    return out;
}

}   // namespace

// For both architectures, with the head's own weights and with the trunk's: the main graph's
// "h_nextn" keeps every row only with unmasked export while "result_norm" and "result_output"
// keep the output rows; the exported rows are the trunk's state (xing4_0: the output-normed stream
// mean; step35: the last layer's output); the head fed those rows and the next tokens equals a
// scalar head, with the token-row, head-norm and head fallbacks.
TEST(ArchNextTokenHeads, RowsFallbacksAndScalarHead) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const head_case & c : {head_case{"xing4_0", false}, head_case{"xing4_0", true}, head_case{"step35", false},
                                head_case{"step35", true}}) {
        SCOPED_TRACE(c.arch + (c.own ? " own" : " fallback"));
        const bool x4 = c.arch == "xing4_0";
        const head_model hm = make_head_model(c);
        const size_t E = x4 ? hm.ms.n_embd : hm.as.n_embd;
        const size_t V = x4 ? hm.ms.n_vocab : hm.as.n_vocab;
        std::string log;
        arch_model_ptr m = load_quiet(hm.f.w, dir, "head-" + c.arch, true, &log);
        ASSERT_NE(m, nullptr) << log;
        std::vector<vecd> ref_logits, ref_state;
        if (x4) {
            const xing4_ref_out r = xing4_reference(hm.ms, hm.f, TOKENS, 2);
            ref_logits = r.logits;
            ref_state = r.h;
        } else {
            const arch_ref_out r = arch_reference(hm.as, hm.f).run(TOKENS, positions_from(0, TOKENS.size()));
            ref_logits = r.logits;
            ref_state = r.hidden;
        }

        std::vector<std::vector<float>> h;
        for (int masked = -1; masked <= 1; masked++) {
            SCOPED_TRACE(masked);
            arch_name_log names;
            arch_context_ptr ctx = make_arch_context(m.get(), names.options());
            ASSERT_NE(ctx, nullptr);
            if (masked >= 0) {
                tarn_set_embeddings_nextn(ctx.get(), true, masked == 1);
            }
            std::vector<float> logits6;
            const auto rows = decode_two_outputs(ctx.get(), E, V, masked == 0, logits6);
            ASSERT_EQ(logits6.size(), V);
            EXPECT_LT(max_abs_diff({logits6}, std::vector<vecd>{ref_logits[6]}), 2e-4);
            if (masked == 0) {
                EXPECT_EQ(rows_of(names, "h_nextn"), (int64_t) TOKENS.size());
            } else {
                // the state is then the output rows (or not kept under its own name)
                EXPECT_LE(rows_of(names, "h_nextn"), 2);
            }
            EXPECT_EQ(rows_of(names, "result_norm"), 2);
            EXPECT_EQ(rows_of(names, "result_output"), 2);
            if (masked == 0) {
                ASSERT_EQ(rows.size(), TOKENS.size());
                EXPECT_LT(max_abs_diff(rows, ref_state), 2e-4);
                h = rows;
            }
        }

        std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
        next.push_back(11);
        std::vector<vecd> want;
        std::vector<vecd> want_h;
        if (x4) {
            want = mla_nextn_head_reference(hm.ms, hm.f, next, h);
        } else {
            const std::string nx = "blk." + std::to_string(hm.as.n_layer) + ".nextn.";
            const std::string table = c.own ? nx + "embed_tokens.weight" : "token_embd.weight";
            std::vector<vecd> x = ref_mtp_input(hm.f, (int) hm.as.n_layer, table, next, h, hm.as.eps);
            x = arch_reference(hm.as, hm.f).run_layer(hm.as.n_layer, x, positions_from(0, next.size()));
            const std::vector<float> & norm_w = hm.f.at(c.own ? nx + "shared_head_norm.weight" : "output_norm.weight");
            const std::vector<float> & head_w = hm.f.at(c.own ? nx + "shared_head_head.weight" : "output.weight");
            for (const vecd & r : x) {
                want_h.push_back(r);
                want.push_back(ref_matvec(head_w, ref_rms_norm(r, norm_w, hm.as.eps)));
            }
        }
        arch_name_log names;
        arch_ctx_options o = names.options();
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        arch_context_ptr mtp = make_arch_context(m.get(), o);
        ASSERT_NE(mtp, nullptr);
        tarn_set_embeddings_nextn(mtp.get(), true, false);
        const std::vector<std::vector<float>> got = decode_mtp_rows(mtp.get(), next, h, V);
        ASSERT_EQ(got.size(), next.size());
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
        EXPECT_EQ(rows_of(names, "h_nextn"), (int64_t) next.size());
        if (!want_h.empty()) {
            std::vector<std::vector<float>> got_h;
            for (size_t t = 0; t < next.size(); t++) {
                const float * r = tarn_get_embeddings_nextn_ith(mtp.get(), (int32_t) t);
                ASSERT_NE(r, nullptr) << t;
                got_h.emplace_back(r, r + E);
            }
            EXPECT_LT(max_abs_diff(got_h, want_h), 2e-4);
        }
    }
}

// An offset set on a head context after its creation is refused by the next decode (an error, not
// the end of the process); back in range, the head decodes again.
TEST(ArchStep35, OutOfRangeOffsetFailsTheDecode) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_desc s = step35_spec();
    arch_model_ptr m = load_quiet(step35_file(s).w, dir, "step35-offset", true);
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<float>> h(3, std::vector<float>(s.n_embd, 0.5f));
    const std::vector<int32_t> next = {5, 6, 7};
    arch_ctx_options o;
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    for (int32_t off : {1, 0}) {
        SCOPED_TRACE(off);
        arch_context_ptr mtp = make_arch_context(m.get(), o);
        ASSERT_NE(mtp, nullptr);
        tarn_set_nextn_layer_offset(mtp.get(), off);
        tarn_log_capture quiet;
        EXPECT_EQ(decode_mtp_rows(mtp.get(), next, h, s.n_vocab).size(), off == 0 ? next.size() : 0u);
    }
}

}   // namespace xing4_step35_tests
