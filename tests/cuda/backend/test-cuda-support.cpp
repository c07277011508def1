// The CUDA device's answers to the scheduler over fake device entries: operation support (the
// edge cases of every condition, sources on another device, op codes out of range, precision
// codes by compute capability), agreement with the operation switch (an operation answered true
// has a row; a built family is reachable), buffer types and offload decisions.
#include "core/cuda-buffer.h"
#include "core/cuda-host-buffer.h"
#include "cuda-fake-registry.h"
#include "cuda-test-support.h"
#include "backend/cuda-op-switch.h"
#include "fattn/cuda-fattn-banded-plan.h"
#include "fattn/cuda-fattn-select.h"
#include "backend/cuda-support.h"
#include "core/cuda-arch.h"
#include "ops/conv/cuda-conv-dw-transpose.h"
#include "ops/conv/cuda-conv.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/rows/cuda-getrows-back.h"
#include "ops/conv/cuda-im2col.h"
#include "ops/training/cuda-out-prod.h"
#include "ops/conv/cuda-pad-roll.h"
#include "ops/conv/cuda-pool-pad.h"
#include "ops/model/cuda-rel-bias-mask.h"
#include "ops/training/cuda-training.h"
#include "ops/model/cuda-tsembd.h"
#include "ops/conv/cuda-upscale.h"
#include "nabla-custom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

// A device as discovery records it, shared memory included (the product planners size their
// launches against its opt-in limit).
nabla_cuda_device_entry device_at(int cc) {
    // Value-initialised, so a field not set here stays zero or false; BufferTypes relies on that
    // when it takes device_at(890) as a discrete device and sets integrated by hand for the other
    // one. A test that needs another property must set it on the returned copy.
    nabla_cuda_device_entry e = {};
    e.cc = cc;
    // The POOL_1D row of AnsweredNodesPlan passes the same 46 to its planner as a literal, so the
    // two must change together.
    e.nsm = 46;
    e.warp_size = 32;
    // Sizes in bytes: 48 << 10 is 49152 and the opt-in limit below is 99 << 10, or 101376.
    e.smpb = 48 << 10;
    e.smpbo = 99 << 10;
    return e;
}

// Builds the nodes the tests ask about. The object owns the context and hands out raw tensor
// pointers, so a node must not be used after its nodes object is gone. The table tests make a new
// object per row, which keeps a row's patched tensors away from the next row.
struct nodes {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64, true);

    // A tensor of the given type with no operation and no sources. The default shape, 256 by 4, is
    // shared by many rows, quantized ones included, so a new default row length would still have
    // to be a whole number of blocks for types such as Q8_0 and Q4_K.
    nabla_tensor * t(nabla_type type, int64_t ne0 = 256, int64_t ne1 = 4, int64_t ne2 = 1, int64_t ne3 = 1) {
        return nabla_new_tensor_4d(ctx.get(), type, ne0, ne1, ne2, ne3);
    }
    // A node of the given type and shape over the sources.
    nabla_tensor * node(nabla_op op, nabla_tensor * result, std::vector<nabla_tensor *> srcs) {
        // The operation and sources are written straight into the tensor, without the operation's
        // own constructor, so a row can form type and shape mixes a constructor may reject. The
        // op_params keep what the fresh tensor holds, which rows such as "CONV_TRANSPOSE_2D stride
        // 0" rely on being zero.
        result->op = op;
        // Slots past the given sources are left as they were, which is how the ADD row with a
        // single source gets a missing second one. The list must not hold more than NABLA_MAX_SRC
        // entries, since nothing here checks its length.
        for (size_t i = 0; i < srcs.size(); ++i) {
            result->src[i] = srcs[i];
        }
        return result;
    }
    // The two operands and the result get their types independently, in the order a, b, r, while
    // the shapes stay equal. A row built with it therefore asks about the type mix alone.
    nabla_tensor * binary(nabla_op op, nabla_type a, nabla_type b, nabla_type r) {
        return node(op, t(r), {t(a), t(b)});
    }
    // With contiguous false both ends become 256-wide views of 512-wide tensors. Their row stride
    // is then twice the packed row: for f32, 2048 bytes between rows that hold 1024. Source and
    // destination are strided together, so the pair still has equal shapes.
    nabla_tensor * cpy(nabla_type a, nabla_type b, bool contiguous = true) {
        nabla_tensor * src = t(a);
        if (!contiguous) {
            src = nabla_view_2d(ctx.get(), t(a, 512), 256, 4, nabla_row_size(a, 512), 0);
        }
        nabla_tensor * dst = t(b);
        if (!contiguous) {
            dst = nabla_view_2d(ctx.get(), t(b, 512), 256, 4, nabla_row_size(b, 512), 0);
        }
        return nabla_cpy(ctx.get(), src, dst);
    }
    // Picks 3 rows out of 8, so the type and the row length are what a caller varies. The Offload
    // test later overwrites ne[1] of such a node to make it look large.
    nabla_tensor * get_rows(nabla_type a, int64_t ne0) {
        return nabla_get_rows(ctx.get(), t(a, ne0, 8), t(NABLA_TYPE_I32, 3, 1));
    }
    // A MUL_MAT of weights w by activations x (optionally MUL_MAT_ID, flagged or with a precision).
    nabla_tensor * mul_mat(nabla_type w, nabla_type x, int32_t prec = 0, int32_t flag = 0) {
        // Both operands have 256 as their first extent, the one a product sums over, giving a
        // result of 256 by 8. That 256 also holds whole blocks for the quantized weight types the
        // rows use.
        nabla_tensor * y = nabla_mul_mat(ctx.get(), t(w, 256, 256), t(x, 256, 8));
        // The flag is written in every case; 0 leaves the node unflagged, so a row that passes no
        // flag asks about a plain product.
        nabla_mul_mat_set_flag(y, flag);
        if (prec != 0) {
            // Checked because a precision that was not stored would leave a plain product, and the
            // row's expected answer would then be tested against the wrong node.
            EXPECT_TRUE(nabla_set_src_prec(y, prec, 1));
        }
        return y;
    }
    // 8 experts of 256 by 128, with 2 of them chosen per token. The token count feeds both the
    // activations and the ids, which keeps them consistent when a row raises it from 4 to 64 to
    // cross the point where the precision 10 answer changes.
    nabla_tensor * mul_mat_id(nabla_type w, nabla_type x, int32_t prec = 0, int64_t tokens = 4) {
        nabla_tensor * y =
            nabla_mul_mat_id(ctx.get(), t(w, 256, 128, 8), t(x, 256, 2, tokens), t(NABLA_TYPE_I32, 2, tokens));
        if (prec != 0) {
            EXPECT_TRUE(nabla_set_src_prec(y, prec, 1));
        }
        return y;
    }
    // SSM_CONV of nc taps over nr channels, 8 tokens.
    nabla_tensor * ssm_conv(int64_t nc, int64_t nr) {
        // The signal is nc - 1 elements longer than the 8 output tokens, because a window of nc
        // taps needs that much history: with 4 taps the rows hold 11 elements and the window fits
        // in 8 positions. The third extent of 2 is the sequences.
        return nabla_ssm_conv(ctx.get(), t(NABLA_TYPE_F32, 8 + nc - 1, nr, 2), t(NABLA_TYPE_F32, nc, nr));
    }
    // SSM_SCAN of 4 tokens and 2 sequences; a_ne0 1 (one A per head) or d_state; K snapshot slots.
    nabla_tensor * ssm_scan(int64_t d_state, int64_t head_dim, int64_t n_head, int64_t a_ne0, int64_t K) {
        // The varied sizes recur across the sources (d_state in the state and in both d_state by 1
        // tensors, n_head in four of them), so a row changes them through the parameters and the
        // node stays consistent. An a_ne0 of 1 or of d_state selects which of the two kernel
        // groups the node asks for.
        return nabla_ssm_scan(
            ctx.get(), t(NABLA_TYPE_F32, d_state, head_dim, n_head, 2), t(NABLA_TYPE_F32, head_dim, n_head, 4, 2),
            t(NABLA_TYPE_F32, n_head, 4, 2), t(NABLA_TYPE_F32, a_ne0, n_head), t(NABLA_TYPE_F32, d_state, 1, 4, 2),
            t(NABLA_TYPE_F32, d_state, 1, 4, 2), nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I32, 2), K);
    }
    // GATED_DELTA_NET of q/k rows of S_k over values of S_v, H heads (q and k too), 8 tokens, gate width ng.
    nabla_tensor * gated_delta_net(int64_t S_k, int64_t S_v, int64_t H_k, int64_t H, int64_t ng) {
        // Calls in this test pass H_k equal to H. The row with unequal q and k heads starts from
        // such a node and swaps its second source afterwards, since H_k goes to q and k alike and
        // cannot make them differ.
        return nabla_gated_delta_net(ctx.get(), t(NABLA_TYPE_F32, S_k, H_k, 8), t(NABLA_TYPE_F32, S_k, H_k, 8),
                                     t(NABLA_TYPE_F32, S_v, H, 8), t(NABLA_TYPE_F32, ng, H, 8),
                                     t(NABLA_TYPE_F32, 1, H, 8), t(NABLA_TYPE_F32, S_v, S_v, H), 1);
    }
    // A recurrent linear-attention node of head size N, 2 heads, 4 tokens, 2 sequences.
    nabla_tensor * wkv(nabla_op op, int64_t N, nabla_type state_type) {
        // Makes a new tensor at each call, so the sources of a node are distinct even though they
        // share the shape of N by 2 heads by 4 tokens.
        auto vec = [&] { return t(NABLA_TYPE_F32, N, 2, 4); };
        // One N by N matrix per head and per sequence, flattened: for N = 64 and 2 heads that is
        // 64 * 64 * 2 = 8192 elements in a row, and 2 rows for the sequences. The type is a
        // parameter so that a row can ask about a state that is not f32.
        nabla_tensor * state = t(state_type, N * N * 2, 2);
        switch (op) {
            case NABLA_OP_RWKV_WKV6:
                return nabla_rwkv_wkv6(ctx.get(), vec(), vec(), vec(), t(NABLA_TYPE_F32, N, 2), vec(), state);
            case NABLA_OP_GATED_LINEAR_ATTN:
                return nabla_gated_linear_attn(ctx.get(), vec(), vec(), vec(), vec(), state, 1.0f);
            // Any operation other than the two above ends here, so a caller passing a fourth one
            // would get a WKV7 node without notice.
            default: return nabla_rwkv_wkv7(ctx.get(), vec(), vec(), vec(), vec(), vec(), vec(), state);
        }
    }
    // node with its first op_params set to p
    nabla_tensor * with_params(nabla_tensor * y, std::initializer_list<int32_t> p) {
        // Values go into consecutive slots from slot 0, and later slots keep their contents. A
        // parameter in the middle therefore needs those before it spelled out, as in {0, 16, 0}
        // for ROPE, where 16 lands in slot 1. Float parameters cannot go this way, since the list
        // holds integers; rows that need one copy its bits.
        int i = 0;
        for (int32_t v : p) {
            y->op_params[i++] = v;
        }
        return y;
    }
    nabla_tensor * f32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(NABLA_TYPE_F32, ne0, ne1, ne2, ne3);
    }
    // A transposed (non-contiguous) f32 view of extents ne0 x ne1.
    nabla_tensor * f32_transposed(int64_t ne0, int64_t ne1) { return nabla_transpose(ctx.get(), f32(ne1, ne0)); }
    // A 3-d convolution of a 1x1x1 kernel over a 4x4x4 image, ic input and oc output channels, batch
    // 1, stride s along x.
    nabla_tensor * conv_3d(int32_t ic, int32_t oc, int32_t s) {
        // The parameters are three strides, three paddings, three dilations, then input channels,
        // batch and output channels. The kernel's last extent is ic * oc, 6 for 2 into 3 channels.
        // The result keeps the image's 4x4x4, which is right for stride 1; the stride 0 row
        // differs from the accepted one in that slot alone.
        return with_params(node(NABLA_OP_CONV_3D, f32(4, 4, 4, oc), {f32(1, 1, 1, ic * oc), f32(4, 4, 4, ic)}),
                           {s, 1, 1, 0, 0, 0, 1, 1, 1, ic, 1, oc});
    }
    // IM2COL_3D columns of a 1x1x1 kernel over a 4x4x4 image of 2 channels; ic the node's count.
    nabla_tensor * im2col_3d(int32_t ic) {
        // The count goes into the parameters and nowhere else, while the image keeps 2 channels.
        // With ic 2 the image's last extent gives a batch of 2 / 2 = 1, which AnsweredNodesPlan
        // checks as N; with 0 there is nothing to divide by, and with 3 the image does not split
        // into whole batches.
        return with_params(node(NABLA_OP_IM2COL_3D, f32(2, 4, 4, 4), {f32(1, 1, 1, 6), f32(4, 4, 4, 2)}),
                           {1, 1, 1, 0, 0, 0, 1, 1, 1, ic});
    }
    // The relative-position mask over 16 keys and n_rows query rows, bias width d.
    nabla_tensor * rel_bias_mask(int64_t d, int64_t n_rows) {
        // Built by the library's own constructor, because a CUSTOM node is known by more than its
        // operation code: the bare CUSTOM node in ConditionsOfFamiliesToCome is refused. The row
        // count n_rows enters four of the five tensors, so it can be raised to 70000 without
        // breaking their agreement.
        return nabla_kq_mask_rel_pos(ctx.get(), f32(d, 32), f32(d, 2, n_rows), f32(2, n_rows),
                                     t(NABLA_TYPE_I32, 16, n_rows), t(NABLA_TYPE_F16, 16, n_rows));
    }
    // The sub-operation sits in slot 0 for UNARY and GLU alike, so one helper serves both. Source
    // and result have the same type, and a GLU node made here has a single source. The value is
    // not checked, which lets a row pass NABLA_UNARY_OP_COUNT, one past the last valid code.
    nabla_tensor * with_sub(nabla_op op, int sub, nabla_type type) {
        nabla_tensor * y = node(op, t(type), {t(type)});
        y->op_params[0] = sub;
        return y;
    }
};

