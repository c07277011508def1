// The steps that finish a graph: pooling kinds against scalar references (rank with and without
// its classifier parts), pooled embeddings of the toy decoder end to end, no logits in an
// embeddings context, dense projections, and backend-sampler chains that are built for every
// output slot but computed only for the active ones.
#include "graph-builder-env.h"
#include "loader/tarn-arch.h"
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int64_t E = 4;
constexpr int64_t T = 5;   // tokens 0..2 of sequence 0, 3..4 of sequence 1

// Holds one pooling scenario: a batch of two sequences, the embedding rows and classifier weights
// the pooling step reads, and hand-filled values that the scalar reference reads back from the
// same tensors.
struct pool_env {
    graph_builder_env env{E};
    struct nabla_tensor * embd = nullptr;
    struct nabla_tensor * cls = nullptr;
    struct nabla_tensor * cls_b = nullptr;
    struct nabla_tensor * cls_out = nullptr;
    struct nabla_tensor * cls_out_b = nullptr;
    struct nabla_tensor * cls_norm = nullptr;

    explicit pool_env(int32_t pooling) {
        std::vector<kv_tok> toks = kv_run(0, 0, 3);
        // Positions of the second sequence start again at 0, so the two sequences differ in id and
        // in length (3 against 2), and a pool that mixed them up would miss the expected rows.
        for (const kv_tok & t : kv_run(1, 0, 2)) {
            toks.push_back(t);
        }
        env.params.ubatch = make_kv_ubatch(toks);
        env.params.ubatch.n_seq_tokens = 1;
        env.params.cparams.embeddings = true;
        env.params.cparams.pooling_type = pooling;
        // With causal attention, rank pooling picks the last token of each sequence; the reference
        // below relies on this when it takes rows 2 and 4.
        env.params.cparams.causal_attn = true;
        embd = env.weights.add(NABLA_TYPE_F32, E, T);
        cls = env.weights.add(NABLA_TYPE_F32, E, E);
        cls_b = env.weights.add(NABLA_TYPE_F32, E);
        cls_out = env.weights.add(NABLA_TYPE_F32, E, 3);
        cls_out_b = env.weights.add(NABLA_TYPE_F32, 3);
        cls_norm = env.weights.add(NABLA_TYPE_F32, E);
        // The tensors have storage only after this call, so every add comes before it and every
        // write to data after it.
        env.weights.alloc();
        // Gives a repeatable pattern that varies from row to row. The periods 7 and 3 repeat
        // together only after 21 elements, and embd has 20. With a = 0.1 and b = 0.2 the first row
        // is 0.1, 0.8, 0.1, 0.3.
        auto fill = [](struct nabla_tensor * t, float a, float b) {
            for (int64_t i = 0; i < nabla_nelements(t); i++) {
                ((float *) t->data)[i] = a + b * (float) ((i * 5) % 7) - 0.3f * (float) (i % 3);
            }
        };
        fill(embd, 0.1f, 0.2f);
        fill(cls, -0.2f, 0.1f);
        fill(cls_b, 0.05f, 0.1f);
        fill(cls_out, 0.3f, -0.1f);
        fill(cls_out_b, -0.1f, 0.05f);
        fill(cls_norm, 1.0f, 0.05f);
    }

    // Copies the embedding of token t, widened to double so that the reference sums lose less
    // precision than the graph. t must be below T, as nothing checks it.
    std::vector<double> row(int64_t t) const {
        const float * p = (const float *) embd->data + t * E;
        return std::vector<double>(p, p + E);
    }
};

// Reference for a matrix product: ne[0] is the input width and ne[1] the output width, with the
// weights of output o stored together from o * n_in. For cls_out that turns 4 values into 3. x
// needs at least ne[0] entries.
std::vector<double> matvec(const struct nabla_tensor * w, const std::vector<double> & x) {
    const int64_t n_in = w->ne[0];
    const int64_t n_out = w->ne[1];
    std::vector<double> y((size_t) n_out, 0.0);
    for (int64_t o = 0; o < n_out; o++) {
        for (int64_t i = 0; i < n_in; i++) {
            y[(size_t) o] += (double) ((const float *) w->data)[o * n_in + i] * x[(size_t) i];
        }
    }
    return y;
}

