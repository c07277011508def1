// Computation graphs: building by depth-first expansion, node order, leafs, use counts, default
// names, pool accounting, the visited hash set and the fusion check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "nabla.h"
#include "base/nabla-impl.h"
#include "abort-capture.h"
#include "nabla-test-util.h"

// Builds small graphs out of tensors in a private context per test, expands them, and checks what
// the graph then holds. Expansion walks from a result tensor down its src slots, puts op-less
// tensors into leafs and the rest into nodes after their sources, and records each visited tensor
// in a hash set. The slot a tensor gets in that set also indexes its use count and gradients,
// which is why the set is tested first. Later tests cover compute flags, capacity, graph ids and
// the rules for fusing nodes.
static_assert(sizeof(nabla_cgraph) == 96, "graph record (part of every graph's pool size)");
static_assert(sizeof(nabla_hash_set) == 24, "hash set record");

namespace {

using tarn_test::ctx_ptr;
using tarn_test::dup_node;

// With no_alloc left at true the tensors have shape and links but no data, so mem_size only has to
// cover the records of tensors and graphs.
ctx_ptr make_ctx(size_t mem_size, bool no_alloc = true) {
    return ctx_ptr(nabla_init({ mem_size, nullptr, no_alloc }));
}

// Objects are laid out one after another, so the end of the last one is the number of bytes used;
// an empty pool has no last object and gives 0.
size_t pool_used(const nabla_context * ctx) {
    return ctx->objects_end ? ctx->objects_end->offs + ctx->objects_end->size : 0;
}

// Returns -1 for a tensor the graph has never visited, which keeps it apart from 0, a visited
// tensor that no node uses.
int use_count(const nabla_cgraph * g, const nabla_tensor * t) {
    const size_t pos = nabla_hash_find(&g->visited_hash_set, t);
    // The find can also return the free slot where the key would go, so the used bit has to
    // confirm a hit. The full marker is tested first because it is no valid bit index.
    if (pos == NABLA_HASHSET_FULL || !nabla_bitset_get(g->visited_hash_set.used, pos)) {
        return -1;
    }
    return g->use_counts[pos];
}

int index_of(nabla_tensor * const * arr, int n, const nabla_tensor * t) {
    for (int i = 0; i < n; i++) {
        if (arr[i] == t) return i;
    }
    return -1;
}

} // namespace

TEST(HashSet, SizesFromThePrimeTable) {
    EXPECT_EQ(nabla_hash_size(4096), 4099u);
    EXPECT_EQ(nabla_hash_size(4099), 4099u);
    EXPECT_EQ(nabla_hash_size(4100), 8209u);
    EXPECT_EQ(nabla_hash_size(1), 2u);
    EXPECT_EQ(nabla_hash_size(0), 2u);
    // A size that is itself in the table is returned unchanged. 3000000000 on the next line only
    // goes up by one, to the next odd number, and not to about twice the previous entry.
    EXPECT_EQ(nabla_hash_size(2147483659ull), 2147483659ull);
    EXPECT_EQ(nabla_hash_size(3000000000ull), 3000000001ull);
}

// A key's first probe is its hash modulo the size, for sizes of the prime table and others.
TEST(HashSet, FirstProbeIsTheHashModuloTheSize) {
    ctx_ptr ctx = make_ctx(64 * 368);
    std::vector<nabla_tensor *> ts;
    for (int i = 0; i < 40; i++)
        ts.push_back(nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 1));
    for (size_t want : {2ull, 5ull, 9ull, 37ull, 1031ull, 65537ull, 1000003ull, 1048583ull}) {
        nabla_hash_set set = {};
        set.size = want;
        // With every used bit clear, the search stops at its first probe, so the position it
        // returns is that probe.
        std::vector<uint32_t> used(nabla_bitset_size(want), 0u);
        set.used = used.data();
        set.keys = nullptr;   // an empty set reads no key
        for (nabla_tensor * t : ts) {
            EXPECT_EQ(nabla_hash_find(&set, t), nabla_hash(t) % want) << want;
        }
    }
}

