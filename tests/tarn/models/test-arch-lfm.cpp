// Architecture tests of the lfm family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "graph-builder-env.h"
#include "models/lfm/lfm.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

// lfm2: gated short-convolution layers beside attention layers, against the scalar reference;
// the convolution state across micro-batches and sequences, the builder's names, and what
// loading accepts.
namespace lfm2_tests {

namespace {

// [conv, attn, conv, attn] with a kernel of 3.
arch_desc lfm2() {
    arch_desc s;
    s.arch = "lfm2";
    s.n_layer = 4;
    // One entry per layer: the tests below count on layers 0 and 2 being convolutions and layers 1
    // and 3 being attention, both for the recurrent flags and for the callback names.
    s.conv_layer = {true, false, true, false};
    s.l_cache = 3;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.neox = true;
    s.output_norm_name = "token_embd_norm";
    return s;
}

// Batch and micro-batch are as large as the context, so the splits a test asks for are the only
// micro-batch borders. The cache stays in 32-bit floats to keep its rounding out of the 1e-4
// comparisons. The result can be null, which callers check before use.
arch_context_ptr make_context(tarn_model * model, uint32_t n_seq_max, const arch_ctx_options & o = {}) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = o.n_ctx;
    p.n_batch = o.n_ctx;
    p.n_ubatch = o.n_ctx;
    p.n_seq_max = n_seq_max;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.cb_eval = o.cb_eval;
    p.cb_eval_user_data = o.cb_eval_user_data;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Split lists used with these tokens have to add up to 8, and each id must lie below the fixture's
// vocabulary size.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// One micro-batch, 3 + 5 and token by token agree and equal the reference (the state carries the
// last two convolution inputs across micro-batches).
TEST(ArchLfm2, ReferenceAndBatchSplitInvariance) {
    model_dir dir;
    const arch_desc s = lfm2();
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "lfm2");
    ASSERT_NE(model, nullptr);
    // Convolution layers count as recurrent in the hyperparameters and attention layers do not.
    EXPECT_TRUE(model->hparams.is_recr(0));
    EXPECT_FALSE(model->hparams.is_recr(1));
    std::vector<std::vector<float>> runs[3];
    // With 3 + 5, the first token of the second micro-batch (position 3) convolves positions 1 to
    // 3, so two of its three inputs can only come from the carried state. Token by token, each
    // step depends on that state.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        // Each split gets a fresh context, so no cache or convolution state of the previous run
        // leaks into the next.
        arch_context_ptr ctx = make_context(model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    // The splits are compared with the single micro-batch first and only that one with the
    // reference. A carry error therefore shows up here, while a wrong formula shows up in the last
    // check.
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_LT(max_abs_diff(runs[0], ref.logits), 1e-4);
}

// Two sequences in one micro-batch, then one more token each: every sequence reads and writes only
// its own state row, so each equals the reference run of that sequence alone.
TEST(ArchLfm2, TwoSequencesKeepTheirOwnState) {
    model_dir dir;
    const arch_desc s = lfm2();
    const arch_fixture f = make_arch_fixture(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "lfm2");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_context(model.get(), 2);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> seq[2] = {{4, 22, 9, 31, 7}, {0, 57, 13, 40, 2}};
    std::vector<std::vector<float>> got[2];
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    // first four tokens of each sequence, interleaved, then the fifth of each
    for (const auto & range : {std::pair<int, int>{0, 4}, std::pair<int, int>{4, 5}}) {
        tarn_batch_ext_clear(b.get());
        std::vector<std::pair<int, int>> entries;   // (sequence, index)
        for (int i = range.first; i < range.second; i++) {
            // The inner loop runs over the sequences, so adjacent batch entries belong to
            // different sequences. A convolution that took its batch neighbour instead of the
            // previous token of its own sequence would give wrong logits.
            for (int sq = 0; sq < 2; sq++) {
                const int32_t idx = tarn_batch_ext_add_token(b.get(), sq, seq[sq][i]);
                ASSERT_GE(idx, 0);
                // Positions count within a sequence: both use 0 to 3 in the first round and 4 in
                // the second.
                const tarn_pos p = i;
                ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
                tarn_batch_ext_set_output(b.get(), idx, true);
                entries.push_back({sq, idx});
            }
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        // Rows are looked up by the index the batch returned and copied at once, because the next
        // round reuses both batch and context. Entries were pushed in position order, so each
        // sequence ends with 4 + 1 = 5 rows in the order the reference produces.
        for (const auto & e : entries) {
            const float * l = tarn_get_logits_ith(ctx.get(), e.second);
            ASSERT_NE(l, nullptr);
            got[e.first].emplace_back(l, l + s.n_vocab);
        }
    }
    for (int sq = 0; sq < 2; sq++) {
        SCOPED_TRACE(sq);
        const arch_ref_out ref = arch_reference(s, f).run(seq[sq], positions_from(0, 5));
        EXPECT_LT(max_abs_diff(got[sq], ref.logits), 1e-4);
    }
}

// The builder names its tensors with the literal "model.layers.{}" form and the layer index.
TEST(ArchLfm2, CallbackNames) {
    model_dir dir;
    const arch_desc s = lfm2();
    arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(s), dir, "lfm2");
    ASSERT_NE(model, nullptr);
    // Declared before the context, so the log outlives the context that was given its callback
    // options.
    arch_name_log log;
    arch_context_ptr ctx = make_context(model.get(), 1, log.options());
    ASSERT_NE(ctx, nullptr);
    // The decode is what makes the callbacks fire; of its result only the row count matters here.
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    // Per-layer names end in a dash and the layer index. Convolution names are looked up at layers
    // 0 and 2 and attention names at 1 and 3, following the layer pattern of the fixture.
    for (const char * n :
         {"model.embed_tokens", "model.layers.{}.operator_norm-0", "model.layers.{}.conv.in_proj-0",
          "model.layers.{}.conv.conv-2", "model.layers.{}.conv.out_proj-2", "model.layers.{}.self_attn.q_layernorm-1",
          "model.layers.{}.self_attn.k_layernorm-3", "model.layers.{}.self_attn.out_proj-1",
          "model.layers.{}.ffn_norm-3", "model.layers.{}.ffn_out-0", "l_out-3", "result_norm", "result_output"}) {
        EXPECT_EQ(log.names.count(n), 1u) << n;
    }
    // Layer 1 is an attention layer, so a convolution name there would mean the wrong block was
    // built.
    EXPECT_EQ(log.names.count("model.layers.{}.conv.in_proj-1"), 0u);
}

// What loading accepts and refuses, as one table.
TEST(ArchLfm2, LoadTable) {
    model_dir dir;
    struct row {
        const char * label;
        uint32_t n_ff;
        int window;          // -1: key absent
        uint32_t decision;   // "decision.block_count" (0: absent)
        int causal;          // "attention.causal" (-1: absent)
        uint32_t l_cache;
        // Decides which of the next two fields is used: a loading row needs a type and a refused
        // row needs an error text. The other one is null and is not read.
        bool loads;
        const char * type;
        const char * error;
    };
    // Each refused row breaks one rule. A head of 4 blocks in a 4-layer model leaves no trunk
    // layer; a head of 1 block fails because the causal key that would turn causality off is
    // absent; a centred kernel needs a middle element, which length 3 has and length 4 has not.
    const row rows[] = {
        {"350M by its width", 4608, -1, 0, -1, 3, true, "350M", nullptr},
        {"unknown width", 5000, -1, 0, -1, 3, true, "?B", nullptr},
        {"window 0", 48, 0, 0, -1, 3, true, "?B", nullptr},
        {"window 64", 48, 64, 0, -1, 3, true, "?B", nullptr},
        {"decision head as deep as the model", 48, -1, 4, 0, 3, false, nullptr, "invalid decision head"},
        {"causal decision head", 48, -1, 1, -1, 3, false, nullptr, "invalid decision head"},
        {"non-causal with an even kernel", 48, -1, 0, 0, 4, false, nullptr, "odd shortconv.l_cache"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_desc s = lfm2();
        // Width and kernel length are set before the fixture is made, because the fixture's
        // tensors are built from the description.
        s.n_ff = r.n_ff;
        s.l_cache = r.l_cache;
        arch_fixture f = make_arch_fixture(s);
        // An absent key (-1) and a key holding 0 are separate cases that must both end up without
        // a window.
        if (r.window >= 0) {
            f.w.add_u32("lfm2.attention.sliding_window", (uint32_t) r.window);
        }
        if (r.decision != 0) {
            f.w.add_u32("lfm2.decision.block_count", r.decision);
            // Written with the head, as in make_decision, so that a missing epsilon cannot be the
            // reason for a refusal.
            f.w.add_f32("lfm2.attention.layer_norm_epsilon", 1e-5f);
        }
        if (r.causal >= 0) {
            f.w.add_bool("lfm2.attention.causal", r.causal != 0);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "lfm2", &errors);
        ASSERT_EQ(m != nullptr, r.loads) << errors;
        if (!r.loads) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
            // A refused model is null, and everything below dereferences it.
            continue;
        }
        EXPECT_EQ(m->type, tarn_model_type_code(r.type));
        // Only a positive window counts, so of the loading rows just the one with 64 must get the
        // standard window type.
        const bool windowed = r.window > 0;
        EXPECT_EQ((uint32_t) m->hparams.swa_type, windowed ? (uint32_t) TARN_SWA_TYPE_STANDARD : 0u);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            // Even with a window, only the attention layers 1 and 3 are windowed; convolution
            // layers must stay unmarked.
            EXPECT_EQ(m->hparams.is_swa(il), windowed && !s.is_conv(il)) << il;
        }
        if (windowed) {
            // the windowed twin runs over the hybrid memory with the sliding-window cache
            arch_context_ptr ctx = make_context(m.get(), 1);
            ASSERT_NE(ctx, nullptr);
            const auto got = decode_rows(ctx.get(), TOKENS, {}, {3, 5}, s.n_vocab);
            // The description given to the reference has no window, yet the results must agree: a
            // window of 64 hides nothing from a run of 8 tokens.
            EXPECT_LT(max_abs_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, 8)).logits), 1e-4);
        }
    }
}

