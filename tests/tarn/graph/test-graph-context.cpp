// The base graph builder: weight products with adapters, scales, precisions and folded
// rotations, normalisation names and the token-embedding input, computed on the CPU backend and
// compared with plain scalar products.
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "nabla-alloc.h"
#include "nabla-cpu.h"
#include "loader/tarn-adapter.h"
#include "graph/tarn-graph-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Fills t (host F32) with small distinct values.
void fill(struct nabla_tensor * t, float base) {
    // The tensor must already have host memory. The values run from base - 0.1 to base + 0.12 in
    // steps of 0.01, scattered by the factor 7, and repeat after 23 elements; element 1 is base +
    // 0.07 - 0.1.
    float * d = (float *) t->data;
    for (int64_t i = 0; i < nabla_nelements(t); i++) {
        d[i] = base + 0.01f * (float) ((i * 7) % 23) - 0.1f;
    }
}

// y[o] = sum_i w[o * n_in + i] * x[i]: the product of a weight [n_in, n_out] with one column.
std::vector<float> matvec(const struct nabla_tensor * w, const std::vector<float> & x) {
    // Expects x to hold at least n_in values. Sums are kept in double, so the reference adds
    // little rounding of its own. Adapter products are formed by chaining two calls.
    const int64_t n_in = w->ne[0];
    const int64_t n_out = w->ne[1];
    const float * d = (const float *) w->data;
    std::vector<float> y((size_t) n_out, 0.0f);
    for (int64_t o = 0; o < n_out; o++) {
        double acc = 0.0;
        for (int64_t i = 0; i < n_in; i++) {
            acc += (double) d[o * n_in + i] * x[i];
        }
        y[o] = (float) acc;
    }
    return y;
}

// Owns what a base builder needs and records the names it reports. params points at the model,
// result and adapters held here, and the callback captures this, so an environment must stay in
// place and outlive every context built from it.
struct builder_env {
    kv_test_model tm{1, 2, 4, 4};
    llm_graph_result res{2048};
    llm_graph_params params;
    std::vector<std::string> names;
    host_tensors weights;
    tarn_adapter_loras loras;

    explicit builder_env(int64_t n_embd = 8) {
        tm.hp().n_embd = (uint32_t) n_embd;
        params.model = &tm.model();
        // A one-token default. Tests that need other tokens replace it before they construct the
        // builder context.
        params.ubatch = make_kv_ubatch(kv_run(0, 0, 1));
        params.n_outputs = 1;
        params.res = &res;
        params.loras = &loras;
        params.cb = [this](const tarn_ubatch &, struct nabla_tensor * t, const char * name, int il) {
            // The layer index is appended after a dash, so tensors outside any layer, with index
            // -1, appear with two dashes, as in inp_scale_rows--1. The tensor itself gets the
            // plain name.
            names.push_back(std::string(name) + "-" + std::to_string(il));
            nabla_set_name(t, name);
        };
    }

    // Allocates the graph's tensors on the CPU, fills the inputs and computes.
    void compute() {
        nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
        nabla_gallocr_t galloc = nabla_gallocr_new_n(&buft, 1);
        // Graph tensors have no memory before this call, so prepare() and the input setters can
        // only run after it, and both must finish before the computation starts.
        ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc, res.get_gf()));
        nabla_backend_t be = nabla_backend_cpu_init();
        prepare();
        res.set_inputs(&res.params.ubatch);
        nabla_backend_graph_compute_async(be, res.get_gf());
        // The computation was started asynchronously, so it has to be waited for before the
        // backend is freed and results are read.
        nabla_backend_synchronize(be);
        nabla_backend_free(be);
        // The allocator is kept because tests read graph tensors after compute() returns; the
        // destructor releases it. There is room for one allocator, so compute() is meant to run
        // once per environment.
        galloc_keep = galloc;
    }
    // Hook for tests that create input tensors of their own; inputs made by the builder are filled
    // through the result instead.
    std::function<void()> prepare = [] {};
    nabla_gallocr_t galloc_keep = nullptr;
    ~builder_env() {
        if (galloc_keep != nullptr) {
            nabla_gallocr_free(galloc_keep);
        }
    }
};

}   // namespace

