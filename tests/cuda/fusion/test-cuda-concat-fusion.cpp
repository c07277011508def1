// The two fusions that start at a CONCAT, without a GPU, on graphs built with the tensor library:
// the loop-control block (its shapes, views among its nodes, in-place output, the reject reasons
// and their statistics) and the concat-store (views before the copy, the window, the reject codes
// and the per-process limit of their lines).
#include "cuda-fusion-test-graph.h"
#include "cuda-test-support.h"
#include "fusion/cuda-concat-fusion.h"
#include "fusion/cuda-fusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kind = nabla_cuda_fusion_kind;

// Collects the warning lines logged while an object of this type lives. The constructor saves the
// installed callback and its user pointer before putting its own in place, and the destructor
// restores both, so keep it in the scope of the calls it observes. Lines of other levels are
// dropped, not passed on to the old callback.
struct log_lines {
    std::vector<std::string> warn;
    nabla_log_callback old_cb = nullptr;
    void * old_user = nullptr;
    log_lines() {
        nabla_log_get(&old_cb, &old_user);
        nabla_log_set(&log_lines::cb, this);
    }
    ~log_lines() { nabla_log_set(old_cb, old_user); }
    static void cb(nabla_log_level level, const char * t, void * ud) {
        if (level == NABLA_LOG_LEVEL_WARN) {
            ((log_lines *) ud)->warn.push_back(t);
        }
    }
};

// Shared base of both block builders. Nodes get their graph position when they are expanded, so
// the order of the expand calls in the builders decides what lies inside a run.
struct graph : tarn_test::fusion_graph {
    graph() : fusion_graph(32) {}
    nabla_tensor * f32(int64_t n0, int64_t n1 = 1) { return nabla_new_tensor_2d(c(), NABLA_TYPE_F32, n0, n1); }
    // Makes a computed input rather than a leaf. It is expanded at once so that its SCALE stands
    // ahead of the concatenation; expanded later with the output, it would land among the run's
    // nodes and break the op sequence.
    nabla_tensor * act(int64_t n0, int64_t n1) {
        nabla_tensor * t = nabla_scale(c(), f32(n0, n1), 1.0f);
        nabla_graph_expand(g, t);
        return t;
    }
    // A node outside the run between its nodes: a view of a leaf, or a computing node.
    void extra(bool view) {
        // The leaf belongs to no block, so the new node has no data link to the run and only takes
        // up a position at the current end of the graph.
        nabla_tensor * leaf = f32(8);
        nabla_graph_expand(g, view ? nabla_view_1d(c(), leaf, 4, 0) : nabla_scale(c(), leaf, 2.0f));
    }
};

// ---------------------------------------------------------------------------------------------
// loop control
// ---------------------------------------------------------------------------------------------

struct loop_recipe {
    // F is the width of each input, G the token count and H the hidden size. With the defaults the
    // concatenation is 128 x 4, w1 brings it to 32 x 4, and w2 and w3 each bring that back to 64 x
    // 4.
    int64_t F = 64, G = 4, H = 32;
    int extras_after_p1 = 0;   // nodes outside the run after the first product
    bool extra_is_view = true;
    uintptr_t t_at = 0, out_at = 0;   // fake addresses of t and the output (0: none)
    const char * w1_name = "blk.0.loop_down.weight";
    bool sigmoid_gate = false;   // the first gate's UNARY a sigmoid in place of tanh
};

// Builds out = (t - tanh(w2 h) * t) + tanh(w3 h) * u with h = w1 * concat(a, b). The operand order
// matters as much as the arithmetic, since the matcher checks how the nodes are wired as well as
// their ops.
struct loop_block : graph {
    nabla_tensor *t, *u, *a, *b, *w1, *w2, *w3, *C, *out;

    explicit loop_block(const loop_recipe & r) {
        t = act(r.F, r.G);
        u = act(r.F, r.G);
        a = act(r.F, r.G);
        b = act(r.F, r.G);
        w1 = f32(2 * r.F, r.H);
        nabla_set_name(w1, r.w1_name);
        w2 = f32(r.H, r.F);
        w3 = f32(r.H, r.F);
        C = nabla_concat(c(), a, b, 0);
        nabla_tensor * h = nabla_mul_mat(c(), w1, C);
        // Expanding h here puts the concatenation and the first product into the graph before the
        // extra nodes, which then fall between the first product and the rest of the block.
        nabla_graph_expand(g, h);
        for (int k = 0; k < r.extras_after_p1; ++k) {
            extra(r.extra_is_view);
        }
        nabla_tensor * p2 = nabla_mul_mat(c(), w2, h);
        nabla_tensor * keep =
            nabla_sub(c(), t, nabla_mul(c(), r.sigmoid_gate ? nabla_sigmoid(c(), p2) : nabla_tanh(c(), p2), t));
        out = nabla_add(c(), keep, nabla_mul(c(), nabla_tanh(c(), nabla_mul_mat(c(), w3, h)), u));
        // The context has no memory behind it, so the overlap cases need made-up addresses. In the
        // default shape t covers 64 * 4 floats, 1024 bytes: an output at the same address lies
        // exactly over it, one 8 bytes further on overlaps it only in part.
        if (r.t_at != 0) {
            tarn_test::fake_data(t, r.t_at);
        }
        if (r.out_at != 0) {
            tarn_test::fake_data(out, r.out_at);
        }
        nabla_graph_expand(g, out);
    }