namespace {

// A decision model: trunk [conv, attn, conv] (non-causal, centred convolution) and one head layer.
struct decision_fixture {
    arch_desc s;
    arch_fixture f;
};

// The description drives the fixture and the reference, while the keys written here drive the
// loader, so the two must be changed together. Passing false leaves out the token type count but
// still writes the token type tensor, which is what the refusal test relies on.
decision_fixture make_decision(bool token_types = true) {
    decision_fixture d;
    arch_desc & s = d.s;
    s = lfm2();
    // Counts the trunk only; the head block follows it, which is why its tensors are named blk.3.
    s.n_layer = 3;
    s.conv_layer = {true, false, true};
    // The head packs query, key and value into one matrix of three equal parts of n_embd, which
    // needs as many key/value heads as query heads.
    s.n_head_kv = s.n_head;
    s.causal = false;
    // With a kernel of 3, a centred convolution takes the previous token, the token itself and the
    // next one.
    s.conv_centred = true;
    s.n_decision = 1;
    s.tied_output = true;   // a decision file has no output matrix
    d.f = make_arch_fixture(s);
    arch_fixture & f = d.f;
    f.w.add_u32("lfm2.decision.block_count", 1);
    f.w.add_bool("lfm2.attention.causal", false);
    f.w.add_f32("lfm2.attention.layer_norm_epsilon", 1e-5f);
    if (token_types) {
        f.w.add_u32("tokenizer.nabla.token_type_count", 3);
    }
    // The fixed seed gives the same weights on every call. The values are drawn in the order of
    // the add calls below, so inserting or moving one changes all tensors after it.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Fills a tensor with values between offset - scale and offset + scale and stores it twice: in
    // the file for the loader and in the weight map for the reference. Norm weights with 0.25 and
    // 1.0 thus lie between 0.75 and 1.25. The first size in ne is the one that runs fastest in
    // memory, so {E, F} means F rows of E inputs.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        int64_t n = 1;
        for (int64_t x : ne) {
            n *= x;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        f.weights[name] = v;
    };
    const int64_t E = s.n_embd;
    const int64_t F = s.n_ff;
    // Scaling by one over the root of the input count keeps the size of the outputs roughly
    // independent of the width: 16 inputs give 0.25. The ffn_down matrix has F inputs and so uses
    // F instead.
    const float e = 1.0f / std::sqrt((float) E);
    add("blk.3.attn_norm.weight", {E}, 0.25f, 1.0f);
    add("blk.3.attn_norm.bias", {E}, 0.1f, 0.0f);
    // The 3 * E outputs are the query, key and value of a token, in that order; decision_reference
    // slices them the same way.
    add("blk.3.attn_qkv.weight", {E, 3 * E}, e, 0.0f);
    add("blk.3.attn_qkv.bias", {3 * E}, 0.1f, 0.0f);
    add("blk.3.attn_output.weight", {E, E}, e, 0.0f);
    add("blk.3.attn_output.bias", {E}, 0.1f, 0.0f);
    add("blk.3.ffn_norm.weight", {E}, 0.25f, 1.0f);
    add("blk.3.ffn_norm.bias", {E}, 0.1f, 0.0f);
    add("blk.3.ffn_up.weight", {E, F}, e, 0.0f);
    add("blk.3.ffn_up.bias", {F}, 0.1f, 0.0f);
    add("blk.3.ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f);
    add("blk.3.ffn_down.bias", {E}, 0.1f, 0.0f);
    // One row of E values for each of the three question types; the reference reads row e from
    // offset e * E.
    add("token_types.weight", {E, 3}, 0.5f, 0.0f);
    add("cls.norm.weight", {E}, 0.25f, 1.0f);
    add("cls.norm.bias", {E}, 0.1f, 0.0f);
    add("cls.weight", {E, E}, e, 0.0f);
    add("cls.bias", {E}, 0.1f, 0.0f);
    // A single output per token: the three scores come from running the head once for each
    // question type, not from three output columns.
    add("cls.output.weight", {E, 1}, e, 0.0f);
    add("cls.output.bias", {1}, 0.1f, 0.0f);
    return d;
}

// Row o of the matrix starts at w[o * x.size()], so with 2 inputs the second output uses w[2] and
// w[3]. The input count is taken from x, so w must hold n_out * x.size() values. A null b means no
// bias.
std::vector<double> ref_matvec(const std::vector<float> & w, const std::vector<double> & x, size_t n_out,
                               const std::vector<float> * b) {
    std::vector<double> y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[o * x.size() + i] * x[i];
        }
        y[o] += b != nullptr ? (double) (*b)[o] : 0.0;
    }
    return y;
}