TEST(GraphContext, AdapterScalesAndWeightScale) {
    // want_factor is alpha * user_scale / rank, or the user scale alone when alpha is 0.
    struct lora_case {
        float alpha;
        float user_scale;
        bool weight_scale;
        float want_factor;   // multiplier of the adapter product
    };
    const lora_case cases[] = {
        {16.0f, 1.0f, false, 2.0f},    // 16 * 1 / rank 8
        {0.0f, 0.75f, false, 0.75f},   // no factor: the user scale alone
        {16.0f, 1.0f, true, 2.0f},     // the weight scale multiplies the base product only
    };
    for (const auto & c : cases) {
        builder_env env;
        struct nabla_tensor * w = env.weights.add(NABLA_TYPE_F32, 8, 6);
        struct nabla_tensor * a = env.weights.add(NABLA_TYPE_F32, 8, 8);   // [n_in, rank]
        struct nabla_tensor * b = env.weights.add(NABLA_TYPE_F32, 8, 6);   // [rank, n_out]
        struct nabla_tensor * ws = env.weights.add(NABLA_TYPE_F32, 6);
        // The adapter finds its weight pair by this name, while the weight scale below is looked
        // up by tensor pointer. The name here and the key used for the adapter must match, or the
        // adapter product is missing from the result.
        nabla_set_name(w, "blk.0.attn_q.weight");
        env.weights.alloc();
        fill(w, 0.1f);
        fill(a, -0.05f);
        fill(b, 0.2f);
        // One scale per output row, from 1.5 to 2.75, so applying it along the wrong dimension or
        // to the wrong row changes the result.
        for (int i = 0; i < 6; i++) {
            ((float *) ws->data)[i] = 1.5f + 0.25f * (float) i;
        }
        if (c.weight_scale) {
            env.tm.model().weight_scales[w] = ws;
        }
        tarn_adapter_lora adapter(&env.tm.model());
        adapter.alpha = c.alpha;
        adapter.weights["blk.0.attn_q.weight"] = {a, b};
        env.loras[&adapter] = c.user_scale;

        llm_graph_context g(env.params);
        struct nabla_tensor * x = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 8);
        nabla_set_input(x);
        struct nabla_tensor * y = g.build_lora_mm(w, x);
        nabla_graph_expand(g.gf, y);
        std::vector<float> xv(8);
        for (int i = 0; i < 8; i++) {
            xv[i] = 0.3f - 0.07f * (float) i;
        }
        // The input can only be written once the graph is allocated, so the copy is deferred to
        // compute(). The captured references stay valid because that call follows in the same
        // scope.
        env.prepare = [&] { nabla_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float)); };
        env.compute();

        std::vector<float> base = matvec(w, xv);
        // The input goes through a, which maps to the rank, and then through b, which maps to the
        // outputs.
        const std::vector<float> lora = matvec(b, matvec(a, xv));
        const auto got = read_tensor<float>(y);
        for (int o = 0; o < 6; o++) {
            const float scale = c.weight_scale ? ((float *) ws->data)[o] : 1.0f;
            // For output 2 with the weight scale on, this is 2.0 * base + 2.0 * adapter product:
            // the first factor is the row scale 1.5 + 0.5, the second comes from alpha and rank.
            const float want = base[o] * scale + c.want_factor * lora[o];
            EXPECT_NEAR(got[o], want, 1e-4f) << o << " alpha " << c.alpha;
        }
    }
}

