// One decoder layer (rms_norm, mul_mat, rope_ext, flash_attn_ext, swiglu, add, cast) built the way
// a graph builder does it, in a no-alloc context: pool use, node order, use counts and default
// names of the resulting graph.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nabla.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// n_head * head_dim is 4 * 64 = 256, the same as n_embd, so the attention output can go through wo
// and be added to the input. With n_head_kv = 2, keys and values are only 128 wide per token.
constexpr int64_t n_embd = 256, n_head = 4, n_head_kv = 2, head_dim = 64, n_ff = 512, n_tokens = 7;

// Borrowed pointers to the tensors the tests ask about. The context owns them, so a Layer must not
// be used after its context is freed.
struct Layer {
    nabla_tensor * inp;
    nabla_tensor * pos;
    nabla_tensor * out;
    nabla_tensor * cur_normed; // input of the three projections
    nabla_tensor * k_f16;      // cast of the rotated keys
    nabla_tensor * ffn_inp;
    nabla_tensor * fa;
};

// Weights and inputs are left unnamed on purpose (graph building names them); only inp is named.
Layer build_layer(nabla_context * ctx) {
    Layer L{};
    // The eleven tensors created from here to w_down become the graph's leafs; a new weight or
    // input changes kLeafs, the pool size and the leaf order.
    L.inp = nabla_set_name(nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, n_embd, n_tokens), "inp");
    nabla_tensor * attn_norm = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, n_embd);
    nabla_tensor * wq        = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_embd, n_head * head_dim);
    nabla_tensor * wk        = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_embd, n_head_kv * head_dim);
    nabla_tensor * wv        = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_embd, n_head_kv * head_dim);
    nabla_tensor * wo        = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_head * head_dim, n_embd);
    L.pos                    = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, n_tokens);
    nabla_tensor * kq_mask   = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_tokens, n_tokens);
    nabla_tensor * ffn_norm  = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, n_embd);
    // One matrix yields both halves of the gated unit: its product is 2 * 512 = 1024 wide and
    // nabla_swiglu halves that to 512, the input width of w_down.
    nabla_tensor * w_gate_up = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_embd, 2 * n_ff);
    nabla_tensor * w_down    = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, n_ff, n_embd);

    nabla_tensor * cur = nabla_rms_norm(ctx, L.inp, 1e-6f);
    cur                = nabla_mul(ctx, cur, attn_norm);
    L.cur_normed       = cur;

    // Queries and keys share the same L.pos tensor, which gives it two uses. L.pos has to be set
    // before the first call, and the null frequency factors leave that source slot empty.
    auto rope = [&](nabla_tensor * x) {
        return nabla_rope_ext(ctx, x, L.pos, nullptr, (int) head_dim, NABLA_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f,
                              0.0f, 1.0f, 32.0f, 1.0f);
    };
    nabla_tensor * q = nabla_mul_mat(ctx, wq, cur);
    q                = rope(nabla_reshape_3d(ctx, q, head_dim, n_head, n_tokens));
    nabla_tensor * k = nabla_mul_mat(ctx, wk, cur);
    k                = rope(nabla_reshape_3d(ctx, k, head_dim, n_head_kv, n_tokens));
    nabla_tensor * v = nabla_mul_mat(ctx, wv, cur);
    v                = nabla_reshape_3d(ctx, v, head_dim, n_head_kv, n_tokens);

    // Attention wants positions in dimension 1 and heads in dimension 2, so {64, 4, 7} becomes
    // {64, 7, 4}.
    nabla_tensor * qp = nabla_permute(ctx, q, 0, 2, 1, 3);
    // The cast shows up in the graph as a CPY node that also lists itself as a source, which is
    // why its use count is one higher than its readers suggest.
    L.k_f16           = nabla_cast(ctx, k, NABLA_TYPE_F16);
    nabla_tensor * kp = nabla_permute(ctx, L.k_f16, 0, 2, 1, 3);
    nabla_tensor * vp = nabla_permute(ctx, nabla_cast(ctx, v, NABLA_TYPE_F16), 0, 2, 1, 3);

    // The scale is 1 / sqrt(64) = 0.125. The result comes back as {64, 4, 7}, heads before
    // positions, so the reshape to {256, 7} below needs no permute.
    L.fa = nabla_flash_attn_ext(ctx, qp, kp, vp, kq_mask, 1.0f / sqrtf((float) head_dim), 0.0f, 0.0f);
    // This writes a parameter word of the existing node and takes no further record from the pool.
    nabla_set_op_prec(L.fa, 10);
    cur = nabla_mul_mat(ctx, wo, nabla_reshape_2d(ctx, L.fa, n_head * head_dim, n_tokens));

    L.ffn_inp = nabla_add(ctx, cur, L.inp);
    cur       = nabla_mul(ctx, nabla_rms_norm(ctx, L.ffn_inp, 1e-6f), ffn_norm);
    cur       = nabla_swiglu(ctx, nabla_mul_mat(ctx, w_gate_up, cur));
    cur       = nabla_mul_mat(ctx, w_down, cur);
    L.out     = nabla_add(ctx, cur, L.ffn_inp);
    return L;
}