    // Calls the matcher directly, past the environment's switches. The result is the number of
    // nodes the run takes after the concatenation, or 0 with a reason when it is rejected.
    int match(const char ** reason, const nabla_cuda_concat_diag & diag = {},
              const nabla_cuda_mm_family_tests & families = nabla_cuda_mm_family_tests_get()) {
        nabla_cuda_loop_ctrl_run run;
        return nabla_cuda_loop_ctrl_match(g, at(C), dev, families, diag, &run, reason);
    }
};

TEST(CudaConcatFusion, LoopControl) {
    struct row {
        const char * name;
        std::function<void(loop_recipe &)> recipe;
        const char * reason;   // null: fused
    };
    // Most rows change one property of the default block, and several come in pairs on either side
    // of a limit: 8 tokens fuse and 9 do not, a hidden size of 64 fuses and 66 does not.
    const row rows[] = {
        {"8 tokens", [](loop_recipe & r) { r.G = 8; }, nullptr},
        {"9 tokens", [](loop_recipe & r) { r.G = 9; }, "shape"},
        {"hidden size of two warps", [](loop_recipe & r) { r.H = 64; }, nullptr},
        {"hidden size of two warps and two", [](loop_recipe & r) { r.H = 66; }, "shape"},
        {"odd width", [](loop_recipe & r) { r.F = 63; }, "shape"},
        {"views among the nodes", [](loop_recipe & r) { r.extras_after_p1 = 2; }, nullptr},
        {"another node among them", [](loop_recipe & r) { r.extras_after_p1 = 1, r.extra_is_view = false; },
         "op sequence"},
        {"output in place over t", [](loop_recipe & r) { r.t_at = 0x100000, r.out_at = 0x100000; }, nullptr},
        {"output over part of t", [](loop_recipe & r) { r.t_at = 0x100000, r.out_at = 0x100008; }, "memory ranges"},
        {"a sigmoid gate", [](loop_recipe & r) { r.sigmoid_gate = true; }, "structure"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        loop_recipe recipe;
        r.recipe(recipe);
        loop_block g(recipe);
        // Starts out non-null so that the null check below proves the matcher cleared it on
        // success.
        const char * reason = "unset";
        const int n = g.match(&reason);
        if (r.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << reason;
            // The plain block has nine nodes after the concatenation. Views inside the run are
            // counted too, so the row with two views expects eleven; a caller that skips n nodes
            // thus passes over them as well.
            EXPECT_EQ(n, g.at(g.out) - g.at(g.C));
            // The general entry point must find the same run as the direct call and hand over the
            // block's own tensors.
            const nabla_cuda_fusion_match m = nabla_cuda_fusion_match_at(g.g, g.at(g.C), g.env);
            ASSERT_EQ(m.kind, kind::loop_ctrl);
            EXPECT_EQ(m.n_fused, n);
            const nabla_cuda_loop_ctrl_run & lc = m.loop_ctrl;
            EXPECT_EQ(lc.t, g.t);
            EXPECT_EQ(lc.u, g.u);
            EXPECT_EQ(lc.a, g.a);
            EXPECT_EQ(lc.b, g.b);
            EXPECT_EQ(lc.w1, g.w1);
            EXPECT_EQ(lc.w2, g.w2);
            EXPECT_EQ(lc.w3, g.w3);
            EXPECT_EQ(lc.out, g.out);
            // Only this row's block is affected, as each row builds a new one. The check excludes
            // just the loop-control kind and leaves open what else may match.
            g.env.switches.loop_ctrl = false;
            EXPECT_NE(nabla_cuda_fusion_match_at(g.g, g.at(g.C), g.env).kind, kind::loop_ctrl);
        } else {
            ASSERT_NE(reason, nullptr);
            EXPECT_STREQ(reason, r.reason);
            EXPECT_EQ(n, 0);
        }
    }
}

// Replacements for the family decision on the float vector path, with a fixed answer whatever the
// tensor, so the test does not depend on the real decision.
bool no_float_vector(const nabla_tensor *, int, int, int64_t) { return false; }
bool float_vector(const nabla_tensor *, int, int, int64_t) { return true; }

TEST(CudaConcatFusion, LoopControlExactWidth) {
    // with the exact switch a block fuses only where the float vector path takes all three products
    loop_block g(loop_recipe{});
    nabla_cuda_concat_diag exact;
    exact.loop_ctrl_exact = true;
    nabla_cuda_mm_family_tests families = nabla_cuda_mm_family_tests_get();
    families.mmvf = no_float_vector;
    const char * reason = nullptr;
    // Without the exact switch the refused vector path does not matter and the block still fuses;
    // the same families with the switch on reject it.
    EXPECT_EQ(g.match(&reason, {}, families), g.at(g.out) - g.at(g.C));
    EXPECT_EQ(g.match(&reason, exact, families), 0);
    EXPECT_STREQ(reason, "exact width");
    families.mmvf = float_vector;
    EXPECT_EQ(g.match(&reason, exact, families), g.at(g.out) - g.at(g.C));
}

TEST(CudaConcatFusion, LoopControlStatistics) {
    // every 4096th count makes the line of all keys in ascending order
    nabla_cuda_loop_ctrl_stats stats;
    // The loop makes 4094 silent counts, 2047 for odd k and 2047 for even k. The count after it is
    // already included in the line it returns, hence the "uses T=1: 1".
    for (int k = 1; k < 4095; ++k) {
        ASSERT_EQ(stats.count(k % 2 ? "shape T=9" : "fused T=4"), "") << k;
    }
    EXPECT_EQ(stats.count("uses T=1"), "fused T=4: 2047; shape T=9: 2047; uses T=1: 1; ");
    EXPECT_EQ(stats.count("uses T=1"), "");

    // through the match: a 12-token block is counted under T=9, only with the debug switch, and
    // only for blocks named as loop-control weights
    nabla_cuda_concat_diag debug;
    debug.loop_ctrl_debug = true;
    loop_recipe recipe;
    recipe.G = 12;
    loop_block g(recipe);
    loop_recipe other = recipe;
    other.w1_name = "blk.0.ffn_down.weight";
    loop_block h(other);
    const char * reason = nullptr;
    // Reads the process-wide counts; a key that was never counted reads as 0.
    auto shape_count = [] {
        const auto counts = nabla_cuda_loop_ctrl_stats_get().counts();
        auto it = counts.find("shape T=9");
        return it == counts.end() ? (uint64_t) 0 : it->second;
    };
    // The counts outlive a single test, so the checks compare with this starting value instead of
    // a fixed number.
    const uint64_t before = shape_count();
    EXPECT_EQ(g.match(&reason), 0);
    EXPECT_EQ(shape_count(), before);
    EXPECT_EQ(h.match(&reason, debug), 0);
    EXPECT_EQ(shape_count(), before);
    EXPECT_EQ(g.match(&reason, debug), 0);
    EXPECT_STREQ(reason, "shape");
    EXPECT_EQ(shape_count(), before + 1);

    // the process-wide line goes to the log at warning level, once in 4096 counts
    log_lines log;
    // Each call adds one count. With one line per 4096 counts, 4096 calls in a row produce exactly
    // one line wherever the counter stood before.
    for (int k = 0; k < 4096; ++k) {
        g.match(&reason, debug);
    }
    ASSERT_EQ(log.warn.size(), 1u);
    EXPECT_EQ(log.warn[0].rfind("operator (): ", 0), 0u) << log.warn[0];
    EXPECT_NE(log.warn[0].find("shape T=9: "), std::string::npos) << log.warn[0];
    EXPECT_EQ(log.warn[0].back(), '\n');
}

TEST(CudaConcatFusion, DiagnosticSwitchesParse) {
    // Null, zero and text without a number leave a switch off; the non-zero numbers tried below, a
    // negative one included, turn it on.
    const nabla_cuda_concat_diag none = nabla_cuda_concat_diag_parse(nullptr, "0", "x");
    EXPECT_FALSE(none.loop_ctrl_debug);
    EXPECT_FALSE(none.loop_ctrl_exact);
    EXPECT_FALSE(none.concat_store_debug);
    const nabla_cuda_concat_diag all = nabla_cuda_concat_diag_parse("1", "2", "-1");
    EXPECT_TRUE(all.loop_ctrl_debug);
    EXPECT_TRUE(all.loop_ctrl_exact);
    EXPECT_TRUE(all.concat_store_debug);
}

// ---------------------------------------------------------------------------------------------
// concat-store
// ---------------------------------------------------------------------------------------------

struct store_recipe {
    // The window's own view comes on top of these, so a value of 3 puts four views ahead of the
    // copy.
    int views_before_copy = 0;   // leaf views between the concatenation and its window
    int64_t offset = 2;
    int64_t width = 5;
    int64_t shift_window = 0;   // floats the window's view offset is moved by after it is made
};

// Joins rows of 4 and 6 floats into rows of 10, then copies a window of each row to a leaf. The
// default window, offset 2 and width 5, takes floats 2 to 6 and so spans both sources.
struct store_block : graph {
    nabla_tensor *s0, *s1, *C, *window, *copy;

    explicit store_block(const store_recipe & r) {
        s0 = act(4, 3);
        s1 = act(6, 3);
        C = nabla_concat(c(), s0, s1, 0);
        nabla_set_name(C, "kv_cat");
        // Expanded before the extra views so that they come after the concatenation and before the
        // window.
        nabla_graph_expand(g, C);
        for (int k = 0; k < r.views_before_copy; ++k) {
            extra(true);
        }
        window = nabla_view_2d(c(), C, r.width, 3, C->nb[1], r.offset * sizeof(float));
        // Changed on the finished view, so the view builder only sees the recipe's original
        // offset. Offset 5 with width 5 ends at float 9, the last of the row; a shift of 1 moves
        // the end to float 10, outside it.
        window->view_offs += r.shift_window * sizeof(float);
        copy = nabla_cpy(c(), window, f32(r.width, 3));
        nabla_graph_expand(g, copy);
    }

    int match(int * code, const nabla_cuda_concat_diag & diag = {}) {
        nabla_cuda_concat_store_run run;
        return nabla_cuda_concat_store_match(g, at(C), diag, &run, code);
    }
};

TEST(CudaConcatFusion, ConcatStore) {
    struct row {
        const char * name;
        std::function<void(store_recipe &)> recipe;
        int code;   // 0: fused
    };
    const row rows[] = {
        {"copy right after its window", [](store_recipe &) {}, 0},
        {"copy after four views", [](store_recipe & r) { r.views_before_copy = 3; }, 0},
        {"copy after five views", [](store_recipe & r) { r.views_before_copy = 4; }, 5009},
        {"window to the row's end", [](store_recipe & r) { r.offset = 5; }, 0},
        {"window past the row", [](store_recipe & r) { r.offset = 5, r.shift_window = 1; }, 5024},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        store_recipe recipe;
        r.recipe(recipe);
        store_block g(recipe);
        // Neither 0 nor a reject code, so a matcher that leaves the code unwritten fails the
        // check.
        int code = -1;
        const int n = g.match(&code);
        EXPECT_EQ(code, r.code);
        if (r.code != 0) {
            EXPECT_EQ(n, 0);
            continue;
        }
        // Two for the plain block, the window and the copy, and five with three extra views.
        EXPECT_EQ(n, g.at(g.copy) - g.at(g.C));
        const nabla_cuda_fusion_match m = nabla_cuda_fusion_match_at(g.g, g.at(g.C), g.env);
        ASSERT_EQ(m.kind, kind::concat_store);
        EXPECT_EQ(m.n_fused, n);
        EXPECT_EQ(m.concat_store.concat, g.C);
        EXPECT_EQ(m.concat_store.offset, recipe.offset);
        EXPECT_EQ(m.concat_store.width, recipe.width);
        EXPECT_EQ(m.concat_store.copy, g.copy);
        g.env.switches.concat_store = false;
        EXPECT_EQ(nabla_cuda_fusion_match_at(g.g, g.at(g.C), g.env).kind, kind::none);
    }
}

TEST(CudaConcatFusion, ConcatStoreRejectLines) {
    nabla_cuda_concat_diag debug;
    debug.concat_store_debug = true;
    store_recipe recipe;
    recipe.views_before_copy = 4;
    store_block g(recipe);
    int code = 0;
    // without the switch nothing is printed
    const int before = nabla_cuda_concat_store_lines_printed();
    testing::internal::CaptureStderr();
    g.match(&code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(nabla_cuda_concat_store_lines_printed(), before);

    testing::internal::CaptureStderr();
    // Thirty rejects exceed the limit from any starting count, so the total must stop at 24 and
    // this capture holds only the remainder.
    for (int k = 0; k < 30; ++k) {
        g.match(&code, debug);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nabla_cuda_concat_store_lines_printed(), 24);
    std::istringstream in(err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), (size_t) (24 - before));
    EXPECT_EQ(lines[0].rfind("concat_store: reject at line 5009, concat kv_cat ne 10 3 1: VIEW(", 0), 0u) << lines[0];
    // the five nodes after the concatenation (all views here), by op and name
    size_t ops = 0;
    // Counts the listed views by their op name in capitals; the "(view)" in the window's name does
    // not match. Four extra views and the window make five, and the copy, the sixth node, is not
    // listed.
    for (size_t p = lines[0].find(" VIEW("); p != std::string::npos; p = lines[0].find(" VIEW(", p + 1)) {
        ++ops;
    }
    EXPECT_EQ(ops, 5u) << lines[0];
    EXPECT_NE(lines[0].find(" VIEW(kv_cat (view))"), std::string::npos) << lines[0];
}

}   // namespace