TEST(HashSet, FindInsertResetAndFull) {
    ctx_ptr ctx = make_ctx(16 * 368);
    std::vector<nabla_tensor *> ts;
    for (int i = 0; i < 5; i++) ts.push_back(nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 1));

    // The request for 4 is raised to 5, so the five keys below fill the table to the last slot.
    nabla_hash_set set = nabla_hash_set_new(4);
    ASSERT_EQ(set.size, 5u);
    for (nabla_tensor * t : ts) EXPECT_FALSE(nabla_hash_contains(&set, t));
    // A std::set drops repeats, so five distinct slots prove that keys whose first probes collide
    // were moved on and did not overwrite each other.
    std::set<size_t> slots;
    for (nabla_tensor * t : ts) slots.insert(nabla_hash_find_or_insert(&set, t));
    EXPECT_EQ(slots.size(), 5u);
    for (nabla_tensor * t : ts) EXPECT_TRUE(nabla_hash_contains(&set, t));
    // every slot is taken: an absent key probes all the way round
    nabla_tensor * other = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 1);
    EXPECT_EQ(nabla_hash_find(&set, other), NABLA_HASHSET_FULL);
    // a present key is found where it was put
    EXPECT_EQ(nabla_hash_find(&set, ts[3]), nabla_hash_find_or_insert(&set, ts[3]));

    nabla_hash_set_reset(&set);
    for (nabla_tensor * t : ts) EXPECT_FALSE(nabla_hash_contains(&set, t));
    nabla_hash_set_free(&set);
}

TEST(Graph, SizesAndOverheads) {
    EXPECT_EQ(nabla_graph_overhead(), nabla_graph_overhead_custom(2048, false));
    // record 96, nodes and leafs 2 x 16 x 8, use counts 37 x 4, keys 37 x 8 (at 504), 2 bit words
    EXPECT_EQ(nabla_graph_nbytes(16, false), 808u);
    // The hash set must hold nodes and leafs, 2 x 16 = 32 keys, and so gets 37 slots. The 808
    // bytes are rounded up to 816, and the object costs another 32.
    EXPECT_EQ(nabla_graph_overhead_custom(16, false), 32u + 816u);
    // Gradients add two pointer arrays with one entry per hash slot, not per node: 2 x 37 x 8 =
    // 592 bytes more.
    EXPECT_EQ(nabla_graph_nbytes(16, true), 808u + 2 * 37 * 8);

    // The pool has exactly the announced size, so a graph that took even one byte more than its
    // overhead would not fit.
    ctx_ptr ctx = make_ctx(nabla_graph_overhead_custom(1, false));
    nabla_cgraph * g = nabla_new_graph_custom(ctx.get(), 1, false);
    EXPECT_EQ(g->visited_hash_set.size, 2u);
    EXPECT_EQ(g->size, 1);
    EXPECT_EQ(g->grads, nullptr);
    EXPECT_EQ(pool_used(ctx.get()), nabla_graph_overhead_custom(1, false));

    ctx_ptr ctx2 = make_ctx(nabla_graph_overhead_custom(8, true));
    nabla_cgraph * g2 = nabla_new_graph_custom(ctx2.get(), 8, true);
    ASSERT_NE(g2->grads, nullptr);
    // The bound is the hash set's size and not the graph's, since both arrays are indexed by hash
    // slot. They must start out null.
    for (size_t i = 0; i < g2->visited_hash_set.size; i++) {
        EXPECT_EQ(g2->grads[i], nullptr);
        EXPECT_EQ(g2->grad_accs[i], nullptr);
    }
    // all arrays lie inside the object and do not overlap the record
    EXPECT_GE((char *) g2->nodes, (char *) g2 + sizeof(nabla_cgraph));
    EXPECT_LE((char *) (g2->visited_hash_set.used + 1), (char *) g2 + nabla_graph_nbytes(8, true));
}

