// plm: keys and values expanded per head from a normed KV latent plus one shared rotary key part,
// queries rotated only in their last n_rot values, a squared-ReLU block and the token table as the
// head, against a scalar reference; batch splits, the ignored "output" weight, names and labels.
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Sizes of the test model. A head's key has hk values, of which the last n_rot are rotary. Two
// heads of 12 make 24 query values from an embedding of 16, so the widths cannot be confused with
// one another.
struct plm_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_layer = 2;
    uint32_t hk = 12;   // nope 8 + rot 4
    uint32_t hv = 8;
    uint32_t n_rot = 4;
    uint32_t n_lora_kv = 6;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    bool output_weight = false;   // a stray "output" weight in the file
    float eps = 1e-5f;
    // Key values per head that are not rotated: 12 - 4 = 8. The subtraction is unsigned, so n_rot
    // must not exceed hk.
    uint32_t nope() const { return hk - n_rot; }
};

arch_fixture plm_file(const plm_spec & s) {
    // The shapes written here and the index arithmetic in ref_plm describe the same layout; a
    // change to one needs the same change in the other.
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "plm";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    // Equal to the head count: the latent is expanded into separate keys and values for each head,
    // so no heads are grouped.
    w.add_u32(a + ".attention.head_count_kv", s.n_head);
    w.add_u32(a + ".attention.key_length", s.hk);
    w.add_u32(a + ".attention.value_length", s.hv);
    w.add_u32(a + ".rope.dimension_count", s.n_rot);
    w.add_u32(a + ".attention.kv_lora_rank", s.n_lora_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, nh = s.n_head, L = s.n_lora_kv, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    if (s.output_weight) {
        // The fixed seeds leave the other weights the same with and without this one, so the two
        // variants differ in the stray weight alone.
        add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // A layer uses nine seeds, 10 to 18 for layer 0 and 30 to 38 for layer 1. The step of 20
        // keeps them apart, and they start above the 1 to 3 used by the global weights.
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_q.weight", {E, nh * s.hk}, ie, 0.0f, seed + 1);
        // Ten outputs: the first 6 are the latent, the last 4 the rotary key part that both heads
        // share.
        add_arch_weight(f, p + "attn_kv_a_mqa.weight", {E, L + s.n_rot}, ie, 0.0f, seed + 2);
        // The norm has L weights and covers the latent alone, not the rotary part behind it.
        add_arch_weight(f, p + "attn_kv_a_norm.weight", {L}, 0.25f, 1.0f, seed + 3);
        // Expands the 6 latent values to 2 * (8 + 8) = 32, laid out head by head with the 8
        // unrotated key values before the 8 value entries.
        add_arch_weight(f, p + "attn_kv_b.weight", {L, nh * (s.nope() + s.hv)}, 1.0f / std::sqrt((float) L), 0.0f,
                        seed + 4);
        add_arch_weight(f, p + "attn_output.weight", {nh * s.hv, E}, 1.0f / std::sqrt((float) (nh * s.hv)), 0.0f,
                        seed + 5);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 7);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 8);
    }
    return f;
}