// Leafs are the eleven tensors without an operation; nodes are the 25 operations, views such as
// reshape and permute included. Both must follow any edit of build_layer.
constexpr int kLeafs = 11;
constexpr int kNodes = 25;

// Use counts are stored by hash slot, not by node index, so the tensor is first looked up in the
// visited set. Ask only about tensors the graph has already visited.
int use_count(const nabla_cgraph * g, const nabla_tensor * t) {
    const size_t slot = nabla_hash_find(&g->visited_hash_set, t);
    EXPECT_NE(slot, NABLA_HASHSET_FULL);
    return g->use_counts[slot];
}

int count_tensors(const nabla_context * ctx) {
    int n = 0;
    for (nabla_tensor * t = nabla_get_first_tensor(ctx); t; t = nabla_get_next_tensor(ctx, t)) {
        ++n;
    }
    return n;
}

// Hands the context a buffer of its own so that the pool is exactly sz bytes. The allocation is
// rounded up to a multiple of 64 for aligned_alloc (100 would become 128), but the context is told
// the unrounded size.
struct ExactPool {
    size_t          size;
    void *          buf;
    nabla_context * ctx;
    explicit ExactPool(size_t sz) : size(sz) {
        buf = std::aligned_alloc(64, (sz + 63) / 64 * 64);
        ctx = nabla_init({sz, buf, true});
    }
    ~ExactPool() {
        // The context goes first because its records live in buf.
        nabla_free(ctx);
        std::free(buf);
    }
};

// 36 tensor records and one graph object, with nothing spare: at 368 bytes a record the tensors
// take 13248 bytes.
const size_t kPoolBytes = (kLeafs + kNodes) * nabla_tensor_overhead() + nabla_graph_overhead();

} // namespace

// Graph and layer fill the pool completely, so nabla_graph_expand must work without taking a
// record. The context holding the same 36 tensors as the graph also shows that no constructor left
// a stray helper tensor behind.
TEST(OpsLayer, PoolHoldsExactlyTheRecordsAndOneGraph) {
    EXPECT_EQ(nabla_tensor_overhead(), 368u);
    ExactPool pool(kPoolBytes);
    nabla_cgraph * g = nabla_new_graph(pool.ctx);
    Layer          L = build_layer(pool.ctx);
    nabla_graph_expand(g, L.out);
    EXPECT_EQ(count_tensors(pool.ctx), kLeafs + kNodes);
    EXPECT_EQ(g->n_nodes, kNodes);
    EXPECT_EQ(g->n_leafs, kLeafs);
    // no data in a no-alloc pool, not even for the leafs
    for (nabla_tensor * t = nabla_get_first_tensor(pool.ctx); t; t = nabla_get_next_tensor(pool.ctx, t)) {
        EXPECT_EQ(t->data, nullptr);
    }
}

TEST(OpsLayerDeathTest, OneRecordLessDoesNotFit) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // A shortfall of 16 bytes, much less than a record, is enough to make an allocation fail.
    // HasSubstr compares literally; as a plain pattern the parentheses in the message would be
    // regex syntax.
    EXPECT_DEATH(
        {
            ExactPool      pool(kPoolBytes - 16);
            nabla_cgraph * g = nabla_new_graph(pool.ctx);
            (void) g;
            build_layer(pool.ctx);
        },
        testing::HasSubstr("NABLA_ASSERT(obj_new) failed"));
}