// Views, reshapes, permutes, conts, a copy into a cache and a cast, built in a no-alloc context
// sized exactly from the documented per-object costs.
TEST(Graph, LayoutChainInNoAllocContext) {
    // Two plain tensors and ten ops. An op that created a helper tensor would break both the pool
    // size and the object count checked below.
    const int n_tensors = 12;
    const size_t graph_size = 16;
    const size_t mem = n_tensors * nabla_tensor_overhead() + nabla_graph_overhead_custom(graph_size, false);
    ctx_ptr ctx = make_ctx(mem);
    nabla_context * c = ctx.get();

    nabla_tensor * x     = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 8);   // unnamed: leaf_0
    nabla_tensor * cache = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 64, 32);  // unnamed: leaf_1
    nabla_set_input(x);

    nabla_tensor * k  = nabla_reshape_3d(c, x, 16, 4, 8);
    nabla_tensor * kp = nabla_permute(c, k, 0, 2, 1, 3);
    nabla_tensor * kc = nabla_cont(c, kp);
    nabla_tensor * kf = nabla_reshape_2d(c, kc, 64, 8);
    // Rows 4 to 11 of the cache: a row of 64 F16 values takes 128 bytes, so the view starts at
    // byte 512 and keeps the cache's row stride.
    nabla_tensor * kv = nabla_view_2d(c, cache, 64, 8, cache->nb[1], 4 * cache->nb[1]);
    nabla_tensor * cp = nabla_cpy(c, kf, kv);
    nabla_tensor * t  = nabla_transpose(c, x);
    nabla_tensor * tc = nabla_cont(c, t);
    nabla_tensor * ca = nabla_cast(c, tc, NABLA_TYPE_F16);
    nabla_tensor * d  = nabla_dup(c, ca);                                   // unnamed: node_9

    nabla_cgraph * g = nabla_new_graph_custom(c, graph_size, false);
    EXPECT_EQ(pool_used(c), mem);   // every byte accounted for
    // The graph already lies in the pool at this point, yet the count is 12: n_objects counts
    // tensors only.
    EXPECT_EQ(c->n_objects, n_tensors);

    // The three calls append to one graph. The first brings in k to cp, the second only t, tc and
    // ca, and the third only d, because everything below was visited before.
    nabla_graph_expand(g, cp);
    nabla_graph_expand(g, ca);
    nabla_graph_expand(g, d);

    // The sources of cp are walked in slot order: the whole chain under kf comes first, then kv.
    // That is also why x becomes a leaf before cache.
    nabla_tensor * const expected_nodes[] = { k, kp, kc, kf, kv, cp, t, tc, ca, d };
    ASSERT_EQ(g->n_nodes, 10);
    ASSERT_EQ(g->n_leafs, 2);
    for (int i = 0; i < g->n_nodes; i++) {
        EXPECT_EQ(g->nodes[i], expected_nodes[i]) << "node " << i << " is " << g->nodes[i]->name;
    }
    EXPECT_EQ(g->leafs[0], x);
    EXPECT_EQ(g->leafs[1], cache);

    // every node comes after all of its sources; every node is marked for compute
    for (int i = 0; i < g->n_nodes; i++) {
        nabla_tensor * n = g->nodes[i];
        EXPECT_TRUE(n->flags & NABLA_TENSOR_FLAG_COMPUTE) << n->name;
        for (nabla_tensor * s : n->src) {
            // The cast lists itself as a source, and a node cannot come before itself, so that
            // link is skipped.
            if (!s || s == n) continue;
            const int si = index_of(g->nodes, g->n_nodes, s);
            if (si < 0) {
                EXPECT_GE(index_of(g->leafs, g->n_leafs, s), 0) << s->name;
            } else {
                EXPECT_LT(si, i) << s->name << " before " << n->name;
            }
        }
    }
    EXPECT_FALSE(x->flags & NABLA_TENSOR_FLAG_COMPUTE);

    // names: default ones for unnamed tensors, derived ones for the rest
    EXPECT_STREQ(x->name, "leaf_0");
    EXPECT_STREQ(cache->name, "leaf_1");
    // The number in a default name is the position in its own array: d is the tenth node, and
    // leafs are numbered separately.
    EXPECT_STREQ(d->name, "node_9");
    EXPECT_STREQ(k->name, " (reshaped)");        // named from x before x had a name
    // Derived names are fixed when the op is built. The unnamed cache gives kv the name " (view)",
    // and the copy appends the full name of kf in brackets.
    EXPECT_STREQ(cp->name, " (view) (copy of  (reshaped) (permuted) (cont) (reshaped))");
    EXPECT_STREQ(ca->name, " (transposed) (cont) (copy)");
    EXPECT_EQ(nabla_graph_get_tensor(g, "leaf_1"), cache);
    EXPECT_EQ(nabla_graph_get_tensor(g, "node_9"), d);
    EXPECT_EQ(nabla_graph_get_tensor(g, "missing"), nullptr);

    // use counts: references from nodes of this graph; the cast refers to itself once
    EXPECT_EQ(use_count(g, x), 2);
    EXPECT_EQ(use_count(g, cache), 1);
    EXPECT_EQ(use_count(g, k), 1);
    EXPECT_EQ(use_count(g, kv), 1);
    EXPECT_EQ(use_count(g, cp), 0);
    EXPECT_EQ(use_count(g, ca), 2);
    EXPECT_EQ(use_count(g, d), 0);

    // a second expansion adds nothing and changes no count
    std::vector<int> counts_before;
    for (int i = 0; i < g->n_nodes; i++) counts_before.push_back(use_count(g, g->nodes[i]));
    nabla_graph_expand(g, cp);
    nabla_graph_expand(g, d);
    EXPECT_EQ(g->n_nodes, 10);
    EXPECT_EQ(g->n_leafs, 2);
    for (int i = 0; i < g->n_nodes; i++) EXPECT_EQ(use_count(g, g->nodes[i]), counts_before[i]);
    EXPECT_EQ(use_count(g, x), 2);

    // the cache view shares the cache's (absent) data at the right offset
    EXPECT_EQ(cp->view_src, cache);
    EXPECT_EQ(cp->view_offs, 4 * cache->nb[1]);
    EXPECT_EQ(kv->op_params[0], (int32_t) (4 * cache->nb[1]));

    // node access
    EXPECT_EQ(nabla_graph_node(g, -1), d);
    EXPECT_EQ(nabla_graph_node(g, 0), k);
    EXPECT_EQ(nabla_graph_node(g, -10), k);
    EXPECT_EQ(nabla_graph_n_nodes(g), 10);

    // a view of nodes 2..5 shares the arrays
    nabla_cgraph v = nabla_graph_view(g, 2, 6);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_nodes, 4);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes[0], kc);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.use_counts, g->use_counts);
    EXPECT_EQ(v.uid, 0);
    // Both users of x, k at 0 and t at 6, lie outside the view, and the count is still 2: a view
    // reports uses in the whole graph.
    EXPECT_EQ(use_count(&v, x), 2);
}

