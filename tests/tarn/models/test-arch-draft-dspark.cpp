// Architecture tests of the draft family: the DSpark drafts, one section per architecture (or group
// of them); each section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "deepseek4-fixture.h"
#include "deepseek41-fixture.h"
#include "draft-head-fixtures.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "graph-builder-env.h"
#include "inkling2-dspark-fixtures.h"
#include "inkling2-fixtures.h"
#include "models/draft/draft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarn_test;

// DSpark drafts on the layers of their target family (DeepSeek-V4, V4.1, Mistral-Large-4) beside real
// target contexts: the feature pass stores one key row per layer and token, every token of a block
// gets logits, the hidden rows handed out sit where each family puts them, and the Mistral-Large-4
// block input falls back to per-token embeddings when the micro-batch is not whole short blocks.
namespace dspark_family_tests {

namespace {

using vecd = std::vector<double>;

constexpr int64_t E = 32;                            // width of target and draft
constexpr int64_t V = 64;                            // shared vocabulary
constexpr int64_t H = 4;                             // draft heads
constexpr int64_t KVR = 16, NROT = 8, HV_MLA = 16;   // Mistral-Large-4 draft latent sizes
constexpr int64_t HK = E / H;                        // DeepSeek-V4 draft key width
constexpr uint32_t BLOCK = 4;

enum family {
    DSV4,
    DSV41,
    ML4
};

// How a draft file gives "dflash.block_size".
enum block_key {
    BLOCK_OK,
    BLOCK_ABSENT,
    BLOCK_ZERO,
    BLOCK_TEXT
};

// A two-layer draft of a target family; `markov` adds the Markov head.
arch_fixture draft_file(family fam, bool markov, block_key block = BLOCK_OK) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "dflash";
    const int64_t D = E, L = 2;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", (uint32_t) E);
    w.add_u32(a + ".block_count", (uint32_t) L);
    w.add_u32(a + ".attention.head_count", (uint32_t) H);
    w.add_u32(a + ".attention.head_count_kv", 1);
    w.add_u32(a + ".feed_forward_length", 48);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    if (block == BLOCK_OK || block == BLOCK_ZERO) {
        w.add_u32(a + ".block_size", block == BLOCK_OK ? BLOCK : 0);
    } else if (block == BLOCK_TEXT) {
        w.add_str(a + ".block_size", "four");
    }
    w.add_arr(a + ".target_layers", std::vector<int32_t>{1, 3});
    w.add_u32(a + ".attention.sliding_window", 64);
    add_test_vocab(w, (uint32_t) V);
    seeded_weights sw(f, 21);
    auto put = [&](const std::string & n, const std::vector<int64_t> & ne) { sw.put(n, ne, 0.3f, 0.0f); };
    auto norm = [&](const std::string & n, int64_t k) { sw.vec(n, k); };
    auto blk = [](int il, const char * n) { return "blk." + std::to_string(il) + "." + n; };
    put("fc.weight", {2 * D, D});
    norm("enc.output_norm.weight", D);
    norm("output_norm.weight", D);
    if (markov) {
        put("markov_w1.weight", {8, V});
        put("markov_w2.weight", {8, V});
    }
    if (fam == ML4) {
        w.add_u32(a + ".attention.kv_lora_rank", (uint32_t) KVR);
        w.add_u32(a + ".attention.key_length", (uint32_t) (KVR + NROT));
        w.add_u32(a + ".attention.value_length", (uint32_t) KVR);
        w.add_u32(a + ".attention.key_length_mla", 24);
        w.add_u32(a + ".attention.value_length_mla", (uint32_t) HV_MLA);
        w.add_u32(a + ".rope.dimension_count", (uint32_t) NROT);
        put("mask_embd.weight", {D, BLOCK - 1});
        for (int il = 0; il < L; il++) {
            norm(blk(il, "attn_norm.weight"), D);
            put(blk(il, "attn_q.weight"), {D, H * 24});
            put(blk(il, "attn_kv_a_mqa.weight"), {D, KVR + NROT});
            norm(blk(il, "attn_kv_a_norm.weight"), KVR);
            put(blk(il, "attn_k_b.weight"), {24 - NROT, KVR, H});
            put(blk(il, "attn_v_b.weight"), {KVR, HV_MLA, H});
            put(blk(il, "attn_output.weight"), {H * HV_MLA, D});
            norm(blk(il, "ffn_norm.weight"), D);
            put(blk(il, "ffn_gate.weight"), {D, 48});
            put(blk(il, "ffn_down.weight"), {48, D});
            put(blk(il, "ffn_up.weight"), {D, 48});
        }
        return f;
    }
    const int64_t hc = 4, M = hc * (hc + 2), og = 2, orank = 8, qr = 8, nx = 4, ffx = 16;
    w.add_u32(a + ".rope.dimension_count", 4);
    w.add_u32(a + ".hyper_connection.count", (uint32_t) hc);
    w.add_u32(a + ".attention.q_lora_rank", qr);
    w.add_u32(a + ".expert_feed_forward_length", ffx);
    w.add_u32(a + ".expert_count", nx);
    w.add_u32(a + ".expert_used_count", 2);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_f32(a + ".expert_weights_scale", 1.5f);
    w.add_bool(a + ".expert_weights_norm", true);
    w.add_u32(a + ".expert_gating_func", 4);
    w.add_f32(a + ".swiglu_clamp_exp", 7.0f);
    w.add_u32(a + ".attention.output_group_count", og);
    w.add_u32(a + ".attention.output_lora_rank", orank);
    w.add_u32(a + ".hyper_connection.sinkhorn_iterations", 3);
    w.add_f32(a + ".hyper_connection.epsilon", 1e-6f);
    w.add_arr(a + ".attention.compress_ratios", std::vector<int32_t>{0, 0});
    w.add_bool(a + ".hyper_connection.single_pass", fam == DSV41);
    if (fam == DSV4) {
        put("output_hc_fn.weight", {D * hc, hc});
        put("output_hc_base.weight", {hc});
        put("output_hc_scale.weight", {1});
    }
    for (int il = 0; il < L; il++) {
        norm(blk(il, "attn_norm.weight"), D);
        put(blk(il, "attn_sinks.weight"), {H});
        put(blk(il, "attn_q_a.weight"), {D, qr});
        norm(blk(il, "attn_q_a_norm.weight"), qr);
        put(blk(il, "attn_q_b.weight"), {qr, HK * H});
        put(blk(il, "attn_kv.weight"), {D, HK});
        norm(blk(il, "attn_kv_a_norm.weight"), HK);
        put(blk(il, "attn_output_a.weight"), {HK * H / og, orank, og});
        put(blk(il, "attn_output_b.weight"), {og * orank, D});
        for (const char * n : {"hc_attn_fn.weight", "hc_ffn_fn.weight"}) {
            put(blk(il, n), {D * hc, M});
        }
        for (const char * n : {"hc_attn_base.weight", "hc_ffn_base.weight"}) {
            put(blk(il, n), {M});
        }
        for (const char * n : {"hc_attn_scale.weight", "hc_ffn_scale.weight"}) {
            put(blk(il, n), {3});
        }
        put(blk(il, "ffn_gate_inp.weight"), {D, nx});
        put(blk(il, "exp_probs_b.bias"), {nx});
        norm(blk(il, "ffn_norm.weight"), D);
        put(blk(il, "ffn_gate_exps.weight"), {D, ffx, nx});
        put(blk(il, "ffn_up_exps.weight"), {D, ffx, nx});
        put(blk(il, "ffn_down_exps.weight"), {ffx, D, nx});
        put(blk(il, "ffn_gate_shexp.weight"), {D, ffx});
        put(blk(il, "ffn_up_shexp.weight"), {D, ffx});
        put(blk(il, "ffn_down_shexp.weight"), {ffx, D});
    }
    return f;
}

// A one-layer Mistral-Large-4 target (dense feed-forward, a full indexer) over the same vocabulary.
arch_fixture ml4_target_file() {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "mistral-large4";
    const int64_t L = 16, rot = 8, k_mla = 16, v_mla = 12, Hi = 2, Di = 16;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", (uint32_t) E);
    w.add_u32(a + ".block_count", 1);
    w.add_u32(a + ".attention.head_count", (uint32_t) H);
    w.add_u32(a + ".attention.head_count_kv", 1);
    w.add_u32(a + ".attention.key_length", (uint32_t) (L + rot));
    w.add_u32(a + ".attention.value_length", (uint32_t) L);
    w.add_u32(a + ".attention.key_length_mla", (uint32_t) k_mla);
    w.add_u32(a + ".attention.value_length_mla", (uint32_t) v_mla);
    w.add_u32(a + ".attention.kv_lora_rank", (uint32_t) L);
    w.add_u32(a + ".rope.dimension_count", (uint32_t) rot);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_u32(a + ".feed_forward_length", 48);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    w.add_u32(a + ".expert_count", 4);
    w.add_u32(a + ".expert_used_count", 2);
    w.add_u32(a + ".expert_feed_forward_length", 16);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_u32(a + ".expert_gating_func", 1);
    w.add_f32(a + ".expert_weights_scale", 1.0f);
    w.add_u32(a + ".attention.indexer.head_count", (uint32_t) Hi);
    w.add_u32(a + ".attention.indexer.key_length", (uint32_t) Di);
    w.add_u32(a + ".attention.indexer.top_k", 64);
    w.add_arr(a + ".attention.indexer.types", std::vector<int32_t>{1});
    w.add_arr(a + ".attention.rope_pattern", std::vector<int32_t>{1});
    w.add_arr(a + ".attention.kv_source_map", std::vector<int32_t>{0});
    add_test_vocab(w, (uint32_t) V);
    seeded_weights sw(f, 11);
    sw.put("token_embd.weight", {E, V}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, V});
    sw.put("rope_freqs.weight", {rot / 2}, 0.5f, 1.5f);
    const std::string p = "blk.0.";
    sw.vec(p + "attn_norm.weight", E);
    sw.mat(p + "attn_q.weight", {E, H * k_mla});
    sw.mat(p + "attn_kv_a_mqa.weight", {E, L + rot});
    sw.vec(p + "attn_kv_a_norm.weight", L);
    sw.mat(p + "attn_k_b.weight", {k_mla - rot, L, H});
    sw.mat(p + "attn_v_b.weight", {L, v_mla, H});
    sw.mat(p + "attn_output.weight", {H * v_mla, E});
    sw.put(p + "attn_ssmax.weight", {H}, 0.3f, 0.5f);
    sw.bias(p + "attn_ssmax.bias", H);
    sw.vec(p + "indexer.q_norm.weight", E);
    sw.bias(p + "indexer.q_norm.bias", E);
    sw.mat(p + "indexer.attn_q_b.weight", {E, Di * Hi});
    sw.mat(p + "indexer.attn_k.weight", {E, Di});
    sw.vec(p + "indexer.k_norm.weight", Di);
    sw.bias(p + "indexer.k_norm.bias", Di);
    sw.mat(p + "indexer.proj.weight", {E, Hi});
    sw.put(p + "indexer.ssmax.weight", {Hi}, 0.3f, 0.5f);
    sw.bias(p + "indexer.ssmax.bias", Hi);
    sw.vec(p + "ffn_norm.weight", E);
    sw.mat(p + "ffn_gate.weight", {E, 48});
    sw.mat(p + "ffn_up.weight", {E, 48});
    sw.mat(p + "ffn_down.weight", {48, E});
    return f;
}