TEST(OpsLayer, GraphOrderUseCountsAndNames) {
    nabla_context * ctx = nabla_init({kPoolBytes + 4096, nullptr, true});
    nabla_cgraph *  g   = nabla_new_graph(ctx);
    Layer           L   = build_layer(ctx);

    // remember which tensors graph building has to name
    std::map<const nabla_tensor *, bool> unnamed;
    // This has to run before the expand, which fills in empty names and would erase the difference
    // between given and generated ones.
    for (nabla_tensor * t = nabla_get_first_tensor(ctx); t; t = nabla_get_next_tensor(ctx, t)) {
        unnamed[t] = t->name[0] == '\0';
    }

    nabla_graph_expand(g, L.out);
    // Fatal checks, because the loops below index want[] with the graph's own node count.
    ASSERT_EQ(g->n_nodes, kNodes);
    ASSERT_EQ(g->n_leafs, kLeafs);
    EXPECT_EQ(nabla_graph_node(g, -1), L.out);

    // depth first, sources left to right
    const nabla_op want[kNodes] = {
        NABLA_OP_RMS_NORM, NABLA_OP_MUL,     NABLA_OP_MUL_MAT, NABLA_OP_RESHAPE,  NABLA_OP_ROPE,
        NABLA_OP_PERMUTE,  NABLA_OP_MUL_MAT, NABLA_OP_RESHAPE, NABLA_OP_ROPE,     NABLA_OP_CPY,
        NABLA_OP_PERMUTE,  NABLA_OP_MUL_MAT, NABLA_OP_RESHAPE, NABLA_OP_CPY,      NABLA_OP_PERMUTE,
        NABLA_OP_FLASH_ATTN_EXT, NABLA_OP_RESHAPE, NABLA_OP_MUL_MAT, NABLA_OP_ADD, NABLA_OP_RMS_NORM,
        NABLA_OP_MUL,      NABLA_OP_MUL_MAT, NABLA_OP_GLU,     NABLA_OP_MUL_MAT,  NABLA_OP_ADD,
    };
    // Position of each node in the graph. Leafs are not entered, so sources without an operation
    // are skipped in the check below.
    std::map<const nabla_tensor *, int> index;
    for (int i = 0; i < g->n_nodes; ++i) {
        index[g->nodes[i]] = i;
    }
    for (int i = 0; i < g->n_nodes; ++i) {
        const nabla_tensor * n = g->nodes[i];
        SCOPED_TRACE(testing::Message() << "node " << i << " " << nabla_op_name(n->op));
        EXPECT_EQ(n->op, want[i]);
        EXPECT_TRUE(n->flags & NABLA_TENSOR_FLAG_COMPUTE);
        for (const nabla_tensor * s : n->src) {
            // The s != n test lets the casts pass, since they name themselves as a source and
            // cannot precede themselves.
            if (s && s != n && s->op != NABLA_OP_NONE) {
                // Without this check index[s] would insert a missing source as 0, and it would
                // pass for an early node.
                ASSERT_TRUE(index.count(s));
                EXPECT_LT(index[s], i) << "a node must follow its sources";
            }
        }
        if (unnamed[n]) {
            // The number is the graph position, not the creation order: the product with wk is
            // created sixth but becomes node_6, as the permute of q is visited before it.
            EXPECT_EQ(std::string(n->name), "node_" + std::to_string(i));
        }
    }
    for (int i = 0; i < g->n_leafs; ++i) {
        const nabla_tensor * l = g->leafs[i];
        EXPECT_EQ(l->op, NABLA_OP_NONE);
        EXPECT_FALSE(l->flags & NABLA_TENSOR_FLAG_COMPUTE);
        if (unnamed[l]) {
            // The named inp still takes up index 4, so no leaf_4 appears.
            EXPECT_EQ(std::string(l->name), "leaf_" + std::to_string(i));
        }
    }
    EXPECT_STREQ(L.inp->name, "inp");
    EXPECT_EQ(g->leafs[4], L.inp); // after w_down, w_gate_up, wo and wq
    // derived tensors keep the names they got from their sources
    EXPECT_STREQ(g->nodes[3]->name, " (reshaped)");

    // the flash-attention node carries its precision and the layer's parameters
    EXPECT_EQ(nabla_get_op_prec(L.fa), 10);

    // A use is one source slot that refers to the tensor, so the final output, which nothing
    // reads, has 0.
    EXPECT_EQ(use_count(g, L.inp), 2);        // first norm and the residual add
    EXPECT_EQ(use_count(g, L.cur_normed), 3); // q, k and v projections
    EXPECT_EQ(use_count(g, L.pos), 2);        // both ropes
    EXPECT_EQ(use_count(g, L.ffn_inp), 2);    // second norm and the residual add
    EXPECT_EQ(use_count(g, L.k_f16), 2);      // the permute and the cast's own destination slot
    EXPECT_EQ(use_count(g, L.fa), 1);
    EXPECT_EQ(use_count(g, L.out), 0);

    // a second expand finds everything visited
    std::vector<int32_t> counts(g->use_counts, g->use_counts + g->visited_hash_set.size);
    std::vector<nabla_tensor *> nodes(g->nodes, g->nodes + g->n_nodes);
    nabla_graph_expand(g, L.out);
    EXPECT_EQ(g->n_nodes, kNodes);
    EXPECT_EQ(g->n_leafs, kLeafs);
    EXPECT_EQ(std::vector<nabla_tensor *>(g->nodes, g->nodes + g->n_nodes), nodes);
    for (int i = 0; i < g->n_nodes; ++i) {
        const size_t slot = nabla_hash_find(&g->visited_hash_set, g->nodes[i]);
        EXPECT_EQ(g->use_counts[slot], counts[slot]);
    }
    nabla_free(ctx);
}