// The variance is divided by the full count, not by count - 1: {1, 3} has mean 2 and variance 1
// and becomes about {-1, 1} before weight and bias. The 1e-5 under the root has to equal the
// epsilon key that make_decision writes.
std::vector<double> ref_layer_norm(const std::vector<double> & x, const std::vector<float> & w,
                                   const std::vector<float> & b) {
    double mean = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= (double) x.size();
    double var = 0.0;
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= (double) x.size();
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
    }
    return y;
}

// The three scores of every token of one text-only sequence, in double precision.
std::vector<std::vector<double>> decision_reference(const decision_fixture & d, const std::vector<int32_t> & tokens,
                                                    const std::vector<int32_t> & pos) {
    const arch_fixture & f = d.f;
    const size_t n = tokens.size();
    const size_t E = d.s.n_embd;
    const size_t H = d.s.n_head;
    const size_t hd = E / H;
    // The trunk is run once and its output rows are shared by the three question passes; only the
    // head depends on the question type. Positions are used here and nowhere in the head.
    const arch_ref_out trunk = arch_reference(d.s, f).run(tokens, pos);
    std::vector<std::vector<double>> scores(n, std::vector<double>(3));
    // One full pass of the head per question type. The type's row is added to every token first,
    // so within a pass all tokens attend to tokens of the same type, and the passes do not see
    // each other.
    for (size_t e = 0; e < 3; e++) {
        std::vector<std::vector<double>> h(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = trunk.embd[t];
            for (size_t k = 0; k < E; k++) {
                h[t][k] += f.at("token_types.weight")[e * E + k];
            }
        }
        // All tokens are projected before any attends, because the attention also looks at later
        // tokens.
        std::vector<std::vector<double>> qkv(n);
        for (size_t t = 0; t < n; t++) {
            qkv[t] = ref_matvec(f.at("blk.3.attn_qkv.weight"),
                                ref_layer_norm(h[t], f.at("blk.3.attn_norm.weight"), f.at("blk.3.attn_norm.bias")),
                                3 * E, &f.at("blk.3.attn_qkv.bias"));
        }
        for (size_t t = 0; t < n; t++) {
            std::vector<double> att(E, 0.0);
            for (size_t hh = 0; hh < H; hh++) {
                std::vector<double> sc(n);
                double mx = -INFINITY;
                // The loop covers every token, before and after t: the head has no causal mask.
                for (size_t j = 0; j < n; j++) {
                    double dot = 0.0;
                    for (size_t i = 0; i < hd; i++) {
                        // Offsets into the packed row: queries start at 0, keys at E, values at 2
                        // * E, each followed by hh * hd. With E = 16 and two heads of 8, head 1
                        // has its query at 8 to 15, its key at 24 to 31 and its value at 40 to 47.
                        dot += qkv[t][hh * hd + i] * qkv[j][E + hh * hd + i];
                    }
                    sc[j] = dot / std::sqrt((double) hd);
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0.0;
                for (double & v : sc) {
                    // Subtracting the maximum leaves the weights unchanged but keeps each exponent
                    // at or below 0, so nothing overflows and the sum is at least 1. Scores 1000
                    // and 999 become 1 and about 0.368.
                    v = std::exp(v - mx);
                    sum += v;
                }
                for (size_t j = 0; j < n; j++) {
                    for (size_t i = 0; i < hd; i++) {
                        att[hh * hd + i] += sc[j] / sum * qkv[j][2 * E + hh * hd + i];
                    }
                }
            }
            std::vector<double> o =
                ref_matvec(f.at("blk.3.attn_output.weight"), att, E, &f.at("blk.3.attn_output.bias"));
            // The residual is the input before normalization, with the question type already
            // added.
            for (size_t k = 0; k < E; k++) {
                o[k] += h[t][k];
            }
            std::vector<double> u =
                ref_matvec(f.at("blk.3.ffn_up.weight"),
                           ref_layer_norm(o, f.at("blk.3.ffn_norm.weight"), f.at("blk.3.ffn_norm.bias")), d.s.n_ff,
                           &f.at("blk.3.ffn_up.bias"));
            // The feed-forward activation is a plain ReLU, unlike the classifier's below.
            for (double & v : u) {
                v = std::max(v, 0.0);
            }
            std::vector<double> y = ref_matvec(f.at("blk.3.ffn_down.weight"), u, E, &f.at("blk.3.ffn_down.bias"));
            // The second residual is the sum after attention, not the block's input.
            for (size_t k = 0; k < E; k++) {
                y[k] += o[k];
            }
            std::vector<double> c =
                ref_matvec(f.at("cls.weight"), ref_layer_norm(y, f.at("cls.norm.weight"), f.at("cls.norm.bias")), E,
                           &f.at("cls.bias"));
            // GELU in its exact form with the error function; an input of 1 gives about 0.841.
            for (double & v : c) {
                v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            }
            scores[t][e] = ref_matvec(f.at("cls.output.weight"), c, 1, &f.at("cls.output.bias"))[0];
        }
    }
    return scores;
}

// A hand-made micro-batch: (sequence, position, media) per token.
struct made_ubatch {
    std::vector<tarn_token> token;
    std::vector<tarn_pos> pos;
    std::vector<tarn_seq_id> seq;
    // One pointer per token into seq, since the micro-batch expects a list of sequence ids for
    // each token.
    std::vector<tarn_seq_id *> seq_ptr;
    std::vector<int8_t> type;
    // Holds raw pointers into the vectors above, so it is valid only while this object lives. A
    // copy of the struct would still point into the original's storage.
    tarn_ubatch ub;

    made_ubatch(const std::vector<std::array<int, 3>> & rows, bool flags) {
        for (const auto & r : rows) {
            token.push_back(1);
            seq.push_back(r[0]);
            pos.push_back(r[1]);
            type.push_back((int8_t) r[2]);
        }
        // A separate loop, because growing seq in the first one could move its storage and leave
        // earlier pointers dangling.
        for (size_t i = 0; i < rows.size(); i++) {
            seq_ptr.push_back(&seq[i]);
        }
        ub.n_tokens = (uint32_t) rows.size();
        ub.token = token.data();
        ub.pos = pos.data();
        ub.seq_id = seq_ptr.data();
        // Without flags the pointer is null and the media column of the rows has no effect;
        // tarn_ubatch_media_flags then has to judge by whether tokens are present.
        ub.type = flags ? type.data() : nullptr;
    }
};

}   // namespace

