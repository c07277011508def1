// Architecture tests of the speech family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/speech/speech.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "models/tarn-arch-base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

// tiny-voca: the cache-less encoder whose feed-forward mixes each token with its sequence
// neighbours through a 7-tap depthwise convolution: the gather table's cases, the model against a
// scalar reference (one and two sequences), a single output row, and graphs never reused.
namespace tiny_voca_tests {

namespace {

using vecd = std::vector<double>;

// Sizes shared by the fixture writer and the scalar reference, so both describe the same network.
// Head width is an integer division, 16 / 2 = 8 here, so n_embd has to stay a multiple of n_head
// or the per-head slices in ref_tv no longer cover the whole vector.
struct tv_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_layer = 2;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

// Builds the metadata and weights in memory. The model loads this fixture and ref_tv reads the
// same tensors back by name, so a tensor renamed or reshaped here must change in the reference
// too. No separate output matrix is written, which is why the head falls back to the token table.
arch_fixture tv_file(const tv_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "tiny-voca";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head);
    w.add_f32(a + ".attention.layer_norm_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, F = s.n_ff;
    // A product over E inputs sums E terms, and 1 / sqrt(E) keeps that sum near the size of a
    // single term. With E = 16 the scale is 0.25. ffn_down uses F for the same reason, because its
    // inputs are F wide.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output_norm.bias", {E}, 0.1f, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Seeds step by 30 per layer while a layer uses offsets 0 to 17, so layer 0 takes 10 to 27
        // and layer 1 takes 40 to 57. Distinct seeds give the tensors different contents, so a
        // mix-up between two of them shows in the results. A new tensor needs an unused offset
        // below 30.
        const uint32_t seed = 10 + 30 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_norm.bias", {E}, 0.1f, 0.0f, seed + 1);
        const char * parts[3] = {"attn_q", "attn_k", "attn_v"};
        for (int k = 0; k < 3; k++) {
            add_arch_weight(f, p + parts[k] + ".weight", {E, E}, ie, 0.0f, seed + 2 + k);
            add_arch_weight(f, p + parts[k] + ".bias", {E}, 0.1f, 0.0f, seed + 5 + k);
        }
        add_arch_weight(f, p + "attn_output.weight", {E, E}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "attn_output.bias", {E}, 0.1f, 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 10);
        add_arch_weight(f, p + "ffn_norm.bias", {E}, 0.1f, 0.0f, seed + 11);
        // The seven taps of a channel lie next to each other, with one kernel per channel and no
        // input dimension. The reference relies on this layout when it reads cw[c * 7 + kk].
        add_arch_weight(f, p + "ssm_conv1d.weight", {7, E}, 0.4f, 0.0f, seed + 12);
        add_arch_weight(f, p + "ssm_conv1d.bias", {E}, 0.1f, 0.0f, seed + 13);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 14);
        add_arch_weight(f, p + "ffn_up.bias", {F}, 0.1f, 0.0f, seed + 15);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 16);
        add_arch_weight(f, p + "ffn_down.bias", {E}, 0.1f, 0.0f, seed + 17);
    }
    return f;
}

// Normalises one token across its channels. The variance divides by the element count, not the
// count minus one, and eps is added inside the square root. Both details have to match the model
// for the comparison to hold.
vecd layer_norm(const vecd & x, double eps, const std::vector<float> & w, const std::vector<float> & b) {
    double mean = 0.0, var = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= (double) x.size();
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double) x.size();
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
    }
    return y;
}

// The output length comes from ref_matvec, that is from the size of w divided among the inputs, so
// b must hold at least that many values.
vecd affine(const std::vector<float> & w, const std::vector<float> & b, const vecd & x) {
    vecd y = ref_matvec(w, x);
    for (size_t i = 0; i < y.size(); i++) {
        y[i] += b[i];
    }
    return y;
}

// One entry per token in both lists: embd is the state after the output norm, and logits is that
// same state multiplied by the token table.
struct tv_out {
    std::vector<vecd> embd, logits;
};

