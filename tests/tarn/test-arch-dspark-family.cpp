// DSpark drafts on the layers of their target family (DeepSeek-V4, V4.1, Mistral-Large-4) beside real
// target contexts: the feature pass stores one key row per layer and token, every token of a block
// gets logits, the hidden rows handed out sit where each family puts them, and the Mistral-Large-4
// block input falls back to per-token embeddings when the micro-batch is not whole short blocks.
#include "arch-fixtures/arch-fixture-base.h"
#include "deepseek4-fixture.h"
#include "deepseek41-fixture.h"
#include "draft-head-fixtures.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// The draft file carries no token embedding or output matrix, and the expected logits come from
// the target's "output.weight" of shape {E, V}. Width and vocabulary therefore have to be equal on
// both sides.
constexpr int64_t E = 32;                            // width of target and draft
constexpr int64_t V = 64;                            // shared vocabulary
constexpr int64_t H = 4;                             // draft heads
// KVR + NROT = 24 is the width of one stored key row of a Mistral-Large-4 draft: 16 latent values
// followed by the 8 that carry the rotation. The first test checks this sum against the recorded
// shape.
constexpr int64_t KVR = 16, NROT = 8, HV_MLA = 16;   // Mistral-Large-4 draft latent sizes
// 32 / 4 = 8 values. A DeepSeek draft stores one key of this width per token and layer, so it is
// also the expected key_width of those rows.
constexpr int64_t HK = E / H;                        // DeepSeek-V4 draft key width
// One anchor token plus three masked ones, which is why "mask_embd.weight" has BLOCK - 1 = 3 rows.
constexpr uint32_t BLOCK = 4;

// ML4 takes its own branch in draft_file and target_file. DSV4 and DSV41 share the draft layers
// and differ only in the single-pass flag and the "output_hc_*" tensors.
enum family {
    DSV4,
    DSV41,
    ML4
};