TEST(Graph, AddOfTwoConstants) {
    ctx_ptr ctx = make_ctx(1 << 20);
    nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    nabla_tensor * c = dup_node(ctx.get(), NABLA_OP_ADD, a, b);
    nabla_cgraph * g = nabla_new_graph(ctx.get());
    nabla_graph_expand(g, c);
    ASSERT_EQ(g->n_leafs, 2);
    ASSERT_EQ(g->n_nodes, 1);
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");
    nabla_graph_expand(g, c);
    EXPECT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->n_nodes, 1);
    EXPECT_EQ(use_count(g, a), 1);
    EXPECT_EQ(use_count(g, b), 1);

    // x = y * y counts y twice
    nabla_tensor * y = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    nabla_tensor * x = dup_node(ctx.get(), NABLA_OP_MUL, y, y);
    nabla_graph_expand(g, x);
    EXPECT_EQ(use_count(g, y), 2);
    EXPECT_EQ(g->nodes[1], x);
}

TEST(Graph, RightToLeftOrderChangesOrderNotSet) {
    for (int order = 0; order < 2; order++) {
        ctx_ptr ctx = make_ctx(1 << 20);
        nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
        nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
        nabla_tensor * na = dup_node(ctx.get(), NABLA_OP_SQR, a);
        nabla_tensor * nb = dup_node(ctx.get(), NABLA_OP_SQRT, b);
        nabla_tensor * c = dup_node(ctx.get(), NABLA_OP_ADD, na, nb);
        // Walked from the right, slot 9 makes a the first leaf, although nb in slot 1 would
        // otherwise have led to b first. It also gives a its second use, next to the one from na.
        c->src[9] = a;   // the last slot is visited first right to left
        nabla_cgraph * g = nabla_new_graph(ctx.get());
        // The order steers the walk itself, so it must be set before the expansion.
        g->order = (nabla_cgraph_eval_order) order;
        nabla_graph_expand(g, c);
        ASSERT_EQ(g->n_nodes, 3);
        ASSERT_EQ(g->n_leafs, 2);
        if (order == NABLA_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) {
            EXPECT_EQ(g->leafs[0], a);
            EXPECT_EQ(g->nodes[0], na);
            EXPECT_EQ(g->nodes[1], nb);
        } else {
            EXPECT_EQ(g->leafs[0], a);   // via slot 9
            EXPECT_EQ(g->leafs[1], b);
            EXPECT_EQ(g->nodes[0], nb);
            EXPECT_EQ(g->nodes[1], na);
        }
        EXPECT_EQ(g->nodes[2], c);
        EXPECT_EQ(use_count(g, a), 2);
    }
}