arch_fixture target_file(family fam) {
    if (fam == ML4) {
        return ml4_target_file();
    }
    if (fam == DSV41) {
        return d41_test::d41_fixture(d41_test::d41_spec());
    }
    d4_test::d4_spec s;
    s.ratios = {0, 0};
    return d4_test::d4_fixture(s);
}

constexpr size_t N_FEAT = 5;   // target tokens per sequence

// The feature pass of every sequence (N_FEAT rows each), then every block in one batch (block
// token t of sequence s at position N_FEAT + t, every token an output); the logits and the hidden
// rows of the block tokens, sequence-major. False when a pass fails.
bool run_draft(tarn_context * dctx, const std::vector<std::vector<int32_t>> & blocks,
               std::vector<std::vector<float>> & logits, std::vector<std::vector<float>> & hidden) {
    arch_batch_ptr fb(tarn_batch_ext_init(dctx));
    std::vector<std::vector<float>> rows;
    rows.reserve(blocks.size() * N_FEAT);
    for (size_t s = 0; s < blocks.size(); s++) {
        for (size_t t = 0; t < N_FEAT; t++) {
            std::vector<float> r(2 * E);
            for (size_t c = 0; c < r.size(); c++) {
                r[c] = (float) std::sin(0.37 * (double) c + 1.3 * (double) t + 2.1 * (double) s);
            }
            rows.push_back(r);
            const int32_t idx = tarn_batch_ext_add_embd(fb.get(), (tarn_seq_id) s, {rows.back().data(), 1, r.size()});
            const tarn_pos p = (tarn_pos) t;
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(fb.get(), idx, &p)) {
                return false;
            }
        }
    }
    if (tarn_process(dctx, 1, fb.get()) != 0) {
        return false;
    }
    arch_batch_ptr b(tarn_batch_ext_init(dctx));
    std::vector<int32_t> out_idx;
    for (size_t s = 0; s < blocks.size(); s++) {
        for (size_t t = 0; t < blocks[s].size(); t++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, blocks[s][t]);
            const tarn_pos p = (tarn_pos) (N_FEAT + t);
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
                return false;
            }
            tarn_batch_ext_set_output(b.get(), idx, true);
            out_idx.push_back(idx);
        }
    }
    if (tarn_process(dctx, 1, b.get()) != 0) {
        return false;
    }
    for (int32_t i : out_idx) {
        const float * l = tarn_get_logits_ith(dctx, i);
        const float * h = tarn_get_embeddings_ith(dctx, i);
        if (l == nullptr || h == nullptr) {
            return false;
        }
        logits.emplace_back(l, l + V);
        hidden.emplace_back(h, h + E);
    }
    return true;
}