TEST(GraphContext, PrecisionCodes) {
    builder_env env;
    struct nabla_tensor * w = env.weights.add(NABLA_TYPE_NVFP4, 64, 4);
    llm_graph_context g(env.params);
    struct nabla_tensor * x = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 64);
    // The weight type alone selects this precision when the caller names none; an explicit code,
    // as in the next line, takes precedence. Only the nodes are inspected, so nothing is
    // allocated.
    EXPECT_EQ(nabla_get_op_prec(g.build_lora_mm(w, x)), TARN_NVFP4_PREC);
    EXPECT_EQ(nabla_get_op_prec(g.build_lora_mm(w, x, nullptr, 10)), 10);
}

TEST(GraphContext, FoldedWeightsShareOneTransform) {
    builder_env env;
    struct nabla_tensor * wq = env.weights.add(NABLA_TYPE_F32, 8, 4);
    struct nabla_tensor * wk = env.weights.add(NABLA_TYPE_F32, 8, 4);
    struct nabla_tensor * wo = env.weights.add(NABLA_TYPE_F32, 8, 4);
    struct nabla_tensor * T = env.weights.add(NABLA_TYPE_F32, 4, 4);
    struct nabla_tensor * T2 = env.weights.add(NABLA_TYPE_F32, 4, 4);
    // Two weights share one transform and the third has its own. They are registered before the
    // builder context is made, which then has to come with its rotation state present.
    env.tm.model().hadamard.folded[wq] = {T, nullptr, 0, 0, 0};
    env.tm.model().hadamard.folded[wk] = {T, nullptr, 0, 0, 0};
    env.tm.model().hadamard.folded[wo] = {T2, nullptr, 0, 0, 0};
    llm_graph_context g(env.params);
    ASSERT_NE(g.hadamard, nullptr);
    struct nabla_tensor * x = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 8);
    struct nabla_tensor * q = g.build_lora_mm(wq, x);
    struct nabla_tensor * k = g.build_lora_mm(wk, x);
    struct nabla_tensor * o = g.build_lora_mm(wo, x);
    // The second operand of the product is the transformed input. Equal pointers mean the second
    // product reused the node made for the first instead of transforming x again.
    EXPECT_EQ(q->src[1], k->src[1]);
    EXPECT_NE(q->src[1], x);
    EXPECT_NE(o->src[1], q->src[1]);
    // Three products leave two derived tensors, one for each distinct transform.
    EXPECT_EQ(env.res.derived.size(), 2u);
}

TEST(GraphContext, NormNames) {
    struct norm_case {
        bool weight;
        bool bias;
        std::vector<std::string> want;
    };
    // A step is named only when another follows it: the plain norm when a weight comes next, the
    // weighted result when a bias comes next. The final tensor is never named here, which leaves
    // that to the caller.
    const norm_case cases[] = {
        {false, false, {}},
        {true, false, {"norm-3"}},
        {true, true, {"norm-3", "norm_w-3"}},
    };
    for (const auto & c : cases) {
        builder_env env;
        llm_graph_context g(env.params);
        struct nabla_tensor * x = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, 8, 2);
        struct nabla_tensor * mw = c.weight ? nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 8) : nullptr;
        struct nabla_tensor * mb = c.bias ? nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_F32, 8) : nullptr;
        struct nabla_tensor * y = g.build_norm(x, mw, mb, LLM_NORM_RMS, 3);
        EXPECT_EQ(env.names, c.want);
        if (!c.weight && !c.bias) {
            // Without weight and bias nothing may be added after the norm, so the returned tensor
            // is the norm node itself.
            EXPECT_EQ(y->op, NABLA_OP_RMS_NORM);
        }
    }
}

namespace {

// A host token table of n_vocab rows of width n_embd.
struct nabla_tensor * make_table(builder_env & env, int64_t n_embd, int64_t n_vocab) {
    // This also allocates the environment's weights, so a test that needs further weights has to
    // add them before calling it. The name matters because adapters are matched by it.
    struct nabla_tensor * t = env.weights.add(NABLA_TYPE_F32, n_embd, n_vocab);
    nabla_set_name(t, "token_embd.weight");
    env.weights.alloc();
    fill(t, 0.5f);
    return t;
}

bool has_name(const builder_env & env, const std::string & n) {
    for (const auto & s : env.names) {
        if (s == n) {
            return true;
        }
    }
    return false;
}

}   // namespace