// D = 1 of 4 layers: three scores per output token equal the reference; a second micro-batch is
// scored on its own (nothing of the first is read back).
TEST(ArchLfm2Decision, ScoresEqualTheReferenceAndKeepNoState) {
    model_dir dir;
    const decision_fixture d = make_decision();
    arch_model_ptr model = load_arch_fixture_quiet(d.f, dir, "lfm2-decision");
    ASSERT_NE(model, nullptr);
    // One value per question type, which is also the row width passed to decode_rows below.
    EXPECT_EQ(model->hparams.n_embd_out(), 3u);
    EXPECT_EQ(model->output, nullptr);
    arch_ctx_options o;
    o.embeddings = true;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> first = {4, 22, 9, 31, 0, 57};
    const std::vector<int32_t> second = {13, 40, 2, 8};
    const auto got1 = decode_rows(ctx.get(), first, {}, {first.size()}, 3, true);
    ASSERT_EQ(got1.size(), first.size());
    EXPECT_LT(max_abs_diff(got1, decision_reference(d, first, positions_from(0, first.size()))), 1e-4);
    // Same context, with positions 6 to 9 continuing after the first six tokens. The reference
    // scores these four tokens alone, so anything kept from the first micro-batch would show as a
    // difference.
    const auto got2 = decode_rows(ctx.get(), second, positions_from(6, 4), {second.size()}, 3, true);
    ASSERT_EQ(got2.size(), second.size());
    EXPECT_LT(max_abs_diff(got2, decision_reference(d, second, positions_from(6, 4))), 1e-4);
}