TEST(Graph, LaterComputeRequestReachesAncestors) {
    ctx_ptr ctx = make_ctx(1 << 20);
    nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    nabla_tensor * n1 = dup_node(ctx.get(), NABLA_OP_SQR, a);
    nabla_tensor * n2 = dup_node(ctx.get(), NABLA_OP_SQRT, n1);
    nabla_cgraph * g = nabla_new_graph(ctx.get());
    nabla_graph_expand_no_compute(g, n2);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_FALSE(n1->flags & NABLA_TENSOR_FLAG_COMPUTE);
    EXPECT_FALSE(n2->flags & NABLA_TENSOR_FLAG_COMPUTE);
    // Both nodes are already in the visited set, so the walk may not simply stop at a known node:
    // it has to pass the compute flag down to n1, without adding nodes or counting uses again.
    nabla_graph_expand(g, n2);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_TRUE(n1->flags & NABLA_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(n2->flags & NABLA_TENSOR_FLAG_COMPUTE);
    EXPECT_EQ(use_count(g, n1), 1);
}

TEST(Graph, ExpandSelectMarksOnlyTheChosenTensor) {
    ctx_ptr ctx = make_ctx(1 << 20);
    nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    nabla_tensor * n1 = dup_node(ctx.get(), NABLA_OP_SQR, a);
    nabla_tensor * n2 = dup_node(ctx.get(), NABLA_OP_SQRT, a);
    nabla_tensor * list[2] = { n1, n2 };
    nabla_cgraph * g = nabla_new_graph(ctx.get());
    // Every tensor in the list is added to the graph, but only the one at index 1 is marked for
    // compute and returned.
    EXPECT_EQ(nabla_graph_expand_select(g, list, 2, 1), n2);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_FALSE(n1->flags & NABLA_TENSOR_FLAG_COMPUTE);
    EXPECT_TRUE(n2->flags & NABLA_TENSOR_FLAG_COMPUTE);
}

TEST(Graph, ParamTensorIsANode) {
    ctx_ptr ctx = make_ctx(1 << 20);
    nabla_tensor * w = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
    // Without this flag w would be a leaf, as it has no op. It must be set before the expansion,
    // which decides between node and leaf.
    w->flags |= NABLA_TENSOR_FLAG_PARAM;
    nabla_tensor * n = dup_node(ctx.get(), NABLA_OP_SQR, w);
    nabla_cgraph * g = nabla_new_graph(ctx.get());
    nabla_graph_expand(g, n);
    EXPECT_EQ(g->n_leafs, 0);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], w);
    EXPECT_STREQ(w->name, "node_0");
    EXPECT_FALSE(w->flags & NABLA_TENSOR_FLAG_COMPUTE);   // op NONE is never computed
}

