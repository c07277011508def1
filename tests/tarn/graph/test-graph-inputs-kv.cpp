// Graph inputs over a KV cache: they write through the memory context of the current
// micro-batch, and their reuse rules follow token count, visible cells and the row-list form
// while always taking the new context.
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "graph/tarn-graph-inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace tarn_test;

namespace {

// Places micro-batches in a small KV cache and drives graph inputs with the contexts that result.
// place finds a slot for the tokens, wraps slot and micro-batch in a context and applies it, so a
// later placement lands after the cells taken earlier. The tests bind an input to a first context,
// then offer it a later one through params_for and check both the answer and the context it now
// holds. Contexts are made from the raw cache pointer, so a kv_env has to outlive the ones it
// hands out.
struct kv_env {
    kv_test_model tm{1, 1, 8, 8};
    std::unique_ptr<tarn_kv_cache> kv;

    kv_env() {
        tm.hp().n_rel_attn_bkts = 32;
        kv_cache_opts o;
        o.kv_size = 512;
        o.n_seq_max = 2;
        o.no_alloc = true;
        kv = make_kv_cache(tm, o);
    }

    // A context for one micro-batch, already applied to the cache.
    std::unique_ptr<tarn_kv_cache_context> place(const std::vector<kv_tok> & toks) {
        tarn_ubatch ub = make_kv_ubatch(toks);
        slot_info si = kv->find_slot(ub, false);
        // ASSERT macros return void, so a helper that returns a pointer can only use EXPECT: a
        // failed search is reported and execution goes on.
        EXPECT_FALSE(si.empty());
        auto ctx =
            std::make_unique<tarn_kv_cache_context>(kv.get(), std::vector<slot_info>{si}, std::vector<tarn_ubatch>{ub});
        ctx->apply();
        return ctx;
    }
};

// Stores the address of ctx, so the context must stay alive as long as the result is used.
llm_graph_params params_for(const tarn_kv_cache_context & ctx, const tarn_cparams & cp) {
    llm_graph_params p;
    p.ubatch = ctx.get_ubatch();
    p.cparams = cp;
    p.mctx = &ctx;
    return p;
}

}   // namespace