// Adds in place and takes its length from y, so b must hold at least that many floats.
void add_bias(std::vector<double> & y, const struct nabla_tensor * b) {
    for (size_t i = 0; i < y.size(); i++) {
        y[i] += ((const float *) b->data)[i];
    }
}

}   // namespace

// Runs build_pooling alone on given embeddings, then recomputes each pooling kind with plain loops
// and compares the two value by value.
TEST(Pooling, KindsMatchScalarReference) {
    struct pool_case {
        const char * what;
        int32_t pooling;
        bool with_cls;
        bool with_norm;
        bool with_out;
        const char * arch;
    };
    // The case with cls_norm but no cls expects the norm to be ignored, while cls_out still
    // applies. The qwen3 case differs from plain rank with cls only in the architecture, which
    // adds a softmax over the scores.
    const pool_case cases[] = {
        {"none", 0, false, false, false, nullptr},
        {"mean", 1, false, false, false, nullptr},
        {"cls", 2, false, false, false, nullptr},
        {"last", 3, false, false, false, nullptr},
        {"rank without classifier", 4, false, false, false, nullptr},
        {"rank with cls", 4, true, false, true, nullptr},
        {"rank with cls and cls_norm", 4, true, true, true, nullptr},
        {"rank with cls_norm but no cls", 4, false, true, true, nullptr},
        {"rank of qwen3", 4, true, false, true, "qwen3"},
    };
    for (const pool_case & c : cases) {
        SCOPED_TRACE(c.what);
        pool_env p(c.pooling);
        if (c.arch != nullptr) {
            p.env.tm.model().arch = tarn_arch_from_string(c.arch);
        }
        llm_graph_context g(p.env.params);
        // No model graph runs here, so the test supplies the embeddings itself; build_pooling
        // aborts when this tensor is missing.
        g.res->t_embd = p.embd;
        g.build_pooling(c.with_cls ? p.cls : nullptr, c.with_cls ? p.cls_b : nullptr, c.with_out ? p.cls_out : nullptr,
                        c.with_out ? p.cls_out_b : nullptr, c.with_norm ? p.cls_norm : nullptr);
        struct nabla_tensor * out = g.res->t_embd_pooled;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(p.env.count("result_embd_pooled"), 1);
        // a normalisation only inside the classifier
        EXPECT_EQ(p.env.count("norm"), c.with_cls && c.with_norm ? 1 : 0);
        p.env.compute();
        const std::vector<float> got = read_tensor<float>(out);

        // One expected row per pooled output. Without pooling there are 5 rows of 4 values, 20 in
        // all; the pooled kinds give 2 rows, so 8 values, or 6 once cls_out narrows each row to 3.
        std::vector<std::vector<double>> want;
        if (c.pooling == 0) {
            for (int64_t t = 0; t < T; t++) {
                want.push_back(p.row(t));
            }
        } else if (c.pooling == 1) {
            // Half-open token ranges, one per sequence: tokens 0 to 2 are divided by 3 and tokens
            // 3 and 4 by 2.
            for (auto [a, b] : {std::pair<int64_t, int64_t>{0, 3}, {3, 5}}) {
                std::vector<double> m(E, 0.0);
                for (int64_t t = a; t < b; t++) {
                    for (int64_t i = 0; i < E; i++) {
                        m[(size_t) i] += p.row(t)[(size_t) i] / (double) (b - a);
                    }
                }
                want.push_back(m);
            }
        } else {
            // first rows for cls; last rows for last and for rank in a causal context
            const bool first = c.pooling == 2;
            for (int64_t t : first ? std::vector<int64_t>{0, 3} : std::vector<int64_t>{2, 4}) {
                std::vector<double> r = p.row(t);
                if (c.pooling == 4) {
                    if (c.with_cls) {
                        // The order matters: matrix, bias, tanh, then the optional norm, and only
                        // afterwards the output projection.
                        r = matvec(p.cls, r);
                        add_bias(r, p.cls_b);
                        for (double & v : r) {
                            v = std::tanh(v);
                        }
                        if (c.with_norm) {
                            // Layer normalisation over one row, with the variance divided by E
                            // rather than E - 1. The 1e-5 under the root keeps a constant row from
                            // dividing by zero, and cls_norm then scales each element.
                            double mean = 0.0, var = 0.0;
                            for (double v : r) {
                                mean += v / (double) E;
                            }
                            for (double v : r) {
                                var += (v - mean) * (v - mean) / (double) E;
                            }
                            for (size_t i = 0; i < r.size(); i++) {
                                r[i] = (r[i] - mean) / std::sqrt(var + 1e-5) * ((const float *) p.cls_norm->data)[i];
                            }
                        }
                    }
                    // Does not depend on with_cls: without the classifier matrix, the projection
                    // is applied straight to the token's embedding.
                    if (c.with_out) {
                        r = matvec(p.cls_out, r);
                        add_bias(r, p.cls_out_b);
                    }
                    if (c.arch != nullptr) {
                        // Softmax of the scores. Subtracting the maximum makes the largest
                        // exponent 0, so exp cannot overflow, and the common factor cancels in the
                        // division by s.
                        double mx = -1e300, s = 0.0;
                        for (double v : r) {
                            mx = std::max(mx, v);
                        }
                        for (double & v : r) {
                            v = std::exp(v - mx);
                            s += v;
                        }
                        for (double & v : r) {
                            v /= s;
                        }
                    }
                }
                want.push_back(r);
            }
        }
        // Walks the flat output in step with the expected rows. The assertion inside stops a read
        // past the end of a short result, and the equality after the loop catches a result that is
        // too long.
        size_t k = 0;
        for (const auto & r : want) {
            for (double v : r) {
                ASSERT_LT(k, got.size());
                EXPECT_NEAR(got[k], v, 2e-5) << k;
                k++;
            }
        }
        EXPECT_EQ(k, got.size());
    }
}

