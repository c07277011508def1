// mimo2: the trunk against the scalar reference with separate and fused Q/K/V, the next-n hidden
// state it hands on, the value scale, the window's rope values, and the next-token-prediction
// head over the block chosen by the layer offset with its table, norm and head fallbacks.
#include "arch-fixtures/experts.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Several places below count on these eight tokens: the splits sum to 8, the output flag goes to
// index 7, and one shape check expects 8 rows. A change of length has to reach all of them.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

using head_parts = mimo2_head_parts;

// Stands in for the hidden states a trunk would hand to the head. The fixed seed repeats the same
// rows on every run, and each caller that checks numbers gives the same rows to the reference and
// to the model.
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
        const arch_spec s = mimo2_spec(fused);
        const arch_fixture f = mimo2_file(s, 0);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[0].ffn_gate_inp, nullptr);   // the file decides: dense
        EXPECT_NE(model->layers[1].ffn_gate_inp, nullptr);
        // One reference run over the whole sequence serves both the logits of each split and the
        // hidden rows further down.
        const arch_ref_out out = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        std::vector<std::vector<float>> runs[2];
        // The second split decodes tokens 0-2, then 3, then 4-7, so its later batches have to
        // attend to keys and values cached by earlier ones.
        const std::vector<size_t> splits[2] = {{8}, {3, 1, 4}};
        for (int k = 0; k < 2; k++) {
            // Each split gets a fresh context, so nothing cached by the first run can help the
            // second.
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
            EXPECT_LT(max_abs_diff(runs[k], out.logits), 2e-4) << k;
        }
        // The bound is tighter than the one against the reference because both sides are the same
        // model in the same arithmetic, differing only in how the batch was cut.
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
            // Only the last token asks for logits. The next-n rows must still come back for all
            // eight, which is what separates them from output rows.
            tarn_batch_ext_set_output(b.get(), idx, i == 7);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            // The index is the token's place in the batch, not a count of output rows; with one
            // output flagged, 0 to 7 must all be valid.
            const float * r = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            h.emplace_back(r, r + s.n_embd);
        }
        EXPECT_LT(max_abs_diff(h, out.hidden), 2e-4);
        // A single row reaches the output matrix, although eight hidden rows were handed on.
        EXPECT_EQ(log.shapes["result_output"][1], 1);
        EXPECT_EQ(log.names.count(fused ? "wqkv-0" : "Qcur-0"), 1u);
        // No value scale was given to this fixture, so the scaling step must be absent from the
        // graph rather than present with a neutral factor.
        EXPECT_EQ(log.names.count("attn_out_scaled-0"), 0u);
    }
}

// Asked for the input of layer n_layer, the trunk keeps every row through the last layer and
// captures the final hidden state of every token; the logits still cover the output rows.
TEST(ArchMimo2, FinalHiddenCapture) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_spec s = mimo2_spec(false);
    const arch_fixture f = mimo2_file(s, 0);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-capture");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    // Layers are numbered 0 to n_layer - 1, so the input of layer n_layer means the output of the
    // last one. Layer 1 is requested as well, to have an ordinary capture beside the final one.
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
        // The capture is one contiguous buffer in batch order with n_embd floats per token, so row
        // t spans t * n_embd up to (t + 1) * n_embd.
        rows.emplace_back(fin + t * s.n_embd, fin + (t + 1) * s.n_embd);
    }
    EXPECT_LT(max_abs_diff(rows, out.hidden), 2e-4);
    EXPECT_NE(tarn_get_embeddings_layer_inp(ctx.get(), 1), nullptr);
    // The trunk has two layers, so layer 1 is the last. Its feed-forward input must hold all 8
    // rows; cutting to the one output row this early would leave the capture with a single token.
    EXPECT_EQ(log.shapes["ffn_inp-1"][1], 8);
    EXPECT_EQ(log.shapes["result_output"][1], 1);
    // Logits are also addressed by batch index: 7 is the flagged token, even though its logits are
    // the only row produced.
    const float * l = tarn_get_logits_ith(ctx.get(), 7);
    ASSERT_NE(l, nullptr);
    EXPECT_LT(max_abs_diff({std::vector<float>(l, l + s.n_vocab)}, std::vector<std::vector<double>>{out.logits[7]}),
              2e-4);
}

