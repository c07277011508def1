/*
 * Decides which graph nodes a CUDA device may run, which buffer types it can use and which nodes
 * are worth moving to it. A static table gives an operation up to two conditions and a count of
 * required sources; an array built on first use finds the row by operation code. A support query
 * first rules out devices without code and sources held by another CUDA device, then runs the
 * row's conditions through a small view of the node, and last asks whether the operation switch
 * has an entry. Any test that fails declines the node, so the conditions have to be at least as
 * strict as the planners and launchers behind them.
 */
#include "cuda-support.h"

#include "core/cuda-buffer.h"
#include "core/cuda-host-buffer.h"
#include "fattn/cuda-fattn-banded-plan.h"
#include "fattn/cuda-fattn-select.h"
#include "mmq/cuda-mmq-few.h"
#include "mmv/cuda-mm-paths.h"
#include "cuda-mm-plan.h"
#include "ops/reduce/cuda-argsort-plan.h"
#include "ops/elementwise/cuda-binbcast-plan.h"
#include "ops/elementwise/cuda-binbcast.h"
#include "ops/convert/cuda-set.h"
#include "ops/reduce/cuda-index-ops.h"
#include "ops/conv/cuda-conv.h"
#include "ops/reduce/cuda-cumsum.h"
#include "ops/conv/cuda-conv-dw-transpose.h"
#include "ops/convert/cuda-cpy-plan.h"
#include "ops/model/cuda-depth-mix.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/norm-rope/cuda-fwht.h"
#include "ops/recurrent/cuda-gdn-plan.h"
#include "ops/rows/cuda-getrows-back.h"
#include "ops/rows/cuda-getrows-plan.h"
#include "ops/conv/cuda-im2col.h"
#include "ops/recurrent/cuda-ssm-plan.h"
#include "ops/routing/cuda-lightning-indexer.h"
#include "ops/norm-rope/cuda-norm.h"
#include "ops/training/cuda-out-prod.h"
#include "ops/conv/cuda-pad-roll.h"
#include "ops/conv/cuda-pool-pad.h"
#include "ops/model/cuda-rel-bias-mask.h"
#include "ops/norm-rope/cuda-rope.h"
#include "ops/softmax/cuda-scale.h"
#include "ops/rows/cuda-setrows-plan.h"
#include "ops/softmax/cuda-softmax-plan.h"
#include "ops/recurrent/cuda-solve-tri.h"
#include "ops/routing/cuda-top-k-mask.h"
#include "ops/training/cuda-training.h"
#include "ops/recurrent/cuda-tri-fill.h"
#include "ops/model/cuda-tsembd.h"
#include "ops/elementwise/cuda-unary-plan.h"
#include "ops/conv/cuda-upscale.h"
#include "ops/recurrent/cuda-wkv-plan.h"
#include "base/nabla-impl.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>