// The logits a hidden row gives when it precedes the output norm (`normed`) or is already normed.
vecd logits_of(const std::vector<float> & h, const arch_fixture & draft, const arch_fixture & target, bool normed) {
    const vecd x(h.begin(), h.end());
    return ref_matvec(target.at("output.weight"), normed ? ref_rms_norm(x, draft.at("output_norm.weight"), 1e-5) : x);
}

}   // namespace

// Every family beside its real target: the feature pass stores hk (DeepSeek) or kvr + nr
// (Mistral-Large-4) values per token and layer; every block token gets finite logits through the
// target's head; the handed-out hidden rows are the streams' collapse before "output_norm"
// (DeepSeek) or "result_norm" (Mistral-Large-4); with the Markov head the logits differ.
TEST(ArchDsparkFamily, DraftsBesideRealTargets) {
    model_dir dir;
    struct row {
        const char * what;
        family fam;
        bool markov;
        int64_t key_width;
    };
    for (const row & r :
         {row{"DeepSeek-V4", DSV4, false, HK}, row{"DeepSeek-V4 with the Markov head", DSV4, true, HK},
          row{"DeepSeek-V4.1", DSV41, false, HK}, row{"DeepSeek-V4.1 with the Markov head", DSV41, true, HK},
          row{"Mistral-Large-4", ML4, false, KVR + NROT},
          row{"Mistral-Large-4 with the Markov head", ML4, true, KVR + NROT}}) {
        SCOPED_TRACE(r.what);
        const arch_fixture tf = target_file(r.fam);
        std::string log;
        arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "dspark-family-target", &log);
        ASSERT_NE(target, nullptr) << log;
        arch_context_ptr tctx = make_arch_context(target.get());
        ASSERT_NE(tctx, nullptr);
        const arch_fixture df = draft_file(r.fam, r.markov);
        arch_model_ptr draft = load_arch_fixture_quiet(df, dir, "dspark-family-draft", &log);
        ASSERT_NE(draft, nullptr) << log;
        arch_name_log names;
        arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 2, &names);
        ASSERT_NE(dctx, nullptr);
        tarn_set_embeddings(dctx.get(), true);

        std::vector<std::vector<float>> logits, hidden;
        const std::vector<std::vector<int32_t>> blocks = {{7, 60, 61, 62}, {33, 60, 61, 62}};
        ASSERT_TRUE(run_draft(dctx.get(), blocks, logits, hidden));
        ASSERT_EQ(logits.size(), 8u);
        for (int il = 0; il < 2; il++) {
            const std::string k = "kv_injected-" + std::to_string(il);
            ASSERT_TRUE(names.shapes.count(k)) << k;
            EXPECT_EQ(names.shapes[k][0], r.key_width);
            EXPECT_EQ(names.shapes[k][1], 1);
            EXPECT_EQ(names.shapes[k][2], (int64_t) (2 * N_FEAT));
        }
        ASSERT_TRUE(names.shapes.count("result_output"));
        EXPECT_EQ(names.shapes["result_output"][1], 8);
        for (const auto & l : logits) {
            for (float v : l) {
                ASSERT_TRUE(std::isfinite(v));
            }
        }
        std::vector<vecd> want;
        for (const auto & h : hidden) {
            want.push_back(logits_of(h, df, tf, r.fam != ML4));
        }
        if (r.markov) {
            EXPECT_GT(max_abs_diff(logits, want), 1e-2);   // the chain shows
        } else {
            EXPECT_LT(max_abs_diff(logits, want), 2e-3);
        }
    }
}