TEST(Pooling, LogitsAndDenseProjections) {
    // an embeddings context with pooling clears the logits; without pooling it keeps them
    for (int32_t pooling : {0, 1}) {
        pool_env p(pooling);
        llm_graph_context g(p.env.params);
        g.res->t_embd = p.embd;
        // Only whether this pointer survives is tested, so the tensor is never given values or
        // computed.
        g.res->t_logits = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 7, T);
        g.build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr);
        g.build_logits_output();
        EXPECT_EQ(g.res->t_logits == nullptr, pooling != 0);
        // Projects the 4-wide embeddings through cls (4 to 4) and cls_out (4 to 3), hence the
        // width of 3 checked below. The absent middle argument is simply skipped.
        g.build_dense_out(p.cls, nullptr, p.cls_out);
        ASSERT_NE(g.res->t_embd_pooled, nullptr);
        EXPECT_EQ(g.res->t_embd_pooled->ne[0], 3);
        // One tensor carries the name from build_pooling and a second one from build_dense_out,
        // which replaces t_embd_pooled with its own result.
        EXPECT_EQ(p.env.count("result_embd_pooled"), 2);
    }
    // a context without embeddings keeps the hidden states computed when there are no logits
    pool_env p(0);
    p.env.params.cparams.embeddings = false;
    llm_graph_context g(p.env.params);
    // The scale makes h the result of an operation. A plain weight tensor would be a leaf and not
    // count as a node, so the node count below could not show that h was added to the graph.
    struct nabla_tensor * h = nabla_scale(g.ctx0, p.embd, 2.0f);
    g.res->t_embd = h;
    g.build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(g.res->t_embd_pooled, nullptr);
    EXPECT_EQ(nabla_graph_n_nodes(g.gf), 1);
}

namespace {

// A backend sampler that takes the argmax of its row.
struct argmax_sampler {
    static inline int n_apply = 0;
    static inline int n_clear = 0;
    static const char * name(const tarn_sampler *) { return "argmax-test"; }
    // Does nothing, as the token is chosen inside the graph by backend_apply.
    static void apply(tarn_sampler *, tarn_candidate_array *) {}
    static void clear(tarn_sampler *) { n_clear++; }
    // Runs while the graph is built, not while it is computed: it adds an argmax over the slot's
    // logits, reshaped to a single row, and hands the result tensor back through data.
    static void backend_apply(tarn_sampler *, struct nabla_context * ctx, struct nabla_cgraph *,
                              tarn_sampler_graph_data * data) {
        n_apply++;
        data->sampled = nabla_argmax(ctx, nabla_reshape_2d(ctx, data->logits, data->logits->ne[0], 1));
    }
};

}   // namespace