namespace {

// Linear search shared by the two helpers below; the template lets it walk both an initializer
// list and a plain array.
template <typename List> bool has_type(const List & list, nabla_type type) {
    for (nabla_type t : list) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

bool is_one_of(const nabla_tensor * t, std::initializer_list<nabla_type> list) { return has_type(list, t->type); }

// Taking the array by reference keeps its length N in the type, so a named table can grow without
// a separate count to maintain.
template <size_t N> bool in_list(const nabla_tensor * t, const nabla_type (&list)[N]) {
    return has_type(list, t->type);
}

constexpr nabla_type F32 = NABLA_TYPE_F32, F16 = NABLA_TYPE_F16, BF16 = NABLA_TYPE_BF16, I32 = NABLA_TYPE_I32,
                     E4M3 = NABLA_TYPE_F8_E4M3;

// An attention node no kernel of this build computes (its head sizes, soft cap or GQA ratio) runs
// on the CPU: said once per combination, so that a model's user sees why its attention is not on
// the GPU.
void note_attention_on_cpu(const nabla_tensor * node) {
    const nabla_tensor * q = node->src[0];
    const nabla_tensor * k = node->src[1];
    const nabla_tensor * v = node->src[2];
    const float softcap = nabla_get_op_params_f32(node, 2);
    // Query heads per key head: 32 against 8 gives 4. A K tensor with no heads reports 0 instead
    // of dividing by zero.
    const int64_t gqa = k->ne[2] > 0 ? q->ne[2] / k->ne[2] : 0;
    char text[256];
    // The finished text is also the key that tells combinations apart, so whatever should count as
    // a separate case has to appear in it.
    snprintf(text, sizeof(text),
             "CUDA: no flash-attention kernel for head sizes %lld/%lld, %s, GQA ratio %lld (%s K, %s V): those "
             "attention nodes run on the CPU\n",
             (long long) k->ne[0], (long long) v->ne[0], softcap != 0.0f ? "with logit soft-cap" : "no soft-cap",
             (long long) gqa, nabla_type_name(k->type), nabla_type_name(v->type));
    // Both statics are shared by all threads that query support. The lock covers the insert and
    // the log call together, so two threads declining the same combination produce one line.
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports true in second when the text was not in the set yet, which makes the first
    // node of a combination the one that logs.
    if (said.insert(text).second) {
        NABLA_LOG_WARN("%s", text);
    }
}

// What one operation's conditions read.
struct node_view {
    // The view owns nothing: entry and node have to outlive it. It is built on the stack for a
    // single query.
    const nabla_cuda_device_entry & dev;
    const nabla_tensor * node;
    // src0 and src1 are copied from the node as they are and may be null when the row's n_src does
    // not cover them.
    const nabla_tensor * src0;
    const nabla_tensor * src1;
    // Reaches the sources past the first two. A condition may dereference the result without a
    // test where its row's n_src is greater than i.
    const nabla_tensor * src(int i) const { return node->src[i]; }
};

using condition = bool (*)(const node_view & v);

// Stands in the table where the first condition has nothing to ask: the row then rests on its
// source count and on kernels_take, if set.
bool always(const node_view &) { return true; }

//
// Conditions, in the order of the operation codes
//

bool binary(const node_view & v) {
    // F32 and F16 mix freely over both operands and the result, while BF16 has its own rule below:
    // F16 + F32 into F16 passes, BF16 + F32 into BF16 passes, but F32 + BF16 into F32 matches
    // neither.
    const bool half_float =
        is_one_of(v.src0, {F32, F16}) && is_one_of(v.src1, {F32, F16}) && is_one_of(v.node, {F32, F16});
    const bool bfloat = v.src0->type == BF16 && v.node->type == BF16 && is_one_of(v.src1, {BF16, F32});
    // the broadcast family instantiates six of those type triples
    return (half_float || bfloat) && nabla_cuda_bin_bcast_supported(v.node);
}

// Layout of the two sources; the types and the result's layout are left to acc_kernels, which runs
// after this.
bool acc(const node_view & v) { return nabla_is_contiguous(v.src0) && nabla_is_contiguous(v.src1); }

bool sum(const node_view & v) { return nabla_is_contiguously_allocated(v.src0); }

// one block per row: at most 2^31 - 1 rows
bool f32_rows(const node_view & v) {
    // Values have to be packed within a row, but rows may lie apart, so a view that skips rows can
    // still pass.
    return v.src0->type == F32 && v.node->type == F32 && nabla_is_contiguous_rows(v.src0) &&
           nabla_nrows(v.src0) <= INT32_MAX;
}

bool src0_f32_f16(const node_view & v) { return is_one_of(v.src0, {F32, F16}); }

bool repeat(const node_view & v) { return src0_f32_f16(v) && nabla_cuda_bin_bcast_supported(v.node); }

// at most 2^15 source planes times samples, and the planner's grid of the result
bool repeat_back(const node_view & v) {
    // The source is the large tensor here and the node the small one. 128 planes by 256 samples is
    // exactly 32768 and passes; 129 by 256 is 33024 and does not.
    return v.node->type == F32 && v.src0->ne[2] * v.src0->ne[3] <= 32768 && nabla_cuda_repeat_back_grid_fits(v.node);
}

bool concat(const node_view & v) {
    const nabla_type t = v.src0->type;
    // Joining copies stored values without converting them, so both inputs and the result need one
    // type.
    if (v.src1->type != t || v.node->type != t) {
        return false;
    }
    if (nabla_is_quantized(t)) {
        const int32_t dim = nabla_get_op_params_i32(v.node, 0);
        // Joining along the last dimension asks for fully contiguous inputs; the other dimensions
        // accept the looser layout test.
        const bool dense = dim == 3 ? nabla_is_contiguous(v.src0) && nabla_is_contiguous(v.src1)
                                    : nabla_is_contiguous_to_3(v.src0) && nabla_is_contiguous_to_3(v.src1);
        const int64_t block = nabla_blck_size(t);
        // Both inputs need rows of whole blocks, since a row that ended inside a block could not
        // be joined to the next one without recoding values. With blocks of 32, rows of 64 and 96
        // pass and a row of 40 fails.
        return dense && v.src0->ne[0] % block == 0 && v.src1->ne[0] % block == 0;
    }
    const size_t size = nabla_type_size(t);
    // Plain types are accepted by width rather than by name, so any type with one value per block
    // and 1, 2, 4 or 8 bytes qualifies, integers included.
    return nabla_blck_size(t) == 1 && (size == 1 || size == 2 || size == 4 || size == 8);
}

// Checks the first source; silu_back_kernels adds the result type and the element count.
bool silu_back(const node_view & v) { return nabla_is_contiguous(v.src0) && v.src0->type == F32; }

bool src0_rows(const node_view & v) { return nabla_is_contiguous_rows(v.src0); }

// Serves both the RMS_NORM and the SCALE rows, so a type added here opens both operations. F16 is
// declined for either.
bool rms_norm_scale(const node_view & v) {
    return is_one_of(v.src0, {F32, BF16}) && v.node->type == v.src0->type && nabla_is_contiguous_rows(v.src0);
}

bool src0_contiguous(const node_view & v) { return nabla_is_contiguous(v.src0); }

// q8_K weights are left out: no product path or converter takes them.
// clang-format off
const nabla_type mul_mat_weight_types[] = {
    F32, F16, BF16, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1, NABLA_TYPE_Q5_0, NABLA_TYPE_Q5_1, NABLA_TYPE_Q8_0,
    NABLA_TYPE_Q2_K, NABLA_TYPE_Q3_K, NABLA_TYPE_Q4_K, NABLA_TYPE_Q5_K, NABLA_TYPE_Q6_K, NABLA_TYPE_IQ2_XXS,
    NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ1_S, NABLA_TYPE_IQ4_NL, NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ2_S,
    NABLA_TYPE_IQ4_XS, NABLA_TYPE_IQ1_M, NABLA_TYPE_MXFP4, NABLA_TYPE_NVFP4, NABLA_TYPE_Q1_0, NABLA_TYPE_Q2_0,
    E4M3, NABLA_TYPE_IQ1_XS, NABLA_TYPE_IQ1_XXS, NABLA_TYPE_IQ1_XXXS
};
// clang-format on

// The word the product kernels read a weight's blocks in: 4 bytes where the block size allows,
// else 2, else single bytes.
size_t weight_word(nabla_type type) {
    // The remainder picks the widest word that divides the block: 16 bytes give 4, 18 bytes give 2
    // and 17 bytes give 1. mul_mat uses the result as the alignment it demands of the weights.
    const size_t size = nabla_type_size(type);
    return size % 4 == 0 ? 4 : size % 2 == 0 ? 2 : 1;
}

// Shared by MUL_MAT and MUL_MAT_ID. The cheap layout and type tests come first and the planners
// last, so planning sees just the nodes that passed everything else.
bool mul_mat(const node_view & v) {
    const nabla_tensor * src0 = v.src0;
    const nabla_tensor * src1 = v.src1;
    const bool mul_mat_id = v.node->op == NABLA_OP_MUL_MAT_ID;
    // Neighbouring elements of a row must touch in both operands, which turns away views that are
    // transposed and not copied.
    if (src0->nb[0] != nabla_element_size(src0) || src1->nb[0] != nabla_element_size(src1)) {
        return false;
    }
    // a weight view that starts or strides off the word its blocks are read in stays on the CPU
    if (!nabla_cuda_tensor_is_aligned(src0, weight_word(src0->type))) {
        return false;
    }
    // F16 on the right needs F16 weights as well; the exception is a node the Walsh-Hadamard path
    // takes, whatever its weight type.
    if (src1->type == F16 && src0->type != F16 && !nabla_cuda_mul_mat_fwht_applies(v.node)) {
        return false;
    }
    const int cc = v.dev.cc;
    // Compute capability is compared as a number: 750 counts as before Ampere, 800 and 860 do not.
    const bool pre_ampere = cc < 0x100000 && cc < 800;   // codes from 0x100000 on are other vendors'
    const int32_t prec = nabla_get_src_prec(v.node, 1);
    if (prec == 10) {
        const bool fp8_vector = mul_mat_id && src0->type == E4M3 && src1->type == F32 && v.node->type == F32 &&
                                nabla_cuda_should_use_mmvf(src0, cc, v.dev.warp_size, src1->ne[2]);
        // With this precision, MUL_MAT_ID passes just through the fp8 vector path, and plain
        // MUL_MAT needs F32 weights on a device before Ampere. So F32 weights pass at cc 750 and
        // are declined at cc 860.
        if (!fp8_vector && (mul_mat_id || !(pre_ampere && src0->type == F32))) {
            return false;
        }
    } else if (prec == 15) {
        // Here plain MUL_MAT with F32 weights passes on any architecture, and MUL_MAT_ID is
        // declined for every weight type. Other precision values add no restriction of their own.
        if (mul_mat_id || src0->type != F32) {
            return false;
        }
    }
    // and the planners of the path the device picks take the node, into launches the device can
    // start (an empty node is never computed)
    return in_list(src0, mul_mat_weight_types) && (nabla_is_empty(v.node) || nabla_cuda_mm_plans_on(v.node, v.dev));
}

bool set(const node_view & v) {
    // No conversion takes place: the base tensor, the inserted values and the result share one
    // type, either F32 or I32.
    return is_one_of(v.node, {F32, I32}) && v.src0->type == v.node->type && v.src1->type == v.node->type;
}

bool cpy(const node_view & v) {
    const nabla_tensor * a = v.src0;
    // The destination is src1, not the node, unlike DUP and CONT, which write into the node
    // itself.
    const nabla_tensor * b = v.src1;
    bool pair = false;
    // Pairs that can be converted, and they are not symmetric: F32 can be written as iq4_nl, but
    // an iq4_nl source has no case here. A quantized source converts to F32 alone, so q4_0 to F16
    // is declined.
    switch (a->type) {
        case E4M3: pair = is_one_of(b, {E4M3, F32}); break;
        case F32:
            pair = is_one_of(b, {F32, F16, BF16, E4M3, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1, NABLA_TYPE_Q5_0,
                                 NABLA_TYPE_Q5_1, NABLA_TYPE_Q8_0, NABLA_TYPE_IQ4_NL, I32});
            break;
        case F16:
        case BF16: pair = is_one_of(b, {F32, F16, BF16, E4M3}); break;
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0: pair = b->type == F32; break;
        case I32: pair = is_one_of(b, {F32, I32}); break;
        default: break;
    }
    // Equal types need no conversion, so any type passes when both sides are contiguous. This is
    // what admits q4_0 to q4_0, or types the switch does not list. A strided copy has to be one of
    // the pairs above.
    pair = pair || (a->type == b->type && nabla_is_contiguous(a) && nabla_is_contiguous(b));
    // and the copy's planner takes the layouts
    return pair && nabla_cuda_cpy_supported(a, b);
}

// DUP and CONT copy src0 into the node through the same planner.
bool dup(const node_view & v) { return nabla_cuda_cpy_supported(v.src0, v.node); }

// Tables of any row length; iq4_nl and mxfp4 tables need rows of whole 256-value groups.
// clang-format off
const nabla_type get_rows_types[] = {
    F32, F16, BF16, I32, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1, NABLA_TYPE_Q5_0, NABLA_TYPE_Q5_1, NABLA_TYPE_Q8_0,
    NABLA_TYPE_Q2_K, NABLA_TYPE_Q3_K, NABLA_TYPE_Q4_K, NABLA_TYPE_Q5_K, NABLA_TYPE_Q6_K, NABLA_TYPE_IQ2_XXS,
    NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ3_XXS, NABLA_TYPE_IQ1_S, NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ2_S, NABLA_TYPE_IQ4_XS,
    NABLA_TYPE_IQ1_M, NABLA_TYPE_Q1_0, NABLA_TYPE_Q2_0, E4M3, NABLA_TYPE_MXFP8
};
// clang-format on

bool get_rows(const node_view & v) {
    // The second group depends on row length: an iq4_nl table with rows of 512 values passes, one
    // with rows of 384 does not.
    const bool listed = in_list(v.src0, get_rows_types) ||
                        (is_one_of(v.src0, {NABLA_TYPE_IQ4_NL, NABLA_TYPE_MXFP4}) && v.src0->ne[0] % 256 == 0);
    // and the gather has a kernel for the table and the destination, and its planner takes the node
    return listed && nabla_cuda_get_rows_src_supported(v.src0->type) &&
           nabla_cuda_get_rows_dst_index(v.node->type) >= 0 &&
           (nabla_is_empty(v.node) || nabla_cuda_get_rows_node_plannable(v.node));
}

bool set_rows(const node_view & v) {
    // The node is the table being written, src0 the new rows and src1 their indices. F32 and BF16
    // rows can go into any listed table type, F16 rows into an F16 table and no other.
    return is_one_of(v.node, {F32, F16, BF16, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1, NABLA_TYPE_Q5_0, NABLA_TYPE_Q5_1,
                              NABLA_TYPE_Q8_0, NABLA_TYPE_IQ4_NL, E4M3}) &&
           (is_one_of(v.src0, {F32, BF16}) || (v.src0->type == F16 && v.node->type == F16)) &&
           is_one_of(v.src1, {NABLA_TYPE_I64, I32}) && nabla_cuda_set_rows_supported(v.node);
}

bool soft_max_back(const node_view & v) {
    // A node whose second parameter is not zero is declined. The tensor types are left to all_f32,
    // the second condition of the row.
    return nabla_get_op_params_f32(v.node, 1) == 0.0f && nabla_cuda_soft_max_back_fits(v.node);
}

bool rope(const node_view & v) {
    // Serves ROPE and ROPE_BACK alike. Values must be packed along a row and keep their type;
    // rope_kernels then asks about the mode and layout of the whole node.
    return is_one_of(v.src0, {F32, F16, BF16}) && v.node->type == v.src0->type &&
           v.src0->nb[0] == nabla_type_size(v.src0->type) && nabla_is_contiguous_2(v.src0);
}

// Looks at the source alone; clamp_kernels asks the same row layout of the result and an equal
// type.
bool clamp(const node_view & v) { return nabla_is_contiguous_rows(v.src0) && is_one_of(v.src0, {F32, F16}); }

bool both_contiguous(const node_view & v) { return nabla_is_contiguous(v.src0) && nabla_is_contiguous(v.src1); }

// What the scan, indexed and convolution entries assert: nodes outside it stay on the CPU.
// The block scans run a block per row over a grid of (rows, planes, samples); the device-wide
// scan has no grid of its own.
bool cumsum_kernels(const node_view & v) {
    // Types and strides are settled before the plan is made, so planning starts from packed F32
    // rows.
    if (!(v.src0->type == F32 && v.node->type == F32 && v.src0->nb[0] == sizeof(float) &&
          v.node->nb[0] == sizeof(float))) {
        return false;
    }
    if (nabla_nelements(v.src0) == 0) {
        return true;   // the entry returns before planning
    }
    const nabla_cuda_cumsum_plan p = nabla_cuda_plan_cumsum(v.node, v.dev);
    // CUDA allows 2^31 - 1 blocks along x but 65535 along y and z. A block scan over 65536 planes
    // could therefore not start, while the device-wide scan takes the same tensor.
    return p.method == NABLA_CUDA_CUMSUM_DEVICE_SCAN ||
           (v.src0->ne[1] <= INT32_MAX && v.src0->ne[2] <= 65535 && v.src0->ne[3] <= 65535);
}

bool add_id_kernels(const node_view & v) {
    const nabla_tensor * ids = v.src(2);
    // ids is the third source and is tested for null before its type and stride are read, so the
    // order of these terms matters.
    return v.src0->type == F32 && v.src1->type == F32 && v.node->type == F32 && ids != nullptr &&
           ids->type == NABLA_TYPE_I32 && v.src0->nb[0] == sizeof(float) && v.src1->nb[0] == sizeof(float) &&
           ids->nb[0] == sizeof(int32_t) && v.src0->ne[1] <= INT32_MAX && v.src0->ne[2] <= 65535;   // its grid
}

bool acc_kernels(const node_view & v) {
    // Completes acc: that condition covers how the sources lie in memory, this one the types and
    // the result's layout.
    return v.src0->type == F32 && v.src1->type == F32 && v.node->type == F32 && v.node->nb[0] == sizeof(float) &&
           nabla_is_contiguously_allocated(v.node);
}

// the plan counts the values in 32 bits
bool arange_kernels(const node_view & v) { return v.node->type == F32 && nabla_nelements(v.node) <= INT32_MAX; }

bool diag_kernels(const node_view & v) {
    // The source is a single row per matrix, which the result spreads over its diagonal.
    // src0_f32_f16 has already limited the type, so the equality test limits the result too.
    return nabla_is_contiguous(v.node) && nabla_is_contiguous(v.src0) && v.src0->ne[1] == 1 &&
           v.node->type == v.src0->type && nabla_cuda_diag_grid_fits(v.node);
}

bool conv_2d_kernels(const node_view & v) {
    // src0 may be half precision, but src1 and the result are F32. The seventh integer parameter
    // has to be zero for the node to be taken.
    return is_one_of(v.src0, {F16, F32}) && v.src1->type == F32 && v.node->type == F32 &&
           ((const int32_t *) v.node->op_params)[6] == 0;
}

// rows and their count are 32-bit values to every sort's launchers
bool argsort(const node_view & v) { return v.src0->ne[0] <= INT32_MAX && nabla_nrows(v.src0) <= INT32_MAX; }

// The second dimension comes in whole groups of 128: 256 passes, 200 does not.
bool ssm_conv(const node_view & v) { return v.src0->ne[1] % 128 == 0; }

// the launcher stops the process on a kernel size that is not built
bool ssm_conv_kernels(const node_view & v) { return nabla_cuda_ssm_conv_supported(v.node); }

bool ssm_scan(const node_view & v) {
    const nabla_tensor * s0 = v.src0;
    // The launch limits apply to both forms below, so they are asked before the form is told
    // apart.
    if (!nabla_cuda_ssm_scan_launch_fits(v.node)) {
        return false;
    }
    // A first dimension of 1 in src 3 selects the form with several states per group. It takes
    // four state widths and a second dimension in multiples of 16: 96 by 32 passes, 96 by 24 does
    // not. The row's five required sources make src(3) and src(4) valid to read.
    if (v.src(3)->ne[0] == 1) {
        const int64_t d = s0->ne[0];
        return (d == 64 || d == 96 || d == 128 || d == 256) && s0->ne[1] % 16 == 0;
    }
    // The other form is narrower: state width 16, a single head, an inner size in multiples of 128
    // and one group in src 4.
    return nabla_get_op_params_i32(v.node, 0) <= 1 && s0->ne[0] == 16 && s0->ne[1] == 1 && s0->ne[2] % 128 == 0 &&
           v.src(4)->ne[1] == 1;
}

// src0 and src1 must have the same strides; what else the node needs is asked by
// gated_delta_net_kernels.
bool gated_delta_net(const node_view & v) { return nabla_are_same_stride(v.src0, v.src1); }

// The selection names a kernel family, linked into this build, for the node on this device (none:
// the CPU computes it).
bool flash_attn_ext(const node_view & v) {
    if (nabla_cuda_fattn_select_linked_on(v.dev, nabla_cuda_compiled_archs(), v.node) != NABLA_CUDA_FATTN_KERNEL_NONE) {
        return true;
    }
    // Declining has a side effect, a log line. Support queries can repeat for the same node, and
    // the set in note_attention_on_cpu keeps that to one line per combination.
    note_attention_on_cpu(v.node);
    return false;
}

// The banded support test of what this build computes.
bool flash_attn_ext_banded(const node_view & v) {
    // Declines without the log line that flash_attn_ext writes.
    return nabla_cuda_flash_attn_ext_banded_linked_on(v.dev, nabla_cuda_compiled_archs(), v.node);
}

bool top_k_mask(const node_view & v) { return is_one_of(v.node, {F16, F32}); }

bool lightning_indexer(const node_view & v) { return nabla_cuda_lightning_indexer_supported(v.dev, v.node); }

bool unary(const node_view & v) {
    const int sub = (int) nabla_get_unary_op(v.node);
    // The sub-operation is compared as an int so that a value outside the enumeration is declined
    // here.
    if (sub < 0 || sub >= NABLA_UNARY_OP_COUNT || !is_one_of(v.src0, {F16, F32, BF16})) {
        return false;
    }
    // XIELU has no BF16 form; with F32 or F16 it goes on to unary_kernels, which also wants a
    // contiguous source for it.
    return !(sub == NABLA_UNARY_OP_XIELU && v.src0->type == BF16);
}

bool glu(const node_view & v) {
    const int sub = (int) nabla_get_glu_op(v.node);
    if (sub < 0 || sub >= NABLA_GLU_OP_COUNT || !nabla_is_contiguous_1(v.src0)) {
        return false;
    }
    const bool oai = sub == NABLA_GLU_OP_SWIGLU_OAI;
    const bool clamped = sub == NABLA_GLU_OP_SWIGLU_CLAMP;
    // The two variants lose types step by step: SWIGLU_CLAMP drops BF16, SWIGLU_OAI drops BF16 and
    // F16. The other variants pass here with any type and are limited in glu_kernels.
    return !((oai || clamped) && v.src0->type == BF16) && !(oai && v.src0->type == F16);
}

//
// What this build's kernels take beyond those conditions (their planners stop on anything else)
//

bool same_float_type(const node_view & v) {
    // Input and output share one floating-point type, so the kernel needs no conversion. Used by
    // the element-wise rows and by the plain GLU variants.
    return is_one_of(v.src0, {F32, F16, BF16}) && v.node->type == v.src0->type;
}

// the element-wise entries count elements in 32 bits
bool same_float_type_counted(const node_view & v) { return same_float_type(v) && nabla_cuda_unary_count_fits(v.src0); }

bool unary_kernels(const node_view & v) {
    // The type and count test comes first; the contiguity demand then applies to XIELU alone, and
    // other functions may work on strided sources.
    return same_float_type_counted(v) &&
           (nabla_get_unary_op(v.node) != NABLA_UNARY_OP_XIELU || nabla_is_contiguous(v.src0));
}

bool leaky_relu_kernels(const node_view & v) {
    // The source type needs no test here because src0_f32_f16 runs first in the same row.
    return nabla_is_contiguous(v.src0) && v.node->type == v.src0->type && nabla_cuda_unary_count_fits(v.src0);
}

bool silu_back_kernels(const node_view & v) { return v.node->type == F32 && nabla_cuda_unary_count_fits(v.src0); }

bool clamp_kernels(const node_view & v) {
    return v.node->type == v.src0->type && nabla_is_contiguous_rows(v.node) && nabla_cuda_unary_count_fits(v.src0);
}

bool argmax_kernels(const node_view & v) {
    // The result holds indices, hence I32. The sorts reuse this test through argsort_kernels, as
    // they too turn F32 values into I32 positions.
    return v.src0->type == F32 && v.node->type == I32 && nabla_is_contiguous(v.src0);
}

// one block per row (a grid of at most 2^31 - 1), of threads for the row's values (none for an
// empty row)
bool argmax_launch(const node_view & v) {
    // Zero values in a row would ask for a block of zero threads, which CUDA refuses to launch.
    // The sorts do not take this extra test, since argsort sets their own limits.
    return argmax_kernels(v) && v.src0->ne[0] > 0 && nabla_nrows(v.src0) <= INT32_MAX;
}

bool count_equal_kernels(const node_view & v) {
    // The count is 64-bit while the compared values are I32. Equal shapes and contiguous layouts
    // let both sources be walked as flat arrays with one index.
    return v.src0->type == I32 && v.src1->type == I32 && v.node->type == NABLA_TYPE_I64 &&
           nabla_are_same_shape(v.src0, v.src1) && nabla_is_contiguous(v.src0) && nabla_is_contiguous(v.src1) &&
           nabla_is_contiguous(v.node) && nabla_cuda_count_equal_count_fits(v.node);
}

// Like several one-line conditions below, this hands the question to a test kept with the kernels,
// so a change in what they accept is made there and not here.
bool soft_max_kernels(const node_view & v) { return nabla_cuda_soft_max_supported(v.node); }

bool all_f32(const node_view & v) { return v.src0->type == F32 && v.src1->type == F32 && v.node->type == F32; }

bool f32_to_f32(const node_view & v) { return v.src0->type == F32 && v.node->type == F32; }

bool norm_kernels(const node_view & v) { return nabla_cuda_norm_supported(v.node); }

bool rope_kernels(const node_view & v) { return nabla_cuda_rope_supported(v.node); }

bool scale_kernels(const node_view & v) { return nabla_cuda_scale_supported(v.node); }

bool argsort_kernels(const node_view & v) { return argmax_kernels(v); }

bool glu_kernels(const node_view & v) {
    const nabla_tensor * g = v.src1;
    // src1 is optional, as the row requires one source, so g is tested for null before use. When
    // present it must match src0 in type and be packed along its rows as well.
    if (v.src0->nb[0] != nabla_element_size(v.src0) || !nabla_is_contiguous(v.node) ||
        (g != nullptr && (!nabla_is_contiguous_1(g) || g->nb[0] != nabla_element_size(g) || g->type != v.src0->type))) {
        return false;
    }
    // SWIGLU_OAI writes F32 from F32, SWIGLU_CLAMP also works in F16, and the rest take F32, F16
    // or BF16 with the result in the source's type.
    switch (nabla_get_glu_op(v.node)) {
        case NABLA_GLU_OP_SWIGLU_OAI: return v.src0->type == F32 && v.node->type == F32;
        case NABLA_GLU_OP_SWIGLU_CLAMP: return is_one_of(v.src0, {F32, F16}) && v.node->type == v.src0->type;
        default: return same_float_type(v);
    }
}

bool set_kernels(const node_view & v) {
    // All three tensors are contiguous, and the region the parameters describe has to pass its own
    // test as well.
    return nabla_is_contiguous(v.src0) && nabla_is_contiguous(v.src1) && nabla_is_contiguous(v.node) &&
           nabla_cuda_set_region_fits(v.node);
}

bool repeat_back_kernels(const node_view & v) {
    // The argument order matters: the small result must tile the large source, so 8 values can
    // fold into 4 but 7 cannot. repeat_back has already fixed the result to F32, which makes the
    // source F32 too.
    return v.src0->type == v.node->type && nabla_is_contiguous(v.node) && nabla_can_repeat(v.node, v.src0);
}

bool solve_tri_kernels(const node_view & v) { return nabla_cuda_solve_tri_supported(v.node); }

bool tri_kernels(const node_view & v) { return nabla_cuda_tri_supported(v.node); }

bool fill_kernels(const node_view & v) { return nabla_cuda_fill_supported(v.node); }

bool top_k_mask_kernels(const node_view & v) { return nabla_cuda_top_k_mask_supported(v.node); }
bool gated_delta_net_kernels(const node_view & v) { return nabla_cuda_gdn_supported(v.node); }

bool wkv_kernels(const node_view & v) { return nabla_cuda_wkv_supported(v.node); }

// A CUSTOM node runs on the GPU only when it is one of the library nodes the kernels recognise.
bool custom_kernels(const node_view & v) {
    // Any other CUSTOM node carries a host callback that the GPU cannot run, so it is declined.
    return nabla_cuda_is_depth_mix(v.node) || nabla_cuda_is_rel_bias_mask(v.node);
}

// What the planners of these families assert, stated beside each planner.
bool conv_dw_transpose_kernels(const node_view & v) { return nabla_cuda_conv_dw_transpose_supported(v.node); }
bool conv_3d_kernels(const node_view & v) { return nabla_cuda_conv_3d_supported(v.node); }
bool im2col_kernels(const node_view & v) { return nabla_cuda_im2col_supported(v.node); }
bool pool_pad_kernels(const node_view & v) { return nabla_cuda_pool_pad_supported(v.node); }
bool out_prod_kernels(const node_view & v) { return nabla_cuda_out_prod_supported(v.node); }
bool training_kernels(const node_view & v) { return nabla_cuda_training_supported(v.node); }
bool get_rows_back_kernels(const node_view & v) { return nabla_cuda_get_rows_back_supported(v.node); }
bool upscale_kernels(const node_view & v) { return nabla_cuda_upscale_supported(v.node); }
bool pad_roll_kernels(const node_view & v) { return nabla_cuda_pad_roll_supported(v.node); }
bool timestep_embedding_kernels(const node_view & v) { return nabla_cuda_timestep_embedding_supported(v.node); }
bool dsv4_hc_kernels(const node_view & v) { return nabla_cuda_dsv4_hc_supported(v.node); }

bool concat_kernels(const node_view & v) {
    const int32_t dim = nabla_get_op_params_i32(v.node, 0);
    // An out-of-range dimension gets through concat, which just compares it with 3, and is stopped
    // here.
    return dim >= 0 && dim <= 3;
}

//
// The table: an operation's condition and the sources it reads (a node without them is declined).
// Operations without a row are declined: those no kernel here computes.
//

struct op_rule {
    nabla_op op;
    int n_src;   // src[0 .. n_src - 1] must be present
    // Runs first, after the source count has been checked. It is required in every row.
    condition holds;
    // Runs once holds has passed, so it may rely on what that established. Null means holds
    // decides alone.
    condition kernels_take = nullptr;   // what the built kernels add, if anything
};

// Rows may stand in any order, since lookup goes through rule_index, but an operation may have one
// row at most. When adding a row, set n_src to cover each source its conditions read without a
// null test; a row here is still not enough if the operation table has no entry for the node.
const op_rule rules[] = {
    {NABLA_OP_NONE, 0, always},
    {NABLA_OP_DUP, 1, dup},
    {NABLA_OP_ADD, 2, binary},
    {NABLA_OP_ADD_ID, 0, always, add_id_kernels},
    {NABLA_OP_ACC, 2, acc, acc_kernels},
    {NABLA_OP_SUB, 2, binary},
    {NABLA_OP_MUL, 2, binary},
    {NABLA_OP_DIV, 2, binary},
    {NABLA_OP_SQR, 1, always, same_float_type_counted},
    {NABLA_OP_SQRT, 1, always, same_float_type_counted},
    {NABLA_OP_LOG, 1, always, same_float_type_counted},
    {NABLA_OP_SIN, 1, always, same_float_type_counted},
    {NABLA_OP_COS, 1, always, same_float_type_counted},
    {NABLA_OP_SUM, 1, sum, f32_to_f32},
    {NABLA_OP_SUM_ROWS, 1, f32_rows},
    {NABLA_OP_CUMSUM, 0, always, cumsum_kernels},
    {NABLA_OP_MEAN, 1, f32_rows},
    {NABLA_OP_ARGMAX, 1, always, argmax_launch},
    {NABLA_OP_COUNT_EQUAL, 2, always, count_equal_kernels},
    {NABLA_OP_REPEAT, 1, repeat},
    {NABLA_OP_REPEAT_BACK, 1, repeat_back, repeat_back_kernels},
    {NABLA_OP_CONCAT, 2, concat, concat_kernels},
    {NABLA_OP_SILU_BACK, 1, silu_back, silu_back_kernels},
    {NABLA_OP_NORM, 1, src0_rows, norm_kernels},
    {NABLA_OP_RMS_NORM, 1, rms_norm_scale, norm_kernels},
    {NABLA_OP_RMS_NORM_BACK, 2, src0_contiguous, norm_kernels},
    {NABLA_OP_GROUP_NORM, 1, src0_contiguous, norm_kernels},
    {NABLA_OP_L2_NORM, 1, src0_rows, norm_kernels},
    {NABLA_OP_MUL_MAT, 2, mul_mat},
    {NABLA_OP_MUL_MAT_ID, 2, mul_mat},
    {NABLA_OP_OUT_PROD, 2, always, out_prod_kernels},
    {NABLA_OP_SCALE, 1, rms_norm_scale, scale_kernels},
    {NABLA_OP_SET, 2, set, set_kernels},
    {NABLA_OP_CPY, 2, cpy},
    {NABLA_OP_CONT, 1, dup},
    {NABLA_OP_RESHAPE, 0, always},
    {NABLA_OP_VIEW, 0, always},
    {NABLA_OP_PERMUTE, 0, always},
    {NABLA_OP_TRANSPOSE, 0, always},
    {NABLA_OP_GET_ROWS, 1, get_rows},
    {NABLA_OP_GET_ROWS_BACK, 2, always, get_rows_back_kernels},
    {NABLA_OP_SET_ROWS, 2, set_rows},
    {NABLA_OP_DIAG, 1, src0_f32_f16, diag_kernels},
    {NABLA_OP_SOFT_MAX, 1, always, soft_max_kernels},
    {NABLA_OP_SOFT_MAX_BACK, 2, soft_max_back, all_f32},
    {NABLA_OP_ROPE, 1, rope, rope_kernels},
    {NABLA_OP_ROPE_BACK, 1, rope, rope_kernels},
    {NABLA_OP_CLAMP, 1, clamp, clamp_kernels},
    {NABLA_OP_CONV_TRANSPOSE_1D, 2, always, conv_dw_transpose_kernels},
    {NABLA_OP_IM2COL, 2, always, im2col_kernels},
    {NABLA_OP_IM2COL_3D, 2, always, im2col_kernels},
    {NABLA_OP_COL2IM_1D, 1, always, conv_dw_transpose_kernels},
    {NABLA_OP_CONV_2D, 2, both_contiguous, conv_2d_kernels},
    {NABLA_OP_CONV_3D, 2, always, conv_3d_kernels},
    {NABLA_OP_CONV_2D_DW, 2, always, conv_dw_transpose_kernels},
    {NABLA_OP_CONV_TRANSPOSE_2D, 2, always, conv_dw_transpose_kernels},
    {NABLA_OP_POOL_1D, 1, always, pool_pad_kernels},
    {NABLA_OP_POOL_2D, 1, always, pool_pad_kernels},
    {NABLA_OP_UPSCALE, 1, always, upscale_kernels},
    {NABLA_OP_PAD, 1, always, pool_pad_kernels},
    {NABLA_OP_PAD_REFLECT_1D, 1, always, pad_roll_kernels},
    {NABLA_OP_ROLL, 1, always, pad_roll_kernels},
    {NABLA_OP_ARANGE, 0, always, arange_kernels},
    {NABLA_OP_TIMESTEP_EMBEDDING, 1, always, timestep_embedding_kernels},
    {NABLA_OP_ARGSORT, 1, argsort, argsort_kernels},
    {NABLA_OP_TOP_K, 1, argsort, argsort_kernels},
    {NABLA_OP_LEAKY_RELU, 1, src0_f32_f16, leaky_relu_kernels},
    {NABLA_OP_TRI, 1, always, tri_kernels},
    {NABLA_OP_FILL, 0, always, fill_kernels},
    {NABLA_OP_FLASH_ATTN_EXT, 3, flash_attn_ext},
    {NABLA_OP_FLASH_ATTN_EXT_BANDED, 3, flash_attn_ext_banded},
    {NABLA_OP_SSM_CONV, 2, ssm_conv, ssm_conv_kernels},
    {NABLA_OP_SSM_SCAN, 5, ssm_scan},
    {NABLA_OP_RWKV_WKV6, 6, always, wkv_kernels},
    {NABLA_OP_GATED_LINEAR_ATTN, 5, always, wkv_kernels},
    {NABLA_OP_RWKV_WKV7, 7, always, wkv_kernels},
    {NABLA_OP_SOLVE_TRI, 2, always, solve_tri_kernels},
    {NABLA_OP_GATED_DELTA_NET, 6, gated_delta_net, gated_delta_net_kernels},
    {NABLA_OP_LIGHTNING_INDEXER, 4, lightning_indexer},
    {NABLA_OP_DSV4_HC_COMB, 3, always, dsv4_hc_kernels},
    {NABLA_OP_DSV4_HC_PRE, 2, always, dsv4_hc_kernels},
    {NABLA_OP_DSV4_HC_POST, 3, always, dsv4_hc_kernels},
    {NABLA_OP_TOP_K_MASK, 2, top_k_mask, top_k_mask_kernels},
    {NABLA_OP_UNARY, 1, unary, unary_kernels},
    {NABLA_OP_CUSTOM, 0, always, custom_kernels},
    {NABLA_OP_CROSS_ENTROPY_LOSS, 2, always, training_kernels},
    {NABLA_OP_CROSS_ENTROPY_LOSS_BACK, 3, always, training_kernels},
    {NABLA_OP_OPT_STEP_ADAMW, 5, always, training_kernels},
    {NABLA_OP_OPT_STEP_SGD, 3, always, training_kernels},
    {NABLA_OP_GLU, 1, glu, glu_kernels},
    {NABLA_OP_SLEEP, 0, always},
};

const std::array<const op_rule *, NABLA_OP_COUNT> & rule_index() {
    // The lambda runs once, on the first call, and C++ makes that initialization thread-safe.
    // Later calls return the same array, whose pointers stay valid because the rules are static.
    static const std::array<const op_rule *, NABLA_OP_COUNT> index = [] {
        // Starts with null everywhere, and an operation left null is one without a row.
        std::array<const op_rule *, NABLA_OP_COUNT> by_op = {};
        for (const op_rule & r : rules) {
            // A second row for the same operation would silently replace the first, so it stops
            // the process on first use.
            NABLA_ASSERT(by_op[r.op] == nullptr);
            by_op[r.op] = &r;
        }
        return by_op;
    }();
    return index;
}

// A kernel reads its sources from its own device's memory, so one CUDA source held elsewhere is
// enough to decline the node.
bool source_on_other_device(int device, const nabla_tensor * node) {
    for (int i = 0; i < NABLA_MAX_SRC; ++i) {
        const nabla_tensor * s = node->src[i];
        // Empty slots are skipped rather than ending the loop, so gaps between sources do no harm.
        // Sources without a buffer yet and sources in memory that is not CUDA device memory do not
        // count against the device.
        if (s == nullptr || s->buffer == nullptr || !nabla_backend_buft_is_cuda(s->buffer->buft)) {
            continue;
        }
        // The cast is valid because the test above has established that the buffer type is a CUDA
        // one, whose context has this layout.
        if (((const nabla_backend_cuda_buffer_type_context *) s->buffer->buft->context)->device != device) {
            return true;
        }
    }
    return false;
}

}   // namespace

bool nabla_cuda_op_conditions_hold(const nabla_cuda_device_entry & entry, const nabla_tensor * node) {
    const int op = (int) node->op;
    // The code is used as an array index below, so values outside the enumeration have to leave
    // here.
    if (op < 0 || op >= NABLA_OP_COUNT) {
        return false;
    }
    const op_rule * rule = rule_index()[(size_t) op];
    if (rule == nullptr) {
        return false;
    }
    // This must come before the conditions, which dereference the sources the row promises. With
    // n_src 3 and a null src[2], the node is declined before any condition runs.
    for (int i = 0; i < rule->n_src; ++i) {
        if (node->src[i] == nullptr) {
            return false;
        }
    }
    const node_view v{entry, node, node->src[0], node->src[1]};
    // Short-circuit order is part of the contract: kernels_take is not called when holds fails, so
    // it never sees a node the first condition turned down.
    return rule->holds(v) && (rule->kernels_take == nullptr || rule->kernels_take(v));
}

// Takes the operation table as a parameter, so the answer can be asked against a table other than
// the process-wide one.
bool nabla_cuda_supports_op_with(const nabla_cuda_op_table & t, const nabla_cuda_device_entry & entry, int device,
                                 const nabla_tensor * node) {
    // a device no listed architecture has code for runs nothing: its nodes go to the CPU
    if (entry.without_code || source_on_other_device(device, node) || !nabla_cuda_op_conditions_hold(entry, node)) {
        return false;
    }
    // last: the operation switch must take the node to an entry
    return nabla_cuda_op_table_has_row(t, node);
}

// The same query against the table nabla_cuda_op_table_get returns.
bool nabla_cuda_supports_op(const nabla_cuda_device_entry & entry, int device, const nabla_tensor * node) {
    return nabla_cuda_supports_op_with(nabla_cuda_op_table_get(), entry, device, node);
}

bool nabla_cuda_supports_buft(const nabla_cuda_device_entry & entry, int device, nabla_backend_buffer_type_t buft,
                              bool no_pinned) {
    if (nabla_backend_buft_is_cuda(buft)) {
        // Device memory belongs to one device: a buffer type of device 1 is refused by device 0,
        // even though both are CUDA.
        return ((const nabla_backend_cuda_buffer_type_context *) buft->context)->device == device;
    }
    // An integrated GPU shares physical memory with the CPU and can work on CUDA host buffers in
    // place. no_pinned turns that off, and a discrete device declines host buffers here.
    return entry.integrated && nabla_backend_buft_is_cuda_host(buft) && !no_pinned;
}

// Answers whether a node has a large enough batch to be worth sending to the GPU, not whether the
// GPU can compute it. The dimension that counts as the batch depends on the operation.
bool nabla_cuda_offload_op(int min_batch, const nabla_tensor * node) {
    switch (node->op) {
        // Columns of the result count, not the outer dimensions. With min_batch 32, a 4096 x 32
        // result is offloaded, while 4096 x 8 x 4 has a batch of 8 and is not.
        case NABLA_OP_MUL_MAT: return node->ne[1] >= min_batch;
        case NABLA_OP_MUL_MAT_ID:
        case NABLA_OP_ROPE:
        // For these three the batch lies in the third dimension.
        case NABLA_OP_ROPE_BACK: return node->ne[2] >= min_batch;
        // Row lookups are offloaded just when the threshold is zero or negative; any positive
        // threshold keeps them where they are, however many rows they fetch.
        case NABLA_OP_GET_ROWS: return min_batch < 1;
        // Elsewhere all dimensions above the first are multiplied together: 4096 x 8 x 4 gives 32
        // rows and reaches a threshold of 32.
        default: return nabla_nrows(node) >= min_batch;
    }
}