// The neighbour and attention masks of a decision micro-batch, as one table.
TEST(ArchLfm2Decision, MaskCases) {
    // Masks hold 0 where a query may look at a key and minus infinity where it may not.
    const float X = -INFINITY;
    struct mask_case {
        const char * label;
        std::vector<std::array<int, 3>> rows;   // (sequence, position, media)
        uint8_t mode;
        // Entry q * n + k says whether token q may look at token k, so 3 tokens need 9 values and
        // 4 tokens need 16.
        std::vector<float> attn;   // row-major [query][key]
        std::vector<float> pred;
        std::vector<float> succ;
    };
    // In mode 0 text sees text and media of its own sequence, in mode 1 only text; media sees only
    // media in both. Neighbours go by position within a sequence: with positions 0, 1, 3 the token
    // at 3 has no predecessor and the one at 1 no successor. In the last case media token 1 has
    // its text predecessor but succ 0, although text token 2 follows it directly.
    const mask_case cases[] = {
        {"[A A B], token 1 media, mode 0",
         {{0, 0, 0}, {0, 1, 1}, {1, 0, 0}},
         0,
         {0, 0, X, X, 0, X, X, X, 0},
         {0, 1, 0},
         {1, 0, 0}},
        {"[A A B], token 1 media, mode 1",
         {{0, 0, 0}, {0, 1, 1}, {1, 0, 0}},
         1,
         {0, X, X, X, 0, X, X, X, 0},
         {0, 1, 0},
         {1, 0, 0}},
        {"positions 0, 1, 3 and a second sequence",
         {{0, 0, 0}, {0, 1, 0}, {0, 3, 0}, {1, 0, 0}},
         0,
         {0, 0, 0, X, 0, 0, 0, X, 0, 0, 0, X, X, X, X, 0},
         {0, 1, 0, 0},
         {1, 0, 0, 0}},
        {"media passes nothing on to text",
         {{0, 0, 0}, {0, 1, 1}, {0, 2, 0}, {0, 3, 0}},
         1,
         {0, X, 0, 0, X, 0, X, X, 0, X, 0, 0, 0, X, 0, 0},
         {0, 1, 1, 1},
         {1, 0, 1, 0}},
    };
    for (const mask_case & c : cases) {
        SCOPED_TRACE(c.label);
        const made_ubatch mb(c.rows, true);
        const std::vector<float> attn = llm_graph_input_attn_media::values(mb.ub, c.mode);
        // Checked first and fatally, because the loop below indexes the expected values by the
        // actual size.
        ASSERT_EQ(attn.size(), c.attn.size());
        for (size_t i = 0; i < attn.size(); i++) {
            // Compared for exact equality: minus infinity equals itself, whereas the difference of
            // two of them would be NaN.
            EXPECT_EQ(attn[i], c.attn[i]) << i;
        }
        std::vector<float> pred;
        std::vector<float> succ;
        llm_graph_input_conv_mask::values(mb.ub, pred, succ);
        EXPECT_EQ(pred, c.pred);
        EXPECT_EQ(succ, c.succ);
    }
    // without per-token flags every token of an all-embedding batch is media, of a token batch text
    made_ubatch tokens({{0, 0, 1}, {0, 1, 1}}, false);
    // Both rows say media, but the flags were left out, so the presence of token ids makes them
    // text.
    EXPECT_EQ(tarn_ubatch_media_flags(tokens.ub), (std::vector<bool>{false, false}));
    tokens.ub.token = nullptr;
    EXPECT_EQ(tarn_ubatch_media_flags(tokens.ub), (std::vector<bool>{true, true}));
}