// A value scale of 0.5 halves every attention output (the trunk's and the head's).
TEST(ArchMimo2, ValueScaleHalvesAttention) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_spec s = mimo2_spec(true);
    const arch_fixture f = mimo2_file(s, 1, {}, 0.5f);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-scale", nullptr, true);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.f_attn_value_scale, 0.5f);
    arch_name_log log;
    // Trunk layers are 0 and 1 and the single next-n block follows as 2, hence the suffixes -1 and
    // -2. Both contexts below report into this one log.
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
        // Looking up a name that was never recorded yields an empty vector, and two empty vectors
        // would pass the size check and skip the loop. This assertion keeps a renamed or missing
        // tensor from passing unnoticed.
        ASSERT_FALSE(a.empty()) << prefix;
        ASSERT_EQ(a.size(), b.size()) << prefix;
        for (size_t i = 0; i < a.size(); i++) {
            // Exact equality is fair here because halving a normal float only lowers its exponent
            // and rounds nothing.
            EXPECT_EQ(b[i], 0.5f * a[i]) << prefix << " " << i;
        }
    }
}

// Without "%s.rope.freq_base_swa" the windowed layers rotate with base 10000 and scale 1 whatever
// the global values; the global layers use the context's.
TEST(ArchMimo2, WindowRopeDefaults) {
    model_dir dir;
    arch_spec s = mimo2_spec(false);
    // The global base and the scaling factor are both set away from 10000 and 1, so a windowed
    // layer that inherited either of them would show up.
    s.freq_base = 50000.0f;
    arch_fixture f = mimo2_file(s, 0);
    f.w.add_f32("mimo2.rope.scaling.factor", 4.0f);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-rope");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.freq_base_swa, 10000.0f);
    EXPECT_EQ(model->hparams.freq_scale_swa, 1.0f);
    tarn_cparams cp;
    cp.rope_freq_base = 50000.0f;
    // A scaling factor of 4 corresponds to a frequency scale of 1/4 = 0.25. The context values are
    // filled in by hand because no context is built in this test.
    cp.rope_freq_scale = 0.25f;
    // Layer 0 is windowed and layer 1 is global, so the same context parameters must give two
    // different answers.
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
    // One case: which optional tensors the block carries, and the names of the table, norm and
    // head tensors the reference must then read.
    struct row {
        const char * name;
        head_parts parts;
        const char * table;
        const char * norm;
        const char * head;
    };
    // The trunk has 2 layers, so offset 1 selects block 2 + 1 = 3, and every tensor name with a
    // block prefix says blk.3.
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
        const arch_spec s = mimo2_spec(true);
        const arch_fixture f = mimo2_file(s, 2, r.parts);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "mimo2-head", nullptr, true);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> h = seeded_rows(toks.size(), s.n_embd, 11);
        // Clearing the expert count makes the reference run the head's block with a dense
        // feed-forward, while the fixture itself is still built from the spec with experts.
        arch_spec dense = s;
        dense.n_expert = 0;
        // The reference head in order: combine token embeddings with the hidden rows, run the
        // block, then norm and output matrix. x stays un-normed because the next-n rows are
        // compared with it at the end.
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

        // The same four tokens are decoded again, so the cache is emptied first and no cells from
        // the accepted run remain at those positions.
        tarn_memory_clear(tarn_get_memory(mtp.get()), true);
        // Two blocks allow offsets 0 and 1; 2 is the first value past the half-open range.
        tarn_set_nextn_layer_offset(mtp.get(), 2);
        // The capture must exist before the decode, since the refusal is checked by its logged
        // message as well as by the empty result.
        tarn_log_capture quiet;
        EXPECT_TRUE(decode_mtp_rows(mtp.get(), toks, h, s.n_vocab).empty());
        EXPECT_TRUE(quiet.contains("nextn_layer_offset out of range [0, n_layer_nextn)"));
    }
}

// The size label and the keys the loader requires.
TEST(ArchMimo2, LoadRules) {
    model_dir dir;
    // 48 layers is a count with a label, 2 is one without and falls back to "?B". The tiny widths
    // keep the 48-layer file small.
    for (uint32_t n : {48u, 2u}) {
        arch_spec s = mimo2_spec(false);
        s.n_layer = n;
        s.n_embd = 8;
        s.n_head = 2;
        s.n_head_kv = 2;
        s.n_ff = 8;
        s.n_ff_exp = 4;
        // The per-layer window flags have to match the changed layer count.
        s.swa_layer.assign(n, true);
        arch_model_ptr m = load_arch_fixture_quiet(mimo2_file(s, 0), dir, "mimo2-label");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(tarn_model_type_name(m->type), n == 48 ? "310B.A15B" : "?B");
    }
    arch_spec s = mimo2_spec(false);
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("mimo2.attention.sliding_window", 2);
    // The pattern is written as a single number. The loader wants one entry per layer, so it
    // reports the array as not found even though a key of that name exists.
    f.w.add_u32("mimo2.attention.sliding_window_pattern", 2);
    std::string errors;
    EXPECT_EQ(load_arch_fixture_quiet(f, dir, "mimo2-pattern", &errors), nullptr);
    EXPECT_NE(errors.find("array key not found in model: mimo2.attention.sliding_window_pattern"), std::string::npos)
        << errors;
}
