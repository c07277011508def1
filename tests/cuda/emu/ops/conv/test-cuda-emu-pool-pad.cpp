// Pooling, the paddings and roll on the emulator against the CPU backend: POOL_2D on the per-thread
// kernel and the per-warp one (windows of 32 cells and more), maximum and average, with padding
// that clips windows; POOL_1D per element and per row (the row kernel's three block sizes); PAD with
// zeros and wrapping around (a leading pad longer than the source), over strided rows;
// PAD_REFLECT_1D over rows of several 256-wide tiles; ROLL with shifts either way over strided
// rows. Each through its planner and launcher.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "ops/conv/cuda-pad-roll.h"
#include "ops/conv/cuda-pool-pad.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// The plan's variant of a node, and the entry's launch.
std::string pool_pad_variant(const nabla_tensor * node) {
    // The strings come from the same planners that pool_pad_launch calls again for itself, so the
    // variant checked is the variant run only while both functions hand a planner the same
    // arguments.
    switch (node->op) {
        case NABLA_OP_POOL_2D: return nabla_cuda_plan_pool_2d(node).warp ? "warp" : "thread";
        case NABLA_OP_POOL_1D: {
            const nabla_cuda_pool1d_plan p = nabla_cuda_plan_pool_1d(node, nabla_emu_device().nsm);
            // The block width is part of the name because the row kernel's choice depends on the
            // shape: in the table 3 rows of 300 must give 512, 5 rows of 300 give 32 and 4 rows of
            // 1100 give 128. The planner is also given nsm, so these expectations belong to the
            // emulator's device.
            return p.row ? "row of " + std::to_string(p.block.x) : "element";
        }
        case NABLA_OP_PAD: return nabla_cuda_plan_pad(node).p.circular ? "circular" : "zeros";
        case NABLA_OP_PAD_REFLECT_1D:
            // Counts launches, not tiles: a row of 600 reflected by (7, 9) is 616 wide, which is
            // tiles of 256, 256 and 104, and the table still expects a single launch.
            return std::to_string(nabla_cuda_plan_pad_reflect_1d(node).launches.size()) + " launch";
        case NABLA_OP_ROLL: return "roll";
        default: return "none";
    }
}

// Source and destination are read as float without a type check, so a table row must build F32
// tensors. Strides reach the kernels only through the plan, which is made from the node.
void pool_pad_launch(const nabla_tensor * node) {
    const float * src = (const float *) node->src[0]->data;
    float * dst = (float *) node->data;
    switch (node->op) {
        case NABLA_OP_POOL_2D: pool2d_cuda(src, dst, nabla_cuda_plan_pool_2d(node), nullptr); return;
        case NABLA_OP_POOL_1D:
            pool1d_cuda(src, dst, nabla_cuda_plan_pool_1d(node, nabla_emu_device().nsm), nullptr);
            return;
        case NABLA_OP_PAD: pad_f32_cuda(src, dst, nabla_cuda_plan_pad(node), nullptr); return;
        case NABLA_OP_PAD_REFLECT_1D:
            pad_reflect_1d_f32_cuda(src, dst, nabla_cuda_plan_pad_reflect_1d(node), nullptr);
            return;
        case NABLA_OP_ROLL: roll_f32_cuda(src, dst, nabla_cuda_plan_roll(node), nullptr); return;
        // FAIL() returns from the enclosing function, which therefore has to be void; the caller
        // carries on after it.
        default: FAIL() << "no launch for this node";
    }
}

// A window of ne0 elements of rows three elements longer (strided rows).
nabla_tensor * padded_rows(nabla_context * c, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // The view keeps the parent's nb[1] to nb[3], so with ne0 = 300 a row holds 1200 bytes of data
    // but the next one starts 1212 bytes on. A kernel that took the rows as contiguous would drift
    // by three elements per row.
    nabla_tensor * t = nabla_new_tensor_4d(c, NABLA_TYPE_F32, ne0 + 3, ne1, ne2, ne3);
    return nabla_view_4d(c, t, ne0, ne1, ne2, ne3, t->nb[1], t->nb[2], t->nb[3], 0);
}