// Decision files loading refuses: no token-type count, a window, another kernel length.
TEST(ArchLfm2Decision, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * label;
        bool token_types;
        uint32_t window;
        const char * error;
    };
    const row rows[] = {
        {"no token types", false, 0, "decision model must have one token type per question type"},
        {"window", true, 64, "sliding window"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        // Built anew for each row, so a window key added for one case does not stay in the next.
        // The window row keeps its token types, leaving the window as its only fault.
        decision_fixture d = make_decision(r.token_types);
        if (r.window != 0) {
            d.f.w.add_u32("lfm2.attention.sliding_window", r.window);
        }
        std::string errors;
        EXPECT_EQ(load_arch_fixture_quiet(d.f, dir, "lfm2-decision", &errors), nullptr);
        EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
    }
}

// The stateless block convolves the micro-batch as one sequence that starts from zeros: token t
// sees only tokens t - 2 .. t of this micro-batch.
TEST(ArchLfm2, StatelessBlockStartsFromZeros) {
    const int64_t E = 8;
    const int64_t T = 5;
    const int64_t L = 3;
    graph_builder_env env(E);
    // Set before the graph is built and equal to the kernel length of w.conv.
    env.tm.hp().n_shortconv_l_cache = (uint32_t) L;
    env.params.ubatch = make_kv_ubatch(kv_run(0, 7, (int) T));   // positions play no part
    struct nabla_tensor * x = env.weights.add(NABLA_TYPE_F32, E, T);
    tarn_shortconv_weights w;
    w.in_proj = env.weights.add(NABLA_TYPE_F32, E, 3 * E);
    w.conv = env.weights.add(NABLA_TYPE_F32, L, E);
    w.out_proj = env.weights.add(NABLA_TYPE_F32, E, E);
    // The tensors get their storage here, so all of them must be added before and filled after
    // this call.
    env.weights.alloc();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (struct nabla_tensor * t : {x, w.in_proj, w.conv, w.out_proj}) {
        for (int64_t i = 0; i < nabla_nelements(t); i++) {
            ((float *) t->data)[i] = dist(rng);
        }
    }
    llm_build_lfm_base g(env.params);
    struct nabla_tensor * out = g.build_shortconv_block_stateless(x, w, 0);
    // Puts the block's output into the graph; compute must then run before the result is read.
    nabla_graph_expand(g.gf, out);
    EXPECT_EQ(env.count("model.layers.{}.conv.conv"), 1);
    env.compute();
    const std::vector<float> got = read_tensor<float>(out);
    const float * X = (const float *) x->data;
    const float * P = (const float *) w.in_proj->data;
    const float * C = (const float *) w.conv->data;
    const float * O = (const float *) w.out_proj->data;
    // The input projection yields three parts of E values: the first times the third is the
    // convolution's input (bx), the second is the gate applied afterwards (c). With E = 8 these
    // are outputs 0 to 7, 16 to 23 and 8 to 15.
    std::vector<std::vector<double>> bx(T, std::vector<double>(E)), c(T, std::vector<double>(E));
    for (int64_t t = 0; t < T; t++) {
        std::vector<double> p(3 * E, 0.0);
        for (int64_t o = 0; o < 3 * E; o++) {
            for (int64_t i = 0; i < E; i++) {
                p[o] += (double) P[o * E + i] * X[t * E + i];
            }
        }
        for (int64_t k = 0; k < E; k++) {
            bx[t][k] = p[k] * p[2 * E + k];
            c[t][k] = p[E + k];
        }
    }
    for (int64_t t = 0; t < T; t++) {
        std::vector<double> y(E, 0.0);
        for (int64_t ch = 0; ch < E; ch++) {
            for (int64_t k = 0; k < L; k++) {
                // The last kernel element meets the current token. For t = 0 the sources are -2,
                // -1 and 0, and the first two are skipped, which equals zeros before the start;
                // for t = 4 they are 2, 3 and 4. Each channel has its own kernel, starting at ch *
                // L.
                const int64_t src = t - (L - 1) + k;
                if (src >= 0) {
                    y[ch] += (double) C[ch * L + k] * bx[src][ch];
                }
            }
            // The gate is taken from the token itself, after the convolution, so it brings in no
            // earlier tokens.
            y[ch] *= c[t][ch];
        }
        for (int64_t o = 0; o < E; o++) {
            double acc = 0.0;
            for (int64_t i = 0; i < E; i++) {
                acc += (double) O[o * E + i] * y[i];
            }
            EXPECT_NEAR(got[t * E + o], acc, 1e-4) << t << " " << o;
        }
    }
}

}   // namespace lfm2_tests