// One sequence at positions 0, 1, ... all in one micro-batch (the encoder pass sees it whole).
tv_out ref_tv(const tv_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd(), nh = s.n_head;
    std::vector<int32_t> pos(n);
    std::vector<vecd> x(n);
    const std::vector<float> & te = f.at("token_embd.weight");
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        // Copies one row of the flat token table: with E = 16, token 3 takes elements 48 to 63.
        // Ids must lie below n_vocab, since nothing here checks the range.
        x[t] = vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> q(n), k(n), v(n), ffn_inp(n), xn(n);
        // the encoder pass is not causal: every token sees its whole sequence
        const std::vector<int32_t> same(n, 0);
        // Queries, keys and values are finished for the whole sequence first, because the
        // attention of token 0 already reads the last token.
        for (size_t t = 0; t < n; t++) {
            const vecd h = layer_norm(x[t], s.eps, f.at(p + "attn_norm.weight"), f.at(p + "attn_norm.bias"));
            q[t] = affine(f.at(p + "attn_q.weight"), f.at(p + "attn_q.bias"), h);
            k[t] = affine(f.at(p + "attn_k.weight"), f.at(p + "attn_k.bias"), h);
            v[t] = affine(f.at(p + "attn_v.weight"), f.at(p + "attn_v.bias"), h);
            for (size_t hh = 0; hh < nh; hh++) {
                // Rotation works in place on one head's slice, so head 1 starts at element 8 when
                // hd is 8. Queries and keys are rotated by the token's position; values are left
                // as they are.
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, false);
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, false);
            }
        }
        // This loop must end before the convolution starts: the convolution at token t reads xn up
        // to three tokens ahead. The sum of attention output and input is kept in ffn_inp, since
        // the second residual adds that sum and not its normalised form.
        for (size_t t = 0; t < n; t++) {
            // The head count and head width are passed twice because queries and keys/values have
            // the same number of heads here. Scores are scaled by 1 / sqrt(hd), about 0.354 for a
            // head width of 8.
            const vecd att = ref_gqa_attention(q, k, v, same, t, nh, nh, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = affine(f.at(p + "attn_output.weight"), f.at(p + "attn_output.bias"), att);
            ffn_inp[t].resize(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[t][i] = o[i] + x[t][i];
            }
            xn[t] = layer_norm(ffn_inp[t], s.eps, f.at(p + "ffn_norm.weight"), f.at(p + "ffn_norm.bias"));
        }
        const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
        for (size_t t = 0; t < n; t++) {
            vecd d(E);
            for (size_t c = 0; c < E; c++) {
                double acc = f.at(p + "ssm_conv1d.bias")[c];
                for (size_t kk = 0; kk < 7; kk++) {
                    // Tap 3 is the token itself. For t = 0, taps 0 to 2 point at -3 to -1 and are
                    // skipped, while taps 3 to 6 read tokens 0 to 3. Skipping a neighbour equals
                    // reading a row of zeros, which is what the model's gather table does with its
                    // extra index.
                    const long src = (long) t + (long) kk - 3;
                    if (src >= 0 && src < (long) n) {
                        acc += (double) cw[c * 7 + kk] * xn[(size_t) src][c];
                    }
                }
                d[c] = acc;
            }
            vecd u = affine(f.at(p + "ffn_up.weight"), f.at(p + "ffn_up.bias"), d);
            for (double & e : u) {
                // This is the exact GELU built on erf. The other section of this document needs
                // the tanh form, so the two are not interchangeable.
                e = 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
            }
            const vecd y = affine(f.at(p + "ffn_down.weight"), f.at(p + "ffn_down.bias"), u);
            for (size_t i = 0; i < E; i++) {
                // The residual is the input of the feed-forward part before its norm and
                // convolution. Writing x here is harmless to later tokens, because the convolution
                // reads xn and not x.
                x[t][i] = y[i] + ffn_inp[t][i];
            }
        }
    }
    tv_out out;
    for (size_t t = 0; t < n; t++) {
        out.embd.push_back(layer_norm(x[t], s.eps, f.at("output_norm.weight"), f.at("output_norm.bias")));
        // The head is the token table itself: each logit is the dot product of the normalised
        // state with one token's row, with no bias.
        out.logits.push_back(ref_matvec(te, out.embd.back()));
    }
    return out;
}

// A micro-batch of rows (sequence, position).
struct ub_rows {
    // These vectors own the storage that ub points into. The object has to outlive any use of ub,
    // and a copy would still point at the vectors of the object it was copied from.
    std::vector<tarn_pos> pos;
    std::vector<tarn_seq_id> seq;
    std::vector<tarn_seq_id *> seq_ptr;
    std::vector<int32_t> n_seq_id;
    tarn_ubatch ub;
    explicit ub_rows(const std::vector<std::pair<tarn_seq_id, tarn_pos>> & rows) {
        for (const auto & r : rows) {
            seq.push_back(r.first);
            pos.push_back(r.second);
        }
        // Addresses into seq are taken in a second pass, after it has stopped growing. Taking them
        // in the first loop would leave dangling pointers whenever push_back moved the storage.
        for (size_t i = 0; i < rows.size(); i++) {
            seq_ptr.push_back(&seq[i]);
            // Each row belongs to exactly one sequence, so its seq_id pointer refers to a single
            // element.
            n_seq_id.push_back(1);
        }
        ub.n_tokens = (uint32_t) rows.size();
        ub.pos = pos.data();
        ub.seq_id = seq_ptr.data();
        ub.n_seq_id = n_seq_id.data();
    }
};