// One question to the support test. The node is given as a function, so that it is built inside
// the row's own nodes object just before it is asked about. The expected value is the whole answer
// in EdgeCasesOfBuiltFamilies but the conditions alone in ConditionsOfFamiliesToCome.
struct support_row {
    const char * name;
    std::function<nabla_tensor *(nodes &)> make;
    int cc;
    bool supported;
};

// Rows of operations whose family this build has: the whole answer.
TEST(CudaSupport, EdgeCasesOfBuiltFamilies) {
    // A NaN fails every ordered comparison, so a condition that merely refused max_bias > 0 would
    // let it through; the row that copies this value expects a refusal.
    const float nan = std::nanf("");
    // Many rows come in pairs: a node that is taken, and the same node with one property changed
    // that must turn the answer. When adding a condition, keep to that form, because a refused
    // node with two things wrong does not show which of them was noticed. Refused nodes are often
    // assembled with node() rather than a constructor.
    const support_row rows[] = {
        {"SSM_CONV 4 taps, 256 channels", [](nodes & g) { return g.ssm_conv(4, 256); }, 860, true},
        {"SSM_CONV 15 taps", [](nodes & g) { return g.ssm_conv(15, 128); }, 860, true},
        {"SSM_CONV 6 taps: no kernel of that size", [](nodes & g) { return g.ssm_conv(6, 128); }, 860, false},
        {"SSM_CONV 4 taps, 192 channels", [](nodes & g) { return g.ssm_conv(4, 192); }, 860, false},
        {"SSM_SCAN A per head, d_state 128, head_dim 64", [](nodes & g) { return g.ssm_scan(128, 64, 8, 1, 1); }, 860,
         true},
        {"SSM_SCAN A per head, d_state 256, snapshots", [](nodes & g) { return g.ssm_scan(256, 16, 4, 1, 3); }, 860,
         true},
        {"SSM_SCAN A per head, d_state 48", [](nodes & g) { return g.ssm_scan(48, 64, 8, 1, 1); }, 860, false},
        {"SSM_SCAN A per head, head_dim 8", [](nodes & g) { return g.ssm_scan(128, 8, 8, 1, 1); }, 860, false},
        {"SSM_SCAN A per entry, d_state 16, 128 heads", [](nodes & g) { return g.ssm_scan(16, 1, 128, 16, 1); }, 860,
         true},
        {"SSM_SCAN A per entry, 192 heads", [](nodes & g) { return g.ssm_scan(16, 1, 192, 16, 1); }, 860, false},
        {"SSM_SCAN A per entry, d_state 32", [](nodes & g) { return g.ssm_scan(32, 1, 128, 32, 1); }, 860, false},
        {"ADD f32 + f16 into f16: no instance",
         [](nodes & g) { return g.binary(NABLA_OP_ADD, NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_F16); }, 860, false},
        {"ADD f16 + f32 into f16",
         [](nodes & g) { return g.binary(NABLA_OP_ADD, NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_F16); }, 860, true},
        {"ADD f16 + f16 into f16",
         [](nodes & g) { return g.binary(NABLA_OP_ADD, NABLA_TYPE_F16, NABLA_TYPE_F16, NABLA_TYPE_F16); }, 860, true},
        {"ADD f32 + f32 into f32",
         [](nodes & g) { return g.binary(NABLA_OP_ADD, NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_F32); }, 860, true},
        {"ADD bf16 + f16 into bf16",
         [](nodes & g) { return g.binary(NABLA_OP_ADD, NABLA_TYPE_BF16, NABLA_TYPE_F16, NABLA_TYPE_BF16); }, 860,
         false},
        {"ADD f32 + bf16 into f32",
         [](nodes & g) { return g.binary(NABLA_OP_ADD, NABLA_TYPE_F32, NABLA_TYPE_BF16, NABLA_TYPE_F32); }, 860, false},
        {"MUL bf16 + f32 into bf16",
         [](nodes & g) { return g.binary(NABLA_OP_MUL, NABLA_TYPE_BF16, NABLA_TYPE_F32, NABLA_TYPE_BF16); }, 860, true},
        {"DIV bf16 + bf16 into bf16",
         [](nodes & g) { return g.binary(NABLA_OP_DIV, NABLA_TYPE_BF16, NABLA_TYPE_BF16, NABLA_TYPE_BF16); }, 860,
         true},
        {"SUB q8_0 + f32 into f32",
         [](nodes & g) { return g.binary(NABLA_OP_SUB, NABLA_TYPE_Q8_0, NABLA_TYPE_F32, NABLA_TYPE_F32); }, 860, false},
        {"CPY f32 to q8_0", [](nodes & g) { return g.cpy(NABLA_TYPE_F32, NABLA_TYPE_Q8_0); }, 860, true},
        {"CPY f32 to iq4_nl", [](nodes & g) { return g.cpy(NABLA_TYPE_F32, NABLA_TYPE_IQ4_NL); }, 860, true},
        {"CPY f16 to q8_0", [](nodes & g) { return g.cpy(NABLA_TYPE_F16, NABLA_TYPE_Q8_0); }, 860, false},
        {"CPY q8_0 to q8_0 contiguous", [](nodes & g) { return g.cpy(NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_0); }, 860, true},
        {"CPY q8_0 to q8_0 strided", [](nodes & g) { return g.cpy(NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_0, false); }, 860,
         false},
        {"CPY q4_K to f32", [](nodes & g) { return g.cpy(NABLA_TYPE_Q4_K, NABLA_TYPE_F32); }, 860, false},
        {"CPY q4_0 to f32", [](nodes & g) { return g.cpy(NABLA_TYPE_Q4_0, NABLA_TYPE_F32); }, 860, true},
        {"CPY i32 to i32", [](nodes & g) { return g.cpy(NABLA_TYPE_I32, NABLA_TYPE_I32); }, 860, true},
        {"CPY f8_e4m3 to f16", [](nodes & g) { return g.cpy(NABLA_TYPE_F8_E4M3, NABLA_TYPE_F16); }, 860, false},
        {"GET_ROWS iq4_nl rows of 4096", [](nodes & g) { return g.get_rows(NABLA_TYPE_IQ4_NL, 4096); }, 860, true},
        {"GET_ROWS iq4_nl rows of 4000", [](nodes & g) { return g.get_rows(NABLA_TYPE_IQ4_NL, 4000); }, 860, false},
        {"GET_ROWS mxfp4 rows of 512", [](nodes & g) { return g.get_rows(NABLA_TYPE_MXFP4, 512); }, 860, true},
        {"GET_ROWS nvfp4", [](nodes & g) { return g.get_rows(NABLA_TYPE_NVFP4, 512); }, 860, false},
        {"GET_ROWS q8_K", [](nodes & g) { return g.get_rows(NABLA_TYPE_Q8_K, 512); }, 860, false},
        {"GET_ROWS q4_K", [](nodes & g) { return g.get_rows(NABLA_TYPE_Q4_K, 512); }, 860, true},
        {"REPEAT_BACK of 32768 planes",
         [](nodes & g) {
             // The planes are counted over the last two extents together: 128 * 256 = 32768, the
             // largest count taken. Neither extent is near the limit by itself, so a check of
             // single extents would not be tested by this row.
             return g.node(NABLA_OP_REPEAT_BACK, g.t(NABLA_TYPE_F32, 4, 1), {g.t(NABLA_TYPE_F32, 4, 1, 128, 256)});
         },
         860, true},
        {"REPEAT_BACK of 32769 planes",
         [](nodes & g) {
             // One plane more than the row above, now all in one extent.
             return g.node(NABLA_OP_REPEAT_BACK, g.t(NABLA_TYPE_F32, 4, 1), {g.t(NABLA_TYPE_F32, 4, 1, 32769, 1)});
         },
         860, false},
        {"REPEAT_BACK into f16",
         [](nodes & g) {
             // Two planes, far below the limit, so the f16 type is what refuses this node.
             return g.node(NABLA_OP_REPEAT_BACK, g.t(NABLA_TYPE_F16, 4, 1), {g.t(NABLA_TYPE_F16, 4, 1, 2, 1)});
         },
         860, false},
        {"REPEAT of f16",
         [](nodes & g) { return nabla_repeat(g.ctx.get(), g.t(NABLA_TYPE_F16, 4, 1), g.t(NABLA_TYPE_F16, 4, 8)); }, 860,
         true},
        {"REPEAT of bf16",
         [](nodes & g) { return nabla_repeat(g.ctx.get(), g.t(NABLA_TYPE_BF16, 4, 1), g.t(NABLA_TYPE_BF16, 4, 8)); },
         860, false},
        {"SOFT_MAX_BACK max_bias 0",
         [](nodes & g) {
             // No parameter is written, so max_bias reads as zero from the fresh op_params.
             return g.node(NABLA_OP_SOFT_MAX_BACK, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32)});
         },
         860, true},
        {"SOFT_MAX_BACK max_bias NaN",
         [nan](nodes & g) {
             nabla_tensor * y =
                 g.node(NABLA_OP_SOFT_MAX_BACK, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32)});
             // The parameters are integer slots, so the float's bits are copied into slot 1; a
             // plain assignment to the slot would convert the value instead.
             memcpy((float *) y->op_params + 1, &nan, sizeof(float));
             return y;
         },
         860, false},
        {"SOFT_MAX_BACK max_bias 8",
         [](nodes & g) {
             // Same node as the accepted one but for slot 1, which holds a positive bias.
             nabla_tensor * y =
                 g.node(NABLA_OP_SOFT_MAX_BACK, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32)});
             ((float *) y->op_params)[1] = 8.0f;
             return y;
         },
         860, false},
        {"RMS_NORM bf16", [](nodes & g) { return nabla_rms_norm(g.ctx.get(), g.t(NABLA_TYPE_BF16), 1e-6f); }, 860,
         true},
        {"RMS_NORM f16", [](nodes & g) { return nabla_rms_norm(g.ctx.get(), g.t(NABLA_TYPE_F16), 1e-6f); }, 860, false},
        {"UNARY silu bf16", [](nodes & g) { return g.with_sub(NABLA_OP_UNARY, NABLA_UNARY_OP_SILU, NABLA_TYPE_BF16); },
         860, true},
        {"UNARY xielu bf16",
         [](nodes & g) { return g.with_sub(NABLA_OP_UNARY, NABLA_UNARY_OP_XIELU, NABLA_TYPE_BF16); }, 860, false},
        {"UNARY xielu f16", [](nodes & g) { return g.with_sub(NABLA_OP_UNARY, NABLA_UNARY_OP_XIELU, NABLA_TYPE_F16); },
         860, true},
        {"UNARY of q8_0", [](nodes & g) { return g.with_sub(NABLA_OP_UNARY, NABLA_UNARY_OP_SILU, NABLA_TYPE_Q8_0); },
         860, false},
        {"UNARY sub-operation 22",
         [](nodes & g) { return g.with_sub(NABLA_OP_UNARY, NABLA_UNARY_OP_COUNT, NABLA_TYPE_F32); }, 860, false},
        {"GLU swiglu f16", [](nodes & g) { return g.with_sub(NABLA_OP_GLU, NABLA_GLU_OP_SWIGLU, NABLA_TYPE_F16); }, 860,
         true},
        {"GLU swiglu_oai f16",
         [](nodes & g) { return g.with_sub(NABLA_OP_GLU, NABLA_GLU_OP_SWIGLU_OAI, NABLA_TYPE_F16); }, 860, false},
        {"GLU swiglu_clamp bf16",
         [](nodes & g) { return g.with_sub(NABLA_OP_GLU, NABLA_GLU_OP_SWIGLU_CLAMP, NABLA_TYPE_BF16); }, 860, false},
        {"GLU swiglu_clamp f16",
         [](nodes & g) { return g.with_sub(NABLA_OP_GLU, NABLA_GLU_OP_SWIGLU_CLAMP, NABLA_TYPE_F16); }, 860, true},
        {"CONCAT q8_0 along 1",
         [](nodes & g) { return nabla_concat(g.ctx.get(), g.t(NABLA_TYPE_Q8_0), g.t(NABLA_TYPE_Q8_0), 1); }, 860, true},
        {"CONCAT f32 and f16",
         [](nodes & g) {
             // The result has the 4 + 4 = 8 rows a join along dimension 1 needs, so the shapes
             // agree and the differing source types are the reason for the refusal.
             return g.node(NABLA_OP_CONCAT, g.t(NABLA_TYPE_F32, 256, 8), {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F16)});
         },
         860, false},
        {"SET_ROWS f32 into q8_0 by i64",
         [](nodes & g) {
             // Float rows going into a quantized tensor, with 64-bit row numbers: both are
             // accepted here, whereas the next row shows that f16 rows are refused even when the
             // destination is plain f32.
             return g.node(NABLA_OP_SET_ROWS, g.t(NABLA_TYPE_Q8_0),
                           {g.t(NABLA_TYPE_F32, 256, 2), g.t(NABLA_TYPE_I64, 2)});
         },
         860, true},
        {"SET_ROWS f16 into f32",
         [](nodes & g) {
             return g.node(NABLA_OP_SET_ROWS, g.t(NABLA_TYPE_F32),
                           {g.t(NABLA_TYPE_F16, 256, 2), g.t(NABLA_TYPE_I32, 2)});
         },
         860, false},
        {"ROPE f16 into f32",
         [](nodes & g) {
             return g.node(NABLA_OP_ROPE, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F16), g.t(NABLA_TYPE_I32, 4)});
         },
         860, false},
        {"ROPE bf16",
         [](nodes & g) {
             return g.node(NABLA_OP_ROPE, g.t(NABLA_TYPE_BF16), {g.t(NABLA_TYPE_BF16), g.t(NABLA_TYPE_I32, 4)});
         },
         860, true},
        {"SOFT_MAX of f16 rows: f32 kernels only",
         [](nodes & g) { return g.node(NABLA_OP_SOFT_MAX, g.t(NABLA_TYPE_F16), {g.t(NABLA_TYPE_F16)}); }, 860, false},
        {"SOFT_MAX with an f16 mask",
         [](nodes & g) {
             // The mask's type is judged apart from the type of the rows: f32 rows with an f16
             // mask are taken, while the row above refuses f16 rows.
             return nabla_soft_max_ext(g.ctx.get(), g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F16), 1.0f, 0.0f);
         },
         860, true},
        {"NORM of f16", [](nodes & g) { return g.node(NABLA_OP_NORM, g.t(NABLA_TYPE_F16), {g.t(NABLA_TYPE_F16)}); },
         860, false},
        {"NORM of f32", [](nodes & g) { return nabla_norm(g.ctx.get(), g.t(NABLA_TYPE_F32), 1e-5f); }, 860, true},
        {"ARGSORT of f32",
         [](nodes & g) { return g.node(NABLA_OP_ARGSORT, g.t(NABLA_TYPE_I32), {g.t(NABLA_TYPE_F32)}); }, 860, true},
        {"ARGSORT of f16",
         [](nodes & g) { return g.node(NABLA_OP_ARGSORT, g.t(NABLA_TYPE_I32), {g.t(NABLA_TYPE_F16)}); }, 860, false},
        {"SQR of bf16", [](nodes & g) { return nabla_sqr(g.ctx.get(), g.t(NABLA_TYPE_BF16)); }, 860, true},
        {"SQR of q8_0", [](nodes & g) { return g.node(NABLA_OP_SQR, g.t(NABLA_TYPE_Q8_0), {g.t(NABLA_TYPE_Q8_0)}); },
         860, false},
        {"GLU reglu of q8_0", [](nodes & g) { return g.with_sub(NABLA_OP_GLU, NABLA_GLU_OP_REGLU, NABLA_TYPE_Q8_0); },
         860, false},
        {"CONCAT along 4",
         [](nodes & g) {
             // Built along a valid dimension first and patched afterwards. The dimensions run from
             // 0 to 3, so 4 is the first value out of range, and the answer must come from reading
             // the parameter, not from the shapes.
             nabla_tensor * y = nabla_concat(g.ctx.get(), g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32), 1);
             y->op_params[0] = 4;
             return y;
         },
         860, false},
        {"COUNT_EQUAL of i32",
         [](nodes & g) {
             return g.node(NABLA_OP_COUNT_EQUAL, g.t(NABLA_TYPE_I64, 1), {g.t(NABLA_TYPE_I32), g.t(NABLA_TYPE_I32)});
         },
         860, true},
        {"COUNT_EQUAL of f32",
         [](nodes & g) {
             return g.node(NABLA_OP_COUNT_EQUAL, g.t(NABLA_TYPE_I64, 1), {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32)});
         },
         860, false},
        {"SUM of f32, permuted",
         [](nodes & g) { return nabla_sum(g.ctx.get(), nabla_transpose(g.ctx.get(), g.t(NABLA_TYPE_F32))); }, 860,
         true},
        {"SUM of f16", [](nodes & g) { return g.node(NABLA_OP_SUM, g.t(NABLA_TYPE_F16, 1, 1), {g.t(NABLA_TYPE_F16)}); },
         860, false},
        {"SUM of a view with gaps",
         [](nodes & g) {
             // 128 floats take 512 bytes but the rows start 1024 bytes apart, so half the span
             // does not belong to the view. The transposed tensor two rows up is taken because it
             // still covers its memory without holes, and a sum does not depend on the order of
             // its terms.
             return nabla_sum(g.ctx.get(), nabla_view_2d(g.ctx.get(), g.t(NABLA_TYPE_F32), 128, 4, 1024, 0));
         },
         860, false},
        {"SUM_ROWS of f32 rows", [](nodes & g) { return nabla_sum_rows(g.ctx.get(), g.t(NABLA_TYPE_F32)); }, 860, true},
        {"MEAN of transposed f32",
         [](nodes & g) { return nabla_mean(g.ctx.get(), nabla_transpose(g.ctx.get(), g.t(NABLA_TYPE_F32))); }, 860,
         false},
        {"TOP_K of f32", [](nodes & g) { return nabla_top_k(g.ctx.get(), g.t(NABLA_TYPE_F32), 8); }, 860, true},
        {"TOP_K of f16: the kernels take f32",
         [](nodes & g) { return g.node(NABLA_OP_TOP_K, g.t(NABLA_TYPE_I32, 8), {g.t(NABLA_TYPE_F16)}); }, 860, false},
        {"TOP_K of a strided f32 view: the kernels take contiguous rows",
         [](nodes & g) {
             // The same view as in the SUM row with gaps: 512 bytes of data in every 1024.
             return nabla_top_k(g.ctx.get(), nabla_view_2d(g.ctx.get(), g.t(NABLA_TYPE_F32), 128, 4, 1024, 0), 8);
         },
         860, false},
        {"CLAMP f16 into f32",
         [](nodes & g) { return g.node(NABLA_OP_CLAMP, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F16)}); }, 860, false},
        {"op code 101", [](nodes & g) { return g.node((nabla_op) 101, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32)}); },
         860, false},
        {"op code -1", [](nodes & g) { return g.node((nabla_op) -1, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32)}); }, 860,
         false},
        {"an ADD without its second source",
         [](nodes & g) { return g.node(NABLA_OP_ADD, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32)}); }, 860, false},
        {"TRI bf16", [](nodes & g) { return nabla_tri(g.ctx.get(), g.t(NABLA_TYPE_BF16, 8, 8), 2); }, 860, true},
        {"TRI i32: no instance",
         [](nodes & g) { return g.node(NABLA_OP_TRI, g.t(NABLA_TYPE_I32, 8, 8), {g.t(NABLA_TYPE_I32, 8, 8)}); }, 860,
         false},
        {"FILL f16", [](nodes & g) { return nabla_fill(g.ctx.get(), g.t(NABLA_TYPE_F16), 1.0f); }, 860, true},
        {"FILL bf16: no instance",
         [](nodes & g) { return g.node(NABLA_OP_FILL, g.t(NABLA_TYPE_BF16), {g.t(NABLA_TYPE_BF16)}); }, 860, false},
        {"SOLVE_TRI 16 by 16, 4 columns",
         [](nodes & g) {
             // A is 16 by 16 and B has 16 rows of 4 columns, with 3 batches in each; the result
             // has B's shape. Everything is packed, which the next two rows undo one operand at a
             // time.
             return g.node(NABLA_OP_SOLVE_TRI, g.t(NABLA_TYPE_F32, 4, 16, 3),
                           {g.t(NABLA_TYPE_F32, 16, 16, 3), g.t(NABLA_TYPE_F32, 4, 16, 3)});
         },
         860, true},
        {"SOLVE_TRI with A's rows not packed",
         [](nodes & g) {
             // The base rows hold 20 floats, or 80 bytes, and the view uses 16 of them, or 64,
             // which leaves 16 unused bytes after each row of A.
             nabla_tensor * a = nabla_view_3d(g.ctx.get(), g.t(NABLA_TYPE_F32, 20, 16, 3), 16, 16, 3, 80, 80 * 16, 0);
             return g.node(NABLA_OP_SOLVE_TRI, g.t(NABLA_TYPE_F32, 4, 16, 3), {a, g.t(NABLA_TYPE_F32, 4, 16, 3)});
         },
         860, false},
        {"SOLVE_TRI at cuBLAS sizes with B's batches apart",
         [](nodes & g) {
             // B's rows are packed (40 floats are 160 bytes), but the base has 17 rows per batch
             // and the view takes 16, so batches start 2720 bytes apart instead of 2560. The gap
             // is between batches alone, which a check of the row stride would not see.
             nabla_tensor * b = nabla_view_3d(g.ctx.get(), g.t(NABLA_TYPE_F32, 40, 17, 3), 40, 16, 3, 160, 160 * 17, 0);
             return g.node(NABLA_OP_SOLVE_TRI, g.t(NABLA_TYPE_F32, 40, 16, 3), {g.t(NABLA_TYPE_F32, 16, 16, 3), b});
         },
         860, false},
        {"LIGHTNING_INDEXER 16 heads of 128, q8_0 keys",
         [](nodes & g) {
             // The head count appears twice, as the query's second extent and as the length of the
             // weight rows, and must change in both; the row below does so with 8. The 40 keys and
             // the 5 query positions meet in the f16 mask of 40 by 5.
             return nabla_lightning_indexer(g.ctx.get(), g.t(NABLA_TYPE_F32, 128, 16, 5),
                                            g.t(NABLA_TYPE_Q8_0, 128, 1, 40), g.t(NABLA_TYPE_F32, 16, 5),
                                            g.t(NABLA_TYPE_F16, 40, 5));
         },
         890, true},
        {"LIGHTNING_INDEXER 8 heads: no family",
         [](nodes & g) {
             return nabla_lightning_indexer(g.ctx.get(), g.t(NABLA_TYPE_F32, 128, 8, 5),
                                            g.t(NABLA_TYPE_F16, 128, 1, 40), g.t(NABLA_TYPE_F32, 8, 5),
                                            g.t(NABLA_TYPE_F16, 40, 5));
         },
         890, false},
        {"TOP_K_MASK f16",
         [](nodes & g) {
             // The optional sources are null, so this also shows that their absence does not
             // refuse the node.
             return nabla_top_k_mask(g.ctx.get(), g.t(NABLA_TYPE_F16, 64, 1), g.t(NABLA_TYPE_I32, 8, 4), nullptr,
                                     nullptr, nullptr);
         },
         860, true},
        {"TOP_K_MASK bf16",
         [](nodes & g) {
             return g.node(NABLA_OP_TOP_K_MASK, g.t(NABLA_TYPE_BF16), {g.t(NABLA_TYPE_BF16), g.t(NABLA_TYPE_I32)});
         },
         860, false},
        {"TOP_K_MASK f32 over an f16 mask",
         [](nodes & g) {
             // Each type is taken or refused as part of a pair here: the f16 mask that passes with
             // an f16 result fails with an f32 one.
             return g.node(NABLA_OP_TOP_K_MASK, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F16), g.t(NABLA_TYPE_I32)});
         },
         860, false},
        {"GATED_DELTA_NET head size 128", [](nodes & g) { return g.gated_delta_net(128, 128, 4, 4, 1); }, 860, true},
        {"GATED_DELTA_NET head size 16, a gate per channel",
         [](nodes & g) { return g.gated_delta_net(16, 16, 2, 2, 16); }, 860, true},
        {"GATED_DELTA_NET head size 256: no instance", [](nodes & g) { return g.gated_delta_net(256, 256, 2, 2, 1); },
         860, false},
        {"GATED_DELTA_NET q of 64 over values of 128", [](nodes & g) { return g.gated_delta_net(64, 128, 2, 2, 1); },
         860, false},
        {"GATED_DELTA_NET 4 q heads, 2 k heads",
         [](nodes & g) {
             // Starts from a valid node with 4 heads and replaces k by a tensor of 2 heads.
             nabla_tensor * y = g.gated_delta_net(64, 64, 4, 4, 1);
             y->src[1] = g.t(NABLA_TYPE_F32, 64, 2, 8, 1);
             // The strides are copied from q, so k differs from q in its head count and not in its
             // layout. Left packed, its third stride would be 64 * 4 * 2 = 512 bytes against q's
             // 1024, and the node could be refused for the strides without the head counts being
             // compared.
             y->src[1]->nb[1] = y->src[0]->nb[1];
             y->src[1]->nb[2] = y->src[0]->nb[2];
             y->src[1]->nb[3] = y->src[0]->nb[3];
             return y;
         },
         860, false},
        {"RWKV_WKV6 head size 64", [](nodes & g) { return g.wkv(NABLA_OP_RWKV_WKV6, 64, NABLA_TYPE_F32); }, 860, true},
        {"RWKV_WKV6 head size 96", [](nodes & g) { return g.wkv(NABLA_OP_RWKV_WKV6, 96, NABLA_TYPE_F32); }, 860, false},
        {"GATED_LINEAR_ATTN head size 128",
         [](nodes & g) { return g.wkv(NABLA_OP_GATED_LINEAR_ATTN, 128, NABLA_TYPE_F32); }, 860, true},
        {"GATED_LINEAR_ATTN an f16 state",
         [](nodes & g) { return g.wkv(NABLA_OP_GATED_LINEAR_ATTN, 64, NABLA_TYPE_F16); }, 860, false},
        {"RWKV_WKV7 head size 64", [](nodes & g) { return g.wkv(NABLA_OP_RWKV_WKV7, 64, NABLA_TYPE_F32); }, 860, true},
        {"RWKV_WKV7 head size 256", [](nodes & g) { return g.wkv(NABLA_OP_RWKV_WKV7, 256, NABLA_TYPE_F32); }, 860,
         false},
        {"CUMSUM f32 rows", [](nodes & g) { return g.node(NABLA_OP_CUMSUM, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32)}); },
         860, true},
        {"CUMSUM of a transposed view: elements not adjacent",
         [](nodes & g) {
             // After the transpose neighbours along a row lie 256 * 4 = 1024 bytes apart. The
             // result is a packed 4 by 256 tensor, so the source's layout is the one thing wrong.
             return g.node(NABLA_OP_CUMSUM, g.t(NABLA_TYPE_F32, 4, 256),
                           {nabla_transpose(g.ctx.get(), g.t(NABLA_TYPE_F32))});
         },
         860, false},
        {"CUMSUM f16", [](nodes & g) { return g.node(NABLA_OP_CUMSUM, g.t(NABLA_TYPE_F16), {g.t(NABLA_TYPE_F16)}); },
         860, false},
        {"ADD_ID f32 with i32 ids",
         [](nodes & g) {
             return g.node(NABLA_OP_ADD_ID, g.t(NABLA_TYPE_F32, 256, 4),
                           {g.t(NABLA_TYPE_F32, 256, 4), g.t(NABLA_TYPE_F32, 256, 8), g.t(NABLA_TYPE_I32, 4)});
         },
         860, true},
        {"ADD_ID f16 rows",
         [](nodes & g) {
             // The added rows stay f32 and the ids i32, as in the accepted row; the f16 rows and
             // result are what changes.
             return g.node(NABLA_OP_ADD_ID, g.t(NABLA_TYPE_F16, 256, 4),
                           {g.t(NABLA_TYPE_F16, 256, 4), g.t(NABLA_TYPE_F32, 256, 8), g.t(NABLA_TYPE_I32, 4)});
         },
         860, false},
        {"DIAG of an f32 row", [](nodes & g) { return g.node(NABLA_OP_DIAG, g.t(NABLA_TYPE_F32, 4, 4), {g.t(NABLA_TYPE_F32, 4, 1)}); }, 860, true},
        {"DIAG of an f16 row", [](nodes & g) { return g.node(NABLA_OP_DIAG, g.t(NABLA_TYPE_F16, 4, 4), {g.t(NABLA_TYPE_F16, 4, 1)}); }, 860, true},
        {"DIAG of a matrix",
         [](nodes & g) { return g.node(NABLA_OP_DIAG, g.t(NABLA_TYPE_F32, 4, 4), {g.t(NABLA_TYPE_F32, 4, 4)}); }, 860,
         false},
        {"ARANGE f32", [](nodes & g) { return nabla_arange(g.ctx.get(), 0.0f, 4.0f, 1.0f); }, 860, true},
        {"ARANGE into f16", [](nodes & g) { return g.node(NABLA_OP_ARANGE, g.t(NABLA_TYPE_F16, 4, 1), {}); }, 860,
         false},
        {"ACC f32", [](nodes & g) { return g.node(NABLA_OP_ACC, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32, 16, 2)}); },
         860, true},
        {"ACC f16 into f16",
         [](nodes & g) { return g.node(NABLA_OP_ACC, g.t(NABLA_TYPE_F16), {g.t(NABLA_TYPE_F16), g.t(NABLA_TYPE_F16, 16, 2)}); },
         860, false},
        {"CONV_2D_DW f32 kernel over a contiguous image",
         [](nodes & g) { return nabla_conv_2d_dw_direct(g.ctx.get(), g.f32(3, 3, 1, 4), g.f32(8, 8, 4), 1, 1, 1, 1, 1, 1); },
         860, true},
        {"CONV_2D_DW over a transposed image: neither layout the kernels take",
         [](nodes & g) {
             // The permutation gives an image of 8 by 8 by 4 with strides of 4, 128 and 32 bytes.
             // Packed planes would need a row stride of 32, and the channel-fastest layout a
             // channel stride of 4, so it matches neither. AnsweredNodesPlan permutes differently
             // to get the layout that is taken.
             nabla_tensor * image = nabla_permute(g.ctx.get(), g.f32(8, 4, 8), 0, 2, 1, 3);
             return g.with_params(g.node(NABLA_OP_CONV_2D_DW, g.f32(8, 8, 4), {g.f32(3, 3, 1, 4), image}),
                                  {1, 1, 1, 1, 1, 1});
         },
         860, false},
        {"CONV_TRANSPOSE_2D stride 1",
         [](nodes & g) {
             // The result extent follows from the stride: (8 - 1) * 1 + 3 = 10. The stride is the
             // first parameter, so the row below gets its stride of 0 by setting no parameters.
             return g.with_params(g.node(NABLA_OP_CONV_TRANSPOSE_2D, g.f32(10, 10, 2), {g.f32(3, 3, 2, 4), g.f32(8, 8, 4)}),
                                  {1});
         },
         860, true},
        {"CONV_TRANSPOSE_2D stride 0",
         [](nodes & g) {
             return g.node(NABLA_OP_CONV_TRANSPOSE_2D, g.f32(10, 10, 2), {g.f32(3, 3, 2, 4), g.f32(8, 8, 4)});
         },
         860, false},
        {"CONV_TRANSPOSE_1D f32",
         [](nodes & g) { return nabla_conv_transpose_1d(g.ctx.get(), g.f32(3, 2, 4), g.f32(8, 4), 1, 0, 1); }, 860,
         true},
        {"CONV_TRANSPOSE_1D over a transposed signal",
         [](nodes & g) {
             // The signal has the right extents, 8 by 4, but is a view of a 4 by 8 tensor, so its
             // elements are 16 bytes apart. The result length of (8 - 1) * 1 + 3 = 10 agrees with
             // the stride of 1.
             return g.with_params(
                 g.node(NABLA_OP_CONV_TRANSPOSE_1D, g.f32(10, 2), {g.f32(3, 2, 4), g.f32_transposed(8, 4)}), {1});
         },
         860, false},
        {"COL2IM_1D 2 channels",
         [](nodes & g) { return nabla_col2im_1d(g.ctx.get(), g.f32(6, 8), 1, 2, 0); }, 860, true},
        {"COL2IM_1D no channel count: the planner divides by it",
         [](nodes & g) { return g.node(NABLA_OP_COL2IM_1D, g.f32(10, 2), {g.f32(6, 8)}); }, 860, false},
        {"IM2COL 2-d into f16",
         [](nodes & g) {
             // The kernel supplies its shape and has type f16 here while the image is f32, so an
             // f16 kernel does not refuse the node; in the next row the image's type does.
             return nabla_im2col(g.ctx.get(), g.t(NABLA_TYPE_F16, 3, 3, 4, 2), g.f32(8, 8, 4), 1, 1, 1, 1, 1, 1, true,
                                 NABLA_TYPE_F16);
         },
         860, true},
        {"IM2COL of an f16 image",
         [](nodes & g) {
             // The result's 36 columns are 3 * 3 * 4, the kernel area times the channels, and
             // stride 1 with padding 1 keeps the 8 by 8 positions. Shapes and parameters agree, so
             // the f16 image decides the answer.
             return g.with_params(g.node(NABLA_OP_IM2COL, g.t(NABLA_TYPE_F16, 36, 8, 8),
                                         {g.t(NABLA_TYPE_F16, 3, 3, 4, 2), g.t(NABLA_TYPE_F16, 8, 8, 4)}),
                                  {1, 1, 1, 1, 1, 1, 1});
         },
         860, false},
        {"IM2COL_3D 2 channels", [](nodes & g) { return g.im2col_3d(2); }, 860, true},
        {"IM2COL_3D no channel count", [](nodes & g) { return g.im2col_3d(0); }, 860, false},
        {"IM2COL_3D 3 channels over an image of 2", [](nodes & g) { return g.im2col_3d(3); }, 860, false},
        {"POOL_2D average",
         [](nodes & g) { return nabla_pool_2d(g.ctx.get(), g.f32(8, 8, 4), NABLA_OP_POOL_AVG, 2, 2, 2, 2, 0, 0); }, 860,
         true},
        {"POOL_2D of an f16 image",
         [](nodes & g) {
             // The parameters are the pooling operation, two kernel sizes, two strides and two
             // paddings. (8 - 2) / 2 + 1 = 4 gives the result's extents, so the image type is the
             // one mismatch.
             return g.with_params(g.node(NABLA_OP_POOL_2D, g.f32(4, 4, 4), {g.t(NABLA_TYPE_F16, 8, 8, 4)}),
                                  {1, 2, 2, 2, 2, 0, 0});
         },
         860, false},
        {"POOL_2D of a transposed image: the kernels read planes whole",
         [](nodes & g) {
             // A square image, so the transpose changes the strides and leaves the extents as they
             // were.
             return g.with_params(g.node(NABLA_OP_POOL_2D, g.f32(4, 4), {g.f32_transposed(8, 8)}),
                                  {1, 2, 2, 2, 2, 0, 0});
         },
         860, false},
        {"POOL_1D maximum",
         [](nodes & g) { return nabla_pool_1d(g.ctx.get(), g.f32(16, 4), NABLA_OP_POOL_MAX, 2, 2, 0); }, 860, true},
        {"POOL_1D of f16 rows",
         [](nodes & g) {
             // In one dimension there are four parameters: operation, kernel, stride, padding. (16
             // - 2) / 2 + 1 = 8 is the result's row.
             return g.with_params(g.node(NABLA_OP_POOL_1D, g.f32(8, 4), {g.t(NABLA_TYPE_F16, 16, 4)}), {0, 2, 2, 0});
         },
         860, false},
        {"PAD f32", [](nodes & g) { return nabla_pad_ext(g.ctx.get(), g.f32(4, 4), 1, 1, 0, 0, 0, 0, 0, 0); }, 860,
         true},
        {"PAD of f16",
         [](nodes & g) {
             // The first two parameters pad the row on either side: 4 + 1 + 1 = 6. The remaining
             // slots stay zero, so the other dimensions are not padded.
             return g.with_params(g.node(NABLA_OP_PAD, g.t(NABLA_TYPE_F16, 6, 4), {g.t(NABLA_TYPE_F16, 4, 4)}), {1, 1});
         },
         860, false},
        {"PAD circular around an empty source",
         [](nodes & g) {
             // The ninth parameter asks for wrapping. The result row of 0 + 1 + 1 = 2 is
             // consistent, yet wrapping an index needs a source extent to wrap by, and here that
             // extent is zero.
             return g.with_params(g.node(NABLA_OP_PAD, g.f32(2, 4), {g.f32(0, 4)}), {1, 1, 0, 0, 0, 0, 0, 0, 1});
         },
         860, false},
        {"OUT_PROD f32", [](nodes & g) { return nabla_out_prod(g.ctx.get(), g.f32(8, 4), g.f32(6, 4)); }, 860, true},
        {"OUT_PROD over operands of different lengths",
         [](nodes & g) { return g.node(NABLA_OP_OUT_PROD, g.f32(8, 6), {g.f32(8, 4), g.f32(6, 5)}); }, 860, false},
        {"CROSS_ENTROPY_LOSS f32",
         [](nodes & g) { return g.node(NABLA_OP_CROSS_ENTROPY_LOSS, g.f32(1), {g.f32(16, 4), g.f32(16, 4)}); }, 860,
         true},
        {"CROSS_ENTROPY_LOSS of transposed logits",
         [](nodes & g) {
             // The extents match the labels, so it is the order of the logits in memory that
             // refuses the node.
             return g.node(NABLA_OP_CROSS_ENTROPY_LOSS, g.f32(1), {g.f32_transposed(16, 4), g.f32(16, 4)});
         },
         860, false},
        {"CROSS_ENTROPY_LOSS_BACK of a scalar gradient",
         [](nodes & g) {
             return g.node(NABLA_OP_CROSS_ENTROPY_LOSS_BACK, g.f32(16, 4), {g.f32(1), g.f32(16, 4), g.f32(16, 4)});
         },
         860, true},
        {"CROSS_ENTROPY_LOSS_BACK of a gradient per row",
         [](nodes & g) {
             // One gradient value for each of the 4 rows, where the accepted node has a single
             // element; the condition must look at the element count and not just at the type.
             return g.node(NABLA_OP_CROSS_ENTROPY_LOSS_BACK, g.f32(16, 4), {g.f32(4), g.f32(16, 4), g.f32(16, 4)});
         },
         860, false},
        {"OPT_STEP_ADAMW 7 parameters",
         [](nodes & g) {
             return g.node(NABLA_OP_OPT_STEP_ADAMW, g.f32(16, 4),
                           {g.f32(16, 4), g.f32(16, 4), g.f32(16, 4), g.f32(16, 4), g.f32(7)});
         },
         860, true},
        {"OPT_STEP_ADAMW 6 parameters",
         [](nodes & g) {
             // The count is the number of elements in the last source. With 6 the seventh
             // parameter would lie past the end of that tensor, so the length has to be part of
             // the answer.
             return g.node(NABLA_OP_OPT_STEP_ADAMW, g.f32(16, 4),
                           {g.f32(16, 4), g.f32(16, 4), g.f32(16, 4), g.f32(16, 4), g.f32(6)});
         },
         860, false},
        {"OPT_STEP_SGD 2 parameters",
         [](nodes & g) { return g.node(NABLA_OP_OPT_STEP_SGD, g.f32(16, 4), {g.f32(16, 4), g.f32(16, 4), g.f32(2)}); },
         860, true},
        {"OPT_STEP_SGD an f16 gradient",
         [](nodes & g) {
             return g.node(NABLA_OP_OPT_STEP_SGD, g.f32(16, 4), {g.f32(16, 4), g.t(NABLA_TYPE_F16, 16, 4), g.f32(2)});
         },
         860, false},
        {"GET_ROWS_BACK i32 rows",
         [](nodes & g) {
             // 3 rows are added back into a table of 8; the row numbers must be i32, as the next
             // row shows with f32 ones.
             return g.node(NABLA_OP_GET_ROWS_BACK, g.f32(256, 8), {g.f32(256, 3), g.t(NABLA_TYPE_I32, 3)});
         },
         860, true},
        {"GET_ROWS_BACK f32 row numbers",
         [](nodes & g) { return g.node(NABLA_OP_GET_ROWS_BACK, g.f32(256, 8), {g.f32(256, 3), g.f32(3)}); }, 860,
         false},
        {"UPSCALE bilinear",
         [](nodes & g) { return nabla_upscale(g.ctx.get(), g.f32(4, 4), 2, NABLA_SCALE_MODE_BILINEAR); }, 860, true},
        {"UPSCALE mode 3: no kernel",
         [](nodes & g) { return g.with_params(g.node(NABLA_OP_UPSCALE, g.f32(8, 8), {g.f32(4, 4)}), {3}); }, 860,
         false},
        {"PAD_REFLECT_1D 2 and 3", [](nodes & g) { return nabla_pad_reflect_1d(g.ctx.get(), g.f32(8, 4), 2, 3); }, 860,
         true},
        {"PAD_REFLECT_1D row not the source's plus the pads",
         [](nodes & g) {
             // The pads of 2 and 3 around a row of 8 make 13, not the 16 of this result.
             return g.with_params(g.node(NABLA_OP_PAD_REFLECT_1D, g.f32(16, 4), {g.f32(8, 4)}), {2, 3});
         },
         860, false},
        {"ROLL f32", [](nodes & g) { return nabla_roll(g.ctx.get(), g.f32(8, 4), 1, 0, 0, 0); }, 860, true},
        {"ROLL into another shape",
         [](nodes & g) { return g.with_params(g.node(NABLA_OP_ROLL, g.f32(8, 8), {g.f32(8, 4)}), {1}); }, 860, false},
        {"TIMESTEP_EMBEDDING 8 timesteps",
         [](nodes & g) {
             // The first parameter is the embedding width and equals the result's row of 16; the
             // second is the maximum period. There is one result row per timestep.
             return g.with_params(g.node(NABLA_OP_TIMESTEP_EMBEDDING, g.f32(16, 8), {g.f32(8)}), {16, 10000});
         },
         860, true},
        {"TIMESTEP_EMBEDDING 70000 timesteps: past the grid's y",
         [](nodes & g) {
             // CUDA limits the y extent of a launch grid to 65535 blocks, and 70000 rows exceed
             // it. The shapes agree with each other, so the node has to be refused on its size.
             return g.with_params(g.node(NABLA_OP_TIMESTEP_EMBEDDING, g.f32(16, 70000), {g.f32(70000)}), {16, 10000});
         },
         860, false},
        {"TIMESTEP_EMBEDDING wider than its row",
         [](nodes & g) {
             // A width of 32 written into rows of 16 would run past each row's end.
             return g.with_params(g.node(NABLA_OP_TIMESTEP_EMBEDDING, g.f32(16, 8), {g.f32(8)}), {32, 10000});
         },
         860, false},
        {"CONV_3D 2 into 3 channels", [](nodes & g) { return g.conv_3d(2, 3, 1); }, 860, true},
        {"CONV_3D stride 0", [](nodes & g) { return g.conv_3d(2, 3, 0); }, 860, false},
        {"CONV_3D channels that do not factor the kernel",
         [](nodes & g) {
             // A valid node needs 2 * 3 = 6 in the kernel's last extent. Replacing the kernel by
             // one with 5 leaves the parameters right and breaks the agreement between the two.
             nabla_tensor * y = g.conv_3d(2, 3, 1);
             y->src[0] = g.f32(1, 1, 1, 5);
             return y;
         },
         860, false},
        {"DSV4_HC_COMB mixes of 24",
         [](nodes & g) { return nabla_dsv4_hc_comb(g.ctx.get(), g.f32(24, 8), g.f32(3), g.f32(24), 1e-6f, 20); }, 860,
         true},
        {"DSV4_HC_COMB mixes of 16",
         [](nodes & g) {
             return g.node(NABLA_OP_DSV4_HC_COMB, g.f32(4, 4, 8), {g.f32(16, 8), g.f32(3), g.f32(24)});
         },
         860, false},
        {"SOFT_MAX 8 heads", [](nodes & g) { return nabla_soft_max(g.ctx.get(), g.f32(16, 4, 8)); }, 860, true},
        {"SOFT_MAX 70000 heads: past the grid's y",
         [](nodes & g) { return g.node(NABLA_OP_SOFT_MAX, g.f32(16, 1, 70000), {g.f32(16, 1, 70000)}); }, 860,
         false},
        {"SCALE f32", [](nodes & g) { return nabla_scale(g.ctx.get(), g.f32(16, 4), 2.0f); }, 860, true},
        {"SCALE into transposed rows",
         [](nodes & g) {
             // The result is a view of a 4 by 16 tensor, so its elements are 16 bytes apart while
             // the source is packed. This shows that the destination's layout is checked as well
             // as the source's.
             return g.node(NABLA_OP_SCALE, g.f32_transposed(16, 4), {g.f32(16, 4)});
         },
         860, false},
        {"NORM eps 1e-5", [](nodes & g) { return nabla_norm(g.ctx.get(), g.f32(16, 4), 1e-5f); }, 860, true},
        {"NORM negative eps",
         [](nodes & g) {
             // Built with a valid eps and patched afterwards, so the rest of the node is the one
             // the row above has accepted. The eps is the first parameter, stored as the bits of a
             // float.
             nabla_tensor * y = nabla_norm(g.ctx.get(), g.f32(16, 4), 1e-5f);
             const float eps = -1.0f;
             memcpy(y->op_params, &eps, sizeof(eps));
             return y;
         },
         860, false},
        {"RMS_NORM eps 1e-6", [](nodes & g) { return nabla_rms_norm(g.ctx.get(), g.f32(16, 4), 1e-6f); }, 860, true},
        {"RMS_NORM NaN eps",
         [](nodes & g) {
             // NaN < 0 is false, so a condition that refused negative values alone would accept
             // this one; it has to require eps >= 0 or test for NaN.
             nabla_tensor * y = nabla_rms_norm(g.ctx.get(), g.f32(16, 4), 1e-6f);
             const float eps = std::nanf("");
             memcpy(y->op_params, &eps, sizeof(eps));
             return y;
         },
         860, false},
        {"GROUP_NORM 2 groups", [](nodes & g) { return nabla_group_norm(g.ctx.get(), g.f32(8, 8, 4), 2, 1e-5f); }, 860,
         true},
        {"GROUP_NORM no groups", [](nodes & g) { return g.node(NABLA_OP_GROUP_NORM, g.f32(8, 8, 4), {g.f32(8, 8, 4)}); },
         860, false},
        {"RMS_NORM_BACK dense", [](nodes & g) { return g.node(NABLA_OP_RMS_NORM_BACK, g.f32(16, 4), {g.f32(16, 4), g.f32(16, 4)}); },
         860, true},
        {"RMS_NORM_BACK of transposed activations",
         [](nodes & g) {
             return g.node(NABLA_OP_RMS_NORM_BACK, g.f32(16, 4), {g.f32(16, 4), g.f32_transposed(16, 4)});
         },
         860, false},
        {"ROPE normal over 16 of 16",
         [](nodes & g) {
             // Slot 1 is the number of rotated elements and slot 2 the mode; the positions source
             // has an entry for each of the 2 positions along the third extent.
             return g.with_params(g.node(NABLA_OP_ROPE, g.f32(16, 4, 2), {g.f32(16, 4, 2), g.t(NABLA_TYPE_I32, 2)}),
                                  {0, 16, 0});
         },
         860, true},
        {"ROPE vision rotating 4 of 16: the planner wants half the row",
         [](nodes & g) {
             // Half of the 16-element row is 8, and 4 are asked for. The positions row is 8 long
             // because the vision and multi-section modes read four values for each of the 2
             // positions.
             return g.with_params(g.node(NABLA_OP_ROPE, g.f32(16, 4, 2), {g.f32(16, 4, 2), g.t(NABLA_TYPE_I32, 8)}),
                                  {0, 4, NABLA_ROPE_TYPE_VISION});
         },
         860, false},
        {"ROPE multi-section without sections",
         [](nodes & g) {
             // The sections are stored in later parameter slots, which stay zero here; with no
             // section holding any elements there is nothing to say which position value rotates
             // what.
             return g.with_params(g.node(NABLA_OP_ROPE, g.f32(16, 4, 2), {g.f32(16, 4, 2), g.t(NABLA_TYPE_I32, 8)}),
                                  {0, 16, NABLA_ROPE_TYPE_MROPE});
         },
         860, false},
        {"CUSTOM relative-bias mask, bias width 8", [](nodes & g) { return g.rel_bias_mask(8, 4); }, 860, true},
        {"CUSTOM relative-bias mask of 70000 rows: past the grid's y",
         [](nodes & g) { return g.rel_bias_mask(8, 70000); }, 860, false},
        {"CUSTOM relative-bias mask into f32",
         [](nodes & g) {
             // The constructor gives an f16 result, so the type is patched afterwards and the rest
             // stays valid. The bias width is 16, so the row should not be read as a test of the
             // width.
             nabla_tensor * y = g.rel_bias_mask(16, 4);
             y->type = NABLA_TYPE_F32;
             return y;
         },
         860, false},
    };
    for (const support_row & r : rows) {
        nodes g;
        nabla_tensor * node = r.make(g);
        // The whole answer for device 0. No tensor made here is given a buffer, so placement plays
        // no part. EXPECT is used rather than ASSERT so that one wrong row does not hide the
        // results of the others.
        EXPECT_EQ(nabla_cuda_supports_op(device_at(r.cc), 0, node), r.supported) << r.name;
    }
}