TEST(Sampling, InactiveSlotsAreBuiltButNotComputed) {
    tarn_sampler_i iface = {};
    iface.name = &argmax_sampler::name;
    iface.apply = &argmax_sampler::apply;
    iface.backend_apply = &argmax_sampler::backend_apply;
    iface.backend_clear_inputs = &argmax_sampler::clear;
    tarn_sampler s0 = {&iface, nullptr};
    tarn_sampler s1 = {&iface, nullptr};

    graph_builder_env env(6);
    std::vector<kv_tok> toks = kv_run(0, 0, 3);
    toks.push_back({0, {1}});
    env.params.ubatch = make_kv_ubatch(toks);
    // A reference to the ubatch's own storage. The output pointer is set only after the
    // assignment, because assigning to the vector may move its buffer.
    std::vector<int8_t> & out = env.params.ubatch.data->output;
    out = {0, 1, 1, 0};   // two rows of sequence 0, none of sequence 1
    env.params.ubatch.output = out.data();
    // Reserves three slots per sequence, so two samplers give 2 * 3 = 6 slots although the batch
    // asks for just two outputs.
    env.params.cparams.n_outputs_max_per_seq = 3;
    env.params.samplers = {{0, &s0}, {1, &s1}};
    struct nabla_tensor * logits = env.weights.add(NABLA_TYPE_F32, 6, 2);
    env.weights.alloc();
    // Two rows of six logits. The largest value of the first is 0.9 at index 1 and of the second
    // 0.8 at index 3, which are the tokens expected at the end.
    const float l[12] = {0.1f, 0.9f, 0.2f, 0.0f, 0.3f, 0.4f, 0.5f, 0.1f, 0.2f, 0.8f, 0.0f, 0.3f};
    std::copy(l, l + 12, (float *) logits->data);

    llm_graph_context g(env.params);
    g.res->t_logits = logits;
    argmax_sampler::n_apply = 0;
    argmax_sampler::n_clear = 0;
    g.build_sampling();
    EXPECT_EQ(argmax_sampler::n_clear, 2);
    EXPECT_EQ(argmax_sampler::n_apply, 6);   // every slot of both samplers
    ASSERT_EQ(g.res->t_sampled.size(), 2u);
    ASSERT_NE(g.res->t_sampled[0], nullptr);
    ASSERT_NE(g.res->t_sampled[1], nullptr);
    EXPECT_EQ(g.res->t_outputs_extra.size(), 6u);
    int n_computed = 0;
    // Every slot leaves a tensor here, and the compute flag tells the active ones apart. Only the
    // two slots backed by real rows of sequence 0 carry it; its third slot and all three of
    // sequence 1 do not.
    for (struct nabla_tensor * t : g.res->t_outputs_extra) {
        if ((t->flags & NABLA_TENSOR_FLAG_COMPUTE) != 0) {
            n_computed++;
        }
    }
    EXPECT_EQ(n_computed, 2);
    env.compute();
    // Entries follow the output rows, not the sequences: both rows belong to sequence 0, and each
    // has its own sampled token.
    EXPECT_EQ(read_tensor<int32_t>(g.res->t_sampled[0])[0], 1);
    EXPECT_EQ(read_tensor<int32_t>(g.res->t_sampled[1])[0], 3);
}

// ---- end to end on the toy decoder ----