// The "lfm3" hybrid (gated short convolutions, gated attention with windowed layers, optional post
// norms) against the scalar reference, causal over the hybrid memory and non-causal without any,
// with split decodes, rollback, callback names and the load checks.
namespace lfm3_tests {

namespace {

// Shared by the description and the file key, so the reference and the loaded model rotate
// windowed layers with the same base.
constexpr float BASE_SWA = 5000.0f;

// Layers: convolution, full attention, convolution, windowed attention.
arch_desc lfm3_spec(bool post_norms, bool causal = true) {
    arch_desc s;
    s.arch = "lfm3";
    s.n_layer = 4;
    s.conv_layer = {true, false, true, false};
    // Much shorter than the 8 test tokens, so the window really hides tokens and a missing window
    // mask would change the logits.
    s.n_swa = 3;
    s.swa_layer = {false, false, false, true};
    s.freq_base_swa = BASE_SWA;
    s.rope_freqs = true;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.head_gate = true;
    s.post_norms = post_norms;
    s.causal = causal;
    // Set only for non-causal models, whose windowed layers keep looking backwards while the full
    // layers see everything.
    s.swa_causal = !causal;
    return s;
}

// The pattern has one flag per layer, here false, false, false, true. The causal key is written
// only when it is false, so causal models also test what the loader assumes without it.
void add_lfm3_keys(arch_fixture & f, const arch_desc & s) {
    std::vector<bool> pattern;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        pattern.push_back(s.is_swa(il));
    }
    f.w.add_arr("lfm3.attention.sliding_window_pattern", pattern);
    f.w.add_u32("lfm3.attention.sliding_window", s.n_swa);
    f.w.add_f32("lfm3.rope.freq_base_swa", BASE_SWA);
    if (!s.causal) {
        f.w.add_bool("lfm3.attention.causal", false);
    }
}

arch_fixture lfm3_file(const arch_desc & s) {
    arch_fixture f = make_arch_fixture(s);
    add_lfm3_keys(f, s);
    return f;
}

// Differs from the default test context by n_rs_seq, which the rollback test sets to 2, the
// largest number of tokens it removes.
arch_context_ptr make_rs_context(tarn_model * model, uint32_t n_rs_seq) {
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
    p.n_rs_seq = n_rs_seq;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Causal models equal the reference, with and without post norms; one micro-batch, 3 + 5 and token
// by token agree (the convolution state and both caches carry across micro-batches).
TEST(ArchLfm3, CausalReferenceAndBatchSplitInvariance) {
    model_dir dir;
    for (bool post : {false, true}) {
        SCOPED_TRACE(post);
        const arch_desc s = lfm3_spec(post);
        const arch_fixture f = lfm3_file(s);
        std::string errors;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "lfm3", &errors);
        ASSERT_NE(model, nullptr) << errors;
        // Runs the splits and compares them with each other; the returned rows are then held
        // against the reference.
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
    }
}

// A non-causal model touches no memory: full layers see the whole micro-batch, windowed layers stay
// causal, the convolution starts from zeros each time, and a second decode repeats the first.
TEST(ArchLfm3, NonCausalWithoutMemory) {
    model_dir dir;
    const arch_desc s = lfm3_spec(true, false);
    const arch_fixture f = lfm3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "lfm3-nc");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.non_causal_type, 3);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    // With no memory there is nothing to carry over, so the second decode can start at the same
    // positions without clearing anything.
    EXPECT_EQ(tarn_get_memory(ctx.get()), nullptr);
    const auto first = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
    const auto again = decode_rows(ctx.get(), TOKENS, {}, {8}, s.n_vocab);
    ASSERT_EQ(first.size(), TOKENS.size());
    // Tighter than the reference check, because the same computation is repeated rather than
    // compared with another implementation.
    EXPECT_LT(max_abs_diff(again, first), 1e-6);
    const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
    EXPECT_LT(max_abs_diff(first, ref.logits), 1e-4);
}