// The Mistral-Large-4 block input: whole blocks no longer than the block size are each anchor's
// embedding then the mask rows; blocks of unequal length, or longer than the block size, take every
// token's own embedding.
TEST(ArchDsparkFamily, MistralLarge4BlockInput) {
    model_dir dir;
    const arch_fixture tf = target_file(ML4);
    arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "dspark-ml4-target");
    ASSERT_NE(target, nullptr);
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    const arch_fixture df = draft_file(ML4, false);
    arch_model_ptr draft = load_arch_fixture_quiet(df, dir, "dspark-ml4-draft");
    ASSERT_NE(draft, nullptr);
    const std::vector<float> & te = tf.at("token_embd.weight");
    const std::vector<float> & mask = df.at("mask_embd.weight");
    struct row {
        const char * what;
        std::vector<std::vector<int32_t>> blocks;
        bool per_token;
    };
    for (const row & r :
         {row{"two blocks of 4", {{7, 60, 61, 62}, {33, 59, 58, 57}}, false},
          row{"one token per block", {{7}, {33}}, false}, row{"uneven micro-batch", {{7, 60, 61}, {33, 59}}, true},
          row{"block longer than the block size", {{7, 60, 61, 62, 63, 5}}, true}}) {
        SCOPED_TRACE(r.what);
        arch_name_log names;
        names.watch = {"inp_noise_embd"};
        arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 2, &names);
        ASSERT_NE(dctx, nullptr);
        tarn_set_embeddings(dctx.get(), true);
        std::vector<std::vector<float>> logits, hidden;
        ASSERT_TRUE(run_draft(dctx.get(), r.blocks, logits, hidden));
        const std::vector<float> & got = names.values["inp_noise_embd"];
        std::vector<float> want;
        for (const auto & b : r.blocks) {
            for (size_t t = 0; t < b.size(); t++) {
                const float * src = r.per_token || t == 0 ? &te[(size_t) b[t] * E] : &mask[(t - 1) * E];
                want.insert(want.end(), src, src + E);
            }
        }
        ASSERT_EQ(got.size(), want.size());
        double d = 0.0;
        for (size_t i = 0; i < got.size(); i++) {
            d = std::max(d, (double) std::fabs(got[i] - want[i]));
        }
        EXPECT_LT(d, 1e-6);
        EXPECT_EQ(logits.size(), want.size() / E);
    }
}

// A DSpark draft whose "dflash.block_size" the Markov head could not use is refused at load rather
// than at its first token pass; without the Markov head the key stays optional.
TEST(ArchDsparkFamily, BlockSizeRefusedAtLoad) {
    model_dir dir;
    struct row {
        const char * what;
        block_key block;
        bool markov;
        bool loads;
    };
    for (const row & r : {row{"absent", BLOCK_ABSENT, true, false}, row{"zero", BLOCK_ZERO, true, false},
                          row{"not a number", BLOCK_TEXT, true, false}, row{"given", BLOCK_OK, true, true},
                          row{"absent without the Markov head", BLOCK_ABSENT, false, true}}) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(draft_file(DSV4, r.markov, r.block), dir, "dspark-block", &log);
        EXPECT_EQ(m != nullptr, r.loads) << log;
        if (!r.loads && r.block != BLOCK_TEXT) {
            EXPECT_NE(log.find("DSpark draft requires a positive 'dflash.block_size' in NABF metadata"),
                      std::string::npos)
                << log;
        }
    }
}

}   // namespace dspark_family_tests