TEST(GraphContext, EmbeddingRowsOnHostEqualTheGraphGather) {
    std::vector<float> got[2];
    for (int host = 0; host < 2; host++) {
        builder_env env;
        env.params.cparams.ctx_type = 1;   // no mixed rows
        // The last number of each entry is the token: rows 3, 1 and 4 of the table. They are out
        // of order, so a gather that ignored the token order would be noticed.
        env.params.ubatch = make_kv_ubatch({{0, {0}, 3}, {1, {0}, 1}, {2, {0}, 4}});
        struct nabla_tensor * tab = make_table(env, 8, 6);
        llm_graph_context g(env.params);
        EXPECT_EQ(g.can_host_gather(tab, host == 1, false), host == 1);
        struct nabla_tensor * cur = g.build_inp_embd(tab, 1.0f, host == 1);
        env.compute();
        got[host] = read_tensor<float>(cur);
        // The cast relies on the embedding input being the last one added, so it is read right
        // after build_inp_embd() with no other input built in between.
        auto * inp = static_cast<llm_graph_input_embd *>(env.res.inputs.back().get());
        EXPECT_EQ(inp->tok_embd != nullptr, host == 1);
        EXPECT_FALSE(has_name(env, "inp_scale_rows--1"));
        EXPECT_FALSE(has_name(env, "inp_mixed_tokens--1"));
    }
    ASSERT_EQ(got[0].size(), 24u);
    // Both ways only copy table rows, so the floats must be identical and no tolerance is needed.
    EXPECT_EQ(got[0], got[1]);
}

TEST(GraphContext, HostGatherNeedsEveryCondition) {
    builder_env env;
    env.params.cparams.ctx_type = 1;
    struct nabla_tensor * tab = env.weights.add(NABLA_TYPE_F32, 8, 6);
    struct nabla_tensor * a = env.weights.add(NABLA_TYPE_F32, 2, 6);
    struct nabla_tensor * b = env.weights.add(NABLA_TYPE_F32, 2, 8);
    struct nabla_tensor * wide = env.weights.add(NABLA_TYPE_F32, 10, 6);
    struct nabla_tensor * T = env.weights.add(NABLA_TYPE_F32, 4, 4);
    nabla_set_name(tab, "token_embd.weight");
    struct nabla_tensor * unallocated = env.weights.add(NABLA_TYPE_F32, 8, 6);
    env.weights.alloc();
    host_tensors late;   // a tensor without a buffer
    struct nabla_tensor * no_buf = late.add(NABLA_TYPE_F32, 8, 6);
    (void) unallocated;
    // The view gets the table's buffer by hand, so that it is refused for being a view and not for
    // lacking a buffer.
    struct nabla_tensor * view = nabla_view_2d(env.weights.ctx.get(), tab, 8, 3, tab->nb[1], 0);
    view->buffer = tab->buffer;

    {
        llm_graph_context g(env.params);
        // The accepted case comes first: it shows that the table meets all conditions, so each
        // refusal below is due to the one thing changed.
        EXPECT_TRUE(g.can_host_gather(tab, true, false));
        EXPECT_FALSE(g.can_host_gather(tab, false, false));   // not allowed
        EXPECT_FALSE(g.can_host_gather(tab, true, true));     // mixed rows possible
        EXPECT_FALSE(g.can_host_gather(no_buf, true, false));
        EXPECT_FALSE(g.can_host_gather(view, true, false));
        EXPECT_FALSE(g.can_host_gather(wide, true, false));   // width differs from n_embd
        EXPECT_TRUE(g.mixed_rows_possible() == false);
    }
    {
        tarn_adapter_lora adapter(&env.tm.model());
        // An adapter on the table has to be applied in the graph, and rows copied on the host
        // would miss it.
        adapter.weights["token_embd.weight"] = {a, b};
        env.loras[&adapter] = 1.0f;
        llm_graph_context g(env.params);
        EXPECT_FALSE(g.can_host_gather(tab, true, false));
        // The map holds a pointer to the adapter, which ends with this block, so it is emptied
        // before the next context is built.
        env.loras.clear();
    }
    {
        env.tm.model().hadamard.inverse[tab] = {T, nullptr, 0, 0, 0};
        llm_graph_context g(env.params);
        EXPECT_FALSE(g.can_host_gather(tab, true, false));
        env.tm.model().hadamard.inverse.clear();
    }
    {
        // The model now expects input rows of 10 values while the table has 8. This change is not
        // undone, so the block has to stay last.
        env.tm.hp().n_embd_inp_fixed = 10;
        llm_graph_context g(env.params);
        EXPECT_FALSE(g.can_host_gather(tab, true, false));
    }
}