// A node these families answer true for goes through its planner without tripping its checks
// (a failed check stops this test's process): the answer and the planner agree on real nodes.
TEST(CudaSupport, AnsweredNodesPlan) {
    // Some plan functions below capture this entry by reference, so it has to stay in the same
    // scope as the table.
    const nabla_cuda_device_entry dev = device_at(890);
    // A node together with the planner that would size its launch. In many rows the plan's result
    // is dropped, because getting through the planner's own checks is the test; a few also compare
    // a field of it.
    struct plan_row {
        const char * name;
        std::function<nabla_tensor *(nodes &)> make;
        std::function<void(const nabla_tensor *)> plan;
    };
    const plan_row rows[] = {
        {"CONV_2D_DW",
         [](nodes & g) {
             return nabla_conv_2d_dw_direct(g.ctx.get(), g.f32(3, 3, 1, 4), g.f32(8, 8, 4), 1, 1, 1, 1, 1, 1);
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_conv_2d_dw(y); }},
        {"CONV_2D_DW channel-fastest",
         [](nodes & g) {
             // This permutation moves the 4-element first axis to the channels: the image becomes
             // 8 by 8 by 4 with strides of 16, 128 and 4 bytes. Channels are then adjacent in
             // memory, the second layout the planner knows.
             nabla_tensor * image = nabla_permute(g.ctx.get(), g.f32(4, 8, 8), 2, 0, 1, 3);
             return g.with_params(g.node(NABLA_OP_CONV_2D_DW, g.f32(8, 8, 4), {g.f32(3, 3, 1, 4), image}),
                                  {1, 1, 1, 1, 1, 1});
         },
         [](const nabla_tensor * y) { EXPECT_EQ(nabla_cuda_plan_conv_2d_dw(y).layout, NABLA_CUDA_CONV_CWHN); }},
        {"CONV_TRANSPOSE_2D",
         [](nodes & g) {
             return g.with_params(
                 g.node(NABLA_OP_CONV_TRANSPOSE_2D, g.f32(10, 10, 2), {g.f32(3, 3, 2, 4), g.f32(8, 8, 4)}), {1});
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_conv_transpose_2d(y); }},
        {"CONV_TRANSPOSE_1D",
         [](nodes & g) { return nabla_conv_transpose_1d(g.ctx.get(), g.f32(3, 2, 4), g.f32(8, 4), 1, 0, 1); },
         [](const nabla_tensor * y) { nabla_cuda_plan_conv_transpose_1d(y); }},
        {"COL2IM_1D", [](nodes & g) { return nabla_col2im_1d(g.ctx.get(), g.f32(6, 8), 1, 2, 0); },
         [](const nabla_tensor * y) { nabla_cuda_plan_col2im_1d(y); }},
        {"IM2COL",
         [](nodes & g) {
             return nabla_im2col(g.ctx.get(), g.t(NABLA_TYPE_F16, 3, 3, 4, 2), g.f32(8, 8, 4), 1, 1, 1, 1, 1, 1, true,
                                 NABLA_TYPE_F16);
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_im2col(y); }},
        {"IM2COL_3D", [](nodes & g) { return g.im2col_3d(2); },
         [](const nabla_tensor * y) { EXPECT_EQ(nabla_cuda_plan_im2col_3d(y).p.N, 1); }},
        {"POOL_2D",
         [](nodes & g) { return nabla_pool_2d(g.ctx.get(), g.f32(8, 8, 4), NABLA_OP_POOL_AVG, 2, 2, 2, 2, 0, 0); },
         [](const nabla_tensor * y) { nabla_cuda_plan_pool_2d(y); }},
        {"POOL_1D", [](nodes & g) { return nabla_pool_1d(g.ctx.get(), g.f32(16, 4), NABLA_OP_POOL_MAX, 2, 2, 0); },
         [](const nabla_tensor * y) { nabla_cuda_plan_pool_1d(y, 46); }},
        {"PAD circular",
         [](nodes & g) {
             // The accepted counterpart of the circular pad around an empty source: the row has 4
             // elements to wrap by, and 4 + 1 + 1 = 6.
             return g.with_params(g.node(NABLA_OP_PAD, g.f32(6, 4), {g.f32(4, 4)}), {1, 1, 0, 0, 0, 0, 0, 0, 1});
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_pad(y); }},
        {"OUT_PROD", [](nodes & g) { return nabla_out_prod(g.ctx.get(), g.f32(8, 4), g.f32(6, 4)); },
         [](const nabla_tensor * y) { nabla_cuda_plan_out_prod(y); }},
        {"OUT_PROD batched over a broadcast src0",
         [](nodes & g) { return nabla_out_prod(g.ctx.get(), g.f32(8, 4, 1, 2), g.f32(6, 4, 3, 2)); },
         [](const nabla_tensor * y) { nabla_cuda_plan_out_prod(y); }},
        {"CROSS_ENTROPY_LOSS",
         [](nodes & g) {
             return g.node(NABLA_OP_CROSS_ENTROPY_LOSS, g.f32(1), {g.f32(16, 4), g.f32(16, 4)});
         },
         [&](const nabla_tensor * y) { nabla_cuda_plan_cross_entropy_loss(y, dev); }},
        {"CROSS_ENTROPY_LOSS_BACK",
         [](nodes & g) {
             return g.node(NABLA_OP_CROSS_ENTROPY_LOSS_BACK, g.f32(16, 4), {g.f32(1), g.f32(16, 4), g.f32(16, 4)});
         },
         [&](const nabla_tensor * y) { nabla_cuda_plan_cross_entropy_loss_back(y, dev); }},
        {"OPT_STEP_ADAMW",
         [](nodes & g) {
             return g.node(NABLA_OP_OPT_STEP_ADAMW, g.f32(16, 4),
                           {g.f32(16, 4), g.f32(16, 4), g.f32(16, 4), g.f32(16, 4), g.f32(7)});
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_opt_step_adamw(y); }},
        {"OPT_STEP_SGD",
         [](nodes & g) {
             return g.node(NABLA_OP_OPT_STEP_SGD, g.f32(16, 4), {g.f32(16, 4), g.f32(16, 4), g.f32(2)});
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_opt_step_sgd(y); }},
        {"GET_ROWS_BACK",
         [](nodes & g) {
             return g.node(NABLA_OP_GET_ROWS_BACK, g.f32(256, 8), {g.f32(256, 3), g.t(NABLA_TYPE_I32, 3)});
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_get_rows_back(y); }},
        {"UPSCALE bicubic",
         [](nodes & g) { return nabla_upscale(g.ctx.get(), g.f32(4, 4), 2, NABLA_SCALE_MODE_BICUBIC); },
         [](const nabla_tensor * y) { EXPECT_EQ(nabla_cuda_plan_upscale(y).kernel, NABLA_CUDA_UPSCALE_BICUBIC); }},
        {"PAD_REFLECT_1D", [](nodes & g) { return nabla_pad_reflect_1d(g.ctx.get(), g.f32(8, 4), 2, 3); },
         [](const nabla_tensor * y) { nabla_cuda_plan_pad_reflect_1d(y); }},
        {"ROLL", [](nodes & g) { return nabla_roll(g.ctx.get(), g.f32(8, 4), 1, 0, 0, 0); },
         [](const nabla_tensor * y) { nabla_cuda_plan_roll(y); }},
        {"TIMESTEP_EMBEDDING",
         [](nodes & g) {
             return g.with_params(g.node(NABLA_OP_TIMESTEP_EMBEDDING, g.f32(16, 8), {g.f32(8)}), {16, 10000});
         },
         [](const nabla_tensor * y) { nabla_cuda_plan_timestep_embedding(y); }},
        {"CONV_3D", [](nodes & g) { return g.conv_3d(2, 3, 1); },
         [&](const nabla_tensor * y) { nabla_cuda_plan_conv3d(y, dev, nabla_cuda_compiled_archs()); }},
        {"DSV4_HC_COMB",
         [](nodes & g) { return nabla_dsv4_hc_comb(g.ctx.get(), g.f32(24, 8), g.f32(3), g.f32(24), 1e-6f, 20); },
         [](const nabla_tensor * y) { nabla_cuda_plan_dsv4_hc_comb(y); }},
        {"CUSTOM relative-bias mask", [](nodes & g) { return g.rel_bias_mask(32, 4); },
         [](const nabla_tensor * y) {
             // Being answered true is not enough for this operation: the plan's mask type and bias
             // width must also lead to a kernel that was built, so the lookup is tried for a width
             // of 32.
             const nabla_cuda_rel_bias_mask_plan p = nabla_cuda_plan_rel_bias_mask(y);
             EXPECT_NE(nabla_cuda_rel_bias_mask_instance(p.half_mask, p.D), nullptr);
         }},
    };
    for (const plan_row & r : rows) {
        // A failed planner check ends the process, so an ordinary expectation after it would not
        // run.
        SCOPED_TRACE(r.name);
        nodes g;
        nabla_tensor * node = r.make(g);
        // ASSERT and not EXPECT: the planner may be entered with accepted nodes only, because its
        // checks would stop the process on a node the device had refused.
        ASSERT_TRUE(nabla_cuda_supports_op(dev, 0, node));
        r.plan(node);
    }
}