// How a draft file gives "dflash.block_size".
enum block_key {
    // BLOCK_OK writes the integer 4 and BLOCK_ZERO the integer 0. BLOCK_ABSENT writes no key at
    // all, and BLOCK_TEXT writes a string where a number is expected.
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
    // BLOCK_ABSENT matches neither branch, so the key is simply missing from the file.
    if (block == BLOCK_OK || block == BLOCK_ZERO) {
        w.add_u32(a + ".block_size", block == BLOCK_OK ? BLOCK : 0);
    } else if (block == BLOCK_TEXT) {
        w.add_str(a + ".block_size", "four");
    }
    // Two entries mean two feature vectors per target token, joined end to end. "fc.weight" thus
    // maps 2 * 32 = 64 inputs to 32, and run_draft must supply rows of 64 floats. Changing the
    // length of this list means changing both.
    w.add_arr(a + ".target_layers", std::vector<int32_t>{1, 3});
    // The tests reach position 10 at most (5 feature rows, then a block of 6), so a window of 64
    // covers every position they use.
    w.add_u32(a + ".attention.sliding_window", 64);
    add_test_vocab(w, (uint32_t) V);
    // The seed differs from the 11 used in ml4_target_file, so the draft and that target do not
    // draw the same weights.
    seeded_weights sw(f, 21);
    auto put = [&](const std::string & n, const std::vector<int64_t> & ne) { sw.put(n, ne, 0.3f, 0.0f); };
    auto norm = [&](const std::string & n, int64_t k) { sw.vec(n, k); };
    auto blk = [](int il, const char * n) { return "blk." + std::to_string(il) + "." + n; };
    put("fc.weight", {2 * D, D});
    norm("enc.output_norm.weight", D);
    norm("output_norm.weight", D);
    // Both matrices have one row of 8 values per vocabulary token. No metadata key is written for
    // the head here, so these two tensors are all that sets a Markov draft apart.
    if (markov) {
        put("markov_w1.weight", {8, V});
        put("markov_w2.weight", {8, V});
    }
    if (fam == ML4) {
        w.add_u32(a + ".attention.kv_lora_rank", (uint32_t) KVR);
        // The plain key length counts the stored row (16 + 8 = 24) and the value length only its
        // latent part (16). The "_mla" lengths below are the sizes per head after the latent is
        // expanded.
        w.add_u32(a + ".attention.key_length", (uint32_t) (KVR + NROT));
        w.add_u32(a + ".attention.value_length", (uint32_t) KVR);
        w.add_u32(a + ".attention.key_length_mla", 24);
        w.add_u32(a + ".attention.value_length_mla", (uint32_t) HV_MLA);
        w.add_u32(a + ".rope.dimension_count", (uint32_t) NROT);
        put("mask_embd.weight", {D, BLOCK - 1});
        for (int il = 0; il < L; il++) {
            norm(blk(il, "attn_norm.weight"), D);
            // Each of the 4 heads has a 24-wide query. It meets a key of the same width: 24 - 8 =
            // 16 values expanded from the latent by "attn_k_b" plus the 8 rotary values all heads
            // share.
            put(blk(il, "attn_q.weight"), {D, H * 24});
            put(blk(il, "attn_kv_a_mqa.weight"), {D, KVR + NROT});
            norm(blk(il, "attn_kv_a_norm.weight"), KVR);
            put(blk(il, "attn_k_b.weight"), {24 - NROT, KVR, H});
            put(blk(il, "attn_v_b.weight"), {KVR, HV_MLA, H});
            // The heads' values are joined before this projection, 4 * 16 = 64 inputs, so it has
            // to follow HV_MLA and not the latent size KVR.
            put(blk(il, "attn_output.weight"), {H * HV_MLA, D});
            norm(blk(il, "ffn_norm.weight"), D);
            put(blk(il, "ffn_gate.weight"), {D, 48});
            put(blk(il, "ffn_down.weight"), {48, D});
            put(blk(il, "ffn_up.weight"), {D, 48});
        }
        // The return keeps the hyper-connection, expert and grouped-output keys and tensors below
        // out of a Mistral-Large-4 draft.
        return f;
    }
    // With hc = 4 streams, M = 4 * 6 = 24 outputs per hyper-connection function. The 32 joined
    // head values are split into og = 2 groups of 16 for the output projection.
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
    // One entry per layer. The DeepSeek-V4 target below is given the same zero ratios.
    w.add_arr(a + ".attention.compress_ratios", std::vector<int32_t>{0, 0});
    w.add_bool(a + ".hyper_connection.single_pass", fam == DSV41);
    // Only DeepSeek-V4 has weights for collapsing its streams at the end: 32 * 4 = 128 inputs and
    // one output per stream. A DeepSeek-V4.1 file is written without them.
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
        // The third dimension is the group: each of the 2 groups maps its own 16 values to 8. The
        // 2 * 8 = 16 results together are the input of "attn_output_b".
        put(blk(il, "attn_output_a.weight"), {HK * H / og, orank, og});
        put(blk(il, "attn_output_b.weight"), {og * orank, D});
        // The attention and the feed-forward part of a layer each have their own function, base
        // and scale, so each tensor kind is written twice per layer.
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
        // Expert tensors hold all 4 experts in the last dimension, each going 32 to 16 and back to
        // 32. The shared expert further down has the same sizes without that dimension.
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
    // L is the latent size here, not the layer count it stands for in draft_file. A stored key row
    // is L + rot = 24 wide, while a head's key is k_mla = 16, of which 8 values come from the
    // latent.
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
    // One leading dense layer out of one layer in total leaves no expert layer. The expert keys
    // are still written, but the file needs no expert tensors.
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_u32(a + ".expert_gating_func", 1);
    w.add_f32(a + ".expert_weights_scale", 1.0f);
    w.add_u32(a + ".attention.indexer.head_count", (uint32_t) Hi);
    w.add_u32(a + ".attention.indexer.key_length", (uint32_t) Di);
    w.add_u32(a + ".attention.indexer.top_k", 64);
    // This array and the two after it are per layer, so they hold one entry each and must grow
    // with the block count.
    w.add_arr(a + ".attention.indexer.types", std::vector<int32_t>{1});
    w.add_arr(a + ".attention.rope_pattern", std::vector<int32_t>{1});
    w.add_arr(a + ".attention.kv_source_map", std::vector<int32_t>{0});
    add_test_vocab(w, (uint32_t) V);
    seeded_weights sw(f, 11);
    sw.put("token_embd.weight", {E, V}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    // logits_of reads this matrix back as the reference head, and the block input test does the
    // same with "token_embd.weight".
    sw.mat("output.weight", {E, V});
    // One factor per rotated pair of values, hence rot / 2 = 4 entries.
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
    // Zero ratios for two layers, in line with the compress ratios written to the draft.
    s.ratios = {0, 0};
    return d4_test::d4_fixture(s);
}

// Also the offset of the block: features take positions 0 to 4 of each sequence and the first
// block token takes position 5.
constexpr size_t N_FEAT = 5;   // target tokens per sequence

// The feature pass of every sequence (N_FEAT rows each), then every block in one batch (block
// token t of sequence s at position N_FEAT + t, every token an output); the logits and the hidden
// rows of the block tokens, sequence-major. False when a pass fails.
bool run_draft(tarn_context * dctx, const std::vector<std::vector<int32_t>> & blocks,
               std::vector<std::vector<float>> & logits, std::vector<std::vector<float>> & hidden) {
    arch_batch_ptr fb(tarn_batch_ext_init(dctx));
    std::vector<std::vector<float>> rows;
    // The batch is handed pointers into these rows. The vector lives until the function returns,
    // so the pointers stay valid through tarn_process.
    rows.reserve(blocks.size() * N_FEAT);
    for (size_t s = 0; s < blocks.size(); s++) {
        for (size_t t = 0; t < N_FEAT; t++) {
            std::vector<float> r(2 * E);
            for (size_t c = 0; c < r.size(); c++) {
                // The phase shifts with token and sequence, so no two rows are alike and a mix-up
                // between them would change the values. The result is the same on each run.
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
    // The features have to go through first: the block tokens continue right after them in
    // position and attend to the rows this pass stores.
    if (tarn_process(dctx, 1, fb.get()) != 0) {
        return false;
    }
    arch_batch_ptr b(tarn_batch_ext_init(dctx));
    std::vector<int32_t> out_idx;
    for (size_t s = 0; s < blocks.size(); s++) {
        for (size_t t = 0; t < blocks[s].size(); t++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, blocks[s][t]);
            // Positions restart per sequence, so the fourth token of either block sits at 5 + 3 =
            // 8.
            const tarn_pos p = (tarn_pos) (N_FEAT + t);
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
                return false;
            }
            // Without the output mark a token would have no row to read back. The index is kept
            // because logits and hidden rows are fetched by it, in the order the tokens were
            // added.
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
        // Hidden rows are required as well as logits, so a caller must turn embeddings on for the
        // context before calling this.
        if (l == nullptr || h == nullptr) {
            return false;
        }
        // The values are copied out, so the results remain usable after the context decodes again
        // or is freed.
        logits.emplace_back(l, l + V);
        hidden.emplace_back(h, h + E);
    }
    return true;
}

// The logits a hidden row gives when it precedes the output norm (`normed`) or is already normed.
vecd logits_of(const std::vector<float> & h, const arch_fixture & draft, const arch_fixture & target, bool normed) {
    const vecd x(h.begin(), h.end());
    // The norm is the draft's and the head the target's. The 1e-5 must equal the epsilon
    // draft_file writes, or the reference would drift from the model. Passing true for `normed`
    // applies the norm here; false takes the row as it is.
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
        // Declared before the context that records into it, so it is destroyed after that context.
        // In the same way the draft context goes before the target context and both models.
        arch_name_log names;
        arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 2, &names);
        ASSERT_NE(dctx, nullptr);
        tarn_set_embeddings(dctx.get(), true);

        std::vector<std::vector<float>> logits, hidden;
        // The blocks differ only in their first token. Two blocks of 4 give the 8 logit rows
        // expected below.
        const std::vector<std::vector<int32_t>> blocks = {{7, 60, 61, 62}, {33, 60, 61, 62}};
        ASSERT_TRUE(run_draft(dctx.get(), blocks, logits, hidden));
        ASSERT_EQ(logits.size(), 8u);
        for (int il = 0; il < 2; il++) {
            const std::string k = "kv_injected-" + std::to_string(il);
            ASSERT_TRUE(names.shapes.count(k)) << k;
            // A recorded shape reads key width, one key head, then tokens: 2 sequences * 5
            // features = 10. For DeepSeek the width is 8, for Mistral-Large-4 it is 24.
            EXPECT_EQ(names.shapes[k][0], r.key_width);
            EXPECT_EQ(names.shapes[k][1], 1);
            EXPECT_EQ(names.shapes[k][2], (int64_t) (2 * N_FEAT));
        }
        ASSERT_TRUE(names.shapes.count("result_output"));
        EXPECT_EQ(names.shapes["result_output"][1], 8);
        // Comparisons with NaN are false, so finiteness gets its own check and is not left to the
        // difference tests below.
        for (const auto & l : logits) {
            for (float v : l) {
                ASSERT_TRUE(std::isfinite(v));
            }
        }
        std::vector<vecd> want;
        for (const auto & h : hidden) {
            // DeepSeek rows are taken before the output norm, so the norm is applied here.
            // Mistral-Large-4 rows already have it, and norming them again would compare the wrong
            // thing.
            want.push_back(logits_of(h, df, tf, r.fam != ML4));
        }
        if (r.markov) {
            // The hidden rows do not contain the Markov head's contribution, so a head that was
            // loaded but ignored would leave the difference near zero and fail here.
            EXPECT_GT(max_abs_diff(logits, want), 1e-2);   // the chain shows
        } else {
            // The reference runs in double precision and the model in float, so a small gap is
            // allowed.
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
    // The mask table has 3 rows, enough for tokens 1 to 3 of a block. A block of 6 would need 5,
    // and blocks of 3 and 2 tokens cannot be cut into equal parts, so both take the fallback.
    // Single-token blocks use no mask row at all.
    for (const row & r :
         {row{"two blocks of 4", {{7, 60, 61, 62}, {33, 59, 58, 57}}, false},
          row{"one token per block", {{7}, {33}}, false}, row{"uneven micro-batch", {{7, 60, 61}, {33, 59}}, true},
          row{"block longer than the block size", {{7, 60, 61, 62, 63, 5}}, true}}) {
        SCOPED_TRACE(r.what);
        arch_name_log names;
        names.watch = {"inp_noise_embd"};
        // Each case gets a fresh context and a fresh log, so neither stored rows nor recorded
        // values carry over from the case before.
        arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 2, &names);
        ASSERT_NE(dctx, nullptr);
        tarn_set_embeddings(dctx.get(), true);
        std::vector<std::vector<float>> logits, hidden;
        ASSERT_TRUE(run_draft(dctx.get(), r.blocks, logits, hidden));
        const std::vector<float> & got = names.values["inp_noise_embd"];
        std::vector<float> want;
        for (const auto & b : r.blocks) {
            for (size_t t = 0; t < b.size(); t++) {
                // Token 0 is the anchor and has no mask row, hence t - 1. In the first case token
                // 7 is copied from offset 7 * 32 = 224 of the embeddings, and token 60 at t = 1
                // from mask row 0, its id playing no part.
                const float * src = r.per_token || t == 0 ? &te[(size_t) b[t] * E] : &mask[(t - 1) * E];
                want.insert(want.end(), src, src + E);
            }
        }
        // The loop below indexes both vectors by the size of one, so a mismatch has to stop the
        // test here.
        ASSERT_EQ(got.size(), want.size());
        double d = 0.0;
        for (size_t i = 0; i < got.size(); i++) {
            d = std::max(d, (double) std::fabs(got[i] - want[i]));
        }
        EXPECT_LT(d, 1e-6);
        // `want` holds 32 floats per token, so the quotient is the token count: 8, 2, 5 and 6 for
        // the four cases.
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
        // No target is loaded and no context is made, so a refusal can only come from reading the
        // draft file itself.
        arch_model_ptr m = load_arch_fixture_quiet(draft_file(DSV4, r.markov, r.block), dir, "dspark-block", &log);
        EXPECT_EQ(m != nullptr, r.loads) << log;
        // A text value must be refused too, but the wording is checked only for the absent and the
        // zero key.
        if (!r.loads && r.block != BLOCK_TEXT) {
            EXPECT_NE(log.find("DSpark draft requires a positive 'dflash.block_size' in NABF metadata"),
                      std::string::npos)
                << log;
        }
    }
}