// The micro-batch limit equals the batch limit, and 64 exceeds the token counts used here, so a
// test's tokens need no splitting; a split would cut convolution neighbours off. The embeddings
// flag is fixed at creation, so embeddings and logits are read from two separate contexts.
arch_context_ptr tv_context(tarn_model * model, bool embeddings, uint32_t n_seq, arch_name_log * log = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.embeddings = embeddings;
    p.pooling_type = 0;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    // The context keeps a raw pointer to the log, so the log must live longer than the context.
    // Callers declare it first, which makes it the last of the two to be destroyed.
    if (log != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Seven tokens match the kernel width: the middle token (index 3) has all its taps inside the
// sequence, while the others lose between one and three taps at an edge.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9};

}   // namespace

// The gather table: position 0 of five tokens, two sequences never mixing, a duplicated key taking
// the later row, neighbours outside the micro-batch reading the zero row (index n_tokens).
TEST(ArchTinyVoca, GatherTable) {
    struct row {
        const char * name;
        std::vector<std::pair<tarn_seq_id, tarn_pos>> rows;
        // Index of the row whose seven entries are compared; the other rows of the table are only
        // covered by the size check.
        size_t at;
        std::vector<int32_t> taps;
    };
    // Taps count positions from three before the row to three after, and the padding index equals
    // the number of rows. In "two sequences", row 3 is sequence 1 at position 1 and looks for
    // positions -2 to 4. Only 1 and 2 exist in that sequence, at rows 3 and 4, giving 5, 5, 5, 3,
    // 4, 5, 5. Position 0 exists only in sequence 0 and must not be taken.
    const row rows[] = {
        {"position 0", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}, 0, {5, 5, 5, 0, 1, 2, 3}},
        {"two sequences", {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}}, 3, {5, 5, 5, 3, 4, 5, 5}},
        {"duplicate key", {{0, 0}, {0, 1}, {0, 1}}, 0, {3, 3, 3, 0, 2, 3, 3}},
        {"earlier micro-batch", {{0, 5}, {0, 6}}, 0, {2, 2, 2, 0, 1, 2, 2}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ub_rows u(r.rows);
        const std::vector<int32_t> table = llm_graph_input_tiny_voca_conv::gather_table(u.ub, 7);
        ASSERT_EQ(table.size(), 7 * r.rows.size());
        // The table is flat with seven entries per row, so row 3 occupies entries 21 to 27.
        EXPECT_EQ(std::vector<int32_t>(table.begin() + (long) (7 * r.at), table.begin() + (long) (7 * r.at + 7)),
                  r.taps);
    }
    // graphs holding the table are never reused
    llm_graph_input_tiny_voca_conv inp(7);
    EXPECT_FALSE(inp.can_reuse(llm_graph_params{}));
}

// One sequence and two sequences in one micro-batch equal the reference (embeddings and logits
// from the token table); the tied head shares the token table.
TEST(ArchTinyVoca, EncoderAgainstReference) {
    model_dir dir;
    tv_spec s;
    const arch_fixture f = tv_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "tiny-voca");
    ASSERT_NE(model, nullptr);
    // Comparing the data pointers proves that the head shares the storage; equal values alone
    // would also pass for a copy.
    EXPECT_EQ(model->output->data, model->tok_embd->data);
    EXPECT_EQ(model->type, tarn_model_type_code("?B"));
    const tv_out want = ref_tv(s, f, TOKENS);
    arch_context_ptr ctx = tv_context(model.get(), true, 2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_embd, true), want.embd), 1e-4);
    arch_context_ptr lctx = tv_context(model.get(), false, 2);
    ASSERT_NE(lctx, nullptr);
    EXPECT_LT(max_abs_diff(decode_rows(lctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab), want.logits), 1e-4);

    // two sequences interleaved in one micro-batch
    const std::vector<int32_t> other = {25, 4, 11, 4};
    // The second sequence has four tokens against seven, so the tail of the batch holds sequence 0
    // only. Its reference is computed alone, which means any leak between the sequences shows as a
    // difference.
    const tv_out want2 = ref_tv(s, f, other);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    std::vector<vecd> expect;
    // Rows go in as A0 B0 A1 B1 and so on, then A4 A5 A6. Neighbours in a sequence are therefore
    // often two rows apart, and a convolution over plain row order would fail. Both sequences
    // count positions from 0, which is why they share p.
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t ia = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), ia, &p);
        tarn_batch_ext_set_output(b.get(), ia, true);
        // Expected rows are collected in the order the tokens are added. As each token asks for an
        // output, output i is then the i-th token of the batch.
        expect.push_back(want.embd[i]);
        if (i < other.size()) {
            const int32_t ib = tarn_batch_ext_add_token(b.get(), 1, other[i]);
            tarn_batch_ext_set_pos_multi(b.get(), ib, &p);
            tarn_batch_ext_set_output(b.get(), ib, true);
            expect.push_back(want2.embd[i]);
        }
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    std::vector<std::vector<float>> got;
    for (size_t i = 0; i < expect.size(); i++) {
        const float * r = tarn_get_embeddings_ith(ctx.get(), (int32_t) i);
        ASSERT_NE(r, nullptr);
        got.emplace_back(r, r + s.n_embd);
    }
    EXPECT_LT(max_abs_diff(got, expect), 1e-4);
}