TEST(PoolingDecoder, PooledEmbeddingsAndNoLogits) {
    toy_decoder_arch arch;
    toy_model_holder model;
    {
        tarn_log_capture quiet;
        model = arch.load();
    }
    ASSERT_NE(model, nullptr);
    const toy_decoder_reference ref(*model);
    const std::vector<tarn_token> a = {3, 17, 5, 29};
    const std::vector<tarn_token> b = {21, 4, 9};
    // The reference handles each sequence on its own, while the context decodes both in one batch,
    // so any leak between sequences would show up as a difference.
    const auto ha = ref.hidden(a);
    const auto hb = ref.hidden(b);
    for (int32_t pooling : {1, 2, 3}) {
        SCOPED_TRACE(pooling);
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 256;
        p.n_batch = 16;
        // All 4 + 3 = 7 tokens fit in one micro-batch, so each sequence is pooled over all its
        // tokens in a single graph.
        p.n_ubatch = 16;
        p.n_seq_max = 2;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.embeddings = true;
        p.pooling_type = pooling;
        p.kv_unified = true;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        toy_context_holder ctx;
        {
            tarn_log_capture quiet;
            ctx.reset(tarn_init_from_model(model.get(), p));
        }
        ASSERT_NE(ctx, nullptr);
        tarn_batch_ext * batch = tarn_batch_ext_init(ctx.get());
        for (tarn_seq_id s : {0, 1}) {
            const auto & toks = s == 0 ? a : b;
            for (size_t i = 0; i < toks.size(); i++) {
                const int32_t idx = tarn_batch_ext_add_token(batch, s, toks[i]);
                // Positions count from 0 within each sequence, matching the reference, which sees
                // each sequence alone.
                const tarn_pos pos = (tarn_pos) i;
                tarn_batch_ext_set_pos_multi(batch, idx, &pos);
                tarn_batch_ext_set_output(batch, idx, true);
            }
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, batch), 0);
        tarn_batch_ext_free(batch);
        for (tarn_seq_id s : {0, 1}) {
            const auto & h = s == 0 ? ha : hb;
            std::vector<double> want(h[0].size(), 0.0);
            if (pooling == 1) {
                for (const auto & r : h) {
                    for (size_t i = 0; i < r.size(); i++) {
                        want[i] += r[i] / (double) h.size();
                    }
                }
            } else {
                want = pooling == 2 ? h.front() : h.back();
            }
            const float * got = tarn_get_embeddings_seq(ctx.get(), s);
            ASSERT_NE(got, nullptr);
            for (size_t i = 0; i < want.size(); i++) {
                // The tolerance is absolute up to a magnitude of 1 and relative above it: 1e-4 for
                // a value of 0.5, 5e-4 for a value of 5.
                EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << s << " " << i;
            }
        }
        // the pooled graph has no logits
        const llm_graph_result * res = ctx->gf_res_prev[1].get();
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->t_logits, nullptr);
        EXPECT_NE(res->t_embd_pooled, nullptr);
    }
}

// ---- captures and the next-token head's input ----

TEST(Captures, LayerInputsAndNextNStatesGoToTheirDeviceRows) {
    graph_builder_env env(E);
    env.tm.hp().n_layer_all = 3;
    env.params.ubatch = make_kv_ubatch(kv_run(0, 0, 2));
    env.params.ubatch.data->batch_idxs = {4, 1};   // where the two tokens sit in the caller's batch
    // Layer 1 is left out, so captured layers are packed: layer 0 takes the first E values of a
    // device row and layer 2 the next E, not the block at 2 * E.
    env.params.cparams.embd_layer_inp = {true, false, true};
    env.params.cparams.embd_layer_inp_dev = true;
    struct nabla_tensor * dev = env.weights.add(NABLA_TYPE_F32, 2 * E, 6);   // two captured layers
    struct nabla_tensor * nextn_dev = env.weights.add(NABLA_TYPE_F32, E, 6);
    struct nabla_tensor * l0 = env.weights.add(NABLA_TYPE_F32, E, 2);
    struct nabla_tensor * l2 = env.weights.add(NABLA_TYPE_F32, E, 2);
    struct nabla_tensor * h = env.weights.add(NABLA_TYPE_F32, E, 2);
    env.weights.alloc();
    // No captured value is negative, so -1 marks every place that was not written.
    std::fill((float *) dev->data, (float *) dev->data + 2 * E * 6, -1.0f);
    std::fill((float *) nextn_dev->data, (float *) nextn_dev->data + E * 6, -1.0f);
    for (int i = 0; i < 2 * E; i++) {
        ((float *) l0->data)[i] = (float) i;
        ((float *) l2->data)[i] = 100.0f + (float) i;
        ((float *) h->data)[i] = 200.0f + (float) i;
    }
    env.params.layer_inp_dev = dev;
    env.params.h_nextn_dev = nextn_dev;
    llm_graph_context g(env.params);
    g.res->t_layer_inp[0] = l0;
    g.res->t_layer_inp[2] = l2;
    g.res->t_h_nextn = h;
    // Taken before the captures are built, since each of the two is expected to register one graph
    // input of its own.
    const size_t n_inputs = g.res->inputs.size();
    g.build_layer_inp_capture();
    g.build_nextn_capture();
    EXPECT_EQ(g.res->inputs.size(), n_inputs + 2);
    env.compute();
    const std::vector<float> got = read_tensor<float>(dev);
    const std::vector<float> got_h = read_tensor<float>(nextn_dev);
    for (int t = 0; t < 2; t++) {
        // Follows batch_idxs. For token 1 and i = 2 the row is 1, so layer 0 is read at got[10]
        // and holds 6, layer 2 at got[14] and holds 106, and the next-token state at got_h[6] and
        // holds 206.
        const int row = t == 0 ? 4 : 1;
        for (int i = 0; i < E; i++) {
            EXPECT_EQ(got[(size_t) (row * 2 * E + i)], (float) (t * E + i));                // layer 0 block
            EXPECT_EQ(got[(size_t) (row * 2 * E + E + i)], 100.0f + (float) (t * E + i));   // layer 2 block
            EXPECT_EQ(got_h[(size_t) (row * E + i)], 200.0f + (float) (t * E + i));
        }
    }
    EXPECT_EQ(got[0], -1.0f);   // rows of no token stay as they were
}