std::vector<vecd> ref_plm(const plm_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, nh = s.n_head, hk = s.hk, hv = s.hv, rot = s.n_rot, nope = s.nope(),
                 L = s.n_lora_kv;
    std::vector<int32_t> pos(n);
    std::vector<vecd> x(n);
    const std::vector<float> & te = f.at("token_embd.weight");
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        // Token 3 reads the floats 48 to 63 of the table.
        x[t] = vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n, vecd(nh * hk)), v(n, vecd(nh * hv));
        // Queries, keys and values of all positions are computed first. The attention loop below
        // reads these and not x, which is why it may overwrite x[t] as it goes.
        for (size_t t = 0; t < n; t++) {
            const vecd u = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), u);
            for (size_t h = 0; h < nh; h++) {
                // Skips the unrotated part of the head. For head 1 the rotation starts at 12 + 8 =
                // 20 and covers the values 20 to 23.
                ref_rope(&q[t][h * hk + nope], rot, pos[t], 10000.0, false);
            }
            const vecd kvpe = ref_matvec(f.at(p + "attn_kv_a_mqa.weight"), u);
            // Taken from the raw projection, before any norm, and rotated once per position; the
            // loop over the heads then copies the same rotated values into each key.
            vecd kpe(kvpe.begin() + (long) L, kvpe.end());
            ref_rope(kpe.data(), rot, pos[t], 10000.0, false);
            const vecd kvc =
                ref_rms_norm(vecd(kvpe.begin(), kvpe.begin() + (long) L), f.at(p + "attn_kv_a_norm.weight"), s.eps);
            const vecd kv = ref_matvec(f.at(p + "attn_kv_b.weight"), kvc);
            for (size_t h = 0; h < nh; h++) {
                for (size_t i = 0; i < nope; i++) {
                    // The stride in kv is nope + hv = 16 while in k it is hk = 12. Head 1 reads
                    // its key from 16 to 23 and stores it at 12 to 19, followed by the shared
                    // rotary part at 20 to 23.
                    k[t][h * hk + i] = kv[h * (nope + hv) + i];
                }
                for (size_t i = 0; i < rot; i++) {
                    k[t][h * hk + nope + i] = kpe[i];
                }
                for (size_t i = 0; i < hv; i++) {
                    // The values sit behind the head's key part: head 1 reads 24 to 31 and stores
                    // them at 8 to 15.
                    v[t][h * hv + i] = kv[h * (nope + hv) + nope + i];
                }
            }
        }
        for (size_t t = 0; t < n; t++) {
            // The scale uses the full key width of 12, rotated and unrotated values together, and
            // the head count is passed twice because there is no grouping.
            const vecd att = ref_gqa_attention(q, k, v, pos, t, nh, nh, hk, hv, 1.0 / std::sqrt((double) hk));
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            vecd up = ref_matvec(f.at(p + "ffn_up.weight"), ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps));
            for (double & e : up) {
                // Squared ReLU: 3 becomes 9, and -2 becomes 0 and not 4.
                e = e > 0.0 ? e * e : 0.0;
            }
            const vecd y = ref_matvec(f.at(p + "ffn_down.weight"), up);
            for (size_t i = 0; i < E; i++) {
                // The second residual adds ffn_inp, which already contains the attention output,
                // and not the layer's input.
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        // The token table is the head in both variants, so logits made with the stray weight would
        // fail the comparison.
        logits.push_back(ref_matvec(te, ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

// Six ids, all below the vocabulary size of 32.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// With and without a stray "output" weight the head is the token table; logits equal the
// reference and are split-invariant; the latent projection keeps its name as spelled.
TEST(ArchPlm, ReferenceTiedHeadAndNames) {
    model_dir dir;
    for (bool stray : {false, true}) {
        SCOPED_TRACE(stray);
        plm_spec s;
        s.output_weight = stray;
        const arch_fixture f = plm_file(s);
        // Declared before the load so that the log lines of loading and decoding are both captured
        // while it is in scope.
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, stray ? "plm-output" : "plm");
        ASSERT_NE(model, nullptr);
        // Compares the data pointers, so the head must share the table's storage; equal values in
        // a second buffer would not pass.
        EXPECT_EQ(model->output->data, model->tok_embd->data);
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_plm(s, f, TOKENS)), 1e-4);
    }
    plm_spec s;
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(plm_file(s), dir, "plm-names");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    // The suffix is the layer index. The spelling is part of what is tested, so renaming the
    // tensor in the graph means changing it here too.
    for (const char * name : {"kv_pe_compresseed-0", "kv_pe_compresseed-1", "k_states-0", "q_states-1", "v_states-0"}) {
        EXPECT_TRUE(log.saw(name)) << name;
    }
}

// 32 layers are labelled 1.8B, 33 (like any other count) ?B.
TEST(ArchPlm, SizeLabels) {
    model_dir dir;
    const std::pair<uint32_t, const char *> cases[] = {{32, "1.8B"}, {33, "?B"}, {2, "?B"}};
    for (const auto & c : cases) {
        plm_spec s;
        s.n_layer = c.first;
        // The label follows the layer count, and these models are loaded but not decoded, so small
        // widths will do for 33 layers.
        s.n_embd = 8;
        s.n_ff = 8;
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(plm_file(s), dir, "plm-" + std::to_string(c.first));
        ASSERT_NE(model, nullptr) << c.first;
        EXPECT_EQ(model->type, tarn_model_type_code(c.second)) << c.first;
    }
}