// Asking for the last row only: every layer (the convolution included) still runs on all rows, and
// the result and the logits have one row, equal to the reference's last.
TEST(ArchTinyVoca, SingleOutputRow) {
    model_dir dir;
    tv_spec s;
    const arch_fixture f = tv_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "tiny-voca-last");
    ASSERT_NE(model, nullptr);
    // Declared before the context because the context holds a pointer to it until it is destroyed.
    arch_name_log log;
    arch_context_ptr ctx = tv_context(model.get(), false, 1, &log);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> r = decode_last_row(ctx.get(), TOKENS, s.n_vocab);
    ASSERT_EQ(r.size(), (size_t) s.n_vocab);
    EXPECT_LT(max_abs_diff({r}, {ref_tv(s, f, TOKENS).logits.back()}), 1e-4);
    // Layer 1 is the last of the two layers, where dropping unneeded rows early would be tempting.
    // Its convolution must still report seven rows, since the last token reads the three before
    // it; only the final result shrinks to one row.
    ASSERT_TRUE(log.shapes.count("dwconv-1"));
    EXPECT_EQ(log.shapes["dwconv-1"][1], (int64_t) TOKENS.size());
    ASSERT_TRUE(log.shapes.count("result_output"));
    EXPECT_EQ(log.shapes["result_output"][1], 1);
}

}   // namespace tiny_voca_tests

// wavtokenizer-dec: audio token ids to per-token frames through a convolution, the position network
// (residual blocks, self-attention over time, a final group norm) and ConvNeXt blocks, against a
// scalar reference; block counts; sequences batched together keep their solo frames.
namespace wavtokenizer_dec_tests {

namespace {

using vecd = std::vector<double>;
using frames = std::vector<vecd>;   // [T][channels]

// The kind of a position network block follows from its index: 2 is attention, 5 is the closing
// group norm, and the others below 6 are residual blocks. P must be a multiple of groups, here 8 /
// 2 = 4 channels per group. eps belongs to the layer norms and group_eps to the group norms.
struct wt_spec {
    uint32_t n_embd = 8;   // token feature width
    uint32_t P = 8;        // position network and ConvNeXt width
    uint32_t F = 12;
    uint32_t n_out = 10;
    uint32_t posnet = 6;
    uint32_t convnext = 2;
    uint32_t groups = 2;
    uint32_t n_vocab = 32;
    float eps = 1e-5f;
    float group_eps = 1e-6f;
};

// Writes the weights that the model loads and ref_wt reads back. P serves as the width of both
// stages, so the position network's output feeds the ConvNeXt blocks without a projection.
arch_fixture wt_file(const wt_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "wavtokenizer-dec";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".features_length", s.n_embd);
    w.add_u32(a + ".embedding_length", s.n_out);
    // The two stages have their own counts, and the general one is the larger of them. The 1 keeps
    // it above zero when both stages are empty, as in the 0/0 case.
    w.add_u32(a + ".block_count", std::max({s.posnet, s.convnext, 1u}));
    w.add_u32(a + ".feed_forward_length", s.F);
    w.add_u32(a + ".posnet.embedding_length", s.P);
    w.add_u32(a + ".posnet.block_count", s.posnet);
    w.add_u32(a + ".convnext.embedding_length", s.P);
    w.add_u32(a + ".convnext.block_count", s.convnext);
    w.add_f32(a + ".attention.layer_norm_epsilon", s.eps);
    w.add_f32(a + ".attention.group_norm_epsilon", s.group_eps);
    w.add_u32(a + ".attention.group_norm_groups", s.groups);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, P = s.P, F = s.F;
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    // Each output sums 7 taps over E inputs, hence the scale 1 / sqrt(7 * 8), about 0.134.
    add_arch_weight(f, "conv1d.weight", {7, E, P}, 1.0f / std::sqrt(7.0f * (float) E), 0.0f, 2);
    add_arch_weight(f, "conv1d.bias", {1, P}, 0.1f, 0.0f, 3);
    for (uint32_t il = 0; il < s.posnet; il++) {
        const std::string p = "posnet." + std::to_string(il) + ".";
        // Blocks take seeds from 10 in steps of 30, so even a seventh block ends at 197. That
        // stays clear of the 400, 500 and 700 ranges used further down.
        const uint32_t seed = 10 + 30 * il;
        const float ic3 = 1.0f / std::sqrt(3.0f * (float) P), ic1 = 1.0f / std::sqrt((float) P);
        // The branches mirror those in ref_wt and must change together with them. A block with
        // index 6 falls into the last branch and gets residual tensors.
        if (il == 2) {
            add_arch_weight(f, p + "attn_norm.weight", {1, P}, 0.25f, 1.0f, seed);
            add_arch_weight(f, p + "attn_norm.bias", {1, P}, 0.1f, 0.0f, seed + 1);
            const char * parts[4] = {"attn_q", "attn_k", "attn_v", "attn_output"};
            for (int k = 0; k < 4; k++) {
                // Queries and keys get twice the usual scale, which makes their dot products four
                // times as large. The softmax then moves away from an even average, so errors in
                // the scores show up in the frames.
                add_arch_weight(f, p + parts[k] + ".weight", {1, P, P}, k < 2 ? 2.0f * ic1 : ic1, 0.0f, seed + 2 + k);
                add_arch_weight(f, p + parts[k] + ".bias", {1, P}, 0.1f, 0.0f, seed + 6 + k);
            }
        } else if (il == 5) {
            add_arch_weight(f, p + "attn_norm.weight", {1, P}, 0.25f, 1.0f, seed);
            add_arch_weight(f, p + "attn_norm.bias", {1, P}, 0.1f, 0.0f, seed + 1);
        } else {
            add_arch_weight(f, p + "norm1.weight", {1, P}, 0.25f, 1.0f, seed);
            add_arch_weight(f, p + "norm1.bias", {1, P}, 0.1f, 0.0f, seed + 1);
            add_arch_weight(f, p + "conv1.weight", {3, P, P}, ic3, 0.0f, seed + 2);
            add_arch_weight(f, p + "conv1.bias", {1, P}, 0.1f, 0.0f, seed + 3);
            add_arch_weight(f, p + "norm2.weight", {1, P}, 0.25f, 1.0f, seed + 4);
            add_arch_weight(f, p + "norm2.bias", {1, P}, 0.1f, 0.0f, seed + 5);
            add_arch_weight(f, p + "conv2.weight", {3, P, P}, ic3, 0.0f, seed + 6);
            add_arch_weight(f, p + "conv2.bias", {1, P}, 0.1f, 0.0f, seed + 7);
        }
    }
    add_arch_weight(f, "token_embd_norm.weight", {P}, 0.25f, 1.0f, 400);
    add_arch_weight(f, "token_embd_norm.bias", {P}, 0.1f, 0.0f, 401);
    for (uint32_t il = 0; il < s.convnext; il++) {
        const std::string p = "convnext." + std::to_string(il) + ".";
        const uint32_t seed = 500 + 20 * il;
        // The middle dimension of 1 marks a depthwise kernel: each channel has seven taps of its
        // own and sees no other channel.
        add_arch_weight(f, p + "dw.weight", {7, 1, P}, 0.4f, 0.0f, seed);
        add_arch_weight(f, p + "dw.bias", {1, P}, 0.1f, 0.0f, seed + 1);
        add_arch_weight(f, p + "norm.weight", {P}, 0.25f, 1.0f, seed + 2);
        add_arch_weight(f, p + "norm.bias", {P}, 0.1f, 0.0f, seed + 3);
        add_arch_weight(f, p + "pw1.weight", {P, F}, 1.0f / std::sqrt((float) P), 0.0f, seed + 4);
        add_arch_weight(f, p + "pw1.bias", {F}, 0.1f, 0.0f, seed + 5);
        add_arch_weight(f, p + "pw2.weight", {F, P}, 1.0f / std::sqrt((float) F), 0.0f, seed + 6);
        add_arch_weight(f, p + "pw2.bias", {P}, 0.1f, 0.0f, seed + 7);
        add_arch_weight(f, p + "gamma.weight", {P}, 0.5f, 0.5f, seed + 8);
    }
    add_arch_weight(f, "output_norm.weight", {P}, 0.25f, 1.0f, 700);
    add_arch_weight(f, "output_norm.bias", {P}, 0.1f, 0.0f, 701);
    add_arch_weight(f, "output.weight", {P, s.n_out}, 1.0f / std::sqrt((float) P), 0.0f, 702);
    add_arch_weight(f, "output.bias", {s.n_out}, 0.1f, 0.0f, 703);
    return f;
}

// A value as the convolutions see it: their unfolded input columns are half precision.
double half(double v) { return (double) nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) v)); }