TEST(Graph, FullCapacityOfNodesAndLeafs) {
    const int size = NABLA_DEFAULT_GRAPH_SIZE;
    // The test creates 2048 leafs, 2048 chain nodes and one node too many, 4097 tensors in all, so
    // the pool does not run out before the graph does.
    ctx_ptr ctx = make_ctx((2 * size + 2) * nabla_tensor_overhead() + nabla_graph_overhead());
    nabla_context * c = ctx.get();
    nabla_cgraph * g = nabla_new_graph(c);
    nabla_tensor * prev = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1);   // leaf 0
    nabla_tensor * first = prev;
    for (int i = 0; i < size; i++) {
        // The first op gets no second source because prev is already leaf 0. One more leaf here
        // would make 2049 and exceed the graph's leafs.
        nabla_tensor * leaf = i == 0 ? nullptr : nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1);
        prev = dup_node(c, NABLA_OP_ADD, prev, leaf);
    }
    (void) first;
    nabla_graph_expand(g, prev);
    EXPECT_EQ(g->n_nodes, size);
    EXPECT_EQ(g->n_leafs, size);
    EXPECT_STREQ(g->nodes[size - 1]->name, "node_2047");

    nabla_tensor * one_more = dup_node(c, NABLA_OP_SQR, prev);
    // Everything under one_more is already in the graph, so it is the single node that finds no
    // room. The report must name the node limit, which rules out an abort for some other reason.
    const tarn_test::abort_result r = tarn_test::run_expect_abort([&] { nabla_graph_expand(g, one_more); });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(tarn_test::is_fatal_report(r.err, "NABLA_ASSERT(cgraph->n_nodes < cgraph->size) failed")) << r.err;
}

TEST(Graph, UidsAreUniqueAcrossThreads) {
    const int64_t first = nabla_graph_next_uid();
    EXPECT_GE(first, 1);
    std::vector<int64_t> ids(4 * 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop goes on changing it. Each thread writes its own
        // block of 1000 entries, so the vector needs no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++) ids[t * 1000 + i] = nabla_graph_next_uid();
        });
    }
    for (auto & th : threads) th.join();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // Having no duplicates among 4000 ids that run from first + 1 to first + 4000 means that none
    // was skipped either. This holds only while nothing else draws ids.
    EXPECT_EQ(ids.front(), first + 1);
    EXPECT_EQ(ids.back(), first + 4000);
}