// The Inkling2 DSpark head: the in-graph inverse-CDF sampler over given logits against a scalar
// reference (quantised CDF, edge draws, non-finite logits, the CDF factor, greedy ties, the size
// bound), and the one-step head graph against a scalar Markov step through a real target's head.
namespace dspark_inkling2_tests {

namespace {

using vecd = std::vector<double>;

constexpr double TWO_24 = 16777216.0;

// The sampler in double precision over the same fixed-point steps: the CDF Q (ending at 2^24) and
// the token (the first i with u < Q_i).
struct draw_ref {
    std::vector<double> Q;
    int32_t token = 0;
};

draw_ref reference_draw(const std::vector<float> & l, double T, double u) {
    const size_t n = l.size();
    bool ok = true;
    for (float v : l) {
        ok = ok && std::fabs(v) < 3.4028235e38f;   // false for NaN too
    }
    vecd r(n, 0.0);
    double m = -INFINITY;
    for (size_t i = 0; i < n; i++) {
        r[i] = ok ? l[i] : 0.0;
        m = std::max(m, r[i]);
    }
    vecd P(n);
    double s = 0.0;
    for (size_t i = 0; i < n; i++) {
        P[i] = std::exp((r[i] - m) / T);
        s += P[i];
    }
    const double a = (double) tarn_inkling2_cdf_factor((int64_t) n);
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    vecd C(n);
    for (size_t i = 0; i < n; i++) {
        const double X = P[i] / s * 8388608.0;
        const double F0 = std::floor(X);
        const double Y = (X - F0) * a;
        const double F1 = std::floor(Y);
        c0 += F0;
        c1 += F1;
        c2 += std::round((Y - F1) * a);
        C[i] = c0 + (c1 + c2 / a) / a;
    }
    draw_ref d;
    d.Q.resize(n);
    for (size_t i = 0; i < n; i++) {
        d.Q[i] = i + 1 == n ? TWO_24 : std::clamp(std::round(C[i] / C[n - 1] * TWO_24), 0.0, TWO_24);
        if (i + 1 < n && d.Q[i] <= u) {
            d.token++;
        }
    }
    return d;
}

struct draw_out {
    int32_t token = -1;
    std::vector<float> q;
};

// The sampler as a graph fragment over the given logits.
draw_out graph_draw(const std::vector<float> & l, float T, float u) {
    graph_builder_env env;
    llm_graph_context g(env.params);
    const int64_t n = (int64_t) l.size();
    struct nabla_tensor * lt = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, n);
    struct nabla_tensor * tt = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 1);
    struct nabla_tensor * ut = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 1);
    for (struct nabla_tensor * t : {lt, tt, ut}) {
        nabla_set_input(t);
    }
    const tarn_inkling2_draw d = tarn_inkling2_sample(g.ctx0, lt, tt, ut);
    nabla_set_output(d.token);
    nabla_set_output(d.q);
    nabla_graph_expand(g.gf, d.token);
    nabla_graph_expand(g.gf, d.q);
    env.compute([&] {
        std::memcpy(lt->data, l.data(), l.size() * sizeof(float));
        std::memcpy(tt->data, &T, sizeof(float));
        std::memcpy(ut->data, &u, sizeof(float));
    });
    draw_out out;
    std::memcpy(&out.token, d.token->data, sizeof(int32_t));
    out.q.assign((const float *) d.q->data, (const float *) d.q->data + n);
    return out;
}

std::vector<float> random_logits(size_t n, uint32_t seed, float scale) {
    std::vector<float> l(n);
    uint32_t x = seed;
    for (float & v : l) {
        x = x * 1664525u + 1013904223u;
        v = scale * ((float) (x >> 8) / (float) (1u << 24) - 0.5f);
    }
    return l;
}

}   // namespace

// The sampler against the scalar reference: u = 0 draws the first token with a non-zero quantised
// probability and u = 2^24 - 1 the last; a NaN or infinite logit makes every token 1/n up to the
// CDF rounding; q always sums to exactly 1; the drawn token is the inverse CDF of q itself.
TEST(ArchDsparkInkling2, SamplerAgainstReference) {
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> edges = random_logits(1000, 3, 6.0f);
    for (size_t i : {0, 1, 2, 996, 997, 998, 999}) {
        edges[i] = -40.0f;   // far below: zero quantised probability
    }
    std::vector<float> with_nan = random_logits(1000, 5, 6.0f);
    with_nan[123] = NaN;
    std::vector<float> with_inf = random_logits(1000, 7, 6.0f);
    with_inf[500] = inf;
    std::vector<float> with_ninf = random_logits(1000, 9, 6.0f);
    with_ninf[0] = -inf;
    struct row {
        const char * what;
        std::vector<float> l;
        float T;
        float u;
        int32_t token;   // expected; -1: the reference's
        bool uniform;
    };
    const float top = (float) (TWO_24 - 1.0);
    for (const row & r : {
             row{"u 0 draws the first non-zero token", edges, 1.0f, 0.0f, 3, false},
             row{"u 2^24 - 1 draws the last non-zero token", edges, 1.0f, top, 995, false},
             row{"middle draw", random_logits(1000, 11, 6.0f), 1.0f, 6000000.0f, -1, false},
             row{"temperature 0.5", random_logits(1000, 13, 6.0f), 0.5f, 9000000.0f, -1, false},
             row{"152064 tokens", random_logits(152064, 17, 8.0f), 1.0f, 12345678.0f, -1, false},
             row{"one NaN logit", with_nan, 1.0f, 8388608.0f, -1, true},
             row{"one infinite logit", with_inf, 1.0f, 100.0f, -1, true},
             row{"one negative infinite logit", with_ninf, 0.7f, top, -1, true},
         }) {
        SCOPED_TRACE(r.what);
        const draw_out got = graph_draw(r.l, r.T, r.u);
        const draw_ref want = reference_draw(r.l, r.T, r.u);
        ASSERT_EQ(got.q.size(), r.l.size());
        double sum = 0.0, prev = 0.0, worst = 0.0;
        int32_t own = 0;
        for (size_t i = 0; i < got.q.size(); i++) {
            sum += got.q[i];
            worst = std::max(worst, std::fabs(got.q[i] - (want.Q[i] - prev) / TWO_24));
            prev = want.Q[i];
            if (i + 1 < got.q.size() && sum * TWO_24 <= r.u) {
                own++;
            }
            if (r.uniform) {
                EXPECT_NEAR(got.q[i], 1.0 / (double) got.q.size(), 2.0 / TWO_24) << i;
            }
        }
        EXPECT_EQ(sum, 1.0);
        EXPECT_LE(worst, 2.5 / TWO_24);
        EXPECT_EQ(got.token, own);
        EXPECT_EQ(got.token, r.token >= 0 ? r.token : want.token);
        EXPECT_GT(got.q[(size_t) got.token], 0.0f);
    }
}