// Kernel w of K taps, IC inputs and OC outputs ({K, IC, OC}) over x padded by K/2 on both sides.
frames conv(const std::vector<float> & w, const std::vector<float> & b, const frames & x, size_t K, size_t OC) {
    // The input must hold at least one frame, because the channel count is read from x[0]. With an
    // odd K, padding by K / 2 keeps the length at T: K = 7 pads three frames, K = 1 none.
    const size_t T = x.size(), IC = x[0].size();
    frames y(T, vecd(OC));
    for (size_t t = 0; t < T; t++) {
        for (size_t o = 0; o < OC; o++) {
            double acc = b[o];
            for (size_t i = 0; i < IC; i++) {
                for (size_t k = 0; k < K; k++) {
                    const long src = (long) t + (long) k - (long) (K / 2);
                    if (src >= 0 && src < (long) T) {
                        // Taps vary fastest, then inputs, then outputs. With K = 3 and IC = 8,
                        // output 1, input 2, tap 0 is element (8 + 2) * 3 = 30. Only the input
                        // value is rounded to half precision; the weight and the sum are not.
                        acc += (double) w[(o * IC + i) * K + k] * half(x[(size_t) src][i]);
                    }
                }
            }
            y[t][o] = acc;
        }
    }
    return y;
}

// Mean and variance run over all frames and the channels of one group, so each frame depends on
// the whole sequence. With C = 8 and G = 2 the groups are channels 0 to 3 and 4 to 7. C has to
// divide evenly by G, since leftover channels would keep their input values.
frames group_norm(const frames & x, size_t G, double eps, const std::vector<float> & w, const std::vector<float> & b) {
    const size_t T = x.size(), C = x[0].size(), cg = C / G;
    frames y = x;
    for (size_t g = 0; g < G; g++) {
        double mean = 0.0, var = 0.0;
        for (size_t t = 0; t < T; t++) {
            for (size_t c = g * cg; c < (g + 1) * cg; c++) {
                mean += x[t][c];
            }
        }
        mean /= (double) (T * cg);
        for (size_t t = 0; t < T; t++) {
            for (size_t c = g * cg; c < (g + 1) * cg; c++) {
                var += (x[t][c] - mean) * (x[t][c] - mean);
            }
        }
        var /= (double) (T * cg);
        for (size_t t = 0; t < T; t++) {
            for (size_t c = g * cg; c < (g + 1) * cg; c++) {
                y[t][c] = (x[t][c] - mean) / std::sqrt(var + eps) * w[c] + b[c];
            }
        }
    }
    return y;
}

