// tiny-voca: the cache-less encoder whose feed-forward mixes each token with its sequence
// neighbours through a 7-tap depthwise convolution: the gather table's cases, the model against a
// scalar reference (one and two sequences), a single output row, and graphs never reused.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/speech/speech.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Checks the convolution's neighbour table on hand-written micro-batches, then the whole encoder
// against a double-precision pass written out step by step. tv_spec sizes both sides: tv_file
// writes metadata and seeded tensors from it, and ref_tv reads the same tensors back by name.
// ub_rows builds a bare micro-batch for the table test, while tv_context opens contexts roomy
// enough for a test's tokens to share one micro-batch, which the reference assumes. The last test
// records tensor shapes during evaluation to see where rows are dropped.
struct tv_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_layer = 2;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

// No output.weight is written, so the head has to come from the token table, as it does in ref_tv.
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
    // Weight spreads of one over the root of the input width (0.25 for 16) keep products about as
    // large as their inputs.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output_norm.bias", {E}, 0.1f, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // A layer uses seed to seed + 17, so a step of 30 keeps the layers apart: 10 to 27, then
        // 40 to 57, with 1 to 3 left to the global tensors.
        const uint32_t seed = 10 + 30 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_norm.bias", {E}, 0.1f, 0.0f, seed + 1);
        const char * parts[3] = {"attn_q", "attn_k", "attn_v"};
        // Weights take seeds seed + 2 to seed + 4 and biases seed + 5 to seed + 7, so no two of
        // the six tensors share one.
        for (int k = 0; k < 3; k++) {
            add_arch_weight(f, p + parts[k] + ".weight", {E, E}, ie, 0.0f, seed + 2 + k);
            add_arch_weight(f, p + parts[k] + ".bias", {E}, 0.1f, 0.0f, seed + 5 + k);
        }
        add_arch_weight(f, p + "attn_output.weight", {E, E}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "attn_output.bias", {E}, 0.1f, 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 10);
        add_arch_weight(f, p + "ffn_norm.bias", {E}, 0.1f, 0.0f, seed + 11);
        // Seven taps for each of the E channels, stored channel after channel; the reference reads
        // tap kk of channel c at c * 7 + kk.
        add_arch_weight(f, p + "ssm_conv1d.weight", {7, E}, 0.4f, 0.0f, seed + 12);
        add_arch_weight(f, p + "ssm_conv1d.bias", {E}, 0.1f, 0.0f, seed + 13);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 14);
        add_arch_weight(f, p + "ffn_up.bias", {F}, 0.1f, 0.0f, seed + 15);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 16);
        add_arch_weight(f, p + "ffn_down.bias", {E}, 0.1f, 0.0f, seed + 17);
    }
    return f;
}

// The variance divides by the element count and eps sits inside the root. For {1, 3} the mean is 2
// and the variance 1, giving about {-1, 1} before the weight and bias are applied per element.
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

// The bias needs one entry per output row of the matrix.
vecd affine(const std::vector<float> & w, const std::vector<float> & b, const vecd & x) {
    vecd y = ref_matvec(w, x);
    for (size_t i = 0; i < y.size(); i++) {
        y[i] += b[i];
    }
    return y;
}

// One row per token: embd holds the final norm's output, and logits the same rows multiplied by
// the token table.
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
        // The table is flat with E values per token, so token 3 at E = 16 starts at element 48.
        // Unlike the later states, this row is used without a norm.
        x[t] = vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // ffn_inp and xn outlive the attention loop: the convolution reads xn of neighbouring
        // tokens, and the residual needs ffn_inp as it was before the norm.
        std::vector<vecd> q(n), k(n), v(n), ffn_inp(n), xn(n);
        // the encoder pass is not causal: every token sees its whole sequence
        const std::vector<int32_t> same(n, 0);
        for (size_t t = 0; t < n; t++) {
            const vecd h = layer_norm(x[t], s.eps, f.at(p + "attn_norm.weight"), f.at(p + "attn_norm.bias"));
            q[t] = affine(f.at(p + "attn_q.weight"), f.at(p + "attn_q.bias"), h);
            k[t] = affine(f.at(p + "attn_k.weight"), f.at(p + "attn_k.bias"), h);
            v[t] = affine(f.at(p + "attn_v.weight"), f.at(p + "attn_v.bias"), h);
            for (size_t hh = 0; hh < nh; hh++) {
                // The rotation uses the true positions; the attention call below gets equal ones,
                // which lifts the causal limit without losing the order of tokens.
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, false);
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, false);
            }
        }
        // This loop has to finish for all tokens before the convolution starts, because the last
        // tap at token t reads xn[t + 3].
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_gqa_attention(q, k, v, same, t, nh, nh, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = affine(f.at(p + "attn_output.weight"), f.at(p + "attn_output.bias"), att);
            ffn_inp[t].resize(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[t][i] = o[i] + x[t][i];
            }
            xn[t] = layer_norm(ffn_inp[t], s.eps, f.at(p + "ffn_norm.weight"), f.at(p + "ffn_norm.bias"));
        }
        const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
        // Overwriting x[t] here is fine, since the loop takes its inputs from xn and ffn_inp.
        for (size_t t = 0; t < n; t++) {
            vecd d(E);
            // Channels never mix in this step: each has its own seven weights and bias, and mixing
            // is left to the feed-forward matrices.
            for (size_t c = 0; c < E; c++) {
                double acc = f.at(p + "ssm_conv1d.bias")[c];
                for (size_t kk = 0; kk < 7; kk++) {
                    // Tap 3 is the token itself. At t = 0 taps 0 to 2 point at -3 to -1 and are
                    // skipped, which equals reading zeros; the bias is added all the same.
                    const long src = (long) t + (long) kk - 3;
                    if (src >= 0 && src < (long) n) {
                        acc += (double) cw[c * 7 + kk] * xn[(size_t) src][c];
                    }
                }
                d[c] = acc;
            }
            vecd u = affine(f.at(p + "ffn_up.weight"), f.at(p + "ffn_up.bias"), d);
            for (double & e : u) {
                // The exact GELU through erf, not the tanh approximation.
                e = 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
            }
            const vecd y = affine(f.at(p + "ffn_down.weight"), f.at(p + "ffn_down.bias"), u);
            for (size_t i = 0; i < E; i++) {
                // The residual is the attention output plus its input, without the norm or the
                // convolution.
                x[t][i] = y[i] + ffn_inp[t][i];
            }
        }
    }
    tv_out out;
    for (size_t t = 0; t < n; t++) {
        out.embd.push_back(layer_norm(x[t], s.eps, f.at("output_norm.weight"), f.at("output_norm.bias")));
        out.logits.push_back(ref_matvec(te, out.embd.back()));
    }
    return out;
}

