// The support answer is a promise: over the operations of the broadcast, copy, row-gather,
// concatenation, sort, unary, gated, row (norms, scale, soft max, reductions, scans), indexed (rotations, rows added by
// id, rows written at indices, ranges), periphery (pad, roll, reflection, pools, triangles, fill, upscale) and outer-product families, each type
// they take and a generated set of
// layouts (contiguous, transposed, rows with gaps, broadcast operands, empty tensors, element
// counts at and past 2^31, the largest grid dimensions), a node the device says it takes is one its
// planner plans without a fatal check, into a grid a launch can start. The tensors are records
// without data: nothing is allocated, the planners read only shapes and strides.
#include "abort-capture.h"
#include "core/cuda-device-info.h"
#include "cuda-test-support.h"
#include "backend/cuda-mm-plan.h"
#include "backend/cuda-op-switch.h"
#include "nabla-custom.h"
#include "backend/cuda-support.h"
#include "ops/reduce/cuda-argsort-plan.h"
#include "ops/elementwise/cuda-binbcast-plan.h"
#include "ops/elementwise/cuda-concat-plan.h"
#include "ops/convert/cuda-cpy-plan.h"
#include "ops/rows/cuda-getrows-plan.h"
#include "ops/conv/cuda-im2col.h"
#include "ops/reduce/cuda-index-ops.h"
#include "ops/reduce/cuda-topk-plan.h"
#include "ops/reduce/cuda-cumsum.h"
#include "ops/training/cuda-out-prod.h"
#include "ops/conv/cuda-pad-roll.h"
#include "ops/conv/cuda-pool-pad.h"
#include "ops/softmax/cuda-scale.h"
#include "ops/convert/cuda-set.h"
#include "ops/rows/cuda-setrows-plan.h"
#include "ops/model/cuda-sleep.h"
#include "ops/softmax/cuda-softmax-plan.h"
#include "ops/reduce/cuda-sum-plan.h"
#include "ops/recurrent/cuda-tri-fill.h"
#include "ops/elementwise/cuda-unary-plan.h"
#include "support-promise-norm-rope-plans.h"
#include "support-promise-sequence-plans.h"
#include "support-promise-attention-plans.h"
#include "ops/conv/cuda-upscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// 2147483648 is one more than INT32_MAX, the first count an int cannot hold. The cast comes before
// the shift because 1 << 31 does not fit an int.
constexpr int64_t G = (int64_t) 1 << 31;

// Stops the child that runs a planner when the grid or block it answered cannot be launched.
void launchable(uint64_t x, uint64_t y, uint64_t z, const char * what) {
    // These are the limits CUDA sets on a grid: 2^31 - 1 blocks in x and 65535 in y and z. 65536
    // planes put straight into z would fail here, as would an extent of zero, so a caller whose
    // plan has nothing to launch must skip the check.
    if (x == 0 || x > (uint64_t) INT32_MAX || y == 0 || y > 65535 || z == 0 || z > 65535) {
        fprintf(stderr, "%s: grid (%llu, %llu, %llu) cannot be launched\n", what, (unsigned long long) x,
                (unsigned long long) y, (unsigned long long) z);
        // The text just written to stderr is what plan_all quotes in the test failure, so each
        // check prints its numbers before it aborts.
        abort();
    }
}

void block_fits(uint64_t x, uint64_t y, uint64_t z, const char * what) {
    // CUDA allows at most 1024 threads in a block: 32 x 32 x 1 passes with exactly 1024, 33 x 32 x
    // 1 fails with 1056.
    if (x == 0 || y == 0 || z == 0 || x * y * z > 1024) {
        fprintf(stderr, "%s: block (%llu, %llu, %llu) cannot be launched\n", what, (unsigned long long) x,
                (unsigned long long) y, (unsigned long long) z);
        abort();
    }
}

void launchable(const nabla_cuda_grid & g, const char * what) { launchable(g.x, g.y, g.z, what); }
// For plans that give only a grid, with the block size fixed by the caller: threads is the whole
// block, laid out along x.
void launchable(const dim3 & g, unsigned threads, const char * what) {
    launchable(g.x, g.y, g.z, what);
    block_fits(threads, 1, 1, what);
}

// Dynamic shared memory past the device's opt-in limit fails the launch.
void shared_fits(size_t bytes, const nabla_cuda_device_entry & dev, const char * what) {
    // The limit is smpbo, the amount a kernel can opt in to, and not the smaller smpb that the
    // sort is held to below.
    if (bytes > dev.smpbo) {
        fprintf(stderr, "%s: %zu bytes of shared memory, the device opts in to %zu\n", what, bytes, dev.smpbo);
        abort();
    }
}

// A plan's grid and block, where the plan names them (a dim3 or a grid of three extents).
template <typename P> auto grid_of(const P & p, const char * what, int) -> decltype((void) p.grid.z) {
    // This overload exists only for plans whose grid has a z member; for others the decltype in
    // its return type fails and it drops out of the overload set. The literal 0 passed by
    // launch_of is an int, so where both overloads exist this one is the exact match.
    launchable(p.grid.x, p.grid.y, p.grid.z, what);
}
// The fallback for a plan without such a grid. It takes a long, so the literal 0 needs a
// conversion and this overload loses whenever the other is available. It checks nothing: renaming
// a plan's grid member would silently turn the check off.
template <typename P> void grid_of(const P &, const char *, long) {}
template <typename P> auto block_of(const P & p, const char * what, int) -> decltype((void) p.block.z) {
    block_fits(p.block.x, p.block.y, p.block.z, what);
}
template <typename P> void block_of(const P &, const char *, long) {}

// Checks whatever the plan offers: grid and block, one of them, or neither. A plan with neither
// still had to get through its planner without a fatal check to arrive here.
template <typename P> void launch_of(const P & p, const char * what) {
    grid_of(p, what, 0);
    block_of(p, what, 0);
}