// The CDF factor, greedy ties and the size bound of the sampler.
TEST(ArchDsparkInkling2, FactorGreedyAndBound) {
    EXPECT_EQ(tarn_inkling2_cdf_factor(152064), 64);
    EXPECT_EQ(tarn_inkling2_cdf_factor(1000), 256);
    EXPECT_EQ(tarn_inkling2_cdf_factor(1 << 23), 2);   // n a may reach 2^24

    graph_builder_env env;
    llm_graph_context g(env.params);
    struct nabla_tensor * z = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 12);
    nabla_set_input(z);
    struct nabla_tensor * tok = tarn_inkling2_greedy(g.ctx0, z);
    nabla_set_output(tok);
    nabla_graph_expand(g.gf, tok);
    env.compute([&] {
        std::vector<float> v = random_logits(12, 19, 2.0f);
        v[5] = 3.0f;
        v[9] = 3.0f;   // a tie with the lower id 5
        std::memcpy(z->data, v.data(), v.size() * sizeof(float));
    });
    int32_t t = -1;
    std::memcpy(&t, tok->data, sizeof(t));
    EXPECT_EQ(t, 5);

    struct nabla_tensor * one = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 1);
    try {
        tarn_inkling2_sample(g.ctx0, one, one, one);
        ADD_FAILURE() << "a one-token distribution was accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("n > 1 && n <= (1 << 23)"), std::string::npos) << e.what();
    }
}

namespace {

constexpr int64_t E = 32, D = 8;   // width and state width

// A two-layer Inkling2 head of width E with a state of width D over a vocabulary of VU tokens whose
// output rows are padded to VP.
arch_fixture head_file(int64_t VP = 72, int64_t VU = 64) {
    ink2_dspark_spec s;
    s.n_embd = E;
    s.state = D;
    s.rows = VP;
    s.vocab = VU;
    return make_ink2_dspark_fixture(s);
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}   // namespace

// The one-step head graph: per row [state ; hidden ; x] and previous token, the logits of the
// hidden row plus the step's term through the target's head (softcapped, the first Vu rows) and the
// new state padded with zeros as the next-n row, against a scalar step.
TEST(ArchDsparkInkling2, HeadGraphAgainstScalarStep) {
    constexpr int64_t VP = 72, VU = 64;
    model_dir dir;
    arch_desc ts;
    ts.n_embd = (uint32_t) E;
    ts.n_layer = 1;
    ts.n_vocab = (uint32_t) VP;
    const arch_fixture tf = make_arch_fixture(ts);
    std::string log;
    arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "inkling2-head-target", &log);
    ASSERT_NE(target, nullptr) << log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    const arch_fixture hf = head_file();
    arch_model_ptr head = load_arch_fixture_quiet(hf, dir, "inkling2-head", &log);
    ASSERT_NE(head, nullptr) << log;
    ASSERT_EQ(tarn_model_dflash_kind(head.get()), 4);