TEST(GraphInputsKv, AttentionInputWritesThroughTheBoundContext) {
    kv_env env;
    tarn_cparams cp;
    cp.kv_unified = true;
    auto c1 = env.place(kv_run(0, 0, 4));
    // Four used cells still count as 256 visible ones; the mask width and the row offsets below
    // rest on this.
    ASSERT_EQ(c1->get_n_kv(), 256u);

    llm_graph_input_attn_kv inp(env.tm.hp(), cp, c1.get());
    host_tensors h;
    inp.k_idxs = h.add(NABLA_TYPE_I64, 4);
    inp.v_idxs = h.add(NABLA_TYPE_I64, 4);
    inp.self_attn_mask.raw = h.add(NABLA_TYPE_F32, 256, 4);
    h.alloc();
    inp.set_input(&c1->get_ubatch());
    EXPECT_EQ(read_tensor<int64_t>(inp.k_idxs), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(read_tensor<int64_t>(inp.v_idxs), (std::vector<int64_t>{0, 1, 2, 3}));
    const auto m = read_tensor<float>(inp.self_attn_mask.raw);
    // Row i starts at i * 256. The last token sees its own cell 3, while token 2 must not see that
    // later one.
    EXPECT_EQ(m[3 * 256 + 3], 0.0f);
    EXPECT_EQ(m[2 * 256 + 3], -INFINITY);

    // the next micro-batch of the same size reuses the graph and writes its own cells
    auto c2 = env.place(kv_run(0, 4, 4));
    // The call also rebinds the input; without that, the next set_input would write cells 0 to 3
    // again.
    EXPECT_TRUE(inp.can_reuse(params_for(*c2, cp)));
    EXPECT_EQ(inp.mctx, c2.get());
    inp.set_input(&c2->get_ubatch());
    EXPECT_EQ(read_tensor<int64_t>(inp.k_idxs), (std::vector<int64_t>{4, 5, 6, 7}));
}

TEST(GraphInputsKv, ReuseRulesRebindWhateverTheAnswer) {
    kv_env env;
    tarn_cparams cp;
    cp.kv_unified = true;
    auto c1 = env.place(kv_run(0, 0, 4));

    llm_graph_input_attn_kv kv_inp(env.tm.hp(), cp, c1.get());
    llm_graph_input_attn_k k_inp(env.tm.hp(), cp, c1.get());
    host_tensors h;
    kv_inp.k_idxs = h.add(NABLA_TYPE_I64, 4);
    kv_inp.self_attn_mask.raw = h.add(NABLA_TYPE_F32, 256, 4);
    // Both inputs can share tensors because this test only asks about shapes and never fills them.
    k_inp.k_idxs = kv_inp.k_idxs;
    k_inp.self_attn_mask.raw = kv_inp.self_attn_mask.raw;
    h.alloc();

    struct reuse_case {
        const char * what;
        std::vector<kv_tok> toks;
        bool kv_rows;
        bool want;
        int fill_before = 0;   // tokens of another sequence placed first
    };
    // The rows share one cache, so their order matters. The first 15 cells are used up by c1 and
    // three rows; the 300 fill tokens come last, bringing use to 319 with the final 4, because any
    // row after them would be refused for its cell count.
    const reuse_case cases[] = {
        {"fits", kv_run(0, 4, 4), false, true},
        {"token count", kv_run(0, 8, 3), false, false},
        {"row list wanted", kv_run(0, 11, 4), true, false},
        {"visible cells grow past 256", kv_run(0, 15, 4), false, false, 300},
    };
    for (const auto & c : cases) {
        if (c.fill_before > 0) {
            env.place(kv_run(1, 0, c.fill_before));
        }
        auto ctx = env.place(c.toks);
        tarn_cparams cpn = cp;
        cpn.kv_rows = c.kv_rows;
        const llm_graph_params p = params_for(*ctx, cpn);
        EXPECT_EQ(kv_inp.can_reuse(p), c.want) << c.what;
        EXPECT_EQ(k_inp.can_reuse(p), c.want) << c.what;
        EXPECT_EQ(kv_inp.mctx, ctx.get()) << c.what;
        EXPECT_EQ(k_inp.mctx, ctx.get()) << c.what;
    }
}

TEST(GraphInputsKv, RowListRecordNeedsRowListMode) {
    kv_env env;
    tarn_cparams cp;
    cp.kv_unified = true;
    auto c1 = env.place(kv_run(0, 0, 4));
    const uint32_t r = c1->get_n_kv_rows();
    ASSERT_GT(r, 0u);
    // Sized to match the context exactly, so only the mode flag and then n_kv decide the answers.
    kq_mask_input rec;
    host_tensors h;
    rec.raw = h.add(NABLA_TYPE_F32, r, 4, 1, 1);
    rec.rows = h.add(NABLA_TYPE_I32, r, 1);
    rec.n_kv = c1->get_n_kv();
    h.alloc();
    tarn_cparams on = cp;
    on.kv_rows = true;
    EXPECT_TRUE(tarn_kq_mask_can_reuse(rec, c1.get(), c1->get_ubatch(), on));
    EXPECT_FALSE(tarn_kq_mask_can_reuse(rec, c1.get(), c1->get_ubatch(), cp));
    rec.n_kv = c1->get_n_kv() + 1;
    EXPECT_FALSE(tarn_kq_mask_can_reuse(rec, c1.get(), c1->get_ubatch(), on));
}

TEST(GraphInputsKv, DecoderBucketsAreAlwaysRebuilt) {
    kv_env env;
    auto c1 = env.place(kv_run(0, 0, 2));
    llm_graph_input_pos_bucket_kv inp(env.tm.hp(), c1.get());
    host_tensors h;
    inp.pos_bucket = h.add(NABLA_TYPE_I32, 4, 2);
    h.alloc();
    inp.set_input(&c1->get_ubatch());
    const auto b = read_tensor<int32_t>(inp.pos_bucket);
    EXPECT_EQ(b[0], 0);                                                    // token 0, cell 0
    EXPECT_EQ(b[4 + 0], tarn_relative_position_bucket(0, 1, 32, false));   // token 1, one back
    tarn_cparams cp;
    // Two tokens again, so the refusal is not about size.
    auto c2 = env.place(kv_run(0, 2, 2));
    EXPECT_FALSE(inp.can_reuse(params_for(*c2, cp)));
    EXPECT_EQ(inp.mctx, c2.get());
}