TEST(Graph, FusionCheck) {
    ctx_ptr ctx = make_ctx(1 << 20);
    nabla_context * c = ctx.get();
    nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8);
    nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8);
    nabla_tensor * n0 = dup_node(c, NABLA_OP_MUL, a, b);      // 0
    nabla_tensor * n1 = dup_node(c, NABLA_OP_ADD, n0, b);     // 1
    nabla_tensor * n2 = dup_node(c, NABLA_OP_SQR, n1);        // 2
    nabla_tensor * n3 = dup_node(c, NABLA_OP_ADD, n0, n2);    // 3: a second use of n0
    nabla_tensor * v  = nabla_view_1d(c, a, 4, 0);        // 4: view of a leaf without buffer
    nabla_tensor * n5 = dup_node(c, NABLA_OP_SQRT, v);        // 5
    nabla_cgraph * g = nabla_new_graph(c);
    nabla_graph_expand(g, n3);
    nabla_graph_expand(g, n5);
    ASSERT_EQ(g->n_nodes, 6);
    ASSERT_EQ(g->nodes[4], v);

    // Outputs are given as node indices in the graph, like the entries of idx, and not as
    // positions within the group.
    const int out2[] = { 2 };
    const int out3[] = { 3 };
    {
        // n1 -> n2: n1 is used only by n2
        const int idx[] = { 1, 2 };
        const nabla_op ops[] = { NABLA_OP_ADD, NABLA_OP_SQR };
        EXPECT_TRUE(nabla_can_fuse_subgraph(g, idx, 2, ops, out2, 1));
        const nabla_op wrong[] = { NABLA_OP_MUL, NABLA_OP_SQR };
        EXPECT_FALSE(nabla_can_fuse_subgraph(g, idx, 2, wrong, out2, 1));
        // An intermediate marked as output is wanted outside the group, so it may not disappear
        // into a fusion. Each flag is put back before the next check, so that every refusal has a
        // single cause.
        n1->flags |= NABLA_TENSOR_FLAG_OUTPUT;
        EXPECT_FALSE(nabla_can_fuse_subgraph(g, idx, 2, ops, out2, 1));
        n1->flags &= ~NABLA_TENSOR_FLAG_OUTPUT;
        n1->flags &= ~NABLA_TENSOR_FLAG_COMPUTE;
        EXPECT_FALSE(nabla_can_fuse_subgraph(g, idx, 2, ops, out2, 1));
        n1->flags |= NABLA_TENSOR_FLAG_COMPUTE;
    }
    {
        // n0 -> n1: n0 is also used by n3, outside the group
        const int idx[] = { 0, 1 };
        const nabla_op ops[] = { NABLA_OP_MUL, NABLA_OP_ADD };
        const int out1[] = { 1 };
        // n0 has two uses and the group contains only one of them, so its value would still be
        // needed after the fusion.
        EXPECT_FALSE(nabla_can_fuse_subgraph(g, idx, 2, ops, out1, 1));
        // ... unless n0 is itself an output of the fused group
        const int out01[] = { 0, 1 };
        EXPECT_TRUE(nabla_can_fuse_subgraph(g, idx, 2, ops, out01, 2));
    }
    {
        // n0 -> n1 -> n2 -> n3 covers every use of n0
        const int idx[] = { 0, 1, 2, 3 };
        const nabla_op ops[] = { NABLA_OP_MUL, NABLA_OP_ADD, NABLA_OP_SQR, NABLA_OP_ADD };
        // Both users of n0, n1 and n3, are now inside the group, so its two uses are fully
        // accounted for.
        EXPECT_TRUE(nabla_can_fuse_subgraph(g, idx, 4, ops, out3, 1));
        const int bad_idx[] = { 0, 1, 2, 6 };   // index beyond the graph
        EXPECT_FALSE(nabla_can_fuse_subgraph(g, bad_idx, 4, ops, out3, 1));
    }
    {
        // an intermediate viewing memory that is neither in the group nor weights
        const int idx[] = { 4, 5 };
        const nabla_op ops[] = { NABLA_OP_VIEW, NABLA_OP_SQRT };
        const int out5[] = { 5 };
        // The ops match and v is used only by n5, so the refusal can come only from the memory v
        // looks into.
        EXPECT_FALSE(nabla_can_fuse_subgraph(g, idx, 2, ops, out5, 1));
    }
}