    const std::vector<int32_t> toks = {3, 70, 41};
    const size_t n = toks.size();
    std::vector<float> rows(n * 3 * E);
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i] = (float) std::sin(0.11 * (double) i + 0.5);
    }
    for (size_t t = 0; t < n; t++) {
        for (int64_t c = D; c < E; c++) {
            rows[t * 3 * E + c] = 0.0f;   // the state's padding
        }
    }

    graph_builder_env env;
    env.params.model = head.get();
    env.params.cparams.ctx_other = tctx.get();
    env.params.gtype = LLM_GRAPH_TYPE_ENCODER;
    env.params.ubatch = make_kv_ubatch(kv_run(0, 0, (int) n));
    env.params.n_outputs = (int32_t) n;
    tarn_ubatch & ub = env.params.ubatch;
    for (size_t t = 0; t < n; t++) {
        ub.data->token[t] = toks[t];
    }
    ub.data->embd_state = rows;
    ub.embd_state = ub.data->embd_state.data();
    tarn_model_dflash::graph_inkling2_head g(env.params);
    ASSERT_NE(env.res.t_logits, nullptr);
    ASSERT_NE(env.res.t_h_nextn, nullptr);
    nabla_set_output(env.res.t_logits);
    nabla_set_output(env.res.t_h_nextn);
    env.compute();
    ASSERT_EQ(env.res.t_logits->ne[0], VU);
    ASSERT_EQ(env.res.t_h_nextn->ne[0], E);
    const float * logits = (const float *) env.res.t_logits->data;
    const float * next = (const float *) env.res.t_h_nextn->data;

    const std::vector<float> & w1 = hf.at("markov_w1.weight");
    const std::vector<float> & out = tf.at("output.weight");
    double worst_l = 0.0, worst_s = 0.0;
    for (size_t t = 0; t < n; t++) {
        const float * r = &rows[t * 3 * E];
        // the joint input [state ; previous token's row ; hidden ; x]
        vecd s(r, r + D), h(r + E, r + 2 * E);
        vecd in((size_t) (2 * D + 2 * E));
        for (int64_t i = 0; i < D; i++) {
            in[(size_t) i] = s[(size_t) i];
            in[(size_t) (D + i)] = w1[(size_t) (toks[t] * D + i)];
        }
        for (int64_t c = 0; c < 2 * E; c++) {
            in[(size_t) (2 * D + c)] = r[E + c];
        }
        vecd z = ref_matvec(hf.at("joint_proj.weight"), in);
        vecd f(D);
        for (int64_t i = 0; i < D; i++) {
            z[i] += hf.at("joint_proj.bias")[i];
            z[D + i] += hf.at("joint_proj.bias")[D + i];
            z[2 * D + i] += hf.at("joint_proj.bias")[2 * D + i];
            const double gate = sig(z[i]), c = std::tanh(z[D + i]);
            s[i] = c + gate * (s[i] - c);
            f[i] = std::tanh(z[2 * D + i]);
        }
        vecd y = ref_matvec(hf.at("dspark_hidden_out.weight"), f);
        vecd hy(E);
        for (int64_t c = 0; c < E; c++) {
            hy[c] = h[c] + y[c] + hf.at("dspark_hidden_out.bias")[c];
        }
        const vecd zz = ref_matvec(out, hy);
        for (int64_t v = 0; v < VU; v++) {
            worst_l = std::max(worst_l, std::fabs(logits[t * VU + v] - 30.0 * std::tanh(zz[v] / 30.0)));
        }
        for (int64_t c = 0; c < E; c++) {
            worst_s = std::max(worst_s, std::fabs(next[t * E + c] - (c < D ? s[c] : 0.0)));
        }
    }
    EXPECT_LT(worst_l, 1e-4);
    EXPECT_LT(worst_s, 1e-5);
}

namespace {

constexpr size_t N_FEAT = 5;   // target tokens of the feature pass

struct block_run {
    bool ok = false;
    std::string log;
    std::vector<std::vector<float>> nextn;   // feature pass: the next-n rows
    std::vector<int32_t> tokens;             // token pass: the drawn tokens
    std::vector<std::vector<float>> q;       // and their probability vectors
};

// The feature pass of N_FEAT rows, then one block of 8 tokens with n_out outputs (tokens 1 ..
// n_out) whose first token carries [x0 | T | u_1 .. u_n] as its state row; with `then` a second
// block at the same positions follows in the same context with temperature 0 (`*second`).
block_run run_block(tarn_model * head, tarn_context * target, int n_out, float T, const std::vector<float> & u,
                    std::vector<std::vector<float>> & feats, block_run * second = nullptr) {
    block_run out;
    arch_name_log names;
    for (int a = 0; a < 8; a++) {
        names.watch.insert("dspark_token-" + std::to_string(a));
        names.watch.insert("dspark_q-" + std::to_string(a));
    }
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_seq_max = 1;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.attention_type = 1;
    p.ctx_other = target;
    p.cb_eval = arch_name_log::eval;
    p.cb_eval_user_data = &names;
    tarn_log_capture cap;
    arch_context_ptr dctx(tarn_init_from_model(head, p));
    auto collect = [&] {
        for (const std::string & l : cap.lines()) {
            out.log += l;
        }
    };
    if (dctx == nullptr) {
        collect();
        out.log += "[no context]";
        return out;
    }
    tarn_set_embeddings_nextn(dctx.get(), true, false);
    arch_batch_ptr fb(tarn_batch_ext_init(dctx.get()));
    for (size_t t = 0; t < N_FEAT; t++) {
        const int32_t idx = tarn_batch_ext_add_embd(fb.get(), 0, {feats[t].data(), 1, feats[t].size()});
        const tarn_pos pos = (tarn_pos) t;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(fb.get(), idx, &pos)) {
            collect();
            return out;
        }
    }
    if (tarn_process(dctx.get(), 1, fb.get()) != 0) {
        collect();
        out.log += "[feature pass failed]";
        return out;
    }
    const float * nx = tarn_get_embeddings_nextn(dctx.get());
    for (size_t t = 0; nx != nullptr && t < N_FEAT; t++) {
        out.nextn.emplace_back(nx + t * E, nx + (t + 1) * E);
    }
    std::vector<std::vector<float>> states(8, std::vector<float>(3 * E, 0.0f));
    for (int64_t c = 0; c < E; c++) {
        states[0][(size_t) c] = (float) std::cos(0.2 * (double) c);
    }
    states[0][E] = T;
    for (size_t a = 0; a < u.size(); a++) {
        states[0][E + 1 + a] = u[a];
    }
    // the block's tokens at positions N_FEAT .. N_FEAT + 7; false when refused or failed
    auto token_pass = [&]() {
        arch_batch_ptr b(tarn_batch_ext_init(dctx.get()));
        for (int t = 0; t < 8; t++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, t == 0 ? 7 : 1);
            const tarn_pos pos = (tarn_pos) (N_FEAT + t);
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &pos) ||
                !tarn_batch_ext_set_embd_state(b.get(), idx, {states[t].data(), 1, states[t].size()})) {
                return false;
            }
            tarn_batch_ext_set_output(b.get(), idx, n_out >= 8 || (t >= 1 && t <= n_out));
        }
        return tarn_process(dctx.get(), 1, b.get()) == 0;
    };
    if (!token_pass()) {
        collect();
        out.log += "[token pass failed]";
        return out;
    }
    collect();
    auto read = [&](block_run & r) {
        for (int a = 0; a < n_out; a++) {
            const auto tk = names.values.find("dspark_token-" + std::to_string(a));
            if (tk == names.values.end() || tk->second.size() != 1) {
                r.log += "[no token " + std::to_string(a) + "]";
                return;
            }
            r.tokens.push_back((int32_t) tk->second[0]);
            const auto q = names.values.find("dspark_q-" + std::to_string(a));
            if (q != names.values.end()) {
                r.q.push_back(q->second);
            }
        }
        r.ok = true;
    };
    read(out);
    if (second != nullptr) {
        names.values.clear();
        states[0][E] = 0.0f;
        tarn_memory_seq_rm(tarn_get_memory(dctx.get()), 0, (tarn_pos) N_FEAT, -1);
        if (!token_pass()) {
            second->log += "[second pass failed]";
            return out;
        }
        read(*second);
    }
    return out;
}

}   // namespace