// Unlike group_norm, the statistics come from a single frame across its channels, so this step
// passes nothing between frames.
frames layer_norm(const frames & x, double eps, const std::vector<float> & w, const std::vector<float> & b) {
    frames y = x;
    for (size_t t = 0; t < x.size(); t++) {
        double mean = 0.0, var = 0.0;
        for (double v : x[t]) {
            mean += v;
        }
        mean /= (double) x[t].size();
        for (double v : x[t]) {
            var += (v - mean) * (v - mean);
        }
        var /= (double) x[t].size();
        for (size_t c = 0; c < x[t].size(); c++) {
            y[t][c] = (x[t][c] - mean) / std::sqrt(var + eps) * w[c] + b[c];
        }
    }
    return y;
}

// Works in place as v times the sigmoid of v: 0 stays 0, and 1 becomes 1 / (1 + 0.368), about
// 0.731.
void swish(frames & x) {
    for (vecd & r : x) {
        for (double & v : r) {
            v = v / (1.0 + std::exp(-v));
        }
    }
}

// tanh-form GELU as the CPU backend's half-precision table gives it
double gelu_table(double v) {
    if (v <= -10.0) {
        return 0.0;
    }
    if (v >= 10.0) {
        return v;
    }
    // Between the two limits both the input and the result are rounded to half precision. Near 1
    // neighbouring half values lie about 0.001 apart, so leaving the rounding out could exceed the
    // 1e-4 tolerance. Values at or beyond the limits return before any rounding.
    const double a = (double) nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) v));
    const double g = 0.5 * a * (1.0 + std::tanh(0.7978845608028654 * a * (1.0 + 0.044715 * a * a)));
    return (double) nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) g));
}