// Operations whose family comes later: their conditions alone (the answer itself is false for want
// of a row), and the products, whose row comes with the product front.
TEST(CudaSupport, ConditionsOfFamiliesToCome) {
    // The compute capability is part of the question for precision 10: plain f32 products are
    // taken at 750 and refused at 860. The row with 0x100000 added to 750 guards against comparing
    // the code by its low part or accepting it for being large.
    const support_row rows[] = {
        {"MUL_MAT q4_0 by f32", [](nodes & g) { return g.mul_mat(NABLA_TYPE_Q4_0, NABLA_TYPE_F32); }, 860, true},
        {"MUL_MAT q4_0 by f16", [](nodes & g) { return g.mul_mat(NABLA_TYPE_Q4_0, NABLA_TYPE_F16); }, 860, false},
        {"MUL_MAT flagged q4_0 by f16: no transform for q4_0",
         [](nodes & g) { return g.mul_mat(NABLA_TYPE_Q4_0, NABLA_TYPE_F16, 0, 1); }, 860, false},
        {"MUL_MAT flagged f32 by f16: the transform",
         [](nodes & g) { return g.mul_mat(NABLA_TYPE_F32, NABLA_TYPE_F16, 0, 1); }, 860, true},
        {"MUL_MAT f32 by f16 unflagged", [](nodes & g) { return g.mul_mat(NABLA_TYPE_F32, NABLA_TYPE_F16); }, 860,
         false},
        {"MUL_MAT f16 by f16", [](nodes & g) { return g.mul_mat(NABLA_TYPE_F16, NABLA_TYPE_F16); }, 860, true},
        {"MUL_MAT q8_K", [](nodes & g) { return g.mul_mat(NABLA_TYPE_Q8_K, NABLA_TYPE_F32); }, 860, false},
        {"MUL_MAT_ID q8_K", [](nodes & g) { return g.mul_mat_id(NABLA_TYPE_Q8_K, NABLA_TYPE_F32); }, 860, false},
        {"MUL_MAT iq1_xxxs", [](nodes & g) { return g.mul_mat(NABLA_TYPE_IQ1_XXXS, NABLA_TYPE_F32); }, 860, true},
        {"MUL_MAT tq1_0", [](nodes & g) { return g.mul_mat(NABLA_TYPE_TQ1_0, NABLA_TYPE_F32); }, 860, false},
        {"MUL_MAT precision 10 at 860", [](nodes & g) { return g.mul_mat(NABLA_TYPE_F32, NABLA_TYPE_F32, 10); }, 860,
         false},
        {"MUL_MAT precision 10 at 750, f32", [](nodes & g) { return g.mul_mat(NABLA_TYPE_F32, NABLA_TYPE_F32, 10); },
         750, true},
        {"MUL_MAT precision 10 at 750, f16", [](nodes & g) { return g.mul_mat(NABLA_TYPE_F16, NABLA_TYPE_F32, 10); },
         750, false},
        {"MUL_MAT precision 10 on another vendor's code",
         [](nodes & g) { return g.mul_mat(NABLA_TYPE_F32, NABLA_TYPE_F32, 10); }, 0x100000 + 750, false},
        {"MUL_MAT precision 15, f32", [](nodes & g) { return g.mul_mat(NABLA_TYPE_F32, NABLA_TYPE_F32, 15); }, 860,
         true},
        {"MUL_MAT precision 15, q4_0", [](nodes & g) { return g.mul_mat(NABLA_TYPE_Q4_0, NABLA_TYPE_F32, 15); }, 860,
         false},
        {"MUL_MAT precision 5, q4_0", [](nodes & g) { return g.mul_mat(NABLA_TYPE_Q4_0, NABLA_TYPE_F32, 5); }, 860,
         true},
        {"MUL_MAT_ID precision 15", [](nodes & g) { return g.mul_mat_id(NABLA_TYPE_F32, NABLA_TYPE_F32, 15); }, 860,
         false},
        {"MUL_MAT_ID precision 10, f32", [](nodes & g) { return g.mul_mat_id(NABLA_TYPE_F32, NABLA_TYPE_F32, 10); },
         750, false},
        // precision 10 with f8_e4m3 experts: as the float matrix-vector test answers for the tokens
        {"MUL_MAT_ID precision 10, f8_e4m3, 4 tokens",
         [](nodes & g) { return g.mul_mat_id(NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32, 10); }, 890, true},
        {"MUL_MAT_ID precision 10, f8_e4m3, 64 tokens",
         [](nodes & g) { return g.mul_mat_id(NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32, 10, 64); }, 890, false},
        {"MUL_MAT_ID q4_K", [](nodes & g) { return g.mul_mat_id(NABLA_TYPE_Q4_K, NABLA_TYPE_F32); }, 890, true},
        {"MUL_MAT strided activations",
         [](nodes & g) {
             // The activations are swapped for a transposed view with the same extents of 256 by
             // 8, whose elements are 32 bytes apart. Replacing the source after construction
             // leaves the rest of the product as in the accepted rows.
             nabla_tensor * y = g.mul_mat(NABLA_TYPE_F32, NABLA_TYPE_F32);
             y->src[1] = nabla_transpose(g.ctx.get(), g.t(NABLA_TYPE_F32, 8, 256));
             return y;
         },
         860, false},
        {"OUT_PROD f32",
         [](nodes & g) { return nabla_out_prod(g.ctx.get(), g.t(NABLA_TYPE_F32, 8, 4), g.t(NABLA_TYPE_F32, 16, 4)); },
         860, true},
        {"OUT_PROD f16",
         [](nodes & g) { return nabla_out_prod(g.ctx.get(), g.t(NABLA_TYPE_F16, 8, 4), g.t(NABLA_TYPE_F32, 16, 4)); },
         860, false},
        {"SSM_CONV 128 channels",
         [](nodes & g) {
             // The channel count is the second extent of both sources and has to match. 128 is
             // taken here and 256 in the first table, while 100 below and 192 there are refused,
             // so multiples of 64 are not enough.
             return g.node(NABLA_OP_SSM_CONV, g.t(NABLA_TYPE_F32),
                           {g.t(NABLA_TYPE_F32, 8, 128), g.t(NABLA_TYPE_F32, 4, 128)});
         },
         860, true},
        {"SSM_CONV 100 channels",
         [](nodes & g) {
             return g.node(NABLA_OP_SSM_CONV, g.t(NABLA_TYPE_F32),
                           {g.t(NABLA_TYPE_F32, 8, 100), g.t(NABLA_TYPE_F32, 4, 100)});
         },
         860, false},
        {"ARGSORT", [](nodes & g) { return g.node(NABLA_OP_ARGSORT, g.t(NABLA_TYPE_I32), {g.t(NABLA_TYPE_F32)}); }, 860,
         true},
        {"FLASH_ATTN_EXT_BANDED",
         [](nodes & g) {
             // Assembled with three sources, without the relative bias that the constructor in
             // BandedAttentionAsksItsTest receives, so the refusal is expected whatever kernels
             // exist.
             return g.node(NABLA_OP_FLASH_ATTN_EXT_BANDED, g.t(NABLA_TYPE_F32),
                           {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F16), g.t(NABLA_TYPE_F16)});
         },
         890, false},
        {"LIGHTNING_INDEXER",
         [](nodes & g) {
             // Two sources where the constructor takes four. The condition has to refuse the
             // missing ones before it looks at their shapes.
             return g.node(NABLA_OP_LIGHTNING_INDEXER, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32)});
         },
         890, false},
        {"CUSTOM", [](nodes & g) { return g.node(NABLA_OP_CUSTOM, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32)}); }, 890,
         false},
        {"MAP_CUSTOM1",
         [](nodes & g) { return g.node(NABLA_OP_MAP_CUSTOM1, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32)}); }, 890,
         false},
        {"WIN_PART", [](nodes & g) { return g.node(NABLA_OP_WIN_PART, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32)}); },
         890, false},
        {"CROSS_ENTROPY_LOSS",
         [](nodes & g) {
             return g.node(NABLA_OP_CROSS_ENTROPY_LOSS, g.t(NABLA_TYPE_F32, 1, 1),
                           {g.t(NABLA_TYPE_F32), g.t(NABLA_TYPE_F32)});
         },
         890, true},
    };
    for (const support_row & r : rows) {
        nodes g;
        nabla_tensor * node = r.make(g);
        // Asks the conditions directly, so neither the operation switch nor the device holding the
        // sources affects the result. A row here can be true even when nabla_cuda_supports_op
        // would answer false for want of a switch row.
        EXPECT_EQ(nabla_cuda_op_conditions_hold(device_at(r.cc), node), r.supported) << r.name;
    }
}