// Beside a real inkling2 target: the feature pass hands out the output mix of the target features
// (softmax of the last "dspark_fuse" row, RMS-normed with "dspark_norm"); a block of 8 tokens with 7
// outputs draws 7 tokens in the graph, each the inverse CDF of its own quantised distribution at
// its uniform number (greedy without a temperature); 8 outputs break the block precondition.
TEST(ArchDsparkInkling2, BlockSamplerBesideInkling2Target) {
    model_dir dir;
    ink2_spec ts;
    const arch_fixture tf = make_ink2_fixture(ts);
    std::string log;
    arch_model_ptr target = load_arch_fixture_quiet(tf, dir, "inkling2-block-target", &log);
    ASSERT_NE(target, nullptr) << log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    const arch_fixture hf = head_file((int64_t) ts.rows, (int64_t) ts.unpadded);
    arch_model_ptr head = load_arch_fixture_quiet(hf, dir, "inkling2-block-head", &log);
    ASSERT_NE(head, nullptr) << log;

    std::vector<std::vector<float>> feats(N_FEAT, std::vector<float>(2 * E));
    for (size_t t = 0; t < N_FEAT; t++) {
        for (size_t c = 0; c < feats[t].size(); c++) {
            feats[t][c] = (float) std::sin(0.29 * (double) c + 0.7 * (double) t);
        }
    }
    const std::vector<float> u = {0.0f, 16777215.0f, 8000000.0f, 123456.0f, 15000000.0f, 4000000.0f, 9999999.0f};
    const block_run drawn = run_block(head.get(), tctx.get(), 7, 0.8f, u, feats);
    ASSERT_TRUE(drawn.ok) << drawn.log;

    // the feature pass's next-n rows
    ASSERT_EQ(drawn.nextn.size(), N_FEAT);
    const std::vector<float> & fuse = hf.at("dspark_fuse.weight");
    const double w0 = std::exp((double) fuse[4]), w1 = std::exp((double) fuse[5]);
    double worst = 0.0;
    for (size_t t = 0; t < N_FEAT; t++) {
        vecd m(E);
        for (int64_t c = 0; c < E; c++) {
            m[c] = (w0 * feats[t][c] + w1 * feats[t][E + c]) / (w0 + w1);
        }
        const vecd want = ref_rms_norm(m, hf.at("dspark_norm.weight"), 1e-5);
        for (int64_t c = 0; c < E; c++) {
            worst = std::max(worst, std::fabs(drawn.nextn[t][c] - want[c]));
        }
    }
    EXPECT_LT(worst, 1e-4);

    // seven draws, each the inverse CDF of its own q
    ASSERT_EQ(drawn.tokens.size(), 7u);
    ASSERT_EQ(drawn.q.size(), 7u);
    for (size_t a = 0; a < 7; a++) {
        ASSERT_EQ(drawn.q[a].size(), (size_t) ts.unpadded);
        double sum = 0.0;
        int32_t own = 0;
        for (size_t i = 0; i < drawn.q[a].size(); i++) {
            sum += drawn.q[a][i];
            if (i + 1 < drawn.q[a].size() && sum * TWO_24 <= u[a]) {
                own++;
            }
        }
        EXPECT_EQ(sum, 1.0) << a;
        EXPECT_EQ(drawn.tokens[a], own) << a;
    }

    // greedy in a fresh context, and after a sampling block in the same context: the sampling
    // graph is not reused for it
    block_run after;
    const block_run greedy = run_block(head.get(), tctx.get(), 7, 0.0f, {}, feats);
    ASSERT_TRUE(run_block(head.get(), tctx.get(), 7, 0.8f, u, feats, &after).ok);
    for (const block_run * r : {&greedy, (const block_run *) &after}) {
        ASSERT_TRUE(r->ok) << r->log;
        EXPECT_EQ(r->tokens.size(), 7u);
        EXPECT_TRUE(r->q.empty());
        for (int32_t t : r->tokens) {
            EXPECT_GE(t, 0);
            EXPECT_LT(t, (int32_t) ts.unpadded);
        }
    }
    EXPECT_EQ(after.tokens, greedy.tokens);

    const block_run full = run_block(head.get(), tctx.get(), 8, 0.8f, u, feats);
    EXPECT_FALSE(full.ok);
    EXPECT_NE(full.log.find("invalid Inkling2 draft block size or output count"), std::string::npos) << full.log;
}

}   // namespace dspark_inkling2_tests