// The planner each entry runs, by operation (the families' own plan functions).
void plan_node(const nabla_tensor * node, const nabla_cuda_device_entry & dev) {
    // Either source may be null, as for a range or a sleep, which have none. The pointers are
    // therefore followed only inside the cases of operations that have those sources.
    const nabla_tensor * s0 = node->src[0];
    const nabla_tensor * s1 = node->src[1];
    switch (node->op) {
        case NABLA_OP_ADD:
        case NABLA_OP_SUB:
        case NABLA_OP_MUL:
        case NABLA_OP_DIV: {
            const nabla_cuda_bcast_plan p = nabla_cuda_plan_bin_bcast(
                s0, s1, node, nabla_type_size(s0->type), nabla_type_size(s1->type), nabla_type_size(node->type));
            launchable(p.grid.x, p.grid.y, p.grid.z, "broadcast");
            block_fits(p.block.x, p.block.y, p.block.z, "broadcast");
            break;
        }
        case NABLA_OP_REPEAT: {
            // the node stands as the first operand
            const nabla_cuda_bcast_plan p = nabla_cuda_plan_bin_bcast(
                node, s0, node, nabla_type_size(node->type), nabla_type_size(s0->type), nabla_type_size(node->type));
            launchable(p.grid.x, p.grid.y, p.grid.z, "repeat");
            block_fits(p.block.x, p.block.y, p.block.z, "repeat");
            break;
        }
        case NABLA_OP_CPY:
        case NABLA_OP_DUP:
        case NABLA_OP_CONT: {
            // A copy names its destination as the second source, while dup and cont write into the
            // node itself, so the plan gets a different target for each.
            const nabla_cuda_cpy_plan p = nabla_cuda_plan_cpy(s0, node->op == NABLA_OP_CPY ? s1 : node);
            // The two memcpy paths are plain transfers without a kernel, so there is no grid to
            // check for them.
            if (p.path != nabla_cuda_cpy_path::memcpy && p.path != nabla_cuda_cpy_path::memcpy_2d) {
                launchable(p.grid, "copy");
            }
            break;
        }
        case NABLA_OP_GET_ROWS: {
            const nabla_cuda_get_rows_plan p = nabla_cuda_plan_get_rows(nabla_cuda_get_rows_node_call(node));
            // A gather with nothing to fetch plans no launch. Its grid is left alone, since
            // launchable treats a zero extent as an error.
            if (p.launch) {
                launchable(p.grid, "row gather");
                block_fits(p.block, 1, 1, "row gather");
            }
            break;
        }
        case NABLA_OP_CONCAT: {
            const nabla_cuda_concat_plan p = nabla_cuda_plan_concat(node);
            // The copies path joins the operands by transfers and not by a kernel, so only the
            // other paths have a grid to check.
            if (p.path != nabla_cuda_concat_path::copies) {
                launchable(p.grid, "concat");
            }
            break;
        }
        case NABLA_OP_ARGSORT: {
            const nabla_cuda_argsort_plan p = nabla_cuda_plan_argsort(node, dev.smpb);
            if (p.bitonic) {
                block_fits(p.block, 1, 1, "argsort");
                // The sort is held to smpb, the same value its planner was given, and not to the
                // opt-in limit: a plan that asks for more than it was told is there fails even if
                // the device could opt in.
                if (p.shared_mem > dev.smpb) {
                    fprintf(stderr, "argsort: %zu bytes of shared memory\n", p.shared_mem);
                    abort();
                }
            }
            break;
        }
        // The plan is dropped. What is tested is that the planner returns at all, since a failed
        // fatal check inside it would end the child.
        case NABLA_OP_TOP_K: (void) nabla_cuda_plan_top_k(node, dev.nsm, dev.smpb); break;
        case NABLA_OP_ARGMAX:
            // The entry's fatal checks run first. After that the launch is one block per row, so
            // the row count must fit the x extent of a grid, and the block size is derived from
            // the row length.
            nabla_cuda_check_argmax(node);
            block_fits(nabla_cuda_argmax_block(s0->ne[0]), 1, 1, "argmax");
            launchable((uint64_t) nabla_nrows(s0), 1, 1, "argmax");
            break;
        case NABLA_OP_UNARY: {
            // This one unary operation has a planner of its own; sending it to the common one
            // would test a plan its entry does not run.
            const nabla_cuda_unary_plan p = nabla_get_unary_op(node) == NABLA_UNARY_OP_XIELU
                                                ? nabla_cuda_plan_xielu(node)
                                                : nabla_cuda_plan_unary(node);
            launchable(p.grid, "unary");
            break;
        }
        case NABLA_OP_SQR:
        case NABLA_OP_SQRT:
        case NABLA_OP_SIN:
        case NABLA_OP_COS:
        case NABLA_OP_LOG: launchable(nabla_cuda_plan_unary(node).grid, "unary"); break;
        case NABLA_OP_LEAKY_RELU: launchable(nabla_cuda_plan_leaky_relu(node).grid, "leaky relu"); break;
        case NABLA_OP_CLAMP: launchable(nabla_cuda_plan_clamp(node).grid, "clamp"); break;
        case NABLA_OP_GLU: {
            const nabla_glu_op op = nabla_get_glu_op(node);
            // The two SWIGLU variants each have a kind of their own; every other gated unit is
            // planned as plain.
            const nabla_cuda_glu_kind kind = op == NABLA_GLU_OP_SWIGLU_OAI     ? nabla_cuda_glu_kind::swiglu_oai
                                             : op == NABLA_GLU_OP_SWIGLU_CLAMP ? nabla_cuda_glu_kind::swiglu_clamp
                                                                               : nabla_cuda_glu_kind::plain;
            launchable(nabla_cuda_plan_glu(node, kind).grid, "gated unit");
            break;
        }
        case NABLA_OP_SCALE: {
            // The parameters are the bit patterns of two floats stored in integer words, scale
            // first and bias second. memcpy takes the bits over unchanged, where a conversion
            // would turn the pattern into a number.
            float scale, bias;
            std::memcpy(&scale, (const float *) node->op_params + 0, sizeof(float));
            std::memcpy(&bias, (const float *) node->op_params + 1, sizeof(float));
            launch_of(nabla_cuda_plan_scale(s0, node, scale, bias), "scale");
            break;
        }
        case NABLA_OP_SOFT_MAX:
            // The plan depends on whether the second and third sources are there, not on their
            // contents, so they are passed as two flags.
            launch_of(nabla_cuda_plan_soft_max(nabla_cuda_soft_max_params_of(node), s1 != nullptr,
                                               node->src[2] != nullptr, dev),
                      "soft max");
            break;
        case NABLA_OP_SUM: nabla_cuda_check_sum(node); break;
        case NABLA_OP_SUM_ROWS:
        case NABLA_OP_MEAN: {
            const nabla_cuda_reduce_rows_plan p = nabla_cuda_plan_reduce_rows(node, dev.nsm);
            if (p.nrows > 0) {   // (the entry launches nothing for no rows)
                launchable((uint64_t) p.nrows, 1, 1, "row reduction");
                block_fits(p.block, 1, 1, "row reduction");
            }
            break;
        }
        case NABLA_OP_CUMSUM: {
            const nabla_cuda_cumsum_plan p = nabla_cuda_plan_cumsum(node, dev);
            // For the other methods both grid and block are checked. The library's scan is left
            // out because its launch is not described by this plan.
            if (p.method != NABLA_CUDA_CUMSUM_DEVICE_SCAN) {   // (the library's scan sizes its own grid)
                launch_of(p, "cumsum");
            }
            break;
        }
        case NABLA_OP_FILL: launch_of(nabla_cuda_plan_fill(node), "fill"); break;
        case NABLA_OP_TRI: launch_of(nabla_cuda_plan_tri(node), "tri"); break;
        case NABLA_OP_PAD: launch_of(nabla_cuda_plan_pad(node), "pad"); break;
        case NABLA_OP_ROLL: launch_of(nabla_cuda_plan_roll(node), "roll"); break;
        case NABLA_OP_PAD_REFLECT_1D: (void) nabla_cuda_plan_pad_reflect_1d(node); break;
        case NABLA_OP_POOL_1D: launch_of(nabla_cuda_plan_pool_1d(node, dev.nsm), "pool 1d"); break;
        case NABLA_OP_POOL_2D: launch_of(nabla_cuda_plan_pool_2d(node), "pool 2d"); break;
        case NABLA_OP_UPSCALE: launch_of(nabla_cuda_plan_upscale(node), "upscale"); break;
        case NABLA_OP_IM2COL: launch_of(nabla_cuda_plan_im2col(node), "im2col"); break;
        case NABLA_OP_ADD_ID: launch_of(nabla_cuda_plan_add_id(node), "add by id"); break;
        case NABLA_OP_ARANGE: launch_of(nabla_cuda_plan_arange(node), "arange"); break;
        case NABLA_OP_SET_ROWS: {
            const nabla_cuda_set_rows_plan p = nabla_cuda_plan_set_rows(node);
            // As with the row gather, a plan without a launch has no grid worth checking. The
            // blocks are laid out along x alone, so their count has to stay within 2^31 - 1.
            if (p.launch) {
                launchable(p.blocks, 1, 1, "set rows");
            }
            break;
        }
        // The block sizes of this case and the next two are written out here because they are not
        // read from the plan: 256 threads for acc and diag, 32 for repeat back. If a kernel's
        // block changes, the number here has to change with it.
        case NABLA_OP_ACC: launchable(nabla_cuda_plan_acc(node).grid, 256, "acc"); break;
        case NABLA_OP_DIAG: launchable(nabla_cuda_plan_diag(node).grid, 256, "diag"); break;
        case NABLA_OP_REPEAT_BACK: launchable(nabla_cuda_plan_repeat_back(node).grid, 32, "repeat back"); break;
        case NABLA_OP_SILU_BACK: launchable(nabla_cuda_plan_silu_back(node).grid, "silu back"); break;
        case NABLA_OP_COUNT_EQUAL:
            launchable(nabla_cuda_plan_count_equal(node, dev.nsm).grid, 1, 1, "count equal");
            break;
        case NABLA_OP_SET: (void) nabla_cuda_set_region(node); break;
        case NABLA_OP_SOFT_MAX_BACK:
            // one warp per row, the row length an int (the entry's launch)
            (void) nabla_cuda_soft_max_back_scale_of(node);
            launchable((uint64_t) nabla_nrows(s0), 1, 1, "soft max back");
            // The row length is tested apart from the grid: a single row of 2^31 values gives a
            // grid of one block, which launches, yet its length does not fit an int.
            if (s0->ne[0] > INT32_MAX) {
                fprintf(stderr, "soft max back: rows of %lld values\n", (long long) s0->ne[0]);
                abort();
            }
            break;
        case NABLA_OP_SLEEP: (void) nabla_cuda_sleep_duration_ns(node); break;
        case NABLA_OP_NONE:
        case NABLA_OP_RESHAPE:
        case NABLA_OP_VIEW:
        case NABLA_OP_PERMUTE:
        case NABLA_OP_TRANSPOSE: break;   // (no kernel: a record over the source's data)
        case NABLA_OP_OUT_PROD: {
            const nabla_cuda_out_prod_plan p = nabla_cuda_plan_out_prod(node);
            launchable(p.ptrs_grid.x, p.ptrs_grid.y, p.ptrs_grid.z, "outer product");
            break;
        }
        default: {
            // The planner tried first fills one launch, so the list starts with one slot for it.
            // If that planner does not know the operation, the slot is cleared before the others
            // append theirs; left in place it would be checked as an empty launch and fail.
            std::vector<support_promise_launch> launches(1);
            if (!support_promise_plan_norm_rope(node, launches[0])) {
                launches.clear();
                if (node->op == NABLA_OP_MUL_MAT || node->op == NABLA_OP_MUL_MAT_ID) {
                    // A product may take several launches. All are converted to the common record,
                    // with their shared memory, so that the loop below can check them like the
                    // rest.
                    for (const nabla_cuda_mm_launch & l : nabla_cuda_mm_plan_launches(node, dev)) {
                        launches.push_back(
                            {{l.grid.x, l.grid.y, l.grid.z}, {l.block.x, l.block.y, l.block.z}, l.shared});
                    }
                } else if (!support_promise_plan_attention(node, dev, launches) &&
                           !support_promise_plan_sequence(node, dev, launches)) {
                    // An operation that the device takes but no planner here knows is an error and
                    // not a skip. Adding support for a new operation therefore needs a case in
                    // this function or in one of the three helper planners.
                    fprintf(stderr, "no planner named for %s\n", nabla_op_name(node->op));
                    abort();
                }
            }
            // Every launch of the node must pass, not just the first, and here the dynamic shared
            // memory is checked as well as grid and block.
            for (const support_promise_launch & n : launches) {
                launchable(n.grid[0], n.grid[1], n.grid[2], nabla_op_name(node->op));
                block_fits(n.block[0], n.block[1], n.block[2], nabla_op_name(node->op));
                shared_fits(n.shared, dev, nabla_op_name(node->op));
            }
        }
    }
}

// One operand's layout: its extents and how it is laid out over memory.
enum class form {
    dense,
    transposed,   // dimensions 0 and 1 swapped (a view)
    row_gaps,     // rows of a wider tensor (a view)
};

// Extents run from dimension 0, the row length, to dimension 3. The name ends up in the failure
// text, so it should tell the shape apart from the others of its list.
struct layout {
    const char * name;
    int64_t ne[4];
};

// The shapes every family is tried over.
const std::vector<layout> & layouts() {
    // The counts bracket 2^31: (2^23 - 1) * 256 is 256 below it, 2^16 * 2^15 hits it, and 256 *
    // (2^23 + 1) is 256 above. 65536 is one more than a grid's y or z can hold, and 70000 * 70000
    // planes, 4.9 billion, overflow even an unsigned 32-bit count.
    static const std::vector<layout> l = {
        {"small", {64, 4, 2, 1}},
        {"odd", {33, 7, 3, 2}},
        {"empty rows", {0, 4, 1, 1}},
        {"no rows", {64, 0, 2, 1}},
        {"one long row", {1 << 20, 1, 1, 1}},
        {"2^31 - 256 elements", {G / 256 - 1, 256, 1, 1}},
        {"2^31 elements", {1 << 16, 1 << 15, 1, 1}},
        {"2^31 + 256 elements", {256, (1 << 23) + 1, 1, 1}},
        {"2^33 elements", {1 << 16, 1 << 16, 2, 1}},
        {"65536 rows of one value", {1, 65536, 1, 1}},
        {"65536 planes", {2, 1, 65536, 1}},
        {"65536 samples", {2, 1, 1, 65536}},
        {"70000 by 70000 planes", {1, 2, 70000, 70000}},
        {"a row of 2^31 values", {G, 1, 1, 1}},
    };
    return l;
}