TEST(GraphContext, WiderInputRowsArePaddedWithZeros) {
    builder_env env;
    env.tm.hp().n_embd_inp_fixed = 10;
    env.params.ubatch = make_kv_ubatch({{0, {0}, 2}, {1, {0}, 5}});
    struct nabla_tensor * tab = make_table(env, 8, 6);
    llm_graph_context g(env.params);
    struct nabla_tensor * cur = g.build_inp_embd(tab, 1.0f, true);
    // The returned tensor is a view of the first 8 values of each row; the padded tensor of width
    // 10 is reached through its source.
    ASSERT_NE(cur->view_src, nullptr);
    struct nabla_tensor * full = cur->view_src;
    EXPECT_EQ(full->ne[0], 10);
    EXPECT_EQ(cur->ne[0], 8);
    env.compute();
    const float * t = (const float *) tab->data;
    const auto f = read_tensor<float>(full);
    const int rows[2] = {2, 5};
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 10; j++) {
            // Rows of the padded tensor start every 10 values: for the second token, elements 10
            // to 17 are table row 5, and 18 and 19 must be 0.
            const float want = j < 8 ? t[rows[i] * 8 + j] : 0.0f;
            EXPECT_EQ(f[i * 10 + j], want) << i << " " << j;
        }
    }
}

TEST(GraphContext, ScaleRowsOnlyWithAFactor) {
    for (float scale : {1.0f, 2.0f}) {
        builder_env env;
        env.params.cparams.ctx_type = 1;
        env.params.ubatch = make_kv_ubatch({{0, {0}, 1}});
        struct nabla_tensor * tab = make_table(env, 8, 6);
        llm_graph_context g(env.params);
        struct nabla_tensor * cur = g.build_inp_embd(tab, scale, true);
        EXPECT_EQ(has_name(env, "inp_scale_rows--1"), scale != 1.0f);
        env.compute();
        const auto got = read_tensor<float>(cur);
        const float * t = (const float *) tab->data;
        for (int j = 0; j < 8; j++) {
            // The only token is 1, so the expected row starts at element 8 of the table. The
            // comparison allows for rounding in the multiplication.
            EXPECT_FLOAT_EQ(got[j], scale * t[8 + j]);
        }
    }
}

TEST(GraphContext, MixedRowsOnlyInOrdinaryContexts) {
    for (int32_t ctx_type : {0, 1}) {
        builder_env env;
        env.params.cparams.ctx_type = ctx_type;
        struct nabla_tensor * tab = make_table(env, 8, 6);
        llm_graph_context g(env.params);
        g.build_inp_embd(tab, 1.0f, true);
        // Type 0 gets the extra mixed-token input and type 1 does not. The recorded names are
        // enough to tell, so the graph is not computed.
        EXPECT_EQ(has_name(env, "inp_mixed_tokens--1"), ctx_type == 0);
    }
}