// The product's answer is asked of the switch last: a table with a product row takes what the
// conditions take, one without declines it.
// A weight view that starts or strides off the word its blocks are read in (4 bytes for q4_K's
// 144-byte blocks, 2 for q8_0's 34) is answered "not supported"; one a whole number of blocks in is
// taken, and so is the same view of a float weight at its element size.
TEST(CudaSupport, MisalignedWeightViewsStayOnTheCpu) {
    const nabla_cuda_device_entry dev = device_at(890);
    // One view of a weight tensor. The offset moves the start and row_gap changes the stride, so
    // the two ways of losing alignment can be tried apart from each other.
    struct row {
        const char * name;
        nabla_type type;
        size_t offset;   // bytes into the weight
        bool row_gap;    // the view's rows one byte wider than the weight's
        bool supported;
    };
    const row rows[] = {
        {"q4_K at a block", NABLA_TYPE_Q4_K, 144, false, true},
        {"q4_K two bytes in", NABLA_TYPE_Q4_K, 2, false, false},
        {"q8_0 at a block", NABLA_TYPE_Q8_0, 34, false, true},
        {"q8_0 one byte in", NABLA_TYPE_Q8_0, 1, false, false},
        {"q8_0 rows an odd byte apart", NABLA_TYPE_Q8_0, 0, true, false},
        {"f32 one element in", NABLA_TYPE_F32, 4, false, true},
        {"f32 two bytes in", NABLA_TYPE_F32, 2, false, false},
        {"f16 one element in", NABLA_TYPE_F16, 2, false, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
        nabla_context * c = ctx.get();
        // The base needs a data address, since alignment is a property of the address and not of
        // the shape. At 1024 by 64 it is much larger than the 256 by 32 view, which leaves room
        // for the offset and the widened rows.
        nabla_tensor * base = tarn_test::fake_data(nabla_new_tensor_2d(c, r.type, 256 * 4, 64));
        // For q8_0 a row of 256 elements takes 8 blocks of 34 bytes, 272 in total. With the gap it
        // is 273, so every second row starts on an odd address even though the first one is
        // aligned.
        const size_t nb1 = nabla_row_size(r.type, 256) + (r.row_gap ? 1 : 0);
        nabla_tensor * w = nabla_view_2d(c, base, 256, 32, nb1, r.offset);
        // Confirms that the view's address really carries the offset. Without this the refusals
        // and acceptances below could come from an address the row did not intend.
        ASSERT_EQ((uintptr_t) w->data, (uintptr_t) base->data + r.offset);
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 8);
        EXPECT_EQ(nabla_cuda_supports_op(dev, 0, nabla_mul_mat(c, w, x)), r.supported);
        nabla_tensor * ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, 2, 8);
        // The same 32 rows seen as 2 experts of 16. The expert stride is 16 * nb1, which for the
        // widened q8_0 rows is 16 * 273 = 4368 and even, so the row stride remains the one that is
        // off and has to be checked for the product by ids too.
        nabla_tensor * experts = nabla_view_3d(c, base, 256, 16, 2, nb1, 16 * nb1, r.offset);
        nabla_tensor * xs = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 256, 1, 8);
        EXPECT_EQ(nabla_cuda_supports_op(dev, 0, nabla_mul_mat_id(c, experts, xs, ids)), r.supported);
    }
}