// Owns the records of all the nodes made through it, so it has to outlive every use of them; the
// test keeps its builders until all device classes are done with the family.
struct builder {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64, true);
    nabla_context * c() { return ctx.get(); }

    // A weights buffer of the host that every tensor names as its own, without data: the
    // product entries ask a tensor's buffer what its room holds past the data.
    nabla_backend_buffer_holder weights{[] {
        // The buffer is only 64 bytes although the tensors claim up to many gigabytes. That works
        // because no tensor's data is read or written and the addresses given out below do not
        // point into it.
        nabla_backend_buffer_t b = nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 64);
        nabla_backend_buffer_set_usage(b, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
        return b;
    }()};

    // An address in that room for each tensor: the planners copy data pointers and test them
    // against null, none reads through them. Views sit at their offsets.
    void place(nabla_tensor * t) {
        // A tensor that already has a buffer was placed earlier, which ends the walk at operands
        // shared by several nodes, such as one mask under many attention nodes. The null test lets
        // callers pass source slots and view sources without looking first.
        if (t == nullptr || t->buffer != nullptr) {
            return;
        }
        t->buffer = weights.get();
        // The source of a view must be placed before the next line, which adds the view's offset
        // to the source's address.
        place(t->view_src);
        // Every tensor that is not a view gets the same made-up address, 2^40. It is not null,
        // which is what matters, but it cannot be used to tell two operands apart.
        t->data = t->view_src != nullptr ? (char *) t->view_src->data + t->view_offs : (void *) ((uintptr_t) 1 << 40);
        for (nabla_tensor * s : t->src) {
            place(s);
        }
    }

    // Makes a tensor with exactly the extents of l, in the memory layout f. Null means that the
    // type cannot take this layout, so callers have to test the result before using it.
    nabla_tensor * operand(nabla_type type, const layout & l, form f) {
        const int64_t * ne = l.ne;
        const int64_t blck = nabla_blck_size(type);
        // A row must consist of whole blocks. With blocks of 32 values, the row of 33 leaves one
        // value over and the operand is skipped.
        if (ne[0] % blck != 0) {
            return nullptr;
        }
        switch (f) {
            case form::dense: return nabla_new_tensor_4d(c(), type, ne[0], ne[1], ne[2], ne[3]);
            case form::transposed:
                if (blck != 1) {
                    return nullptr;
                }
                // The tensor is made with the first two extents swapped and then transposed, so
                // the view ends up with the extents asked for: 64 by 4 is stored as 4 by 64.
                // Swapping values inside blocks is not possible, hence the test above.
                return nabla_transpose(c(), nabla_new_tensor_4d(c(), type, ne[1], ne[0], ne[2], ne[3]));
            case form::row_gaps: {
                // Each row is two blocks wider than the view, which takes over the strides of the
                // wide tensor. For 64 F32 values a row holds 256 bytes of data and the next one
                // starts 264 bytes later. Whole blocks keep the wide row valid for block types.
                nabla_tensor * wide = nabla_new_tensor_4d(c(), type, ne[0] + 2 * blck, ne[1], ne[2], ne[3]);
                return nabla_view_4d(c(), wide, ne[0], ne[1], ne[2], ne[3], wide->nb[1], wide->nb[2], wide->nb[3], 0);
            }
        }
        // Each form returns inside the switch; this is reached only by a value outside the
        // enumeration.
        return nullptr;
    }
};

struct node_case {
    std::string name;
    nabla_tensor * node;
};

// The nodes of one family over one operand type, layout and form.
using family_nodes =
    std::function<void(builder & b, nabla_type t, const layout & l, form f, std::vector<node_case> & out)>;

struct family {
    const char * name;
    std::vector<nabla_type> types;
    family_nodes nodes;
    const std::vector<layout> * shapes = nullptr;   // the family's own shapes; null: layouts()
};

void add(std::vector<node_case> & out, const std::string & name, nabla_tensor * node) {
    // A null node stands for a combination the builder refused or a type that cannot take the
    // layout. It is dropped here, so the families can pass on results without testing each one.
    if (node != nullptr) {
        out.push_back({name, node});
    }
}

// A shape of ones where l has them, else of l's extents from dimension d on: an operand that
// broadcasts over l.
layout broadcast_of(const layout & l, int d) {
    // From {64, 4, 2, 1}, d = 0 gives the full shape, d = 1 gives {1, 4, 2, 1} and d = 3 gives {1,
    // 1, 1, 1}. Each extent is either 1 or that of l, which is what makes the result broadcast
    // over l.
    layout b = {"broadcast", {1, 1, 1, 1}};
    for (int k = d; k < 4; ++k) {
        b.ne[k] = l.ne[k];
    }
    return b;
}

// Weight shapes of the products: rows of whole 256-value blocks, row counts off the tile heights,
// counts at and past 2^31, many channels and samples, one row of 2^31 values.
const std::vector<layout> & product_shapes() {
    // Each first extent is a multiple of 256, the last one being 2^23 blocks of 256, so operand
    // does not turn a shape down for any type whose block size divides 256. The channel and sample
    // counts, 65536 and 70000, are past what a grid holds in y or z.
    static const std::vector<layout> l = {
        {"small", {256, 64, 1, 1}},
        {"odd rows", {512, 33, 3, 2}},
        {"no rows", {256, 0, 1, 1}},
        {"wide", {4096, 4096, 1, 1}},
        {"2^31 weights", {1 << 16, 1 << 15, 1, 1}},
        {"2^31 + 2^14 weights", {1 << 14, (1 << 17) + 1, 1, 1}},
        {"2^33 weights", {1 << 16, 1 << 17, 1, 1}},
        {"65536 channels", {256, 64, 65536, 1}},
        {"70000 samples", {256, 32, 1, 70000}},
        {"a row of 2^31 values", {G, 1, 1, 1}},
    };
    return l;
}

// Activation columns (tokens of an expert product) at and around every path's boundaries.
const int64_t product_columns[] = {1, 2, 3, 8, 9, 16, 17, 128, 70000};

// The weight types of every product path: the float ones, each quantized family, the 4-bit float
// ones, fp8.
const std::vector<nabla_type> product_types = {
    NABLA_TYPE_F32,   NABLA_TYPE_F16,   NABLA_TYPE_BF16,    NABLA_TYPE_Q4_0,    NABLA_TYPE_Q5_1,
    NABLA_TYPE_Q8_0,  NABLA_TYPE_Q2_K,  NABLA_TYPE_Q4_K,    NABLA_TYPE_Q6_K,    NABLA_TYPE_IQ2_XXS,
    NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ1_M, NABLA_TYPE_IQ4_NL,  NABLA_TYPE_IQ4_XS,  NABLA_TYPE_MXFP4,
    NABLA_TYPE_NVFP4, NABLA_TYPE_Q1_0,  NABLA_TYPE_F8_E4M3, NABLA_TYPE_IQ1_XXS,
};

// Extents of an operand no graph builds (more than 2^46 values).
bool too_big(int64_t a, int64_t b, int64_t c, int64_t d) {
    // The product is taken in double because it could overflow int64_t. A row of 2^31 values times
    // 17 columns is about 3.7e10 and stays in; times 70000 columns it is about 1.5e14 and is left
    // out.
    return (double) a * (double) b * (double) c * (double) d > 7e13;
}

// Attention shapes: queries, keys, sequences and K/V heads, as a layout's four extents.
const std::vector<layout> & attention_shapes() {
    // The shape named for 2^31 key values reaches that count at a head size of 128: 128 * 2^22 * 4
    // = 2^31. Smaller heads stay below it and larger ones go past it.
    static const std::vector<layout> l = {
        {"one query", {1, 256, 1, 2}},
        {"two queries", {2, 4096, 1, 2}},
        {"a batch", {64, 512, 2, 2}},
        {"a long prompt", {1024, 70000, 1, 1}},
        {"no keys", {8, 0, 1, 2}},
        {"2^31 key values", {1, 1 << 22, 1, 4}},
        {"many sequences", {3, 256, 4096, 1}},
    };
    return l;
}

// dk is the head size of the keys and also of the queries, which are multiplied with them; dv is
// that of the values. The two may differ, as in 192/128 and 576/512.
struct head_pair {
    int64_t dk, dv;
};

// Every head-size pair a model has, those without kernels included.
const head_pair attention_heads[] = {{40, 40},   {64, 64},   {72, 72},   {80, 80},   {96, 96},   {112, 112},
                                     {128, 128}, {192, 128}, {192, 192}, {256, 256}, {512, 512}, {576, 512}};

// K or V of n_kv rows per head: packed, or rows of a wider tensor (form::row_gaps).
nabla_tensor * kv_operand(builder & b, nabla_type t, int64_t d, int64_t n_kv, int64_t heads, int64_t seqs, form fm) {
    // Any form other than row_gaps gives packed rows. The result is null when d is not a whole
    // number of blocks, as 40 is not for blocks of 32.
    const layout kv = {"kv", {d, n_kv, heads, seqs}};
    return b.operand(t, kv, fm == form::row_gaps ? form::row_gaps : form::dense);
}

// A node from a graph builder, or null where the builder refuses the operands (its fatal check
// turned into an exception on this thread): the families try shapes without restating each
// builder's rules.
struct builder_refused {};

// Throwing is what keeps the failed check from ending the process: control leaves the builder at
// that point and does not come back to it. What the builder had made by then stays in the context,
// unused.
void refuse(const char *, const nabla_tensor *, const nabla_tensor *, void *) { throw builder_refused(); }