// The frames of one sequence: n_out values per token.
frames ref_wt(const wt_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t T = tokens.size(), P = s.P, E = s.n_embd;
    const std::vector<float> & te = f.at("token_embd.weight");
    frames x(T);
    for (size_t t = 0; t < T; t++) {
        x[t] = vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    // This convolution changes the width from E to P, and it runs even when both stages have no
    // blocks.
    x = conv(f.at("conv1d.weight"), f.at("conv1d.bias"), x, 7, P);
    for (uint32_t il = 0; il < s.posnet; il++) {
        const std::string p = "posnet." + std::to_string(il) + ".";
        if (il == 2) {
            // Attention with a single head across the full width P. The normalised copy h feeds
            // the projections, while x stays untouched for the residual at the end. No mask and no
            // positions enter here, so every frame weighs all frames of the sequence.
            const frames h =
                group_norm(x, s.groups, s.group_eps, f.at(p + "attn_norm.weight"), f.at(p + "attn_norm.bias"));
            const frames q = conv(f.at(p + "attn_q.weight"), f.at(p + "attn_q.bias"), h, 1, P);
            const frames k = conv(f.at(p + "attn_k.weight"), f.at(p + "attn_k.bias"), h, 1, P);
            const frames v = conv(f.at(p + "attn_v.weight"), f.at(p + "attn_v.bias"), h, 1, P);
            frames a(T, vecd(P, 0.0));
            for (size_t tq = 0; tq < T; tq++) {
                vecd sc(T);
                double mx = -1e300, sum = 0.0;
                for (size_t tk = 0; tk < T; tk++) {
                    double d = 0.0;
                    for (size_t c = 0; c < P; c++) {
                        d += q[tq][c] * k[tk][c];
                    }
                    sc[tk] = d / std::sqrt((double) P);
                    mx = std::max(mx, sc[tk]);
                }
                // Subtracting the largest score first makes the biggest exponential exactly 1,
                // which prevents overflow and leaves the ratios unchanged. Scores 2 and 1 become 1
                // and 0.368, giving weights of about 0.731 and 0.269.
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t tk = 0; tk < T; tk++) {
                    for (size_t c = 0; c < P; c++) {
                        a[tq][c] += sc[tk] / sum * v[tk][c];
                    }
                }
            }
            const frames o = conv(f.at(p + "attn_output.weight"), f.at(p + "attn_output.bias"), a, 1, P);
            for (size_t t = 0; t < T; t++) {
                for (size_t c = 0; c < P; c++) {
                    x[t][c] += o[t][c];
                }
            }
        } else if (il == 5) {
            // Block 5 replaces x with its normalised form; there is no residual here, unlike in
            // the other blocks.
            x = group_norm(x, s.groups, s.group_eps, f.at(p + "attn_norm.weight"), f.at(p + "attn_norm.bias"));
        } else {
            // Norm and activation come before each convolution, and the result is added to the
            // unchanged x.
            frames h = group_norm(x, s.groups, s.group_eps, f.at(p + "norm1.weight"), f.at(p + "norm1.bias"));
            swish(h);
            h = conv(f.at(p + "conv1.weight"), f.at(p + "conv1.bias"), h, 3, P);
            h = group_norm(h, s.groups, s.group_eps, f.at(p + "norm2.weight"), f.at(p + "norm2.bias"));
            swish(h);
            h = conv(f.at(p + "conv2.weight"), f.at(p + "conv2.bias"), h, 3, P);
            for (size_t t = 0; t < T; t++) {
                for (size_t c = 0; c < P; c++) {
                    x[t][c] += h[t][c];
                }
            }
        }
    }
    // Despite the tensor's name, this norm applies after the position network. It also runs when
    // that network has no blocks.
    x = layer_norm(x, s.eps, f.at("token_embd_norm.weight"), f.at("token_embd_norm.bias"));
    for (uint32_t il = 0; il < s.convnext; il++) {
        const std::string p = "convnext." + std::to_string(il) + ".";
        const std::vector<float> & dw = f.at(p + "dw.weight");
        // The depthwise result goes into h so that x keeps the values from before the block: later
        // frames still read them as neighbours, and the residual adds to them.
        frames h(T, vecd(P));
        for (size_t t = 0; t < T; t++) {
            for (size_t c = 0; c < P; c++) {
                double acc = f.at(p + "dw.bias")[c];
                for (size_t k = 0; k < 7; k++) {
                    const long src = (long) t + (long) k - 3;
                    if (src >= 0 && src < (long) T) {
                        acc += (double) dw[c * 7 + k] * half(x[(size_t) src][c]);
                    }
                }
                h[t][c] = acc;
            }
        }
        h = layer_norm(h, s.eps, f.at(p + "norm.weight"), f.at(p + "norm.bias"));
        for (size_t t = 0; t < T; t++) {
            vecd u = ref_matvec(f.at(p + "pw1.weight"), h[t]);
            for (size_t i = 0; i < u.size(); i++) {
                // The bias is added before the activation, because the table rounds the value it
                // receives.
                u[i] = gelu_table(u[i] + f.at(p + "pw1.bias")[i]);
            }
            const vecd y = ref_matvec(f.at(p + "pw2.weight"), u);
            for (size_t c = 0; c < P; c++) {
                // gamma scales the branch per channel, bias included, before it joins the
                // residual.
                x[t][c] += (y[c] + f.at(p + "pw2.bias")[c]) * f.at(p + "gamma.weight")[c];
            }
        }
    }
    x = layer_norm(x, s.eps, f.at("output_norm.weight"), f.at("output_norm.bias"));
    frames out;
    for (size_t t = 0; t < T; t++) {
        vecd y = ref_matvec(f.at("output.weight"), x[t]);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += f.at("output.bias")[i];
        }
        out.push_back(y);
    }
    return out;
}

// Frames are read through the embeddings interface, so embeddings is always on. A frame's width is
// the model's embedding_length, which wt_file sets to n_out and not to the token feature width.
arch_context_ptr wt_context(tarn_model * model, uint32_t n_seq, arch_name_log * log = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.embeddings = true;
    p.pooling_type = 0;
    if (log != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// One batch of (sequence, token) entries at positions counted per sequence; the output rows.
std::vector<std::vector<float>> run(tarn_context * ctx, const std::vector<std::pair<int32_t, int32_t>> & entries,
                                    size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    std::map<int32_t, int32_t> next;
    for (const auto & e : entries) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), e.first, e.second);
        // A sequence not seen before starts at 0 in the map and then counts up by itself. Entries
        // for sequences 1, 0, 1 thus get positions 0, 0, 1. The map is local, so another call
        // starts from 0 again.
        const tarn_pos p = next[e.first]++;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // A failed decode, like a missing output row below, gives an empty result, so callers notice
    // it through the row count.
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < entries.size(); i++) {
        const float * r = tarn_get_embeddings_ith(ctx, (int32_t) i);
        if (r == nullptr) {
            return {};
        }
        rows.emplace_back(r, r + width);
    }
    return rows;
}

std::vector<std::pair<int32_t, int32_t>> on_seq(int32_t seq, const std::vector<int32_t> & tokens) {
    std::vector<std::pair<int32_t, int32_t>> e;
    for (int32_t t : tokens) {
        e.push_back({seq, t});
    }
    return e;
}

// Five tokens are fewer than the seven taps, so even the middle frame meets padding: it looks for
// frames -1 to 5 and finds 0 to 4.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1};

}   // namespace