// A micro-batch of rows (sequence, position).
struct ub_rows {
    // These vectors own the storage that ub points into, so the object must outlive each use of
    // ub, and a copy's ub would still point into the original.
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
        // Addresses are taken in a second loop, once seq has its final size; a push_back that
        // reallocates would leave earlier pointers dangling.
        for (size_t i = 0; i < rows.size(); i++) {
            seq_ptr.push_back(&seq[i]);
            n_seq_id.push_back(1);
        }
        ub.n_tokens = (uint32_t) rows.size();
        ub.pos = pos.data();
        ub.seq_id = seq_ptr.data();
        ub.n_seq_id = n_seq_id.data();
    }
};

// The logical and physical batch sizes are both 64, so the largest batch here, 7 + 4 = 11 tokens,
// needs no split; a split would hide neighbours from the convolution.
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
    // The context keeps the raw pointer for its callback, so the log has to outlive the context.
    if (log != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Seven tokens with seven taps: the middle one, t = 3, has all its neighbours, and every other
// token misses at least one at an edge.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9};

}   // namespace

// The gather table: position 0 of five tokens, two sequences never mixing, a duplicated key taking
// the later row, neighbours outside the micro-batch reading the zero row (index n_tokens).
TEST(ArchTinyVoca, GatherTable) {
    struct row {
        const char * name;
        std::vector<std::pair<tarn_seq_id, tarn_pos>> rows;
        // Index of the row whose seven taps are compared with the expected ones.
        size_t at;
        std::vector<int32_t> taps;
    };
    // In the second case row 3 is sequence 1 at position 1, so its taps ask for positions -2 to 4.
    // Positions 1 and 2 are rows 3 and 4; the others give 5, the zero row, even position 0, which
    // exists in sequence 0 alone.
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
        // The table holds seven entries per row, one row after the other, so row 3 covers entries
        // 21 to 27.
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
    EXPECT_EQ(model->output->data, model->tok_embd->data);
    EXPECT_EQ(model->type, tarn_model_type_code("?B"));
    const tv_out want = ref_tv(s, f, TOKENS);
    // Two sequences are allowed because this context also runs the interleaved batch further down.
    arch_context_ptr ctx = tv_context(model.get(), true, 2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_embd, true), want.embd), 1e-4);
    arch_context_ptr lctx = tv_context(model.get(), false, 2);
    ASSERT_NE(lctx, nullptr);
    EXPECT_LT(max_abs_diff(decode_rows(lctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab), want.logits), 1e-4);

    // two sequences interleaved in one micro-batch
    const std::vector<int32_t> other = {25, 4, 11, 4};
    // Each sequence gets a reference run of its own, so any mixing between the two in the model
    // shows up as a difference.
    const tv_out want2 = ref_tv(s, f, other);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    std::vector<vecd> expect;
    // Rows alternate between the sequences until the shorter one ends after four tokens. Adjacent
    // rows then belong to different sequences, so a convolution that went by row offset instead of
    // sequence and position would fail.
    for (size_t i = 0; i < TOKENS.size(); i++) {
        const int32_t ia = tarn_batch_ext_add_token(b.get(), 0, TOKENS[i]);
        tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), ia, &p);
        tarn_batch_ext_set_output(b.get(), ia, true);
        // expect grows in the order in which tokens are added, which lets output i be compared
        // with entry i below.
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
    // Declared before the context so that it is destroyed after it.
    arch_name_log log;
    arch_context_ptr ctx = tv_context(model.get(), false, 1, &log);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> r = decode_last_row(ctx.get(), TOKENS, s.n_vocab);
    ASSERT_EQ(r.size(), (size_t) s.n_vocab);
    EXPECT_LT(max_abs_diff({r}, {ref_tv(s, f, TOKENS).logits.back()}), 1e-4);
    // The lookup comes first because operator[] would add an empty entry for a name that was never
    // recorded. Index 1 is the last of the two layers, the one after which unwanted rows can be
    // dropped.
    ASSERT_TRUE(log.shapes.count("dwconv-1"));
    // Dropping rows before the convolution would take away the last token's left neighbours, so
    // all seven must still be present here.
    EXPECT_EQ(log.shapes["dwconv-1"][1], (int64_t) TOKENS.size());
    ASSERT_TRUE(log.shapes.count("result_output"));
    EXPECT_EQ(log.shapes["result_output"][1], 1);
}