nabla_tensor * built(const std::function<nabla_tensor *()> & make) {
    // The hook belongs to this thread and replaces whatever was set before. The previous hook and
    // its data are both saved, so that fatal checks outside the call behave as they did.
    void * prev_data = nullptr;
    const nabla_abort_hook prev = nabla_set_thread_abort_hook(refuse, nullptr, &prev_data);
    nabla_tensor * t = nullptr;
    try {
        t = make();
    } catch (const builder_refused &) {
        t = nullptr;
    }
    // Reached after a normal return as well as after a refusal, so a later failed check does not
    // throw builder_refused where nothing would catch it.
    nabla_set_thread_abort_hook(prev, prev_data, nullptr);
    return t;
}

// A node of an operation without a public builder, as the graph builder would make it: dst's
// record with the operation, its sources and its parameter words.
nabla_tensor * hand_node(nabla_tensor * dst, nabla_op op, std::initializer_list<nabla_tensor *> srcs,
                         std::initializer_list<int32_t> params = {}) {
    // A null among the sources, from a layout the type cannot take, makes the whole node null, and
    // add then drops it. dst is not tested and must not be null.
    for (nabla_tensor * t : srcs) {
        if (t == nullptr) {
            return nullptr;
        }
    }
    // From here on dst is the node itself: the same record now carries the operation, its sources
    // in the order given and the parameter words from index 0. No builder looks at the shapes, so
    // the caller has to supply extents that fit the operation.
    dst->op = op;
    int i = 0;
    for (nabla_tensor * t : srcs) {
        dst->src[i++] = t;
    }
    i = 0;
    for (int32_t v : params) {
        dst->op_params[i++] = v;
    }
    return dst;
}

// Parameter words are integers, so a float goes in as its bits: 1.0f becomes 0x3F800000. A plain
// conversion would store 1, and 1e-5f would become 0.
int32_t float_word(float f) {
    int32_t w;
    std::memcpy(&w, &f, sizeof(w));
    return w;
}

// Sequence-state shapes: head size, heads, tokens and sequences.
const std::vector<layout> & sequence_shapes() {
    // Tokens are counted over all sequences, so their number has to divide by the number of
    // sequences: 33 tokens of 3 sequences are 11 each, and 70000 of 70000 are one each. The 2^31
    // values are 128 * 64 * 2^18.
    static const std::vector<layout> l = {
        {"one token", {64, 4, 1, 1}},          {"a prompt", {128, 8, 512, 2}},
        {"a long prompt", {64, 32, 70000, 1}}, {"many sequences", {64, 4, 70000, 70000}},
        {"no tokens", {64, 4, 0, 1}},          {"2^31 values", {128, 64, 1 << 18, 1}},
        {"odd heads", {16, 3, 33, 3}},
    };
    return l;
}