// Checks shape and wiring only; nothing is computed. With a device source the input is a list of
// row numbers and the result is taken from src, otherwise the states themselves are the input
// tensor.
TEST(Captures, NextTokenHeadInputFromRowsOrFromTheBatch) {
    for (bool rows : {false, true}) {
        graph_builder_env env(E);
        env.params.ubatch = make_kv_ubatch(kv_run(0, 0, 2));
        struct nabla_tensor * src = env.weights.add(NABLA_TYPE_F32, 6, 3);
        env.weights.alloc();
        if (rows) {
            // Two row numbers for two tokens, within the 3 rows of src and out of order.
            env.params.ubatch.data->embd_state_row = {2, 0};
            env.params.h_nextn_dev_src = src;
        }
        llm_graph_context g(env.params);
        // The state width of 6 differs from the embedding width E = 4, so mixing the two up would
        // fail the check on ne[0].
        llm_graph_input_embd_h inp(E, 6);
        struct nabla_tensor * t = g.build_inp_mtp_h(&inp, 6);
        EXPECT_EQ(t->ne[0], 6);
        EXPECT_EQ(t->ne[1], 2);
        EXPECT_EQ(inp.h_rows != nullptr, rows);
        EXPECT_EQ(std::string(nabla_get_name(rows ? inp.h_rows : t)), rows ? "mtp_h_rows" : "mtp_h_input");
        if (rows) {
            EXPECT_EQ(t->src[0], src);
        }
    }
}

// EXPECT_DEATH runs its statement in a child process, so g stays usable here after each abort. The
// missing tensor is tested first; once t_embd is set, the same call gets as far as rejecting
// pooling type 9.
TEST(Pooling, FatalChecks) {
    pool_env p(9);
    llm_graph_context g(p.env.params);
    EXPECT_DEATH(g.build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr),
                 "missing result_norm/result_embd tensor");
    EXPECT_DEATH(g.build_dense_out(p.cls, nullptr, nullptr), "missing t_embd_pooled/t_embd");
    g.res->t_embd = p.embd;
    EXPECT_DEATH(g.build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr), "unknown pooling type");

    graph_builder_env env(E);
    // Asks for the input of layer 1, but t_layer_inp[1] is never set, which is what the check has
    // to notice.
    env.params.cparams.embd_layer_inp = {false, true};
    env.params.cparams.embd_layer_inp_dev = true;
    struct nabla_tensor * dev = env.weights.add(NABLA_TYPE_F32, E, 4);
    env.params.layer_inp_dev = dev;
    llm_graph_context gc(env.params);
    EXPECT_DEATH(gc.build_layer_inp_capture(), "layer input tensor is null");
}