// Rolled back by 1 and by 2 tokens and fed the next token, the model equals a run that never saw
// the removed tokens.
TEST(ArchLfm3, RollbackEqualsFreshRun) {
    model_dir dir;
    const arch_desc s = lfm3_spec(false);
    arch_model_ptr model = load_arch_fixture_quiet(lfm3_file(s), dir, "lfm3-rollback");
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> toks = {3, 17, 8, 30, 1, 12};
    for (int q : {1, 2}) {
        SCOPED_TRACE(q);
        arch_context_ptr ctx = make_rs_context(model.get(), 2);
        arch_context_ptr fresh = make_rs_context(model.get(), 2);
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(fresh, nullptr);
        // Decodes only five of the six tokens; the sixth is kept as the token fed after the
        // rollback. Both rollbacks end inside the second micro-batch (positions 2 to 4), so the
        // state after position 3 or 2 must be recoverable from the middle of a micro-batch.
        ASSERT_EQ(decode_rows(ctx.get(), toks, {}, {2, 3}, s.n_vocab).size(), 5u);
        const size_t kept = 5 - (size_t) q;
        // Removes from position kept to the end. For q = 2 that is positions 3 and 4, and the next
        // token at position 3 then convolves positions 1 and 2, which the rolled-back state must
        // still provide.
        ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(ctx.get()), 0, (tarn_pos) kept, -1));
        // For q = 2 the fresh run gets {3, 17, 8, 12}: the three kept tokens and the sixth. Only
        // its last row is comparable with the single row decoded after the rollback.
        std::vector<int32_t> next(toks.begin(), toks.begin() + (long) kept);
        next.push_back(toks[5]);
        const auto got = decode_rows(ctx.get(), {toks[5]}, {(int32_t) kept}, {1}, s.n_vocab);
        const auto all = decode_rows(fresh.get(), next, {}, {kept + 1}, s.n_vocab);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(all.size(), kept + 1);
        EXPECT_LT(max_abs_diff(got, {all.back()}), 1e-4);
    }
}

// Callback names keep their literal braces; one gate value per head and token; post-norm names only
// with post norms.
TEST(ArchLfm3, CallbackNamesAndGateShape) {
    model_dir dir;
    for (bool post : {false, true}) {
        SCOPED_TRACE(post);
        const arch_desc s = lfm3_spec(post);
        arch_model_ptr model = load_arch_fixture_quiet(lfm3_file(s), dir, "lfm3-names");
        ASSERT_NE(model, nullptr);
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        EXPECT_EQ(log.names.count("model.layers.{}.operator_norm-0"), 1u);
        EXPECT_EQ(log.names.count("model.layers.{}.self_attn.q_layernorm-1"), 1u);
        EXPECT_EQ(log.names.count("model.layers.{}.self_attn.out_proj-3"), 1u);
        EXPECT_EQ(log.names.count("model.layers.{}.ffn_norm-2"), 1u);
        EXPECT_EQ(log.names.count("model.layers.{}.post_operator_norm-0"), post ? 1u : 0u);
        EXPECT_EQ(log.names.count("model.layers.{}.post_ffn_norm-3"), post ? 1u : 0u);
        // Asserted before the lookup, so a missing gate fails here by name rather than as a shape
        // mismatch.
        ASSERT_EQ(log.shapes.count("model.layers.{}.self_attn.gate-1"), 1u);
        EXPECT_EQ(log.shapes["model.layers.{}.self_attn.gate-1"],
                  (std::vector<int64_t>{(int64_t) s.n_head, (int64_t) TOKENS.size(), 1, 1}));
        // Layer 0 is a convolution and has no attention gate.
        EXPECT_EQ(log.names.count("model.layers.{}.self_attn.gate-0"), 0u);
    }
}

// What loading refuses, with its messages, and the size label.
TEST(ArchLfm3, LoadTable) {
    model_dir dir;
    struct row {
        const char * label;
        const char * error;   // null: loads
    };
    // The labels also select the change made to the fixture below, so renaming one here without
    // its comparison would leave that row testing an unmodified file.
    const row rows[] = {
        {"no windowed layer", "LFM3 requires sliding window attention layers"},
        {"key and value sizes differ", "LFM3 requires equal key and value sizes"},
        {"one post norm", "LFM3 requires both post norms or neither"},
        {"scalar pattern", "sliding_window_pattern"},
        {"first full layer without rope_freqs", "rope_freqs"},
        {"n_ff 7680", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        // A string object, so that the comparisons below compare text and not pointers.
        const std::string label = r.label;
        arch_desc s = lfm3_spec(false);
        s.n_embd = 16;
        s.n_head = 2;
        s.n_head_kv = 1;
        s.n_ff = 16;
        if (label == "no windowed layer") {
            s.swa_layer = {false, false, false, false};
        } else if (label == "key and value sizes differ") {
            s.head_dim_v = 4;
        } else if (label == "first full layer without rope_freqs") {
            s.rope_freqs = false;
        } else if (label == "n_ff 7680") {
            s.n_ff = 7680;
        }
        arch_fixture f = make_arch_fixture(s);
        // Writes the pattern as a single number in place of an array. The other keys are written
        // by hand because add_lfm3_keys would add the array under the same name.
        if (label == "scalar pattern") {
            f.w.add_u32("lfm3.attention.sliding_window_pattern", 1);
            f.w.add_u32("lfm3.attention.sliding_window", s.n_swa);
            f.w.add_f32("lfm3.rope.freq_base_swa", BASE_SWA);
        } else {
            add_lfm3_keys(f, s);
        }
        if (label == "one post norm") {
            // Gives layer 1 only one of the two post norms in a model that otherwise has none. The
            // size 16 must follow n_embd above.
            add_arch_weight(f, "blk.1.post_attention_norm.weight", {16}, 0.25f, 1.0f, 5);
        }
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "lfm3-load", &errors);
        // A mismatch does not stop the test here, so the branches below check for null before they
        // use the model.
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        } else if (m != nullptr) {
            EXPECT_EQ(m->type, tarn_model_type_code("1.7B"));
        }
    }
}

}   // namespace lfm3_tests