// Each entry joins the types to try with a function that appends nodes for one type, shape and
// form. A function may append nothing, and most return early on shapes their builders do not take.
// An operation whose nodes all vanish that way shows up in the last loop of the test.
const std::vector<family> & families() {
    static const std::vector<family> f = {
        {"broadcast",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr) {
                 return;
             }
             // Gives each type a partner of a different one: F32 is paired with F16, and F16 and
             // BF16 with F32, so the mixed product covers a half-precision operand on either side.
             const nabla_type other = t == NABLA_TYPE_F32 ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
             // 0 keeps the second operand at full size, 1 repeats a single value along each row,
             // and 3 leaves only the sample dimension in place.
             for (int d : {0, 1, 3}) {
                 nabla_tensor * s = b.operand(t, broadcast_of(l, d), form::dense);
                 nabla_tensor * so = b.operand(other, broadcast_of(l, d), form::dense);
                 add(out, "add over " + std::to_string(d), nabla_add(b.c(), a, s));
                 add(out, "mul by the other type over " + std::to_string(d), nabla_mul(b.c(), a, so));
                 add(out, "sub", nabla_sub(b.c(), a, s));
                 add(out, "div", nabla_div(b.c(), a, s));
                 // The small tensor is grown to the shape of a. Only the shape of a matters here,
                 // not its layout in memory.
                 add(out, "repeat", nabla_repeat(b.c(), s, a));
             }
             add(out, "add of equals", nabla_add(b.c(), a, b.operand(t, l, form::dense)));
         }},
        {"copy",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_I32, NABLA_TYPE_Q8_0, NABLA_TYPE_Q4_0},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr) {
                 return;
             }
             for (nabla_type to : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_Q8_0, NABLA_TYPE_I32}) {
                 // The destination takes gaps too, independently of the source, so packed to
                 // packed, packed to gaps and the reverse are all planned. A Q8_0 destination is
                 // null, and skipped, where the rows are not whole blocks.
                 for (form into : {form::dense, form::row_gaps}) {
                     nabla_tensor * dst = b.operand(to, l, into);
                     if (dst != nullptr) {
                         add(out, std::string("cpy to ") + nabla_type_name(to), nabla_cpy(b.c(), a, dst));
                     }
                 }
             }
             add(out, "dup", nabla_dup(b.c(), a));
             add(out, "cont", nabla_cont(b.c(), a));
         }},
        {"row gather",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_I32, NABLA_TYPE_Q8_0, NABLA_TYPE_Q4_K},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * table = b.operand(t, l, fm);
             if (table == nullptr) {
                 return;
             }
             for (int64_t n : {(int64_t) 1, (int64_t) 70000, (int64_t) G}) {
                 // An empty row counts as one value here. Otherwise the product would be zero for
                 // the layout without values and the size test would let any index tensor through.
                 if ((double) n * (double) std::max<int64_t>(l.ne[0], 1) * (double) l.ne[2] * (double) l.ne[3] > 1e14) {
                     continue;   // an index tensor no graph builds
                 }
                 nabla_tensor * idx = nabla_new_tensor_3d(b.c(), NABLA_TYPE_I32, n, l.ne[2], l.ne[3]);
                 add(out, "get " + std::to_string(n) + " rows", nabla_get_rows(b.c(), table, idx));
             }
         }},
        {"concat",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_I32, NABLA_TYPE_Q8_0},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             for (int dim = 0; dim < 4; ++dim) {
                 nabla_tensor * x = b.operand(t, l, fm);
                 // Both operands have the same extents, so they can be joined along each of the
                 // four dimensions. Only the first takes the form under test; the second stays
                 // packed.
                 nabla_tensor * y = b.operand(t, l, form::dense);
                 if (x != nullptr && y != nullptr) {
                     add(out, "concat along " + std::to_string(dim), nabla_concat(b.c(), x, y, dim));
                 }
             }
         }},
        {"sort",
         {NABLA_TYPE_F32},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr) {
                 return;
             }
             if (a->ne[0] > INT32_MAX) {
                 return;   // rows no sort builder takes
             }
             add(out, "argsort", nabla_argsort(b.c(), a, NABLA_SORT_ORDER_DESC));
             // A row must hold at least the four values asked for, so layouts with rows of 0, 1 or
             // 2 values give no such node.
             if (a->ne[0] >= 4) {
                 add(out, "top 4", nabla_top_k(b.c(), a, 4));
             }
             if (nabla_is_matrix(a)) {
                 add(out, "argmax", nabla_argmax(b.c(), a));
             }
         }},
        {"unary",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr) {
                 return;
             }
             // The contiguity test does not depend on op: it either lets the whole loop run or
             // stops it before the first round. Unary operations added to the enumeration later
             // are picked up without a change here.
             for (int op = 0; op < NABLA_UNARY_OP_COUNT && nabla_is_contiguous_rows(a); ++op) {
                 // (the builder takes rows of packed values only)
                 add(out, nabla_unary_op_name((nabla_unary_op) op), nabla_unary(b.c(), a, (nabla_unary_op) op));
             }
             add(out, "sqr", nabla_sqr(b.c(), a));
             add(out, "sqrt", nabla_sqrt(b.c(), a));
             add(out, "sin", nabla_sin(b.c(), a));
             add(out, "cos", nabla_cos(b.c(), a));
             add(out, "log", nabla_log(b.c(), a));
             add(out, "leaky relu", nabla_leaky_relu(b.c(), a, 0.1f, false));
             add(out, "clamp", nabla_clamp(b.c(), a, -1.0f, 1.0f));
         }},
        {"gated units",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             for (int op = 0; op < NABLA_GLU_OP_COUNT; ++op) {
                 nabla_tensor * x = b.operand(t, l, fm);
                 nabla_tensor * g = b.operand(t, l, form::dense);
                 if (x == nullptr || g == nullptr || !nabla_is_contiguous_1(x)) {
                     return;   // (the builder takes operands packed from dimension 1 on only)
                 }
                 const std::string name = nabla_glu_op_name((nabla_glu_op) op);
                 add(out, name + " split", nabla_glu_impl(b.c(), x, g, (nabla_glu_op) op, false));
                 // The fused form holds the input and its gate as two halves of one row, so the
                 // row length must be even. The layout with rows of 33 gives only the split form.
                 if (x->ne[0] % 2 == 0) {
                     add(out, name + " fused halves", nabla_glu_impl(b.c(), x, nullptr, (nabla_glu_op) op, false));
                 }
             }
         }},
        {"rows",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr) {
                 return;
             }
             add(out, "norm", nabla_norm(b.c(), a, 1e-5f));
             add(out, "rms norm", nabla_rms_norm(b.c(), a, 1e-5f));
             add(out, "l2 norm", nabla_l2_norm(b.c(), a, 1e-5f));
             if (nabla_is_contiguous_rows(a)) {
                 add(out, "scale", nabla_scale(b.c(), a, 0.5f));
             }
             add(out, "sum rows", nabla_sum_rows(b.c(), a));
             add(out, "mean", nabla_mean(b.c(), a));
             add(out, "sum", nabla_sum(b.c(), a));
             if (t == NABLA_TYPE_F32) {   // (the builders' own type rules)
                 add(out, "cumsum", nabla_cumsum(b.c(), a));
             }
             if (t != NABLA_TYPE_BF16 && nabla_is_contiguous(a)) {
                 add(out, "fill", nabla_fill(b.c(), a, 1.0f));
             }
             if (nabla_is_contiguous(a)) {
                 // (the builders take packed tensors only)
                 add(out, "group norm", nabla_group_norm(b.c(), a, 1, 1e-5f));
                 add(out, "soft max", nabla_soft_max_ext(b.c(), a, nullptr, 1.0f, 0.0f));
                 // The mask covers dimensions 0 and 1 only, so the same mask applies to every
                 // plane and sample of a.
                 nabla_tensor * mask = nabla_new_tensor_2d(b.c(), NABLA_TYPE_F16, l.ne[0], l.ne[1]);
                 add(out, "soft max under a mask", nabla_soft_max_ext(b.c(), a, mask, 1.0f, 0.0f));
             }
         }},
        {"periphery",
         {NABLA_TYPE_F32, NABLA_TYPE_F16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr) {
                 return;
             }
             add(out, "pad", nabla_pad(b.c(), a, 1, 1, 0, 0));
             // The stride test asks that the values within a row lie next to each other, which a
             // transposed view does not fulfil. The shift of 1 is tried only where both extents
             // are larger than 1.
             if (a->nb[0] == nabla_type_size(t) && a->ne[0] > 1 && a->ne[1] > 1) {
                 add(out, "roll", nabla_roll(b.c(), a, 1, 1, 0, 0));
             }
             if (a->ne[0] > 2 && t == NABLA_TYPE_F32 && nabla_is_contiguous(a)) {
                 add(out, "reflect", nabla_pad_reflect_1d(b.c(), a, 1, 1));
             }
             // The pooling window covers 2 values in each direction, so both extents need at least
             // 2 for a window to fit.
             if (a->ne[0] >= 2 && a->ne[1] >= 2) {
                 add(out, "pool 1d", nabla_pool_1d(b.c(), a, NABLA_OP_POOL_AVG, 2, 2, 0));
                 add(out, "pool 2d", nabla_pool_2d(b.c(), a, NABLA_OP_POOL_MAX, 2, 2, 2, 2, 0.0f, 0.0f));
             }
             // Of the shapes in layouts() just one is square, the 2^33 elements of 65536 by 65536
             // by 2. Dropping or reshaping that layout would take away the only nodes of this
             // operation.
             if (a->ne[0] == a->ne[1] && nabla_is_contiguous(a)) {
                 add(out, "tri", nabla_tri(b.c(), a, 1));
             }
             if (t == NABLA_TYPE_F32) {
                 add(out, "upscale", nabla_upscale(b.c(), a, 2, 0));
             }
         }},
        {"indexed",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_Q8_0},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr || !nabla_is_contiguous_rows(a)) {
                 return;   // (the builders write into and add to packed rows only)
             }
             nabla_tensor * rows = b.operand(NABLA_TYPE_F32, l, form::dense);
             for (nabla_type it : {NABLA_TYPE_I32, NABLA_TYPE_I64}) {
                 // There is one index for each row of the source, so the index tensor has the
                 // extents of the rows from dimension 1 on. Both index widths are tried.
                 nabla_tensor * idx = nabla_new_tensor_3d(b.c(), it, l.ne[1], l.ne[2], l.ne[3]);
                 add(out, std::string("set rows by ") + nabla_type_name(it), nabla_set_rows(b.c(), a, rows, idx));
             }
             // Rotation works on pairs of values, hence the even row length. The number of rotated
             // values is capped at 128, which also keeps the argument within an int for the row of
             // 2^31 values.
             if (a->ne[0] % 2 == 0) {
                 nabla_tensor * pos = nabla_new_tensor_1d(b.c(), NABLA_TYPE_I32, l.ne[2]);
                 for (int mode : {0, 2}) {
                     add(out, "rope of mode " + std::to_string(mode),
                         nabla_rope_ext(b.c(), a, pos, nullptr, (int) std::min<int64_t>(a->ne[0], 128), mode, 4096,
                                        10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f));
                 }
             }
             if (l.ne[3] == 1) {
                 nabla_tensor * experts = nabla_new_tensor_2d(b.c(), t, l.ne[0], 8);
                 // One id for each row of a, in each plane, picks which of the 8 expert rows is
                 // added to it.
                 nabla_tensor * ids = nabla_new_tensor_2d(b.c(), NABLA_TYPE_I32, l.ne[1], l.ne[2]);
                 add(out, "add by id", nabla_add_id(b.c(), a, experts, ids));
             }
             // The node depends on nothing but the element count, so it is made for one type and
             // one form; the others would only repeat it. An empty range is left out.
             if (t == NABLA_TYPE_F32 && fm == form::dense && !nabla_is_empty(a)) {
                 const double n = (double) l.ne[0] * (double) l.ne[1] * (double) l.ne[2] * (double) l.ne[3];
                 add(out, "arange", nabla_arange(b.c(), 0.0f, (float) n, 1.0f));
             }
         }},
        {"column unfolding",
         {NABLA_TYPE_F32, NABLA_TYPE_F16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             // The image is F32 whatever t is: here t is the type of the unfolded output, passed
             // as the last argument of the builder.
             nabla_tensor * image = b.operand(NABLA_TYPE_F32, l, fm);
             // Rows must hold 3 values because the signal below is unfolded without padding. One
             // row is enough in height: the padding of 1 on both sides of the image makes it 3,
             // just the height of the window.
             if (image == nullptr || l.ne[0] < 3 || l.ne[1] < 1) {
                 return;   // (the builder takes windows that fit)
             }
             // (the kernel only gives the unfolding its window: 3 wide and 3 high, over every channel)
             nabla_tensor * k2 = nabla_new_tensor_4d(b.c(), NABLA_TYPE_F16, 3, 3, l.ne[2], 1);
             add(out, "im2col of an image", nabla_im2col(b.c(), k2, image, 1, 1, 1, 1, 1, 1, true, t));
             if (l.ne[3] == 1) {   // (a signal has three extents)
                 nabla_tensor * k1 = nabla_new_tensor_3d(b.c(), NABLA_TYPE_F16, 3, l.ne[1], 1);
                 add(out, "im2col of a signal", nabla_im2col(b.c(), k1, image, 1, 0, 1, 0, 1, 0, false, t));
             }
         }},
        {"matrix product", product_types,
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             if (fm == form::transposed) {
                 return;   // (the builder takes no transposed weights of blocks; float ones are declined)
             }
             nabla_tensor * w = b.operand(t, l, fm);
             if (w == nullptr) {
                 return;
             }
             for (int64_t n : product_columns) {
                 for (int64_t r : {(int64_t) 1, (int64_t) 2}) {   // channels broadcast r times
                     // The first test bounds the activations, the second the result, which has one
                     // value for each weight row and column. Both grow with n, so a large weight
                     // tensor keeps its small column counts and loses the large ones.
                     if (too_big(l.ne[0], n, l.ne[2] * r, l.ne[3]) || too_big(l.ne[1], n, l.ne[2] * r, l.ne[3])) {
                         continue;
                     }
                     const layout y = {"activations", {l.ne[0], n, l.ne[2] * r, l.ne[3]}};
                     const std::string name = std::to_string(n) + " columns" + (r > 1 ? ", broadcast" : "");
                     add(out, name, nabla_mul_mat(b.c(), w, b.operand(NABLA_TYPE_F32, y, form::dense)));
                     // The variants with gaps and with raised precision are made for up to 16
                     // columns without broadcasting; beyond that only the plain node is planned,
                     // besides the F16 one for 17 columns.
                     if (n <= 16 && r == 1) {
                         add(out, name + " with gaps",
                             nabla_mul_mat(b.c(), w, b.operand(NABLA_TYPE_F32, y, form::row_gaps)));
                         // The precision is written into the node, so this needs a node of its
                         // own; setting it on the plain one would change a case already in the
                         // list.
                         nabla_tensor * hi = nabla_mul_mat(b.c(), w, b.operand(NABLA_TYPE_F32, y, form::dense));
                         nabla_set_op_prec(hi, 10);
                         add(out, name + " at f32 precision", hi);
                     }
                     if (t == NABLA_TYPE_F16 && n <= 17) {
                         add(out, name + " of f16 activations",
                             nabla_mul_mat(b.c(), w, b.operand(NABLA_TYPE_F16, y, form::dense)));
                     }
                 }
             }
         },
         &product_shapes()},
        {"expert product", product_types,
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             if (fm == form::transposed || l.ne[3] != 1) {
                 return;   // (the builder takes three-dimensional expert stacks only)
             }
             for (int64_t experts : {(int64_t) 8, (int64_t) 128}) {
                 // A shape with several channels uses them as its expert count. It is then built
                 // once, in the round for 8, because the round for 128 would give the same stack
                 // again.
                 if ((l.ne[2] != 1 && experts != 8) || too_big(l.ne[0], l.ne[1], l.ne[2] * experts, 1)) {
                     continue;
                 }
                 const layout stack = {"experts", {l.ne[0], l.ne[1], l.ne[2] == 1 ? experts : l.ne[2], 1}};
                 nabla_tensor * as = b.operand(t, stack, fm);
                 if (as == nullptr) {
                     continue;
                 }
                 for (int64_t used : {(int64_t) 1, (int64_t) 4, (int64_t) 8}) {
                     if (used > stack.ne[2]) {
                         continue;
                     }
                     for (int64_t tokens : product_columns) {
                         // Activations are either shared by all the slots of a token, one row, or
                         // given for each slot, as many rows as experts used. With one expert used
                         // the two coincide and the same node is made twice.
                         for (int64_t rows : {(int64_t) 1, used}) {   // one activation row per token or per slot
                             if (too_big(l.ne[0], rows, tokens, 1) || too_big(l.ne[1], used, tokens, 1)) {
                                 continue;
                             }
                             const layout y = {"activations", {l.ne[0], rows, tokens, 1}};
                             nabla_tensor * ids = nabla_new_tensor_2d(b.c(), NABLA_TYPE_I32, used, tokens);
                             add(out,
                                 std::to_string(stack.ne[2]) + " experts, " + std::to_string(used) + " used, " +
                                     std::to_string(tokens) + " tokens, " + std::to_string(rows) + " rows",
                                 nabla_mul_mat_id(b.c(), as, b.operand(NABLA_TYPE_F32, y, form::dense), ids));
                         }
                     }
                 }
             }
         },
         &product_shapes()},
        {"attention",
         {NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_Q8_0, NABLA_TYPE_Q4_0, NABLA_TYPE_F32},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             if (fm == form::transposed) {
                 return;
             }
             const int64_t n_q = l.ne[0], n_kv = l.ne[1], seqs = l.ne[2], heads_kv = l.ne[3];
             for (const head_pair & h : attention_heads) {
                 // A head shorter than one block cannot be stored at all. Head sizes above that
                 // but not made of whole blocks come back null from kv_operand and are skipped
                 // below.
                 if (too_big(h.dk, n_kv, heads_kv, seqs) || nabla_blck_size(t) > h.dk) {
                     continue;
                 }
                 nabla_tensor * k = kv_operand(b, t, h.dk, n_kv, heads_kv, seqs, fm);
                 nabla_tensor * v = kv_operand(b, t, h.dv, n_kv, heads_kv, seqs, fm);
                 if (k == nullptr || v == nullptr) {
                     continue;
                 }
                 // One mask value for each key and query, shared by all heads and sequences.
                 nabla_tensor * mask = nabla_new_tensor_2d(b.c(), NABLA_TYPE_F16, n_kv, n_q);
                 const std::string hs = std::to_string(h.dk) + "/" + std::to_string(h.dv);
                 for (int64_t gqa : {1, 2, 4, 6, 8, 12, 16, 32}) {
                     // The query heads are a multiple of the K/V heads: with 2 K/V heads and a
                     // ratio of 32 there are 64. The head size is that of the keys, since the two
                     // are multiplied.
                     nabla_tensor * q = nabla_new_tensor_4d(b.c(), NABLA_TYPE_F32, h.dk, n_q, heads_kv * gqa, seqs);
                     const std::string name = hs + ", GQA " + std::to_string(gqa);
                     add(out, name, nabla_flash_attn_ext(b.c(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
                     add(out, name + " under a mask", nabla_flash_attn_ext(b.c(), q, k, v, mask, 0.125f, 0.0f, 0.0f));
                     add(out, name + " with soft cap", nabla_flash_attn_ext(b.c(), q, k, v, mask, 0.125f, 0.0f, 30.0f));
                     // Sinks are added to a finished node and change it, so the node is built
                     // afresh instead of altering the one already listed under a mask. They need
                     // one value for each query head, which is q's dimension 2.
                     nabla_tensor * sunk = nabla_flash_attn_ext(b.c(), q, k, v, mask, 0.125f, 0.0f, 0.0f);
                     nabla_flash_attn_ext_add_sinks(sunk, nabla_new_tensor_1d(b.c(), NABLA_TYPE_F32, q->ne[2]));
                     add(out, name + " with sinks", sunk);
                     if (gqa <= 8) {
                         nabla_tensor * bounded = nabla_flash_attn_ext(b.c(), q, k, v, mask, 0.125f, 0.0f, 0.0f);
                         // The bound is half of the keys, 256 of 512, so it cuts into the range
                         // instead of merely repeating its end.
                         nabla_flash_attn_ext_set_kv_max(bounded, (int32_t) (n_kv / 2));
                         add(out, name + " with a key bound", bounded);
                     }
                     if (seqs == 1 && gqa <= 8 && n_kv > 0) {
                         // the sparse form: the key rows each sequence attends to
                         const int64_t n = std::min<int64_t>(n_kv, 128);
                         // The list holds at most 128 key rows, or all of them if there are fewer.
                         // Its mask spans the listed keys, not all of them, so its rows have n
                         // values where the other masks have n_kv.
                         nabla_tensor * rows = nabla_new_tensor_2d(b.c(), NABLA_TYPE_I32, n, seqs);
                         nabla_tensor * rmask = nabla_new_tensor_2d(b.c(), NABLA_TYPE_F16, n, n_q);
                         add(out, name + " over listed keys",
                             nabla_flash_attn_ext_kv_rows(b.c(), q, k, v, rmask, rows, 0.125f, 0.0f, 0.0f));
                     }
                     // The banded form is tried only for equal head sizes of up to 256 and for one
                     // or two query heads per K/V head. Its extra operand has 64 values for each
                     // query head and query.
                     if (gqa <= 2 && h.dk == h.dv && h.dk <= 256) {
                         const int64_t extent = 64;
                         nabla_tensor * rel = nabla_new_tensor_4d(b.c(), NABLA_TYPE_F32, extent, q->ne[2], n_q, 1);
                         add(out, name + ", banded",
                             nabla_flash_attn_ext_banded(b.c(), q, k, v, mask, rel, 0.125f, extent));
                         nabla_tensor * banded = nabla_flash_attn_ext_banded(b.c(), q, k, v, mask, rel, 0.125f, extent);
                         nabla_flash_attn_ext_add_sinks(banded, nabla_new_tensor_1d(b.c(), NABLA_TYPE_F32, q->ne[2]));
                         add(out, name + ", banded with sinks", banded);
                     }
                 }
             }
         },
         &attention_shapes()},
        {"by hand",
         {NABLA_TYPE_F32, NABLA_TYPE_F16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             if (a == nullptr) {
                 return;
             }
             // One row for each plane of l. It serves as the smaller operand of acc and set, and
             // as the row that diag spreads over a square.
             const layout row = {"row", {l.ne[0], 1, l.ne[2], l.ne[3]}};
             auto dense = [&](nabla_type ty, const layout & s) { return b.operand(ty, s, form::dense); };
             nabla_tensor * whole = dense(t, l);
             // The parameter words carry the strides of the whole tensor, which tell where the
             // smaller operand's rows and planes go, followed by two zeros.
             add(out, "acc",
                 hand_node(dense(t, l), NABLA_OP_ACC, {whole, dense(t, row)},
                           {(int32_t) whole->nb[1], (int32_t) whole->nb[2], (int32_t) whole->nb[3], 0, 0}));
             add(out, "set",
                 hand_node(dense(t, l), NABLA_OP_SET, {whole, dense(t, row)},
                           {(int32_t) whole->nb[1], (int32_t) whole->nb[2], (int32_t) whole->nb[3], 0, 0}));
             // The result has a square for each row, so its size grows with the square of the row
             // length: 2^20 values give 2^40 and pass, 2^31 values give 2^62 and are left out.
             if (!too_big(l.ne[0], l.ne[0], l.ne[2], l.ne[3])) {
                 add(out, "diag",
                     hand_node(dense(t, {"square", {l.ne[0], l.ne[0], l.ne[2], l.ne[3]}}), NABLA_OP_DIAG,
                               {b.operand(t, row, fm)}));
             }
             // Neither the operands nor the result depend on t: two I32 tensors are compared and
             // the number of equal values goes into a single I64.
             add(out, "count equal",
                 hand_node(nabla_new_tensor_1d(b.c(), NABLA_TYPE_I64, 1), NABLA_OP_COUNT_EQUAL,
                           {b.operand(NABLA_TYPE_I32, l, fm), dense(NABLA_TYPE_I32, l)}));
             // The reverse of a repeat: a is the large operand and the result has the small shape,
             // the same three shapes that the broadcast family repeats from.
             for (int d : {0, 1, 3}) {
                 add(out, "repeat back over " + std::to_string(d),
                     hand_node(dense(t, broadcast_of(l, d)), NABLA_OP_REPEAT_BACK, {a}));
             }
             add(out, "silu back", hand_node(dense(t, l), NABLA_OP_SILU_BACK, {a, dense(t, l)}));
             add(out, "rms norm back",
                 hand_node(dense(t, l), NABLA_OP_RMS_NORM_BACK, {a, dense(t, l)}, {float_word(1e-5f)}));
             add(out, "soft max back",
                 hand_node(dense(t, l), NABLA_OP_SOFT_MAX_BACK, {a, dense(t, l)}, {float_word(1.0f), 0}));
             // The operations in this block are given a single matrix. Gathering back adds each of
             // the l.ne[1] rows of a into one of 8 table rows, named by as many indices.
             if (l.ne[2] == 1 && l.ne[3] == 1) {
                 add(out, "get rows back",
                     hand_node(dense(t, {"table", {l.ne[0], 8, 1, 1}}), NABLA_OP_GET_ROWS_BACK,
                               {a, nabla_new_tensor_1d(b.c(), NABLA_TYPE_I32, l.ne[1])}));
                 nabla_tensor * labels = dense(t, l);
                 add(out, "cross entropy",
                     hand_node(nabla_new_tensor_1d(b.c(), NABLA_TYPE_F32, 1), NABLA_OP_CROSS_ENTROPY_LOSS,
                               {a, labels}));
                 add(out, "cross entropy gradient",
                     hand_node(dense(t, l), NABLA_OP_CROSS_ENTROPY_LOSS_BACK,
                               {nabla_new_tensor_1d(b.c(), NABLA_TYPE_F32, 1), a, labels}));
                 // The embedding length is a 32-bit word, so the row of 2^31 values is stored as
                 // 2^31 - 1 instead of wrapping to a negative number.
                 add(out, "timestep embedding",
                     hand_node(dense(t, l), NABLA_OP_TIMESTEP_EMBEDDING, {nabla_new_tensor_1d(b.c(), t, l.ne[1])},
                               {(int32_t) std::min<int64_t>(l.ne[0], INT32_MAX), 10000}));
             }
             // The four operands of the step share one shape, while the settings come in a small
             // tensor of their own: 7 values here and 2 for the step below.
             add(out, "adamw step",
                 hand_node(dense(t, l), NABLA_OP_OPT_STEP_ADAMW,
                           {a, dense(t, l), dense(t, l), dense(t, l), nabla_new_tensor_1d(b.c(), NABLA_TYPE_F32, 7)}));
             add(out, "sgd step",
                 hand_node(dense(t, l), NABLA_OP_OPT_STEP_SGD,
                           {a, dense(t, l), nabla_new_tensor_1d(b.c(), NABLA_TYPE_F32, 2)}));
             if (a->ne[0] % 2 == 0 && nabla_is_contiguous_rows(a)) {
                 nabla_tensor * pos = nabla_new_tensor_1d(b.c(), NABLA_TYPE_I32, l.ne[2]);
                 add(out, "rope back", built([&] {
                         return nabla_rope_ext_back(b.c(), a, pos, nullptr, (int) std::min<int64_t>(a->ne[0], 128), 0,
                                                    4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
                     }));
             }
             nabla_tensor * top = nabla_new_tensor_4d(b.c(), NABLA_TYPE_I32, 4, l.ne[1], l.ne[2], l.ne[3]);
             add(out, "top-k mask", built([&] { return nabla_top_k_mask(b.c(), a, top, nullptr, nullptr, nullptr); }));
             // This node has no sources and does not depend on the layout; its one parameter word
             // is the duration that the planner reads back.
             add(out, "sleep", hand_node(nabla_new_tensor_1d(b.c(), NABLA_TYPE_F32, 1), NABLA_OP_SLEEP, {}, {10}));
         }},
        {"convolution",
         {NABLA_TYPE_F32, NABLA_TYPE_F16},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * image = b.operand(NABLA_TYPE_F32, l, fm);
             // The factor 9 stands for the 3 by 3 window: unfolding the image holds that many
             // values for each position and channel, so the limit is put on that intermediate
             // tensor and not on the image.
             if (image == nullptr || l.ne[0] < 3 || l.ne[1] < 3 || too_big(l.ne[0], l.ne[1], l.ne[2] * 9, l.ne[3])) {
                 return;
             }
             const int64_t C = l.ne[2];
             nabla_tensor * k2 = nabla_new_tensor_4d(b.c(), t, 3, 3, C, 4);
             add(out, "conv 2d", built([&] { return nabla_conv_2d(b.c(), k2, image, 1, 1, 1, 1, 1, 1); }));
             add(out, "conv 2d, direct",
                 built([&] { return nabla_conv_2d_direct(b.c(), k2, image, 2, 2, 0, 0, 1, 1); }));
             // A depthwise kernel has one filter for each channel, so the channel count moves to
             // the last dimension and the one before it is 1.
             nabla_tensor * kdw = nabla_new_tensor_4d(b.c(), t, 3, 3, 1, C);
             add(out, "depthwise", built([&] { return nabla_conv_2d_dw(b.c(), kdw, image, 1, 1, 1, 1, 1, 1); }));
             add(out, "depthwise, direct",
                 built([&] { return nabla_conv_2d_dw_direct(b.c(), kdw, image, 1, 1, 1, 1, 1, 1); }));
             if (l.ne[3] == 1) {
                 nabla_tensor * signal = b.operand(NABLA_TYPE_F32, {"signal", {l.ne[0], l.ne[1], 1, 1}}, fm);
                 // A transposed kernel names its outputs before its inputs: 3 wide, 4 output
                 // channels, and as many input channels as the signal has rows.
                 nabla_tensor * kt = nabla_new_tensor_3d(b.c(), t, 3, 4, l.ne[1]);
                 add(out, "transposed 1d",
                     built([&] { return signal ? nabla_conv_transpose_1d(b.c(), kt, signal, 2, 0, 1) : nullptr; }));
                 // The 12 rows of values are folded back with windows that do not depend on the
                 // layout; only the number of columns follows it.
                 nabla_tensor * cols = b.operand(t, {"columns", {12, l.ne[1], 1, 1}}, fm);
                 add(out, "column fold", built([&] { return cols ? nabla_col2im_1d(b.c(), cols, 2, 4, 0) : nullptr; }));
             }
             // the three-dimensional and transposed 2-d operations have no builder
             const int64_t W = l.ne[0], H = l.ne[1], N = l.ne[3];
             nabla_tensor * kt2 = nabla_new_tensor_4d(b.c(), t, 3, 3, 4, C);
             // Without a builder the output extents are worked out here: a stride of 2 and a
             // kernel of 3 give (W - 1) * 2 + 3, so 64 columns become 129. The single parameter
             // word is that stride.
             add(out, "transposed 2d",
                 hand_node(nabla_new_tensor_4d(b.c(), NABLA_TYPE_F32, (W - 1) * 2 + 3, (H - 1) * 2 + 3, 4, N),
                           NABLA_OP_CONV_TRANSPOSE_2D, {kt2, image}, {2}));
             if (l.ne[2] >= 3 && !too_big(W, H, C, N * 27)) {
                 // the depth is dimension 2, the channels and batch share dimension 3
                 const int64_t D = C, IC = N, OC = 2;
                 nabla_tensor * k3 = nabla_new_tensor_4d(b.c(), t, 3, 3, 3, IC * OC);
                 // A window of 3 without padding loses 2 positions in each direction, so 33 by 7
                 // by 3 gives 31 by 5 by 1. The words are strides of 1, paddings of 0 and
                 // dilations of 1 for the three dimensions, followed by the input channels, a
                 // batch of 1 and the output channels.
                 add(out, "conv 3d",
                     hand_node(nabla_new_tensor_4d(b.c(), NABLA_TYPE_F32, W - 2, H - 2, D - 2, OC), NABLA_OP_CONV_3D,
                               {k3, image}, {1, 1, 1, 0, 0, 0, 1, 1, 1, (int32_t) IC, 1, (int32_t) OC}));
                 nabla_tensor * k3c = nabla_new_tensor_4d(b.c(), t, 3, 3, 3, IC);
                 // Each output row holds a whole window, 27 values for each input channel: with 2
                 // channels it is 54 long. The kernel is given only for its extents, as with the
                 // two-dimensional unfolding.
                 add(out, "im2col 3d",
                     hand_node(nabla_new_tensor_4d(b.c(), t, IC * 27, W - 2, H - 2, D - 2), NABLA_OP_IM2COL_3D,
                               {k3c, image}, {1, 1, 1, 0, 0, 0, 1, 1, 1, (int32_t) IC}));
             }
         }},
        {"sequence state",
         {NABLA_TYPE_F32},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             if (fm != form::dense) {
                 return;   // (the builders take packed operands)
             }
             const int64_t S = l.ne[0], H = l.ne[1], T = l.ne[2], N = l.ne[3];
             // The token count must split evenly over the sequences. An N of 0 is raised to 1 to
             // keep the division valid. The second size test covers the state, which has S * S
             // values for each head and sequence.
             if (too_big(S, H, T, 1) || too_big(S * S, H, N, 1) || T % std::max<int64_t>(N, 1) != 0) {
                 return;
             }
             auto f32 = [&](int64_t a, int64_t c, int64_t d, int64_t e) {
                 return nabla_new_tensor_4d(b.c(), t, a, c, d, e);
             };
             // One column for each sequence, holding an S by S matrix for every head: 64 * 64 * 4
             // = 16384 values for the shape of one token. Its values are laid out flat, as the
             // builders below take it.
             nabla_tensor * state = f32(S * S * H, N, 1, 1);
             add(out, "wkv6", built([&] {
                     return nabla_rwkv_wkv6(b.c(), f32(S, H, T, 1), f32(S, H, T, 1), f32(S, H, T, 1), f32(S, H, 1, 1),
                                            f32(S, H, T, 1), state);
                 }));
             add(out, "gated linear attention", built([&] {
                     return nabla_gated_linear_attn(b.c(), f32(S, H, T, 1), f32(S, H, T, 1), f32(S, H, T, 1),
                                                    f32(S, H, T, 1), state, 0.125f);
                 }));
             add(out, "wkv7", built([&] {
                     return nabla_rwkv_wkv7(b.c(), f32(S, H, T, 1), f32(S, H, T, 1), f32(S, H, T, 1), f32(S, H, T, 1),
                                            f32(S, H, T, 1), f32(S, H, T, 1), state);
                 }));
             // Tokens of one sequence: the prompt of 512 tokens in 2 sequences gives 256. The
             // operations from here on take the sequences as a dimension of their own, where those
             // above take all tokens in one row.
             const int64_t Ts = T / std::max<int64_t>(N, 1);
             // The gate holds either a single value for each head or one for each of its S values,
             // and the planners see both widths.
             for (int64_t gw : {(int64_t) 1, S}) {
                 add(out, "gated delta net, gate width " + std::to_string(gw), built([&] {
                         return nabla_gated_delta_net(b.c(), f32(S, H, Ts, N), f32(S, H, Ts, N), f32(S, H, Ts, N),
                                                      f32(gw, H, Ts, N), f32(1, H, Ts, N), f32(S, S, H, N), 1);
                     }));
             }
             // the scan: d_state S, head size 1 or 64 (the two kernel families), H heads
             for (int64_t head : {(int64_t) 1, (int64_t) 64}) {
                 add(out, "scan of head size " + std::to_string(head), built([&] {
                         return nabla_ssm_scan(b.c(), f32(S, head, H, N), f32(head, H, Ts, N), f32(H, Ts, N, 1),
                                               f32(head == 1 ? S : 1, H, 1, 1), f32(S, 1, Ts, N), f32(S, 1, Ts, N),
                                               nabla_new_tensor_1d(b.c(), NABLA_TYPE_I32, N), 1);
                     }));
             }
             for (int64_t width : {(int64_t) 4, (int64_t) 3}) {
                 add(out, "conv of width " + std::to_string(width), built([&] {
                         // The input is width - 1 values longer than the output, so that each
                         // token has a full window: 256 tokens and a width of 4 need 259 values.
                         return nabla_ssm_conv(b.c(), f32(Ts + width - 1, S * H, N, 1), f32(width, S * H, 1, 1));
                     }));
             }
             // An S by S matrix for each head and sequence, with four right-hand sides; the result
             // has the shape of those right-hand sides.
             add(out, "triangular solve",
                 hand_node(f32(4, S, H, N), NABLA_OP_SOLVE_TRI, {f32(S, S, H, N), f32(4, S, H, N)}));
             // The operations below are built for a single sequence only, so here Ts is the whole
             // token count.
             if (N == 1) {
                 add(out, "lightning indexer", built([&] {
                         return nabla_lightning_indexer(b.c(), f32(128, H, Ts, 1), f32(128, 1, Ts, 1), f32(H, Ts, 1, 1),
                                                        nabla_new_tensor_2d(b.c(), NABLA_TYPE_F16, Ts, Ts));
                     }));
                 // hyper-connections over 4 streams of S * H values
                 nabla_tensor * x = f32(S * H, 4, Ts, 1);
                 add(out, "hyper-connection pre", built([&] { return nabla_dsv4_hc_pre(b.c(), x, f32(4, Ts, 1, 1)); }));
                 add(out, "hyper-connection pre, whole",
                     built([&] { return nabla_dsv4_hc_pre_full(b.c(), x, f32(S * H, 4, Ts, 1), 0.5f); }));
                 add(out, "hyper-connection post", built([&] {
                         return nabla_dsv4_hc_post(b.c(), f32(S * H, Ts, 1, 1), x, f32(4, Ts, 1, 1), f32(4, 4, Ts, 1));
                     }));
                 // the library nodes: depth mixing over two earlier blocks, the relative-position mask
                 nabla_tensor * blocks[2] = {f32(S * H, Ts, 1, 1), f32(S * H, Ts, 1, 1)};
                 for (int64_t nq : {(int64_t) 1, (int64_t) 4, (int64_t) 5}) {
                     add(out, "depth mix of " + std::to_string(nq) + " queries", built([&] {
                             return nabla_depth_mix(b.c(), f32(S * H, nq, 1, 1), f32(S * H, Ts, 1, 1), blocks, 2,
                                                    1e-6f);
                         }));
                 }
                 // The key count is tied to the head size merely to get a number that changes with
                 // the shape: 64 gives 256 keys.
                 const int64_t n_kv = 4 * S;
                 add(out, "relative-position mask", built([&] {
                         return nabla_kq_mask_rel_pos(b.c(), f32(16, 32, 1, 1), f32(16, H, Ts, 1), f32(H, Ts, 1, 1),
                                                      nabla_new_tensor_2d(b.c(), NABLA_TYPE_I32, n_kv, Ts),
                                                      nabla_new_tensor_2d(b.c(), NABLA_TYPE_F16, n_kv, Ts));
                     }));
                 add(out, "hyper-connection comb", built([&] {
                         return nabla_dsv4_hc_comb(b.c(), f32(24, Ts, 1, 1), f32(3, 1, 1, 1), f32(24, 1, 1, 1), 1e-6f,
                                                   20);
                     }));
             }
         },
         &sequence_shapes()},
        {"outer product",
         {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_Q8_0},
         [](builder & b, nabla_type t, const layout & l, form fm, std::vector<node_case> & out) {
             nabla_tensor * a = b.operand(t, l, fm);
             // The result is as wide and as high as a row is long, so the row length enters twice:
             // 2^20 gives about 1.1e12 values and passes, 2^31 gives about 4.6e18 and is skipped.
             if (a == nullptr || nabla_is_transposed(a) ||
                 (double) l.ne[0] * (double) l.ne[0] * (double) l.ne[2] * (double) l.ne[3] > 1e14) {
                 return;   // a product no graph builds
             }
             const layout other = {"other", {l.ne[0], l.ne[1], l.ne[2], l.ne[3]}};
             add(out, "outer product", nabla_out_prod(b.c(), a, b.operand(NABLA_TYPE_F32, other, form::dense)));
         }},
    };
    return f;
}