// The full network, a position network of 5 blocks (no final group norm), no ConvNeXt blocks and
// neither stage:
// T tokens give T frames equal to the reference; the result is named "result_embd".
TEST(ArchWavTokenizerDec, FramesAgainstReference) {
    model_dir dir;
    struct row {
        uint32_t posnet, convnext;
    };
    // 5/1 stops just before block 5, and 0/0 leaves the first convolution, the two layer norms and
    // the output projection. Comparing the cases helps to place a mismatch in one stage.
    for (const row & r : {row{6, 2}, row{5, 1}, row{6, 0}, row{0, 0}}) {
        SCOPED_TRACE(std::to_string(r.posnet) + "/" + std::to_string(r.convnext));
        wt_spec s;
        s.posnet = r.posnet;
        s.convnext = r.convnext;
        const arch_fixture f = wt_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "wavtokenizer");
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr ctx = wt_context(model.get(), 1, &log);
        ASSERT_NE(ctx, nullptr);
        const auto got = run(ctx.get(), on_seq(0, TOKENS), s.n_out);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, ref_wt(s, f, TOKENS)), 1e-4);
        // the shared pooling step (none here) passes the result on under its pooled name
        EXPECT_TRUE(log.saw("result_embd") || log.saw("result_embd_pooled"));
        // one token more, one frame more, and every frame changes (the frames see each other)
        std::vector<int32_t> longer = TOKENS;
        longer.push_back(12);
        // The reference is recomputed for all six tokens instead of extended by one frame, because
        // attention and group norm span the sequence. Where both are absent, frames reach each
        // other only through the convolutions.
        const auto more = run(ctx.get(), on_seq(0, longer), s.n_out);
        ASSERT_EQ(more.size(), longer.size());
        EXPECT_LT(max_abs_diff(more, ref_wt(s, f, longer)), 1e-4);
    }
}

// Seven position-network blocks are refused while loading.
TEST(ArchWavTokenizerDec, UnknownPosnetBlock) {
    model_dir dir;
    wt_spec s;
    // Blocks 0 to 5 are the known ones, so index 6 is the first to be refused. wt_file still
    // writes residual tensors for it, and the message checked below ties the failure to the
    // block's index and not to a missing tensor.
    s.posnet = 7;
    std::string errors;
    {
        tarn_log_capture log;
        EXPECT_EQ(load_arch_fixture(wt_file(s), dir, "wavtokenizer-7"), nullptr);
        // The lines are copied out while the capture still exists; the joined text outlives it and
        // is printed if the check fails.
        for (const std::string & l : log.lines()) {
            errors += l;
        }
    }
    EXPECT_NE(errors.find("unknown posnet layer"), std::string::npos) << errors;
}

// Two sequences decoded together, in order or interleaved, give each the frames it gets alone.
TEST(ArchWavTokenizerDec, SequencesBatchedKeepSoloFrames) {
    model_dir dir;
    wt_spec s;
    const arch_fixture f = wt_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "wavtokenizer-seqs");
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> a = {3, 17, 8, 30, 1}, b = {25, 4, 11};
    arch_context_ptr ctx = wt_context(model.get(), 2);
    ASSERT_NE(ctx, nullptr);
    // The solo frames are checked against the reference first and then serve as the baseline for
    // the batched runs. Both sides of those later comparisons come from the model, which allows
    // the tighter bound of 1e-5.
    const auto solo_a = run(ctx.get(), on_seq(0, a), s.n_out);
    const auto solo_b = run(ctx.get(), on_seq(1, b), s.n_out);
    ASSERT_EQ(solo_a.size(), a.size());
    ASSERT_EQ(solo_b.size(), b.size());
    EXPECT_LT(max_abs_diff(solo_a, ref_wt(s, f, a)), 1e-4);
    EXPECT_LT(max_abs_diff(solo_b, ref_wt(s, f, b)), 1e-4);
    // in order: a then b
    std::vector<std::pair<int32_t, int32_t>> together = on_seq(0, a);
    const auto eb = on_seq(1, b);
    together.insert(together.end(), eb.begin(), eb.end());
    auto both = run(ctx.get(), together, s.n_out);
    ASSERT_EQ(both.size(), a.size() + b.size());
    // Rows come back in batch order: the first five belong to a, the remaining three to b.
    EXPECT_LT(max_abs_diff(std::vector<std::vector<float>>(both.begin(), both.begin() + (long) a.size()), solo_a),
              1e-5);
    EXPECT_LT(max_abs_diff(std::vector<std::vector<float>>(both.begin() + (long) a.size(), both.end()), solo_b), 1e-5);
    // interleaved: b0 a0 b1 a1 b2 a2 a3 a4
    std::vector<std::pair<int32_t, int32_t>> mixed;
    std::vector<std::vector<float>> want;
    // Expected rows are added in step with the entries, so row i of the result matches want[i].
    // Sequence 1 comes first in the batch and ends after three tokens, which covers sequences that
    // appear out of id order and have unequal lengths.
    for (size_t i = 0; i < a.size(); i++) {
        if (i < b.size()) {
            mixed.push_back({1, b[i]});
            want.push_back(solo_b[i]);
        }
        mixed.push_back({0, a[i]});
        want.push_back(solo_a[i]);
    }
    both = run(ctx.get(), mixed, s.n_out);
    EXPECT_LT(max_abs_diff(both, want), 1e-5);
}

}   // namespace wavtokenizer_dec_tests