TEST(CudaSupport, SwitchRowIsAskedLast) {
    nodes g;
    nabla_tensor * y = g.mul_mat(NABLA_TYPE_Q4_0, NABLA_TYPE_F32);
    // Refused by the type conditions, f16 activations with q4_0 weights, whatever the table holds.
    // It shows below that a row cannot turn a refusal into an acceptance.
    nabla_tensor * declined = g.mul_mat(NABLA_TYPE_Q4_0, NABLA_TYPE_F16);
    // A copy of the base table, which has no product row; the test adds one to its own copy and
    // leaves the build's table alone.
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    EXPECT_FALSE(nabla_cuda_supports_op_with(t, device_at(860), 0, y));
    // An empty function is enough, because the support test looks at whether the row is there and
    // does not run it.
    t.ops[NABLA_OP_MUL_MAT] = [](nabla_backend_cuda_context &, nabla_tensor *) {};
    EXPECT_TRUE(nabla_cuda_supports_op_with(t, device_at(860), 0, y));
    EXPECT_FALSE(nabla_cuda_supports_op_with(t, device_at(860), 0, declined));
    // The conditions hold for this node, as shown above, so the device's real answer must be the
    // same as whether the build's own table has the row. Written this way, the test passes with or
    // without a product row in the build.
    EXPECT_EQ(nabla_cuda_supports_op(device_at(860), 0, y), nabla_cuda_op_table_has_row(nabla_cuda_op_table_get(), y));
}