// The device classes the selectors answer differently for: Turing, consumer Ampere, Ada and
// consumer Blackwell (their multiprocessors and opt-in shared memory).
struct device_class {
    // cc is the compute capability times 100 in major and times 10 in minor, so 8.6 is 860; nsm is
    // the number of multiprocessors and smpbo the opt-in shared memory of a block in bytes, 99 <<
    // 10 being 101376.
    int cc;
    int nsm;
    size_t smpbo;
};

const device_class device_classes[] = {
    {750, 40, 64 << 10},
    {860, 84, 99 << 10},
    {890, 128, 99 << 10},
    {1200, 170, 99 << 10},
};

nabla_cuda_device_entry device(const device_class & d) {
    // All fields start at zero and just five are filled in. A selector that begins to read another
    // field would see zero for each class until it is set here.
    nabla_cuda_device_entry e = {};
    e.cc = d.cc;
    e.nsm = d.nsm;
    // The shared memory a block has without opting in is 48 KiB for all four classes, so only
    // smpbo tells them apart in that respect.
    e.smpb = 48 << 10;
    e.smpbo = d.smpbo;
    e.warp_size = 32;
    return e;
}

struct built_node {
    std::string name;   // family, node, type, shape and form
    nabla_tensor * node;
};

// Plans nodes[from ..] in one child, naming each before its planner runs: the child stops at the
// first planner that would abort, and the runner goes on after it in a new child.
void plan_all(const std::vector<built_node> & nodes, const nabla_cuda_device_entry & dev, size_t & failed) {
    // Each round gives the rest of the list to a new child. Planning in the child is what lets a
    // planner abort without ending the test: two failures in the middle of a list take three
    // children.
    size_t from = 0;
    while (from < nodes.size()) {
        const tarn_test::abort_result r = tarn_test::run_expect_abort([&] {
            for (size_t k = from; k < nodes.size(); ++k) {
                // stderr is not held back in a buffer, so the marker is out before the planner can
                // abort. The leading newline puts it on a line of its own, whatever was printed
                // before.
                fprintf(stderr, "\n@node %zu\n", k);
                plan_node(nodes[k].node, dev);
            }
        });
        // A child that exits by itself went through the whole rest of the list, so nothing is left
        // to do.
        if (r.exited) {
            return;
        }
        // The last marker in the text belongs to the node whose planner stopped the child, since
        // the ones before it were followed by another marker.
        const size_t at = r.err.rfind("\n@node ");
        ASSERT_NE(at, std::string::npos) << "the planner child stopped before its first node:\n" << r.err;
        // The marker is 7 characters long, counting the newline and the space, so the number
        // starts at at + 7.
        const size_t k = (size_t) std::strtoull(r.err.c_str() + at + 7, nullptr, 10);
        // An ASSERT returns from the function on failure, which GoogleTest allows only where the
        // return type is void. That is why the failure count is handed back through a reference.
        ASSERT_LT(k, nodes.size());
        ++failed;
        // The quoted text begins after the marker's line. at is the newline in front of the
        // marker, so the search for the line's end has to start one character later.
        ADD_FAILURE() << nodes[k].name << ", cc " << dev.cc << ": supported, but the planner stops:\n"
                      << r.err.substr(r.err.find('\n', at + 1) + 1);
        // Going on after the failed node makes the rest of the list count as well, and it
        // guarantees progress: k is at least from, so each round shortens the list.
        from = k + 1;
    }
}