// Changes the node in place and returns it, so that it can wrap the builder call inside a table
// row. The flag has to be set before the node is planned.
nabla_tensor * circular(nabla_tensor * node) {
    node->op_params[8] = 1;
    return node;
}

// The node is a builder and not a tensor because each row gets a context of its own, created
// inside the loop.
struct pool_pad_case {
    const char * name;
    std::function<nabla_tensor *(nabla_context *)> node;
    const char * variant;   // what the plan must pick
    // Maximum, padding and roll only select or copy values, so they must match exactly; the
    // averages add in another order than the CPU and need a tolerance.
    float rel;              // 0: bit for bit
};

TEST(CudaEmuPoolPad, Table) {
    // These have to be constexpr: the lambdas below capture nothing and can name a local only as a
    // constant.
    constexpr auto MAX = NABLA_OP_POOL_MAX, AVG = NABLA_OP_POOL_AVG;
    constexpr auto F32 = NABLA_TYPE_F32;
    // the CPU sums a window in order and divides; the kernels add the scaled cells, in a tree across
    // a warp or a block
    constexpr float avg = 1e-6f;
    const pool_pad_case cases[] = {
        {"2-D maximum 3x2, stride 2, padding 1: per thread",
         [](nabla_context * c) {
             return nabla_pool_2d(c, nabla_new_tensor_4d(c, F32, 13, 11, 3, 2), MAX, 3, 2, 2, 2, 1, 1);
         },
         "thread", 0.0f},
        {"2-D average 2x3, stride (1, 2), padding (1, 0): per thread",
         [](nabla_context * c) {
             return nabla_pool_2d(c, nabla_new_tensor_4d(c, F32, 12, 9, 4, 2), AVG, 2, 3, 1, 2, 1, 0);
         },
         "thread", avg},
        {"2-D maximum 6x6, stride 3, padding 2: per warp",
         [](nabla_context * c) {
             // 36 cells: past the limit of 32 and not a multiple of it, so the window does not
             // divide evenly among the 32 threads of a warp.
             return nabla_pool_2d(c, nabla_new_tensor_4d(c, F32, 14, 11, 3, 1), MAX, 6, 6, 3, 3, 2, 2);
         },
         "warp", 0.0f},
        {"2-D average 8x4, stride 4, padding (3, 1): per warp",
         [](nabla_context * c) {
             // Exactly 32 cells, the smallest window that goes to the warp kernel. Along the width
             // the windows start at -3, 1, 5 and 9, so the first has 5 of its 8 columns inside the
             // source.
             return nabla_pool_2d(c, nabla_new_tensor_4d(c, F32, 17, 10, 2, 2), AVG, 8, 4, 4, 4, 3, 1);
         },
         "warp", avg},
        {"1-D maximum 3, stride 2, padding 1",
         [](nabla_context * c) { return nabla_pool_1d(c, nabla_new_tensor_3d(c, F32, 41, 5, 3), MAX, 3, 2, 1); },
         "element", 0.0f},
        {"1-D average 4, stride 3, padding 2: windows clipped at both ends",
         [](nabla_context * c) { return nabla_pool_1d(c, nabla_new_tensor_3d(c, F32, 37, 4, 2), AVG, 4, 3, 2); },
         "element", avg},
        {"1-D global maximum of 3 rows of 300: blocks of 512",
         [](nabla_context * c) { return nabla_pool_1d(c, nabla_new_tensor_2d(c, F32, 300, 3), MAX, 300, 300, 0); },
         "row of 512", 0.0f},
        {"1-D global average of 5 rows of 300: blocks of 32",
         [](nabla_context * c) { return nabla_pool_1d(c, nabla_new_tensor_2d(c, F32, 300, 5), AVG, 300, 300, 0); },
         "row of 32", avg},
        {"1-D global maximum of 4 rows of 1100: blocks of 128",
         [](nabla_context * c) { return nabla_pool_1d(c, nabla_new_tensor_2d(c, F32, 1100, 4), MAX, 1100, 1100, 0); },
         "row of 128", 0.0f},
        {"1-D global average of 4 rows of 1100: blocks of 128",
         [](nabla_context * c) { return nabla_pool_1d(c, nabla_new_tensor_2d(c, F32, 1100, 4), AVG, 1100, 1100, 0); },
         "row of 128", avg},
        {"zeros on every side of every dimension",
         [](nabla_context * c) {
             // The pads are pairs of leading and trailing counts per dimension, so 7 x 3 x 2 x 2
             // becomes 12 x 6 x 3 x 3.
             return nabla_pad_ext(c, nabla_new_tensor_4d(c, F32, 7, 3, 2, 2), 2, 3, 1, 2, 1, 0, 0, 1);
         },
         "zeros", 0.0f},
        {"zeros around a source of padded rows, rows past one block",
         [](nabla_context * c) { return nabla_pad_ext(c, padded_rows(c, 300, 3, 2, 1), 5, 4, 0, 1, 2, 0, 0, 0); },
         "zeros", 0.0f},
        {"wrapping around, a leading pad longer than the source",
         [](nabla_context * c) {
             // Output column 0 stands for source column -7, which wraps to 2 in a width of 3;
             // adding the width once would leave -4, still outside.
             return circular(nabla_pad_ext(c, nabla_new_tensor_4d(c, F32, 3, 4, 2, 1), 7, 2, 1, 5, 2, 1, 0, 1));
         },
         "circular", 0.0f},
        {"wrapping around a source of padded rows",
         [](nabla_context * c) {
             // The wrap must use the view's width of 5, not the stored 8: output column 0 is
             // source column -2, so 3, where 8 would give 6, in the gap between rows.
             return circular(nabla_pad_ext(c, padded_rows(c, 5, 6, 2, 1), 2, 3, 4, 1, 0, 0, 0, 0));
         },
         "circular", 0.0f},
        {"reflection by (3, 4) of rows of 5",
         [](nabla_context * c) { return nabla_pad_reflect_1d(c, nabla_new_tensor_4d(c, F32, 5, 3, 2, 2), 3, 4); },
         "1 launch", 0.0f},
        {"reflection by (7, 9) of rows of 600 in three tiles",
         [](nabla_context * c) { return nabla_pad_reflect_1d(c, nabla_new_tensor_3d(c, F32, 600, 3, 2), 7, 9); },
         "1 launch", 0.0f},
        {"roll by (3, -2, 1, -1)",
         [](nabla_context * c) { return nabla_roll(c, nabla_new_tensor_4d(c, F32, 37, 5, 3, 2), 3, -2, 1, -1); },
         "roll", 0.0f},
        {"roll of a source of padded rows by (-4, 2, 0, 0)",
         [](nabla_context * c) { return nabla_roll(c, padded_rows(c, 9, 31, 2, 1), -4, 2, 0, 0); }, "roll", 0.0f},
    };
    // Picks both the seed and the schedule, so inserting a row changes the data and the schedule
    // of the rows after it.
    int n = 0;
    for (const pool_pad_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(53 + n);
        nabla_tensor * node = r.node(c);
        nabla_tensor * src = node->src[0];
        // Fills the parent of a view, gaps included, so that a read outside the window meets
        // random values and not a constant that could hide it.
        tarn_test::fill_uniform(src->view_src != nullptr ? src->view_src : src, rng);
        // A mismatch does not stop the row: the launch still runs and its values are still
        // compared.
        EXPECT_EQ(pool_pad_variant(node), r.variant);
        // Rows 0, 1 and 2 take schedules 0, 1 and 2, and row 3 starts again at 0. The increment
        // stands here, after the seed has used n.
        emu_test::expect_emulated_equals_cpu(c, node, [&] { pool_pad_launch(node); }, r.rel,
                                             {emu_test::all_schedules()[n++ % 3]});
    }
}

}   // namespace