// Attention nodes no kernel computes (a head size without kernels, a soft cap on head sizes whose
// soft-cap variants are not built) are named once per combination of head sizes, soft cap, GQA
// ratio and types, however often the device is asked; a node a kernel takes is never named.
TEST(CudaSupport, AttentionOnTheCpuIsNamedOncePerCombination) {
    nodes g;
    const nabla_cuda_device_entry d = device_at(890);
    // The query has 8 heads, so the GQA ratio is 8 / kv_heads: 2 gives 4 and 8 gives 1. The same
    // tensor serves as keys and values, which is why the expected message names f16 for both.
    auto attention = [&](int64_t head, int64_t kv_heads, float softcap) {
        nabla_tensor * q = g.t(NABLA_TYPE_F32, head, 1, 8);
        nabla_tensor * k = g.t(NABLA_TYPE_F16, head, 256, kv_heads);
        return nabla_flash_attn_ext(g.ctx.get(), q, k, k, nullptr, 1.0f, 0.0f, softcap);
    };
    // Must be in place before the first question, since the message is written once and a later
    // capture would miss it. For the same reason no earlier test in the process should ask about
    // the combination counted below.
    tarn_test::log_text_capture log;
    nabla_tensor * odd = attention(100, 2, 0.0f);
    // Repeats the question with one node; the line after the loop asks with a new node of equal
    // properties, so remembering the node's address would not be enough to pass.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(nabla_cuda_supports_op(d, 0, odd));
    }
    EXPECT_FALSE(nabla_cuda_supports_op(d, 0, attention(100, 2, 0.0f)));   // the same combination again
    // The exact text, line end included. A change to the message's wording has to be made here as
    // well, or the count below drops to 0.
    const std::string named =
        "CUDA: no flash-attention kernel for head sizes 100/100, no soft-cap, GQA ratio 4 (f16 K, "
        "f16 V): those attention nodes run on the CPU\n";
    size_t n = 0;
    // Counts the occurrences instead of testing for one, because a repeated message is the failure
    // being looked for. The search resumes one character past each match.
    for (size_t at = log.text.find(named); at != std::string::npos; at = log.text.find(named, at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 1u) << log.text;
    EXPECT_FALSE(nabla_cuda_supports_op(d, 0, attention(100, 8, 0.0f)));   // another GQA ratio: named too
    // The space after the 1 matters: without it a ratio of 10 or 16 would match as well.
    EXPECT_NE(log.text.find("head sizes 100/100, no soft-cap, GQA ratio 1 "), std::string::npos) << log.text;
    // The log's length is compared before and after, so any output at all for an accepted node
    // fails the test, not just this message.
    const size_t before = log.text.size();
    EXPECT_TRUE(nabla_cuda_supports_op(d, 0, attention(128, 8, 0.0f)));
    EXPECT_EQ(log.text.size(), before) << log.text;
}

// Flash attention is answered by the kernel selection, and reaches the device only with a row.
TEST(CudaSupport, FlashAttentionAsksTheSelection) {
    nodes g;
    nabla_tensor * q = g.t(NABLA_TYPE_F32, 128, 1, 8);
    nabla_tensor * k = g.t(NABLA_TYPE_F16, 128, 256, 8);
    nabla_tensor * v = g.t(NABLA_TYPE_F16, 128, 256, 8);
    nabla_tensor * odd_head = g.t(NABLA_TYPE_F32, 100, 1, 8);
    nabla_tensor * odd_k = g.t(NABLA_TYPE_F16, 100, 256, 8);
    // The two nodes differ in head size alone, 128 against 100; both have 8 query heads, 8 key
    // heads and no soft cap.
    nabla_tensor * ok = nabla_flash_attn_ext(g.ctx.get(), q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    nabla_tensor * none = nabla_flash_attn_ext(g.ctx.get(), odd_head, odd_k, odd_k, nullptr, 1.0f, 0.0f, 0.0f);
    for (int cc : {750, 890, 1200}) {
        SCOPED_TRACE(cc);
        const nabla_cuda_device_entry d = device_at(cc);
        for (nabla_tensor * y : {ok, none}) {
            // The conditions must agree with the kernel selection for the same device and the same
            // list of built architectures, for the accepted and the refused node.
            EXPECT_EQ(nabla_cuda_op_conditions_hold(d, y),
                      nabla_cuda_fattn_select_kernel_on(d, nabla_cuda_compiled_archs(), y) !=
                          NABLA_CUDA_FATTN_KERNEL_NONE);
        }
        // The equality above would also hold if both sides said no to everything. These two lines
        // fix which answer each node gets.
        EXPECT_TRUE(nabla_cuda_op_conditions_hold(d, ok));
        EXPECT_FALSE(nabla_cuda_op_conditions_hold(d, none));
        // A fresh copy for each compute capability, so the row added further down does not carry
        // over and the first question is really asked without one.
        nabla_cuda_op_table t = nabla_cuda_op_table_base();
        EXPECT_FALSE(nabla_cuda_supports_op_with(t, d, 0, ok));
        t.ops[NABLA_OP_FLASH_ATTN_EXT] = [](nabla_backend_cuda_context &, nabla_tensor *) {};
        EXPECT_TRUE(nabla_cuda_supports_op_with(t, d, 0, ok));
        // With the row present the refusal can come from the selection alone.
        EXPECT_FALSE(nabla_cuda_supports_op_with(t, d, 0, none));
    }
}

// Banded attention is answered by the banded support test of what this build computes.
TEST(CudaSupport, BandedAttentionAsksItsTest) {
    nodes g;
    nabla_tensor * q = g.t(NABLA_TYPE_F32, 128, 16, 8);
    nabla_tensor * k = g.t(NABLA_TYPE_F16, 128, 256, 2);
    // The extents repeat numbers used elsewhere in the call: 32 is also its last argument, 8 the
    // query heads and 16 the query rows. None of them is the head size, so the same tensor serves
    // the 128 and the 96 node.
    nabla_tensor * rel = g.t(NABLA_TYPE_F16, 32, 8, 16);
    nabla_tensor * odd_q = g.t(NABLA_TYPE_F32, 96, 16, 8);
    nabla_tensor * odd_k = g.t(NABLA_TYPE_F16, 96, 256, 2);
    nabla_tensor * ok = nabla_flash_attn_ext_banded(g.ctx.get(), q, k, k, nullptr, rel, 0.1f, 32);
    nabla_tensor * none = nabla_flash_attn_ext_banded(g.ctx.get(), odd_q, odd_k, odd_k, nullptr, rel, 0.1f, 32);
    for (int cc : {610, 890, 1200}) {
        SCOPED_TRACE(cc);
        const nabla_cuda_device_entry d = device_at(cc);
        for (nabla_tensor * y : {ok, none}) {
            // The expected value comes from the banded test for the same device and architecture
            // list; the two checks after the loop make sure that it says yes to one node and no to
            // the other.
            EXPECT_EQ(nabla_cuda_op_conditions_hold(d, y),
                      nabla_cuda_flash_attn_ext_banded_linked_on(d, nabla_cuda_compiled_archs(), y));
        }
        EXPECT_TRUE(nabla_cuda_op_conditions_hold(d, ok));
        EXPECT_FALSE(nabla_cuda_op_conditions_hold(d, none));
        nabla_cuda_op_table t = nabla_cuda_op_table_base();
        EXPECT_FALSE(nabla_cuda_supports_op_with(t, d, 0, ok));
        // A stub that is not called; its presence is what changes the answer from the line before.
        t.ops[NABLA_OP_FLASH_ATTN_EXT_BANDED] = [](nabla_backend_cuda_context &, nabla_tensor *) {};
        EXPECT_TRUE(nabla_cuda_supports_op_with(t, d, 0, ok));
        EXPECT_FALSE(nabla_cuda_supports_op_with(t, d, 0, none));
        // Here the build's own table is asked as well, so the test also requires that this build
        // has a row for banded attention.
        EXPECT_EQ(nabla_cuda_supports_op(d, 0, ok), true);
    }
}

// A CUDA device buffer of device d (records only: the support test reads its type and device).
struct fake_cuda_buffer {
    // The members point at each other: buffer holds the address of buft, and buft that of
    // type_ctx. An object must therefore stay where it was built; a copy's pointers would still
    // lead to the original.
    nabla_backend_cuda_buffer_type_context type_ctx;
    nabla_backend_buffer_type buft;
    nabla_backend_buffer buffer;
    explicit fake_cuda_buffer(int d) : type_ctx{d, "CUDA" + std::to_string(d)} {
        // The real interface tables are used, so the support code meets the same functions it
        // finds on a true device buffer. The context is null and the size 0, so nothing may
        // allocate from this buffer or touch data through it.
        buft = {nabla_backend_cuda_buffer_type_interface(), nullptr, &type_ctx};
        buffer = {nabla_backend_cuda_buffer_interface(), &buft, nullptr, 0, NABLA_BACKEND_BUFFER_USAGE_ANY};
    }
};

TEST(CudaSupport, SourcesOnAnotherDevice) {
    fake_cuda_buffer dev0(0), dev1(1);
    nodes g;
    // A real host allocation, needed for its type and not its contents. It is freed after the
    // loop, when the last node that refers to it has been asked about.
    nabla_backend_buffer_t cpu_buf = nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 64);
    const nabla_cuda_device_entry e = device_at(890);
    // The placement rule is tried on three operations, including NONE, which computes nothing: a
    // foreign source must refuse the node whatever the operation is.
    for (nabla_op op : {NABLA_OP_ADD, NABLA_OP_NONE, NABLA_OP_SOFT_MAX}) {
        SCOPED_TRACE(nabla_op_name(op));
        nabla_tensor * a = g.t(NABLA_TYPE_F32);
        nabla_tensor * b = g.t(NABLA_TYPE_F32);
        nabla_tensor * y = g.node(op, g.t(NABLA_TYPE_F32), {a, b});
        // Sources without a buffer have not been placed yet and do not stand in the way.
        EXPECT_TRUE(nabla_cuda_supports_op(e, 0, y));
        b->buffer = &dev0.buffer;
        EXPECT_TRUE(nabla_cuda_supports_op(e, 0, y));
        a->buffer = cpu_buf;   // host memory passes
        EXPECT_TRUE(nabla_cuda_supports_op(e, 0, y));
        b->buffer = &dev1.buffer;
        // The other source is still in host memory, so the one source on device 1 is enough to
        // refuse the node for device 0.
        EXPECT_FALSE(nabla_cuda_supports_op(e, 0, y));
        // The same node asked of the device that holds b. The check covers ADD and SOFT_MAX; for
        // NONE the second half makes it true whatever the answer.
        EXPECT_TRUE(nabla_cuda_supports_op(e, 1, y) || op == NABLA_OP_NONE);
        // the tenth source counts too
        b->buffer = nullptr;
        nabla_tensor * last = g.t(NABLA_TYPE_F32);
        last->buffer = &dev1.buffer;
        // The slots between the second source and this one are null, so the scan must go over the
        // whole array and not stop at the first empty slot. The other sources no longer lie on a
        // foreign device, which leaves this one to cause the refusal.
        y->src[NABLA_MAX_SRC - 1] = last;
        EXPECT_FALSE(nabla_cuda_supports_op(e, 0, y));
    }
    nabla_backend_buffer_free(cpu_buf);
}