// Every node a device of each class takes plans, in a child process, without a fatal check and
// into a launchable grid; the nodes it declines and the empty ones (never computed) are not run.
TEST(CudaSupportPromise, EverySupportedNodePlans) {
    // The counts run over all families and device classes, so the same node may be counted as
    // supported for one class and declined for another.
    size_t supported = 0, declined = 0, failed = 0;
    std::set<std::string> planned_ops;
    for (const family & fam : families()) {
        // One builder for each type, alive until every class has planned the family and then
        // released before the next family is built. Holding them by pointer keeps each one in
        // place while the vector grows, which the reference b relies on.
        std::vector<std::unique_ptr<builder>> builders;
        std::vector<built_node> nodes;
        for (nabla_type t : fam.types) {
            builders.push_back(std::make_unique<builder>());
            builder & b = *builders.back();
            for (const layout & l : fam.shapes != nullptr ? *fam.shapes : layouts()) {
                for (form fm : {form::dense, form::transposed, form::row_gaps}) {
                    std::vector<node_case> made;
                    fam.nodes(b, t, l, fm, made);
                    for (const node_case & n : made) {
                        // Placing has to come before the device is asked, because the support
                        // check may look at a tensor's buffer.
                        b.place(n.node);
                        // The form is printed as its number in the enumeration: 0 is dense, 1
                        // transposed and 2 rows with gaps.
                        nodes.push_back({std::string(fam.name) + ": " + n.name + " of " + nabla_type_name(t) + ", " +
                                             l.name + " (form " + std::to_string((int) fm) + ")",
                                         n.node});
                    }
                }
            }
        }
        for (const device_class & d : device_classes) {
            const nabla_cuda_device_entry dev = device(d);
            std::vector<built_node> taken;
            for (const built_node & n : nodes) {
                // A node that is taken but empty goes into neither count: it is not declined, and
                // it is not planned either.
                if (!nabla_cuda_supports_op(dev, 0, n.node)) {
                    ++declined;
                } else if (!nabla_is_empty(n.node)) {   // (the graph loop skips an empty node)
                    taken.push_back(n);
                }
            }
            supported += taken.size();
            for (const built_node & n : taken) {
                // An operation is noted as soon as one class takes a node of it, before any
                // planner runs; a planner that stops is reported through failed instead. The
                // literal must match what nabla_op_name gives for the unary operation, since the
                // last loop looks it up by that name.
                planned_ops.insert(n.node->op == NABLA_OP_UNARY ? std::string("UNARY")
                                                                : std::string(nabla_op_name(n.node->op)));
            }
            plan_all(taken, dev, failed);
            printf("%s, cc %d: %zu nodes, %zu planned\n", fam.name, d.cc, nodes.size(), taken.size());
        }
    }
    // both answers occur: the test sees nodes the device takes and nodes it declines
    EXPECT_GT(supported, 1000u);
    EXPECT_GT(declined, 100u);
    EXPECT_EQ(failed, 0u);
    // every operation the switch takes to an entry is planned somewhere above (a family whose
    // builders stopped taking its shapes would leave its operations untried)
    std::string names;
    for (const std::string & op : planned_ops) {
        names += " " + op;
    }
    // Printed on success too, so the log shows which operations were covered.
    printf("planned:%s\n", names.c_str());
    const nabla_cuda_op_table & table = nabla_cuda_op_table_get();
    for (int op = 0; op < NABLA_OP_COUNT; ++op) {
        const std::string name = nabla_op_name((nabla_op) op);
        // Operations flagged as no work, and those without an entry, are exempt. The unary
        // operation is let in by name, so it is required even if its own slot in ops is null.
        if ((table.ops[op] != nullptr || op == NABLA_OP_UNARY) && !table.no_work[op]) {
            EXPECT_EQ(planned_ops.count(name), 1u) << name << " has an entry, but no node of it was planned";
        }
    }
}

}   // namespace