// Permissive nodes of every operation code and sub-operation over a few type mixes: whatever the
// answer takes has a switch row, and every operation the switch has a row for is taken by some node.
TEST(CudaSupport, AnswersAgreeWithTheSwitch) {
    // The build's own table, the same one the device's answer is based on, so the two can be
    // compared below.
    const nabla_cuda_op_table & table = nabla_cuda_op_table_get();
    const nabla_type types[] = {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_I32, NABLA_TYPE_Q8_0};
    nodes g;
    // Sources and results are separate tensors with the same default shape, so that a node does
    // not read from the tensor it writes.
    std::vector<nabla_tensor *> sources, results;
    for (nabla_type t : types) {
        sources.push_back(g.t(t));
        results.push_back(g.t(t));
    }
    // 64-bit integers join both lists for the operations that take them as row numbers or give
    // them as a count.
    sources.push_back(g.t(NABLA_TYPE_I64));
    results.push_back(g.t(NABLA_TYPE_I64));
    // a square matrix of the results' rows (SOLVE_TRI's A) and a query of 4 heads of 128 (the indexer's)
    sources.push_back(g.t(NABLA_TYPE_F32, 4, 4));
    sources.push_back(g.t(NABLA_TYPE_F32, 128, 4));
    sources.push_back(g.t(NABLA_TYPE_F32, 128, 4));   // a head size the delta-net kernels have
    struct kind {
        int op;
        int sub;
    };
    std::vector<kind> kinds;
    for (int op = 0; op < NABLA_OP_COUNT; ++op) {
        // UNARY and GLU are expanded into their sub-operations, because support can differ within
        // one operation code; the others count as a single kind.
        const int subs = op == NABLA_OP_UNARY ? NABLA_UNARY_OP_COUNT : op == NABLA_OP_GLU ? NABLA_GLU_OP_COUNT : 1;
        for (int sub = 0; sub < subs; ++sub) {
            kinds.push_back({op, sub});
        }
    }
    const nabla_cuda_device_entry e = device_at(890);
    int taken_kinds = 0;
    for (const kind & k : kinds) {
        SCOPED_TRACE(std::string(nabla_op_name((nabla_op) k.op)) + " " + std::to_string(k.sub));
        bool taken = false, has_row = false;
        // 6 results with 9 by 9 sources make 486 nodes per kind. Many are nonsense for the
        // operation at hand, which is intended: both functions have to answer for them without
        // failing.
        for (nabla_tensor * result : results) {
            for (nabla_tensor * s0 : sources) {
                for (nabla_tensor * s1 : sources) {
                    // A copy on the stack, so setting the operation, parameters and sources leaves
                    // the shared result tensor as it was for the next node.
                    nabla_tensor node = *result;
                    node.op = (nabla_op) k.op;
                    memset(node.op_params, 0, sizeof(node.op_params));
                    node.op_params[0] = k.sub;
                    node.src[0] = s0;
                    // Every slot after the first gets the second source, so that an operation with
                    // three or more sources is not refused just because one is missing.
                    for (int i = 1; i < NABLA_MAX_SRC; ++i) {
                        node.src[i] = s1;
                    }
                    const bool row = nabla_cuda_op_table_has_row(table, &node);
                    const bool ok = nabla_cuda_supports_op(e, 0, &node);
                    EXPECT_TRUE(!ok || row);
                    // The answer must be the row and the conditions together, in both directions.
                    // The line before is a part of this and, when it fails, tells at once that an
                    // operation without a row was promised. No source has a buffer, so placement
                    // cannot enter.
                    EXPECT_EQ(ok, row && nabla_cuda_op_conditions_hold(e, &node));
                    taken = taken || ok;
                    has_row = has_row || row;
                }
            }
        }
        // the state-space, attention, indexed-add (ids in the third source), diagonal (a row
        // vector), convolution and column (channel counts, strides), hyper-connection (mixing
        // widths), loss-gradient (a scalar) and optimizer (parameter counts) conditions need shapes
        // or op_params these nodes lack: their own rows answer them
        const int shaped_ops[] = {NABLA_OP_SSM_CONV,
                                  NABLA_OP_SSM_SCAN,
                                  NABLA_OP_FLASH_ATTN_EXT,
                                  NABLA_OP_ADD_ID,
                                  NABLA_OP_DIAG,
                                  NABLA_OP_IM2COL_3D,
                                  NABLA_OP_COL2IM_1D,
                                  NABLA_OP_CONV_3D,
                                  NABLA_OP_CONV_TRANSPOSE_2D,
                                  NABLA_OP_DSV4_HC_COMB,
                                  NABLA_OP_CROSS_ENTROPY_LOSS_BACK,
                                  NABLA_OP_OPT_STEP_ADAMW,
                                  NABLA_OP_OPT_STEP_SGD,
                                  NABLA_OP_GROUP_NORM,
                                  NABLA_OP_FLASH_ATTN_EXT_BANDED};
        bool shaped = false;
        for (int op : shaped_ops) {
            shaped = shaped || k.op == op;
        }
        // A kind that is taken must have a row, by the check in the loop, so what can fail here is
        // a row that no node reached: either its conditions are too strict or the operation needs
        // particular shapes and belongs in the list above.
        EXPECT_TRUE(taken == has_row || shaped);
        taken_kinds += taken;
    }
    // A lower bound, so added operations pass and a loss of rows is noticed. Raise it when the
    // build gains rows, or later losses could hide behind the gains.
    EXPECT_GE(taken_kinds, 68);   // every row of this build, sub-operations included
}

TEST(CudaSupport, BufferTypes) {
    fake_cuda_buffer dev0(0), dev1(1);
    nabla_backend_buffer_type_t host = nabla_backend_cuda_host_buffer_type();
    nabla_cuda_device_entry discrete = device_at(890);
    // The flag set on the next line, not the compute capability, is what the checks below depend
    // on.
    nabla_cuda_device_entry integrated = device_at(1100);
    integrated.integrated = true;
    EXPECT_TRUE(nabla_cuda_supports_buft(discrete, 0, &dev0.buft, false));
    EXPECT_FALSE(nabla_cuda_supports_buft(discrete, 0, &dev1.buft, false));
    EXPECT_TRUE(nabla_cuda_supports_buft(discrete, 1, &dev1.buft, false));
    // A buffer type in plain host memory is refused, although SourcesOnAnotherDevice shows that a
    // source lying there does not refuse a node: the two questions have separate rules.
    EXPECT_FALSE(nabla_cuda_supports_buft(discrete, 0, nabla_backend_cpu_buffer_type(), false));
    EXPECT_FALSE(nabla_cuda_supports_buft(discrete, 0, host, false));
    // An integrated device takes CUDA's own host buffers, but not the ordinary CPU type two lines
    // below.
    EXPECT_TRUE(nabla_cuda_supports_buft(integrated, 0, host, false));
    // The last argument withdraws that permission for host buffers; the final check shows that the
    // device's own memory is still taken with it set.
    EXPECT_FALSE(nabla_cuda_supports_buft(integrated, 0, host, true));
    EXPECT_FALSE(nabla_cuda_supports_buft(integrated, 0, nabla_backend_cpu_buffer_type(), false));
    EXPECT_TRUE(nabla_cuda_supports_buft(integrated, 0, &dev0.buft, true));
}

TEST(CudaSupport, Offload) {
    nodes g;
    // The columns of the activations become the second extent of the result, which is the batch
    // size counted for a plain product.
    auto mul_mat_cols = [&](int64_t n) {
        return nabla_mul_mat(g.ctx.get(), g.t(NABLA_TYPE_Q4_0, 256, 64), g.t(NABLA_TYPE_F32, 256, n));
    };
    // 4 * 31 = 124 rows in all, so the refusal at 32 shows that the third extent, the tokens, is
    // counted and not the rows.
    nabla_tensor * ids31 = g.node(NABLA_OP_MUL_MAT_ID, g.t(NABLA_TYPE_F32, 64, 4, 31), {});
    nabla_tensor * ids32 = g.node(NABLA_OP_MUL_MAT_ID, g.t(NABLA_TYPE_F32, 64, 40, 32), {});
    // The same for rotary embeddings: the second extent of 100 is well over the minimum, but the
    // 31 positions in the third decide. The ROPE_BACK node turns this round, with a second extent
    // of 1 and 32 positions.
    nabla_tensor * rope31 = g.node(NABLA_OP_ROPE, g.t(NABLA_TYPE_F32, 64, 100, 31), {});
    nabla_tensor * rope_back32 = g.node(NABLA_OP_ROPE_BACK, g.t(NABLA_TYPE_F32, 64, 1, 32), {});
    nabla_tensor * rows = g.get_rows(NABLA_TYPE_Q4_0, 256);
    // Enlarged by hand. Even 1000 rows do not make GET_ROWS worth offloading at a minimum of 32,
    // so its rows are not counted as a batch.
    rows->ne[1] = 1000;
    nabla_tensor * add31 = g.node(NABLA_OP_ADD, g.t(NABLA_TYPE_F32, 64, 31), {});
    // For other operations the extents after the first are multiplied: 4 * 4 * 2 = 32 reaches the
    // minimum though no single one does.
    nabla_tensor * add32 = g.node(NABLA_OP_ADD, g.t(NABLA_TYPE_F32, 64, 4, 4, 2), {});
    const struct {
        const char * name;
        nabla_tensor * node;
        // The expected answer at a minimum batch of 32; a batch of exactly 32 is enough.
        bool at_32;
    } rows_[] = {
        {"MUL_MAT of 31 columns", mul_mat_cols(31), false},
        {"MUL_MAT of 32 columns", mul_mat_cols(32), true},
        {"MUL_MAT_ID of 31 tokens", ids31, false},
        {"MUL_MAT_ID of 32 tokens", ids32, true},
        {"ROPE of 31 positions", rope31, false},
        {"ROPE_BACK of 32 positions", rope_back32, true},
        {"GET_ROWS of 1000 rows", rows, false},
        {"ADD of 31 rows", add31, false},
        {"ADD of 32 rows over three dimensions", add32, true},
    };
    for (const auto & r : rows_) {
        EXPECT_EQ(nabla_cuda_offload_op(32, r.node), r.at_32) << r.name;
        EXPECT_TRUE(nabla_cuda_offload_op(0, r.node)) << r.name;   // a minimum of 0 offloads every node
    }
}

// The device slots answer with their own device's entry, index and minimum batch.
TEST(CudaSupport, DeviceSlots) {
    tarn_test::fake_cuda_registry r;
    // The numbers after the names are the compute capability, 8.6 and 7.5, which correspond to the
    // codes 860 and 750, so the two devices differ in more than their index.
    r.probe.gpus = {tarn_test::make_gpu("NVIDIA A10", 8, 6, 24576), tarn_test::make_gpu("NVIDIA T4", 7, 5, 16384)};
    // a build with code for both (under this build's own list they might have none)
    const int seven[] = {750, 800, 860, 890, 900, 1000, 1200};
    // The count must match the length of the array above, since the list is passed as a pointer
    // and a number.
    r.build_for({seven, 7, true}, nullptr, 0);
    fake_cuda_buffer dev1(1);
    nodes g;
    nabla_tensor * b = g.t(NABLA_TYPE_F32);
    // One source lies on device 1 and the other has no buffer, so the answers of the two slots can
    // differ through their device index alone.
    b->buffer = &dev1.buffer;
    nabla_tensor * add = g.node(NABLA_OP_ADD, g.t(NABLA_TYPE_F32), {g.t(NABLA_TYPE_F32), b});
    // Going through the public device functions shows that each slot passes its own index on: the
    // same node and the same buffer type get opposite answers from the two.
    EXPECT_FALSE(nabla_backend_dev_supports_op(r.dev(0), add));
    EXPECT_TRUE(nabla_backend_dev_supports_op(r.dev(1), add));
    EXPECT_FALSE(nabla_backend_dev_supports_buft(r.dev(0), &dev1.buft));
    EXPECT_TRUE(nabla_backend_dev_supports_buft(r.dev(1), &dev1.buft));
    nabla_tensor * rows = g.get_rows(NABLA_TYPE_Q4_0, 256);
    // The Offload test shows GET_ROWS refused at a minimum of 32 and taken at 0, so this node
    // tells whether the slot used the minimum it was given.
    EXPECT_TRUE(nabla_backend_dev_offload_op(r.dev(0), rows));   // a minimum of 0
}

}   // namespace
